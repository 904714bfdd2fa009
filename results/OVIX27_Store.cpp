/*
 * Keeps runs in a local SQLite store and passes them on to a PostgreSQL server when one is named.
 * A run goes through Store::BeginRun, SaveStep and EndRun, which also tries to send; Push copies
 * the ended runs that still have to_send = 1. A run is stored as INCOMPLETE first, and Open turns
 * those whose process has gone into ABORTED. A server out of reach leads to a notice while the run
 * stays in the local store for a later push. The write helpers in the unnamed namespace rely on a
 * transaction that their caller has opened.
 */
#include "OVIX27_Store.h"

#include "OVIX27_OutputFile.h"
#include "OVIX27_SafeText.h"
#include "OVIX27_Schema.h"
#include "OVIX27_Sha256.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <limits.h>
#include <unistd.h>

namespace ovix::results {

using plan::CheckResult;
using plan::PlanRun;
using plan::StepResult;

// Six digits of fraction give the fixed width that lets the text sort as time: 1234 microseconds
// are written as .001234.
std::string TimeText(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    int64_t fraction = micros % 1000000;
    // Division rounds toward zero, so a time before 1970 leaves a negative rest. Minus 1
    // microsecond gives second 0 and fraction -1, which becomes second -1 and fraction 999999:
    // 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
    return buffer;
}

namespace {

// A default time_point, the epoch itself, stands for a time not known yet and is stored as NULL.
Value TimeValue(std::chrono::system_clock::time_point time)
{
    if (time == std::chrono::system_clock::time_point{})
        return Value::Null();
    return Value::Text(TimeText(time));
}

// Gives an empty string when the file cannot be opened; ProcessStart relies on that for a process
// that is gone.
std::string ReadLine(const char *path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Field 22 of /proc/PID/stat, the start time, counted after the name's ')'.
int64_t ProcessStart(int64_t pid)
{
    const std::string text = ReadLine(("/proc/" + std::to_string(pid) + "/stat").c_str());
    // The name in field 2 may itself hold spaces and ')', so the last ')' is the one that ends it.
    // The text two characters further on begins at field 3, which is why n starts at 3.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    for (int n = 3; n <= 22 && in >> field; ++n)
        if (n == 22)
            return std::atoll(field.c_str());
    return -1;
}

std::string HostName()
{
    // Zeroed, with the last byte kept back from gethostname, so the text is terminated even when
    // the name is cut.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return "localhost";
    return buffer;
}

// These words are stored in limit_form, so a changed word would no longer match the rows already
// written.
const char *FormName(plan::LimitForm form)
{
    switch (form) {
    case plan::LimitForm::kMinMax: return "min_max";
    case plan::LimitForm::kNominalTolerance: return "nominal_tolerance";
    case plan::LimitForm::kNominalPercent: return "nominal_percent";
    case plan::LimitForm::kNominalPercentOfScale: return "nominal_percent_of_scale";
    }
    return "min_max";
}

// "1=1:U:10;2=3:R (I+):400": each logical channel's input, mode and full scale.
std::string ChannelsText(const RunSettings &settings)
{
    std::string text;
    // The second bound stops the loop at kMaxRunChannels even when channelCount says more.
    // Channels and inputs count from 0 in the settings and from 1 in the text.
    for (int32_t k = 0; k < settings.channelCount && k < kMaxRunChannels; ++k) {
        const ChannelSetting &c = settings.channels[std::size_t(k)];
        if (k)
            text += ';';
        char scale[32];
        std::snprintf(scale, sizeof scale, "%g", FullScale(c.modeCode, c.rangeCode));
        text += std::to_string(k + 1) + '=' + std::to_string(c.input + 1) + ':' + ModeText(c.modeCode) + ':' + scale;
    }
    return text;
}

// The order is a contract: RunRow lists its values in it, and CopyRun takes the station from
// position 1 and to_send from the last. A new column has to go in before to_send, here and in
// RunRow.
const char *const kRunColumns =
    "uuid, station, plan_name, plan_version, plan_path, plan_sha256, program_version, serial, operator, crate, "
    "slot, started_at, ended_at, last_step_at, verdict, report_dir, writer_host, writer_boot_id, writer_pid, "
    "writer_start, to_send";

// One row of question marks: 3 gives "(?,?,?)".
std::string Placeholders(std::size_t n)
{
    std::string text = "(";
    for (std::size_t k = 0; k < n; ++k)
        text += k ? ",?" : "?";
    return text + ")";
}

// One more than the number of commas, so the list must not be empty or end in one.
std::size_t CountColumns(const std::string &columns)
{
    std::size_t n = 1;
    for (const char c : columns)
        n += c == ',';
    return n;
}

// INSERT ... ON CONFLICT (key) DO UPDATE SET every other column.
std::string Upsert(const std::string &table, const std::vector<std::string> &columns, const std::string &key)
{
    // The conflict updates the row in place. Deleting and inserting it again would take the steps
    // along, as the tables under run cascade on delete, and EndRun counts on the steps saved
    // before. "excluded" is the row the INSERT brought. Names are spliced into the text, so they
    // have to be constants of the program.
    std::string names, updates;
    for (const std::string &c : columns) {
        names += (names.empty() ? "" : ", ") + c;
        if (c != key)
            updates += (updates.empty() ? "" : ", ") + c + " = excluded." + c;
    }
    return "INSERT INTO " + table + " (" + names + ") VALUES " + Placeholders(columns.size()) + " ON CONFLICT (" +
           key + ") DO UPDATE SET " + updates;
}

// Drops the spaces, so that a name compares equal to the key in Upsert.
std::vector<std::string> SplitColumns(const std::string &columns)
{
    std::vector<std::string> out;
    std::string name;
    for (const char c : columns) {
        if (c == ',') {
            out.push_back(name);
            name.clear();
        } else if (c != ' ') {
            name += c;
        }
    }
    out.push_back(name);
    return out;
}

// The report folder as the store references it: a full path, so that a
// push from another folder, or a reader on another machine, finds it.
std::string FullFolder(const std::string &dir)
{
    if (dir.empty() || dir[0] == '/')
        return dir;
    char resolved[PATH_MAX];
    // realpath needs the folder to exist. If it fails, the current folder is put in front of the
    // name, and if that cannot be had either, the relative name stays. The result depends on the
    // current folder at the time of the call.
    if (::realpath(dir.c_str(), resolved))
        return resolved;
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) ? std::string(here) + "/" + dir : dir;
}

Row RunRow(const PlanRun &run, const Writer &writer, bool toSend)
{
    std::chrono::system_clock::time_point lastStep{};
    // The latest end among the steps that are no longer pending. With none it stays at the default
    // time and is stored as NULL.
    for (const StepResult &step : run.steps)
        if (step.verdict != plan::Verdict::kPending && step.end > lastStep)
            lastStep = step.end;
    return {Value::Text(run.uuid),
            Value::Text(run.station),
            Value::Text(run.planName),
            Value::Text(run.planVersion),
            Value::Text(run.planPath),
            Value::Text(run.planSha256),
            Value::Text(run.programVersion),
            Value::Text(plan::UnitValue(run, "serial")),
            Value::Text(plan::UnitValue(run, "operator")),
            Value::Text(run.crate),
            Value::Int(run.slot),
            TimeValue(run.start),
            TimeValue(run.end),
            TimeValue(lastStep),
            Value::Text(plan::VerdictName(run.verdict)),
            Value::Text(FullFolder(run.reportDir)),
            Value::Text(writer.host),
            Value::Text(writer.bootId),
            Value::Int(writer.pid),
            Value::Int(writer.start),
            Value::Int(toSend ? 1 : 0)};
}

bool Exec(Database &db, const std::string &sql, const std::vector<Value> &params, std::string *error)
{
    return db.Exec(sql, params, nullptr, error);
}

// Writes the run's own row, its fields and its libraries. It can be repeated for the same UUID,
// which BeginRun and EndRun do; steps and measurements are left alone.
bool WriteRunHead(Database &db, const PlanRun &run, const Writer &writer, bool toSend, std::string *error)
{
    // run.station references this table, so the name has to be there before the run. For a station
    // already known the statement does nothing.
    if (!Exec(db, "INSERT INTO station (name) VALUES (?) ON CONFLICT (name) DO NOTHING", {Value::Text(run.station)},
              error))
        return false;
    static const std::string upsert = Upsert("run", SplitColumns(kRunColumns), "uuid");
    if (!Exec(db, upsert, RunRow(run, writer, toSend), error))
        return false;
    // Cleared first, because the same positions would collide with the primary key, and a shorter
    // list would leave old entries behind.
    if (!Exec(db, "DELETE FROM run_field WHERE run_uuid = ?", {Value::Text(run.uuid)}, error) ||
        !Exec(db, "DELETE FROM run_library WHERE run_uuid = ?", {Value::Text(run.uuid)}, error))
        return false;
    for (std::size_t k = 0; k < run.unit.size(); ++k)
        if (!Exec(db, "INSERT INTO run_field (run_uuid, position, key, value) VALUES (?, ?, ?, ?)",
                  {Value::Text(run.uuid), Value::Int(int64_t(k)), Value::Text(run.unit[k].first),
                   Value::Text(run.unit[k].second)},
                  error))
            return false;
    for (std::size_t k = 0; k < run.libraries.size(); ++k)
        if (!Exec(db, "INSERT INTO run_library (run_uuid, position, name, soname, path) VALUES (?, ?, ?, ?, ?)",
                  {Value::Text(run.uuid), Value::Int(int64_t(k)), Value::Text(run.libraries[k].name),
                   Value::Text(run.libraries[k].soname), Value::Text(run.libraries[k].path)},
                  error))
            return false;
    return true;
}

// AppendMeasurement pushes its values in this order, and WriteStep counts the names for the width
// of a row; the two lists have to change together.
const char *const kMeasurementColumns =
    "run_uuid, step_index, check_index, check_name, channel, input, quantity, unit, value, minimum, maximum, "
    "limit_form, nominal, tolerance, margin, verdict, blocks_judged";

void AppendMeasurement(const std::string &uuid, std::size_t step, std::size_t index, const CheckResult &c,
                       std::vector<Value> *params)
{
    // A min/max limit has no nominal or tolerance, and a pending check has no margin yet. They go
    // in as NULL, so that a number there is one that applies.
    const bool nominal = c.limits.form != plan::LimitForm::kMinMax;
    const bool judged = c.verdict != plan::Verdict::kPending;
    params->insert(params->end(),
                   {Value::Text(uuid), Value::Int(int64_t(step)), Value::Int(int64_t(index)), Value::Text(c.check),
                    Value::Int(c.channel), Value::Int(c.input), Value::Text(plan::QuantityName(c.quantity)),
                    Value::Text(c.unit), Value::Real(c.value), Value::Real(c.low), Value::Real(c.high),
                    Value::Text(FormName(c.limits.form)), nominal ? Value::Real(c.limits.nominal) : Value::Null(),
                    nominal ? Value::Real(c.limits.tolerance) : Value::Null(),
                    judged ? Value::Real(c.margin) : Value::Null(), Value::Text(plan::VerdictName(c.verdict)),
                    Value::Int(c.blocksJudged)});
}

// Many rows in one statement: a 48-check step is a few round trips, not 48.
constexpr std::size_t kRowsAStatement = 64;

// Writes one step with its measurements, replacing what is stored under the same index. The index
// must be below run.steps.size(): SaveStep tests it, the other callers loop within it.
bool WriteStep(Database &db, const PlanRun &run, std::size_t index, std::string *error)
{
    const StepResult &step = run.steps[index];
    const Value uuid = Value::Text(run.uuid);
    // Measurements reference their step, so they are deleted before it and inserted after it.
    if (!Exec(db, "DELETE FROM measurement WHERE run_uuid = ? AND step_index = ?", {uuid, Value::Int(int64_t(index))},
              error) ||
        !Exec(db, "DELETE FROM step WHERE run_uuid = ? AND step_index = ?", {uuid, Value::Int(int64_t(index))}, error))
        return false;
    const RunSettings &s = step.settings;
    if (!Exec(db,
              "INSERT INTO step (run_uuid, step_index, name, verdict, started_at, ended_at, failed_call, status, "
              "failure, blocks_settled, blocks_judged, recording, channel_count, channels, sync_code, "
              "calibration_mode, sample_interval, divider, thermometer) VALUES "
              "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {uuid, Value::Int(int64_t(index)), Value::Text(step.name), Value::Text(plan::VerdictName(step.verdict)),
               TimeValue(step.start), TimeValue(step.end), Value::Text(step.failedCall), Value::Int(step.status),
               Value::Text(step.failure), Value::Int(step.blocksSettled), Value::Int(step.blocksJudged),
               Value::Text(step.recording), Value::Int(s.channelCount), Value::Text(ChannelsText(s)),
               Value::Int(s.syncCode), Value::Int(s.calibrationMode), Value::Int(s.interval), Value::Int(s.divider),
               Value::Int(s.thermometer ? 1 : 0)},
              error))
        return false;
    static const std::size_t width = CountColumns(kMeasurementColumns);
    // 150 checks go out as 64, 64 and 22 rows, with check_index running on as first + k. At 17
    // columns a full statement binds 64 * 17 = 1088 values; both engines cap that number, so
    // kRowsAStatement cannot grow freely. A step without checks sends no statement.
    for (std::size_t first = 0; first < step.checks.size(); first += kRowsAStatement) {
        const std::size_t n = std::min(kRowsAStatement, step.checks.size() - first);
        std::string sql = std::string("INSERT INTO measurement (") + kMeasurementColumns + ") VALUES ";
        std::vector<Value> params;
        params.reserve(n * width);
        for (std::size_t k = 0; k < n; ++k) {
            sql += (k ? "," : "") + Placeholders(width);
            AppendMeasurement(run.uuid, index, first + k, step.checks[first + k], &params);
        }
        if (!Exec(db, sql, params, error))
            return false;
    }
    return true;
}

