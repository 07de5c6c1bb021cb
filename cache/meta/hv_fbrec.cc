// Multi-folder lock records.
//
// Every record locks in two steps: one hv_lock_bkts_byfbid call over its list
// of snapshots (every bucket exclusively), then the buffers' fb_lock in the
// record's order, each checked against its snapshot. Per record, the snapshot
// list as it is handed to the bucket lock, then the buffers in locking order:
//
//   pcfb (by ids, by inodes)  parent, child, child-to-be
//                             -> parent, child
//   cdmerge                   parent, destination child, source child
//                             -> parent, destination, source
//   rename by id              folder, folder under its new path, source
//                             parent, destination parent
//                             -> folder, source parent, destination parent
//                                (the parent once when both are the same)
//   rename by path, folder    the same four
//                             -> source parent, destination parent, folder
//   rename by path, file      source parent, destination parent
//                             -> source parent, destination parent
//   replace                   folder, folder under its new id, its parent,
//                             purgatory folder, purgatory entry of the old
//                             identity, folder renamed to its new id's text
//                             -> folder, parent, purgatory folder, purgedfb
//   evict                     folder, parent
//                             -> parent, folder
//   pair                      first, second (each when present)
//                             -> first, second (unless absent or the same)
//   mkdir                     parent, new folder
//                             -> parent, nfb
//
// Why no two records (nor a record and a get, a snapshot lookup or the
// scheduler's sweep) can wait on each other:
//   - the buckets of a record are taken in one call that sorts them into the
//     global order (name buckets, then id buckets, then inode buckets, each
//     group by ascending address) and takes each distinct bucket once, so a
//     record never holds a bucket while it waits for one that comes earlier,
//     and never waits for one it holds itself; every other holder of buckets
//     (gets, lookups, the sweep) keeps the same order;
//   - a buffer is locked only while its buckets are held exclusively: the
//     try-lock finds it in the held id bucket and refuses it (EAGAIN) when
//     its name or inode bucket is not the held one. Whoever else holds that
//     buffer's fb_lock holds at least its name bucket, which this record holds
//     exclusively, so the fb_lock is free and taking it does not wait; the
//     order of the buffers within a record is therefore free;
//   - the new buffers (nfb, purgedfb) are in no table and known only to the
//     caller, who hands them over unlocked;
//   - an attempt that meets a moved or missing folder releases everything it
//     took before it retries or returns, so a record never waits while it
//     holds part of its locks from an earlier attempt.
// A caller holds no bucket or buffer of the cache when it makes a lock call.
#include "hv_fbrec.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_ctx.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

std::atomic<hv_fbrec_hook_t> hook_fn{nullptr};
std::atomic<void *> hook_arg{nullptr};

void race_point(const char *kind)
{
    hv_fbrec_hook_t fn = hook_fn.load(std::memory_order_acquire);
    if (fn)
        fn(kind, hook_arg.load(std::memory_order_acquire));
}

bool deleted(const hv_fbuf_t *fb)
{
    return ((fb->fb_flags.load(std::memory_order_relaxed) | fb->fb_hflags) & HV_FB_DELETED) != 0;
}

// An fb_lock taken here is released here (unlock_fb) or by the record's
// unlock call; the analysis cannot follow a lock through a record.
hv_fbuf_t *trylock_fb(hv_fbid_t *snap, int *err, const char *file,
                      int line) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbuf_t *fb = hv_try_lockfb_byfid(&snap->fbi_info, err, file, line);
    OV_ASSERT(fb != nullptr || *err != 0);
    return fb;
}

// A buffer in no table: only the caller knows it, so its lock is free (taken
// by a try, as the try-lock takes the buffers of the tables); its inherited
// flags come from its parent as the caller set it.
void lock_new_fb(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    if (ov_trylock(&fb->fb_lock) != 0)
        ov_lock(&fb->fb_lock);
    fb->fb_hflags = hv_get_hidden_flags(fb);
}

void unlock_fb(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    if (!fb)
        return;
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
}

void lock_list(hv_fbid_t *a, hv_fbid_t *b = nullptr, hv_fbid_t *c = nullptr, hv_fbid_t *d = nullptr,
               hv_fbid_t *e = nullptr, hv_fbid_t *f = nullptr)
{
    hv_fbid_t *list[HV_FBID_LOCK_MAX] = {a, b, c, d, e, f};
    hv_lock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
}

