// The engine as pinning needs it, on a store laid down by the store image
// writer under tmpfs (pin records are attributes): the folder cache with its
// root, orphanage, purgatory and lost+found, the cloud test server listing
// folders and serving files through the test host, the pin callbacks, a
// request context of user 501 and the client's clock replaced, so that the
// walks' waits and retries take no real time.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cloudsrv/client_session.h"
#include "hv_apictx.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_logcapture.h"
#include "hv_pin.h"
#include "hv_pools.h"
#include "hv_storeimage.h"
#include "hv_testhost.h"
#include "hv_testhost_pin.h"
#include "hv_testutil.h"
#include "hvclock/hvclock.h"
#include "ov_mempool.h"
#include "ov_tpool.h"

namespace hvpintest {

// The buffer has one byte more than the text for the closing null, and the result is copied into
// the string before the buffer goes away.
inline std::string idtext(const cfs_id_t &id)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, b);
}

// Text that does not parse fails the test without stopping it, and the caller goes on with the id
// as the parser left it.
inline cfs_id_t parse(const std::string &text)
{
    cfs_id_t id{};
    EXPECT_EQ(ov_uuid_parse(text.c_str(), id.id), 0) << text;
    return id;
}

inline cfs_id_t mkid(ov_u64 hi, ov_u64 lo)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, hi, lo);
    return id;
}

class PinTest : public ::testing::Test {
public:
    // The superblock the test starts from; a test overrides it.
    virtual hvstoreimage::SuperOpt super_opt() { return {}; }

    // The order matters: the clock is replaced before anything can wait, the store exists before
    // the client opens it, and the pools are there before the first buffer is made. A failed
    // assertion returns from this method only, so a derived SetUp has to ask HasFatalFailure
    // before it goes on.
    void SetUp() override
    {
        clock_src = std::make_unique<hvclock::ScopedSource>(&clock);
        dir = std::make_unique<hvtest::TempDir>(hvtest::tmpfs_base());
        store = dir->path() + "/store";
        hvstoreimage::make_store(store);
        hvstoreimage::make_super(store, super_opt());
        ASSERT_TRUE(hv_cli_init(store.c_str(), "cloud.example", "wgid", "", nullptr)) << log.text();
        ASSERT_EQ(ov_init_tpool(), 0);
        ASSERT_EQ(ov_init_mpool(), 0);
        ASSERT_EQ(hv_create_fbuf_mpool(), 0);
        ASSERT_EQ(hv_create_gbuf_mpool(), 0);
        ASSERT_EQ(hv_init_mcache(), 0);
        // The root is built by hand as inode 2 and linked before its children, which take inodes
        // 3, 4 and 5. Tests adding folders must use other inodes.
        root = hv_fbnew("/", &hv_localroot_fid, nullptr, 2, 1024, nullptr, nullptr, nullptr, 0);
        ASSERT_NE(root, nullptr);
        link(root);
        hv_gctx->hvt_root_fb = root;
        hv_gctx->hvt_orphan_fb = add(root, "orphanage", 3, 0);
        hv_gctx->hvt_purge_fb = add(root, "purgatory", 4, HV_FB_PURGATORY);
        hv_gctx->hvt_lf_fb = add(root, "lost+found", 5, 0);
        hv_cffl_tpool =
            ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, sizeof(hv_cfstat_t), 0, 1, 4);
        ASSERT_NE(hv_cffl_tpool, nullptr);
        // Refresh jobs may be queued but do not run during a test. TearDown resumes the pool
        // before draining it.
        ov_tpool_pause(hv_cffl_tpool);
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        host.use_cloud_listing(srv->BaseURL());
        host.use_cloud_fid_lookup(srv->BaseURL());
        // The callback below keeps this bare pointer, so the pin host must go before the server
        // does.
        cloudsrv::CloudServer *s = srv.get();
        pin = std::make_unique<hvtest::PinHost>(
            srv->BaseURL(), [s](const std::string &g, const std::string &e) -> int64_t {
                // The size of the version asked for, or -1 when the server does not have it.
                auto v = s->store().Version(g, e);
                return v ? (int64_t)v->size() : -1;
            });
        hv_init_api_lctx("PINTEST", HV_CTX_API);
        hv_api_gctx->ctx_client.cl_userid = 501;
    }

    // Parts are guarded because SetUp may have stopped half-way. It is also called from within a
    // test to start over, so the globals it checks are cleared as it goes.
    void TearDown() override
    {
        // The session goes first, since its walks use the cache, the pools and the server taken
        // down below.
        if (hv_gctx && hv_gctx->hvt_pctx)
            hv_pin_deinit_session(hv_gctx->hvt_pctx);
        if (hv_cffl_tpool) {
            ov_tpool_resume(hv_cffl_tpool);
            ov_destroy_tpool(hv_cffl_tpool, OV_TP_DRAIN);
            hv_cffl_tpool = nullptr;
        }
        // The second pass runs only when the first does not return 0.
        for (int pass = 0; hv_phash && pass < 2; pass++)
            if (hv_deinit_mcache(pass) == 0)
                break;
        hv_api_deinit();
        hv_deinit_api_lctx();
        hv_fbuf_mpool = nullptr;
        hv_gbuf_mpool = nullptr;
        pin.reset();
        srv.reset();
        cfsapi::SetCABundle("");
        dir.reset();
        // Last, so that everything above still waits on the replaced clock.
        clock_src.reset();
    }

    // All three bucket locks are held before the first insertion, so a search by path, by id or by
    // inode cannot meet a buffer that is only in some of the tables.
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

    // A folder put into the tables by hand, with its metadata directory.
    hv_fbuf_t *add(hv_fbuf_t *parent, const char *name, ov_u64 inode, ov_u32 flags,
                   const cfs_id_t *fid = nullptr)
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
        {
            // The parent's link count is changed under the parent's own lock, which must therefore
            // not be held by the caller.
            ov::LockGuard g(&parent->fb_lock);
            parent->fb_nlink++;
        }
        // The path comes from the buffer's place in the cache, so the parent has to be linked
        // already.
        char path[HV_FB_PATHSZ];
        hv_getfb_canon_path(fb, path, sizeof(path), nullptr);
        ::mkdir(md(path).c_str(), 0700);
        return fb;
    }

    std::string md(const std::string &canon) const
    {
        return std::string(hv_gctx->hvt_mdfs) + canon;
    }

    // A path the server does not know fails the test and gives the zero id.
    cfs_id_t cloud(const std::string &path)
    {
        auto n = srv->store().Find(path);
        EXPECT_TRUE(n) << path;
        return n ? parse(n->id) : cfs_id_t{};
    }
    void mkdirs(std::initializer_list<const char *> paths)
    {
        // Parents come before their children in the list. Only 201 is accepted, so a folder that
        // exists already is a failure.
        for (const char *p : paths)
            ASSERT_EQ(srv->store().MakeFolder(p).status, 201) << p;
    }
    void put(const std::string &path, const std::string &bytes)
    {
        // Whole-number division accepts the 2xx answers: 200 and 201 both give 2.
        ASSERT_EQ(srv->store().PutFile(path, bytes).status / 100, 2) << path;
    }

    hvtest::LogCapture log;
    hvclock::ManualClock clock;
    // Refers to clock, which is declared before it and so is destroyed after it.
    std::unique_ptr<hvclock::ScopedSource> clock_src;
    std::unique_ptr<hvtest::TempDir> dir;
    std::string store;
    hv_fbuf_t *root = nullptr;
    hvtest::TestHost host;
    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::unique_ptr<hvtest::PinHost> pin;
};

}  // namespace hvpintest
