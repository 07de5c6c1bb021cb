// The engine's open superblock and its calls: open and close, page reads and
// whole-page updates, the bit clock and the fallback marks. The page layouts
// are in hv_super.h.
#pragma once

#include "hv_super.h"
#include "ov_lock.h"

// The open superblock.
typedef struct hv_sbctx {
    ov_rwlock_t sbc_artlk[HV_SB_MAXART];  // one per artifact; header before pflist
    ov_u64 sbc_artinum[HV_SB_MAXART];
    ov_s32 sbc_artfd[HV_SB_MAXART];  // -1 when not open
    ov_s32 sbc_superfd;              // -1 when not open
    ov_s32 sbc_nlocks;               // how many artifact locks are initialised
} hv_sbctx_t;

// Lifecycle and page operations; 0 or an errno.
int hv_sb_cli_init(hv_sbctx_t **sbctxp, ov_u16 *verp);
void hv_sb_deinit(hv_sbctx_t *sbctx, int cleanup_ondisk);
int hv_sb_get_hdr(hv_sbctx_t *sbctx, ov_u8 **bufp);
int hv_sb_update_hdr(hv_sbctx_t *sbctx, ov_u64 curevid, ov_u64 outxid, ov_u64 yutxid);
// A list shorter than its own page, longer than HV_SB_PFL_MAXLEN or failing
// hv_sb_check_pflist cannot be read: EINVAL, logged.
int hv_sb_get_pflist(hv_sbctx_t *sbctx, ov_u8 **bufp);
int hv_sb_validate(hv_sbctx_t *sbctx);
// The check of a pinned-folder list page before it is used: its magic and
// version 1 (`older_ok`: any version up to 1, as the open's validation asks).
// A page that fails it is damaged on disk, an error of that list and not a
// broken invariant of the process: EINVAL after an ERROR line saying what
// the page holds.
int hv_sb_check_pflist(const ov_u8 *page, bool older_ok = false);
// The one place that moves artifact pages: a whole page at offset 0 of the
// open artifact `art`, the caller holding that artifact's lock (shared to
// read, exclusive to write). A short read is EIO; a write is followed by an
// fsync, and either failing fails the call.
int hv_sb_read_page(hv_sbctx_t *sbctx, int art, ov_u8 *page);
int hv_sb_write_page(hv_sbctx_t *sbctx, int art, const ov_u8 *page);
// The two halves of hv_sb_write_page, for callers that name a failed write in
// their own words or leave the page unsynced: the write logs nothing, the
// sync logs its failure.
int hv_sb_write_page_nosync(hv_sbctx_t *sbctx, int art, const ov_u8 *page);
int hv_sb_sync_page(hv_sbctx_t *sbctx, int art);
void hv_sb_cleanup_upgrade_state(void);
// Shared steps of the two opens: a context with nothing open, the artifact
// locks not yet made, the five artifacts opened read-write in table order.
hv_sbctx_t *hv_sb_ctx_alloc(void);
int hv_sb_init_locks(hv_sbctx_t *sbctx);
int hv_sb_open_sb_files(hv_sbctx_t *sbctx);
// The status of the ".super" names of both journals (user log, cloud log);
// 0 or the errno, logged.
int hv_sb_stat_journal_links(hv_sbctx_t *sbctx, ov_statx_t *ust, ov_statx_t *cst);
// Notes the inode numbers of the five artifacts. A journal counts only while
// it has two names (the store's and the superblock's) unless `any_link`.
// EINVAL, logged as an invalid on-disk state, unless all five count.
int hv_sb_collect_artifacts(hv_sbctx_t *sbctx, const ov_statx_t &ust, const ov_statx_t &cst,
                            bool any_link);
// Syncs the store folder, which holds ".super" and ".super.tmp".
int hv_sb_sync_store_dir(void);

// Full open, fresh layout, upgrade and rebuild, journal links (hv_sblayout.cc).
// `cfgs` are the two journal configurations, user log first.
typedef struct hv_jcfg hv_jcfg_t;
int hv_sb_init(hv_sbctx_t **sbctxp, const hv_jcfg_t *cfgs, ov_u64 curevid, ov_u16 *verp,
               ov_u8 *dl_pseed);
int hv_sb_create_ondisk(hv_sbctx_t *sbctx, const hv_jcfg_t *cfgs, ov_u64 curevid);
int hv_sb_do_upgrade(hv_sbctx_t *sbctx, const ov_u8 *oldhdr, const ov_u8 *oldpfl,
                     const hv_jcfg_t *cfgs, ov_u64 curevid);
