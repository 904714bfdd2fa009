#include "codes.h"
#include "module_state.h"

#include <cstdio>
#include <cstring>

namespace ovix::mod {

wire::HandleTable<ModuleState> &Table()
{
    // Built on first use and never destroyed: nothing runs at load or exit.
    static auto *table = new wire::HandleTable<ModuleState>;
    return *table;
}

namespace {

using wire::Clock;

Clock::time_point ReplyDeadline() { return Clock::now() + std::chrono::milliseconds(wire::kReplyTimeoutMs); }

int32_t MapFail(wire::Fail f, int32_t bye_status)
{
    switch (f) {
    case wire::Fail::kNone: return wire::kOk;
    case wire::Fail::kRefused: return wire::kModRefused;
    case wire::Fail::kTimeout: return wire::kModNoAnswer;
    case wire::Fail::kClosed: return bye_status < 0 ? bye_status : wire::kModConnectionLost;
    case wire::Fail::kMalformed: return wire::kModProtocol;
    case wire::Fail::kSocket: return wire::kModSocket;
    case wire::Fail::kServerFull: return wire::kModServerFull;
    }
    return wire::kModSocket;
}

bool HasMagic(const ModuleDescriptor *m) { return wire::Get32(m->LibraryHead) == kModuleMagic; }
uint32_t HandleOf(const ModuleDescriptor *m) { return wire::Get32(m->LibraryHead + 4); }

void Release(ModuleDescriptor *m)
{
    if (HasMagic(m) && HandleOf(m) != 0)
        Table().Remove(HandleOf(m));
    wire::Put32(m->LibraryHead + 4, 0);
}

// The state of an Init'ed descriptor whose connection is still up.
ModuleState *Live(ModuleDescriptor *m)
{
    if (!HasMagic(m) || HandleOf(m) == 0)
        return nullptr;
    ModuleState *s = Table().Find(HandleOf(m));
    return s && s->conn.IsOpen() ? s : nullptr;
}

// A connection that failed mid-conversation is out of step with the server;
// close it so every later call sees a clean "not open".
void Break(ModuleState *s)
{
    s->conn.Close();
    s->running = false;
    s->words.clear();
    s->head = 0;
}

int32_t Exchange(ModuleState *s, uint8_t type, const uint8_t *payload, size_t n, wire::Message *reply)
{
    int32_t bye = 0;
    const wire::Fail f = wire::Call(s->conn, type, payload, n, ReplyDeadline(), reply, &bye);
    if (f != wire::Fail::kNone) {
        Break(s);
        return MapFail(f, bye);
    }
    return wire::ReplyStatus(*reply);
}

// The settings the caller wrote into the descriptor; kOk or the first bad field.
int32_t ReadSettings(const ModuleDescriptor *m, wire::AdcSettings *s)
{
    if (m->LChCount < 1 || m->LChCount > wire::kMaxLogicalChannels)
        return wire::kModBadChannelCount;
    if (m->FreqDivider < 2 || m->FreqDivider > 8000)
        return wire::kModBadDivider;
    s->count = uint32_t(m->LChCount);
    s->divider = uint32_t(m->FreqDivider);
    s->interval = m->Interval;
    s->features = m->Features;
    s->adc_options = m->AdcOptions;
    s->sync = m->SyncMode;
    for (int i = 0; i < wire::kMaxLogicalChannels; ++i) {
        const uint8_t *d = m->LChannels[i].Data;
        s->channels[size_t(i)] = i < m->LChCount ? wire::Channel{d[0], d[1], d[2]} : wire::Channel{};
    }
    return wire::ValidateAdc(*s);
}

size_t Buffered(const ModuleState *s) { return s->words.size() - s->head; }

// Takes one message off the connection into the word buffer. kOk, kNoAnswer
// when the deadline passed first, or the code that ends the stream.
int32_t Pull(ModuleState *s, Clock::time_point deadline)
{
    wire::Message msg;
    const wire::Fail f = s->conn.Next(&msg, deadline);
    if (f == wire::Fail::kTimeout)
        return wire::kModNoAnswer;
    if (f != wire::Fail::kNone)
        return MapFail(f, 0);
    if (msg.type == wire::kBye)
        return int32_t(wire::Get32(msg.payload));
    if (msg.type != wire::kData)
        return wire::kModProtocol;
    const uint64_t first = wire::Get64(msg.payload);
    const size_t n = (msg.length - wire::kDataHeadSize) / 4;
    if (first != s->expected)
        return wire::kModProtocol;
    s->expected += n;
    if (s->head > 0 && s->head >= s->words.size() / 2) {
        s->words.erase(s->words.begin(), s->words.begin() + long(s->head));
        s->head = 0;
    }
    const uint8_t *p = msg.payload + wire::kDataHeadSize;
    for (size_t i = 0; i < n; ++i)
        s->words.push_back(wire::Get32(p + 4 * i));
    return wire::kOk;
}

}  // namespace

int32_t Init(ModuleDescriptor *m)
{
    Release(m);
    std::memset(m, 0, sizeof *m);
    wire::Put32(m->LibraryHead, kModuleMagic);
    m->LChCount = 1;
    for (int i = 0; i < wire::kInputs; ++i)
        m->LChannels[i] = CreateLChannel(wire::kModeU, i, 0);
    m->SyncMode = wire::kSyncInternal;
    m->FreqDivider = 8;
    return wire::kOk;
}

int32_t Open(ModuleDescriptor *m, uint32_t address, uint16_t port, const char *serial, int32_t slot)
{
    if (!HasMagic(m))
        return wire::kModNotOpen;
    if (Live(m))
        return wire::kModAlreadyOpen;
    if (slot < 1 || slot > wire::kSlots)
        return wire::kModBadSlot;
    const size_t len = strnlen(serial, wire::kSerialSize);
    if (len >= wire::kSerialSize)
        return wire::kModBadSerial;
    Release(m);
    auto state = std::make_unique<ModuleState>();
    const wire::Fail f = state->conn.Connect(address, port, ReplyDeadline());
    if (f != wire::Fail::kNone)
        return MapFail(f, 0);
    uint8_t req[wire::kSerialSize + 4] = {};
    std::memcpy(req, serial, len);
    req[wire::kSerialSize] = uint8_t(slot);
    wire::Message reply;
    const int32_t status = Exchange(state.get(), wire::kOpen, req, sizeof req, &reply);
    if (status != wire::kOk)
        return status;
    state->slot = slot;
    wire::Put32(m->LibraryHead + 4, Table().Add(std::move(state)));
    return wire::kOk;
}

int32_t GetConfig(ModuleDescriptor *m)
{
    ModuleState *s = Live(m);
    if (!s)
        return wire::kModNotOpen;
    wire::Message reply;
    const int32_t status = Exchange(s, wire::kGetConfig, nullptr, 0, &reply);
    if (status != wire::kOk)
        return status;
    s->info = wire::DecodeInfo(wire::ReplyBody(reply));
    if (s->info.type != wire::kOvix27Type)
        return wire::kModNotOvix27;
    const wire::AdcSettings a = wire::DecodeAdc(wire::ReplyBody(reply) + wire::kModuleInfoSize);
    if (wire::ValidateAdc(a) != wire::kOk)
        return wire::kModProtocol;
    m->LChCount = int32_t(a.count);
    for (uint32_t i = 0; i < a.count; ++i)
        m->LChannels[i] = CreateLChannel(a.channels[i].mode, a.channels[i].input, a.channels[i].range);
    m->Interval = a.interval;
    m->Features = a.features;
    m->AdcOptions = a.adc_options;
    m->SyncMode = a.sync;
    m->FreqDivider = int32_t(a.divider);
    m->FrameLength = 0;
    return wire::kOk;
}

LogicalChannel CreateLChannel(int32_t mode, int32_t channel, int32_t range)
{
    // Bad arguments give a channel SetADC refuses, since there is no status here.
    LogicalChannel lc{{0xFF, 0xFF, 0xFF}};
    if (mode < 0 || mode > 0xFF || channel < 0 || channel > 0xFF || range < 0 || range > 0xFF)
        return lc;
    const wire::Channel c{uint8_t(mode), uint8_t(channel), uint8_t(range)};
    if (wire::ValidChannel(c))
        lc = LogicalChannel{{c.mode, c.input, c.range}};
    return lc;
}

int32_t SetAdc(ModuleDescriptor *m)
{
    ModuleState *s = Live(m);
    if (!s)
        return wire::kModNotOpen;
    if (s->running)
        return wire::kModRunning;
    wire::AdcSettings a;
    int32_t status = ReadSettings(m, &a);
    if (status != wire::kOk)
        return status;
    uint8_t req[wire::kAdcSettingsSize];
    wire::EncodeAdc(a, req);
    wire::Message reply;
    status = Exchange(s, wire::kSetAdc, req, sizeof req, &reply);
    if (status == wire::kOk) {
        s->adc = a;
        s->configured = true;
    }
    return status;
}

int32_t Calibrate(ModuleDescriptor *m)
{
    ModuleState *s = Live(m);
    if (!s)
        return wire::kModNotOpen;
    if (s->running)
        return wire::kModRunning;
    wire::Message reply;
    const int32_t status = Exchange(s, wire::kCalibrate, nullptr, 0, &reply);
    if (status != wire::kOk)
        return status;
    Calibration c{int32_t(wire::Get32(wire::ReplyBody(reply))), int32_t(wire::Get32(wire::ReplyBody(reply) + 4))};
    if (!(double(c.full) - double(c.zero) > wire::kNominalFullCode / 2.0))
        return wire::kModBadData;
    s->init_cal = c;
    return wire::kOk;
}

int32_t Start(ModuleDescriptor *m)
{
    ModuleState *s = Live(m);
    if (!s)
        return wire::kModNotOpen;
    if (!s->configured)
        return wire::kModNotConfigured;
    if (s->running)
        return wire::kModRunning;
    m->FrameLength = 0;
    wire::Message reply;
    int32_t status = Exchange(s, wire::kStart, nullptr, 0, &reply);
    if (status != wire::kOk)
        return status;
    const uint32_t reported = wire::Get32(wire::ReplyBody(reply));
    if (reported != wire::FrameLengthFor(s->adc)) {
        // The words could not be read with the frames this library expects.
        Exchange(s, wire::kStop, nullptr, 0, &reply);
        return wire::kModBadFrameLength;
    }
    s->stream = s->adc;
    s->frame_len = reported;
    s->running = true;
    s->words.clear();
    s->head = 0;
    s->head_index = 0;
    s->expected = 0;
    s->pending = 0;
    m->FrameLength = int32_t(reported);
    return wire::kOk;
}

int32_t Recv(ModuleDescriptor *m, uint32_t *data, uint32_t *aux, uint32_t count, uint32_t timeout_ms)
{
    ModuleState *s = Live(m);
    if (!s)
        return wire::kModNotOpen;
    if (!s->running)
        return wire::kModNotRunning;
    const uint32_t fl = s->frame_len;
    if (count < fl)
        return wire::kModBufferTooSmall;
    // At most what fits in an int32_t result, in whole frames.
    const size_t want = size_t(std::min<uint32_t>(count, 0x7FFFFFFF) / fl) * fl;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (s->pending == wire::kOk && Buffered(s) < want) {
        const int32_t r = Pull(s, deadline);
        if (r == wire::kModNoAnswer)
            break;
        if (r != wire::kOk)
            s->pending = r;
    }
    const size_t take = std::min(Buffered(s), want) / fl * fl;
    if (take == 0 && s->pending != wire::kOk) {
        const int32_t err = s->pending;
        Break(s);
        return err;
    }
    if (take > 0)
        std::memcpy(data, s->words.data() + s->head, take * sizeof(uint32_t));
    for (size_t i = 0; i < take; ++i)
        aux[i] = uint32_t(s->head_index + i);
    s->head += take;
    s->head_index += take;
    if (s->head == s->words.size()) {
        s->words.clear();
        s->head = 0;
    }
    return int32_t(take);
}

int32_t Process(ModuleDescriptor *m, const uint32_t *src, double *dest, double *therm, int32_t *count,
                int32_t *therm_count, int32_t mode, int32_t flag)
{
    if (!HasMagic(m) || HandleOf(m) == 0)
        return wire::kModNotOpen;
    ModuleState *s = Table().Find(HandleOf(m));
    if (!s)
        return wire::kModNotOpen;
    if (s->frame_len == 0)
        return wire::kModNotConfigured;
    if (therm_count && !(s->stream.features & wire::kFeatureTherm))
        return wire::kModNoThermometer;
    int32_t out = 0, therms = 0;
    const int32_t status = Convert(s->stream, s->init_cal, src, *count, mode, flag, dest, &out, therm,
                                   therm_count ? &therms : nullptr);
    if (status != wire::kOk)
        return status;
    *count = out;
    if (therm_count)
        *therm_count = therms;
    return wire::kOk;
}

int32_t Stop(ModuleDescriptor *m)
{
    ModuleState *s = Live(m);
    if (!s)
        return wire::kModNotOpen;
    if (!s->running)
        return wire::kOk;
    wire::Message reply;
    const int32_t status = Exchange(s, wire::kStop, nullptr, 0, &reply);
    if (status == wire::kOk || !s->conn.IsOpen()) {
        s->running = false;
        s->words.clear();
        s->head = 0;
    }
    return status;
}

int32_t Close(ModuleDescriptor *m)
{
    // The server releases the module when the connection ends.
    Release(m);
    return wire::kOk;
}

const char *ErrorString(int32_t code)
{
    if (const char *text = wire::CodeText(code))
        return text;
    thread_local char unknown[48];
    std::snprintf(unknown, sizeof unknown, "unknown error code %d", int(code));
    return unknown;
}

}  // namespace ovix::mod
