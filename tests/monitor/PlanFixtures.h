// A small plan for the plan view's tests: two steps, a check over two
// channels and one of the thermometer in the first, one noise check in the
// second; and the results a run of it would give.
#pragma once

#include "OVIX27_Plan.h"
#include "OVIX27_Result.h"
#include "RunParts.h"

inline ovix::plan::Plan TwoStepPlan()
{
    namespace plan = ovix::plan;
    plan::Plan p;
    p.name = "Bench check";
    p.version = "3";
    p.path = "/plans/bench.toml";
    p.unitFields = {{"serial", "Serial number", true}, {"operator", "Operator", true}, {"fixture", "Fixture", false}};

    plan::Step levels;
    levels.name = "DC levels";
    levels.prompt = "Connect the 5 V reference to inputs 1 and 5.";
    levels.settings.channelCount = 2;
    levels.settings.channels[0] = {0, 0, 0};
    levels.settings.channels[1] = {4, 32, 1};
    levels.settings.thermometer = true;
    levels.settleBlocks = 1;
    levels.judgeBlocks = 2;
    plan::Check level;
    level.name = "level";
    level.channels = {1, 2};
    level.quantity = plan::Quantity::kMean;
    level.limits.form = plan::LimitForm::kNominalTolerance;
    level.limits.nominal = 5;
    level.limits.tolerance = 0.01;
    plan::Check therm;
    therm.name = "temperature";
    therm.thermometer = true;
    therm.quantity = plan::Quantity::kThermMean;
    therm.limits.min = 10;
    therm.limits.max = 40;
    levels.checks = {level, therm};

    plan::Step noise;
    noise.name = "Noise";
    noise.settings.channelCount = 1;
    noise.judgeBlocks = 3;
    plan::Check quiet;
    quiet.name = "noise";
    quiet.channels = {1};
    quiet.quantity = plan::Quantity::kStddev;
    quiet.limits.max = 0.001;
    noise.checks = {quiet};
    p.steps = {levels, noise};
    return p;
}

// A check result as the runner gives it once judged.
inline ovix::plan::CheckResult Judged(const char *check, int channel, double value, double low, double high,
                                      const char *unit = "V")
{
    ovix::plan::CheckResult r = ovixtest::PendingCheck(check, channel, low, high, unit);
    ovixtest::Judge(r, value, 2);
    return r;
}

// A run of TwoStepPlan with every step pending.
inline ovix::plan::PlanRun PendingRun(const ovix::plan::Plan &p)
{
    ovix::plan::PlanRun run;
    run.planName = p.name;
    run.planVersion = p.version;
    for (const auto &step : p.steps) {
        ovix::plan::StepResult s;
        s.name = step.name;
        s.settings = step.settings;
        run.steps.push_back(s);
    }
    return run;
}
