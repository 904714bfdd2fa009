// What the operator reads: whole texts in legible fields, units and the
// over-range mark, readings that belong to this run, the status line, the
// copy of the readings, the keys and the focus, and the crate opened.
#include "BoxWatcher.h"
#include "OVIX27_ProcessThread.h"
#include "WindowTests.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <cmath>

namespace d = ovixdouble;

namespace {

std::unique_ptr<TOVIX27TestForm> ShownWindow(std::initializer_list<int> slotNumbers = {5})
{
    ScriptOneCrate(slotNumbers);
    auto form = std::make_unique<TOVIX27TestForm>();
    form->show();
    return form;
}

bool StopRun(TOVIX27TestForm &form)
{
    if (auto *stop = Find<QPushButton>(form, "StopButton"); stop->isEnabled())
        stop->click();
    return WaitUntil([&] { return !form.IsRunning(); }, 10000);
}

// A crate list with these serials first, every later entry a space.
ovix::CrateList CrateListOfTexts(const QStringList &serials)
{
    ovix::CrateList list;
    list.fill(' ');
    for (int i = 0; i < serials.size(); ++i) {
        std::memset(list.data() + 16 * i, 0, 16);
        std::memcpy(list.data() + 16 * i, serials[i].toLatin1().constData(), std::size_t(serials[i].size()));
    }
    return list;
}

QString Status(TOVIX27TestForm &form) { return Find<QLabel>(form, "StatusLabel")->text(); }

// WCAG relative luminance and contrast ratio.
double Luminance(const QColor &color)
{
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double Contrast(const QColor &a, const QColor &b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Where the text cursor stands, in the field's coordinates.
int CursorLeft(QLineEdit *edit) { return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(); }

// The room a line edit gives its text: inside the frame and Qt's own margin
// of 2 pixels each side, less one for the cursor.
int TextRoom(QLineEdit *edit)
{
    const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
    const QMargins margins = edit->textMargins();
    return edit->width() - 2 * frame - 4 - margins.left() - margins.right() - 1;
}

}  // namespace

class tst_Readings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void wholeTexts_data();
    void wholeTexts();
    void longTextShowsItsStart();
    void legibleFields_data();
    void legibleFields();
    void unitsAndOverRange();
    void oldValuesNeverPassForNew();
    void statusDuringARun();
    void statusSaysNoData();
    void statusAfterDiscovery_data();
    void statusAfterDiscovery();
    void copyReadings();
    void focusAndKeys();
    void openGetsTheSelectedCrate_data();
    void openGetsTheSelectedCrate();
};

void tst_Readings::init()
{
    d::Reset();
    QLocale::setDefault(QLocale::c());
}

void tst_Readings::wholeTexts_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    const QStringList values{"-1.23456789012345E-300", "-4.99302025698276E-6", "1142.85714285714"};
    for (const char *field : {"LCh1Edit", "LCh2Edit", "LCh3Edit", "LCh4Edit", "ThermEdit"})
        for (const QString &value : values)
            QTest::addRow("%s %s", field, qPrintable(value)) << field << value;
    QTest::newRow("FreqEdit") << "FreqEdit" << "2.66666666666667";
    QTest::newRow("FreqEdit 1142") << "FreqEdit" << "1142.85714285714";
    QTest::newRow("IntervalSpin") << "IntervalSpin" << "65535";
    QTest::newRow("FreqDividerSpin") << "FreqDividerSpin" << "8000";
    QTest::newRow("LChCntEdit") << "LChCntEdit" << "16";
}

