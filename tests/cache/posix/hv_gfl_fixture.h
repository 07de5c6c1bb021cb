// The fixture of the lock-manager tests: the folder cache with one folder,
// the cloud test server with its lock routes, the test host asking it, and
// files made with a chosen number of SMB readers (their opens keep the
// buffers alive while a lock request runs).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloudsrv/client_session.h"
#include "hv_gfl.h"
#include "hv_gfl_int.h"
#include "hv_mcache_fixture.h"
#include "hv_testhost_locks.h"
#include "hv_tunables.h"
#include "hvclock/hvclock.h"
#include "ov_tpool.h"
#include "ov_utf8.h"

namespace hvgfltest {

constexpr ov_u64 kGidMark = 0x4749442d2d2d2d2dULL;
constexpr ov_u64 kEidMark = 0x4549442d2d2d2d2dULL;

inline cfs_id_t gid_of(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, kGidMark, n);
    return id;
}

inline cfs_id_t eid_of(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, kEidMark, n);
    return id;
}

inline std::string text_of(const cfs_id_t &id)
{
    char s[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&id, s);
    return s;
}

inline time_t now_s() { return hv_gfl_detail::now_ts().tv_sec; }

// The client's clock with its sleeps recorded and returning at once, or
// held until opened: the wall clock itself is the real one.
class RecordingClock : public hvclock::Source {
public:
    hvclock::Clock::time_point Now() override { return hvclock::Clock::now(); }
    void Sleep(hvclock::Duration d) override
    {
        std::unique_lock lk(mu_);
        sleeps_.push_back(d);
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    void Close()
    {
        std::lock_guard lk(mu_);
        open_ = false;
    }
    void Open()
    {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until at least n sleeps began.
    bool WaitSleeps(size_t n)
    {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return sleeps_.size() >= n; });
    }
    std::vector<hvclock::Duration> Sleeps()
    {
        std::lock_guard lk(mu_);
        return sleeps_;
    }

private:
    std::mutex mu_;  // guards the members below
    std::condition_variable cv_;
    std::vector<hvclock::Duration> sleeps_;
    bool open_ = true;
};

// Moves a manual clock on by `step` every millisecond of real time until
// stopped, so that renewers waiting on it come round while threads work.
class ClockTicker {
public:
    ClockTicker(hvclock::ManualClock &clock, hvclock::Duration step)
        : thread_([this, &clock, step] {
              while (!done_.load()) {
                  clock.Advance(step);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {}
    ~ClockTicker() { stop(); }
    ClockTicker(const ClockTicker &) = delete;
    ClockTicker &operator=(const ClockTicker &) = delete;
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A file buffer held through a lookup for the life of the object.
class Hold {
public:
    explicit Hold(const cfs_id_t &gid)
    {
        ok_ = hv_getgbpfb_bygid(&lk_, &gid, 0, 0, 0, __FILE_NAME__, __LINE__) != nullptr;
        EXPECT_TRUE(ok_);
    }
    ~Hold() { release(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    void release()
    {
        if (ok_)
            hv_putgbpfb(&lk_);
        ok_ = false;
    }
    hv_gbuf_t *gb() { return lk_.gbp_gb; }
    hv_gfl_t *gfl() { return lk_.gbp_gb->gb_gfl; }
    hv_gbpfb_lock_t *lk() { return &lk_; }
    explicit operator bool() const { return ok_; }

private:
    hv_gbpfb_lock_t lk_{};
    bool ok_ = false;
};

class GflTest : public hvmtest::McacheTest {
protected:
    void SetUp() override
    {
        McacheTest::SetUp();
        saved_debug = ov_debug;
        ov_debug = 3;
        hv_smb_gfl = true;
        hv_xlm_enabled = false;
        hv_smb_gflp_timeout = 0;
        hv_api_rstsmblockstats(&ctx);
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        hvtest::UseCloudLocks(host, srv->BaseURL());
        dir = env.add(env.rootfb(), "D", 100);
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        hv_gfl_destroy_pools();
        // Every file back to no lock and no open, so that its last release
        // frees it before the cache ends.
        for (const cfs_id_t &g : files) {
            hv_drop_win_locks(&g, 0);
            Hold h(g);
            if (!h)
                continue;
            hv_gfl_detail::list_remove(h.gfl());
            h.gfl()->gfl_state = HV_GFL_NONE;
            h.gfl()->gfl_flags = 0;
            h.gb()->gb_smbreaders = h.gb()->gb_smbwriters = h.gb()->gb_smbprefcnt = 0;
            h.gb()->gb_smbpsdocnt = 0;
        }
        files.clear();
        hv_xlm_enabled = false;
        hv_smb_gfl = true;
        hv_smb_gflp_timeout = 0;
        ov_debug = saved_debug;
        srv.reset();
        cfsapi::SetCABundle("");
        McacheTest::TearDown();
    }

    // A file of the folder, known to the cloud unless told, with `readers`
    // SMB readers.
    cfs_id_t mkfile(const char *name, ov_u64 n, ov_u32 readers = 1, bool known = true,
                    ov_u32 state = HV_GB_DCFS)
    {
        const cfs_id_t gid = gid_of(n);
        const cfs_id_t eid = eid_of(n);
        hv_fbuf_t *fb = hv_getfb_byfid(&dir->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(fb, dir);
        hv_gbuf_t *gb = hv_gbnew(name, &gid, &eid, dir, 0);
        EXPECT_NE(gb, nullptr);
        if (gb) {
            gb->gb_state = state;
            gb->gb_smbreaders = readers;
            char p[HV_FB_PATHSZ];
            hv_getfb_canon_path(dir, p, sizeof(p), nullptr);
            char low[HV_GB_NAMEMAX * 2];
            ov_string_tolower(low, name, sizeof(low));
            hv_gbcommit(gb, (std::string(p) + "/" + low).c_str());
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        files.push_back(gid);
        if (known)
            srv->locks().AddKnown(text_of(gid));
        return gid;
    }

    // Reads one field of the file's GFL (or buffer) under its lookup.
    template <class F>
    auto with(const cfs_id_t &gid, F f)
    {
        Hold h(gid);
        return f(h.gb(), h.gfl());
    }

    static ov_u32 listed()
    {
        ov::LockGuard g(&hv_gctx->hvt_gflhd.gflh_lock);
        return hv_gctx->hvt_gflhd.gflh_count;
    }

    static hv_smb_lockstat_t stats()
    {
        hv_smb_lockstat_t s;
        hv_getsmblockstats(&s);
        return s;
    }

    // Waits until no queued task holds the file any more.
    bool tasks_done(const cfs_id_t &gid)
    {
        return hvtest::eventually([&] {
            return with(gid, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_holdcnt == 0; });
        });
    }

    // Queues a task for the file as its callers do.
    void assign(const cfs_id_t &gid, int task)
    {
        Hold h(gid);
        hv_gfl_pref_assign_task(h.gb(), task, 0);
    }

    int lock_requests(const char *method)
    {
        int n = 0;
        for (const auto &r : srv->Requests())
            if (r.method == method && r.path.rfind("/api/v1/locks/", 0) == 0)
                n++;
        return n;
    }

    hv_api_ctx_t ctx{};
    hvtest::TestHost host;
    std::unique_ptr<cloudsrv::CloudServer> srv;
    hv_fbuf_t *dir = nullptr;
    std::vector<cfs_id_t> files;
    ov_s32 saved_debug = 1;
};

}  // namespace hvgfltest
