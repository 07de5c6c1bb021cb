// The block cache of partly cached files (hv_bcache.h).
//
// What the bitmaps of a partial clone promise, and what every request here
// keeps true:
//   - a region whose RMAP bit is set holds the version's bytes (or bytes
//     written here) over its whole extent below the covered size; a region
//     is never marked resident over a hole that still stands for cloud data;
//   - the covered size only grows with writes; truncation sets it;
//   - a written range is marked dirty before the request returns, so a later
//     diff upload finds it.
#include "hv_bcache.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <string>

#include "hv_bmap.h"
#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_extents.h"
#include "hv_host.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// A clone made FULL, or one that never had region bitmaps (a whole file
// opened for writing): the region requests have nothing to look up or
// record, and a client that sends them anyway is told to drop its copy of
// the bitmaps.
bool no_bitmaps(const hv_gbuf_t *gb)
{
    // Either condition is enough. The callers answer it differently: hv_fcache_regions and
    // hv_fdirty_regions_write set *clear_bmap and return 0, hv_fstream_region returns EEXIST, and
    // hv_fdirty_regions_truncate returns 0.
    return (gb->gb_flags.load() & HV_GB_CLONE_FULLCOPY) || gb->gb_bmhdl == nullptr;
}

// The text form of an id, kept in the object itself, so the string passed to a log line or a host
// call lives as long as the IdText variable.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// The file buffer of an open clone with its parent folder, held until put()
// or the end of the scope.
class HeldFile {
public:
    // Releases on every early return, so the request functions need no put() on their error paths.
    ~HeldFile() { put(); }
    // Does not release an earlier hold first: a second get() must follow a put(), as in
    // hv_fcache_regions. gb() may be used only while the last get() returned true and put() has
    // not run.
    bool get(const cfs_id_t *gid, ov_u64 seqno)
    {
        held_ = hv_getgbpfb_bygid(&lk_, gid, seqno, 0, 0, __FILE_NAME__, __LINE__) != nullptr;
        return held_;
    }
    void put()
    {
        // Tested and then cleared, so that an explicit put() followed by the destructor releases
        // the buffer once.
        if (held_)
            hv_putgbpfb(&lk_);
        held_ = false;
    }
    hv_gbuf_t *gb() const { return lk_.gbp_gb; }

private:
    hv_gbpfb_lock_t lk_{};
    bool held_ = false;
};

// Both helpers need regsz to be a power of two, because they mask with regsz - 1. With regsz
// 65536, 100000 goes down to 65536 and up to 131072; a value already on a boundary stays as it is.
ov_u64 align_down(ov_u64 v, ov_u64 regsz) { return v & ~(regsz - 1); }
ov_u64 align_up(ov_u64 v, ov_u64 regsz) { return (v + regsz - 1) & ~(regsz - 1); }

// The clone's path relative to hvt_smbtrans_fd, built from both the object id and the entry id;
// clone_path puts the folder's name in front of it for the host calls and messages.
std::string clone_dpath(const hv_gbuf_t *gb)
{
    char d[HV_DATAPATH_BUFSZ];
    return hv_datapath(d, &gb->gb_gid, &gb->gb_eid);
}

std::string clone_path(const hv_gbuf_t *gb)
{
    return std::string(hv_gctx->hvt_smbtransient) + "/" + clone_dpath(gb);
}

// Passes both the open descriptor and the relative name, so the clone can be examined by either.
// Nonzero means failure, and the callers then report errno.
int stat_clone(const hv_gbuf_t *gb, ov_statx_t *st)
{
    const std::string d = clone_dpath(gb);
    return ov_fstatx_or_xat(gb->gb_dfd, hv_gctx->hvt_smbtrans_fd, d.c_str(), st);
}

// Fetches [off, off + len) of the cloud version into the clone through the
// host, synchronously. The descriptor handed over belongs to the callee.
int fetch_into_clone(hv_gbuf_t *gb, ov_u64 seqno, const std::string &cpath, ov_u64 clonesz,
                     ov_u64 off, ov_u64 len)
{
    // The callee takes over the descriptor, so it gets a duplicate and gb_dfd stays with the file
    // buffer. When the buffer has no open descriptor, the clone is opened by name instead.
    int fd = gb->gb_dfd >= 0 ? ov_dup(gb->gb_dfd)
                             : ov_openat(hv_gctx->hvt_smbtrans_fd, clone_dpath(gb).c_str(),
                                         O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        OV_ERROR(err, "Dup of smbtransient fd failed");
        return err;
    }
    // The entry id of the cloud version comes from the bitmap handle, not from gb_eid, which names
    // the local clone.
    const cfs_id_t ceid = hv_bmap_get_ceid_from_hdl(gb->gb_bmhdl);
    IdText g(&gb->gb_gid), e(&ceid);
    int rc = (int)hv_host.HvDownloadRegion_C(g.s, e.s, seqno, (ov_u64)(ov_s64)fd, cpath.c_str(),
                                             off, (unsigned long)len, clonesz, gb->gb_bmhdl, false);
    if (rc != 0)
        OV_ERROR(rc, "Failed to download off-len:%llu-%zd of file[%s:%s]", (unsigned long long)off,
                 (ssize_t)len, g.s, e.s);
    return rc;
}