void unlock_list(hv_fbid_t *a, hv_fbid_t *b = nullptr, hv_fbid_t *c = nullptr,
                 hv_fbid_t *d = nullptr, hv_fbid_t *e = nullptr, hv_fbid_t *f = nullptr)
{
    hv_fbid_t *list[HV_FBID_LOCK_MAX] = {a, b, c, d, e, f};
    hv_unlock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
}

// A snapshot lookup's miss as a lock result: a path too long to build is
// reported as such, anything else as a missing folder.
int miss(void) { return errno == ENAMETOOLONG ? ENAMETOOLONG : ENOENT; }

int not_found(const char *fmt, const cfs_id_t *id)
{
    int rc = miss();
    if (rc == ENOENT) {
        char text[HV_UUID_STRLEN + 1];
        OV_LOG_AT(OV_LOG_ERROR, ENOENT, nullptr, fmt, hv_cfs_id_tostr(id, text));
    }
    return rc;
}

int not_found_path(const char *fmt, const char *path)
{
    int rc = miss();
    if (rc == ENOENT)
        OV_LOG_AT(OV_LOG_ERROR, ENOENT, nullptr, fmt, path);
    return rc;
}

bool same_id(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) == 0; }

// The common loop of the by-id calls: one attempt on copies of the caller's
// ids (another thread may rewrite them meanwhile), again when a missing
// folder is explained by a changed id or when a folder moved.
template <int N, class Attempt>
int retry_byfids(const cfs_id_t *const (&ids)[N], const char *fidmsg, const char *pathmsg,
                 Attempt attempt)
{
    for (;;) {
        cfs_id_t copy[N];
        const cfs_id_t *cp[N];
        for (int i = 0; i < N; i++) {
            cp[i] = nullptr;
            if (ids[i]) {
                hv_fid_load(&copy[i], ids[i]);
                cp[i] = &copy[i];
            }
        }
        int rc = attempt(cp);
        if (rc == ENOENT) {
            bool changed = false;
            for (int i = 0; i < N; i++) {
                if (!ids[i])
                    continue;
                cfs_id_t now;
                hv_fid_load(&now, ids[i]);
                changed = changed || !same_id(&now, &copy[i]);
            }
            if (!changed)
                return ENOENT;
            if (fidmsg)
                OV_WARN("%s", fidmsg);
            continue;
        }
        if (rc == EAGAIN) {
            OV_WARN("%s", pathmsg);
            continue;
        }
        return rc;
    }
}

const cfs_id_t *present(const cfs_id_t *id) { return id && !hv_cfs_id_is_null(id) ? id : nullptr; }

// The id of one of the engine's fixed folders, read under its name lock.
bool fixed_folder_id(hv_fbuf_t *fb, cfs_id_t *out) NO_THREAD_SAFETY_ANALYSIS
{
    if (!fb)
        return false;
    hv_nmlock(&fb->fb_nmlock);
    hv_cfs_id_copy(out, &fb->fb_fid);
    hv_nmunlock(&fb->fb_nmlock);
    return true;
}

bool is_fixed_folder(hv_fbuf_t *fb, const cfs_id_t *id)
{
    cfs_id_t fid;
    return fixed_folder_id(fb, &fid) && same_id(&fid, id);
}

// "<parent>/<name>", or "/<name>" under the root, into out (HV_FB_PATHSZ
// bytes); false when it does not fit.
bool join_path(const char *parent, const char *name, char *out)
{
    int n = strcmp(parent, "/") == 0 ? snprintf(out, HV_FB_PATHSZ, "/%s", name)
                                     : snprintf(out, HV_FB_PATHSZ, "%s/%s", parent, name);
    return n >= 0 && n < HV_FB_PATHSZ;
}

}  // namespace

void hv_fbrec_set_hook(hv_fbrec_hook_t fn, void *arg)
{
    hook_arg.store(arg, std::memory_order_release);
    hook_fn.store(fn, std::memory_order_release);
}

// ---- parent and child ---------------------------------------------------------------

