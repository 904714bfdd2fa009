// A test plan as the operator's plan file describes it: what it asks about
// the unit, and its steps, each a measurement run with its settings and the
// checks that judge it. A plain value; the plan reader fills it and the
// runner, the report and the results store read it. No Qt.
#pragma once

#include "OVIX27_BlockStats.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::plan {

// What a check computes over a step's judged blocks. Every quantity is
// defined exactly in docs/plans.md.
enum class Quantity {
    kMean,        // mean of all judged values of the channel
    kMin,         // smallest judged value
    kMax,         // largest judged value
    kStddev,      // population standard deviation over all judged values, pooled
    kPeakToPeak,  // max - min
    kDrift,       // mean of the last judged block minus mean of the first, signed
    kOverRange,   // judged values at the range's full scale, counted
    kThermMean,   // mean of the step's judged thermometer values
};

// "mean", "min", "max", "stddev", "p2p", "drift", "over_range",
// "therm_mean": the names the plan file and the reports use.
const char *QuantityName(Quantity quantity);
std::optional<Quantity> QuantityFromName(std::string_view name);

// How the plan file gave the limits. The runner turns every form into the
// two bounds a value is judged against (see CheckResult).
enum class LimitForm {
    kMinMax,                // min and/or max, in the check's unit
    kNominalTolerance,      // nominal ± tolerance, in the check's unit
    kNominalPercent,        // nominal ± tolerance % of |nominal|
    kNominalPercentOfScale, // nominal ± tolerance % of the channel range's full scale
};

struct Limits {
    LimitForm form = LimitForm::kMinMax;
    std::optional<double> min;  // kMinMax: at least one of min, max is set
    std::optional<double> max;
    double nominal = 0;    // the nominal forms
    double tolerance = 0;  // the nominal forms, >= 0, as written (unit or %)
};

// Where a plan file's item stands, for refusals: 1-based line and column.
struct SourcePosition {
    int line = 0;
    int column = 0;
};

struct Check {
    std::string name;           // unique within its step
    std::vector<int> channels;  // logical channels, 1-based (1 to the step's channel count); empty for the thermometer
    bool thermometer = false;   // the check judges the thermometer (kThermMean)
    Quantity quantity = Quantity::kMean;
    Limits limits;
    SourcePosition position;
};

struct Step {
    std::string name;
    std::string prompt;  // shown to the operator before the step; empty: none
    // channelCount, channels, syncCode, calibrationMode, interval, divider
    // and thermometer come from the plan; crate, slot and start are the
    // runner's to fill when the step runs.
    RunSettings settings;
    int32_t settleBlocks = 0;  // blocks received and not judged, first
    int32_t judgeBlocks = 1;   // blocks judged after them, at least 1
    std::vector<Check> checks;
    SourcePosition position;
};

// A field the plan asks about the unit before the first step. "serial" and
// "operator" are always asked, first and in that order.
struct UnitField {
    std::string key;    // as in the plan file and the result record
    std::string label;  // what the operator is asked, e.g. "Serial number"
    bool required = true;
};

struct Plan {
    std::string name;
    std::string version;
    std::string path;    // the file it was read from
    std::string sha256;  // of the file's bytes, lower-case hex
    std::vector<UnitField> unitFields;
    std::vector<Step> steps;  // at least one
};

// Why a plan file cannot be used: the file, the 1-based line and column
// (0 when the refusal concerns the whole file), and what is wrong, in the
// program's own words.
struct PlanError {
    std::string file;
    int line = 0;
    int column = 0;
    std::string message;
};

}  // namespace ovix::plan
