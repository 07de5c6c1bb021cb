// Diff uploads against the cloud test server: partly cached files with
// their region bitmaps on tmpfs, committed through the user log, copied into
// the cloud log and pushed through the dispatch.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client_session.h"
#include "hv_bmap_region.h"
#include "hv_datafs_common.h"
#include "hv_dupush.h"
#include "hv_jimage.h"
#include "hv_push_env.h"
#include "hv_rfloc.h"
#include "hv_testhost_delta.h"
#include "hv_testhost_file.h"
#include "hv_testhost_push.h"
#include "hv_testutil.h"

namespace {

using hvjimage::test_id;
using hvptest::PushEnv;

constexpr ov_u64 REG = 4096;

std::string read_file(const std::string &f)
{
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string area_file(const char *area, const cfs_id_t &g, const cfs_id_t &e)
{
    char dp[HV_DATAPATH_BUFSZ];
    return std::string(area) + "/" + hv_datapath(dp, &g, &e);
}

cfs_id_t parse(const std::string &t)
{
    cfs_id_t id{};
    EXPECT_EQ(ov_uuid_parse(t.c_str(), id.id), 0) << t;
    return id;
}

class DufPipe : public PushEnv {
protected:
    std::string store_base() override
    {
        const std::string shm = hvtest::tmpfs_base();
        EXPECT_FALSE(shm.empty()) << "region bitmaps need a tmpfs folder (/dev/shm)";
        return shm;
    }
    void SetUp() override
    {
        PushEnv::SetUp();
        ASSERT_EQ(hv_bmap_init(), 0);
        ASSERT_EQ(hv_rfloc_init(), 0);
        hvtest::use_smb_canon_paths(host_);
        hvtest::use_rcvry_xattrs(host_);
        srv_ = cloudsrv::StartForClient();
        ASSERT_TRUE(srv_);
        auto f = srv_->store().MakeFolder("/plain");
        ASSERT_EQ(f.status, 201);
        plain_ = env_.add(env_.rootfb(), "plain", 101, 0, &(fid_ = parse(f.node.id)), true);
        ASSERT_NE(plain_, nullptr);
        hv_host.HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        up_ = std::make_unique<hvtest::CloudUpload>(srv_->BaseURL());
        delta_ = std::make_unique<hvtest::CloudDelta>(srv_->BaseURL());
        start_logs(64, 512);
    }
    void TearDown() override
    {
        delta_.reset();
        up_.reset();
        if (plain_ != nullptr) {
            ov::LockGuard g(&plain_->fb_lock);
            hv_purge_mimo_refresh(plain_, plain_->fb_cdonetxid);
        }
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        hv_log_system_deinit();
        hv_bmap_deinit(false);
        hv_rfloc_deinit();
        PushEnv::TearDown();
    }

    // `cloud` is the cloud's current version of /plain/<name>; the local
    // file holds `local` (its new version, `n` naming its ids) with the
    // regions of `dirty` (byte offsets, whole regions) marked changed and
    // all of it resident unless `partial`. Committed as type `typ`.
    struct File {
        cfs_id_t gid, eid, pveid;
        std::string path;
        hv_txn_t *txn = nullptr;
    };
    File commit(const std::string &name, const std::string &cloud, const std::string &local,
                const std::vector<std::pair<ov_u64, ov_u64>> &dirty, ov_u64 n,
                ov_u32 typ = HV_LOG_DUPLOAD_FILE, bool partial = true, hv_fbuf_t *pfb = nullptr,
                ov_u32 mflags = 0)
    {
        if (pfb == nullptr)
            pfb = plain_;
        File f;
        char dir[HV_FB_PATHSZ];
        hv_getfb_canon_path(pfb, dir, sizeof(dir), nullptr);
        f.path = std::string(dir) + "/" + name;
        auto c = srv_->store().PutFile(f.path, cloud);
        EXPECT_TRUE(c.status == 200 || c.status == 201) << c.status;
        f.gid = parse(c.node.id);
        f.pveid = parse(c.node.entry_id);
        f.eid = test_id(2000 + n);
        const std::string tf = area_file(hv_gctx->hvt_transient, f.gid, f.eid);
        std::filesystem::create_directories(std::filesystem::path(tf).parent_path());
        std::ofstream(tf, std::ios::binary) << local;
        void *hdl = nullptr;
        EXPECT_EQ(hv_bmap_file_init(tf.c_str(), &f.gid, &f.eid, &f.gid, &f.pveid,
                                    std::max<ov_u64>(local.size(), 1), REG, partial, &hdl),
                  0);
        if (hdl != nullptr) {
            EXPECT_EQ(hv_bmap_set_rregion(hdl, 0, local.size()), 0);
            for (auto [off, len] : dirty)
                EXPECT_EQ(hv_bmap_set_dregion(hdl, off, len), 0);
            EXPECT_EQ(hv_bmap_fsync(hdl), 0);
            hv_bmap_put_bcentry(hdl);
        }
        EXPECT_EQ(hv_rfloc_add(&f.gid, &f.eid, (hv_rfloc_t)1, 1, __FILE_NAME__, __LINE__), 0);

        hv_uflogpriv_t *p = hv_uflog_priv_alloc();
        hv_logpriv_t *lp = &p->ufp_priv;
        lp->p_typ = typ;
        hv_uflog_t *uf = &p->ufp_uf;
        uf->uf_type = HV_REST_UPLOAD;
        uf->uf_gid = f.gid;
        uf->uf_eid = f.eid;
        uf->uf_pveid = f.pveid;
        uf->uf_paths.hvp_orig = strdup(f.path.c_str());
        uf->uf_paths.hvp_canon = strdup(f.path.c_str());
        hv_mimo_t *m = hv_mimo_get(name.size() + 1);
        m->m_pfid = pfb->fb_fid;
        m->m_pveid = f.pveid;
        m->m_flags |= mflags;
        cfs_path_t *cp = m->m_cfp;
        cp->mp_flags = HV_CFP_FILE;
        cp->mp_id = f.gid;
        cp->mp_rev = f.eid;
        cp->mp_size = local.size();
        snprintf(cp->mp_name, cp->mp_reclen - HV_CFP_FIXED, "%s", name.c_str());
        m->m_state = HV_MSTATE_TRANSIENT;
        uf->uf_mvin = m;
        hv_log_typhdr_t th{};
        EXPECT_EQ(hv_ulog_reserve(lp, f.path.size() + 1, &th), 0);
        EXPECT_EQ(hv_ulog_precommit(lp), 0);
        ov_u64 id = 0;
        EXPECT_EQ(hv_ulog_add(lp, &th, &id), 0);
        EXPECT_EQ(hv_ulog_idflush(id), 0);
        int reason = 0;
        EXPECT_EQ(hv_ulog_postcommit_phase0(lp, &reason), 0);
        hv_ulog_postcommit_phase1(lp);
        f.txn = to_cloud_log();
        return f;
    }
    // The committed transaction copied into the cloud log, as the cloud-log
    // worker takes it.
    hv_txn_t *to_cloud_log()
    {
        for (;;) {
            {
                ov::LockGuard g(&hv_gctx->hvt_utxnq.txq_lk);
                if (hv_gctx->hvt_utxnq.txq_cnt >= 1)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "T");
        bool more = false;
        hv_ulog_take_batch(&q, nullptr, &more);
        EXPECT_EQ(hv_ulog_process(&q), 0);
        hv_txnq_deinit_queue(&q, 0);
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        for (;;) {
            {
                ov::LockGuard g(&cq->txq_lk);
                if (cq->txq_cnt >= 1)
                    return hv_txnq_dequeue(cq, 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::vector<cloudsrv::Recorded> requests(const std::string &prefix)
    {
        std::vector<cloudsrv::Recorded> out;
        for (const auto &r : srv_->Requests())
            if (r.path.rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }
    // The bitmap header's ids and dirty regions of the data file at `f`.
    struct Bm {
        int rc = -1;
        cfs_id_t gid{}, eid{};
        ov_u32 ndirty = 0;
    };
    Bm bitmap(const std::string &f)
    {
        Bm b;
        void *hdl = nullptr;
        b.rc = hv_bmap_file_reload_v2(f.c_str(), &hdl, &b.gid, &b.eid);
        if (b.rc != 0)
            return b;
        hv_bmrarray_t *d = nullptr;
        if (hv_bmap_get_all_dregions(hdl, &d) == 0 && d != nullptr)
            b.ndirty = d->bmra_cnt;
        hv_bmrarray_deinit(d);
        hv_bmap_put_bcentry(hdl);
        return b;
    }

    hvtest::TestHost host_;
    std::unique_ptr<cloudsrv::CloudServer> srv_;
    std::unique_ptr<hvtest::CloudUpload> up_;
    std::unique_ptr<hvtest::CloudDelta> delta_;
    hv_fbuf_t *plain_ = nullptr;
    cfs_id_t fid_{};
    hv_txstat_t stats_{};
};

std::string pattern(size_t n, char base)
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(base + i % 23);
    return s;
}

TEST_F(DufPipe, OnlyTheDirtyRangesGoAndTheCloudHoldsTheLocalBytes)
{
    const std::string cloud = pattern(5 * REG, 'a');
    std::string local = cloud;
    // Regions 1 and 2 (neighbours, merged) and region 4 changed.
    for (ov_u64 i = REG + 10; i < 3 * REG - 5; i++)
        local[i] = 'X';
    local[4 * REG + 7] = 'Y';
    File f = commit("d.bin", cloud, local, {{REG, 2 * REG}, {4 * REG, REG}}, 1);
    ASSERT_NE(f.txn, nullptr);
    const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_SUCCESS) << std::hex << rc << log_.text();
    EXPECT_EQ(delta_->calls(), 1);
    EXPECT_EQ(delta_->last_regions(), "4096-12287 16384-20479");
    EXPECT_EQ(stats_.tx_dufile, 1u);
    auto n = srv_->store().Find("/plain/d.bin");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->data, local);
    // Only the two ranges went, as diff-sync updates; no whole upload.
    EXPECT_EQ(requests("/public-api/v1/fs-content-block/diff-sync/update/").size(), 2u);
    EXPECT_TRUE(requests("/api/v1/fs-content/").empty());
    // Push-done: the data in the block store under the cloud's new version,
    // the header naming it, nothing dirty any more.
    const cfs_id_t neid = parse(n->entry_id);
    const std::string placed = area_file(hv_gctx->hvt_blkfs, f.gid, neid);
    EXPECT_EQ(read_file(placed), local);
    EXPECT_NE(::access(area_file(hv_gctx->hvt_transient, f.gid, f.eid).c_str(), F_OK), 0);
    EXPECT_EQ(hv_rfloc_getloc(&f.gid, &neid), (hv_rfloc_t)3);
    Bm b = bitmap(placed);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.eid, &neid), 0);
    EXPECT_EQ(b.ndirty, 0u);
}

TEST_F(DufPipe, AskedForTheWholeFileTheSamePassUploadsItWholeAndRemembers)
{
    const std::string cloud = pattern(3 * REG, 'a');
    std::string local = cloud;
    local[5] = 'Z';
    File f = commit("w.bin", cloud, local, {{0, REG}}, 2);
    delta_->want_whole(true);
    const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_SUCCESS) << std::hex << rc << log_.text();
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_FULLUPLOAD);
    EXPECT_EQ(delta_->calls(), 1);
    EXPECT_TRUE(requests("/public-api/v1/fs-content-block/diff-sync/update/").empty());
    auto n = srv_->store().Find("/plain/w.bin");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->data, local);
    // Placed as a diff upload's data: in the block store.
    EXPECT_EQ(read_file(area_file(hv_gctx->hvt_blkfs, parse(n->id), parse(n->entry_id))), local);
}

