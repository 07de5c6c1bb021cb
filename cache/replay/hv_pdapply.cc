// The dispatch of the start-up's push-done completion by the type the push
// ran under, and the rules the completions share.
#include <cerrno>
#include <cstring>

#include "hv_apictx.h"
#include "hv_cffl_sync.h"
#include "hv_nsapi.h"
#include "hv_pdapply.h"
#include "hv_pdapply_int.h"
#include "ov_logging_common.h"

// Finishes replayed transactions from the PUSHDONE record that hangs off tx_priv.
// hv_logreplay_pushdone is the entry: it reads the push type from that record and hands the
// transaction to the matching completion. The small helpers are shared rules for reading the
// record's return code and ids, holding folders and marking progress or failure, while hv_pd_reinc
// turns the result of a folder renumbering into a verdict. Whatever reads the record passes
// through hv_pd_rec, so tx_priv and its log data must be set before any such call.
const hv_log_phdr_t *hv_pd_rec(const hv_txn_t *t)
{
    const auto *pd = static_cast<const hv_txn_t *>(t->tx_priv);
    OV_ASSERT(pd != nullptr && pd->tx_logdata != nullptr);
    return reinterpret_cast<const hv_log_phdr_t *>(pd->tx_logdata);
}

ov_u32 hv_pd_rcode(const hv_txn_t *t) { return hv_last_rcode(hv_pd_rec(t)->ph_req); }

// An unset slot comes back as nullptr, so callers test the pointer and not the id. The pointer
// leads into the record's own log data and is good only while that stays; the caller keeps i
// within ph_id.
const cfs_id_t *hv_pd_id(const hv_txn_t *t, int i)
{
    const cfs_id_t *id = &hv_pd_rec(t)->ph_id[i];
    return hv_cfs_id_is_null(id) ? nullptr : id;
}

// Both ends count: 0x5000 and 0x5fff are cancelled, 0x6000 is not.
bool hv_pd_cancelled(ov_u32 rc) { return rc >= 0x5000 && rc <= 0x5fff; }

ov_u32 hv_pd_fbflags(const hv_fbuf_t *fb) { return fb->fb_flags.load() | fb->fb_hflags; }

bool hv_pd_gone(const hv_fbuf_t *fb) { return (hv_pd_fbflags(fb) & HV_FB_DELETED) != 0; }

// Moves the mark forward only: at 40, a transaction with tx_oid 38 changes nothing and one with 45
// sets 45. Lowering it would let an older push pass for the folder's latest completed one.
void hv_pd_done_to(hv_fbuf_t *fb, const hv_txn_t *t)
{
    if (fb != nullptr && fb->fb_cdonetxid < t->tx_oid)
        fb->fb_cdonetxid = t->tx_oid;
}

// Returns err unchanged, so a caller can mark the transaction and return in one statement.
int hv_pd_fail(hv_txn_t *t, int err)
{
    t->tx_flags |= HV_PD_TXN_FAILED;
    return err;
}

