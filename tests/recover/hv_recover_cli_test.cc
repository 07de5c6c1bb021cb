// hvrecover_old as a process: its command line, start-up on a store, the
// reading of an input file and the exit status; and the pieces of the driver
// that need no process.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hv_jimage.h"
#include "hv_logcapture.h"
#include "hv_recover_proc.h"
#include "hv_storeimage.h"
#include "hv_testutil.h"
#include "hvlog/hvlog.h"
#include "hvrecinfo.h"
#include "hvrecover.h"
#include "testing.h"

namespace fs = std::filesystem;

namespace {

using hvrectest::OnStore;
using hvrectest::Outcome;
using hvrectest::Proc;
using hvrectest::run;

const char *const kNames[] = {"container",  "cspath",    "domain",         "fallback", "fbdrive",
                              "fblocal",    "fbsbreset", "file",           "flush",    "nodiffsync",
                              "nopostpush", "path",      "smbtransupload", "threads",  "token",
                              "uploadonly", "user"};

void expectUsage(const Outcome &r)
{
    EXPECT_NE(r.out.find("INFO"), std::string::npos);
    EXPECT_NE(r.out.find("Usage: hvrecover_old <OPTIONS>"), std::string::npos) << r.out;
    // Every option, sorted by name, each with its formatted help text.
    size_t at = 0;
    for (const char *n : kNames) {
        size_t p =
            r.err.find(std::string("  -") + n + (std::string(n) == "fallback" ? "\n" : ""), at);
        ASSERT_NE(p, std::string::npos) << n << "\n" << r.err;
        at = p + 1;
    }
    EXPECT_NE(r.err.find("  -threads int\n    \tDefault: 1. Max concurrent uploads when we are "
                         "performing only upload operations. (default 1)\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("  -path string\n    \tDefault: /orvane/cache. Cache folder"),
              std::string::npos);
    EXPECT_NE(r.err.find("  -flush\n    \tDefault: false. Perform a cache flush for unpushed "
                         "operations.\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("  -fblocal\n    \tDefault: false. Perform a fall-back from HVDA"),
              std::string::npos);
    EXPECT_EQ(r.err.find("%"), std::string::npos);
}

TEST(CommandLine, UsageCases)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-h"},
        {"-help"},
        {"--help"},
        {"-bogus"},
        {"-fl"},  // an abbreviation is no name
        {"-flush=maybe"},
        {"-threads", "many"},
        {"-threads=0"},
        {"-threads", "-3"},
        {"-file"},        // a value option without its value
        {"-nopostpush"},  // no run mode
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome r = run(args);
        EXPECT_EQ(r.status, 255);
        expectUsage(r);
    }
}

TEST(CommandLine, UserWithoutDomainNeverShowsThePassword)
{
    Outcome r = run({"-flush", "-user", "bob:s3cret"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("ERROR\\[user and domain both must be specified\\].*user:bob, domain:\n")))
        << r.out;
    expectUsage(r);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST_F(OnStore, InputFileModeInEveryForm)
{
    const std::string x = work / "missing.json";
    const std::vector<std::vector<std::string>> cases = {
        {"-file=" + x},
        {"--file", x},
        {"-flush=false", "-file", x},
        {"-file", x, "stray", "-flush"},  // parsing stops at the first non-option
        {"-file", x, "--", "-flush"},
    };
    for (auto args : cases) {
        args.insert(args.begin(), {"-path", store.path()});
        SCOPED_TRACE(args[2]);
        Outcome r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("Could not open file " + x), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("flush"), std::string::npos);
    }
}

TEST_F(OnStore, FlushWithFileNeverOpensIt)
{
    const std::string x = work / "missing.json";
    // Started journals that hold nothing yet.
    for (auto [kind, name] :
         {std::pair{HV_JOURNAL_TYPE_ULOG, "ulog"}, {HV_JOURNAL_TYPE_CLOG, "clog"}})
        ASSERT_EQ(hvjimage::Journal(kind, 8).save(store.path() + "/mdfs/" + name), 0);
    Outcome r = run({"-path", store.path(), "-flush", "-file", x});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Nothing to be flushed from clog"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Last clog oid recovered: 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Could not open file"), std::string::npos);
}