// Lists the report files with size and digest as they are on disk now. It is called when a run is
// ended or saved whole, so the reports have to be written before that.
bool WriteAttachments(Database &db, const PlanRun &run, std::string *error)
{
    if (!Exec(db, "DELETE FROM attachment WHERE run_uuid = ?", {Value::Text(run.uuid)}, error))
        return false;
    // The rows of an earlier save are already gone here: a run without a report folder ends up
    // with no attachments.
    if (run.reportDir.empty())
        return true;
    std::vector<std::string> files{"result.json", "junit.xml", "report.html"};
    for (const StepResult &step : run.steps)
        if (!step.recording.empty())
            files.push_back(step.recording);
    for (const std::string &file : files) {
        std::string hex;
        int64_t bytes = 0;
        // A file that cannot be read gets no row and does not fail the save.
        if (!FileSha256(run.reportDir + "/" + file, &hex, &bytes))
            continue;
        // Two steps can name the same recording; the second insert then does nothing instead of
        // failing on the primary key.
        if (!Exec(db,
                  "INSERT INTO attachment (run_uuid, path, bytes, sha256) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (run_uuid, path) DO NOTHING",
                  {Value::Text(run.uuid), Value::Text(file), Value::Int(bytes), Value::Text(hex)}, error))
            return false;
    }
    return true;
}

