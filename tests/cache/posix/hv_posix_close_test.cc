// The POSIX close on the namespace operations' store: W.doc in /Shared/d, a
// new version whose data lies in the transient area, opened through the
// POSIX open and closed kind by kind; what becomes of its clone, what the
// user log journals and what goes to the cloud directly.
#include <cstring>
#include <sys/xattr.h>

#include "hv_bmap_format.h"
#include "hv_cfflimage.h"
#include "hv_mimo.h"
#include "hv_posix_close.h"
#include "hv_posix_env.h"
#include "hv_posix_partial.h"
#include "hv_rfloc.h"
#include "hv_testhost_close.h"
#include "ov_fault.h"

namespace {

using hvcfflimage::cloud_id;
using namespace hvpxtest;

const cfs_id_t GW = cloud_id(900), EW = cloud_id(901);

struct Counts {
    ov_u32 pref, psdo, readers, writers;
    bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Counts &c)
{
    return os << "{pref " << c.pref << ", psdo " << c.psdo << ", readers " << c.readers
              << ", writers " << c.writers << "}";
}

class PosixClose : public PosixEnv {
protected:
    void SetUp() override
    {
        store_base_ = hvtest::tmpfs_base();  // region bitmaps are large attributes
        PosixEnv::SetUp();
        hvtest::use_close_host(host_);
        ASSERT_EQ(hv_bmap_init(), 0);
        hvcfflimage::List lf;
        lf.name = "lost+found";
        hvnstest::put(std::string(hv_gctx->hvt_lf_mdfs) + "/cffl", lf.image());
        snprintf(vh_.vfs_user, sizeof(vh_.vfs_user), "%s", "alice");
        vh_.vfs_share_fid = env_.rootfb()->fb_fid;
        put_data(hv_gctx->hvt_transient, hv_gctx->hvt_trans_fd, GW, EW, "hello world");
        w_ = hv_mimo_get(strlen("W.doc") + 1);
        cfs_path_t *c = w_->m_cfp;
        c->mp_flags = HV_CFP_FILE;
        c->mp_id = GW;
        c->mp_rev = EW;
        c->mp_size = 11;
        snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", "W.doc");
        w_->m_state = HV_MSTATE_TRANSIENT;
        w_->m_ctyp = HV_CTYP_FULL;
        w_->m_flags |= HV_MIMO_CREATE;
        w_->m_pfid = d_->fb_fid;
        w_->m_utxid = 5;
        listed(true);
    }
    void TearDown() override
    {
        hv_gbpfb_lock_t lk{};
        if (hv_getgbpfb_bygid(&lk, &GW, 0, 0, 0, __FILE_NAME__, __LINE__)) {
            hv_gbuf_t *gb = lk.gbp_gb;
            gb->gb_smbprefcnt = gb->gb_smbpsdocnt = gb->gb_smbreaders = gb->gb_smbwriters = 0;
            gb->gb_holdcnt = 0;
            hv_putgbpfb(&lk);
        }
        listed(false);
        hv_mimo_put(w_);
        partial_.remove();
        PosixEnv::TearDown();
    }
    // W.doc in d's listing or not.
    void listed(bool on)
    {
        if (on == listed_)
            return;
        ov::LockGuard g(&d_->fb_lock);
        if (on)
            hv_mimo_add_mvin(d_, w_);
        else
            hv_mimo_remove_mvin(d_, w_);
        listed_ = on;
    }
    int open(int flags, hvvfso_t *fso, int *fd, const hvvfso_t *pfso = nullptr,
             const char *path = "/Shared/d/W.doc")
    {
        *fso = hvvfso_t{};
        ov_statx_t st{};
        bool p = false;
        int rc = hv_posix_openat(&vh_, fso, pfso ? nullptr : path, &st, fd, nullptr, 3, flags, pfso,
                                 &p, nullptr, "smbd");
        keep(*fd);
        return rc;
    }
    int close(const hvvfso_t &f, ov_u32 flags, ov_u32 hvflags = 0)
    {
        return hv_posix_close(&vh_, &f.fso_handle, &f.fso_version, &f.fso_pversion, &f.fso_phandle,
                              f.fso_isdir, (ov_s32)f.fso_state, (ov_s32)f.fso_pstate, f.fso_seqno,
                              flags, hvflags, nullptr, "smbd", "omsg");
    }
    // The file buffer's open counts; a buffer that nothing holds any more is
    // gone, and counts none.
    static Counts counts(const cfs_id_t &gid = GW)
    {
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__))
            return {0, 0, 0, 0};
        const hv_gbuf_t *gb = lk.gbp_gb;
        Counts c{gb->gb_smbprefcnt, gb->gb_smbpsdocnt, gb->gb_smbreaders, gb->gb_smbwriters};
        hv_putgbpfb(&lk);
        return c;
    }
    static cfs_id_t clone_eid(const cfs_id_t &gid = GW)
    {
        hv_gbpfb_lock_t lk{};
        cfs_id_t e{};
        if (hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__)) {
            e = lk.gbp_gb->gb_eid;
            hv_putgbpfb(&lk);
        }
        return e;
    }
    // A writer's clone with `bytes` written through its descriptor.
    hvvfso_t writer(const std::string &bytes, int *fdp = nullptr)
    {
        hvvfso_t f;
        int fd = -1;
        EXPECT_EQ(open(O_RDWR, &f, &fd), 0) << log_.text();
        EXPECT_GT(fd, 0);
        if (!bytes.empty()) {
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        }
        if (fdp)
            *fdp = fd;
        return f;
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    void vanished(const char *cloud_path, const char *want_path);

    vfs_handle_t vh_{};
    hv_mimo_t *w_ = nullptr;
    bool listed_ = false;
    hvpxtest::PartialFile partial_;
};

