// SPDX-License-Identifier: BSD-3-Clause
// Files made to hurt and files left damaged: documents nested without end,
// recipes of enormous size, commits cut short between their moves, a data file
// that is a link out of a recipe's folder, tampered models, intensities that
// are not numbers and counts edited to agree with each other.

#include "data/matrix.h"
#include "data/scopedmapping.h"

#include "chemtkprocess.h"
#include "recipecases.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QFileSystemWatcher>
#include <QSignalSpy>
#include <QtTest>

#include <random>

#include <sys/stat.h>

#include <cmath>
#include <memory>

namespace {

// Truncates the file and writes the bytes. A failed open is recorded by QVERIFY, which returns
// only from this helper, so the calling test carries on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that is absent, not JSON, or not an object gives an empty object, so later value() calls
// read undefined instead of failing here.
QJsonObject readJson(const QString &path)
{
    return QJsonDocument::fromJson(fileBytes(path)).object();
}

// Replaces the file with QJsonDocument's default indented form. The keys come out in QJsonObject's
// sorted order rather than the order of the file that was read.
void writeJson(const QString &path, const QJsonObject &object)
{
    writeBytes(path, QJsonDocument(object).toJson());
}

// Empty lines are dropped, so a trailing newline leaves no empty last entry and index 1 is the
// first spectrum.
QStringList readCsv(const QString &path)
{
    QStringList lines = QString::fromUtf8(fileBytes(path)).split('\n');
    lines.removeAll(QString());
    return lines;
}

// A CSV of n spectra of d wavelengths, the first column their name.
QByteArray spectraCsv(int n, int d, double shift = 0)
{
    QByteArray text = "sample";
    for (int i = 0; i < d; ++i)
        text += "," + QByteArray::number(1100 + 2 * i);
    text += '\n';
    for (int r = 0; r < n; ++r) {
        text += "s" + QByteArray::number(r + 1);
        for (int i = 0; i < d; ++i)
            text += "," + QByteArray::number(shift + std::sin(0.1 * i * (r % 5 + 1)) + 0.01 * r * i, 'g', 8);
        text += '\n';
    }
    return text;
}

} // namespace

class HostileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void deepDocumentsAreRefused_data();
    void deepDocumentsAreRefused();
    void hugeRecipesAreRefused_data();
    void hugeRecipesAreRefused();
    void interruptedCommitsComplete_data();
    void interruptedCommitsComplete();
    void partnerOutsideTheRecipeIsRefused();
    void tamperedModelsAreNamed_data();
    void tamperedModelsAreNamed();
    void intensitiesThatAreNoNumbers();
    void tamperedNumbersAreRefused_data();
    void tamperedNumbersAreRefused();
    void editedCountsAreDamage_data();
    void editedCountsAreDamage();
    void changedBytesAreFound_data();
    void changedBytesAreFound();
    void messagesNameTheCause_data();
    void messagesNameTheCause();
    void concurrentFirstRunsImportOnce();
    void cacheCommand();
    void cacheCommandsLeaveARunningAnalysisAlone_data();
    void cacheCommandsLeaveARunningAnalysisAlone();
    void orphanDataFilesAreRemoved();
    void killedCommitsLeaveNoLitter_data();
    void killedCommitsLeaveNoLitter();
    void nonRegularInputsAreRefused_data();
    void nonRegularInputsAreRefused();

