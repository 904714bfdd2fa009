// Made-up plan runs, one for each way a run can end, for the report tests
// and the documents the Python and browser checks read. Every time is on a
// whole millisecond (the record keeps milliseconds).
#pragma once

#include "OVIX27_Result.h"

#include <string>
#include <vector>

namespace ovixtest {

struct SampleRun {
    std::string name;  // also the folder the sample program writes it into
    ovix::plan::PlanRun run;
};

// "pass", "fail", "error_start", "error_no_data", "aborted", "incomplete",
// "hostile" (quotes, SQL, markup, controls, NUL, invalid UTF-8, NaN and
// infinities, empty optionals) and "long" (a one-hour step).
std::vector<SampleRun> SampleRuns();

// A step of channelCount "U" channels on the 10 V range, one mean check a
// channel, each judged on `blocks` block means around level volts.
ovix::plan::StepResult MeanStep(const std::string &name, int channelCount, int blocks, double level,
                                ovix::plan::Verdict verdict);

}  // namespace ovixtest
