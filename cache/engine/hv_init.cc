// The engine's full start-up. Everything runs on the host's thread; the
// one-job pools ("STARTUP", "GENGB", "GENSNS", "GENLNS") are drained before
// the next step, and the background pools are resumed only once the replay,
// the diff replay and the generations are done, so that no refresh, renewal,
// purge or orphan job sees a half-built tree. The engine stays read-only
// until the last step.
#include "hv_init.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_apictx.h"
#include "hv_bmap.h"
#include "hv_cffl.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_clogreplay.h"
#include "hv_dan.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_gfl.h"
#include "hv_idmap.h"
#include "hv_logrt.h"
#include "hv_pools.h"
#include "hv_rfloc.h"
#include "hv_smbgen.h"
#include "hv_stwalk.h"
#include "hv_super_api.h"
#include "hv_tunables.h"
#include "hv_upkeep.h"
#include "hv_xlm.h"
#include "hvv_server.h"
#include "ov_logging_common.h"
#include "ov_mempool.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_tpool.h"

char hv_image[HV_IMAGE_SZ];
char hv_debug_image[HV_IMAGE_SZ];

namespace {

// The container images of this build and of its debug build.
constexpr const char *kImageRegistry = "registry.orvane.local/hovrel/hovrel";

// The descriptor of "hovrel_pid" while this process holds the store.
int instance_fd = -1;

// Pool jobs that answer a result nobody waits for.
void run_dirwalk(void *a, void *s, void *p) { (void)hv_dirwalk(a, s, p); }
void run_gengb(void *a, void *s, void *p) { (void)hv_smb_gengb(a, s, p); }
void run_gensns(void *a, void *s, void *p) { (void)hv_vfs_gensns(a, s, p); }
void run_genlns(void *a, void *s, void *p) { (void)hv_smb_genlns(a, s, p); }
void run_gentx(void *a, void *s, void *p) { (void)hv_smb_gentx(a, s, p); }
void run_stage_cleaner(void *a, void *s, void *p) { (void)hv_stage_cleaner(a, s, p); }

ov_tpool_t *make_pool(const char *name, ov_u32 min, ov_u32 max, ov_u32 stats = 0,
                      ov_tpool_init_func_t init = hv_tp_init_job)
{
    return ov_tpool_create(name, init, hv_tp_deinit_job, stats, 0, min, max);
}

// Runs one job on a pool of its own and waits until the pool has drained
// (the job may queue more on the same pool); the pool is gone afterwards.
void run_and_drain(ov_tpool_t *tp, ov_job_func_t fn, void *arg)
{
    if (ov_queue_work(tp, nullptr, fn, arg) != 0)
        OV_ERROR(errno, "cannot queue the start-up job");
    ov_destroy_tpool(tp, OV_TP_DRAIN);
}

void queue_or_log(ov_tpool_t *tp, ov_job_func_t fn, const char *what, void *arg = nullptr)
{
    int rc = tp ? ov_queue_work(tp, nullptr, fn, arg) : EINVAL;
    if (rc != 0)
        OV_ERROR(rc, "cannot queue %s", what);
}

// ---- what the full shut-down does beyond the command-line one ----

void stop_vfs(void) { hvv_deinit(&hvv_vfs); }

void destroy_lock_pools(void)
{
    hv_gfl_destroy_pools();
    hv_xlm_destroy_pool();
}

int deinit_mcache(int force) { return hv_deinit_mcache(force); }

void release(void)
{
    hv_fbuf_mpool = nullptr;
    hv_gbuf_mpool = nullptr;
    hv_release_instance();
}

const hv_fulldeinit_ops_t full_ops = {stop_vfs, destroy_lock_pools, deinit_mcache, release};

// The lost+found folder list: a leftover diff is applied or dropped, and a
// folder without any list gets an empty one. 0, or -1 when the start must
// fail (logged).
int check_lf_cffl(hv_ctx_t *c)
{
    const int dfd = c->hvt_lf_mdfs_fd;
    ov_stat_t st;
    if (ov_fstatat(dfd, HV_CFFL_FILE, &st) == 0) {
        if (ov_unlinkat(dfd, HV_CFFL_INDIFF, 0) != 0 && errno != ENOENT) {
            OV_ERROR(errno, "Could not remove cffl.indiff from lost+found");
            return -1;
        }
        return 0;
    }
    if (errno != ENOENT) {
        OV_ERROR(errno, "cannot stat %s/%s", c->hvt_lf_mdfs, HV_CFFL_FILE);
        return -1;
    }
    if (ov_fstatat(dfd, HV_CFFL_INDIFF, &st) == 0) {
        if (ov_renameat(dfd, HV_CFFL_INDIFF, dfd, HV_CFFL_FILE) != 0) {
            OV_ERROR(errno, "Failed to rename cffl.indiff to cffl in lost+found");
            return -1;
        }
        return 0;
    }
    cfs_cffl_t *cf = hv_alloc_cffl(HV_LOSTFOUND, HV_CFFL_HBSIZE);
    int rc = cf ? 0 : ENOMEM;
    if (rc == 0) {
        hv_cfs_id_copy(&cf->cf_fid, &c->hvt_lf_fb->fb_fid);
        rc = hv_write_cffl_at(cf, dfd, nullptr, HV_CFFL_FILE, hv_cffl_oflags(cf));
    }
    hv_free_cffl(&cf);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to init cffl for l+f");
        return -1;
    }
    return 0;
}

