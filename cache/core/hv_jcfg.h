// A journal's configuration: its size, buffer size, magics and name, and the
// callbacks it calls as its transactions complete. The superblock's store
// layout creates and checks the journal files from it; the journal itself
// (cache/journal/) owns everything else about it.
#pragma once

#include "hv_id.h"
#include "hv_txn.h"
#include "ov_types.h"

// The journals' places in the context (hvt_logs) and in the journaling
// system.
#define HV_JOURNAL_ULOG 0
#define HV_JOURNAL_CLOG 1
#define HV_JOURNAL_NJOURNALS 2

typedef void (*hv_jlogdone_fn)(hv_journal_t *journal, hv_txnq_t *txnq, int inactive);
typedef int (*hv_jnudge_fn)(ov_u64 txid, ov_u64 otxid, const cfs_id_t *mvin, const cfs_id_t *mvout,
                            int refresh, void *lkctx, int *lockedp, int *requeuedp);
typedef void (*hv_jnudgedone_fn)(void *lkctx);
typedef void (*hv_jfreetxn_fn)(hv_txn_t *txn);

typedef struct hv_jcfg {
    ov_size jcfg_len;
    ov_size jcfg_bufsz;
    ov_u64 jcfg_hmagic;
    ov_u64 jcfg_rmagic;
    const char *jcfg_name;
    int jcfg_cltime;
    hv_jlogdone_fn jcfg_logdone;
    hv_jnudge_fn jcfg_nudge;
    hv_jnudgedone_fn jcfg_nudgedone;
    hv_jfreetxn_fn jcfg_freetxn;
} hv_jcfg_t;
