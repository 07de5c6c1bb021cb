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
#include "hv_cffl_api.h"
#include "hv_crashdriver.h"
#include "hv_dantestclient.h"
#include "hv_datastat.h"
#include "hv_mimo.h"
#include "hv_storecheck.h"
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

// The region size given to every bitmap in these tests. Dirty ranges are written as multiples of
// it because whole regions are marked.
constexpr ov_u64 REG = 4096;

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// bytes also proves that the file exists.
std::string read_file(const std::string &f)
{
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The part below the area depends only on the two ids, so a test follows a file through a move by
// changing the area and, after a push, the entry id.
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

// Recovery attributes by file, every field kept (the test host's stored
// form keeps only some); a path in `g_rx_fail` refuses writes.
struct Rx {
    // The rcvry_path pointer inside the stored copy is kept null and the text is held in path, so
    // no entry points into memory owned by a caller of rx_set.
    hv_rcvry_xattr_t x{};
    std::string path;
};
std::map<std::string, Rx> g_rx;
// When not zero, this errno is returned by each rx_set, whatever the path; rx_get goes on working.
// SetUp clears it, so a failure set by one test does not reach the next.
int g_rx_fail = 0;
// Hands out the stored fields with a newly allocated copy of the path and an empty link. A file
// without an entry answers ENODATA, as a missing extended attribute does on Linux.
int rx_get(const char *fpath, hv_rcvry_xattr_t *x)
{
    auto it = g_rx.find(fpath);
    if (it == g_rx.end())
        return ENODATA;
    *x = it->second.x;
    x->rcvry_link = {};
    x->rcvry_path = strdup(it->second.path.c_str());
    return x->rcvry_path != nullptr ? 0 : ENOMEM;
}
// The refusal comes before the map is touched, so after a failed write the old attribute still
// stands. A null path is stored as an empty string.
int rx_set(const char *fpath, hv_rcvry_xattr_t *x)
{
    if (g_rx_fail != 0)
        return g_rx_fail;
    Rx r;
    r.x = *x;
    r.path = x->rcvry_path != nullptr ? x->rcvry_path : "";
    r.x.rcvry_path = nullptr;
    g_rx[fpath] = r;
    return 0;
}

// A test normally calls commit, which takes a file through the user log and leaves its cloud-log
// transaction in File::txn. It then runs the dispatch or a single stage on that transaction and
// compares the cloud, the store areas, the bitmaps and the lists on disk. A transaction driven by
// hand and not finished has to be released with let_go.
class DufPipe : public PushEnv {
public:
    struct File {
        // For a cloud file, gid and pveid are the ids the server gave the current version, and eid
        // is the local version waiting to be pushed. After a push the data lies under the entry id
        // the cloud returned, not under eid.
        cfs_id_t gid{}, eid{}, pveid{};
        std::string path;
        hv_txn_t *txn = nullptr;
    };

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
        g_rx.clear();
        g_rx_fail = 0;
        srv_ = cloudsrv::StartForClient();
        ASSERT_TRUE(srv_);
        auto f = srv_->store().MakeFolder("/plain");
        ASSERT_EQ(f.status, 201);
        // The assignment inside the call stores the server's id of /plain in fid_ and passes its
        // address on, so the local folder and the cloud folder carry the same id. The
        // reincarnation test relies on this to tell an unchanged parent from another one.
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
        // The move records still attached to the folders are purged before the logs shut down,
        // each folder under its own lock. src_ is null unless the test called src_folder.
        for (hv_fbuf_t *fb : {plain_, src_}) {
            if (fb == nullptr)
                continue;
            ov::LockGuard g(&fb->fb_lock);
            hv_purge_mimo_refresh(fb, fb->fb_cdonetxid);
        }
        // The de-initialising mode is set before the log system stops. The bitmap and location
        // tables go after the logs, and the base environment last, which reverses the order of
        // SetUp.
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
    File commit(const std::string &name, const std::string &cloud, const std::string &local,
                const std::vector<std::pair<ov_u64, ov_u64>> &dirty, ov_u64 n,
                ov_u32 typ = HV_LOG_DUPLOAD_FILE, bool partial = true, hv_fbuf_t *pfb = nullptr,
                ov_u32 mflags = 0)
    {
        if (pfb == nullptr)
            pfb = plain_;
        File f;
        char dir[HV_FB_PATHSZ];
        // The file's path comes from the folder itself, so one helper serves /plain and the folder
        // in lost+found: "d.bin" in plain_ becomes "/plain/d.bin".
        hv_getfb_canon_path(pfb, dir, sizeof(dir), nullptr);
        f.path = std::string(dir) + "/" + name;
        // A folder that stays out of the cloud has no server ids, so they are made from n in
        // separate ranges: n = 50 gives gid test_id(5050), pveid test_id(6050) and, below, eid
        // test_id(2050). The cloud argument is then not used.
        if (pfb->fb_flags.load() & HV_FB_NEVER_CLOUD) {
            // Lost+found never reaches the cloud.
            f.gid = test_id(5000 + n);
            f.pveid = test_id(6000 + n);
        } else {
            // The server stores the cloud's version first, and its ids become those the local
            // change is based on. 201 answers a new file and 200 one that was already there.
            auto c = srv_->store().PutFile(f.path, cloud);
            EXPECT_TRUE(c.status == 200 || c.status == 201) << c.status;
            f.gid = parse(c.node.id);
            f.pveid = parse(c.node.entry_id);
        }
        f.eid = test_id(2000 + n);
        const std::string tf = area_file(hv_gctx->hvt_transient, f.gid, f.eid);
        std::filesystem::create_directories(std::filesystem::path(tf).parent_path());
        std::ofstream(tf, std::ios::binary) << local;
        void *hdl = nullptr;
        // The first id pair names the local version, the second the cloud version it was made
        // from; push-done later has to make both name the new one. The length is raised to 1 so
        // that an empty file does not ask for a bitmap of length zero.
        EXPECT_EQ(hv_bmap_file_init(tf.c_str(), &f.gid, &f.eid, &f.gid, &f.pveid,
                                    std::max<ov_u64>(local.size(), 1), REG, partial, &hdl),
                  0);
        if (hdl != nullptr) {
            // The full length is marked resident whatever partial says; partial is only passed to
            // hv_bmap_file_init, and the vain upload tests use it to choose the area where the
            // data ends up.
            EXPECT_EQ(hv_bmap_set_rregion(hdl, 0, local.size()), 0);
            for (auto [off, len] : dirty)
                EXPECT_EQ(hv_bmap_set_dregion(hdl, off, len), 0);
            // The marks are flushed to the file while the handle is still held, then the handle is
            // given back. Later steps and the bitmap helper read them from disk.
            EXPECT_EQ(hv_bmap_fsync(hdl), 0);
            hv_bmap_put_bcentry(hdl);
        }
        // The version is registered at location 1, matching the transient area the data was just
        // written to. The tests later expect 3 for the block store and 2 for the full-file store.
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
        // The room for the name is the record length less its fixed part. hv_mimo_get was asked
        // for the name and its terminator, so "d.bin" takes six bytes and is not cut.
        snprintf(cp->mp_name, cp->mp_reclen - HV_CFP_FIXED, "%s", name.c_str());
        // The state has to agree with where the data lies. A test that moves the file to another
        // area by hand must change this too, as lns_file does.
        m->m_state = HV_MSTATE_TRANSIENT;
        uf->uf_mvin = m;
        hv_log_typhdr_t th{};
        // The user-log sequence in its required order: space is reserved for the path and its
        // terminator, the record is added and flushed, and only then do the postcommit phases run.
        // They put the transaction on the queue that to_cloud_log waits for.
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
        // Polls until the user-log queue holds a transaction. The inner block ends the lock guard
        // before the sleep, so the thread that fills the queue is not kept out meanwhile.
        for (;;) {
            {
                ov::LockGuard g(&hv_gctx->hvt_utxnq.txq_lk);
                if (hv_gctx->hvt_utxnq.txq_cnt >= 1)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A queue of its own stands in for the worker's batch: the transactions are taken over
        // into it, processed into the cloud log, and the empty queue is torn down.
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "T");
        bool more = false;
        hv_ulog_take_batch(&q, nullptr, &more);
        EXPECT_EQ(hv_ulog_process(&q), 0);
        hv_txnq_deinit_queue(&q, 0);
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        // The count is read and the transaction removed under the same lock, so nothing can take
        // it in between. The caller gets the first transaction in the queue, which is this
        // commit's as long as earlier ones were already taken out.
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
        // rfind with position 0 matches only at the start of the path. A prefix ending in a slash
        // stays narrow: "/api/v1/fs-content/" does not match a path under
        // "/api/v1/fs-content-block".
        for (const auto &r : srv_->Requests())
            if (r.path.rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }
    // The bitmap header's ids and dirty regions of the data file at `f`.
    struct Bm {
        // Tests check this first: after a failed reload the ids stay zero and ndirty stays 0,
        // which by itself would look like a file with nothing dirty.
        int rc = -1;
        cfs_id_t gid{}, eid{}, cgid{}, ceid{};
        // Counts dirty ranges, not regions or bytes.
        ov_u32 ndirty = 0;
    };
    Bm bitmap(const std::string &f)
    {
        Bm b;
        void *hdl = nullptr;
        // Reloads the bitmaps from the data file, so the result shows what was written beside the
        // data. On failure there is no handle to give back, hence the early return.
        b.rc = hv_bmap_file_reload_v2(f.c_str(), &hdl, &b.gid, &b.eid);
        if (b.rc != 0)
            return b;
        hv_bmrarray_t *d = nullptr;
        b.cgid = hv_bmap_get_cgid_from_hdl(hdl);
        b.ceid = hv_bmap_get_ceid_from_hdl(hdl);
        if (hv_bmap_get_all_dregions(hdl, &d) == 0 && d != nullptr)
            b.ndirty = d->bmra_cnt;
        hv_bmrarray_deinit(d);
        hv_bmap_put_bcentry(hdl);
        return b;
    }

    // The payload of `f`'s transaction becomes a rename record from `from`
    // to the file's path, as a rename made into an upload carries it.
    void as_rename(File &f, const std::string &from, ov_u32 txflag, ov_u64 size)
    {
        // Only the transaction in memory changes; the record already in the journal stays an
        // upload. Code that reads the payload from the transaction sees the rename, with from as
        // its source and the file's path as its target.
        hvjimage::Op o;
        o.type = HV_LOG_RENAME_FILE;
        o.userid = 1001;
        o.username = "alice";
        o.path = from;
        o.dpath = f.path;
        o.size = size;
        o.naltsize = size;
        const hvjimage::Bytes b = hvjimage::op_payload(o);
        // The old payload is released with free, so the new one is allocated with malloc to match.
        // Data and length have to change together.
        auto *d = static_cast<ov_u8 *>(malloc(b.size()));
        memcpy(d, b.data(), b.size());
        free(f.txn->tx_logdata);
        f.txn->tx_logdata = d;
        f.txn->tx_loglen = (ov_u32)b.size();
        f.txn->tx_flags |= txflag;
    }
    // A second cloud folder, /src.
    hv_fbuf_t *src_folder()
    {
        // The server creates the folder first and the local one takes its id. Setting src_ also
        // brings the folder into the purge in TearDown and gives let_go the folder of the
        // move-out.
        auto s = srv_->store().MakeFolder("/src");
        EXPECT_EQ(s.status, 201);
        srcfid_ = parse(s.node.id);
        src_ = env_.add(env_.rootfb(), "src", 102, 0, &srcfid_, true);
        return src_;
    }
    // The move-out of a rename of `f` leaving `fb` (state `state`), attached
    // to the transaction.
    hv_mimo_t *attach_mvout(File &f, hv_fbuf_t *fb, ov_u32 state)
    {
        const char *name = "c2l.bin";
        hv_mimo_t *out = hv_mimo_get(strlen(name) + 1);
        out->m_cfp->mp_flags = HV_CFP_FILE;
        out->m_cfp->mp_id = f.gid;
        // The record names the version that left the source folder, the previous one, while the
        // transaction's move-in carries the new eid.
        out->m_cfp->mp_rev = f.pveid;
        snprintf(out->m_cfp->mp_name, out->m_cfp->mp_reclen - HV_CFP_FIXED, "%s", name);
        out->m_flags |= HV_MIMO_RENAME_OUT;
        out->m_pfid = fb->fb_fid;
        out->m_utxid = f.txn->tx_oid;
        out->m_state = state;
        // The record and the transaction point at each other, and tx_mcount counts the attached
        // records: the move-in and this one make 2. Setting the pointer without the count would
        // upset the release of the transaction.
        out->m_cltxnp = f.txn;
        {
            ov::LockGuard g(&fb->fb_lock);
            hv_mimo_add_mvout(fb, out);
        }
        f.txn->tx_mvout = out;
        f.txn->tx_mcount.fetch_add(1);
        return out;
    }
    // A data file of `bytes` in the area `dirfd` under the given ids, with
    // region bitmaps naming them (everything resident, `dirty` changed).
    std::string data_file(int dirfd, const char *area, const cfs_id_t &g, const cfs_id_t &e,
                          const std::string &bytes,
                          const std::vector<std::pair<ov_u64, ov_u64>> &dirty = {},
                          const cfs_id_t *cg = nullptr, const cfs_id_t *ce = nullptr)
    {
        char dp[HV_DATAPATH_BUFSZ];
        hv_datapath(dp, &g, &e);
        // The folders are created through dirfd and the file is written through area, so the two
        // arguments must name the same place.
        EXPECT_EQ(hv_datapath_create_folders(dirfd, dp, -1), 0);
        const std::string full = std::string(area) + "/" + dp;
        std::ofstream(full, std::ios::binary) << bytes;
        void *hdl = nullptr;
        // Without cg and ce the bitmaps name the file's own ids as the cloud's version too.
        // lns_file passes the previous entry id instead, to show a version the cloud does not have
        // yet.
        EXPECT_EQ(hv_bmap_file_init(full.c_str(), &g, &e, cg ? cg : &g, ce ? ce : &e,
                                    std::max<ov_u64>(bytes.size(), 1), REG, true, &hdl),
                  0);
        if (hdl != nullptr) {
            EXPECT_EQ(hv_bmap_set_rregion(hdl, 0, bytes.size()), 0);
            for (auto [off, len] : dirty)
                EXPECT_EQ(hv_bmap_set_dregion(hdl, off, len), 0);
            EXPECT_EQ(hv_bmap_fsync(hdl), 0);
            hv_bmap_put_bcentry(hdl);
        }
        return full;
    }
    static bool exists(const std::string &p) { return ::access(p.c_str(), F_OK) == 0; }
    // Lost+found's root with an empty list, and a folder `held` inside it.
    hv_fbuf_t *make_lf()
    {
        cfs_id_t lfid = test_id(900), hid = test_id(901);
        hv_fbuf_t *lf = env_.add(env_.rootfb(), HV_LOSTFOUND, 6, HV_FB_NEVER_CLOUD, &lfid, false);
        // The global pointer is set before the lists are written, and both folders get an empty
        // list on disk, so a placement finds a list to extend. The never-cloud flag on held_ is
        // what makes commit invent ids for a file there.
        hv_gctx->hvt_lf_fb = lf;
        list(lf, {});
        held_ = env_.add(lf, "held", 7, HV_FB_NEVER_CLOUD, &hid, true);
        list(held_, {});
        return lf;
    }
    // How often the list of the folder at canonical `path` names `id`.
    int listed_in(const std::string &path, const cfs_id_t &id)
    {
        cfs_cffl_t *cf = nullptr;
        // Reads the list from disk, not the cached folder. Counting the matches instead of
        // stopping at the first lets a test see a double entry as 2.
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, path.c_str(), &cf, HV_CFFL_FILE), 0);
        int n = 0;
        for (cfs_path_t *c = cf ? hv_get_first_cfp(cf) : nullptr; c; c = hv_get_next_cfp(cf, c))
            n += hv_cfs_id_compare(&c->mp_id, &id) == 0;
        hv_free_cffl(&cf);
        return n;
    }
    // The name the list of the folder at canonical `path` gives `id`.
    std::string name_in(const std::string &path, const cfs_id_t &id)
    {
        cfs_cffl_t *cf = nullptr;
        // An id that is not listed gives an empty name; with several entries the last one wins.
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, path.c_str(), &cf, HV_CFFL_FILE), 0);
        std::string name;
        for (cfs_path_t *c = cf ? hv_get_first_cfp(cf) : nullptr; c; c = hv_get_next_cfp(cf, c))
            if (hv_cfs_id_compare(&c->mp_id, &id) == 0)
                name = c->mp_name;
        hv_free_cffl(&cf);
        return name;
    }
    // A transaction a test ran stages of by hand, let go so that the
    // journals drain.
    void let_go(File &f, hv_fbuf_t *fb)
    {
        // The move-out, if there is one, belongs to src_ and goes first, then the move-in of the
        // folder given. The transaction is marked done only after both records are off it.
        if (f.txn->tx_mvout != nullptr)
            hv_clog_drop_mimo(f.txn, src_, f.txn->tx_mvout);
        hv_clog_drop_mimo(f.txn, fb, f.txn->tx_mvin);
        hv_clog_txdone(f.txn, &fb->fb_fid, nullptr);
    }

    hvtest::TestHost host_;
    std::unique_ptr<cloudsrv::CloudServer> srv_;
    std::unique_ptr<hvtest::CloudUpload> up_;
    std::unique_ptr<hvtest::CloudDelta> delta_;
    hv_fbuf_t *plain_ = nullptr, *src_ = nullptr, *held_ = nullptr;
    cfs_id_t fid_{}, srcfid_{};
    // Counts add up over the whole test: two vain uploads in one loop leave 2.
    hv_txstat_t stats_{};
};

