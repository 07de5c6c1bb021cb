// The message server's wire format: what the SMB server's VFS module sends
// over the engine's Unix socket and what it gets back.
//
// A request is a 72-byte header, a 520-byte op area whose start holds the
// op record of its opcode, and a payload that always starts at byte 592;
// hdr_len counts every byte sent and never exceeds 16384. A reply is a
// 56-byte header, rhdr_len bytes of op part (the record of its opcode, or
// nothing) and a payload whose size the op part gives. All integers are
// little-endian, every record has its fields' natural alignment, and padding
// travels on the wire. Texts are NUL-terminated inside their field.
//
// Readers and writers of both sides (the server, its tests, the fuzz target)
// use these records; every offset the format fixes is asserted here.
#pragma once

#include <cstddef>

#include "hv_ctx.h"
#include "hv_id.h"
#include "hv_posix_conn.h"
#include "hv_vfso.h"
#include "ov_types.h"

// ---- limits ----------------------------------------------------------------

#define HVV_MSGHDR_SIZE 72
// The largest request record, the connect record, fixes this size: 2 * 4 + 4 * 128 = 520 bytes. A
// record that outgrows it fails the size assertion on the request union.
#define HVV_MSGOP_SIZE 520
// Header plus whole op area, 72 + 520. The offset does not depend on the opcode: a CHDIR request
// uses 4 bytes of the op area, yet its path still starts at byte 592.
#define HVV_PAYLOAD_OFF 592
#define HVV_MSG_MAX 16384
// 16384 - 592 = 15792 bytes, which must also hold the terminating NUL of any text in the payload.
#define HVV_PAYLOAD_MAX (HVV_MSG_MAX - HVV_PAYLOAD_OFF)
#define HVV_RESPHDR_SIZE 56
// The size of the version reply, the largest op part. Smaller replies send only rhdr_len bytes, so
// this bounds a buffer and is not the length on the wire.
#define HVV_RESPOP_SIZE 616
#define HVV_PROCNAME_LEN 32
// HVV_FIELD_LEN, HVV_PATH_MAX, the open flags HV_O_* and the handle types:
// hv_posix_conn.h, with the connection state the POSIX layer takes.

// ---- opcodes -----------------------------------------------------------------

enum hvv_opcode : ov_u32 {
    // These values travel in hdr_opcode and rhdr_opcode, so renumbering one changes what a peer
    // built with the old value asks for. A new opcode belongs at the end, together with a higher
    // HVV_NOPS.
    HVV_OP_CONNECT = 0,
    HVV_OP_DISCONNECT = 1,
    HVV_OP_OPENDIR = 2,
    HVV_OP_OPENAT = 3,
    HVV_OP_READDIR = 4,
    HVV_OP_CHDIR = 5,
    HVV_OP_STAT = 6,
    HVV_OP_FSTAT = 7,
    HVV_OP_CLOSEDIR = 8,
    HVV_OP_CLOSE = 9,
    HVV_OP_MKDIRAT = 10,
    HVV_OP_RENAMEAT = 11,
    HVV_OP_UNLINKAT = 12,
    HVV_OP_SETLEASE = 13,
    HVV_OP_BRL = 14,
    HVV_OP_FLOCK = 15,
    HVV_OP_CACHE_REGION = 16,
    HVV_OP_DIRTY_REGION = 17,
    HVV_OP_FTRUNCATE = 18,
    HVV_OP_GET_VERSION = 19,
    HVV_OP_SHUTDOWN = 20,
    HVV_OP_FSETXATTR = 21,
    HVV_OP_FGETXATTR = 22,
    HVV_OP_FLISTXATTR = 23,
    HVV_OP_FREMOVEXATTR = 24,
};
// One more than the highest opcode, 24, because the numbering starts at 0 and has no gaps. It is
// not derived from the enum and has to be raised by hand.
#define HVV_NOPS 25

// ---- shared records ------------------------------------------------------------

