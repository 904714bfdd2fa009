// Runs one group of window tests, named by the first argument, under the
// program's own application object. Every plan run of the window writes the
// station's results store: each group has a home and data folder of its
// own, so that none writes the machine's store or shares one with another.
#include "OVIX27_Application.h"
#include "TestGroups.h"

#include <QLocale>
#include <QTemporaryDir>

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
    TOVIX27Application application(argc, argv);
    QLocale::setDefault(QLocale::c());
    return RunTestGroup(argc, argv);
}
