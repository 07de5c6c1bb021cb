// What the start-up replay learns of one journal file: the summary of its
// records (hv_jdata_t) and the sector map, one byte per transaction id
// (hv_jrecinfo_t). The gather passes fill them from the records on disk; the
// journaling start-up reads them to size the cloud log and to choose the ids
// both journals start from.
//
// Offsets are logical offsets of the journal (hv_journal.h), -1 when unset.
// The sector map holds twice as many slots as the journal has sectors and is
// indexed by id modulo that count: every record takes at least one sector, so
// the live ids of a journal never share a slot.
//
// The replay context that owns two of these summaries embeds engine types
// (the replay queue, the folder buckets) and lives beside the engine
// (cache/journal/hv_replay_ops.h); only its name is declared here.
#pragma once

#include <cstddef>

#include "ov_types.h"

struct hv_journal;
typedef struct hv_journal hv_journal_t;
struct hv_journal_replay_ctx;
typedef struct hv_journal_replay_ctx hv_jrctx_t;

// One sector-map slot.
typedef struct hv_jrecinfo {
    ov_u8 ri_nsect : 6;     // sectors of the record with that id; 0 none, or undone
    ov_u8 ri_unpushed : 1;  // an operation record (not a PUSHDONE, not undone)
    ov_u8 ri_utx : 1;       // a user record (operation or UNDO), not DONE or PUSHDONE
} hv_jrecinfo_t;

static_assert(sizeof(hv_jrecinfo_t) == 1);

typedef struct hv_journal_data {
    hv_journal_t *jd_joe;
    hv_jrecinfo_t *jd_sectmap;  // jd_sectmapmax slots, zeroed at creation
    ov_u64 jd_sectmapmax;       // 2 x the journal's sectors
    // The youngest transaction released by a DONE record.
    ov_u64 jd_cutx_id, jd_cutx_oid;
    ov_soff jd_cutx_off;
    // The youngest transaction named by a PUSHDONE record (cloud log only).
    ov_u64 jd_yptx_id, jd_yptx_oid;
    // The youngest and the oldest user record (in the cloud log PUSHDONE
    // records count too).
    ov_u64 jd_yutx_id, jd_yutx_oid;
    ov_soff jd_yutx_off;
    ov_u64 jd_outx_id, jd_outx_oid;
    ov_soff jd_outx_off;
    // The youngest DONE record, and the youngest record of any kind.
    ov_u64 jd_ydtx_id;
    ov_soff jd_ydtx_off;
    ov_u64 jd_ytx_id;
    ov_soff jd_ytx_off;
    ov_u32 jd_nidchg;       // cloud log: bound of the id changes its PUSHDONE records carry
    ov_off jd_waround_off;  // from the data start: first record whose id does not rise; 0 unwrapped
} hv_jdata_t;

// The slot of `txid` in a summary's sector map.
static inline hv_jrecinfo_t *hv_jdata_slot(const hv_jdata_t *jd, ov_u64 txid)
{
    return &jd->jd_sectmap[txid % jd->jd_sectmapmax];
}