int hv_sb_upgrade_pflist(hv_sbctx_t *sbctx, const ov_u8 *oldpfl);
int hv_sb_copy_pflist(hv_sbctx_t *sbctx, const ov_u8 *oldpfl);
int hv_sb_upgrade_hdr(hv_sbctx_t *sbctx, const ov_u8 *oldhdr, ov_u64 curevid);
int hv_sb_touch_link_journals(hv_sbctx_t *sbctx, const hv_jcfg_t *cfgs);
int hv_sb_touch_link_journal(hv_sbctx_t *sbctx, int idx);
int hv_sb_link_journal(hv_sbctx_t *sbctx, int idx, int fd, ov_u64 inum);
int hv_sb_create_artifacts(hv_sbctx_t *sbctx, const hv_jcfg_t *cfgs);
int hv_sb_init_history(hv_sbctx_t *sbctx);
int hv_sb_init_pflist(hv_sbctx_t *sbctx);
int hv_sb_init_hdr(hv_sbctx_t *sbctx, ov_s64 sec, ov_s64 nsec, ov_u64 curevid);
// Crash points a test can stop at: before the fresh layout's rename and
// before the upgrade's exchange.
#define HV_SB_CRASH_LAYOUT_RENAME "superblock.layout.rename"
#define HV_SB_CRASH_UPGRADE_EXCHANGE "superblock.upgrade.exchange"

ov_u64 hv_sb_get_hvgen(hv_sbctx_t *sbctx, int *errp);
ov_u16 hv_sb_get_ver(hv_sbctx_t *sbctx, int *errp);
ov_u64 hv_sb_get_pseq(hv_sbctx_t *sbctx, int *errp);
int hv_sb_get_pseed_version(hv_sbctx_t *sbctx, cfs_id_t *idp);

// Clock, downtime and fallback marks.
void hv_sb_mark_bitclock(hv_sbchdr_t *hdr);
void hv_sb_slide_bitclock(hv_sbchdr_t *hdr);
ov_u64 hv_sb_do_get_cascaded_downtime(const hv_sbchdr_t *hdr, int *slidep);
ov_u64 hv_getsb_downtime(const hv_sbchdr_t *hdr);
ov_u64 hv_sb_get_cascaded_downtime(hv_sbctx_t *sbctx, int *errp);
int hv_sb_get_fallback_txid(ov_u64 *outxidp, ov_u64 *yutxidp);
int hv_sb_set_fallback_txid(ov_u64 outxid, ov_u64 yutxid);
void hv_sb_bitclock_updater(void *args, void *stats, void *priv);

// The pinned-folder list. Pinning keeps its copy of the stored list in an
// hv_pflc_t made by hv_pin_pflc_alloc and freed by hv_pin_pflc_deinit; the
// stored list holds at most HV_SB_PFL_NENT_MAX entries, the ones of its first
// page.
typedef struct hv_pflc {
    hv_sbpflist_ent_t *plc_entries;  // plc_ncap entries, the first plc_nent in use
    ov_s32 plc_flags;
    ov_s32 plc_ncap;
    ov_s32 plc_nent;
} hv_pflc_t;
// An empty copy with room for `capacity` entries (no array when 0); null when
// memory runs out or `capacity` is negative. The free ignores null.
hv_pflc_t *hv_pin_pflc_alloc(ov_s32 capacity);
void hv_pin_pflc_deinit(hv_pflc_t *pflc);

struct hv_pfconfig;
struct hv_api_ctx;
int hv_sb_mark_pin_session(hv_sbctx_t *sbctx, ov_u64 npseq, const struct hv_pfconfig *pfconfig,
                           const hv_pflc_t *pflc, ov_u8 dl_pseed, ov_u8 update_pflist);
int hv_sb_update_pflist_all(hv_sbctx_t *sbctx, const hv_pflc_t *pflc);
int hv_sb_update_pflist_single(hv_sbctx_t *sbctx, const cfs_id_t *fid, ov_u8 status);
int hv_sb_pflc_from_pflist(hv_sbctx_t *sbctx, hv_pflc_t **lcpp);
int hv_sb_getpfent(const cfs_id_t *fid, hv_sbpflist_ent_t **pfentp);
int hv_sb_getpfent_from_pflc(const cfs_id_t *fid, const hv_pflc_t *pflc,
                             hv_sbpflist_ent_t **pfentp);
int hv_api_get_sbinfo(struct hv_api_ctx *apictx, hv_sbhdr_t **sbhdrp, hv_sbchdr_t **sbchdr,
                      hv_sbpflist_t **sbpflp, hv_sbpflist_ent_t **pflistp);
