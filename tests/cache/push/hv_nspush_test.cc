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
#include "hv_bmap.h"
#include "hv_cdlog.h"
#include "hv_cffl_api.h"
#include "hv_crashdriver.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_jimage.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_nslog.h"
#include "hv_nspush.h"
#include "hv_push_env.h"
#include "hv_storecheck.h"
#include "hv_testhost_posix.h"
#include "hv_testhost_push.h"

namespace {

using hvjimage::test_id;
using hvptest::CM_NS;
using hvptest::CM_S;
using hvptest::lower;
using hvptest::own;
using hvptest::parse;
using hvptest::PushEnv;
using hvptest::set_paths;
using hvptest::text;

// Used on the captured log text. An empty `part` is found in every text, so a check with an empty
// string would prove nothing.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A host callback scripted by a test: the cloud's answer to a folder
// creation, with the ids and the name it gives.
struct CdAnswer {
    // The defaults describe a plain success: code 4096, no new parent and no new name. A test
    // resets g_cd to CdAnswer{} first and then sets just the parts its case needs, since g_cd is
    // global and outlives a test.
    ov_u32 rcode = 4096;
    cfs_id_t fid{}, pfid{};
    std::string name;
    int calls = 0;
} g_cd;

// Takes the place of the host's create-folder callback. The result code goes into request slot 0
// of the context and the ids and name into the operation's out part; those are what the push-done
// then works from.
void scripted_create(hv_api_ctx *ctx, hv_opinfo *, hv_cdop *op)
{
    g_cd.calls++;
    hv_cfsreq_t *s = &ctx->ctx_cfs.cfs_req[0];
    strcpy(s->req_id, "scripted");
    s->req_res.res_status = 201;
    s->req_res.res_rcode = g_cd.rcode;
    op->cdop_out.cdo_cfid = g_cd.fid;
    // A null parent id leaves cdo_pfid as the caller had it, which stands for a parent the cloud
    // did not renumber. The new folder's id is copied without such a test, so a case that leaves
    // g_cd.fid null hands back a null id.
    if (!hv_cfs_id_is_null(&g_cd.pfid))
        op->cdop_out.cdo_pfid = g_cd.pfid;
    // An empty name likewise leaves cdo_cfname alone. A longer name than HV_CFNAME_LEN - 1 would
    // be cut by snprintf.
    if (!g_cd.name.empty())
        snprintf(op->cdop_out.cdo_cfname, HV_CFNAME_LEN, "%s", g_cd.name.c_str());
}

// The operation and path of the latest delete callback. Each call overwrites them, so a test has
// to compare them before it pushes again.
int g_dan_op = 0;
std::string g_dan_path;
// Sends nothing: it records what the engine would have asked for and answers 4096 in slot 0, so
// the push goes on as if the cloud had taken the delete.
void capture_delete(hv_api_ctx *ctx, hv_opinfo *, hv_dfin *, hv_dan_params *dan)
{
    g_dan_op = dan->op;
    g_dan_path = dan->filepath;
    hv_cfsreq_t *s = &ctx->ctx_cfs.cfs_req[0];
    strcpy(s->req_id, "scripted");
    s->req_res.res_rcode = 4096;
}

// Fixture for one operation's way to the cloud. mkdir, delete_file and delete_folder journal a row
// and raise committed_; to_clog or one turns the committed rows into cloud-log transactions; push
// processes one of them. The cached tree and the server's store are built side by side with the
// same ids, so a test can compare both ends afterwards.
class NsPush : public PushEnv {
protected:
    void SetUp() override
    {
        // The order matters here. The server comes before the cached folders because "plain" is
        // cached under the id the server gave it, and the logs start last, when the tree, the
        // purgatory and the push callbacks are in place for their workers.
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
        // Published globally as well as kept in purg_, because the engine finds the purgatory
        // through hv_gctx and not through the fixture.
        hv_gctx->hvt_purge_fb = purg_;
        list(plain_, {});
        // plain_ is refreshed at teardown for every test. A test whose push leaves a move-in or
        // move-out on another folder adds that folder itself.
        folders_ = {plain_};
        // Done in SetUp, before the test bodies, so that a body may afterwards replace a single
        // hv_host callback with a scripted one.
        hvtest::use_cloud_push(srv_->BaseURL());
        // The stages' DEBUG lines, set before any worker reads the level.
        ov_debug = 2;
        start_logs(64, 512);
    }
    void TearDown() override
    {
        // The refresh that retires what the cloud confirmed.
        for (hv_fbuf_t *fb : folders_) {
            // The refresh works on the folder's pending moves, which the tests also change under
            // fb_lock.
            ov::LockGuard g(&fb->fb_lock);
            hv_purge_mimo_refresh(fb, HV_MIMO_DROP_ALL);
        }
        // The engine is put into its shutdown mode before the log system stops, and the base
        // fixture goes last because the logs still refer to its store. The debug level is reset
        // after that, when no worker can be reading it.
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        hv_log_system_deinit();
        PushEnv::TearDown();
        ov_debug = 0;
    }
    void fill_priv(hv_logpriv_t *lp)
    {
        // Fixed values, so that a test can rebuild the expected record byte for byte. The memset
        // fills the whole array and leaves no terminator; the first create test expects 31 letters
        // P in the record.
        lp->p_origin = 1;
        memset(lp->p_procname, 'P', sizeof(lp->p_procname));
        lp->p_drvid = test_id(9);
    }
    static std::string dir_of(hv_fbuf_t *fb)
    {
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(fb, p, sizeof(p), nullptr);
        // The root is returned as an empty string so that callers can append "/" and a name: the
        // root gives "/New" and not "//New", while /plain gives "/plain/New".
        return strcmp(p, "/") == 0 ? "" : p;
    }
    std::string md(const std::string &canon) const
    {
        // Expects the canonical, lower-case form of the path, as the metadata tree holds its
        // directories under it: a folder "New" in /plain is at /plain/new.
        return std::string(hv_gctx->hvt_mdfs) + canon;
    }
    // The (empty) data file of a new file's upload in the transient area.
    static void transient_data(const cfs_id_t &gid, const cfs_id_t &eid)
    {
        char dp[HV_DATAPATH_BUFSZ];
        const std::filesystem::path p =
            std::filesystem::path(hv_gctx->hvt_transient) / hv_datapath(dp, &gid, &eid);
        std::filesystem::create_directories(p.parent_path());
        // Creating the stream and closing it is enough to leave an empty file. The stat afterwards
        // goes through the engine's own lookup, which proves the path was built as the engine
        // builds it.
        std::ofstream(p).close();
        ASSERT_EQ(hv_transient_stat(&gid, &eid, false), 0) << p;
    }
    // Journals an operation as the frame does; `local` is its local effect.
    hv_txn_t *journal(hv_logpriv_t *lp, const std::string &path, const std::function<void()> &fill,
                      const std::function<void()> &local = nullptr)
    {
        hv_log_typhdr_t th{};
        // The space is reserved before anything changes, for the path and its terminator:
        // "/plain/New" has 10 characters and asks for 11.
        EXPECT_EQ(hv_ulog_reserve(lp, path.size() + 1, &th), 0);
        EXPECT_EQ(hv_ulog_precommit(lp), 0) << log_.text();
        // `fill` has to run between the precommit and the add. The precommit resolves the path and
        // sets what `fill` may read, such as the parent folder; the add turns the finished fields
        // into the log record, so later changes would miss it.
        fill();
        ov_u64 id = 0;
        EXPECT_EQ(hv_ulog_add(lp, &th, &id), 0);
        // The record is flushed before the local effect runs. With the order reversed, a stop in
        // between would leave a change on disk that no log row explains.
        EXPECT_EQ(hv_ulog_idflush(id), 0);
        if (local)
            local();
        int reason = 0;
        EXPECT_EQ(hv_ulog_postcommit_phase0(lp, &reason), 0);
        // The transaction pointer is read before phase 1, and lp is not touched after that phase.
        hv_txn_t *t = lp->p_txnp;
        hv_ulog_postcommit_phase1(lp);
        // to_clog passes this count on as the number of rows to expect, so every path that commits
        // a row has to raise it.
        committed_++;
        return t;
    }
    // A folder `name` made in `pfb` through the create-folder row, its local
    // id made of `ino`.
    hv_txn_t *mkdir(hv_fbuf_t *pfb, const std::string &name, ov_u64 ino, bool tmp = false)
    {
        // The create row is filled in two parts. What the precommit needs (paths, id, inode,
        // permissions and the move-in) is set here; what depends on the resolved parent waits for
        // the fill callback. The directory itself is made last, under its lower-case path.
        const std::string path = dir_of(pfb) + "/" + name;
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_CREATE_DIR);
        fill_priv(lp);
        hv_cdlog_t *cd = hv_cdlog_of(lp);
        cd->cd_type = HV_NSOP_REST;
        set_paths(&cd->cd_paths, path, tmp);
        // The local id depends on `ino` alone in these tests, so a test finds the folder again by
        // making the id from the same number: mkdir(plain_, "gone", 502) is later looked up with
        // hv_cfs_create_local_id(&gone, 502). Two folders of one test therefore need different
        // numbers.
        hv_cfs_create_local_id(&cd->cd_nfbi.fbin_fid, ino);
        cd->cd_nfbi.fbin_inode = ino;
        cd->cd_nfbi.fbin_perms = HV_PERM_EDITOR;
        // Room for the name and its terminator; the record cannot grow later.
        hv_mimo_t *m = hv_mimo_get(name.size() + 1);
        cd->cd_mvin = m;
        return journal(
            lp, path,
            [&] {
                own(m);
                cfs_path_t *c = m->m_cfp;
                c->mp_flags |= HV_CFP_DIR;
                c->mp_id = cd->cd_nfbi.fbin_fid;
                // mp_reclen less HV_CFP_FIXED is the room the record has for its name, so the copy
                // cannot run past the record.
                snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", name.c_str());
                // cd_pfb is set by the precommit, which is why this line sits in the callback.
                // Read before that, it would not yet name a parent.
                m->m_pfid = cd->cd_pfb->fb_fid;
                m->m_state = tmp ? HV_MSTATE_LNS : HV_MSTATE_TRANSIENT;
            },
            [&] { ::mkdir(md(lower(path)).c_str(), 0700); });
    }
    hv_txn_t *delete_file(const std::string &path)
    {
        // Journals a file delete without a local effect. The helper fills in just the ownership of
        // the move-out; its ids and state come from the engine, which finds them in the folder's
        // list or among its pending moves.
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_DELETE_FILE);
        fill_priv(lp);
        hv_dflog_t *df = hv_dflog_of(lp);
        df->df_type = HV_NSOP_REST;
        set_paths(&df->df_paths, path);
        // Sized for the last path component and its terminator. The path must contain a slash,
        // since strrchr gives null without one and the + 1 would then point nowhere.
        hv_mimo_t *m = hv_mimo_get(strlen(strrchr(path.c_str(), '/') + 1) + 1);
        df->df_mvout = m;
        return journal(lp, path, [&] { own(m); });
    }
    hv_txn_t *delete_folder(const std::string &path)
    {
        // Unlike a file delete, this one has a local effect: the folder buffer moves into the
        // purgatory, keeping its id but losing its old path. Log lines written at the push may
        // therefore name the folder by its id text.
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_DELETE_DIR);
        fill_priv(lp);
        hv_ddlog_t *dd = hv_ddlog_of(lp);
        dd->dd_type = HV_NSOP_REST;
        set_paths(&dd->dd_paths, path);
        hv_mimo_t *m = hv_mimo_get(strlen(strrchr(path.c_str(), '/') + 1) + 1);
        dd->dd_mvout = m;
        // The operation's move into the purgatory, under the rename lock the
        // precommit took: the folder takes its id text as its name there.
        return journal(
            lp, path, [&] { own(m); },
            [&] {
                hv_rename_lock_t *lk = &dd->dd_renlk;
                hv_fbuf_t *fb = lk->re_fb;
                // The bucket is chosen by the path, so the folder leaves it before the rename and
                // joins again afterwards. Renamed in place, it would stay in a bucket where its
                // new path is not looked for.
                hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
                ASSERT_EQ(hv_fbuf_rename_path(fb, nullptr, text(fb->fb_fid).c_str()), 0);
                hv_fbadd2pbkt(fb, fb->fb_pbkt);
                hv_fbuf_set_parent(fb, lk->re_dpfb);
                // The pre-push reads this flag on the folder and on its ancestors to decide
                // whether an operation still matters to the cloud.
                fb->fb_flags.fetch_or(HV_FB_USER_DELETED);
            });
    }
    // The committed operations copied into the cloud log, as the user-log
    // worker does; their cloud-log transactions in order.
    std::vector<hv_txn_t *> to_clog()
    {
        // The fixture's count is handed over and then set to zero, so a later call returns just
        // the rows journaled since. Calling mkdir twice and then to_clog gives two transactions,
        // in the order they were journaled.
        std::vector<hv_txn_t *> out = hvptest::to_clog(committed_);
        committed_ = 0;
        return out;
    }
    hv_txn_t *one()
    {
        // For tests that journaled exactly one row since the last call. With no transaction the
        // expectation fails and null is returned, so the caller's own check can stop the test
        // before v[0] is read.
        std::vector<hv_txn_t *> v = to_clog();
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? nullptr : v[0];
    }
    ov_u32 push(hv_txn_t *t)
    {
        // Returns the result code of the whole step, pre-push through push-done. In the tests 4096
        // is a pushed operation, 4095 one reduced without a request, 4097 a lost+found placement,
        // 4098 a creation under a name the cloud chose, 4101 an operation in the local namespace
        // and 4094 a failed push-done. 0x6001 is retried, 0x5000 is final. The statistics are
        // dropped.
        hv_txstat_t s{};
        return hv_clog_do_process(t, &s);
    }
    size_t requests(const std::string &method)
    {
        // Counts over the server's whole life, so a test that pushes more than once compares with
        // a running total or with a count taken before. Folders and files put straight into the
        // store do not show up here; SetUp's /plain leaves the POST count at zero.
        size_t n = 0;
        for (const auto &r : srv_->Requests())
            n += r.method == method;
        return n;
    }
    // The first request slot of hv_api_lctx, for reading what the last push left there. The
    // request id "None" shows that an operation was answered without asking the cloud.
    const hv_cfsreq_t &slot0() const { return hv_api_lctx.ctx_cfs.cfs_req[0]; }
    // A cloud folder `name` in /plain, cached with an empty list.
    hv_fbuf_t *cloud_folder(const std::string &name, ov_u64 ino)
    {
        // The store makes the folder first, since the cached one must carry the id the server will
        // be asked about. Its null revision and the last argument of entry mark the list record as
        // a folder's.
        auto f = srv_->store().MakeFolder("/plain/" + name);
        EXPECT_EQ(f.status, 201);
        cfs_id_t id = parse(f.node.id);
        hv_fbuf_t *fb = env_.add(plain_, name.c_str(), ino, 0, &id, true);
        list(fb, {});
        plain_list_.push_back(entry(name, id, cfs_id_t{}, true));
        // The list is written as a whole each time, so plain_list_ gathers every entry made so
        // far. Writing just the new entry would drop the earlier ones from /plain.
        list(plain_, plain_list_);
        return fb;
    }
    // A cloud file `name` in /plain, on its list.
    cloudsrv::Node cloud_file(const std::string &name, const std::string &bytes)
    {
        auto f = srv_->store().PutFile("/plain/" + name, bytes);
        // Either success code is accepted, for a new file or one stored over an existing name.
        EXPECT_TRUE(f.status == 200 || f.status == 201) << f.status;
        plain_list_.push_back(entry(name, parse(f.node.id), parse(f.node.entry_id)));
        // entry() is not given a size, so it is set on the record before the list is written.
        plain_list_.back().size = bytes.size();
        list(plain_, plain_list_);
        return f.node;
    }
    // Looks a folder up by id and gives the reference back at once, so the pointer is good for
    // checks while the cache keeps the folder, not for holding on to. The default flags also find
    // deleted and orphaned folders. Null means no folder has the id, which is how tests prove one
    // is gone.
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
        // The data path has directories derived from the ids, and openat does not create them.
        // `dirfd` picks the area, so the same ids can be written to the file store, the local
        // namespace or lost+found.
        ASSERT_EQ(hv_datapath_create_folders(dirfd, dp, -1), 0);
        int fd = openat(dirfd, dp, O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        ::close(fd);
    }

    // Caches a lost+found that never goes to the cloud and publishes it where the engine looks for
    // it. It has to exist before a push that may place a folder there. The empty list gives later
    // placements something to add to.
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
        // Reads the list from disk and not from the cache, so it sees what a restart would see. It
        // returns a count rather than a yes or no because a placement run twice could list the
        // folder twice. `path` must be in its canonical lower-case form.
        cfs_cffl_t *cf = nullptr;
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, path.c_str(), &cf, HV_CFFL_FILE), 0);
        int n = 0;
        // Without a list the loop does not start and the count stays 0.
        for (cfs_path_t *c = cf ? hv_get_first_cfp(cf) : nullptr; c; c = hv_get_next_cfp(cf, c))
            n += hv_cfs_id_compare(&c->mp_id, &id) == 0;
        hv_free_cffl(&cf);
        return n;
    }
    // A create-folder transaction as the start-up replay rebuilds it.
    struct Replayed {
        // Holds just a move-in and the replay flag; everything else is zero, so there is no log
        // record and no move-out. It lets a test run a single push-done step a second time without
        // a restart.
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
        // Releases whatever tx_mvin points to at the end, so the step under test must not have
        // released the record itself.
        ~Replayed() { hv_mimo_put(t.tx_mvin); }
    };

    std::unique_ptr<cloudsrv::CloudServer> srv_;
    cfs_id_t plain_fid_{};
    hv_fbuf_t *plain_ = nullptr, *purg_ = nullptr;
    // The entries of /plain's list as last written, kept so that each addition can write the full
    // list again.
    std::vector<hvcfflimage::Record> plain_list_;
    // Folders whose pending moves TearDown retires. The pointers are not references, so a folder
    // added here has to stay cached until then.
    std::vector<hv_fbuf_t *> folders_;
    ov_u32 committed_ = 0;
};

