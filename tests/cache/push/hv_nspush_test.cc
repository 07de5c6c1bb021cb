// Folder creations, file deletes and folder deletes from their user-log rows
// through the cloud log to the cloud test server: what each pre-push
// decides, what the push-done leaves in the cache, the lost+found
// placements and the moves into the local namespace.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client_session.h"
#include "hv_cffl_api.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_jimage.h"
#include "hv_nslog.h"
#include "hv_nspush.h"
#include "hv_push_env.h"
#include "hv_testhost_push.h"

namespace {

using hvjimage::test_id;
using hvptest::PushEnv;

constexpr ov_s64 CM_S = 1700000000, CM_NS = 77;

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

void set_paths(hv_paths_t *p, const std::string &orig, bool tmp = false)
{
    p->hvp_orig = strdup(orig.c_str());
    p->hvp_canon = strdup(lower(orig).c_str());
    p->hvp_istmp = tmp;
}

cfs_id_t parse(const std::string &text)
{
    cfs_id_t id{};
    EXPECT_EQ(ov_uuid_parse(text.c_str(), id.id), 0) << text;
    return id;
}

std::string text(const cfs_id_t &id)
{
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

// What the operation writes into the entry after precommit.
void own(hv_mimo_t *m)
{
    cfs_path_t *c = m->m_cfp;
    c->mp_uid = 1001;
    memset(c->mp_username, 0, sizeof(c->mp_username));
    strcpy(c->mp_username, "alice");
    hv_cftime_t cm{CM_S, CM_NS};
    memcpy(&c->mp_cmtime, &cm, sizeof(cm));
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A host callback scripted by a test: the cloud's answer to a folder
// creation, with the ids and the name it gives.
struct CdAnswer {
    ov_u32 rcode = 4096;
    cfs_id_t fid{}, pfid{};
    std::string name;
    int calls = 0;
} g_cd;

void scripted_create(hv_api_ctx *ctx, hv_opinfo *, hv_cdop *op)
{
    g_cd.calls++;
    hv_cfsreq_t *s = &ctx->ctx_cfs.cfs_req[0];
    strcpy(s->req_id, "scripted");
    s->req_res.res_status = 201;
    s->req_res.res_rcode = g_cd.rcode;
    op->cdop_out.cdo_cfid = g_cd.fid;
    if (!hv_cfs_id_is_null(&g_cd.pfid))
        op->cdop_out.cdo_pfid = g_cd.pfid;
    if (!g_cd.name.empty())
        snprintf(op->cdop_out.cdo_cfname, HV_CFNAME_LEN, "%s", g_cd.name.c_str());
}

int g_dan_op = 0;
std::string g_dan_path;
void capture_delete(hv_api_ctx *ctx, hv_opinfo *, hv_dfin *, hv_dan_params *dan)
{
    g_dan_op = dan->op;
    g_dan_path = dan->filepath;
    hv_cfsreq_t *s = &ctx->ctx_cfs.cfs_req[0];
    strcpy(s->req_id, "scripted");
    s->req_res.res_rcode = 4096;
}

class NsPush : public PushEnv {
protected:
    void SetUp() override
    {
        PushEnv::SetUp();
        srv_ = cloudsrv::StartForClient();
        ASSERT_TRUE(srv_);
        auto f = srv_->store().MakeFolder("/plain");
        ASSERT_EQ(f.status, 201);
        plain_fid_ = parse(f.node.id);
        hv_fbuf_t *root = env_.rootfb();
        plain_ = env_.add(root, "plain", 101, 0, &plain_fid_, true);
        purg_ = env_.add(root, "purgatory", 4, HV_FB_PURGATORY, nullptr, true);
        ASSERT_TRUE(plain_ && purg_);
        hv_gctx->hvt_purge_fb = purg_;
        list(plain_, {});
        folders_ = {plain_};
        hvtest::use_cloud_push(srv_->BaseURL());
        start_logs(64, 512);
    }
    void TearDown() override
    {
        // The refresh that retires what the cloud confirmed.
        for (hv_fbuf_t *fb : folders_) {
            ov::LockGuard g(&fb->fb_lock);
            hv_purge_mimo_refresh(fb, HV_MIMO_DROP_ALL);
        }
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        hv_log_system_deinit();
        PushEnv::TearDown();
    }
    void fill_priv(hv_logpriv_t *lp)
    {
        lp->p_origin = 1;
        memset(lp->p_procname, 'P', sizeof(lp->p_procname));
        lp->p_drvid = test_id(9);
    }
    static std::string dir_of(hv_fbuf_t *fb)
    {
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(fb, p, sizeof(p), nullptr);
        return strcmp(p, "/") == 0 ? "" : p;
    }
    std::string md(const std::string &canon) const
    {
        return std::string(hv_gctx->hvt_mdfs) + canon;
    }
    // Journals an operation as the frame does; `local` is its local effect.
    hv_txn_t *journal(hv_logpriv_t *lp, const std::string &path, const std::function<void()> &fill,
                      const std::function<void()> &local = nullptr)
    {
        hv_log_typhdr_t th{};
        EXPECT_EQ(hv_ulog_reserve(lp, path.size() + 1, &th), 0);
        EXPECT_EQ(hv_ulog_precommit(lp), 0) << log_.text();
        fill();
        ov_u64 id = 0;
        EXPECT_EQ(hv_ulog_add(lp, &th, &id), 0);
        EXPECT_EQ(hv_ulog_idflush(id), 0);
        if (local)
            local();
        int reason = 0;
        EXPECT_EQ(hv_ulog_postcommit_phase0(lp, &reason), 0);
        hv_txn_t *t = lp->p_txnp;
        hv_ulog_postcommit_phase1(lp);
        committed_++;
        return t;
    }
    // A folder `name` made in `pfb` through the create-folder row, its local
    // id made of `ino`.
    hv_txn_t *mkdir(hv_fbuf_t *pfb, const std::string &name, ov_u64 ino, bool tmp = false)
    {
        const std::string path = dir_of(pfb) + "/" + name;
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_CREATE_DIR);
        fill_priv(lp);
        hv_cdlog_t *cd = hv_cdlog_of(lp);
        cd->cd_type = HV_NSOP_REST;
        set_paths(&cd->cd_paths, path, tmp);
        hv_cfs_create_local_id(&cd->cd_nfbi.fbin_fid, ino);
        cd->cd_nfbi.fbin_inode = ino;
        cd->cd_nfbi.fbin_perms = HV_PERM_EDITOR;
        hv_mimo_t *m = hv_mimo_get(name.size() + 1);
        cd->cd_mvin = m;
        return journal(
            lp, path,
            [&] {
                own(m);
                cfs_path_t *c = m->m_cfp;
                c->mp_flags |= HV_CFP_DIR;
                c->mp_id = cd->cd_nfbi.fbin_fid;
                snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", name.c_str());
                m->m_pfid = cd->cd_pfb->fb_fid;
                m->m_state = tmp ? HV_MSTATE_LNS : HV_MSTATE_TRANSIENT;
            },
            [&] { ::mkdir(md(lower(path)).c_str(), 0700); });
    }
    hv_txn_t *delete_file(const std::string &path)
    {
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_DELETE_FILE);
        fill_priv(lp);
        hv_dflog_t *df = hv_dflog_of(lp);
        df->df_type = HV_NSOP_REST;
        set_paths(&df->df_paths, path);
        hv_mimo_t *m = hv_mimo_get(strlen(strrchr(path.c_str(), '/') + 1) + 1);
        df->df_mvout = m;
        return journal(lp, path, [&] { own(m); });
    }
    hv_txn_t *delete_folder(const std::string &path)
    {
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_DELETE_DIR);
        fill_priv(lp);
        hv_ddlog_t *dd = hv_ddlog_of(lp);
        dd->dd_type = HV_NSOP_REST;
        set_paths(&dd->dd_paths, path);
        hv_mimo_t *m = hv_mimo_get(strlen(strrchr(path.c_str(), '/') + 1) + 1);
        dd->dd_mvout = m;
        // The operation's move into the purgatory, under the rename lock the
        // precommit took: the folder takes its id text as its name there.
        return journal(lp, path, [&] { own(m); },
                       [&] {
                           hv_rename_lock_t *lk = &dd->dd_renlk;
                           hv_fbuf_t *fb = lk->re_fb;
                           hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
                           ASSERT_EQ(hv_fbuf_rename_path(fb, nullptr, text(fb->fb_fid).c_str()),
                                     0);
                           hv_fbadd2pbkt(fb, fb->fb_pbkt);
                           hv_fbuf_set_parent(fb, lk->re_dpfb);
                           fb->fb_flags.fetch_or(HV_FB_USER_DELETED);
                       });
    }
    // The committed operations copied into the cloud log, as the user-log
    // worker does; their cloud-log transactions in order.
    std::vector<hv_txn_t *> to_clog()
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
        EXPECT_EQ(hv_ulog_process(&q), 0);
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
        std::vector<hv_txn_t *> out;
        ov::LockGuard g(&cq->txq_lk);
        while (cq->txq_cnt)
            out.push_back(hv_txnq_dequeue(cq, 1));
        committed_ = 0;
        return out;
    }
    hv_txn_t *one()
    {
        std::vector<hv_txn_t *> v = to_clog();
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? nullptr : v[0];
    }
    ov_u32 push(hv_txn_t *t)
    {
        hv_txstat_t s{};
        return hv_clog_do_process(t, &s);
    }
    size_t requests(const std::string &method)
    {
        size_t n = 0;
        for (const auto &r : srv_->Requests())
            n += r.method == method;
        return n;
    }
    const hv_cfsreq_t &slot0() const { return hv_api_lctx.ctx_cfs.cfs_req[0]; }
    // A cloud folder `name` in /plain, cached with an empty list.
    hv_fbuf_t *cloud_folder(const std::string &name, ov_u64 ino)
    {
        auto f = srv_->store().MakeFolder("/plain/" + name);
        EXPECT_EQ(f.status, 201);
        cfs_id_t id = parse(f.node.id);
        hv_fbuf_t *fb = env_.add(plain_, name.c_str(), ino, 0, &id, true);
        list(fb, {});
        plain_list_.push_back(entry(name, id, cfs_id_t{}, true));
        list(plain_, plain_list_);
        return fb;
    }
    // A cloud file `name` in /plain, on its list.
    cloudsrv::Node cloud_file(const std::string &name, const std::string &bytes)
    {
        auto f = srv_->store().PutFile("/plain/" + name, bytes);
        EXPECT_TRUE(f.status == 200 || f.status == 201) << f.status;
        plain_list_.push_back(entry(name, parse(f.node.id), parse(f.node.entry_id)));
        plain_list_.back().size = bytes.size();
        list(plain_, plain_list_);
        return f.node;
    }
    hv_fbuf_t *byfid(const cfs_id_t &fid, int flags = HV_LK_DELETED | HV_LK_ORPHANED)
    {
        hv_fbuf_t *fb = hv_getfb_byfid(&fid, 1, nullptr, flags, __FILE_NAME__, __LINE__);
        if (fb != nullptr)
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        return fb;
    }
    void write_file(int dirfd, const cfs_id_t &gid, const cfs_id_t &eid, const std::string &bytes)
    {
        char dp[HV_DATAPATH_BUFSZ];
        hv_datapath(dp, &gid, &eid);
        ASSERT_EQ(hv_datapath_create_folders(dirfd, dp, -1), 0);
        int fd = openat(dirfd, dp, O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        ::close(fd);
    }

    hv_fbuf_t *make_lf()
    {
        cfs_id_t lfid = test_id(900);
        hv_fbuf_t *lf = env_.add(env_.rootfb(), HV_LOSTFOUND, 6, HV_FB_NEVER_CLOUD, &lfid, false);
        hv_gctx->hvt_lf_fb = lf;
        list(lf, {});
        return lf;
    }
    // How often the list of the folder at canonical `path` names `id`.
    int listed_in(const std::string &path, const cfs_id_t &id)
    {
        cfs_cffl_t *cf = nullptr;
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, path.c_str(), &cf, HV_CFFL_FILE), 0);
        int n = 0;
        for (cfs_path_t *c = cf ? hv_get_first_cfp(cf) : nullptr; c; c = hv_get_next_cfp(cf, c))
            n += hv_cfs_id_compare(&c->mp_id, &id) == 0;
        hv_free_cffl(&cf);
        return n;
    }
    // A create-folder transaction as the start-up replay rebuilds it.
    struct Replayed {
        hv_txn_t t{};
        Replayed(const cfs_id_t &pfid, const cfs_id_t &fid, const char *name)
        {
            hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
            m->m_pfid = pfid;
            m->m_cfp->mp_flags = HV_CFP_DIR;
            m->m_cfp->mp_id = fid;
            snprintf(m->m_cfp->mp_name, m->m_cfp->mp_reclen - HV_CFP_FIXED, "%s", name);
            t.tx_mvin = m;
            t.tx_flags = HV_TXN_REPLAYED;
        }
        ~Replayed() { hv_mimo_put(t.tx_mvin); }
    };

    std::unique_ptr<cloudsrv::CloudServer> srv_;
    cfs_id_t plain_fid_{};
    hv_fbuf_t *plain_ = nullptr, *purg_ = nullptr;
    std::vector<hvcfflimage::Record> plain_list_;
    std::vector<hv_fbuf_t *> folders_;
    ov_u32 committed_ = 0;
};