TEST_F(OnStore, FallbackWithFlushRunsTheFallbackOnly)
{
    Outcome r = run(
        {"-path", store.path(), "-fallback", "-flush", "-user", "Bob", "-domain", "Acme.Example"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Drive Letter and encoded auth token not provided."), std::string::npos);
    EXPECT_NE(r.out.find("FATAL"), std::string::npos);
    EXPECT_NE(r.out.find("Could not authenticate the user acme.example/bob"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Could not fully flush"), std::string::npos);
}

TEST_F(OnStore, FallbackNeedsUserAndDomain)
{
    Outcome r = run({"-path", store.path(), "-fallback", "-user", "bob"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Default: None. Specify fallback drive e.g. Z:"), std::string::npos);
}

TEST_F(OnStore, StoreThatCannotBeOpened)
{
    Outcome r = run({"-path", work / "nothing", "-file", work / "x"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("FATAL .*Could not initialize CLI context")))
        << r.out;
    EXPECT_EQ(r.out.find("Created Thread pool"), std::string::npos);
}

// A whole run over an input file that arrives through a pipe, so that the
// run can be looked at while it waits for it.
TEST_F(OnStore, StartUpInputFileAndShutDown)
{
    const std::string fifo = work / "in.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Proc p({"-path", store.path(), "-threads", "3", "-user", "bob:s3cret", "-domain",
            "acme.example", "-file", fifo});

    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the program to open it
    ASSERT_GE(fd, 0);
    // The password is gone from the argument list.
    std::string cmdline = hvtest::read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("bob:"), std::string::npos);
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
    // The staging folder exists, private to its owner.
    std::vector<std::string> staged = newStagingDirs();
    ASSERT_EQ(staged.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(staged[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::string lines = std::string(R"({"operation":"CREATE_FOLDER","path":"/a"})") + "\r\n" +
                              "\n" + "nope\n" + std::string(70000, 'x') + "\n" +
                              R"({"operation":"DELETE_FILE","path":"/b"})";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), (ssize_t)lines.size());
    close(fd);
    Outcome r = p.wait();

    EXPECT_EQ(r.status, 1);
    // The pools in order.
    size_t at = 0;
    for (const char *pool :
         {"RECOVERY_THREAD_POOL", "UPLOAD_THREAD_POOL", "CHUNK_INITIATOR_THREAD_POOL",
          "DIFF_SYNC_THREAD_POOL", "DIFF_READ_THREAD_POOL"}) {
        size_t f = r.out.find(std::string("Created Thread pool ") + pool, at);
        ASSERT_NE(f, std::string::npos) << pool << "\n" << r.out;
        at = f;
    }
    EXPECT_NE(r.out.find("Failed to parse line: . Error: json: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed to parse line: nope. Error: json: "), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("ERROR.*Skipped line 4 of the input file")));
    // Both records were replayed, and each failed: there are no credentials.
    size_t replays = 0;
    for (size_t f = 0; (f = r.out.find("Status: FAILED, Operation: ", f)) != std::string::npos; f++)
        replays++;
    EXPECT_EQ(replays, 2u);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    // Gone after the run, also with status 1.
    EXPECT_FALSE(fs::exists(staged[0]));
}

TEST_F(OnStore, UserWithoutAColonEndsThroughTheUsage)
{
    const std::string f = work / "empty.json";
    hvtest::write_file(f, "");
    Outcome r = run({"-path", store.path(), "-file", f, "-user", "bob", "-domain", "acme.example"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Usage: hvrecover_old <OPTIONS>"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Created Thread pool"), std::string::npos);
}

// Without -user the appliance is asked; when it cannot be read the prompt
// follows (its answers here are empty: standard input is /dev/null).
TEST_F(OnStore, WithoutUserTheApplianceThenThePrompt)
{
    const std::string f = work / "empty.json";
    hvtest::write_file(f, "");
    Outcome r = run({"-path", store.path(), "-file", f});
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t info =
        r.out.find("Redis is not running. Manual entry of recovery credentials required.");
    ASSERT_NE(info, std::string::npos) << r.out;
    EXPECT_LT(info, r.out.find("Domain: User: Password: "));
}

TEST_F(OnStore, EmptyInputFileEndsWithZero)
{
    const std::string f = work / "empty.json";
    hvtest::write_file(f, "");
    Outcome r = run({"-path", store.path(), "-file", f});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(newStagingDirs().empty());
}

// An input file replayed end to end: a new folder, an upload into it naming
// the folder's old id, and a delete of the uploaded file's old group id.
class EndToEnd : public hvrectest::OnStoreWithServer {
protected:
    void SetUp() override
    {
        OnStoreWithServer::SetUp();
        fs::create_directories(store.path() + "/mdfs/shared/n");
        const std::string data = store.path() + "/mdfs/transient/" + kG.substr(0, 2) + "/" +
                                 kG.substr(2, 2) + "/" + kG.substr(4, 2) + "/" + kG + "." + kE;
        fs::create_directories(fs::path(data).parent_path());
        hvtest::write_file(data, "file body");
        const std::string common = R"("username":"alice","optime":"1700000000","version":"2")";
        hvtest::write_file(
            input, "{" + common + R"(,"operation":"CREATE_FOLDER","path":"/Shared/n","fid":")" +
                       kF + "\"}\n{" + common +
                       R"(,"operation":"UPLOAD_FILE","path":"/Shared/n/f.txt","pfid":")" + kF +
                       R"(","gid":")" + kG + R"(","eid":")" + kE + R"(","spath":")" + store.path() +
                       "/mdfs/transient\"}\n{" + common +
                       R"(,"operation":"DELETE_FILE","path":"/Shared/n/f.txt","gid":")" + kG +
                       "\"}\n");
    }
    Outcome replay()
    {
        std::vector<std::string> args = serverArgs();
        args.insert(args.end(), {"-file", input});
        return run(args);
    }
    const std::string kF = "7a7a7a7a-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string kG = "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string kE = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    std::string input = work / "in.json";
};