// The bytes run through 23 characters from base, so pattern(n, 'a') uses a to w and capitals or
// punctuation written over it are real changes. A region is not a multiple of 23: 4096 leaves 2,
// so region 1 begins with 'c', and data put at the wrong region would show.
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
    // The edits touch bytes 4106 to 12282 and byte 16391, but the marks cover whole regions. The
    // ranges sent are therefore 4096-12287, the two neighbours as one, and 16384-20479.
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
    const ov_u64 txid = f.txn->tx_id;
    // Makes the diff client answer that it needs the whole file. The single call to the dispatch
    // below then has to cover both the refused diff and the whole upload.
    delta_->want_whole(true);
    const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_SUCCESS) << std::hex << rc << log_.text();
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_FULLUPLOAD);
    EXPECT_EQ(delta_->calls(), 1);
    EXPECT_TRUE(requests("/public-api/v1/fs-content-block/diff-sync/update/").empty());
    auto n = srv_->store().Find("/plain/w.bin");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->data, local);
    // Completed as an upload: a start-up that finds its PUSHDONE takes the
    // upload's completion.
    const std::vector<std::pair<ov_u32, ov_u64>> want{{HV_LOG_UPLOAD_FILE, txid}};
    EXPECT_EQ(pushdone_types(), want);
    // Placed as a diff upload's data: in the block store, its bitmaps naming
    // the cloud's version, nothing dirty.
    const cfs_id_t ngid = parse(n->id), neid = parse(n->entry_id);
    const std::string placed = area_file(hv_gctx->hvt_blkfs, ngid, neid);
    EXPECT_EQ(read_file(placed), local);
    Bm b = bitmap(placed);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.gid, &ngid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.eid, &neid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.ceid, &neid), 0);
    EXPECT_EQ(b.ndirty, 0u);
}

