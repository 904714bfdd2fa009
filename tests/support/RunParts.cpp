/*
 * Fills in limits and check results for made-up runs and judges a value against whichever bounds
 * are present.
 */
#include "RunParts.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovixtest {

using namespace ovix::plan;

Limits MinMax(std::optional<double> min, std::optional<double> max)
{
    Limits l;
    l.form = LimitForm::kMinMax;
    l.min = min;
    l.max = max;
    return l;
}

Limits Nominal(LimitForm form, double nominal, double tolerance)
{
    Limits l;
    l.form = form;
    l.nominal = nominal;
    l.tolerance = tolerance;
    return l;
}

double Margin(double value, std::optional<double> low, std::optional<double> high)
{
    // std::min keeps its first argument when the second is NaN, so without this return a NaN value
    // would end up with an infinite margin.
    if (std::isnan(value))
        return value;
    // With bounds 1 and 5, a value of 4 gives min(3, 1) = 1, and a value of 6 gives min(5, -1) =
    // -1.
    double margin = std::numeric_limits<double>::infinity();
    if (low)
        margin = std::min(margin, value - *low);
    if (high)
        margin = std::min(margin, *high - value);
    return margin;
}

CheckResult PendingCheck(const std::string &name, int channel, std::optional<double> low,
                         std::optional<double> high, const std::string &unit)
{
    CheckResult c;
    c.check = name;
    c.channel = channel;
    c.input = channel;
    c.unit = unit;
    c.low = low;
    c.high = high;
    return c;
}

void Judge(CheckResult &c, double value, int blocks)
{
    c.value = value;
    c.margin = Margin(value, c.low, c.high);
    const bool within = !std::isnan(value) && (!c.low || value >= *c.low) && (!c.high || value <= *c.high);
    c.verdict = within ? Verdict::kPass : Verdict::kFail;
    c.blocksJudged = blocks;
}

}  // namespace ovixtest
