// Runs the real window, worker and libraries against the crate server
// simulator and measures one of: display latency, stop latency (answered and
// stalled server), CPU over a run, resident size over many start/stop cycles,
// or what the window paints over a run.
// Usage: bench_window_run display [BLOCKS] | stop [RUNS] | stall-data [RUNS]
//        | stall-stop [RUNS] | cpu [SECONDS] | cpu-details [SECONDS]
//        | cpu-block [SECONDS] | memory [CYCLES] | paints [SECONDS]
//        | paints-details [SECONDS] | paints-block [SECONDS]
// Each mode prints its details and then table rows starting with "|".
#include "BoxWatcher.h"
#include "OVIX27API.h"
#include "OVIX27_Application.h"
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlotView.h"
#include "OVIX27_Test.h"
#include "SimProcess.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t CpuClockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Ms(int64_t ns) { return double(ns) / 1e6; }

// What the receive hook sees; written by the worker, read on the window thread.
std::atomic<int64_t> recvEntries{0};
std::atomic<int64_t> recvBlocks{0};     // receives that returned words
std::atomic<int64_t> lastRecvDoneNs{0};  // when the latest such receive returned
// The window thread's CPU clock, read by the worker around each display step.
std::atomic<bool> windowClockSet{false};
clockid_t windowClock{};
std::atomic<int64_t> windowCpuAtBlock{-1};
std::atomic<int64_t> windowCpuInDisplay{0};
// The worker thread, as the receive hook first sees it.
std::atomic<pid_t> workerTid{0};

// Voluntary context switches of one thread of this process: its wake-ups.
long VoluntarySwitches(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(24));
    return -1;
}

}  // namespace

// The executable's definition wins over the library's at link time, so the
// worker calls this one; it forwards to the library's and notes the return.
extern "C" int32_t OVIX27_Recv(ModuleDescriptor *module, uint32_t *data, uint32_t *aux, uint32_t count,
                               uint32_t timeout_ms)
{
    using RecvFn = int32_t (*)(ModuleDescriptor *, uint32_t *, uint32_t *, uint32_t, uint32_t);
    static const RecvFn real = reinterpret_cast<RecvFn>(dlsym(RTLD_NEXT, "OVIX27_Recv"));
    if (!real) {
        std::fprintf(stderr, "the module library's OVIX27_Recv was not found\n");
        std::abort();
    }
    // The window thread's CPU since the previous block returned: its display
    // step (the worker waited for it) and whatever repaint followed at once.
    if (windowClockSet.load()) {
        const int64_t before = windowCpuAtBlock.exchange(-1);
        if (before >= 0)
            windowCpuInDisplay += CpuClockNs(windowClock) - before;
    }
    ++recvEntries;
    if (workerTid.load() == 0)
        workerTid = pid_t(syscall(SYS_gettid));
    const int32_t received = real(module, data, aux, count, timeout_ms);
    if (received > 0) {
        lastRecvDoneNs = NowNs();
        ++recvBlocks;
        if (windowClockSet.load())
            windowCpuAtBlock = CpuClockNs(windowClock);
    }
    return received;
}

namespace {

struct Stats {
    double median = 0, p99 = 0, max = 0, min = 0;
};

Stats Summarise(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.p99 = v[std::size_t(std::ceil(0.99 * double(n))) - 1];  // nearest rank
    s.max = v.back();
    s.min = v.front();
    return s;
}

const char *Verdict(bool met) { return met ? "met" : "NOT met"; }

long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Notes when StartButton becomes enabled, as the event arrives.
class EnableWatch : public QObject
{
public:
    explicit EnableWatch(QWidget *button) : button(button) { button->installEventFilter(this); }
    int64_t enabledAt = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == button && event->type() == QEvent::EnabledChange && button->isEnabled())
            enabledAt = NowNs();
        return false;
    }

private:
    QWidget *button;
};

// Notes every message box as it is shown and hidden, with its caption and text.
class BoxTimes : public QObject
{
public:
    BoxTimes() { qApp->installEventFilter(this); }
    struct Box {
        int64_t shownAt = 0, hiddenAt = 0;
        QString caption, text;
    };
    std::vector<Box> boxes;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (box && event->type() == QEvent::Show)
            boxes.push_back({NowNs(), 0, box->windowTitle(), box->text()});
        else if (box && event->type() == QEvent::Hide && !boxes.empty() && boxes.back().hiddenAt == 0)
            boxes.back().hiddenAt = NowNs();
        return false;
    }
};