typedef struct hvv_msgid {
    // Plain bytes have no byte order and need no alignment, so the id can follow a field of any
    // size without padding.
    ov_u8 id[16];
} hvv_msgid_t;

// The reply's stat record is the engine's portable stat record.
static_assert(sizeof(ov_statx_t) == 128);
// The record's type is declared with the engine's own types, so a change made there for other
// reasons would move fields on the wire. These assertions turn that into a build error.
static_assert(offsetof(ov_statx_t, st_ino) == 8);
static_assert(offsetof(ov_statx_t, st_nlink) == 16);
static_assert(offsetof(ov_statx_t, st_mode) == 20);
static_assert(offsetof(ov_statx_t, st_size) == 24);
static_assert(offsetof(ov_statx_t, st_atim) == 32);
static_assert(offsetof(ov_statx_t, st_mtim) == 48);
static_assert(offsetof(ov_statx_t, st_ctim) == 64);
static_assert(offsetof(ov_statx_t, st_btim) == 80);
static_assert(offsetof(ov_statx_t, st_blksize) == 96);
static_assert(offsetof(ov_statx_t, st_uid) == 100);
static_assert(offsetof(ov_statx_t, st_gid) == 104);
static_assert(offsetof(ov_statx_t, st_blocks) == 112);
static_assert(offsetof(ov_statx_t, st_rdev) == 120);

// The health record closes both the reply header and the version reply; its size enters the totals
// of 56 and 616 bytes.
static_assert(sizeof(hv_health_t) == 16);

// ---- request -------------------------------------------------------------------

typedef struct hvv_msghdr {
    ov_u32 hdr_opcode;
    // Counts header, op area and payload together: a payload of 5 bytes gives 592 + 5 = 597. The
    // reply's rhdr_len counts differently, see there.
    ov_u32 hdr_len;
    hvv_msgid_t hdr_id;
    cfs_id_t hdr_drvid;
    // Holds at most 31 characters and the NUL. It ends the header at 40 + 32 = 72, a multiple of
    // 8, so the 64-bit fields of the op records that follow stay aligned.
    char hdr_procname[HVV_PROCNAME_LEN];
} hvv_msghdr_t;
static_assert(sizeof(hvv_msghdr_t) == HVV_MSGHDR_SIZE);
static_assert(offsetof(hvv_msghdr_t, hdr_len) == 4);
static_assert(offsetof(hvv_msghdr_t, hdr_id) == 8);
static_assert(offsetof(hvv_msghdr_t, hdr_drvid) == 24);
static_assert(offsetof(hvv_msghdr_t, hdr_procname) == 40);

typedef struct hvv_conn_msg {
    // Only the length is here; the record has no field for the path itself. Because the NUL
    // counts, the path "/a/b" gives 5.
    ov_s32 conmsg_share_path_len;  // NUL included
    ov_s32 conmsg_pid;
    // This text and the three after it take 128 bytes each, at most 127 characters plus NUL. They
    // fill the op area to its last byte, so a longer or additional field would push the payload
    // away from byte 592.
    char conmsg_rhost[HVV_FIELD_LEN];
    char conmsg_cache_dir[HVV_FIELD_LEN];
    char conmsg_share[HVV_FIELD_LEN];
    char conmsg_user[HVV_FIELD_LEN];
} hvv_conn_msg_t;
static_assert(sizeof(hvv_conn_msg_t) == 520);
static_assert(offsetof(hvv_conn_msg_t, conmsg_pid) == 4);
static_assert(offsetof(hvv_conn_msg_t, conmsg_rhost) == 8);
static_assert(offsetof(hvv_conn_msg_t, conmsg_cache_dir) == 136);
static_assert(offsetof(hvv_conn_msg_t, conmsg_share) == 264);
static_assert(offsetof(hvv_conn_msg_t, conmsg_user) == 392);

