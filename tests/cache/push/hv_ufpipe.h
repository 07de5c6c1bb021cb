// The upload pipeline's fixture: a store with both journals, the cloud test
// server with a folder /plain, uploads committed through the user log and
// gathered on PUTXNQ as the cloud-log worker gathers them, and the pushes
// watched as the cloud sees them.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_session.h"
#include "hv_datafs_common.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_mimo.h"
#include "hv_push_env.h"
#include "hv_rfloc.h"
#include "hv_testhost.h"
#include "hv_testhost_file.h"
#include "hv_testhost_push.h"
#include "hv_tunables.h"
#include "ov_tpool.h"

namespace hvptest {

using hvjimage::test_id;

// The pushes as the cloud sees them: the installed upload callback wrapped,
// counting the calls in flight and recording starts and ends in order.
struct Watch {
    std::mutex mu;
    int now = 0, most = 0;
    std::vector<std::string> events;
    void (*inner)(hv_api_ctx *, hv_opinfo *, hv_ufop *) = nullptr;
};
inline Watch g_watch;

inline void watched(hv_api_ctx *ctx, hv_opinfo *oi, hv_ufop *op)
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
        // An upload looks for its file's cloud lock by the file's path.
        hvtest::use_smb_canon_paths(host_);
        ASSERT_EQ(hv_rfloc_init(), 0);
        // Room in the user log for forty committed uploads, each with the
        // DONE record its release may write.
        start_logs(128, 512);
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
        hv_rfloc_deinit();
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
        commit_as(name, bytes, n, pfb, [](hv_logpriv_t *, hv_uflog_t *, hv_mimo_t *) {});
    }
    // As commit, `adjust` changing the record type, ids or move-in first.
    template <class Adjust>
    void commit_as(const std::string &name, const std::string &bytes, ov_u64 n, hv_fbuf_t *pfb,
                   Adjust adjust)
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
        adjust(lp, uf, m);
        c->mp_id = uf->uf_gid;
        c->mp_rev = uf->uf_eid;
        stage(uf->uf_gid, uf->uf_eid, bytes);
        // The namespace operation enters the new version in the location
        // table with the data in the transient area.
        hv_rfloc_add(&uf->uf_gid, &uf->uf_eid, HV_RFLOC_TRANSIENT, 0, __FILE_NAME__, __LINE__);
        hv_log_typhdr_t th{};
        ASSERT_EQ(hv_ulog_reserve(lp, path.size() + 1, &th), 0);
        ASSERT_EQ(hv_ulog_precommit(lp), 0);
        // An update continues the entry the lookup found, as a new version.
        c->mp_id = uf->uf_gid;
        c->mp_rev = uf->uf_eid;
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
    // With `to_putxnq` false the copies are handed back instead.
    std::vector<hv_txn_t *> gather(bool to_putxnq = true)
    {
        std::vector<hv_txn_t *> batch = hvptest::to_clog(committed_);
        committed_ = 0;
        if (!to_putxnq)
            return batch;
        for (hv_txn_t *t : batch)
            hv_txnq_enqueue(&hv_gctx->hvt_putxnq, t, 0);
        return {};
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
    // The transactions the cloud log's PUSHDONE records name: pushed ones,
    // or (`retired`) those retired without a push.
    std::vector<ov_u64> pushdones(bool retired = false)
    {
        std::vector<ov_u64> out;
        for (const hv_log_phdr_t &p : hvptest::cloud_log_pushdones())
            if (hv_log_pushdone_retired(&p) == retired)
                out.push_back(p.ph_txid);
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

    hvtest::TestHost host_;
    std::unique_ptr<cloudsrv::CloudServer> srv_;
    std::unique_ptr<hvtest::CloudUpload> up_;
    hv_fbuf_t *plain_ = nullptr;
    ov_u32 committed_ = 0;
};

}  // namespace hvptest