// ---- create folder ----

TEST_F(NsPush, CreatedFolderTakesTheCloudIdAndWritesItsEmptyList)
{
    // Follows a creation from the journaled row to the cloud and back. The row is first compared
    // byte for byte with one built independently from the same values, then the push must replace
    // the local id by the cloud's in the cache, on disk and in the move-in.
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
    // The list is found under the lower-case path while its header keeps the spelling "New": the
    // name used for lookups and the name shown are stored separately.
    ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, "/plain/new", &cf, HV_CFFL_FILE), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cf->cf_fid, &nfid), 0);
    EXPECT_STREQ(cf->cfh_name, "New");
    hv_free_cffl(&cf);
    // The move-in stays, pushed under the new id, until the parent's refresh.
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_EQ(t->tx_mvin->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(hv_cfs_id_compare(&t->tx_mvin->m_cfp->mp_id, &nfid), 0);
    EXPECT_FALSE(t->tx_flags & HV_TXN_COMPLETED);
    // The confirmed move-in is still waiting on /plain, and the new folder is refreshed at
    // teardown along with it.
    folders_.push_back(fb);
}

TEST_F(NsPush, CreatedFolderDeletedAgainIsReducedUnlessItsSubtreeHasChanges)
{
    // Two folders with the same fate except for one pending child. The reduction needs both
    // conditions, a deleted folder and an empty subtree, so "gone" is dropped without a request
    // and "busy" is created in the cloud although it is deleted.
    mkdir(plain_, "gone", 502);
    mkdir(plain_, "busy", 503);
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), 2u);
    cfs_id_t gone, busy;
    hv_cfs_create_local_id(&gone, 502);
    hv_cfs_create_local_id(&busy, 503);
    // Set by hand, with no delete row journaled, so that the creation's pre-push alone is under
    // test.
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
    auto node = srv_->store().Find("/plain/busy");
    // The push replaced the local id, so the folder is looked up again by the id the cloud gave
    // it. The pending child is dropped through that buffer.
    hv_fbuf_t *nb = byfid(parse(node->id));
    ASSERT_NE(nb, nullptr);
    drop_pending(nb, p);
    folders_.push_back(nb);
}

