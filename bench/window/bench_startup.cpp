// Start-up time: process start to the first paint of the test window (crate
// search done) against an empty 710 x 392 window, on the platform that
// QT_QPA_PLATFORM names. Usage: bench_window_startup launch [RUNS]
// (the launcher, which runs the simulator and both modes alternately) or
// bench_window_startup child program|empty (one start, as the launcher runs it).
#include "OVIX27_Application.h"
#include "OVIX27_Test.h"
#include "SimProcess.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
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
#include <string>
#include <vector>

extern char **environ;

namespace {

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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Paint && !seen) {
            seen = true;
            QTimer::singleShot(0, [this] {
                std::printf("painted %lld %s %s\n", (long long)NowNs(), qPrintable(QGuiApplication::platformName()),
                            qPrintable(status));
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
        TOVIX27TestForm form;
        FirstPaint paint(&form);
        auto *start = form.findChild<QPushButton *>(QStringLiteral("StartButton"));
        auto *crates = form.findChild<QComboBox *>(QStringLiteral("CratesBox"));
        if (!start || !crates || !start->isEnabled() || crates->count() == 0)
            paint.status = QStringLiteral("search-failed");
        form.show();
        return QApplication::exec();
    }
    QApplication application(count, args);
    QWidget window;
    window.setFixedSize(710, 392);
    FirstPaint paint(&window);
    window.show();
    return QApplication::exec();
}

// Spawns this executable as a child in the given mode; the time from just
// before the spawn to the child's first paint, or a negative value.
double RunChild(const char *self, const char *mode, std::string *platform)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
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
        return -1;
    }
    std::string line;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        line.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long long painted = 0;
    char name[64] = {}, state[64] = {};
    if (std::sscanf(line.c_str(), "painted %lld %63s %63s", &painted, name, state) != 3 ||
        std::strcmp(state, "ok") != 0) {
        std::fprintf(stderr, "%s child: \"%s\"\n", mode, line.c_str());
        return -1;
    }
    *platform = name;
    return double(painted - started) / 1e6;
}

double Median(std::vector<double> v)
{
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
    if (RunChild(self, "empty", &platform) < 0 || RunChild(self, "program", &platform) < 0)
        return 1;
    std::vector<double> empty, program;
    for (int run = 0; run < runs; ++run) {
        const double e = RunChild(self, "empty", &platform);
        const double p = RunChild(self, "program", &platform);
        if (e < 0 || p < 0)
            return 1;
        empty.push_back(e);
        program.push_back(p);
    }
    const double e = Median(empty), p = Median(program), ratio = p / e;
    std::printf("%s: empty window median %.1f ms (min %.1f, max %.1f); program median %.1f ms (min %.1f, max %.1f)\n",
                platform.c_str(), e, *std::min_element(empty.begin(), empty.end()),
                *std::max_element(empty.begin(), empty.end()), p, *std::min_element(program.begin(), program.end()),
                *std::max_element(program.begin(), program.end()));
    std::printf("| Start-up to first paint, %s (%d runs each, alternating) | program %.1f ms / empty window %.1f ms = ratio %.2f | ratio <= 1.2 | %s |\n",
                platform.c_str(), runs, p, e, ratio, ratio <= 1.2 ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "child" && argc > 2)
        return Child(argv[2]);
    if (mode == "launch")
        return Launch(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
    std::fprintf(stderr, "usage: %s launch [runs] | child program|empty\n", argv[0]);
    return 2;
}
