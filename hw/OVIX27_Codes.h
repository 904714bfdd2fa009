// What the window's choices become before they reach the libraries, and the
// texts that pass between the discovery lists and the start.
#pragma once

#include "OVIX27API.h"
#include "OVIXAPI.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovix {

using CrateList = std::array<uint8_t, OVIX_CRATE_LIST_SIZE>;
using ModuleTypeTable = std::array<uint16_t, OVIX_SLOT_COUNT>;

inline constexpr uint16_t kOvix27ModuleCode = 0x5D3A;
inline constexpr uint32_t kServerAddress = 0x7F000001;  // 127.0.0.1
inline constexpr uint16_t kServerPort = 11111;
inline constexpr uint32_t kRecvTimeoutMs = 2000;
inline constexpr std::string_view kSlotPrefix = "Slot ";

// The code tables: every text that names a mode, a range, a sync mode or a
// calibration mode lives here, in the order of the window's lists (a list's
// index is the entry's index). `item` is the window's text, `name` the
// short form of the command line, the plan file and the recordings.
struct ModeEntry {
    int32_t code;      // for OVIX27_CreateLChannel
    const char *item;  // "U", "R (I+)", "R (I-)"
    const char *name;  // "U", "R+", "R-"
    const char *unit;  // "V", "Ω" (UTF-8)
    bool resistance;
};
inline constexpr std::array<ModeEntry, 3> kModes{{
    {0x00, "U", "U", "V", false},
    {0x20, "R (I+)", "R+", "\u03A9", true},
    {0x28, "R (I-)", "R-", "\u03A9", true},
}};

struct RangeEntry {
    int32_t code;
    const char *item;  // "+/- 10 V (400 Om)", ...
    const char *name;  // "10V", "2V", "0.4V"
    double volts;      // full scale in "U"
    double ohms;       // full scale in either resistance mode
};
inline constexpr std::array<RangeEntry, 3> kRanges{{
    {0, "+/- 10 V (400 Om)", "10V", 10.0, 400.0},
    {1, "+/- 2 V (1200 Om)", "2V", 2.0, 1200.0},
    {2, "+/- 0.4 V (4000 Om)", "0.4V", 0.4, 4000.0},
}};

struct SyncEntry {
    uint8_t code;      // the descriptor's SyncMode
    const char *item;  // "Internal", "Master", "External (Slave)"
    const char *name;  // "internal", "master", "slave"
};
inline constexpr std::array<SyncEntry, 3> kSyncModes{{
    {1, "Internal", "internal"},
    {2, "Master", "master"},
    {4, "External (Slave)", "slave"},
}};

struct CalibrationEntry {
    int32_t code;      // the calibration mode processing gets
    const char *item;  // "Init", "Auto"
    const char *name;  // "init", "auto"
};
inline constexpr std::array<CalibrationEntry, 2> kCalibrationModes{{
    {1, "Init", "init"},
    {2, "Auto", "auto"},
}};

// The entry of a code; nullptr for a code outside the table.
const ModeEntry *FindMode(int32_t code);
const RangeEntry *FindRange(int32_t code);
const SyncEntry *FindSyncMode(int32_t code);
const CalibrationEntry *FindCalibrationMode(int32_t code);
// The entry of a short name (exact, case-sensitive); nullptr when none has it.
const ModeEntry *ModeByName(std::string_view name);
const RangeEntry *RangeByName(std::string_view name);
const SyncEntry *SyncModeByName(std::string_view name);
const CalibrationEntry *CalibrationModeByName(std::string_view name);

// The items of a row's mode and range lists, in order: ModeCode and
// RangeCode take their index.
inline constexpr std::array<const char *, 3> kModeItems{kModes[0].item, kModes[1].item, kModes[2].item};
inline constexpr std::array<const char *, 3> kRangeItems{kRanges[0].item, kRanges[1].item, kRanges[2].item};
// The items of the sync mode and autocalibration mode lists, in order.
inline constexpr std::array<const char *, 3> kSyncModeItems{kSyncModes[0].item, kSyncModes[1].item,
                                                            kSyncModes[2].item};
inline constexpr std::array<const char *, 2> kCalibrationItems{kCalibrationModes[0].item,
                                                               kCalibrationModes[1].item};
// The range list's item for a range code; a code outside it gives the first.
const char *RangeItemText(int32_t rangeCode);

// By the selected index of a row's lists. An index outside a table gives
// its first entry, so no lookup ever leaves the table.
int32_t ModeCode(int index);   // "U" 0, "R (I+)" 32, "R (I-)" 40
int32_t RangeCode(int index);  // 0, 1, 2
int32_t ChannelIndex(int index);  // item "1" is channel 0
// Exact, case-sensitive: "Internal" 1, "Master" 2, anything else 4.
uint8_t SyncModeCode(std::string_view text);
uint8_t ThermFeatures(bool checked);  // OVIX27_FEATURE_THERM or 0
int32_t AutocalibrationMode(int index);  // "Init" 1, "Auto" 2

// The way back, from a code to the list index that gives it, for settings
// that come from elsewhere than the lists (a test plan): a code that no
// item gives is index 0, the list's first item.
int ModeIndex(int32_t modeCode);
int RangeIndex(int32_t rangeCode);
int ChannelItemIndex(int32_t input);
int SyncModeIndex(int32_t syncCode);  // 1 "Internal" 0, 2 "Master" 1, 4 "External (Slave)" 2
int AutocalibrationIndex(int32_t calibrationMode);  // 1 "Init" 0, 2 "Auto" 1

// "Slot N" for slot N.
std::string ModuleEntryText(int slot);
// The decimal number after the first five characters of a module entry;
// nothing when that is not a slot number 1 to 16.
std::optional<int> ReadSlotNumber(std::string_view text);

// Entry i (0 to 15) of a crate list: nothing when its first byte is a space
// (no crate), else its text up to the first zero byte, at most 15 characters
// even when the entry holds no zero byte.
std::optional<std::string> ReadCrateEntry(const CrateList &list, int index);
// Copies at most 15 characters and a zero byte into the serial field.
void WriteCrateSerial(CrateConnection &conn, std::string_view serial);

}  // namespace ovix
