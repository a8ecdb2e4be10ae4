// SPDX-License-Identifier: BSD-3-Clause
// What chemtk leaves behind when it is killed, runs twice at once, meets a
// full disk or is pointed at its own inputs: every file it writes is complete
// or absent, and nothing half-written is ever served from the cache.

#include "data/matrix.h"
#include "data/scopedmapping.h"

#include "chemtkprocess.h"
#include "recipecases.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <random>

namespace {

// The five files that pca writes without --plots. They are compared with the clean reference run
// and hashed before a run that must not touch them.
const QStringList PcaOutputs{"loadings.csv", "scored.csv", "loadings.qvi", "loadings.qvd", "summary.json"};

// Random spectra of samples x wavelengths with a few strong directions, so
// that every stage of the analysis takes a moment.
void makeDataset(const QString &name, quint64 samples, quint64 wavelengths, unsigned seed)
{
    Matrix dataset(name, DataFile::ReadWrite);
    dataset->setWavelengths(wavelengths);
    dataset->setSamples(samples);
    float *calibration = dataset->calibration();
    for (quint64 i = 0; i < wavelengths; ++i)
        calibration[i] = float(1000 + 2 * i);
    // A fixed seed gives the same spectra every time, so every run on m_big is compared against
    // one reference.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise;
    // Maps all samples times wavelengths values from offset 0 at once. For 4000 by 600 that is
    // 2,400,000 floats.
    const ScopedMapping block(dataset, 0, 0, samples * wavelengths);
    for (quint64 r = 0; r < samples; ++r) {
        // Two random scores per sample weight a sine and a cosine shape, plus small noise. Each
        // spectrum is therefore mostly two strong directions.
        const float a = noise(random), b = noise(random);
        for (quint64 i = 0; i < wavelengths; ++i)
            block[r * wavelengths + i] =
                a * std::sin(float(i) / 40) + b * std::cos(float(i) / 15) + 0.1f * noise(random);
        dataset->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r);
    }
}

