/*
 * Prepares stage files for the engine's POSIX creates and keeps recovery records whole in an
 * extended attribute. use_posix_host starts a fresh script and points the host's table at the
 * callbacks. From then on create_file logs each request in the script and answers the scripted
 * refusal or a new stage file. The record callbacks forward to read_whole_rcvry and
 * write_whole_rcvry, which share one layout: the fixed struct, then the path's characters.
 */
#include "hv_testhost_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hv_ctx.h"

namespace hvtest {

namespace {

std::mutex g_mu;
PosixScript g_script;

int create_file(struct hv_api_ctx *, const char *cpath, const char *cstage, struct cfs_id *gid,
                ov_u64 *inode, struct hv_paths *, struct hv_paths *)
{
    {
        // The path is logged before the refusal is looked at, so refused creates are listed too.
        std::lock_guard<std::mutex> g(g_mu);
        g_script.creates.emplace_back(cpath ? cpath : "");
        if (g_script.create_rc != 0)
            return g_script.create_rc;
    }
    char text[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(gid, text);
    // The engine hands a 256-byte buffer for the host to fill.
    char *stage = const_cast<char *>(cstage);
    snprintf(stage, 256, "smbcreate.%s", text);
    const std::string p = std::string(hv_gctx->hvt_stage) + "/" + stage;
    // O_EXCL makes a leftover file of the same id fail with EEXIST instead of being taken over.
    const int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0)
        return errno;
    struct stat st {};
    // errno is read before close, which could change it.
    const int rc = fstat(fd, &st) == 0 ? 0 : errno;
    close(fd);
    *inode = st.st_ino;
    return rc;
}

int get_cb(const char *path, hv_rcvry_xattr_t *x) { return read_whole_rcvry(path, x); }
int set_cb(const char *path, hv_rcvry_xattr_t *x) { return write_whole_rcvry(path, *x); }

}  // namespace

int write_whole_rcvry(const std::string &path, const hv_rcvry_xattr_t &rec)
{
    hv_rcvry_xattr_t fixed = rec;
    // The link and the path pointer hold only in this process's memory, so the stored copy has
    // them cleared and the path follows as text.
    fixed.rcvry_link = {};
    fixed.rcvry_path = nullptr;
    const char *p = rec.rcvry_path ? rec.rcvry_path : "";
    std::string buf(reinterpret_cast<const char *>(&fixed), sizeof(fixed));
    buf += p;
    return setxattr(path.c_str(), HV_RCVRY_XATTR_NAME, buf.data(), buf.size(), 0) == 0 ? 0 : errno;
}

int read_whole_rcvry(const std::string &path, hv_rcvry_xattr_t *rec)
{
    ssize_t n = getxattr(path.c_str(), HV_RCVRY_XATTR_NAME, nullptr, 0);
    if (n < 0)
        return errno;
    std::string buf((size_t)n, '\0');
    n = getxattr(path.c_str(), HV_RCVRY_XATTR_NAME, buf.data(), buf.size());
    if (n < 0)
        return errno;
    // A value of exactly the struct's size is a record with an empty path; anything shorter is
    // refused.
    if ((size_t)n < sizeof(hv_rcvry_xattr_t))
        return EINVAL;
    // With a null rec the call only checks that a record of sufficient size is stored.
    if (!rec)
        return 0;
    // The caller's own link survives the memcpy, so a record already on a list stays linked.
    const ov_link link = rec->rcvry_link;
    memcpy(rec, buf.data(), sizeof(*rec));
    rec->rcvry_link = link;
    rec->rcvry_path = strdup(buf.c_str() + sizeof(*rec));
    return rec->rcvry_path ? 0 : ENOMEM;
}

void use_posix_host(TestHost &host)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_script = PosixScript{};
    }
    host->HvPosixProcessCreateFile_C = create_file;
    host->HvGetRcvryXattr = get_cb;
    host->HvSetRcvryXattr = set_cb;
}

PosixScript &posix_script() { return g_script; }

int posix_update_file(hv_api_ctx *, const char *smbtpath, ov_u64 *ino, ov_u64 *size)
{
    struct stat st {};
    const std::string p = std::string(hv_gctx->hvt_smbtransient) + "/" + smbtpath;
    if (::stat(p.c_str(), &st) != 0)
        return errno;
    *ino = st.st_ino;
    *size = (ov_u64)st.st_size;
    return 0;
}

}  // namespace hvtest