// Before [off, end) is marked resident on a clone whose covered size is fsz:
// lists into *markp the regions of the range that are not resident yet
// (everything past the covered size counts as such), and fetches, in the
// first and last of them, the bytes below fsz that the range does not
// cover; so no region is marked resident over bytes that are still only in
// the cloud. Regions strictly inside the range are covered whole.
int prepare_resident(hv_gbuf_t *gb, ov_u64 seqno, const std::string &cpath, ov_u64 clonesz,
                     ov_u64 off, ov_u64 end, ov_u64 fsz, ov_u64 regsz, hv_bmrarray_t **markp)
{
    *markp = nullptr;
    // Needs off < end, since the last region is found from end - 1. Example with regsz 65536, off
    // 100000, end 300000, fsz 150000: soff is 65536, eend 327680 and rfsz 196608. The bitmap is
    // asked about 65536 to 196607, and 196608 to 327679 is added unasked. Only the first region
    // needs a fetch, of the 34464 bytes from 65536 to 100000.
    hv_bmrarray_t *arr = hv_bmrarray_init();
    if (!arr)
        return ENOMEM;
    const ov_u64 soff = align_down(off, regsz), eend = align_up(end, regsz);
    const ov_u64 rfsz = align_up(fsz, regsz);
    int rc = 0;
    // The lookup takes an inclusive end, hence the - 1, and stops at the rounded covered size;
    // what lies past it is added by the next step.
    if (soff < rfsz)
        rc = hv_bmap_get_unset_rranges(gb->gb_bmhdl, (ov_off)soff,
                                       (ov_off)(std::min(eend, rfsz) - 1), arr);
    // The max covers a range that starts beyond the covered size: then the whole of it is added
    // and the lookup above was skipped.
    if (rc == 0 && eend > rfsz)
        rc = hv_bmrarray_do_add_range(arr, (ov_off)std::max(soff, rfsz),
                                      eend - std::max(soff, rfsz), 0);
    // Tells whether a region was found not resident. A resident one must not be fetched again,
    // because the cloud's bytes would replace bytes written locally.
    auto listed = [&](ov_u64 region) {
        for (ov_u32 i = 0; i < arr->bmra_cnt; i++) {
            const hv_bmrange_t &r = arr->bmra_arr[i];
            if ((ov_u64)r.bmr_off <= region && region < (ov_u64)r.bmr_off + r.bmr_len)
                return true;
        }
        return false;
    };
    // Using end - 1 keeps an end that lies on a boundary from selecting the region after the
    // range: with regsz 65536, end 131072 gives 65536, not 131072.
    const ov_u64 edges[2] = {soff, align_down(end - 1, regsz)};
    for (int i = 0; i < 2 && rc == 0; i++) {
        const ov_u64 rs = edges[i];
        // Skips the second edge when the range lies in one region, an edge with no cloud bytes
        // below the covered size, and a region that is already resident.
        if ((i == 1 && rs == edges[0]) || rs >= fsz || !listed(rs))
            continue;
        const ov_u64 lim = std::min(rs + regsz, fsz);
        // One region can need both fetches. With regsz 65536, off 70000, end 80000 and fsz 200000,
        // the head is 65536 to 70000 and the tail 80000 to 131072; the 10000 bytes between them
        // are the caller's.
        if (rs < off)
            rc = fetch_into_clone(gb, seqno, cpath, clonesz, rs, std::min(off, lim) - rs);
        if (rc == 0 && end < lim)
            rc = fetch_into_clone(gb, seqno, cpath, clonesz, std::max(end, rs),
                                  lim - std::max(end, rs));
    }
    // On failure the list is freed here and *markp stays null; on success the caller owns the list
    // and must free it.
    if (rc != 0) {
        hv_bmrarray_deinit(arr);
        return rc;
    }
    *markp = arr;
    return 0;
}

}  // namespace

// ---- making a BLKFS file ------------------------------------------------------

int hv_get_blkfs_stagename(const cfs_id_t *gid, char *blkfs_stage, int len)
{
    // The generation of this start, read once: a superblock stamp moves the
    // stored one on, and the stage cleaner must never take this run's files.
    const ov_u64 gen = hv_gctx->hvt_hvgen;
    IdText g(gid);
    // Generation 0 counts as not read. A name built with it would not carry this run's generation,
    // so no name is made.
    if (gen == 0) {
        OV_ERROR(EINVAL,
                 "Failed to read generation from super-block while constructing stage name for "
                 "blkfs of %s",
                 g.s);
        return EINVAL;
    }
    // The name holds the object id and the generation but not the entry id, so two versions of one
    // object share a stage name within a run.
    snprintf(blkfs_stage, (size_t)len, "%s.%s.%lld", "smbopen", g.s, (long long)gen);
    return 0;
}

