// The attach phase of the start-up replay on the folder cache of the rebuild
// tests: PUSHDONE records consumed (cached, their id changes mapped, hung on
// or dropped), change records parked under an old folder id and handed to
// the folder's new id at pass 2 or pass 3, and the failure path that takes
// every attached transaction off the cloud log's list again.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_jtest_util.h"
#include "hv_jwrite.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_reflect_env.h"
#include "hv_replay.h"
#include "hv_rrebuild.h"

namespace {

using hvjimage::Op;
using hvrtest::ReflectEnv;

bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

cfs_id_t cid(ov_u64 n) { return hvcfflimage::cloud_id(n); }
cfs_id_t lid(ov_u64 ino)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, HV_LOCAL_ID_MARK, ino);
    return id;
}

std::string text(const cfs_id_t &id)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, b);
}

std::vector<hv_mimo_t *> list_of(hv_mimohd_t *hd)
{
    std::vector<hv_mimo_t *> out;
    hv_mimo_t *head = hv_mimohd_node(hd);
    for (hv_mimo_t *m = head->m_ftnext; m != head; m = m->m_ftnext)
        out.push_back(m);
    return out;
}

class AttachTest : public ReflectEnv {
protected:
    void SetUp() override
    {
        ReflectEnv::SetUp();
        hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 8), c(HV_JOURNAL_TYPE_CLOG, 24);
        hv_journal_t **js[] = {&ul_, &cl_};
        for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
            const bool ulog = i == HV_JOURNAL_ULOG;
            const std::string p = dir_ / (ulog ? "ulog" : "clog");
            ASSERT_EQ((ulog ? u : c).save(p), 0);
            int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            hv_jcfg_t cfg = hvjtest::make_cfg(ulog, (ulog ? u : c).length());
            int replay = 1, err = 0;
            *js[i] = hv_journal_init(fd, hvjtest::S, &cfg, &replay, &err);
            ASSERT_NE(*js[i], nullptr) << err;
        }
        ASSERT_EQ(hv_journal_replay_init(&r_, ul_, cl_, hvjtest::S), 0);
        hv_gctx->hvt_rctxp = r_;
    }
    void TearDown() override
    {
        // The transactions and what is still parked go with the context.
        {
            ov::LockGuard g(&cl_->joe_txlk);
            while (cl_->joe_txns.pop_front() != nullptr) {
            }
        }
        // Records in cached folders go as a release takes them: out of their
        // folder, then freed.
        for (hv_txn_t *t : owned_) {
            for (hv_mimo_t **slot : {&t->tx_mvin, &t->tx_mvout}) {
                hv_mimo_t *m = *slot;
                if (m == nullptr || (m->m_flags & (HV_MIMO_UNLINKED | HV_MIMO_REPLAY_DROPPED)))
                    continue;
                hv_fbuf_t *fb = hv_findfb_byfid(&m->m_pfid);
                {
                    ov::LockGuard g(&fb->fb_lock);
                    if (hv_mimo_is_mvin(m))
                        hv_mimo_remove_mvin(fb, m);
                    else
                        hv_mimo_remove_mvout(fb, m);
                }
                hv_mimo_put(m);
                *slot = nullptr;
            }
        }
        hv_journal_replay_deinit(r_);
        hv_journal_do_deinit(ul_);
        hv_journal_do_deinit(cl_);
        ReflectEnv::TearDown();
    }

    Op upload(const cfs_id_t &pfid, const std::string &path)
    {
        Op o;
        o.type = HV_LOG_UPLOAD_FILE;
        o.pfid = pfid;
        o.gid = cid(900 + owned_.size());
        o.eid = cid(950 + owned_.size());
        o.state = 1;
        o.ctyp = 3;
        o.path = path;
        return o;
    }
    // A rebuilt cloud-log transaction in REPLAYQ, owned by the context.
    hv_txn_t *queued(const Op &op, ov_u64 id)
    {
        hv_txn_t *t = hvrtest::rebuilt(op, id);
        t->tx_id = id;
        t->tx_joe = cl_;
        t->tx_flags |= HV_TXN_REPLAYED;
        hv_txnq_enqueue(&r_->jrc_txnq, t, 0);
        owned_.push_back(t);
        return t;
    }
    hv_txn_t *queued_pushdone(const hvjimage::PushDone &p, ov_u64 id)
    {
        hvjimage::Bytes b = hvjimage::pushdone_payload(p);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        t->tx_logdata = static_cast<ov_u8 *>(malloc(b.size()));
        memcpy(t->tx_logdata, b.data(), b.size());
        t->tx_loglen = b.size();
        t->tx_id = id;
        t->tx_nsect = 1;
        t->tx_joe = cl_;
        hv_txnq_enqueue(&r_->jrc_txnq, t, 0);
        return t;
    }
    std::vector<hv_txn_t *> attached()
    {
        std::vector<hv_txn_t *> out;
        ov::LockGuard g(&cl_->joe_txlk);
        for (hv_txn_t &t : cl_->joe_txns)
            out.push_back(&t);
        return out;
    }
    ov_u32 queue_count()
    {
        ov::LockGuard g(&r_->jrc_txnq.txq_lk);
        return r_->jrc_txnq.txq_cnt;
    }
    hv_jdata_t &cl() { return r_->jrc_jd[HV_JOURNAL_CLOG]; }

    hvtest::TempDir dir_;
    hv_journal_t *ul_ = nullptr, *cl_ = nullptr;
    hv_jrctx_t *r_ = nullptr;
    std::vector<hv_txn_t *> owned_;
};

