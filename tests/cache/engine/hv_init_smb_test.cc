// What SMB clients and SNS files left in a store, taken up by a full start:
// clones of the SMB-transient area with their recovery records go through
// the rebuild, the replay and the update transactions and end where their
// kind sends them; SNS files get their move-ins back. Each store is laid out
// by a first start and stop, then given its leftovers, then started again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_cfflimage.h"
#include "hv_cloneimage.h"
#include "hv_datafs_common.h"
#include "hv_engine_env.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "hv_pools.h"
#include "hv_testhost_file.h"
#include "hv_testhost_locks.h"
#include "hv_testhost_posix.h"
#include "hv_testhost_push.h"

namespace {

std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

std::string dpath(const cfs_id_t &g, const cfs_id_t &e)
{
    char p[HV_DATAPATH_BUFSZ];
    return hv_datapath(p, &g, &e);
}

bool exists(const std::string &p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::string bytes_of(const hvcfflimage::List &l)
{
    const hvcfflimage::Bytes b = l.image();
    return std::string(b.begin(), b.end());
}

// The folder's move-in of that name, or null.
hv_mimo_t *mvin_named(hv_fbuf_t *fb, const char *name)
{
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvin);
    for (hv_mimo_t *m = h->m_ftnext; m != h; m = m->m_ftnext)
        if (strcmp(m->m_cfp->mp_name, name) == 0)
            return m;
    return nullptr;
}

// The store's areas, as the first start laid them out.
struct Areas {
    std::string mdfs, smbtransient, transient, dcfs, lf_dcfs, lf_mdfs, sns, stage;
};

class LeftoversStart : public hvtest::EngineEnv {
protected:
    void SetUp() override
    {
        EngineEnv::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        hvtest::use_posix_host(host_);
        hvtest::use_smb_canon_paths(host_);
        hvtest::UseCloudLocks(host_, srv_->BaseURL());
        hvtest::use_cloud_push(srv_->BaseURL());
        upload_ = std::make_unique<hvtest::CloudUpload>(srv_->BaseURL());
        host_->HvIsAllowedTmpFile_C = [](const char *) { return false; };
        host_->HvIsAllowedTmpFileBasenm_C = [](const char *) { return false; };
        host_->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        host_->HvPosixProcessUpdateFile_C = hvtest::posix_update_file;

        ASSERT_EQ(srv_->store().MakeFolder("/Shared").status, 201);
        ASSERT_EQ(srv_->store().MakeFolder("/Shared/d").status, 201);
        shared_id_ = hvtest::id_from_text(srv_->store().Find("/Shared")->id);
        d_id_ = hvtest::id_from_text(srv_->store().Find("/Shared/d")->id);

        // The first start lays the store out.
        ASSERT_NE(start_ok(), nullptr);
        hv_ctx_t *c = hv_gctx;
        a_ = {c->hvt_mdfs,    c->hvt_smbtransient, c->hvt_transient, c->hvt_dcfs,
              c->hvt_lf_dcfs, c->hvt_lf_mdfs,      c->hvt_sns,       c->hvt_stage};
        ASSERT_TRUE(hvtest::journals_idle());
        oyrid_ = hv_journal_get_oyrid(c->hvt_logs[HV_JOURNAL_CLOG]);
        stop();
    }
    void TearDown() override
    {
        if (hv_gctx)
            stop();
        upload_.reset();
        EngineEnv::TearDown();
    }

