// Journal commits against the disk they end on.
//
// BM_JournalCommit: one-sector records, each reserved, added and flushed
// synchronously, one after another: what one caller waiting for durability
// gets. BM_PwriteSync: the same 4096 bytes written with pwrite and made
// durable with fdatasync at consecutive offsets of a file of the same size,
// written in full beforehand as the journal's is: the floor of the journal's
// cost on that file system. BM_JournalCommitThreads/N: N threads committing
// at once; records that share a buffer share its sync, so commits per second
// should grow with N. The goals: BM_JournalCommit at least 0.8 of
// BM_PwriteSync, and 16 threads at least 5 times one thread.
//
// The folder (HV_BENCH_DIR, or bench-scratch under the build tree) must be on
// a disk: tmpfs makes every sync free and the figures meaningless.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jwrite.h"
#include "ov_fault.h"
#include "ov_tpool.h"

namespace {

constexpr ov_size S = 4096;
constexpr ov_size kJournalSectors = 32768;  // 128 MiB: room for every run, three times over
constexpr int kCommits = 2000;              // per run, whatever the thread count

// The scratch folder, or an error text when it is unusable.
std::string scratch_dir(std::string *err)
{
    const char *env = getenv("HV_BENCH_DIR");
    std::string dir = env && *env ? env : HVJBENCH_DIR;
    mkdir(dir.c_str(), 0700);
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) {
        *err = "cannot use " + dir + ": " + strerror(errno);
        return "";
    }
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
        *err = dir + " is on tmpfs, where a sync costs nothing: set HV_BENCH_DIR to a folder on "
                     "a disk";
        return "";
    }
    return dir;
}

void take_all(hv_journal_t *, hv_txnq_t *q, int)
{
    while (hv_txn_t *t = hv_txnq_dequeue(q, 0))
        (void)t;
}

// One user log for the whole process, big enough for every run: a journal
// owns its context's cleanup pool, so a second one would need a second
// context. Its records are never released. Null with *err set on failure.
hv_journal_t *bench_journal(std::string *err)
{
    static std::string why;
    static hv_journal_t *j = []() -> hv_journal_t * {
        std::string dir = scratch_dir(&why);
        if (dir.empty())
            return nullptr;
        why = "engine set-up failed";
        if (ov_init_tpool() != 0)
            return nullptr;
        hv_ctx_t *ctx = hv_ctx_alloc();
        if (ctx == nullptr)
            return nullptr;
        ctx->hvt_sectsz = S;
        ctx->hvt_sb_version = 1;
        ctx->hvt_hvgen = 77;
        if (hv_jctx_create(S) != 0)
            return nullptr;
        static std::string path = dir + "/ulog.bench";
        unlink(path.c_str());
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        // The name goes now; the open file stays until the process ends.
        unlink(path.c_str());
        hv_jcfg_t cfg{};
        cfg.jcfg_len = kJournalSectors * S;
        cfg.jcfg_bufsz = 32768;
        cfg.jcfg_hmagic = HV_ULOG_HDR_MAGIC;
        cfg.jcfg_rmagic = HV_ULOG_REC_MAGIC;
        cfg.jcfg_name = HV_ULOG_NAME;
        cfg.jcfg_cltime = 3;
        cfg.jcfg_logdone = take_all;
        int replay = 0, e = 0;
        hv_journal_t *jj = hv_journal_init(fd, S, &cfg, &replay, &e);
        if (jj == nullptr) {
            why = "journal open failed: " + std::to_string(e);
            return nullptr;
        }
        hv_joestart_t js{};
        js.js_lastid = js.js_lastoid = 1;
        js.js_txhflags = HV_TXN_ULOG_HEAD;
        hv_journal_start(jj, nullptr, &js);
        return jj;
    }();
    *err = why;
    return j;
}

const std::vector<ov_u8> &one_sector_payload()
{
    static const std::vector<ov_u8> p = [] {
        hvjimage::Op op;
        op.path = "/bench/" + std::string(3000, 'p');
        return hvjimage::op_payload(op);
    }();
    return p;
}

// Where a commit's time goes, seen through the fault seam: the writes and
// syncs it causes, how long its fdatasync runs, and how long the flush still
// waits after the fdatasync it made returned (the cleanup worker must
// advance the durable id and wake it).
struct Watch {
    std::atomic<ov_u64> writes{0}, syncs{0}, sync_ns{0}, after_ns{0}, afters{0};
};
Watch g_watch;
using Clock = std::chrono::steady_clock;
thread_local Clock::time_point t_sync_start, t_sync_end;
thread_local bool t_synced = false;

