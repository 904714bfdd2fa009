// The results store against the station's SQLite file and a real PostgreSQL
// server (a cluster of the test's own): the same cases on both.
#include "OVIX27_Queries.h"
#include "OVIX27_Schema.h"
#include "OVIX27_Sha256.h"
#include "OVIX27_Store.h"
#include "made_runs.h"
#include "pg_cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using namespace ovix;
using namespace ovix::results;
using ovixtest::Day;
using ovixtest::MakeRun;
using plan::Verdict;

// Set once by ClusterEnvironment when the server runs, else null. A test that needs the server
// checks it first and skips with clusterMissing as the reason.
ovixtest::PgCluster *cluster = nullptr;
std::string clusterMissing;  // why there is no cluster

// A temporary folder that is the test's HOME and XDG_DATA_HOME, so that no
// store it opens is the machine's own or another test's.
std::string OwnHome()
{
    // The environment is changed for the whole process and not put back, so each test that opens a
    // store sets its own. The caller removes the folder.
    const std::string folder = ovixtest::MakeTempFolder("ovix27-results");
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    return folder;
}

// Starts one cluster before the first test and removes it after the last. The tests share the
// server but make databases of their own in it, so they do not see each other's runs.
class ClusterEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static, so that the pointer in cluster stays valid after SetUp returns.
        static ovixtest::PgCluster own;
        bool missing = false;
        std::string why;
        if (own.Start(&why, &missing)) {
            cluster = &own;
            return;
        }
        // A Start that failed half-way can leave a folder or a running server behind; this clears
        // both.
        own.Remove();
        clusterMissing = why;
        // Installed but not starting is a failure, not a skip.
        if (!missing)
            ADD_FAILURE() << why;
    }
    void TearDown() override
    {
        // Stops the server while the program is still in order; the destructor of the static
        // object then has nothing left to do.
        if (cluster)
            cluster->Remove();
    }
};

// The path is compiled in by the build. The tests call the program with the commands hold, begin
// and load.
std::string WriterPath() { return OVIX_RESULTS_WRITER; }

// The statements of the n-th ```sql block of docs/results.md; in the
// first kSchemaVersion blocks (each version's migration) with every space
// and line break left out, to compare.
std::vector<std::string> DocSqlBlock(int n)
{
    std::ifstream in(OVIX_RESULTS_DOC);
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    std::size_t at = 0;
    // n counts from 0: block 0 is the migration to version 1, and block kSchemaVersion is the
    // first one after the migrations. Each turn leaves at just behind the opening fence, whose
    // text is 7 characters long. A document with too few blocks gives an empty list.
    for (int k = 0; k <= n; ++k) {
        at = doc.find("```sql\n", at);
        if (at == std::string::npos)
            return {};
        at += 7;
    }
    const std::string block = doc.substr(at, doc.find("```", at) - at);
    std::vector<std::string> statements;
    std::string statement;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("--", 0) == 0)
            continue;
        // Migration blocks are gathered into one string without spaces. getline has already
        // dropped the line breaks, so only the characters that matter are left to compare.
        if (n < kSchemaVersion) {
            for (const char c : line)
                if (c != ' ')
                    statement += c;
            continue;
        }
        // In the later blocks a line that ends in a semicolon closes a statement. The text then
        // ends in a semicolon and a line break, and the two pop_back calls take both off. Text
        // after the last semicolon is dropped.
        statement += line + '\n';
        if (!line.empty() && line.back() == ';') {
            statement.pop_back();
            statement.pop_back();
            statements.push_back(statement);
            statement.clear();
        }
    }
    // A migration block gives exactly one entry, however many statements it holds.
    if (n < kSchemaVersion)
        statements.push_back(statement);
    return statements;
}

// Gives each case a folder of its own and, on PostgreSQL, a freshly migrated database. Tests write
// through store_ and read back through Query, which goes to wherever the runs end up on the engine
// under test, so one test body serves both engines.
class StoreTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override
    {
        folder_ = ovixtest::MakeTempFolder("ovix27-results");
        ASSERT_FALSE(folder_.empty());
        // A store opened without a path puts its file under XDG_DATA_HOME; StationPath() names
        // that same file, so the two have to change together.
        setenv("XDG_DATA_HOME", (folder_ + "/data").c_str(), 1);
        setenv("HOME", folder_.c_str(), 1);
        if (GetParam() == Engine::kPostgres) {
            // A skip in SetUp keeps the test body from running, but TearDown still runs and
            // removes the folder.
            if (!cluster)
                GTEST_SKIP() << clusterMissing;
            static int databases = 0;
            // The process id and the counter make the name differ from case to case. The databases
            // are not dropped one by one; they go with the cluster.
            database_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases);
            std::string why;
            ASSERT_TRUE(cluster->CreateDatabase(database_, &why)) << why;
            // A store refuses a server whose schema is not up to date, so the database is migrated
            // here, before any test opens one.
            ConnectOutcome outcome{};
            auto db = OpenPostgres(Address(), &outcome, &why);
            ASSERT_TRUE(db) << why;
            ASSERT_TRUE(Migrate(*db, &why)) << why;
        }
    }
    void TearDown() override
    {
        // The store and the connection are closed before the folder with the station's file is
        // removed. On SQLite server_ is null and the reset does nothing.
        store_.reset();
        server_.reset();
        ovixtest::RemoveTree(folder_);
    }

    std::string Address() const { return cluster->Address(database_); }
    std::string StationPath() const { return folder_ + "/data/ovix27/results.sqlite"; }

    // Opens a store for the engine under test and keeps it in store_. A store already held is
    // destroyed only after the new one is open, so a test that needs it closed first resets store_
    // itself. The one notice accepted is that runs were marked ABORTED.
    Store &OpenStore()
    {
        StoreOptions options;
        if (GetParam() == Engine::kPostgres)
            options.shared = Address();
        std::string error;
        store_ = Store::Open(options, &error);
        EXPECT_TRUE(store_) << error;
        if (store_) {
            const std::string notice = store_->TakeNotice();
            EXPECT_TRUE(notice.empty() || notice.find("ABORTED") != std::string::npos) << notice;
        }
        return *store_;
    }

    // Where the runs end up: the station's file, or the shared server.
    Database &Db()
    {
        // On SQLite this is the store's own connection. On PostgreSQL it is a separate one, made
        // at the first call and kept, so a test sees only what the store has committed, and
        // session settings last for the rest of the test.
        if (GetParam() == Engine::kSqlite)
            return store_->Station();
        if (!server_) {
            ConnectOutcome outcome{};
            std::string why;
            server_ = OpenPostgres(Address(), &outcome, &why);
            EXPECT_TRUE(server_) << why;
        }
        return *server_;
    }

    // Parameters are written as ? on both engines. An error fails the test but does not end it.
    Rows Query(const std::string &sql, const std::vector<Value> &params = {})
    {
        Rows rows;
        std::string error;
        EXPECT_TRUE(Db().Exec(sql, params, &rows, &error)) << sql << ": " << error;
        return rows;
    }

    // Takes a finished run through the calls of a real one: BeginRun, SaveStep for each step in
    // order, EndRun. The run passed in already has its final verdict and end. The empty notice at
    // the end shows that the store had nothing to report, such as a copy to the server that failed
    // or a report folder that is gone. A failed ASSERT leaves this helper, not the test that
    // called it.
    void Store1(const plan::PlanRun &run)
    {
        std::string error;
        ASSERT_TRUE(store_->BeginRun(run, &error)) << error;
        for (std::size_t s = 0; s < run.steps.size(); ++s)
            ASSERT_TRUE(store_->SaveStep(run, s, &error)) << error;
        ASSERT_TRUE(store_->EndRun(run, &error)) << error;
        EXPECT_EQ(store_->TakeNotice(), "");
    }

    std::string folder_;
    std::string database_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Database> server_;
};

// Runs every TEST_P of the fixture once an engine and ends the test names in Sqlite or Postgres
// instead of a number.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto &info) { return info.param == Engine::kSqlite ? "Sqlite" : "Postgres"; });

// One line of the table below: the steps given to MakeRun, and the verdicts and number of stored
// values expected from them.
struct VerdictCase {
    const char *name;
    std::vector<ovixtest::MadeStep> steps;
    const char *runVerdict;
    std::vector<const char *> stepVerdicts;
    int judgedValues;  // measurements with a value
};

