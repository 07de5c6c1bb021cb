// The journal's durability across crashes. A writer process commits records
// (jcrash_writer.cc) and prints each one once its synchronous flush returned;
// it is killed with SIGKILL at random moments, or loses its power at a random
// write or sync (hv_powerloss.h). After each round the reader and the dump
// program must show every printed record with its exact contents; whatever
// follows is whole and right, or reported torn or damaged, never an operation
// with wrong contents.
//
// HV_JCRASH_SEED=<n> repeats a run; every failure names the seed of its round.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_jlr.h"
#include "hv_testutil.h"
#include "jcrash_record.h"

extern char **environ;

namespace {

constexpr int kCutStatus = 86;
constexpr int kRounds = 16;

ov_u64 base_seed()
{
    if (const char *s = getenv("HV_JCRASH_SEED"))
        return strtoull(s, nullptr, 10);
    return std::random_device{}();
}

struct Round {
    std::map<ov_u64, ov_u64> acks;  // txid -> key, as printed
    std::set<ov_u64> released;      // txids printed as released
    bool done = false;
    int status = 0;
};

// Runs the writer with `args`; with kill_after >= 0, kills it with SIGKILL
// `jitter_us` after it printed that many records (or finished). Every line
// printed before the end is read.
Round run_writer(const std::vector<std::string> &args, int kill_after, int jitter_us,
                 const std::string &errfile)
{
    Round r;
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errfile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    std::string bin = JCRASH_WRITER_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> a = args;
    for (std::string &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    EXPECT_EQ(rc, 0) << bin;
    if (rc != 0) {
        close(p[0]);
        return r;
    }
    FILE *in = fdopen(p[0], "r");
    char *line = nullptr;
    size_t cap = 0;
    int printed = 0;
    bool killed = kill_after < 0;
    while (getline(&line, &cap, in) > 0) {
        unsigned long long id = 0, key = 0;
        if (strcmp(line, "done\n") == 0)
            r.done = true;
        else if (sscanf(line, "R %llu", &id) == 1)
            r.released.insert(id);
        else if (sscanf(line, "%llu %llu", &id, &key) == 2)
            r.acks[id] = key, printed++;
        if (!killed && (printed >= kill_after || r.done)) {
            std::this_thread::sleep_for(std::chrono::microseconds(jitter_us));
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    free(line);
    fclose(in);
    if (!killed)
        kill(pid, SIGKILL);  // it ended its output without finishing
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    return r;
}

// The output and exit status of the dump program.
std::pair<std::string, int> run_fmtlog(const std::vector<std::string> &args, const std::string &out)
{
    std::string cmd = HVFMTLOG_BIN;
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    cmd += " >'" + out + "' 2>&1";
    int st = system(cmd.c_str());
    return {hvtest::read_file(out), st};
}

// The id of the record the last DONE record on disk released, 0 without one.
ov_u64 released_on_disk(hv_jlogread_t *jlr)
{
    hv_jlogiter_t *it = hvj_iter_open(jlr, HVJ_ITER_REC_LOGICAL, 0);
    hv_jrechdr_t *rec = it != nullptr ? hvj_get_youngest_released(it, nullptr) : nullptr;
    ov_u64 id = rec != nullptr ? rec->rhdr_txid : 0;
    hvj_iter_close(it);
    return id;
}

// The whole check of one journal after a crash; the reader's end of walk.
// Printed records missing from the journal fail the test, or, when they may
// be missing, are counted in *missing. Records printed as released may be
// gone; DONE records are passed over.
int check_journal(const std::string &path, const Round &r, const std::string &scratch,
                  int *missing = nullptr)
{
    hv_jlogread_t *jlr = hvj_open(path.c_str(), HV_JOURNAL_TYPE_ULOG);
    if (jlr == nullptr) {
        // Lost before its header was on disk: fine only when nothing was printed.
        if (missing != nullptr)
            *missing += (int)r.acks.size();
        else
            EXPECT_TRUE(r.acks.empty()) << "no journal to read: " << hvj_errno;
        return -1;
    }
    hv_jlogiter_t *it = hvj_iter_open(jlr, HVJ_ITER_TX_LOGICAL, 0);
    std::map<ov_u64, ov_u64> seen;  // txid -> key of every whole record
    ov_u64 want = 2;
    while (hv_jrechdr_t *rec = it ? hvj_iter_next(it) : nullptr) {
        ov_u64 txid = rec->rhdr_txid;
        // Buffers are written concurrently, so a cut can keep a younger
        // buffer's unsynced sectors and drop an older one's: a hole of
        // records that were never durable. In a journal that was never gone
        // round the hole is empty and records stay in order; in one that
        // was, it still shows the older lap's records, released long ago.
        // Printed records stay in order, and every durable one is checked
        // for below.
        if (r.released.empty() || r.acks.count(txid)) {
            EXPECT_GE(txid, want) << "records out of order";
            want = txid + 1;
        }
        EXPECT_TRUE(jlr->jlr_rec_whole);
        const ov_u8 *pl = jlr->jlr_buf + HV_JRECHDR_SIZE;
        ov_u32 type;
        memcpy(&type, pl, sizeof(type));
        if (type == HV_LOG_DONE)
            continue;
        std::string_view text((const char *)pl, jlr->jlr_rec_len);
        ov_u64 key = 0;
        EXPECT_TRUE(jcrash::key_in(text, &key)) << "record " << txid << " names no key";
        std::vector<ov_u8> expect = jcrash::payload_of(key);
        EXPECT_TRUE(expect.size() == jlr->jlr_rec_len &&
                    memcmp(expect.data(), pl, expect.size()) == 0)
            << "record " << txid << " of key " << key << " has wrong contents";
        seen[txid] = key;
    }
    int end = hvj_errno;
    EXPECT_TRUE(end == 0 || end == HVJ_ETORN || end == HVJ_EBADREC)
        << "the walk ended with " << end;
    hvj_iter_close(it);
    // What the last DONE record on disk released comes before every printed
    // record not released yet, a reader starting after it (or is the one
    // whose release had not been printed when the writer stopped).
    ov_u64 done = released_on_disk(jlr);
    hvj_close(jlr);
    for (const auto &[txid, key] : r.acks) {
        if (r.released.count(txid))
            continue;
        EXPECT_LE(done, txid) << "the journal says " << done << " was released, after " << txid;
        auto s = seen.find(txid);
        if (missing != nullptr && s == seen.end()) {
            (*missing)++;
            continue;
        }
        EXPECT_TRUE(s != seen.end() && s->second == key)
            << "record " << txid << " (key " << key << ") was durable and is "
            << (s == seen.end() ? "missing" : "another");
    }

    // The dump program: the logical sector walk and the transaction walk.
    auto [sectors, st0] = run_fmtlog({"-j", "0", "-l", path}, scratch);
    EXPECT_TRUE(WIFEXITED(st0)) << sectors;
    auto [records, st1] = run_fmtlog({"-j", "1", "-l", path}, scratch);
    EXPECT_TRUE(WIFEXITED(st1)) << records;
    EXPECT_EQ(WEXITSTATUS(st1), end) << records;
    std::map<ov_u64, ov_u64> shown;
    std::istringstream lines(records);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long txid = 0;
        size_t at = line.find("\"txid\":");
        if (at == std::string::npos || sscanf(line.c_str() + at, "\"txid\":%llu", &txid) != 1)
            continue;
        ov_u64 key = 0;
        EXPECT_TRUE(jcrash::key_in(line, &key)) << line.substr(0, 300);
        // A rename shows its source as "spath" and its destination as "path".
        hvjimage::Op op = jcrash::op_of(key);
        std::string want = op.dpath.empty()
                               ? "\"path\":\"" + op.path + "\""
                               : "\"spath\":\"" + op.path + "\", \"path\":\"" + op.dpath + "\"";
        EXPECT_NE(line.find(want), std::string::npos)
            << "record " << txid << " shown with other paths: " << line.substr(0, 300);
        shown[txid] = key;
    }
    EXPECT_EQ(shown, seen) << "the dump shows other records than the reader";
    // The sector walk shows each sector's share of a path: a prefix of the
    // record's path, or the path's continuation in a later sector.
    std::istringstream slines(sectors);
    for (std::string line; std::getline(slines, line);) {
        for (const char *mark : {"/c/", "/d/"}) {
            size_t at = line.find(mark);
            ov_u64 key = 0;
            if (at == std::string::npos || !jcrash::key_in("/c/" + line.substr(at + 3), &key))
                continue;
            hvjimage::Op op = jcrash::op_of(key);
            const std::string &want = mark[1] == 'c' ? op.path : op.dpath;
            EXPECT_EQ(want.compare(0, line.size() - at, line, at), 0)
                << "a sector shows a path not of key " << key << ": " << line.substr(0, 200);
        }
    }
    for (const auto &[txid, key] : seen) {
        std::string head = "id " + std::to_string(txid) + " oid " + std::to_string(txid) + " ";
        EXPECT_NE(sectors.find(head), std::string::npos)
            << "record " << txid << " missing from the sector dump";
    }
    return end;
}

class JournalCrash : public ::testing::Test {
protected:
    std::string journal(int round) const { return dir_ / ("ulog." + std::to_string(round)); }
    hvtest::TempDir dir_;
};

TEST_F(JournalCrash, KilledWriterLosesNoFlushedRecord)
{
    ov_u64 seed = base_seed();
    int killed = 0, finished = 0, torn = 0, acked = 0;
    for (int round = 0; round < kRounds; round++) {
        ov_u64 s = seed + (ov_u64)round;
        SCOPED_TRACE("HV_JCRASH_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
        std::mt19937_64 rng(s);
        int threads = 1 + (int)(rng() % 4);
        // The writer commits about 95 records and runs ahead of this reader
        // under load: a kill drawn near its end would often find it done.
        int kill_after = (int)(rng() % 60);
        int jitter = (int)(rng() % 3000);
        Round r = run_writer({journal(round), std::to_string(threads)}, kill_after, jitter,
                             dir_ / "writer.err");
        if (WIFSIGNALED(r.status)) {
            EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
            killed++;
        } else {
            ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
                << hvtest::read_file(dir_ / "writer.err");
            finished++;
        }
        torn += check_journal(journal(round), r, dir_ / "dump.out") > 0;
        acked += (int)r.acks.size();
        if (::testing::Test::HasFailure())
            return;
        unlink(journal(round).c_str());
    }
    printf("%d rounds: %d killed, %d finished, %d records acknowledged, %d walks ended torn or "
           "damaged\n",
           kRounds, killed, finished, acked, torn);
    EXPECT_GT(killed, kRounds / 4) << "the kills came too late to test anything";
}

TEST_F(JournalCrash, PowerLossLosesNoSyncedRecord)
{
    ov_u64 seed = base_seed();
    int torn = 0, lost = 0, acked = 0;
    for (int round = 0; round < kRounds; round++) {
        ov_u64 s = seed + (ov_u64)round;
        SCOPED_TRACE("HV_JCRASH_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
        std::mt19937_64 rng(s);
        int threads = 1 + (int)(rng() % 4);
        ov_u64 nth = 1 + rng() % 300;
        Round r = run_writer(
            {journal(round), std::to_string(threads), std::to_string(rng()), std::to_string(nth)},
            -1, 0, dir_ / "writer.err");
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == kCutStatus)
            << r.status << " " << hvtest::read_file(dir_ / "writer.err");
        int end = check_journal(journal(round), r, dir_ / "dump.out");
        torn += end > 0;
        lost += end < 0;
        acked += (int)r.acks.size();
        if (::testing::Test::HasFailure())
            return;
        unlink(journal(round).c_str());
    }
    printf("%d rounds: %d records acknowledged, %d walks ended torn or damaged, %d journals "
           "lost before their header was synced\n",
           kRounds, acked, torn, lost);
}

// Writers whose records are released as they go, one at a time, so that the
// circle fills with records and DONE records and is gone round several
// times (the window of unreleased records is drawn per round): a kill or a
// cut must find every printed record that was not released whole.
TEST_F(JournalCrash, ReleasedJournalKilledOrCutKeepsEveryUnreleasedRecord)
{
    ov_u64 seed = base_seed();
    int acked = 0, released = 0, cut = 0;
    for (int round = 0; round < kRounds / 2; round++) {
        ov_u64 s = seed + (ov_u64)round;
        SCOPED_TRACE("HV_JCRASH_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
        std::mt19937_64 rng(s);
        int threads = 1 + (int)(rng() % 4);
        std::string window = std::to_string(4 + rng() % 124);
        bool power = round % 2 == 1;
        Round r;
        if (power) {
            ov_u64 nth = 200 + rng() % 1600;
            r = run_writer({"-r", window, journal(round), std::to_string(threads),
                            std::to_string(rng()), std::to_string(nth)},
                           -1, 0, dir_ / "writer.err");
            ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == kCutStatus)
                << r.status << " " << hvtest::read_file(dir_ / "writer.err");
            cut++;
        } else {
            int kill_after = 100 + (int)(rng() % 500);
            r = run_writer({"-r", window, journal(round), std::to_string(threads)}, kill_after,
                           (int)(rng() % 3000), dir_ / "writer.err");
            ASSERT_TRUE(WIFSIGNALED(r.status) ||
                        (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0))
                << r.status << " " << hvtest::read_file(dir_ / "writer.err");
        }
        check_journal(journal(round), r, dir_ / "dump.out");
        acked += (int)r.acks.size();
        released += (int)r.released.size();
        if (::testing::Test::HasFailure())
            return;
        unlink(journal(round).c_str());
    }
    printf("%d rounds (%d cut): %d records acknowledged, %d released\n", kRounds / 2, cut, acked,
           released);
    EXPECT_GT(released, acked / 2) << "too few releases to go round the circle";
}

// The same cut with a writer that prints each record before its sync
// returned: the check must see printed records missing.
TEST_F(JournalCrash, PowerLossCatchesARecordPrintedBeforeItsSync)
{
    ov_u64 seed = base_seed();
    int missing = 0;
    for (int round = 0; round < kRounds / 2; round++) {
        ov_u64 s = seed + (ov_u64)round;
        SCOPED_TRACE("HV_JCRASH_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
        std::mt19937_64 rng(s);
        int threads = 1 + (int)(rng() % 4);
        ov_u64 nth = 60 + rng() % 240;
        Round r = run_writer({journal(round), std::to_string(threads), std::to_string(rng()),
                              std::to_string(nth), "early"},
                             -1, 0, dir_ / "writer.err");
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == kCutStatus)
            << r.status << " " << hvtest::read_file(dir_ / "writer.err");
        check_journal(journal(round), r, dir_ / "dump.out", &missing);
        if (::testing::Test::HasFailure())
            return;
        unlink(journal(round).c_str());
    }
    printf("%d rounds: %d printed records lost\n", kRounds / 2, missing);
    EXPECT_GT(missing, 0) << "records printed before their sync all survived the cuts";
}

}  // namespace
