// The start-up's completion of the last pushed transaction, on the folder
// cache with its special folders: the result code a PUSHDONE record gives,
// the parent's renumbering as each caller reads it, and the completions of
// folder creations, deletes and renames.
#include "hv_pdapply_env.h"

namespace {

using hvmtest::idtext;
using namespace hvpdtest;

// ---- the result code ----

TEST(PdRcode, LastOfTheLeadingRunOfFilledRequests)
{
    // A zero code marks a request with no result and ends the run, but the first code counts even
    // when it is zero. In {4096, 0, 4097, 4101} the zero at index 1 stops the scan, so 4096 stands
    // and the later 4101 is ignored. In {0, 4097, 0} the leading zero is taken, then 4097, then
    // the last zero stops. A run without a zero gives its last element, 4102 in the third row.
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

// googletest runs suites whose name ends in DeathTest before the others, so the forks happen early
// in the process. The dispatcher has to abort on a type it has no completion for; returning an
// error would let the start-up go on with the transaction half applied.
TEST(PdDeathTest, APushTypeOutsideTheTableAborts)
{
    for (ov_u32 typ : {0u, 7u, 8u, 9u, 13u}) {
        PdTxn p(upload_op("/a"), pushdone(typ, {4096}));
        EXPECT_DEATH(hv_logreplay_pushdone(&p.t), "a push type the completions know") << typ;
    }
}

// ---- the parent's renumbering ----

TEST_F(PdTest, ReincarnationOutcomeAndLinePerCaller)
{
    // Each value is one state of the cache before the call: which of the two ids is cached, and
    // where the folder holding it sits. The switch below builds it.
    enum Setup { kReplace, kCurGone, kNewCached, kNewPurgatory, kContextFails, kLocalInLf };
    // ctx and ptyp go together as the callers pass them: 0 for uploads, 1 for folder creation, 2
    // for file rename, 3 for folder rename. The same setup can end differently by caller:
    // kContextFails gives HV_PDR_FAIL in contexts 0, 2 and 3 but HV_PDR_CURRENT in context 1. The
    // log texts are compared literally, so each template has to be spelled exactly as that caller
    // logs it.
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
        // The ids depend on the row number because all rows share one cache; a folder left by one
        // row must not be found by the next. The setups that cache a folder under the current id
        // either pass this value in or overwrite it with the folder's own.
        cfs_id_t cur = hvcfflimage::cloud_id(1000 + i), nw = hvcfflimage::cloud_id(2000 + i);
        const ov_u64 saved_gen = hv_gctx->hvt_hvgen;
        switch (r.setup) {
        case kReplace:
        case kContextFails: {
            hv_fbuf_t *fb = cached("/" + name);
            ASSERT_NE(fb, nullptr);
            cur = fb->fb_fid;
            // A generation of zero makes the renumbering fail inside the call, although the folder
            // itself is cached as in kReplace. The saved value goes back right after the call,
            // before any check, so that the following rows run in a working context.
            if (r.setup == kContextFails)
                hv_gctx->hvt_hvgen = 0;
            break;
        }
        // Neither id is cached here, so the generated values are used as they are.
        case kCurGone: break;
        case kNewCached:
        case kNewPurgatory:
            // Both ids are cached. The new one is either an ordinary folder under the root, which
            // ends in HV_PDR_CURRENT, or one in the purgatory, which ends in HV_PDR_ABANDON.
            folder(root, name.c_str(), 300 + i, 0, &cur);
            folder(r.setup == kNewPurgatory ? purg : root, (name + "n").c_str(), 400 + i,
                   r.setup == kNewPurgatory ? HV_FB_PURGATORY : 0, &nw);
            break;
        case kLocalInLf:
            // A local folder inside lost+found, flagged as never going to the cloud, is tolerated
            // with a warning. The next test shows that a local folder under the root aborts
            // instead.
            folder(lf, name.c_str(), 300 + i, HV_FB_LOCAL | HV_FB_NEVER_CLOUD, &cur);
            folder(root, (name + "n").c_str(), 400 + i, 0, &nw);
            break;
        }
        PdTxn p(upload_op("/" + name + "/f.txt"), pushdone(r.ptyp, {4096}));
        // Starting from -1 shows that the call writes the error itself: each outcome but
        // HV_PDR_FAIL has to bring it back to 0.
        int err = -1;
        const hv_pd_reinc_t got = hv_pd_reinc(&p.t, &cur, &nw, r.ctx, &err);
        hv_gctx->hvt_hvgen = saved_gen;
        EXPECT_EQ(got, r.want) << "row " << i << "\n" << log.text();
        EXPECT_EQ(err != 0, r.want == HV_PDR_FAIL) << "row " << i;
        std::string line = r.line;
        // The loop replaces every occurrence, since a template may name an id twice: row 3 uses %N
        // both as the target and as the folder found in the cache.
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
    // With the threadsafe style the child process starts the test again from the top and runs up
    // to the death statement, instead of going on from a bare fork. The cache set up by this body
    // is therefore rebuilt in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        int ctx;
        ov_u32 ptyp;
    } rows[] = {{0, 1}, {0, 10}, {1, 2}, {2, 5}, {3, 6}};
    // All five pairs of caller and push type must abort; no caller has a softer ending for this
    // state.
    int i = 0;
    for (const Row &r : rows) {
        i++;
        cfs_id_t cur = hvcfflimage::cloud_id(3000 + i), nw = hvcfflimage::cloud_id(3100 + i);
        // This folder is local but neither in lost+found nor flagged HV_FB_NEVER_CLOUD, which is
        // what separates it from the kLocalInLf rows above. The new id is cached as well, so the
        // call has a real conflict to settle.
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
    // Disposition 2 depends on where the folder sits and not just on its flag, so this one is
    // really placed under the orphanage and its snapshot is taken by a lookup rather than filled
    // in by hand.
    folder(orphan, idtext(oid).c_str(), 801, HV_FB_ORPHANED, &oid);
    hv_fbid_t in_orphanage{};
    ASSERT_NE(hv_getfbid_byfid(&oid, &in_orphanage, HV_LK_DELETED | HV_LK_ORPHANED), nullptr);
    // The rows show the order of the decisions. A missing old folder gives 1 whatever the new one
    // is. The old folder's own HV_FB_NEVER_REFRESH gives 8 before the new one is looked at. A
    // missing new folder then gives 3, even for a user-deleted old one. With both cached, the old
    // folder's flags choose between 4, 5, 6 and 7.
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
        // As this id is not cached, the row with HV_FB_ORPHANED cannot be taken for a folder in
        // the orphanage and gives 5 instead of 2.
        o.fbi_info.fbin_fid = hvcfflimage::cloud_id(4999);  // not cached
        // The two halves of the flags count differently: HV_FB_USER_DELETED gives 7 from either
        // half, while HV_FB_NEVER_REFRESH in the high half is not honoured and the row falls
        // through to 3.
        o.fbi_info.fbin_flags = r.old_flags;
        EXPECT_EQ(
            hv_logreplay_cd_pushdone_disp(r.old_cached ? &o : nullptr, r.new_cached ? &n : nullptr),
            r.want)
            << std::hex << r.old_flags;
    }
    hv_fbid_t n{};
    // Being in the orphanage decides the case by itself: the answer is 2 with the new folder
    // cached and without it.
    EXPECT_EQ(hv_logreplay_cd_pushdone_disp(&in_orphanage, &n), 2);
    EXPECT_EQ(hv_logreplay_cd_pushdone_disp(&in_orphanage, nullptr), 2);
}

TEST_F(PdTest, CreationRenumbersTheFolderThenASecondRunFindsItDone)
{
    hv_fbuf_t *p = folder(root, "P", 700);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4100);
    // The result code of {4096, 0, 4098} is 4096, because the zero ends the run. If the trailing
    // 4098 were read, the child would be marked stale too and the later check on it would fail.
    Created c = create(p, "New", 701, nfid, {4096, 0, 4098});
    // Both folders are made fresh first, so a stale mark seen afterwards can come from the
    // completion alone.
    fresh(p);
    fresh(c.fb);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    // The same buffer answers under the cloud id and nothing answers under the local one: the
    // folder is renumbered in place, not replaced by a second buffer, so pointers to it stay
    // valid.
    EXPECT_EQ(byid(nfid), c.fb);
    EXPECT_EQ(byid(c.lfid), nullptr);
    EXPECT_FALSE(c.fb->fb_flags.load() & HV_FB_LOCAL);
    EXPECT_EQ(hv_cfs_id_compare(&c.mvin->m_cfp->mp_id, &nfid), 0);
    EXPECT_EQ(c.mvin->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(p->fb_cdonetxid, 77u);
    EXPECT_TRUE(stale(p));
    EXPECT_FALSE(stale(c.fb));  // 4096: the parent alone
    cfs_cffl_t *cf = nullptr;
    // The list is stored under the lower-case path /p/new, while the name kept inside its header
    // has the user's spelling, New.
    ASSERT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, "/p/new", &cf, HV_CFFL_FILE), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cf->cf_fid, &nfid), 0);
    EXPECT_STREQ(cf->cfh_name, "New");
    hv_free_cffl(&cf);
    EXPECT_TRUE(has("Updating child fid in cd pushdone context: " + idtext(c.lfid) + " -> " +
                    idtext(nfid)));

    // The next start: the record names the local id again, the folder has
    // the cloud's; no list is written.
    ASSERT_EQ(::unlinkat(hv_gctx->hvt_mdfs_fd, "p/new/cffl", 0), 0);
    // The record alone goes back to its state before the push; the folder keeps the cloud id. From
    // that difference the second run sees that the renumbering is done, and it has to repair the
    // record without repeating the rest.
    c.mvin->m_cfp->mp_id = c.lfid;
    c.mvin->m_state = HV_MSTATE_TRANSIENT;
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(has("Updating child fid in cd pushdone context: " + idtext(c.lfid) + " -> " +
                    idtext(nfid) + " - inline update already done"));
    // The list was removed before this run, so finding it again would mean that the second run had
    // written one.
    EXPECT_FALSE(hvmtest::exists(md("/p/new/cffl")));
    EXPECT_EQ(hv_cfs_id_compare(&c.mvin->m_cfp->mp_id, &nfid), 0);
    EXPECT_EQ(byid(nfid), c.fb);
}