TEST_F(DufPipe, ARetriedWholeFallBackGoesStraightToTheWholeUpload)
{
    const std::string cloud = pattern(2 * REG, 'a');
    std::string local = cloud;
    local[1] = 'Q';
    File f = commit("r.bin", cloud, local, {{0, REG}}, 3);
    delta_->want_whole(true);
    // One 503 for the whole upload: the first pass gets past the diff offer and fails in the
    // fall-back, the second meets no fault.
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs-content", 503, 1));
    ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_TRUE(hv_push_is_retry(rc)) << std::hex << rc;
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_FULLUPLOAD);
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_REQUEUED);
    EXPECT_EQ(stats_.tx_dufile, 0u);
    // The failed pass leaves its context on the transaction, with the request id of the attempt in
    // the first slot.
    ASSERT_NE(f.txn->tx_priv, nullptr);
    EXPECT_NE(static_cast<hv_pd_ctx_t *>(f.txn->tx_priv)->pd_req[0].req_id[0], '\0');
    // The diff client would now accept the file, so only the flag kept on the transaction can send
    // it whole. If the flag were lost between passes, calls() would become 2.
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
    // One above the upload's own id makes the delete the later operation.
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
        // The test made this record and has to release it: first off the folder's list under the
        // lock, then the reference, so that the list does not keep a pointer to a freed record.
        hv_mimo_remove_mvout(plain_, del);
    }
    hv_mimo_put(del);
}