void writeText(const QString &path, const QString &text)
{
    QFile file(path);
    // A failed open is recorded by QVERIFY, which returns from this helper only.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

QJsonObject readJson(const QString &path)
{
    // A missing or unparsable file gives an empty object, whose absent "cached" then fails
    // checkCacheHoldsOnlyCompleteEntries.
    return QJsonDocument::fromJson(fileBytes(path)).object();
}

// Files and folders in directory, hidden ones left out.
QStringList visibleEntries(const QString &directory)
{
    // Sorted by name, so comparisons against a fixed list do not depend on the order the directory
    // returns. The hidden .chemtk-outputs.json is not listed.
    return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class SafetyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void killedRunLeavesNothingServed_data();
    void killedRunLeavesNothingServed();
    void killedPredictLeavesNothingServed_data();
    void killedPredictLeavesNothingServed();
    void concurrentRunsBothGetCorrectResults();
    void fullDiskLeavesNothingPartial_data();
    void fullDiskLeavesNothingPartial();
    void outputsNeverOverwriteInputs_data();
    void outputsNeverOverwriteInputs();
    void recipePathsStayInTheRecipeFolder_data();
    void recipePathsStayInTheRecipeFolder();
    void recipeInputsReadAsChemtkReads_data();
    void recipeInputsReadAsChemtkReads();
    void picturesOfAnEarlierRunAreRemoved();
    void plantedEntryWithAFutureTimeIsNotServed();
    void folderInTheWayIsRefusedBeforeWork();

private:
    // Every run in a test function uses the per-test home folder inside m_dir.
    ChemtkResult chemtk(const QStringList &arguments) { return runChemtk(arguments, path("home")); }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Every component, so that the outputs are large enough to be caught
    // (and killed) while they are written.
    QStringList pcaArguments(const QString &out, const QString &cache) const
    {
        return {"pca", m_big, "--all-components", "--out", out, "--cache", cache, "--yes", "--quiet"};
    }
    QStringList predictArguments(const QString &out, const QString &cache) const
    {
        return {"predict", "--model", m_reference + "/loadings.qvi",
                "--data",  m_big,     "--out",
                out,       "--cache", cache,
                "--yes",   "--quiet"};
    }
    void compareWithReference(const QString &out);
    void checkCacheHoldsOnlyCompleteEntries(const QString &cache);

    // Lives for the whole test case, while m_dir is replaced by init before every test function
    // and data row. Each row therefore starts with no outputs and an empty cache.
    QTemporaryDir m_shared; // the big dataset and the clean run's outputs
    QString m_big;
    QString m_reference;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_examples = QStringLiteral(CHEMTK_EXAMPLES);
};

// Builds the 4000 by 600 dataset once, then makes one clean pca run and one clean predict run with
// their own cache and home. Every later run is compared with these outputs.
void SafetyTest::initTestCase()
{
    QVERIFY(m_shared.isValid());
    m_big = m_shared.filePath("big.qvi");
    makeDataset(m_big, 4000, 600, 7);
    m_reference = m_shared.filePath("reference");
    const ChemtkResult clean = runChemtk({"pca", m_big, "--all-components", "--out", m_reference, "--cache",
                                          m_shared.filePath("cache"), "--yes", "--quiet"},
                                         m_shared.filePath("home"));
    QVERIFY2(clean.code == 0, qPrintable(clean.err));
    const ChemtkResult predicted =
        runChemtk(predictArguments(m_shared.filePath("predicted"), m_shared.filePath("cache")),
                  m_shared.filePath("home"));
    QVERIFY2(predicted.code == 0, qPrintable(predicted.err));
}

void SafetyTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void SafetyTest::compareWithReference(const QString &out)
{
    // Every one of the five files must hash the same as the clean run's, and a differing file is
    // named in the failure.
    for (const QString &name : PcaOutputs) {
        QVERIFY2(fileHash(QDir(out).filePath(name)) == fileHash(QDir(m_reference).filePath(name)),
                 qPrintable(name + " differs from a clean run's"));
    }
}

void SafetyTest::checkCacheHoldsOnlyCompleteEntries(const QString &cache)
{
    // No .lock file may remain. Every .qvi entry must parse as JSON with a "cached" object and a
    // positive "samples", so a half-written entry fails here.
    QCOMPARE(QDir(cache).entryList({"*.lock"}, QDir::Files), QStringList());
    for (const QString &name : QDir(cache).entryList({"*.qvi"}, QDir::Files)) {
        const QJsonObject object = readJson(QDir(cache).filePath(name));
        QVERIFY2(object.value("cached").isObject(), qPrintable(name + " is not a complete entry"));
        QVERIFY2(object.value("samples").toDouble() > 0, qPrintable(name + " holds no spectra"));
    }
}

void SafetyTest::killedRunLeavesNothingServed_data()
{
    // A line the run prints on its way (debug output), and the kill follows it.
    QTest::addColumn<QString>("line");
    // Each text is matched against standard error, which carries the debug lines of the categories
    // enabled below.
    QTest::newRow("reading the input") << "reading the input:";
    QTest::newRow("training") << "training step:";
    QTest::newRow("loadings written") << "loadings:";
    QTest::newRow("computation done") << "through the cache:";
    QTest::newRow("writing loadings.csv") << "loadings.csv\"";
    QTest::newRow("writing scored.csv") << "scored.csv\"";
    QTest::newRow("writing loadings.qvi") << "loadings.qvi\"";
}

void SafetyTest::killedRunLeavesNothingServed()
{
    QFETCH(QString, line);
    const QString out = path("out"), cache = path("cache");

    QProcess process;
    QProcessEnvironment environment = chemtkEnvironment(path("home"));
    // Turns on the pca and outputs debug categories so that the lines the rows wait for are
    // printed on standard error.
    environment.insert("QT_LOGGING_RULES", "chemtk.pca.debug=true;chemtk.outputs.debug=true");
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(CHEMTK_BINARY), pcaArguments(out, cache));
    QVERIFY(process.waitForStarted());
    QString seen;
    bool killed = false;
    QElapsedTimer timer;
    timer.start();
    // Reads standard error in steps of at most 50 ms for up to 120000 ms, and sends SIGKILL the
    // first time the awaited text has arrived.
    while (!killed && process.state() == QProcess::Running && timer.elapsed() < 120000) {
        process.waitForReadyRead(50);
        seen += QString::fromUtf8(process.readAllStandardError());
        if (seen.contains(line)) {
            killed = signalProcess(process, SIGKILL);
            if (!killed)
                QSKIP("the run ended before it could be killed");
        }
    }
    QVERIFY2(killed, qPrintable("never printed \"" + line + "\": " + seen));
    QVERIFY(process.waitForFinished());
    // A fast run can end between the line and the signal (a finished process
    // not yet reaped still takes a kill): then there was nothing to kill.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        QSKIP("the run ended before the kill reached it");
    // A run that was killed must end as a crash, and any other non-zero ending fails here.
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);

    // The output folder shows nothing of the killed run, or (when the kill
    // came just after the outputs were put in place) all of it.
    const QStringList left = visibleEntries(out);
    // A killed run leaves either nothing visible or all five outputs, and in the second case they
    // must equal the clean run's.
    if (!left.isEmpty()) {
        QCOMPARE(left, (QStringList{"loadings.csv", "loadings.qvd", "loadings.qvi", "scored.csv", "summary.json"}));
        compareWithReference(out);
    }

    // The rerun uses the same output folder and cache as the killed run, so a partial result from
    // the kill would show up here.
    const ChemtkResult rerun = chemtk(pcaArguments(out, cache));
    QVERIFY2(rerun.code == 0, qPrintable(rerun.err));
    compareWithReference(out);
    // The killed run's staging folder went with the rerun.
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{".chemtk-outputs.json", "loadings.csv", "loadings.qvd", "loadings.qvi", "scored.csv",
                          "summary.json"}));
    checkCacheHoldsOnlyCompleteEntries(cache);
}

