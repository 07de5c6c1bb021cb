// hvrecover_old replaying an input file of small uploads against the local
// test server (HTTPS on 127.0.0.1, started here), beside one curl process
// that sends the same requests from a config file over one kept-alive
// connection:
//   curl          curl -K <config>: N multipart POSTs to a folder's URL
//   hvrecover_old -file <input>: N UPLOAD_FILE records, post-push on, the
//                 store in tmpfs
// Each run of either side gets a test server of its own, fresh and empty,
// and a fresh store or file set; repetitions alternate which side runs
// first. Arguments: the number of records (default 10000), the file size in
// bytes (default 4096) and the repetitions (default 5). Prints each side's
// wall time and own CPU time (min / median / max over the repetitions), the
// ratio of the medians curl / hvrecover_old (goal >= 0.70) and the spread of
// the ratios of the repetitions.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.h"
#include "cloudsrv.h"
#include "hv_storeimage.h"
#include "hvlog/hvlog.h"
#include "hvutil/hvutil.h"

namespace {

namespace fs = std::filesystem;

std::string levels(const std::string &gid, const std::string &eid)
{
    return gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" + gid.substr(4, 2) + "/" + gid + "." +
           eid;
}

struct Side {
    std::vector<double> wall, cpu;
};

// One run of one side on a fresh server; false when it failed (its files
// are then kept in `dir` and named).
bool run_side(bool curl, int n, const std::string &body, const std::string &dir, Side *out)
{
    std::string err;
    auto srv = cloudsrv::CloudServer::Start({}, &err);
    if (!srv) {
        fprintf(stderr, "cannot start the test server: %s\n", err.c_str());
        return false;
    }
    const std::string fid = srv->store().MakeFolder("/A").node.id;
    const std::string domain = "127.0.0.1:" + std::to_string(srv->Port());
    fs::create_directories(dir);
    std::vector<std::string> args, env;
    if (curl) {
        std::ofstream config(dir + "/curl.cfg");
        for (int i = 0; i < n; i++) {
            const std::string cfile = dir + "/f" + std::to_string(i) + ".txt";
            std::ofstream(cfile, std::ios::binary) << body;
            if (i > 0)
                config << "next\n";
            config << "silent\nshow-error\nfail\ncacert = \"" << srv->CAFile() << "\"\n"
                   << "header = \"Authorization: BASIC YmVuY2g6cHc=\"\n"
                   << "form = \"file=@" << cfile << "\"\n"
                   << "output = \"/dev/null\"\n"
                   << "url = \"" << srv->BaseURL() << "/api/v1/fs-content/ids/folder/" << fid
                   << "\"\n";
        }
        args = {"curl", "-K", dir + "/curl.cfg"};
    } else {
        const std::string store = dir + "/store";
        hvstoreimage::make_store(store);
        hvstoreimage::make_super(store);
        std::ofstream input(dir + "/in.json");
        for (int i = 0; i < n; i++) {
            const std::string gid = hvutil::NewUUID(), eid = hvutil::NewUUID();
            const std::string data = store + "/mdfs/transient/" + levels(gid, eid);
            fs::create_directories(fs::path(data).parent_path());
            std::ofstream(data, std::ios::binary) << body;
            input << R"({"operation":"UPLOAD_FILE","username":"bench","optime":"1700000000",)"
                  << R"("version":"2","path":"/A/f)" << i << R"(.txt","pfid":")" << fid
                  << R"(","gid":")" << gid << R"(","eid":")" << eid << R"(","spath":")" << store
                  << "/mdfs/transient\"}\n";
        }
        args = {HVRECOVER_BIN, "-path", store,   "-user",         "bench:pw",
                "-domain",     domain,  "-file", dir + "/in.json"};
        env = {"CURL_CA_BUNDLE=" + srv->CAFile()};
    }
    const hvbench::ChildRun r = hvbench::run_child(args, env, dir + "/run.log");
    const size_t stored = srv->store().Children(fid).size();
    srv->Stop();
    if (r.status != 0 || stored != (size_t)n) {
        fprintf(stderr, "%s failed: status %d, %zu of %d files stored; files kept in %s\n",
                curl ? "curl" : "hvrecover_old", r.status, stored, n, dir.c_str());
        return false;
    }
    out->wall.push_back(r.wall);
    out->cpu.push_back(r.cpu);
    fs::remove_all(dir);
    return true;
}

void print_side(const char *label, const Side &s)
{
    const hvbench::Spread w = hvbench::spread(s.wall), c = hvbench::spread(s.cpu);
    printf("  %-22s wall %7.3f %7.3f %7.3f s   own CPU %7.3f %7.3f %7.3f s\n", label, w.min,
           w.median, w.max, c.min, c.median, c.max);
}

}  // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const size_t size = argc > 2 ? (size_t)std::max(1, atoi(argv[2])) : 4096;
    const int reps = argc > 3 ? std::max(1, atoi(argv[3])) : 5;

    std::string tmpl = hvbench::tmpfs_base() + "/hvrecoverbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    if (!getenv("HV_BENCH_LOG"))
        hvlog::SetOutputFd(open("/dev/null", O_WRONLY));

    // The same file bytes for both; each record and each curl request names
    // its own file.
    std::string body(size, '\0');
    for (size_t i = 0; i < size; i++)
        body[i] = (char)('a' + i % 26);
    Side curl, hvr;
    std::vector<double> ratios;
    for (int r = 0; r < reps; r++) {
        const bool curlFirst = r % 2 == 0;
        for (int k = 0; k < 2; k++) {
            const bool isCurl = (k == 0) == curlFirst;
            const std::string sub = dir + "/" + std::to_string(r) + (isCurl ? "curl" : "hvr");
            if (!run_side(isCurl, n, body, sub, isCurl ? &curl : &hvr))
                return 1;
        }
        ratios.push_back(curl.wall.back() / hvr.wall.back());
    }
    fs::remove_all(dir);
    printf("%d uploads of %zu bytes, %d repetitions (a fresh server for each run, the side that "
           "goes first alternating); min / median / max:\n",
           n, size, reps);
    print_side("curl -K (one process)", curl);
    print_side("hvrecover_old -file", hvr);
    const hvbench::Spread q = hvbench::spread(ratios);
    printf("  curl / hvrecover_old   %.2f, ratio of medians (goal >= 0.70); "
           "per repetition %.2f %.2f %.2f\n",
           hvbench::spread(curl.wall).median / hvbench::spread(hvr.wall).median, q.min, q.median,
           q.max);
    return 0;
}