TEST_F(NsPush, ACloudAssignedNameMarksTheMoveAndNamesTheList)
{
    // The cloud may store a folder under another name than the one asked for. The scripted answer
    // gives "named (1)" with code 4098; a plain server answer would not.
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
    // The list stays at /plain/named, since the directory was made under the local name and is not
    // moved by the push-done. Just the name in its header becomes the cloud's.
    ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, "/plain/named", &cf, HV_CFFL_FILE), 0);
    EXPECT_STREQ(cf->cfh_name, "named (1)");
    hv_free_cffl(&cf);
    folders_.push_back(byfid(test_id(600)));
}

TEST_F(NsPush, ANewIdAlreadyCachedMergesTheOldFolderIntoIt)
{
    // The push-done needs somewhere to put the replaced folder, so the orphanage is cached and
    // published before the push.
    hv_fbuf_t *orph = env_.add(env_.rootfb(), "orphanage", 5, HV_FB_ORPHANED, nullptr, false);
    hv_gctx->hvt_orphan_fb = orph;
    hv_fbuf_t *known = cloud_folder("known", 700);
    hv_host.HvPushCreateFolderCFS_C = scripted_create;
    g_cd = CdAnswer{};
    // The answer reuses the id of a folder that is cached already. The new folder cannot take it
    // as well, because ids are the key for lookups, so one of the two has to give way.
    g_cd.fid = known->fb_fid;
    mkdir(plain_, "again", 505);
    cfs_id_t old;
    hv_cfs_create_local_id(&old, 505);
    // A change waiting inside the folder about to be replaced. It must not be lost with it: after
    // the push, `known` holds one move-in, which is this record, and it is dropped from there and
    // not from the old folder.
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
    // The parent lies in lost+found and is flagged as never going to the cloud. The push places
    // the new folder in the parent's list and answers 4097 without a request.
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
    // Run directly and not through push, because the first run has completed the transaction. A
    // result of 0 with a count of still 1 shows the step looks for the entry before adding it.
    EXPECT_EQ(hv_clog_cd_lf_push(&r.t), 0);
    EXPECT_EQ(listed_in("/lost+found/held", fid), 1);
}

TEST_F(NsPush, ARootPlacementNamesTheFolderByItsId)
{
    // Here the parent is an ordinary cloud folder, so the created folder itself has to move to the
    // root of lost+found. Its id text becomes its name there, which keeps two folders called
    // "stray" from different parents apart.
    hv_fbuf_t *lf = make_lf();
    mkdir(plain_, "stray", 507);
    hv_txn_t *t = one();
    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, 507);
    // Sets the outcome as a push would have left it, then calls the post-push alone. The ids are
    // passed unchanged because no cloud answer gave new ones.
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
    // The directory has to be gone from its old place as well as present in the new one; a copy in
    // both would make the folder reachable twice.
    EXPECT_NE(::stat(md("/plain/stray").c_str(), &st), 0);
    EXPECT_EQ(listed_in("/lost+found", fid), 1);
    // Creating the folder raised the parent's link count, and moving it out takes that back.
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
    // Set after the row reached the cloud log and before its post-push, the point where a user
    // could still delete the folder. The transaction then completes without the lost+found mark,
    // and no entry is written for a folder that is already on its way out.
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
    // After a confirmed delete the move-out stays first on the parent's list. It keeps the old
    // entry hidden if a list fetched before the delete still names the folder, until a refresh
    // retires it. fb_cdonetxid records how far the folder's operations are done.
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
    EXPECT_TRUE(
        has(log_.text(), "delete_folder of " + text(loc) + " got reduced as folder is local-only"))
        << log_.text();
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(requests("DELETE"), 0u);

    // A parent deleted before the push.
    hv_fbuf_t *up = cloud_folder("up", 730);
    cfs_id_t low_id = test_id(731);
    // Cached and listed but not made in the server's store; the push is expected to stop before
    // the server could notice.
    hv_fbuf_t *low = env_.add(up, "low", 732, 0, &low_id, true);
    list(up, {entry("low", low_id, cfs_id_t{}, true)});
    list(low, {});
    delete_folder("/plain/up/low");
    t = one();
    // Flagged after the row is in the cloud log, so the delete itself was journaled under a live
    // parent and just the push sees the ancestor gone.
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
    // Clears the flag again, as the deletion was simulated and nothing moved the folder to the
    // purgatory.
    up->fb_flags.fetch_and(~HV_FB_USER_DELETED);

    // A folder of the local namespace.
    hv_fbuf_t *tmp = cloud_folder("~t", 740);
    // This flag is what makes the folder count as one of the local namespace here. Its delete is
    // answered with 4101, and hvt_lnscnt falls from 3 to 2 because one local object is gone.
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
}

TEST_F(NsPush, FolderDeleteRetryAndRefusal)
{
    hv_fbuf_t *d = cloud_folder("r", 720);
    const cfs_id_t fid = d->fb_fid;
    delete_folder("/plain/r");
    hv_txn_t *t = one();
    // A 503 is worth another try: code 0x6001, the move-out stays at the head of the list and
    // PUSHDONE is not set, so the same transaction can be pushed again as it is.
    srv_->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/fs/ids/folder/", 503));
    EXPECT_EQ(push(t), 0x6001u);
    EXPECT_TRUE(has(log_.text(), "Folder r could not delete in the cloud with rcode 6001. "
                                 "Operation will be retried later."))
        << log_.text();
    EXPECT_EQ(t->tx_mvout, plain_->fb_mvout.m_ftnext);
    EXPECT_FALSE(t->tx_flags & HV_TXN_PUSHDONE);
    // A 403 will not change by retrying. The transaction completes with 0x5000 and gives up its
    // move-out, so the cloud folder can show up again, while the local buffer stays marked as
    // deleted.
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
    // Two deletes with opposite outcomes. The confirmed one keeps its move-out for the refresh,
    // the refused one loses it at once, so /plain ends with a count of 1 and not 0 or 2.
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
    // A rename that ends in the local namespace reaches the cloud as a delete of its source. The
    // callback still learns what the user did: a rename when source and target share a directory,
    // a move when they do not, as with /plain and /other.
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
        // The transaction points into `rec`, so both live in the same loop pass and the record is
        // there for as long as the push reads it.
        t.tx_logdata = rec.data();
        t.tx_loglen = rec.size();
        t.tx_flags = HV_TXN_TRANSFORMED;
        // Room for "a.txt", five characters, and the terminator.
        hv_mimo_t *m = hv_mimo_get(6);
        t.tx_mvout = m;
        hv_clog_df_push(&t);
        EXPECT_EQ(g_dan_op, c.op) << c.dst;
        EXPECT_EQ(g_dan_path, c.src);
        hv_mimo_put(m);
    }
}

}  // namespace

namespace {

// ---- the reductions of a file delete ----

TEST_F(NsPush, ALocalOnlyFileDeleteIsReducedAndItsBufferMarked)
{
    // The file was made locally and has not been uploaded, so the cloud has nothing to delete. The
    // push drops the request, completes the transaction and marks the cached buffer for eviction.
    const cfs_id_t gid = test_id(300), eid = test_id(301);
    hv_mimo_t *p = pending(plain_, "new.txt", HV_MSTATE_TRANSIENT, gid, eid);
    p->m_flags |= HV_MIMO_CREATE;
    hv_gbuf_t *gb = mkfile(plain_, "new.txt", gid, eid);
    ASSERT_NE(gb, nullptr);
    delete_file("/plain/new.txt");
    hv_txn_t *t = one();
    // delete_file does not set this state. It shows the engine took the move-out from the pending
    // creation and not from the cloud list, which is what the reduction rests on.
    ASSERT_EQ(t->tx_mvout->m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    EXPECT_EQ(push(t), 4095u);
    EXPECT_TRUE(has(log_.text(), "delete_file of /plain/new.txt got reduced as file is local-only"))
        << log_.text();
    EXPECT_EQ(requests("DELETE"), 0u);
    EXPECT_TRUE(gb->gb_flags.load() & HV_GB_EVICT_MARK);
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
    drop_pending(plain_, p);
}

TEST_F(NsPush, ADeleteFollowedByAnUploadOfTheSameNameIsReducedWithoutCleanup)
{
    // When a new file under the same name is waiting to be uploaded, its upload replaces the old
    // cloud file and the delete is redundant. The delete is answered 4095 and the pending move-in
    // gets HV_MIMO_REPLACES_DEL, which ties the removal to that upload.
    cloud_file("s.txt", "sss");
    cloudsrv::Node o = cloud_file("o.txt", "ooo");
    delete_file("/plain/s.txt");
    delete_file("/plain/o.txt");
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), 2u);
    // The new files, empty and not yet uploaded.
    hv_mimo_t *s = pending(plain_, "s.txt", HV_MSTATE_TRANSIENT, test_id(310), test_id(311));
    hv_mimo_t *on = pending(plain_, "o.txt", HV_MSTATE_TRANSIENT, test_id(312), test_id(313));
    transient_data(test_id(310), test_id(311));
    transient_data(test_id(312), test_id(313));
    for (hv_mimo_t *m : {s, on}) {
        m->m_flags |= HV_MIMO_CREATE;
        // A user-log id well above those of the two deletes, so the creation counts as the later
        // operation.
        m->m_utxid = 1000;
    }
    EXPECT_EQ(push(v[0]), 4095u);
    EXPECT_TRUE(has(log_.text(),
                    "delete_file of /plain/s.txt got reduced as file is uploaded with same name "
                    "again"))
        << log_.text();
    EXPECT_TRUE(s->m_flags & HV_MIMO_REPLACES_DEL);
    EXPECT_FALSE(v[0]->tx_flags & HV_TXN_PUSHDONE);
    EXPECT_EQ(requests("DELETE"), 0u);
    // Under an older cloud-to-local rename the delete still goes.
    EXPECT_EQ(hv_clog_do_delete_file(v[1], true), 4096u) << log_.text();
    EXPECT_FALSE(srv_->store().FindById(o.id).has_value());
    EXPECT_FALSE(on->m_flags & HV_MIMO_REPLACES_DEL);
    drop_pending(plain_, s);
    drop_pending(plain_, on);
}

