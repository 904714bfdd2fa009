/*
 * Holds the SQL of each schema version and takes a database through them one at a time. MigrateTo
 * reads the version from schema_migrations, runs the next script, records it in the same
 * transaction and loops until the target is reached; CheckSchema only compares. The attempt, yield
 * and check views leave INCOMPLETE runs out, and attempts are numbered by started_at, which relies
 * on its text sorting as time. The same scripts run on both engines, so new SQL has to be valid on
 * SQLite and PostgreSQL alike.
 */
#include "OVIX27_Schema.h"

#include <chrono>
#include <ctime>

namespace ovix::results {

namespace {

// Version 1: the tables, their indexes and the views the questions use.
// Times are UTC, ISO 8601 with microseconds and a fixed width
// ("2026-12-24T18:10:11.123456Z"), so they sort as time and a day is their
// first ten characters on both engines.
const char *const kVersion1 = R"sql(
CREATE TABLE station (
  name TEXT PRIMARY KEY
);

CREATE TABLE run (
  uuid TEXT PRIMARY KEY,
  station TEXT NOT NULL REFERENCES station (name),
  plan_name TEXT NOT NULL,
  plan_version TEXT NOT NULL,
  plan_path TEXT NOT NULL,
  plan_sha256 TEXT NOT NULL,
  program_version TEXT NOT NULL,
  serial TEXT NOT NULL,
  operator TEXT NOT NULL,
  crate TEXT NOT NULL,
  slot INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  last_step_at TEXT,
  verdict TEXT NOT NULL,
  report_dir TEXT NOT NULL,
  writer_host TEXT NOT NULL,
  writer_boot_id TEXT NOT NULL,
  writer_pid BIGINT NOT NULL,
  writer_start BIGINT NOT NULL,
  to_send INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX run_unit ON run (plan_name, serial, started_at);
CREATE INDEX run_started ON run (started_at);
CREATE INDEX run_station ON run (station, verdict);

CREATE TABLE run_field (
  run_uuid TEXT NOT NULL REFERENCES run (uuid) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (run_uuid, position)
);

CREATE TABLE run_library (
  run_uuid TEXT NOT NULL REFERENCES run (uuid) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  soname TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (run_uuid, position)
);

CREATE TABLE step (
  run_uuid TEXT NOT NULL REFERENCES run (uuid) ON DELETE CASCADE,
  step_index INTEGER NOT NULL,
  name TEXT NOT NULL,
  verdict TEXT NOT NULL,
  started_at TEXT,
  ended_at TEXT,
  failed_call TEXT NOT NULL,
  status INTEGER NOT NULL,
  failure TEXT NOT NULL,
  blocks_settled BIGINT NOT NULL,
  blocks_judged BIGINT NOT NULL,
  recording TEXT NOT NULL,
  channel_count INTEGER NOT NULL,
  channels TEXT NOT NULL,
  sync_code INTEGER NOT NULL,
  calibration_mode INTEGER NOT NULL,
  sample_interval INTEGER NOT NULL,
  divider INTEGER NOT NULL,
  thermometer INTEGER NOT NULL,
  PRIMARY KEY (run_uuid, step_index)
);

CREATE TABLE measurement (
  run_uuid TEXT NOT NULL,
  step_index INTEGER NOT NULL,
  check_index INTEGER NOT NULL,
  check_name TEXT NOT NULL,
  channel INTEGER NOT NULL,
  input INTEGER NOT NULL,
  quantity TEXT NOT NULL,
  unit TEXT NOT NULL,
  value DOUBLE PRECISION,
  minimum DOUBLE PRECISION,
  maximum DOUBLE PRECISION,
  limit_form TEXT NOT NULL,
  nominal DOUBLE PRECISION,
  tolerance DOUBLE PRECISION,
  margin DOUBLE PRECISION,
  verdict TEXT NOT NULL,
  blocks_judged INTEGER NOT NULL,
  PRIMARY KEY (run_uuid, step_index, check_index),
  FOREIGN KEY (run_uuid, step_index) REFERENCES step (run_uuid, step_index) ON DELETE CASCADE
);
CREATE INDEX measurement_check ON measurement (check_name);

CREATE TABLE attachment (
  run_uuid TEXT NOT NULL REFERENCES run (uuid) ON DELETE CASCADE,
  path TEXT NOT NULL,
  bytes BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (run_uuid, path)
);

-- Every ended run as an attempt at its unit (the serial; a run without one
-- is a unit of its own) under its plan, numbered by start time.
CREATE VIEW run_attempt AS
SELECT uuid, plan_name, unit, serial, station, started_at, day, verdict,
  ROW_NUMBER() OVER a AS attempt,
  LAG(uuid) OVER a AS retest_of,
  COUNT(*) OVER u AS attempts,
  FIRST_VALUE(verdict) OVER u AS first_verdict,
  LAST_VALUE(uuid) OVER u AS final_run,
  LAST_VALUE(verdict) OVER u AS final_verdict,
  LAST_VALUE(station) OVER u AS final_station,
  LAST_VALUE(day) OVER u AS final_day
FROM (SELECT uuid, plan_name, COALESCE(NULLIF(serial, ''), uuid) AS unit, serial, station, started_at,
        substr(started_at, 1, 10) AS day, verdict
      FROM run WHERE verdict <> 'INCOMPLETE') AS ended
WINDOW a AS (PARTITION BY plan_name, unit ORDER BY started_at, uuid),
       u AS (PARTITION BY plan_name, unit ORDER BY started_at, uuid
             ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING);

-- One row a unit and plan: its first and its final attempt.
CREATE VIEW unit_result AS
SELECT plan_name, unit, serial, attempts,
  uuid AS first_run, verdict AS first_verdict, station AS first_station, day AS first_day,
  final_run, final_verdict, final_station, final_day
FROM run_attempt WHERE attempt = 1;

-- Units and passes by plan, station and day of the first attempt. The yield
-- views number the attempts themselves, with the one window they need, so
-- that they answer over many runs in a fraction of a second.
CREATE VIEW yield_first_pass AS
SELECT plan_name, station, day, COUNT(*) AS units,
  SUM(CASE WHEN verdict = 'PASS' THEN 1 ELSE 0 END) AS passed,
  1.0 * SUM(CASE WHEN verdict = 'PASS' THEN 1 ELSE 0 END) / COUNT(*) AS yield
FROM (SELECT plan_name, station, substr(started_at, 1, 10) AS day, verdict,
        ROW_NUMBER() OVER (PARTITION BY plan_name, COALESCE(NULLIF(serial, ''), uuid)
                           ORDER BY started_at, uuid) AS attempt
      FROM run WHERE verdict <> 'INCOMPLETE') AS numbered
WHERE attempt = 1 GROUP BY plan_name, station, day;

-- Units and passes by plan, station and day of the final attempt.
CREATE VIEW yield_final AS
SELECT plan_name, station, day, COUNT(*) AS units,
  SUM(CASE WHEN verdict = 'PASS' THEN 1 ELSE 0 END) AS passed,
  1.0 * SUM(CASE WHEN verdict = 'PASS' THEN 1 ELSE 0 END) / COUNT(*) AS yield
FROM (SELECT plan_name, station, substr(started_at, 1, 10) AS day, verdict,
        ROW_NUMBER() OVER (PARTITION BY plan_name, COALESCE(NULLIF(serial, ''), uuid)
                           ORDER BY started_at DESC, uuid DESC) AS from_last
      FROM run WHERE verdict <> 'INCOMPLETE') AS numbered
WHERE from_last = 1 GROUP BY plan_name, station, day;

-- Every value of an ended run with what identifies its check.
CREATE VIEW check_value AS
SELECT r.plan_name, s.name AS step_name, m.check_name, m.channel, m.quantity, m.unit,
  m.minimum, m.maximum, m.value, m.verdict, r.uuid AS run_uuid, r.serial, r.station, r.started_at
FROM measurement m
JOIN step s ON s.run_uuid = m.run_uuid AND s.step_index = m.step_index
JOIN run r ON r.uuid = m.run_uuid
WHERE r.verdict <> 'INCOMPLETE';

-- Per check (plan, step, check, channel and limits): n, mean, the sample
-- standard deviation, min, max and Cpk against the limits. The sums are
-- taken about the middle of the limits so that they keep their digits.
CREATE VIEW check_stats AS
SELECT plan_name, step_name, check_name, channel, quantity, unit, minimum, maximum, n, mean, stddev,
  min_value, max_value,
  CASE WHEN stddev IS NULL OR stddev = 0 OR (minimum IS NULL AND maximum IS NULL) THEN NULL
       WHEN minimum IS NULL THEN (maximum - mean) / (3 * stddev)
       WHEN maximum IS NULL OR mean - minimum < maximum - mean THEN (mean - minimum) / (3 * stddev)
       ELSE (maximum - mean) / (3 * stddev) END AS cpk
FROM (SELECT plan_name, step_name, check_name, channel, quantity, unit, minimum, maximum, n, mean,
        min_value, max_value,
        CASE WHEN n > 1 THEN sqrt(CASE WHEN s2 - s1 * s1 / n > 0 THEN (s2 - s1 * s1 / n) / (n - 1) ELSE 0 END)
        END AS stddev
      FROM (SELECT plan_name, step_name, check_name, channel, quantity, unit, minimum, maximum,
              COUNT(value) AS n, AVG(value) AS mean, MIN(value) AS min_value, MAX(value) AS max_value,
              SUM(value - COALESCE((minimum + maximum) / 2, minimum, maximum, 0)) AS s1,
              SUM((value - COALESCE((minimum + maximum) / 2, minimum, maximum, 0)) *
                  (value - COALESCE((minimum + maximum) / 2, minimum, maximum, 0))) AS s2
            FROM check_value
            GROUP BY plan_name, step_name, check_name, channel, quantity, unit, minimum, maximum) AS sums
     ) AS spread;
)sql";

// Version 2: the indexes the questions about one unit and one module ask
// for (a serial's runs, a crate slot's runs of a station, newest first), and
// two small partial ones for the runs the store looks for on every open and
// every run's end: those waiting to be sent, and those still unfinished.
const char *const kVersion2 = R"sql(
CREATE INDEX run_serial ON run (serial, started_at);
CREATE INDEX run_module ON run (station, crate, slot, started_at);
CREATE INDEX run_to_send ON run (started_at) WHERE to_send = 1;
CREATE INDEX run_unfinished ON run (writer_host) WHERE verdict = 'INCOMPLETE';
)sql";

// Indexed by version, with null at 0 because no script leads to an empty database. MigrateTo
// starts above the highest recorded version, so an edit to kVersion1 would reach new databases but
// none that already has it. A schema change therefore goes into a new script at the end, with
// kSchemaVersion raised and a text added to kDescriptions.
const char *const kMigrations[] = {nullptr, kVersion1, kVersion2};
// Two scripts and the null make 3 entries for kSchemaVersion 2; raising the one without the other
// stops the build.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion + 1, "one migration a version");

// The time for applied_at, in UTC and whole seconds, such as 2026-12-24T18:10:11Z. The run times
// come from TimeText with six digits of fraction; the two forms are not meant to be compared as
// text.
std::string NowText()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, where gmtime would use storage shared by the whole
    // process.
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Texts for the description column, indexed by version like kMigrations: MigrateTo reads entry
// next, so a new script needs its text here.
const char *const kDescriptions[] = {"", "stations, runs, steps, measurements, attachments; yield and check views",
                                     "indexes of a unit's and a module's runs, of runs to send and unfinished"};

}  // namespace

