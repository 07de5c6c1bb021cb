// The reflect operations on a real store: each re-applies the local effect a
// stop cut short, and changes nothing when the effect is already there.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_datastat.h"
#include "hv_fbrec.h"
#include "hv_hash.h"
#include "hv_mdattr.h"
#include "hv_rcvry.h"
#include "hv_reflect.h"
#include "hv_reflect_env.h"

namespace {

using hvjimage::Op;
using hvrtest::exists;
using hvrtest::read_file;
using hvrtest::ReflectEnv;
using hvrtest::write_file;

bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

cfs_id_t cid(ov_u64 n) { return hvcfflimage::cloud_id(n); }

class ReflectTest : public ReflectEnv {
protected:
    std::string transient(const cfs_id_t &gid, const cfs_id_t &eid)
    {
        return data_file(hv_gctx->hvt_transient, gid, eid);
    }
    std::string smbtrans(const cfs_id_t &gid, const cfs_id_t &eid)
    {
        return data_file(hv_gctx->hvt_smbtransient, gid, eid);
    }
};

// ---- upload file ----

TEST_F(ReflectTest, AStagedRestUploadMovesToTheTransientAreaUnderItsIds)
{
    const std::string body = "rest body";
    ov_u64 ino = stage("upload.1", &body);
    cfs_id_t gid = cid(100), eid;
    hv_cfs_create_local_id(&eid, ino);
    // Its recovery record stamped, as the upload does once its log record
    // is durable.
    hv_rcvry_xattr_t x{};
    x.rcvry_gid = gid;
    x.rcvry_eid = eid;
    x.rcvry_path = const_cast<char *>("/P/f.txt");
    ASSERT_EQ(hvtest::write_whole_rcvry(stage_path("upload.1"), x), 0);
    hv_txn_t *t = txn(upload(gid, eid), 5);
    ASSERT_EQ(pass1(t), 0);
    EXPECT_FALSE(exists(stage_path("upload.1")));
    EXPECT_EQ(read_file(transient(gid, eid)), body);
    // Done once: a second start finds it in place.
    ASSERT_EQ(pass1(t), 0);
    EXPECT_EQ(read_file(transient(gid, eid)), body);
}

TEST_F(ReflectTest, AStaleSmbCloneSetAsideForDeletionIsLeftAlone)
{
    const std::string body = "old clone";
    ov_u64 ino = stage("smbdel.7", &body);
    cfs_id_t gid = cid(101), eid;
    hv_smb_create_local_id_v3(&eid, ino, nullptr);
    ASSERT_EQ(pass1(txn(upload(gid, eid), 5)), 0);
    EXPECT_EQ(read_file(stage_path("smbdel.7")), body);
    EXPECT_FALSE(exists(transient(gid, eid)));
}

// A staged SMB file without a recovery record gets one from the log record,
// and is moved as an update whose buffer is marked. (An empty one is a
// create that never placed its file: see below.)
TEST_F(ReflectTest, AStagedSmbFileGetsItsRecoveryRecordFromTheLogRecord)
{
    struct Case {
        const char *what;
        std::string body;
        bool marked;
    } cases[] = {{"written", "data", true}};
    int n = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        const std::string name = "smbopen." + std::to_string(n);
        ov_u64 ino = stage(name, &cs.body);
        cfs_id_t gid = cid(200 + n), eid, pveid = cid(300 + n);
        hv_smb_create_local_id_v3(&eid, ino, nullptr);
        hv_gbuf_t *gb = mkfile(p_, ("f" + std::to_string(n)).c_str(), gid, eid);
        ASSERT_NE(gb, nullptr);
        Op o = upload(gid, eid, "/P/f" + std::to_string(n));
        o.pveid = pveid;
        o.state = 3;
        hv_txn_t *t = txn(o, 40 + n);
        ASSERT_EQ(pass1(t), 0);
        const std::string moved = transient(gid, eid);
        EXPECT_EQ(read_file(moved), cs.body);
        hv_rcvry_xattr_t x{};
        ASSERT_EQ(hvtest::read_whole_rcvry(moved, &x), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &gid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pveid, &pveid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pfid, &p_->fb_fid), 0);
        EXPECT_EQ(x.rcvry_txid, 40u + n);
        EXPECT_EQ(x.rcvry_gstate, 3u);
        EXPECT_EQ(x.rcvry_pfstate, 3u);
        EXPECT_EQ(x.rcvry_uid, 9u);
        EXPECT_STREQ(x.rcvry_usernm, "bob");
        EXPECT_EQ(x.rcvry_optime.tv_sec, 1700000000);
        EXPECT_STREQ(x.rcvry_path, o.path.c_str());
        free(x.rcvry_path);
        EXPECT_EQ((gb->gb_flags.load() & HV_GB_DELETED) != 0, cs.marked);
        EXPECT_EQ(gb->gb_smbwriters, 1u);
        n++;
    }
}

