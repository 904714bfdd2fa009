/*
 * Looks through the application's top-level windows every 5 ms for visible message boxes, records
 * each and closes it; the timer keeps firing inside a box's own modal loop.
 */
#include "BoxWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

BoxWatcher::BoxWatcher(QObject *parent) : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &BoxWatcher::Poll);
    timer.start(5);
}

void BoxWatcher::Poll()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible() || box->property("seenByWatcher").toBool())
            continue;
        // A box turned down here is not marked, so the next tick offers it again.
        if (onOpen && !onOpen(box))
            continue;
        // Marked before the click, so a box that stays open is not recorded twice.
        box->setProperty("seenByWatcher", true);
        boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }
}

bool WaitUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer tick;
    QDeadlineTimer deadline(timeoutMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    tick.start(2);
    loop.exec();
    // Asked once more, so a condition met right at the deadline still counts.
    return done();
}

bool BoxWatcher::WaitForBoxes(std::size_t n, int timeoutMs)
{
    return WaitUntil([&] { return boxes.size() >= n; }, timeoutMs);
}
