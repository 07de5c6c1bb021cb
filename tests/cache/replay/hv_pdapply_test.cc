// The start-up's completion of the last pushed transaction, on the folder
// cache with its special folders: the result code a PUSHDONE record gives,
// the parent's renumbering as each caller reads it, and the completions of
// folder creations, deletes and renames.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "hv_cffl_api.h"
#include "hv_cfflimage.h"
#include "hv_cloudcache_fixture.h"
#include "hv_jimage.h"
#include "hv_nsapi.h"
#include "hv_pdapply.h"
#include "hv_pdapply_int.h"
#include "hv_pools.h"
#include "hv_reconcile.h"

namespace {

using hvmtest::idtext;

// A cloud-log transaction as the attach pass hands it over: its operation
// record, its PUSHDONE record behind tx_priv.
struct PdTxn {
    hvjimage::Bytes rec, pd;
    hv_txn_t pdt{}, t{};
    PdTxn(const hvjimage::Op &op, const hvjimage::PushDone &p)
    {
        rec = hvjimage::op_payload(op);
        pd = hvjimage::pushdone_payload(p);
        pdt.tx_logdata = pd.data();
        pdt.tx_loglen = pd.size();
        t.tx_logdata = rec.data();
        t.tx_loglen = rec.size();
        t.tx_priv = &pdt;
        t.tx_flags = HV_TXN_REPLAYED;
        t.tx_id = 40;
        t.tx_oid = 77;
    }
};

hvjimage::PushDone pushdone(ov_u32 ptyp, std::vector<ov_u32> rcodes)
{
    hvjimage::PushDone p;
    p.ptyp = ptyp;
    p.txid = 40;
    p.otxid = 77;
    for (size_t i = 0; i < rcodes.size() && i < HV_LOG_NREQS; i++) {
        p.req[i].id = rcodes[i] != 0 ? "r" + std::to_string(i) : "";
        p.req[i].rcode = rcodes[i];
    }
    return p;
}

hvjimage::Op upload_op(const std::string &path)
{
    hvjimage::Op op;
    op.type = HV_LOG_UPLOAD_FILE;
    op.path = path;
    return op;
}

// The level token of the first captured line that holds `msg`; empty
// when none does.
std::string level_of(const std::string &text, const std::string &msg)
{
    size_t at = text.find(msg);
    if (at == std::string::npos)
        return "";
    size_t b = text.rfind('\n', at);
    const std::string line = text.substr(b == std::string::npos ? 0 : b + 1, at);
    for (const char *lv : {"WARNING", "INFO", "FATAL", "ERR:", "DEBU-"})
        if (line.find(lv) != std::string::npos)
            return lv;
    return "?";
}

std::string md5hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        out += b;
    }
    return out;
}

// ---- the result code ----

TEST(PdRcode, LastOfTheLeadingRunOfFilledRequests)
{
    struct Row {
        std::vector<ov_u32> codes;
        ov_u32 want;
    } rows[] = {
        {{4096, 0, 4097, 4101}, 4096},
        {{4096, 4098, 0, 4101}, 4098},
        {{4098, 4097, 4101, 4104, 4102}, 4102},
        {{0, 4097, 0}, 4097},  // the first request always counts
        {{0, 0, 4101}, 0},
        {{0x5001}, 0x5001},
    };
    for (const Row &r : rows) {
        PdTxn p(upload_op("/a"), pushdone(HV_LOG_UPLOAD_FILE, r.codes));
        EXPECT_EQ(hv_pd_rcode(&p.t), r.want) << r.codes[0];
    }
}

TEST(PdDeathTest, APushTypeOutsideTheTableAborts)
{
    for (ov_u32 typ : {0u, 7u, 8u, 9u, 13u}) {
        PdTxn p(upload_op("/a"), pushdone(typ, {4096}));
        EXPECT_DEATH(hv_logreplay_pushdone(&p.t), "a push type the completions know") << typ;
    }
}

// ---- on the folder cache ----