TEST_F(DufPipe, AVainDiffUploadPlacesItsDataByHowMuchIsCached)
{
    // With nothing changed there is nothing to send, and partial alone decides the outcome: the
    // block store and location 3 for a partly cached file, the full-file store and location 2 for
    // a whole one.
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

// ---- cloud-to-local push-done ----

// A cloud-to-local rename of a partly cached file, made into a diff upload:
// its move-out leaves /src, its move-in is a local-namespace temporary file
// in /plain whose data stays where it is; a later delete of it in /plain.
struct C2L {
    DufPipe::File f;
    // in and out are attached to the transaction and go with it. del belongs to the test, which
    // must release it through drop_delete.
    hv_mimo_t *in = nullptr, *out = nullptr, *del = nullptr;
    // Path of the copy in the local namespace, which is also its key in g_rx.
    std::string lns;
};

class DufC2L : public DufPipe {
protected:
    C2L make()
    {
        // The attribute hooks of the test host are replaced by the map, so that the tests can look
        // at each field and make writes fail.
        hv_host.HvGetRcvryXattr = rx_get;
        hv_host.HvSetRcvryXattr = rx_set;
        hv_fbuf_t *src = src_folder();
        C2L c;
        const std::string bytes = pattern(REG, 'c');
        // commit leaves a copy in the transient area, and data_file then puts one with the same
        // ids into the local namespace. The payload becomes a rename from /src, and the move-out
        // is attached last because it needs the finished transaction.
        c.f = commit("c2l.bin", bytes, bytes, {}, 20, HV_LOG_DUPLOAD_FILE, true, nullptr,
                     HV_MIMO_TMPFILE);
        c.lns = data_file(hv_gctx->hvt_lns_fd, hv_gctx->hvt_lns, c.f.gid, c.f.eid, bytes);
        as_rename(c.f, "/src/c2l.bin", HV_TXN_RF_CNS2LNS, bytes.size());
        c.in = c.f.txn->tx_mvin;
        c.out = attach_mvout(c.f, src, HV_MSTATE_DCFS);
        c.del = hv_mimo_get(strlen("c2l.bin") + 1);
        c.del->m_cfp->mp_flags = HV_CFP_FILE;
        c.del->m_cfp->mp_id = c.f.gid;
        c.del->m_cfp->mp_rev = c.f.eid;
        snprintf(c.del->m_cfp->mp_name, c.del->m_cfp->mp_reclen - HV_CFP_FIXED, "c2l.bin");
        c.del->m_flags |= HV_MIMO_DELETE;
        c.del->m_pfid = plain_->fb_fid;
        // A later id than the upload's. For an ordinary file in /plain such a delete makes the
        // push needless, which is what the first test shows must not happen here.
        c.del->m_utxid = c.f.txn->tx_oid + 1;
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_add_mvout(plain_, c.del);
        }
        // An arbitrary start, so that the step up to 6 on success and the unchanged 5 after a
        // failure can both be told from a counter that was reset.
        hv_gctx->hvt_lnscnt = 5;
        return c;
    }
    void drop_delete(C2L &c)
    {
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_remove_mvout(plain_, c.del);
        }
        hv_mimo_put(c.del);
    }
};

TEST_F(DufC2L, ADeletedLocalNamespaceFileIsNotReducedAndLearnsItsSource)
{
    C2L c = make();
    const ov_u64 oid = c.f.txn->tx_oid;
    const size_t before = srv_->Requests().size();
    // The handler is called directly and not through the dispatch, so the test sees its own result
    // code and the state in which it leaves the transaction.
    const ov_u32 rc = hv_clog_do_dupload_file(c.f.txn);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_LNS) << std::hex << rc << log_.text();
    EXPECT_EQ(delta_->calls(), 0);
    EXPECT_EQ(srv_->Requests().size(), before) << "no request";
    EXPECT_STREQ(hv_api_lctx.ctx_cfs.cfs_req[0].req_id, "None");
    // The local-namespace object knows where it came from.
    ASSERT_EQ(g_rx.count(c.lns), 1u) << log_.text();
    const hv_rcvry_xattr_t &x = g_rx[c.lns].x;
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_sgid, &c.f.gid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_spfid, &srcfid_), 0);
    EXPECT_EQ(x.rcvry_otxid, oid);
    EXPECT_EQ(g_rx[c.lns].path, "/plain/c2l.bin");
    EXPECT_TRUE(exists(c.lns)) << "the data stays where it is";
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 6);
    // The move-in stays in /plain in state 5; both records left the
    // transaction, which is released (not marked completed: 0x80000).
    EXPECT_EQ(c.in->m_state, (ov_u32)HV_MSTATE_LNS);
    EXPECT_TRUE(c.f.txn->tx_flags & HV_TXN_KEPT_LNS);
    EXPECT_EQ(c.f.txn->tx_mvin, nullptr);
    EXPECT_EQ(c.f.txn->tx_mvout, nullptr);
    EXPECT_EQ(c.f.txn->tx_mcount.load(), 0u);
    // Only the delete is left to release: the transaction has let go of the other two records, and
    // the move-in stays in /plain until TearDown purges it.
    drop_delete(c);
}

TEST_F(DufC2L, AFailingPushDoneKeepsBothRecordsAttachedAndFlagged)
{
    C2L c = make();
    // The attribute write is the step made to fail. Neither record may be detached then and the
    // counter has to stay at 5, so that a replay finds everything it needs.
    g_rx_fail = EIO;
    const ov_u32 rc = hv_clog_do_dupload_file(c.f.txn);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_PDFAILED) << std::hex << rc << log_.text();
    EXPECT_EQ(delta_->calls(), 0);
    EXPECT_TRUE(c.f.txn->tx_flags & HV_TXN_PDFAILED);
    EXPECT_FALSE(c.f.txn->tx_flags & HV_TXN_KEPT_LNS);
    EXPECT_EQ(c.f.txn->tx_mvin, c.in);
    EXPECT_EQ(c.f.txn->tx_mvout, c.out);
    EXPECT_EQ(c.f.txn->tx_mcount.load(), 2u);
    EXPECT_TRUE(c.in->m_flags & HV_MIMO_C2L_FAILED);
    EXPECT_TRUE(c.out->m_flags & HV_MIMO_C2L_FAILED);
    EXPECT_NE(c.in->m_state, (ov_u32)HV_MSTATE_LNS);
    EXPECT_TRUE(log_.has("Failed to push BLKFS object")) << log_.text();
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 5);
    // The engine would go offline here and the replay finish it; the test
    // lets it go so that the journals drain.
    drop_delete(c);
    let_go(c.f, plain_);
}

