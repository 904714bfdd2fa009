/*
 * Work on the results store is handed from the window thread to a worker object that lives on a
 * second thread and owns the store. Each public call copies its arguments into a job and queues
 * it, so jobs run one at a time in the order of the calls. Answers travel back as queued signals,
 * with a request number where the caller has to match them. Open comes before a run's BeginRun,
 * SaveStep and EndRun, which all use the store it left behind. When opening failed, the first two
 * do nothing and EndRun reports the reason.
 */
#include "OVIX27_RunStore.h"

#include "OVIX27_Database.h"
#include "OVIX27_Queries.h"
#include "OVIX27_Store.h"

#include <QDeadlineTimer>
#include <QThread>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace results = ovix::results;

namespace {

QString Utf8(const std::string &text) { return QString::fromStdString(text); }

// The store's lines without the last line break.
QString NoticeText(results::Store &store)
{
    return Utf8(store.TakeNotice()).trimmed();
}

}  // namespace

// Owns the store; lives on the store's thread, and every member is touched
// only there. Its signals reach the window thread queued.
class OVIX27_RunStoreWorker : public QObject
{
    Q_OBJECT

public:
    void Open(const std::string &address, int request)
    {
        // The previous store is released before the next is opened, so the worker never holds two
        // at once, and a failed open leaves none rather than the old one.
        store.reset();
        openProblem.clear();
        results::StoreOptions options;
        options.shared = address;
        std::string error;
        results::OpenFailure failure = results::OpenFailure::kNone;
        store = results::Store::Open(options, &error, &failure);
        OVIX27_RunStore::Opened answer;
        answer.request = request;
        if (!store) {
            // Only a failure of the shared address counts as a refusal; any other failure sets the
            // problem text alone, and the caller can tell the two apart.
            answer.refused = failure == results::OpenFailure::kSharedAddress;
            answer.problem = Utf8(error);
            openProblem = error;
        } else {
            answer.notice = NoticeText(*store);
        }
        emit OpenAnswered(answer);
    }

    void BeginRun(const ovix::plan::PlanRun &run)
    {
        // Cleared ahead of the store check, so each run can report its first write failure anew.
        writeSaid = false;
        if (!store)
            return;
        std::string error;
        if (!store->BeginRun(run, &error))
            SayWriteFailed(error);
    }

    void SaveStep(const ovix::plan::PlanRun &run, std::size_t step)
    {
        if (!store)
            return;
        std::string error;
        if (!store->SaveStep(run, step, &error))
            SayWriteFailed(error);
    }

    // Emits exactly one RunEnded on either path, so the caller can wait for it even when nothing
    // was stored.
    void EndRun(const ovix::plan::PlanRun &run)
    {
        OVIX27_RunStore::Ended answer;
        if (!store) {
            answer.problem = Utf8(openProblem.empty() ? "the results store is not open" : openProblem);
            emit RunEnded(answer);
            return;
        }
        std::string error;
        answer.kept = store->EndRun(run, &error);
        answer.problem = Utf8(error);
        answer.notice = NoticeText(*store);
        answer.station = Utf8(store->Station().Describe());
        // True only for a run kept at the station while a server is named but not connected; if
        // the station's write failed, nothing waits.
        answer.waits = answer.kept && store->SharedNamed() && !store->Shared();
        if (store->Shared())
            answer.shared = Utf8(store->Shared()->Describe());
        emit RunEnded(answer);
    }

    void FindRecent(const results::UnitOrSlot &asked, int request)
    {
        OVIX27_RunStore::Recent answer;
        answer.request = request;
        std::string error;
        // A store opened here stays in the member and serves later calls until Open replaces it.
        if (!store) {
            // Before any run, or after one whose store could not be opened:
            // the station's own store, read only for this.
            store = results::Store::Open({}, &error);
            if (store)
                answer.notice = NoticeText(*store);
        }
        results::Rows rows;
        // The null test must come first, as Station() needs a store; when opening failed, the
        // error text from that attempt is the one reported.
        if (!store || !results::RecentRuns(store->Station(), asked, &rows, &error)) {
            answer.problem = Utf8(error);
            emit RecentFound(answer);
            return;
        }
        // Columns are read by position, so these indexes must follow the column order of
        // RecentRuns; column 5 is not used here.
        for (const results::Row &row : rows.rows) {
            OVIX27_PlanView::RecentRun run;
            run.uuid = Utf8(row[0].AsText());
            run.started = QDateTime::fromString(Utf8(row[1].AsText()), Qt::ISODateWithMs);
            // A verdict name that is not recognised is listed as incomplete instead of dropping
            // the run.
            run.verdict = ovix::plan::VerdictFromName(row[2].AsText()).value_or(ovix::plan::Verdict::kIncomplete);
            run.plan = Utf8(row[3].AsText());
            run.version = Utf8(row[4].AsText());
            // The folder is decoded with the system's local encoding, unlike the other columns,
            // which are taken as UTF-8.
            run.reportDir = QString::fromLocal8Bit(row[6].AsText().c_str());
            answer.runs.push_back(std::move(run));
        }
        emit RecentFound(answer);
    }

signals:
    void OpenAnswered(const OVIX27_RunStore::Opened &answer);
    void WriteFailed(const QString &problem);
    void RunEnded(const OVIX27_RunStore::Ended &answer);
    void RecentFound(const OVIX27_RunStore::Recent &answer);

private:
    void SayWriteFailed(const std::string &error)
    {
        if (writeSaid)
            return;
        writeSaid = true;
        emit WriteFailed(Utf8(error));
    }

