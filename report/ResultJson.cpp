// result.json: written by hand (the record's own number, time and text
// rules), read with nlohmann-json.
#include "OVIX27_Report.h"
#include "ReportText.h"

#include "OVIX27_BlockStats.h"
#include "OVIX27_Text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace ovix::report {

namespace {

// Written as schema_version and also the highest version ReadResultJson accepts. Once it is
// raised, that reader takes in files of each lower number as well.
constexpr int kSchemaVersion = 1;

// A small writer that keeps the commas right: Key() before each member,
// Item() before each array element.
class JsonOut {
public:
    // Holds a reference, so the string must outlive this object.
    explicit JsonOut(std::string &out) : out_(out) {}
    void Open(char c)
    {
        out_ += c;
        first_ = true;
    }
    // The container just closed is itself an item of the one around it, so the next item there
    // needs a comma. That is why one flag serves all depths: in {"a":[],"b":1} Open sets first_
    // for the array, Close clears it, and Key for b writes the comma.
    void Close(char c)
    {
        out_ += c;
        first_ = false;
    }
    // The comma is written with the key, so the value after it must not call Item() again. Keys
    // take the same escapes as values, which lets the names of unit fields hold any bytes.
    void Key(std::string_view key)
    {
        Item();
        AppendJsonString(out_, key);
        out_ += ':';
    }
    void Item()
    {
        if (!first_)
            out_ += ',';
        first_ = false;
    }
    void String(std::string_view key, std::string_view value)
    {
        Key(key);
        AppendJsonString(out_, value);
    }
    void Number(std::string_view key, double value)
    {
        Key(key);
        AppendJsonNumber(out_, value);
    }
    void Optional(std::string_view key, const std::optional<double> &value)
    {
        Key(key);
        if (value)
            AppendJsonNumber(out_, *value);
        else
            out_ += "null";
    }
    void Integer(std::string_view key, int64_t value)
    {
        Key(key);
        out_ += std::to_string(value);
    }
    void Bool(std::string_view key, bool value)
    {
        Key(key);
        out_ += value ? "true" : "false";
    }
    void Time(std::string_view key, std::chrono::system_clock::time_point time)
    {
        Key(key);
        AppendJsonTime(out_, time);
    }
    // For appending a ready-made value after Key() or Item(). These have already cleared first_,
    // so exactly one JSON value may follow.
    std::string &Raw() { return out_; }

private:
    std::string &out_;
    bool first_ = true;
};

// The five members are written whatever the form, with null for an unset min or max, since
// ReadLimits treats a missing member as an error.
void WriteLimits(JsonOut &j, const plan::Limits &limits)
{
    j.Key("limits");
    j.Open('{');
    j.String("form", LimitFormName(limits.form));
    j.Optional("min", limits.min);
    j.Optional("max", limits.max);
    j.Number("nominal", limits.nominal);
    j.Number("tolerance", limits.tolerance);
    j.Close('}');
}

void WriteSettings(JsonOut &j, const RunSettings &s)
{
    j.Key("settings");
    j.Open('{');
    j.String("crate", s.crate);
    j.Integer("slot", s.slot);
    j.Integer("channel_count", s.channelCount);
    j.Key("channels");
    j.Open('[');
    // channel_count above is written as held, but the loop is clamped so that an odd count can't
    // drive the index past kMaxRunChannels - 1. A count of -1 gives an empty array.
    const int count = std::max(0, std::min(s.channelCount, kMaxRunChannels));
    for (int i = 0; i < count; ++i) {
        const ChannelSetting &c = s.channels[std::size_t(i)];
        j.Item();
        j.Open('{');
        j.Integer("channel", i + 1);
        // Held from 0 and written from 1, which ReadSettings undoes. The sum is done in 64 bits,
        // so adding 1 can't overflow a 32-bit input.
        j.Integer("input", int64_t(c.input) + 1);
        // mode, range, unit and full_scale are worked out from the two codes. ReadSettings takes
        // back the codes and leaves these unread, so editing only the texts in a file changes
        // nothing on reading.
        j.String("mode", ModeText(c.modeCode));
        j.Integer("mode_code", c.modeCode);
        j.String("range", RangeText(c.rangeCode));
        j.Integer("range_code", c.rangeCode);
        j.String("unit", UnitText(c.modeCode));
        j.Number("full_scale", FullScale(c.modeCode, c.rangeCode));
        j.Close('}');
    }
    j.Close(']');
    j.String("sync", SyncModeText(s.syncCode));
    j.Integer("sync_code", s.syncCode);
    j.String("autocalibration", AutocalibrationText(s.calibrationMode));
    j.Integer("calibration_mode", s.calibrationMode);
    j.Integer("interval", s.interval);
    j.Integer("divider", s.divider);
    j.Bool("thermometer", s.thermometer);
    j.Time("start", s.start);
    j.Close('}');
}

void WriteCheck(JsonOut &j, const plan::CheckResult &c)
{
    j.Open('{');
    j.String("check", c.check);
    // channel and input are written as held, without the + 1 that WriteSettings applies, and
    // ReadCheck takes them back unchanged.
    j.Integer("channel", c.channel);
    j.Integer("input", c.input);
    j.String("quantity", plan::QuantityName(c.quantity));
    j.String("unit", c.unit);
    WriteLimits(j, c.limits);
    j.Optional("low", c.low);
    j.Optional("high", c.high);
    j.Optional("value", c.value);
    j.Number("margin", c.margin);
    j.String("verdict", plan::VerdictName(c.verdict));
    j.Integer("blocks_judged", c.blocksJudged);
    j.Key("block_means");
    j.Open('[');
    for (double mean : c.blockMeans) {
        // Array elements have no key, so the comma comes from Item() and the number goes straight
        // to the string. A mean that is NaN or infinite becomes a quoted word here too, which
        // ReadCheck accepts through NumberValue.
        j.Item();
        AppendJsonNumber(j.Raw(), mean);
    }
    j.Close(']');
    j.Close('}');
}

// Writes one whole object with no comma in front; placing it is up to the caller. ReadStep
// requires each of these members, so a name changed here has to change there.
void WriteStep(JsonOut &j, const plan::StepResult &s)
{
    j.Open('{');
    j.String("name", s.name);
    WriteSettings(j, s.settings);
    j.Time("start", s.start);
    j.Time("end", s.end);
    j.String("verdict", plan::VerdictName(s.verdict));
    j.String("failed_call", s.failedCall);
    j.Integer("status", s.status);
    j.String("failure", s.failure);
    j.Integer("blocks_settled", s.blocksSettled);
    j.Integer("blocks_judged", s.blocksJudged);
    j.String("recording", s.recording);
    j.Key("checks");
    j.Open('[');
    for (const plan::CheckResult &c : s.checks) {
        j.Item();
        WriteCheck(j, c);
    }
    j.Close(']');
    j.Close('}');
}

// --- reading ---------------------------------------------------------------

using Json = nlohmann::ordered_json;

// Reads members of one object, remembering the first thing that is wrong
// with the path to it ("steps[1].checks[0].value").
class Reader {
public:
    // error may be null: failures are then still tracked, but no message is written.
    explicit Reader(std::string *error) : error_(error) {}
    bool Failed() const { return failed_; }

