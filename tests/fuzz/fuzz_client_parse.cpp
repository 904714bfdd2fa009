// The client side of the wire: a byte stream from the server, parsed as the
// libraries do, replies and data words decoded.
#include "codes.h"
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace ovix::wire;

namespace {

// What the parser took, the encoders must build again byte for byte.
void CheckRebuilt(const Message &m, const uint8_t *bytes)
{
    // The payload points into the raw input at any offset, so each value is copied out with the
    // Get helpers instead of being read through a cast pointer.
    std::vector<uint8_t> again;
    bool ok = false;
    if (m.type == kData) {
        const size_t n = (m.length - kDataHeadSize) / 4;
        std::vector<uint32_t> words(n);
        for (size_t i = 0; i < n; ++i)
            words[i] = Get32(m.payload + kDataHeadSize + 4 * i);
        ok = AppendData(again, Get64(m.payload), words.data(), n);
    } else if (m.type == kBye) {
        // The second value is read only when the length says it is there; the other form passes 0.
        ok = AppendBye(again, int32_t(Get32(m.payload)), m.length == kByeFullSize ? Get32(m.payload + 4) : 0);
    } else {
        // The encoder takes the type without its reply bit, and the body length leaves out the
        // four bytes of the status.
        ok = AppendReply(again, uint8_t(m.type & ~kReplyBit), m.id, ReplyStatus(m), ReplyBody(m), m.length - 4);
    }
    // Data and farewells are sent with id 0; the parser does not insist.
    if (ok && again.size() >= kHeaderSize)
        Put32(again.data() + 8, m.id);
    // The sizes are compared first, so memcmp cannot run past the rebuilt bytes.
    if (!ok || again.size() != m.size || std::memcmp(again.data(), bytes, m.size) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    uint64_t words = 0;
    while (at < size) {
        Message m;
        // The parser sees only the unread rest. An incomplete or refused message ends the input
        // and is no failure.
        const ParseResult r = ParseMessage(Direction::kToClient, data + at, size - at, &m);
        if (r != ParseResult::kOk)
            break;
        // Checked before the payload is read and before the offset moves on by m.size.
        if (m.size > size - at || m.length > kMaxPayload)
            std::abort();
        if (m.type == kData) {
            const size_t n = (m.length - kDataHeadSize) / 4;
            for (size_t i = 0; i < n; ++i) {
                const uint32_t w = Get32(m.payload + kDataHeadSize + 4 * i);
                // Packing the three decoded parts again must give the same 32 bits, so a word with
                // a bit that decoding drops is caught.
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
            // A failed reply carries its status and no body.
            if (status != kOk && m.length != 4)
                std::abort();
            CodeText(status);
        }
        CheckRebuilt(m, data + at);
        at += m.size;
    }
    // Each word takes four input bytes, so the count cannot exceed size and the result is 0.
    return words > size ? 1 : 0;
}