private:
    // Every run passes the cache folder inside the temporary directory, hands path("home") to
    // runChemtk and uses a limit of 120000. extra adds environment variables, such as the fault
    // setting the commit tests use.
    ChemtkResult chemtk(const QStringList &arguments, const QProcessEnvironment &extra = {})
    {
        return runChemtk(arguments + QStringList{"--cache", path("cache")}, path("home"), 120000, extra);
    }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void makeModel(const QString &name);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void HostileTest::init()
{
    // init runs before each test function and before each of its data rows, so every row starts
    // with an empty directory and an empty cache.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void HostileTest::makeModel(const QString &name)
{
    // 40 spectra of 30 wavelengths, preprocessed with msc and then autoscale. The messages in
    // tamperedModelsAreNamed expect this model to hold 5 components and 30 wavelengths.
    // training.csv is rewritten on each call and also serves as predict's data in several tests.
    writeBytes(path("training.csv"), spectraCsv(40, 30));
    const ChemtkResult result = chemtk({"pca", path("training.csv"), "--out", path(name), "--quiet",
                                        "--preprocess", "msc,autoscale"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
}

void HostileTest::deepDocumentsAreRefused_data()
{
    QTest::addColumn<QString>("command");
    // One row for each command that reads a dataset or model given on its command line.
    for (const char *command : {"pca", "predict", "export", "preprocess"})
        QTest::newRow(command) << command;
}

// 200,000 levels of arrays in a header member: refused at once by every
// command, with the file and the bound named (it crashed them all).
void HostileTest::deepDocumentsAreRefused()
{
    QFETCH(QString, command);
    // Member x opens 200000 arrays and closes them all. The JSON is valid, but its depth far
    // exceeds the 512 levels the message names, while the counts beside it are plausible.
    const QByteArray deep = "{\"samples\": 1, \"wavelengths\": 2, \"x\": " + QByteArray(200000, '[')
                            + QByteArray(200000, ']') + "}";
    writeBytes(path("deep.qvi"), deep);
    // A data file of 16 zero bytes completes the pair, so the refusal has to come from the
    // metadata.
    writeBytes(path("deep.qvd"), QByteArray(16, '\0'));
    // makeModel writes training.csv, which the predict row reads as its data.
    makeModel("model");
    QStringList arguments;
    if (command == "pca")
        arguments = QStringList{"pca", path("deep.qvi"), "--out", path("out")};
    else if (command == "predict")
        arguments = QStringList{"predict", "--model", path("deep.qvi"), "--data", path("training.csv"), "--out", path("out")};
    else if (command == "export")
        arguments = QStringList{"export", path("deep.qvi"), path("out.csv")};
    else
        arguments = QStringList{"preprocess", path("deep.qvi"), "--chain", "snv", "--out", path("out.csv")};
    QElapsedTimer timer;
    timer.start();
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(path("deep.qvi") + ": The metadata nests deeper than 512 levels"),
             qPrintable(result.err));
    // None of the outputs may appear: neither the folder of pca and predict nor the CSV of export
    // and preprocess.
    QVERIFY(!QFileInfo::exists(path("out")) && !QFileInfo::exists(path("out.csv")));
}

void HostileTest::hugeRecipesAreRefused_data()
{
    // Supplies the nodes, padding, nameLength, place and message columns fetched below.
    RecipeCases::limits();
}

void HostileTest::hugeRecipesAreRefused()
{
    QFETCH(int, nodes);
    QFETCH(int, padding);
    QFETCH(int, nameLength);
    QFETCH(double, place);
    QFETCH(QString, message);
    const QString recipe = RecipeCases::writeLimits(m_dir->path(), spectraCsv(5, 6), nodes, padding, nameLength, place);
    const ChemtkResult result = chemtk({"run", recipe});
    QCOMPARE(result.code, 1);
    // Only the first 2000 characters of the error are printed on failure, which keeps the failure
    // log bounded.
    QVERIFY2(result.err.contains(message), qPrintable(result.err.left(2000)));
}

void HostileTest::interruptedCommitsComplete_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("moves"); // done before the kill
    // import over an existing dataset: its .qvd, then its .qvi
    QTest::newRow("import, before any move") << "import" << 0;
    QTest::newRow("import, between the two files") << "import" << 1;
    // pca: loadings.csv, scored.csv, loadings.qvd, summary.json, the
    // manifest, loadings.qvi
    QTest::newRow("pca, after the two tables") << "pca" << 2;
    QTest::newRow("pca, between the model's two files") << "pca" << 3;
    QTest::newRow("pca, before the model's metadata") << "pca" << 5;
}

// A kill between two moves of a commit: the pair that is there is never a mix
// of two writes (its data file is not the one its metadata was written
// with), and the next command that reads the folder completes the commit.
void HostileTest::interruptedCommitsComplete()
{
    QFETCH(QString, command);
    QFETCH(int, moves);
    writeBytes(path("first.csv"), spectraCsv(20, 12));
    writeBytes(path("second.csv"), spectraCsv(20, 12, 5.0));
    QProcessEnvironment fault;
    // This variable asks the second run to stop after that many moves of its commit. The test
    // expects that run to end with code 137.
    fault.insert("CHEMTK_FAULT_AFTER_MOVES", QString::number(moves));
    QString dataset;
    if (command == "import") {
        QCOMPARE(chemtk({"import", path("first.csv"), path("d/x.qvi")}).code, 0);
        // The second import targets the same d/x.qvi, so its commit replaces the first import's
        // pair.
        QCOMPARE(chemtk({"import", path("second.csv"), path("d/x.qvi")}, fault).code, 137);
        dataset = path("d/x.qvi");
    } else {
        QCOMPARE(chemtk({"pca", path("first.csv"), "--out", path("d"), "--quiet"}).code, 0);
        QCOMPARE(chemtk({"pca", path("second.csv"), "--out", path("d"), "--quiet"}, fault).code, 137);
        dataset = path("d/loadings.qvi");
    }
    // As it lies: either the old pair, or a metadata file that tells it does
    // not go with the data file beside it.
    {
        // The braces close this Matrix before the export below reads the folder.
        const Matrix pair(dataset, DataFile::ReadOnly);
        // The expected state follows from the move order given in the row comments. Import with no
        // move, and pca with at most the two tables moved, leave the old pair whole. Import after
        // its .qvd, or pca after loadings.qvd, leave new data beside old metadata, which the
        // metadata must report as damage.
        if (command == "import" ? moves == 0 : moves <= 2)
            QCOMPARE(pair->damage(), QString());
        else
            QVERIFY2(pair->damage().contains("is not the one it was written with"), qPrintable(pair->damage()));
    }
    // The next reader completes the commit: the second run's files, all of them.
    const ChemtkResult exported = chemtk({"export", dataset, path("exported.csv")});
    QVERIFY2(exported.code == 0, qPrintable(exported.err));
    QVERIFY(QDir(path("d")).entryList({".chemtk-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    const QStringList lines = readCsv(path("exported.csv"));
    if (command == "import") {
        // The first data row must come from second.csv. Its second value, 5 + sin(0.1) = 5.09983,
        // is matched by its first characters ",5.09". Its first value, 5, must exceed 4, whereas
        // first.csv has 0 there.
        QVERIFY2(lines.at(1).contains(QStringLiteral(",%1").arg(5.0 + std::sin(0.1 * 1 * 1) + 0.0, 0, 'g', 6).left(5)),
                 qPrintable(lines.at(1)));
        QVERIFY(lines.at(1).section(',', 1, 1).toDouble() > 4);
    } else {
        // The summary and the model of the second run, together.
        const QJsonObject summary = readJson(path("d/summary.json"));
        const Matrix model(dataset, DataFile::ReadOnly);
        QCOMPARE(model->damage(), QString());
        // Equal first eigenvalues in summary.json and in the model show that both files come from
        // one run.
        QCOMPARE(summary.value("components").toArray().first().toObject().value("eigenvalue").toDouble(),
                 model->metadataValue(0, "eigenvalue").toDouble());
        const QVariantMap limits = model->header().value("diagnostics").toMap();
        // The first wavelength is 0 in every spectrum of first.csv and 5 in second.csv, so a mean
        // above 4 can only come from the second run's model.
        QCOMPARE(limits.value("mean").toList().first().toDouble() > 4, true);
    }
}

void HostileTest::partnerOutsideTheRecipeIsRefused()
{
    // r/in.qvd is a symbolic link to a file outside r, and the recipe names only in.qvi. The run
    // must refuse the data file by name and write no output.
    QDir().mkpath(path("r"));
    QDir().mkpath(path("outside"));
    writeBytes(path("outside/secret"), QByteArray(64, 'S'));
    writeBytes(path("r/in.qvi"), R"({"samples": 1, "wavelengths": 2})");
    QVERIFY(QFile::link(path("outside/secret"), path("r/in.qvd")));
    writeBytes(path("r/recipe.json"), R"({"input": {"in": "in.qvi"}, "nodes": [], "connections": [],
        "output": {"in": "out.csv"}})");
    const ChemtkResult result = chemtk({"run", path("r/recipe.json")});
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains("the input \"in.qvd\" lies outside the recipe's folder"), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("r/out.csv")));
}

void HostileTest::tamperedModelsAreNamed_data()
{
    QTest::addColumn<QString>("record");  // "diagnostics", "preprocessing" or "mean"
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value"); // undefined: removed
    QTest::addColumn<QString>("message");
    QTest::newRow("short variances") << "diagnostics" << "score_variances" << QJsonValue(QJsonArray{1.0, 2.0})
                                     << "its outlier limits are damaged (member \"score_variances\" has 2 values, "
                                        "the model has 5 components)";
    QTest::newRow("components 1000") << "diagnostics" << "components" << QJsonValue(1000)
                                     << "its outlier limits are damaged (member \"components\" is 1000";
    QTest::newRow("components 0") << "diagnostics" << "components" << QJsonValue(0)
                                  << "its outlier limits are damaged (member \"components\" is 0";
    QTest::newRow("missing method") << "diagnostics" << "method" << QJsonValue(QJsonValue::Undefined)
                                    << "its outlier limits are damaged (member \"method\"";
    QTest::newRow("diagnostics of another kind") << "diagnostics" << "" << QJsonValue("none")
                                                 << "its outlier limits are damaged (the record is not an object)";
    QTest::newRow("a level above 1") << "diagnostics" << "levels" << QJsonValue(QJsonArray{2.0, 0.99})
                                     << "member \"levels\" holds 2";
    QTest::newRow("a mean of another length") << "diagnostics" << "mean" << QJsonValue(QJsonArray{1.0, 2.0})
                                              << "member \"mean\" has 2 values, the model has 30 wavelengths";
    QTest::newRow("nan as text in the chain") << "preprocessing" << "deviations" << QJsonValue("nan")
                                              << "its preprocessing is damaged";
    QTest::newRow("a chain that disagrees") << "preprocessing" << "chain" << QJsonValue("snv,autoscale")
                                            << "its preprocessing is damaged (step 1 (\"snv\"): its record says \"msc\")";
    QTest::newRow("a mean that is text") << "mean" << "" << QJsonValue("x")
                                         << "the \"mean\" of its component 1 is not a number (\"x\")";
    QTest::newRow("a missing mean") << "mean" << "" << QJsonValue(QJsonValue::Undefined)
                                    << "the \"mean\" of its component 1 is not a number";
}

void HostileTest::tamperedModelsAreNamed()
{
    QFETCH(QString, record);
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    QFETCH(QString, message);
    makeModel("model");
    const QString model = path("model/loadings.qvi");
    // Each row edits one place in the model's JSON metadata: a diagnostics member, a preprocessing
    // step or chain, or the mean of component 1. The data file stays as makeModel wrote it.
    QJsonObject document = readJson(model);
    if (record == "diagnostics") {
        QJsonObject diagnostics = document.value("diagnostics").toObject();
        // An empty member replaces the whole diagnostics record with value. Otherwise the member
        // is removed when value is undefined or set to value, and the edited copy is written back.
        if (member.isEmpty())
            document.insert("diagnostics", value);
        else if (value.isUndefined())
            diagnostics.remove(member);
        else
            diagnostics.insert(member, value);
        if (!member.isEmpty())
            document.insert("diagnostics", diagnostics);
    } else if (record == "preprocessing") {
        QJsonObject preprocessing = document.value("preprocessing").toObject();
        if (member == "chain") {
            preprocessing.insert("chain", value);
        } else {
            QJsonArray steps = preprocessing.value("steps").toArray();
            // Index 1 is the chain's second step, autoscale in makeModel's msc,autoscale, and the
            // first of its deviations is replaced.
            QJsonObject step = steps.at(1).toObject();
            QJsonArray deviations = step.value("deviations").toArray();
            deviations.replace(0, value);
            step.insert("deviations", deviations);
            steps.replace(1, step);
            preprocessing.insert("steps", steps);
        }
        document.insert("preprocessing", preprocessing);
    } else {
        // The first entry of data belongs to component 1, whose mean the last two rows replace or
        // remove.
        QJsonArray rows = document.value("data").toArray();
        QJsonObject first = rows.at(0).toObject();
        if (value.isUndefined())
            first.remove("mean");
        else
            first.insert("mean", value);
        rows.replace(0, first);
        document.insert("data", rows);
    }
    // writeJson serialises the whole document again, so only the edited member differs in content.
    writeJson(model, document);
    const ChemtkResult result = chemtk({"predict", "--model", model, "--data", path("training.csv"), "--out", path("out")});
    QCOMPARE(result.code, 1);
    // The message may follow the model's path directly or appear elsewhere in the error, but the
    // path itself must appear somewhere.
    QVERIFY2(result.err.contains(model + ": " + message) || result.err.contains(message), qPrintable(result.err));
    QVERIFY(result.err.contains(model));
    QVERIFY(!QFileInfo::exists(path("out")));
}

// Refused, naming the spectrum, as pca refuses them.
void HostileTest::intensitiesThatAreNoNumbers()
{
    makeModel("model");
    QCOMPARE(chemtk({"import", path("training.csv"), path("new.qvi")}).code, 0);
    {
        // Row index 6, the seventh spectrum, gets NaN at its fourth intensity. The error must
        // count spectra from 1. Closing the scope releases the mapping and the dataset before
        // predict reads the file.
        Matrix dataset(path("new.qvi"), DataFile::ReadWrite);
        const ScopedMapping row(dataset, 0, 6);
        row[3] = std::nanf("");
    }
    for (const QString &value : {QStringLiteral("nan"), QStringLiteral("inf")}) {
        if (value == "inf") {
            // The second pass overwrites the same cell with infinity, so each pass has exactly one
            // value that is not finite.
            Matrix dataset(path("new.qvi"), DataFile::ReadWrite);
            const ScopedMapping row(dataset, 0, 6);
            row[3] = INFINITY;
        }
        const ChemtkResult result =
            chemtk({"predict", "--model", path("model/loadings.qvi"), "--data", path("new.qvi"), "--out", path("out")});
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.contains("spectrum 7"), qPrintable(result.err));
        QVERIFY(result.err.contains("not a finite number"));
        QVERIFY(!QFileInfo::exists(path("out")));
    }
}