TEST_F(DufPipe, ARetriedWholeFallBackGoesStraightToTheWholeUpload)
{
    const std::string cloud = pattern(2 * REG, 'a');
    std::string local = cloud;
    local[1] = 'Q';
    File f = commit("r.bin", cloud, local, {{0, REG}}, 3);
    delta_->want_whole(true);
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs-content", 503, 1));
    ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_TRUE(hv_push_is_retry(rc)) << std::hex << rc;
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_FULLUPLOAD);
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_REQUEUED);
    EXPECT_EQ(stats_.tx_dufile, 0u);
    ASSERT_NE(f.txn->tx_priv, nullptr);
    EXPECT_NE(static_cast<hv_pd_ctx_t *>(f.txn->tx_priv)->pd_req[0].req_id[0], '\0');
    delta_->want_whole(false);
    rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_SUCCESS) << std::hex << rc << log_.text();
    EXPECT_EQ(delta_->calls(), 1) << "the file is not offered as a diff again";
    auto n = srv_->store().Find("/plain/r.bin");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->data, local);
}

TEST_F(DufPipe, AFileDeletedLocallyIsReducedWithoutARequest)
{
    const std::string cloud = pattern(REG, 'a');
    File f = commit("gone.bin", cloud, cloud, {{0, REG}}, 4);
    // A later delete of the file in the same folder.
    hv_mimo_t *del = hv_mimo_get(strlen("gone.bin") + 1);
    del->m_cfp->mp_flags = HV_CFP_FILE;
    del->m_cfp->mp_id = f.gid;
    del->m_cfp->mp_rev = f.eid;
    snprintf(del->m_cfp->mp_name, del->m_cfp->mp_reclen - HV_CFP_FIXED, "gone.bin");
    del->m_flags |= HV_MIMO_DELETE;
    del->m_pfid = plain_->fb_fid;
    del->m_utxid = f.txn->tx_oid + 1;
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_add_mvout(plain_, del);
    }
    const size_t before = srv_->Requests().size();
    const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_REDUCED);
    EXPECT_EQ(delta_->calls(), 0);
    EXPECT_EQ(srv_->Requests().size(), before);
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_remove_mvout(plain_, del);
    }
    hv_mimo_put(del);
}