int watch_io(const ov_fault_call_t *c, void *)
{
    if (c->kind == OV_FAULT_WRITE && c->after && c->result > 0)
        g_watch.writes++;
    if (c->kind != OV_FAULT_SYNC)
        return 0;
    if (!c->after) {
        t_sync_start = Clock::now();
        return 0;
    }
    t_sync_end = Clock::now();
    t_synced = true;
    g_watch.syncs++;
    g_watch.sync_ns += (ov_u64)std::chrono::nanoseconds(t_sync_end - t_sync_start).count();
    return 0;
}

void watch_start()
{
    g_watch.writes = g_watch.syncs = g_watch.sync_ns = g_watch.after_ns = g_watch.afters = 0;
    ov_fault_set_callback(watch_io, nullptr);
}

void watch_report(benchmark::State &state, double commits)
{
    ov_fault_set_callback(nullptr, nullptr);
    double syncs = (double)g_watch.syncs.load();
    state.counters["writes_per_commit"] = (double)g_watch.writes.load() / commits;
    state.counters["syncs_per_commit"] = syncs / commits;
    state.counters["sync_us"] = syncs ? (double)g_watch.sync_ns.load() / syncs / 1000 : 0;
    double afters = (double)g_watch.afters.load();
    state.counters["wait_after_sync_us"] =
        afters ? (double)g_watch.after_ns.load() / afters / 1000 : 0;
}

// Reserve, add, synchronous flush. 0 or the failing call's error (EBUSY once
// the journal is full: too many repetitions for one run).
int commit(hv_journal_t *j)
{
    const std::vector<ov_u8> &payload = one_sector_payload();
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    int rc = hv_journal_reserve(j, t, payload.size(), 0, 0);
    if (rc != 0 && rc != HV_JOURNAL_LOWSPACE)
        return rc;
    auto *p = static_cast<ov_u8 *>(malloc(payload.size()));
    memcpy(p, payload.data(), payload.size());
    ov_u64 id = 0;
    if ((rc = hv_journal_add(j, t, p, &id, 0, 0)) != 0)
        return rc;
    t_synced = false;
    rc = hv_journal_flush(j, id, 1, nullptr);
    if (t_synced) {
        g_watch.after_ns += (ov_u64)std::chrono::nanoseconds(Clock::now() - t_sync_end).count();
        g_watch.afters++;
    }
    return rc;
}

void BM_JournalCommit(benchmark::State &state)
{
    std::string err;
    hv_journal_t *j = bench_journal(&err);
    if (j == nullptr) {
        state.SkipWithError(err.c_str());
        return;
    }
    watch_start();
    for (auto _ : state) {
        if (int rc = commit(j)) {
            state.SkipWithError(("commit failed: " + std::to_string(rc)).c_str());
            break;
        }
    }
    watch_report(state, (double)state.iterations());
    state.counters["commits_per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalCommit)->Iterations(kCommits)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PwriteSync(benchmark::State &state)
{
    std::string err, dir = scratch_dir(&err);
    if (dir.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    std::string path = dir + "/pwrite.bench";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<ov_u8> zero(1 << 20, 0), rec(S, 0x5a);
    for (ov_size off = 0; off < kJournalSectors * S; off += zero.size())
        if (pwrite(fd, zero.data(), zero.size(), (off_t)off) != (ssize_t)zero.size())
            state.SkipWithError("cannot fill the file");
    fsync(fd);
    ov_size off = S;
    ov_u64 sync_ns = 0;
    for (auto _ : state) {
        if (pwrite(fd, rec.data(), S, (off_t)off) != (ssize_t)S) {
            state.SkipWithError("pwrite failed");
            break;
        }
        Clock::time_point t0 = Clock::now();
        if (fdatasync(fd) != 0) {
            state.SkipWithError("fdatasync failed");
            break;
        }
        sync_ns += (ov_u64)std::chrono::nanoseconds(Clock::now() - t0).count();
        off += S;
    }
    state.counters["sync_us"] = (double)sync_ns / (double)state.iterations() / 1000;
    state.counters["commits_per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_PwriteSync)->Iterations(kCommits)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One iteration: kCommits commits shared among the threads.
void BM_JournalCommitThreads(benchmark::State &state)
{
    std::string err;
    hv_journal_t *j = bench_journal(&err);
    if (j == nullptr) {
        state.SkipWithError(err.c_str());
        return;
    }
    const int threads = (int)state.range(0);
    std::atomic<int> failed{0};
    watch_start();
    for (auto _ : state) {
        std::vector<std::thread> th;
        for (int t = 0; t < threads; t++) {
            th.emplace_back([&] {
                for (int i = 0; i < kCommits / threads; i++)
                    if (int rc = commit(j))
                        failed = rc;
            });
        }
        for (std::thread &t : th)
            t.join();
    }
    watch_report(state, (double)(state.iterations() * (kCommits / threads * threads)));
    if (failed)
        state.SkipWithError(("commit failed: " + std::to_string(failed.load())).c_str());
    state.counters["commits_per_s"] = benchmark::Counter(
        (double)(state.iterations() * (kCommits / threads * threads)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalCommitThreads)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
