// The results store: every plan run kept in the station's SQLite file as it
// goes (a step's rows committed when the step ends), and each ended run sent
// whole to a shared PostgreSQL server when one is named. A run that cannot
// be sent waits in the station's store, marked to send, until a later run or
// Push sends it. The runner calls BeginRun, SaveStep after each step and
// EndRun; the CLI's results commands use the same store. No Qt.
#pragma once

#include "OVIX27_Database.h"
#include "OVIX27_Result.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ovix::results {

struct StoreOptions {
    std::string stationPath;  // the station's SQLite file; "" for DefaultStorePath()
    std::string shared;       // a PostgreSQL address; "" for none
    int busyTimeoutMs = kBusyTimeoutMs;
};

// Why Open failed: the CLI's exit status follows it.
enum class OpenFailure {
    kNone,
    kStation,        // the station's store cannot be opened or migrated
    kSharedAddress,  // the shared server's address is malformed, holds a password, or the login was refused
};

// Who writes a run: a run left INCOMPLETE is ABORTED once its writer is gone.
struct Writer {
    std::string host;
    std::string bootId;
    int64_t pid = 0;
    int64_t start = 0;  // the process's start time in clock ticks since boot
    static Writer ThisProcess();
    // The process still runs (same host, same boot, same pid and start).
    bool Alive() const;
};

// The note a run's report folder gets once the station's store has the run
// (EndRun) and again once the shared server has it (Push): the run's UUID,
// the station's store, the line's server without any password, and "sent"
// with the time or "waiting to be sent (ovix27-cli results push)". Not one
// of the run's attachments.
constexpr const char *kStoredNote = "stored.txt";

// Where a run is stored, as its report folder's note says it.
struct StoredPlace {
    std::string uuid;
    std::string station;  // the station's store; "" for none (a run imported into the server only)
    std::string server;   // the line server's address as safe to show; "" for none named
    std::string sentAt;   // when the server got the run; "" while it waits
};
// Writes kStoredNote into reportDir, which must be a full path, replacing
// the note there. false with *error, said for the operator, when it cannot.
bool WriteStoredNote(const std::string &reportDir, const StoredPlace &place, std::string *error);

class Store {
public:
    ~Store();
    static std::unique_ptr<Store> Open(const StoreOptions &options, std::string *error,
                                       OpenFailure *failure = nullptr);

    Database &Station() { return *station_; }
    // The shared server while reached; null when none is named or it cannot be reached.
    Database *Shared() { return shared_.get(); }
    bool SharedNamed() const { return !options_.shared.empty(); }
    // Why the shared server could not be reached at the last try; "" when
    // it was, or none is named.
    const std::string &Unreachable() const { return unreachable_; }
    // Lines the operator should read (the server cannot be reached or was
    // lost, runs marked ABORTED), since the last call; then empties them.
    std::string TakeNotice();

    bool BeginRun(const plan::PlanRun &run, std::string *error);
    bool SaveStep(const plan::PlanRun &run, std::size_t step, std::string *error);
    // The run whole (its final verdict, every step, the report's files with
    // their SHA-256), then sent to the shared server with every run waiting,
    // and the note of where it is stored written into its report folder.
    // false only when the station's store could not take it; a server that
    // cannot take it leaves a notice and the run waiting; a note that cannot
    // be written leaves a notice.
    bool EndRun(const plan::PlanRun &run, std::string *error);

    // Sends every ended run marked to send to the shared server, each whole
    // in one transaction, and rewrites the note in each one's report folder
    // (a folder that is gone or cannot be written leaves a notice). false
    // with *error when none is named or reached or a run could not go;
    // *sent: how many went.
    bool Push(int *sent, std::string *error);

    // Marks ABORTED (at the time of its last step) every run of this host
    // left INCOMPLETE by a process that is gone. *marked: how many.
    bool MarkAbandoned(int *marked, std::string *error);

private:
    explicit Store(StoreOptions options) : options_(std::move(options)) {}
    // false with *error when the server refuses (or its schema does not
    // fit); true with *unreachable saying why when it cannot be reached.
    bool Reach(std::string *unreachable, std::string *error, OpenFailure *failure);
    void Note(const std::string &line);
    // Sends what waits at the end of a run; a server away leaves a notice.
    void SendAtEnd();
    // Writes kStoredNote into reportDir ("" : none); sentAt "" for a run
    // that waits or a station without a server.
    void WriteStoredNote(const std::string &uuid, const std::string &reportDir, const std::string &sentAt);

    StoreOptions options_;
    // The run being written and which of its steps SaveStep has kept: EndRun
    // writes only the rest.
    std::string current_;
    std::vector<bool> saved_;
    std::unique_ptr<Database> station_;
    std::unique_ptr<Database> shared_;
    Writer writer_;
    std::string notice_;
    std::string unreachable_;
    bool awaySaid_ = false;  // the server's absence has been said
};

// Writes a whole run into db in one transaction, replacing any earlier copy
// of it (the same UUID). toSend marks it for the shared server. *existed
// (may be null): a run of that UUID was there before.
bool SaveWholeRun(Database &db, const plan::PlanRun &run, const Writer &writer, bool toSend, bool *existed,
                  std::string *error);

// Copies one run, as it stands in from, into to in one transaction (an
// insert or an update by its UUID), its to-send mark cleared.
bool CopyRun(Database &from, Database &to, const std::string &uuid, std::string *error);

// "2026-12-24T18:10:11.123456Z": the form every time in the store has.
std::string TimeText(std::chrono::system_clock::time_point time);

}  // namespace ovix::results
