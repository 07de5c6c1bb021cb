// Runs the journal fuzz target without libFuzzer over the images of the
// journal image writer, each also with a few damaged copies.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hv_fuzz_replay.h"
#include "hv_jimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using hvjimage::Bytes;
using hvjimage::Journal;
using hvjimage::Op;

Op op(ov_u32 type, ov_u32 ver, std::string path)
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

std::vector<std::pair<std::string, Bytes>> seeds()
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

}  // namespace

int main(int argc, char **argv)
{
    hvtest::FuzzReplay r;
    r.seeds = seeds();
    r.run = [](const Bytes &b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); };
    r.copies = 40;
    r.rng_seed = 20240601;
    // Bytes of sector headers and payloads changed, and now and then a cut
    // tail.
    r.damage = [](Bytes &b, std::mt19937 &rng, int k) {
        int changes = 1 + (int)(rng() % 4);
        for (int c = 0; c < changes; c++) {
            size_t sect = rng() % (b.size() / 4096);
            size_t at = sect * 4096 + (rng() % 2 ? rng() % 64 : rng() % 4096);
            b[at] = (ov_u8)rng();
        }
        if (k % 10 == 9)
            b.resize(b.size() - 1 - rng() % 4096);
    };
    return hvtest::fuzz_replay_main(argc, argv, r);
}
