// SPDX-License-Identifier: BSD-3-Clause
// Runs the built chemtk the way a person would, on files in a temporary
// directory, and checks what it writes, prints and returns.

#include "data/matrix.h"
#include "data/scopedmapping.h"

#include "chemtkprocess.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cmath>
#include <memory>
#include <random>

namespace {

using Result = ChemtkResult;

// Returns no lines when the file cannot be opened. Splitting on newlines and dropping empty
// strings removes the trailing newline and any blank line, so a CSV with a header and 300 spectra
// gives 301 lines.
QStringList readCsv(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    lines.removeAll(QString());
    return lines;
}

// Where two files' lines differ beyond rounding: the same text around their
// numbers, and each number within a few float steps of the other (different
// LAPACK routines give the same decomposition to rounding, not bit for bit).
// Empty when they agree.
QString differenceToRounding(const QStringList &a, const QStringList &b)
{
    // Line counts are compared first, and the message then names both counts.
    if (a.size() != b.size())
        return QStringLiteral("%1 lines against %2").arg(a.size()).arg(b.size());
    // An optional minus, then digits with an optional fraction or a bare fraction such as .5, then
    // an optional exponent. It is static, so the pattern is built once.
    static const QRegularExpression number(QStringLiteral("-?(\\d+\\.?\\d*|\\.\\d+)([eE][-+]?\\d+)?"));
    for (int i = 0; i < a.size(); ++i) {
        QString shapeA = a.at(i), shapeB = b.at(i);
        QVector<double> numbersA, numbersB;
        // Each line's numbers are collected in order and then replaced by #, so "a,1.5,-2e3"
        // becomes the shape "a,#,#". Digits inside names, as in PC1_score, turn into # on both
        // sides alike.
        for (auto [line, numbers] : {std::pair{&shapeA, &numbersA}, std::pair{&shapeB, &numbersB}}) {
            for (auto it = number.globalMatch(*line); it.hasNext();)
                numbers->append(it.next().captured().toDouble());
            line->replace(number, QStringLiteral("#"));
        }
        // Differing text or a differing count of numbers ends the comparison at the first such
        // line.
        if (shapeA != shapeB || numbersA.size() != numbersB.size())
            return QStringLiteral("line %1: %2 against %3").arg(i + 1).arg(a.at(i), b.at(i));
        for (int j = 0; j < numbersA.size(); ++j) {
            const double x = numbersA.at(j), y = numbersB.at(j);
            // The tolerance is 1e-5 of the larger magnitude plus 1e-12, so two values at or near
            // zero agree. For example, 100 and 100.0009 pass, but 100 and 100.002 do not.
            if (std::abs(x - y) > 1e-5 * std::max(std::abs(x), std::abs(y)) + 1e-12)
                return QStringLiteral("line %1, number %2: %3 against %4").arg(i + 1).arg(j + 1).arg(x).arg(y);
        }
    }
    return {};
}

// The column named name of a CSV written by chemtk (comma-separated, no quotes needed).
QVector<double> column(const QStringList &lines, const QString &name)
{
    // An unknown name gives index -1; the loop then does not run and an empty vector comes back.
    // Fields are split on commas with no quote handling.
    const int index = lines.first().split(',').indexOf(name);
    QVector<double> values;
    for (int i = 1; i < lines.size() && index >= 0; ++i)
        values.append(lines.at(i).split(',').at(index).toDouble());
    return values;
}

void writeText(const QString &path, const QString &text)
{
    // Truncate replaces any earlier file of that name. On a failed open, QVERIFY records the
    // failure and returns from this helper only.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

} // namespace

class ChemtkTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void usageErrors_data();
    void usageErrors();
    void nodesListsBothTypes();
    void importExportRoundTripIsExact();
    void pcaWritesItsOutputs();
    void fewerComponentsComputedSameNumbers_data();
    void fewerComponentsComputedSameNumbers();
    void scoredDataWithSpectra();
    void diagnosticsOfPca();
    void predictOnTrainingDataReproducesDiagnostics();
    void modelWithoutLimitsStillPredicts();
    void dataDrivenLimitsClassify();
    void secondRunIsServedFromTheCache();
    void hitRewritesNothing();
    void predictReproducesPcaScores();
    void recipeRunsBothNodes();
    void largeInputWithoutTerminalIsDeclined();
    void interruptStopsQuietly();
    void badInputs_data();
    void badInputs();
    void plotWritesAPicture();
    void preprocessedModelTravels();
    void preprocessingRefusals_data();
    void preprocessingRefusals();
    void preprocessWritesTreatedSpectra();
    void recipeComposesPreprocessing();

private:
    Result chemtk(const QStringList &arguments, int timeout = 120000);
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Names of the .qvi result files in the run's cache directory; an empty list means nothing is
    // stored.
    QStringList cacheResults() const { return QDir(path("cache")).entryList({"*.qvi"}, QDir::Files); }

    std::unique_ptr<QTemporaryDir> m_dir;
    // Directory of the example spectra, fixed at build time by the CHEMTK_EXAMPLES definition.
    QString m_examples = QStringLiteral(CHEMTK_EXAMPLES);
};