TEST_F(PosixClose, PseudoAndReferenceClosesOnlyCountDown)
{
    hvvfso_t ps, ref;
    int fd = -1;
    ASSERT_EQ(open(O_RDONLY, &ps, &fd), 0) << log_.text();  // the first reader is pseudo
    ASSERT_EQ(open(O_RDONLY | HV_O_PREF, &ref, &fd), 0);
    ASSERT_EQ(counts(), (Counts{1, 1, 0, 0}));
    const auto before = tree(hv_gctx->hvt_smbtransient);
    EXPECT_EQ(close(ps, HV_O_PSDO), 0);
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0}));
    EXPECT_EQ(close(ref, HV_O_PREF), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    EXPECT_EQ(tree(hv_gctx->hvt_smbtransient), before);
    EXPECT_EQ(slurp(std::string(hv_gctx->hvt_transient) + "/" + dpath(GW, EW)), "hello world");
}

TEST_F(PosixClose, LastReaderOfACleanCloneDeletesIt)
{
    hvvfso_t ps, rd;
    int fd = -1;
    ASSERT_EQ(open(O_RDONLY, &ps, &fd), 0);
    ASSERT_EQ(open(O_RDONLY | HV_O_PSDO2IO, &rd, &fd, &ps), 0) << log_.text();
    ASSERT_GT(fd, 0);
    const std::string clone = smbt(GW, clone_eid());
    ASSERT_TRUE(exists(clone));
    ASSERT_EQ(counts(), (Counts{0, 0, 1, 0}));
    EXPECT_EQ(close(rd, O_RDONLY), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    // The version is a pending upload in the transient area: nothing to save
    // the readable clone into.
    EXPECT_FALSE(exists(clone));
    EXPECT_TRUE(log_.has("Deleting clone"));
    EXPECT_EQ(slurp(std::string(hv_gctx->hvt_transient) + "/" + dpath(GW, EW)), "hello world");
}

TEST_F(PosixClose, LastDirtyWriterJournalsTheUpload)
{
    const std::string before = ulog_dump();
    int fd = -1;
    hvvfso_t w = writer("HELLO", &fd);
    const std::string clone = smbt(GW, clone_eid());
    ASSERT_TRUE(exists(clone));
    hv_api_gctx->ctx_hovrel.hv_utxid = 0;
    EXPECT_EQ(close(w, O_RDWR, 0x8), 0) << log_.text();
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    EXPECT_NE(hv_api_gctx->ctx_hovrel.hv_utxid, 0u);
    EXPECT_FALSE(exists(clone));  // the clone became the upload's data
    const std::string after = ulog_dump();
    EXPECT_EQ(count(after, "UPLOAD_FILE"), count(before, "UPLOAD_FILE") + 1) << after;
    EXPECT_TRUE(hvtest::close_script().uploads.empty());
}

TEST_F(PosixClose, WriterClosingWhileAnotherWritesJournalsNothing)
{
    hvvfso_t w1 = writer("one");
    hvvfso_t w2 = writer("");
    ASSERT_EQ(counts(), (Counts{0, 0, 0, 2}));
    const std::string before = ulog_dump();
    EXPECT_EQ(close(w1, O_RDWR, 0x8), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 1}));
    EXPECT_EQ(count(ulog_dump(), "UPLOAD_FILE"), count(before, "UPLOAD_FILE"));
    EXPECT_EQ(close(w2, O_RDWR, 0x8), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    EXPECT_EQ(count(ulog_dump(), "UPLOAD_FILE"), count(before, "UPLOAD_FILE") + 1);
}