// Runs the event loop for ms without a polling timer of its own.
void Pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Port 11111 is shared: when another simulator holds it, waits and tries again.
bool StartSim(SimProcess &sim, const QStringList &flags)
{
    for (int attempt = 0; attempt < 36; ++attempt) {
        if (sim.Start(flags))
            return true;
        std::fprintf(stderr, "simulator did not start (%s); retrying in 5 s\n", qPrintable(sim.Error()));
        QThread::sleep(5);
    }
    return false;
}

struct Session {
    explicit Session(const QStringList &simFlags) : sim(QStringLiteral(OVIX_CRATE_SIM))
    {
        ok = StartSim(sim, simFlags);
        if (!ok)
            return;
        form = std::make_unique<TOVIX27TestForm>();
        form->show();
        start = Find<QPushButton>("StartButton");
        stop = Find<QPushButton>("StopButton");
        lch1 = Find<QLineEdit>("LCh1Edit");
        lch4 = Find<QLineEdit>("LCh4Edit");
        auto *modules = Find<QComboBox>("ModulesBox");
        ok = start && stop && lch1 && lch4 && modules && start->isEnabled() &&
             modules->currentText() == QStringLiteral("Slot 3");
        if (!ok)
            std::fprintf(stderr, "the window did not come up with Start enabled on Slot 3\n");
    }
    ~Session()
    {
        // Ends a run still going before the simulator goes away.
        form.reset();
        sim.Stop();
    }

    template <typename W>
    W *Find(const char *name)
    {
        return form->findChild<W *>(QString::fromLatin1(name));
    }
    bool Running() { return !start->isEnabled() || stop->isEnabled(); }
    bool StopAndWait(EnableWatch *watch = nullptr)
    {
        if (watch)
            watch->enabledAt = 0;
        stop->click();
        return WaitUntil([&] { return start->isEnabled() && !stop->isEnabled(); }, 10000);
    }

    SimProcess sim;
    std::unique_ptr<TOVIX27TestForm> form;
    QPushButton *start = nullptr, *stop = nullptr;
    QLineEdit *lch1 = nullptr, *lch4 = nullptr;
    bool ok = false;
};

// Recv return to LCh1Edit's and LCh4Edit's texts, with four channels and the
// thermometer on so that the display step does all it can.
// With the details panel open: 16 channels, every one picked for the plot,
// so that the table, the trend and the block view (4000 values a channel at
// divider 2) all take their share.
void OpenDetails(Session &s)
{
    s.Find<QSpinBox>("LChCntEdit")->setValue(16);
    s.Find<QCheckBox>("ThermCheckBox")->setChecked(true);
    s.Find<QPushButton>("DetailsButton")->click();
}

void PickEveryChannel(Session &s)
{
    auto *panel = s.form->findChild<OVIX27_DetailsPanel *>();
    OVIX27_ChannelTableModel *model = panel->TableModel();
    for (int row = 0; row < model->rowCount(); ++row)
        model->setData(model->index(row, OVIX27_ChannelTableModel::PickColumn), Qt::Checked, Qt::CheckStateRole);
}

