// The reflect and rebuild tests' store: the folder cache of the meta tests
// with the purgatory and a cloud folder /P (its metadata directory made),
// the data-location table, and a test host that keeps recovery records whole
// and calls a path ending in ".tmp" an allowed temporary file. Operations
// come as rebuilt transactions made from journal-image records.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_cfflimage.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_gbuf.h"
#include "hv_hash.h"
#include "hv_host.h"
#include "hv_jimage.h"
#include "hv_logcapture.h"
#include "hv_mcache_env.h"
#include "hv_reflect.h"
#include "hv_rfloc.h"
#include "hv_testhost.h"
#include "hv_testhost_posix.h"
#include "hv_txn.h"
#include "ov_fault.h"

namespace hvrtest {

inline bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A rebuilt user-log transaction of `op`: user-log id `oid`, cloud-log id
// `oid` + 100.
inline hv_txn_t *rebuilt(const hvjimage::Op &op, ov_u64 oid)
{
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    hvjimage::Bytes p = hvjimage::op_payload(op);
    t->tx_logdata = static_cast<ov_u8 *>(malloc(p.size()));
    memcpy(t->tx_logdata, p.data(), p.size());
    t->tx_loglen = p.size();
    t->tx_oid = oid;
    t->tx_id = oid + 100;
    return t;
}

inline bool exists(const std::string &p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

inline void write_file(const std::string &p, const std::string &bytes)
{
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline std::string read_file(const std::string &p)
{
    FILE *f = fopen(p.c_str(), "rb");
    if (f == nullptr)
        return "<none>";
    std::string s;
    char buf[4096];
    ov_size n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

class ReflectEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        hvtest::use_posix_host(host_);
        host_->HvIsAllowedTmpFile_C = [](const char *p) { return ends_with(p, ".tmp"); };
        host_->HvPostAlert_C = [](const char *, int, const char *, int, const char *,
                                  const char *) {};
        ASSERT_EQ(env_.start(), 0);
        hv_gctx->hvt_purge_fb = env_.add(env_.rootfb(), "purgatory", 4, HV_FB_PURGATORY);
        ASSERT_NE(hv_gctx->hvt_purge_fb, nullptr);
        ASSERT_EQ(hv_rfloc_init(), 0);
        cfs_id_t pid = hvcfflimage::cloud_id(50);
        p_ = env_.add(env_.rootfb(), "P", 10, 0, &pid, true);
        ASSERT_NE(p_, nullptr);
        debug_ = ov_debug;
        ov_debug = 3;
    }
    void TearDown() override
    {
        ov_fault_reset();
        ov_debug = debug_;
        for (const cfs_id_t &gid : files_) {
            if (hv_gbuf_t *gb = hv_getgb_bygid(&gid, nullptr, 0, 0, __FILE_NAME__, __LINE__)) {
                gb->gb_holdcnt = 0;
                gb->gb_smbwriters = 0;
                hv_putgb(gb, __FILE_NAME__, __LINE__);
            }
        }
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        // The folders free their records, which read their transactions.
        env_.stop();
        for (hv_txn_t *t : txns_) {
            t->tx_mvin = t->tx_mvout = nullptr;
            hv_txn_deinit(t);
        }
        hv_rfloc_deinit();
    }

    // The reflect's first two passes over one transaction, as the start runs them.
    int pass1(hv_txn_t *t)
    {
        hs_ctx_t *hs = hv_hash_init(sizeof(cfs_id_t), 8);
        hv_logreplay_reflect_pass0(t, hs);
        int rc = hv_logreplay_reflect_pass1(t, hs, 1, 2);
        hv_hash_deinit(hs);
        return rc;
    }
    // An upload record of folder P, by bob.
    hvjimage::Op upload(const cfs_id_t &gid, const cfs_id_t &eid,
                        const std::string &path = "/P/f.txt")
    {
        hvjimage::Op o;
        o.type = HV_LOG_UPLOAD_FILE;
        o.pfid = p_->fb_fid;
        o.gid = gid;
        o.eid = eid;
        o.pveid = eid;
        o.state = 1;
        o.userid = 9;
        o.username = "bob";
        o.optime = {1700000000, 5};
        o.path = path;
        return o;
    }
    hv_txn_t *txn(const hvjimage::Op &op, ov_u64 oid)
    {
        hv_txn_t *t = rebuilt(op, oid);
        txns_.push_back(t);
        return t;
    }
    std::string area(const char *a) const { return a; }
    static std::string stage_path(const std::string &name)
    {
        return std::string(hv_gctx->hvt_stage) + "/" + name;
    }
    // A staged file (or directory when `bytes` is null) and its inode.
    static ov_u64 stage(const std::string &name, const std::string *bytes)
    {
        std::string p = stage_path(name);
        if (bytes == nullptr)
            EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        else
            write_file(p, *bytes);
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_ino;
    }
    // The data file of (gid, eid) in the area at `dir`, its folders made.
    static std::string data_file(const char *dir, const cfs_id_t &gid, const cfs_id_t &eid)
    {
        char dp[HV_DATAPATH_BUFSZ];
        hv_datapath(dp, &gid, &eid);
        std::string p = std::string(dir) + "/" + dp;
        for (ov_size i = strlen(dir) + 1; i < p.size(); i++)
            if (p[i] == '/')
                ::mkdir(p.substr(0, i).c_str(), 0700);
        return p;
    }
    // A file buffer under `pfb` with `writers` SMB writers and one hold.
    hv_gbuf_t *mkfile(hv_fbuf_t *pfb, const char *name, const cfs_id_t &gid, const cfs_id_t &eid,
                      ov_u32 writers = 1)
    {
        hv_fbuf_t *fb = hv_getfb_byfid(&pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(fb, pfb);
        hv_gbuf_t *gb = hv_gbnew(name, &gid, &eid, pfb, 0);
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(pfb, p, sizeof(p), nullptr);
        if (gb) {
            gb->gb_state = HV_GB_DCFS;
            gb->gb_holdcnt = 1;
            gb->gb_smbwriters = writers;
            files_.push_back(gid);
            hv_gbcommit(gb, (std::string(p) + "/" + name).c_str());
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return gb;
    }
    static hv_gbuf_t *find_gb(const cfs_id_t &gid) { return hv_findgb_bygid(&gid, 0); }

    hvtest::TestHost host_;
    hvmtest::McacheEnv env_;
    hv_fbuf_t *p_ = nullptr;
    std::vector<hv_txn_t *> txns_;
    std::vector<cfs_id_t> files_;
    ov_s32 debug_ = 0;
};

}  // namespace hvrtest
