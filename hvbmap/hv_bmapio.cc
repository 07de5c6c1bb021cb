// Moving region bitmaps between the cache and a data file's extended
// attributes. All attribute access is by path; the data file's descriptor is
// used only to sync it. These functions take no lock: the callers hold the
// ones named in hv_bmap_int.h.
//
// Rules kept here:
// - attributes are created once, create-only, in the order RMAP header, RMAP
//   maps, DMAP header, DMAP maps; a creation that fails part-way removes what
//   it wrote, so a file never keeps half a set from us;
// - afterwards maps and headers are only replaced, never created;
// - a map is marked clean only once its write and the following sync have
//   both succeeded; any failure leaves it marked changed and is returned;
// - once the RMAP header exists, a missing member of the set is damage
//   (ENXIO), not an untracked file.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "hv_bmap_int.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

// Written to each map of a new set: a freshly tracked file starts with no region resident and none
// dirty.
const hv_bitmap_t kZeroMap = {};

// 0 or the errno of a failed call.
int set_attr(const char *path, const char *name, const void *value, ov_size size, int flags)
{
    if (ov_setxattr(path, name, value, size, flags) == 0)
        return 0;
    // A failed call must not look like success, so an errno of 0 is reported as EIO.
    return errno ? errno : EIO;
}

// ENOATTR is passed back like any other errno; the callers decide whether an attribute that is
// already gone matters to them.
int remove_attr(const char *path, const char *name)
{
    if (ov_removexattr(path, name) == 0)
        return 0;
    return errno ? errno : EIO;
}

// How a failed read of a member of the set is reported.
enum class ReadFail { absent, damaged, other };

// Reads one attribute. Returns the bytes read, or -errno after turning a
// damaged attribute (too large, unreadable, or missing while it should be
// there) into ENXIO. *how tells which case it was.
ov_ssize read_attr(const char *path, const char *name, void *buf, ov_size size, bool may_be_absent,
                   ReadFail *how)
{
    ov_ssize n = ov_getxattr(path, name, buf, size);
    // *how is written only on failure, so callers have to look at the result first.
    if (n >= 0)
        return n;
    int err = errno ? errno : EIO;
    // Only the read of the RMAP header allows absence, because that attribute decides whether the
    // file has a set at all.
    if (err == ENOATTR && may_be_absent) {
        *how = ReadFail::absent;
        return -ENOATTR;
    }
    if (err == ENOATTR || err == E2BIG || err == ERANGE || err == ENOTSUP) {
        *how = ReadFail::damaged;
        return -ENXIO;
    }
    *how = ReadFail::other;
    return -err;
}

// Reads one attribute of the set while loading it, with the loader's lines.
ov_ssize reload_read(const char *path, const char *name, void *buf, ov_size size,
                     bool may_be_absent)
{
    ReadFail how = ReadFail::other;
    ov_ssize n = read_attr(path, name, buf, size, may_be_absent, &how);
    // An absent header is the normal answer for an untracked file, so it gets no error line.
    if (n >= 0 || how == ReadFail::absent)
        return n;
    if (how == ReadFail::damaged)
        OV_ERROR(ENXIO, "%s xattr of file %s is inconsisent or inaccessible on disk", name, path);
    else
        OV_ERROR(-n, "Failed to fetch %s xattr for file %s", name, path);
    return n;
}

int sync_data_file(int dfd, const char *fpath, bool warn_by_path)
{
    // The caller's descriptor is used when there is one, and it stays open. Only without it is the
    // file opened by path for the length of the sync.
    if (dfd >= 0) {
        if (ov_fsync(dfd) == 0)
            return 0;
        int err = errno ? errno : EIO;
        OV_ERROR(err, "fsync of %s (fd %d) failed", fpath, dfd);
        return err;
    }
    // A read-only descriptor is enough to sync a file on Linux, and it also
    // serves data files whose mode forbids writing.
    int fd = ov_open(fpath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno ? errno : EIO;
        OV_WARN("Failed to fsync %s", fpath);
        return err;
    }
    if (warn_by_path)
        OV_WARN("Data stream fd not present. fsyncing by path %s.", fpath);
    // Kept apart from errno, which the log call and ov_close may change before the return.
    int err = 0;
    if (ov_fsync(fd) != 0) {
        err = errno ? errno : EIO;
        OV_ERROR(err, "fsync of %s failed", fpath);
    }
    ov_close(fd);
    return err;
}

const char *path_of(const hv_bmcfile_t *file) { return file->bmc_hdl->hdl_fpath; }

