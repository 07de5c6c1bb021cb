// The upload pipeline against the cloud test server: uploads committed
// through the user log, copied into the cloud log, gathered on PUTXNQ and
// pushed by the scheduler on the PARALLEL_UPLOAD pool.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "client_session.h"
#include "hv_dantestclient.h"
#include "hv_datafs_common.h"
#include "hv_gfl.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_mimo.h"
#include "hv_push_env.h"
#include "hv_ufpipe.h"
#include "hv_testhost_push.h"
#include "hv_tunables.h"
#include "ov_tpool.h"

namespace {

using hvjimage::test_id;
using hvptest::g_watch;
using hvptest::UfPipe;

TEST(UfWeight, SmallFilesWeighOneAndLargeOnesTheirChunksLessTwo)
{
    struct Case {
        ov_s64 chunks;
        ov_u32 weight;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {10, 8}, {40, 38}};
    for (const Case &c : cases)
        EXPECT_EQ(hv_uf_weight(c.chunks), c.weight) << c.chunks;
}

TEST(UfMerge, PushDoneFailureWinsThenTheSmallestRetryCode)
{
    struct Case {
        ov_u32 batch, item, want;
    } cases[] = {{4092, 4096, 4096},       {4096, 0x6001, 0x6001}, {0x6001, 0x6000, 0x6000},
                 {0x6000, 0x6001, 0x6000}, {0x6001, 4094, 4094},   {4094, 0x6000, 4094},
                 {0x6001, 4096, 0x6001},   {4095, 4097, 4097}};
    for (const Case &c : cases)
        EXPECT_EQ(hv_uf_merge_rcode(c.batch, c.item), c.want) << c.batch << " " << c.item;
}

TEST_F(UfPipe, UploadsReachTheCloudAndCompleteInOrder)
{
    pool(8);
    for (int i = 0; i < 3; i++)
        commit("f" + std::to_string(i) + ".txt", "content " + std::to_string(i), i);
    gather();
    const std::vector<ov_u64> order = queued_ids();
    ASSERT_EQ(order.size(), 3u);
    // The first answer comes last: the others wait behind it.
    cloudsrv::Fault slow;
    slow.method = "POST";
    slow.path_prefix = "";
    slow.delay = std::chrono::milliseconds(300);
    srv_->AddFault(slow);
    ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    EXPECT_EQ(pending(), 0u);
    for (int i = 0; i < 3; i++) {
        auto f = srv_->store().Find("/plain/f" + std::to_string(i) + ".txt");
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->data, "content " + std::to_string(i));
    }
    EXPECT_EQ(uploads().size(), 3u);
    EXPECT_EQ(holds(), 0u);
    // Completed in cloud-log order, whatever order the answers came in.
    EXPECT_EQ(pushdones(), order);
    // The data went to the full-file store under the cloud's ids.
    auto f0 = srv_->store().Find("/plain/f0.txt");
    ASSERT_TRUE(f0);
    cfs_id_t g{}, e{};
    ASSERT_EQ(ov_uuid_parse(f0->id.c_str(), g.id), 0);
    ASSERT_EQ(ov_uuid_parse(f0->entry_id.c_str(), e.id), 0);
    char dp[HV_DATAPATH_BUFSZ];
    const std::string placed = std::string(hv_gctx->hvt_dcfs) + "/" + hv_datapath(dp, &g, &e);
    std::ifstream in(placed, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "content 0") << placed;
}

