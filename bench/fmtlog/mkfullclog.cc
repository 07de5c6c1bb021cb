// mkfullclog PATH: writes a full 128 MiB cloud log, for timing the dump
// program from the command line against other tools.
#include <cstdio>
#include <cstring>

#include "full_clog.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s path\n", argv[0]);
        return 22;
    }
    int err = fmtbench::write_full_clog(argv[1]);
    if (err)
        fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], strerror(err));
    return err;
}
