// Ends the program as a close does when another X client destroys the test
// window (no close request comes then), and no box opens after it.
// Catches the window manager's close request for the test window while a
// modal box blocks it. Qt drops such a request, so a close made while the
// worker's error box or a discovery box is open would be lost; the watch
// hands it to the window, which closes itself once the box and the run are
// over. Only the X11 platform delivers these; elsewhere, and in a build
// without xcb, the watch is idle.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>

class TOVIX27TestForm;

class OVIX27_CloseWatch : public QObject, public QAbstractNativeEventFilter
{
public:
    explicit OVIX27_CloseWatch(TOVIX27TestForm *form);
    ~OVIX27_CloseWatch() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    TOVIX27TestForm *form_;
    uint32_t protocols_ = 0;     // the WM_PROTOCOLS atom
    uint32_t deleteWindow_ = 0;  // the WM_DELETE_WINDOW atom
};
