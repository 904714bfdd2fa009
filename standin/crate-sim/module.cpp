/*
 * Simulates one module as a stream of 32-bit words paced by the clock. Start sets the time origin,
 * Owed turns elapsed time into a number of words, and Produce builds them and advances produced_,
 * which Owed then subtracts. Gain and offset are sines of the seconds since epoch_, so
 * MeasureReferences and the samples follow the same drift.
 */
#include "module.h"

#include <algorithm>
#include <cmath>

namespace ovix::sim {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kGainDrift = 0.003;    // relative, at drift scale 1
constexpr double kOffsetDrift = 2000;   // codes, at drift scale 1
constexpr double kThermReadingsPerSecond = 4;
}  // namespace

// Crate and slot enter the seed, so modules differ in noise yet repeat it from run to run.
SimModule::SimModule(const Options &opts, int crate, int slot, uint16_t type, Clock::time_point epoch)
    : opts_(opts), crate_(crate), slot_(slot), type_(type), epoch_(epoch),
      rng_(0x9E3779B97F4A7C15ull ^ (uint64_t(crate) << 32) ^ uint64_t(slot))
{
    adc_.count = 16;
    adc_.divider = 8;
    adc_.sync = wire::kSyncInternal;
    for (int i = 0; i < 16; ++i)
        adc_.channels[size_t(i)] = wire::Channel{wire::kModeU, uint8_t(i), 0};
}

void SimModule::Configure(const wire::AdcSettings &s)
{
    adc_ = s;
    configured_ = true;
}

void SimModule::Start(Clock::time_point now)
{
    running_ = true;
    start_ = now;
    last_owed_ = now;
    slave_active_ = {};
    produced_ = 0;
    stream_t0_ = std::chrono::duration<double>(now - epoch_).count();
    const double frames_per_s = word_rate() / wire::FrameLengthFor(adc_);
    // Frames between thermometer readings: 100 frames per second gives 25. The floor of 1 matters
    // because Produce uses this as a divisor.
    therm_every_ = std::max<uint64_t>(1, uint64_t(frames_per_s / kThermReadingsPerSecond));
}

double SimModule::Gain(double t) const
{
    return 1.0 + opts_.drift * kGainDrift * std::sin(kTwoPi * t / opts_.drift_period_s);
}

// The phase of 1.0 keeps offset and gain from peaking together; at drift scale 1 the offset at
// time 0 is 2000 * sin(1), about 1683 codes.
double SimModule::Offset(double t) const
{
    return opts_.drift * kOffsetDrift * std::sin(kTwoPi * t / opts_.drift_period_s + 1.0);
}

void SimModule::MeasureReferences(Clock::time_point now, int32_t *zero, int32_t *full) const
{
    const double t = std::chrono::duration<double>(now - epoch_).count();
    *zero = int32_t(std::lround(Offset(t)));
    *full = int32_t(std::lround(wire::kNominalFullCode * Gain(t) + Offset(t)));
}

