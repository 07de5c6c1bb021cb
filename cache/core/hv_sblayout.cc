// The full open of the superblock, and the writers it calls: the fresh
// layout, the upgrade (also the rebuild when the journals were replaced), the
// pages they write and the hard links that tie the superblock to the journal
// files of mdfs.
//
// Everything is built in ".super.tmp" and published by one rename: a plain
// rename for a fresh layout, an atomic exchange with ".super" for an upgrade.
// Before that rename the new files, the journal files created in mdfs and
// ".super.tmp" itself are synced, and the store folder after it, so a crash
// leaves either the old superblock or the new one whole, its journals linked,
// plus at most a ".super.tmp" that the next open of either kind removes.
//
// States on disk:
//   no ".super"            -> fresh layout -> ".super" of HV_SB_VERSION
//   older ".super"         -> upgrade      -> new ".super", the old files in
//                                             ".super.tmp" until removed
//   both journal links 1   -> rebuild (the upgrade at the same version)
//
// The upgrade stops the process on every failure: until the exchange the old
// superblock is untouched, and the next full open tries again.
#include "hv_super_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Only the configuration's layout is used here, nothing of the journal code.
#include "hv_ctx.h"
#include "hv_jcfg.h"
#include "hv_journal.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

const hv_sbop_t &table() { return sbop[hv_gctx->hvt_sb_version]; }
const char *art_name(int idx) { return table().so_names[idx]; }

void close_art(hv_sbctx_t *c, int idx)
{
    if (c->sbc_artfd[idx] >= 0)
        ov_close(c->sbc_artfd[idx]);
    c->sbc_artfd[idx] = -1;
}

// Syncs a folder so that the names made in it survive a crash.
int sync_dir(int fd, const char *path)
{
    if (ov_fsync(fd) == 0)
        return 0;
    int err = errno;
    OV_ERROR(err, "fsync() on %s failed", path);
    return err;
}

// Checks the length and the header magics of an existing journal against its
// configuration; a journal whose first sector was never written (magic 0) has
// its length checked only.
int check_journal(int fd, const ov_statx_t &st, const char *name, const hv_jcfg_t &cfg)
{
    if (st.st_size != cfg.jcfg_len)
        OV_FATAL(EINVAL, "%s has invalid size. Super-block initialization failed.", name);
    ov_size sectsz = hv_gctx->hvt_sectsz;
    OV_ASSERT(sectsz >= sizeof(hv_jhdr_t));
    auto *sect = (ov_u8 *)ov_aligned_zmalloc(sectsz, sectsz);
    if (!sect) {
        OV_ERROR(ENOMEM,
                 "Failed to allocate memory for %s header while laying out super-block on disk",
                 name);
        return ENOMEM;
    }
    int rc = 0;
    ov_ssize n = ov_pread_full(fd, sect, sectsz, 0);
    if (n != (ov_ssize)sectsz) {
        rc = n < 0 ? errno : EIO;
        OV_ERROR(rc, "Failed to read header of %s while laying out super-block on disk", name);
    } else {
        hv_jhdr_t h;
        memcpy(&h, sect, sizeof(h));
        if (h.hdr_magic != 0)
            OV_ASSERT(h.hdr_rmagic == cfg.jcfg_rmagic && h.hdr_magic == cfg.jcfg_hmagic);
    }
    ov_aligned_free(sect);
    return rc;
}

}  // namespace

int hv_sb_touch_link_journal(hv_sbctx_t *sbctx, int idx)
{
    const char *name = art_name(idx);
    int mdfs = hv_gctx->hvt_mdfs_fd;
    int fd = ov_openat(mdfs, name, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        OV_ERROR(err, "openat() failed while creating super-block artifact %s", name);
        return err;
    }
    int err = 0;
    ov_statx_t st;
    if (ov_linkat(mdfs, name, sbctx->sbc_superfd, name, 0) != 0) {
        err = errno;
        OV_ERROR(err, "Creating hard link for %s from MDFS to temporary super-block failed", name);
    } else if (ov_fstatx(fd, &st) != 0) {
        err = errno;
        OV_ERROR(err, "fstat() failed while creating super-block artifact %s", name);
    }
    if (err != 0) {
        ov_close(fd);
        return err;
    }
    sbctx->sbc_artfd[idx] = fd;
    sbctx->sbc_artinum[idx] = st.st_ino;
    return 0;
}

