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

constexpr std::array<int32_t, 3> kModeCodes{0, 0x20, 0x28};
constexpr std::array<int32_t, 3> kRangeCodes{0, 1, 2};

}  // namespace

int32_t ModeCode(int index) { return Lookup(kModeCodes, index); }

int32_t RangeCode(int index) { return Lookup(kRangeCodes, index); }

const char *RangeItemText(int32_t rangeCode)
{
    // The range codes are the list's indexes.
    return Lookup(kRangeItems, int(rangeCode));
}

int32_t ChannelIndex(int index) { return index >= 0 && index < 16 ? index : 0; }

uint8_t SyncModeCode(std::string_view text)
{
    if (text == "Internal")
        return 1;
    if (text == "Master")
        return 2;
    return 4;
}

uint8_t ThermFeatures(bool checked) { return checked ? OVIX27_FEATURE_THERM : 0; }

int32_t AutocalibrationMode(int index) { return index == 1 ? 2 : 1; }

namespace {

template <typename T, std::size_t N>
int IndexOf(const std::array<T, N> &table, T code)
{
    const auto found = std::find(table.begin(), table.end(), code);
    return found == table.end() ? 0 : int(found - table.begin());
}

constexpr std::array<int32_t, 3> kSyncCodes{1, 2, 4};
constexpr std::array<int32_t, 2> kCalibrationModes{1, 2};

}  // namespace

int ModeIndex(int32_t modeCode) { return IndexOf(kModeCodes, modeCode); }
int RangeIndex(int32_t rangeCode) { return IndexOf(kRangeCodes, rangeCode); }
int ChannelItemIndex(int32_t input) { return input >= 0 && input < 16 ? int(input) : 0; }
int SyncModeIndex(int32_t syncCode) { return IndexOf(kSyncCodes, syncCode); }
int AutocalibrationIndex(int32_t calibrationMode) { return IndexOf(kCalibrationModes, calibrationMode); }

std::string ModuleEntryText(int slot) { return std::string(kSlotPrefix) + std::to_string(slot); }

std::optional<int> ReadSlotNumber(std::string_view text)
{
    if (text.size() <= kSlotPrefix.size())
        return std::nullopt;
    std::string_view digits = text.substr(kSlotPrefix.size());
    int slot = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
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
