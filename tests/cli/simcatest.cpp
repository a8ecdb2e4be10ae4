// SPDX-License-Identifier: BSD-3-Clause
// Class models from the command line: three synthetic classes of known
// separation, a one-class model against PCA Limits, the confusion table's
// arithmetic, a model applied from another folder, and the mistakes.

#include "chemtkprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <random>

namespace {

constexpr int Wavelengths = 80;

// Spectra of classes: each class a band of its own at its own place, three
// sources of variation within it, and noise; "sample", "kind", then the
// wavelengths 1000, 1002, ...
QByteArray classesCsv(const QList<QPair<QString, int>> &classes, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    QByteArray text = "sample,kind";
    for (int j = 0; j < Wavelengths; ++j)
        text += "," + QByteArray::number(1000 + 2 * j);
    text += "\n";
    int serial = 0;
    for (const auto &[name, count] : classes) {
        const int index = name.at(0).unicode() - 'A';
        const double centre = 15.0 + 20.0 * index;
        for (int i = 0; i < count; ++i) {
            const double a = 1 + 0.2 * normal(random), b = 0.3 * normal(random), c = 0.2 * normal(random);
            text += name.toLatin1() + QByteArray::number(++serial) + "," + name.toLatin1();
            for (int j = 0; j < Wavelengths; ++j) {
                const double x = j - centre;
                double value = a * std::exp(-0.5 * x * x / 16) + b * std::exp(-0.5 * std::pow(j - 40.0, 2) / 400)
                    + c * j / Wavelengths + 0.02 * normal(random);
                text += "," + QByteArray::number(value, 'g', 9);
            }
            text += "\n";
        }
    }
    return text;
}

QJsonObject byClass(const QJsonArray &list, const QString &name)
{
    for (const QJsonValue &value : list) {
        if (value.toObject().value("class").toString() == name || value.toObject().value("name").toString() == name)
            return value.toObject();
    }
    return {};
}

} // namespace

class SimcaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void classesAcceptTheirOwn();
    void oneClassIsPcaLimits();
    void modelTravels();
    void picturesOfTwoClasses();
    void mistakesWriteNothing_data();
    void mistakesWriteNothing();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    ChemtkResult chemtk(const QStringList &arguments, const QString &home = QString()) const
    {
        return runChemtk(arguments, home.isEmpty() ? m_dir->path() : home, 300000);
    }
    void write(const QString &name, const QByteArray &text) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void SimcaTest::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    write("train.csv", classesCsv({{"A", 400}, {"B", 400}, {"C", 400}}, 1));
    write("test.csv", classesCsv({{"A", 200}, {"B", 200}, {"C", 200}}, 2));
    write("one.csv", classesCsv({{"A", 150}}, 3));
    write("tiny.csv", classesCsv({{"A", 10}, {"B", 4}}, 4));
    const ChemtkResult trained = chemtk({"simca", "train", path("train.csv"), "--class", "kind", "--components", "3",
                                         "--out", path("model"), "--quiet"});
    QVERIFY2(trained.code == 0, qPrintable(trained.err));
}

