// Raising desktop notification events: each operation makes the record, sets
// its block and hands it to the shared queue of hv_notifyp. Events are made
// only while a client is connected; anything else drops them.
#include <cerrno>
#include <cstring>

#include "hv_dan.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_usock.h"

namespace {

// A text cut to its field; a text that fills the field has no terminator.
void put_text(char *dst, size_t width, const char *src)
{
    // The copy writes no terminator of its own, so it relies on the field having been zeroed
    // beforehand. A null src leaves the field as it was.
    if (src)
        memcpy(dst, src, strnlen(src, width));
}

// len is the value hv_dan_create_event gave back through lenp. This has to run before
// hv_dan_add_event, because the record may no longer be the caller's after that.
void finish(hv_dan_event_t *ev, int opcode, ov_u32 len)
{
    ev->rec.dan_hdr.ev_opcode = (ov_u32)opcode;
    ev->rec.dan_hdr.ev_msg_len = len;
}

}  // namespace

// Returns 0 with *evp and *lenp set, or -1 with both untouched. The opcode serves only the error
// message here; finish writes it into the header.
int hv_dan_create_event(const ov_u8 *drvid, const char *path, hv_dan_event_t **evp, ov_u32 *lenp,
                        int opcode, size_t extra_len)
{
    // This early test spares the allocation. The state can still change before the event is
    // queued, so hv_dan_add_event tests it again under the lock.
    if (hv_dan_state(hv_notifyp) != HV_DAN_STATE_CONNECTED) {
        OV_DEBUG(1, "[DA NOTIFY] No client connected, dropping the event");
        return -1;
    }
    // The path travels with its NUL. For "/a/b" plen is 5, and with an extra_len of 3 the tail is
    // 8 bytes; a null path adds nothing.
    size_t plen = path ? strlen(path) + 1 : 0;
    size_t tail = plen + extra_len;
    // The bytes ahead of rec are allocated but not counted in *lenp, which covers the record
    // alone.
    auto *ev = static_cast<hv_dan_event_t *>(
        ov_calloc(1, offsetof(hv_dan_event_t, rec) + HV_DAN_HDR_SIZE + tail));
    if (!ev) {
        OV_ERROR(errno ? errno : ENOMEM, "Failed to allocate event for %d", opcode);
        return -1;
    }
    // Copies the full width of the field, so drvid must point to at least that many bytes.
    if (drvid)
        memcpy(ev->rec.dan_drvid, drvid, sizeof(ev->rec.dan_drvid));
    // The extra_len bytes behind the path are left for the caller to fill.
    if (path)
        memcpy(ev->rec.dan_payload, path, plen);
    *evp = ev;
    *lenp = (ov_u32)(HV_DAN_HDR_SIZE + tail);
    return 0;
}

// Takes the event over from the caller, who must not touch it afterwards: by the time this returns
// it may have been consumed from the queue or freed.
void hv_dan_add_event(hv_dan_event_t *ev)
{
    hv_dan_ctx_t *ctx = hv_notifyp;
    {
        // Held across the append: the shut-down sets 3 under the exclusive
        // side and frees the queue after, so the append never meets a freed
        // queue.
        ov::ReadGuard g(&ctx->dan_ctx_lk);
        if (ctx->dan_state == HV_DAN_STATE_CONNECTED) {
            // The wake-up follows the append, so a woken reader finds the event already on the
            // queue.
            if (hv_dan_enqueue(ctx->danq_head, ev, false) == 0)
                ov_wakefd_signal(ctx->dan_wakefd);
            return;
        }
    }
    OV_DEBUG(1, "[DA NOTIFY] No client connected, dropping the event");
    ov_free(ev);
}

// The caller chooses the opcode through event.
void hv_dan_fileupload(const ov_u8 *drvid, const char *path, int event, ov_u64 /*txid*/)
{
    hv_dan_event_t *ev;
    ov_u32 len;
    if (hv_dan_create_event(drvid, path, &ev, &len, event, 0) != 0)
        return;
    finish(ev, event, len);
    ev->rec.dan_op.upload.uf_initiated = 1;
    hv_dan_add_event(ev);
}

void hv_dan_fupldprogress(const ov_u8 *drvid, const char *path, ov_u64 total, ov_u64 uploaded,
                          int state)
{
    hv_dan_event_t *ev;
    ov_u32 len;
    if (hv_dan_create_event(drvid, path, &ev, &len, HV_DA_NOTIFY_UPLD_PROGRESS, 0) != 0)
        return;
    finish(ev, HV_DA_NOTIFY_UPLD_PROGRESS, len);
    ev->rec.dan_op.progress.uf_total_bytes = total;
    ev->rec.dan_op.progress.uf_uplded_bytes = uploaded;
    ev->rec.dan_op.progress.uf_state = (ov_u32)state;
    hv_dan_add_event(ev);
}

