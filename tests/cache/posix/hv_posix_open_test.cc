// The POSIX open: folders counted, a first reader made pseudo and converted,
// readers sharing one clone, a writer turning it writable, creates with their
// levels and journal record, names under open folders, lease conflicts, and
// client paths that try to leave their folder or share.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "cloudsrv/client_session.h"
#include "hv_cfflimage.h"
#include "hv_gfl.h"
#include "hv_mimo.h"
#include "hv_posix_env.h"

namespace {

using hvcfflimage::cloud_id;
using namespace hvpxtest;

// GW is the file id and EW the version id of W.doc. SetUp puts both in the listing record and in
// the name of the cached data, so the tests can ask for the buffer by GW and for files by the
// pair.
const cfs_id_t GW = cloud_id(900), EW = cloud_id(901);

// A snapshot of one buffer's open counts. The tables fill it by position, so {1, 0, 2, 0} means
// one reference open, no pseudo open, two readers and no writer. Reordering the fields would
// silently change every expected row.
struct Counts {
    ov_u32 pref, psdo, readers, writers;
    bool operator==(const Counts &o) const
    {
        return pref == o.pref && psdo == o.psdo && readers == o.readers && writers == o.writers;
    }
};

// Lets gtest print both sides of a failed comparison by name. It has to stay in the namespace of
// Counts to be found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Counts &c)
{
    return os << "{pref " << c.pref << ", psdo " << c.psdo << ", readers " << c.readers
              << ", writers " << c.writers << "}";
}

// Fixture with one listed file, W.doc, in the folder d_. Tests open through the open() helper,
// which notes the file handles that TearDown must clear, and read the engine's state back through
// counts(), holds() and gb_dfd().
class PosixOpen : public PosixEnv {
protected:
    void SetUp() override
    {
        PosixEnv::SetUp();
        snprintf(vh_.vfs_user, sizeof(vh_.vfs_user), "%s", "alice");
        vh_.vfs_share_fid = env_.rootfb()->fb_fid;
        // W.doc: a new version not yet pushed, its data in the transient area.
        put_data(hv_gctx->hvt_transient, hv_gctx->hvt_trans_fd, GW, EW, "hello world");
        // The record is sized for the name plus its terminator, here 6 bytes. The snprintf below
        // is bounded by the same record length less the fixed part.
        w_ = hv_mimo_get(strlen("W.doc") + 1);
        cfs_path_t *c = w_->m_cfp;
        c->mp_flags = HV_CFP_FILE;
        c->mp_id = GW;
        c->mp_rev = EW;
        // Must equal the length of the data put above: "hello world" is 11 bytes.
        c->mp_size = 11;
        snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", "W.doc");
        w_->m_state = HV_MSTATE_TRANSIENT;
        w_->m_ctyp = HV_CTYP_FULL;
        w_->m_flags |= HV_MIMO_CREATE;
        w_->m_pfid = d_->fb_fid;
        w_->m_utxid = 5;
        // The listing is changed under the folder's lock. The guard lasts to the end of SetUp, so
        // the insertion is kept as the last step.
        ov::LockGuard g(&d_->fb_lock);
        hv_mimo_add_mvin(d_, w_);
    }
    void TearDown() override
    {
        // The test's opens are closed by hand: the counts go, and the holds
        // the creates' transactions keep (no worker pushes them), then the
        // buffers.
        for (const cfs_id_t &g : opened_) {
            // A handle whose buffer can't be found is skipped. A handle noted twice does no harm,
            // since the counts are set to zero and not decremented.
            hv_gbpfb_lock_t lk{};
            if (hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__)) {
                hv_gbuf_t *gb = lk.gbp_gb;
                gb->gb_smbprefcnt = gb->gb_smbpsdocnt = gb->gb_smbreaders = gb->gb_smbwriters = 0;
                gb->gb_holdcnt = 0;
                hv_putgbpfb(&lk);
            }
        }
        {
            // The inner block drops the folder lock before the record is put back. The record
            // leaves the listing first, so the folder never lists one the test has given up.
            ov::LockGuard g(&d_->fb_lock);
            hv_mimo_remove_mvin(d_, w_);
        }
        hv_mimo_put(w_);
        // Last, because the steps above still use the base fixture's folder d_.
        PosixEnv::TearDown();
    }
    // Clears fso and st_ before each call, so a result left by an earlier open can't satisfy a
    // check. A conversion passes a null path and its pseudo open in pfso; an open under a folder
    // passes the folder's id in at. Only successful opens of files are noted for TearDown, as
    // folders are counted on the hv_fbuf_t instead.
    int open(const char *path, int flags, hvvfso_t *fso, int *fd, bool *psdo = nullptr,
             const hvvfso_t *pfso = nullptr, const cfs_id_t *at = nullptr, ov_u32 atstate = 3)
    {
        *fso = hvvfso_t{};
        st_ = ov_statx_t{};
        bool p = false;
        const int rc = hv_posix_openat(&vh_, fso, path, &st_, fd, at, atstate, flags, pfso, &p,
                                       nullptr, "smbd");
        keep(*fd);
        if (psdo)
            *psdo = p;
        if (rc == 0 && !fso->fso_isdir)
            opened_.push_back(fso->fso_handle);
        return rc;
    }
    // An unknown id gives 99 in each field, a value no test expects, so a missing buffer shows up
    // as a failed comparison instead of a null access.
    static Counts counts(const cfs_id_t &gid)
    {
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__))
            return {99, 99, 99, 99};
        const hv_gbuf_t *gb = lk.gbp_gb;
        // Copied while the buffer is still locked; gb must not be used after the put.
        Counts c{gb->gb_smbprefcnt, gb->gb_smbpsdocnt, gb->gb_smbreaders, gb->gb_smbwriters};
        hv_putgbpfb(&lk);
        return c;
    }
    static ov_u32 holds(const cfs_id_t &gid)
    {
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__))
            return 99;
        const ov_u32 n = lk.gbp_gb->gb_holdcnt;
        hv_putgbpfb(&lk);
        return n;
    }
    // Returns -2 when the buffer isn't found, which keeps that case apart from -1, the value the
    // opens use for no descriptor.
    static int gb_dfd(const cfs_id_t &gid)
    {
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__))
            return -2;
        const int fd = lk.gbp_gb->gb_dfd;
        hv_putgbpfb(&lk);
        return fd;
    }
    static void set_perms(hv_fbuf_t *fb, ov_u8 level)
    {
        ov::LockGuard g(&fb->fb_lock);
        fb->fb_perms = level;
    }

    vfs_handle_t vh_{};
    ov_statx_t st_{};
    // Held from hv_mimo_get in SetUp until the put in TearDown.
    hv_mimo_t *w_ = nullptr;
    // Handles of the files opened by the test, whose counts TearDown sets to zero. Duplicates are
    // allowed.
    std::vector<cfs_id_t> opened_;
};

