// The cloud-log replay pass and the reconcile passes on uploads committed
// through the user log and copied into the cloud log, as the start-up replay
// hands them over: CLTXNQ in log order, each transaction flagged by the
// attach phase, a covering PUSHDONE hanging in tx_priv.

#include <filesystem>
#include <string>
#include <vector>

#include "hv_clogreplay.h"
#include "hv_datafs.h"
#include "hv_dupush.h"
#include "hv_gidmap.h"
#include "hv_mimo.h"
#include "hv_mimo_previdx.h"
#include "hv_reconcile.h"
#include "hv_replay.h"
#include "hv_testutil.h"
#include "hv_ufpipe.h"

namespace {

using hvjimage::test_id;
using hvptest::UfPipe;

constexpr ov_u32 kReplayed = HV_TXN_REPLAYED;
constexpr ov_u32 kCovered = HV_TXN_PUSHDONE;
constexpr ov_u32 kDone = HV_TXN_COMPLETED;
constexpr ov_u32 kOlder = HV_TXN_INREPLAY;

bool same(const cfs_id_t &a, const cfs_id_t &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

class ClogReplay : public UfPipe {
protected:
    void SetUp() override
    {
        UfPipe::SetUp();
        rctx_.jrc_idmap = hv_idmap_init(16);
        ASSERT_NE(rctx_.jrc_idmap, nullptr);
    }
    void TearDown() override
    {
        hv_idmap_deinit(rctx_.jrc_idmap);
        rctx_.jrc_idmap = nullptr;
        UfPipe::TearDown();
    }
    // `n` uploads f<i>.txt in /plain copied into the cloud log, in log order.
    std::vector<hv_txn_t *> copied(int n, int first = 0)
    {
        for (int i = first; i < first + n; i++)
            commit("f" + std::to_string(i) + ".txt", "bytes " + std::to_string(i), i);
        return gather(false);
    }
    static void requeue(const std::vector<hv_txn_t *> &ts)
    {
        for (hv_txn_t *t : ts)
            hv_txnq_enqueue(&hv_gctx->hvt_cltxnq, t, 0);
    }
    static ov_u32 cltxnq_count()
    {
        ov::LockGuard g(&hv_gctx->hvt_cltxnq.txq_lk);
        return hv_gctx->hvt_cltxnq.txq_cnt;
    }
    // Cloud-log transactions not released yet.
    static size_t unreleased()
    {
        hv_journal_t *j = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
        ov::LockGuard g(&j->joe_txlk);
        return j->joe_txns.size();
    }
    static void set_type(hv_txn_t *t, ov_u32 typ) { memcpy(t->tx_logdata, &typ, sizeof(typ)); }
    // The PUSHDONE transaction of a push of type `ptyp` that answered `rc`,
    // with new group and entry ids when given.
    static hv_txn_t *pushdone(const hv_txn_t *t, ov_u32 ptyp, ov_u32 rc,
                              const cfs_id_t *ngid = nullptr, const cfs_id_t *neid = nullptr)
    {
        hv_txn_t *pd = hv_txn_init(nullptr, nullptr);
        auto *ph = static_cast<hv_log_phdr_t *>(calloc(1, sizeof(hv_log_phdr_t)));
        ph->ph_cmn.cmn_typ = HV_LOG_PUSHDONE;
        ph->ph_txid = t->tx_id;
        ph->ph_otxid = t->tx_oid;
        ph->ph_ptyp = ptyp;
        if (t->tx_mvin != nullptr) {
            ph->ph_id[0] = t->tx_mvin->m_pfid;
            ph->ph_id[4] = t->tx_mvin->m_cfp->mp_id;
            ph->ph_id[5] = t->tx_mvin->m_cfp->mp_rev;
        }
        if (ngid)
            ph->ph_id[6] = *ngid;
        if (neid)
            ph->ph_id[7] = *neid;
        snprintf(ph->ph_req[0].req_id, sizeof(ph->ph_req[0].req_id), "r1");
        ph->ph_req[0].req_res.res_rcode = rc;
        pd->tx_logdata = reinterpret_cast<ov_u8 *>(ph);
        pd->tx_loglen = sizeof(*ph);
        return pd;
    }
    static void cover(hv_txn_t *t, hv_txn_t *pd, bool older)
    {
        ASSERT_EQ(t->tx_priv, nullptr);
        t->tx_priv = pd;
        t->tx_pdeinit_cb = hv_txn_deinit_cb;
        t->tx_flags |= kReplayed | kCovered | (older ? kOlder : 0);
    }
    // A record of `name` on `fb`, linked to `t`.
    static hv_mimo_t *record(hv_txn_t *t, hv_fbuf_t *fb, const char *name, ov_u32 cfpflags,
                             ov_u32 mflags, ov_u32 state, const cfs_id_t &id, const cfs_id_t &rev)
    {
        hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
        cfs_path_t *c = m->m_cfp;
        c->mp_flags = cfpflags;
        c->mp_id = id;
        c->mp_rev = rev;
        snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", name);
        m->m_state = state;
        m->m_flags |= mflags;
        m->m_pfid = fb->fb_fid;
        m->m_utxid = t->tx_oid;
        m->m_cltxnp = t;
        ov::LockGuard g(&fb->fb_lock);
        if (mflags & HV_MIMO_MVIN_MASK) {
            hv_mimo_add_mvin(fb, m);
            t->tx_mvin = m;
        } else {
            hv_mimo_add_mvout(fb, m);
            t->tx_mvout = m;
        }
        t->tx_mcount++;
        return m;
    }
    // A transaction of the record `hdr` followed by `paths`, outside the
    // journals (the reconcile reads only memory).
    // A file rename's transaction, from `sp` in folder `spfid` to `dp` in
    // `dpfid`.
    static hv_txn_t *rename_txn(const cfs_id_t &spfid, const std::string &sp, const cfs_id_t &dpfid,
                                const std::string &dp, const cfs_id_t &gid, const cfs_id_t &eid,
                                ov_u64 oid)
    {
        hv_log_rfhdr_t rf{};
        rf.rf_cmn.cmn_typ = HV_LOG_RENAME_FILE;
        rf.rf_cmn.cmn_recver = HV_LOG_RF_VERSION;
        rf.rf_spfid = spfid;
        rf.rf_dpfid = dpfid;
        rf.rf_gid = gid;
        rf.rf_eid = eid;
        rf.rf_slen = sp.size() + 1;
        rf.rf_dlen = dp.size() + 1;
        return made_txn(rf, {sp, dp}, oid);
    }
    template <class Hdr>
    static hv_txn_t *made_txn(const Hdr &hdr, const std::vector<std::string> &paths, ov_u64 oid)
    {
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        size_t len = sizeof(hdr);
        for (const std::string &p : paths)
            len += p.size() + 1;
        auto *d = static_cast<ov_u8 *>(calloc(1, len));
        memcpy(d, &hdr, sizeof(hdr));
        size_t off = sizeof(hdr);
        for (const std::string &p : paths) {
            memcpy(d + off, p.c_str(), p.size() + 1);
            off += p.size() + 1;
        }
        t->tx_logdata = d;
        t->tx_loglen = len;
        t->tx_id = t->tx_oid = t->tx_vid = t->tx_ovid = oid;
        t->tx_flags |= kReplayed;
        return t;
    }
    // Takes a record that no transaction holds any more off its folder.
    static void unlink_free(hv_fbuf_t *fb, hv_mimo_t *m)
    {
        {
            ov::LockGuard g(&fb->fb_lock);
            if (hv_mimo_is_mvin(m))
                hv_mimo_remove_mvin(fb, m);
            else
                hv_mimo_remove_mvout(fb, m);
        }
        hv_mimo_put(m);
    }
    ov_u32 mvins()
    {
        ov::LockGuard g(&plain_->fb_lock);
        return plain_->fb_mvin.m_count;
    }
    bool logged(const std::string &s) { return log_.has(s); }

    hv_jrctx_t rctx_{};
};

// ---- the pass in a normal start ----

TEST_F(ClogReplay, AnUnpushedFirstTransactionStopsANormalStartWithoutStatistics)
{
    std::vector<hv_txn_t *> ts = copied(2);
    ASSERT_EQ(ts.size(), 2u);
    // The second is finished; it still waits behind the unpushed first.
    ts[1]->tx_flags |= kReplayed | kDone | kOlder;
    requeue(ts);
    EXPECT_EQ(hv_clog_process_replay(0), 0);
    EXPECT_EQ(cltxnq_count(), 2u);
    EXPECT_FALSE(logged("Clog Replay Txn Stats"));
    EXPECT_EQ(unreleased(), 2u);
    // What is left is the cloud-log worker's; here the test lets it go.
    ts[1]->tx_flags &= ~(kReplayed | kDone | kOlder);
    gather(true);
}

TEST_F(ClogReplay, TheClassesFollowTheAttachFlags)
{
    struct Case {
        ov_u32 flags;
        bool priv;
        int want;
    } cases[] = {
        {0, false, 3},
        {kCovered | kDone | kOlder, true, 3},  // not rebuilt by the replay
        {kReplayed, false, 3},
        {kReplayed | kOlder, false, 3},
        {kReplayed | kCovered, true, 2},
        {kReplayed | kDone, false, 2},
        {kReplayed | kDone | kOlder, false, 0},
        {kReplayed | kCovered | kOlder, true, 1},
    };
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    for (const Case &c : cases) {
        t->tx_flags = c.flags;
        t->tx_priv = c.priv ? t : nullptr;
        EXPECT_EQ(hv_clog_classify_txn(t), c.want) << std::hex << c.flags;
    }
    t->tx_priv = nullptr;
    hv_txn_deinit(t);
}

// A reduced transaction (older than the last push, no PUSHDONE) loses its
// records in pass 5 and the pass frees them and releases it with their
// parent; a vain upload goes the same way as the upload it stands for.
TEST_F(ClogReplay, AReducedTransactionIsReleasedWithItsRecordsParent)
{
    for (ov_u32 typ : {(ov_u32)HV_LOG_UPLOAD_FILE, (ov_u32)HV_LOG_UPLOAD_FILE_VAIN,
                       (ov_u32)HV_LOG_DUPLOAD_FILE_VAIN}) {
        SCOPED_TRACE(typ);
        const size_t before = unreleased();
        std::vector<hv_txn_t *> ts = copied(1, (int)typ * 10);
        ASSERT_EQ(ts.size(), 1u);
        hv_txn_t *t = ts[0];
        set_type(t, typ);
        const ov_u64 oid = t->tx_oid;
        hv_mimo_t *m = t->tx_mvin;
        t->tx_flags |= kReplayed | kOlder | kDone;
        ASSERT_EQ(mvins(), 1u);
        EXPECT_EQ(hv_logreplay_mimo_pass5(t), 0);
        EXPECT_EQ(mvins(), 0u);
        EXPECT_TRUE(m->m_flags & HV_MIMO_REPLAY_DROPPED);
        EXPECT_EQ(t->tx_mvin, m);  // still the transaction's until released
        requeue(ts);
        EXPECT_EQ(hv_clog_process_replay(0), 0);
        EXPECT_EQ(cltxnq_count(), 0u);
        EXPECT_EQ(unreleased(), before);
        EXPECT_EQ(plain_->fb_cdonetxid, oid);
        // Nothing was pushed.
        EXPECT_EQ(uploads().size(), 0u);
    }
}

// A finished upload older than the last push: with its folder alive it stays
// overlaid on the folder until the folder's refresh; with the folder deleted,
// or no longer in the cache, its move-in goes and it is released.
TEST_F(ClogReplay, ADonePendingUploadWaitsForALiveFolderOnly)
{
    enum Parent { kAlive, kDeleted, kMissing };
    struct Case {
        ov_u32 ptyp;
        Parent parent;
    } cases[] = {
        {HV_LOG_UPLOAD_FILE, kAlive},        {HV_LOG_UPLOAD_FILE, kDeleted},
        {HV_LOG_UPLOAD_FILE, kMissing},      {HV_LOG_UPLOAD_FILE_VAIN, kAlive},
        {HV_LOG_UPLOAD_FILE_VAIN, kDeleted}, {HV_LOG_DUPLOAD_FILE_VAIN, kMissing},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ptyp) + " parent " + std::to_string(c.parent));
        const size_t before = unreleased();
        std::vector<hv_txn_t *> ts = copied(1, 100 + n++);
        ASSERT_EQ(ts.size(), 1u);
        hv_txn_t *t = ts[0];
        set_type(t, c.ptyp);
        cover(t, pushdone(t, c.ptyp, HV_PUSH_SUCCESS), true);
        hv_mimo_t *m = t->tx_mvin;
        plain_->fb_cdonetxid = t->tx_oid;
        plain_->fb_rtime.tv_sec = 1234;
        if (c.parent == kDeleted)
            plain_->fb_flags.fetch_or(HV_FB_USER_DELETED);
        if (c.parent == kMissing) {
            {
                ov::LockGuard g(&plain_->fb_lock);
                hv_mimo_remove_mvin(plain_, m);
            }
            m->m_pfid = test_id(777);
        }
        requeue(ts);
        EXPECT_EQ(hv_clog_process_replay(0), 0);
        plain_->fb_flags.fetch_and(~HV_FB_USER_DELETED);
        EXPECT_EQ(cltxnq_count(), 0u);
        if (c.parent == kAlive) {
            EXPECT_EQ(mvins(), 1u);
            EXPECT_EQ(unreleased(), before + 1);
            EXPECT_EQ(plain_->fb_rtime.tv_sec, 0);  // marked stale
            refresh();                              // the folder's refresh completes it
        } else {
            EXPECT_EQ(mvins(), 0u);
        }
        EXPECT_EQ(unreleased(), before);
    }
}