void ChemtkTest::init()
{
    // A new temporary directory for every test function and data row, so outputs, cache and home
    // never carry over between runs.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

Result ChemtkTest::chemtk(const QStringList &arguments, int timeout)
{
    // Every run gets --cache inside the temporary directory, appended after the caller's
    // arguments, and path("home") for runChemtk. Cache hits can therefore come only from earlier
    // runs of the same test.
    return runChemtk(arguments + QStringList{"--cache", path("cache")}, path("home"), timeout);
}

void ChemtkTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Each row must fail before any file is read, since x.csv does not exist, with exit code 2 and
    // the usage text on stderr. A components value of 0 is below the range 1 to 100 that nodes
    // reports.
    QTest::newRow("unknown command") << QStringList{"frobnicate"};
    QTest::newRow("missing --out") << QStringList{"pca", "x.csv"};
    QTest::newRow("unknown option") << QStringList{"pca", "x.csv", "--out", "o", "--fast"};
    QTest::newRow("bad components") << QStringList{"pca", "x.csv", "--out", "o", "--components", "0"};
    QTest::newRow("import without target") << QStringList{"import", "x.csv"};
}

void ChemtkTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    const Result result = chemtk(arguments);
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.contains("Usage: chemtk"), qPrintable(result.err));
}

void ChemtkTest::nodesListsBothTypes()
{
    const Result result = chemtk({"nodes"});
    QCOMPARE(result.code, 0);
    // Each node shows its type, quoted title and description. The input port and the components
    // parameter, with its default and range, are listed too, and type registration messages must
    // stay out of stderr.
    QVERIFY(result.out.contains("PCANode  \"Calculate PCA\"  Perform Principal Component Analysis."));
    QVERIFY(result.out.contains("PCAPredictNode  \"Predict PCA\"  Calculate scores in known PC space."));
    QVERIFY(result.out.contains("input(Matrix)"));
    QVERIFY(result.out.contains("parameter components \"PCs in metadata\" = 5 (1 to 100)"));
    QVERIFY(!result.err.contains("Registering type"));
}

void ChemtkTest::importExportRoundTripIsExact()
{
    // A fixed seed makes the values the same on every run.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1e3f, 1e3f);
    // Semicolon-separated, with a quoted metadata header that contains the separator and three
    // wavelengths: 1000.5, 1001.25 and 1002.
    QString text = "name;\"note; with separator\";1000.5;1001.25;1002\n";
    for (int r = 0; r < 20; ++r) {
        // The note field uses doubled quotes, which import must decode to say "hi".
        text += QStringLiteral("s%1;\"say \"\"hi\"\"\"").arg(r);
        for (int i = 0; i < 3; ++i)
            text += ';' + QString::number(double(value(random)), 'g', 9);
        text += '\n';
    }
    writeText(path("in.csv"), text);
    // Import, export and import again; the two datasets are then compared.
    QCOMPARE(chemtk({"import", path("in.csv"), path("set.qvi")}).code, 0);
    QCOMPARE(chemtk({"export", path("set.qvi"), path("out.csv")}).code, 0);
    QCOMPARE(chemtk({"import", path("out.csv"), path("again.qvi")}).code, 0);

    const Matrix first(path("set.qvi"), DataFile::ReadOnly), second(path("again.qvi"), DataFile::ReadOnly);
    QCOMPARE(second->samples(), 20u);
    QCOMPARE(second->wavelengths(), 3u);
    QCOMPARE(second->calibration()[1], 1001.25f);
    // 20 spectra of 3 wavelengths give 60 intensities in each mapping.
    const ScopedMapping a(first, 0, 0, 60), b(second, 0, 0, 60);
    for (int i = 0; i < 60; ++i)
        QCOMPARE(b[quint64(i)], a[quint64(i)]); // bit for bit
    // The metadata of spectrum 4 keeps both the quoted column name with its semicolon and the
    // decoded quotes.
    QCOMPARE(second->metadataValue(4, "note; with separator").toString(), QStringLiteral("say \"hi\""));
}

void ChemtkTest::fewerComponentsComputedSameNumbers_data()
{
    QTest::addColumn<bool>("wide"); // 40 spectra of 300 wavelengths, else the 300 of 150 of spectra.csv
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("computed");
    // computed is the count of loadings the short run must write: 4 for --components 4, 6 for the
    // PC6 score plot, 8 for --max-components 8 with limits for all sizes, and 3 for the wide
    // input.
    QTest::newRow("classic limits, validation, contributions")
        << false << QStringList{"--components", "4", "--validate", "5", "--contributions"} << 4;
    QTest::newRow("data-driven limits, a score plot of PC6")
        << false << QStringList{"--components", "3", "--limits", "data-driven", "--pcs", "1,6", "--plots"} << 6;
    QTest::newRow("limits for every size") << false
                                           << QStringList{"--components", "2", "--limits-for", "all", "--validate",
                                                          "5", "--max-components", "8"}
                                           << 8;
    QTest::newRow("fewer spectra than wavelengths")
        << true << QStringList{"--components", "3", "--contributions"} << 3;
}