TEST_F(EndToEnd, ReplaysTheRecordsAndTheStoreFollows)
{
    Outcome r = replay();
    EXPECT_EQ(r.status, 0) << r.out;
    auto folder = srv->store().Find("/Shared/n");
    ASSERT_TRUE(folder);
    std::string upload, del;
    for (const auto &q : srv->Requests()) {
        if (q.method == "POST" && q.path.rfind("/api/v1/fs-content/", 0) == 0)
            upload = q.path;
        if (q.method == "DELETE")
            del = q.path;
    }
    EXPECT_EQ(upload, "/api/v1/fs-content/ids/folder/" + folder->id);
    const std::string prefix = "/api/v1/fs/ids/file/";
    ASSERT_EQ(del.rfind(prefix, 0), 0u) << del;
    const std::string ngid = del.substr(prefix.size());
    EXPECT_NE(ngid, kG);
    EXPECT_FALSE(srv->store().Find("/Shared/n/f.txt"));

    const std::string bar = "\n" + std::string(53, '=') + "\n";
    for (const char *op : {"CREATE_FOLDER", "UPLOAD_FILE", "DELETE_FILE"}) {
        const size_t at = r.out.find(std::string("Status: SUCCESS, Operation: ") + op);
        ASSERT_NE(at, std::string::npos) << op << "\n" << r.out;
        EXPECT_NE(r.out.find(bar, at), std::string::npos);
    }
    EXPECT_EQ(r.out.find("Status: FAILED"), std::string::npos);

    const std::string list = hvtest::read_file(store.path() + "/mdfs/shared/n/cffl");
    ASSERT_EQ(list.size(), 1024u);
    const cfs_id_t fid = hvtest::id_from_text(folder->id);
    EXPECT_NE(list.find(std::string(reinterpret_cast<const char *>(fid.id), 16)),
              std::string::npos);
    EXPECT_NE(list.find(std::string("n\0", 2)), std::string::npos);

    const std::string dir = store.path() + "/dcfs/" + ngid.substr(0, 2) + "/" + ngid.substr(2, 2) +
                            "/" + ngid.substr(4, 2);
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(ngid + ".", 0), 0u);
    EXPECT_EQ(names[0].size(), 36u + 1 + 36);
    EXPECT_EQ(hvtest::read_file(dir + "/" + names[0]), "file body");
}

TEST_F(EndToEnd, FailedUploadFailsTheRun)
{
    srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs-content/", 500, -1));
    Outcome r = replay();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Status: FAILED, Operation: UPLOAD_FILE"), std::string::npos) << r.out;
}

// ---- the journal flushes and the fallback mode as the program runs them ----

hvjimage::Op journalOp(ov_u32 type, const std::string &path, ov_u64 n)
{
    hvjimage::Op op;
    op.type = type;
    op.username = "alice";
    op.optime = {1700000000, 0};
    op.gid = hvjimage::test_id(0x100 + n);
    op.eid = hvjimage::test_id(0x200 + n);
    op.fid = hvjimage::test_id(0x300 + n);
    op.path = path;
    return op;
}