    // The first failure wins and later calls leave its message alone. The result is false so that
    // a function returning bool can pass it straight on.
    bool Fail(const std::string &path, const std::string &what)
    {
        if (!failed_ && error_)
            *error_ = "result.json: " + path + ": " + what;
        failed_ = true;
        return false;
    }

    // The reads by key go through here. Once failed_ is set this returns null, so callers can list
    // many reads in a row and ask Failed() at the end. find() gives end() for a value that is not
    // an object, so callers test is_object() first, or the message would wrongly be "missing". The
    // pointer leads into the parsed document and is good only while that lives.
    const Json *Member(const Json &object, const std::string &path, const char *key)
    {
        if (failed_)
            return nullptr;
        const auto it = object.find(key);
        if (it == object.end()) {
            Fail(Join(path, key), "missing");
            return nullptr;
        }
        return &*it;
    }

    // Null means missing, of the wrong kind, or an earlier failure. The problem is already noted,
    // so callers just skip the block.
    const Json *Object(const Json &object, const std::string &path, const char *key)
    {
        const Json *value = Member(object, path, key);
        if (value && !value->is_object()) {
            Fail(Join(path, key), "expected an object");
            return nullptr;
        }
        return value;
    }

    const Json *Array(const Json &object, const std::string &path, const char *key)
    {
        const Json *value = Member(object, path, key);
        if (value && !value->is_array()) {
            Fail(Join(path, key), "expected an array");
            return nullptr;
        }
        return value;
    }