TEST_P(StoreTest, KeepsRunsOfEveryVerdict)
{
    // In the fail case 10.2 lies above 10.1, so step 1 fails and takes the run with it although
    // step 2 passes; all 3 values are kept. In the error case the two checks of step 2 stay
    // unjudged, so only 1 of 3 measurements has a value.
    const std::vector<VerdictCase> cases{
        {"pass", {{{10.0, 10.05}}, {{9.95}}}, "PASS", {"PASS", "PASS"}, 3},
        {"fail", {{{10.0, 10.2}}, {{9.95}}}, "FAIL", {"FAIL", "PASS"}, 3},
        {"nan fails, kept as no value", {{{std::nan(""), 10.0}}}, "FAIL", {"FAIL"}, 1},
        {"error", {{{10.0}}, {{10.0, 10.0}, Verdict::kError}}, "ERROR", {"PASS", "ERROR"}, 1},
        {"aborted", {{{10.0}}, {{10.0}, Verdict::kAborted}}, "ABORTED", {"PASS", "ABORTED"}, 1},
    };
    OpenStore();
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = MakeRun(std::string("S-") + c.name, "station-1", Day(2026, 12, 1), c.steps);
        Store1(run);
        const Value uuid = Value::Text(run.uuid);
        Rows head = Query("SELECT verdict, serial, operator, started_at, ended_at, to_send FROM run WHERE uuid = ?",
                          {uuid});
        ASSERT_EQ(head.rows.size(), 1u);
        EXPECT_EQ(head.rows[0][0].AsText(), c.runVerdict);
        EXPECT_EQ(head.rows[0][1].AsText(), std::string("S-") + c.name);
        EXPECT_EQ(head.rows[0][3].AsText(), TimeText(run.start));
        EXPECT_EQ(head.rows[0][4].AsText(), TimeText(run.end));
        // The copy read here must not be marked as waiting: on SQLite there is no server to send
        // to, and on PostgreSQL the run has arrived.
        EXPECT_EQ(head.rows[0][5].AsInt(), 0);
        Rows steps = Query("SELECT verdict, failed_call, status, failure FROM step WHERE run_uuid = ? "
                           "ORDER BY step_index",
                           {uuid});
        ASSERT_EQ(steps.rows.size(), c.stepVerdicts.size());
        for (std::size_t s = 0; s < steps.rows.size(); ++s) {
            EXPECT_EQ(steps.rows[s][0].AsText(), c.stepVerdicts[s]);
            EXPECT_EQ(steps.rows[s][1].AsText(), run.steps[s].failedCall);
            EXPECT_EQ(steps.rows[s][2].AsInt(), run.steps[s].status);
            EXPECT_EQ(steps.rows[s][3].AsText(), run.steps[s].failure);
        }
        Rows values = Query("SELECT step_index, check_index, value, verdict, margin FROM measurement "
                            "WHERE run_uuid = ? ORDER BY step_index, check_index",
                            {uuid});
        int judged = 0;
        std::size_t total = 0;
        for (const auto &step : run.steps)
            total += step.checks.size();
        ASSERT_EQ(values.rows.size(), total);
        // step_index and check_index count from 0, so they lead straight back to the check the row
        // was made from.
        for (const Row &row : values.rows) {
            const auto &check = run.steps[std::size_t(row[0].AsInt())].checks[std::size_t(row[1].AsInt())];
            EXPECT_EQ(row[3].AsText(), plan::VerdictName(check.verdict));
            // A measurement has no value for two reasons: its check was never judged, or the value
            // was NaN. Both are stored as NULL, but only the NaN has a verdict, FAIL.
            if (check.value && !std::isnan(*check.value)) {
                ++judged;
                EXPECT_EQ(row[2].kind, Value::Kind::kReal);
                EXPECT_EQ(row[2].d, *check.value);  // exactly: bound, not printed
            } else {
                EXPECT_TRUE(row[2].IsNull());
                if (check.value) {
                    EXPECT_TRUE(row[4].IsNull());  // a NaN margin too
                }
            }
        }
        EXPECT_EQ(judged, c.judgedValues);
        // position keeps the order in which MakeRun listed the fields: serial, operator, batch.
        Rows fields = Query("SELECT key, value FROM run_field WHERE run_uuid = ? ORDER BY position", {uuid});
        ASSERT_EQ(fields.rows.size(), 3u);
        EXPECT_EQ(fields.rows[2][0].AsText(), "batch");
    }
}

TEST_P(StoreTest, HostileTextIsStoredAndReadBackUnchanged)
{
    // Each text tries something else that would go wrong if it were pasted into a statement or a
    // format: quotes that end a literal, a backslash, line breaks and a tab, characters of several
    // bytes, and the marks for parameters and printf.
    const std::vector<std::string> texts{
        "'; DROP TABLE run; --", "O'Brien \"the\" tester\\", "line one\nline two\r\n\tend",
        "Prüfplan Ω 測試 🙂", "?$1 %s %n"};
    OpenStore();
    for (const std::string &text : texts) {
        // MakeRun puts the text in as serial, station and plan name; the lines below add the
        // operator, the step, the check and the unit.
        auto run = MakeRun(text, text, Day(2026, 12, 2), {{{10.0}}}, text);
        run.unit[1].second = text;
        run.steps[0].name = text;
        run.steps[0].checks[0].check = text;
        run.steps[0].checks[0].unit = text;
        Store1(run);
        // The run has one step with one check, so the joins give exactly one row, and each of its
        // seven columns has to equal the text.
        Rows rows = Query("SELECT r.serial, r.operator, r.plan_name, r.station, s.name, m.check_name, m.unit "
                          "FROM run r JOIN step s ON s.run_uuid = r.uuid JOIN measurement m ON m.run_uuid = r.uuid "
                          "WHERE r.uuid = ?",
                          {Value::Text(run.uuid)});
        ASSERT_EQ(rows.rows.size(), 1u);
        for (const Value &v : rows.rows[0])
            EXPECT_EQ(v.AsText(), text);
        // Looked up by the same text as a parameter.
        EXPECT_EQ(Query("SELECT COUNT(*) FROM run WHERE serial = ?", {Value::Text(run.unit[0].second)})
                      .rows[0][0]
                      .AsInt(),
                  1);
    }
    // One run for each text: none was lost, and the table outlived the statement that would drop
    // it.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM run").rows[0][0].AsInt(), int64_t(texts.size()));
}

