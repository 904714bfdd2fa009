/*
 * Runs the results commands: the arguments are parsed and checked as a whole, the store they name
 * is opened, and the command is answered from it. Queries fill a Rows that Render turns into text,
 * which Write sends to standard output, while messages go to standard error through Say. push
 * branches off before the common opening, because it needs the station's file and the server
 * together. The command functions say their own errors and hand back the exit status.
 */
#include "ResultsCommand.h"

#include "FlagReader.h"
#include "OVIX27_Queries.h"
#include "OVIX27_SafeText.h"
#include "OVIX27_Schema.h"
#include "OVIX27_Store.h"
#ifdef OVIX_HAVE_REPORT
#include "OVIX27_Report.h"
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ovixcli {

// Exit and Parse below carry out the statuses, filters and formats promised here, so a change
// there has to be made in this text too.
const char *const kResultsUsage =
    R"(Usage:
  ovix27-cli results list [filters] [--limit N] [--format F] [--db ADDRESS]
  ovix27-cli results show RUN [--format table|jsonl] [--db ADDRESS]
  ovix27-cli results yield [--by plan|station|day] [--first-pass | --final] [filters] [--format F] [--db ADDRESS]
  ovix27-cli results stats CHECK [--plan NAME] [--format F] [--db ADDRESS]
  ovix27-cli results export [filters] [--format csv|jsonl] [--db ADDRESS]
  ovix27-cli results import DIR... [--db ADDRESS]
  ovix27-cli results migrate [--db ADDRESS]
  ovix27-cli results push [--db ADDRESS]

The store asked is the station's own file ($XDG_DATA_HOME/ovix27/results.sqlite,
else ~/.local/share/ovix27/results.sqlite) unless --db or OVIX27_DB names
another: a PostgreSQL server ("postgresql://host/db", "host=... dbname=...")
or an SQLite file. A password comes only from ~/.pgpass or PGPASSWORD.

list      the runs, newest first
show      one run whole (RUN: its UUID or the start of it)
yield     units and passes by plan, station or day, of each unit's first
          attempt (--first-pass, the default) or its final one (--final)
stats     n, mean, standard deviation, min, max and Cpk of a check
export    every measurement with its run and step
import    result folders (their result.json) into the store; a run already
          there is left as it is (each folder's stored.txt then says where
          its run is)
migrate   brings a PostgreSQL server's schema up to date (a station's file
          does that itself)
push      sends the runs that wait on this station to the server --db names
          (each run's report folder then says so in stored.txt)

Filters: --serial S, --plan NAME, --verdict PASS|FAIL|ERROR|ABORTED|INCOMPLETE,
  --station NAME, --since TIME, --until TIME (TIME: 2026-12-01 or
  2026-12-01T08:00:00; UTC; until excluded)
--format table (default), csv or jsonl

Exit status: 0 done, 1 no such run, 2 bad usage, a malformed address, a
refused login or a schema that does not fit, 3 the store cannot be opened or
written or the server cannot be reached, 6 the output cannot be written.
)";

namespace {

using namespace ovix::results;

// Unscoped, so that the functions can return these directly as int exit statuses.
enum Exit { kOk = 0, kNotFound = 1, kUsage = 2, kStoreFailed = 3, kOutputFailed = 6 };

enum class Format { kTable, kCsv, kJsonl };

// Declared ahead because Say escapes its text with it. Line breaks are escaped too, so one call to
// Say prints one line.
std::string TableText(const std::string &text);

// Messages carry stored text (a serial in a notice, a value in the
// server's words): escaped as in a table, so none can act on the terminal.
void Say(const std::string &text) { std::fprintf(stderr, "ovix27-cli: %s\n", TableText(text).c_str()); }

// An empty db stands for the station's own file, and an empty filter text for a filter not given.
// formatGiven tells a typed "--format table" from the default, which export must treat
// differently.
struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::string db;
    Format format = Format::kTable;
    bool formatGiven = false;
    RunFilter filter;
    YieldBy by = YieldBy::kPlan;
    bool final = false;
};

