// The scripted start-up replay (see hv_jreplay_script.h). The context is
// made and freed as the engine's replay makes it; the phases answer from the
// script and note what they were given.
#include "hv_jreplay_script.h"

#include <cerrno>
#include <new>

#include "hv_clogreplay.h"
#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_logrt.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace hvjscript {

namespace {
// The one script that the phases and the running test share. Phases read their answers from it and
// write back what they were given, so a test fills it before the start-up and reads the notes
// afterwards.
Script the_script;

// Notes the phase before deciding, so a phase that fails still shows in calls, followed only by
// "deinit" when a context had been made.
bool fails(const char *phase)
{
    the_script.calls.push_back(phase);
    return the_script.fail_at == phase;
}

void fill(hv_jdata_t *jd, const hv_jdata_t &want, const std::map<ov_u64, ov_u32> &sect, bool clog)
{
    // The journal pointer and the sector map belong to the context made by init. Without this copy
    // the assignment would drop the allocated map, and deinit would delete whatever pointer the
    // script held.
    hv_jdata_t keep = *jd;
    *jd = want;
    jd->jd_joe = keep.jd_joe;
    jd->jd_sectmap = keep.jd_sectmap;
    jd->jd_sectmapmax = keep.jd_sectmapmax;
    for (const auto &[id, n] : sect) {
        hv_jrecinfo_t *ri = hv_jdata_slot(jd, id);
        // Only the low six bits are kept: a scripted count of 63 stays 63, while 64 would be
        // stored as 0.
        ri->ri_nsect = n & 0x3f;
        ri->ri_utx = 1;
        ri->ri_unpushed = clog ? 1 : 0;
    }
}

// Sets only the ids, the sector count and the flags; a caller that needs file offsets sets them
// itself before queueing.
hv_txn_t *rebuilt(ov_u64 id, ov_u64 oid, ov_u32 nsect)
{
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    t->tx_id = id;
    t->tx_oid = oid;
    t->tx_nsect = nsect;
    t->tx_flags = 0x4 | 0x1 | 0x8000;
    return t;
}
}  // namespace

Script &script() { return the_script; }

// Assigns in place, so a reference a test got from script() stays valid and sees the cleared
// answers and notes.
void reset() { the_script = Script{}; }

}  // namespace hvjscript

using hvjscript::fails;
using hvjscript::the_script;

int hv_journal_replay_init(hv_jrctx_t **rctxpp, hv_journal_t *ulog, hv_journal_t *clog,
                           ov_size sectsz)
{
    *rctxpp = nullptr;
    // Decided before anything is allocated: a failing init leaves the caller a null context and
    // nothing to free, so no deinit follows it.
    if (fails("init"))
        return the_script.err;
    hv_jrctx_t *r = new hv_jrctx_t();
    r->jrc_jd = new hv_jdata_t[HV_JOURNAL_NJOURNALS]();
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        hv_jdata_t &jd = r->jrc_jd[i];
        hv_journal_t *j = i == HV_JOURNAL_ULOG ? ulog : clog;
        // The array was zeroed, and zero is a real file offset, so -1 stands for a record not
        // found. A gather's fill() later replaces these with the script's values.
        jd.jd_yutx_off = jd.jd_cutx_off = jd.jd_ydtx_off = jd.jd_outx_off = jd.jd_ytx_off = -1;
        jd.jd_joe = j;
        // Two slots for each sector of the journal: a log of 64 sectors gets 128.
        jd.jd_sectmapmax = 2 * (j->joe_hdr.hdr_len >> j->joe_ioshift);
        jd.jd_sectmap = new hv_jrecinfo_t[jd.jd_sectmapmax]();
    }
    // The buffer is one sector long and aligned to a sector; build_ulog later uses jrc_rbufsz as
    // the sector size.
    r->jrc_rbuf = static_cast<ov_u8 *>(ov_aligned_zmalloc(sectsz, sectsz));
    r->jrc_rbufsz = sectsz;
    hv_txnq_init_queue(&r->jrc_txnq, "REPLAYQ");
    for (hv_fid_bkt_t &b : r->jrc_fidbkt)
        ov_init_rwlock(&b.hv_rwlock);
    *rctxpp = r;
    return 0;
}

