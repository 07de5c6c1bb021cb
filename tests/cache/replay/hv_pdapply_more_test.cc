// More of the start-up's push-done completions on the folder cache: the
// recovery record of an SMB clone made after the upload, the names the
// cloud gives under a clash, the cloud-to-local forms of an upload and a
// delete, and the vain whole upload. Each completion runs a second time
// from the records as the next start rebuilds them, and ends the same.
#include "hv_cloneimage.h"
#include "hv_gbuf.h"
#include "hv_gidmap.h"
#include "hv_pdapply_env.h"

namespace {

using hvmtest::idtext;
using namespace hvpdtest;

class PdMoreTest : public PdTest {
protected:
    void TearDown() override
    {
        for (const cfs_id_t &gid : files) {
            if (hv_gbuf_t *gb = hv_getgb_bygid(&gid, nullptr, 0, 0, __FILE_NAME__, __LINE__)) {
                gb->gb_holdcnt = 0;
                gb->gb_smbwriters = 0;
                hv_putgb(gb, __FILE_NAME__, __LINE__);
            }
        }
        PdTest::TearDown();
    }
    // An open file buffer under `pfb`: one hold, `writers` SMB writers. Its
    // ids after a completion go in `also` so that it is let go.
    hv_gbuf_t *mkfile(hv_fbuf_t *pfb, const char *name, const cfs_id_t &gid, const cfs_id_t &eid,
                      ov_u32 writers = 0, std::initializer_list<cfs_id_t> also = {})
    {
        hv_fbuf_t *fb = hv_getfb_byfid(&pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(fb, pfb);
        hv_gbuf_t *gb = hv_gbnew(name, &gid, &eid, pfb, 0);
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(pfb, p, sizeof(p), nullptr);
        if (gb != nullptr) {
            gb->gb_state = HV_GB_DCFS;
            gb->gb_holdcnt = 1;
            gb->gb_smbwriters = writers;
            files.push_back(gid);
            files.insert(files.end(), also.begin(), also.end());
            hv_gbcommit(gb, (std::string(p) + "/" + name).c_str());
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return gb;
    }
    static hv_gbuf_t *find_gb(const cfs_id_t &gid) { return hv_findgb_bygid(&gid, 0); }
    // The newest id the group map gives `gid` for a reference made before
    // any change; `gid` itself when it has none.
    static cfs_id_t latest(const cfs_id_t &gid)
    {
        cfs_id_t ng = gid, ne{};
        ov_u64 seq = 0;
        (void)hv_get_latest_gid_from_gmap(&gid, &ng, &ne, &seq, 0);
        return ng;
    }
    static bool same(const cfs_id_t &a, const cfs_id_t &b)
    {
        return hv_cfs_id_compare(&a, &b) == 0;
    }
    // A source folder "<tag>A<n>" and a destination "<tag>B<n>" (or the
    // source again) under the root, with inodes `ino` and `ino` + 1 and the
    // flags given.
    std::pair<hv_fbuf_t *, hv_fbuf_t *> folder_pair(const std::string &tag, int n, ov_u64 ino,
                                                    bool same_folder, ov_u32 sflags, ov_u32 dflags)
    {
        hv_fbuf_t *a = folder(root, (tag + "A" + std::to_string(n)).c_str(), ino, sflags);
        hv_fbuf_t *b = same_folder
                           ? a
                           : folder(root, (tag + "B" + std::to_string(n)).c_str(), ino + 1, dflags);
        return {a, b};
    }
    // The record as the next start rebuilds it: under the local ids again,
    // in its transaction again.
    static void rebuilt(Uploaded &u)
    {
        u.mi->m_cfp->mp_id = u.ogid;
        u.mi->m_cfp->mp_rev = u.oeid;
        u.mi->m_state = HV_MSTATE_TRANSIENT;
        u.p->t.tx_mvin = u.mi;
        u.p->t.tx_mcount = 1;
        u.p->t.tx_flags = HV_TXN_REPLAYED;
    }
    // The recovery record of `path`, its fields copied out.
    static hv_rcvry_xattr_t record_of(const std::string &path, std::string *rpath = nullptr)
    {
        hv_rcvry_xattr_t *x = nullptr, out{};
        EXPECT_EQ(hv_rcvry_get_xattr(path.c_str(), &x), 0) << path;
        if (x != nullptr) {
            out = *x;
            if (rpath != nullptr)
                *rpath = x->rcvry_path != nullptr ? x->rcvry_path : "";
            out.rcvry_path = nullptr;
            hv_rcvry_free_xattr(x);
        }
        return out;
    }
    // Forget a record the completion freed, so that the fixture does not
    // free it again.
    void forget(const hv_mimo_t *m)
    {
        for (auto it = mimos.begin(); it != mimos.end(); ++it)
            if (*it == m) {
                mimos.erase(it);
                return;
            }
    }

    std::vector<cfs_id_t> files;
};

// ---- the vain whole upload ----

TEST_F(PdMoreTest, VainUploadMovesToTheFullFileStoreAndRunsAgainToTheSameEnd)
{
    hv_fbuf_t *p = folder(root, "P", 1501);
    fresh(p);
    Uploaded u = upload(p, "/P/v.txt", {4096}, HV_LOG_UPLOAD_FILE_VAIN);
    // A file buffer open on it follows the ids.
    hv_gbuf_t *open = mkfile(p, "v.txt", u.ogid, u.oeid, 0, {u.ngid});
    ASSERT_NE(open, nullptr);
    open->gb_state = HV_GB_TRANSIENT;
    const std::string dst = area_path(hv_gctx->hvt_dcfs, u.ngid, u.neid);
    for (int run = 0; run < 2; run++) {
        if (run == 1) {
            rebuilt(u);
            fresh(p);
            p->fb_cdonetxid = 0;
        }
        ASSERT_EQ(hv_logreplay_pushdone(&u.p->t), 0) << run << log.text();
        EXPECT_EQ(g_cand.asked, 0) << run;  // kept whatever the host says
        EXPECT_FALSE(hvmtest::exists(u.tpath)) << run;
        EXPECT_EQ(hvmtest::slurp(dst), "data") << run;
        EXPECT_EQ(where(u.ngid, u.neid), HV_RFLOC_DCFS) << run;
        EXPECT_EQ(where(u.ogid, u.oeid), HV_RFLOC_INVALID) << run;
        EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.ngid)) << run;
        EXPECT_TRUE(same(u.mi->m_cfp->mp_rev, u.neid)) << run;
        EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_DCFS) << run;
        EXPECT_NE(u.mi->m_fnext, nullptr) << run;  // stays until the refresh
        EXPECT_FALSE(u.mi->m_flags & HV_MIMO_REPLAY_DROPPED) << run;
        EXPECT_FALSE(u.p->t.tx_flags & HV_PD_TXN_FAILED) << run;
        EXPECT_TRUE(stale(p)) << run;
        EXPECT_EQ(p->fb_cdonetxid, 77u) << run;
        hv_gbuf_t *gb = find_gb(u.ngid);
        ASSERT_NE(gb, nullptr) << run;
        EXPECT_TRUE(same(gb->gb_eid, u.neid)) << run;
        EXPECT_EQ(gb->gb_state, (ov_u32)HV_GB_DCFS) << run;
        EXPECT_EQ(find_gb(u.ogid), nullptr) << run;
        EXPECT_TRUE(same(latest(u.ogid), u.ngid)) << run;
    }
}

