/*
 * Stores a recovery record as one extended attribute, a fixed header followed by the bytes of the
 * path, and builds the original and lower-cased forms of an absolute path. The two record
 * callbacks only forward to read_rcvry and write_rcvry, so a test calling those directly gets the
 * same bytes and the same checks as a caller going through the table. Nothing is cached between
 * calls.
 */
#include "hv_testhost_file.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hv_fbuf.h"
#include "ov_utf8.h"

namespace hvtest {

namespace {

// Copied to and from the attribute as raw memory, so the order and size of the fields are the
// stored format itself.
struct Stored {
    cfs_id_t pfid, gid, eid;
    cfs_id_t sgid, spfid;  // an SMB clone's source file and its parent
    ov_u32 gstate;
    ov_u32 pathlen;  // the path's bytes follow
};

char *dup_n(const char *s, ov_size n)
{
    char *p = static_cast<char *>(malloc(n + 1));
    if (p) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

int canon_paths(const char *orig, ov_s64 len, struct hv_paths *out, struct hv_paths *conflict,
                const char * /*user*/, ov_s64 /*userlen*/, bool /*validate*/)
{
    // The sign of len is tested before the casts to size_t, where a negative value would become a
    // huge length.
    if (!orig || len <= 0 || orig[0] != '/' || memchr(orig, '\0', (size_t)len))
        return EINVAL;
    std::string p(orig, (size_t)len);
    if (p.size() > 1) {
        size_t at = 1;
        // The bound is <= so that a trailing slash is seen: "/a/" reaches at = 3 = size, yields an
        // empty component and is refused. "/" alone skips the loop.
        while (at <= p.size()) {
            size_t end = p.find('/', at);
            if (end == std::string::npos)
                end = p.size();
            std::string c = p.substr(at, end - at);
            if (c.empty() || c == "." || c == "..")
                return EINVAL;
            at = end + 1;
        }
    }
    std::vector<char> low(p.size() * 2 + 8);
    if (!ov_string_tolower_fit(low.data(), p.c_str(), low.size()))
        return ENAMETOOLONG;
    out->hvp_orig = dup_n(p.c_str(), p.size());
    out->hvp_canon = dup_n(low.data(), strlen(low.data()));
    out->hvp_istmp = false;
    // The caller gets both strings or neither.
    if (!out->hvp_orig || !out->hvp_canon) {
        free(out->hvp_orig);
        free(out->hvp_canon);
        out->hvp_orig = out->hvp_canon = nullptr;
        return ENOMEM;
    }
    if (conflict)
        *conflict = hv_paths_t{};
    return 0;
}

int get_cb(const char *path, hv_rcvry_xattr_t *x) { return read_rcvry(path, x); }

int set_cb(const char *path, hv_rcvry_xattr_t *x) { return write_rcvry(path, *x); }

}  // namespace

int write_rcvry(const std::string &path, const hv_rcvry_xattr_t &rec)
{
    const char *p = rec.rcvry_path ? rec.rcvry_path : "";
    Stored s{rec.rcvry_pfid,  rec.rcvry_gid,    rec.rcvry_eid,    rec.rcvry_sgid,
             rec.rcvry_spfid, rec.rcvry_gstate, (ov_u32)strlen(p)};
    std::vector<char> buf(sizeof(s) + s.pathlen);
    memcpy(buf.data(), &s, sizeof(s));
    memcpy(buf.data() + sizeof(s), p, s.pathlen);
    return setxattr(path.c_str(), HV_RCVRY_XATTR_NAME, buf.data(), buf.size(), 0) == 0 ? 0 : errno;
}

int read_rcvry(const std::string &path, hv_rcvry_xattr_t *rec)
{
    ssize_t n = getxattr(path.c_str(), HV_RCVRY_XATTR_NAME, nullptr, 0);
    if (n < 0)
        return errno;
    std::vector<char> buf((size_t)n);
    n = getxattr(path.c_str(), HV_RCVRY_XATTR_NAME, buf.data(), buf.size());
    if (n < 0)
        return errno;
    Stored s;
    if ((size_t)n < sizeof(s))
        return EINVAL;
    memcpy(&s, buf.data(), sizeof(s));
    // The length must match exactly, so the path copy below cannot run past the buffer.
    if ((size_t)n != sizeof(s) + s.pathlen)
        return EINVAL;
    // A null rec turns the call into a check that a well-formed record exists.
    if (!rec)
        return 0;
    rec->rcvry_pfid = s.pfid;
    rec->rcvry_gid = s.gid;
    rec->rcvry_eid = s.eid;
    rec->rcvry_sgid = s.sgid;
    rec->rcvry_spfid = s.spfid;
    rec->rcvry_gstate = s.gstate;
    rec->rcvry_path = dup_n(buf.data() + sizeof(s), s.pathlen);
    return rec->rcvry_path ? 0 : ENOMEM;
}

void use_smb_canon_paths(TestHost &host) { host->HvSmbGetCanonPaths_C = canon_paths; }

void use_rcvry_xattrs(TestHost &host)
{
    host->HvGetRcvryXattr = get_cb;
    host->HvSetRcvryXattr = set_cb;
}

}  // namespace hvtest
