// The change-record rebuild: the move-in and move-out records of unreleased
// operations back on their folders, or parked until their folder is known.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_mimo.h"
#include "hv_reflect.h"
#include "hv_reflect_env.h"
#include "hv_rrebuild.h"

namespace {

using hvjimage::Op;
using hvrtest::ReflectEnv;

// A plain substring test, so a message can be checked without its prefix.
bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

cfs_id_t cid(ov_u64 n) { return hvcfflimage::cloud_id(n); }

// The records of a folder's move-in or move-out list, in order.
std::vector<hv_mimo_t *> list_of(hv_mimohd_t *hd)
{
    // The list is a ring closed through the folder's own node, so the walk starts after that node
    // and stops on coming back to it. An empty list gives an empty vector.
    std::vector<hv_mimo_t *> out;
    hv_mimo_t *head = hv_mimohd_node(hd);
    for (hv_mimo_t *m = head->m_ftnext; m != head; m = m->m_ftnext)
        out.push_back(m);
    return out;
}

// Runs the rebuild passes on transactions made from single operations, and supplies the teardown
// that gives their records back. Tests read the result from the transaction (tx_mvin, tx_mvout,
// tx_mcount) and from the folder lists.
class RebuildTest : public ReflectEnv {
protected:
    void TearDown() override
    {
        // The records go with their transactions, as a release takes them:
        // out of their folders, each once.
        std::vector<hv_mimo_t *> seen;
        // Two transactions may point at one record, as after the repeated create below, so the
        // records already handled are remembered. Without that the shared record would be unlinked
        // and put twice.
        for (hv_txn_t *t : txns_) {
            for (hv_mimo_t *m : {t->tx_mvin, t->tx_mvout}) {
                if (m == nullptr || std::find(seen.begin(), seen.end(), m) != seen.end())
                    continue;
                seen.push_back(m);
                // A record flagged HV_MIMO_UNLINKED is only put. Any other one is first taken off
                // its folder, found by the parent id in the record, with the folder's lock held
                // during the removal.
                if (!(m->m_flags & HV_MIMO_UNLINKED)) {
                    hv_fbuf_t *fb = hv_findfb_byfid(&m->m_pfid);
                    ov::LockGuard g(&fb->fb_lock);
                    if (hv_mimo_is_mvin(m))
                        hv_mimo_remove_mvin(fb, m);
                    else
                        hv_mimo_remove_mvout(fb, m);
                }
                hv_mimo_put(m);
            }
            // Cleared so that the base teardown, which runs next, cannot reach a record that was
            // already put.
            t->tx_mvin = t->tx_mvout = nullptr;
        }
        ReflectEnv::TearDown();
    }
    // The file ids are fixed at 900 and 901, so a test that makes more than one file must set its
    // own, as the pass-through test does with gid.
    Op upload(const cfs_id_t &pfid, const std::string &path, ov_u32 type = HV_LOG_UPLOAD_FILE)
    {
        Op o;
        o.type = type;
        o.pfid = pfid;
        o.gid = cid(900);
        o.eid = cid(901);
        o.state = 1;
        o.ctyp = 3;
        o.size = 12;
        o.userid = 8;
        o.username = "carol";
        o.optime = {1700000100, 0};
        o.path = path;
        return o;
    }
};

TEST_F(RebuildTest, AnUploadIntoAFolderNotCachedIsParkedUntilPassThree)
{
    const cfs_id_t fid = cid(51);
    // No folder with id 51 exists yet, which is what parks the record. The 7 given here comes back
    // as m_utxid.
    hv_txn_t *t = txn(upload(fid, "/R/up.txt", HV_LOG_UPLOAD_FILE_VAIN), 7);
    ASSERT_EQ(hv_logreplay_mimo_pass1(t), 0);
    hv_mimo_t *m = t->tx_mvin;
    ASSERT_NE(m, nullptr);
    // 0x4000 is set while the record is parked. Pass 3 clears it once the folder is found.
    EXPECT_NE(m->m_flags & 0x4000, 0u);
    EXPECT_EQ(m->m_flags & (HV_MIMO_CREATE | HV_MIMO_VAIN), HV_MIMO_CREATE | HV_MIMO_VAIN);
    // The count covers records attached to a folder: 0 while parked, 1 after pass 3.
    EXPECT_EQ(t->tx_mcount.load(), 0u);
    EXPECT_EQ(m->m_utxid, 7u);
    EXPECT_EQ(m->m_cltxnp, t);
    EXPECT_STREQ(m->m_cfp->mp_name, "up.txt");
    EXPECT_STREQ(m->m_cfp->mp_username, "carol");
    EXPECT_EQ(m->m_cfp->mp_size, 12u);
    EXPECT_EQ(m->m_cfp->mp_flags, (ov_u32)HV_CFP_FILE);
    // The file's id and revision are registered in pass 1 already, although the record is still on
    // no folder.
    EXPECT_EQ(hv_rfloc_getloc(&m->m_cfp->mp_id, &m->m_cfp->mp_rev), HV_RFLOC_TRANSIENT);
    // The attach learns the folder; pass 3 puts the record in.
    hv_fbuf_t *r = env_.add(env_.rootfb(), "R", 30, 0, &fid);
    ASSERT_NE(r, nullptr);
    hv_logreplay_mimo_pass3(m);
    EXPECT_EQ(m->m_flags & 0x4000, 0u);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_EQ(list_of(&r->fb_mvin), std::vector<hv_mimo_t *>{m});
}

// A local-namespace folder made twice (a create that the stop cut short and
// the repeat): the first record stands for both.
TEST_F(RebuildTest, TwoCreatesOfOneLocalFolderShareOneMoveIn)
{
    // Both operations carry the same parent, folder id 4242 and path. Only the user differs, so
    // the checks can tell which operation the shared record ends up describing.
    Op o;
    o.type = HV_LOG_CREATE_DIR;
    o.pfid = p_->fb_fid;
    hv_cfs_create_local_id(&o.fid, 4242);
    o.path = "/P/scratch.tmp";
    o.userid = 1;
    o.username = "first";
    hv_txn_t *a = txn(o, 20);
    o.userid = 2;
    o.username = "second";
    hv_txn_t *b = txn(o, 21);
    // Read before the first pass, so the last check shows a rise of one for two creates.
    const ov_s32 lns = hv_gctx->hvt_lnscnt;
    ASSERT_EQ(hv_logreplay_mimo_pass1(a), 0);
    ASSERT_EQ(hv_logreplay_mimo_pass1(b), 0);
    hv_mimo_t *m = a->tx_mvin;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(b->tx_mvin, m);
    EXPECT_EQ(list_of(&p_->fb_mvin), std::vector<hv_mimo_t *>{m});
    // The later transaction takes the record over: the id is 21, not 20, and the owner and user
    // come from the second create.
    EXPECT_EQ(m->m_utxid, 21u);
    EXPECT_EQ(m->m_cltxnp, b);
    EXPECT_EQ(m->m_cfp->mp_uid, 2u);
    EXPECT_STREQ(m->m_cfp->mp_username, "second");
    EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_LNS);
    EXPECT_NE(m->m_cfp->mp_flags & HV_CFP_ST_LNS, 0u);
    EXPECT_EQ(m->m_flags & (HV_MIMO_TMPFILE | HV_MIMO_EXISTING),
              HV_MIMO_TMPFILE | HV_MIMO_EXISTING);
    EXPECT_NE(a->tx_flags & HV_TXN_LNS, 0u);
    EXPECT_NE(b->tx_flags & HV_TXN_LNS, 0u);
    // Each transaction counts the shared record for itself, though the folder's list holds it
    // once.
    EXPECT_EQ(a->tx_mcount.load(), 1u);
    EXPECT_EQ(b->tx_mcount.load(), 1u);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, lns + 1);
    // Releasing both transactions frees the one record once (the teardown,
    // under AddressSanitizer).
}

