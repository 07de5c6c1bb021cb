// Opening, reading, stamping and closing the superblock.
//
// Every access to an artifact page is a whole-page positioned read or write
// at offset 0 under that artifact's read-write lock (shared to read,
// exclusive to write); when both are needed the header lock comes first.
// The open artifacts' pages move only through hv_sb_read_page and
// hv_sb_write_page, the clock code included.
#include "hv_super_api.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_ctx.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// The row follows the engine's own superblock version, not the one stamped on disk, so hv_gctx
// must be set before any call here that names or counts artifacts.
const hv_sbop_t &table() { return sbop[hv_gctx->hvt_sb_version]; }
const char *art_name(int idx) { return table().so_names[idx]; }

}  // namespace

// Gives back a context with nothing open and no lock made, which hv_sb_deinit can already take.
// The caller owns it.
hv_sbctx_t *hv_sb_ctx_alloc(void)
{
    auto *c = (hv_sbctx_t *)calloc(1, sizeof(hv_sbctx_t));
    if (!c) {
        OV_ERROR(ENOMEM, "cannot create super-block context");
        return nullptr;
    }
    // Zero is a valid descriptor, so calloc's zeroes cannot stand for "not open". Without the -1
    // marks, hv_sb_deinit would close descriptor 0 when an open fails early.
    for (ov_s32 &fd : c->sbc_artfd)
        fd = -1;
    c->sbc_superfd = -1;
    return c;
}

// Makes the locks not yet made: the opens take them early, before their
// first page read, and the upgrade asks for them again.
int hv_sb_init_locks(hv_sbctx_t *c)
{
    // Starting at sbc_nlocks makes a repeated call safe for locks already made: with five made and
    // five in the table the loop does not run, and a larger table gets only the additional ones.
    for (int i = c->sbc_nlocks; i < table().so_artcnt; i++) {
        int rc = ov_init_rwlock(&c->sbc_artlk[i]);
        if (rc != 0) {
            OV_ERROR(rc, "cannot initialize super-block %s lock", art_name(i));
            return rc;
        }
        // Counted one by one, so that if the lock at index 3 fails, sbc_nlocks is 3 and
        // hv_sb_deinit destroys just locks 0 to 2.
        c->sbc_nlocks = i + 1;
    }
    return 0;
}

// Opens the names relative to sbc_superfd, which must be open already. After a failure the
// descriptors opened so far stay in the context, and the caller releases them through
// hv_sb_deinit.
int hv_sb_open_sb_files(hv_sbctx_t *c)
{
    for (int i = 0; i < table().so_artcnt; i++) {
        int fd = ov_openat(c->sbc_superfd, art_name(i), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            // Saved before the logging call, which may change errno.
            int err = errno;
            OV_ERROR(err, "Failed to open super-block %s file", art_name(i));
            return err;
        }
        c->sbc_artfd[i] = fd;
    }
    return 0;
}

namespace {

// Reads a whole page through a descriptor; a short read is an error.
int read_page(int fd, ov_u8 *page)
{
    ov_ssize n = ov_pread_full(fd, page, HV_SB_PAGESZ, 0);
    if (n < 0)
        return errno;
    // A short read is not a system error and leaves nothing useful in errno, so it gets a code of
    // its own.
    if (n != HV_SB_PAGESZ)
        return EIO;
    return 0;
}

}  // namespace

// Works only after hv_sb_open_sb_files has filled sbc_artfd. The earlier reads, hv_sb_get_hdr and
// hv_sb_get_pflist, open descriptors of their own for that reason.
int hv_sb_read_page(hv_sbctx_t *sbctx, int art, ov_u8 *page)
{
    return read_page(sbctx->sbc_artfd[art], page);
}

