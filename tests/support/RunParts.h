// The parts the made-up plan runs of the tests are built of (the plan
// view's, the report's and the results store's): limits, and check results
// pending or judged as the runner judges them. No Qt.
#pragma once

#include "OVIX27_Result.h"

#include <optional>
#include <string>

namespace ovixtest {

ovix::plan::Limits MinMax(std::optional<double> min, std::optional<double> max);
ovix::plan::Limits Nominal(ovix::plan::LimitForm form, double nominal, double tolerance);

// The margin of value: its distance to the nearer bound there is (negative
// outside), NaN for a NaN value, infinity with no bound.
double Margin(double value, std::optional<double> low, std::optional<double> high);

// A check of channel (its input the same) with the bounds low and high,
// not judged yet.
ovix::plan::CheckResult PendingCheck(const std::string &name, int channel, std::optional<double> low,
                                     std::optional<double> high, const std::string &unit = "V");

// Judges c on value over blocks blocks: its margin, PASS within the bounds
// (a value on a bound passes), FAIL outside them or for NaN.
void Judge(ovix::plan::CheckResult &c, double value, int blocks);

}  // namespace ovixtest
