// The reflect of a file rename: SMB clones follow their file, a cloud file
// renamed to a temporary name gets its local-namespace copy.
#include <string>

#include <gtest/gtest.h>

#include "hv_datafs.h"
#include "hv_hash.h"
#include "hv_rcvry.h"
#include "hv_reflect.h"
#include "hv_reflect_env.h"

namespace {

using hvjimage::Op;
using hvrtest::exists;
using hvrtest::read_file;
using hvrtest::ReflectEnv;
using hvrtest::write_file;

bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

cfs_id_t cid(ov_u64 n) { return hvcfflimage::cloud_id(n); }

// Sets up one cloud file, /P/report.doc, known by gid_ and eid_ before the rename. The record from
// rename() gives it new ids, so a test can tell from an id whether a clone, a buffer or a recovery
// record has followed the rename.
class RfReflectTest : public ReflectEnv {
protected:
    // A rename of the cloud file report.doc in /P, data state 3 (cached).
    Op rename(const std::string &dst)
    {
        Op o;
        o.type = HV_LOG_RENAME_FILE;
        o.pfid = p_->fb_fid;
        // Source and destination folder are the same by default. A test that renames into another
        // folder must change dpfid together with the path.
        o.dpfid = p_->fb_fid;
        o.gid = gid_;
        o.eid = eid_;
        o.ngid = cid(1002);
        o.neid = cid(1003);
        o.size = 4;
        o.state = 3;
        o.ctyp = 3;
        o.userid = 12;
        o.username = "dave";
        o.optime = {1700000300, 0};
        o.path = "/P/report.doc";
        o.dpath = dst;
        return o;
    }
    // The open file's SMB clone with its recovery record, and its buffer.
    hv_gbuf_t *open_clone(const std::string &bytes = "clone")
    {
        const std::string c = data_file(hv_gctx->hvt_smbtransient, gid_, eid_);
        // The clone has to exist before its recovery record is written to it.
        write_file(c, bytes);
        hv_rcvry_xattr_t x{};
        x.rcvry_gid = gid_;
        x.rcvry_eid = eid_;
        x.rcvry_pfid = p_->fb_fid;
        // The cast is good only because this record is just written out here. Paths read back from
        // a file are heap memory and have to be freed.
        x.rcvry_path = const_cast<char *>("/P/report.doc");
        EXPECT_EQ(hvtest::write_whole_rcvry(c, x), 0);
        return mkfile(p_, "report.doc", gid_, eid_);
    }
    std::string lns_file(const Op &o) { return data_file(hv_gctx->hvt_lns, o.ngid, o.neid); }

    cfs_id_t gid_ = cid(1000), eid_ = cid(1001);
};

TEST_F(RfReflectTest, ARenameWithoutASourceCloneChangesNothing)
{
    // There is neither a clone nor data in any store, so there is nothing to follow and nothing to
    // copy.
    hvtest::LogCapture cap;
    ASSERT_EQ(pass1(txn(rename("/P/~report.tmp"), 3)), 0);
    EXPECT_TRUE(has(cap.text(), "logreplay reflect rf txn - 103: 3, src clone did not exist"))
        << cap.text();
    EXPECT_FALSE(exists(lns_file(rename("/P/~report.tmp"))));
}

// A stop between the record and the copy of a file no client held open:
// the copy is still owed, taken from wherever the record's state keeps the
// data, or the renamed file would name data nobody made.
TEST_F(RfReflectTest, AFileNoClientHeldIsCopiedIntoTheLocalNamespace)
{
    const struct {
        ov_u32 state;
        const char *area;
    } cases[] = {{3, hv_gctx->hvt_dcfs}, {1, hv_gctx->hvt_transient}, {2, hv_gctx->hvt_transient}};
    ov_u64 oid = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        Op o = rename("/P/~report.tmp");
        o.state = c.state;
        // A new id for each round: 1120, 1121, 1122. With a shared id the second round would find
        // the first one's copy and leave it as it is.
        o.ngid = cid(1100 + oid);
        const std::string src = data_file(c.area, gid_, eid_);
        // The content names the state, so reading the copy shows which area it came from.
        write_file(src, "data " + std::to_string(c.state));
        ASSERT_EQ(pass1(txn(o, oid)), 0);
        const std::string lns = lns_file(o);
        EXPECT_EQ(read_file(lns), "data " + std::to_string(c.state));
        hv_rcvry_xattr_t x{};
        ASSERT_EQ(hvtest::read_whole_rcvry(lns, &x), 0);
        EXPECT_EQ(x.rcvry_gstate, 5u);
        // The copy remembers the file it was made from in rcvry_sgid, while rcvry_gid is its new
        // id.
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_sgid, &gid_), 0);
        EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &o.ngid), 0);
        EXPECT_EQ(x.rcvry_otxid, oid);
        EXPECT_STREQ(x.rcvry_path, "/P/~report.tmp");
        free(x.rcvry_path);
        // The cloud file keeps its own data until the rename is pushed.
        EXPECT_TRUE(exists(src));
        ::unlink(src.c_str());
        oid++;
    }
}

