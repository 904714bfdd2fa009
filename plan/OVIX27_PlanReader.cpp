/*
 * Turns the TOML text of a test plan into a Plan, or refuses it with one PlanError that says where
 * and why. ReadPlanFile() loads the bytes and passes them to ReadPlanText(), which screens them
 * with StrayNonAscii(), parses them with toml++ and lets a Reader walk the tables from plan to
 * step to channels, checks and limits. Each reading method returns false at the first refusal and
 * its callers pass that straight up. Within a step the channels and the thermometer setting must
 * be read before the checks, which are validated against them. The caller gets a complete Plan or
 * none.
 */
#include "OVIX27_PlanReader.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Sha256.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

// Refusals come from the program, not from the parser: its own texts differ
// between versions. Only this file includes it.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace ovix::plan {

namespace {

// Bounds settle and judge separately, and keeps both well inside the int32_t they are cast to in
// ReadStep().
constexpr int64_t kMaxBlocks = 100000;  // a little more than a day of blocks

SourcePosition At(const toml::source_region &region)
{
    return {int(region.begin.line), int(region.begin.column)};
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string Names(std::initializer_list<const char *> names)
{
    std::string out;
    for (const char *name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

// Reads the names from the code tables themselves, so an entry added there appears in the refusal
// texts without a change here.
template <typename Table>
std::string TableNames(const Table &table)
{
    std::string out;
    for (const auto &entry : table) {
        if (!out.empty())
            out += ", ";
        out += entry.name;
    }
    return out;
}

// The wording completes a sentence of the form "must be an integer, not a string", hence the
// articles.
const char *TypeName(const toml::node &node)
{
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "a date or time";
    default: return "nothing";
    }
}

// Walks one parsed plan and remembers the first refusal. The value readers share a convention:
// true means go on, and an absent optional key also gives true and leaves *out alone, so callers
// put the default there beforehand. failed_ is never reset, so each plan text needs its own
// Reader.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Returns false in every case so that a caller can write "return Fail(...)". A later refusal
    // does not overwrite the first, which is the one nearest the cause.
    bool Fail(SourcePosition where, std::string message)
    {
        if (!failed_) {
            failed_ = true;
            error_ = {file_, where.line, where.column, std::move(message)};
        }
        return false;
    }
    bool Fail(const toml::node &node, std::string message) { return Fail(At(node.source()), std::move(message)); }

    const PlanError &Error() const { return error_; }

    // Every key of table is one of allowed; else a refusal at the key.
    bool OnlyKeys(const toml::table &table, std::initializer_list<const char *> allowed, const std::string &where)
    {
        for (const auto &[key, node] : table) {
            (void)node;
            bool known = false;
            for (const char *name : allowed)
                known = known || key.str() == name;
            if (!known)
                return Fail(At(key.source()), "unknown key " + Quoted(key.str()) + " in " + where + " (known: " +
                                                  Names(allowed) + ")");
        }
        return true;
    }

    // An empty string passes; callers that need text test for it themselves. A missing required
    // key is reported at the table, since there is no node of its own to point to.
    bool String(const toml::table &table, const char *key, bool required, const std::string &where,
                std::string *out)
    {
        const toml::node *node = table.get(key);
        if (!node) {
            if (required)
                return Fail(At(table.source()), where + " needs " + Quoted(key) + " (a string)");
            return true;
        }
        const auto value = node->value<std::string>();
        if (!node->is_string() || !value)
            return Fail(*node, Quoted(key) + " in " + where + " must be a string, not " + TypeName(*node));
        *out = *value;
        return true;
    }

    // Both bounds are inclusive, and a floating-point 5.0 is refused even though its value is
    // whole. There is no required flag: a caller that must tell an absent key from a given one
    // passes found, which is set before any test and is null when the key is absent. With judge =
    // 0 the text ends "is 0; it must be 1 to 100000".
    bool Integer(const toml::table &table, const char *key, int64_t low, int64_t high, const std::string &where,
                 int64_t *out, const toml::node **found = nullptr)
    {
        const toml::node *node = table.get(key);
        if (found)
            *found = node;
        if (!node)
            return true;
        if (!node->is_integer())
            return Fail(*node, Quoted(key) + " in " + where + " must be an integer, not " + TypeName(*node));
        const int64_t value = *node->value<int64_t>();
        if (value < low || value > high)
            return Fail(*node, Quoted(key) + " in " + where + " is " + std::to_string(value) + "; it must be " +
                                   std::to_string(low) + " to " + std::to_string(high));
        *out = value;
        return true;
    }

    bool Boolean(const toml::table &table, const char *key, const std::string &where, bool *out)
    {
        const toml::node *node = table.get(key);
        if (!node)
            return true;
        // There is no conversion: 1 or "true" in quotes is refused.
        if (!node->is_boolean())
            return Fail(*node, Quoted(key) + " in " + where + " must be true or false, not " + TypeName(*node));
        *out = *node->value<bool>();
        return true;
    }

    // An integer or a floating-point number, finite.
    bool Number(const toml::node &node, const char *key, const std::string &where, double *out)
    {
        if (!node.is_number())
            return Fail(node, Quoted(key) + " in " + where + " must be a number, not " + TypeName(node));
        const double value = *node.value<double>();
        // TOML can write inf and nan. A NaN would slip through the later tests, because both
        // "tolerance < 0" and "min > max" are false for it.
        if (!std::isfinite(value))
            return Fail(node, Quoted(key) + " in " + where + " must be a finite number");
        *out = value;
        return true;
    }

    // A null result means the refusal is already recorded, so the caller only has to return false.
    const toml::table *Table(const toml::node &node, const std::string &what)
    {
        const toml::table *table = node.as_table();
        if (!table)
            Fail(node, what + " must be a table, not " + TypeName(node));
        return table;
    }

    bool ReadPlan(const toml::table &root, Plan *plan);

private:
    bool ReadUnitFields(const toml::node &node, Plan *plan);
    bool ReadStep(const toml::table &table, int number, Step *step);
    bool ReadChannels(const toml::table &table, const std::string &where, RunSettings *settings);
    bool ReadCheck(const toml::table &table, const Step &step, const std::string &where, Check *check);
    bool ReadLimits(const toml::table &table, const Check &check, const std::string &where, Limits *limits);

    std::string file_;
    bool failed_ = false;
    PlanError error_;
};

// Fills *plan as it goes and may leave it half filled on a refusal; ReadPlanText() then drops it.
bool Reader::ReadPlan(const toml::table &root, Plan *plan)
{
    if (!OnlyKeys(root, {"plan", "unit", "step"}, "the plan file"))
        return false;
    const toml::node *head = root.get("plan");
    // Nothing in the file can be pointed to here, so the position stays 0 and PlanErrorText()
    // prints the file name alone.
    if (!head)
        return Fail(SourcePosition{}, "the plan file has no [plan] table with its name and version");
    const toml::table *table = Table(*head, "\"plan\"");
    if (!table || !OnlyKeys(*table, {"name", "version"}, "[plan]") ||
        !String(*table, "name", true, "[plan]", &plan->name) ||
        !String(*table, "version", true, "[plan]", &plan->version))
        return false;
    if (plan->name.empty())
        return Fail(*table->get("name"), "the plan's name is empty");

    // Set before the plan's own fields are read, so ReadUnitFields() finds these two keys taken
    // and refuses a [[unit]] that names "serial" or "operator" again.
    plan->unitFields = {{"serial", "Serial number", true}, {"operator", "Operator", true}};
    if (const toml::node *unit = root.get("unit"); unit && !ReadUnitFields(*unit, plan))
        return false;

    const toml::node *steps = root.get("step");
    if (!steps)
        return Fail(SourcePosition{}, "the plan has no step: add a [[step]] table");
    const toml::array *array = steps->as_array();
    if (!array)
        return Fail(*steps, "\"step\" must be an array of tables ([[step]]), not " + std::string(TypeName(*steps)));
    if (array->empty())
        return Fail(*steps, "the plan has no step: add a [[step]] table");
    std::set<std::string> names;
    int number = 0;
    for (const toml::node &node : *array) {
        ++number;
        const toml::table *stepTable = Table(node, "step " + std::to_string(number));
        if (!stepTable)
            return false;
        Step step;
        if (!ReadStep(*stepTable, number, &step))
            return false;
        // insert() reports false in second when the name is already in the set. ReadStep() has
        // required the name, so get("name") is not null here.
        if (!names.insert(step.name).second)
            return Fail(*stepTable->get("name"), "step " + std::to_string(number) + ": another step is named " +
                                                     Quoted(step.name));
        plan->steps.push_back(std::move(step));
    }
    return true;
}

bool Reader::ReadUnitFields(const toml::node &node, Plan *plan)
{
    const toml::array *array = node.as_array();
    if (!array)
        return Fail(node, "\"unit\" must be an array of tables ([[unit]]), not " + std::string(TypeName(node)));
    int number = 0;
    for (const toml::node &item : *array) {
        ++number;
        const std::string where = "unit field " + std::to_string(number);
        const toml::table *table = Table(item, where);
        if (!table || !OnlyKeys(*table, {"key", "label", "required"}, where))
            return false;
        UnitField field;
        // The label must be present but may be empty; OVIX27_UnitDialog then shows the key
        // instead.
        if (!String(*table, "key", true, where, &field.key) || !String(*table, "label", true, where, &field.label) ||
            !Boolean(*table, "required", where, &field.required))
            return false;
        const toml::node &keyNode = *table->get("key");
        // "lot_2" passes, while "Lot", "lot-2" and an empty key are refused. The loop works on
        // bytes, so a letter outside ASCII fails it too.
        bool plain = !field.key.empty() && field.key.size() <= 40;
        for (const char c : field.key)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        if (!plain)
            return Fail(keyNode, where + ": the key " + Quoted(field.key) +
                                     " must be 1 to 40 of a-z, 0-9 and _");
        // Covers the two built-in fields as well as those read earlier from this plan.
        for (const UnitField &other : plan->unitFields)
            if (other.key == field.key)
                return Fail(keyNode, where + ": the unit field " + Quoted(field.key) + " is asked already");
        plan->unitFields.push_back(field);
    }
    return true;
}

bool Reader::ReadStep(const toml::table &table, int number, Step *step)
{
    // Names the place in refusals. Until the name has been read it is "step 2"; after that it
    // becomes "step 2 ("Warm-up")", and the checks append their own number to it.
    std::string where = "step " + std::to_string(number);
    if (!OnlyKeys(table, {"name", "prompt", "settle", "judge", "channels", "lch", "sync", "autocal", "interval",
                          "divider", "thermometer", "check"},
                  where))
        return false;
    step->position = At(table.source());
    if (!String(table, "name", true, where, &step->name) || !String(table, "prompt", false, where, &step->prompt))
        return false;
    if (step->name.empty())
        return Fail(*table.get("name"), where + ": the name is empty");
    where += " (" + Quoted(step->name) + ")";

    // n serves several keys in turn. It is set to the key's default before each Integer() call,
    // because an absent key leaves it unchanged: settle 0, judge 1, interval 0, divider 2. Leaving
    // out a reset would carry the previous key's value over.
    int64_t n = 0;
    if (!Integer(table, "settle", 0, kMaxBlocks, where, &n))
        return false;
    step->settleBlocks = int32_t(n);
    n = 1;
    if (!Integer(table, "judge", 1, kMaxBlocks, where, &n))
        return false;
    step->judgeBlocks = int32_t(n);

    RunSettings &s = step->settings;
    if (!ReadChannels(table, where, &s))
        return false;
    std::string text;
    // Without the key, syncCode keeps the default of RunSettings. The name is looked up only when
    // the key is given, so the refusal has a node to point to.
    if (const toml::node *node = table.get("sync")) {
        if (!String(table, "sync", false, where, &text))
            return false;
        const SyncEntry *entry = SyncModeByName(text);
        if (!entry)
            return Fail(*node, where + ": the sync mode " + Quoted(text) + " is not one of " + TableNames(kSyncModes));
        s.syncCode = entry->code;
    }
    // Handled like the sync mode: absent, the default of RunSettings stays.
    if (const toml::node *node = table.get("autocal")) {
        if (!String(table, "autocal", false, where, &text))
            return false;
        const CalibrationEntry *entry = CalibrationModeByName(text);
        if (!entry)
            return Fail(*node, where + ": the autocalibration mode " + Quoted(text) + " is not one of " +
                                   TableNames(kCalibrationModes));
        s.calibrationMode = entry->code;
    }
    n = 0;
    if (!Integer(table, "interval", 0, 65535, where, &n))
        return false;
    s.interval = int32_t(n);
    n = 2;
    if (!Integer(table, "divider", 2, 8000, where, &n))
        return false;
    s.divider = int32_t(n);
    // An absent key keeps the RunSettings default. The value has to be settled before the checks
    // below, since ReadCheck() refuses a thermometer check when it is false.
    if (!Boolean(table, "thermometer", where, &s.thermometer))
        return false;

    const toml::node *checks = table.get("check");
    if (!checks)
        return Fail(At(table.source()), where + " has no check: add a [[step.check]] table");
    const toml::array *array = checks->as_array();
    if (!array)
        return Fail(*checks, where + ": \"check\" must be an array of tables ([[step.check]]), not " +
                                 TypeName(*checks));
    if (array->empty())
        return Fail(*checks, where + " has no check: add a [[step.check]] table");
    // Check names need to be unique within this step only, so the set starts empty for each step.
    std::set<std::string> names;
    int k = 0;
    for (const toml::node &node : *array) {
        ++k;
        const std::string checkWhere = where + ", check " + std::to_string(k);
        const toml::table *checkTable = Table(node, checkWhere);
        if (!checkTable)
            return false;
        Check check;
        // *step already holds its channel count and thermometer setting, which ReadCheck()
        // compares the check with. Its checks so far are there too, but are not consulted.
        if (!ReadCheck(*checkTable, *step, checkWhere, &check))
            return false;
        if (!names.insert(check.name).second)
            return Fail(*checkTable->get("name"), checkWhere + ": another check of the step is named " +
                                                      Quoted(check.name));
        step->checks.push_back(std::move(check));
    }
    return true;
}

bool Reader::ReadChannels(const toml::table &table, const std::string &where, RunSettings *s)
{
    const toml::node *lch = table.get("lch");
    if (!lch)
        return Fail(At(table.source()), where + " needs \"lch\": the logical channels, e.g. "
                                                "[{ input = 1, mode = \"U\", range = \"10V\" }]");
    const toml::array *array = lch->as_array();
    if (!array)
        return Fail(*lch, where + ": \"lch\" must be an array of tables, not " + std::string(TypeName(*lch)));
    // The size is tested before the loop below uses k as an index into s->channels.
    if (array->empty() || array->size() > std::size_t(kMaxRunChannels))
        return Fail(*lch, where + ": \"lch\" has " + std::to_string(array->size()) +
                              " channels; a step converts 1 to 16");
    // "channels" is an optional cross-check of the list's length. count starts as the array's
    // size, and the comparison is made only when the key was found: channels = 4 beside three
    // "lch" entries is refused, and without the key the list alone decides.
    const toml::node *countNode = nullptr;
    int64_t count = int64_t(array->size());
    if (!Integer(table, "channels", 1, kMaxRunChannels, where, &count, &countNode))
        return false;
    if (countNode && count != int64_t(array->size()))
        return Fail(*countNode, where + ": \"channels\" is " + std::to_string(count) + " but \"lch\" lists " +
                                    std::to_string(array->size()) + " channels");
    s->channelCount = int32_t(array->size());
    int k = 0;
    for (const toml::node &node : *array) {
        const std::string chWhere = where + ", logical channel " + std::to_string(k + 1);
        const toml::table *entry = Table(node, chWhere);
        if (!entry || !OnlyKeys(*entry, {"input", "mode", "range"}, chWhere))
            return false;
        int64_t input = 0;
        // Unlike mode and range, the input has no default. The initial 0 never gets into the
        // settings, because a null inputNode ends in a refusal.
        const toml::node *inputNode = nullptr;
        if (!Integer(*entry, "input", 1, 16, chWhere, &input, &inputNode))
            return false;
        if (!inputNode)
            return Fail(node, chWhere + " needs \"input\" (1 to 16)");
        // These defaults must remain names that ModeByName() and RangeByName() accept: the
        // refusals below dereference the node of the key, which is null when the default is in
        // use.
        std::string mode = "U", range = "10V";
        if (!String(*entry, "mode", false, chWhere, &mode) || !String(*entry, "range", false, chWhere, &range))
            return false;
        const ModeEntry *modeEntry = ModeByName(mode);
        if (!modeEntry)
            return Fail(*entry->get("mode"), chWhere + ": the mode " + Quoted(mode) + " is not one of " +
                                                 TableNames(kModes));
        const RangeEntry *rangeEntry = RangeByName(range);
        if (!rangeEntry)
            return Fail(*entry->get("range"), chWhere + ": the range " + Quoted(range) + " is not one of " +
                                                  TableNames(kRanges));
        // The plan counts inputs from 1 and the settings from 0, so input = 16 is stored as 15.
        // The logical channel is the position in the list: entry k here is channel k + 1 in a
        // check.
        s->channels[std::size_t(k)] = {int32_t(input - 1), modeEntry->code, rangeEntry->code};
        ++k;
    }
    return true;
}

bool Reader::ReadCheck(const toml::table &table, const Step &step, const std::string &where, Check *check)
{
    if (!OnlyKeys(table, {"name", "channel", "channels", "thermometer", "quantity", "min", "max", "nominal",
                          "tolerance", "tolerance_percent", "tolerance_percent_of_scale"},
                  where))
        return false;
    check->position = At(table.source());
    if (!String(table, "name", true, where, &check->name))
        return false;
    if (check->name.empty())
        return Fail(*table.get("name"), where + ": the name is empty");
    const std::string named = where + " (" + Quoted(check->name) + ")";

    const toml::node *one = table.get("channel");
    const toml::node *list = table.get("channels");
    const toml::node *therm = table.get("thermometer");
    if (!Boolean(table, "thermometer", named, &check->thermometer))
        return false;
    // Counts the value of thermometer and not its presence, so channel = 1 with thermometer =
    // false is one target, while channel = 1 with thermometer = true makes two and is refused.
    const int given = (one ? 1 : 0) + (list ? 1 : 0) + (check->thermometer ? 1 : 0);
    if (given != 1)
        return Fail(given == 0 ? At(table.source()) : At((list ? list : therm ? therm : one)->source()),
                    named + " must name one of: \"channel\", \"channels\" or thermometer = true");
    // Validates one channel number against the step and appends it to check->channels; "channel"
    // and "channels" both go through it. In a step of three channels, channels = [1, 3, 3] is
    // refused at the second 3 and channels = [4] at the 4.
    auto channelNumber = [&](const toml::node &node, const char *key) {
        if (!node.is_integer())
            return Fail(node, Quoted(key) + " in " + named + " must be an integer, not " + TypeName(node));
        const int64_t value = *node.value<int64_t>();
        if (value < 1 || value > step.settings.channelCount)
            return Fail(node, named + ": logical channel " + std::to_string(value) + " is not one of the step's " +
                                  std::to_string(step.settings.channelCount) + " channels (1 to " +
                                  std::to_string(step.settings.channelCount) + ")");
        for (int existing : check->channels)
            if (existing == value)
                return Fail(node, named + ": logical channel " + std::to_string(value) + " is named twice");
        check->channels.push_back(int(value));
        return true;
    };
    if (one && !channelNumber(*one, "channel"))
        return false;
    if (list) {
        const toml::array *array = list->as_array();
        if (!array)
            return Fail(*list, "\"channels\" in " + named + " must be an array of channel numbers, not " +
                                   TypeName(*list));
        if (array->empty())
            return Fail(*list, named + ": \"channels\" is empty");
        for (const toml::node &node : *array)
            if (!channelNumber(node, "channels"))
                return false;
    }
    // therm is not null here, since check->thermometer becomes true only through that key.
    if (check->thermometer && !step.settings.thermometer)
        return Fail(*therm, named + " judges the thermometer, but the step has thermometer = false");

    // A thermometer check may leave the quantity out, while a channel check must name one. The
    // preset also keeps the two refusals below from dereferencing a missing node, as it passes
    // both tests.
    std::string quantity = check->thermometer ? "therm_mean" : "";
    if (!String(table, "quantity", !check->thermometer, named, &quantity))
        return false;
    const auto q = QuantityFromName(quantity);
    if (!q)
        return Fail(*table.get("quantity"), named + ": the quantity " + Quoted(quantity) +
                                                " is not one of mean, min, max, stddev, p2p, drift, "
                                                "over_range, therm_mean");
    // Both sides must agree. A thermometer check with "mean" compares false with true, and a
    // channel check with "therm_mean" true with false; both are refused.
    if ((*q == Quantity::kThermMean) != check->thermometer)
        return Fail(*table.get("quantity"), check->thermometer
                                                ? named + ": the thermometer has one quantity, therm_mean"
                                                : named + ": therm_mean is the thermometer's; a channel check has "
                                                          "mean, min, max, stddev, p2p, drift or over_range");
    check->quantity = *q;
    return ReadLimits(table, *check, named, &check->limits);
}

// Accepts exactly one of two shapes: min and/or max, or nominal with one kind of tolerance. Values
// are stored as written and no bounds are computed here: nominal = 5 with tolerance_percent = 2 is
// kept as 5, 2 and kNominalPercent.
bool Reader::ReadLimits(const toml::table &table, const Check &check, const std::string &where, Limits *limits)
{
    const toml::node *min = table.get("min");
    const toml::node *max = table.get("max");
    const toml::node *nominal = table.get("nominal");
    // The two arrays run in parallel: the key found at index i selects the limit form at index i.
    const char *toleranceKeys[] = {"tolerance", "tolerance_percent", "tolerance_percent_of_scale"};
    const LimitForm toleranceForms[] = {LimitForm::kNominalTolerance, LimitForm::kNominalPercent,
                                        LimitForm::kNominalPercentOfScale};
    const toml::node *tolerance = nullptr;
    for (int i = 0; i < 3; ++i) {
        if (const toml::node *node = table.get(toleranceKeys[i])) {
            // tolerance still holds the key found in an earlier turn, so a second one is refused
            // at its own position, whatever order the file gives them in.
            if (tolerance)
                return Fail(*node, where + ": give one tolerance, not both \"" +
                                       std::string(toleranceKeys[i]) + "\" and another");
            tolerance = node;
            limits->form = toleranceForms[i];
            if (!Number(*node, toleranceKeys[i], where, &limits->tolerance))
                return false;
            if (limits->tolerance < 0)
                return Fail(*node, where + ": the tolerance must not be negative");
        }
    }
    // At least one of nominal and tolerance is set here, so the dereferenced pointer is not null.
    if ((min || max) && (nominal || tolerance))
        return Fail(*(nominal ? nominal : tolerance), where + ": give min/max or nominal with a tolerance, not both");
    if (min || max) {
        limits->form = LimitForm::kMinMax;
        double value = 0;
        if (min) {
            if (!Number(*min, "min", where, &value))
                return false;
            limits->min = value;
        }
        if (max) {
            if (!Number(*max, "max", where, &value))
                return false;
            limits->max = value;
        }
        // Equal bounds are allowed and admit a single value. With only one of the two given there
        // is nothing to compare.
        if (limits->min && limits->max && *limits->min > *limits->max)
            return Fail(*max, where + ": max is below min");
        return true;
    }
    // From here on min and max are both absent. The three tests separate nothing at all, a
    // tolerance alone and a nominal alone, so each gets its own text and both nodes exist
    // afterwards.
    if (!nominal && !tolerance)
        return Fail(At(table.source()),
                    where + " has no limit: give min and/or max, or nominal with a tolerance");
    if (!nominal)
        return Fail(*tolerance, where + ": a tolerance needs a nominal value");
    if (!tolerance)
        return Fail(*nominal, where + ": the nominal value needs a tolerance (tolerance, tolerance_percent or "
                                      "tolerance_percent_of_scale)");
    if (!Number(*nominal, "nominal", where, &limits->nominal))
        return false;
    // The thermometer has no channel range to take a percentage of, and over_range is a count of
    // values, not a voltage or resistance on that scale.
    if (limits->form == LimitForm::kNominalPercentOfScale &&
        (check.thermometer || check.quantity == Quantity::kOverRange))
        return Fail(*tolerance, where + ": a percentage of full scale needs a channel's range; give "
                                        "\"tolerance\" in the check's unit");
    return true;
}

// The first byte outside ASCII that stands outside a string and a comment
// (where TOML allows none): its 1-based line and column (in characters).
// The parser of Debian 12's toml++ 3.3 asks such a character whether it is
// whitespace through a table with holes, so the file is refused before it
// gets there.
bool StrayNonAscii(std::string_view text, int *line, int *column)
{
    // Where the scan stands: plain TOML, a comment, or one of the four string kinds. Bytes outside
    // ASCII are reported in kCode only.
    enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } in = In::kCode;
    // The column starts at 0 because the first byte of each character raises it before it is used.
    // The byte order mark is skipped without being counted, so the first character after it is
    // column 1.
    int l = 1, c = 0;
    std::size_t i = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;  // a byte order mark
    auto at = [&](std::size_t k, std::string_view s) { return text.substr(k, s.size()) == s; };
    for (; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character. The two
        // bytes C3 A9 therefore move the column by one, not two.
        if ((b & 0xC0) != 0x80)
            ++c;  // a character begins
        if (b == '\n') {
            ++l;
            c = 0;
            // A comment or a single-line string cannot run past the line, so an unclosed quote
            // does not hide what follows on the next lines. Only the multi-line strings carry on.
            if (in != In::kMultiBasic && in != In::kMultiLiteral)
                in = In::kCode;
            continue;
        }
        switch (in) {
        case In::kCode:
            // In a first line that begins "näme", n is column 1 and the lead byte of ä is found at
            // column 2, so 1:2 is reported.
            if (b >= 0x80) {
                *line = l;
                *column = c;
                return true;
            }
            // Three quotes are tested before one; otherwise the opening of a multi-line string
            // would be taken for an empty string followed by another opening quote.
            if (b == '#')
                in = In::kComment;
            else if (at(i, "\"\"\"")) {
                in = In::kMultiBasic;
                // Steps over two of the three quotes, and the loop's ++i over the third.
                i += 2;
                c += 2;
            } else if (at(i, "'''")) {
                in = In::kMultiLiteral;
                i += 2;
                c += 2;
            } else if (b == '"')
                in = In::kBasic;
            else if (b == '\'')
                in = In::kLiteral;
            break;
        case In::kComment: break;
        case In::kBasic:
        case In::kMultiBasic:
            // The escaped character is skipped so that \" does not end the string. A backslash
            // before a line break is not treated this way: the newline must reach the top of the
            // loop, or the line count would fall behind.
            if (b == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                ++i;
                if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                    ++c;
            } else if (in == In::kBasic && b == '"') {
                in = In::kCode;
            } else if (in == In::kMultiBasic && at(i, "\"\"\"")) {
                in = In::kCode;
                i += 2;
                c += 2;
            }
            break;
        // Literal strings have no escapes, so a backslash before the closing quote does not keep
        // the string open.
        case In::kLiteral:
            if (b == '\'')
                in = In::kCode;
            break;
        case In::kMultiLiteral:
            if (at(i, "'''")) {
                in = In::kCode;
                i += 2;
                c += 2;
            }
            break;
        }
    }
    return false;
}

}  // namespace

