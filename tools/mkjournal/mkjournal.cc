// mkjournal: writes a small sample store's user log and cloud log (the same
// bytes every time) into a folder, for demos and the dump program's tests.
//
//   mkjournal [-u ulog_sectors] [-c clog_sectors] folder
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_jimage.h"

static int usage(const char *prog)
{
    fprintf(stderr, "Usage: %s [-u ulog_sectors] [-c clog_sectors] folder\n", prog);
    return 22;
}

static bool parse_count(const char *s, ov_u64 *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || !end || *end || v < 16 || v > (1ULL << 20))
        return false;
    *out = v;
    return true;
}

int main(int argc, char **argv)
{
    hvjimage::SampleOpt opt;
    int c;
    while ((c = getopt(argc, argv, "u:c:")) != -1) {
        switch (c) {
        case 'u':
            if (!parse_count(optarg, &opt.ulog_sectors))
                return usage(argv[0]);
            break;
        case 'c':
            if (!parse_count(optarg, &opt.clog_sectors))
                return usage(argv[0]);
            break;
        default: return usage(argv[0]);
        }
    }
    if (optind != argc - 1)
        return usage(argv[0]);
    int err = hvjimage::write_sample(argv[optind], opt);
    if (err) {
        fprintf(stderr, "%s: cannot write the journals into %s: %s\n", argv[0], argv[optind],
                strerror(err));
        return err;
    }
    return 0;
}