// Every field is wide enough for the longest text it can hold.
void tst_Readings::wholeTexts()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    auto form = ShownWindow();
    QWidget *widget = Find<QWidget>(*form, control.toLatin1().constData());
    QVERIFY(widget);
    if (auto *spin = qobject_cast<QSpinBox *>(widget)) {
        spin->setValue(text.toInt());
        QCOMPARE(spin->text(), text);
        QStyleOptionSpinBox option;
        option.initFrom(spin);
        option.subControls = QStyle::SC_SpinBoxEditField;
        option.frame = true;
        const QRect field = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, spin);
        QVERIFY2(spin->fontMetrics().horizontalAdvance(text) <= field.width() - 4 - 1,
                 qPrintable(QString("%1 needs %2, has %3").arg(text).arg(spin->fontMetrics().horizontalAdvance(text)).arg(field.width())));
    } else {
        auto *edit = qobject_cast<QLineEdit *>(widget);
        QVERIFY(edit);
        edit->setText(text);
        QVERIFY2(edit->fontMetrics().horizontalAdvance(text) <= TextRoom(edit),
                 qPrintable(QString("%1 needs %2, has %3").arg(text).arg(edit->fontMetrics().horizontalAdvance(text)).arg(TextRoom(edit))));
        // As drawn: with the cursor at the end the field has not scrolled,
        // so the first character keeps its place.
        edit->setCursorPosition(0);
        const int start = CursorLeft(edit);
        edit->setCursorPosition(int(text.size()));
        QVERIFY2(CursorLeft(edit) - start >= edit->fontMetrics().horizontalAdvance(text) - 1,
                 qPrintable(QString("%1 scrolls by %2 px").arg(text).arg(edit->fontMetrics().horizontalAdvance(text) - (CursorLeft(edit) - start))));
        // The field stays inside its parent.
        QVERIFY(edit->parentWidget()->rect().contains(edit->geometry()));
    }
}

void tst_Readings::longTextShowsItsStart()
{
    auto form = ShownWindow();
    auto *edit = Find<QLineEdit>(*form, "LCh1Edit");
    edit->setText(QString(60, QLatin1Char('8')));
    QCOMPARE(edit->cursorPosition(), 0);
}

void tst_Readings::legibleFields_data()
{
    QTest::addColumn<QString>("control");
    for (const char *field : {"LCh1Edit", "LCh2Edit", "LCh3Edit", "LCh4Edit", "ThermEdit", "FreqEdit"})
        QTest::newRow(field) << field;
}

// Display-only fields stay disabled but draw normal text on a light field.
void tst_Readings::legibleFields()
{
    QFETCH(QString, control);
    auto form = ShownWindow();
    auto *edit = Find<QLineEdit>(*form, control.toLatin1().constData());
    QVERIFY(!edit->isEnabled());
    const QPalette palette = edit->palette();
    const QColor text = palette.color(QPalette::Disabled, QPalette::Text);
    const QColor base = palette.color(QPalette::Disabled, QPalette::Base);
    QVERIFY2(Contrast(text, base) >= 4.5, qPrintable(QString::number(Contrast(text, base))));
    QVERIFY(Luminance(base) > 0.7);
}

// Units follow the modes the run was started with; a value at the full
// scale of its range is marked, a value below it is not.
void tst_Readings::unitsAndOverRange()
{
    auto form = ShownWindow();
    Find<QSpinBox>(*form, "LChCntEdit")->setValue(4);
    Find<QComboBox>(*form, "LCH2_ModeBox")->setCurrentIndex(1);  // R (I+)
    Find<QComboBox>(*form, "LCH2_GainBox")->setCurrentIndex(1);  // 1200 ohm
    Find<QComboBox>(*form, "LCH3_ModeBox")->setCurrentIndex(2);  // R (I-)
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {10.0, 1200.0, 399.5, -1.5}, {}}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(WaitUntil([&] { return Find<QLineEdit>(*form, "LCh2Edit")->text() == "1200"; }));

    const QStringList units{"V", QString::fromUtf8("\u03A9"), QString::fromUtf8("\u03A9"), "V"};
    const QList<bool> over{true, true, false, false};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(Find<QLabel>(*form, qPrintable(QString("LCh%1Unit").arg(i + 1)))->text(), units[i]);
        QCOMPARE(Find<QLabel>(*form, qPrintable(QString("LCh%1Marker").arg(i + 1)))->isVisibleTo(form.get()), over[i]);
    }
    QCOMPARE(Find<QLabel>(*form, "ThermUnit")->text(), QString::fromUtf8("\u00B0C"));
    // The tint of an over-range field keeps its text legible.
    const QPalette palette = Find<QLineEdit>(*form, "LCh2Edit")->palette();
    QVERIFY(palette.color(QPalette::Disabled, QPalette::Base) != Find<QLineEdit>(*form, "LCh3Edit")->palette().color(QPalette::Disabled, QPalette::Base));
    QVERIFY(Contrast(palette.color(QPalette::Disabled, QPalette::Text), palette.color(QPalette::Disabled, QPalette::Base)) >= 4.5);
    QVERIFY(StopRun(*form));
}

