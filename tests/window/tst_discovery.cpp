// Crate and module discovery: what the lists, Start and the boxes show for
// what the crate library reports, and how the connections are used.
#include "BoxWatcher.h"
#include "WindowTests.h"

#include <QComboBox>
#include <QEvent>
#include <QPushButton>

Q_DECLARE_METATYPE(ovix::CrateList)
Q_DECLARE_METATYPE(ovix::ModuleTypeTable)

namespace d = ovixdouble;

namespace {

// Logs every change of the enabled state of the watched controls and, through
// the box watcher, every box that opens, in the order they happen.
class EnabledLog : public QObject
{
public:
    EnabledLog(QWidget &window, BoxWatcher &boxes, std::initializer_list<const char *> names)
    {
        for (const char *name : names)
            Find<QWidget>(window, name)->installEventFilter(this);
        boxes.SetOnOpen([this](QMessageBox *box) {
            log << "box " + box->windowTitle();
            return true;
        });
    }
    QStringList log;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange) {
            auto *widget = static_cast<QWidget *>(watched);
            log << widget->objectName() + (widget->isEnabled() ? " on" : " off");
        }
        return false;
    }
};

QStringList Items(QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

}  // namespace

class tst_Discovery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void search_data();
    void search();
    void creationWithUnreachableServer();
    void enabledStatesFollowTheBox_data();
    void enabledStatesFollowTheBox();
    void laterSearchFindingNothingKeepsSlotItems();
    void connectionRecords();
    void pickingACrateAsksForItsModules();
};

void tst_Discovery::init() { d::Reset(); }

void tst_Discovery::search_data()
{
    QTest::addColumn<ovix::CrateList>("crates");
    QTest::addColumn<ovix::ModuleTypeTable>("modules");
    QTest::addColumn<QList<int>>("openResults");   // OVIX_Open: crate list, then module table
    QTest::addColumn<int>("cratesResult");
    QTest::addColumn<int>("modulesResult");
    QTest::addColumn<QStringList>("crateItems");
    QTest::addColumn<QStringList>("moduleItems");
    QTest::addColumn<bool>("cratesEnabled");
    QTest::addColumn<bool>("modulesEnabled");
    QTest::addColumn<bool>("startEnabled");
    QTest::addColumn<QString>("boxCaption");
    QTest::addColumn<QStringList>("crateOps");

    const QStringList both{"OVIX_Init", "OVIX_Open", "OVIX_GetCrates", "OVIX_Close",
                           "OVIX_Init", "OVIX_Open", "OVIX_GetCrateModules", "OVIX_Close"};
    const QStringList cratesOnly{"OVIX_Init", "OVIX_Open", "OVIX_GetCrates", "OVIX_Close"};
    const auto slots3and16 = Ovix27Slots({3, 16});
    const auto oneCrate = CrateListOf({"OVIX-7"});

    QTest::newRow("every entry blank") << CrateListOf({}) << slots3and16 << QList<int>{} << 0 << 0
                                       << QStringList{} << QStringList{} << false << false << false << ""
                                       << cratesOnly;
    QTest::newRow("zero-first entry") << CrateListOf({std::string("\0X", 2)}) << ovix::ModuleTypeTable{}
                                      << QList<int>{} << 0 << 0 << QStringList{""} << QStringList{} << true
                                      << false << false << "" << both;
    QTest::newRow("slots 3 and 16") << oneCrate << slots3and16 << QList<int>{} << 0 << 0
                                    << QStringList{"OVIX-7"} << QStringList{"Slot 3", "Slot 16"} << true << true
                                    << true << "" << both;
    ovix::ModuleTypeTable others{};
    others[0] = 0x1234;
    others[4] = 0x5D3B;
    others[5] = 0x3A5D;
    QTest::newRow("other module codes") << oneCrate << others << QList<int>{} << 0 << 0 << QStringList{"OVIX-7"}
                                        << QStringList{} << true << false << false << "" << both;
    QTest::newRow("two crates, the first asked")
        << CrateListOf({"A-1", " hidden", "B-2"}) << Ovix27Slots({1}) << QList<int>{} << 0 << 0
        << QStringList{"A-1", "B-2"} << QStringList{"Slot 1"} << true << true << true << "" << both;
    QTest::newRow("crate open refused") << oneCrate << slots3and16 << QList<int>{-7} << 0 << 0 << QStringList{}
                                        << QStringList{} << false << false << false << "OVIX_Crates Error"
                                        << QStringList{"OVIX_Init", "OVIX_Open", "OVIX_Close"};
    QTest::newRow("crate list refused") << oneCrate << slots3and16 << QList<int>{} << -8 << 0 << QStringList{}
                                        << QStringList{} << false << false << false << "OVIX_Crates Error"
                                        << cratesOnly;
    QTest::newRow("module open refused")
        << oneCrate << slots3and16 << QList<int>{0, -9} << 0 << 0 << QStringList{"OVIX-7"} << QStringList{}
        << true << false << false << "OVIX_GetCrateModules Error"
        << QStringList{"OVIX_Init", "OVIX_Open", "OVIX_GetCrates", "OVIX_Close", "OVIX_Init", "OVIX_Open",
                       "OVIX_Close"};
    QTest::newRow("module table refused") << oneCrate << slots3and16 << QList<int>{} << 0 << -10
                                          << QStringList{"OVIX-7"} << QStringList{} << true << false << false
                                          << "OVIX_GetCrateModules Error" << both;
}

