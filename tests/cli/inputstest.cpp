// SPDX-License-Identifier: BSD-3-Clause
// chemtk on damaged datasets, odd CSV files and models of other wavelengths:
// a clear message naming the file, status 1, nothing written, and never a
// crash, a hang or a silent wrong result.

#include "data/matrix.h"
#include "data/scopedmapping.h"

#include "chemtkprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QStringList csvLines(const QString &path)
{
    QStringList lines = QString::fromUtf8(fileBytes(path)).split('\n');
    lines.removeAll(QString());
    return lines;
}

// The example spectra with their wavelength columns rewritten by change
// (given the header's values, in file order).
QString exampleWithAxis(const QString &examples, const std::function<QStringList(QStringList)> &change)
{
    const QStringList lines = csvLines(examples + "/spectra.csv");
    QString text;
    for (int i = 0; i < lines.size(); ++i) {
        QStringList fields = lines.at(i).split(',');
        const QStringList meta = fields.mid(0, 2);
        QStringList values = fields.mid(2);
        if (i == 0)
            values = change(values);
        else if (change(QStringList{"1", "2"}) == QStringList{"2", "1"}) // reversed
            std::reverse(values.begin(), values.end());
        text += (meta + values).join(',') + '\n';
    }
    return text;
}

QVector<double> column(const QStringList &lines, const QString &name)
{
    const int index = lines.first().split(',').indexOf(name);
    QVector<double> values;
    for (int i = 1; i < lines.size() && index >= 0; ++i)
        values.append(lines.at(i).split(',').at(index).toDouble());
    return values;
}

} // namespace

class InputsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void damagedDatasets_data();
    void damagedDatasets();
    void badCsvFiles_data();
    void badCsvFiles();
    void csvLayouts_data();
    void csvLayouts();
    void messagesNameTheFile_data();
    void messagesNameTheFile();
    void predictLinesUpReversedWavelengths();
    void predictRefusesShiftedWavelengths();
    void predictResamplesOntoTheModelsWavelengths();
    void cachedAndFreshRunsWriteTheSameFiles_data();
    void cachedAndFreshRunsWriteTheSameFiles();
    void nonFiniteSpectraAreRefused_data();
    void nonFiniteSpectraAreRefused();
    void exportedNonFiniteValuesReadBackAsMissing();

private:
    ChemtkResult chemtk(const QStringList &arguments)
    {
        return runChemtk(arguments + QStringList{"--cache", path("cache")}, path("home"), 60000);
    }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QStringList written() const
    {
        QStringList files;
        for (const QFileInfo &info : QDir(m_dir->path()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot))
            if (info.fileName() != "cache" && info.fileName() != "home")
                files << info.fileName();
        return files;
    }

    QTemporaryDir m_shared;
    QString m_model; // loadings of the example spectra
    QString m_plsModel, m_simcaModel; // of the calibration and the example spectra
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_examples = QStringLiteral(CHEMTK_EXAMPLES);
};

void InputsTest::initTestCase()
{
    const ChemtkResult result = runChemtk({"pca", m_examples + "/spectra.csv", "--out", m_shared.filePath("model"),
                                           "--cache", m_shared.filePath("cache"), "--quiet"},
                                          m_shared.filePath("home"));
    QVERIFY2(result.code == 0, qPrintable(result.err));
    m_model = m_shared.filePath("model/loadings.qvi");
    const ChemtkResult pls = runChemtk({"pls", m_examples + "/calibration.csv", "--y", "moisture", "--out",
                                        m_shared.filePath("pls"), "--cache", m_shared.filePath("cache"), "--quiet"},
                                       m_shared.filePath("home"));
    QVERIFY2(pls.code == 0, qPrintable(pls.err));
    m_plsModel = m_shared.filePath("pls/model.qvi");
    const ChemtkResult simca =
        runChemtk({"simca", "train", m_examples + "/spectra.csv", "--class", "group", "--out", m_shared.filePath("simca"),
                   "--cache", m_shared.filePath("cache"), "--quiet"},
                  m_shared.filePath("home"));
    QVERIFY2(simca.code == 0, qPrintable(simca.err));
    m_simcaModel = m_shared.filePath("simca/simca.qvi");
}

void InputsTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void InputsTest::damagedDatasets_data()
{
    // x.qvi is the metadata below; x.qvd holds dataBytes zero bytes (-1: none).
    QTest::addColumn<QByteArray>("metadata");
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<QString>("command"); // export, pca, plot or predict (x.qvi as the data)
    QTest::addColumn<QString>("message");

    const QString shortFile = "its counts (%1 samples, %2 wavelengths) need %3 bytes, but its data file";
    QTest::newRow("data file shorter than one row")
        << QByteArray(R"({"samples": 2, "wavelengths": 3})") << 8 << "export" << shortFile.arg(2).arg(3).arg(36);
    QTest::newRow("huge wavelengths") << QByteArray(R"({"samples": 1, "wavelengths": 1e15})") << 16 << "export"
                                      << shortFile.arg(1).arg(1000000000000000).arg("8000000000000000");
    QTest::newRow("samples near 2^63") << QByteArray(R"({"samples": 9223372036854775807, "wavelengths": 3})") << 48
                                       << "pca" << shortFile.arg("9223372036854775808").arg(3).arg("110680464442257309708");
    QTest::newRow("2^31 samples, predict") << QByteArray(R"({"samples": 2147483648, "wavelengths": 150})") << 1200
                                           << "predict" << shortFile.arg(2147483648LL).arg(150).arg(1288490189400LL);
    QTest::newRow("2^31 samples of one wavelength, 6 bytes")
        << QByteArray(R"({"samples": 2147483648, "wavelengths": 1})") << 6 << "pca"
        << shortFile.arg(2147483648LL).arg(1).arg(8589934596LL);
    QTest::newRow("samples as text") << QByteArray(R"({"samples": "12", "wavelengths": 1})") << 52 << "pca"
                                     << "Can not read number of samples and wavelenghts";
    QTest::newRow("wavelengths as a truth value") << QByteArray(R"({"samples": 1, "wavelengths": true})") << 8
                                                  << "export" << "Can not read number of samples and wavelenghts";
    QTest::newRow("written with another width")
        << QByteArray(R"({"samples": 2, "wavelengths": 7, "shape": [2, 8]})") << 96 << "pca"
        << "its counts (2 samples, 7 wavelengths) differ from those it was written with (2 and 8)";
    QTest::newRow("no data file") << QByteArray(R"({"samples": 1, "wavelengths": 2})") << -1 << "plot"
                                  << "Cannot open data file " + QStringLiteral("%DIR%/x.qvd");
}

void InputsTest::damagedDatasets()
{
    QFETCH(QByteArray, metadata);
    QFETCH(int, dataBytes);
    QFETCH(QString, command);
    QFETCH(QString, message);
    message.replace("%DIR%", m_dir->path());
    writeBytes(path("x.qvi"), metadata);
    if (dataBytes >= 0)
        writeBytes(path("x.qvd"), QByteArray(dataBytes, '\0'));
    const QStringList before = written();

    QStringList arguments;
    if (command == "export")
        arguments = QStringList{"export", path("x.qvi"), path("x.csv")};
    else if (command == "pca")
        arguments = QStringList{"pca", path("x.qvi"), "--out", path("out"), "--yes"};
    else if (command == "plot")
        arguments = QStringList{"plot", path("x.qvi"), "--out", path("x.png")};
    else
        arguments = QStringList{"predict", "--model", m_model, "--data", path("x.qvi"), "--out", path("out"), "--yes"};
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(path("x.qvi") + ": " + message), qPrintable(result.err));
    QCOMPARE(written(), before);
}

