// The fixture of the start-up's push-done completions: a cloud-log
// transaction with its PUSHDONE record as the attach pass hands it over,
// and the folder cache with the cloud test server behind it, on which
// uploads, creations, deletes and renames are staged by hand.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "hv_bmap.h"
#include "hv_crashdriver.h"
#include "hv_ufplace.h"
#include "hv_bmap_region.h"
#include "hv_pushcb.h"
#include "hv_rfloc.h"
#include "hv_testutil.h"
#include "hv_cffl_api.h"
#include "hv_cfflimage.h"
#include <fstream>
#include "hv_cloudcache_fixture.h"
#include "hv_jimage.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_pdapply.h"
#include "hv_pdapply_int.h"
#include "hv_pools.h"
#include "hv_reconcile.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_rcvry.h"
#include "hv_testhost_file.h"

namespace hvpdtest {

using hvmtest::idtext;

// A cloud-log transaction as the attach pass hands it over: its operation
// record, its PUSHDONE record behind tx_priv.
struct PdTxn {
    hvjimage::Bytes rec, pd;
    hv_txn_t pdt{}, t{};
    PdTxn(const hvjimage::Op &op, const hvjimage::PushDone &p)
    {
        rec = hvjimage::op_payload(op);
        pd = hvjimage::pushdone_payload(p);
        pdt.tx_logdata = pd.data();
        pdt.tx_loglen = pd.size();
        t.tx_logdata = rec.data();
        t.tx_loglen = rec.size();
        t.tx_priv = &pdt;
        t.tx_flags = HV_TXN_REPLAYED;
        t.tx_id = 40;
        t.tx_oid = 77;
    }
};

inline hvjimage::PushDone pushdone(ov_u32 ptyp, std::vector<ov_u32> rcodes)
{
    hvjimage::PushDone p;
    p.ptyp = ptyp;
    p.txid = 40;
    p.otxid = 77;
    for (size_t i = 0; i < rcodes.size() && i < HV_LOG_NREQS; i++) {
        p.req[i].id = rcodes[i] != 0 ? "r" + std::to_string(i) : "";
        p.req[i].rcode = rcodes[i];
    }
    return p;
}

inline hvjimage::Op upload_op(const std::string &path)
{
    hvjimage::Op op;
    op.type = HV_LOG_UPLOAD_FILE;
    op.path = path;
    return op;
}

// The level token of the first captured line that holds `msg`; empty
// when none does.
inline std::string level_of(const std::string &text, const std::string &msg)
{
    size_t at = text.find(msg);
    if (at == std::string::npos)
        return "";
    const size_t b = text.rfind('\n', at);
    const size_t start = b == std::string::npos ? 0 : b + 1;
    // The line's head, up to the message: its time, level and place.
    const std::string line = text.substr(start, at - start);
    for (const char *lv : {"WARNING", "INFO", "FATAL", "ERR:", "DEBU-"})
        if (line.find(lv) != std::string::npos)
            return lv;
    return "?";
}

// What the host was asked about keeping an uploaded file, and its answer.
struct Candidate {
    int asked = 0;
    bool keep = true;
    std::string path;
};
inline Candidate g_cand;

// ---- on the folder cache ----

class PdTest : public hvmtest::CloudCacheTest {
protected:
    void SetUp() override
    {
        pause_refreshes = true;
        CloudCacheTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ov_debug = 2;
        ASSERT_EQ(hv_bmap_init(), 0);
        ASSERT_EQ(hv_rfloc_init(), 0);
        hvtest::use_rcvry_xattrs(host);
        g_cand.asked = 0;
        g_cand.keep = true;
        host->HvIsCacheCandidate_C = [](hv_cparam *cp) {
            g_cand.asked++;
            g_cand.path = cp->cp_path;
            return g_cand.keep;
        };
    }
    // Region bitmaps need tmpfs.
    std::string store_base() override { return hvtest::tmpfs_base(); }
    // A folder made in the cloud and cached with its list.
    hv_fbuf_t *cached(const std::string &path)
    {
        EXPECT_EQ(srv->store().MakeFolder(path).status, 201) << path;
        EXPECT_EQ(hv_create_cffl_bypath(path.c_str()), 0) << log.text();
        return byid(cloud(path));
    }
    hv_fbuf_t *folder(hv_fbuf_t *parent, const char *name, ov_u64 ino, ov_u32 flags = 0,
                      const cfs_id_t *fid = nullptr)
    {
        hv_fbuf_t *fb = env.add(parent, name, ino, flags, fid, true);
        EXPECT_NE(fb, nullptr);
        return fb;
    }
    // Fresh: not stale until a completion marks it.
    static void fresh(hv_fbuf_t *fb) { fb->fb_rtime.tv_sec = 1000; }
    static bool stale(const hv_fbuf_t *fb) { return fb->fb_rtime.tv_sec == 0; }
    void TearDown() override
    {
        // Records a completion took off their folders are freed here; the
        // fixture takes the others off.
        std::vector<hv_mimo_t *> keep;
        for (hv_mimo_t *m : mimos) {
            if (m->m_fnext == nullptr)
                hv_mimo_put(m);
            else
                keep.push_back(m);
        }
        mimos = keep;
        hv_bmap_deinit(false);
        hv_rfloc_deinit();
        CloudCacheTest::TearDown();
    }
    bool has(const std::string &s) const { return log.text().find(s) != std::string::npos; }
    // A rename's transaction (file or folder) from `from` in `sfb` to `to`
    // in `dfb`, with its two records.
    struct Renamed {
        hv_mimo_t *mo = nullptr, *mi = nullptr;
        std::unique_ptr<PdTxn> p;
    };
    Renamed rename(bool dir, hv_fbuf_t *sfb, const std::string &from, hv_fbuf_t *dfb,
                   const std::string &to, std::vector<ov_u32> rcodes, ov_u32 state = 3,
                   const cfs_id_t &gid = hvcfflimage::cloud_id(5500))
    {
        Renamed r;
        const ov_u32 cfp = dir ? HV_CFP_DIR : HV_CFP_FILE;
        const char *sb = strrchr(from.c_str(), '/') + 1, *db = strrchr(to.c_str(), '/') + 1;
        r.mo = mimo(sfb, HV_MIMO_RENAME_OUT, sb, gid, 77, cfp, state);
        r.mi = mimo(dfb, HV_MIMO_RENAME_IN, db, gid, 77, cfp, state);
        r.mo->m_cfp->mp_rev = r.mi->m_cfp->mp_rev = hvcfflimage::cloud_id(5501);
        hvjimage::Op op;
        op.type = dir ? HV_LOG_RENAME_DIR : HV_LOG_RENAME_FILE;
        op.pfid = sfb->fb_fid;
        op.dpfid = dfb->fb_fid;
        op.path = from;
        op.dpath = to;
        hvjimage::PushDone pd = pushdone(op.type, rcodes);
        r.p = std::make_unique<PdTxn>(op, pd);
        r.p->t.tx_mvout = r.mo;
        r.p->t.tx_mvin = r.mi;
        r.p->t.tx_mcount = 2;
        return r;
    }
    // A delete's transaction with its move-out in `pfb`.
    struct Deleted {
        hv_mimo_t *mo = nullptr;
        std::unique_ptr<PdTxn> p;
    };
    Deleted del(bool dir, hv_fbuf_t *pfb, const std::string &path, ov_u32 rcode, ov_u32 state,
                const cfs_id_t &gid, const cfs_id_t &eid = hvcfflimage::cloud_id(5601))
    {
        Deleted d;
        d.mo = mimo(pfb, HV_MIMO_DELETE, strrchr(path.c_str(), '/') + 1, gid, 77,
                    dir ? HV_CFP_DIR : HV_CFP_FILE, state);
        d.mo->m_cfp->mp_rev = eid;
        hvjimage::Op op;
        op.type = dir ? HV_LOG_DELETE_DIR : HV_LOG_DELETE_FILE;
        op.pfid = pfb->fb_fid;
        op.path = path;
        d.p = std::make_unique<PdTxn>(op, pushdone(op.type, {rcode}));
        d.p->t.tx_mvout = d.mo;
        d.p->t.tx_mcount = 1;
        return d;
    }
    // The file (gid, eid) in the data area `dirfd`; its full path.
    std::string put_data(int dirfd, const char *area, const cfs_id_t &gid, const cfs_id_t &eid,
                         const std::string &bytes = "data")
    {
        char dp[HV_DATAPATH_BUFSZ];
        hv_datapath(dp, &gid, &eid);
        EXPECT_EQ(hv_datapath_create_folders(dirfd, dp, -1), 0);
        const std::string f = std::string(area) + "/" + dp;
        std::ofstream(f, std::ios::binary) << bytes;
        return f;
    }
    // An upload of `name` into `pfb` (path `path`) of type `type`, its data
    // staged in the transient area under its local ids, and the pushed
    // result: new ids 6100/6101.
    struct Uploaded {
        hv_mimo_t *mi = nullptr;
        cfs_id_t ogid{}, oeid{}, ngid{}, neid{};
        std::string tpath;
        std::unique_ptr<PdTxn> p;
    };
    Uploaded upload(hv_fbuf_t *pfb, const std::string &path, std::vector<ov_u32> rcodes,
                    ov_u32 type = HV_LOG_UPLOAD_FILE, ov_u64 n = 0)
    {
        Uploaded u;
        u.ogid = hvcfflimage::local_id(6000 + n);
        u.oeid = hvcfflimage::local_id(6050 + n);
        u.ngid = hvcfflimage::cloud_id(6100 + n);
        u.neid = hvcfflimage::cloud_id(6150 + n);
        u.mi = mimo(pfb, HV_MIMO_CREATE, strrchr(path.c_str(), '/') + 1, u.ogid, 77, HV_CFP_FILE,
                    HV_MSTATE_TRANSIENT);
        u.mi->m_cfp->mp_rev = u.oeid;
        u.tpath = put_data(hv_gctx->hvt_trans_fd, hv_gctx->hvt_transient, u.ogid, u.oeid);
        EXPECT_EQ(hv_rfloc_add(&u.ogid, &u.oeid, HV_RFLOC_TRANSIENT, 77, __FILE_NAME__, __LINE__),
                  0);
        hvjimage::Op op = upload_op(path);
        op.type = type;
        op.pfid = pfb->fb_fid;
        op.gid = u.ogid;
        op.eid = u.oeid;
        op.size = 4;
        hvjimage::PushDone pd =
            pushdone(type == HV_LOG_RENAME_FILE ? (ov_u32)HV_LOG_UPLOAD_FILE : type, rcodes);
        pd.ids[6] = u.ngid;
        pd.ids[7] = u.neid;
        u.p = std::make_unique<PdTxn>(op, pd);
        u.p->t.tx_mvin = u.mi;
        u.p->t.tx_mcount = 1;
        return u;
    }
    // Where the location entry of (gid, eid) says the data is.
    static int where(const cfs_id_t &gid, const cfs_id_t &eid)
    {
        return (int)hv_rfloc_getloc(&gid, &eid);
    }
    static std::string area_path(const char *area, const cfs_id_t &gid, const cfs_id_t &eid)
    {
        char dp[HV_DATAPATH_BUFSZ];
        return std::string(area) + "/" + hv_datapath(dp, &gid, &eid);
    }
    // A folder made locally under `parent` with its pending creation, and
    // the create transaction the replay rebuilt for it.
    struct Created {
        hv_fbuf_t *fb = nullptr;
        cfs_id_t lfid{};
        hv_mimo_t *mvin = nullptr;
        std::unique_ptr<PdTxn> p;
    };
    Created create(hv_fbuf_t *parent, const std::string &name, ov_u64 ino, const cfs_id_t &nfid,
                   std::vector<ov_u32> rcodes, ov_u32 flags = HV_FB_LOCAL)
    {
        Created c;
        c.fb = folder(parent, name.c_str(), ino, flags);
        c.lfid = c.fb->fb_fid;
        c.mvin =
            mimo(parent, HV_MIMO_CREATE, name.c_str(), c.lfid, 77, HV_CFP_DIR, HV_MSTATE_TRANSIENT);
        char pp[HV_FB_PATHSZ];
        hv_getfb_canon_path(parent, pp, sizeof(pp), nullptr);
        hvjimage::Op op;
        op.type = HV_LOG_CREATE_DIR;
        op.pfid = parent->fb_fid;
        op.fid = c.lfid;
        op.path = (strcmp(pp, "/") == 0 ? "" : std::string(pp)) + "/" + name;
        hvjimage::PushDone pd = pushdone(HV_LOG_CREATE_DIR, rcodes);
        pd.ids[0] = parent->fb_fid;
        pd.ids[4] = c.lfid;
        pd.ids[6] = nfid;
        c.p = std::make_unique<PdTxn>(op, pd);
        c.p->t.tx_mvin = c.mvin;
        c.p->t.tx_mcount = 1;
        return c;
    }
    std::string level(const std::string &s) const { return level_of(log.text(), s); }
};

}  // namespace hvpdtest
