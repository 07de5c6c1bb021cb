// File and folder renames from their user-log rows through the cloud log to
// the cloud test server: what the pre-push makes of a rename as the parents
// and the file changed since, the moves by id, the renames made into
// uploads, deletes and creations, and what the push-done leaves behind.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "client_session.h"
#include "hv_bmap.h"
#include "hv_cffl_api.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_dupush.h"
#include "hv_gidmap.h"
#include "hv_jimage.h"
#include "hv_mimo.h"
#include "hv_nslog.h"
#include "hv_nspush.h"
#include "hv_push_env.h"
#include "hv_rcvry.h"
#include "hv_rfloc.h"
#include "hv_renpush.h"
#include "hv_storecheck.h"
#include "hv_testhost.h"
#include "hv_testhost_file.h"
#include "hv_testhost_locks.h"
#include "hv_testhost_push.h"
#include "hv_testhost_rename.h"
#include "hv_tunables.h"
#include "hv_ufplace.h"
#include "ov_fault.h"
#include "ov_tpool.h"

namespace {

using hvjimage::test_id;
using hvptest::own;
using hvptest::parse;
using hvptest::PushEnv;
using hvptest::set_paths;
using hvptest::text;

hv_mimo_t *mimo_for(const std::string &path)
{
    return hv_mimo_get(strlen(strrchr(path.c_str(), '/') + 1) + 1);
}

// The notification the file rename callback was given, the real callback
// run behind it.
struct DanSeen {
    int op = 0;
    std::string path;
    void (*inner)(hv_api_ctx *, hv_opinfo *, hv_rfop *, hv_dan_params *) = nullptr;
} g_dan;
void watched_rename(hv_api_ctx *ctx, hv_opinfo *oi, hv_rfop *op, hv_dan_params *dan)
{
    g_dan.op = dan->op;
    g_dan.path = dan->filepath;
    g_dan.inner(ctx, oi, op, dan);
}

// A rename callback scripted by a test: its result code, the parent id and
// the name the cloud reports.
struct RfAnswer {
    ov_u32 rcode = 4096;
    cfs_id_t pfid{};
    std::string name;
    int calls = 0;
    int ctx_type = -1;  // the call context's type the callback saw
} g_rf;
void scripted_rename(hv_api_ctx *ctx, hv_opinfo *, hv_rfop *op, hv_dan_params *)
{
    g_rf.calls++;
    g_rf.ctx_type = ctx->ctx_type;
    hv_cfsreq_t *s = &ctx->ctx_cfs.cfs_req[0];
    strcpy(s->req_id, "scripted");
    s->req_res.res_status = 200;
    s->req_res.res_rcode = g_rf.rcode;
    if (!hv_cfs_id_is_null(&g_rf.pfid))
        *op->rfo_newpfid = g_rf.pfid;
    if (!g_rf.name.empty())
        snprintf(op->rfo_cfname, HV_CFNAME_LEN, "%s", g_rf.name.c_str());
}

// Recovery records of data files kept whole by inode, so that they follow
// a file through its renames.
struct Xattrs {
    std::mutex mu;
    std::map<ino_t, std::pair<hv_rcvry_xattr_t, std::string>> by_ino;
} g_x;
int xset(const char *path, hv_rcvry_xattr_t *x)
{
    struct stat st {};
    if (::stat(path, &st) != 0)
        return errno;
    std::lock_guard<std::mutex> g(g_x.mu);
    g_x.by_ino[st.st_ino] = {*x, x->rcvry_path ? x->rcvry_path : ""};
    g_x.by_ino[st.st_ino].first.rcvry_path = nullptr;
    return 0;
}
int xget(const char *path, hv_rcvry_xattr_t *x)
{
    struct stat st {};
    if (::stat(path, &st) != 0)
        return errno;
    std::lock_guard<std::mutex> g(g_x.mu);
    auto it = g_x.by_ino.find(st.st_ino);
    if (it == g_x.by_ino.end())
        return ENODATA;
    *x = it->second.first;
    x->rcvry_path = strdup(it->second.second.c_str());
    return x->rcvry_path ? 0 : ENOMEM;
}

class RenPush : public PushEnv {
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
        hvtest::use_cloud_rename(srv_->BaseURL());
        g_dan = DanSeen{};
        g_dan.inner = hv_host.HvPushRenameFileByIdCFS_C;
        hv_host.HvPushRenameFileByIdCFS_C = watched_rename;
        hv_host.HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        // A rename made into an upload looks for the file's cloud lock by
        // its path.
        hvtest::use_smb_canon_paths(host_);
        {
            std::lock_guard<std::mutex> g(g_x.mu);
            g_x.by_ino.clear();
        }
        hv_host.HvGetRcvryXattr = xget;
        hv_host.HvSetRcvryXattr = xset;
        up_ = std::make_unique<hvtest::CloudUpload>(srv_->BaseURL());
        // The stages' DEBUG lines, set before any worker reads the level.
        ov_debug = 2;
        hv_pu_tmax = 2;
        hv_pu_tpool = ov_tpool_create("PARALLEL_UPLOAD", nullptr, nullptr, 0, 0, 1, 2);
        ASSERT_NE(hv_pu_tpool, nullptr);
        start_logs(64, 512);
        ASSERT_EQ(hv_rfloc_init(), 0);
        ASSERT_EQ(hv_bmap_init(), 0);
    }
    void TearDown() override
    {
        if (hv_pu_tpool) {
            ov_destroy_tpool(hv_pu_tpool, OV_TP_DRAIN);
            hv_pu_tpool = nullptr;
        }
        up_.reset();
        for (auto &[fb, m] : pendings_)
            drop_pending(fb, m);
        for (hv_fbuf_t *fb : folders_) {
            ov::LockGuard g(&fb->fb_lock);
            hv_purge_mimo_refresh(fb, HV_MIMO_DROP_ALL);
        }
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        hv_log_system_deinit();
        hv_rfloc_deinit();
        hv_bmap_deinit(false);
        PushEnv::TearDown();
        ov_debug = 0;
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
    // Journals an operation as the frame does.
    hv_txn_t *journal(hv_logpriv_t *lp, ov_size len, const std::function<void()> &fill,
                      const std::function<void()> &local = nullptr)
    {
        hv_log_typhdr_t th{};
        EXPECT_EQ(hv_ulog_reserve(lp, len, &th), 0);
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
    // `dtmp`: the destination is a temporary name; a rename that names one
    // comes through the message server, the only front end that sees them.
    hv_txn_t *rename_file(const std::string &src, const std::string &dst, bool dtmp = false)
    {
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_RENAME_FILE);
        fill_priv(lp);
        hv_rflog_t *r = hv_rflog_of(lp);
        const bool stmp = src.find("/~") != std::string::npos;
        r->rf_type = stmp || dtmp ? HV_NSOP_VFS : HV_NSOP_REST;
        set_paths(&r->rf_spaths, src, stmp);
        set_paths(&r->rf_dpaths, dst, dtmp);
        hv_mimo_t *out = mimo_for(src), *in = mimo_for(dst);
        r->rf_mvout = out;
        r->rf_mvin = in;
        return journal(lp, src.size() + dst.size() + 2, [&] {
            own(out);
            own(in);
        });
    }
    hv_txn_t *delete_file(const std::string &path)
    {
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_DELETE_FILE);
        fill_priv(lp);
        hv_dflog_t *df = hv_dflog_of(lp);
        df->df_type = HV_NSOP_REST;
        set_paths(&df->df_paths, path);
        hv_mimo_t *m = mimo_for(path);
        df->df_mvout = m;
        return journal(lp, path.size() + 1, [&] { own(m); });
    }
    hv_txn_t *rename_folder(const std::string &src, const std::string &dst)
    {
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_RENAME_DIR);
        fill_priv(lp);
        hv_rdlog_t *r = hv_rdlog_of(lp);
        set_paths(&r->rd_spaths, src);
        set_paths(&r->rd_dpaths, dst);
        hv_mimo_t *out = mimo_for(src), *in = mimo_for(dst);
        r->rd_mvout = out;
        r->rd_mvin = in;
        // The operation's own move of the folder, under the rename lock the
        // precommit took.
        return journal(
            lp, src.size() + dst.size() + 2,
            [&] {
                own(out);
                own(in);
            },
            [&] {
                hv_rename_lock_t *lk = &r->rd_renlk;
                hv_fbuf_t *fb = lk->re_fb;
                hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
                ASSERT_EQ(hv_fbuf_rename_path(fb, nullptr, strrchr(dst.c_str(), '/') + 1), 0);
                hv_fbadd2pbkt(fb, fb->fb_pbkt);
                hv_fbuf_set_parent(fb, lk->re_dpfb);
            });
    }
    // The committed operations copied into the cloud log, in order.
    std::vector<hv_txn_t *> to_clog()
    {
        std::vector<hv_txn_t *> out = hvptest::to_clog(committed_);
        committed_ = 0;
        return out;
    }
    hv_txn_t *one()
    {
        std::vector<hv_txn_t *> v = to_clog();
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? nullptr : v[0];
    }
    // Folder f (cloud id n+2) renamed from s (n) to d (n+1) as g, in the
    // state where its push becomes a creation: f never reached the cloud and
    // s is deleted. The operation's move of f's own list, which the
    // fixture's rename leaves out, is made here.
    struct RenameIntoCreation {
        hv_fbuf_t *s, *d;
        hv_txn_t *t;
    };
    RenameIntoCreation rename_into_creation(int n)
    {
        hv_fbuf_t *s = cloud_folder("s", n), *d = cloud_folder("d", n + 1);
        cloud_folder("f", n + 2, s);
        rename_folder("/plain/s/f", "/plain/d/g");
        hv_txn_t *t = one();
        if (t == nullptr)
            return {s, d, nullptr};
        const std::string md = hv_gctx->hvt_mdfs;
        std::filesystem::rename(md + "/plain/s/f", md + "/plain/d/g");
        t->tx_mvout->m_state = t->tx_mvin->m_state = HV_MSTATE_TRANSIENT;
        s->fb_flags.fetch_or(HV_FB_USER_DELETED);
        return {s, d, t};
    }
    ov_u32 push(hv_txn_t *t)
    {
        hv_txstat_t s{};
        return hv_clog_do_process(t, &s);
    }
    size_t requests(const std::string &method, const std::string &prefix = "")
    {
        size_t n = 0;
        for (const auto &r : srv_->Requests())
            n += r.method == method && r.path.rfind(prefix, 0) == 0;
        return n;
    }
    const hv_cfsreq_t &slot0() const { return hv_api_lctx.ctx_cfs.cfs_req[0]; }
    // A cloud folder `name` in `in` (default /plain), cached with an empty
    // list.
    hv_fbuf_t *cloud_folder(const std::string &name, ov_u64 ino, hv_fbuf_t *in = nullptr)
    {
        if (in == nullptr)
            in = plain_;
        auto f = srv_->store().MakeFolder(dir_of(in) + "/" + name);
        EXPECT_EQ(f.status, 201);
        cfs_id_t id = parse(f.node.id);
        hv_fbuf_t *fb = env_.add(in, name.c_str(), ino, 0, &id, true);
        list(fb, {});
        lists_[in].push_back(entry(name, id, cfs_id_t{}, true));
        list(in, lists_[in]);
        // Its pending records go with the test's refresh.
        folders_.push_back(fb);
        return fb;
    }
    // A cloud file `name` in `in` (default /plain), on its list.
    cloudsrv::Node cloud_file(const std::string &name, const std::string &bytes,
                              hv_fbuf_t *in = nullptr)
    {
        if (in == nullptr)
            in = plain_;
        auto f = srv_->store().PutFile(dir_of(in) + "/" + name, bytes);
        EXPECT_TRUE(f.status == 200 || f.status == 201) << f.status;
        lists_[in].push_back(entry(name, parse(f.node.id), parse(f.node.entry_id)));
        lists_[in].back().size = bytes.size();
        list(in, lists_[in]);
        return f.node;
    }
    // A new file `name` in `in`, not yet uploaded: its create record and its
    // data in the transient area.
    hv_mimo_t *new_file(hv_fbuf_t *in, const std::string &name, ov_u64 n, const std::string &bytes)
    {
        const cfs_id_t gid = test_id(3000 + n), eid = test_id(4000 + n);
        hv_mimo_t *m = pending(in, name.c_str(), HV_MSTATE_TRANSIENT, gid, eid);
        m->m_flags |= HV_MIMO_CREATE;
        m->m_cfp->mp_size = bytes.size();
        m->m_ctyp = 3;
        pendings_.push_back({in, m});
        char dp[HV_DATAPATH_BUFSZ];
        std::string f = std::string(hv_gctx->hvt_transient) + "/" + hv_datapath(dp, &gid, &eid);
        std::filesystem::create_directories(std::filesystem::path(f).parent_path());
        std::ofstream(f, std::ios::binary) << bytes;
        return m;
    }
    hv_fbuf_t *byfid(const cfs_id_t &fid)
    {
        hv_fbuf_t *fb = hv_getfb_byfid(&fid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                       __FILE_NAME__, __LINE__);
        if (fb != nullptr)
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        return fb;
    }
    hvtest::TestHost host_;
    std::unique_ptr<cloudsrv::CloudServer> srv_;
    std::unique_ptr<hvtest::CloudUpload> up_;
    cfs_id_t plain_fid_{};
    hv_fbuf_t *plain_ = nullptr, *purg_ = nullptr;
    std::map<hv_fbuf_t *, std::vector<hvcfflimage::Record>> lists_;
    std::vector<hv_fbuf_t *> folders_;
    std::vector<std::pair<hv_fbuf_t *, hv_mimo_t *>> pendings_;
    ov_u32 committed_ = 0;
};

