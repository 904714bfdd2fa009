// The crate library's exported operations. Each one checks its arguments,
// finds the record's state and goes through the internal helpers below, never
// through another exported name.
#include "OVIXAPI.h"

#include "codes.h"
#include "crate_state.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace ovix::crate {

wire::HandleTable<CrateState> &Table()
{
    // Built on first use and never destroyed: nothing runs at load or exit.
    static auto *table = new wire::HandleTable<CrateState>;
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

int32_t MapFail(wire::Fail f, int32_t bye_status)
{
    switch (f) {
    case wire::Fail::kNone: return wire::kOk;
    case wire::Fail::kRefused: return wire::kCrateRefused;
    case wire::Fail::kTimeout: return wire::kCrateNoAnswer;
    case wire::Fail::kClosed: return bye_status < 0 ? wire::CrateFarewell(bye_status) : wire::kCrateConnectionLost;
    case wire::Fail::kMalformed: return wire::kCrateProtocol;
    case wire::Fail::kSocket: return wire::kCrateSocket;
    case wire::Fail::kServerFull: return wire::kCrateServerFull;
    }
    return wire::kCrateSocket;
}

void Release(CrateConnection *c)
{
    if (HasMagic(c) && HandleOf(c) != 0)
        Table().Remove(HandleOf(c));
    SetHandle(c, 0);
}

CrateState *Find(CrateConnection *c)
{
    if (!HasMagic(c) || HandleOf(c) == 0)
        return nullptr;
    CrateState *s = Table().Find(HandleOf(c));
    return s && s->conn.IsOpen() ? s : nullptr;
}

// One request and its reply. Any failure but a refusal by the server ends
// the connection, so the record is left closed rather than out of step.
int32_t Exchange(CrateConnection *c, CrateState *s, uint8_t type, const uint8_t *payload, size_t n,
                 wire::Message *reply)
{
    int32_t bye = 0;
    const wire::Fail f = wire::Call(s->conn, type, payload, n,
                                    Clock::now() + std::chrono::milliseconds(wire::kReplyTimeoutMs), reply, &bye);
    if (f != wire::Fail::kNone) {
        Release(c);
        return MapFail(f, bye);
    }
    return wire::ReplyStatus(*reply);
}

// A binding whose connection is gone: closed by this library after a
// failure, or by the server. The server sends nothing unasked on a crate
// connection but its farewell, so a look without waiting that finds a
// message, an end or an error finds the connection over.
bool Gone(CrateState *s)
{
    if (!s->conn.IsOpen())
        return true;
    wire::Message msg;
    return s->conn.Next(&msg, Clock::now()) != wire::Fail::kTimeout;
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

// Writes the whole record and reads none of it: a record copied from an open
// one, or never written, is simply made new.
int32_t Init(CrateConnection *c)
{
    std::memset(c, 0, sizeof *c);
    SetEndpoint(c, 0x7F000001, 11111);
    wire::Put32(c->LibraryTail, kCrateMagic);
    return wire::kOk;
}

int32_t Open(CrateConnection *c)
{
    SweepGoneBindings();
    std::shared_lock<std::shared_mutex> call(Calls());
    if (!HasMagic(c))
        return wire::kCrateNotOpen;
    if (Find(c))
        return wire::kCrateAlreadyOpen;
    Release(c);
    auto state = std::make_unique<CrateState>();
    const wire::Fail f = state->conn.Connect(EndpointAddress(c), EndpointPort(c),
                                             Clock::now() + std::chrono::milliseconds(wire::kReplyTimeoutMs));
    if (f != wire::Fail::kNone)
        return MapFail(f, 0);
    CrateState *s = state.get();
    const uint32_t handle = Table().Add(std::move(state));
    Issued().Note(handle);
    SetHandle(c, handle);
    wire::Message reply;
    const int32_t status = Exchange(c, s, wire::kHello, nullptr, 0, &reply);
    if (status != wire::kOk)
        Release(c);
    return status;
}

int32_t GetCrates(CrateConnection *c, uint8_t *crates)
{
    std::shared_lock<std::shared_mutex> call(Calls());
    CrateState *s = Find(c);
    if (!s)
        return wire::kCrateNotOpen;
    wire::Message reply;
    const int32_t status = Exchange(c, s, wire::kListCrates, nullptr, 0, &reply);
    if (status == wire::kOk)
        std::memcpy(crates, wire::ReplyBody(reply), wire::kCrateListSize);
    return status;
}

int32_t GetCrateModules(CrateConnection *c, uint16_t *types)
{
    std::shared_lock<std::shared_mutex> call(Calls());
    CrateState *s = Find(c);
    if (!s)
        return wire::kCrateNotOpen;
    if (std::memchr(c->Serial, 0, sizeof c->Serial) == nullptr)
        return wire::kCrateBadSerial;
    uint8_t serial[wire::kSerialSize] = {};
    std::memcpy(serial, c->Serial, std::strlen(c->Serial));
    wire::Message reply;
    const int32_t status = Exchange(c, s, wire::kCrateModules, serial, sizeof serial, &reply);
    if (status == wire::kOk)
        for (int i = 0; i < wire::kSlots; ++i)
            types[i] = wire::Get16(wire::ReplyBody(reply) + 2 * i);
    return status;
}

int32_t Close(CrateConnection *c)
{
    std::shared_lock<std::shared_mutex> call(Calls());
    Release(c);
    return wire::kOk;
}

}  // namespace
}  // namespace ovix::crate

using namespace ovix;

extern "C" {

OVIXAPI_EXPORT int32_t OVIX_Init(CrateConnection *conn)
{
    return conn ? crate::Init(conn) : wire::kCrateNullArgument;
}

OVIXAPI_EXPORT int32_t OVIX_Open(CrateConnection *conn)
{
    return conn ? crate::Open(conn) : wire::kCrateNullArgument;
}

OVIXAPI_EXPORT int32_t OVIX_GetCrates(CrateConnection *conn, uint8_t *crates)
{
    return conn && crates ? crate::GetCrates(conn, crates) : wire::kCrateNullArgument;
}

OVIXAPI_EXPORT int32_t OVIX_GetCrateModules(CrateConnection *conn, uint16_t *types)
{
    return conn && types ? crate::GetCrateModules(conn, types) : wire::kCrateNullArgument;
}

OVIXAPI_EXPORT int32_t OVIX_Close(CrateConnection *conn)
{
    return conn ? crate::Close(conn) : wire::kCrateNullArgument;
}

}  // extern "C"