TEST_F(PdMoreTest, VainUploadWhoseMoveFailsOrWhoseFolderIsGone)
{
    struct Row {
        bool gone;
        bool move_fails;
        int want;
    } rows[] = {
        {false, true, EIO},  // the record keeps its local ids for the next start
        {true, true, 0},     // nothing left to apply it to
        {true, false, 0},
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        hv_fbuf_t *p = folder(root, ("W" + std::to_string(n)).c_str(), 1510 + n,
                              r.gone ? HV_FB_USER_DELETED : 0);
        fresh(p);
        const ov_u64 before = p->fb_cdonetxid;
        Uploaded u = upload(p, "/W/w.txt", {4096}, HV_LOG_UPLOAD_FILE_VAIN, n);
        if (r.move_fails)
            ov_fault_fail(OV_FAULT_RENAME, 1, EIO, 0);
        EXPECT_EQ(hv_logreplay_pushdone(&u.p->t), r.want) << n << log.text();
        ov_fault_reset();
        EXPECT_FALSE(stale(p)) << n;
        EXPECT_EQ(p->fb_cdonetxid, before) << n;
        EXPECT_EQ((u.p->t.tx_flags & HV_PD_TXN_FAILED) != 0, r.want != 0) << n;
        if (r.move_fails) {
            EXPECT_EQ(level("Failed to move file /W/w.txt from transient area to DCFS"), "ERR:");
            EXPECT_TRUE(hvmtest::exists(u.tpath)) << n;
            EXPECT_EQ(where(u.ogid, u.oeid), HV_RFLOC_TRANSIENT) << n;
        }
        if (r.want != 0) {
            EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.ogid)) << n;
            EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_TRANSIENT) << n;
            EXPECT_NE(u.mi->m_fnext, nullptr) << n;
        } else {
            // The move-in leaves its folder itself: the reconcile's release
            // does not serve vain uploads.
            EXPECT_TRUE(u.mi->m_flags & HV_MIMO_REPLAY_DROPPED) << n;
            EXPECT_EQ(u.mi->m_fnext, nullptr) << n;
        }
    }
}

// ---- names the cloud gives under a clash ----

TEST_F(PdMoreTest, UploadUnderAClashNameTakesItsKindsSuffixAndGoesWhereItsCacheTypeSays)
{
    struct Row {
        ov_u32 rcode;
        ov_u8 ctyp;
        const char *suffix;
        int loc;
    } rows[] = {
        {4098, 3, ".exists.", HV_RFLOC_DCFS},
        {4100, 3, ".locked.", HV_RFLOC_DCFS},
        {4100, 1, ".locked.", HV_RFLOC_BLKFS},  // a success: partial data stays in blocks
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        const std::string dir = "C" + std::to_string(n), path = "/" + dir + "/c.txt";
        hv_fbuf_t *p = folder(root, dir.c_str(), 1520 + n);
        Uploaded u = upload(p, path, {r.rcode}, HV_LOG_UPLOAD_FILE, n);
        reinterpret_cast<hv_log_ufhdr_t *>(u.p->rec.data())->uf_ctyp = r.ctyp;
        ASSERT_NE(mkfile(p, "c.txt", u.ogid, u.oeid, 0, {u.ngid}), nullptr);
        const std::string clash = "c.txt" + std::string(r.suffix) + hvtest::md5_hex(path);
        for (int run = 0; run < 2; run++) {
            if (run == 1) {
                rebuilt(u);
                strcpy(u.mi->m_cfp->mp_name, "c.txt");
                u.mi->m_flags &= ~HV_MIMO_CLASH_NAME;
            }
            fresh(p);
            ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << n << log.text();
            EXPECT_TRUE(u.mi->m_flags & HV_MIMO_CLASH_NAME) << n;
            EXPECT_EQ(std::string(u.mi->m_cfp->mp_name), clash) << n << run;
            EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.ngid)) << n;
            EXPECT_EQ(where(u.ngid, u.neid), r.loc) << n << run;
            EXPECT_EQ((u.p->t.tx_flags & HV_PD_TXN_BLKFS) != 0, r.ctyp == 1) << n;
            if (r.ctyp == 1) {
                EXPECT_EQ(u.mi->m_ctyp, 1u) << n;
            }
            EXPECT_TRUE(hvmtest::exists(area_path(
                r.loc == HV_RFLOC_BLKFS ? hv_gctx->hvt_blkfs : hv_gctx->hvt_dcfs, u.ngid, u.neid)))
                << n;
            EXPECT_TRUE(stale(p)) << n;
            EXPECT_EQ(p->fb_cdonetxid, 77u) << n;
            // The open file buffer shows the entry under its new name.
            hv_gbuf_t *gb = find_gb(u.ngid);
            ASSERT_NE(gb, nullptr) << n;
            EXPECT_EQ(std::string(gb->gb_path), clash) << n << run;
            EXPECT_TRUE(same(latest(u.ogid), u.ngid)) << n << run;
        }
    }
}

