// Folder lists: building empty lists, reading list files, walking and
// searching records, and checking lists against the format's rules.
//
// A list is trusted by no reader here. Every record the walk hands out has
// been checked first: its fixed part lies inside cf_size, its length is
// above the fixed part, and its name is terminated inside the record. So the
// walk always moves forward, never past cf_size, and a caller can read the
// fixed fields and the name of any record it is given. What fails these
// checks is corruption, and a corrupt list ends the process.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "hv_cffl_int.h"
#include "hv_ctx.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

inline const cfs_path_t *cfp_at(const cfs_cffl_t *cf, ov_u64 off)
{
    return reinterpret_cast<const cfs_path_t *>(reinterpret_cast<const char *>(cf) + off);
}

inline ov_u64 cfp_off(const cfs_cffl_t *cf, const cfs_path_t *cfp)
{
    return (ov_u64)(reinterpret_cast<const char *>(cfp) - reinterpret_cast<const char *>(cf));
}

// Why the record at `off` cannot be handed out, or null when it can.
const char *cfp_flaw(const cfs_cffl_t *cf, ov_u64 off)
{
    ov_u64 size = cf->cf_size;
    if (off < HV_CFFL_HBSIZE)
        return "record inside the header block";
    if (off > size || size - off < HV_CFP_FIXED)
        return "record crosses the end of the list";
    const cfs_path_t *cfp = cfp_at(cf, off);
    ov_u64 reclen = cfp->mp_reclen;
    if (reclen <= HV_CFP_FIXED)
        return "record length too small";
    ov_u64 room = (reclen < size - off ? reclen : size - off) - HV_CFP_FIXED;
    if (!memchr(cfp->mp_name, '\0', room))
        return "record name not terminated";
    return nullptr;
}

// `next_off` is where the walk would have gone, from the start of the list.
// It comes from the damaged list and may lie anywhere up to 2^64, so the
// address is only ever computed as an integer, for the message.
[[noreturn]] void cffl_corrupt(const cfs_cffl_t *cf, const cfs_path_t *cur, ov_u64 next_off)
{
    HvCfflName name(cf);
    char fid[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&cf->cf_fid, fid);
    const auto next = (const void *)((uintptr_t)cf + (uintptr_t)next_off);
    OV_FATAL(EINVAL,
             "corrupt cffl for folder %s:%s, current entry:%s, next cfp:%p exceeds cffl-size:%llu",
             name.text, fid, cur ? cur->mp_name : "", next, (unsigned long long)cf->cf_size);
}

void assert_version(const cfs_cffl_t *cf)
{
    OV_ASSERT(cf->cf_version >= 1 && cf->cf_version <= HV_CFFL_VERSION);
}

}  // namespace

ov_size hv_cffl_sectsz(void)
{
    if (hv_gctx && hv_gctx->hvt_sectsz)
        return hv_gctx->hvt_sectsz;
    return 4096;
}

ov_u64 hv_cffl_cur_version(void)
{
    if (hv_gctx && hv_gctx->hvt_cffl_version > 0)
        return (ov_u64)hv_gctx->hvt_cffl_version;
    return HV_CFFL_VERSION;
}

// ---- building and freeing -------------------------------------------------

void hv_init_cffl(cfs_cffl_t *cf, const char *name, ov_u64 size)
{
    OV_ASSERT(size >= HV_CFFL_HBSIZE);
    memset(cf, 0, size);
    cf->cf_version = hv_cffl_cur_version();
    cf->cf_hbsize = HV_CFFL_HBSIZE;
    cf->cf_size = size;
    ov_clock_gettime(CLOCK_REALTIME, &cf->cf_atime);
    cf->cf_perms = 0;
    ov_utf8_copy_cut(cf->cfh_name, name, HV_CFFL_NAMESZ);
    cf->cf_cfpoff = size <= HV_CFFL_HBSIZE ? 0 : HV_CFFL_HBSIZE;
}

cfs_cffl_t *hv_alloc_cffl_internal(ov_u64 size, ov_size sectsz)
{
    return static_cast<cfs_cffl_t *>(ov_aligned_malloc(size, sectsz));
}

cfs_cffl_t *hv_zalloc_cffl_internal(ov_u64 size, ov_size sectsz)
{
    return static_cast<cfs_cffl_t *>(ov_aligned_zmalloc(size, sectsz));
}

cfs_cffl_t *hv_alloc_cffl(const char *name, ov_u64 size)
{
    cfs_cffl_t *cf = hv_alloc_cffl_internal(size, hv_cffl_sectsz());
    if (cf)
        hv_init_cffl(cf, name, size);
    return cf;
}