// A folder made locally and pushed under a cloud id: a record parked under
// the local id before the PUSHDONE goes in at once (pass 2), one parked
// after it at pass 3, both under the cloud id and in transaction order.
TEST_F(AttachTest, RecordsParkedUnderALocalIdGoToTheCloudIdAtPassTwoOrThree)
{
    const cfs_id_t local = lid(4242), cloud = cid(61);
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "N", 31, 0, &cloud);
    ASSERT_NE(fb, nullptr);
    r_->jrc_idmap = hv_idmap_init(2);
    hvtest::LogCapture cap;

    hv_txn_t *before = queued(upload(local, "/N/a.txt"), 7);
    ASSERT_EQ(hv_logreplay_mimo_pass1(before), 0);
    ASSERT_NE(before->tx_mvin->m_flags & HV_MIMO_UNLINKED, 0u);
    ASSERT_EQ(hv_journal_replay_unresolve_mimo(r_, before), 0);
    EXPECT_TRUE(has(cap.text(), "clog txn - 7:7 has unresolved MIMOs")) << cap.text();
    EXPECT_TRUE(has(cap.text(), "Added temporary fbuf with fid: " + text(local) +
                                    " to replay context fid bucket\n"))
        << cap.text();
    EXPECT_TRUE(list_of(&fb->fb_mvin).empty());

    // The PUSHDONE of the folder's creation.
    ASSERT_EQ(hv_journal_replay_resolve_mimo(r_, &local, &cloud), 0);
    EXPECT_EQ(list_of(&fb->fb_mvin), std::vector<hv_mimo_t *>{before->tx_mvin});
    EXPECT_EQ(hv_cfs_id_compare(&before->tx_mvin->m_pfid, &cloud), 0);
    EXPECT_EQ(before->tx_mvin->m_flags & HV_MIMO_UNLINKED, 0u);
    EXPECT_EQ(before->tx_mcount.load(), 1u);

    hv_txn_t *after = queued(upload(local, "/N/b.txt"), 8);
    ASSERT_EQ(hv_logreplay_mimo_pass1(after), 0);
    ASSERT_EQ(hv_journal_replay_unresolve_mimo(r_, after), 0);
    EXPECT_EQ(list_of(&fb->fb_mvin).size(), 1u);
    // The temporary buffer of the local id carries both marks.
    hv_fid_bkt_t *b = hv_journal_replay_fid_hash(r_, &local);
    {
        ov::WriteGuard g(&b->hv_rwlock);
        hv_fbuf_t *tmp = hv_journal_replay_find_fbuf(b, &local);
        ASSERT_NE(tmp, nullptr);
        EXPECT_EQ(tmp->fb_flags.load() & HV_FB_REPLAY_MASK,
                  HV_FB_REPLAY_TEMP | HV_FB_REPLAY_RESOLVED);
        EXPECT_EQ(tmp->fb_mvin.m_count, 1u);
        ov_unlock(&tmp->fb_lock);
    }

    hv_journal_replay_resolve_all(r_);
    EXPECT_EQ(list_of(&fb->fb_mvin), (std::vector<hv_mimo_t *>{before->tx_mvin, after->tx_mvin}));
    EXPECT_EQ(hv_cfs_id_compare(&after->tx_mvin->m_pfid, &cloud), 0);
    EXPECT_EQ(after->tx_mcount.load(), 1u);
    EXPECT_TRUE(has(cap.text(), "clog replay - gen: 1 - attach phase, pass 3")) << cap.text();
}