TEST_F(UfPipe, ARetriedFirstUploadKeepsTheSecondsResultsForTheNextBatch)
{
    pool(8);
    auto o = srv_->store().MakeFolder("/other");
    cfs_id_t ofid{};
    ASSERT_EQ(ov_uuid_parse(o.node.id.c_str(), ofid.id), 0);
    hv_fbuf_t *other = env_.add(env_.rootfb(), "other", 102, 0, &ofid, true);
    commit("a.txt", "alpha", 1);
    commit("b.txt", "beta", 2, other);
    gather();
    char pt[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&plain_->fb_fid, pt);
    // Only the first upload's folder answers busy.
    cloudsrv::Fault busy =
        cloudsrv::Fault::Answer("POST", std::string("/api/v1/fs-content/ids/folder/") + pt, 503, 1);
    busy.delay = std::chrono::milliseconds(200);
    srv_->AddFault(busy);
    ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_TRUE(hv_push_is_retry(rc)) << std::hex << rc;
    // Both back in order, retried.
    {
        ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
        ASSERT_EQ(hv_gctx->hvt_putxnq.txq_cnt, 2u);
        hv_txn_t *first = hv_txnq_first_element(&hv_gctx->hvt_putxnq);
        hv_txn_t *second = hv_gctx->hvt_putxnq.txq_head.next(first);
        EXPECT_LT(first->tx_id, second->tx_id);
        EXPECT_TRUE(first->tx_flags & HV_TXN_REQUEUED);
        EXPECT_TRUE(second->tx_flags & HV_TXN_REQUEUED);
    }
    EXPECT_EQ(holds(), 0u);
    const size_t sent = uploads().size();
    EXPECT_EQ(sent, 2u);
    rc = hv_clog_do_upload_file();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    EXPECT_EQ(pending(), 0u);
    // Only the first was sent again.
    EXPECT_EQ(uploads().size(), sent + 1);
    EXPECT_TRUE(srv_->store().Find("/plain/a.txt"));
    EXPECT_TRUE(srv_->store().Find("/other/b.txt"));
    EXPECT_EQ(holds(), 0u);
    {
        ov::LockGuard g(&other->fb_lock);
        EXPECT_EQ(other->fb_holdcnt, 0u);
    }
    ov::LockGuard g(&other->fb_lock);
    hv_purge_mimo_refresh(other, other->fb_cdonetxid);
}

// The move-in an upload's push-done leaves on its folder is the folder
// refresh's to retire once the push-done lets the folder go, and the refresh
// releases the transaction it empties. A refresh that runs right then, before
// the push-done has returned, is the only one to release it.
TEST_F(UfPipe, ARefreshRightAfterThePushDoneLetItsFolderGoReleasesTheUploadOnce)
{
    pool(8);
    commit("a.txt", "alpha", 1);
    gather();
    struct Seen {
        hv_fbuf_t *fb;
        ov_u32 refreshed = 0, purged = 0, released = 0;
    } seen{plain_};
    ov_fault_set_point_hook(
        [](const char *point, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            if (strcmp(point, HV_CP_CLOG_RELEASED) == 0) {
                s->released++;
            } else if (strcmp(point, HV_CP_PUSH_PARENTS_LET_GO) == 0) {
                ov::LockGuard g(&s->fb->fb_lock);
                s->purged += hv_purge_mimo_refresh(s->fb, s->fb->fb_cdonetxid);
                s->refreshed++;
            }
            return 0;
        },
        &seen);
    const ov_u32 rc = hv_clog_do_upload_file();
    ov_fault_reset();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    EXPECT_TRUE(srv_->store().Find("/plain/a.txt"));
    EXPECT_EQ(seen.refreshed, 1u);
    EXPECT_EQ(seen.purged, 1u);
    EXPECT_EQ(seen.released, 1u);
    EXPECT_EQ(pending(), 0u);
    hv_journal_t *cl = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
    ov::LockGuard g(&cl->joe_txlk);
    EXPECT_TRUE(cl->joe_txns.empty());
}

TEST_F(UfPipe, NoMoreThanThirtyTwoUploadsAreInFlight)
{
    pool(40);
    for (int i = 0; i < 40; i++)
        commit("n" + std::to_string(i), "x", i);
    gather();
    cloudsrv::Fault slow;
    slow.method = "POST";
    slow.times = -1;
    slow.delay = std::chrono::milliseconds(300);
    srv_->AddFault(slow);
    ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(uploads().size(), 40u);
    EXPECT_LE(g_watch.most, 32);
    EXPECT_GT(g_watch.most, 1) << "the uploads overlap";
    EXPECT_EQ(holds(), 0u);
}

TEST_F(UfPipe, AFileOfFortyChunksFillsAnEightSlotBudgetAlone)
{
    pool(8, 100);
    commit("big", std::string(4000, 'b'), 1);
    commit("s1", "small", 2);
    commit("s2", "small", 3);
    gather();
    ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    EXPECT_EQ(pending(), 0u);
    ASSERT_EQ(g_watch.events.size(), 6u);
    EXPECT_EQ(g_watch.events[0], "start big");
    EXPECT_EQ(g_watch.events[1], "end big") << "nothing starts beside it";
    EXPECT_TRUE(srv_->store().Find("/plain/s1"));
    EXPECT_TRUE(srv_->store().Find("/plain/s2"));
}

