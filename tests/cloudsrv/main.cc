// hvcloudsrv: the local test server of the cloud file service, for a person
// or a demo. It listens on 127.0.0.1 only and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudsrv.h"

namespace {

// Only prints; main picks the exit status, 2 for a bad command line against 1 for a server that
// did not start.
void usage()
{
    fprintf(stderr, "usage: hvcloudsrv [--port N] [--dir D] [--plain] [--no-auth] [--max-body B]\n"
                    "                  [--request-log FILE]\n"
                    "  --port N   listen on 127.0.0.1:N (default: a free port)\n"
                    "  --dir D    keep the test CA and server certificate in D (default: a\n"
                    "             temporary folder, removed at exit)\n"
                    "  --plain    plain HTTP instead of HTTPS (for debugging only)\n"
                    "  --no-auth  answer requests without an Authorization header too\n"
                    "  --max-body B  answer 413 to a request body over B bytes (default 256 MiB)\n"
                    "  --request-log FILE  write one line per request into FILE: method, path,\n"
                    "             status and request body size (never a header value)\n");
}

}  // namespace

int main(int argc, char **argv)
{
    cloudsrv::Options opts;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Drops one of two leading dashes, so "--port" and "-port" both compare equal to "-port"
        // below.
        if (a.rfind("--", 0) == 0)
            a = a.substr(1);
        // An option that needs a value is matched only when one follows; as the last argument it
        // falls through to the usage text.
        if (a == "-port" && i + 1 < argc) {
            opts.port = atoi(argv[++i]);
        } else if (a == "-dir" && i + 1 < argc) {
            opts.dir = argv[++i];
        } else if (a == "-request-log" && i + 1 < argc) {
            opts.request_log = argv[++i];
        } else if (a == "-plain") {
            opts.tls = false;
        } else if (a == "-no-auth") {
            opts.require_auth = false;
        } else if (a == "-max-body" && i + 1 < argc) {
            char *end = nullptr;
            const unsigned long long b = strtoull(argv[++i], &end, 10);
            // The whole argument must be a number: "10M" stops the conversion at "M" and is
            // refused, and so is 0.
            if (!end || *end || b == 0) {
                usage();
                return 2;
            }
            opts.limits.max_body = b;
        } else {
            usage();
            return 2;
        }
    }
    // Wait for the end signals synchronously; block them before any thread
    // starts so that every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A signal that arrives while the server is still starting stays pending, and sigwait picks it
    // up afterwards, so an early Ctrl-C still ends in Stop.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::string err;
    auto srv = cloudsrv::CloudServer::Start(opts, &err);
    if (!srv) {
        fprintf(stderr, "hvcloudsrv: %s\n", err.c_str());
        return 1;
    }
    // With the default free port, this line is how the user learns which port was chosen.
    printf("hvcloudsrv: listening on %s\n", srv->BaseURL().c_str());
    if (opts.tls)
        printf("hvcloudsrv: CA certificate %s\n", srv->CAFile().c_str());
    // Output to a pipe or file is buffered in blocks; without the flush a script waiting for the
    // address would see nothing while the server runs.
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    srv->Stop();
    return 0;
}
