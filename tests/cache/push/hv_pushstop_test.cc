// The engine shut down in the middle of a push run of whole-file uploads,
// at each of the run's places: while the cloud-log worker gathers the run on
// PUTXNQ, when a parallel-upload work item starts, once an upload is
// answered, once its PUSHDONE record is written, and once it is released.
// A thread that reaches the place waits there until the shut-down has begun.
// The shut-down must end (nothing freed while a journal still holds it,
// nothing waited for that never comes), and a start after it must push what
// was left, so that the cloud ends with every file once.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloudsrv/store.h"
#include "hv_ctx.h"
#include "hv_engine_env.h"
#include "hv_jimage.h"
#include "hv_logrt.h"
#include "hv_nscreate.h"
#include "hv_pools.h"
#include "hv_push.h"
#include "hv_testhost_file.h"
#include "hv_testhost_ns.h"
#include "hv_testhost_push.h"
#include "hv_tunables.h"
#include "ov_fault.h"
#include "ov_tpool.h"

namespace {

constexpr int kUploads = 4;

std::string file_path(int i) { return "/Shared/p/f" + std::to_string(i) + ".txt"; }
std::string file_bytes(int i) { return "bytes of upload " + std::to_string(i); }

// Where the run is stopped: the first thread to reach `point` waits there
// until the engine's operating mode says the shut-down has begun.
struct Stop {
    const char *point = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
};

int stop_here(const char *point, void *arg)
{
    auto *s = static_cast<Stop *>(arg);
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->reached || strcmp(point, s->point) != 0)
            return 0;
        s->reached = true;
        s->cv.notify_all();
    }
    // Bounded, so that a test that never shuts down fails instead of hanging.
    for (int i = 0; i < 60000 && hv_get_opmode() != HV_OPMODE_DEINITING; i++)
        usleep(1000);
    return 0;
}

// A place of the run, and whether the parallel-upload pool has one worker
// only, so that the run's other work items wait queued behind the first.
struct Place {
    const char *point;
    bool one_worker;
};

void PrintTo(const Place &p, std::ostream *os) { *os << p.point << (p.one_worker ? " 1" : ""); }

class PushStop : public hvtest::EngineEnv, public ::testing::WithParamInterface<Place> {
protected:
    void SetUp() override
    {
        EngineEnv::SetUp();
        hvtest::use_ns_answers(host_);
        hvtest::use_rcvry_xattrs(host_);
        // An upload looks for its file's cloud lock by the file's path.
        hvtest::use_smb_canon_paths(host_);
        hvtest::use_cloud_push(srv_->BaseURL());
        host_->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        host_->HvIsAllowedTmpFile_C = [](const char *) { return false; };
        ASSERT_EQ(srv_->store().MakeFolder("/Shared").status, 201);
        ASSERT_EQ(srv_->store().MakeFolder("/Shared/p").status, 201);
        up_ = std::make_unique<hvtest::CloudUpload>(srv_->BaseURL());
    }
    void TearDown() override
    {
        ov_fault_reset();
        EngineEnv::TearDown();
        up_.reset();
    }

    // Upload `i` through the engine's own call, as a client makes it.
    static int upload(int i)
    {
        hv_api_ctx_t ctx{};
        ctx.ctx_type = HV_CTX_API;
        ctx.ctx_client.cl_userid = 77;
        strcpy(ctx.ctx_client.cl_username, "alice");
        cfs_id_t g = hvjimage::test_id(500 + (ov_u64)i);
        char b[HV_UUID_STRLEN + 1];
        // The run's generation: the stage cleaner's pass of this start
        // removes any other one, however late it runs.
        std::string sname = "upload." + std::string(hv_cfs_id_tostr(&g, b)) + "." +
                            std::to_string(hv_gctx->hvt_hvgen);
        const std::string staged = std::string(hv_gctx->hvt_stage) + "/" + sname;
        hvtest::write_file(staged, file_bytes(i));
        struct stat st {};
        if (::stat(staged.c_str(), &st) != 0)
            return errno;
        std::string orig = file_path(i), canon = orig;
        for (char &ch : canon)
            ch = (char)tolower((unsigned char)ch);
        hv_paths_t p{strdup(orig.c_str()), strdup(canon.c_str()), false};
        hv_sha512_t sha{};
        cfs_id_t gid{}, eid{}, pveid{}, lk{}, drv{};
        bool conflict = false;
        const std::string bytes = file_bytes(i);
        return hv_api_upload_file(&ctx, &p, nullptr, sname.data(), &sha, bytes.size(), st.st_ino,
                                  &gid, &eid, &pveid, &conflict, nullptr, &lk, &drv, "explorer");
    }

    std::unique_ptr<hvtest::CloudUpload> up_;

    // Transactions of the cloud log waiting for its worker, ready to push.
    static ov_u32 ready_in_cltxnq()
    {
        hv_txnq_t *q = &hv_gctx->hvt_cltxnq;
        ov::LockGuard g(&q->txq_lk);
        ov_u32 n = 0;
        for (hv_txn_t &t : q->txq_head)
            n += (t.tx_flags & HV_TXN_READY) ? 1 : 0;
        return n;
    }
};