void SafetyTest::killedPredictLeavesNothingServed_data()
{
    QTest::addColumn<int>("delay"); // milliseconds after the start
    // Each delay kills predict at a different point, and a later delay may find it already
    // finished.
    for (int delay : {150, 400, 800, 1500})
        QTest::addRow("%d ms", delay) << delay;
}

void SafetyTest::killedPredictLeavesNothingServed()
{
    QFETCH(int, delay);
    const QString out = path("out"), cache = path("cache");
    QProcess process;
    process.setProcessEnvironment(chemtkEnvironment(path("home")));
    process.start(QStringLiteral(CHEMTK_BINARY), predictArguments(out, cache));
    QVERIFY(process.waitForStarted());
    QThread::msleep(ulong(delay));
    signalProcess(process, SIGKILL); // it may have finished already: then its outputs are whole
    process.waitForFinished();

    const QStringList left = visibleEntries(out);
    // Predict writes only scored.csv and summary.json, and after the kill the folder holds both or
    // neither.
    QVERIFY2(left.isEmpty() || left == (QStringList{"scored.csv", "summary.json"}), qPrintable(left.join(", ")));
    const ChemtkResult rerun = chemtk(predictArguments(out, cache));
    QVERIFY2(rerun.code == 0, qPrintable(rerun.err));
    // Only the scores are compared with the clean predict run made in initTestCase.
    QVERIFY2(fileHash(out + "/scored.csv") == fileHash(m_shared.filePath("predicted/scored.csv")),
             "scored.csv differs from a clean run's");
    checkCacheHoldsOnlyCompleteEntries(cache);
}

void SafetyTest::concurrentRunsBothGetCorrectResults()
{
    const QString cache = path("cache");
    QProcess first;
    QProcessEnvironment environment = chemtkEnvironment(path("home"));
    environment.insert("QT_LOGGING_RULES", "chemtk.pca.debug=true");
    first.setProcessEnvironment(environment);
    // The first run is started in the background with pca debug output, so the second can be
    // started once the first has begun reading.
    first.start(QStringLiteral(CHEMTK_BINARY), pcaArguments(path("first"), cache));
    QVERIFY(first.waitForStarted());
    // The second starts while the first fills its results.
    QString seen;
    QElapsedTimer timer;
    timer.start();
    while (!seen.contains("reading the input:") && first.state() == QProcess::Running &&
           timer.elapsed() < 120000) {
        first.waitForReadyRead(50);
        seen += QString::fromUtf8(first.readAllStandardError());
    }
    QVERIFY2(first.state() == QProcess::Running, "the first run ended before the second started");
    // The second run blocks until it finishes, while the first still runs on the same cache.
    const ChemtkResult second = chemtk(pcaArguments(path("second"), cache));
    QVERIFY(first.waitForFinished(120000));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY2(second.code == 0, qPrintable(second.err));
    compareWithReference(path("first"));
    compareWithReference(path("second"));
    checkCacheHoldsOnlyCompleteEntries(cache);

    // Later runs are served from the complete entries. (The limits, fitted
    // on results of either run, may be fitted once more for the mix of the
    // two that the lookups find; after that nothing is computed again.)
    const ChemtkResult third = chemtk(pcaArguments(path("third"), cache));
    QCOMPARE(third.code, 0);
    compareWithReference(path("third"));
    // The .qvi names after the third run are recorded. The fourth must add or remove none, showing
    // that it was served wholly from the cache.
    const QStringList stored = QDir(cache).entryList({"*.qvi"}, QDir::Files);
    const ChemtkResult fourth = chemtk(pcaArguments(path("fourth"), cache));
    QCOMPARE(fourth.code, 0);
    QCOMPARE(QDir(cache).entryList({"*.qvi"}, QDir::Files), stored);
    compareWithReference(path("fourth"));
    checkCacheHoldsOnlyCompleteEntries(cache);
}

