// SPDX-License-Identifier: BSD-3-Clause
// Ordinary inputs on which chemtk once failed or quietly degraded: spectra on
// a baseline far from zero, models with as many components as the data
// allows, headers that hide a metadata column among the wavelengths, and
// selections of several conditions.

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

QStringList readCsv(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    lines.removeAll(QString());
    return lines;
}

QVector<double> column(const QStringList &lines, const QString &name)
{
    const int index = lines.value(0).split(',').indexOf(name);
    QVector<double> values;
    for (int i = 1; i < lines.size() && index >= 0; ++i)
        values.append(lines.at(i).split(',').at(index).toDouble());
    return values;
}

QStringList texts(const QStringList &lines, const QString &name)
{
    const int index = lines.value(0).split(',').indexOf(name);
    QStringList values;
    for (int i = 1; i < lines.size() && index >= 0; ++i)
        values.append(lines.at(i).split(',').at(index));
    return values;
}

void writeText(const QString &path, const QString &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

// n spectra of d wavelengths ("1100 nm", ...): four bands of different
// spread, a little noise, all on a baseline of offset.
QString spectraCsv(int n, int d, double offset, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    QString text = QStringLiteral("sample");
    for (int i = 0; i < d; ++i)
        text += QStringLiteral(",%1 nm").arg(1100 + 2 * i);
    text += '\n';
    for (int r = 0; r < n; ++r) {
        double t[4];
        for (double &value : t)
            value = normal(random);
        text += QStringLiteral("s%1").arg(r + 1);
        for (int i = 0; i < d; ++i) {
            double value = offset + 0.3;
            for (int j = 0; j < 4; ++j)
                value += t[j] * (1.0 / (j + 1) / (j + 1)) * std::sin((j + 1) * M_PI * (i + 0.5) / d + j);
            text += ',' + QString::number(float(value + 0.001 * normal(random)), 'g', 9);
        }
        text += '\n';
    }
    return text;
}

} // namespace

class ShapesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void offsetSpectraKeepTheirScores();
    void componentsAtTheRank_data();
    void componentsAtTheRank();
    void componentsBeyondANumericalRank_data();
    void componentsBeyondANumericalRank();
    void rankThroughARecipe();
    void oddHeadersAreNoted_data();
    void oddHeadersAreNoted();
    void everyConditionHolds();

