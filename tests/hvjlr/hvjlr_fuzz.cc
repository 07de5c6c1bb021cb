// Fuzz target: arbitrary bytes as a journal file, through every walk, search
// and rendering of the reader. Built as a libFuzzer target with HV_FUZZ
// (clang), and into a replay program that runs it over seed images in every
// build.
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DHV_FUZZ=ON -DHV_SANITIZE=ON
//   cmake --build build/fuzz --target hvjlr_fuzz hvjlr_fuzz_replay
//   build/fuzz/tests/hvjlr/hvjlr_fuzz_replay --write-seeds seeds
//   build/fuzz/tests/hvjlr/hvjlr_fuzz -max_total_time=60 -max_len=131072 corpus seeds
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hv_jimage.h"
#include "hv_jlr.h"
#include "ov_logging_common.h"

namespace {

// An anonymous in-memory file holding `data`, named by its /proc path.
class MemFile {
public:
    MemFile(const void *data, size_t size) : fd_(memfd_create("hvjlr-fuzz", MFD_CLOEXEC))
    {
        size_t done = 0;
        while (fd_ >= 0 && done < size) {
            ssize_t n = write(fd_, (const char *)data + done, size - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    const char *path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

void render(hv_jlogread_t *jlr)
{
    static char big[HVJ_BUFSZ];
    static char small[160];
    hvj_get_jrec_json(jlr, big, sizeof(big));
    hvj_get_jrec_json(jlr, small, sizeof(small));
}

void walk(hv_jlogread_t *jlr, hvj_iter_type type, ov_off off)
{
    hv_jlogiter_t *jit = hvj_iter_open(jlr, type, off);
    while (hvj_iter_next(jit))
        render(jlr);
    hvj_iter_close(jit);
}

void exercise(const char *path, ov_off seek_to, hv_jlogread_t *other)
{
    hv_jlogread_t *jlr = hvj_open(path, HV_JOURNAL_TYPE_DETECT);
    if (!jlr)
        return;
    walk(jlr, HVJ_ITER_REC_RAW, 0);
    walk(jlr, HVJ_ITER_REC_RAW, seek_to);
    walk(jlr, HVJ_ITER_REC_LOGICAL, 0);
    walk(jlr, HVJ_ITER_TX_LOGICAL, 0);

    if (hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_REC_LOGICAL, 0)) {
        ov_off off = 0;
        if (hvj_get_youngest_released(jit, &off))
            render(jlr);
        while (hvj_iter_next(jit))
            render(jlr);
        hvj_iter_close(jit);
    }
    if (hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_REC_LOGICAL, 0)) {
        for (hv_jrechdr_t *r = hvj_get_oldest_unpushed(jit); r; r = hvj_iter_next(jit))
            render(jlr);
        hvj_iter_close(jit);
    }
    if (hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_TX_LOGICAL, 0)) {
        hvj_iter_seek(jit, seek_to);
        while (hvj_iter_next(jit))
            render(jlr);
        hvj_iter_close(jit);
    }
    ov_u64 id = 0;
    hvj_get_youngest_pushed(jlr, &id);
    if (other) {
        if (jlr->jlr_jtype == HV_JOURNAL_TYPE_ULOG)
            hvj_get_youngest_usertx(jlr, other);
        else
            hvj_get_youngest_usertx(other, jlr);
    }
    hvj_close(jlr);
}

// A small valid journal of each kind to pair with the input in the
// youngest-user-transaction search.
struct Partners {
    std::vector<ov_u8> ulog, clog;
    Partners()
    {
        hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 4), c(HV_JOURNAL_TYPE_CLOG, 4);
        hvjimage::Op op;
        op.path = "/x";
        u.add_op(op);
        c.add_op(op);
        ulog = u.image();
        clog = c.image();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *devnull = [] {
        FILE *f = fopen("/dev/null", "w");
        ov_logfp = f;  // the reader logs every damaged record it meets
        return f;
    }();
    (void)devnull;
    static const Partners partners;

    ov_off seek_to = 0;
    if (size >= 64)
        memcpy(&seek_to, data + 56, sizeof(seek_to));

    // The bytes as they are: the open's checks.
    {
        MemFile f(data, size);
        exercise(f.path(), seek_to, nullptr);
    }
    // The same bytes made a whole number of sectors with a header that
    // matches the file, so that the walks see the rest.
    if (size >= HVJ_SECTSZ && size <= 64 * HVJ_SECTSZ) {
        std::vector<ov_u8> img(data, data + size);
        img.resize((size + HVJ_SECTSZ - 1) / HVJ_SECTSZ * HVJ_SECTSZ);
        hv_jhdr_t h;
        memcpy(&h, img.data(), sizeof(h));
        bool ulog = h.hdr_magic != HV_CLOG_HDR_MAGIC;
        h.hdr_magic = ulog ? HV_ULOG_HDR_MAGIC : HV_CLOG_HDR_MAGIC;
        h.hdr_len = img.size();
        if (h.hdr_ver < HV_JHDR_MIN_VERSION)
            h.hdr_ver = HV_JHDR_VERSION;
        memcpy(img.data(), &h, sizeof(h));
        MemFile f(img.data(), img.size());
        const std::vector<ov_u8> &pimg = ulog ? partners.clog : partners.ulog;
        MemFile pf(pimg.data(), pimg.size());
        hv_jlogread_t *other = hvj_open(pf.path(), HV_JOURNAL_TYPE_DETECT);
        exercise(f.path(), seek_to, other);
        hvj_close(other);
    }
    return 0;
}