int dfd_of(const hv_bmcfile_t *file)
{
    // Only the number is read and nothing else is ordered by it, so a relaxed load is enough. A
    // negative value makes sync_data_file open the path instead.
    return file->bmc_hdl->hdl_dfd.load(std::memory_order_relaxed);
}

// Checks what both headers have in common; the callers check the magic. The ids demanded grow with
// the version: gid and eid from the start, ceid from version 2 and cgid from version 3, so a
// version 2 header with a null cgid still passes.
bool fields_valid(ov_u32 ver, ov_u32 state, ov_u64 regsz, ov_u64 msz, const cfs_id_t *gid,
                  const cfs_id_t *eid, const cfs_id_t *ceid, const cfs_id_t *cgid)
{
    if (ver < HV_BMAP_MIN_VERSION || ver > HV_BMAP_VERSION)
        return false;
    if (state != HV_BMAP_STATE_VALID)
        return false;
    if (!hv_bmap_regsz_valid(regsz) || msz > HV_BMAP_MAX_FSZ)
        return false;
    if (hv_cfs_id_is_null(gid) || hv_cfs_id_is_null(eid))
        return false;
    if (ver >= 2 && hv_cfs_id_is_null(ceid))
        return false;
    if (ver >= 3 && hv_cfs_id_is_null(cgid))
        return false;
    return true;
}

// The attributes a creation has written so far, removed again, newest first,
// when it fails. Removal failures are logged: the creation's own error is
// what the caller gets.
struct Undo {
    // Not copied, so the string has to outlive this object; hv_bmapio_init passes the path of the
    // handle.
    const char *path;
    std::vector<std::string> written;

    void run()
    {
        // Going backwards takes the RMAP header away last. While it is there, a partly removed set
        // still counts as existing and not as an untracked file.
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            int err = remove_attr(path, it->c_str());
            // An attribute that is already gone needs no line, since its absence is the goal.
            if (err != 0 && err != ENOATTR)
                OV_ERROR(err, "Failed to remove %s from %s after a failed bitmap creation",
                         it->c_str(), path);
        }
        written.clear();
    }
};

// Writes every changed map of one bitmap, then syncs once.
int update_maps(hv_bmcfile_t *file, ov_u32 typ, const char *fname, int lineno)
{
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    const bool r = typ == HV_BMAP_RMAP;
    std::atomic<ov_u64> &dirty = r ? hdr->hdr_rdirty : hdr->hdr_ddirty;
    hv_bmcmap_t **maps = r ? hdr->hdr_rmaps : hdr->hdr_dmaps;
    const char *base = r ? HV_BMAP_RMAP_NAME : HV_BMAP_DMAP_NAME;
    const char *path = path_of(file);
    // The map_pio values as they were before each write, so that remark can put them back.
    ov_u32 saved_pio[HV_BMAP_MAX_NMAPS] = {};
    // Has one bit for each map, in the same position as in the dirty word.
    ov_u64 written = 0;
    char name[HV_BMAP_XATTR_NAMESZ];

    // Maps written but not yet synced are not durable: a failure marks them
    // changed again so that the next flush writes them once more.
    auto remark = [&]() {
        // Touches only maps written in this pass. If maps 0 and 2 were written, written is 0b101
        // and exactly those two bits go back into the dirty word.
        for (ov_u32 i = 0; i < HV_BMAP_MAX_NMAPS; i++) {
            if (written & (1ULL << i)) {
                dirty.fetch_or(1ULL << i);
                maps[i]->map_pio = saved_pio[i];
            }
        }
    };

    // saved_pio has HV_BMAP_MAX_NMAPS slots, and a larger map count would run past it.
    OV_ASSERT(hdr->hdr_cfg.cfg_nmxattr <= HV_BMAP_MAX_NMAPS);
    for (ov_u32 i = 0; i < hdr->hdr_cfg.cfg_nmxattr; i++) {
        hv_bmcmap_t *map = maps[i];
        // A map that is not in memory cannot hold changes to write.
        if (!map)
            continue;
        ov_u64 bit = 1ULL << i;
        ov_u32 pio = map->map_pio;
        map->map_pio = 0;
        // Clears the bit and learns in one atomic step whether it was set. With dirty 0b101 and i
        // = 0, the old value has the bit, dirty becomes 0b100 and the map is written; for i = 1
        // the bit is clear and the write is skipped.
        ov_u64 old = dirty.fetch_and(~bit);
        if (!(old & bit))
            continue;
        hv_bmap_map_name(name, base, (int)i);
        // XATTR_REPLACE makes the write fail if the attribute has gone, where a plain set would
        // quietly create a lone map.
        int err = set_attr(path, name, map->map_core.bp_bits, HV_BMAP_MAPSZ, XATTR_REPLACE);
        if (err != 0) {
            if (r)
                OV_ERROR(err, "Failed to flush RMAP %s of file %s", name, path);
            else
                OV_ERROR(err, "Failed to flush DMAP %s of file %s", name, path);
            // This map gets its bit back directly and remark does the same for the maps written
            // before it, since no sync follows. Maps after it were not reached and keep their
            // bits.
            dirty.fetch_or(bit);
            map->map_pio = pio;
            remark();
            return err;
        }
        map->map_nio++;
        saved_pio[i] = pio;
        written |= bit;
        if (r)
            OV_DEBUG(2, "[0x%p] Wrote RMAP file: %s (key %s map %p) from %s:%d",
                     (void *)pthread_self(), path, name, (void *)map, fname, lineno);
        else
            OV_DEBUG(2, "[%p] Wrote DMAP file: %s (key %s map %p) from %s:%d",
                     (void *)pthread_self(), path, name, (void *)map, fname, lineno);
    }
    // One sync covers all the writes above. It runs even when no map was dirty.
    int err = sync_data_file(dfd_of(file), path, true);
    if (err != 0)
        remark();
    return err;
}

