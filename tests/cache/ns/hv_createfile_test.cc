// New versions of files: an upload through the API journalled and placed in
// the transient store, an update of a listed file, a stale update kept as a
// conflict copy, a base version pushed since (EIDMAP marker), a long name,
// an SMB close that is not the last writer, and the refusals.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hv_dan.h"
#include "hv_dantestclient.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_gbuf.h"
#include "hv_logcapture.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_nsop_env.h"
#include "hvclock/hvclock.h"
#include "ov_fault.h"
#include "ov_sys.h"

namespace {

using hvcfflimage::cloud_id;

// Returns the printed form of an id. The local buffer has one byte more than HV_UUID_STRLEN for
// the terminating NUL, and the std::string is built from it before it goes out of scope.
std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

// Reads a whole file as a string, so that a test can compare its contents with a literal.
std::string slurp(const std::string &path)
{
    std::vector<ov_u8> b = hvjtest::read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Adds to the namespace environment an upload helper and access to the pending move-in record. The
// tests use the environment's /Shared/d, where E.doc is listed with group id cloud_id(70) and
// current version cloud_id(71).
class CreateFile : public hvnstest::NsEnv {
protected:
    // What one upload left behind. `back` is the path pair after the call: a null hvp_orig means
    // the operation took the paths, otherwise the test still owns them and frees them with
    // hv_free_canon.
    struct Result {
        int rc;
        cfs_id_t gid{}, eid{}, pveid{};
        bool conflict = false;
        hv_paths_t back{};
    };
    // Uploads `bytes` as `orig` through the API from a stage file named by
    // `sgid`; `cpath` is the conflict path, if any.
    Result upload(const std::string &orig, const cfs_id_t &sgid, const std::string &bytes,
                  const cfs_id_t &pveid = {}, const std::string &cpath = "")
    {
        // The id in the stage name matters: a new file gets it as its group id, while an update of
        // a listed file does not.
        std::string sname = "upload." + text(sgid) + ".1";
        const ov_u64 ino = stage(sname, &bytes);
        last_ino_ = ino;
        Result r;
        r.pveid = pveid;
        r.back = paths(orig);
        // Zeroed so that the hv_free_canon below is given an empty pair when no conflict path was
        // asked for.
        hv_paths_t cp{};
        if (!cpath.empty())
            cp = paths(cpath);
        hv_sha512_t sha{};
        // The digest is not computed from `bytes`; one byte is set so that it is not all zero.
        sha.sha[0] = 0x5a;
        cfs_id_t drv{}, lk{};
        r.rc = hv_api_upload_file(&ctx_, &r.back, cpath.empty() ? nullptr : &cp, sname.data(), &sha,
                                  bytes.size(), ino, &r.gid, &r.eid, &r.pveid, &r.conflict, nullptr,
                                  &lk, &drv, "explorer");
        // The conflict pair is local to this helper and has to be released here. r.back is left
        // alone, because the tests check who owns it.
        hv_free_canon(&cp);
        return r;
    }
    // Full path of the placed data of a group id and entry id. hv_datapath supplies the part below
    // the transient root.
    std::string transient(const cfs_id_t &g, const cfs_id_t &e)
    {
        char d[HV_DATAPATH_BUFSZ];
        return std::string(hv_gctx->hvt_transient) + "/" + hv_datapath(d, &g, &e);
    }
    // The pending move-in record of the only change in /Shared/d.
    hv_mimo_t *only_mvin()
    {
        // Callers hold fb_lock over this call and for as long as they read the record. The count
        // is checked because only the first node is returned.
        EXPECT_EQ(d_->fb_mvin.m_count, 1u);
        return hv_mimohd_node(&d_->fb_mvin)->m_ftnext;
    }
    // Inode of the last staged file, from which a test can work out the local entry id it expects.
    ov_u64 last_ino_ = 0;
};

TEST_F(CreateFile, ANewFileIsJournalledPlacedAndListed)
{
    const cfs_id_t sgid = cloud_id(500);
    Result r = upload("/Shared/d/f", sgid, "hello");
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.conflict);
    EXPECT_EQ(r.back.hvp_orig, nullptr) << "the paths went to the operation";
    EXPECT_EQ(hv_cfs_id_compare(&r.gid, &sgid), 0);
    cfs_id_t leid;
    // The entry id of a new upload is derived from the inode of its stage file, so it can be
    // computed here independently of the call.
    hv_cfs_create_local_id(&leid, last_ino_);
    EXPECT_EQ(hv_cfs_id_compare(&r.eid, &leid), 0);
    // <transient>/<g0g1>/<g2g3>/<g4g5>/<gid>.<eid>
    const std::string g = text(sgid);
    // Spelled out by hand instead of through transient(), so that hv_datapath is not checked
    // against itself. An id starting "abcdef" gives the directories ab/cd/ef.
    const std::string want = std::string(hv_gctx->hvt_transient) + "/" + g.substr(0, 2) + "/" +
                             g.substr(2, 2) + "/" + g.substr(4, 2) + "/" + g + "." + text(leid);
    EXPECT_EQ(slurp(want), "hello");
    std::string out = ulog_dump();
    EXPECT_NE(out.find("type UPLOAD_FILE"), std::string::npos) << out;
    EXPECT_NE(out.find("/Shared/d/f"), std::string::npos) << out;
    cfs_path_t cfp;
    hv_mimo_t rec;
    // The lookup takes the lower-case path, although the file was uploaded under /Shared; the
    // listing further down asks with the original case.
    ASSERT_EQ(lookup("/shared/d/f", &cfp, &rec), 0);
    EXPECT_TRUE(cfp.mp_flags & HV_CFP_FILE);
    EXPECT_EQ(rec.m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    EXPECT_TRUE(cfp.mp_flags & HV_CFP_ST_TRANSIENT) << std::hex << cfp.mp_flags;
    // Five is the length of "hello", the size passed to the upload.
    EXPECT_EQ(cfp.mp_size, 5u);
    cfs_path_t shown{};
    ASSERT_EQ(listed(&ctx_, "/Shared/d", "f", &shown), 0);
    EXPECT_TRUE(shown.mp_flags & HV_CFP_FILE);
    EXPECT_TRUE(shown.mp_flags & 0x20) << std::hex << shown.mp_flags;
}

TEST_F(CreateFile, AnUpdateFromTheCurrentVersionKeepsTheFile)
{
    // The base version equals the listed current one, so the upload is a plain update and needs no
    // conflict path.
    const cfs_id_t cur = cloud_id(71);
    Result r = upload("/Shared/d/E.doc", cloud_id(501), "v2", cur);
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.conflict);
    const cfs_id_t listed = cloud_id(70);
    EXPECT_EQ(hv_cfs_id_compare(&r.gid, &listed), 0) << "the file keeps its group id";
    cfs_path_t cfp;
    hv_mimo_t rec;
    ASSERT_EQ(lookup("/shared/d/e.doc", &cfp, &rec), 0);
    EXPECT_EQ(rec.m_state, (ov_u32)HV_MSTATE_UPDATED);
    {
        // The block limits the lock to the reading of the record; the file is read after it is
        // released.
        ov::LockGuard g(&d_->fb_lock);
        hv_mimo_t *m = only_mvin();
        EXPECT_EQ(hv_cfs_id_compare(&m->m_pveid, &cur), 0);
        EXPECT_TRUE(m->m_flags & HV_MIMO_EXISTING);
    }
    // The new data lies under the old group id and the new entry id, not under the id in the stage
    // name.
    EXPECT_EQ(slurp(transient(listed, r.eid)), "v2");
}

TEST_F(CreateFile, AStaleUpdateBecomesAConflictCopy)
{
    const cfs_id_t sgid = cloud_id(502);
    hvtest::LogCapture cap;
    // The base cloud_id(99) is not the current cloud_id(71) and nothing maps one to the other, so
    // the data goes to the conflict path.
    Result r = upload("/Shared/d/E.doc", sgid, "mine", cloud_id(99), "/Shared/d/E (copy).doc");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.conflict);
    ASSERT_NE(r.back.hvp_orig, nullptr) << "the file's own path comes back";
    EXPECT_STREQ(r.back.hvp_orig, "/Shared/d/E.doc");
    EXPECT_TRUE(cap.has("Conflict detected. Original path = /Shared/d/E.doc, Conflict path = "
                        "/Shared/d/E (copy).doc"))
        << cap.text();
    // The copy is a file of its own: it takes the id from the stage name, not the group id of
    // E.doc.
    EXPECT_EQ(hv_cfs_id_compare(&r.gid, &sgid), 0);
    cfs_path_t cfp;
    hv_mimo_t rec;
    ASSERT_EQ(lookup("/shared/d/e (copy).doc", &cfp, &rec), 0);
    EXPECT_EQ(rec.m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    {
        ov::LockGuard g(&d_->fb_lock);
        hv_mimo_t *m = only_mvin();
        // A copy starts without a base version, so the stale id sent by the caller must not reach
        // its record.
        EXPECT_EQ(hv_cfs_id_compare(&m->m_pveid, &hv_zero_id), 0);
        EXPECT_FALSE(m->m_flags & HV_MIMO_EXISTING);
    }
    // The file itself is as listed.
    ASSERT_EQ(lookup("/shared/d/e.doc", &cfp, &rec), 0);
    // The original must still be at version 71, untouched by the refused update.
    const cfs_id_t cur = cloud_id(71);
    EXPECT_EQ(memcmp(&cfp.mp_rev, &cur, 16), 0);
    std::string out = ulog_dump();
    EXPECT_NE(out.find("/Shared/d/E (copy).doc"), std::string::npos) << out;
    EXPECT_TRUE(hvtest::TakeAlerts().empty()) << "alerts only through the message server";
    // On a conflict the original path is handed back, so the test has to free it.
    hv_free_canon(&r.back);
}

TEST_F(CreateFile, ABaseVersionPushedSinceIsNoConflict)
{
    const cfs_id_t gid = cloud_id(70), old = cloud_id(98), cur = cloud_id(71);
    // Maps version 98 of the file to 71 and must be in place before the upload. The upload then
    // follows its base 98 to 71, finds that current, and leaves the offered conflict path unused.
    ASSERT_EQ(hv_eidmap_create_entry(&gid, &old, &cur, __FILE_NAME__, __LINE__), 0);
    Result r = upload("/Shared/d/E.doc", cloud_id(503), "v3", old, "/Shared/d/E (copy).doc");
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.conflict);
    EXPECT_EQ(hv_cfs_id_compare(&r.pveid, &cur), 0) << "the base version moves on";
    EXPECT_EQ(r.back.hvp_orig, nullptr);
}