// Works in two stages: the loop takes the arguments as they come, then the checks after it judge
// combinations, since options may stand in any order. On false the reason is in *error and *out
// may be partly filled.
bool Parse(const std::vector<std::string> &args, Args *out, std::string *error)
{
    if (args.empty()) {
        *error = "results needs a command: list, show, yield, stats, export, import, migrate or push";
        return false;
    }
    out->command = args[0];
    static const std::vector<std::string> commands{"list", "show", "yield", "stats",
                                                   "export", "import", "migrate", "push"};
    bool known = false;
    for (const std::string &c : commands)
        known = known || c == out->command;
    if (!known) {
        *error = "unknown results command \"" + out->command +
                 "\" (list, show, yield, stats, export, import, migrate, push)";
        return false;
    }
    bool byGiven = false, kindGiven = false;
    // The reader's first Next moves past args[0], already taken as the command. In whole form
    // "--limit=5" is not split, matches no option and ends as an unknown one.
    FlagReader flags(args, error, FlagReader::Form::kWhole);
    while (flags.Next()) {
        // A reference into the reader: Value moves the cursor but leaves the flag as it is, so
        // this stays right until the next call of Next.
        const std::string &a = flags.Flag();
        std::string v;
        if (a == "--db") {
            if (!flags.Value(&out->db))
                return false;
        } else if (a == "--format") {
            if (!flags.Value(&v))
                return false;
            if (v == "table")
                out->format = Format::kTable;
            else if (v == "csv")
                out->format = Format::kCsv;
            else if (v == "jsonl")
                out->format = Format::kJsonl;
            else {
                *error = "--format takes table, csv or jsonl";
                return false;
            }
            out->formatGiven = true;
        } else if (a == "--serial") {
            if (!flags.Value(&out->filter.serial))
                return false;
        } else if (a == "--plan") {
            if (!flags.Value(&out->filter.plan))
                return false;
        } else if (a == "--station") {
            if (!flags.Value(&out->filter.station))
                return false;
        } else if (a == "--verdict") {
            if (!flags.Value(&out->filter.verdict))
                return false;
            // A pending verdict is refused like an unknown name. The filter keeps the text as it
            // was typed.
            const auto verdict = ovix::plan::VerdictFromName(out->filter.verdict);
            if (!verdict || *verdict == ovix::plan::Verdict::kPending) {
                *error = "--verdict takes PASS, FAIL, ERROR, ABORTED or INCOMPLETE";
                return false;
            }
        } else if (a == "--since" || a == "--until") {
            // The target is chosen first because Value writes straight into the filter; the check
            // then reads the same place.
            std::string *target = a == "--since" ? &out->filter.since : &out->filter.until;
            if (!flags.Value(target))
                return false;
            if (!IsTimeBound(*target)) {
                *error = a + " takes a UTC time such as 2026-12-01 or 2026-12-01T08:00:00";
                return false;
            }
        } else if (a == "--limit") {
            if (!flags.Value(&v))
                return false;
            int64_t n = 0;
            const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
            // from_chars takes no leading space or plus sign and stops at the first character that
            // does not fit: "10x" fails on the pointer, "0" and "-3" on n < 1, and a number too
            // large on ec.
            if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 1) {
                *error = "--limit takes a whole number of at least 1";
                return false;
            }
            out->filter.limit = n;
        } else if (a == "--by") {
            if (!flags.Value(&v))
                return false;
            if (v == "plan")
                out->by = YieldBy::kPlan;
            else if (v == "station")
                out->by = YieldBy::kStation;
            else if (v == "day")
                out->by = YieldBy::kDay;
            else {
                *error = "--by takes plan, station or day";
                return false;
            }
            byGiven = true;
        } else if (a == "--final" || a == "--first-pass") {
            // This also refuses the same option given twice. Other options may be repeated, and
            // the last value stands.
            if (kindGiven) {
                *error = "give one of --first-pass and --final";
                return false;
            }
            out->final = a == "--final";
            kindGiven = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            *error = "unknown option " + a + " for results " + out->command;
            return false;
        } else {
            // A lone "-" and an empty argument land here along with plain words.
            out->positional.push_back(a);
        }
    }
    const std::string &c = out->command;
    // --plan is not counted here: stats accepts it, so it has its own check below for the commands
    // that do not.
    const bool filters = !out->filter.serial.empty() || !out->filter.verdict.empty() || !out->filter.since.empty() ||
                         !out->filter.until.empty() || !out->filter.station.empty() || out->filter.limit;
    if ((byGiven || kindGiven) && c != "yield") {
        *error = "--by, --first-pass and --final are for results yield";
        return false;
    }
    if ((c == "yield") && (!out->filter.serial.empty() || !out->filter.verdict.empty() || out->filter.limit)) {
        *error = "results yield takes --plan, --station, --since and --until";
        return false;
    }
    if ((c == "stats" || c == "show" || c == "import" || c == "migrate" || c == "push") && filters) {
        *error = "results " + c + " takes no filter" + (c == "stats" ? " but --plan" : "");
        return false;
    }
    if ((c == "show" || c == "import" || c == "migrate" || c == "push") && !out->filter.plan.empty()) {
        *error = "results " + c + " takes no --plan";
        return false;
    }
    if ((c == "import" || c == "migrate" || c == "push") && out->formatGiven) {
        *error = "results " + c + " takes no --format";
        return false;
    }
    if (c == "show" && out->format == Format::kCsv) {
        *error = "results show prints a table or JSON (--format jsonl)";
        return false;
    }
    // Has to come before the next check: the default table is turned into CSV first, so that a
    // typed "--format table" alone is refused.
    if (c == "export" && !out->formatGiven)
        out->format = Format::kCsv;
    if (c == "export" && out->format == Format::kTable) {
        *error = "results export writes csv or jsonl";
        return false;
    }
    // import takes one or more and is judged apart; the other commands take exactly this many.
    // Where 0 are wanted, a mismatch means at least one was given, so front() in the message has
    // something to name.
    const std::size_t wanted = c == "show" || c == "stats" ? 1 : 0;
    if (c == "import") {
        if (out->positional.empty()) {
            *error = "results import needs at least one result folder";
            return false;
        }
    } else if (out->positional.size() != wanted) {
        *error = c == "show"    ? "results show needs one RUN (its UUID or the start of it)"
                 : c == "stats" ? "results stats needs one CHECK (a check's name)"
                                : "results " + c + " takes no " + out->positional.front();
        return false;
    }
    // An empty text is the start of every UUID and so could not pick out one run.
    if (c == "show" && out->positional[0].empty()) {
        *error = "results show needs a RUN that is not empty";
        return false;
    }
    // --db wins over the environment. If both are empty, db stays empty, which OpenAsked reads as
    // the station's own file and Push refuses.
    if (out->db.empty())
        if (const char *env = std::getenv("OVIX27_DB"))
            out->db = env;
    return true;
}