// Writes one map held exclusively, then syncs.
int update_map(hv_bmcmap_t *map, const char *fname, int lineno)
{
    hv_bmcfile_t *file = map->map_file;
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    const bool r = map->map_typ == HV_BMAP_RMAP;
    std::atomic<ov_u64> &dirty = r ? hdr->hdr_rdirty : hdr->hdr_ddirty;
    const char *path = path_of(file);
    char name[HV_BMAP_XATTR_NAMESZ];
    hv_bmap_map_name(name, r ? HV_BMAP_RMAP_NAME : HV_BMAP_DMAP_NAME, (int)map->map_idx);

    // Here the bit is cleared after the write, not before it as in update_maps, so a failed write
    // has nothing to put back. The exclusive hold keeps the map from changing between the write
    // and the clearing.
    int err = set_attr(path, name, map->map_core.bp_bits, HV_BMAP_MAPSZ, XATTR_REPLACE);
    if (err != 0) {
        if (r)
            OV_ERROR(err, "Failed to update RMAP %s of file %s", name, path);
        else
            OV_ERROR(err, "Failed to update DMAP %s of file %s", name, path);
        return err;
    }
    ov_u64 bit = 1ULL << map->map_idx;
    // Atomic because the word is shared by all maps of this bitmap, while the caller holds just
    // this one.
    dirty.fetch_and(~bit);
    ov_u32 pio = map->map_pio;
    map->map_pio = 0;
    map->map_nio++;
    if (r)
        OV_DEBUG(2, "[0x%p] Wrote RMAP file: %s (key %s map %p) from %s:%d", (void *)pthread_self(),
                 path, name, (void *)map, fname, lineno);
    else
        OV_DEBUG(2, "[0x%p] Wrote DMAP file: %s (key %s map %p) from %s:%d", (void *)pthread_self(),
                 path, name, (void *)map, fname, lineno);
    err = sync_data_file(dfd_of(file), path, true);
    // The write went through but may not survive a crash, so the map counts as changed again and
    // the next flush repeats it.
    if (err != 0) {
        dirty.fetch_or(bit);
        map->map_pio = pio;
    }
    return err;
}

}  // namespace

// A covered size equal to cfg_maxfsz still fits.
bool hv_bmap_hdr_compatible(ov_u64 regsz, ov_u64 msz, const hv_bmcfg_t *cfg)
{
    return regsz == cfg->cfg_regsz && msz <= cfg->cfg_maxfsz;
}

// The magic also tells a partial file from a complete one, so two values are accepted here where
// the DMAP header has one.
bool hv_bmap_rhdr_valid(const hv_bmrxattr_t *h)
{
    if (h->bmrx_magic != HV_BMAP_MAGIC_RMAP && h->bmrx_magic != HV_BMAP_MAGIC_RMAP_PARTIAL)
        return false;
    return fields_valid(h->bmrx_ver, h->bmrx_state, h->bmrx_regsz, h->bmrx_msz, &h->bmrx_gid,
                        &h->bmrx_eid, &h->bmrx_ceid, &h->bmrx_cgid);
}

