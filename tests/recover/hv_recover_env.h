// The recovery program's replay set up inside a test process, as start-up
// sets it up for a run: the store's area paths, the five pools, the one
// recovery service (against a test server, with a bearer token) and the
// replay settings, trackers and failure counts made empty. The engine context
// is the caller's: a bare context or a command-line start-up.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "callbacks.h"
#include "cfsapi/cfsapi.h"
#include "hv_ctx.h"
#include "hvrecinfo.h"
#include "hvrecover.h"
#include "hvrecsvc.h"
#include "hvreplay.h"
#include "hvwalk.h"

namespace hvrectest {

inline const std::string kToken = "tok-SECRET-0123456789abcdef0123456789";

struct ReplayEnv {
    hvrecover::StorePaths paths;
    hvrecover::Pools pools;
    bool started = false;
    bool bareContext = false;

    // A bare engine context on the store (its paths and folders, no
    // superblock) with the program's host callbacks, then Start.
    void StartOnBareContext(const std::string &storeRoot, const std::string &baseUrl, int threads)
    {
        ASSERT_TRUE(hv_ctx_alloc());
        bareContext = true;
        ASSERT_EQ(hv_init_path_str_ctx(storeRoot.c_str()), 0);
        ASSERT_EQ(hv_init_mkdir_fd_ctx(), 0);
        hvrecover::InstallHostCallbacks();
        Start(storeRoot, baseUrl, threads);
    }

    void Start(const std::string &storeRoot, const std::string &baseUrl, int threads)
    {
        paths = hvrecover::ComputeStorePaths(storeRoot);
        hvrecinfo::TransientPath = paths.transientPath;
        hvrecinfo::SmbtransientPath = paths.smbtransientPath;
        hvrecinfo::LnsPath = paths.lnsPath;
        pools = hvrecover::CreatePools(threads);
        hvrecover::recoverSvc = hvrecinfo::NewHvRecoverAuthInfo(
            kToken, "", "RECOVERY_THREAD_POOL", pools.uploadPool, pools.chunkQTpool,
            pools.dSyncTpool, pools.dReadTpool, paths.transientPath, baseUrl, "dev-1");
        hvrecover::replaySettings = {};
        hvrecover::replaySettings.transientPath = paths.transientPath;
        hvrecover::trackers.Clear();
        hvrecover::runFailures.Clear();
        started = true;
    }
    // Drains the pools and forgets what Start set.
    void Stop()
    {
        if (started) {
            started = false;
            hvrecover::DestroyPools(pools);
            hvrecover::recoverSvc.reset();
            hvrecover::replaySettings = {};
            hvrecover::runFailures.Clear();
            cfsapi::SetCABundle("");
        }
        if (bareContext) {
            bareContext = false;
            hv_ctx_free();
        }
    }
};

}  // namespace hvrectest