// Every case runs at creation and again as a click, which must agree.
void tst_Discovery::search()
{
    QFETCH(ovix::CrateList, crates);
    QFETCH(ovix::ModuleTypeTable, modules);
    QFETCH(QList<int>, openResults);
    QFETCH(int, cratesResult);
    QFETCH(int, modulesResult);
    QFETCH(QStringList, crateItems);
    QFETCH(QStringList, moduleItems);
    QFETCH(bool, cratesEnabled);
    QFETCH(bool, modulesEnabled);
    QFETCH(bool, startEnabled);
    QFETCH(QString, boxCaption);
    QFETCH(QStringList, crateOps);

    BoxWatcher boxes;
    auto script = [&] {
        d::Reset();
        d::SetCrates(crates);
        d::SetModules(modules);
        d::Script("OVIX_Open", std::vector<int32_t>(openResults.begin(), openResults.end()));
        d::Script("OVIX_GetCrates", {cratesResult});
        d::Script("OVIX_GetCrateModules", {modulesResult});
        for (int code : {-7, -8, -9, -10})
            d::SetErrorText(code, "crate server says no " + std::to_string(-code));
    };
    script();
    TOVIX27TestForm form;
    for (const char *how : {"creation", "click"}) {
        if (QByteArray(how) == "click") {
            script();
            boxes.Clear();
            Find<QPushButton>(form, "FindOvixButton")->click();
        }
        auto *cratesBox = Find<QComboBox>(form, "CratesBox");
        auto *modulesBox = Find<QComboBox>(form, "ModulesBox");
        QCOMPARE(Items(cratesBox), crateItems);
        QCOMPARE(cratesBox->currentIndex(), crateItems.isEmpty() ? -1 : 0);
        QCOMPARE(cratesBox->isEnabled(), cratesEnabled);
        QCOMPARE(Items(modulesBox), moduleItems);
        QCOMPARE(modulesBox->currentIndex(), moduleItems.isEmpty() ? -1 : 0);
        QCOMPARE(modulesBox->isEnabled(), modulesEnabled);
        QCOMPARE(Find<QPushButton>(form, "StartButton")->isEnabled(), startEnabled);
        QCOMPARE(OpsOf("OVIX_"), crateOps);

        if (boxCaption.isEmpty()) {
            QCOMPARE(boxes.Boxes().size(), std::size_t(0));
            continue;
        }
        QCOMPARE(boxes.Boxes().size(), std::size_t(1));
        const SeenBox &box = boxes.Boxes()[0];
        QCOMPARE(box.caption, boxCaption);
        const int code = d::Calls("OVIX27_GetErrorString").at(0).args.at(0);
        QVERIFY(code != 0);
        QCOMPARE(box.text, QString::fromStdString("crate server says no " + std::to_string(-code)));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
}

void tst_Discovery::creationWithUnreachableServer()
{
    d::SetDefault("OVIX_Open", -3);
    d::SetErrorText(-3, "no crate server");
    BoxWatcher boxes;
    TOVIX27TestForm form;
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(boxes.Boxes()[0].text, QString("no crate server"));
    for (const char *name : {"CratesBox", "ModulesBox", "StartButton"})
        QVERIFY2(!Find<QWidget>(form, name)->isEnabled(), name);
    QVERIFY(Find<QWidget>(form, "FindOvixButton")->isEnabled());
}

void tst_Discovery::enabledStatesFollowTheBox_data()
{
    QTest::addColumn<QList<int>>("openResults");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("crates refused") << QList<int>{-5}
                                    << QStringList{"box OVIX_Crates Error", "ModulesBox off", "CratesBox off",
                                                   "StartButton off"};
    QTest::newRow("modules refused") << QList<int>{0, -5}
                                     << QStringList{"box OVIX_GetCrateModules Error", "ModulesBox off",
                                                    "StartButton off"};
}

// From a window with everything enabled, a refused search reports first and
// then disables, in the handler's order.
void tst_Discovery::enabledStatesFollowTheBox()
{
    QFETCH(QList<int>, openResults);
    QFETCH(QStringList, log);
    ScriptOneCrate({2});
    TOVIX27TestForm form;
    BoxWatcher boxes;
    EnabledLog changes(form, boxes, {"CratesBox", "ModulesBox", "StartButton"});
    d::Script("OVIX_Open", std::vector<int32_t>(openResults.begin(), openResults.end()));
    Find<QPushButton>(form, "FindOvixButton")->click();
    QCOMPARE(changes.log, log);

    // And a search that succeeds again enables in its order.
    changes.log.clear();
    Find<QPushButton>(form, "FindOvixButton")->click();
    QStringList enabling{"ModulesBox on", "StartButton on"};
    if (log.contains("CratesBox off"))
        enabling.prepend("CratesBox on");
    QCOMPARE(changes.log, enabling);
}

void tst_Discovery::laterSearchFindingNothingKeepsSlotItems()
{
    ScriptOneCrate({5, 9});
    TOVIX27TestForm form;
    d::SetCrates(CrateListOf({}));
    Find<QPushButton>(form, "FindOvixButton")->click();
    auto *modulesBox = Find<QComboBox>(form, "ModulesBox");
    QCOMPARE(Items(modulesBox), (QStringList{"Slot 5", "Slot 9"}));
    QVERIFY(!modulesBox->isEnabled());
    QVERIFY(!Find<QWidget>(form, "CratesBox")->isEnabled());
    QVERIFY(!Find<QWidget>(form, "StartButton")->isEnabled());
    QCOMPARE(Find<QComboBox>(form, "CratesBox")->count(), 0);
}

// The double's OVIX_Init fills the record with 0xA5, so only what the window
// writes differs from it.
void tst_Discovery::connectionRecords()
{
    d::SetCrates(CrateListOf({"ABCDEFGHIJKLMNOP", "FIFTEEN-CHARS-X"}));
    d::SetModules(Ovix27Slots({1}));
    TOVIX27TestForm form;
    auto *cratesBox = Find<QComboBox>(form, "CratesBox");
    QCOMPARE(Items(cratesBox), (QStringList{"ABCDEFGHIJKLMNO", "FIFTEEN-CHARS-X"}));

    cratesBox->setCurrentIndex(1);
    emit cratesBox->activated(1);

    const auto opens = d::Calls("OVIX_Open");
    QCOMPARE(opens.size(), std::size_t(3));
    for (const auto &open : opens) {
        QCOMPARE(open.record.size(), sizeof(CrateConnection));
        QCOMPARE(open.record[22], uint8_t(0));
        QCOMPARE(open.record[23], uint8_t(0));
        QCOMPARE(open.record[24], uint8_t(0xA5));
        QCOMPARE(open.record[5], uint8_t(0xA5));
    }
    // The crate list's connection keeps the serial as OVIX_Init left it.
    QCOMPARE(opens[0].record[6], uint8_t(0xA5));
    const auto asks = d::Calls("OVIX_GetCrateModules");
    QCOMPARE(asks.size(), std::size_t(2));
    for (int i = 0; i < 2; ++i) {
        const std::string serial = i == 0 ? "ABCDEFGHIJKLMNO" : "FIFTEEN-CHARS-X";
        QCOMPARE(asks[i].text, serial);
        QCOMPARE(asks[i].record[21], uint8_t(0));  // the 16th byte ends the 15 characters
    }
}

void tst_Discovery::pickingACrateAsksForItsModules()
{
    d::SetCrates(CrateListOf({"A-1", "B-2"}));
    d::SetModules(Ovix27Slots({4}));
    TOVIX27TestForm form;
    auto *cratesBox = Find<QComboBox>(form, "CratesBox");
    auto *modulesBox = Find<QComboBox>(form, "ModulesBox");

    // An index set by the program asks for nothing.
    const int before = d::Count("OVIX_GetCrateModules");
    cratesBox->setCurrentIndex(1);
    QCOMPARE(d::Count("OVIX_GetCrateModules"), before);

    d::SetModules(Ovix27Slots({8, 2}));
    emit cratesBox->activated(1);
    QCOMPARE(d::Count("OVIX_GetCrateModules"), before + 1);
    QCOMPARE(d::Calls("OVIX_GetCrateModules").back().text, std::string("B-2"));
    QCOMPARE(Items(modulesBox), (QStringList{"Slot 2", "Slot 8"}));
    QCOMPARE(modulesBox->currentText(), QString("Slot 2"));
    QVERIFY(Find<QWidget>(form, "StartButton")->isEnabled());
}

WINDOW_TEST(tst_Discovery, "discovery")
#include "tst_discovery.moc"
