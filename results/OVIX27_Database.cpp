/*
 * Runs SQL with bound values against an SQLite file or a PostgreSQL server and hands the rows back
 * as typed values. Two classes hidden in this file implement the shared interface; callers get one
 * only through the two open functions, which set up the connection and explain a failure in words.
 * Each class owns its connection and keeps a cache keyed by the SQL text: compiled statements for
 * SQLite, rewritten placeholder text for PostgreSQL. Failures come back as false or null with one
 * message that names the store, and the SQLite opening code reads the wording of that message to
 * decide whether to try again.
 */
#include "OVIX27_Database.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovix::results {

Value Value::Int(int64_t v)
{
    Value value;
    value.kind = Kind::kInt;
    value.i = v;
    return value;
}

Value Value::Real(double v)
{
    Value value;
    // A NaN leaves the value as constructed, which is null, so it is bound as SQL NULL and a
    // comparison never meets a NaN stored as a real.
    if (std::isnan(v))
        return value;
    value.kind = Kind::kReal;
    value.d = v;
    return value;
}

// An empty optional becomes null; a held number goes through the overload above, so an optional
// that holds NaN ends as null too.
Value Value::Real(const std::optional<double> &v) { return v ? Real(*v) : Null(); }

Value Value::Text(std::string v)
{
    Value value;
    value.kind = Kind::kText;
    value.s = std::move(v);
    return value;
}

namespace {

std::string RealText(double d)
{
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back to the same double,
    // 0.1 as "0.1", whatever the locale. That form of a double is far shorter than 64 characters,
    // so the result code is not looked at.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, result.ptr);
}

std::optional<double> ParseReal(std::string_view text)
{
    double d = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text has to be a number: "1.5" passes, while "1.5 V", an empty text and "1e999",
    // which is out of a double's range, give nullopt.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return d;
}

}  // namespace

int64_t Value::AsInt() const
{
    switch (kind) {
    case Kind::kNull: return 0;
    case Kind::kInt: return i;
    case Kind::kReal: return static_cast<int64_t>(d);
    case Kind::kText: {
        int64_t v = 0;
        // Reads only the leading integer and ignores the rest: "12ab" gives 12 and "3.9" gives 3.
        // Text without leading digits, or a number too big for 64 bits, leaves v at 0. This is
        // looser than AsReal, which wants the whole text to parse.
        std::from_chars(s.data(), s.data() + s.size(), v);
        return v;
    }
    }
    return 0;
}

double Value::AsReal() const
{
    switch (kind) {
    case Kind::kNull: return std::nan("");
    case Kind::kInt: return static_cast<double>(i);
    case Kind::kReal: return d;
    case Kind::kText: return ParseReal(s).value_or(std::nan(""));
    }
    return std::nan("");
}

std::optional<double> Value::AsOptionalReal() const
{
    // Only a null becomes nullopt. Text that is not a number still yields an optional, one holding
    // NaN, so a caller reading text columns has to check for that as well.
    if (IsNull())
        return std::nullopt;
    return AsReal();
}

std::string Value::AsText() const
{
    switch (kind) {
    case Kind::kNull: return {};
    case Kind::kInt: return std::to_string(i);
    case Kind::kReal: return RealText(d);
    case Kind::kText: return s;
    }
    return {};
}

bool Value::operator==(const Value &other) const
{
    // Kinds are compared before contents, so Int(1) and Real(1.0) differ. Two nulls are equal
    // here, unlike in SQL.
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::kNull: return true;
    case Kind::kInt: return i == other.i;
    case Kind::kReal: return d == other.d;
    case Kind::kText: return s == other.s;
    }
    return false;
}

