// The driver behind every fuzz target's replay program: runs the target over
// its seed inputs and over damaged copies of them (deterministic, so a CI
// failure repeats), or over files and folders named on the command line.
// "--write-seeds DIR" writes the seeds into DIR as a corpus for libFuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace hvtest {

using FuzzBytes = std::vector<uint8_t>;
using FuzzSeed = std::pair<std::string, FuzzBytes>;

struct FuzzReplay {
    std::vector<FuzzSeed> seeds;
    std::function<int(const FuzzBytes &)> run;  // the target's entry point
    // Damages copy number k of a seed in a way that suits the format.
    std::function<void(FuzzBytes &, std::mt19937 &, int k)> damage;
    int copies = 40;
    unsigned rng_seed = 1;
};

int fuzz_replay_main(int argc, char **argv, const FuzzReplay &r);

}  // namespace hvtest