// The root's folder list exists, and a root still under its local
// placeholder id gets its cloud id from a refresh.
void hv_update_rootfid(hv_ctx_t *c)
{
    int rc = hv_create_cffl_bypath("/");
    if (rc != 0)
        OV_ERROR(rc, "cannot create the folder list of /");
    cfs_id_t fid;
    hv_fid_load(&fid, &c->hvt_root_fb->fb_fid);
    if (hv_cfs_id_compare(&fid, &hv_localroot_fid) == 0) {
        rc = hv_update_cffl("/", &fid);
        if (rc != 0)
            OV_ERROR(rc, "cannot refresh / from the cloud");
    }
}

hv_ctx_t *fail(int *init_err, int code)
{
    if (code != 0 && init_err)
        *init_err = code;
    if (hv_gctx && hv_gctx->hvt_idmap) {
        hv_idmap_deinit(hv_gctx->hvt_idmap);
        hv_gctx->hvt_idmap = nullptr;
    }
    hv_internal_deinit();
    return nullptr;
}

}  // namespace

hv_initarg_t *hv_alloc_initarg(void) { return (hv_initarg_t *)calloc(1, sizeof(hv_initarg_t)); }

void hv_free_initarg(hv_initarg_t *ia)
{
    if (!ia)
        return;
    for (char *s : {ia->in_cache, ia->in_cfsurl, ia->in_wgid, ia->in_token, ia->in_vfssock,
                    ia->in_dansock, ia->in_logfile, ia->in_hvdevid})
        free(s);
    free(ia);
}

int hv_check_instance(const char *cachedir)
{
    char path[HV_CTX_PATHBUF];
    snprintf(path, sizeof(path), "%s/%s", cachedir, HV_PID_FILE);
    // The pid file is the one file of the store others may read.
    int fd = ov_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        OV_ERROR(err, "cannot open %s", path);
        return err;
    }
    if (ov_flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        OV_ERROR(err, "Another instance already running on %s", cachedir);
        ov_close(fd);
        return err;
    }
    // Only the holder of the lock rewrites the file, and a shorter pid must
    // not leave digits of a longer one behind.
    char pid[32];
    int n = snprintf(pid, sizeof(pid), "%d", (int)getpid());
    if (ov_ftruncate(fd, 0) != 0 || ov_pwrite_full(fd, pid, (ov_size)n, 0) != 0) {
        int err = errno;
        OV_ERROR(err, "cannot write %s", path);
        ov_close(fd);
        return err;
    }
    instance_fd = fd;
    return 0;
}

