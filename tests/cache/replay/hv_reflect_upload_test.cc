// An upload staged through the API whose recovery record was never stamped
// (the stop came between its durable log record and the stamp): the reflect
// builds the record from the log record before the move, so that the data
// file is not taken for an SMB copy at the next start.
#include <string>

#include <gtest/gtest.h>

#include "hv_hash.h"
#include "hv_rcvry.h"
#include "hv_reflect.h"
#include "hv_reflect_env.h"

namespace {

using hvrtest::exists;
using hvrtest::read_file;

using ReflectUpload = hvrtest::ReflectEnv;

TEST_F(ReflectUpload, AStagedUploadWithoutItsRecoveryRecordGetsOneAndIsThenInPlace)
{
    const std::string body = "rest body";
    const ov_u64 ino = stage("upload.2", &body);
    const cfs_id_t gid = hvcfflimage::cloud_id(110);
    cfs_id_t eid;
    hv_cfs_create_local_id(&eid, ino);
    const hvjimage::Op o = upload(gid, eid, "/P/r.txt");
    hv_txn_t *t = txn(o, 6);
    const std::string moved = data_file(hv_gctx->hvt_transient, gid, eid);
    hvtest::LogCapture cap;
    for (int start = 1; start <= 2; start++) {
        SCOPED_TRACE(start);
        ASSERT_EQ(pass1(t), 0) << cap.text();
        EXPECT_FALSE(exists(stage_path("upload.2")));
        EXPECT_EQ(read_file(moved), body);
        hv_rcvry_xattr_t x{};
        ASSERT_EQ(hvtest::read_whole_rcvry(moved, &x), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &gid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_eid, &eid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_pfid, &p_->fb_fid), 0);
        EXPECT_EQ(x.rcvry_gstate, 1u);
        EXPECT_EQ(x.rcvry_txid, 6u);
        EXPECT_STREQ(x.rcvry_path, "/P/r.txt");
        free(x.rcvry_path);
    }
    EXPECT_FALSE(cap.has("transfer to transient failed")) << cap.text();
}

// An upload neither staged nor in the transient area nor in the SMB-transient
// area: its data is lost. The reflect names the lost file with the
// operation and goes on (the push gives the upload up); one lost file does
// not fail the whole start.
TEST_F(ReflectUpload, AnUploadWhoseDataIsInNoAreaIsNamedAndTheReflectGoesOn)
{
    const cfs_id_t gid = hvcfflimage::cloud_id(111);
    cfs_id_t eid;
    hv_cfs_create_local_id(&eid, 987654321);  // an inode no staged entry has
    const hvjimage::Op o = upload(gid, eid, "/P/lost.txt");
    hv_txn_t *t = txn(o, 7);
    hvtest::LogCapture cap;
    EXPECT_EQ(pass1(t), 0) << cap.text();
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid, &eid);
    EXPECT_TRUE(cap.has("logreplay reflect uf txn - " + std::to_string(t->tx_id) +
                        ":7 lost the data of /P/lost.txt: " + hv_gctx->hvt_smbtransient + "/" + dp))
        << cap.text();
    EXPECT_FALSE(cap.has("transfer to transient failed")) << cap.text();
    EXPECT_FALSE(exists(data_file(hv_gctx->hvt_transient, gid, eid)));
}

}  // namespace
