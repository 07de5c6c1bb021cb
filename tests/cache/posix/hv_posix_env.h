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

namespace hvpxtest {

inline std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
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