int hv_check_flush_mark(const char *cachedir)
{
    const std::string mark = std::string(cachedir) + "/" + HV_FLUSH_MARK;
    const char *path = mark.c_str();
    ov_stat_t st;
    if (ov_stat(path, &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return 0;
        OV_ERROR(err, "cannot tell whether hvrecover_old flushed the store: stat of %s failed",
                 path);
        return err;
    }
    OV_ERROR(EUCLEAN,
             "The store was flushed by hvrecover_old (%s): reset the store before the engine "
             "uses it",
             path);
    return EUCLEAN;
}

void hv_release_instance(void)
{
    // Closing the descriptor drops the lock; the pid file stays.
    if (instance_fd >= 0)
        ov_close(instance_fd);
    instance_fd = -1;
}

namespace {

// What the start-up carries from one group of steps to the next. A group
// answers false when the start must fail, with the code for *init_err in
// `code` (0: the failing step logged itself and sets no code).
struct Start {
    explicit Start(const hv_initarg_t *in) : inarg(in) {}

    const hv_initarg_t *inarg;
    hv_ctx_t *c = nullptr;
    hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
    ov_u16 sbver = 0;  // the superblock's version: the clock and pinning need 1 and 2
    int code = 0;
    int err = 0;  // an errno the caller must see (the clean-up may change errno)

    bool failed(int step_code)
    {
        code = step_code;
        return false;
    }
};

// Steps 1 to 8: the build's images and version, the context read-only
// until the last step, and the logging, before anything touches the store.
bool start_context(Start &s)
{
    const hv_initarg_t *inarg = s.inarg;
    // 1. (the notification server's state is reset by its own start)
    snprintf(hv_image, sizeof(hv_image), "HOVREL_IMAGE:%s:%s-%s-%s", kImageRegistry,
             hv_build_const_version, hv_build_const_build_type, hv_build_const_git_hash);
    snprintf(hv_debug_image, sizeof(hv_debug_image), "HOVREL_DEBUG_IMAGE:%s-debug:%s-%s-%s",
             kImageRegistry, hv_build_const_version, hv_build_const_build_type,
             hv_build_const_git_hash);
    // 2.
    hv_version_t ver = {};
    if (sscanf(hv_build_const_version, "%u.%u.%u.%u", &ver.ver_major, &ver.ver_minor, &ver.ver_sp,
               &ver.ver_hf) != 4) {
        OV_ERROR(EINVAL, "invalid version string %s", hv_build_const_version);
        return s.failed(HV_INIT_E_VERSION);
    }
    // 3. (the context comes with its locks, queues and eviction delays)
    hv_ctx_t *c = hv_ctx_alloc();
    if (!c)
        return s.failed(HV_INIT_E_CTX);
    s.c = c;
    // From here on a failure's shut-down undoes the full engine's own parts
    // too, each only if it was made.
    hv_fulldeinit_ops = &full_ops;
    // 4.
    c->hvt_version = ver;
    hv_set_opmode_rdonly(HV_OPA_INIT_DEINIT);
    c->hvt_seqno = 1;
    c->hvt_gbgen = 1;
    // 5.
    c->hvt_hvdevid = strdup(inarg->in_hvdevid ? inarg->in_hvdevid : "");
    if (!c->hvt_hvdevid) {
        OV_ERROR(ENOMEM, "cannot allocate hvdevid: %s", inarg->in_hvdevid);
        return s.failed(HV_INIT_E_CTX);
    }
    // 6.
    c->hvt_cffl_version = 3;
    c->hvt_sb_version = HV_SB_VERSION;
    OV_INFO("cffl vesion is now set to %d", c->hvt_cffl_version);
    // 7.
    if (hvv_zero_ctx(&hvv_vfs, inarg->in_vfssock) != 0) {
        OV_ERROR(EINVAL, "cannot initialize vfs context");
        return s.failed(HV_INIT_E_VFSCTX);
    }
    // 8.
    hv_init_api_lctx("HOVREL", HV_CTX_HOVREL);
    ov_init_logging("HV_LOGGER", inarg->in_logfile, hv_log_prefix, nullptr);
    OV_INFO("cffl version is now set to %d", c->hvt_cffl_version);
    return true;
}

// Steps 9 to 14: the store's folder made, held by this process alone and
// searchable, and the process's locale, before any file of the store is
// read.
bool take_store(Start &s)
{
    // 9.
    const char *cache = s.inarg->in_cache;
    if (ov_mkdir(cache, 0777) != 0 && errno != EEXIST) {
        OV_ERROR(errno, "cannot create %s", cache);
        return s.failed(HV_INIT_E_MKSTORE);
    }
    // Before anything of the store is written: a flushed store is left as
    // the flush left it.
    if (int err = hv_check_flush_mark(cache); err != 0) {
        s.err = err;
        return s.failed(HV_INIT_E_FLUSHED);
    }
    // 10.
    if (hv_check_instance(cache) != 0)
        return s.failed(HV_INIT_E_INSTANCE);
    // 11.
    ov_stat_t st;
    if (ov_stat(cache, &st) != 0) {
        OV_ERROR(errno, "Cannot stat %s", cache);
        return s.failed(HV_INIT_E_STAT);
    }
    // 12.
    if (ov_chmod(cache, (st.st_mode & 07777) | 0111) != 0) {
        OV_ERROR(errno, "Cannot set execute permission on %s", cache);
        return s.failed(HV_INIT_E_CHMOD);
    }
    // 13.
    ov_native_xattr_copy = is_native_xattr_copy_supported(cache);
    // 14.
    if (setlocale(LC_CTYPE, "") == nullptr) {
        OV_ERROR(EINVAL, "cannot set locale to LC_CTYPE");
        return s.failed(HV_INIT_E_LOCALE);
    }
    return true;
}

// Steps 15 to 20: the pools and caches, the cloud context, the store's
// paths and folders, and the buffer pools the walk fills.
bool start_caches(Start &s)
{
    const hv_initarg_t *inarg = s.inarg;
    // 15.
    if (ov_init_tpool() != 0 || ov_init_mpool() != 0)
        return s.failed(HV_INIT_E_POOL);
    // 16.
    if (hv_init_mcache() != 0)
        return s.failed(HV_INIT_E_MCACHE);
    // 17.
    if (hv_init_cfs_ctx(inarg->in_cfsurl, inarg->in_wgid, inarg->in_token) != 0)
        return s.failed(HV_INIT_E_CFS);
    // 18.
    if (hv_init_path_str_ctx(inarg->in_cache) != 0)
        return s.failed(HV_INIT_E_PATHS);
    // 19.
    if (hv_init_mkdir_fd_ctx() != 0)
        return s.failed(HV_INIT_E_LAYOUT);
    // 20.
    if (hv_create_fbuf_mpool() != 0) {
        OV_ERROR(ENOMEM, "Cannot create memory pool for fbuf");
        return s.failed(HV_INIT_E_POOL);
    }
    if (hv_create_gbuf_mpool() != 0)
        return s.failed(HV_INIT_E_POOL);
    return true;
}

// Steps 21 to 23: the journals' layout, the superblock that records it, and
// the bitmaps of uploads and downloads.
bool open_superblock(Start &s, ov_u8 *dl_pseed)
{
    hv_ctx_t *c = s.c;
    // 21.
    c->hvt_sectsz = s.inarg->in_sectsz;
    hv_log_default_cfgs(s.cfgs);
    // 22.
    ov_u8 pseed = 0;
    int rc = hv_sb_init(&c->hvt_sbctx, s.cfgs, s.inarg->in_curevid, &s.sbver, &pseed);
    if (dl_pseed)
        *dl_pseed = pseed;
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize super-block");
        return s.failed(HV_INIT_E_SUPER);
    }
    c->hvt_hvgen = hv_sb_get_hvgen(c->hvt_sbctx, &rc);
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize super-block");
        return s.failed(HV_INIT_E_SUPER);
    }
    OV_INFO("Super-block(v%d) initialized.", s.sbver);
    // 23.
    rc = hv_bmap_init();
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize file upload/download tracking infrastructure");
        return s.failed(HV_INIT_E_BMAP);
    }
    return true;
}