class PdTest : public hvmtest::CloudCacheTest {
protected:
    void SetUp() override
    {
        pause_refreshes = true;
        CloudCacheTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ov_debug = 2;
    }
    // A folder made in the cloud and cached with its list.
    hv_fbuf_t *cached(const std::string &path)
    {
        EXPECT_EQ(srv->store().MakeFolder(path).status, 201) << path;
        EXPECT_EQ(hv_create_cffl_bypath(path.c_str()), 0) << log.text();
        return byid(cloud(path));
    }
    hv_fbuf_t *folder(hv_fbuf_t *parent, const char *name, ov_u64 ino, ov_u32 flags = 0,
                      const cfs_id_t *fid = nullptr)
    {
        hv_fbuf_t *fb = env.add(parent, name, ino, flags, fid, true);
        EXPECT_NE(fb, nullptr);
        return fb;
    }
    // Fresh: not stale until a completion marks it.
    static void fresh(hv_fbuf_t *fb) { fb->fb_rtime.tv_sec = 1000; }
    static bool stale(const hv_fbuf_t *fb) { return fb->fb_rtime.tv_sec == 0; }
    void TearDown() override
    {
        // Records a completion took off their folders are freed here; the
        // fixture takes the others off.
        std::vector<hv_mimo_t *> keep;
        for (hv_mimo_t *m : mimos) {
            if (m->m_fnext == nullptr)
                hv_mimo_put(m);
            else
                keep.push_back(m);
        }
        mimos = keep;
        CloudCacheTest::TearDown();
    }
    bool has(const std::string &s) const { return log.text().find(s) != std::string::npos; }
    // A folder made locally under `parent` with its pending creation, and
    // the create transaction the replay rebuilt for it.
    struct Created {
        hv_fbuf_t *fb = nullptr;
        cfs_id_t lfid{};
        hv_mimo_t *mvin = nullptr;
        std::unique_ptr<PdTxn> p;
    };
    Created create(hv_fbuf_t *parent, const std::string &name, ov_u64 ino, const cfs_id_t &nfid,
                   std::vector<ov_u32> rcodes, ov_u32 flags = HV_FB_LOCAL)
    {
        Created c;
        c.fb = folder(parent, name.c_str(), ino, flags);
        c.lfid = c.fb->fb_fid;
        c.mvin =
            mimo(parent, HV_MIMO_CREATE, name.c_str(), c.lfid, 77, HV_CFP_DIR, HV_MSTATE_TRANSIENT);
        char pp[HV_FB_PATHSZ];
        hv_getfb_canon_path(parent, pp, sizeof(pp), nullptr);
        hvjimage::Op op;
        op.type = HV_LOG_CREATE_DIR;
        op.pfid = parent->fb_fid;
        op.fid = c.lfid;
        op.path = (strcmp(pp, "/") == 0 ? "" : std::string(pp)) + "/" + name;
        hvjimage::PushDone pd = pushdone(HV_LOG_CREATE_DIR, rcodes);
        pd.ids[0] = parent->fb_fid;
        pd.ids[4] = c.lfid;
        pd.ids[6] = nfid;
        c.p = std::make_unique<PdTxn>(op, pd);
        c.p->t.tx_mvin = c.mvin;
        c.p->t.tx_mcount = 1;
        return c;
    }
    std::string level(const std::string &s) const { return level_of(log.text(), s); }
};

// ---- the parent's renumbering ----

