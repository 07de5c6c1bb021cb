// Fuzz target of the message protocol: the bytes are one message as the
// server reads it (header, then hdr_len - 72 more bytes into a zeroed
// buffer). A message that passes the header, length and string checks runs
// through its request logger at debug level 2, as the server would log it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hvv_log.h"
#include "hvv_server.h"
#include "ov_logging_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = [] {
        FILE *f = fopen("/dev/null", "w");
        ov_logfp = f;
        ov_logfunc = nullptr;
        return f;
    }();
    (void)sink;
    if (size < HVV_MSGHDR_SIZE)
        return 0;
    std::vector<uint8_t> buf(HVV_MSG_MAX + 1, 0);
    memcpy(buf.data(), data, HVV_MSGHDR_SIZE);
    hvv_msg_t *msg = (hvv_msg_t *)buf.data();
    if (!hvv_hdr_ok(&msg->msg_hdr))
        return 0;
    // The server waits for hdr_len bytes; a shorter input is what arrived
    // before the client went away, so it is never dispatched.
    if (size < msg->msg_hdr.hdr_len)
        return 0;
    memcpy(buf.data(), data, msg->msg_hdr.hdr_len);
    if (hvv_check_msg(msg) != 0)
        return 0;
    // The processor gets a copy of exactly the message and the op area.
    size_t copy =
        (msg->msg_hdr.hdr_len > HVV_PAYLOAD_OFF ? msg->msg_hdr.hdr_len : HVV_PAYLOAD_OFF) + 1;
    std::vector<uint8_t> job(copy, 0);
    memcpy(job.data(), buf.data(), msg->msg_hdr.hdr_len);
    static vfs_handle_t vh{};
    ov_s32 saved = ov_debug;
    ov_debug = HVV_DBG_REQUEST;
    const hvv_ops_t &op = hvvops[msg->msg_hdr.hdr_opcode];
    if (op.op_log_request)
        op.op_log_request(&vh, (hvv_msg_t *)job.data());
    ov_debug = saved;
    return 0;
}
