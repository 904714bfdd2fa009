/*
 * Builds the SELECTs behind the result questions and hands their rows back through Rows. Where and
 * Limit write the variable tail of a statement and append its values to the same params vector, so
 * they have to be called in the order of the question marks in the text. The query functions pass
 * on what Database::Exec returns; ShowRun adds errors of its own for no match and for several.
 * Nothing here writes to the database or keeps state between calls.
 */
#include "OVIX27_Queries.h"

namespace ovix::results {

bool IsTimeBound(const std::string &text)
{
    // 2026-12-01, then T, hours, minutes, seconds, a fraction and Z, each optional in turn.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < 10)
        return false;
    std::size_t k = 0;
    for (; k < text.size() && k < shape.size(); ++k) {
        const char c = text[k], s = shape[k];
        if (s == 'd' ? (c < '0' || c > '9') : c != s)
            return false;
    }
    // The text ended inside the shape. Length 10 is a bare date (2026-12-01) and 16 a date with
    // hours and minutes (2026-12-01T08:00); 2026-12-01T08 stops at 13 and is refused.
    if (k < shape.size())
        return k == 10 || k == 16;
    if (k < text.size() && text[k] == '.') {
        ++k;
        // A point needs at least one digit after it, with no upper count: 08:00:00.5 passes,
        // 08:00:00. does not.
        const std::size_t digits = k;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9')
            ++k;
        if (k == digits)
            return false;
    }
    if (k < text.size() && text[k] == 'Z')
        ++k;
    return k == text.size();
}

namespace {

// " WHERE a = ? AND b >= ?" over the given columns of the filter.
std::string Where(const RunFilter &filter, const char *prefix, std::vector<Value> *params, bool dayOnly = false,
                  const char *dayColumn = "day")
{
    std::vector<std::string> terms;
    // Term and value go in as a pair or not at all, which keeps the n-th question mark with the
    // n-th value.
    auto add = [&](const std::string &value, const std::string &term) {
        if (value.empty())
            return;
        terms.push_back(term);
        params->push_back(Value::Text(value));
    };
    const std::string p = prefix;
    // The yield views hold whole days, so a bound is cut to its date: since 2026-12-01T08:00:00
    // takes in all of 2026-12-01, until 2026-12-02T08:00:00 ends with 2026-12-01. They have no
    // serial or verdict column, hence no term for those two.
    if (dayOnly) {
        add(filter.plan, "plan_name = ?");
        add(filter.station, "station = ?");
        add(filter.since.empty() ? "" : filter.since.substr(0, 10), std::string(dayColumn) + " >= ?");
        add(filter.until.empty() ? "" : filter.until.substr(0, 10), std::string(dayColumn) + " < ?");
    } else {
        add(filter.serial, p + "serial = ?");
        add(filter.plan, p + "plan_name = ?");
        add(filter.verdict, p + "verdict = ?");
        add(filter.station, p + "station = ?");
        add(filter.since, p + "started_at >= ?");
        add(filter.until, p + "started_at < ?");
    }
    std::string where;
    for (const std::string &term : terms)
        where += (where.empty() ? " WHERE " : " AND ") + term;
    return where;
}

// Call it after Where, because LIMIT ? stands last in the statement. A negative limit means none,
// like 0.
std::string Limit(const RunFilter &filter, std::vector<Value> *params)
{
    if (filter.limit <= 0)
        return {};
    params->push_back(Value::Int(filter.limit));
    return " LIMIT ?";
}

}  // namespace

bool ListRuns(Database &db, const RunFilter &filter, Rows *out, std::string *error)
{
    std::vector<Value> params;
    // LEFT JOIN, because run_attempt leaves INCOMPLETE runs out: such a run is still listed, with
    // a null attempt.
    std::string sql =
        "SELECT r.uuid, r.started_at, r.serial, r.plan_name, r.plan_version, r.station, r.crate, r.slot, "
        "r.operator, r.verdict, a.attempt, r.to_send FROM run r LEFT JOIN run_attempt a ON a.uuid = r.uuid" +
        Where(filter, "r.", &params) + " ORDER BY r.started_at DESC, r.uuid";
    sql += Limit(filter, &params);
    return db.Exec(sql, params, out, error);
}

bool ShowRun(Database &db, const std::string &id, RunDetail *out, std::string *error)
{
    // A prefix compared as text, so that no character of it is a pattern.
    Rows found;
    if (!db.Exec("SELECT uuid FROM run WHERE uuid = ? OR substr(uuid, 1, ?) = ? ORDER BY uuid LIMIT 2",
                 {Value::Text(id), Value::Int(int64_t(id.size())), Value::Text(id)}, &found, error))
        return false;
    if (found.rows.empty()) {
        *error = "no run " + id + " in " + db.Describe();
        return false;
    }
    std::string uuid = found.rows[0][0].AsText();
    // Two rows were enough to tell one match from several. An exact UUID sorts before longer ones
    // that begin with it, so it is the first row and wins over them.
    if (found.rows.size() > 1 && uuid != id) {
        *error = "several runs begin with " + id + ": give more of the UUID";
        return false;
    }
    const std::vector<Value> key{Value::Text(uuid)};
    // The chain stops at the first query that fails, so *out may then be partly filled.
    return db.Exec("SELECT * FROM run WHERE uuid = ?", key, &out->run, error) &&
           db.Exec("SELECT attempt, attempts, retest_of FROM run_attempt WHERE uuid = ?", key, &out->attempt,
                   error) &&
           db.Exec("SELECT key, value FROM run_field WHERE run_uuid = ? ORDER BY position", key, &out->fields,
                   error) &&
           db.Exec("SELECT name, soname, path FROM run_library WHERE run_uuid = ? ORDER BY position", key,
                   &out->libraries, error) &&
           db.Exec("SELECT step_index + 1 AS step, name, verdict, started_at, ended_at, failed_call, status, "
                   "failure, blocks_judged, recording, channels FROM step WHERE run_uuid = ? ORDER BY step_index",
                   key, &out->steps, error) &&
           db.Exec("SELECT step_index + 1 AS step, check_name, channel, input, quantity, value, unit, minimum, "
                   "maximum, margin, verdict FROM measurement WHERE run_uuid = ? ORDER BY step_index, check_index",
                   key, &out->measurements, error) &&
           db.Exec("SELECT path, bytes, sha256 FROM attachment WHERE run_uuid = ? ORDER BY path", key,
                   &out->attachments, error);
}

bool Yield(Database &db, YieldBy by, bool final, const RunFilter &filter, Rows *out, std::string *error)
{
    const char *key = by == YieldBy::kPlan ? "plan_name" : by == YieldBy::kStation ? "station" : "day";
    std::vector<Value> params;
    // The views have a row for each plan, station and day, so the yield is taken anew from the
    // sums: 9 of 10 and 1 of 2 give 10 / 12 = 0.83, where the mean of 0.9 and 0.5 would be 0.7.
    // The factor 1.0 avoids an integer division.
    const std::string sql = std::string("SELECT ") + key + ", SUM(units) AS units, SUM(passed) AS passed, " +
                            "1.0 * SUM(passed) / SUM(units) AS yield FROM " +
                            (final ? "yield_final" : "yield_first_pass") + Where(filter, "", &params, true) +
                            " GROUP BY " + key + " ORDER BY " + key;
    return db.Exec(sql, params, out, error);
}

// Uses only the plan of the filter. One name can give several rows, as the view separates plans,
// steps, channels and limits. Its cpk looks to the nearer limit: limits 1 and 2, mean 1.2 and
// stddev 0.1 give 0.2 / 0.3 = 0.67.
bool CheckStats(Database &db, const std::string &check, const RunFilter &filter, Rows *out, std::string *error)
{
    std::vector<Value> params{Value::Text(check)};
    std::string sql = "SELECT plan_name, step_name, check_name, channel, quantity, unit, minimum, maximum, n, mean, "
                      "stddev, min_value, max_value, cpk FROM check_stats WHERE check_name = ?";
    if (!filter.plan.empty()) {
        sql += " AND plan_name = ?";
        params.push_back(Value::Text(filter.plan));
    }
    sql += " ORDER BY plan_name, step_name, channel, minimum, maximum";
    return db.Exec(sql, params, out, error);
}

// The inner joins drop a run without measurements. The limit counts measurements, not runs, so it
// may cut a run short.
bool ExportMeasurements(Database &db, const RunFilter &filter, Rows *out, std::string *error)
{
    std::vector<Value> params;
    std::string sql =
        "SELECT r.uuid AS run, r.started_at, r.serial, r.operator, r.plan_name, r.plan_version, r.station, "
        "r.crate, r.slot, r.verdict AS run_verdict, s.step_index + 1 AS step, s.name AS step_name, "
        "s.verdict AS step_verdict, m.check_name, m.channel, m.input, m.quantity, m.value, m.unit, m.minimum, "
        "m.maximum, m.margin, m.verdict FROM run r JOIN step s ON s.run_uuid = r.uuid "
        "JOIN measurement m ON m.run_uuid = s.run_uuid AND m.step_index = s.step_index" +
        Where(filter, "r.", &params) + " ORDER BY r.started_at, r.uuid, s.step_index, m.check_index";
    sql += Limit(filter, &params);
    return db.Exec(sql, params, out, error);
}

bool RecentRuns(Database &db, const UnitOrSlot &key, Rows *out, std::string *error)
{
    // Ordered by the start time alone, so that an index on (serial,
    // started_at) or (station, crate, slot, started_at) gives the rows in
    // order and the limit stops the read.
    const std::string columns = "SELECT uuid, started_at, verdict, plan_name, plan_version, serial, report_dir FROM run";
    const Value limit = Value::Int(key.limit > 0 ? key.limit : 20);
    if (!key.serial.empty())
        return db.Exec(columns + " WHERE serial = ? ORDER BY started_at DESC LIMIT ?", {Value::Text(key.serial), limit},
                       out, error);
    return db.Exec(columns + " WHERE station = ? AND crate = ? AND slot = ? ORDER BY started_at DESC LIMIT ?",
                   {Value::Text(key.station), Value::Text(key.crate), Value::Int(key.slot), limit}, out, error);
}

}  // namespace ovix::results