    // /Shared and /Shared/d cached with their lists; d lists `files`.
    void cache_folders(const std::vector<hvcfflimage::Record> &files)
    {
        hvcfflimage::List s;
        s.name = "Shared";
        s.fid = shared_id_;
        s.records = {hvcfflimage::dir("d", 0)};
        s.records[0].id = d_id_;
        ASSERT_EQ(::mkdir((a_.mdfs + "/shared").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((a_.mdfs + "/shared/d").c_str(), 0700), 0);
        hvtest::write_file(a_.mdfs + "/shared/cffl", bytes_of(s));
        hvcfflimage::List d;
        d.name = "d";
        d.fid = d_id_;
        d.records = files;
        hvtest::write_file(a_.mdfs + "/shared/d/cffl", bytes_of(d));
    }

    static hv_rcvry_xattr_t record(const cfs_id_t &pfid, const cfs_id_t &g, const cfs_id_t &e,
                                   const cfs_id_t &pve, char *path)
    {
        hv_rcvry_xattr_t x{};
        x.rcvry_pfid = pfid;
        x.rcvry_gid = g;
        x.rcvry_eid = e;
        x.rcvry_pveid = pve;
        x.rcvry_gstate = 3;
        x.rcvry_uid = 78;
        strcpy(x.rcvry_usernm, "bob");
        x.rcvry_path = path;
        hv_cfs_id_fill(&x.rcvry_lktoken, 0x1234567812345678ULL, 0x9abcdef09abcdef0ULL);
        return x;
    }

    Areas a_;
    ov_u64 oyrid_ = 0;  // the cloud log's youngest released id after the first start
    cfs_id_t shared_id_{}, d_id_{};
    std::unique_ptr<hvtest::CloudUpload> upload_;
};

// One start takes up every kind of SMB clone: a writer's clone becomes an
// update of its file in the cloud (and gives its cloud lock back), a
// reader's clone goes home to the data area, a writer's clone whose folder
// is gone goes to lost+found, and a clone without a record or a read-only
// one is dropped.
TEST_F(LeftoversStart, SmbClonesWithRecordsEndWhereTheirKindSendsThem)
{
    auto &store = srv_->store();
    ASSERT_EQ(store.PutFile("/Shared/d/W.txt", "old bytes").status / 100, 2);
    ASSERT_EQ(store.PutFile("/Shared/d/R.txt", "read bytes").status / 100, 2);
    const cloudsrv::Node w = *store.Find("/Shared/d/W.txt"), r = *store.Find("/Shared/d/R.txt");
    const cfs_id_t wg = hvtest::id_from_text(w.id), wpve = hvtest::id_from_text(w.entry_id);
    const cfs_id_t rg = hvtest::id_from_text(r.id), re = hvtest::id_from_text(r.entry_id);
    hvcfflimage::Record wrec = hvcfflimage::file("W.txt", 0, 9),
                        rrec = hvcfflimage::file("R.txt", 0, 10);
    wrec.id = wg;
    wrec.rev = wpve;
    rrec.id = rg;
    rrec.rev = re;
    cache_folders({wrec, rrec});

    // The writer held the file's cloud lock under the record's token.
    char wpath[] = "/Shared/d/W.txt", rpath[] = "/Shared/d/R.txt", lpath[] = "/Gone/L.txt",
         npath[] = "/Shared/d/N.txt";
    hv_rcvry_xattr_t wx = record(d_id_, wg, hvcfflimage::cloud_id(501), wpve, wpath);
    srv_->locks().AddKnown(w.id);
    cloudsrv::FileLock held;
    ASSERT_EQ(srv_->locks().TakeOrRenew(w.id, text(wx.rcvry_lktoken), 300, 0, &held), 200);

    struct Row {
        const char *what;
        cfs_id_t g, e;
        mode_t mode;
        bool with_record;
        hv_rcvry_xattr_t rec;
        std::string ends_in;  // the area it ends in, "" when dropped, "cloud" when uploaded
    };
    const Row rows[] = {
        {"a writer's clone", wg, hvcfflimage::cloud_id(501), 0644, true, wx, "cloud"},
        {"a reader's clone", rg, re, 0644, true, record(d_id_, rg, re, re, rpath), a_.dcfs},
        {"a writer's clone whose folder is gone", hvcfflimage::cloud_id(510),
         hvcfflimage::cloud_id(511), 0644, true,
         record(hvcfflimage::cloud_id(999), hvcfflimage::cloud_id(510), hvcfflimage::cloud_id(511),
                hvcfflimage::cloud_id(512), lpath),
         a_.lf_dcfs},
        {"a clone without a record",
         hvcfflimage::cloud_id(520),
         hvcfflimage::cloud_id(521),
         0644,
         false,
         {},
         ""},
        {"a read-only clone", hvcfflimage::cloud_id(530), hvcfflimage::cloud_id(531), 0444, true,
         record(d_id_, hvcfflimage::cloud_id(530), hvcfflimage::cloud_id(531),
                hvcfflimage::cloud_id(531), npath),
         ""},
    };
    std::vector<std::string> clones;
    for (const Row &k : rows) {
        hvcloneimage::Clone cl;
        cl.gid = k.g;
        cl.eid = k.e;
        cl.bytes = std::string("new bytes of ") + k.what;
        cl.mode = k.mode;
        cl.with_record = k.with_record;
        cl.record = k.rec;
        clones.push_back(hvcloneimage::put(a_.smbtransient, cl));
        ASSERT_FALSE(clones.back().empty()) << k.what << ": " << strerror(errno);
    }

    ASSERT_NE(start_ok(), nullptr);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
    const std::string log = log_.text();
    EXPECT_NE(log.find("Finished generating 1 gbufs"), std::string::npos) << log;
    EXPECT_NE(log.find("Generating txn for SMB clone at"), std::string::npos) << log;
    EXPECT_EQ(hv_gctx->hvt_xattrhd.rcvry_cnt, 0u);
    EXPECT_EQ(hv_smbgentx_tpool, nullptr);
    // The update is pushed and its data kept in the cache under the version
    // the cloud made; the release of its journal records waits for the
    // folder's next refresh.
    const std::string want = std::string("new bytes of ") + rows[0].what;
    std::string kept;
    for (int waited = 0; waited < 60000 && kept.empty(); waited += 2) {
        const auto now = store.Find("/Shared/d/W.txt");
        const std::string k =
            a_.dcfs + "/" + dpath(wg, hvtest::id_from_text(now ? now->entry_id : w.entry_id));
        if (now && now->data == want && exists(k))
            kept = k;
        else
            usleep(2000);
    }
    ASSERT_FALSE(kept.empty()) << log_.text();
    // A refresh of the folder takes the pushed change in; then nothing is
    // left in the journals for the next start to replay.
    int rc = EAGAIN;
    for (int waited = 0; waited < 60000 && rc == EAGAIN; waited += 2) {
        cfs_id_t did = d_id_;
        if ((rc = hv_update_cffl("/shared/d", &did)) == EAGAIN)
            usleep(2000);
    }
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(hvtest::journals_idle()) << log_.text();

    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &k = rows[i];
        SCOPED_TRACE(k.what);
        EXPECT_FALSE(exists(clones[i]));
        if (k.ends_in == "cloud") {
            const auto now = store.Find("/Shared/d/W.txt");
            ASSERT_TRUE(now.has_value());
            EXPECT_EQ(now->id, w.id);
            EXPECT_EQ(now->data, want);
            EXPECT_EQ(hvtest::read_file(kept), want) << kept;
            EXPECT_FALSE(exists(a_.transient + "/" + dpath(k.g, k.e)));
        } else if (!k.ends_in.empty()) {
            EXPECT_TRUE(exists(k.ends_in + "/" + dpath(k.g, k.e))) << log_.text();
        }
    }
    // The reader's file in the cloud is untouched; the writer's lock is back.
    EXPECT_EQ(store.Find("/Shared/d/R.txt")->data, "read bytes");
    EXPECT_FALSE(srv_->locks().Get(w.id).has_value());
    EXPECT_EQ(srv_->locks().Releases(), 1);
    // Lost+found lists what it took in.
    cfs_cffl_t *cf = nullptr;
    ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, "cffl"), 0);
    const cfs_id_t lg = hvcfflimage::cloud_id(510);
    EXPECT_NE(hv_cffl_find_byid(cf, &lg), nullptr);
    hv_free_cffl(&cf);
    stop();

    // The next start finds nothing left to take up.
    hvtest::LogCapture again;
    ASSERT_NE(start_ok(), nullptr);
    EXPECT_NE(again.text().find("Finished generating 0 gbufs"), std::string::npos) << again.text();
    EXPECT_EQ(again.text().find("Generating txn for SMB clone at"), std::string::npos);
    EXPECT_EQ(store.Find("/Shared/d/W.txt")->data, want);
    // The engine's threads log into the capture until it stops.
    stop();
}