// ---- create folder ----

TEST_F(NsPush, CreatedFolderTakesTheCloudIdAndWritesItsEmptyList)
{
    hv_txn_t *ut = mkdir(plain_, "New", 501);
    hvjimage::Op o;
    o.type = HV_LOG_CREATE_DIR;
    o.appname = std::string(31, 'P');
    o.drvid = test_id(9);
    o.userid = 1001;
    o.username = "alice";
    o.optime = {CM_S, CM_NS};
    o.pfid = plain_fid_;
    hv_cfs_create_local_id(&o.fid, 501);
    o.path = "/plain/New";
    hvjimage::Bytes want = hvjimage::op_payload(o);
    ASSERT_EQ(ut->tx_loglen, want.size());
    EXPECT_EQ(memcmp(ut->tx_logdata, want.data(), want.size()), 0);
    EXPECT_TRUE(has(log_.text(), "Incremented nlink of plain:")) << log_.text();

    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(push(t), 4096u) << log_.text();
    auto node = srv_->store().Find("/plain/New");
    ASSERT_TRUE(node.has_value());
    const cfs_id_t nfid = parse(node->id);
    EXPECT_TRUE(has(log_.text(), "Updating child fid in cd pushdone context: ")) << log_.text();
    hv_fbuf_t *fb = byfid(nfid);
    ASSERT_NE(fb, nullptr);
    EXPECT_FALSE(fb->fb_flags.load() & HV_FB_LOCAL);
    cfs_cffl_t *cf = nullptr;
    ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, "/plain/new", &cf, HV_CFFL_FILE), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cf->cf_fid, &nfid), 0);
    EXPECT_STREQ(cf->cfh_name, "New");
    hv_free_cffl(&cf);
    // The move-in stays, pushed under the new id, until the parent's refresh.
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_EQ(t->tx_mvin->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(hv_cfs_id_compare(&t->tx_mvin->m_cfp->mp_id, &nfid), 0);
    EXPECT_FALSE(t->tx_flags & HV_TXN_COMPLETED);
    folders_.push_back(fb);
}