bool RunExists(Database &db, const std::string &uuid, bool *exists, std::string *error)
{
    Rows rows;
    if (!db.Exec("SELECT COUNT(*) FROM run WHERE uuid = ?", {Value::Text(uuid)}, &rows, error))
        return false;
    *exists = !rows.rows.empty() && rows.rows[0][0].AsInt() > 0;
    return true;
}

}  // namespace

// The four values together identify one process: a pid is given out again after a while, and the
// start time and boot id tell the holders apart.
Writer Writer::ThisProcess()
{
    Writer writer;
    writer.host = HostName();
    writer.bootId = ReadLine("/proc/sys/kernel/random/boot_id");
    writer.pid = ::getpid();
    writer.start = ProcessStart(writer.pid);
    return writer;
}

// Can only judge a process of this host, and gives false for one on another host, so the caller
// has to select by host first, as MarkAbandoned does. After a restart the boot id differs and an
// old pid means nothing. Within one boot, a pid taken over by a later process shows another start
// time.
bool Writer::Alive() const
{
    if (pid <= 0)
        return false;
    const Writer self = ThisProcess();
    if (host != self.host || bootId != self.bootId)
        return false;
    return ProcessStart(pid) == start;
}

// Replaces whatever is stored under the UUID by the given run, in one transaction. EndRun falls
// back on it for a run that was not begun here or whose number of steps has changed.
bool SaveWholeRun(Database &db, const PlanRun &run, const Writer &writer, bool toSend, bool *existed,
                  std::string *error)
{
    Transaction transaction(db);
    if (!transaction.Begin(error))
        return false;
    bool exists = false;
    if (!RunExists(db, run.uuid, &exists, error))
        return false;
    // Set before the writing, so it holds an answer even if the save fails afterwards. existed may
    // be null.
    if (existed)
        *existed = exists;
    if (!WriteRunHead(db, run, writer, toSend, error))
        return false;
    // Clears all steps at once: the stored run may have had more of them, and WriteStep removes
    // only the index it writes.
    if (!Exec(db, "DELETE FROM measurement WHERE run_uuid = ?", {Value::Text(run.uuid)}, error) ||
        !Exec(db, "DELETE FROM step WHERE run_uuid = ?", {Value::Text(run.uuid)}, error))
        return false;
    for (std::size_t k = 0; k < run.steps.size(); ++k)
        if (!WriteStep(db, run, k, error))
            return false;
    if (!WriteAttachments(db, run, error))
        return false;
    return transaction.Commit(error);
}