namespace {

// Creates every missing folder above path (mode 0700 for new ones: the store
// is the user's own).
bool MakeParents(const std::string &path, std::string *error)
{
    // The search starts at 1 to step over the slash of an absolute path. "/a/b/r.sqlite" makes
    // "/a" and then "/a/b"; the last part is the file itself and is left for SQLite to create.
    // Parents come before children because mkdir makes one level at a time.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the folder " + dir + " for the results store: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Owns the connection it is given and the statements prepared on it. Statements live as long as
// the object, so running the same SQL text again skips the compile step.
class SqliteDatabase final : public Database {
public:
    SqliteDatabase(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    ~SqliteDatabase() override
    {
        // Statements go first: sqlite3_close refuses to close a connection that still has
        // unfinalized statements, and the handle would then stay open.
        for (auto &entry : statements_)
            sqlite3_finalize(entry.second);
        sqlite3_close(db_);
    }

    Engine engine() const override { return Engine::kSqlite; }
    const std::string &Describe() const override { return path_; }

    bool Exec(const std::string &sql, const std::vector<Value> &params, Rows *out, std::string *error) override
    {
        sqlite3_stmt *statement = Prepare(sql, error);
        if (!statement)
            return false;
        // A cached statement may still carry the state and values of its last run. Binding to a
        // statement that has been stepped fails until it is reset, and a reset alone keeps the old
        // bindings, hence both calls.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        // Checked before binding because SQLite treats an unbound place as NULL: with the old
        // bindings cleared, a value too few would otherwise run quietly with a NULL in it.
        if (static_cast<std::size_t>(sqlite3_bind_parameter_count(statement)) != params.size()) {
            *error = "results store " + path_ + ": a statement got " + std::to_string(params.size()) +
                     " values for " + std::to_string(sqlite3_bind_parameter_count(statement)) + " places";
            return false;
        }
        for (std::size_t k = 0; k < params.size(); ++k) {
            const Value &v = params[k];
            // SQLite counts parameters from 1, the vector from 0.
            const int at = static_cast<int>(k + 1);
            int rc = SQLITE_OK;
            switch (v.kind) {
            case Value::Kind::kNull: rc = sqlite3_bind_null(statement, at); break;
            case Value::Kind::kInt: rc = sqlite3_bind_int64(statement, at, v.i); break;
            case Value::Kind::kReal: rc = sqlite3_bind_double(statement, at, v.d); break;
            case Value::Kind::kText:
                // SQLITE_TRANSIENT makes SQLite take its own copy. The statement stays in the
                // cache with its bindings after this call, when the caller's strings may be gone.
                // The length is passed, so the text needs no terminator.
                rc = sqlite3_bind_text64(statement, at, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            if (rc != SQLITE_OK)
                return Fail(rc, error);
        }
        if (out) {
            // The result is emptied only once the statement is prepared and bound, so an earlier
            // failure leaves the caller's old contents in place. A failure while stepping can
            // leave the rows read so far; only the return value tells whether they are complete.
            out->columns.clear();
            out->rows.clear();
            const int n = sqlite3_column_count(statement);
            for (int c = 0; c < n; ++c)
                out->columns.emplace_back(sqlite3_column_name(statement, c));
        }
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                sqlite3_reset(statement);
                return Fail(rc, error);
            }
            // Rows nobody asked for are still stepped through, so the statement runs to its end
            // and an error in a later row is reported.
            if (!out)
                continue;
            Row row;
            const int n = sqlite3_column_count(statement);
            row.reserve(std::size_t(n));
            for (int c = 0; c < n; ++c) {
                // The type is that of the value stored in this row, not of the column's
                // declaration, so one column can give different kinds in different rows.
                switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER: row.push_back(Value::Int(sqlite3_column_int64(statement, c))); break;
                case SQLITE_FLOAT: row.push_back(Value::Real(sqlite3_column_double(statement, c))); break;
                case SQLITE_NULL: row.push_back(Value::Null()); break;
                default: {
                    // The text is fetched before its byte count, since the fetch may convert the
                    // value and change its length. Blobs land here too; an empty one comes back as
                    // a null pointer, which is replaced by "".
                    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, c));
                    const int bytes = sqlite3_column_bytes(statement, c);
                    row.push_back(Value::Text(std::string(text ? text : "", std::size_t(bytes))));
                }
                }
            }
            out->rows.push_back(std::move(row));
        }
        sqlite3_reset(statement);
        return true;
    }

    bool ExecScript(const std::string &sql, std::string *error) override
    {
        char *message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        if (rc == SQLITE_OK)
            return true;
        // The message is copied before it is freed, and passed on as text so that the error names
        // what the script ran into. Without a message, the general text for the code stands in.
        const std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return Fail(rc, error, text);
    }