void hv_free_cffl(cfs_cffl_t **cf)
{
    if (!cf)
        return;
    ov_aligned_free_safe(*cf);
    *cf = nullptr;
}

void hv_free_listres(hv_api_list_res_t *res)
{
    hv_free_cffl(&res->hval_cffl);
    hv_free_cffl(&res->hval_lcffl);
}

// ---- reading --------------------------------------------------------------

cfs_cffl_t *hv_fread_cffl(int fd, ov_size sectsz, int whole)
{
    return hv_fread_cffl_room(fd, sectsz, whole, 0);
}

cfs_cffl_t *hv_fread_cffl_room(int fd, ov_size sectsz, int whole, ov_u64 room)
{
    cfs_cffl_t hdr;
    ov_ssize n = ov_read_full(fd, &hdr, sizeof(hdr));
    if (n != (ov_ssize)sizeof(hdr)) {
        int err = n < 0 ? errno : EIO;
        OV_ERROR(err, "error reading cffl header from fd %d", fd);
        errno = err;
        return nullptr;
    }
    ov_u64 size = whole ? hdr.cf_size : HV_CFFL_HBSIZE;
    if (whole) {
        // A header that promises more than the file holds fails before a
        // buffer of that size is asked for.
        ov_stat_t st;
        if (ov_fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && hdr.cf_size > st.st_size) {
            OV_ERROR(EIO, "error reading %llu bytes cffl from fd %d",
                     (unsigned long long)hdr.cf_size, fd);
            errno = EIO;
            return nullptr;
        }
    }
    // Never less than the header block: the walk reports a cf_size below it.
    ov_u64 bufsize = size < HV_CFFL_HBSIZE ? HV_CFFL_HBSIZE : size;
    // The file overwrites the buffer: only a whole read skips the zeroing,
    // and then only of the part the file fills.
    cfs_cffl_t *cf = !whole ? hv_zalloc_cffl_internal(bufsize, sectsz)
                            : hv_alloc_cffl_internal(bufsize + room, sectsz);
    if (cf && whole) {
        const ov_u64 end = (bufsize + room + sectsz - 1) / sectsz * sectsz;
        memset((char *)cf + bufsize, 0, end - bufsize);
    }
    if (!cf) {
        OV_ERROR(ENOMEM, "cannot allocate %d bytes for cffl", (int)bufsize);
        errno = ENOMEM;
        return nullptr;
    }
    if (!whole) {
        memcpy(cf, &hdr, sizeof(hdr));
        return cf;
    }
    if (ov_lseek(fd, 0, SEEK_SET) != 0)
        n = -1;
    else
        n = ov_read_full(fd, cf, bufsize);
    if (n != (ov_ssize)bufsize) {
        int err = n < 0 ? errno : EIO;
        OV_ERROR(err, "error reading %llu bytes cffl from fd %d", (unsigned long long)hdr.cf_size,
                 fd);
        hv_free_cffl(&cf);
        errno = err;
        return nullptr;
    }
    return cf;
}

int hv_get_cffl_from_disk(int mdfd, const char *path, cfs_cffl_t **out, const char *fname)
{
    return hv_get_cffl_from_disk_room(mdfd, path, out, fname, 0);
}

int hv_get_cffl_from_disk_room(int mdfd, const char *path, cfs_cffl_t **out, const char *fname,
                               ov_u64 room)
{
    HvCfflTimer timer;
    *out = nullptr;
    char *rel = strcmp(path, "/") == 0 ? ov_alloc_sprintf("%s", fname)
                                       : ov_alloc_sprintf("%s/%s", path + 1, fname);
    if (!rel) {
        OV_ERROR(ENOMEM, "Failed memory allocation for %s, %s", path, fname);
        return ENOMEM;
    }
    int rc = 0;
    int fd = ov_openat(mdfd, rel, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        rc = errno;
    } else {
        *out = hv_fread_cffl_room(fd, hv_cffl_sectsz(), 1, room);
        // A list that cannot be read is an error, never "no list".
        if (!*out)
            rc = errno ? errno : EIO;
        ov_close(fd);
    }
    ov_free(rel);
    timer.add(&hv_ls_prof_t::lsp_read_cffl);
    return rc;
}

int hv_list_cffl_from_disk(int mdfd, const char *path, cfs_cffl_t **out, int *cflags)
{
    int rc = hv_get_cffl_from_disk(mdfd, path, out, HV_CFFL_FILE);
    if (rc == 0)
        *cflags |= HV_CFLAGS_FROM_DISK;
    else
        OV_ERROR(rc, "Could not read cffl from disk for %s", path);
    return rc;
}

// ---- walking and searching ------------------------------------------------

