// What one block of a run says about each logical channel: the values the
// window and the command-line tool show, record and plot. No Qt.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace ovix {

// A run converts at most 16 logical channels (the window's "Ch Cnt").
inline constexpr int kMaxRunChannels = 16;

// One logical channel as the run was started with it: the codes that went
// into OVIX27_CreateLChannel.
struct ChannelSetting {
    int32_t input = 0;      // physical channel index 0 to 15 (item "1" is 0)
    int32_t modeCode = 0;   // 0 "U", 32 "R (I+)", 40 "R (I-)"
    int32_t rangeCode = 0;  // 0, 1, 2
};

// The full scale of a range: 10, 2 or 0.4 V for "U", 400, 1200 or 4000 ohm
// for either resistance mode. A code outside the tables gives the first entry.
double FullScale(int32_t modeCode, int32_t rangeCode);
// Whether a value sits at the full scale of its channel's range: where
// processing clamps it (allowing for rounding).
bool AtFullScale(double value, const ChannelSetting &channel);
// "V" for "U", "Ω" (UTF-8) for either resistance mode.
const char *UnitText(int32_t modeCode);
// "U", "R (I+)", "R (I-)"; "10V", "2V", "0.4V" (the short forms of the file
// header and the command line).
const char *ModeText(int32_t modeCode);
const char *RangeText(int32_t rangeCode);

struct ChannelStats {
    double first = 0;   // the block's first value: the one the window shows
    double mean = 0;
    double min = 0;
    double max = 0;
    double stddev = 0;  // population standard deviation within the block
    int32_t overRange = 0;  // values at the range's full scale (the clamp)
    int32_t count = 0;      // values of this channel in the block
};

// The statistics of one block, handed from the acquisition to whoever shows
// or records it. A plain value: copy it freely.
struct BlockStats {
    int64_t index = 0;  // 0 for the first block of the run
    std::chrono::system_clock::time_point arrival{};  // when the receive returned
    double secondsSinceStart = 0;  // arrival, on the steady clock, since the module started
    int32_t wordsReceived = 0;
    int32_t channelCount = 0;  // logical channels of the run, 1 to 16
    std::array<ChannelStats, kMaxRunChannels> channels{};
    bool thermometer = false;  // the run has the thermometer on
    int32_t thermCount = 0;    // thermometer values in this block
    double thermFirst = 0;
    double thermMean = 0;
    // 0 when processing converted the block; else its status: the run ends
    // after this block, and the values are what processing left.
    int32_t processStatus = 0;
};

// The converted values of one block, as processing wrote them: value
// f * channelCount + i is frame f of logical channel i. Borrowed: valid only
// during the call that receives it.
struct BlockValues {
    const double *values = nullptr;
    int32_t count = 0;  // values written by processing
    int32_t channelCount = 0;
    const double *therm = nullptr;
    int32_t thermCount = 0;
};

// Everything the run was started with; the header of a recording.
struct RunSettings {
    std::string crate;  // the crate serial (may be empty)
    int32_t slot = 0;   // 1 to 16
    int32_t channelCount = 1;
    std::array<ChannelSetting, kMaxRunChannels> channels{};
    int32_t syncCode = 1;         // 1 "Internal", 2 "Master", 4 "External (Slave)"
    int32_t calibrationMode = 1;  // 1 "Init", 2 "Auto"
    int32_t interval = 0;
    int32_t divider = 2;
    bool thermometer = false;
    std::chrono::system_clock::time_point start{};
};

// Fills out from one block: values of channel i are those at i,
// i + channelCount, ... below values.count. NaN values count in `count` but
// are left out of mean, min, max and stddev (all NaN: those are NaN); `first`
// is element i as it is. A channel without values has count 0 and zeros.
// out->index, arrival, secondsSinceStart, wordsReceived and processStatus
// are left as they are.
void ComputeBlockStats(const BlockValues &values, const RunSettings &settings, BlockStats *out);

}  // namespace ovix
