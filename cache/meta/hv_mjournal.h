// The journals as the metadata cache reads them. The journals (cache/journal/)
// sit above the metadata cache, which still asks them for ids (the upkeep's
// youngest journaled and released ids, hv_upkeep.h), whether the cloud log is
// almost full, whether a journal was disabled (the shut-down of the buffers),
// to flush and to log their statistics (the scheduler). It reaches them
// through this table: the journal's hv_journal_mjournal_ops, which the engine
// room installs as the program loads, before any thread runs
// (cache/engine/hv_seams.cc).
#pragma once

#include "hv_txn.h"
#include "ov_types.h"

typedef struct hv_mjournal_ops {
    void (*mj_get_ytxids)(hv_journal_t *j, ov_u64 *yjid, ov_u64 *txid);
    ov_u64 (*mj_get_oyrid)(hv_journal_t *j);
    ov_u64 (*mj_get_odyrid)(hv_journal_t *j);
    int (*mj_is_almost_full)(hv_journal_t *j, int locked);
    bool (*mj_is_disabled)(hv_journal_t *j);
    int (*mj_ulog_idflush)(ov_u64 txid);
    int (*mj_clog_idflush)(ov_u64 txid, int sync, int *idlep);
    void (*mj_display_stats)(void);
} hv_mjournal_ops_t;

// Null only in a program without the engine room.
extern const hv_mjournal_ops_t *hv_mjournal_ops;

// The table, for a caller that has a journal in hand: a journal without the
// table is a program linked without the engine room, stopped by an assertion
// rather than left to read no journal at all.
const hv_mjournal_ops_t &hv_mjournal(void);
