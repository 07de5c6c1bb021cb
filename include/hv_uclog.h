// Journal record payloads: the common headers, the type header of every
// record type in every version ever written, and the DONE, PUSHDONE and UNDO
// payloads. Shared by the engine's journal, the journal reader, the dump
// program and the test image writer; the sectors that carry the payloads are
// described in hv_journal.h.
//
// An operation record (types 1 to 6 and 10 to 12) is a type header that
// begins with a common header, followed by its path data: one NUL-terminated
// path, or for the two renames a source path and then a destination path.
// Length fields count the terminating NUL. The type header's size is the
// offset of the path data (hv_log_typhdr_size), which for some old versions is
// smaller than a naturally aligned structure would be: every layout here is
// packed to 4 bytes so that sizeof gives exactly that offset, and so that a
// layout may be read in place right after a 52-byte sector header (copy its
// 64-bit fields into variables rather than bind references to them). Old
// versions are only read; writers use the current ones (HV_LOG_*_VERSION).
//
// DONE, PUSHDONE and UNDO payloads carry the version-1 common header and
// always fit one sector.
#pragma once

#include <cstddef>

#include "hv_id.h"
#include "hv_journal.h"
#include "ov_logging_common.h"
#include "ov_types.h"

typedef enum hv_logrec_type {
    HV_LOG_UPLOAD_FILE = 1,
    HV_LOG_CREATE_DIR = 2,
    HV_LOG_DELETE_FILE = 3,
    HV_LOG_DELETE_DIR = 4,
    HV_LOG_RENAME_FILE = 5,
    HV_LOG_RENAME_DIR = 6,
    HV_LOG_PUSHDONE = 7,
    HV_LOG_DONE = 8,
    HV_LOG_UNDO = 9,
    HV_LOG_DUPLOAD_FILE = 10,
    HV_LOG_UPLOAD_FILE_VAIN = 11,
    HV_LOG_DUPLOAD_FILE_VAIN = 12,
} hv_logrec_type_t;

#define HV_LOG_TYPE_MAX 12

// Versions written today.
#define HV_LOG_UF_VERSION 5
#define HV_LOG_CD_VERSION 2
#define HV_LOG_DF_VERSION 3
#define HV_LOG_DD_VERSION 2
#define HV_LOG_RF_VERSION 4
#define HV_LOG_RD_VERSION 2
#define HV_LOG_DONE_VERSION 2
#define HV_LOG_PUSHDONE_VERSION 1
#define HV_LOG_UNDO_VERSION 1

// Values of cmn_origin and of the caching-type fields (uf_ctyp, df_ctyp,
// rf_ctyp) that the engine itself puts into records; the tables below name
// them all.
#define HV_LOG_ORIGIN_UNKNOWN 4
#define HV_LOG_CTYP_FULL 3

#define HV_LOG_APPNAME_LEN 32
#define HV_LOG_USERNAME_LEN 64
#define HV_LOG_NPDIDS 8
#define HV_LOG_NREQS 5
#define HV_CFSREQ_IDLEN 256

// Names by value: record types, origins, file states, caching types, undo
// reasons. Printers look a value up modulo the table's size.
inline constexpr const char *typstring[13] = {
    "INVALID",      "UPLOAD_FILE",      "CREATE_FOLDER",     "DELETE_FILE", "DELETE_FOLDER",
    "RENAME_FILE",  "RENAME_FOLDER",    "PUSHDONE",          "DONE",        "UNDO",
    "DUPLOAD_FILE", "UPLOAD_FILE_VAIN", "DUPLOAD_FILE_VAIN",
};
inline constexpr const char *originstring[5] = {"INVALID", "REST", "SMB", "HVWIN", "UNKNOWN"};
inline constexpr const char *statestring[6] = {"INVALID", "LOCAL",  "CLOCAL",
                                               "CLOUD",   "NLOCAL", "LNS"};
inline constexpr const char *ctypstring[4] = {"INVALID", "PARTIAL", "BFULL", "FULL"};
inline constexpr const char *reasonstring[4] = {"INVALID", "XATTR_FAIL", "RENAME_FAIL",
                                                "XATTR_RENAME_FAIL"};

#pragma pack(push, 4)

// Seconds and nanoseconds, both signed.
typedef struct hv_log_ts {
    ov_s64 tv_sec;
    ov_s64 tv_nsec;
} hv_log_ts_t;

typedef struct hv_log_oi {
    ov_u64 oi_userid;
    char oi_username[HV_LOG_USERNAME_LEN];
    hv_log_ts_t oi_time;
} hv_log_oi_t;

