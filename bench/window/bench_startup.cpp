// Start-up time: process start to the first paint of the test window (crate
// search done) against an empty 710 x 392 window, on the platform that
// QT_QPA_PLATFORM names. Usage: bench_window_startup launch [RUNS]
// (the launcher, which runs the simulator and both modes alternately) or
// bench_window_startup child program|empty|label (one start, as the launcher
// runs it).
#include "OVIX27_Application.h"
#include "OVIX27_Test.h"
#include "SimProcess.h"

#include <QComboBox>
#include <QCoreApplication>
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
    appAt = NowNs();
    QWidget window;
    window.setFixedSize(710, 392);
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
    std::vector<Start> empty, program, label;
    for (int run = 0; run < runs; ++run) {
        empty.push_back(RunChild(self, "empty", &platform));
        program.push_back(RunChild(self, "program", &platform));
        label.push_back(RunChild(self, "label", &platform));
        if (empty.back().toPaint < 0 || program.back().toPaint < 0 || label.back().toPaint < 0)
            return 1;
    }
    auto median = [](const std::vector<Start> &starts, double Start::*field) {
        std::vector<double> v;
        for (const Start &s : starts)
            v.push_back(s.*field);
        return Median(v);
    };
    for (const auto &[label, starts] : {std::pair{"empty window", &empty}, std::pair{"empty window with one label", &label},
                                      std::pair{"program", &program}}) {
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
    std::fprintf(stderr, "usage: %s launch [runs] | child program|empty|label\n", argv[0]);
    return 2;
}