// ---- output, safe for any text

// Characters a terminal would act on: C0 and C1 controls, DEL, and the
// direction overrides that reorder what is shown.
bool Acts(uint32_t cp)
{
    // C1 matters as much as ESC: on a terminal that honours it, U+009B alone begins a control
    // sequence, as ESC and "[" do. The last range holds the direction isolates.
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// For a terminal: every such character and every byte that is not UTF-8
// written as an escape ("\n", "\x1b", "\u202e").
std::string TableText(const std::string &text)
{
    std::string out;
    // The step is the decoded length, or one byte where decoding fails, so a bad byte does not
    // swallow the good text behind it.
    for (std::size_t k = 0; k < text.size();) {
        uint32_t cp = 0;
        const std::size_t n = ovix::DecodeUtf8(text, k, &cp);
        char buffer[16];
        if (n == 0) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[k]));
            out += buffer;
            ++k;
            continue;
        }
        // Doubled so that a backslash and an "n" in the stored text, shown as "\\n", cannot be
        // taken for an escaped line break.
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (Acts(cp)) {
            std::snprintf(buffer, sizeof buffer, cp < 0x100 ? "\\x%02x" : "\\u%04x", unsigned(cp));
            out += buffer;
        } else {
            out.append(text, k, n);
        }
        k += n;
    }
    return out;
}