// An id change seen before anything is parked under the old id: a temporary
// buffer marks it, and what is parked later still finds the new id.
TEST_F(AttachTest, AnIdChangeWithNothingParkedYetLeavesAMarkedTemporaryBuffer)
{
    const cfs_id_t local = lid(777), cloud = cid(62);
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "M", 32, 0, &cloud);
    ASSERT_NE(fb, nullptr);
    r_->jrc_idmap = hv_idmap_init(1);
    hvtest::LogCapture cap;
    ASSERT_EQ(hv_journal_replay_resolve_mimo(r_, &local, &cloud), 0);
    EXPECT_TRUE(has(cap.text(), "Added temporary fbuf with fid: " + text(local) +
                                    " to replay context fid bucket-1"))
        << cap.text();
    hv_txn_t *t = queued(upload(local, "/M/c.txt"), 9);
    ASSERT_EQ(hv_logreplay_mimo_pass1(t), 0);
    ASSERT_EQ(hv_journal_replay_unresolve_mimo(r_, t), 0);
    hv_journal_replay_resolve_all(r_);
    EXPECT_EQ(list_of(&fb->fb_mvin), std::vector<hv_mimo_t *>{t->tx_mvin});
}

// A folder made locally, pushed under a cloud id and released, with uploads
// into it logged before and after the push's PUSHDONE: the attach parks
// both under the local id and puts the first in at the PUSHDONE (pass 2),
// the second at pass 3, both under the cloud id; both are attached and
// reconciled, and nothing is left for a push-done.
TEST_F(AttachTest, UploadsIntoAFolderPushedUnderANewIdAreAttachedUnderTheCloudId)
{
    const cfs_id_t local = lid(5150), cloud = cid(65);
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "Q", 34, 0, &cloud);
    ASSERT_NE(fb, nullptr);
    cl().jd_cutx_id = 10;  // the folder's creation
    cl().jd_yptx_id = 10;
    cl().jd_nidchg = 2;
    hv_txn_t *before = queued(upload(local, "/Q/a.txt"), 11);
    hvjimage::PushDone p;
    p.txid = 10;
    p.otxid = 10;
    p.ptyp = HV_LOG_CREATE_DIR;
    p.ids[4] = local;
    p.ids[6] = cloud;
    queued_pushdone(p, 12);
    hv_txn_t *after = queued(upload(local, "/Q/b.txt"), 14);
    hvtest::LogCapture cap;
    ov_u32 count = 0;
    ASSERT_EQ(hv_journal_replay_attach_clog(r_, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(attached(), (std::vector<hv_txn_t *>{before, after}));
    for (hv_txn_t *t : {before, after}) {
        EXPECT_EQ(t->tx_flags & (HV_TXN_ATTACHED | HV_TXN_RECONCILED),
                  HV_TXN_ATTACHED | HV_TXN_RECONCILED)
            << t->tx_id;
        EXPECT_EQ(t->tx_flags & (HV_TXN_PUSHDONE | HV_TXN_INREPLAY | HV_TXN_COMPLETED), 0u)
            << t->tx_id;
        EXPECT_EQ(hv_cfs_id_compare(&t->tx_mvin->m_pfid, &cloud), 0) << t->tx_id;
        EXPECT_EQ(t->tx_mcount.load(), 1u) << t->tx_id;
    }
    EXPECT_EQ(list_of(&fb->fb_mvin), (std::vector<hv_mimo_t *>{before->tx_mvin, after->tx_mvin}));
    const std::string log = cap.text();
    EXPECT_TRUE(has(log, "Resolving MIMOs as part of local to CFS fid change from " + text(local) +
                             " -> " + text(cloud) + ", at PUSHDONE record of txn - 10:10"))
        << log;
    // The first went in at the PUSHDONE, before pass 3 began.
    const ov_size pass3 = log.find("attach phase, pass 3");
    ASSERT_NE(pass3, std::string::npos);
    EXPECT_LT(log.find("Resolving MIMOs"), pass3);
    EXPECT_TRUE(has(log, "clog txn - 14:14 has unresolved MIMOs")) << log;
    EXPECT_TRUE(has(log, "clog replay - gen: 1 - attach phase, pass 5 skipped.")) << log;
    EXPECT_EQ(queue_count(), 2u);  // REPLAYQ is handed to the cloud log's start
}

// An upload logged in the user log before its parent folder's push and moved
// by this start: attached under the folder's cloud id, then patched and
// appended, it reaches the cloud log with the cloud id as its parent.
TEST_F(AttachTest, AMovedUploadReachesTheCloudLogWithItsParentsCloudId)
{
    const cfs_id_t local = lid(6006), cloud = cid(66);
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "U", 35, 0, &cloud);
    ASSERT_NE(fb, nullptr);
    cl().jd_cutx_id = 10;
    cl().jd_yptx_id = 10;
    cl().jd_nidchg = 2;
    hvjimage::PushDone p;
    p.txid = 10;
    p.otxid = 10;
    p.ptyp = HV_LOG_CREATE_DIR;
    p.ids[4] = local;
    p.ids[6] = cloud;
    queued_pushdone(p, 11);
    // The moved one: the build numbered it 12 at the cloud log's logical 0.
    hv_txn_t *up = queued(upload(local, "/U/m.txt"), 12);
    up->tx_oid = 30;
    up->tx_off = 0;
    up->tx_nsect = 1;
    up->tx_flags = HV_TXN_REPLAYED;
    r_->jrc_wbufsz = r_->jrc_wsz = hvjtest::S;
    r_->jrc_wbuf = static_cast<ov_u8 *>(ov_aligned_zmalloc(hvjtest::S, hvjtest::S));
    r_->jrc_noff = 0;
    ov_u32 count = 0;
    ASSERT_EQ(hv_journal_replay_attach_clog(r_, &count), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(hv_journal_replay_patch(r_, up), 0);
    ASSERT_EQ(hv_journal_replay_append_clog(r_, up), 0);
    EXPECT_EQ(r_->jrc_noff, (ov_off)hvjtest::S);
    EXPECT_EQ(up->tx_flags & 0x8007u, 0x8007u);

    std::vector<ov_u8> file = hvjtest::read_bytes(dir_ / "clog");
    hv_jrechdr_t rh;
    memcpy(&rh, file.data() + hvjtest::S, sizeof(rh));
    EXPECT_EQ(rh.rhdr_txid, 12u);
    EXPECT_EQ(rh.rhdr_otxid, 30u);
    EXPECT_EQ(rh.rhdr_src, HV_JREC_SRC_REPLAY);
    hv_log_ufhdr_t uf;
    memcpy(&uf, file.data() + hvjtest::S + HV_JRECHDR_SIZE, sizeof(uf));
    EXPECT_EQ(text(uf.uf_pfid), text(cloud));
}

// A transaction older than the youngest push and covered by no PUSHDONE is
// reduced: marked done, its records taken off their folder at pass 5.
TEST_F(AttachTest, AReducedTransactionLosesItsRecordsAtPassFive)
{
    cl().jd_yptx_id = 16;
    hv_txn_t *t = queued(upload(cid(50), "/P/r.txt"), 15);
    hvtest::LogCapture cap;
    ov_u32 count = 0;
    ASSERT_EQ(hv_journal_replay_attach_clog(r_, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(t->tx_flags & (HV_TXN_INREPLAY | HV_TXN_COMPLETED | HV_TXN_ATTACHED),
              HV_TXN_INREPLAY | HV_TXN_COMPLETED | HV_TXN_ATTACHED);
    EXPECT_NE(t->tx_mvin->m_flags & HV_MIMO_REPLAY_DROPPED, 0u);
    EXPECT_TRUE(list_of(&p_->fb_mvin).empty());
    const std::string log = cap.text();
    EXPECT_TRUE(has(log, "Replay found a reduced txn (")) << log;
    EXPECT_TRUE(has(log, ") - 15:15")) << log;
    EXPECT_TRUE(has(log, "clog replay - gen: 1 - attach phase, pass 5\n")) << log;
}

// A transaction the cloud log retired without a push has a PUSHDONE that
// says so. It is no push: the transaction is attached to be decided again,
// not covered, not counted as reduced, and nothing is cached or mapped.
TEST_F(AttachTest, ARetiredTransactionsPushdoneIsPassedOver)
{
    hv_txn_t *t = queued(upload(cid(50), "/P/r.txt"), 15);
    hvjimage::PushDone p;
    p.txid = 15;
    p.otxid = 15;
    p.ptyp = HV_LOG_UPLOAD_FILE;
    p.req[0].rcode = HV_LOG_PD_RETIRED;
    queued_pushdone(p, 16);
    hvtest::LogCapture cap;
    ov_u32 count = 0;
    ASSERT_EQ(hv_journal_replay_attach_clog(r_, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(queue_count(), 1u);  // the transaction; its PUSHDONE is gone
    EXPECT_EQ(t->tx_flags & (HV_TXN_PUSHDONE | HV_TXN_COMPLETED | HV_TXN_INREPLAY), 0u);
    EXPECT_EQ(t->tx_priv, nullptr);
    EXPECT_EQ(t->tx_mvin->m_flags & HV_MIMO_REPLAY_DROPPED, 0u);
    {
        ov::LockGuard g(&cl_->joe_txlk);
        EXPECT_EQ(cl_->joe_precidx, 0u);
    }
    EXPECT_EQ(r_->jrc_idmap, nullptr);
    const std::string log = cap.text();
    EXPECT_FALSE(has(log, "is covered by PUSHDONE")) << log;
    EXPECT_FALSE(has(log, "Replay found a reduced txn")) << log;
}

// PUSHDONE records of transactions already released: cached, their id
// changes mapped, then freed; nothing is attached.
TEST_F(AttachTest, PushdonesOfReleasedTransactionsAreCachedMappedAndDropped)
{
    cl().jd_cutx_id = 20;
    cl().jd_yptx_id = 20;
    cl().jd_nidchg = 3;
    hvjimage::PushDone p;
    p.txid = 20;
    p.otxid = 12;
    p.ptyp = HV_LOG_UPLOAD_FILE;
    p.ids[4] = cid(70);  // group id
    p.ids[5] = cid(71);  // entry id
    p.ids[6] = cid(80);
    p.ids[7] = cid(81);
    p.req[0].id = "r1";
    p.req[0].rcode = 4096;
    queued_pushdone(p, 21);
    hvtest::LogCapture cap;
    ov_u32 count = 99;
    ASSERT_EQ(hv_journal_replay_attach_clog(r_, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(queue_count(), 0u);
    EXPECT_TRUE(attached().empty());
    ASSERT_NE(r_->jrc_idmap, nullptr);
    const cfs_id_t o4 = cid(70), o5 = cid(71);
    const cfs_id_t *n4 = hv_idmap_get(r_->jrc_idmap, &o4, 0);
    const cfs_id_t *n5 = hv_idmap_get(r_->jrc_idmap, &o5, 0);
    ASSERT_NE(n4, nullptr);
    ASSERT_NE(n5, nullptr);
    EXPECT_EQ(text(*n4), text(cid(80)));
    EXPECT_EQ(text(*n5), text(cid(81)));
    {
        ov::LockGuard g(&cl_->joe_txlk);
        ASSERT_EQ(cl_->joe_precidx, 1u);
        const hv_jprec_t &e = cl_->joe_prec[0];
        EXPECT_EQ(e.jpr_txid, 20u);
        EXPECT_EQ(e.jpr_otxid, 12u);
        EXPECT_EQ(e.jpr_pdtxid, 21u);
        EXPECT_EQ(e.jpr_ptyp, (ov_u32)HV_LOG_UPLOAD_FILE);
    }
    const std::string log = cap.text();
    EXPECT_TRUE(has(log, "clog replay - gen: 1 - attach phase, pass 0")) << log;
    EXPECT_TRUE(has(log, "clog replay - gen: 1 - attach phase, pass 5 skipped.")) << log;
    EXPECT_FALSE(has(log, "is covered by PUSHDONE")) << log;
}

// A PUSHDONE of an unreleased transaction that REPLAYQ does not hold: a
// WARNING, and it is dropped as one of a released transaction.
TEST_F(AttachTest, APushdoneWhosePushedTransactionIsMissingIsDroppedWithAWarning)
{
    cl().jd_cutx_id = 4;
    cl().jd_yptx_id = 30;
    hvjimage::PushDone p;
    p.txid = 30;
    p.otxid = 14;
    p.ptyp = HV_LOG_DELETE_FILE;
    queued_pushdone(p, 31);
    hvtest::LogCapture cap;
    ov_u32 count = 99;
    ASSERT_EQ(hv_journal_replay_attach_clog(r_, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(queue_count(), 0u);
    EXPECT_TRUE(has(cap.text(), "WARN") &&
                has(cap.text(), "PUSHDONE txn: 31 names txn - 30:14 which is not in REPLAYQ; "
                                "dropping it"))
        << cap.text();
}

// A failure after transactions were attached takes them all off the cloud
// log's list again; they stay in REPLAYQ for the context to free.
TEST_F(AttachTest, AFailedRebuildOrReincarnationUndoDetachesEverything)
{
    const cfs_id_t local = lid(31337), gone = cid(63), cloud = cid(64);
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "K", 33, 0, &cloud);
    ASSERT_NE(fb, nullptr);
    struct Case {
        const char *what;
        bool bad_path;
        int err;
        const char *line;
    } cases[] = {
        {"a record whose path is refused", true, EINVAL, nullptr},
        {"a reincarnation undo that cannot find its folder list", false, ENOENT,
         "Replay reinc undo of "},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        hv_txn_t *t = queued(upload(local, "/K/a.txt"), 40);
        if (cs.bad_path) {
            queued(upload(local, "/K/../b.txt"), 41);
        } else {
            cl().jd_yptx_id = 40;
            cl().jd_nidchg = 1;
            hvjimage::PushDone p;
            p.txid = 40;
            p.otxid = 40;
            p.ptyp = HV_LOG_RENAME_FILE;
            p.ids[1] = gone;  // the old destination folder, not cached
            p.ids[3] = cloud;
            queued_pushdone(p, 41);
        }
        hvtest::LogCapture cap;
        ov_u32 count = 99;
        EXPECT_EQ(hv_journal_replay_attach_clog(r_, &count), cs.err);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(attached().empty());
        EXPECT_EQ(t->tx_flags & HV_TXN_ATTACHED, 0u);
        EXPECT_TRUE(has(cap.text(), "Attaching txn -40:40 to clog")) << cap.text();
        if (cs.line != nullptr) {
            EXPECT_TRUE(has(cap.text(), std::string(cs.line) + text(gone) + " -> " + text(cloud) +
                                            " failed while processing PUSHDONE record of txn - "
                                            "40:40"))
                << cap.text();
        }
        // Start again with an empty queue.
        hv_journal_replay_deinit(r_);
        r_ = nullptr;
        owned_.clear();
        ASSERT_EQ(hv_journal_replay_init(&r_, ul_, cl_, hvjtest::S), 0);
        hv_gctx->hvt_rctxp = r_;
    }
}

}  // namespace
