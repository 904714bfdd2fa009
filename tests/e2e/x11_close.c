/* Asks the top-level X window with the given title to close, as a window
 * manager's close button does (WM_DELETE_WINDOW), so a test can close the
 * program under Xvfb, where no window manager runs. Exit 0 when sent,
 * 1 when no such window appeared within the wait. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static Window FindByTitle(Display *display, Window window, const char *title)
{
    char *name = NULL;
    if (XFetchName(display, window, &name) && name) {
        int match = strcmp(name, title) == 0;
        XFree(name);
        if (match)
            return window;
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i)
            found = FindByTitle(display, children[i], title);
        if (children)
            XFree(children);
    }
    return found;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: x11-close TITLE [WAIT_SECONDS]\n");
        return 2;
    }
    const int waitSeconds = argc > 2 ? atoi(argv[2]) : 10;
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "x11-close: no display\n");
        return 2;
    }
    Window target = 0;
    for (int tries = 0; tries < waitSeconds * 10 && !target; ++tries) {
        target = FindByTitle(display, DefaultRootWindow(display), argv[1]);
        if (!target) {
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
    if (!target) {
        fprintf(stderr, "x11-close: no window titled \"%s\"\n", argv[1]);
        XCloseDisplay(display);
        return 1;
    }
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
}
