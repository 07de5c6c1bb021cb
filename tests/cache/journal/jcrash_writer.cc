// The writer of the journal crash tests: creates a user log of 256 sectors
// in a journaling context without a store and commits records of 1 to 3
// sectors from several threads (reserve, add, synchronous flush) until the
// journal is three-quarters full. Once a record's flush has returned it prints
// "<txid> <key>" on standard output; the record's contents follow from the
// key (jcrash_record.h).
//
//   jcrash_writer [-r <window>] <journal> <threads> [<seed> <nth> [early]]
//
// With -r the journal is also released as it goes, the way the engine
// releases its user log: a releaser thread releases durable records one at a
// time, oldest first, each with its own DONE record, whenever more than
// <window> of them are unreleased or a committer finds no room; it prints
// "R <txid>" once a release has returned. The committers then go round the
// circle several times (kReleasedRecords records in all) instead of stopping
// near full.
//
// With a seed the power is cut (hv_powerloss.h) at the nth write or sync,
// counted from before the file is created, or else once the writer is done;
// the process then ends with status 86. Without one it prints "done" and
// ends with status 0, unless it is killed first. A writer still running after
// a minute ends by SIGALRM. "early" prints each record once its flush has
// been started, without waiting for the sync: a writer the test must catch.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_powerloss.h"
#include "jcrash_record.h"
#include "ov_tpool.h"

