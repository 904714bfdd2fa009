// The window as built: every control where the window's design puts it,
// with its kind, parent, size, texts and first state; the tab order; and
// the window itself.
#include "BoxWatcher.h"
#include "WindowTests.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <set>

namespace d = ovixdouble;

namespace {

struct Row {
    QByteArray name;
    const char *kind;
    const char *parent;
    QRect place;  // a label's size is its text's, so only its position counts
    QString text;
    QStringList items;
    int minimum, maximum, value;
    bool enabled;
};

const QStringList kModes{"U", "R (I+)", "R (I-)"};
const QStringList kGains{"+/- 10 V (400 Om)", "+/- 2 V (1200 Om)", "+/- 0.4 V (4000 Om)"};

QStringList ChannelItems()
{
    QStringList items;
    for (int i = 1; i <= 16; ++i)
        items << QString::number(i);
    return items;
}

// After the creation's discovery of one crate with OVIX27s in slots 3 and 16.
std::vector<Row> Table()
{
    const char *win = "OVIX27TestForm";
    std::vector<Row> rows = {
        {"FindOvixButton", "QPushButton", win, {24, 24, 75, 25}, "Find Ovix", {}, 0, 0, 0, true},
        {"CratesBox", "QComboBox", win, {128, 24, 145, 21}, "OVIX-0042", {"OVIX-0042"}, 0, 0, 0, true},
        {"ModulesBox", "QComboBox", win, {304, 24, 81, 21}, "Slot 3", {"Slot 3", "Slot 16"}, 0, 0, 0, true},
        {"GroupBox1", "QGroupBox", win, {24, 64, 660, 65}, "OVIX27 Settings", {}, 0, 0, 0, true},
        {"Label4", "QLabel", "GroupBox1", {16, 16, 0, 0}, "Sync Mode:", {}, 0, 0, 0, true},
        {"SyncModeBox", "QComboBox", "GroupBox1", {16, 32, 145, 21}, "Internal",
         {"Internal", "Master", "External (Slave)"}, 0, 0, 0, true},
        {"Label2", "QLabel", "GroupBox1", {184, 16, 0, 0}, "Autocalibration Mode:", {}, 0, 0, 0, true},
        {"AutocbrModeBox", "QComboBox", "GroupBox1", {184, 32, 145, 21}, "Init", {"Init", "Auto"}, 0, 0, 0, true},
        {"Label6", "QLabel", "GroupBox1", {344, 16, 0, 0}, "Interval", {}, 0, 0, 0, true},
        {"IntervalSpin", "QSpinBox", "GroupBox1", {344, 32, 60, 22}, "", {}, 0, 65535, 0, true},
        {"Label5", "QLabel", "GroupBox1", {464, 16, 0, 0}, "Divider:", {}, 0, 0, 0, true},
        {"FreqDividerSpin", "QSpinBox", "GroupBox1", {464, 32, 56, 22}, "", {}, 2, 8000, 2, true},
        {"Label3", "QLabel", "GroupBox1", {552, 16, 0, 0}, "Freq:", {}, 0, 0, 0, true},
        {"FreqEdit", "QLineEdit", "GroupBox1", {544, 32, 104, 21}, "4000", {}, 0, 0, 0, false},
        {"StartButton", "QPushButton", win, {24, 136, 75, 25}, "Start Test", {}, 0, 0, 0, true},
        {"StopButton", "QPushButton", win, {104, 136, 75, 25}, "Stop Test", {}, 0, 0, 0, false},
        {"Label7", "QLabel", win, {40, 181, 0, 0}, "Ch Cnt", {}, 0, 0, 0, true},
        {"LChCntEdit", "QSpinBox", win, {88, 176, 49, 22}, "", {}, 1, 16, 1, true},
        {"ThermCheckBox", "QCheckBox", win, {224, 178, 97, 17}, "Thermometer", {}, 0, 0, 0, true},
        {"ThermEdit", "QLineEdit", win, {328, 176, 150, 21}, "0", {}, 0, 0, 0, false},
        {"ResultsGroup", "QGroupBox", win, {24, 200, 512, 129}, "Results", {}, 0, 0, 0, true},
    };
    for (int n = 1; n <= 4; ++n) {
        const int top = 24 * n;
        auto name = [n](const char *pattern, int number) { return QString::asprintf(pattern, number).toLatin1(); };
        rows.push_back({name("Label%d", n + 7), "QLabel", "ResultsGroup", {8, top + 4, 0, 0},
                        QString::asprintf("LCH%d", n), {}, 0, 0, 0, true});
        rows.push_back({name("LCH%d_ChannelBox", n), "QComboBox", "ResultsGroup", {64, top, 57, 21}, "1",
                        ChannelItems(), 0, 0, 0, true});
        rows.push_back({name("LCH%d_ModeBox", n), "QComboBox", "ResultsGroup", {120, top, 65, 21}, "U", kModes,
                        0, 0, 0, true});
        rows.push_back({name("LCH%d_GainBox", n), "QComboBox", "ResultsGroup", {184, top, 121, 21},
                        "+/- 10 V (400 Om)", kGains, 0, 0, 0, true});
        rows.push_back({name("LCh%dEdit", n), "QLineEdit", "ResultsGroup", {304, top, 150, 21}, "", {}, 0, 0, 0,
                        false});
    }
    return rows;
}

}  // namespace