typedef struct hvv_open_msg {
    ov_s32 open_msg_newfd;
    ov_s32 open_msg_atfd;
    ov_s32 open_msg_flags;
    ov_s32 open_msg_mode;
    // Signed, like the other path and name lengths in these records: a negative value turns into a
    // huge count once converted to an unsigned size, so its range matters before any such use.
    ov_s32 open_msg_path_len;
    // The sixth 32-bit field brings the handle to offset 24 without padding. The handle takes 88
    // bytes, hence the id at 112 and a total of 128.
    ov_s32 open_msg_atfid_fsostate;
    hvvfso_t open_msg_pfso;
    cfs_id_t open_msg_atfid;
} hvv_open_msg_t;
static_assert(sizeof(hvv_open_msg_t) == 128);
static_assert(offsetof(hvv_open_msg_t, open_msg_flags) == 8);
static_assert(offsetof(hvv_open_msg_t, open_msg_atfid_fsostate) == 20);
static_assert(offsetof(hvv_open_msg_t, open_msg_pfso) == 24);
static_assert(offsetof(hvv_open_msg_t, open_msg_atfid) == 112);

typedef struct hvv_mkdirat_msg {
    ov_s32 mkdir_msg_mode;
    ov_s32 mkdir_msg_path_len;
    ov_s32 mkdir_msg_atfid_fsostate;
    // The id follows three 32-bit fields at offset 12, which works because cfs_id_t needs no more
    // than 4-byte alignment. A type change that raised its alignment to 8 would move it to 16 and
    // break the assertions.
    cfs_id_t mkdir_msg_atfid;
} hvv_mkdirat_msg_t;
static_assert(sizeof(hvv_mkdirat_msg_t) == 28);
static_assert(offsetof(hvv_mkdirat_msg_t, mkdir_msg_atfid) == 12);

// No opcode has this record's name; the request that opens a directory listing is HVV_OP_OPENDIR.
typedef struct hvv_fdopendir_msg {
    ov_s32 fdopendir_msg_fd;
    ov_s32 fdopendir_msg_fsostate;
    cfs_id_t fdopendir_msg_fid;
} hvv_fdopendir_msg_t;
static_assert(sizeof(hvv_fdopendir_msg_t) == 24);
static_assert(offsetof(hvv_fdopendir_msg_t, fdopendir_msg_fid) == 8);

typedef struct hvv_close_msg {
    hvv_msgid_t close_omsgid;
    hvvfso_t close_msg_fso;
    ov_s32 close_msg_fd;
    ov_u32 close_msg_flags;
    ov_u32 close_msg_hvflags;
    // Names the four bytes that round 116 up to 120. They travel like any other field, so a sender
    // that fills the record field by field has to set them too.
    ov_u32 close_msg_pad;
} hvv_close_msg_t;
static_assert(sizeof(hvv_close_msg_t) == 120);
static_assert(offsetof(hvv_close_msg_t, close_msg_fso) == 16);
static_assert(offsetof(hvv_close_msg_t, close_msg_fd) == 104);
static_assert(offsetof(hvv_close_msg_t, close_msg_flags) == 108);
static_assert(offsetof(hvv_close_msg_t, close_msg_hvflags) == 112);

typedef struct hvv_chdir_msg {
    // The path is in the payload at byte 592; the record carries just its length.
    ov_s32 chdir_msg_path_len;
} hvv_chdir_msg_t;
typedef struct hvv_stat_msg {
    ov_s32 stat_msg_path_len;
} hvv_stat_msg_t;
static_assert(sizeof(hvv_chdir_msg_t) == 4 && sizeof(hvv_stat_msg_t) == 4);

