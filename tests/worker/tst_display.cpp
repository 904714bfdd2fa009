/*
 * Checks how numbers become text for display and how the plain message box looks. The table-driven
 * tests feed a value or a divider, together with an explicit locale, to FormatValue or
 * FormatFrequency and compare the exact text. The message box test runs ShowMessage under a
 * BoxWatcher, which closes the box and keeps what it showed. RunDisplayTests is the entry point
 * that the test binary calls once its QApplication exists, which the box needs.
 */
#include "BoxWatcher.h"
#include "OVIX27_Display.h"

#include <QTest>

#include <cmath>
#include <limits>

// QTest passes column values through the meta-type system, so addColumn and QFETCH need this
// declaration before they can carry a long double.
Q_DECLARE_METATYPE(long double)

class tst_Display : public QObject
{
    Q_OBJECT

private slots:
    void formatValue_data();
    void formatValue();
    void formatFrequency_data();
    void formatFrequency();
    void notANumberAndInfinityGiveStableTexts();
    void showMessageIsPlainOkBox();
};

namespace {

// Explicit locales keep the expected texts independent of the settings of the machine that runs
// the tests.
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
const QLocale kGerman(QLocale::German, QLocale::Germany);

}  // namespace

// The value is first rounded to 15 significant digits, and the rounded value then picks the
// notation: fixed from 0.00001 up to 15 integer digits, scientific outside that range, with no
// plus sign or padding in the exponent.
void tst_Display::formatValue_data()
{
    QTest::addColumn<long double>("value");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("text");

    QTest::newRow("integer") << 4000.0L << kEnglish << "4000";
    QTest::newRow("one") << 1.0L << kEnglish << "1";
    QTest::newRow("zero") << 0.0L << kEnglish << "0";
    QTest::newRow("double quotient 8000/3") << (long double)(8000.0 / 3) << kEnglish << "2666.66666666667";
    QTest::newRow("negative fraction") << -2.25L << kEnglish << "-2.25";
    QTest::newRow("small negative, still fixed") << -0.00001234L << kEnglish << "-0.00001234";
    QTest::newRow("1E-6") << 1e-6L << kEnglish << "1E-6";
    QTest::newRow("0.00001 is fixed") << (long double)0.00001 << kEnglish << "0.00001";
    QTest::newRow("just below 0.00001") << (long double)0.0000099999 << kEnglish << "9.9999E-6";
    // At 15 digits this rounds up to exactly 0.00001 and is therefore fixed. A choice made before
    // rounding would give "1E-5".
    QTest::newRow("rounds up to 0.00001") << (long double)0.000009999999999999999 << kEnglish << "0.00001";
    QTest::newRow("large negative") << -1.5e20L << kEnglish << "-1.5E20";
    QTest::newRow("16-digit integer") << (long double)1234567890123456.0 << kEnglish << "1.23456789012346E15";
    // The same rule at the upper end: the value is below 1E15, but rounding turns it into a number
    // of 16 digits, which is scientific.
    QTest::newRow("rounds up to 16 digits") << (long double)999999999999999.6 << kEnglish << "1E15";
    QTest::newRow("15-digit integer is fixed") << (long double)123456789012345.0 << kEnglish << "123456789012345";
    QTest::newRow("largest 15-digit integer") << (long double)999999999999999.0 << kEnglish << "999999999999999";
    QTest::newRow("0.1 + 0.2") << (long double)(0.1 + 0.2) << kEnglish << "0.3";
    QTest::newRow("rounds up to 1") << (long double)0.9999999999999996 << kEnglish << "1";
    QTest::newRow("15 significant digits") << (long double)1.23456789012345678 << kEnglish << "1.23456789012346";
    QTest::newRow("three-digit exponent") << (long double)1e300 << kEnglish << "1E300";
    QTest::newRow("smallest subnormal double") << (long double)std::numeric_limits<double>::denorm_min()
                                               << kEnglish << "4.94065645841247E-324";
    QTest::newRow("German comma, fixed") << 1.5L << kGerman << "1,5";
    QTest::newRow("German comma, scientific") << -1.5e20L << kGerman << "-1,5E20";
    QTest::newRow("German, small scientific") << 2.5e-7L << kGerman << "2,5E-7";
    // QLocale groups thousands by default, which would give "1.234.567" here; the format must
    // leave that out.
    QTest::newRow("German integer has no separator") << (long double)1234567.0 << kGerman << "1234567";
}

void tst_Display::formatValue()
{
    QFETCH(long double, value);
    QFETCH(QLocale, locale);
    QFETCH(QString, text);
    QCOMPARE(FormatValue(value, locale), text);
}

void tst_Display::formatFrequency_data()
{
    QTest::addColumn<int>("divider");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("text");

    QTest::newRow("2") << 2 << kEnglish << "4000";
    QTest::newRow("3") << 3 << kEnglish << "2666.66666666667";
    QTest::newRow("7") << 7 << kEnglish << "1142.85714285714";
    // A double quotient would round to ...076 here.
    QTest::newRow("106, exact quotient rounded") << 106 << kEnglish << "75.4716981132075";
    QTest::newRow("8000") << 8000 << kEnglish << "1";
    QTest::newRow("3, German") << 3 << kGerman << "2666,66666666667";
}

void tst_Display::formatFrequency()
{
    QFETCH(int, divider);
    QFETCH(QLocale, locale);
    QFETCH(QString, text);
    QCOMPARE(FormatFrequency(divider, locale), text);
}

// The wording for these values is left open. It must not be empty, must not change between calls
// or locales, and must tell the two infinities apart.
void tst_Display::notANumberAndInfinityGiveStableTexts()
{
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    const long double inf = std::numeric_limits<long double>::infinity();
    for (long double value : {nan, -nan, inf, -inf}) {
        const QString text = FormatValue(value, kGerman);
        QVERIFY(!text.isEmpty());
        QCOMPARE(FormatValue(value, kGerman), text);
        QCOMPARE(FormatValue(value, kEnglish), text);
    }
    QVERIFY(FormatValue(inf, kEnglish) != FormatValue(-inf, kEnglish));
}

// Whether the box is modal is read in the hook, while the box is still open; the other properties
// come from the watcher's own record afterwards.
void tst_Display::showMessageIsPlainOkBox()
{
    BoxWatcher watcher;
    bool modal = false;
    watcher.SetOnOpen([&modal](QMessageBox *box) {
        modal = box->isModal();
        return true;
    });
    ShowMessage(nullptr, "Kein Modul gefunden", "OVIX27 Error");

    QCOMPARE(watcher.Boxes().size(), std::size_t(1));
    const SeenBox &box = watcher.Boxes()[0];
    QCOMPARE(box.caption, QString("OVIX27 Error"));
    QCOMPARE(box.text, QString("Kein Modul gefunden"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(modal);
}

// Returns the number of failed tests as qExec gives it, so 0 means success.
int RunDisplayTests(int argc, char **argv)
{
    tst_Display tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "tst_display.moc"