    bool Begin(std::string *error) override { return Simple("BEGIN IMMEDIATE", error); }
    bool Commit(std::string *error) override { return Simple("COMMIT", error); }
    void Rollback() override
    {
        // SQLite can end a transaction by itself on some errors, and a rollback may also be called
        // when none is open. Autocommit is off only inside a transaction, so ROLLBACK is sent just
        // when there is something to undo.
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    bool Simple(const char *sql, std::string *error)
    {
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        return rc == SQLITE_OK || Fail(rc, error);
    }

    sqlite3_stmt *Prepare(const std::string &sql, std::string *error)
    {
        const auto found = statements_.find(sql);
        if (found != statements_.end())
            return found->second;
        sqlite3_stmt *statement = nullptr;
        // The persistent flag tells SQLite that the statement will be kept for long. Only the
        // first statement of the text is compiled; text with several belongs in ExecScript.
        const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) {
            Fail(rc, error);
            return nullptr;
        }
        // Stored only after a successful prepare, so SQL that failed, say for a table not there
        // yet, is compiled afresh next time.
        statements_.emplace(sql, statement);
        return statement;
    }

    // Turns a result code into the user's message and returns false, so callers can end with
    // "return Fail(...)". When text is empty it uses the connection's last error, so it has to be
    // called before another SQLite call replaces that.
    bool Fail(int rc, std::string *error, const std::string &text = {})
    {
        const std::string why = text.empty() ? std::string(sqlite3_errmsg(db_)) : text;
        // Extended codes are switched on when the store is opened; their low byte is the basic
        // code. SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5, which is SQLITE_BUSY, so the
        // variants share one message.
        switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            *error = "the results store " + path_ + " is locked by another program (" + why + ")";
            break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            *error = "the results store " + path_ + " cannot be written (" + why + ")";
            break;
        default: *error = "results store " + path_ + ": " + why;
        }
        return false;
    }

    sqlite3 *db_;
    std::string path_;
    std::unordered_map<std::string, sqlite3_stmt *> statements_;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string &path, std::string *error, int busyTimeoutMs)
{
    // An empty path is what DefaultStorePath gives when it finds no folder. It has to stop here,
    // because SQLite takes an empty name as a request for a temporary database that vanishes on
    // close.
    if (path.empty()) {
        *error = "no place for the results store: neither XDG_DATA_HOME nor HOME is set";
        return nullptr;
    }
    if (!MakeParents(path, error))
        return nullptr;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // A failed open usually still returns a handle, which holds the error text and must be closed.
    // The message is therefore built first; db is null only when SQLite could not allocate it.
    if (rc != SQLITE_OK) {
        *error = "cannot open the results store " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // SQLite falls back to opening a write-protected file for reading even when asked for read and
    // write. Asking now reports that at once rather than at the first write.
    if (sqlite3_db_readonly(db, "main") == 1) {
        *error = "the results store " + path + " cannot be written (the file is read-only)";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // The last connection to close still copies the write-ahead log into
    // the file and syncs both, but the log's file and its index stay (the
    // log cut to nothing): a process that stores one run does not remove
    // them and make them anew.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // From here the object owns db: the early returns below close it through the destructor and
    // must not close it themselves.
    auto database = std::make_unique<SqliteDatabase>(db, path);
    // Switching a new file to WAL takes a lock that the busy timeout does not
    // wait for (several stations opening one new file at once): wait here.
    Rows mode;
    // Tries at least once, then every 10 ms. Only the sleeps are counted, so 10000 ms allows up to
    // 1000 of them, plus whatever time the attempts take.
    for (int waited = 0;; waited += 10) {
        if (database->Exec("PRAGMA journal_mode=WAL", {}, &mode, error))
            break;
        // "is locked" is the wording SqliteDatabase::Fail uses for busy and locked codes. Changing
        // it there would end this retry after the first attempt. Other errors are not waited on.
        if (waited >= busyTimeoutMs || error->find("is locked") == std::string::npos)
            return nullptr;
        ::usleep(10000);
    }
    if (mode.rows.empty() || mode.rows[0].empty() || mode.rows[0][0].AsText() != "wal") {
        *error = "the results store " + path + " cannot be switched to write-ahead logging";
        return nullptr;
    }
    // A page cache of up to 64 MiB (taken only as used): the yield views
    // sort every run, and 100 000 of them answer in half the time.
    if (!database->ExecScript("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
                                "PRAGMA journal_size_limit=8388608;", error))
        return nullptr;
    return database;
}

namespace {

// libpq's texts span lines; the store's messages are one line each.
std::string Trimmed(std::string_view text)
{
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
            // A run of white space is only noted, and written as one space when the next visible
            // character comes. Leading space is never noted and trailing space never written: "
            // a\n\n b " becomes "a b".
            space = !line.empty();
            continue;
        }
        if (space)
            line += ' ';
        space = false;
        line += c;
    }
    return line;
}

// Owns the connection and closes it on destruction. The shown text is the address as prepared for
// messages, not the one used to connect.
class PostgresDatabase final : public Database {
public:
    PostgresDatabase(PGconn *conn, std::string shown) : conn_(conn), shown_(std::move(shown)) {}
    ~PostgresDatabase() override { PQfinish(conn_); }

    Engine engine() const override { return Engine::kPostgres; }
    const std::string &Describe() const override { return shown_; }

    bool Exec(const std::string &sql, const std::vector<Value> &params, Rows *out, std::string *error) override
    {
        const std::string &text = Numbered(sql);
        // Holds the texts that values points into until the query has been sent. It gets its full
        // size up front, since growing it could move the strings and leave stale pointers.
        std::vector<std::string> storage(params.size());
        // A pointer left null is how libpq is told SQL NULL, which keeps a null apart from an
        // empty text.
        std::vector<const char *> values(params.size(), nullptr);
        for (std::size_t k = 0; k < params.size(); ++k) {
            if (params[k].IsNull())
                continue;
            storage[k] = params[k].AsText();
            values[k] = storage[k].c_str();
        }
        // No parameter types are given, so the server infers them from the statement. The values
        // go out as text, and the final 0 asks for text results, which the loop below parses.
        PGresult *result = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                                        values.data(), nullptr, nullptr, 0);
        // A null result, as when memory runs out, is reported by libpq as a fatal error, so it
        // takes the failure path too.
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            Fail(result, error);
            PQclear(result);
            return false;
        }
        if (out) {
            out->columns.clear();
            out->rows.clear();
            const int columns = PQnfields(result);
            std::vector<Oid> types;
            for (int c = 0; c < columns; ++c) {
                out->columns.emplace_back(PQfname(result, c));
                types.push_back(PQftype(result, c));
            }
            const int n = PQntuples(result);
            out->rows.reserve(std::size_t(n));
            for (int r = 0; r < n; ++r) {
                Row row;
                row.reserve(std::size_t(columns));
                for (int c = 0; c < columns; ++c) {
                    // Asked first because PQgetvalue gives an empty string for a null, which could
                    // not be told from an empty text.
                    if (PQgetisnull(result, r, c)) {
                        row.push_back(Value::Null());
                        continue;
                    }
                    // Only a view into the result's memory; the values pushed below hold their own
                    // copies, so the result can be cleared after the loop.
                    const std::string_view v(PQgetvalue(result, r, c), std::size_t(PQgetlength(result, r, c)));
                    switch (types[std::size_t(c)]) {
                    case 20:  // int8
                    case 21:  // int2
                    case 23: {  // int4
                        int64_t i = 0;
                        std::from_chars(v.data(), v.data() + v.size(), i);
                        row.push_back(Value::Int(i));
                        break;
                    }
                    // Text results spell booleans "t" and "f". They become 1 and 0, the integers
                    // SQLite uses for truth values, so callers see the same kind from both
                    // engines.
                    case 16: row.push_back(Value::Int(v == "t" ? 1 : 0)); break;  // bool
                    case 700:   // float4
                    case 701:   // float8
                    case 1700:  // numeric
                        // A numeric is narrowed to a double, so digits beyond its precision are
                        // lost. The server's "NaN" parses as NaN, which Value::Real turns into
                        // null.
                        row.push_back(Value::Real(ParseReal(v).value_or(std::nan(""))));
                        break;
                    default: row.push_back(Value::Text(std::string(v)));
                    }
                }
                out->rows.push_back(std::move(row));
            }
        }
        PQclear(result);
        return true;
    }

    bool ExecScript(const std::string &sql, std::string *error) override
    {
        PGresult *result = PQexec(conn_, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok)
            Fail(result, error);
        PQclear(result);
        return ok;
    }

    bool Begin(std::string *error) override { return ExecScript("BEGIN", error); }
    bool Commit(std::string *error) override { return ExecScript("COMMIT", error); }
    void Rollback() override
    {
        // Nothing is sent on a lost connection or outside a transaction, where the server would
        // only warn. A transaction that has failed is not idle and still needs the ROLLBACK.
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
            PQclear(PQexec(conn_, "ROLLBACK"));
    }

