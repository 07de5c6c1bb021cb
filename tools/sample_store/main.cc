// hvsamplestore DIR: writes a small store whose journals hold operations
// that never reached the cloud, for the demo of hvrecover_old -flush.
#include <cstdio>
#include <string>

#include "hv_samplestore.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR   (DIR must not exist or be empty)\n", argv[0]);
        return 22;
    }
    std::string why;
    if (int err = hvsamplestore::write_store(argv[1], &why)) {
        fprintf(stderr, "%s: cannot write the sample store: %s\n", argv[0], why.c_str());
        return err;
    }
    printf("Sample store in %s: journals mdfs/ulog and mdfs/clog\n", argv[1]);
    for (const hvsamplestore::Upload &u : hvsamplestore::uploads())
        printf("  data of %-20s %s (%zu bytes)\n", u.cloud_path.c_str(), u.data_file.c_str(),
               u.bytes.size());
    return 0;
}
