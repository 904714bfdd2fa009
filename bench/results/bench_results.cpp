// The results store's costs: storing a 48-check run (3 steps of 16 checks:
// BeginRun, SaveStep for each step, EndRun) on the station's SQLite file
// alone and with a local PostgreSQL server taking the run whole; and the
// yield and check questions over 100 000 runs on both engines. The
// PostgreSQL cluster is the benchmark's own, durable (fsync on), on a Unix
// socket in a temporary folder.
#include "OVIX27_Queries.h"
#include "OVIX27_Schema.h"
#include "OVIX27_Store.h"
#include "made_runs.h"
#include "pg_cluster.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace ovix::results;

// Times the results store at two sizes: single runs stored through Store, and questions asked of a
// database holding kRuns runs. main sets the two globals before any benchmark runs: folder, under
// which the SQLite files are made, and cluster, which stays null when PostgreSQL did not start, so
// that the PostgreSQL benchmarks skip themselves. The large databases are filled on first use by
// Hundred and then shared by the query and command benchmarks, while the storing benchmarks use
// files and databases of their own.
ovixtest::PgCluster *cluster = nullptr;
std::string folder;

// Creates a database, brings it to the current schema and returns its address, or an empty string
// when a step fails; the reason in why is dropped. The connection used for migrating closes on
// return, so callers open their own. The cluster must be running.
std::string NewDatabase(const std::string &name)
{
    std::string why;
    if (!cluster->CreateDatabase(name, &why))
        return {};
    const std::string address = cluster->Address(name);
    ConnectOutcome outcome{};
    auto db = OpenPostgres(address, &outcome, &why);
    if (!db || !Migrate(*db, &why))
        return {};
    return address;
}

