// What the journal tests share: a journal's configuration, record payloads,
// reading a file back and running the dump program over it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jwrite.h"
#include "ov_tpool.h"

namespace hvjtest {

constexpr ov_size S = 4096;

// The engine as a journal test needs it: the thread pools and an engine
// context of sector size S, superblock version 1 and store generation
// `hvgen`. Null when either cannot be made.
inline hv_ctx_t *start_engine(ov_u64 hvgen)
{
    if (ov_init_tpool() != 0)
        return nullptr;
    hv_ctx_t *ctx = hv_ctx_alloc();
    if (ctx == nullptr)
        return nullptr;
    ctx->hvt_sectsz = S;
    ctx->hvt_sb_version = 1;
    ctx->hvt_hvgen = hvgen;
    return ctx;
}

// The payload of an upload record of `path`.
inline std::vector<ov_u8> path_payload(const std::string &path)
{
    hvjimage::Op op;
    op.path = path;
    return hvjimage::op_payload(op);
}

// A user log's or a cloud log's configuration, without callbacks.
inline hv_jcfg_t make_cfg(bool ulog, ov_size len)
{
    hv_jcfg_t c[HV_JOURNAL_NJOURNALS];
    hv_journal_default_cfgs(c);
    c[ulog ? HV_JOURNAL_ULOG : HV_JOURNAL_CLOG].jcfg_len = len;
    return c[ulog ? HV_JOURNAL_ULOG : HV_JOURNAL_CLOG];
}

inline std::vector<ov_u8> read_bytes(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t len = lseek(fd, 0, SEEK_END);
    std::vector<ov_u8> b((size_t)len);
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), (ssize_t)len);
    close(fd);
    return b;
}

inline ov_size left_of(hv_journal_t *j)
{
    ov::LockGuard g(&j->joe_txlk);
    return j->joe_left;
}

// Whether a reservation of `nsect` sectors (its extra one included) finds
// room now: in the count, and on the circle with the DONE record its release
// may write.
inline bool has_room(hv_journal_t *j, ov_size nsect)
{
    ov::LockGuard g(&j->joe_txlk);
    return j->joe_left >= j->joe_replayleft + nsect &&
           hv_journal_circle_free(j) >= j->joe_replayleft + nsect + 1;
}

#ifdef HVFMTLOG_BIN
// Runs the dump program with `args`, its output into `out`; gives the output.
inline std::string run_fmtlog(const std::vector<std::string> &args, const std::string &out)
{
    std::string cmd = HVFMTLOG_BIN;
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    cmd += " >'" + out + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::vector<ov_u8> b = read_bytes(out);
    return std::string(b.begin(), b.end());
}
#endif

}  // namespace hvjtest
