// The lost+found push of an SMB file: the clone leaves the SMB-transient
// area for lost+found DCFS or BLKFS under its record's ids, listed once in
// the lost+found root under its group id; a list that cannot be read or
// appended to moves nothing.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hv_datafs.h"
#include "hv_logcapture.h"
#include "hv_nsop_env.h"
#include "hv_posix.h"
#include "ov_fault.h"

namespace {

using hvnstest::put;

class SmbLf : public hvnstest::NsEnv {
protected:
    void SetUp() override
    {
        NsEnv::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        hvcfflimage::List l;
        l.name = "lost+found";
        put(lf_list(), l.image());
    }
    void TearDown() override
    {
        ov_fault_reset();
        NsEnv::TearDown();
    }
    static std::string lf_list() { return std::string(hv_gctx->hvt_lf_mdfs) + "/cffl"; }
    static std::string at(const char *area, const cfs_id_t &gid, const cfs_id_t &eid)
    {
        char d[HV_DATAPATH_BUFSZ];
        return std::string(area) + "/" + hv_datapath(d, &gid, &eid);
    }
    // A clone of `size` bytes in the SMB-transient area.
    static std::string clone(const cfs_id_t &gid, const cfs_id_t &eid, size_t size)
    {
        char d[HV_DATAPATH_BUFSZ];
        hv_datapath(d, &gid, &eid);
        EXPECT_EQ(hv_datapath_create_folders(hv_gctx->hvt_smbtrans_fd, d, -1), 0);
        const std::string p = at(hv_gctx->hvt_smbtransient, gid, eid);
        put(p, hvcfflimage::Bytes(size, 'c'));
        return p;
    }
    static hv_rcvry_xattr_t record(const cfs_id_t &gid, const cfs_id_t &eid, char *path)
    {
        hv_rcvry_xattr_t x{};
        x.rcvry_gid = gid;
        x.rcvry_eid = eid;
        x.rcvry_uid = 77;
        strcpy(x.rcvry_usernm, "alice");
        x.rcvry_path = path;
        return x;
    }
    // The lost+found root's entries of `gid`: their count, the last in *out.
    static int listed(const cfs_id_t &gid, cfs_path_t *out)
    {
        cfs_cffl_t *cf = nullptr;
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, "cffl"), 0);
        int n = 0;
        for (cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p))
            if (hv_cfs_id_compare(&p->mp_id, &gid) == 0) {
                n++;
                memcpy(out, p, HV_CFP_FIXED + HV_CFP_IDNAMELEN);
            }
        hv_free_cffl(&cf);
        return n;
    }
    static bool exists(const std::string &p)
    {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    }
};

TEST_F(SmbLf, PushesListOnceAndMoveUnderTheRecordsIds)
{
    struct Case {
        const char *name;
        bool partial;
        bool with_path;
        const char *area;
    } cases[] = {
        {"full, no path", false, false, hv_gctx->hvt_lf_dcfs},
        {"partial, no path", true, false, hv_gctx->hvt_lf_blkfs},
        {"full, with a path", false, true, hv_gctx->hvt_lf_dcfs},
        {"partial, with a path", true, true, hv_gctx->hvt_lf_blkfs},
    };
    ov_u64 n = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const cfs_id_t gid = hvcfflimage::cloud_id(n++), eid = hvcfflimage::cloud_id(n++);
        // With a path the clone is the one the path names (a writable
        // clone under its SMB id); without, the one of the record's ids.
        const cfs_id_t smbeid = hvcfflimage::cloud_id(n++);
        const std::string src = clone(gid, c.with_path ? smbeid : eid, 1234);
        char path[] = "/Private/Report.docx";
        hv_rcvry_xattr_t x = record(gid, eid, path);
        hvtest::LogCapture cap;
        ASSERT_EQ(hv_smb_lf_push(&x, c.with_path ? src.c_str() : nullptr, c.partial), 0);
        EXPECT_FALSE(exists(src));
        const std::string dst = at(c.area, gid, eid);
        EXPECT_TRUE(exists(dst)) << dst;
        EXPECT_TRUE(
            cap.has(std::string("from smbtransient to l+f ") + (c.partial ? "blkfs" : "dcfs")))
            << cap.text();

        cfs_path_t e{};
        ASSERT_EQ(listed(gid, &e), 1);
        char text[HV_UUID_STRLEN + 1];
        EXPECT_STREQ(e.mp_name, hv_cfs_id_tostr(&gid, text));
        EXPECT_EQ(strlen(e.mp_name), 36u);
        EXPECT_TRUE(e.mp_flags & HV_CFP_FILE);
        EXPECT_EQ(e.mp_uid, 77u);
        EXPECT_STREQ(e.mp_username, "alice");
        EXPECT_EQ(e.mp_size, 1234u);
        EXPECT_EQ(hv_cfs_id_compare(&e.mp_rev, &eid), 0);
        EXPECT_EQ(memcmp(&e.mp_checksum.ck_sha512, &hv_empty_sha512, sizeof(hv_empty_sha512)), 0);

        // A second push of the group lists nothing more and still moves;
        // the one entry now names the data just moved.
        const cfs_id_t eid2 = hvcfflimage::cloud_id(n++);
        const std::string src2 = clone(gid, eid2, 10);
        hv_rcvry_xattr_t x2 = record(gid, eid2, path);
        x2.rcvry_uid = 78;
        strcpy(x2.rcvry_usernm, "bob");
        ASSERT_EQ(hv_smb_lf_push(&x2, nullptr, c.partial), 0);
        EXPECT_FALSE(exists(src2));
        EXPECT_TRUE(exists(at(c.area, gid, eid2)));
        ASSERT_EQ(listed(gid, &e), 1);
        EXPECT_EQ(hv_cfs_id_compare(&e.mp_rev, &eid2), 0);
        EXPECT_EQ(e.mp_size, 10u);
        EXPECT_EQ(e.mp_uid, 78u);
        EXPECT_STREQ(e.mp_username, "bob");
        EXPECT_STREQ(e.mp_name, text);
    }
}

