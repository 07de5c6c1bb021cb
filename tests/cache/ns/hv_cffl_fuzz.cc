// Fuzz target: arbitrary bytes as a folder-list file. The bytes are read the
// way the engine reads a list, header only and whole; the non-aborting check
// decides whether the list may be walked, and only lists it accepts go on
// to the walks, searches, printers and record copies. Built as a libFuzzer
// target with HV_FUZZ (clang), and into a replay program that runs it over
// seed lists in every build.
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DHV_FUZZ=ON -DHV_SANITIZE=ON
//   cmake --build build/fuzz --target hv_cffl_fuzz hv_cffl_fuzz_replay
//   build/fuzz/tests/cache/ns/hv_cffl_fuzz_replay --write-seeds seeds
//   build/fuzz/tests/cache/ns/hv_cffl_fuzz -max_total_time=60 corpus seeds
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hv_cffl_api.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

void exercise(const cfs_cffl_t *cf)
{
    int n = 0;
    for (cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p), n++) {
        // Names and ids as found, and a name that matches nothing.
        hv_cffl_find_byname(cf, p->mp_name, n % 2);
        hv_cffl_find_byid(cf, &p->mp_id);
        if (n < 4) {
            if (cfs_path_t *c = hv_cfp_clone(p, n % 2)) {
                ov_free(c);
            }
            hv_print_cffl_finfo(cf, p->mp_name);
            hv_print_cffl_ffinfo(cf, p->mp_name, 1, 1, 1);
        }
    }
    hv_cffl_find_byname(cf, "\xff no such name", 1);
    hv_print_cffl(cf, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        ov_logfp = fopen("/dev/null", "w");                   // every failed read logs a line
        return freopen("/dev/null", "w", stdout) != nullptr;  // the record printers
    }();
    (void)quiet;

    int fd = memfd_create("hv-cffl-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0)
            break;
        done += (size_t)w;
    }

    lseek(fd, 0, SEEK_SET);
    if (cfs_cffl_t *hdr = hv_fread_cffl(fd, 4096, 0)) {
        // A header-only image may never be walked: the check must say so
        // whenever the header promises records.
        if (hdr->cf_size > HV_CFFL_HBSIZE && hv_cffl_check(hdr, HV_CFFL_HBSIZE, nullptr) == 0)
            __builtin_trap();
        hv_free_cffl(&hdr);
    }

    lseek(fd, 0, SEEK_SET);
    cfs_cffl_t *cf = hv_fread_cffl(fd, 4096, 1);
    close(fd);
    if (!cf)
        return 0;
    ov_u64 bufsize = cf->cf_size < HV_CFFL_HBSIZE ? HV_CFFL_HBSIZE : cf->cf_size;
    if (hv_cffl_check(cf, bufsize, nullptr) == 0)
        exercise(cf);
    hv_free_cffl(&cf);
    return 0;
}