// Frees what init, build_ulog and attach put in the context. The id map goes too, so a caller that
// wants to keep it must take it out of jrc_idmap first.
void hv_journal_replay_deinit(hv_jrctx_t *r)
{
    the_script.calls.push_back("deinit");
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++)
        delete[] r->jrc_jd[i].jd_sectmap;
    delete[] r->jrc_jd;
    ov_aligned_free(r->jrc_rbuf);
    ov_aligned_free(r->jrc_wbuf);
    for (hv_fid_bkt_t &b : r->jrc_fidbkt)
        ov_deinit_rwlock(&b.hv_rwlock);
    hv_idmap_deinit(r->jrc_idmap);
    hv_txnq_deinit_queue(&r->jrc_txnq, 0);
    delete r;
    // Only a global that still names this context is cleared; another context installed there
    // stays.
    if (hv_gctx != nullptr && hv_gctx->hvt_rctxp == r)
        hv_gctx->hvt_rctxp = nullptr;
}

int hv_journal_replay_gather_ulog(hv_jrctx_t *r)
{
    if (fails("gather_ulog"))
        return the_script.err;
    hvjscript::fill(&r->jrc_jd[HV_JOURNAL_ULOG], the_script.ul, the_script.ul_sect, false);
    return 0;
}

int hv_journal_replay_gather_clog(hv_jrctx_t *r)
{
    if (fails("gather_clog"))
        return the_script.err;
    hvjscript::fill(&r->jrc_jd[HV_JOURNAL_CLOG], the_script.cl, the_script.cl_sect, true);
    // Asked with no journal once both summaries are filled, so the answers can come only from the
    // running replay. With a youngest user-log id of 40 the test expects 40 and 41.
    hv_journal_get_ytxids(nullptr, &the_script.ask_yjid, &the_script.ask_txid);
    return 0;
}

// Answers with the script's number whatever the sector map holds, so a test can claim 14 unpushed
// operations with two records in the map.
int hv_journal_replay_get_unpushed(const hv_jdata_t *) { return the_script.unpushed; }

ov_u32 hv_journal_replay_txsectmap_getsect(const hv_jdata_t *jd, ov_u64 txid)
{
    return hv_jdata_slot(jd, txid)->ri_nsect;
}

int hv_journal_replay_build_ulog(hv_jrctx_t *r, hv_txnq_t *q)
{
    if (fails("build_ulog"))
        return the_script.err;
    // Noted before the loop moves jrc_noff, so the test sees the values the start-up worked out.
    the_script.wbufsz = r->jrc_wbufsz;
    the_script.noff_at_build = r->jrc_noff;
    r->jrc_wbuf = static_cast<ov_u8 *>(ov_aligned_zmalloc(r->jrc_wbufsz, r->jrc_rbufsz));
    for (ov_u64 oid : the_script.ul_build) {
        // Every id in ul_build needs an entry in ul_sect, as at() throws for an unknown one.
        ov_u32 n = the_script.ul_sect.at(oid);
        hv_txn_t *t = hvjscript::rebuilt(r->jrc_txid++, oid, n);
        // Copies are laid end to end. Starting at sector 61 with sizes 1, 2 and 1, they get
        // sectors 61, 62 and 64, and jrc_noff ends at 65.
        t->tx_off = t->tx_voff = r->jrc_noff;
        r->jrc_noff += (ov_off)n * r->jrc_rbufsz;
        hv_txnq_enqueue(q, t, 0);
    }
    return 0;
}

int hv_journal_replay_reflect_ulog(hv_jrctx_t *, hv_txnq_t *)
{
    return fails("reflect_ulog") ? the_script.err : 0;
}

int hv_journal_replay_build_clog(hv_jrctx_t *, hv_txnq_t *q)
{
    if (fails("build_clog"))
        return the_script.err;
    // Cloud-log ids are kept, not renumbered, and the user-log id is taken as half of them: 85
    // gives 42 and 87 gives 43.
    for (ov_u64 id : the_script.cl_build)
        hv_txnq_enqueue(q, hvjscript::rebuilt(id, id / 2, the_script.cl_sect.at(id)), 0);
    return 0;
}

