// Steps of the journal reader shared by its walks and its JSON rendering.
#pragma once

#include "hv_jlr.h"

enum { HVJ_READ_OK = 0, HVJ_READ_END = 1, HVJ_READ_FAILED = -1 };

// Reads the sector at file offset `off` into `dst` without moving the reader.
// HVJ_READ_END (hvj_errno 0) past the last sector; HVJ_READ_FAILED with
// hvj_errno set and the failure logged.
int hvj_pread_sector(hv_jlogread_t *jlr, ov_off off, ov_u8 *dst);
// Reads the sector at jlr_poff into `dst` and moves jlr_rec_poff and
// jlr_poff on; results as hvj_pread_sector.
int hvj_get_sector(hv_jlogread_t *jlr, ov_u8 *dst);
// hvj_get_sector into the reader's buffer: jlr_jrec, or null.
hv_jrechdr_t *hvj_get_record(hv_jlogread_t *jlr);
bool hvj_is_rec_empty(const hv_jrechdr_t *rec);
// The iterator offset of the sector after `loff`, stepping over the header.
ov_off hvj_next_loff(const hv_jlogread_t *jlr, ov_off loff);
int hvj_txheader_size(ov_u32 type, ov_u32 ver);
int hvj_getfirst_lrec(hv_jlogread_t *jlr, ov_off *first);

// Joins the record whose first sector is at the start of `buf` (HVJ_BUFSZ
// bytes): reads its continuation sectors from iterator offset `*next` on
// (advancing it), appends their payload after the first sector's, checks the
// whole payload against rhdr_md5sum, zeroes the rest of `buf` and stores the
// payload length. `move_reader` reads through the reader's position (a
// transaction walk); otherwise the reader is left as it is. 0 or an HVJ_E*
// code / read errno.
int hvj_assemble(hv_jlogread_t *jlr, ov_u8 *buf, ov_off *next, bool move_reader, ov_u32 *paylen);
int hvj_check_digest(const hv_jlogread_t *jlr, const hv_jrechdr_t &first, const ov_u8 *payload,
                     ov_size len, ov_off poff);
