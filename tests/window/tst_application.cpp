// The application object: an exception thrown by a handler reaches the
// standard exception box instead of unwinding the event loop, and so does
// one that escapes the entry's body.
#include "BoxWatcher.h"
#include "OVIX27_Application.h"
#include "WindowTests.h"

#include <QEvent>

#include <stdexcept>

namespace {

class Thrower : public QObject
{
public:
    explicit Thrower(bool standard) : standard(standard) {}

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        if (standard)
            throw std::runtime_error("handler failed");
        throw 42;
    }

private:
    bool standard;
};

}  // namespace

class tst_Application : public QObject
{
    Q_OBJECT

private slots:
    void handlerException_data();
    void handlerException();
    void entryException_data();
    void entryException();
};

void tst_Application::handlerException_data()
{
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QString>("text");
    QTest::newRow("std::exception") << true << "handler failed";
    QTest::newRow("anything else") << false << "";
}

void tst_Application::handlerException()
{
    QFETCH(bool, standard);
    QFETCH(QString, text);
    QVERIFY(dynamic_cast<TOVIX27Application *>(QCoreApplication::instance()));
    BoxWatcher boxes;
    Thrower thrower(standard);
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QVERIFY(boxes.WaitForBoxes(1));
    QCOMPARE(boxes.Boxes()[0].text, text);
    QCOMPARE(boxes.Boxes()[0].icon, QMessageBox::Critical);

    // The event loop goes on: a second event gives a second box.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QVERIFY(boxes.WaitForBoxes(2));
}

void tst_Application::entryException_data() { handlerException_data(); }

void tst_Application::entryException()
{
    QFETCH(bool, standard);
    QFETCH(QString, text);
    BoxWatcher boxes;
    RunShowingExceptions([&] {
        if (standard)
            throw std::runtime_error("handler failed");
        throw 42;
    });
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(boxes.Boxes()[0].text, text);
    QCOMPARE(boxes.Boxes()[0].icon, QMessageBox::Critical);
}

WINDOW_TEST(tst_Application, "application")
#include "tst_application.moc"