void InputsTest::badCsvFiles_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("command"); // import or pca
    QTest::addColumn<QString>("message"); // after "bad.csv"

    QTest::newRow("intensity beyond single precision")
        << QByteArray("n,1,2\na,1,2\nb,1,1e39\n") << "import"
        << " line 3, column 3: the intensity \"1e39\" is beyond single precision";
    QTest::newRow("wavelength beyond single precision")
        << QByteArray("n,1,-1e39\na,1,2\n") << "import" << " line 1, column 3: the wavelength \"-1e39\" is beyond "
                                                         "single precision";
    QTest::newRow("one wavelength twice") << QByteArray("n,1100,1100.0\na,1,2\n") << "import"
                                          << " line 1: columns 2 and 3 are both headed by the wavelength 1100.0";
    QTest::newRow("one metadata name twice") << QByteArray("n,n,1\na,b,2\n") << "import"
                                             << " line 1: columns 1 and 2 are both headed \"n\"";
    QTest::newRow("a NUL in a field") << QByteArray("n,1,2\na,1,x\0y\n", 14) << "import"
                                      << " line 2: the intensity \"x\\0y\" at wavelength 2 is not a number";
    QTest::newRow("quote not closed") << QByteArray("n,1,2\na,1,2\n\"b,1,2\n") << "import"
                                      << " line 3: a quoted field is not closed";
    QTest::newRow("ragged line after quotes") << QByteArray("n,1,2\n\"a\nb\",1,2\nc,1\n") << "import"
                                              << " line 4: 2 fields, but the header has 3";
    QTest::newRow("no variance") << QByteArray("n,1,2\na,1,1\nb,1,1\nc,1,1\n") << "pca"
                                 << ": the data has no variance";
    QTest::newRow("variance beyond single precision")
        << QByteArray("n,1,2\na,3e38,-3e38\nb,-3e38,3e38\nc,0,0\n") << "pca"
        << ": its values are too large for single precision";
}

void InputsTest::badCsvFiles()
{
    QFETCH(QByteArray, csv);
    QFETCH(QString, command);
    QFETCH(QString, message);
    writeBytes(path("bad.csv"), csv);
    const QStringList before = written();
    const ChemtkResult result = command == "import" ? chemtk({"import", path("bad.csv"), path("set.qvi")})
                                                    : chemtk({"pca", path("bad.csv"), "--out", path("out")});
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(path("bad.csv") + message), qPrintable(result.err));
    QCOMPARE(written(), before);
}

void InputsTest::csvLayouts_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("metadata");   // names, in order
    QTest::addColumn<QVector<float>>("calibration");
    QTest::addColumn<QVector<float>>("first");   // the first spectrum
    QTest::addColumn<QString>("firstName");      // its first metadata cell
    QTest::addColumn<int>("spectra");

    QTest::newRow("CR line ends") << QByteArray("name,900,901\ra,1,2\rb,3,4\r") << QStringList()
                                  << QStringList{"name"} << QVector<float>{900, 901} << QVector<float>{1, 2} << "a" << 2;
    QTest::newRow("CR line ends, no last one") << QByteArray("name,900,901\ra,1,2\rb,3,4") << QStringList()
                                               << QStringList{"name"} << QVector<float>{900, 901}
                                               << QVector<float>{1, 2} << "a" << 2;
    QTest::newRow("BOM, CRLF, semicolons, decimal commas, quotes")
        << QByteArray("\xEF\xBB\xBFname;\"note\";900,5;901\r\n\"x; \"\"y\"\"\";\"line\r\nbreak\";1,25;2\r\n\r\nb;c;3;4\r\n")
        << QStringList() << QStringList{"name", "note"} << QVector<float>{900.5f, 901} << QVector<float>{1.25f, 2}
        << "x; \"y\"" << 2;
    QTest::newRow("a year as a wavelength") << QByteArray("name,2021,900\na,1,2\n") << QStringList()
                                            << QStringList{"name"} << QVector<float>{2021, 900}
                                            << QVector<float>{1, 2} << "a" << 1;
    QTest::newRow("a year forced to metadata") << QByteArray("name,2021,900\na,1,2\n") << QStringList{"--meta", "2021"}
                                               << QStringList{"name", "2021"} << QVector<float>{900}
                                               << QVector<float>{2} << "a" << 1;
    QTest::newRow("metadata order kept") << QByteArray("zeta,alpha,900\nz,a,2\n") << QStringList()
                                         << QStringList{"zeta", "alpha"} << QVector<float>{900} << QVector<float>{2}
                                         << "z" << 1;
}