// Common header version 2: current operation records.
typedef struct hv_log_cmnhdr {
    ov_u32 cmn_typ;
    ov_u32 cmn_recver;
    ov_u8 cmn_origin;
    ov_u8 cmn_pad[7];
    char cmn_appname[HV_LOG_APPNAME_LEN];
    cfs_id_t cmn_drvid;
    hv_log_oi_t cmn_oi;
} hv_log_cmnhdr_t;

// Common header version 1: old operation records, DONE, PUSHDONE, UNDO.
typedef struct hv_log_cmnhdr_v1 {
    ov_u32 cmn_typ;
    ov_u32 cmn_recver;
    hv_log_oi_t cmn_oi;
} hv_log_cmnhdr_v1_t;

// Upload file (types 1, 10, 11, 12).
typedef struct hv_log_ufhdr_v1 {
    hv_log_cmnhdr_v1_t uf_cmn;
    cfs_id_t uf_pfid;
    cfs_id_t uf_gid;
    cfs_id_t uf_eid;
    hv_sha512_t uf_sha512;
    ov_u64 uf_size;
    ov_u32 uf_state;
    ov_u32 uf_len;
} hv_log_ufhdr_v1_t;

typedef struct hv_log_ufhdr_v2 {
    hv_log_cmnhdr_v1_t uf_cmn;
    cfs_id_t uf_pfid;
    cfs_id_t uf_gid;
    cfs_id_t uf_eid;
    hv_sha512_t uf_sha512;
    ov_u64 uf_size;
    ov_u32 uf_state;
    ov_u32 uf_len;
    cfs_id_t uf_pveid;
} hv_log_ufhdr_v2_t;

typedef struct hv_log_ufhdr_v3 {
    hv_log_cmnhdr_v1_t uf_cmn;
    cfs_id_t uf_pfid;
    cfs_id_t uf_gid;
    cfs_id_t uf_eid;
    hv_sha512_t uf_sha512;
    ov_u64 uf_size;
    ov_u32 uf_state;
    ov_u32 uf_len;
    cfs_id_t uf_pveid;
    hv_log_ts_t uf_lmodtime;
} hv_log_ufhdr_v3_t;

typedef struct hv_log_ufhdr_v4 {
    hv_log_cmnhdr_v1_t uf_cmn;
    cfs_id_t uf_pfid;
    cfs_id_t uf_gid;
    cfs_id_t uf_eid;
    hv_sha512_t uf_sha512;
    ov_u64 uf_size;
    ov_u32 uf_state;
    ov_u32 uf_len;
    cfs_id_t uf_pveid;
    hv_log_ts_t uf_lmodtime;
    cfs_id_t uf_lktoken;
} hv_log_ufhdr_v4_t;

typedef struct hv_log_ufhdr {
    hv_log_cmnhdr_t uf_cmn;
    cfs_id_t uf_pfid;
    cfs_id_t uf_gid;
    cfs_id_t uf_eid;
    cfs_id_t uf_altgid;
    cfs_id_t uf_alteid;
    ov_u64 uf_altsize;
    hv_sha512_t uf_sha512;
    ov_u64 uf_size;
    ov_u32 uf_state;
    ov_u8 uf_ctyp;
    ov_u8 uf_padding1[7];
    ov_u32 uf_len;
    cfs_id_t uf_pveid;
    hv_log_ts_t uf_lmodtime;
    cfs_id_t uf_lktoken;
} hv_log_ufhdr_t;

// Create folder (type 2).
typedef struct hv_log_cdhdr_v1 {
    hv_log_cmnhdr_v1_t cd_cmn;
    cfs_id_t cd_pfid;
    cfs_id_t cd_fid;
    ov_u16 cd_count;
    ov_u8 cd_padding[6];
    ov_u32 cd_len;
} hv_log_cdhdr_v1_t;

typedef struct hv_log_cdhdr {
    hv_log_cmnhdr_t cd_cmn;
    cfs_id_t cd_pfid;
    cfs_id_t cd_fid;
    ov_u16 cd_count;  // always 1
    ov_u8 cd_padding[10];
    ov_u32 cd_len;
} hv_log_cdhdr_t;

// Delete file (type 3).
typedef struct hv_log_dfhdr_v1 {
    hv_log_cmnhdr_v1_t df_cmn;
    cfs_id_t df_pfid;
    cfs_id_t df_gid;
    cfs_id_t df_eid;
    hv_sha512_t df_sha512;
    ov_u64 df_size;
    ov_u32 df_state;
    ov_u32 df_len;
} hv_log_dfhdr_v1_t;

