// The engine context and the store's directory layout.
#include "hv_ctx.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ov_logging_common.h"
#include "ov_sys.h"

// Creates, fills and releases the one engine context behind hv_gctx, and lays out the store's
// folders on disk. hv_ctx_alloc has to run first, because the other functions reach their state
// through hv_gctx. hv_init_path_str_ctx then builds the path strings, and hv_init_mkdir_fd_ctx
// uses them to create and open the folders and to set the lost+found link. hv_init_cfs_ctx is
// independent of those two and copies the cloud strings. A step that fails returns an errno and
// leaves its earlier results in the context, where hv_ctx_free finds and releases them.
hv_ctx_t *hv_gctx = nullptr;
hv_cfstat_t hv_mdstat_global;

void hv_get_ev_delays(hv_ev_delay_info_t *out)
{
    // The three settings are copied as one set under their lock, so they belong together. The
    // context must exist: there is no null test here.
    ov::LockGuard g(&hv_gctx->hvt_ev_info_lock);
    *out = hv_gctx->hvt_ev_info;
}

ov_s32 hv_get_opmode(void)
{
    // The mode is read before the guard lets go. It is a snapshot and may have changed by the time
    // the caller acts on it.
    ov::LockGuard g(&hv_gctx->hvt_lock);
    return hv_gctx->hvt_health.hvh_opmode;
}
ov_s32 hv_inited = 0;
// Both hooks are null until they are installed, so a call through them needs a null test first.
void (*hv_journaling_deinit_hook)(void) = nullptr;
void (*hv_logq_drain_hook)(void) = nullptr;

const char *const hv_build_const_version = "100.0.0.150";
const char *const hv_build_const_build_type = "prod";
const char *const hv_build_const_build_os = "Darwin";
// The literals are joined at compile time, so this is the moment this source file was compiled,
// not the moment the program was linked.
const char *const hv_build_const_build_date = __DATE__ " " __TIME__;
#ifndef HV_GIT_HASH
// The fallbacks apply only when the build defines no value of its own, so the strings below are
// never null.
#define HV_GIT_HASH "unknown"
#endif
#ifndef HV_BUILD_HOST
#define HV_BUILD_HOST "unknown"
#endif
#ifndef HV_BUILD_USER
#define HV_BUILD_USER "unknown"
#endif
const char *const hv_build_const_git_hash = HV_GIT_HASH;
const char *const hv_build_const_build_host = HV_BUILD_HOST;
const char *const hv_build_const_build_user = HV_BUILD_USER;