ov_u64 hv_cffl_first_off(const cfs_cffl_t *cf)
{
    if (cf->cf_version == 1 || cf->cf_version == 2)
        return HV_CFFL_HBSIZE;
    if (cf->cf_cfpoff == 0 || hv_cffl_is_lfroot(cf))
        return HV_CFFL_HBSIZE;
    return cf->cf_cfpoff;
}

cfs_path_t *hv_get_first_cfp(const cfs_cffl_t *cf)
{
    assert_version(cf);
    if (cf->cf_size < HV_CFFL_HBSIZE)
        cffl_corrupt(cf, nullptr, 0);
    ov_u64 off = hv_cffl_first_off(cf);
    if (off == cf->cf_size)
        return nullptr;
    if (cfp_flaw(cf, off))
        cffl_corrupt(cf, nullptr, off);
    return const_cast<cfs_path_t *>(cfp_at(cf, off));
}

cfs_path_t *hv_get_next_cfp(const cfs_cffl_t *cf, const cfs_path_t *cfp)
{
    ov_u64 off = cfp_off(cf, cfp);
    ov_u64 size = cf->cf_size;
    ov_u64 reclen = cfp->mp_reclen;
    // Offsets are compared as integers before any pointer is formed from them.
    if (off > size || reclen > size - off)
        cffl_corrupt(cf, cfp, off + reclen);
    if (reclen == size - off)
        return nullptr;
    if (cfp_flaw(cf, off + reclen))
        cffl_corrupt(cf, cfp, off + reclen);
    return const_cast<cfs_path_t *>(cfp_at(cf, off + reclen));
}

cfs_path_t *hv_cffl_find_byname(const cfs_cffl_t *cf, const char *name, int canonical)
{
    if (!cf)
        return nullptr;
    for (cfs_path_t *cfp = hv_get_first_cfp(cf); cfp; cfp = hv_get_next_cfp(cf, cfp)) {
        if (cfp->mp_flags & HV_CFP_HIDDEN)
            continue;
        int diff =
            canonical ? ov_utf8_strcasecmp(cfp->mp_name, name) : ov_utf8_strcmp(cfp->mp_name, name);
        if (diff == 0)
            return cfp;
    }
    return nullptr;
}

cfs_path_t *hv_cffl_find_byid(const cfs_cffl_t *cf, const cfs_id_t *id)
{
    if (!cf)
        return nullptr;
    for (cfs_path_t *cfp = hv_get_first_cfp(cf); cfp; cfp = hv_get_next_cfp(cf, cfp)) {
        if (!(cfp->mp_flags & HV_CFP_HIDDEN) && hv_cfs_id_compare(&cfp->mp_id, id) == 0)
            return cfp;
    }
    return nullptr;
}

void hv_cffl_hide(cfs_cffl_t *cf, cfs_path_t *e)
{
    if (!e)
        return;
    e->mp_flags |= HV_CFP_HIDDEN;
    if (e->mp_flags & HV_CFP_DIR)
        cf->cf_dcount--;
    else
        cf->cf_fcount--;
    cf->cf_flags |= HV_CFFL_EXTENDED;
}

int hv_cffl_check(const cfs_cffl_t *cf, ov_u64 bufsize, const char **why)
{
    const char *flaw = nullptr;
    if (!cf || bufsize < HV_CFFL_HBSIZE) {
        flaw = "no header block";
    } else if (cf->cf_version < 1 || cf->cf_version > HV_CFFL_VERSION) {
        flaw = "unsupported version";
    } else if (cf->cf_size < HV_CFFL_HBSIZE) {
        flaw = "size below the header block";
    } else if (cf->cf_size > bufsize) {
        flaw = "size beyond the buffer";
    } else {
        ov_u64 off = hv_cffl_first_off(cf);
        while (off != cf->cf_size) {
            if ((flaw = cfp_flaw(cf, off)))
                break;
            ov_u64 reclen = cfp_at(cf, off)->mp_reclen;
            if (reclen > cf->cf_size - off) {
                flaw = "next record beyond the end of the list";
                break;
            }
            off += reclen;
        }
    }
    if (why)
        *why = flaw;
    return flaw ? EINVAL : 0;
}

// ---- validation -----------------------------------------------------------

namespace {

// Seconds of 00:00:00 local time on 31 December of `year`.
ov_s64 dec31_local(int year)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_isdst = -1;
    return (ov_s64)mktime(&tm);
}

}  // namespace

