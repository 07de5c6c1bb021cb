// The clones SMB opens are served from: made by copy through the stage area
// or by moving the cached file, a readable clone turned writable, the two
// forms of SMB local ids, the stage name, and what a failed copy leaves.
#include <cstring>
#include <new>

#include "hv_cfflimage.h"
#include "hv_nscreate.h"
#include "hv_posix_env.h"

namespace {

using hvcfflimage::cloud_id;
using namespace hvpxtest;

// The high half a moved clone's id takes when the source has no record. A writable clone made by
// copy, or from a readable one, keeps all but the low 16 bits of this value and puts the low 16
// bits of the journal id there.
constexpr ov_u64 SMB_EID = 0x534D422D2D454944ULL;

const cfs_id_t G = cloud_id(900), E = cloud_id(901), P = cloud_id(61);

// Calls hv_smb_clone directly on a hand-built buffer. The buffer's flags and gb_dfd carry state
// from one call to the next, so a test that makes several clones has to reset them itself.
class SmbClone : public PosixEnv {
protected:
    void SetUp() override
    {
        PosixEnv::SetUp();
        set_yjid(70000);
        gbmem_.assign(sizeof(hv_gbuf_t) + 64, 0);
        gb_ = reinterpret_cast<hv_gbuf_t *>(gbmem_.data());
        // The buffer is raw zeroed bytes, so the atomic has to be constructed in place before the
        // tests store to it and load from it.
        new (&gb_->gb_flags) std::atomic<ov_u32>(0);
        gb_->gb_gid = G;
        gb_->gb_eid = E;
        // No descriptor is held yet, so a write open has no readable clone to take over and makes
        // a new one.
        gb_->gb_dfd = -1;
    }
    // A move takes the file out of the DCFS area, a copy reads it from transient. Area,
    // descriptor, description and strategy must agree, so all of them follow from the one flag.
    hv_clonesrc_t src(bool move) const
    {
        hv_ctx_t *c = hv_gctx;
        hv_clonesrc_t s{};
        s.csrc_base = move ? c->hvt_dcfs : c->hvt_transient;
        s.csrc_basefd = move ? c->hvt_dcfs_fd : c->hvt_trans_fd;
        s.csrc_ctyp = HV_CTYP_FULL;
        s.csrc_descr = move ? "dcfs" : "transient";
        s.csrc_stratg = hv_cstrats[move ? HV_CSTRAT_MOVE : HV_CSTRAT_COPY];
        return s;
    }
    // One clone of (G, E); *eid and *pveid as the call leaves them.
    int clone(bool move, int flags, cfs_id_t *eid, cfs_id_t *pveid, int *fd)
    {
        *eid = E;
        *pveid = hv_zero_id;
        // The id goes in as the version's and may come back changed, while the previous-version id
        // starts at zero, so finding E there afterwards proves that the call filled it in.
        const hv_clonesrc_t s = src(move);
        const cfs_id_t lk = cloud_id(77);
        const ov_timespec mtime{1600000000, 5};
        const int rc = hv_smb_clone(fd, &P, &G, eid, pveid, &lk, gb_, "/Shared/d/W.doc", 3, 3,
                                    flags, &s, &mtime);
        keep(*fd);
        return rc;
    }
    // Must be built exactly as the stage name is, since tests check that nothing is left at this
    // path and also plant a leftover there.
    std::string stage_path() const
    {
        return std::string(hv_gctx->hvt_stage) + "/smbopen." + text(G) + ".1700000000001";
    }