typedef struct hv_log_dfhdr_v2 {
    hv_log_cmnhdr_v1_t df_cmn;
    cfs_id_t df_pfid;
    cfs_id_t df_gid;
    cfs_id_t df_eid;
    hv_sha512_t df_sha512;
    ov_u64 df_size;
    ov_u32 df_state;
    ov_u32 df_len;
    cfs_id_t df_lktoken;
} hv_log_dfhdr_v2_t;

typedef struct hv_log_dfhdr {
    hv_log_cmnhdr_t df_cmn;
    cfs_id_t df_pfid;
    cfs_id_t df_gid;
    cfs_id_t df_eid;
    cfs_id_t df_altgid;
    cfs_id_t df_alteid;
    ov_u64 df_altsize;
    hv_sha512_t df_sha512;
    ov_u64 df_size;
    ov_u32 df_state;
    ov_u8 df_ctyp;
    ov_u8 df_padding1[7];
    ov_u32 df_len;
    cfs_id_t df_lktoken;
} hv_log_dfhdr_t;

// Delete folder (type 4).
typedef struct hv_log_ddhdr_v1 {
    hv_log_cmnhdr_v1_t dd_cmn;
    cfs_id_t dd_pfid;
    cfs_id_t dd_fid;
    ov_u32 dd_state;
    ov_u32 dd_len;
} hv_log_ddhdr_v1_t;

typedef struct hv_log_ddhdr {
    hv_log_cmnhdr_t dd_cmn;
    cfs_id_t dd_pfid;
    cfs_id_t dd_fid;
    ov_u32 dd_state;
    ov_u32 dd_len;
} hv_log_ddhdr_t;

// Rename file (type 5): source path, then destination path.
typedef struct hv_log_rfhdr_v1 {
    hv_log_cmnhdr_v1_t rf_cmn;
    cfs_id_t rf_spfid;
    cfs_id_t rf_dpfid;
    cfs_id_t rf_gid;
    cfs_id_t rf_eid;
    hv_sha512_t rf_sha512;
    ov_u64 rf_size;
    ov_u32 rf_state;
    ov_u32 rf_slen;
    ov_u32 rf_dlen;
} hv_log_rfhdr_v1_t;

typedef struct hv_log_rfhdr_v2 {
    hv_log_cmnhdr_v1_t rf_cmn;
    cfs_id_t rf_spfid;
    cfs_id_t rf_dpfid;
    cfs_id_t rf_gid;
    cfs_id_t rf_eid;
    hv_sha512_t rf_sha512;
    ov_u64 rf_size;
    ov_u32 rf_state;
    ov_u32 rf_slen;
    ov_u32 rf_dlen;
    cfs_id_t rf_lktoken;
} hv_log_rfhdr_v2_t;

typedef struct hv_log_rfhdr_v3 {
    hv_log_cmnhdr_v1_t rf_cmn;
    cfs_id_t rf_spfid;
    cfs_id_t rf_dpfid;
    cfs_id_t rf_gid;
    cfs_id_t rf_eid;
    cfs_id_t rf_dgid;
    hv_sha512_t rf_sha512;
    ov_u64 rf_size;
    ov_u32 rf_state;
    ov_u32 rf_slen;
    ov_u32 rf_dlen;
    cfs_id_t rf_lktoken;
} hv_log_rfhdr_v3_t;

typedef struct hv_log_rfhdr {
    hv_log_cmnhdr_t rf_cmn;
    cfs_id_t rf_spfid;
    cfs_id_t rf_dpfid;
    cfs_id_t rf_gid;
    cfs_id_t rf_eid;
    cfs_id_t rf_altgid;
    cfs_id_t rf_alteid;
    ov_u64 rf_altsize;
    cfs_id_t rf_dgid;
    cfs_id_t rf_ngid;
    cfs_id_t rf_neid;
    cfs_id_t rf_naltgid;
    cfs_id_t rf_nalteid;
    ov_u64 rf_naltsize;
    hv_sha512_t rf_sha512;
    ov_u64 rf_size;
    ov_u32 rf_state;
    ov_u8 rf_ctyp;
    ov_u8 rf_padding1[3];
    ov_u32 rf_slen;
    ov_u32 rf_dlen;
    cfs_id_t rf_lktoken;
} hv_log_rfhdr_t;

// Rename folder (type 6): source path, then destination path.
typedef struct hv_log_rdhdr_v1 {
    hv_log_cmnhdr_v1_t rd_cmn;
    cfs_id_t rd_spfid;
    cfs_id_t rd_dpfid;
    cfs_id_t rd_fid;
    ov_u32 rd_state;
    ov_u32 rd_slen;
    ov_u32 rd_dlen;
} hv_log_rdhdr_v1_t;