// Counts code points by leaving out the UTF-8 continuation bytes, those with 10 as their top two
// bits: an omega is two bytes but has width 1. Render passes it text already escaped by TableText.
std::size_t Width(const std::string &text)
{
    std::size_t width = 0;
    for (const char c : text)
        width += (static_cast<unsigned char>(c) >> 6) != 2;
    return width;
}

// The fewest digits that read back as the same double, so 0.1 stays "0.1" and an exported value
// loses nothing. to_chars writes no terminating zero, hence the end taken from r.ptr; a double
// needs at most 24 characters.
std::string Shortest(double d)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, r.ptr);
}

// Meant for reading, not for exact transfer: a real is cut to ten significant digits, so
// 0.30000000000000004 shows as 0.3.
std::string TableValue(const Value &v)
{
    switch (v.kind) {
    case Value::Kind::kNull: return "-";
    case Value::Kind::kInt: return std::to_string(v.i);
    case Value::Kind::kReal: {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.10g", v.d);
        return buffer;
    }
    case Value::Kind::kText: return TableText(v.s);
    }
    return {};
}

// Valid UTF-8 as it is; any other byte as U+FFFD.
std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (std::size_t k = 0; k < text.size();) {
        uint32_t cp = 0;
        const std::size_t n = ovix::DecodeUtf8(text, k, &cp);
        // Each bad byte gives one replacement character, and decoding starts afresh at the next
        // byte.
        if (n == 0) {
            out += "\\ufffd";
            ++k;
            continue;
        }
        char buffer[16];
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += char(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp < 0x20 || cp == 0x7f || cp == 0x2028 || cp == 0x2029) {
            // JSON demands escapes for the controls below 0x20. U+2028 and U+2029 are legal as
            // they are, but some readers take them for line ends, which would split an object that
            // has to stay on one line.
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(cp));
            out += buffer;
        } else {
            out.append(text, k, n);
        }
        k += n;
    }
    return out + '"';
}

std::string JsonValue(const Value &v)
{
    switch (v.kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kInt: return std::to_string(v.i);
    // JSON has no way to write infinity or NaN.
    case Value::Kind::kReal: return std::isfinite(v.d) ? Shortest(v.d) : "null";
    case Value::Kind::kText: return JsonString(v.s);
    }
    return "null";
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled; the text itself is kept as it is.
std::string CsvValue(const Value &v)
{
    // Reals do not go through AsText, so that CSV and JSON show the same digits.
    if (v.kind == Value::Kind::kReal)
        return Shortest(v.d);
    const std::string text = v.AsText();
    // Spaces at either end are a reason to quote as well, since some CSV readers trim a bare
    // field.
    if (text.find_first_of(",\"\r\n") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' ')))
        return text;
    std::string out = "\"";
    // The text 5" bolt comes out as "5"" bolt".
    for (const char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + '"';
}

// Keys follow the order of the columns. The row is indexed by the column count, so it must have a
// cell for each column.
std::string JsonObject(const Rows &rows, const Row &row)
{
    std::string out = "{";
    for (std::size_t c = 0; c < rows.columns.size(); ++c)
        out += (c ? "," : "") + JsonString(rows.columns[c]) + ":" + JsonValue(row[c]);
    return out + "}";
}

