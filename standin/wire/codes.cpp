/*
 * Gives status codes their texts and carries a farewell status from one library's code range into
 * the other's. CodeText searches a constant table, except that the two server-full codes get a
 * text built on the spot once a client limit has been noted. That limit is the one piece of shared
 * mutable state: NoteServerMaximum stores it and CodeText reads it back, so it must be noted
 * before the text is asked for. The farewell functions use a separate short list of code pairs and
 * depend on neither the table nor the limit.
 */
#include "codes.h"

#include <atomic>
#include <cstdio>

namespace ovix::wire {
namespace {

// The texts name the default endpoint, the one the program always uses.
constexpr CodeEntry kTable[] = {
    {kOk, "ok", "no error"},

    {kCrateNullArgument, "crate-null-argument", "crate library: a null pointer was passed"},
    {kCrateNotOpen, "crate-not-open", "the connection to the crate server is not open"},
    {kCrateRefused, "crate-refused", "the crate server at 127.0.0.1:11111 refused the connection"},
    {kCrateNoAnswer, "crate-no-answer", "no answer from the crate server at 127.0.0.1:11111"},
    {kCrateConnectionLost, "crate-connection-lost", "the crate server at 127.0.0.1:11111 closed the connection"},
    {kCrateProtocol, "crate-protocol", "the crate server sent a malformed message"},
    {kCrateUnknownCrate, "crate-unknown-crate", "the crate server knows no crate with this serial"},
    {kCrateBadSerial, "crate-bad-serial", "the crate serial is not zero-terminated within 16 bytes"},
    {kCrateAlreadyOpen, "crate-already-open", "the connection to the crate server is already open"},
    {kCrateSocket, "crate-socket", "crate library: the system refused a socket operation"},
    {kCrateServerFailure, "crate-server-failure", "the crate server could not carry out the request"},
    {kCrateServerFull, "crate-server-full", "the crate server is serving its maximum number of clients"},

    {kModNullArgument, "null-argument", "module library: a null pointer was passed"},
    {kModNotOpen, "not-open", "the module is not open"},
    {kModRefused, "refused", "the crate server at 127.0.0.1:11111 refused the connection"},
    {kModNoAnswer, "no-answer", "no answer from the crate server at 127.0.0.1:11111"},
    {kModConnectionLost, "connection-lost", "the crate server at 127.0.0.1:11111 closed the connection"},
    {kModProtocol, "protocol", "the crate server sent a malformed message"},
    {kModNoCrate, "no-crate", "the crate server knows no such crate"},
    {kModBadSlot, "bad-slot", "the slot number is outside 1 to 16"},
    {kModEmptySlot, "empty-slot", "there is no module in this slot"},
    {kModNotOvix27, "not-ovix27", "the module in this slot is not an OVIX27"},
    {kModBusy, "busy", "the module in this slot is in use by another client"},
    {kModBadChannelCount, "bad-channel-count", "the number of logical channels is outside 1 to 16"},
    {kModBadLogicalChannel, "bad-logical-channel", "a logical channel has a bad mode, input or range"},
    {kModBadDivider, "bad-divider", "the frequency divider is outside 2 to 8000"},
    {kModBadSyncMode, "bad-sync-mode", "the sync mode is not 1 (Internal), 2 (Master) or 4 (External)"},
    {kModBadFeatures, "bad-features", "unknown feature or ADC option bits are set"},
    {kModNotConfigured, "not-configured", "the module has no ADC settings yet"},
    {kModRunning, "running", "the module is acquiring; stop it first"},
    {kModNotRunning, "not-running", "the module is not acquiring"},
    {kModBufferTooSmall, "buffer-too-small", "the buffer holds less than one frame"},
    {kModBadCount, "bad-count", "the word count is not a whole number of frames"},
    {kModBadCalibrationMode, "bad-calibration-mode", "the calibration mode is not 1 (Init) or 2 (Auto)"},
    {kModBadFrameLength, "bad-frame-length", "the module reported a frame length that does not fit its settings"},
    {kModBadData, "bad-data", "the data does not follow the module's frame layout"},
    {kModFellBehind, "fell-behind", "the client fell too far behind and the crate server ended the stream"},
    {kModAlreadyOpen, "already-open", "the module is already open"},
    {kModSocket, "socket", "module library: the system refused a socket operation"},
    {kModBadSerial, "bad-serial", "the crate serial is longer than 15 characters"},
    {kModServerFailure, "server-failure", "the crate server could not carry out the request"},
    {kModNoThermometer, "no-thermometer", "the thermometer is not switched on in the ADC settings"},
    {kModServerFull, "server-full", "the crate server is serving its maximum number of clients"},
};

// Relaxed order is enough here, because no other data is published along with this number. While
// it is zero, CodeText falls back to the table's fixed text.
std::atomic<uint32_t> g_server_maximum{0};

}  // namespace

namespace {
struct FarewellPair {
    int32_t crate, mod;
};
// Only causes that keep their meaning across the two ranges need a row. The two connection-lost
// codes have none, since the fallback of each function already turns one into the other.
constexpr FarewellPair kFarewellPairs[] = {
    {kCrateProtocol, kModProtocol},
    {kCrateServerFailure, kModServerFailure},
    {kCrateServerFull, kModServerFull},
};
}  // namespace

int32_t CrateFarewell(int32_t status)
{
    // The whole range passes, not just the codes in the table: -1050 comes back as -1050, though
    // CodeText has no text for it.
    if (status >= kCrateCodeFirst && status <= kCrateCodeLast)
        return status;
    for (const FarewellPair &p : kFarewellPairs)
        if (p.mod == status)
            return p.crate;
    // Whatever has no pair ends here, zero and positive values included. For example, -2025 (fell
    // behind) comes out as -1005.
    return kCrateConnectionLost;
}

int32_t ModuleFarewell(int32_t status)
{
    // The mirror of CrateFarewell: -2031 passes straight through, while -1012 fails this test,
    // matches the last pair and becomes -2031.
    if (status >= kModCodeFirst && status <= kModCodeLast)
        return status;
    for (const FarewellPair &p : kFarewellPairs)
        if (p.crate == status)
            return p.mod;
    return kModConnectionLost;
}

void NoteServerMaximum(uint32_t max_clients) { g_server_maximum.store(max_clients, std::memory_order_relaxed); }

uint32_t ServerMaximum() { return g_server_maximum.load(std::memory_order_relaxed); }

// The count comes from the array itself, so a new row needs no change here. The size pointer is
// written unconditionally and must not be null; the table is static and is not the caller's to
// free.
const CodeEntry *CodeTable(int *size)
{
    *size = static_cast<int>(sizeof(kTable) / sizeof(kTable[0]));
    return kTable;
}

const char *CodeText(int32_t code)
{
    if (code == kCrateServerFull || code == kModServerFull) {
        // Read once, so that the number tested and the number printed are the same even if another
        // thread notes a new limit in between.
        const uint32_t n = ServerMaximum();
        if (n > 0) {
            // One buffer per thread keeps two callers from overwriting each other's text. The
            // fixed words take 51 characters and the largest 32-bit number 10, so with the
            // terminator at most 62 bytes are used.
            thread_local char text[64];
            std::snprintf(text, sizeof text, "the crate server is serving its maximum of %u clients", unsigned(n));
            return text;
        }
    }
    for (const CodeEntry &e : kTable)
        if (e.code == code)
            return e.text;
    // Callers must test for this null before they print the result.
    return nullptr;
}

}  // namespace ovix::wire