// A second run that brings no data shows nothing of the first run's values.
void tst_Readings::oldValuesNeverPassForNew()
{
    auto form = ShownWindow();
    Find<QSpinBox>(*form, "LChCntEdit")->setValue(4);
    Find<QCheckBox>(*form, "ThermCheckBox")->setChecked(true);
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {1, 2, 3, 4}, {21.5}}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(WaitUntil([&] { return Find<QLineEdit>(*form, "ThermEdit")->text() == "21.5"; }));
    QVERIFY(StopRun(*form));
    QCOMPARE(Find<QLineEdit>(*form, "LCh4Edit")->text(), QString("4"));

    Find<QPushButton>(*form, "StartButton")->click();  // the double now receives nothing
    for (const char *field : {"LCh1Edit", "LCh2Edit", "LCh3Edit", "LCh4Edit", "ThermEdit"})
        QVERIFY2(Find<QLineEdit>(*form, field)->text().isEmpty(), field);
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 4; }));
    for (const char *field : {"LCh1Edit", "LCh2Edit", "LCh3Edit", "LCh4Edit", "ThermEdit"})
        QVERIFY2(Find<QLineEdit>(*form, field)->text().isEmpty(), field);
    QVERIFY(StopRun(*form));
}

void tst_Readings::statusDuringARun()
{
    auto form = ShownWindow({5});
    QVERIFY2(Status(*form).startsWith("Idle."), qPrintable(Status(*form)));
    d::ScriptReceives({{4000, 0, false}, {4000, 0, false}});
    d::ScriptProcessing({{0, {1}, {}}, {0, {2}, {}}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY2(Status(*form).startsWith("crate OVIX-0042, slot 5: running for 0 s, 0 blocks"), qPrintable(Status(*form)));
    QVERIFY(WaitUntil([&] { return Status(*form).contains(", 2 blocks, last "); }));
    Find<QPushButton>(*form, "StopButton")->click();
    QVERIFY(WaitUntil([&] { return !form->IsRunning(); }));
    QVERIFY2(Status(*form).startsWith("crate OVIX-0042, slot 5: ended by Stop after "), qPrintable(Status(*form)));
    QVERIFY(Status(*form).endsWith(", 2 blocks."));

    // A failed run says so with the box's text.
    d::ScriptReceives({{-31, 0, false}});
    d::SetErrorText(-31, "connection lost");
    BoxWatcher boxes;
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(boxes.WaitForBoxes(1));
    QVERIFY(WaitUntil([&] { return !form->IsRunning(); }));
    QVERIFY2(Status(*form).startsWith("crate OVIX-0042, slot 5: failed after "), qPrintable(Status(*form)));
    QVERIFY(Status(*form).endsWith("0 blocks: connection lost"));
}

// Receives of nothing for twice the block time: the status warns, the
// fields are marked stale until a block arrives.
void tst_Readings::statusSaysNoData()
{
    auto form = ShownWindow();
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {3.25}, {}}});
    Find<QPushButton>(*form, "StartButton")->click();
    auto *edit = Find<QLineEdit>(*form, "LCh1Edit");
    QVERIFY(WaitUntil([&] { return edit->text() == "3.25"; }));
    QVERIFY(!edit->font().strikeOut());
    QVERIFY(WaitUntil([&] { return Status(*form).contains("no data for 2 s"); }, 6000));
    QVERIFY(edit->font().strikeOut());
    auto *status = Find<QLabel>(*form, "StatusLabel");
    QCOMPARE(status->palette().color(QPalette::WindowText), QColor(0xA0, 0, 0));
    // Once blocks stop, the line goes on counting every second: no second
    // left out, the tooltip the whole line each time.
    const QRegularExpression quiet(QStringLiteral("no data for (\\d+) s"));
    QList<int> seen;
    QVERIFY(WaitUntil([&] {
        const QRegularExpressionMatch m = quiet.match(Status(*form));
        if (m.hasMatch() && (seen.isEmpty() || seen.last() != m.captured(1).toInt()))
            seen << m.captured(1).toInt();
        return !seen.isEmpty() && seen.last() >= 5 && status->toolTip() == status->text();
    }, 6000));
    for (int i = 1; i < seen.size(); ++i)
        QCOMPARE(seen[i], seen[i - 1] + 1);
    QVERIFY(StopRun(*form));
}