// A diff upload the cloud took whole completes as an upload at start-up: its
// partly cached data goes to the block store with its bitmaps naming the
// cloud's version and nothing dirty, also when a second start finds the move
// made.
TEST_F(PdMoreTest, APartlyCachedFileTakenWholeKeepsNoStaleBitmap)
{
    hv_fbuf_t *p = folder(root, "W", 1540);
    Uploaded u = upload(p, "/W/w.bin", {4096}, HV_LOG_DUPLOAD_FILE, 9);
    auto *rec = reinterpret_cast<hv_log_ufhdr_t *>(u.p->rec.data());
    rec->uf_ctyp = 1;
    // As the diff stage left it: the bytes the client wrote still dirty, the
    // header naming the local version and the one it started from.
    const ov_u64 len = 4;
    void *h = nullptr;
    const cfs_id_t from = hvcfflimage::cloud_id(6190);
    ASSERT_EQ(
        hv_bmap_file_init(u.tpath.c_str(), &u.ogid, &u.oeid, &u.ogid, &from, len, 4096, true, &h),
        0);
    ASSERT_EQ(hv_bmap_set_rregion(h, 0, len), 0);
    ASSERT_EQ(hv_bmap_set_dregion(h, 0, len), 0);
    ASSERT_EQ(hv_bmap_fsync(h), 0);
    hv_bmap_put_bcentry(h);
    // The PUSHDONE the whole upload wrote names the upload's push type.
    auto *ph = reinterpret_cast<hv_log_phdr_t *>(u.p->pd.data());
    ph->ph_ptyp = HV_LOG_UPLOAD_FILE;
    u.p->t.tx_flags = HV_TXN_REPLAYED;
    const std::string placed = area_path(hv_gctx->hvt_blkfs, u.ngid, u.neid);
    for (int run = 0; run < 2; run++) {
        if (run == 1)
            rebuilt(u);
        fresh(p);
        ASSERT_EQ(hv_logreplay_pushdone(&u.p->t), 0) << run << log.text();
        EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_BLKFS) << run;
        EXPECT_EQ(where(u.ngid, u.neid), HV_RFLOC_BLKFS) << run;
        ASSERT_TRUE(hvmtest::exists(placed)) << run;
        void *got = nullptr;
        cfs_id_t g{}, e{};
        ASSERT_EQ(hv_bmap_file_reload_v2(placed.c_str(), &got, &g, &e), 0) << run;
        EXPECT_TRUE(same(g, u.ngid)) << run;
        EXPECT_TRUE(same(e, u.neid)) << run;
        const cfs_id_t ce = hv_bmap_get_ceid_from_hdl(got);
        EXPECT_TRUE(same(ce, u.neid)) << run;
        hv_bmrarray_t *d = nullptr;
        ASSERT_EQ(hv_bmap_get_all_dregions(got, &d), 0);
        EXPECT_TRUE(d == nullptr || d->bmra_cnt == 0) << run;
        hv_bmrarray_deinit(d);
        hv_bmap_put_bcentry(got);
    }
}

// Kind 2 belongs to uploads: a folder creation or a rename answered 4100
// completes as another success, under the name it asked for.
TEST_F(PdMoreTest, ALockedClashNameIsAnUploadsOnly)
{
    hv_fbuf_t *p = folder(root, "P", 1530);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4530);
    Created c = create(p, "Made", 1531, nfid, {4100});
    fresh(p);
    fresh(c.fb);
    ASSERT_EQ(hv_logreplay_pushdone(&c.p->t), 0) << log.text();
    EXPECT_FALSE(c.mvin->m_flags & HV_MIMO_CLASH_NAME);
    EXPECT_STREQ(c.mvin->m_cfp->mp_name, "Made");
    EXPECT_EQ(byid(nfid), c.fb);
    EXPECT_TRUE(stale(p));
    EXPECT_TRUE(stale(c.fb));  // not 4096: the child too

    for (bool dir : {false, true}) {
        hv_fbuf_t *a = folder(root, dir ? "DA" : "FA", dir ? 1532 : 1533);
        hv_fbuf_t *b = folder(root, dir ? "DB" : "FB", dir ? 1534 : 1535);
        fresh(a);
        fresh(b);
        Renamed r = rename(dir, a, "/A/x", b, "/B/y", {4100});
        ASSERT_EQ(hv_logreplay_pushdone(&r.p->t), 0) << dir << log.text();
        EXPECT_FALSE(r.mi->m_flags & HV_MIMO_CLASH_NAME) << dir;
        EXPECT_STREQ(r.mi->m_cfp->mp_name, "y") << dir;
        EXPECT_TRUE(stale(a)) << dir;
        EXPECT_TRUE(stale(b)) << dir;
        EXPECT_NE(r.mi->m_fnext, nullptr) << dir;
    }
}

TEST_F(PdMoreTest, FolderRenameUnderAClashNameAndItsSecondRun)
{
    const std::string longname(240, 'n');
    struct Row {
        const char *why;
        bool same_folder;
        bool renumbered;
        std::string to;  // the destination's base name
    } rows[] = {
        {"two folders", false, false, "e"},
        {"one folder", true, false, "e"},
        {"destination renumbered", false, true, "e"},
        {"name cut to fit", false, false, longname},
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        const std::string sname = "S" + std::to_string(n), dname = "D" + std::to_string(n);
        hv_fbuf_t *a = folder(root, sname.c_str(), 1540 + 2 * n);
        hv_fbuf_t *b = r.renumbered    ? cached("/" + dname)
                       : r.same_folder ? a
                                       : folder(root, dname.c_str(), 1541 + 2 * n);
        ASSERT_NE(b, nullptr);
        const std::string to = "/" + (r.same_folder ? sname : dname) + "/" + r.to;
        Renamed rn = rename(true, a, "/" + sname + "/d", b, to, {4098});
        const cfs_id_t nb = hvcfflimage::cloud_id(4540 + n);
        if (r.renumbered)
            reinterpret_cast<hv_log_phdr_t *>(rn.p->pd.data())->ph_id[3] = nb;
        const cfs_id_t dirid = rn.mo->m_cfp->mp_id;
        const std::string base = r.to.substr(0, 245 - 8 - 32);
        const std::string clash = base + ".exists." + hvtest::md5_hex(to);
        for (int run = 0; run < 2; run++) {
            if (run == 1) {
                // The next start: the records as the journal gives them.
                strcpy(rn.mi->m_cfp->mp_name, r.to.c_str());
                rn.mi->m_flags &= ~HV_MIMO_CLASH_NAME;
                rn.mi->m_state = HV_MSTATE_TRANSIENT;
                rn.mi->m_cfp->mp_id = hvcfflimage::local_id(4590);
            }
            fresh(a);
            fresh(b);
            a->fb_cdonetxid = b->fb_cdonetxid = 0;
            ASSERT_EQ(hv_logreplay_rd_pushdone(&rn.p->t), 0) << r.why << run << log.text();
            EXPECT_TRUE(rn.mi->m_flags & HV_MIMO_CLASH_NAME) << r.why;
            EXPECT_EQ(std::string(rn.mi->m_cfp->mp_name), clash) << r.why << run;
            EXPECT_LE(strlen(rn.mi->m_cfp->mp_name), 245u) << r.why;
            EXPECT_TRUE(same(rn.mi->m_cfp->mp_id, dirid)) << r.why << run;
            EXPECT_EQ(rn.mi->m_state, (ov_u32)HV_MSTATE_DCFS) << r.why;
            EXPECT_TRUE(stale(a)) << r.why;
            EXPECT_TRUE(stale(b)) << r.why;
            EXPECT_EQ(a->fb_cdonetxid, 77u) << r.why;
            EXPECT_EQ(b->fb_cdonetxid, 77u) << r.why;
            for (hv_mimo_t *m : {rn.mo, rn.mi}) {
                EXPECT_FALSE(m->m_flags & HV_MIMO_REPLAY_DROPPED) << r.why;
                EXPECT_NE(m->m_fnext, nullptr) << r.why;
            }
            if (r.renumbered) {
                EXPECT_EQ(byid(nb), b) << r.why;
                EXPECT_TRUE(same(rn.mi->m_pfid, nb)) << r.why;
            }
        }
    }
}