// ---- rename file: pushed as a move by id ----

TEST_F(RenPush, ACloudFileIsMovedByIdAndNotifiesARenameOrAMove)
{
    cloudsrv::Node a = cloud_file("a.txt", "aaa");
    hv_fbuf_t *sub = cloud_folder("sub", 201);
    rename_file("/plain/a.txt", "/plain/b.txt");
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_EQ(g_dan.op, HV_DA_NOTIFY_RENAME_FILE);
    EXPECT_EQ(g_dan.path, "/plain/a.txt");
    auto b = srv_->store().Find("/plain/b.txt");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->id, a.id);
    EXPECT_TRUE(t->tx_flags & HV_TXN_PUSHDONE);
    // Both records wait for the parent's refresh, which completes it.
    EXPECT_NE(t->tx_mvout, nullptr);
    EXPECT_NE(t->tx_mvin, nullptr);
    EXPECT_FALSE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_GE(plain_->fb_cdonetxid, t->tx_oid);

    // Across folders: a move.
    lists_[plain_][0].name = "b.txt";
    list(plain_, lists_[plain_]);
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_purge_mimo_refresh(plain_, HV_MIMO_DROP_ALL);
    }
    rename_file("/plain/b.txt", "/plain/sub/c.txt");
    t = one();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_EQ(g_dan.op, HV_DA_NOTIFY_MOVE_FILE);
    EXPECT_TRUE(srv_->store().Find("/plain/sub/c.txt").has_value());
    EXPECT_GE(sub->fb_cdonetxid, t->tx_oid);
}

TEST_F(RenPush, ARetryKeepsEverythingAndARefusalDropsBothRecords)
{
    cloudsrv::Node a = cloud_file("a.txt", "aaa");
    rename_file("/plain/a.txt", "/plain/b.txt");
    hv_txn_t *t = one();
    // Both move forms of the client fail.
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/ids/file/", 503, 2));
    EXPECT_EQ(push(t), 0x6001u);
    EXPECT_TRUE(log_.has("File a.txt could not rename to b.txt in the cloud with rcode 6001. "
                         "Operation will be retried later."))
        << log_.text();
    EXPECT_FALSE(t->tx_flags & HV_TXN_PUSHDONE);
    EXPECT_EQ(t->tx_mcount.load(), 2u);
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/ids/file/", 403, 2));
    EXPECT_EQ(push(t), 0x5000u);
    EXPECT_TRUE(log_.has("rename_file(/plain/a.txt => /plain/b.txt) got cancelled with rcode "
                         "5000, dropping MIMOs."))
        << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(plain_->fb_mvout.m_count + plain_->fb_mvin.m_count, 0u);
    EXPECT_TRUE(srv_->store().Find("/plain/a.txt").has_value());
}

TEST_F(RenPush, ACloudAssignedNameMarksTheMoveIn)
{
    cloud_file("a.txt", "aaa");
    hv_host.HvPushRenameFileByIdCFS_C = scripted_rename;
    g_rf = RfAnswer{};
    g_rf.rcode = 4098;
    g_rf.name = "b (1).txt";
    rename_file("/plain/a.txt", "/plain/b.txt");
    hv_txn_t *t = one();
    // Whatever the thread was doing before, the push stage calls as a push.
    hv_api_lctx.ctx_type = HV_CTX_TPOOL;
    EXPECT_EQ(push(t), 4098u) << log_.text();
    EXPECT_EQ(g_rf.ctx_type, HV_CTX_PUSH);
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_TRUE(t->tx_mvin->m_flags & HV_MIMO_CLASH_NAME);
    EXPECT_STREQ(t->tx_mvin->m_cfp->mp_name, "b (1).txt");
}

// A push-done that cannot lock both parents fails (4094) and keeps both
// records for the start-up to finish; it does not wait on the lock.
TEST_F(RenPush, ARenameWhoseParentsCannotBeLockedFailsItsPushDone)
{
    cloud_file("a.txt", "aaa");
    rename_file("/plain/a.txt", "/plain/b.txt");
    hv_txn_t *t = one();
    ov_crash_arm(HV_CP_REN_LOCK, EIO);
    EXPECT_EQ(push(t), 4094u) << log_.text();
    ov_fault_reset();
    EXPECT_TRUE(t->tx_flags & HV_TXN_PDFAILED);
    EXPECT_TRUE(t->tx_flags & HV_TXN_PUSHDONE);
    EXPECT_EQ(t->tx_mcount.load(), 2u);
    EXPECT_TRUE(log_.has("Cannot lock the parents")) << log_.text();
}

TEST_F(RenPush, ANewDestinationIdReincarnatesTheFolder)
{
    cloud_file("a.txt", "aaa");
    hv_fbuf_t *sub = cloud_folder("sub", 202);
    const cfs_id_t old = sub->fb_fid, nid = test_id(777);
    hv_host.HvPushRenameFileByIdCFS_C = scripted_rename;
    g_rf = RfAnswer{};
    g_rf.pfid = nid;
    rename_file("/plain/a.txt", "/plain/sub/a.txt");
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_TRUE(log_.has("Folder reinarnation from from " + text(old) + " -> " + text(nid) +
                         " successful."))
        << log_.text();
    EXPECT_EQ(byfid(nid), sub);
    EXPECT_GE(sub->fb_cdonetxid, t->tx_oid);
}

// ---- rename file: what the pre-push makes of it ----

TEST_F(RenPush, BothParentsDeletedIsReducedAndCompletedAtOnce)
{
    hv_fbuf_t *s = cloud_folder("s", 210), *d = cloud_folder("d", 211);
    cloud_file("a.txt", "aaa", s);
    rename_file("/plain/s/a.txt", "/plain/d/a.txt");
    hv_txn_t *t = one();
    s->fb_flags.fetch_or(HV_FB_USER_DELETED);
    d->fb_flags.fetch_or(HV_FB_USER_DELETED);
    EXPECT_EQ(push(t), 4095u);
    EXPECT_TRUE(log_.has("rename_file (/plain/s/a.txt => /plain/d/a.txt) got reduced as both src "
                         "and dst parent got deleted"))
        << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/"), 0u);
    EXPECT_EQ(s->fb_mvout.m_count + d->fb_mvin.m_count, 0u);
    // Deleted outside the purgatory is no state the cache can be torn down in.
    s->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
}

// A new file renamed into a folder deleted meanwhile goes with that folder:
// its upload was reduced for the rename to carry it, so the rename's
// reduction leaves its data to nothing but a recovery record that
// -uploadonly would push. Unless a later rename took the file on out of the
// folder: then that rename carries the data and uploads it.
TEST_F(RenPush, ANewFileRenamedIntoADeletedFolderKeepsItsDataOnlyIfItMovedOn)
{
    struct Case {
        bool moved_on;
    };
    const Case cases[] = {{false}, {true}};
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.moved_on ? "moved on" : "left in the folder");
        const std::string sub = "sub" + std::to_string(i), file = "n" + std::to_string(i) + ".txt";
        hv_fbuf_t *d = cloud_folder(sub, 240 + i);
        new_file(plain_, file, 20 + i, "new bytes");
        char dp[HV_DATAPATH_BUFSZ];
        const cfs_id_t gid = test_id(3000 + 20 + i), eid = test_id(4000 + 20 + i);
        const std::string data =
            std::string(hv_gctx->hvt_transient) + "/" + hv_datapath(dp, &gid, &eid);
        rename_file("/plain/" + file, "/plain/" + sub + "/m.txt");
        if (c.moved_on)
            rename_file("/plain/" + sub + "/m.txt", "/plain/o" + std::to_string(i) + ".txt");
        std::vector<hv_txn_t *> v = to_clog();
        ASSERT_EQ(v.size(), c.moved_on ? 2u : 1u);
        d->fb_flags.fetch_or(HV_FB_USER_DELETED);
        EXPECT_EQ(push(v[0]), 4095u) << log_.text();
        EXPECT_TRUE(log_.has("rename_file (/plain/" + file + " => /plain/" + sub +
                             "/m.txt) got reduced as dst parent got removed and file is "
                             "local-only."))
            << log_.text();
        EXPECT_TRUE(v[0]->tx_flags & HV_TXN_COMPLETED);
        EXPECT_EQ(std::filesystem::exists(data), c.moved_on);
        if (c.moved_on) {
            EXPECT_EQ(push(v[1]), 4096u) << log_.text();
            auto o = srv_->store().Find("/plain/o" + std::to_string(i) + ".txt");
            ASSERT_TRUE(o.has_value());
            EXPECT_EQ(o->data, "new bytes");
        }
        EXPECT_FALSE(srv_->store().Find("/plain/" + sub + "/m.txt").has_value());
        // Deleted outside the purgatory is no state the cache can be torn down in.
        d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    }
}