// The folder the direct upload's file was in, and whether its lock was free
// while the upload ran (1), held (0) or not asked (-1).
hv_fbuf_t *g_upload_folder = nullptr;
int g_folder_free = -1;
int (*g_upload_inner)(const char *, const char *, const char *, const char *) = nullptr;

int upload_probing_the_folder(const char *cpath, const char *clone, const char *user,
                              const char *eid)
{
    g_folder_free = ov_trylock(&g_upload_folder->fb_lock) == 0;
    if (g_folder_free)
        ov_unlock(&g_upload_folder->fb_lock);
    return g_upload_inner(cpath, clone, user, eid);
}

// The file left its folder's listing while a client wrote it: its clone goes
// to the cloud directly, under the path the cloud knows or, when the cloud
// has none, the one the client typed; the folder is not held meanwhile, so
// its other operations do not wait for the cloud.
void PosixClose::vanished(const char *cloud_path, const char *want_path)
{
    {
        std::lock_guard<std::mutex> g(hvtest::close_script_lock());
        hvtest::close_script().cloud_path = cloud_path;
    }
    hvvfso_t w = writer("NEW BYTES");
    const cfs_id_t ce = clone_eid();
    listed(false);
    g_upload_folder = d_;
    g_folder_free = -1;
    g_upload_inner = host_->HvUFDirectToCFS_C;
    host_->HvUFDirectToCFS_C = upload_probing_the_folder;
    EXPECT_EQ(close(w, O_RDWR, 0x8), 0) << log_.text();
    host_->HvUFDirectToCFS_C = g_upload_inner;
    EXPECT_EQ(g_folder_free, 1);
    auto &ups = hvtest::close_script().uploads;
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].cloud_path, want_path);
    EXPECT_EQ(ups[0].bytes.substr(0, 9), "NEW BYTES");
    EXPECT_EQ(ups[0].clone, dpath(GW, ce));
    EXPECT_EQ(ups[0].user, "bob");  // the request's user
    EXPECT_FALSE(ups[0].diff);
    EXPECT_FALSE(exists(smbt(GW, ce)));
    EXPECT_TRUE(log_.has("not found during close(), uploading on cfs"));
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
}

TEST_F(PosixClose, VanishedFileGoesToItsCloudPath)
{
    vanished("/Cloud/Moved/W.doc", "/Cloud/Moved/W.doc");
}

TEST_F(PosixClose, VanishedFileWithoutCloudPathGoesWhereTheClientTypedIt)
{
    vanished("", "/Shared/d/W.doc");
}

TEST_F(PosixClose, FolderClosesCountDownAndMissingObjectsAreBadHandles)
{
    hvvfso_t f{};
    ov_statx_t st{};
    int fd = -1;
    bool p = false;
    const ov_u32 before = d_->fb_smbrefcnt;
    ASSERT_EQ(hv_posix_openat(&vh_, &f, "/Shared/d", &st, &fd, nullptr, 3, O_RDONLY, nullptr, &p,
                              nullptr, "smbd"),
              0);
    ASSERT_EQ(d_->fb_smbrefcnt, before + 1);
    EXPECT_EQ(close(f, O_RDONLY), 0);
    EXPECT_EQ(d_->fb_smbrefcnt, before);

    hvvfso_t missing{};
    hv_cfs_id_fill(&missing.fso_handle, 0x5151, 0x5252);
    missing.fso_isdir = 1;
    EXPECT_EQ(close(missing, O_RDONLY), EBADF);
    missing.fso_isdir = 0;
    EXPECT_EQ(close(missing, O_RDONLY), EBADF);
}

