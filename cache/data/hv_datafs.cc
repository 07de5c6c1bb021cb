/*
 * Creates the nested folders that data files live in, and keeps eidmap entries: files with no
 * content whose name alone records an id, an old revision and a new one. Creating an entry builds
 * that name, makes its folders and creates the file; duplicating scans the leaf folder of one id,
 * takes each name apart again and creates matching entries for another id. Smaller helpers read
 * ids back out of paths and name or check stage files. The area descriptors and the generation
 * come from hv_gctx, which must be set up first.
 */
#include "hv_datafs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_ctx.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// A folder that already exists is a success, told apart only by *createdp, so callers may race to
// create the same one. On any other error *createdp is not written.
int hv_creat_datadir(int dstfd, const char *path, bool *createdp)
{
    if (ov_mkdirat(dstfd, path, 0777) == 0) {
        *createdp = true;
        return 0;
    }
    if (errno == EEXIST) {
        *createdp = false;
        return 0;
    }
    int err = errno;
    OV_ERROR(err, "mkdirat() failed at %s", path);
    return err;
}

int hv_datapath_create_folders(int dstfd, const char *subpath, int nexp)
{
    // The leaf folder is the first HV_DATAPATH_LEAFLEN - 1 characters of subpath, which must be at
    // least that long, since memcpy copies them unchecked.
    char leaf[HV_DATAPATH_LEAFLEN];
    memcpy(leaf, subpath, HV_DATAPATH_LEAFLEN - 1);
    leaf[HV_DATAPATH_LEAFLEN - 1] = '\0';
    bool all_existed = true, created = false;
    // Cuts the path at each slash in turn to create the parents from the top down, then puts the
    // slash back. For a leaf ab/cd this makes ab, and the call after the loop makes ab/cd.
    for (char *slash = strchr(leaf, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        int rc = hv_creat_datadir(dstfd, leaf, &created);
        *slash = '/';
        if (rc)
            return rc;
        if (created)
            all_existed = false;
    }
    int rc = hv_creat_datadir(dstfd, leaf, &created);
    if (rc)
        return rc;
    if (created)
        all_existed = false;
    // A folder created just now can't hold another file of this id, so only an old one is checked.
    // A negative nexp turns the check off.
    if (all_existed && nexp >= 0)
        hv_datapath_validate_leafdir(dstfd, subpath, nexp);
    return 0;
}

// Logs each file of the same id beyond the nexp expected ones and changes nothing. With nexp 1 and
// two such files, the first brings nexp to 0 and the second is logged.
void hv_datapath_validate_leafdir(int dstfd, const char *subpath, int nexp)
{
    std::string leaf(subpath, HV_DATAPATH_LEAFLEN - 1);
    std::string base = subpath;
    // Leaves just the id: the text after the last slash and before the first dot.
    base = base.substr(base.rfind('/') + 1);
    base = base.substr(0, base.find('.'));
    int fd = ov_openat_directory(dstfd, leaf.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ov_dir_t *d = ov_fdopendir(fd);
    if (!d) {
        OV_ERROR(errno, "Open of dir stream of eidmaps leaf folder %s failed.", leaf.c_str());
        // The descriptor belongs to the stream only once ov_fdopendir succeeds; until then it must
        // be closed here.
        ov_close(fd);
        return;
    }
    while (ov_dirent_t *e = ov_readdir(d)) {
        // Each entry is heap memory owned by the caller; the holder frees it on every continue.
        std::unique_ptr<ov_dirent_t, decltype(&free)> hold(e, free);
        const char *dot = strchr(e->d_name, '.');
        if (!dot || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (std::string(e->d_name, dot - e->d_name) != base)
            continue;
        if (nexp > 0)
            nexp--;
        else
            OV_ERROR(EEXIST, "Another file with same gid %s exists", base.c_str());
    }
    ov_closedir(d);
}

char *hv_eidmap_name(char *buf, const cfs_id_t *id, const cfs_id_t *oldrev, const cfs_id_t *newrev)
{
    // The data path fills exactly HV_DATAPATH_MAXLEN characters, so the colon replaces its
    // terminator and the new revision follows, giving id.oldrev:newrev below the leaf folder. buf
    // needs HV_EIDMAP_BUFSZ bytes.
    hv_datapath(buf, id, oldrev);
    buf[HV_DATAPATH_MAXLEN] = ':';
    ov_uuid_unparse(newrev->id, buf + HV_DATAPATH_MAXLEN + 1);
    return buf;
}

int hv_eidmap_create_entry(const cfs_id_t *id, const cfs_id_t *oldrev, const cfs_id_t *newrev,
                           const char *filenm, int lineno)
{
    char name[HV_EIDMAP_BUFSZ];
    hv_eidmap_name(name, id, oldrev, newrev);
    int efd = hv_gctx->hvt_eidmap_fd;
    ov_statx_t st;
    // An entry that exists is complete, since its name is all it holds, so creating it again
    // succeeds.
    if (ov_fstatxat(efd, name, &st) == 0)
        return 0;
    int rc = hv_datapath_create_folders(efd, name, -1);
    if (rc) {
        OV_ERROR(rc, "Creating dir path %s for eidmap file failed.", name);
        return rc;
    }
    // Nothing is ever written to the file, so it is opened read-only and created with no
    // permission bits.
    int fd = ov_openat(efd, name, O_RDONLY | O_CREAT | O_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        OV_ERROR(err, "Creating eidmap file %s failed", name);
        return err;
    }
    // A UUID takes 36 characters as text, plus the terminator.
    char t1[37], t2[37], t3[37];
    OV_DEBUG(1, "Created EIDMAP entry %s.%s%c%s at %s:%d", hv_cfs_id_tostr(id, t1),
             hv_cfs_id_tostr(oldrev, t2), ':', hv_cfs_id_tostr(newrev, t3), filenm, lineno);
    ov_close(fd);
    return 0;
}

int hv_eidmaps_extract(const char *eidmap_name, cfs_id_t *gid, cfs_id_t *pveid, cfs_id_t *eid)
{
    OV_DEBUG(1, "Extracting gid, pveid, eid from eidmap entry %s", eidmap_name);
    // Expects the bare file name, without folders: G.P:E gives gid G, pveid P and eid E. After
    // EINVAL some of the outputs may already be filled and must not be used.
    std::string name = eidmap_name;
    size_t dot = name.find('.');
    size_t colon = dot == std::string::npos ? dot : name.find(':', dot + 1);
    // A name that is not a marker is refused, never half-parsed.
    if (colon == std::string::npos || ov_uuid_parse(name.substr(0, dot).c_str(), gid->id) != 0 ||
        ov_uuid_parse(name.substr(dot + 1, colon - dot - 1).c_str(), pveid->id) != 0 ||
        ov_uuid_parse(name.substr(colon + 1).c_str(), eid->id) != 0)
        return EINVAL;
    return 0;
}

int hv_eidmap_dup_entry(const cfs_id_t *ns1gid, const cfs_id_t *ns1eid, const cfs_id_t *ns2gid,
                        const cfs_id_t *ns2eid, const char *filenm, int lineno)
{
    // For each entry of ns1gid that leads to ns1eid, creates one for ns2gid that keeps the old
    // revision: G1.P:E1 yields G2.P:E2.
    char a[37], b[37], c[37], d[37];
    OV_DEBUG(1, "Duplicating EIDMAP entries of %s:%s for %s:%s", hv_cfs_id_tostr(ns1gid, a),
             hv_cfs_id_tostr(ns1eid, b), hv_cfs_id_tostr(ns2gid, c), hv_cfs_id_tostr(ns2eid, d));
    char leaf[HV_DATAPATH_LEAFLEN];
    hv_datapath_leafdir(leaf, ns1gid);
    int fd = ov_openat_directory(hv_gctx->hvt_eidmap_fd, leaf, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // Without a leaf folder the id has no entries, so there is nothing to duplicate and the
        // call succeeds.
        if (err == ENOENT) {
            OV_DEBUG(1, "EIDMAP leaf directory %s not found", leaf);
            return 0;
        }
        OV_ERROR(err, "Opening eidmaps leaf folder %s failed with unexpected error.", leaf);
        return err;
    }
    ov_dir_t *dir = ov_fdopendir(fd);
    if (!dir) {
        int err = errno;
        OV_ERROR(err, "Open of dir stream of eidmaps leaf folder %s failed.", leaf);
        ov_close(fd);
        return err;
    }
    ov_rewinddir(dir);
    bool found = false;
    int result = ENOENT;
    for (;;) {
        // ov_readdir returns null both at the end and on an error; only errno tells them apart, so
        // it is cleared before each read.
        errno = 0;
        ov_dirent_t *e = ov_readdir(dir);
        if (!e) {
            if (errno) {
                result = errno;
                OV_ERROR(result, "Reading from stream of eidmaps leaf dir %s failed.", leaf);
            }
            break;
        }
        std::unique_ptr<ov_dirent_t, decltype(&free)> hold(e, free);
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        cfs_id_t g, pv, cur;
        if (hv_eidmaps_extract(e->d_name, &g, &pv, &cur) != 0)
            continue;
        // The id is compared as well as the revision, because the folder may hold entries of other
        // ids. An entry created here during the scan carries ns2gid and ns2eid, so it doesn't
        // match again unless both pairs are equal.
        if (hv_cfs_id_compare(&g, ns1gid) != 0 || hv_cfs_id_compare(&cur, ns1eid) != 0)
            continue;
        (void)hv_eidmap_create_entry(ns2gid, &pv, ns2eid, filenm, lineno);
        found = true;
    }
    if (!found)
        OV_DEBUG(1, "No entries found in %s to duplicate.", leaf);
    ov_closedir(dir);
    return result;
}

int hv_eidmaps_stat(const cfs_id_t *id, const cfs_id_t *lrev, const cfs_id_t *crev)
{
    char name[HV_EIDMAP_BUFSZ];
    // lrev takes the old revision's place in the name and crev the new one's; swapped, they name a
    // different entry.
    hv_eidmap_name(name, id, lrev, crev);
    ov_stat_t st;
    if (ov_fstatat(hv_gctx->hvt_eidmap_fd, name, &st) != 0) {
        int err = errno;
        OV_ERROR(err, "EIDMAP file %s/%s not found", hv_gctx->hvt_eidmaps, name);
        return err;
    }
    return 0;
}

void hv_datafsname2gid(const char *datafspath, cfs_id_t *gid)
{
    // Takes the text between the last slash and the last dot, so ab/G.R gives G. The path must
    // contain both. Text that is no UUID gives the all-zero id instead of an error, which the
    // caller has to check for.
    const char *slash = strrchr(datafspath, '/');
    const char *start = slash ? slash + 1 : datafspath;
    const char *dot = strchr(start, '.');
    OV_ASSERT(slash != nullptr && dot != nullptr);
    std::string text(start, dot - start);
    if (ov_uuid_parse(text.c_str(), gid->id) != 0)
        memset(gid->id, 0, sizeof(gid->id));
}

void hv_datafsname2eid(const char *datafspath, cfs_id_t *eid)
{
    // Takes everything after the last dot, which suits a data path such as G.R. An eidmap name
    // G.P:E leaves P:E, which doesn't parse and gives the all-zero id.
    const char *dot = strrchr(datafspath, '.');
    OV_ASSERT(dot != nullptr);
    if (ov_uuid_parse(dot + 1, eid->id) != 0)
        memset(eid->id, 0, sizeof(eid->id));
}

int hv_stage_stat(const char *fname)
{
    // Returns the errno without logging, unlike hv_eidmaps_stat, so a missing stage file makes no
    // noise.
    ov_stat_t st;
    if (ov_fstatat(hv_gctx->hvt_stage_fd, fname, &st) != 0)
        return errno;
    return 0;
}

char *hv_stage_smbopendup_name(char *buf, ov_size bufsz, const cfs_id_t *gid)
{
    // Generation 7 gives smbopendup.<gid>.7. The revision is not part of the name, and a buffer
    // that is too small cuts the name short without an error.
    char g[37];
    snprintf(buf, bufsz, "%s.%s.%llu", "smbopendup", hv_cfs_id_tostr(gid, g),
             (unsigned long long)hv_gctx->hvt_hvgen);
    return buf;
}

void hv_debug_validate_nlinks_at(int dirfd, const char *path, int /*nlinks*/)
{
    ov_statx_t st;
    if (ov_fstatxat(dirfd, path, &st) != 0)
        OV_ERROR(errno, "failed to statx %s for nlink validation", path);
}