// SNS files get their move-ins back at a start: one per file whose folder
// is cached (its caching type read from its bitmaps), none for a file whose
// folder is gone (the file is dropped), and ".DS_Store" is not a file of the
// area.
TEST_F(LeftoversStart, SnsFilesGetTheirMoveInsBack)
{
    cache_folders({});
    char full[] = "/Shared/d/S.txt", part[] = "/Shared/d/P.txt", young[] = "/Shared/d/Y.txt",
         gone[] = "/Gone/G.txt";
    using K = hvcloneimage::Kind;
    struct Row {
        const char *what;
        cfs_id_t pfid;
        K kind;
        ov_u64 txid;
        char *path;
        ov_u32 ctyp;  // 0: no move-in made
        bool dropped;
    };
    // Released transactions are the cloud log's; a younger one is still in
    // the journals, whose replay shows the file.
    ASSERT_GT(oyrid_, 0u);
    const Row rows[] = {
        {"a whole file without bitmaps", d_id_, K::Full, oyrid_, full, 3, false},
        {"a partly cached file", d_id_, K::Partial, oyrid_, part, 1, false},
        {"a file still in the journals", d_id_, K::Full, oyrid_ + 5, young, 0, false},
        {"a file whose folder is gone", hvcfflimage::cloud_id(999), K::Full, oyrid_, gone, 0, true},
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &k = rows[i];
        const cfs_id_t g = hvcfflimage::cloud_id(3000 + i), e = hvcfflimage::cloud_id(3100 + i);
        hv_rcvry_xattr_t x{};
        x.rcvry_pfid = k.pfid;
        x.rcvry_gid = g;
        x.rcvry_eid = e;
        x.rcvry_gstate = 6;
        x.rcvry_uid = 78;
        strcpy(x.rcvry_usernm, "bob");
        x.rcvry_txid = k.txid;
        x.rcvry_path = k.path;
        hvcloneimage::Clone cl;
        cl.gid = cl.bmgid = cl.cgid = g;
        cl.eid = cl.bmeid = cl.ceid = e;
        cl.bytes.assign(8192, 's');
        cl.kind = k.kind;
        if (k.kind == K::Partial)
            cl.dirty = {{0, 4096}};
        cl.with_record = true;
        cl.record = x;
        files.push_back(hvcloneimage::put(a_.sns, cl));
        ASSERT_FALSE(files.back().empty()) << k.what << ": " << strerror(errno);
    }
    const std::string ds = a_.sns + "/.DS_Store";
    hvtest::write_file(ds, "");

    ASSERT_NE(start_ok(), nullptr);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
    const std::string log = log_.text();
    EXPECT_NE(log.find("Finished generating SNS MIMOs - count: 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to fetch xattr while generating SNS MIMO"), std::string::npos);
    EXPECT_TRUE(exists(ds));
    hv_fbuf_t *d = hv_getfb_byfid(&d_id_, 0, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(d, nullptr);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &k = rows[i];
        SCOPED_TRACE(k.what);
        hv_mimo_t *m = mvin_named(d, strrchr(k.path, '/') + 1);
        EXPECT_EQ(exists(files[i]), !k.dropped);
        if (k.ctyp == 0) {
            EXPECT_EQ(m, nullptr);
        }
        if (k.dropped) {
            EXPECT_NE(log.find("Purging stale SNS object: " + files[i] + " as parent " +
                               text(k.pfid) + " not found"),
                      std::string::npos)
                << log;
            continue;
        }
        if (k.ctyp == 0)
            continue;
        ASSERT_NE(m, nullptr) << log;
        EXPECT_EQ(m->m_ctyp, k.ctyp);
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_SNS);
        EXPECT_EQ(m->m_utxid, k.txid);
        EXPECT_STREQ(m->m_cfp->mp_name, strrchr(k.path, '/') + 1);
        EXPECT_EQ(m->m_cfp->mp_size, 8192u);
        const cfs_id_t g = hvcfflimage::cloud_id(3000 + i);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &g), 0);
    }
    hv_putfb(d, __FILE_NAME__, __LINE__);
    EXPECT_EQ(hv_gctx->hvt_snscnt, 2);
    EXPECT_EQ(hv_gctx->hvt_snsrcnt, 1);
}

// A file whose record cannot be read stops the SNS walk; the start goes on
// and comes up ready, the file kept for the next start.
TEST_F(LeftoversStart, UnreadableSnsRecordStopsOnlyTheWalk)
{
    cache_folders({});
    hvcloneimage::Clone cl;
    cl.gid = hvcfflimage::cloud_id(3200);
    cl.eid = hvcfflimage::cloud_id(3201);
    cl.bytes = "no record";
    const std::string p = hvcloneimage::put(a_.sns, cl);
    ASSERT_FALSE(p.empty());
    ASSERT_NE(start_ok(), nullptr);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
    const std::string log = log_.text();
    EXPECT_NE(log.find("Failed to fetch xattr while generating SNS MIMO for " + p),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Finished generating SNS MIMOs - count: 0"), std::string::npos) << log;
    EXPECT_TRUE(exists(p));
}

}  // namespace