typedef struct hv_log_rdhdr {
    hv_log_cmnhdr_t rd_cmn;
    cfs_id_t rd_spfid;
    cfs_id_t rd_dpfid;
    cfs_id_t rd_fid;
    ov_u32 rd_state;
    ov_u8 rd_padding1[4];
    ov_u32 rd_slen;
    ov_u32 rd_dlen;
} hv_log_rdhdr_t;

// DONE (type 8): releases the journal up to a transaction. Version 1 ends
// before d_loff.
typedef struct hv_log_dhdr_v1 {
    hv_log_cmnhdr_v1_t d_cmn;
    ov_u64 d_txid;
    ov_u64 d_otxid;
    ov_s64 d_off;  // file offset of the released transaction's first sector
} hv_log_dhdr_v1_t;

typedef struct hv_log_dhdr {
    hv_log_cmnhdr_v1_t d_cmn;
    ov_u64 d_txid;
    ov_u64 d_otxid;
    ov_s64 d_off;
    ov_u64 d_loff;  // its logical offset
} hv_log_dhdr_t;

// One cloud request and its result, as a PUSHDONE record keeps it.
typedef struct hv_cfsreq_res {
    ov_u32 res_status;
    ov_u32 res_overr;
    ov_u32 res_rcode;
} hv_cfsreq_res_t;

typedef struct hv_cfsreq {
    char req_id[HV_CFSREQ_IDLEN];  // empty: the slot holds no request
    hv_cfsreq_res_t req_res;
} hv_cfsreq_t;

// PUSHDONE (type 7). ph_id: 0 parent (source parent for renames),
// 1 destination parent, 2 new parent, 3 new destination parent, 4 group id
// (folder id), 5 entry id, 6 new group id (new folder id), 7 new entry id.
typedef struct hv_log_phdr {
    hv_log_cmnhdr_v1_t ph_cmn;
    cfs_id_t ph_id[HV_LOG_NPDIDS];
    ov_u64 ph_txid;
    ov_u64 ph_otxid;
    ov_u32 ph_ptyp;  // the record type actually pushed
    hv_cfsreq_t ph_req[HV_LOG_NREQS];
} hv_log_phdr_t;

// A transaction the cloud log retires without a push of its own (reduced
// into a later one, made void, dropped) still gets a PUSHDONE, so that
// whoever replays the cloud log later knows it is settled: its push type is
// the transaction's own, its ids are null, and request slot 0 holds no
// request id, only this result code (the push stage's "reduced"). The
// engine's own start-up replay passes such a record over and decides the
// transaction again from the journals, as it did before the record existed.
#define HV_LOG_PD_RETIRED 4095

static inline bool hv_log_pushdone_retired(const hv_log_phdr_t *p)
{
    return p->ph_req[0].req_id[0] == 0 && p->ph_req[0].req_res.res_rcode == HV_LOG_PD_RETIRED;
}

// UNDO (type 9).
typedef struct hv_log_undo_hdr {
    hv_log_cmnhdr_v1_t ud_cmn;
    ov_u64 ud_otxid;
    ov_u32 ud_err;
    ov_u32 ud_utyp;
    ov_u32 ud_reason;
    ov_u32 ud_pad;
} hv_log_undo_hdr_t;

#pragma pack(pop)

// Extra copies of a record's type header and the header's size.
typedef struct hv_log_typhdr {
    ov_u32 typ_nhdr;
    ov_size typ_hdrsz;
} hv_log_typhdr_t;

// Sizes and offsets, exactly as stored.
static_assert(sizeof(hv_log_ts_t) == 16);
static_assert(sizeof(hv_log_oi_t) == 88);
static_assert(offsetof(hv_log_oi_t, oi_userid) == 0);
static_assert(offsetof(hv_log_oi_t, oi_username) == 8);
static_assert(offsetof(hv_log_oi_t, oi_time) == 72);

static_assert(sizeof(hv_log_cmnhdr_t) == 152);
static_assert(offsetof(hv_log_cmnhdr_t, cmn_typ) == 0);
static_assert(offsetof(hv_log_cmnhdr_t, cmn_recver) == 4);
static_assert(offsetof(hv_log_cmnhdr_t, cmn_origin) == 8);
static_assert(offsetof(hv_log_cmnhdr_t, cmn_pad) == 9);
static_assert(offsetof(hv_log_cmnhdr_t, cmn_appname) == 16);
static_assert(offsetof(hv_log_cmnhdr_t, cmn_drvid) == 48);
static_assert(offsetof(hv_log_cmnhdr_t, cmn_oi) == 64);