void SafetyTest::fullDiskLeavesNothingPartial_data()
{
    // Each script runs in a mount namespace of its own, where $M is a small
    // tmpfs; the command's status and what is left on $M are printed.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("message");
    // The scripts use the environment set in the test: CHEMTK the binary, BIG the large dataset,
    // CSV the large table, EX the example spectra, M the tmpfs mount point, C a cache on the
    // normal disk and D the test's folder.
    QTest::newRow("export") << "\"$CHEMTK\" export \"$BIG\" \"$M/big.csv\" --cache \"$C\""
                            << "/big.csv: cannot write it";
    QTest::newRow("import") << "\"$CHEMTK\" import \"$CSV\" \"$M/set.qvi\" --cache \"$C\""
                            << "/set.qvi: cannot write it";
    QTest::newRow("pca --out")
        << "\"$CHEMTK\" pca \"$BIG\" --all-components --out \"$M/out\" --cache \"$C\" --yes --quiet"
        << "mnt/out/loadings.csv: cannot write it";
    // Remounting read-only after the tmpfs is mounted makes writing fail for a reason other than
    // space.
    QTest::newRow("import into a read-only folder")
        << "mount -o remount,ro \"$M\" && \"$CHEMTK\" import \"$CSV\" \"$M/set.qvi\" --cache \"$C\""
        << "/mnt: cannot write it (";
    QTest::newRow("cache in a read-only folder")
        << "mount -o remount,ro \"$M\" && \"$CHEMTK\" pca \"$BIG\" --out \"$D/out\" --cache \"$M/cache\" --yes"
        << "Can not create the cache directory " + QStringLiteral("%DIR%/mnt/cache");
    QTest::newRow("pca with the cache on the full disk")
        << "\"$CHEMTK\" pca \"$BIG\" --out \"$D/out\" --cache \"$M/cache\" --yes --quiet"
        << "File can not be resized";
    // Filled first ("fill" is left alone): no room for a lock, or for a
    // metadata file after its data file.
    QTest::newRow("import lock on a full disk")
        << "dd if=/dev/zero of=\"$M/fill\" bs=1k 2>/dev/null; \"$CHEMTK\" pca \"$EX\" --out \"$D/out\" --cache "
           "\"$M/cache\" --quiet"
        << "cannot lock it (the disk (or your quota) is full)";
    QTest::newRow("metadata file on a nearly full disk")
        << "dd if=/dev/zero of=\"$M/fill\" bs=1k count=824 2>/dev/null; \"$CHEMTK\" pca \"$EX\" --out \"$D/out\" "
           "--cache \"$M/cache\" --quiet"
        << "Can not write metadata file " + QStringLiteral("%DIR%/mnt/cache/imported/");
}