// A new file renamed to a temporary name in a folder deleted since: the
// rename gave the file a copy in the local namespace under a new group id,
// so the data its reduced upload left in the transient area is under the
// source's ids, and nothing refers to it once the rename goes with the
// folder; -uploadonly would push it under a name the user removed.
TEST_F(RenPush, ANewFileCopiedToATemporaryNameInADeletedFolderDropsItsTransientData)
{
    hv_fbuf_t *d = cloud_folder("tsub", 250);
    new_file(d, "n.txt", 30, "new bytes");
    char dp[HV_DATAPATH_BUFSZ];
    const cfs_id_t gid = test_id(3000 + 30), eid = test_id(4000 + 30);
    const std::string data =
        std::string(hv_gctx->hvt_transient) + "/" + hv_datapath(dp, &gid, &eid);
    ASSERT_TRUE(std::filesystem::exists(data));
    rename_file("/plain/tsub/n.txt", "/plain/tsub/~n.tmp", true);
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->tx_mvin, nullptr);
    // The copy's own group id, not the source's.
    ASSERT_NE(hv_cfs_id_compare(&t->tx_mvin->m_cfp->mp_id, &gid), 0);
    d->fb_flags.fetch_or(HV_FB_USER_DELETED);
    EXPECT_EQ(push(t), 4095u) << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_FALSE(std::filesystem::exists(data)) << log_.text();
    d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
}

TEST_F(RenPush, ANewFileRenamedToACloudNameBecomesAnUploadThatARetryRepeats)
{
    hv_fbuf_t *sub = cloud_folder("sub", 220);
    new_file(plain_, "n.txt", 1, "new bytes");
    rename_file("/plain/n.txt", "/plain/sub/m.txt");
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tx_mvout->m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs-content/", 503));
    EXPECT_EQ(push(t), 0x6001u) << log_.text();
    EXPECT_TRUE(log_.has("rename_file(/plain/n.txt => /plain/sub/m.txt) got transformed to "
                         "upload_file on dst parent."))
        << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_TRANSFORMED);
    EXPECT_TRUE(hv_txn_is_rf_to_uf(t));
    EXPECT_EQ(t->tx_mvout, nullptr);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    // The retry goes straight to the upload.
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/"), 0u);
    auto m = srv_->store().Find("/plain/sub/m.txt");
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(srv_->store().Find("/plain/n.txt").has_value());
    (void)sub;
}

// A cloud file renamed into a folder deleted meanwhile is deleted from where
// it was; an outage on that delete leaves a transaction without its
// move-in, which every later attempt takes straight to the delete stages.
TEST_F(RenPush, ARenameMadeIntoADeleteIsRetriedAsADelete)
{
    cloudsrv::Node a = cloud_file("a.txt", "aaa");
    hv_fbuf_t *d = cloud_folder("d", 225);
    rename_file("/plain/a.txt", "/plain/d/a.txt");
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    d->fb_flags.fetch_or(HV_FB_USER_DELETED);
    srv_->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/fs/ids/file/", 503, -1));
    EXPECT_EQ(push(t), 0x6001u) << log_.text();
    EXPECT_TRUE(log_.has("rename_file(/plain/a.txt => /plain/d/a.txt) got transformed to "
                         "delete_file on src parent."))
        << log_.text();
    EXPECT_TRUE(hv_txn_is_rf_to_df(t));
    EXPECT_EQ(t->tx_mvin, nullptr);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_FALSE(t->tx_flags & HV_TXN_PUSHDONE);
    // Still down, then back.
    EXPECT_EQ(push(t), 0x6001u) << log_.text();
    const size_t refused = requests("DELETE", "/api/v1/fs/ids/file/");
    srv_->ClearFaults();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_EQ(log_.count("rename_file(/plain/a.txt => /plain/d/a.txt) got transformed to "
                         "delete_file on src parent."),
              3u);
    EXPECT_FALSE(srv_->store().FindById(a.id).has_value());
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/"), 0u);
    EXPECT_EQ(requests("DELETE", "/api/v1/fs/ids/file/"), refused + 1);
    EXPECT_TRUE(t->tx_flags & HV_TXN_PUSHDONE);
    EXPECT_GE(plain_->fb_cdonetxid, t->tx_oid);
    d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
}

// A cloud file moved into a folder and deleted there, the move then refused
// by the cloud: the cloud keeps the file where it was. Its delete reaches it
// there by its id, also when the folder was removed too, whose own delete
// does not hold the file in the cloud.
TEST_F(RenPush, ADeleteAfterARefusedMoveReachesTheFileWhereTheCloudKeptIt)
{
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed);
        const std::string dn = removed ? "r" : "k";
        cloudsrv::Node a = cloud_file(dn + ".txt", "aaa");
        hv_fbuf_t *d = cloud_folder(dn, removed ? 292 : 291);
        const std::string src = "/plain/" + dn + ".txt", dst = "/plain/" + dn + "/a.txt";
        rename_file(src, dst);
        delete_file(dst);
        std::vector<hv_txn_t *> v = to_clog();
        ASSERT_EQ(v.size(), 2u);
        if (removed)
            d->fb_flags.fetch_or(HV_FB_USER_DELETED);
        srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/ids/file/", 409, 2));
        EXPECT_EQ(push(v[0]), 0x5000u) << log_.text();
        EXPECT_TRUE(log_.has("rename_file(" + src + " => " + dst + ") got cancelled"))
            << log_.text();
        ASSERT_TRUE(srv_->store().FindById(a.id).has_value());
        EXPECT_EQ(push(v[1]), 4096u) << log_.text();
        EXPECT_FALSE(srv_->store().FindById(a.id).has_value());
        EXPECT_TRUE(v[1]->tx_flags & HV_TXN_PUSHDONE);
        d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    }
}

// A cloud file moved into a folder, deleted there, and the folder removed
// before anything was pushed. The move goes first (the folder holds the
// file's later delete too), and the delete is left to the folder's own
// delete, which takes the file along in the cloud. When the cloud refuses
// the move, the file stays where it was, out of the folder's reach: its own
// delete must reach the cloud.
TEST_F(RenPush, AFileDeletedInsideTheRemovedFolderItMovedIntoIsDeletedWhereTheCloudKeptIt)
{
    struct Case {
        const char *what;
        int refusal;     // the cloud's answer to the move; 0: none
        size_t deletes;  // file deletes sent
    } cases[] = {
        {"the move pushed", 0, 0},
        {"the move refused", 409, 1},
        {"the move into a folder the cloud lacks", 404, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        n++;
        const std::string name = "f" + std::to_string(n) + ".txt", dn = "d" + std::to_string(n);
        cloudsrv::Node a = cloud_file(name, "aaa");
        hv_fbuf_t *d = cloud_folder(dn, 290 + n);
        rename_file("/plain/" + name, "/plain/" + dn + "/" + name);
        delete_file("/plain/" + dn + "/" + name);
        std::vector<hv_txn_t *> v = to_clog();
        ASSERT_EQ(v.size(), 2u);
        d->fb_flags.fetch_or(HV_FB_USER_DELETED);
        const size_t before = requests("DELETE", "/api/v1/fs/ids/file/");
        if (c.refusal != 0)
            srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/ids/file/", c.refusal, 2));
        EXPECT_EQ(push(v[0]), c.refusal != 0 ? 0x5000u : 4096u) << log_.text();
        srv_->ClearFaults();
        EXPECT_EQ(push(v[1]), c.deletes != 0 ? 4096u : 4095u) << log_.text();
        EXPECT_EQ(requests("DELETE", "/api/v1/fs/ids/file/") - before, c.deletes);
        EXPECT_TRUE(v[1]->tx_flags & HV_TXN_COMPLETED);
        // The removed folder's own delete, as its push sends it, takes what
        // the cloud holds in it.
        EXPECT_EQ(srv_->store().Remove(text(d->fb_fid), true), 200);
        EXPECT_FALSE(srv_->store().FindById(a.id).has_value()) << log_.text();
        d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    }
}

// Death tests fork: their suites say so, for the runs that leave them out.
using RenPushDeathTest = RenPush;

TEST_F(RenPushDeathTest, APartlyCachedFileMadeIntoAnUploadGoesAsADiffUpload)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hv_mimo_t *m = new_file(plain_, "p.txt", 2, "partial");
    m->m_state = HV_MSTATE_UPDATED;
    rename_file("/plain/p.txt", "/plain/q.txt");
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    // Partly cached (a non-SMB rename records the file as full).
    t->tx_mvout->m_ctyp = 1;
    t->tx_mvin->m_ctyp = 1;
    // The diff-upload stages take it: they insist on the file's region
    // bitmaps, which this file has none of.
    EXPECT_DEATH(push(t), "a diff upload has its bitmaps");
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/"), 0u);
}

TEST_F(RenPush, AFileOfTheLocalNamespaceStaysThereAndItsRecordFollows)
{
    const cfs_id_t gid = test_id(5001), eid = test_id(5002);
    hv_mimo_t *m = pending(plain_, "~a.tmp", HV_MSTATE_LNS, gid, eid);
    m->m_flags |= HV_MIMO_CREATE | HV_MIMO_TMPFILE;
    // The object in the local namespace with its recovery attribute.
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid, &eid);
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_lns_fd, dp, -1), 0);
    const std::string f = std::string(hv_gctx->hvt_lns) + "/" + dp;
    std::ofstream(f, std::ios::binary) << "tmp";
    hv_rcvry_xattr_t x{};
    x.rcvry_path = const_cast<char *>("/plain/~a.tmp");
    x.rcvry_pfid = plain_fid_;
    x.rcvry_gid = gid;
    x.rcvry_eid = eid;
    x.rcvry_gstate = HV_MSTATE_LNS;
    ASSERT_EQ(hv_rcvry_set_xattr(f.c_str(), &x), 0);
    hv_fbuf_t *sub = cloud_folder("sub", 230);
    rename_file("/plain/~a.tmp", "/plain/sub/~b.tmp", true);
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(push(t), 4101u) << log_.text();
    EXPECT_STREQ(slot0().req_id, "None");
    EXPECT_EQ(requests("POST"), 0u);
    // Kept in the local namespace: released without the completed mark,
    // its records left to the folders.
    EXPECT_TRUE(t->tx_flags & HV_TXN_KEPT_LNS);
    EXPECT_EQ(t->tx_mvout, nullptr);
    EXPECT_EQ(t->tx_mvin, nullptr);
    hv_rcvry_xattr_t *got = nullptr;
    ASSERT_EQ(hv_lns_get_xattr(&gid, &eid, &got), 0);
    EXPECT_STREQ(got->rcvry_path, "/plain/sub/~b.tmp");
    EXPECT_EQ(hv_cfs_id_compare(&got->rcvry_pfid, &sub->fb_fid), 0);
    EXPECT_EQ(got->rcvry_txid, t->tx_oid);
    hv_rcvry_free_xattr(got);
}