namespace {

// The part both pcfb forms share once the child-to-be is built.
int pcfb_lock_built(hv_pcfb_lock_t *lk, const char *file, int line)
{
    race_point("pcfb");
    lock_list(&lk->pcfb_pfbid, &lk->pcfb_lcfbid, &lk->pcfb_ccfbid);
    int err = 0;
    if ((lk->pcfb_pfbuf = trylock_fb(&lk->pcfb_pfbid, &err, file, line)) &&
        (lk->pcfb_cfbuf = trylock_fb(&lk->pcfb_lcfbid, &err, file, line)))
        return 0;
    unlock_fb(lk->pcfb_pfbuf);
    unlock_list(&lk->pcfb_pfbid, &lk->pcfb_lcfbid, &lk->pcfb_ccfbid);
    memset(lk, 0, sizeof(*lk));
    return err;
}

int pcfb_snapshots(const cfs_id_t *pfid, const cfs_id_t *lcfid, int cflags, hv_pcfb_lock_t *lk)
{
    memset(lk, 0, sizeof(*lk));
    if (!hv_getfbid_byfid_stable(pfid, &lk->pcfb_pfbid, HV_LK_DELETED | HV_LK_ORPHANED))
        return not_found("Parent folder [%s] not found", pfid);
    if (!hv_getfbid_byfid_stable(lcfid, &lk->pcfb_lcfbid, cflags))
        return not_found("Child folder [%s] not found", lcfid);
    return 0;
}

}  // namespace

int hv_pcfb_lock_byfids_stable(const cfs_id_t *pfid, const cfs_id_t *lcfid, const cfs_id_t *ccfid,
                               hv_pcfb_lock_t *lk, const char *file, int line)
{
    int rc = pcfb_snapshots(pfid, lcfid, HV_LK_DELETED | HV_LK_ORPHANED, lk);
    if (rc != 0)
        return rc;
    hv_build_fbid(lk->pcfb_lcfbid.fbi_path, ccfid, lk->pcfb_lcfbid.fbi_info.fbin_inode,
                  &lk->pcfb_ccfbid);
    return pcfb_lock_built(lk, file, line);
}

int hv_pcfb_lock_byfids(const cfs_id_t *pfid, const cfs_id_t *lcfid, const cfs_id_t *ccfid,
                        hv_pcfb_lock_t *lk, const char *file, int line)
{
    const cfs_id_t *ids[] = {pfid, lcfid, ccfid};
    return retry_byfids(ids, "PCFB Lock, FID(s) changed retrying...",
                        "PCFB Lock, path/inode changed retrying...", [&](const cfs_id_t **c) {
                            return hv_pcfb_lock_byfids_stable(c[0], c[1], c[2], lk, file, line);
                        });
}

int hv_pcfb_lock_byinodes_stable(const cfs_id_t *pfid, const cfs_id_t *lcfid, ov_u64 ccinode,
                                 hv_pcfb_lock_t *lk, const char *file, int line)
{
    // A pseudo folder is the one that gets its first inode.
    int rc = pcfb_snapshots(pfid, lcfid, HV_LK_DELETED | HV_LK_ORPHANED | HV_LK_PSEUDO, lk);
    if (rc != 0)
        return rc;
    hv_build_fbid(lk->pcfb_lcfbid.fbi_path, &lk->pcfb_lcfbid.fbi_info.fbin_fid, ccinode,
                  &lk->pcfb_ccfbid);
    return pcfb_lock_built(lk, file, line);
}

int hv_pcfb_lock_byinodes(const cfs_id_t *pfid, const cfs_id_t *lcfid, ov_u64 ccinode,
                          hv_pcfb_lock_t *lk, const char *file, int line)
{
    const cfs_id_t *ids[] = {pfid, lcfid};
    return retry_byfids(ids, "PCFB Lock, FID(s) changed retrying...",
                        "PCFB Lock, path/inode changed retrying...", [&](const cfs_id_t **c) {
                            return hv_pcfb_lock_byinodes_stable(c[0], c[1], ccinode, lk, file,
                                                                line);
                        });
}

void hv_pcfb_unlock(hv_pcfb_lock_t *lk)
{
    unlock_fb(lk->pcfb_pfbuf);
    unlock_fb(lk->pcfb_cfbuf);
    unlock_list(&lk->pcfb_pfbid, &lk->pcfb_lcfbid, &lk->pcfb_ccfbid);
}

// ---- merge of two children -------------------------------------------------------------