private:
    ChemtkResult chemtk(const QStringList &arguments)
    {
        return runChemtk(arguments + QStringList{"--cache", path("cache")}, path("home"));
    }
    QString path(const QString &name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void ShapesTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Absorbances on a baseline of 100: the scores written by pca and predict
// agree with each other to the precision of the scores themselves, and T²
// computed from the written scores is the T2 column.
void ShapesTest::offsetSpectraKeepTheirScores()
{
    writeText(path("spectra.csv"), spectraCsv(80, 60, 100.0, 3));
    ChemtkResult result = chemtk({"pca", path("spectra.csv"), "--out", path("pca"), "--components", "4"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    result = chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data", path("spectra.csv"), "--out",
                     path("predict"), "--components", "4"});
    QVERIFY2(result.code == 0, qPrintable(result.err));

    const QJsonArray components =
        QJsonDocument::fromJson(fileBytes(path("pca/summary.json"))).object().value("components").toArray();
    const double n = 80;
    for (const QString run : {"pca", "predict"}) {
        const QStringList scored = readCsv(path(run + "/scored.csv"));
        const QVector<double> t2 = column(scored, "T2");
        QVector<double> recomputed(t2.size(), 0.0);
        for (int c = 0; c < 4; ++c) {
            const double eigenvalue = components.at(c).toObject().value("eigenvalue").toDouble();
            const QVector<double> scores = column(scored, QStringLiteral("PC%1_score").arg(c + 1));
            for (int r = 0; r < scores.size(); ++r)
                recomputed[r] += scores[r] * scores[r] / (eigenvalue * n / (n - 1));
        }
        for (int r = 0; r < t2.size(); ++r)
            QVERIFY2(std::abs(recomputed[r] - t2[r]) <= 1e-5 * t2[r],
                     qPrintable(QStringLiteral("%1, spectrum %2: T2 %3, from the scores %4")
                                    .arg(run).arg(r + 1).arg(t2[r]).arg(recomputed[r])));
    }
    const QStringList pca = readCsv(path("pca/scored.csv")), predicted = readCsv(path("predict/scored.csv"));
    for (int c = 0; c < 4; ++c) {
        const double deviation = std::sqrt(components.at(c).toObject().value("eigenvalue").toDouble());
        const QString name = QStringLiteral("PC%1_score").arg(c + 1);
        const QVector<double> expected = column(pca, name), actual = column(predicted, name);
        QCOMPARE(actual.size(), 80);
        for (int r = 0; r < actual.size(); ++r)
            QVERIFY2(std::abs(actual[r] - expected[r]) <= 1e-6 * deviation,
                     qPrintable(QStringLiteral("%1 of spectrum %2: %3 vs %4 (deviation %5)")
                                    .arg(name).arg(r + 1).arg(actual[r]).arg(expected[r]).arg(deviation)));
    }
}

void ShapesTest::componentsAtTheRank_data()
{
    QTest::addColumn<QString>("components");
    QTest::addColumn<QString>("limits");
    QTest::addColumn<bool>("reduced");
    QTest::newRow("A = n - 1") << "20" << "classic" << false;
    QTest::newRow("A > n - 1") << "50" << "classic" << true;
    QTest::newRow("A > n - 1, data-driven") << "50" << "data-driven" << true;
}

// 21 spectra span 20 directions: a model of 20 components leaves only
// rounding, which must neither set a Q limit nor flag anything.
void ShapesTest::componentsAtTheRank()
{
    QFETCH(QString, components);
    QFETCH(QString, limits);
    QFETCH(bool, reduced);
    writeText(path("spectra.csv"), spectraCsv(21, 40, 0.0, 5));
    const ChemtkResult result = chemtk({"pca", path("spectra.csv"), "--out", path("out"), "--components", components,
                                        "--limits", limits});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QCOMPARE(result.err.contains("21 spectra allow at most 20 components; using 20"), reduced);
    QVERIFY2(result.out.contains("The 20 components leave no residual above rounding: there is no Q limit"),
             qPrintable(result.out));
    const QJsonObject summary = QJsonDocument::fromJson(fileBytes(path("out/summary.json"))).object();
    const QJsonObject fitted = summary.value("limits").toObject();
    QCOMPARE(fitted.value("components").toInt(), 20);
    QCOMPARE(fitted.value("residual").toBool(), false);
    QVERIFY(fitted.value("note").toString().contains("no Q limit"));
    for (const QJsonValue &level : fitted.value("levels").toArray())
        QVERIFY(level.toObject().value("q_limit").isNull());
    for (const QString &flag : texts(readCsv(path("out/scored.csv")), "flag"))
        QVERIFY2(!flag.contains('Q') && flag != "outlier" && flag != "extreme", qPrintable(flag));
}

void ShapesTest::componentsBeyondANumericalRank_data()
{
    QTest::addColumn<QString>("components");
    QTest::addColumn<bool>("reduced");
    QTest::newRow("at the rank") << "5" << false;
    QTest::newRow("above it") << "8" << true;
    QTest::newRow("up to n - 2") << "19" << true;
}

// 21 spectra of exactly five bands span five directions: components beyond
// carry rounding only, and a model of more is one of five, said so (not an
// error about numbers that are not finite, nor T2 divided by nothing).
void ShapesTest::componentsBeyondANumericalRank()
{
    QFETCH(QString, components);
    QFETCH(bool, reduced);
    QString text = QStringLiteral("sample");
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral(",%1").arg(1100 + 2 * i);
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    for (int r = 0; r < 21; ++r) {
        double t[5];
        for (double &value : t)
            value = normal(random);
        text += QStringLiteral("\ns%1").arg(r + 1);
        for (int i = 0; i < 40; ++i) {
            double value = 0.3;
            for (int j = 0; j < 5; ++j)
                value += t[j] * std::sin((j + 1) * M_PI * (i + 0.5) / 40 + j) / (j + 1);
            text += ',' + QString::number(value, 'g', 17);
        }
    }
    writeText(path("rank5.csv"), text + '\n');
    const ChemtkResult result =
        chemtk({"pca", path("rank5.csv"), "--out", path("rank5"), "--components", components});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QCOMPARE(result.err.contains("the spectra span 5 directions above rounding"), reduced);
    const QJsonObject summary = QJsonDocument::fromJson(fileBytes(path("rank5/summary.json"))).object();
    QCOMPARE(summary.value("limits").toObject().value("components").toInt(), 5);
    QVERIFY(result.out.contains("The 5 components leave no residual above rounding"));
}

void ShapesTest::rankThroughARecipe()
{
    writeText(path("spectra.csv"), spectraCsv(21, 40, 0.0, 5));
    writeText(path("recipe.json"), R"({
  "input": {"spectra": "spectra.csv"},
  "nodes": [
    {"name": "pca", "type": "PCANode"},
    {"name": "limits", "type": "PCALimitsNode", "config": {"components": 30}}
  ],
  "connections": [
    {"source": "spectra", "sink": "pca.input"},
    {"source": "pca.outputLoadings", "sink": "limits.inputModel"},
    {"source": "pca.outputData", "sink": "limits.inputData"}
  ],
  "output": {"limits.outputData": "judged.csv"}
})");
    const ChemtkResult result = chemtk({"run", path("recipe.json")});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QVERIFY2(result.err.contains("21 spectra allow at most 20 components; using 20"), qPrintable(result.err));
    const QStringList flags = texts(readCsv(path("judged.csv")), "flag");
    QCOMPARE(flags.size(), 21);
    for (const QString &flag : flags)
        QVERIFY2(!flag.contains('Q'), qPrintable(flag));
}

