// hvpendingstore DIR N: writes a store whose cloud log holds N uploads that
// never reached the cloud (after the CREATE_FOLDER of their folder), for
// measuring hvrecover_old -flush at scale.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hv_samplestore.h"

int main(int argc, char **argv)
{
    char *end = nullptr;
    const unsigned long long n = argc == 3 ? strtoull(argv[2], &end, 10) : 0;
    if (argc != 3 || end == argv[2] || *end != '\0' || argv[2][0] == '-') {
        fprintf(stderr, "usage: %s DIR N   (DIR must not exist or be empty; N uploads)\n", argv[0]);
        return EINVAL;
    }
    std::string why;
    if (int err = hvsamplestore::write_pending_store(argv[1], n, &why)) {
        fprintf(stderr, "%s: cannot write the store: %s\n", argv[0], why.c_str());
        return err;
    }
    printf("Store in %s: %llu pending uploads into %s\n", argv[1], n,
           hvsamplestore::pending_folder().c_str());
    return 0;
}
