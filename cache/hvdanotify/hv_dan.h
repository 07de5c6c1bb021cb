// The desktop notification server and its events. The engine streams event
// records to one desktop application connected to a local socket; events
// raised while none is connected are dropped. One sender job on the pool
// "HOVREL_DA_NOTIFY" owns the connection; any thread may raise events.
//
// Server states (dan_state, written under the exclusive side of dan_ctx_lk):
//   0 zeroed      hv_dan_zero_ctx                  -> 1 when the socket listens,
//                                                     4 by hv_dan_deinit
//   1 listening   no client                        -> 2 on an accepted client,
//                                                     3 by hv_dan_deinit
//   2 connected   events are accepted              -> 1 when the client goes,
//                                                     3 by hv_dan_deinit
//   3 exiting     the sender is asked to stop      -> 4 when it has stopped
//   4 stopped     (or never started)
// Only the sender moves 2 -> 1, and only from 2, so it never undoes a 3.
//
// Event ownership: the raiser allocates an event, the shared queue owns it
// once appended, and whoever takes it off the last queue frees it: the
// sender after sending or dropping it, the emptying of a queue, the append
// that drops the oldest of a full shared queue, or the raiser itself when no
// client is connected.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "ov_lock.h"
#include "ov_tpool.h"
#include "ov_types.h"

// ---- the record on the wire ----
// A fixed header (opcode, length), a 376-byte block whose layout depends on
// the opcode, the drive id, then the path with its NUL and, for a refused
// lock only, the collaborator text. Integers are in native byte order.

typedef enum {
    HV_DA_NOTIFY_HOVREL_UPLOAD = 0,
    HV_DA_NOTIFY_CFS_UPLOAD = 1,
    HV_DA_NOTIFY_UPLD_PROGRESS = 2,
    HV_DA_NOTIFY_LK_ERR_INFO = 3,
    HV_DA_NOTIFY_UNAUTH = 4,
    HV_DA_NOTIFY_CNFLCT_CPY = 5,
    HV_DA_NOTIFY_EACCESS = 6,
    HV_DA_NOTIFY_HV_STATUS = 7,
    HV_DA_NOTIFY_LAST_EVENT = 8,
} hv_dan_opcode_t;

typedef enum {
    HV_DA_NOTIFY_UPLD_ACTIVE = 0,
    HV_DA_NOTIFY_UPLD_FINISHED = 1,
    HV_DA_NOTIFY_UPLD_ERROR = 2,
} hv_dan_fupld_state_t;

typedef enum { HV_DA_NOTIFY_ONLINE = 0, HV_DA_NOTIFY_OFFLINE = 1 } hv_dan_hv_status_t;
typedef enum {
    HV_DA_NOTIFY_HV_NONE = 0,
    HV_DA_NOTIFY_HV_STOP = 1,
    HV_DA_NOTIFY_HV_RESTART = 2,
} hv_dan_da_action_t;

// Operations named by refused-lock and refused-access events. Macros, as the
// push handlers' callback header spells the same ones.
typedef int hv_dan_lk_req_ops_t;
#define HV_DA_NOTIFY_OPEN_FILE 0
#define HV_DA_NOTIFY_UPLOAD_FILE 1
#define HV_DA_NOTIFY_RENAME_FILE 2
#define HV_DA_NOTIFY_MOVE_FILE 3
#define HV_DAN_OP_DELETE_FILE 4

#define HV_DAN_EMAIL_LEN 256
#define HV_DAN_NAME_LEN 48
#define HV_DAN_DOMAIN_LEN 51
#define HV_DAN_USERNAME_LEN 64
#define HV_DAN_OP_SIZE 376
#define HV_DAN_HDR_SIZE 400  // header, block and drive id: the record without its tail
// Room made for every event before its tail (the record's fixed part is 400).
#define HV_DAN_EVENT_ROOM 416

typedef struct hv_dan_eventhdr {
    ov_u32 ev_opcode;
    ov_u32 ev_msg_len;  // the whole record: 400 + tail
} hv_dan_eventhdr_t;

typedef struct hv_dan_fileupload {
    ov_u32 uf_initiated;
} hv_dan_fileupload_t;

typedef struct hv_dan_fupld_prgs {
    ov_u64 uf_total_bytes;
    ov_u64 uf_uplded_bytes;
    ov_u32 uf_state;
} hv_dan_fupld_prgs_t;

