// The push frame's tests on a real store: the folder cache of the meta
// tests, both journals (no workers: a test drives every step itself), and
// what a test scripts (push entries, the folder-list lookup) put back
// afterwards.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_jimage.h"
#include "hv_gbuf.h"
#include "hv_host.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_logrt.h"
#include "hv_mcache_env.h"
#include "hv_push.h"
#include "hv_push_standin.h"
#include "ov_fault.h"

namespace hvptest {

using hvjtest::S;

// What the scripted folder-list lookup answers, by the last component of
// the canonical path: its error, or the entry it fills.
struct Found {
    int rc = 0;
    bool dir = false;
    ov_u32 state = HV_MSTATE_DCFS;
    cfs_id_t gid{}, eid{};
};
inline std::map<std::string, Found> g_lookup;

inline int scripted_stat(hv_fbuf_t *pfb, const char *canon, hv_mimo_t *m, char ** /*cpathp*/,
                         int /*tmpok*/)
{
    const char *name = strrchr(canon, '/');
    name = name ? name + 1 : canon;
    auto it = g_lookup.find(name);
    if (it == g_lookup.end())
        return ENOENT;
    const Found &f = it->second;
    if (f.rc != 0)
        return f.rc;
    cfs_path_t *c = m->m_cfp;
    c->mp_flags = f.dir ? HV_CFP_DIR : HV_CFP_FILE;
    c->mp_id = f.gid;
    c->mp_rev = f.eid;
    ov_size room = c->mp_reclen - HV_CFP_FIXED;
    snprintf(c->mp_name, room, "%s", name);
    m->m_state = f.state;
    m->m_pfid = pfb->fb_fid;
    return 0;
}

class PushEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        hv_host.HvPostAlert_C = [](const char *, int, const char *, int, const char *,
                                   const char *) {};
        ASSERT_EQ(env_.start(), 0);
        hv_gctx->hvt_sectsz = S;
        hv_gctx->hvt_sb_version = 1;
        g_lookup.clear();
        hv_stat_standin_set(scripted_stat);
    }
    void TearDown() override
    {
        for (ov_u32 t = 0; t <= HV_LOG_TYPE_MAX; t++)
            hv_clog_set_entry(t, nullptr);
        hv_clog_set_dispatcher(nullptr, nullptr);
        hv_stat_standin_set(nullptr);
        ov_fault_reset();
        // The holds of the test's file buffers go; the last release frees them.
        for (const cfs_id_t &gid : files_) {
            if (hv_gbuf_t *gb = hv_getgb_bygid(&gid, nullptr, 0, 0, __FILE_NAME__, __LINE__)) {
                gb->gb_holdcnt = 0;
                hv_putgb(gb, __FILE_NAME__, __LINE__);
            }
        }
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        env_.stop();
        hv_host_reset();
    }
    void start_logs(ov_size usect = 32, ov_size csect = 128)
    {
        hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
        hv_log_default_cfgs(cfgs);
        cfgs[HV_JOURNAL_ULOG].jcfg_len = usect * S;
        cfgs[HV_JOURNAL_CLOG].jcfg_len = csect * S;
        hv_idmap_t *idmap = nullptr;
        ASSERT_EQ(hv_log_system_init(&idmap, cfgs, 1), 0);
    }
    std::string ulog_file() const { return std::string(hv_gctx->hvt_mdfs) + "/" + HV_ULOG_NAME; }

    // A file buffer entered under `pfb`, as a get-or-create leaves it, with
    // one hold so that it stays when its users let it go.
    hv_gbuf_t *mkfile(hv_fbuf_t *pfb, const char *name, const cfs_id_t &gid, const cfs_id_t &eid)
    {
        hv_fbuf_t *fb = hv_getfb_byfid(&pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(fb, pfb);
        hv_gbuf_t *gb = hv_gbnew(name, &gid, &eid, pfb, 0);
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(pfb, p, sizeof(p), nullptr);
        if (gb) {
            gb->gb_state = HV_GB_DCFS;
            gb->gb_holdcnt = 1;
            files_.push_back(gid);
            hv_gbcommit(gb, (std::string(p) + "/" + name).c_str());
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return gb;
    }

    hvtest::LogCapture log_;
    hvmtest::McacheEnv env_;
    std::vector<cfs_id_t> files_;
};

}  // namespace hvptest