TEST_F(RfReflectTest, ARenameIntoAFolderNotCachedIsLeftForTheAttach)
{
    open_clone();
    Op o = rename("/Z/report.doc");
    // No folder with this id has been set up, unlike p_, which the other tests use for both sides.
    o.dpfid = cid(1010);
    hv_txn_t *t = txn(o, 4);
    ASSERT_EQ(pass1(t), 0);
    // The flag on the transaction records that the work is still open, and the buffer can still be
    // found under its old id.
    EXPECT_NE(t->tx_flags & 0x200000, 0u);
    EXPECT_NE(find_gb(gid_), nullptr);
}

TEST_F(RfReflectTest, ACloudFileRenamedToATemporaryNameIsCopiedIntoTheLocalNamespace)
{
    // The store and the clone hold different bytes, "full" and "clone", so the check on the copy
    // shows that the store is preferred while it has the file.
    write_file(data_file(hv_gctx->hvt_dcfs, gid_, eid_), "full");
    hv_gbuf_t *gb = open_clone();
    ASSERT_NE(gb, nullptr);
    const Op o = rename("/P/~report.tmp");
    ASSERT_EQ(pass1(txn(o, 6)), 0);
    const std::string lns = lns_file(o);
    EXPECT_EQ(read_file(lns), "full");
    hv_rcvry_xattr_t x{};
    ASSERT_EQ(hvtest::read_whole_rcvry(lns, &x), 0);
    EXPECT_EQ(x.rcvry_gstate, 5u);
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_sgid, &gid_), 0);
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_spfid, &p_->fb_fid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_gid, &o.ngid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&x.rcvry_eid, &o.neid), 0);
    EXPECT_EQ(x.rcvry_txid, 6u);
    EXPECT_EQ(x.rcvry_otxid, 6u);
    EXPECT_STREQ(x.rcvry_path, "/P/~report.tmp");
    free(x.rcvry_path);
    // The clone's own record now names its local group; the buffer follows.
    hv_rcvry_xattr_t cx{};
    ASSERT_EQ(hvtest::read_whole_rcvry(data_file(hv_gctx->hvt_smbtransient, gid_, eid_), &cx), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cx.rcvry_gid, &o.ngid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cx.rcvry_sgid, &gid_), 0);
    free(cx.rcvry_path);
    EXPECT_EQ(hv_cfs_id_compare(&gb->gb_gid, &o.ngid), 0);
    // The clone stays open, so its writer count is kept. It drops to 0 only where the clone itself
    // was used up as the data.
    EXPECT_EQ(gb->gb_smbwriters, 1u);
    // The buffer now goes by the new id, so the fixture's list needs that one as well.
    files_.push_back(o.ngid);
}