void SafetyTest::fullDiskLeavesNothingPartial()
{
    QFETCH(QString, script);
    QFETCH(QString, message);
    // Messages that hold an absolute path name it as %DIR%, which becomes this row's temporary
    // folder.
    message.replace("%DIR%", m_dir->path());
    // Probes that unshare can make a private mount namespace before anything is built for the row.
    if (QProcess::execute("unshare", {"-rm", "true"}) != 0)
        QSKIP("no private mount namespace here (unshare -rm failed), so no small disk to fill");

    // The CSV for the import is bigger than the disk as well.
    QString csv = "name";
    for (int i = 0; i < 300; ++i)
        csv += QStringLiteral(",%1").arg(1000 + i);
    csv += '\n';
    for (int r = 0; r < 1000; ++r) {
        csv += QStringLiteral("s%1").arg(r);
        for (int i = 0; i < 300; ++i)
            csv += QStringLiteral(",%1").arg(double(r * 300 + i) / 7.0, 0, 'f', 5);
        csv += '\n';
    }
    writeText(path("in.csv"), csv);
    QDir().mkpath(path("mnt"));
    // The wrapper exits 99 when it cannot mount, runs the row's script, prints its status, and
    // then lists every file on the tmpfs except fill with a "left:" prefix.
    const QString wrapper =
        QStringLiteral("mount -t tmpfs -o size=1m tmpfs \"$M\" || exit 99\n"
                       "%1\n"
                       "echo \"status=$?\"\n"
                       "find \"$M\" -mindepth 1 -type f ! -name fill | sed \"s|^$M|left:|\"\n")
            .arg(script);
    QProcess process;
    QProcessEnvironment environment = chemtkEnvironment(path("home"));
    environment.insert("CHEMTK", QStringLiteral(CHEMTK_BINARY));
    environment.insert("BIG", m_big);
    environment.insert("CSV", path("in.csv"));
    environment.insert("EX", m_examples + "/spectra.csv");
    environment.insert("M", path("mnt"));
    environment.insert("C", path("cache"));
    environment.insert("D", m_dir->path());
    process.setProcessEnvironment(environment);
    // unshare -rm runs the wrapper as mapped root in a new mount namespace, so the tmpfs is seen
    // only by this shell and its children.
    process.start("unshare", {"-rm", "sh", "-c", wrapper});
    QVERIFY(process.waitForFinished(300000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    if (process.exitCode() == 99)
        QSKIP("mounting a tmpfs is not permitted here");
    // Each case must end with exit status 1 and its own message on standard error.
    QVERIFY2(out.contains("status=1\n"), qPrintable(out + err));
    QVERIFY2(err.contains(message), qPrintable(err));
    // Where the system's words say nothing, the disk's state does.
    QVERIFY2(!err.contains("nknown error"), qPrintable(err));
    QVERIFY2(!out.contains("left:"), qPrintable(out)); // nothing partial on the full disk
    // The $D/out folder of the cache cases must be empty or absent.
    QCOMPARE(visibleEntries(m_dir->path() + "/out"), QStringList());

    // The cache on the good disk is whole and usable afterwards.
    checkCacheHoldsOnlyCompleteEntries(path("cache"));
    // A full pca run on the normal-disk cache afterwards must still succeed and match the
    // reference.
    const ChemtkResult after = chemtk(pcaArguments(path("after"), path("cache")));
    QVERIFY2(after.code == 0, qPrintable(after.err));
    compareWithReference(path("after"));
}

void SafetyTest::outputsNeverOverwriteInputs_data()
{
    // The command, with these placeholders: DS the dataset ds.qvi, D a folder
    // holding an earlier pca run's outputs; protected: files that must not change.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("protectedFiles");
    QTest::newRow("export over the data file")
        << QStringList{"export", "DS", "ds.qvd"} << QStringList{"ds.qvd", "ds.qvi"};
    QTest::newRow("export over the metadata file")
        << QStringList{"export", "DS", "ds.qvi"} << QStringList{"ds.qvi"};
    QTest::newRow("export through a link to the input")
        << QStringList{"export", "DS", "link.csv"} << QStringList{"ds.qvd"};
    QTest::newRow("pca into the folder of its input")
        << QStringList{"pca", "D/loadings.qvi", "--out", "D"}
        << QStringList{"D/loadings.qvi", "D/loadings.qvd"};
    QTest::newRow("predict over its data")
        << QStringList{"predict", "--model", "D/loadings.qvi", "--data", "D/scored.csv",
                       "--out",   "D"}
        << QStringList{"D/scored.csv"};
    QTest::newRow("plot through a link to its input")
        << QStringList{"plot", "DS", "--out", "link.png"} << QStringList{"ds.qvd"};
}

void SafetyTest::outputsNeverOverwriteInputs()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, protectedFiles);
    // A small 20 by 10 dataset and two links to its data file, ds.qvd, give the rows inputs that
    // can be reached under other names.
    makeDataset(path("ds.qvi"), 20, 10, 1);
    QVERIFY(QFile::link(path("ds.qvd"), path("link.csv")));
    QVERIFY(QFile::link(path("ds.qvd"), path("link.png")));
    // A pca run on the example spectra fills D with loadings.qvi, loadings.qvd and scored.csv,
    // which the pca and predict rows use as inputs.
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("D"), "--cache",
                     path("cache"), "--quiet"})
                 .code,
             0);

    QMap<QString, QByteArray> before;
    for (const QString &file : protectedFiles)
        before.insert(file, fileHash(path(file)));
    // DS becomes the dataset's metadata file. D, paths under D/ and names ending in .qvd, .qvi,
    // .csv or .png become paths in the test folder, while subcommands and options pass through.
    for (QString &argument : arguments) {
        if (argument == "DS")
            argument = path("ds.qvi");
        else if (argument == "D" || argument.startsWith("D/") || argument.endsWith(".qvd") ||
                 argument.endsWith(".qvi") || argument.endsWith(".csv") || argument.endsWith(".png"))
            argument = path(argument);
    }
    const ChemtkResult result = chemtk(arguments + QStringList{"--cache", path("cache")});
    // Each row must be refused with exit code 1 and the overwrite message, and every protected
    // file must hash as before.
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains("this would overwrite the input"), qPrintable(result.err));
    for (const QString &file : protectedFiles)
        QVERIFY2(fileHash(path(file)) == before.value(file), qPrintable(file + " changed"));
}