void ShapesTest::oddHeadersAreNoted_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("note");
    QTest::newRow("a year among units")
        << "sample,2021,1100 nm,1102 nm,1104 nm,1106 nm"
        << "column 2 (\"2021\") is read as a wavelength, but it has no unit while the other wavelength headers are in "
           "nm; if it is metadata, read it with --meta \"2021\"";
    QTest::newRow("out of order")
        << "sample,1100,1102,2021,1104,1106"
        << "the wavelengths are not in ascending order: column 4 (\"2021\") comes before column 5 (\"1104\"); if it "
           "is metadata, read it with --meta \"2021\"";
    QTest::newRow("out of order, descending")
        << "sample,1106,1104,7,1102,1100"
        << "the wavelengths are not in descending order: column 4 (\"7\") comes before column 5 (\"1102\"); if it is "
           "metadata, read it with --meta \"7\"";
    QTest::newRow("in order") << "sample,1100 nm,1102 nm,1104 nm,1106 nm,1108 nm" << QString();
}

// Said on every command that reads the file, the cached runs included.
void ShapesTest::oddHeadersAreNoted()
{
    QFETCH(QString, header);
    QFETCH(QString, note);
    QString text = header + '\n';
    for (int r = 0; r < 6; ++r)
        text += QStringLiteral("s%1,%2,%3,%4,%5,%6\n").arg(r).arg(r * 0.1).arg(r * 0.2 + 1).arg(r * r * 0.05).arg(2 - r * 0.1).arg(r % 2);
    writeText(path("spectra.csv"), text);
    for (int run = 0; run < 2; ++run) {
        const ChemtkResult result = chemtk({"export", path("spectra.csv"), path("out.csv")});
        QCOMPARE(result.code, 0);
        if (note.isEmpty())
            QVERIFY2(!result.err.contains("chemtk:"), qPrintable(result.err));
        else
            QVERIFY2(result.err.contains(path("spectra.csv") + ": " + note), qPrintable(result.err));
    }
    if (!note.isEmpty()) {
        const QString name = note.section("--meta \"", 1).section('"', 0, 0);
        const ChemtkResult result = chemtk({"export", path("spectra.csv"), path("out.csv"), "--meta", name});
        QCOMPARE(result.code, 0);
        QVERIFY2(!result.err.contains("chemtk:"), qPrintable(result.err));
    }
}

void ShapesTest::everyConditionHolds()
{
    writeText(path("spectra.csv"), "sample,train,density,1100,1102\n"
                                   "a,TRUE,20,1,2\n"
                                   "b,TRUE,35,1,3\n"
                                   "c,FALSE,40,2,2\n"
                                   "d,TRUE,31,3,1\n"
                                   "e,FALSE,10,2,1\n");
    const ChemtkResult result = chemtk({"export", path("spectra.csv"), path("out.csv"), "--where", "train=TRUE",
                                        "--where", "density>30"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QCOMPARE(texts(readCsv(path("out.csv")), "sample"), (QStringList{"b", "d"}));
    const ChemtkResult help = chemtk({"export", "--help"});
    QVERIFY(help.out.simplified().contains("given more than once, only the spectra that meet every condition"));
}

QTEST_GUILESS_MAIN(ShapesTest)
#include "shapestest.moc"