TEST_F(CreateFile, ALongNameGetsARecordSizedForTheLongestName)
{
    const std::string name(300, 'n');
    Result r = upload("/Shared/d/" + name, cloud_id(504), "x");
    ASSERT_EQ(r.rc, 0);
    // Held to the end of the test, since the record and its name are read directly.
    ov::LockGuard g(&d_->fb_lock);
    ASSERT_EQ(d_->fb_mvin.m_count, 1u);
    hv_mimo_t *m = hv_mimohd_node(&d_->fb_mvin)->m_ftnext;
    // The record has the maximum length, not one worked out from the 300-character name.
    EXPECT_EQ(m->m_cfp->mp_reclen, (ov_u32)HV_CFP_MAXLEN);
    const std::string kept = m->m_cfp->mp_name;
    // The name has HV_CFP_MAXLEN less the fixed part to live in. The comparison is strict because
    // the terminating NUL needs a byte too.
    EXPECT_LT(kept.size(), (size_t)HV_CFP_MAXLEN - HV_CFP_FIXED) << "cut to the record";
    EXPECT_EQ(kept, name.substr(0, kept.size()));
}

// A file directly below a top folder is refused with EEXIST, whatever the case of the folder name;
// a path with ".." or an empty component is refused with EINVAL.
TEST_F(CreateFile, RefusedPaths)
{
    struct Case {
        const char *path;
        int want;
    } cases[] = {{"/Shared/f", EEXIST},
                 {"/SHARED/f", EEXIST},
                 {"/Private/f", EEXIST},
                 {"/Shared/d/../f", EINVAL},
                 {"/Shared/d//f", EINVAL}};
    for (const Case &c : cases) {
        Result r = upload(c.path, cloud_id(505), "x");
        EXPECT_EQ(r.rc, c.want) << c.path;
        // A refused upload leaves the paths with the caller, so each round frees its own.
        hv_free_canon(&r.back);
    }
    std::string out = ulog_dump();
    // Checked once after all the cases: none of them may have left a journal record.
    EXPECT_EQ(out.find("type UPLOAD_FILE"), std::string::npos) << out;
}