hvjimage::RecOpt ids(ov_u64 txid, ov_u64 otxid)
{
    hvjimage::RecOpt o;
    o.txid = txid;
    o.otxid = otxid;
    return o;
}

class JournalRun : public EndToEnd {
protected:
    std::string dataPath(const hvjimage::Op &op) const
    {
        char g[40], e[40];
        const std::string gid = hv_cfs_id_tostr(&op.gid, g), eid = hv_cfs_id_tostr(&op.eid, e);
        return store.path() + "/mdfs/transient/" + gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" +
               gid.substr(4, 2) + "/" + gid + "." + eid;
    }
    void putData(const hvjimage::Op &op, const std::string &bytes) const
    {
        fs::create_directories(fs::path(dataPath(op)).parent_path());
        hvtest::write_file(dataPath(op), bytes);
    }
    void save(hvjimage::Journal &u, hvjimage::Journal &c)
    {
        ASSERT_EQ(u.save(store.path() + "/mdfs/ulog"), 0);
        ASSERT_EQ(c.save(store.path() + "/mdfs/clog"), 0);
    }
    Outcome flush()
    {
        std::vector<std::string> args = serverArgs();
        args.push_back("-flush");
        return run(args);
    }
};

TEST_F(JournalRun, FlushReplaysBothJournals)
{
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 32);
    // The cloud log: 10 pushed, 11 and 12 not.
    auto p10 = c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/old", 0), ids(2, 10));
    c.add_pushdone_for(p10, HV_LOG_CREATE_DIR);
    c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/j", 1), ids(4, 11));
    const hvjimage::Op up = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/j/a.txt", 2);
    c.add_op(up, ids(5, 12));
    putData(up, "bytes of a");
    // The user log: 12 released (it went to the cloud log), 13 and 14 not.
    auto p12 = u.add_op(up, ids(12, 12));
    u.add_done(p12);
    u.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/k", 3), ids(14, 14));
    u.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/l", 4), ids(15, 15));
    save(u, c);

    Outcome r = flush();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Last clog oid recovered: 12"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Performing recovery on ulog txids [14 15]"), std::string::npos);
    EXPECT_NE(r.out.find("Last ulog id recovered: 15"), std::string::npos);
    EXPECT_EQ(hvtest::count_of(r.out, "Status: SUCCESS"), 4u) << r.out;
    EXPECT_FALSE(srv->store().Find("/Shared/old"));
    for (const char *p : {"/Shared/j", "/Shared/k", "/Shared/l"})
        EXPECT_TRUE(srv->store().Find(p)) << p;
    auto file = srv->store().Find("/Shared/j/a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data, "bytes of a");
}

TEST_F(JournalRun, AFailedPushEndsTheFlushWithItsError)
{
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/x", 1), ids(2, 20));
    c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/y", 2), ids(3, 21));
    save(u, c);
    srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/Shared/x", 400));
    Outcome r = flush();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("FATAL .*Could not fully flush clog with error "
                                                    "the service answered with status 400. Last "
                                                    "success flush on oid 21")))
        << r.out;
    EXPECT_TRUE(srv->store().Find("/Shared/y"));  // the flush went on
    EXPECT_EQ(r.out.find("Last ulog id"), std::string::npos);
}