int hv_sb_write_page(hv_sbctx_t *sbctx, int art, const ov_u8 *page)
{
    int rc = hv_sb_write_page_nosync(sbctx, art, page);
    if (rc != 0)
        OV_ERROR(rc, "pwrite() on super-block %s file failed", art_name(art));
    // Synced even after a failed write, and a failed sync is a failure: the
    // caller is told the page is durable only when it is.
    int src = hv_sb_sync_page(sbctx, art);
    // The write error wins when both steps fail, since it came first; a sync error is reported
    // only after a good write.
    return rc != 0 ? rc : src;
}

int hv_sb_write_page_nosync(hv_sbctx_t *sbctx, int art, const ov_u8 *page)
{
    return ov_pwrite_full(sbctx->sbc_artfd[art], page, HV_SB_PAGESZ, 0);
}

int hv_sb_sync_page(hv_sbctx_t *sbctx, int art)
{
    if (ov_fsync(sbctx->sbc_artfd[art]) == 0)
        return 0;
    int rc = errno;
    OV_ERROR(rc, "fsync() on super-block %s file failed", art_name(art));
    return rc;
}

// Empties and removes the temporary superblock directory that an unfinished upgrade may have left.
// A missing directory is the normal case and returns at once; any other failure is fatal, because
// later steps count on the name being free.
void hv_sb_cleanup_upgrade_state(void)
{
    const char *tmp = hv_gctx->hvt_supertmp;
    int fd = ov_open_directory(tmp, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        OV_FATAL(errno, "Failed to check the upgrade status in cache area");
    }
    ov_dir_t *d = ov_fdopendir(fd);
    if (!d)
        OV_FATAL(errno, "fdoepndir() failed on %s", tmp);
    // A null from readdir means either the end or an error, and only errno tells them apart. It is
    // cleared before each call, as the unlink and the free in the loop body may have set it.
    errno = 0;
    while (ov_dirent_t *e = ov_readdir(d)) {
        bool dot = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
        // With flags 0 this removes files only, so a subdirectory in here would end in the fatal
        // branch.
        if (!dot && ov_unlinkat(fd, e->d_name, 0) != 0)
            OV_FATAL(errno, "Failed to cleanup %s/%s", tmp, e->d_name);
        free(e);
        errno = 0;
    }
    if (errno != 0)
        OV_FATAL(errno, "Failed to read %s", tmp);
    ov_closedir(d);
    if (ov_rmdir(tmp) != 0)
        OV_FATAL(errno, "Failed to cleanup %s/%s", tmp, ".");
    // Make the removal durable before anything is laid out in its place.
    (void)hv_sb_sync_store_dir();
}