TEST_F(NsPush, CreatedFolderDeletedAgainIsReducedUnlessItsSubtreeHasChanges)
{
    ov_debug = 2;
    mkdir(plain_, "gone", 502);
    mkdir(plain_, "busy", 503);
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), 2u);
    cfs_id_t gone, busy;
    hv_cfs_create_local_id(&gone, 502);
    hv_cfs_create_local_id(&busy, 503);
    byfid(gone)->fb_flags.fetch_or(HV_FB_USER_DELETED);
    hv_fbuf_t *bfb = byfid(busy);
    bfb->fb_flags.fetch_or(HV_FB_USER_DELETED);
    hv_mimo_t *p = pending(bfb, "child", HV_MSTATE_TRANSIENT, test_id(70), test_id(71));
    EXPECT_EQ(push(v[0]), 4095u);
    EXPECT_EQ(requests("POST") + requests("PUT"), 0u);
    EXPECT_TRUE(has(log_.text(),
                    "create_folder of /plain/gone got reduced as its subtree is empty and deleted"))
        << log_.text();
    EXPECT_EQ(push(v[1]), 4096u) << log_.text();
    EXPECT_TRUE(srv_->store().Find("/plain/busy").has_value());
    ov_debug = 0;
    auto node = srv_->store().Find("/plain/busy");
    hv_fbuf_t *nb = byfid(parse(node->id));
    ASSERT_NE(nb, nullptr);
    drop_pending(nb, p);
    folders_.push_back(nb);
}