// A client saved through a temporary file: ~x.tmp, kept in the local
// namespace, renamed to x.txt, a rename pushed as an upload out of the local
// namespace before the restart. Its pre-push dropped the temporary file's
// record, which the replay made again as the rename's predecessor; the
// completion drops it as well. Left, it stayed at the head of the folder,
// which a refresh does not purge past, and no later transaction of the
// folder was ever released.
TEST_F(ClogReplay, ADonePendingRenameOutOfTheLocalNamespaceDropsTheTemporaryFilesRecord)
{
    const cfs_id_t gid = test_id(7201), eid = test_id(7202);
    hv_mimo_t *tmp = hv_mimo_get(sizeof("~x.tmp"));
    strcpy(tmp->m_cfp->mp_name, "~x.tmp");
    tmp->m_cfp->mp_flags = HV_CFP_FILE;
    tmp->m_cfp->mp_id = gid;
    tmp->m_cfp->mp_rev = eid;
    tmp->m_state = HV_MSTATE_LNS;
    tmp->m_flags |= HV_MIMO_CREATE | HV_MIMO_TMPFILE | HV_MIMO_SUPERSEDED;
    tmp->m_pfid = plain_->fb_fid;
    tmp->m_utxid = 940;
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_add_mvin(plain_, tmp);
    }
    hv_txn_t *t =
        rename_txn(plain_->fb_fid, "/plain/~x.tmp", plain_->fb_fid, "/plain/x.txt", gid, eid, 950);
    hv_mimo_t *out = record(t, plain_, "~x.tmp", HV_CFP_FILE, HV_MIMO_RENAME_OUT | HV_MIMO_TMPFILE,
                            HV_MSTATE_LNS, gid, eid);
    hv_mimo_t *in = record(t, plain_, "x.txt", HV_CFP_FILE, HV_MIMO_RENAME_IN | HV_MIMO_LNS_TO_CNS,
                           HV_MSTATE_DCFS, gid, eid);
    out->m_from = tmp;
    t->tx_flags |= HV_TXN_RF_CNS2LNS;
    cover(t, pushdone(t, HV_LOG_UPLOAD_FILE, HV_PUSH_SUCCESS), true);
    plain_->fb_cdonetxid = t->tx_oid;
    hv_logreplay_done_pending_ufcd(t);
    EXPECT_EQ(t->tx_mvout, nullptr);
    EXPECT_EQ(t->tx_mvin, in);
    {
        ov::LockGuard g(&plain_->fb_lock);
        EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
        EXPECT_EQ(hv_mimo_find_mvin_bytxid(plain_, 940), nullptr);
    }
    // The upload's record stays for the folder's refresh, nothing before it.
    EXPECT_EQ(mvins(), 1u);
    EXPECT_EQ(hv_mimohd_node(&plain_->fb_mimo)->m_fnext, in);
    t->tx_mvin = nullptr;
    t->tx_mcount--;
    in->m_cltxnp = nullptr;
    unlink_free(plain_, in);
    hv_txn_deinit(t);
}

