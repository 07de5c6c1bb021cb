// Runs the folder-list fuzz target over seed lists, without libFuzzer: the
// lists of the image writer (made here), each also with deterministic byte
// changes, and any files or folders named on the command line.
// "--write-seeds DIR" writes the seed lists into DIR instead, as a corpus
// for the libFuzzer build.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hv_cfflimage.h"
#include "hv_fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using hvcfflimage::Bytes;
using hvcfflimage::List;
using hvcfflimage::Record;

std::vector<std::pair<std::string, Bytes>> seeds()
{
    std::vector<std::pair<std::string, Bytes>> out;
    List sample;
    sample.name = "Projects";
    sample.fid = hvcfflimage::cloud_id(1);
    sample.rtime = {1700000000, 1};
    sample.etag = "etag";
    sample.records = {hvcfflimage::dir("Sub", 10), hvcfflimage::file("Report", 20, 1234),
                      hvcfflimage::file("notes.txt", 30, 5)};
    out.emplace_back("sample", sample.image());

    List tables = sample;
    tables.hash_tables = true;
    out.emplace_back("hash-tables", tables.image());

    List empty;
    empty.name = "/";
    empty.fid = hvcfflimage::cloud_id(2);
    out.emplace_back("empty", empty.image());

    for (uint64_t v : {1, 2}) {
        List old = sample;
        old.version = v;
        old.cfpoff = 4096;  // ignored by these versions
        out.emplace_back("version-" + std::to_string(v), old.image());
    }

    List lf = sample;
    lf.name = "lost+found";
    lf.fid = hvcfflimage::local_id(3);
    lf.cfpoff = 1 << 20;  // ignored for the lost+found root
    out.emplace_back("lostfound", lf.image());

    List names;
    names.flags = HV_CFFL_LOCAL | HV_CFFL_EXTENDED;
    names.fid = hvcfflimage::local_id(4);
    Record hidden = hvcfflimage::file("Dup", 40);
    hidden.flags |= HV_CFP_HIDDEN | HV_CFP_ST_DCFS;
    Record odd = hvcfflimage::file("odd length", 41);
    odd.reclen = 381;  // records from the cloud need not be multiples of 8
    names.records = {hidden, hvcfflimage::file("dup", 42), odd,
                     hvcfflimage::dir(std::string(244, 'L'), 43),
                     hvcfflimage::file("\xc3\x84rger \xe2\x82\xac", 44)};
    out.emplace_back("names", names.image());
    return out;
}

// Offsets worth changing: header fields and the fixed fields of records.
size_t pick_offset(std::mt19937 &rng, size_t size)
{
    static const size_t header[] = {0, 8, 16, 20, 56, 57, 136, 144, 145, 768};
    switch (rng() % 3) {
    case 0: return header[rng() % (sizeof(header) / sizeof(header[0]))];
    case 1: {
        size_t rec = 1024 + rng() % (size > 1024 ? size - 1024 : 1);
        return rec - rec % 8 + (rng() % 2 ? 56 : 0);  // a length, or a flag word
    }
    default: return rng() % size;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    hvtest::FuzzReplay r;
    r.seeds = seeds();
    r.run = [](const Bytes &b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); };
    r.copies = 200;
    r.rng_seed = 20240714;
    r.damage = [](Bytes &b, std::mt19937 &rng, int k) {
        int changes = 1 + (int)(rng() % 3);
        for (int c = 0; c < changes; c++) {
            size_t at = pick_offset(rng, b.size());
            if (at < b.size())
                b[at] = (uint8_t)rng();
        }
        if (k % 10 == 9)
            b.resize(rng() % b.size());
    };
    return hvtest::fuzz_replay_main(argc, argv, r);
}
