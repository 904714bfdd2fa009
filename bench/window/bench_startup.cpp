// Start-up time: process start to the first paint of the test window (crate
// search done) against an empty 710 x 392 window and against a reference
// window with the same 41 controls, style and font built the ordinary way,
// on the platform that QT_QPA_PLATFORM names. Usage: bench_window_startup
// launch [RUNS] (the launcher, which runs the simulator and the modes in
// interleaved rounds) or bench_window_startup child
// program|empty|label|reference (one start, as the launcher runs it).
#include "OVIX27_Application.h"
#include "OVIX27_Test.h"
#include "SimProcess.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QStyleFactory>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Phases of one child's start, for the breakdown the launcher prints.
int64_t mainAt = 0, appAt = 0, windowAt = 0;

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// On the window's first paint event, waits for that paint (children and
// flush included) to finish, prints the monotonic time and quits.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget *window) : window(window) { window->installEventFilter(this); }
    QString status = QStringLiteral("ok");
    // Run after the figure is printed, to time a part of the start on its own.
    std::function<void()> afterwards;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Paint && !seen) {
            seen = true;
            QTimer::singleShot(0, [this] {
                const int64_t painted = NowNs();
                std::printf("painted %lld %s %s %lld %lld %lld\n", (long long)painted,
                            qPrintable(QGuiApplication::platformName()), qPrintable(status), (long long)mainAt,
                            (long long)appAt, (long long)windowAt);
                if (afterwards)
                    afterwards();
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    QWidget *window;
    bool seen = false;
};

// The reference: the window's 41 controls in their places, in the same
// style and font, created one after the other as a generated form does.
void BuildReference(QWidget &w)
{
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    w.setFont(font);
    w.setFixedSize(710, 392);
    auto list = [](QWidget *parent, int x, int y, int width, const QStringList &items) {
        auto *box = new QComboBox(parent);
        box->setGeometry(x, y, width, 21);
        box->addItems(items);
        return box;
    };
    auto label = [](QWidget *parent, const char *text, int x, int y) {
        auto *l = new QLabel(QString::fromLatin1(text), parent);
        l->move(x, y);
        l->adjustSize();
    };
    auto spin = [](QWidget *parent, int x, int y, int width, int lo, int hi) {
        auto *s = new QSpinBox(parent);
        s->setGeometry(x, y, width, 22);
        s->setRange(lo, hi);
    };
    auto edit = [](QWidget *parent, int x, int y, int width, const char *text) {
        auto *e = new QLineEdit(QString::fromLatin1(text), parent);
        e->setGeometry(x, y, width, 21);
        e->setEnabled(false);
    };
    (new QPushButton(QStringLiteral("Find Ovix"), &w))->setGeometry(24, 24, 75, 25);
    list(&w, 128, 24, 145, {QStringLiteral("OVX-0001")});
    list(&w, 304, 24, 81, {QStringLiteral("Slot 3"), QStringLiteral("Slot 7")});
    auto *settings = new QGroupBox(QStringLiteral("OVIX27 Settings"), &w);
    settings->setGeometry(24, 64, 660, 65);
    label(settings, "Sync Mode:", 16, 16);
    list(settings, 16, 32, 145, {QStringLiteral("Internal"), QStringLiteral("Master"), QStringLiteral("External (Slave)")});
    label(settings, "Autocalibration Mode:", 184, 16);
    list(settings, 184, 32, 145, {QStringLiteral("Init"), QStringLiteral("Auto")});
    label(settings, "Interval", 344, 16);
    spin(settings, 344, 32, 60, 0, 65535);
    label(settings, "Divider:", 464, 16);
    spin(settings, 464, 32, 56, 2, 8000);
    label(settings, "Freq:", 552, 16);
    edit(settings, 544, 32, 104, "4000");
    (new QPushButton(QStringLiteral("Start Test"), &w))->setGeometry(24, 136, 75, 25);
    auto *stop = new QPushButton(QStringLiteral("Stop Test"), &w);
    stop->setGeometry(104, 136, 75, 25);
    stop->setEnabled(false);
    label(&w, "Ch Cnt", 40, 181);
    spin(&w, 88, 176, 49, 1, 16);
    (new QCheckBox(QStringLiteral("Thermometer"), &w))->setGeometry(224, 178, 97, 17);
    edit(&w, 328, 176, 150, "0");
    auto *results = new QGroupBox(QStringLiteral("Results"), &w);
    results->setGeometry(24, 200, 512, 129);
    QStringList channels;
    for (int i = 1; i <= 16; ++i)
        channels << QString::number(i);
    for (int n = 0; n < 4; ++n) {
        const int top = 24 * (n + 1);
        label(results, qPrintable(QStringLiteral("LCH%1").arg(n + 1)), 8, top + 4);
        list(results, 64, top, 57, channels);
        list(results, 120, top, 65, {QStringLiteral("U"), QStringLiteral("R (I+)"), QStringLiteral("R (I-)")});
        list(results, 184, top, 121, {QStringLiteral("+/- 10 V (400 Om)"), QStringLiteral("+/- 2 V (1200 Om)"),
                                      QStringLiteral("+/- 0.4 V (4000 Om)")});
        edit(results, 304, top, 150, "");
    }
}

int Child(const std::string &mode)
{
    // As the entry does it: the program's name and no options.
    static char name[] = "ovix27-test";
    char *args[] = {name, nullptr};
    int count = 1;
    if (mode == "program") {
        TOVIX27Application application(count, args);
        appAt = NowNs();
        TOVIX27TestForm form;
        windowAt = NowNs();
        FirstPaint paint(&form);
        // A second crate search once painted: what the search costs, warm.
        paint.afterwards = [&form] {
            const int64_t before = NowNs();
            form.FindOvixButtonClick(&form);
            std::printf("search %lld\n", (long long)(NowNs() - before));
        };
        auto *start = form.findChild<QPushButton *>(QStringLiteral("StartButton"));
        auto *crates = form.findChild<QComboBox *>(QStringLiteral("CratesBox"));
        if (!start || !crates || !start->isEnabled() || crates->count() == 0)
            paint.status = QStringLiteral("search-failed");
        form.show();
        return QApplication::exec();
    }
    QApplication application(count, args);
    if (mode == "reference")
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
    appAt = NowNs();
    QWidget window;
    window.setFixedSize(710, 392);
    if (mode == "reference")
        BuildReference(window);
    // "label": the empty window with one caption in the program's font, to
    // show what the first use of a font costs on its own.
    if (mode == "label") {
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(11);
        window.setFont(font);
        auto *label = new QLabel(QStringLiteral("OVIX27 Settings"), &window);
        label->move(24, 24);
        label->adjustSize();
    }
    windowAt = NowNs();
    FirstPaint paint(&window);
    window.show();
    return QApplication::exec();
}

// Milliseconds from the spawn to main, to the application object, to the
// window built (crate search included), to the first paint done; and the
// warm crate search (program only).
struct Start {
    double toMain = 0, toApp = 0, toWindow = 0, toPaint = -1, search = 0;
};

// Spawns this executable as a child in the given mode and times its start;
// toPaint is negative when it failed.
Start RunChild(const char *self, const char *mode, std::string *platform)
{
    Start result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char child[] = "child";
    char *argv[] = {const_cast<char *>(self), child, const_cast<char *>(mode), nullptr};
    pid_t pid = 0;
    const int64_t started = NowNs();
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    std::string line;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        line.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long long painted = 0, atMain = 0, atApp = 0, atWindow = 0, search = 0;
    char name[64] = {}, state[64] = {};
    if (std::sscanf(line.c_str(), "painted %lld %63s %63s %lld %lld %lld search %lld", &painted, name, state,
                    &atMain, &atApp, &atWindow, &search) < 6 ||
        std::strcmp(state, "ok") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s child: \"%s\"\n", mode, line.c_str());
        return result;
    }
    *platform = name;
    auto ms = [started](long long at) { return double(at - started) / 1e6; };
    result = {ms(atMain), ms(atApp), ms(atWindow), ms(painted), double(search) / 1e6};
    return result;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Launch(const char *self, int runs)
{
    int count = 1;
    static char name[] = "bench-window-startup";
    char *args[] = {name, nullptr};
    QCoreApplication application(count, args);
    SimProcess sim(QStringLiteral(OVIX_CRATE_SIM));
    bool started = false;
    for (int attempt = 0; attempt < 36 && !started; ++attempt) {
        started = sim.Start();
        if (!started) {
            std::fprintf(stderr, "simulator did not start (%s); retrying in 5 s\n", qPrintable(sim.Error()));
            QThread::sleep(5);
        }
    }
    if (!started)
        return 1;

    std::string platform;
    // One start of each first, to bring the files into the page cache.
    if (RunChild(self, "empty", &platform).toPaint < 0 || RunChild(self, "program", &platform).toPaint < 0)
        return 1;
    std::vector<Start> empty, program, label, reference;
    std::vector<double> ratios;  // program / reference, per round
    for (int run = 0; run < runs; ++run) {
        empty.push_back(RunChild(self, "empty", &platform));
        program.push_back(RunChild(self, "program", &platform));
        label.push_back(RunChild(self, "label", &platform));
        reference.push_back(RunChild(self, "reference", &platform));
        if (empty.back().toPaint < 0 || program.back().toPaint < 0 || label.back().toPaint < 0 ||
            reference.back().toPaint < 0)
            return 1;
        ratios.push_back(program.back().toPaint / reference.back().toPaint);
    }
    auto median = [](const std::vector<Start> &starts, double Start::*field) {
        std::vector<double> v;
        for (const Start &s : starts)
            v.push_back(s.*field);
        return Median(v);
    };
    for (const auto &[label, starts] : {std::pair{"empty window", &empty}, std::pair{"empty window with one label", &label},
                                      std::pair{"reference window", &reference}, std::pair{"program", &program}}) {
        std::printf("%s, %s medians: to main %.1f ms, to application object %.1f ms, to window built %.1f ms, "
                    "to first paint %.1f ms",
                    platform.c_str(), label, median(*starts, &Start::toMain), median(*starts, &Start::toApp),
                    median(*starts, &Start::toWindow), median(*starts, &Start::toPaint));
        if (starts == &program)
            std::printf("; a second crate search alone %.2f ms", median(*starts, &Start::search));
        std::printf("\n");
    }
    const double e = median(empty, &Start::toPaint), p = median(program, &Start::toPaint), ratio = p / e;
    const double l = median(label, &Start::toPaint);
    const double r = median(reference, &Start::toPaint), perRound = Median(ratios);
    std::printf("| Start-up to first paint, %s, against the reference window (%d interleaved rounds) | program %.1f ms / reference %.1f ms; median of per-round ratios %.3f | ratio <= 1.05 | %s |\n",
                platform.c_str(), runs, p, r, perRound, perRound <= 1.05 ? "met" : "NOT met");
    std::printf("| Start-up to first paint, %s (%d runs each, alternating) | program %.1f ms / empty window %.1f ms = ratio %.2f | ratio <= 1.2 | %s |\n",
                platform.c_str(), runs, p, e, ratio, ratio <= 1.2 ? "met" : "NOT met");
    std::printf("| Start-up to first paint, %s, empty window with one label (for comparison) | %.1f ms = ratio %.2f to the empty window | - | - |\n",
                platform.c_str(), l, l / e);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    mainAt = NowNs();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "child" && argc > 2)
        return Child(argv[2]);
    if (mode == "launch")
        return Launch(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
    std::fprintf(stderr, "usage: %s launch [runs] | child program|empty|label|reference\n", argv[0]);
    return 2;
}