// ---- the SMB clone's recovery record ----

// The file was uploaded, then renamed to a temporary name through SMB:
// its data took a local-namespace group whose open buffer keeps a clone in
// the SMB-transient area. The clone's record names the file it came from;
// once the upload is applied, that file has the cloud's ids and is a cloud
// file: the next start rebuilds the clone's buffer in the state the record
// holds, and one left transient would pass for a file the cloud never had.
TEST_F(PdMoreTest, UploadGivesTheCloudIdsToTheRecordOfALaterSmbClone)
{
    struct Row {
        const char *why;
        bool renumbered;
        bool remapped;  // the group map moved the clone's group on
        ov_u32 gstate;  // the record's state before the upload is applied
    } rows[] = {
        {"same parent", false, false, HV_MSTATE_LNS},
        {"parent renumbered", true, false, HV_MSTATE_LNS},
        {"group moved on", false, true, HV_MSTATE_LNS},
        {"made while the upload was pending", false, false, HV_MSTATE_TRANSIENT},
        {"pending, parent renumbered", true, false, HV_MSTATE_TRANSIENT},
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        const std::string pname = "M" + std::to_string(n);
        hv_fbuf_t *p = r.renumbered ? cached("/" + pname) : folder(root, pname.c_str(), 1550 + n);
        ASSERT_NE(p, nullptr);
        hv_fbuf_t *tmp = folder(root, ("T" + std::to_string(n)).c_str(), 1560 + n);
        const cfs_id_t oldp = p->fb_fid, np = hvcfflimage::cloud_id(4560 + n);
        Uploaded u = upload(p, "/" + pname + "/a.txt", {4096}, HV_LOG_UPLOAD_FILE, n);
        if (r.renumbered)
            reinterpret_cast<hv_log_phdr_t *>(u.p->pd.data())->ph_id[2] = np;
        // The later rename out of the folder, naming the group it gave the
        // data.
        const cfs_id_t lg = hvcfflimage::local_id(6400 + n), le = hvcfflimage::local_id(6420 + n);
        const cfs_id_t lg2 = hvcfflimage::local_id(6440 + n), le2 = hvcfflimage::local_id(6460 + n);
        hv_mimo_t *out = mimo(p, HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT, "a.txt", u.ogid, 78,
                              HV_CFP_FILE, HV_MSTATE_TRANSIENT);
        out->m_cfp->mp_rev = u.oeid;
        out->m_dgid = lg;
        if (r.remapped) {
            hv_gmap_bkt_t *b = hv_gmap_hash(&lg);
            ov::WriteGuard wg(&b->gm_rwlock);
            ASSERT_EQ(hv_addgid2gmbkt(&lg, &lg2, &le2, 5, 0, 1, nullptr), 0);
        }
        const cfs_id_t &cg = r.remapped ? lg2 : lg, &ce = r.remapped ? le2 : le;
        ASSERT_NE(mkfile(tmp, "~a.tmp", cg, ce, 1), nullptr);
        hvcloneimage::Clone c;
        c.gid = cg;
        c.eid = ce;
        c.bytes = "data";
        const std::string clone = hvcloneimage::put(hv_gctx->hvt_smbtransient, c);
        ASSERT_FALSE(clone.empty()) << strerror(errno);
        // Its record, in the form the host in use keeps.
        hv_rcvry_xattr_t rec{};
        rec.rcvry_pfid = tmp->fb_fid;
        rec.rcvry_spfid = oldp;
        rec.rcvry_sgid = u.ogid;
        rec.rcvry_gid = cg;
        rec.rcvry_eid = ce;
        rec.rcvry_gstate = r.gstate;
        rec.rcvry_path = const_cast<char *>("/T/~a.tmp");
        ASSERT_EQ(hv_rcvry_set_xattr(clone.c_str(), &rec), 0);
        for (int run = 0; run < 2; run++) {
            if (run == 1)
                rebuilt(u);
            ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << r.why << run << log.text();
            std::string rpath;
            const hv_rcvry_xattr_t x = record_of(clone, &rpath);
            EXPECT_TRUE(same(x.rcvry_sgid, u.ngid)) << r.why << run;
            EXPECT_TRUE(same(x.rcvry_spfid, r.renumbered ? np : oldp)) << r.why << run;
            EXPECT_EQ(x.rcvry_gstate, (ov_u32)HV_MSTATE_DCFS) << r.why << run;
            // The rest is the clone's own.
            EXPECT_TRUE(same(x.rcvry_gid, cg)) << r.why;
            EXPECT_TRUE(same(x.rcvry_eid, ce)) << r.why;
            EXPECT_TRUE(same(x.rcvry_pfid, tmp->fb_fid)) << r.why;
            EXPECT_EQ(rpath, "/T/~a.tmp") << r.why;
            EXPECT_EQ(hvmtest::slurp(clone), "data") << r.why;
            EXPECT_EQ(where(u.ngid, u.neid), HV_RFLOC_DCFS) << r.why << run;
            EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.ngid)) << r.why << run;
        }
    }
}