// Gives "plan.toml:12:5: message" when a line is known and "plan.toml: message" when it is 0.
std::string PlanErrorText(const PlanError &error)
{
    std::string text = error.file;
    if (error.line > 0)
        text += ":" + std::to_string(error.line) + ":" + std::to_string(error.column);
    return text + ": " + error.message;
}

// Nothing is opened here: file only labels the refusals and becomes plan.path. *error is written
// only when the result is empty.
std::optional<Plan> ReadPlanText(std::string_view text, const std::string &file, PlanError *error)
{
    Reader reader(file);
    int line = 0, column = 0;
    // Has to run before toml::parse(), not after a failed parse.
    if (StrayNonAscii(text, &line, &column)) {
        reader.Fail(SourcePosition{line, column}, "this is not valid TOML here: a character outside ASCII "
                                                  "stands outside a string and a comment");
        *error = reader.Error();
        return std::nullopt;
    }
    toml::parse_result parsed = toml::parse(text, std::string_view(file));
    // With TOML_EXCEPTIONS set to 0 a syntax error comes back in the result instead of being
    // thrown, so the result must be tested before table() is used.
    if (!parsed) {
        const toml::parse_error &failure = parsed.error();
        reader.Fail(At(failure.source()), "this is not valid TOML here (see docs/plans.md for the format)");
        *error = reader.Error();
        return std::nullopt;
    }
    Plan plan;
    plan.path = file;
    // Taken over the text exactly as passed in, comments and any byte order mark included, so a
    // change that leaves the plan's meaning alone still changes the hash.
    plan.sha256 = Sha256Hex(text);
    if (!reader.ReadPlan(parsed.table(), &plan)) {
        *error = reader.Error();
        return std::nullopt;
    }
    return plan;
}

std::optional<Plan> ReadPlanFile(const std::string &path, PlanError *error)
{
    // Binary mode keeps line endings as they are on disk, so that the hash is that of the file's
    // own bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = {path, 0, 0, "cannot read the plan file"};
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        *error = {path, 0, 0, "cannot read the plan file"};
        return std::nullopt;
    }
    // An empty file gets through to here as an empty text. It parses as an empty table and is then
    // refused by ReadPlan() for its missing [plan].
    const std::string text = bytes.str();
    // The limit is 4194304 bytes, and a file of exactly that size is still read.
    if (text.size() > 4 * 1024 * 1024) {
        *error = {path, 0, 0, "the plan file is larger than 4 MiB"};
        return std::nullopt;
    }
    return ReadPlanText(text, path, error);
}

}  // namespace ovix::plan
