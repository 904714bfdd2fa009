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

// The items of a row's mode and range lists, in order: ModeCode and
// RangeCode take their index.
inline constexpr std::array<const char *, 3> kModeItems{"U", "R (I+)", "R (I-)"};
inline constexpr std::array<const char *, 3> kRangeItems{"+/- 10 V (400 Om)", "+/- 2 V (1200 Om)",
                                                         "+/- 0.4 V (4000 Om)"};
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