void tst_Readings::statusAfterDiscovery_data()
{
    QTest::addColumn<QStringList>("crates");
    QTest::addColumn<QList<int>>("slotNumbers");
    QTest::addColumn<QString>("status");
    QTest::newRow("no crate") << QStringList{} << QList<int>{} << "Idle. The crate server knows no crate.";
    QTest::newRow("no OVIX27") << QStringList{"OVX-1"} << QList<int>{} << "Idle. 1 crate found; crate OVX-1 holds no OVIX27.";
    QTest::newRow("two slots") << QStringList{"OVX-1", "OVX-2"} << QList<int>{3, 7}
                               << "Idle. 2 crates found; crate OVX-1 holds 2 OVIX27.";
}

// A search that finds nothing shows no box, but the status line says so.
void tst_Readings::statusAfterDiscovery()
{
    QFETCH(QStringList, crates);
    QFETCH(QList<int>, slotNumbers);
    QFETCH(QString, status);
    d::SetCrates(CrateListOfTexts(crates));
    ovix::ModuleTypeTable types{};
    for (int slot : slotNumbers)
        types[std::size_t(slot - 1)] = ovix::kOvix27ModuleCode;
    d::SetModules(types);
    BoxWatcher boxes;
    TOVIX27TestForm form;
    QCOMPARE(Status(form), status);
    QVERIFY(boxes.Boxes().empty());
}

void tst_Readings::copyReadings()
{
    auto form = ShownWindow();
    Find<QSpinBox>(*form, "LChCntEdit")->setValue(2);
    Find<QComboBox>(*form, "LCH2_ChannelBox")->setCurrentIndex(15);
    Find<QComboBox>(*form, "LCH2_ModeBox")->setCurrentIndex(2);
    Find<QComboBox>(*form, "LCH2_GainBox")->setCurrentIndex(2);
    Find<QCheckBox>(*form, "ThermCheckBox")->setChecked(true);
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {1.5, -250}, {22.25}}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(WaitUntil([&] { return Find<QLineEdit>(*form, "ThermEdit")->text() == "22.25"; }));
    // Settings changed during the run do not change what the run measured.
    Find<QComboBox>(*form, "LCH2_ModeBox")->setCurrentIndex(0);
    form->activateWindow();
    QTest::keyClick(form.get(), Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QString("channel\tinput\tmode\trange\tvalue\tunit\ttime"));
    const QStringList first = lines[1].split('\t');
    QCOMPARE(first.mid(0, 6), (QStringList{"LCH1", "1", "U", "+/- 10 V (400 Om)", "1.5", "V"}));
    QVERIFY2(QDateTime::fromString(first[6], Qt::ISODateWithMs).isValid(), qPrintable(first[6]));
    QCOMPARE(lines[2].split('\t').mid(0, 6),
             (QStringList{"LCH2", "16", "R (I-)", "+/- 0.4 V (4000 Om)", "-250", QString::fromUtf8("\u03A9")}));
    QCOMPARE(lines[3].split('\t').mid(0, 6), (QStringList{"Thermometer", "", "", "", "22.25", QString::fromUtf8("\u00B0C")}));
    QVERIFY(StopRun(*form));
}