// ---- recovery mode ----

TEST_F(ClogReplay, RecoveryPushesTheQueueToTheCloudAndLogsItsStatistics)
{
    pool(4);
    std::vector<hv_txn_t *> ts = copied(2);
    requeue(ts);
    EXPECT_EQ(hv_clog_process_replay(1), 0);
    EXPECT_EQ(cltxnq_count(), 0u);
    EXPECT_EQ(pending(), 0u);
    for (int i = 0; i < 2; i++) {
        auto f = srv_->store().Find("/plain/f" + std::to_string(i) + ".txt");
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->data, "bytes " + std::to_string(i));
    }
    EXPECT_TRUE(logged("Clog Replay Txn Stats: Total: 2 mkdir: 0 mkfile: 2 rmfile: 0 rmdir: 0 "
                       "mvfile: 0 mvdir: 0"))
        << log_.text();
}

TEST_F(ClogReplay, RecoveryWithAnEmptyQueueLogsZeros)
{
    EXPECT_EQ(hv_clog_process_replay(1), 0);
    EXPECT_TRUE(logged("Clog Replay Txn Stats: Total: 0 mkdir: 0 mkfile: 0 rmfile: 0 rmdir: 0 "
                       "mvfile: 0 mvdir: 0"));
}

TEST_F(ClogReplay, RecoveryStopsAtABusyAnswerAndPutsTheWorkBack)
{
    pool(4);
    std::vector<hv_txn_t *> ts = copied(2);
    const ov_u64 id0 = ts[0]->tx_id, oid0 = ts[0]->tx_oid;
    requeue(ts);
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "", 503, 1));
    EXPECT_EQ(hv_clog_process_replay(1), EINVAL);
    char want[160];
    snprintf(want, sizeof(want), "Pushdone processing failed after txn - %llu:%llu got rcode: 0x",
             (unsigned long long)id0, (unsigned long long)oid0);
    EXPECT_TRUE(logged(want)) << log_.text();
    EXPECT_TRUE(logged("Exiting clog replay"));
    EXPECT_TRUE(logged("Clog Replay Txn Stats: Total: 0"));
    EXPECT_EQ(pending(), 0u);
    ASSERT_EQ(cltxnq_count(), 2u);
    {
        ov::LockGuard g(&hv_gctx->hvt_cltxnq.txq_lk);
        EXPECT_EQ(hv_txnq_first_element(&hv_gctx->hvt_cltxnq)->tx_id, id0);
    }
    EXPECT_FALSE(srv_->store().Find("/plain/f0.txt"));
    // The next run sends it again and finishes the queue.
    srv_->ClearFaults();
    EXPECT_EQ(hv_clog_process_replay(1), 0);
    EXPECT_EQ(cltxnq_count(), 0u);
    EXPECT_TRUE(srv_->store().Find("/plain/f0.txt"));
    EXPECT_TRUE(srv_->store().Find("/plain/f1.txt"));
}