// Steps 24 to 28: the store's folders walked into buffers from the root,
// the special folders checked, and the engine counted as started.
bool walk_store(Start &s)
{
    hv_ctx_t *c = s.c;
    // 24.
    hv_fbuf_t *root =
        hv_fbnew("/", &hv_localroot_fid, nullptr, 2, 1024, nullptr, nullptr, nullptr, 0);
    if (!root) {
        OV_ERROR(ENOMEM, "cannot create fbuf for dirwalk");
        return s.failed(HV_INIT_E_ROOTFB);
    }
    c->hvt_root_fb = root;
    // 25.
    ov_tpool_t *tp = make_pool("STARTUP", hv_start_tmin, hv_start_tmax);
    if (!tp) {
        OV_ERROR(EINVAL, "cannot create startup thread pool");
        return s.failed(HV_INIT_E_POOL);
    }
    root->fb_reserved = tp;
    // The walk counts this start's tree; an engine that ran before in this
    // process left its own counts behind.
    hv_mdstat_global.st_nfolder = 0;
    hv_mdstat_global.st_cffl_size = 0;
    OV_INFO("Starting dirwalk");
    run_and_drain(tp, run_dirwalk, root);
    OV_INFO("Finished generating LNS MIMOs for folders, count:%d", c->hvt_lnscnt);
    OV_INFO("Finished dirwalk");
    // 26.
    if (!c->hvt_orphan_fb || !c->hvt_purge_fb || !c->hvt_lf_fb)
        OV_FATAL(EINVAL,
                 "Failed to instantiate orphanage and/or purgatory and/or lost+found fbufs");
    // 27.
    if (check_lf_cffl(c) != 0)
        return s.failed(0);
    // 28.
    const ov_u64 nfolder = hv_mdstat_global.st_nfolder.load();
    OV_INFO("folder count=%lld, fbuf_mem=%lld, cffl_size=%lld", (long long)nfolder,
            (long long)(nfolder * 1024), (long long)hv_mdstat_global.st_cffl_size.load());
    hv_inited = 1;
    return true;
}

