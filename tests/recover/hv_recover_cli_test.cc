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
#include <functional>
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
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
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

// -domain names the service's host: a user name or password, a scheme or a
// path in it is refused, and what stands before an "@" is shown nowhere.
TEST(CommandLine, DomainNamesAHostOnly)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bob:pa55word@acme.example", "holds an \"@\""},
        {"https://bob:pa55word@acme.example", "holds an \"@\""},
        {"https://acme.example", "holds a scheme"},
        {"acme.example/api/v1", "holds a \"/\""},
    };
    for (const auto &[domain, why] : cases) {
        SCOPED_TRACE(domain);
        Outcome r = run({"-flush", "-user", "bob:pw", "-domain", domain});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("invalid value for flag -domain: it " + why), std::string::npos)
            << r.err;
        expectUsage(r);
        EXPECT_EQ(r.out.find("pa55word"), std::string::npos);
        EXPECT_EQ(r.err.find("pa55word"), std::string::npos);
    }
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
        args.insert(args.begin(),
                    {"-path", store.path(), "-user", "bob:pw", "-domain", "acme.example"});
        SCOPED_TRACE(args[6]);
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
    Outcome r = run({"-path", store.path(), "-user", "bob:pw", "-domain", "acme.example", "-flush",
                     "-file", x});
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

// The cause is on the program's own lines, before the FATAL the engine's
// failure ends with.
TEST_F(OnStore, StoreThatCannotBeOpened)
{
    hvtest::write_file(work / "file", "");
    for (auto [path, cause] : {std::pair{work / "nothing", "No such file or directory"},
                               std::pair{work / "file", "Not a directory"}}) {
        SCOPED_TRACE(path);
        Outcome r =
            run({"-path", path, "-user", "bob:pw", "-domain", "acme.example", "-file", work / "x"});
        EXPECT_EQ(r.status, 255);
        const std::regex line("ERROR:[0-9]+ .*Could not start the store at " + path + ": " + cause +
                              "\n.*FATAL .*Could not initialize CLI context");
        EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
        EXPECT_EQ(r.out.find("Created Thread pool"), std::string::npos);
    }
}

// A whole run over an input file that arrives through a pipe, so that the
// run can be looked at while it waits for it.
TEST_F(OnStore, StartUpInputFileAndShutDown)
{
    const std::string fifo = work / "in.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Proc p({"-path", store.path(), "-threads", "3", "-user", "bob:s3cret", "-domain",
            "acme.example", "-token=t0kenSecret", "-file", fifo});

    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the program to open it
    ASSERT_GE(fd, 0);
    // The password is gone from the argument list.
    std::string cmdline = hvtest::read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("bob:"), std::string::npos);
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
    EXPECT_EQ(cmdline.find("t0ken"), std::string::npos);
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

// Without -user the appliance is asked; when it cannot be read, the line
// says why, and only a terminal is prompted: without one the run ends
// before any request, naming what is missing.
TEST_F(OnStore, WithoutUserTheApplianceThenThePrompt)
{
    const std::string f = work / "empty.json";
    hvtest::write_file(f, "");
    Outcome r = run({"-path", store.path(), "-file", f});
    EXPECT_EQ(r.status, 255) << r.out;
    const size_t info =
        r.out.find("Redis is not running. Manual entry of recovery credentials required.");
    ASSERT_NE(info, std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("The appliance's configuration could not be read: the container engine "
                          "at .*docker.sock named no address of tavik_redis_1 \\(container "
                          "engine: .*\\), so redis://127.0.0.1 was tried; redis: .*refused")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("FATAL .*No credentials: standard input is no "
                                                    "terminal.*give them as -domain and -user")))
        << r.out;
    EXPECT_EQ(r.out.find("Domain: "), std::string::npos);
    EXPECT_EQ(r.out.find("Created Thread pool"), std::string::npos);
    EXPECT_TRUE(newStagingDirs().empty());
}

