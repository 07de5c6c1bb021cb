// The POSIX layer's namespace operations on a real store: stat with the
// permission levels and the clone overlay, listings by age, folder creation,
// the level rules of rename and removal, and the share check every entry
// point makes of a client's path.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_cffl_sync.h"
#include "hv_datafs.h"
#include "hv_gbupdt.h"
#include "hv_logcapture.h"
#include "hv_nscreate.h"
#include "hv_nsop_env.h"
#include "hv_pools.h"
#include "hv_posix.h"
#include "hv_testhost_data.h"
#include "hv_testhost_posixns.h"
#include "hv_tunables.h"
#include "ov_tpool.h"

namespace {

namespace fs = std::filesystem;
using hvnstest::put;

// Each test sets three inputs: the level on a folder's buffer through set_perms, the host's
// answers in script_, and the path. It then checks the return code against the host calls that
// TakePosixNsCalls recorded, which tells a refusal by level from a refusal by the host.
class PosixNs : public hvnstest::NsEnv {
protected:
    void SetUp() override
    {
        NsEnv::SetUp();
        // A fatal failure in the base SetUp returns only from that function. This check stops here
        // as well, before the folder buffers it should have made are used.
        ASSERT_FALSE(HasFatalFailure());
        hvtest::use_smb_canon_paths(host_);
        hvtest::use_posix_ns(host_, &script_);
        // /Private: a folder listed with level 0, one with viewer level, a
        // file, and a cloud file whose name looks temporary.
        hvcfflimage::List l;
        l.name = "Private";
        l.fid = private_->fb_fid;
        // These three records go into the lists of both /Private and /Shared/d, so V, F.txt and
        // ~$cloud.tmp have the same ids in either folder. F.txt is group id 2 with revision 20,
        // the pair the clone test builds its data path from.
        hvcfflimage::Record v = hvcfflimage::dir("V", 3);
        v.perms = HV_PERM_VIEWER;
        hvcfflimage::Record f = hvcfflimage::file("F.txt", 2, 3000);
        f.rev = hvcfflimage::cloud_id(20);
        hvcfflimage::Record t = hvcfflimage::file("~$cloud.tmp", 4);
        t.rev = hvcfflimage::cloud_id(40);
        l.records = {hvcfflimage::dir("D", 1), v, f, t};
        put(md("/private/cffl"), l.image());

        // /Shared/d, where files may be renamed and removed: files, a cloud
        // file whose name looks temporary and a folder listed at viewer
        // level; /Shared/e beside it as a destination.
        const cfs_id_t eid = hvcfflimage::cloud_id(62);
        hvcfflimage::List sl;
        sl.name = "Shared";
        sl.fid = shared_->fb_fid;
        // Record 62 and the buffer added for e below share one id, so the list and the cached
        // folder describe the same object.
        sl.records = {hvcfflimage::dir("d", 61), hvcfflimage::dir("e", 62)};
        put(md("/shared/cffl"), sl.image());
        hvcfflimage::List dl;
        dl.name = "d";
        dl.fid = d_->fb_fid;
        dl.records = {v, f, t};
        // Makes A.txt, B.txt and C.txt with ids 5, 6 and 7 and revisions 50, 60 and 70: for n = 7
        // the name is 'A' + 2, which is C. The unlink test relies on C.txt being 7 and 70.
        for (ov_u64 n : {5, 6, 7}) {
            hvcfflimage::Record r =
                hvcfflimage::file(std::string(1, (char)('A' + n - 5)) + ".txt", n);
            r.rev = hvcfflimage::cloud_id(n * 10);
            dl.records.push_back(r);
        }
        put(md("/shared/d/cffl"), dl.image());
        e_ = env_.add(shared_, "e", 13, 0, &eid, true);
        ASSERT_NE(e_, nullptr);
        hvcfflimage::List el;
        el.name = "e";
        el.fid = eid;
        put(md("/shared/e/cffl"), el.image());
        set_age(e_, 0);

        // The global context will point at members of this fixture, so the old pointer is kept and
        // TearDown puts it back before those members are destroyed.
        saved_gctx_ = hv_api_gctx;
        ctx_.ctx_type = HV_CTX_VFS;
        ctx_.ctx_vfs.vfsct_uid = 77;
        ctx_.ctx_vfs.vfsct_user = "alice";
        ctx_.ctx_vfs.vfsct_vh = &vh_;
        hv_api_gctx = &ctx_;
        // With "/" as the share and the root folder's id, absolute paths such as /Private/F.txt
        // lie inside the share until a test swaps the share path.
        vh_.vfs_share_path = share_;
        strcpy(vh_.vfs_user, "alice");
        vh_.vfs_share_fid = env_.rootfb()->fb_fid;
        saved_lns_ = hv_lns_fbuf_enabled;
    }
    void TearDown() override
    {
        hv_lns_fbuf_enabled = saved_lns_;
        hv_api_gctx = saved_gctx_;
        NsEnv::TearDown();
    }
    // The level is changed under the buffer's own lock, and it stays in force until the next call,
    // so table rows must set it each time.
    void set_perms(hv_fbuf_t *fb, ov_u8 level)
    {
        ov::LockGuard g(&fb->fb_lock);
        fb->fb_perms = level;
    }
    // With a null `at` the name is a full path; otherwise it is taken relative to the folder with
    // that id.
    int mkdir_at(const char *name, const cfs_id_t *at = nullptr)
    {
        return hv_posix_mkdirat(&vh_, at, name, 3, &drv_, "explorer");
    }
    // Both folder ids are null, so source and destination are full paths.
    int rename(const char *src, const char *dst)
    {
        return hv_posix_renameat(&vh_, nullptr, 3, src, nullptr, 3, dst, &drv_, "explorer");
    }
    int unlink(const char *path, int flags = 0)
    {
        return hv_posix_unlinkat(&vh_, nullptr, 3, path, flags, &drv_, "explorer");
    }
    // Counts the user log's records of one type since the start of the test, so a test compares it
    // with the total over all its rows.
    size_t records(const std::string &type)
    {
        return hvtest::count_of(ulog_dump(), " type " + type);
    }