// Steps 29 to 33: the file buffers generated, the pools of refresh, upload
// and cloud locks, and the transaction system over the journals.
bool start_journal(Start &s)
{
    hv_ctx_t *c = s.c;
    // 29.
    hv_cffl_tpool = make_pool("CFFL_REFRESH", hv_cffl_tmin, hv_cffl_tmax, 32);
    if (!hv_cffl_tpool) {
        OV_ERROR(EINVAL, "can't create thread pool for cffl refresh");
        return s.failed(0);
    }
    // 30.
    ov_tpool_t *tp = make_pool("GENGB", hv_start_tmin, hv_start_tmax);
    if (!tp) {
        OV_ERROR(EINVAL, "cannot create gbgen thread pool");
        return s.failed(0);
    }
    OV_INFO("Generating gbufs");
    run_and_drain(tp, run_gengb, nullptr);
    ov_tpool_pause(hv_cffl_tpool);
    OV_INFO("Finished generating %d gbufs", (int)c->hvt_xattrhd.rcvry_cnt);
    // 31.
    hv_pu_tpool = make_pool("PARALLEL_UPLOAD", hv_pu_tmin, hv_pu_tmax);
    if (!hv_pu_tpool) {
        OV_ERROR(EINVAL, "cannot create thread pool for parallel upload");
        return s.failed(0);
    }
    // The lock pools: "GFL_RENEWER" (paused), "GFL_PREFETCHER", "XLM_RENEWER"
    // (paused); each logs its own failure.
    if (hv_gfl_create_pools() != 0 || hv_xlm_create_pool() != 0)
        return s.failed(0);
    // 32.
    if (hv_rfloc_init() != 0) {
        OV_ERROR(ENOMEM, "Failed to initialize hv_rfloc");
        return s.failed(0);
    }
    // 33.
    const int rc = hv_log_system_init(&c->hvt_idmap, s.cfgs, s.inarg->in_recovery);
    if (rc != 0) {
        OV_ERROR(rc, "failed to initialize transaction system.");
        return s.failed(0);
    }
    return true;
}