// chemtk pca projects on and writes the components it shows or judges by
// only; every other number it writes is the one of a run that computes them
// all (--all-components), and the model keeps every eigenvalue for the
// limits and predict.
void ChemtkTest::fewerComponentsComputedSameNumbers()
{
    QFETCH(bool, wide);
    QFETCH(QStringList, options);
    QFETCH(int, computed);
    QString input = m_examples + "/spectra.csv";
    // spectra.csv holds 300 spectra of 150 wavelengths, so a full run has 150 components; the wide
    // input's 40 spectra of 300 wavelengths give 40.
    int components = 150;
    if (wide) {
        // Three sources and a little noise: the Gram matrix's road.
        input = path("wide.csv");
        components = 40;
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The header is sample followed by wavelengths 1000 to 1299.
        QByteArray text = "sample";
        for (int j = 0; j < 300; ++j)
            text += "," + QByteArray::number(1000 + j);
        for (int i = 0; i < components; ++i) {
            text += "\ns" + QByteArray::number(i);
            // Each value is a baseline of 5, plus a band around index 80 and one around 200 whose
            // heights vary by spectrum, plus a 0.01 ripple as noise. It is written to 8
            // significant digits.
            for (int j = 0; j < 300; ++j)
                text += "," + QByteArray::number(5 + std::sin(0.1 * i * (j % 7 + 1)) * std::exp(-std::pow((j - 80) / 30.0, 2))
                                                     + std::cos(0.37 * i) * std::exp(-std::pow((j - 200) / 25.0, 2))
                                                     + 0.01 * std::sin(13.0 * i + 7.0 * j),
                                                 'g', 8);
        }
        file.write(text + "\n");
    }
    // The same options run twice into separate output directories: once computing only what they
    // need, once with --all-components.
    const Result few = chemtk(QStringList{"pca", input, "--out", path("few"), "--quiet"} + options);
    QVERIFY2(few.code == 0, qPrintable(few.err));
    const Result all = chemtk(QStringList{"pca", input, "--out", path("all"), "--quiet", "--all-components"} + options);
    QVERIFY2(all.code == 0, qPrintable(all.err));
    // Every JSON and CSV of the full run must exist in the short run and agree to rounding.
    // loadings.csv is skipped here because its line count differs.
    for (const QString &file : QDir(path("all")).entryList({"*.json", "*.csv"}, QDir::Files)) {
        if (file == "loadings.csv")
            continue;
        QVERIFY2(QFile::exists(path("few/") + file), qPrintable(file));
        const QString difference = differenceToRounding(readCsv(path("few/") + file), readCsv(path("all/") + file));
        QVERIFY2(difference.isEmpty(), qPrintable(file + ": " + difference));
    }
    const QStringList fewLoadings = readCsv(path("few/loadings.csv")), allLoadings = readCsv(path("all/loadings.csv"));
    // One header line plus one line per computed component in the short run, or per component in
    // the full run.
    QCOMPARE(fewLoadings.size(), computed + 1);
    QCOMPARE(allLoadings.size(), components + 1);
    // The short run's loadings must equal the first computed components of the full run.
    const QString difference = differenceToRounding(fewLoadings, allLoadings.mid(0, computed + 1));
    QVERIFY2(difference.isEmpty(), qPrintable("loadings.csv: " + difference));
    // The model file is read as JSON and must keep all eigenvalues, even though fewer loadings
    // were computed.
    const QJsonObject model = QJsonDocument::fromJson(fileBytes(path("few/loadings.qvi"))).object();
    QCOMPARE(model.value("eigenvalues").toArray().size(), components);
    // predict asked for more than the model holds says so.
    const Result predicted = chemtk({"predict", "--model", path("few/loadings.qvi"), "--data", input,
                                     "--components", QString::number(computed + 1),
                                     "--out", path("predicted")});
    // Asking predict for one component more than the model holds still succeeds, and stdout
    // reports how many it holds.
    QVERIFY2(predicted.code == 0, qPrintable(predicted.err));
    QVERIFY2(predicted.out.contains(QStringLiteral("holds %1 components").arg(computed)), qPrintable(predicted.out));
}

void ChemtkTest::pcaWritesItsOutputs()
{
    // --plots adds the three PNG pictures to the CSV and model outputs checked below.
    const Result result = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("out"), "--components", "3", "--plots"});
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.contains("component     eigenvalue  variance %  cumulative %"), qPrintable(result.out));
    for (const char *file : {"loadings.csv", "scored.csv", "loadings.qvi", "loadings.qvd", "scores.png", "loadings.png", "scree.png"})
        QVERIFY2(QFileInfo::exists(path("out/") + file), file);
    const QStringList scored = readCsv(path("out/scored.csv"));
    // A header plus one line for each of the 300 spectra.
    QCOMPARE(scored.size(), 301);
    // The CSV's metadata in its order and the scores; the spectra are in the input.
    QCOMPARE(scored.first(), QStringLiteral("sample,group,PC1_score,PC2_score,PC3_score,T2,Q,flag"));
    const QStringList loadings = readCsv(path("out/loadings.csv"));
    QCOMPARE(loadings.size(), 4); // the components computed: those of --components 3
    // The header names component, eigenvalue, variance and mean before the wavelength columns, the
    // first of which is 1100.
    QVERIFY(loadings.first().startsWith("component,eigenvalue,variance,mean,1100,"));
}

void ChemtkTest::scoredDataWithSpectra()
{
    // Without --components the header shows five score columns.
    const Result pca = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("out"), "--with-spectra", "--quiet"});
    QCOMPARE(pca.code, 0);
    const QStringList scored = readCsv(path("out/scored.csv"));
    QVERIFY2(scored.first().startsWith("sample,group,PC1_score,PC2_score,PC3_score,PC4_score,PC5_score,T2,Q,flag,1100,1104,"),
             qPrintable(scored.first()));
    // Two metadata columns, five scores, then T2, Q and flag, then the 150 intensities.
    QCOMPARE(scored.first().split(',').size(), 2 + 5 + 3 + 150);
    // The intensities read back as they were.
    QCOMPARE(scored.at(1).split(',').at(10), readCsv(m_examples + "/spectra.csv").at(1).split(',').at(2));

    const Result predict = chemtk({"predict", "--model", path("out/loadings.qvi"), "--data",
                                   m_examples + "/new_spectra.csv", "--out", path("new"), "--with-spectra", "--quiet"});
    QCOMPARE(predict.code, 0);
    // Predict on the new spectra with --with-spectra writes the same columns.
    QCOMPARE(readCsv(path("new/scored.csv")).first().split(',').size(), 2 + 5 + 3 + 150);
}