void hv_validate_cffl_header(const cfs_cffl_t *cf)
{
    const ov_s64 early = dec31_local(2004), late = dec31_local(2019);
    const bool local = cf->cf_flags & HV_CFFL_LOCAL;
    const bool extended = cf->cf_flags & HV_CFFL_EXTENDED;
    const bool lfname = strncmp(cf->cfh_name, HV_LOSTFOUND_NAME, HV_CFFL_NAMESZ) == 0;
    const bool no_cloud_times =
        cf->cf_btime.tv_sec == 0 && cf->cf_rtime.tv_sec == 0 && cf->cf_cmtime.tv_sec == 0;
    const bool local_or_lf = local || lfname;

    const bool btime_ok =
        cf->cf_btime.tv_sec > early || no_cloud_times || (cf->cf_btime.tv_sec == 0 && local_or_lf);
    OV_ASSERT(btime_ok);
    // The refresh and modification times share the creation time's two
    // exceptions, both decided by the creation time: a list the cloud has
    // never described carries no creation time, whatever else it holds.
    const bool btime_unset_ok = cf->cf_btime.tv_sec == 0 && local_or_lf;
    const bool rtime_ok = cf->cf_rtime.tv_sec > late || no_cloud_times || btime_unset_ok;
    OV_ASSERT(rtime_ok);
    const bool cmtime_ok = cf->cf_cmtime.tv_sec > early || no_cloud_times || btime_unset_ok;
    OV_ASSERT(cmtime_ok);
    const bool atime_ok = cf->cf_atime.tv_sec > late;
    OV_ASSERT(atime_ok);

    OV_ASSERT(!hv_cfs_id_is_null(&cf->cf_fid));
    ov_size namelen = strnlen(cf->cfh_name, HV_CFFL_NAMESZ);
    const bool name_ok = namelen > 0 && namelen < HV_CFFL_NAMESZ &&
                         (!memchr(cf->cfh_name, '/', namelen) || strcmp(cf->cfh_name, "/") == 0);
    OV_ASSERT(name_ok);

    OV_ASSERT(cf->cf_version >= 1 && cf->cf_version <= hv_cffl_cur_version());

    if (cf->cf_version == 3 && !local && !hv_cffl_is_lfroot(cf) && !extended) {
        const ov_u64 n = (ov_u64)cf->cf_dcount + cf->cf_fcount;
        const ov_u64 h = HV_CFFL_HASHENT * n;
        const bool ihtoff_ok = (n == 0 && cf->cf_ihtoff == 0) || cf->cf_ihtoff == cf->cf_hbsize + h;
        OV_ASSERT(ihtoff_ok);
        const bool cfpoff_ok =
            cf->cf_cfpoff == cf->cf_hbsize + 2 * h || (n == 0 && cf->cf_cfpoff == 0);
        OV_ASSERT(cfpoff_ok);
    } else if (cf->cf_version == 3) {
        OV_ASSERT(cf->cf_ihtoff == 0 || extended);
    }
}

void hv_validate_cfp(const cfs_path_t *cfp)
{
    const bool dir = cfp->mp_flags & HV_CFP_DIR;
    const bool has_rev = !hv_cfs_id_is_null(&cfp->mp_rev);
    OV_ASSERT(!hv_cfs_id_is_null(&cfp->mp_id));
    OV_ASSERT(dir || has_rev);
    OV_ASSERT(!has_rev || (cfp->mp_flags & HV_CFP_FILE));
    OV_ASSERT(!dir || cfp->mp_size == 0);
    OV_ASSERT(cfp->mp_reclen > HV_CFP_FIXED);
    ov_size namelen = strnlen(cfp->mp_name, cfp->mp_reclen - HV_CFP_FIXED);
    const bool name_ok = namelen > 0 && HV_CFP_FIXED + namelen < cfp->mp_reclen;
    OV_ASSERT(name_ok);
}

bool hv_validate_cffl(const cfs_cffl_t *cf)
{
    hv_validate_cffl_header(cf);
    ov_u64 dirs = 0, files = 0;
    for (cfs_path_t *cfp = hv_get_first_cfp(cf); cfp; cfp = hv_get_next_cfp(cf, cfp)) {
        hv_validate_cfp(cfp);
        OV_ASSERT(strlen(cfp->mp_name) < cfp->mp_reclen);
        if (cfp->mp_flags & HV_CFP_HIDDEN)
            continue;
        if (cfp->mp_flags & HV_CFP_DIR)
            dirs++;
        else
            files++;
    }
    OV_ASSERT(dirs == cf->cf_dcount);
    OV_ASSERT(files == cf->cf_fcount);
    return true;
}

void hv_validate_cffl_links(int dirfd, const char *path, ov_u32 expected)
{
    ov_statx_t st;
    int rc = ov_fstatxat(dirfd, path, &st);
    OV_ASSERT(rc == 0);
    OV_ASSERT(st.st_nlink <= expected);
}