// A client's create whose call failed (its record's sync, say) or was cut
// short after its record was written and before its file left the stage:
// the empty file it made is still staged, stamped or not, and holds none of
// the client's data. Its upload is given up, named with the operation, and
// nothing goes to the transient area for the push to send. An empty upload
// staged through the API is whole data, and moves.
TEST_F(ReflectTest, AnEmptyStagedCreateThatNeverPlacedItsFileIsGivenUp)
{
    struct Case {
        const char *what;
        const char *prefix;
        bool stamped;
        bool givenUp;
    } cases[] = {
        {"a create whose record's sync failed", "smbcreate", false, true},
        {"a create stopped after its stamp", "smbcreate", true, true},
        {"an empty upload through the API", "upload", false, false},
    };
    int n = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        const std::string name = std::string(cs.prefix) + "." + std::to_string(n);
        const std::string empty;
        const ov_u64 ino = stage(name, &empty);
        const cfs_id_t gid = cid(500 + n);
        cfs_id_t eid;
        hv_cfs_create_local_id(&eid, ino);
        Op o = upload(gid, eid, "/P/c" + std::to_string(n));
        o.pveid = hv_zero_id;  // a new file
        if (cs.stamped) {
            hv_rcvry_xattr_t x{};
            x.rcvry_gid = gid;
            x.rcvry_eid = eid;
            x.rcvry_path = const_cast<char *>(o.path.c_str());
            ASSERT_EQ(hvtest::write_whole_rcvry(stage_path(name), x), 0);
        }
        hv_txn_t *t = txn(o, 60 + n);
        hvtest::LogCapture cap;
        ASSERT_EQ(pass1(t), 0) << cap.text();
        const std::string moved = transient(gid, eid);
        EXPECT_EQ(exists(moved), !cs.givenUp) << cap.text();
        EXPECT_EQ(cap.has("logreplay reflect uf txn - " + std::to_string(t->tx_id) + ":" +
                          std::to_string(60 + n) + ": the create of " + o.path +
                          " never placed its file"),
                  cs.givenUp)
            << cap.text();
        EXPECT_FALSE(cap.has("transfer to transient failed")) << cap.text();
        n++;
    }
}

// Not staged any more: the data is the SMB clone, moved as an update; the
// buffer lets its writer and its recovery record go.
TEST_F(ReflectTest, AnUpdateStillInTheSmbTransientAreaMovesAndReleasesItsWriter)
{
    cfs_id_t gid = cid(400), eid = cid(401);
    write_file(smbtrans(gid, eid), "updated");
    hv_gbuf_t *gb = mkfile(p_, "u.txt", gid, eid);
    ASSERT_NE(gb, nullptr);
    hv_rcvry_xattr_t *x = static_cast<hv_rcvry_xattr_t *>(calloc(1, sizeof(*x)));
    x->rcvry_path = strdup("/P/u.txt");
    hv_rcvry_add_xattr(&hv_gctx->hvt_xattrhd, x);
    ASSERT_EQ(pass1(txn(upload(gid, eid, "/P/u.txt"), 5)), 0);
    EXPECT_EQ(read_file(transient(gid, eid)), "updated");
    EXPECT_FALSE(exists(smbtrans(gid, eid)));
    EXPECT_EQ(gb->gb_smbwriters, 0u);
    EXPECT_EQ(hv_rcvry_find_xattr_bypath(&hv_gctx->hvt_xattrhd, "/P/u.txt"), nullptr);
    EXPECT_EQ(gb->gb_flags.load() & HV_GB_DELETED, 0u);
}

