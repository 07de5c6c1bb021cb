// The test host's answers for the POSIX close and the administrative
// requests; see the header.
#include "hv_testhost_close.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "hv_bmap_region.h"
#include "hv_ctx.h"
#include "hvv_msg.h"

namespace hvtest {

namespace {

// The callbacks below are lambdas without captures, as the table takes plain function pointers, so
// what they share has to live at file scope. g_mu guards it, since server threads may run them.
CloseScript g_script;
std::mutex g_mu;

// The path is relative to the smbtransient folder's descriptor. A clone that does not open gives
// "<absent>", which a test can tell from an empty clone.
std::string read_clone(const char *rel)
{
    std::string s;
    int fd = openat(hv_gctx->hvt_smbtrans_fd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<absent>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// Building a std::string from a null pointer is undefined, so a null argument is recorded as empty
// text.
const char *str(const char *s) { return s ? s : ""; }

}  // namespace

CloseScript &close_script() { return g_script; }
std::mutex &close_script_lock() { return g_mu; }

void use_close_host(TestHost &host)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        // This wipes whatever an earlier test scripted or recorded, so a test must set its answers
        // after calling use_close_host.
        g_script = CloseScript{};
    }
    host->HvGetFilePathByGid_C = [](const char *gid, const char *) -> char * {
        std::lock_guard<std::mutex> g(g_mu);
        g_script.path_queries.push_back(gid);
        // The engine gets its own heap copy, which stays valid when the script changes.
        return g_script.cloud_path.empty() ? nullptr : strdup(g_script.cloud_path.c_str());
    };
    host->HvUFDirectToCFS_C = [](const char *cpath, const char *clone, const char *user,
                                 const char *eid) -> int {
        // The clone is read during the call, before the lock is taken, so the record keeps its
        // bytes whatever later happens to the file, and the read does not hold up other callbacks.
        DirectUpload u{str(cpath), str(clone), str(user), str(eid), read_clone(clone), false, {}};
        std::lock_guard<std::mutex> g(g_mu);
        g_script.uploads.push_back(u);
        return g_script.upload_rc;
    };
    host->HvDUFDirectToCFS_C = [](const char *cpath, const char *clone, const char *user,
                                  const char *gid, const char *, hv_bmrarray *ranges) -> int {
        DirectUpload u{str(cpath), str(clone), str(user), str(gid), read_clone(clone), true, {}};
        // Without a range array the upload is still recorded, with no ranges.
        for (ov_u32 i = 0; ranges && i < ranges->bmra_cnt; i++)
            u.ranges.emplace_back((ov_u64)ranges->bmra_arr[i].bmr_off,
                                  (ov_u64)ranges->bmra_arr[i].bmr_len);
        std::lock_guard<std::mutex> g(g_mu);
        // The upload is recorded even when upload_rc makes it fail, so retries can be counted.
        g_script.uploads.push_back(u);
        return g_script.upload_rc;
    };
    host->HvFileExistInLF_C = []() -> bool {
        std::lock_guard<std::mutex> g(g_mu);
        return g_script.files_in_lf;
    };
    host->HvUpdateToken_C = [](const char *token) -> int {
        std::lock_guard<std::mutex> g(g_mu);
        g_script.tokens.push_back(str(token));
        return g_script.token_rc;
    };
    host->HvServerShutdown_C = []() {
        std::lock_guard<std::mutex> g(g_mu);
        g_script.shutdowns++;
    };
    host->HvServerGetVersion_C = [](ov_get_version *v) {
        std::lock_guard<std::mutex> g(g_mu);
        snprintf(v->gv_version, sizeof(v->gv_version), "%s", g_script.version.c_str());
        snprintf(v->gv_host, sizeof(v->gv_host), "%s", "testhost");
        v->gv_process_id = (ov_s32)getpid();
        v->gv_vfs_enabled = 1;
    };
}

}  // namespace hvtest