typedef struct hvv_renameat_msg {
    // Unlike the connect record's length, "a/b" gives 3 here, not 4. Code that copies or skips a
    // path has to add the NUL itself. With one NUL per path, both lengths together can reach 15790
    // at most.
    ov_s32 rename_msg_slen;  // source length, NUL not counted
    ov_s32 rename_msg_dlen;
    // The fields are grouped by kind and not by side: both states first, then both ids, source
    // before destination each time. Four 32-bit fields put the first id at 16.
    ov_s32 rename_msg_sat_fsostate;
    ov_s32 rename_msg_dat_fsostate;
    cfs_id_t rename_msg_sat_fid;
    cfs_id_t rename_msg_dat_fid;
} hvv_renameat_msg_t;
static_assert(sizeof(hvv_renameat_msg_t) == 48);
static_assert(offsetof(hvv_renameat_msg_t, rename_msg_dlen) == 4);
static_assert(offsetof(hvv_renameat_msg_t, rename_msg_sat_fsostate) == 8);
static_assert(offsetof(hvv_renameat_msg_t, rename_msg_dat_fsostate) == 12);
static_assert(offsetof(hvv_renameat_msg_t, rename_msg_sat_fid) == 16);
static_assert(offsetof(hvv_renameat_msg_t, rename_msg_dat_fid) == 32);

typedef struct hvv_unlinkat_msg {
    ov_s32 unlink_msg_path_len;
    ov_s32 unlink_msg_atfid_fsostate;
    cfs_id_t unlink_msg_atfid;
    // Comes after the id, at 24, whereas MKDIRAT keeps its 32-bit fields in front. The two records
    // are both 28 bytes long but not interchangeable.
    ov_s32 unlink_msg_flags;
} hvv_unlinkat_msg_t;
static_assert(sizeof(hvv_unlinkat_msg_t) == 28);
static_assert(offsetof(hvv_unlinkat_msg_t, unlink_msg_atfid) == 8);
static_assert(offsetof(hvv_unlinkat_msg_t, unlink_msg_flags) == 24);

typedef struct hvv_slease_msg {
    ov_s32 slease_type;
    ov_s32 slease_fd;
    hvvfso_t slease_fso;
    // Two ids follow the handle, 8 + 88 = 96 and 112. They have the same type, so the compiler
    // does not notice if they are swapped.
    cfs_id_t slease_msg_id;
    cfs_id_t slease_msg_pfid;
} hvv_slease_msg_t;
static_assert(sizeof(hvv_slease_msg_t) == 128);
static_assert(offsetof(hvv_slease_msg_t, slease_fso) == 8);
static_assert(offsetof(hvv_slease_msg_t, slease_msg_id) == 96);
static_assert(offsetof(hvv_slease_msg_t, slease_msg_pfid) == 112);

typedef struct hvv_brl_msg {
    ov_s32 brl_type;
    ov_s32 brl_fd;
    // Offset and length are unsigned 64-bit values whose sum can wrap: offset 2^64 - 1 with length
    // 2 gives an end of 1. Comparing the length with the room left after the offset avoids the
    // sum.
    ov_u64 brl_off;
    ov_u64 brl_len;
    hvvfso_t brl_fso;
    cfs_id_t brl_msg_id;
} hvv_brl_msg_t;
static_assert(sizeof(hvv_brl_msg_t) == 128);
static_assert(offsetof(hvv_brl_msg_t, brl_off) == 8);
static_assert(offsetof(hvv_brl_msg_t, brl_len) == 16);
static_assert(offsetof(hvv_brl_msg_t, brl_fso) == 24);
static_assert(offsetof(hvv_brl_msg_t, brl_msg_id) == 112);

typedef struct hvv_flock_msg {
    ov_s32 flock_fd;
    // Keeps the handle on an 8-byte boundary at offset 8 and gives the gap a name, so that it can
    // be set like a field.
    ov_u32 flock_pad;
    hvvfso_t flock_fso;
    ov_u32 flock_shmode;
    ov_u32 flock_accmode;
    cfs_id_t flock_msg_id;
} hvv_flock_msg_t;
static_assert(sizeof(hvv_flock_msg_t) == 120);
static_assert(offsetof(hvv_flock_msg_t, flock_fso) == 8);
static_assert(offsetof(hvv_flock_msg_t, flock_shmode) == 96);
static_assert(offsetof(hvv_flock_msg_t, flock_accmode) == 100);
static_assert(offsetof(hvv_flock_msg_t, flock_msg_id) == 104);