TEST_F(ReflectTest, AnUploadAlreadyInTheTransientAreaChangesNothing)
{
    cfs_id_t gid = cid(500), eid = cid(501);
    const std::string p = transient(gid, eid);
    write_file(p, "there");
    hv_rcvry_xattr_t x{};
    x.rcvry_gid = gid;
    x.rcvry_path = const_cast<char *>("/P/t");
    ASSERT_EQ(hvtest::write_whole_rcvry(p, x), 0);
    hv_gbuf_t *gb = mkfile(p_, "t", gid, eid);
    ASSERT_EQ(pass1(txn(upload(gid, eid, "/P/t"), 5)), 0);
    EXPECT_EQ(read_file(p), "there");
    EXPECT_EQ(gb->gb_smbwriters, 1u);
    EXPECT_EQ(gb->gb_flags.load(), 0u);
}

// ---- create folder ----

Op create_folder(hv_fbuf_t *parent, ov_u64 ino, const std::string &path)
{
    Op o;
    o.type = HV_LOG_CREATE_DIR;
    o.pfid = parent->fb_fid;
    hv_cfs_create_local_id(&o.fid, ino);
    o.path = path;
    return o;
}

TEST_F(ReflectTest, AStagedFolderTakesItsPlaceInTheMetadataArea)
{
    ov_u64 ino = stage("mkdir.1", nullptr);
    hv_txn_t *t = txn(create_folder(p_, ino, "/P/New Folder"), 8);
    const ov_u32 nlink = p_->fb_nlink;
    ASSERT_EQ(pass1(t), 0);
    EXPECT_FALSE(exists(stage_path("mkdir.1")));
    const std::string md = std::string(hv_gctx->hvt_mdfs) + "/p/new folder";
    EXPECT_TRUE(exists(md));
    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, ino);
    hv_fbuf_t *fb = hv_findfb_byfid(&fid);
    ASSERT_NE(fb, nullptr);
    EXPECT_STREQ(fb->fb_path, "New Folder");
    EXPECT_EQ(fb->fb_parent, p_);
    EXPECT_EQ(fb->fb_cdtxid, 8u);
    EXPECT_EQ(fb->fb_inode, ino);
    EXPECT_NE(fb->fb_flags.load() & HV_FB_LOCAL, 0u);
    EXPECT_EQ(p_->fb_nlink, nlink + 1);
    // A second start finds the folder in place and only raises its txid.
    hv_txn_t *later = txn(create_folder(p_, ino, "/P/New Folder"), 12);
    ASSERT_EQ(pass1(later), 0);
    EXPECT_EQ(fb->fb_cdtxid, 12u);
    EXPECT_EQ(p_->fb_nlink, nlink + 1);
}

// The folder would be lost for good, and its parked changes with it: the
// start fails and the next one tries again.
TEST_F(ReflectTest, ACreateFolderThatCannotBeMadeFailsTheStart)
{
    struct Case {
        const char *what;
        bool staged;
        int fault;
        int rc;
        const char *line;
    } cases[] = {
        {"no staged directory", false, 0, ENOENT, "cannot get staging name of folder, inode: "},
        {"the rename fails", true, EACCES, EACCES, "rename "},
    };
    ov_u64 n = 1;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        ov_u64 ino = cs.staged ? stage("mkdir.x" + std::to_string(n), nullptr) : 999000 + n;
        hv_txn_t *t = txn(create_folder(p_, ino, "/P/Lost" + std::to_string(n)), n);
        if (cs.fault)
            ov_fault_fail(OV_FAULT_RENAME, 1, cs.fault);
        hvtest::LogCapture cap;
        EXPECT_EQ(pass1(t), cs.rc);
        ov_fault_reset();
        EXPECT_TRUE(has(cap.text(), std::string("logreplay reflect cd txn - ") +
                                        std::to_string(n + 100) + ":" + std::to_string(n)))
            << cap.text();
        EXPECT_TRUE(has(cap.text(), cs.line)) << cap.text();
        cfs_id_t fid;
        hv_cfs_create_local_id(&fid, ino);
        EXPECT_EQ(hv_findfb_byfid(&fid), nullptr);
        n++;
    }
}

