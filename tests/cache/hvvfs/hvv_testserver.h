// A message server on a socket in a temporary folder, with the host's user
// check answering yes and the folder cache holding the share "/share" (its
// root id root_id()), for tests that talk to it over real sockets. Tests put
// their own processors into the opcode table; the table is restored
// afterwards.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hv_host.h"
#include "hv_logcapture.h"
#include "hv_mcache_env.h"
#include "hv_testutil.h"
#include "hvv_server.h"
#include "hvv_testclient.h"
#include "ov_tpool.h"

namespace hvvtest {

inline int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

inline cfs_id_t root_id()
{
    cfs_id_t id{};
    hv_cfs_id_fill(&id, 0x1111, 0x2222);
    return id;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(env_.start(), 0) << cap_.text();
        const cfs_id_t rid = root_id();
        share_ = env_.add(env_.rootfb(), "share", 10, 0, &rid);
        ASSERT_NE(share_, nullptr);
        ASSERT_EQ(ov_init_tpool(), 0);
        memcpy(saved_ops_, hvvops, sizeof(hvvops));
        hv_host_reset();
        hv_host.HvCheckUserCFS_C = [](const char *user, ov_u64 *id) -> ov_s64 {
            if (strcmp(user, "nobody") == 0)
                return 1;
            *id = 1000;
            return 0;
        };
        path_ = dir_ / "vfs.sock";
    }
    void TearDown() override
    {
        hvv_deinit(&ctx_);
        memcpy(hvvops, saved_ops_, sizeof(hvvops));
        hv_host_reset();
        env_.stop();
    }

    void init(int enabled = 1)
    {
        ASSERT_EQ(hvv_zero_ctx(&ctx_, path_.c_str()), 0);
        ASSERT_EQ(hvv_init(&ctx_, enabled), 0);
    }
    void start(int enabled = 1)
    {
        init(enabled);
        ASSERT_EQ(ov_queue_work(ctx_.vfs_tpool, nullptr, hvv_start, &ctx_), 0);
        ASSERT_TRUE(hvtest::eventually([&] { return ctx_.vfs_state.load() == HVV_STATE_STARTED; }));
    }
    // A client that has connected; its CONNECT reply is checked.
    void connect(Client &c)
    {
        ASSERT_TRUE(c.open(path_));
        ASSERT_TRUE(c.send(connect_msg(getpid())));
        Reply r;
        ASSERT_TRUE(c.recv(r));
        ASSERT_EQ(r.opcode(), HVV_OP_CONNECT);
        ASSERT_EQ(r.err(), 0u);
    }
    bool all_disconnected()
    {
        return hvtest::eventually([&] { return ctx_.vfs_ccnt.load() == 0; });
    }

    // What was logged since a mark taken with log_mark().
    size_t log_mark() const { return cap_.text().size(); }
    std::string log_since(size_t mark) const { return cap_.text().substr(mark); }
    bool logged_since(size_t mark, const std::string &needle) const
    {
        return log_since(mark).find(needle) != std::string::npos;
    }
    bool eventually_logged(const std::string &needle) const
    {
        return hvtest::eventually([&] { return cap_.has(needle); });
    }

    // Made before any server thread and gone only after the server is
    // stopped, so that no thread logs into a capture that changes under it.
    hvtest::LogCapture cap_;
    hvmtest::McacheEnv env_;
    hv_fbuf_t *share_ = nullptr;
    hvtest::TempDir dir_;
    std::string path_;
    hvv_ctx_t ctx_{};
    hvv_ops_t saved_ops_[HVV_NOPS];
};

}  // namespace hvvtest