TEST_F(RenPush, TheLocalNamespaceCompletionRunsAgainAfterAStop)
{
    const cfs_id_t gid = test_id(5101), eid = test_id(5102);
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid, &eid);
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_lns_fd, dp, -1), 0);
    const std::string f = std::string(hv_gctx->hvt_lns) + "/" + dp;
    std::ofstream(f, std::ios::binary) << "tmp";
    // The transaction as the start-up replay rebuilds it.
    hvjimage::Op o;
    o.type = HV_LOG_RENAME_FILE;
    o.path = "/plain/~a.tmp";
    o.dpath = "/plain/~b.tmp";
    hvjimage::Bytes rec = hvjimage::op_payload(o);
    hv_txn_t t{};
    t.tx_logdata = rec.data();
    t.tx_loglen = rec.size();
    t.tx_oid = 42;
    t.tx_flags = HV_TXN_REPLAYED;
    hv_mimo_t *mo = hv_mimo_get(8), *mi = hv_mimo_get(8);
    mo->m_cfp->mp_id = mi->m_cfp->mp_id = gid;
    mo->m_cfp->mp_rev = mi->m_cfp->mp_rev = eid;
    mi->m_pfid = test_id(55);
    t.tx_mvout = mo;
    t.tx_mvin = mi;
    // Stopped after each step, then run again from the start.
    for (const char *point : {HV_CP_RF_LNS_FETCHED, HV_CP_RF_LNS_XATTR, HV_CP_RF_LNS_CTYP}) {
        SCOPED_TRACE(point);
        hv_rcvry_xattr_t x{};
        x.rcvry_path = const_cast<char *>("/plain/~a.tmp");
        x.rcvry_gid = gid;
        x.rcvry_eid = eid;
        x.rcvry_gstate = HV_MSTATE_LNS;
        ASSERT_EQ(hv_rcvry_set_xattr(f.c_str(), &x), 0);
        mo->m_ctyp = mi->m_ctyp = 0;
        ov_crash_arm(point, EIO);
        EXPECT_EQ(hv_clog_rf_lns_push(&t), EIO);
        ov_fault_reset();
        EXPECT_EQ(hv_clog_rf_lns_push(&t), 0) << log_.text();
        hv_rcvry_xattr_t *got = nullptr;
        ASSERT_EQ(hv_lns_get_xattr(&gid, &eid, &got), 0);
        EXPECT_STREQ(got->rcvry_path, "/plain/~b.tmp");
        EXPECT_EQ(got->rcvry_txid, 42u);
        EXPECT_EQ(hv_cfs_id_compare(&got->rcvry_pfid, &mi->m_pfid), 0);
        hv_rcvry_free_xattr(got);
        ov_u32 ctyp = 0;
        ASSERT_EQ(hv_lns_get_ctyp(&gid, &eid, &ctyp), 0);
        EXPECT_EQ(mo->m_ctyp, ctyp);
        EXPECT_EQ(mi->m_ctyp, ctyp);
        hvtest::StoreReport rep = hvtest::check_store(env_.store());
        EXPECT_TRUE(rep.of("data").empty()) << rep.text();
        EXPECT_TRUE(rep.of("cffl").empty()) << rep.text();
    }
    // Without its object the completion fails with the reader's error.
    std::filesystem::remove(f);
    EXPECT_NE(hv_clog_rf_lns_push(&t), 0);
    EXPECT_TRUE(log_.has("Failed to fetch recovery xattr while updating LNS object"));
    hv_mimo_put(mo);
    hv_mimo_put(mi);
}

// The rename type of each move-out state and pair of names.
TEST_F(RenPush, RenameTypeTable)
{
    struct Case {
        ov_u32 state;
        bool stmp, dtmp, in_lf;
        int type;
    } cases[] = {
        {1, false, false, false, 3}, {1, false, true, false, 6}, {1, false, true, true, 6},
        {2, false, false, true, 4},  {2, false, true, true, 7},  {2, false, true, false, 4},
        {3, false, false, false, 5}, {3, false, true, false, 8}, {5, true, true, false, 1},
        {5, true, false, false, 2},  {5, false, true, true, 9},  {5, false, true, false, 1},
        {4, false, false, false, 0}, {6, false, true, false, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        const cfs_id_t gid = test_id(6000 + n), eid = test_id(6100 + n);
        n++;
        hv_mimo_t *mo = hv_mimo_get(4), *mi = hv_mimo_get(4);
        mo->m_state = c.state;
        mo->m_ctyp = 3;
        mo->m_cfp->mp_id = gid;
        mo->m_cfp->mp_rev = eid;
        if (c.stmp)
            mo->m_flags |= HV_MIMO_TMPFILE;
        if (c.dtmp)
            mi->m_flags |= HV_MIMO_TMPFILE;
        if (c.in_lf) {
            char dp[HV_DATAPATH_BUFSZ];
            hv_datapath(dp, &gid, &eid);
            ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_lf_dcfs_fd, dp, -1), 0);
            std::ofstream(std::string(hv_gctx->hvt_lf_dcfs) + "/" + dp) << "x";
        }
        EXPECT_EQ(hv_clog_rf_prepush_rftype(mo, mi), c.type);
        // Only the types that look into lost+found mark what they found.
        const bool looked = c.dtmp && !c.stmp && (c.state == 1 || c.state == 2 || c.state == 5);
        EXPECT_EQ((mo->m_flags & HV_MIMO_DATA_IN_LF) != 0, looked && c.in_lf);
        hv_mimo_put(mo);
        hv_mimo_put(mi);
    }
}

// The disposition by the parents' state and the file's.
TEST_F(RenPush, DispositionTable)
{
    hv_fbuf_t *s = cloud_folder("s", 240), *d = cloud_folder("d", 241);
    struct Case {
        bool sdel, ddel;
        ov_u32 state;
        ov_u32 dmimos;
        ov_u32 outflags, inflags;
        int disp;
    } cases[] = {
        {false, false, 3, 0, 0, 0, 1},
        {false, true, 3, 2, 0, 0, 1},
        {false, true, 5, 1, 0, 0, 3},
        {false, true, 3, 0, 0, 0, 3},
        {false, true, 1, 2, 0, 0, 2},
        {true, false, 1, 0, 0, 0, 4},
        {true, false, 2, 0, 0, 0, 4},
        {true, false, 5, 0, 0, HV_MIMO_LNS_TO_CNS, 4},
        {true, false, 3, 0, HV_MIMO_CNS_OUT, HV_MIMO_MV_TO_LNS, 4},
        {true, false, 3, 0, 0, 0, 6},
        {true, false, 5, 0, 0, 0, 6},
        {true, true, 3, 0, 0, 0, 7},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n++);
        s->fb_flags.store(c.sdel ? HV_FB_USER_DELETED : 0);
        d->fb_flags.store(c.ddel ? HV_FB_PURGATORY : 0);
        std::vector<hv_mimo_t *> extra;
        for (ov_u32 i = 0; i < c.dmimos; i++)
            extra.push_back(pending(d, ("x" + std::to_string(i)).c_str(), 1, test_id(7000 + i),
                                    test_id(7100 + i)));
        hv_txn_t t{};
        hv_mimo_t *mo = hv_mimo_get(4), *mi = hv_mimo_get(4);
        mo->m_pfid = s->fb_fid;
        mi->m_pfid = d->fb_fid;
        mo->m_state = mi->m_state = c.state;
        mo->m_flags = c.outflags;
        mi->m_flags = c.inflags;
        t.tx_mvout = mo;
        t.tx_mvin = mi;
        hv_fbid_t ss, ds;
        EXPECT_EQ(hv_clog_rf_disposition(&t, &ss, &ds), c.disp);
        for (hv_mimo_t *m : extra)
            drop_pending(d, m);
        hv_mimo_put(mo);
        hv_mimo_put(mi);
    }
    s->fb_flags.store(0);
    d->fb_flags.store(0);
}

// ---- rename file: what the user-log steps record ----

// A rename over a file records the replaced file's group id, and a rename
// over a name that an earlier pending rename brought marks that earlier
// move-in superseded. A rename of the cloud front end leaves both records
// fully cached.
TEST_F(RenPush, ARenameOverAFileRecordsItAndSupersedesTheEarlierMoveIn)
{
    cloudsrv::Node a = cloud_file("a.txt", "aaa"), b = cloud_file("b.txt", "bb"),
                   c = cloud_file("c.txt", "c");
    hv_txn_t *first = rename_file("/plain/c.txt", "/plain/b.txt");
    hv_txn_t *second = rename_file("/plain/a.txt", "/plain/b.txt");
    ASSERT_TRUE(first && second);
    struct Case {
        hv_txn_t *t;
        const cloudsrv::Node &moved, &replaced;
        bool superseded;
    } cases[] = {{first, c, b, true}, {second, a, c, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.moved.name);
        const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(k.t->tx_logdata);
        EXPECT_EQ(text(h->rf_dgid), k.replaced.id);
        EXPECT_EQ(text(h->rf_gid), k.moved.id);
        EXPECT_EQ(text(h->rf_ngid), k.moved.id);
        EXPECT_EQ(h->rf_ctyp, 3u);
        ASSERT_NE(k.t->tx_mvin, nullptr);
        EXPECT_EQ(text(k.t->tx_mvin->m_dgid), k.replaced.id);
        EXPECT_EQ(k.t->tx_mvout->m_ctyp, 3u);
        EXPECT_EQ(k.t->tx_mvin->m_ctyp, 3u);
        EXPECT_EQ((k.t->tx_mvin->m_flags & HV_MIMO_SUPERSEDED) != 0, k.superseded);
        EXPECT_FALSE(k.t->tx_mvin->m_flags & (HV_MIMO_MV_TO_LNS | HV_MIMO_LNS_TO_CNS));
    }
    to_clog();
}