// Units and their attempts, sent out of order (a station that was offline
// sends late): attempts follow the start times, not the order of arrival.
TEST_P(StoreTest, RetestsGiveFirstPassAndFinalYieldAndCpk)
{
    // One run of a unit with a single step. day is a day of December 2026 and hour an hour in UTC;
    // together they order the attempts.
    struct Attempt {
        const char *serial;
        int day;
        int hour;
        const char *station;
        double value;            // check dc1
        Verdict stepVerdict;     // kError leaves dc1 unjudged
    };
    const std::vector<Attempt> attempts{
        {"U2", 1, 11, "st-b", 10.02, Verdict::kPass},   // U2's retest, arriving first
        {"U1", 1, 9, "st-a", 10.00, Verdict::kPass},
        {"U2", 1, 10, "st-a", 10.30, Verdict::kPass},   // fails
        {"U3", 1, 12, "st-b", 9.80, Verdict::kPass},    // fails
        {"U3", 2, 9, "st-b", 9.85, Verdict::kPass},     // fails again
        {"U4", 2, 10, "st-a", 10.0, Verdict::kError},
        {"U4", 2, 11, "st-a", 9.96, Verdict::kPass},
        {"U5", 2, 12, "st-b", 10.07, Verdict::kPass},
    };
    OpenStore();
    std::map<std::string, std::string> uuidOf;  // serial + hour
    std::vector<double> judged;
    for (const Attempt &a : attempts) {
        // The 0 only makes MakeRun add a second check. It fails against 9.9 to 10.1, so the
        // check's limits, value, verdict and margin are all replaced below.
        auto run = MakeRun(a.serial, a.station, Day(2026, 12, a.day, a.hour), {{{a.value, 0}, a.stepVerdict}});
        // The second check is one-sided (max only), in its own unit.
        auto &noise = run.steps[0].checks[1];
        noise.check = "noise";
        noise.unit = "V";
        noise.limits.min.reset();
        noise.limits.max = 0.001;
        noise.low.reset();
        noise.high = 0.001;
        if (noise.value) {
            noise.value = 0.0002 + 0.0001 * a.hour;
            noise.verdict = Verdict::kPass;
            noise.margin = 0.001 - *noise.value;
        }
        // MakeRun has judged the step by both checks, and the 0 made it fail. The verdict is taken
        // again from dc1 alone; a step with an ERROR keeps it.
        if (a.stepVerdict == Verdict::kPass)
            run.steps[0].verdict = run.steps[0].checks[0].verdict;
        run.verdict = run.steps[0].verdict;
        Store1(run);
        // The key is the serial and day * 100 + hour: U2 on day 1 at 10 is U2110, its retest at 11
        // is U2111.
        uuidOf[std::string(a.serial) + std::to_string(a.day * 100 + a.hour)] = run.uuid;
        // The values of dc1 that the store has to count, gathered to work out the statistics by
        // hand further down.
        if (a.stepVerdict == Verdict::kPass)
            judged.push_back(a.value);
    }
    // A run still going counts nowhere.
    auto going = MakeRun("U5", "st-b", Day(2026, 12, 3), {{{10.0}}});
    // The run gets BeginRun and SaveStep but no EndRun. It is a later attempt of U5, so the
    // numbers below would change if a view counted it.
    going.verdict = Verdict::kIncomplete;
    std::string error;
    ASSERT_TRUE(store_->BeginRun(going, &error)) << error;
    ASSERT_TRUE(store_->SaveStep(going, 0, &error)) << error;
    if (GetParam() == Engine::kPostgres) {  // runs go whole: this one is not there yet
        EXPECT_EQ(Query("SELECT COUNT(*) FROM run WHERE uuid = ?", {Value::Text(going.uuid)}).rows[0][0].AsInt(), 0);
    }

    // The run at 11 was stored before the one at 10, and still the one at 10 has to be attempt 1
    // and the other its retest. Every row of a unit also carries the number of attempts and the
    // first and final verdict.
    Rows u2 = Query("SELECT attempt, retest_of, attempts, first_verdict, final_verdict FROM run_attempt "
                    "WHERE serial = 'U2' ORDER BY attempt");
    ASSERT_EQ(u2.rows.size(), 2u);
    EXPECT_EQ(u2.rows[0][0].AsInt(), 1);
    EXPECT_TRUE(u2.rows[0][1].IsNull());
    EXPECT_EQ(u2.rows[1][1].AsText(), uuidOf["U2110"]);
    EXPECT_EQ(u2.rows[1][2].AsInt(), 2);
    EXPECT_EQ(u2.rows[1][3].AsText(), "FAIL");
    EXPECT_EQ(u2.rows[1][4].AsText(), "PASS");
    EXPECT_EQ(Query("SELECT retest_of FROM run_attempt WHERE uuid = ?", {Value::Text(uuidOf["U2111"])})
                  .rows[0][0]
                  .AsText(),
              uuidOf["U2110"]);

    // By hand: first attempts st-a U1 P, U2 F, U4 E; st-b U3 F, U5 P.
    // Final attempts st-a U1 P, U4 P; st-b U2 P, U3 F, U5 P; on day 1 U1, U2,
    // on day 2 U3, U4, U5.
    struct Expect {
        const char *view;
        const char *key;
        std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
    };
    // Each entry is a key, the units and how many of them passed. A unit counts where its first or
    // its final attempt took place: U2 is in st-a for the first pass and in st-b for the final
    // yield, and U3 moves from day 1 to day 2.
    const std::vector<Expect> expected{
        {"yield_first_pass", "station", {{"st-a", 3, 1}, {"st-b", 2, 1}}},
        {"yield_final", "station", {{"st-a", 2, 2}, {"st-b", 3, 2}}},
        {"yield_first_pass", "day", {{"2026-12-01", 3, 1}, {"2026-12-02", 2, 1}}},
        {"yield_final", "day", {{"2026-12-01", 2, 2}, {"2026-12-02", 3, 2}}},
        {"yield_final", "plan_name", {{"acceptance", 5, 4}}},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(std::string(e.view) + " by " + e.key);
        // The views have finer rows than one a key, so the counts are summed. Adding up units and
        // passes is right where averaging the yields would not be.
        Rows rows = Query(std::string("SELECT ") + e.key + ", SUM(units), SUM(passed) FROM " + e.view + " GROUP BY " +
                          e.key + " ORDER BY " + e.key);
        ASSERT_EQ(rows.rows.size(), e.rows.size());
        for (std::size_t k = 0; k < rows.rows.size(); ++k) {
            EXPECT_EQ(rows.rows[k][0].AsText(), std::get<0>(e.rows[k]));
            EXPECT_EQ(rows.rows[k][1].AsInt(), std::get<1>(e.rows[k]));
            EXPECT_EQ(rows.rows[k][2].AsInt(), std::get<2>(e.rows[k]));
        }
    }
    // On day 1 the first attempts at st-a are U1, which passed, and U2, which failed: 1 of 2.
    Rows one = Query("SELECT yield FROM yield_first_pass WHERE station = 'st-a' AND day = '2026-12-01'");
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_DOUBLE_EQ(one.rows[0][0].AsReal(), 0.5);

    // Cpk of dc1 against [9.9, 10.1], and of the one-sided noise check, by hand.
    double sum = 0;
    for (double v : judged)
        sum += v;
    const double n = double(judged.size());
    const double mean = sum / n;
    double squares = 0;
    for (double v : judged)
        squares += (v - mean) * (v - mean);
    // The divisor is n - 1, the standard deviation of a sample, and the view has to use the same
    // one.
    const double sd = std::sqrt(squares / (n - 1));
    // The distance from the mean to the nearer limit over three standard deviations. The seven
    // values add up to 70.00, so the mean is 10.0, the deviation about 0.163 and the Cpk about 0.1
    // / 0.489 = 0.204.
    const double cpk = std::min(10.1 - mean, mean - 9.9) / (3 * sd);
    Rows stats = Query("SELECT n, mean, stddev, min_value, max_value, cpk FROM check_stats WHERE check_name = 'dc1'");
    ASSERT_EQ(stats.rows.size(), 1u);
    EXPECT_EQ(stats.rows[0][0].AsInt(), 7);  // the ERROR's check has no value; the running run counts nowhere
    EXPECT_NEAR(stats.rows[0][1].AsReal(), mean, 1e-12);
    EXPECT_NEAR(stats.rows[0][2].AsReal(), sd, 1e-12);
    EXPECT_DOUBLE_EQ(stats.rows[0][3].AsReal(), 9.80);
    EXPECT_DOUBLE_EQ(stats.rows[0][4].AsReal(), 10.30);
    EXPECT_NEAR(stats.rows[0][5].AsReal(), cpk, 1e-9);
    // Without a lower limit only the distance to the upper one counts. The mean and deviation are
    // taken from the view itself, so this checks just how it joins them into the Cpk.
    Rows noise = Query("SELECT n, mean, stddev, cpk FROM check_stats WHERE check_name = 'noise'");
    ASSERT_EQ(noise.rows.size(), 1u);
    const double nm = noise.rows[0][1].AsReal(), ns = noise.rows[0][2].AsReal();
    EXPECT_NEAR(noise.rows[0][3].AsReal(), (0.001 - nm) / (3 * ns), 1e-9);

    // The questions docs/results.md shows in SQL run as written on both engines.
    const std::vector<std::string> questions = DocSqlBlock(kSchemaVersion);
    // The document's first block after the migrations. A question added to it or taken out changes
    // this number and the positions used below.
    ASSERT_EQ(questions.size(), 4u);
    EXPECT_EQ(Query(questions[0]).rows.size(), 4u);  // U1, U2, U4, U5 passed at the last attempt
    EXPECT_EQ(Query(questions[1]).rows.size(), 4u);  // two stations on two days
    EXPECT_EQ(Query(questions[2]).rows.size(), 1u);
    Rows changed = Query(questions[3]);              // U2's and U4's checks that changed verdict
    // One row for U2, whose dc1 went from FAIL to PASS while its noise check passed both times,
    // and two for U4, whose checks were both unjudged in the ERROR run and passed at the retest.
    ASSERT_EQ(changed.rows.size(), 3u);
    EXPECT_EQ(changed.rows[0][0].AsText(), "U2");
}

// The window's recent runs: one unit's by its serial, else one station's
// crate and slot; newest first and no more than asked, each with its
// verdict and report folder.
TEST_P(StoreTest, RecentRunsOfAUnitOrOfASlotNewestFirst)
{
    OpenStore();
    // Stores a run with one check on the given day and returns its uuid. 10.0 passes and 12.0
    // fails; slot replaces the 3 that MakeRun sets.
    auto made = [&](const std::string &serial, const std::string &station, int day, double value, int slot = 3) {
        auto run = MakeRun(serial, station, Day(2026, 12, day), {{{value}}});
        run.slot = slot;
        // A folder that is there, so that the store can note where the run went.
        run.reportDir = folder_ + "/" + serial + "-" + std::to_string(day);
        // The folder has to exist before Store1: a missing one gives a notice, and Store1 expects
        // none.
        EXPECT_EQ(::mkdir(run.reportDir.c_str(), 0700), 0) << run.reportDir;
        Store1(run);
        return run.uuid;
    };
    const std::string hostile = "'; DROP TABLE run; --";
    const std::string older = made("SN-1", "station-1", 1, 10.0);
    const std::string failed = made("SN-1", "station-2", 3, 12.0);  // the same unit moved to another station
    const std::string newest = made("SN-1", "station-1", 5, 10.0);
    const std::string other = made("SN-2", "station-1", 4, 10.0);
    const std::string otherSlot = made("SN-3", "station-1", 6, 10.0, 4);
    const std::string strange = made(hostile, "station-1", 2, 10.0);

    struct Case {
        const char *name;
        UnitOrSlot key;
        std::vector<std::string> uuids;
    };
    // The key's fields are serial, station, crate, slot and limit. The slot case gives the runs of
    // days 5, 4, 2 and 1: the one of day 3 was on station-2 and the one of day 6 in slot 4. The
    // order of storing differs from the order of the days, so it cannot pass for the right one.
    const std::vector<Case> cases{
        {"a unit on every station", {"SN-1", "", "", 0, 20}, {newest, failed, older}},
        {"the limit keeps the newest", {"SN-1", "", "", 0, 2}, {newest, failed}},
        {"a slot of one station", {"", "station-1", "OVX-0001", 3, 20}, {newest, other, strange, older}},
        {"another slot", {"", "station-1", "OVX-0001", 4, 20}, {otherSlot}},
        {"a crate the station does not have", {"", "station-1", "OVX-0002", 3, 20}, {}},
        {"a serial that is SQL", {hostile, "", "", 0, 20}, {strange}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        std::string error;
        ASSERT_TRUE(RecentRuns(Db(), c.key, &rows, &error)) << error;
        std::vector<std::string> uuids;
        for (const Row &row : rows.rows)
            uuids.push_back(row[0].AsText());
        EXPECT_EQ(uuids, c.uuids);
    }
    // Asks for the unit again to check the columns by name and place, as callers read them by
    // position.
    Rows rows;
    std::string error;
    ASSERT_TRUE(RecentRuns(Db(), {"SN-1", "", "", 0, 20}, &rows, &error)) << error;
    const std::vector<std::string> columns{"uuid", "started_at", "verdict", "plan_name", "plan_version", "serial",
                                           "report_dir"};
    EXPECT_EQ(rows.columns, columns);
    ASSERT_EQ(rows.rows.size(), 3u);
    // The second newest run of SN-1 is the one of day 3 with the value 12.0.
    EXPECT_EQ(rows.rows[1][2].AsText(), "FAIL");
    EXPECT_EQ(rows.rows[0][2].AsText(), "PASS");
    EXPECT_EQ(rows.rows[0][1].AsText(), TimeText(Day(2026, 12, 5)));
    EXPECT_EQ(rows.rows[0][6].AsText(), folder_ + "/SN-1-5");
}

TEST(Docs, TheSchemaShownIsTheSchemaMade)
{
    // Both sides drop spaces, line breaks and comment lines, so the document may lay the SQL out
    // in its own way, but any other difference fails. Version v is block v - 1.
    for (int version = 1; version <= kSchemaVersion; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::string whole;
        for (const std::string &statement : DocSqlBlock(version - 1))
            whole += statement;
        std::string made;
        std::istringstream lines(MigrationSql(version));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("--", 0) != 0)
                for (const char c : line)
                    if (c != ' ')
                        made += c;
        // Without this a missing block and an empty migration would count as equal.
        EXPECT_FALSE(made.empty());
        EXPECT_EQ(whole, made);
    }
    // There is no migration beyond the newest version, which callers see as a null pointer.
    EXPECT_EQ(MigrationSql(kSchemaVersion + 1), nullptr);
}