TEST_F(RfReflectTest, AnExistingLocalCopyOnlyGetsTheEntryMapMarkers)
{
    hv_gbuf_t *gb = open_clone();
    ASSERT_NE(gb, nullptr);
    const Op o = rename("/P/~report.tmp");
    // Content that neither the store nor the clone could supply, so a copy made again would show.
    write_file(lns_file(o), "made before");
    const cfs_id_t prev = cid(1004);
    // Maps the earlier id 1004 to the file's current one, 1001, under the old gid_. The reflect
    // must provide the same step under the new ids, from 1004 to 1003.
    ASSERT_EQ(hv_eidmap_create_entry(&gid_, &prev, &eid_, __FILE_NAME__, __LINE__), 0);
    ASSERT_EQ(pass1(txn(o, 7)), 0);
    EXPECT_EQ(read_file(lns_file(o)), "made before");
    EXPECT_EQ(hv_eidmaps_stat(&o.ngid, &prev, &o.neid), 0);
    files_.push_back(o.ngid);
}

// Not in the whole-file store any more: the SMB clone is the data, and it
// goes once copied.
TEST_F(RfReflectTest, DataMissingFromTheStoreIsTakenFromTheSmbClone)
{
    hv_gbuf_t *gb = open_clone("from clone");
    ASSERT_NE(gb, nullptr);
    // An entry held in the context's list under the destination path. It has to disappear together
    // with the clone it would describe.
    hv_rcvry_xattr_t *x = static_cast<hv_rcvry_xattr_t *>(calloc(1, sizeof(*x)));
    x->rcvry_path = strdup("/P/~report.tmp");
    hv_rcvry_add_xattr(&hv_gctx->hvt_xattrhd, x);
    // The record's state still points to the whole-file store, but nothing was written there,
    // which forces the fall-back.
    const Op o = rename("/P/~report.tmp");
    hvtest::LogCapture cap;
    ASSERT_EQ(pass1(txn(o, 8)), 0);
    EXPECT_TRUE(has(cap.text(), "not found in dcfs/blkfs, fall back to smbtransient."))
        << cap.text();
    EXPECT_EQ(read_file(lns_file(o)), "from clone");
    EXPECT_FALSE(exists(data_file(hv_gctx->hvt_smbtransient, gid_, eid_)));
    EXPECT_EQ(gb->gb_smbwriters, 0u);
    EXPECT_EQ(hv_rcvry_find_xattr_bypath(&hv_gctx->hvt_xattrhd, "/P/~report.tmp"), nullptr);
    files_.push_back(o.ngid);
}

TEST_F(RfReflectTest, ARenameOverAnOpenDestinationCloneMarksThatClone)
{
    hv_gbuf_t *gb = open_clone();
    ASSERT_NE(gb, nullptr);
    const cfs_id_t dgid = cid(1020), deid = cid(1021);
    hv_gbuf_t *dst = mkfile(p_, "old.doc", dgid, deid);
    ASSERT_NE(dst, nullptr);
    hv_rcvry_xattr_t *x = static_cast<hv_rcvry_xattr_t *>(calloc(1, sizeof(*x)));
    x->rcvry_path = strdup("/P/report.doc");
    hv_rcvry_add_xattr(&hv_gctx->hvt_xattrhd, x);
    Op o = rename("/P/old.doc");
    o.dgid = dgid;
    // The file keeps its ids in this rename, so only paths change and no local copy is called for.
    // The file being replaced is named by dgid.
    o.ngid = gid_;
    o.neid = eid_;
    ASSERT_EQ(pass1(txn(o, 9)), 0);
    // Only the replaced file's buffer is marked. The renamed one must stay usable.
    EXPECT_NE(dst->gb_flags.load() & HV_GB_DELETED, 0u);
    EXPECT_EQ(gb->gb_flags.load() & HV_GB_DELETED, 0u);
    // The path has to change in both places, in the list entry held in memory and in the record
    // stored with the clone. The entry is updated in place, so x is still valid here.
    EXPECT_STREQ(x->rcvry_path, "/P/old.doc");
    hv_rcvry_xattr_t cx{};
    ASSERT_EQ(hvtest::read_whole_rcvry(data_file(hv_gctx->hvt_smbtransient, gid_, eid_), &cx), 0);
    EXPECT_STREQ(cx.rcvry_path, "/P/old.doc");
    free(cx.rcvry_path);
}

}  // namespace