namespace {

// Formats parent/name into the fixed path buffer and copies it to the heap.
// A path that does not fit is refused rather than cut: a cut path would name
// another folder.
int make_path(char **dst, const char *parent, const char *name)
{
    char buf[HV_CTX_PATHBUF];
    int n = snprintf(buf, sizeof(buf), "%s/%s", parent, name);
    // snprintf returns the length without the terminator, so a result equal to the buffer size is
    // already too long. With 128 bytes, 127 characters fit. The longest suffix built here is
    // "/mdfs/smbtransient" with 18 characters, so a store root may have at most 109.
    if (n < 0 || (size_t)n >= sizeof(buf)) {
        OV_ERROR(ENAMETOOLONG, "store path too long for %s/%s", parent, name);
        return ENAMETOOLONG;
    }
    *dst = strdup(buf);
    // A failed copy must not come back as 0, so ENOMEM stands in when errno is not set.
    if (!*dst)
        return errno ? errno : ENOMEM;
    return 0;
}

int make_dir(const char *path)
{
    // A folder that already exists counts as success, which lets start-up run again on an existing
    // store.
    if (ov_mkdir(path, 0777) != 0 && errno != EEXIST) {
        // errno is saved before logging, since the logging call may change it.
        int err = errno;
        OV_ERROR(err, "cannot create %s", path);
        return err;
    }
    return 0;
}

int open_dir(ov_s32 *fd, const char *path)
{
    int d = ov_open_directory(path, O_RDONLY | O_CLOEXEC);
    if (d < 0) {
        int err = errno;
        OV_ERROR(err, "cannot open %s", path);
        return err;
    }
    *fd = d;
    return 0;
}

// The link mdfs/lost+found must lead to this store's lost+found/mdfs. A link
// that leads elsewhere (or nowhere) would send later walks into another tree,
// so it is replaced atomically; a right one is left untouched.
int make_lf_link(hv_ctx_t *c)
{
    // Needs hvt_mdfs_fd and hvt_lf_mdfs_fd open, so it runs after the folders have been opened.
    const char *name = HV_LOSTFOUND;
    ov_statx_t want, have;
    if (ov_fstatx(c->hvt_lf_mdfs_fd, &want) != 0) {
        int err = errno;
        OV_ERROR(err, "Couldn't create a symbolic link to lost+found");
        return err;
    }
    // Device and inode are compared rather than path text, so a link that reaches the right folder
    // by another spelling is accepted. A failed lookup falls through to the code that creates or
    // replaces the link.
    if (ov_statxat(c->hvt_mdfs_fd, name, &have) == 0 && have.st_dev == want.st_dev &&
        have.st_ino == want.st_ino)
        return 0;

    // The link gets the resolved absolute path, so it does not depend on the working directory or
    // on how the store root was spelled.
    char target[PATH_MAX];
    if (!ov_realpath(c->hvt_lf_mdfs, target)) {
        int err = errno;
        OV_ERROR(err, "Couldn't create a symbolic link to lost+found");
        return err;
    }
    ov_statx_t lst;
    bool exists = ov_fstatxat(c->hvt_mdfs_fd, name, &lst) == 0;
    if (!exists) {
        if (ov_symlinkat(target, c->hvt_mdfs_fd, name) == 0)
            return 0;
        int err = errno;
        OV_ERROR(err, "Couldn't create a symbolic link to lost+found");
        return err;
    }
    if (S_ISDIR(lst.st_mode)) {
        // A real folder in its place may hold data: never replace it.
        OV_ERROR(EEXIST, "Couldn't create a symbolic link to lost+found");
        return EEXIST;
    }
    // The new link is made under a temporary name and renamed over the old one, so the name is
    // never missing in between. The process id keeps two running processes from choosing the same
    // temporary name.
    char tmp[64];
    snprintf(tmp, sizeof(tmp), ".lost+found.%d.tmp", (int)ov_getpid());
    // Clears a leftover of the same name, which would make the symlink call fail with EEXIST.
    // Finding nothing to remove is the normal case, so the result is ignored.
    ov_unlinkat(c->hvt_mdfs_fd, tmp, 0);
    if (ov_symlinkat(target, c->hvt_mdfs_fd, tmp) != 0 ||
        ov_renameat(c->hvt_mdfs_fd, tmp, c->hvt_mdfs_fd, name) != 0) {
        // The cause is saved first because the clean-up below may overwrite errno.
        int err = errno;
        ov_unlinkat(c->hvt_mdfs_fd, tmp, 0);
        OV_ERROR(err, "Couldn't create a symbolic link to lost+found");
        return err;
    }
    // The rename changed the folder itself, so it is the folder that is synced.
    ov_fsync(c->hvt_mdfs_fd);
    OV_WARN("replaced %s/%s: it did not lead to %s", c->hvt_mdfs, name, target);
    return 0;
}

}  // namespace

// Call once per context: each step overwrites its string pointer without freeing an earlier one.
int hv_init_path_str_ctx(const char *cache)
{
    hv_ctx_t *c = hv_gctx;
    int err;
    const struct {
        char **dst;
        const char *parent;
        const char *name;
    } steps[] = {
        {&c->hvt_mdfs, cache, HV_MDFS},         {&c->hvt_dcfs, cache, HV_DCFS},
        {&c->hvt_blkfs, cache, HV_BLKFS},       {&c->hvt_attrfs, cache, HV_ATTRFS},
        {&c->hvt_lns, cache, HV_LNS},           {&c->hvt_sns, cache, HV_SNS},
        {&c->hvt_lf, cache, HV_LOSTFOUND},      {&c->hvt_super, cache, HV_SUPER},
        {&c->hvt_supertmp, cache, HV_SUPERTMP},
    };
    for (const auto &s : steps)
        if ((err = make_path(s.dst, s.parent, s.name)) != 0)
            return err;
    // The rest hang under paths made above.
    const struct {
        char **dst;
        char **parent;
        const char *name;
    } nested[] = {
        {&c->hvt_purgatory, &c->hvt_mdfs, HV_PURGATORY},
        {&c->hvt_orphanage, &c->hvt_mdfs, HV_ORPHANAGE},
        {&c->hvt_stage, &c->hvt_mdfs, HV_STAGE},
        {&c->hvt_evict_stage, &c->hvt_mdfs, HV_EVICT_STAGE},
        {&c->hvt_lf_mdfs, &c->hvt_lf, HV_MDFS},
        {&c->hvt_transient, &c->hvt_mdfs, HV_TRANSIENT},
        {&c->hvt_smbtransient, &c->hvt_mdfs, HV_SMBTRANSIENT},
        {&c->hvt_eidmaps, &c->hvt_mdfs, HV_EIDMAPS},
        {&c->hvt_lf_dcfs, &c->hvt_lf, HV_DCFS},
        {&c->hvt_lf_blkfs, &c->hvt_lf, HV_BLKFS},
    };
    for (const auto &s : nested)
        if ((err = make_path(s.dst, *s.parent, s.name)) != 0)
            return err;
    return 0;
}