// ---- reconcile ----

TEST_F(ClogReplay, AnUploadContinuingAnEarlierOneTakesItsCachingType)
{
    commit("a.txt", "one", 1);
    commit_as("a.txt", "two", 2, nullptr,
              [](hv_logpriv_t *, hv_uflog_t *uf, hv_mimo_t *) { uf->uf_gid = test_id(1001); });
    std::vector<hv_txn_t *> ts = gather(false);
    ASSERT_EQ(ts.size(), 2u);
    hv_mimo_t *first = ts[0]->tx_mvin, *second = ts[1]->tx_mvin;
    first->m_ctyp = 2;
    second->m_ctyp = 3;
    ts[1]->tx_flags |= kReplayed;
    hv_logreplay_mimo_pass4(&rctx_, ts[1]);
    EXPECT_EQ(second->m_from, first);
    EXPECT_EQ(second->m_ctyp, 2u);
    EXPECT_TRUE(first->m_flags & HV_MIMO_SUPERSEDED);
    EXPECT_FALSE(second->m_flags & HV_MIMO_SUPERSEDED);
    requeue(ts);
    gather(true);
}

// The pass's index of earlier records is read again once a record took a
// new id: a later upload of the file under its new id continues it, as the
// chain walk has it.
TEST_F(ClogReplay, AnUploadContinuesAnEarlierOneTheIdMapJustReidentified)
{
    const cfs_id_t nid = test_id(7001);
    commit("a.txt", "one", 1);
    commit_as("b.txt", "two", 2, nullptr,
              [nid](hv_logpriv_t *, hv_uflog_t *uf, hv_mimo_t *) { uf->uf_gid = nid; });
    std::vector<hv_txn_t *> ts = gather(false);
    ASSERT_EQ(ts.size(), 2u);
    hv_mimo_t *first = ts[0]->tx_mvin, *second = ts[1]->tx_mvin;
    ASSERT_FALSE(same(first->m_cfp->mp_id, nid));
    ASSERT_NE(hv_idmap_put(rctx_.jrc_idmap, &first->m_cfp->mp_id, &nid), nullptr);
    hv_mimo_previdx previdx;
    rctx_.jrc_previdx = &previdx;
    for (hv_txn_t *t : ts) {
        t->tx_flags |= kReplayed;
        hv_logreplay_mimo_pass4(&rctx_, t);
    }
    rctx_.jrc_previdx = nullptr;
    EXPECT_TRUE(same(first->m_cfp->mp_id, nid));
    EXPECT_EQ(first->m_from, nullptr);
    EXPECT_EQ(second->m_from, first);
    EXPECT_TRUE(first->m_flags & HV_MIMO_SUPERSEDED);
    requeue(ts);
    gather(true);
}