// A file made again under the deleted name whose data is not in the
// transient area (its create never placed its file) is given up at its
// push, and a delete folded into it would go with it: the cloud would keep
// the deleted file. The delete goes to the cloud.
TEST_F(NsPush, ADeleteWhoseNameIsMadeAgainWithoutDataIsPushed)
{
    // The same setup as in the test above but without the call to transient_data. That one
    // difference turns the result from 4095 into 4096.
    const cloudsrv::Node old = cloud_file("s.txt", "sss");
    delete_file("/plain/s.txt");
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), 1u);
    hv_mimo_t *s = pending(plain_, "s.txt", HV_MSTATE_TRANSIENT, test_id(360), test_id(361));
    s->m_flags |= HV_MIMO_CREATE;
    s->m_utxid = 1000;
    EXPECT_EQ(push(v[0]), 4096u) << log_.text();
    EXPECT_FALSE(has(log_.text(), "uploaded with same name again")) << log_.text();
    EXPECT_EQ(requests("DELETE"), 1u);
    EXPECT_FALSE(srv_->store().FindById(old.id).has_value());
    EXPECT_FALSE(s->m_flags & HV_MIMO_REPLACES_DEL);
    drop_pending(plain_, s);
}

// A save through a temporary file: the deleted name is given again by a
// rename. A rename from a file the cloud holds unchanged goes by its id and
// the cloud refuses it onto a name it still holds: the delete goes first.
// A rename from a new file is pushed as its upload, which takes the place.
TEST_F(NsPush, ADeleteWhoseNameARenameGivesAgainIsPushedUnlessTheRenameUploads)
{
    // The two cases differ just in the state of the rename's source: a file the cloud already
    // holds gives 4096, a file still waiting in the transient area gives 4095.
    const struct {
        const char *name;
        ov_u32 src_state;
        ov_u32 rcode;
    } cases[] = {{"c.txt", HV_MSTATE_DCFS, 4096u}, {"n.txt", HV_MSTATE_TRANSIENT, 4095u}};
    std::vector<cloudsrv::Node> olds;
    for (const auto &c : cases) {
        olds.push_back(cloud_file(c.name, "old"));
        delete_file(std::string("/plain/") + c.name);
    }
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        const ov_u32 st = cases[i].src_state;
        // Source and target carry the same ids, as a rename moves an object and does not make a
        // new one. The data file is placed for both cases, so its presence cannot be what decides.
        hv_mimo_t *src = pending(plain_, ".~lock.tmp", st, test_id(370 + (int)i), test_id(380));
        hv_mimo_t *in = pending(plain_, cases[i].name, st, test_id(370 + (int)i), test_id(380));
        in->m_flags |= HV_MIMO_RENAME_IN;
        in->m_utxid = 1000;
        transient_data(test_id(370 + (int)i), test_id(380));
        hv_txn_t rt{};
        rt.tx_mvout = src;
        rt.tx_mvin = in;
        // The move-in leads to the rename transaction, and from there to the source record whose
        // state is examined. Without this link the push could not tell a renamed cloud file from a
        // renamed new one.
        in->m_cltxnp = &rt;
        const size_t deletes = requests("DELETE");
        EXPECT_EQ(push(v[i]), cases[i].rcode) << log_.text();
        const bool pushed = cases[i].rcode == 4096u;
        EXPECT_EQ(requests("DELETE"), deletes + (pushed ? 1 : 0));
        EXPECT_EQ(srv_->store().FindById(olds[i].id).has_value(), !pushed);
        // `rt` lives in this loop pass. The link back to it is cut, and its own pointers cleared,
        // before the two records are dropped.
        in->m_cltxnp = nullptr;
        rt.tx_mvout = rt.tx_mvin = nullptr;
        drop_pending(plain_, in);
        drop_pending(plain_, src);
    }
}

// A file made again under another spelling of the deleted name (another
// case, in ASCII or not) would become a new version under the old spelling,
// or sit beside the old file: the delete goes to the cloud.
TEST_F(NsPush, ADeleteWhoseNameIsMadeAgainSpelledOtherwiseIsPushed)
{
    const struct {
        // The second pair differs in the case of a letter outside ASCII, so a comparison that
        // folds or compares ASCII alone would not be enough to pass both.
        const char *old_name, *new_name;
    } cases[] = {{"Budget.txt", "buDgEt.txt"}, {"na\u00efve.txt", "NA\u00cfVE.txt"}};
    std::vector<cloudsrv::Node> olds;
    for (const auto &c : cases) {
        olds.push_back(cloud_file(c.old_name, "old"));
        delete_file(std::string("/plain/") + c.old_name);
    }
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), std::size(cases));
    // All new files are pending before the first push, so each delete has to find the one matching
    // its own name among several.
    std::vector<hv_mimo_t *> made;
    for (size_t i = 0; i < std::size(cases); i++) {
        hv_mimo_t *m = pending(plain_, cases[i].new_name, HV_MSTATE_TRANSIENT,
                               test_id(340 + (int)i), test_id(350 + (int)i));
        m->m_flags |= HV_MIMO_CREATE;
        m->m_utxid = 1000;
        made.push_back(m);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].new_name);
        EXPECT_EQ(push(v[i]), 4096u) << log_.text();
        EXPECT_FALSE(srv_->store().FindById(olds[i].id).has_value());
        EXPECT_FALSE(made[i]->m_flags & HV_MIMO_REPLACES_DEL);
    }
    EXPECT_FALSE(has(log_.text(), "uploaded with same name again")) << log_.text();
    EXPECT_EQ(requests("DELETE"), std::size(cases));
    for (hv_mimo_t *m : made)
        drop_pending(plain_, m);
}

// A file made again under the deleted name that a later rename or delete
// takes away before its upload never replaces the cloud file: the delete
// goes to the cloud.
TEST_F(NsPush, ADeleteWhoseNameIsMadeAgainAndTakenAwayBeforeItsUploadIsPushed)
{
    const cloudsrv::Node s = cloud_file("s.txt", "sss");
    const cloudsrv::Node o = cloud_file("o.txt", "ooo");
    delete_file("/plain/s.txt");
    delete_file("/plain/o.txt");
    std::vector<hv_txn_t *> v = to_clog();
    ASSERT_EQ(v.size(), 2u);
    // The new file is made at id 1000 and leaves at id 1001, once by a rename and once by a
    // delete. Looking at the creation alone would wrongly fold the old file's delete into an
    // upload that will not happen under this name.
    struct Case {
        const char *name;
        ov_u32 then;
    } cases[] = {{"s.txt", HV_MIMO_RENAME_OUT}, {"o.txt", HV_MIMO_DELETE}};
    std::vector<std::pair<hv_mimo_t *, hv_mimo_t *>> made;
    int n = 0;
    for (const Case &c : cases) {
        const cfs_id_t gid = test_id(320 + n), eid = test_id(330 + n);
        n++;
        hv_mimo_t *in = pending(plain_, c.name, HV_MSTATE_TRANSIENT, gid, eid);
        in->m_flags |= HV_MIMO_CREATE;
        in->m_utxid = 1000;
        // The later operation is built by hand as a move-out with the same ids as the move-in,
        // since it must be pending on the folder without having a transaction of its own.
        hv_mimo_t *out = hv_mimo_get(strlen(c.name) + 1);
        out->m_cfp->mp_flags = HV_CFP_FILE;
        out->m_cfp->mp_id = gid;
        out->m_cfp->mp_rev = eid;
        snprintf(out->m_cfp->mp_name, out->m_cfp->mp_reclen - HV_CFP_FIXED, "%s", c.name);
        out->m_state = HV_MSTATE_TRANSIENT;
        out->m_pfid = plain_->fb_fid;
        out->m_flags |= c.then;
        out->m_utxid = 1001;
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_add_mvout(plain_, out);
        }
        made.emplace_back(in, out);
    }
    EXPECT_EQ(push(v[0]), 4096u) << log_.text();
    EXPECT_EQ(push(v[1]), 4096u) << log_.text();
    EXPECT_FALSE(has(log_.text(), "uploaded with same name again")) << log_.text();
    EXPECT_EQ(requests("DELETE"), 2u);
    EXPECT_FALSE(srv_->store().FindById(s.id).has_value());
    EXPECT_FALSE(srv_->store().FindById(o.id).has_value());
    for (const auto &[in, out] : made) {
        EXPECT_FALSE(in->m_flags & HV_MIMO_REPLACES_DEL);
        {
            // The move-out is taken off the folder's list before its reference is given up; the
            // other way round, the list could point to a released record.
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_remove_mvout(plain_, out);
        }
        hv_mimo_put(out);
        drop_pending(plain_, in);
    }
}

// ---- moves into the local namespace ----

// Every recovery attribute the engine writes, by file.
std::map<std::string, hv_rcvry_xattr_t> g_xattrs;
// The path is copied here because the saved attribute holds just a pointer to it, and that memory
// belongs to the caller.
std::map<std::string, std::string> g_xpaths;
int keep_xattr(const char *fpath, hv_rcvry_xattr_t *x)
{
    // Keyed by the file the attribute was written on. The key therefore also tells when it was
    // written: an attribute under the old location was set before the move.
    g_xattrs[fpath] = *x;
    g_xpaths[fpath] = x->rcvry_path ? x->rcvry_path : "";
    return 0;
}

