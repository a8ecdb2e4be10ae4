// SPDX-License-Identifier: BSD-3-Clause
// chemtk pls and predict with a PLS model, as a person runs them: the
// calibration with cross-validation and a test set, predictions on the
// training spectra that are the fitted values, a model applied from another
// folder, two responses, and the mistakes that must leave nothing behind.

#include "chemtkprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <random>

namespace {

// Spectra of three bands with random amounts; "y1" from the second, "y2"
// from the first and third, with a little reference error.
QByteArray twoResponses(int n, unsigned seed)
{
    // The fixed seed makes the generated text the same on every run with the same standard
    // library, so results such as the three components checked in twoResponsesAtOnce stay stable.
    std::mt19937 random(seed);
    // Amounts fall between 0.1 and 0.9 and are never zero, so each of the three bands shows in
    // every spectrum.
    std::uniform_real_distribution<double> unit(0.1, 0.9);
    // The default normal distribution has mean 0 and standard deviation 1. It is scaled below by
    // 0.05 for the responses and by 0.003 for the spectra.
    std::normal_distribution<double> noise;
    // The header is the sample name, the two responses and then 60 wavelength columns, 1000, 1004,
    // … 1236, four apart.
    QByteArray text = "sample,y1,y2";
    for (int j = 0; j < 60; ++j)
        text += "," + QByteArray::number(1000 + 4 * j);
    text += "\n";
    for (int i = 0; i < n; ++i) {
        // The three amounts are drawn once per row, in this order, before that row's noise.
        const double a = unit(random), b = unit(random), c = unit(random);
        // y1 is 3 + 10b, so b = 0.5 gives about 8. y2 is 20a − 5c, so a = 0.5 and c = 0.4 give
        // about 8. Both are printed with nine significant digits.
        text += "s" + QByteArray::number(i + 1) + "," + QByteArray::number(3 + 10 * b + 0.05 * noise(random), 'g', 9)
            + "," + QByteArray::number(20 * a - 5 * c + 0.05 * noise(random), 'g', 9);
        for (int j = 0; j < 60; ++j) {
            // The bands are Gaussians centred on columns 10, 30 and 48, with widths of 5, 6 and 5
            // columns. At j = 30 the b band counts in full, while the a band adds only
            // a·exp(−0.5·4²) = a·exp(−8), about 0.00034·a.
            const double v = a * std::exp(-0.5 * std::pow((j - 10) / 5.0, 2)) + b * std::exp(-0.5 * std::pow((j - 30) / 6.0, 2))
                + c * std::exp(-0.5 * std::pow((j - 48) / 5.0, 2)) + 0.003 * noise(random);
            text += "," + QByteArray::number(v, 'g', 9);
        }
        text += "\n";
    }
    return text;
}

} // namespace

// Each slot runs the chemtk executable as a separate process on files in one shared temporary
// folder. Each test writes to its own output subfolder, such as falling2, pls, snv or two, so the
// tests do not overwrite each other's results.
class PlsCliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void calibrateAndPredict();
    void aFallingErrorIsSaid_data();
    void aFallingErrorIsSaid();
    void modelTravels();
    void twoResponsesAtOnce();
    void selectionsAndTheirChain_data();
    void selectionsAndTheirChain();
    void mistakesWriteNothing_data();
    void mistakesWriteNothing();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // With no home given, the process runs with the temporary folder as its home. modelTravels
    // passes another folder instead.
    ChemtkResult chemtk(const QStringList &arguments, const QString &home = QString()) const
    {
        return runChemtk(arguments, home.isEmpty() ? m_dir->path() : home, 300000);
    }
    void write(const QString &name, const QByteArray &text) const
    {
        QFile file(path(name));
        // In a void helper, a failing QVERIFY records the failure and returns from write only.
        // initTestCase then continues to its next statement.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // Created in initTestCase and kept for the whole run, so every slot sees the copied example
    // files and two.csv.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void PlsCliTest::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The example files come from the CHEMTK_EXAMPLES folder and are copied, so the tests never
    // write next to them.
    for (const char *name : {"calibration.csv", "calibration_test.csv", "spectra.csv"})
        QVERIFY(QFile::copy(QStringLiteral(CHEMTK_EXAMPLES "/") + name, path(name)));
    // two.csv holds 120 synthetic spectra from seed 1. The "more components than the rank" row
    // below expects exactly this count.
    write("two.csv", twoResponses(120, 1));
}

