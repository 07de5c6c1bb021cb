// A scripted start-up replay: the replay phases the journaling start-up
// calls, answering from a script the test sets. A test program links this in
// place of the engine's replay library; it fills the journal's table
// hv_replay_ops as the program loads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hv_replay.h"

namespace hvjscript {

struct Script {
    // What the gather passes find; the sector-map fields are ignored and the
    // sector counts come from the maps below.
    hv_jdata_t ul{}, cl{};
    std::map<ov_u64, ov_u32> ul_sect, cl_sect;
    int unpushed = 0;
    // The user-log ids the user-log build rebuilds (renumbered from jrc_txid
    // on), and the cloud-log ids the cloud-log build rebuilds.
    std::vector<ov_u64> ul_build, cl_build;
    // The attach keeps what it attaches, and makes an id map, when asked.
    bool attach_keeps = true;
    bool make_idmap = false;
    // A phase ("init", "gather_ulog", ..., "append") that fails with `err`.
    std::string fail_at;
    int err = 0;

    // What the start-up did.
    std::vector<std::string> calls;
    ov_size wbufsz = 0;                 // jrc_wbufsz when the user-log build ran
    ov_off noff_at_build = 0;           // jrc_noff then
    ov_size wsz = 0;                    // jrc_wsz when the patch ran
    hv_txn_t *first = nullptr;          // the first copy the patch got
    ov_u64 ask_yjid = 0, ask_txid = 0;  // hv_journal_get_ytxids(nullptr) after the gathers
    hv_idmap_t *idmap = nullptr;        // the map the attach made
    std::string replayq_name;
};

// The script of the running test; reset by reset().
Script &script();
void reset();

}  // namespace hvjscript