TEST_F(PdTest, CreationUnderAClashNameMarksTheChildToo)
{
    hv_fbuf_t *p = folder(root, "P", 710);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4110);
    // 4098 is the sole code here and so the result code. Compared with 4096 in the test above, it
    // adds the changed name and the stale mark on the child.
    Created c = create(p, "Dup", 711, nfid, {4098});
    fresh(p);
    fresh(c.fb);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(c.mvin->m_flags & HV_MIMO_CLASH_NAME);
    // The suffix is the hash of the full path, not of the leaf name. The path expected here has
    // the parent in lower case and the child in its own spelling, /p/Dup; the upload test further
    // down expects /P/new.txt with the parent's case kept. The two are not interchangeable, as
    // another case gives another hash.
    EXPECT_EQ(std::string(c.mvin->m_cfp->mp_name), "Dup.exists." + hvtest::md5_hex("/p/Dup"));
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
    // A change still waiting inside the local folder, with a later transaction id than the
    // creation. It must survive the merge, since the user's file hangs on it.
    hv_mimo_t *inner = mimo(c.fb, HV_MIMO_CREATE, "inside.txt", hvcfflimage::local_id(60), 78,
                            HV_CFP_FILE, HV_MSTATE_TRANSIENT);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(has("needs oldfid to be orphaned")) << log.text();
    // Two buffers cannot share one id, so the local folder moves to the orphanage instead of being
    // renumbered. Its waiting record goes over to the listed folder and names the cloud id as its
    // parent, which the count of 1 there confirms.
    EXPECT_EQ(c.fb->fb_parent, orphan);
    EXPECT_EQ(hv_cfs_id_compare(&inner->m_pfid, &nfid), 0);
    EXPECT_EQ(listed->fb_mimo.m_count, 1u);
    EXPECT_TRUE(listed->fb_flags.load() & HV_FB_MERGE_SRC);
    // The creation record is marked dropped and also unlinked from its folder's list; the null
    // m_fnext shows the second part.
    EXPECT_TRUE(c.mvin->m_flags & HV_MIMO_REPLAY_DROPPED);
    EXPECT_EQ(c.mvin->m_fnext, nullptr);
}