TEST_F(PosixOpen, CachedFolderGivesItsHandleAndCountsOneOpen)
{
    // The check is relative, so it holds whatever count the fixture itself left on the folder.
    const ov_u32 before = d_->fb_smbrefcnt;
    hvvfso_t fso;
    // Starts at 7 so that the later check for -1 proves the call wrote it. The other tests seed
    // their descriptors the same way.
    int fd = 7;
    // Asked for as D while other tests write d; the same folder must come back, so the lookup
    // ignores case.
    ASSERT_EQ(open("/Shared/D", O_RDONLY, &fso, &fd), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fso.fso_isdir, 1u);
    EXPECT_EQ(hv_cfs_id_compare(&fso.fso_handle, &d_->fb_fid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&fso.fso_phandle, &shared_->fb_fid), 0);
    EXPECT_TRUE(S_ISDIR(st_.st_mode));
    EXPECT_EQ(d_->fb_smbrefcnt, before + 1);
}

// One file through a sequence of opens; each row starts from what the rows
// before it left.
TEST_F(PosixOpen, OpensOfOneFileTable)
{
    // NONE expects -1, NEW expects a fresh descriptor and remembers it, SHARED expects that
    // remembered number again.
    enum Fd { NONE, NEW, SHARED };
    struct Row {
        const char *what;
        int flags;
        bool convert;  // HV_O_PSDO2IO of the pseudo open of the first row
        int rc;
        Fd fd;
        bool psdo;
        Counts counts;
    };
    // Counts are totals after the row, not changes. The conversion moves the single open from psdo
    // to readers, {0, 1, 0, 0} to {0, 0, 1, 0}, and the refused exclusive create leaves {1, 0, 2,
    // 0} as it was. Inserting or moving a row means recomputing all the rows after it.
    const Row rows[] = {
        {"first read-only open is pseudo", O_RDONLY, false, 0, NONE, true, {0, 1, 0, 0}},
        {"its conversion gets a clone", O_RDONLY | HV_O_PSDO2IO, true, 0, NEW, false, {0, 0, 1, 0}},
        {"a second reader shares it", O_RDONLY, false, 0, SHARED, false, {0, 0, 2, 0}},
        {"a reference open gets none", O_RDONLY | HV_O_PREF, false, 0, NONE, false, {1, 0, 2, 0}},
        {"O_CREAT|O_EXCL of an existing file",
         O_RDWR | O_CREAT | O_EXCL,
         false,
         EEXIST,
         NONE,
         false,
         {1, 0, 2, 0}},
        {"O_CREAT alone opens it", O_RDONLY | O_CREAT, false, 0, SHARED, false, {1, 0, 3, 0}},
        {"a writer turns the readable clone writable",
         O_RDWR,
         false,
         0,
         SHARED,
         false,
         {1, 0, 3, 1}},
        {"a second writer shares it", O_WRONLY, false, 0, SHARED, false, {1, 0, 3, 2}},
    };
    hvvfso_t pseudo{};
    // Set by the NEW row, so that row must come before any SHARED one.
    int shared_fd = -1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        hvvfso_t fso;
        int fd = 7;
        bool psdo = false;
        // The conversion names its file only through the pseudo open's fso, so it passes a null
        // path. The string is a local so that c_str() stays valid during the call.
        const std::string path = r.convert ? "" : "/Shared/d/W.doc";
        ASSERT_EQ(open(r.convert ? nullptr : path.c_str(), r.flags, &fso, &fd, &psdo,
                       r.convert ? &pseudo : nullptr),
                  r.rc)
            << log_.text();
        EXPECT_EQ(psdo, r.psdo);
        switch (r.fd) {
        case NONE: EXPECT_EQ(fd, -1); break;
        case NEW:
            EXPECT_GT(fd, 0);
            shared_fd = fd;
            break;
        // Holds for the writers too: turning the clone writable must keep the descriptor number
        // that the earlier readers were given.
        case SHARED: EXPECT_EQ(fd, shared_fd); break;
        }
        EXPECT_EQ(counts(GW), r.counts);
        if (r.rc == 0) {
            EXPECT_EQ(hv_cfs_id_compare(&fso.fso_handle, &GW), 0);
            EXPECT_EQ(fso.fso_isdir, 0u);
        }
        // Kept for the conversion row, which hands it back as pfso.
        if (r.psdo)
            pseudo = fso;
    }
    EXPECT_EQ(gb_dfd(GW), shared_fd);
    // The writer's clone carries an SMB local id, the version it started
    // from as previous one; the data is the version's.
    EXPECT_TRUE(log_.has("became writeable clone"));
    // The version id is read from the buffer, since the writer's open replaced EW with a new local
    // id. The clone must now be found under the new id and no longer under EW.
    hv_gbinfo_t info{};
    ASSERT_NE(hv_getgbinfo_bygid(&GW, &info, 0, 0), nullptr);
    EXPECT_TRUE(hv_cfs_id_is_smbhigh(&info.gbin_eid));
    EXPECT_EQ(slurp(smbt(GW, info.gbin_eid)), "hello world");
    EXPECT_FALSE(exists(smbt(GW, EW)));
    EXPECT_EQ(slurp(std::string(hv_gctx->hvt_transient) + "/" + dpath(GW, EW)), "hello world")
        << "the cached data is never the clone";
}