TEST_F(NsPush, ACloudAssignedNameMarksTheMoveAndNamesTheList)
{
    hv_host.HvPushCreateFolderCFS_C = scripted_create;
    g_cd = CdAnswer{};
    g_cd.rcode = 4098;
    g_cd.fid = test_id(600);
    g_cd.name = "named (1)";
    mkdir(plain_, "named", 504);
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4098u) << log_.text();
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_TRUE(t->tx_mvin->m_flags & 0x8000u);
    cfs_cffl_t *cf = nullptr;
    ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, "/plain/named", &cf, HV_CFFL_FILE), 0);
    EXPECT_STREQ(cf->cfh_name, "named (1)");
    hv_free_cffl(&cf);
    folders_.push_back(byfid(test_id(600)));
}

TEST_F(NsPush, ANewIdAlreadyCachedMergesTheOldFolderIntoIt)
{
    hv_fbuf_t *orph = env_.add(env_.rootfb(), "orphanage", 5, HV_FB_ORPHANED, nullptr, false);
    hv_gctx->hvt_orphan_fb = orph;
    hv_fbuf_t *known = cloud_folder("known", 700);
    hv_host.HvPushCreateFolderCFS_C = scripted_create;
    g_cd = CdAnswer{};
    g_cd.fid = known->fb_fid;
    mkdir(plain_, "again", 505);
    cfs_id_t old;
    hv_cfs_create_local_id(&old, 505);
    hv_mimo_t *p = pending(byfid(old), "inside", HV_MSTATE_TRANSIENT, test_id(80), test_id(81));
    p->m_flags |= HV_MIMO_CREATE;
    hv_txn_t *t = one();
    // The barrier is taken with a parent id that does not change, too.
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_TRUE(has(log_.text(), "Moving oldfid " + text(old) +
                                     " to orphanage in cd pushdone context, as newfid " +
                                     text(known->fb_fid) + " is already cached"))
        << log_.text();
    EXPECT_TRUE(known->fb_flags.load() & HV_FB_MERGE_SRC);
    EXPECT_EQ(known->fb_mimo.m_count, 1u);
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    hv_fbuf_t *ofb = byfid(old);
    ASSERT_NE(ofb, nullptr);
    EXPECT_EQ(ofb->fb_parent, orph);
    drop_pending(known, p);
    folders_.push_back(known);
}