// Only the newest operation of a folder is reflected: an older create of a
// folder whose directory is still staged stays staged.
TEST_F(ReflectTest, OnlyTheNewestOperationOfAFolderIsReflected)
{
    ov_u64 a = stage("mkdir.a", nullptr), b = stage("mkdir.b", nullptr);
    Op df;
    df.type = HV_LOG_DELETE_FILE;
    df.pfid = p_->fb_fid;
    df.gid = cid(1);
    df.path = "/P/gone.txt";
    std::vector<hv_txn_t *> q = {txn(create_folder(p_, a, "/P/A"), 1),
                                 txn(create_folder(p_, b, "/P/B"), 2), txn(df, 3)};
    // What the driver does with them.
    hs_ctx_t *hs = hv_hash_init(sizeof(cfs_id_t), 2 * (ov_u32)q.size());
    for (hv_txn_t *t : q)
        hv_logreplay_reflect_pass0(t, hs);
    hv_hash_iter_init(hs);
    int n = 0;
    while (const void *key = hv_hash_getnext(hs)) {
        hv_txn_t *t = static_cast<hv_txn_t *>(hv_hash_get(hs, key));
        EXPECT_EQ(t, q[2]);
        EXPECT_EQ(hv_logreplay_reflect_pass1(t, hs, 1, 4), 0);
        n++;
    }
    hv_hash_deinit(hs);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(exists(stage_path("mkdir.a")));
    EXPECT_TRUE(exists(stage_path("mkdir.b")));
    EXPECT_FALSE(exists(std::string(hv_gctx->hvt_mdfs) + "/p/a"));
}

// ---- paths from the journal ----

TEST_F(ReflectTest, ARecordPathThatLeavesItsAreaIsRefused)
{
    const char *bad[] = {"/P/../../etc", "/P/./x", "/P//x", "relative", "/"};
    for (const char *path : bad) {
        SCOPED_TRACE(path);
        for (ov_u32 type : {(ov_u32)HV_LOG_CREATE_DIR, (ov_u32)HV_LOG_DELETE_DIR,
                            (ov_u32)HV_LOG_UPLOAD_FILE, (ov_u32)HV_LOG_RENAME_DIR}) {
            Op o = create_folder(p_, 77, path);
            o.type = type;
            o.dpfid = p_->fb_fid;
            o.dpath = "/P/y";
            hvtest::LogCapture cap;
            EXPECT_EQ(pass1(txn(o, 3)), EINVAL) << type;
            EXPECT_TRUE(has(cap.text(), "refused the path of its record")) << cap.text();
        }
    }
    // A NUL inside the stored length.
    Op o = create_folder(p_, 77, "/P/a");
    o.len = 8;  // "/P/a\0" and three bytes past it
    o.path += std::string("\0/..", 4);
    hvtest::LogCapture cap;
    EXPECT_EQ(pass1(txn(o, 3)), EINVAL);
}

// ---- delete folder ----

Op delete_folder(hv_fbuf_t *parent, const cfs_id_t &fid, const std::string &path)
{
    Op o;
    o.type = HV_LOG_DELETE_DIR;
    o.pfid = parent->fb_fid;
    o.fid = fid;
    o.userid = 31;
    o.path = path;
    return o;
}