// A client's read-write create whose data cannot be placed once its record
// is journalled (its move into the transient area fails): the record is
// undone, the open gets the error and nothing of the file
// stays (no buffer, no entry, the parent free), the engine running on. Its
// clone was never made in the SMB-transient area, so there is nothing to
// move back there.
TEST_F(CreateFile, AClientCreateWhoseDataCannotBePlacedFailsWithTheError)
{
    ctx_.ctx_type = HV_CTX_VFS;
    const cfs_id_t ngid = cloud_id(507);
    std::string sname = "smbopen." + text(ngid) + ".1";
    const std::string empty;
    const ov_u64 ino = stage(sname, &empty);
    hv_paths_t p = paths("/Shared/d/new.txt");
    hv_sha512_t sha{};
    cfs_id_t gid = ngid, eid{}, pveid{}, lk{}, drv{};
    bool conflict = false;
    // Armed only after the stage file exists, so that the setup cannot use up the fault.
    ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
    const int rc = hv_create_file(&ctx_, &p, nullptr, sname.data(), &sha, 0, 0, ino, &gid, &eid,
                                  &pveid, &conflict, nullptr, &lk, HV_SMB_CREATE_RDWR,
                                  HV_LOG_UPLOAD_FILE, &drv, "smbd");
    // Shows that the error came from the injected rename failure. The count is read before the
    // reset, and the reset comes before the checks that follow.
    EXPECT_EQ(ov_fault_count(OV_FAULT_RENAME), 1u);
    ov_fault_reset();
    EXPECT_EQ(rc, EIO);
    hv_gbinfo_t info{};
    EXPECT_EQ(hv_getgbinfo_bygid(&ngid, &info, 0, 0), nullptr);
    EXPECT_EQ(d_->fb_mvin.m_count, 0u);
    cfs_path_t cfp;
    hv_mimo_t rec;
    EXPECT_EQ(lookup("/shared/d/new.txt", &cfp, &rec), ENOENT);
    // Taking the lock is the check: the test would hang here if the failed create had kept it.
    ov::LockGuard g(&d_->fb_lock);
}