    // Turns the record's escapes back into raw bytes, so *out may hold bytes that are not UTF-8.
    // On failure *out keeps its old value.
    void Text(const Json &object, const std::string &path, const char *key, std::string *out)
    {
        const Json *value = Member(object, path, key);
        if (!value)
            return;
        if (!value->is_string()) {
            Fail(Join(path, key), "expected a string");
            return;
        }
        *out = RecordTextBytes(value->get_ref<const std::string &>());
    }

    template <typename Int>
    void Integer(const Json &object, const std::string &path, const char *key, Int *out)
    {
        const Json *value = Member(object, path, key);
        if (!value)
            return;
        // The parser stores whole numbers from 0 up as unsigned and negative ones as signed, and
        // is_number_integer() is true of both, so the unsigned test comes first. With a 32-bit
        // signed Int, 2147483648 is above the maximum and reaches the failure below, -5 passes
        // through the second branch, and 1.0 is a float and fails.
        if (value->is_number_unsigned()) {
            const auto v = value->get<uint64_t>();
            if (v <= uint64_t(std::numeric_limits<Int>::max())) {
                *out = Int(v);
                return;
            }
        } else if (value->is_number_integer()) {
            const auto v = value->get<int64_t>();
            if (v >= int64_t(std::numeric_limits<Int>::min()) && v <= int64_t(std::numeric_limits<Int>::max())) {
                *out = Int(v);
                return;
            }
        }
        Fail(Join(path, key), "expected a whole number that fits");
    }

    void Bool(const Json &object, const std::string &path, const char *key, bool *out)
    {
        const Json *value = Member(object, path, key);
        if (!value)
            return;
        if (!value->is_boolean()) {
            Fail(Join(path, key), "expected true or false");
            return;
        }
        *out = value->get<bool>();
    }

