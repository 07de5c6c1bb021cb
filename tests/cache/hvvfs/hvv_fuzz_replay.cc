// Runs the message fuzz target over one seed message per opcode and over
// damaged copies of them, without libFuzzer. "--write-seeds DIR" writes the
// seeds as a corpus for the libFuzzer build.
#include <random>
#include <string>

#include "hv_fuzz_replay.h"
#include "hvv_testclient.h"

// Passes hvtest::fuzz_replay_main the seeds, a wrapper that calls the target on a byte vector, and
// a function that damages a vector in place. Each seed starts as a plain message for its opcode,
// and the switch then gives it a payload, length or op area. The damage depends on the random
// generator and on k.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using hvtest::FuzzBytes;

std::vector<hvtest::FuzzSeed> seeds()
{
    std::vector<hvtest::FuzzSeed> out;
    for (ov_u32 op = 0; op < HVV_NOPS; op++) {
        hvvtest::Msg m(op, (ov_u8)op);
        hv_cfs_id_fill(&m.m.msg_hdr.hdr_drvid, 0x1234, op);
        switch (op) {
        case HVV_OP_CONNECT: m = hvvtest::connect_msg(100, "/share/docs"); break;
        case HVV_OP_RENAMEAT: {
            // The array is 5 + 1 + 5 + 1 = 12 bytes: hdr_len counts both NULs, the two name
            // lengths do not.
            const char p[] = "src/a\0dst/b";
            memcpy(m.m.msg_payload, p, sizeof(p));
            m.m.msg_op.renameat.rename_msg_slen = 5;
            m.m.msg_op.renameat.rename_msg_dlen = 5;
            m.m.msg_hdr.hdr_len = HVV_PAYLOAD_OFF + sizeof(p);
            break;
        }
        case HVV_OP_OPENAT:
        case HVV_OP_CHDIR:
        case HVV_OP_STAT:
        case HVV_OP_MKDIRAT:
        case HVV_OP_UNLINKAT:
        case HVV_OP_FSETXATTR:
        case HVV_OP_FGETXATTR:
        case HVV_OP_FREMOVEXATTR: m.payload("dir/name \xc3\xa9"); break;
        case HVV_OP_GET_VERSION:
        case HVV_OP_DISCONNECT: m.m.msg_hdr.hdr_len = HVV_MSGHDR_SIZE; break;
        default: memset(&m.m.msg_op, 0x5a, 200); break;
        }
        out.emplace_back("op-" + std::to_string(op), m.bytes());
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    hvtest::FuzzReplay r;
    r.seeds = seeds();
    r.run = [](const FuzzBytes &b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); };
    r.copies = 200;
    r.rng_seed = 20261216;
    r.damage = [](FuzzBytes &b, std::mt19937 &rng, int k) {
        static const size_t fields[] = {0, 4, 5, 72, 76, 80, 592, 593};
        int changes = 1 + (int)(rng() % 3);
        for (int c = 0; c < changes; c++) {
            size_t at = rng() % 2 ? fields[rng() % 8] : rng() % b.size();
            // A listed offset can lie past a short message, such as 592 in one that is only a
            // header.
            if (at < b.size())
                b[at] = (uint8_t)rng();
        }
        if (k % 7 == 3) {  // a payload that runs to the end without its NUL
            b.resize(HVV_MSG_MAX, 'q');
            // Without the new length the target would stop copying at the old one and miss the
            // added bytes.
            uint32_t len = HVV_MSG_MAX;
            memcpy(&b[4], &len, 4);
        }
        // Runs last, so at k = 59 the message announces HVV_MSG_MAX bytes but is cut shorter,
        // possibly to nothing.
        if (k % 10 == 9)
            b.resize(rng() % b.size());
    };
    return hvtest::fuzz_replay_main(argc, argv, r);
}
