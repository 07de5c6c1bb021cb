// Fuzz target: arbitrary bytes as a journal file, gathered by the start-up
// replay once as the cloud log beside a small user log and once as the user
// log beside a small cloud log (whose gather then reads the user log's
// summary and txid map). The gather must stay inside its buffers and end.
// Built as a libFuzzer target with HV_FUZZ (clang), and into a replay program
// that runs it over the journal reader's seed images in every build.
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DHV_FUZZ=ON -DHV_SANITIZE=ON
//   cmake --build build/fuzz --target hv_rgather_fuzz hv_rgather_fuzz_replay
//   build/fuzz/tests/cache/replay/hv_rgather_fuzz_replay --write-seeds seeds
//   build/fuzz/tests/cache/replay/hv_rgather_fuzz -max_total_time=60 -max_len=262144 corpus seeds
//
// The bytes are made an image the journal's open accepts for a replay (a
// whole number of sectors, a header of a readable version whose length is
// the file's and whose initial id is valid): the open refuses anything else
// with a FATAL stop before any gather runs. As the user log, first sectors
// of PUSHDONE records become DONE records: no user-log writer makes one, and
// the gather stops on it by assertion.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jwrite.h"
#include "hv_replay.h"
#include "hv_uclog.h"
#include "ov_logging_common.h"

namespace {

constexpr ov_size S = HV_JOURNAL_SECTSZ;
constexpr ov_size kMaxSectors = 64;

int memfile(const std::vector<ov_u8> &img)
{
    int fd = memfd_create("hv-rgather-fuzz", MFD_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < img.size()) {
        ssize_t n = write(fd, img.data() + done, img.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return fd;
}

hv_journal_t *open_journal(const std::vector<ov_u8> &img, bool ulog)
{
    int fd = memfile(img);
    if (fd < 0)
        return nullptr;
    hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
    hv_journal_default_cfgs(cfgs);
    hv_jcfg_t cfg = cfgs[ulog ? HV_JOURNAL_ULOG : HV_JOURNAL_CLOG];
    cfg.jcfg_len = img.size();
    int replay = 1, err = 0;
    hv_journal_t *j = hv_journal_init(fd, S, &cfg, &replay, &err);
    if (j == nullptr)
        close(fd);
    return j;
}

// The bytes as a journal image of the kind given.
std::vector<ov_u8> as_image(const uint8_t *data, size_t size, bool ulog)
{
    size_t nsect = std::max<size_t>((size + S - 1) / S, 2);
    std::vector<ov_u8> img(nsect * S, 0);
    memcpy(img.data(), data, size);
    hv_jhdr_t h;
    memcpy(&h, img.data(), sizeof(h));
    h.hdr_magic = ulog ? HV_ULOG_HDR_MAGIC : HV_CLOG_HDR_MAGIC;
    h.hdr_len = img.size();
    if (h.hdr_ver < HV_JHDR_MIN_VERSION)
        h.hdr_ver = HV_JHDR_VERSION;
    if (h.hdr_itxid < HV_JOURNAL_INITIAL_TXID)
        h.hdr_itxid = HV_JOURNAL_INITIAL_TXID;
    memcpy(img.data(), &h, sizeof(h));
    if (ulog) {
        for (size_t p = S; p < img.size(); p += S) {
            hv_jrechdr_t rh;
            memcpy(&rh, img.data() + p, sizeof(rh));
            ov_u32 typ;
            memcpy(&typ, img.data() + p + HV_JRECHDR_SIZE, sizeof(typ));
            if (rh.rhdr_seq == 0 && typ == HV_LOG_PUSHDONE) {
                typ = HV_LOG_DONE;
                memcpy(img.data() + p + HV_JRECHDR_SIZE, &typ, sizeof(typ));
            }
        }
    }
    return img;
}

// A small journal of the other kind, with records the input may name.
struct Partners {
    std::vector<ov_u8> ulog, clog;
    Partners()
    {
        hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 8), c(HV_JOURNAL_TYPE_CLOG, 8);
        hvjimage::make_sample(u, c);
        ulog = u.image();
        clog = c.image();
    }
};

void gather(const std::vector<ov_u8> &uimg, const std::vector<ov_u8> &cimg)
{
    hv_journal_t *ul = open_journal(uimg, true);
    hv_journal_t *cl = open_journal(cimg, false);
    hv_jrctx_t *r = nullptr;
    if (ul != nullptr && cl != nullptr && hv_journal_replay_init(&r, ul, cl, S) == 0) {
        hv_gctx->hvt_rctxp = r;
        if (hv_journal_replay_gather_ulog(r) == 0 && hv_journal_replay_gather_clog(r) == 0) {
            // What the start-up asks of the summaries.
            for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
                const hv_jdata_t &jd = r->jrc_jd[i];
                hv_journal_replay_get_unpushed(&jd);
                hv_journal_replay_txsectmap_getsect(&jd, jd.jd_ytx_id);
                hv_journal_replay_txsectmap_getsect(&jd, jd.jd_cutx_id);
            }
        }
        hv_journal_replay_deinit(r);
    }
    hv_journal_do_deinit(ul);
    hv_journal_do_deinit(cl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        ov_logfp = fopen("/dev/null", "w");  // every damaged record is logged
        hv_ctx_t *c = hv_ctx_alloc();
        c->hvt_sectsz = S;
        return true;
    }();
    (void)ready;
    static const Partners partners;
    if (size > kMaxSectors * S)
        return 0;
    gather(partners.ulog, as_image(data, size, false));
    gather(as_image(data, size, true), partners.clog);
    return 0;
}
