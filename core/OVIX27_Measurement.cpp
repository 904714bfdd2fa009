/*
 * Drives a configured module through calibration, start, a receive and convert loop, stop and
 * close, and reports how the run ended. Loop sizes each request with BlockWords, receives into the
 * raw buffer, converts into the value arrays, has ComputeBlockStats summarise them and hands both
 * to the caller's hooks. The buffers are shared by all blocks, so a hook must copy what it wants
 * to keep. The first failure is recorded in RunOutcome and ends the loop.
 */
#include "OVIX27_Measurement.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Text.h"

#include <chrono>

namespace ovix {

// The vectors get their full size here and are not resized in the loop, so the pointers handed to
// the hooks stay within fixed storage.
MeasurementBuffers::MeasurementBuffers()
    : raw(kReceiveBufferWords), aux(kReceiveBufferWords), values(kMaxBlockValues), therm(kMaxBlockValues)
{
}

int32_t BlockWords(int32_t divider, int32_t frameLength)
{
    const int64_t product = int64_t{divider} * frameLength * 1875;
    // Divider 2 and frame length 16 give a product of 60000, hence 250 frames or 4000 words. For
    // frame lengths up to kMaxFrameLength the result is at most 8000 words, which fits the receive
    // buffers.
    int64_t frames = product > 0 ? static_cast<int64_t>(15000000.0 / static_cast<double>(product)) : 1;
    if (frames < 1)
        frames = 1;
    return static_cast<int32_t>(frameLength * frames);
}

namespace {

void Fail(RunOutcome &outcome, int32_t status, const char *call)
{
    outcome.failed = true;
    // Only the pointer is kept, so call has to outlive the outcome; the callers here pass string
    // literals.
    outcome.call = call;
    outcome.status = status;
    outcome.failure = StatusText(status);
}

void FailWith(RunOutcome &outcome, std::string text)
{
    outcome.failed = true;
    outcome.call = "";
    outcome.status = 0;
    outcome.failure = std::move(text);
}

int32_t Clamp(int32_t value, int32_t high) { return value < 0 ? 0 : value > high ? high : value; }

// How many values a block of `words` words holds: one per logical channel
// in each whole frame. The count processing writes back is no part of the
// call's contract (a build may leave it as it was), so it only ever lowers
// this: a build that says it wrote fewer is believed, one that says more
// than the words can hold, or leaves the words' count, is not.
int32_t BlockValueCount(int32_t words, int32_t frameLength, int32_t channels, int32_t reported)
{
    // Limiting the channels to the frame length keeps the product no larger than words. With 4000
    // words, frames of 16 and 4 channels this is 250 * 4 = 1000; a reported 4000 is ignored, a
    // reported 900 is taken.
    const int32_t fromData = Clamp(words / frameLength * Clamp(channels, frameLength), kMaxBlockValues);
    return reported >= 0 && reported < fromData ? reported : fromData;
}

void Loop(ModuleDescriptor *module, int32_t calibrationMode, const RunSettings &settings,
          MeasurementHooks &hooks, MeasurementBuffers &buffers, RunOutcome &outcome)
{
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (!hooks.Running()) {
            outcome.stopRequested = true;
            return;
        }
        const int32_t frameLength = module->FrameLength;
        // Checked on every pass and before any use: the length is a divisor further down, and its
        // upper bound keeps the request within the buffers.
        if (frameLength < 1 || frameLength > kMaxFrameLength) {
            FailWith(outcome, "The module reports a frame length of " + std::to_string(frameLength) +
                                  " words; this program handles 1 to " + std::to_string(kMaxFrameLength) +
                                  " words per frame.");
            return;
        }
        int32_t count = BlockWords(module->FreqDivider, frameLength);
        const int32_t received = OVIX27_Recv(module, buffers.raw.data(), buffers.aux.data(),
                                             static_cast<uint32_t>(count), kRecvTimeoutMs);
        // Going back to the top asks Running() again, so a stop request is noticed even while no
        // data arrives.
        if (received == 0)
            continue;
        if (received < 0) {
            Fail(outcome, received, "OVIX27_Recv");
            return;
        }
        // More words than asked would have processing read past the buffers.
        if (received > count) {
            FailWith(outcome, "The module library reports " + std::to_string(received) +
                                  " words received for a request of " + std::to_string(count) + " words.");
            return;
        }
        BlockStats stats;
        // Both clocks are read before processing, so conversion time does not shift the arrival.
        stats.arrival = std::chrono::system_clock::now();
        stats.secondsSinceStart =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        stats.index = outcome.blocks;
        stats.wordsReceived = received;
        outcome.wordsTotal += received;

        // Count carries the received words into processing and may come back as the number of
        // values, which is why received is kept apart for the later arithmetic.
        count = received;
        int32_t thermCount = 0;
        int32_t status;
        const bool therm = (module->Features & OVIX27_FEATURE_THERM) != 0;
        if (therm)
            status = OVIX27_ProcessDataTherm(module, buffers.raw.data(), buffers.values.data(),
                                             buffers.therm.data(), &count, &thermCount, calibrationMode, 1);
        else
            status = OVIX27_ProcessData(module, buffers.raw.data(), buffers.values.data(), &count,
                                        calibrationMode, 1);
        // At most one thermometer reading a frame.
        const BlockValues values{buffers.values.data(),
                                 BlockValueCount(received, frameLength, module->LChCount, count),
                                 Clamp(module->LChCount, kMaxRunChannels), therm ? buffers.therm.data() : nullptr,
                                 therm ? Clamp(thermCount, received / frameLength) : 0};
        ComputeBlockStats(values, settings, &stats);
        stats.processStatus = status;
        ++outcome.blocks;
        // Called before the status is examined, so the caller also sees the block whose processing
        // failed, already counted in blocks.
        hooks.OnBlock(stats, values);
        if (status != 0) {
            Fail(outcome, status, therm ? "OVIX27_ProcessDataTherm" : "OVIX27_ProcessData");
            return;
        }
    }
}

}  // namespace

RunOutcome RunMeasurement(ModuleDescriptor *module, int32_t calibrationMode, const RunSettings &settings,
                          MeasurementHooks &hooks, MeasurementBuffers &buffers)
{
    RunOutcome outcome;
    const char *call = "OVIX27_Calibrate";
    int32_t status = OVIX27_Calibrate(module);
    if (status == 0) {
        call = "OVIX27_Start";
        status = OVIX27_Start(module);
    }
    if (status != 0) {
        Fail(outcome, status, call);
    } else {
        hooks.OnStarted();
        Loop(module, calibrationMode, settings, hooks, buffers, outcome);
        const int32_t stopStatus = OVIX27_Stop(module);
        // A stop that fails after a failed loop must not replace the earlier cause.
        if (!outcome.failed && stopStatus != 0)
            Fail(outcome, stopStatus, "OVIX27_Stop");
    }
    // Reached after a failed calibration or start as well, so the module comes back closed
    // whatever the outcome says.
    OVIX27_Close(module);
    return outcome;
}

}  // namespace ovix
