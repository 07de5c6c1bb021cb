// The namespace operations' tests on a real store: the folder cache of the
// meta tests with the purgatory, /Private and /Shared/d cached, their lists
// on disk, and the user log (no workers: the committed operations are
// released when the test ends, while their folders are still cached).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "hv_cfflimage.h"
#include "hv_cffl_api.h"
#include "hv_jtest_util.h"
#include "hv_logrt.h"
#include "hv_mcache_env.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_rfloc.h"
#include "hv_stat.h"
#include "hv_testhost.h"
#include "hv_testhost_file.h"
#include "hv_testhost_ns.h"
#include "ov_sys.h"

// The upload's steps still look names up through the push frame's stand-in
// until the upload pipeline takes it out; while it is there, the tests point
// it at the real lookup (weak: nothing to do once it is gone).
typedef int (*hv_nstest_standin_stat_fn)(hv_fbuf_t *, const char *, hv_mimo_t *, char **, int);
void hv_stat_standin_set(hv_nstest_standin_stat_fn fn) __attribute__((weak));

namespace hvnstest {

using hvjtest::S;

inline int real_stat(hv_fbuf_t *pfb, const char *canon, hv_mimo_t *m, char **, int tmpok)
{
    std::string p = canon;
    return hv_stat(pfb, p.data(), m, nullptr, tmpok != 0);
}

inline void put(const std::string &path, const hvcfflimage::Bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

inline std::string lower(std::string s)
{
    for (char &ch : s)
        ch = (char)tolower((unsigned char)ch);
    return s;
}

inline int g_refreshes;
inline std::atomic<int> g_path_lists;

class NsEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        hvtest::use_ns_answers(host_);
        hvtest::use_rcvry_xattrs(host_);
        // A refresh of a stale parent asks the cloud for its list: counted,
        // and answered with an error so that the cached list stays.
        g_refreshes = 0;
        host_->HvFSIListByFidCFS_C = [](hv_api_ctx *, cfs_cffl **, cfs_id *, bool, const char *,
                                        hv_paths *) -> ov_s64 {
            g_refreshes++;
            return EIO;
        };
        ASSERT_EQ(env_.start(store_base_), 0);
        // Deleted folders go below it, as at the engine's start.
        hv_gctx->hvt_purge_fb = env_.add(env_.rootfb(), "purgatory", 4, HV_FB_PURGATORY);
        ASSERT_NE(hv_gctx->hvt_purge_fb, nullptr);
        hv_gctx->hvt_sectsz = S;
        hv_gctx->hvt_sb_version = 1;
        hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
        hv_log_default_cfgs(cfgs);
        cfgs[HV_JOURNAL_ULOG].jcfg_len = ulog_sectors_ * S;
        cfgs[HV_JOURNAL_CLOG].jcfg_len = 4 * ulog_sectors_ * S;
        hv_idmap_t *idmap = nullptr;
        ASSERT_EQ(hv_log_system_init(&idmap, cfgs, 1), 0);
        if (hv_stat_standin_set)
            hv_stat_standin_set(real_stat);
        ASSERT_EQ(hv_rfloc_init(), 0);

        cfs_id_t pid = hvcfflimage::cloud_id(50);
        private_ = env_.add(env_.rootfb(), "Private", 10, 0, &pid, true);
        ASSERT_NE(private_, nullptr);
        private_->fb_perms = HV_PERM_EDITOR;
        hvcfflimage::List l;
        l.name = "Private";
        l.fid = pid;
        l.records = {hvcfflimage::dir("D", 1), hvcfflimage::file("F.txt", 2)};
        put(md("/private/cffl"), l.image());

        cfs_id_t sid = hvcfflimage::cloud_id(60), did = hvcfflimage::cloud_id(61);
        shared_ = env_.add(env_.rootfb(), "Shared", 11, 0, &sid, true);
        ASSERT_NE(shared_, nullptr);
        hvcfflimage::List s;
        s.name = "Shared";
        s.fid = sid;
        s.records = {hvcfflimage::dir("d", 61)};
        put(md("/shared/cffl"), s.image());
        d_ = env_.add(shared_, "d", 12, 0, &did, true);
        ASSERT_NE(d_, nullptr);
        d_->fb_perms = HV_PERM_EDITOR;
        hvcfflimage::List dl;
        dl.name = "d";
        dl.fid = did;
        hvcfflimage::Record e = hvcfflimage::file("E.doc", 70);
        e.rev = hvcfflimage::cloud_id(71);
        dl.records = {e};
        put(md("/shared/d/cffl"), dl.image());
        for (hv_fbuf_t *fb : {private_, shared_, d_})
            set_age(fb, 0);

        ctx_.ctx_type = HV_CTX_API;
        ctx_.ctx_client.cl_userid = 77;
        strcpy(ctx_.ctx_client.cl_username, "alice");
    }
    void TearDown() override
    {
        hv_log_drain_queues();
        if (hv_stat_standin_set)
            hv_stat_standin_set(nullptr);
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        // The journal's workers end before the folder tables do: a late
        // completion releases its records into the folders.
        hv_log_system_deinit();
        env_.stop();
        hv_rfloc_deinit();
    }