namespace {

// Carries the column names over from the source, so both databases need the same columns.
// Store::Open migrates the station and Reach lets only a server with the same schema version
// through.
bool CopyRows(Database &from, Database &to, const std::string &table, const std::string &where,
              const std::string &uuid, std::string *error)
{
    Rows rows;
    if (!from.Exec("SELECT * FROM " + table + " WHERE " + where + " = ?", {Value::Text(uuid)}, &rows, error))
        return false;
    // Without a row there would be nothing after VALUES, which is not valid SQL.
    if (rows.rows.empty())
        return true;
    std::string names;
    for (const std::string &c : rows.columns)
        names += (names.empty() ? "" : ", ") + c;
    for (std::size_t first = 0; first < rows.rows.size(); first += kRowsAStatement) {
        const std::size_t n = std::min(kRowsAStatement, rows.rows.size() - first);
        std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES ";
        std::vector<Value> params;
        for (std::size_t k = 0; k < n; ++k) {
            sql += (k ? "," : "") + Placeholders(rows.columns.size());
            params.insert(params.end(), rows.rows[first + k].begin(), rows.rows[first + k].end());
        }
        if (!to.Exec(sql, params, nullptr, error))
            return false;
    }
    return true;
}

}  // namespace

// Copies one run with everything under it. The copy replaces an earlier one with the same UUID, so
// Push can repeat it after a stop. The target is written in one transaction; the source is only
// read.
bool CopyRun(Database &from, Database &to, const std::string &uuid, std::string *error)
{
    Rows head;
    if (!from.Exec(std::string("SELECT ") + kRunColumns + " FROM run WHERE uuid = ?", {Value::Text(uuid)}, &head,
                   error))
        return false;
    if (head.rows.empty()) {
        *error = "no run " + uuid + " in " + from.Describe();
        return false;
    }
    Row row = head.rows[0];
    row.back() = Value::Int(0);  // to_send: the copy is where it was to go
    Transaction transaction(to);
    if (!transaction.Begin(error))
        return false;
    static const std::string upsert = Upsert("run", SplitColumns(kRunColumns), "uuid");
    // row[1] is the station, by the order of kRunColumns; the run row references it.
    if (!Exec(to, "INSERT INTO station (name) VALUES (?) ON CONFLICT (name) DO NOTHING", {row[1]}, error) ||
        !Exec(to, upsert, row, error))
        return false;
    // The two lists differ in order on purpose: measurements reference steps, so they are deleted
    // before them here and copied after them below.
    for (const char *table : {"run_field", "run_library", "measurement", "step", "attachment"})
        if (!Exec(to, std::string("DELETE FROM ") + table + " WHERE run_uuid = ?", {Value::Text(uuid)}, error))
            return false;
    for (const char *table : {"run_field", "run_library", "step", "measurement", "attachment"})
        if (!CopyRows(from, to, table, "run_uuid", uuid, error))
            return false;
    return transaction.Commit(error);
}