int hv_cache_blkfs_file(const cfs_id_t *gid, const cfs_id_t *eid, ov_u64 filesz, const char *path)
{
    hv_ctx_t *c = hv_gctx;
    // A file that is already in the block cache is success, and nothing about it is checked or
    // changed, its size included.
    if (hv_blkfs_stat(gid, eid) == 0)
        return 0;
    char stname[HV_BLKFS_STAGENAMESZ];
    int rc = hv_get_blkfs_stagename(gid, stname, sizeof(stname));
    if (rc != 0)
        return rc;
    char stpath[HV_GB_PATHSZ];
    snprintf(stpath, sizeof(stpath), "%s/%s", c->hvt_stage, stname);

    // O_EXCL makes a second attempt under the same stage name fail with EEXIST instead of writing
    // into a file that another caller is still preparing.
    int fd = ov_openat(c->hvt_stage_fd, stname, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        rc = errno;
        OV_ERROR(rc, "Could not create %s for block caching", stpath);
        return rc;
    }
    void *hdl = nullptr;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, gid, eid);
    // Each step runs only if the one before it succeeded, and the rename comes last, so the file
    // appears under its data path only with its size and bitmaps in place. Marking it sparse
    // before ftruncate lets the full length be set while no data has been fetched.
    if (ov_mark_file_sparse(fd) != 0) {
        rc = errno;
        OV_ERROR(rc, "Could not mark file %s as sparse.", stpath);
    } else if (ov_ftruncate(fd, (ov_off)filesz) != 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to set size of %s to %jd", stpath, (intmax_t)filesz);
    } else if ((rc = hv_bmap_file_init(stpath, gid, eid, gid, eid, filesz, hv_bcache_region_size,
                                       true, &hdl)) != 0) {
        OV_ERROR(rc, "failed to init bmap for file %s -> %s", stpath, path);
    } else if ((rc = hv_datapath_create_folders(c->hvt_blkfs_fd, dpath, -1)) != 0) {
    } else if (ov_renameat(c->hvt_stage_fd, stname, c->hvt_blkfs_fd, dpath) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming %s/%s to %s/%s failed", c->hvt_stage, stname, c->hvt_blkfs, dpath);
    } else {
        OV_INFO("New file cached in BLKFS %s, size %jd", path, (intmax_t)filesz);
    }
    // The handle is needed only while the file is set up; it is given back on success and on
    // failure alike, as is the descriptor below.
    if (hdl)
        (void)hv_bmap_put_bcentry(hdl);
    ov_close(fd);
    return rc;
}

// ---- caching regions on demand ------------------------------------------------------