int hv_init_mkdir_fd_ctx(void)
{
    hv_ctx_t *c = hv_gctx;
    int err;
    c->hvt_mdfs_fd = c->hvt_dcfs_fd = -1;
    c->hvt_lf_mdfs_fd = c->hvt_lf_dcfs_fd = c->hvt_lf_blkfs_fd = -1;

    // Order matters: mdfs comes before the folders under it, and hvt_lf before its three
    // subfolders. A child listed ahead of its parent could not be created in a new store.
    const char *dirs[] = {
        c->hvt_mdfs,        c->hvt_transient, c->hvt_smbtransient, c->hvt_lf,        c->hvt_lf_mdfs,
        c->hvt_lf_dcfs,     c->hvt_lf_blkfs,  c->hvt_dcfs,         c->hvt_blkfs,     c->hvt_attrfs,
        c->hvt_lns,         c->hvt_sns,       c->hvt_purgatory,    c->hvt_orphanage, c->hvt_stage,
        c->hvt_evict_stage, c->hvt_eidmaps};
    for (const char *d : dirs)
        if ((err = make_dir(d)) != 0)
            return err;

    const struct {
        ov_s32 *fd;
        const char *path;
    } opens[] = {
        {&c->hvt_mdfs_fd, c->hvt_mdfs},
        {&c->hvt_trans_fd, c->hvt_transient},
        {&c->hvt_smbtrans_fd, c->hvt_smbtransient},
        {&c->hvt_dcfs_fd, c->hvt_dcfs},
        {&c->hvt_blkfs_fd, c->hvt_blkfs},
        {&c->hvt_attrfs_fd, c->hvt_attrfs},
        {&c->hvt_lns_fd, c->hvt_lns},
        {&c->hvt_sns_fd, c->hvt_sns},
        {&c->hvt_purge_fd, c->hvt_purgatory},
        {&c->hvt_orphan_fd, c->hvt_orphanage},
        {&c->hvt_stage_fd, c->hvt_stage},
        {&c->hvt_evict_stage_fd, c->hvt_evict_stage},
        {&c->hvt_lf_mdfs_fd, c->hvt_lf_mdfs},
        {&c->hvt_lf_dcfs_fd, c->hvt_lf_dcfs},
        {&c->hvt_lf_blkfs_fd, c->hvt_lf_blkfs},
        {&c->hvt_eidmap_fd, c->hvt_eidmaps},
    };
    // Stops at the first failure. Descriptors opened so far stay in the context, and those not
    // reached still hold -1, so hv_ctx_free closes exactly the open ones.
    for (const auto &o : opens)
        if ((err = open_dir(o.fd, o.path)) != 0)
            return err;
    return make_lf_link(c);
}

int hv_init_cfs_ctx(const char *cfsurl, const char *wgid, const char *otoken)
{
    hv_ctx_t *c = hv_gctx;
    // A null argument is stored as an empty string, so after success all three fields are
    // non-null.
    if (!(c->hvt_cfsurl = strdup(cfsurl ? cfsurl : ""))) {
        OV_ERROR(ENOMEM, "cannot allocate cfsurl: %s", cfsurl);
        return ENOMEM;
    }
    if (!(c->hvt_wgid = strdup(wgid ? wgid : ""))) {
        OV_ERROR(ENOMEM, "cannot allocate wgid: %s", wgid);
        return ENOMEM;
    }
    if (!(c->hvt_otoken = strdup(otoken ? otoken : ""))) {
        // Unlike the two messages above, this one leaves out the value, which keeps the token out
        // of the log.
        OV_ERROR(ENOMEM, "cannot allocate the access token");
        return ENOMEM;
    }
    return 0;
}

namespace {

// The descriptors of the store's folders; -1 while a folder is not open.
std::array<ov_s32 *, 16> area_fds(hv_ctx_t *c)
{
    // hv_ctx_alloc and hv_ctx_free both walk this list, so a new descriptor has to be added here.
    // The array size must match the entries: a larger size would leave null pointers that both
    // loops dereference.
    return {&c->hvt_mdfs_fd,   &c->hvt_dcfs_fd,        &c->hvt_blkfs_fd,   &c->hvt_attrfs_fd,
            &c->hvt_lns_fd,    &c->hvt_sns_fd,         &c->hvt_purge_fd,   &c->hvt_orphan_fd,
            &c->hvt_stage_fd,  &c->hvt_evict_stage_fd, &c->hvt_trans_fd,   &c->hvt_smbtrans_fd,
            &c->hvt_eidmap_fd, &c->hvt_lf_mdfs_fd,     &c->hvt_lf_dcfs_fd, &c->hvt_lf_blkfs_fd};
}

}  // namespace