// ---- the parent the cloud names ----

// A diff push the test scripts: the cloud's answer and the parent id it
// names.
struct Scripted {
    // This code is passed through: the test expects the dispatch to return the same 4096.
    ov_u32 rcode = 4096;
    cfs_id_t npfid{}, neid{};
    hv_fbuf_t *mark = nullptr;  // marked in purgatory while the push runs
    // Stays at -1 when the hook was not called; 0 means the barrier was free and 1 that it was
    // held.
    int barrier = -1;           // whether the parent's barrier was held in push-done
    hv_fbuf_t *parent = nullptr;
};
// Global because the host hooks are plain functions without captures. The test assigns a new value
// for each case, which also resets barrier to -1.
Scripted g_sc;

// Fills in a successful answer without a request: the file keeps its id, and the entry id and the
// parent come from g_sc. The folder is marked inside the call, so it goes to purgatory after the
// push has started and before push-done looks at it.
void scripted_delta(struct hv_api_ctx *ctx, struct hv_opinfo *, struct hv_ufop *op)
{
    hv_cfsreq_t &r = ctx->ctx_cfs.cfs_req[0];
    memset(&r, 0, sizeof(r));
    snprintf(r.req_id, sizeof(r.req_id), "scripted");
    r.req_res.res_status = 200;
    r.req_res.res_rcode = g_sc.rcode;
    ov_uuid_parse(op->ufop_in.ufi_gid, op->ufop_out.ufo_newgid->id);
    *op->ufop_out.ufo_neweid = g_sc.neid;
    *op->ufop_out.ufo_newpfid = g_sc.npfid;
    if (g_sc.mark != nullptr)
        g_sc.mark->fb_flags.fetch_or(HV_FB_PURGATORY);
}

// Installed as the cache-candidate hook, which push-done calls while it places the data. It
// answers true so that the placement goes on, and records the state of the barrier on the way. A
// try that succeeds is undone at once.
bool barrier_seen(hv_cparam *) NO_THREAD_SAFETY_ANALYSIS
{
    // The push thread holds the barrier itself: a try fails while it does.
    const int rc = ov_trylock(&g_sc.parent->fb_fidbar_lock);
    if (rc == 0)
        ov_unlock(&g_sc.parent->fb_fidbar_lock);
    g_sc.barrier = rc == 0 ? 0 : 1;
    return true;
}

TEST_F(DufPipe, TheParentTheCloudNamesDecidesReincarnationAndBarrier)
{
    // Three foreign parents: other is cached and live, dead is cached but deleted by the user, and
    // fresh is not in the cache at all.
    cfs_id_t other = test_id(880), dead = test_id(881), fresh = test_id(882);
    ASSERT_NE(env_.add(env_.rootfb(), "other", 880, 0, &other, true), nullptr);
    ASSERT_NE(env_.add(env_.rootfb(), "dead", 881, HV_FB_USER_DELETED, &dead, true), nullptr);
    struct Case {
        const char *name;
        cfs_id_t npfid;
        bool mark;  // the old parent goes to purgatory meanwhile
        // The expected log text, in which %o stands for the old parent's id and %n for the new
        // one; null means that no reincarnation may be logged.
        const char *line;
        int barrier;
        bool placed;  // pushed in /plain, data under the new version
    } cases[] = {
        {"same", fid_, false, nullptr, 0, true},
        {"cached", other, false, "found %o already deleted", 1, true},
        {"purgatory", dead, false, "as new fid %n belongs to folder in purgatory", -1, false},
        {"gone", fresh, true, "found %n already in cache", 1, false},
    };
    hv_host.HvPushDeltaUploadFileCFS_C = scripted_delta;
    hv_host.HvIsCacheCandidate_C = barrier_seen;
    int n = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cloud = pattern(2 * REG, 'p');
        File f = commit(std::string(c.name) + ".bin", cloud, cloud, {{0, REG}}, n);
        // Reset after commit, so the script holds only what this case needs when the push runs.
        // With n = 30 the local version is test_id(2030) and the cloud's new one test_id(3030).
        g_sc = Scripted{};
        g_sc.npfid = c.npfid;
        g_sc.neid = test_id(3000 + n++);
        g_sc.mark = c.mark ? plain_ : nullptr;
        g_sc.parent = plain_;
        // The log grows over all cases, so the search starts at its present end. Otherwise a line
        // from an earlier case could satisfy this one.
        const size_t mark = log_.text().size();
        auto logged = [&](const std::string &w) {
            return log_.text().find(w, mark) != std::string::npos;
        };
        // Kept aside because the transaction may have let go of the record by the time it is
        // checked. It is read only where the file was placed, since the other cases drop it.
        hv_mimo_t *in = f.txn->tx_mvin;
        const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
        EXPECT_EQ(rc, 4096u) << std::hex << rc << log_.text();
        char o[HV_UUID_STRLEN + 1], nw[HV_UUID_STRLEN + 1];
        hv_cfs_id_tostr(&fid_, o);
        hv_cfs_id_tostr(&c.npfid, nw);
        if (c.line == nullptr) {
            EXPECT_FALSE(logged("Reincarnation of folder")) << log_.text();
        } else {
            std::string want = c.line;
            for (auto [k, v] : {std::pair{"%o", o}, std::pair{"%n", nw}})
                if (auto at = want.find(k); at != std::string::npos)
                    want.replace(at, 2, v);
            EXPECT_TRUE(logged(want)) << want << "\n" << log_.text();
        }
        EXPECT_EQ(g_sc.barrier, c.barrier);
        EXPECT_TRUE(f.txn->tx_flags & HV_TXN_PUSHDONE);
        const std::string placed = area_file(hv_gctx->hvt_blkfs, f.gid, g_sc.neid);
        if (c.placed) {
            EXPECT_EQ(in->m_state, (ov_u32)HV_MSTATE_DCFS);
            EXPECT_EQ(hv_cfs_id_compare(&in->m_cfp->mp_rev, &g_sc.neid), 0);
            EXPECT_EQ(read_file(placed), cloud);
            EXPECT_FALSE(f.txn->tx_flags & HV_TXN_COMPLETED) << "held by its move-in";
        } else {
            // The move record went and the cloud's result stands.
            EXPECT_TRUE(f.txn->tx_flags & HV_TXN_COMPLETED);
        }
        // The next case needs a live /plain without old records, so the mark is taken off and the
        // folder's records are refreshed under its lock.
        plain_->fb_flags.fetch_and(~HV_FB_PURGATORY);
        ov::LockGuard g(&plain_->fb_lock);
        hv_purge_mimo_refresh(plain_, plain_->fb_cdonetxid);
    }
}

