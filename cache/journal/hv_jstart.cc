// The start-up of both journals: the journaling context, the files, the
// phases of the start-up replay in order, and the starts of the user log (a
// new generation every time) and of the cloud log (resumed with what the
// replay left to finish, else a new generation too).
//
// What is replayed is decided per file. Two missing files are created and
// start without replay. A file found empty (size 0) is created afresh, but
// its partner is still replayed when it holds anything: the cloud log may
// hold operations not yet pushed, and the user log operations not yet moved,
// whatever became of the other file. A file whose header was never written
// (generation 0) holds nothing for the replay to find.
//
// The user log starts with ids above every id it held and above every
// user-log id the cloud log still names, so a new operation never takes the
// user-log id of one still on its way to the cloud.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include "hv_alerts.h"
#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_replay_ops.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

void hv_journal_default_cfgs(hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS])
{
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        bool ulog = i == HV_JOURNAL_ULOG;
        hv_jcfg_t &c = cfgs[i];
        c = hv_jcfg_t{};
        c.jcfg_len = ulog ? HV_ULOG_DEFAULT_LEN : HV_CLOG_DEFAULT_LEN;
        c.jcfg_bufsz = HV_JOURNAL_DEFAULT_BUFSZ;
        c.jcfg_hmagic = ulog ? HV_ULOG_HDR_MAGIC : HV_CLOG_HDR_MAGIC;
        c.jcfg_rmagic = ulog ? HV_ULOG_REC_MAGIC : HV_CLOG_REC_MAGIC;
        c.jcfg_name = ulog ? HV_ULOG_NAME : HV_CLOG_NAME;
        c.jcfg_cltime = ulog ? 3 : 5;
    }
}

const hv_replay_ops_t *hv_replay_ops = nullptr;

ov_u64 hv_jreplay_ulog_lastid(const hv_jrctx_t *r)
{
    const hv_jdata_t &ul = r->jrc_jd[HV_JOURNAL_ULOG];
    const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    return std::max({ul.jd_ytx_id, ul.jd_joe->joe_hdr.hdr_itxid, cl.jd_yutx_oid});
}

const char *hv_journal_missing_ops(void)
{
    if (hv_replay_ops == nullptr)
        return "the replay (hv_replay_ops) is";
    if (hv_clog_push_ops == nullptr)
        return "the push handlers (hv_clog_push_ops) are";
    if (hv_jmimo_ops == nullptr)
        return "the folder lists (hv_jmimo_ops) are";
    return nullptr;
}

namespace {

ov_size free_sectors(hv_journal_t *j)
{
    ov::LockGuard g(&j->joe_txlk);
    return j->joe_left;
}

hv_txn_t *first_of(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    return q->txq_head.empty() ? nullptr : hv_txnq_first_element(q);
}

hv_txn_t *last_of(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    return q->txq_head.empty() ? nullptr : hv_txnq_last_element(q);
}

bool is_empty(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    return q->txq_cnt == 0;
}

// Moves every transaction of `src` to the end, or the front, of `dst`.
void move_all(hv_txnq_t *dst, hv_txnq_t *src, bool to_front)
{
    ov::LockGuard dg(&dst->txq_lk);
    ov::LockGuard sg(&src->txq_lk);
    if (to_front)
        hv_txnq_prepend_queue(dst, src);
    else
        hv_txnq_append_queue(dst, src);
}

// The replay phases and what they leave for the journal starts.
struct Replay {
    hv_jrctx_t *r = nullptr;
    hv_txnq_t tempq;
    bool tempq_made = false;
    bool resume = false;  // the cloud log resumes with "REPLAYQ"
    hv_log_dhdr_t done{};
    hv_log_phdr_t pushdone{};