int DisplayLatency(int blocks, bool details)
{
    Session s({});
    if (!s.ok)
        return 1;
    s.Find<QSpinBox>("LChCntEdit")->setValue(4);
    s.Find<QCheckBox>("ThermCheckBox")->setChecked(true);
    if (details)
        OpenDetails(s);
    // Recv return to the end of the display step: the first table update of
    // a block posts a zero timer, which fires once the step has returned.
    std::vector<double> toPanel;
    int64_t seenPanel = 0;

    std::vector<double> toFirst, toLast;
    int64_t seenFirst = 0, seenLast = 0;
    int textsFirst = 0;
    QEventLoop loop;
    QObject::connect(s.lch1, &QLineEdit::textChanged, [&] {
        const int64_t now = NowNs();
        ++textsFirst;
        if (recvBlocks.load() != seenFirst) {
            seenFirst = recvBlocks.load();
            toFirst.push_back(Ms(now - lastRecvDoneNs.load()));
        }
    });
    QObject::connect(s.lch4, &QLineEdit::textChanged, [&] {
        const int64_t now = NowNs();
        if (recvBlocks.load() != seenLast) {
            seenLast = recvBlocks.load();
            toLast.push_back(Ms(now - lastRecvDoneNs.load()));
            if (int(toLast.size()) >= blocks)
                loop.quit();
        }
    });
    QTimer::singleShot(blocks * 1500 + 10000, &loop, &QEventLoop::quit);
    s.start->click();
    if (details) {
        PickEveryChannel(s);
        auto *model = s.form->findChild<OVIX27_DetailsPanel *>()->TableModel();
        QObject::connect(model, &QAbstractItemModel::dataChanged, [&] {
            if (recvBlocks.load() == seenPanel)
                return;
            seenPanel = recvBlocks.load();
            QTimer::singleShot(0, [&] { toPanel.push_back(Ms(NowNs() - lastRecvDoneNs.load())); });
        });
    }
    loop.exec();
    const bool modal = QApplication::activeModalWidget() != nullptr;
    BoxWatcher answer;
    s.StopAndWait();
    if (details) {
        if (toPanel.size() < std::size_t(blocks) - 1) {
            std::fprintf(stderr, "the panel saw %zu of %d blocks\n", toPanel.size(), blocks);
            return 1;
        }
        const Stats panel = Summarise(toPanel);
        std::printf("| Display latency with the details panel open, Recv return to the end of the display step (16 channels + thermometer, all plotted, divider 2, %zu blocks) | median %.3f ms, p99 %.3f ms, max %.3f ms | median < 2 ms | %s |\n",
                    toPanel.size(), panel.median, panel.p99, panel.max, Verdict(panel.median < 2.0));
        return 0;
    }

    std::printf("receive hook: %lld calls, %lld blocks with words; LCh1Edit texts set: %d\n",
                (long long)recvEntries.load(), (long long)recvBlocks.load(), textsFirst);
    if (modal || int(toLast.size()) < blocks || recvEntries.load() == 0) {
        std::fprintf(stderr, "display run failed: %zu of %d blocks%s\n", toLast.size(), blocks,
                     modal ? ", a message box opened" : "");
        return 1;
    }
    const Stats first = Summarise(toFirst), last = Summarise(toLast);
    std::printf("| Display latency, Recv return to LCh1Edit text (%zu blocks) | median %.3f ms, p99 %.3f ms, max %.3f ms | median < 1 ms | %s |\n",
                toFirst.size(), first.median, first.p99, first.max, Verdict(first.median < 1.0));
    std::printf("| Display latency, Recv return to LCh4Edit text (4 channels + thermometer, %zu blocks) | median %.3f ms, p99 %.3f ms, max %.3f ms | median < 1 ms | %s |\n",
                toLast.size(), last.median, last.p99, last.max, Verdict(last.median < 1.0));
    return 0;
}

// Stop click to Start enabled, the click at a random moment within a block.
int Stop(int runs)
{
    Session s({});
    if (!s.ok)
        return 1;
    BoxWatcher answer;
    EnableWatch watch(s.start);
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> phase(0, 999);
    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
        const int64_t before = recvBlocks.load();
        const int wanted = 1 + run % 2;
        s.start->click();
        if (!WaitUntil([&] { return recvBlocks.load() >= before + wanted && !s.lch1->text().isEmpty(); }, 6000)) {
            std::fprintf(stderr, "run %d: no block arrived\n", run + 1);
            return 1;
        }
        const int delay = phase(random);
        Pause(delay);
        const int64_t clicked = NowNs();
        if (!s.StopAndWait(&watch) || watch.enabledAt == 0) {
            std::fprintf(stderr, "run %d: Start was not enabled again\n", run + 1);
            return 1;
        }
        latencies.push_back(Ms(watch.enabledAt - clicked));
        std::printf("run %2d: stop %3d ms after block %d, Start enabled after %.1f ms\n", run + 1, delay, wanted,
                    latencies.back());
    }
    if (!answer.Boxes().empty()) {
        std::fprintf(stderr, "a message box opened: %s\n", qPrintable(answer.Boxes().front().text));
        return 1;
    }
    const Stats st = Summarise(latencies);
    std::printf("| Stop latency, divider 2, Stop click to Start enabled (%d runs) | median %.1f ms, max %.1f ms | <= 1050 ms | %s |\n",
                runs, st.median, st.max, Verdict(st.max <= 1050.0));
    return 0;
}