// Calls hv_posix_open directly, first with no pseudo open and then with one whose handle belongs
// to no known file. Both must give EIO and leave no descriptor.
TEST_F(PosixOpen, ConversionNeedsItsPseudoOpen)
{
    hvvfso_t fso;
    int fd = 7;
    EXPECT_EQ(hv_posix_open(&vh_, &fso, &st_, &fd, "", O_RDONLY | HV_O_PSDO2IO, true, nullptr,
                            nullptr, nullptr, "smbd"),
              EIO);
    hvvfso_t ghost{};
    ghost.fso_handle = cloud_id(4040);
    EXPECT_EQ(hv_posix_open(&vh_, &fso, &st_, &fd, "", O_RDONLY | HV_O_PSDO2IO, true, &ghost,
                            nullptr, nullptr, "smbd"),
              EIO);
    EXPECT_EQ(fd, -1);
}

TEST_F(PosixOpen, CreatesTable)
{
    struct Row {
        const char *what;
        int level;
        int host_rc;
        int flags;
        int rc;
    };
    const Row rows[] = {
        {"viewer level refuses", HV_PERM_VIEWER, 0, O_RDWR | O_CREAT, EACCES},
        {"level unset is allowed", 0, 0, O_RDWR | O_CREAT, 0},
        {"editor, exclusive, engine bits and O_TRUNC in the flags", HV_PERM_EDITOR, 0,
         O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_DSYNC, 0},
        {"the host refuses", HV_PERM_EDITOR, EPERM, O_RDWR | O_CREAT, EPERM},
    };
    // Numbers the names New0.txt to New3.txt, so no row meets a file made by an earlier one.
    int n = 0;
    // The journal dump accumulates over the rows, so the expected number of upload records grows
    // with each successful create: 1 after the second row, 2 after the third.
    size_t journalled = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        set_perms(d_, (ov_u8)r.level);
        hvtest::posix_script().create_rc = r.host_rc;
        const std::string path = "/Shared/d/New" + std::to_string(n++) + ".txt";
        const auto before = tree(hv_gctx->hvt_smbtransient);
        // Zeroed so that a value other than 0 afterwards can only come from this create, and a
        // refused one must leave it 0.
        ctx_.ctx_hovrel.hv_utxid = 0;
        hvvfso_t fso;
        int fd = 7;
        ASSERT_EQ(open(path.c_str(), r.flags, &fso, &fd), r.rc) << log_.text();
        const std::string out = ulog_dump();
        if (r.rc != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(out.find(path), std::string::npos) << "nothing journalled";
            EXPECT_EQ(tree(hv_gctx->hvt_smbtransient), before);
            EXPECT_EQ(ctx_.ctx_hovrel.hv_utxid, 0u);
            if (r.rc == EACCES) {
                EXPECT_TRUE(log_.has("Create file " + path + " failed due to permissions"));
            }
            continue;
        }
        ASSERT_GT(fd, 0);
        const int fl = fcntl(fd, F_GETFL);
        // The third row asks for O_WRONLY and still gets a read-write descriptor.
        EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
        EXPECT_EQ(fl & O_DSYNC, 0) << "the engine's bits are not open flags";
        EXPECT_EQ(fso.fso_state, (ov_u32)HVV_FSO_LOCAL);
        EXPECT_EQ(fso.fso_pstate, (ov_u32)HVV_FSO_CLOUD);
        EXPECT_EQ(hv_cfs_id_compare(&fso.fso_phandle, &d_->fb_fid), 0);
        EXPECT_EQ(st_.st_size, 0u);
        EXPECT_NE(ctx_.ctx_hovrel.hv_utxid, 0u);
        size_t records = 0;
        for (size_t at = out.find("type UPLOAD_FILE"); at != std::string::npos;
             at = out.find("type UPLOAD_FILE", at + 1))
            records++;
        EXPECT_EQ(records, ++journalled) << "one upload record per create";
        EXPECT_NE(out.find(path), std::string::npos) << out;
        // The file is there for the next open, counted as one writer.
        EXPECT_EQ(counts(fso.fso_handle), (Counts{0, 0, 0, 1}));
        EXPECT_EQ(holds(fso.fso_handle), 0u) << "the open took over the create's hold";
        // The helper has already noted this handle; the second entry is harmless.
        opened_.push_back(fso.fso_handle);
        // Written through the descriptor and read back by path, which proves that the descriptor
        // refers to the file named by the returned handle and version.
        ASSERT_EQ(write(fd, "x", 1), 1);
        struct stat fst {};
        ASSERT_EQ(fstat(fd, &fst), 0);
        EXPECT_EQ(slurp(smbt(fso.fso_handle, fso.fso_version)), "x");
    }
    // Of the four rows, only the viewer one stops before the host. The row the host refuses counts
    // as asked, which gives 3.
    EXPECT_EQ(hvtest::posix_script().creates.size(), 3u) << "the refused level never asks the host";
}

