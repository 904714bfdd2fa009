#include "codes.h"
#include "module_state.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovix::mod {

wire::HandleTable<ModuleState> &Table()
{
    // Built on first use and never destroyed: nothing runs at load or exit.
    static auto *table = new wire::HandleTable<ModuleState>;
    return *table;
}

namespace {

using wire::Clock;

// Every operation on a binding holds this shared. The sweep of gone
// bindings takes it alone, and only when no operation is in flight: it never
// waits, and never touches a binding another thread is using.
std::shared_mutex &Calls()
{
    static auto *calls = new std::shared_mutex;
    return *calls;
}

// The handles given out, for the sweep to walk.
wire::IssuedHandles &Issued()
{
    static auto *issued = new wire::IssuedHandles;
    return *issued;
}

// The codes whose text names the endpoint, and the endpoint of the last
// failure with each: 0 for none yet, else 1 << 48 | address << 16 | port.
// Process-wide rather than per thread: a program may show on one thread
// the code another thread met.
constexpr int32_t kEndpointCodes[] = {wire::kModRefused, wire::kModNoAnswer, wire::kModConnectionLost};
std::atomic<uint64_t> last_endpoint[3];

int EndpointSlot(int32_t code)
{
    for (int i = 0; i < 3; ++i)
        if (kEndpointCodes[i] == code)
            return i;
    return -1;
}

int32_t Noted(int32_t code, const ModuleState &s)
{
    const int slot = EndpointSlot(code);
    if (slot >= 0)
        last_endpoint[slot].store((uint64_t(1) << 48) | (uint64_t(s.address) << 16) | s.port, std::memory_order_relaxed);
    return code;
}

Clock::time_point ReplyDeadline() { return Clock::now() + std::chrono::milliseconds(wire::kReplyTimeoutMs); }

int32_t MapFail(wire::Fail f, int32_t bye_status)
{
    switch (f) {
    case wire::Fail::kNone: return wire::kOk;
    case wire::Fail::kRefused: return wire::kModRefused;
    case wire::Fail::kTimeout: return wire::kModNoAnswer;
    case wire::Fail::kClosed: return bye_status < 0 ? wire::ModuleFarewell(bye_status) : wire::kModConnectionLost;
    case wire::Fail::kMalformed: return wire::kModProtocol;
    case wire::Fail::kSocket: return wire::kModSocket;
    case wire::Fail::kServerFull: return wire::kModServerFull;
    }
    return wire::kModSocket;
}

int32_t Failed(const ModuleState &s, wire::Fail f, int32_t bye_status) { return Noted(MapFail(f, bye_status), s); }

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
        return Failed(*s, f, bye);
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

// The bytes of the data blocks that bring `missing` more words, as few as
// they can be: blocks no larger than the largest of the stream so far.
// Waiting for these wakes with the block that completes the words (or just
// before it, should a block be larger than any before), not with every block.
size_t BytesFor(const ModuleState *s, size_t missing)
{
    if (missing == 0)
        return 0;
    const size_t per = s->largest_block > 0 ? s->largest_block : wire::kMaxDataWords;
    const size_t blocks = (missing + per - 1) / per;
    return 4 * missing + blocks * (wire::kHeaderSize + wire::kDataHeadSize);
}

// Takes one message off the connection into the word buffer, sleeping until
// about the words still missing can be there. kOk, kNoAnswer when the
// deadline passed first, or the code that ends the stream.
int32_t Pull(ModuleState *s, Clock::time_point deadline, size_t missing)
{
    wire::Message msg;
    const wire::Fail f = s->conn.Next(&msg, deadline, BytesFor(s, missing));
    if (f == wire::Fail::kTimeout)
        return wire::kModNoAnswer;
    if (f != wire::Fail::kNone)
        return Failed(*s, f, 0);
    if (msg.type == wire::kBye)
        return Noted(wire::ModuleFarewell(int32_t(wire::Get32(msg.payload))), *s);
    if (msg.type != wire::kData)
        return wire::kModProtocol;
    const uint64_t first = wire::Get64(msg.payload);
    const size_t n = (msg.length - wire::kDataHeadSize) / 4;
    if (first != s->expected)
        return wire::kModProtocol;
    s->expected += n;
    if (n > s->largest_block)
        s->largest_block = uint32_t(n);
    if (s->head > 0 && s->head >= s->words.size() / 2) {
        s->words.erase(s->words.begin(), s->words.begin() + long(s->head));
        s->head = 0;
    }
    const uint8_t *p = msg.payload + wire::kDataHeadSize;
    for (size_t i = 0; i < n; ++i)
        s->words.push_back(wire::Get32(p + 4 * i));
    return wire::kOk;
}

// A binding whose connection is gone: closed by this library after a
// failure, or by the server. Only a binding that is not acquiring is looked
// at on its socket, without waiting; what the look takes, the next request's
// exchange would have taken or passed over too. An acquiring binding's
// words belong to its stream and are left alone.
bool Gone(ModuleState *s)
{
    if (!s->conn.IsOpen())
        return true;
    if (s->running)
        return false;
    wire::Message msg;
    const wire::Fail f = s->conn.Next(&msg, Clock::now());
    return !(f == wire::Fail::kTimeout || (f == wire::Fail::kNone && msg.type == wire::kData));
}

// At each Open. A record initialised again while open forgets its binding;
// the binding stays until its connection is gone, then the next Open that
// finds no other call in flight releases it. So what stays is what the
// server still serves; the handle list never outgrows the table.
void SweepGoneBindings()
{
    std::unique_lock<std::shared_mutex> alone(Calls(), std::try_to_lock);
    Issued().Sweep(Table(), alone.owns_lock(), Gone);
}

// The table's texts name the default endpoint. This library names the one
// it really used in its last failure with the code, or none when it has not
// failed so yet (and for the crate library's codes, whose records it cannot
// see). Each distinct text is made once and kept for the life of the
// process, so a text handed out stays valid and unchanged; past kMaxTexts
// texts the endpoint is left out rather than kept.
const char *EndpointText(int32_t code, const char *table_text, uint64_t endpoint)
{
    static constexpr char kTableEndpoint[] = " at 127.0.0.1:11111";
    static constexpr size_t kMaxTexts = 256;
    struct Texts {
        std::mutex mu;
        std::unordered_map<uint64_t, std::unique_ptr<const std::string>> by_key;
    };
    static auto *texts = new Texts;
    std::lock_guard<std::mutex> lock(texts->mu);
    if (endpoint != 0 && texts->by_key.size() >= kMaxTexts)
        endpoint = 0;
    const uint64_t key = (uint64_t(uint32_t(-code)) << 49) | endpoint;
    auto it = texts->by_key.find(key);
    if (it == texts->by_key.end()) {
        std::string text = table_text;
        const size_t at = text.find(kTableEndpoint);
        if (at != std::string::npos) {
            char named[40] = "";
            if (endpoint != 0) {
                const uint32_t a = uint32_t(endpoint >> 16);
                std::snprintf(named, sizeof named, " at %u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                              a & 0xFF, unsigned(endpoint & 0xFFFF));
            }
            text.replace(at, sizeof kTableEndpoint - 1, named);
        }
        it = texts->by_key.emplace(key, std::make_unique<const std::string>(std::move(text))).first;
    }
    return it->second->c_str();
}

// The client limit of the crate server at the program's endpoint, asked of
// it now, 0 when it does not say within a quarter of a second. A full server
// names it in the farewell it refuses the connection with, any other in its
// answer to hello. For the crate library's refusal: that library keeps the
// limit in its own copy of the wire code, which this library cannot see.
uint32_t AskServerMaximum()
{
    static auto *one_at_a_time = new std::mutex;
    std::lock_guard<std::mutex> lock(*one_at_a_time);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(250);
    wire::ClientConn conn;
    if (conn.Connect(0x7F000001, 11111, deadline) != wire::Fail::kNone)
        return 0;
    wire::Message reply;
    int32_t bye = 0;
    const wire::Fail f = wire::Call(conn, wire::kHello, nullptr, 0, deadline, &reply, &bye);
    if (f == wire::Fail::kServerFull)
        return wire::ServerMaximum();
    if (f == wire::Fail::kNone && wire::ReplyStatus(reply) == wire::kOk)
        return wire::Get32(wire::ReplyBody(reply) + 4);
    return 0;
}

}  // namespace

int32_t Init(ModuleDescriptor *m)
{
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
    SweepGoneBindings();
    std::shared_lock<std::shared_mutex> call(Calls());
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
    state->address = address;
    state->port = port;
    const wire::Fail f = state->conn.Connect(address, port, ReplyDeadline());
    if (f != wire::Fail::kNone)
        return Failed(*state, f, 0);
    uint8_t req[wire::kSerialSize + 4] = {};
    std::memcpy(req, serial, len);
    req[wire::kSerialSize] = uint8_t(slot);
    wire::Message reply;
    const int32_t status = Exchange(state.get(), wire::kOpen, req, sizeof req, &reply);
    if (status != wire::kOk)
        return status;
    state->slot = slot;
    const uint32_t handle = Table().Add(std::move(state));
    Issued().Note(handle);
    wire::Put32(m->LibraryHead + 4, handle);
    return wire::kOk;
}

int32_t GetConfig(ModuleDescriptor *m)
{
    std::shared_lock<std::shared_mutex> call(Calls());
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
    if (wire::ValidateAdc(a) != wire::kOk) {
        // Settings no module holds: the server is out of step; like every
        // malformed reply, this ends the connection.
        Break(s);
        return wire::kModProtocol;
    }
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
    std::shared_lock<std::shared_mutex> call(Calls());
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
    std::shared_lock<std::shared_mutex> call(Calls());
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
    if (!ReferencesFit(c.zero, c.full)) {
        // References no converter gives would scale every reading wrong.
        Break(s);
        return wire::kModProtocol;
    }
    s->init_cal = c;
    return wire::kOk;
}

int32_t Start(ModuleDescriptor *m)
{
    std::shared_lock<std::shared_mutex> call(Calls());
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
    s->largest_block = 0;
    m->FrameLength = int32_t(reported);
    return wire::kOk;
}

int32_t Recv(ModuleDescriptor *m, uint32_t *data, uint32_t *aux, uint32_t count, uint32_t timeout_ms)
{
    std::shared_lock<std::shared_mutex> call(Calls());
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
        const int32_t r = Pull(s, deadline, want - Buffered(s));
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
    std::shared_lock<std::shared_mutex> call(Calls());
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
    std::shared_lock<std::shared_mutex> call(Calls());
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
    std::shared_lock<std::shared_mutex> call(Calls());
    Release(m);
    return wire::kOk;
}

const char *ErrorString(int32_t code)
{
    if (code == wire::kCrateServerFull) {
        if (const uint32_t limit = AskServerMaximum())
            wire::NoteServerMaximum(limit);
    }
    if (const char *text = wire::CodeText(code)) {
        const int slot = EndpointSlot(code);
        if (slot >= 0)
            return EndpointText(code, text, last_endpoint[slot].load(std::memory_order_relaxed));
        if (code == wire::kCrateRefused || code == wire::kCrateNoAnswer || code == wire::kCrateConnectionLost)
            return EndpointText(code, text, 0);
        return text;
    }
    thread_local char unknown[48];
    std::snprintf(unknown, sizeof unknown, "unknown error code %d", int(code));
    return unknown;
}

}  // namespace ovix::mod