TEST_F(NsPush, ACreateUnderLostFoundIsListedThereOnceAndFlagged)
{
    hv_fbuf_t *lf = make_lf();
    cfs_id_t hold = test_id(901);
    hv_fbuf_t *in = env_.add(lf, "held", 7, HV_FB_NEVER_CLOUD, &hold, true);
    list(in, {});
    mkdir(in, "sub", 506);
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4097u) << log_.text();
    EXPECT_STREQ(slot0().req_id, "None");
    EXPECT_EQ(requests("POST"), 0u);
    EXPECT_TRUE(t->tx_flags & HV_TXN_LOSTFOUND);
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, 506);
    EXPECT_TRUE(byfid(fid)->fb_flags.load() & HV_FB_NEVER_CLOUD);
    EXPECT_EQ(listed_in("/lost+found/held", fid), 1);
    // Run again as the replay does: still listed once.
    Replayed r(hold, fid, "sub");
    EXPECT_EQ(hv_clog_cd_lf_push(&r.t), 0);
    EXPECT_EQ(listed_in("/lost+found/held", fid), 1);
}

TEST_F(NsPush, ARootPlacementNamesTheFolderByItsId)
{
    hv_fbuf_t *lf = make_lf();
    mkdir(plain_, "stray", 507);
    hv_txn_t *t = one();
    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, 507);
    hv_push_set_local_rcode(HV_PUSH_LOSTFOUND);
    cfs_id_t nfid = fid, npfid = plain_fid_;
    EXPECT_EQ(hv_clog_cd_postpush(t, &nfid, &npfid, ""), 4097u) << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_LOSTFOUND);
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    hv_fbuf_t *fb = byfid(fid);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->fb_parent, lf);
    EXPECT_EQ(std::string(fb->fb_path), text(fid));
    EXPECT_TRUE(fb->fb_flags.load() & HV_FB_NEVER_CLOUD);
    struct stat st {};
    EXPECT_EQ(::stat((std::string(hv_gctx->hvt_lf_mdfs) + "/" + text(fid)).c_str(), &st), 0);
    EXPECT_NE(::stat(md("/plain/stray").c_str(), &st), 0);
    EXPECT_EQ(listed_in("/lost+found", fid), 1);
    EXPECT_EQ(plain_->fb_nlink, 0u);
    // A replay of the placement finds it made.
    Replayed r(plain_fid_, fid, "stray");
    bool moved = false;
    EXPECT_EQ(hv_clog_cd_lf_rootpush(&r.t, &moved), 0);
    EXPECT_TRUE(moved);
    EXPECT_EQ(listed_in("/lost+found", fid), 1);
}

