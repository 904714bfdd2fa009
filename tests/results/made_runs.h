// Plan runs made up for the results tests and benchmarks: a plan, a unit,
// steps with checks and the verdicts asked for, without a module.
#pragma once

#include "OVIX27_Result.h"

#include <chrono>
#include <string>
#include <vector>

namespace ovixtest {

std::string NewUuid();

// One step's check values; a value outside [9.9, 10.1] fails its check.
struct MadeStep {
    std::vector<double> values;
    ovix::plan::Verdict verdict = ovix::plan::Verdict::kPass;  // kError, kAborted: the checks stay unjudged
};

// A run of plan "acceptance" on station, ended at start + 1 s a step, with
// the verdict the steps give (the worst).
ovix::plan::PlanRun MakeRun(const std::string &serial, const std::string &station,
                            std::chrono::system_clock::time_point start, const std::vector<MadeStep> &steps,
                            const std::string &planName = "acceptance");

// A run of checksPerStep checks in each of steps steps, every value passing.
ovix::plan::PlanRun MakePassingRun(const std::string &serial, const std::string &station,
                                   std::chrono::system_clock::time_point start, int steps, int checksPerStep);

std::chrono::system_clock::time_point Day(int year, int month, int day, int hour = 8);

}  // namespace ovixtest