TEST_F(SmbLf, FailuresMoveNothing)
{
    char path[] = "/Private/a.txt";
    const cfs_id_t gid = hvcfflimage::cloud_id(300), eid = hvcfflimage::cloud_id(301);

    // No clone: nothing to push.
    {
        hv_rcvry_xattr_t x = record(gid, eid, path);
        hvtest::LogCapture cap;
        EXPECT_EQ(hv_smb_lf_push(&x, nullptr, false), ENOENT);
        EXPECT_TRUE(cap.has("fstat failed on path")) << cap.text();
    }

    const std::string src = clone(gid, eid, 50);
    hv_rcvry_xattr_t x = record(gid, eid, path);
    cfs_path_t e{};

    // The list append fails: the clone stays where the rebuild finds it.
    {
        ov_fault_fail(OV_FAULT_WRITE, 1, ENOSPC, 0);
        hvtest::LogCapture cap;
        EXPECT_EQ(hv_smb_lf_push(&x, nullptr, false), ENOSPC);
        ov_fault_reset();
        EXPECT_TRUE(cap.has("Failed to append CFP: /Private/a.txt to CFFL of lost+found root"))
            << cap.text();
        EXPECT_TRUE(exists(src));
        EXPECT_FALSE(exists(at(hv_gctx->hvt_lf_dcfs, gid, eid)));
        EXPECT_EQ(listed(gid, &e), 0);
    }

    // The entry of a group listed before cannot be brought up to date: the
    // new data stays where the rebuild finds it, the entry as it was.
    {
        const cfs_id_t eid2 = hvcfflimage::cloud_id(302);
        const std::string src2 = clone(gid, eid2, 60);
        ASSERT_EQ(hv_smb_lf_push(&x, nullptr, false), 0);
        hv_rcvry_xattr_t x2 = record(gid, eid2, path);
        ov_fault_fail(OV_FAULT_WRITE, 1, ENOSPC, 0);
        hvtest::LogCapture cap;
        EXPECT_EQ(hv_smb_lf_push(&x2, nullptr, false), ENOSPC);
        ov_fault_reset();
        EXPECT_TRUE(cap.has("Failed to update CFP: /Private/a.txt in CFFL of lost+found root"))
            << cap.text();
        EXPECT_TRUE(exists(src2));
        EXPECT_FALSE(exists(at(hv_gctx->hvt_lf_dcfs, gid, eid2)));
        ASSERT_EQ(listed(gid, &e), 1);
        EXPECT_EQ(hv_cfs_id_compare(&e.mp_rev, &eid), 0);
        // Put back as it was before this block for the cases below.
        hvcfflimage::List l;
        l.name = "lost+found";
        put(lf_list(), l.image());
        char d[HV_DATAPATH_BUFSZ];
        hv_datapath(d, &gid, &eid);
        ASSERT_EQ(ov_renameat(hv_gctx->hvt_lf_dcfs_fd, d, hv_gctx->hvt_smbtrans_fd, d), 0);
        ASSERT_EQ(::unlink(src2.c_str()), 0);
    }

    // The root list cannot be read.
    {
        ASSERT_EQ(::unlink(lf_list().c_str()), 0);
        hvtest::LogCapture cap;
        EXPECT_EQ(hv_smb_lf_push(&x, nullptr, false), ENOENT);
        EXPECT_TRUE(cap.has("hv_smb_lf_push: Cannot read cffl from l+f root folder")) << cap.text();
        EXPECT_TRUE(exists(src));
        EXPECT_FALSE(exists(at(hv_gctx->hvt_lf_dcfs, gid, eid)));
    }

    // Once the list is back the same push goes through.
    hvcfflimage::List l;
    l.name = "lost+found";
    put(lf_list(), l.image());
    EXPECT_EQ(hv_smb_lf_push(&x, nullptr, false), 0);
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(listed(gid, &e), 1);
}

}  // namespace