// Fixture for the single steps that bring a file into the local namespace. It builds one rename of
// /plain/c.txt to /plain/~c.tmp by hand, with mo_ for the cloud side and mi_ for the local side,
// and the tests call the steps directly without either log.
class LnsMove : public NsPush {
protected:
    void SetUp() override
    {
        NsPush::SetUp();
        g_xattrs.clear();
        g_xpaths.clear();
        // Set after the base SetUp, which installs the host's callbacks. The attributes are kept
        // in memory here, so nothing needs extended attributes on the test's file system.
        hv_host.HvSetRcvryXattr = keep_xattr;
        hvjimage::Op o;
        o.type = HV_LOG_RENAME_FILE;
        o.userid = 1001;
        o.username = "alice";
        o.optime = {CM_S, CM_NS};
        o.path = "/plain/c.txt";
        o.dpath = "/plain/~c.tmp";
        // Kept in a member because t_ points into its bytes for the whole test.
        rec_ = hvjimage::op_payload(o);
        t_.tx_logdata = rec_.data();
        t_.tx_loglen = rec_.size();
        t_.tx_flags = HV_TXN_RF_CNS2LNS;
        t_.tx_id = 41;
        // The two ids differ so that a check can tell them apart: the log names the transaction
        // 41:42, and the attribute records 42.
        t_.tx_oid = 42;
        mo_ = hv_mimo_get(6);
        mo_->m_pfid = plain_fid_;
        // Each id of the two records is different, so a field filled from the wrong source fails
        // its comparison and does not pass by chance.
        mo_->m_cfp->mp_id = test_id(400);
        mo_->m_cfp->mp_rev = test_id(401);
        mo_->m_state = HV_MSTATE_DCFS;
        mo_->m_ctyp = HV_CTYP_FULL;
        mi_ = hv_mimo_get(6);
        mi_->m_pfid = test_id(402);
        mi_->m_cfp->mp_id = test_id(403);
        mi_->m_cfp->mp_rev = test_id(404);
        mi_->m_pveid = test_id(405);
        mi_->m_altgid = test_id(406);
        mi_->m_alteid = test_id(407);
        mi_->m_altsize = 4096;
        t_.tx_mvout = mo_;
        t_.tx_mvin = mi_;
        // A starting value with room in both directions: a move into the local namespace makes it
        // 6, a removal makes it 4, and a step counted twice shows up as 7 or 3.
        hv_gctx->hvt_lnscnt = 5;
        // The replay reads an object's caching type from its region bitmaps.
        ASSERT_EQ(hv_bmap_init(), 0);
    }
    void TearDown() override
    {
        hv_bmap_deinit(false);
        // The fixture holds the records and releases them itself, so a test that puts them on a
        // folder's lists has to take them off before it ends.
        hv_mimo_put(mo_);
        hv_mimo_put(mi_);
        NsPush::TearDown();
    }
    std::string data_path(const char *area, const hv_mimo_t *m)
    {
        char dp[HV_DATAPATH_BUFSZ];
        // The path below the area depends just on the two ids. When both records have the same
        // ids, an object keeps its relative path and a move changes the area alone.
        return std::string(area) + "/" + hv_datapath(dp, &m->m_cfp->mp_id, &m->m_cfp->mp_rev);
    }
    static bool exists(const std::string &p)
    {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    }
    // The fields every move writes, from the move-in record and the rename
    // record.
    void expect_common(const hv_rcvry_xattr_t &x, const std::string &path)
    {
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pfid, &mi_->m_pfid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &mi_->m_cfp->mp_id), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_eid, &mi_->m_cfp->mp_rev), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pveid, &mi_->m_pveid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_altgid, &mi_->m_altgid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_alteid, &mi_->m_alteid), 0);
        EXPECT_EQ(x.rcvry_altsize, 4096u);
        EXPECT_EQ(x.rcvry_pfstate, 3u);
        // Equal to HV_MSTATE_LNS, the state the object will have after the move and not the one it
        // has when the attribute is written.
        EXPECT_EQ(x.rcvry_gstate, 5u);
        EXPECT_EQ(x.rcvry_uid, 1001u);
        EXPECT_STREQ(x.rcvry_usernm, "alice");
        EXPECT_EQ(x.rcvry_optime.tv_sec, CM_S);
        EXPECT_EQ(x.rcvry_optime.tv_nsec, CM_NS);
        EXPECT_EQ(x.rcvry_lmtime.tv_sec, CM_S);
        EXPECT_EQ(x.rcvry_txid, 42u);
        EXPECT_EQ(g_xpaths[path], "/plain/~c.tmp");
    }
    // The source fields name the cloud object an attribute came from. A step that keeps the
    // object's ids leaves them null; steps that give the object new ids fill them in.
    void expect_source(const hv_rcvry_xattr_t &x, bool set)
    {
        cfs_id_t z{};
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_spfid, set ? &plain_fid_ : &z), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_sgid, set ? &mo_->m_cfp->mp_id : &z), 0);
        EXPECT_EQ(x.rcvry_otxid, set ? 42u : 0u);
    }

    hvjimage::Bytes rec_;
    hv_txn_t t_{};
    hv_mimo_t *mo_ = nullptr, *mi_ = nullptr;
};

TEST_F(LnsMove, FullFileStoreObjectMovesWithItsAttributeAndIsCountedOnce)
{
    // The move-in names the object by its own ids here.
    mi_->m_cfp->mp_id = mo_->m_cfp->mp_id;
    mi_->m_cfp->mp_rev = mo_->m_cfp->mp_rev;
    write_file(hv_gctx->hvt_dcfs_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "data");
    EXPECT_EQ(hv_clog_df_dcfs_to_lns(&t_), 0) << log_.text();
    const std::string dcfs = data_path(hv_gctx->hvt_dcfs, mi_),
                      lns = data_path(hv_gctx->hvt_lns, mi_);
    EXPECT_FALSE(exists(dcfs));
    EXPECT_TRUE(exists(lns));
    // Found under the old path, which shows the attribute was written before the rename. A stop in
    // between then leaves a file that already says where it belongs.
    ASSERT_EQ(g_xattrs.count(dcfs), 1u);
    expect_common(g_xattrs[dcfs], dcfs);
    expect_source(g_xattrs[dcfs], false);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 6);
    // Run again by the replay: the move is found made.
    t_.tx_flags |= HV_TXN_REPLAYED;
    // The source is missing now and the target exists. With the replay flag set that counts as
    // done, and the count stays 6.
    EXPECT_EQ(hv_clog_df_dcfs_to_lns(&t_), 0);
    EXPECT_TRUE(exists(lns));
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 6);
}

TEST_F(LnsMove, BlockStoreObjectKeepsItsDataAndGetsItsSource)
{
    // The data is already in the local namespace area under the move-in's ids, so the step has no
    // file to move. It writes the attribute in place, with the source fields set, and counts the
    // object.
    write_file(hv_gctx->hvt_lns_fd, mi_->m_cfp->mp_id, mi_->m_cfp->mp_rev, "blk");
    EXPECT_EQ(hv_clog_blkfs_to_lns(&t_), 0) << log_.text();
    const std::string lns = data_path(hv_gctx->hvt_lns, mi_);
    ASSERT_EQ(g_xattrs.count(lns), 1u);
    expect_common(g_xattrs[lns], lns);
    expect_source(g_xattrs[lns], true);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 6);
    EXPECT_TRUE(has(log_.text(), "Updating the xattr of LNS object " + text(mi_->m_cfp->mp_id) +
                                     ":" + text(mi_->m_cfp->mp_rev) +
                                     " as part of CNS->LNS transaction - 41:42"))
        << log_.text();
}

TEST_F(LnsMove, LostFoundObjectMovesIntoTheLocalNamespace)
{
    // This state is what sends the step to the lost+found area for its source file; with
    // HV_MSTATE_DCFS it would not look there.
    mo_->m_state = HV_MSTATE_LNS;
    write_file(hv_gctx->hvt_lf_dcfs_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "lf");
    EXPECT_EQ(hv_clog_dcfs_to_lns(&t_), 0) << log_.text();
    const std::string lf = data_path(hv_gctx->hvt_lf_dcfs, mo_);
    const std::string lns = data_path(hv_gctx->hvt_lns, mi_);
    EXPECT_FALSE(exists(lf));
    EXPECT_TRUE(exists(lns));
    // The attribute was written while the file still lay in lost+found, under the move-out's ids.
    // It already names the new ids, which the file takes with the rename.
    ASSERT_EQ(g_xattrs.count(lf), 1u);
    expect_common(g_xattrs[lf], lf);
    expect_source(g_xattrs[lf], true);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 6);
    // Stopped after the move and run again by the replay.
    t_.tx_flags |= HV_TXN_REPLAYED;
    // Cleared so that the values checked below can come just from the replay itself, which has to
    // work them out again after a restart.
    mo_->m_ctyp = mi_->m_ctyp = 0;
    EXPECT_EQ(hv_clog_dcfs_to_lns(&t_), 0) << log_.text();
    EXPECT_TRUE(exists(lns));
    EXPECT_EQ(mo_->m_ctyp, (ov_u32)HV_CTYP_FULL);
    EXPECT_EQ(mi_->m_ctyp, (ov_u32)HV_CTYP_FULL);
}

TEST_F(LnsMove, RemovingTheLocalCopyCountsOnlyWhatItRemoved)
{
    write_file(hv_gctx->hvt_lns_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "x");
    // The file is removed and the count goes from 5 to 4. The same call on a missing file is then
    // tried twice: with the replay flag it succeeds, as an earlier run may have removed it, and
    // without the flag it reports ENOENT. Neither changes the count.
    EXPECT_EQ(hv_clog_df_lns_push(&t_), 0);
    EXPECT_FALSE(exists(data_path(hv_gctx->hvt_lns, mo_)));
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 4);
    t_.tx_flags |= HV_TXN_REPLAYED;
    EXPECT_EQ(hv_clog_df_lns_push(&t_), 0);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 4);
    t_.tx_flags &= ~HV_TXN_REPLAYED;
    EXPECT_EQ(hv_clog_df_lns_push(&t_), ENOENT);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 4);
}

// ---- the create-folder row and a parent the cloud moved ----

