// SPDX-License-Identifier: BSD-3-Clause
// Why a spectrum is flagged and how many components to keep, from the
// command line: contributions of pca and predict, --validate and --test,
// --limits-for all, and the mistakes that must leave nothing behind.

#include "chemtkprocess.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <cmath>
#include <memory>
#include <random>

namespace {

// Every spectrum spectraCsv writes has this many intensity columns, at wavelengths 1000 to 1118 in
// steps of 2. contributionsExplainTheFlag checks the contributions header against it, and the 59
// wavelengths in mistakesWriteNothing are one fewer.
constexpr int Wavelengths = 60;

// n spectra of rank latent Gaussian bands plus noise, named s1, s2, ...:
// "sample" and the wavelengths 1000, 1002, ... When spikeRow >= 0 that
// spectrum gets a spike at column spikeColumn.
QByteArray spectraCsv(int n, int rank, unsigned seed, int spikeRow = -1, int spikeColumn = 0)
{
    // A fixed seed makes each file the same on every run, so the suggested ranks and the spike's
    // position can be reproduced. One generator serves both the scores and the noise in a fixed
    // order, so changing either loop changes every value drawn after it.
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    QByteArray text = "sample";
    for (int j = 0; j < Wavelengths; ++j)
        text += "," + QByteArray::number(1000 + 2 * j);
    text += "\n";
    for (int i = 0; i < n; ++i) {
        std::vector<double> scores(static_cast<size_t>(rank));
        // Band a's score has standard deviation 10 - a, which orders the bands by variance. For
        // rank 5 that is 10, 9, 8, 7 and 6, each far above the 0.05 noise added below.
        for (int a = 0; a < rank; ++a)
            scores[size_t(a)] = normal(random) * (10.0 - a);
        text += "s" + QByteArray::number(i + 1);
        for (int j = 0; j < Wavelengths; ++j) {
            double value = 0.05 * normal(random);
            for (int a = 0; a < rank; ++a) {
                // The bands sit evenly across the axis. For rank 3 and 60 wavelengths the centres
                // are 10, 30 and 50 and the width is 12, so neighbouring bands overlap only in
                // their tails.
                const double centre = (a + 0.5) * Wavelengths / rank, width = 0.6 * Wavelengths / rank;
                value += scores[size_t(a)] * std::exp(-0.5 * std::pow((j - centre) / width, 2));
            }
            // Only one cell gets the spike of 40. initTestCase passes row 17 and column 41, which
            // is the spectrum named s18 at wavelength 1082.
            if (i == spikeRow && j == spikeColumn)
                value += 40;
            // Nine significant digits keep the written text close to the generated doubles.
            text += "," + QByteArray::number(value, 'g', 9);
        }
        text += "\n";
    }
    return text;
}

// Returns the trimmed, non-empty character data found inside text elements, in document order. A
// file that cannot be opened gives an empty list, so an absent plot makes the caller's contains
// check fail.
QStringList svgTexts(const QString &path)
{
    QFile file(path);
    QStringList texts;
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    QXmlStreamReader xml(&file);
    bool inText = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("text"))
            inText = true;
        else if (xml.isEndElement() && xml.name() == QLatin1String("text"))
            inText = false;
        else if (inText && xml.isCharacters() && !xml.text().trimmed().isEmpty())
            texts << xml.text().toString().trimmed();
    }
    return texts;
}

} // namespace

class ComponentsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void contributionsExplainTheFlag();
    void predictContributionsNeedLimits();
    void validationFindsTheRank_data();
    void validationFindsTheRank();
    void limitsForEveryModelSize();
    void mistakesWriteNothing_data();
    void mistakesWriteNothing();
    void filesOfAnEarlierRunGo();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Every command runs with the shared temporary directory as runChemtk's second argument and a
    // limit of 300000, larger than the 120000 HostileTest passes.
    ChemtkResult chemtk(const QStringList &arguments) const { return runChemtk(arguments, m_dir->path(), 300000); }
    // QVERIFY here returns only from write, not from the test that called it. The failure is
    // recorded, but the calling test carries on.
    void write(const QString &name, const QByteArray &text) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // Created once in initTestCase, so every test function shares the input files. Each test
    // writes into an output folder with a name of its own.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void ComponentsTest::initTestCase()
{
    // initTestCase runs once before the first test, so the five inputs below are generated a
    // single time.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // 60 spectra of rank 3 from seed 7, with the spike at row 17 and column 41, that is s18 at
    // 1082.
    write("spiked.csv", spectraCsv(60, 3, 7, 17, 41));
    // The test sets come from other seeds, so they are new draws of the same bands rather than
    // copies of the training spectra.
    write("rank3.csv", spectraCsv(80, 3, 11));
    write("rank3-test.csv", spectraCsv(40, 3, 12));
    write("rank5.csv", spectraCsv(80, 5, 13));
    write("rank5-test.csv", spectraCsv(40, 5, 14));
}