typedef struct hvv_fxattr_msg {
    // Set, get and remove share this record. It describes the name alone; there is no field for
    // the length of an attribute value.
    ov_s32 fxattr_msg_name_len;  // the attribute name in the payload
    ov_u32 fxattr_msg_pad;
    hvvfso_t fxattr_msg_fso;
} hvv_fxattr_msg_t;
// The three names are aliases of one type, so overloads cannot tell them apart and the request
// union needs a single member for them. The opcode alone says which operation is meant.
typedef hvv_fxattr_msg_t hvv_fsetxattr_msg_t;
typedef hvv_fxattr_msg_t hvv_fgetxattr_msg_t;
typedef hvv_fxattr_msg_t hvv_fremovexattr_msg_t;
static_assert(sizeof(hvv_fxattr_msg_t) == 96);
static_assert(offsetof(hvv_fxattr_msg_t, fxattr_msg_fso) == 8);

typedef struct hvv_flistxattr_msg {
    hvvfso_t flistxattr_msg_fso;
} hvv_flistxattr_msg_t;
// The record is nothing but the handle, so this also pins hvvfso_t at 88 bytes, the figure behind
// the offsets of what follows a handle in the other records.
static_assert(sizeof(hvv_flistxattr_msg_t) == 88);

typedef struct hvv_cache_region_msg {
    ov_u8 cache_read_trunc;
    ov_u8 cache_read_strm;
    // Two flag bytes and six bytes of padding make 8, the alignment the 64-bit offset needs.
    ov_u8 cache_read_pad[6];
    ov_u64 cache_read_off;
    ov_u64 cache_read_len;
    hvv_msgid_t cache_read_omsgid;
    hvvfso_t cache_read_fso;
} hvv_cache_region_msg_t;
static_assert(sizeof(hvv_cache_region_msg_t) == 128);
static_assert(offsetof(hvv_cache_region_msg_t, cache_read_off) == 8);
static_assert(offsetof(hvv_cache_region_msg_t, cache_read_len) == 16);
static_assert(offsetof(hvv_cache_region_msg_t, cache_read_omsgid) == 24);
static_assert(offsetof(hvv_cache_region_msg_t, cache_read_fso) == 40);

typedef struct hvv_dirty_region_msg {
    ov_u64 cache_write_off;
    ov_u64 cache_write_len;
    hvv_msgid_t cache_write_omsgid;
    // Starts at 8 + 8 + 16 = 32. The cache-region record has its handle at 40 because of the flag
    // bytes in front, so code for one cannot read the other.
    hvvfso_t cache_write_fso;
} hvv_dirty_region_msg_t;
static_assert(sizeof(hvv_dirty_region_msg_t) == 120);
static_assert(offsetof(hvv_dirty_region_msg_t, cache_write_omsgid) == 16);
static_assert(offsetof(hvv_dirty_region_msg_t, cache_write_fso) == 32);

typedef struct hvv_ftruncate_msg {
    ov_u64 cache_trunc_nfsz;
    hvv_msgid_t cache_trunc_omsgid;
    hvvfso_t cache_trunc_fso;
} hvv_ftruncate_msg_t;
static_assert(sizeof(hvv_ftruncate_msg_t) == 112);
static_assert(offsetof(hvv_ftruncate_msg_t, cache_trunc_omsgid) == 8);
static_assert(offsetof(hvv_ftruncate_msg_t, cache_trunc_fso) == 24);

typedef struct hvv_shutdown_msg {
    ov_u8 force;
} hvv_shutdown_msg_t;
static_assert(sizeof(hvv_shutdown_msg_t) == 1);

// The host's new access token; the payload is its encrypted text. No opcode
// carries it: the engine's administrative requests hand it over.
typedef struct hvv_updatetoken_msg {
    ov_s32 ut_len;
} hvv_updatetoken_msg_t;
static_assert(sizeof(hvv_updatetoken_msg_t) == 4);