// A read-only create keeps no clone: the opener gets what any first reader
// gets, a pseudo open, and its conversion clones the new, empty file.
TEST_F(PosixOpen, ReadOnlyCreateIsAPseudoOpenUntilConverted)
{
    set_perms(d_, HV_PERM_EDITOR);
    hvvfso_t fso;
    int fd = 7;
    bool psdo = false;
    ASSERT_EQ(open("/Shared/d/Ro.txt", O_RDONLY | O_CREAT, &fso, &fd, &psdo), 0) << log_.text();
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(psdo);
    EXPECT_EQ(counts(fso.fso_handle), (Counts{0, 1, 0, 0}));
    EXPECT_NE(ctx_.ctx_hovrel.hv_utxid, 0u);
    EXPECT_EQ(holds(fso.fso_handle), 0u);
    EXPECT_NE(ulog_dump().find("/Shared/d/Ro.txt"), std::string::npos)
        << "the create is journalled";

    hvvfso_t io;
    int iofd = 7;
    // The create's own fso serves as the pseudo open, and the count moves from psdo to readers.
    ASSERT_EQ(open(nullptr, O_RDONLY | HV_O_PSDO2IO, &io, &iofd, nullptr, &fso), 0) << log_.text();
    ASSERT_GT(iofd, 0);
    EXPECT_EQ(counts(fso.fso_handle), (Counts{0, 0, 1, 0}));
    struct stat fst {};
    ASSERT_EQ(fstat(iofd, &fst), 0);
    EXPECT_EQ(fst.st_size, 0);
}