hv_ctx_t *hv_ctx_alloc(void)
{
    auto *c = (hv_ctx_t *)calloc(1, sizeof(hv_ctx_t));
    if (!c) {
        OV_ERROR(ENOMEM, "cannot allocate %jd bytes for hovrel context",
                 (intmax_t)sizeof(hv_ctx_t));
        return nullptr;
    }
    // calloc left these at 0, which is a valid descriptor number. Without this loop, freeing a
    // partly started context would close descriptor 0.
    for (ov_s32 *fd : area_fds(c))
        *fd = -1;
    // calloc runs no constructors, so the atomics are constructed in place before use.
    new (&c->hvt_seqno) std::atomic<ov_u64>(0);
    new (&c->hvt_gbgen) std::atomic<ov_u64>(0);
    ov_init_lock(&c->hvt_lock);
    ov_init_lock(&c->hvt_ev_info_lock);
    {
        ov::LockGuard g(&c->hvt_ev_info_lock);
        c->hvt_ev_info = {HV_EV_TIME_DELTA_DEFAULT, HV_EV_CHECK_INTERVAL_DEFAULT,
                          HV_EV_CLEAN_INTERVAL_DEFAULT};
    }
    ov_init_lock(&c->hvt_lf_lock);
    // The queues are made usable here so that every shut-down path can empty
    // them, whatever part of start-up ran.
    hv_txnq_init_queue(&c->hvt_utxnq, "UTXNQ");
    hv_txnq_init_queue(&c->hvt_cltxnq, "CLTXNQ");
    hv_txnq_init_queue(&c->hvt_putxnq, "PUTXNQ");
    hv_txnq_init_queue(&c->hvt_freetxnq, "FREETXNQ");
    hv_rcvry_list_init(&c->hvt_xattrhd);
    // Published last, when the locks, queues and defaults are ready.
    hv_gctx = c;
    return c;
}

void hv_ctx_free(void)
{
    // No lock is taken on the context as a whole, so other threads must have stopped using it.
    // Calling again after a free is harmless because hv_gctx is null by then.
    hv_ctx_t *c = hv_gctx;
    if (!c)
        return;
    hv_txnq_deinit_queue(&c->hvt_utxnq, 0);
    hv_txnq_deinit_queue(&c->hvt_cltxnq, 0);
    hv_txnq_deinit_queue(&c->hvt_putxnq, 0);
    hv_txnq_deinit_queue(&c->hvt_freetxnq, 0);
    hv_rcvry_list_free(&c->hvt_xattrhd);
    // The head moves to the next record before the current one is freed, as the link lies inside
    // the freed memory.
    while (hv_indiff_fb_t *n = c->hvt_indiff) {
        c->hvt_indiff = n->hvf_next;
        free(n);
    }

    char **strings[] = {
        &c->hvt_lf_mdfs,     &c->hvt_lf_dcfs,   &c->hvt_lf_blkfs,     &c->hvt_mdfs,
        &c->hvt_dcfs,        &c->hvt_blkfs,     &c->hvt_attrfs,       &c->hvt_lns,
        &c->hvt_sns,         &c->hvt_purgatory, &c->hvt_orphanage,    &c->hvt_stage,
        &c->hvt_evict_stage, &c->hvt_transient, &c->hvt_eidmaps,      &c->hvt_lf,
        &c->hvt_super,       &c->hvt_supertmp,  &c->hvt_smbtransient, &c->hvt_cfsurl,
        &c->hvt_otoken,      &c->hvt_wgid,      &c->hvt_hvdevid};
    // Strings that were never made are null from calloc, and free accepts null.
    for (char **s : strings) {
        free(*s);
        *s = nullptr;
    }
    for (ov_s32 *fd : area_fds(c)) {
        if (*fd >= 0)
            ov_close(*fd);
        *fd = -1;
    }
    // The locks go after the queues, lists and descriptors, just before the memory that holds
    // them.
    ov_deinit_lock(&c->hvt_lock);
    ov_deinit_lock(&c->hvt_lf_lock);
    ov_deinit_lock(&c->hvt_ev_info_lock);
    free(c);
    hv_gctx = nullptr;
}