    std::vector<unsigned char> gbmem_;
    hv_gbuf_t *gb_ = nullptr;
};

TEST_F(SmbClone, NewClonesTable)
{
    struct Case {
        const char *what;
        bool move;
        int flags;
        bool source_record;  // a record on the cached file with the eid below
        ov_u64 record_high;
        ov_u64 want_high;  // 0: the version's own eid
        bool source_stays;
    };
    // Journal id 70000 is 0x11170; only its low 16 bits, 0x1170, fit, so the high half ends in
    // 451170. For the move with a record, the next value after the record's 45FFFF is 460000: the
    // increment is a full 64-bit one and does not wrap within the low 16 bits.
    const Case cases[] = {
        {"write open by copy: form A of journal id 70000", false, O_RDWR, false, 0,
         0x534D422D2D451170ULL, true},
        {"read open by copy keeps the version's eid", false, O_RDONLY, false, 0, 0, true},
        {"write open by move without record: plain high half", true, O_WRONLY, false, 0, SMB_EID,
         false},
        {"write open by move: the record's eid carries out of the low 16 bits", true, O_RDWR, true,
         0x534D422D2D45FFFFULL, 0x534D422D2D460000ULL, false},
        {"read open by move keeps the version's eid", true, O_RDONLY, false, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *area = c.move ? hv_gctx->hvt_dcfs : hv_gctx->hvt_transient;
        const int areafd = c.move ? hv_gctx->hvt_dcfs_fd : hv_gctx->hvt_trans_fd;
        const std::string source = put_data(area, areafd, G, E, "cached bytes");
        if (c.source_record) {
            hv_rcvry_xattr_t r{};
            hv_cfs_id_fill(&r.rcvry_eid, c.record_high, 4242);
            // A field the clone has no value for; finding 31 again below shows that the source's
            // record was updated and not replaced.
            r.rcvry_txid = 31;
            ASSERT_EQ(hvtest::write_whole_rcvry(source, r), 0);
        }
        // Flags left by the row before would otherwise satisfy the clone-kind check below even if
        // this call set nothing.
        gb_->gb_flags = 0;
        cfs_id_t eid, pveid;
        int fd = -1;
        ASSERT_EQ(clone(c.move, c.flags, &eid, &pveid, &fd), 0) << log_.text();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(hv_cfs_id_compare(&pveid, &E), 0);
        if (c.want_high == 0)
            EXPECT_EQ(hv_cfs_id_compare(&eid, &E), 0);
        else
            EXPECT_EQ(hv_id2high(&eid), c.want_high);
        const std::string clone_path = smbt(G, eid);
        struct stat cst {
        }, fst{};
        ASSERT_EQ(::stat(clone_path.c_str(), &cst), 0);
        ASSERT_EQ(fstat(fd, &fst), 0);
        EXPECT_EQ(cst.st_ino, fst.st_ino) << "the descriptor names the clone";
        // Only a newly made id has the inode in its low half; a read open keeps the version's id,
        // which says nothing about the clone's inode.
        if (c.want_high != 0) {
            EXPECT_EQ(hv_id2ino(&eid), (ov_u64)cst.st_ino) << "low half: the clone's inode";
        }
        EXPECT_EQ(slurp(clone_path), "cached bytes");
        EXPECT_EQ(exists(source), c.source_stays);
        EXPECT_FALSE(exists(stage_path()));
        EXPECT_TRUE(gb_->gb_flags.load() & HV_GB_CLONE_KIND);
        EXPECT_EQ((gb_->gb_flags.load() & HV_GB_CLONE_MOVED) != 0, c.move);

        hv_rcvry_xattr_t r{};
        ASSERT_EQ(hvtest::read_whole_rcvry(clone_path, &r), 0);
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_eid, &eid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_pveid, &E), 0);
        // The low two flag bits are the access mode, zero for O_RDONLY. So the record's two ids
        // differ for a write open and are equal for a read open.
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_eid, &r.rcvry_pveid) != 0, (c.flags & 3) != 0);
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_pfid, &P), 0);
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_gid, &G), 0);
        const cfs_id_t lk = cloud_id(77);
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_lktoken, &lk), 0);
        EXPECT_EQ(r.rcvry_uid, 78u);
        EXPECT_STREQ(r.rcvry_usernm, "bob");
        EXPECT_STREQ(r.rcvry_path, "/Shared/d/W.doc");
        EXPECT_EQ(r.rcvry_pfstate, 3u);
        EXPECT_EQ(r.rcvry_otxid, c.move ? 1u : 0u);
        EXPECT_EQ(r.rcvry_txid, c.source_record ? 31u : 0u) << "unlisted fields are kept";
        EXPECT_EQ(fst.st_mtim.tv_sec, 1600000000);
        free(r.rcvry_path);
        close(fd);
        // The descriptor was just closed and its number can be handed out again, so it must not
        // stay in the list of kept ones. The find has to succeed, because erase does not accept
        // the end iterator.
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
        ::unlink(clone_path.c_str());
        ::unlink(source.c_str());
    }
}