TEST_F(PdTest, CreationOfAFolderTheUserDeletedMovesNothing)
{
    hv_fbuf_t *p = folder(root, "P", 730);
    const cfs_id_t nfid = hvcfflimage::cloud_id(4130);
    // The cloud id is cached as well, but in the purgatory, so there is no live folder to merge
    // into.
    folder(purg, "cloudcopy", 732, HV_FB_PURGATORY, &nfid);
    Created c = create(p, "Gone", 731, nfid, {4096}, HV_FB_LOCAL | HV_FB_USER_DELETED);
    fresh(p);
    ASSERT_EQ(hv_logreplay_cd_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(has("Updating child fid " + idtext(c.lfid) + " -> " + idtext(nfid) +
                    ", saw that localfid is already user-deleted"));
    // The local folder keeps its local id. The parent stays fresh too, because the new child is
    // not to be shown again after the user deleted it.
    EXPECT_EQ(byid(c.lfid), c.fb);
    EXPECT_TRUE(c.mvin->m_flags & HV_MIMO_REPLAY_DROPPED);
    EXPECT_FALSE(stale(p));
}

// The cloud can put the parent under an id the cache holds as purged: a
// creation or a rename then ends as an upload does, with its records
// dropped and 0, so that the start goes on.
TEST_F(PdTest, ANewParentInThePurgatoryEndsCreationsAndRenamesWithTheirRecordsDropped)
{
    const cfs_id_t purged = hvcfflimage::cloud_id(4200);
    folder(purg, "purged", 740, HV_FB_PURGATORY, &purged);
    hv_fbuf_t *p = folder(root, "P", 741);
    Created c = create(p, "New", 742, hvcfflimage::cloud_id(4201), {4096});
    // The completion reads the parent's new id from the header of the PUSHDONE record, so
    // overwriting ph_id[2] in the record's bytes is enough to make the cloud answer with the
    // purged folder. Renames carry the destination's new id in ph_id[3], as used below.
    reinterpret_cast<hv_log_phdr_t *>(c.p->pd.data())->ph_id[2] = purged;
    // The call goes through the dispatcher, whose return value decides whether the start goes on.
    // The child is not renumbered although its own result code is the successful 4096: the parent
    // is settled first.
    EXPECT_EQ(hv_logreplay_pushdone(&c.p->t), 0) << log.text();
    EXPECT_TRUE(c.mvin->m_flags & HV_MIMO_REPLAY_DROPPED);
    EXPECT_EQ(byid(c.lfid), c.fb);  // not renumbered
    for (bool dir : {false, true}) {
        hv_fbuf_t *a = folder(root, dir ? "RA" : "FA", dir ? 743 : 744);
        hv_fbuf_t *b = folder(root, dir ? "RB" : "FB", dir ? 745 : 746);
        Renamed r = rename(dir, a, "/A/x", b, "/B/y", {4096});
        reinterpret_cast<hv_log_phdr_t *>(r.p->pd.data())->ph_id[3] = purged;
        EXPECT_EQ(hv_logreplay_pushdone(&r.p->t), 0) << dir << log.text();
        // Both halves have to go together. A move-out left without its move-in would hide the file
        // at the source and show it nowhere.
        EXPECT_TRUE(r.mo->m_flags & HV_MIMO_REPLAY_DROPPED) << dir;
        EXPECT_TRUE(r.mi->m_flags & HV_MIMO_REPLAY_DROPPED) << dir;
    }
    // This is the creation's line, with its parent as the current folder. Its text repeats the new
    // id after "as new fid", where the file rename's text has the current id, as the table of
    // lines above shows.
    EXPECT_EQ(level("Error encountered during reincarnation of folder from " + idtext(p->fb_fid) +
                    " -> " + idtext(purged) + ", as new fid " + idtext(purged) +
                    " belongs to folder in purgatory"),
              "WARNING");
}

// ---- deletes ----

TEST_F(PdTest, FileDeleteMarksItsFolderOrDropsTheRecord)
{
    // A cdone of 0 stands for "unchanged" and is compared with the value read before the call. The
    // refused delete is the mixed case: its record is dropped, the folder is marked stale so that
    // the file comes back, and the completed transaction id does not advance.
    struct Row {
        ov_u32 rcode;
        ov_u32 folder_flags;
        bool stale, dropped;
        ov_u64 cdone;
    } rows[] = {
        {4096, 0, true, false, 77},
        {0x5001, 0, true, true, 0},  // refused: the folder shows the file again
        {4096, HV_FB_USER_DELETED, false, true, 0},
    };
    int i = 0;
    for (const Row &r : rows) {
        i++;
        hv_fbuf_t *p = folder(root, ("D" + std::to_string(i)).c_str(), 900 + i, r.folder_flags);
        fresh(p);
        const ov_u64 before = p->fb_cdonetxid;
        Deleted d = del(false, p, "/D/f.txt", r.rcode, HV_MSTATE_DCFS, hvcfflimage::cloud_id(5600));
        EXPECT_EQ(hv_logreplay_df_pushdone(&d.p->t), 0) << i << log.text();
        EXPECT_EQ(stale(p), r.stale) << i;
        EXPECT_EQ((d.mo->m_flags & HV_MIMO_REPLAY_DROPPED) != 0, r.dropped) << i;
        // A record is linked in its folder exactly as long as it is not dropped, so both signs are
        // checked against the same column.
        EXPECT_EQ(d.mo->m_fnext == nullptr, r.dropped) << i;
        EXPECT_EQ(p->fb_cdonetxid, r.cdone != 0 ? r.cdone : before) << i;
        EXPECT_EQ(d.mo->m_ctyp, 3u) << i;
    }
}

TEST_F(PdTest, FileDeleteOfALocalNamespaceRecordRemovesItsObject)
{
    hv_fbuf_t *p = folder(root, "P", 950);
    const cfs_id_t gid = hvcfflimage::local_id(5700), eid = hvcfflimage::local_id(5701);
    // The data object is made once, before the loop: the first run has to remove it, and the
    // second meets its absence and must still return 0.
    const std::string f = put_data(hv_gctx->hvt_lns_fd, hv_gctx->hvt_lns, gid, eid);
    // Twice: the next start rebuilds the record and finds the object gone.
    for (int run = 0; run < 2; run++) {
        Deleted d = del(false, p, "/P/~x.tmp", 4101, HV_MSTATE_LNS, gid, eid);
        d.mo->m_flags |= HV_MIMO_TMPFILE;
        // The count is read after the delete record has joined the folder, so one less afterwards
        // means that this record and no other was taken out.
        const ov_u32 before = p->fb_mimo.m_count;
        mimos.pop_back();  // the detach lets the delete record go
        ASSERT_EQ(hv_logreplay_df_pushdone(&d.p->t), 0) << log.text();
        EXPECT_FALSE(hvmtest::exists(f));
        EXPECT_TRUE(d.p->t.tx_flags & HV_PD_TXN_LNS);
        // The transaction must give up its pointer when the record is detached, since the record
        // is gone and a later step would follow a dangling pointer.
        EXPECT_EQ(d.p->t.tx_mvout, nullptr);
        EXPECT_EQ(p->fb_mimo.m_count, before - 1);
    }
}

TEST_F(PdTest, FolderDeleteOfALocalNamespaceFolderLowersTheCountByOne)
{
    // The count of the local namespace starts at 7 for each row. Deleting a folder that lives
    // there brings it to 6; deleting one the cloud knows leaves it at 7.
    struct Row {
        ov_u32 state;
        ov_s32 count_after;
    } rows[] = {{HV_MSTATE_LNS, 6}, {HV_MSTATE_DCFS, 7}};
    int i = 0;
    for (const Row &r : rows) {
        i++;
        hv_fbuf_t *p = folder(root, ("P" + std::to_string(i)).c_str(), 960 + i);
        fresh(p);
        Deleted d = del(true, p, "/P/sub", 4096, r.state, hvcfflimage::cloud_id(5800 + i));
        // Which row frees its record decides who owns it. The detached one must leave the
        // fixture's list, which would otherwise still point at it; the other stays linked and
        // remains the fixture's. The pop relies on the delete record being the last one added.
        if (r.state == HV_MSTATE_LNS)
            mimos.pop_back();  // the detach lets the delete record go
        hv_gctx->hvt_lnscnt = 7;
        EXPECT_EQ(hv_logreplay_dd_pushdone(&d.p->t), 0) << log.text();
        EXPECT_EQ(hv_gctx->hvt_lnscnt, r.count_after) << i;
        EXPECT_TRUE(stale(p)) << i;
        EXPECT_EQ(p->fb_cdonetxid, 77u) << i;
        EXPECT_EQ(d.p->t.tx_mvout == nullptr, r.state == HV_MSTATE_LNS) << i;
    }
    // The context is shared by the whole process, so the count is put back for the tests that
    // follow.
    hv_gctx->hvt_lnscnt = 0;
}

// ---- renames ----

TEST_F(PdTest, RefusedFileRenameWarnsWithTheCodeAndDropsBothRecords)
{
    hv_fbuf_t *a = folder(root, "A", 1001), *b = folder(root, "B", 1002);
    fresh(a);
    fresh(b);
    Renamed r = rename(false, a, "/A/x.txt", b, "/B/y.txt", {0x5003});
    ASSERT_EQ(hv_logreplay_rf_pushdone(&r.p->t), 0) << log.text();
    // The code is logged in hexadecimal without a prefix, so 0x5003 appears as 5003.
    EXPECT_EQ(level("rename_file(/A/x.txt => /B/y.txt) got cancelled with rcode 5003, dropping "
                    "MIMOs."),
              "WARNING")
        << log.text();
    for (hv_mimo_t *m : {r.mo, r.mi}) {
        EXPECT_TRUE(m->m_flags & HV_MIMO_REPLAY_DROPPED);
        EXPECT_EQ(m->m_fnext, nullptr);
    }
    // Neither folder is marked, unlike after a refused delete, which does mark its folder.
    // Dropping both records is all that happens here.
    EXPECT_FALSE(stale(a));
    EXPECT_FALSE(stale(b));
}

TEST_F(PdTest, FolderRenameMarksBothFoldersAndKeepsTheRecords)
{
    hv_fbuf_t *a = folder(root, "A", 1011), *b = folder(root, "B", 1012);
    fresh(a);
    fresh(b);
    // The first argument chooses a folder rename; the returned pair holds the move-out in mo and
    // the move-in in mi.
    Renamed r = rename(true, a, "/A/d", b, "/B/e", {4096});
    ASSERT_EQ(hv_logreplay_rd_pushdone(&r.p->t), 0) << log.text();
    EXPECT_TRUE(stale(a));
    EXPECT_TRUE(stale(b));
    EXPECT_EQ(a->fb_cdonetxid, 77u);
    EXPECT_EQ(b->fb_cdonetxid, 77u);
    for (hv_mimo_t *m : {r.mo, r.mi}) {
        EXPECT_FALSE(m->m_flags & HV_MIMO_REPLAY_DROPPED);
        // A successful rename leaves both records linked and undropped. Dropping them here would
        // bring the old view of both folders back until their next refresh.
        EXPECT_NE(m->m_fnext, nullptr);
    }
}

TEST_F(PdTest, RenameWithinAFolderTheUserDeletedDropsBothAndMarksNothing)
{
    for (bool dir : {false, true}) {
        // One folder is both source and destination, so the completion meets the same deleted
        // folder on each side. The names differ per round because both rounds share the root.
        hv_fbuf_t *a = folder(root, dir ? "DA" : "FA", dir ? 1021 : 1022, HV_FB_USER_DELETED);
        fresh(a);
        Renamed r = rename(dir, a, "/A/x", a, "/A/y", {4096});
        ASSERT_EQ(dir ? hv_logreplay_rd_pushdone(&r.p->t) : hv_logreplay_rf_pushdone(&r.p->t), 0)
            << log.text();
        EXPECT_TRUE(r.mo->m_flags & HV_MIMO_REPLAY_DROPPED) << dir;
        EXPECT_TRUE(r.mi->m_flags & HV_MIMO_REPLAY_DROPPED) << dir;
        EXPECT_FALSE(stale(a)) << dir;
    }
}

TEST_F(PdTest, FileRenameKeptInTheLocalNamespaceDetachesBothRecords)
{
    hv_fbuf_t *a = folder(root, "A", 1031), *b = folder(root, "B", 1032);
    const cfs_id_t gid = hvcfflimage::local_id(5900), eid = hvcfflimage::cloud_id(5501);
    const std::string f = put_data(hv_gctx->hvt_lns_fd, hv_gctx->hvt_lns, gid, eid, "tmp");
    // The recovery attribute starts with the source path, so that the check at the end can tell
    // whether the completion rewrote it. It is what names the file after a restart, and a stale
    // path there would restore the file under its old name.
    hv_rcvry_xattr_t x{};
    x.rcvry_path = const_cast<char *>("/A/~x.tmp");
    x.rcvry_gid = gid;
    x.rcvry_eid = eid;
    x.rcvry_gstate = HV_MSTATE_LNS;
    ASSERT_EQ(hv_rcvry_set_xattr(f.c_str(), &x), 0);
    // The records begin in HV_MSTATE_DCFS on purpose: the two checks for HV_MSTATE_LNS below then
    // show that the completion set the state.
    Renamed r = rename(false, a, "/A/~x.tmp", b, "/B/~y.tmp", {4101}, HV_MSTATE_DCFS, gid);
    r.mo->m_flags |= HV_MIMO_TMPFILE;  // the move-out stands for the local side
    ASSERT_EQ(hv_logreplay_rf_pushdone(&r.p->t), 0) << log.text();
    EXPECT_EQ(r.mi->m_state, (ov_u32)HV_MSTATE_LNS);
    EXPECT_EQ(r.mo->m_state, (ov_u32)HV_MSTATE_LNS);
    // The transaction lets go of both records, but they can still be read through r, so this test
    // takes nothing off the fixture's list.
    EXPECT_EQ(r.p->t.tx_mvout, nullptr);
    EXPECT_EQ(r.p->t.tx_mvin, nullptr);
    EXPECT_TRUE(r.p->t.tx_flags & HV_PD_TXN_LNS);
    hv_rcvry_xattr_t *got = nullptr;
    ASSERT_EQ(hv_lns_get_xattr(&gid, &eid, &got), 0);
    EXPECT_STREQ(got->rcvry_path, "/B/~y.tmp");
    // The attribute comes back as an allocated copy, which the caller has to free.
    hv_rcvry_free_xattr(got);
}

TEST_F(PdTest, FileRenameWhoseDestinationIsAlreadyGoneFromTheCacheCompletes)
{
    hv_fbuf_t *a = folder(root, "A", 1041), *b = folder(root, "B", 1042);
    fresh(a);
    fresh(b);
    // The records are made while the destination is still live, and the deleted flag follows. This
    // order gives the state of a folder deleted after the rename was queued.
    Renamed r = rename(false, a, "/A/x.txt", b, "/B/y.txt", {4096});
    // The cloud gave the destination a new id; the folder was deleted
    // locally before the start (reincarnation result 2).
    b->fb_flags.fetch_or(HV_FB_USER_DELETED);
    PdTxn &p = *r.p;
    reinterpret_cast<hv_log_phdr_t *>(p.pd.data())->ph_id[3] = hvcfflimage::cloud_id(5950);
    ASSERT_EQ(hv_logreplay_rf_pushdone(&p.t), 0) << log.text();
    // The two sides are completed separately: the source is marked as usual although the
    // destination has nothing left to show and its move-in is dropped.
    EXPECT_TRUE(stale(a));
    EXPECT_TRUE(r.mi->m_flags & HV_MIMO_REPLAY_DROPPED);
}

// ---- whole-file uploads ----

TEST_F(PdTest, UploadMovesTheDataUnderTheCloudIdsAndASecondRunRepeatsTheMarking)
{
    hv_fbuf_t *p = folder(root, "P", 1101);
    fresh(p);
    // In the result, ogid and oeid are the local ids the file was staged under, ngid and neid
    // those the cloud gave, and tpath is the staged file.
    Uploaded u = upload(p, "/P/a.txt", {4096});
    ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << log.text();
    EXPECT_FALSE(hvmtest::exists(u.tpath));
    EXPECT_TRUE(hvmtest::exists(area_path(hv_gctx->hvt_dcfs, u.ngid, u.neid)));
    // The location entry has to follow the data: the new ids lead to the cloud cache and the old
    // ones to nothing. An entry left under the old ids would name a file that is no longer there.
    EXPECT_EQ(where(u.ngid, u.neid), HV_RFLOC_DCFS);
    EXPECT_EQ(where(u.ogid, u.oeid), HV_RFLOC_INVALID);
    EXPECT_EQ(hv_cfs_id_compare(&u.mi->m_cfp->mp_id, &u.ngid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&u.mi->m_cfp->mp_rev, &u.neid), 0);
    EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_TRUE(stale(p));
    EXPECT_EQ(p->fb_cdonetxid, 77u);
    // g_cand keeps what the completion asked the host about this file, here the path it passed.
    EXPECT_EQ(g_cand.path, "/P/a.txt");

    // The next start rebuilds the record under the local ids: the move
    // answers ENOENT, the marking is made again.
    fresh(p);
    // Just the record goes back to its earlier state. The data and the location entry stay where
    // the first run put them, and they must come out unchanged.
    u.mi->m_cfp->mp_id = u.ogid;
    u.mi->m_cfp->mp_rev = u.oeid;
    u.mi->m_state = HV_MSTATE_TRANSIENT;
    ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << log.text();
    EXPECT_EQ(hv_cfs_id_compare(&u.mi->m_cfp->mp_id, &u.ngid), 0);
    EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(where(u.ngid, u.neid), HV_RFLOC_DCFS);
    EXPECT_TRUE(stale(p));
}

TEST_F(PdTest, UploadTheHostWillNotKeepCountsAsMoved)
{
    // The host's answer has to be set before the completion runs, as it is asked during the move.
    g_cand.keep = false;
    hv_fbuf_t *p = folder(root, "P", 1111);
    Uploaded u = upload(p, "/P/big.bin", {4096});
    ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << log.text();
    EXPECT_EQ(g_cand.asked, 1);
    // No file arrives in the cloud cache, yet the record takes the cloud's ids and state. The
    // content can be had from the cloud again, so declining to cache it is not a failure.
    EXPECT_FALSE(hvmtest::exists(area_path(hv_gctx->hvt_dcfs, u.ngid, u.neid)));
    EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(hv_cfs_id_compare(&u.mi->m_cfp->mp_id, &u.ngid), 0);
}

TEST_F(PdTest, EmptyUploadMakesTwoEntryMapEntriesAndMovesNoData)
{
    hv_fbuf_t *p = folder(root, "P", 1121);
    fresh(p);
    Uploaded u = upload(p, "/P/empty.txt", {4102});
    ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << log.text();
    EXPECT_TRUE(hvmtest::exists(u.tpath));  // no move
    // With no data to place, the host's decision is not needed and is not asked for.
    EXPECT_EQ(g_cand.asked, 0);
    EXPECT_EQ(hv_eidmaps_stat(&u.ngid, &u.oeid, &u.neid), 0);
    EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_EMPTY);
    EXPECT_TRUE(u.mi->m_flags & HV_MIMO_REPLACES_DEL);
    // Here the folder stays fresh and the record is dropped, the reverse of an ordinary upload,
    // but the completed transaction id still moves on to 77.
    EXPECT_FALSE(stale(p));
    EXPECT_TRUE(u.mi->m_flags & HV_MIMO_REPLAY_DROPPED);
    EXPECT_EQ(u.mi->m_fnext, nullptr);
    EXPECT_EQ(p->fb_cdonetxid, 77u);
}