private:
    // '?' outside quotes becomes $1, $2, ... (PostgreSQL's placeholders).
    const std::string &Numbered(const std::string &sql)
    {
        const auto found = numbered_.find(sql);
        if (found != numbered_.end())
            return found->second;
        std::string text;
        int n = 0;
        char quote = 0;
        for (const char c : sql) {
            // Inside quotes everything is copied until the same quote returns: "a=? AND b='?'"
            // becomes "a=$1 AND b='?'". A doubled quote closes and reopens at once, so 'it''s'
            // needs no special case.
            if (quote) {
                if (c == quote)
                    quote = 0;
                text += c;
            } else if (c == '\'' || c == '"') {
                quote = c;
                text += c;
            } else if (c == '?') {
                text += '$' + std::to_string(++n);
            } else {
                text += c;
            }
        }
        // References to elements of an unordered_map survive later insertions, so the returned
        // text stays valid as the cache grows.
        return numbered_.emplace(sql, std::move(text)).first->second;
    }

    void Fail(const PGresult *result, std::string *error)
    {
        // The result's own message comes first, the connection's when there is none. The result
        // must not be cleared before this call.
        std::string why = Trimmed(result ? PQresultErrorMessage(result) : "");
        if (why.empty())
            why = Trimmed(PQerrorMessage(conn_));
        if (PQstatus(conn_) != CONNECTION_OK)
            *error = "the results server " + shown_ + " was lost: " + why;
        else
            *error = "results server " + shown_ + ": " + why;
    }

    PGconn *conn_;
    std::string shown_;
    std::unordered_map<std::string, std::string> numbered_;
};