// The opcode in the header decides which member is valid; the union itself keeps no trace of it.
// Each member starts at byte 72 of the message, and whatever the record leaves unused still
// belongs to the fixed 520-byte area.
typedef union hvv_msgop {
    hvv_conn_msg_t conn;
    hvv_open_msg_t open;
    hvv_mkdirat_msg_t mkdirat;
    hvv_fdopendir_msg_t fdopendir;
    hvv_close_msg_t close;
    hvv_chdir_msg_t chdir;
    hvv_stat_msg_t stat;
    hvv_renameat_msg_t renameat;
    hvv_unlinkat_msg_t unlinkat;
    hvv_slease_msg_t slease;
    hvv_brl_msg_t brl;
    hvv_flock_msg_t flock;
    hvv_fxattr_msg_t fxattr;
    hvv_flistxattr_msg_t flistxattr;
    hvv_cache_region_msg_t cache_region;
    hvv_dirty_region_msg_t dirty_region;
    hvv_ftruncate_msg_t ftruncate;
    hvv_shutdown_msg_t shutdown;
    hvv_updatetoken_msg_t updatetoken;
    // Sets the union's size and gives byte access to the whole area, for instance to clear it
    // before a short record is filled in.
    ov_u8 raw[HVV_MSGOP_SIZE];
} hvv_msgop_t;
static_assert(sizeof(hvv_msgop_t) == HVV_MSGOP_SIZE);

// The largest message; the server's receive buffer has one more byte that
// always stays 0, so a text that runs to the very end still ends.
typedef struct hvv_msg {
    hvv_msghdr_t msg_hdr;
    hvv_msgop_t msg_op;
    // Sized for the largest message. In a shorter one only the bytes up to hdr_len belong to it,
    // so sizeof of this struct is not the number of bytes to send.
    char msg_payload[HVV_PAYLOAD_MAX];
} hvv_msg_t;
static_assert(sizeof(hvv_msg_t) == HVV_MSG_MAX);
static_assert(offsetof(hvv_msg_t, msg_op) == HVV_MSGHDR_SIZE);
static_assert(offsetof(hvv_msg_t, msg_payload) == HVV_PAYLOAD_OFF);

// ---- reply ---------------------------------------------------------------------

typedef struct hvv_resphdr {
    // The id comes first here, whereas a request begins with opcode and length; the two headers
    // have no common start that one reader could use for both.
    hvv_msgid_t rhdr_id;
    ov_u64 rhdr_utxid;
    ov_u32 rhdr_opcode;
    // A STAT reply has 128 here although 56 + 128 = 184 bytes precede any payload. A reader that
    // takes this for the total length, as hdr_len is, loses its place in the stream.
    ov_u32 rhdr_len;  // op part only, never the payload
    ov_u32 rhdr_errno;
    ov_s32 rhdr_fd2xfer;
    hv_health_t rhdr_health;
} hvv_resphdr_t;
static_assert(sizeof(hvv_resphdr_t) == HVV_RESPHDR_SIZE);
static_assert(offsetof(hvv_resphdr_t, rhdr_utxid) == 16);
static_assert(offsetof(hvv_resphdr_t, rhdr_opcode) == 24);
static_assert(offsetof(hvv_resphdr_t, rhdr_len) == 28);
static_assert(offsetof(hvv_resphdr_t, rhdr_errno) == 32);
static_assert(offsetof(hvv_resphdr_t, rhdr_fd2xfer) == 36);
static_assert(offsetof(hvv_resphdr_t, rhdr_health) == 40);

typedef struct hvv_conn_resp {
    ov_u64 conresp_shandle;
    ov_u64 conresp_stid;
    // Two 64-bit fields place the stat record at 16; the id follows at 16 + 128 = 144.
    ov_statx_t connresp_stat;
    cfs_id_t connresp_sfid;
} hvv_conn_resp_t;
static_assert(sizeof(hvv_conn_resp_t) == 160);
static_assert(offsetof(hvv_conn_resp_t, connresp_stat) == 16);
static_assert(offsetof(hvv_conn_resp_t, connresp_sfid) == 144);

