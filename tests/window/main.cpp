// Runs one group of window tests, named by the first argument, under the
// program's own application object.
#include "OVIX27_Application.h"
#include "TestGroups.h"

#include <QLocale>

int main(int argc, char **argv)
{
    TOVIX27Application application(argc, argv);
    QLocale::setDefault(QLocale::c());
    return RunTestGroup(argc, argv);
}