TEST_F(PdTest, UploadMadeFromARenameUsesTheDestinationPath)
{
    hv_fbuf_t *p = folder(root, "P", 1131);
    Uploaded u = upload(p, "/P/old.txt", {4098}, HV_LOG_RENAME_FILE);
    // The record is the rename's: source, then destination.
    hvjimage::Op op;
    op.type = HV_LOG_RENAME_FILE;
    op.pfid = op.dpfid = p->fb_fid;
    op.path = "/P/old.txt";
    op.dpath = "/P/new.txt";
    op.size = 4;
    // Assigning a new payload replaces the buffer, so the transaction's pointer and length must be
    // set again afterwards; the old pointer may refer to freed memory.
    u.p->rec = hvjimage::op_payload(op);
    u.p->t.tx_logdata = u.p->rec.data();
    u.p->t.tx_loglen = u.p->rec.size();
    // This flag tells the upload completion that the logged payload is a rename's, with two paths.
    // The checks below then expect the second path both for the host's question and for the clash
    // name.
    u.p->t.tx_flags |= HV_TXN_TRANSFORMED;
    ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << log.text();
    EXPECT_EQ(g_cand.path, "/P/new.txt");
    EXPECT_TRUE(u.mi->m_flags & HV_MIMO_CLASH_NAME);
    // The name and the hash both come from the destination: new.txt with the hash of /P/new.txt,
    // not of the old path.
    EXPECT_EQ(std::string(u.mi->m_cfp->mp_name), "new.txt.exists." + hvtest::md5_hex("/P/new.txt"));
}