// The last writer's dirty clone whose upload cannot be journaled (its clone
// cannot even be stat'ed) nor moved to lost+found: going on would lose what
// the client wrote, so the engine raises its alert and stops.
TEST_F(PosixClose, UploadThatCannotBeJournaledStopsTheEngine)
{
    hvvfso_t w = writer("HELLO");
    ASSERT_EQ(unlink(smbt(GW, clone_eid()).c_str()), 0);
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            close(w, O_RDWR, 0x8);
        },
        "hv_posix_close cannot create an upload file txn for gid "
        "[-0-9a-f]{36}(.|\n)*Cannot create upload file txn for /Shared/d/W\\.doc\\. Exiting "
        "hovrel");
}

// Closes that journal nothing cannot stop the engine when the file cannot be
// named or a clean clone cannot be stat'ed: the open is counted down and the
// client told; a dirty last writer, whose upload needs the name, goes to
// lost+found instead.
TEST_F(PosixClose, ClosesThatNeedNoJournalAnswerAnErrorAndGoOn)
{
    struct Case {
        const char *name;
        int accmode;
        ov_u32 hvflags;
        bool canon_refused;  // else the clone is gone before the close
        int want;
        bool lost_found;
    } cases[] = {
        {"reader, path refused", O_RDONLY, 0, true, EINVAL, false},
        {"clean writer, path refused", O_RDWR, 0, true, EINVAL, false},
        {"dirty writer, path refused", O_RDWR, 0x8, true, 0, true},
        {"last reader, clone gone", O_RDONLY, 0, false, ENOENT, false},
    };
    const auto refuse = [](const char *, ov_s64, hv_paths *, hv_paths *, const char *, ov_s64,
                           bool) -> int { return -1; };
    const auto saved = host_->HvSmbGetCanonPaths_C;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        hvvfso_t ps, f;
        int fd = -1;
        ASSERT_EQ(open(O_RDONLY, &ps, &fd), 0) << log_.text();
        ASSERT_EQ(open(k.accmode | HV_O_PSDO2IO, &f, &fd, &ps), 0) << log_.text();
        const cfs_id_t ce = clone_eid();
        if (k.canon_refused)
            host_->HvSmbGetCanonPaths_C = refuse;
        else
            ASSERT_EQ(unlink(smbt(GW, ce).c_str()), 0);
        EXPECT_EQ(close(f, (ov_u32)k.accmode, k.hvflags), k.want) << log_.text();
        host_->HvSmbGetCanonPaths_C = saved;
        EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
        EXPECT_EQ(exists(std::string(hv_gctx->hvt_lf_dcfs) + "/" + dpath(GW, ce)), k.lost_found)
            << ::testing::PrintToString(tree(hv_gctx->hvt_lf_dcfs));
        // The next open of the file works as before.
        if (!k.lost_found) {
            hvvfso_t again;
            ASSERT_EQ(open(O_RDONLY, &again, &fd), 0) << log_.text();
            EXPECT_EQ(close(again, HV_O_PSDO), 0);
        }
    }
}

// ---- the last close of a cloud file, case by case ---------------------------------------

// What became of the clone.
enum class Fate {
    SavedDcfs,     // back in the whole-file area under its version
    DeletedLost,   // deleted; the version recorded as lost
    SavedBlkfs,    // back in the block cache under the listing's version
    Journaled,     // an upload transaction of the kind given
    LostFound,     // listed in lost+found
    DiffUploaded,  // its dirty ranges went to the cloud directly
};

struct CloseCase {
    const char *name;
    bool partial;            // P.iso (partly cached) rather than E.doc (whole in DCFS)
    const char *data;        // E.doc's cached bytes
    int accmode;             // of the open being closed
    ov_u64 dirty_len;        // bytes written at offset 0 and recorded dirty through the engine
    bool truncate0;          // the clone truncated to nothing through the engine
    ov_u32 hvflags;          // the client's close flags
    bool vanish;             // gone from the listing before the close
    const char *cloud_path;  // the cloud's path of the file ("" none)
    Fate fate;
    const char *kind;  // the transaction journaled (Fate::Journaled)
    const char *log;   // a line the close logs
};