bool hv_bmap_dhdr_valid(const hv_bmdxattr_t *h, const hv_bmcfg_t *cfg)
{
    if (h->bmdx_magic != HV_BMAP_MAGIC_DMAP)
        return false;
    if (!fields_valid(h->bmdx_ver, h->bmdx_state, h->bmdx_regsz, h->bmdx_msz, &h->bmdx_gid,
                      &h->bmdx_eid, &h->bmdx_ceid, &h->bmdx_cgid))
        return false;
    // Part of validity here. For the RMAP header hv_bmapio_reload makes this check separately,
    // because there it reports EOPNOTSUPP and not ENXIO.
    return hv_bmap_hdr_compatible(h->bmdx_regsz, h->bmdx_msz, cfg);
}

// Fills the RMAP header in memory, writes it and its maps, derives the DMAP header from it, writes
// that with its maps, and syncs. The caller must have set hdr_cfg, from which the region size and
// the map count come. The cached headers are filled before the writes and are not reset on
// failure.
int hv_bmapio_init(hv_bmcfile_t *file, ov_u64 reqsz, bool partial)
{
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    hv_bmhdl_t *hdl = file->bmc_hdl;
    const char *path = hdl->hdl_fpath;
    const hv_bmcfg_t &cfg = hdr->hdr_cfg;
    // Enough maps for the largest file, not just for reqsz: a cfg_maxfsz of 3 << cfg_partshift
    // gives 3. They all have to exist from the start because later flushes only replace
    // attributes.
    const int nmaps = (int)(cfg.cfg_maxfsz >> cfg.cfg_partshift);
    char name[HV_BMAP_XATTR_NAMESZ];
    Undo undo{path, {}};
    int err;

    OV_DEBUG(2, "Initializing bitmap tracking infrastructure for %s", path);

    hv_bmrxattr_t *rx = &hdr->hdr_rxattr;
    // The structure goes to disk byte for byte, so nothing in it may be left undefined; ids that
    // are skipped below stay null.
    memset(rx, 0, sizeof(*rx));
    rx->bmrx_magic = partial ? HV_BMAP_MAGIC_RMAP_PARTIAL : HV_BMAP_MAGIC_RMAP;
    rx->bmrx_ver = HV_BMAP_VERSION;
    rx->bmrx_state = HV_BMAP_STATE_VALID;
    rx->bmrx_moff = 0;
    rx->bmrx_regsz = cfg.cfg_regsz;
    rx->bmrx_msz = reqsz;
    rx->bmrx_gid = hdl->hdl_id.bid_gid;
    rx->bmrx_eid = hdl->hdl_id.bid_eid;
    if (!hv_cfs_id_is_null(&hdl->hdl_id.bid_ceid))
        rx->bmrx_ceid = hdl->hdl_id.bid_ceid;
    if (!hv_cfs_id_is_null(&hdl->hdl_id.bid_cgid))
        rx->bmrx_cgid = hdl->hdl_id.bid_cgid;

    // Used only in log lines, so failing to learn the file system type does not stop the creation.
    char fstype[64];
    if (!ov_getfstype(path, fstype, sizeof(fstype)))
        snprintf(fstype, sizeof(fstype), "%s", "fstype unknown");

    // If a header already exists this fails with EEXIST and returns without an undo: nothing has
    // been written yet, and the set that was found must stay.
    err = set_attr(path, HV_BMAP_RMAPHDR_NAME, rx, sizeof(*rx), XATTR_CREATE);
    if (err != 0) {
        OV_ERROR(err, "Unable to set RMAP header xattr %s on %s %s", HV_BMAP_RMAPHDR_NAME, path,
                 fstype);
        return err;
    }
    undo.written.emplace_back(HV_BMAP_RMAPHDR_NAME);
    for (int i = 0; i < nmaps; i++) {
        hv_bmap_map_name(name, HV_BMAP_RMAP_NAME, i);
        err = set_attr(path, name, &kZeroMap, sizeof(kZeroMap), XATTR_CREATE);
        if (err != 0) {
            OV_ERROR(err, "Unable to set RMAP xattr %s on %s %s", name, path, fstype);
            undo.run();
            return err;
        }
        // Recorded only after success, so that the undo does not remove an attribute that was
        // there before.
        undo.written.emplace_back(name);
    }

    // The DMAP header repeats the RMAP header but for its magic.
    hv_bmdxattr_t *dx = &hdr->hdr_dxattr;
    // The copy below relies on both headers having the same layout; this catches a change in size.
    static_assert(sizeof(*dx) == sizeof(*rx));
    memcpy(dx, rx, sizeof(*dx));
    dx->bmdx_magic = HV_BMAP_MAGIC_DMAP;
    err = set_attr(path, HV_BMAP_DMAPHDR_NAME, dx, sizeof(*dx), XATTR_CREATE);
    if (err != 0) {
        OV_ERROR(err, "Unable to set DMAP header xattr %s on %s", HV_BMAP_DMAPHDR_NAME, path);
        undo.run();
        return err;
    }
    undo.written.emplace_back(HV_BMAP_DMAPHDR_NAME);
    for (int i = 0; i < nmaps; i++) {
        hv_bmap_map_name(name, HV_BMAP_DMAP_NAME, i);
        err = set_attr(path, name, &kZeroMap, sizeof(kZeroMap), XATTR_CREATE);
        if (err != 0) {
            OV_ERROR(err, "Unable to set DMAP xattr %s on %s", name, path);
            undo.run();
            return err;
        }
        undo.written.emplace_back(name);
    }

    ov_statx_t st;
    // The inode number is fetched before the sync but stored in the handle only at the end, so a
    // failed creation leaves hdl_ino alone.
    if (ov_statx(-1, path, &st) != 0) {
        err = errno ? errno : EIO;
        undo.run();
        return err;
    }
    // Without a sync a crash could leave the data file without its bitmaps,
    // and a file without bitmaps counts as fully present.
    err = sync_data_file(dfd_of(file), path, false);
    if (err != 0) {
        undo.run();
        return err;
    }
    hdl->hdl_ino = st.st_ino;
    return 0;
}