int hv_cdmerge_lock_byfids_stable(const cfs_id_t *pfid, const cfs_id_t *ocfid,
                                  const cfs_id_t *ncfid, hv_cdm_lock_t *lk, const char *file,
                                  int line)
{
    const int flags = HV_LK_DELETED | HV_LK_ORPHANED;
    memset(lk, 0, sizeof(*lk));
    if (!hv_getfbid_byfid_stable(pfid, &lk->cdm_pfbid, flags))
        return not_found("Parent folder [%s] not found", pfid);
    if (!hv_getfbid_byfid_stable(ocfid, &lk->cdm_ocfbid, flags))
        return not_found("Child folder - destination of merge, [%s] not found", ocfid);
    if (!hv_getfbid_byfid_stable(ncfid, &lk->cdm_ncfbid, flags))
        return not_found("Child folder - source of merge, [%s] not found", ncfid);
    race_point("cdmerge");
    lock_list(&lk->cdm_pfbid, &lk->cdm_ocfbid, &lk->cdm_ncfbid);
    int err = 0;
    if ((lk->cdm_pfbuf = trylock_fb(&lk->cdm_pfbid, &err, file, line)) &&
        (lk->cdm_ocfbuf = trylock_fb(&lk->cdm_ocfbid, &err, file, line)) &&
        (lk->cdm_ncfbuf = trylock_fb(&lk->cdm_ncfbid, &err, file, line)))
        return 0;
    unlock_fb(lk->cdm_pfbuf);
    unlock_fb(lk->cdm_ocfbuf);
    unlock_list(&lk->cdm_pfbid, &lk->cdm_ocfbid, &lk->cdm_ncfbid);
    memset(lk, 0, sizeof(*lk));
    return err;
}

int hv_cdmerge_lock_byfids(const cfs_id_t *pfid, const cfs_id_t *ocfid, const cfs_id_t *ncfid,
                           hv_cdm_lock_t *lk, const char *file, int line)
{
    const cfs_id_t *ids[] = {pfid, ocfid, ncfid};
    return retry_byfids(ids, "CDMERGE Lock, FID(s) changed retrying...",
                        "CDMERGE Lock, path/inode changed retrying...", [&](const cfs_id_t **c) {
                            return hv_cdmerge_lock_byfids_stable(c[0], c[1], c[2], lk, file, line);
                        });
}

void hv_cdmerge_unlock(hv_cdm_lock_t *lk)
{
    unlock_fb(lk->cdm_pfbuf);
    unlock_fb(lk->cdm_ocfbuf);
    unlock_fb(lk->cdm_ncfbuf);
    unlock_list(&lk->cdm_pfbid, &lk->cdm_ocfbid, &lk->cdm_ncfbid);
}

// ---- renames ---------------------------------------------------------------------------

namespace {

void unlock_rename(hv_rename_lock_t *lk)
{
    unlock_fb(lk->re_fb);
    unlock_fb(lk->re_spfb);
    if (lk->re_dpfb != lk->re_spfb)
        unlock_fb(lk->re_dpfb);
    if (lk->re_typ == HV_RENAME_FILE_BYPATH)
        unlock_list(&lk->re_spfbid, &lk->re_dpfbid);
    else
        unlock_list(&lk->re_sfbid, &lk->re_dfbid, &lk->re_spfbid, &lk->re_dpfbid);
}

}  // namespace

int hv_rename_lock_byfid_stable(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                                const char *newname, int lookup_flags, hv_rename_lock_t *lk,
                                const char *file, int line)
{
    memset(lk, 0, sizeof(*lk));
    lk->re_typ = HV_RENAME_FOLDER_BYFID;
    const int flags = lookup_flags ? lookup_flags : HV_LK_ORPHANED;
    int dflags = flags;
    if (hv_gctx && (is_fixed_folder(hv_gctx->hvt_orphan_fb, dpfid) ||
                    is_fixed_folder(hv_gctx->hvt_purge_fb, dpfid)))
        dflags = HV_LK_DELETED | HV_LK_ORPHANED;
    if (!hv_getfbid_byfid_stable(spfid, &lk->re_spfbid, flags))
        return not_found("Folder [%s] not found", spfid);
    if (!hv_getfbid_byfid_stable(fid, &lk->re_sfbid, flags))
        return not_found("Folder [%s] not found", fid);
    if (!hv_getfbid_byfid_stable(dpfid, &lk->re_dpfbid, dflags))
        return not_found("Folder [%s] not found", dpfid);

    // The support library's lower-casing ends the process on a name that
    // does not fit its buffer: such a name is refused before it gets there.
    char name[HV_RENAME_NAMESZ];
    if (!ov_string_tolower_fit(name, newname, sizeof(name))) {
        OV_ERROR(ENAMETOOLONG, "New name exceeding %d bytes when lower-cased. %s", HV_RENAME_NAMESZ,
                 newname);
        return ENAMETOOLONG;
    }
    char path[HV_FB_PATHSZ];
    if (!join_path(lk->re_dpfbid.fbi_path, name, path)) {
        path[ov_utf8_cut_len(path, HV_FB_PATHSZ - 1)] = '\0';
        OV_ERROR(ENAMETOOLONG, "Truncating the path exceeding %d bytes. %s", HV_FB_PATHSZ, path);
        return ENAMETOOLONG;
    }
    // Only the name changes: the id and inode stay.
    hv_build_fbid(path, &lk->re_sfbid.fbi_info.fbin_fid, lk->re_sfbid.fbi_info.fbin_inode,
                  &lk->re_dfbid);

    race_point("rename");
    lock_list(&lk->re_sfbid, &lk->re_dfbid, &lk->re_spfbid, &lk->re_dpfbid);
    int err = 0;
    if ((lk->re_fb = trylock_fb(&lk->re_sfbid, &err, file, line)) &&
        (lk->re_spfb = trylock_fb(&lk->re_spfbid, &err, file, line))) {
        if (same_id(spfid, dpfid)) {
            lk->re_dpfb = lk->re_spfb;
            return 0;
        }
        if ((lk->re_dpfb = trylock_fb(&lk->re_dpfbid, &err, file, line)))
            return 0;
    }
    unlock_rename(lk);
    return err;
}