// The fallback mode onto a local folder: a cloud log holding user-log ids 40
// to 47 (folders, uploads, a rename, a delete).
class FallbackRun : public JournalRun {
protected:
    // The store's superblock anew with these fallback marks, and the journals.
    void prepare(ov_u64 progress, ov_u64 youngest)
    {
        fs::remove_all(store.path() + "/.super");
        hvstoreimage::SuperOpt so;
        so.fb_outxid = progress;
        so.fb_yutxid = youngest;
        hvstoreimage::make_super(store.path(), so);
        hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
        const std::vector<hvjimage::Op> ops = {
            journalOp(HV_LOG_CREATE_DIR, "/Docs", 0),
            journalOp(HV_LOG_UPLOAD_FILE, "/Docs/a.txt", 1),
            journalOp(HV_LOG_UPLOAD_FILE, "/Docs/c.txt", 2),
            journalOp(HV_LOG_UPLOAD_FILE, "/Docs/d.txt", 3),
            [] {
                auto op = journalOp(HV_LOG_RENAME_FILE, "/Docs/a.txt", 1);
                op.dpath = "/Docs/b.txt";
                return op;
            }(),
            journalOp(HV_LOG_DELETE_FILE, "/Docs/c.txt", 2),
            journalOp(HV_LOG_UPLOAD_FILE, "/e.txt", 5),
            journalOp(HV_LOG_CREATE_DIR, "/Docs/Sub", 6),
        };
        ov_u64 id = 40;
        for (const auto &op : ops) {
            c.add_op(op, ids(id - 30, id));
            if (op.type == HV_LOG_UPLOAD_FILE)
                putData(op, "bytes of " + op.path);
            id++;
        }
        save(u, c);
    }
    Outcome fallback(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"-path",    store.path(), "-fallback", "-fblocal",
                                         "-user",    "bob:pw",     "-domain",   "acme.example",
                                         "-fbdrive", drive};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    std::pair<ov_u64, ov_u64> marks() const
    {
        hv_sbchdr_t h = hvstoreimage::read_header(store.path());
        return {h.sbch_fb_outxid, h.sbch_fb_yutxid};
    }
    std::string drive = work / "drive";
};

TEST_F(FallbackRun, AppliesTheWindowThenKnowsItIsFinished)
{
    prepare(0, 0);
    Outcome r = fallback();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_directory(drive + "/Docs/Sub"));
    EXPECT_EQ(hvtest::read_file(drive + "/Docs/b.txt"), "bytes of /Docs/a.txt");
    EXPECT_EQ(hvtest::read_file(drive + "/Docs/d.txt"), "bytes of /Docs/d.txt");
    EXPECT_EQ(hvtest::read_file(drive + "/e.txt"), "bytes of /e.txt");
    EXPECT_FALSE(fs::exists(drive + "/Docs/a.txt"));
    EXPECT_FALSE(fs::exists(drive + "/Docs/c.txt"));
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{47, 47}));
    EXPECT_TRUE(srv->Requests().empty());

    Outcome again = fallback();
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("No transactions to do a fallback. Last fallback txid: 47"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("Last clog oid recovered"), std::string::npos);
    EXPECT_NE(again.out.find("Uploading the files in smbtransient only"), std::string::npos);

    // A reset opens a new window from 1: every operation is applied again
    // (the drive lies on another file system than the store, so the uploads
    // copied their data and it is still there).
    Outcome reset = fallback({"-fbsbreset"});
    EXPECT_EQ(reset.status, 0) << reset.out;
    EXPECT_EQ(reset.out.find("No transactions to do a fallback"), std::string::npos);
    EXPECT_EQ(hvtest::count_of(reset.out, "Status: SUCCESS"), 8u) << reset.out;
    EXPECT_NE(reset.out.find("Last clog oid recovered: 47"), std::string::npos);
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{47, 47}));
}

TEST_F(FallbackRun, StoredProgressSkipsTheAppliedOperations)
{
    prepare(43, 0);
    fs::create_directories(drive + "/Docs");
    for (const char *f : {"/Docs/a.txt", "/Docs/c.txt", "/Docs/d.txt"})
        hvtest::write_file(drive + f, std::string("earlier ") + f);
    Outcome r = fallback();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(hvtest::read_file(drive + "/Docs/d.txt"), "earlier /Docs/d.txt");
    EXPECT_EQ(hvtest::read_file(drive + "/Docs/b.txt"), "earlier /Docs/a.txt");
    EXPECT_FALSE(fs::exists(drive + "/Docs/c.txt"));
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{47, 47}));
}

// A data file of the store with the recovery attribute the engine gave it.
void putAttributed(const std::string &area, const std::string &gid, const std::string &eid,
                   const std::string &cloudPath, const std::string &bytes)
{
    const std::string p = area + "/" + gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" +
                          gid.substr(4, 2) + "/" + gid + "." + eid;
    fs::create_directories(fs::path(p).parent_path());
    hvtest::write_file(p, bytes);
    const std::string a = R"({"operation":"UPLOAD_FILE","optime":"1700000000","username":"alice",)"
                          R"("version":"2","eid":")" +
                          eid + R"(","preveid":"","path":")" + cloudPath + "\"}";
    ASSERT_EQ(setxattr(p.c_str(), hvrecinfo::kRecoveryXattrName, a.data(), a.size(), 0), 0)
        << strerror(errno);
}