TEST_F(DufPipe, AMoveFindingNoDataCountsAsDoneOnlyInTheReplay)
{
    for (bool replay : {true, false}) {
        SCOPED_TRACE(replay ? "replay" : "running");
        const std::string bytes = pattern(REG, 'r');
        File f = commit(replay ? "rp.bin" : "run.bin", bytes, bytes, {{0, REG}}, replay ? 40 : 41);
        // The transient file is gone (moved before a restart).
        ASSERT_EQ(::unlink(area_file(hv_gctx->hvt_transient, f.gid, f.eid).c_str()), 0);
        if (replay)
            f.txn->tx_flags |= HV_TXN_REPLAYED;
        const cfs_id_t neid = test_id(3100 + (replay ? 0 : 1));
        // The parent the cloud names is the folder the file is already in, so reinc, which starts
        // as true, has to come back false. A copy is passed so that fid_ itself cannot be changed
        // through the pointer.
        cfs_id_t pfid = fid_;
        bool reinc = true;
        hv_mimo_t *in = f.txn->tx_mvin;
        const ov_u32 rc =
            hv_clog_duf_process_pushdone(f.txn, &f.gid, &neid, &pfid, &reinc, nullptr, 4096);
        EXPECT_FALSE(reinc);
        // The same missing file gives two results. In the replay an earlier run may have moved it,
        // so the location and the state are brought up to date; in a normal run it is a failed
        // push-done, and the transaction stays for the test to release.
        if (replay) {
            EXPECT_EQ(rc, 4096u) << log_.text();
            EXPECT_EQ(hv_rfloc_getloc(&f.gid, &neid), (hv_rfloc_t)3);
            EXPECT_EQ(in->m_state, (ov_u32)HV_MSTATE_DCFS);
        } else {
            EXPECT_EQ(rc, (ov_u32)HV_PUSH_PDFAILED);
            EXPECT_TRUE(f.txn->tx_flags & HV_TXN_PDFAILED);
            EXPECT_TRUE(log_.has("Failed to move file /plain/run.bin from transient area"));
            let_go(f, plain_);
        }
    }
}

}  // namespace

namespace {

// ---- lost+found ----

// The upload-progress events the desktop got, as (state, uploaded).
std::vector<std::pair<uint32_t, uint64_t>> progress(hvtest::DanClient &d, size_t n)
{
    std::vector<std::pair<uint32_t, uint64_t>> out;
    // Records of other kinds are skipped and do not count towards n. An empty record ends the wait
    // early, so callers check the size before they read the elements.
    while (out.size() < n) {
        hvtest::Record r = d.next();
        if (r.empty())
            break;
        if (hvtest::u32_at(r, 0) == HV_DA_NOTIFY_UPLD_PROGRESS)
            out.emplace_back(hvtest::u32_at(r, 24), hvtest::u64_at(r, 16));
    }
    return out;
}

TEST_F(DufPipe, AFileUnderAFolderInLostFoundIsListedThereAndMovedToItsBlockStore)
{
    hvtest::DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    hvtest::DanClient desktop;
    // The desktop is connected before the push so that the first event is not missed.
    ASSERT_TRUE(dan.connect(desktop));
    make_lf();
    const std::string bytes = pattern(2 * REG, 'l');
    // With held_ as the folder, commit makes up the ids and puts nothing on the server, so the
    // request count taken next covers the push alone.
    File f = commit("lost.bin", bytes, bytes, {{0, REG}}, 50, HV_LOG_DUPLOAD_FILE, true, held_);
    const size_t before = srv_->Requests().size();
    const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    EXPECT_EQ(rc, (ov_u32)HV_PUSH_LOSTFOUND) << std::hex << rc << log_.text();
    EXPECT_EQ(srv_->Requests().size(), before) << "no request";
    EXPECT_EQ(delta_->calls(), 0);
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_LOSTFOUND);
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_COMPLETED);
    EXPECT_EQ(held_->fb_mvin.m_count, 0u);
    // The folder's own list, not the root's.
    EXPECT_EQ(listed_in("/lost+found/held", f.gid), 1);
    EXPECT_EQ(listed_in("/lost+found", f.gid), 0);
    EXPECT_EQ(read_file(area_file(hv_gctx->hvt_lf_blkfs, f.gid, f.eid)), bytes);
    EXPECT_FALSE(exists(area_file(hv_gctx->hvt_transient, f.gid, f.eid)));
    // Active before the placement, in error after it.
    auto ev = progress(desktop, 3);
    // The first and last events are compared by value: nothing uploaded at the start, and the
    // file's full size, 2 * 4096 = 8192 bytes, with the error state at the end. The one between is
    // only counted.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev.front(), std::make_pair((uint32_t)HV_DA_NOTIFY_UPLD_ACTIVE, (uint64_t)0));
    EXPECT_EQ(ev.back(), std::make_pair((uint32_t)HV_DA_NOTIFY_UPLD_ERROR, (uint64_t)bytes.size()));
    hvtest::StoreReport rep = hvtest::check_store(env_.store());
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
}

TEST_F(DufPipe, ALostFoundPlacementStoppedAfterItsListingCompletesInTheReplay)
{
    hvtest::DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    hvtest::DanClient desktop;
    ASSERT_TRUE(dan.connect(desktop));
    make_lf();
    const std::string bytes = pattern(REG, 'm');
    File f = commit("stop.bin", bytes, bytes, {{0, REG}}, 51, HV_LOG_DUPLOAD_FILE, true, held_);
    const std::string lfdata = area_file(hv_gctx->hvt_lf_blkfs, f.gid, f.eid);
    // Stopped after the listing: listed, not moved.
    ov_crash_arm(HV_CP_DUF_LF_LIST, EIO);
    // Armed with an errno, the point makes the step return EIO in this process instead of ending
    // it, which leaves the same half-done state: an entry in the list and the data still in the
    // transient area.
    EXPECT_EQ(hv_clog_duf_lf_push(f.txn), EIO);
    // Without the reset the next call could stop at the same point.
    ov_fault_reset();
    EXPECT_EQ(listed_in("/lost+found/held", f.gid), 1);
    EXPECT_FALSE(exists(lfdata));
    // The replay reads the list and does not list it twice.
    f.txn->tx_flags |= HV_TXN_REPLAYED;
    // The replay flag is what makes the step look for the id before adding it, so the count stays
    // at 1 while the move that was left out is carried out.
    EXPECT_EQ(hv_clog_duf_lf_push(f.txn), 0) << log_.text();
    EXPECT_EQ(listed_in("/lost+found/held", f.gid), 1);
    EXPECT_EQ(read_file(lfdata), bytes);
    hvtest::StoreReport rep = hvtest::check_store(env_.store());
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
    EXPECT_TRUE(rep.of("cffl").empty()) << rep.text();
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
    // Run once more: the file is in place, the step ends at once (no list
    // change, no event: the desktop hears only of the two moves below).
    EXPECT_EQ(hv_clog_duf_lf_push(f.txn), 0);
    EXPECT_EQ(listed_in("/lost+found/held", f.gid), 1);
    // Outside the replay the list is not read: the entry goes in again; the
    // move finds nothing, and the desktop hears of the error all the same.
    f.txn->tx_flags &= ~HV_TXN_REPLAYED;
    EXPECT_EQ(hv_clog_duf_lf_push(f.txn), ENOENT);
    // The second entry shows that the duplicate check depends on the replay flag. The store check
    // is therefore done above, while the list still has one entry.
    EXPECT_EQ(listed_in("/lost+found/held", f.gid), 2);
    EXPECT_TRUE(log_.has("Failed to move file stop.bin to lost+found's BLKFS")) << log_.text();
    // One event from the replayed placement, one from this one.
    auto ev = progress(desktop, 2);
    ASSERT_EQ(ev.size(), 2u);
    for (auto [state, up] : ev) {
        EXPECT_EQ(state, (uint32_t)HV_DA_NOTIFY_UPLD_ERROR);
        EXPECT_EQ(up, bytes.size());
    }
    let_go(f, held_);
}