int hv_rename_lock_byfid(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                         const char *newname, int lookup_flags, hv_rename_lock_t *lk,
                         const char *file, int line)
{
    const cfs_id_t *ids[] = {fid, spfid, dpfid};
    return retry_byfids(ids, "RENAME Lock, FID(s) changed retrying...",
                        "RENAME Lock, Path/inode changed retrying...", [&](const cfs_id_t **c) {
                            return hv_rename_lock_byfid_stable(c[0], c[1], c[2], newname,
                                                               lookup_flags, lk, file, line);
                        });
}

namespace {

enum Step { LOCKED, AGAIN, GONE };

// One attempt of a rename by path. A buffer that cannot be locked (missing,
// or moved since its snapshot) makes it AGAIN, with nothing held.
Step rename_bypath_attempt(const char *src, const char *dst, bool is_folder, hv_rename_lock_t *lk,
                           int *rc, const char *file, int line)
{
    memset(lk, 0, sizeof(*lk));
    char sbuf[HV_FB_PATHSZ], dbuf[HV_FB_PATHSZ];
    if (!src || strnlen(src, HV_FB_PATHSZ) >= HV_FB_PATHSZ ||
        (dst && strnlen(dst, HV_FB_PATHSZ) >= HV_FB_PATHSZ)) {
        *rc = ENAMETOOLONG;
        return GONE;
    }
    snprintf(sbuf, sizeof(sbuf), "%s", src);
    const char *newpath = dst;
    if (is_folder) {
        lk->re_typ = HV_RENAME_FOLDER_BYPATH;
        if (!hv_getfbid_bypath(src, &lk->re_sfbid, 0)) {
            *rc = not_found_path("Folder [%s] not found", src);
            return GONE;
        }
        if (!dst) {
            char id[HV_UUID_STRLEN + 1];
            snprintf(dbuf, sizeof(dbuf), "/%s/%s", "purgatory",
                     hv_cfs_id_tostr(&lk->re_sfbid.fbi_info.fbin_fid, id));
            newpath = dbuf;
        }
        if ((*rc = hv_build_fbid(newpath, &lk->re_sfbid.fbi_info.fbin_fid,
                                 lk->re_sfbid.fbi_info.fbin_inode, &lk->re_dfbid)) != 0)
            return GONE;
    } else {
        lk->re_typ = HV_RENAME_FILE_BYPATH;
    }
    if (newpath != dbuf)
        snprintf(dbuf, sizeof(dbuf), "%s", newpath ? newpath : "");
    if (!hv_getpfbid_bypath(sbuf, &lk->re_spfbid, 0)) {
        *rc = not_found_path("Parent of folder [%s] not found", src);
        return GONE;
    }
    if (!hv_getpfbid_bypath(dbuf, &lk->re_dpfbid, 0)) {
        *rc = not_found_path("Parent of folder [%s] not found", dbuf);
        return GONE;
    }

    race_point("rename");
    if (is_folder)
        lock_list(&lk->re_sfbid, &lk->re_dfbid, &lk->re_spfbid, &lk->re_dpfbid);
    else
        lock_list(&lk->re_spfbid, &lk->re_dpfbid);
    Step step = LOCKED;
    *rc = 0;
    if (!(lk->re_spfb = hv_lockfb_byfid(&lk->re_spfbid.fbi_info, file, line))) {
        step = AGAIN;
    } else if (deleted(lk->re_spfb)) {
        OV_ERROR(ENOENT, "Parent of folder [%s] not found", src);
        step = GONE;
    } else if (same_id(&lk->re_spfbid.fbi_info.fbin_fid, &lk->re_dpfbid.fbi_info.fbin_fid)) {
        lk->re_dpfb = lk->re_spfb;
    } else if (!(lk->re_dpfb = hv_lockfb_byfid(&lk->re_dpfbid.fbi_info, file, line))) {
        step = AGAIN;
    } else if (dst && deleted(lk->re_dpfb)) {
        // A move into the purgatory goes below a deleted folder by design.
        OV_ERROR(ENOENT, "Parent of folder [%s] not found", dbuf);
        step = GONE;
    }
    if (step == LOCKED && is_folder) {
        if (!(lk->re_fb = hv_lockfb_byfid(&lk->re_sfbid.fbi_info, file, line))) {
            step = AGAIN;
        } else if (lk->re_fb->fb_parent != lk->re_spfb) {
            // Moved to another folder under the same name since its snapshot:
            // the locked source parent is not its parent any more.
            step = AGAIN;
        } else if (deleted(lk->re_fb)) {
            OV_ERROR(ENOENT, "Folder [%s] not found", src);
            step = GONE;
        }
    }
    if (step == LOCKED)
        return LOCKED;
    unlock_rename(lk);
    *rc = step == GONE ? ENOENT : 0;
    return step;
}

}  // namespace

