/*
 * Turns status codes, times, numbers and mode codes into text. The functions keep no changing
 * state between calls. A code that has no text or table entry still yields text containing its
 * number, so callers need no failure path.
 */
#include "OVIX27_Text.h"

#include "OVIX27API.h"
#include "OVIX27_Codes.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#ifndef OVIX_PROGRAM_VERSION
#define OVIX_PROGRAM_VERSION ""
#endif

namespace ovix {

std::string StatusText(int32_t status)
{
    const char *text = OVIX27_GetErrorString(status);
    if (text && *text)
        return text;
    return "The module library reported error code " + std::to_string(status) + " and gave no text for it.";
}

std::string IsoTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    int millis = int((sinceEpoch - seconds).count());
    // One millisecond before 1970 truncates to 0 s and -1 ms; this makes it -1 s and 999 ms.
    if (millis < 0) {  // before 1970: floor, not truncate
        millis += 1000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t t = std::time_t(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    const long offset = local.tm_gmtoff;
    // The sign is printed separately, since dividing -1800 by 3600 would lose it. An offset of
    // -12600 s gives -03:30.
    const long absOffset = offset < 0 ? -offset : offset;
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                  offset < 0 ? '-' : '+', absOffset / 3600, absOffset / 60 % 60);
    return buffer;
}

void AppendNumber(std::string &out, double value)
{
    char buffer[32];
    // Writes the shortest digits that read back as the same double, with "." in every locale. No
    // NUL is added, so the end comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string NumberText(double value)
{
    std::string text;
    AppendNumber(text, value);
    return text;
}

std::string SyncModeText(int32_t syncCode)
{
    // Checked before the cast, which would turn 256 into 0 and look up the wrong mode.
    const SyncEntry *entry = syncCode >= 0 && syncCode <= 255 ? FindSyncMode(uint8_t(syncCode)) : nullptr;
    return entry ? entry->item : std::to_string(syncCode);
}

std::string AutocalibrationText(int32_t calibrationMode)
{
    const CalibrationEntry *entry = FindCalibrationMode(calibrationMode);
    return entry ? entry->item : std::to_string(calibrationMode);
}

const char *ProgramVersion()
{
    static const char *const version = *OVIX_PROGRAM_VERSION ? OVIX_PROGRAM_VERSION : "1.0.0";
    return version;
}

}  // namespace ovix