TEST_F(UfPipe, WhileDeinitialisingNothingStartsAndTheHoldsBalance)
{
    pool(8);
    commit("d1", "one", 1);
    commit("d2", "two", 2);
    gather();
    // Both retried from an earlier batch, their push-done contexts kept;
    // another upload of the folder holds it.
    {
        ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
        for (hv_txn_t &t : hv_gctx->hvt_putxnq.txq_head) {
            t.tx_priv = calloc(1, sizeof(hv_pd_ctx_t));
            t.tx_flags |= HV_TXN_REQUEUED;
        }
    }
    {
        ov::LockGuard g(&plain_->fb_lock);
        plain_->fb_holdcnt = 1;
    }
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_EQ(rc, 4092u);
    EXPECT_EQ(uploads().size(), 0u);
    EXPECT_EQ(pending(), 2u);
    // Only holds this batch took are released: none.
    EXPECT_EQ(holds(), 1u);
    {
        ov::LockGuard g(&plain_->fb_lock);
        plain_->fb_holdcnt = 0;
    }
    abandon();
}

// The lock tokens the upload callback was given, and the type of the call
// context it was called with, by file name.
std::mutex g_tokens_mu;
std::map<std::string, std::string> g_tokens;
std::map<std::string, int> g_ctx_types;
void notes_token(hv_api_ctx *ctx, hv_opinfo *oi, hv_ufop *op)
{
    {
        const char *name = strrchr(op->ufop_in.ufi_cpath, '/') + 1;
        std::lock_guard<std::mutex> g(g_tokens_mu);
        g_tokens[name] = op->ufop_in.ufi_ltokstr;
        g_ctx_types[name] = ctx->ctx_type;
    }
    hvptest::watched(ctx, oi, op);
}

// An upload of a file whose cloud lock the lock manager holds sends that
// lock's token; without one, the token the operation saw. Either calls as a
// push, on whichever worker it runs.
TEST_F(UfPipe, AnUploadSendsTheTokenOfTheFilesCloudLock)
{
    pool(8);
    hv_host.HvPushUploadFileCFS_C = notes_token;
    g_tokens.clear();
    g_ctx_types.clear();
    const char *held = "0badc0de-0000-4000-8000-00000000cafe";
    const cfs_id_t lgid = test_id(1501), leid = test_id(2501);
    hv_gbuf_t *gb = mkfile(plain_, "locked.txt", lgid, leid);
    ASSERT_NE(gb, nullptr);
    auto set_lock = [&](int state, const char *token) {
        hv_gbuf_t *g = hv_getgb_bygid(&lgid, nullptr, 0, 0, __FILE_NAME__, __LINE__);
        ASSERT_NE(g, nullptr);
        ASSERT_NE(g->gb_gfl, nullptr);
        g->gb_gfl->gfl_state = state;
        snprintf(g->gb_gfl->gfl_token, sizeof(g->gb_gfl->gfl_token), "%s", token);
        hv_putgb(g, __FILE_NAME__, __LINE__);
    };
    set_lock(HV_GFL_INUSE, held);
    const cfs_id_t seen = test_id(4242);
    auto with_token = [&](hv_logpriv_t *, hv_uflog_t *, hv_mimo_t *m) {
        memcpy(m->m_ltk, &seen, sizeof(seen));
    };
    commit_as("locked.txt", "held", 1, nullptr, with_token);
    commit_as("free.txt", "not held", 2, nullptr, with_token);
    gather();
    EXPECT_FALSE(hv_push_is_retry(hv_clog_do_upload_file()));
    set_lock(HV_GFL_NONE, "");
    char seen_text[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&seen, seen_text);
    EXPECT_EQ(g_tokens["locked.txt"], held);
    EXPECT_EQ(g_tokens["free.txt"], seen_text);
    EXPECT_EQ(g_ctx_types["locked.txt"], HV_CTX_PUSH);
    EXPECT_EQ(g_ctx_types["free.txt"], HV_CTX_PUSH);
}