// Appends to *out, which lets Show put several tables into one text. Without rows, JSON lines add
// nothing, CSV adds its header line, and a table adds header, rule and "(none)".
void Render(const Rows &rows, Format format, std::string *out)
{
    if (format == Format::kJsonl) {
        for (const Row &row : rows.rows)
            *out += JsonObject(rows, row) + '\n';
        return;
    }
    if (format == Format::kCsv) {
        for (std::size_t c = 0; c < rows.columns.size(); ++c)
            *out += (c ? "," : "") + CsvValue(Value::Text(rows.columns[c]));
        *out += "\r\n";
        for (const Row &row : rows.rows) {
            for (std::size_t c = 0; c < row.size(); ++c)
                *out += (c ? "," : "") + CsvValue(row[c]);
            *out += "\r\n";
        }
        return;
    }
    // All cells are formed and measured before a line is written, because a column is as wide as
    // its longest cell. The header sets the number of widths, so no row may have more cells than
    // there are columns.
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    cells.emplace_back();
    for (const std::string &c : rows.columns) {
        cells.back().push_back(TableText(c));
        widths.push_back(Width(cells.back().back()));
    }
    for (const Row &row : rows.rows) {
        cells.emplace_back();
        for (std::size_t c = 0; c < row.size(); ++c) {
            cells.back().push_back(TableValue(row[c]));
            widths[c] = std::max(widths[c], Width(cells.back().back()));
        }
    }
    for (std::size_t r = 0; r < cells.size(); ++r) {
        std::string line;
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
            const std::string &cell = cells[r][c];
            // The header is cells[0], so line r shows rows.rows[r - 1]; r > 0 keeps the header
            // left-aligned and the index from going below zero.
            const bool number = r > 0 && (rows.rows[r - 1][c].kind == Value::Kind::kInt ||
                                          rows.rows[r - 1][c].kind == Value::Kind::kReal);
            // The width is the maximum over the whole column, so this subtraction cannot wrap.
            const std::string pad(widths[c] - Width(cell), ' ');
            // Numbers are padded on the left to line up at the right: 42 in a column of width 5
            // gets three spaces before it. Text is padded on the right, except in the last column,
            // where it would only leave trailing spaces.
            line += (c ? "  " : "") + (number ? pad + cell : cell + (c + 1 < cells[r].size() ? pad : ""));
        }
        *out += line + '\n';
        if (r == 0) {
            std::string rule;
            for (std::size_t c = 0; c < widths.size(); ++c)
                rule += (c ? "  " : "") + std::string(widths[c], '-');
            *out += rule + '\n';
        }
    }
    if (rows.rows.empty())
        *out += "(none)\n";
}

int Write(const std::string &text)
{
    // Short output can sit in the stdio buffer, so a full disk may show only at fflush. Empty
    // text, as from JSON lines without rows, counts as written.
    if (!text.empty() && (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)) {
        Say(std::string("cannot write to standard output: ") + std::strerror(errno));
        return kOutputFailed;
    }
    return kOk;
}

// ---- opening the store asked

struct Opened {
    // At most one of the two owners is set. Both are null after a failure, and exit then holds the
    // status to return.
    std::unique_ptr<Database> db;
    std::unique_ptr<Store> station;  // the station's own file, opened as a run would open it
    // Null tells the caller that opening failed. The pointer must not outlive this Opened, which
    // holds the owner.
    Database *Db() { return station ? &station->Station() : db.get(); }
    int exit = kOk;
};

// Tells a server, the station's own file and another SQLite file apart, and says any error itself.
// A file named by --db is migrated on opening; a server is only checked, so that a query does not
// alter its schema.
Opened OpenAsked(const Args &args, bool migrate)
{
    Opened opened;
    std::string error;
    if (!args.db.empty() && IsPostgresAddress(args.db)) {
        ConnectOutcome outcome{};
        opened.db = OpenPostgres(args.db, &outcome, &error);
        if (!opened.db) {
            Say(error);
            // A server out of reach gives 3; other failures, such as a refused login, give 2.
            opened.exit = outcome == ConnectOutcome::kUnreachable ? kStoreFailed : kUsage;
            return opened;
        }
        // migrate skips the check, which would refuse the very schema it is there to bring up to
        // date.
        if (!migrate && !CheckSchema(*opened.db, &error)) {
            Say(error);
            // The reset makes Db() null, the one thing ResultsCommand tests; with exit alone set,
            // the command would go on.
            opened.db.reset();
            opened.exit = kUsage;
        }
        return opened;
    }
    if (args.db.empty()) {
        // The station's own file: runs its writers left unfinished are marked
        // ABORTED first, as the next plan run would.
        OpenFailure failure = OpenFailure::kNone;
        opened.station = Store::Open({}, &error, &failure);
        if (!opened.station) {
            Say(error);
            // The status hangs on the wording of the error: a change to the words "newer than"
            // where it is made would turn 2 into 3.
            opened.exit = error.find("newer than") != std::string::npos ? kUsage : kStoreFailed;
        } else {
            SayStoreNotice(*opened.station);
        }
        return opened;
    }
    opened.db = OpenSqlite(args.db, &error);
    if (!opened.db) {
        Say(error);
        opened.exit = kStoreFailed;
        return opened;
    }
    if (!Migrate(*opened.db, &error)) {
        Say(error);
        opened.db.reset();
        opened.exit = error.find("newer than") != std::string::npos ? kUsage : kStoreFailed;
    }
    return opened;
}