void InputsTest::csvLayouts()
{
    QFETCH(QByteArray, csv);
    QFETCH(QStringList, options);
    QFETCH(QStringList, metadata);
    QFETCH(QVector<float>, calibration);
    QFETCH(QVector<float>, first);
    QFETCH(QString, firstName);
    QFETCH(int, spectra);
    writeBytes(path("in.csv"), csv);
    const ChemtkResult result = chemtk(QStringList{"import", path("in.csv"), path("set.qvi")} + options);
    QVERIFY2(result.code == 0, qPrintable(result.err));

    const Matrix set(path("set.qvi"), DataFile::ReadOnly);
    QCOMPARE(set->metadata().keys(), metadata);
    QCOMPARE(int(set->samples()), spectra);
    QCOMPARE(QVector<float>(set->calibration(), set->calibration() + set->wavelengths()), calibration);
    const ScopedMapping row(set, 0, 0);
    QCOMPARE(QVector<float>(row.data(), row.data() + set->wavelengths()), first);
    QCOMPARE(set->metadata().cell(0, 0).toString(), firstName);

    // An export lists the columns in the same order, and reads back the same.
    QCOMPARE(chemtk({"export", path("set.qvi"), path("out.csv")}).code, 0);
    QVERIFY(csvLines(path("out.csv")).first().startsWith(metadata.join(',')));
}

void InputsTest::messagesNameTheFile_data()
{
    QTest::addColumn<QString>("setup"); // what is in the way
    QTest::addColumn<QString>("message");
    QTest::newRow("--out is a file") << "file" << "%DIR%/out: is a file, not a folder";
    QTest::newRow("--out below a file") << "file below" << "%DIR%/out: is a file, not a folder";
}

void InputsTest::messagesNameTheFile()
{
    QFETCH(QString, setup);
    QFETCH(QString, message);
    message.replace("%DIR%", m_dir->path());
    writeBytes(path("out"), "mine");
    const QString out = setup == "file" ? path("out") : path("out/below");
    const ChemtkResult result = chemtk({"pca", m_examples + "/spectra.csv", "--out", out});
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(fileBytes(path("out")), QByteArray("mine"));
}

void InputsTest::predictLinesUpReversedWavelengths()
{
    writeBytes(path("reversed.csv"), exampleWithAxis(m_examples, [](QStringList values) {
                                         std::reverse(values.begin(), values.end());
                                         return values;
                                     }).toUtf8());
    const ChemtkResult original = chemtk({"predict", "--model", m_model, "--data", m_examples + "/spectra.csv",
                                          "--out", path("original")});
    QVERIFY2(original.code == 0, qPrintable(original.err));
    const ChemtkResult reversed =
        chemtk({"predict", "--model", m_model, "--data", path("reversed.csv"), "--out", path("reversed")});
    QVERIFY2(reversed.code == 0, qPrintable(reversed.err));
    QVERIFY2(reversed.out.contains("reversed.csv: its wavelength columns are put in the order of the model's"),
             qPrintable(reversed.out));
    const QStringList a = csvLines(path("original/scored.csv")), b = csvLines(path("reversed/scored.csv"));
    for (const QString name : {"PC1_score", "PC2_score", "PC3_score"}) {
        const QVector<double> x = column(a, name), y = column(b, name);
        QCOMPARE(y.size(), 300);
        for (int i = 0; i < x.size(); ++i)
            QVERIFY2(std::abs(x[i] - y[i]) <= 1e-6 * std::max(1.0, std::abs(x[i])),
                     qPrintable(QStringLiteral("%1 of %2: %3 vs %4").arg(name).arg(i).arg(y[i]).arg(x[i])));
    }
}

void InputsTest::predictRefusesShiftedWavelengths()
{
    writeBytes(path("shifted.csv"), exampleWithAxis(m_examples, [](QStringList values) {
                                        for (QString &value : values)
                                            value = QString::number(value.toDouble() + 1);
                                        return values;
                                    }).toUtf8());
    const ChemtkResult result =
        chemtk({"predict", "--model", m_model, "--data", path("shifted.csv"), "--out", path("out")});
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(path("shifted.csv") + ": its wavelengths are not those of the model " + m_model
                                 + ": the model's wavelength 1100 (column 1) is not among them (its column 1 is "
                                   "1101)"),
             qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("out")));
}