// An application saves over a cloud file through a temporary name: the
// cloud file went to a temporary name of its own (moved out of the cloud
// namespace), and an empty temporary file takes its name. Pushed by its
// entry alone over the moved-out cloud entry, it completes without an
// upload (4102), and its copy in the local namespace goes.
TEST_F(RenPush, AnEmptyTemporaryFileTakingAMovedOutCloudNameCompletesLocally)
{
    cloudsrv::Node b = cloud_file("b.txt", "cloud bytes");
    const cfs_id_t bgid = parse(b.id), beid = parse(b.entry_id);
    hv_mimo_t *out = mimo_for("/plain/b.txt");
    out->m_cfp->mp_flags = HV_CFP_FILE;
    out->m_cfp->mp_id = bgid;
    out->m_cfp->mp_rev = beid;
    snprintf(out->m_cfp->mp_name, out->m_cfp->mp_reclen - HV_CFP_FIXED, "b.txt");
    out->m_flags = HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT;
    out->m_state = HV_MSTATE_DCFS;
    out->m_pfid = plain_fid_;
    out->m_utxid = 3;
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_add_mvout(plain_, out);
    }
    const cfs_id_t gid = test_id(5301), eid = test_id(5302);
    hv_mimo_t *m = pending(plain_, "~a.tmp", HV_MSTATE_LNS, gid, eid);
    m->m_flags |= HV_MIMO_CREATE | HV_MIMO_TMPFILE;
    m->m_cfp->mp_size = 0;
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid, &eid);
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_lns_fd, dp, -1), 0);
    const std::string lnsfile = std::string(hv_gctx->hvt_lns) + "/" + dp;
    std::ofstream(lnsfile, std::ios::binary) << "";
    rename_file("/plain/~a.tmp", "/plain/b.txt");
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(push(t), 4102u) << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_PUSHBYSTAT);
    EXPECT_EQ(requests("POST", "/api/v1/fs-content"), 0u);
    EXPECT_EQ(srv_->store().Find("/plain/b.txt")->data, "cloud bytes");
    EXPECT_NE(::access(lnsfile.c_str(), F_OK), 0) << "the local namespace's copy is gone";
}

// A file of the local namespace given a cloud name leaves the local
// namespace with its own data: no copy, no new group id.
TEST_F(RenPush, ATemporaryFileGivenACloudNameGetsNoCopy)
{
    const cfs_id_t gid = test_id(5201), eid = test_id(5202);
    hv_mimo_t *m = pending(plain_, "~a.tmp", HV_MSTATE_LNS, gid, eid);
    m->m_flags |= HV_MIMO_CREATE | HV_MIMO_TMPFILE;
    hv_txn_t *t = rename_file("/plain/~a.tmp", "/plain/b.txt");
    ASSERT_NE(t, nullptr);
    const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
    EXPECT_EQ(hv_cfs_id_compare(&h->rf_ngid, &gid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&h->rf_gid, &gid), 0);
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_TRUE(t->tx_mvin->m_flags & HV_MIMO_LNS_TO_CNS);
    EXPECT_FALSE(t->tx_mvin->m_flags & (HV_MIMO_MV_TO_LNS | HV_MIMO_TMPFILE));
    EXPECT_FALSE(t->tx_mvout->m_flags & HV_MIMO_CNS_OUT);
    EXPECT_TRUE(t->tx_mvout->m_flags & HV_MIMO_TMPFILE);
    size_t files = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(hv_gctx->hvt_lns))
        files += e.is_regular_file();
    for (const auto &e : std::filesystem::directory_iterator(hv_gctx->hvt_stage))
        files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
    cfs_id_t mg{}, me{};
    ov_u64 seq = 0;
    int refs = 0;
    EXPECT_FALSE(hv_get_next_gid_from_gmap(&gid, &mg, &me, &seq, &refs, 0));
    to_clog();
}

// ---- what the cloud's new destination id does ----

// A folder rename callback scripted by a test, as the file one.
void scripted_rename_dir(hv_api_ctx *ctx, hv_opinfo *, hv_rdop *op)
{
    g_rf.calls++;
    hv_cfsreq_t *s = &ctx->ctx_cfs.cfs_req[0];
    strcpy(s->req_id, "scripted");
    s->req_res.res_status = 200;
    s->req_res.res_rcode = g_rf.rcode;
    if (!hv_cfs_id_is_null(&g_rf.pfid))
        *op->rdo_newpfid = g_rf.pfid;
}

// The cloud names a destination id that is already cached: a folder here
// that is deleted (the reincarnation cannot take it: nothing of the rename
// is applied, the result stays) or a live one (the rename goes on under the
// old id).
TEST_F(RenPush, ANewDestinationIdOfAFolderCachedHereIsTakenByItsState)
{
    struct Case {
        bool folder;
        bool deleted;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.folder ? "folder" : "file") +
                     (c.deleted ? " into a deleted folder" : " into a cached folder"));
        const std::string k = std::to_string(n);
        hv_fbuf_t *sub = cloud_folder("sub" + k, 300 + 10 * n);
        hv_fbuf_t *other = cloud_folder("other" + k, 301 + 10 * n);
        if (c.folder)
            cloud_folder("f" + k, 302 + 10 * n);
        else
            cloud_file("a" + k + ".txt", "aaa");
        n++;
        const cfs_id_t old = sub->fb_fid, nid = other->fb_fid;
        if (c.deleted)
            other->fb_flags.fetch_or(HV_FB_USER_DELETED);
        hv_host.HvPushRenameFileByIdCFS_C = scripted_rename;
        hv_host.HvPushRenameFolderByIdCFS_C = scripted_rename_dir;
        g_rf = RfAnswer{};
        g_rf.pfid = nid;
        hv_txn_t *t = c.folder ? rename_folder("/plain/f" + k, "/plain/sub" + k + "/f")
                               : rename_file("/plain/a" + k + ".txt", "/plain/sub" + k + "/a.txt");
        ASSERT_NE(t, nullptr);
        t = one();
        EXPECT_EQ(push(t), 4096u) << log_.text();
        EXPECT_EQ(g_rf.calls, 1);
        // Neither way is the destination reincarnated.
        EXPECT_EQ(byfid(old), sub);
        EXPECT_EQ(byfid(nid), other);
        if (c.deleted) {
            EXPECT_TRUE(log_.has("Error encountered during reincarnation of folder from " +
                                 text(old) + " -> " + text(nid) + ", as new fid " + text(nid) +
                                 " belongs to folder in purgatory"))
                << log_.text();
            EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
            EXPECT_EQ(t->tx_mcount.load(), 0u);
            EXPECT_EQ(sub->fb_mvin.m_count, 0u);
        } else {
            EXPECT_TRUE(log_.has("Folder reincarnation from " + text(old) + " -> " + text(nid) +
                                 " found " + text(old) + " already deleted"))
                << log_.text();
            EXPECT_FALSE(t->tx_flags & (HV_TXN_COMPLETED | HV_TXN_PDFAILED));
            EXPECT_GE(sub->fb_cdonetxid, t->tx_oid);
        }
        // A folder deleted outside the purgatory is no state to tear down in.
        other->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    }
}

// ---- a folder rename that becomes a creation ----

TEST_F(RenPush, AFolderOfOnlyThisSideMovedOutOfADeletedParentIsCreatedAtItsNewPlace)
{
    auto [s, d, t] = rename_into_creation(320);
    ASSERT_NE(t, nullptr);
    const ov_u32 rc = push(t);
    s->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    EXPECT_EQ(rc, 4096u) << log_.text();
    EXPECT_TRUE(log_.has("rename_folder (/plain/s/f => /plain/d/g) got transformed to "
                         "create_folder on dst parent."))
        << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_TRANSFORMED);
    EXPECT_EQ(t->tx_mvout, nullptr);
    // Created, not moved: the cloud's old folder is where it was.
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/folder/"), 0u);
    auto g = srv_->store().Find("/plain/d/g");
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(srv_->store().Find("/plain/s/f").has_value());
    EXPECT_GE(d->fb_cdonetxid, t->tx_oid);
}

// The same with an outage: the transaction keeps only its move-in, and
// every later attempt is a creation.
TEST_F(RenPush, AFolderRenameMadeIntoACreationIsRetriedAsACreation)
{
    auto [s, d, t] = rename_into_creation(330);
    ASSERT_NE(t, nullptr);
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/", 503, -1));
    EXPECT_EQ(push(t), 0x6001u) << log_.text();
    EXPECT_TRUE(hv_txn_is_rd_to_cd(t));
    EXPECT_EQ(t->tx_mvout, nullptr);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_FALSE(t->tx_flags & HV_TXN_PUSHDONE);
    EXPECT_EQ(push(t), 0x6001u) << log_.text();
    srv_->ClearFaults();
    const ov_u32 rc = push(t);
    s->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    EXPECT_EQ(rc, 4096u) << log_.text();
    EXPECT_EQ(log_.count("rename_folder (/plain/s/f => /plain/d/g) got transformed to "
                         "create_folder on dst parent."),
              3u);
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/folder/"), 0u);
    EXPECT_TRUE(srv_->store().Find("/plain/d/g").has_value());
    EXPECT_TRUE(srv_->store().Find("/plain/s/f").has_value());
    EXPECT_TRUE(t->tx_flags & HV_TXN_PUSHDONE);
    EXPECT_GE(d->fb_cdonetxid, t->tx_oid);
}

// ---- rename folder ----

TEST_F(RenPush, ACloudFolderIsMovedByIdAndKeepsBothRecordsUntilTheRefresh)
{
    hv_fbuf_t *f = cloud_folder("f", 250);
    hv_fbuf_t *d = cloud_folder("d", 251);
    const std::string fid = text(f->fb_fid);
    rename_folder("/plain/f", "/plain/d/g");
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    auto g = srv_->store().Find("/plain/d/g");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->id, fid);
    EXPECT_FALSE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_GE(plain_->fb_cdonetxid, t->tx_oid);
    EXPECT_GE(d->fb_cdonetxid, t->tx_oid);
}

TEST_F(RenPush, FolderRenameIntoADeletedParentIsADeleteOnTheSourceUnlessLocal)
{
    hv_fbuf_t *f = cloud_folder("f", 260);
    hv_fbuf_t *d = cloud_folder("d", 261);
    const std::string fid = text(f->fb_fid);
    rename_folder("/plain/f", "/plain/d/g");
    hv_txn_t *t = one();
    d->fb_flags.fetch_or(HV_FB_USER_DELETED);
    srv_->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/fs/ids/folder/", 503));
    EXPECT_EQ(push(t), 0x6001u) << log_.text();
    EXPECT_TRUE(log_.has("rename_folder (/plain/f => /plain/d/g) got transformed to delete_folder "
                         "on src parent."))
        << log_.text();
    EXPECT_TRUE(hv_txn_is_rd_to_dd(t));
    // The retry reaches the delete stages directly, named by the source.
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_EQ(log_.count("rename_folder (/plain/f => /plain/d/g) got transformed to delete_folder"),
              2u);
    EXPECT_FALSE(srv_->store().FindById(fid).has_value());
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/folder/"), 0u);
    d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
}