static_assert(sizeof(hv_log_cmnhdr_v1_t) == 96);
static_assert(offsetof(hv_log_cmnhdr_v1_t, cmn_typ) == 0);
static_assert(offsetof(hv_log_cmnhdr_v1_t, cmn_recver) == 4);
static_assert(offsetof(hv_log_cmnhdr_v1_t, cmn_oi) == 8);

static_assert(sizeof(hv_log_ufhdr_v1_t) == 224);
static_assert(offsetof(hv_log_ufhdr_v1_t, uf_pfid) == 96);
static_assert(offsetof(hv_log_ufhdr_v1_t, uf_gid) == 112);
static_assert(offsetof(hv_log_ufhdr_v1_t, uf_eid) == 128);
static_assert(offsetof(hv_log_ufhdr_v1_t, uf_sha512) == 144);
static_assert(offsetof(hv_log_ufhdr_v1_t, uf_size) == 208);
static_assert(offsetof(hv_log_ufhdr_v1_t, uf_state) == 216);
static_assert(offsetof(hv_log_ufhdr_v1_t, uf_len) == 220);
static_assert(sizeof(hv_log_ufhdr_v2_t) == 240);
static_assert(offsetof(hv_log_ufhdr_v2_t, uf_len) == 220);
static_assert(offsetof(hv_log_ufhdr_v2_t, uf_pveid) == 224);
static_assert(sizeof(hv_log_ufhdr_v3_t) == 256);
static_assert(offsetof(hv_log_ufhdr_v3_t, uf_pveid) == 224);
static_assert(offsetof(hv_log_ufhdr_v3_t, uf_lmodtime) == 240);
static_assert(sizeof(hv_log_ufhdr_v4_t) == 272);
static_assert(offsetof(hv_log_ufhdr_v4_t, uf_lmodtime) == 240);
static_assert(offsetof(hv_log_ufhdr_v4_t, uf_lktoken) == 256);

static_assert(sizeof(hv_log_ufhdr_t) == 376);
static_assert(offsetof(hv_log_ufhdr_t, uf_cmn) == 0);
static_assert(offsetof(hv_log_ufhdr_t, uf_pfid) == 152);
static_assert(offsetof(hv_log_ufhdr_t, uf_gid) == 168);
static_assert(offsetof(hv_log_ufhdr_t, uf_eid) == 184);
static_assert(offsetof(hv_log_ufhdr_t, uf_altgid) == 200);
static_assert(offsetof(hv_log_ufhdr_t, uf_alteid) == 216);
static_assert(offsetof(hv_log_ufhdr_t, uf_altsize) == 232);
static_assert(offsetof(hv_log_ufhdr_t, uf_sha512) == 240);
static_assert(offsetof(hv_log_ufhdr_t, uf_size) == 304);
static_assert(offsetof(hv_log_ufhdr_t, uf_state) == 312);
static_assert(offsetof(hv_log_ufhdr_t, uf_ctyp) == 316);
static_assert(offsetof(hv_log_ufhdr_t, uf_padding1) == 317);
static_assert(offsetof(hv_log_ufhdr_t, uf_len) == 324);
static_assert(offsetof(hv_log_ufhdr_t, uf_pveid) == 328);
static_assert(offsetof(hv_log_ufhdr_t, uf_lmodtime) == 344);
static_assert(offsetof(hv_log_ufhdr_t, uf_lktoken) == 360);

static_assert(sizeof(hv_log_cdhdr_v1_t) == 140);
static_assert(offsetof(hv_log_cdhdr_v1_t, cd_pfid) == 96);
static_assert(offsetof(hv_log_cdhdr_v1_t, cd_fid) == 112);
static_assert(offsetof(hv_log_cdhdr_v1_t, cd_count) == 128);
static_assert(offsetof(hv_log_cdhdr_v1_t, cd_padding) == 130);
static_assert(offsetof(hv_log_cdhdr_v1_t, cd_len) == 136);
static_assert(sizeof(hv_log_cdhdr_t) == 200);
static_assert(offsetof(hv_log_cdhdr_t, cd_pfid) == 152);
static_assert(offsetof(hv_log_cdhdr_t, cd_fid) == 168);
static_assert(offsetof(hv_log_cdhdr_t, cd_count) == 184);
static_assert(offsetof(hv_log_cdhdr_t, cd_padding) == 186);
static_assert(offsetof(hv_log_cdhdr_t, cd_len) == 196);