// Stands in for libpq's default processor, which prints the server's notices to stderr.
void IgnoreNotice(void *, const char *) {}

// How long reaching a server may take when its address names no
// connect_timeout: one wait for the whole connect, every host and address
// of it together.
constexpr int kConnectSeconds = 5;

// connect_timeout as libpq reads it: a whole number, spaces around it
// allowed. false when it is not one.
bool ReadSeconds(const char *text, int *seconds)
{
    // strtol reports overflow through errno and does not clear it on success, so an old ERANGE
    // would otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' || *end == '\v')
        ++end;
    *seconds = static_cast<int>(value);
    return *end == '\0';
}

// The address's connect_timeout, "" when it names none.
std::string TimeoutText(const std::string &address)
{
    // Parsing the text alone fills in no defaults: settings the address does not name have a null
    // val. An address that cannot be read gives a null list, which the loop passes over.
    PQconninfoOption *options = PQconninfoParse(address.c_str(), nullptr);
    std::string text;
    for (const PQconninfoOption *o = options; o && o->keyword; ++o)
        if (o->val && *o->val && std::strcmp(o->keyword, "connect_timeout") == 0)
            text = o->val;
    PQconninfoFree(options);
    return text;
}

// The seconds a connect may wait: the address's connect_timeout, else
// kConnectSeconds; 0 for no limit (a connect_timeout of 0 or less, as
// libpq has it).
int ConnectSeconds(const std::string &address)
{
    const std::string text = TimeoutText(address);
    int seconds = kConnectSeconds;
    // ReadSeconds stores the number before it checks what follows, so "7s" returns false with 7
    // already written; the default has to be set again.
    if (!text.empty() && !ReadSeconds(text.c_str(), &seconds))
        seconds = kConnectSeconds;
    return seconds > 0 ? seconds : 0;
}