// A cloud folder moved into a folder and deleted there, before that folder
// is removed: its own delete is given up for the removed folder's, which in
// the cloud does not hold it, so the move deletes it where the cloud has it.
// Deleted after it moved on elsewhere, its own delete reaches the cloud and
// the move is reduced.
TEST_F(RenPush, AFolderDeletedInsideTheRemovedFolderItMovedIntoIsDeletedFromItsSource)
{
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside);
        const int n = inside ? 280 : 284;
        const std::string fn = inside ? "f" : "h", dn = inside ? "d" : "e";
        hv_fbuf_t *f = cloud_folder(fn, n);
        hv_fbuf_t *d = cloud_folder(dn, n + 1);
        const std::string fid = text(f->fb_fid);
        const std::string src = "/plain/" + fn, dst = "/plain/" + dn + "/g";
        rename_folder(src, dst);
        hv_txn_t *t = one();
        ASSERT_NE(t, nullptr);
        // The user's later delete of the folder: inside `d`, or elsewhere
        // after a move out of `d`.
        hv_mimo_t *gone = hv_mimo_get(4);
        gone->m_cfp->mp_flags = HV_CFP_DIR;
        gone->m_cfp->mp_id = f->fb_fid;
        snprintf(gone->m_cfp->mp_name, gone->m_cfp->mp_reclen - HV_CFP_FIXED, "g");
        gone->m_flags |= inside ? HV_MIMO_DELETE : HV_MIMO_RENAME_OUT;
        gone->m_pfid = d->fb_fid;
        gone->m_utxid = t->tx_oid + 1;
        {
            ov::LockGuard g(&d->fb_lock);
            hv_mimo_add_mvout(d, gone);
        }
        f->fb_flags.fetch_or(HV_FB_USER_DELETED);
        d->fb_flags.fetch_or(HV_FB_USER_DELETED);
        push(t);
        const std::string moved =
            "rename_folder (" + src + " => " + dst + ") got transformed to delete_folder";
        EXPECT_EQ(log_.has(moved), inside) << log_.text();
        EXPECT_EQ(srv_->store().FindById(fid).has_value(), !inside);
        {
            ov::LockGuard g(&d->fb_lock);
            hv_mimo_remove_mvout(d, gone);
        }
        hv_mimo_put(gone);
        f->fb_flags.fetch_and(~HV_FB_USER_DELETED);
        d->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    }
}

TEST_F(RenPush, FolderRenameDispositionTable)
{
    hv_fbuf_t *s = cloud_folder("s", 270), *d = cloud_folder("d", 271);
    hv_fbuf_t *f = cloud_folder("f", 272, s);
    struct Case {
        ov_u32 sflags, dflags, fflags;
        ov_u32 outstate, instate;
        int disp;
    } cases[] = {
        {0, 0, 0, 3, 3, 1},
        {0, HV_FB_USER_DELETED, 0, 3, 1, 2},
        {0, HV_FB_USER_DELETED, 0, 3, 3, 3},
        {HV_FB_USER_DELETED, 0, 0, 1, 1, 5},
        {HV_FB_USER_DELETED, 0, 0, 3, 3, 6},
        {HV_FB_USER_DELETED, HV_FB_USER_DELETED, 0, 3, 3, 7},
        {0, 0, HV_FB_PURGATORY, 1, 1, 7},
        {0, 0, HV_FB_USER_DELETED, 3, 3, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n++);
        s->fb_flags.store(c.sflags);
        d->fb_flags.store(c.dflags);
        f->fb_flags.store(c.fflags);
        hv_txn_t t{};
        hv_mimo_t *mo = hv_mimo_get(4), *mi = hv_mimo_get(4);
        mo->m_pfid = s->fb_fid;
        mi->m_pfid = d->fb_fid;
        mo->m_cfp->mp_id = mi->m_cfp->mp_id = f->fb_fid;
        mo->m_state = c.outstate;
        mi->m_state = c.instate;
        t.tx_mvout = mo;
        t.tx_mvin = mi;
        hv_fbid_t a, b, e;
        EXPECT_EQ(hv_clog_rd_disposition(&t, &a, &b, &e), c.disp);
        hv_mimo_put(mo);
        hv_mimo_put(mi);
    }
    s->fb_flags.store(0);
    d->fb_flags.store(0);
    f->fb_flags.store(0);
}

TEST_F(RenPush, AFolderRenameRefusedMarksBothRecordsCancelled)
{
    cloud_folder("f", 280);
    hv_fbuf_t *d = cloud_folder("d", 281);
    rename_folder("/plain/f", "/plain/d/g");
    hv_txn_t *t = one();
    // Every move form of the client is refused.
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "", 403, 3));
    EXPECT_EQ(push(t), 0x5000u) << log_.text();
    EXPECT_TRUE(log_.has("Folder f could not be renamed to g in the cloud with rcode 5000. "
                         "Dropping operation."))
        << log_.text();
    ASSERT_NE(t->tx_mvout, nullptr);
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_TRUE(t->tx_mvout->m_flags & HV_MIMO_CANCELLED);
    EXPECT_TRUE(t->tx_mvin->m_flags & HV_MIMO_CANCELLED);
    EXPECT_GE(d->fb_cdonetxid, t->tx_oid);
}

// ---- a cloud file renamed to a temporary name ----

class C2L : public RenPush {
protected:
    // The cloud file a.txt in /plain, cached whole in the full-file store.
    void SetUp() override
    {
        RenPush::SetUp();
        node_ = cloud_file("a.txt", "cloud bytes");
        gid_ = parse(node_.id);
        eid_ = parse(node_.entry_id);
        char dp[HV_DATAPATH_BUFSZ];
        hv_datapath(dp, &gid_, &eid_);
        ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_dcfs_fd, dp, -1), 0);
        std::ofstream(std::string(hv_gctx->hvt_dcfs) + "/" + dp, std::ios::binary) << "cloud bytes";
    }
    // The rename's transaction with phase 0 as the message server runs it:
    // on a failure the undo with the reason phase 0 gave, and the unlock.
    hv_txn_t *rename_to_tmp(int *failed = nullptr)
    {
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_RENAME_FILE);
        fill_priv(lp);
        hv_rflog_t *r = hv_rflog_of(lp);
        r->rf_type = HV_NSOP_VFS;
        set_paths(&r->rf_spaths, "/plain/a.txt");
        set_paths(&r->rf_dpaths, "/plain/~a.tmp", true);
        hv_mimo_t *out = mimo_for("/plain/a.txt"), *in = mimo_for("/plain/~a.tmp");
        r->rf_mvout = out;
        r->rf_mvin = in;
        hv_log_typhdr_t th{};
        EXPECT_EQ(hv_ulog_reserve(lp, 27, &th), 0);
        EXPECT_EQ(hv_ulog_precommit(lp), 0) << log_.text();
        own(out);
        own(in);
        ov_u64 id = 0;
        EXPECT_EQ(hv_ulog_add(lp, &th, &id), 0);
        EXPECT_EQ(hv_ulog_idflush(id), 0);
        hv_txn_t *t = lp->p_txnp;
        committed_++;
        int reason = 0;
        int rc = hv_ulog_postcommit_phase0(lp, &reason);
        if (rc != 0) {
            lp->p_err = reason;
            committed_--;
            EXPECT_EQ(hv_ulog_undo(lp, reason, rc), 0);
            if (failed)
                *failed = reason;
            return t;
        }
        hv_ulog_postcommit_phase1(lp);
        return t;
    }
    std::string lns_of(const cfs_id_t &gid, const cfs_id_t &eid)
    {
        char dp[HV_DATAPATH_BUFSZ];
        return std::string(hv_gctx->hvt_lns) + "/" + hv_datapath(dp, &gid, &eid);
    }
    static std::string slurp(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    size_t stage_files()
    {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(hv_gctx->hvt_stage))
            n += e.is_regular_file();
        return n;
    }

    std::string clone_of(const cfs_id_t &gid, const cfs_id_t &eid)
    {
        char dp[HV_DATAPATH_BUFSZ];
        return std::string(hv_gctx->hvt_smbtransient) + "/" + hv_datapath(dp, &gid, &eid);
    }
    // The file buffer of `name` in /plain held open by `writers` SMB
    // writers, with its clone in the SMB-transient area when `clone`.
    hv_gbuf_t *open_smb(const cfs_id_t &gid, const cfs_id_t &eid, const char *name, ov_u32 writers,
                        bool clone = true)
    {
        hv_gbuf_t *gb = hv_gbnew(name, &gid, &eid, plain_, 0);
        EXPECT_NE(gb, nullptr);
        if (gb == nullptr)
            return nullptr;
        gb->gb_state = HV_GB_DCFS;
        gb->gb_holdcnt = 1;
        gb->gb_smbwriters = writers;
        hv_gbcommit(gb, (std::string("/plain/") + name).c_str());
        opened_.push_back(gid);
        if (clone) {
            const std::string c = clone_of(gid, eid);
            std::filesystem::create_directories(std::filesystem::path(c).parent_path());
            std::ofstream(c, std::ios::binary) << "cloud bytes";
            hv_rcvry_xattr_t x{};
            x.rcvry_path = const_cast<char *>("/plain/a.txt");
            x.rcvry_pfid = plain_fid_;
            x.rcvry_gid = gid;
            x.rcvry_eid = eid;
            x.rcvry_gstate = HV_MSTATE_DCFS;
            EXPECT_EQ(hv_rcvry_set_xattr(c.c_str(), &x), 0);
        }
        return gb;
    }
    void TearDown() override
    {
        // Closed: the last release frees the buffer.
        for (const cfs_id_t &gid : opened_) {
            if (hv_gbuf_t *gb = hv_getgb_bygid(&gid, nullptr, 0, 0, __FILE_NAME__, __LINE__)) {
                gb->gb_holdcnt = 0;
                gb->gb_smbwriters = 0;
                hv_putgb(gb, __FILE_NAME__, __LINE__);
            }
        }
        RenPush::TearDown();
    }

    cloudsrv::Node node_;
    cfs_id_t gid_{}, eid_{};
    std::vector<cfs_id_t> opened_;
};

TEST_F(C2L, TheRenamedNameGetsACopyInTheLocalNamespaceUnderANewGroupId)
{
    hv_txn_t *ut = rename_to_tmp();
    ASSERT_NE(ut, nullptr);
    const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(ut->tx_logdata);
    EXPECT_EQ(hv_cfs_id_compare(&h->rf_gid, &gid_), 0);
    EXPECT_EQ(hv_cfs_id_compare(&h->rf_eid, &eid_), 0);
    const cfs_id_t ngid = h->rf_ngid;
    EXPECT_NE(hv_cfs_id_compare(&ngid, &gid_), 0);
    EXPECT_EQ(hv_cfs_id_compare(&h->rf_neid, &eid_), 0);
    EXPECT_EQ(h->rf_ctyp, 3u);
    // Both records carry the move across the namespaces and the source's
    // caching type.
    ASSERT_NE(ut->tx_mvout, nullptr);
    EXPECT_TRUE(ut->tx_mvout->m_flags & HV_MIMO_CNS_OUT);
    EXPECT_TRUE(ut->tx_mvin->m_flags & HV_MIMO_MV_TO_LNS);
    EXPECT_EQ(ut->tx_mvout->m_ctyp, 3u);
    EXPECT_EQ(ut->tx_mvin->m_ctyp, 3u);
    // The copy with its recovery record.
    const std::string copy = lns_of(ngid, eid_);
    EXPECT_EQ(slurp(copy), "cloud bytes");
    hv_rcvry_xattr_t *x = nullptr;
    ASSERT_EQ(hv_lns_get_xattr(&ngid, &eid_, &x), 0);
    EXPECT_EQ(x->rcvry_gstate, (ov_u32)HV_MSTATE_LNS);
    EXPECT_STREQ(x->rcvry_path, "/plain/~a.tmp");
    EXPECT_EQ(hv_cfs_id_compare(&x->rcvry_sgid, &gid_), 0);
    EXPECT_EQ(hv_cfs_id_compare(&x->rcvry_pfid, &plain_fid_), 0);
    EXPECT_EQ(x->rcvry_pfstate, 3u);
    EXPECT_EQ(x->rcvry_txid, ut->tx_id);
    hv_rcvry_free_xattr(x);
    EXPECT_EQ(stage_files(), 0u);
    // The old group id leads to the copy.
    cfs_id_t mg{}, me{};
    ov_u64 seq = 0;
    int refs = 0;
    ASSERT_TRUE(hv_get_next_gid_from_gmap(&gid_, &mg, &me, &seq, &refs, 0));
    EXPECT_EQ(hv_cfs_id_compare(&mg, &ngid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&me, &eid_), 0);
    EXPECT_EQ(refs, 1);
    // The cloud file stays where it is until the push.
    EXPECT_TRUE(srv_->store().Find("/plain/a.txt").has_value());
    to_clog();
}