typedef struct hv_dan_lock_owner {
    char email[HV_DAN_EMAIL_LEN];
    char first_name[HV_DAN_NAME_LEN];
    char last_name[HV_DAN_NAME_LEN];
    ov_u64 id;
} hv_dan_lock_owner_t;

typedef struct hv_da_lk_frbdn_info {
    ov_u32 op;
    ov_u32 pad;
    hv_dan_lock_owner_t lk_owner;
    ov_u32 collab_len;
} __attribute__((packed)) hv_da_lk_frbdn_info_t;

typedef struct hv_dan_unauth_info {
    char ua_domain[HV_DAN_DOMAIN_LEN];
    char ua_username[HV_DAN_USERNAME_LEN];
} hv_dan_unauth_info_t;

typedef struct hv_dan_eaccess {
    ov_u32 op;
} hv_dan_eaccess_t;

typedef struct hv_dan_hv_status_info {
    ov_u64 dan_hv_status_mtime;
    ov_u8 dan_hv_dev_id[16];
    ov_u32 dan_da_action;
    ov_u32 dan_hv_status;
} hv_dan_hv_status_info_t;

typedef union hv_dan_ops_union {
    hv_dan_fileupload_t upload;
    hv_dan_fupld_prgs_t progress;
    hv_da_lk_frbdn_info_t lkfrbdn;
    hv_dan_unauth_info_t unauth;
    hv_dan_eaccess_t eaccess;
    hv_dan_hv_status_info_t status;
    ov_u8 bytes[HV_DAN_OP_SIZE];
} hv_dan_ops_union_t;

// The wire record as it lies after the queue links.
typedef struct hv_dan_record {
    hv_dan_eventhdr_t dan_hdr;
    hv_dan_ops_union_t dan_op;
    ov_u8 dan_drvid[16];
    ov_u8 dan_payload[];
} hv_dan_record_t;

static_assert(sizeof(hv_dan_eventhdr_t) == 8);
static_assert(sizeof(hv_dan_ops_union_t) == HV_DAN_OP_SIZE);
static_assert(offsetof(hv_dan_record_t, dan_op) == 8);
static_assert(offsetof(hv_dan_record_t, dan_drvid) == 384);
static_assert(offsetof(hv_dan_record_t, dan_payload) == HV_DAN_HDR_SIZE);
static_assert(8 + offsetof(hv_dan_fupld_prgs_t, uf_uplded_bytes) == 16);
static_assert(8 + offsetof(hv_dan_fupld_prgs_t, uf_state) == 24);
static_assert(8 + offsetof(hv_da_lk_frbdn_info_t, lk_owner) == 16);
static_assert(8 + offsetof(hv_da_lk_frbdn_info_t, lk_owner) +
                  offsetof(hv_dan_lock_owner_t, first_name) ==
              272);
static_assert(8 + offsetof(hv_da_lk_frbdn_info_t, lk_owner) +
                  offsetof(hv_dan_lock_owner_t, last_name) ==
              320);
static_assert(8 + offsetof(hv_da_lk_frbdn_info_t, lk_owner) + offsetof(hv_dan_lock_owner_t, id) ==
              368);
static_assert(8 + offsetof(hv_da_lk_frbdn_info_t, collab_len) == 376);
static_assert(8 + offsetof(hv_dan_unauth_info_t, ua_username) == 59);
static_assert(8 + offsetof(hv_dan_hv_status_info_t, dan_hv_dev_id) == 16);
static_assert(8 + offsetof(hv_dan_hv_status_info_t, dan_da_action) == 32);
static_assert(8 + offsetof(hv_dan_hv_status_info_t, dan_hv_status) == 36);

// An event in memory: two queue links, then the record, contiguous.
typedef struct hv_dan_event {
    struct hv_dan_event *dan_prev, *dan_next;
    hv_dan_record_t rec;
} hv_dan_event_t;

// ---- queues ----

// The most events the shared queue holds; an append beyond drops the oldest.
#define HV_DAN_QUEUE_MAX 10000

// A ring of events with the head as its sentinel (the head's links come
// first, as an event's do). danq_max bounds the ring (0: unbounded).
typedef struct hv_danq_hd {
    hv_dan_event_t *dan_prev GUARDED_BY(danq_lock);
    hv_dan_event_t *dan_next GUARDED_BY(danq_lock);
    ov_u32 danq_count GUARDED_BY(danq_lock);
    ov_u32 danq_max;
    bool danq_dropping GUARDED_BY(danq_lock);  // dropped since the sender last took the queue
    ov_lock_t danq_lock;
} hv_danq_hd_t;

