// The client side of the wire: a byte stream from the server, parsed as the
// libraries do, replies and data words decoded.
#include "codes.h"
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace ovix::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    uint64_t words = 0;
    while (at < size) {
        Message m;
        const ParseResult r = ParseMessage(Direction::kToClient, data + at, size - at, &m);
        if (r != ParseResult::kOk)
            break;
        if (m.size > size - at || m.length > kMaxPayload)
            std::abort();
        if (m.type == kData) {
            const size_t n = (m.length - kDataHeadSize) / 4;
            for (size_t i = 0; i < n; ++i) {
                const uint32_t w = Get32(m.payload + kDataHeadSize + 4 * i);
                const int32_t v = WordValueOf(w);
                if (v < kMinCode || v > kMaxCode || MakeWord(WordTagOf(w), WordChannelOf(w), v) != w)
                    std::abort();
                words += 1;
            }
        } else if (m.type == kBye) {
            if (int32_t(Get32(m.payload)) >= 0)
                std::abort();
        } else {
            const int32_t status = ReplyStatus(m);
            if (status == kOk && m.type == (kGetConfig | kReplyBit)) {
                DecodeInfo(ReplyBody(m));
                ValidateAdc(DecodeAdc(ReplyBody(m) + kModuleInfoSize));
            }
            if (status != kOk && m.length != 4)
                std::abort();
            CodeText(status);
        }
        at += m.size;
    }
    return words > size ? 1 : 0;
}
