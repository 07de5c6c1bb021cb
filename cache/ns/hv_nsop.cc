/*
 * Holds the steps that the operations changing the namespace have in common, from checking a path
 * to making the log record durable. They meet in one hv_logpriv_t: it is allocated with its type's
 * part inside, filled from the request, taken through the precommit and then journaled. Several
 * helpers cut the caller's path or stage name in place and restore it before they return, so these
 * strings must be writable and not read by another thread meanwhile. The two waiting loops, for an
 * uncached parent and for a folder under reincarnation, sleep on the clock seam and give up after
 * a fixed number of rounds.
 */
#include "hv_nsop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_mimo.h"
#include "hvclock/hvclock.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

bool is_top(const char *path, const char *top) { return ov_utf8_strcasecmp(path, top) == 0; }

// The answer for a path below a top-level folder or directly under the root
// (`parent` is its cut parent text, empty for the root).
int under_top_answer(const char *parent, int op, bool dst)
{
    if (parent[0] == '\0')
        return EEXIST;
    // Directly below this folder, folders can be created or be a rename's destination, but not
    // deleted or renamed away. Uploading "/Private/a.txt" arrives here with parent "/Private" and
    // gets EEXIST.
    if (is_top(parent, HV_NS_PRIVATE)) {
        switch (op) {
        case HV_LOG_CREATE_DIR: return 0;
        case HV_LOG_DELETE_DIR: return EACCES;
        case HV_LOG_RENAME_DIR: return dst ? 0 : EEXIST;
        default: return EEXIST;
        }
    }
    // The comparison covers the whole parent, so only direct children are restricted: uploading
    // "/Shared/a.txt" gives EEXIST, while "/Shared/a/b.txt" has parent "/Shared/a", matches
    // neither top folder and gives 0.
    if (is_top(parent, HV_NS_SHARED)) {
        if (op == HV_LOG_UPLOAD_FILE || op == HV_LOG_DELETE_FILE || op == HV_LOG_RENAME_FILE)
            return EEXIST;
        return 0;
    }
    return 0;
}

}  // namespace

hv_logpriv_t *hv_nsop_priv_alloc(ov_u32 typ)
{
    auto *p = static_cast<hv_nsoppriv_t *>(calloc(1, sizeof(hv_nsoppriv_t)));
    if (p == nullptr)
        return nullptr;
    p->np_priv.p_typ = typ;
    // All members of the union start at the same address, so this pointer suits each type's part,
    // not just the upload's.
    p->np_priv.p_typdt = &p->np_uf;
    if (typ == HV_LOG_RENAME_FILE) {
        // No copy prepared yet: its release must not close descriptor 0.
        hv_rflog_t *rf = hv_rflog_of(&p->np_priv);
        rf->rf_c2l_srcfd = rf->rf_c2l_dstfd = -1;
    }
    return &p->np_priv;
}

void hv_nsop_priv_free(hv_logpriv_t *priv)
{
    if (priv == nullptr)
        return;
    OV_ASSERT(priv->p_txnp == nullptr);
    // The type is checked against the table's bound before it is used as an index. The type's part
    // lies inside the same allocation, so the release slot must free only what the part points at.
    if (priv->p_typ <= HV_LOG_TYPE_MAX && ulogsw[priv->p_typ].log_deinit != nullptr)
        ulogsw[priv->p_typ].log_deinit(priv, nullptr);
    free(priv);
}

ov_u8 hv_nsop_origin(const hv_api_ctx_t *ctx)
{
    if (!hv_nsop_is_vfs(ctx))
        return HV_ORIGIN_REST;
    return (ctx->ctx_vfs.vfsct_flags & 0x1) ? HV_ORIGIN_HVWIN : HV_ORIGIN_SMB;
}