double SimModule::Noise()
{
    // Sum of four uniforms: close enough to Gaussian, unit deviation, cheap.
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        rng_ ^= rng_ >> 12;
        rng_ ^= rng_ << 25;
        rng_ ^= rng_ >> 27;
        // The top 53 bits over 2^53 give a uniform in [0, 1). Four of them have mean 2 and
        // variance 1/3, hence the 2.0 and the factor sqrt(3) below.
        sum += double((rng_ * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
    }
    return (sum - 2.0) * 1.7320508075688772;
}

int32_t SimModule::Code(double relative, double t, double noise_scale, double noise_codes)
{
    double code = relative * wire::kNominalFullCode * Gain(t) + Offset(t);
    if (noise_codes > 0)
        code += Noise() * noise_codes * noise_scale;
    return int32_t(std::clamp(std::lround(code), long(wire::kMinCode), long(wire::kMaxCode)));
}

// Asking does not settle the debt: words stay owed until Produce runs. With divider 8 the rate is
// 1000 words per second, so 2.5 s after Start with 2400 produced, 100 are owed.
uint64_t SimModule::Owed(Clock::time_point now, bool may_run)
{
    if (!running_)
        return 0;
    Clock::duration elapsed;
    if (adc_.sync == wire::kSyncSlave) {
        if (may_run)
            slave_active_ += now - last_owed_;
        elapsed = slave_active_;
    } else {
        elapsed = now - start_;
    }
    // Moves even while a slave is held, so the held time is not counted once it may run again.
    last_owed_ = now;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // Counted from the start, so rounding never accumulates into drift.
    const unsigned __int128 total = (unsigned __int128)(uint64_t(ns)) * 8000u / (1000000000ull * adc_.divider);
    return uint64_t(total) > produced_ ? uint64_t(total) - produced_ : 0;
}

// The count is the total since Start, not a further number: with divider 8, 1000 words are due at
// 1 s. A slave advances only while may_run is set, so its time cannot be foretold.
Clock::time_point SimModule::DueAt(uint64_t words) const
{
    if (adc_.sync == wire::kSyncSlave)
        return Clock::time_point::max();
    // The first whole nanosecond at which Owed counts `words`.
    const unsigned __int128 ns = ((unsigned __int128)words * 1000000000ull * adc_.divider + 7999u) / 8000u;
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(int64_t(ns)));
}

void SimModule::Produce(uint64_t n, std::vector<uint32_t> *out)
{
    const uint32_t fl = wire::FrameLengthFor(adc_);
    const double rate = word_rate();
    // The interval is an averaging count: more conversions per word, less noise.
    const double noise_scale = 1.0 / std::sqrt(double(std::clamp<uint16_t>(adc_.interval, 1, 256)));
    for (uint64_t k = produced_; k < produced_ + n; ++k) {
        const uint32_t pos = uint32_t(k % fl);
        // Time comes from the word's index, not the clock, so a batch produced late carries the
        // same signal.
        const double t = stream_t0_ + double(k) / rate;
        uint32_t w;
        if (pos < adc_.count) {
            const wire::Channel &c = adc_.channels[pos];
            const InputSpec &in = opts_.inputs[c.input];
            const double fs = wire::FullScale(c);
            double x;
            if (c.mode == wire::kModeU)
                x = in.level + in.amplitude * std::sin(kTwoPi * in.hz * t);
            else
                x = c.mode == wire::kModeRPlus ? in.ohms : -in.ohms;
            // A dead input still passes through Code, so it shows drift and noise around zero.
            if (in.dead) {
                x = 0;
            } else {
                x *= 1.0 + in.gain_error;
                if (c.mode == wire::kModeU)
                    x += in.offset_v;
            }
            const double noise = in.noise_codes >= 0 ? in.noise_codes : opts_.noise_codes;
            // The input saturates at full scale before drift and noise: 12 V on a 10 V range
            // counts as 1.0.
            w = wire::MakeWord(wire::kTagSample, pos, Code(std::clamp(x / fs, -1.0, 1.0), t, noise_scale, noise));
        } else if (pos == adc_.count) {
            w = wire::MakeWord(wire::kTagRefZero, 0, Code(0.0, t, noise_scale, opts_.noise_codes));
        } else if (pos == adc_.count + 1) {
            w = wire::MakeWord(wire::kTagRefFull, 0, Code(1.0, t, noise_scale, opts_.noise_codes));
        } else if ((k / fl) % therm_every_ == 0) {
            const double celsius = 23.5 + 0.4 * std::sin(kTwoPi * t / 300.0) + 0.005 * Noise();
            w = wire::MakeWord(wire::kTagThermNew, 0, int32_t(std::lround(celsius * 1000.0)));
        } else {
            w = wire::MakeWord(wire::kTagThermNone, 0, 0);
        }
        out->push_back(w);
    }
    produced_ += n;
}

}  // namespace ovix::sim