int hv_fcache_regions(const hvvfso_t *fso, ov_u64 in_off, ov_u64 in_len, bool trunc,
                      ov_u64 *out_offp, ov_u64 *out_lenp, ov_u64 *out_fszp, bool *clear_bmap,
                      bool async)
{
    // Cleared before anything can fail, so a caller that passed the pointer never reads an unset
    // value after an error.
    if (clear_bmap)
        *clear_bmap = false;
    hv_bmrarray_t *arr = hv_bmrarray_init();
    if (!arr)
        return ENOMEM;
    HeldFile hf;
    if (!hf.get(&fso->fso_handle, fso->fso_seqno)) {
        IdText g(&fso->fso_handle);
        OV_ERROR(ENOENT,
                 "Failed to find gbuf for gid %s seq %llu while caching regions in off-len "
                 "%llu:%llu",
                 g.s, (unsigned long long)fso->fso_seqno, (unsigned long long)in_off,
                 (unsigned long long)in_len);
        hv_bmrarray_deinit(arr);
        return ENOENT;
    }
    hv_gbuf_t *gb = hf.gb();
    if (no_bitmaps(gb)) {
        // With no bitmaps there is no range to report, so the optional outputs are zeroed and the
        // call succeeds with *clear_bmap set.
        for (ov_u64 *p : {out_offp, out_lenp, out_fszp})
            if (p)
                *p = 0;
        if (clear_bmap)
            *clear_bmap = true;
        hv_bmrarray_deinit(arr);
        return 0;
    }
    const std::string cpath = clone_path(gb);
    ov_statx_t st;
    if (stat_clone(gb, &st) != 0)
        OV_FATAL(errno, "Failed to find clone %s during on-demand caching of range %llu:%llu",
                 cpath.c_str(), (unsigned long long)in_off, (unsigned long long)in_len);
    // These values, the id texts and the clone's path are taken while the file is held, because
    // the download loop runs after put().
    const int dfd = gb->gb_dfd;
    void *hdl = gb->gb_bmhdl;
    IdText g(&gb->gb_gid);
    const cfs_id_t ceid = hv_bmap_get_ceid_from_hdl(hdl);
    if (hv_cfs_id_is_null(&ceid))
        OV_WARN("Cloud entry-id in bmap xattrs of smbtransient clone %s is NULL, will use latest "
                "cloud entry-id for caching regions",
                cpath.c_str());
    IdText e(&ceid);
    ov_u64 regsz = 0;
    int rc = hv_bmap_get_region_sz(hdl, &regsz);
    if (rc != 0) {
        hv_bmrarray_deinit(arr);
        return rc;
    }

    // The request is compared with the clone's size by its first region. With regsz 65536 and a
    // clone of 100000 bytes, an offset of 200000 starts at 196608 and gives E2BIG, or with trunc
    // is replaced by the clone's last region, 65536 for 65536 bytes. An offset of 120000 starts at
    // 65536 and is accepted.
    ov_u64 reg_soff = align_down(in_off, regsz), off, len;
    if (st.st_size < reg_soff) {
        if (!trunc) {
            hv_bmrarray_deinit(arr);
            return E2BIG;
        }
        off = reg_soff = align_down(st.st_size, regsz);
        len = regsz;
    } else {
        off = in_off;
        // Read-ahead is added in whole regions to the requested length, and the enlarged length is
        // what *out_lenp reports.
        len = in_len + (ov_u64)hv_bcache_rd_ahead_reg_cnt * regsz;
    }
    ov_u64 fsz = 0;
    (void)hv_bmap_get_file_sz(hdl, &fsz);
    if (out_offp)
        *out_offp = off;
    if (out_lenp)
        *out_lenp = len;
    if (out_fszp)
        *out_fszp = fsz;
    // The last byte of the last region touched, inclusive. With regsz 65536, off 70000, in_len
    // 10000 and two read-ahead regions, len is 141072, the last byte asked for is 211071 and eoff
    // is 262143.
    const ov_u64 eoff = align_down(off + len - 1, regsz) + regsz - 1;
    OV_DEBUG(0, "hv_fcache_regions: %llu:%llu", (unsigned long long)off, (unsigned long long)len);

    rc = hv_bmap_get_unset_rranges(hdl, (ov_off)reg_soff, (ov_off)eoff, arr);
    if (rc != 0) {
        OV_ERROR(rc,
                 "Failed to read RMAP of clone %s during on-demand caching of range "
                 "%llu:%llu(%llu:%llu)",
                 cpath.c_str(), (unsigned long long)off, (unsigned long long)len,
                 (unsigned long long)reg_soff, (unsigned long long)eoff);
        hv_bmrarray_deinit(arr);
        return rc;
    }
    // Everything is resident already: the call succeeds without a download and without giving up
    // the file's locks in between.
    if (arr->bmra_cnt == 0) {
        hv_bmrarray_deinit(arr);
        return 0;
    }

    // The downloads run without the file's locks, so that other requests on
    // the file go on meanwhile.
    hf.put();
    for (ov_u32 i = 0; i < arr->bmra_cnt; i++) {
        const hv_bmrange_t &r = arr->bmra_arr[i];
        int fd = -1;
        // Each synchronous download gets its own duplicate, since a descriptor handed to the host
        // is no longer ours to reuse for the next range. Asynchronous requests pass -1 and rely on
        // the path.
        if (!async && (fd = ov_dup(dfd)) < 0) {
            rc = errno;
            OV_ERROR(rc, "Dup of smbtransient fd failed");
            break;
        }
        rc = (int)hv_host.HvDownloadRegion_C(g.s, e.s, fso->fso_seqno, (ov_u64)(ov_s64)fd,
                                             cpath.c_str(), (ov_u64)r.bmr_off,
                                             (unsigned long)r.bmr_len, st.st_size, hdl, async);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to download off-len:%llu-%zd of file[%s:%s]",
                     (unsigned long long)r.bmr_off, (ssize_t)r.bmr_len, g.s, e.s);
            break;
        }
    }
    // The bits are set in one step after the loop, so if one range fails, this function marks none
    // of them, not even those already fetched; a later request asks for them again.
    if (rc == 0) {
        // The file may have been closed while no lock was held. It is looked up again, EBADF is
        // returned if it is gone, and the bitmap handle is taken from the buffer found now.
        if (!hf.get(&fso->fso_handle, fso->fso_seqno))
            rc = EBADF;
        else
            rc = hv_bmap_set_rregions(hf.gb()->gb_bmhdl, cpath.c_str(), arr);
    }
    hv_bmrarray_deinit(arr);
    return rc;
}

// ---- streaming ------------------------------------------------------------------