    std::string md(const std::string &rel) const { return std::string(hv_gctx->hvt_mdfs) + rel; }
    std::string ulog_dump()
    {
        return hvjtest::run_fmtlog(
            {"-j", "0", "-l", std::string(hv_gctx->hvt_mdfs) + "/" + HV_ULOG_NAME},
            env_.store() + "/fmt.txt");
    }
    static void set_age(hv_fbuf_t *fb, int seconds)
    {
        ov_timespec now;
        ov_clock_gettime(CLOCK_REALTIME, &now);
        ov::LockGuard g(&fb->fb_lock);
        fb->fb_rtime = {now.tv_sec - seconds, now.tv_nsec};
    }
    // A staged directory (or file with `bytes`) and its inode.
    static ov_u64 stage(const std::string &name, const std::string *bytes = nullptr)
    {
        std::string p = std::string(hv_gctx->hvt_stage) + "/" + name;
        if (bytes == nullptr) {
            EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        } else {
            FILE *f = fopen(p.c_str(), "wb");
            EXPECT_NE(f, nullptr) << p;
            if (f) {
                fwrite(bytes->data(), 1, bytes->size(), f);
                fclose(f);
            }
        }
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_ino;
    }
    static hv_paths_t paths(const std::string &orig, bool istmp = false)
    {
        return hv_paths_t{strdup(orig.c_str()), strdup(lower(orig).c_str()), istmp};
    }
    // The entry a listing of the parent shows for the canonical path, with
    // its pending changes applied: 0 and the record, or the lookup's error.
    static int lookup(const std::string &canon, cfs_path_t *cfp, hv_mimo_t *rec, bool tmpok = false)
    {
        memset(cfp, 0, sizeof(*cfp));
        *rec = hv_mimo_t{};
        hv_mimo_make(rec, cfp);
        std::string p = canon;
        return hv_stat(nullptr, p.data(), rec, nullptr, tmpok);
    }
    // Lists the folder `folder` as a client does: 0 with the entry named
    // `name` copied into *out (its fixed part) when the listing shows it,
    // ENOENT when it does not, or the listing's error.
    static int listed(const hv_api_ctx_t *ctx, const std::string &folder, const std::string &name,
                      cfs_path_t *out)
    {
        std::string canon = lower(folder);
        hv_paths_t p{const_cast<char *>(folder.c_str()), canon.data(), false};
        hv_api_list_res_t res{};
        int rc = hv_api_list(ctx, &p, &res, 1, nullptr);
        if (rc == 0) {
            const cfs_path_t *c = hv_cffl_find_byname(res.hval_cffl, name.c_str(), 1);
            if (c == nullptr)
                rc = ENOENT;
            else if (out != nullptr)
                memcpy(out, c, HV_CFP_FIXED);
        }
        hv_free_listres(&res);
        return rc;
    }
    static bool cached(const char *canon)
    {
        hv_fbinfo_t info;
        return hv_getfbinfo_bypath(canon, &info, 0) != nullptr;
    }

    // The user log's size; no worker releases its records during a test.
    ov_size ulog_sectors_ = 64;
    // Where the store is made ("" the default temporary folder); tests of
    // region bitmaps, which are large extended attributes, want a tmpfs.
    std::string store_base_;
    // Every listing of a folder by path answered 404 (ENOENT), as for a
    // folder its parent lists that the cloud no longer has; from the 50th
    // listing on EIO, so that a caller asking for ever fails instead of
    // hanging. The listings are counted in g_path_lists.
    void parents_not_listed()
    {
        g_path_lists = 0;
        host_->HvFSIListByPathCFS_C = [](hv_api_ctx *, cfs_cffl **, const char *,
                                         hv_paths *) -> ov_s64 {
            return ++g_path_lists > 50 ? EIO : ENOENT;
        };
    }

    hvtest::TestHost host_;
    hvmtest::McacheEnv env_;
    hv_fbuf_t *private_ = nullptr, *shared_ = nullptr, *d_ = nullptr;
    hv_api_ctx_t ctx_{};
};

}  // namespace hvnstest