TEST_F(NsPush, CreateFolderPrecommitRefusesANameInUse)
{
    // The three refusals differ: a folder of that name gives EISDIR, a file gives ENOTDIR and a
    // missing parent gives ENOENT. The precommit is called on its own because no row is to be
    // journaled.
    cloud_folder("taken", 800);
    cloud_file("file.txt", "f");
    struct Case {
        const char *path;
        int rc;
    } cases[] = {{"/plain/taken", EISDIR}, {"/plain/file.txt", ENOTDIR}, {"/nothere/x", ENOENT}};
    for (const Case &c : cases) {
        hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_CREATE_DIR);
        hv_cdlog_t *cd = hv_cdlog_of(lp);
        set_paths(&cd->cd_paths, c.path);
        hv_cfs_create_local_id(&cd->cd_nfbi.fbin_fid, 801);
        cd->cd_nfbi.fbin_inode = 801;
        cd->cd_mvin = hv_mimo_get(8);
        EXPECT_EQ(hv_log_precommit_create_folder(lp), c.rc) << c.path;
        // A refused precommit must leave no new folder behind, since nothing later would undo it.
        EXPECT_EQ(cd->cd_nfb, nullptr);
        hv_nsop_priv_free(lp);
    }
}

TEST_F(NsPush, AParentIdOfAFolderInPurgatoryDropsTheCreate)
{
    cfs_id_t dead = test_id(850);
    // A folder that was deleted but still has its id in the cache. The cloud names it as the
    // parent of the new folder, so the creation belongs under something the user has already
    // thrown away.
    hv_fbuf_t *gone = env_.add(purg_, "gone", 851, HV_FB_USER_DELETED, &dead, true);
    ASSERT_NE(gone, nullptr);
    hv_host.HvPushCreateFolderCFS_C = scripted_create;
    g_cd = CdAnswer{};
    g_cd.fid = test_id(852);
    g_cd.pfid = dead;
    mkdir(plain_, "orphan", 853);
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_TRUE(
        has(log_.text(), "Parent fid changed from " + text(plain_fid_) + " to " + text(dead)));
    EXPECT_TRUE(has(log_.text(), "as new fid " + text(dead) + " belongs to folder in purgatory"))
        << log_.text();
    // The push itself counts as done with 4096, but the creation is dropped: the transaction is
    // complete and /plain has no move-in left for it.
    EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(plain_->fb_mvin.m_count, 0u);
}

}  // namespace

namespace {

// ---- stopped between their steps and run again by the replay ----

TEST_F(NsPush, ARootPlacementStoppedBetweenItsStepsCompletesOnReplay)
{
    make_lf();
    mkdir(plain_, "stray", 520);
    hv_txn_t *t = one();
    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, 520);
    // Listed in lost+found, its directory not moved yet.
    ov_crash_arm(HV_CP_CD_LFROOT_LISTED, EIO);
    hv_push_set_local_rcode(HV_PUSH_LOSTFOUND);
    cfs_id_t nfid = fid, npfid = plain_fid_;
    EXPECT_EQ(hv_clog_cd_postpush(t, &nfid, &npfid, ""), 4094u);
    ov_fault_reset();
    EXPECT_TRUE(t->tx_flags & HV_TXN_PDFAILED);
    EXPECT_EQ(listed_in("/lost+found", fid), 1);
    struct stat st {};
    EXPECT_EQ(::stat(md("/plain/stray").c_str(), &st), 0);

    Replayed r(plain_fid_, fid, "stray");
    bool moved = false;
    // The replay finds the entry and does not add a second one, then goes on with the directory it
    // had not moved.
    EXPECT_EQ(hv_clog_cd_lf_rootpush(&r.t, &moved), 0) << log_.text();
    EXPECT_TRUE(moved);
    EXPECT_EQ(listed_in("/lost+found", fid), 1);
    EXPECT_NE(::stat(md("/plain/stray").c_str(), &st), 0);
    EXPECT_EQ(byfid(fid)->fb_parent, hv_gctx->hvt_lf_fb);
    // The placement was completed through the separate replayed transaction, so the original is
    // finished by hand here. Its move-in would otherwise still announce the folder under /plain
    // when the store is checked.
    hv_clog_drop_mimo(t, nullptr, t->tx_mvin);
    hv_clog_txdone(t, &plain_fid_, nullptr);
    hvtest::StoreReport rep = hvtest::check_store(env_.store());
    EXPECT_TRUE(rep.of("cffl").empty()) << rep.text();
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
}

TEST_F(LnsMove, AMoveStoppedAfterItsAttributeCompletesOnReplay)
{
    mi_->m_cfp->mp_id = mo_->m_cfp->mp_id;
    mi_->m_cfp->mp_rev = mo_->m_cfp->mp_rev;
    write_file(hv_gctx->hvt_dcfs_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "data");
    const std::string dcfs = data_path(hv_gctx->hvt_dcfs, mi_),
                      lns = data_path(hv_gctx->hvt_lns, mi_);
    // Fails the first rename, which is the move itself. The attribute is written by then, the file
    // stays where it was and the count stays 5, so the replay has to do the move and count it
    // once.
    ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
    EXPECT_EQ(hv_clog_df_dcfs_to_lns(&t_), EIO);
    ov_fault_reset();
    EXPECT_EQ(g_xattrs.count(dcfs), 1u);
    EXPECT_TRUE(exists(dcfs));
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 5);
    t_.tx_flags |= HV_TXN_REPLAYED;
    EXPECT_EQ(hv_clog_df_dcfs_to_lns(&t_), 0) << log_.text();
    EXPECT_FALSE(exists(dcfs));
    EXPECT_TRUE(exists(lns));
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 6);
    hvtest::StoreReport rep = hvtest::check_store(env_.store());
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
}

}  // namespace

namespace {

TEST_F(LnsMove, ACloudToLocalRenameMadeIntoADeleteKeepsItsCopyInTheLocalNamespace)
{
    // The move-in goes to another folder than the move-out, so the push-done has two folders to
    // bring up to date, and the test checks fb_cdonetxid on both.
    hv_fbuf_t *dst = cloud_folder("dst", 760);
    mi_->m_cfp->mp_id = mo_->m_cfp->mp_id;
    mi_->m_cfp->mp_rev = mo_->m_cfp->mp_rev;
    mi_->m_pfid = dst->fb_fid;
    mo_->m_flags |= HV_MIMO_RENAME_OUT;
    mi_->m_flags |= HV_MIMO_RENAME_IN;
    // Both records belong to t_, and tx_mcount is set to 2 to match. The transaction can finish
    // when the count reaches zero.
    mo_->m_cltxnp = mi_->m_cltxnp = &t_;
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_add_mvout(plain_, mo_);
    }
    {
        ov::LockGuard g(&dst->fb_lock);
        hv_mimo_add_mvin(dst, mi_);
    }
    t_.tx_mcount = 2;
    write_file(hv_gctx->hvt_dcfs_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "data");
    hv_push_set_local_rcode(HV_PUSH_SUCCESS);
    EXPECT_EQ(hv_clog_df_process_pushdone(&t_), 4096u) << log_.text();
    EXPECT_TRUE(exists(data_path(hv_gctx->hvt_lns, mi_)));
    EXPECT_FALSE(exists(data_path(hv_gctx->hvt_dcfs, mo_)));
    EXPECT_TRUE(t_.tx_flags & HV_TXN_KEPT_LNS);
    // The move-in is settled at once, as the file is now purely local: it leaves the transaction
    // and the count goes from 2 to 1. The move-out remains until a refresh shows the cloud copy
    // gone.
    EXPECT_EQ(t_.tx_mvin, nullptr);
    EXPECT_EQ(mi_->m_state, (ov_u32)HV_MSTATE_LNS);
    // The cloud copy's move-out still holds the transaction.
    EXPECT_EQ(t_.tx_mvout, mo_);
    EXPECT_EQ(t_.tx_mcount.load(), 1u);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 6);
    EXPECT_GE(dst->fb_cdonetxid, 42u);
    EXPECT_GE(plain_->fb_cdonetxid, 42u);
    // The records go with the test, not through a release of this
    // transaction.
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_remove_mvout(plain_, mo_);
    }
    {
        ov::LockGuard g(&dst->fb_lock);
        hv_mimo_remove_mvin(dst, mi_);
    }
}

TEST_F(NsPush, AnUndoneCreateLeavesNoFolder)
{
    // Written out in full and not through journal(), which would go on to the postcommit. An undo
    // belongs between the flushed record and the postcommit.
    const std::string path = "/plain/undone";
    hv_logpriv_t *lp = hv_nsop_priv_alloc(HV_LOG_CREATE_DIR);
    fill_priv(lp);
    hv_cdlog_t *cd = hv_cdlog_of(lp);
    cd->cd_type = HV_NSOP_REST;
    set_paths(&cd->cd_paths, path);
    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, 530);
    cd->cd_nfbi.fbin_fid = fid;
    cd->cd_nfbi.fbin_inode = 530;
    hv_mimo_t *m = hv_mimo_get(8);
    cd->cd_mvin = m;
    hv_log_typhdr_t th{};
    ASSERT_EQ(hv_ulog_reserve(lp, path.size() + 1, &th), 0);
    ASSERT_EQ(hv_ulog_precommit(lp), 0);
    own(m);
    m->m_cfp->mp_flags |= HV_CFP_DIR;
    m->m_cfp->mp_id = fid;
    strcpy(m->m_cfp->mp_name, "undone");
    m->m_pfid = plain_fid_;
    ov_u64 id = 0;
    ASSERT_EQ(hv_ulog_add(lp, &th, &id), 0);
    ASSERT_EQ(hv_ulog_idflush(id), 0);
    // The new folder exists from the precommit on, before the directory is made. The undo
    // therefore has to take it out of the cache, drop the pending move-in and restore the parent's
    // link count.
    ASSERT_NE(cd->cd_nfb, nullptr);
    EXPECT_EQ(hv_ulog_undo(lp, HV_UNDO_RENAME_FAIL, EIO), 0);
    EXPECT_EQ(cd->cd_nfb, nullptr);
    EXPECT_EQ(byfid(fid), nullptr);
    EXPECT_EQ(plain_->fb_mvin.m_count, 0u);
    EXPECT_EQ(plain_->fb_nlink, 0u);
}

}  // namespace

