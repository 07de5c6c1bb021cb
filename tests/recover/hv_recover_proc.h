// hvrecover_old as a process, for the tests that run it: the program
// started with its output in files, and a fixture with a store image whose
// runs leave no staging folder behind.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "hv_storeimage.h"
#include "testing.h"
#include "hv_testutil.h"

extern char **environ;

namespace hvrectest {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// A port on 127.0.0.1 that nobody listens on (bound, then released).
inline int closedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        ADD_FAILURE() << "no free port";
    close(fd);
    return ntohs(a.sin_port);
}

// ---- Staging folders ---------------------------------------------------------
// Every run of the program makes a staging folder "/tmp/<uuid>" and removes it
// on its way out (a FATAL, SIGINT and SIGTERM included); a kill or a crash
// leaves it. The test programs that run it share one lock file, so that runs
// of different cases go side by side while a case that checks the folders
// sees its own runs' only:
// - such a case holds the lock alone (StagingGuard) while it looks: no run of
//   any other test is live then;
// - every other run holds it shared for exactly as long as the program lives
//   (the program holds the descriptor itself), short holds that do not starve
//   a case waiting to hold it alone (flock has no writer preference);
// - after a run that may have left its folder, the folders new since it
//   started go once no run is live (under the lock held alone): tried after
//   each run, waited for when the test process ends.
namespace staging {

inline constexpr const char *kLockFile = "/tmp/hvrecover_old_test.lock";

// A descriptor of the lock file holding it as `how` asks (flock's operation,
// LOCK_NB included); -1 when it is not had.
inline int lock(int how)
{
    int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, how) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The staging folders in /tmp now: "/tmp/" and a version-4 UUID.
inline std::set<std::string> folders()
{
    auto isUuid = [](const std::string &n) {
        if (n.size() != 36 || n[14] != '4')
            return false;
        for (size_t i = 0; i < n.size(); i++) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? n[i] != '-' : !isxdigit((unsigned char)n[i]) || isupper((unsigned char)n[i]))
                return false;
        }
        return true;
    };
    std::set<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/tmp", ec))
        if (isUuid(e.path().filename().string()))
            out.insert(e.path().string());
    return out;
}

// How many holds alone this thread has: its runs need no hold of their own.
inline thread_local int heldAlone = 0;
// How many runs this thread started with a shared hold are live: a hold
// alone taken now would wait for them forever.
inline thread_local int liveShared = 0;

// Folders that this process's runs may have left, until no run is live.
class Leftovers {
public:
    static Leftovers &get()
    {
        static Leftovers l;
        return l;
    }
    void add(const std::vector<std::string> &dirs)
    {
        std::lock_guard<std::mutex> lk(mu_);
        pending_.insert(dirs.begin(), dirs.end());
    }
    // Removes them once no run is live: with `wait`, waits for that moment;
    // otherwise tries once.
    void sweep(bool wait)
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            std::erase_if(pending_, [](const std::string &d) { return !fs::exists(d); });
            if (pending_.empty())
                return;
        }
        const int fd = lock(wait ? LOCK_EX : LOCK_EX | LOCK_NB);
        if (fd < 0)
            return;
        removeAll();
        close(fd);
    }
    // With the lock held alone, by the caller: every run has ended.
    void removeAll()
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (const std::string &d : pending_) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
        pending_.clear();
    }
    ~Leftovers() { sweep(true); }

private:
    Leftovers() = default;
    std::mutex mu_;
    std::set<std::string> pending_;  // guarded by mu_
};

}  // namespace staging

// The staging lock held alone, from construction to destruction (on the
// thread that made it): no other test's run is live meanwhile, so the
// folders made since then are this thread's runs'; they are removed at the
// end.
class StagingGuard {
public:
    StagingGuard()
    {
        if (staging::liveShared > 0) {
            ADD_FAILURE() << "a run of this thread is live: the lock would never come";
        } else {
            lockfd_ = staging::lock(LOCK_EX);
        }
        if (lockfd_ >= 0) {
            staging::heldAlone++;
            staging::Leftovers::get().removeAll();
        }
        before_ = staging::folders();
    }
    ~StagingGuard()
    {
        if (lockfd_ < 0)
            return;
        for (const std::string &d : added()) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
        staging::heldAlone--;
        close(lockfd_);
    }
    StagingGuard(const StagingGuard &) = delete;
    StagingGuard &operator=(const StagingGuard &) = delete;

