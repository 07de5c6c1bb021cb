// hvrecover_old -flush at scale: a store whose cloud log holds N pending
// uploads (written by the pending-store writer of tools/sample_store, in
// tmpfs) flushed against the local test server (HTTPS on 127.0.0.1, a fresh
// one for every run). For each N, over interleaved repetitions (the order of
// the sizes turns from one repetition to the next), prints the program's
// wall time and its own CPU time per operation and its peak resident memory
// (its VmHWM; min / median / max), then what the peak grows by per
// operation between the smallest and each larger N. The goal: time and CPU
// per operation the same at every N, and the memory bounded.
// Arguments: the repetitions (default 3), then the sizes (default 1000
// 10000 100000).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_child.h"
#include "cloudsrv.h"
#include "hv_samplestore.h"
#include "hvlog/hvlog.h"

namespace {

namespace fs = std::filesystem;

struct Runs {
    std::vector<double> wall_us, cpu_us, rss_kib;  // per operation; peak
};

bool run_once(uint64_t n, const std::string &dir, Runs *out)
{
    const std::string store = dir + "/store";
    std::string why;
    if (hvsamplestore::write_pending_store(store, n, &why) != 0) {
        fprintf(stderr, "cannot write the store: %s\n", why.c_str());
        return false;
    }
    std::string err;
    auto srv = cloudsrv::CloudServer::Start({}, &err);
    if (!srv) {
        fprintf(stderr, "cannot start the test server: %s\n", err.c_str());
        return false;
    }
    const hvbench::ChildRun r =
        hvbench::run_child({HVRECOVER_BIN, "-flush", "-path", store, "-user", "bench:pw", "-domain",
                            "127.0.0.1:" + std::to_string(srv->Port())},
                           {"CURL_CA_BUNDLE=" + srv->CAFile()}, dir + "/run.log");
    auto folder = srv->store().Find(hvsamplestore::pending_folder());
    const size_t stored = folder ? srv->store().Children(folder->id).size() : 0;
    srv->Stop();
    if (r.status != 0 || stored != n) {
        fprintf(stderr, "flush of %llu failed: status %d, %zu files stored; kept in %s\n",
                (unsigned long long)n, r.status, stored, dir.c_str());
        return false;
    }
    out->wall_us.push_back(r.wall / (double)n * 1e6);
    out->cpu_us.push_back(r.cpu / (double)n * 1e6);
    out->rss_kib.push_back((double)r.peak_kib);
    fs::remove_all(dir);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::vector<uint64_t> sizes;
    for (int i = 2; i < argc; i++)
        sizes.push_back((uint64_t)std::max(1, atoi(argv[i])));
    if (sizes.empty())
        sizes = {1000, 10000, 100000};
    if (!getenv("HV_BENCH_LOG"))
        hvlog::SetOutputFd(open("/dev/null", O_WRONLY));
    std::string tmpl = hvbench::tmpfs_base() + "/hvflushbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;

    std::map<uint64_t, Runs> runs;
    for (int r = 0; r < reps; r++) {
        for (size_t k = 0; k < sizes.size(); k++) {
            const uint64_t n = sizes[(k + (size_t)r) % sizes.size()];
            if (!run_once(n, dir + "/" + std::to_string(r) + "." + std::to_string(n), &runs[n]))
                return 1;
        }
    }
    fs::remove_all(dir);
    printf("hvrecover_old -flush of N pending uploads, %d repetitions; min / median / max:\n",
           reps);
    printf("  %8s  %-26s %-26s %-26s\n", "N", "wall per op (us)", "own CPU per op (us)",
           "peak memory (KiB)");
    for (uint64_t n : sizes) {
        const hvbench::Spread w = hvbench::spread(runs[n].wall_us),
                              c = hvbench::spread(runs[n].cpu_us),
                              m = hvbench::spread(runs[n].rss_kib);
        printf("  %8llu  %7.1f %7.1f %7.1f    %7.1f %7.1f %7.1f    %7.0f %7.0f %7.0f\n",
               (unsigned long long)n, w.min, w.median, w.max, c.min, c.median, c.max, m.min,
               m.median, m.max);
    }
    const uint64_t n0 = sizes.front();
    const double rss0 = hvbench::spread(runs[n0].rss_kib).median;
    for (size_t k = 1; k < sizes.size(); k++) {
        const uint64_t n = sizes[k];
        const double grow =
            (hvbench::spread(runs[n].rss_kib).median - rss0) * 1024.0 / ((double)n - (double)n0);
        printf("  peak memory from %llu to %llu: %.0f bytes more per operation\n",
               (unsigned long long)n0, (unsigned long long)n, grow);
    }
    return 0;
}