int Failed(const std::string &error)
{
    Say(error);
    return kStoreFailed;
}

int Show(Database &db, const Args &args)
{
    RunDetail detail;
    std::string error;
    if (!ShowRun(db, args.positional[0], &detail, &error)) {
        Say(error);
        // The status is read from the start of the error text. A start of a UUID that fits several
        // runs counts as not found, as does one that fits none; anything else is a failure of the
        // store.
        return error.rfind("no run", 0) == 0 || error.rfind("several", 0) == 0 ? kNotFound : kStoreFailed;
    }
    std::string out;
    // The names serve as JSON keys and as table headings, and their order is the order of output.
    // Note that fields are shown as "unit" and measurements as "checks".
    const std::pair<const char *, const Rows *> parts[] = {
        {"attempt", &detail.attempt}, {"unit", &detail.fields},    {"libraries", &detail.libraries},
        {"steps", &detail.steps},     {"checks", &detail.measurements}, {"files", &detail.attachments}};
    if (args.format == Format::kJsonl) {
        // All parts go into one object on one line: "run" is an object, the others are arrays,
        // "[]" when empty.
        out = "{\"run\":" + JsonObject(detail.run, detail.run.rows[0]);
        for (const auto &[name, rows] : parts) {
            out += std::string(",\"") + name + "\":[";
            for (std::size_t r = 0; r < rows->rows.size(); ++r)
                out += (r ? "," : "") + JsonObject(*rows, rows->rows[r]);
            out += "]";
        }
        return Write(out + "}\n");
    }
    // Values start two spaces after the longest column name: if that has 10 characters, "uuid" is
    // followed by 8 spaces.
    std::size_t width = 0;
    for (const std::string &c : detail.run.columns)
        width = std::max(width, c.size());
    for (std::size_t c = 0; c < detail.run.columns.size(); ++c)
        out += detail.run.columns[c] + std::string(width - detail.run.columns[c].size() + 2, ' ') +
               TableValue(detail.run.rows[0][c]) + '\n';
    for (const auto &[name, rows] : parts) {
        out += std::string("\n") + name + ":\n";
        Render(*rows, Format::kTable, &out);
    }
    return Write(out);
}

