// Helpers of the journal reader tests: journal images saved and opened, walks
// collected, log lines captured.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "ov_logging_common.h"

namespace jlrtest {

using hvtest::LogCapture;

// A journal image saved into a private folder and opened with the reader.
class Opened {
public:
    explicit Opened(hvjimage::Journal &j, hv_jtype_t kind = HV_JOURNAL_TYPE_DETECT)
        : path_(dir_ / (j.kind() == HV_JOURNAL_TYPE_ULOG ? "ulog" : "clog"))
    {
        if (j.save(path_) == 0)
            jlr_ = hvj_open(path_.c_str(), kind);
    }
    ~Opened() { hvj_close(jlr_); }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    hv_jlogread_t *get() const { return jlr_; }
    const std::string &path() const { return path_; }

private:
    hvtest::TempDir dir_;
    std::string path_;
    hv_jlogread_t *jlr_ = nullptr;
};

class Iter {
public:
    Iter(hv_jlogread_t *jlr, hvj_iter_type t, ov_off off = 0) : jit_(hvj_iter_open(jlr, t, off)) {}
    ~Iter() { hvj_iter_close(jit_); }
    Iter(const Iter &) = delete;
    Iter &operator=(const Iter &) = delete;
    hv_jlogiter_t *get() const { return jit_; }

private:
    hv_jlogiter_t *jit_;
};

// One step of a walk: where the sector (or last sector) was and its header.
struct Step {
    ov_off poff;
    ov_u64 txid;
    ov_u8 seq;
    bool operator==(const Step &) const = default;
};

// Walks to the end; hvj_errno tells how it ended.
inline std::vector<Step> walk(hv_jlogiter_t *jit)
{
    std::vector<Step> out;
    while (hv_jrechdr_t *r = hvj_iter_next(jit))
        out.push_back({jit->jit_log->jlr_rec_poff, (ov_u64)r->rhdr_txid, r->rhdr_seq});
    return out;
}

inline std::vector<ov_u64> txids(const std::vector<Step> &steps)
{
    std::vector<ov_u64> out;
    for (const Step &s : steps)
        out.push_back(s.txid);
    return out;
}

// The JSON form of the current record, or "" with *rc set.
inline std::string json(hv_jlogread_t *jlr, int *rc = nullptr, size_t bufsz = HVJ_BUFSZ)
{
    std::string buf(bufsz, '\x7f');
    int r = hvj_get_jrec_json(jlr, buf.data(), bufsz);
    if (rc)
        *rc = r;
    return r ? std::string() : std::string(buf.c_str());
}

inline hvjimage::Op upload(std::string path)
{
    hvjimage::Op o;
    o.type = HV_LOG_UPLOAD_FILE;
    o.path = std::move(path);
    return o;
}

}  // namespace jlrtest