// A client saved through a temporary file kept in the local namespace and
// renamed it onto the real name, a rename pushed as an upload just before
// the restart. The push's pre-push dropped the temporary file's record,
// which the replay made again as the move-out's predecessor; the completion
// drops it as well. Left, it stayed at the head of its folder, which a
// refresh does not purge past, and no later change of the folder was
// released.
TEST_F(PdTest, UploadMadeFromARenameOutOfTheLocalNamespaceDropsTheTemporaryFilesRecord)
{
    hv_fbuf_t *p = folder(root, "P", 1133);
    Uploaded u = upload(p, "/P/~x.tmp", {4096}, HV_LOG_RENAME_FILE);
    hvjimage::Op op;
    op.type = HV_LOG_RENAME_FILE;
    op.pfid = op.dpfid = p->fb_fid;
    op.path = "/P/~x.tmp";
    op.dpath = "/P/x.txt";
    op.size = 4;
    u.p->rec = hvjimage::op_payload(op);
    u.p->t.tx_logdata = u.p->rec.data();
    u.p->t.tx_loglen = u.p->rec.size();
    // sizeof counts the terminating zero, 7 bytes for the six characters of the name, and strcpy
    // needs that last byte as well.
    hv_mimo_t *tmp = hv_mimo_get(sizeof("~x.tmp"));
    strcpy(tmp->m_cfp->mp_name, "~x.tmp");
    tmp->m_cfp->mp_flags = HV_CFP_FILE;
    // The temporary file's record has the same ids as the staged upload, because the rename did
    // not change the file's identity, just its name.
    tmp->m_cfp->mp_id = u.ogid;
    tmp->m_cfp->mp_rev = u.oeid;
    tmp->m_state = HV_MSTATE_LNS;
    tmp->m_flags |= HV_MIMO_CREATE | HV_MIMO_TMPFILE | HV_MIMO_SUPERSEDED;
    tmp->m_pfid = p->fb_fid;
    // A transaction id of its own, 940, lets the record be looked up by itself at the end of the
    // test.
    tmp->m_utxid = 940;
    {
        // The folder's record list is changed and searched with fb_lock held, here and in the
        // check after the completion.
        ov::LockGuard g(&p->fb_lock);
        hv_mimo_add_mvin(p, tmp);
    }
    hv_mimo_t *out = mimo(p, HV_MIMO_RENAME_OUT | HV_MIMO_TMPFILE, "~x.tmp", u.ogid, 77,
                          HV_CFP_FILE, HV_MSTATE_LNS);
    out->m_cfp->mp_rev = u.oeid;
    mimos.pop_back();  // the completion frees the move-out
    // This link is how the completion gets from the move-out to the temporary file's record. The
    // move-out is the one the transaction knows; the other is not part of it.
    out->m_from = tmp;
    u.p->t.tx_mvout = out;
    u.p->t.tx_mcount = 2;
    u.p->t.tx_flags |= HV_TXN_TRANSFORMED;
    ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << log.text();
    EXPECT_EQ(u.p->t.tx_mvout, nullptr);
    hv_mimo_t *left = nullptr;
    {
        // If the record is still there, it is unlinked under the lock and released after the
        // check. It was taken with hv_mimo_get and is not in the fixture's list, so nobody else
        // would let it go when the test fails.
        ov::LockGuard g(&p->fb_lock);
        left = hv_mimo_find_mvin_bytxid(p, 940);
        if (left != nullptr)
            hv_mimo_remove_mvin(p, left);
    }
    EXPECT_EQ(left, nullptr);
    if (left != nullptr)
        hv_mimo_put(left);
}