void SafetyTest::recipePathsStayInTheRecipeFolder_data()
{
    // The rows come from RecipeCases: columns input, output, allowOutside and message.
    RecipeCases::confinement();
}

void SafetyTest::recipePathsStayInTheRecipeFolder()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(bool, allowOutside);
    QFETCH(QString, message);
    const QString recipe = RecipeCases::writeConfinement(m_dir->path(), m_examples + "/spectra.csv", input, output);
    const QByteArray inputBefore = fileHash(path("recipe/spectra.csv"));

    QStringList arguments{"run", recipe, "--cache", path("cache")};
    if (allowOutside)
        arguments << "--allow-outside";
    const ChemtkResult result = chemtk(arguments);
    const QString written = RecipeCases::writtenFile(m_dir->path(), output);
    // An empty message means the recipe must run and write its output. Otherwise it must be
    // refused, leave nothing outside the recipe folder and leave the copied input unchanged.
    if (message.isEmpty()) {
        QVERIFY2(result.code == 0, qPrintable(result.err));
        QVERIFY(QFileInfo::exists(written));
    } else {
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY(!QFileInfo::exists(path("outside")));
        QVERIFY(!QFileInfo::exists(path("elsewhere")));
        QCOMPARE(fileHash(path("recipe/spectra.csv")), inputBefore);
    }
}

void SafetyTest::recipeInputsReadAsChemtkReads_data()
{
    // The rows come from RecipeCases: columns input, spectra and message.
    RecipeCases::inputs();
}

// A recipe's input takes chemtk's reading options: the spectra that reach
// the graph are those chemtk pca would analyse.
void SafetyTest::recipeInputsReadAsChemtkReads()
{
    QFETCH(QByteArray, input);
    QFETCH(int, spectra);
    QFETCH(QString, message);
    const QString recipe = RecipeCases::writeInputs(m_dir->path(), m_examples + "/spectra.csv", input);
    const ChemtkResult result = chemtk({"run", recipe, "--cache", path("cache")});
    // A negative spectra count marks a row that must be refused with no scores written. Otherwise
    // scored.csv must hold that many spectra.
    if (spectra < 0) {
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY(!QFileInfo::exists(path("inputs/out/scored.csv")));
        return;
    }
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QCOMPARE(RecipeCases::csvSpectra(path("inputs/out/scored.csv")), spectra);
}

