// SPDX-License-Identifier: BSD-3-Clause
// chemtk split as a person runs it: the sets written beside the metadata,
// the same file every time, the spectra kept as given and selectable with
// --where, and the mistakes that write nothing.

#include "chemtkprocess.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Every test runs chemtk split on one copy of the example calibration file. The directory is made
// once in initTestCase, not per test, so files one test writes stay for the next, and each test
// writes under its own output name.
class SplitCliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void setsBesideTheMetadata();
    void spectraKeptAndSelectable();
    void mistakesWriteNothing_data();
    void mistakesWriteNothing();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Each run is handed the shared directory and 300000 as runChemtk's last two arguments; every
    // file argument is an absolute path built by path().
    ChemtkResult chemtk(const QStringList &arguments) const { return runChemtk(arguments, m_dir->path(), 300000); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void SplitCliTest::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Copied once for the whole test case; no test changes it, so every test sees the same 200
    // spectra.
    QVERIFY(QFile::copy(QStringLiteral(CHEMTK_EXAMPLES "/calibration.csv"), path("calibration.csv")));
}

void SplitCliTest::setsBesideTheMetadata()
{
    const ChemtkResult result = chemtk({"split", path("calibration.csv"), "--out", path("sets.csv")});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    // With no --test given, the 200 spectra split 150 to 50, and the summary names the method and
    // what the distances are taken on.
    QVERIFY2(result.out.contains("calibration.csv: 150 spectra for calibration, 50 for test (kennard-stone on the "
                                 "spectra)"),
             qPrintable(result.out));
    const QList<QByteArrayList> rows = csvRows(path("sets.csv"));
    // One header row plus the 200 spectra, with the set label appended after the input's sample
    // and moisture columns.
    QCOMPARE(rows.size(), 201);
    QCOMPARE(rows.at(0), (QByteArrayList{"sample", "moisture", "set"}));
    int test = 0;
    // Starts at 1 to skip the header; each label must be one of the two sets, and test labels are
    // counted through the bool-to-int conversion.
    for (int r = 1; r < rows.size(); ++r) {
        QVERIFY(rows.at(r).at(2) == "test" || rows.at(r).at(2) == "calibration");
        test += rows.at(r).at(2) == "test";
    }
    QCOMPARE(test, 50);
    // From the cache, and again with the cache cleared: the same file.
    const QByteArray first = fileHash(path("sets.csv"));
    QCOMPARE(chemtk({"split", path("calibration.csv"), "--out", path("again.csv"), "--quiet"}).code, 0);
    QCOMPARE(fileHash(path("again.csv")), first);
    // Clearing the cache makes the next split compute from scratch, so an equal hash shows the
    // result does not depend on cached state.
    QCOMPARE(chemtk({"cache", "clear"}).code, 0);
    QCOMPARE(chemtk({"split", path("calibration.csv"), "--out", path("fresh.csv"), "--quiet"}).code, 0);
    QCOMPARE(fileHash(path("fresh.csv")), first);
}

void SplitCliTest::spectraKeptAndSelectable()
{
    // --test 40 gives 160 and 40; duplex takes its distances on the scores of 3 principal
    // components of the SNV-treated spectra, and --with-spectra appends the intensities to the
    // output.
    const ChemtkResult result = chemtk({"split", path("calibration.csv"), "--out", path("duplex.csv"), "--method",
                                        "duplex", "--on", "scores:3", "--preprocess", "snv", "--test", "40",
                                        "--with-spectra"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QVERIFY2(result.out.contains("160 spectra for calibration, 40 for test (duplex on the scores of 3 principal "
                                 "components after snv)"),
             qPrintable(result.out));
    // The intensities as given, not as treated for the distances.
    const QList<QByteArrayList> sets = csvRows(path("duplex.csv")), input = csvRows(path("calibration.csv"));
    // The output has one extra column, set, ahead of the intensities, so output column 3 onward
    // must equal input column 2 onward, both in the header and in the value of row 7; a treated
    // value would not in general match.
    QCOMPARE(sets.at(0).mid(3), input.at(0).mid(2));
    QCOMPARE(sets.at(7).at(3).toDouble(), input.at(7).at(2).toDouble());
    // --where set=test keeps the header and the 40 test rows, 41 rows in all.
    const ChemtkResult selected = chemtk({"export", path("duplex.csv"), path("test.csv"), "--where", "set=test"});
    QVERIFY2(selected.code == 0, qPrintable(selected.err));
    QCOMPARE(csvRows(path("test.csv")).size(), 41);
}

void SplitCliTest::mistakesWriteNothing_data()
{
    // Each row gives the extra arguments, the expected exit code and a fragment of standard error;
    // 2 marks options rejected as written, 1 the size that only fails against the data.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("no such method") << QStringList{"--method", "nearest"} << 2
                                    << "--method \"nearest\": it is kennard-stone, duplex, random or random:SEED";
    QTest::newRow("a seed for kennard-stone") << QStringList{"--method", "kennard-stone:3"} << 2
                                              << "only random takes a seed";
    QTest::newRow("a broken size") << QStringList{"--test", "1.5"} << 2 << "--test \"1.5\": it is a fraction";
    QTest::newRow("scores of nothing") << QStringList{"--on", "scores:0"} << 2 << "--on \"scores:0\"";
    // 199 of 200 for test leaves 1 for calibration, below the minimum of 2, which can only be
    // known once the file has been read.
    QTest::newRow("too large a test set") << QStringList{"--test", "199"} << 1
                                          << "a test set of 199 of 200 spectra leaves fewer than 2 for calibration";
    QTest::newRow("a broken chain") << QStringList{"--preprocess", "snv,,msc"} << 2 << "empty step";
}

void SplitCliTest::mistakesWriteNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    const ChemtkResult result =
        chemtk(QStringList{"split", path("calibration.csv"), "--out", path("mistake.csv")} + arguments);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // No output file may exist after any of these failures.
    QVERIFY(!QFileInfo::exists(path("mistake.csv")));
}

QTEST_GUILESS_MAIN(SplitCliTest)
#include "splittest.moc"
