/*
 * Carries out a client's share lookup, listing, stat, mkdir, rename and unlink against cached
 * folders. The path operations share much of one route: the path is checked against the share, the
 * host makes it canonical, get_parent finds or loads the parent folder, a permission level is
 * compared, the host is asked, and the answer is filled in or the work goes to hv_mkdir, hv_rename
 * or hv_delete. Canonical paths serve the cache; the client's spelling serves the host's checks.
 * Scratch buffers, path pairs and stat results free themselves, but folder buffers must be put by
 * hand on the ways out.
 */
#include "hv_posix.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_fbinsert.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_gbupdt.h"
#include "hv_gfl.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_nscreate.h"
#include "hv_posix_path.h"
#include "hv_stat.h"
#include "hv_tunables.h"
#include "hv_upkeep.h"
#include "hvv_conv.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

// Takes a null id because rename and unlink log their at-folder ids, which are null when the
// client gave a plain path.
struct Text {
    char s[HV_UUID_STRLEN + 1];
    explicit Text(const cfs_id_t *id)
    {
        if (id)
            hv_cfs_id_tostr(id, s);
        else
            strcpy(s, "(null)");
    }
};

// Memory from ov_malloc has to go back through ov_free, so unique_ptr's default delete would be
// the wrong partner.
struct FreeBuf {
    void operator()(char *p) const { ov_free(p); }
};
using Buf = std::unique_ptr<char, FreeBuf>;

Buf path_buf() { return Buf(static_cast<char *>(ov_malloc(HV_FB_PATHSZ))); }

struct MimoPut {
    void operator()(hv_mimo_t *m) const { hv_mimo_put(m); }
};
using Mimo = std::unique_ptr<hv_mimo_t, MimoPut>;

// A path pair from the host, freed on every way out.
struct Pair {
    // Zeroed at the start, since the destructor hands the pair to hv_free_canon even if the
    // conversion failed or was not reached.
    hv_paths_t p{};
    ~Pair() { hv_free_canon(&p); }
};

// Points into the argument, so it lives as long as the path does: "/a/b.txt" gives "b.txt",
// "b.txt" gives itself, and "/a/" gives an empty name.
const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// The share the connection works in; every path a client gives must stay
// inside it. A connection without one has no paths to give.
int check_client_path(const vfs_handle_t *vh, const char *path)
{
    return hv_posix_check_path(vh->vfs_share_path, path);
}

// A name given relative to an open folder is resolved lexically, so a ".."
// in it could climb out of the folder before the share check sees the
// result: only plain components are taken.
int check_at_name(const char *name)
{
    if (!name || name[0] == '\0')
        return EINVAL;
    if (name[0] == '/')
        return 0;  // absolute: checked as a whole once built
    for (const char *c = name;;) {
        const char *end = strchrnul(c, '/');
        const size_t n = (size_t)(end - c);
        // An empty component comes from a doubled or trailing slash. "a/../b" passes "a" and fails
        // at "..", "a/" fails at its empty end, while "..x" has length 3 and is an ordinary name.
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return EINVAL;
        if (*end == '\0')
            return 0;
        c = end + 1;
    }
}

// The full client path of `name` under `atfid` into `out` (5000 bytes), or
// `name` itself without an at-folder; then the share check.
int build_path(const vfs_handle_t *vh, const cfs_id_t *atfid, const char *name, ov_s32 fsostate,
               char *out)
{
    if (!name)
        return EINVAL;
    if (atfid) {
        int rc = check_at_name(name);
        if (rc != 0)
            return rc;
        // hv_at2fp gets a copy because the caller's id is const.
        cfs_id_t id = *atfid;
        rc = hv_at2fp(&id, name, false, (ov_u32)fsostate, out);
        if (rc != 0)
            return rc;
    } else {
        // The bounded length test comes first, so that strcpy cannot run past out.
        if (strnlen(name, HV_FB_PATHSZ) >= HV_FB_PATHSZ)
            return ENAMETOOLONG;
        strcpy(out, name);
    }
    // Both branches end here, so an absolute name given together with an at-folder is held to the
    // share as well.
    return check_client_path(vh, out);
}