void hv_dan_lkreq_frbdn(const ov_u8 *drvid, const char *path, const char *first_name,
                        const char *last_name, const char *email, ov_u64 uid, int op,
                        const char *collab)
{
    // The collaborator text is placed by the path's length, so without a path there is no event.
    if (!path)
        return;
    // Counted without a NUL. With path "/x" and collab "bob" the payload is 6 bytes: the path
    // fills 0 to 2, the text starts at 3 and collab_len is 3.
    size_t clen = collab ? strlen(collab) : 0;
    hv_dan_event_t *ev;
    ov_u32 len;
    if (hv_dan_create_event(drvid, path, &ev, &len, HV_DA_NOTIFY_LK_ERR_INFO, clen) != 0)
        return;
    finish(ev, HV_DA_NOTIFY_LK_ERR_INFO, len);
    hv_da_lk_frbdn_info_t *b = &ev->rec.dan_op.lkfrbdn;
    b->op = (ov_u32)op;
    put_text(b->lk_owner.email, sizeof(b->lk_owner.email), email);
    put_text(b->lk_owner.first_name, sizeof(b->lk_owner.first_name), first_name);
    put_text(b->lk_owner.last_name, sizeof(b->lk_owner.last_name), last_name);
    b->lk_owner.id = uid;
    b->collab_len = (ov_u32)clen;
    // The collaborator text follows the path's NUL, without one of its own.
    if (clen)
        memcpy(ev->rec.dan_payload + strlen(path) + 1, collab, clen);
    hv_dan_add_event(ev);
}

void hv_dan_user_unauth(const char *domain, const char *username)
{
    hv_dan_event_t *ev;
    ov_u32 len;
    // With no drive and no path the payload is empty and len is just HV_DAN_HDR_SIZE.
    if (hv_dan_create_event(nullptr, nullptr, &ev, &len, HV_DA_NOTIFY_UNAUTH, 0) != 0)
        return;
    finish(ev, HV_DA_NOTIFY_UNAUTH, len);
    put_text(ev->rec.dan_op.unauth.ua_domain, HV_DAN_DOMAIN_LEN, domain);
    put_text(ev->rec.dan_op.unauth.ua_username, HV_DAN_USERNAME_LEN, username);
    hv_dan_add_event(ev);
}

void hv_dan_cnflct_cpy(const ov_u8 *drvid, const char *path)
{
    hv_dan_event_t *ev;
    ov_u32 len;
    if (hv_dan_create_event(drvid, path, &ev, &len, HV_DA_NOTIFY_CNFLCT_CPY, 0) != 0)
        return;
    finish(ev, HV_DA_NOTIFY_CNFLCT_CPY, len);
    hv_dan_add_event(ev);
}

void hv_dan_eaccess(const ov_u8 *drvid, const char *path, int op)
{
    hv_dan_event_t *ev;
    ov_u32 len;
    if (hv_dan_create_event(drvid, path, &ev, &len, HV_DA_NOTIFY_EACCESS, 0) != 0)
        return;
    finish(ev, HV_DA_NOTIFY_EACCESS, len);
    ev->rec.dan_op.eaccess.op = (ov_u32)op;
    hv_dan_add_event(ev);
}

// Returns 0 even when the event is dropped, so a caller cannot learn from the result whether it
// was raised.
int hv_dan_hv_status(const ov_u8 *devid, int status, int action)
{
    hv_dan_event_t *ev;
    ov_u32 len;
    if (hv_dan_create_event(nullptr, nullptr, &ev, &len, HV_DA_NOTIFY_HV_STATUS, 0) != 0)
        return 0;
    finish(ev, HV_DA_NOTIFY_HV_STATUS, len);
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    hv_dan_hv_status_info_t *b = &ev->rec.dan_op.status;
    // Whole seconds only; the nanoseconds are discarded.
    b->dan_hv_status_mtime = (ov_u64)now.tv_sec;
    if (devid)
        memcpy(b->dan_hv_dev_id, devid, sizeof(b->dan_hv_dev_id));
    b->dan_da_action = (ov_u32)action;
    b->dan_hv_status = (ov_u32)status;
    hv_dan_add_event(ev);
    return 0;
}