// Steps 35 to 39: the background pools, held paused until the tree is
// whole, and the namespaces of the stage and of local files generated.
bool prepare_background(Start &s)
{
    hv_ctx_t *c = s.c;
    // 35.
    hv_purge_tpool = make_pool("PURGE_FOLDER", 2, 2);
    if (!hv_purge_tpool) {
        OV_ERROR(EINVAL, "cannot create thread pool for folder removal");
        return s.failed(HV_INIT_E_POOL);
    }
    ov_tpool_pause(hv_purge_tpool);
    // Two workers: the scheduler and the superblock clock each hold one for
    // as long as the pool runs.
    hv_sched_tpool = make_pool("SCHEDULER", 1, 2);
    if (!hv_sched_tpool) {
        OV_ERROR(EINVAL, "cannot create thread pool for scheduler");
        return s.failed(HV_INIT_E_POOL);
    }
    hv_stage_tpool = make_pool("STAGE_CLEANER", hv_stage_clean_tmin, hv_stage_clean_tmax);
    if (!hv_stage_tpool) {
        OV_ERROR(EINVAL, "cannot create thread pool for folder removal");
        return s.failed(HV_INIT_E_POOL);
    }
    // 36.
    ov_tpool_t *tp = make_pool("GENSNS", 1, 1);
    if (!tp) {
        OV_ERROR(EINVAL, "cannot create SNS thread pool");
        return s.failed(0);
    }
    OV_INFO("Generating SNS MIMOs");
    run_and_drain(tp, run_gensns, nullptr);
    OV_INFO("Finished generating SNS MIMOs - count: %d", c->hvt_snscnt);
    // 37.
    tp = make_pool("GENLNS", 1, 1);
    if (!tp) {
        OV_ERROR(EINVAL, "cannot create LNS thread pool");
        return s.failed(HV_INIT_E_POOL);
    }
    OV_INFO("Generating LNS MIMOs");
    run_and_drain(tp, run_genlns, nullptr);
    OV_INFO("Finished generating LNS MIMOs - count: %d skipped %d built by replay: %d",
            c->hvt_lnscnt, c->hvt_lnskcnt, c->hvt_lnsrcnt);
    // 38.
    if (c->hvt_xattrhd.rcvry_cnt > 0) {
        hv_smbgentx_tpool = make_pool("SMBGENTX", 1, 1, 0, hv_smb_init_gentx_job);
        if (!hv_smbgentx_tpool) {
            OV_ERROR(EINVAL, "cannot create thread pool for generating smb transactions");
            return s.failed(HV_INIT_E_POOL);
        }
    }
    // 39.
    hv_orphan_tpool = make_pool("PURGE_ORPHAN", 1, 1);
    if (!hv_orphan_tpool) {
        OV_ERROR(EINVAL, "cannot create thread pool for orphanage processing");
        return s.failed(HV_INIT_E_POOL);
    }
    ov_tpool_pause(hv_orphan_tpool);
    return true;
}

// Steps 40 to 43: the journals replayed, then the message and notification
// servers and the eviction started over the replayed tree.
bool replay_and_serve(Start &s)
{
    const hv_initarg_t *inarg = s.inarg;
    // 40.
    if (hv_clog_process_replay(0) != 0)
        return s.failed(0);
    // 41.
    if (hvv_init(&hvv_vfs, inarg->in_vfs) != 0)
        return s.failed(HV_INIT_E_VFS);
    // 42.
    if (hv_dan_init(&hv_notify, inarg->in_dansock) != 0) {
        OV_ERROR(EINVAL, "cant create tpool for da notify server");
        return s.failed(HV_INIT_E_DAN);
    }
    // 43.
    hv_evict_tpool = make_pool("EVICT_CACHE", 1, 4);
    if (!hv_evict_tpool) {
        OV_ERROR(EINVAL, "cant create tpool for old cache eviction");
        return s.failed(0);
    }
    queue_or_log(hv_evict_tpool, hv_eviction_processor, "the eviction processor");
    return true;
}