TEST_F(RebuildTest, ACloudFileRenamedToATemporaryNameMovesIntoTheLocalNamespace)
{
    // The target folder is there before pass 1, so both halves of the rename are attached at once
    // and tx_mcount reaches 2.
    cfs_id_t qid = cid(52);
    hv_fbuf_t *q = env_.add(env_.rootfb(), "Q", 31, 0, &qid);
    Op o;
    o.type = HV_LOG_RENAME_FILE;
    o.pfid = p_->fb_fid;
    o.dpfid = qid;
    o.gid = cid(910);
    o.eid = cid(911);
    o.ngid = cid(912);
    o.neid = cid(913);
    o.state = 3;
    o.ctyp = 3;
    o.optime = {1700000200, 9};
    o.path = "/P/report.doc";
    o.dpath = "/Q/~report.tmp";
    hv_txn_t *t = txn(o, 30);
    ASSERT_EQ(hv_logreplay_mimo_pass1(t), 0);
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->m_flags & (HV_MIMO_MV_TO_LNS | HV_MIMO_RENAME_IN | HV_MIMO_TMPFILE),
              HV_MIMO_MV_TO_LNS | HV_MIMO_RENAME_IN | HV_MIMO_TMPFILE);
    EXPECT_EQ(out->m_flags & (HV_MIMO_CNS_OUT | HV_MIMO_RENAME_OUT),
              HV_MIMO_CNS_OUT | HV_MIMO_RENAME_OUT);
    // The source name report.doc is not a temporary one, so the temporary flags belong to the
    // move-in half alone.
    EXPECT_EQ(out->m_flags & (HV_MIMO_LNS_TMP_OUT | HV_MIMO_TMPFILE), 0u);
    EXPECT_EQ(in->m_from, out);
    EXPECT_STREQ(out->m_cfp->mp_name, "report.doc");
    EXPECT_STREQ(in->m_cfp->mp_name, "~report.tmp");
    // The move-in half carries the new ids of the operation, ngid and neid, not the ones the file
    // had in the old folder.
    EXPECT_EQ(hv_cfs_id_compare(&in->m_cfp->mp_id, &o.ngid), 0);
    EXPECT_EQ(hv_cfs_id_compare(&in->m_cfp->mp_rev, &o.neid), 0);
    EXPECT_EQ(in->m_lmtime.tv_sec, 1700000200);
    EXPECT_EQ(list_of(&p_->fb_mvout), std::vector<hv_mimo_t *>{out});
    EXPECT_EQ(list_of(&q->fb_mvin), std::vector<hv_mimo_t *>{in});
    EXPECT_EQ(t->tx_mcount.load(), 2u);
    EXPECT_NE(hv_rfloc_getloc(&o.ngid, &o.neid), HV_RFLOC_INVALID);
}

