// SPDX-License-Identifier: BSD-3-Clause
// chemtk pca --robust on the bundled set whose contaminated batch masks
// itself in a classical PCA: the robust model flags every contaminated lot
// and the classical one few; the model remembers it is robust and predict
// judges by it; a fresh run writes the same files; the options that do not
// go together; robust SIMCA class models.

#include "chemtkprocess.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// How many spectra of each batch scored.csv flags.
QMap<QString, int> flaggedByBatch(const QString &path)
{
    // Row 0 is the header and gives the columns of batch and flag. Each later row adds one to its
    // batch's count when its flag cell is non-empty and zero otherwise, so a batch with no flags
    // still appears with 0.
    const QList<QByteArrayList> rows = csvRows(path);
    const int batch = int(rows.at(0).indexOf("batch")), flag = int(rows.at(0).indexOf("flag"));
    QMap<QString, int> counts;
    for (int r = 1; r < rows.size(); ++r)
        counts[QString::fromLatin1(rows.at(r).at(batch))] += !rows.at(r).at(flag).isEmpty();
    return counts;
}

} // namespace

// One temporary folder for the whole test case holds masked.csv and spectra.csv, and every run
// writes its outputs beside them.
class RobustTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void robustModelSeesTheContaminatedBatch();
    void mistakes_data();
    void mistakes();
    void robustClassModels();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // All runs go through runChemtk with this folder and 300000 as its third argument.
    ChemtkResult chemtk(const QStringList &arguments) const { return runChemtk(arguments, m_dir->path(), 300000); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void RobustTest::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    for (const char *name : {"masked.csv", "spectra.csv"})
        QVERIFY(QFile::copy(QStringLiteral(CHEMTK_EXAMPLES "/") + name, path(name)));
}

void RobustTest::robustModelSeesTheContaminatedBatch()
{
    // The classic run is quiet because only its scored.csv is read. The robust run below is not
    // quiet, because its standard output is checked.
    const ChemtkResult classic =
        chemtk({"pca", path("masked.csv"), "--components", "4", "--out", path("classic"), "--quiet"});
    QVERIFY2(classic.code == 0, qPrintable(classic.err));
    const ChemtkResult robust =
        chemtk({"pca", path("masked.csv"), "--components", "4", "--robust", "--out", path("robust")});
    QVERIFY2(robust.code == 0, qPrintable(robust.err));
    // 108 of 144 is three quarters of the spectra, the number the summary's robust h must repeat
    // below.
    QVERIFY(robust.out.contains("Robust PCA (ROBPCA): components 1 to 4 fitted on the 108 least outlying of 144"));
    const QMap<QString, int> classicFlags = flaggedByBatch(path("classic/scored.csv")),
                             robustFlags = flaggedByBatch(path("robust/scored.csv"));
    // Of the contaminated batch, the robust model must flag exactly 24. The classic one must flag
    // fewer than 12, and the robust model may flag at most 12 regular spectra.
    QCOMPARE(robustFlags.value("contaminated"), 24);
    QVERIFY2(classicFlags.value("contaminated") < 12, qPrintable(QString::number(classicFlags.value("contaminated"))));
    QVERIFY2(robustFlags.value("regular") <= 12, qPrintable(QString::number(robustFlags.value("regular"))));
    const QJsonObject summary = readJsonFile(path("robust/summary.json"));
    QCOMPARE(summary.value("robust").toObject().value("method").toString(), QStringLiteral("ROBPCA"));
    QCOMPARE(summary.value("robust").toObject().value("h").toInt(), 108);
    QCOMPARE(summary.value("limits").toObject().value("method").toString(), QStringLiteral("robust"));

    // The model judges new spectra by its robust centre and cut-offs: its
    // own training spectra again, flagged alike.
    const ChemtkResult predicted = chemtk({"predict", "--model", path("robust/loadings.qvi"), "--data",
                                           path("masked.csv"), "--components", "4", "--out", path("again"), "--quiet"});
    QVERIFY2(predicted.code == 0, qPrintable(predicted.err));
    QCOMPARE(flaggedByBatch(path("again/scored.csv")).value("contaminated"), 24);

    // A fresh run (no cache) writes the same numbers.
    QCOMPARE(chemtk({"cache", "clear"}).code, 0);
    QCOMPARE(chemtk({"pca", path("masked.csv"), "--components", "4", "--robust", "--out", path("fresh"), "--quiet"})
                 .code,
             0);
    // The fresh run after the cache is cleared must hash the same as the first robust run, for
    // both the loadings and the scores.
    for (const char *name : {"loadings.csv", "scored.csv"})
        QCOMPARE(fileHash(path("fresh/") + name), fileHash(path("robust/") + name));

    // Data-driven limits estimated robustly are there for any model.
    const ChemtkResult dataDriven = chemtk({"pca", path("masked.csv"), "--components", "4", "--robust", "--limits",
                                            "data-driven", "--estimation", "robust", "--out", path("dd"), "--quiet"});
    QVERIFY2(dataDriven.code == 0, qPrintable(dataDriven.err));
    QCOMPARE(readJsonFile(path("dd/summary.json")).value("limits").toObject().value("method").toString(),
             QStringLiteral("data-driven"));
}

// Each row's arguments are appended to "pca masked.csv --out mistake". Exit code 2 marks a refused
// combination of options, and 1 marks the case that is refused only once the data is read.
void RobustTest::mistakes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("robust estimation of classic limits") << QStringList{"--estimation", "robust"} << 2
                                                         << "--estimation robust estimates the data-driven limits";
    QTest::newRow("no such estimation") << QStringList{"--limits", "data-driven", "--estimation", "trimmed"} << 2
                                        << "--estimation takes classic or robust";
    QTest::newRow("limits of every size") << QStringList{"--robust", "--limits-for", "all"} << 2
                                          << "--limits-for all and --robust do not go together";
    QTest::newRow("as many robust components as spectra")
        << QStringList{"--where", "batch=contaminated", "--robust", "--components", "24"} << 1
        << "Robust PCA: 24 spectra of 134 wavelengths give 1 to 23 robust components; 24 are asked for";
}

void RobustTest::mistakes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    const ChemtkResult result =
        chemtk(QStringList{"pca", path("masked.csv"), "--out", path("mistake")} + arguments);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // Whichever code the run ends with, the output folder must not have been created.
    QVERIFY(!QFileInfo::exists(path("mistake")));
}

void RobustTest::robustClassModels()
{
    const ChemtkResult trained = chemtk({"simca", "train", path("spectra.csv"), "--class", "group", "--components",
                                         "3", "--robust", "--out", path("simca")});
    QVERIFY2(trained.code == 0, qPrintable(trained.err));
    // Class models trained with --robust report classic estimation with a robust PCA, and the
    // summary names ROBPCA.
    QVERIFY(trained.out.contains("classic estimation, robust PCA"));
    QCOMPARE(readJsonFile(path("simca/summary.json")).value("pca").toString(), QStringLiteral("robust (ROBPCA)"));
    // The robust SIMCA model must then load and predict on the same spectra without error.
    const ChemtkResult judged = chemtk({"simca", "predict", "--model", path("simca/simca.qvi"), "--data",
                                        path("spectra.csv"), "--class", "group", "--out", path("judged"), "--quiet"});
    QVERIFY2(judged.code == 0, qPrintable(judged.err));
}

QTEST_GUILESS_MAIN(RobustTest)
#include "robusttest.moc"
