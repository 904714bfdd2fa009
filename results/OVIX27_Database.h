// One connection to a results database, SQLite or PostgreSQL, behind one
// small interface: statements with '?' placeholders and typed values, every
// value a bound parameter (sqlite3_bind_*, PQexecParams), transactions, and
// rows read back with their types. The store and the queries speak only
// through it, so both engines run the same SQL. No Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::results {

// A bound parameter or a value read back. A NaN is kept as no value.
struct Value {
    enum class Kind { kNull, kInt, kReal, kText };
    Kind kind = Kind::kNull;
    int64_t i = 0;
    double d = 0;
    std::string s;

    static Value Null() { return {}; }
    static Value Int(int64_t v);
    static Value Real(double v);  // NaN: Null
    static Value Real(const std::optional<double> &v);
    static Value Text(std::string v);

    bool IsNull() const { return kind == Kind::kNull; }
    int64_t AsInt() const;         // 0 for null, a real truncated, a text parsed
    double AsReal() const;         // NaN for null
    std::string AsText() const;    // "" for null; numbers in the shortest form that reads back
    std::optional<double> AsOptionalReal() const;
    bool operator==(const Value &other) const;
};

using Row = std::vector<Value>;

struct Rows {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

enum class Engine { kSqlite, kPostgres };

class Database {
public:
    virtual ~Database() = default;
    virtual Engine engine() const = 0;
    // The file, or the server's address with any password left out: safe to show.
    virtual const std::string &Describe() const = 0;
    // One statement with '?' placeholders, one parameter each. *out (may be
    // null) receives the rows. false with *error naming the database and the
    // engine's text.
    virtual bool Exec(const std::string &sql, const std::vector<Value> &params, Rows *out, std::string *error) = 0;
    // Several statements without parameters (the schema's migrations).
    virtual bool ExecScript(const std::string &sql, std::string *error) = 0;
    // A write transaction: BEGIN IMMEDIATE on SQLite (it waits for the write
    // lock up to the busy timeout), BEGIN on PostgreSQL.
    virtual bool Begin(std::string *error) = 0;
    virtual bool Commit(std::string *error) = 0;
    virtual void Rollback() = 0;
};

// Opens (creating folders and file) the SQLite file at path: WAL, foreign
// keys, and a write that finds the file locked waits up to busyTimeoutMs.
// null with *error naming the file and why.
constexpr int kBusyTimeoutMs = 10000;
std::unique_ptr<Database> OpenSqlite(const std::string &path, std::string *error, int busyTimeoutMs = kBusyTimeoutMs);

// How reaching a PostgreSQL server went.
enum class ConnectOutcome {
    kConnected,
    kBadAddress,    // the address cannot be read, or it holds a password
    kRefused,       // the server answered and refused (login, database)
    kUnreachable,   // no answer from the server
};
// One wait for the whole connect, every host of the address together: 5 s,
// or the address's connect_timeout (0 or less: no limit). No answer in that
// time is kUnreachable at once; only a connect that fails sooner is followed
// by libpq's ping, to tell a server that refused from none.
std::unique_ptr<Database> OpenPostgres(const std::string &address, ConnectOutcome *outcome, std::string *error);

// Whether an address names a PostgreSQL server ("postgresql://", "postgres://"
// or libpq's "key=value" form) rather than an SQLite file.
bool IsPostgresAddress(std::string_view address);
// A PostgreSQL address as safe to show: its settings without any password,
// "host=/tmp/x port=5433 dbname=results user=line". An address that cannot be
// read is shown as "(an address that cannot be read)".
std::string SafeAddress(const std::string &address);
// Why a PostgreSQL address cannot be used, without reaching the server: it
// cannot be read, or it holds a password. "" when it can be tried.
std::string AddressProblem(const std::string &address);

// The station's own store: $XDG_DATA_HOME/ovix27/results.sqlite, or
// ~/.local/share/ovix27/results.sqlite. "" when neither XDG_DATA_HOME nor
// HOME is set.
std::string DefaultStorePath();

// A transaction that rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Database &db) : db_(db) {}
    ~Transaction()
    {
        if (open_)
            db_.Rollback();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    bool Begin(std::string *error) { return open_ = db_.Begin(error); }
    bool Commit(std::string *error)
    {
        open_ = false;
        if (db_.Commit(error))
            return true;
        db_.Rollback();
        return false;
    }

private:
    Database &db_;
    bool open_ = false;
};

}  // namespace ovix::results