TEST_F(FallbackRun, AttributeWalksOfANewWindowOnly)
{
    prepare(0, 0);
    const std::string eid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string lns = store.path() + "/lns", smb = store.path() + "/mdfs/smbtransient";
    putAttributed(lns, "11111111-1b3c-4d5e-8f90-a1b2c3d4e5f6", eid, "/lns1.txt", "lns one");
    putAttributed(smb, "22222222-1b3c-4d5e-8f90-a1b2c3d4e5f6", eid, "/smb1.txt", "smb one");
    Outcome r = fallback();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(hvtest::read_file(drive + "/lns1.txt"), "lns one");
    EXPECT_EQ(hvtest::read_file(drive + "/smb1.txt"), "smb one");

    // The window is finished now: the local-namespace area is not walked
    // again, the SMB-transient area is.
    putAttributed(lns, "33333333-1b3c-4d5e-8f90-a1b2c3d4e5f6", eid, "/lns2.txt", "lns two");
    putAttributed(smb, "44444444-1b3c-4d5e-8f90-a1b2c3d4e5f6", eid, "/smb2.txt", "smb two");
    Outcome again = fallback();
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_FALSE(fs::exists(drive + "/lns2.txt"));
    EXPECT_EQ(hvtest::read_file(drive + "/smb2.txt"), "smb two");
}

// ---- without a process ----

