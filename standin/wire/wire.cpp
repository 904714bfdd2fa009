/*
 * Builds and checks the protocol's messages, and converts ADC settings and module information
 * between structs and fixed byte layouts. RequestLength and ReplyBodyLength hold the sizes that
 * both the parser and the append functions rely on, so the two sides agree on them. Each append
 * function checks its arguments before it grows the caller's vector, which lets messages queue up
 * there one after another. Nothing is kept between calls, and a parsed message points into the
 * caller's bytes, so it lasts only as long as they stay in place.
 */
#include "wire.h"

#include "codes.h"

namespace ovix::wire {

// Zero and -1 differ: zero is a known request with an empty payload. Test the sign before
// converting to an unsigned length.
int RequestLength(uint8_t type)
{
    switch (type) {
    case kHello:
    case kListCrates:
    case kGetConfig:
    case kCalibrate:
    case kStart:
    case kStop:
        return 0;
    case kCrateModules:
        return int(kSerialSize);
    case kOpen:
        return int(kSerialSize) + 4;
    case kSetAdc:
        return int(kAdcSettingsSize);
    default:
        return -1;
    }
}

// Zero means that the reply is a bare status on success as well as on failure; ParseMessage treats
// such replies separately.
int ReplyBodyLength(uint8_t request_type)
{
    switch (request_type) {
    case kHello:
        return 8;
    case kListCrates:
        return int(kCrateListSize);
    case kCrateModules:
        return 2 * kSlots;
    case kOpen:
    case kSetAdc:
    case kStop:
        return 0;
    case kGetConfig:
        return int(kModuleInfoSize + kAdcSettingsSize);
    case kCalibrate:
        return 8;
    case kStart:
        return 4;
    default:
        return -1;
    }
}

const char *ParseResultName(ParseResult r)
{
    switch (r) {
    case ParseResult::kOk: return "ok";
    case ParseResult::kNeedMore: return "need-more";
    case ParseResult::kBadMagic: return "bad-magic";
    case ParseResult::kBadVersion: return "bad-version";
    case ParseResult::kBadType: return "bad-type";
    case ParseResult::kBadLength: return "bad-length";
    case ParseResult::kBadStatus: return "bad-status";
    }
    return "?";
}

namespace {

// -1: the type is not carried in this direction.
bool LengthFits(Direction dir, uint8_t type, uint32_t length, bool *known)
{
    *known = true;
    // The result and *known answer different questions: a known type with a wrong length returns
    // false but leaves *known true, which lets ParseMessage tell kBadLength from kBadType.
    if (dir == Direction::kToServer) {
        int n = RequestLength(type);
        if (n < 0)
            *known = false;
        return n >= 0 && length == uint32_t(n);
    }
    // At least one word must follow the head, so the lengths are 12, 16, 20 and so on. The lower
    // bound is tested first because the unsigned subtraction would wrap below 8.
    if (type == kData)
        return length >= kDataHeadSize + 4 && length <= kMaxPayload && (length - kDataHeadSize) % 4 == 0;
    if (type == kBye)
        return length == kByeSize || length == kByeFullSize;
    if (type & kReplyBit) {
        int body = ReplyBodyLength(uint8_t(type & ~kReplyBit));
        if (body < 0) {
            *known = false;
            return false;
        }
        // Both forms pass here because the status is not read yet: a kHello reply may have 4 or 12
        // bytes. ParseMessage later matches the form to the status.
        return length == 4 || length == 4 + uint32_t(body);
    }
    *known = false;
    return false;
}

void PutHeader(uint8_t *p, uint8_t type, size_t length, uint32_t id)
{
    Put16(p, kMagic);
    p[2] = kVersion;
    p[3] = type;
    Put32(p + 4, uint32_t(length));
    Put32(p + 8, id);
}

}  // namespace

ParseResult ParseMessage(Direction dir, const uint8_t *data, size_t size, Message *out)
{
    // Each field is checked as soon as its bytes are there, so garbage is
    // refused before the reader waits for a payload that never comes.
    if (size >= 2 && Get16(data) != kMagic)
        return ParseResult::kBadMagic;
    if (size >= 3 && data[2] != kVersion)
        return ParseResult::kBadVersion;
    bool known = true;
    if (size >= 4) {
        // The length 0 is a placeholder and the result is ignored; only known matters, so a bad
        // type is refused after four bytes.
        LengthFits(dir, data[3], 0, &known);
        if (!known)
            return ParseResult::kBadType;
    }
    if (size < 8)
        return ParseResult::kNeedMore;
    const uint8_t type = data[3];
    const uint32_t length = Get32(data + 4);
    if (length > kMaxPayload || !LengthFits(dir, type, length, &known))
        return ParseResult::kBadLength;
    // Bytes beyond this message are allowed and belong to the next one; the caller advances by the
    // size set below.
    if (size < kHeaderSize + size_t(length))
        return ParseResult::kNeedMore;

    // Filled locally and copied at the end, so *out is untouched unless the result is kOk.
    Message m;
    m.type = type;
    m.id = Get32(data + 8);
    m.payload = data + kHeaderSize;
    m.length = length;
    m.size = kHeaderSize + length;
    if (dir == Direction::kToClient && (type & kReplyBit)) {
        const int32_t status = int32_t(Get32(m.payload));
        const int body = ReplyBodyLength(uint8_t(type & ~kReplyBit));
        // A full body comes only with success; a bare status only with a
        // failure, except for replies that carry no body at all.
        bool fits;
        // A kCalibrate reply of 12 bytes must carry status 0 and one of 4 bytes a negative status,
        // while a kStop reply of 4 bytes may carry either.
        if (body > 0 && length == 4 + uint32_t(body))
            fits = status == kOk;
        else
            fits = body == 0 ? status <= 0 : status < 0;
        if (!fits)
            return ParseResult::kBadStatus;
    }
    if (dir == Direction::kToClient && type == kBye) {
        // Only the refusal of a full server names its limit, and always does.
        const int32_t status = int32_t(Get32(m.payload));
        const bool full = status == kModServerFull;
        // The order matters: the limit is read only once a full status is known to come with 8
        // bytes, since a 4-byte payload ends before it.
        if (status >= 0 || full != (length == kByeFullSize) || (full && Get32(m.payload + 4) == 0))
            return ParseResult::kBadStatus;
    }
    *out = m;
    return ParseResult::kOk;
}

bool AppendMessage(std::vector<uint8_t> &out, uint8_t type, uint32_t id, const uint8_t *payload,
                   size_t length)
{
    if (length > kMaxPayload || (length > 0 && payload == nullptr))
        return false;
    // An offset, not a pointer, because the resize may move the storage. For the same reason
    // payload must not point into out.
    const size_t at = out.size();
    out.resize(at + kHeaderSize + length);
    uint8_t *p = out.data() + at;
    PutHeader(p, type, length, id);
    for (size_t i = 0; i < length; ++i)
        p[kHeaderSize + i] = payload[i];
    return true;
}

bool AppendRequest(std::vector<uint8_t> &out, uint8_t type, uint32_t id, const uint8_t *payload, size_t length)
{
    const int n = RequestLength(type);
    if (n < 0 || length != size_t(n))
        return false;
    return AppendMessage(out, type, id, payload, length);
}

bool AppendReply(std::vector<uint8_t> &out, uint8_t request_type, uint32_t id, int32_t status,
                 const uint8_t *body, size_t body_length)
{
    const int want = ReplyBodyLength(request_type);
    // For kStart, status 0 needs a 4-byte body and a negative status needs none; a positive status
    // is refused.
    if (want < 0 || status > 0 || body_length != (status == kOk ? size_t(want) : 0u) ||
        (body_length > 0 && body == nullptr))
        return false;
    const size_t length = 4 + body_length;
    const size_t at = out.size();
    out.resize(at + kHeaderSize + length);
    uint8_t *p = out.data() + at;
    PutHeader(p, uint8_t(request_type | kReplyBit), length, id);
    Put32(p + kHeaderSize, uint32_t(status));
    for (size_t i = 0; i < body_length; ++i)
        p[kHeaderSize + 4 + i] = body[i];
    return true;
}

bool AppendData(std::vector<uint8_t> &out, uint64_t first_index, const uint32_t *words, size_t count)
{
    if (count < 1 || count > kMaxDataWords || words == nullptr)
        return false;
    // One word gives a 12-byte payload, and the maximum of 16382 words gives exactly kMaxPayload,
    // 65536.
    const size_t length = kDataHeadSize + 4 * count;
    const size_t at = out.size();
    out.resize(at + kHeaderSize + length);
    uint8_t *p = out.data() + at;
    PutHeader(p, kData, length, 0);
    Put64(p + kHeaderSize, first_index);
    uint8_t *w = p + kHeaderSize + kDataHeadSize;
    for (size_t i = 0; i < count; ++i)
        Put32(w + 4 * i, words[i]);
    return true;
}

bool AppendBye(std::vector<uint8_t> &out, int32_t status, uint32_t max_clients)
{
    const bool full = status == kModServerFull;
    // The limit must be nonzero with kModServerFull and zero with any other status, the same rule
    // ParseMessage applies on arrival.
    if (status >= 0 || full != (max_clients > 0))
        return false;
    uint8_t p[kByeFullSize];
    Put32(p, uint32_t(status));
    Put32(p + 4, max_clients);
    return AppendMessage(out, kBye, 0, p, full ? kByeFullSize : kByeSize);
}

bool ValidChannel(const Channel &c)
{
    const bool mode = c.mode == kModeU || c.mode == kModeRPlus || c.mode == kModeRMinus;
    return mode && c.input < kInputs && c.range < 3;
}

double FullScale(const Channel &c)
{
    // A range outside the table reads entry 0 instead of running past the array. Any mode but
    // kModeU counts as ohms.
    const int r = c.range < 3 ? c.range : 0;
    return c.mode == kModeU ? kVoltFullScale[r] : kOhmFullScale[r];
}

void EncodeAdc(const AdcSettings &s, uint8_t *out)
{
    Put32(out, s.count);
    Put32(out + 4, s.divider);
    Put16(out + 8, s.interval);
    out[10] = s.features;
    out[11] = s.adc_options;
    // Clears the unused bytes, so equal settings encode to equal bytes whatever the buffer held.
    // The channels start at 16 and fill 48 bytes, 64 in all.
    out[12] = s.sync;
    out[13] = out[14] = out[15] = 0;
    for (int i = 0; i < kMaxLogicalChannels; ++i) {
        out[16 + 3 * i] = s.channels[i].mode;
        out[17 + 3 * i] = s.channels[i].input;
        out[18 + 3 * i] = s.channels[i].range;
    }
}

// Checks nothing; values from outside need ValidateAdc before count is used as an index bound.
AdcSettings DecodeAdc(const uint8_t *in)
{
    AdcSettings s;
    s.count = Get32(in);
    s.divider = Get32(in + 4);
    s.interval = Get16(in + 8);
    s.features = in[10];
    s.adc_options = in[11];
    s.sync = in[12];
    for (int i = 0; i < kMaxLogicalChannels; ++i)
        s.channels[i] = Channel{in[16 + 3 * i], in[17 + 3 * i], in[18 + 3 * i]};
    return s;
}

int32_t ValidateAdc(const AdcSettings &s)
{
    // Must come first, because count bounds the loop over the 16 channels. Entries past count are
    // not checked.
    if (s.count < 1 || s.count > uint32_t(kMaxLogicalChannels))
        return kModBadChannelCount;
    for (uint32_t i = 0; i < s.count; ++i)
        if (!ValidChannel(s.channels[i]))
            return kModBadLogicalChannel;
    if (s.divider < 2 || s.divider > 8000)
        return kModBadDivider;
    if (s.sync != kSyncInternal && s.sync != kSyncMaster && s.sync != kSyncSlave)
        return kModBadSyncMode;
    if ((s.features & ~kFeatureTherm) != 0 || s.adc_options != 0)
        return kModBadFeatures;
    return kOk;
}

uint32_t FrameLengthFor(const AdcSettings &s)
{
    // Four channels with the thermometer on give 4 + 2 + 1 = 7 words.
    return s.count + 2 + ((s.features & kFeatureTherm) ? 1 : 0);
}

void EncodeInfo(const ModuleInfo &m, uint8_t *out)
{
    Put16(out, m.type);
    out[2] = m.inputs;
    out[3] = m.ranges;
    Put16(out + 4, m.firmware);
    Put16(out + 6, m.flags);
}

ModuleInfo DecodeInfo(const uint8_t *in)
{
    ModuleInfo m;
    m.type = Get16(in);
    m.inputs = in[2];
    m.ranges = in[3];
    m.firmware = Get16(in + 4);
    m.flags = Get16(in + 6);
    return m;
}

}  // namespace ovix::wire
