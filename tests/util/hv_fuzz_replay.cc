/*
 * Picks one of three modes from the command line: write the seeds to a folder, run the target on
 * the given files, or, with no arguments, run it on each seed and its damaged copies. A file that
 * can't be opened ends the run with 1. The target's own return value is ignored and does not
 * change the exit status.
 */
#include "hv_fuzz_replay.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace hvtest {

namespace {

bool read_bytes(const std::string &path, FuzzBytes &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

std::vector<std::string> inputs_of(const char *arg)
{
    std::vector<std::string> files;
    struct stat st;
    if (stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(arg)) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    files.push_back(std::string(arg) + "/" + e->d_name);
            closedir(d);
        }
    } else {
        // A path that stat can't find is kept too, so that the caller reports it as unreadable.
        files.push_back(arg);
    }
    return files;
}

}  // namespace

int fuzz_replay_main(int argc, char **argv, const FuzzReplay &r)
{
    if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0) {
        for (const auto &[name, img] : r.seeds) {
            std::ofstream f(std::string(argv[2]) + "/" + name, std::ios::binary);
            f.write((const char *)img.data(), (std::streamsize)img.size());
            if (!f) {
                fprintf(stderr, "cannot write %s/%s\n", argv[2], name.c_str());
                return 1;
            }
        }
        return 0;
    }
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            for (const std::string &f : inputs_of(argv[i])) {
                FuzzBytes b;
                if (!read_bytes(f, b)) {
                    fprintf(stderr, "cannot read %s\n", f.c_str());
                    return 1;
                }
                r.run(b);
            }
        }
        return 0;
    }
    std::mt19937 rng(r.rng_seed);
    size_t runs = 0;
    for (const auto &[name, img] : r.seeds) {
        r.run(img);
        runs++;
        for (int k = 0; k < r.copies; k++) {
            // Each copy starts from the intact seed, so damage does not add up, while rng runs on
            // across copies and seeds. Two seeds with 40 copies each make 82 runs.
            FuzzBytes b = img;
            r.damage(b, rng, k);
            r.run(b);
            runs++;
        }
    }
    fprintf(stderr, "%zu inputs run\n", runs);
    return 0;
}

}  // namespace hvtest
