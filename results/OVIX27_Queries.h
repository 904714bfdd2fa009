// The questions a line asks of its results, the same SQL on both engines:
// the runs, one run whole, the yield, a check's spread against its limits,
// every measurement for export. Each answer is rows with column names, every
// value from outside a bound parameter. No Qt.
#pragma once

#include "OVIX27_Database.h"

#include <optional>
#include <string>
#include <vector>

namespace ovix::results {

// What to look at; an empty field does not filter. since/until compare with
// the run's start time ("2026-12-01" or "2026-12-01T08:00:00"), until
// excluded.
struct RunFilter {
    std::string serial;
    std::string plan;
    std::string verdict;
    std::string station;
    std::string since;
    std::string until;
    int64_t limit = 0;  // 0: every row
};

// A time as --since/--until take it: YYYY-MM-DD, optionally with
// THH:MM[:SS[.ffffff]] and a Z.
bool IsTimeBound(const std::string &text);

// uuid, started_at, serial, plan_name, plan_version, station, crate, slot,
// operator, verdict, attempt, to_send; newest first.
bool ListRuns(Database &db, const RunFilter &filter, Rows *out, std::string *error);

struct RunDetail {
    Rows run;           // one row: every column of the run
    Rows attempt;       // attempt, attempts, retest_of (empty while it runs)
    Rows fields;        // key, value
    Rows libraries;     // name, soname, path
    Rows steps;         // step_index, name, verdict, started_at, ended_at, failed_call, status, failure, ...
    Rows measurements;  // step_index, check_name, channel, quantity, value, unit, minimum, maximum, margin, verdict
    Rows attachments;   // path, bytes, sha256
};
// id: a run's UUID or a prefix of it that names one run. false with *error
// when none or several match.
bool ShowRun(Database &db, const std::string &id, RunDetail *out, std::string *error);

enum class YieldBy { kPlan, kStation, kDay };
// by-key (plan_name, station or day), units, passed, yield; final: by each
// unit's final attempt, else by its first.
bool Yield(Database &db, YieldBy by, bool final, const RunFilter &filter, Rows *out, std::string *error);

// plan_name, step_name, check_name, channel, quantity, unit, minimum,
// maximum, n, mean, stddev, min_value, max_value, cpk for the check(s) of
// that name.
bool CheckStats(Database &db, const std::string &check, const RunFilter &filter, Rows *out, std::string *error);

// One row a measurement with its run and step, oldest run first.
bool ExportMeasurements(Database &db, const RunFilter &filter, Rows *out, std::string *error);

// The runs of one unit, or those made on one station's crate and slot: the
// unit's serial when it is given, else station, crate and slot.
struct UnitOrSlot {
    std::string serial;
    std::string station;
    std::string crate;
    int64_t slot = 0;
    int64_t limit = 20;
};
// uuid, started_at, verdict, plan_name, plan_version, serial, report_dir;
// newest first, at most limit of them.
bool RecentRuns(Database &db, const UnitOrSlot &key, Rows *out, std::string *error);

}  // namespace ovix::results