int canon_pair(const char *path, hv_paths_t *p, bool validate)
{
    // No user is passed here, unlike in hv_posix_stat, which names the connection's user. The
    // filled pair belongs to the caller, whose Pair frees it.
    const int rc =
        hv_host.HvSmbGetCanonPaths_C(path, (ov_s64)strlen(path), p, nullptr, nullptr, 0, validate);
    if (rc != 0)
        OV_ERROR(rc, "cannot convert path [%s] to canonical", path);
    return rc;
}

// The parent folder of canonical `canon`, cached along the path when it is
// not; `work` is a 5000-byte scratch buffer. 0 with *pfb held, or an errno.
int get_parent(const char *who, const char *canon, char *work, hv_fbuf_t **pfb, bool *cached_now,
               bool rename_words = false)
{
    const size_t n = strlen(canon) + 1;
    memcpy(work, canon, n);
    *pfb = hv_getpfb_bypath(work, __FILE_NAME__, __LINE__);
    // A cache hit leaves *cached_now alone, so callers set it to false beforehand; it turns true
    // once the parent had to be loaded.
    if (*pfb)
        return 0;
    OV_DEBUG(2, "%s: Parent of %s not cached", who, canon);
    // The calls take a writable buffer, so the path is copied in again before each of them.
    memcpy(work, canon, n);
    int rc = hv_create_pcffl_bypath(work);
    // EAGAIN is let through, and the lookup after it settles whether the parent can be used. On an
    // error return no folder buffer is held.
    if (rc != 0 && rc != EAGAIN) {
        if (rename_words)
            OV_DEBUG(2, "No parent for path %s, err = %d", canon, rc);
        else
            OV_DEBUG(2, "no parent for path %s, err = %d", canon, rc);
        return rc;
    }
    *cached_now = true;
    memcpy(work, canon, n);
    *pfb = hv_getpfb_bypath(work, __FILE_NAME__, __LINE__);
    return *pfb ? 0 : ENOENT;
}

// A larger number means fewer rights: the checks refuse a level greater than the one they need, so
// HV_PERM_FULL also passes where HV_PERM_EDITOR is asked for.
ov_u8 fb_level(hv_fbuf_t *fb) { return fb->fb_perms; }

// The cloud lock token of the file at `path`, or the zero id.
cfs_id_t lock_token(const char *path)
{
    cfs_id_t id{};
    char tok[HV_UUID_STRLEN + 1] = {};
    // Nonzero from hv_get_gfl_info_bypath means a token was found, the opposite of the errno
    // convention around it. The id is cleared again if parsing fails, so no half-written token
    // gets out.
    if (hv_get_gfl_info_bypath(path, tok) != 0 && ov_uuid_parse(tok, id.id) != 0)
        id = cfs_id_t{};
    return id;
}

// Whole seconds, nanoseconds ignored: from 100.9 to 102.1 counts as 2. A time ahead of the clock
// gives a negative difference, which turns into a huge unsigned age and so counts as stale.
ov_u64 seconds_since(const ov_timespec &t)
{
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    return (ov_u64)(now.tv_sec - t.tv_sec);
}

}  // namespace

// ---- share and listings --------------------------------------------------------------

int hv_smb_create_share(vfs_handle_t *vh, const char *path, cfs_id_t *rootfid)
{
    // The path stands in for its own share root, so this tests the share path itself and not its
    // place under vfs_share_path.
    int rc = hv_posix_check_path(path, path);
    if (rc != 0)
        return rc;
    // Clients send the share as its owner typed it; folders are found by
    // their canonical (folded) path.
    Buf canon = path_buf();
    if (!canon)
        return ENOMEM;
    // Folding case can change the byte length of UTF-8 text, so the fit is judged on the result
    // and not on the input.
    if (!ov_string_tolower_fit(canon.get(), path, HV_FB_PATHSZ))
        return ENAMETOOLONG;
    hv_fbuf_t *fb = nullptr;
    rc = hv_sgetfb_bypath(canon.get(), &fb, __FILE_NAME__, __LINE__);
    if (rc != 0)
        return rc;
    *rootfid = fb->fb_fid;
    // rootfid is an input here, so it has to be set first, and the stat is copied out while the
    // buffer is still held.
    hv_fb2stat(rootfid, &vh->vfs_share_stat, fb);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return 0;
}