// A server that sends no data (and with stallStop never answers the stop):
// Stop click to the operator's box and to Start enabled.
int Stall(int runs, bool stallStop)
{
    QStringList flags{QStringLiteral("--stall"), QStringLiteral("data")};
    if (stallStop)
        flags << QStringLiteral("--stall") << QStringLiteral("stop");
    Session s(flags);
    if (!s.ok)
        return 1;
    BoxTimes times;
    BoxWatcher answer;
    EnableWatch watch(s.start);
    std::mt19937 random(stallStop ? 7 : 11);
    std::uniform_int_distribution<int> phase(0, 1999);
    std::vector<double> toBox, toEnabled, enabledLessBox;
    for (int run = 0; run < runs; ++run) {
        const int64_t entered = recvEntries.load();
        s.start->click();
        if (!WaitUntil([&] { return recvEntries.load() > entered; }, 6000)) {
            std::fprintf(stderr, "run %d: the worker never reached its receive\n", run + 1);
            return 1;
        }
        const int delay = phase(random);
        Pause(delay);
        const std::size_t boxesBefore = times.boxes.size();
        const int64_t clicked = NowNs();
        if (!s.StopAndWait(&watch) || watch.enabledAt == 0) {
            std::fprintf(stderr, "run %d: Start was not enabled again\n", run + 1);
            return 1;
        }
        const double enabled = Ms(watch.enabledAt - clicked);
        toEnabled.push_back(enabled);
        if (times.boxes.size() > boxesBefore) {
            const BoxTimes::Box &box = times.boxes[boxesBefore];
            toBox.push_back(Ms(box.shownAt - clicked));
            enabledLessBox.push_back(enabled - Ms(box.hiddenAt - box.shownAt));
            std::printf("run %d: stop %4d ms into the receive; box \"%s\": \"%s\" after %.1f ms, open %.1f ms; "
                        "Start enabled after %.1f ms\n",
                        run + 1, delay, qPrintable(box.caption), qPrintable(box.text), toBox.back(),
                        Ms(box.hiddenAt - box.shownAt), enabled);
        } else {
            std::printf("run %d: stop %4d ms into the receive; no box; Start enabled after %.1f ms\n", run + 1,
                        delay, enabled);
        }
    }
    if (stallStop) {
        if (toBox.size() != std::size_t(runs)) {
            std::fprintf(stderr, "%zu of %d runs showed a box\n", toBox.size(), runs);
            return 1;
        }
        const Stats box = Summarise(toBox), rest = Summarise(enabledLessBox), all = Summarise(toEnabled);
        const QString caption = times.boxes.front().caption, text = times.boxes.front().text;
        std::printf("| Stalled data and stop, Stop click to box \"%s\": \"%s\" (%d runs) | median %.1f ms, max %.1f ms | <= 5050 ms | %s |\n",
                    qPrintable(caption), qPrintable(text), runs, box.median, box.max, Verdict(box.max <= 5050.0));
        std::printf("| Stalled data and stop, Stop click to Start enabled, less the time the box was open | median %.1f ms, max %.1f ms (with the box: max %.1f ms) | <= 5050 ms | %s |\n",
                    rest.median, rest.max, all.max, Verdict(rest.max <= 5050.0));
    } else {
        if (!toBox.empty()) {
            std::fprintf(stderr, "a box opened with stop answered: %s\n", qPrintable(times.boxes.front().text));
            return 1;
        }
        const Stats all = Summarise(toEnabled);
        std::printf("| Stalled data, stop answered, Stop click to Start enabled (%d runs) | median %.1f ms, max %.1f ms | <= 2050 ms | %s |\n",
                    runs, all.median, all.max, Verdict(all.max <= 2050.0));
    }
    return 0;
}

