// What the replay tests share: an engine context, two journal images saved
// and opened as the journaling start-up opens journals it replays, and the
// replay context over them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jtest_util.h"
#include "hv_replay.h"
#include "hv_testutil.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_tpool.h"

namespace hvreplaytest {

constexpr ov_u64 kHvgen = 77;

// An operation of `type` on `path` in the folder test_id(parent).
inline hvjimage::Op op_in(ov_u64 parent, std::string path, ov_u32 type = HV_LOG_UPLOAD_FILE)
{
    hvjimage::Op o;
    o.type = type;
    o.pfid = hvjimage::test_id(parent);
    o.path = std::move(path);
    return o;
}

class ReplayFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        ctx_ = hvjtest::start_engine(kHvgen);
        ASSERT_NE(ctx_, nullptr);
        debug_ = ov_debug;
        ov_debug = 3;
    }
    void TearDown() override
    {
        close();
        ov_debug = debug_;
        hv_ctx_free();
        ov_fault_reset();
        ov_deinit_tpool(OV_TP_DRAIN);
    }

    std::string path(const char *name) const { return dir_ / name; }

    // Saves both images and opens them for a replay.
    void open(hvjimage::Journal &u, hvjimage::Journal &c)
    {
        ASSERT_EQ(u.save(path("ulog")), 0);
        ASSERT_EQ(c.save(path("clog")), 0);
        open_files(u.length(), c.length());
    }
    // Opens the two files there are, of these lengths, for a replay.
    void open_files(ov_u64 ulen, ov_u64 clen)
    {
        hv_journal_t **js[] = {&ul_, &cl_};
        for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
            bool ulog = i == HV_JOURNAL_ULOG;
            int fd = ::open(path(ulog ? "ulog" : "clog").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            hv_jcfg_t cfg = hvjtest::make_cfg(ulog, ulog ? ulen : clen);
            int replay = 1, err = 0;
            *js[i] = hv_journal_init(fd, hvjtest::S, &cfg, &replay, &err);
            ASSERT_NE(*js[i], nullptr) << err;
        }
        ASSERT_EQ(hv_journal_replay_init(&r_, ul_, cl_, hvjtest::S), 0);
        ctx_->hvt_rctxp = r_;
    }
    void close()
    {
        if (r_ != nullptr)
            hv_journal_replay_deinit(r_);
        r_ = nullptr;
        hv_journal_do_deinit(ul_);
        hv_journal_do_deinit(cl_);
        ul_ = cl_ = nullptr;
    }
    int gather()
    {
        int err = hv_journal_replay_gather_ulog(r_);
        return err != 0 ? err : hv_journal_replay_gather_clog(r_);
    }
    hv_jdata_t &ul() { return r_->jrc_jd[HV_JOURNAL_ULOG]; }
    hv_jdata_t &cl() { return r_->jrc_jd[HV_JOURNAL_CLOG]; }

    hvtest::TempDir dir_;
    hv_ctx_t *ctx_ = nullptr;
    hv_journal_t *ul_ = nullptr, *cl_ = nullptr;
    hv_jrctx_t *r_ = nullptr;
    ov_s32 debug_ = 0;
};

}  // namespace hvreplaytest
