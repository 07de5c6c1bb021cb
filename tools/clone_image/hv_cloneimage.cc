/*
 * Lays one clone file into a data area: folders, contents, bitmap attributes, recovery record and
 * mode, in that order. The path comes from the clone's gid and eid, while the bitmap headers may
 * carry other ids. Each step runs only if the one before it succeeded, and a failure leaves behind
 * what was already written.
 */
#include "hv_cloneimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hv_bmap_format.h"
#include "hv_datafs_common.h"

namespace hvcloneimage {

namespace {

bool is_null(const cfs_id_t &id)
{
    static const cfs_id_t zero{};
    return memcmp(&id, &zero, sizeof(id)) == 0;
}

// Every folder of `rel` below `root`.
bool make_folders(const std::string &root, const std::string &rel)
{
    // Makes a folder at each slash, so "a/b/c" makes a and a/b but leaves c for the file. The root
    // must already exist.
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
        const std::string d = root + "/" + rel.substr(0, at);
        if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool set(const std::string &path, const std::string &name, const void *v, size_t n)
{
    return setxattr(path.c_str(), name.c_str(), v, n, 0) == 0;
}

bool put_bitmaps(const std::string &path, const Clone &c)
{
    const hv_bmcfg_t cfg = hv_bmap_cfg(c.regsz);
    hv_bmrxattr_t r{};
    r.bmrx_magic = c.kind == Kind::Partial ? HV_BMAP_MAGIC_RMAP_PARTIAL : HV_BMAP_MAGIC_RMAP;
    r.bmrx_ver = HV_BMAP_VERSION;
    r.bmrx_state = HV_BMAP_STATE_VALID;
    r.bmrx_regsz = c.regsz;
    r.bmrx_msz = c.bytes.size();
    r.bmrx_gid = is_null(c.bmgid) ? c.gid : c.bmgid;
    r.bmrx_eid = is_null(c.bmeid) ? c.eid : c.bmeid;
    r.bmrx_cgid = c.cgid;
    r.bmrx_ceid = c.ceid;
    hv_bmdxattr_t d{};
    // The second header starts as a byte copy of the first, so the two structs must keep their
    // shared fields at the same offsets.
    memcpy(&d, &r, sizeof(d));
    d.bmdx_magic = HV_BMAP_MAGIC_DMAP;
    // A bitmap-full clone holds every region; a partial one none but the
    // dirty ones, which it wrote itself.
    const ov_u64 nreg = (c.bytes.size() + c.regsz - 1) / c.regsz;
    std::vector<hv_bitmap_t> rmaps(cfg.cfg_nmxattr), dmaps(cfg.cfg_nmxattr);
    auto mark = [&](std::vector<hv_bitmap_t> &maps, ov_u64 reg) {
        // The high bits of the region number pick the map and the low 16 the bit in it: region 10
        // is bit 2 of byte 1 in map 0.
        maps[reg >> HV_BMAP_MAP_REGSHIFT].bp_bits[(reg & 0xffff) >> 3] |= (ov_u8)(1u << (reg & 7));
    };
    if (c.kind == Kind::BitmapFull)
        for (ov_u64 reg = 0; reg < nreg; reg++)
            mark(rmaps, reg);
    // A range marks each region it touches: (4000, 200) with 4096-byte regions ends at byte 4199
    // and marks 0 and 1. A zero length marks none; without the check, off + len - 1 would point
    // before the range.
    for (const auto &[off, len] : c.dirty)
        for (ov_u64 reg = off / c.regsz; len && reg <= (off + len - 1) / c.regsz; reg++) {
            mark(dmaps, reg);
            mark(rmaps, reg);
        }
    if (!set(path, HV_BMAP_RMAPHDR_NAME, &r, sizeof(r)) ||
        !set(path, HV_BMAP_DMAPHDR_NAME, &d, sizeof(d)))
        return false;
    for (ov_u32 i = 0; i < cfg.cfg_nmxattr; i++) {
        char rn[HV_BMAP_XATTR_NAMESZ], dn[HV_BMAP_XATTR_NAMESZ];
        snprintf(rn, sizeof(rn), "%s-%u", HV_BMAP_RMAP_NAME, i);
        snprintf(dn, sizeof(dn), "%s-%u", HV_BMAP_DMAP_NAME, i);
        if (!set(path, rn, &rmaps[i], sizeof(hv_bitmap_t)) ||
            !set(path, dn, &dmaps[i], sizeof(hv_bitmap_t)))
            return false;
    }
    return true;
}

}  // namespace

// The list link and the path pointer mean something only in memory, so they are cleared; the path
// text follows the fixed part without a NUL. Returns 0 or errno.
int put_record(const std::string &path, const hv_rcvry_xattr_t &rec)
{
    hv_rcvry_xattr_t fixed = rec;
    fixed.rcvry_link = {};
    fixed.rcvry_path = nullptr;
    std::string buf(reinterpret_cast<const char *>(&fixed), sizeof(fixed));
    buf += rec.rcvry_path ? rec.rcvry_path : "";
    return set(path, HV_RCVRY_XATTR_NAME, buf.data(), buf.size()) ? 0 : errno;
}

std::string put(const std::string &area, const Clone &c)
{
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, &c.gid, &c.eid);
    if (!make_folders(area, dpath))
        return "";
    const std::string full = area + "/" + dpath;
    const int fd = open(full.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        return "";
    // A short write counts as a failure too.
    const bool ok = write(fd, c.bytes.data(), c.bytes.size()) == (ssize_t)c.bytes.size();
    close(fd);
    if (!ok)
        return "";
    if (c.kind != Kind::Full && !put_bitmaps(full, c))
        return "";
    if (c.with_record && put_record(full, c.record) != 0)
        return "";
    // The mode goes on last because open() applies the umask, and a mode without write permission
    // could make the attribute writes above fail.
    if (chmod(full.c_str(), c.mode) != 0)
        return "";
    return full;
}

}  // namespace hvcloneimage