class tst_Layout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void control_data();
    void control();
    void everyNamedControlIsInTheTable();
    void styleIsTheApplicationsAndNoPopupIsBuiltEarly();
    void tabOrder();
    void window();

private:
    std::unique_ptr<TOVIX27TestForm> form;
};

void tst_Layout::initTestCase()
{
    d::Reset();
    ScriptOneCrate({3, 16});
    form = std::make_unique<TOVIX27TestForm>();
}

void tst_Layout::cleanupTestCase() { form.reset(); }

void tst_Layout::control_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("enabled");
    for (const Row &row : Table())
        QTest::newRow(row.name.constData()) << QString(row.kind) << QString(row.parent) << row.place << row.text << row.items
                                << row.minimum << row.maximum << row.value << row.enabled;
}

void tst_Layout::control()
{
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(bool, enabled);

    QWidget *control = Find<QWidget>(*form, QTest::currentDataTag());
    QVERIFY2(control, "no such control");
    QCOMPARE(QString(control->metaObject()->className()), kind);
    QVERIFY(control->parentWidget());
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->isEnabled(), enabled);

    if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->pos(), place.topLeft());
        QCOMPARE(label->text(), text);
        QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(text));
        QCOMPARE(label->size(), label->sizeHint());
        return;
    }
    QCOMPARE(control->geometry(), place);

    if (auto *box = qobject_cast<QComboBox *>(control)) {
        QVERIFY(!box->isEditable());
        QStringList shown;
        for (int i = 0; i < box->count(); ++i)
            shown << box->itemText(i);
        QCOMPARE(shown, items);
        QCOMPARE(box->currentText(), text);
        QCOMPARE(box->currentIndex(), items.isEmpty() ? -1 : 0);
        // Every item fits the list's text field, so none is shown clipped.
        QStyleOptionComboBox option;
        option.initFrom(box);
        const QRect field =
            box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
        for (const QString &item : items)
            QVERIFY2(box->fontMetrics().horizontalAdvance(item) <= field.width(), qPrintable(item));
    } else if (auto *spin = qobject_cast<QSpinBox *>(control)) {
        QCOMPARE(spin->minimum(), minimum);
        QCOMPARE(spin->maximum(), maximum);
        QCOMPARE(spin->value(), value);
    } else if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        QCOMPARE(edit->text(), text);
    } else if (auto *check = qobject_cast<QCheckBox *>(control)) {
        QCOMPARE(check->text(), text);
        QVERIFY(!check->isChecked());
    } else if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), text);
    } else if (auto *group = qobject_cast<QGroupBox *>(control)) {
        QCOMPARE(group->title(), text);
        QVERIFY(!group->isCheckable());
    } else {
        QFAIL("a control of a kind the window does not use");
    }
}

