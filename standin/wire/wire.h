// The message format between the stand-in libraries and the crate server:
// a 12-byte little-endian header, then a payload whose length the type fixes.
// ParseMessage is a pure function over a byte span, so it can be fuzzed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovix::wire {

inline constexpr uint16_t kMagic = 0x5856;  // "VX" on the wire
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kMaxPayload = 65536;
inline constexpr size_t kMaxMessage = kHeaderSize + kMaxPayload;

enum Type : uint8_t {
    kHello = 0x01,
    kListCrates = 0x02,
    kCrateModules = 0x03,
    kOpen = 0x10,
    kGetConfig = 0x11,
    kSetAdc = 0x12,
    kCalibrate = 0x13,
    kStart = 0x14,
    kStop = 0x15,
    kReplyBit = 0x80,  // a reply's type is its request's type with this bit set
    kData = 0x40,      // server to client, outside any request
    kBye = 0x41,       // server to client: the server ends the connection with a status
};

// Payload of a farewell: the status, and for kModServerFull the limit too.
inline constexpr size_t kByeSize = 4;
inline constexpr size_t kByeFullSize = 8;

inline constexpr size_t kSerialSize = 16;
inline constexpr size_t kCrateListSize = 256;
inline constexpr int kSlots = 16;
inline constexpr int kInputs = 16;
inline constexpr int kMaxLogicalChannels = 16;
inline constexpr size_t kAdcSettingsSize = 64;
inline constexpr size_t kModuleInfoSize = 8;
inline constexpr size_t kDataHeadSize = 8;  // index of the first word, u64
inline constexpr uint32_t kMaxDataWords = (kMaxPayload - kDataHeadSize) / 4;

inline constexpr uint16_t kOvix27Type = 0x5D3A;

// Payload length of each request, and of each successful reply after its
// 4-byte status. -1: not a request type.
int RequestLength(uint8_t type);
int ReplyBodyLength(uint8_t request_type);

enum class Direction { kToServer, kToClient };

enum class ParseResult {
    kOk,
    kNeedMore,    // a valid beginning; wait for more bytes
    kBadMagic,
    kBadVersion,
    kBadType,     // not a type this direction carries
    kBadLength,   // the length field does not fit the type or the bound
    kBadStatus,   // a reply's status does not fit its length
};
const char *ParseResultName(ParseResult r);

struct Message {
    uint8_t type = 0;
    uint32_t id = 0;
    const uint8_t *payload = nullptr;  // into the parsed span
    uint32_t length = 0;
    size_t size = 0;  // header and payload
};

// Checks the first message in [data, data + size): header fields, the
// payload length for the type and, for replies, the status. Never reads
// outside the span; on kOk, out->payload points into it.
ParseResult ParseMessage(Direction dir, const uint8_t *data, size_t size, Message *out);

inline void Put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t *p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

// Each append writes one whole message to out, or, when the message would
// break the format, leaves out as it was and returns false; the caller then
// ends the connection rather than send something short or wrong.
// Any type; a payload of at most kMaxPayload bytes.
[[nodiscard]] bool AppendMessage(std::vector<uint8_t> &out, uint8_t type, uint32_t id, const uint8_t *payload,
                                 size_t length);
// A request: the payload must be the length its type fixes.
[[nodiscard]] bool AppendRequest(std::vector<uint8_t> &out, uint8_t type, uint32_t id, const uint8_t *payload,
                                 size_t length);
// A reply: a success (0) with exactly the body its request type fixes, or a
// negative status with no body.
[[nodiscard]] bool AppendReply(std::vector<uint8_t> &out, uint8_t request_type, uint32_t id, int32_t status,
                               const uint8_t *body, size_t body_length);
// A data block of 1 to kMaxDataWords words.
[[nodiscard]] bool AppendData(std::vector<uint8_t> &out, uint64_t first_index, const uint32_t *words, size_t count);
// A farewell: a negative status; kModServerFull carries the server's client
// limit as well, every other status travels alone.
[[nodiscard]] bool AppendBye(std::vector<uint8_t> &out, int32_t status, uint32_t max_clients = 0);

// Reply status: the first four payload bytes.
inline int32_t ReplyStatus(const Message &m) { return int32_t(Get32(m.payload)); }
inline const uint8_t *ReplyBody(const Message &m) { return m.payload + 4; }

// One logical channel as it travels: mode code, input 0..15, range 0..2.
struct Channel {
    uint8_t mode = 0;
    uint8_t input = 0;
    uint8_t range = 0;
};
inline constexpr uint8_t kModeU = 0x00;
inline constexpr uint8_t kModeRPlus = 0x20;
inline constexpr uint8_t kModeRMinus = 0x28;
bool ValidChannel(const Channel &c);
inline constexpr double kVoltFullScale[3] = {10.0, 2.0, 0.4};
inline constexpr double kOhmFullScale[3] = {400.0, 1200.0, 4000.0};
// The full scale of a valid channel, volts or ohms.
double FullScale(const Channel &c);

inline constexpr uint8_t kSyncInternal = 1;
inline constexpr uint8_t kSyncMaster = 2;
inline constexpr uint8_t kSyncSlave = 4;
inline constexpr uint8_t kFeatureTherm = 2;

struct AdcSettings {
    uint32_t count = 0;
    uint32_t divider = 0;
    uint16_t interval = 0;
    uint8_t features = 0;
    uint8_t adc_options = 0;
    uint8_t sync = 0;
    std::array<Channel, kMaxLogicalChannels> channels{};
};
void EncodeAdc(const AdcSettings &s, uint8_t *out /* kAdcSettingsSize */);
AdcSettings DecodeAdc(const uint8_t *in /* kAdcSettingsSize */);
// kOk or the code that names the first bad field.
int32_t ValidateAdc(const AdcSettings &s);
// Words per frame: one per logical channel, the two reference words, and
// the thermometer word when the thermometer is on.
uint32_t FrameLengthFor(const AdcSettings &s);

struct ModuleInfo {
    uint16_t type = 0;
    uint8_t inputs = 0;
    uint8_t ranges = 0;
    uint16_t firmware = 0;
    uint16_t flags = 0;  // bit 0: has a thermometer
};
void EncodeInfo(const ModuleInfo &m, uint8_t *out /* kModuleInfoSize */);
ModuleInfo DecodeInfo(const uint8_t *in);

// A data word: tag in bits 31..28, logical channel in 27..24, a signed
// 24-bit value in 23..0.
enum WordTag : uint32_t {
    kTagSample = 1,
    kTagRefZero = 2,
    kTagRefFull = 3,
    kTagThermNew = 4,   // value: a new reading, millidegrees Celsius
    kTagThermNone = 5,  // no new reading in this frame
};
inline constexpr int32_t kNominalFullCode = 4000000;  // code of full scale at nominal gain
inline constexpr int32_t kMaxCode = 0x7FFFFF;
inline constexpr int32_t kMinCode = -0x800000;
inline uint32_t MakeWord(uint32_t tag, uint32_t channel, int32_t value)
{
    return (tag << 28) | ((channel & 15u) << 24) | (uint32_t(value) & 0xFFFFFFu);
}
inline uint32_t WordTagOf(uint32_t w) { return w >> 28; }
inline uint32_t WordChannelOf(uint32_t w) { return (w >> 24) & 15u; }
inline int32_t WordValueOf(uint32_t w)
{
    int32_t v = int32_t(w & 0xFFFFFFu);
    return (v & 0x800000) ? v - 0x1000000 : v;
}

}  // namespace ovix::wire
