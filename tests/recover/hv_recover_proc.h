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

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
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

// A started program whose output goes to files.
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
        EXPECT_EQ(posix_spawn(&pid_, all[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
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
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        r.out = hvtest::read_file(dir / "out");
        r.err = hvtest::read_file(dir / "err");
        return r;
    }

private:
    hvtest::TempDir dir;
    pid_t pid_ = -1;
    bool ended_ = false;
    int st_ = 0;
};

inline Outcome run(const std::vector<std::string> &args,
                   const std::vector<std::string> &extraEnv = {})
{
    return Proc(args, extraEnv).wait();
}

// The tests that start the engine make staging folders in /tmp: they run one
// at a time and remove what they left (a FATAL end leaves its folder, as a
// crash would).
// The program's runs make staging folders in /tmp. Tests that run it take
// turns (a lock file, held from construction to destruction), and what
// their runs leave there is listed and, at the end, removed.
class StagingGuard {
public:
    StagingGuard()
    {
        lockfd_ = open("/tmp/hvrecover_old_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockfd_ >= 0 && flock(lockfd_, LOCK_EX) != 0) {
            close(lockfd_);
            lockfd_ = -1;
        }
        before_ = all();
    }
    ~StagingGuard()
    {
        for (const std::string &d : added())
            fs::remove_all(d);
        if (lockfd_ >= 0)
            close(lockfd_);
    }
    StagingGuard(const StagingGuard &) = delete;
    StagingGuard &operator=(const StagingGuard &) = delete;

    bool locked() const { return lockfd_ >= 0; }
    // The staging folders made since construction.
    std::vector<std::string> added() const
    {
        std::vector<std::string> out;
        for (const std::string &d : all())
            if (!before_.count(d))
                out.push_back(d);
        return out;
    }

private:
    static std::set<std::string> all()
    {
        static const std::regex uuid(
            "/tmp/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator("/tmp"))
            if (std::regex_match(e.path().string(), uuid))
                out.insert(e.path().string());
        return out;
    }

    int lockfd_ = -1;
    std::set<std::string> before_;
};

class OnStore : public ::testing::Test {
protected:
    OnStore() = default;
    // The store in a folder under `base` (a file system with user extended
    // attributes, for tests that write recovery attributes).
    explicit OnStore(const std::string &base) : store(base) {}
    void SetUp() override
    {
        staging.emplace();
        ASSERT_TRUE(staging->locked());
        hvstoreimage::make_store(store.path());
        hvstoreimage::make_super(store.path());
    }
    void TearDown() override { staging.reset(); }
    std::vector<std::string> newStagingDirs() const { return staging->added(); }
    std::optional<StagingGuard> staging;
    hvtest::TempDir store;
    hvtest::TempDir work;
};

// A store on tmpfs (the tests write recovery attributes) and the test server
// with a folder "/Shared", whose CA the programs started by the test trust
// through CURL_CA_BUNDLE.
class OnStoreWithServer : public OnStore {
protected:
    OnStoreWithServer() : OnStore(hvtest::tmpfs_base()) {}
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