TEST_F(ReflectTest, ADeletedFolderMovesIntoThePurgatoryWithItsDeleteMark)
{
    cfs_id_t fid = cid(600);
    hv_fbuf_t *fb = env_.add(p_, "Gone", 20, 0, &fid, true);
    ASSERT_NE(fb, nullptr);
    const ov_u32 pnl = p_->fb_nlink, gnl = hv_gctx->hvt_purge_fb->fb_nlink;
    hv_txn_t *t = txn(delete_folder(p_, fid, "/P/Gone"), 15);
    ASSERT_EQ(pass1(t), 0);
    char fidt[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&fid, fidt);
    const std::string pg = std::string(hv_gctx->hvt_purgatory) + "/" + fidt;
    EXPECT_FALSE(exists(std::string(hv_gctx->hvt_mdfs) + "/p/gone"));
    ASSERT_TRUE(exists(pg));
    hv_delxattr_t dx{};
    ASSERT_EQ(getxattr(pg.c_str(), HV_XATTR_DELTXID, &dx, sizeof(dx)), 24);
    EXPECT_EQ(dx.xa_ver, 1u);
    EXPECT_EQ(dx.del_txid, 15u);
    EXPECT_EQ(dx.del_userid, 31u);
    EXPECT_EQ(fb->fb_delxattr.del_txid, 15u);
    EXPECT_STREQ(fb->fb_path, fidt);
    EXPECT_EQ(fb->fb_parent, hv_gctx->hvt_purge_fb);
    EXPECT_NE(fb->fb_flags.load() & HV_FB_USER_DELETED, 0u);
    EXPECT_EQ(p_->fb_sddtxid, 15u);
    EXPECT_EQ(p_->fb_nlink, pnl - 1);
    EXPECT_EQ(hv_gctx->hvt_purge_fb->fb_nlink, gnl + 1);
    // In place already: only the parent's txid moves.
    hv_txn_t *again = txn(delete_folder(p_, fid, "/P/Gone"), 19);
    ASSERT_EQ(pass1(again), 0);
    EXPECT_EQ(p_->fb_sddtxid, 19u);
    EXPECT_EQ(p_->fb_nlink, pnl - 1);
}

TEST_F(ReflectTest, ADeletedFolderThatIsNotCachedIsIgnoredWithAWarning)
{
    hvtest::LogCapture cap;
    ASSERT_EQ(pass1(txn(delete_folder(p_, cid(601), "/P/Never"), 6)), 0);
    EXPECT_TRUE(has(cap.text(), "logrepaly reflect dd txn - 106:6 rename lock failed, ignoring"))
        << cap.text();
}

// ---- delete file ----

TEST_F(ReflectTest, ADeletedFilesSmbCloneGoesAndItsBufferIsMarked)
{
    cfs_id_t gid = cid(700), eid = cid(701);
    const std::string clone = smbtrans(gid, eid);
    write_file(clone, "clone");
    hv_gbuf_t *gb = mkfile(p_, "d.txt", gid, eid);
    Op o;
    o.type = HV_LOG_DELETE_FILE;
    o.pfid = p_->fb_fid;
    o.gid = gid;
    o.eid = eid;
    o.path = "/P/d.txt";
    ASSERT_EQ(pass1(txn(o, 4)), 0);
    EXPECT_FALSE(exists(clone));
    EXPECT_NE(gb->gb_flags.load() & HV_GB_DELETED, 0u);
    // The clone already gone is no error; no buffer is nothing to do.
    ASSERT_EQ(pass1(txn(o, 5)), 0);
    o.gid = cid(702);
    ASSERT_EQ(pass1(txn(o, 6)), 0);
}

// ---- rename folder ----

Op rename_folder(hv_fbuf_t *from, hv_fbuf_t *to, const cfs_id_t &fid, const std::string &src,
                 const std::string &dst)
{
    Op o;
    o.type = HV_LOG_RENAME_DIR;
    o.pfid = from->fb_fid;
    o.dpfid = to->fb_fid;
    o.fid = fid;
    o.path = src;
    o.dpath = dst;
    return o;
}