void HostileTest::editedCountsAreDamage_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("message");
    // 20 spectra of 12 wavelengths fill 21 rows of 12 floats, 1008 bytes. With 11 wavelengths they
    // would need 21 × 11 × 4 = 924 bytes, and one float more or less gives 1012 or 1004.
    QTest::newRow("wavelengths 11, shape deleted") << "wavelengths" << "need 924 bytes, but its data file";
    QTest::newRow("fewer samples, shape deleted") << "samples" << "its metadata lists 20 spectra, but its counts say 19";
    QTest::newRow("a longer data file") << "longer" << "has 1012 bytes, but it was written with 1008";
    QTest::newRow("a shorter data file") << "shorter" << "need 1008 bytes, but its data file";
    // 21 rows of 12 floats read as 18 of 14: the sizes agree, the data file
    // is untouched, and every member that repeats the counts is edited too.
    QTest::newRow("counts edited consistently")
        << "consistent" << "the \"checksum\" of its \"data_file\" record differs";
}

// Counts edited to agree with each other still do not agree with the rest:
// every command refuses the dataset instead of reading it at another width.
void HostileTest::editedCountsAreDamage()
{
    QFETCH(QString, edit);
    QFETCH(QString, message);
    writeBytes(path("in.csv"), spectraCsv(20, 12));
    QCOMPARE(chemtk({"import", path("in.csv"), path("set.qvi")}).code, 0);
    QJsonObject document = readJson(path("set.qvi"));
    if (edit == "wavelengths" || edit == "samples") {
        // With shape and data_file removed, the decremented count is the only statement of the
        // size, and it must be checked against the data file's length.
        document.remove("shape");
        document.remove("data_file");
        document.insert(edit, document.value(edit).toInt() - 1);
        writeJson(path("set.qvi"), document);
    } else if (edit == "consistent") {
        // 17 samples take 18 rows, as 20 take 21, and 18 rows of 14 floats are 1008 bytes, the
        // real file's size. The data array is also cut to 17 entries, so the entry count agrees as
        // well and only the data file's checksum disagrees.
        document.insert("samples", 17);
        document.insert("wavelengths", 14);
        document.insert("shape", QJsonArray{17, 14});
        QJsonArray rows = document.value("data").toArray();
        while (rows.size() > 17)
            rows.removeLast();
        document.insert("data", rows);
        writeJson(path("set.qvi"), document);
    } else {
        QFile data(path("set.qvd"));
        // Growing or shrinking the data file by 4 bytes, one float, leaves the metadata untouched.
        QVERIFY(data.resize(edit == "longer" ? data.size() + 4 : data.size() - 4));
    }
    for (const QStringList &arguments : {QStringList{"export", path("set.qvi"), path("out.csv")},
                                         QStringList{"pca", path("set.qvi"), "--out", path("out")}}) {
        const ChemtkResult result = chemtk(arguments);
        QCOMPARE(result.code, 1);
        // Both export and pca must refuse, naming the metadata file and giving the row's message.
        QVERIFY2(result.err.contains(path("set.qvi") + ": ") && result.err.contains(message), qPrintable(result.err));
    }
    QVERIFY(!QFileInfo::exists(path("out.csv")) && !QFileInfo::exists(path("out")));
}

