// Renames: a folder's directory and buffer moving with its subtree (a
// change of case included), a long new name kept outside the buffer, the
// refusals of the dispatcher and of the precommit, the undo of a failed
// move, and files renamed through their pending records.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hv_datafs_common.h"
#include "hv_logcapture.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_nsop_env.h"
#include "ov_fault.h"

namespace {

// A missing path and a path that is not a directory both give false, so a false result does not
// tell a folder that moved from one replaced by a file.
bool is_dir(const std::string &p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The try is made on a second thread, so a lock still held by the calling thread counts as held
// whatever the lock does for its owner. A lock that was taken is given back before the thread
// ends, and the join makes the result final.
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

// What one rename gave back: its return code and the two flags the call writes through its out
// parameters.
struct Outcome {
    int rc;
    bool isfile, sfound;
};

class Rename : public hvnstest::NsEnv {
protected:
    void SetUp() override
    {
        NsEnv::SetUp();
        // Faults outlive a test, so they are cleared before the test body as well as after it.
        ov_fault_reset();
    }
    void TearDown() override
    {
        // Cleared before the base tears down, so that a fault still armed cannot strike the
        // renames of the tear-down itself.
        ov_fault_reset();
        NsEnv::TearDown();
    }
    // Without a context the rename goes through hv_api_rename with the fixture's ctx_; with one it
    // goes straight to hv_rename, which is how the file tests below cover both entries.
    Outcome ren(const std::string &from, const std::string &to, hv_api_ctx_t *ctx = nullptr)
    {
        hv_paths_t s = paths(from), d = paths(to);
        // Both flags start true. A refusal made before the source is looked at leaves them so, and
        // a false afterwards can only have been written by the call.
        Outcome o{0, true, true};
        o.rc = ctx == nullptr
                   ? hv_api_rename(&ctx_, &s, &d, &o.isfile, &o.sfound, nullptr, nullptr, "t")
                   : hv_rename(ctx, &s, &d, &o.isfile, &o.sfound, nullptr, nullptr, "smbd");
        // Checked after successes and refusals alike: the call takes both paths over either way,
        // so nothing is freed here.
        EXPECT_EQ(s.hvp_orig, nullptr) << "the paths went to the call";
        EXPECT_EQ(d.hvp_orig, nullptr);
        return o;
    }
    // Creates a folder from a staged directory. The counter gives every call its own staging name,
    // mk0, then mk1, so several folders can be made in one test.
    void make(const std::string &orig)
    {
        const std::string tmp = "mk" + std::to_string(made_++);
        hv_paths_t p = paths(orig);
        ASSERT_EQ(hv_api_create_folder(&ctx_, &p, tmp.c_str(), stage(tmp), nullptr, nullptr, "t"),
                  0)
            << orig;
    }
    // The buffer's name and flags, or "" when the path is not cached.
    std::string name_of(const char *canon, ov_u32 *flags = nullptr)
    {
        // The name and flags are copied out before hv_putfb, because the buffer is not to be
        // touched once it has been put back.
        hv_fbuf_t *fb = hv_getfb_bypath(canon, __FILE_NAME__, __LINE__);
        if (fb == nullptr)
            return "";
        std::string n = fb->fb_path;
        if (flags != nullptr)
            *flags = fb->fb_flags.load();
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return n;
    }
    // Counts by prefix of the record type: "RENAME_FOLDER" counts folder renames only, while
    // "RENAME_" counts folder and file renames together.
    size_t records(const char *type)
    {
        hvtest::LogCapture quiet;
        return hvtest::count_of(ulog_dump(), std::string(" type ") + type);
    }
    int made_ = 0;
};

TEST_F(Rename, AChangeOfCaseRunsTheWholeFolderRenameAndTheSameNameNothing)
{
    make("/Shared/d/X");
    hvtest::LogCapture cap;
    Outcome o = ren("/Shared/d/X", "/Shared/d/x");
    ASSERT_EQ(o.rc, 0) << cap.text();
    EXPECT_FALSE(o.isfile);
    EXPECT_TRUE(o.sfound);
    // The buffer is looked up by its lower-case path, which is the same before and after. Only the
    // name kept in the buffer shows that X became x.
    EXPECT_EQ(name_of("/shared/d/x"), "x");
    EXPECT_TRUE(is_dir(md("/shared/d/x")));
    EXPECT_EQ(records("RENAME_FOLDER"), 1u);
    // Remembered so that the second rename, from a name to itself, can be shown to use no new
    // transaction id.
    const ov_u64 txid = ctx_.ctx_hovrel.hv_utxid;

    o = ren("/Shared/d/x", "/Shared/d/x");
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.isfile) << "nothing looked at";
    EXPECT_EQ(records("RENAME_FOLDER"), 1u);
    EXPECT_EQ(ctx_.ctx_hovrel.hv_utxid, txid);
}

TEST_F(Rename, AFolderMovesWithItsSubtree)
{
    make("/Shared/d/A");
    make("/Shared/d/A/sub");
    // Read after both folders are made. The move takes one link from the old parent and gives one
    // to the new; sub hangs below A and changes neither count.
    const ov_u32 d_links = d_->fb_nlink, p_links = private_->fb_nlink;
    hvtest::LogCapture cap;
    ASSERT_EQ(ren("/Shared/d/A", "/Private/B").rc, 0) << cap.text();
    EXPECT_EQ(name_of("/private/b"), "B");
    // The child is not named in the rename, yet its buffer must be found under the new path.
    EXPECT_EQ(name_of("/private/b/sub"), "sub");
    EXPECT_EQ(name_of("/shared/d/a"), "");
    EXPECT_TRUE(is_dir(md("/private/b/sub")));
    EXPECT_FALSE(is_dir(md("/shared/d/a")));
    EXPECT_EQ(d_->fb_nlink, d_links - 1);
    EXPECT_EQ(private_->fb_nlink, p_links + 1);
    EXPECT_EQ(listed(&ctx_, "/Private", "B", nullptr), 0);
    EXPECT_EQ(listed(&ctx_, "/Shared/d", "A", nullptr), ENOENT);
    EXPECT_EQ(listed(&ctx_, "/Private/B", "sub", nullptr), 0);
    // One record covers the folder and everything below it.
    EXPECT_EQ(records("RENAME_FOLDER"), 1u);
}

TEST_F(Rename, ALongNameLivesOutsideTheBufferAndAShortOneInside)
{
    make("/Shared/d/A");
    const std::string longname(200, 'L');
    ASSERT_EQ(ren("/Shared/d/A", "/Shared/d/" + longname).rc, 0);
    ov_u32 flags = 0;
    // Lookups use the lower-case path, so the 200 letters L are searched as 200 letters l, while
    // the name that comes back keeps its capitals.
    const std::string canon = "/shared/d/" + std::string(200, 'l');
    EXPECT_EQ(name_of(canon.c_str(), &flags), longname);
    EXPECT_TRUE(flags & HV_FB_HEAPNAME);
    ASSERT_EQ(ren("/Shared/d/" + longname, "/Shared/d/Short").rc, 0);
    EXPECT_EQ(name_of("/shared/d/short", &flags), "Short");
    // The flag has to go again when a short name replaces the long one; if it stayed, the name
    // inside the buffer would be taken for one kept outside it.
    EXPECT_FALSE(flags & HV_FB_HEAPNAME);
    EXPECT_TRUE(is_dir(md("/shared/d/short")));
}

TEST_F(Rename, RefusalsLeaveNothingJournalledAndNothingHeld)
{
    make("/Shared/d/A");
    make("/Shared/d/B");
    make("/Private/P");
    struct Case {
        const char *from, *to;
        int want;
        // The rows refused with EINVAL leave both flags at their true start. A source found to be
        // a folder gives isfile false, and only the missing source gives sfound false.
        bool isfile, sfound;
        const char *says;
    } cases[] = {
        {"/Shared/d/E.doc", "/Shared/E.doc", EINVAL, true, true,
         "Invalid destination path:/Shared/E.doc"},
        {"/Shared/d/E.doc", "/private/E.doc", EINVAL, true, true,
         "Invalid destination path:/private/E.doc"},
        {"/Shared/d/E.doc", "/E.doc", EINVAL, true, true, "Invalid destination path:/E.doc"},
        {"/Shared/d/A", "/Shared/d/B", EEXIST, false, true,
         "destination folder exists. HOVREL does not support folder merge"},
        {"/Shared/d/A", "/Shared/d/e.DOC", ENOTDIR, false, true,
         "destination already exists as file"},
        {"/Private/P", "/Shared/d/P", EEXIST, false, true, "Rename of /Private/P is not allowed"},
        {"/Shared/d/A", "/Shared", EEXIST, false, true, "Rename to /Shared is not allowed"},
        {"/Shared/d/none", "/Shared/d/other", ENOENT, true, false,
         "hv_stat() call failed for /shared/d/none"},
        {"/Shared/d/A", "/Shared/d/./A2", EINVAL, true, true, "Rename to /Shared/d/./A2"},
    };
    for (const Case &c : cases) {
        // A new capture for every row, so that a message logged by an earlier row cannot satisfy
        // this one.
        hvtest::LogCapture cap;
        Outcome o = ren(c.from, c.to);
        EXPECT_EQ(o.rc, c.want) << c.from << " -> " << c.to;
        EXPECT_EQ(o.isfile, c.isfile) << c.from << " -> " << c.to;
        EXPECT_EQ(o.sfound, c.sfound) << c.from << " -> " << c.to;
        EXPECT_TRUE(cap.has(c.says)) << cap.text();
    }
    EXPECT_EQ(records("RENAME_"), 0u);
    // These are the parents the rows name; a lock kept by one of the refusals would show here.
    for (hv_fbuf_t *fb : {d_, private_, shared_})
        EXPECT_TRUE(lock_free(&fb->fb_lock));
    EXPECT_EQ(name_of("/shared/d/a"), "A");
    // A was the source of several refused rows and must still be free to move.
    EXPECT_EQ(ren("/Shared/d/A", "/Shared/d/A2").rc, 0);
}

TEST_F(Rename, AFailedMoveIsUndoneAndTheFolderStays)
{
    make("/Shared/d/A");
    ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
    hvtest::LogCapture cap;
    EXPECT_EQ(ren("/Shared/d/A", "/Shared/d/Z").rc, EIO);
    // Disarmed at once, so the checks and the second rename below run without the fault.
    ov_fault_reset();
    EXPECT_TRUE(cap.has("Failed to rename ")) << cap.text();
    EXPECT_EQ(name_of("/shared/d/a"), "A");
    EXPECT_EQ(name_of("/shared/d/z"), "");
    EXPECT_TRUE(is_dir(md("/shared/d/a")));
    EXPECT_EQ(listed(&ctx_, "/Shared/d", "A", nullptr), 0);
    EXPECT_EQ(listed(&ctx_, "/Shared/d", "Z", nullptr), ENOENT);
    {
        hvtest::LogCapture quiet;
        const std::string out = ulog_dump();
        EXPECT_EQ(hvtest::count_of(out, " type RENAME_FOLDER"), 1u) << out;
        // The folder record is written before the move is tried, so the failure does not take it
        // away; the undo is seen as a reason of its own in the journal.
        EXPECT_EQ(hvtest::count_of(out, "reason RENAME_FAIL"), 1u) << out;
    }
    // The same rename now succeeds, so the undo left nothing under Z that would refuse it.
    EXPECT_EQ(ren("/Shared/d/A", "/Shared/d/Z").rc, 0);
    EXPECT_EQ(name_of("/shared/d/z"), "Z");
}

TEST_F(Rename, AFileIsRenamedThroughItsPendingRecords)
{
    struct Case {
        bool vfs;
        const char *from, *to;
    } cases[] = {
        {false, "/Shared/d/E.doc", "/Shared/d/G.doc"},
        {true, "/Shared/d/G.doc", "/Private/D2/G.doc"},
    };
    make("/Private/D2");
    for (const Case &c : cases) {
        hv_api_ctx_t vc{};
        vc.ctx_type = HV_CTX_VFS;
        hvtest::LogCapture cap;
        Outcome o = ren(c.from, c.to, c.vfs ? &vc : nullptr);
        ASSERT_EQ(o.rc, 0) << c.from << " -> " << c.to << "\n" << cap.text();
        EXPECT_TRUE(o.isfile);
        const std::string from = c.from, to = c.to;
        // Splits at the last slash: "/Shared/d/E.doc" has it at index 9, giving the folder
        // "/Shared/d" and the name "E.doc".
        const size_t fs = from.rfind('/'), ts = to.rfind('/');
        EXPECT_EQ(listed(&ctx_, from.substr(0, fs), from.substr(fs + 1), nullptr), ENOENT) << from;
        EXPECT_EQ(listed(&ctx_, to.substr(0, ts), to.substr(ts + 1), nullptr), 0) << to;
    }
    // One record from each row, so both entries journal a file rename in the same way.
    EXPECT_EQ(records("RENAME_FILE"), 2u);
    EXPECT_NE(ctx_.ctx_hovrel.hv_utxid, 0u);
}

// A file renamed to a temporary name leaves the cloud namespace: its copy
// in the local namespace is made by the commit, through the engine's calls
// as through the message server, since the rename's push and the journal's
// replay look for it there. Through the engine's calls it once was not made.
TEST_F(Rename, AFileRenamedToATemporaryNameGetsItsLocalCopy)
{
    struct Case {
        bool vfs;
        const char *file, *tmp;
    } cases[] = {
        {false, "/Shared/d/a1.docx", "/Shared/d/~WRL0001.tmp"},
        {true, "/Shared/d/b2.docx", "/Shared/d/~WRL0002.tmp"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = "contents " + std::to_string(n);
        // The counter is used for the contents first and raised here, so the first file holds
        // "contents 0" under id 900 and the second "contents 1" under id 901.
        cfs_id_t sgid = hvcfflimage::cloud_id(900 + n++);
        char g[HV_UUID_STRLEN + 1];
        std::string sname = std::string("upload.") + hv_cfs_id_tostr(&sgid, g) + ".1";
        const ov_u64 ino = stage(sname, &bytes);
        hv_paths_t p = paths(c.file);
        hv_sha512_t sha{};
        cfs_id_t gid{}, eid{}, pveid{}, drv{}, lk{};
        bool conflict = false;
        ASSERT_EQ(hv_api_upload_file(&ctx_, &p, nullptr, sname.data(), &sha, bytes.size(), ino,
                                     &gid, &eid, &pveid, &conflict, nullptr, &lk, &drv, "t"),
                  0);
        // Unlike the rename, the upload leaves the path with its caller, so it is freed here.
        hv_free_canon(&p);

        hv_api_ctx_t vc{};
        vc.ctx_type = HV_CTX_VFS;
        hv_paths_t s = paths(c.file), d = paths(c.tmp, true);
        bool isfile = true, sfound = true;
        hvtest::LogCapture cap;
        ASSERT_EQ(c.vfs ? hv_rename(&vc, &s, &d, &isfile, &sfound, nullptr, nullptr, "smbd")
                        : hv_api_rename(&ctx_, &s, &d, &isfile, &sfound, nullptr, nullptr, "t"),
                  0)
            << cap.text();

        cfs_path_t cfp;
        hv_mimo_t rec;
        ASSERT_EQ(lookup(hvnstest::lower(c.tmp), &cfp, &rec, true), 0);
        // If the renamed file kept the group id the upload returned in gid, the copy checked below
        // would be sought under the cloud file's id.
        EXPECT_NE(hv_cfs_id_compare(&cfp.mp_id, &gid), 0) << "a group id of its own";
        char dp[HV_DATAPATH_BUFSZ];
        // The copy's place follows from the id and revision found by the lookup, not from the
        // file's name.
        const std::string copy =
            std::string(hv_gctx->hvt_lns) + "/" + hv_datapath(dp, &cfp.mp_id, &cfp.mp_rev);
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy << "\n" << cap.text();
        // The contents are compared too, since an empty or wrong file would pass the stat above.
        std::vector<ov_u8> got = hvjtest::read_bytes(copy);
        EXPECT_EQ(std::string(got.begin(), got.end()), bytes) << copy;
    }
}

}  // namespace