// Changes under a local folder deleted into the purgatory without a delete
// transaction are not attached to it; with one, they are.
TEST_F(RebuildTest, AChangeUnderAPassThroughFolderIsParked)
{
    struct Case {
        const char *what;
        ov_u64 deltxid;
        bool parked;
    } cases[] = {{"no delete txid", 0, true}, {"a delete txid", 33, false}};
    // Keeps the two cases apart: the first uses folder 7000, file 920 and transaction 40, the
    // second 7001, 921 and 41.
    ov_u64 n = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        cfs_id_t fid;
        hv_cfs_create_local_id(&fid, 7000 + n);
        char name[HV_UUID_STRLEN + 1];
        // The folder's name under the purgatory is the text form of its own id, and the
        // operation's path repeats it.
        hv_cfs_id_tostr(&fid, name);
        hv_fbuf_t *fb =
            env_.add(hv_gctx->hvt_purge_fb, name, 7000 + n, HV_FB_LOCAL | HV_FB_USER_DELETED, &fid);
        ASSERT_NE(fb, nullptr);
        // Set before pass 1 runs, because this value alone separates the case that parks from the
        // case that attaches.
        fb->fb_delxattr.del_txid = cs.deltxid;
        Op o = upload(fid, std::string("/purgatory/") + name + "/f");
        o.gid = cid(920 + n);
        hv_txn_t *t = txn(o, 40 + n);
        ASSERT_EQ(hv_logreplay_mimo_pass1(t), 0);
        hv_mimo_t *m = t->tx_mvin;
        EXPECT_EQ((m->m_flags & 0x4000) != 0, cs.parked);
        EXPECT_EQ(t->tx_mcount.load(), cs.parked ? 0u : 1u);
        EXPECT_EQ(list_of(&fb->fb_mvin).size(), cs.parked ? 0u : 1u);
        if (cs.parked)
            n++;
    }
}

TEST_F(RebuildTest, AnAllocationFailureWritesDiagnosticZero)
{
    hv_txn_t *t = txn(upload(p_->fb_fid, "/P/a"), 5);
    // Differs from the 5 above, so the expected text "7:5" shows which id is printed first.
    t->tx_id = 7;
    // Armed after the transaction is built, so the first allocation counted is one made by the
    // pass.
    ov_fault_fail(OV_FAULT_ALLOC, 1, ENOMEM);
    hvtest::LogCapture cap;
    EXPECT_EQ(hv_logreplay_mimo_pass1(t), ENOMEM);
    ov_fault_reset();
    EXPECT_TRUE(
        has(cap.text(), "MIMO allocation failed for txn: 7:5 during replay. txid:7, otxid:5"))
        << cap.text();
    EXPECT_EQ(t->tx_mvin, nullptr);
}

TEST_F(RebuildTest, AFailedLocationRegistrationMakesTheEngineReadOnly)
{
    hv_txn_t *t = txn(upload(p_->fb_fid, "/P/a"), 5);
    // The record and its entry are the first two allocations, the table's
    // node the third.
    ov_fault_fail(OV_FAULT_ALLOC, 3, ENOMEM);
    EXPECT_EQ(hv_logreplay_mimo_pass1(t), ENOMEM);
    ov_fault_reset();
    // The failure comes after the record was made, so the pass must also undo it: the transaction
    // keeps no pointer and the folder's list stays empty.
    EXPECT_EQ(hv_gctx->hvt_health.hvh_opmode, HV_OPMODE_RDONLY);
    EXPECT_NE(hv_gctx->hvt_health.hvh_opa & 16, 0);
    EXPECT_EQ(t->tx_mvin, nullptr);
    EXPECT_EQ(list_of(&p_->fb_mvin).size(), 0u);
}

}  // namespace