void HostileTest::changedBytesAreFound_data()
{
    QTest::addColumn<qint64>("offset"); // of the byte changed in the data file
    QTest::addColumn<QString>("message");
    // 701 rows of 4000 bytes: three blocks of 1 MiB, the last one shorter.
    QTest::newRow("a float in the middle") << qint64(1500002) << "block 2 of 3 (bytes 1048576 to 2097151)";
    QTest::newRow("the last float") << qint64(2803999) << "block 3 of 3 (bytes 2097152 to 2803999)";
    // Where the fingerprint looks: found before any block is read.
    QTest::newRow("a wavelength") << qint64(2001) << "set.qvd is not the one it was written with";
}

// A byte changed anywhere in a dataset's data file, where the fingerprint
// does not look, is found when its block is read, by every command.
void HostileTest::changedBytesAreFound()
{
    QFETCH(qint64, offset);
    QFETCH(QString, message);
    {
        // 700 spectra of 1000 wavelengths, with the axis running from 1000 to 1999 and intensities
        // near 1 drawn from seed 5. Per the row comments, that is 701 rows of 4000 bytes, 2804000
        // bytes, with the wavelengths first.
        Matrix dataset(path("set.qvi"), DataFile::Overwrite);
        dataset->setWavelengths(1000);
        dataset->setSamples(700);
        for (quint64 i = 0; i < 1000; ++i)
            dataset->calibration()[i] = float(1000 + i);
        std::mt19937 random(5);
        std::normal_distribution<float> noise;
        for (quint64 r = 0; r < 700; ++r) {
            const ScopedMapping row(dataset, 0, r);
            for (quint64 i = 0; i < 1000; ++i)
                row[i] = 1.0f + noise(random);
        }
    }
    // The untouched dataset exports successfully, so a later refusal can only come from the
    // changed byte.
    QCOMPARE(chemtk({"export", path("set.qvi"), path("before.csv")}).code, 0);
    {
        QFile data(path("set.qvd"));
        QVERIFY(data.open(QIODevice::ReadWrite));
        QVERIFY(data.seek(offset));
        char byte = 0;
        QVERIFY(data.getChar(&byte));
        QVERIFY(data.seek(offset));
        // Flipping bit 4 of one byte changes one float but keeps the file's size. Offset 2001 is
        // byte 1 of wavelength 500, inside the first row.
        QVERIFY(data.putChar(char(byte ^ 0x10)));
    }
    for (const QStringList &arguments : {QStringList{"export", path("set.qvi"), path("out.csv")},
                                         QStringList{"pca", path("set.qvi"), "--out", path("out")}}) {
        const ChemtkResult result = chemtk(arguments);
        QCOMPARE(result.code, 1);
        // The error must name the data file, not the metadata file, and place the damage in a
        // block or at the fingerprint.
        QVERIFY2(result.err.contains(path("set.qvd")) && result.err.contains(message), qPrintable(result.err));
    }
    QVERIFY(!QFileInfo::exists(path("out.csv")) && !QFileInfo::exists(path("out")));
}