// CPU of the whole process and of the window thread over a run at divider 2
// (OVIX_BENCH_DIVIDER another), from the first block on; the worker
// thread's wake-ups (voluntary context switches) a block. With the details
// panel open, the trend or the block view on show.
int Cpu(int seconds, bool details, bool blockView = false)
{
    Session s({});
    if (!s.ok)
        return 1;
    if (const char *divider = std::getenv("OVIX_BENCH_DIVIDER"))
        s.Find<QSpinBox>("FreqDividerSpin")->setValue(std::atoi(divider));
    if (details)
        OpenDetails(s);
    if (blockView)
        s.form->findChild<OVIX27_DetailsPanel *>()->PlotView()->SetView(OVIX27_PlotView::BlockView);
    pthread_getcpuclockid(pthread_self(), &windowClock);
    windowClockSet = true;
    s.start->click();
    if (details)
        PickEveryChannel(s);
    if (!WaitUntil([&] { return recvBlocks.load() >= 1 && !s.lch1->text().isEmpty(); }, 6000)) {
        std::fprintf(stderr, "no block arrived\n");
        return 1;
    }
    // Waiting without a polling timer, so the window thread does only the program's work.
    Pause(100);
    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    const int64_t wall0 = NowNs(), window0 = CpuClockNs(CLOCK_THREAD_CPUTIME_ID);
    const int64_t display0 = windowCpuInDisplay.load(), blocks0 = recvBlocks.load();
    const long wakes0 = VoluntarySwitches(workerTid.load());
    Pause(seconds * 1000);
    const long wakes1 = VoluntarySwitches(workerTid.load());
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    const int64_t wall1 = NowNs(), window1 = CpuClockNs(CLOCK_THREAD_CPUTIME_ID);
    const int64_t display1 = windowCpuInDisplay.load(), blocks1 = recvBlocks.load();
    const bool modal = QApplication::activeModalWidget() != nullptr;
    BoxWatcher answer;
    s.StopAndWait();
    if (modal || blocks1 - blocks0 < seconds - 2) {
        std::fprintf(stderr, "run failed: %lld blocks in %d s%s\n", (long long)(blocks1 - blocks0), seconds,
                     modal ? ", a message box opened" : "");
        return 1;
    }

    auto tv = [](const timeval &t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    const double wall = double(wall1 - wall0);
    const double user = double(tv(r1.ru_utime) - tv(r0.ru_utime)), sys = double(tv(r1.ru_stime) - tv(r0.ru_stime));
    const double process = 100.0 * (user + sys) / wall;
    const double window = 100.0 * double(window1 - window0) / wall;
    const double display = double(display1 - display0);
    const double between = 100.0 * (double(window1 - window0) - display) / wall;
    const long long blocks = (long long)(blocks1 - blocks0);
    std::printf("%.1f s, %lld blocks; process user %.1f ms, system %.1f ms; window thread %.1f ms, of it %.1f ms "
                "from a block's return to the next receive (%.3f ms a block)\n",
                wall / 1e9, blocks, user / 1e6, sys / 1e6, double(window1 - window0) / 1e6, display / 1e6,
                display / 1e6 / double(blocks));
    std::printf("worker thread: %ld voluntary context switches over %lld blocks (%.2f a block, the display call's included)\n",
                wakes1 - wakes0, blocks, double(wakes1 - wakes0) / double(blocks));
    if (blockView) {
        std::printf("| CPU of the process with the details panel open, block view, 16 channels plotted, divider 2, %.0f s run | %.3f %% of one core | < 2 %% | %s |\n",
                    wall / 1e9, process, Verdict(process < 2.0));
        return 0;
    }
    if (details) {
        std::printf("| CPU of the process with the details panel open, 16 channels plotted, divider 2, %.0f s run | %.3f %% of one core | < 2 %% | %s |\n",
                    wall / 1e9, process, Verdict(process < 2.0));
        return 0;
    }
    std::printf("| CPU of the process, divider 2, %.0f s run (getrusage user+system / wall) | %.3f %% of one core | < 0.5 %% | %s |\n",
                wall / 1e9, process, Verdict(process < 0.5));
    std::printf("| CPU of the window thread, whole run (CLOCK_THREAD_CPUTIME_ID) | %.3f %% of one core | (part of the above) | - |\n",
                window);
    std::printf("| CPU of the window thread between blocks (outside display step and its repaint) | %.4f %% of one core | (part of the above) | - |\n",
                between);
    return 0;
}

// What the window paints over a run: every paint event from the first
// block on, by widget (class and object name), with the area painted, and
// the window thread's timer events by receiver. Shows what repaints while
// nothing it shows has changed. With the details panel open (16 channels
// plotted), the trend or the block view on show.
class PaintCensus : public QObject
{
public:
    PaintCensus() { qApp->installEventFilter(this); }
    ~PaintCensus() override { qApp->removeEventFilter(this); }
    struct Count {
        long events = 0;
        long long area = 0;
    };
    std::map<std::string, Count> paints, timers;
    bool on = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!on)
            return false;
        auto name = [&] {
            return std::string(watched->metaObject()->className()) + " " + watched->objectName().toStdString();
        };
        if (event->type() == QEvent::Paint) {
            Count &c = paints[name()];
            ++c.events;
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                c.area += (long long)r.width() * r.height();
        } else if (event->type() == QEvent::Timer) {
            ++timers[name()].events;
        }
        return false;
    }
};

