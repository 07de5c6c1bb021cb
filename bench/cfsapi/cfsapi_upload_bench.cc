// Upload throughput of the client against the local test server (HTTPS on
// 127.0.0.1, started here), in one run:
//   curl       `curl -F file=@<file>` to the whole-file URL of the folder
//   whole      CFSCreateFileById of the same file to the same URL
//   chunked    CFSUploadLargeFile of the same file, chunk and upload pools of 4
// Each is repeated (default 5 times, first argument) and the median time is
// reported with its throughput and the ratios whole/curl and chunked/whole.
// Second argument: the file size in MiB (default 256).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cfsapi/cfsapi.h"
#include "cfsapi/chunk_upload_mgr.h"
#include "cfsapi/file_upload.h"
#include "cloudsrv.h"
#include "hvlog/hvlog.h"
#include "hvutil/hvutil.h"

// Main writes one data file, starts one server and two thread pools, then uploads that file three
// ways in turn within each repetition, so all three methods meet the same server and machine
// conditions. run_curl supplies the external reference by spawning a process, so its time includes
// process start. A helper in main turns each upload into seconds or a negative failure mark. The
// first failed repetition ends the loop, but teardown still runs before the exit status is chosen.
// Medians are taken only when every repetition succeeded.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
const char kToken[] = "bench-token";

// Takes its vector by value, so sorting leaves the caller's order alone. An even count averages
// the two middle values: {9, 1, 4, 2} sorts to {1, 2, 4, 9} and gives 3. The vector must not be
// empty, since n = 0 would index before its start; main ensures this with at least one repetition
// and an early return on failure.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs curl; true when it exited with status 0 (--fail: an HTTP error is a failure).
bool run_curl(const std::string &ca, const std::string &url, const std::string &file)
{
    std::vector<std::string> args = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--fail",
                                     "--cacert",
                                     ca,
                                     "-H",
                                     std::string("Authorization: oauth oauth_token=") + kToken,
                                     "-F",
                                     "file=@" + file,
                                     "-o",
                                     "/dev/null",
                                     url};
    std::vector<char *> argv;
    // The pointers refer to the strings inside args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns the error number itself instead of -1, so any nonzero result means no
    // child exists to wait for.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // atoi yields 0 for text that is not a number, which the lower bound turns into one
    // repetition.
    const int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int64_t mib = argc > 2 ? std::max(21, atoi(argv[2])) : 256;
    const int64_t size = mib << 20;

    char tmpl[] = "/tmp/hvuploadbench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string file = dir + "/data.bin";
    {
        // The enclosing block destroys the stream, which flushes and closes the file before any
        // upload reads it.
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (int64_t i = 0; i < mib; i++) {
            // Each byte depends on the block number as well as the offset, so neighbouring blocks
            // differ: block 0 starts with 0, block 1 with 7919 % 251 = 138. The pattern repeats
            // after 251 blocks.
            for (size_t j = 0; j < block.size(); j++)
                block[j] = (char)((i * 7919 + j * 31) % 251);
            out.write(block.data(), (std::streamsize)block.size());
        }
    }
    // Client log lines would swamp the output: they go to /dev/null.
    if (!getenv("HV_BENCH_LOG"))
        hvlog::SetOutputFd(open("/dev/null", O_WRONLY));

    cloudsrv::Options opts;
    // A multipart body is larger than the file it carries, so the limit adds 16 MiB: 272 MiB for
    // the default 256 MiB file.
    opts.limits.max_body = (uint64_t)size + (16 << 20);
    std::string err;
    auto srv = cloudsrv::CloudServer::Start(opts, &err);
    if (!srv) {
        fprintf(stderr, "cannot start the test server: %s\n", err.c_str());
        return 1;
    }
    cfsapi::SetCABundle(srv->CAFile());
    const std::string fid = srv->store().MakeFolder("/Shared").node.id;
    const std::string url = srv->BaseURL() + "/api/v1/fs-content/ids/folder/" + fid;
    (void)cfsapi::PreInitializeChunkUploadService();
    cfsapi::PostInitializeChunkUploadService(dir);
    auto upool = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 4);
    auto cpool = tpool::OVCreateThreadPool("CHUNK_INITIATOR_THREAD_POOL", 1, 4);

    auto request = [&] {
        hvtype::CFSRequest r;
        r.FillRequest(srv->BaseURL(), "POST", kToken, "bench-device", "bench-");
        return r;
    };
    // Returns elapsed seconds, or -1 on failure. A steady clock never yields a negative duration,
    // so the sign alone tells the two apart.
    auto timed = [](auto fn) {
        const auto t0 = Clock::now();
        const bool ok = fn();
        return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1.0;
    };

    std::vector<double> tcurl, twhole, tchunk;
    bool failed = false;
    for (int i = 0; i < reps && !failed; i++) {
        const double c = timed([&] { return run_curl(srv->CAFile(), url, file); });
        srv->ClearRequests();
        const double w = timed([&] {
            std::string np;
            auto r =
                cfsapi::CFSCreateFileById(request(), "/Shared/data.bin", file, fid, &np, *upool);
            return !r.HvError && (r.HvStatus == 200 || r.HvStatus == 201);
        });
        srv->ClearRequests();
        char key[64];
        // The repetition number makes the key differ each time, so no repetition reuses an earlier
        // one's key; the same key is removed after the timing.
        snprintf(key, sizeof key, "b0000000-0000-4000-8000-%012d", i);
        const double k = timed([&] {
            auto r = cfsapi::CFSUploadLargeFile(request(), "/Shared/chunked.bin", file, size, key,
                                                *cpool, *upool, {}, nullptr);
            return !r.HvError && (r.HvStatus == 200 || r.HvStatus == 201);
        });
        srv->ClearRequests();
        cfsapi::chunkUploadMgr.RemoveUploadIdByKey(key);
        // Checked only after all three uploads have run, so one message shows the outcome of each.
        // A failed repetition adds nothing to the vectors.
        if (c < 0 || w < 0 || k < 0) {
            fprintf(stderr, "repetition %d failed: curl %s, whole %s, chunked %s\n", i + 1,
                    c < 0 ? "failed" : "ok", w < 0 ? "failed" : "ok", k < 0 ? "failed" : "ok");
            failed = true;
            break;
        }
        tcurl.push_back(c);
        twhole.push_back(w);
        tchunk.push_back(k);
        printf("rep %d: curl %.3f s, whole %.3f s, chunked %.3f s\n", i + 1, c, w, k);
        fflush(stdout);
    }
    // The pools are torn down while the server is still running.
    cpool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    upool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    srv->Stop();
    unlink(file.c_str());
    if (failed)
        return 1;

    const double mc = median(tcurl), mw = median(twhole), mk = median(tchunk);
    const double mb = (double)size / (1 << 20);
    printf("file %lld MiB, %d repetitions, medians:\n", (long long)mib, reps);
    printf("  curl -F          %8.3f s  %8.1f MiB/s\n", mc, mb / mc);
    printf("  whole-file       %8.3f s  %8.1f MiB/s\n", mw, mb / mw);
    printf("  chunked (4+4)    %8.3f s  %8.1f MiB/s\n", mk, mb / mk);
    // Times are inverted to compare throughput: curl at 2.0 s and whole at 2.5 s give 0.80, just
    // meeting the goal.
    printf("  whole/curl  %.2f (goal >= 0.80)\n", mc / mw);
    printf("  chunked/whole  %.2f (goal >= 1.00)\n", mw / mk);
    return 0;
}
