// The push frame's tests on a real store: the folder cache of the meta
// tests with folder lists written by the list image writer, both journals
// (no workers: a test drives every step itself), and what a test scripts
// (push entries, faults) put back afterwards.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_cfflimage.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_gbuf.h"
#include "hv_host.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_mcache_env.h"
#include "hv_push.h"
#include "ov_fault.h"
#include "ov_lock.h"
#include "ov_sys.h"

namespace hvptest {

using hvjtest::S;

// The PUSHDONE records of the engine's cloud log, oldest first.
inline std::vector<hv_log_phdr_t> cloud_log_pushdones()
{
    std::vector<hv_log_phdr_t> out;
    std::string f = std::string(hv_gctx->hvt_mdfs) + "/" + HV_CLOG_NAME;
    hv_jlogread_t *r = hvj_open(f.c_str(), HV_JOURNAL_TYPE_CLOG);
    if (r == nullptr)
        return out;
    if (hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0)) {
        while (hv_jrechdr_t *h = hvj_iter_next(it)) {
            hv_log_phdr_t p;
            memcpy(&p, reinterpret_cast<const ov_u8 *>(h) + sizeof(*h), sizeof(p));
            if (p.ph_cmn.cmn_typ == HV_LOG_PUSHDONE)
                out.push_back(p);
        }
        hvj_iter_close(it);
    }
    hvj_close(r);
    return out;
}

class PushEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        hv_host.HvPostAlert_C = [](const char *, int, const char *, int, const char *,
                                   const char *) {};
        ASSERT_EQ(env_.start(store_base()), 0);
        hv_gctx->hvt_sectsz = S;
        hv_gctx->hvt_sb_version = 1;
    }
    void TearDown() override
    {
        for (ov_u32 t = 0; t <= HV_LOG_TYPE_MAX; t++)
            hv_clog_set_entry(t, nullptr);
        hv_clog_set_dispatcher(nullptr, nullptr);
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
    // Where the store goes: a fresh private folder unless a fixture needs
    // another file system (region bitmaps need tmpfs).
    virtual std::string store_base() { return ""; }
    void start_logs(ov_size usect = 32, ov_size csect = 128)
    {
        hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
        hv_log_default_cfgs(cfgs);
        cfgs[HV_JOURNAL_ULOG].jcfg_len = usect * S;
        cfgs[HV_JOURNAL_CLOG].jcfg_len = csect * S;
        hv_idmap_t *idmap = nullptr;
        ASSERT_EQ(hv_log_system_init(&idmap, cfgs, 1), 0);
    }
    // The list file of `fb` as the cloud gave it, its metadata folder made.
    void list(hv_fbuf_t *fb, const std::vector<hvcfflimage::Record> &records)
    {
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(fb, p, sizeof(p), nullptr);
        const std::string md = std::string(hv_gctx->hvt_mdfs) + (strcmp(p, "/") == 0 ? "" : p);
        ::mkdir(md.c_str(), 0700);
        hvcfflimage::List l;
        l.fid = fb->fb_fid;
        l.records = records;
        const hvcfflimage::Bytes img = l.image();
        FILE *f = fopen((md + "/" + HV_CFFL_FILE).c_str(), "wb");
        ASSERT_NE(f, nullptr) << md;
        ASSERT_EQ(fwrite(img.data(), 1, img.size(), f), img.size());
        fclose(f);
    }
    static hvcfflimage::Record entry(const std::string &name, const cfs_id_t &gid,
                                     const cfs_id_t &eid, bool dir = false)
    {
        hvcfflimage::Record r = dir ? hvcfflimage::dir(name, 1) : hvcfflimage::file(name, 1);
        r.id = gid;
        r.rev = eid;
        return r;
    }
    // A pending move-in of `name` in state `state` on `fb`, as an earlier
    // operation left it; the caller takes it out with drop_pending.
    hv_mimo_t *pending(hv_fbuf_t *fb, const char *name, ov_u32 state, const cfs_id_t &gid,
                       const cfs_id_t &eid)
    {
        hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
        cfs_path_t *c = m->m_cfp;
        c->mp_flags = HV_CFP_FILE;
        c->mp_id = gid;
        c->mp_rev = eid;
        snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", name);
        m->m_state = state;
        m->m_pfid = fb->fb_fid;
        m->m_utxid = 5;
        ov::LockGuard g(&fb->fb_lock);
        hv_mimo_add_mvin(fb, m);
        return m;
    }
    static void drop_pending(hv_fbuf_t *fb, hv_mimo_t *m)
    {
        {
            ov::LockGuard g(&fb->fb_lock);
            hv_mimo_remove_mvin(fb, m);
        }
        hv_mimo_put(m);
    }
    std::string ulog_file() const { return std::string(hv_gctx->hvt_mdfs) + "/" + HV_ULOG_NAME; }
    // (push type, txid) of every PUSHDONE record of the cloud log, in log
    // order.
    static std::vector<std::pair<ov_u32, ov_u64>> pushdone_types()
    {
        std::vector<std::pair<ov_u32, ov_u64>> out;
        for (const hv_log_phdr_t &p : cloud_log_pushdones())
            out.emplace_back(p.ph_ptyp, p.ph_txid);
        return out;
    }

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

// ---- what the namespace push tests share ----

// The change time the operations stamp into their entries.
constexpr ov_s64 CM_S = 1700000000, CM_NS = 77;

inline std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

inline void set_paths(hv_paths_t *p, const std::string &orig, bool tmp = false)
{
    p->hvp_orig = strdup(orig.c_str());
    p->hvp_canon = strdup(lower(orig).c_str());
    p->hvp_istmp = tmp;
}

inline cfs_id_t parse(const std::string &text)
{
    cfs_id_t id{};
    EXPECT_EQ(ov_uuid_parse(text.c_str(), id.id), 0) << text;
    return id;
}

inline std::string text(const cfs_id_t &id)
{
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

// What the operation writes into the entry after precommit.
inline void own(hv_mimo_t *m)
{
    cfs_path_t *c = m->m_cfp;
    c->mp_uid = 1001;
    memset(c->mp_username, 0, sizeof(c->mp_username));
    strcpy(c->mp_username, "alice");
    hv_cftime_t cm{CM_S, CM_NS};
    memcpy(&c->mp_cmtime, &cm, sizeof(cm));
}

// The `committed` operations copied into the cloud log, as the user-log
// worker does; their cloud-log transactions in order, taken off the queue
// under one lock at a time, as the cloud-log worker takes them.
inline std::vector<hv_txn_t *> to_clog(ov_u32 committed)
{
    for (;;) {
        {
            ov::LockGuard g(&hv_gctx->hvt_utxnq.txq_lk);
            if (hv_gctx->hvt_utxnq.txq_cnt >= committed)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "T");
    bool more = false;
    hv_ulog_take_batch(&q, nullptr, &more);
    EXPECT_EQ(hv_ulog_process(&q), 0);
    hv_txnq_deinit_queue(&q, 0);
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    for (;;) {
        {
            ov::LockGuard g(&cq->txq_lk);
            if (cq->txq_cnt >= committed)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<hv_txn_t *> out;
    ov::LockGuard g(&cq->txq_lk);
    while (cq->txq_cnt)
        out.push_back(hv_txnq_dequeue(cq, 1));
    return out;
}

}  // namespace hvptest