TEST_F(NsPush, AFolderPurgedMeanwhileIsNotPlacedInLostFound)
{
    make_lf();
    mkdir(plain_, "purged", 508);
    hv_txn_t *t = one();
    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, 508);
    byfid(fid)->fb_flags.fetch_or(HV_FB_USER_DELETED);
    hv_push_set_local_rcode(HV_PUSH_LOSTFOUND);
    cfs_id_t nfid = fid, npfid = plain_fid_;
    EXPECT_EQ(hv_clog_cd_postpush(t, &nfid, &npfid, ""), 4097u);
    EXPECT_TRUE(has(log_.text(), "Folder /plain/purged:" + text(fid) +
                                     " purged while trying to move it to lost+found."))
        << log_.text();
    EXPECT_FALSE(t->tx_flags & HV_TXN_LOSTFOUND);
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(listed_in("/lost+found", fid), 0);
}

// ---- delete folder ----

TEST_F(NsPush, DeletedCloudFolderIsPushedAndKeepsItsMoveOutUntilTheRefresh)
{
    hv_fbuf_t *d = cloud_folder("d", 710);
    const cfs_id_t fid = d->fb_fid;
    delete_folder("/plain/d");
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_FALSE(srv_->store().FindById(text(fid)).has_value());
    EXPECT_EQ(t->tx_mvout, plain_->fb_mvout.m_ftnext);
    EXPECT_GE(plain_->fb_cdonetxid, t->tx_oid);
}

TEST_F(NsPush, FolderDeleteAnswersWithoutTheCloud)
{
    ov_debug = 2;
    // A local-only folder.
    mkdir(plain_, "loc", 511);
    hv_txn_t *ct = one();
    delete_folder("/plain/loc");
    hv_txn_t *t = one();
    // In cloud-log order: the creation goes first, reduced with its folder.
    EXPECT_EQ(push(ct), 4095u);
    EXPECT_EQ(push(t), 4095u);
    // Named as the purgatory holds it.
    cfs_id_t loc;
    hv_cfs_create_local_id(&loc, 511);
    EXPECT_TRUE(has(log_.text(),
                    "delete_folder of " + text(loc) + " got reduced as folder is local-only"))
        << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(requests("DELETE"), 0u);

    // A parent deleted before the push.
    hv_fbuf_t *up = cloud_folder("up", 730);
    cfs_id_t low_id = test_id(731);
    hv_fbuf_t *low = env_.add(up, "low", 732, 0, &low_id, true);
    list(up, {entry("low", low_id, cfs_id_t{}, true)});
    list(low, {});
    delete_folder("/plain/up/low");
    t = one();
    up->fb_flags.fetch_or(HV_FB_USER_DELETED);
    EXPECT_EQ(push(t), 4095u);
    EXPECT_TRUE(has(log_.text(),
                    "delete_folder of /plain/up/low got reduced as one of ancestors got deleted"))
        << log_.text();
    EXPECT_TRUE(has(log_.text(), "delete_folder of " + text(low_id) +
                                     " got reduced as one of the ancestors got deleted"))
        << log_.text();
    EXPECT_EQ(requests("DELETE"), 0u);
    EXPECT_EQ(up->fb_mvout.m_count, 0u);
    up->fb_flags.fetch_and(~HV_FB_USER_DELETED);

    // A folder of the local namespace.
    hv_fbuf_t *tmp = cloud_folder("~t", 740);
    tmp->fb_flags.fetch_or(HV_FB_NEVER_REFRESH);
    hv_gctx->hvt_lnscnt = 3;
    delete_folder("/plain/~t");
    t = one();
    EXPECT_EQ(push(t), 4101u);
    EXPECT_STREQ(slot0().req_id, "None");
    EXPECT_EQ(requests("DELETE"), 0u);
    EXPECT_TRUE(t->tx_flags & HV_TXN_KEPT_LNS);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 2);
    EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
    ov_debug = 0;
}

