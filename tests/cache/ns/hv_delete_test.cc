// Deletes: a folder moved into the purgatory with its two marks, the
// message server's removal flag, the wait for a folder being reincarnated,
// the undo of a failed mark or move, and files leaving only a move-out
// record behind.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hv_gbuf.h"
#include "hv_logcapture.h"
#include "hv_mdattr.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_nsop_env.h"
#include "hvclock/hvclock.h"
#include "ov_fault.h"

namespace {

using hvcfflimage::cloud_id;

// The returned string is built from the stack buffer before that goes out of scope, so the caller
// may keep it.
std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

bool is_dir(const std::string &p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The try is made on a thread of its own, since a try from the thread that may still hold the lock
// would not tell whether others can take it. The join comes before the flag is read, so the answer
// is final.
bool lock_free(ov_lock_t *lk)
{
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

// Sleeps return at once; after `waits` of them the folder's reincarnation
// ends.
class ReincEnds : public hvclock::Source {
public:
    ReincEnds(hv_fbuf_t *fb, int waits) : fb_(fb), left_(waits) {}
    hvclock::Clock::time_point Now() override { return hvclock::Clock::now(); }
    // Each wait has to be exactly two seconds. With waits at 3, left_ goes 3, 2, 1, 0 and the flag
    // is cleared inside the third sleep; further sleeps take left_ below zero and change nothing.
    void Sleep(hvclock::Duration d) override
    {
        EXPECT_EQ(d, std::chrono::seconds(2));
        sleeps_++;
        if (--left_ == 0)
            fb_->fb_flags.fetch_and(~HV_FB_REINCARNATING);
    }
    int sleeps_ = 0;

private:
    hv_fbuf_t *fb_;
    int left_;
};

// Faults are reset on both sides of a test, so a fault armed by a test that stopped early cannot
// reach the next one.
class Delete : public hvnstest::NsEnv {
protected:
    void SetUp() override
    {
        NsEnv::SetUp();
        ov_fault_reset();
    }
    void TearDown() override
    {
        // Before the base teardown, so that its cleanup does not run into an armed fault.
        ov_fault_reset();
        NsEnv::TearDown();
    }
    // Without a context the delete goes through hv_api_delete with the fixture's ctx_, and flags
    // is not used; with one it goes straight to hv_delete, the only route on which flags counts.
    // Either way the call must take over both path strings, on refusals too, which the two null
    // checks prove.
    int del(const std::string &orig, hv_api_ctx_t *ctx = nullptr, int flags = 0, bool istmp = false)
    {
        hv_paths_t p = paths(orig, istmp);
        // The same id is looked for later as the lock token of the move-out record.
        const cfs_id_t lk = cloud_id(900);
        int rc = ctx == nullptr ? hv_api_delete(&ctx_, &p, &lk, nullptr, "explorer")
                                : hv_delete(ctx, &p, &lk, flags, nullptr, "smbd");
        EXPECT_EQ(p.hvp_orig, nullptr) << "the paths went to the call";
        EXPECT_EQ(p.hvp_canon, nullptr);
        return rc;
    }
    // A local folder made through the API.
    void make(const std::string &orig)
    {
        // The counter gives each folder its own staging name: mk0, mk1 and so on.
        const std::string tmp = "mk" + std::to_string(made_++);
        hv_paths_t p = paths(orig);
        ASSERT_EQ(hv_api_create_folder(&ctx_, &p, tmp.c_str(), stage(tmp), nullptr, nullptr, "t"),
                  0)
            << orig;
    }
    // The reference is put back before the pointer is returned, so the result is good only for a
    // folder that something else keeps in the cache. Null means the path is not cached.
    hv_fbuf_t *fb_at(const char *canon)
    {
        hv_fbuf_t *fb = hv_getfb_bypath(canon, __FILE_NAME__, __LINE__);
        if (fb != nullptr)
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        return fb;
    }
    // The context type is what makes the removal flag matter; a delete through hv_api_delete
    // passes no flag at all.
    hv_api_ctx_t vfs_ctx()
    {
        hv_api_ctx_t c{};
        c.ctx_type = HV_CTX_VFS;
        c.ctx_vfs.vfsct_uid = 501;
        c.ctx_client.cl_userid = 501;
        return c;
    }
    int made_ = 0;
};

TEST_F(Delete, AFolderGoesToThePurgatoryUnderItsIdWithBothMarks)
{
    const std::string id = text(cloud_id(61));
    // Taken before the delete, because the move is checked by difference: one link less on the
    // parent, one more on the purgatory.
    const ov_u32 shared_links = shared_->fb_nlink, purg_links = hv_gctx->hvt_purge_fb->fb_nlink;
    hvtest::LogCapture cap;
    ASSERT_EQ(del("/Shared/d"), 0) << cap.text();
    // One transaction id has to turn up in three places: the context, the mark on disk and the
    // buffer's copy of that mark.
    const ov_u64 txid = ctx_.ctx_hovrel.hv_utxid;
    ASSERT_NE(txid, 0u);

    const std::string dir = md("/purgatory/" + id);
    EXPECT_TRUE(is_dir(dir)) << dir;
    EXPECT_FALSE(is_dir(md("/shared/d")));
    hv_oparent_t op{};
    ASSERT_EQ(getxattr(dir.c_str(), HV_XATTR_OPARENT, &op, sizeof(op)), (ssize_t)sizeof(op));
    EXPECT_EQ(op.xa_ver, 1u);
    EXPECT_EQ(op.pad, 0u);
    EXPECT_EQ(memcmp(op.op_pfid, cloud_id(60).id, 16), 0) << "the parent's id";
    EXPECT_EQ(op.op_ytxid, 0u);
    hv_delxattr_t dx{};
    ASSERT_EQ(getxattr(dir.c_str(), HV_XATTR_DELTXID, &dx, sizeof(dx)), (ssize_t)sizeof(dx));
    EXPECT_EQ(dx.xa_ver, 1u);
    EXPECT_EQ(dx.del_txid, txid);
    EXPECT_EQ(dx.del_userid, 77u);

    // The buffer followed its directory.
    EXPECT_FALSE(cached("/shared/d"));
    {
        // The guard ends with this block, so the lock is not held during the listing further down.
        ov::LockGuard g(&d_->fb_lock);
        EXPECT_TRUE(d_->fb_flags.load() & HV_FB_USER_DELETED);
        EXPECT_EQ(d_->fb_parent, hv_gctx->hvt_purge_fb);
        // The buffer's path is now the bare id, the name the directory has under the purgatory.
        EXPECT_STREQ(d_->fb_path, id.c_str());
        EXPECT_EQ(d_->fb_delxattr.del_txid, txid);
        EXPECT_EQ(d_->fb_delxattr.del_userid, 77u);
    }
    EXPECT_EQ(shared_->fb_nlink, shared_links - 1);
    EXPECT_EQ(hv_gctx->hvt_purge_fb->fb_nlink, purg_links + 1);
    EXPECT_EQ(listed(&ctx_, "/Shared", "d", nullptr), ENOENT);

    const std::string out = ulog_dump();
    EXPECT_EQ(hvtest::count_of(out, " type DELETE_FOLDER"), 1u) << out;
    EXPECT_NE(out.find("/Shared/d"), std::string::npos) << out;
}

TEST_F(Delete, TheMessageServerNeedsTheRemoveDirFlagForFoldersOnly)
{
    make("/Shared/d/K");
    // The file is open through the message server, as it is when a client
    // removes it there.
    const cfs_id_t gid = cloud_id(70), eid = cloud_id(71);
    hv_gbuf_t *gb;
    {
        // The new file buffer is hung under d_, so the folder's lock is held while it is made.
        ov::LockGuard g(&d_->fb_lock);
        gb = hv_gbnew("E.doc", &gid, &eid, d_, 0);
    }
    ASSERT_NE(gb, nullptr);
    gb->gb_state = HV_GB_DCFS;
    // The hold and the reader are set by hand to make the file look open; both have to be taken
    // back at the end of the test.
    gb->gb_holdcnt = 1;
    gb->gb_smbreaders = 1;
    hv_gbcommit(gb, "/shared/d/e.doc");
    // The order matters: both refusals come first, while the folder and the file still exist, and
    // the same two paths are then deleted with the right flag.
    struct Case {
        const char *path;
        int flags;
        int want;
        const char *says;
    } cases[] = {
        {"/Shared/d/K", 0, EINVAL, "Invalid flag 0x0 for removedir /shared/d/k"},
        {"/Shared/d/E.doc", HV_RMFLAG_DIR, EINVAL,
         "Invalid flag 0x80 for remove file /shared/d/e.doc"},
        {"/Shared/d/K", HV_RMFLAG_DIR, 0, nullptr},
        {"/Shared/d/E.doc", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        hv_api_ctx_t vc = vfs_ctx();
        hvtest::LogCapture cap;
        EXPECT_EQ(del(c.path, &vc, c.flags), c.want) << c.path << "\n" << cap.text();
        if (c.says != nullptr) {
            EXPECT_TRUE(cap.has(c.says)) << cap.text();
            // Only the first case checks the folder; the file case has a flag set, so the left
            // side is already true.
            EXPECT_TRUE(c.flags != 0 || cached("/shared/d/k")) << "the folder stays";
        }
    }
    EXPECT_FALSE(cached("/shared/d/k"));
    EXPECT_TRUE(gb->gb_flags.load() & HV_GB_DELETED);
    const std::string out = ulog_dump();
    // Four calls but one record of each type: the refused ones journalled nothing.
    EXPECT_EQ(hvtest::count_of(out, " type DELETE_FOLDER"), 1u) << out;
    EXPECT_EQ(hvtest::count_of(out, " type DELETE_FILE"), 1u) << out;
    // The file is marked deleted by now, so the lookup has to ask for deleted buffers as well. The
    // counts set by hand are cleared before the reference is put back.
    if (hv_gbuf_t *held =
            hv_getgb_bygid(&gid, nullptr, 0, HV_LK_DELETED, __FILE_NAME__, __LINE__)) {
        held->gb_holdcnt = 0;
        held->gb_smbreaders = 0;
        hv_putgb(held, __FILE_NAME__, __LINE__);
    }
}

TEST_F(Delete, AFolderUnderReincarnationIsWaitedForElevenTimesAtMost)
{
    d_->fb_flags.fetch_or(HV_FB_REINCARNATING);
    {
        // The manual clock notes each sleep without waiting, so the 22 seconds (11 times 2) cost
        // the test no real time.
        hvclock::ManualClock clock;
        hvclock::ScopedSource use(&clock);
        hvtest::LogCapture cap;
        EXPECT_EQ(del("/Shared/d"), EINVAL);
        EXPECT_EQ(clock.Sleeps(), std::vector<hvclock::Duration>(11, std::chrono::seconds(2)));
        EXPECT_EQ(cap.count("Folder is under reincarnation, retrying precommit."), 11u);
        EXPECT_TRUE(cap.has("Precommit failed, as reincarnation of /Shared/d is taking too long."))
            << cap.text();
    }
    EXPECT_TRUE(cached("/shared/d"));
    // Giving up must release the folder and its parent, or the second delete below would hang on
    // them.
    EXPECT_TRUE(lock_free(&d_->fb_lock));
    EXPECT_TRUE(lock_free(&shared_->fb_lock));
    EXPECT_EQ(ulog_dump().find(" type DELETE_FOLDER"), std::string::npos);

    // A reincarnation that ends while the delete waits lets it through.
    ReincEnds src(d_, 3);
    hvclock::ScopedSource use(&src);
    hvtest::LogCapture cap;
    EXPECT_EQ(del("/Shared/d"), 0) << cap.text();
    // The flag is still set from the first half and goes in the third sleep, so the next look
    // finds it clear and no fourth sleep follows.
    EXPECT_EQ(src.sleeps_, 3);
    EXPECT_FALSE(cached("/shared/d"));
}

TEST_F(Delete, AFailedMarkOrMoveIsUndoneAndTheFolderStays)
{
    // nth picks the step that fails: the first attribute set is the parent mark, the second the
    // transaction mark, and the rename comes after both.
    struct Case {
        const char *path;
        ov_fault_kind kind;
        ov_u64 nth;
        const char *reason;
        const char *says;
    } cases[] = {
        {"/Shared/d/X1", OV_FAULT_XATTR_SET, 2, "reason XATTR_FAIL",
         "Failed to set delayed txid xattr on /shared/d/x1"},
        {"/Shared/d/X2", OV_FAULT_RENAME, 1, "reason RENAME_FAIL", "Failed to rename "},
        {"/Shared/d/X3", OV_FAULT_XATTR_SET, 1, nullptr, "Failed to set oparent fid xattr on"},
    };
    // All folders are made before a fault is armed, so that the attribute sets and renames of
    // their creation do not use up the count.
    for (const Case &c : cases)
        make(c.path);
    for (const Case &c : cases) {
        const std::string canon = hvnstest::lower(c.path);
        ov_fault_fail(c.kind, c.nth, EIO);
        hvtest::LogCapture cap;
        EXPECT_EQ(del(c.path), EIO) << c.path;
        // Reset before the checks, which touch the disk themselves, and before the next case arms
        // its own fault.
        ov_fault_reset();
        EXPECT_TRUE(cap.has(c.says)) << cap.text();
        hv_fbuf_t *fb = fb_at(canon.c_str());
        ASSERT_NE(fb, nullptr) << c.path << ": the folder stays";
        {
            ov::LockGuard g(&fb->fb_lock);
            EXPECT_FALSE(fb->fb_flags.load() & HV_FB_USER_DELETED);
            EXPECT_EQ(fb->fb_delxattr.del_txid, 0u);
        }
        EXPECT_TRUE(is_dir(md(canon)));
        EXPECT_TRUE(lock_free(&d_->fb_lock));
        // The listing takes the bare name: "/shared/d/x1" is cut after its last slash to "x1".
        EXPECT_EQ(listed(&ctx_, "/Shared/d", canon.substr(canon.rfind('/') + 1), nullptr), 0);
    }
    const std::string out = ulog_dump();
    // The oparent mark comes before the record: nothing journalled for it.
    EXPECT_EQ(hvtest::count_of(out, " type DELETE_FOLDER"), 2u) << out;
    EXPECT_EQ(hvtest::count_of(out, "reason XATTR_FAIL"), 1u) << out;
    EXPECT_EQ(hvtest::count_of(out, "reason RENAME_FAIL"), 1u) << out;
    // Nothing stays held: each goes once the faults are gone.
    for (const Case &c : cases)
        EXPECT_EQ(del(c.path), 0) << c.path;
    // One move-out record for each delete that went through; the three failed tries left none
    // behind, or the count would be higher.
    EXPECT_EQ(d_->fb_mvout.m_count, 3u);
}

TEST_F(Delete, AFileLeavesAMoveOutRecordOnly)
{
    hvtest::LogCapture cap;
    ASSERT_EQ(del("/Shared/d/E.doc"), 0) << cap.text();
    EXPECT_NE(ctx_.ctx_hovrel.hv_utxid, 0u);
    EXPECT_EQ(listed(&ctx_, "/Shared/d", "E.doc", nullptr), ENOENT);
    cfs_path_t cfp;
    hv_mimo_t rec;
    // The entry must be gone for a lookup by path as well as for the listing.
    EXPECT_EQ(lookup("/shared/d/e.doc", &cfp, &rec), ENOENT);
    {
        // The record found below belongs to the folder's list, so it is read with the folder's
        // lock held.
        ov::LockGuard g(&d_->fb_lock);
        EXPECT_EQ(d_->fb_mvout.m_count, 1u);
        hv_mimo_t *m = hv_mimo_find_mvout_byname(d_, "E.doc", 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(memcmp(m->m_ltk, cloud_id(900).id, 16), 0) << "the lock token";
        EXPECT_TRUE(m->m_flags & HV_MIMO_DELETE);
    }
    const std::string out = ulog_dump();
    EXPECT_EQ(hvtest::count_of(out, " type DELETE_FILE"), 1u) << out;
    EXPECT_NE(out.find("/Shared/d/E.doc"), std::string::npos) << out;
}

TEST_F(Delete, RefusalsLeaveNothingJournalled)
{
    // Top-level folders are refused by rule, a missing name by the stat that decides between file
    // and folder, and a path with ".." as invalid.
    struct Case {
        const char *path;
        int want;
        const char *says;
    } cases[] = {
        {"/Shared", EACCES, "Delete of /Shared is not allowed"},
        {"/Private", EACCES, "Delete of /Private is not allowed"},
        {"/Shared/d/none", ENOENT,
         "hv_stat() on /shared/d/none failed while trying to determine type of object"},
        {"/Shared/d/../d", EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        hvtest::LogCapture cap;
        EXPECT_EQ(del(c.path), c.want) << c.path;
        if (c.says != nullptr) {
            EXPECT_TRUE(cap.has(c.says)) << cap.text();
        }
    }
    const std::string out = ulog_dump();
    // The prefix covers both DELETE_FILE and DELETE_FOLDER records.
    EXPECT_EQ(out.find(" type DELETE_"), std::string::npos) << out;
    EXPECT_TRUE(cached("/shared/d"));
}

}  // namespace