int hv_sb_link_journal(hv_sbctx_t *sbctx, int idx, int fd, ov_u64 inum)
{
    const char *name = art_name(idx);
    (void)ov_unlinkat(sbctx->sbc_superfd, name, 0);
    if (ov_linkat(hv_gctx->hvt_mdfs_fd, name, sbctx->sbc_superfd, name, 0) != 0) {
        int err = errno;
        OV_ERROR(err, "Creating hard link for %s from mdfs to super-block failed", name);
        return err;
    }
    sbctx->sbc_artfd[idx] = fd;
    sbctx->sbc_artinum[idx] = inum;
    return 0;
}

int hv_sb_touch_link_journals(hv_sbctx_t *sbctx, const hv_jcfg_t *cfgs)
{
    int mdfs = hv_gctx->hvt_mdfs_fd;
    const char *uname = art_name(HV_SB_ULOG), *cname = art_name(HV_SB_CLOG);
    int ufd = -1, cfd = -1;
    bool created = false;  // a journal file is new in mdfs: its name must be synced
    int rc = 0;
    ov_statx_t ust, cst;

    auto fail = [&](int err) {
        // Every descriptor opened here goes: those the context kept already
        // and those not handed over yet.
        close_art(sbctx, HV_SB_ULOG);
        close_art(sbctx, HV_SB_CLOG);
        if (ufd >= 0)
            ov_close(ufd);
        if (cfd >= 0)
            ov_close(cfd);
        return err;
    };
    auto open_journal = [&](const char *name, int *fdp) {
        *fdp = ov_openat(mdfs, name, O_RDWR | O_CLOEXEC, 0);
        if (*fdp >= 0)
            return 0;
        int err = errno;
        OV_ERROR(err, "Failed to open %s while laying out super-block on disk.", name);
        return err;
    };

    if (ov_fstatxat(mdfs, uname, &ust) != 0) {
        if (errno != ENOENT) {
            rc = errno;
            OV_ERROR(rc, "fstatat() failed on %s while intitializing super-block", uname);
            return rc;
        }
        if ((rc = hv_sb_touch_link_journal(sbctx, HV_SB_ULOG)) != 0 ||
            (rc = hv_sb_touch_link_journal(sbctx, HV_SB_CLOG)) != 0)
            return fail(rc);
        created = true;
    } else {
        if ((rc = open_journal(uname, &ufd)) != 0)
            return fail(rc);
        if (ov_fstatxat(mdfs, cname, &cst) != 0) {
            if (errno != ENOENT) {
                rc = errno;
                OV_ERROR(rc, "fstatat() failed on %s while intitializing super-block", cname);
                return fail(rc);
            }
            if ((rc = hv_sb_link_journal(sbctx, HV_SB_ULOG, ufd, ust.st_ino)) != 0)
                return fail(rc);
            ufd = -1;  // kept by the context now
            if ((rc = hv_sb_touch_link_journal(sbctx, HV_SB_CLOG)) != 0)
                return fail(rc);
            created = true;
        } else {
            if ((rc = open_journal(cname, &cfd)) != 0)
                return fail(rc);
            // An empty user log was never started: the pair is taken as it is.
            if (ust.st_size != 0) {
                if ((rc = check_journal(ufd, ust, uname, cfgs[0])) != 0)
                    return fail(rc);
                if (cst.st_size != 0 && (rc = check_journal(cfd, cst, cname, cfgs[1])) != 0)
                    return fail(rc);
            }
            if ((rc = hv_sb_link_journal(sbctx, HV_SB_ULOG, ufd, ust.st_ino)) != 0)
                return fail(rc);
            ufd = -1;
            if ((rc = hv_sb_link_journal(sbctx, HV_SB_CLOG, cfd, cst.st_ino)) != 0)
                return fail(rc);
            cfd = -1;
        }
    }
    // A journal created here and linked into the new superblock must not
    // outlive a crash in the superblock alone, nor the other way round.
    if (created && (rc = sync_dir(mdfs, hv_gctx->hvt_mdfs)) != 0)
        return fail(rc);
    return 0;
}

int hv_sb_create_artifacts(hv_sbctx_t *sbctx, const hv_jcfg_t *cfgs)
{
    for (int i = HV_SB_HEADER; i <= HV_SB_HISTORY; i++) {
        const char *name = art_name(i);
        int fd = ov_openat(sbctx->sbc_superfd, name, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            int err = errno;
            OV_ERROR(err, "Failed to create super-block artifact %s", name);
            return err;
        }
        sbctx->sbc_artfd[i] = fd;
        ov_statx_t st;
        if (ov_fstatx(fd, &st) != 0)
            OV_FATAL(errno, "fstat() on super-block artifact %s during initialization", name);
        sbctx->sbc_artinum[i] = st.st_ino;
    }
    return hv_sb_touch_link_journals(sbctx, cfgs);
}

