// Runs the gather fuzz target without libFuzzer over the journal reader's
// seed images, each also with bit-flipped and truncated copies.
#include <cstdint>
#include <random>

#include "hv_fuzz_replay.h"
#include "hvjlr_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    hvtest::FuzzReplay r;
    r.seeds = hvjlrtest::seeds();
    r.run = [](const hvtest::FuzzBytes &b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); };
    r.copies = 60;
    r.rng_seed = 20261216;
    // Flipped bits, mostly in sector headers and record types, where the
    // gather looks; every fourth copy also loses part of its tail.
    r.damage = [](hvtest::FuzzBytes &b, std::mt19937 &rng, int k) {
        int flips = 1 + (int)(rng() % 6);
        for (int f = 0; f < flips; f++) {
            size_t sect = rng() % (b.size() / 4096);
            size_t at = sect * 4096 + (rng() % 4 != 0 ? rng() % 64 : rng() % 4096);
            b[at] ^= (uint8_t)(1u << (rng() % 8));
        }
        if (k % 4 == 3)
            b.resize(b.size() - 1 - rng() % (b.size() / 2));
    };
    return hvtest::fuzz_replay_main(argc, argv, r);
}
