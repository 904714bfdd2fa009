// Texts that the window, the worker, the recorder and the command-line tool
// share: a library status, times and numbers in files, the program version.
// None depends on the C library's locale. No Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ovix {

// The library's text for a status (OVIX27_GetErrorString). When the library
// gives no text (null or empty), the program's own text naming the code:
// "The module library reported error code -2005 and gave no text for it."
std::string StatusText(int32_t status);

// "2026-12-23T14:05:00.123+01:00": local time with milliseconds and the
// zone's offset.
std::string IsoTime(std::chrono::system_clock::time_point time);

// The shortest text that reads back as the same double, "." as the decimal
// point whatever the locale ("4000", "2666.6666666666665", "-1.5e-06",
// "nan", "inf", "-inf").
std::string NumberText(double value);
// Appends NumberText(value) to out without allocating a temporary.
void AppendNumber(std::string &out, double value);

// "Internal", "Master", "External (Slave)" for sync codes 1, 2, 4; else the
// code as a number.
std::string SyncModeText(int32_t syncCode);
// "Init" for 1, "Auto" for 2; else the code as a number.
std::string AutocalibrationText(int32_t calibrationMode);

// The project's version, e.g. "1.0.0".
const char *ProgramVersion();

}  // namespace ovix
