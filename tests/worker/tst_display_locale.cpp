// The value text format under a C library locale with another decimal
// separator: ctest runs this with LC_ALL set to a locale made for the test.
#include "OVIX27_Display.h"

#include <QTest>

#include <clocale>
#include <cstdlib>
#include <limits>

Q_DECLARE_METATYPE(long double)

class tst_DisplayLocale : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formatValue_data();
    void formatValue();
};

void tst_DisplayLocale::initTestCase()
{
    // QCoreApplication has set the C locale from the environment, as the
    // program's does; make sure the locale asked for is really in force.
    const char *expected = std::getenv("OVIX_EXPECT_DECIMAL_POINT");
    QVERIFY2(expected, "run by ctest with a locale");
    QCOMPARE(QString::fromUtf8(std::localeconv()->decimal_point), QString::fromUtf8(expected));
}

void tst_DisplayLocale::formatValue_data()
{
    QTest::addColumn<long double>("value");
    QTest::addColumn<QString>("text");  // with "." as the separator

    QTest::newRow("1142.85714285714") << 15000000.0L / (7 * 1875) << "1142.85714285714";
    QTest::newRow("-4.99302025698276E-6") << -4.99302025698276e-6L << "-4.99302025698276E-6";
    QTest::newRow("-1.23456789012345E-300") << -1.23456789012345e-300L << "-1.23456789012345E-300";
    QTest::newRow("2666.66666666667") << 8000.0L / 3 << "2666.66666666667";
    QTest::newRow("0") << 0.0L << "0";
    QTest::newRow("NaN") << std::numeric_limits<long double>::quiet_NaN() << "NAN";
}

void tst_DisplayLocale::formatValue()
{
    QFETCH(long double, value);
    QFETCH(QString, text);
    for (const QLocale &locale : {QLocale(QLocale::English, QLocale::UnitedStates),
                                  QLocale(QLocale::German, QLocale::Germany),
                                  QLocale(QLocale::Pashto, QLocale::Afghanistan)}) {
        QString expected = text;
        expected.replace(QLatin1Char('.'), locale.decimalPoint());
        QCOMPARE(FormatValue(value, locale), expected);
    }
    QCOMPARE(QLocale(QLocale::Pashto, QLocale::Afghanistan).decimalPoint(), QString(QChar(0x066B)));
}

QTEST_GUILESS_MAIN(tst_DisplayLocale)

#include "tst_display_locale.moc"
