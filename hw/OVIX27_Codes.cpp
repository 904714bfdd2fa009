/*
 * Translates between list positions, library codes and short names, and moves slot numbers and
 * crate serials between text and the libraries' records. The mode, range, sync and calibration
 * functions work on the header's constant tables, so an entry they point to stays valid for the
 * whole run of the program. A search for an entry answers nullptr when nothing matches, while a
 * conversion to a code or an index falls back to a fixed valid choice. ReadCrateEntry keeps a
 * serial short enough for WriteCrateSerial to store it whole.
 */
#include "OVIX27_Codes.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ovix {

namespace {

template <typename T, std::size_t N>
T Lookup(const std::array<T, N> &table, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= N)
        return table[0];
    return table[static_cast<std::size_t>(index)];
}

// Code is a type of its own, so a uint8_t table code is widened for the comparison and the
// caller's int32_t is never cut: 258 does not match sync code 2.
template <typename Entry, std::size_t N, typename Code>
const Entry *ByCode(const std::array<Entry, N> &table, Code code)
{
    for (const Entry &entry : table)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

template <typename Entry, std::size_t N>
const Entry *ByName(const std::array<Entry, N> &table, std::string_view name)
{
    for (const Entry &entry : table)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

}  // namespace

const ModeEntry *FindMode(int32_t code) { return ByCode(kModes, code); }
const RangeEntry *FindRange(int32_t code) { return ByCode(kRanges, code); }
const SyncEntry *FindSyncMode(int32_t code) { return ByCode(kSyncModes, code); }
const CalibrationEntry *FindCalibrationMode(int32_t code) { return ByCode(kCalibrationModes, code); }
const ModeEntry *ModeByName(std::string_view name) { return ByName(kModes, name); }
const RangeEntry *RangeByName(std::string_view name) { return ByName(kRanges, name); }
const SyncEntry *SyncModeByName(std::string_view name) { return ByName(kSyncModes, name); }
const CalibrationEntry *CalibrationModeByName(std::string_view name) { return ByName(kCalibrationModes, name); }

int32_t ModeCode(int index) { return Lookup(kModes, index).code; }

int32_t RangeCode(int index) { return Lookup(kRanges, index).code; }

const char *RangeItemText(int32_t rangeCode)
{
    // The range codes are the list's indexes.
    return Lookup(kRanges, int(rangeCode)).item;
}

int32_t ChannelIndex(int index) { return index >= 0 && index < 16 ? index : 0; }

// The fallback is whichever entry stands last in kSyncModes, so an entry added after "External
// (Slave)" would change what an unknown text gives.
uint8_t SyncModeCode(std::string_view text)
{
    for (const SyncEntry &entry : kSyncModes)
        if (text == entry.item)
            return entry.code;
    return kSyncModes.back().code;
}

uint8_t ThermFeatures(bool checked) { return checked ? OVIX27_FEATURE_THERM : 0; }

int32_t AutocalibrationMode(int index) { return index == 1 ? kCalibrationModes[1].code : kCalibrationModes[0].code; }

namespace {

// The index of the entry with the code; a code outside the table gives 0.
template <typename Entry, std::size_t N, typename Code>
int IndexOf(const std::array<Entry, N> &table, Code code)
{
    // Undoes Lookup for codes in the table: 0x28 is found at index 2, and ModeCode(2) gives 0x28
    // again.
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].code == code)
            return int(i);
    return 0;
}

}  // namespace

int ModeIndex(int32_t modeCode) { return IndexOf(kModes, modeCode); }
int RangeIndex(int32_t rangeCode) { return IndexOf(kRanges, rangeCode); }
int ChannelItemIndex(int32_t input) { return input >= 0 && input < 16 ? int(input) : 0; }
int SyncModeIndex(int32_t syncCode) { return IndexOf(kSyncModes, syncCode); }
int AutocalibrationIndex(int32_t calibrationMode) { return IndexOf(kCalibrationModes, calibrationMode); }

std::string ModuleEntryText(int slot) { return std::string(kSlotPrefix) + std::to_string(slot); }

std::optional<int> ReadSlotNumber(std::string_view text)
{
    // Refuses a bare prefix, and keeps substr from throwing on a text shorter than the prefix.
    if (text.size() <= kSlotPrefix.size())
        return std::nullopt;
    std::string_view digits = text.substr(kSlotPrefix.size());
    int slot = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
    // The number must run to the end of the text: "Slot 12" gives 12, while "Slot 3x" stops at the
    // x and gives nothing.
    if (ec != std::errc() || end != digits.data() + digits.size() || slot < 1 || slot > OVIX_SLOT_COUNT)
        return std::nullopt;
    return slot;
}

std::optional<std::string> ReadCrateEntry(const CrateList &list, int index)
{
    if (index < 0 || index >= OVIX_CRATE_COUNT)
        return std::nullopt;
    const auto *entry = reinterpret_cast<const char *>(list.data()) + index * OVIX_CRATE_ENTRY_SIZE;
    if (entry[0] == ' ')
        return std::nullopt;
    // An entry that starts with a zero byte gives an empty string, not nullopt.
    std::size_t length = 0;
    while (length < OVIX_SERIAL_SIZE - 1 && entry[length] != '\0')
        ++length;
    return std::string(entry, length);
}

void WriteCrateSerial(CrateConnection &conn, std::string_view serial)
{
    std::size_t length = std::min(serial.size(), std::size_t{OVIX_SERIAL_SIZE - 1});
    std::memcpy(conn.Serial, serial.data(), length);
    conn.Serial[length] = '\0';
}

}  // namespace ovix