int hv_rename_lock_bypath(const char *src, const char *dst, bool is_folder, hv_rename_lock_t *lk,
                          const char *file, int line)
{
    for (;;) {
        int rc = 0;
        Step step = rename_bypath_attempt(src, dst, is_folder, lk, &rc, file, line);
        if (step != AGAIN)
            return rc;
    }
}

void hv_rename_unlock(hv_rename_lock_t *lk) { unlock_rename(lk); }

// ---- replace ---------------------------------------------------------------------------

namespace {

void unlock_replace_lists(hv_replace_lock_t *lk)
{
    unlock_list(&lk->rp_curfbid, &lk->rp_newfbid, &lk->rp_spfbid, &lk->rp_dpfbid, &lk->rp_dfbid,
                &lk->rp_renfbid);
}

}  // namespace

int hv_replace_lock_byfid_stable(const cfs_id_t *curfid, const cfs_id_t *newfid,
                                 hv_fbuf_t *purgedfb, hv_replace_lock_t *lk, const char *file,
                                 int line)
{
    memset(lk, 0, sizeof(*lk));
    if (!hv_getfbid_byfid_stable(curfid, &lk->rp_curfbid, HV_LK_ORPHANED))
        return not_found("Folder [%s] not found", curfid);
    if (!hv_getpfbid_byfid_stable(curfid, &lk->rp_spfbid, HV_LK_ORPHANED))
        return not_found("Parent of Folder [%s] not found", curfid);
    cfs_id_t purgid = hv_zero_id;
    if (!hv_gctx || !fixed_folder_id(hv_gctx->hvt_purge_fb, &purgid) ||
        !hv_getfbid_byfid_stable(&purgid, &lk->rp_dpfbid, HV_LK_DELETED))
        return not_found("fbuf of purgatory [%s] not found", &purgid);

    const hv_fbinfo_t *cur = &lk->rp_curfbid.fbi_info;
    char text[HV_UUID_STRLEN + 1], path[HV_FB_PATHSZ];
    int rc = hv_build_fbid(lk->rp_curfbid.fbi_path, newfid, cur->fbin_inode, &lk->rp_newfbid);
    // A folder of the orphanage is named by its id: it takes its new id's text.
    if (rc == 0)
        rc = join_path(lk->rp_spfbid.fbi_path, hv_cfs_id_tostr(newfid, text), path)
                 ? hv_build_fbid(path, newfid, cur->fbin_inode, &lk->rp_renfbid)
                 : ENAMETOOLONG;
    // The old identity lives on in the purgatory, named by the old id.
    if (rc == 0)
        rc = join_path(lk->rp_dpfbid.fbi_path, hv_cfs_id_tostr(curfid, text), path)
                 ? hv_build_fbid(path, curfid, purgedfb->fb_inode, &lk->rp_dfbid)
                 : ENAMETOOLONG;
    if (rc != 0)
        return rc;

    race_point("replace");
    lock_list(&lk->rp_curfbid, &lk->rp_newfbid, &lk->rp_spfbid, &lk->rp_dpfbid, &lk->rp_dfbid,
              &lk->rp_renfbid);
    int err = 0;
    if ((lk->rp_curfb = trylock_fb(&lk->rp_curfbid, &err, file, line)) &&
        (lk->rp_spfb = trylock_fb(&lk->rp_spfbid, &err, file, line))) {
        if ((lk->rp_dpfb = hv_lockfb_byfid(&lk->rp_dpfbid.fbi_info, file, line))) {
            lock_new_fb(purgedfb);
            lk->rp_purgedfb = purgedfb;
            return 0;
        }
        err = EAGAIN;
    }
    unlock_fb(lk->rp_curfb);
    unlock_fb(lk->rp_spfb);
    unlock_replace_lists(lk);
    return err;
}