int hv_sb_init_history(hv_sbctx_t * /*sbctx*/) { return 0; }

int hv_sb_init_pflist(hv_sbctx_t *sbctx)
{
    alignas(8) ov_u8 page[HV_SB_PAGESZ] = {};
    auto *l = (hv_sbpflist_t *)page;
    l->sbp_lchdr.sblch_magic = HV_SB_PFL_MAGIC;
    l->sbp_lchdr.sblch_hinum = sbctx->sbc_artinum[HV_SB_HEADER];
    l->sbp_lchdr.sblch_oinum = sbctx->sbc_artinum[HV_SB_PFLIST];
    l->sbp_lchdr.sblch_ver = 1;
    l->sbp_lchdr.sblch_len = HV_SB_PAGESZ;
    l->sbp_pfhdr.sbph_esize = HV_SB_PFL_ESIZE;
    l->sbp_pfhdr.sbph_nent = 0;
    ov::WriteGuard g(&sbctx->sbc_artlk[HV_SB_PFLIST]);
    return hv_sb_write_page(sbctx, HV_SB_PFLIST, page);
}

namespace {

void set_inums(hv_sbhdr_t *h, const hv_sbctx_t *c)
{
    h->sbh_hdrinum = c->sbc_artinum[HV_SB_HEADER];
    h->sbh_pflinum = c->sbc_artinum[HV_SB_PFLIST];
    h->sbh_hisinum = c->sbc_artinum[HV_SB_HISTORY];
    h->sbh_uinum = c->sbc_artinum[HV_SB_ULOG];
    h->sbh_cinum = c->sbc_artinum[HV_SB_CLOG];
}

}  // namespace

int hv_sb_init_hdr(hv_sbctx_t *sbctx, ov_s64 sec, ov_s64 nsec, ov_u64 curevid)
{
    alignas(8) ov_u8 page[HV_SB_PAGESZ] = {};
    auto *h = (hv_sbhdr_t *)page;
    hv_sbchdr_t *c = &h->sbh_core;
    c->sbch_magic = HV_SB_MAGIC;
    ov_timespec ts = {sec, nsec};
    c->sbch_gen = ov_timespec2msec(&ts);
    c->sbch_ver = (ov_u16)hv_gctx->hvt_sb_version;
    c->sbch_ctime = c->sbch_mtime = c->sbch_batime = {sec, nsec};
    c->sbch_bitclock[0] = 1;
    c->sbch_eventid = curevid;
    c->sbch_fb_outxid = c->sbch_fb_yutxid = 1;
    c->sbch_pseq = 2;
    set_inums(h, sbctx);
    ov::WriteGuard g(&sbctx->sbc_artlk[HV_SB_HEADER]);
    return hv_sb_write_page(sbctx, HV_SB_HEADER, page);
}

int hv_sb_create_ondisk(hv_sbctx_t *sbctx, const hv_jcfg_t *cfgs, ov_u64 curevid)
{
    hv_ctx_t *g = hv_gctx;
    OV_INFO("Laying out fresh super-block with version: %d on disk", g->hvt_sb_version);
    // Through the umask, as every folder of the store is made.
    if (ov_mkdir(g->hvt_supertmp, 0777) != 0) {
        int err = errno;
        OV_ERROR(err, "Failed to create %s", g->hvt_supertmp);
        return err;
    }
    sbctx->sbc_superfd = ov_open_directory(g->hvt_supertmp, O_RDONLY | O_CLOEXEC);
    if (sbctx->sbc_superfd < 0) {
        int err = errno;
        OV_ERROR(err, "Failed to open %s", g->hvt_supertmp);
        return err;
    }
    int rc = hv_sb_create_artifacts(sbctx, cfgs);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to create super-block artifacts");
        return rc;
    }
    if ((rc = hv_sb_init_locks(sbctx)) != 0)
        return rc;
    if ((rc = hv_sb_init_history(sbctx)) != 0)
        return rc;
    if ((rc = hv_sb_init_pflist(sbctx)) != 0) {
        OV_ERROR(rc, "Failed to initialize super-block pflist on-disk");
        return rc;
    }
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    if ((rc = hv_sb_init_hdr(sbctx, now.tv_sec, now.tv_nsec, curevid)) != 0) {
        OV_ERROR(rc, "Failed to initialize super-block header on-disk");
        return rc;
    }
    // The names in the new folder must be durable before the folder is.
    if ((rc = sync_dir(sbctx->sbc_superfd, g->hvt_supertmp)) != 0)
        return rc;

    for (int i = 0; i < HV_SB_NART; i++)
        close_art(sbctx, i);
    ov_close(sbctx->sbc_superfd);
    sbctx->sbc_superfd = -1;
    for (int i = 0; i < sbctx->sbc_nlocks; i++)
        ov_deinit_rwlock(&sbctx->sbc_artlk[i]);
    sbctx->sbc_nlocks = 0;

    if ((rc = OV_CRASH_POINT(HV_SB_CRASH_LAYOUT_RENAME)) != 0)
        return rc;
    if (ov_rename(g->hvt_supertmp, g->hvt_super) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming %s to %s failed while initializing super-block", g->hvt_supertmp,
                 g->hvt_super);
        return rc;
    }
    return hv_sb_sync_store_dir();
}

