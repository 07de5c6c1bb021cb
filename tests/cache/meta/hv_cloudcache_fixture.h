// The folder cache with the cloud behind it: McacheTest plus the special
// folders (orphanage, purgatory, lost+found), the refresh pool, the
// project's cloud test server and the test host's listing and id-lookup
// callbacks reaching it. Pending changes a test makes by hand are taken
// off their folders before the cache stops.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cloudsrv/client_session.h"
#include "hv_cffl_api.h"
#include "hv_mcache_fixture.h"
#include "hv_mimo.h"
#include "hv_pools.h"
#include "hv_testhost.h"
#include "ov_fault.h"
#include "ov_sys.h"

namespace hvmtest {

inline std::string idtext(const cfs_id_t &id)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, b);
}

inline cfs_id_t parse(const std::string &text)
{
    cfs_id_t id{};
    EXPECT_EQ(ov_uuid_parse(text.c_str(), id.id), 0) << text;
    return id;
}

inline bool exists(const std::string &p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

inline std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CloudCacheTest : public McacheTest {
protected:
    // What a test class may choose before SetUp.
    ov_u32 lf_flags = 0;           // lost+found's folder flags
    bool pause_refreshes = false;  // queued refreshes stay queued: tests refresh inline

    void SetUp() override
    {
        McacheTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        saved_debug = ov_debug;
        ov_debug = 5;
        root = env.rootfb();
        orphan = env.add(root, "orphanage", 3, 0, nullptr, true);
        purg = env.add(root, "purgatory", 4, HV_FB_PURGATORY, nullptr, true);
        lf = env.add(root, "lost+found", 5, lf_flags, nullptr, true);
        hv_gctx->hvt_orphan_fb = orphan;
        hv_gctx->hvt_purge_fb = purg;
        hv_gctx->hvt_lf_fb = lf;
        hv_cffl_tpool =
            ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, sizeof(hv_cfstat_t), 0, 1, 4);
        ASSERT_NE(hv_cffl_tpool, nullptr);
        if (pause_refreshes)
            ov_tpool_pause(hv_cffl_tpool);
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        host.use_cloud_listing(srv->BaseURL());
        host.use_cloud_fid_lookup(srv->BaseURL());
    }
    void TearDown() override
    {
        ov_fault_reset();
        // Before the queued refreshes run: they may give the root its cloud
        // id, and the root is found by its place, not by its placeholder id.
        for (hv_mimo_t *m : mimos) {
            hv_fbuf_t *fb = hv_cfs_id_compare(&m->m_pfid, &root->fb_fid) == 0
                                ? root
                                : hv_findfb_byfid(&m->m_pfid);
            if (fb) {
                if (m->m_flags & HV_MIMO_MVIN_MASK)
                    hv_mimo_remove_mvin(fb, m);
                else
                    hv_mimo_remove_mvout(fb, m);
            }
            hv_mimo_put(m);
        }
        if (hv_cffl_tpool) {
            ov_tpool_resume(hv_cffl_tpool);
            ov_destroy_tpool(hv_cffl_tpool, OV_TP_DRAIN);
            hv_cffl_tpool = nullptr;
        }
        srv.reset();
        cfsapi::SetCABundle("");
        ov_debug = saved_debug;
        McacheTest::TearDown();
    }

    std::string md(const std::string &rel) const { return std::string(hv_gctx->hvt_mdfs) + rel; }
    // The id the cloud test server gave the object at `path`.
    cfs_id_t cloud(const std::string &path)
    {
        auto n = srv->store().Find(path);
        EXPECT_TRUE(n) << path;
        return n ? parse(n->id) : cfs_id_t{};
    }
    hv_fbuf_t *byid(const cfs_id_t &id) { return hv_findfb_byfid(&id); }
    // Folders made in the cloud (not cached).
    void mkdirs(std::initializer_list<const char *> paths)
    {
        for (const char *p : paths)
            ASSERT_EQ(srv->store().MakeFolder(p).status, 201) << p;
    }
    // Listing requests the server has answered.
    size_t listings()
    {
        size_t n = 0;
        for (const auto &r : srv->Requests())
            n += r.method == "GET" && r.path.rfind("/api/v1/fs/", 0) == 0;
        return n;
    }
    // A pending change of `fb` made by hand, as an operation leaves it.
    hv_mimo_t *mimo(hv_fbuf_t *fb, ov_u32 flags, const char *name, const cfs_id_t &id, ov_u64 txid,
                    ov_u32 cfpflags = HV_CFP_DIR, ov_u32 state = 0)
    {
        hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
        strcpy(m->m_cfp->mp_name, name);
        m->m_cfp->mp_id = id;
        m->m_cfp->mp_flags = cfpflags;
        m->m_flags |= flags;
        m->m_utxid = txid;
        m->m_state = state;
        m->m_pfid = fb->fb_fid;
        ov::LockGuard g(&fb->fb_lock);
        if (flags & HV_MIMO_MVIN_MASK)
            hv_mimo_insert_mvin(fb, m);
        else
            hv_mimo_insert_mvout(fb, m);
        mimos.push_back(m);
        return m;
    }

    hvtest::TestHost host;
    std::unique_ptr<cloudsrv::CloudServer> srv;
    hv_fbuf_t *root = nullptr, *orphan = nullptr, *purg = nullptr, *lf = nullptr;
    std::vector<hv_mimo_t *> mimos;
    ov_s32 saved_debug = 0;
};

}  // namespace hvmtest
