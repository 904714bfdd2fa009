// The entry: the test window as the main window, its event loop, and every
// exception shown in the standard exception box; the result is always 0.
#include "OVIX27_Application.h"
#include "OVIX27_Test.h"

int main(int, char **)
{
    // Qt is given no command-line options: the program reads none.
    static char name[] = "ovix27-test";
    char *args[] = {name, nullptr};
    int count = 1;
    try {
        TOVIX27Application application(count, args);
        RunShowingExceptions([] {
            TOVIX27TestForm form;
            form.show();
            QApplication::exec();
        });
    } catch (...) {
        // Without an application object there is nothing to show it on.
    }
    return 0;
}