int hv_sb_copy_pflist(hv_sbctx_t *sbctx, const ov_u8 *oldpfl)
{
    const auto *o = (const hv_sbpflist_t *)oldpfl;
    OV_ASSERT(o->sbp_lchdr.sblch_magic == HV_SB_PFL_MAGIC);
    OV_ASSERT(o->sbp_lchdr.sblch_ver >= 1);
    alignas(8) ov_u8 page[HV_SB_PAGESZ] = {};
    auto *l = (hv_sbpflist_t *)page;
    l->sbp_lchdr.sblch_magic = o->sbp_lchdr.sblch_magic;
    l->sbp_lchdr.sblch_ver = o->sbp_lchdr.sblch_ver;
    l->sbp_lchdr.sblch_hinum = sbctx->sbc_artinum[HV_SB_HEADER];
    l->sbp_lchdr.sblch_oinum = sbctx->sbc_artinum[HV_SB_PFLIST];
    l->sbp_lchdr.sblch_len = HV_SB_PAGESZ;
    l->sbp_pfhdr.sbph_esize = HV_SB_PFL_ESIZE;
    // The old list's buffer holds sblch_len bytes (at least a page) and the
    // new page holds 95 entries: a count beyond either cannot be copied.
    const ov_size fit = (HV_SB_PAGESZ - sizeof(hv_sbpflist_t)) / sizeof(hv_sbpflist_ent_t);
    ov_u32 n = o->sbp_pfhdr.sbph_nent;
    if (n > fit) {
        OV_ERROR(EOVERFLOW, "pflist of %u entries holds only %zu while upgrading super-block", n,
                 (size_t)fit);
        n = (ov_u32)fit;
    }
    l->sbp_pfhdr.sbph_nent = n;
    memcpy(l->sbp_entries, o->sbp_entries, n * sizeof(hv_sbpflist_ent_t));
    int rc = hv_sb_write_page(sbctx, HV_SB_PFLIST, page);
    if (rc != 0)
        OV_ERROR(rc, "pwrite() on temporary super-block pflist file failed");
    return rc;
}

int hv_sb_upgrade_pflist(hv_sbctx_t *sbctx, const ov_u8 *oldpfl)
{
    return oldpfl ? hv_sb_copy_pflist(sbctx, oldpfl) : hv_sb_init_pflist(sbctx);
}

int hv_sb_upgrade_hdr(hv_sbctx_t *sbctx, const ov_u8 *oldhdr, ov_u64 curevid)
{
    const auto *o = (const hv_sbchdr_t *)oldhdr;
    alignas(8) ov_u8 page[HV_SB_PAGESZ] = {};
    auto *h = (hv_sbhdr_t *)page;
    hv_sbchdr_t *c = &h->sbh_core;
    c->sbch_magic = HV_SB_MAGIC;
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    c->sbch_gen = ov_timespec2msec(&now);
    c->sbch_mtime = {now.tv_sec, now.tv_nsec};
    c->sbch_ver = (ov_u16)hv_gctx->hvt_sb_version;
    c->sbch_artcnt = (ov_u16)table().so_artcnt;
    c->sbch_batime = o->sbch_batime;
    c->sbch_ctime = o->sbch_ctime;
    memcpy(c->sbch_bitclock, o->sbch_bitclock, sizeof(c->sbch_bitclock));
    hv_sb_mark_bitclock(c);
    c->sbch_eventid = curevid != ~0ULL ? curevid : o->sbch_eventid;
    c->sbch_pseq = o->sbch_pseq;
    c->sbch_pseedver = o->sbch_pseedver;
    if (o->sbch_fb_outxid == 0 && o->sbch_fb_yutxid == 0) {
        c->sbch_fb_outxid = c->sbch_fb_yutxid = 1;
    } else {
        c->sbch_fb_outxid = o->sbch_fb_outxid;
        c->sbch_fb_yutxid = o->sbch_fb_yutxid;
    }
    set_inums(h, sbctx);
    int rc = hv_sb_write_page(sbctx, HV_SB_HEADER, page);
    if (rc != 0)
        OV_ERROR(rc, "pwrite() on temporary super-block header file failed");
    return rc;
}