// Checks the RMAP header, then the DMAP header against it, then reads map 0 of each bitmap and
// records the inode number. ENOATTR means the file has no set, ENXIO that the set is damaged, and
// EOPNOTSUPP that its sizes do not fit. A late failure leaves the cached header partly replaced,
// so its contents count only after a return of 0.
int hv_bmapio_reload(hv_bmcfile_t *file, const char * /*fname*/, int /*lineno*/)
{
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    hv_bmhdl_t *hdl = file->bmc_hdl;
    const char *path = hdl->hdl_fpath;

    OV_DEBUG(2, "Re-loading bitmap tracking infrastructure for %s", path);

    // Read into a local so that the cached RMAP header is replaced only after all checks on it
    // have passed.
    hv_bmrxattr_t rx;
    memset(&rx, 0, sizeof(rx));
    ov_ssize n = reload_read(path, HV_BMAP_RMAPHDR_NAME, &rx, sizeof(rx), true);
    if (n < 0)
        return (int)-n;
    // A shorter attribute would leave the tail of rx zeroed, so the size is checked before any
    // field is used.
    if ((ov_size)n != sizeof(rx)) {
        OV_ERROR(ENXIO, "RMAP header size %jd is not equal to expected size: %jd", (intmax_t)n,
                 (intmax_t)sizeof(rx));
        return ENXIO;
    }
    // Comes before hv_bmap_cfg, so that the configuration is derived only from a region size that
    // fields_valid has accepted.
    if (!hv_bmap_rhdr_valid(&rx)) {
        OV_ERROR(ENXIO, "RMAP header is corrupt.");
        return ENXIO;
    }
    hdr->hdr_cfg = hv_bmap_cfg(rx.bmrx_regsz);
    if (!hv_bmap_hdr_compatible(rx.bmrx_regsz, rx.bmrx_msz, &hdr->hdr_cfg)) {
        OV_ERROR(EOPNOTSUPP,
                 "On-disk RMAP header(region sz: %jd) is not compatible with current bitmap "
                 "infrastructure (region sz: %jd)",
                 (intmax_t)rx.bmrx_regsz, (intmax_t)hdr->hdr_cfg.cfg_regsz);
        return EOPNOTSUPP;
    }
    hdr->hdr_rxattr = rx;

    // From here on the set exists: a missing member is damage.
    hv_bmdxattr_t *dx = &hdr->hdr_dxattr;
    memset(dx, 0, sizeof(*dx));
    n = reload_read(path, HV_BMAP_DMAPHDR_NAME, dx, sizeof(*dx), false);
    if (n < 0)
        return (int)-n;
    if ((ov_size)n != sizeof(*dx)) {
        OV_ERROR(ENXIO, "DMAP header size %jd is not equal to expected size: %jd", (intmax_t)n,
                 (intmax_t)sizeof(*dx));
        return ENXIO;
    }
    // Region size and covered size are compared before hv_bmap_dhdr_valid, so that a mismatch is
    // logged with both values and not just as a corrupt header.
    if (dx->bmdx_regsz != rx.bmrx_regsz) {
        OV_ERROR(ENXIO, "Supported region size written in headers does not match - %jd %jd",
                 (intmax_t)dx->bmdx_regsz, (intmax_t)rx.bmrx_regsz);
        return ENXIO;
    }
    if (dx->bmdx_msz != rx.bmrx_msz) {
        OV_ERROR(ENXIO, "Supported file size written in headers does not match - %jd %jd",
                 (intmax_t)dx->bmdx_msz, (intmax_t)rx.bmrx_msz);
        return ENXIO;
    }
    if (!hv_bmap_dhdr_valid(dx, &hdr->hdr_cfg)) {
        OV_ERROR(ENXIO, "DMAP header is corrupt.");
        return ENXIO;
    }
    // The two magics are left out because they differ by design; the four ids must be equal.
    if (hv_cfs_id_compare(&rx.bmrx_gid, &dx->bmdx_gid) ||
        hv_cfs_id_compare(&rx.bmrx_eid, &dx->bmdx_eid) ||
        hv_cfs_id_compare(&rx.bmrx_cgid, &dx->bmdx_cgid) ||
        hv_cfs_id_compare(&rx.bmrx_ceid, &dx->bmdx_ceid)) {
        // One buffer for each id, since all eight strings are alive in the same log call.
        char t[8][HV_UUID_STRLEN + 1];
        OV_ERROR(ENXIO,
                 "Group-id and entry-id stored in headers does not match. RMAP - %s:%s:%s:%s "
                 "DMAP - %s:%s:%s:%s",
                 hv_cfs_id_tostr(&rx.bmrx_gid, t[0]), hv_cfs_id_tostr(&rx.bmrx_eid, t[1]),
                 hv_cfs_id_tostr(&rx.bmrx_cgid, t[2]), hv_cfs_id_tostr(&rx.bmrx_ceid, t[3]),
                 hv_cfs_id_tostr(&dx->bmdx_gid, t[4]), hv_cfs_id_tostr(&dx->bmdx_eid, t[5]),
                 hv_cfs_id_tostr(&dx->bmdx_cgid, t[6]), hv_cfs_id_tostr(&dx->bmdx_ceid, t[7]));
        return ENXIO;
    }

    char name[HV_BMAP_XATTR_NAMESZ];
    // Only map 0 of each bitmap is read here; hv_bmapio_read_maps brings in the others when a
    // range needs them.
    struct {
        const char *base;
        hv_bmcmap_t *map;
    } first[] = {{HV_BMAP_RMAP_NAME, hdr->hdr_rmaps[0]}, {HV_BMAP_DMAP_NAME, hdr->hdr_dmaps[0]}};
    for (auto &m : first) {
        // The caller has to allocate both first maps before a reload.
        OV_ASSERT(m.map != nullptr);
        memset(&m.map->map_core, 0, sizeof(m.map->map_core));
        n = reload_read(path, hv_bmap_map_name(name, m.base, 0), &m.map->map_core,
                        sizeof(m.map->map_core), false);
        if (n < 0)
            return (int)-n;
    }

    ov_statx_t st;
    if (ov_statx(-1, path, &st) != 0)
        return errno ? errno : EIO;
    hdl->hdl_ino = st.st_ino;
    return 0;
}