// An upload whose group id the id map re-identifies takes the new id, state
// 2 and 0x10; its data-location entry follows unless it is a reduced upload
// (a reduced delta upload is re-keyed all the same).
TEST_F(ClogReplay, AnUploadReidentifiedByTheIdMapIsRekeyedUnlessReduced)
{
    struct Case {
        ov_u32 typ;
        bool reduced, rekeyed;
    } cases[] = {
        {HV_LOG_UPLOAD_FILE, false, true},
        {HV_LOG_UPLOAD_FILE, true, false},
        {HV_LOG_DUPLOAD_FILE, true, true},
        {HV_LOG_UPLOAD_FILE_VAIN, false, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.typ) + (c.reduced ? " reduced" : ""));
        std::vector<hv_txn_t *> ts = copied(1, 200 + n);
        ASSERT_EQ(ts.size(), 1u);
        hv_txn_t *t = ts[0];
        set_type(t, c.typ);
        hv_mimo_t *m = t->tx_mvin;
        const cfs_id_t old = m->m_cfp->mp_id, eid = m->m_cfp->mp_rev;
        const cfs_id_t nid = test_id(5000 + n++);
        ASSERT_NE(hv_idmap_put(rctx_.jrc_idmap, &old, &nid), nullptr);
        t->tx_flags |= kReplayed | (c.reduced ? kOlder | kDone : 0);
        hv_logreplay_mimo_pass4(&rctx_, t);
        EXPECT_TRUE(same(m->m_cfp->mp_id, nid));
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_UPDATED);
        EXPECT_TRUE(m->m_flags & HV_MIMO_FROM_LIST);
        ov_u64 txid = 0;
        ov_u32 refs = 0;
        int loc = 0;
        EXPECT_EQ(hv_rfloc_getinfo(&nid, &eid, &txid, &refs, &loc) == 0, c.rekeyed);
        EXPECT_EQ(hv_rfloc_getinfo(&old, &eid, &txid, &refs, &loc) == 0, !c.rekeyed);
        // Let the transaction go without a push.
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_remove_mvin(plain_, m);
        }
        m->m_flags |= HV_MIMO_REPLAY_DROPPED;
        t->tx_flags |= kReplayed | kOlder | kDone;
        requeue(ts);
        EXPECT_EQ(hv_clog_process_replay(0), 0);
        EXPECT_EQ(cltxnq_count(), 0u);
    }
}

// A temporary file's delete whose file's earlier operations were all pushed
// and released before the restart: the push that put the file into the
// local namespace marked the delete's record there, under the version id
// the cloud gave the file it came from; the log still has the state and ids
// the delete saw. The replay finds the file in the local namespace under
// either id, or finds the delete's own push already removed it there (4101);
// a file never stored there stays as logged.
TEST_F(ClogReplay, ATemporaryFilesDeleteLoggedBeforeItsFileWentLocalIsMarkedLocal)
{
    enum class Lns { None, Logged, Mapped };
    struct Case {
        const char *name;
        Lns lns;
        bool covered, older;
        ov_u32 state;
        bool remapped, detached;  // detached: the record went with its light push-done
    } cases[] = {
        {"pushed, its copy removed", Lns::None, true, false, HV_MSTATE_LNS, false, false},
        {"pushed, an older push", Lns::None, true, true, HV_MSTATE_LNS, false, true},
        {"unpushed, under the logged ids", Lns::Logged, false, false, HV_MSTATE_LNS, false, false},
        {"unpushed, under the cloud's version id", Lns::Mapped, false, false, HV_MSTATE_LNS, true,
         false},
        {"never stored locally", Lns::None, false, false, HV_MSTATE_TRANSIENT, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const cfs_id_t gid = test_id(7300 + 3 * n), eid = test_id(7301 + 3 * n),
                       neid = test_id(7302 + 3 * n);
        ASSERT_NE(hv_idmap_put(rctx_.jrc_idmap, &eid, &neid), nullptr);
        std::string copy;
        if (c.lns != Lns::None) {
            char dp[HV_DATAPATH_BUFSZ];
            hv_datapath(dp, &gid, c.lns == Lns::Mapped ? &neid : &eid);
            ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_lns_fd, dp, -1), 0);
            copy = std::string(hv_gctx->hvt_lns) + "/" + dp;
            hvtest::write_file(copy, "backup");
        }
        const std::string path = "/plain/~x.tmp";
        hv_log_dfhdr_t df{};
        df.df_cmn.cmn_typ = HV_LOG_DELETE_FILE;
        df.df_cmn.cmn_recver = HV_LOG_DF_VERSION;
        df.df_pfid = plain_->fb_fid;
        df.df_gid = gid;
        df.df_eid = eid;
        df.df_state = HV_MSTATE_TRANSIENT;
        df.df_len = path.size() + 1;
        hv_txn_t *t = made_txn(df, {path}, 960 + n++);
        hv_mimo_t *m = record(t, plain_, "~x.tmp", HV_CFP_FILE, HV_MIMO_DELETE | HV_MIMO_TMPFILE,
                              HV_MSTATE_TRANSIENT, gid, eid);
        if (c.covered)
            cover(t, pushdone(t, HV_LOG_DELETE_FILE, HV_PUSH_LNS), c.older);
        hv_logreplay_reconcile_dfmimo(&rctx_, t);
        if (c.detached) {
            // The light form let the record go with its transaction.
            EXPECT_EQ(t->tx_mvout, nullptr);
            EXPECT_EQ(t->tx_mcount.load(), 0u);
            ov::LockGuard g(&plain_->fb_lock);
            EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
        } else {
            ASSERT_EQ(t->tx_mvout, m);
            EXPECT_EQ(m->m_state, c.state);
            EXPECT_TRUE(same(m->m_cfp->mp_id, gid));
            EXPECT_TRUE(same(m->m_cfp->mp_rev, c.remapped ? neid : eid));
            t->tx_mvout = nullptr;
            t->tx_mcount--;
            m->m_cltxnp = nullptr;
            unlink_free(plain_, m);
        }
        hv_txn_deinit(t);
        if (!copy.empty())
            std::filesystem::remove(copy);
    }
}

