#include <QApplication>

int RunWorkerTests(int argc, char **argv);
int RunDisplayTests(int argc, char **argv);

// One binary for the worker and the value text format, one QApplication.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int worker = RunWorkerTests(argc, argv);
    const int display = RunDisplayTests(argc, argv);
    return worker != 0 || display != 0 ? 1 : 0;
}