int Paints(int seconds, bool details, bool blockView)
{
    Session s({});
    if (!s.ok)
        return 1;
    if (details)
        OpenDetails(s);
    if (blockView)
        s.form->findChild<OVIX27_DetailsPanel *>()->PlotView()->SetView(OVIX27_PlotView::BlockView);
    s.start->click();
    if (details)
        PickEveryChannel(s);
    if (!WaitUntil([&] { return recvBlocks.load() >= 1 && !s.lch1->text().isEmpty(); }, 6000)) {
        std::fprintf(stderr, "no block arrived\n");
        return 1;
    }
    Pause(100);
    PaintCensus census;
    census.on = true;
    const int64_t blocks0 = recvBlocks.load();
    Pause(seconds * 1000);
    census.on = false;
    const long long blocks = (long long)(recvBlocks.load() - blocks0);
    BoxWatcher answer;
    s.StopAndWait();
    std::printf("%d s, %lld blocks\n", seconds, blocks);
    for (const auto &[what, c] : census.paints)
        std::printf("paint  %-50s %6.2f a block, %9.0f pixels a block\n", what.c_str(), double(c.events) / double(blocks),
                    double(c.area) / double(blocks));
    for (const auto &[what, c] : census.timers)
        std::printf("timer  %-50s %6.2f a block\n", what.c_str(), double(c.events) / double(blocks));
    return 0;
}

// Resident size after 1 and after many start/stop cycles, each cycle one
// whole block: Start, Stop as soon as the worker is in its first receive.
int Memory(int cycles)
{
    Session s({});
    if (!s.ok)
        return 1;
    BoxWatcher answer;
    long after1 = 0, last = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const int64_t entered = recvEntries.load(), blocks = recvBlocks.load();
        s.start->click();
        if (!WaitUntil([&] { return recvEntries.load() > entered; }, 6000)) {
            std::fprintf(stderr, "cycle %d: the worker never reached its receive\n", cycle);
            return 1;
        }
        if (!s.StopAndWait() || recvBlocks.load() <= blocks) {
            std::fprintf(stderr, "cycle %d: no block shown or Start not enabled again\n", cycle);
            return 1;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        last = ResidentBytes();
        if (cycle == 1)
            after1 = last;
        if (cycle == 1 || cycle % 25 == 0)
            std::printf("after %3d cycles: resident %.2f MiB\n", cycle, double(last) / 1048576.0);
    }
    if (!answer.Boxes().empty()) {
        std::fprintf(stderr, "a message box opened: %s\n", qPrintable(answer.Boxes().front().text));
        return 1;
    }
    const double growth = double(last - after1) / 1048576.0;
    std::printf("| Resident size after 1 / after %d start-stop cycles | %.2f MiB / %.2f MiB (growth %+.2f MiB) | growth <= 1 MiB | %s |\n",
                cycles, double(after1) / 1048576.0, double(last) / 1048576.0, growth, Verdict(growth <= 1.0));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::atoi(argv[2]) : 0;
    static char name[] = "bench-window";
    char *args[] = {name, nullptr};
    int qtArgc = 1;
    TOVIX27Application application(qtArgc, args);
    if (mode == "display")
        return DisplayLatency(count > 0 ? count : 40, false);
    if (mode == "display-details")
        return DisplayLatency(count > 0 ? count : 40, true);
    if (mode == "cpu-details")
        return Cpu(count > 0 ? count : 60, true);
    if (mode == "cpu-block")
        return Cpu(count > 0 ? count : 60, true, true);
    if (mode == "stop")
        return Stop(count > 0 ? count : 20);
    if (mode == "stall-data")
        return Stall(count > 0 ? count : 5, false);
    if (mode == "stall-stop")
        return Stall(count > 0 ? count : 5, true);
    if (mode == "paints")
        return Paints(count > 0 ? count : 20, false, false);
    if (mode == "paints-details")
        return Paints(count > 0 ? count : 20, true, false);
    if (mode == "paints-block")
        return Paints(count > 0 ? count : 20, true, true);
    if (mode == "cpu")
        return Cpu(count > 0 ? count : 60, false);
    if (mode == "memory")
        return Memory(count > 0 ? count : 200);
    std::fprintf(stderr, "usage: %s display|display-details|stop|stall-data|stall-stop|cpu|cpu-details|cpu-block|memory|paints|paints-details|paints-block [count]\n", argv[0]);
    return 2;
}
