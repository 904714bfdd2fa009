// The application object of the program and the standard display of an
// exception that reaches the event loop or the entry.
#pragma once

#include <QApplication>
#include <QString>

#include <exception>

class TOVIX27Application : public QApplication
{
public:
    TOVIX27Application(int &argc, char **argv);

    // An exception thrown by a handler is shown here, so it never unwinds
    // through the event loop.
    bool notify(QObject *receiver, QEvent *event) override;
};

// The standard exception box: a critical message box with the message.
void ShowException(const QString &message);

// Runs body; an exception that escapes it is shown, never passed on.
template <typename Body>
void RunShowingExceptions(Body &&body)
{
    try {
        body();
    } catch (const std::exception &error) {
        ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        ShowException(QString());
    }
}
