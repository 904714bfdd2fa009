// report.html: one page with everything inside it (styles, the trends as
// inline SVG), nothing it loads, printable on A4.
#include "OVIX27_Report.h"
#include "ReportText.h"

#include "OVIX27_BlockStats.h"
#include "OVIX27_Text.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>

namespace ovix::report {

namespace {

// At most this many buckets a trend, each drawn by its smallest and largest
// block mean: a one-hour step stays a few kilobytes a channel.
constexpr std::size_t kTrendBuckets = 240;
// Sizes in the SVG's own units; the style scales the drawing to its figure. The plot area is 560
// by 92 (630 - 70 and 100 - 8), and the frame and axis labels in Trend repeat these numbers as
// literals, so change them together.
constexpr double kTrendWidth = 640;
constexpr double kTrendHeight = 110;
constexpr double kPlotLeft = 70;
constexpr double kPlotRight = 630;
constexpr double kPlotTop = 8;
constexpr double kPlotBottom = 100;

// The v- classes are the texts of plan::VerdictName with a prefix, as VerdictTag and ReportHtml
// build them; a renamed verdict loses its colour unless its selector follows. The text goes into
// the page unescaped.
constexpr const char *kStyle = R"(
:root{--pass:#1a7f37;--fail:#cf222e;--grey:#57606a;--light:#8c959f;--line:#d0d7de}
*{box-sizing:border-box}
body{font-family:"DejaVu Sans","Liberation Sans",Arial,sans-serif;font-size:13px;color:#1f2328;margin:24px auto;max-width:1000px;padding:0 16px}
h1{font-size:20px;margin:0 0 8px}
h2{font-size:16px;margin:24px 0 6px;border-bottom:1px solid var(--line);padding-bottom:4px}
.verdict{display:block;font-size:28px;font-weight:bold;color:#fff;padding:10px 16px;border-radius:6px;margin:8px 0 16px;-webkit-print-color-adjust:exact;print-color-adjust:exact}
.tag{display:inline-block;font-weight:bold;color:#fff;padding:1px 6px;border-radius:3px;-webkit-print-color-adjust:exact;print-color-adjust:exact}
.v-PASS{background:var(--pass)}.v-FAIL{background:var(--fail)}
.v-ERROR,.v-ABORTED{background:var(--grey)}.v-INCOMPLETE,.v-PENDING{background:var(--light)}
table{border-collapse:collapse;width:100%;margin:4px 0 8px}
th,td{border:1px solid var(--line);padding:3px 6px;text-align:left;vertical-align:top;overflow-wrap:anywhere}
th{background:#f6f8fa}
td.num{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
table.trace th{width:170px}
.path{font-family:"DejaVu Sans Mono","Liberation Mono",monospace;font-size:11px;word-break:break-all}
.failure{border-left:4px solid var(--grey);padding:4px 8px;background:#f6f8fa;white-space:pre-wrap}
.settings{color:#444}
.trends{display:flex;flex-wrap:wrap;gap:8px}
figure.trend{margin:0;width:48%;min-width:300px}
figure.trend figcaption{font-size:11px;color:#444}
.sign{display:flex;gap:24px;margin-top:32px}
.sign span{flex:1;border-top:1px solid #1f2328;padding-top:4px;color:#444}
svg{width:100%;height:auto;border:1px solid var(--line)}
@page{size:A4;margin:14mm 12mm}
@media print{
body{margin:0;max-width:none;padding:0;font-size:9pt}
.verdict{font-size:18pt}
h2{break-after:avoid}
tr,figure.trend{break-inside:avoid}
figure.trend{width:49%}
}
)";

// The way for text from the record into the page. Fixed markup, verdict names and quantity names
// are appended directly instead.
void Text(std::string &out, std::string_view text) { AppendHtmlText(out, text); }

// std::to_chars ignores the locale, so the decimal separator is a point, as SVG needs. Pass
// drawing coordinates only: fixed notation of a value such as 1e300 would not fit the buffer,
// which is why y() in Trend clamps its input first.
void Coordinate(std::string &out, double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    out.append(buffer, result.ptr);
}

void VerdictTag(std::string &out, plan::Verdict verdict)
{
    const char *name = plan::VerdictName(verdict);
    out += "<span class=\"tag v-";
    out += name;
    out += "\">";
    out += name;
    out += "</span>";
}

// The label is written as it is and must be fixed text; the value is escaped. Rows whose heading
// comes from the record, such as the unit's keys, are therefore written out in ReportHtml instead.
void TraceRow(std::string &out, const char *label, std::string_view value, bool path = false)
{
    out += "<tr><th>";
    out += label;
    out += path ? "</th><td class=\"path\">" : "</th><td>";
    Text(out, value);
    out += "</td></tr>\n";
}

// A time still at the epoch means not set and shows as a dash.
std::string TimeText(std::chrono::system_clock::time_point time)
{
    return time.time_since_epoch().count() == 0 ? std::string("\u2014") : IsoTime(time);
}

std::string ChannelText(const plan::CheckResult &check)
{
    if (check.channel == 0)
        return "thermometer";
    return "ch " + std::to_string(check.channel) + " (input " + std::to_string(check.input) + ")";
}

// Whether a check's bounds are in the same terms as the channel's block
// means, so they can be drawn over its trend.
bool BoundsOnMeans(plan::Quantity quantity)
{
    // A check with another quantity neither shades the trend nor stretches its axis; its limits
    // appear in the table alone.
    return quantity == plan::Quantity::kMean || quantity == plan::Quantity::kMin ||
           quantity == plan::Quantity::kMax || quantity == plan::Quantity::kThermMean;
}

struct TrendPoint {
    // The mean's position in the full series, not among the points kept, so a thinned trend keeps
    // its true horizontal spacing.
    double index;
    double value;
};

// At most 2 * kTrendBuckets points: each bucket's smallest and largest
// mean, in the order they came, so a spike is never averaged away.
std::vector<TrendPoint> Decimate(const std::vector<double> &means)
{
    std::vector<TrendPoint> points;
    const std::size_t n = means.size();
    // Up to 480 means are kept one for one, non-finite ones included, since 240 buckets of two
    // points could not shorten them.
    if (n <= 2 * kTrendBuckets) {
        for (std::size_t i = 0; i < n; ++i)
            points.push_back({double(i), means[i]});
        return points;
    }
    points.reserve(2 * kTrendBuckets);
    for (std::size_t b = 0; b < kTrendBuckets; ++b) {
        // Each bucket ends where the next begins, so no mean is lost or taken twice, and the
        // remainder is spread out. With 481 means the first bucket is [0, 2) and the last [478,
        // 481). As n is above 480 here, no bucket is empty.
        const std::size_t begin = b * n / kTrendBuckets, end = (b + 1) * n / kTrendBuckets;
        // n is past the last index and stands for "none found yet".
        std::size_t lo = n, hi = n;
        for (std::size_t i = begin; i < end; ++i) {
            // A NaN taken first would stay the extreme, because comparing with it is false.
            // Skipping it also means that a bucket with some finite means shows no gap.
            if (!std::isfinite(means[i]))
                continue;
            if (lo == n || means[i] < means[lo])
                lo = i;
            if (hi == n || means[i] > means[hi])
                hi = i;
        }
        if (lo == n) {  // a bucket of NaN only: a gap
            // The mean at begin is itself not finite here, so this point makes Trend break its
            // line.
            points.push_back({double(begin), means[begin]});
            continue;
        }
        const std::size_t first = std::min(lo, hi), second = std::max(lo, hi);
        points.push_back({double(first), means[first]});
        // When the finite means of a bucket are all equal, the strict comparisons leave lo and hi
        // on the same index, and one point is enough.
        if (second != first)
            points.push_back({double(second), means[second]});
    }
    return points;
}

// Draws one channel's chart: thin the means, fit the axis to means and limits, shade the bands,
// then lay the line over them. The series gives the means, the unit and the caption; the bands
// give limits only.
void Trend(std::string &out, const plan::CheckResult &series, const std::vector<const plan::CheckResult *> &bands)
{
    const std::vector<TrendPoint> points = Decimate(series.blockMeans);
    // Starting from the infinities lets the first finite number set both ends, and lo stays
    // infinite if there is none, which is tested below.
    double lo = INFINITY, hi = -INFINITY;
    for (const TrendPoint &p : points)
        if (std::isfinite(p.value)) {
            lo = std::min(lo, p.value);
            hi = std::max(hi, p.value);
        }
    // Limits widen the axis too, so a band's edge is in view even when the means stay far from it.
    // Each limit updates both ends, as it may be the only finite number there is.
    for (const plan::CheckResult *band : bands) {
        if (band->low && std::isfinite(*band->low)) {
            lo = std::min(lo, *band->low);
            hi = std::max(hi, *band->low);
        }
        if (band->high && std::isfinite(*band->high)) {
            lo = std::min(lo, *band->high);
            hi = std::max(hi, *band->high);
        }
    }
    // With neither a finite mean nor a finite limit the axis still needs a span, so it becomes -1
    // to 1 and the chart is drawn without a line.
    if (!std::isfinite(lo)) {
        lo = -1;
        hi = 1;
    }
    // A flat series would leave y() dividing by zero or by rounding noise. Means that are all 5
    // get an axis of 4.995 to 5.005 before the margin is added; means that are all 0 get -1 to 1.
    if (hi - lo <= std::fabs(hi) * 1e-12) {
        const double pad = std::fabs(hi) > 0 ? std::fabs(hi) * 1e-3 : 1;
        lo -= pad;
        hi += pad;
    }
    // Halves throughout, so that values near the largest double do not
    // overflow the span.
    const double halfSpan = hi / 2 - lo / 2;
    // A tenth of the half span is 5 % of the whole span at each end: 0 to 10 becomes -0.5 to 10.5.
    // The bounds at DBL_MAX keep the ends finite when the margin would overflow.
    lo = std::max(-DBL_MAX, lo - halfSpan * 0.1);
    hi = std::min(DBL_MAX, hi + halfSpan * 0.1);
    const std::size_t count = series.blockMeans.size();
    // The first block lies at 70 and the last at 630. A single block is centred at 350, since
    // count - 1 would be a zero divisor. The count is that of the full series, to match
    // TrendPoint's index.
    auto x = [&](double index) {
        return count > 1 ? kPlotLeft + (kPlotRight - kPlotLeft) * index / double(count - 1)
                         : (kPlotLeft + kPlotRight) / 2;
    };
    // SVG's y grows downwards, so the share of the span is taken off the bottom edge. On an axis
    // of -0.5 to 10.5 a mean of 5 is halfway: 100 - 92 * 0.5 = 54.
    auto y = [&](double value) {
        const double v = std::max(lo, std::min(hi, value));
        return kPlotBottom - (kPlotBottom - kPlotTop) * (v / 2 - lo / 2) / (hi / 2 - lo / 2);
    };

    out += "<figure class=\"trend\"><svg viewBox=\"0 0 ";
    Coordinate(out, kTrendWidth);
    out += ' ';
    Coordinate(out, kTrendHeight);
    out += "\" role=\"img\">";
    for (const plan::CheckResult *band : bands) {
        // A side without a finite limit runs to the edge of the plot, so a check with only a low
        // limit is shaded from that limit to the top.
        const double top = band->high && std::isfinite(*band->high) ? y(*band->high) : kPlotTop;
        const double bottom = band->low && std::isfinite(*band->low) ? y(*band->low) : kPlotBottom;
        out += "<rect x=\"";
        Coordinate(out, kPlotLeft);
        out += "\" y=\"";
        Coordinate(out, top);
        out += "\" width=\"";
        Coordinate(out, kPlotRight - kPlotLeft);
        out += "\" height=\"";
        // SVG does not allow a negative height, so a low limit above the high one gives a height
        // of 0.
        Coordinate(out, std::max(0.0, bottom - top));
        out += "\" fill=\"#2da44e\" fill-opacity=\"0.15\" stroke=\"#2da44e\" stroke-dasharray=\"4 3\"/>";
    }
    out += "<rect x=\"70\" y=\"8\" width=\"560\" height=\"92\" fill=\"none\" stroke=\"#d0d7de\"/>";
    // One polyline a run of finite means (a lone mean a dot); a NaN breaks
    // the line.
    auto flush = [&](std::size_t begin, std::size_t end) {
        // A polyline of one point draws no line, hence the dot. An empty range, as between two NaN
        // in a row, matches neither branch and draws nothing.
        if (end - begin == 1) {
            out += "<circle r=\"2\" fill=\"#0969da\" cx=\"";
            Coordinate(out, x(points[begin].index));
            out += "\" cy=\"";
            Coordinate(out, y(points[begin].value));
            out += "\"/>";
        } else if (end - begin > 1) {
            out += "<polyline fill=\"none\" stroke=\"#0969da\" stroke-width=\"1.2\" points=\"";
            for (std::size_t k = begin; k < end; ++k) {
                if (k != begin)
                    out += ' ';
                Coordinate(out, x(points[k].index));
                out += ',';
                Coordinate(out, y(points[k].value));
            }
            out += "\"/>";
        }
    };
    // The start of the current run of finite points. For finite, NaN, finite, finite the loop
    // flushes [0, 1) and sets run to 2; the call after the loop flushes [2, 4), as no NaN closes
    // the last run.
    std::size_t run = 0;
    for (std::size_t k = 0; k < points.size(); ++k)
        if (!std::isfinite(points[k].value)) {
            flush(run, k);
            run = k + 1;
        }
    flush(run, points.size());
    out += "<g font-size=\"10\" fill=\"#57606a\" text-anchor=\"end\"><text x=\"66\" y=\"14\">";
    // The labels are the ends of the axis after padding, not the extremes of the means: 10.5 and
    // -0.5 for means from 0 to 10.
    Text(out, FormatValue(hi, series.unit));
    out += "</text><text x=\"66\" y=\"100\">";
    Text(out, FormatValue(lo, series.unit));
    out += "</text></g></svg><figcaption>";
    Text(out, series.channel == 0 ? std::string("Thermometer") : ChannelText(series));
    // Counts the means before thinning, so it can be larger than the number of points drawn.
    out += ": block means of " + std::to_string(count) + " judged blocks";
    if (!bands.empty())
        out += ", limits shaded";
    out += "</figcaption></figure>\n";
}

void Trends(std::string &out, const plan::StepResult &step)
{
    // Channels in the order the checks first name them, and only those with block means. This is
    // what makes series non-null when Trend is called below.
    std::vector<int> channels;
    for (const plan::CheckResult &check : step.checks)
        if (!check.blockMeans.empty() && std::find(channels.begin(), channels.end(), check.channel) == channels.end())
            channels.push_back(check.channel);
    if (channels.empty())
        return;
    out += "<div class=\"trends\">\n";
    for (int channel : channels) {
        const plan::CheckResult *series = nullptr;
        std::vector<const plan::CheckResult *> bands;
        for (const plan::CheckResult &check : step.checks) {
            if (check.channel != channel)
                continue;
            // The first check of the channel with means supplies the line; the means of its other
            // checks are not drawn. Bands are gathered from all of the channel's checks, including
            // those without means.
            if (!series && !check.blockMeans.empty())
                series = &check;
            if (BoundsOnMeans(check.quantity) && (check.low || check.high))
                bands.push_back(&check);
        }
        Trend(out, *series, bands);
    }
    out += "</div>\n";
}

std::string SettingsText(const RunSettings &s)
{
    std::string text = std::to_string(s.channelCount) + (s.channelCount == 1 ? " channel: " : " channels: ");
    // Limits only the loop over the channel array. The number in front of the list is the setting
    // as it stands.
    const int count = std::max(0, std::min(s.channelCount, kMaxRunChannels));
    for (int i = 0; i < count; ++i) {
        const ChannelSetting &c = s.channels[std::size_t(i)];
        if (i)
            text += ", ";
        // The position and c.input are zero-based in the settings and shown from 1. ChannelText
        // prints a check's channel and input without such a shift.
        text += "ch " + std::to_string(i + 1) + " input " + std::to_string(c.input + 1) + " " + ModeText(c.modeCode) +
                " " + RangeText(c.rangeCode);
    }
    text += "; sync " + SyncModeText(s.syncCode) + ", autocalibration " + AutocalibrationText(s.calibrationMode) +
            ", interval " + std::to_string(s.interval) + ", divider " + std::to_string(s.divider) + ", thermometer " +
            (s.thermometer ? "on" : "off");
    return text;
}

void Step(std::string &out, std::size_t index, const plan::StepResult &step)
{
    out += "<section class=\"step\"><h2>Step " + std::to_string(index + 1) + ": ";
    Text(out, step.name);
    out += " ";
    VerdictTag(out, step.verdict);
    out += "</h2>\n<p class=\"settings\">";
    Text(out, SettingsText(step.settings));
    out += "<br>";
    Text(out, TimeText(step.start) + " to " + TimeText(step.end) + "; " + std::to_string(step.blocksSettled) +
                  (step.blocksSettled == 1 ? " block" : " blocks") + " settled, " +
                  std::to_string(step.blocksJudged) + " judged");
    if (!step.recording.empty()) {
        out += "; recording <span class=\"path\">";
        Text(out, step.recording);
        out += "</span>";
    }
    out += "</p>\n";
    // Any one of the three brings up the box, so a failure text is shown even when the step's
    // verdict is not ERROR.
    if (step.verdict == plan::Verdict::kError || !step.failure.empty() || !step.failedCall.empty()) {
        out += "<p class=\"failure\">";
        std::string text;
        if (!step.failedCall.empty())
            text = step.failedCall + " failed with status " + std::to_string(step.status) + ": ";
        text += step.failure.empty() ? "the step ended in an error" : step.failure;
        Text(out, text);
        out += "</p>\n";
    }
    if (!step.checks.empty()) {
        out += "<table class=\"checks\"><thead><tr><th>Check</th><th>Channel</th><th>Quantity</th>"
               "<th>Value</th><th>Limits</th><th>Margin</th><th>Verdict</th></tr></thead><tbody>\n";
        for (const plan::CheckResult &check : step.checks) {
            out += "<tr class=\"check v-row-";
            out += plan::VerdictName(check.verdict);
            out += "\"><td>";
            Text(out, check.check);
            out += "</td><td>";
            Text(out, ChannelText(check));
            out += "</td><td>";
            out += plan::QuantityName(check.quantity);
            out += "</td><td class=\"num\">";
            Text(out, check.value ? FormatValue(*check.value, check.unit) : std::string("\u2014"));
            out += "</td><td>";
            Text(out, LimitsText(check.limits, check.unit));
            // For the other forms the low and high bounds go in small print under the limits as
            // given, so the reader sees both the rule and the numbers it led to.
            if (check.limits.form != plan::LimitForm::kMinMax) {
                out += "<br><small>";
                Text(out, BoundsText(check.low, check.high, check.unit));
                out += "</small>";
            }
            out += "</td><td class=\"num\">";
            // The margin holds a number even without a value, so the dash depends on the value,
            // not on the margin itself.
            Text(out, check.value ? FormatValue(check.margin, check.unit) : std::string("\u2014"));
            out += "</td><td>";
            VerdictTag(out, check.verdict);
            out += "</td></tr>\n";
        }
        out += "</tbody></table>\n";
    }
    Trends(out, step);
    out += "</section>\n";
}

}  // namespace

// Renders one step on its own so that the text can be kept in StepParts and reused. It depends on
// the index as well as the step, because the heading shows the step's number.
std::string StepSection(std::size_t index, const plan::StepResult &step)
{
    std::string out;
    out.reserve(65536);
    Step(out, index, step);
    return out;
}

std::string ReportHtml(const plan::PlanRun &run)
{
    // Must keep its size once pointers holds addresses of its elements, and must outlive the call
    // that joins them.
    std::vector<StepParts> parts(run.steps.size());
    std::vector<const StepParts *> pointers;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].html = StepSection(i, run.steps[i]);
        pointers.push_back(&parts[i]);
    }
    return ReportHtml(run, pointers);
}

// Puts the page around sections already rendered. The entries of parts must be non-null with html
// filled, and they appear in the order given; nothing here compares them with run.steps.
std::string ReportHtml(const plan::PlanRun &run, const std::vector<const StepParts *> &parts)
{
    std::string out;
    std::size_t bytes = 0;
    for (const StepParts *p : parts)
        bytes += p->html.size();
    // Reserves the sections' exact size plus 16 KiB for the head, style and trace table, so
    // joining large sections seldom has to move the text.
    out.reserve(16384 + bytes);
    // The content policy lets the browser use inline styles and data: images and nothing else, so
    // a script or outside resource added to the page would be refused. The empty data: icon keeps
    // the browser from asking for a favicon.
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
           "img-src data:\">\n<meta name=\"viewport\" content=\"width=device-width\">\n"
           "<link rel=\"icon\" href=\"data:,\">\n<title>";
    Text(out, run.planName + " \u2014 " + plan::UnitValue(run, "serial") + " \u2014 " + plan::VerdictName(run.verdict));
    out += "</title>\n<style>";
    out += kStyle;
    out += "</style></head><body>\n<h1>";
    Text(out, run.planName);
    out += " ";
    Text(out, run.planVersion);
    out += "</h1>\n<div class=\"verdict v-";
    out += plan::VerdictName(run.verdict);
    out += "\" id=\"verdict\">";
    out += plan::VerdictName(run.verdict);
    if (run.verdict == plan::Verdict::kIncomplete)
        out += " <small>(the run has not ended)</small>";
    out += "</div>\n<table class=\"trace\"><tbody>\n";
    TraceRow(out, "Unit serial", plan::UnitValue(run, "serial"));
    TraceRow(out, "Operator", plan::UnitValue(run, "operator"));
    // The serial and operator already have the first two rows, so they are passed over here and
    // not shown twice.
    for (const auto &[key, value] : run.unit) {
        if (key == "serial" || key == "operator")
            continue;
        out += "<tr><th>";
        Text(out, key);
        out += "</th><td>";
        Text(out, value);
        out += "</td></tr>\n";
    }
    TraceRow(out, "Plan", run.planName + " version " + run.planVersion);
    TraceRow(out, "Plan file", run.planPath, true);
    TraceRow(out, "Plan SHA-256", run.planSha256, true);
    TraceRow(out, "Program version", run.programVersion);
    // Library names come from the record, so the heading is escaped here rather than passed to
    // TraceRow. An empty SONAME is said in words, as happens for a library linked into the program
    // itself.
    for (const plan::LoadedLibrary &library : run.libraries) {
        out += "<tr><th>Library ";
        Text(out, library.name);
        out += "</th><td class=\"path\">";
        Text(out, library.soname.empty() ? std::string("(no SONAME)") : library.soname);
        out += " \u2014 ";
        Text(out, library.path);
        out += "</td></tr>\n";
    }
    TraceRow(out, "Station", run.station);
    TraceRow(out, "Crate, slot", run.crate + ", slot " + std::to_string(run.slot));
    TraceRow(out, "Start", TimeText(run.start));
    TraceRow(out, "End", TimeText(run.end));
    TraceRow(out, "Run UUID", run.uuid, true);
    out += "</tbody></table>\n";
    for (const StepParts *p : parts)
        out += p->html;
    // Three blank fields to fill in by hand on the printed page; the style draws the line above
    // each.
    out += "<p class=\"sign\"><span>Checked by:</span><span>Date:</span><span>Signature:</span></p>\n"
           "</body></html>\n";
    return out;
}

}  // namespace ovix::report