TEST(Driver, InputLines)
{
    hvtest::LogCapture log(hvlog::SetOutputFd);
    hvrecover::InputRecords in = hvrecover::ReadInputRecords(
        "{\"gid\":\"1\"}\r\n{\"gid\":\"2\"}\n\n[\n" + std::string(65535 - 11, ' ') +
        "{\"gid\":\"3\"}\n" + std::string(65536, ' ') + "\n{\"gid\":\"4\"}\r");
    ASSERT_EQ(in.records.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(in.records[i].Gid, std::to_string(i + 1));
    EXPECT_EQ(in.overlong, 1);
    EXPECT_TRUE(log.has("Skipped line 6 of the input file"));
    EXPECT_EQ(log.count("Failed to parse line: "), 2u);
    EXPECT_TRUE(log.has("Failed to parse line: [. Error: "));

    // The last line needs no line feed; a final line feed makes no empty line.
    EXPECT_EQ(hvrecover::ReadInputRecords("{}").records.size(), 1u);
    EXPECT_EQ(hvrecover::ReadInputRecords("{}\n").records.size(), 1u);
    EXPECT_EQ(hvrecover::ReadInputRecords("").records.size(), 0u);
}

TEST(Driver, RunModeOrder)
{
    using hvrecover::RunMode;
    struct Case {
        hvrecover::Options o;
        RunMode want;
    };
    auto opts = [](auto f) {
        hvrecover::Options o;
        f(o);
        return o;
    };
    const Case cases[] = {
        {opts([](auto &o) { o.fallback = o.flush = true, o.file = "x"; }), RunMode::Fallback},
        {opts([](auto &o) { o.flush = true, o.file = "x", o.uploadonly = true; }), RunMode::Flush},
        {opts([](auto &o) { o.file = "x", o.uploadonly = true; }), RunMode::InputFile},
        {opts([](auto &o) { o.uploadonly = o.smbtransupload = true; }), RunMode::UploadOnly},
        {opts([](auto &o) { o.smbtransupload = true; }), RunMode::SmbTransUpload},
        {opts([](auto &) {}), RunMode::None},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hvrecover::ChooseRunMode(c.o), c.want);
}

TEST(Driver, ParsedValues)
{
    std::vector<std::string> args = {
        "hvrecover_old", "--user=bob:pw:x", "-domain", "d",  "-threads=0x10", "-uploadonly=true",
        "-nodiffsync",   "-flush=0",        "-cspath", "/S", "rest",          "-fallback"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    hvrecover::ParseResult r = hvrecover::ParseOptions((int)args.size(), argv.data());
    ASSERT_FALSE(r.exitStatus);
    EXPECT_EQ(r.opts.user, "bob:pw:x");
    EXPECT_EQ(std::string(argv[1]), "--user=bob:xxxx");
    EXPECT_EQ(r.opts.domain, "d");
    EXPECT_EQ(r.opts.threads, 16);
    EXPECT_TRUE(r.opts.uploadonly);
    EXPECT_TRUE(r.opts.nodiffsync);
    EXPECT_FALSE(r.opts.flush);
    EXPECT_FALSE(r.opts.fallback);
    EXPECT_EQ(r.opts.cspath, "/S");
    EXPECT_EQ(r.opts.path, "/orvane/cache");
}

// Each pool has at most `threads` workers, except the upload pool, which
// streams for the recovery workers and the chunk workers at once: twice as
// many.
TEST(Driver, PoolsHaveAtMostThreadsWorkers)
{
    hvtest::LogCapture log(hvlog::SetOutputFd);
    hvrecover::Pools p = hvrecover::CreatePools(3);
    std::atomic<int> running{0}, peak{0};
    std::atomic<bool> go{false};
    for (auto *tp : {&p.recoveryPool, &p.uploadPool, &p.chunkQTpool, &p.dSyncTpool, &p.dReadTpool})
        for (int i = 0; i < 8; i++)
            (void)(*tp)->OVQueueWork(std::make_shared<tpool::FuncWorker>([&](auto &) {
                int now = ++running;
                int old = peak.load();
                while (now > old && !peak.compare_exchange_weak(old, now)) {
                }
                while (!go)
                    std::this_thread::yield();
                --running;
            }));
    for (auto *tp : {&p.recoveryPool, &p.uploadPool, &p.chunkQTpool, &p.dSyncTpool, &p.dReadTpool})
        EXPECT_LE((*tp)->ORVANEThreadPoolInfo().TPCurCount, tp == &p.uploadPool ? 6 : 3)
            << (*tp)->Name();
    go = true;
    hvrecover::DestroyPools(p);
    EXPECT_LE(peak.load(), 18);
    EXPECT_EQ(log.count("Created Thread pool "), 5u);
}

// Under the fixture's lock: the start-up test counts the folders in /tmp.
TEST_F(OnStore, StagingFolderIsPrivate)
{
    std::string d = hvrecover::CreateStagingFolder();
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(d.rfind("/tmp/", 0), 0u);
    EXPECT_EQ(d.size(), 5u + 36u);
    fs::remove_all(d);
}

TEST(Driver, CaBundleFromTheEnvironment)
{
    setenv("CURL_CA_BUNDLE", "/etc/test-ca.pem", 1);
    EXPECT_EQ(hvrecover::ReadSettings().caBundle, "/etc/test-ca.pem");
    unsetenv("CURL_CA_BUNDLE");
    EXPECT_EQ(hvrecover::ReadSettings().caBundle, "");
}

TEST(Driver, ApplianceSettingsFromTheEnvironment)
{
    const char *names[] = {"HV_DOCKER_SOCKET", "HV_REDIS_PORT", "HV_REDIS_FALLBACK_HOST",
                           "HV_TOKEN_KEY_FILE"};
    for (const char *n : names)
        unsetenv(n);
    hvrecover::ApplianceSettings d = hvrecover::ReadSettings().appliance;
    EXPECT_EQ(d.dockerSocket, "/var/run/docker.sock");
    EXPECT_EQ(d.redisPort, 6379);
    EXPECT_EQ(d.redisHost, "127.0.0.1");
    EXPECT_EQ(d.tokenKeyFile, "");

    setenv("HV_DOCKER_SOCKET", "/run/x.sock", 1);
    setenv("HV_REDIS_PORT", "7001", 1);
    setenv("HV_REDIS_FALLBACK_HOST", "redis.local", 1);
    setenv("HV_TOKEN_KEY_FILE", "/etc/hv/key", 1);
    hvrecover::ApplianceSettings s = hvrecover::ReadSettings().appliance;
    EXPECT_EQ(s.dockerSocket, "/run/x.sock");
    EXPECT_EQ(s.redisPort, 7001);
    EXPECT_EQ(s.redisHost, "redis.local");
    EXPECT_EQ(s.tokenKeyFile, "/etc/hv/key");

    hvtest::LogCapture log(hvlog::SetOutputFd);
    for (const char *bad : {"0", "65536", "12x", "-5"}) {
        setenv("HV_REDIS_PORT", bad, 1);
        EXPECT_EQ(hvrecover::ReadSettings().appliance.redisPort, 6379) << bad;
    }
    EXPECT_TRUE(log.has("HV_REDIS_PORT 12x is no port number; using 6379"));
    for (const char *n : names)
        unsetenv(n);
}

}  // namespace