static_assert(sizeof(hv_log_dfhdr_v1_t) == 224);
static_assert(offsetof(hv_log_dfhdr_v1_t, df_pfid) == 96);
static_assert(offsetof(hv_log_dfhdr_v1_t, df_sha512) == 144);
static_assert(offsetof(hv_log_dfhdr_v1_t, df_size) == 208);
static_assert(offsetof(hv_log_dfhdr_v1_t, df_state) == 216);
static_assert(offsetof(hv_log_dfhdr_v1_t, df_len) == 220);
static_assert(sizeof(hv_log_dfhdr_v2_t) == 240);
static_assert(offsetof(hv_log_dfhdr_v2_t, df_lktoken) == 224);
static_assert(sizeof(hv_log_dfhdr_t) == 344);
static_assert(offsetof(hv_log_dfhdr_t, df_pfid) == 152);
static_assert(offsetof(hv_log_dfhdr_t, df_gid) == 168);
static_assert(offsetof(hv_log_dfhdr_t, df_eid) == 184);
static_assert(offsetof(hv_log_dfhdr_t, df_altgid) == 200);
static_assert(offsetof(hv_log_dfhdr_t, df_alteid) == 216);
static_assert(offsetof(hv_log_dfhdr_t, df_altsize) == 232);
static_assert(offsetof(hv_log_dfhdr_t, df_sha512) == 240);
static_assert(offsetof(hv_log_dfhdr_t, df_size) == 304);
static_assert(offsetof(hv_log_dfhdr_t, df_state) == 312);
static_assert(offsetof(hv_log_dfhdr_t, df_ctyp) == 316);
static_assert(offsetof(hv_log_dfhdr_t, df_padding1) == 317);
static_assert(offsetof(hv_log_dfhdr_t, df_len) == 324);
static_assert(offsetof(hv_log_dfhdr_t, df_lktoken) == 328);

static_assert(sizeof(hv_log_ddhdr_v1_t) == 136);
static_assert(offsetof(hv_log_ddhdr_v1_t, dd_pfid) == 96);
static_assert(offsetof(hv_log_ddhdr_v1_t, dd_fid) == 112);
static_assert(offsetof(hv_log_ddhdr_v1_t, dd_state) == 128);
static_assert(offsetof(hv_log_ddhdr_v1_t, dd_len) == 132);
static_assert(sizeof(hv_log_ddhdr_t) == 192);
static_assert(offsetof(hv_log_ddhdr_t, dd_pfid) == 152);
static_assert(offsetof(hv_log_ddhdr_t, dd_fid) == 168);
static_assert(offsetof(hv_log_ddhdr_t, dd_state) == 184);
static_assert(offsetof(hv_log_ddhdr_t, dd_len) == 188);

static_assert(sizeof(hv_log_rfhdr_v1_t) == 244);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_spfid) == 96);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_dpfid) == 112);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_gid) == 128);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_eid) == 144);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_sha512) == 160);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_size) == 224);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_state) == 232);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_slen) == 236);
static_assert(offsetof(hv_log_rfhdr_v1_t, rf_dlen) == 240);
static_assert(sizeof(hv_log_rfhdr_v2_t) == 260);
static_assert(offsetof(hv_log_rfhdr_v2_t, rf_lktoken) == 244);
static_assert(sizeof(hv_log_rfhdr_v3_t) == 276);
static_assert(offsetof(hv_log_rfhdr_v3_t, rf_dgid) == 160);
static_assert(offsetof(hv_log_rfhdr_v3_t, rf_sha512) == 176);
static_assert(offsetof(hv_log_rfhdr_v3_t, rf_size) == 240);
static_assert(offsetof(hv_log_rfhdr_v3_t, rf_state) == 248);
static_assert(offsetof(hv_log_rfhdr_v3_t, rf_slen) == 252);
static_assert(offsetof(hv_log_rfhdr_v3_t, rf_dlen) == 256);
static_assert(offsetof(hv_log_rfhdr_v3_t, rf_lktoken) == 260);
static_assert(sizeof(hv_log_rfhdr_t) == 448);
static_assert(offsetof(hv_log_rfhdr_t, rf_spfid) == 152);
static_assert(offsetof(hv_log_rfhdr_t, rf_dpfid) == 168);
static_assert(offsetof(hv_log_rfhdr_t, rf_gid) == 184);
static_assert(offsetof(hv_log_rfhdr_t, rf_eid) == 200);
static_assert(offsetof(hv_log_rfhdr_t, rf_altgid) == 216);
static_assert(offsetof(hv_log_rfhdr_t, rf_alteid) == 232);
static_assert(offsetof(hv_log_rfhdr_t, rf_altsize) == 248);
static_assert(offsetof(hv_log_rfhdr_t, rf_dgid) == 256);
static_assert(offsetof(hv_log_rfhdr_t, rf_ngid) == 272);
static_assert(offsetof(hv_log_rfhdr_t, rf_neid) == 288);
static_assert(offsetof(hv_log_rfhdr_t, rf_naltgid) == 304);
static_assert(offsetof(hv_log_rfhdr_t, rf_nalteid) == 320);
static_assert(offsetof(hv_log_rfhdr_t, rf_naltsize) == 336);
static_assert(offsetof(hv_log_rfhdr_t, rf_sha512) == 344);
static_assert(offsetof(hv_log_rfhdr_t, rf_size) == 408);
static_assert(offsetof(hv_log_rfhdr_t, rf_state) == 416);
static_assert(offsetof(hv_log_rfhdr_t, rf_ctyp) == 420);
static_assert(offsetof(hv_log_rfhdr_t, rf_padding1) == 421);
static_assert(offsetof(hv_log_rfhdr_t, rf_slen) == 424);
static_assert(offsetof(hv_log_rfhdr_t, rf_dlen) == 428);
static_assert(offsetof(hv_log_rfhdr_t, rf_lktoken) == 432);