int hv_journal_replay_attach_clog(hv_jrctx_t *r, ov_u32 *countp) NO_THREAD_SAFETY_ANALYSIS
{
    *countp = 0;
    hv_journal_t *clog = r->jrc_jd[HV_JOURNAL_CLOG].jd_joe;
    the_script.replayq_name = r->jrc_txnq.txq_name;
    // Linked into the cloud log's list as the running journal would have
    // them, also when the attach then fails: the start-up must undo that.
    if (the_script.attach_keeps) {
        // The queue is walked, not emptied: each transaction stays on the replay queue and is on
        // the journal's list as well.
        for (hv_txn_t &t : r->jrc_txnq.txq_head) {
            t.tx_joe = clog;
            t.tx_vid = t.tx_id;
            t.tx_ovid = t.tx_oid;
            t.tx_flags |= HV_TXN_EXTRASECT;
            ov::LockGuard g(&clog->joe_txlk);
            clog->joe_txns.push_back(&t);
            (*countp)++;
        }
    }
    if (the_script.make_idmap) {
        // Made before the failure check, so a failing attach leaves a map in the context too. The
        // pointer is noted so the test can tell that the start-up handed on this very map.
        r->jrc_idmap = hv_idmap_init(8);
        the_script.idmap = r->jrc_idmap;
    }
    if (fails("attach"))
        return the_script.err;
    return 0;
}

int hv_journal_replay_patch(hv_jrctx_t *r, hv_txn_t *first)
{
    the_script.first = first;
    the_script.wsz = r->jrc_wsz;
    return fails("patch") ? the_script.err : 0;
}

int hv_journal_replay_append_clog(hv_jrctx_t *, hv_txn_t *)
{
    return fails("append") ? the_script.err : 0;
}

// The cloud-log worker's take, classification and release of replayed
// transactions belong to the replay, which this test links in script form:
// a transaction is to be pushed unless the script's replay finished it, and a
// finished one is released as it stands.
int hv_clog_classify_txn(hv_txn_t *t)
{
    // Class 3 is a transaction still to be pushed, 2 a finished one no longer in replay; a
    // finished one in replay is 1 when it has tx_priv and 0 when not.
    const ov_u32 f = t->tx_flags;
    if (!(f & HV_TXN_REPLAYED) || !(f & (HV_TXN_PUSHDONE | HV_TXN_COMPLETED)))
        return 3;
    if (!(f & HV_TXN_INREPLAY))
        return 2;
    return t->tx_priv != nullptr ? 1 : 0;
}

void hv_logreplay_claim(hv_txn_t *t, hv_logreplay_claim_t *c)
{
    *c = hv_logreplay_claim_t{};
    // The decision is taken here and acted on later by hv_logreplay_release_claimed(): only a
    // transaction with no count left at this moment is released.
    c->c_release = t->tx_mcount.load() == 0;
}

void hv_logreplay_release_claimed(hv_txn_t *t, hv_logreplay_claim_t *c)
{
    if (c->c_release)
        hv_clog_txdone(t, nullptr, nullptr);
}

hv_txn_t *hv_logreplay_take(hv_txnq_t *q, bool finished_only, int *cls, hv_logreplay_claim_t *c)
{
    *c = hv_logreplay_claim_t{};
    ov::LockGuard g(&q->txq_lk);
    if (q->txq_cnt == 0)
        return nullptr;
    hv_txn_t *t = hv_txnq_first_element(q);
    *cls = hv_clog_classify_txn(t);
    // A caller after finished ones only gets this transaction as a look: it stays queued,
    // unclaimed and without tx_rtaken.
    if (finished_only && *cls >= 2)
        return t;
    (void)hv_txnq_dequeue(q, 1);
    // Classes 1 and 3 keep the cleared claim, so releasing them later does nothing.
    if (*cls == 0 || *cls == 2)
        hv_logreplay_claim(t, c);
    t->tx_rtaken.store(true);
    return t;
}

namespace {
// The journal reaches this scripted replay as it would the engine's: through
// the table, filled as the test program loads.
const hv_replay_ops_t script_ops = {
    hv_journal_replay_init,
    hv_journal_replay_gather_ulog,
    hv_journal_replay_gather_clog,
    hv_journal_replay_get_unpushed,
    hv_journal_replay_txsectmap_getsect,
    hv_journal_replay_build_ulog,
    hv_journal_replay_reflect_ulog,
    hv_journal_replay_build_clog,
    hv_journal_replay_attach_clog,
    hv_journal_replay_patch,
    hv_journal_replay_append_clog,
    hv_journal_replay_deinit,
    hv_logreplay_take,
    hv_clog_classify_txn,
    hv_logreplay_release_claimed,
};
// The comma expression makes the table assignment part of initialising this variable, which
// happens as the program loads; its own value is not used.
[[maybe_unused]] const bool script_ops_installed = (hv_replay_ops = &script_ops, true);
}  // namespace