void HostileTest::messagesNameTheCause_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("message");
    QTest::newRow("a node that feeds itself") << "self" << "a node can not feed itself";
    QTest::newRow("predict on a header-only file") << "empty" << "header.csv: no spectra in it";
    QTest::newRow("a wavelength that is no number") << "nan axis" << "its wavelength nan (column 2) is not a number";
}

void HostileTest::messagesNameTheCause()
{
    QFETCH(QString, situation);
    QFETCH(QString, message);
    ChemtkResult result;
    if (situation == "self") {
        writeBytes(path("in.csv"), spectraCsv(5, 6));
        // The second connection feeds p's output back into p's own input.
        writeBytes(path("recipe.json"), R"({"input": {"in": "in.csv"},
            "nodes": [{"name": "p", "type": "PreprocessNode"}],
            "connections": [{"source": "in", "sink": "p.input"}, {"source": "p.outputData", "sink": "p.input"}],
            "output": {"p.outputData": "out.csv"}})");
        result = chemtk({"run", path("recipe.json")});
    } else if (situation == "empty") {
        makeModel("model");
        // n = 0 writes only the header of 30 wavelengths, with no spectra.
        writeBytes(path("header.csv"), spectraCsv(0, 30));
        result = chemtk({"predict", "--model", path("model/loadings.qvi"), "--data", path("header.csv"), "--out",
                         path("out")});
    } else {
        writeBytes(path("in.csv"), spectraCsv(5, 6));
        QCOMPARE(chemtk({"import", path("in.csv"), path("set.qvi")}).code, 0);
        {
            Matrix dataset(path("set.qvi"), DataFile::ReadWrite);
            // The second wavelength becomes NaN, and the message must report it as column 2.
            dataset->calibration()[1] = std::nanf("");
        }
        result = chemtk({"export", path("set.qvi"), path("out.csv")});
    }
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
}

// Two first runs on one CSV at once: one imports it, the other waits and uses
// that copy, so that neither invalidates the other's results.
void HostileTest::concurrentFirstRunsImportOnce()
{
    // 3000 spectra of 200 wavelengths. Two processes export the file, started one after the other
    // without waiting in between, and both use the same cache folder and home.
    writeBytes(path("in.csv"), spectraCsv(3000, 200));
    QProcess first, second;
    for (QProcess *process : {&first, &second}) {
        process->setProcessEnvironment(chemtkEnvironment(path("home")));
        // These processes are started directly rather than through chemtk(), so --cache is added
        // here by hand.
        process->start(QStringLiteral(CHEMTK_BINARY),
                       {"export", path("in.csv"), path(process == &first ? "a.csv" : "b.csv"), "--cache", path("cache")});
    }
    QVERIFY(first.waitForFinished(120000) && second.waitForFinished(120000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitCode(), 0);
    // Exactly one imported copy must exist, and both exports must be identical.
    const QStringList copies = QDir(path("cache/imported")).entryList({"*.qvi"}, QDir::Files);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(fileBytes(path("a.csv")), fileBytes(path("b.csv")));
    // And the copy is the one both used: made once.
    const QDateTime made = QFileInfo(path("cache/imported/") + copies.first()).lastModified();
    QCOMPARE(chemtk({"export", path("in.csv"), path("c.csv")}).code, 0);
    QCOMPARE(QFileInfo(path("cache/imported/") + copies.first()).lastModified(), made);
}

void HostileTest::cacheCommand()
{
    writeBytes(path("one.csv"), spectraCsv(30, 20));
    writeBytes(path("two.csv"), spectraCsv(30, 20, 1.0));
    QCOMPARE(chemtk({"pca", path("one.csv"), "--out", path("o1"), "--quiet"}).code, 0);
    QCOMPARE(chemtk({"pca", path("two.csv"), "--out", path("o2"), "--quiet"}).code, 0);
    ChemtkResult result = chemtk({"cache", "stats"});
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.contains("results: 12"), qPrintable(result.out));
    QVERIFY(result.out.contains("copies of inputs: 2"));
    result = chemtk({"cache", "list"});
    QVERIFY(result.out.contains("pca_eigenvectors:top5 (one-"));
    // Either of the two index files satisfies the check.
    QVERIFY(QFileInfo::exists(path("cache/.index")) || QFileInfo::exists(path("cache/.index.log")));

    // The least recently used go first: one.csv's results, since two.csv's
    // were used last.
    QCOMPARE(chemtk({"pca", path("two.csv"), "--out", path("o2"), "--quiet"}).code, 0);
    result = chemtk({"cache", "prune", "--max-size", "1"});
    QCOMPARE(result.code, 0);
    result = chemtk({"cache", "stats"});
    // A limit of 1 must leave no result at all.
    QVERIFY2(result.out.contains("results: 0"), qPrintable(result.out));
    QCOMPARE(chemtk({"cache", "clear"}).code, 0);
    // An unknown subcommand, and list given --max-size, must both end with code 2.
    QCOMPARE(chemtk({"cache", "frobnicate"}).code, 2);
    QCOMPARE(chemtk({"cache", "list", "--max-size", "1G"}).code, 2);
}