namespace {

constexpr ov_size S = 4096;
constexpr int kCutStatus = 86;
constexpr ov_u64 kReleasedRecords = 600;

[[noreturn]] void die(const char *what, int err)
{
    fprintf(stderr, "jcrash_writer: %s: %d\n", what, err);
    _exit(3);
}

// The releaser's side of -r: durable records in id order, as the journal's
// completion hands them on, and the wish of a committer for room.
struct Releaser {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<hv_txn_t *> durable;
    int window = -1;  // no releases
    bool want_room = false;
    bool stop = false;
};
Releaser rel;

void take_all(hv_journal_t *, hv_txnq_t *q, int)
{
    while (hv_txn_t *t = hv_txnq_dequeue(q, 0)) {
        if (rel.window < 0)
            continue;
        std::lock_guard<std::mutex> g(rel.mu);
        rel.durable.push_back(t);
        rel.cv.notify_all();
    }
}

void say(const std::string &line)
{
    // One write per line: lines of several threads never mix in the pipe.
    if (write(STDOUT_FILENO, line.data(), line.size()) != (ssize_t)line.size())
        _exit(4);
}

// Releases the oldest durable records one at a time while more than the
// window are unreleased, or while a committer waits for room.
void release_loop(hv_journal_t *j)
{
    std::unique_lock<std::mutex> l(rel.mu);
    for (;;) {
        rel.cv.wait(l, [] {
            return rel.stop || (!rel.durable.empty() &&
                                ((int)rel.durable.size() > rel.window || rel.want_room));
        });
        if (rel.stop)
            return;
        hv_txn_t *t = rel.durable.front();
        rel.durable.pop_front();
        rel.want_room = false;
        ov_u64 id = t->tx_id;
        l.unlock();
        int rc = hv_journal_release(j, t, 0);
        if (rc != 0)
            die("release", rc);
        say("R " + std::to_string(id) + "\n");
        l.lock();
    }
}

void free_txn(hv_txn_t *t) { hv_txn_deinit(t); }

// A reservation, waiting for the releaser while the journal has no room.
int reserve(hv_journal_t *j, hv_txn_t *t, ov_size len, ov_size hdrs)
{
    for (;;) {
        int rc = hv_journal_reserve(j, t, len, hdrs, 0);
        if (rc != EBUSY || rel.window < 0)
            return rc;
        {
            std::lock_guard<std::mutex> g(rel.mu);
            rel.want_room = true;
            rel.cv.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::atomic<ov_u64> committed{0};

// Commits keys first, first + step, ... until the journal runs low (or, while
// it is released, until kReleasedRecords records are in).
void commit_loop(hv_journal_t *j, ov_u64 first, ov_u64 step, int sync)
{
    for (ov_u64 key = first;; key += step) {
        if (rel.window >= 0 && committed.fetch_add(1) >= kReleasedRecords)
            return;
        std::vector<ov_u8> payload = jcrash::payload_of(key);
        if (hvjimage::sector_count(payload) != jcrash::sectors_of(key))
            die("record size", (int)hvjimage::sector_count(payload));
        ov_size H = hvjimage::typhdr_size_of(payload);
        ov_u32 k = H == 0 ? 0 : hv_log_calc_ntyphdr(payload.size() - H, H, S);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        int rc = reserve(j, t, payload.size(), (ov_size)k * H);
        if (rc != 0 && rc != HV_JOURNAL_LOWSPACE)
            die("reserve", rc);
        auto *p = static_cast<ov_u8 *>(malloc(payload.size()));
        memcpy(p, payload.data(), payload.size());
        ov_u64 id = 0;
        int arc = hv_journal_add(j, t, p, &id, k, (ov_u32)H);
        if (arc != 0)
            die("add", arc);
        int frc = hv_journal_flush(j, id, sync, nullptr);
        if (frc != 0)
            die("flush", frc);
        say(std::to_string(id) + " " + std::to_string(key) + "\n");
        if (rc == HV_JOURNAL_LOWSPACE && rel.window < 0)
            return;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && strcmp(argv[1], "-r") == 0) {
        rel.window = atoi(argv[2]);
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc != 3 && argc != 5 && !(argc == 6 && strcmp(argv[5], "early") == 0)) {
        fprintf(stderr,
                "usage: jcrash_writer [-r <window>] <journal> <threads> [<seed> <nth> [early]]\n");
        return 2;
    }
    int sync = argc == 6 ? 0 : 1;
    // A writer that hangs fails its round instead of the whole test run.
    alarm(60);
    const char *path = argv[1];
    int threads = atoi(argv[2]);
    std::unique_ptr<hvtest::PowerLoss> pl;
    if (argc >= 5) {
        pl = std::make_unique<hvtest::PowerLoss>(strtoull(argv[3], nullptr, 10), S);
        pl->install();
        pl->cut_at(strtoull(argv[4], nullptr, 10), kCutStatus);
    }

    if (ov_init_tpool() != 0)
        die("thread pools", ENOMEM);
    hv_ctx_t *ctx = hv_ctx_alloc();
    if (ctx == nullptr)
        die("context", ENOMEM);
    ctx->hvt_sectsz = S;
    ctx->hvt_sb_version = 1;
    ctx->hvt_hvgen = 77;
    if (int err = hv_jctx_create(S))
        die("journaling context", err);
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        die("open", errno);
    hv_jcfg_t cfg{};
    cfg.jcfg_len = HV_ULOG_DEFAULT_LEN;
    cfg.jcfg_bufsz = 32768;
    cfg.jcfg_hmagic = HV_ULOG_HDR_MAGIC;
    cfg.jcfg_rmagic = HV_ULOG_REC_MAGIC;
    cfg.jcfg_name = HV_ULOG_NAME;
    cfg.jcfg_cltime = 3;
    cfg.jcfg_logdone = take_all;
    cfg.jcfg_freetxn = free_txn;
    int replay = 0, err = 0;
    hv_journal_t *j = hv_journal_init(fd, S, &cfg, &replay, &err);
    if (j == nullptr)
        die("journal open", err);
    hv_joestart_t js{};
    js.js_lastid = js.js_lastoid = 1;
    js.js_txhflags = HV_TXN_ULOG_HEAD;
    hv_journal_start(j, nullptr, &js);
    say("ready\n");

    std::thread releaser;
    if (rel.window >= 0)
        releaser = std::thread(release_loop, j);
    std::vector<std::thread> th;
    for (int t = 0; t < threads; t++)
        th.emplace_back(commit_loop, j, (ov_u64)t, (ov_u64)threads, sync);
    for (std::thread &t : th)
        t.join();
    if (releaser.joinable()) {
        {
            std::lock_guard<std::mutex> g(rel.mu);
            rel.stop = true;
            rel.cv.notify_all();
        }
        releaser.join();
    }
    if (pl)
        pl->cut(kCutStatus);
    say("done\n");
    // A crash test's writer leaves as a crash would: no orderly shut-down.
    _exit(0);
}