// With --resample, spectra on a finer grid are brought onto the model's
// wavelengths: where the grids meet, the values are the spectra's own, so
// the scores are those of the spectra on the model's grid; beyond their
// range nothing is made up.
void InputsTest::predictResamplesOntoTheModelsWavelengths()
{
    const ChemtkResult finer = chemtk({"preprocess", m_examples + "/new_spectra.csv", "--chain", "resample:1100:1696:2",
                                       "--out", path("finer.csv")});
    QVERIFY2(finer.code == 0, qPrintable(finer.err));
    const ChemtkResult plain =
        chemtk({"predict", "--model", m_model, "--data", m_examples + "/new_spectra.csv", "--out", path("plain")});
    QVERIFY2(plain.code == 0, qPrintable(plain.err));
    // Without --resample, the first wavelength where they part is named.
    const ChemtkResult refused =
        chemtk({"predict", "--model", m_model, "--data", path("finer.csv"), "--out", path("refused")});
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.contains("finer.csv: 299 wavelengths, but the model " + m_model
                                  + " has 150: their wavelength 1102 (column 2) is not the model's (--resample"),
             qPrintable(refused.err));
    QCOMPARE(chemtk({"preprocess", m_examples + "/new_spectra.csv", "--chain", "range:1100-1692", "--out",
                     path("shorter.csv")})
                 .code,
             0);
    const ChemtkResult shorter =
        chemtk({"predict", "--model", m_model, "--data", path("shorter.csv"), "--out", path("refused")});
    QVERIFY2(shorter.err.contains("shorter.csv: 149 wavelengths, but the model " + m_model
                                  + " has 150: the model's wavelength 1696 (its column 150) is not among them"),
             qPrintable(shorter.err));
    const ChemtkResult resampled = chemtk(
        {"predict", "--model", m_model, "--data", path("finer.csv"), "--out", path("resampled"), "--resample"});
    QVERIFY2(resampled.code == 0, qPrintable(resampled.err));
    QVERIFY(resampled.out.contains("finer.csv: its 299 wavelengths (1100 to 1696) are resampled onto the model's 150"));
    QCOMPARE(column(csvLines(path("resampled/scored.csv")), "PC1_score"),
             column(csvLines(path("plain/scored.csv")), "PC1_score"));

    writeBytes(path("shifted.csv"), exampleWithAxis(m_examples, [](QStringList values) {
                                        for (QString &value : values)
                                            value = QString::number(value.toDouble() + 1);
                                        return values;
                                    }).toUtf8());
    const ChemtkResult beyond = chemtk(
        {"predict", "--model", m_model, "--data", path("shifted.csv"), "--out", path("beyond"), "--resample"});
    QCOMPARE(beyond.code, 1);
    QVERIFY2(beyond.err.contains("shifted.csv: the model's wavelengths (1100 to 1696) reach beyond the spectra's (1101 "
                                 "to 1697); resampling does not extrapolate"),
             qPrintable(beyond.err));
}

void InputsTest::cachedAndFreshRunsWriteTheSameFiles_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("pca") << "pca";
    QTest::newRow("predict") << "predict";
    QTest::newRow("run") << "run";
}

void InputsTest::cachedAndFreshRunsWriteTheSameFiles()
{
    QFETCH(QString, command);
    QFile::copy(m_examples + "/spectra.csv", path("spectra.csv"));
    QFile::copy(m_examples + "/new_spectra.csv", path("new_spectra.csv"));
    QFile::copy(m_examples + "/recipe.json", path("recipe.json"));
    auto runInto = [&](const QString &out) {
        if (command == "pca")
            return chemtk({"pca", path("spectra.csv"), "--out", path(out), "--components", "3"});
        if (command == "predict")
            return chemtk({"predict", "--model", m_model, "--data", path("new_spectra.csv"), "--out", path(out)});
        const ChemtkResult result = chemtk({"run", path("recipe.json")});
        QDir().rename(path("out"), path(out));
        return result;
    };
    const ChemtkResult fresh = runInto("fresh");
    QVERIFY2(fresh.code == 0, qPrintable(fresh.err));
    QVERIFY(!fresh.out.contains("Served from the cache"));
    const ChemtkResult cached = runInto("cached");
    QVERIFY2(cached.code == 0, qPrintable(cached.err));
    QVERIFY2(cached.out.contains("Served from the cache"), qPrintable(cached.out));

    QDirIterator files(path("fresh"), QDir::Files, QDirIterator::Subdirectories);
    int compared = 0;
    while (files.hasNext()) {
        const QString file = files.next();
        const QString other = QString(file).replace(path("fresh"), path("cached"));
        QVERIFY2(fileBytes(file) == fileBytes(other), qPrintable(file + " differs from " + other));
        ++compared;
    }
    QVERIFY(compared > 0);
}

