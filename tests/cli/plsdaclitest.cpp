// SPDX-License-Identifier: BSD-3-Clause
// chemtk plsda as a person runs it: training with cross-validation and a
// test set, the files it writes and the summary's counts from them, the
// model assigning the test spectra as the training said, the Bayes rule's
// thresholds, and the mistakes that write nothing.

#include "chemtkprocess.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Each slot runs chemtk plsda as a separate process on copies of the example files in one
// temporary folder. The training in trainAndPredict writes the model that its predict step then
// reads.
class PlsDaCliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void trainAndPredict();
    void bayesRule();
    void mistakesWriteNothing_data();
    void mistakesWriteNothing();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // The run's home is the temporary folder.
    ChemtkResult chemtk(const QStringList &arguments) const { return runChemtk(arguments, m_dir->path(), 300000); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void PlsDaCliTest::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // calibration.csv is copied only to stand as a file that is not a PLS-DA model, in the "a
    // model of no classes" row.
    for (const char *name : {"spectra.csv", "new_spectra.csv", "calibration.csv"})
        QVERIFY(QFile::copy(QStringLiteral(CHEMTK_EXAMPLES "/") + name, path(name)));
}

void PlsDaCliTest::trainAndPredict()
{
    // With --test, training also assigns new_spectra.csv and reports a test-set confusion. predict
    // later has to reproduce that confusion.
    const ChemtkResult trained = chemtk({"plsda", "train", path("spectra.csv"), "--class", "group", "--validate", "5",
                                         "--test", path("new_spectra.csv"), "--out", path("model"), "--plots"});
    QVERIFY2(trained.code == 0, qPrintable(trained.err));
    QVERIFY(trained.out.contains("Assigned, cross-validated (rows: the spectra's own class):"));
    QVERIFY(trained.out.contains("Assigned, test set (rows: the spectra's own class):"));
    for (const char *name : {"model.qvi", "classified.csv", "validation.csv", "coefficients.csv", "summary.json",
                             "membership-A.png", "membership-C.svg", "confusion.png"})
        QVERIFY2(QFileInfo::exists(path("model/") + name), name);
    const QList<QByteArrayList> rows = csvRows(path("model/classified.csv"));
    // The file has a header plus 300 training spectra. The cross-validated accuracy below is
    // therefore divided by 300.
    QCOMPARE(rows.size(), 301);
    const QByteArrayList header = rows.at(0);
    // The first six columns come in a fixed order: name, own class, one membership per class, then
    // the assigned class.
    QCOMPARE(header.mid(0, 6), (QByteArrayList{"sample", "group", "A_membership", "B_membership", "C_membership",
                                               "assigned"}));
    QVERIFY(header.contains("assigned_cv") && header.contains("T2") && header.contains("flag"));
    // The summary's counts are those of the file.
    const QJsonObject summary = readJsonFile(path("model/summary.json"));
    const int group = int(header.indexOf("group")), cv = int(header.indexOf("assigned_cv"));
    int rightCv = 0;
    QMap<QString, int> assigned;
    for (int r = 1; r < rows.size(); ++r) {
        // The comparison adds 1 whenever the cross-validated assignment equals the spectrum's own
        // class.
        rightCv += rows.at(r).at(cv) == rows.at(r).at(group);
        // Column 5 is "assigned", as the header check above requires.
        ++assigned[QString::fromLatin1(rows.at(r).at(5))];
    }
    // QCOMPARE on doubles compares fuzzily, so the summary's accuracy only has to match the count
    // from the file to within rounding.
    QCOMPARE(summary.value("cross_validation").toObject().value("accuracy").toDouble(), rightCv / 300.0);
    for (const QString name : {"A", "B", "C"})
        QCOMPARE(summary.value("assigned").toObject().value(name).toInt(), assigned.value(name));
    QCOMPARE(summary.value("classes").toArray().size(), 3);
    QCOMPARE(summary.value("components").toInt(), summary.value("suggested_components").toInt());
    const QJsonObject test = summary.value("test").toObject();
    // new_spectra.csv holds 60 spectra.
    QCOMPARE(test.value("spectra").toInt(), 60);

    // The model assigns the test spectra as the training reported.
    const ChemtkResult predicted = chemtk({"plsda", "predict", "--model", path("model/model.qvi"), "--data",
                                           path("new_spectra.csv"), "--class", "group", "--out", path("new")});
    QVERIFY2(predicted.code == 0, qPrintable(predicted.err));
    const QJsonObject performance = readJsonFile(path("new/summary.json")).value("performance").toObject();
    // The confusion matrices are compared as whole JSON values, so every count must be the same.
    QCOMPARE(performance.value("confusion"), test.value("confusion"));
    QCOMPARE(performance.value("accuracy"), test.value("accuracy"));
    const QByteArrayList newHeader = csvRows(path("new/classified.csv")).at(0);
    // A prediction header has no assigned_cv column. T2, Q and flag follow the assigned class.
    QCOMPARE(newHeader, (QByteArrayList{"sample", "group", "A_membership", "B_membership", "C_membership", "assigned",
                                        "T2", "Q", "flag"}));
}