// A writer as a process of its own, its standard output read by the test.
struct Child {
    // Above 0 only while there is a process to wait for. Wait sets it back to 0, so the destructor
    // does not signal a process id that may by then belong to another program.
    pid_t pid = 0;
    FILE *out = nullptr;
    // A test that leaves early through a failed ASSERT must not leave its writer running. Wait
    // after the kill collects the process.
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Wait();
        }
        if (out)
            std::fclose(out);
    }
    bool Spawn(const std::vector<std::string> &argv)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child the write end becomes standard output and the read end is closed. Standard
        // error stays the test's own, so the writer's messages show in its log.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's write end is closed by now. Were it still open, reading would never reach
        // the end of the output after the writer is gone.
        out = ::fdopen(fds[0], "r");
        return rc == 0;
    }
    // Waits until the writer has printed a line and returns it with its line break, or an empty
    // string at the end of the output.
    std::string Line()
    {
        char line[256] = {};
        return out && std::fgets(line, sizeof line, out) ? line : "";
    }
    int Wait()
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        pid = 0;
        // A process ended by a signal gives 128 plus the signal's number, as in a shell: 137 for
        // SIGKILL. Callers can tell it from an ordinary exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// The report's files are referenced with their size and SHA-256 (checked
// against digests computed elsewhere: "abc" and the empty file).
TEST_P(StoreTest, KeepsTheReportFilesWithTheirDigests)
{
    OpenStore();
    auto run = MakeRun("R-1", "st", Day(2026, 12, 6), {{{10.0}}, {{10.0}}});
    run.reportDir = folder_ + "/report";
    ASSERT_EQ(::mkdir(run.reportDir.c_str(), 0700), 0);
    // A short file, an empty one, and one of 100000 bytes, which is 1562.5 of SHA-256's 64-byte
    // blocks, so the digest runs over many blocks and ends in a partial one.
    const std::vector<std::pair<std::string, std::string>> files{
        {"result.json", "abc"}, {"junit.xml", ""}, {"step-1.csv", std::string(100000, 'x')}};
    // The stream is a temporary that closes at the end of the statement, so each file is complete
    // before Store1 reads it.
    for (const auto &[name, bytes] : files)
        std::ofstream(run.reportDir + "/" + name, std::ios::binary) << bytes;
    Store1(run);  // report.html and step-2.csv are missing: not referenced
    Rows rows = Query("SELECT path, bytes, sha256 FROM attachment WHERE run_uuid = ? ORDER BY path",
                      {Value::Text(run.uuid)});
    ASSERT_EQ(rows.rows.size(), 3u);
    EXPECT_EQ(rows.rows[0][0].AsText(), "junit.xml");
    EXPECT_EQ(rows.rows[0][2].AsText(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(rows.rows[1][0].AsText(), "result.json");
    EXPECT_EQ(rows.rows[1][1].AsInt(), 3);
    EXPECT_EQ(rows.rows[1][2].AsText(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(rows.rows[2][1].AsInt(), 100000);
    // This compares with the program's own function, which the next check holds against a known
    // digest for a million bytes.
    EXPECT_EQ(rows.rows[2][2].AsText(), Sha256Hex(std::string(100000, 'x')));
    EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(Query("SELECT report_dir FROM run WHERE uuid = ?", {Value::Text(run.uuid)}).rows[0][0].AsText(),
              run.reportDir);
}

// kill -9 after the first step: that step is kept; the run is ABORTED at its
// time by the next open, and only once its writer is gone.
TEST_P(StoreTest, KilledRunKeepsItsFinishedStepsAndIsAbortedOnlyWhenItsWriterIsGone)
{
    // Makes the station's file and lets go of it, so that the writer starts on a store that is
    // already there.
    OpenStore();
    store_.reset();
    Child child;
    std::vector<std::string> argv{WriterPath(), "hold", StationPath()};
    if (GetParam() == Engine::kPostgres)
        argv.push_back(Address());
    ASSERT_TRUE(child.Spawn(argv));
    const std::string line = child.Line();
    // The writer prints this line and then holds the run open. Reading it is what tells the test
    // that the first step is stored and the writer may be killed. The uuid is the 36 characters
    // after the first 6.
    ASSERT_EQ(line.rfind("saved ", 0), 0u) << line;
    const std::string uuid = line.substr(6, 36);

    OpenStore();  // while the writer runs
    Rows rows;
    std::string error;
    // Read from the station on both engines, because a run goes to the server only when it is
    // finished.
    ASSERT_TRUE(store_->Station().Exec("SELECT verdict FROM run WHERE uuid = ?", {Value::Text(uuid)}, &rows, &error));
    EXPECT_EQ(rows.rows.at(0).at(0).AsText(), "INCOMPLETE");
    store_.reset();

    ::kill(child.pid, SIGKILL);
    // A killed process keeps its process id until it is waited for, so the wait has to come before
    // the store looks whether the writer is gone.
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    StoreOptions options;
    if (GetParam() == Engine::kPostgres)
        options.shared = Address();
    // Not OpenStore, which would take the notice that is checked next.
    store_ = Store::Open(options, &error);
    ASSERT_TRUE(store_) << error;
    EXPECT_NE(store_->TakeNotice().find("marked ABORTED"), std::string::npos);
    int marked = -1;
    // Opening the store has already marked the run, so a second look finds nothing more.
    ASSERT_TRUE(store_->MarkAbandoned(&marked, &error));
    EXPECT_EQ(marked, 0);  // once
    // A run another host writes (a file shared between stations) is its
    // writer's to mark, whatever this host sees of process ids.
    auto elsewhere = MakeRun("E-1", "st-b", Day(2026, 12, 1), {{{10.0}}});
    ASSERT_TRUE(store_->BeginRun(elsewhere, &error)) << error;
    ASSERT_TRUE(store_->Station().Exec("UPDATE run SET writer_host = 'another-station', writer_pid = 999999 "
                                       "WHERE uuid = ?",
                                       {Value::Text(elsewhere.uuid)}, nullptr, &error));
    ASSERT_TRUE(store_->MarkAbandoned(&marked, &error));
    EXPECT_EQ(marked, 0);
    if (GetParam() == Engine::kPostgres) {
        int sent = 0;
        ASSERT_TRUE(store_->Push(&sent, &error)) << error;
        // Only the aborted run goes. The other host's run is still INCOMPLETE and stays on the
        // station.
        EXPECT_EQ(sent, 1);
    }
    Rows run = Query("SELECT verdict, ended_at, last_step_at FROM run WHERE uuid = ?", {Value::Text(uuid)});
    ASSERT_EQ(run.rows.size(), 1u);
    EXPECT_EQ(run.rows[0][0].AsText(), "ABORTED");
    EXPECT_EQ(run.rows[0][1].AsText(), run.rows[0][2].AsText());
    // The writer's run starts on this day at 8 and its one saved step ends 900 ms later. The end
    // of the run is that time, not the time at which it was marked.
    EXPECT_EQ(run.rows[0][1].AsText(), TimeText(Day(2026, 12, 1) + std::chrono::milliseconds(900)));
    Rows steps = Query("SELECT step_index, verdict FROM step WHERE run_uuid = ?", {Value::Text(uuid)});
    ASSERT_EQ(steps.rows.size(), 1u);
    EXPECT_EQ(steps.rows[0][1].AsText(), "PASS");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM measurement WHERE run_uuid = ?", {Value::Text(uuid)}).rows[0][0].AsInt(), 1);
}

TEST_P(StoreTest, MigratesAnEmptyDatabaseAndRefusesANewerSchema)
{
    OpenStore();
    int version = 0;
    std::string error;
    ASSERT_TRUE(ReadSchemaVersion(Db(), &version, &error)) << error;
    EXPECT_EQ(version, kSchemaVersion);
    // Counting gives one row even on an empty table, so this only shows that each table and view
    // exists and can be read.
    for (const char *table : {"station", "run", "run_field", "run_library", "step", "measurement", "attachment",
                              "run_attempt", "unit_result", "yield_first_pass", "yield_final", "check_stats"})
        EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM ") + table).rows.size(), 1u) << table;
    // Starts at -1 so that the 0 must have been written by Migrate.
    int applied = -1;
    ASSERT_TRUE(Migrate(Db(), &error, &applied)) << error;
    EXPECT_EQ(applied, 0);

    // A row with a higher version is enough to make the database look like one of a newer program;
    // the tables themselves stay the same.
    ASSERT_TRUE(Db().Exec("INSERT INTO schema_migrations (version, description, applied_at) VALUES (?, ?, ?)",
                          {Value::Int(kSchemaVersion + 1), Value::Text("later"), Value::Text("2027-01-01")}, nullptr,
                          &error))
        << error;
    store_.reset();
    StoreOptions options;
    if (GetParam() == Engine::kPostgres)
        options.shared = Address();
    OpenFailure failure = OpenFailure::kNone;
    EXPECT_FALSE(Store::Open(options, &error, &failure));
    EXPECT_NE(error.find("schema version " + std::to_string(kSchemaVersion + 1)), std::string::npos) << error;
    EXPECT_NE(error.find("this program's " + std::to_string(kSchemaVersion)), std::string::npos) << error;
    // The kind of failure says which side to look at: the server when the shared database is too
    // new, the station when its own file is.
    EXPECT_EQ(failure, GetParam() == Engine::kPostgres ? OpenFailure::kSharedAddress : OpenFailure::kStation);
    ConnectOutcome outcome{};
    // Migrate has to refuse by itself too, as it can be called on a connection that no Store has
    // checked.
    auto direct = GetParam() == Engine::kSqlite ? OpenSqlite(StationPath(), &error)
                                                : OpenPostgres(Address(), &outcome, &error);
    ASSERT_TRUE(direct) << error;
    EXPECT_FALSE(Migrate(*direct, &error));
    EXPECT_NE(error.find("newer than this program's"), std::string::npos) << error;
}

TEST(SharedServer, IsMigratedOnlyWhenAskedAndRefusesBadAddressesAndLogins)
{
    if (!cluster)
        GTEST_SKIP() << clusterMissing;
    const std::string folder = OwnHome();
    std::string why;
    ASSERT_TRUE(cluster->CreateDatabase("fresh", &why)) << why;
    struct Case {
        const char *name;
        std::string address;
        OpenFailure failure;
        const char *says;
    };
    // All cases run while fresh is not yet migrated. Each address that cannot work as it stands
    // has to be refused at once, whereas a server that is merely away, here a folder without a
    // socket, still gives a store. The password in the address is the right one and is refused for
    // its place.
    const std::vector<Case> cases{
        {"not migrated", cluster->Address("fresh"), OpenFailure::kSharedAddress, "results migrate"},
        {"malformed", "host=" + cluster->Folder() + " port=5432 dbname='fresh", OpenFailure::kSharedAddress,
         "cannot read"},
        {"unknown option", "postgresql:///fresh?colour=blue", OpenFailure::kSharedAddress, "cannot read"},
        {"connect_timeout not a number", cluster->Address("fresh") + " connect_timeout=soon",
         OpenFailure::kSharedAddress, "connect_timeout takes a whole number"},
        {"password in the address", cluster->Address("fresh", "line") + " password=line-secret",
         OpenFailure::kSharedAddress, "pgpass"},
        {"login refused", cluster->Address("fresh", "line"), OpenFailure::kSharedAddress, "refused"},
        {"no such database", cluster->Address("nowhere"), OpenFailure::kSharedAddress, "refused"},
        {"unreachable", "host=" + folder + " port=5432 dbname=fresh", OpenFailure::kNone, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreOptions options;
        options.shared = c.address;
        OpenFailure failure = OpenFailure::kNone;
        std::string error;
        auto store = Store::Open(options, &error, &failure);
        EXPECT_EQ(failure, c.failure) << error;
        EXPECT_EQ(bool(store), c.failure == OpenFailure::kNone) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // No message may repeat the password, not even the one that refuses it.
        EXPECT_EQ(error.find("line-secret"), std::string::npos) << error;
        if (store) {  // unreachable: kept on the station, said in one line
            const std::string notice = store->TakeNotice();
            EXPECT_NE(notice.find("cannot reach"), std::string::npos) << notice;
            EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1);
        }
    }
    // libpq's own places for the password.
    setenv("PGPASSWORD", "line-secret", 1);
    ConnectOutcome outcome{};
    auto db = OpenPostgres(cluster->Address("fresh", "line"), &outcome, &why);
    // Taken away right after the connection is made, or later connections of this process would
    // use it too.
    unsetenv("PGPASSWORD");
    ASSERT_TRUE(db) << why;
    int applied = 0;
    ASSERT_TRUE(Migrate(*db, &why, &applied)) << why;
    // A fresh database goes through every version from 1 on, so the number applied is the newest
    // version.
    EXPECT_EQ(applied, kSchemaVersion);
    StoreOptions options;
    options.shared = cluster->Address("fresh");
    // The same address that the first case refused works now that the database is migrated.
    EXPECT_TRUE(Store::Open(options, &why)) << why;
    ovixtest::RemoveTree(folder);
}

// Every table's rows of one run, in a fixed order: what the station and the
// server must agree on.
std::vector<Row> RunRows(Database &db, const std::string &uuid)
{
    std::vector<Row> all;
    for (const char *table : {"run", "run_field", "run_library", "step", "measurement", "attachment"}) {
        Rows rows;
        std::string error;
        // The table run has the uuid as its own key; the others refer to it as run_uuid.
        const std::string key = std::string(table) == "run" ? "uuid" : "run_uuid";
        // SELECT * and the order by position compare whole rows, so both engines need the same
        // columns in the same order.
        EXPECT_TRUE(db.Exec(std::string("SELECT * FROM ") + table + " WHERE " + key + " = ? ORDER BY 1, 2, 3",
                            {Value::Text(uuid)}, &rows, &error))
            << error;
        all.insert(all.end(), rows.rows.begin(), rows.rows.end());
    }
    return all;
}

// ---- a store of the previous schema version

// Runs as a store of version 1 holds them: passes, a failure and its retest,
// an error, an abort, hostile text, one waiting to be sent and one still
// written by this process.
std::vector<plan::PlanRun> Version1Runs()
{
    // The positions matter: Version1 marks run 6 as waiting to be sent, the lines below change run
    // 5 and the last one, and a test takes run 4 as the earlier attempt of M-4.
    std::vector<plan::PlanRun> runs{
        MakeRun("M-1", "st-a", Day(2026, 11, 2, 9), {{{10.0, 10.02}}, {{9.98}}}),
        MakeRun("M-2", "st-a", Day(2026, 11, 2, 10), {{{10.0, 10.3}}, {{9.97}}}),
        MakeRun("M-2", "st-b", Day(2026, 11, 3, 9), {{{10.01, 10.0}}, {{9.99}}}),
        MakeRun("M-3", "st-b", Day(2026, 11, 3, 10), {{{10.0}}, {{10.0}, Verdict::kError}}),
        MakeRun("M-4", "st-b", Day(2026, 11, 3, 11), {{{10.05}}, {{10.0}, Verdict::kAborted}}),
        MakeRun("'; DROP TABLE run; --\nΩ 測", "st-'a'", Day(2026, 11, 4), {{{std::nan(""), 10.0}}},
                "plan \"quoted\""),
        MakeRun("M-5", "st-a", Day(2026, 11, 5), {{{10.04}}}),
        MakeRun("M-6", "st-a", Day(2026, 11, 6), {{{10.0}}}),
    };
    runs[5].unit[1].second = "O'Brien\\";
    runs.back().verdict = Verdict::kIncomplete;
    return runs;
}

// Every answer a store gives: each run whole, the list, the attempts, the
// yields and the stats.
std::vector<Row> Answers(Database &db)
{
    // The answers are taken before and after a migration and compared whole, so each query here
    // has a fixed order. A new view or question belongs here to be covered.
    std::vector<Row> all;
    std::string error;
    Rows rows;
    // The query runs as the argument of add, so rows is already filled when the body starts.
    auto add = [&](bool ok) {
        EXPECT_TRUE(ok) << error;
        all.insert(all.end(), rows.rows.begin(), rows.rows.end());
        // An empty row ends each answer, so a row that moves from one answer to the next shows as
        // a difference.
        all.push_back({});
    };
    Rows uuids;
    EXPECT_TRUE(db.Exec("SELECT uuid FROM run ORDER BY uuid", {}, &uuids, &error)) << error;
    for (const Row &uuid : uuids.rows) {
        const auto run = RunRows(db, uuid[0].AsText());
        all.insert(all.end(), run.begin(), run.end());
    }
    add(ListRuns(db, {}, &rows, &error));
    add(db.Exec("SELECT * FROM run_attempt ORDER BY uuid", {}, &rows, &error));
    add(db.Exec("SELECT * FROM unit_result ORDER BY plan_name, unit", {}, &rows, &error));
    // Three groupings, each for the first pass and the final yield, make six answers.
    for (const YieldBy by : {YieldBy::kPlan, YieldBy::kStation, YieldBy::kDay})
        for (const bool final : {false, true})
            add(Yield(db, by, final, {}, &rows, &error));
    for (const char *check : {"dc1", "dc2"})
        add(CheckStats(db, check, {}, &rows, &error));
    // The query for the runs waiting to be sent: finished ones, oldest first.
    add(db.Exec("SELECT uuid FROM run WHERE to_send = 1 AND verdict <> 'INCOMPLETE' ORDER BY started_at", {}, &rows,
                &error));
    return all;
}

std::vector<std::string> IndexNames(Database &db)
{
    Rows rows;
    std::string error;
    // In LIKE a bare underscore stands for any character, so it is escaped to match only names
    // that begin with run_. The engines may name indexes of their own differently, so tests
    // compare with a list taken earlier from the same database.
    EXPECT_TRUE(db.Exec(db.engine() == Engine::kSqlite
                            ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'run\\_%' ESCAPE '\\' "
                              "ORDER BY name"
                            : "SELECT indexname FROM pg_indexes WHERE tablename = 'run' AND indexname LIKE "
                              "'run\\_%' ESCAPE '\\' ORDER BY indexname",
                        {}, &rows, &error))
        << error;
    std::vector<std::string> names;
    for (const Row &row : rows.rows)
        names.push_back(row[0].AsText());
    return names;
}

// Adds to the fixture a database that stops at schema version 1. The tests migrate it and compare
// its answers and indexes with those taken before.
class PreviousVersionTest : public StoreTest {
protected:
    // A database of the engine at schema version 1, exactly as version 1's
    // migration made it, filled with Version1Runs(): the station's file, or
    // a server's database of its own (which Address() then names).
    std::unique_ptr<Database> Version1(std::vector<plan::PlanRun> *runs)
    {
        std::string error;
        std::unique_ptr<Database> db;
        if (GetParam() == Engine::kSqlite) {
            // The file lies where a store looks by default, so OpenStore opens this very one
            // later.
            db = OpenSqlite(StationPath(), &error);
        } else {
            // SetUp has already brought its own database to the newest version, so version 1 needs
            // another. Changing database_ turns Address, OpenStore and Db to it; this has to come
            // before the first Db call, which keeps its connection.
            database_ += "_v1";
            EXPECT_TRUE(cluster->CreateDatabase(database_, &error)) << error;
            ConnectOutcome outcome{};
            db = OpenPostgres(Address(), &outcome, &error);
        }
        EXPECT_TRUE(db) << error;
        if (!db)
            return db;
        int applied = 0, version = 0;
        EXPECT_TRUE(MigrateTo(*db, 1, &error, &applied)) << error;
        EXPECT_EQ(applied, 1);
        EXPECT_TRUE(ReadSchemaVersion(*db, &version, &error)) << error;
        EXPECT_EQ(version, 1);
        *runs = Version1Runs();
        const Writer self = Writer::ThisProcess();
        // Written straight into the database, since opening a Store would migrate the station's
        // file. The writer is this process, which is still running, so the INCOMPLETE run is not
        // taken for abandoned when a store opens the file.
        for (std::size_t k = 0; k < runs->size(); ++k)
            EXPECT_TRUE(SaveWholeRun(*db, (*runs)[k], self, k == 6, nullptr, &error)) << error;
        return db;
    }

    int Version()
    {
        int version = -1;
        std::string error;
        EXPECT_TRUE(ReadSchemaVersion(Db(), &version, &error)) << error;
        return version;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, PreviousVersionTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto &info) { return info.param == Engine::kSqlite ? "Sqlite" : "Postgres"; });

// The station's file migrates itself when it is opened; a server is refused
// until it is migrated. Either way every answer stays as it was.
TEST_P(PreviousVersionTest, MigratesAVersion1StoreKeepingEveryAnswer)
{
    std::vector<plan::PlanRun> runs;
    auto old = Version1(&runs);
    ASSERT_TRUE(old);
    const std::vector<Row> before = Answers(*old);
    // Makes sure that there is something to compare: with 8 runs the list has to be longer than 48
    // rows.
    ASSERT_GT(before.size(), runs.size() * 6);
    std::vector<std::string> oldIndexes = IndexNames(*old);
    std::string error;
    int applied = -1;
    if (GetParam() == Engine::kPostgres) {
        StoreOptions options;
        options.shared = Address();
        OpenFailure failure = OpenFailure::kNone;
        EXPECT_FALSE(Store::Open(options, &error, &failure));
        EXPECT_EQ(failure, OpenFailure::kSharedAddress);
        EXPECT_NE(error.find("schema version 1, this program needs " + std::to_string(kSchemaVersion)),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("ovix27-cli results migrate"), std::string::npos) << error;
        ASSERT_TRUE(Migrate(*old, &error, &applied)) << error;  // what "results migrate" does
        // Version 1 is there already, so one migration fewer than on an empty database.
        EXPECT_EQ(applied, kSchemaVersion - 1);
    }
    // Closes the connection to the old database before the store opens it.
    old.reset();
    OpenStore();  // the station's file: migrated here
    EXPECT_EQ(Version(), kSchemaVersion);
    EXPECT_EQ(Answers(Db()), before);
    Rows rows = Query("SELECT version FROM schema_migrations ORDER BY version");
    // One row for each version, the one applied earlier included.
    ASSERT_EQ(rows.rows.size(), std::size_t(kSchemaVersion));
    EXPECT_EQ(rows.rows.back()[0].AsInt(), kSchemaVersion);
    std::vector<std::string> indexes = IndexNames(Db());
    // The migrations after version 1 add these indexes and drop none. The list is sorted again
    // because they are appended at its end, while IndexNames gives them by name.
    for (const char *added : {"run_module", "run_serial", "run_to_send", "run_unfinished"})
        oldIndexes.push_back(added);
    std::sort(oldIndexes.begin(), oldIndexes.end());
    EXPECT_EQ(indexes, oldIndexes);

    ASSERT_TRUE(Migrate(Db(), &error, &applied)) << error;
    EXPECT_EQ(applied, 0);  // a second migrate does nothing
    EXPECT_EQ(Answers(Db()), before);
    // The migrated store takes new runs; the retest of M-4 numbers after the old run.
    const auto retest = MakeRun("M-4", "st-a", Day(2026, 11, 7), {{{10.0}}, {{10.0}}});
    Store1(retest);
    Rows attempt = Query("SELECT attempt, retest_of FROM run_attempt WHERE uuid = ?", {Value::Text(retest.uuid)});
    ASSERT_EQ(attempt.rows.size(), 1u);
    EXPECT_EQ(attempt.rows[0][0].AsInt(), 2);
    // The fifth run of Version1Runs is M-4's aborted one, which becomes attempt 1.
    EXPECT_EQ(attempt.rows[0][1].AsText(), runs[4].uuid);
}

// A migration that fails after its first statement leaves version 1 whole.
TEST_P(PreviousVersionTest, AMigrationThatFailsPartWayLeavesTheVersionBeforeItWhole)
{
    std::vector<plan::PlanRun> runs;
    auto old = Version1(&runs);
    ASSERT_TRUE(old);
    std::string error;
    // Takes the name of version 2's second index.
    ASSERT_TRUE(old->ExecScript("CREATE TABLE run_module (x INTEGER)", &error)) << error;
    // Taken with the extra table in place, so that the failed migration is the only thing that
    // could change the answers.
    const std::vector<Row> before = Answers(*old);
    const std::vector<std::string> indexes = IndexNames(*old);
    // The station's file is migrated by opening a store, so there the failure comes out of
    // Store::Open; a server is migrated directly. The file is closed first and opened again
    // without a store to look at what is left.
    if (GetParam() == Engine::kSqlite) {
        old.reset();
        OpenFailure failure = OpenFailure::kNone;
        EXPECT_FALSE(Store::Open({}, &error, &failure));
        EXPECT_EQ(failure, OpenFailure::kStation);
        old = OpenSqlite(StationPath(), &error);
        ASSERT_TRUE(old) << error;
    } else {
        EXPECT_FALSE(Migrate(*old, &error));
    }
    // error still holds the text of the failed migration, because opening the file again
    // succeeded. The version check below uses why, so as not to overwrite it.
    EXPECT_NE(error.find("migration 2 of the results database " + old->Describe() +
                         " failed, it stays at schema version 1"),
              std::string::npos)
        << error;
    int version = -1;
    std::string why;
    ASSERT_TRUE(ReadSchemaVersion(*old, &version, &why)) << why;
    EXPECT_EQ(version, 1);
    EXPECT_EQ(IndexNames(*old), indexes);  // run_serial, made before the failure, is gone again
    EXPECT_EQ(Answers(*old), before);

    // With the name free again the same migration goes through, so the failed try left nothing in
    // its way.
    ASSERT_TRUE(old->ExecScript("DROP TABLE run_module", &error)) << error;
    int applied = 0;
    ASSERT_TRUE(Migrate(*old, &error, &applied)) << error;
    // Holds while version 2 is the newest; each further version adds one.
    EXPECT_EQ(applied, 1);
    ASSERT_TRUE(ReadSchemaVersion(*old, &version, &why)) << why;
    EXPECT_EQ(version, kSchemaVersion);
}

// The indexes serve the questions they are for (searched by their leading
// columns, the order from the index, no sort): a unit's and a module's
// recent runs, the runs to send and those unfinished.
TEST_P(StoreTest, TheIndexesServeTheirQuestions)
{
    OpenStore();
    Store1(MakeRun("I-1", "st", Day(2026, 12, 1), {{{10.0}}}));
    const bool sqlite = GetParam() == Engine::kSqlite;
    if (!sqlite) {
        std::string error;
        // On a table this small PostgreSQL would read all rows and ignore the indexes. The setting
        // belongs to the connection that Db keeps, so the queries below run under it.
        ASSERT_TRUE(Db().ExecScript("SET enable_seqscan = off", &error)) << error;  // a few rows only
    }
    struct Case {
        const char *sql;
        const char *sqliteShows;
        std::vector<const char *> postgresShows;
    };
    // Each question comes with the parts of the plan that show its index in use. In SQLite's text
    // SEARCH with the columns in brackets means a lookup by them, not a walk through the index; in
    // PostgreSQL's the index condition says the same.
    const std::vector<Case> cases{
        {"SELECT uuid FROM run WHERE serial = 'I-1' ORDER BY started_at DESC LIMIT 20",
         "SEARCH run USING INDEX run_serial (serial=?)", {"using run_serial on run", "Index Cond: (serial = "}},
        {"SELECT uuid FROM run WHERE station = 'st' AND crate = 'OVX-0001' AND slot = 3 "
         "ORDER BY started_at DESC LIMIT 20",
         "SEARCH run USING INDEX run_module (station=? AND crate=? AND slot=?)",
         {"using run_module on run", "AND (slot = 3))"}},
        {"SELECT uuid, report_dir FROM run WHERE to_send = 1 AND verdict <> 'INCOMPLETE' ORDER BY started_at",
         "USING INDEX run_to_send", {"using run_to_send on run"}},
        {"SELECT uuid FROM run WHERE verdict = 'INCOMPLETE' AND writer_host = 'h'",
         "SEARCH run USING INDEX run_unfinished (writer_host=?)",
         {"using run_unfinished on run", "Index Cond: (writer_host = "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        Rows plan = Query(std::string(sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + c.sql);
        std::string text;
        // The readable text is the last column on both engines: SQLite puts ids before it,
        // PostgreSQL has only the one.
        for (const Row &row : plan.rows)
            text += row.back().AsText() + "\n";
        if (sqlite) {
            EXPECT_NE(text.find(c.sqliteShows), std::string::npos) << text;
            // This is how SQLite reports a separate sort. Its absence shows that the rows come out
            // of the index in order.
            EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
        } else {
            for (const char *shows : c.postgresShows)
                EXPECT_NE(text.find(shows), std::string::npos) << text;
            EXPECT_EQ(text.find("Sort"), std::string::npos) << text;
        }
    }
}

TEST(SharedServer, RunsWaitWhileTheServerIsDownAndGoOnceWhenItIsUp)
{
    if (!cluster)
        GTEST_SKIP() << clusterMissing;
    const std::string folder = OwnHome();
    std::string error;
    ASSERT_TRUE(cluster->CreateDatabase("line", &error)) << error;
    {
        // The connection that migrates ends with this block; from here on only the store is
        // connected.
        ConnectOutcome outcome{};
        auto db = OpenPostgres(cluster->Address("line"), &outcome, &error);
        ASSERT_TRUE(db && Migrate(*db, &error)) << error;
    }
    StoreOptions options;
    options.shared = cluster->Address("line");
    auto store = Store::Open(options, &error);
    ASSERT_TRUE(store) << error;

    // The server goes away mid-run: the run ends on the station, marked to send.
    auto lost = MakeRun("W-1", "st-a", Day(2026, 12, 4), {{{10.0}}, {{10.01}}});
    ASSERT_TRUE(store->BeginRun(lost, &error) && store->SaveStep(lost, 0, &error)) << error;
    ASSERT_TRUE(cluster->Stop());
    // Both calls have to succeed with the server gone, as the station's own file takes the run.
    ASSERT_TRUE(store->SaveStep(lost, 1, &error) && store->EndRun(lost, &error)) << error;
    std::string notice = store->TakeNotice();
    EXPECT_NE(notice.find("results push"), std::string::npos) << notice;
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
    // A run that begins with the server away.
    store.reset();
    // This store opens without a server at all, whereas the one before lost it on the way.
    store = Store::Open(options, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_NE(store->TakeNotice().find("cannot reach"), std::string::npos);
    auto offline = MakeRun("W-2", "st-a", Day(2026, 12, 4, 9), {{{10.0}}});
    ASSERT_TRUE(store->BeginRun(offline, &error) && store->SaveStep(offline, 0, &error) &&
                store->EndRun(offline, &error))
        << error;
    // Empties the notices.
    store->TakeNotice();
    int sent = -1;
    // A push that reaches no server fails and reports 0 sent, and both runs stay marked.
    EXPECT_FALSE(store->Push(&sent, &error));
    EXPECT_EQ(sent, 0);
    Rows waiting;
    ASSERT_TRUE(store->Station().Exec("SELECT COUNT(*) FROM run WHERE to_send = 1", {}, &waiting, &error));
    EXPECT_EQ(waiting.rows[0][0].AsInt(), 2);

    ASSERT_TRUE(cluster->Restart());
    // The store was opened while the server was away, so Push has to make the connection itself.
    ASSERT_TRUE(store->Push(&sent, &error)) << error;
    EXPECT_EQ(sent, 2);
    ASSERT_TRUE(store->Push(&sent, &error)) << error;
    EXPECT_EQ(sent, 0);  // a second push sends nothing
    ConnectOutcome outcome{};
    auto server = OpenPostgres(cluster->Address("line"), &outcome, &error);
    ASSERT_TRUE(server) << error;
    for (const auto *run : {&lost, &offline}) {
        const auto there = RunRows(*server, run->uuid);
        // One row in run, 3 fields, 2 libraries, a step and a measurement for each step, and no
        // attachments: 10 rows for the run of two steps, 8 for the other.
        EXPECT_EQ(there.size(), 1u + 3 + 2 + run->steps.size() * 2 + 0);
        // Whole rows are compared, to_send among them, so the station's mark has to be cleared as
        // well.
        EXPECT_EQ(there, RunRows(store->Station(), run->uuid));
    }
    // Copying a run again changes nothing on the server.
    ASSERT_TRUE(CopyRun(store->Station(), *server, lost.uuid, &error)) << error;
    EXPECT_EQ(RunRows(*server, lost.uuid), RunRows(store->Station(), lost.uuid));
    Rows count;
    ASSERT_TRUE(server->Exec("SELECT COUNT(*) FROM run", {}, &count, &error));
    EXPECT_EQ(count.rows[0][0].AsInt(), 2);
    ovixtest::RemoveTree(folder);
}

// Connections a listener that never answers has seen: each waits in its
// queue, accepted here and closed.
int TakeConnections(int listener)
{
    // The listener has to be non-blocking, or accept would wait once the queue is empty instead of
    // ending the loop. Each call empties the queue, so it counts only the connections made since
    // the last one.
    int n = 0;
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; ++n)
        ::close(c);
    return n;
}

// A server that takes the connection and never answers costs one wait, not
// a connect and then a second try to tell why: the run stays on the
// station, marked to send, with one line saying so.
TEST(SharedServer, ThatNeverAnswersIsWaitedForOnce)
{
    const std::string folder = OwnHome();
    // Needs no cluster. The system completes a connection to a listening socket before anyone
    // accepts it, so the store connects and then waits for an answer that does not come.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is 0, so the system picks a free one; getsockname then reads which.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    StoreOptions options;
    options.shared = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " dbname=line connect_timeout=2";
    std::string error;
    // Starts with another value than the one expected, so Open has to set it.
    OpenFailure failure = OpenFailure::kSharedAddress;
    auto store = Store::Open(options, &error, &failure);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(failure, OpenFailure::kNone);
    EXPECT_EQ(store->Shared(), nullptr);
    const std::string notice = store->TakeNotice();
    EXPECT_NE(notice.find("cannot reach the results server"), std::string::npos) << notice;
    EXPECT_NE(notice.find("timeout expired"), std::string::npos) << notice;
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
    EXPECT_EQ(TakeConnections(listener), 1);

    // The run's end tries once more (the server may be back by then), once.
    auto run = MakeRun("Q-1", "st-q", Day(2026, 12, 5), {{{10.0}}});
    ASSERT_TRUE(store->BeginRun(run, &error) && store->SaveStep(run, 0, &error) && store->EndRun(run, &error))
        << error;
    EXPECT_EQ(store->TakeNotice(), "");  // said at the start
    // Only EndRun tries the server; BeginRun and SaveStep add no connection, or the count would be
    // higher.
    EXPECT_EQ(TakeConnections(listener), 1);
    Rows waiting;
    ASSERT_TRUE(store->Station().Exec("SELECT verdict, to_send FROM run WHERE uuid = ?", {Value::Text(run.uuid)},
                                      &waiting, &error))
        << error;
    ASSERT_EQ(waiting.rows.size(), 1u);
    EXPECT_EQ(waiting.rows[0][1].AsInt(), 1);
    ::close(listener);
    ovixtest::RemoveTree(folder);
}

// A file that cannot be read gives an empty string, which the comparisons below then report.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sorted, because readdir gives names in no fixed order. Comparing the whole list also shows a
// temporary file left behind in the folder.
std::vector<std::string> FolderNames(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *list = ::opendir(dir.c_str())) {
        while (const dirent *entry = ::readdir(list))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        ::closedir(list);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The report folder says where its run is stored: waiting while the server
// is down, sent once it is up; a folder that is gone or a note that is a
// link gives a notice, never a lost run or a failed push.
TEST(StoredNote, SaysWhereTheRunIsWaitingThenSent)
{
    if (!cluster)
        GTEST_SKIP() << clusterMissing;
    const std::string folder = OwnHome();
    std::string error;
    ASSERT_TRUE(cluster->CreateDatabase("noted", &error)) << error;
    const std::string address = cluster->Address("noted");
    {
        ConnectOutcome outcome{};
        auto db = OpenPostgres(address, &outcome, &error);
        ASSERT_TRUE(db && Migrate(*db, &error)) << error;
    }
    StoreOptions options;
    options.stationPath = folder + "/line\nfeed.sqlite";  // made safe in the note
    options.shared = address;
    auto store = Store::Open(options, &error);
    ASSERT_TRUE(store) << error;
    // Makes a run with a report folder that holds one file, to tell the run's files from the note
    // the store adds.
    auto made = [&](const std::string &serial, int hour) {
        auto run = MakeRun(serial, "st", Day(2026, 12, 8, hour), {{{10.0}}});
        run.reportDir = folder + "/report-" + serial;
        EXPECT_EQ(::mkdir(run.reportDir.c_str(), 0700), 0);
        std::ofstream(run.reportDir + "/result.json") << "{}";
        return run;
    };
    // Unlike Store1 it leaves the notices alone, as the cases below look at them.
    auto keep = [&](const plan::PlanRun &run) {
        std::string why;
        EXPECT_TRUE(store->BeginRun(run, &why) && store->SaveStep(run, 0, &why) && store->EndRun(run, &why)) << why;
    };
    // The line break in the file's name has to appear as a backslash and an n, so that each entry
    // of the note stays on one line.
    const std::string head = "station store: " + folder + "/line\\nfeed.sqlite\nline server: " +
                             SafeAddress(address) + "\nline server copy: ";

    const auto sent = made("N-1", 8);
    keep(sent);
    EXPECT_EQ(store->TakeNotice(), "");
    std::string note = ReadText(sent.reportDir + "/stored.txt");
    // The time of sending is not known here, so only the start of the note is compared, up to the
    // first digits of the year.
    EXPECT_EQ(note.rfind("run: " + sent.uuid + "\n" + head + "sent 20", 0), 0u) << note;
    // The run, the station store, the server and the state of the copy: 4 lines.
    EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 4) << note;
    EXPECT_EQ(FolderNames(sent.reportDir), (std::vector<std::string>{"result.json", "stored.txt"}));
    Rows files;
    ASSERT_TRUE(store->Station().Exec("SELECT path FROM attachment WHERE run_uuid = ?", {Value::Text(sent.uuid)},
                                      &files, &error));
    ASSERT_EQ(files.rows.size(), 1u);  // the note is not one of the run's files
    EXPECT_EQ(files.rows[0][0].AsText(), "result.json");

    ASSERT_TRUE(cluster->Stop());
    // All three are stored while the server is down. One keeps its folder, one loses it, and one
    // has a link where the note goes.
    const auto waiting = made("N-2", 9), gone = made("N-3", 10), linked = made("N-4", 11);
    keep(waiting);
    store->TakeNotice();
    EXPECT_EQ(ReadText(waiting.reportDir + "/stored.txt"),
              "run: " + waiting.uuid + "\n" + head + "waiting to be sent (ovix27-cli results push)\n");
    // The folder goes before the run is stored. keep still expects success, as only the note is
    // lost.
    ovixtest::RemoveTree(gone.reportDir);
    keep(gone);
    std::string notice = store->TakeNotice();
    EXPECT_NE(notice.find("where run " + gone.uuid + " is stored is not noted"), std::string::npos) << notice;
    const std::string outside = folder + "/outside.txt";
    std::ofstream(outside) << "untouched";
    // The link points at a file outside the report folder. Following it would overwrite that file,
    // which is checked after the push.
    ASSERT_EQ(::symlink(outside.c_str(), (linked.reportDir + "/stored.txt").c_str()), 0);
    keep(linked);
    notice = store->TakeNotice();
    EXPECT_NE(notice.find("symbolic link"), std::string::npos) << notice;

    ASSERT_TRUE(cluster->Restart());
    int count = 0;
    ASSERT_TRUE(store->Push(&count, &error)) << error;
    // The three runs stored while the server was down; the first one had gone at once.
    EXPECT_EQ(count, 3);
    notice = store->TakeNotice();
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 2) << notice;  // the gone folder, the link
    // The push writes the note again, so it now says sent instead of waiting.
    note = ReadText(waiting.reportDir + "/stored.txt");
    EXPECT_EQ(note.rfind("run: " + waiting.uuid + "\n" + head + "sent 20", 0), 0u) << note;
    EXPECT_EQ(ReadText(outside), "untouched");
    struct stat st {};
    // lstat looks at the link itself and not at what it points to, so this shows that it was not
    // replaced by a file.
    ASSERT_EQ(::lstat((linked.reportDir + "/stored.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(FolderNames(linked.reportDir), (std::vector<std::string>{"result.json", "stored.txt"}));
    Rows left;
    ASSERT_TRUE(store->Station().Exec("SELECT COUNT(*), SUM(to_send) FROM run", {}, &left, &error)) << error;
    // All four runs are on the station and none is left to send, whatever became of their notes.
    EXPECT_EQ(left.rows[0][0].AsInt(), 4);
    EXPECT_EQ(left.rows[0][1].AsInt(), 0);
    store.reset();

    // A station without a server says so; a folder named relative to where
    // the program runs is kept as its full path.
    options.shared.clear();
    store = Store::Open(options, &error);
    ASSERT_TRUE(store) << error;
    auto alone = made("N-5", 12);
    char here[PATH_MAX];
    // The working folder belongs to the whole process, so it is kept here and set back after the
    // run is stored.
    ASSERT_TRUE(::getcwd(here, sizeof here));
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    // made has created the folder under its full path; this name finds the same one only while
    // folder is the working folder.
    alone.reportDir = "report-N-5";
    keep(alone);
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(store->TakeNotice(), "");
    EXPECT_EQ(ReadText(folder + "/report-N-5/stored.txt"), "run: " + alone.uuid + "\nstation store: " + folder +
                                                               "/line\\nfeed.sqlite\nline server: none named\n");
    Rows dir;
    ASSERT_TRUE(store->Station().Exec("SELECT report_dir FROM run WHERE uuid = ?", {Value::Text(alone.uuid)}, &dir,
                                      &error));
    EXPECT_EQ(dir.rows.at(0).at(0).AsText(), folder + "/report-N-5");
    ovixtest::RemoveTree(folder);
}

TEST(StationStore, LockedOrReadOnlyFileGivesAClearError)
{
    const std::string folder = OwnHome();
    StoreOptions options;
    options.stationPath = folder + "/results.sqlite";
    // A short wait, so that the locked file gives its error after 200 ms.
    options.busyTimeoutMs = 200;
    std::string error;
    auto store = Store::Open(options, &error);
    ASSERT_TRUE(store) << error;
    auto other = OpenSqlite(options.stationPath, &error);
    ASSERT_TRUE(other) << error;
    // Holds the file's write lock on a second connection until the Rollback below.
    ASSERT_TRUE(other->ExecScript("BEGIN EXCLUSIVE", &error)) << error;
    const auto run = MakeRun("L-1", "st", Day(2026, 12, 5), {{{10.0}}});
    EXPECT_FALSE(store->BeginRun(run, &error));
    EXPECT_NE(error.find("is locked by another program"), std::string::npos) << error;
    EXPECT_NE(error.find(options.stationPath), std::string::npos) << error;
    other->Rollback();
    // The lock gone, the whole run is kept at its end.
    ASSERT_TRUE(store->EndRun(run, &error)) << error;
    Rows rows;
    ASSERT_TRUE(store->Station().Exec("SELECT COUNT(*) FROM step", {}, &rows, &error));
    EXPECT_EQ(rows.rows[0][0].AsInt(), 1);
    // Both connections are closed before the mode changes, because one that is already open could
    // go on writing.
    store.reset();
    other.reset();

    // Read-only for the user who runs the station (root reads through any mode).
    if (::geteuid() == 0) {
        // Root could write the file in spite of its mode, so the writer runs as the postgres user.
        // The temporary folder is open to its owner only and needs 0755 for that user to reach the
        // file.
        ASSERT_EQ(::chmod(options.stationPath.c_str(), 0444), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        Child child;
        ASSERT_TRUE(child.Spawn({"runuser", "-u", "postgres", "--", WriterPath(), "begin", options.stationPath}));
        EXPECT_EQ(child.Wait(), 1);
    } else {
        ASSERT_EQ(::chmod(options.stationPath.c_str(), 0444), 0);
        store = Store::Open(options, &error);
        EXPECT_FALSE(store);
        EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
    }
    ovixtest::RemoveTree(folder);
}

// 8 stations at once, 200 runs each, into one server and one station file.
TEST(Load, EightStationsWritingAtOnceKeepEveryRunOnce)
{
    const std::string folder = OwnHome();
    std::string error;
    // Passed to the writers in place of an address when there is no server.
    std::string address = "-";
    if (cluster) {
        ASSERT_TRUE(cluster->CreateDatabase("load", &error)) << error;
        ConnectOutcome outcome{};
        auto db = OpenPostgres(cluster->Address("load"), &outcome, &error);
        ASSERT_TRUE(db && Migrate(*db, &error)) << error;
        address = cluster->Address("load");
    }
    const std::string station = folder + "/line.sqlite";
    constexpr int kStations = 8, kRuns = 200;
    std::vector<std::unique_ptr<Child>> children;
    for (int n = 0; n < kStations; ++n) {
        // Held by pointer because Child kills its process and closes its pipe when destroyed. In a
        // vector of plain objects, growing would copy them and destroy the originals with their
        // writers still running.
        children.push_back(std::make_unique<Child>());
        ASSERT_TRUE(children.back()->Spawn(
            {WriterPath(), "load", station, address, std::to_string(n), std::to_string(kRuns)}));
    }
    // Waits only after all are started, so that they write at the same time.
    for (auto &child : children)
        EXPECT_EQ(child->Wait(), 0);
    std::vector<std::unique_ptr<Database>> stores;
    stores.push_back(OpenSqlite(station, &error));
    ASSERT_TRUE(stores.back()) << error;
    if (cluster) {
        ConnectOutcome outcome{};
        stores.push_back(OpenPostgres(address, &outcome, &error));
        ASSERT_TRUE(stores.back()) << error;
    } else {
        // Printed and not a skip, because the station's half of the test still runs.
        std::printf("PostgreSQL part skipped: %s\n", clusterMissing.c_str());
    }
    // The same checks on the station's file and, when there is one, on the server: each has to
    // hold every run by itself.
    for (auto &db : stores) {
        SCOPED_TRACE(db->Describe());
        Rows rows;
        // Three numbers: the rows, the different uuids, and the runs unfinished or still to send.
        // The first two being equal shows that no run is there twice.
        ASSERT_TRUE(db->Exec("SELECT COUNT(*), COUNT(DISTINCT uuid), SUM(CASE WHEN verdict = 'INCOMPLETE' OR "
                             "to_send = 1 THEN 1 ELSE 0 END) FROM run",
                             {}, &rows, &error))
            << error;
        // 8 stations with 200 runs each make 1600.
        EXPECT_EQ(rows.rows[0][0].AsInt(), kStations * kRuns);
        EXPECT_EQ(rows.rows[0][1].AsInt(), kStations * kRuns);
        EXPECT_EQ(rows.rows[0][2].AsInt(), 0);
        ASSERT_TRUE(db->Exec("SELECT COUNT(*) FROM measurement", {}, &rows, &error)) << error;
        // Every run has 4 measurements, 6400 in all.
        EXPECT_EQ(rows.rows[0][0].AsInt(), kStations * kRuns * 4);
        // 100 units a station, a quarter failing first and passing at the retest.
        ASSERT_TRUE(db->Exec("SELECT SUM(units), SUM(passed) FROM yield_first_pass", {}, &rows, &error)) << error;
        EXPECT_EQ(rows.rows[0][0].AsInt(), kStations * kRuns / 2);
        // 800 units, of which three quarters, 600, passed at the first attempt.
        EXPECT_EQ(rows.rows[0][1].AsInt(), kStations * kRuns / 2 * 3 / 4);
        ASSERT_TRUE(db->Exec("SELECT SUM(units), SUM(passed) FROM yield_final", {}, &rows, &error)) << error;
        // After the retests all 800 have passed.
        EXPECT_EQ(rows.rows[0][1].AsInt(), kStations * kRuns / 2);
    }
    ovixtest::RemoveTree(folder);
}

}  // namespace

// The program has its own main because the environment has to be registered before the tests run.
// GoogleTest takes it over and deletes it.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);
    return RUN_ALL_TESTS();
}
