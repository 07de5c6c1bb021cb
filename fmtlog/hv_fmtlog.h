// The journal dump program's library: its command line, its three dumps
// (raw, logical, transactions) and the printers that turn the journal header
// and one sector at a time into text lines. The program itself is a thin
// main over hvfmtlog_main.
//
// Every printed line of a sector begins with the file offset of what it
// shows ("%08llx "); for a sector at file offset S the payload starts at
// S + 52. A sector prints on its own, continuation sectors included: they
// repeat their record's type header, so they print the same header fields
// and then the part of the path or paths they carry. The printers read only
// the 4096 bytes of the sector they are given, whatever its lengths claim.
#pragma once

#include <cstdio>

#include "hv_fmtout.h"
#include "hv_jlr.h"
#include "ov_types.h"

#define HVFMTLOG_OPTSTRING "ro:s:l:j:"
#define HVFMTLOG_USAGE "Usage: %s [-r] [-o outfile] [-s startoff ] [-j oid] -l journal"
#define HVFMTLOG_EUSAGE 22
#define HVFMTLOG_JSONBUFSZ 16384

typedef struct hvfmtlog_opts {
    bool raw = false;               // -r
    const char *outfile = nullptr;  // -o
    ov_u64 startoff = 0;            // -s, raised to a multiple of 4096
    // -j: the widened threshold; transactions whose user-log id is above it
    // print. 0: not given.
    ov_s64 oid = 0;
    const char *journal = nullptr;  // -l
} hvfmtlog_opts_t;

// Parses the command line with getopt (restarting it first). 0, or
// HVFMTLOG_EUSAGE for an unknown option or a missing option argument.
int hvfmtlog_parse(int argc, char **argv, hvfmtlog_opts_t *opts);
// The start offset of -s: `value` raised to the next multiple of 4096, or
// to the largest one when there is no next.
ov_u64 hvfmtlog_align_startoff(ov_u64 value);

// The three dumps, into `out`. Each returns the reader's error number at its
// end (hvj_errno: 0 when the journal's contents simply ended) and stops
// early when writing the output fails (out.error()).
//
// Raw: the header, then "*" and the sector for every sector in file order
// from `startoff` (0 or beyond the file: from the first data sector).
int hvfmtlog_dump_raw(hv_jlogread_t *jlr, ov_u64 startoff, hvfmt::Out &out);
// Logical: the header, then "*" and the sector for every sector of the
// current generation from the oldest record on.
int hvfmtlog_dump_logical(hv_jlogread_t *jlr, hvfmt::Out &out);
// Transactions: one JSON line per whole record whose user-log id, as an
// unsigned number, is above `oid` widened with its sign. A record that cannot
// be rendered ends the dump with its code in `*render_err` (else 0).
int hvfmtlog_dump_tx(hv_jlogread_t *jlr, ov_s64 oid, hvfmt::Out &out, int *render_err);

// The whole program: parses, opens the output and the journal, dumps and
// returns the exit status (Usage: 22; an errno otherwise, 0 on success).
int hvfmtlog_main(int argc, char **argv);

// Printers.
// The journal header line (offset 0).
void print_header(hvfmt::Out &out, const hv_jlogread_t *jlr);
// The reader's current sector: its header line, then its payload.
void print_sector(hvfmt::Out &out, const hv_jlogread_t *jlr);
// The same for the 4096 bytes at `sector`, read from file offset `poff`.
void print_sector_at(hvfmt::Out &out, const ov_u8 *sector, ov_u64 poff);