// A spike flags its spectrum by Q; its Q contribution is largest at the
// spike's wavelength; each kind sums to its statistic; the picture names it.
void ComponentsTest::contributionsExplainTheFlag()
{
    // --contributions without a value uses the default that mistakesWriteNothing calls flagged.
    // The check below asks for the header and at least two rows.
    const ChemtkResult result = chemtk({"pca", path("spiked.csv"), "--out", path("spiked"), "--components", "3",
                                        "--contributions", "--plots", "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const QList<QByteArrayList> rows = csvRows(path("spiked/contributions.csv"));
    QVERIFY(rows.size() >= 3);
    const QByteArrayList header = rows.at(0);
    // Columns are found by name, so only the order checked on the next line matters: the statistic
    // after the kind, and the wavelengths after both.
    const int sample = int(header.indexOf("sample")), kind = int(header.indexOf("contribution"));
    const int statistic = int(header.indexOf("statistic"));
    const int t2 = int(header.indexOf("T2")), q = int(header.indexOf("Q")), first = int(header.indexOf("1000"));
    QVERIFY(sample >= 0 && kind >= 0 && statistic > kind && t2 >= 0 && q >= 0 && first > statistic);
    QCOMPARE(header.size() - first, Wavelengths);
    bool seen = false;
    for (int r = 1; r < rows.size(); ++r) {
        const QByteArrayList &row = rows.at(r);
        // For each row, the loop gathers the sum, the sum of squares and the column of the largest
        // absolute value. Which of these is compared depends on the row's kind.
        double sum = 0, squares = 0, largest = 0;
        int at = -1;
        for (int j = 0; j < Wavelengths; ++j) {
            const double value = row.at(first + j).toDouble();
            sum += value;
            squares += value * value;
            if (std::abs(value) > largest) {
                largest = std::abs(value);
                at = j;
            }
        }
        // In a Q row, the squared contributions must sum to Q within a relative 1e-6, and the
        // statistic column must repeat Q. For s18, the largest Q contribution must sit at column
        // 41, the spike.
        if (row.at(kind) == "Q") {
            QVERIFY(std::abs(squares - row.at(q).toDouble()) <= 1e-6 * row.at(q).toDouble());
            QCOMPARE(row.at(statistic).toDouble(), row.at(q).toDouble());
            if (row.at(sample) == "s18") {
                QCOMPARE(at, 41);
                seen = true;
            }
        } else {
            // Any row that is not Q must be T2. Its contributions add up unsquared to T2, and the
            // extra 1e-9 keeps the check from failing when T2 is zero.
            QCOMPARE(row.at(kind), QByteArray("T2"));
            QVERIFY(std::abs(sum - row.at(t2).toDouble()) <= 1e-6 * row.at(t2).toDouble() + 1e-9);
        }
    }
    QVERIFY2(seen, "the spiked spectrum has no contributions");
    // The SVG must label the spiked spectrum. QImage is null when the PNG is absent or cannot be
    // read.
    QVERIFY(svgTexts(path("spiked/contributions.svg")).contains("s18"));
    QVERIFY(!QImage(path("spiked/contributions.png")).isNull());

    // "all": two rows for every spectrum, also through predict.
    const ChemtkResult all = chemtk({"predict", "--model", path("spiked/loadings.qvi"), "--data", path("spiked.csv"),
                                     "--out", path("spiked-new"), "--contributions", "all", "--quiet"});
    QVERIFY2(all.code == 0, qPrintable(all.err));
    // With "all", each of the 60 spectra gets a T2 row and a Q row, giving 1 + 120 = 121 rows.
    // Here predict reads the model that pca just wrote.
    QCOMPARE(csvRows(path("spiked-new/contributions.csv")).size(), 1 + 2 * 60);
}

void ComponentsTest::predictContributionsNeedLimits()
{
    // The model is built with --limits none. Predicting with --contributions must then stop with
    // code 1, name the model file and create no output folder.
    QVERIFY(chemtk({"pca", path("rank3.csv"), "--out", path("nolimits"), "--limits", "none", "--quiet"}).code == 0);
    const ChemtkResult result = chemtk({"predict", "--model", path("nolimits/loadings.qvi"), "--data",
                                        path("rank3-test.csv"), "--out", path("nolimits-new"), "--contributions"});
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(path("nolimits/loadings.qvi") + ": --contributions: the model carries no outlier "
                                                                  "limits"),
             qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("nolimits-new")));
}