int hv_replace_lock_byfid(const cfs_id_t *curfid, const cfs_id_t *newfid, hv_fbuf_t *purgedfb,
                          hv_replace_lock_t *lk, const char *file, int line)
{
    const cfs_id_t *ids[] = {curfid, newfid};
    return retry_byfids(ids, "REPLACE Lock, FID(s) changed retrying...",
                        "REPLACE Lock, Path/inode changed retrying...", [&](const cfs_id_t **c) {
                            return hv_replace_lock_byfid_stable(c[0], c[1], purgedfb, lk, file,
                                                                line);
                        });
}

void hv_replace_unlock(hv_replace_lock_t *lk)
{
    unlock_fb(lk->rp_curfb);
    unlock_fb(lk->rp_spfb);
    unlock_fb(lk->rp_dpfb);
    unlock_fb(lk->rp_purgedfb);
    unlock_replace_lists(lk);
}

// ---- evict -----------------------------------------------------------------------------

int hv_evict_fbuf_lock(hv_evict_lock_t *lk, const char *path, const char *file, int line)
{
    memset(lk, 0, sizeof(*lk));
    char pbuf[HV_FB_PATHSZ];
    if (!path || strnlen(path, HV_FB_PATHSZ) >= HV_FB_PATHSZ)
        return ENOENT;
    memcpy(pbuf, path, strlen(path) + 1);
    if (!hv_getfbid_bypath(path, &lk->ev_cfbid, 0) || !hv_getpfbid_bypath(pbuf, &lk->ev_pfbid, 0))
        return ENOENT;
    // The root is its own parent by path and is never evicted.
    if (same_id(&lk->ev_cfbid.fbi_info.fbin_fid, &lk->ev_pfbid.fbi_info.fbin_fid))
        return ENOENT;
    race_point("evict");
    lock_list(&lk->ev_cfbid, &lk->ev_pfbid);
    if (!(lk->ev_pfb = hv_lockfb_byfid(&lk->ev_pfbid.fbi_info, file, line))) {
        OV_WARN("fbuf for path %s not found", lk->ev_pfbid.fbi_path);
    } else if (!(lk->ev_cfb = hv_lockfb_byfid(&lk->ev_cfbid.fbi_info, file, line)) ||
               lk->ev_cfb->fb_parent != lk->ev_pfb) {
        // A folder that moved to another parent under the same name since its
        // snapshot is no longer at the path either.
        OV_WARN("fbuf for path %s not found", lk->ev_cfbid.fbi_path);
        unlock_fb(lk->ev_cfb);
        lk->ev_cfb = nullptr;
        unlock_fb(lk->ev_pfb);
        lk->ev_pfb = nullptr;
    } else {
        return 0;
    }
    unlock_list(&lk->ev_cfbid, &lk->ev_pfbid);
    return ENOENT;
}

void hv_evict_fbuf_unlock(hv_evict_lock_t *lk, const char * /*file*/, int /*line*/)
{
    unlock_fb(lk->ev_cfb);
    unlock_fb(lk->ev_pfb);
    unlock_list(&lk->ev_cfbid, &lk->ev_pfbid);
}

// ---- pair ------------------------------------------------------------------------------

namespace {

void unlock_pair_lists(hv_pair_lock_t *lk)
{
    hv_fbid_t *a = lk->pr_fbidp1 ? lk->pr_fbidp1 : lk->pr_fbidp2;
    hv_fbid_t *b = lk->pr_fbidp1 ? lk->pr_fbidp2 : nullptr;
    if (a)
        unlock_list(a, b);
}

}  // namespace