int hv_sb_do_upgrade(hv_sbctx_t *sbctx, const ov_u8 *oldhdr, const ov_u8 *oldpfl,
                     const hv_jcfg_t *cfgs, ov_u64 curevid)
{
    hv_ctx_t *g = hv_gctx;
    int from = ((const hv_sbchdr_t *)oldhdr)->sbch_ver, to = g->hvt_sb_version;
    OV_INFO("Upgrading super-block from %d to %d", from, to);
    if (ov_mkdir(g->hvt_supertmp, 0777) != 0)
        OV_FATAL(errno, "Failed to create %s", g->hvt_supertmp);
    int tmpfd = ov_open_directory(g->hvt_supertmp, O_RDONLY | O_CLOEXEC);
    if (tmpfd < 0)
        OV_FATAL(errno, "Failed to open %s", g->hvt_supertmp);
    for (int i = HV_SB_HEADER; i <= HV_SB_HISTORY; i++) {
        const char *name = art_name(i);
        close_art(sbctx, i);
        int fd = ov_openat(tmpfd, name, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            OV_FATAL(errno, "Failed to touch artifact %s while upgrading super-block from %d -> %d",
                     name, from, to);
        sbctx->sbc_artfd[i] = fd;
        ov_statx_t st;
        if (ov_fstatx(fd, &st) != 0)
            OV_FATAL(
                errno,
                "fstat() on artifact %s in temporary super-block failed during %d -> %d upgrade",
                name, from, to);
        sbctx->sbc_artinum[i] = st.st_ino;
    }
    int rc = hv_sb_init_locks(sbctx);
    if (rc != 0)
        OV_FATAL(rc, "Failed to upgrade super-block %d -> %d", from, to);
    if ((rc = hv_sb_upgrade_pflist(sbctx, oldpfl)) != 0)
        OV_FATAL(rc, "Failed to upgrade artifact %s while upgrading super-block %d -> %d",
                 art_name(HV_SB_PFLIST), from, to);
    int oldfd = sbctx->sbc_superfd;
    sbctx->sbc_superfd = tmpfd;
    close_art(sbctx, HV_SB_ULOG);
    close_art(sbctx, HV_SB_CLOG);
    if ((rc = hv_sb_touch_link_journals(sbctx, cfgs)) != 0)
        OV_FATAL(rc, "Failed to create journals as part of super-block upgrade %d -> %d", from, to);
    if ((rc = hv_sb_upgrade_hdr(sbctx, oldhdr, curevid)) != 0)
        OV_FATAL(rc, "Failed to upgrade artifact %s while upgrading super-block from %d to %d",
                 art_name(HV_SB_HEADER), from, to);
    if ((rc = sync_dir(tmpfd, g->hvt_supertmp)) != 0)
        OV_FATAL(rc, "Failed to upgrade super-block %d -> %d", from, to);

    // Armed with an errno, the upgrade ends here as if the process had died:
    // the caller fails and the old superblock stays as it was.
    if ((rc = OV_CRASH_POINT(HV_SB_CRASH_UPGRADE_EXCHANGE)) != 0) {
        ov_close(oldfd);
        return rc;
    }
    if (ov_renameat2(AT_FDCWD, g->hvt_super, AT_FDCWD, g->hvt_supertmp, RENAME_EXCHANGE) != 0)
        OV_FATAL(errno,
                 "Rename-exchagning %s <-> %s failed while upgrading super-block from %d to %d",
                 g->hvt_super, g->hvt_supertmp, from, to);
    if ((rc = hv_sb_sync_store_dir()) != 0)
        OV_FATAL(rc, "Failed to upgrade super-block %d -> %d", from, to);
    ov_close(oldfd);
    hv_sb_cleanup_upgrade_state();
    return 0;
}

int hv_sb_init(hv_sbctx_t **sbctxp, const hv_jcfg_t *cfgs, ov_u64 curevid, ov_u16 *verp,
               ov_u8 *dl_pseed)
{
    hv_ctx_t *g = hv_gctx;
    *sbctxp = nullptr;
    hv_sbctx_t *c = nullptr;
    for (;;) {
        if (!(c = hv_sb_ctx_alloc()))
            return ENOMEM;
        hv_sb_cleanup_upgrade_state();
        c->sbc_superfd = ov_open_directory(g->hvt_super, O_RDONLY | O_CLOEXEC);
        if (c->sbc_superfd >= 0)
            break;
        int err = errno;
        if (err != ENOENT) {
            OV_ERROR(err, "cannot open %s", g->hvt_super);
            hv_sb_deinit(c, 1);
            return err;
        }
        // Laid out with this context, which is then discarded: the loop
        // opens what was laid out like any other superblock.
        int rc = hv_sb_create_ondisk(c, cfgs, curevid);
        hv_sb_deinit(c, 1);
        if (rc != 0) {
            OV_ERROR(rc, "cannot create %s", g->hvt_super);
            return rc;
        }
    }

    ov_u8 *hdr = nullptr, *pfl = nullptr;
    ov_u16 ver = 0;
    // The page reads take the artifact locks: make them before anything reads.
    int rc = hv_sb_init_locks(c);
    if (rc == 0)
        rc = hv_sb_get_hdr(c, &hdr);
    if (rc == ENOENT) {
        // A superblock folder without its header is damaged, not absent:
        // laying out a new one here would cut the store off its journals.
        rc = EINVAL;
        OV_ERROR(rc, "Invalid super-block on-disk state");
    }
    if (rc != 0)
        goto fail;
    if (((const hv_sbchdr_t *)hdr)->sbch_magic != HV_SB_MAGIC) {
        // Its version field is then no version: a page of another kind (or
        // garbage) of a low "version" must not be upgraded over.
        rc = EINVAL;
        OV_ERROR(rc, "Invalid super-block header magic 0x%llx",
                 (unsigned long long)((const hv_sbchdr_t *)hdr)->sbch_magic);
        goto fail;
    }
    (void)hv_sb_get_pflist(c, &pfl);  // only an upgrade needs it, and copes without
    ver = ((const hv_sbchdr_t *)hdr)->sbch_ver;
    if (ver > g->hvt_sb_version) {
        rc = EINVAL;
        OV_ERROR(rc, "Super-block version %d is newer than %d", ver, g->hvt_sb_version);
        goto fail;
    }
    if (ver == g->hvt_sb_version) {
        ov_statx_t ust, cst;
        if ((rc = hv_sb_stat_journal_links(c, &ust, &cst)) != 0)
            goto fail;
        if (ust.st_nlink == 1 && cst.st_nlink == 1) {
            // Both journals were replaced since this superblock was made.
            *dl_pseed = 1;
            if ((rc = hv_sb_do_upgrade(c, hdr, pfl, cfgs, curevid)) != 0)
                goto fail;
            if ((rc = hv_sb_validate(c)) != 0) {
                OV_ERROR(rc, "Super-block validation failed");
                goto fail;
            }
        } else {
            if ((rc = hv_sb_collect_artifacts(c, ust, cst, false)) != 0)
                goto fail;
            if ((rc = hv_sb_open_sb_files(c)) != 0) {
                OV_ERROR(rc, "Failed to open super-block files");
                goto fail;
            }
            if ((rc = hv_sb_validate(c)) != 0) {
                OV_ERROR(rc, "Super-block validation failed");
                goto fail;
            }
            if ((rc = hv_sb_update_hdr(c, ~0ULL, 0, 0)) != 0) {
                OV_ERROR(rc, "Failed to update super-block header on-disk as part of init");
                goto fail;
            }
        }
    } else {
        if ((rc = hv_sb_do_upgrade(c, hdr, pfl, cfgs, curevid)) != 0)
            goto fail;
        if ((rc = hv_sb_validate(c)) != 0) {
            OV_ERROR(rc, "Super-block validation failed");
            goto fail;
        }
        free(hdr);
        if ((rc = hv_sb_get_hdr(c, &hdr)) != 0)
            goto fail;
    }
    *verp = ((const hv_sbchdr_t *)hdr)->sbch_ver;
    free(hdr);
    free(pfl);
    *sbctxp = c;
    return 0;

fail:
    free(hdr);
    free(pfl);
    hv_sb_deinit(c, 1);
    return rc;
}
