#include "OVIX27_Application.h"

#include <QMessageBox>
#include <QStyle>
#include <QStyleFactory>

TOVIX27Application::TOVIX27Application(int &argc, char **argv) : QApplication(argc, argv)
{
    // The classic style fits the window's sizes: a group box title sits on
    // its frame line above the labels, and a list's drop-down button is
    // narrow enough for "+/- 0.4 V (4000 Om)". Set once, before any window
    // is built, so no list builds its pop-up early.
    if (QStyle *style = QStyleFactory::create(QStringLiteral("Windows")))
        setStyle(style);
}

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