int Import(Database &db, const Args &args)
{
#ifdef OVIX_HAVE_REPORT
    // A folder that cannot be read is counted and passed over, while an error of the store ends
    // the import at once, without the closing summary.
    int stored = 0, there = 0, failed = 0;
    const Writer writer{Writer::ThisProcess().host, "", 0, 0};  // a run left unfinished there is gone
    // Where each run is stored, for its folder's note: a file as a full
    // path, or the line's server alone, which has the run from now on.
    StoredPlace place;
    if (db.engine() == Engine::kPostgres) {
        place.server = db.Describe();
    } else {
        char full[PATH_MAX];
        place.station = ::realpath(db.Describe().c_str(), full) ? full : db.Describe();
    }
    for (const std::string &dir : args.positional) {
        const std::string file = dir + "/result.json";
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            Say("cannot read " + file + ": " + std::strerror(errno));
            ++failed;
            continue;
        }
        ovix::plan::PlanRun run;
        std::string error;
        if (!ovix::report::ReadResultJson(text.str(), &run, &error)) {
            Say(file + ": " + error);
            ++failed;
            continue;
        }
        char resolved[PATH_MAX];
        // Made absolute so that the path holds from any working directory; one that cannot be
        // resolved is kept as given.
        run.reportDir = ::realpath(dir.c_str(), resolved) ? resolved : dir;
        Rows exists;
        // COUNT yields a row even when nothing matches, so rows[0][0] can be read without a check.
        if (!db.Exec("SELECT COUNT(*) FROM run WHERE uuid = ?", {Value::Text(run.uuid)}, &exists, &error))
            return Failed(error);
        if (exists.rows[0][0].AsInt() > 0) {
            ++there;
            // A note already there (its run's end, a push, an earlier
            // import) is left as it says.
            struct stat st;
            // lstat does not follow links, so even a dangling link counts as a note. Only ENOENT
            // shows that there is none; after any other error the folder is left alone.
            if (::lstat((run.reportDir + "/" + kStoredNote).c_str(), &st) == 0 || errno != ENOENT)
                continue;
        } else {
            if (!SaveWholeRun(db, run, writer, false, nullptr, &error))
                return Failed(error);
            ++stored;
        }
        place.uuid = run.uuid;
        // place is reused for all folders, so the UUID and the time are set anew for each. The
        // time goes with a server only.
        if (!place.server.empty())
            place.sentAt = TimeText(std::chrono::system_clock::now());
        // A note that fails is said but not counted, as the run itself is in the store by now.
        if (!WriteStoredNote(run.reportDir, place, &error))
            Say("where run " + run.uuid + " is stored is not noted in its report folder: " + error);
    }
    Say(std::to_string(stored) + (stored == 1 ? " run" : " runs") + " stored, " + std::to_string(there) +
        " already in " + db.Describe() + (failed ? ", " + std::to_string(failed) + " folders not read" : ""));
    // One unread folder is enough for status 3, even when the others were stored.
    return failed ? kStoreFailed : kOk;
#else
    (void)db;
    (void)args;
    Say("this build of ovix27-cli has no reader of result.json");
    return kUsage;
#endif
}

// Parse has already put OVIX27_DB into args.db where --db was missing. The store is opened with
// the server as its shared side, so that the runs waiting on the station and their destination are
// both at hand.
int Push(const Args &args)
{
    if (args.db.empty() || !IsPostgresAddress(args.db)) {
        Say("results push needs the server: --db postgresql://... or OVIX27_DB");
        return kUsage;
    }
    StoreOptions options;
    options.shared = args.db;
    std::string error;
    OpenFailure failure = OpenFailure::kNone;
    auto store = Store::Open(options, &error, &failure);
    if (!store) {
        Say(error);
        return failure == OpenFailure::kSharedAddress ? kUsage : kStoreFailed;
    }
    // The server's own line is the error below; runs marked ABORTED are said.
    std::istringstream notice(store->TakeNotice());
    for (std::string line; std::getline(notice, line);)
        if (line.find("marked ABORTED") != std::string::npos)
            Say(line);
    // Opening can succeed without the server, so a missing shared side has to be tested apart from
    // a failed open.
    if (!store->Shared()) {
        // Not reached just now: a second try at once would only wait again.
        Say(store->Unreachable());
        return kStoreFailed;
    }
    int sent = 0;
    // sent is used after a failure too: if the push breaks off after 3 runs, those 3 are still
    // reported.
    const bool ok = store->Push(&sent, &error);
    SayStoreNotice(*store);  // report folders whose note could not be rewritten
    const std::string where = SafeAddress(args.db);
    if (!ok) {
        Say(error);
        if (sent)
            Say(std::to_string(sent) + (sent == 1 ? " run" : " runs") + " sent to " + where + " before that");
        return kStoreFailed;
    }
    Say(sent ? std::to_string(sent) + (sent == 1 ? " run" : " runs") + " sent to " + where
             : "no run waits to be sent to " + where);
    return kOk;
}