Store::~Store() = default;

// Gives a usable store or null with *error and *failure set. The local file has to open and
// migrate; a named server may be out of reach, but one that refuses or has another schema version
// makes Open fail.
std::unique_ptr<Store> Store::Open(const StoreOptions &options, std::string *error, OpenFailure *failure)
{
    OpenFailure ignored = OpenFailure::kNone;
    if (!failure)
        failure = &ignored;
    *failure = OpenFailure::kNone;
    std::unique_ptr<Store> store(new Store(options));
    if (store->options_.stationPath.empty())
        store->options_.stationPath = DefaultStorePath();
    store->writer_ = Writer::ThisProcess();
    store->station_ = OpenSqlite(store->options_.stationPath, error, options.busyTimeoutMs);
    if (!store->station_ || !Migrate(*store->station_, error)) {
        *failure = OpenFailure::kStation;
        return nullptr;
    }
    int marked = 0;
    // After Migrate, since it needs the tables. A run marked ABORTED here keeps its to_send, so
    // the next Push sends it, which it would not do with an INCOMPLETE one.
    if (!store->MarkAbandoned(&marked, error)) {
        *failure = OpenFailure::kStation;
        return nullptr;
    }
    std::string away;
    if (store->SharedNamed()) {
        if (!store->Reach(&away, error, failure))
            return nullptr;
        if (!away.empty()) {
            store->Note(away + "; runs are kept in " + store->station_->Describe() +
                        " and sent later (ovix27-cli results push)");
            // SendAtEnd reads this flag so that the same outage is not reported again after each
            // run.
            store->awaySaid_ = true;
        }
    }
    return store;
}