namespace {

// Whether another thread could take `lk` now.
bool lock_free(ov_lock_t *lk)
{
    // Tried from a second thread, since the calling thread may itself be the holder and its own
    // attempt would not answer the question. A lock that was obtained is given back at once, so
    // the check changes nothing.
    std::atomic<bool> ok{false};
    std::thread th([&] {
        if (ov_trylock(lk) == 0) {
            ov_unlock(lk);
            ok = true;
        }
    });
    th.join();
    return ok;
}

// `renames` shows that the watched point was reached at all. Without it, a `held` of 0 could mean
// either a free barrier or a callback that did not fire.
struct BarrierSeen {
    hv_fbuf_t *parent = nullptr;
    int renames = 0, held = 0;
} g_bar;

// At the rename that puts the new folder's list in place (inside the
// push-done), whether the parent's id barrier is held.
int watch_barrier(const ov_fault_call_t *c, void *)
{
    // The fault layer calls this before and after an operation; the test on `after` counts each
    // rename once, before it happens.
    if (c->kind == OV_FAULT_RENAME && !c->after && c->name && strcmp(c->name, HV_CFFL_FILE) == 0) {
        g_bar.renames++;
        g_bar.held += !lock_free(&g_bar.parent->fb_fidbar_lock);
    }
    // Zero lets the operation go on normally, so the push still ends with 4096.
    return 0;
}

TEST_F(NsPush, TheCreateBarrierIsHeldThroughThePushDoneWithAnUnchangedParent)
{
    mkdir(plain_, "barred", 540);
    hv_txn_t *t = one();
    g_bar = BarrierSeen{};
    g_bar.parent = plain_;
    // Installed after the creation is journaled and copied, so list renames from those earlier
    // steps are not counted. The expected count is exactly 1.
    ov_fault_set_callback(watch_barrier, nullptr);
    EXPECT_EQ(push(t), 4096u) << log_.text();
    ov_fault_reset();
    EXPECT_EQ(g_bar.renames, 1);
    EXPECT_EQ(g_bar.held, 1);
    // And let go afterwards.
    EXPECT_TRUE(lock_free(&plain_->fb_fidbar_lock));
    auto node = srv_->store().Find("/plain/barred");
    ASSERT_TRUE(node.has_value());
    folders_.push_back(byfid(parse(node->id)));
}

// The cloud names a new parent id for a creation and gives the folder its
// id: the parent is renumbered, the folder takes its id, and the barriers
// taken under the old ids are let go under the new ones.
TEST_F(NsPush, TheCreateBarriersAreLetGoUnderTheNewIds)
{
    // Both ids change in one answer. A release that looked the folders up by their old ids would
    // find nothing and leave the barriers locked, so both locks are tried at the end.
    hv_host.HvPushCreateFolderCFS_C = scripted_create;
    g_cd = CdAnswer{};
    g_cd.fid = test_id(721);
    g_cd.pfid = test_id(720);
    mkdir(plain_, "renumbered", 722);
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    // The same buffer under another id: the parent is renumbered in place and not replaced by a
    // new one.
    EXPECT_EQ(byfid(test_id(720)), plain_);
    hv_fbuf_t *made = byfid(test_id(721));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(lock_free(&plain_->fb_fidbar_lock));
    EXPECT_TRUE(lock_free(&made->fb_fidbar_lock));
    folders_.push_back(made);
}

// The cloud names, as the creation's parent, a folder the cache holds
// already: the folder and its record stay under their parent, whose next
// refresh settles them, as the start-up's completion does; the push-done
// goes on.
TEST_F(NsPush, ANewParentIdAlreadyCachedLeavesTheCreationUnderItsParent)
{
    // Caches the folder whose id the answer will give as the parent, so /plain cannot simply take
    // that id over as it does in the test before.
    hv_fbuf_t *known = cloud_folder("known", 730);
    hv_host.HvPushCreateFolderCFS_C = scripted_create;
    g_cd = CdAnswer{};
    g_cd.fid = test_id(731);
    g_cd.pfid = known->fb_fid;
    mkdir(plain_, "kept", 732);
    hv_txn_t *t = one();
    EXPECT_EQ(push(t), 4096u) << log_.text();
    EXPECT_FALSE(t->tx_flags & HV_TXN_PDFAILED);
    EXPECT_TRUE(has(log_.text(), "Folder reincarnation from " + text(plain_fid_) + " -> " +
                                     text(known->fb_fid) + " found " + text(plain_fid_) +
                                     " already deleted"))
        << log_.text();
    hv_fbuf_t *made = byfid(test_id(731));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->fb_parent, plain_);
    EXPECT_GE(plain_->fb_cdonetxid, t->tx_oid);
    folders_.push_back(made);
}

// The create push-done's lock of the parent with the folder it renumbers
// failing (the fault seam's point before it stands for folders gone from the
// cache under unchanged ids): 4094 with the failure mark, the folder keeps
// its local id, its record is not marked pushed, the barriers are let go.
TEST_F(NsPush, ACreatePushDoneThatCannotLockTheFolderItRenumbersFails)
{
    mkdir(plain_, "unlocked", 740);
    cfs_id_t local;
    hv_cfs_create_local_id(&local, 740);
    hv_fbuf_t *made = byfid(local);
    ASSERT_NE(made, nullptr);
    hv_txn_t *t = one();
    // Armed after the row is in the cloud log, so the failure hits the push-done. The cloud has
    // created the folder by then, which is why PUSHDONE is set together with the failure mark and
    // the transaction stays open.
    ov_crash_arm(HV_CP_CD_LOCK_CHILD, EIO);
    EXPECT_EQ(push(t), 4094u) << log_.text();
    ov_fault_reset();
    EXPECT_TRUE(t->tx_flags & HV_TXN_PDFAILED);
    EXPECT_TRUE(t->tx_flags & HV_TXN_PUSHDONE);
    EXPECT_FALSE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_FALSE(has(log_.text(), "Updating child fid in cd pushdone context")) << log_.text();
    EXPECT_EQ(byfid(local), made);
    EXPECT_TRUE(made->fb_flags.load() & HV_FB_LOCAL);
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_NE(t->tx_mvin->m_state, (ov_u32)HV_MSTATE_DCFS);
    // The id in the move-in must stay in step with the folder in the cache. Changed in just one of
    // the two, the record would name a folder nobody could find.
    EXPECT_EQ(hv_cfs_id_compare(&t->tx_mvin->m_cfp->mp_id, &local), 0);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_TRUE(lock_free(&plain_->fb_fidbar_lock));
    EXPECT_TRUE(lock_free(&made->fb_fidbar_lock));
}

// As above for the lock of a merge into a folder the cache holds under the
// new id already: nothing is merged into it.
TEST_F(NsPush, ACreatePushDoneThatCannotLockTheFoldersOfAMergeFails)
{
    hv_fbuf_t *orph = env_.add(env_.rootfb(), "orphanage", 5, HV_FB_ORPHANED, nullptr, false);
    hv_gctx->hvt_orphan_fb = orph;
    hv_fbuf_t *known = cloud_folder("known", 741);
    hv_host.HvPushCreateFolderCFS_C = scripted_create;
    g_cd = CdAnswer{};
    g_cd.fid = known->fb_fid;
    mkdir(plain_, "again", 742);
    hv_txn_t *t = one();
    ov_crash_arm(HV_CP_CD_LOCK_MERGE, EIO);
    EXPECT_EQ(push(t), 4094u) << log_.text();
    ov_fault_reset();
    EXPECT_TRUE(t->tx_flags & HV_TXN_PDFAILED);
    EXPECT_FALSE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_FALSE(has(log_.text(), "Merging")) << log_.text();
    // Neither the flag nor a moved record may be left on the known folder, so that a later attempt
    // can merge from the start.
    EXPECT_FALSE(known->fb_flags.load() & HV_FB_MERGE_SRC);
    EXPECT_EQ(known->fb_mimo.m_count, 0u);
    ASSERT_NE(t->tx_mvin, nullptr);
    EXPECT_NE(t->tx_mvin->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_TRUE(lock_free(&plain_->fb_fidbar_lock));
    folders_.push_back(known);
}

}  // namespace