void ChemtkTest::diagnosticsOfPca()
{
    const Result result = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("out"), "--components", "3",
                                  "--plots", "--json", path("summary.json")});
    QCOMPARE(result.code, 0);
    // stdout reports limits for the 3 components over the 300 training spectra. For the 95 % level
    // it gives a T2 and a Q limit, each with how many spectra lie beyond it.
    QVERIFY2(result.out.contains("Outlier limits (3 components, trained on 300 spectra):"), qPrintable(result.out));
    QVERIFY(result.out.contains(QRegularExpression("95 %: T2 [0-9.]+, [0-9]+ beyond; Q [0-9.e-]+, [0-9]+ beyond")));
    const QStringList scored = readCsv(path("out/scored.csv"));
    QCOMPARE(scored.first(), QStringLiteral("sample,group,PC1_score,PC2_score,PC3_score,T2,Q,flag"));
    QVERIFY(QFileInfo::exists(path("out/influence.png")));

    // The summary, beside the outputs and where --json says.
    const QJsonObject summary = QJsonDocument::fromJson(fileBytes(path("out/summary.json"))).object();
    // The copy written where --json points must match the one in the output directory byte for
    // byte.
    QCOMPARE(fileBytes(path("summary.json")), fileBytes(path("out/summary.json")));
    // components lists all 150 eigenvalues, while the limits cover only the 3 components asked
    // for, at two levels, the first being 0.95.
    QCOMPARE(summary.value("components").toArray().size(), 150);
    QCOMPARE(summary.value("spectra").toInt(), 300);
    const QJsonObject limits = summary.value("limits").toObject();
    QCOMPARE(limits.value("components").toInt(), 3);
    QCOMPARE(limits.value("levels").toArray().size(), 2);
    const QJsonObject first = limits.value("levels").toArray().first().toObject();
    QCOMPARE(first.value("level").toDouble(), 0.95);
    int flagged = 0;
    // A line whose last field, flag, is empty ends with a comma. Every other line counts as
    // flagged and must appear in the summary's flagged list.
    for (const QString &line : scored.mid(1))
        flagged += !line.endsWith(',');
    QCOMPARE(summary.value("flagged").toArray().size(), flagged);

    // And the model keeps its limits.
    const Matrix model(path("out/loadings.qvi"), DataFile::ReadOnly);
    // The model's header keeps the diagnostics, with their component count, for predict to use.
    QCOMPARE(model->header().value("diagnostics").toMap().value("components").toInt(), 3);
}

void ChemtkTest::predictOnTrainingDataReproducesDiagnostics()
{
    // Predicting the training spectra with the model must repeat the T2 and Q of the pca run.
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--quiet"}).code, 0);
    const Result result = chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data",
                                  m_examples + "/spectra.csv", "--out", path("predict")});
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.contains("T2 limits for new spectra"), qPrintable(result.out));
    const QStringList pca = readCsv(path("pca/scored.csv")), predicted = readCsv(path("predict/scored.csv"));
    // The headers match, so columns read by name line up.
    QCOMPARE(predicted.first(), pca.first());
    for (const QString name : {"T2", "Q"}) {
        const QVector<double> expected = column(pca, name), actual = column(predicted, name);
        QCOMPARE(actual.size(), 300);
        for (int r = 0; r < actual.size(); ++r)
            QVERIFY2(std::abs(actual[r] - expected[r]) <= 1e-6 * std::max(1.0, expected[r]),
                     qPrintable(QStringLiteral("%1 of %2: %3 vs %4").arg(name).arg(r).arg(actual[r]).arg(expected[r])));
    }
}

void ChemtkTest::modelWithoutLimitsStillPredicts()
{
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--quiet"}).code, 0);
    {
        // A model as an earlier chemtk wrote it: no limits in its header.
        Matrix model(path("pca/loadings.qvi"), DataFile::ReadWrite);
        model->header().remove("diagnostics");
    }
    const Result result = chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data",
                                  m_examples + "/new_spectra.csv", "--out", path("predict")});
    QCOMPARE(result.code, 0);
    // Without limits, predict says so and writes only the metadata and five score columns, with no
    // T2, Q or flag. The summary's limits are null.
    QVERIFY2(result.out.contains("the model carries no outlier limits"), qPrintable(result.out));
    QCOMPARE(readCsv(path("predict/scored.csv")).first(),
             QStringLiteral("sample,group,PC1_score,PC2_score,PC3_score,PC4_score,PC5_score"));
    QVERIFY(QJsonDocument::fromJson(fileBytes(path("predict/summary.json"))).object().value("limits").isNull());
}

void ChemtkTest::dataDrivenLimitsClassify()
{
    const Result result = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("out"), "--limits", "data-driven",
                                  "--confidence", "0.9"});
    QCOMPARE(result.code, 0);
    // The data-driven method reports its N_h, and every spectrum's flag is one of its three
    // classes.
    QVERIFY2(result.out.contains("data-driven (N_h "), qPrintable(result.out));
    const QStringList scored = readCsv(path("out/scored.csv"));
    for (const QString &line : scored.mid(1)) {
        const QString flag = line.section(',', -1);
        QVERIFY2(flag == "regular" || flag == "extreme" || flag == "outlier", qPrintable(line));
    }
    // A confidence of 0.9 is accepted, but 95 is refused with usage code 2, as is the unknown
    // limit method bootstrap.
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("o2"), "--confidence", "95"}).code, 2);
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("o2"), "--limits", "bootstrap"}).code, 2);
}

