// The command line of ovix27-cli: what it asks for, checked before anything
// is opened.
#pragma once

#include "OVIX27_BlockStats.h"
#include "OVIX27_Recorder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovixcli {

enum class Command { kHelp, kVersion, kScan, kRun, kTest };

struct Options {
    Command command = Command::kHelp;
    bool json = false;  // scan --json

    std::string crate;             // empty: the first crate
    std::optional<int32_t> slot;   // none: the crate's lowest OVIX27 slot
    int32_t channelCount = 1;
    std::array<ovix::ChannelSetting, ovix::kMaxRunChannels> channels{};  // input 0, U, 10 V
    int32_t syncCode = 1;
    int32_t calibrationMode = 1;
    int32_t interval = 0;
    int32_t divider = 2;
    bool thermometer = false;
    std::optional<double> seconds;   // --time
    std::optional<int64_t> blocks;   // --blocks
    std::optional<double> noData;    // --no-data; none: the larger of 10 s and three blocks
    std::string output = "-";
    std::string raw;      // --raw FILE: the raw values as text
    std::string rawData;  // --raw FILE.h5: the raw values as HDF5
    ovix::Recorder::Format format = ovix::Recorder::Format::kCsv;

    // test PLAN
    std::string plan;
    std::vector<std::pair<std::string, std::string>> unit;  // --serial, --operator, --field KEY=VALUE
    std::string reportDir;  // --report DIR; empty: report-<crate>-<slot>-<time>/ here
    std::string db;         // test --db ADDRESS: the results server; empty: OVIX27_DB
    bool yes = false;       // --yes: no operator prompt
};

// Fills *options from argv; false with *error naming the flag and the values
// it allows.
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error);

// The flags of test (args[0] is "test"); called by ParseOptions.
bool ParseTest(const std::vector<std::string> &args, Options *options, std::string *error);

extern const char *const kUsage;

}  // namespace ovixcli
