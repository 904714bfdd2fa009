// One simulated OVIX27: its inputs, its ADC with a slowly drifting gain and
// offset, its thermometer, and the stream paced by elapsed monotonic time.
#pragma once

#include "options.h"
#include "wire.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace ovix::sim {

using Clock = std::chrono::steady_clock;

class SimModule {
public:
    SimModule(const Options &opts, int crate, int slot, uint16_t type, Clock::time_point epoch);

    int crate() const { return crate_; }
    int slot() const { return slot_; }
    uint16_t type() const { return type_; }
    int owner = -1;  // client id, -1 when free

    const wire::AdcSettings &adc() const { return adc_; }
    bool configured() const { return configured_; }
    void Configure(const wire::AdcSettings &s);
    bool running() const { return running_; }
    uint8_t sync() const { return adc_.sync; }
    void Start(Clock::time_point now);
    void Stop() { running_ = false; }

    // Reference codes as Calibrate measures them now: no noise.
    void MeasureReferences(Clock::time_point now, int32_t *zero, int32_t *full) const;

    // Words owed by now that were not produced yet. may_run says whether a
    // slave's master is running; other modes ignore it.
    uint64_t Owed(Clock::time_point now, bool may_run);
    // When the stream owes `words` words in all; for a slave, whose clock
    // depends on its master, Clock::time_point::max().
    Clock::time_point DueAt(uint64_t words) const;
    // Appends words [produced, produced + n) of the stream to out.
    void Produce(uint64_t n, std::vector<uint32_t> *out);
    uint64_t produced() const { return produced_; }
    double word_rate() const { return 8000.0 / adc_.divider; }

private:
    double Gain(double t) const;
    double Offset(double t) const;
    double Noise();
    int32_t Code(double relative, double t, double noise_scale, double noise_codes);

    const Options &opts_;
    int crate_, slot_;
    uint16_t type_;
    Clock::time_point epoch_;
    wire::AdcSettings adc_;
    bool configured_ = false;
    bool running_ = false;
    Clock::time_point start_;
    double stream_t0_ = 0;      // seconds since epoch when the stream began
    Clock::duration slave_active_{};  // time a slave has been let run
    Clock::time_point last_owed_;
    uint64_t produced_ = 0;
    uint64_t therm_every_ = 1;  // frames between thermometer readings
    uint64_t rng_;
};

}  // namespace ovix::sim