// Has three results: true with *unreachable empty is connected, true with a text there is out of
// reach, and false with *error is refused. Callers have to look at both the return value and the
// text. failure may be null.
bool Store::Reach(std::string *unreachable, std::string *error, OpenFailure *failure)
{
    unreachable->clear();
    ConnectOutcome outcome = ConnectOutcome::kUnreachable;
    std::string why;
    shared_ = OpenPostgres(options_.shared, &outcome, &why);
    // The shared server is not migrated from here. A schema of another version counts as refused,
    // because waiting and trying again would not cure it.
    if (outcome == ConnectOutcome::kConnected && !CheckSchema(*shared_, &why)) {
        shared_.reset();
        outcome = ConnectOutcome::kRefused;
    }
    unreachable_ = outcome == ConnectOutcome::kUnreachable ? why : std::string();
    if (outcome == ConnectOutcome::kUnreachable) {
        *unreachable = why;
        return true;
    }
    if (outcome != ConnectOutcome::kConnected) {
        *error = why;
        if (failure)
            *failure = OpenFailure::kSharedAddress;
        return false;
    }
    return true;
}

void Store::Note(const std::string &line) { notice_ += line + '\n'; }

// Swaps the text out, so each notice is handed over once and the next call starts empty.
std::string Store::TakeNotice()
{
    std::string notice;
    notice.swap(notice_);
    return notice;
}

bool Store::BeginRun(const PlanRun &run, std::string *error)
{
    // A run that begins is INCOMPLETE until EndRun, whatever the caller
    // filled in: nothing sends or counts it half written.
    PlanRun head = run;
    head.verdict = plan::Verdict::kIncomplete;
    head.end = {};
    Transaction transaction(*station_);
    if (!transaction.Begin(error) || !WriteRunHead(*station_, head, writer_, SharedNamed(), error))
        return false;
    if (!transaction.Commit(error))
        return false;
    // Set after the commit: if BeginRun fails, EndRun does not take this run for one already in
    // the store and saves it whole.
    current_ = run.uuid;
    saved_.assign(run.steps.size(), false);
    return true;
}

bool Store::SaveStep(const PlanRun &run, std::size_t step, std::string *error)
{
    if (step >= run.steps.size()) {
        *error = "the run has no step " + std::to_string(step + 1);
        return false;
    }
    Transaction transaction(*station_);
    if (!transaction.Begin(error) || !WriteStep(*station_, run, step, error))
        return false;
    // Kept on the run's row so that MarkAbandoned has an end time if the process stops before
    // EndRun.
    if (!Exec(*station_, "UPDATE run SET last_step_at = ? WHERE uuid = ?",
              {TimeValue(run.steps[step].end), Value::Text(run.uuid)}, error))
        return false;
    if (!transaction.Commit(error))
        return false;
    // The flag lets EndRun skip this step. A step changed after its last SaveStep therefore has to
    // be saved again, or the store keeps the earlier values.
    if (run.uuid == current_ && step < saved_.size())
        saved_[step] = true;
    return true;
}