// Loads the maps of [smidx, emidx] that are not in memory, for both bitmaps, in two phases:
// everything is read into private tables first and entered in the header only once all reads have
// succeeded. A failure therefore leaves the file's map tables as they were.
int hv_bmapio_read_maps(hv_bmcfile_t *file, int smidx, int emidx, const char * /*filenm*/,
                        int /*lineno*/)
{
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    const char *path = path_of(file);
    OV_ASSERT(smidx >= 0 && smidx <= emidx && emidx < (int)hdr->hdr_cfg.cfg_nmxattr);

    hv_bmcmap_t *made_r[HV_BMAP_MAX_NMAPS] = {};
    hv_bmcmap_t *made_d[HV_BMAP_MAX_NMAPS] = {};
    auto discard = [&]() {
        for (int i = smidx; i <= emidx; i++) {
            hv_bmap_free_map(made_r[i]);
            hv_bmap_free_map(made_d[i]);
        }
    };
    char name[HV_BMAP_XATTR_NAMESZ];
    struct Pass {
        ov_u32 typ;
        hv_bmcmap_t **table;
        hv_bmcmap_t **made;
        const char *base;
        const char *what;
    } passes[] = {{HV_BMAP_RMAP, hdr->hdr_rmaps, made_r, HV_BMAP_RMAP_NAME, "RMAP"},
                  {HV_BMAP_DMAP, hdr->hdr_dmaps, made_d, HV_BMAP_DMAP_NAME, "DMAP"}};
    for (const Pass &p : passes) {
        for (int i = smidx; i <= emidx; i++) {
            // A map already in memory is kept, since it may hold changes that are not yet on disk.
            if (p.table[i])
                continue;
            hv_bmcmap_t *map = hv_bmap_alloc_map(file, p.typ, (ov_u32)i);
            if (!map) {
                discard();
                return ENOMEM;
            }
            // Entered before the read, so that discard also frees this map if the read fails.
            p.made[i] = map;
            ReadFail how;
            ov_ssize n = read_attr(path, hv_bmap_map_name(name, p.base, i), &map->map_core,
                                   sizeof(map->map_core), false, &how);
            if (n < 0) {
                if (p.typ == HV_BMAP_RMAP)
                    OV_ERROR(-n, "Unable to read RMAP xattr %s on %s", name, path);
                else
                    OV_ERROR(-n, "Unable to read DMAP xattr %s on %s", name, path);
                discard();
                return (int)-n;
            }
        }
    }
    // Nothing can fail from here on, so the tables receive the complete range. From now on the new
    // maps belong to the file.
    for (int i = smidx; i <= emidx; i++) {
        if (made_r[i])
            hdr->hdr_rmaps[i] = made_r[i];
        if (made_d[i])
            hdr->hdr_dmaps[i] = made_d[i];
    }
    return 0;
}