int hv_fstream_region(const hvvfso_t *fso, ov_u64 off, ov_u64 len, char *buf, ov_u64 *buflen)
{
    HeldFile hf;
    if (!hf.get(&fso->fso_handle, fso->fso_seqno)) {
        IdText g(&fso->fso_handle);
        OV_ERROR(ENOENT,
                 "Failed to get gbuf lock for gid %s while doing streaming of off-len %llu-%llu",
                 g.s, (unsigned long long)off, (unsigned long long)len);
        return ENOENT;
    }
    // A clone made FULL holds the whole file and has no bitmaps to ask: the
    // client reads the clone itself.
    if (no_bitmaps(hf.gb()))
        return EEXIST;
    void *hdl = hf.gb()->gb_bmhdl;
    // Both ids come from the bitmap handle, so the stream is read from the cloud object and
    // version that the bitmaps describe.
    const cfs_id_t cgid = hv_bmap_get_cgid_from_hdl(hdl), ceid = hv_bmap_get_ceid_from_hdl(hdl);
    IdText g(&cgid), e(&ceid);
    ov_u64 fsz = 0;
    int rc = hv_bmap_get_file_sz(hdl, &fsz);
    if (rc != 0)
        OV_FATAL(rc, "Failed to read bmap header for file size");
    // Only the start of the range is checked. For a file of 100 bytes, offset 100 with length 0
    // passes, offset 100 with length 1 gives E2BIG, and offset 90 with length 50 passes this test.
    if (fsz < off || (fsz == off && len != 0)) {
        OV_ERROR(E2BIG, "file size %zu, off-len: (%llu-%llu) not satisfiable", (size_t)fsz,
                 (unsigned long long)off, (unsigned long long)len);
        return E2BIG;
    }
    int all = 0;
    rc = hv_bmap_validate_rregion(hdl, (ov_off)off, len, false, true, &all);
    // Released before the call to the host, so that a slow transfer does not hold up other
    // requests on the file. The ids were copied above and stay usable.
    hf.put();
    if (rc != 0)
        return rc;
    // The whole range is resident in the clone, so there is nothing to stream; EEXIST tells the
    // client to read it locally.
    if (all)
        return EEXIST;
    rc = (int)hv_host.HvStreamRegion_C(g.s, e.s, off, len, (ov_u8 *)buf, buflen);
    if (rc != 0)
        OV_ERROR(rc, "Failed to download off-len:%llu-%llu of file[%s.%s]", (unsigned long long)off,
                 (unsigned long long)len, g.s, e.s);
    return rc;
}

// ---- recording writes and truncations ---------------------------------------------------

int hv_fdirty_regions_write(const cfs_id_t * /*pfid*/, const cfs_id_t *gid, ov_u64 off, ov_u64 len,
                            ov_u64 fsoseqno, bool *clear_bmap)
{
    if (clear_bmap)
        *clear_bmap = false;
    HeldFile hf;
    // A failed lookup is EIO here and in hv_fdirty_regions_truncate, while the caching and
    // streaming requests answer ENOENT for it.
    if (!hf.get(gid, fsoseqno))
        return EIO;
    hv_gbuf_t *gb = hf.gb();
    if (no_bitmaps(gb)) {
        if (clear_bmap)
            *clear_bmap = true;
        return 0;
    }
    void *hdl = gb->gb_bmhdl;
    ov_u64 regsz = 0;
    int rc = hv_bmap_get_region_sz(hdl, &regsz);
    if (rc != 0)
        return rc;
    int all = 0;
    rc = hv_bmap_validate_rregion(hdl, (ov_off)off, len, false, true, &all);
    // E2BIG is not a failure here: it is the answer for a range reaching past the covered size, as
    // an extending write does, and it leads into the block below.
    if (rc != 0 && rc != E2BIG) {
        OV_ERROR(rc, "Failed to validate RMAP for off:%llu, len:%llu", (unsigned long long)off,
                 (unsigned long long)len);
        return rc;
    }
    ov_u64 fsz = 0;
    if (hv_bmap_get_file_sz(hdl, &fsz) != 0)
        OV_FATAL(0, "Failed to read bmap header for file size rounded upto region size");
    const ov_u64 end = off + len;
    hv_bmrarray_t *mark = nullptr;
    // Skipped when every region is resident and the covered size does not grow; then only the
    // dirty bits need recording. An empty write never gets here, which prepare_resident needs, as
    // it works from end - 1.
    if (len != 0 && (rc == E2BIG || !all || end > fsz)) {
        // Bytes of partly written regions that are still only in the cloud
        // come in first: a resident bit over a hole would later be read, or
        // uploaded, as zeros.
        ov_statx_t st;
        const std::string cpath = clone_path(gb);
        if (stat_clone(gb, &st) != 0)
            OV_FATAL(errno,
                     "HV_FSTATX_OR_XAT() failed on clone %s/%s during dirtying of range %llu:%llu",
                     hv_gctx->hvt_smbtransient, clone_dpath(gb).c_str(), (unsigned long long)off,
                     (unsigned long long)len);
        // The order matters: first the missing cloud bytes, then the covered size, then the
        // resident bits. prepare_resident needs the old fsz to know how far the cloud bytes reach,
        // and a failed fetch must leave size and bits unchanged.
        if ((rc = prepare_resident(gb, fsoseqno, cpath, st.st_size, off, end, fsz, regsz, &mark)) !=
            0)
            return rc;
        // The covered size follows the write and never shrinks.
        if (end > fsz && (rc = hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_FSIZE, &end)) != 0) {
            OV_ERROR(rc, "Failed to update bmap xattrs with new filesize:%zd", (ssize_t)end);
            hv_bmrarray_deinit(mark);
            return rc;
        }
        // Runs after the size update because the list can hold regions beyond the old covered
        // size.
        rc = hv_bmap_set_rregions(hdl, cpath.c_str(), mark);
        hv_bmrarray_deinit(mark);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to set RMAP bit for range %llu:%llu during extending write",
                     (unsigned long long)off, (unsigned long long)len);
            return rc;
        }
    }
    // A write that is not marked dirty would never be uploaded: its failure
    // is the answer, though the clone is still zero-filled to the covered
    // size.
    int drc = hv_bmap_set_dregion(hdl, (ov_off)off, len);
    // The result is kept in drc, apart from rc, so that the zero fill below still runs when
    // marking or writing out the bitmaps fails. The final return gives drc precedence.
    if (drc != 0)
        OV_ERROR(drc, "Failed to set DMAP bits for range %llu:%llu", (unsigned long long)off,
                 (unsigned long long)len);
    else if ((drc = hv_bmap_fsync(hdl)) != 0)
        OV_ERROR(drc, "Failed to write out the bitmaps after dirtying range %llu:%llu",
                 (unsigned long long)off, (unsigned long long)len);
    rc = hv_fdirty_extending_write(gb, off, len, regsz);
    return drc != 0 ? drc : rc;
}