TEST_F(PdMoreTest, AnSmbCloneRecordThatCannotBeReadOrWrittenFailsTheUpload)
{
    struct Row {
        const char *why;
        bool clone;        // the clone file is there
        bool record;       // with its record
        bool write_fails;  // the record cannot be written back
        int want;
        const char *line;  // %s: the clone's path
    } rows[] = {
        {"no clone", false, false, false, 0, ""},
        {"clone without its record", true, false, false, ENODATA, "get xattr of %s failed"},
        {"record not written", true, true, true, EIO, "set xattr of %s failed"},
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        hv_fbuf_t *p = folder(root, ("E" + std::to_string(n)).c_str(), 1570 + n);
        hv_fbuf_t *tmp = folder(root, ("U" + std::to_string(n)).c_str(), 1580 + n);
        fresh(p);
        Uploaded u = upload(p, "/E/a.txt", {4096}, HV_LOG_UPLOAD_FILE, n);
        const cfs_id_t lg = hvcfflimage::local_id(6500 + n), le = hvcfflimage::local_id(6520 + n);
        hv_mimo_t *out = mimo(p, HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT, "a.txt", u.ogid, 78,
                              HV_CFP_FILE, HV_MSTATE_TRANSIENT);
        out->m_dgid = lg;
        ASSERT_NE(mkfile(tmp, "~a.tmp", lg, le, 1), nullptr);
        std::string clone = area_path(hv_gctx->hvt_smbtransient, lg, le);
        if (r.clone) {
            hvcloneimage::Clone c;
            c.gid = lg;
            c.eid = le;
            c.bytes = "data";
            ASSERT_EQ(hvcloneimage::put(hv_gctx->hvt_smbtransient, c), clone);
            hv_rcvry_xattr_t rec{};
            rec.rcvry_gid = lg;
            rec.rcvry_eid = le;
            rec.rcvry_path = const_cast<char *>("/U/~a.tmp");
            if (r.record) {
                ASSERT_EQ(hv_rcvry_set_xattr(clone.c_str(), &rec), 0);
            }
        }
        // The host keeps the records: it is the one that refuses.
        if (r.write_fails)
            host->HvSetRcvryXattr = [](const char *, hv_rcvry_xattr_t *) { return EIO; };
        EXPECT_EQ(hv_logreplay_uf_pushdone(&u.p->t), r.want) << r.why << log.text();
        hvtest::use_rcvry_xattrs(host);
        EXPECT_EQ((u.p->t.tx_flags & HV_PD_TXN_FAILED) != 0, r.want != 0) << r.why;
        if (r.want != 0) {
            std::string line = r.line;
            line.replace(line.find("%s"), 2, clone);
            EXPECT_EQ(level(line), "ERR:") << r.why << log.text();
            // Nothing applied: the next start finds it all as it was.
            EXPECT_TRUE(hvmtest::exists(u.tpath)) << r.why;
            EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.ogid)) << r.why;
            EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_TRANSIENT) << r.why;
            EXPECT_FALSE(stale(p)) << r.why;
        } else {
            EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.ngid)) << r.why;
            EXPECT_TRUE(stale(p)) << r.why;
        }
    }
}

// Only a clone of the data this upload pushed takes the cloud's ids.
TEST_F(PdMoreTest, AnSmbCloneRecordIsLeftAloneWhenItIsNotOfThisUpload)
{
    struct Row {
        const char *why;
        ov_u32 in_state;   // the move-in's state
        ov_u32 out_flags;  // the later move-out's kind
        bool dgid;         // it names the group it gave the data
        bool open;         // that group has a file buffer
    } rows[] = {
        {"clone of this upload", HV_MSTATE_TRANSIENT, HV_MIMO_CNS_OUT, true, true},
        {"move-in not local-only", HV_MSTATE_DCFS, HV_MIMO_CNS_OUT, true, true},
        {"move-out within the cloud", HV_MSTATE_TRANSIENT, 0, true, true},
        {"no group named", HV_MSTATE_TRANSIENT, HV_MIMO_CNS_OUT, false, true},
        {"no file buffer", HV_MSTATE_TRANSIENT, HV_MIMO_CNS_OUT, true, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        hv_fbuf_t *p = folder(root, ("N" + std::to_string(n)).c_str(), 1590 + n);
        hv_fbuf_t *tmp = folder(root, ("O" + std::to_string(n)).c_str(), 1600 + n);
        Uploaded u = upload(p, "/N/a.txt", {4096}, HV_LOG_UPLOAD_FILE, n);
        u.mi->m_state = r.in_state;
        const cfs_id_t lg = hvcfflimage::local_id(6540 + n), le = hvcfflimage::local_id(6560 + n);
        hv_mimo_t *out = mimo(p, HV_MIMO_RENAME_OUT | r.out_flags, "a.txt", u.ogid, 78, HV_CFP_FILE,
                              HV_MSTATE_TRANSIENT);
        if (r.dgid)
            out->m_dgid = lg;
        if (r.open) {
            ASSERT_NE(mkfile(tmp, "~a.tmp", lg, le, 1), nullptr);
        }
        hvcloneimage::Clone c;
        c.gid = lg;
        c.eid = le;
        c.bytes = "data";
        const std::string clone = hvcloneimage::put(hv_gctx->hvt_smbtransient, c);
        ASSERT_FALSE(clone.empty());
        hv_rcvry_xattr_t rec{};
        rec.rcvry_sgid = u.ogid;
        rec.rcvry_spfid = p->fb_fid;
        rec.rcvry_gid = lg;
        rec.rcvry_eid = le;
        rec.rcvry_path = const_cast<char *>("/O/~a.tmp");
        ASSERT_EQ(hv_rcvry_set_xattr(clone.c_str(), &rec), 0);
        ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << r.why << log.text();
        EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.ngid)) << r.why;
        EXPECT_TRUE(same(record_of(clone).rcvry_sgid, n == 1 ? u.ngid : u.ogid)) << r.why;
    }
}

// ---- the cloud-to-local delete ----

// A cloud file renamed to a temporary name, pushed as a delete: the cloud
// forgets it, its data goes from the full-file store into the local
// namespace under the same ids.
struct C2lDel {
    hv_mimo_t *mo = nullptr, *mi = nullptr;
    cfs_id_t gid{}, eid{};
    std::unique_ptr<PdTxn> p;
};