// A folder its parent lists that the cloud answers 404 for ends an upload
// into it with ENOENT after a bounded number of paused passes.
TEST_F(CreateFile, AParentTheCloudDoesNotListEndsTheUpload)
{
    parents_not_listed();
    // With a manual clock the pauses are recorded instead of waited for. It has to be installed
    // before the upload starts.
    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);
    Result r = upload("/Private/D/f", cloud_id(506), "x");
    EXPECT_EQ(r.rc, ENOENT);
    hv_free_canon(&r.back);
    EXPECT_EQ(hvnstest::g_path_lists.load(), HV_NSOP_PARENT_PASSES);
    // Pauses fall between passes, so there is one fewer: three passes would give two sleeps.
    EXPECT_EQ(clock.Sleeps().size(), (size_t)HV_NSOP_PARENT_PASSES - 1);
    std::string out = ulog_dump();
    EXPECT_EQ(out.find("type UPLOAD_FILE"), std::string::npos) << out;
}

}  // namespace

namespace {

// A file buffer of /Shared/d/E.doc as an SMB open leaves it, held once so
// that it stays until the test lets it go.
class SmbClose : public CreateFile {
protected:
    void SetUp() override
    {
        CreateFile::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // tested for before the environment is used.
        ASSERT_FALSE(HasFatalFailure());
        hv_gbuf_t *gb = hv_gbnew("E.doc", &gid_, &eid_, d_, 0);
        ASSERT_NE(gb, nullptr);
        gb->gb_state = HV_GB_DCFS;
        gb->gb_holdcnt = 1;
        // Two writers, so that one close still leaves one.
        gb->gb_smbwriters = 2;
        // The fields are filled in before the commit puts the buffer under its lower-case path.
        hv_gbcommit(gb, "/shared/d/e.doc");
        gb_ = gb;
    }
    // Looks the buffer up again by group id and clears the counts SetUp forced, so that hv_putgb
    // is not held back by them. This must happen before the base class takes the environment down.
    void TearDown() override
    {
        if (hv_gbuf_t *gb = hv_getgb_bygid(&gid_, nullptr, 0, 0, __FILE_NAME__, __LINE__)) {
            gb->gb_holdcnt = 0;
            gb->gb_smbwriters = 0;
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        }
        CreateFile::TearDown();
    }
    // The group id and current version under which E.doc is listed, so the buffer matches the
    // listing.
    const cfs_id_t gid_ = cloud_id(70), eid_ = cloud_id(71);
    hv_gbuf_t *gb_ = nullptr;
};

TEST_F(SmbClose, AnotherWriterLeftJournalsNothing)
{
    ctx_.ctx_type = HV_CTX_VFS;
    hv_paths_t p = paths("/Shared/d/E.doc");
    // No such stage file exists. The call still returns 0, as a close that leaves a writer behind
    // has no data to place.
    char stagename[HV_DATAPATH_BUFSZ] = "unused";
    hv_sha512_t sha{};
    cfs_id_t gid = gid_, eid{}, pveid = eid_, lk{}, drv{};
    // Starts as true so that the check below proves the call cleared it.
    bool conflict = true;
    EXPECT_EQ(hv_create_file(&ctx_, &p, nullptr, stagename, &sha, 9, 4, 1234, &gid, &eid, &pveid,
                             &conflict, nullptr, &lk, HV_SMB_UPDATE, HV_LOG_UPLOAD_FILE, &drv,
                             "smbd"),
              0);
    EXPECT_FALSE(conflict);
    // This close took the count from 2 to 1, and only that changed: there is no move-in record and
    // no journal entry.
    EXPECT_EQ(gb_->gb_smbwriters, 1u);
    EXPECT_EQ(d_->fb_mvin.m_count, 0u);
    std::string out = ulog_dump();
    EXPECT_EQ(out.find("type UPLOAD_FILE"), std::string::npos) << out;
    // The parent is free again.
    ov::LockGuard g(&d_->fb_lock);
}

}  // namespace