TEST_F(SmbClone, ReadableCloneBecomesTheWritableOne)
{
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial);
        put_data(hv_gctx->hvt_transient, hv_gctx->hvt_trans_fd, G, E, "shared");
        gb_->gb_flags = 0;
        cfs_id_t eid, pveid;
        int rfd = -1;
        ASSERT_EQ(clone(false, O_RDONLY, &eid, &pveid, &rfd), 0);
        // Handing the read descriptor to the buffer is what makes the next write open convert this
        // clone instead of copying the source again.
        gb_->gb_dfd = rfd;
        const std::string readable = smbt(G, E);
        // A mode that differs from 0644 makes the conversion's effect visible: a full clone ends
        // at 0644, while a partial one keeps 0400.
        ASSERT_EQ(chmod(readable.c_str(), 0400), 0);
        if (partial)
            gb_->gb_flags |= HV_GB_CLONE_PARTIAL;
        // A journal id other than the one from SetUp shows that the new id is formed at the
        // conversion: its high half ends in 450005.
        set_yjid(5);
        int wfd = -1;
        ASSERT_EQ(clone(false, O_RDWR, &eid, &pveid, &wfd), 0) << log_.text();
        EXPECT_EQ(wfd, rfd) << "the writer gets the buffer's descriptor";
        EXPECT_EQ(hv_cfs_id_compare(&pveid, &E), 0);
        EXPECT_EQ(hv_id2high(&eid), (SMB_EID & ~0xffffULL) | 5);
        EXPECT_FALSE(exists(readable));
        const std::string writable = smbt(G, eid);
        EXPECT_EQ(slurp(writable), "shared");
        EXPECT_EQ(mode_of(writable), partial ? 0400u : 0644u);
        EXPECT_TRUE(log_.has("Readable clone " + std::string(hv_gctx->hvt_smbtransient) + "/" +
                             dpath(G, E) + " became writeable clone " + hv_gctx->hvt_smbtransient +
                             "/" + dpath(G, eid)));
        hv_rcvry_xattr_t r{};
        ASSERT_EQ(hvtest::read_whole_rcvry(writable, &r), 0);
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_eid, &eid), 0);
        EXPECT_EQ(hv_cfs_id_compare(&r.rcvry_pveid, &E), 0);
        free(r.rcvry_path);
        ::unlink(writable.c_str());
        // Back to the SetUp state, so that the second round's read open makes its own clone and
        // does not meet the first round's descriptor.
        set_yjid(70000);
        gb_->gb_dfd = -1;
    }
}

TEST_F(SmbClone, StageNameCarriesTheRunsGeneration)
{
    char name[HV_SMB_STAGENAME_SZ];
    ASSERT_EQ(hv_smb_get_clone_stagename(name, sizeof(name), &G), 0);
    EXPECT_EQ(std::string(name), "smbopen." + text(G) + ".1700000000001");
    // The fixed parts of the name alone take 22 characters, so 20 bytes can never hold it. The
    // buffer must then stay as it was, with no cut-off name in it.
    char small[20] = "untouched";
    EXPECT_EQ(hv_smb_get_clone_stagename(small, sizeof(small), &G), ENAMETOOLONG);
    EXPECT_STREQ(small, "untouched");
}

// A failed copy leaves neither a clone nor its stage file, and a stage file
// some earlier run left is not reused: the clone holds the source's bytes
// exactly.
TEST_F(SmbClone, FailedCopyLeavesNothingAndLeftoversAreNotReused)
{
    put_data(hv_gctx->hvt_transient, hv_gctx->hvt_trans_fd, G, E, "0123456789");
    // Makes the copy fail at the point where the clone gets its record, after the source was
    // found, so there is something to clean up.
    const auto set_fails = [](const char *, hv_rcvry_xattr_t *) { return EIO; };
    const auto saved = host_->HvSetRcvryXattr;
    host_->HvSetRcvryXattr = set_fails;
    const auto before = tree(hv_gctx->hvt_smbtransient);
    cfs_id_t eid, pveid;
    // A value other than -1, so that the -1 expected afterwards can only come from the failed
    // call.
    int fd = 7;
    EXPECT_EQ(clone(false, O_RDWR, &eid, &pveid, &fd), EIO);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(log_.has("Failed to stamp recovery xattr while cloning"));
    EXPECT_EQ(tree(hv_gctx->hvt_smbtransient), before);
    EXPECT_FALSE(exists(stage_path()));
    host_->HvSetRcvryXattr = saved;

    {
        // The stage name is the same for each clone of this group within a run, so the next copy
        // meets this file. Its text is longer than the ten source bytes: writing over it without
        // truncating would leave a tail that the comparisons below catch.
        FILE *f = fopen(stage_path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("leftover bytes of an earlier failed clone, longer than the file", f);
        fclose(f);
    }
    ASSERT_EQ(clone(false, O_RDWR, &eid, &pveid, &fd), 0) << log_.text();
    EXPECT_EQ(slurp_fd(fd), "0123456789");
    EXPECT_EQ(slurp(smbt(G, eid)), "0123456789");
}

// No source is laid down here. Copy and move look for it in different ways and log different
// messages, so the second log check cannot be met by the first call's text.
TEST_F(SmbClone, MissingSourceIsReported)
{
    cfs_id_t eid, pveid;
    int fd = 7;
    EXPECT_EQ(clone(false, O_RDWR, &eid, &pveid, &fd), ENOENT);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(log_.has("as source for clone"));
    EXPECT_EQ(clone(true, O_RDWR, &eid, &pveid, &fd), ENOENT);
    EXPECT_TRUE(log_.has("fstat() failed on cached file"));
}

}  // namespace
