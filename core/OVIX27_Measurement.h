// One measurement run on a module that is open and configured: calibrate,
// start, receive and convert blocks of about one second until the caller
// asks to stop or a call fails, then stop and close. The window's worker and
// the command-line tool both run it. No Qt; the library implementation is
// the executable's.
#pragma once

#include "OVIX27API.h"
#include "OVIX27_BlockStats.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ovix {

inline constexpr int kMaxBlockValues = 8000;
inline constexpr int kReceiveBufferWords = 16000;
inline constexpr int32_t kMaxFrameLength = 8000;

// What the run asks of its caller, on the run's own thread.
class MeasurementHooks {
public:
    virtual ~MeasurementHooks() = default;
    // Checked before every receive: false ends the run (a stop request).
    virtual bool Running() = 0;
    // After OVIX27_Start succeeded, before the first receive.
    virtual void OnStarted() {}
    // After every processed block. stats.processStatus says whether
    // processing converted it; the values are borrowed for the call.
    virtual void OnBlock(const BlockStats &stats, const BlockValues &values) = 0;
};

// The receive buffers and value arrays of a run: allocated once, by the
// constructor, and reused for every block.
struct MeasurementBuffers {
    MeasurementBuffers();
    std::vector<uint32_t> raw;    // kReceiveBufferWords
    std::vector<uint32_t> aux;    // kReceiveBufferWords
    std::vector<double> values;   // kMaxBlockValues
    std::vector<double> therm;    // kMaxBlockValues
};

struct RunOutcome {
    bool failed = false;
    // The status that failed the run (0 for the program's own checks and for
    // success), and the text to show: the library's (StatusText) or the
    // program's own.
    int32_t status = 0;
    std::string failure;
    // The operation whose status failed the run ("OVIX27_Start", "OVIX27_Recv",
    // ...); empty for the program's own checks and for success.
    const char *call = "";
    int64_t blocks = 0;       // blocks processed
    int64_t wordsTotal = 0;   // words received
    bool stopRequested = false;  // the loop ended because Running() was false
};

// The block size of a pass: trunc(15 000 000 / (divider × frame length ×
// 1875)) frames, the product in 64 bits, the quotient in floating point, at
// least one frame; a divider of 0 or less gives one frame. In words.
int32_t BlockWords(int32_t divider, int32_t frameLength);

// Runs OVIX27_Calibrate, OVIX27_Start, the receive-process loop,
// OVIX27_Stop and OVIX27_Close on module (which the caller opened and
// configured). A receive of 0 words passes again without processing; a
// negative one ends the loop with that status; processing uses
// OVIX27_ProcessDataTherm when the feature flags have the thermometer bit,
// with calibrationMode and flag 1. The loop also ends, with the program's own
// text, on a frame length outside 1 to kMaxFrameLength and on a receive of
// more words than asked. A block's values are counted from its words: whole
// frames × logical channels; the count processing writes back can only
// lower that, since a build may leave it unchanged. The stop's status counts only when nothing failed
// before. A failure is decided by status, never by its text.
RunOutcome RunMeasurement(ModuleDescriptor *module, int32_t calibrationMode, const RunSettings &settings,
                          MeasurementHooks &hooks, MeasurementBuffers &buffers);

}  // namespace ovix