    std::unique_ptr<results::Store> store;
    // Kept from a failed Open so that EndRun can give the cause later.
    std::string openProblem;
    bool writeSaid = false;
};

namespace {

// The cast holds because the constructor puts nothing but an OVIX27_RunStoreWorker in the worker
// member. The job is stored inside the queued call, so it must own what it captures: a reference
// to a caller's local would dangle by the time it runs.
template <typename Job>
void Post(QObject *worker, Job &&job)
{
    QMetaObject::invokeMethod(
        worker, [w = static_cast<OVIX27_RunStoreWorker *>(worker), job = std::forward<Job>(job)] { job(*w); },
        Qt::QueuedConnection);
}

}  // namespace

OVIX27_RunStore::OVIX27_RunStore(QObject *parent) : QObject(parent)
{
    // A queued signal copies its arguments through Qt's meta-type system, which has to know these
    // three structs.
    qRegisterMetaType<OVIX27_RunStore::Opened>();
    qRegisterMetaType<OVIX27_RunStore::Ended>();
    qRegisterMetaType<OVIX27_RunStore::Recent>();
    // Created without a parent, because Qt does not move an object that has one to another thread.
    auto *w = new OVIX27_RunStoreWorker;
    worker = w;
    thread = new QThread;
    thread->setObjectName(QStringLiteral("ResultsStore"));
    w->moveToThread(thread);
    connect(w, &OVIX27_RunStoreWorker::OpenAnswered, this, &OVIX27_RunStore::OpenAnswered, Qt::QueuedConnection);
    connect(w, &OVIX27_RunStoreWorker::WriteFailed, this, &OVIX27_RunStore::WriteFailed,
            Qt::QueuedConnection);
    connect(w, &OVIX27_RunStoreWorker::RunEnded, this, &OVIX27_RunStore::RunEnded, Qt::QueuedConnection);
    connect(w, &OVIX27_RunStoreWorker::RecentFound, this, &OVIX27_RunStore::RecentFound, Qt::QueuedConnection);
    thread->start();
}

OVIX27_RunStore::~OVIX27_RunStore()
{
    // The thread ends after the work queued before this; no answer comes
    // back any more.
    QObject::disconnect(worker, nullptr, this, nullptr);
    // The pointer is copied because the queued call may run after a timed-out wait, when this
    // object no longer exists.
    QThread *t = thread;
    QMetaObject::invokeMethod(worker, [t] { t->quit(); }, Qt::QueuedConnection);
    // Both are deleted only once the thread has ended; destroying a QThread that still runs would
    // abort the program.
    if (thread->wait(QDeadlineTimer(kFinishMs))) {
        delete worker;
        delete thread;
        return;
    }
    // Still at work (a server that takes no answer): left to end with the
    // program rather than holding the window's close any longer.
}

void OVIX27_RunStore::Open(const QString &address, int request)
{
    Post(worker, [address = address.toStdString(), request](OVIX27_RunStoreWorker &w) { w.Open(address, request); });
}

void OVIX27_RunStore::BeginRun(const ovix::plan::PlanRun &run)
{
    // The record is captured by value, so the window may go on changing its own while the job
    // waits.
    Post(worker, [run](OVIX27_RunStoreWorker &w) { w.BeginRun(run); });
}

void OVIX27_RunStore::SaveStep(const ovix::plan::PlanRun &run, std::size_t step)
{
    Post(worker, [run, step](OVIX27_RunStoreWorker &w) { w.SaveStep(run, step); });
}

void OVIX27_RunStore::EndRun(const ovix::plan::PlanRun &run)
{
    Post(worker, [run](OVIX27_RunStoreWorker &w) { w.EndRun(run); });
}

void OVIX27_RunStore::FindRecent(const Key &key, int request)
{
    // Plain strings to the other thread: nothing of the window's is shared.
    results::UnitOrSlot asked;
    asked.serial = key.serial.toStdString();
    asked.station = key.station.toStdString();
    asked.crate = key.crate.toStdString();
    asked.slot = key.slot;
    asked.limit = kRecentRuns;
    Post(worker, [asked, request](OVIX27_RunStoreWorker &w) { w.FindRecent(asked, request); });
}

QString OVIX27_RunStore::AddressProblem(const QString &address, QString *shown)
{
    const std::string text = address.toStdString();
    if (!results::IsPostgresAddress(text)) {
        *shown = address;
        return tr("the results server's address is a PostgreSQL address (postgresql://host/database or "
                  "host=... dbname=...); this station's own store is always written");
    }
    const std::string problem = results::AddressProblem(text);
    // The case is recognised by the wording of the message, so that text and this search must
    // change together.
    if (problem.find("holds a password") != std::string::npos)
        *shown = Utf8(results::SafeAddress(text));
    else
        *shown = address;
    return Utf8(problem);
}

#include "OVIX27_RunStore.moc"