int hv_nsop_fill(hv_logpriv_t *priv, const hv_api_ctx_t *ctx, ov_u32 typ, const cfs_id_t *drvid,
                 const char *procname)
{
    priv->p_typ = typ;
    priv->p_origin = hv_nsop_origin(ctx);
    if (drvid != nullptr)
        priv->p_drvid = *drvid;
    // Clearing first and copying at most size - 1 bytes keeps the name terminated even when it is
    // cut.
    memset(priv->p_procname, 0, sizeof(priv->p_procname));
    if (procname != nullptr)
        strncpy(priv->p_procname, procname, sizeof(priv->p_procname) - 1);
    return hv_nsop_is_vfs(ctx) ? HV_NSOP_VFS : HV_NSOP_REST;
}

int hv_nsop_check_paths(const hv_paths_t *paths)
{
    if (paths == nullptr || paths->hvp_orig == nullptr || paths->hvp_canon == nullptr)
        return EINVAL;
    for (const char *p : {paths->hvp_orig, paths->hvp_canon}) {
        if (p[0] != '/')
            return EINVAL;
        // The root has one empty component, which the loop below would refuse.
        if (strcmp(p, "/") == 0)
            continue;
        // Each component after a "/" must be neither empty, "." nor "..".
        for (const char *c = p; c != nullptr && *c == '/';) {
            // For "/a//b" the first component has length 1 and passes, the second has length 0 and
            // gives EINVAL. A trailing slash, as in "/a/", fails the same way, while "..." has
            // length 3 and is an ordinary name.
            const char *next = strchr(c + 1, '/');
            ov_size n = next ? (ov_size)(next - c - 1) : strlen(c + 1);
            if (n == 0 || (n == 1 && c[1] == '.') || (n == 2 && c[1] == '.' && c[2] == '.'))
                return EINVAL;
            c = next;
        }
    }
    if (strlen(paths->hvp_canon) >= HV_NS_PATHMAX)
        return ENAMETOOLONG;
    return 0;
}

int hv_is_op_valid(char *path, int op, bool dst)
{
    if (path == nullptr || path[0] != '/')
        return EINVAL;
    const bool folder_op = op == HV_LOG_CREATE_DIR || op == HV_LOG_DELETE_DIR;
    if (strcmp(path, "/") == 0)
        return folder_op ? EACCES : (op == HV_LOG_RENAME_DIR ? ERANGE : EEXIST);
    if (is_top(path, HV_NS_SHARED) || is_top(path, HV_NS_PRIVATE))
        return folder_op ? EACCES : EEXIST;
    // The path starts with '/', so a slash is found. For "/x" the cut leaves an empty parent,
    // which is why nothing but the two top-level folders is accepted directly under the root.
    char *slash = strrchr(path, '/');
    *slash = '\0';
    int rc = under_top_answer(path, op, dst);
    *slash = '/';
    return rc;
}

int hv_parent_type(char *path, int *type, bool allow_tmp)
{
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return EINVAL;
    // "/a/b" is cut at its last slash to "/a", but "/x" is cut one character later so that "/"
    // remains instead of an empty path.
    char saved = slash[slash == path ? 1 : 0];
    slash[slash == path ? 1 : 0] = '\0';
    cfs_path_t cfp{};
    hv_mimo_t rec{};
    hv_mimo_make(&rec, &cfp);
    int rc = hv_stat(nullptr, path, &rec, nullptr, allow_tmp);
    slash[slash == path ? 1 : 0] = saved;
    if (rc == 0)
        *type = (rec.m_cfp->mp_flags & HV_CFP_FILE) ? HV_PTYPE_FILE : HV_PTYPE_FOLDER;
    return rc;
}

