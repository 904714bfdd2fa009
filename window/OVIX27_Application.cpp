#include "OVIX27_Application.h"

#include <QMessageBox>

TOVIX27Application::TOVIX27Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool TOVIX27Application::notify(QObject *receiver, QEvent *event)
{
    bool handled = false;
    RunShowingExceptions([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void ShowException(const QString &message)
{
    QMessageBox::critical(nullptr, QStringLiteral("OVIX27 Test"), message);
}