    // Counterpart of AppendJsonNumber. A whole number such as 10 is taken as well as 10.5. failed_
    // is not looked at here, so the loop over block means tests Failed() before each call.
    bool NumberValue(const Json &value, const std::string &path, double *out)
    {
        if (value.is_number()) {
            *out = value.get<double>();
            return true;
        }
        if (value.is_string()) {
            const auto &text = value.get_ref<const std::string &>();
            if (text == "NaN") {
                *out = std::numeric_limits<double>::quiet_NaN();
                return true;
            }
            if (text == "Infinity" || text == "-Infinity") {
                *out = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity();
                return true;
            }
        }
        return Fail(path, "expected a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
    }

    void Number(const Json &object, const std::string &path, const char *key, double *out)
    {
        if (const Json *value = Member(object, path, key))
            NumberValue(*value, Join(path, key), out);
    }

    void Optional(const Json &object, const std::string &path, const char *key, std::optional<double> *out)
    {
        const Json *value = Member(object, path, key);
        if (!value)
            return;
        // null is how no value is spelled; leaving the member out is still an error, raised in
        // Member().
        if (value->is_null()) {
            out->reset();
            return;
        }
        // Read into a local first, so a bad number leaves *out as it was.
        double v = 0;
        if (NumberValue(*value, Join(path, key), &v))
            *out = v;
    }

    void Time(const Json &object, const std::string &path, const char *key,
              std::chrono::system_clock::time_point *out)
    {
        const Json *value = Member(object, path, key);
        if (!value)
            return;
        if (value->is_null()) {
            *out = {};
            return;
        }
        // A string that is not a time drops through to the same failure as a value of another
        // kind.
        if (value->is_string())
            if (auto time = ParseIsoTime(value->get_ref<const std::string &>())) {
                *out = *time;
                return;
            }
        Fail(Join(path, key), "expected null or a time such as \"2026-12-24T18:10:00.000+01:00\"");
    }

    void Verdict(const Json &object, const std::string &path, const char *key, plan::Verdict *out)
    {
        std::string name;
        Text(object, path, key, &name);
        if (failed_)
            return;
        if (auto verdict = plan::VerdictFromName(name))
            *out = *verdict;
        else
            Fail(Join(path, key), "not a verdict: \"" + name + "\"");
    }

    static std::string Join(const std::string &path, const char *key)
    {
        return path.empty() ? std::string(key) : path + "." + key;
    }
    // i counts from 0, as JSON arrays do: Index("steps[1]", "checks", 0) gives steps[1].checks[0].
    // With an empty path there is no leading dot, so the root's list is plain steps[1].
    static std::string Index(const std::string &path, const char *key, std::size_t i)
    {
        return Join(path, key) + "[" + std::to_string(i) + "]";
    }

private:
    std::string *error_;
    bool failed_ = false;
};

void ReadLimits(Reader &r, const Json &object, const std::string &path, plan::Limits *limits)
{
    const Json *l = r.Object(object, path, "limits");
    if (!l)
        return;
    const std::string p = Reader::Join(path, "limits");
    std::string form;
    r.Text(*l, p, "form", &form);
    if (r.Failed())
        return;
    if (auto f = LimitFormFromName(form))
        limits->form = *f;
    else
        r.Fail(p + ".form", "not a form of limits: \"" + form + "\"");
    // After an unknown form these four reads do nothing, since Member() returns null once a
    // failure is noted.
    r.Optional(*l, p, "min", &limits->min);
    r.Optional(*l, p, "max", &limits->max);
    r.Number(*l, p, "nominal", &limits->nominal);
    r.Number(*l, p, "tolerance", &limits->tolerance);
}

void ReadSettings(Reader &r, const Json &object, const std::string &path, RunSettings *s)
{
    const Json *settings = r.Object(object, path, "settings");
    if (!settings)
        return;
    const std::string p = Reader::Join(path, "settings");
    r.Text(*settings, p, "crate", &s->crate);
    r.Integer(*settings, p, "slot", &s->slot);
    r.Integer(*settings, p, "channel_count", &s->channelCount);
    if (const Json *channels = r.Array(*settings, p, "channels")) {
        // Tested before the loop because i indexes s->channels directly, while the length of the
        // list comes from the file.
        if (channels->size() > std::size_t(kMaxRunChannels)) {
            r.Fail(p + ".channels", "more than " + std::to_string(kMaxRunChannels) + " channels");
            return;
        }
        for (std::size_t i = 0; i < channels->size() && !r.Failed(); ++i) {
            const std::string cp = Reader::Index(p, "channels", i);
            const Json &c = (*channels)[i];
            if (!c.is_object()) {
                r.Fail(cp, "expected an object");
                return;
            }
            ChannelSetting &setting = s->channels[i];
            int32_t input = 0;
            r.Integer(c, cp, "input", &input);
            if (!r.Failed() && (input < 1 || input > kMaxRunChannels))
                r.Fail(cp + ".input", "expected an input 1 to 16");
            // Back to counting from 0: input 1 in the file becomes 0. After a failed read input is
            // still 0 and this stores -1, but ReadResultJson then returns false.
            setting.input = input - 1;
            r.Integer(c, cp, "mode_code", &setting.modeCode);
            r.Integer(c, cp, "range_code", &setting.rangeCode);
        }
    }
    r.Integer(*settings, p, "sync_code", &s->syncCode);
    r.Integer(*settings, p, "calibration_mode", &s->calibrationMode);
    r.Integer(*settings, p, "interval", &s->interval);
    r.Integer(*settings, p, "divider", &s->divider);
    r.Bool(*settings, p, "thermometer", &s->thermometer);
    r.Time(*settings, p, "start", &s->start);
}

void ReadCheck(Reader &r, const Json &c, const std::string &p, plan::CheckResult *check)
{
    r.Text(c, p, "check", &check->check);
    r.Integer(c, p, "channel", &check->channel);
    r.Integer(c, p, "input", &check->input);
    std::string quantity;
    r.Text(c, p, "quantity", &quantity);
    if (r.Failed())
        return;
    if (auto q = plan::QuantityFromName(quantity))
        check->quantity = *q;
    else
        r.Fail(p + ".quantity", "not a quantity: \"" + quantity + "\"");
    r.Text(c, p, "unit", &check->unit);
    ReadLimits(r, c, p, &check->limits);
    r.Optional(c, p, "low", &check->low);
    r.Optional(c, p, "high", &check->high);
    r.Optional(c, p, "value", &check->value);
    r.Number(c, p, "margin", &check->margin);
    r.Verdict(c, p, "verdict", &check->verdict);
    r.Integer(c, p, "blocks_judged", &check->blocksJudged);
    if (const Json *means = r.Array(c, p, "block_means")) {
        // Sized first so that each mean can be read into its place. The loop stops at the first
        // bad one, and the message names its index.
        check->blockMeans.resize(means->size());
        for (std::size_t i = 0; i < means->size() && !r.Failed(); ++i)
            r.NumberValue((*means)[i], Reader::Index(p, "block_means", i), &check->blockMeans[i]);
    }
}

void ReadStep(Reader &r, const Json &s, const std::string &p, plan::StepResult *step)
{
    r.Text(s, p, "name", &step->name);
    ReadSettings(r, s, p, &step->settings);
    r.Time(s, p, "start", &step->start);
    r.Time(s, p, "end", &step->end);
    r.Verdict(s, p, "verdict", &step->verdict);
    r.Text(s, p, "failed_call", &step->failedCall);
    r.Integer(s, p, "status", &step->status);
    r.Text(s, p, "failure", &step->failure);
    r.Integer(s, p, "blocks_settled", &step->blocksSettled);
    r.Integer(s, p, "blocks_judged", &step->blocksJudged);
    r.Text(s, p, "recording", &step->recording);
    if (const Json *checks = r.Array(s, p, "checks")) {
        step->checks.resize(checks->size());
        for (std::size_t i = 0; i < checks->size() && !r.Failed(); ++i) {
            const std::string cp = Reader::Index(p, "checks", i);
            if (!(*checks)[i].is_object()) {
                r.Fail(cp, "expected an object");
                return;
            }
            ReadCheck(r, (*checks)[i], cp, &step->checks[i]);
        }
    }
}

}  // namespace

std::string StepJson(const plan::StepResult &step)
{
    std::string out;
    std::size_t means = 0;
    for (const plan::CheckResult &check : step.checks)
        means += check.blockMeans.size();
    // An estimate that saves regrowth, not a limit: 3 checks with 100 means each give 2048 + 300 *
    // 20 = 8048 bytes.
    out.reserve(2048 + means * 20);
    // A fresh writer starts with first_ true, so the text has no leading comma and can be kept and
    // put into a document later.
    JsonOut j(out);
    WriteStep(j, step);
    return out;
}

std::string ResultJson(const plan::PlanRun &run)
{
    // Makes the parts and hands them to the other overload. parts has its full size from here on,
    // so the addresses put in pointers stay valid; growing it inside the loop could move the
    // elements.
    std::vector<StepParts> parts(run.steps.size());
    std::vector<const StepParts *> pointers;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].json = StepJson(run.steps[i]);
        pointers.push_back(&parts[i]);
    }
    return ResultJson(run, pointers);
}