    char share_[2] = "/";
    vfs_handle_t vh_{};
    cfs_id_t drv_{};
    hvtest::PosixNsScript script_;
    hv_fbuf_t *e_ = nullptr;
    hv_api_ctx_t *saved_gctx_ = nullptr;
    bool saved_lns_ = false;
};

// ---- stat ---------------------------------------------------------------------------------

TEST_F(PosixNs, StatChecksLevelsAndAsksTheHostOnlyWhereNeeded)
{
    // The level is checked before the host, so rows refused by level expect no host call. The
    // level needed depends on the object: view-only refuses the file F.txt but lets the listed
    // folder D through. A missing entry gives ENOENT without asking the host.
    struct Case {
        const char *name;
        const char *path;
        ov_u8 private_level;
        std::vector<std::string> refused;
        int want;
        int nav_calls;  // calls for `path`
    } cases[] = {
        {"cached folder, host refuses", "/private", HV_PERM_EDITOR, {"/private"}, EACCES, 1},
        {"cached folder, allowed", "/private", HV_PERM_EDITOR, {}, 0, 1},
        {"cached folder at level 7", "/private", HV_PERM_NONE, {}, EACCES, 0},
        {"file under viewer-only level", "/private/f.txt", HV_PERM_VIEWONLY, {}, EACCES, 0},
        {"file under viewer level", "/private/f.txt", HV_PERM_VIEWER, {}, 0, 1},
        {"file, host refuses", "/private/f.txt", HV_PERM_EDITOR, {"/private/f.txt"}, EACCES, 1},
        {"listed folder under level 7", "/private/d", HV_PERM_NONE, {}, EACCES, 0},
        {"listed folder, allowed", "/private/d", HV_PERM_VIEWONLY, {}, 0, 1},
        {"missing entry", "/private/none", HV_PERM_EDITOR, {}, ENOENT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_perms(private_, c.private_level);
        script_.nav_refused = {c.refused.begin(), c.refused.end()};
        // Drops the calls recorded so far, so the count below belongs to this row's stat alone.
        hvtest::TakePosixNsCalls();
        hvtest::LogCapture cap;
        ov_statx_t st{};
        EXPECT_EQ(hv_posix_stat(&vh_, c.path, &st), c.want);
        // Looks up this path only; a path the host was never asked about reads as 0, and calls for
        // other paths are not counted.
        EXPECT_EQ(hvtest::TakePosixNsCalls().nav[c.path], c.nav_calls);
        // Both kinds of refusal, by level and by host, must leave the same log line.
        if (c.want == EACCES) {
            EXPECT_TRUE(cap.has(std::string("User alice has no permission to exec ") + c.path))
                << cap.text();
        }
    }
    set_perms(private_, HV_PERM_EDITOR);
    ov_statx_t st{};
    ASSERT_EQ(hv_posix_stat(&vh_, "/private/f.txt", &st), 0);
    // The size comes from the record in the folder's list, as no client has the file open here.
    EXPECT_EQ(st.st_size, 3000u);
}

TEST_F(PosixNs, StatOfAFileOpenForWritingShowsItsClone)
{
    const cfs_id_t gid = hvcfflimage::cloud_id(2), eid = hvcfflimage::cloud_id(20);
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, &gid, &eid);
    // The folders are made relative to the descriptor of the transient area, and the clone is then
    // written through the full path of the same area.
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_smbtrans_fd, dpath, -1), 0);
    const std::string clone = std::string(hv_gctx->hvt_smbtransient) + "/" + dpath;
    // One byte past 4096, so rounding down would show as 1 block instead of 2. The size also
    // differs from the record's 3000, which tells the overlay from the list.
    put(clone, hvcfflimage::Bytes(4097, 'x'));
    struct stat cst {};
    ASSERT_EQ(::stat(clone.c_str(), &cst), 0);

    struct Case {
        const char *name;
        ov_u32 writers, readers;
        bool overlaid;
    } cases[] = {{"open for writing", 1, 0, true},
                 {"open for reading", 0, 1, true},
                 {"no SMB open", 0, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_fbuf_t *pfb = hv_getfb_bypath("/private", __FILE_NAME__, __LINE__);
        ASSERT_NE(pfb, nullptr);
        hv_gbuf_t *gb = nullptr;
        // Gets the file's buffer with its folder's and sets the open counts directly, in place of
        // a real open by a client.
        ASSERT_EQ(hv_sgetgb_bygid(&gid, &eid, pfb, &gb, "/Private/F.txt", false,
                                  hv_gctx->hvt_seqno.load(), __FILE_NAME__, __LINE__),
                  0);
        gb->gb_smbwriters = c.writers;
        gb->gb_smbreaders = c.readers;
        gb->gb_holdcnt++;  // kept between the calls
        gb->gb_inode = 4242;
        hv_putgb(gb, __FILE_NAME__, __LINE__);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);

        ov_statx_t st{};
        ASSERT_EQ(hv_posix_stat(&vh_, "/private/f.txt", &st), 0);
        // Expected in all three rows, the one without an open included: the inode comes from the
        // file's buffer and not from the clone.
        EXPECT_EQ(st.st_ino, 4242u);
        if (c.overlaid) {
            EXPECT_EQ(st.st_size, 4097u);
            EXPECT_EQ(st.st_blocks, 2u) << "4096-byte units, a partial one counting";
            EXPECT_EQ(st.st_mtim.tv_sec, cst.st_mtim.tv_sec);
            EXPECT_EQ(st.st_mtim.tv_nsec, cst.st_mtim.tv_nsec);
        } else {
            // Without a reader or writer the clone is ignored although it is still on disk.
            EXPECT_EQ(st.st_size, 3000u);
        }

        pfb = hv_getfb_bypath("/private", __FILE_NAME__, __LINE__);
        gb = hv_getgb_bygid(&gid, pfb, hv_gctx->hvt_seqno.load(), 0, __FILE_NAME__, __LINE__);
        ASSERT_NE(gb, nullptr);
        // Clears the counts and drops the extra hold taken above, so that the next row sets up its
        // opens from zero.
        gb->gb_smbwriters = gb->gb_smbreaders = 0;
        gb->gb_holdcnt--;
        hv_putgb(gb, __FILE_NAME__, __LINE__);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    }
    // A clone that vanished under an open: logged, and the stat still stands.
    ASSERT_EQ(::unlink(clone.c_str()), 0);
    hv_fbuf_t *pfb = hv_getfb_bypath("/private", __FILE_NAME__, __LINE__);
    hv_gbuf_t *gb = nullptr;
    ASSERT_EQ(hv_sgetgb_bygid(&gid, &eid, pfb, &gb, "/Private/F.txt", false,
                              hv_gctx->hvt_seqno.load(), __FILE_NAME__, __LINE__),
              0);
    gb->gb_smbwriters = 1;
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    hvtest::LogCapture cap;
    ov_statx_t st{};
    EXPECT_EQ(hv_posix_stat(&vh_, "/private/f.txt", &st), 0);
    EXPECT_TRUE(cap.has("Stat update failed for")) << cap.text();
    EXPECT_TRUE(cap.has("Stat in smbtrans fails for")) << cap.text();
    pfb = hv_getfb_bypath("/private", __FILE_NAME__, __LINE__);
    gb = hv_getgb_bygid(&gid, pfb, hv_gctx->hvt_seqno.load(), 0, __FILE_NAME__, __LINE__);
    // Takes back the pretended writer so that no open is left counted when the environment is torn
    // down.
    gb->gb_smbwriters = 0;
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
}

