// The results store of the window's plan runs, on a thread of its own: the
// station's SQLite file (its busy timeout) and a line's PostgreSQL server
// (its connect) can take seconds, and the window thread never waits for
// them. Each call queues its work in order and returns at once; what comes
// of it arrives as a signal on the window thread. The runs go in exactly as
// the command line's do: BeginRun, SaveStep as each step ends, EndRun, and
// the shared server when an address was given. Qt and the results store.
#pragma once

#include "OVIX27_PlanView.h"
#include "OVIX27_Result.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <vector>

class QThread;

namespace ovix::results {
class Store;
}

class OVIX27_RunStore : public QObject
{
    Q_OBJECT

public:
    struct Opened {
        int request = 0;
        bool refused = false;  // the server's address or login was refused: no run may go
        QString problem;       // the station's store cannot be opened (the run is kept in its folder only), or the refusal
        QString notice;        // the store's lines to read (the server cannot be reached, runs marked ABORTED)
    };
    struct Ended {
        bool kept = false;   // in the station's store
        bool waits = false;  // a server is named and the run waits to be sent to it
        QString problem;     // why the station's store could not take it
        QString notice;
        QString station;     // where it went, safe to show
        QString shared;
    };
    struct Recent {
        int request = 0;
        std::vector<OVIX27_PlanView::RecentRun> runs;
        QString problem;
        QString notice;  // the store's lines when it was opened for this
    };
    // Whose runs: the unit's serial when given, else the station's crate and slot.
    struct Key {
        QString serial;
        QString station;
        QString crate;
        int slot = 0;
    };
    static constexpr int kRecentRuns = 20;
    // How long the end waits for work still queued (a run's end, its send)
    // before the program goes on closing.
    static constexpr int kFinishMs = 12000;

    explicit OVIX27_RunStore(QObject *parent = nullptr);
    // Lets the queued work finish, waiting at most kFinishMs.
    ~OVIX27_RunStore() override;

    // A store for the next run: the station's file, and the server at
    // address ("" for none). Answers with OpenAnswered carrying request.
    void Open(const QString &address, int request);
    void BeginRun(const ovix::plan::PlanRun &run);
    void SaveStep(const ovix::plan::PlanRun &run, std::size_t step);
    // Answers with RunEnded.
    void EndRun(const ovix::plan::PlanRun &run);
    // Answers with RecentFound carrying request.
    void FindRecent(const Key &key, int request);

    // Why an address for the shared server cannot be used ("" when it can
    // be tried), without reaching it; *shown without any password.
    static QString AddressProblem(const QString &address, QString *shown);

signals:
    void OpenAnswered(const OVIX27_RunStore::Opened &answer);
    // BeginRun or SaveStep could not write; said once a run.
    void WriteFailed(const QString &problem);
    void RunEnded(const OVIX27_RunStore::Ended &answer);
    void RecentFound(const OVIX27_RunStore::Recent &answer);

private:
    QThread *thread = nullptr;
    QObject *worker = nullptr;  // lives on thread; the store is its own
};

Q_DECLARE_METATYPE(OVIX27_RunStore::Opened)
Q_DECLARE_METATYPE(OVIX27_RunStore::Ended)
Q_DECLARE_METATYPE(OVIX27_RunStore::Recent)