TEST_F(PosixOpen, NamesUnderAnOpenFolder)
{
    const cfs_id_t did = d_->fb_fid;
    hvvfso_t fso;
    int fd = 7;
    ASSERT_EQ(open("W.doc", O_RDONLY, &fso, &fd, nullptr, nullptr, &did), 0) << log_.text();
    EXPECT_EQ(hv_cfs_id_compare(&fso.fso_handle, &GW), 0);
    // Folder path and name reaching 5000 bytes.
    const std::string longname(HVV_PATH_MAX - strlen("/Shared/d") - 1, 'n');
    // "/Shared/d" is 9 bytes, the slash 1 and the name 4990, together 5000, which is refused. One
    // byte less passes the length check and fails only because no such file exists.
    EXPECT_EQ(open(longname.c_str(), O_RDONLY, &fso, &fd, nullptr, nullptr, &did), ENAMETOOLONG);
    EXPECT_TRUE(log_.has("pathlen exceeds maxpath for " + text(did)));
    EXPECT_EQ(open(longname.substr(1).c_str(), O_RDONLY, &fso, &fd, nullptr, nullptr, &did),
              ENOENT);

    // A local folder whose id became the cloud's is found by its inode.
    const cfs_id_t cloud = cloud_id(80);
    // The folder has inode 555 but carries a cloud id, so the local id built from 555 below no
    // longer equals its id.
    hv_fbuf_t *l = env_.add(d_, "L", 555, 0, &cloud, true);
    ASSERT_NE(l, nullptr);
    hvcfflimage::List ll;
    ll.name = "L";
    ll.fid = cloud;
    ll.records = {hvcfflimage::file("X.txt", 81)};
    hvnstest::put(md("/shared/d/l/cffl"), ll.image());
    set_age(l, 0);
    // The cloud listing always fails, so X.txt can be found only through the cached listing put
    // above.
    host_->HvFSIListByFidCFS_C = [](hv_api_ctx *, cfs_cffl **, cfs_id *, bool, const char *,
                                    hv_paths *) -> ov_s64 { return ENOENT; };
    cfs_id_t local;
    hv_cfs_create_local_id(&local, 555);
    ASSERT_EQ(open("X.txt", O_RDONLY, &fso, &fd, nullptr, nullptr, &local, HVV_FSO_LOCAL), 0)
        << log_.text();
    const cfs_id_t x = cloud_id(81);
    EXPECT_EQ(hv_cfs_id_compare(&fso.fso_handle, &x), 0);
    // Not local: no second look.
    EXPECT_NE(open("X.txt", O_RDONLY, &fso, &fd, nullptr, nullptr, &local, HVV_FSO_CLOUD), 0);
}

