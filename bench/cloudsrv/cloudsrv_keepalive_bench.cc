// The time of one kept-alive request to the local test server (HTTPS on
// 127.0.0.1, started here), on a server with no files and on one holding
// many, in one run. Each server gets one libcurl handle that keeps its
// connection; rounds alternate between the two servers (and swap which goes
// first), and each round sends on each server:
//   upload  a multipart POST of a 4 KiB file into a folder by its id, the
//           request hvrecover_old's replay sends (a new name each time)
//   stat    a GET of one file's listing by its path
// The full server holds its files in the one folder the uploads go to, so a
// request's cost would show any growth with the files stored (and a 40 ms
// pause, Nagle's algorithm meeting a delayed ACK, would show at once).
// Prints each server's median time per request over the rounds (min /
// median / max of the rounds' medians), the slowest single request and how
// many took 30 ms or more (the connection is made before the rounds), the
// ratio full / empty per round and the connections opened (one per server
// when the connection is kept). Arguments: the files of the full server
// (default 100000), rounds (default 7), requests of each kind per round
// (default 300). The goal: a ratio full / empty of about 1, about a
// millisecond a request; a request of 30 ms or more is the machine's
// scheduling, not a pause of the server, when it is rare.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cloudsrv.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Side {
    explicit Side(const char *l) : label(l) {}
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;
    const char *label;
    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::string folder_id;
    CURL *h = nullptr;
    curl_slist *hdrs = nullptr;
    long sent = 0;
    long connects = 0;  // new connections over all requests
    double slowest = 0;
    long slow = 0;                           // requests of 30 ms or more
    std::vector<double> upload_ms, stat_ms;  // per round: the median request

    bool start(size_t files, std::string *err)
    {
        srv = cloudsrv::CloudServer::Start({}, err);
        if (!srv)
            return false;
        folder_id = srv->store().MakeFolder("/A").node.id;
        srv->store().PutFile("/A/probe.txt", "x");  // the file both servers stat
        for (size_t i = 0; i < files; i++)
            srv->store().PutFile("/A/held_" + std::to_string(i) + ".txt", "x");
        h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_CAINFO, srv->CAFile().c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        hdrs = curl_slist_append(hdrs, "Authorization: BASIC YmVuY2g6cHc=");
        hdrs = curl_slist_append(hdrs, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
        // The connection and its handshake come before the timed requests.
        curl_easy_setopt(h, CURLOPT_URL, (srv->BaseURL() + "/api/v1/fs/A/probe.txt").c_str());
        const bool ok = perform(200) >= 0;
        slowest = 0;
        slow = 0;
        return ok;
    }

    // The time of one request in ms, or -1 when it failed.
    double perform(long want)
    {
        const auto t0 = Clock::now();
        const CURLcode rc = curl_easy_perform(h);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        long status = 0, opened = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
        connects += opened;
        if (rc != CURLE_OK || status != want) {
            fprintf(stderr, "%s: request failed: %s, status %ld\n", label, curl_easy_strerror(rc),
                    status);
            return -1;
        }
        slowest = std::max(slowest, ms);
        slow += ms >= 30;
        return ms;
    }

    bool round(int reqs, const std::string &body)
    {
        std::vector<double> up, st;
        const std::string upload_url =
            srv->BaseURL() + "/api/v1/fs-content/ids/folder/" + folder_id;
        const std::string stat_url = srv->BaseURL() + "/api/v1/fs/A/probe.txt";
        for (int i = 0; i < reqs; i++, sent++) {
            curl_mime *mime = curl_mime_init(h);
            curl_mimepart *part = curl_mime_addpart(mime);
            curl_mime_name(part, "file");
            curl_mime_filename(part, ("new_" + std::to_string(sent) + ".txt").c_str());
            curl_mime_data(part, body.data(), body.size());
            curl_easy_setopt(h, CURLOPT_URL, upload_url.c_str());
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
            const double ms = perform(201);
            curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
            curl_mime_free(mime);
            if (ms < 0)
                return false;
            up.push_back(ms);

            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h, CURLOPT_URL, stat_url.c_str());
            const double sms = perform(200);
            if (sms < 0)
                return false;
            st.push_back(sms);
        }
        upload_ms.push_back(median(up));
        stat_ms.push_back(median(st));
        return true;
    }

    ~Side()
    {
        if (h)
            curl_easy_cleanup(h);
        curl_slist_free_all(hdrs);
        if (srv)
            srv->Stop();
    }
};

void print_spread(const char *what, const std::vector<double> &v)
{
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    printf("  %-28s min %7.3f  median %7.3f  max %7.3f\n", what, s.front(), s[s.size() / 2],
           s.back());
}

}  // namespace

int main(int argc, char **argv)
{
    const size_t files = argc > 1 ? (size_t)std::max(1, atoi(argv[1])) : 100000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
    const int reqs = argc > 3 ? std::max(1, atoi(argv[3])) : 300;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        Side empty("empty"), full("full");
        std::string err;
        if (!empty.start(0, &err) || !full.start(files, &err)) {
            fprintf(stderr, "cannot start a test server: %s\n", err.c_str());
            return 1;
        }
        const std::string body(4096, 'b');
        std::vector<double> up_ratio, stat_ratio;
        for (int r = 0; r < rounds; r++) {
            Side *first = r % 2 ? &full : &empty, *second = r % 2 ? &empty : &full;
            if (!first->round(reqs, body) || !second->round(reqs, body))
                return 1;
            up_ratio.push_back(full.upload_ms.back() / empty.upload_ms.back());
            stat_ratio.push_back(full.stat_ms.back() / empty.stat_ms.back());
        }
        printf("kept-alive requests, %d rounds of %d uploads and %d stats per server; "
               "ms per request (the rounds' medians):\n",
               rounds, reqs, reqs);
        print_spread("upload, empty server", empty.upload_ms);
        print_spread(("upload, " + std::to_string(files) + " files").c_str(), full.upload_ms);
        print_spread("stat, empty server", empty.stat_ms);
        print_spread(("stat, " + std::to_string(files) + " files").c_str(), full.stat_ms);
        print_spread("upload full / empty", up_ratio);
        print_spread("stat full / empty", stat_ratio);
        printf("  slowest single request: empty %.3f ms, full %.3f ms; of 30 ms or more: "
               "empty %ld, full %ld of %ld each\n",
               empty.slowest, full.slowest, empty.slow, full.slow, 2L * rounds * reqs);
        printf("  connections opened: empty %ld, full %ld (1 each when kept alive)\n",
               empty.connects, full.connects);
    }
    curl_global_cleanup();
    return 0;
}
