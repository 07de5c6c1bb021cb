// The upload pipeline against the cloud test server: uploads committed
// through the user log, copied into the cloud log, gathered on PUTXNQ and
// pushed by the scheduler on the PARALLEL_UPLOAD pool.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client_session.h"
#include "hv_dantestclient.h"
#include "hv_datafs_common.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_push_env.h"
#include "hv_testhost_push.h"
#include "hv_tunables.h"
#include "ov_tpool.h"

namespace {

using hvjimage::test_id;
using hvptest::PushEnv;

// The pushes as the cloud sees them: the installed upload callback wrapped,
// counting the calls in flight and recording starts and ends in order.
struct Watch {
    std::mutex mu;
    int now = 0, most = 0;
    std::vector<std::string> events;
    void (*inner)(hv_api_ctx *, hv_opinfo *, hv_ufop *) = nullptr;
} g_watch;

void watched(hv_api_ctx *ctx, hv_opinfo *oi, hv_ufop *op)
{
    const std::string name = strrchr(op->ufop_in.ufi_cpath, '/') + 1;
    {
        std::lock_guard<std::mutex> g(g_watch.mu);
        g_watch.most = std::max(g_watch.most, ++g_watch.now);
        g_watch.events.push_back("start " + name);
    }
    g_watch.inner(ctx, oi, op);
    std::lock_guard<std::mutex> g(g_watch.mu);
    g_watch.now--;
    g_watch.events.push_back("end " + name);
}

class UfPipe : public PushEnv {
protected:
    void SetUp() override
    {
        PushEnv::SetUp();
        srv_ = cloudsrv::StartForClient();
        ASSERT_TRUE(srv_);
        auto f = srv_->store().MakeFolder("/plain");
        ASSERT_EQ(f.status, 201);
        cfs_id_t fid{};
        ASSERT_EQ(ov_uuid_parse(f.node.id.c_str(), fid.id), 0);
        plain_ = env_.add(env_.rootfb(), "plain", 101, 0, &fid, true);
        ASSERT_NE(plain_, nullptr);
        hv_host.HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        start_logs(64, 512);
    }
    void TearDown() override
    {
        if (hv_pu_tpool) {
            ov_destroy_tpool(hv_pu_tpool, OV_TP_DRAIN);
            hv_pu_tpool = nullptr;
        }
        up_.reset();
        abandon();
        refresh();
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        hv_log_system_deinit();
        PushEnv::TearDown();
    }
    void pool(ov_u32 max, ov_s64 chunk_size = 0)
    {
        up_ = std::make_unique<hvtest::CloudUpload>(srv_->BaseURL(), chunk_size);
        hv_pu_tmax = max;
        hv_pu_tpool = ov_tpool_create("PARALLEL_UPLOAD", nullptr, nullptr, 0, 0, 1, max);
        ASSERT_NE(hv_pu_tpool, nullptr);
        std::lock_guard<std::mutex> g(g_watch.mu);
        g_watch.now = g_watch.most = 0;
        g_watch.events.clear();
        g_watch.inner = hv_host.HvPushUploadFileCFS_C;
        hv_host.HvPushUploadFileCFS_C = watched;
    }
    // One upload of `bytes` as `name` in /plain committed through the user
    // log, its data staged in the transient area.
    void commit(const std::string &name, const std::string &bytes, ov_u64 n,
                hv_fbuf_t *pfb = nullptr)
    {
        if (pfb == nullptr)
            pfb = plain_;
        hv_uflogpriv_t *p = hv_uflog_priv_alloc();
        hv_logpriv_t *lp = &p->ufp_priv;
        lp->p_typ = HV_LOG_UPLOAD_FILE;
        hv_uflog_t *uf = &p->ufp_uf;
        uf->uf_type = HV_REST_UPLOAD;
        uf->uf_gid = test_id(1000 + n);
        uf->uf_eid = test_id(2000 + n);
        char dir[HV_FB_PATHSZ];
        hv_getfb_canon_path(pfb, dir, sizeof(dir), nullptr);
        const std::string path = std::string(dir) + "/" + name;
        uf->uf_paths.hvp_orig = strdup(path.c_str());
        uf->uf_paths.hvp_canon = strdup(path.c_str());
        hv_mimo_t *m = hv_mimo_get(name.size() + 1);
        m->m_pfid = pfb->fb_fid;
        cfs_path_t *c = m->m_cfp;
        c->mp_flags = HV_CFP_FILE;
        c->mp_id = uf->uf_gid;
        c->mp_rev = uf->uf_eid;
        c->mp_size = bytes.size();
        snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", name.c_str());
        m->m_state = HV_MSTATE_TRANSIENT;
        uf->uf_mvin = m;
        stage(uf->uf_gid, uf->uf_eid, bytes);
        hv_log_typhdr_t th{};
        ASSERT_EQ(hv_ulog_reserve(lp, path.size() + 1, &th), 0);
        ASSERT_EQ(hv_ulog_precommit(lp), 0);
        ov_u64 id = 0;
        ASSERT_EQ(hv_ulog_add(lp, &th, &id), 0);
        ASSERT_EQ(hv_ulog_idflush(id), 0);
        int reason = 0;
        ASSERT_EQ(hv_ulog_postcommit_phase0(lp, &reason), 0);
        hv_ulog_postcommit_phase1(lp);
        committed_++;
    }
    void stage(const cfs_id_t &gid, const cfs_id_t &eid, const std::string &bytes)
    {
        char dp[HV_DATAPATH_BUFSZ];
        std::string f = std::string(hv_gctx->hvt_transient) + "/" + hv_datapath(dp, &gid, &eid);
        std::filesystem::create_directories(std::filesystem::path(f).parent_path());
        std::ofstream(f, std::ios::binary) << bytes;
    }
    // Copies the committed uploads into the cloud log and gathers them on
    // PUTXNQ, as the cloud-log worker does.
    void gather()
    {
        for (;;) {
            {
                ov::LockGuard g(&hv_gctx->hvt_utxnq.txq_lk);
                if (hv_gctx->hvt_utxnq.txq_cnt >= committed_)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "T");
        bool more = false;
        hv_ulog_take_batch(&q, nullptr, &more);
        ASSERT_EQ(hv_ulog_process(&q), 0);
        hv_txnq_deinit_queue(&q, 0);
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        for (;;) {
            {
                ov::LockGuard g(&cq->txq_lk);
                if (cq->txq_cnt >= committed_)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One queue lock at a time, as the cloud-log worker takes them.
        std::vector<hv_txn_t *> batch;
        {
            ov::LockGuard g(&cq->txq_lk);
            while (cq->txq_cnt)
                batch.push_back(hv_txnq_dequeue(cq, 1));
        }
        for (hv_txn_t *t : batch)
            hv_txnq_enqueue(&hv_gctx->hvt_putxnq, t, 0);
        committed_ = 0;
    }
    // The parent's refresh after the pushes: it lists what the pushes made
    // and retires their move records, which completes their transactions.
    void refresh()
    {
        if (plain_ == nullptr)
            return;
        ov::LockGuard g(&plain_->fb_lock);
        hv_purge_mimo_refresh(plain_, plain_->fb_cdonetxid);
    }
    // What is left on PUTXNQ is let go (the start-up replay would push it
    // again), so that the journals can drain.
    void abandon()
    {
        hv_txnq_t *puq = &hv_gctx->hvt_putxnq;
        for (;;) {
            hv_txn_t *t;
            {
                ov::LockGuard g(&puq->txq_lk);
                if (puq->txq_cnt == 0)
                    break;
                t = hv_txnq_first_element(puq);
                hv_txnq_remove_element(puq, t);
            }
            const cfs_id_t pfid = t->tx_mvin->m_pfid;
            hv_fbuf_t *fb = hv_getfb_byfid(&pfid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
            if (fb != nullptr) {
                hv_clog_drop_mimo(t, fb, t->tx_mvin);
                hv_putfb(fb, __FILE_NAME__, __LINE__);
            }
            hv_clog_txdone(t, &pfid, nullptr);
        }
    }
    ov_u32 pending()
    {
        ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
        return hv_gctx->hvt_putxnq.txq_cnt;
    }
    ov_u32 holds()
    {
        ov::LockGuard g(&plain_->fb_lock);
        return plain_->fb_holdcnt;
    }
    // The cloud-log transactions that PUSHDONE records name, in log order.
    std::vector<ov_u64> pushdones()
    {
        std::vector<ov_u64> out;
        std::string f = std::string(hv_gctx->hvt_mdfs) + "/" + HV_CLOG_NAME;
        hv_jlogread_t *r = hvj_open(f.c_str(), HV_JOURNAL_TYPE_CLOG);
        if (r == nullptr)
            return out;
        if (hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0)) {
            while (hv_jrechdr_t *h = hvj_iter_next(it)) {
                hv_log_phdr_t p;
                memcpy(&p, reinterpret_cast<const ov_u8 *>(h) + sizeof(*h), sizeof(p));
                if (p.ph_cmn.cmn_typ == HV_LOG_PUSHDONE)
                    out.push_back(p.ph_txid);
            }
            hvj_iter_close(it);
        }
        hvj_close(r);
        return out;
    }
    std::vector<ov_u64> queued_ids()
    {
        std::vector<ov_u64> out;
        ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
        for (hv_txn_t &t : hv_gctx->hvt_putxnq.txq_head)
            out.push_back(t.tx_id);
        return out;
    }
    std::vector<cloudsrv::Recorded> uploads()
    {
        std::vector<cloudsrv::Recorded> out;
        for (const auto &r : srv_->Requests())
            if (r.method == "POST")
                out.push_back(r);
        return out;
    }

    std::unique_ptr<cloudsrv::CloudServer> srv_;
    std::unique_ptr<hvtest::CloudUpload> up_;
    hv_fbuf_t *plain_ = nullptr;
    ov_u32 committed_ = 0;
};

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