    int run(hv_journal_t *ulog, hv_journal_t *clog, ov_size S);
};

int Replay::run(hv_journal_t *ulog, hv_journal_t *clog, ov_size S)
{
    const hv_replay_ops_t *ops = hv_replay_ops;
    int err = ops->ro_init(&r, ulog, clog, S);
    if (err != 0)
        return err;
    OV_INFO("Replay context initialized, rctxp: %p", (void *)r);
    hv_gctx->hvt_rctxp = r;
    if ((err = ops->ro_gather_ulog(r)) != 0)
        return err;
    if ((err = ops->ro_gather_clog(r)) != 0)
        return err;
    const hv_jdata_t &ul = r->jrc_jd[HV_JOURNAL_ULOG];
    const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    const ov_soff sect = (ov_soff)S;

    // Room left in the cloud log for the user-log copies: its data area less
    // what lies from the end of the released transaction to the end of the
    // youngest record, less one PUSHDONE sector for each operation not yet
    // pushed.
    int unpushed = ops->ro_get_unpushed(&cl);
    ov_soff ysz = 0, csz = 0;
    if (cl.jd_ytx_off != -1)
        ysz = (ov_soff)ops->ro_txsectmap_getsect(&cl, cl.jd_ytx_id) * sect;
    if (cl.jd_ytx_id != 0 && cl.jd_ytx_id == cl.jd_ydtx_id)
        ysz += sect;
    if (cl.jd_cutx_off != -1)
        csz = (ov_soff)ops->ro_txsectmap_getsect(&cl, cl.jd_cutx_id) * sect;
    ov_soff clog_left = (ov_soff)clog->joe_hdr.hdr_len - sect;
    if (cl.jd_ytx_off != -1) {
        clog_left -= cl.jd_ytx_off + ysz;
        if (cl.jd_cutx_off != -1)
            clog_left += cl.jd_cutx_off + csz;
    }
    clog_left -= (ov_soff)unpushed * sect;
    OV_INFO("clog unpushed transactions: %d", unpushed);

    r->jrc_txid = std::max<ov_u64>(cl.jd_ytx_id + 1, clog->joe_hdr.hdr_itxid);
    r->jrc_noff = cl.jd_ytx_off == -1 ? 0 : (ov_off)(cl.jd_ytx_off + ysz);
    hv_txnq_init_queue(&tempq, "REPLAY_TEMPQ");
    tempq_made = true;

    // The user-log operations not yet released are copied into the cloud log.
    hv_txn_t *first = nullptr;
    bool ul_nothing = true;
    if (ul.jd_cutx_id < ul.jd_yutx_id) {
        ov_u64 stop = ul.jd_cutx_id != 0 ? ul.jd_cutx_id : ul.jd_outx_id;
        // A span wider than the sector map comes from damaged ids; its slots
        // would be counted over and over.
        if (stop < ul.jd_yutx_id && ul.jd_yutx_id - stop > ul.jd_sectmapmax)
            stop = ul.jd_yutx_id - ul.jd_sectmapmax;
        ov_u64 sectors = 0, need = 0;
        for (ov_u64 id = ul.jd_yutx_id;; id--) {
            if (id != ul.jd_cutx_id) {
                ov_u32 n = ops->ro_txsectmap_getsect(&ul, id);
                sectors += n;
                if (n != 0)
                    need += n + 1;  // each copy reserves its PUSHDONE sector
            }
            if (id <= stop || id == 0)
                break;
        }
        if (sectors != 0) {
            r->jrc_wbufsz = sectors * S;
            ov_off noff = r->jrc_noff;
            if ((err = ops->ro_build_ulog(r, &tempq)) != 0)
                return err;
            if (!is_empty(&tempq)) {
                ul_nothing = false;
                if ((err = ops->ro_reflect_ulog(r, &tempq)) != 0)
                    return err;
                r->jrc_wsz = r->jrc_noff - noff;
                ov_soff reserve = (ov_soff)(need * S);
                OV_DEBUG(1, "At the end of build ulog clog_left: %jd need: %jd",
                         (intmax_t)clog_left, (intmax_t)reserve);
                if (reserve > clog_left - 2 * sect) {
                    ov_alert_t alert{"REPLAY_NOSPACE", 2, true};
                    OV_ALERT(&alert,
                             "Replay cannot find enough space to append transactions to clog. "
                             "clog_left: %jd reserve: %jd",
                             (intmax_t)clog_left, (intmax_t)reserve);
                    hv_post_alerts("REPLAY_NOSPACE", 0, "ALERT", __LINE__, __FILE_NAME__,
                                   "Replay cannot find enough space to append transactions to "
                                   "clog. clog_left: %jd reserve: %jd",
                                   (intmax_t)clog_left, (intmax_t)reserve);
                    OV_FATAL(ENOSPC, "Failed to startup due to lack of space in clog");
                }
                r->jrc_noff = noff;
                move_all(&r->jrc_txnq, &tempq, false);
                first = first_of(&r->jrc_txnq);
            }
        }
    }
    if (ul_nothing)
        OV_DEBUG(2, "Nothing to replay for %s", ulog->joe_name);

    // The cloud log's own unreleased transactions go before the copies.
    if (cl.jd_cutx_id < cl.jd_yutx_id) {
        if ((err = ops->ro_build_clog(r, &tempq)) != 0)
            return err;
        move_all(&r->jrc_txnq, &tempq, true);
    } else {
        OV_DEBUG(2, "Nothing to replay for %s", clog->joe_name);
    }

    if (is_empty(&r->jrc_txnq)) {
        OV_DEBUG(2, "Nothing to replay for %s", clog->joe_name);
        return 0;
    }
    ov_u32 kept = 0;
    if ((err = ops->ro_attach_clog(r, &kept)) != 0) {
        OV_ERROR(err, "Failed to attach transactions to clog.");
        return err;
    }
    resume = kept != 0;
    if (!resume)
        OV_DEBUG(2, "Nothing to replay for %s", clog->joe_name);
    if (first != nullptr) {
        if ((err = ops->ro_patch(r, first)) != 0) {
            OV_ERROR(err, "Journal replay failed while patching clog records");
            return err;
        }
        if ((err = ops->ro_append_clog(r, first)) != 0) {
            OV_ERROR(err, "Journal replay failed while appending ulog transactions to clog");
            return err;
        }
    }
    done.d_txid = cl.jd_cutx_id;
    done.d_otxid = cl.jd_cutx_oid;
    done.d_off = cl.jd_cutx_off;  // a logical offset, as the resumed start expects
    pushdone.ph_txid = cl.jd_yptx_id;
    pushdone.ph_otxid = cl.jd_yptx_oid;
    return 0;
}

}  // namespace

