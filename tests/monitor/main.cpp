// Runs one group of the details panel's tests, named by the first argument.
#include "TestGroups.h"

#include <QApplication>
#include <QLocale>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QLocale::setDefault(QLocale::c());
    return RunTestGroup(argc, argv);
}