// Lists a folder in one or two rounds: a stale folder is refreshed and looked up again, and the
// second round lists what it finds whatever its age. On success the caller owns *cffl and gives it
// back with hv_posix_free_cffl.
int hv_posix_fdopendir(vfs_handle_t * /*vh*/, const cfs_id_t *fid, struct cfs_cffl **cffl,
                       ov_s32 fsostate)
{
    *cffl = nullptr;
    Buf path = path_buf();
    if (!path)
        return ENOMEM;
    cfs_id_t id = *fid;
    for (bool retried = false;;) {
        hv_fbuf_t *fb = nullptr;
        int rc = hv_sgetfb_byfid(&id, &fb, true, path.get(), 0, false, __FILE_NAME__, __LINE__);
        if (rc == ENOENT && fsostate == 1) {
            // A local folder whose id the cloud replaced is still found
            // under the inode its local id carries.
            fb = hv_getfb_byinode(hv_id2ino(&id), nullptr, 0, __FILE_NAME__, __LINE__);
            // rc is still ENOENT here, so the client gets the error of the first lookup.
            if (!fb)
                return rc;
            // The lookup by inode does not fill in the path as the one by id does, yet the refresh
            // and the host's filter below need it.
            if (hv_getfb_canon_path(fb, path.get(), HV_FB_PATHSZ, nullptr) != 0) {
                hv_putfb(fb, __FILE_NAME__, __LINE__);
                return ENAMETOOLONG;
            }
        } else if (rc != 0) {
            return rc;
        }
        // Only a folder an SMB open counts is listed: anything else is a
        // handle the client should not hold.
        if (fb->fb_smbrefcnt == 0 || path.get()[0] == '\0') {
            OV_ERROR(EBADF, "Listing of folder %s that no open counts", Text(&id).s);
            hv_putfb(fb, __FILE_NAME__, __LINE__);
            return EBADF;
        }
        // retried keeps a failing refresh from looping forever. HV_FB_NEVER_REFRESH skips both the
        // refresh that is waited for and the queued one.
        if (!retried && !(fb->fb_flags.load() & HV_FB_NEVER_REFRESH)) {
            const ov_u64 age = seconds_since(fb->fb_rtime);
            // Two limits apply. If they were 60 and 20 seconds, an age of 70 would refresh before
            // listing, an age of 30 would list at once and queue a refresh, and an age of 5 would
            // just list.
            if (age >= hv_cffl_sync_stale_period) {
                // The buffer's own id replaces the handle's, which may be an old local one; path
                // and id are copies, so the buffer can be put before the refresh. If the refresh
                // fails, the next round lists the cached content.
                id = fb->fb_fid;
                hv_putfb(fb, __FILE_NAME__, __LINE__);
                rc = hv_update_cffl(path.get(), &id);
                if (rc != 0)
                    OV_DEBUG(2, "Refresh of %s before its listing failed, err = %d", path.get(),
                             rc);
                retried = true;
                continue;
            }
            if (age >= hv_cffl_sync_prefetch_period)
                hv_que_refresh_byfbuf(fb);
        }
        rc = hv_fbuf2list(fb, cffl);
        if (rc == 0) {
            // The host strips what the user may not read. If that fails the whole list is freed,
            // so an unfiltered one does not reach the client.
            rc = hv_host.HvPosixSkipUnreadablePaths_C(hv_api_gctx, path.get(), *cffl);
            if (rc != 0)
                hv_free_cffl(cffl);
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return rc;
    }
}

void hv_posix_free_cffl(struct cfs_cffl **cffl) { hv_free_cffl(cffl); }

// ---- stat ---------------------------------------------------------------------------------

int hv_update_statat(int dfd, const cfs_id_t *gid, const cfs_id_t *eid, ov_statx_t *st)
{
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, gid, eid);
    ov_statx_t cst{};
    if (ov_fstatxat(dfd, dpath, &cst) != 0) {
        // errno is saved before logging, which could overwrite it.
        const int rc = errno;
        OV_ERROR(rc, "Stat update failed for %s", dpath);
        return rc;
    }
    st->st_size = cst.st_size;
    // Rounded up to blocks of 4096 bytes: size 0 gives 0, 1 gives 1, 4096 gives 1 and 4097 gives
    // 2.
    st->st_blocks = (cst.st_size + 4095) / 4096;
    st->st_atim = cst.st_atim;
    st->st_mtim = cst.st_mtim;
    st->st_ctim = cst.st_ctim;
    OV_DEBUG(2, "Updated stat with local changes for %s", dpath);
    return 0;
}