TEST_F(PdTest, ReincarnationOutcomeAndLinePerCaller)
{
    enum Setup { kReplace, kCurGone, kNewCached, kNewPurgatory, kContextFails, kLocalInLf };
    struct Row {
        int ctx;
        ov_u32 ptyp;
        Setup setup;
        hv_pd_reinc_t want;
        const char *line;   // %C current id, %N new id
        const char *level;  // empty: no line
    } rows[] = {
        // uploads
        {0, 1, kReplace, HV_PDR_NEW, "Folder reinarnation from %C -> %N successful.", "DEBU-"},
        {0, 10, kReplace, HV_PDR_NEW, "Folder reincarnation from %C -> %N successful.", "DEBU-"},
        {0, 1, kCurGone, HV_PDR_CURRENT,
         "Folder reincarnation from %C -> %N found %N already in cache", "INFO"},
        {0, 1, kNewCached, HV_PDR_CURRENT,
         "Folder reincarnation from %C -> %N found %C already deleted", "INFO"},
        {0, 10, kNewPurgatory, HV_PDR_ABANDON,
         "Error encountered during reincarnation of folder from %C -> %N, as new fid %N belongs to "
         "folder in purgatory",
         "WARNING"},
        {0, 1, kContextFails, HV_PDR_FAIL,
         "Error encountered during reincarnation of folder due to fid change %C -> %N", "ERR:"},
        // folder creation
        {1, 2, kReplace, HV_PDR_NEW, "Folder reincarnation from %C -> %N successful.", "DEBU-"},
        {1, 2, kNewCached, HV_PDR_CURRENT,
         "Error encountered during reincarnation of folder due to fid change %C -> %N", "ERR:"},
        {1, 2, kContextFails, HV_PDR_CURRENT,
         "Error encountered during reincarnation of folder due to fid change %C -> %N", "ERR:"},
        {1, 2, kNewPurgatory, HV_PDR_ABANDON,
         "Error encountered during reincarnation of folder from %C -> %N, as new fid %N belongs to "
         "folder in purgatory",
         "WARNING"},
        // file rename
        {2, 5, kReplace, HV_PDR_NEW, "Folder reinarnation from %C -> %N successful.", "DEBU-"},
        {2, 5, kCurGone, HV_PDR_CURRENT, "", ""},
        {2, 5, kNewCached, HV_PDR_CURRENT,
         "Folder reincarnation from %C -> %N found %N already exists", "DEBU-"},
        {2, 5, kLocalInLf, HV_PDR_CURRENT,
         "Rename file post-push(replay context), tried to re-incarnate lost+found folder %C -> %N",
         "WARNING"},
        {2, 5, kNewPurgatory, HV_PDR_ABANDON,
         "Error encountered during reincarnation of folder from %C -> %N, as new fid %C belongs to "
         "folder in purgatory",
         "WARNING"},
        {2, 5, kContextFails, HV_PDR_FAIL,
         "Error encountered during reincarnation of folder due to fid change %C -> %N", "ERR:"},
        // folder rename
        {3, 6, kReplace, HV_PDR_NEW, "Folder reinarnation from from %C -> %N successful.", "DEBU-"},
        {3, 6, kCurGone, HV_PDR_CURRENT, "", ""},
        {3, 6, kNewCached, HV_PDR_CURRENT,
         "Folder reincarnation from %C -> %N found %C already deleted", "INFO"},
        {3, 6, kContextFails, HV_PDR_FAIL,
         "Error encountered during reincarnation of parent folder due to fid change %C -> %N",
         "ERR:"},
    };
    int i = 0;
    for (const Row &r : rows) {
        i++;
        const std::string name = "R" + std::to_string(i);
        cfs_id_t cur = hvcfflimage::cloud_id(1000 + i), nw = hvcfflimage::cloud_id(2000 + i);
        const ov_u64 saved_gen = hv_gctx->hvt_hvgen;
        switch (r.setup) {
        case kReplace:
        case kContextFails: {
            hv_fbuf_t *fb = cached("/" + name);
            ASSERT_NE(fb, nullptr);
            cur = fb->fb_fid;
            if (r.setup == kContextFails)
                hv_gctx->hvt_hvgen = 0;
            break;
        }
        case kCurGone: break;
        case kNewCached:
        case kNewPurgatory:
            folder(root, name.c_str(), 300 + i, 0, &cur);
            folder(r.setup == kNewPurgatory ? purg : root, (name + "n").c_str(), 400 + i,
                   r.setup == kNewPurgatory ? HV_FB_PURGATORY : 0, &nw);
            break;
        case kLocalInLf:
            folder(lf, name.c_str(), 300 + i, HV_FB_LOCAL | HV_FB_NEVER_CLOUD, &cur);
            folder(root, (name + "n").c_str(), 400 + i, 0, &nw);
            break;
        }
        PdTxn p(upload_op("/" + name + "/f.txt"), pushdone(r.ptyp, {4096}));
        int err = -1;
        const hv_pd_reinc_t got = hv_pd_reinc(&p.t, &cur, &nw, r.ctx, &err);
        hv_gctx->hvt_hvgen = saved_gen;
        EXPECT_EQ(got, r.want) << "row " << i << "\n" << log.text();
        EXPECT_EQ(err != 0, r.want == HV_PDR_FAIL) << "row " << i;
        std::string line = r.line;
        for (size_t at; (at = line.find("%C")) != std::string::npos;)
            line.replace(at, 2, idtext(cur));
        for (size_t at; (at = line.find("%N")) != std::string::npos;)
            line.replace(at, 2, idtext(nw));
        if (r.level[0] != '\0') {
            EXPECT_EQ(level(line), r.level) << "row " << i << ": " << line << "\n" << log.text();
        }
    }
}