const char *MigrationSql(int version)
{
    // The range is tested before the array is read, so -1 or 3 gives null; 0 is ruled out by the
    // same test.
    return version >= 1 && version <= kSchemaVersion ? kMigrations[version] : nullptr;
}

// Asks in two steps, because a query on a missing table is an error, and in PostgreSQL an error
// makes the later statements of the same transaction fail too. MigrateTo calls this inside its
// transaction, so the catalogue is asked first. *version is left untouched when false is returned.
bool ReadSchemaVersion(Database &db, int *version, std::string *error)
{
    // to_regclass gives NULL for an unknown name instead of an error; the CASE turns that into 0
    // or 1, the same kind of answer as COUNT(*) on SQLite.
    const std::string exists = db.engine() == Engine::kSqlite
        ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"
        : "SELECT CASE WHEN to_regclass('schema_migrations') IS NULL THEN 0 ELSE 1 END";
    Rows rows;
    if (!db.Exec(exists, {}, &rows, error))
        return false;
    // No table means that no migration has run, which is a valid answer and not a failure.
    if (rows.rows.empty() || rows.rows[0][0].AsInt() == 0) {
        *version = 0;
        return true;
    }
    // MAX over an empty table is NULL, so COALESCE makes it 0 as well.
    if (!db.Exec("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, &rows, error))
        return false;
    *version = rows.rows.empty() ? 0 : static_cast<int>(rows.rows[0][0].AsInt());
    return true;
}

namespace {

// The wording shared by MigrateTo and CheckSchema. Both refuse such a database, since there is no
// way back to an older version and no script here for what the later ones changed.
std::string Newer(const Database &db, int version)
{
    return "the results database " + db.Describe() + " has schema version " + std::to_string(version) +
           ", newer than this program's " + std::to_string(kSchemaVersion) + ": use a newer ovix27-cli";
}

}  // namespace

// Each pass of the loop applies one migration. An empty database with target 2 takes three passes:
// version 0 runs script 1, version 1 runs script 2, version 2 finds nothing left and returns true
// with *applied at 2. The error pointer must not be null, as the messages are written through it.
bool MigrateTo(Database &db, int target, std::string *error, int *applied)
{
    // Set before anything can fail, so after false it still tells how many migrations were
    // committed.
    if (applied)
        *applied = 0;
    if (target < 0 || target > kSchemaVersion) {
        *error = "no schema version " + std::to_string(target) + " (this program knows 1 to " +
                 std::to_string(kSchemaVersion) + ")";
        return false;
    }
    // One transaction a migration: one that fails leaves the database at the
    // version before it, whole.
    for (;;) {
        // Declared inside the loop so that each pass has its own. Both engines take CREATE TABLE
        // and CREATE INDEX into a transaction, so a script that fails halfway can be undone as a
        // whole.
        Transaction transaction(db);
        if (!transaction.Begin(error))
            return false;
        // Two programs migrating one server at once: the second waits here and
        // then finds the work done.
        if (db.engine() == Engine::kPostgres && !db.Exec("SELECT pg_advisory_xact_lock(2027001)", {}, nullptr, error))
            return false;
        // Read after the lock, and again in each pass: another program may have migrated while
        // this one waited, and a version read earlier would run a script a second time. PostgreSQL
        // holds the lock until the transaction ends.
        int version = 0;
        if (!ReadSchemaVersion(db, &version, error))
            return false;
        // Tested before the target, so a newer database is refused even when the target lies below
        // its version.
        if (version > kSchemaVersion) {
            *error = Newer(db, version);
            return false;
        }
        if (version >= target)
            return transaction.Commit(error);
        const int next = version + 1;
        // Inside the transaction of the first script, so that if this script fails the database
        // does not keep an empty version table. Later passes find the table and the statement does
        // nothing.
        if (!db.ExecScript("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                           "description TEXT NOT NULL, applied_at TEXT NOT NULL)",
                           error))
            return false;
        // next is at most target, checked above, so MigrationSql does not give null here. The old
        // *error is read while the new text is built and ends it as the engine's reason.
        if (!db.ExecScript(MigrationSql(next), error)) {
            *error = "migration " + std::to_string(next) + " of the results database " + db.Describe() +
                     " failed, it stays at schema version " + std::to_string(version) + ": " + *error;
            return false;
        }
        // Script and row commit together. With the row in a later transaction, a stop in between
        // would leave the tables made under the old version, and the next attempt would fail at
        // its first CREATE TABLE.
        if (!db.Exec("INSERT INTO schema_migrations (version, description, applied_at) VALUES (?, ?, ?)",
                     {Value::Int(next), Value::Text(kDescriptions[next]), Value::Text(NowText())}, nullptr, error) ||
            !transaction.Commit(error))
            return false;
        // Counted after the commit, so a migration whose commit failed is not included.
        if (applied)
            ++*applied;
    }
}

bool Migrate(Database &db, std::string *error, int *applied) { return MigrateTo(db, kSchemaVersion, error, applied); }

// Changes nothing. Store::Reach uses it on the shared server, while Store::Open migrates the
// station's own file. An empty database has version 0 and so gets the message to migrate.
bool CheckSchema(Database &db, std::string *error)
{
    int version = 0;
    if (!ReadSchemaVersion(db, &version, error))
        return false;
    if (version > kSchemaVersion) {
        *error = Newer(db, version);
        return false;
    }
    if (version < kSchemaVersion) {
        *error = "the results database " + db.Describe() + " has schema version " + std::to_string(version) +
                 ", this program needs " + std::to_string(kSchemaVersion) +
                 ": bring it up to date with \"ovix27-cli results migrate\"";
        return false;
    }
    return true;
}

}  // namespace ovix::results