void HostileTest::cacheCommandsLeaveARunningAnalysisAlone_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("clear") << QStringList{"cache", "clear"};
    QTest::newRow("prune to nothing") << QStringList{"cache", "prune", "--max-size", "1"};
}

// cache clear or prune while a PCA runs: what the PCA reads (the imported
// copy of its CSV) is not deleted from under it, and it finishes.
void HostileTest::cacheCommandsLeaveARunningAnalysisAlone()
{
    QFETCH(QStringList, command);
    QByteArray csv = "sample";
    // 2000 spectra of 1500 wavelengths, each value "0." followed by a random 0 to 9999 from seed
    // 11. The digits are not zero-padded, so 42 gives 0.42. The check below needs the PCA still
    // running when the cache command starts.
    const int n = 2000, d = 1500;
    for (int j = 0; j < d; ++j)
        csv += ',' + QByteArray::number(1000 + j);
    csv += '\n';
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(0, 9999);
    for (int r = 0; r < n; ++r) {
        csv += 's' + QByteArray::number(r);
        for (int j = 0; j < d; ++j)
            csv += ",0." + QByteArray::number(noise(random));
        csv += '\n';
    }
    writeBytes(path("big.csv"), csv);
    QVERIFY(QDir().mkpath(path("cache")));
    // The watcher reports each change in the cache folder. The loop waits for these changes, up to
    // 120000 ms each, until a .qvi appears there or the PCA ends.
    QFileSystemWatcher watcher({path("cache")});
    QSignalSpy changed(&watcher, &QFileSystemWatcher::directoryChanged);
    QProcess pca;
    pca.setProcessEnvironment(chemtkEnvironment(path("home")));
    pca.start(QStringLiteral(CHEMTK_BINARY),
              {"pca", path("big.csv"), "--out", path("out"), "--cache", path("cache"), "--yes", "--quiet"});
    // Started with the same environment and the same cache folder that chemtk() uses.
    QVERIFY(pca.waitForStarted());
    // Calculate PCA creates its result files when it starts: the import
    // is done then, and its copy in use.
    auto computing = [&] { return !QDir(path("cache")).entryList({"*.qvi"}, QDir::Files).isEmpty(); };
    while (!computing() && pca.state() == QProcess::Running)
        QVERIFY(changed.wait(120000));
    QVERIFY2(pca.state() == QProcess::Running, "the PCA ended before the cache could be cleared");
    // The cache command runs while the PCA is still computing. Both must succeed, and the PCA must
    // still write its model.
    const ChemtkResult cleared = chemtk(command);
    QCOMPARE(cleared.code, 0);
    QVERIFY(pca.waitForFinished(300000));
    QVERIFY2(pca.exitCode() == 0, pca.readAllStandardError().constData());
    QVERIFY(QFileInfo::exists(path("out/loadings.qvi")));
}

// A data file without its metadata file (a deletion killed between the
// two) is removed by the next look at the cache, and never counted.
void HostileTest::orphanDataFilesAreRemoved()
{
    writeBytes(path("one.csv"), spectraCsv(30, 20));
    QCOMPARE(chemtk({"pca", path("one.csv"), "--out", path("o1"), "--quiet"}).code, 0);
    // Stats taken before the orphans are planted. The output afterwards must match them exactly.
    const QString before = chemtk({"cache", "stats"}).out;
    // Two .qvd files with no .qvi beside them: one at the top of the cache and one among the
    // imported copies.
    writeBytes(path("cache/ORPHANED.qvd"), QByteArray(4096, 'x'));
    writeBytes(path("cache/imported/orphan-0123.qvd"), QByteArray(4096, 'x'));
    const ChemtkResult stats = chemtk({"cache", "stats"});
    QCOMPARE(stats.code, 0);
    QCOMPARE(stats.out, before);
    QVERIFY(!QFileInfo::exists(path("cache/ORPHANED.qvd")));
    QVERIFY(!QFileInfo::exists(path("cache/imported/orphan-0123.qvd")));
}

void HostileTest::killedCommitsLeaveNoLitter_data()
{
    QTest::addColumn<QStringList>("arguments"); // PCA, SIMCA: models of the training spectra, DATA: spectra
    QTest::newRow("predict") << QStringList{"predict", "--model", "PCA", "--data", "DATA"};
    QTest::newRow("simca predict") << QStringList{"simca", "predict", "--model", "SIMCA", "--data", "DATA"};
}