void ChemtkTest::hitRewritesNothing()
{
    const QStringList arguments{"pca", m_examples + "/spectra.csv", "--out", path("out"), "--plots", "--quiet"};
    QCOMPARE(chemtk(arguments).code, 0);
    // Hidden files count too: no file of the first run may be written by a second identical run.
    const QStringList files = QDir(path("out")).entryList(QDir::Files | QDir::Hidden);
    QMap<QString, QDateTime> times;
    for (const QString &file : files)
        times.insert(file, QFileInfo(path("out/") + file).lastModified());
    // A short pause, so that a rewritten file would show a later modification time.
    QThread::msleep(20);
    QCOMPARE(chemtk(arguments).code, 0);
    for (const QString &file : files)
        QVERIFY2(QFileInfo(path("out/") + file).lastModified() == times.value(file), qPrintable(file + " was written again"));

    // A file the user changed is written again; another option, another file.
    QFile edited(path("out/loadings.csv"));
    // Appending makes loadings.csv differ from what chemtk wrote.
    QVERIFY(edited.open(QIODevice::Append));
    edited.write("# mine\n");
    edited.close();
    // With --with-spectra, the edited loadings.csv is written afresh and scored.csv gains the
    // intensity columns, while scores.png keeps its first time.
    QCOMPARE(chemtk(arguments + QStringList{"--with-spectra"}).code, 0);
    QVERIFY(!fileBytes(path("out/loadings.csv")).contains("# mine"));
    QVERIFY(readCsv(path("out/scored.csv")).first().contains("1100"));
    QCOMPARE(QFileInfo(path("out/scores.png")).lastModified(), times.value("scores.png"));

    // An option that shapes only summary.json (the results are the cache's
    // again) writes it again.
    auto firstFlagged = [&] {
        // Name of the first flagged spectrum in summary.json, or an empty string when none is
        // flagged.
        const QJsonArray flagged =
            QJsonDocument::fromJson(fileBytes(path("out/summary.json"))).object().value("flagged").toArray();
        return flagged.isEmpty() ? QString() : flagged.first().toObject().value("name").toString();
    };
    // By default flagged spectra are named with the prefix spectra-, while --id group names them
    // by their group, here C.
    QVERIFY2(firstFlagged().startsWith("spectra-"), qPrintable(firstFlagged()));
    QCOMPARE(chemtk(arguments + QStringList{"--with-spectra", "--id", "group"}).code, 0);
    QCOMPARE(firstFlagged(), QStringLiteral("C"));
}

void ChemtkTest::secondRunIsServedFromTheCache()
{
    const QStringList arguments{"pca", m_examples + "/spectra.csv", "--out", path("out")};
    QCOMPARE(chemtk(arguments).code, 0);
    const QStringList stored = cacheResults();
    QCOMPARE(stored.size(), 6); // four of Calculate PCA, two of PCA Limits
    const Result again = chemtk(arguments);
    QCOMPARE(again.code, 0);
    // The second identical run reports the cache hit and neither adds nor removes a stored result.
    QVERIFY2(again.out.contains("Served from the cache"), qPrintable(again.out));
    QCOMPARE(cacheResults(), stored);
}

void ChemtkTest::predictReproducesPcaScores()
{
    // The three-component model projects the training spectra again, and each score must agree to
    // within 1e-4.
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--components", "3"}).code, 0);
    const Result result = chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data", m_examples + "/spectra.csv",
                                  "--out", path("predict"), "--components", "3"});
    QCOMPARE(result.code, 0);
    const QStringList pca = readCsv(path("pca/scored.csv"));
    const QStringList predicted = readCsv(path("predict/scored.csv"));
    for (const QString name : {"PC1_score", "PC2_score", "PC3_score"}) {
        const QVector<double> expected = column(pca, name), actual = column(predicted, name);
        QCOMPARE(actual.size(), 300);
        for (int r = 0; r < actual.size(); ++r)
            QVERIFY2(std::abs(actual[r] - expected[r]) < 1e-4,
                     qPrintable(QStringLiteral("%1 of %2: %3 vs %4").arg(name).arg(r).arg(actual[r]).arg(expected[r])));
    }
}

void ChemtkTest::recipeRunsBothNodes()
{
    // The recipe's inputs are copied beside it into the temporary directory.
    QFile::copy(m_examples + "/spectra.csv", path("spectra.csv"));
    QFile::copy(m_examples + "/new_spectra.csv", path("new_spectra.csv"));
    QFile::copy(m_examples + "/recipe.json", path("recipe.json"));
    const Result result = chemtk({"run", path("recipe.json")});
    QCOMPARE(result.code, 0);
    const QStringList predicted = readCsv(path("out/recipe/predicted.csv"));
    // 61 lines: a header and 60 new spectra, scored with three components but not a fourth.
    // scored.csv keeps its 300 training spectra.
    QCOMPARE(predicted.size(), 61);
    QVERIFY(predicted.first().contains("PC3_score"));
    QVERIFY(!predicted.first().contains("PC4_score"));
    QCOMPARE(readCsv(path("out/recipe/scored.csv")).size(), 301);
}