typedef struct hvv_open_resp {
    ov_s32 open_resp_region_shift;
    // Fills the gap between the 32-bit shift and the first 64-bit field at offset 8.
    ov_u32 open_resp_pad0;
    ov_u64 open_resp_bmaps;
    ov_u64 open_resp_rmap_size;
    ov_u64 open_resp_dmap_size;
    ov_u64 open_resp_fsinode;
    ov_u32 open_resp_hvflags;
    // Brings the handle to 48; the stat record then starts at 48 + 88 = 136 and ends the record at
    // 264.
    ov_u32 open_resp_pad;
    hvvfso_t open_resp_fso;
    ov_statx_t open_resp_stat;
} hvv_open_resp_t;
static_assert(sizeof(hvv_open_resp_t) == 264);
static_assert(offsetof(hvv_open_resp_t, open_resp_bmaps) == 8);
static_assert(offsetof(hvv_open_resp_t, open_resp_rmap_size) == 16);
static_assert(offsetof(hvv_open_resp_t, open_resp_dmap_size) == 24);
static_assert(offsetof(hvv_open_resp_t, open_resp_fsinode) == 32);
static_assert(offsetof(hvv_open_resp_t, open_resp_hvflags) == 40);
static_assert(offsetof(hvv_open_resp_t, open_resp_fso) == 48);
static_assert(offsetof(hvv_open_resp_t, open_resp_stat) == 136);

typedef struct hvv_chdir_resp {
    cfs_id_t chdir_resp_fid;
} hvv_chdir_resp_t;
typedef struct hvv_stat_resp {
    ov_statx_t stat_stat;
} hvv_stat_resp_t;
typedef struct hvv_fdopendir_resp {
    ov_u64 fdo_cffl_size;
    // An integer and not a pointer type, so the record has 16 bytes whatever the pointer width of
    // the side that reads it. The same holds for cr_buf in the cache-region reply.
    ov_u64 fdo_cffl;
} hvv_fdopendir_resp_t;
typedef struct hvv_dirty_region_resp {
    // The whole op part is this one byte, so header and op part make 57 bytes, with no padding
    // after it.
    ov_u8 dr_clear;
} hvv_dirty_region_resp_t;
static_assert(sizeof(hvv_chdir_resp_t) == 16 && sizeof(hvv_stat_resp_t) == 128);
static_assert(sizeof(hvv_fdopendir_resp_t) == 16 && sizeof(hvv_dirty_region_resp_t) == 1);

typedef struct hvv_cache_region_resp {
    ov_u64 cr_buf;
    ov_u64 cr_soff;
    ov_u64 cr_sz;
    ov_u64 cr_fsz;
    ov_u8 cr_clear;
    ov_u8 cr_stream;
    // Rounds 34 bytes up to 40, since a record with 64-bit fields has a size that is a multiple of
    // 8.
    ov_u8 cr_pad[6];
} hvv_cache_region_resp_t;
static_assert(sizeof(hvv_cache_region_resp_t) == 40);
static_assert(offsetof(hvv_cache_region_resp_t, cr_clear) == 32);
static_assert(offsetof(hvv_cache_region_resp_t, cr_stream) == 33);

typedef struct ov_hv_args {
    char sa_addr[32];
    char sa_user[32];
    char sa_cfs[64];
    char sa_logfile[128];
    // The four texts add up to 256 bytes, and five 32-bit values make 276. With nothing wider than
    // 32 bits inside, the record may start at an offset that is not a multiple of 8, as it does in
    // the version reply.
    ov_s32 sa_cfver;
    ov_s32 sa_recovery;
    ov_s32 sa_vfs;
    ov_s32 sa_smb;
    ov_s32 sa_pauseinit;
} ov_hv_args_t;
static_assert(sizeof(ov_hv_args_t) == 276);
static_assert(offsetof(ov_hv_args_t, sa_logfile) == 128);
static_assert(offsetof(ov_hv_args_t, sa_cfver) == 256);
static_assert(offsetof(ov_hv_args_t, sa_pauseinit) == 272);

