// The chunk upload service's start-up: the process-wide resume-file manager
// gets its file prefix, its one-worker sweep pool and its stage folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "cfsapi/chunk_upload_mgr.h"
#include "hv_testutil.h"
#include "tpool/tpool.h"

namespace {

// A job that only notes that it ran.
struct Marker : tpool::ORVANEWorker {
    std::atomic<bool> ran{false};
    void WorkerFunction(tpool::ORVANEThreadPool &) override { ran = true; }
};

TEST(ChunkService, StartUpPreparesTheManagerOnTheStageFolder)
{
    hvtest::TempDir dir;
    const std::string stage = dir.path();
    ASSERT_FALSE(cfsapi::PreInitializeChunkUploadService());
    cfsapi::PostInitializeChunkUploadService(stage);

    auto &mgr = cfsapi::chunkUploadMgr;
    ASSERT_TRUE(mgr.Pool());
    EXPECT_EQ(mgr.Pool()->Name(), "CHUNK_ATTR_CLEANUP");

    // The pool has one worker, and the hourly sweep holds it: a second job
    // waits in the queue.
    auto marker = std::make_shared<Marker>();
    ASSERT_FALSE(mgr.Pool()->OVQueueWork(marker));
    // The worker may not have taken the sweep yet: wait until it has.
    tpool::ORVANETPInfo info;
    for (int i = 0; i < 5000; i++) {
        info = mgr.Pool()->ORVANEThreadPoolInfo();
        if (info.TPJobQLen <= 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(info.TPCurCount, 1);
    EXPECT_EQ(info.TPJobQLen, 1);
    EXPECT_FALSE(marker->ran);

    // Resume files are named by the prefix and live in the stage folder.
    const std::string key = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto name = mgr.constructChunkAttrFilename(key);
    ASSERT_FALSE(name.err) << name.err.Error();
    EXPECT_EQ(name.value, stage + "/attr.cfs_chunked_upload." + key);
    std::vector<uint8_t> cksum(64, 0xab);
    ASSERT_FALSE(mgr.CreateNewUpload("U1", 10485760, key, cksum, false));
    EXPECT_TRUE(std::filesystem::exists(name.value));
    mgr.RemoveUploadIdByKey(key);
    EXPECT_FALSE(std::filesystem::exists(name.value));
}

}  // namespace