// A file's delete logged before the push of the file's upload, that upload
// pushed and released before the restart: the upload's push-done gave the
// delete's record the cloud's ids, which only the id map still holds. The
// record takes them, and the state the push left it in (3 for the version
// the cloud took, 2 when the cloud knows the file but not this version), so
// that its push deletes the cloud's file instead of being reduced as one
// never pushed; with no push since, it stays as logged.
TEST_F(ClogReplay, AFilesDeleteLoggedBeforeItsUploadWasPushedTakesTheCloudsIds)
{
    struct Case {
        const char *name;
        ov_u32 logged;
        bool gid_mapped, eid_mapped;
        ov_u32 state;
    } cases[] = {
        {"a new file, its upload pushed since", HV_MSTATE_TRANSIENT, true, true, HV_MSTATE_DCFS},
        {"a new version, its upload pushed since", HV_MSTATE_UPDATED, false, true, HV_MSTATE_DCFS},
        {"a new file, a later version unpushed", HV_MSTATE_TRANSIENT, true, false,
         HV_MSTATE_UPDATED},
        {"no push since", HV_MSTATE_TRANSIENT, false, false, HV_MSTATE_TRANSIENT},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const cfs_id_t gid = test_id(7400 + 4 * n), eid = test_id(7401 + 4 * n),
                       ngid = test_id(7402 + 4 * n), neid = test_id(7403 + 4 * n);
        if (c.gid_mapped) {
            ASSERT_NE(hv_idmap_put(rctx_.jrc_idmap, &gid, &ngid), nullptr);
        }
        if (c.eid_mapped) {
            ASSERT_NE(hv_idmap_put(rctx_.jrc_idmap, &eid, &neid), nullptr);
        }
        const std::string path = "/plain/B" + std::to_string(n) + ".xlsx";
        hv_log_dfhdr_t df{};
        df.df_cmn.cmn_typ = HV_LOG_DELETE_FILE;
        df.df_cmn.cmn_recver = HV_LOG_DF_VERSION;
        df.df_pfid = plain_->fb_fid;
        df.df_gid = gid;
        df.df_eid = eid;
        df.df_state = c.logged;
        df.df_len = path.size() + 1;
        hv_txn_t *t = made_txn(df, {path}, 980 + n);
        hv_mimo_t *m = record(t, plain_, path.c_str() + strlen("/plain/"), HV_CFP_FILE,
                              HV_MIMO_DELETE, c.logged, gid, eid);
        n++;
        hv_logreplay_reconcile_dfmimo(&rctx_, t);
        ASSERT_EQ(t->tx_mvout, m);
        EXPECT_EQ(m->m_state, c.state);
        EXPECT_TRUE(same(m->m_cfp->mp_id, c.gid_mapped ? ngid : gid));
        EXPECT_TRUE(same(m->m_cfp->mp_rev, c.eid_mapped ? neid : eid));
        if (c.state == HV_MSTATE_DCFS) {
            EXPECT_TRUE(same(m->m_altgid, m->m_cfp->mp_id));
            EXPECT_TRUE(same(m->m_alteid, m->m_cfp->mp_rev));
        }
        EXPECT_TRUE(m->m_flags & HV_MIMO_FROM_LIST);
        t->tx_mvout = nullptr;
        t->tx_mcount--;
        m->m_cltxnp = nullptr;
        unlink_free(plain_, m);
        hv_txn_deinit(t);
    }
}

// ---- light push-done forms ----