int hv_fdirty_extending_write(hv_gbuf_t *gb, ov_u64 off, ov_u64 len, ov_u64 iosz)
{
    ov_statx_t st;
    if (stat_clone(gb, &st) != 0)
        OV_FATAL(errno,
                 "HV_FSTATX_OR_XAT() failed on clone %s/%s during dirtying of range %llu:%llu",
                 hv_gctx->hvt_smbtransient, clone_dpath(gb).c_str(), (unsigned long long)off,
                 (unsigned long long)len);
    // Only the gap before the write is filled: with a clone of 10000 bytes and a write at 50000,
    // zeros go to 10000 for 40000 bytes. A write that starts at or before the end leaves no gap,
    // and its own bytes extend the file.
    if (off > st.st_size) {
        const ov_u64 zoff = st.st_size, zlen = off - st.st_size;
        int rc = hv_fdirty_do_zfod_write(gb, gb->gb_dfd, zoff, zlen, iosz);
        if (rc != 0)
            OV_FATAL(
                rc,
                "zfod write for %llu:%zd during extending write %llu:%llu failed on clone %s/%s",
                (unsigned long long)zoff, (ssize_t)zlen, (unsigned long long)off,
                (unsigned long long)len, hv_gctx->hvt_smbtransient, clone_dpath(gb).c_str());
        OV_INFO("Successfully did zero-filled write in range %llu:%jd in extending write context.",
                (unsigned long long)zoff, (intmax_t)zlen);
    }
    return 0;
}

int hv_fdirty_do_zfod_write(hv_gbuf_t * /*gb*/, int fd, ov_u64 off, ov_u64 len, ov_u64 iosz)
{
    // Changes the file only and records nothing in the bitmaps; hv_fdirty_regions_truncate marks
    // its range before it calls this. iosz is the region size on both paths.
    int rc = ov_clear_extend(fd, (ov_off)off, (ov_off)len, iosz, 0);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to do zero-filled write in range %llu:%jd", (unsigned long long)off,
                 (intmax_t)len);
        return rc;
    }
    OV_INFO("Successfully did zero-filled write in range %llu:%jd", (unsigned long long)off,
            (intmax_t)len);
    return 0;
}