TEST_F(PdTest, UploadIntoAFolderDeletedMeanwhileDropsItsRecords)
{
    hv_fbuf_t *p = folder(root, "P", 1141, HV_FB_USER_DELETED);
    fresh(p);
    Uploaded u = upload(p, "/P/a.txt", {4096});
    ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << log.text();
    // The same {4096} that marks a live folder stale has no folder to refresh here, so the record
    // is dropped and nothing is marked.
    EXPECT_TRUE(u.mi->m_flags & HV_MIMO_REPLAY_DROPPED);
    EXPECT_FALSE(stale(p));
}

TEST_F(PdTest, UploadWhosePlacementFailsReturnsItsErrno)
{
    hv_fbuf_t *p = folder(root, "P", 1151);
    // The staged file lost its recovery record: the SNS placement cannot
    // rewrite it.
    Uploaded u = upload(p, "/P/s.txt", {4104});
    // ENODATA is what the system reports for an extended attribute that is not there, and it comes
    // back unchanged. The record stays linked and transient, so the file is still shown from its
    // staged state.
    EXPECT_EQ(hv_logreplay_uf_pushdone(&u.p->t), ENODATA) << log.text();
    EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_FAILED);
    EXPECT_NE(u.mi->m_fnext, nullptr);
    EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_TRANSIENT);
}