int hv_sb_sync_store_dir(void)
{
    std::string parent(hv_gctx->hvt_super);
    size_t slash = parent.rfind('/');
    // The parent is cut from the path as text: "/a/b/.super" gives "/a/b", "/.super" gives "/",
    // and a bare ".super" gives ".".
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
    int fd = ov_open_directory(parent.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read here, before ov_close can overwrite it.
    int rc = fd < 0 || ov_fsync(fd) != 0 ? errno : 0;
    if (fd >= 0)
        ov_close(fd);
    if (rc != 0)
        OV_ERROR(rc, "fsync() on %s failed", parent.c_str());
    return rc;
}

// Reads the header through a descriptor of its own, since it runs before the artifacts are opened,
// but the header lock must exist by then. On success the caller owns the page and frees it; on
// failure *bufp stays null. Magic and version are not examined here, so comparing them is left to
// the caller.
int hv_sb_get_hdr(hv_sbctx_t *sbctx, ov_u8 **bufp)
{
    *bufp = nullptr;
    const char *name = art_name(HV_SB_HEADER);
    ov_rwlock_shared(&sbctx->sbc_artlk[HV_SB_HEADER]);
    int rc = 0;
    int fd = ov_openat(sbctx->sbc_superfd, name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to open super-block %s file to know version.", name);
    } else {
        auto *page = (ov_u8 *)calloc(1, HV_SB_PAGESZ);
        if (!page) {
            rc = ENOMEM;
            OV_ERROR(rc, "Failed to do memory allocation while reading super-block %s", name);
        } else if ((rc = read_page(fd, page)) != 0) {
            OV_ERROR(rc, "Failed to read super-block %s file to know version.", name);
            free(page);
        } else {
            *bufp = page;
        }
        ov_close(fd);
    }
    ov_rwunlock(&sbctx->sbc_artlk[HV_SB_HEADER]);
    return rc;
}

// Reads the first page, checks it, and only then trusts its length field to fetch the rest. On
// success the caller frees the buffer, which holds the whole list with its header; on failure
// *bufp stays null.
int hv_sb_get_pflist(hv_sbctx_t *sbctx, ov_u8 **bufp)
{
    *bufp = nullptr;
    // Superblock versions below 2 have no pinned-folder list to open.
    if (hv_gctx->hvt_sb_version < 2)
        return ENOENT;
    int fd = ov_openat(sbctx->sbc_superfd, art_name(HV_SB_PFLIST), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        OV_ERROR(err, "Failed to open pflist from super-block");
        return err;
    }
    int rc = 0;
    ov_rwlock_shared(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    auto *page = (ov_u8 *)calloc(1, HV_SB_PAGESZ);
    if (!page) {
        rc = ENOMEM;
        OV_ERROR(rc, "memory allocation failure while reading pflist from super-block");
    } else {
        ov_ssize n = ov_pread_full(fd, page, HV_SB_PAGESZ, 0);
        if (n != HV_SB_PAGESZ) {
            rc = n < 0 ? errno : EIO;
            OV_ERROR(rc, "Failed to read pflist from super-block");
        } else if ((rc = hv_sb_check_pflist(page)) == 0) {
            // The length counts bytes from the start of the file, header included. A value of
            // exactly one page means the first read already has everything; two pages means
            // growing the buffer and reading both.
            ov_u64 len = ((const hv_sblchdr_t *)page)->sblch_len;
            if (len < HV_SB_PAGESZ || len >= HV_SB_PFL_MAXLEN) {
                // Shorter than the page that holds its own header, or longer
                // than any list: the list cannot be read, and the open goes
                // on without it. A length of 0 must never reach realloc,
                // which would free the page.
                rc = EINVAL;
                OV_ERROR(rc, "Failed to read pflist from super-block: length %llu",
                         (unsigned long long)len);
            } else if (len != HV_SB_PAGESZ) {
                // Kept in a second pointer because a failed realloc leaves the old block
                // allocated, and the common exit below still has to free it through page.
                auto *big = (ov_u8 *)realloc(page, len);
                if (!big) {
                    rc = ENOMEM;
                    OV_ERROR(rc, "memory allocation failure while reading pflist from super-block");
                } else {
                    page = big;
                    // Reads again from offset 0 rather than just the tail. The shared lock has
                    // been held since the first read, so no writer that takes the lock can change
                    // the length in between.
                    n = ov_pread_full(fd, page, len, 0);
                    if (n != (ov_ssize)len) {
                        rc = n < 0 ? errno : EIO;
                        OV_ERROR(rc, "Failed to read pflist from super-block");
                    }
                }
            }
        }
    }
    ov_rwunlock(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    ov_close(fd);
    // Also reached when calloc failed; freeing null does nothing.
    if (rc != 0)
        free(page);
    else
        *bufp = page;
    return rc;
}

// Checks the header and then the list page of an open superblock, through the descriptors in the
// context. The two locks are taken one after the other and never together, and the one stack
// buffer serves both reads, so nothing from the header may be used after the second.
int hv_sb_validate(hv_sbctx_t *sbctx)
{
    ov_u8 page[HV_SB_PAGESZ];
    ov_rwlock_shared(&sbctx->sbc_artlk[HV_SB_HEADER]);
    int rc = hv_sb_read_page(sbctx, HV_SB_HEADER, page);
    ov_rwunlock(&sbctx->sbc_artlk[HV_SB_HEADER]);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to read super-block %s file", art_name(HV_SB_HEADER));
        return rc;
    }
    auto *h = (const hv_sbchdr_t *)page;
    // Older header versions pass here, unlike in hv_sb_cli_init, which wants an exact match. This
    // refusal is returned without a log line.
    if (h->sbch_magic != HV_SB_MAGIC || h->sbch_ver > hv_gctx->hvt_sb_version)
        return EINVAL;
    ov_rwlock_shared(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    rc = hv_sb_read_page(sbctx, HV_SB_PFLIST, page);
    ov_rwunlock(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to read pflist from super-block");
        return rc;
    }
    return hv_sb_check_pflist(page, true);
}

int hv_sb_check_pflist(const ov_u8 *page, bool older_ok)
{
    hv_sblchdr_t l;
    // Copied out because a plain byte pointer promises no alignment for the header's wider fields.
    memcpy(&l, page, sizeof(l));
    // With older_ok a version 0 page passes, as hv_sb_validate asks; hv_sb_get_pflist uses the
    // strict form and refuses that same page.
    if (l.sblch_magic == HV_SB_PFL_MAGIC && (older_ok ? l.sblch_ver <= 1 : l.sblch_ver == 1))
        return 0;
    OV_ERROR(EINVAL,
             "Failed to read pflist from super-block: damaged page (magic 0x%llx, version %u)",
             (unsigned long long)l.sblch_magic, (unsigned)l.sblch_ver);
    return EINVAL;
}

// Stamps the header with the current time and whichever values the caller supplies. ~0 for curevid
// and 0 for either transaction id mean "leave the stored value alone". With superblock version 0
// there is nothing to stamp, and that counts as success.
int hv_sb_update_hdr(hv_sbctx_t *sbctx, ov_u64 curevid, ov_u64 outxid, ov_u64 yutxid)
{
    if (hv_gctx->hvt_sb_version == 0)
        return 0;
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    // Held from the read to the end of the synced write. Releasing it between them would let two
    // updaters start from the same page, and the later write would undo the earlier one.
    ov::WriteGuard g(&sbctx->sbc_artlk[HV_SB_HEADER]);
    int rc = hv_sb_read_page(sbctx, HV_SB_HEADER, page);
    if (rc != 0) {
        OV_ERROR(rc, "pread() on super-block header file failed");
        return rc;
    }
    auto *h = (hv_sbchdr_t *)page;
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    // Every update replaces the generation with the wall-clock time in milliseconds: 5 s and
    // 250,000,000 ns become 5250. hv_sb_get_hvgen returns this value.
    h->sbch_gen = ov_timespec2msec(&now);
    h->sbch_mtime = {now.tv_sec, now.tv_nsec};
    // Changes only the page in memory, so it has to come before the write below.
    hv_sb_mark_bitclock(h);
    if (curevid != ~0ULL && curevid != h->sbch_eventid)
        h->sbch_eventid = curevid;
    if (outxid)
        h->sbch_fb_outxid = outxid;
    if (yutxid)
        h->sbch_fb_yutxid = yutxid;
    rc = hv_sb_write_page(sbctx, HV_SB_HEADER, page);
    return rc;
}

namespace {

// Reads the header page under the shared lock into `page`.
int read_header_shared(hv_sbctx_t *sbctx, ov_u8 *page)
{
    ov_rwlock_shared(&sbctx->sbc_artlk[HV_SB_HEADER]);
    int rc = hv_sb_read_page(sbctx, HV_SB_HEADER, page);
    // The caller has a private copy by now and can pick fields from it without the lock.
    ov_rwunlock(&sbctx->sbc_artlk[HV_SB_HEADER]);
    return rc;
}

}  // namespace

namespace {

// One header field read through the shared header lock: `absent` when the
// engine has no superblock version, `failed` (with *errp set) when the read
// fails.
template <typename T, typename Get>
T header_field(hv_sbctx_t *sbctx, int *errp, T absent, T failed, const char *what, Get get)
{
    // Cleared first, so a caller that passes errp can tell a real value, or an absent superblock,
    // from a failed read even when the returned numbers are equal.
    if (errp)
        *errp = 0;
    if (hv_gctx->hvt_sb_version == 0)
        return absent;
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    int rc = read_header_shared(sbctx, page);
    if (rc != 0) {
        OV_ERROR(rc, "pread() failed on super-block header while %s", what);
        if (errp)
            *errp = rc;
        return failed;
    }
    return get(*(const hv_sbchdr_t *)page);
}

}  // namespace

// Answers 0 both without a superblock version and after a failed read; only *errp separates the
// two.
ov_u64 hv_sb_get_hvgen(hv_sbctx_t *sbctx, int *errp)
{
    return header_field<ov_u64>(sbctx, errp, 0, 0, "getting hvgen",
                                [](const hv_sbchdr_t &h) { return h.sbch_gen; });
}

ov_u16 hv_sb_get_ver(hv_sbctx_t *sbctx, int *errp)
{
    return header_field<ov_u16>(sbctx, errp, 0, 0, "getting version",
                                [](const hv_sbchdr_t &h) { return h.sbch_ver; });
}

// Here ~0, not 0, is the answer for both "no superblock version" and "read failed", with *errp set
// only for the second.
ov_u64 hv_sb_get_pseq(hv_sbctx_t *sbctx, int *errp)
{
    return header_field<ov_u64>(sbctx, errp, ~0ULL, ~0ULL, "setting pseq",
                                [](const hv_sbchdr_t &h) { return h.sbch_pseq; });
}

// Returns the errno itself instead of going through header_field, as the value is handed back by
// pointer. *idp is written only on success.
int hv_sb_get_pseed_version(hv_sbctx_t *sbctx, cfs_id_t *idp)
{
    if (hv_gctx->hvt_sb_version == 0)
        return ENOENT;
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    int rc = read_header_shared(sbctx, page);
    if (rc != 0) {
        OV_ERROR(rc, "pread() failed on super-block header while setting pseed version");
        return rc;
    }
    *idp = ((const hv_sbchdr_t *)page)->sbch_pseedver;
    return 0;
}

int hv_sb_stat_journal_links(hv_sbctx_t *c, ov_statx_t *ust, ov_statx_t *cst)
{
    // The second query is skipped when the first fails, so errno below belongs to the query that
    // failed.
    if (ov_fstatxat(c->sbc_superfd, art_name(HV_SB_ULOG), ust) == 0 &&
        ov_fstatxat(c->sbc_superfd, art_name(HV_SB_CLOG), cst) == 0)
        return 0;
    int rc = errno;
    OV_ERROR(rc, "cannot query the journal links of the super-block");
    return rc;
}

int hv_sb_collect_artifacts(hv_sbctx_t *c, const ov_statx_t &ust, const ov_statx_t &cst,
                            bool any_link)
{
    // One bit per artifact found. With five artifacts the full mask is 31; a journal that fails
    // the link test, or a file that cannot be queried, leaves its bit clear and the final
    // comparison fails.
    unsigned bits = 0;
    if (any_link || ust.st_nlink == 2) {
        c->sbc_artinum[HV_SB_ULOG] = ust.st_ino;
        bits |= 1u << HV_SB_ULOG;
    }
    if (any_link || cst.st_nlink == 2) {
        c->sbc_artinum[HV_SB_CLOG] = cst.st_ino;
        bits |= 1u << HV_SB_CLOG;
    }
    for (int i = HV_SB_HEADER; i <= HV_SB_HISTORY; i++) {
        ov_statx_t st;
        // A failed query is not reported by itself; the missing bit turns it into EINVAL at the
        // end.
        if (ov_fstatxat(c->sbc_superfd, art_name(i), &st) == 0) {
            c->sbc_artinum[i] = st.st_ino;
            bits |= 1u << i;
        }
    }
    if (bits == (1u << HV_SB_NART) - 1)
        return 0;
    OV_ERROR(EINVAL, "Invalid super-block on-disk state");
    return EINVAL;
}

// Opens an existing superblock for the command line without creating, upgrading or rebuilding one.
// The checks run from cheap to binding: locks, header version, journal links, inode numbers, and
// the read-write descriptors last. *sbctxp and *verp are set only on success, after which the
// caller owns the context and releases it with hv_sb_deinit.
int hv_sb_cli_init(hv_sbctx_t **sbctxp, ov_u16 *verp)
{
    *sbctxp = nullptr;
    hv_sbctx_t *c = hv_sb_ctx_alloc();
    if (!c)
        return ENOMEM;
    hv_sb_cleanup_upgrade_state();

    // Null from the start, because the failure exit frees both whatever step was reached.
    ov_u8 *hdr = nullptr, *pfl = nullptr;
    int rc = 0;
    c->sbc_superfd = ov_open_directory(hv_gctx->hvt_super, O_RDONLY | O_CLOEXEC);
    if (c->sbc_superfd < 0) {
        rc = errno;
        OV_ERROR(rc, "cannot open super-block directory");
        goto fail;
    }
    // The page reads take the artifact locks: make them before anything reads.
    if ((rc = hv_sb_init_locks(c)) != 0)
        goto fail;
    if ((rc = hv_sb_get_hdr(c, &hdr)) != 0)
        goto fail;
    (void)hv_sb_get_pflist(c, &pfl);  // only an upgrade would need it
    if (((hv_sbchdr_t *)hdr)->sbch_ver != hv_gctx->hvt_sb_version) {
        rc = ENOTSUP;
        OV_ERROR(rc, "Super-block upgrade is not supported from cli");
        goto fail;
    }
    {
        ov_statx_t ust, cst;
        if ((rc = hv_sb_stat_journal_links(c, &ust, &cst)) != 0)
            goto fail;
        // A count of 1 means the journal has lost its second name. Counts of 1 and 1 are refused
        // here, while 2 and 1 go on.
        if (ust.st_nlink == 1 && cst.st_nlink == 1) {
            // Both journals were replaced since this superblock was made;
            // only a full start-up may rebuild it.
            rc = ESTALE;
            OV_ERROR(rc, "Super-block does not belong to the journals of this store");
            goto fail;
        }
        // A mix of link counts is accepted here: this open writes nothing.
        if ((rc = hv_sb_collect_artifacts(c, ust, cst, true)) != 0)
            goto fail;
    }
    if ((rc = hv_sb_open_sb_files(c)) != 0) {
        OV_ERROR(rc, "Failed to open super-block files");
        goto fail;
    }
    *verp = ((hv_sbchdr_t *)hdr)->sbch_ver;
    free(hdr);
    free(pfl);
    *sbctxp = c;
    return 0;

fail:
    free(hdr);
    free(pfl);
    // Handles a context at any stage: descriptors still at -1 are skipped and only the locks
    // counted in sbc_nlocks are destroyed.
    hv_sb_deinit(c, 1);
    return rc;
}

// Releases descriptors, locks and the context itself. The second argument has no effect, so the
// files on disk stay. No thread may hold or wait for an artifact lock at this point, and the
// pointer is dead afterwards. Null is accepted.
void hv_sb_deinit(hv_sbctx_t *sbctx, int /*cleanup_ondisk*/)
{
    if (!sbctx)
        return;
    for (int i = 0; i < HV_SB_NART; i++)
        if (sbctx->sbc_artfd[i] >= 0)
            ov_close(sbctx->sbc_artfd[i]);
    for (int i = 0; i < sbctx->sbc_nlocks; i++)
        ov_deinit_rwlock(&sbctx->sbc_artlk[i]);
    if (sbctx->sbc_superfd >= 0)
        ov_close(sbctx->sbc_superfd);
    free(sbctx);
}
