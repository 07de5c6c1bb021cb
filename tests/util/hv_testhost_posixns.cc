/*
 * Answers the engine's POSIX namespace callbacks from a test's script and counts the calls.
 * use_posix_ns sets the script, clears the counts and wraps the canonical-path callback it finds
 * in the table. The callbacks then read the script and update the counts under one mutex, and
 * TakePosixNsCalls hands the counts over and starts again from zero.
 */
#include "hv_testhost_posixns.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hv_ctx.h"
#include "hv_fbuf.h"

namespace hvtest {

namespace {

std::mutex g_mu;
// Borrowed from the test and read at call time, so changes to the script show in the next
// callback.
const PosixNsScript *g_script = nullptr;
PosixNsCalls g_calls;
int g_stage_no = 0;
// The callback that canon_tmp replaced and still calls for the real work.
int (*g_canon)(const char *, ov_s64, hv_paths *, hv_paths *, const char *, ov_s64, bool) = nullptr;

// The pair of the installed canonical-path callback, marked temporary when
// the host's temporary-name rule takes its last component.
int canon_tmp(const char *orig, ov_s64 len, hv_paths *out, hv_paths *conflict, const char *user,
              ov_s64 userlen, bool validate)
{
    const int rc = g_canon(orig, len, out, conflict, user, userlen, validate);
    if (rc == 0) {
        // The rule sees the last component only: "/a/b.tmp" is judged as "b.tmp", and a path
        // without a slash as a whole.
        const char *slash = strrchr(out->hvp_orig, '/');
        out->hvp_istmp = hv_host.HvIsAllowedTmpFileBasenm_C(slash ? slash + 1 : out->hvp_orig);
    }
    return rc;
}

int nav(hv_api_ctx *, const char *path, bool)
{
    std::lock_guard<std::mutex> g(g_mu);
    // Counted before the answer is chosen, so refused paths are counted too.
    g_calls.nav[path]++;
    return g_script->nav_refused.count(path) ? EACCES : 0;
}

int mkdir_cb(hv_api_ctx *, const char *, const char *stage, ov_u64 *ino, hv_paths *)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.mkdir++;
    if (g_script->mkdir != 0)
        return g_script->mkdir;
    // The engine hands a 256-byte buffer for the name.
    char *name = const_cast<char *>(stage);
    // The number is not reset with the counts, so a later install in the same process does not
    // reuse an earlier name.
    snprintf(name, 256, "posixmk.%d", ++g_stage_no);
    std::string p = std::string(hv_gctx->hvt_stage) + "/" + name;
    struct stat st {};
    if (::mkdir(p.c_str(), 0700) != 0 || ::stat(p.c_str(), &st) != 0)
        return errno;
    *ino = st.st_ino;
    return 0;
}

int rename_cb(hv_api_ctx *, const char *, const char *)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.rename++;
    return g_script->rename;
}

int unlink_cb(hv_api_ctx *, const char *, ov_s64)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.unlink++;
    return g_script->unlink;
}

int skip_cb(hv_api_ctx *, const char *path, cfs_cffl *)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.skip++;
    g_calls.last_skip_path = path;
    return g_script->skip;
}

}  // namespace

void use_posix_ns(TestHost &host, const PosixNsScript *script)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_script = script;
        g_calls = PosixNsCalls{};
    }
    // A second install on the same table must not save canon_tmp as its own predecessor, or it
    // would call itself without end.
    if (host->HvSmbGetCanonPaths_C != canon_tmp) {
        g_canon = host->HvSmbGetCanonPaths_C;
        host->HvSmbGetCanonPaths_C = canon_tmp;
    }
    host->HvPosixProcessNavFile_C = nav;
    host->HvPosixProcessMkdir_C = mkdir_cb;
    host->HvPosixProcessRename_C = rename_cb;
    host->HvPosixProcessUnlink_C = unlink_cb;
    host->HvPosixSkipUnreadablePaths_C = skip_cb;
}

PosixNsCalls TakePosixNsCalls()
{
    std::lock_guard<std::mutex> g(g_mu);
    PosixNsCalls c = std::move(g_calls);
    // Moving leaves the plain integers as they were, so the counts need this reset.
    g_calls = PosixNsCalls{};
    return c;
}

}  // namespace hvtest