// A cached folder is answered from its own buffer. Anything else is looked up through its parent,
// checked against the parent's level, and for a file corrected with what the cache knows of local
// use.
int hv_posix_stat(vfs_handle_t *vh, const char *path, ov_statx_t *st)
{
    int rc = check_client_path(vh, path);
    if (rc != 0)
        return rc;
    // The cache knows folders by their canonical paths; the client writes
    // names in its own case. Resolved as an open resolves them, for the
    // connection's user; the host is still asked about the client's path.
    Pair pr;
    rc = hv_host.HvSmbGetCanonPaths_C(path, (ov_s64)strlen(path), &pr.p, nullptr, vh->vfs_user,
                                      (ov_s64)strlen(vh->vfs_user), true);
    if (rc != 0) {
        OV_ERROR(rc, "cannot convert path [%s] to canonical", path);
        return rc;
    }
    const char *canon = pr.p.hvp_canon;
    // A missing canonical path is EINVAL, an overlong one ENAMETOOLONG; the limit is what lets the
    // strcpy into work below fit.
    if (!canon || strnlen(canon, HV_FB_PATHSZ) >= HV_FB_PATHSZ)
        return canon ? ENAMETOOLONG : EINVAL;
    hv_api_ctx_t *ctx = hv_api_gctx;
    const cfs_id_t rid = vh->vfs_share_fid;
    if (hv_fbuf_t *fb = hv_getfb_bypath(canon, __FILE_NAME__, __LINE__)) {
        if (fb_level(fb) == HV_PERM_NONE || hv_host.HvPosixProcessNavFile_C(ctx, path, true) != 0) {
            OV_ERROR(EACCES, "User %s has no permission to exec %s", vh->vfs_user, path);
            rc = EACCES;
        } else {
            hv_fb2stat(&rid, st, fb);
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return rc;
    }
    // Two base names are in play: the client's spelling for the host's temporary-name test, and
    // the canonical one, whose length can differ, to size the stat result.
    const char *base = base_name(path);
    Mimo m(hv_mimo_get(strlen(base_name(canon)) + 1));
    if (!m) {
        OV_ERROR(ENOMEM, "mimo allocation failure");
        return ENOMEM;
    }
    Buf work = path_buf();
    if (!work)
        return ENOMEM;
    hv_fbuf_t *pfb = nullptr;
    bool cached_now = false;
    for (int attempt = 0;; attempt++) {
        rc = get_parent("hv_posix_stat", canon, work.get(), &pfb, &cached_now);
        if (rc != 0) {
            OV_DEBUG(2, "%s failed for path %s with error %d", "hv_posix_stat", path, rc);
            return rc;
        }
        strcpy(work.get(), canon);
        rc = hv_stat(pfb, work.get(), m.get(), nullptr, true);
        if (rc == 0)
            break;
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        // A second try is made when the first used a parent that was already cached, as its
        // content may be behind; one loaded during this call is not asked twice.
        if (cached_now || attempt == 1) {
            OV_DEBUG(2, "%s failed for path %s with error %d", "hv_stat", path, rc);
            return rc;
        }
    }
    const ov_u8 level = fb_level(pfb);
    const cfs_path_t *cfp = m->m_cfp;
    bool refused;
    if (cfp->mp_flags & HV_CFP_DIR) {
        // With the local namespace on, a folder with a temporary name is refused when its state is
        // HV_MSTATE_DCFS. Otherwise a folder needs a parent level other than HV_PERM_NONE and the
        // host's consent, a file at least HV_PERM_VIEWER and the same consent.
        refused = (hv_lns_fbuf_enabled && hv_host.HvIsAllowedTmpFileBasenm_C(base) &&
                   m->m_state == HV_MSTATE_DCFS) ||
                  level == HV_PERM_NONE || hv_host.HvPosixProcessNavFile_C(ctx, path, true) != 0;
    } else {
        refused = level > HV_PERM_VIEWER || hv_host.HvPosixProcessNavFile_C(ctx, path, false) != 0;
    }
    if (refused) {
        OV_ERROR(EACCES, "User %s has no permission to exec %s", vh->vfs_user, path);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return EACCES;
    }
    hvv_cfp2ovstx(&rid, st, cfp);
    if (!(cfp->mp_flags & HV_CFP_DIR)) {
        const cfs_id_t gid = cfp->mp_id;
        if (hv_gbuf_t *gb =
                hv_getgb_bygid(&gid, pfb, hv_gctx->hvt_seqno.load(), 0, __FILE_NAME__, __LINE__)) {
            st->st_ino = gb->gb_inode;
            // While SMB readers or writers are counted, the clone in the smbtrans area has the
            // current size and times. If its stat fails, st keeps the values of the folder entry
            // and the call still returns 0.
            if (gb->gb_smbreaders || gb->gb_smbwriters) {
                if (hv_update_statat(hv_gctx->hvt_smbtrans_fd, &gb->gb_gid, &gb->gb_eid, st) != 0)
                    OV_ERROR(EIO, "Stat in smbtrans fails for %s:%s", Text(&gb->gb_gid).s, path);
            }
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        }
    }
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    return 0;
}

// ---- folder creation -----------------------------------------------------------------

int hv_posix_mkdirat(vfs_handle_t *vh, const cfs_id_t *atfid, const char *path, ov_s32 fsostate,
                     const cfs_id_t *drvid, const char *procname)
{
    if (!atfid)
        return hv_posix_mkdir(vh, path, drvid, procname);
    // The null test has to come before strcmp; a null name is refused here, not in build_path.
    if (!path || strcmp(path, ".") == 0 || strcmp(path, "..") == 0)
        return EINVAL;
    Buf full = path_buf();
    if (!full)
        return ENOMEM;
    const int rc = build_path(vh, atfid, path, fsostate, full.get());
    if (rc != 0)
        return rc;
    return hv_posix_mkdir(vh, full.get(), drvid, procname);
}

int hv_posix_mkdir(vfs_handle_t *vh, const char *orig_path, const cfs_id_t *drvid,
                   const char *procname)
{
    if (!orig_path)
        return EINVAL;
    int rc = check_client_path(vh, orig_path);
    if (rc != 0)
        return rc;
    Pair pr;
    if ((rc = canon_pair(orig_path, &pr.p, false)) != 0)
        return rc;
    if (pr.p.hvp_istmp && !hv_lns_fbuf_enabled)
        return EEXIST;
    Buf work = path_buf();
    if (!work)
        return ENOMEM;
    hv_fbuf_t *pfb = nullptr;
    bool cached_now = false;
    if ((rc = get_parent("hv_posix_mkdir", pr.p.hvp_canon, work.get(), &pfb, &cached_now)) != 0)
        return rc;
    // The level is copied out so that the parent can be put at once and is not held while the host
    // is called.
    const ov_u8 level = fb_level(pfb);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    if (level > HV_PERM_EDITOR) {
        OV_ERROR(EACCES, "Create directory %s failed to due permission", orig_path);
        return EACCES;
    }
    hv_api_ctx_t *ctx = hv_api_gctx;
    char stage[256] = {};
    ov_u64 ino = 0;
    // The host fills in the stage name and the inode number that hv_mkdir is given, so this call
    // has to come first.
    if ((rc = hv_host.HvPosixProcessMkdir_C(ctx, orig_path, stage, &ino, &pr.p)) != 0)
        return rc;
    stage[sizeof(stage) - 1] = '\0';
    cfs_id_t fid{};
    return hv_mkdir(ctx, &pr.p, stage, ino, &fid, drvid, procname);
}

// ---- rename -------------------------------------------------------------------------------

int hv_posix_renameat(vfs_handle_t *vh, const cfs_id_t *sfid, ov_s32 sfsostate, const char *src,
                      const cfs_id_t *dfid, ov_s32 dfsostate, const char *dst,
                      const cfs_id_t *drvid, const char *procname)
{
    Buf s = path_buf(), d = path_buf(), work = path_buf();
    if (!s || !d || !work)
        return ENOMEM;
    int rc = build_path(vh, sfid, src, sfsostate, s.get());
    if (rc == 0)
        rc = build_path(vh, dfid, dst, dfsostate, d.get());
    if (rc != 0)
        return rc;
    if ((sfid || dfid) && (rc = hvv_impossible_rename(vh, s.get(), d.get())) != 0)
        return rc;
    Pair sp, dp;
    if ((rc = canon_pair(s.get(), &sp.p, true)) != 0 ||
        (rc = canon_pair(d.get(), &dp.p, true)) != 0)
        return rc;
    const char *scanon = sp.p.hvp_canon, *dcanon = dp.p.hvp_canon;
    Mimo m(hv_mimo_get(strlen(base_name(scanon)) + 1));
    if (!m) {
        OV_ERROR(ENOMEM, "mimo allocation failure");
        return ENOMEM;
    }
    hv_fbuf_t *pfb = nullptr;
    bool cached_now = false;
    if ((rc = get_parent("hv_posix_renameat", scanon, work.get(), &pfb, &cached_now, true)) != 0)
        return rc;
    strcpy(work.get(), scanon);
    // There is one look and no retry as in hv_posix_stat, and whatever error hv_stat gives, the
    // client sees ENOENT.
    if (hv_stat(pfb, work.get(), m.get(), nullptr, true) != 0) {
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        OV_ERROR(ENOENT, "hv_stat() call failed for %s", s.get());
        return ENOENT;
    }
    const ov_u8 plevel = fb_level(pfb);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    const cfs_path_t *cfp = m->m_cfp;
    bool isfile = (cfp->mp_flags & HV_CFP_FILE) != 0;
    // With the local namespace on, a folder cannot be renamed from or to a temporary name; files
    // go on to the level checks.
    if (!isfile && hv_lns_fbuf_enabled && (sp.p.hvp_istmp || dp.p.hvp_istmp)) {
        OV_ERROR(EACCES, "Rename of %s to %s failed due to permissions", s.get(), d.get());
        return EACCES;
    }
    // A file is judged by its parent's level, and so is a transient entry; another folder uses the
    // level in its own entry.
    ov_u8 slevel = (isfile || m->m_state == HV_MSTATE_TRANSIENT) ? plevel : cfp->mp_perms;
    // Level 0 in a folder's entry is taken as not filled in. Left alone it would pass the
    // greater-than checks below, so the level is read from the folder's own buffer, loaded if need
    // be.
    if (!isfile && slevel == 0) {
        hv_fbuf_t *fb = hv_getfb_bypath(scanon, __FILE_NAME__, __LINE__);
        if (!fb) {
            OV_DEBUG(2, "hv_posix_renameat: %s not cached", scanon);
            if ((rc = hv_create_cffl_bypath(scanon)) != 0) {
                OV_DEBUG(2, "Path %s not found", scanon);
                return rc;
            }
            fb = hv_getfb_bypath(scanon, __FILE_NAME__, __LINE__);
            if (!fb)
                return ENOENT;
        }
        slevel = fb_level(fb);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
    // Only an entry of the local namespace may pass as temporary: a cloud
    // entry with a temporary-looking name keeps its folder's level.
    if (sp.p.hvp_istmp && m->m_state == HV_MSTATE_LNS)
        slevel = HV_PERM_FULL;
    // ov_dirname works on private copies, so scanon and dcanon stay whole for the calls that
    // follow.
    char *sdir = strdup(scanon), *ddir = strdup(dcanon);
    if (!sdir || !ddir) {
        free(sdir);
        free(ddir);
        return ENOMEM;
    }
    // Parents are compared without regard to case: "/s/a/x" to "/s/b/x" is a move, "/s/a/x" to
    // "/s/a/y" a rename in place.
    const bool move = strcasecmp(ov_dirname(sdir), ov_dirname(ddir)) != 0;
    free(sdir);
    free(ddir);
    bool refused;
    if (move) {
        hv_fbuf_t *dpfb = nullptr;
        bool dcached = false;
        if ((rc = get_parent("hv_posix_renameat", dcanon, work.get(), &dpfb, &dcached, true)) != 0)
            return rc;
        // The destination's name, temporary or not, says nothing about what
        // the user may put into its folder: the folder's level decides.
        const ov_u8 dlevel = fb_level(dpfb);
        hv_putfb(dpfb, __FILE_NAME__, __LINE__);
        // A move takes the entry out of one folder and puts it into another, so it needs full
        // rights on the source and editor rights on the destination; a rename in place needs just
        // editor rights.
        refused = slevel > HV_PERM_FULL || dlevel > HV_PERM_EDITOR;
    } else {
        refused = slevel > HV_PERM_EDITOR;
    }
    if (refused) {
        OV_ERROR(EACCES, "Rename of %s to %s failed due to permissions", s.get(), d.get());
        return EACCES;
    }
    hv_api_ctx_t *ctx = hv_api_gctx;
    if ((rc = hv_host.HvPosixProcessRename_C(ctx, s.get(), d.get())) != 0) {
        OV_ERROR(rc, "rename(%s:%s --> %s:%s) failed", Text(sfid).s, s.get(), Text(dfid).s,
                 d.get());
        return rc;
    }
    // The token is looked up by the source path, so it has to be fetched before hv_rename takes
    // that path away.
    const cfs_id_t token = lock_token(s.get());
    bool found = true;
    rc = hv_rename(ctx, &sp.p, &dp.p, &isfile, &found, &token, drvid, procname);
    if (rc != 0)
        OV_ERROR(rc, "rename(%s:%s --> %s:%s) failed", Text(sfid).s, s.get(), Text(dfid).s,
                 d.get());
    return rc;
}

// ---- removal ------------------------------------------------------------------------------

int hv_posix_unlinkat(vfs_handle_t *vh, const cfs_id_t *fid, ov_s32 fsostate, const char *pathname,
                      int flags, const cfs_id_t *drvid, const char *procname)
{
    Buf full = path_buf(), work = path_buf();
    if (!full || !work)
        return ENOMEM;
    int rc = build_path(vh, fid, pathname, fsostate, full.get());
    if (rc != 0)
        return rc;
    const char *path = full.get();
    Pair pr;
    // The host's own error is logged by canon_pair, but the client gets EIO whatever it was.
    if (canon_pair(path, &pr.p, true) != 0)
        return EIO;
    const char *canon = pr.p.hvp_canon;
    hv_fbuf_t *pfb = nullptr;
    bool cached_now = false;
    if ((rc = get_parent("hv_posix_unlinkat", canon, work.get(), &pfb, &cached_now)) != 0)
        return rc;
    // The parent's level is the starting point and stays in force for a file; a folder replaces it
    // with its own below.
    ov_u8 level = fb_level(pfb);
    Mimo m(hv_mimo_get(strlen(base_name(canon)) + 1));
    if (!m) {
        // The folder buffer has no owner object, so this early return must put it by hand, while
        // full, work and pr clean up after themselves.
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        OV_ERROR(ENOMEM, "mimo allocation failure");
        return ENOMEM;
    }
    strcpy(work.get(), canon);
    rc = hv_stat(pfb, work.get(), m.get(), nullptr, true);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    if (rc != 0) {
        OV_ERROR(ENOENT, "hv_stat() call failed for %s", path);
        return ENOENT;
    }
    if (m->m_cfp->mp_flags & HV_CFP_DIR) {
        hv_fbuf_t *fb = nullptr;
        if (hv_sgetfb_bypath(canon, &fb, __FILE_NAME__, __LINE__) != 0 || !fb)
            return ENOENT;
        level = fb_level(fb);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
    hv_api_ctx_t *ctx = hv_api_gctx;
    // A temporary entry of the local namespace is the client's own scratch;
    // anything in the cloud keeps its checks whatever its name looks like.
    const bool own_tmp = pr.p.hvp_istmp && m->m_state == HV_MSTATE_LNS;
    // For own_tmp neither the level nor the host is consulted. For the rest both must agree, and
    // any refusal or error from the host reaches the client as EACCES.
    if (!own_tmp &&
        (level > HV_PERM_FULL || hv_host.HvPosixProcessUnlink_C(ctx, path, flags) != 0)) {
        OV_ERROR(EACCES, "unlinkat(%s:%s) failed", Text(fid).s, path);
        return EACCES;
    }
    // Fetched while the path still exists, since hv_delete is handed the token along with the
    // paths.
    const cfs_id_t token = lock_token(path);
    rc = hv_delete(ctx, &pr.p, &token, flags, drvid, procname);
    if (rc != 0)
        OV_ERROR(rc, "unlinkat(%s:%s) failed", Text(fid).s, path);
    return rc;
}