void PlsDaCliTest::bayesRule()
{
    // A fixed 2-component model with the Bayes rule is trained without cross-validation.
    const ChemtkResult trained = chemtk({"plsda", "train", path("spectra.csv"), "--class", "group", "--components",
                                         "2", "--rule", "bayes", "--out", path("bayes"), "--quiet"});
    QVERIFY2(trained.code == 0, qPrintable(trained.err));
    const QJsonObject summary = readJsonFile(path("bayes/summary.json"));
    QCOMPARE(summary.value("rule").toString(), QStringLiteral("bayes"));
    const QJsonObject thresholds = summary.value("thresholds").toObject();
    // One threshold per class, for A, B and C.
    QCOMPARE(thresholds.size(), 3);
    for (const QString name : {"A", "B", "C"}) {
        const double t = thresholds.value(name).toDouble();
        QVERIFY2(t > 0.1 && t < 0.9, qPrintable(QString::number(t)));
    }
    // Every spectrum assigned is over its class's threshold.
    const QList<QByteArrayList> rows = csvRows(path("bayes/classified.csv"));
    for (int r = 1; r < rows.size(); ++r) {
        const QString to = QString::fromLatin1(rows.at(r).at(5));
        // Spectra assigned "none" have no class threshold to check.
        if (to == QLatin1String("none"))
            continue;
        // The membership column is found by name, e.g. B_membership for a spectrum assigned to B.
        const int column = int(rows.at(0).indexOf((to + "_membership").toLatin1()));
        QVERIFY(rows.at(r).at(column).toDouble() >= thresholds.value(to).toDouble());
    }
}

void PlsDaCliTest::mistakesWriteNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // SPECTRA, CAL and OUT are placeholders. mistakesWriteNothing replaces them with paths.
    const QStringList train{"plsda", "train", "SPECTRA", "--out", "OUT"};
    QTest::newRow("no class column") << train << 2 << "missing --class";
    QTest::newRow("no such column") << train + QStringList{"--class", "variety"} << 1
                                    << "SPECTRA: --class \"variety\": there is no metadata column of that name";
    QTest::newRow("no such rule") << train + QStringList{"--class", "group", "--rule", "nearest"} << 2
                                  << "--rule \"nearest\": it is largest or bayes";
    // --where group=A leaves only class A's spectra, so there is only one class to separate.
    QTest::newRow("one class") << train + QStringList{"--class", "group", "--where", "group=A"} << 1
                               << "column \"group\" holds one class (\"A\")";
    QTest::newRow("neither train nor predict") << QStringList{"plsda", "fit", "SPECTRA", "--out", "OUT"} << 2
                                               << "plsda takes train or predict, not \"fit\"";
    QTest::newRow("a training option to predict")
        << QStringList{"plsda", "predict", "--model", "SPECTRA", "--data", "SPECTRA", "--rule", "bayes", "--out", "OUT"}
        << 2 << "--rule is an option of plsda train";
    // A CSV of spectra passed as --model must be refused as not being a PLS-DA model.
    QTest::newRow("a model of no classes")
        << QStringList{"plsda", "predict", "--model", "CAL", "--data", "SPECTRA", "--out", "OUT"} << 1
        << "not a PLS-DA model of chemtk plsda train";
}

void PlsDaCliTest::mistakesWriteNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    const QMap<QString, QString> names{
        {"SPECTRA", path("spectra.csv")}, {"CAL", path("calibration.csv")}, {"OUT", path("mistake")}};
    // Arguments that are not placeholders are left unchanged.
    for (QString &argument : arguments)
        argument = names.value(argument, argument);
    // Placeholders in the expected message are replaced too, so a message naming SPECTRA matches
    // the real path.
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        message.replace(it.key(), it.value());
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // No failing run may create the output folder.
    QVERIFY(!QFileInfo::exists(path("mistake")));
}

QTEST_GUILESS_MAIN(PlsDaCliTest)
#include "plsdaclitest.moc"