TEST_F(NsPush, FolderDeleteRetryAndRefusal)
{
    hv_fbuf_t *d = cloud_folder("r", 720);
    const cfs_id_t fid = d->fb_fid;
    delete_folder("/plain/r");
    hv_txn_t *t = one();
    srv_->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/fs/ids/folder/", 503));
    EXPECT_EQ(push(t), 0x6001u);
    EXPECT_TRUE(has(log_.text(), "Folder r could not delete in the cloud with rcode 6001. "
                                 "Operation will be retried later."))
        << log_.text();
    EXPECT_EQ(t->tx_mvout, plain_->fb_mvout.m_ftnext);
    EXPECT_FALSE(t->tx_flags & HV_TXN_PUSHDONE);
    srv_->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/fs/ids/folder/", 403));
    EXPECT_EQ(push(t), 0x5000u);
    EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_TRUE(srv_->store().FindById(text(fid)).has_value());
    EXPECT_TRUE(byfid(fid)->fb_flags.load() & HV_FB_USER_DELETED);
}

// ---- delete file ----

TEST_F(NsPush, DeletedCloudFileIsPushedAndACancelDropsTheMoveOut)
{
    cloudsrv::Node a = cloud_file("a.txt", "aaa");
    cloudsrv::Node b = cloud_file("b.txt", "bbb");
    delete_file("/plain/a.txt");
    delete_file("/plain/b.txt");
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(push(v[0]), 4096u) << log_.text();
    EXPECT_FALSE(srv_->store().FindById(a.id).has_value());
    EXPECT_NE(v[0]->tx_mvout, nullptr);
    EXPECT_FALSE(v[0]->tx_flags & HV_TXN_COMPLETED);
    srv_->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/fs/ids/file/", 403));
    EXPECT_EQ(push(v[1]), 0x5000u);
    EXPECT_TRUE(v[1]->tx_flags & HV_TXN_COMPLETED);
    EXPECT_TRUE(srv_->store().FindById(b.id).has_value());
    EXPECT_EQ(plain_->fb_mvout.m_count, 1u);
}

TEST_F(NsPush, RenameMadeIntoADeleteNotifiesARenameOrAMove)
{
    hv_host.HvPushDelFileByIdCFS_C = capture_delete;
    struct Case {
        const char *src, *dst;
        int op;
    } cases[] = {{"/plain/a.txt", "/plain/~a.tmp", HV_DA_NOTIFY_RENAME_FILE},
                 {"/plain/a.txt", "/other/~a.tmp", HV_DA_NOTIFY_MOVE_FILE}};
    for (const Case &c : cases) {
        hvjimage::Op o;
        o.type = HV_LOG_RENAME_FILE;
        o.path = c.src;
        o.dpath = c.dst;
        hvjimage::Bytes rec = hvjimage::op_payload(o);
        hv_txn_t t{};
        t.tx_logdata = rec.data();
        t.tx_loglen = rec.size();
        t.tx_flags = HV_TXN_TRANSFORMED;
        hv_mimo_t *m = hv_mimo_get(6);
        t.tx_mvout = m;
        hv_clog_df_push(&t);
        EXPECT_EQ(g_dan_op, c.op) << c.dst;
        EXPECT_EQ(g_dan_path, c.src);
        hv_mimo_put(m);
    }
}

}  // namespace