namespace {

// The same stale base 99 and conflict path as in AStaleUpdateBecomesAConflictCopy, but from a VFS
// context through hv_create_file. Here the result is an update of E.doc under its own group id.
TEST_F(CreateFile, ThroughTheMessageServerAStaleUpdateIsAnUpdate)
{
    hvtest::DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    hvtest::DanClient desktop;
    // The client is connected before the create, so that a conflict notice would reach it.
    ASSERT_TRUE(dan.connect(desktop));
    ctx_.ctx_type = HV_CTX_VFS;
    ctx_.ctx_vfs.vfsct_uid = 78;
    ctx_.ctx_vfs.vfsct_user = "bob";
    const cfs_id_t sgid = cloud_id(506), listed = cloud_id(70), stale = cloud_id(99);
    std::string sname = "upload." + text(sgid) + ".1";
    const std::string bytes = "smb";
    const ov_u64 ino = stage(sname, &bytes);
    hv_paths_t p = paths("/Shared/d/E.doc");
    hv_paths_t cp = paths("/Shared/d/E (copy).doc");
    hv_sha512_t sha{};
    cfs_id_t gid{}, eid{}, pveid = stale, lk{}, drv{};
    bool conflict = true;
    ASSERT_EQ(hv_create_file(&ctx_, &p, &cp, sname.data(), &sha, 0, bytes.size(), ino, &gid, &eid,
                             &pveid, &conflict, nullptr, &lk, HV_REST_UPLOAD, HV_LOG_UPLOAD_FILE,
                             &drv, "smbd"),
              0);
    EXPECT_FALSE(conflict);
    EXPECT_EQ(hv_cfs_id_compare(&gid, &listed), 0) << "recorded as an update of the file";
    EXPECT_EQ(p.hvp_orig, nullptr);
    // The two pairs part ways: the operation took the file's own path, but the unused conflict
    // pair is still the test's to free.
    EXPECT_NE(cp.hvp_orig, nullptr) << "the conflict pair stays with the caller";
    hv_free_canon(&cp);
    {
        ov::LockGuard g(&d_->fb_lock);
        hv_mimo_t *m = only_mvin();
        EXPECT_TRUE(m->m_flags & HV_MIMO_EXISTING);
        // The stale base is recorded as it was sent, not replaced by the current version.
        EXPECT_EQ(hv_cfs_id_compare(&m->m_pveid, &stale), 0);
    }
    // No conflict copy reached the desktop: the first record it gets is the
    // one raised here.
    hv_dan_cnflct_cpy(nullptr, "/marker");
    hvtest::Record r = desktop.next();
    // The path starts at offset 400, and "/marker" takes 7 characters and a NUL: 400 + 8 = 408.
    ASSERT_EQ(r.size(), 408u);
    EXPECT_STREQ((const char *)r.data() + 400, "/marker");
    EXPECT_TRUE(hvtest::TakeAlerts().empty());
}

}  // namespace