class PdC2lTest : public PdMoreTest {
protected:
    C2lDel c2l_delete(hv_fbuf_t *sfb, const std::string &from, hv_fbuf_t *dfb,
                      const std::string &to, ov_u32 rcode, ov_u64 n)
    {
        C2lDel d;
        d.gid = hvcfflimage::cloud_id(6600 + n);
        d.eid = hvcfflimage::cloud_id(6650 + n);
        d.mo = mimo(sfb, HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT, strrchr(from.c_str(), '/') + 1,
                    d.gid, 77, HV_CFP_FILE, HV_MSTATE_DCFS);
        d.mi = mimo(dfb, HV_MIMO_RENAME_IN | HV_MIMO_MV_TO_LNS, strrchr(to.c_str(), '/') + 1, d.gid,
                    77, HV_CFP_FILE, HV_MSTATE_DCFS);
        d.mo->m_cfp->mp_rev = d.mi->m_cfp->mp_rev = d.eid;
        d.mo->m_ctyp = d.mi->m_ctyp = 1;
        hvjimage::Op op;
        op.type = HV_LOG_RENAME_FILE;
        op.pfid = sfb->fb_fid;
        op.dpfid = dfb->fb_fid;
        op.path = from;
        op.dpath = to;
        d.p = std::make_unique<PdTxn>(op, pushdone(HV_LOG_DELETE_FILE, {rcode}));
        d.p->t.tx_flags |= HV_TXN_RF_CNS2LNS;
        attach(d);
        put_data(hv_gctx->hvt_dcfs_fd, hv_gctx->hvt_dcfs, d.gid, d.eid, "cloud");
        return d;
    }
    static void attach(C2lDel &d)
    {
        d.p->t.tx_mvout = d.mo;
        d.p->t.tx_mvin = d.mi;
        d.p->t.tx_mcount = 2;
    }
};

TEST_F(PdC2lTest, CloudToLocalDeleteMovesTheDataIntoTheLocalNamespaceOnce)
{
    hv_fbuf_t *a = folder(root, "A", 1601), *b = folder(root, "B", 1602);
    C2lDel d = c2l_delete(a, "/A/f.txt", b, "/B/~f.tmp", 4096, 1);
    const std::string dcfs = area_path(hv_gctx->hvt_dcfs, d.gid, d.eid);
    const std::string lns = area_path(hv_gctx->hvt_lns, d.gid, d.eid);
    // The walk of the next start counts the object once it is in the local
    // namespace.
    for (ov_s32 walk : {0, 1}) {
        if (walk == 1) {
            d.mi->m_state = HV_MSTATE_DCFS;
            attach(d);
            d.p->t.tx_flags = HV_TXN_REPLAYED | HV_TXN_RF_CNS2LNS;
        }
        a->fb_cdonetxid = b->fb_cdonetxid = 0;
        hv_gctx->hvt_lnscnt = walk;
        ASSERT_EQ(hv_logreplay_df_pushdone(&d.p->t), 0) << walk << log.text();
        EXPECT_EQ(hv_gctx->hvt_lnscnt, 1) << walk;
        EXPECT_FALSE(hvmtest::exists(dcfs)) << walk;
        EXPECT_EQ(hvmtest::slurp(lns), "cloud") << walk;
        std::string rpath;
        const hv_rcvry_xattr_t x = record_of(lns, &rpath);
        EXPECT_EQ(rpath, "/B/~f.tmp");
        EXPECT_TRUE(same(x.rcvry_pfid, b->fb_fid));
        EXPECT_EQ(x.rcvry_gstate, (ov_u32)HV_MSTATE_LNS);
        EXPECT_TRUE(d.p->t.tx_flags & HV_PD_TXN_LNS) << walk;
        EXPECT_FALSE(d.p->t.tx_flags & HV_PD_TXN_FAILED) << walk;
        EXPECT_EQ(d.mi->m_state, (ov_u32)HV_MSTATE_LNS) << walk;
        EXPECT_TRUE(same(d.mi->m_cfp->mp_id, d.gid)) << walk;
        EXPECT_EQ(d.mi->m_ctyp, 3u) << walk;
        EXPECT_EQ(d.mo->m_ctyp, 3u) << walk;
        // The move-in leaves the transaction, staying in its folder; the
        // move-out waits for the refresh.
        EXPECT_EQ(d.p->t.tx_mvin, nullptr) << walk;
        EXPECT_NE(d.mi->m_fnext, nullptr) << walk;
        EXPECT_EQ(d.p->t.tx_mvout, d.mo) << walk;
        EXPECT_EQ(d.p->t.tx_mcount.load(), 1u) << walk;
        EXPECT_EQ(a->fb_cdonetxid, 77u) << walk;
        EXPECT_EQ(b->fb_cdonetxid, 77u) << walk;
    }
    hv_gctx->hvt_lnscnt = 0;
}