typedef struct ov_get_version {
    char gv_version[16];
    // Room for the 40 hex digits of a SHA-1 hash and the NUL. Its odd length leaves the texts
    // behind it at odd offsets, which is harmless for char arrays.
    char gv_git_hash[41];
    char gv_host[32];
    char gv_mode[16];
    char gv_state[16];
    char gv_status[16];
    char gv_build_date[32];
    char gv_build_host[32];
    char gv_build_os[16];
    char gv_build_user[16];
    char gv_build_type[8];
    char gv_device_id[37];
    char gv_da_device_id[37];
    ov_u8 gv_vfs_enabled;
    ov_u8 gv_rest_enabled;
    ov_u8 gv_authorized;
    ov_u8 gv_red_connected;
    // The texts end at 315 and four flags lead to 319; this byte brings the process id to 320, a
    // multiple of 4.
    ov_u8 gv_pad;
    ov_s32 gv_process_id;
    ov_hv_args_t gv_hv_args;
    // Starts at 324 + 276 = 600 and ends the record at 616. A change to the argument record moves
    // it and the size of the largest reply.
    hv_health_t gv_hv_health;
} ov_get_version_t;
static_assert(sizeof(ov_get_version_t) == 616);
static_assert(offsetof(ov_get_version_t, gv_git_hash) == 16);
static_assert(offsetof(ov_get_version_t, gv_host) == 57);
static_assert(offsetof(ov_get_version_t, gv_mode) == 89);
static_assert(offsetof(ov_get_version_t, gv_state) == 105);
static_assert(offsetof(ov_get_version_t, gv_status) == 121);
static_assert(offsetof(ov_get_version_t, gv_build_date) == 137);
static_assert(offsetof(ov_get_version_t, gv_build_host) == 169);
static_assert(offsetof(ov_get_version_t, gv_build_os) == 201);
static_assert(offsetof(ov_get_version_t, gv_build_user) == 217);
static_assert(offsetof(ov_get_version_t, gv_build_type) == 233);
static_assert(offsetof(ov_get_version_t, gv_device_id) == 241);
static_assert(offsetof(ov_get_version_t, gv_da_device_id) == 278);
static_assert(offsetof(ov_get_version_t, gv_vfs_enabled) == 315);
static_assert(offsetof(ov_get_version_t, gv_red_connected) == 318);
static_assert(offsetof(ov_get_version_t, gv_process_id) == 320);
static_assert(offsetof(ov_get_version_t, gv_hv_args) == 324);
static_assert(offsetof(ov_get_version_t, gv_hv_health) == 600);
typedef ov_get_version_t hvv_get_version_resp_t;

// As with requests, the opcode selects the member, but here only the record's own size is sent.
// The payload follows directly, so after a cache-region op part it starts at 56 + 40 = 96 and not
// at a fixed offset.
typedef union hvv_respop {
    hvv_conn_resp_t conn;
    hvv_open_resp_t open;
    hvv_chdir_resp_t chdir;
    hvv_stat_resp_t stat;
    hvv_fdopendir_resp_t fdopendir;
    hvv_dirty_region_resp_t dirty_region;
    hvv_cache_region_resp_t cache_region;
    hvv_get_version_resp_t get_version;
    ov_u8 raw[HVV_RESPOP_SIZE];
} hvv_respop_t;
static_assert(sizeof(hvv_respop_t) == HVV_RESPOP_SIZE);

// Has no payload member because the payload's place depends on rhdr_len. Sending all 672 bytes of
// this struct for a shorter op part would put stray bytes where the receiver expects the payload.
typedef struct hvv_resp {
    hvv_resphdr_t resp_hdr;
    hvv_respop_t resp_op;
} hvv_resp_t;
static_assert(offsetof(hvv_resp_t, resp_op) == HVV_RESPHDR_SIZE);

// rhdr_len of a reply to the opcode: the size of its op part, 0 when it has
// none (also for the opcodes that are never answered).
ov_u32 hvv_resp_oplen(ov_u32 opcode);
// The opcode's name, the event name of its log lines; "UNKNOWN" past the table.
const char *hvv_opname(ov_u32 opcode);