hv_danq_hd_t *hv_dan_alloc_queue(void);
// Both return the count before the append. held: the caller holds danq_lock.
ov_u32 hv_dan_enqueue(hv_danq_hd_t *q, hv_dan_event_t *ev, bool held);
ov_u32 hv_dan_enqueue_head(hv_danq_hd_t *q, hv_dan_event_t *ev, bool held);
hv_dan_event_t *hv_dan_dequeue(hv_danq_hd_t *q, bool held);
void hv_dan_empty_queue(hv_danq_hd_t *q);
// Empties and frees the queue; null is ignored.
void hv_dan_deinit_queue(hv_danq_hd_t *q);

// ---- the server ----

typedef struct hv_dan_ctx {
    int dan_sockfd;  // listening socket, -1 when none
    char *dan_sock_path;
    dev_t dan_sock_dev;  // the socket file bound, removed at shut-down only if still it
    ino_t dan_sock_ino;
    ov_u32 dan_state GUARDED_BY(dan_ctx_lk);
    ov_rwlock_t dan_ctx_lk;
    ov_tpool_t *dan_tpool;
    hv_danq_hd_t *danq_head;
    int dan_wakefd;  // signalled by appends and by shut-down; the sender polls it
} hv_dan_ctx_t;

#define HV_DAN_STATE_ZEROED 0
#define HV_DAN_STATE_LISTENING 1
#define HV_DAN_STATE_CONNECTED 2
#define HV_DAN_STATE_EXITING 3
#define HV_DAN_STATE_STOPPED 4

extern hv_dan_ctx_t hv_notify;
extern hv_dan_ctx_t *hv_notifyp;

// How long a send may make no progress before the client counts as gone.
extern ov_u32 hv_dan_send_bound_ms;

// Every event names files and lock owners, so the server lets in only the
// users the message server allows. That server is a room above this one
// (cache/hvvfs): it fills this table when it sets its users, at the start-up
// before this server listens. While it is empty every client is refused.
typedef struct hv_dan_client_ops {
    bool (*dco_uid_allowed)(ov_u32 uid);
} hv_dan_client_ops_t;
extern std::atomic<const hv_dan_client_ops_t *> hv_dan_client_ops;

int hv_dan_init(hv_dan_ctx_t *ctx, const char *sock_path);
void hv_dan_deinit(hv_dan_ctx_t *ctx);
int hv_dan_zero_ctx(hv_dan_ctx_t *ctx, const char *sock_path);
int hv_dan_server_init(hv_dan_ctx_t *ctx);
int hv_dan_start(hv_dan_ctx_t *ctx);
int hv_dan_sendbytes(hv_dan_ctx_t *ctx, int fd, const void *buf, size_t len);
void hv_dan_debug_dump_msg(const void *buf, size_t len);
void hv_dan_processor(void *args, void *stats, void *priv);
// The state under the shared side of the context lock.
ov_u32 hv_dan_state(hv_dan_ctx_t *ctx);

// ---- raising events (on hv_notifyp) ----
// None returns anything: an event that cannot be made or delivered is
// dropped.

int hv_dan_create_event(const ov_u8 *drvid, const char *path, hv_dan_event_t **evp, ov_u32 *lenp,
                        int opcode, size_t extra_len);
void hv_dan_add_event(hv_dan_event_t *ev);

void hv_dan_fileupload(const ov_u8 *drvid, const char *path, int event, ov_u64 txid);
void hv_dan_fupldprogress(const ov_u8 *drvid, const char *path, ov_u64 total, ov_u64 uploaded,
                          int state);
void hv_dan_lkreq_frbdn(const ov_u8 *drvid, const char *path, const char *first_name,
                        const char *last_name, const char *email, ov_u64 uid, int op,
                        const char *collab);
void hv_dan_user_unauth(const char *domain, const char *username);
void hv_dan_cnflct_cpy(const ov_u8 *drvid, const char *path);
void hv_dan_eaccess(const ov_u8 *drvid, const char *path, int op);
// Always 0: the status setter has nothing to do about a dropped event.
int hv_dan_hv_status(const ov_u8 *devid, int status, int action);