TEST_F(UfPipe, APushedUploadReachesTheDesktop)
{
    hvtest::DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    hvtest::DanClient desktop;
    ASSERT_TRUE(dan.connect(desktop));
    pool(8);
    const std::string bytes = "pushed to the cloud";
    commit("seen.txt", bytes, 0);
    gather();
    ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    // Started, progress from nothing to the whole size, handed to the cloud:
    // in that order, each naming the file.
    struct Want {
        uint32_t opcode, state;
        uint64_t uploaded;
    } want[] = {{HV_DA_NOTIFY_HOVREL_UPLOAD, 0, 0},
                {HV_DA_NOTIFY_UPLD_PROGRESS, HV_DA_NOTIFY_UPLD_ACTIVE, 0},
                {HV_DA_NOTIFY_UPLD_PROGRESS, HV_DA_NOTIFY_UPLD_FINISHED, bytes.size()},
                {HV_DA_NOTIFY_CFS_UPLOAD, 0, 0}};
    for (const Want &w : want) {
        hvtest::Record r = desktop.next();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(hvtest::u32_at(r, 0), w.opcode);
        EXPECT_STREQ((const char *)r.data() + 400, "/plain/seen.txt");
        if (w.opcode == HV_DA_NOTIFY_UPLD_PROGRESS) {
            EXPECT_EQ(hvtest::u64_at(r, 8), bytes.size());
            EXPECT_EQ(hvtest::u64_at(r, 16), w.uploaded);
            EXPECT_EQ(hvtest::u32_at(r, 24), w.state);
        } else {
            EXPECT_EQ(hvtest::u32_at(r, 8), 1u);
        }
    }
}

}  // namespace

// The file of an upload moved to another folder before the push-done (a
// client's rename, its buffer in the new folder): the push-done locks both
// folders through its own pair-lock record, and the upload completes.
TEST_F(UfPipe, APushDoneOfAFileMovedToAnotherFolderHoldsBothFolders)
{
    pool(8);
    auto f = srv_->store().MakeFolder("/other");
    ASSERT_EQ(f.status, 201);
    cfs_id_t ofid{};
    ASSERT_EQ(ov_uuid_parse(f.node.id.c_str(), ofid.id), 0);
    hv_fbuf_t *other = env_.add(env_.rootfb(), "other", 102, 0, &ofid, true);
    ASSERT_NE(other, nullptr);
    commit("moved.txt", "moved bytes", 1);
    gather();
    // The file's buffer now sits in the other folder.
    const cfs_id_t gid = test_id(1001), eid = test_id(2001);
    hv_fbuf_t *fb = hv_getfb_byfid(&other->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_EQ(fb, other);
    hv_gbuf_t *gb = hv_gbnew("moved.txt", &gid, &eid, other, 0);
    ASSERT_NE(gb, nullptr);
    gb->gb_state = HV_GB_TRANSIENT;
    gb->gb_holdcnt = 1;  // the upload's hold, which its push-done lets go
    hv_gbcommit(gb, "/other/moved.txt");
    hv_putfb(fb, __FILE_NAME__, __LINE__);

    const ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    auto up = srv_->store().Find("/plain/moved.txt");
    ASSERT_TRUE(up);
    EXPECT_EQ(pending(), 0u);
    for (hv_fbuf_t *d : {plain_, other}) {  // both let go
        EXPECT_EQ(ov_trylock(&d->fb_lock), 0);
        ov_unlock(&d->fb_lock);
    }
    // The buffer, in the folder that holds it, now goes by the cloud's ids.
    cfs_id_t cgid{};
    ASSERT_EQ(ov_uuid_parse(up->id.c_str(), cgid.id), 0);
    hv_gbinfo_t info;
    ASSERT_NE(hv_getgbinfo_bygid(&cgid, &info, 0, 0), nullptr);
    EXPECT_EQ(hv_cfs_id_compare(&info.gbin_pfid, &other->fb_fid), 0);
    fb = hv_getfb_byfid(&other->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_EQ(fb, other);
    hv_release_gb_holds(&cgid, other, 0, 0, __FILE_NAME__, __LINE__);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
}
