// P.iso in /Shared/d for the POSIX and message-server tests: a cloud version
// the block cache holds only in part (a sparse BLKFS file with fresh
// bitmaps, no region resident), listed as a pending move-in so that an open
// clones it from BLKFS as a partial clone. The cloud serves its bytes from a
// reference file through the test host's data callbacks.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hv_bcache.h"
#include "hv_cachefile.h"
#include "hv_bmap.h"
#include "hv_cfflimage.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "hv_rfloc.h"
#include "hv_testhost_data.h"
#include "hv_testutil.h"
#include "ov_sys.h"

namespace hvpxtest {

class PartialFile {
public:
    static constexpr ov_u64 kRegion = 4ULL << 20;
    static constexpr ov_u64 kSize = kRegion + kRegion / 2;  // two regions, the last half full
    const cfs_id_t gid = hvcfflimage::cloud_id(910), eid = hvcfflimage::cloud_id(911);

    // Into `d`'s listing, the cloud's bytes in a file under `dir`.
    void add(hv_fbuf_t *d, const std::string &dir)
    {
        const int bm = hv_bmap_init();  // EEXIST: the fixture made it
        ASSERT_TRUE(bm == 0 || bm == EEXIST) << bm;
        ref_ = dir + "/P.iso.ref";
        bytes_.resize(kSize);
        for (size_t i = 0; i < bytes_.size(); i++)
            bytes_[i] = (char)('a' + (i * 7 + i / 4096) % 26);
        hvtest::write_file(ref_, bytes_);
        cloud_ = std::make_unique<hvtest::CloudData>(ref_);
        saved_region_ = hv_bcache_region_size;
        hv_bcache_region_size = kRegion;
        ASSERT_EQ(hv_cache_blkfs_file(&gid, &eid, kSize, "/Shared/d/P.iso"), 0);
        ASSERT_EQ(hv_rfloc_add(&gid, &eid, HV_RFLOC_BLKFS, 1, __FILE_NAME__, __LINE__), 0);
        m_ = hv_mimo_get(strlen("P.iso") + 1);
        cfs_path_t *c = m_->m_cfp;
        c->mp_flags = HV_CFP_FILE;
        c->mp_id = gid;
        c->mp_rev = eid;
        c->mp_size = kSize;
        snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", "P.iso");
        // A cloud file (state 3) renamed in here, the rename completed in
        // the cloud: its data is wherever the location table says, and a
        // clean clone may go back there.
        m_->m_state = HV_MSTATE_DCFS;
        m_->m_ctyp = HV_CTYP_PARTIAL;
        m_->m_flags |= HV_MIMO_RENAME_IN;
        m_->m_pfid = d->fb_fid;
        m_->m_utxid = d->fb_cdonetxid;
        d_ = d;
        ov::LockGuard g(&d->fb_lock);
        hv_mimo_add_mvin(d, m_);
    }
    // Out of the listing, as when the cloud deleted it while open.
    void unlist()
    {
        if (m_) {
            {
                ov::LockGuard g(&d_->fb_lock);
                hv_mimo_remove_mvin(d_, m_);
            }
            hv_mimo_put(m_);
            m_ = nullptr;
        }
    }
    void remove()
    {
        if (m_) {
            {
                ov::LockGuard g(&d_->fb_lock);
                hv_mimo_remove_mvin(d_, m_);
            }
            hv_mimo_put(m_);
            m_ = nullptr;
        }
        cloud_.reset();
        if (saved_region_)
            hv_bcache_region_size = saved_region_;
    }
    // The listing's record, for tests that change its state.
    hv_mimo_t *mimo() { return m_; }
    hvtest::CloudData &cloud() { return *cloud_; }
    const std::string &bytes() const { return bytes_; }

private:
    hv_fbuf_t *d_ = nullptr;
    hv_mimo_t *m_ = nullptr;
    std::string ref_, bytes_;
    std::unique_ptr<hvtest::CloudData> cloud_;
    ov_u64 saved_region_ = 0;
};

}  // namespace hvpxtest