std::ostream &operator<<(std::ostream &os, const CloseCase &c) { return os << c.name; }

const CloseCase kCloseCases[] = {
    {"clean reader of a whole clone saves it", false, "cloud bytes", O_RDONLY, 0, false, 0, false,
     "", Fate::SavedDcfs, "", "Saving the FULL READABLE clone"},
    {"clean reader of an empty clone deletes it", false, "", O_RDONLY, 0, false, 0, false, "",
     Fate::DeletedLost, "", "Deleting clone"},
    {"writer of a dirty partial clone, found by the scan", true, "", O_RDWR, 4096, false, 0x10,
     false, "", Fate::Journaled, "DUPLOAD_FILE", "detected a dirty DMAP"},
    {"writer of a clean partial clone demotes it", true, "", O_RDWR, 0, false, 0x10, false, "",
     Fate::SavedBlkfs, "", "Saving the partial READABLE clone"},
    {"dirty partial clone whose bitmaps say size 0", true, "", O_RDWR, 0, true, 0x8, false, "",
     Fate::Journaled, "UPLOAD_FILE", "hv_posix_close:"},
    {"vanished partial clone with a cloud path", true, "", O_RDWR, 4096, false, 0x8, true,
     "/Cloud/P.iso", Fate::DiffUploaded, "", "not found during close(), uploading on cfs"},
    {"vanished partial clone without a cloud path", true, "", O_RDWR, 4096, false, 0x8, true, "",
     Fate::LostFound, "", "Partial file cannot be pushed as cloud file is deleted"},
};

class LastClose : public PosixClose, public ::testing::WithParamInterface<CloseCase> {
protected:
    static int lf_listed(const cfs_id_t &gid)
    {
        cfs_cffl_t *cf = nullptr;
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, "cffl"), 0);
        int n = 0;
        for (cfs_path_t *p = cf ? hv_get_first_cfp(cf) : nullptr; p; p = hv_get_next_cfp(cf, p))
            n += hv_cfs_id_compare(&p->mp_id, &gid) == 0;
        hv_free_cffl(&cf);
        return n;
    }
    // The first byte of the dirty map on disk of the data of `gid` in the
    // transient area; -1 when there is none.
    static int dirty_on_disk(const cfs_id_t &gid)
    {
        for (const std::string &e : tree(hv_gctx->hvt_transient)) {
            if (e.find(text(gid)) == std::string::npos || e.back() == '/')
                continue;
            const std::string p = std::string(hv_gctx->hvt_transient) + e.substr(0, e.rfind(':'));
            char name[HV_BMAP_XATTR_NAMESZ];
            std::string map(HV_BMAP_MAPSZ, '\0');
            if (getxattr(p.c_str(), hv_bmap_map_name(name, HV_BMAP_DMAP_NAME, 0), map.data(),
                         map.size()) <= 0)
                return -1;
            return (unsigned char)map[0];
        }
        return -1;
    }
    static size_t kinds(const std::string &dump, const char *kind)
    {
        return count(dump, std::string("type ") + kind + " ");
    }
};