namespace {

// ---- every placement and move stopped after each of its steps ----

int write_rcvry_cb(const char *fpath, hv_rcvry_xattr_t *x)
{
    // Writes the attribute to the file itself, unlike keep_xattr, whose maps would be lost with a
    // killed child process.
    return hvtest::write_whole_rcvry(fpath, *x);
}

// Each placement of a created folder in lost+found and each move into the
// local namespace, stopped after each of its steps, then run again as the
// start-up replay runs it (flag 0x4). A stop that leaves the memory ahead of
// the disk is a real kill of a child process: the test's own memory is then
// the restart's, from before the step. Any other stop is the point's error
// return. The replay completes, and the store checker finds the folder
// listed once and every data file in one area.
TEST_F(LnsMove, EveryPlacementAndMoveStoppedAfterEachStepCompletesOnReplay)
{
    // The attributes on the files themselves: they must survive the kill.
    hv_host.HvSetRcvryXattr = write_rcvry_cb;
    hv_fbuf_t *lf = make_lf();
    cfs_id_t hold = test_id(901);
    hv_fbuf_t *held = env_.add(lf, "held", 7, HV_FB_NEVER_CLOUD, &hold, true);
    list(held, {});

    enum Step { LF_ROOT, LF_UNDER, LNS_DEL, DF_D2L, B2L, D2L_LNS, D2L_LF };
    struct Case {
        Step step;
        const char *point;
        bool kill;
        // For a kill after the work was done, the child's own increment dies with it, and the
        // replay finds nothing left to count: 0. For a stop before the move, or before the
        // counting, the replay counts the object: 1.
        int counted;  // what the whole of stop and replay adds to hvt_lnscnt
    } cases[] = {
        {LF_ROOT, HV_CP_CD_LFROOT_LISTED, false, 0},
        {LF_ROOT, HV_CP_CD_LFROOT_MOVED, true, 0},
        {LF_ROOT, HV_CP_PUSH_INPD, true, 0},
        {LF_UNDER, HV_CP_CD_LF_FLAGGED, false, 0},
        {LF_UNDER, HV_CP_CD_LF_LISTED, true, 0},
        {LF_UNDER, HV_CP_PUSH_INPD, true, 0},
        // The copy is gone: the replay finds nothing to remove or count.
        {LNS_DEL, HV_CP_DF_LNS_REMOVED, true, 0},
        {DF_D2L, HV_CP_DF_D2L_XATTR, false, 1},
        // Moved, then killed: the replay finds the move made.
        {DF_D2L, HV_CP_DF_D2L_MOVED, true, 0},
        {B2L, HV_CP_B2L_XATTR, true, 1},
        {D2L_LNS, HV_CP_D2L_XATTR, true, 1},
        {D2L_LF, HV_CP_D2L_XATTR, false, 1},
        {D2L_LF, HV_CP_D2L_MOVED, true, 0},
    };
    int k = 0;
    for (const Case &c : cases) {
        k++;
        SCOPED_TRACE(std::string(c.point) + (c.kill ? " killed" : " stopped") + " case " +
                     std::to_string(k));
        const bool cd = c.step == LF_ROOT || c.step == LF_UNDER;
        hv_txn_t *t = &t_;
        cfs_id_t fid{};
        hv_fbuf_t *parent = c.step == LF_UNDER ? held : plain_;
        if (cd) {
            const std::string name = "f" + std::to_string(k);
            mkdir(parent, name, 600 + k);
            t = one();
            ASSERT_NE(t, nullptr);
            hv_cfs_create_local_id(&fid, 600 + k);
        } else {
            t_.tx_flags = HV_TXN_RF_CNS2LNS;
            // Ten ids are set aside for each case so that files of earlier cases are not touched:
            // case 3 would use 2030 to 2033.
            mo_->m_cfp->mp_id = test_id(2000 + 10 * k);
            mo_->m_cfp->mp_rev = test_id(2001 + 10 * k);
            mo_->m_state = c.step == D2L_LF ? HV_MSTATE_LNS : HV_MSTATE_DCFS;
            mo_->m_ctyp = HV_CTYP_FULL;
            // Just this step moves a file under unchanged ids. The others get separate ids for the
            // local side.
            const bool same = c.step == DF_D2L;
            mi_->m_cfp->mp_id = same ? mo_->m_cfp->mp_id : test_id(2002 + 10 * k);
            mi_->m_cfp->mp_rev = same ? mo_->m_cfp->mp_rev : test_id(2003 + 10 * k);
            mi_->m_ctyp = 0;
            switch (c.step) {
            case LNS_DEL:
                write_file(hv_gctx->hvt_lns_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "d");
                break;
            case DF_D2L:
                write_file(hv_gctx->hvt_dcfs_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "d");
                break;
            case D2L_LF:
                write_file(hv_gctx->hvt_lf_dcfs_fd, mo_->m_cfp->mp_id, mo_->m_cfp->mp_rev, "d");
                break;
            // For B2L and D2L_LNS the data already lies in the local namespace under the move-in's
            // ids, so they have no file to move.
            default:
                write_file(hv_gctx->hvt_lns_fd, mi_->m_cfp->mp_id, mi_->m_cfp->mp_rev, "d");
                break;
            }
        }
        // One callable for the first run and for the replay, so that the two differ in nothing but
        // the replay flag and what the first run left behind.
        auto run = [&]() -> int {
            switch (c.step) {
            case LF_ROOT:
            case LF_UNDER: {
                hv_push_set_local_rcode(HV_PUSH_LOSTFOUND);
                cfs_id_t nfid = fid, npfid = parent->fb_fid;
                bool reinc = false, idupd = false;
                // The steps return 0 for success, while this push-done answers with a result code;
                // it is mapped to 0 or 1 so that the loop can treat both alike.
                return (int)hv_clog_cd_process_pushdone(t, &nfid, &npfid, &reinc, &idupd, "") ==
                               HV_PUSH_LOSTFOUND
                           ? 0
                           : 1;
            }
            case LNS_DEL: return hv_clog_df_lns_push(t);
            case DF_D2L: return hv_clog_df_dcfs_to_lns(t);
            case B2L: return hv_clog_blkfs_to_lns(t);
            default: return hv_clog_dcfs_to_lns(t);
            }
        };
        const ov_s32 count0 = hv_gctx->hvt_lnscnt;
        if (c.kill) {
            // The child returns 0 or 1 if it gets to the end, which means the point was not
            // reached; the assertion then stops the test and does not let a complete run pass as a
            // crash.
            hvtest::CrashRun r = hvtest::run_to_crash(c.point, [&] { return run() == 0 ? 0 : 1; });
            ASSERT_TRUE(r.crashed) << "exit " << r.exit_status << " signal " << r.signal;
        } else {
            ov_crash_arm(c.point, EIO);
            EXPECT_NE(run(), 0);
            ov_fault_reset();
        }
        t->tx_flags |= HV_TXN_REPLAYED;
        // After a kill, the flags and counters here are those from before the step, while the disk
        // holds what the child did. The replay has to tell from the disk how far the work got.
        ASSERT_EQ(run(), 0) << log_.text();
        EXPECT_EQ(hv_gctx->hvt_lnscnt, count0 + c.counted);

        if (cd) {
            EXPECT_TRUE(t->tx_flags & HV_TXN_LOSTFOUND);
            EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
            hv_fbuf_t *fb = byfid(fid);
            ASSERT_NE(fb, nullptr);
            EXPECT_TRUE(fb->fb_flags.load() & HV_FB_NEVER_CLOUD);
            struct stat st {};
            if (c.step == LF_ROOT) {
                EXPECT_EQ(listed_in("/lost+found", fid), 1);
                EXPECT_EQ(fb->fb_parent, lf);
                EXPECT_EQ(std::string(fb->fb_path), text(fid));
                EXPECT_EQ(
                    ::stat((std::string(hv_gctx->hvt_lf_mdfs) + "/" + text(fid)).c_str(), &st), 0);
                EXPECT_NE(::stat(md("/plain/f" + std::to_string(k)).c_str(), &st), 0);
            } else {
                EXPECT_EQ(listed_in("/lost+found/held", fid), 1);
                EXPECT_EQ(fb->fb_parent, held);
            }
            continue;
        }
        const std::string lns = data_path(hv_gctx->hvt_lns, c.step == LNS_DEL ? mo_ : mi_);
        if (c.step == LNS_DEL) {
            EXPECT_FALSE(exists(lns));
            continue;
        }
        EXPECT_TRUE(exists(lns));
        // The object must be in one area alone. A file left in either source area would be a
        // second copy under ids no record accounts for.
        EXPECT_FALSE(exists(data_path(hv_gctx->hvt_dcfs, mo_)));
        EXPECT_FALSE(exists(data_path(hv_gctx->hvt_lf_dcfs, mo_)));
        // The attribute moved with the file, or was written on it.
        hv_rcvry_xattr_t x{};
        ASSERT_EQ(hvtest::read_whole_rcvry(lns, &x), 0);
        EXPECT_STREQ(x.rcvry_path, "/plain/~c.tmp");
        // The reader allocated the path string, so it is freed once it has been compared.
        free(x.rcvry_path);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &mi_->m_cfp->mp_id), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_eid, &mi_->m_cfp->mp_rev), 0);
        EXPECT_EQ(x.rcvry_gstate, (ov_u32)HV_MSTATE_LNS);
        EXPECT_EQ(x.rcvry_txid, 42u);
        // DF_D2L leaves the source fields null, as the object keeps its own ids.
        if (c.step != DF_D2L) {
            EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_sgid, &mo_->m_cfp->mp_id), 0);
        }
    }
    // Checked once after all cases, so it also covers what they left behind together.
    const hvtest::StoreReport rep = hvtest::check_store(env_.store());
    EXPECT_TRUE(rep.of("cffl").empty()) << rep.text();
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
}

}  // namespace

namespace {

// ---- from the engine call to the cloud ----

// A file and a folder removed through the engine's delete call reach the
// cloud test server through the user log, the cloud log and the push, and
// their transactions get their PUSHDONE.
TEST_F(NsPush, ADeleteThroughTheEngineCallReachesTheCloud)
{
    cloudsrv::Node f = cloud_file("gone.txt", "bytes");
    hv_fbuf_t *d = cloud_folder("Dir", 950);
    const cfs_id_t dfid = d->fb_fid;
    // Set before the call because hv_delete comes in as a user's request and is not journaled by
    // the fixture, which sets the same permission on the folders it creates.
    for (hv_fbuf_t *fb : {plain_, d})
        fb->fb_perms = HV_PERM_EDITOR;
    hv_api_ctx_t ctx{};
    ctx.ctx_type = HV_CTX_API;
    ctx.ctx_client.cl_userid = 1001;
    strcpy(ctx.ctx_client.cl_username, "alice");
    struct Case {
        const char *path;
        std::string id;
        ov_u32 type;
    } cases[] = {{"/plain/gone.txt", f.id, HV_LOG_DELETE_FILE},
                 {"/plain/Dir", text(dfid), HV_LOG_DELETE_DIR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(srv_->store().FindById(c.id).has_value());
        hv_paths_t p{};
        set_paths(&p, c.path);
        ASSERT_EQ(hv_delete(&ctx, &p, nullptr, 0, nullptr, "explorer"), 0) << log_.text();
        // The engine committed this row, not journal(), so the count is raised by hand. Otherwise
        // to_clog would be told to expect no row and one() would return null.
        committed_++;
        hv_txn_t *t = one();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(hv_txn_type(t), c.type);
        EXPECT_EQ(push(t), 4096u) << log_.text();
        EXPECT_TRUE(t->tx_flags & HV_TXN_PUSHDONE);
        EXPECT_FALSE(srv_->store().FindById(c.id).has_value());
        // The count covers both passes: 1 after the file, 2 after the folder. So each delete sent
        // exactly one request.
        EXPECT_EQ(requests("DELETE"), c.type == HV_LOG_DELETE_FILE ? 1u : 2u);
    }
}

}  // namespace