TEST_F(PosixOpen, LeaseConflictSendsTheBreakAndCountsNothing)
{
    hvvfso_t first;
    int fd = -1;
    ASSERT_EQ(open("/Shared/d/W.doc", O_RDWR, &first, &fd), 0) << log_.text();
    const Counts before = counts(GW);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, HV_GFL_OPLOCK_BREAK_SIGNO);
    // Blocked before the fork so that the child inherits the mask. A break sent before the child
    // reaches sigtimedwait then stays pending instead of taking its default action.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        siginfo_t si;
        const struct timespec limit = {60, 0};
        // Exits with 0 only if the break arrives within 60 seconds. _exit keeps the child from
        // running the test program's exit handlers.
        _exit(sigtimedwait(&set, &si, &limit) == HV_GFL_OPLOCK_BREAK_SIGNO ? 0 : 1);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Writes a pid into the lease of W.doc as its holder, so that the break goes to the child.
    const auto set_holder = [](pid_t pid) {
        hv_gbpfb_lock_t lk{};
        ASSERT_NE(hv_getgbpfb_bygid(&lk, &GW, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
        lk.gbp_gb->gb_gfl->gfl_pid = pid;
        hv_putgbpfb(&lk);
    };
    set_holder(child);
    hvvfso_t fso;
    EXPECT_EQ(open("/Shared/d/W.doc", O_RDONLY, &fso, &fd), EAGAIN);
    EXPECT_EQ(fd, -1);
    int status = 0;
    // Also reaps the child. Until then its pid would still exist as a zombie, and signalling it
    // would succeed instead of giving the ESRCH expected below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The holder is gone: the open fails with the signal's error.
    EXPECT_EQ(open("/Shared/d/W.doc", O_RDONLY, &fso, &fd), ESRCH);
    EXPECT_EQ(counts(GW), before);
    // A reference open never conflicts.
    EXPECT_EQ(open("/Shared/d/W.doc", O_RDONLY | HV_O_PREF, &fso, &fd), 0);
    // Takes out the dead child's pid, which the system may give to another process.
    set_holder(-1);
}

TEST_F(PosixOpen, ParentNotCachedIsFetchedFromTheCloud)
{
    auto srv = cloudsrv::StartForClient();
    ASSERT_TRUE(srv);
    host_.use_cloud_listing(srv->BaseURL());
    ASSERT_EQ(srv->store().MakeFolder("/cloud").status, 201);
    ASSERT_EQ(srv->store().PutFile("/cloud/c.txt", "bytes").status, 201);
    // The expected handle is the id the server gave the file, so the test compares against the
    // server's own store.
    const auto node = srv->store().Find("/cloud/c.txt");
    ASSERT_TRUE(node);
    cfs_id_t want{};
    ASSERT_EQ(ov_uuid_parse(node->id.c_str(), want.id), 0);
    // The precondition of the test: with the parent already cached, the fetch wouldn't be
    // exercised.
    ASSERT_FALSE(cached("/cloud"));
    // A process-wide setting, so it is put back at the end.
    const auto saved_debug = ov_debug;
    ov_debug = 3;
    hvvfso_t fso;
    int fd = 7;
    bool psdo = false;
    ASSERT_EQ(open("/cloud/c.txt", O_RDONLY, &fso, &fd, &psdo), 0) << log_.text();
    EXPECT_TRUE(psdo);
    EXPECT_EQ(hv_cfs_id_compare(&fso.fso_handle, &want), 0);
    EXPECT_TRUE(cached("/cloud"));
    EXPECT_TRUE(log_.has("hv_posix_open: Parent of /cloud/c.txt not cached"));
    // A parent the cloud does not have either: the caching's error.
    EXPECT_EQ(open("/nowhere/c.txt", O_RDONLY, &fso, &fd), ENOENT);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(log_.has("no parent for path /nowhere/c.txt"));
    ov_debug = saved_debug;
}

// Every hostile path is refused before anything is looked up or made.
TEST_F(PosixOpen, HostilePathsAreRefused)
{
    const cfs_id_t did = d_->fb_fid;
    struct Row {
        const char *what;
        const char *path;
        bool at;  // relative to /Shared/d
        const char *share;
        int flags;
    };
    // Each path fails for its form or its share. The third row names the existing W.doc, so only
    // the share /Team can be the reason; in the second, "/a/../../b" goes down one level and up
    // two.
    const Row rows[] = {
        {"climbing out of an open folder", "../../..", true, nullptr, O_RDWR | O_CREAT},
        {"climbing above the root", "/a/../../b", false, nullptr, O_RDWR | O_CREAT},
        {"outside the share", "/Shared/d/W.doc", false, "/Team", O_RDWR},
        {"outside the share, creating", "/Private/n.txt", false, "/Shared", O_RDWR | O_CREAT},
        {"empty", "", false, nullptr, O_RDWR | O_CREAT},
        {"empty name under a folder", "", true, nullptr, O_RDWR | O_CREAT},
        {"empty component under a folder", "a//b", true, nullptr, O_RDWR | O_CREAT},
        {"empty component", "/Shared//d/W.doc", false, nullptr, O_RDWR},
        {"dot component", "/Shared/./d/W.doc", false, nullptr, O_RDWR},
        {"relative", "Shared/d/W.doc", false, nullptr, O_RDWR},
    };
    const std::string store = env_.store();
    const auto before = tree(store);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // vfs_share_path takes a writable pointer, so the string must own the buffer and outlive
        // the open. The pointer is cleared at the end of each pass, before the string goes.
        std::string share = r.share ? r.share : "/";
        vh_.vfs_share_path = share.data();
        hvvfso_t fso;
        int fd = 7;
        const int rc = open(r.path, r.flags, &fso, &fd, nullptr, nullptr, r.at ? &did : nullptr);
        EXPECT_TRUE(rc == EINVAL || rc == EACCES) << rc;
        EXPECT_EQ(fd, -1);
        vh_.vfs_share_path = nullptr;
    }
    // Compares the whole store, so a file or folder left anywhere in it by a refused create would
    // show.
    EXPECT_EQ(tree(store), before);
    EXPECT_TRUE(hvtest::posix_script().creates.empty());
}

}  // namespace
