// Runs the journal fuzz target without libFuzzer over the images of the
// journal image writer, each also with a few damaged copies.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hv_fuzz_replay.h"
#include "hv_jimage.h"
#include "hvjlr_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using hvjimage::Bytes;
using hvjlrtest::seeds;

}  // namespace

int main(int argc, char **argv)
{
    hvtest::FuzzReplay r;
    r.seeds = seeds();
    r.run = [](const Bytes &b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); };
    r.copies = 40;
    r.rng_seed = 20240601;
    // Bytes of sector headers and payloads changed, and now and then a cut
    // tail.
    r.damage = [](Bytes &b, std::mt19937 &rng, int k) {
        int changes = 1 + (int)(rng() % 4);
        for (int c = 0; c < changes; c++) {
            size_t sect = rng() % (b.size() / 4096);
            size_t at = sect * 4096 + (rng() % 2 ? rng() % 64 : rng() % 4096);
            b[at] = (ov_u8)rng();
        }
        if (k % 10 == 9)
            b.resize(b.size() - 1 - rng() % 4096);
    };
    return hvtest::fuzz_replay_main(argc, argv, r);
}