// An older upload placed in lost+found, or refused by the cloud (which puts
// it there as well), keeps its ids and state; its record leaves the folder
// when it is released.
TEST_F(ClogReplay, AnOlderUploadPlacedInLostFoundOnlyMarksItAndTheFolder)
{
    int n = 0;
    for (const ov_u32 rc : {(ov_u32)HV_PUSH_LOSTFOUND, 0x5000u, 0x5fffu}) {
        SCOPED_TRACE(rc);
        std::vector<hv_txn_t *> ts = copied(1, n++);
        hv_txn_t *t = ts[0];
        cover(t, pushdone(t, HV_LOG_UPLOAD_FILE, rc), true);
        plain_->fb_cdonetxid = 0;
        hv_mimo_t *m = t->tx_mvin;
        const cfs_id_t gid = m->m_cfp->mp_id, eid = m->m_cfp->mp_rev;
        hv_logreplay_mimo_pass4(&rctx_, t);
        EXPECT_TRUE(t->tx_flags & HV_TXN_LOSTFOUND);
        EXPECT_EQ(plain_->fb_cdonetxid, t->tx_oid);
        EXPECT_EQ(t->tx_mvin, m);
        EXPECT_EQ(mvins(), 1u);
        EXPECT_TRUE(same(m->m_cfp->mp_id, gid));
        EXPECT_TRUE(same(m->m_cfp->mp_rev, eid));
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_TRANSIENT);
        requeue(ts);
        EXPECT_EQ(hv_clog_process_replay(0), 0);
        // Placed in lost+found: its record leaves the folder and it is released.
        EXPECT_EQ(mvins(), 0u);
        EXPECT_EQ(cltxnq_count(), 0u);
    }
}

TEST_F(ClogReplay, AnOlderUploadUnderAClashNameTakesTheNewIdsAndTheClashName)
{
    commit("c.txt", "clash", 1);
    std::vector<hv_txn_t *> ts = gather(false);
    ASSERT_EQ(ts.size(), 1u);
    hv_txn_t *t = ts[0];
    hv_mimo_t *m = t->tx_mvin;
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    ASSERT_NE(mkfile(plain_, "c.txt", ogid, oeid), nullptr);
    const cfs_id_t ngid = test_id(8001), neid = test_id(8002);
    cover(t, pushdone(t, HV_LOG_UPLOAD_FILE, HV_PUSH_SUCCESS_NMCLASH, &ngid, &neid), true);
    hv_logreplay_mimo_pass4(&rctx_, t);
    EXPECT_TRUE(same(m->m_cfp->mp_id, ngid));
    EXPECT_TRUE(same(m->m_cfp->mp_rev, neid));
    EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_DCFS);
    const std::string clash = "c.txt.exists." + hvtest::md5_hex("/plain/c.txt");
    EXPECT_EQ(std::string(m->m_cfp->mp_name), clash);
    EXPECT_FALSE(t->tx_flags & HV_TXN_FULLUPLOAD);
    // The group map leads the old ids to the new ones.
    cfs_id_t g = ogid, e{};
    ov_u64 seq = 0;
    EXPECT_TRUE(hv_get_latest_gid_from_gmap(&ogid, &g, &e, &seq, 0));
    EXPECT_TRUE(same(g, ngid));
    EXPECT_TRUE(same(e, neid));
    // The file buffer now answers under the new id and the new name.
    hv_gbuf_t *gb = hv_getgb_bygid(&ngid, nullptr, 0, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(gb, nullptr);
    ASSERT_NE(gb->gb_path, nullptr);
    EXPECT_EQ(std::string(gb->gb_path), clash);
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    files_.push_back(ngid);
    requeue(ts);
    EXPECT_EQ(hv_clog_process_replay(0), 0);
}

TEST_F(ClogReplay, AnOlderPartlyCachedUploadThatSucceededIsMarkedFull)
{
    std::vector<hv_txn_t *> ts = copied(2);
    for (int i = 0; i < 2; i++) {
        hv_txn_t *t = ts[i];
        t->tx_mvin->m_ctyp = i == 0 ? 1 : 3;
        const cfs_id_t ng = test_id(9000 + i), ne = test_id(9100 + i);
        cover(t, pushdone(t, HV_LOG_UPLOAD_FILE, HV_PUSH_SUCCESS, &ng, &ne), true);
        hv_logreplay_mimo_pass4(&rctx_, t);
        EXPECT_EQ((t->tx_flags & HV_TXN_FULLUPLOAD) != 0, i == 0) << i;
        EXPECT_TRUE(same(t->tx_mvin->m_cfp->mp_id, ng));
    }
    requeue(ts);
    EXPECT_EQ(hv_clog_process_replay(0), 0);
}