TEST_F(C2L, AFailedCopyIsUndoneAndLeavesNothingBehind)
{
    struct Case {
        const char *what;
        std::function<void()> arm;
    } cases[] = {
        {"the recovery record",
         [] { hv_host.HvSetRcvryXattr = [](const char *, hv_rcvry_xattr_t *) { return EIO; }; }},
        {"the rename into the local namespace", [] { ov_fault_fail(OV_FAULT_RENAME, 1, EIO); }},
        {"after the copy", [] { ov_crash_arm(HV_CP_RF_C2L_COPIED, EIO); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arm();
        int reason = 0;
        hv_txn_t *t = rename_to_tmp(&reason);
        ov_fault_reset();
        hv_host.HvSetRcvryXattr = xset;
        EXPECT_EQ(reason, 5);
        const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
        struct stat st {};
        EXPECT_NE(::stat(lns_of(h->rf_ngid, eid_).c_str(), &st), 0);
        EXPECT_EQ(stage_files(), 0u);
        // Nothing was handed to the folders: the source still names the file.
        EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
    }
}

// The recovery record writer's failures by area, for the faults below.
int (*g_xset_inner)(const char *, hv_rcvry_xattr_t *) = nullptr;
const char *g_xset_fail_in = nullptr;
int xset_failing(const char *path, hv_rcvry_xattr_t *x)
{
    if (g_xset_fail_in != nullptr && strstr(path, g_xset_fail_in) == path)
        return EIO;
    return g_xset_inner(path, x);
}

size_t open_fds()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

// Phase 0 of a file open through SMB: each step's failure gives its undo
// reason, and the unlock takes back what it did: the copy goes, the open
// file's clone names the file's old place again, no stage file and no
// descriptor stays behind.
TEST_F(C2L, PhaseZeroOfAnOpenFileIsUndoneByTheReasonOfItsFailingStep)
{
    struct Case {
        const char *what;
        int reason;
        bool copy_made;
        std::function<void()> arm;
    } cases[] = {
        {"the clone's record", 3, false, [] { g_xset_fail_in = hv_gctx->hvt_smbtransient; }},
        {"the stage copy's record", 5, false, [] { g_xset_fail_in = hv_gctx->hvt_stage; }},
        {"the clone's new group id", 2, true,
         [] {
             ov_fault_set_callback(
                 [](const ov_fault_call_t *c, void *) -> int {
                     return c->kind == OV_FAULT_RENAME && !c->after &&
                                    c->fd == hv_gctx->hvt_smbtrans_fd
                                ? EIO
                                : 0;
                 },
                 nullptr);
         }},
    };
    open_smb(gid_, eid_, "a.txt", 1);
    g_xset_inner = xset;
    hv_host.HvSetRcvryXattr = xset_failing;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t fds = open_fds();
        c.arm();
        int reason = 0;
        hv_txn_t *t = rename_to_tmp(&reason);
        ov_fault_reset();
        g_xset_fail_in = nullptr;
        EXPECT_EQ(reason, c.reason) << log_.text();
        const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
        struct stat st {};
        EXPECT_NE(::stat(lns_of(h->rf_ngid, eid_).c_str(), &st), 0);
        EXPECT_EQ(stage_files(), 0u);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
        // The clone is where it was and names the file's old place.
        hv_rcvry_xattr_t x{};
        ASSERT_EQ(xget(clone_of(gid_, eid_).c_str(), &x), 0);
        EXPECT_STREQ(x.rcvry_path, "/plain/a.txt");
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &gid_), 0);
        EXPECT_EQ(x.rcvry_otxid, 0u);
        free(x.rcvry_path);
        if (c.copy_made) {
            EXPECT_TRUE(log_.has("Updating gid on clone failed")) << log_.text();
        }
    }
    hv_host.HvSetRcvryXattr = xset;
}

// The old group id's cloud file lock goes with the rename into the local
// namespace. With the alternative manager on, only a lease still takes that
// lock: a file whose lock record holds one has it released, one without
// asks nothing of the cloud.
class C2LXlm : public C2L {
protected:
    void TearDown() override
    {
        hv_xlm_enabled = false;
        C2L::TearDown();
    }
    // The releases of a.txt's cloud lock (its old group id) a rename of the
    // open file asks for, its lock record in `state`.
    size_t lock_releases(ov_s32 state)
    {
        hvtest::UseCloudLocks(host_, srv_->BaseURL());
        hv_xlm_enabled = true;
        hv_gbuf_t *gb = open_smb(gid_, eid_, "a.txt", 1);
        EXPECT_NE(gb, nullptr);
        if (gb == nullptr)
            return 0;
        gb->gb_gfl->gfl_state = state;
        const std::string lock = "/api/v1/locks/ids/file/" + text(gid_);
        const size_t before = requests("DELETE", lock);
        int failed = 0;
        hv_txn_t *t = rename_to_tmp(&failed);
        EXPECT_EQ(failed, 0) << log_.text();
        // The record stays with the buffer, which the test closes under its
        // new group id.
        gb->gb_gfl->gfl_state = HV_GFL_NONE;
        opened_.push_back(reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata)->rf_ngid);
        const size_t released = requests("DELETE", lock) - before;
        to_clog();
        return released;
    }
};

TEST_F(C2LXlm, ALeaseHeldCloudLockOfTheOldGroupIdIsReleased)
{
    EXPECT_EQ(lock_releases(HV_GFL_INUSE), 1u) << log_.text();
}

TEST_F(C2LXlm, NoCloudLockIsReleasedWithoutOne)
{
    EXPECT_EQ(lock_releases(HV_GFL_NONE), 0u) << log_.text();
}

// Over a replaced file that is open through SMB, the replaced file's clone
// goes first; when it cannot, nothing of the rename is applied (reason 4).
TEST_F(C2L, ARenameOverAnOpenFileWhoseCloneCannotGoIsUndone)
{
    cloudsrv::Node tmp = cloud_file("~a.tmp", "older");
    open_smb(gid_, eid_, "a.txt", 0);
    // Open, but its clone is not there to delete.
    open_smb(parse(tmp.id), parse(tmp.entry_id), "~a.tmp", 1, false);
    const size_t fds = open_fds();
    int reason = 0;
    hv_txn_t *t = rename_to_tmp(&reason);
    EXPECT_EQ(reason, 4) << log_.text();
    EXPECT_TRUE(log_.has("Unlinking destination clone failed.")) << log_.text();
    const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
    EXPECT_EQ(text(h->rf_dgid), tmp.id);
    struct stat st {};
    EXPECT_NE(::stat(lns_of(h->rf_ngid, eid_).c_str(), &st), 0);
    EXPECT_EQ(stage_files(), 0u);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(plain_->fb_mvout.m_count + plain_->fb_mvin.m_count, 0u);
}

// A rename of the older form names the cloud file itself at its temporary
// name (no copy under a new group id): the cloud file is deleted and its
// cached data moves into the local namespace.
TEST_F(C2L, TheOlderFormIsADeleteOfTheCloudFile)
{
    rename_to_tmp();
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    std::filesystem::remove(lns_of(t->tx_mvin->m_cfp->mp_id, eid_));
    t->tx_mvin->m_cfp->mp_id = gid_;
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_TRUE(log_.has("rename_file CNS to LNS (/plain/a.txt => /plain/~a.tmp)")) << log_.text();
    EXPECT_FALSE(srv_->store().Find("/plain/a.txt").has_value());
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/"), 0u);
    EXPECT_EQ(requests("POST", "/api/v1/fs-content/"), 0u);
    EXPECT_EQ(slurp(lns_of(gid_, eid_)), "cloud bytes");
    char dp[HV_DATAPATH_BUFSZ];
    struct stat st {};
    EXPECT_NE(
        ::stat((std::string(hv_gctx->hvt_dcfs) + "/" + hv_datapath(dp, &gid_, &eid_)).c_str(), &st),
        0);
}

using C2LDeathTest = C2L;

TEST_F(C2LDeathTest, AnUndoThatCannotRemoveTheCopyStopsTheEngine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // The copy is in place when phase 0 stops; its removal and its
            // way back to the stage both fail.
            ov_logfp = stderr;
            ov_logfunc = nullptr;
            ov_crash_arm(HV_CP_RF_C2L_COPIED, EIO);
            ov_fault_set_callback(
                [](const ov_fault_call_t *c, void *) -> int {
                    if (c->kind != OV_FAULT_RENAME)
                        return 0;
                    if (c->after && c->fd == hv_gctx->hvt_stage_fd) {
                        // The copy just placed turns into what no unlink takes.
                        const std::string p = std::string(hv_gctx->hvt_lns) + "/" + c->name;
                        std::filesystem::remove(p);
                        std::filesystem::create_directories(p + "/busy");
                        return 0;
                    }
                    return !c->after && c->fd == hv_gctx->hvt_lns_fd ? EIO : 0;
                },
                nullptr);
            int reason = 0;
            rename_to_tmp(&reason);
        },
        "Exiting HV as it cannot undo mdfs operations of RF txn");
}

TEST_F(C2L, TheCloudToLocalPushIsAnUploadOfTheCopyOrADeleteInTheOldForm)
{
    rename_to_tmp();
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    // The upload's cloud-to-local completion decides the result.
    EXPECT_EQ(push(t), 4101u) << log_.text();
    EXPECT_TRUE(log_.has("rename_file CNS to LNS (/plain/a.txt => /plain/~a.tmp)")) << log_.text();
    EXPECT_TRUE(log_.has("rename_file(/plain/a.txt => /plain/~a.tmp) got transformed to "
                         "upload_file on dst parent."))
        << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_RF_CNS2LNS);
    EXPECT_EQ(requests("POST", "/api/v1/fs/ids/"), 0u);
    EXPECT_EQ(requests("POST", "/api/v1/fs-content/"), 0u);
    // The copy in the local namespace took over: its record says so, the
    // transaction keeps no move record and is let go.
    EXPECT_TRUE(log_.has("Updating xattr of LNS object")) << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_KEPT_LNS);
    EXPECT_FALSE(t->tx_flags & HV_TXN_PDFAILED);
    EXPECT_EQ(t->tx_mcount.load(), 0u);
}