void ChemtkTest::largeInputWithoutTerminalIsDeclined()
{
    // Two spectra of 10001 wavelengths, with values cycling by 7 and by 5.
    QString header = "name", row = "a", other = "b";
    for (int i = 0; i < 10001; ++i) {
        header += ',' + QString::number(i);
        row += QStringLiteral(",%1").arg(i % 7);
        other += QStringLiteral(",%1").arg(i % 5);
    }
    writeText(path("wide.csv"), header + '\n' + row + '\n' + other + '\n');
    // Beyond the memory budget the node's question stands, and without a
    // terminal to answer on, the answer is no.
    const Result result = chemtk({"pca", path("wide.csv"), "--out", path("out"), "--memory", "100K"});
    // Exit code 3, with the node's question and the abort on stderr, and nothing written to the
    // output or the cache.
    QCOMPARE(result.code, 3);
    QVERIFY2(result.err.contains("Computation aborted"), qPrintable(result.err));
    QVERIFY(result.err.contains("Dou you wish to continue?"));
    QVERIFY(!QFileInfo::exists(path("out")));
    QVERIFY(cacheResults().isEmpty());
    // Within it, chemtk answers yes by itself and says so: a script is not
    // stopped by a question meant for a person at a desktop.
    const Result within = chemtk({"pca", path("wide.csv"), "--out", path("out"), "--limits", "none"});
    QVERIFY2(within.code == 0, qPrintable(within.err));
    QVERIFY2(within.err.contains("is a large input, but its analysis fits the memory budget"), qPrintable(within.err));
    QVERIFY(!within.err.contains("Dou you wish"));
    // So does a recipe, sized by its largest input (computed afresh, not
    // served from the cache).
    QVERIFY(QDir(path("cache")).removeRecursively());
    // The recipe names its input relative to itself and saves only the loadings.
    writeText(path("wide.json"), R"({"input": {"wide": "wide.csv"},
        "nodes": [{"name": "pca", "type": "PCANode", "config": {}}],
        "connections": [{"source": "wide", "sink": "pca.input"}],
        "output": {"pca.outputLoadings": "recipe/loadings.qvi"}})");
    const Result recipe = chemtk({"run", path("wide.json")});
    QVERIFY2(recipe.code == 0, qPrintable(recipe.err));
    QVERIFY2(recipe.err.contains("is a large input, but its analysis fits the memory budget"), qPrintable(recipe.err));
}

void ChemtkTest::interruptStopsQuietly()
{
    {
        // 6000 spectra of 2500 wavelengths of seeded normal noise. The block ends before chemtk
        // starts, releasing the mapping.
        Matrix big(path("big.qvi"), DataFile::ReadWrite);
        big->setWavelengths(2500);
        big->setSamples(6000);
        std::mt19937 random(5);
        std::normal_distribution<float> noise;
        const ScopedMapping block(big, 0, 0, 6000 * 2500);
        for (quint64 i = 0; i < 6000 * 2500; ++i)
            block[i] = noise(random);
    }
    QProcess process;
    // Started directly rather than through chemtk() so the test can signal it. --yes skips the
    // question on large inputs, and --cache keeps the usual location.
    process.start(QStringLiteral(CHEMTK_BINARY),
                  {"pca", path("big.qvi"), "--out", path("out"), "--yes", "--cache", path("cache")});
    QVERIFY(process.waitForStarted());
    // The cache creates the result files when the computation starts.
    QElapsedTimer waited;
    waited.start();
    // Polls every 5 ms, for up to 60 s, until a result file appears in the cache or the process
    // ends.
    while (cacheResults().isEmpty() && process.state() == QProcess::Running && waited.elapsed() < 60000)
        QThread::msleep(5);
    QVERIFY2(process.state() == QProcess::Running, "finished before it could be interrupted");
    // SIGINT arrives while the computation runs. The exit code 130 is 128 plus SIGINT's number 2,
    // and stderr says Interrupted.
    QVERIFY(signalProcess(process, SIGINT));
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 130);
    QVERIFY(QString::fromUtf8(process.readAllStandardError()).contains("Interrupted"));
    QCOMPARE(cacheResults(), QStringList()); // no partial result stays
    QVERIFY(!QFileInfo::exists(path("out/loadings.csv")));
}

void ChemtkTest::badInputs_data()
{
    QTest::addColumn<QString>("csv");      // written to bad.csv; empty: no file
    QTest::addColumn<QString>("command");  // pca, predict-model, predict-data, import
    QTest::addColumn<QString>("message");

    // Each row gives the input, the command that reads it and the start of the expected error on
    // stderr. For the other wavelength count row, only the start of the message is checked.
    QTest::newRow("missing file") << QString() << "pca" << "bad.csv: no such file";
    QTest::newRow("ragged line") << "n,1,2\na,1,2\nb,1\n" << "pca" << "bad.csv line 3: 2 fields, but the header has 3";
    QTest::newRow("not a number") << "n,1,2\na,1,x\n" << "pca" << "bad.csv line 2: the intensity \"x\" at wavelength 2 is not a number";
    QTest::newRow("ragged line on import") << "n,1,2\na,1,2\nb,1,2,3\n" << "import" << "bad.csv line 3: 4 fields, but the header has 3";
    QTest::newRow("model without mean") << "component,1100,1104\n1,0.5,0.5\n" << "predict-model"
                                        << "bad.csv: not a PCA model: it has no \"mean\" metadata column";
    QTest::newRow("other wavelength count") << "n,1100,1104\na,1,2\n" << "predict-data"
                                            << "bad.csv: 2 wavelengths, but the model";
}