TEST_F(ReflectTest, ARenamedFolderTakesItsNewLongNameOnDiskAndInTheCache)
{
    cfs_id_t fid = cid(800), qid = cid(801);
    hv_fbuf_t *q = env_.add(env_.rootfb(), "Q", 21, 0, &qid, true);
    hv_fbuf_t *fb = env_.add(p_, "Old", 22, 0, &fid, true);
    ASSERT_NE(fb, nullptr);
    const std::string name(200, 'N');
    const ov_u32 pnl = p_->fb_nlink, qnl = q->fb_nlink;
    ASSERT_EQ(pass1(txn(rename_folder(p_, q, fid, "/P/Old", "/Q/" + name), 9)), 0);
    const std::string lname(200, 'n');
    EXPECT_TRUE(exists(std::string(hv_gctx->hvt_mdfs) + "/q/" + lname));
    EXPECT_FALSE(exists(std::string(hv_gctx->hvt_mdfs) + "/p/old"));
    EXPECT_EQ(fb->fb_path, name);
    EXPECT_EQ(fb->fb_parent, q);
    EXPECT_EQ(p_->fb_nlink, pnl - 1);
    EXPECT_EQ(q->fb_nlink, qnl + 1);
    // The destination is there: nothing changes.
    ASSERT_EQ(pass1(txn(rename_folder(p_, q, fid, "/P/Old", "/Q/" + name), 10)), 0);
    EXPECT_EQ(q->fb_nlink, qnl + 1);
}

TEST_F(ReflectTest, AFailedOnDiskRenameLeavesTheFolderUnderItsOldName)
{
    cfs_id_t fid = cid(810);
    hv_fbuf_t *fb = env_.add(p_, "Stay", 23, 0, &fid, true);
    const std::string name(200, 'M');
    const ov_u32 pnl = p_->fb_nlink;
    // The name's block is taken before the rename: one allocation fault
    // fails the reflect before anything on disk moves.
    ov_fault_fail(OV_FAULT_RENAME, 1, EXDEV);
    hvtest::LogCapture cap;
    EXPECT_EQ(pass1(txn(rename_folder(p_, p_, fid, "/P/Stay", "/P/" + name), 11)), EXDEV);
    ov_fault_reset();
    EXPECT_TRUE(has(cap.text(), "logreplay reflect rd txn - 111:11 renaming ")) << cap.text();
    EXPECT_STREQ(fb->fb_path, "Stay");
    EXPECT_EQ(fb->fb_parent, p_);
    EXPECT_EQ(p_->fb_nlink, pnl);
    EXPECT_TRUE(exists(std::string(hv_gctx->hvt_mdfs) + "/p/stay"));
}

// The long name's block comes before anything on disk moves: without it the
// reflect fails and the directory stays.
TEST_F(ReflectTest, ALongNameIsAllocatedBeforeTheDirectoryMoves)
{
    cfs_id_t fid = cid(815);
    hv_fbuf_t *fb = env_.add(p_, "Short", 24, 0, &fid, true);
    const std::string name(200, 'L');
    hv_txn_t *t = txn(rename_folder(p_, p_, fid, "/P/Short", "/P/" + name), 13);
    hs_ctx_t *hs = hv_hash_init(sizeof(cfs_id_t), 2);
    hv_logreplay_reflect_pass0(t, hs);
    ov_fault_fail(OV_FAULT_ALLOC, 1, ENOMEM);
    hvtest::LogCapture cap;
    EXPECT_EQ(hv_logreplay_reflect_pass1(t, hs, 1, 14), ENOMEM);
    ov_fault_reset();
    hv_hash_deinit(hs);
    EXPECT_TRUE(has(cap.text(), "logreplay reflect rd txn - 113:13 memory alloc failed"))
        << cap.text();
    EXPECT_EQ(ov_fault_count(OV_FAULT_RENAME), 0u);
    EXPECT_TRUE(exists(std::string(hv_gctx->hvt_mdfs) + "/p/short"));
    EXPECT_STREQ(fb->fb_path, "Short");
}

TEST_F(ReflectTest, ARenamedFolderWhoseBufferIsGoneFailsTheStart)
{
    hvtest::LogCapture cap;
    EXPECT_EQ(pass1(txn(rename_folder(p_, p_, cid(820), "/P/a", "/P/b"), 2)), ENOENT);
    EXPECT_TRUE(has(cap.text(), "logreplay reflect rd txn - 102:2 failed to find fbuf"))
        << cap.text();
}

}  // namespace
