// One pass over the stage area per start. What an earlier run left there
// (half-written lists, clones, folders moved aside) carries an older
// generation in its name and goes; this run's entries carry hvt_hvgen, the
// generation read once at start-up, and stay however often the superblock is
// stamped meanwhile. Chunk files of uploads are judged by age instead, so
// that an upload can resume within a day.
#include <ftw.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hv_cffl.h"
#include "hv_cffl_api.h"
#include "hv_ctx.h"
#include "hv_stwalk.h"
#include "hv_upkeep.h"
#include "hvclock/hvclock.h"
#include "ov_durable.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_tpool.h"

namespace {

constexpr ov_u64 kChunkKeepMs = 86400000;  // a day

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool is_chunk_file(const char *name)
{
    return starts_with(name, "chunked_upload") || starts_with(name, "attr.cfs_chunked_upload") ||
           starts_with(name, "attr.chunked_upload");
}

bool stopping(ov_tpool_t *tp)
{
    return tp && (ov_tpool_flags(tp) & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN)) != 0;
}

ov_u64 now_ms()
{
    using namespace std::chrono;
    const auto t = hvclock::Now().time_since_epoch();
    return (ov_u64)duration_cast<milliseconds>(t).count();
}

// Birth time, or the change time where the file system keeps none: a file
// can be no older than its last change, so the fallback never removes one
// early.
ov_u64 born_ms(const ov_statx_t &st)
{
    const ov_timespec &t =
        (st.st_btim.tv_sec != 0 || st.st_btim.tv_nsec != 0) ? st.st_btim : st.st_ctim;
    return ov_timespec2msec(&t);
}

// The generation a stage name ends with: the digits after its last dot.
// False when there is no dot. A folder list staged under a name of this run
// is written first to a temporary file of the durable replacement, whose
// own name ends otherwise: it carries the generation of the name it stands
// for, so that a list still being written is never taken for an old one.
bool name_generation(const char *name, ov_u64 *gen)
{
    std::string target;
    if (ov_durable_tmp_target(name, HV_CFFL_TMP_PREFIX, &target))
        return name_generation(target.c_str(), gen);
    const char *dot = strrchr(name, '.');
    if (!dot)
        return false;
    *gen = strtoull(dot + 1, nullptr, 10);
    return true;
}

enum class Step { Next, End };

// Removes one stale entry: a directory with everything under it, anything
// else by unlink.
Step remove_entry(const hv_ctx_t *c, const char *name, ov_u8 dtype)
{
    if (dtype == DT_DIR) {
        char *path = ov_alloc_sprintf("%s/%s", c->hvt_stage, name);
        if (!path) {
            OV_ERROR(ENOMEM, "Failed to allocate memory to do a file tree walk on %s in staging",
                     name);
            return Step::End;
        }
        const int rc = ov_nftw_depth(path, hv_stage_cleaner_ftw, 32);
        if (rc < 0) {
            OV_ERROR(errno, "File tree walk failed on %s", path);
            free(path);
            return Step::End;
        }
        free(path);
        return Step::Next;
    }
    if (ov_unlinkat(c->hvt_stage_fd, name, 0) != 0 && errno != ENOENT)
        OV_ERROR(errno, "Couldn't delete %s from staging", name);
    return Step::Next;
}

Step one_entry(const hv_ctx_t *c, ov_dir_t *d, const ov_dirent_t *e)
{
    const char *name = e->d_name;
    ov_u8 dtype = ov_get_dtype(d, e);
    if (dtype == DT_UNKNOWN) {
        ov_statx_t st{};
        if (ov_fstatx_or_xat(-1, c->hvt_stage_fd, name, &st) == 0)
            dtype = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (dtype == DT_REG && is_chunk_file(name)) {
        ov_statx_t st{};
        if (ov_fstatx_or_xat(-1, c->hvt_stage_fd, name, &st) != 0) {
            OV_ERROR(errno, "Cannot stat file %s in staging", name);
            return Step::Next;
        }
        const ov_u64 born = born_ms(st), now = now_ms();
        if (now < born || now - born < kChunkKeepMs)
            return Step::Next;
        return remove_entry(c, name, dtype);
    }
    if (dtype == DT_REG && starts_with(name, "blk_download"))
        return Step::Next;
    ov_u64 gen = 0;
    if (!name_generation(name, &gen)) {
        OV_ERROR(EINVAL, "No %c in staging directory entry %s", '.', name);
        return Step::Next;
    }
    if (c->hvt_hvgen == 0) {
        OV_ERROR(EINVAL, "Failed to get hvgen from super-block");
        return Step::End;
    }
    if (gen == c->hvt_hvgen)
        return Step::Next;
    return remove_entry(c, name, dtype);
}

}  // namespace

int hv_stage_cleaner_ftw(const char *path, const struct stat * /*sb*/, int tflag,
                         struct FTW * /*ftwbuf*/)
{
    if (hv_skip_nftw_path(path))
        return 0;
    const bool plain = tflag == FTW_F;
    if ((plain ? ov_remove(path) : ov_rmdir(path)) != 0) {
        const int err = errno;
        OV_ERROR(err, "Cannot delete staging %s %s.", plain ? "file" : "directory", path);
        return err ? err : EIO;
    }
    return 0;
}

int hv_stage_cleaner(void *args, void * /*stat*/, void * /*tppriv*/)
{
    hv_ctx_t *c = hv_gctx;
    auto *tp = static_cast<ov_tpool_t *>(args);
    const int fd = ov_dup(c->hvt_stage_fd);
    if (fd < 0) {
        OV_ERROR(errno, "Dup of staging fd failed");
        return 0;
    }
    ov_dir_t *d = ov_fdopendir(fd);
    if (!d) {
        OV_ERROR(errno, "Failed to open staging directory.");
        ov_close(fd);
        return 0;
    }
    // A duplicate shares the position of the stage descriptor, which an
    // earlier scan may have left at the end.
    ov_rewinddir(d);
    for (;;) {
        if (stopping(tp)) {
            OV_INFO("Exiting Stage Cleaner.");
            break;
        }
        errno = 0;
        ov_dirent_t *e = ov_readdir(d);
        if (!e) {
            if (errno != 0)
                OV_ERROR(errno, "Failed to read staging directory.");
            break;
        }
        Step s = Step::Next;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            s = one_entry(c, d, e);
        free(e);
        if (s == Step::End)
            break;
    }
    ov_closedir(d);
    return 0;
}