TEST_F(PdTest, RefusedUploadGoesToLostAndFoundAsFor4097)
{
    // The list of lost+found's root.
    hvcfflimage::List l;
    // The completion adds the refused file to this list, so the list must exist and have
    // lost+found's own id before the first upload.
    l.fid = lf->fb_fid;
    const hvcfflimage::Bytes img = l.image();
    // The stream is a temporary that closes at the end of the statement, so the list is complete
    // on disk before anything reads it.
    std::ofstream(std::string(hv_gctx->hvt_lf_mdfs) + "/" + HV_CFFL_FILE, std::ios::binary)
        .write(reinterpret_cast<const char *>(img.data()), (std::streamsize)img.size());
    for (ov_u32 rc : {4097u, 0x5002u}) {
        hv_fbuf_t *p = folder(root, rc == 4097 ? "L1" : "L2", rc == 4097 ? 1161 : 1162);
        // The last argument gives each upload its own set of ids; with one set, the second file
        // would land on the first one's object in lost+found.
        Uploaded u = upload(p, rc == 4097 ? "/L1/a.txt" : "/L2/a.txt", {rc}, HV_LOG_UPLOAD_FILE,
                            rc == 4097 ? 1 : 2);
        ASSERT_EQ(hv_logreplay_uf_pushdone(&u.p->t), 0) << std::hex << rc << log.text();
        EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_LOSTFOUND) << rc;
        EXPECT_FALSE(hvmtest::exists(u.tpath)) << rc;
        // The file is kept under its local ids, not the cloud's, since the cloud did not accept
        // it.
        EXPECT_TRUE(hvmtest::exists(area_path(hv_gctx->hvt_lf_dcfs, u.ogid, u.oeid))) << rc;
        EXPECT_TRUE(u.mi->m_flags & HV_MIMO_REPLAY_DROPPED) << rc;
    }
    EXPECT_EQ(level("Upload of /L2/a.txt was refused by the cloud with rcode 5002; placing it in "
                    "lost+found"),
              "WARNING");
}

// ---- diff and vain uploads ----

TEST_F(PdTest, DiffUploadWhoseDataAlreadyMovedStillTakesTheIds)
{
    hv_fbuf_t *p = folder(root, "P", 1201);
    fresh(p);
    Uploaded u = upload(p, "/P/d.bin", {4096}, HV_LOG_DUPLOAD_FILE);
    ASSERT_EQ(::unlink(u.tpath.c_str()), 0);  // an earlier run moved it
    ASSERT_EQ(hv_logreplay_pushdone(&u.p->t), 0) << log.text();
    // There is no data left to move, so the host is not asked, but the record and the folder must
    // still be brought up to date as after a full run.
    EXPECT_EQ(g_cand.asked, 0);
    EXPECT_EQ(hv_cfs_id_compare(&u.mi->m_cfp->mp_id, &u.ngid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&u.mi->m_cfp->mp_rev, &u.neid), 0);
    EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_TRUE(stale(p));
    EXPECT_EQ(p->fb_cdonetxid, 77u);
}

TEST_F(PdTest, DiffUploadKeptLocallyTakesTheBlockStoreFormOfTheCloudToLocalCompletion)
{
    hv_fbuf_t *a = folder(root, "A", 1211), *b = folder(root, "B", 1212);
    Uploaded u = upload(b, "/B/~t.tmp", {4101}, HV_LOG_DUPLOAD_FILE);
    ASSERT_EQ(::unlink(u.tpath.c_str()), 0);  // its data never left the block store
    // The move-out in the source folder refers to the same object as the upload, so it gets the
    // upload's local ids. Those are also the ids the log lines below are expected to name.
    hv_mimo_t *mo = mimo(a, HV_MIMO_RENAME_OUT, "t.bin", u.ogid, 77, HV_CFP_FILE, HV_MSTATE_DCFS);
    mo->m_cfp->mp_rev = u.oeid;
    hvjimage::Op op;
    op.type = HV_LOG_RENAME_FILE;
    op.pfid = a->fb_fid;
    op.dpfid = b->fb_fid;
    op.path = "/A/t.bin";
    op.dpath = "/B/~t.tmp";
    u.p->rec = hvjimage::op_payload(op);
    u.p->t.tx_logdata = u.p->rec.data();
    // This flag selects the path for a file moving from the cloud side to the local namespace,
    // which needs both records: the move-out in A and the upload's own in B.
    u.p->t.tx_flags |= HV_TXN_RF_CNS2LNS;
    u.p->t.tx_mvout = mo;
    u.p->t.tx_mcount = 2;
    // No object in the local namespace to give the state to: the step
    // fails and both records say so.
    EXPECT_NE(hv_logreplay_pushdone(&u.p->t), 0);
    EXPECT_TRUE(has("for BLKFS object " + idtext(u.ogid) + "." + idtext(u.oeid))) << log.text();
    EXPECT_EQ(
        level("Failed to push BLKFS object " + idtext(u.ogid) + "." + idtext(u.oeid) + " to LNS"),
        "ERR:");
    EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_FAILED);
    EXPECT_TRUE(mo->m_flags & HV_MIMO_LNS_PUSHED);
    EXPECT_TRUE(u.mi->m_flags & HV_MIMO_LNS_PUSHED);
}

TEST_F(PdTest, VainDiffUploadGoesWhereItsBitmapSays)
{
    // A file whose bitmap is partial still lacks blocks and goes to the block store; one with a
    // full bitmap is complete and can go straight to the cloud cache.
    struct Row {
        bool partial;
        const char *area;
        int loc;
    } rows[] = {{true, hv_gctx->hvt_blkfs, HV_RFLOC_BLKFS},
                {false, hv_gctx->hvt_dcfs, HV_RFLOC_DCFS}};
    int n = 0;
    for (const Row &r : rows) {
        n++;
        hv_fbuf_t *p = folder(root, ("V" + std::to_string(n)).c_str(), 1220 + n);
        fresh(p);
        Uploaded u = upload(p, "/V/v.bin", {4096}, HV_LOG_DUPLOAD_FILE_VAIN, n);
        void *h = nullptr;
        // The bitmap is created on the staged file under its local ids, for a size of 4 bytes;
        // r.partial is the one thing that differs between the rows.
        ASSERT_EQ(hv_bmap_file_init(u.tpath.c_str(), &u.ogid, &u.oeid, &u.ogid, &u.oeid, 4, 0,
                                    r.partial, &h),
                  0)
            << log.text();
        // The handle is given back at once so that the completion opens the file's bitmap by
        // itself, without a reference held by the test.
        hv_bmap_put_bcentry(h);
        ASSERT_EQ(hv_logreplay_pushdone(&u.p->t), 0) << log.text();
        // The data must be found under the cloud's ids in the expected area, and the location
        // entry must name that same area. If the two disagreed, a later read would look in the
        // wrong place.
        EXPECT_TRUE(hvmtest::exists(area_path(r.area, u.ngid, u.neid))) << r.partial;
        EXPECT_EQ(where(u.ngid, u.neid), r.loc) << r.partial;
        EXPECT_EQ(u.mi->m_state, (ov_u32)HV_MSTATE_DCFS);
        EXPECT_TRUE(stale(p)) << r.partial;
    }
}