void tst_Layout::everyNamedControlIsInTheTable()
{
    std::set<QString> table;
    for (const Row &row : Table())
        table.insert(QString::fromLatin1(row.name));
    QCOMPARE(table.size(), std::size_t(41));

    // Beside them only the units, the over-range marks, the status line and
    // the details toggle.
    std::set<QString> added{"ThermUnit", "StatusLabel", "DetailsButton"};
    for (int n = 1; n <= 4; ++n) {
        added.insert(QString("LCh%1Unit").arg(n));
        added.insert(QString("LCh%1Marker").arg(n));
    }
    std::set<QString> built;
    for (QWidget *widget : form->findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        if (!name.isEmpty() && !name.startsWith("qt_") && !added.count(name))
            built.insert(name);
    }
    QCOMPARE(built, table);
}

// The classic style comes from the application, set once before the window
// is built, so no list builds its pop-up before it is first opened. Qt 6.8
// builds a list's pop-up itself when the first item is inserted (a bare box
// shows it: Qt 6.4 does not); where it does, a pop-up may be there early,
// but hidden and in the application's style.
void tst_Layout::styleIsTheApplicationsAndNoPopupIsBuiltEarly()
{
    const auto popupOf = [](QComboBox *box) -> QWidget * {
        for (QObject *child : box->children())
            if (QByteArray(child->metaObject()->className()) == "QComboBoxPrivateContainer")
                return static_cast<QWidget *>(child);
        return nullptr;
    };
    QComboBox bare;
    bare.addItem(QStringLiteral("item"));
    const bool qtBuildsOnInsert = popupOf(&bare) != nullptr;
    QComboBox empty;
    QVERIFY2(!popupOf(&empty), "a bare box without items has no pop-up");

    QCOMPARE(QApplication::style()->name(), QString("windows"));
    for (QComboBox *box : form->findChildren<QComboBox *>()) {
        const QByteArray name = box->objectName().toLatin1();
        QCOMPARE(box->style(), QApplication::style());
        QWidget *popup = popupOf(box);
        if (!popup)
            continue;
        QVERIFY2(qtBuildsOnInsert, name + ": pop-up built before it was opened");
        QVERIFY2(!popup->isVisible(), name);
        QVERIFY2(popup->style() == QApplication::style(), name);
    }
}

void tst_Layout::tabOrder()
{
    const QStringList expected{
        "SyncModeBox", "AutocbrModeBox", "FreqEdit", "FreqDividerSpin", "IntervalSpin",
        "StartButton", "StopButton",
        "LCh1Edit", "LCH1_GainBox", "LCH1_ModeBox", "LCh2Edit", "LCH2_GainBox", "LCH2_ModeBox",
        "LCh3Edit", "LCH3_GainBox", "LCH3_ModeBox", "LCh4Edit", "LCH4_GainBox", "LCH4_ModeBox",
        "LCH1_ChannelBox", "LCH2_ChannelBox", "LCH3_ChannelBox", "LCH4_ChannelBox",
        "ThermCheckBox", "ThermEdit", "LChCntEdit", "FindOvixButton", "CratesBox", "ModulesBox"};

    // The chain is a ring; a spin box stands in it through its inner edit.
    QWidget *first = Find<QWidget>(*form, "SyncModeBox");
    QVERIFY(first);
    QStringList seen;
    QWidget *widget = first;
    do {
        QWidget *named = qobject_cast<QAbstractSpinBox *>(widget->parentWidget()) ? widget->parentWidget() : widget;
        const QString name = named->objectName();
        if (expected.contains(name) && !seen.contains(name))
            seen << name;
        widget = widget->nextInFocusChain();
    } while (widget && widget != first);
    QCOMPARE(seen, expected);

    for (const char *group : {"GroupBox1", "ResultsGroup"})
        QCOMPARE(Find<QWidget>(*form, group)->focusPolicy(), Qt::NoFocus);
}

void tst_Layout::window()
{
    QCOMPARE(form->objectName(), QString("OVIX27TestForm"));
    QCOMPARE(form->windowTitle(), QString("OVIX27 Test"));
    QCOMPARE(form->size(), QSize(710, 392));
    QCOMPARE(form->minimumSize(), QSize(710, 392));
    QCOMPARE(form->maximumSize(), QSize(710, 392));
    QCOMPARE(form->pos(), QPoint(237, 289));
    QCOMPARE(form->font().pixelSize(), 11);
    QVERIFY(form->parentWidget() == nullptr);
}

WINDOW_TEST(tst_Layout, "layout")
#include "tst_layout.moc"