// Stores one made run per iteration in a store that stays open across the loop, with the shared
// server when shared is true.
void StoreRun(benchmark::State &state, bool shared)
{
    StoreOptions options;
    options.stationPath = folder + (shared ? "/store-shared.sqlite" : "/store.sqlite");
    if (shared) {
        if (!cluster) {
            state.SkipWithError("no PostgreSQL");
            return;
        }
        // The library may call a benchmark function several times while it looks for an iteration
        // count. The static counter gives each call a fresh database (store1, store2 and so on),
        // while the station's file keeps its name.
        static int databases = 0;
        options.shared = NewDatabase("store" + std::to_string(++databases));
        if (options.shared.empty()) {
            state.SkipWithError("cannot make the database");
            return;
        }
    }
    std::string error;
    auto store = Store::Open(options, &error);
    if (!store) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto start = ovixtest::Day(2026, 12, 1);
    int n = 0;
    for (auto _ : state) {
        // Making the run is kept out of the time; only the store's calls are measured.
        state.PauseTiming();
        auto run = ovixtest::MakePassingRun("B-" + std::to_string(n), "bench", start + std::chrono::seconds(n), 3, 16);
        ++n;
        state.ResumeTiming();
        // ok carries the first failure through: once a call fails, the later ones are not made and
        // error keeps its text.
        bool ok = store->BeginRun(run, &error);
        for (std::size_t s = 0; ok && s < run.steps.size(); ++s)
            ok = store->SaveStep(run, s, &error);
        ok = ok && store->EndRun(run, &error);
        // A notice left by the store counts as a failure too, even when every call returned true.
        if (!ok || !store->TakeNotice().empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
}
void BM_StoreRun48ChecksSqlite(benchmark::State &state) { StoreRun(state, false); }
void BM_StoreRun48ChecksSqliteAndPostgres(benchmark::State &state) { StoreRun(state, true); }
BENCHMARK(BM_StoreRun48ChecksSqlite)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreRun48ChecksSqliteAndPostgres)->Unit(benchmark::kMillisecond)->MinTime(2);

// What one `ovix27-cli test` of the 3-step, 48-check plan of 30 judged
// blocks a step pays for the station's store, as it pays it: the store
// opened (the file there already, as on a station), the run begun, its
// three steps saved, ended with its report folder's six files hashed (of
// the sizes that run writes), and closed. The loop's other benchmarks keep
// one store open and hide what each process pays once.
void BM_StoreRunAsATestPaysIt(benchmark::State &state)
{
    StoreOptions options;
    options.stationPath = folder + "/store-test.sqlite";
    const std::string reports = folder + "/reports";
    std::filesystem::create_directories(reports);
    // The order matters: entries 3 to 5 are the recordings of steps 1 to 3, and the loop below
    // picks them as files[3 + s].
    const std::pair<const char *, std::size_t> files[] = {
        {"result.json", 40000},        {"junit.xml", 38000},          {"report.html", 55000},
        {"step-1-step_1.csv", 105000}, {"step-2-step_2.csv", 105000}, {"step-3-step_3.csv", 105000}};
    for (const auto &[name, bytes] : files)
        std::ofstream(reports + "/" + name, std::ios::binary) << std::string(bytes, 'x');
    std::string error;
    // This store is a temporary, closed again at the end of the condition. It leaves the file in
    // place, so the timed opens don't include creating it.
    if (!Store::Open(options, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto start = ovixtest::Day(2026, 12, 2);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = ovixtest::MakePassingRun("T-" + std::to_string(n), "bench", start + std::chrono::seconds(n), 3, 16);
        run.reportDir = reports;
        for (std::size_t s = 0; s < run.steps.size(); ++s)
            run.steps[s].recording = files[3 + s].first;
        ++n;
        state.ResumeTiming();
        auto store = Store::Open(options, &error);
        bool ok = store && store->BeginRun(run, &error);
        for (std::size_t s = 0; ok && s < run.steps.size(); ++s)
            ok = store->SaveStep(run, s, &error);
        ok = ok && store->EndRun(run, &error);
        if (!ok || !store->TakeNotice().empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        // Closes the store while the clock runs, as the end of a process would.
        store.reset();
    }
}
BENCHMARK(BM_StoreRunAsATestPaysIt)->Unit(benchmark::kMillisecond)->MinTime(2);

// Also the count that Stats100k expects in its answer, so the fill and that check must keep using
// the same constant.
constexpr int kRuns = 100000;
constexpr int kChecks = 8;

// 100 000 runs of 8 checks each, made inside the database: two attempts a
// unit, one run in seven failing, eight stations, a run a minute.
bool Fill(Database &db, std::string *error)
{
    const bool pg = db.engine() == Engine::kPostgres;
    // A query giving one row for each n from 0 to kRuns - 1, in the engine's own dialect. The
    // inserts below select from it, so no rows travel from this process.
    const std::string numbers =
        pg ? "SELECT generate_series(0, " + std::to_string(kRuns - 1) + ") AS n"
           : "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(kRuns - 1) +
                 ") SELECT n FROM s";
    // Both dialects produce the same text form in UTC. Run n starts n minutes after run 0, so the
    // 100 000 runs cover a little over 69 days, which gives the question by day many groups.
    const std::string time = pg ? "to_char(to_timestamp(1764576000 + n * 60) AT TIME ZONE 'UTC', "
                                  "'YYYY-MM-DD\"T\"HH24:MI:SS') || '.000000Z'"
                                : "strftime('%Y-%m-%dT%H:%M:%S', 1764576000 + n * 60, 'unixepoch') || '.000000Z'";
    // Everything follows from n: run 7 belongs to station st-7 and unit U3 (integer division,
    // shared with run 6) and fails, as 7 % 7 is 0. The inserts name no columns, so the values must
    // stand in the order of the migrated tables' columns; a schema change has to be followed here.
    const std::string sql =
        "INSERT INTO station (name) SELECT 'st-' || CAST(n AS TEXT) FROM (" + numbers + ") AS s WHERE n < 8;"
        "INSERT INTO run SELECT 'run-' || CAST(n AS TEXT), 'st-' || CAST(n % 8 AS TEXT), 'acceptance', '1', "
        "'/plans/a.toml', 'x', '1.0.0', 'U' || CAST(n / 2 AS TEXT), 'op', 'OVX-0001', 3, " + time + ", " + time +
        ", " + time + ", CASE WHEN n % 7 = 0 THEN 'FAIL' ELSE 'PASS' END, '', 'bench', '', 0, 0, 0 FROM (" + numbers +
        ") AS s;"
        "INSERT INTO step SELECT 'run-' || CAST(n AS TEXT), 0, 'step 1', 'PASS', NULL, NULL, '', 0, '', 1, 2, '', "
        "8, '', 1, 1, 0, 2, 0 FROM (" + numbers + ") AS s;";
    // All rows go into one transaction, committed at the end. An early return leaves it
    // uncommitted, and the caller then drops the connection.
    if (!db.Begin(error) || !db.ExecScript(sql, error))
        return false;
    for (int k = 0; k < kChecks; ++k) {
        // One insert per check, 100 000 rows each. The value stays within 9.995 and 10.00499,
        // inside the limits: for k = 0, run 0 gets 10 - 500 / 100000 = 9.995 and run 1 gets 10 +
        // 419 / 100000 = 10.00419. The largest product plus offset is below 793 million, so it
        // fits PostgreSQL's 32-bit integer.
        const std::string measurements =
            "INSERT INTO measurement SELECT 'run-' || CAST(n AS TEXT), 0, " + std::to_string(k) + ", 'dc" +
            std::to_string(k + 1) + "', " + std::to_string(k + 1) + ", " + std::to_string(k + 1) +
            ", 'mean', 'V', 10 + ((n * 7919 + " + std::to_string(k * 104729) +
            ") % 1000 - 500) / 100000.0, 9.9, 10.1, 'min_max', NULL, NULL, 0.1, 'PASS', 2 FROM (" + numbers +
            ") AS s;";
        if (!db.ExecScript(measurements, error))
            return false;
    }
    // The statistics are gathered after the commit, so the query planner knows the tables' real
    // sizes when the questions are timed.
    return db.Commit(error) && db.ExecScript(pg ? "ANALYZE" : "ANALYZE", error);
}

std::string hundredAddress[2];  // the filled SQLite file, the filled server's address

// Opens and fills the engine's large database, noting its address in hundredAddress for the
// command benchmarks. Returns null on failure.
std::unique_ptr<Database> Filled(Engine engine, std::string *error)
{
    if (engine == Engine::kSqlite) {
        hundredAddress[0] = folder + "/100k.sqlite";
        auto db = OpenSqlite(hundredAddress[0], error);
        if (!db || !Migrate(*db, error) || !Fill(*db, error))
            return nullptr;
        return db;
    }
    if (!cluster) {
        *error = "no PostgreSQL";
        return nullptr;
    }
    const std::string address = NewDatabase("hundredk");
    hundredAddress[1] = address;
    ConnectOutcome outcome{};
    auto db = OpenPostgres(address, &outcome, error);
    // No Migrate here, unlike the SQLite branch: NewDatabase has already done it.
    if (!db || !Fill(*db, error))
        return nullptr;
    return db;
}

// Gives the engine's filled database, filling it at the first call and reusing it after. A failure
// is remembered in errors, so a fill that takes long is not tried again for each benchmark; the
// state is then marked skipped and null returned. Callers ask before their timing loop, which
// keeps the fill out of the results.
Database *Hundred(Engine engine, benchmark::State &state)
{
    static std::unique_ptr<Database> dbs[2];
    static std::string errors[2];
    const int k = engine == Engine::kSqlite ? 0 : 1;
    if (!dbs[k] && errors[k].empty()) {
        dbs[k] = Filled(engine, &errors[k]);
        // An empty text would read as "not tried yet" at the next call, so a failure must leave
        // some words.
        if (!dbs[k] && errors[k].empty())
            errors[k] = "cannot fill";
    }
    if (!dbs[k])
        state.SkipWithError(errors[k].c_str());
    return dbs[k].get();
}

void Yield100k(benchmark::State &state, Engine engine, YieldBy by, bool final)
{
    Database *db = Hundred(engine, state);
    if (!db)
        return;
    std::string error;
    for (auto _ : state) {
        Rows rows;
        // An answer without rows counts as a failure, so a quick but empty query can't pass for a
        // fast one.
        if (!Yield(*db, by, final, {}, &rows, &error) || rows.rows.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(rows);
    }
}

void Stats100k(benchmark::State &state, Engine engine)
{
    Database *db = Hundred(engine, state);
    if (!db)
        return;
    std::string error;
    for (auto _ : state) {
        Rows rows;
        // dc3 is the check with k = 2, of which Fill gives every run one measurement. So the
        // answer must be a single row whose column 8 equals kRuns.
        if (!CheckStats(*db, "dc3", {}, &rows, &error) || rows.rows.size() != 1 || rows.rows[0][8].AsInt() != kRuns) {
            state.SkipWithError(error.empty() ? "wrong answer" : error.c_str());
            return;
        }
        benchmark::DoNotOptimize(rows);
    }
}

// The command a user types, as a process of its own: start, open, ask,
// print (to /dev/null). OVIX_BENCH_CLI names ovix27-cli.
void Cli100k(benchmark::State &state, Engine engine, const std::string &question)
{
    const char *cli = std::getenv("OVIX_BENCH_CLI");
    if (!cli) {
        state.SkipWithError("OVIX_BENCH_CLI does not name ovix27-cli");
        return;
    }
    // Only makes sure that the database is filled; the command opens it by address on its own.
    if (!Hundred(engine, state))
        return;
    const std::string &address = hundredAddress[engine == Engine::kSqlite ? 0 : 1];
    for (auto _ : state) {
        // The program and the address reach the shell as $0 and $1, so their characters need no
        // escaping, while the question is part of the script and splits into words. exec replaces
        // the shell instead of leaving it waiting beside the command.
        if (ovixtest::RunCommand({"sh", "-c", "exec \"$0\" results " + question + " --db \"$1\" >/dev/null", cli,
                                  address}) != 0) {
            state.SkipWithError("ovix27-cli failed");
            return;
        }
    }
}

BENCHMARK_CAPTURE(Cli100k, sqlite_yield_by_station_final, Engine::kSqlite, "yield --by station --final")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Cli100k, sqlite_stats_dc3, Engine::kSqlite, "stats dc3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Cli100k, postgres_yield_by_station_final, Engine::kPostgres, "yield --by station --final")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Cli100k, postgres_stats_dc3, Engine::kPostgres, "stats dc3")->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(Yield100k, sqlite_station_final, Engine::kSqlite, YieldBy::kStation, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Yield100k, sqlite_day_first_pass, Engine::kSqlite, YieldBy::kDay, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Stats100k, sqlite, Engine::kSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Yield100k, postgres_station_final, Engine::kPostgres, YieldBy::kStation, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Yield100k, postgres_day_first_pass, Engine::kPostgres, YieldBy::kDay, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Stats100k, postgres, Engine::kPostgres)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    folder = ovixtest::MakeTempFolder("ovix27-bench-results");
    // Set before any benchmark, and inherited by the commands started later, so that whatever
    // looks up these variables lands in the temporary folder and not in the user's own.
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    ovixtest::PgCluster own;
    std::string why;
    bool missing = false;
    // Without a server the program goes on: cluster stays null and the SQLite benchmarks still
    // run.
    if (own.Start(&why, &missing, true))
        cluster = &own;
    else
        std::fprintf(stderr, "PostgreSQL benchmarks skipped: %s\n", why.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    own.Remove();
    ovixtest::RemoveTree(folder);
    return 0;
}