// Start moves the focus to Stop and the end of the run back to Start, so no
// arrow key changes a setting unseen; F5 and Escape work wherever the focus is.
void tst_Readings::focusAndKeys()
{
    auto form = ShownWindow();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    auto *start = Find<QPushButton>(*form, "StartButton");
    auto *stop = Find<QPushButton>(*form, "StopButton");
    Find<QWidget>(*form, "IntervalSpin")->setFocus();
    QTest::keyClick(form->focusWidget(), Qt::Key_F5);
    QVERIFY(form->IsRunning());
    QCOMPARE(QApplication::focusWidget(), stop);
    QCOMPARE(Find<QSpinBox>(*form, "IntervalSpin")->value(), 0);
    QTest::keyClick(stop, Qt::Key_Escape);
    // While the run stops, no setting holds the focus.
    QWidget *focus = QApplication::focusWidget();
    QVERIFY2(focus == form.get() || qobject_cast<QPushButton *>(focus), focus ? qPrintable(focus->objectName()) : "none");
    QVERIFY(WaitUntil([&] { return !form->IsRunning(); }));
    QCOMPARE(QApplication::focusWidget(), start);

    // Return presses the focused button; Shift+F5 stops.
    QTest::keyClick(start, Qt::Key_Return);
    QVERIFY(form->IsRunning());
    QTest::keyClick(form->focusWidget(), Qt::Key_F5, Qt::ShiftModifier);
    QVERIFY(WaitUntil([&] { return !form->IsRunning(); }));
    QCOMPARE(d::Count("OVIX27_Open"), 2);
}

void tst_Readings::openGetsTheSelectedCrate_data()
{
    QTest::addColumn<QStringList>("crates");
    QTest::addColumn<int>("pick");
    QTest::addColumn<QByteArray>("serial");
    QTest::newRow("first") << QStringList{"C1", "C2"} << 0 << QByteArray("C1");
    QTest::newRow("second") << QStringList{"C1", "C2"} << 1 << QByteArray("C2");
    QTest::newRow("15 characters") << QStringList{"OVX-0123456789A"} << 0 << QByteArray("OVX-0123456789A");
    QTest::newRow("empty item") << QStringList{""} << 0 << QByteArray("");
}

// The crate that discovery listed and the operator picked is the one opened.
void tst_Readings::openGetsTheSelectedCrate()
{
    QFETCH(QStringList, crates);
    QFETCH(int, pick);
    QFETCH(QByteArray, serial);
    d::SetCrates(CrateListOfTexts(crates));
    d::SetModules(Ovix27Slots({4}));
    TOVIX27TestForm form;
    auto *box = Find<QComboBox>(form, "CratesBox");
    box->setCurrentIndex(pick);
    form.CratesBoxChange(box);
    Find<QPushButton>(form, "StartButton")->click();
    const auto opens = d::Calls("OVIX27_Open");
    QCOMPARE(opens.size(), std::size_t(1));
    QCOMPARE(opens[0].args, (std::vector<int64_t>{0x7F000001, 11111, 4}));
    QCOMPARE(QByteArray::fromStdString(opens[0].text), serial);
    QVERIFY(StopRun(form));
}

WINDOW_TEST(tst_Readings, "readings")
#include "tst_readings.moc"