int hv_pair_lock_byfid_stable(const cfs_id_t *pfid1, const cfs_id_t *pfid2, hv_pair_lock_t *lk,
                              const char *file, int line)
{
    const int flags = HV_LK_DELETED | HV_LK_ORPHANED;
    memset(lk, 0, sizeof(*lk));
    pfid1 = present(pfid1);
    pfid2 = present(pfid2);
    if (pfid1) {
        if (!hv_getfbid_byfid_stable(pfid1, &lk->pr_snap[0], flags))
            return miss();
        lk->pr_fbidp1 = &lk->pr_snap[0];
    }
    if (pfid2) {
        if (!hv_getfbid_byfid_stable(pfid2, &lk->pr_snap[1], flags))
            return miss();
        lk->pr_fbidp2 = &lk->pr_snap[1];
    }
    if (!pfid1 && !pfid2)
        return 0;
    race_point("pair");
    hv_fbid_t *a = lk->pr_fbidp1 ? lk->pr_fbidp1 : lk->pr_fbidp2;
    hv_fbid_t *b = lk->pr_fbidp1 ? lk->pr_fbidp2 : nullptr;
    lock_list(a, b);
    int err = 0;
    if (pfid1 && !(lk->pr_fb1 = trylock_fb(lk->pr_fbidp1, &err, file, line))) {
        unlock_pair_lists(lk);
        return err;
    }
    if (pfid2 && !(pfid1 && same_id(pfid1, pfid2)) &&
        !(lk->pr_fb2 = trylock_fb(lk->pr_fbidp2, &err, file, line))) {
        unlock_fb(lk->pr_fb1);
        unlock_pair_lists(lk);
        return err;
    }
    return 0;
}

int hv_pair_lock_byfid(const cfs_id_t *pfid1, const cfs_id_t *pfid2, hv_pair_lock_t *lk,
                       const char *file, int line)
{
    const cfs_id_t *ids[] = {pfid1, pfid2};
    return retry_byfids(
        ids, nullptr, "PAIR Lock, Path/inode changed retrying...",
        [&](const cfs_id_t **c) { return hv_pair_lock_byfid_stable(c[0], c[1], lk, file, line); });
}

void hv_pair_unlock(hv_pair_lock_t *lk)
{
    unlock_fb(lk->pr_fb1);
    unlock_fb(lk->pr_fb2);
    unlock_pair_lists(lk);
}

// ---- mkdir -----------------------------------------------------------------------------

int hv_mkdir_lock_bypath(hv_fbuf_t *nfb, const char *child_fullpath, hv_mkdir_lock_t *lk,
                         const char *file, int line)
{
    char path[HV_FB_PATHSZ];
    if (!child_fullpath || strnlen(child_fullpath, HV_FB_PATHSZ) >= HV_FB_PATHSZ)
        return ENAMETOOLONG;
    memcpy(path, child_fullpath, strlen(child_fullpath) + 1);
    for (;;) {
        memset(lk, 0, sizeof(*lk));
        if (!hv_getpfbid_bypath(path, &lk->mkd_pfbid, 0))
            return not_found_path("Parent of [%s] not found", child_fullpath);
        int rc = hv_build_fbid(path, &nfb->fb_fid, nfb->fb_inode, &lk->mkd_nfbid);
        if (rc != 0)
            return rc;
        race_point("mkdir");
        lock_list(&lk->mkd_pfbid, &lk->mkd_nfbid);
        hv_fbinfo_t now;
        if (!hv_getpfbinfo_bypath(path, &now, HV_LK_HELD)) {
            unlock_list(&lk->mkd_pfbid, &lk->mkd_nfbid);
            return ENOENT;
        }
        // A parent replaced under a new id since the snapshot: again.
        if (!same_id(&now.fbin_fid, &lk->mkd_pfbid.fbi_info.fbin_fid) ||
            !(lk->mkd_pfb = hv_lockfb_byfid(&lk->mkd_pfbid.fbi_info, file, line))) {
            unlock_list(&lk->mkd_pfbid, &lk->mkd_nfbid);
            continue;
        }
        lock_new_fb(nfb);
        lk->mkd_nfb = nfb;
        return 0;
    }
}

void hv_mkdir_unlock(hv_mkdir_lock_t *lk)
{
    unlock_fb(lk->mkd_pfb);
    unlock_fb(lk->mkd_nfb);
    unlock_list(&lk->mkd_pfbid, &lk->mkd_nfbid);
}