// The whole address travels as dbname, which libpq expands when asked to. Later keywords win over
// earlier ones, so the name and encoding here override those in the address.
const char *const kConnectKeywords[] = {"dbname", "application_name", "client_encoding", nullptr};

std::vector<const char *> ConnectValues(const std::string &address)
{
    // Pairs by position with kConnectKeywords, so the two must change together. The first entry
    // points into address, which has to outlive the vector.
    return {address.c_str(), "ovix27", "UTF8", nullptr};
}

// Drives a connect begun with PQconnectStartParams until libpq has its
// answer or seconds (0: no limit) have gone by. false when the time ran
// out first; *left: the whole seconds still left then (at least libpq's
// least connect_timeout, 2).
bool FinishConnect(PGconn *conn, int seconds, int *left)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    // libpq asks that a new connect be treated as if the last poll had said "writing", so the
    // first wait is for the socket to become writable.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    *left = seconds;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        // The socket may change from one host or address to the next.
        pollfd wait{PQsocket(conn), short(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (wait.fd < 0)
            break;
        int ms = -1;
        if (seconds > 0) {
            // Worked out anew each round from one fixed deadline, so several hosts, or a wait cut
            // short by a signal, do not lengthen the total. Less than a millisecond left counts as
            // none.
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (rest <= 0)
                return false;
            ms = static_cast<int>(rest);
        }
        const int ready = ::poll(&wait, 1, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;
        state = PQconnectPoll(conn);
    }
    if (seconds > 0) {
        // Adds one to the truncated seconds so that a part counts as a whole: 3.4 s left gives 4,
        // and 0.2 s gives 1, raised to 2.
        const auto rest = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count() + 1;
        *left = static_cast<int>(std::max<int64_t>(2, rest));
    }
    return true;
}

// libpq's words for a connect that got no answer in time, naming where it
// waited last.
std::string TimedOut(PGconn *conn)
{
    // libpq names each host as it tries it ("connection to server at ...
    // failed: "): the reason follows that.
    const std::string_view said = PQerrorMessage(conn);
    const std::string before = Trimmed(said);
    // Tested on the raw message because Trimmed drops the final space. When libpq has already
    // named the host, only the reason is missing; otherwise the place is spelled out below.
    if (said.size() >= 8 && said.substr(said.size() - 8) == "failed: ")
        return before + " timeout expired";
    const char *host = PQhost(conn);
    const char *port = PQport(conn);
    const std::string h = host ? host : "";
    const std::string p = port && *port ? port : "5432";
    // A host that starts with a slash is a folder of Unix sockets: "/tmp/x" with port 5433 is
    // shown as "/tmp/x/.s.PGSQL.5433".
    const std::string where = !h.empty() && h[0] == '/' ? "on socket \"" + h + "/.s.PGSQL." + p + "\""
                                                         : "at \"" + h + "\", port " + p;
    return (before.empty() ? "" : before + " ") + "connection to server " + where + " failed: timeout expired";
}


}  // namespace

bool IsPostgresAddress(std::string_view address)
{
    // rfind from position 0 can match only at the start, so this is a prefix test that does not
    // search the whole text.
    return address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0 ||
           address.find('=') != std::string_view::npos;
}

std::string SafeAddress(const std::string &address)
{
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(address.c_str(), &message);
    PQfreemem(message);
    if (!options)
        return "(an address that cannot be read)";
    std::string shown;
    for (const PQconninfoOption *o = options; o->keyword; ++o) {
        if (!o->val || !*o->val || std::strcmp(o->keyword, "password") == 0)
            continue;
        std::string value;
        for (const char *c = o->val; *c; ++c) {
            // As a plain signed char, the bytes of UTF-8 letters would be negative and pass for
            // control characters; unsigned, they are kept as they are.
            const unsigned char u = static_cast<unsigned char>(*c);
            if (u < 0x20 || u == 0x7f)
                value += '?';
            else if (*c == '\'' || *c == '\\')
                value += std::string("\\") + *c;
            else
                value += *c;
        }
        if (value.find(' ') != std::string::npos || value.empty())
            value = "'" + value + "'";
        shown += (shown.empty() ? "" : " ") + std::string(o->keyword) + "=" + value;
    }
    PQconninfoFree(options);
    return shown.empty() ? std::string("(the default server)") : shown;
}