TEST_F(PdC2lTest, CloudToLocalDeleteByWhatBecameOfItsFolders)
{
    struct Row {
        const char *why;
        bool same_folder;
        ov_u32 sflags, dflags;
        bool fault;
        int want;
        bool out_dropped, in_dropped, moved;
    } rows[] = {
        {"one folder, gone", true, HV_FB_USER_DELETED, HV_FB_USER_DELETED, false, 0, true, true,
         false},
        {"destination gone", false, 0, HV_FB_USER_DELETED, false, 0, false, true, false},
        {"source gone", false, HV_FB_USER_DELETED, 0, false, 0, true, false, true},
        {"move fails", false, 0, 0, true, EIO, false, false, false},
        {"source gone, move fails", false, HV_FB_USER_DELETED, 0, true, EIO, true, false, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        auto [a, b] = folder_pair("S", n, 1610 + 2 * n, r.same_folder, r.sflags, r.dflags);
        C2lDel d =
            c2l_delete(a, "/A/f.txt", b, r.same_folder ? "/A/~f.tmp" : "/B/~f.tmp", 4096, 10 + n);
        hv_gctx->hvt_lnscnt = 0;
        if (r.fault)
            ov_fault_fail(OV_FAULT_RENAME, 1, EIO, 0);
        EXPECT_EQ(hv_logreplay_df_pushdone(&d.p->t), r.want) << r.why << log.text();
        ov_fault_reset();
        EXPECT_EQ((d.mo->m_flags & HV_MIMO_REPLAY_DROPPED) != 0, r.out_dropped) << r.why;
        EXPECT_EQ((d.mi->m_flags & HV_MIMO_REPLAY_DROPPED) != 0, r.in_dropped) << r.why;
        EXPECT_EQ(hvmtest::exists(area_path(hv_gctx->hvt_lns, d.gid, d.eid)), r.moved) << r.why;
        EXPECT_EQ(hvmtest::exists(area_path(hv_gctx->hvt_dcfs, d.gid, d.eid)), !r.moved) << r.why;
        EXPECT_EQ(hv_gctx->hvt_lnscnt, r.moved ? 1 : 0) << r.why;
        EXPECT_EQ((d.p->t.tx_flags & HV_PD_TXN_FAILED) != 0, r.want != 0) << r.why;
        if (r.fault) {
            EXPECT_EQ(level("Failed to push DCFS object " + idtext(d.gid) + "." + idtext(d.eid) +
                            " To LNS"),
                      "ERR:")
                << r.why << log.text();
            EXPECT_TRUE(d.mi->m_flags & HV_MIMO_LNS_PUSHED) << r.why;
            EXPECT_TRUE(d.mo->m_flags & HV_MIMO_LNS_PUSHED) << r.why;
            EXPECT_NE(d.mi->m_state, (ov_u32)HV_MSTATE_LNS) << r.why;
        }
        if (r.moved) {
            EXPECT_EQ(d.mi->m_state, (ov_u32)HV_MSTATE_LNS) << r.why;
            EXPECT_EQ(d.p->t.tx_mvin, nullptr) << r.why;
        }
    }
    hv_gctx->hvt_lnscnt = 0;
}

// ---- the cloud-to-local upload, full-file store form ----

// A cloud file renamed to a temporary name and pushed as an upload the
// cloud answered 4101: the copy in the local namespace takes the data's
// state, the move-in is marked there and the two records are retired.
class PdC2lUploadTest : public PdMoreTest {
protected:
    struct C2lUp {
        hv_mimo_t *mo = nullptr, *mi = nullptr;
        cfs_id_t gid{}, eid{};
        std::string lns;
        std::unique_ptr<PdTxn> p;
    };
    // `blocks`: a diff upload, its copy under the move-in's own ids.
    C2lUp c2l_upload(hv_fbuf_t *sfb, hv_fbuf_t *dfb, ov_u32 out_state, ov_u64 n,
                     bool blocks = false)
    {
        C2lUp u;
        u.gid = hvcfflimage::cloud_id(6700 + n);
        u.eid = hvcfflimage::cloud_id(6750 + n);
        u.mo = mimo(sfb, HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT, "f.txt", u.gid, 77, HV_CFP_FILE,
                    out_state);
        u.mi = mimo(dfb, HV_MIMO_RENAME_IN | HV_MIMO_MV_TO_LNS, "~f.tmp",
                    hvcfflimage::local_id(6800 + n), 77, HV_CFP_FILE, HV_MSTATE_LNS);
        u.mo->m_cfp->mp_rev = u.eid;
        u.mi->m_cfp->mp_rev = hvcfflimage::local_id(6850 + n);
        if (sfb == dfb) {
            u.mi->m_cfp->mp_id = u.gid;
            u.mi->m_cfp->mp_rev = u.eid;
        }
        hvjimage::Op op;
        op.type = HV_LOG_RENAME_FILE;
        op.pfid = sfb->fb_fid;
        op.dpfid = dfb->fb_fid;
        op.path = "/S/f.txt";
        op.dpath = "/D/~f.tmp";
        op.size = 5;
        u.p = std::make_unique<PdTxn>(
            op, pushdone(blocks ? HV_LOG_DUPLOAD_FILE : HV_LOG_UPLOAD_FILE, {4101}));
        u.p->t.tx_flags |= HV_TXN_RF_CNS2LNS;
        u.p->t.tx_mvout = u.mo;
        u.p->t.tx_mvin = u.mi;
        u.p->t.tx_mcount = 2;
        // The copy the rename made in the local namespace, under the ids the
        // move-in takes from the move-out.
        if (blocks)
            u.lns = put_data(hv_gctx->hvt_lns_fd, hv_gctx->hvt_lns, u.mi->m_cfp->mp_id,
                             u.mi->m_cfp->mp_rev, "local");
        else
            u.lns = put_data(hv_gctx->hvt_lns_fd, hv_gctx->hvt_lns, u.gid, u.eid, "local");
        return u;
    }
    // The two records as the next start's replay gives them again, in
    // their transaction again.
    static void rebuilt(C2lUp &u)
    {
        u.mi->m_state = HV_MSTATE_LNS;
        u.p->t.tx_mvout = u.mo;
        u.p->t.tx_mvin = u.mi;
        u.p->t.tx_mcount = 2;
        u.p->t.tx_flags = HV_TXN_REPLAYED | HV_TXN_RF_CNS2LNS;
    }
};

TEST_F(PdC2lUploadTest, TheCopyInTheLocalNamespaceTakesTheStateAndASecondRunEndsTheSame)
{
    hv_fbuf_t *a = folder(root, "A", 1701), *b = folder(root, "B", 1702);
    C2lUp u = c2l_upload(a, b, HV_MSTATE_DCFS, 1);
    // A file buffer open on the renamed file learns where its data is.
    hv_gbuf_t *open = mkfile(b, "~f.tmp", u.gid, u.eid);
    ASSERT_NE(open, nullptr);
    const ov_s32 walk = 1;  // what the count holds when the completion runs
    ov_s32 first = -1;
    for (int run = 0; run < 2; run++) {
        if (run == 1) {
            u.mi->m_cfp->mp_id = hvcfflimage::local_id(6801);
            u.mi->m_cfp->mp_rev = hvcfflimage::local_id(6851);
            rebuilt(u);
        }
        a->fb_cdonetxid = b->fb_cdonetxid = 0;
        hv_gctx->hvt_lnscnt = walk;
        ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << run << log.text();
        EXPECT_TRUE(has("Updating xattr of LNS object " + idtext(u.gid) + "." + idtext(u.eid) +
                        " for DCFS object " + idtext(u.gid) + "." + idtext(u.eid) + " txn 40:77"))
            << log.text();
        EXPECT_TRUE(same(u.mi->m_cfp->mp_id, u.gid)) << run;
        EXPECT_TRUE(same(u.mi->m_cfp->mp_rev, u.eid)) << run;
        EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_LNS) << run;
        EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_LNS) << run;
        EXPECT_FALSE(u.p->t.tx_flags & HV_PD_TXN_FAILED) << run;
        // Both leave the transaction and stay in their folders.
        EXPECT_EQ(u.p->t.tx_mvin, nullptr) << run;
        EXPECT_EQ(u.p->t.tx_mvout, nullptr) << run;
        EXPECT_EQ(u.p->t.tx_mcount.load(), 0u) << run;
        EXPECT_NE(u.mi->m_fnext, nullptr) << run;
        EXPECT_NE(u.mo->m_fnext, nullptr) << run;
        EXPECT_EQ(a->fb_cdonetxid, 77u) << run;
        EXPECT_EQ(b->fb_cdonetxid, 77u) << run;
        std::string rpath;
        const hv_rcvry_xattr_t x = record_of(u.lns, &rpath);
        EXPECT_EQ(rpath, "/D/~f.tmp");
        EXPECT_TRUE(same(x.rcvry_spfid, a->fb_fid));
        EXPECT_TRUE(same(x.rcvry_sgid, u.gid));
        EXPECT_TRUE(same(x.rcvry_pfid, b->fb_fid));
        EXPECT_EQ(hvmtest::slurp(u.lns), "local");
        EXPECT_EQ(g_cand.asked, 0);
        EXPECT_EQ(open->gb_state, (ov_u32)HV_GB_LNS) << run;
        EXPECT_EQ(find_gb(u.gid), open) << run;
        open->gb_state = HV_GB_DCFS;
        // Whatever the completion adds to the walk's count, it adds it
        // alike at every start.
        if (run == 0)
            first = hv_gctx->hvt_lnscnt;
        else
            EXPECT_EQ(hv_gctx->hvt_lnscnt, first);
    }
    hv_gctx->hvt_lnscnt = 0;
}