TEST_F(DufPipe, AVainDiffUploadPlacesItsDataByHowMuchIsCached)
{
    struct Case {
        bool partial;
        const char *area;
        hv_rfloc_t loc;
    } cases[] = {{true, "blkfs", (hv_rfloc_t)3}, {false, "dcfs", (hv_rfloc_t)2}};
    int n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        const std::string bytes = pattern(REG, 'k');
        File f = commit(std::string("v") + c.area, bytes, bytes, {}, n++, HV_LOG_DUPLOAD_FILE_VAIN,
                        c.partial);
        const size_t before = srv_->Requests().size();
        const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
        EXPECT_EQ(rc, (ov_u32)HV_PUSH_SUCCESS) << std::hex << rc << log_.text();
        EXPECT_EQ(srv_->Requests().size(), before) << "no request";
        const char *area = c.partial ? hv_gctx->hvt_blkfs : hv_gctx->hvt_dcfs;
        // The new entry id is the previous one.
        EXPECT_EQ(read_file(area_file(area, f.gid, f.pveid)), bytes);
        EXPECT_EQ(hv_rfloc_getloc(&f.gid, &f.pveid), c.loc);
    }
    EXPECT_EQ(stats_.tx_duvfile, 2u);
}

TEST_F(DufPipe, AFailingCloudToLocalPushDoneKeepsBothRecordsFlagged)
{
    // A cloud-to-local rename of a partly cached file: its move-out leaves
    // /plain, its move-in is a local-namespace object. The local namespace
    // holds no object for the move-in, so the recovery attribute cannot be
    // written and push-done fails.
    const std::string bytes = pattern(REG, 'c');
    File f = commit("c2l.bin", bytes, bytes, {}, 20, HV_LOG_DUPLOAD_FILE, true, nullptr,
                    HV_MIMO_TMPFILE);
    hv_mimo_t *out = hv_mimo_get(strlen("c2l.bin") + 1);
    out->m_cfp->mp_flags = HV_CFP_FILE;
    out->m_cfp->mp_id = f.gid;
    out->m_cfp->mp_rev = f.pveid;
    snprintf(out->m_cfp->mp_name, out->m_cfp->mp_reclen - HV_CFP_FIXED, "c2l.bin");
    out->m_flags |= HV_MIMO_RENAME_OUT;
    out->m_pfid = plain_->fb_fid;
    out->m_utxid = f.txn->tx_oid;
    out->m_state = HV_MSTATE_DCFS;
    f.txn->tx_mvout = out;
    const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_PDFAILED) << std::hex << rc << log_.text();
    EXPECT_EQ(delta_->calls(), 0);
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_PDFAILED);
    EXPECT_TRUE(f.txn->tx_mvin->m_flags & HV_MIMO_C2L_FAILED);
    EXPECT_TRUE(out->m_flags & HV_MIMO_C2L_FAILED);
    EXPECT_TRUE(log_.has("Failed to push BLKFS object"));
    f.txn->tx_mvout = nullptr;
    hv_mimo_put(out);
    // The engine would go offline here and the replay finish it; the test
    // lets it go so that the journals drain.
    hv_fbuf_t *fb = hv_getfb_byfid(&fid_, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_EQ(fb, plain_);
    hv_clog_drop_mimo(f.txn, fb, f.txn->tx_mvin);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    hv_clog_txdone(f.txn, &fid_, nullptr);
}

}  // namespace