// ---- listings -----------------------------------------------------------------------------

TEST_F(PosixNs, ListingsByAgeAndOpenCount)
{
    // The rows lie on both sides of the age limits: at 61 seconds the list is refreshed within the
    // call, at 45 the call answers from the cached list and queues a refresh, and at 5 neither
    // happens. The last row shows that a folder with no counted open is refused with EBADF
    // whatever its age.
    struct Case {
        const char *name;
        int age;
        ov_u32 opens;
        int want;
        int refreshes;
        bool queued;
    } cases[] = {
        {"61 s old: refreshed first", 61, 1, 0, 1, false},
        {"45 s old: queued", 45, 1, 0, 0, true},
        {"fresh", 5, 1, 0, 0, false},
        {"no open counts it", 5, 0, EBADF, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A paused pool keeps a queued refresh queued, where the test sees it.
        hv_cffl_tpool = c.queued ? ov_tpool_create("CFFL_REFRESH", nullptr, nullptr,
                                                   sizeof(hv_cfstat_t), 0, 1, 1)
                                 : nullptr;
        if (hv_cffl_tpool)
            ov_tpool_pause(hv_cffl_tpool);
        // The age and the open count are the only inputs that the listing call sees change from
        // row to row.
        set_age(private_, c.age);
        {
            ov::LockGuard g(&private_->fb_lock);
            private_->fb_smbrefcnt = c.opens;
        }
        hvnstest::g_refreshes = 0;
        hvtest::TakePosixNsCalls();
        cfs_cffl_t *cf = nullptr;
        const cfs_id_t fid = private_->fb_fid;
        EXPECT_EQ(hv_posix_fdopendir(&vh_, &fid, &cf, 3), c.want);
        EXPECT_EQ(hvnstest::g_refreshes, c.refreshes);
        // The flag is read while the pool is still paused; once the job runs, the queued state
        // could be gone.
        EXPECT_EQ((private_->fb_flags.load() & HV_FB_REFRESH_QUEUED) != 0, c.queued);
        hvtest::PosixNsCalls calls = hvtest::TakePosixNsCalls();
        if (c.want == 0) {
            ASSERT_NE(cf, nullptr);
            EXPECT_NE(hv_cffl_find_byname(cf, "F.txt", 1), nullptr);
            // The host's filter is asked once for each listing handed out, and not at all when the
            // listing is refused.
            EXPECT_EQ(calls.skip, 1);
            EXPECT_EQ(calls.last_skip_path, "/private");
        } else {
            EXPECT_EQ(cf, nullptr);
            EXPECT_EQ(calls.skip, 0);
        }
        // Also runs in the EBADF row, where the list pointer is still null.
        hv_posix_free_cffl(&cf);
        if (hv_cffl_tpool) {
            // The pool must be running again before it is destroyed, as draining it means
            // finishing the queued refresh. The global pointer is then cleared so that later rows
            // do not queue to a dead pool.
            ov_tpool_resume(hv_cffl_tpool);
            ov_destroy_tpool(hv_cffl_tpool, OV_TP_DRAIN);
            hv_cffl_tpool = nullptr;
        }
    }
    // The host's filter refusing the listing is the answer.
    {
        // The lock is held for this block only, so it is free again when the listing call below
        // runs.
        ov::LockGuard g(&private_->fb_lock);
        private_->fb_smbrefcnt = 1;
    }
    script_.skip = EPERM;
    cfs_cffl_t *cf = nullptr;
    const cfs_id_t fid = private_->fb_fid;
    EXPECT_EQ(hv_posix_fdopendir(&vh_, &fid, &cf, 3), EPERM);
    EXPECT_EQ(cf, nullptr);
    ov::LockGuard g(&private_->fb_lock);
    // Takes the open count back to zero before the teardown.
    private_->fb_smbrefcnt = 0;
}

// ---- folder creation ----------------------------------------------------------------------

TEST_F(PosixNs, FolderCreationRules)
{
    // The rows show which check answers first. Dot names, a temporary name with local folders off,
    // and a viewer level all end without a host call. Once the host is asked, its own error comes
    // back unchanged, EPERM here. An unset level of 0 passes just as editor does.
    struct Case {
        const char *name;
        const char *path;
        bool at;
        ov_u8 level;
        bool lns;
        int host;
        int want;
        int host_calls;
    } cases[] = {
        {"dot-dot under an open folder", "..", true, HV_PERM_EDITOR, true, 0, EINVAL, 0},
        {"dot under an open folder", ".", true, HV_PERM_EDITOR, true, 0, EINVAL, 0},
        {"temporary name, local folders off", "/Private/x.tmp", false, HV_PERM_EDITOR, false, 0,
         EEXIST, 0},
        {"viewer level", "/Private/N1", false, HV_PERM_VIEWER, true, 0, EACCES, 0},
        {"host refuses", "/Private/N2", false, HV_PERM_EDITOR, true, EPERM, EPERM, 1},
        {"editor level", "/Private/N3", false, HV_PERM_EDITOR, true, 0, 0, 1},
        {"unset level", "/Private/N4", false, 0, true, 0, 0, 1},
        {"a name under an open folder", "N5", true, HV_PERM_EDITOR, true, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each row, since the level, the tunable and the host's answer would otherwise
        // carry over from the row before.
        set_perms(private_, c.level);
        hv_lns_fbuf_enabled = c.lns;
        script_.mkdir = c.host;
        hvtest::TakePosixNsCalls();
        const cfs_id_t at = private_->fb_fid;
        hvtest::LogCapture cap;
        EXPECT_EQ(mkdir_at(c.path, c.at ? &at : nullptr), c.want);
        EXPECT_EQ(hvtest::TakePosixNsCalls().mkdir, c.host_calls);
        if (c.want == EACCES) {
            EXPECT_TRUE(
                cap.has(std::string("Create directory ") + c.path + " failed to due permission"))
                << cap.text();
        }
    }
    // Read once after all rows: the three folders that were created are in the user log, while the
    // ones refused by level or by host left no record.
    const std::string out = ulog_dump();
    EXPECT_NE(out.find("/Private/N3"), std::string::npos) << out;
    EXPECT_NE(out.find("/Private/N4"), std::string::npos) << out;
    // N5 was given as a bare name with the folder's id, so finding the full path here shows that
    // the name was joined to its folder.
    EXPECT_NE(out.find("/Private/N5"), std::string::npos) << out;
    EXPECT_EQ(out.find("/Private/N2"), std::string::npos) << out;
    EXPECT_EQ(out.find("/Private/N1"), std::string::npos) << out;
    // The cache is keyed by the lower-case path, whatever case the client used.
    EXPECT_TRUE(cached("/private/n3"));
}

// ---- rename and removal -------------------------------------------------------------------

// Rows that pass every check are renamed and journalled; the others change
// nothing.
TEST_F(PosixNs, RenameLevels)
{
    // An SMB rename caches a file's data first.
    hvtest::TempDir tmp;
    // The 100 bytes stand in for the cloud's copy of a file; `data` has to live as long as the
    // loop, whose renames fetch from it.
    const std::string ref = tmp.path() + "/ref";
    put(ref, hvcfflimage::Bytes(100, 'r'));
    hvtest::CloudData data(ref);
    // Levels here are 2 for full, 3 for editor and 4 for viewer, a lower number granting more.
    // Renaming in place passes at 3, while a move passes with 2 at the source and 3 at the
    // destination. So B.txt moves with (2, 3), but F.txt is refused with (3, 3) and with (2, 4). A
    // temporary name on either side changes nothing. F.txt can serve several rows because none of
    // them moves it.
    struct Case {
        const char *name;
        const char *src, *dst;
        ov_u8 slevel, dlevel;
        int host;
        bool passes;
        int want;  // when it does not pass
    } cases[] = {
        {"in place at editor", "/Shared/d/A.txt", "/Shared/d/A2.txt", 3, 3, 0, true, 0},
        {"in place at viewer", "/Shared/d/F.txt", "/Shared/d/G.txt", 4, 3, 0, false, EACCES},
        {"move full to editor", "/Shared/d/B.txt", "/Shared/e/B.txt", 2, 3, 0, true, 0},
        {"move from editor", "/Shared/d/F.txt", "/Shared/e/F.txt", 3, 3, 0, false, EACCES},
        {"move to viewer", "/Shared/d/F.txt", "/Shared/e/F.txt", 2, 4, 0, false, EACCES},
        {"move to viewer under a temporary name", "/Shared/d/F.txt", "/Shared/e/~$F.tmp", 2, 4, 0,
         false, EACCES},
        {"move, host refuses", "/Shared/d/F.txt", "/Shared/e/F.txt", 2, 3, EPERM, false, EPERM},
        {"cloud file with a temporary name", "/Shared/d/~$cloud.tmp", "/Shared/e/x", 4, 3, 0, false,
         EACCES},
        {"missing source", "/Shared/d/none", "/Shared/d/x", 1, 1, 0, false, ENOENT},
        {"folder listed at viewer", "/Shared/d/V", "/Shared/d/W", 1, 1, 0, false, EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_perms(d_, c.slevel);
        set_perms(e_, c.dlevel);
        script_.rename = c.host;
        hvtest::TakePosixNsCalls();
        hvtest::LogCapture cap;
        const int rc = rename(c.src, c.dst);
        const int calls = hvtest::TakePosixNsCalls().rename;
        if (c.passes) {
            EXPECT_EQ(rc, 0) << cap.text();
            EXPECT_EQ(calls, 1);
        } else {
            EXPECT_EQ(rc, c.want);
            // The host is asked only after the levels have passed. The one refused row with a host
            // error has sufficient levels, so it counts one call, and the rest count none.
            EXPECT_EQ(calls, c.host != 0 ? 1 : 0);
        }
        cfs_path_t cfp{};
        hv_mimo_t rec{};
        // The destination is looked up in lower case, and must be there after a rename that passed
        // and absent after a refused one.
        EXPECT_EQ(lookup(hvnstest::lower(c.dst), &cfp, &rec), c.passes ? 0 : ENOENT);
        if (c.want == EACCES) {
            EXPECT_TRUE(cap.has(std::string("Rename of ") + c.src + " to " + c.dst +
                                " failed due to permissions"))
                << cap.text();
        }
    }
    // Only the rows for A.txt and B.txt pass, so two records are expected for the whole table.
    EXPECT_EQ(records("RENAME_FILE"), 2u);
}

TEST_F(PosixNs, UnlinkLevels)
{
    // A folder of the local namespace with a temporary name.
    set_perms(d_, HV_PERM_EDITOR);
    // Needed for the next call: with local folders off, creating a folder with a temporary name
    // gives EEXIST.
    hv_lns_fbuf_enabled = true;
    ASSERT_EQ(mkdir_at("/Shared/d/~own.tmp"), 0);
    // C.txt is open through the message server, as it is when a client
    // removes it there.
    const cfs_id_t gid = hvcfflimage::cloud_id(7), eid = hvcfflimage::cloud_id(70);
    hv_gbuf_t *gb;
    {
        ov::LockGuard g(&d_->fb_lock);
        // A new buffer is added to the folder while the folder's lock is held; the state, hold and
        // reader count are then set before the commit makes the file known by its path.
        gb = hv_gbnew("C.txt", &gid, &eid, d_, 0);
    }
    ASSERT_NE(gb, nullptr);
    gb->gb_state = HV_GB_DCFS;
    gb->gb_holdcnt = 1;
    gb->gb_smbreaders = 1;
    hv_gbcommit(gb, "/shared/d/c.txt");
    // Removing a cloud file takes level 2, and a temporary name does not lower that. The last row
    // sets both a viewer level and a refusing host, yet the removal passes with no host call,
    // because the folder is the client's own local one.
    struct Case {
        const char *name;
        const char *path;
        ov_u8 level;
        int host;
        bool passes;
        int host_calls;
    } cases[] = {
        {"file at full", "/Shared/d/C.txt", 2, 0, true, 1},
        {"file at editor", "/Shared/d/F.txt", 3, 0, false, 0},
        {"file, host refuses", "/Shared/d/F.txt", 2, EPERM, false, 1},
        {"cloud file with a temporary name at viewer", "/Shared/d/~$cloud.tmp", 4, 0, false, 0},
        {"own temporary folder, host not asked", "/Shared/d/~own.tmp", 4, EPERM, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_perms(d_, c.level);
        script_.unlink = c.host;
        hvtest::TakePosixNsCalls();
        hvtest::LogCapture cap;
        const bool dir = strcmp(c.path, "/Shared/d/~own.tmp") == 0;
        // A folder is removed only with the folder flag, so the one folder row passes it.
        const int rc = unlink(c.path, dir ? HV_RMFLAG_DIR : 0);
        EXPECT_EQ(hvtest::TakePosixNsCalls().unlink, c.host_calls);
        cfs_path_t cfp{};
        hv_mimo_t rec{};
        // A refused file must still be found, and a removed one must give ENOENT.
        EXPECT_EQ(lookup(hvnstest::lower(c.path), &cfp, &rec, true), c.passes ? ENOENT : 0);
        if (c.passes) {
            EXPECT_EQ(rc, 0) << cap.text();
        } else {
            // The host's EPERM comes back as EACCES here, whereas a rename returns the host's
            // error as it is.
            EXPECT_EQ(rc, EACCES);
            // "(null)" is the folder id in the log line, since the helper passes none.
            EXPECT_TRUE(cap.has(std::string("unlinkat((null):") + c.path + ") failed"))
                << cap.text();
        }
    }
    EXPECT_EQ(unlink("/Shared/d/none"), ENOENT);
    EXPECT_EQ(records("DELETE_FILE"), 1u);
    EXPECT_EQ(records("DELETE_FOLDER"), 1u);
    // C.txt has been removed by now, so its buffer is looked up with the flag for deleted ones.
    // Its hold and reader count, set by hand above, are cleared so that they do not outlast the
    // test.
    if (hv_gbuf_t *held =
            hv_getgb_bygid(&gid, nullptr, 0, HV_LK_DELETED, __FILE_NAME__, __LINE__)) {
        held->gb_holdcnt = 0;
        held->gb_smbreaders = 0;
        hv_putgb(held, __FILE_NAME__, __LINE__);
    }
}

// ---- client paths -------------------------------------------------------------------------

std::vector<std::string> tree(const std::string &root)
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        std::string line = e.path().string().substr(root.size());
        // Files carry their size and write time, so a rewrite of the same length still shows as a
        // difference; folders are listed by name only.
        if (e.is_regular_file())
            line += " " + std::to_string(e.file_size()) + " " +
                    std::to_string(e.last_write_time().time_since_epoch().count());
        out.push_back(line);
    }
    // Directory iteration has no fixed order, so two snapshots can be compared only once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(PosixNs, HostilePathsChangeNothing)
{
    set_perms(private_, HV_PERM_OWNER);
    set_perms(d_, HV_PERM_OWNER);
    // Log records still waiting in the queues would reach the store later and look like a change,
    // so they are written out before the first snapshot and again before the second.
    hv_log_drain_queues();
    const std::vector<std::string> before = tree(env_.store());
    // A writable array, because the share path in the handle is a pointer to non-const char.
    static char team[] = "/Team";
    const cfs_id_t at = private_->fb_fid;
    // Six of the paths are malformed in themselves. "/Private/F.txt" is well formed and refused
    // only because the share is /Team, so it is not tried as a share of its own.
    struct Case {
        const char *name;
        char *share;
        const cfs_id_t *at;
        const char *path;
        bool malformed;  // also refused as a share
    } cases[] = {
        {"at-folder plus ../../..", share_, &at, "../../..", true},
        {"at-folder plus a/../../b", share_, &at, "a/../../b", true},
        {"climbing absolute path", share_, nullptr, "/a/../../b", true},
        {"outside the share", team, nullptr, "/Private/F.txt", false},
        {"empty", share_, nullptr, "", true},
        {"relative with an empty component", share_, nullptr, "a//b", true},
        {"absolute with an empty component", share_, nullptr, "/Private//F.txt", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vh_.vfs_share_path = c.share;
        // Either error counts as a refusal; which check caught the path is left open.
        auto refused = [](int rc) { return rc == EINVAL || rc == EACCES; };
        ov_statx_t st{};
        // The stat call takes no folder id, so rows that start from an open folder skip it.
        if (!c.at) {
            EXPECT_PRED1(refused, hv_posix_stat(&vh_, c.path, &st));
        }
        EXPECT_PRED1(refused, mkdir_at(c.path, c.at));
        // The path is tried as the source and then as the destination of a rename, as each side is
        // converted on its own.
        EXPECT_PRED1(refused, hv_posix_renameat(&vh_, c.at, 3, c.path, nullptr, 3,
                                                "/Private/new.txt", &drv_, "explorer"));
        EXPECT_PRED1(refused, hv_posix_renameat(&vh_, nullptr, 3, "/Private/F.txt", c.at, 3, c.path,
                                                &drv_, "explorer"));
        EXPECT_PRED1(refused, hv_posix_unlinkat(&vh_, c.at, 3, c.path, 0, &drv_, "explorer"));
        cfs_id_t root{};
        if (c.malformed) {
            EXPECT_PRED1(refused, hv_smb_create_share(&vh_, c.path, &root));
        }
    }
    vh_.vfs_share_path = share_;
    // The host was never asked about these paths, so they were turned away before its permission
    // check.
    EXPECT_EQ(hvtest::TakePosixNsCalls().nav.size(), 0u);
    hv_log_drain_queues();
    EXPECT_EQ(tree(env_.store()), before);
}

// ---- share --------------------------------------------------------------------------------

// The share is found in whatever case the client spells it; a folder that
// does not exist is not a share.
TEST_F(PosixNs, ShareRootGivesItsIdAndStat)
{
    // A folder not cached is asked of the cloud by its canonical path.
    static std::vector<std::string> asked;
    asked.clear();
    host_->HvFSIListByPathCFS_C = [](hv_api_ctx *, cfs_cffl **, const char *path,
                                     hv_paths *) -> ov_s64 {
        asked.push_back(path);
        return ENOENT;
    };
    struct Case {
        const char *path;
        hv_fbuf_t *want;  // null: refused
    } cases[] = {
        {"/shared", shared_}, {"/Shared", shared_},         {"/SHARED", shared_},
        {"/Shared/D", d_},    {"/Shared/nowhere", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Zeroed for each row so that a folder mode left from the row before cannot satisfy the
        // check below.
        vh_.vfs_share_stat = ov_statx_t{};
        cfs_id_t rootid{};
        const int rc = hv_smb_create_share(&vh_, c.path, &rootid);
        if (!c.want) {
            EXPECT_NE(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(hv_cfs_id_compare(&rootid, &c.want->fb_fid), 0);
        EXPECT_TRUE(S_ISDIR(vh_.vfs_share_stat.st_mode));
    }
    // Only the unknown folder went to the cloud, once and in lower case; the four spellings of
    // cached folders were answered from the cache.
    EXPECT_EQ(asked, std::vector<std::string>{"/shared/nowhere"});
}

}  // namespace
