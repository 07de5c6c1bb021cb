// The journal start-up's replay of a full cloud log against a plain read of
// the same file:
//   walk    the cloud log read record by record along its ring with the
//           journal reader, each record joined and checked against its
//           digest (the median of three walks)
//   replay  the journal start-up over that cloud log (gather, build,
//           attach with the change-record rebuild and the reconcile) into
//           a few cached folders, up to the cloud log's start
// The cloud log holds unpushed uploads, one sector each, spread over the
// folders, as many as the journal writer lets in (an eighth of the file is
// kept for DONE records, and each record keeps a sector for its own). The
// start-up runs once per process, so each repetition is a child process of
// its own with a fresh store. Prints each repetition's times and ratio, then
// the ratio replay / walk (min / median / max; the goal is at most 3); the
// status is 1 when a run failed. First argument: the cloud log's size in MiB
// (default 128); second: the number of folders (default 4); third: the
// repetitions (default 5). The stores go under HV_BENCH_DIR (default the
// build tree's scratch folder).
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hv_cfflimage.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_logrt.h"
#include "hv_mcache_env.h"
#include "hv_rfloc.h"
#include "hv_testhost.h"
#include "hvlog/hvlog.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr ov_size S = 4096;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A cloud id of its own for every n: the test images' ids repeat after a
// few thousand, which would make later uploads continue earlier ones.
cfs_id_t unique_id(ov_u64 n)
{
    cfs_id_t id = hvcfflimage::cloud_id(n);
    for (int k = 0; k < 8; k++)
        id.id[8 + k] = (ov_u8)(n >> (8 * (7 - k)));
    return id;
}

// Records the reader walks in the current generation; -1 at a read error or
// a record that does not match its digest.
long walk(const std::string &file)
{
    hv_jlogread_t *r = hvj_open(file.c_str(), HV_JOURNAL_TYPE_CLOG);
    if (r == nullptr)
        return -1;
    long n = 0;
    hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0);
    if (it == nullptr) {
        hvj_close(r);
        return -1;
    }
    hvj_errno = 0;
    while (hvj_iter_next(it) != nullptr)
        n++;
    if (hvj_errno != 0)
        n = -1;
    hvj_iter_close(it);
    hvj_close(r);
    return n;
}

}  // namespace