TEST_F(PdC2lUploadTest, RecordsRetiredByWhatBecameOfTheirFolders)
{
    struct Row {
        const char *why;
        bool same_folder;
        ov_u32 sflags, dflags;
        ov_u32 out_state;
        bool out_freed, in_freed;
        bool out_in_folder, in_in_folder;
    } rows[] = {
        {"source gone", false, HV_FB_USER_DELETED, 0, HV_MSTATE_DCFS, true, false, false, true},
        {"destination gone", false, 0, HV_FB_USER_DELETED, HV_MSTATE_DCFS, false, true, true,
         false},
        {"one folder, gone", true, HV_FB_USER_DELETED, HV_FB_USER_DELETED, HV_MSTATE_DCFS, true,
         true, false, false},
        {"move-out never pushed", false, 0, 0, HV_MSTATE_TRANSIENT, true, false, false, true},
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        auto [a, b] = folder_pair("U", n, 1710 + 2 * n, r.same_folder, r.sflags, r.dflags);
        C2lUp u = c2l_upload(a, b, r.out_state, 10 + n);
        hv_mimo_t *mo = u.mo, *mi = u.mi;
        const cfs_id_t gid = u.gid;
        if (r.out_freed)
            forget(mo);
        if (r.in_freed)
            forget(mi);
        hv_gctx->hvt_lnscnt = 1;
        ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << r.why << log.text();
        EXPECT_EQ(u.p->t.tx_mvin, nullptr) << r.why;
        EXPECT_EQ(u.p->t.tx_mvout, nullptr) << r.why;
        EXPECT_EQ(u.p->t.tx_mcount.load(), 0u) << r.why;
        EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_LNS) << r.why;
        // What stays in the folders: walk their lists.
        auto in_folder = [](hv_fbuf_t *fb, const cfs_id_t &id, bool mvin) {
            hv_mimo_t *h = hv_mimohd_node(mvin ? &fb->fb_mvin : &fb->fb_mvout);
            int k = 0;
            for (hv_mimo_t *m = h->m_ftnext; m != h; m = m->m_ftnext)
                k += hv_cfs_id_compare(&m->m_cfp->mp_id, &id) == 0;
            return k;
        };
        EXPECT_EQ(in_folder(a, gid, false), r.out_in_folder ? 1 : 0) << r.why;
        EXPECT_EQ(in_folder(b, gid, true), r.in_in_folder ? 1 : 0) << r.why;
        if (r.in_in_folder) {
            EXPECT_EQ(mi->m_state, (ov_u32)HV_MSTATE_LNS) << r.why;
        }
        EXPECT_EQ(b->fb_cdonetxid, 77u) << r.why;
        EXPECT_EQ(a->fb_cdonetxid, 77u) << r.why;
    }
    hv_gctx->hvt_lnscnt = 0;
}

// The diff upload's form: the copy keeps the ids it has in the local
// namespace and only learns where it came from.
TEST_F(PdC2lUploadTest, DiffUploadKeptLocallyGivesItsBlockStoreCopyTheState)
{
    hv_fbuf_t *a = folder(root, "A", 1801), *b = folder(root, "B", 1802);
    C2lUp u = c2l_upload(a, b, HV_MSTATE_DCFS, 30, true);
    const cfs_id_t lg = u.mi->m_cfp->mp_id, le = u.mi->m_cfp->mp_rev;
    ov_s32 first = -1;
    for (int run = 0; run < 2; run++) {
        if (run == 1)
            rebuilt(u);
        a->fb_cdonetxid = b->fb_cdonetxid = 0;
        hv_gctx->hvt_lnscnt = 1;
        ASSERT_EQ(hv_logreplay_pushdone(&u.p->t), 0) << run << log.text();
        EXPECT_TRUE(has("Updating xattr of LNS object " + idtext(lg) + "." + idtext(le) +
                        " for BLKFS object " + idtext(u.gid) + "." + idtext(u.eid)))
            << log.text();
        EXPECT_TRUE(same(u.mi->m_cfp->mp_id, lg)) << run;
        EXPECT_TRUE(same(u.mi->m_cfp->mp_rev, le)) << run;
        EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_LNS) << run;
        EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_LNS) << run;
        EXPECT_FALSE(u.p->t.tx_flags & HV_PD_TXN_FAILED) << run;
        EXPECT_EQ(u.p->t.tx_mvin, nullptr) << run;
        EXPECT_EQ(u.p->t.tx_mvout, nullptr) << run;
        EXPECT_NE(u.mi->m_fnext, nullptr) << run;
        EXPECT_NE(u.mo->m_fnext, nullptr) << run;
        EXPECT_EQ(a->fb_cdonetxid, 77u) << run;
        EXPECT_EQ(b->fb_cdonetxid, 77u) << run;
        std::string rpath;
        const hv_rcvry_xattr_t x = record_of(u.lns, &rpath);
        EXPECT_EQ(rpath, "/D/~f.tmp");
        EXPECT_TRUE(same(x.rcvry_spfid, a->fb_fid));
        EXPECT_TRUE(same(x.rcvry_sgid, u.gid));
        EXPECT_TRUE(same(x.rcvry_gid, lg));
        if (run == 0)
            first = hv_gctx->hvt_lnscnt;
        else
            EXPECT_EQ(hv_gctx->hvt_lnscnt, first);
    }
    hv_gctx->hvt_lnscnt = 0;
}

}  // namespace