bool Store::EndRun(const PlanRun &run, std::string *error)
{
    // For the run begun here, the head is updated and only the steps not saved yet are written.
    // With 5 steps of which 3 were saved, WriteStep runs for the other two.
    if (run.uuid == current_ && saved_.size() == run.steps.size()) {
        Transaction transaction(*station_);
        if (!transaction.Begin(error) || !WriteRunHead(*station_, run, writer_, SharedNamed(), error))
            return false;
        for (std::size_t k = 0; k < run.steps.size(); ++k)
            if (!saved_[k] && !WriteStep(*station_, run, k, error))
                return false;
        if (!WriteAttachments(*station_, run, error) || !transaction.Commit(error))
            return false;
    } else if (!SaveWholeRun(*station_, run, writer_, SharedNamed(), nullptr, error)) {
        return false;
    }
    // Reached only after a commit; on failure current_ and saved_ stay, so EndRun can be called
    // again for the same run.
    current_.clear();
    saved_.clear();
    // The run is already committed locally, so a failed send leads to a notice and EndRun still
    // returns true.
    if (SharedNamed())
        SendAtEnd();
    if (run.reportDir.empty())
        return true;
    // Sent now: Push has written the note with the time it went.
    Rows waiting;
    std::string why;
    if (SharedNamed() &&
        !station_->Exec("SELECT to_send FROM run WHERE uuid = ?", {Value::Text(run.uuid)}, &waiting, &why)) {
        Note("where run " + run.uuid + " is stored is not noted in its report folder: " + why);
        return true;
    }
    // With no server named the note is written here and says so. With one named it is written here
    // only while to_send is still 1, and the empty sentAt makes it say that the copy is waiting.
    if (!SharedNamed() || (!waiting.rows.empty() && waiting.rows[0][0].AsInt() != 0))
        WriteStoredNote(run.uuid, FullFolder(run.reportDir), "");
    return true;
}

// Sends the run just ended together with those left from earlier. It returns nothing: each problem
// becomes a notice.
void Store::SendAtEnd()
{
    if (!shared_) {
        // Not reached at the start, or lost since: a second try now, the run has taken a while.
        std::string away, refused;
        OpenFailure failure = OpenFailure::kNone;
        if (!Reach(&away, &refused, &failure) || !shared_) {
            // Away since the start: said then, once.
            if (!away.empty() && awaySaid_)
                return;
            // Either text can be the reason: away for a server out of reach, refused for one that
            // turned the connection down. Only the first sets awaySaid_, so a refusal is reported
            // after each run.
            Note((away.empty() ? refused : away) + "; the run is kept in " + station_->Describe() +
                 " and sent later (ovix27-cli results push)");
            awaySaid_ = !away.empty();
            return;
        }
    }
    int sent = 0;
    std::string why;
    // The server is there again, so a later outage is news and will be reported.
    awaySaid_ = false;
    if (!Push(&sent, &why)) {
        // Dropping the connection makes the next EndRun or Push connect anew instead of using one
        // that may be broken.
        shared_.reset();
        Note(why + "; the run is kept in " + station_->Describe() + " and sent later (ovix27-cli results push)");
    }
}

// Writes the note from a StoredPlace alone, without a Store. An empty server leaves out the line
// about the copy; an empty sentAt with a server named means that the copy is still waiting. error
// must not be null.
bool WriteStoredNote(const std::string &reportDir, const StoredPlace &place, std::string *error)
{
    if (reportDir.empty() || reportDir[0] != '/') {  // not looked for from here
        *error = "\"" + EscapedText(reportDir) + "\" is not a full path";
        return false;
    }
    std::string text = "run: " + EscapedText(place.uuid) + "\n";
    text += "station store: " + (place.station.empty() ? std::string("none") : EscapedText(place.station)) + "\n";
    if (place.server.empty()) {
        text += "line server: none named\n";
    } else {
        text += "line server: " + EscapedText(place.server) + "\n";
        text += place.sentAt.empty() ? std::string("line server copy: waiting to be sent (ovix27-cli results push)\n")
                                     : "line server copy: sent " + place.sentAt + "\n";
    }
    return ReplaceFileInFolder(reportDir, kStoredNote, text, error);
}

