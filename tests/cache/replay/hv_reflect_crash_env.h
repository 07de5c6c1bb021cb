// A stop between the commit of an operation and its local effect, on the
// namespace tests' store: a child makes the operation and is stopped once its
// record is durable, before the local effect; a new process starts the
// journals, whose replay runs up to the attach (which refuses for now) with
// the reflect before it. Two such starts run, each in a child of its own;
// the second must change nothing on disk.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_crashdriver.h"
#include "hv_logrt.h"
#include "hv_mdattr.h"
#include "hv_nsop_env.h"
#include "ov_fault.h"

namespace hvrtest {

inline bool on_disk(const std::string &p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The rename the stopped child does not get to make: the one of `from`.
inline std::string g_kill_rename_from;

inline int kill_before_rename(const ov_fault_call_t *call, void *)
{
    if (call->kind == OV_FAULT_RENAME && !call->after && call->path != nullptr &&
        g_kill_rename_from == call->path)
        _exit(OV_CRASH_EXIT_STATUS);
    return 0;
}

class ReflectCrashEnv : public hvnstest::NsEnv {
protected:
    void TearDown() override
    {
        ov_fault_reset();
        NsEnv::TearDown();
    }
    // Starts the journals, as a new engine does. With records to replay, the
    // replay runs its phases up to the attach, which cannot take
    // transactions on yet.
    int start_logs()
    {
        hv_jcfg_t c[HV_JOURNAL_NJOURNALS];
        hv_log_default_cfgs(c);
        c[HV_JOURNAL_ULOG].jcfg_len = ulog_sectors_ * hvjtest::S;
        c[HV_JOURNAL_CLOG].jcfg_len = 4 * ulog_sectors_ * hvjtest::S;
        hv_idmap_t *idmap = nullptr;
        return hv_log_system_init(&idmap, c, 1);
    }
    // Every path under the metadata area (the stage area apart, which has
    // its own line, and with it the transient and SMB-transient areas), the
    // stage area and the purgatory, with each folder's delete mark and the
    // size of each file.
    static std::string snapshot()
    {
        namespace fs = std::filesystem;
        std::string out;
        for (const char *area : {hv_gctx->hvt_mdfs, hv_gctx->hvt_stage, hv_gctx->hvt_purgatory}) {
            std::vector<std::string> names;
            for (const auto &e : fs::recursive_directory_iterator(area)) {
                std::string p = e.path().string();
                if (p.find("/stage") != std::string::npos && std::string(area) == hv_gctx->hvt_mdfs)
                    continue;
                std::string line = p.substr(strlen(area));
                hv_delxattr_t dx{};
                if (getxattr(p.c_str(), HV_XATTR_DELTXID, &dx, sizeof(dx)) == 24)
                    line += " del " + std::to_string(dx.del_txid);
                if (e.is_regular_file())
                    line += " size " + std::to_string(e.file_size());
                names.push_back(line);
            }
            std::sort(names.begin(), names.end());
            for (const std::string &n : names)
                out += std::string(area) + ":" + n + "\n";
        }
        return out;
    }
    // Runs `op` in a child with crash point `point` armed and `arm` run
    // first (it sets what stops the child instead, if anything); the child
    // must stop. Then two starts, each in a child; the first is checked by
    // `check` (0: as it should be), the second must leave the store as the
    // first did.
    void crash_and_replay(const char *point, const std::function<void()> &arm,
                          const std::function<int()> &op, const std::function<int()> &check)
    {
        // The children start their own journals.
        hv_log_system_deinit();
        hvtest::CrashRun run = hvtest::run_to_crash(point, [&] {
            if (start_logs() != 0)
                return 81;
            arm();
            return op();
        });
        ASSERT_TRUE(run.crashed) << run.exit_status << " " << run.signal;
        std::string after_first;
        for (int start = 1; start <= 2; start++) {
            SCOPED_TRACE(start);
            hvtest::CrashRun r = hvtest::run_to_crash("replay.none", [&] {
                // Stopped at the attach's entry: the reflect is what is
                // looked at here.
                ov_crash_arm("replay.attach.clog", ECANCELED);
                int rc = start_logs();
                if (rc != ECANCELED)
                    return 80;
                // The second start's child has the memory of the first
                // start's parent, not its own start-up walk: only the store
                // tells what it did.
                return start == 1 ? check() : 0;
            });
            EXPECT_EQ(r.exit_status, 0) << r.signal;
            if (start == 1)
                after_first = snapshot();
            else
                EXPECT_EQ(snapshot(), after_first);
        }
    }
    cfs_id_t drv_{};
};

}  // namespace hvrtest