TEST_P(LastClose, DecidesWhatBecomesOfTheClone)
{
    const CloseCase &k = GetParam();
    const cfs_id_t EG = cloud_id(70), EE = cloud_id(71);
    cfs_id_t gid = EG, eid = EE;
    const char *path = "/Shared/d/E.doc";
    if (k.partial) {
        partial_.add(d_, env_.store());
        ASSERT_FALSE(HasFatalFailure());
        gid = partial_.gid, eid = partial_.eid;
        path = "/Shared/d/P.iso";
    } else {
        put_data(hv_gctx->hvt_dcfs, hv_gctx->hvt_dcfs_fd, EG, EE, k.data);
        ASSERT_EQ(hv_rfloc_add(&EG, &EE, HV_RFLOC_DCFS, 1, __FILE_NAME__, __LINE__), 0);
    }
    {
        std::lock_guard<std::mutex> g(hvtest::close_script_lock());
        hvtest::close_script().cloud_path = k.cloud_path;
    }
    hvvfso_t ps, f;
    int fd = -1;
    ASSERT_EQ(open(O_RDONLY, &ps, &fd, nullptr, path), 0) << log_.text();
    ASSERT_EQ(open(k.accmode | HV_O_PSDO2IO, &f, &fd, &ps), 0) << log_.text();
    ASSERT_GT(fd, 0);
    const std::string clone = smbt(gid, clone_eid(gid));
    ASSERT_TRUE(exists(clone));
    if (k.dirty_len) {
        const std::string bytes(k.dirty_len, 'W');
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        bool clear = true;
        ASSERT_EQ(hv_fdirty_regions_write(&d_->fb_fid, &gid, 0, k.dirty_len, f.fso_seqno, &clear),
                  0);
    }
    if (k.truncate0) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(hv_fdirty_regions_truncate(&d_->fb_fid, &gid, 0, f.fso_seqno), 0);
    }
    if (k.vanish)
        partial_.unlist();
    const std::string before = ulog_dump();
    hv_api_gctx->ctx_hovrel.hv_utxid = 0;

    EXPECT_EQ(close(f, (ov_u32)k.accmode, k.hvflags), 0) << log_.text();

    EXPECT_EQ(counts(gid), (Counts{0, 0, 0, 0}));
    EXPECT_FALSE(exists(clone));
    EXPECT_TRUE(log_.has(k.log)) << log_.text();
    const std::string after = ulog_dump();
    for (const char *kind : {"UPLOAD_FILE", "DUPLOAD_FILE"}) {
        const bool want = k.fate == Fate::Journaled && strcmp(kind, k.kind) == 0;
        EXPECT_EQ(kinds(after, kind), kinds(before, kind) + (want ? 1 : 0)) << kind << "\n"
                                                                            << after;
    }
    EXPECT_EQ(hv_api_gctx->ctx_hovrel.hv_utxid != 0, k.fate == Fate::Journaled);
    const auto ups = hvtest::close_script().uploads;
    ASSERT_EQ(ups.size(), k.fate == Fate::DiffUploaded ? 1u : 0u);
    const std::string dcfs = std::string(hv_gctx->hvt_dcfs) + "/" + dpath(EG, EE);
    switch (k.fate) {
    case Fate::SavedDcfs: EXPECT_EQ(slurp(dcfs), k.data); break;
    case Fate::DeletedLost:
        EXPECT_FALSE(exists(dcfs));
        EXPECT_EQ(hv_rfloc_getloc(&EG, &EE), HV_RFLOC_OBJECT_LOST);
        break;
    case Fate::SavedBlkfs:
        EXPECT_TRUE(exists(std::string(hv_gctx->hvt_blkfs) + "/" + dpath(gid, eid)));
        break;
    case Fate::Journaled:
        if (strcmp(k.kind, "DUPLOAD_FILE") == 0) {
            // The upload reads its dirty ranges from the bitmaps that lie
            // on disk with the data the transaction names.
            EXPECT_EQ(dirty_on_disk(gid), 1)
                << ::testing::PrintToString(tree(hv_gctx->hvt_transient));
        }
        break;
    case Fate::LostFound: {
        EXPECT_EQ(lf_listed(gid), 1);
        // With the partial files, bitmaps and all: its holes are not data.
        const auto lf = tree(hv_gctx->hvt_lf_blkfs);
        EXPECT_EQ(std::count_if(
                      lf.begin(), lf.end(),
                      [&](const std::string &e) { return e.find(text(gid)) != std::string::npos; }),
                  1)
            << ::testing::PrintToString(lf);
        EXPECT_EQ(tree(hv_gctx->hvt_lf_dcfs), std::vector<std::string>{});
        break;
    }
    case Fate::DiffUploaded:
        EXPECT_TRUE(ups[0].diff);
        EXPECT_EQ(ups[0].cloud_path, k.cloud_path);
        ASSERT_EQ(ups[0].ranges.size(), 1u);
        EXPECT_EQ(ups[0].ranges[0].first, 0u);
        EXPECT_GE(ups[0].ranges[0].second, k.dirty_len);
        EXPECT_EQ(ups[0].bytes.substr(0, k.dirty_len), std::string(k.dirty_len, 'W'));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LastClose, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase> &i) {
                             std::string n;
                             for (const char *c = i.param.name; *c; c++)
                                 n += isalnum((unsigned char)*c) ? *c : '_';
                             return n;
                         });

}  // namespace