// When the size suggested is the largest tried and its error still falls,
// more components may do better: said, as PCA says it; not when the error
// turned before.
void PlsCliTest::aFallingErrorIsSaid_data()
{
    QTest::addColumn<QString>("most");
    QTest::addColumn<bool>("said");
    // With at most 2 components tried, the suggested size is the largest, and its error is still
    // falling, so the sentence is expected.
    QTest::newRow("two tried, still falling") << "2" << true;
    QTest::newRow("eight tried") << "8" << false;
}

void PlsCliTest::aFallingErrorIsSaid()
{
    QFETCH(QString, most);
    QFETCH(bool, said);
    // Each data row writes to its own folder, falling2 or falling8, so the two runs do not
    // collide.
    const ChemtkResult result = chemtk({"pls", path("calibration.csv"), "--y", "moisture", "--validate", "5",
                                        "--max-components", most, "--out", path("falling" + most)});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    // Both rows look for the same sentence about 2 components. With 8 tried, it must be absent.
    QCOMPARE(result.out.contains("The error still falls at 2 components: more components may describe the "
                                 "responses better (--max-components)."),
             said);
}

void PlsCliTest::calibrateAndPredict()
{
    // No --components is given, so the model takes the suggested size. --plots makes the image
    // files checked below.
    const ChemtkResult result = chemtk({"pls", path("calibration.csv"), "--y", "moisture", "--validate", "10",
                                        "--test", path("calibration_test.csv"), "--out", path("pls"), "--plots"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QVERIFY(result.out.contains("Suggested: "));
    const QJsonObject summary = readJsonFile(path("pls/summary.json"));
    const int components = summary.value("components").toInt();
    // The model's size must equal the one the cross-validation suggested.
    QCOMPARE(components, summary.value("suggested_components").toInt());
    QVERIFY(components >= 2 && components <= 6);
    // The reference error of the sample's moisture is 0.08: cross-validation
    // and the test set find about that.
    const QJsonObject moisture = summary.value("statistics").toObject().value("moisture").toObject();
    // The 0.12 limit leaves half again of the 0.08 reference error as margin, for both the
    // cross-validated and the test-set error.
    QVERIFY(moisture.value("rmsecv").toDouble() < 0.12 && moisture.value("rmsep").toDouble() < 0.12);
    QVERIFY(moisture.value("q2").toDouble() > 0.99);
    // 21 rows are the header plus one row per size tried, the same counting twoResponsesAtOnce
    // uses, so 20 sizes are tried here.
    QCOMPARE(csvRows(path("pls/validation.csv")).size(), 21);
    for (const char *name : {"model.qvi", "fitted.csv", "coefficients.csv", "predicted.png", "rmse.svg",
                             "coefficients.png", "influence.png"})
        QVERIFY2(QFileInfo::exists(path("pls/") + name), name);

    // Predicted on its own training spectra, the model gives the fitted values.
    const ChemtkResult predicted = chemtk({"predict", "--model", path("pls/model.qvi"), "--data",
                                           path("calibration.csv"), "--out", path("again"), "--quiet"});
    QVERIFY2(predicted.code == 0, qPrintable(predicted.err));
    // Equal row counts, header included, mean every training spectrum got a prediction.
    const QList<QByteArrayList> fitted = csvRows(path("pls/fitted.csv")), again = csvRows(path("again/predicted.csv"));
    QCOMPARE(again.size(), fitted.size());
    const int fittedColumn = int(fitted.at(0).indexOf("moisture_fitted"));
    const int predictedColumn = int(again.at(0).indexOf("moisture_predicted"));
    // indexOf gives −1 for an absent name. Requiring more than 0 also excludes the first column.
    QVERIFY(fittedColumn > 0 && predictedColumn > 0 && again.at(0).contains("extrapolated"));
    for (int r = 1; r < fitted.size(); ++r) {
        const double a = fitted.at(r).at(fittedColumn).toDouble(), b = again.at(r).at(predictedColumn).toDouble();
        // The tolerance is relative, one part in 10⁹. A fitted value of exactly zero would need an
        // exactly equal prediction.
        QVERIFY2(std::abs(a - b) <= 1e-9 * std::abs(a), qPrintable(QStringLiteral("row %1: %2 %3").arg(r).arg(a).arg(b)));
    }
    // With the responses in the data: RMSEP and the rest in the summary.
    const QJsonObject stats = readJsonFile(path("again/summary.json")).value("statistics").toObject().value("moisture").toObject();
    // Predicting the training spectra with their responses present makes RMSEP the calibration
    // error, so it must match the first run's rmsec.
    QVERIFY(std::abs(stats.value("rmsep").toDouble() - moisture.value("rmsec").toDouble()) < 1e-9);
}

void PlsCliTest::modelTravels()
{
    // A 4-component SNV model is built first. The predictions made with it in place become the
    // reference for the copy.
    QVERIFY(chemtk({"pls", path("calibration.csv"), "--y", "moisture", "--components", "4", "--preprocess", "snv",
                    "--out", path("snv"), "--quiet"})
                .code
            == 0);
    QVERIFY(chemtk({"predict", "--model", path("snv/model.qvi"), "--data", path("calibration_test.csv"), "--out",
                    path("here"), "--quiet"})
                .code
            == 0);
    // away/home is a different home folder for the run below. The model is then read from its own
    // path, not found through the folder it was made in.
    QDir().mkpath(path("away/home"));
    // The .qvi and its .qvd are copied as a pair. The prediction below needs both in the new
    // folder.
    QVERIFY(QFile::copy(path("snv/model.qvi"), path("away/model.qvi")));
    QVERIFY(QFile::copy(path("snv/model.qvd"), path("away/model.qvd")));
    const ChemtkResult there = chemtk({"predict", "--model", path("away/model.qvi"), "--data",
                                       path("calibration_test.csv"), "--out", path("away/out"), "--quiet"},
                                      path("away/home"));
    QVERIFY2(there.code == 0, qPrintable(there.err));
    // Byte-identical outputs show that moving the model and running from another home change
    // nothing.
    QCOMPARE(fileHash(path("away/out/predicted.csv")), fileHash(path("here/predicted.csv")));
}

void PlsCliTest::twoResponsesAtOnce()
{
    // The two responses are given comma-separated in a single --y. --scale-y is set because y2
    // spans about −4 to 18 and y1 about 4 to 12.
    const ChemtkResult result = chemtk({"pls", path("two.csv"), "--y", "y1,y2", "--scale-y", "--validate", "5",
                                        "--out", path("two"), "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const QJsonObject summary = readJsonFile(path("two/summary.json"));
    // Three bands with independent amounts call for three components.
    QCOMPARE(summary.value("components").toInt(), 3);
    for (const char *name : {"y1", "y2"})
        QVERIFY(summary.value("statistics").toObject().value(name).toObject().value("q2").toDouble() > 0.99);
    // Two responses' coefficients for every size tried, then the VIP.
    const QList<QByteArrayList> coefficients = csvRows(path("two/coefficients.csv"));
    const int tried = csvRows(path("two/validation.csv")).size() - 1;
    // The file holds a header, two rows per size tried (one per response) and a final VIP row. For
    // example, 20 sizes give 1 + 40 + 1 = 42 rows.
    QCOMPARE(coefficients.size(), 1 + 2 * tried + 1);
    const QByteArrayList vip = coefficients.last();
    QCOMPARE(vip.at(0), QByteArray("vip"));
    double sum = 0;
    // Values start at column 3, after the row kind, the size and one further label column. The sum
    // of squared VIP scores equals the number of wavelengths, 60.
    for (int j = 3; j < vip.size(); ++j)
        sum += std::pow(vip.at(j).toDouble(), 2);
    QVERIFY(std::abs(sum - 60) < 1e-6);
    // The model's own coefficients are its size's row.
    QCOMPARE(coefficients.at(1 + 2 * 2).at(0), QByteArray("coefficient"));
    QCOMPARE(coefficients.at(1 + 2 * 2).at(1), QByteArray("3"));
    // A 3-component model writes scores up to LV3 in fitted.csv.
    QVERIFY(csvRows(path("two/fitted.csv")).at(0).contains("LV3_score"));
}

void PlsCliTest::selectionsAndTheirChain_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("error");
    // The third column names the summary field holding the error to compare. Interval PLS reports
    // selected_rmsecv, the VIP selection plain rmsecv.
    QTest::newRow("interval PLS") << QStringList{"--intervals", "10"} << "intervals" << "selected_rmsecv";
    QTest::newRow("VIP of 1 or more") << QStringList{"--select", "vip:1"} << "selection" << "rmsecv";
}

// Interval PLS and the selection by VIP name their chosen ranges and the
// chain that keeps them; a model made with that chain has the RMSECV they
// reported.
void PlsCliTest::selectionsAndTheirChain()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, member);
    QFETCH(QString, error);
    // The extra arguments pick the method. The output folder is named after the summary member, so
    // the two rows write apart.
    const ChemtkResult result = chemtk(QStringList{"pls", path("calibration.csv"), "--y", "moisture", "--validate",
                                                   "5", "--out", path("chosen-" + member), "--plots"}
                                       + arguments);
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QVERIFY(result.out.contains("The chain that keeps them: range:"));
    // Only interval PLS draws intervals.png.
    QCOMPARE(QFileInfo::exists(path("chosen-" + member + "/intervals.png")), member == QLatin1String("intervals"));
    const QJsonObject chosen = readJsonFile(path("chosen-" + member + "/summary.json")).value(member).toObject();
    QVERIFY(!chosen.value("selected").toArray().isEmpty());
    // The chain is a preprocessing string starting with "range:". It is fed back unchanged as
    // --preprocess below.
    const QString chain = chosen.value("range").toString();
    QVERIFY2(chain.startsWith("range:"), qPrintable(chain));
    const ChemtkResult kept = chemtk({"pls", path("calibration.csv"), "--y", "moisture", "--validate", "5",
                                      "--preprocess", chain, "--out", path("kept-" + member), "--quiet"});
    QVERIFY2(kept.code == 0, qPrintable(kept.err));
    const QList<QByteArrayList> rows = csvRows(path("kept-" + member + "/validation.csv"));
    const int column = int(rows.at(0).indexOf("rmsecv_moisture"));
    // The smallest cross-validated error over all sizes tried in the rebuilt model must equal the
    // one the selection reported, to one part in 10⁹.
    double best = 1e300;
    for (int r = 1; r < rows.size(); ++r)
        best = std::min(best, rows.at(r).at(column).toDouble());
    QVERIFY2(std::abs(best - chosen.value(error).toDouble()) < 1e-9 * best,
             qPrintable(QStringLiteral("%1 against %2").arg(best).arg(chosen.value(error).toDouble())));
}

void PlsCliTest::mistakesWriteNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // CAL, SPECTRA, TWO and OUT are placeholders. mistakesWriteNothing replaces them with real
    // paths.
    const QStringList pls{"pls", "CAL", "--out", "OUT"};
    // The rows expect code 2 for wrong or missing options and code 1 for data that cannot be used.
    QTest::newRow("no response") << pls << 2 << "missing --y";
    QTest::newRow("no such column") << pls + QStringList{"--y", "protein"} << 1
                                    << "CAL: there is no column \"protein\"";
    QTest::newRow("text responses") << QStringList{"pls", "SPECTRA", "--out", "OUT", "--y", "group"} << 1
                                    << "response values are missing or not numbers, in rows 1 (group)";
    // calibration.csv holds 200 spectra, so 300 folds cannot each get one.
    QTest::newRow("more folds than spectra") << pls + QStringList{"--y", "moisture", "--validate", "300"} << 1
                                             << "300 folds need at least 300 spectra, it has 200";
    // two.csv has 120 spectra but only 60 wavelengths, so at most 60 components are allowed and 70
    // is refused.
    QTest::newRow("more components than the rank") << QStringList{"pls", "TWO", "--out", "OUT", "--y", "y1",
                                                                  "--components", "70"}
                                                   << 1 << "120 spectra of 60 wavelengths allow at most 60 components";
    // two.csv has 60 wavelengths, which differ from those of calibration.csv. The message is
    // matched only up to "training spectra".
    QTest::newRow("a test set of other wavelengths") << pls + QStringList{"--y", "moisture", "--test", "TWO"} << 1
                                                     << "TWO: 60 wavelengths, but the training spectra";
    QTest::newRow("a test set without the response") << pls + QStringList{"--y", "moisture", "--test", "SPECTRA"} << 1
                                                     << "SPECTRA: there is no column \"moisture\"";
    QTest::newRow("intervals without cross-validation") << pls + QStringList{"--y", "moisture", "--intervals", "10"}
                                                        << 2 << "--intervals compares cross-validated errors";
    QTest::newRow("a selection of another kind") << pls + QStringList{"--y", "moisture", "--validate", "5", "--select",
                                                                      "lasso"}
                                                 << 2 << "--select \"lasso\": it is vip:T";
}

void PlsCliTest::mistakesWriteNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    // QMap iterates its keys in sorted order: CAL, OUT, SPECTRA, TWO.
    const QMap<QString, QString> names{{"CAL", path("calibration.csv")},
                                       {"SPECTRA", path("spectra.csv")},
                                       {"TWO", path("two.csv")},
                                       {"OUT", path("mistake")}};
    // Arguments that are not placeholders stay as they are.
    for (QString &argument : arguments)
        argument = names.value(argument, argument);
    // The expected messages name files by placeholder, so they get the same paths as the arguments
    // before matching.
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        message.replace(it.key(), it.value());
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, code);
    // Only part of the error output must match, so any text around the message is allowed.
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // Every failing run must leave no output folder at all, not even an empty one.
    QVERIFY(!QFileInfo::exists(path("mistake")));
}

QTEST_GUILESS_MAIN(PlsCliTest)
#include "plsclitest.moc"
