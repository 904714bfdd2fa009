// Command-line settings of the crate simulator.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ovix::sim {

struct CrateSpec {
    std::string serial;  // up to 16 characters; 16 leaves no zero byte in the list entry
    std::array<uint16_t, 16> types{};  // slot i + 1; 0 = empty
};

struct InputSpec {
    double level = 0;      // volts, DC part
    double amplitude = 0;  // volts, sine part
    double hz = 0;
    double ohms = 100;     // seen by the R modes
    // Faults of this input (--fault): its own noise in ADC codes in place of
    // the module's (< 0: the module's), a gain error (0.02 reads 2 % high),
    // an offset in volts (the U mode), and a dead input, which reads 0 V and
    // 0 ohm whatever it carries.
    double noise_codes = -1;
    double gain_error = 0;
    double offset_v = 0;
    bool dead = false;
};

// Operations the fault flags name, by request type; kStallData is the stream.
inline constexpr uint8_t kStallData = 0xFF;

// The smallest --max-behind: the server itself holds a stream's words back
// for up to 0.2 s to fill a data block, and a client that reads at once
// must never lose its stream for that.
inline constexpr double kMinMaxBehind = 0.5;

struct Options {
    uint16_t port = 11111;
    std::vector<CrateSpec> crates;
    std::array<InputSpec, 16> inputs{};
    double noise_codes = 200;
    double drift = 1.0;
    double drift_period_s = 60;
    std::map<uint8_t, int32_t> fail;
    std::set<uint8_t> stall;
    long long drop_after = -1;
    long long frame_length = -1;
    size_t send_queue = 256 * 1024;
    bool small_socket_buffer = false;
    size_t max_clients = 256;
    double idle_timeout_s = 60;  // without a module and without a request
    double max_behind_s = 5;     // of the stream's own words, not yet taken by the client; at least kMinMaxBehind
};

Options DefaultOptions();
// Parses argv into *out. On a bad flag returns false and sets *error; on
// --help returns false with *help set.
bool ParseOptions(int argc, char **argv, Options *out, std::string *error, bool *help);
const char *UsageText();
// The request type an operation name stands for; 0 when unknown.
uint8_t OperationType(const std::string &name, bool allow_data);

}  // namespace ovix::sim