// A covered create-folder older than the last push, by its push result: in
// lost+found (placed there, or refused), kept in the local namespace
// (detached from its transaction), or pushed under the cloud's id and, for a
// clash, the cloud's name.
TEST_F(ClogReplay, AnOlderCreateFolderTakesItsPushResultInLightForm)
{
    struct Case {
        ov_u32 state, rc;
        ov_u32 txflags;
        bool detached;
    } cases[] = {
        {HV_MSTATE_TRANSIENT, HV_PUSH_LOSTFOUND, HV_TXN_LOSTFOUND, false},
        {HV_MSTATE_LNS, HV_PUSH_LOSTFOUND, HV_TXN_LOSTFOUND | HV_TXN_KEPT_LNS, true},
        // Refused: placed in lost+found as well, with no cloud id to take.
        {HV_MSTATE_TRANSIENT, 0x5000, HV_TXN_LOSTFOUND, false},
        {HV_MSTATE_TRANSIENT, HV_PUSH_LNS, HV_TXN_KEPT_LNS, true},
        {HV_MSTATE_TRANSIENT, HV_PUSH_SUCCESS, 0, false},
        {HV_MSTATE_TRANSIENT, HV_PUSH_SUCCESS_NMCLASH, 0, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.rc));
        const std::string name = "d" + std::to_string(n);
        const cfs_id_t fid = test_id(6000 + n), nfid = test_id(6100 + n);
        // The folder has no buffer: the id map knows its cloud id.
        ASSERT_NE(hv_idmap_put(rctx_.jrc_idmap, &fid, &nfid), nullptr);
        hv_log_cdhdr_t cd{};
        cd.cd_cmn.cmn_typ = HV_LOG_CREATE_DIR;
        cd.cd_cmn.cmn_recver = HV_LOG_CD_VERSION;
        cd.cd_pfid = plain_->fb_fid;
        cd.cd_fid = fid;
        cd.cd_count = 1;
        const std::string path = "/plain/" + name;
        cd.cd_len = path.size() + 1;
        hv_txn_t *t = made_txn(cd, {path}, 900 + n++);
        hv_mimo_t *m =
            record(t, plain_, name.c_str(), HV_CFP_DIR, HV_MIMO_CREATE, c.state, fid, cfs_id_t{});
        hv_txn_t *pd =
            pushdone(t, HV_LOG_CREATE_DIR, c.rc, hv_push_cancelled(c.rc) ? nullptr : &nfid);
        cover(t, pd, true);
        plain_->fb_cdonetxid = 0;
        hv_logreplay_mimo_pass4(&rctx_, t);
        EXPECT_EQ(t->tx_flags & (HV_TXN_LOSTFOUND | HV_TXN_KEPT_LNS), c.txflags);
        EXPECT_EQ(t->tx_mvin == nullptr, c.detached);
        EXPECT_EQ(t->tx_mcount.load(), c.detached ? 0u : 1u);
        EXPECT_EQ(plain_->fb_cdonetxid, t->tx_oid);
        if (c.rc == HV_PUSH_SUCCESS || c.rc == HV_PUSH_SUCCESS_NMCLASH) {
            EXPECT_TRUE(same(m->m_cfp->mp_id, nfid));
            EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_DCFS);
            const std::string want =
                c.rc == HV_PUSH_SUCCESS ? name : name + ".exists." + hvtest::md5_hex(path);
            EXPECT_EQ(std::string(m->m_cfp->mp_name), want);
        } else {
            EXPECT_TRUE(same(m->m_cfp->mp_id, fid));
        }
        t->tx_mvin = nullptr;
        unlink_free(plain_, m);
        hv_txn_deinit(t);
    }
}

// A file renamed from the cloud into the local namespace, pushed as an
// upload that the cloud kept local (4101), after its source folder was
// deleted: the move-out goes, the move-in is still detached.
TEST_F(ClogReplay, ACloudToLocalRenameFromADeletedFolderDropsTheMoveOut)
{
    cfs_id_t sfid = test_id(7100);
    hv_fbuf_t *src = env_.add(env_.rootfb(), "src", 103, 0, &sfid, true);
    ASSERT_NE(src, nullptr);
    const cfs_id_t gid = test_id(7001), eid = test_id(7002);
    hv_txn_t *t = rename_txn(sfid, "/src/x.txt", plain_->fb_fid, "/plain/~x.tmp", gid, eid, 950);
    hv_mimo_t *out = record(t, src, "x.txt", HV_CFP_FILE, HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT,
                            HV_MSTATE_DCFS, gid, eid);
    hv_mimo_t *in =
        record(t, plain_, "~x.tmp", HV_CFP_FILE,
               HV_MIMO_RENAME_IN | HV_MIMO_TMPFILE | HV_MIMO_MV_TO_LNS, HV_MSTATE_DCFS, gid, eid);
    out->m_ctyp = 3;
    in->m_ctyp = 2;
    t->tx_flags |= HV_TXN_RF_CNS2LNS;
    cover(t, pushdone(t, HV_LOG_UPLOAD_FILE, HV_PUSH_LNS), true);
    src->fb_flags.fetch_or(HV_FB_USER_DELETED);
    hv_logreplay_uf_pdlite(&rctx_, t);
    src->fb_flags.fetch_and(~HV_FB_USER_DELETED);
    EXPECT_TRUE(t->tx_flags & HV_TXN_KEPT_LNS);
    EXPECT_EQ(t->tx_mvout, nullptr);
    EXPECT_EQ(t->tx_mvin, nullptr);
    EXPECT_EQ(t->tx_mcount.load(), 0u);
    {
        ov::LockGuard g(&src->fb_lock);
        EXPECT_EQ(src->fb_mvout.m_count, 0u);
    }
    // The move-in stays on its folder, in the local namespace.
    EXPECT_EQ(mvins(), 1u);
    EXPECT_EQ(in->m_state, (ov_u32)HV_MSTATE_LNS);
    EXPECT_EQ(in->m_ctyp, 2u);
    EXPECT_EQ(plain_->fb_cdonetxid, t->tx_oid);
    unlink_free(plain_, in);
    hv_txn_deinit(t);
}

}  // namespace
