// The POSIX layer's tests on the namespace operations' store: /Private and
// /Shared/d cached with their lists, the user log, the test host's canonical
// paths, creates and whole recovery records, and the message-server call
// context of user "bob" on the test's thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_jwrite.h"
#include "hv_logcapture.h"
#include "hv_nsop_env.h"
#include "hv_posix.h"
#include "hv_testhost_posix.h"
#include "hv_tunables.h"
#include "ov_tpool.h"

namespace hvpxtest {

inline std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

// Runs one start-up job on a pool of its own, as the full start does; the
// job's result, or -1 when it did not run.
template <int (*Job)(void *, void *, void *)>
int run_on_pool(const char *name, ov_tpool_init_func_t init = nullptr)
{
    static int rc;
    rc = -1;
    ov_tpool_t *tp = ov_tpool_create(name, init, nullptr, 0, 0, 1, 1);
    EXPECT_NE(tp, nullptr);
    if (!tp)
        return -1;
    EXPECT_EQ(ov_queue_work(
                  tp, nullptr, [](void *a, void *s, void *p) { rc = Job(a, s, p); }, nullptr),
              0);
    ov_destroy_tpool(tp, OV_TP_DRAIN);
    return rc;
}

// A recovery record of (g, e) in folder `pfid`, made by operation `txid`,
// with every other field set to a value a test can recognise.
inline hv_rcvry_xattr_t sample_record(const cfs_id_t &pfid, const cfs_id_t &g, const cfs_id_t &e,
                                      ov_u64 txid, char *path)
{
    hv_rcvry_xattr_t x{};
    x.rcvry_pfid = pfid;
    x.rcvry_gid = g;
    x.rcvry_eid = e;
    x.rcvry_pveid = hvcfflimage::cloud_id(4000);
    x.rcvry_altgid = hvcfflimage::cloud_id(4001);
    x.rcvry_alteid = hvcfflimage::cloud_id(4002);
    x.rcvry_altsize = 77;
    x.rcvry_gstate = 5;
    x.rcvry_uid = 78;
    strcpy(x.rcvry_usernm, "bob");
    x.rcvry_optime = {1600000000, 5};
    x.rcvry_lmtime = {1600000001, 6};
    x.rcvry_txid = txid;
    x.rcvry_otxid = txid - 1;
    x.rcvry_path = path;
    return x;
}

inline std::string dpath(const cfs_id_t &g, const cfs_id_t &e)
{
    char p[HV_DATAPATH_BUFSZ];
    return hv_datapath(p, &g, &e);
}

inline std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    for (off_t off = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof(buf), off);
        if (n <= 0)
            return s;
        s.append(buf, (size_t)n);
        off += n;
    }
}

inline std::string slurp(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<absent>";
    std::string s = slurp_fd(fd);
    close(fd);
    return s;
}

inline bool exists(const std::string &p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string &p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Every regular file under a folder: its relative path and size.
inline std::vector<std::string> tree(const std::string &root)
{
    std::vector<std::string> v;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string rel = it->path().string().substr(root.size());
        v.push_back(rel + (it->is_regular_file() ? ":" + std::to_string(it->file_size()) : "/"));
    }
    std::sort(v.begin(), v.end());
    return v;
}

class PosixEnv : public hvnstest::NsEnv {
protected:
    void SetUp() override
    {
        hvnstest::NsEnv::SetUp();
        hvtest::use_smb_canon_paths(host_);
        hvtest::use_posix_host(host_);
        saved_timeout_ = hv_smb_gflp_timeout;
        hv_smb_gflp_timeout = 0;
        saved_gctx_ = hv_api_gctx;
        ctx_.ctx_type = HV_CTX_VFS;
        ctx_.ctx_vfs.vfsct_uid = 78;
        ctx_.ctx_vfs.vfsct_user = "bob";
        hv_api_gctx = &ctx_;
        hv_gctx->hvt_hvgen = 1700000000001ULL;
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        hv_api_gctx = saved_gctx_;
        hv_smb_gflp_timeout = saved_timeout_;
        hvnstest::NsEnv::TearDown();
    }
    int keep(int fd)
    {
        if (fd >= 0 && std::find(fds_.begin(), fds_.end(), fd) == fds_.end())
            fds_.push_back(fd);
        return fd;
    }
    static void set_yjid(ov_u64 v)
    {
        hv_journal_t *j = hv_gctx->hvt_logs[HV_JOURNAL_ULOG];
        ov::LockGuard g(&j->joe_curlk);
        j->joe_yjid = v;
    }
    // A data file of (g, e) in the area, its folders made.
    static std::string put_data(const char *area, int areafd, const cfs_id_t &g, const cfs_id_t &e,
                                const std::string &bytes)
    {
        const std::string d = dpath(g, e);
        EXPECT_EQ(hv_datapath_create_folders(areafd, d.c_str(), -1), 0);
        const std::string full = std::string(area) + "/" + d;
        FILE *f = fopen(full.c_str(), "wb");
        EXPECT_NE(f, nullptr) << full;
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return full;
    }
    static std::string smbt(const cfs_id_t &g, const cfs_id_t &e)
    {
        return std::string(hv_gctx->hvt_smbtransient) + "/" + dpath(g, e);
    }

    hvtest::LogCapture log_;
    std::vector<int> fds_;
    ov_u32 saved_timeout_ = 0;
    hv_api_ctx_t *saved_gctx_ = nullptr;
};

}  // namespace hvpxtest