namespace {

// A clean clone the last writer leaves that cannot become the listing's
// version (its demotion fails) is journaled in its place: never as a diff
// upload that would carry nothing, a whole upload when the listed version
// is a pending local one of size zero, else the vain kind that files it
// locally as the version it came from.
class DemoteFails : public PosixClose {
protected:
    struct Case {
        bool partial;
        bool pending_empty;  // the listing names a pending local version of size 0
        const char *kind;
        bool rename_fails = false;  // else it fails before, on the clone's attributes
    };
    // The ids the clone's bitmap header (partial) or recovery record (whole)
    // names it by. Called from the fault seam's callback too: the seam lets
    // its calls through.
    static std::string names_of(const std::string &clone, bool partial)
    {
        if (partial) {
            hv_bmrxattr_t rx{};
            if (::getxattr(clone.c_str(), HV_BMAP_RMAPHDR_NAME, &rx, sizeof(rx)) !=
                (ssize_t)sizeof(rx))
                return "no bitmap header";
            return "eid " + text(rx.bmrx_eid);
        }
        hv_rcvry_xattr_t *x = nullptr;
        if (hv_rcvry_get_xattr(clone.c_str(), &x) != 0)
            return "no recovery record";
        std::string r = "eid " + text(x->rcvry_eid) + " pveid " + text(x->rcvry_pveid);
        hv_rcvry_free_xattr(x);
        return r;
    }
    // Fails the first rename of the clone, the demotion's last step, and
    // notes how the clone is named at the first data or sync call after it:
    // once the demotion gave up, before the upload's journal step reads it.
    struct RenameProbe {
        std::string clone;
        bool partial;
        bool failed = false;
        std::string seen;
    };
    static int fail_clone_rename(const ov_fault_call_t *call, void *arg)
    {
        auto *p = static_cast<RenameProbe *>(arg);
        if (call->after)
            return 0;
        if (p->failed && p->seen.empty() && call->kind != OV_FAULT_XATTR_SET &&
            call->kind != OV_FAULT_XATTR_GET && call->kind != OV_FAULT_ALLOC) {
            p->seen = names_of(p->clone, p->partial);
        }
        if (call->kind != OV_FAULT_RENAME || !call->path)
            return 0;
        const std::string tail = std::string("/") + call->path;
        if (p->clone.size() < tail.size() ||
            p->clone.compare(p->clone.size() - tail.size(), tail.size(), tail) != 0)
            return 0;
        if (!p->failed) {
            p->failed = true;
            return EIO;
        }
        if (p->seen.empty())
            p->seen = names_of(p->clone, p->partial);
        return 0;
    }
    // A pending version's clone that no one reads any more is deleted, not
    // demoted: a reader keeps it.
    void run(const Case &k)
    {
        const cfs_id_t EG = cloud_id(70), EE = cloud_id(71);
        cfs_id_t gid = EG;
        const char *path = "/Shared/d/E.doc";
        if (k.partial) {
            partial_.add(d_, env_.store());
            ASSERT_FALSE(HasFatalFailure());
            gid = partial_.gid;
            path = "/Shared/d/P.iso";
        } else {
            put_data(hv_gctx->hvt_dcfs, hv_gctx->hvt_dcfs_fd, EG, EE, "cloud bytes");
            ASSERT_EQ(hv_rfloc_add(&EG, &EE, HV_RFLOC_DCFS, 1, __FILE_NAME__, __LINE__), 0);
        }
        hvvfso_t ps, f;
        int fd = -1;
        ASSERT_EQ(open(O_RDONLY, &ps, &fd, nullptr, path), 0) << log_.text();
        ASSERT_EQ(open(O_RDWR | HV_O_PSDO2IO, &f, &fd, &ps), 0) << log_.text();
        if (k.pending_empty) {
            hvvfso_t rd;
            ASSERT_EQ(open(O_RDONLY, &rd, &fd, nullptr, path), 0) << log_.text();
            ASSERT_EQ(counts(gid), (Counts{0, 0, 1, 1}));
        }
        const cfs_id_t ce = clone_eid(gid);
        const std::string clone = smbt(gid, ce);
        struct stat cst {};
        ASSERT_EQ(::stat(clone.c_str(), &cst), 0);
        if (k.pending_empty) {
            ov::LockGuard g(&d_->fb_lock);
            partial_.mimo()->m_state = HV_MSTATE_TRANSIENT;
            partial_.mimo()->m_cfp->mp_size = 0;
        }
        // A whole clone's demotion fails on its recovery record, a partial
        // one's on its bitmaps, or either on the rename once both were
        // rewritten for the new name.
        RenameProbe probe{clone, k.partial, false, {}};
        const std::string named = names_of(clone, k.partial);
        ASSERT_EQ(named.substr(0, 4 + text(ce).size()), "eid " + text(ce));
        if (k.rename_fails) {
            ov_fault_set_callback(fail_clone_rename, &probe);
        } else if (k.partial) {
            ov_fault_fail(OV_FAULT_XATTR_SET, 1, EIO);
        } else {
            ASSERT_EQ(::removexattr(clone.c_str(), HV_RCVRY_XATTR_NAME), 0);
        }
        const std::string before = ulog_dump();
        hv_api_gctx->ctx_hovrel.hv_utxid = 0;
        // A partial clone's close asks for its dirty map to be read.
        EXPECT_EQ(close(f, O_RDWR, k.partial ? 0x10 : 0), 0) << log_.text();
        ov_fault_reset();
        EXPECT_TRUE(log_.has("during clone demotion")) << log_.text();
        // The upload takes the clone under the name it kept (with a reader,
        // a copy of it, which the bitmaps must name the clone for).
        EXPECT_EQ(probe.failed, k.rename_fails);
        if (k.rename_fails) {
            EXPECT_EQ(probe.seen, named);
        }
        EXPECT_EQ(counts(gid), (Counts{0, 0, k.pending_empty ? 1u : 0u, 0}));
        EXPECT_NE(hv_api_gctx->ctx_hovrel.hv_utxid, 0u);
        const std::string added = ulog_dump().substr(before.size());
        for (const char *kind :
             {"UPLOAD_FILE", "DUPLOAD_FILE", "UPLOAD_FILE_VAIN", "DUPLOAD_FILE_VAIN"}) {
            EXPECT_EQ(count(added, std::string("type ") + kind + " "),
                      strcmp(kind, k.kind) == 0 ? 1u : 0u)
                << kind << "\n"
                << added;
        }
        // The clone's whole size, under its own version (a copy of it under
        // a version of its own while a reader keeps the clone).
        EXPECT_NE(added.find("filesize " + std::to_string(cst.st_size) + " "), std::string::npos)
            << added;
        if (!k.pending_empty) {
            EXPECT_NE(added.find("entry-id " + text(ce)), std::string::npos) << added;
        }
        // The reader and the upload's hold go by hand, as for W.doc at the
        // end, so that the last release frees the buffer.
        hv_gbpfb_lock_t lk{};
        if (k.pending_empty && hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__)) {
            lk.gbp_gb->gb_smbreaders = 0;
            lk.gbp_gb->gb_holdcnt = 0;
            hv_putgbpfb(&lk);
        }
    }
};

TEST_F(DemoteFails, AWholeCloneIsJournaledAsAVainUpload)
{
    run({false, false, "UPLOAD_FILE_VAIN"});
}

TEST_F(DemoteFails, APartialCloneIsJournaledAsAVainDiffUpload)
{
    run({true, false, "DUPLOAD_FILE_VAIN"});
}

TEST_F(DemoteFails, ACloneOfAPendingEmptyVersionIsUploadedWhole)
{
    run({true, true, "UPLOAD_FILE"});
}

// A failed rename leaves the clone under its old name: its recovery record
// and its bitmaps must say so again, or the upload's copy of it, taken while
// a reader keeps it, would look for a file that is not there.
TEST_F(DemoteFails, AFailedRenameLeavesAWholeCloneNamedAsBefore)
{
    run({false, false, "UPLOAD_FILE_VAIN", true});
}

TEST_F(DemoteFails, AFailedRenameLeavesAPartialCloneNamedAsBefore)
{
    run({true, false, "DUPLOAD_FILE_VAIN", true});
}

TEST_F(DemoteFails, AFailedRenameLeavesACloneAReaderKeepsNamedAsBefore)
{
    run({true, true, "UPLOAD_FILE", true});
}

}  // namespace