// Each class accepts about 1 − α of its own new spectra and rejects the
// others'; the summary's table and rates are the counts of classified.csv.
void SimcaTest::classesAcceptTheirOwn()
{
    const ChemtkResult result = chemtk({"simca", "predict", "--model", path("model/simca.qvi"), "--data",
                                        path("test.csv"), "--class", "kind", "--out", path("judged")});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QVERIFY(result.out.contains("sensitivity"));
    const QList<QByteArrayList> rows = csvRows(path("judged/classified.csv"));
    QCOMPARE(rows.size(), 601);
    const QByteArrayList header = rows.at(0);
    const int kind = int(header.indexOf("kind")), accepted = int(header.indexOf("accepted"));
    QVERIFY(kind >= 0 && accepted >= 0 && header.contains("B_decision") && header.contains("C_f"));
    QMap<QString, QMap<QString, int>> counts;
    for (int r = 1; r < rows.size(); ++r) {
        const QString own = QString::fromLatin1(rows.at(r).at(kind));
        const QStringList by = QString::fromUtf8(rows.at(r).at(accepted)).split("; ", Qt::SkipEmptyParts);
        if (by.isEmpty())
            ++counts[own]["none"];
        for (const QString &name : by)
            ++counts[own][name];
    }
    const QJsonObject performance = readJsonFile(path("judged/summary.json")).value("performance").toObject();
    double sensitivities = 0;
    for (const QString name : {"A", "B", "C"}) {
        const QJsonObject row = byClass(performance.value("confusion").toArray(), name);
        QCOMPARE(row.value("spectra").toInt(), 200);
        for (const QString by : {"A", "B", "C", "none"})
            QCOMPARE(row.value("accepted_by").toObject().value(by).toInt(), counts[name].value(by));
        const QJsonObject rates = byClass(performance.value("classes").toArray(), name);
        const double sensitivity = rates.value("sensitivity").toDouble();
        QCOMPARE(sensitivity, counts[name].value(name) / 200.0);
        QVERIFY2(sensitivity >= 0.85, qPrintable(QString::number(sensitivity)));
        sensitivities += sensitivity;
        int rejected = 0;
        for (const QString other : {"A", "B", "C"}) {
            if (other == name)
                continue;
            const double against = rates.value("specificity_against").toObject().value(other).toDouble();
            QCOMPARE(against, 1.0 - counts[other].value(name) / 200.0);
            rejected += 200 - counts[other].value(name);
        }
        const double specificity = rates.value("specificity").toDouble();
        QCOMPARE(specificity, rejected / 400.0);
        QVERIFY(specificity >= 0.99);
        QVERIFY(std::abs(rates.value("efficiency").toDouble() - std::sqrt(sensitivity * specificity)) < 1e-12);
    }
    // About 1 − α: the acceptance of new spectra approaches it from below as
    // the training set grows (with 400 per class, about 0.92).
    QVERIFY2(sensitivities / 3 >= 0.88, qPrintable(QString::number(sensitivities / 3)));

    // The assignments: the last column, their confusion and the share
    // assigned right counted from it.
    QCOMPARE(header.last(), QByteArray("assigned"));
    QMap<QString, QMap<QString, int>> assigned;
    int right = 0;
    for (int r = 1; r < rows.size(); ++r) {
        const QString own = QString::fromLatin1(rows.at(r).at(kind)), to = QString::fromLatin1(rows.at(r).last());
        ++assigned[own][to];
        right += own == to;
    }
    const QJsonObject assignment = performance.value("assignment").toObject();
    for (const QString name : {"A", "B", "C"}) {
        const QJsonObject row = byClass(assignment.value("confusion").toArray(), name);
        for (const QString to : {"A", "B", "C", "none"})
            QCOMPARE(row.value("assigned_to").toObject().value(to).toInt(), assigned[name].value(to));
    }
    QCOMPARE(assignment.value("accuracy").toDouble(), right / 600.0);
    QVERIFY(result.out.contains(QStringLiteral("assigned right: %1 %").arg(100.0 * right / 600.0, 0, 'f', 1)));
    const QJsonObject overall = readJsonFile(path("judged/summary.json")).value("assignment").toObject();
    QCOMPARE(overall.value("assigned").toObject().value("none").toInt(),
             assigned["A"].value("none") + assigned["B"].value("none") + assigned["C"].value("none"));
    QVERIFY(overall.value("ambiguous").isArray());
}

// A model of one class is PCA Limits' data-driven model of the same spectra:
// the same parameters, limits and flagged spectra.
void SimcaTest::oneClassIsPcaLimits()
{
    const ChemtkResult simca = chemtk({"simca", "train", path("one.csv"), "--class", "kind", "--components", "3",
                                       "--out", path("one-simca"), "--quiet"});
    QVERIFY2(simca.code == 0, qPrintable(simca.err));
    const ChemtkResult pca = chemtk({"pca", path("one.csv"), "--components", "3", "--limits", "data-driven",
                                     "--confidence", "0.95", "--out", path("one-pca"), "--quiet"});
    QVERIFY2(pca.code == 0, qPrintable(pca.err));
    const QJsonObject model = readJsonFile(path("one-simca/summary.json")).value("classes").toArray().at(0).toObject();
    const QJsonObject summary = readJsonFile(path("one-pca/summary.json"));
    const QJsonObject limits = summary.value("limits").toObject();
    auto close = [](double a, double b) { return std::abs(a - b) <= 1e-6 * std::abs(b); };
    QCOMPARE(model.value("nh").toInt(), limits.value("nh").toInt());
    QCOMPARE(model.value("nq").toInt(), limits.value("nq").toInt());
    QVERIFY(close(model.value("h0").toDouble(), limits.value("h0").toDouble()));
    QVERIFY(close(model.value("q0").toDouble(), limits.value("q0").toDouble()));
    QVERIFY(close(model.value("outlier_limit").toDouble(), limits.value("outlier_limit").toDouble()));
    QVERIFY(close(model.value("acceptance_limit").toDouble(),
                  limits.value("levels").toArray().at(0).toObject().value("extreme_limit").toDouble()));
    QSet<QString> flagged, found;
    for (const QJsonValue &value : summary.value("flagged").toArray())
        flagged.insert(value.toObject().value("name").toString());
    for (const char *kind : {"extreme", "outliers"}) {
        for (const QJsonValue &value : model.value(kind).toArray())
            found.insert(value.toObject().value("name").toString());
    }
    QVERIFY(!flagged.isEmpty());
    QCOMPARE(found, flagged);
}