// Steps 44 to 47: the diff replay while the purge is held, then the
// background jobs queued and their pools resumed. Nothing here fails the
// start: a job that cannot be queued is logged.
void resume_background(Start &s)
{
    hv_ctx_t *c = s.c;
    // 44.
    ov_tpool_pause(hv_purge_tpool);
    hv_replay_diff();
    ov_tpool_resume(hv_cffl_tpool);
    // 45.
    queue_or_log(hv_sched_tpool, hv_scheduler, "the scheduler");
    if (s.sbver != 0)
        queue_or_log(hv_sched_tpool, hv_sb_bitclock_updater, "the superblock clock");
    const int rc = ov_queue_work(hv_stage_tpool, nullptr, run_stage_cleaner, hv_stage_tpool);
    if (rc != 0)
        OV_ERROR(rc, "cannot queue the stage cleaner");
    // 46.
    if (hv_smbgentx_tpool) {
        // The generator is the pool's one job and takes every record off the
        // list before it returns, so the drain is the wait for an empty list
        // (and reads the list only once the job no longer writes it).
        queue_or_log(hv_smbgentx_tpool, run_gentx, "the SMB transaction generator");
        ov_tpool_t *gtp = hv_smbgentx_tpool;
        hv_smbgentx_tpool = nullptr;
        ov_destroy_tpool(gtp, OV_TP_DRAIN);
        if (c->hvt_xattrhd.rcvry_cnt > 0)
            OV_ERROR(EAGAIN, "%u SMB update transactions were not generated",
                     (unsigned)c->hvt_xattrhd.rcvry_cnt);
    }
    // 47.
    (void)hv_gfl_start_renewer();
    (void)hv_xlm_start_renewer();
    queue_or_log(hv_purge_tpool, hv_purgatory_processor, "the purgatory processor");
    ov_tpool_resume(hv_purge_tpool);
    ov_tpool_t *up = hv_pipeline_pool(&hv_ulog_tpool), *cp = hv_pipeline_pool(&hv_clog_tpool);
    queue_or_log(up, hv_ulog_flush, "the user-log flush", up);
    queue_or_log(cp, hv_clog_flush, "the cloud-log flush", cp);
    queue_or_log(hv_orphan_tpool, hv_orphanage_processor, "the orphanage processor");
    ov_tpool_resume(hv_orphan_tpool);
}

// Steps 48 to 50: the replay's id map dropped, the root's cloud id, and the
// pinning session of a superblock that keeps pinned folders.
bool finish_start(Start &s)
{
    hv_ctx_t *c = s.c;
    // 48.
    hv_idmap_deinit(c->hvt_idmap);
    c->hvt_idmap = nullptr;
    // 49.
    hv_update_rootfid(c);
    // 50.
    if (s.sbver >= 2) {
        const int rc =
            hv_pin_reinit_session((void **)&c->hvt_pctx, s.inarg->in_pflimits, s.inarg->in_ohs);
        if (rc != 0) {
            OV_ERROR(rc, "Cannot initialize pin/pre-seed context");
            return s.failed(HV_INIT_E_PIN);
        }
        OV_INFO("Pin/pre-seed context initialized.");
    }
    return true;
}

}  // namespace

hv_ctx_t *hv_init(const hv_initarg_t *inarg, int *init_err, ov_u8 *dl_pseed)
{
    Start s(inarg);
    if (!start_context(s) || !take_store(s) || !start_caches(s) || !open_superblock(s, dl_pseed) ||
        !walk_store(s) || !start_journal(s)) {
        fail(init_err, s.code);
        if (s.err != 0)
            errno = s.err;
        return nullptr;
    }
    // 34. The recovery run ends with the replay and push of the journals.
    if (inarg->in_recovery) {
        const int rc = hv_clog_process_replay(1);
        if (init_err)
            *init_err = rc;
        return fail(init_err, 0);
    }
    if (!prepare_background(s) || !replay_and_serve(s))
        return fail(init_err, s.code);
    resume_background(s);
    if (!finish_start(s))
        return fail(init_err, s.code);
    // 51.
    hv_set_opmode_ready(HV_OPA_INIT_DEINIT);
    return s.c;
}