namespace {

// The clone of an SMB transient copy that readers keep open.
TEST_F(SmbClose, TheTransientCopyIsClonedIntoTheStage)
{
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid_, &eid_);
    const std::string rel = dp;
    std::string dir = hv_gctx->hvt_smbtransient;
    // Creates the parents one level at a time: for "ab/cd/ef/x" it makes ab, ab/cd and ab/cd/ef.
    // The at++ steps past the slash just found, without which the search would stay on it.
    for (size_t at = 0; (at = rel.find('/', at)) != std::string::npos; at++)
        ::mkdir((dir + "/" + rel.substr(0, at)).c_str(), 0700);
    hvnstest::put(dir + "/" + rel, {'o', 'p', 'e', 'n'});
    char smbtpath[HV_DATAPATH_BUFSZ];
    // smbtpath goes in as the path of the source and comes back as its new path, so it needs a
    // full-sized writable buffer.
    strcpy(smbtpath, dp);
    cfs_id_t leid{};
    const std::string stagename = "smbopen." + text(gid_) + ".1";
    ASSERT_EQ(hv_smb_clone_smbtrans(gb_, &leid, smbtpath, stagename.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat((std::string(hv_gctx->hvt_stage) + "/" + stagename).c_str(), &st), 0);
    // Four bytes, as in the "open" written above.
    EXPECT_EQ(st.st_size, 4) << std::oct << st.st_mode;
    cfs_id_t want;
    hv_smb_create_local_id_v2(&want, st.st_ino, 0);
    // Only the first 8 bytes are compared, because only the half made from the inode can be
    // predicted here.
    EXPECT_EQ(memcmp(leid.id, want.id, 8), 0) << "low half: the clone's inode";
    char wantp[HV_DATAPATH_BUFSZ];
    // The returned path combines the unchanged group id with the new entry id.
    EXPECT_STREQ(smbtpath, hv_datapath(wantp, &gid_, &leid));
    struct stat kept {};
    EXPECT_EQ(::stat((dir + "/" + smbtpath).c_str(), &kept), 0)
        << "the readers' copy stays, under the new entry id";
}

TEST_F(SmbClose, ACloneWithoutItsSourceOrWithTooLongAPathFails)
{
    char smbtpath[HV_DATAPATH_BUFSZ] = "no/such/copy";
    cfs_id_t leid{};
    hvtest::LogCapture cap;
    EXPECT_EQ(hv_smb_clone_smbtrans(gb_, &leid, smbtpath, "smbopen.x.1"), ENOENT);
    EXPECT_TRUE(cap.has("Cannot find source file no/such/copy in smbtransient for cloning to the "
                        "staging area"))
        << cap.text();
    // This time the source exists, so the next failure can only come from the length of the stage
    // name.
    hvnstest::put(std::string(hv_gctx->hvt_smbtransient) + "/present", {1});
    strcpy(smbtpath, "present");
    const std::string longstage(380, 's');
    EXPECT_EQ(hv_smb_clone_smbtrans(gb_, &leid, smbtpath, longstage.c_str()), ENAMETOOLONG);
    // A failed clone leaves the caller's path as it was, still naming the source.
    EXPECT_STREQ(smbtpath, "present");
}

}  // namespace