// The model file alone, in another folder with an empty cache, judges alike.
void SimcaTest::modelTravels()
{
    QVERIFY(chemtk({"simca", "predict", "--model", path("model/simca.qvi"), "--data", path("test.csv"), "--out",
                    path("here"), "--quiet"})
                .code
            == 0);
    QDir().mkpath(path("elsewhere/home"));
    QVERIFY(QFile::copy(path("model/simca.qvi"), path("elsewhere/simca.qvi")));
    QVERIFY(QFile::copy(path("model/simca.qvd"), path("elsewhere/simca.qvd")));
    const ChemtkResult there = chemtk({"simca", "predict", "--model", path("elsewhere/simca.qvi"), "--data",
                                       path("test.csv"), "--out", path("elsewhere/out"), "--quiet"},
                                      path("elsewhere/home"));
    QVERIFY2(there.code == 0, qPrintable(there.err));
    QCOMPARE(fileHash(path("elsewhere/out/classified.csv")), fileHash(path("here/classified.csv")));
}

void SimcaTest::picturesOfTwoClasses()
{
    const ChemtkResult result = chemtk({"simca", "train", path("train.csv"), "--class", "kind", "--classes", "A,B",
                                        "--components", "A=2,3", "--out", path("two"), "--plots", "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    for (const char *name : {"acceptance-A.png", "acceptance-B.svg", "coomans.png", "coomans.svg"})
        QVERIFY2(QFileInfo::exists(path("two/") + name), name);
    QVERIFY(!QFileInfo::exists(path("two/acceptance-C.png")));
    const QJsonArray classes = readJsonFile(path("two/summary.json")).value("classes").toArray();
    QCOMPARE(classes.size(), 2);
    QCOMPARE(byClass(classes, "A").value("components").toInt(), 2);
    QCOMPARE(byClass(classes, "B").value("components").toInt(), 3);
    QVERIFY(fileBytes(path("two/acceptance-A.svg")).contains("members of A (400)"));
}

void SimcaTest::mistakesWriteNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("a class too small") << QStringList{"simca", "train", "TINY", "--class", "kind", "--components",
                                                      "3", "--out", "OUT"}
                                       << 1 << "class \"B\" has 4 spectra, too few for 3 components";
    QTest::newRow("no such column") << QStringList{"simca", "train", "TRAIN", "--class", "grade", "--out", "OUT"} << 1
                                    << "TRAIN: --class \"grade\": there is no metadata column of that name";
    QTest::newRow("an unknown class") << QStringList{"simca", "train", "TRAIN", "--class", "kind", "--classes", "A,Z",
                                                     "--out", "OUT"}
                                      << 1 << "class \"Z\" has no spectra";
    QTest::newRow("components twice") << QStringList{"simca", "train", "TRAIN", "--class", "kind", "--components",
                                                     "A=3,A=4", "--out", "OUT"}
                                      << 2 << "the components of class \"A\" are given twice";
    QTest::newRow("alpha too large") << QStringList{"simca", "train", "TRAIN", "--class", "kind", "--alpha", "0.7",
                                                    "--out", "OUT"}
                                     << 2 << "--alpha takes a significance above 0 and below 0.5";
    QTest::newRow("not a class model") << QStringList{"simca", "predict", "--model", "PCA", "--data", "TEST", "--out",
                                                      "OUT"}
                                       << 1 << "PCA: not a usable SIMCA model";
    QTest::newRow("other wavelengths") << QStringList{"simca", "predict", "--model", "MODEL", "--data", "SHORT",
                                                      "--out", "OUT"}
                                       << 1 << "SHORT: 79 wavelengths, but the model MODEL has 80";
    QTest::newRow("a training option") << QStringList{"simca", "predict", "--model", "MODEL", "--data", "TEST",
                                                      "--components", "3", "--out", "OUT"}
                                       << 2 << "--components is an option of simca train";
    QTest::newRow("no such step") << QStringList{"simca", "fit"} << 2 << "simca takes train or predict, not \"fit\"";
}

void SimcaTest::mistakesWriteNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    if (!QFileInfo::exists(path("pca-model/loadings.qvi")))
        QVERIFY(chemtk({"pca", path("tiny.csv"), "--components", "2", "--out", path("pca-model"), "--quiet"}).code == 0);
    QByteArray shorter;
    for (const QByteArray &line : fileBytes(path("tiny.csv")).split('\n')) {
        if (!line.isEmpty())
            shorter += line.left(line.lastIndexOf(',')) + "\n";
    }
    write("tinypart.csv", shorter);
    const QMap<QString, QString> names{{"TINY", path("tiny.csv")},
                                       {"TRAIN", path("train.csv")},
                                       {"TEST", path("test.csv")},
                                       {"SHORT", path("tinypart.csv")},
                                       {"PCA", path("pca-model/loadings.qvi")},
                                       {"MODEL", path("model/simca.qvi")},
                                       {"OUT", path("mistake")}};
    for (QString &argument : arguments)
        argument = names.value(argument, argument);
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        message.replace(it.key(), it.value());
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("mistake")));
}

QTEST_GUILESS_MAIN(SimcaTest)
#include "simcatest.moc"
