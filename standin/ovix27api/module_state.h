// The module library's side of one ModuleDescriptor.
//
// Record bytes the library owns:
//   LibraryHead[0..3]  kModuleMagic once OVIX27_Init has run
//   LibraryHead[4..7]  handle of the ModuleState, 0 when not open
// The rest of LibraryHead, LibraryMid and LibraryTail are zero.
// OVIX27_Init writes the whole record and reads none of it: a record copied
// from an open one, or never written, is simply made new.
#pragma once

#include "OVIX27API.h"
#include "client.h"
#include "handles.h"
#include "process.h"
#include "wire.h"

#include <cstdint>
#include <vector>

namespace ovix::mod {

inline constexpr uint32_t kModuleMagic = 0x3732564F;

struct ModuleState {
    wire::ClientConn conn;
    uint32_t address = 0;  // the endpoint conn was opened to, for the error texts
    uint16_t port = 0;
    int slot = 0;
    wire::ModuleInfo info{};
    wire::AdcSettings adc{};     // as last accepted by SetADC
    bool configured = false;
    wire::AdcSettings stream{};  // the layout of the stream last started
    uint32_t frame_len = 0;
    bool running = false;
    Calibration init_cal{};
    // Words received but not handed out yet; a partial frame waits here.
    std::vector<uint32_t> words;
    size_t head = 0;
    uint64_t head_index = 0;  // stream index of words[head]
    uint64_t expected = 0;    // stream index the next data block must start at
    int32_t pending = 0;      // an error to report once the buffered frames are out
    uint32_t largest_block = 0;  // words of the largest data block of this stream so far
};

wire::HandleTable<ModuleState> &Table();

int32_t Init(ModuleDescriptor *m);
int32_t Open(ModuleDescriptor *m, uint32_t address, uint16_t port, const char *serial, int32_t slot);
int32_t GetConfig(ModuleDescriptor *m);
LogicalChannel CreateLChannel(int32_t mode, int32_t channel, int32_t range);
int32_t SetAdc(ModuleDescriptor *m);
int32_t Calibrate(ModuleDescriptor *m);
int32_t Start(ModuleDescriptor *m);
int32_t Recv(ModuleDescriptor *m, uint32_t *data, uint32_t *aux, uint32_t count, uint32_t timeout_ms);
int32_t Process(ModuleDescriptor *m, const uint32_t *src, double *dest, double *therm, int32_t *count,
                int32_t *therm_count, int32_t mode, int32_t flag);
int32_t Stop(ModuleDescriptor *m);
int32_t Close(ModuleDescriptor *m);
const char *ErrorString(int32_t code);

}  // namespace ovix::mod