TEST_F(PdTest, DiffUploadWhoseHandleUpdateFailsReleasesTheHandleOnce)
{
    hv_fbuf_t *p = folder(root, "P", 1231);
    Uploaded u = upload(p, "/P/d.bin", {4096}, HV_LOG_DUPLOAD_FILE);
    void *h = nullptr;
    ASSERT_EQ(
        hv_bmap_file_init(u.tpath.c_str(), &u.ogid, &u.oeid, &u.ogid, &u.oeid, 4, 0, true, &h), 0);
    // The test gives up its own reference here; otherwise the lookup at the end would find the
    // entry because of the test and say nothing about the completion.
    hv_bmap_put_bcentry(h);
    // The dirty map is written; the headers that take the cloud's ids are
    // not.
    ov_fault_set_callback(
        [](const ov_fault_call_t *c, void *) {
            // The fault is raised before the call is carried out, and just for setting an
            // attribute. Names containing "dmap" pass, so the dirty map is saved and the first
            // other attribute fails with EIO.
            return !c->after && c->kind == OV_FAULT_XATTR_SET && c->name != nullptr &&
                           strstr(c->name, "dmap") == nullptr
                       ? EIO
                       : 0;
        },
        nullptr);
    EXPECT_EQ(hv_logreplay_pushdone(&u.p->t), EIO) << log.text();
    // The callback is removed before the remaining checks, which use the same file and must not
    // meet the fault.
    ov_fault_reset();
    EXPECT_EQ(level("Failed to update eid " + idtext(u.neid) +
                    " in bmap xattr of transient file /P/d.bin"),
              "ERR:")
        << log.text();
    EXPECT_TRUE(u.p->t.tx_flags & HV_PD_TXN_FAILED);
    // After the failure the staged file stays in place, so the data is still there for another
    // attempt.
    EXPECT_TRUE(hvmtest::exists(u.tpath));
    // Nobody holds it any more: it is not cached.
    void *again = nullptr;
    EXPECT_EQ(hv_bmap_get_bcentry(u.tpath.c_str(), &u.oeid, hv_id2ino(&u.oeid), false, &again),
              ENOENT);
}

// ---- a stop inside the completion ----

// How often the root list of lost+found names `id`.
int in_lf_root(const cfs_id_t &id)
{
    // An unreadable list gives -1, which a caller can tell from 0 for a list that does not name
    // the id. All entries are counted instead of stopping at the first, so that a file listed
    // twice shows up as 2.
    cfs_cffl_t *cf = nullptr;
    if (hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, HV_CFFL_FILE) != 0)
        return -1;
    int n = 0;
    for (cfs_path_t *c = hv_get_first_cfp(cf); c; c = hv_get_next_cfp(cf, c))
        n += hv_cfs_id_compare(&c->mp_id, &id) == 0;
    hv_free_cffl(&cf);
    return n;
}

// A child runs the completion and is killed between two of its steps; the
// completion then runs again from the records as the next start has them
// (this process never saw the first run), and once more, with the same end.
TEST_F(PdTest, ACompletionKilledMidwayEndsTheSameWhenRunAgain)
{
    hvcfflimage::List l;
    l.fid = lf->fb_fid;
    const hvcfflimage::Bytes img = l.image();
    std::ofstream(std::string(hv_gctx->hvt_lf_mdfs) + "/" + HV_CFFL_FILE, std::ios::binary)
        .write(reinterpret_cast<const char *>(img.data()), (std::streamsize)img.size());
    // The two points leave opposite halves done. In the first the data is at its new place but the
    // location still has the old key; in the second the list already names the file while the data
    // is still in the staging area.
    struct Row {
        const char *point;
        ov_u32 rcode;
    } rows[] = {
        {HV_RFLOC_CRASH_UPDT_KEY, 4096},  // data moved, location not re-keyed
        {HV_CP_UF_LF_LISTED, 4097},       // listed in lost+found, data not moved
    };
    int n = 0;
    for (const Row &r : rows) {
        n++;
        hv_fbuf_t *p = folder(root, ("K" + std::to_string(n)).c_str(), 1300 + n);
        // Adding 10 to the row number keeps these ids apart from those of the other tests. The
        // uploads made in the loop below use the same number and so the same ids, which makes them
        // the same transaction again.
        Uploaded u = upload(p, "/K/k.txt", {r.rcode}, HV_LOG_UPLOAD_FILE, 10 + n);
        // The completion runs in a child process, so its changes on disk remain while its changes
        // in memory die with it. The records and folders of this process are as they were before
        // the run, just as after a real restart.
        const hvtest::CrashRun run =
            hvtest::run_to_crash(r.point, [&] { return hv_logreplay_pushdone(&u.p->t); });
        // Without this check, a crash point that was not reached would let the child finish, and
        // the reruns below would test nothing but repetition.
        ASSERT_TRUE(run.crashed) << r.point << " status " << run.exit_status;
        for (int again = 0; again < 2; again++) {
            fresh(p);
            // The record as the journal gives it back at each start.
            Uploaded v = upload(p, "/K/k.txt", {r.rcode}, HV_LOG_UPLOAD_FILE, 10 + n);
            ::unlink(v.tpath.c_str());
            // Making the upload again also stages its file again, which the line above removes. In
            // the 4097 row the child stopped before the move, so the first rerun must find the
            // data; the second must not, because the first has moved it. In the 4096 row the child
            // had already moved it.
            if (again == 0 && r.rcode == 4097)  // the child never moved it
                put_data(hv_gctx->hvt_trans_fd, hv_gctx->hvt_transient, v.ogid, v.oeid);
            ASSERT_EQ(hv_logreplay_pushdone(&v.p->t), 0) << r.point << again << log.text();
            if (r.rcode == 4096) {
                EXPECT_TRUE(hvmtest::exists(area_path(hv_gctx->hvt_dcfs, v.ngid, v.neid)));
                // The first rerun has to repair the location entry that the child left under the
                // old ids, and the second must leave it alone.
                EXPECT_EQ(where(v.ngid, v.neid), HV_RFLOC_DCFS) << again;
                EXPECT_EQ(v.mi->m_state, (ov_u32)HV_MSTATE_DCFS);
                EXPECT_EQ(hv_cfs_id_compare(&v.mi->m_cfp->mp_id, &v.ngid), 0);
                EXPECT_TRUE(stale(p));
            } else {
                EXPECT_TRUE(hvmtest::exists(area_path(hv_gctx->hvt_lf_dcfs, v.ogid, v.oeid)));
                // The child had listed the file before it was killed, and each rerun reaches the
                // same step again. A count of 1 shows that the entry is recognised and not added a
                // second time.
                EXPECT_EQ(in_lf_root(v.ogid), 1) << again;
                EXPECT_TRUE(v.mi->m_flags & HV_MIMO_REPLAY_DROPPED);
            }
        }
        // The record the child's run was handed is the first one: it stays
        // in its folder in this process.
        EXPECT_FALSE(hvmtest::exists(u.tpath));
    }
}

}  // namespace
