// The engine's full start-up: a host program that runs the complete engine
// calls hv_init, then hv_start_vfs_server (hvv_server.h) to let message-
// server clients in, and at the end hv_api_deinit (hv_ctx.h). With the
// recovery flag set, hv_init replays and pushes the journals, shuts down
// again and returns no engine.
//
// A failing step reports itself as a step code in *init_err (HV_INIT_E_*);
// a step without a code leaves *init_err as the caller set it.
#pragma once

#include "hv_ctx.h"
#include "hv_pin.h"
#include "ov_types.h"

typedef struct hv_initarg {
    char *in_cache;     // store path
    char *in_cfsurl;    // cloud file service address or domain
    char *in_wgid;      // the account's domain identifier
    char *in_token;     // access token
    char *in_vfssock;   // the message server's socket path
    char *in_dansock;   // the desktop-notification socket path
    char *in_logfile;   // log file, may be null
    char *in_hvdevid;   // device identifier
    ov_s32 in_cfflver;  // requested list and superblock versions: not consulted
    ov_s32 in_sbver;
    ov_s32 in_recovery;  // non-zero: the recovery run
    ov_s32 in_vfs;       // non-zero: the message server takes clients
    bool in_ohs;         // pinning in hybrid-service mode
    ov_size in_sectsz;   // journal sector size
    ov_u64 in_curevid;   // current event id, for the superblock
    hv_pflimits_t in_pflimits;
} hv_initarg_t;

// Step codes.
#define HV_INIT_E_POOL 14
#define HV_INIT_E_CTX 15
#define HV_INIT_E_PATHS 16
#define HV_INIT_E_VFSCTX 17
#define HV_INIT_E_MCACHE 18
#define HV_INIT_E_CFS 19
#define HV_INIT_E_ROOTFB 20
#define HV_INIT_E_VERSION 110
#define HV_INIT_E_MKSTORE 111
#define HV_INIT_E_INSTANCE 112
#define HV_INIT_E_STAT 113
#define HV_INIT_E_CHMOD 114
#define HV_INIT_E_LOCALE 115
#define HV_INIT_E_LAYOUT 117
#define HV_INIT_E_SUPER 118
#define HV_INIT_E_BMAP 119
#define HV_INIT_E_VFS 120
#define HV_INIT_E_DAN 121
#define HV_INIT_E_PIN 122
#define HV_INIT_E_FLUSHED 123  // hvrecover_old flushed the store (hv_check_flush_mark)

#define HV_IMAGE_SZ 512
extern char hv_image[HV_IMAGE_SZ];
extern char hv_debug_image[HV_IMAGE_SZ];

// A zero-filled argument record; null when memory is short.
hv_initarg_t *hv_alloc_initarg(void);
// Frees the eight texts (each may be null) and the record.
void hv_free_initarg(hv_initarg_t *ia);

// The running engine (also in hv_gctx), or null with the step code in
// *init_err. *dl_pseed is set to 1 when the superblock had to be rebuilt
// because the journals no longer belonged to it.
hv_ctx_t *hv_init(const hv_initarg_t *inarg, int *init_err, ov_u8 *dl_pseed);

// The store's single-instance lock on "hovrel_pid", which then holds this
// process's id. 0 or an errno. Held until hv_release_instance, which the
// full shut-down calls; the file stays.
int hv_check_instance(const char *cachedir);

// A store that hvrecover_old has flushed to the cloud holds the mark
// HV_FLUSH_MARK in its root. The flush leaves the journals as they were and
// moves pushed uploads' data under ids only it knew, so a start-up replay
// there would apply every flushed operation a second time or fail on data
// that is gone. 0 when the store holds no mark; EUCLEAN (the store needs a
// repair from outside, a reset, before it can be used) when it does, logged
// with the mark's path; another errno when the mark cannot be looked for.
int hv_check_flush_mark(const char *cachedir);
void hv_release_instance(void);