// A terminal is prompted, and an empty answer or a domain that is no host
// is refused before any request.
TEST_F(OnStore, ThePromptRefusesEmptyAnswersAndAnythingButAHost)
{
    const std::string f = work / "empty.json";
    hvtest::write_file(f, "");
    struct Case {
        const char *domainAndUser, *password;
        int status;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"\n\n", "\n", 255, "No credentials: no domain was given at the prompt"},
        {"acme.example\n\n", "pw\n", 255, "No credentials: no user was given at the prompt"},
        {"acme.example\nbob\n", "\n", 255, "No credentials: no password was given at the prompt"},
        {"https://acme.example\nbob\n", "pw\n", 255,
         "No credentials: the domain given at the prompt holds a scheme"},
        {"acme.example\nbob\n", "pw\n", 0, "Domain: User: Password: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.domainAndUser);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slave = ptsname(master);
        auto type = [&](const char *text) {
            ASSERT_EQ(write(master, text, strlen(text)), (ssize_t)strlen(text));
        };
        // The terminal keeps typed lines until they are read; the password
        // is typed once its prompt shows, since turning echo off drops what
        // was typed ahead.
        type(c.domainAndUser);
        Proc p({"-path", store.path(), "-file", f}, {}, slave);
        std::atomic<bool> done{false};
        std::thread drain([&] {  // the echo, so that the terminal never fills
            char buf[256];
            while (!done && read(master, buf, sizeof buf) > 0) {
            }
        });
        for (int i = 0;
             i < 3000 && p.running() && p.outSoFar().find("Password: ") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        type(c.password);
        for (int i = 0; i < 3000 && p.running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (p.running())
            kill(p.pid(), SIGKILL);
        Outcome r = p.wait();
        done = true;
        close(master);
        drain.join();
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("pw"), std::string::npos) << r.out;
    }
}

// A run ended by a signal while it waits for the password gives the
// terminal its echo back.
TEST_F(OnStore, ASignalAtThePasswordPromptLeavesTheEchoOn)
{
    const std::string f = work / "empty.json";
    hvtest::write_file(f, "");
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slave = ptsname(master);
        // Kept open here, so that the terminal's settings can be read after
        // the program is gone.
        int own = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(own, 0);
        const char *typed = "acme.example\nbob\n";
        ASSERT_EQ(write(master, typed, strlen(typed)), (ssize_t)strlen(typed));
        Proc p({"-path", store.path(), "-file", f}, {}, slave);
        std::atomic<bool> done{false};
        std::thread drain([&] {
            char buf[256];
            while (!done && read(master, buf, sizeof buf) > 0) {
            }
        });
        for (int i = 0;
             i < 3000 && p.running() && p.outSoFar().find("Password: ") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        termios t{};
        ASSERT_EQ(tcgetattr(own, &t), 0);
        EXPECT_FALSE(t.c_lflag & ECHO);  // the prompt is waiting, silent
        kill(p.pid(), sig);
        for (int i = 0; i < 3000 && p.running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (p.running())
            kill(p.pid(), SIGKILL);
        Outcome r = p.wait();
        ASSERT_EQ(tcgetattr(own, &t), 0);
        EXPECT_TRUE(t.c_lflag & ECHO) << r.out;
        EXPECT_TRUE(newStagingDirs().empty());
        done = true;
        close(own);
        close(master);
        drain.join();
    }
}

// An input file that cannot be read, or in which no line holds a record,
// replays nothing: the run fails and says why, and leaves nothing behind.
TEST_F(OnStore, InputFilesThatGiveNothingFailTheRun)
{
    const std::string folder = work / "folder", junk = work / "junk.json";
    fs::create_directories(folder);
    hvtest::write_file(junk, "nope\n\n" + std::string(70000, 'x') + "\n");
    struct Case {
        std::string file;
        int status;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {work / "missing.json",
         255,
         {"Could not open file " + (work / "missing.json"),
          (work / "missing.json") + ": No such file or directory"}},
        {folder, 1, {"Could not read file " + folder + ": Is a directory; nothing was replayed"}},
        {junk,
         1,
         {"Failed to parse line: nope.",
          "No line of " + junk + " holds a recovery record: nothing was replayed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Outcome r = run(
            {"-path", store.path(), "-user", "bob:pw", "-domain", "acme.example", "-file", c.file});
        EXPECT_EQ(r.status, c.status) << r.out;
        for (const std::string &line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_TRUE(newStagingDirs().empty());
    }
}

// A lock token never reaches the log whole, also from a line that does not
// parse (the parser's error quotes the line too).
TEST_F(OnStore, AnInputLineThatDoesNotParseShowsNoLockToken)
{
    const std::string f = work / "in.json";
    hvtest::write_file(f, R"({"operation":"DELETE_FILE","lktoken":"LockTokenSecret0123456789")"
                          "\n"
                          R"({"operation":"DELETE_FILE","lktoken":"LockTokenSecret0123456789",)"
                          R"("path":[}})"
                          "\n");
    Outcome r =
        run({"-path", store.path(), "-user", "bob:pw", "-domain", "acme.example", "-file", f});
    EXPECT_EQ(hvtest::count_of(r.out, "Failed to parse line: "), 2u) << r.out;
    EXPECT_NE(r.out.find(R"("lktoken":"Lock...)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TokenSecret"), std::string::npos) << r.out;
}

// The run's staging folder goes however the run ends: a FATAL, SIGINT or
// SIGTERM (the run here waits at an input file that is a pipe).
TEST_F(OnStore, StagingFolderGoesOnEveryWayOut)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string fifo = work / ("in" + std::to_string(sig));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Proc p(
            {"-path", store.path(), "-user", "bob:pw", "-domain", "acme.example", "-file", fifo});
        // Opening the pipe waits for the program to open it: the staging
        // folder is made by then.
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(newStagingDirs().size(), 1u);
        ASSERT_EQ(kill(p.pid(), sig), 0);
        Outcome r = p.wait();
        close(fd);
        EXPECT_EQ(r.status, 1000 + sig) << r.out;
        EXPECT_TRUE(newStagingDirs().empty());
    }
    // A FATAL after start-up: a flush whose cloud log cannot be read.
    hvtest::write_file(store.path() + "/mdfs/clog", std::string(4096, 'z'));
    hvtest::write_file(store.path() + "/mdfs/ulog", std::string(4096, 'z'));
    Outcome r =
        run({"-path", store.path(), "-user", "bob:pw", "-domain", "acme.example", "-flush"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("FATAL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Created Thread pool"), std::string::npos) << r.out;
    EXPECT_TRUE(newStagingDirs().empty());
}

TEST_F(OnStore, EmptyInputFileEndsWithZero)
{
    const std::string f = work / "empty.json";
    hvtest::write_file(f, "");
    Outcome r =
        run({"-path", store.path(), "-user", "bob:pw", "-domain", "acme.example", "-file", f});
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

// Lines of an input file whose arrays or objects nest deeper than a record
// can are refused, each with an ERROR line naming it, and the run goes on
// with the other lines; a line nested up to the limit is replayed.
TEST_F(EndToEnd, LinesNestedTooDeepAreRefusedAndTheRunGoesOn)
{
    const int limit = hvrecinfo::kMaxJsonDepth;
    auto record = [](const std::string &path, const std::string &extra) {
        return R"({"operation":"CREATE_FOLDER","username":"alice","optime":"1700000000",)"
               R"("version":"2","path":")" +
               path + "\"" + (extra.empty() ? "" : ",\"extra\":" + extra) + "}";
    };
    auto levels = [](int n, const char *open, const char *close) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += open;
        s += "1";
        for (int i = 0; i < n; i++)
            s += close;
        return s;
    };
    hvtest::write_file(input, record("/Shared/a", "") + "\n" +
                                  record("/Shared/arrays", levels(limit, "[", "]")) + "\n" +
                                  record("/Shared/objects", levels(limit, R"({"x":)", "}")) + "\n" +
                                  std::string(32767, '[') + std::string(32767, ']') + "\n" +
                                  record("/Shared/limit", levels(limit - 1, "[", "]")) + "\n" +
                                  record("/Shared/b", "") + "\n");
    Outcome r = replay();
    EXPECT_EQ(r.status, 0) << r.out;
    // (No regular expression over this output: it holds a 64 KiB line.)
    for (int line : {2, 3, 4}) {
        const std::string tail = "Skipped line " + std::to_string(line) + " of the input file\n";
        const size_t at = r.out.find(tail);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
        const size_t begin = r.out.rfind('\n', at) + 1;
        EXPECT_NE(r.out.substr(begin, at - begin)
                      .find("ERROR[json: nested deeper than " + std::to_string(limit) + " levels]"),
                  std::string::npos)
            << r.out.substr(begin, at - begin);
    }
    EXPECT_EQ(hvtest::count_of(r.out, "Skipped line"), 3u);
    EXPECT_EQ(hvtest::count_of(r.out, "Status: SUCCESS, Operation: CREATE_FOLDER"), 3u) << r.out;
    for (const char *p : {"/Shared/a", "/Shared/limit", "/Shared/b"})
        EXPECT_TRUE(srv->store().Find(p)) << p;
    EXPECT_FALSE(srv->store().Find("/Shared/arrays"));
    EXPECT_FALSE(srv->store().Find("/Shared/objects"));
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
    // The data of `op` in its area, with the recovery attribute a walk reads
    // (`fields` added to the upload's own).
    void putWalked(const hvjimage::Op &op, const std::string &bytes, const std::string &optime,
                   const std::string &pfid, const nlohmann::json &fields = nlohmann::json::object())
    {
        putData(op, bytes);
        char g[40], e[40];
        nlohmann::json j = {{"operation", "UPLOAD_FILE"},
                            {"optime", optime},
                            {"username", "alice"},
                            {"version", "2"},
                            {"path", op.path},
                            {"pfid", pfid},
                            {"gid", hv_cfs_id_tostr(&op.gid, g)},
                            {"eid", hv_cfs_id_tostr(&op.eid, e)}};
        j.update(fields);
        const std::string x = j.dump();
        ASSERT_EQ(
            setxattr(dataPath(op).c_str(), hvrecinfo::kRecoveryXattrName, x.data(), x.size(), 0), 0)
            << strerror(errno);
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

// A run that sends the store to the cloud marks it before its first request,
// so that the engine refuses it: a flush whose first request fails leaves the
// mark, a repeated flush still runs and marks it again, and -uploadonly
// marks it too.
TEST_F(JournalRun, RunsThatSendTheStoreMarkItBeforeTheirFirstRequest)
{
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/x", 1), ids(2, 20));
    save(u, c);
    const std::string mark = store.path() + "/" + HV_FLUSH_MARK;
    const std::regex made("^flushed by hvrecover_old -flush \\(pid [0-9]+\\) at "
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z: reset the "
                          "store before the engine uses it\n$");
    srv->AddFault(cloudsrv::Fault::Answer("", "", 400, -1));
    Outcome failed = flush();
    EXPECT_EQ(failed.status, 255) << failed.out;
    EXPECT_FALSE(srv->Requests().empty());
    ASSERT_TRUE(fs::exists(mark)) << failed.out;
    EXPECT_TRUE(std::regex_search(hvtest::read_file(mark), made)) << hvtest::read_file(mark);
    EXPECT_EQ(fs::status(mark).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    srv->ClearFaults();
    Outcome again = flush();
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(srv->store().Find("/Shared/x"));
    EXPECT_TRUE(std::regex_search(hvtest::read_file(mark), made));

    std::vector<std::string> args = serverArgs();
    args.push_back("-uploadonly");
    ASSERT_EQ(::unlink(mark.c_str()), 0);
    fs::remove_all(store.path() + "/mdfs/transient");  // nothing to walk
    fs::create_directories(store.path() + "/mdfs/transient");
    Outcome walk = run(args);
    EXPECT_EQ(walk.status, 0) << walk.out;
    EXPECT_EQ(hvtest::read_file(mark).rfind("flushed by hvrecover_old -uploadonly (pid ", 0), 0u);
    // Nothing of the durable write is left beside it.
    for (const auto &e : fs::directory_iterator(store.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// The data of a file the user deleted stays in the transient area until the
// engine pushes the delete: here the engine released the upload of a.txt
// (carried into later operations) and was killed before the delete went. No
// upload run sends that data, before the flush or after it (which finds the
// delete already in the cloud): the file would come back. The walked records
// hold no user-log id, as the engine writes them: the version is known by
// its entry id. b.txt, never deleted, goes.
TEST_F(JournalRun, UploadRunsSendNoFileTheJournalsDeleteLater)
{
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    const hvjimage::Op a = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/a.txt", 1);
    const hvjimage::Op b = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/b.txt", 2);
    c.add_done(c.add_op(a, ids(2, 12)));
    c.add_op(b, ids(3, 13));
    c.add_op(journalOp(HV_LOG_DELETE_FILE, "/Shared/a.txt", 1), ids(4, 14));
    save(u, c);
    fs::remove_all(store.path() + "/mdfs/transient");  // only the files below
    for (const auto &[op, bytes] : {std::pair{a, "deleted bytes"}, std::pair{b, "kept bytes"}})
        putWalked(op, bytes, "1700000000", sharedId, {{"otxid", 0}});
    std::vector<std::string> walkArgs = serverArgs();
    walkArgs.push_back("-uploadonly");
    char g[40];
    const std::string skipped = "Already in the cloud: UPLOAD_FILE of /Shared/a.txt (the "
                                "journals delete the file " +
                                std::string(hv_cfs_id_tostr(&a.gid, g)) +
                                " as operation 14, after its upload 12)";

    Outcome before = run(walkArgs);
    EXPECT_EQ(before.status, 0) << before.out;
    EXPECT_EQ(hvtest::count_of(before.out, skipped), 1u) << before.out;
    auto kept = srv->store().Find("/Shared/b.txt");
    ASSERT_TRUE(kept) << before.out;
    EXPECT_EQ(kept->data, "kept bytes");
    Outcome flushed = flush();
    EXPECT_EQ(flushed.status, 0) << flushed.out;
    Outcome after = run(walkArgs);
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(hvtest::count_of(after.out, skipped), 1u) << after.out;
    EXPECT_FALSE(srv->store().Find("/Shared/a.txt"));
    for (const auto &q : srv->Requests()) {
        EXPECT_EQ(q.body.find("deleted bytes"), std::string::npos) << q.method << " " << q.path;
    }
}

// The store made a folder and a file in it while the cloud was out of
// reach, and was stopped before it pushed either: the cloud answers the
// walked upload with 404, as it has no such folder. The walk sends no folder
// creation, so the upload is left for the flush, which makes the folder and
// then sends the file; the upload run does not fail for it. A file whose
// missing folder the journals do not make still fails the run.
TEST_F(JournalRun, UploadRunLeavesAFileInAFolderStillToMakeForTheFlush)
{
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    const hvjimage::Op dir = journalOp(HV_LOG_CREATE_DIR, "/Shared/new", 1);
    hvjimage::Op file = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/new/a.txt", 2);
    file.pfid = dir.fid;
    hvjimage::Op stray = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/gone/b.txt", 3);
    stray.pfid = hvjimage::test_id(0x399);  // a folder no journal makes
    u.add_op(dir, ids(2, 2));
    u.add_op(file, ids(3, 3));
    save(u, c);
    fs::remove_all(store.path() + "/mdfs/transient");  // only the files below
    auto walked = [&](const hvjimage::Op &op, const std::string &bytes) {
        char p[40];
        putWalked(op, bytes, "1700000000", hv_cfs_id_tostr(&op.pfid, p));
    };
    walked(file, "bytes of a");
    std::vector<std::string> walkArgs = serverArgs();
    walkArgs.push_back("-uploadonly");
    char f[40];
    const std::string left = "Left for a flush: UPLOAD_FILE of /Shared/new/a.txt (the cloud has "
                             "no folder " +
                             std::string(hv_cfs_id_tostr(&dir.fid, f)) +
                             " yet: the journals make it as operation 2";

    Outcome walk = run(walkArgs);
    EXPECT_EQ(walk.status, 0) << walk.out;
    EXPECT_EQ(hvtest::count_of(walk.out, left), 1u) << walk.out;
    EXPECT_EQ(hvtest::count_of(walk.out, "Status: "), 0u) << walk.out;
    EXPECT_FALSE(srv->store().Find("/Shared/new/a.txt"));

    walked(stray, "bytes of b");
    Outcome failing = run(walkArgs);
    EXPECT_EQ(failing.status, 1) << failing.out;
    EXPECT_EQ(hvtest::count_of(failing.out, left), 1u) << failing.out;
    EXPECT_EQ(hvtest::count_of(failing.out, "Status: FAILED, Operation: UPLOAD_FILE"), 1u)
        << failing.out;
    EXPECT_EQ(hvtest::count_of(failing.out, "DstPath: /Shared/gone/b.txt, Error: the service "
                                            "answered with status 404"),
              1u)
        << failing.out;

    Outcome flushed = flush();
    EXPECT_EQ(flushed.status, 0) << flushed.out;
    auto sent = srv->store().Find("/Shared/new/a.txt");
    ASSERT_TRUE(sent) << flushed.out;
    EXPECT_EQ(sent->data, "bytes of a");
}

// Saves keeping a backup: a cloud file renamed to the backup's name and the
// file made again under its own, the store stopped before it pushed either.
// The cloud still holds the old file at that name, and an upload goes to its
// folder by name: sent by the walk, the new file would become the old one's
// newest version, and the flush's rename of the old file, by its id, would
// carry the new bytes to the backup's name (a temporary one takes the file
// out of the cloud), while the new file's upload, its data under the cloud's
// ids, counted as done. The walk leaves it for the flush, which moves the old
// file first and then sends the new one as a file of its own. Where the
// cloud already made the rename (an earlier flush), the walk sends it.
TEST_F(JournalRun, UploadRunLeavesAFileMadeAgainWhereTheCloudStillHoldsTheOldOne)
{
    struct Save {
        const char *name, *backup;
        bool renamedInTheCloud;  // by a run before the walk
        bool backupInTheCloud;   // a temporary name takes the file out of it
    };
    const Save saves[] = {
        {"/Shared/Budget 2026.bin", "/Shared/~$Budget 2026.bin", false, true},
        {"/Shared/Plan.docx", "/Shared/~$Plan.docx", false, false},
        {"/Shared/Notes.txt", "/Shared/Notes.old", true, true},
    };
    cfs_id_t shared{};
    ASSERT_EQ(ov_uuid_parse(sharedId.c_str(), shared.id), 0);
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    fs::remove_all(store.path() + "/mdfs/transient");  // only the files below
    std::vector<std::string> oldIds;
    ov_u64 n = 1, otxid = 20;
    for (const Save &s : saves) {
        auto old = srv->store().PutFile(s.name, std::string("old bytes of ") + s.name);
        ASSERT_EQ(old.status, 201);
        oldIds.push_back(old.node.id);
        if (s.renamedInTheCloud)
            ASSERT_EQ(srv->store().MoveTo(old.node.id, false, s.backup).status, 200);
        hvjimage::Op mv = journalOp(HV_LOG_RENAME_FILE, s.name, n++);
        ASSERT_EQ(ov_uuid_parse(old.node.id.c_str(), mv.gid.id), 0);
        mv.pfid = mv.dpfid = shared;
        mv.dpath = s.backup;
        u.add_op(mv, ids(otxid, otxid));
        otxid++;
        hvjimage::Op up = journalOp(HV_LOG_UPLOAD_FILE, s.name, n++);
        up.pfid = shared;
        u.add_op(up, ids(otxid, otxid));
        otxid++;
        putWalked(up, std::string("new bytes of ") + s.name, "1700000000", sharedId,
                  {{"otxid", 0}});
    }
    save(u, c);
    std::vector<std::string> walkArgs = serverArgs();
    walkArgs.push_back("-uploadonly");

    Outcome walk = run(walkArgs);
    EXPECT_EQ(walk.status, 0) << walk.out;
    for (size_t i = 0; i < std::size(saves); i++) {
        const Save &s = saves[i];
        SCOPED_TRACE(s.name);
        const std::string left = std::string("Left for a flush: UPLOAD_FILE of ") + s.name +
                                 " (the cloud still holds the file " + oldIds[i] +
                                 " there, which the journals rename to " + s.backup;
        EXPECT_EQ(hvtest::count_of(walk.out, left), s.renamedInTheCloud ? 0u : 1u) << walk.out;
        auto there = srv->store().Find(s.name);
        ASSERT_TRUE(there) << walk.out;
        EXPECT_EQ(there->data,
                  std::string(s.renamedInTheCloud ? "new" : "old") + " bytes of " + s.name);
    }

    Outcome flushed = flush();
    EXPECT_EQ(flushed.status, 0) << flushed.out;
    EXPECT_EQ(hvtest::count_of(flushed.out, "Status: FAILED"), 0u) << flushed.out;
    for (size_t i = 0; i < std::size(saves); i++) {
        const Save &s = saves[i];
        SCOPED_TRACE(s.name);
        auto made = srv->store().Find(s.name);
        ASSERT_TRUE(made) << flushed.out;
        EXPECT_EQ(made->data, std::string("new bytes of ") + s.name);
        EXPECT_NE(made->id, oldIds[i]);
        auto backup = srv->store().Find(s.backup);
        ASSERT_EQ(bool(backup), s.backupInTheCloud) << flushed.out;
        if (backup) {
            EXPECT_EQ(backup->id, oldIds[i]);
            EXPECT_EQ(backup->data, std::string("old bytes of ") + s.name);
        }
    }
}

// A cloud file renamed twice, written and renamed again, the store stopped
// before it pushed any of it: the walked upload goes to the name the second
// rename gave, while the cloud still holds the file under its first name.
// Sent by the walk, the upload would make a second file at that name, whose
// ids the store takes; the flush's renames, by the id the cloud had, then
// find the name taken and leave the old file behind, while the later ones
// move the new file on. The walk leaves it for the flush, which moves the
// file first and then sends the upload as its newest version. Where the
// cloud already made the renames (an earlier flush), the walk sends it.
TEST_F(JournalRun, UploadRunLeavesAFileTheCloudStillHoldsUnderAnEarlierName)
{
    struct Moves {
        const char *from, *via, *written, *last;
        bool renamedInTheCloud;  // by a run before the walk
    };
    const Moves cases[] = {
        {"/Shared/notes.docx", "/Shared/x y3.docx", "/Shared/日本.docx", "/Shared/data3", false},
        {"/Shared/Plan.txt", "/Shared/Plan 2.txt", "/Shared/Plan final.txt", "/Shared/Plan.bin",
         true},
    };
    cfs_id_t shared{};
    ASSERT_EQ(ov_uuid_parse(sharedId.c_str(), shared.id), 0);
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 16);
    fs::remove_all(store.path() + "/mdfs/transient");  // only the files below
    std::vector<std::string> cloudIds;
    std::vector<ov_u64> firstRenames;
    ov_u64 n = 1, otxid = 20;
    for (const Moves &m : cases) {
        auto old = srv->store().PutFile(m.from, std::string("old bytes of ") + m.from);
        ASSERT_EQ(old.status, 201);
        cloudIds.push_back(old.node.id);
        if (m.renamedInTheCloud)
            ASSERT_EQ(srv->store().MoveTo(old.node.id, false, m.written).status, 200);
        const cfs_id_t gid = hvjimage::id_from_text(old.node.id.c_str());
        auto rename = [&](const char *from, const char *to) {
            hvjimage::Op mv = journalOp(HV_LOG_RENAME_FILE, from, n++);
            mv.gid = gid;
            mv.pfid = mv.dpfid = shared;
            mv.dpath = to;
            u.add_op(mv, ids(otxid, otxid));
            return otxid++;
        };
        firstRenames.push_back(rename(m.from, m.via));
        rename(m.via, m.written);
        hvjimage::Op up = journalOp(HV_LOG_UPLOAD_FILE, m.written, n++);
        up.gid = gid;
        up.pfid = shared;
        u.add_op(up, ids(otxid, otxid));
        otxid++;
        rename(m.written, m.last);
        putWalked(up, std::string("new bytes of ") + m.from, "1700000000", sharedId,
                  {{"otxid", 0}});
    }
    save(u, c);
    std::vector<std::string> walkArgs = serverArgs();
    walkArgs.push_back("-uploadonly");

    Outcome walk = run(walkArgs);
    EXPECT_EQ(walk.status, 0) << walk.out;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Moves &m = cases[i];
        SCOPED_TRACE(m.from);
        const std::string left = std::string("Left for a flush: UPLOAD_FILE of ") + m.written +
                                 " (the cloud still holds the file " + cloudIds[i] + " at " +
                                 m.from + ", which the journals rename to " + m.via +
                                 " as operation " + std::to_string(firstRenames[i]) + ")";
        EXPECT_EQ(hvtest::count_of(walk.out, left), m.renamedInTheCloud ? 0u : 1u) << walk.out;
        auto there = srv->store().Find(m.written);
        EXPECT_EQ(bool(there), m.renamedInTheCloud) << walk.out;
        if (there && m.renamedInTheCloud) {
            EXPECT_EQ(there->id, cloudIds[i]);
            EXPECT_EQ(there->data, std::string("new bytes of ") + m.from);
        }
    }

    Outcome flushed = flush();
    EXPECT_EQ(flushed.status, 0) << flushed.out;
    EXPECT_EQ(hvtest::count_of(flushed.out, "Status: FAILED"), 0u) << flushed.out;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Moves &m = cases[i];
        SCOPED_TRACE(m.from);
        auto moved = srv->store().Find(m.last);
        ASSERT_TRUE(moved) << flushed.out;
        EXPECT_EQ(moved->id, cloudIds[i]);
        EXPECT_EQ(moved->data, std::string("new bytes of ") + m.from);
        for (const char *gone : {m.from, m.via, m.written})
            EXPECT_FALSE(srv->store().Find(gone)) << gone << "\n" << flushed.out;
    }
}

// The engine pushed a new file and was stopped before its post-push step:
// the cloud log's push-done gives the cloud's id of the file, while its
// data stays in the transient area under the store's ids. A client then
// saved it keeping a backup: it renamed the open file, which gave it a new
// group id in the store, made the file again under its name, and deleted
// the backup by that new id. The upload run sends neither the pushed
// version (the journals delete the file) nor the new file (the cloud still
// holds the pushed one at the name, known by the push-done's id); the
// flush moves the old file to the backup's name, deletes it there by the
// id the rename gave, and sends the new file as a file of its own.
TEST_F(JournalRun, UploadRunKnowsAFilePushedBeforeItsPostPushStep)
{
    cfs_id_t shared{};
    ASSERT_EQ(ov_uuid_parse(sharedId.c_str(), shared.id), 0);
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    fs::remove_all(store.path() + "/mdfs/transient");  // only the files below
    auto pushed = srv->store().PutFile("/Shared/Notes", "old bytes");
    ASSERT_EQ(pushed.status, 201);
    hvjimage::Op up = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/Notes", 1);
    up.pfid = shared;
    c.add_op(up, ids(20, 20));
    hvjimage::PushDone pd;
    pd.username = "alice";
    pd.txid = pd.otxid = 20;
    pd.ptyp = HV_LOG_UPLOAD_FILE;
    pd.ids[0] = pd.ids[2] = shared;
    pd.ids[4] = up.gid;
    pd.ids[5] = up.eid;
    pd.ids[6] = hvjimage::id_from_text(pushed.node.id.c_str());
    pd.ids[7] = hvjimage::id_from_text(pushed.node.entry_id.c_str());
    pd.req[0].id = "req-20";
    pd.req[0].status = 201;
    c.add_pushdone(pd, ids(21, 20));
    hvjimage::Op mv = journalOp(HV_LOG_RENAME_FILE, "/Shared/Notes", 1);
    mv.pfid = mv.dpfid = shared;
    mv.dpath = "/Shared/Notes.bak";
    mv.ngid = hvjimage::test_id(0x777);
    c.add_op(mv, ids(22, 22));
    hvjimage::Op again = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/Notes", 2);
    again.pfid = shared;
    c.add_op(again, ids(23, 23));
    hvjimage::Op del = journalOp(HV_LOG_DELETE_FILE, "/Shared/Notes.bak", 3);
    del.pfid = shared;
    del.gid = mv.ngid;
    del.eid = up.eid;
    c.add_op(del, ids(24, 24));
    save(u, c);
    putWalked(up, "old bytes", "1700000000", sharedId);
    putWalked(again, "new bytes", "1700000000", sharedId);
    std::vector<std::string> walkArgs = serverArgs();
    walkArgs.push_back("-uploadonly");

    Outcome walk = run(walkArgs);
    EXPECT_EQ(walk.status, 0) << walk.out;
    char gid[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&up.gid, gid);
    EXPECT_EQ(hvtest::count_of(walk.out, "Left for a flush: UPLOAD_FILE of /Shared/Notes (the "
                                         "cloud still holds the file " +
                                             std::string(gid) + " there"),
              1u)
        << walk.out;
    EXPECT_EQ(hvtest::count_of(walk.out, "Already in the cloud: UPLOAD_FILE of /Shared/Notes (the "
                                         "journals delete the file " +
                                             std::string(gid) + " as operation 24"),
              1u)
        << walk.out;
    EXPECT_EQ(hvtest::count_of(walk.out, "Status: SUCCESS"), 0u) << walk.out;
    auto there = srv->store().Find("/Shared/Notes");
    ASSERT_TRUE(there) << walk.out;
    EXPECT_EQ(there->id, pushed.node.id);
    EXPECT_EQ(there->data, "old bytes");

    Outcome flushed = flush();
    EXPECT_EQ(flushed.status, 0) << flushed.out;
    EXPECT_EQ(hvtest::count_of(flushed.out, "Status: FAILED"), 0u) << flushed.out;
    auto made = srv->store().Find("/Shared/Notes");
    ASSERT_TRUE(made) << flushed.out;
    EXPECT_EQ(made->data, "new bytes");
    EXPECT_NE(made->id, pushed.node.id);
    EXPECT_FALSE(srv->store().Find("/Shared/Notes.bak")) << flushed.out;
}

// Two versions of one file the engine never pushed: the upload run sends
// the newer one, found by its walk, and moves its data under the cloud's
// ids; the older one's data stays in the transient area. The flush after it
// replays both uploads of the journals: the older one is not sent over the
// newer one (the cloud would end with the old bytes, as the newer one then
// counts as done). The walked records' operation times lie before both
// journal records', as the engine may write them: the journals' order
// decides.
TEST_F(JournalRun, FlushAfterAnUploadRunSendsNoOlderVersion)
{
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    const hvjimage::Op v1 = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/f.txt", 1);
    hvjimage::Op v2 = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/f.txt", 2);
    v2.gid = v1.gid;
    v2.optime = {1700000010, 0};
    u.add_op(v1, ids(2, 2));
    u.add_op(v2, ids(3, 3));
    save(u, c);
    fs::remove_all(store.path() + "/mdfs/transient");  // only the files below
    for (const auto &[op, bytes] : {std::pair{v1, "old bytes"}, std::pair{v2, "new bytes"}})
        putWalked(op, bytes, std::to_string(op.optime.sec - 20), sharedId);
    std::vector<std::string> walkArgs = serverArgs();
    walkArgs.push_back("-uploadonly");
    Outcome walk = run(walkArgs);
    EXPECT_EQ(walk.status, 0) << walk.out;
    auto sent = srv->store().Find("/Shared/f.txt");
    ASSERT_TRUE(sent) << walk.out;
    EXPECT_EQ(sent->data, "new bytes");

    Outcome flushed = flush();
    EXPECT_EQ(flushed.status, 0) << flushed.out;
    EXPECT_EQ(hvtest::count_of(flushed.out, "Already in the cloud: UPLOAD_FILE of /Shared/f.txt "
                                            "(a version as new or newer"),
              1u)
        << flushed.out;
    EXPECT_EQ(hvtest::count_of(flushed.out, "Status: "), 0u) << flushed.out;
    auto kept = srv->store().Find("/Shared/f.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data, "new bytes");
    EXPECT_EQ(kept->entry_id, sent->entry_id);
}

// The engine carried a new file's upload and renames into its last rename,
// pushed as an upload to that rename's destination, and was killed after the
// cloud took it and before its push-done. The upload run finds the engine's
// copy, with the walked data's bytes, where the journals' renames end, and
// sends nothing (sent, the file would be made again under its upload's name,
// and the flush's renames would move it onto that copy: refused). The flush
// counts the upload and the rename of a name the cloud never had as done and
// moves the cloud's copy along the renames by its id: the cloud ends with
// the one file, the engine's copy, at its last name.
TEST_F(JournalRun, UploadRunAndFlushSendNoUploadALaterRenameCarriedIntoTheCloud)
{
    auto engineCopy = srv->store().PutFile("/Shared/final.txt", "carried bytes");
    ASSERT_EQ(engineCopy.status, 201);
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    auto rename = [](const char *from, const char *to) {
        hvjimage::Op op = journalOp(HV_LOG_RENAME_FILE, from, 1);
        op.dpath = to;
        return op;
    };
    hvjimage::Op first = rename("/Shared/new.txt", "/Shared/named.txt");
    first.eid = hvjimage::test_id(0x2a1);  // a version the later upload replaced
    c.add_op(first, ids(2, 20));
    const hvjimage::Op up = journalOp(HV_LOG_UPLOAD_FILE, "/Shared/named.txt", 1);
    c.add_op(up, ids(3, 21));
    c.add_op(rename("/Shared/named.txt", "/Shared/moved.txt"), ids(4, 22));
    c.add_op(rename("/Shared/moved.txt", "/Shared/final.txt"), ids(5, 23));
    save(u, c);
    fs::remove_all(store.path() + "/mdfs/transient");  // only the file below
    putWalked(up, "carried bytes", "1700000000", sharedId, {{"otxid", 0}});
    std::vector<std::string> walkArgs = serverArgs();
    walkArgs.push_back("-uploadonly");

    Outcome walk = run(walkArgs);
    EXPECT_EQ(walk.status, 0) << walk.out;
    EXPECT_EQ(hvtest::count_of(walk.out, "Already in the cloud: UPLOAD_FILE of /Shared/named.txt "
                                         "(the later rename 23 carried the file to "
                                         "/Shared/final.txt"),
              1u)
        << walk.out;
    Outcome flushed = flush();
    EXPECT_EQ(flushed.status, 0) << flushed.out;
    EXPECT_EQ(hvtest::count_of(flushed.out, "Status: FAILED"), 0u) << flushed.out;
    EXPECT_EQ(hvtest::count_of(flushed.out, "(the later rename 23 carried the file to "
                                            "/Shared/final.txt"),
              2u)
        << flushed.out;
    auto kept = srv->store().Find("/Shared/final.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, engineCopy.node.id);
    EXPECT_EQ(kept->data, "carried bytes");
    EXPECT_EQ(srv->store().Children(srv->store().Find("/Shared")->id).size(), 1u);
    for (const auto &q : srv->Requests())
        EXPECT_EQ(q.path.find("/fs-content"), std::string::npos) << q.method << " " << q.path;
}

// A record in the middle of the cloud log that does not match its digest:
// the records before it are replayed, and the FATAL line names the file
// offset of the broken record, the one the dump program names.
TEST_F(JournalRun, ADamagedRecordEndsTheFlushNamingItsOffset)
{
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    for (ov_u64 i = 0; i < 4; i++)
        c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/d" + std::to_string(i), i),
                 ids(2 + i, 20 + i));
    hvjimage::RecOpt bad = ids(6, 24);
    bad.bad_md5 = true;
    const hvjimage::Placed broken = c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/bad", 4), bad);
    c.add_op(journalOp(HV_LOG_CREATE_DIR, "/Shared/after", 5), ids(7, 25));
    save(u, c);
    ASSERT_EQ(broken.poff, 20480);
    Outcome r = flush();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("FATAL .*Could not fully flush clog with error Fetching JSON recinfo "
                          "from .*/mdfs/clog at offset 20480 failed with error " +
                          std::to_string(HVJ_EBADREC) + "\\. Last success flush on oid 23")))
        << r.out;
    EXPECT_TRUE(srv->store().Find("/Shared/d3"));
    EXPECT_FALSE(srv->store().Find("/Shared/after"));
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
    // The fallback mode sends nothing and leaves the journals to the engine.
    EXPECT_FALSE(fs::exists(store.path() + "/" + HV_FLUSH_MARK));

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

// A damaged pinned-folder list (".super/pflist") is named by one ERROR line
// and every run mode goes on: the program has no use for the list. Each mode
// meets another kind of damage.
TEST_F(FallbackRun, ADamagedPinnedListIsNamedAndEveryModeRuns)
{
    const std::string list = store.path() + "/.super/pflist";
    auto damage = [&](int kind) {
        std::string page = hvtest::read_file(list);
        ASSERT_EQ(page.size(), (size_t)HV_SB_PAGESZ);
        switch (kind % 4) {
        case 0: page[0] ^= 0x40; break;                                          // magic
        case 1: page[24] = 2; break;                                             // version
        case 2: std::fill(page.begin() + 32, page.begin() + 40, '\xff'); break;  // length
        default: page.assign(HV_SB_PAGESZ, '\xa5');                              // garbage
        }
        hvtest::write_file(list, page);
    };
    // Every mode with the test server's credentials: no prompt, no other
    // address.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = serverArgs();
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    };
    const std::string empty = work / "empty.json";
    hvtest::write_file(empty, "");
    struct Mode {
        const char *what;
        std::function<Outcome()> run;
        const char *done;  // a line the mode writes once it has done its work
    } modes[] = {
        {"fallback", [&] { return fallback(); }, "Last ulog id recovered"},
        {"flush", [&] { return flush(); }, "Last ulog id recovered"},
        {"file",
         [&] {
             return with({"-file", empty});
         },
         nullptr},
        {"uploadonly",
         [&] {
             // The uploads' data carries no recovery attribute: a walk would
             // count each file as skipped.
             fs::remove_all(store.path() + "/mdfs/transient");
             fs::create_directories(store.path() + "/mdfs/transient");
             return with({"-uploadonly"});
         },
         nullptr},
        {"smbtransupload", [&] { return with({"-smbtransupload"}); },
         "Uploading the files in smbtransient only"},
    };
    int kind = 0;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        prepare(0, 0);
        damage(kind++);
        Outcome r = m.run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(hvtest::count_of(r.out, "Failed to read pflist from super-block"), 1u) << r.out;
        if (m.done) {
            EXPECT_NE(r.out.find(m.done), std::string::npos) << r.out;
        }
    }
    EXPECT_TRUE(fs::is_directory(drive + "/Docs/Sub"));  // the fallback applied its window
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
    // One whose place lies behind a symbolic link out of the drive folder:
    // it fails, and its result line says why.
    putAttributed(lns, "55555555-1b3c-4d5e-8f90-a1b2c3d4e5f6", eid, "/Out/x.txt", "never");
    fs::create_directories(drive);
    fs::create_directories(work / "outside");
    fs::create_symlink(work / "outside", drive + "/Out");
    Outcome r = fallback();
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(hvtest::read_file(drive + "/lns1.txt"), "lns one");
    EXPECT_EQ(hvtest::read_file(drive + "/smb1.txt"), "smb one");
    EXPECT_FALSE(fs::exists(work / "outside/x.txt"));
    for (const char *line : {"Status: SUCCESS, Operation: UPLOAD_FILE, .*DstPath: [^,]*/lns1.txt,",
                             "Status: SUCCESS, Operation: UPLOAD_FILE, .*DstPath: [^,]*/smb1.txt,",
                             "Status: FAILED, Operation: UPLOAD_FILE, .*DstPath: [^,]*/Out/x.txt, "
                             "Error: .*is a symbolic link"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << line << "\n" << r.out;
    fs::remove(drive + "/Out");

    // The window is finished now: the local-namespace area is not walked
    // again, the SMB-transient area is.
    putAttributed(lns, "33333333-1b3c-4d5e-8f90-a1b2c3d4e5f6", eid, "/lns2.txt", "lns two");
    putAttributed(smb, "44444444-1b3c-4d5e-8f90-a1b2c3d4e5f6", eid, "/smb2.txt", "smb two");
    Outcome again = fallback();
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_FALSE(fs::exists(drive + "/lns2.txt"));
    EXPECT_TRUE(std::regex_search(
        again.out,
        std::regex("Status: SUCCESS, Operation: UPLOAD_FILE, .*DstPath: [^,]*/smb2.txt,")))
        << again.out;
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

TEST(Driver, SecretArgumentsAreHidden)
{
    struct Case {
        std::vector<std::string> in, want;
    };
    const std::vector<Case> cases = {
        {{"-user", "bob:pw:x"}, {"-user", "bob:xxxx"}},
        {{"--user=bob:pw"}, {"--user=bob:xx"}},
        {{"-user", "bob"}, {"-user", "bob"}},
        {{"-token", "abc"}, {"-token", "xxx"}},
        {{"--token=abcd", "-flush"}, {"--token=xxxx", "-flush"}},
        {{"-domain", "u:p@acme.example"}, {"-domain", "xxx@acme.example"}},
        {{"-domain=acme.example"}, {"-domain=acme.example"}},
        // A value option takes the next argument whatever it looks like.
        {{"-file", "-token", "abc"}, {"-file", "-token", "abc"}},
        {{"-flush", "-token", "t", "-user=a:b"}, {"-flush", "-token", "x", "-user=a:x"}},
        // The parser stops at the first non-option, at "--" and at an
        // option it does not know.
        {{"stray", "-token", "t"}, {"stray", "-token", "t"}},
        {{"--", "-token", "t"}, {"--", "-token", "t"}},
        {{"-bogus", "-token", "t"}, {"-bogus", "-token", "t"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"hvrecover_old"};
        args.insert(args.end(), c.in.begin(), c.in.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        hvrecover::HideSecretArgs((int)args.size(), argv.data());
        std::vector<std::string> got(argv.begin() + 1, argv.end() - 1);
        EXPECT_EQ(got, c.want) << c.in[0];
    }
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
    EXPECT_EQ(r.opts.domain, "d");
    EXPECT_EQ(r.opts.threads, 16);
    EXPECT_TRUE(r.opts.uploadonly);
    EXPECT_TRUE(r.opts.nodiffsync);
    EXPECT_FALSE(r.opts.flush);
    EXPECT_FALSE(r.opts.fallback);
    EXPECT_EQ(r.opts.cspath, "/S");
    EXPECT_EQ(r.opts.path, "/orvane/cache");
}

// What the README tells a user who writes "-flush true": a Boolean takes a
// value only after an equals sign, so "true" is the first non-option and
// the rest is not read; and the listing's help texts of -fblocal and
// -fbsbreset are those of -fallback.
TEST(Driver, BooleanValueOnlyAfterAnEqualsSign)
{
    const struct {
        std::vector<std::string> args;
        bool flush;
        std::string path;
    } cases[] = {
        {{"-flush", "true", "-path", "/s"}, true, "/orvane/cache"},
        {{"-flush=true", "-path", "/s"}, true, "/s"},
        {{"-flush=false", "-path", "/s"}, false, "/s"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"hvrecover_old"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        hvrecover::ParseResult r = hvrecover::ParseOptions((int)args.size(), argv.data());
        ASSERT_FALSE(r.exitStatus);
        EXPECT_EQ(r.opts.flush, c.flush) << args[1];
        EXPECT_EQ(r.opts.path, c.path) << args[1];
    }
    EXPECT_EQ(hvrecover::HelpText("fblocal"), hvrecover::HelpText("fallback"));
    EXPECT_EQ(hvrecover::HelpText("fbsbreset"), hvrecover::HelpText("fallback"));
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
