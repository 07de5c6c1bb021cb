// The dump program's speed on a full 128 MiB cloud log: the logical dump
// through the library into /dev/null, beside one careful pass over the same
// file (read in 128 KiB blocks and digested with MD5, what md5sum does) as
// the yardstick. The goal is at most 1.5 times the yardstick's time.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "full_clog.h"
#include "hv_fmtlog.h"
#include "scratch_file.h"

namespace {

const std::string &clog_path()
{
    static fmtbench::ScratchFile f("hvfmtlog-bench-clog");
    static bool made = [] { return fmtbench::write_full_clog(f.path()) == 0; }();
    if (!made)
        abort();
    return f.path();
}

void BM_LogicalDumpToDevNull(benchmark::State &state)
{
    const std::string &path = clog_path();
    FILE *null = fopen("/dev/null", "w");
    setvbuf(null, nullptr, _IOFBF, 256 * 1024);
    for (auto _ : state) {
        hv_jlogread_t *jlr = hvj_open(path.c_str(), HV_JOURNAL_TYPE_DETECT);
        if (!jlr) {
            state.SkipWithError("cannot open the journal");
            break;
        }
        hvfmt::Out out(null);
        int rc = hvfmtlog_dump_logical(jlr, out);
        hvj_close(jlr);
        if (rc || out.error()) {
            state.SkipWithError("dump failed");
            break;
        }
    }
    fclose(null);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)HV_CLOG_DEFAULT_LEN);
}
BENCHMARK(BM_LogicalDumpToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5PassYardstick(benchmark::State &state)
{
    const std::string &path = clog_path();
    std::vector<unsigned char> buf(128 * 1024);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            EVP_DigestUpdate(ctx, buf.data(), (size_t)n);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        close(fd);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)HV_CLOG_DEFAULT_LEN);
}
BENCHMARK(BM_Md5PassYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