    bool locked() const { return lockfd_ >= 0; }
    // The staging folders made since construction.
    std::vector<std::string> added() const
    {
        std::vector<std::string> out;
        for (const std::string &d : staging::folders())
            if (!before_.count(d))
                out.push_back(d);
        return out;
    }

private:
    int lockfd_ = -1;
    std::set<std::string> before_;
};

// A started program whose output goes to files. Outside a StagingGuard the
// program holds the staging lock shared while it lives; a program still
// running when its Proc goes is killed.
class Proc {
public:
    // `extraEnv`: NAME=value entries set for the program, replacing the
    // test's own; `input`: what its standard input reads (a terminal's
    // device, say).
    explicit Proc(const std::vector<std::string> &args,
                  const std::vector<std::string> &extraEnv = {},
                  const std::string &input = "/dev/null")
    {
        std::vector<char *> argv;
        std::vector<std::string> all = {HVRECOVER_BIN};
        all.insert(all.end(), args.begin(), args.end());
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The program inherits the shared hold (a dup2 onto itself clears
        // close-on-exec): it lasts as long as the program, even past this
        // test's own end.
        int lockfd = -1;
        if (staging::heldAlone == 0) {
            lockfd = staging::lock(LOCK_SH);
            EXPECT_GE(lockfd, 0) << staging::kLockFile << ": " << strerror(errno);
            if (lockfd >= 0) {
                posix_spawn_file_actions_adddup2(&fa, lockfd, lockfd);
                before_ = staging::folders();
            }
        }
        // The appliance's configuration is looked for only where this test
        // says: a socket path in its folder that nobody serves and a Redis
        // port on 127.0.0.1 that nobody listens on.
        std::vector<std::string> envs;
        auto overridden = [&](const char *e) {
            for (const std::string &x : extraEnv)
                if (strncmp(e, x.c_str(), x.find('=') + 1) == 0)
                    return true;
            return false;
        };
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "HV_DOCKER_SOCKET=", 17) != 0 && strncmp(*e, "HV_REDIS_", 9) != 0 &&
                !overridden(*e))
                envs.push_back(*e);
        envs.push_back("HV_DOCKER_SOCKET=" + dir.path() + "/docker.sock");
        envs.push_back("HV_REDIS_PORT=" + std::to_string(closedPort()));
        envs.push_back("HV_REDIS_FALLBACK_HOST=127.0.0.1");
        envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char *> envp;
        for (std::string &e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, all[0].c_str(), &fa, nullptr, argv.data(), envp.data());
        EXPECT_EQ(rc, 0) << strerror(rc);
        posix_spawn_file_actions_destroy(&fa);
        if (lockfd >= 0) {
            close(lockfd);
            shared_ = rc == 0;
            staging::liveShared += shared_ ? 1 : 0;
        }
    }
    ~Proc()
    {
        if (pid_ > 0 && running()) {
            kill(pid_, SIGKILL);
            wait();
        }
        settle();
    }
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;

    pid_t pid() const { return pid_; }
    // What it has written to standard output so far.
    std::string outSoFar() const { return hvtest::read_file(dir / "out"); }
    // False once the program has ended (its status is kept for wait()).
    bool running()
    {
        int st = 0;
        if (!ended_ && waitpid(pid_, &st, WNOHANG) == pid_) {
            ended_ = true;
            st_ = st;
        }
        return !ended_;
    }
    Outcome wait()
    {
        Outcome r;
        int st = st_;
        if (!ended_) {
            EXPECT_EQ(waitpid(pid_, &st, 0), pid_);
        }
        ended_ = true;
        st_ = st;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        r.out = hvtest::read_file(dir / "out");
        r.err = hvtest::read_file(dir / "err");
        settle();
        return r;
    }

