// The server side of the wire: a byte stream from a client, parsed message
// after message as the crate server does, each payload decoded.
#include "codes.h"
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace ovix::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        Message m;
        const ParseResult r = ParseMessage(Direction::kToServer, data + at, size - at, &m);
        if (r != ParseResult::kOk)
            break;
        if (m.size < kHeaderSize || m.size > size - at || int(m.length) != RequestLength(m.type))
            std::abort();
        // What the parser took, the request encoder builds again byte for byte.
        std::vector<uint8_t> again;
        if (!AppendRequest(again, m.type, m.id, m.payload, m.length) || again.size() != m.size ||
            std::memcmp(again.data(), data + at, m.size) != 0)
            std::abort();
        if (m.type == kSetAdc) {
            const AdcSettings s = DecodeAdc(m.payload);
            if (ValidateAdc(s) == kOk && (FrameLengthFor(s) < 3 || FrameLengthFor(s) > 19))
                std::abort();
            uint8_t again[kAdcSettingsSize];
            EncodeAdc(s, again);
            const AdcSettings back = DecodeAdc(again);
            if (back.count != s.count || back.divider != s.divider || back.sync != s.sync)
                std::abort();
        }
        at += m.size;
    }
    return 0;
}