void ChemtkTest::badInputs()
{
    QFETCH(QString, csv);
    QFETCH(QString, command);
    QFETCH(QString, message);
    // An empty csv leaves bad.csv absent, which is what the missing file row needs.
    if (!csv.isEmpty())
        writeText(path("bad.csv"), csv);

    QStringList arguments;
    if (command == "pca") {
        arguments = QStringList{"pca", path("bad.csv"), "--out", path("out")};
    } else if (command == "import") {
        arguments = QStringList{"import", path("bad.csv"), path("set.qvi")};
    } else {
        // Both predict rows first need a valid model built from the examples. bad.csv then stands
        // for the model or for the data.
        QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("model"), "--quiet"}).code, 0);
        const QString model = command == "predict-model" ? path("bad.csv") : path("model/loadings.qvi");
        const QString data = command == "predict-model" ? m_examples + "/spectra.csv" : path("bad.csv");
        arguments = QStringList{"predict", "--model", model, "--data", data, "--out", path("out")};
    }
    // Files at the top of the temporary directory before the run; the failing run must add none.
    const QStringList before = QDir(m_dir->path()).entryList(QDir::Files);
    const Result result = chemtk(arguments);
    // Bad input exits with 1, unlike the usage errors' 2, and creates no output directory.
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("out")));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), before); // nothing half-written
}

void ChemtkTest::plotWritesAPicture()
{
    const Result result = chemtk({"plot", m_examples + "/new_spectra.csv", "--out", path("spectra.png")});
    QCOMPARE(result.code, 0);
    QImage image(path("spectra.png"));
    QVERIFY(!image.isNull());
    // The picture is 1000 pixels wide.
    QCOMPARE(image.width(), 1000);
}

void ChemtkTest::preprocessedModelTravels()
{
    // MSC, then sg with parameters 15, 2 and 1, then autoscale. The chain is stored with the model
    // and repeated in the summary.
    const QString chain = "msc,sg:15:2:1,autoscale";
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--components", "3", "--preprocess",
                     chain, "--quiet"})
                 .code,
             0);
    QFile summary(path("pca/summary.json"));
    QVERIFY(summary.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(summary.readAll()).object().value("preprocessing").toString(), chain);

    // On the training spectra, predict applies the stored chain and gives the
    // training scores back.
    const Result result = chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data",
                                  m_examples + "/spectra.csv", "--out", path("predict"), "--components", "3"});
    // Predict reads the chain from the model and reports it. Scores must agree within 1e-4 times 1
    // + |expected|.
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.contains("Preprocessed with " + chain), qPrintable(result.out));
    const QStringList pca = readCsv(path("pca/scored.csv")), predicted = readCsv(path("predict/scored.csv"));
    for (const QString name : {"PC1_score", "PC2_score", "PC3_score"}) {
        const QVector<double> expected = column(pca, name), actual = column(predicted, name);
        QCOMPARE(actual.size(), 300);
        for (int r = 0; r < actual.size(); ++r)
            QVERIFY2(std::abs(actual[r] - expected[r]) < 1e-4 * (1 + std::abs(expected[r])),
                     qPrintable(QStringLiteral("%1 of %2: %3 vs %4").arg(name).arg(r).arg(actual[r]).arg(expected[r])));
    }

    // The model alone, elsewhere and with an empty cache, holds all it needs
    // (MSC's training mean included): the same file comes out.
    QVERIFY(QDir().mkpath(path("elsewhere")));
    // Both the .qvi and its .qvd are copied, under a new name, to a new directory.
    QVERIFY(QFile::copy(path("pca/loadings.qvi"), path("elsewhere/model.qvi")));
    QVERIFY(QFile::copy(path("pca/loadings.qvd"), path("elsewhere/model.qvd")));
    // runChemtk is called directly so this run gets its own, still empty cache instead of the
    // test's cache.
    const Result moved = runChemtk({"predict", "--model", path("elsewhere/model.qvi"), "--data",
                                    m_examples + "/spectra.csv", "--out", path("moved"), "--components", "3",
                                    "--cache", path("other-cache")},
                                   path("home"), 120000);
    QCOMPARE(moved.code, 0);
    // The moved model gives, line for line, the same scored.csv as the original.
    QCOMPARE(readCsv(path("moved/scored.csv")), predicted);
}

void ChemtkTest::preprocessingRefusals_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // what picks the setup. Code 2 is for a step refused on the command line, 1 for refusals once
    // the inputs are read.
    QTest::newRow("unknown step") << "unknown step" << 2 << "--preprocess: \"wavelet\" is not a preprocessing step";
    QTest::newRow("model from a newer version") << "unknown step in model" << 1
                                                << "its preprocessing can not be applied by this version of chemtk";
    QTest::newRow("spectra on other wavelengths") << "other wavelengths" << 1 << "its wavelengths are not those";
    QTest::newRow("flat spectrum in snv") << "flat spectrum" << 1 << "spectrum 2 (flat) can not be preprocessed";
}

