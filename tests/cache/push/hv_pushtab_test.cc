// The operation table's rows and the cloud-log dispatch: which types are
// pushed, what each result counts, and the vain uploads' local outcome.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hv_cdlog.h"
#include "hv_mimo.h"
#include "hv_nslog_rows.h"
#include "hv_push_env.h"

namespace {

using hvptest::PushEnv;

bool same_row(const hv_logsw_t &a, const hv_logsw_t &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// Which slots of a row are filled, as a 9-character mask ("x" filled).
std::string mask(const hv_logsw_t &r)
{
    std::string s;
    s += r.log_precommit ? 'x' : '-';
    s += r.log_len ? 'x' : '-';
    s += r.log_format ? 'x' : '-';
    s += r.log_postcommit_phase0 ? 'x' : '-';
    s += r.log_postcommit_phase1 ? 'x' : '-';
    s += r.log_unlock ? 'x' : '-';
    s += r.log_deinit ? 'x' : '-';
    s += r.log_undo ? 'x' : '-';
    s += r.log_save_recvry_info ? 'x' : '-';
    return s;
}

TEST(PushTable, ThirteenRowsWithTheSlotsOfTheirTypes)
{
    static_assert(sizeof(ulogsw) / sizeof(ulogsw[0]) == 13);
    const char *want[13] = {
        "---------",                            // none
        "xxx-xxx-x",                            // upload
        "xxx-xxxx-",                            // create folder: the only undo
        "xxx-xxx--",                            // delete file
        "xxx-xxx--",                            // delete folder
        "xxxxxxx--",                            // rename file: the only phase 0
        "xxx-xxx--",                            // rename folder
        "---------", "---------", "---------",  // PUSHDONE, DONE, UNDO
        "xxx-xxx-x", "xxx-xxx-x", "xxx-xxx-x",  // the other upload types
    };
    for (int r = 0; r < 13; r++)
        EXPECT_EQ(mask(ulogsw[r]), want[r]) << "row " << r;
    for (int r : {10, 11, 12})
        EXPECT_TRUE(same_row(ulogsw[r], ulogsw[1])) << "row " << r;
    EXPECT_EQ(ulogsw[1].log_precommit, hv_log_precommit_upload_file);
    EXPECT_EQ(ulogsw[1].log_save_recvry_info, hv_log_save_recvry_info_upload_file);
    EXPECT_EQ(ulogsw[2].log_undo, hv_log_undo_create_folder);
    EXPECT_EQ(ulogsw[5].log_postcommit_phase0, hv_log_postcommit0_rename_file);
}

// ---- dispatch ----

class Dispatch : public PushEnv {
protected:
    void TearDown() override
    {
        for (hv_txn_t *t : txns_)
            hv_txn_deinit(t);
        PushEnv::TearDown();
    }
    hv_txn_t *txn(ov_u32 type)
    {
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        t->tx_loglen = sizeof(hv_log_ufhdr_t);
        t->tx_logdata = static_cast<ov_u8 *>(calloc(1, t->tx_loglen));
        memcpy(t->tx_logdata, &type, sizeof(type));
        txns_.push_back(t);
        return t;
    }
    std::vector<hv_txn_t *> txns_;
};

// The counter of each pushed type, by type.
ov_u64 counter(const hv_txstat_t &s, ov_u32 type)
{
    switch (type) {
    case 1: return s.tx_mkfile;
    case 2: return s.tx_mkdir;
    case 3: return s.tx_rmfile;
    case 4: return s.tx_rmdir;
    case 5: return s.tx_mvfile;
    case 6: return s.tx_mvdir;
    case 10: return s.tx_dufile;
    case 11: return s.tx_uvfile;
    case 12: return s.tx_duvfile;
    }
    return ~0ull;
}

thread_local ov_u32 g_answer;
thread_local int g_calls;
ov_u32 answer(hv_txn_t * /*t*/)
{
    g_calls++;
    return g_answer;
}

TEST_F(Dispatch, RecordsThatAreNeverPushedGiveZeroAndCountNothing)
{
    for (ov_u32 type : {0u, 7u, 8u, 9u, 13u}) {
        hv_clog_set_entry(type <= HV_LOG_TYPE_MAX ? type : 0, answer);
        g_calls = 0;
        hv_txstat_t s{};
        EXPECT_EQ(hv_clog_do_process(txn(type), &s), 0u) << type;
        EXPECT_EQ(g_calls, 0) << type;
        hv_txstat_t zero{};
        EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0) << type;
    }
}

TEST_F(Dispatch, EachTypeCountsItsOwnCounterUnlessTheResultIsARetry)
{
    struct Case {
        ov_u32 rc;
        bool counted;
    } cases[] = {{4096, true},        {4095, true},    {0x5000, true},  {0x5fff, true},
                 {0x5fff + 1, false}, {0x6001, false}, {0x7fff, false}, {0x8000, true}};
    for (ov_u32 type : {2u, 3u, 4u, 5u, 6u, 10u, 11u, 12u}) {
        for (const Case &c : cases) {
            hv_clog_set_entry(type, answer);
            g_answer = c.rc;
            hv_txstat_t s{};
            EXPECT_EQ(hv_clog_do_process(txn(type), &s), c.rc);
            EXPECT_EQ(counter(s, type), c.counted ? 1u : 0u) << type << " " << c.rc;
            EXPECT_EQ(s.tx_ntxn, c.counted ? 1u : 0u) << type << " " << c.rc;
            // No other counter moves.
            ov_u64 sum = s.tx_mkdir + s.tx_mkfile + s.tx_rmfile + s.tx_rmdir + s.tx_mvfile +
                         s.tx_mvdir + s.tx_dufile + s.tx_uvfile + s.tx_duvfile;
            EXPECT_EQ(sum, c.counted ? 1u : 0u) << type << " " << c.rc;
            hv_clog_set_entry(type, nullptr);
        }
    }
}

// Takes two transactions off PUTXNQ and answers a retry for the batch.
ov_u32 two_leave(hv_txn_t * /*t*/)
{
    hv_txnq_t *q = &hv_gctx->hvt_putxnq;
    hv_txnq_dequeue(q, 0);
    hv_txnq_dequeue(q, 0);
    return 0x6001;
}

TEST_F(Dispatch, AnUploadBatchCountsTheTransactionsThatLeftThePendingQueue)
{
    hv_txnq_t *q = &hv_gctx->hvt_putxnq;
    hv_txn_t *first = txn(HV_LOG_UPLOAD_FILE);
    for (hv_txn_t *t : {first, txn(HV_LOG_UPLOAD_FILE), txn(HV_LOG_UPLOAD_FILE)})
        hv_txnq_enqueue(q, t, 0);
    hv_clog_set_entry(HV_LOG_UPLOAD_FILE, two_leave);
    hv_txstat_t s{};
    EXPECT_EQ(hv_clog_do_process(first, &s), 0x6001u);
    EXPECT_EQ(s.tx_mkfile, 2u);
    EXPECT_EQ(s.tx_ntxn, 2u);
    // Nothing left the queue: nothing counts, whatever the answer.
    hv_clog_set_entry(HV_LOG_UPLOAD_FILE, answer);
    g_answer = 4096;
    hv_txstat_t s2{};
    EXPECT_EQ(hv_clog_do_process(first, &s2), 4096u);
    EXPECT_EQ(s2.tx_mkfile, 0u);
    EXPECT_EQ(s2.tx_ntxn, 0u);
    ov::LockGuard g(&q->txq_lk);
    while (hv_txnq_first_element(q))
        hv_txnq_dequeue(q, 1);
}

TEST_F(Dispatch, AnEmptyUploadBatchDecidesNothing)
{
    // An empty pending-upload queue is a batch that decided nothing.
    hv_txstat_t s{};
    EXPECT_EQ(hv_clog_do_process(txn(1), &s), 4092u);
    EXPECT_EQ(s.tx_ntxn, 0u);
}

TEST_F(Dispatch, AVainUploadIsDecidedLocallyWithRequestIdNone)
{
    for (ov_u32 type : {11u, 12u}) {
        hv_txn_t *t = txn(type);
        hv_mimo_t *m = hv_mimo_get(4);
        m->m_pfid = hvjimage::test_id(1);
        m->m_cfp->mp_id = hvjimage::test_id(2);
        m->m_pveid = hvjimage::test_id(3);
        t->tx_mvin = m;
        hv_cfsreq_t *slots = hv_api_lctx.ctx_cfs.cfs_req;
        for (int i = 0; i < HV_NCFSREQ; i++) {
            strcpy(slots[i].req_id, "old");
            slots[i].req_res.res_rcode = 0x6001;
        }
        slots[0].req_res.res_status = 500;
        hv_txstat_t s{};
        // Stopped right after the local answer, before the post-push (which
        // the upload placement tests run on a real store): nothing counted.
        ov_crash_arm(HV_CP_PUSH_ANSWER, EIO);
        EXPECT_EQ(hv_clog_do_process(t, &s), (ov_u32)HV_PUSH_RETRY);
        ov_fault_reset();
        EXPECT_EQ(s.tx_ntxn, 0u);
        EXPECT_STREQ(slots[0].req_id, "None");
        EXPECT_EQ(slots[0].req_res.res_rcode, 4096u);
        EXPECT_EQ(slots[0].req_res.res_status, 0u);
        EXPECT_EQ(slots[0].req_res.res_overr, 0u);
        t->tx_mvin = nullptr;
        hv_mimo_put(m);
        memset(slots, 0, sizeof(hv_cfsreq_t) * HV_NCFSREQ);
    }
}

TEST_F(Dispatch, AVainUploadStoppedAfterItsAnswerStaysPending)
{
    hv_txn_t *t = txn(HV_LOG_UPLOAD_FILE_VAIN);
    hv_mimo_t *m = hv_mimo_get(4);
    t->tx_mvin = m;
    // The point reports its errno instead of ending the process: the
    // stage stops there as if it had died.
    ov_crash_arm(HV_CP_PUSH_ANSWER, EIO);
    hv_txstat_t s{};
    EXPECT_EQ(hv_clog_do_process(t, &s), (ov_u32)HV_PUSH_RETRY);
    EXPECT_EQ(s.tx_ntxn, 0u);
    EXPECT_EQ(hv_api_lctx.ctx_cfs.cfs_req[0].req_res.res_rcode, 4096u);
    t->tx_mvin = nullptr;
    hv_mimo_put(m);
    memset(hv_api_lctx.ctx_cfs.cfs_req, 0, sizeof(hv_cfsreq_t) * HV_NCFSREQ);
}

ov_u32 g_seen_type;
ov_u32 note_type(hv_txn_t *t, hv_txnq_t *, void *)
{
    g_seen_type = hv_txn_type(t);
    return 4096;
}

TEST_F(Dispatch, OneScriptedDispatcherServesEveryPushedType)
{
    hv_clog_set_dispatcher(note_type, nullptr);
    hv_txstat_t s{};
    EXPECT_EQ(hv_clog_do_process(txn(HV_LOG_RENAME_DIR), &s), 4096u);
    EXPECT_EQ(g_seen_type, (ov_u32)HV_LOG_RENAME_DIR);
    EXPECT_EQ(s.tx_mvdir, 1u);
    // A per-type entry takes precedence over it.
    hv_clog_set_entry(HV_LOG_RENAME_DIR, answer);
    g_answer = 0x6001;
    g_seen_type = 0;
    EXPECT_EQ(hv_clog_do_process(txn(HV_LOG_RENAME_DIR), &s), 0x6001u);
    EXPECT_EQ(g_seen_type, 0u);
}

}  // namespace
