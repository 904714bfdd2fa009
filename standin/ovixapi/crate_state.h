// The crate library's side of one CrateConnection record.
//
// Record bytes the library owns:
//   LibraryHead[0..3]  server address, little-endian uint32 (0x7F000001 = 127.0.0.1)
//   LibraryHead[4..5]  server port, little-endian uint16 (11111)
//   LibraryTail[0..3]  kCrateMagic once OVIX_Init has run
//   LibraryTail[4..7]  handle of the CrateState, 0 when not open
// OVIX_Init writes the whole record, 127.0.0.1:11111 in the head, and reads
// none of it; a caller may overwrite the head bytes after OVIX_Init to reach
// a server elsewhere on loopback (SetEndpoint).
#pragma once

#include "OVIXAPI.h"
#include "client.h"
#include "handles.h"

#include <cstdint>

namespace ovix::crate {

inline constexpr uint32_t kCrateMagic = 0x43584F56;

struct CrateState {
    wire::ClientConn conn;
};

wire::HandleTable<CrateState> &Table();

inline void SetEndpoint(CrateConnection *c, uint32_t address, uint16_t port)
{
    wire::Put32(c->LibraryHead, address);
    wire::Put16(c->LibraryHead + 4, port);
}
inline uint32_t EndpointAddress(const CrateConnection *c) { return wire::Get32(c->LibraryHead); }
inline uint16_t EndpointPort(const CrateConnection *c) { return wire::Get16(c->LibraryHead + 4); }
inline bool HasMagic(const CrateConnection *c) { return wire::Get32(c->LibraryTail) == kCrateMagic; }
inline uint32_t HandleOf(const CrateConnection *c) { return wire::Get32(c->LibraryTail + 4); }
inline void SetHandle(CrateConnection *c, uint32_t h) { wire::Put32(c->LibraryTail + 4, h); }

}  // namespace ovix::crate