TEST_F(PdTest, ReincarnationOfALiveLocalFolderAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        int ctx;
        ov_u32 ptyp;
    } rows[] = {{0, 1}, {0, 10}, {1, 2}, {2, 5}, {3, 6}};
    int i = 0;
    for (const Row &r : rows) {
        i++;
        cfs_id_t cur = hvcfflimage::cloud_id(3000 + i), nw = hvcfflimage::cloud_id(3100 + i);
        folder(root, ("L" + std::to_string(i)).c_str(), 500 + i, HV_FB_LOCAL, &cur);
        folder(root, ("N" + std::to_string(i)).c_str(), 600 + i, 0, &nw);
        PdTxn p(upload_op("/L/f.txt"), pushdone(r.ptyp, {4096}));
        int err = 0;
        EXPECT_DEATH(hv_pd_reinc(&p.t, &cur, &nw, r.ctx, &err), "a live local folder") << i;
    }
}

// ---- folder creation ----

TEST_F(PdTest, CreationDispositionFromTheTwoSnapshots)
{
    // The orphaned folder that already sits in the orphanage.
    cfs_id_t oid = hvcfflimage::cloud_id(4001);
    folder(orphan, idtext(oid).c_str(), 801, HV_FB_ORPHANED, &oid);
    hv_fbid_t in_orphanage{};
    ASSERT_NE(hv_getfbid_byfid(&oid, &in_orphanage, HV_LK_DELETED | HV_LK_ORPHANED), nullptr);
    struct Row {
        bool old_cached;
        ov_u64 old_flags;  // own flags low, held flags high
        bool new_cached;
        int want;
    } rows[] = {
        {false, 0, true, 1},
        {false, 0, false, 1},
        {true, HV_FB_NEVER_REFRESH, true, 8},
        {true, HV_FB_NEVER_REFRESH, false, 8},
        {true, (ov_u64)HV_FB_NEVER_REFRESH << 32, false, 3},  // held, not its own
        {true, 0, false, 3},
        {true, HV_FB_USER_DELETED, false, 3},
        {true, HV_FB_ORPHANED, true, 5},  // orphaned elsewhere than the orphanage
        {true, 0, true, 4},
        {true, (ov_u64)HV_FB_USER_DELETED << 32, true, 7},
        {true, HV_FB_USER_DELETED, true, 7},
        {true, HV_FB_PURGATORY, true, 6},
    };
    for (const Row &r : rows) {
        hv_fbid_t o{}, n{};
        o.fbi_info.fbin_fid = hvcfflimage::cloud_id(4999);  // not cached
        o.fbi_info.fbin_flags = r.old_flags;
        EXPECT_EQ(
            hv_logreplay_cd_pushdone_disp(r.old_cached ? &o : nullptr, r.new_cached ? &n : nullptr),
            r.want)
            << std::hex << r.old_flags;
    }
    hv_fbid_t n{};
    EXPECT_EQ(hv_logreplay_cd_pushdone_disp(&in_orphanage, &n), 2);
    EXPECT_EQ(hv_logreplay_cd_pushdone_disp(&in_orphanage, nullptr), 2);
}

