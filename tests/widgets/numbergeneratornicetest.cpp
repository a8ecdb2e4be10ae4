// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/numbergeneratornice.h"

#include <QtTest>

#include <cmath>

class NumberGeneratorNiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void generates_data();
    void generates();
    void unusableRangesStillGiveFiniteValues_data();
    void unusableRangesStillGiveFiniteValues();
};

void NumberGeneratorNiceTest::generates_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<int>("requested");
    QTest::addColumn<double>("spacing");
    QTest::addColumn<double>("niceMaximum");
    QTest::addColumn<QVector<double>>("values");

    QTest::newRow("0 to 10 in 5") << 0.0 << 10.0 << 5 << 2.0 << 10.0 << QVector<double>{0, 2, 4, 6, 8};
    QTest::newRow("0.13 to 0.87 in 4") << 0.13 << 0.87 << 4 << 0.5 << 1.0 << QVector<double>{0, 0.5, 1, 1.5};
    QTest::newRow("negative start") << -7.0 << 7.0 << 3 << 10.0 << 10.0 << QVector<double>{-10, 0, 10};
}

void NumberGeneratorNiceTest::generates()
{
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(int, requested);
    QFETCH(double, spacing);
    QFETCH(double, niceMaximum);
    QFETCH(QVector<double>, values);

    NumberGeneratorNice generator;
    generator.setRangeStart(start);
    generator.setRangeEnd(end);
    generator.setRequestedCount(quint64(requested));
    generator.generate();
    QCOMPARE(generator.spacing(), spacing);
    QCOMPARE(generator.niceMaximum(), niceMaximum);
    QCOMPARE(generator.count(), qint64(values.size()));
    for (int i = 0; i < values.size(); ++i)
        QVERIFY(qFuzzyCompare(1 + generator.at(i), 1 + values.at(i)));
    QCOMPARE(generator.at(quint64(values.size())), niceMaximum);
    QCOMPARE(generator.at(quint64(1000)), niceMaximum);
    QCOMPARE(generator.emptyItem(), 0.0);
}

void NumberGeneratorNiceTest::unusableRangesStillGiveFiniteValues_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<int>("requested");

    QTest::newRow("flat at 0.618") << 0.618 << 0.618 << 11;
    QTest::newRow("flat at zero") << 0.0 << 0.0 << 11;
    QTest::newRow("reversed") << 10.0 << 0.0 << 5;
    QTest::newRow("one value") << 0.0 << 10.0 << 1;
    QTest::newRow("no values") << 0.0 << 10.0 << 0;
}

void NumberGeneratorNiceTest::unusableRangesStillGiveFiniteValues()
{
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(int, requested);

    NumberGeneratorNice generator;
    generator.setRangeStart(start);
    generator.setRangeEnd(end);
    generator.setRequestedCount(quint64(requested));
    generator.generate();
    QCOMPARE(generator.count(), qint64(requested));
    for (double value : generator.values())
        QVERIFY(std::isfinite(value));
    QVERIFY(std::isfinite(generator.spacing()));
    if (requested > 1) {
        QVERIFY(generator.spacing() > 0);
        QVERIFY(generator.values().first() <= std::min(start, end));
    }
}

QTEST_GUILESS_MAIN(NumberGeneratorNiceTest)
#include "numbergeneratornicetest.moc"