std::string AddressProblem(const std::string &address)
{
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(address.c_str(), &message);
    if (!options) {
        // The reason is copied out before the message it points to is freed.
        const std::string why = "cannot read the results server's address: " +
                                Trimmed(message ? message : "out of memory");
        PQfreemem(message);
        return why;
    }
    bool password = false;
    for (const PQconninfoOption *o = options; o->keyword; ++o)
        if (o->val && *o->val && std::strcmp(o->keyword, "password") == 0)
            password = true;
    PQconninfoFree(options);
    int seconds = 0;
    if (const std::string timeout = TimeoutText(address); !timeout.empty() && !ReadSeconds(timeout.c_str(), &seconds))
        return "cannot read the results server's address: connect_timeout takes a whole number of seconds";
    if (password)
        return "the address of the results server " + SafeAddress(address) +
               " holds a password: give it in the password file (~/.pgpass) or PGPASSWORD instead";
    return {};
}

std::unique_ptr<Database> OpenPostgres(const std::string &address, ConnectOutcome *outcome, std::string *error)
{
    // Settled before any connect, so an address that cannot be read, has a bad timeout or holds a
    // password never reaches the network.
    if (std::string problem = AddressProblem(address); !problem.empty()) {
        *outcome = ConnectOutcome::kBadAddress;
        *error = std::move(problem);
        return nullptr;
    }
    const std::string shown = SafeAddress(address);
    const int limit = ConnectSeconds(address);
    // Only starts the connect and returns without waiting for the server; FinishConnect does the
    // waiting. The final 1 asks libpq to expand the address given as dbname.
    PGconn *conn = PQconnectStartParams(kConnectKeywords, ConnectValues(address).data(), 1);
    if (!conn) {
        *outcome = ConnectOutcome::kUnreachable;
        *error = "cannot reach the results server " + shown + ": out of memory";
        return nullptr;
    }
    int left = 0;
    const bool decided = FinishConnect(conn, limit, &left);
    if (PQstatus(conn) != CONNECTION_OK) {
        if (!decided) {
            // No answer within the whole wait: nothing was refused, so no
            // second try is needed to tell.
            *outcome = ConnectOutcome::kUnreachable;
            *error = "cannot reach the results server " + shown + ": " + TimedOut(conn);
            PQfinish(conn);
            return nullptr;
        }
        // Copied before PQfinish, which frees the message along with the connection.
        const std::string why = Trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        // Whether the server answered and refused, or no server was there
        // to answer: libpq's ping says, within what is left of the wait.
        const char *const keywords[] = {"dbname", "application_name", "client_encoding", "connect_timeout", nullptr};
        const std::string rest = std::to_string(left);
        std::vector<const char *> values = ConnectValues(address);
        // The remaining seconds go in ahead of the closing null, to line up with connect_timeout
        // in keywords. Coming after the address, they override its own timeout. With no limit
        // neither is added, and the shorter keyword list is used.
        if (limit > 0)
            values.insert(values.end() - 1, rest.c_str());
        // The ping needs no valid login, so it tells a server that is there from one that is not.
        // A server that answers, even one still starting up, counts as having refused.
        const PGPing ping = PQpingParams(limit > 0 ? keywords : kConnectKeywords, values.data(), 1);
        if (ping == PQPING_NO_RESPONSE) {
            *outcome = ConnectOutcome::kUnreachable;
            *error = "cannot reach the results server " + shown + ": " + why;
        } else if (ping == PQPING_NO_ATTEMPT) {
            *outcome = ConnectOutcome::kBadAddress;
            *error = "cannot use the results server's address " + shown + ": " + why;
        } else {
            *outcome = ConnectOutcome::kRefused;
            *error = "the results server " + shown + " refused the connection: " + why;
        }
        return nullptr;
    }
    PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
    *outcome = ConnectOutcome::kConnected;
    return std::make_unique<PostgresDatabase>(conn, shown);
}

std::string DefaultStorePath()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and HOME is used instead. No
    // folder is made here; OpenSqlite does that.
    if (data && data[0] == '/')
        return std::string(data) + "/ovix27/results.sqlite";
    const char *home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/share/ovix27/results.sqlite";
    return {};
}

}  // namespace ovix::results