int hv_nsop_cache_parent(const hv_paths_t *paths, bool allow_tmp, int file_rc, hv_fbinfo_t *pinfo)
{
    char *canon = paths->hvp_canon;
    for (int pass = 0; hv_getpfbinfo_bypath(canon, pinfo, 0) == nullptr; pass++) {
        // A folder by its parent's list that caching did not bring: caching
        // it again only helps once what blocked it has changed, so not at
        // once, nor for ever.
        int rc = ENOENT;
        // The first pass runs at once and the next four each wait a second first. With
        // HV_NSOP_PARENT_PASSES at 5, the parent is therefore cached five times over about four
        // seconds before ENOENT.
        if (pass > 0) {
            if (pass == HV_NSOP_PARENT_PASSES) {
                OV_ERROR(rc, "Failed to cache parent of %s", paths->hvp_orig);
                return rc;
            }
            hvclock::Sleep(std::chrono::seconds(1));
        }
        rc = hv_create_pcffl_bypath(canon);
        // ENOENT is let through because the probe below decides whether the parent is missing, a
        // file or a folder worth another pass.
        if (rc != 0 && rc != ENOENT) {
            OV_ERROR(rc, "Failed to cache parent of %s", paths->hvp_orig);
            return rc;
        }
        int type = 0;
        if ((rc = hv_parent_type(canon, &type, allow_tmp)) != 0)
            return rc;
        if (type == HV_PTYPE_FILE) {
            OV_INFO("Intermediate object %s is a file", canon);
            return file_rc;
        }
    }
    return 0;
}

int hv_stagename2gid(const char *prefix, char *stagename, cfs_id_t *gid)
{
    char *dot = strrchr(stagename, '.');
    if (dot == nullptr)
        return EINVAL;
    *dot = '\0';
    static const char CHUNKED[] = "chunked_upload";
    // The sizeof counts the terminator, which stands in for the dot after the prefix: 14
    // characters plus 1 skip 15. For the prefix "upload" the skip is 6 + 1 = 7. The length check
    // keeps a shorter name from being read past its end.
    ov_size skip = strncmp(stagename, CHUNKED, sizeof(CHUNKED) - 1) == 0 ? sizeof(CHUNKED)
                                                                         : strlen(prefix) + 1;
    int rc = EINVAL;
    if (strlen(stagename) >= skip && ov_uuid_parse(stagename + skip, gid->id) == 0)
        rc = 0;
    *dot = '.';
    return rc;
}

int hv_uftype2gid(int uftype, char *stagename, cfs_id_t *gid)
{
    return hv_stagename2gid(uftype == HV_REST_UPLOAD ? "upload" : "smbopen", stagename, gid);
}

int hv_nsop_precommit_reinc(hv_logpriv_t *priv, const char *path)
{
    for (int waits = 0;; waits++) {
        int rc = hv_ulog_precommit(priv);
        if (rc != EAGAIN)
            return rc;
        // Eleven waits of 2 seconds mean twelve precommit attempts and about 22 seconds before
        // EINVAL.
        if (waits == HV_NSOP_REINC_WAITS) {
            OV_ERROR(EINVAL, "Precommit failed, as reincarnation of %s is taking too long.", path);
            return EINVAL;
        }
        OV_INFO("Folder is under reincarnation, retrying precommit.");
        hvclock::Sleep(std::chrono::seconds(2));
    }
}

void hv_nsop_set_utxid(hv_api_ctx_t *apictx, ov_u64 txid)
{
    if (hv_api_gctx != nullptr)
        hv_api_gctx->ctx_hovrel.hv_utxid = txid;
    if (apictx != nullptr)
        apictx->ctx_hovrel.hv_utxid = txid;
}

void hv_nsop_stamp(cfs_path_t *c, const hv_api_ctx_t *apictx)
{
    hv_cfp_fill_owner_info_ctx(c, apictx);
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    memcpy(&c->mp_cmtime, &now, sizeof(now));
}

int hv_nsop_journal(hv_logpriv_t *priv, const hv_log_typhdr_t *typhdr, ov_u64 *txid)
{
    int rc = hv_ulog_add(priv, typhdr, txid);
    if (rc != 0)
        OV_ERROR(rc, "Failed to add record to ulog");
    else if ((rc = hv_ulog_idflush(*txid)) != 0)
        OV_ERROR(rc, "Failed to flush record to ulog");
    // Both a failed append and a failed flush end the context here, so the caller must not use or
    // release it after an error.
    if (rc != 0)
        hv_log_priv_deinit(priv);
    return rc;
}