// The steps come from parts alone and run.steps is not looked at. The caller has to pass one
// non-null part per step, in order and with json filled in; the other fields of a part are not
// used here.
std::string ResultJson(const plan::PlanRun &run, const std::vector<const StepParts *> &parts)
{
    std::string out;
    std::size_t bytes = 0;
    for (const StepParts *p : parts)
        bytes += p->json.size() + 1;
    out.reserve(4096 + bytes);
    JsonOut j(out);
    j.Open('{');
    j.Integer("schema_version", kSchemaVersion);
    j.String("uuid", run.uuid);
    j.Key("plan");
    j.Open('{');
    j.String("name", run.planName);
    j.String("version", run.planVersion);
    j.String("path", run.planPath);
    j.String("sha256", run.planSha256);
    j.Close('}');
    j.String("program_version", run.programVersion);
    j.Key("libraries");
    j.Open('[');
    for (const plan::LoadedLibrary &library : run.libraries) {
        j.Item();
        j.Open('{');
        j.String("name", library.name);
        j.String("path", library.path);
        j.String("soname", library.soname);
        j.Close('}');
    }
    j.Close(']');
    // serial and operator stand at the top level as well as among the unit fields. ReadResultJson
    // does not read these two and restores run->unit from the unit object.
    j.String("serial", plan::UnitValue(run, "serial"));
    j.String("operator", plan::UnitValue(run, "operator"));
    j.Key("unit");
    j.Open('{');
    for (const auto &[key, value] : run.unit)
        j.String(key, value);
    j.Close('}');
    j.String("station", run.station);
    j.String("crate", run.crate);
    j.Integer("slot", run.slot);
    j.Time("start", run.start);
    j.Time("end", run.end);
    j.String("verdict", plan::VerdictName(run.verdict));
    j.String("report_dir", run.reportDir);
    j.Key("steps");
    j.Open('[');
    for (const StepParts *p : parts) {
        // The part is already JSON and is copied as it is, since String() would quote and escape
        // it. Item() puts the comma between steps.
        j.Item();
        j.Raw() += p->json;
    }
    j.Close(']');
    j.Close('}');
    out += '\n';
    return out;
}