// The version is read back after migrating, so the message tells what the database now holds.
// OpenAsked has already migrated a file named by --db, which leaves nothing to apply here.
int Migrating(Database &db)
{
    std::string error;
    int applied = 0, version = 0;
    if (!Migrate(db, &error, &applied)) {
        Say(error);
        return error.find("newer than") != std::string::npos ? kUsage : kStoreFailed;
    }
    if (!ReadSchemaVersion(db, &version, &error))
        return Failed(error);
    Say(db.Describe() + ": schema version " + std::to_string(version) + " (" + std::to_string(applied) +
        (applied == 1 ? " migration" : " migrations") + " applied)");
    return kOk;
}

}  // namespace

// Split into lines first, because Say would print the line breaks of a longer notice as "\n".
void SayStoreNotice(Store &store)
{
    std::istringstream lines(store.TakeNotice());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            Say(line);
}

// Opens the station's file, joined to a server if one is named. On null the error has been said
// and *exit holds the status; on success *exit is kOk.
std::unique_ptr<Store> OpenRunStore(const std::string &db, int *exit)
{
    StoreOptions options;
    options.shared = db;
    if (options.shared.empty())
        if (const char *env = std::getenv("OVIX27_DB"))
            options.shared = env;
    // No address at all is fine and means the station's file alone. An SQLite path, which the
    // results commands accept, is refused here even when it comes from OVIX27_DB.
    if (!options.shared.empty() && !IsPostgresAddress(options.shared)) {
        Say("--db takes a PostgreSQL server's address (postgresql://... or host=... dbname=...); "
            "the station's own file is always written");
        *exit = kUsage;
        return nullptr;
    }
    std::string error;
    OpenFailure failure = OpenFailure::kNone;
    auto store = Store::Open(options, &error, &failure);
    if (!store) {
        Say(error);
        *exit = failure == OpenFailure::kSharedAddress ? kUsage : kStoreFailed;
        return nullptr;
    }
    SayStoreNotice(*store);
    *exit = kOk;
    return store;
}

int ResultsCommand(const std::vector<std::string> &argv)
{
    Args args;
    std::string error;
    // Looked for before Parse, which would refuse it as an unknown command, and only as the first
    // argument. Asked-for help goes to standard output with 0, the hint after a mistake to
    // standard error with 2.
    if (!argv.empty() && (argv[0] == "--help" || argv[0] == "-h")) {
        std::fputs(kResultsUsage, stdout);
        return kOk;
    }
    if (!Parse(argv, &args, &error)) {
        Say(error);
        std::fputs("Try \"ovix27-cli results --help\".\n", stderr);
        return kUsage;
    }
    // Has to come before OpenAsked, which for a server address opens the server alone.
    if (args.command == "push")
        return Push(args);
    Opened opened = OpenAsked(args, args.command == "migrate");
    if (!opened.Db())
        return opened.exit;
    // A reference into opened, which therefore has to live until the command is done.
    Database &db = *opened.Db();
    if (args.command == "migrate")
        return Migrating(db);
    if (args.command == "show")
        return Show(db, args);
    if (args.command == "import")
        return Import(db, args);
    // The remaining four commands differ only in their query. Parse has let no other name through,
    // so the last branch is export.
    Rows rows;
    bool ok = false;
    if (args.command == "list")
        ok = ListRuns(db, args.filter, &rows, &error);
    else if (args.command == "yield")
        ok = Yield(db, args.by, args.final, args.filter, &rows, &error);
    else if (args.command == "stats")
        ok = CheckStats(db, args.positional[0], args.filter, &rows, &error);
    else
        ok = ExportMeasurements(db, args.filter, &rows, &error);
    if (!ok)
        return Failed(error);
    // The whole text is built in memory after the query has succeeded, so a failed query leaves
    // standard output empty.
    std::string out;
    Render(rows, args.format, &out);
    return Write(out);
}

}  // namespace ovixcli
