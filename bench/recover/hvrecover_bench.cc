// hvrecover_old replaying an input file of small uploads against the local
// test server (HTTPS on 127.0.0.1, started here), beside one curl process
// that sends the same requests from a config file over one kept-alive
// connection, in the same run:
//   curl          curl -K <config>: N multipart POSTs to the folder's URL
//   hvrecover_old -file <input>: N UPLOAD_FILE records, post-push on, the
//                 store in tmpfs
// Arguments: the number of records (default 10000) and the file size in
// bytes (default 4096). Prints both times and curl's time / hvrecover_old's
// time (goal >= 0.70).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloudsrv.h"
#include "hv_storeimage.h"
#include "hvlog/hvlog.h"
#include "hvutil/hvutil.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the program with its output going to `log`; the exit status, or -1.
int run(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv,
        const std::string &log)
{
    std::vector<std::string> a = args;
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    // The settings given here replace those of the environment.
    for (char **e = environ; *e; e++) {
        const std::string kv = *e;
        bool replaced = false;
        for (const std::string &x : extraEnv)
            replaced = replaced || kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced)
            envs.push_back(kv);
    }
    envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> envp;
    for (auto &s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string levels(const std::string &gid, const std::string &eid)
{
    return gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" + gid.substr(4, 2) + "/" + gid + "." +
           eid;
}

std::string tmpfsBase()
{
    for (const char *d : {"/dev/shm", "/run/shm"})
        if (access(d, W_OK) == 0)
            return d;
    return "/tmp";
}

}  // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const size_t size = argc > 2 ? (size_t)std::max(1, atoi(argv[2])) : 4096;

    std::string tmpl = tmpfsBase() + "/hvrecoverbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string store = dir + "/store", curlDir = dir + "/curl";
    hvstoreimage::make_store(store);
    hvstoreimage::make_super(store);
    fs::create_directories(curlDir);
    if (!getenv("HV_BENCH_LOG"))
        hvlog::SetOutputFd(open("/dev/null", O_WRONLY));

    std::string err;
    auto srv = cloudsrv::CloudServer::Start({}, &err);
    if (!srv) {
        fprintf(stderr, "cannot start the test server: %s\n", err.c_str());
        return 1;
    }
    const std::string fidA = srv->store().MakeFolder("/A").node.id;
    const std::string fidB = srv->store().MakeFolder("/B").node.id;
    const std::string domain = "127.0.0.1:" + std::to_string(srv->Port());

    // The same file bytes for both; each record and each curl request names
    // its own file.
    std::string body(size, '\0');
    for (size_t i = 0; i < size; i++)
        body[i] = (char)('a' + i % 26);
    std::ofstream input(dir + "/in.json");
    std::ofstream config(dir + "/curl.cfg");
    config << "silent\nshow-error\nfail\ncacert = \"" << srv->CAFile() << "\"\n";
    for (int i = 0; i < n; i++) {
        const std::string gid = hvutil::NewUUID(), eid = hvutil::NewUUID();
        const std::string name = "f" + std::to_string(i) + ".txt";
        const std::string data = store + "/mdfs/transient/" + levels(gid, eid);
        fs::create_directories(fs::path(data).parent_path());
        std::ofstream(data, std::ios::binary) << body;
        input << R"({"operation":"UPLOAD_FILE","username":"bench","optime":"1700000000",)"
              << R"("version":"2","path":"/A/)" << name << R"(","pfid":")" << fidA << R"(","gid":")"
              << gid << R"(","eid":")" << eid << R"(","spath":")" << store
              << "/mdfs/transient\"}\n";
        const std::string cfile = curlDir + "/" + name;
        std::ofstream(cfile, std::ios::binary) << body;
        if (i > 0)
            config << "next\nsilent\nshow-error\nfail\ncacert = \"" << srv->CAFile() << "\"\n";
        config << "header = \"Authorization: BASIC YmVuY2g6cHc=\"\n"
               << "form = \"file=@" << cfile << "\"\n"
               << "output = \"/dev/null\"\n"
               << "url = \"" << srv->BaseURL() << "/api/v1/fs-content/ids/folder/" << fidB
               << "\"\n";
    }
    input.close();
    config.close();

    auto timed = [](auto fn) {
        const auto t0 = Clock::now();
        const int st = fn();
        return std::make_pair(st, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    auto [cst, tc] = timed([&] {
        return run({"curl", "-K", dir + "/curl.cfg"}, {}, dir + "/curl.log");
    });
    auto [hst, th] = timed([&] {
        return run({HVRECOVER_BIN, "-path", store, "-user", "bench:pw", "-domain", domain, "-file",
                    dir + "/in.json"},
                   {"CURL_CA_BUNDLE=" + srv->CAFile()}, dir + "/hvrecover.log");
    });
    const size_t inA = srv->store().Children(fidA).size();
    const size_t inB = srv->store().Children(fidB).size();
    srv->Stop();
    printf("%d uploads of %zu bytes, store in %s\n", n, size, dir.c_str());
    printf("  curl -K (one process)  %8.3f s  status %d  files %zu\n", tc, cst, inB);
    printf("  hvrecover_old -file    %8.3f s  status %d  files %zu\n", th, hst, inA);
    printf("  curl / hvrecover_old   %.2f (goal >= 0.70)\n", tc / th);
    const bool ok = cst == 0 && hst == 0 && inA == (size_t)n && inB == (size_t)n;
    if (!ok)
        fprintf(stderr, "a run failed; logs kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return ok ? 0 : 1;
}