void ComponentsTest::validationFindsTheRank_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("rank");
    QTest::newRow("rank 3") << "rank3" << 3;
    QTest::newRow("rank 5") << "rank5" << 5;
}

// Cross-validation and a test set suggest the rank; past it the calibration
// error keeps falling and the cross-validated one does not; the model keeps
// --components.
void ComponentsTest::validationFindsTheRank()
{
    // The model keeps 2 components, fewer than either rank, so the limits in summary.json must
    // report 2 while the suggestion reports 3 or 5.
    QFETCH(QString, name);
    QFETCH(int, rank);
    const QString out = path(name + "-validated");
    const ChemtkResult result =
        chemtk({"pca", path(name + ".csv"), "--out", out, "--components", "2", "--validate", "5", "--folds",
                "random:3", "--test", path(name + "-test.csv"), "--max-components", "10", "--plots"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QVERIFY(result.out.contains(QStringLiteral("Suggested: %1 components").arg(rank)));
    const QJsonObject summary = readJsonFile(out + "/summary.json");
    const QJsonObject validation = summary.value("validation").toObject();
    QCOMPARE(validation.value("suggested_components").toInt(), rank);
    QCOMPARE(validation.value("method").toString(), QStringLiteral("ekf"));
    QCOMPARE(validation.value("split").toString(), QStringLiteral("random"));
    QCOMPARE(summary.value("limits").toObject().value("components").toInt(), 2);

    const QList<QByteArrayList> rows = csvRows(out + "/validation.csv");
    // With --max-components 10 there is a header plus one row per model size. Row a holds the
    // a-component model, so at(a, column) reads it directly.
    QCOMPARE(rows.size(), 11);
    const QByteArrayList header = rows.at(0);
    const int calibration = int(header.indexOf("calibration_residual_variance"));
    const int cv = int(header.indexOf("cv_residual_variance")), test = int(header.indexOf("test_residual_variance"));
    QVERIFY(calibration >= 0 && cv >= 0 && test >= 0 && header.contains("cv_explained_percent"));
    auto at = [&](int a, int column) { return rows.at(a).at(column).toDouble(); };
    double testBest = at(1, test);
    int testArgmin = 1;
    // The calibration error must fall strictly at every size from 2 to 10. The cross-validated
    // error is checked only from rank + 2 on, for example sizes 5 to 10 for rank 3, and must stay
    // above 90 % of its value at the rank.
    for (int a = 2; a <= 10; ++a) {
        QVERIFY(at(a, calibration) < at(a - 1, calibration));
        if (a > rank + 1)
            QVERIFY2(at(a, cv) > 0.9 * at(rank, cv), "the cross-validated error still falls past the rank");
        // The strict comparison keeps the first of equal minima, so testArgmin is the smallest
        // size with the lowest test error.
        if (at(a, test) < testBest) {
            testBest = at(a, test);
            testArgmin = a;
        }
    }
    // At the true rank, both the cross-validated and the test error must drop below half their
    // value at one size less.
    QVERIFY(at(rank, cv) < 0.5 * at(rank - 1, cv));
    QVERIFY(at(rank, test) < 0.5 * at(rank - 1, test));
    QVERIFY(testArgmin >= rank);
    QVERIFY(svgTexts(out + "/validation.svg").contains(QStringLiteral("suggested: %1 components").arg(rank)));
}

// The limits of every model size in summary.json; the one of --components is
// the model's own.
void ComponentsTest::limitsForEveryModelSize()
{
    const QString out = path("every-size");
    // --limits-for all with --max-components 6 gives six entries ordered by size. Index 2 is
    // therefore the 3-component model that --components asked for.
    const ChemtkResult result = chemtk({"pca", path("spiked.csv"), "--out", out, "--components", "3", "--limits-for",
                                        "all", "--max-components", "6", "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const QJsonObject summary = readJsonFile(out + "/summary.json");
    const QJsonArray every = summary.value("limits_by_components").toArray();
    QCOMPARE(every.size(), 6);
    const QJsonObject own = every.at(2).toObject();
    QCOMPARE(own.value("components").toInt(), 3);
    const QJsonObject modelLevel = summary.value("limits").toObject().value("levels").toArray().at(0).toObject();
    const QJsonObject ownLevel = own.value("levels").toArray().at(0).toObject();
    // The T2 limit and the share beyond Q must match the model's own first level exactly. The Q
    // limit may differ by a relative 1e-9.
    QCOMPARE(ownLevel.value("t2_limit").toDouble(), modelLevel.value("t2_limit").toDouble());
    QVERIFY(std::abs(ownLevel.value("q_limit").toDouble() - modelLevel.value("q_limit").toDouble())
            <= 1e-9 * modelLevel.value("q_limit").toDouble());
    QCOMPARE(ownLevel.value("beyond_q").toDouble(), modelLevel.value("beyond_q").toDouble());
    // The per-size flagged count must equal the number of entries in the top-level flagged list.
    QCOMPARE(own.value("flagged").toDouble(), double(summary.value("flagged").toArray().size()));
}

void ComponentsTest::mistakesWriteNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // INPUT, OUT and SHORT stand for rank3.csv, one shared output folder and a copy of rank3.csv
    // that is one wavelength short. Rows expecting code 2 are wrong options alone; rows expecting
    // code 1 conflict with the data, such as 81 folds for 80 spectra.
    const QStringList pca{"pca", "INPUT", "--out", "OUT"};
    QTest::newRow("one fold") << pca + QStringList{"--validate", "1"} << 2 << "--validate takes the number of folds";
    QTest::newRow("more folds than spectra") << pca + QStringList{"--validate", "81"} << 1
                                             << "INPUT: --validate 81: 81 folds need at least 81 spectra, it has 80";
    QTest::newRow("an unknown split") << pca + QStringList{"--validate", "5", "--folds", "blocks"} << 2
                                      << "--folds takes venetian, contiguous or random:SEED";
    QTest::newRow("folds without validate") << pca + QStringList{"--folds", "venetian"} << 2
                                            << "--folds says how --validate splits";
    QTest::newRow("a test set of other wavelengths")
        << pca + QStringList{"--test", "SHORT"} << 1 << "SHORT: 59 wavelengths, but the training spectra INPUT have 60";
    QTest::newRow("an unknown kind of contributions") << pca + QStringList{"--contributions=worst"} << 2
                                                      << "--contributions takes flagged (the default) or all";
    QTest::newRow("contributions without limits") << pca + QStringList{"--contributions", "--limits", "none"} << 2
                                                  << "--contributions are read against the limits";
    QTest::newRow("limits for some") << pca + QStringList{"--limits-for", "some"} << 2 << "--limits-for takes all";
    QTest::newRow("no components at most") << pca + QStringList{"--validate", "5", "--max-components", "0"} << 2
                                           << "--max-components takes a whole number from 1 to 100";
}

void ComponentsTest::mistakesWriteNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    // short.csv drops everything from the last comma of each non-empty line, header included. That
    // leaves 59 wavelengths against the 60 of rank3.csv.
    QByteArrayList lines = fileBytes(path("rank3.csv")).split('\n');
    QByteArray shorter;
    for (const QByteArray &line : lines) {
        if (!line.isEmpty())
            shorter += line.left(line.lastIndexOf(',')) + "\n";
    }
    write("short.csv", shorter);
    const QString out = path("mistake");
    QStringList concrete;
    // Only whole arguments equal to a placeholder are swapped. Arguments such as
    // --contributions=worst pass through as written.
    for (const QString &argument : arguments)
        concrete << (argument == "INPUT" ? path("rank3.csv")
                                         : argument == "OUT" ? out : argument == "SHORT" ? path("short.csv") : argument);
    message.replace("INPUT", path("rank3.csv")).replace("SHORT", path("short.csv"));
    const ChemtkResult result = chemtk(concrete);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // Every row uses the same folder named "mistake", so any output left by one row would also
    // fail the rows after it.
    QVERIFY(!QFileInfo::exists(out));
}

// A run without --validate or --contributions takes away what an earlier run
// wrote of them: they would describe other data.
void ComponentsTest::filesOfAnEarlierRunGo()
{
    const QString out = path("again");
    // The first run writes validation and contributions with plots. The plain second run into the
    // same folder must then remove those files and the validation member of summary.json.
    QVERIFY(chemtk({"pca", path("spiked.csv"), "--out", out, "--validate", "4", "--contributions", "--plots",
                    "--quiet"})
                .code
            == 0);
    for (const char *name : {"validation.csv", "validation.png", "contributions.csv", "contributions.svg"})
        QVERIFY2(QFileInfo::exists(out + "/" + name), name);
    QVERIFY(chemtk({"pca", path("spiked.csv"), "--out", out, "--quiet"}).code == 0);
    for (const char *name : {"validation.csv", "validation.png", "contributions.csv", "contributions.svg"})
        QVERIFY2(!QFileInfo::exists(out + "/" + name), name);
    QVERIFY(!readJsonFile(out + "/summary.json").contains("validation"));
}

// Builds main around a QCoreApplication rather than a GUI application. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(ComponentsTest)
#include "componentstest.moc"