int hv_bmapio_copy_maps(hv_bmcfile_t *file, int smidx, int emidx, void *dstbuf, ov_size allocsz,
                        const char *filenm, int lineno)
{
    // The missing maps are loaded into the cache first and stay there. Copying from memory also
    // means that the result includes changes not yet flushed.
    int err = hv_bmapio_read_maps(file, smidx, emidx, filenm, lineno);
    if (err != 0)
        return err;
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    // Room for two maps per index: the range [2, 3] needs four, laid out as RMAP 2, RMAP 3, DMAP
    // 2, DMAP 3.
    OV_ASSERT(allocsz >= 2 * (ov_size)(emidx - smidx + 1) * HV_BMAP_MAPSZ);
    ov_u8 *out = static_cast<ov_u8 *>(dstbuf);
    for (int i = smidx; i <= emidx; i++, out += HV_BMAP_MAPSZ)
        memcpy(out, hdr->hdr_rmaps[i]->map_core.bp_bits, HV_BMAP_MAPSZ);
    // out is not reset, so the DMAP maps follow directly after the RMAP maps.
    for (int i = smidx; i <= emidx; i++, out += HV_BMAP_MAPSZ)
        memcpy(out, hdr->hdr_dmaps[i]->map_core.bp_bits, HV_BMAP_MAPSZ);
    return 0;
}

int hv_bmapio_update_rmaps(hv_bmcfile_t *file, const char *fname, int lineno)
{
    return update_maps(file, HV_BMAP_RMAP, fname, lineno);
}

int hv_bmapio_update_dmaps(hv_bmcfile_t *file, const char *fname, int lineno)
{
    return update_maps(file, HV_BMAP_DMAP, fname, lineno);
}

int hv_bmapio_update_rmap(hv_bmcmap_t *map, const char *fname, int lineno)
{
    // update_map chooses the attribute and the dirty word from map_typ, so this only catches a
    // caller that passes the wrong kind of map.
    OV_ASSERT(map->map_typ == HV_BMAP_RMAP);
    return update_map(map, fname, lineno);
}

int hv_bmapio_update_dmap(hv_bmcmap_t *map, const char *fname, int lineno)
{
    OV_ASSERT(map->map_typ == HV_BMAP_DMAP);
    return update_map(map, fname, lineno);
}

