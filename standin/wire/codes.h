// Every status code of the two stand-in libraries and the crate server, and
// the one table of their texts. The crate server sends these same codes.
#pragma once

#include <cstdint>

namespace ovix::wire {

// Crate library: -1001 to -1099. Module library: -2001 to -2099.
enum Code : int32_t {
    kOk = 0,

    kCrateNullArgument = -1001,
    kCrateNotOpen = -1002,
    kCrateRefused = -1003,
    kCrateNoAnswer = -1004,
    kCrateConnectionLost = -1005,
    kCrateProtocol = -1006,
    kCrateUnknownCrate = -1007,
    kCrateBadSerial = -1008,
    kCrateAlreadyOpen = -1009,
    kCrateSocket = -1010,
    kCrateServerFailure = -1011,
    kCrateServerFull = -1012,

    kModNullArgument = -2001,
    kModNotOpen = -2002,
    kModRefused = -2003,
    kModNoAnswer = -2004,
    kModConnectionLost = -2005,
    kModProtocol = -2006,
    kModNoCrate = -2007,
    kModBadSlot = -2008,
    kModEmptySlot = -2009,
    kModNotOvix27 = -2010,
    kModBusy = -2011,
    kModBadChannelCount = -2012,
    kModBadLogicalChannel = -2013,
    kModBadDivider = -2014,
    kModBadSyncMode = -2015,
    kModBadFeatures = -2016,
    kModNotConfigured = -2017,
    kModRunning = -2018,
    kModNotRunning = -2019,
    kModBufferTooSmall = -2020,
    kModBadCount = -2021,
    kModBadCalibrationMode = -2022,
    kModBadFrameLength = -2023,
    kModBadData = -2024,
    kModFellBehind = -2025,
    kModAlreadyOpen = -2026,
    kModSocket = -2027,
    kModBadSerial = -2028,
    kModServerFailure = -2029,
    kModNoThermometer = -2030,
    kModServerFull = -2031,
};

inline constexpr int32_t kCrateCodeFirst = -1099;
inline constexpr int32_t kCrateCodeLast = -1001;
inline constexpr int32_t kModCodeFirst = -2099;
inline constexpr int32_t kModCodeLast = -2001;

struct CodeEntry {
    int32_t code;
    const char *name;
    const char *text;
};

// A farewell's status in the range of the library that got it. The server
// says farewell with the module library's codes whichever library
// connects; the crate library reports the same cause with its own code
// (−2006 protocol → −1006, −2029 server failure → −1011, −2031 full →
// −1012) and any other as its "closed the connection". The module library
// keeps its own codes and maps the crate library's the other way.
int32_t CrateFarewell(int32_t status);
int32_t ModuleFarewell(int32_t status);

// The whole table, for listing and for tests.
const CodeEntry *CodeTable(int *size);
// The text of a known code, nullptr for an unknown one. For the two
// server-full codes the text names the limit the last refusal reported;
// that text lives in a per-thread buffer, valid until the same thread asks
// again for one of those two codes.
const char *CodeText(int32_t code);

// The client limit the crate server named when it last refused a
// connection, 0 before any refusal. One value for the whole process, read
// and written atomically from any thread: there is one crate server.
void NoteServerMaximum(uint32_t max_clients);
uint32_t ServerMaximum();

}  // namespace ovix::wire