// *run is untouched if the text is not JSON or its top level is not an object. After that it is
// reset, and on a later failure it holds whatever was read up to then, so use it only when the
// result is true.
bool ReadResultJson(std::string_view text, plan::PlanRun *run, std::string *error)
{
    Json root;
    try {
        // parse() throws on malformed input, strings that are not UTF-8 among it. Caught here,
        // that becomes a message and false.
        root = Json::parse(text.begin(), text.end());
    } catch (const std::exception &e) {
        if (error)
            *error = std::string("result.json: not JSON: ") + e.what();
        return false;
    }
    Reader r(error);
    if (!root.is_object())
        return r.Fail("(the document)", "expected an object");
    *run = plan::PlanRun{};
    int version = 0;
    // Read ahead of the other members, so that a file of another version is refused for its number
    // and not for some member it lacks.
    r.Integer(root, "", "schema_version", &version);
    if (r.Failed())
        return false;
    if (version < 1 || version > kSchemaVersion)
        return r.Fail("schema_version", "version " + std::to_string(version) + " is not one this program reads (1 to " +
                                            std::to_string(kSchemaVersion) + ")");
    r.Text(root, "", "uuid", &run->uuid);
    if (const Json *planObject = r.Object(root, "", "plan")) {
        r.Text(*planObject, "plan", "name", &run->planName);
        r.Text(*planObject, "plan", "version", &run->planVersion);
        r.Text(*planObject, "plan", "path", &run->planPath);
        r.Text(*planObject, "plan", "sha256", &run->planSha256);
    }
    r.Text(root, "", "program_version", &run->programVersion);
    if (const Json *libraries = r.Array(root, "", "libraries")) {
        run->libraries.resize(libraries->size());
        for (std::size_t i = 0; i < libraries->size() && !r.Failed(); ++i) {
            const std::string p = Reader::Index("", "libraries", i);
            const Json &l = (*libraries)[i];
            if (!l.is_object())
                return r.Fail(p, "expected an object");
            r.Text(l, p, "name", &run->libraries[i].name);
            r.Text(l, p, "path", &run->libraries[i].path);
            r.Text(l, p, "soname", &run->libraries[i].soname);
        }
    }
    if (const Json *unit = r.Object(root, "", "unit")) {
        for (const auto &item : unit->items()) {
            if (!item.value().is_string())
                return r.Fail("unit." + item.key(), "expected a string");
            std::string key = RecordTextBytes(item.key());
            // Names are compared after unescaping: the parser sees A and \x41 as two keys, but
            // both stand for the byte A. Accepting both would put two fields of one name in
            // run->unit.
            for (const auto &field : run->unit)
                if (field.first == key)
                    return r.Fail("unit." + item.key(), "the field is given twice");
            run->unit.emplace_back(std::move(key), RecordTextBytes(item.value().get_ref<const std::string &>()));
        }
    }
    r.Text(root, "", "station", &run->station);
    r.Text(root, "", "crate", &run->crate);
    r.Integer(root, "", "slot", &run->slot);
    r.Time(root, "", "start", &run->start);
    r.Time(root, "", "end", &run->end);
    r.Verdict(root, "", "verdict", &run->verdict);
    r.Text(root, "", "report_dir", &run->reportDir);
    if (const Json *steps = r.Array(root, "", "steps")) {
        // Each step is then filled in place. The loop ends at the first failure, so later steps
        // keep their default values.
        run->steps.resize(steps->size());
        for (std::size_t i = 0; i < steps->size() && !r.Failed(); ++i) {
            const std::string p = Reader::Index("", "steps", i);
            if (!(*steps)[i].is_object())
                return r.Fail(p, "expected an object");
            ReadStep(r, (*steps)[i], p, &run->steps[i]);
        }
    }
    // The reads above return nothing to test, so a failure in one of them comes out here.
    return !r.Failed();
}

}  // namespace ovix::report