// Deleted and orphaned folders are found too, so a result that is not null may still be gone;
// hv_pd_gone tells. The hold goes back through hv_pd_putfb.
hv_fbuf_t *hv_pd_getfb(const cfs_id_t *fid)
{
    return hv_getfb_byfid(fid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
}

void hv_pd_putfb(hv_fbuf_t *fb)
{
    if (fb != nullptr)
        hv_putfb(fb, __FILE_NAME__, __LINE__);
}

// The whole buffer is cleared first, so out must have room for HV_PD_CLASHSZ bytes.
void hv_pd_clash_name(const char *path, char *out, int kind)
{
    memset(out, 0, HV_PD_CLASHSZ);
    hv_resolve_nameclash(path, out, kind);
}

namespace {

// The current folder's own and held flags; 0 when it is not cached.
ov_u32 snap_flags(const cfs_id_t *fid)
{
    hv_fbid_t s;
    if (hv_getfbid_byfid(fid, &s, HV_LK_DELETED | HV_LK_ORPHANED) == nullptr)
        return 0;
    // Two 32-bit flag words share this value; folding the halves turns 0x0000000400000001 into
    // 0x5, so a bit set in either one shows.
    const ov_u64 f = s.fbi_info.fbin_flags;
    return (ov_u32)f | (ov_u32)(f >> 32);
}

// A state the engine cannot be in: the log flushed, the assertion names it.
#define HV_PD_IMPOSSIBLE(what)                                                                     \
    do {                                                                                           \
        ov_log_flush();                                                                            \
        OV_ASSERT(!what);                                                                          \
        __builtin_unreachable();                                                                   \
    } while (0)

}  // namespace

// ctx names the calling situation and picks both the log wording and how an error is judged. *errp
// is nonzero only with HV_PDR_FAIL; the other verdicts leave it 0, even where an error was logged.
hv_pd_reinc_t hv_pd_reinc(hv_txn_t *t, const cfs_id_t *cur, const cfs_id_t *nw, int ctx, int *errp)
{
    *errp = 0;
    const hv_pd_idtext o(cur), n(nw);
    const int r = hv_reinc_folder(cur, nw, t, ctx);
    const bool dup = ctx == 0 && hv_pd_rec(t)->ph_ptyp == HV_LOG_DUPLOAD_FILE;
    switch (r) {
    case 0:
        // Each caller spells its line its own way; people grep for them.
        if (ctx == 3)
            OV_DEBUG(1, "Folder reinarnation from from %s -> %s successful.", o.s, n.s);
        else if (ctx == 1 || dup)
            OV_DEBUG(1, "Folder reincarnation from %s -> %s successful.", o.s, n.s);
        else
            OV_DEBUG(1, "Folder reinarnation from %s -> %s successful.", o.s, n.s);
        return HV_PDR_NEW;
    case ENXIO:
        // Only ctx 2 may meet a never-cloud folder here and carry on with the current one; any
        // other ENXIO ends in the assertion below.
        if (ctx == 2 && (snap_flags(cur) & HV_FB_NEVER_CLOUD)) {
            OV_WARN("Rename file post-push(replay context), tried to re-incarnate lost+found "
                    "folder %s -> %s",
                    o.s, n.s);
            return HV_PDR_CURRENT;
        }
        if (dup)
            OV_ERROR(r, "Folder reincarnation from %s -> %s cannot be done as %s is a local folder",
                     o.s, n.s, o.s);
        else if (ctx <= 1)
            OV_INFO("Folder reincarnation from %s -> %s cannot be done as %s is a local folder",
                    o.s, n.s, o.s);
        HV_PD_IMPOSSIBLE("a live local folder renumbered by the cloud");
    case ENOTSUP:
        // The cloud can send it: the uploads' abandon path serves every
        // caller, so a start never stops on it.
        OV_WARN("Error encountered during reincarnation of folder from %s -> %s, as new fid %s "
                "belongs to folder in purgatory",
                o.s, n.s, ctx == 0 || ctx == 1 ? n.s : o.s);
        return HV_PDR_ABANDON;
    default: break;
    }
    // With ctx 1 no remaining error fails the completion, ENOENT and EEXIST included: a deleted
    // current folder gives HV_PDR_NOSTALE, anything else keeps the current one. The tests below
    // therefore serve the other contexts.
    if (ctx == 1) {
        if (snap_flags(cur) & HV_FB_DELETED)
            return HV_PDR_NOSTALE;
        OV_ERROR(r, "Error encountered during reincarnation of folder due to fid change %s -> %s",
                 o.s, n.s);
        return HV_PDR_CURRENT;
    }
    if (r == ENOENT) {
        if (ctx == 0)
            OV_INFO("Folder reincarnation from %s -> %s found %s already in cache", o.s, n.s, n.s);
        return HV_PDR_CURRENT;
    }
    if (r == EEXIST) {
        if (ctx == 2)
            OV_DEBUG(1, "Folder reincarnation from %s -> %s found %s already exists", o.s, n.s,
                     n.s);
        else
            OV_INFO("Folder reincarnation from %s -> %s found %s already deleted", o.s, n.s, o.s);
        return HV_PDR_CURRENT;
    }
    if (ctx == 3)
        OV_ERROR(r,
                 "Error encountered during reincarnation of parent folder due to fid change %s -> "
                 "%s",
                 o.s, n.s);
    else
        OV_ERROR(r, "Error encountered during reincarnation of folder due to fid change %s -> %s",
                 o.s, n.s);
    *errp = r;
    return HV_PDR_FAIL;
}

int hv_logreplay_pushdone(hv_txn_t *t)
{
    // The type comes from the record, not from the transaction, since a rename out of the local
    // namespace may have been pushed as an upload.
    const ov_u32 typ = hv_pd_rec(t)->ph_ptyp;
    switch (typ) {
    case HV_LOG_UPLOAD_FILE: return hv_logreplay_uf_pushdone(t);
    case HV_LOG_CREATE_DIR: return hv_logreplay_cd_pushdone(t);
    case HV_LOG_DELETE_FILE: return hv_logreplay_df_pushdone(t);
    case HV_LOG_DELETE_DIR: return hv_logreplay_dd_pushdone(t);
    case HV_LOG_RENAME_FILE: return hv_logreplay_rf_pushdone(t);
    case HV_LOG_RENAME_DIR: return hv_logreplay_rd_pushdone(t);
    case HV_LOG_DUPLOAD_FILE: return hv_logreplay_duf_pushdone(t);
    case HV_LOG_UPLOAD_FILE_VAIN: return hv_logreplay_ufv_pushdone(t);
    case HV_LOG_DUPLOAD_FILE_VAIN: return hv_logreplay_dufv_pushdone(t);
    default: break;
    }
    OV_ERROR(EINVAL, "PUSHDONE of txn %llu:%llu names push type %u", (unsigned long long)t->tx_id,
             (unsigned long long)t->tx_oid, typ);
    HV_PD_IMPOSSIBLE("a push type the completions know");
}
