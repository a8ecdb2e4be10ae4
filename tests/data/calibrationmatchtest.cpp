// SPDX-License-Identifier: BSD-3-Clause
#include "data/calibrationmatch.h"

#include <QtTest>

using Axis = QVector<float>;

class CalibrationMatchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void compare_data();
    void compare();
};

void CalibrationMatchTest::compare_data()
{
    QTest::addColumn<Axis>("reference");
    QTest::addColumn<Axis>("dataset");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVector<quint64>>("order");
    QTest::addColumn<quint64>("firstDifference");

    // Four wavelengths 2 nm apart, spanning 6 nm, serve as the reference in every row but the
    // last.
    const Axis nm{1000, 1002, 1004, 1006};
    QTest::newRow("same") << nm << nm << int(CalibrationMatch::Same) << QVector<quint64>() << quint64(0);
    // 1e-6 of the span of 6 nm: 6e-6 passes, 1e-4 does not.
    QTest::newRow("within the tolerance") << nm << Axis{1000, 1002.000004f, 1004, 1006} << int(CalibrationMatch::Same)
                                          << QVector<quint64>() << quint64(0);
    // order gives, for each reference wavelength in turn, the dataset index that holds it;
    // reversed, that is 3, 2, 1, 0.
    QTest::newRow("reversed") << nm << Axis{1006, 1004, 1002, 1000} << int(CalibrationMatch::Reordered)
                              << QVector<quint64>{3, 2, 1, 0} << quint64(0);
    // Reference 1000 sits at dataset index 1, 1002 at 3, 1004 at 0 and 1006 at 2, hence 1, 3, 0,
    // 2.
    QTest::newRow("shuffled") << nm << Axis{1004, 1000, 1006, 1002} << int(CalibrationMatch::Reordered)
                              << QVector<quint64>{1, 3, 0, 2} << quint64(0);
    // Each value is 1 nm off, far beyond the tolerance, so the first difference is already at
    // index 0.
    QTest::newRow("shifted by 1 nm") << nm << Axis{1001, 1003, 1005, 1007} << int(CalibrationMatch::Different)
                                     << QVector<quint64>() << quint64(0);
    QTest::newRow("one value off") << nm << Axis{1000, 1002, 1004.01f, 1006} << int(CalibrationMatch::Different)
                                   << QVector<quint64>() << quint64(2);
    // Put in order the dataset reads 1000, 1002.5, 1004, 1006, so the first mismatch is at
    // reference index 1, not at dataset index 2 where 1002.5 stands.
    QTest::newRow("reversed, one value off") << nm << Axis{1006, 1004, 1002.5f, 1000}
                                             << int(CalibrationMatch::Different) << QVector<quint64>() << quint64(1);
    // Three values against four: the first difference is index 3, the first position only the
    // reference has.
    QTest::newRow("other count") << nm << Axis{1000, 1002, 1004} << int(CalibrationMatch::Different)
                                 << QVector<quint64>() << quint64(3);
    // A single wavelength has a span of zero; equal axes still compare as the same.
    QTest::newRow("one wavelength") << Axis{1500} << Axis{1500} << int(CalibrationMatch::Same) << QVector<quint64>()
                                    << quint64(0);
}

void CalibrationMatchTest::compare()
{
    QFETCH(Axis, reference);
    QFETCH(Axis, dataset);
    QFETCH(int, kind);
    QFETCH(QVector<quint64>, order);
    QFETCH(quint64, firstDifference);

    // compare takes raw pointers with counts, so the vectors go in through constData() and their
    // sizes are converted to quint64.
    const CalibrationMatch match = CalibrationMatch::compare(reference.constData(), quint64(reference.size()),
                                                             dataset.constData(), quint64(dataset.size()));
    QCOMPARE(int(match.kind), kind);
    QCOMPARE(match.order, order);
    // firstDifference is asserted only for Different rows; the 0 given for the other rows is never
    // checked.
    if (kind == CalibrationMatch::Different)
        QCOMPARE(match.firstDifference, firstDifference);
}

QTEST_GUILESS_MAIN(CalibrationMatchTest)
#include "calibrationmatchtest.moc"