TEST_F(DufPipe, ARefusedDiffIsPlacedInLostFoundsRoot)
{
    make_lf();
    const std::string cloud = pattern(2 * REG, 'a');
    std::string local = cloud;
    local[3] = '!';
    File f = commit("no.bin", cloud, local, {{0, REG}}, 52);
    // The server refuses the diff at its first request, so the offer is counted but no data goes
    // up.
    srv_->AddFault(
        cloudsrv::Fault::Answer("POST", "/public-api/v1/fs-content-block/diff-sync/init", 403));
    const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
    // The code depends on the refusal, so the test accepts any value in the cancel range.
    EXPECT_GE(rc, (ov_u32)HV_PUSH_CANCEL_MIN) << std::hex << rc << log_.text();
    EXPECT_LE(rc, (ov_u32)HV_PUSH_CANCEL_MAX) << std::hex << rc;
    EXPECT_EQ(delta_->calls(), 1);
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_LOSTFOUND);
    EXPECT_TRUE(f.txn->tx_flags & HV_TXN_COMPLETED);
    EXPECT_FALSE(f.txn->tx_flags & HV_TXN_PDFAILED);
    EXPECT_EQ(plain_->fb_mvin.m_count, 0u);
    // The cloud kept its version; the local bytes stay reachable.
    auto n = srv_->store().Find("/plain/no.bin");
    ASSERT_TRUE(n);
    // Cloud and local differ only in byte 3, so this line and the lost+found check below prove
    // together that neither side took the other's bytes.
    EXPECT_EQ(n->data, cloud);
    EXPECT_EQ(listed_in("/lost+found", f.gid), 1);
    // Under its id: the root takes files of every folder.
    char gt[HV_UUID_STRLEN + 1];
    EXPECT_EQ(name_in("/lost+found", f.gid), hv_cfs_id_tostr(&f.gid, gt));
    EXPECT_EQ(read_file(area_file(hv_gctx->hvt_lf_blkfs, f.gid, f.eid)), local);
    hvtest::StoreReport rep = hvtest::check_store(env_.store());
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
}

// ---- local namespace to block store ----

class DufLns : public DufPipe {
protected:
    // `name` in /plain whose data lies in the local namespace under its
    // ids, with a recovery attribute of its own, its transaction a rename
    // out of the local namespace made into a diff upload.
    File lns_file(const std::string &name, ov_u64 n, const std::string &cloud,
                  const std::string &local, const std::vector<std::pair<ov_u64, ov_u64>> &dirty)
    {
        hv_host.HvGetRcvryXattr = rx_get;
        hv_host.HvSetRcvryXattr = rx_set;
        File f = commit(name, cloud, local, dirty, n);
        // commit wrote the data to the transient area; it is removed so that the copy in the local
        // namespace is the only one. That copy names the previous entry id as the cloud's version.
        EXPECT_EQ(::unlink(area_file(hv_gctx->hvt_transient, f.gid, f.eid).c_str()), 0);
        lns_ = data_file(hv_gctx->hvt_lns_fd, hv_gctx->hvt_lns, f.gid, f.eid, local, dirty, &f.gid,
                         &f.pveid);
        // An attribute with values of its own, so a test can tell the fields the move rewrites,
        // such as the ids, the state and the transaction id, from those it must leave alone, such
        // as the user.
        Rx held;
        held.x.rcvry_uid = 1001;
        snprintf(held.x.rcvry_usernm, sizeof(held.x.rcvry_usernm), "alice");
        held.x.rcvry_pveid = f.pveid;
        held.x.rcvry_gstate = HV_MSTATE_LNS;
        held.x.rcvry_txid = 7;
        held.path = "/lns/" + name;
        g_rx[lns_] = held;
        f.txn->tx_mvin->m_state = HV_MSTATE_LNS;
        as_rename(f, "/lns/" + name, HV_TXN_RF_CNS2LNS, local.size());
        // Each finished move out of the local namespace takes one away, so tests expect 4 after it
        // and 5 after a stopped one.
        hv_gctx->hvt_lnscnt = 5;
        return f;
    }
    // Holds the path from the latest lns_file call; a loop that makes several files loses the
    // earlier ones.
    std::string lns_;
};

TEST_F(DufLns, TheDataMovesUnderTheNewIdsWithItsAttributeAndBitmaps)
{
    const std::string bytes = pattern(REG, 'n');
    File f = lns_file("l.bin", 80, bytes, bytes, {});
    const cfs_id_t neid = test_id(7100);
    EXPECT_EQ(hv_clog_duf_lns_to_blkfs(f.txn, nullptr, &f.gid, &neid), 0) << log_.text();
    const std::string blk = area_file(hv_gctx->hvt_blkfs, f.gid, neid);
    EXPECT_EQ(read_file(blk), bytes);
    EXPECT_FALSE(exists(lns_));
    // The map is keyed by path and does not follow a rename, so the attribute written before the
    // move is still found under the old path.
    ASSERT_EQ(g_rx.count(lns_), 1u);
    const hv_rcvry_xattr_t &x = g_rx[lns_].x;
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &f.gid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_eid, &neid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pfid, &fid_), 0);
    EXPECT_EQ(x.rcvry_gstate, 3u);
    EXPECT_EQ(x.rcvry_txid, f.txn->tx_oid);
    EXPECT_EQ(g_rx[lns_].path, "/plain/l.bin");
    // What the attribute held otherwise stays.
    EXPECT_EQ(x.rcvry_uid, 1001u);
    EXPECT_STREQ(x.rcvry_usernm, "alice");
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pveid, &f.pveid), 0);
    Bm b = bitmap(blk);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.gid, &f.gid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.eid, &neid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.cgid, &f.gid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&b.ceid, &neid), 0);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 4);
    EXPECT_EQ(hv_rfloc_getloc(&f.gid, &neid), (hv_rfloc_t)3);
    // The replay finds the file gone from the local namespace: done,
    // whether or not the block store has it.
    f.txn->tx_flags |= HV_TXN_REPLAYED;
    // The second and third calls must not count the file out again: the counter is still 4 at the
    // end.
    EXPECT_EQ(hv_clog_duf_lns_to_blkfs(f.txn, nullptr, &f.gid, &neid), 0);
    EXPECT_TRUE(log_.has("from replay already moved the LNS: file")) << log_.text();
    ASSERT_EQ(::unlink(blk.c_str()), 0);
    EXPECT_EQ(hv_clog_duf_lns_to_blkfs(f.txn, nullptr, &f.gid, &neid), 0);
    EXPECT_TRUE(log_.has("neither in LNS nor in BLKFS")) << log_.text();
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 4);
    let_go(f, plain_);
}