// A spectrum with a value that is no number (NaN or infinite, in a dataset:
// a CSV's are refused when read) is refused by every analysis and by every
// model kind's prediction, naming the spectrum and the wavelength, never
// passed on as a score, a prediction or a class.
void InputsTest::nonFiniteSpectraAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments"); // SPECTRA, CALIBRATION: the datasets with a NaN; MODEL...: models
    QTest::addColumn<float>("value");
    QTest::newRow("pca") << QStringList{"pca", "SPECTRA", "--out", "OUT"} << float(NAN);
    QTest::newRow("pca --validate") << QStringList{"pca", "SPECTRA", "--out", "OUT", "--validate", "3"}
                                    << float(INFINITY);
    QTest::newRow("predict, PCA model") << QStringList{"predict", "--model", "PCAMODEL", "--data", "SPECTRA", "--out",
                                                       "OUT"}
                                        << float(NAN);
    QTest::newRow("predict, PLS model") << QStringList{"predict", "--model", "PLSMODEL", "--data", "CALIBRATION", "--out",
                                                       "OUT"}
                                        << float(NAN);
    QTest::newRow("simca train") << QStringList{"simca", "train", "SPECTRA", "--class", "group", "--out", "OUT"}
                                 << float(-INFINITY);
    QTest::newRow("simca predict") << QStringList{"simca", "predict", "--model", "SIMCAMODEL", "--data", "SPECTRA",
                                                  "--out", "OUT"}
                                   << float(NAN);
    QTest::newRow("predict, class models") << QStringList{"predict", "--model", "SIMCAMODEL", "--data", "SPECTRA",
                                                          "--out", "OUT"}
                                           << float(NAN);
    QTest::newRow("pls") << QStringList{"pls", "CALIBRATION", "--y", "moisture", "--out", "OUT"} << float(NAN);
}

void InputsTest::nonFiniteSpectraAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(float, value);
    // The examples as datasets, with the value at spectrum 3, wavelength 5.
    for (const char *name : {"spectra", "calibration"}) {
        const QString qvi = path(QString::fromLatin1(name) + ".qvi");
        QCOMPARE(chemtk({"import", m_examples + "/" + name + ".csv", qvi}).code, 0);
        Matrix dataset(qvi, DataFile::ReadWrite);
        {
            const ScopedMapping row(dataset, 0, 2);
            row[4] = value;
        }
        dataset->save(true);
    }
    for (QString &argument : arguments) {
        argument.replace("SPECTRA", path("spectra.qvi")).replace("CALIBRATION", path("calibration.qvi"));
        argument.replace("PCAMODEL", m_model).replace("PLSMODEL", m_plsModel).replace("SIMCAMODEL", m_simcaModel);
        argument.replace("OUT", path("out"));
    }
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains("holds a value that is not a finite number (spectrum 3 (")
                 && result.err.contains("wavelength 5)"),
             qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("out")));
}

// export writes what import reads: a value that is not a finite number is an
// empty cell, a missing intensity, not "nan" or "inf".
void InputsTest::exportedNonFiniteValuesReadBackAsMissing()
{
    QCOMPARE(chemtk({"import", m_examples + "/spectra.csv", path("x.qvi")}).code, 0);
    {
        Matrix dataset(path("x.qvi"), DataFile::ReadWrite);
        const ScopedMapping rows(dataset, 0, 2, 2 * dataset->wavelengths());
        rows[4] = NAN;
        rows[dataset->wavelengths() + 7] = -INFINITY;
        dataset->metadataValue(1, "dose") = double(NAN);
        dataset->save(true);
    }
    QCOMPARE(chemtk({"export", path("x.qvi"), path("x.csv")}).code, 0);
    const QStringList lines = csvLines(path("x.csv"));
    QVERIFY(!lines.join('\n').contains("nan", Qt::CaseInsensitive) && !lines.join('\n').contains("inf"));
    const ChemtkResult refused = chemtk({"import", path("x.csv"), path("y.qvi")});
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.contains("2 missing intensities"), qPrintable(refused.err));
    const ChemtkResult dropped = chemtk({"import", path("x.csv"), path("y.qvi"), "--missing", "drop-spectra"});
    QVERIFY2(dropped.code == 0, qPrintable(dropped.err));
    QCOMPARE(Matrix(path("y.qvi"), DataFile::ReadOnly)->samples(), quint64(298));
}

QTEST_GUILESS_MAIN(InputsTest)
#include "inputstest.moc"