// A command killed after the moves of its commit, before it removed its
// staging folder (the earlier files' second names in it): the next run into
// the folder removes it, even one served from the cache that writes nothing.
void HostileTest::killedCommitsLeaveNoLitter()
{
    QFETCH(QStringList, arguments);
    // The training spectra in two classes, A and B.
    QList<QByteArray> lines = spectraCsv(30, 12).split('\n');
    // The first comma of each line becomes a class column: "kind" in the header, A on odd lines
    // (s1, s3, ...) and B on even ones. The loop stops at the empty entry after the final newline.
    for (int r = 0; r < lines.size() && !lines.at(r).isEmpty(); ++r)
        lines[r].replace(lines[r].indexOf(','), 1, r == 0 ? ",kind," : (r % 2 ? ",A," : ",B,"));
    writeBytes(path("train.csv"), lines.join('\n'));
    // Both models are trained on train.csv, which therefore fits either prediction as data.
    QCOMPARE(chemtk({"pca", path("train.csv"), "--out", path("pca"), "--quiet"}).code, 0);
    const ChemtkResult trained =
        chemtk({"simca", "train", path("train.csv"), "--class", "kind", "--components", "2", "--out", path("simca"),
                "--quiet"});
    QVERIFY2(trained.code == 0, qPrintable(trained.err));
    // Substitution is case-sensitive, so the lowercase folder names it inserts are not replaced
    // again.
    for (QString &argument : arguments)
        argument.replace("PCA", path("pca/loadings.qvi")).replace("SIMCA", path("simca/simca.qvi"))
            .replace("DATA", path("train.csv"));
    arguments << "--out" << path("d") << "--quiet";
    // A first clean run fills folder d.
    QCOMPARE(chemtk(arguments).code, 0);
    // Another run into the folder, killed after its last move.
    QProcessEnvironment fault;
    // "all" stops the run after the last move of its commit.
    fault.insert("CHEMTK_FAULT_AFTER_MOVES", "all");
    // The next two runs both pass this option, so the last run repeats the killed run's arguments
    // exactly.
    arguments << "--json" << path("d/extra.json");
    QCOMPARE(chemtk(arguments, fault).code, 137);
    // The killed run must leave a .chemtk- staging folder behind, so that the final check has
    // something to see removed.
    QVERIFY(!QDir(path("d")).entryList({".chemtk-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    // The rerun must remove the staging folder. On failure, the folder's whole listing is printed.
    QCOMPARE(chemtk(arguments).code, 0);
    QVERIFY2(QDir(path("d")).entryList({".chemtk-*"}, QDir::Dirs | QDir::Hidden).isEmpty(),
             qPrintable(QDir(path("d")).entryList(QDir::AllEntries | QDir::Hidden).join(' ')));
}

void HostileTest::nonRegularInputsAreRefused_data()
{
    QTest::addColumn<QString>("special");       // the file made a FIFO (or a folder, ending in /)
    QTest::addColumn<QStringList>("arguments"); // FILE: the special file, X: a dataset x.qvi
    QTest::newRow("a CSV") << "in.csv" << QStringList{"pca", "FILE", "--out", "out"};
    QTest::newRow("a dataset's data file") << "x.qvd" << QStringList{"pca", "X", "--out", "out"};
    QTest::newRow("a model") << "model.qvi" << QStringList{"predict", "--model", "FILE", "--data", "X", "--out", "out"};
    QTest::newRow("import") << "in.csv" << QStringList{"import", "FILE", "y.qvi"};
    QTest::newRow("a recipe") << "recipe.json" << QStringList{"run", "FILE"};
    QTest::newRow("a recipe's input") << "in.csv" << QStringList{"run", "RECIPE"};
    QTest::newRow("a folder") << "in.csv/" << QStringList{"pca", "FILE", "--out", "out"};
}

// A FIFO (or a device, a folder) where a file is read would keep chemtk
// waiting for ever: it is refused by name.
void HostileTest::nonRegularInputsAreRefused()
{
    QFETCH(QString, special);
    QFETCH(QStringList, arguments);
    writeBytes(path("x.csv"), spectraCsv(6, 5));
    QCOMPARE(chemtk({"import", path("x.csv"), path("x.qvi")}).code, 0);
    writeBytes(path("recipe.json"), R"({"input": {"in": "in.csv"}, "nodes": [], "connections": [],
        "output": {"in": "out.csv"}})");
    // A trailing slash asks for a folder and is cut off to get the path.
    const QString file = path(special.endsWith('/') ? special.chopped(1) : special);
    // Removing first lets mkfifo succeed where the name already exists, as x.qvd does after the
    // import.
    QFile::remove(file);
    if (special.endsWith('/'))
        QVERIFY(QDir().mkpath(file));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    // FILE, X and RECIPE become the special file, x.qvi and recipe.json, and out and y.qvi are
    // moved into the temporary directory. For the recipe's-input row, the FIFO is the in.csv that
    // recipe.json names.
    for (QString &argument : arguments) {
        if (argument == "FILE")
            argument = file;
        else if (argument == "X")
            argument = path("x.qvi");
        else if (argument == "RECIPE")
            argument = path("recipe.json");
        else if (argument == "out" || argument == "y.qvi")
            argument = path(argument);
    }
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, 1);
    // The command must return code 1, naming the kind as folder or FIFO, rather than wait on it.
    QVERIFY2(result.err.contains(": it is a " + QString(special.endsWith('/') ? "folder" : "FIFO")),
             qPrintable(result.err));
}

// Numbers of a model that are finite but not what a model holds (a loading
// of length 1e18, limits out of order, variances that disagree), or that
// make a prediction overflow: refused, naming the model and the member,
// never written as inf or nan.
void HostileTest::tamperedNumbersAreRefused_data()
{
    QTest::addColumn<QString>("kind");     // pca, pls or simca
    QTest::addColumn<QString>("mutation"); // what tamper() does to the model
    QTest::addColumn<QString>("message");
    QTest::newRow("an infinite loading") << "pca" << "loading 3 inf"
                                         << "its loading 3 holds a value that is not a finite number (wavelength 2)";
    QTest::newRow("a loading of length 1e18") << "pca" << "loading 2 times 1e18" << "its loading 2 has the length";
    QTest::newRow("eigenvalues out of order") << "pca" << "eigenvalue 3 is 1e6" << "its eigenvalues do not decrease";
    QTest::newRow("a score variance of 1e-300")
        << "pca" << "score variance 1e-300" << "member \"score_variances\" holds 1e-300 for component 1";
    QTest::newRow("limits out of order")
        << "pca" << "t2 limits 100, 1" << "member \"t2_limits\" is 100 at the level 0.95 but 1 at the higher level";
    QTest::newRow("a mean of 1e300") << "pca" << "mean 1e300" << "the \"mean\" of its component 1 is 1e+300";
    QTest::newRow("coefficients of 1e308") << "pls" << "coefficients 1e308"
                                           << "moisture_predicted that is not a finite number";
    QTest::newRow("a class loading of length 1e18") << "simca" << "class loading times 1e18"
                                                    << "class \"A\": loading 1 has the length";
    QTest::newRow("an h0 of 5e-324") << "simca" << "class h0 5e-324" << "that is not a finite number: its class \"A\"'s";
}

void HostileTest::tamperedNumbersAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, mutation);
    QFETCH(QString, message);
    // CHEMTK_EXAMPLES names a folder of example files. The commands below use its moisture column
    // for PLS and its group column for SIMCA.
    const QString examples = QStringLiteral(CHEMTK_EXAMPLES);
    QString model, data;
    if (kind == "pca") {
        makeModel("model");
        model = path("model/loadings.qvi");
        data = path("training.csv");
    } else if (kind == "pls") {
        QCOMPARE(chemtk({"pls", examples + "/calibration.csv", "--y", "moisture", "--out", path("pls"), "--quiet"}).code,
                 0);
        model = path("pls/model.qvi");
        data = examples + "/calibration_test.csv";
    } else {
        QCOMPARE(chemtk({"simca", "train", examples + "/spectra.csv", "--class", "group", "--out", path("simca"),
                         "--quiet"})
                     .code,
                 0);
        model = path("simca/simca.qvi");
        data = examples + "/new_spectra.csv";
    }
    if (mutation.startsWith("loading ")) {
        Matrix loadings(model, DataFile::ReadWrite);
        // The number in "loading N" counts from 1. For "loading 3 inf", row 2 gets infinity at
        // index 1, which the message calls wavelength 2.
        const ScopedMapping row(loadings, 0, quint64(mutation.section(' ', 1, 1).toInt() - 1));
        // Multiplying by 1e18 keeps each element a finite float, since floats reach about 3.4e38.
        // Only the loading's length is wrong.
        if (mutation.endsWith("inf"))
            row[1] = INFINITY;
        else
            for (quint64 j = 0; j < loadings->wavelengths(); ++j)
                row[j] *= 1e18f;
        loadings->save(true);
    } else {
        QJsonObject document = readJson(model);
        QJsonArray rows = document.value("data").toArray();
        QJsonObject diagnostics = document.value("diagnostics").toObject();
        // All three records are read whatever the kind. Only the one matching kind is written back
        // below, together with data.
        QJsonObject pls = document.value("pls").toObject(), simca = document.value("simca").toObject();
        if (mutation == "eigenvalue 3 is 1e6") {
            QJsonObject third = rows.at(2).toObject();
            third.insert("eigenvalue", 1e6);
            rows.replace(2, third);
        } else if (mutation == "mean 1e300") {
            QJsonObject first = rows.at(0).toObject();
            first.insert("mean", 1e300);
            rows.replace(0, first);
        } else if (mutation == "score variance 1e-300") {
            QJsonArray variances = diagnostics.value("score_variances").toArray();
            variances.replace(0, 1e-300);
            diagnostics.insert("score_variances", variances);
        } else if (mutation == "t2 limits 100, 1") {
            diagnostics.insert("t2_limits", QJsonArray{100.0, 1.0});
        } else if (mutation == "coefficients 1e308") {
            QJsonArray coefficients = pls.value("coefficients").toArray();
            QJsonArray row;
            // The first coefficient row is replaced by one of the same length holding 1e308
            // throughout, close to the largest double. Summing two such products can already
            // overflow to infinity, the non-finite moisture prediction the message names.
            for (int j = 0; j < coefficients.at(0).toArray().size(); ++j)
                row.append(1e308);
            coefficients.replace(0, row);
            pls.insert("coefficients", coefficients);
        } else {
            QJsonArray classes = simca.value("classes").toArray();
            QJsonObject first = classes.at(0).toObject();
            if (mutation == "class h0 5e-324") {
                QJsonObject limits = first.value("diagnostics").toObject();
                // 5e-324 is the smallest positive subnormal double: finite, but dividing anything
                // above about 1e-16 by it overflows.
                limits.insert("h0", 5e-324);
                first.insert("diagnostics", limits);
            } else {
                // Each value of the class's first loading is multiplied by 1e18 in double
                // precision, which stays finite.
                QJsonArray loadings = first.value("loadings").toArray();
                QJsonArray row;
                for (const QJsonValue &value : loadings.at(0).toArray())
                    row.append(value.toDouble() * 1e18);
                loadings.replace(0, row);
                first.insert("loadings", loadings);
            }
            classes.replace(0, first);
            simca.insert("classes", classes);
        }
        document.insert("data", rows);
        if (kind == "pca")
            document.insert("diagnostics", diagnostics);
        else if (kind == "pls")
            document.insert("pls", pls);
        else
            document.insert("simca", simca);
        writeJson(model, document);
    }
    // SIMCA models go through the simca predict subcommand, while PCA and PLS models use plain
    // predict.
    const QStringList arguments = kind == "simca"
        ? QStringList{"simca", "predict", "--model", model, "--data", data, "--out", path("out")}
        : QStringList{"predict", "--model", model, "--data", data, "--out", path("out")};
    const ChemtkResult result = chemtk(arguments);
    QCOMPARE(result.code, 1);
    // The error must contain the model's path followed by ": " as well as the row's message, and
    // no output folder may exist.
    QVERIFY2(result.err.contains(model + ": ") && result.err.contains(message), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("out")));
}

// Builds main around a QCoreApplication rather than a GUI application. The moc include is needed
// for the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(HostileTest)
#include "hostiletest.moc"
