#include "OVIX27_CloseWatch.h"

#include "OVIX27_Test.h"

#include <QApplication>
#include <QGuiApplication>

// Built only where Qt has its X11 platform and the xcb headers are there
// (OVIX27_WITH_XCB); elsewhere the watch is idle.
#if QT_CONFIG(xcb) && defined(OVIX27_WITH_XCB)
#define OVIX27_CLOSE_WATCH_XCB 1
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

#ifdef OVIX27_CLOSE_WATCH_XCB
namespace {

uint32_t InternAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 1, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return 0;
    const uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace
#endif

OVIX27_CloseWatch::OVIX27_CloseWatch(TOVIX27TestForm *form) : QObject(form), form_(form)
{
#ifdef OVIX27_CLOSE_WATCH_XCB
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    protocols_ = InternAtom(x11->connection(), "WM_PROTOCOLS");
    deleteWindow_ = InternAtom(x11->connection(), "WM_DELETE_WINDOW");
    if (protocols_ && deleteWindow_)
        QCoreApplication::instance()->installNativeEventFilter(this);
#endif
}

OVIX27_CloseWatch::~OVIX27_CloseWatch()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool OVIX27_CloseWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
#ifndef OVIX27_CLOSE_WATCH_XCB
    Q_UNUSED(eventType);
    Q_UNUSED(message);
    return false;
#else
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY) {
        // Another client destroyed the window (no close request came first):
        // the run is stopped and the module closed as a close does, then the
        // program ends. Qt goes on with the event as well.
        const auto *destroyed = static_cast<const xcb_destroy_notify_event_t *>(message);
        if (form_->internalWinId() && destroyed->window == uint32_t(form_->internalWinId()))
            form_->WindowDestroyed();
        return false;
    }
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *client = static_cast<const xcb_client_message_event_t *>(message);
    if (client->format != 32 || client->type != protocols_ || client->data.data32[0] != deleteWindow_)
        return false;
    if (!form_->internalWinId() || client->window != uint32_t(form_->internalWinId()))
        return false;
    // Unblocked, Qt delivers the close event itself.
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal == form_)
        return false;
    form_->RequestClose();
    return true;
#endif
}