int hv_journaling_system_init(const hv_jcfg_t *cfgs, hv_idmap_t **idmapp)
{
    hv_ctx_t *c = hv_gctx;
    OV_ASSERT(c != nullptr);
    *idmapp = nullptr;
    // The rooms above fill the journal's tables as the program loads; a
    // program built without one could neither replay nor run the cloud log.
    if (const char *missing = hv_journal_missing_ops()) {
        OV_ERROR(ENOSYS, "Journaling system initialization failure: %s not linked in", missing);
        return ENOSYS;
    }
    const ov_size S = c->hvt_sectsz;
    int err = hv_jctx_create(S);
    if (err != 0)
        return err;

    hv_jcfg_t cfg[HV_JOURNAL_NJOURNALS] = {cfgs[HV_JOURNAL_ULOG], cfgs[HV_JOURNAL_CLOG]};
    bool exists[HV_JOURNAL_NJOURNALS] = {};
    bool empty[HV_JOURNAL_NJOURNALS] = {};
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        ov_stat_t st{};
        if (ov_fstatat(c->hvt_mdfs_fd, cfg[i].jcfg_name, &st) != 0) {
            if (errno != ENOENT)
                OV_FATAL(errno, "fstatat() on %s failed while initialising the journaling system",
                         cfg[i].jcfg_name);
            continue;
        }
        exists[i] = true;
        if (st.st_size != 0)
            cfg[i].jcfg_len = (ov_size)st.st_size;
        else
            empty[i] = true;
    }
    if (exists[HV_JOURNAL_ULOG] != exists[HV_JOURNAL_CLOG])
        OV_FATAL(EOPNOTSUPP, "Journaling system initialization failure, as only %s file exists",
                 cfg[exists[HV_JOURNAL_ULOG] ? HV_JOURNAL_ULOG : HV_JOURNAL_CLOG].jcfg_name);
    int replay[HV_JOURNAL_NJOURNALS] = {};
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++)
        replay[i] = exists[i] && !empty[i];

    int fds[HV_JOURNAL_NJOURNALS] = {-1, -1};
    hv_journal_t *joe[HV_JOURNAL_NJOURNALS] = {};
    Replay rp;
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        int flags = O_RDWR | O_CLOEXEC | (exists[i] ? 0 : O_CREAT);
        fds[i] = ov_openat(c->hvt_mdfs_fd, cfg[i].jcfg_name, flags, 0644);
        if (fds[i] < 0) {
            err = errno;
            OV_ERROR(err, "Journal initialization failed during openat()");
            goto fail;
        }
        joe[i] = hv_journal_init(fds[i], S, &cfg[i], &replay[i], &err);
        if (joe[i] == nullptr) {
            OV_ERROR(err, "Journal structure allocation failed");
            goto fail;
        }
        fds[i] = -1;  // the journal's now
    }
    // The new names last only once their folder is synced.
    if ((!exists[HV_JOURNAL_ULOG] || !exists[HV_JOURNAL_CLOG]) && ov_fsync(c->hvt_mdfs_fd) != 0) {
        err = errno;
        OV_ERROR(err, "Failed to sync the metadata folder after creating the journals");
        goto fail;
    }
    {
        hv_journal_t *ul = joe[HV_JOURNAL_ULOG], *cl = joe[HV_JOURNAL_CLOG];
        if (cl->joe_hdr.hdr_len < 3 * ul->joe_hdr.hdr_len)
            OV_FATAL(EINVAL, "%s:%jd must be at least thrice the size of %s:%jd", cl->joe_name,
                     (intmax_t)cl->joe_hdr.hdr_len, ul->joe_name, (intmax_t)ul->joe_hdr.hdr_len);

        if (replay[HV_JOURNAL_ULOG] || replay[HV_JOURNAL_CLOG]) {
            if ((err = rp.run(ul, cl, S)) != 0)
                goto fail;
        }

        ov_u64 lastid = 1, clog_lastid = 1, lastuid = 0, clog_lastuid = 0, lastuoid = 0;
        if (rp.r != nullptr) {
            const hv_jdata_t &ujd = rp.r->jrc_jd[HV_JOURNAL_ULOG];
            const hv_jdata_t &cjd = rp.r->jrc_jd[HV_JOURNAL_CLOG];
            lastid = hv_jreplay_ulog_lastid(rp.r);
            lastuid = ujd.jd_yutx_id;
            lastuoid = ujd.jd_yutx_oid;
            clog_lastid = std::max(cjd.jd_ytx_id, cl->joe_hdr.hdr_itxid);
            if (hv_txn_t *t = last_of(&rp.r->jrc_txnq))
                clog_lastid = std::max(clog_lastid, t->tx_id);
            clog_lastuid = cjd.jd_yutx_id;
            lastid = std::max<ov_u64>(lastid, 1);
            clog_lastid = std::max<ov_u64>(clog_lastid, 1);
        }

        hv_joestart_t ujs{};
        ujs.js_lastid = ujs.js_lastoid = lastid;
        ujs.js_lastuid = lastuid;
        ujs.js_lastuoid = lastuoid;
        ujs.js_txhflags = HV_TXN_ULOG_HEAD;
        hv_journal_start(ul, nullptr, &ujs);
        c->hvt_logs[HV_JOURNAL_ULOG] = ul;
        joe[HV_JOURNAL_ULOG] = nullptr;

        hv_joestart_t cjs{};
        cjs.js_lastid = clog_lastid;
        cjs.js_lastoid = lastid;
        cjs.js_lastuid = clog_lastuid;
        cjs.js_lastuoid = lastuoid;
        // Room kept for the copies the next start-up may have to make of
        // every user-log operation.
        cjs.js_replayleft = 2 * free_sectors(ul);
        cjs.js_txhflags = HV_TXN_CLOG_HEAD;
        if (rp.resume) {
            cjs.js_lastdone = &rp.done;
            cjs.js_lastpdone = &rp.pushdone;
            cjs.js_noff = rp.r->jrc_noff;
            hv_journal_start(cl, &rp.r->jrc_txnq, &cjs);
            // The completion callback took them over; the context must not
            // free what the journal now holds.
            OV_ASSERT(is_empty(&rp.r->jrc_txnq));
        } else {
            hv_journal_start(cl, nullptr, &cjs);
        }
        c->hvt_logs[HV_JOURNAL_CLOG] = cl;
        joe[HV_JOURNAL_CLOG] = nullptr;
    }
    err = 0;
    goto end;

fail:
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        if (fds[i] >= 0)
            ov_close(fds[i]);
        hv_journal_do_deinit(joe[i]);
    }
    if (hvj_gjctx != nullptr)
        hv_journaling_system_deinit();
end:
    if (rp.r != nullptr) {
        if (err == 0) {
            *idmapp = rp.r->jrc_idmap;
            rp.r->jrc_idmap = nullptr;
        }
        hv_replay_ops->ro_deinit(rp.r);
        rp.r = nullptr;
    }
    if (rp.tempq_made)
        hv_txnq_deinit_queue(&rp.tempq, 0);
    return err;
}
