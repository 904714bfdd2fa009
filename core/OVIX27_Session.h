// Finding modules and opening one with a run's settings: the calls the
// window, the command-line tool and the plan runner make before a run, in
// one order for all of them. Each caller keeps its own discovery scope (the
// window asks only the chosen crate's slots, the command line every
// crate's). No Qt; the library implementation is the executable's.
#pragma once

#include "OVIX27API.h"
#include "OVIX27_BlockStats.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix {

// Which call failed and its status; call empty and status 0 when every call
// succeeded. The text is the caller's to fetch (StatusText), when it needs
// it: the window asks for it only after the close.
struct SessionResult {
    const char *call = "";
    int32_t status = 0;
    bool opened = false;  // OVIX27_OpenAndConfigure: OVIX27_Open succeeded
    bool Ok() const { return status == 0; }
};

// The crate list: OVIX_Init, OVIX_Open, OVIX_GetCrates, then OVIX_Close
// whatever happened. *serials gets the entries that name a crate, in order
// (only when every call succeeded).
SessionResult ReadCrates(std::vector<std::string> *serials);

// The slots 1 to 16 of one crate that hold an OVIX27, lowest first:
// OVIX_Init, the serial, OVIX_Open, OVIX_GetCrateModules, then OVIX_Close
// whatever happened.
SessionResult ReadOvixSlots(std::string_view crate, std::vector<int> *found);

struct CrateSlots {
    std::string serial;
    std::vector<int> modules;  // slots with an OVIX27
};

// The crate list, then the slots of every crate on it (only that of `only`
// when it is not empty). Stops at the first failure.
SessionResult Discover(std::vector<CrateSlots> *crates, std::string_view only = {});

struct OpenOptions {
    // OVIX27_Init first. The window initialises its descriptor itself
    // before it checks the slot, and passes false.
    bool initialise = true;
    // When a call after a successful OVIX27_Open fails, OVIX27_Close before
    // returning. Without it the module stays open for the caller to close.
    bool closeOnFailure = false;
    // Builds the table entry of logical channel i; unset, entry i is made
    // from settings.channels[i] through OVIX27_CreateLChannel. The window
    // passes its own builder, which reads its rows.
    std::function<LogicalChannel(int32_t index)> buildChannel;
};

// Opens slot settings.slot of crate settings.crate and sends the settings:
// [OVIX27_Init,] OVIX27_Open, OVIX27_GetConfig, the descriptor filled (the
// channel count, each logical channel through OVIX27_CreateLChannel, the
// interval, the features, the ADC options byte at offset 731 set to 0, the
// divider, the sync mode), OVIX27_SetADC. Stops at the first call that fails
// and returns it with its status. At most 15 characters of the serial reach
// the library.
SessionResult OpenAndConfigure(ModuleDescriptor *module, const RunSettings &settings, OpenOptions options = {});

// The program's text for a failure: "OVIX27_Open: <the library's text> (code -2011)".
std::string SessionFailureText(const SessionResult &result);

}  // namespace ovix
