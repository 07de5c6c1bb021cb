// Which record a diff-upload stage reads: a rename made into an upload
// carries its rename record (the file's path is the destination), every
// other diff upload its upload record.
#pragma once

#include "hv_logrt.h"
#include "hv_uclog.h"

#define HV_TXN_AS_UPLOAD (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)

typedef struct hv_dufrec {
    const hv_log_cmnhdr_t *cmn;
    const char *path;
    const ov_u8 *drvid;  // null when the record's version has none
    ov_u64 size;
    ov_u64 altsize;
} hv_dufrec_t;

static inline hv_dufrec_t hv_dufrec_of(const hv_txn_t *t)
{
    hv_dufrec_t r{};
    const ov_u8 *d = t->tx_logdata;
    if (t->tx_flags & HV_TXN_AS_UPLOAD) {
        const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(d);
        r.cmn = &h->rf_cmn;
        r.path = reinterpret_cast<const char *>(d + sizeof(*h) + h->rf_slen);
        r.drvid = h->rf_cmn.cmn_recver >= 3 ? reinterpret_cast<const ov_u8 *>(&h->rf_cmn.cmn_drvid)
                                            : nullptr;
        r.size = h->rf_size;
        r.altsize = h->rf_naltsize;
    } else {
        const auto *h = reinterpret_cast<const hv_log_ufhdr_t *>(d);
        r.cmn = &h->uf_cmn;
        r.path = reinterpret_cast<const char *>(d + sizeof(*h));
        r.drvid = h->uf_cmn.cmn_recver >= 4 ? reinterpret_cast<const ov_u8 *>(&h->uf_cmn.cmn_drvid)
                                            : nullptr;
        r.size = h->uf_size;
        r.altsize = h->uf_altsize;
    }
    return r;
}