void ChemtkTest::preprocessingRefusals()
{
    QFETCH(QString, what);
    QFETCH(int, code);
    QFETCH(QString, message);
    QStringList arguments;
    if (what == "unknown step") {
        arguments = QStringList{"pca", m_examples + "/spectra.csv", "--out", path("out"), "--preprocess", "snv,wavelet"};
    } else if (what == "flat spectrum") {
        // The second spectrum is flat, so SNV has no spread to divide by.
        writeText(path("flat.csv"), "name,1,2,3,4\na,1,2,3,5\nflat,2,2,2,2\nc,0,2,1,1\n");
        arguments = QStringList{"pca", path("flat.csv"), "--out", path("out"), "--preprocess", "snv"};
    } else {
        // A model trained with range and snv, used by the two predict rows.
        QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("model"), "--preprocess", "range:1200-1800,snv",
                         "--quiet"})
                     .code,
                 0);
        QString data = m_examples + "/spectra.csv";
        if (what == "unknown step in model") {
            // The model's JSON header gets wavelet appended to its stored chain, a step this
            // chemtk does not know.
            QFile file(path("model/loadings.qvi"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QJsonObject header = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
            QJsonObject record = header.value("preprocessing").toObject();
            record.insert("chain", "range:1200-1800,snv,wavelet");
            header.insert("preprocessing", record);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(header).toJson());
        } else {
            // The same count of wavelengths, shifted by 1 nm.
            QStringList lines = readCsv(data);
            QStringList header = lines.first().split(',');
            // Columns from index 2 on, after sample and group, are wavelengths, and each moves by
            // 1.
            for (int i = 2; i < header.size(); ++i)
                header[i] = QString::number(header[i].toDouble() + 1);
            lines[0] = header.join(',');
            writeText(path("shifted.csv"), lines.join('\n') + '\n');
            data = path("shifted.csv");
        }
        arguments = QStringList{"predict", "--model", path("model/loadings.qvi"), "--data", data, "--out", path("out")};
    }
    const Result result = chemtk(arguments);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // No row may leave an output directory behind.
    QVERIFY(!QFileInfo::exists(path("out")));
}

void ChemtkTest::preprocessWritesTreatedSpectra()
{
    // Keeps wavelengths 1200 to 1400 and applies SNV; --plots writes a picture beside the output.
    const Result result = chemtk({"preprocess", m_examples + "/spectra.csv", "--chain", "range:1200-1400,snv", "--out",
                                  path("treated/snv.csv"), "--plots"});
    QCOMPARE(result.code, 0);
    const QStringList lines = readCsv(path("treated/snv.csv"));
    QCOMPARE(lines.size(), 301);
    const QStringList header = lines.first().split(',');
    // The metadata columns stay, and the wavelengths now run from 1200 to 1400.
    QCOMPARE(header.mid(0, 3), (QStringList{"sample", "group", "1200"}));
    QCOMPARE(header.last(), QStringLiteral("1400"));
    // Every treated spectrum has mean 0 and standard deviation 1.
    for (int r = 1; r < lines.size(); r += 37) {
        const QStringList fields = lines.at(r).split(',');
        double sum = 0, squares = 0;
        const int count = fields.size() - 2;
        for (int i = 2; i < fields.size(); ++i)
            sum += fields.at(i).toDouble();
        for (int i = 2; i < fields.size(); ++i)
            squares += std::pow(fields.at(i).toDouble() - sum / count, 2);
        QVERIFY2(std::abs(sum / count) < 1e-5, qPrintable(lines.at(r).left(60)));
        QVERIFY(std::abs(std::sqrt(squares / (count - 1)) - 1) < 1e-5);
    }
    QVERIFY(!QImage(path("treated/snv.png")).isNull()); // named after the output

    // As a dataset: the same numbers.
    QCOMPARE(chemtk({"preprocess", m_examples + "/spectra.csv", "--chain", "range:1200-1400,snv", "--out",
                     path("treated/snv.qvi"), "--quiet"})
                 .code,
             0);
    QCOMPARE(chemtk({"export", path("treated/snv.qvi"), path("treated/again.csv")}).code, 0);
    // Written as a dataset and then exported, the treated spectra give the same CSV lines.
    QCOMPARE(readCsv(path("treated/again.csv")), lines);
}

void ChemtkTest::recipeComposesPreprocessing()
{
    QFile::copy(m_examples + "/spectra.csv", path("spectra.csv"));
    QFile::copy(m_examples + "/new_spectra.csv", path("new_spectra.csv"));
    // Both inputs name spectra.csv, so predict sees the training spectra through the chain learned
    // by prep and applied by apply. It must therefore give back the PCA's own scores.
    writeText(path("recipe.json"), R"({
  "input": {"train": "spectra.csv", "new": "spectra.csv"},
  "nodes": [
    {"name": "prep", "type": "PreprocessNode", "config": {"chain": "msc,detrend:1"}},
    {"name": "pca", "type": "PCANode", "config": {"components": 2}},
    {"name": "apply", "type": "ApplyPreprocessingNode"},
    {"name": "predict", "type": "PCAPredictNode", "config": {"components": 2}}
  ],
  "connections": [
    {"source": "train", "sink": "prep.input"},
    {"source": "prep.outputData", "sink": "pca.input"},
    {"source": "prep.outputPreprocessing", "sink": "apply.inputModel"},
    {"source": "new", "sink": "apply.inputData"},
    {"source": "pca.outputLoadings", "sink": "predict.inputModel"},
    {"source": "apply.output", "sink": "predict.inputData"}
  ],
  "output": {"pca.outputData": "scored.csv", "predict.output": "predicted.csv"}
})");
    const Result result = chemtk({"run", path("recipe.json")});
    QCOMPARE(result.code, 0);
    const QStringList scored = readCsv(path("scored.csv")), predicted = readCsv(path("predicted.csv"));
    // Compares PC2, the last of the two components, for all 300 spectra.
    const QVector<double> expected = column(scored, "PC2_score"), actual = column(predicted, "PC2_score");
    QCOMPARE(actual.size(), 300);
    for (int r = 0; r < actual.size(); ++r)
        QVERIFY(std::abs(actual[r] - expected[r]) < 1e-4 * (1 + std::abs(expected[r])));
}

QTEST_GUILESS_MAIN(ChemtkTest)
#include "chemtktest.moc"
