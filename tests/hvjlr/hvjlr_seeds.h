// The seed images of the journal reader's fuzz target: the journal image
// writer's sample, every record type in every version, a wrapped journal with
// a long record, a restarted generation over a torn record and a bad digest,
// and a version-4 header. Other targets that read journal files start from
// the same images.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hv_jimage.h"

namespace hvjlrtest {

using hvjimage::Bytes;
using hvjimage::Journal;
using hvjimage::Op;

inline Op op(ov_u32 type, ov_u32 ver, std::string path)
{
    Op o;
    o.type = type;
    o.version = ver;
    o.username = "u";
    o.appname = "a";
    o.path = std::move(path);
    o.dpath = "/moved";
    return o;
}

inline std::vector<std::pair<std::string, Bytes>> seeds()
{
    std::vector<std::pair<std::string, Bytes>> out;
    {
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
        hvjimage::make_sample(u, c);
        out.emplace_back("sample-ulog", u.image());
        out.emplace_back("sample-clog", c.image());
    }
    {
        // Every type in every version.
        Journal j(HV_JOURNAL_TYPE_ULOG, 32);
        for (ov_u32 t : {1u, 2u, 3u, 4u, 5u, 6u, 10u, 11u, 12u})
            for (ov_u32 v = 1; v <= 5; v++)
                if (hv_log_typhdr_size(t, v) > 0)
                    j.add_op(op(t, v, "/t" + std::to_string(t)));
        out.emplace_back("versions", j.image());
    }
    {
        // Wrapped over a long record, with PUSHDONE and DONE records.
        Journal j(HV_JOURNAL_TYPE_CLOG, 8);
        auto a = j.add_op(op(1, 0, "/a"));
        j.add_op(op(5, 0, std::string(5000, 'r')));
        j.add_pushdone_for(a, 1);
        j.add_done(a);
        for (int i = 0; i < 4; i++)
            j.add_op(op(3, 0, "/d"));
        out.emplace_back("wrapped", j.image());
    }
    {
        // A restarted generation over a torn record and a bad digest.
        Journal j(HV_JOURNAL_TYPE_ULOG, 8);
        j.add_op(op(1, 0, std::string(8000, 'x')), {.keep = 2});
        j.add_op(op(2, 0, "/b"), {.bad_md5 = true});
        j.restart();
        j.add_op(op(6, 0, "/c"));
        hvjimage::Undo u;
        u.otxid = 9;
        j.add_undo(u);
        out.emplace_back("restarted", j.image());
    }
    {
        Journal j(HV_JOURNAL_TYPE_CLOG, 4);
        j.header().hdr_ver = 4;
        j.header().hdr_hvgen = 5;
        j.add_op(op(1, 0, "/v4"));
        out.emplace_back("header-v4", j.image());
    }
    return out;
}

}  // namespace hvjlrtest