TEST_P(PushStop, ShutDownEndsAndTheNextStartPushesWhatWasLeft)
{
    ASSERT_NE(start_ok(), nullptr);
    // The uploads are made while the cloud-log worker waits, so that it finds
    // them as one run.
    ov_tpool_t *cp = hv_pipeline_pool(&hv_clog_tpool);
    ASSERT_NE(cp, nullptr);
    ov_tpool_pause(cp);
    if (GetParam().one_worker) {
        ASSERT_EQ(ov_update_tpool_threads(hv_pu_tpool, 1, 1), 0);
    }
    for (int i = 0; i < kUploads; i++) {
        ASSERT_EQ(upload(i), 0) << i << "\n" << log_.text();
    }
    for (int i = 0; i < 30000 && ready_in_cltxnq() < kUploads; i++) {
        hv_pipeline_pool_wake(&hv_ulog_tpool);
        usleep(1000);
    }
    ASSERT_EQ(ready_in_cltxnq(), (ov_u32)kUploads) << log_.text();

    Stop at;
    at.point = GetParam().point;
    ov_fault_set_point_hook(stop_here, &at);
    ov_tpool_resume(cp);
    hv_pipeline_pool_wake(&hv_clog_tpool);
    {
        std::unique_lock<std::mutex> l(at.mu);
        ASSERT_TRUE(at.cv.wait_for(l, std::chrono::seconds(60), [&] { return at.reached; }))
            << "the run never reached " << at.point << "\n"
            << log_.text();
    }

    // The shut-down, bounded: one that hangs fails the test.
    std::future<void> done = std::async(std::launch::async, [] { stop(); });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the shut-down begun at " << at.point << " did not end\n" << log_.text();
        fflush(nullptr);
        std::abort();
    }
    done.get();
    ov_fault_reset();

    // What the run left is pushed by the next start; the cloud then holds
    // every file once, with its bytes.
    ASSERT_NE(start_ok(), nullptr);
    EXPECT_TRUE(hvtest::journals_idle_waking(24000, 5)) << log_.text();
    stop();
    for (int i = 0; i < kUploads; i++) {
        std::optional<cloudsrv::Node> f = srv_->store().Find(file_path(i));
        ASSERT_TRUE(f) << file_path(i) << "\n" << log_.text();
        EXPECT_EQ(f->data, file_bytes(i)) << file_path(i);
    }
}

// Uploads stopped before the user log's worker took them; one of them loses
// its data file before the next start. That start goes on (the reflect
// names the lost file), the upload without data is given up instead of
// being tried for ever, the others reach the cloud, and a later start sends
// nothing again.
using LostData = PushStop;

TEST_F(LostData, AnUploadWithoutItsDataIsGivenUpAndTheOthersArePushed)
{
    ASSERT_NE(start_ok(), nullptr);
    ov_tpool_pause(hv_pipeline_pool(&hv_ulog_tpool));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(upload(i), 0) << i << "\n" << log_.text();
    }
    const std::string transient = hv_gctx->hvt_transient;
    stop();
    // The data file of upload 2, the folder's newest operation (the one the
    // start reflects), whatever entry id it was given.
    cfs_id_t g = hvjimage::test_id(502);
    char b[HV_UUID_STRLEN + 1], dp[HV_DATAPATH_BUFSZ];
    const std::string gid = hv_cfs_id_tostr(&g, b);
    const std::filesystem::path dir =
        std::filesystem::path(transient + "/" + hv_datapath(dp, &g, &g)).parent_path();
    int removed = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(gid + ".", 0) == 0) {
            std::filesystem::remove(e.path());
            removed++;
        }
    }
    ASSERT_EQ(removed, 1) << dir;

    ASSERT_NE(start_ok(), nullptr);
    EXPECT_TRUE(log_.has("lost the data of " + file_path(2))) << log_.text();
    EXPECT_TRUE(hvtest::journals_idle_waking(24000, 5)) << log_.text();
    EXPECT_TRUE(log_.has("Upload of " + file_path(2) + " (txn ")) << log_.text();
    stop();
    for (int i : {0, 1}) {
        std::optional<cloudsrv::Node> f = srv_->store().Find(file_path(i));
        ASSERT_TRUE(f) << file_path(i) << "\n" << log_.text();
        EXPECT_EQ(f->data, file_bytes(i));
    }
    EXPECT_FALSE(srv_->store().Find(file_path(2)));

    srv_->ClearRequests();
    ASSERT_NE(start_ok(), nullptr);
    EXPECT_TRUE(hvtest::journals_idle_waking(24000, 5)) << log_.text();
    stop();
    for (const auto &r : srv_->Requests()) {
        EXPECT_EQ(r.method, "GET") << r.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, PushStop,
                         ::testing::Values(Place{HV_CP_CLOG_RUN_GATHERED, false},
                                           Place{HV_CP_UF_ITEM, false}, Place{HV_CP_UF_ITEM, true},
                                           Place{HV_CP_PUSH_ANSWER, false},
                                           Place{HV_CP_PUSH_PUSHDONE, false},
                                           Place{HV_CP_CLOG_RELEASED, false}),
                         [](const ::testing::TestParamInfo<Place> &i) {
                             std::string n;
                             for (const char *c = i.param.point; *c; c++)
                                 n += isalnum((unsigned char)*c) ? *c : '_';
                             return n + (i.param.one_worker ? "_one_worker" : "");
                         });

}  // namespace