// One repetition, in a child process: builds the store, times the walks and
// the start-up, and writes "records walk replay" to `out`; the status.
int one_run(ov_u64 mib, int nfolders, int out)
{
    if (!getenv("HV_BENCH_LOG")) {
        hvlog::SetOutputFd(open("/dev/null", O_WRONLY));
        ov_logfp = fopen("/dev/null", "w");
    }
    const char *dir = getenv("HV_BENCH_DIR");
    std::string base = dir ? dir : HVRBENCH_DIR;
    ::mkdir(base.c_str(), 0700);
    // The store's own folder, removed at the end: the engine is left running.
    std::string tmpl = base + "/replay.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        fprintf(stderr, "cannot make a folder under %s\n", base.c_str());
        return 1;
    }
    base = tmpl;
    hvtest::TestHost host;
    hv_host.HvPostAlert_C = [](const char *, int, const char *, int, const char *, const char *) {};
    hv_host.HvIsAllowedTmpFile_C = [](const char *) { return false; };
    hvmtest::McacheEnv env;
    if (env.start(base) != 0 || hv_rfloc_init() != 0) {
        fprintf(stderr, "cannot start the engine\n");
        return 1;
    }
    hv_gctx->hvt_sectsz = S;
    hv_gctx->hvt_sb_version = 1;
    std::vector<cfs_id_t> fids;
    for (int i = 0; i < nfolders; i++) {
        cfs_id_t fid = hvcfflimage::cloud_id(100 + i);
        const std::string name = "d" + std::to_string(i);
        if (env.add(env.rootfb(), name.c_str(), 10 + i, 0, &fid, true) == nullptr) {
            fprintf(stderr, "cannot add folder %s\n", name.c_str());
            return 1;
        }
        fids.push_back(fid);
    }

    // The journals: a user log with nothing to move and a full cloud log.
    const ov_u64 csect = (mib << 20) / S;
    // The user log may be a third of the cloud log at most.
    const ov_u64 kUlogSect = std::min<ov_u64>(256, csect / 4);
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, csect);
    // Full as the journal writer fills it: an eighth is kept for DONE
    // records, and each unpushed record keeps a sector for its own.
    const ov_u64 nrec = (csect - csect / 8 - 2) / 2;
    for (ov_u64 i = 0; i < nrec; i++) {
        hvjimage::Op o;
        o.type = HV_LOG_UPLOAD_FILE;
        o.pfid = fids[i % fids.size()];
        o.gid = unique_id(1000000 + i);
        o.eid = unique_id(3000000 + i);
        o.state = 1;
        o.ctyp = 3;
        o.size = 4096;
        o.userid = 8;
        o.username = "bench";
        o.path = "/d" + std::to_string(i % fids.size()) + "/f" + std::to_string(i);
        c.add_op(o, {.otxid = i + 1});
    }
    const std::string mdfs = hv_gctx->hvt_mdfs;
    const std::string clog = mdfs + "/" + HV_CLOG_NAME;
    if (u.save(mdfs + "/" + HV_ULOG_NAME) != 0 || c.save(clog) != 0) {
        fprintf(stderr, "cannot write the journals\n");
        return 1;
    }
    // Both runs read a file the page cache holds: the walk first warms it.
    (void)walk(clog);

    std::vector<double> walks;
    long walked = 0;
    for (int k = 0; k < 3; k++) {
        const Clock::time_point t0 = Clock::now();
        walked = walk(clog);
        walks.push_back(seconds_since(t0));
    }
    std::sort(walks.begin(), walks.end());
    const double tw = walks[1];

    hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
    hv_log_default_cfgs(cfgs);
    cfgs[HV_JOURNAL_ULOG].jcfg_len = kUlogSect * S;
    cfgs[HV_JOURNAL_CLOG].jcfg_len = csect * S;
    hv_idmap_t *idmap = nullptr;
    const Clock::time_point t0 = Clock::now();
    const int rc = hv_log_system_init(&idmap, cfgs, 1);
    const double tr = seconds_since(t0);
    ov_u32 queued = 0;
    {
        ov::LockGuard g(&hv_gctx->hvt_cltxnq.txq_lk);
        queued = hv_gctx->hvt_cltxnq.txq_cnt;
    }
    const bool ok = rc == 0 && walked == (long)nrec && queued == nrec;
    if (!ok)
        fprintf(stderr, "run failed: start-up %d, walked %ld, queued %u of %llu records\n", rc,
                walked, queued, (unsigned long long)nrec);
    else if (dprintf(out, "%llu %.6f %.6f\n", (unsigned long long)nrec, tw, tr) < 0)
        return 1;
    // The queued transactions are left to the process's end: the bench times
    // the start-up only.
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    _exit(ok ? 0 : 1);
}

int main(int argc, char **argv)
{
    const ov_u64 mib = argc > 1 ? (ov_u64)std::max(1, atoi(argv[1])) : 128;
    const int nfolders = argc > 2 ? std::max(1, atoi(argv[2])) : 4;
    const int reps = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
    std::vector<double> ratios;
    unsigned long long nrec = 0;
    for (int r = 0; r < reps; r++) {
        int p[2];
        if (pipe(p) != 0) {
            perror("pipe");
            return 1;
        }
        fflush(stdout);
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            close(p[0]);
            _exit(one_run(mib, nfolders, p[1]));
        }
        close(p[1]);
        char line[128] = {};
        const ssize_t n = read(p[0], line, sizeof(line) - 1);
        close(p[0]);
        int st = 0;
        double tw = 0, tr = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || n <= 0 ||
            sscanf(line, "%llu %lf %lf", &nrec, &tw, &tr) != 3 || tw <= 0) {
            fprintf(stderr, "repetition %d failed\n", r + 1);
            return 1;
        }
        printf("  repetition %d: walk %.3f s, replay %.3f s, ratio %.2f\n", r + 1, tw, tr, tr / tw);
        ratios.push_back(tr / tw);
    }
    std::sort(ratios.begin(), ratios.end());
    printf("cloud log %llu MiB, %llu uploads in %d folders, %d repetitions: replay / walk "
           "min %.2f median %.2f max %.2f (goal: at most 3)\n",
           (unsigned long long)mib, nrec, nfolders, reps, ratios.front(), ratios[ratios.size() / 2],
           ratios.back());
    return 0;
}