int hv_fdirty_regions_truncate(const cfs_id_t * /*pfid*/, const cfs_id_t *gid, ov_u64 newsz,
                               ov_u64 fsoseqno)
{
    HeldFile hf;
    if (!hf.get(gid, fsoseqno))
        return EIO;
    hv_gbuf_t *gb = hf.gb();
    // A clone made FULL has no bitmaps left to record anything in; a later
    // truncation of it is the file's own business.
    if (no_bitmaps(gb))
        return 0;
    // Nothing of the cloud version is left to fetch at size 0, so the clone becomes FULL and later
    // region requests take the no_bitmaps path.
    if (newsz == 0) {
        if (hv_clone_convert_type(gb, HV_CTYP_FULL) != 0)
            OV_FATAL(0, "Failed to convert the zero file to a full file");
        return 0;
    }
    void *hdl = gb->gb_bmhdl;
    ov_u64 regsz = 0, fsz = 0;
    if (hv_bmap_get_region_sz(hdl, &regsz) != 0 || hv_bmap_get_file_sz(hdl, &fsz) != 0)
        OV_FATAL(0, "Failed to read bmap header for rounded-up file size");
    const ov_u64 r_fsz = align_up(fsz, regsz);
    int rc;
    // Truncating down changes only the covered size here. No region is fetched, zeroed or marked
    // dirty, and the clone file itself is not touched.
    if (newsz < fsz) {
        rc = hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_FSIZE, &newsz);
        if (rc != 0)
            OV_ERROR(rc, "Failed to update bmap xattrs with new filesize: %zu for truncate-down",
                     (size_t)newsz);
        return rc;
    }
    ov_statx_t st;
    if (stat_clone(gb, &st) != 0)
        OV_FATAL(errno, "HV_FSTATX_OR_XAT() failed on clone %s/%s during truncate to new size: %zu",
                 hv_gctx->hvt_smbtransient, clone_dpath(gb).c_str(), (size_t)newsz);
    const std::string cpath = clone_path(gb);
    hv_bmrarray_t *mark = nullptr;
    // Zeroing starts at the clone's actual size, which is separate from the covered size fsz. With
    // regsz 65536, both sizes 100000 and newsz 300000, the new end rounds to 327680, past r_fsz
    // 131072, so prepare_resident runs. With newsz 120000 it rounds to 131072, no new region is
    // entered and mark stays null.
    const ov_u64 zoff = st.st_size;
    // The old last region's cloud bytes come in before the size moves past
    // them, so that it is never marked resident over them.
    if (zoff < newsz && align_up(newsz, regsz) > r_fsz &&
        (rc = prepare_resident(gb, fsoseqno, cpath, st.st_size, zoff, newsz, fsz, regsz, &mark)) !=
            0)
        return rc;
    // The size is recorded even if the clone is already long enough; the early return below then
    // leaves nothing to zero or mark.
    if (hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_FSIZE, &newsz) != 0)
        OV_FATAL(0, "Failed to update file size in bitmap headers");
    if (zoff >= newsz) {
        hv_bmrarray_deinit(mark);
        return 0;
    }
    const ov_u64 zlen = newsz - zoff;
    // A null list means that growth stayed within the old last region, whose resident bit is left
    // as it was.
    if (mark) {
        rc = hv_bmap_set_rregions(hdl, cpath.c_str(), mark);
        hv_bmrarray_deinit(mark);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to set RMAP bits for range %llu:%jd during truncate-up",
                     (unsigned long long)zoff, (intmax_t)zlen);
            return rc;
        }
    }
    // The added zeros are data of this file that the cloud version lacks, so they are marked dirty
    // for the next diff upload. As in the write path, a failure is kept in drc and returned only
    // after the zero fill.
    int drc = hv_bmap_set_dregion(hdl, (ov_off)zoff, zlen);
    if (drc != 0)
        OV_ERROR(drc, "Failed to set DMAP bits for range %llu:%jd during truncate-up",
                 (unsigned long long)zoff, (intmax_t)zlen);
    else if ((drc = hv_bmap_fsync(hdl)) != 0)
        OV_ERROR(drc, "Failed to write out the bitmaps after truncate-up to %jd", (intmax_t)newsz);
    rc = hv_fdirty_do_zfod_write(gb, gb->gb_dfd, zoff, zlen, regsz);
    if (rc != 0)
        OV_FATAL(
            rc,
            "Failed to do zfod write in range %llu:%jd during ftruncate() to %jd failed on clone %s",
            (unsigned long long)zoff, (intmax_t)zlen, (intmax_t)newsz, cpath.c_str());
    return drc;
}

// ---- the client's copy of the bitmaps ----------------------------------------------------

int hv_fcopy_maps(const hvvfso_t *fso, hv_bcache_t *bc)
{
    HeldFile hf;
    if (!hf.get(&fso->fso_handle, fso->fso_seqno))
        return EBADF;
    hv_gbuf_t *gb = hf.gb();
    // A buffer without the handle flag has no maps to copy: the call succeeds and leaves *bc
    // untouched.
    if (!(gb->gb_flags.load() & HV_GB_BMHDL))
        return 0;
    int rc = hv_bmap_copy_maps(gb->gb_bmhdl, bc);
    if (rc != 0)
        OV_ERROR(rc, "Failed to copy bitmaps for client");
    return rc;
}

// ---- debugging checks -------------------------------------------------------------------

namespace {

ov_u64 now_sec()
{
    // A monotonic clock keeps a change of the wall time from distorting the measured duration.
    // Only whole seconds are kept.
    ov_timespec t;
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return (ov_u64)t.tv_sec;
}

}  // namespace