static_assert(sizeof(hv_log_rdhdr_v1_t) == 156);
static_assert(offsetof(hv_log_rdhdr_v1_t, rd_spfid) == 96);
static_assert(offsetof(hv_log_rdhdr_v1_t, rd_dpfid) == 112);
static_assert(offsetof(hv_log_rdhdr_v1_t, rd_fid) == 128);
static_assert(offsetof(hv_log_rdhdr_v1_t, rd_state) == 144);
static_assert(offsetof(hv_log_rdhdr_v1_t, rd_slen) == 148);
static_assert(offsetof(hv_log_rdhdr_v1_t, rd_dlen) == 152);
static_assert(sizeof(hv_log_rdhdr_t) == 216);
static_assert(offsetof(hv_log_rdhdr_t, rd_spfid) == 152);
static_assert(offsetof(hv_log_rdhdr_t, rd_dpfid) == 168);
static_assert(offsetof(hv_log_rdhdr_t, rd_fid) == 184);
static_assert(offsetof(hv_log_rdhdr_t, rd_state) == 200);
static_assert(offsetof(hv_log_rdhdr_t, rd_padding1) == 204);
static_assert(offsetof(hv_log_rdhdr_t, rd_slen) == 208);
static_assert(offsetof(hv_log_rdhdr_t, rd_dlen) == 212);

static_assert(sizeof(hv_log_dhdr_v1_t) == 120);
static_assert(sizeof(hv_log_dhdr_t) == 128);
static_assert(offsetof(hv_log_dhdr_t, d_txid) == 96);
static_assert(offsetof(hv_log_dhdr_t, d_otxid) == 104);
static_assert(offsetof(hv_log_dhdr_t, d_off) == 112);
static_assert(offsetof(hv_log_dhdr_t, d_loff) == 120);

static_assert(sizeof(hv_cfsreq_res_t) == 12);
static_assert(sizeof(hv_cfsreq_t) == 268);
static_assert(offsetof(hv_cfsreq_t, req_res) == 256);
static_assert(offsetof(hv_cfsreq_t, req_res) + offsetof(hv_cfsreq_res_t, res_overr) == 260);
static_assert(offsetof(hv_cfsreq_t, req_res) + offsetof(hv_cfsreq_res_t, res_rcode) == 264);
static_assert(sizeof(hv_log_phdr_t) == 1584);
static_assert(offsetof(hv_log_phdr_t, ph_id) == 96);
static_assert(offsetof(hv_log_phdr_t, ph_txid) == 224);
static_assert(offsetof(hv_log_phdr_t, ph_otxid) == 232);
static_assert(offsetof(hv_log_phdr_t, ph_ptyp) == 240);
static_assert(offsetof(hv_log_phdr_t, ph_req) == 244);
static_assert(HV_JRECHDR_SIZE + sizeof(hv_log_phdr_t) == 1636);  // the smallest usable sector

static_assert(sizeof(hv_log_undo_hdr_t) == 120);
static_assert(offsetof(hv_log_undo_hdr_t, ud_otxid) == 96);
static_assert(offsetof(hv_log_undo_hdr_t, ud_err) == 104);
static_assert(offsetof(hv_log_undo_hdr_t, ud_utyp) == 108);
static_assert(offsetof(hv_log_undo_hdr_t, ud_reason) == 112);
static_assert(offsetof(hv_log_undo_hdr_t, ud_pad) == 116);

// A user transaction is an operation record: anything but PUSHDONE, DONE and
// UNDO.
static inline bool hv_log_type_is_user(ov_u32 type)
{
    return type >= 1 && type <= HV_LOG_TYPE_MAX && type != HV_LOG_PUSHDONE && type != HV_LOG_DONE &&
           type != HV_LOG_UNDO;
}