TEST_F(DufLns, AMoveStoppedAfterEachStepCompletesInTheReplay)
{
    // The steps run in the order attribute, bitmap ids, rename. A stop after the first leaves the
    // bitmaps naming the old version; after the second, or when the rename fails, they already
    // name the new one.
    struct Case {
        const char *point;  // null: the rename fails
        bool ids_written;
    } cases[] = {{HV_CP_DUF_L2B_XATTR, false}, {HV_CP_DUF_L2B_BMAP, true}, {nullptr, true}};
    int n = 81;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point ? c.point : "rename");
        const std::string bytes = pattern(REG, 'o');
        File f = lns_file("s" + std::to_string(n) + ".bin", n, bytes, bytes, {});
        // n marks the whole case and moves on here: 81 gives "s81.bin", local version
        // test_id(2081) and new version test_id(7281).
        const cfs_id_t neid = test_id(7200 + n++);
        if (c.point != nullptr)
            ov_crash_arm(c.point, EIO);
        else
            ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
        EXPECT_EQ(hv_clog_duf_lns_to_blkfs(f.txn, nullptr, &f.gid, &neid), EIO);
        ov_fault_reset();
        EXPECT_TRUE(exists(lns_));
        EXPECT_EQ(hv_cfs_id_compare(&g_rx[lns_].x.rcvry_eid, &neid), 0) << "the attribute stays";
        // Read from the file still in the local namespace, so it shows how far the stopped run
        // came.
        Bm stopped = bitmap(lns_);
        EXPECT_EQ(hv_cfs_id_compare(&stopped.eid, c.ids_written ? &neid : &f.eid), 0);
        EXPECT_EQ(hv_gctx->hvt_lnscnt, 5);
        f.txn->tx_flags |= HV_TXN_REPLAYED;
        // The replay starts from whatever the stopped run wrote, so each step has to bear being
        // done twice. The counter drops only now, with the rename.
        EXPECT_EQ(hv_clog_duf_lns_to_blkfs(f.txn, nullptr, &f.gid, &neid), 0) << log_.text();
        const std::string blk = area_file(hv_gctx->hvt_blkfs, f.gid, neid);
        EXPECT_EQ(read_file(blk), bytes);
        EXPECT_FALSE(exists(lns_));
        const Bm placed = bitmap(blk);
        EXPECT_EQ(hv_cfs_id_compare(&placed.eid, &neid), 0);
        EXPECT_EQ(hv_gctx->hvt_lnscnt, 4);
        EXPECT_EQ(hv_rfloc_getloc(&f.gid, &neid), (hv_rfloc_t)3);
        hvtest::StoreReport rep = hvtest::check_store(env_.store());
        EXPECT_TRUE(rep.of("data").empty()) << rep.text();
        let_go(f, plain_);
    }
}

TEST_F(DufLns, ARenameOutOfTheLocalNamespaceIsPatchedFromTheCloudThenSentWhole)
{
    const std::string cloud = pattern(3 * REG, 'a');
    // The expected result takes regions 0 and 2 from the cloud and region 1 from the local file.
    // Elsewhere the local file holds zero bytes, so a region that was not patched would show in
    // the upload.
    std::string want = cloud;
    for (ov_u64 i = REG; i < 2 * REG; i++)
        want[i] = 'Z';
    // Only the changed region is resident; the rest comes from the cloud.
    std::string local(3 * REG, '\0');
    for (ov_u64 i = REG; i < 2 * REG; i++)
        local[i] = 'Z';
    File f = lns_file("p.bin", 90, cloud, local, {{REG, REG}});
    const ov_u32 rc = hv_clog_do_dupload_file(f.txn);
    EXPECT_EQ(rc, 4096u) << std::hex << rc << log_.text();
    EXPECT_TRUE(log_.has("Patching the file at " + lns_)) << log_.text();
    EXPECT_EQ(delta_->calls(), 0) << "not offered as a diff";
    EXPECT_TRUE(requests("/public-api/v1/fs-content-block/diff-sync/").empty());
    auto n = srv_->store().Find("/plain/p.bin");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->data, want);
    // Push-done moved it out of the local namespace under the new version.
    const cfs_id_t neid = parse(n->entry_id);
    // The patch has to reach the local file as well: the placed data equals what was sent, not the
    // sparse content the test wrote.
    EXPECT_EQ(read_file(area_file(hv_gctx->hvt_blkfs, f.gid, neid)), want);
    EXPECT_FALSE(exists(lns_));
    EXPECT_EQ(hv_gctx->hvt_lnscnt, 4);
    EXPECT_EQ(hv_rfloc_getloc(&f.gid, &neid), (hv_rfloc_t)3);
}

// ---- vain diff upload ----

TEST_F(DufPipe, AVainDiffUploadWhoseParentWentDropsItsRecordWithTheData)
{
    const std::string bytes = pattern(REG, 'v');
    // The purge finds the data in the area its caching put it in: the
    // full-file store for a whole file, the block store for a partial one.
    struct Row {
        const char *what;
        bool partial;
    } rows[] = {{"whole", false}, {"partly cached", true}};
    ov_u64 n = 95;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        File f = commit(std::string("vp") + (row.partial ? "p" : "w") + ".bin", bytes, bytes, {},
                        n++, HV_LOG_DUPLOAD_FILE_VAIN, row.partial);
        // The folder counts as deleted only while the push runs. The flag is set after commit and
        // cleared before the checks, so the next row can commit into /plain again.
        plain_->fb_flags.fetch_or(HV_FB_USER_DELETED);
        const size_t before = srv_->Requests().size();
        const ov_u32 rc = hv_clog_do_process(f.txn, &stats_);
        plain_->fb_flags.fetch_and(~HV_FB_USER_DELETED);
        EXPECT_EQ(rc, 4096u) << std::hex << rc << log_.text();
        EXPECT_EQ(srv_->Requests().size(), before);
        EXPECT_TRUE(f.txn->tx_flags & HV_TXN_COMPLETED);
        EXPECT_EQ(plain_->fb_mvin.m_count, 0u);
        // Both areas are checked in each row, so data placed in the wrong one and missed by the
        // purge would be found as well.
        EXPECT_FALSE(exists(area_file(hv_gctx->hvt_dcfs, f.gid, f.pveid)))
            << "purged with its record";
        EXPECT_FALSE(exists(area_file(hv_gctx->hvt_blkfs, f.gid, f.pveid)))
            << "purged with its record";
        EXPECT_FALSE(exists(area_file(hv_gctx->hvt_transient, f.gid, f.eid)));
    }
}

}  // namespace