void SafetyTest::picturesOfAnEarlierRunAreRemoved()
{
    // The first run draws pictures and the second does not. The second must remove the first run's
    // pictures but keep notes.txt, which chemtk did not write.
    const QString out = path("out");
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", out, "--cache", path("cache"),
                     "--plots", "--quiet"})
                 .code,
             0);
    QVERIFY(QFileInfo::exists(out + "/scores.png"));
    writeText(out + "/notes.txt", "mine");
    QCOMPARE(chemtk({"pca", m_examples + "/new_spectra.csv", "--out", out, "--cache", path("cache"),
                     "--quiet"})
                 .code,
             0);
    QCOMPARE(visibleEntries(out), (QStringList{"loadings.csv", "loadings.qvd", "loadings.qvi", "notes.txt",
                                               "scored.csv", "summary.json"}));
    // And the record of what chemtk wrote there, which no longer lists them.
    QCOMPARE(QDir(out).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot).size(), 7);
    QVERIFY(!fileBytes(out + "/.chemtk-outputs.json").contains("scores.png"));
}

void SafetyTest::plantedEntryWithAFutureTimeIsNotServed()
{
    // Results of one dataset, relabelled as another's with a time in the
    // future, as another user could plant them in a shared cache folder.
    makeDataset(path("mine.qvi"), 30, 12, 11);
    makeDataset(path("theirs.qvi"), 30, 12, 12);
    const QString cache = path("cache");
    QCOMPARE(
        chemtk({"pca", path("theirs.qvi"), "--out", path("theirs"), "--cache", cache, "--quiet"})
            .code,
        0);
    // Thirty days ahead in milliseconds is 2,592,000,000, more than a 32-bit int holds, hence the
    // 30LL.
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 30LL * 24 * 3600 * 1000;
    // Every cache entry made from theirs.qvi is rewritten so that its sources name mine.qvi and
    // mine.qvd with the future mtime.
    for (const QString &name : QDir(cache).entryList({"*.qvi"}, QDir::Files)) {
        QJsonObject object = readJson(QDir(cache).filePath(name));
        QJsonObject cached = object.value("cached").toObject();
        const QJsonArray sources{
            QJsonObject{{"filename", path("mine.qvi")}, {"mtime", double(future)}},
            QJsonObject{{"filename", path("mine.qvd")}, {"mtime", double(future)}}};
        cached.insert("sources", sources);
        object.insert("cached", cached);
        QFile file(QDir(cache).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(object).toJson());
    }

    const ChemtkResult result =
        chemtk({"pca", path("mine.qvi"), "--out", path("mine"), "--cache", cache});
    QCOMPARE(result.code, 0);
    // The run on mine.qvi must compute afresh, and its loadings must equal those of a run on a
    // cache of its own.
    QVERIFY2(!result.out.contains("Served from the cache"), qPrintable(result.out));
    QCOMPARE(chemtk({"pca", path("mine.qvi"), "--out", path("clean"), "--cache",
                     path("clean-cache"), "--quiet"})
                 .code,
             0);
    QCOMPARE(fileBytes(path("mine/loadings.csv")), fileBytes(path("clean/loadings.csv")));
}

void SafetyTest::folderInTheWayIsRefusedBeforeWork()
{
    const QString out = path("out");
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", out, "--cache", path("cache"),
                     "--quiet"})
                 .code,
             0);
    QMap<QString, QByteArray> before;
    for (const QString &name : PcaOutputs)
        before.insert(name, fileHash(QDir(out).filePath(name)));
    // A folder named scores.png stands where the --plots run would write that picture.
    QVERIFY(QDir().mkpath(out + "/scores.png"));
    const ChemtkResult result = chemtk({"pca", m_examples + "/new_spectra.csv", "--out", out,
                                        "--cache", path("cache"), "--plots", "--quiet"});
    // The run must stop with exit code 1 and name the folder, leaving the five earlier outputs as
    // they were.
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains("scores.png: is a folder"), qPrintable(result.err));
    for (const QString &name : PcaOutputs)
        QVERIFY2(fileHash(QDir(out).filePath(name)) == before.value(name),
                 qPrintable(name + " changed"));
    QCOMPARE(QDir(path("cache")).entryList({"*.qvi"}, QDir::Files).size(),
             6); // refused before any work
}

QTEST_GUILESS_MAIN(SafetyTest)
#include "safetytest.moc"
