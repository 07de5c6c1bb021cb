// The folder cache set up as the engine start sets it up, on a store laid
// down by the store image writer: the folder-buffer pool, the tables and the
// root folder, in that order. Then folders are put into the tables as the
// start-up walk will put them, and taken out again by the end of the cache.
// Free of any test framework, so that benchmarks use it too.
#pragma once

#include <sys/stat.h>

#include <string>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_storeimage.h"
#include "hv_testutil.h"
#include "ov_mempool.h"
#include "ov_tpool.h"

namespace hvmtest {

class McacheEnv {
public:
    // The store under `base` (a fresh private folder when empty). 0 on
    // success, else the step that failed: 1 context, 2 pools, 3 pool of
    // folder and file buffers, 4 tables, 5 root folder.
    int start(const std::string &base = "")
    {
        dir_ = new hvtest::TempDir(base);
        root_ = dir_->path() + "/store";
        hvstoreimage::make_store(root_);
        hvstoreimage::make_super(root_);
        if (!hv_cli_init(root_.c_str(), "cloud.example", "wgid", "", nullptr))
            return 1;
        if (ov_init_tpool() != 0 || ov_init_mpool() != 0)
            return 2;
        // 1. the pools of folder and of file buffers
        if (hv_create_fbuf_mpool() != 0 || hv_create_gbuf_mpool() != 0)
            return 3;
        // 2. the tables
        if (hv_init_mcache() != 0)
            return 4;
        // 3. the root folder, which the start-up walk commits first
        rootfb_ = hv_fbnew("/", &hv_localroot_fid, nullptr, 2, 1024, nullptr, nullptr, nullptr, 0);
        if (!rootfb_)
            return 5;
        link(rootfb_);
        hv_gctx->hvt_root_fb = rootfb_;
        return 0;
    }

    // Ends the cache (passes until nothing is kept, at most `passes`), then
    // the engine. The number of folders the last pass kept.
    int stop(int passes = 2)
    {
        int kept = 0;
        for (int pass = 0; hv_phash && pass < passes; pass++)
            if ((kept = hv_deinit_mcache(pass)) == 0)
                break;
        hv_api_deinit();
        hv_deinit_api_lctx();
        hv_fbuf_mpool = nullptr;
        hv_gbuf_mpool = nullptr;
        delete dir_;
        dir_ = nullptr;
        return kept;
    }

    // Puts a new folder into the three tables, its buckets held exclusively,
    // and counts it in its parent. With `mkdir` its metadata directory is
    // made too. The id is the local id of the inode unless given.
    hv_fbuf_t *add(hv_fbuf_t *parent, const char *name, ov_u64 inode, ov_u32 flags = 0,
                   const cfs_id_t *fid = nullptr, bool mkdir = false)
    {
        cfs_id_t id;
        if (fid)
            id = *fid;
        else
            hv_cfs_create_local_id(&id, inode);
        hv_fbuf_t *fb = hv_fbnew(name, &id, parent, inode, 0, nullptr, nullptr, nullptr, flags);
        if (!fb)
            return nullptr;
        link(fb);
        if (parent) {
            ov::LockGuard g(&parent->fb_lock);
            parent->fb_nlink++;
        }
        if (mkdir) {
            char path[HV_FB_PATHSZ];
            hv_getfb_canon_path(fb, path, sizeof(path), nullptr);
            std::string md = std::string(hv_gctx->hvt_mdfs) + path;
            ::mkdir(md.c_str(), 0700);
        }
        return fb;
    }

    static void link(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
    {
        hv_path_bkt_t *pb = hv_dentrycase_hash(fb->fb_path);
        hv_fid_bkt_t *fbk = hv_fid_hash(&fb->fb_fid);
        hv_inode_bkt_t *ib = hv_inode_hash(fb->fb_inode);
        ov_rwlock_excl(&pb->hv_rwlock);
        ov_rwlock_excl(&fbk->hv_rwlock);
        ov_rwlock_excl(&ib->hv_rwlock);
        hv_fbadd2pbkt(fb, pb);
        hv_fbadd2fbkt(fb, fbk);
        hv_fbadd2ibkt(fb, ib);
        ov_rwunlock(&pb->hv_rwlock);
        ov_rwunlock(&fbk->hv_rwlock);
        ov_rwunlock(&ib->hv_rwlock);
    }

    const std::string &store() const { return root_; }
    hv_fbuf_t *rootfb() const { return rootfb_; }

private:
    hvtest::TempDir *dir_ = nullptr;
    std::string root_;
    hv_fbuf_t *rootfb_ = nullptr;
};

}  // namespace hvmtest