int hv_bmapio_update_xattr(hv_bmcfile_t *file, const cfs_id_t *ngid, const cfs_id_t *neid,
                           const cfs_id_t *ncgid, const cfs_id_t *nceid, const ov_u64 *nfsize,
                           const ov_u64 *nmagic, const char *fname, int lineno)
{
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    const char *path = path_of(file);

    // The cached header takes the new values only once both attributes hold
    // them: after a failed write, memory and disk still agree on the old ones.
    hv_bmrxattr_t rx = hdr->hdr_rxattr;
    // Both copies start from the cached headers, so a null argument keeps the old value of its
    // field.
    hv_bmdxattr_t dx = hdr->hdr_dxattr;
    if (ngid)
        rx.bmrx_gid = dx.bmdx_gid = *ngid;
    if (neid)
        rx.bmrx_eid = dx.bmdx_eid = *neid;
    if (ncgid)
        rx.bmrx_cgid = dx.bmdx_cgid = *ncgid;
    if (nceid)
        rx.bmrx_ceid = dx.bmdx_ceid = *nceid;
    // The size goes into both headers, as the ids do, because hv_bmapio_reload treats any
    // difference between them as damage.
    if (nfsize)
        rx.bmrx_msz = dx.bmdx_msz = *nfsize;
    // Only the RMAP header takes a new magic; hv_bmap_dhdr_valid accepts a single value for the
    // DMAP header.
    if (nmagic)
        rx.bmrx_magic = *nmagic;

    // If this first write fails, neither attribute has changed and there is nothing to restore.
    int err = set_attr(path, HV_BMAP_RMAPHDR_NAME, &rx, sizeof(rx), XATTR_REPLACE);
    if (err != 0) {
        OV_ERROR(err, "Failed to update RMAPHDR %s on file %s", HV_BMAP_RMAPHDR_NAME, path);
        return err;
    }
    err = set_attr(path, HV_BMAP_DMAPHDR_NAME, &dx, sizeof(dx), XATTR_REPLACE);
    if (err != 0) {
        OV_ERROR(err, "Failed to update DMAPHDR %s on file %s", HV_BMAP_DMAPHDR_NAME, path);
        // The resident header went out already: put the old one back.
        if (int back = set_attr(path, HV_BMAP_RMAPHDR_NAME, &hdr->hdr_rxattr,
                                sizeof(hdr->hdr_rxattr), XATTR_REPLACE);
            back != 0)
            OV_ERROR(back, "Failed to restore RMAPHDR %s on file %s", HV_BMAP_RMAPHDR_NAME, path);
        // The caller gets the error of the DMAP write, whether or not the restore worked.
        return err;
    }
    hdr->hdr_rxattr = rx;
    hdr->hdr_dxattr = dx;
    OV_DEBUG(2, "[%p] Updated DMAPHDR and RMAPHDR on file %s from %s:%d", (void *)pthread_self(),
             path, fname, lineno);
    // By now memory and attributes both hold the new values, so a failed sync is reported without
    // going back to the old ones.
    return sync_data_file(dfd_of(file), path, true);
}

int hv_bmapio_remove_xattr(hv_bmcfile_t *file)
{
    const char *path = path_of(file);
    const int nmaps = (int)file->bmc_hdr.hdr_cfg.cfg_nmxattr;
    char name[HV_BMAP_XATTR_NAMESZ];

    // The header goes first: without it a reload answers ENOATTR, so a removal that stops half-way
    // leaves an untracked file and not a damaged one. If the header itself is missing, that is
    // returned as an error and the rest is not tried.
    int err = remove_attr(path, HV_BMAP_RMAPHDR_NAME);
    if (err != 0) {
        OV_ERROR(err, "Failed to remove RMAPHDR %s on file %s", HV_BMAP_RMAPHDR_NAME, path);
        return err;
    }
    // Once the RMAP header is gone, a member already missing (a set left
    // half-written or half-removed) is what removal wants: go on, so that a
    // later creation does not meet the leftovers.
    for (int i = 0; i < nmaps; i++) {
        err = remove_attr(path, hv_bmap_map_name(name, HV_BMAP_RMAP_NAME, i));
        if (err != 0 && err != ENOATTR) {
            OV_ERROR(err, "Unable to remove RMAP xattr %s on %s", name, path);
            return err;
        }
    }
    err = remove_attr(path, HV_BMAP_DMAPHDR_NAME);
    if (err != 0 && err != ENOATTR) {
        OV_ERROR(err, "Failed to remove DMAPHDR %s on file %s", HV_BMAP_DMAPHDR_NAME, path);
        return err;
    }
    for (int i = 0; i < nmaps; i++) {
        err = remove_attr(path, hv_bmap_map_name(name, HV_BMAP_DMAP_NAME, i));
        if (err != 0 && err != ENOATTR) {
            OV_ERROR(err, "Unable to remove DMAP xattr %s on %s", name, path);
            return err;
        }
    }
    // No sync happens here; a caller that needs the removal to be durable can use hv_bmapio_fsync.
    return 0;
}

int hv_bmapio_fsync(int dfd, const char *fpath) { return sync_data_file(dfd, fpath, true); }