// The note is an extra beside the stored run, so a failure to write it becomes a notice and does
// not reach the caller.
void Store::WriteStoredNote(const std::string &uuid, const std::string &reportDir, const std::string &sentAt)
{
    if (reportDir.empty())
        return;
    if (reportDir[0] != '/') {  // kept so before the store made it full: not looked for from here
        Note("where run " + uuid + " is stored is not noted in its report folder \"" + EscapedText(reportDir) +
             "\": not a full path");
        return;
    }
    StoredPlace place{uuid, station_->Describe(), SharedNamed() ? SafeAddress(options_.shared) : std::string(),
                      sentAt};
    std::string why;
    if (!results::WriteStoredNote(reportDir, place, &why))
        Note("where run " + uuid + " is stored is not noted in its report folder: " + why);
}

// Sends the waiting runs, oldest first, and stops at the first failure. *sent then tells how many
// went, and the rest keep to_send = 1 for the next call.
bool Store::Push(int *sent, std::string *error)
{
    *sent = 0;
    if (!SharedNamed()) {
        *error = "no results server is named (--db or OVIX27_DB)";
        return false;
    }
    if (!shared_) {
        std::string away;
        OpenFailure failure = OpenFailure::kNone;
        if (!Reach(&away, error, &failure))
            return false;
        if (!shared_) {
            *error = away;
            return false;
        }
    }
    Rows waiting;
    // INCOMPLETE runs carry to_send = 1 from BeginRun on, so the verdict has to be tested as well.
    if (!station_->Exec("SELECT uuid, report_dir FROM run WHERE to_send = 1 AND verdict <> 'INCOMPLETE' "
                        "ORDER BY started_at",
                        {}, &waiting, error))
        return false;
    for (const Row &row : waiting.rows) {
        const std::string uuid = row[0].AsText();
        if (!CopyRun(*station_, *shared_, uuid, error))
            return false;
        const std::string sentAt = TimeText(std::chrono::system_clock::now());
        // Cleared only after CopyRun has committed, as the two databases share no transaction. A
        // stop in between sends the run again, which replaces the copy; the other order could lose
        // it.
        if (!Exec(*station_, "UPDATE run SET to_send = 0 WHERE uuid = ?", {Value::Text(uuid)}, error))
            return false;
        ++*sent;
        WriteStoredNote(uuid, row[1].AsText(), sentAt);
    }
    return true;
}

// Looks for runs that this host began and whose process no longer exists, and closes them as
// ABORTED.
bool Store::MarkAbandoned(int *marked, std::string *error)
{
    *marked = 0;
    Rows rows;
    // Only runs of this host: /proc tells nothing about processes elsewhere, and Alive would call
    // them gone.
    if (!station_->Exec("SELECT uuid, writer_boot_id, writer_pid, writer_start, serial FROM run "
                        "WHERE verdict = 'INCOMPLETE' AND writer_host = ?",
                        {Value::Text(writer_.host)}, &rows, error))
        return false;
    for (const Row &row : rows.rows) {
        Writer writer{writer_.host, row[1].AsText(), row[2].AsInt(), row[3].AsInt()};
        // Another process of this host may be in the middle of a run; it is left as it is.
        if (writer.Alive())
            continue;
        // Only a run still INCOMPLETE: another process of this host may have marked it meanwhile.
        if (!Exec(*station_,
                  "UPDATE run SET verdict = 'ABORTED', ended_at = COALESCE(last_step_at, started_at) "
                  "WHERE uuid = ? AND verdict = 'INCOMPLETE'",
                  {row[0]}, error))
            return false;
        ++*marked;
        Note("run " + row[0].AsText() + " of unit \"" + row[4].AsText() +
             "\" was left unfinished by a process that is gone: marked ABORTED");
    }
    return true;
}

}  // namespace ovix::results