private:
    // Once the program has ended: a run that may have left its staging
    // folder (killed, crashed, stopped by a sanitizer) leaves the folders
    // new since its start for removal; any of them may be another run's,
    // live still, so they wait until no run is.
    void settle()
    {
        if (!shared_ || !ended_ || settled_)
            return;
        settled_ = true;
        staging::liveShared--;
        const bool cleanEnd =
            WIFEXITED(st_) ? hvtest::read_file(dir / "err").find("Sanitizer") == std::string::npos
                           : WTERMSIG(st_) == SIGINT || WTERMSIG(st_) == SIGTERM;
        if (!cleanEnd) {
            std::vector<std::string> left;
            for (const std::string &d : staging::folders())
                if (!before_.count(d))
                    left.push_back(d);
            staging::Leftovers::get().add(left);
        }
        staging::Leftovers::get().sweep(false);
    }

    hvtest::TempDir dir;
    pid_t pid_ = -1;
    bool ended_ = false;
    int st_ = 0;
    bool shared_ = false;   // the program holds the staging lock shared
    bool settled_ = false;  // its folders are seen to
    std::set<std::string> before_;
};

inline Outcome run(const std::vector<std::string> &args,
                   const std::vector<std::string> &extraEnv = {})
{
    return Proc(args, extraEnv).wait();
}

// A store image and a work folder. A watched case (the default) holds the
// staging lock alone from SetUp to TearDown, so that newStagingDirs() lists
// its own runs' folders; an unwatched one lets each run hold it shared.
class OnStore : public ::testing::Test {
protected:
    enum class Staging { Watched, Unwatched };
    explicit OnStore(Staging staging = Staging::Watched) : watched(staging == Staging::Watched) {}
    // The store in a folder under `base` (a file system with user extended
    // attributes, for tests that write recovery attributes).
    OnStore(const std::string &base, Staging staging)
        : store(base), watched(staging == Staging::Watched)
    {}
    void SetUp() override
    {
        if (watched) {
            guard.emplace();
            ASSERT_TRUE(guard->locked());
        }
        hvstoreimage::make_store(store.path());
        hvstoreimage::make_super(store.path());
    }
    void TearDown() override { guard.reset(); }
    std::vector<std::string> newStagingDirs() const
    {
        if (!guard) {
            ADD_FAILURE() << "only a watched case sees its own staging folders";
            return {};
        }
        return guard->added();
    }
    hvtest::TempDir store;
    hvtest::TempDir work;

private:
    const bool watched;
    std::optional<StagingGuard> guard;
};

// A store on tmpfs (the tests write recovery attributes), unwatched, and the
// test server with a folder "/Shared", whose CA the programs started by the
// test trust through CURL_CA_BUNDLE.
class OnStoreWithServer : public OnStore {
protected:
    OnStoreWithServer() : OnStore(hvtest::tmpfs_base(), Staging::Unwatched) {}
    void SetUp() override
    {
        OnStore::SetUp();
        srv = cloudsrv::StartForTest();
        ASSERT_TRUE(srv);
        auto shared = srv->store().MakeFolder("/Shared");
        ASSERT_EQ(shared.status, 201);
        sharedId = shared.node.id;
        if (const char *old = getenv("CURL_CA_BUNDLE"))
            oldBundle = old;
        setenv("CURL_CA_BUNDLE", srv->CAFile().c_str(), 1);
    }
    void TearDown() override
    {
        if (oldBundle)
            setenv("CURL_CA_BUNDLE", oldBundle->c_str(), 1);
        else
            unsetenv("CURL_CA_BUNDLE");
        OnStore::TearDown();
    }
    // The options that point the program at the store and the server.
    std::vector<std::string> serverArgs() const
    {
        return {"-path",  store.path(), "-user",
                "bob:pw", "-domain",    "127.0.0.1:" + std::to_string(srv->Port())};
    }

    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::string sharedId;
    std::optional<std::string> oldBundle;
};

}  // namespace hvrectest