void hv_debug_validate_holes(int srcfd, const char *srcpath, int dstfd, const char *dstpath)
{
    const ov_u64 t0 = now_sec();
    ov_stat_t sst, dst;
    if (ov_fstat(srcfd, &sst) != 0) {
        OV_ERROR(errno, "fstatxat() failed at %s while verifying extents", srcpath);
        return;
    }
    if (ov_fstat(dstfd, &dst) != 0) {
        OV_ERROR(errno, "fstatxat() failed at %s while verifying extents", dstpath);
        return;
    }
    // An empty source has no extents to list.
    if (sst.st_size == 0)
        return;
    hv_bmrarray_t *sa = nullptr, *da = nullptr;
    int rc = hv_mac_get_extent_info(srcfd, srcpath, 0, (ov_size)sst.st_size, &sa, true);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get extents for %s", srcpath);
        return;
    }
    rc = hv_mac_get_extent_info(dstfd, dstpath, 0, (ov_size)dst.st_size, &da, true);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get extents for %s", dstpath);
        hv_bmrarray_deinit(sa);
        return;
    }
    // Extents are paired by index up to the shorter list and only written to the debug log; a
    // difference is neither detected nor reported, and the function returns nothing.
    for (ov_u32 i = 0; i < sa->bmra_cnt && i < da->bmra_cnt; i++) {
        const hv_bmrange_t &s = sa->bmra_arr[i], &d = da->bmra_arr[i];
        OV_DEBUG(0, "Comparing extent in src %llu -> %llu and extent in dest %llu -> %llu",
                 (unsigned long long)s.bmr_off, (unsigned long long)(s.bmr_off + s.bmr_len),
                 (unsigned long long)d.bmr_off, (unsigned long long)(d.bmr_off + d.bmr_len));
    }
    hv_bmrarray_deinit(sa);
    hv_bmrarray_deinit(da);
    const ov_u64 secs = now_sec() - t0;
    // Both readings are whole seconds, so the warning appears from a measured difference of 2
    // upwards.
    if (secs > 1)
        OV_WARN("Hole Validation of src %s against dst %s took %llu s", srcpath, dstpath,
                (unsigned long long)secs);
}

void hv_debug_validate_extents(hv_gbuf_t *gb, const char *tpath)
{
    const ov_u64 t0 = now_sec();
    ov_stat_t st;
    if (ov_stat(tpath, &st) != 0) {
        OV_ERROR(errno, "fstatxat() failed at %s while verifying extents", tpath);
        return;
    }
    int fd = ov_open(tpath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        OV_ERROR(errno, "Failed to open file while getting extent list for %s", tpath);
        return;
    }
    hv_bmrarray_t *rr = nullptr, *ex = nullptr;
    // Gets the regions marked resident and then the file's real extents; the loop below checks the
    // first against the second. It reads the lists only if both calls succeeded, which is why rc
    // is part of its condition.
    int rc = hv_bmap_get_all_rregions(gb->gb_bmhdl, &rr);
    if (rc != 0)
        OV_ERROR(rc, "Failed to get list of regions which are populated for %s", tpath);
    else if ((rc = hv_mac_get_extent_info(fd, tpath, 0, (ov_size)st.st_size, &ex, true)) != 0)
        OV_ERROR(rc, "Failed to get extents for %s", tpath);
    ov_close(fd);
    const ov_u64 fsz = (ov_u64)st.st_size;
    for (ov_u32 i = 0; rc == 0 && i < rr->bmra_cnt && fsz > 0; i++) {
        const ov_u64 s = (ov_u64)rr->bmra_arr[i].bmr_off;
        // Stopping here instead of skipping relies on the regions being listed in ascending order.
        if (s >= fsz)
            break;
        // The inclusive end is cut to the file's last byte, since the last region usually reaches
        // past it: with a region at 65536 of length 65536 and a file of 100000 bytes, e is 99999,
        // not 131071.
        const ov_u64 e = std::min<ov_u64>(s + rr->bmra_arr[i].bmr_len - 1, fsz - 1);
        ov_u64 p = s;
        // Walks the region extent by extent, because several adjacent extents may cover it
        // together. The search starts from the first extent each time, so the extents need not be
        // sorted.
        while (p <= e) {
            const hv_bmrange_t *hit = nullptr;
            for (ov_u32 j = 0; j < ex->bmra_cnt && !hit; j++) {
                const hv_bmrange_t &x = ex->bmra_arr[j];
                if ((ov_u64)x.bmr_off <= p && p < (ov_u64)x.bmr_off + x.bmr_len)
                    hit = &x;
            }
            if (!hit) {
                OV_ERROR(ENXIO, "Range %llu - %llu is not covered by any extent on %s(%jd)",
                         (unsigned long long)s, (unsigned long long)e, tpath, (intmax_t)fsz);
                OV_ERROR(ENXIO, "Extent information on %s", tpath);
                for (ov_u32 j = 0; j < ex->bmra_cnt; j++)
                    OV_ERROR(ENXIO, "%d. %llu - %llu", (int)j,
                             (unsigned long long)ex->bmra_arr[j].bmr_off,
                             (unsigned long long)(ex->bmra_arr[j].bmr_off +
                                                  ex->bmra_arr[j].bmr_len - 1));
                // Setting rc ends the outer loop too, so only the first uncovered region is
                // reported, followed by the full extent list.
                rc = ENXIO;
                break;
            }
            // Continues at the first byte after the extent found. As that extent contains p, p
            // moves forward each time and the loop ends.
            p = (ov_u64)hit->bmr_off + hit->bmr_len;
        }
    }
    hv_bmrarray_deinit(rr);
    hv_bmrarray_deinit(ex);
    const ov_u64 secs = now_sec() - t0;
    if (secs > 1)
        OV_WARN("Extent Validation on %s took %llu s", tpath, (unsigned long long)secs);
}