static inline bool hv_log_type_is_upload(ov_u32 type)
{
    return type == HV_LOG_UPLOAD_FILE || type == HV_LOG_DUPLOAD_FILE ||
           type == HV_LOG_UPLOAD_FILE_VAIN || type == HV_LOG_DUPLOAD_FILE_VAIN;
}

// Type-header size (the offset of the path data) of a record type and
// version; 0 for PUSHDONE, DONE and UNDO; -1 for a type or version that was
// never written. Readers of outside data use this form.
static inline int hv_log_typhdr_size(ov_u32 type, ov_u32 ver)
{
    static const int uf[] = {sizeof(hv_log_ufhdr_v1_t), sizeof(hv_log_ufhdr_v2_t),
                             sizeof(hv_log_ufhdr_v3_t), sizeof(hv_log_ufhdr_v4_t),
                             sizeof(hv_log_ufhdr_t)};
    static const int cd[] = {sizeof(hv_log_cdhdr_v1_t), sizeof(hv_log_cdhdr_t)};
    static const int df[] = {sizeof(hv_log_dfhdr_v1_t), sizeof(hv_log_dfhdr_v2_t),
                             sizeof(hv_log_dfhdr_t)};
    static const int dd[] = {sizeof(hv_log_ddhdr_v1_t), sizeof(hv_log_ddhdr_t)};
    static const int rf[] = {sizeof(hv_log_rfhdr_v1_t), sizeof(hv_log_rfhdr_v2_t),
                             sizeof(hv_log_rfhdr_v3_t), sizeof(hv_log_rfhdr_t)};
    static const int rd[] = {sizeof(hv_log_rdhdr_v1_t), sizeof(hv_log_rdhdr_t)};
    auto pick = [ver](const int *tab, ov_u32 n) {
        return ver >= 1 && ver <= n ? tab[ver - 1] : -1;
    };
    switch (type) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: return pick(uf, 5);
    case HV_LOG_CREATE_DIR: return pick(cd, 2);
    case HV_LOG_DELETE_FILE: return pick(df, 3);
    case HV_LOG_DELETE_DIR: return pick(dd, 2);
    case HV_LOG_RENAME_FILE: return pick(rf, 4);
    case HV_LOG_RENAME_DIR: return pick(rd, 2);
    case HV_LOG_PUSHDONE:
    case HV_LOG_DONE:
    case HV_LOG_UNDO: return 0;
    default: return -1;
    }
}

// Type-header size of the payload starting at `recdata` (its type and version
// words). A type or version that was never written is a programming error.
static inline ov_size hv_log_gethdrsz(const void *recdata)
{
    ov_u32 tv[2];
    memcpy(tv, recdata, sizeof(tv));
    int sz = hv_log_typhdr_size(tv[0], tv[1]);
    OV_ASSERT(sz >= 0);
    return (ov_size)sz;
}

// Fills `typhdr` for a complete payload of `len` bytes (type header
// included) to be written in sectors of `sectsz` bytes. Only operation
// records have a type header to repeat.
static inline void hv_clog_populate_typhdr(ov_size len, ov_size sectsz, const void *logdata,
                                           hv_log_typhdr_t *typhdr)
{
    ov_u32 tv[2];
    memcpy(tv, logdata, sizeof(tv));
    OV_ASSERT(hv_log_type_is_user(tv[0]));
    ov_size hdrsz = hv_log_gethdrsz(logdata);
    typhdr->typ_hdrsz = hdrsz;
    typhdr->typ_nhdr = hv_log_calc_ntyphdr(len - hdrsz, hdrsz, sectsz);
}

// The current version of an operation type, or 0.
static inline ov_u32 hv_log_current_version(ov_u32 type)
{
    switch (type) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: return HV_LOG_UF_VERSION;
    case HV_LOG_CREATE_DIR: return HV_LOG_CD_VERSION;
    case HV_LOG_DELETE_FILE: return HV_LOG_DF_VERSION;
    case HV_LOG_DELETE_DIR: return HV_LOG_DD_VERSION;
    case HV_LOG_RENAME_FILE: return HV_LOG_RF_VERSION;
    case HV_LOG_RENAME_DIR: return HV_LOG_RD_VERSION;
    case HV_LOG_PUSHDONE: return HV_LOG_PUSHDONE_VERSION;
    case HV_LOG_DONE: return HV_LOG_DONE_VERSION;
    case HV_LOG_UNDO: return HV_LOG_UNDO_VERSION;
    default: return 0;
    }
}
