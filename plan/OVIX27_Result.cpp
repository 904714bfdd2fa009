/*
 * Turns quantities and verdicts into their names and back, ranks verdicts so that the worse of two
 * can be picked, and looks up the unit fields of a run. The two constant tables serve both
 * directions, so a name that was written can be read again, and a new enumerator needs an entry in
 * its table.
 */
#include "OVIX27_Result.h"

#include <array>

namespace ovix::plan {

namespace {

struct QuantityEntry {
    Quantity quantity;
    const char *name;
};

constexpr std::array<QuantityEntry, 8> kQuantities{{
    {Quantity::kMean, "mean"},
    {Quantity::kMin, "min"},
    {Quantity::kMax, "max"},
    {Quantity::kStddev, "stddev"},
    {Quantity::kPeakToPeak, "p2p"},
    {Quantity::kDrift, "drift"},
    {Quantity::kOverRange, "over_range"},
    {Quantity::kThermMean, "therm_mean"},
}};

struct VerdictEntry {
    Verdict verdict;
    const char *name;
};

constexpr std::array<VerdictEntry, 6> kVerdicts{{
    {Verdict::kPending, "PENDING"},
    {Verdict::kPass, "PASS"},
    {Verdict::kFail, "FAIL"},
    {Verdict::kError, "ERROR"},
    {Verdict::kAborted, "ABORTED"},
    {Verdict::kIncomplete, "INCOMPLETE"},
}};

// The order in which verdicts outrank each other; pending and incomplete
// rank below every judged verdict.
int Rank(Verdict verdict)
{
    switch (verdict) {
    case Verdict::kPass: return 1;
    case Verdict::kFail: return 2;
    case Verdict::kError: return 3;
    case Verdict::kAborted: return 4;
    case Verdict::kPending:
    case Verdict::kIncomplete: return 0;
    }
    // Reached only by a value outside the enumeration, which then ranks with the unjudged
    // verdicts.
    return 0;
}

}  // namespace

const char *QuantityName(Quantity quantity)
{
    for (const QuantityEntry &entry : kQuantities)
        if (entry.quantity == quantity)
            return entry.name;
    return "mean";
}

std::optional<Quantity> QuantityFromName(std::string_view name)
{
    for (const QuantityEntry &entry : kQuantities)
        if (name == entry.name)
            return entry.quantity;
    // The match is exact and case-sensitive: "Mean" is not "mean".
    return std::nullopt;
}

const char *VerdictName(Verdict verdict)
{
    for (const VerdictEntry &entry : kVerdicts)
        if (entry.verdict == verdict)
            return entry.name;
    return "PENDING";
}

std::optional<Verdict> VerdictFromName(std::string_view name)
{
    for (const VerdictEntry &entry : kVerdicts)
        if (name == entry.name)
            return entry.verdict;
    return std::nullopt;
}

// A tie keeps a: Worse(kFail, kPass) compares 1 > 2 and returns kFail, and Worse(kPending,
// kIncomplete) returns kPending.
Verdict Worse(Verdict a, Verdict b) { return Rank(b) > Rank(a) ? b : a; }

std::string UnitValue(const PlanRun &run, std::string_view key)
{
    // The first entry wins when a key occurs twice.
    for (const auto &[name, value] : run.unit)
        if (name == key)
            return value;
    return {};
}

}  // namespace ovix::plan