TEST_F(PdTest, CreationRenumbersTheFolderThenASecondRunFindsItDone)
{
    hv_fbuf_t *p = folder(root, "P", 700);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4100);
    Created c = create(p, "New", 701, nfid, {4096, 0, 4098});
    fresh(p);
    fresh(c.fb);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_EQ(byid(nfid), c.fb);
    EXPECT_EQ(byid(c.lfid), nullptr);
    EXPECT_FALSE(c.fb->fb_flags.load() & HV_FB_LOCAL);
    EXPECT_EQ(hv_cfs_id_compare(&c.mvin->m_cfp->mp_id, &nfid), 0);
    EXPECT_EQ(c.mvin->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(p->fb_cdonetxid, 77u);
    EXPECT_TRUE(stale(p));
    EXPECT_FALSE(stale(c.fb));  // 4096: the parent alone
    cfs_cffl_t *cf = nullptr;
    ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, "/p/new", &cf, HV_CFFL_FILE), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cf->cf_fid, &nfid), 0);
    EXPECT_STREQ(cf->cfh_name, "New");
    hv_free_cffl(&cf);
    EXPECT_TRUE(has("Updating child fid in cd pushdone context: " + idtext(c.lfid) + " -> " +
                    idtext(nfid)));

    // The next start: the record names the local id again, the folder has
    // the cloud's; no list is written.
    ASSERT_EQ(::unlinkat(hv_gctx->hvt_mdfs_fd, "p/new/cffl", 0), 0);
    c.mvin->m_cfp->mp_id = c.lfid;
    c.mvin->m_state = HV_MSTATE_TRANSIENT;
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(has("Updating child fid in cd pushdone context: " + idtext(c.lfid) + " -> " +
                    idtext(nfid) + " - inline update already done"));
    EXPECT_FALSE(hvmtest::exists(md("/p/new/cffl")));
    EXPECT_EQ(hv_cfs_id_compare(&c.mvin->m_cfp->mp_id, &nfid), 0);
    EXPECT_EQ(byid(nfid), c.fb);
}

TEST_F(PdTest, CreationUnderAClashNameMarksTheChildToo)
{
    hv_fbuf_t *p = folder(root, "P", 710);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4110);
    Created c = create(p, "Dup", 711, nfid, {4098});
    fresh(p);
    fresh(c.fb);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(c.mvin->m_flags & HV_MIMO_CLASH_NAME);
    EXPECT_EQ(std::string(c.mvin->m_cfp->mp_name), "Dup.exists." + md5hex("/p/Dup"));
    EXPECT_TRUE(stale(p));
    EXPECT_TRUE(stale(c.fb));
}

TEST_F(PdTest, CreationWhoseCloudIdIsCachedOrphansAndMergesTheLocalFolder)
{
    hv_fbuf_t *p = folder(root, "P", 720);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4120);
    // A refresh listed the new folder under its cloud id meanwhile.
    hv_fbuf_t *listed = folder(p, "Listed", 722, 0, &nfid);
    Created c = create(p, "Mine", 721, nfid, {4096});
    hv_mimo_t *inner = mimo(c.fb, HV_MIMO_CREATE, "inside.txt", hvcfflimage::local_id(60), 78,
                            HV_CFP_FILE, HV_MSTATE_TRANSIENT);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(has("needs oldfid to be orphaned")) << log.text();
    EXPECT_EQ(c.fb->fb_parent, orphan);
    EXPECT_EQ(hv_cfs_id_compare(&inner->m_pfid, &nfid), 0);
    EXPECT_EQ(listed->fb_mimo.m_count, 1u);
    EXPECT_TRUE(listed->fb_flags.load() & HV_FB_MERGE_SRC);
    EXPECT_TRUE(c.mvin->m_flags & HV_MIMO_REPLAY_DROPPED);
    EXPECT_EQ(c.mvin->m_fnext, nullptr);
}

TEST_F(PdTest, CreationOfAFolderTheUserDeletedMovesNothing)
{
    hv_fbuf_t *p = folder(root, "P", 730);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4130);
    folder(purg, "cloudcopy", 732, HV_FB_PURGATORY, &nfid);
    Created c = create(p, "Gone", 731, nfid, {4096}, HV_FB_LOCAL | HV_FB_USER_DELETED);
    fresh(p);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(has("Updating child fid " + idtext(c.lfid) + " -> " + idtext(nfid) +
                    ", saw that localfid is already user-deleted"));
    EXPECT_EQ(byid(c.lfid), c.fb);
    EXPECT_TRUE(c.mvin->m_flags & HV_MIMO_REPLAY_DROPPED);
    EXPECT_FALSE(stale(p));
}

}  // namespace