// A cloud-to-local completion whose move into the local namespace fails
// keeps both records, marked, for the replay.
TEST_F(C2L, ACloudToLocalCompletionThatCannotMoveTheDataFailsAndKeepsBothRecords)
{
    rename_to_tmp();
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    hv_mimo_t *in = t->tx_mvin, *out = t->tx_mvout;
    ASSERT_TRUE(in && out);
    // The copy's recovery record cannot be written.
    static int (*inner)(const char *, hv_rcvry_xattr_t *);
    inner = hv_host.HvSetRcvryXattr;
    hv_host.HvSetRcvryXattr = [](const char *p, hv_rcvry_xattr_t *x) -> int {
        return strstr(p, hv_gctx->hvt_lns) == p ? EIO : inner(p, x);
    };
    const ov_u32 rc = push(t);
    hv_host.HvSetRcvryXattr = inner;
    EXPECT_EQ(rc, 4094u) << log_.text();
    EXPECT_TRUE(log_.has("Failed to push DCFS object")) << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_PDFAILED);
    EXPECT_EQ(t->tx_mcount.load(), 2u);
    EXPECT_TRUE(in->m_flags & HV_MIMO_C2L_FAILED);
    EXPECT_TRUE(out->m_flags & HV_MIMO_C2L_FAILED);
    // The replay's second run completes it.
    t->tx_flags |= HV_TXN_REPLAYED;
    EXPECT_EQ(hv_clog_uf_cns2lns_process_pushdone(t), 4101u) << log_.text();
    EXPECT_EQ(t->tx_mcount.load(), 0u);
}

// A rename made into an upload whose file goes to the SNS store: the
// recovery record takes the rename's destination and the new parent.
TEST_F(RenPush, ARenameMadeIntoAnUploadTakesItsDestinationIntoTheSnsStore)
{
    hv_fbuf_t *sub = cloud_folder("sub", 240);
    new_file(plain_, "n.txt", 7, "sns bytes");
    rename_file("/plain/n.txt", "/plain/sub/m.txt");
    hv_txn_t *t = one();
    ASSERT_NE(t, nullptr);
    t->tx_flags |= HV_TXN_TRANSFORMED;
    const cfs_id_t gid = t->tx_mvin->m_cfp->mp_id, eid = t->tx_mvin->m_cfp->mp_rev;
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid, &eid);
    const std::string from = std::string(hv_gctx->hvt_transient) + "/" + dp;
    std::filesystem::create_directories(std::filesystem::path(from).parent_path());
    std::ofstream(from, std::ios::binary) << "sns bytes";
    hv_rcvry_xattr_t x{};
    x.rcvry_path = const_cast<char *>("/plain/n.txt");
    x.rcvry_pfid = plain_fid_;
    x.rcvry_gid = gid;
    x.rcvry_eid = eid;
    x.rcvry_gstate = HV_MSTATE_TRANSIENT;
    ASSERT_EQ(hv_rcvry_set_xattr(from.c_str(), &x), 0);
    ASSERT_EQ(hv_rfloc_add(&gid, &eid, HV_RFLOC_TRANSIENT, 0, __FILE_NAME__, __LINE__), 0);
    const ov_u64 sns0 = hv_gctx->hvt_snscnt;
    EXPECT_EQ(hv_clog_uf_sns_push(t), 0) << log_.text();
    EXPECT_TRUE(log_.has("as part of rename txn")) << log_.text();
    const std::string to = std::string(hv_gctx->hvt_sns) + "/" + dp;
    EXPECT_FALSE(std::filesystem::exists(from));
    ASSERT_TRUE(std::filesystem::exists(to));
    hv_rcvry_xattr_t *got = nullptr;
    ASSERT_EQ(hv_rcvry_get_xattr(to.c_str(), &got), 0);
    EXPECT_STREQ(got->rcvry_path, "/plain/sub/m.txt");
    EXPECT_EQ(hv_cfs_id_compare(&got->rcvry_pfid, &sub->fb_fid), 0);
    EXPECT_EQ(got->rcvry_gstate, (ov_u32)HV_MSTATE_SNS);
    EXPECT_EQ(got->rcvry_txid, t->tx_oid);
    hv_rcvry_free_xattr(got);
    int loc = 0;
    ov_u64 txid = 0;
    ov_u32 refs = 0;
    EXPECT_EQ(hv_rfloc_getinfo(&gid, &eid, &txid, &refs, &loc), 0);
    EXPECT_EQ(loc, HV_RFLOC_SNS);
    EXPECT_EQ(hv_gctx->hvt_snscnt, sns0 + 1);
}

// A file of the local namespace given a cloud name goes to the cloud as an
// upload, and push-done moves its data out of the local namespace: into the
// full-file store under the cloud's ids, or into lost+found when the cloud
// refuses the file. A stop after the recovery record names the cloud's ids
// is finished by the replay.
TEST_F(RenPush, ATemporaryFileGivenACloudNameLeavesTheLocalNamespace)
{
    hv_fbuf_t *lf = env_.add(env_.rootfb(), "lost+found", 5, HV_FB_NEVER_CLOUD, nullptr, true);
    ASSERT_NE(lf, nullptr);
    hv_gctx->hvt_lf_fb = lf;
    list(lf, {});
    struct Case {
        const char *what;
        int status;         // a scripted answer of the upload, 0 for none
        const char *crash;  // where push-done stops first
        const char *area;   // where the data ends
    } cases[] = {
        {"uploaded", 0, nullptr, "dcfs"},
        {"refused", 403, nullptr, "lf"},
        {"stopped after the record", 0, HV_CP_UF_L2D_XATTR, "dcfs"},
    };
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const cfs_id_t gid = test_id(5300 + n), eid = test_id(5400 + n);
        const std::string tmp = "~t" + std::to_string(n) + ".tmp";
        const std::string name = "t" + std::to_string(n) + ".txt";
        hv_mimo_t *m = pending(plain_, tmp.c_str(), HV_MSTATE_LNS, gid, eid);
        m->m_flags |= HV_MIMO_CREATE | HV_MIMO_TMPFILE;
        char dp[HV_DATAPATH_BUFSZ];
        hv_datapath(dp, &gid, &eid);
        ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_lns_fd, dp, -1), 0);
        const std::string f = std::string(hv_gctx->hvt_lns) + "/" + dp;
        std::ofstream(f, std::ios::binary) << "tmp bytes";
        hv_rcvry_xattr_t x{};
        const std::string tpath = "/plain/" + tmp;
        x.rcvry_path = const_cast<char *>(tpath.c_str());
        x.rcvry_pfid = plain_fid_;
        x.rcvry_gid = gid;
        x.rcvry_eid = eid;
        x.rcvry_gstate = HV_MSTATE_LNS;
        ASSERT_EQ(hv_rcvry_set_xattr(f.c_str(), &x), 0);
        ASSERT_EQ(hv_rfloc_add(&gid, &eid, HV_RFLOC_LNS, 0, __FILE_NAME__, __LINE__), 0);
        rename_file(tpath, "/plain/" + name);
        hv_txn_t *t = one();
        ASSERT_NE(t, nullptr);
        if (c.status != 0)
            srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs-content/", c.status));
        if (c.crash != nullptr)
            ov_crash_arm(c.crash, EIO);
        const ov_u64 lns0 = hv_gctx->hvt_lnscnt;
        const ov_u32 rc = push(t);
        ov_fault_reset();
        auto node = srv_->store().Find("/plain/" + name);
        cfs_id_t ng{}, ne{};
        if (node) {
            ng = parse(node->id);
            ne = parse(node->entry_id);
        }
        if (c.crash != nullptr) {
            EXPECT_EQ(rc, 4094u) << log_.text();
            ASSERT_TRUE(node.has_value());
            t->tx_flags |= HV_TXN_REPLAYED;
            bool npc = false, reinc = false;
            EXPECT_EQ(
                hv_clog_uf_process_pushdone(t, &ng, &ne, &plain_fid_, &npc, &reinc, nullptr, 4096),
                4096u)
                << log_.text();
        } else if (c.status != 0) {
            EXPECT_GE(rc, 0x5000u) << log_.text();
            EXPECT_LE(rc, 0x5fffu);
            EXPECT_TRUE(t->tx_flags & HV_TXN_LOSTFOUND);
            EXPECT_FALSE(node.has_value());
        } else {
            EXPECT_EQ(rc, 4096u) << log_.text();
        }
        // The first run's failure stays marked for the replay's caller.
        EXPECT_EQ((t->tx_flags & HV_TXN_PDFAILED) != 0, c.crash != nullptr);
        EXPECT_FALSE(std::filesystem::exists(f)) << "left in the local namespace";
        if (strcmp(c.area, "dcfs") == 0) {
            const std::string to = std::string(hv_gctx->hvt_dcfs) + "/" + hv_datapath(dp, &ng, &ne);
            EXPECT_TRUE(std::filesystem::exists(to));
            hv_rcvry_xattr_t *got = nullptr;
            ASSERT_EQ(hv_rcvry_get_xattr(to.c_str(), &got), 0);
            EXPECT_STREQ(got->rcvry_path, ("/plain/" + name).c_str());
            EXPECT_EQ(hv_cfs_id_compare(&got->rcvry_gid, &ng), 0);
            EXPECT_EQ(got->rcvry_gstate, (ov_u32)HV_MSTATE_DCFS);
            hv_rcvry_free_xattr(got);
            int loc = 0;
            ov_u64 txid = 0;
            ov_u32 refs = 0;
            EXPECT_EQ(hv_rfloc_getinfo(&ng, &ne, &txid, &refs, &loc), 0);
            EXPECT_EQ(loc, HV_RFLOC_DCFS);
            EXPECT_EQ(hv_gctx->hvt_lnscnt, lns0 - 1);
        } else {
            hv_datapath(dp, &gid, &eid);
            EXPECT_TRUE(std::filesystem::exists(std::string(hv_gctx->hvt_lf_dcfs) + "/" + dp));
            cfs_cffl_t *cf = nullptr;
            ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, HV_CFFL_FILE), 0);
            int listed = 0;
            for (cfs_path_t *e = hv_get_first_cfp(cf); e; e = hv_get_next_cfp(cf, e))
                listed += hv_cfs_id_compare(&e->mp_id, &gid) == 0;
            hv_free_cffl(&cf);
            EXPECT_EQ(listed, 1);
        }
        n++;
    }
    hv_gctx->hvt_lf_fb = nullptr;
}

}  // namespace
