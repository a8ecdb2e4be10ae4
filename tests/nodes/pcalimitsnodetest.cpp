// SPDX-License-Identifier: BSD-3-Clause
// The PCA Limits and PCA Diagnostics nodes, fed as a host feeds them: the
// loadings and scored data of a real Calculate PCA run.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "datasetvalues.h"
#include "framework/iuserinteractor.h"
#include "framework/memorybudget.h"
#include "framework/settings.h"
#include "nodes/pcadiagnosticsnode.h"
#include "nodes/pcalimitsnode.h"
#include "nodes/pcanode.h"

#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>
#include <sys/stat.h>

namespace {

// Answers every confirmation question with yes, so a node that asks before a long computation
// carries on without anyone present.
class Yes : public IUserInteractor
{
public:
    // Ignores both the message and the title; each call returns true.
    bool question(const QString &, const QString &) override { return true; }
};

// Every message and output of a node, collected from any thread.
struct Collected
{
    // Guards both containers, because node signals are connected with Qt::DirectConnection and may
    // be emitted on thread-pool threads while the test thread waits.
    std::mutex mutex;
    QStringList messages;
    // Keyed by output port name; a second emission on the same port replaces the earlier Matrix,
    // as QMap::insert overwrites.
    QMap<QString, Matrix> outputs;
};

} // namespace

// Trains a PCA once per test in init, then runs the limits and diagnostics nodes on its loadings
// and scored data, checking their outputs, messages and what they leave in the cache directory.
class PCALimitsNodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    // Waits for the global pool, so no computation started by one test still runs when init
    // replaces the directories and the cache for the next.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void ports();
    void fitsOnTheTrainingSpectra_data();
    void fitsOnTheTrainingSpectra();
    void diagnosticsOfTheTrainingSpectraAreTheSame();
    void judgedSpectraShareTheirData_data();
    void tablesBeyondTheBudgetAreAnnounced_data();
    void tablesBeyondTheBudgetAreAnnounced();
    void judgedSpectraShareTheirData();
    void badParametersAndInputs_data();
    void badParametersAndInputs();

private:
    // Builds n spectra of d wavelengths from two random factors plus small noise; seed fixes the
    // values, shift moves the wavelength axis.
    Matrix makeSpectra(const QString &name, quint64 n, quint64 d, unsigned seed, float shift = 0);
    void trainPca(const Matrix &spectra);
    // Returns the record through a shared pointer because the connected lambdas hold copies of it,
    // so it lives as long as any connection does.
    std::shared_ptr<Collected> run(ModelDataNode &node, const Matrix &model, const Matrix &data);
    QStringList cacheFiles() const { return QDir(m_cacheDir->path()).entryList({"*.qvi"}, QDir::Files); }

    // m_cacheDir receives what MatrixCache stores; m_dir holds the settings file and the spectra
    // the test makes.
    std::unique_ptr<QTemporaryDir> m_cacheDir, m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    DIContainer m_container;
    Yes m_user;
    // The outputs of the latest trainPca call, fed to the nodes under test;
    // tablesBeyondTheBudgetAreAnnounced replaces them with a larger training set.
    Matrix m_loadings, m_scored;
};

// Each test starts with fresh directories, so the cache is empty before the training run of this
// init.
void PCALimitsNodeTest::init()
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath("settings.ini"), QSettings::IniFormat);
    // Points the cache at m_cacheDir, so cacheFiles() lists just the datasets stored by the nodes
    // under test.
    m_settings->setValue("Cache/directory/Basic/value", m_cacheDir->path());
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    m_container.bind<IUserInteractor>(&m_user);
    // Sixty spectra of 25 wavelengths with seed 1; the checks below rely on these counts
    // ("samples" 60, 25 means, 60 × 25 values mapped).
    trainPca(makeSpectra("train", 60, 25, 1));
}

Matrix PCALimitsNodeTest::makeSpectra(const QString &name, quint64 n, quint64 d, unsigned seed, float shift)
{
    // QDir::filePath returns an absolute name unchanged, which lets judgedSpectraShareTheirData
    // put a dataset on another file system.
    Matrix m(QDir(m_dir->path()).filePath(name), DataFile::ReadWrite); // name may be absolute
    m->setWavelengths(d);
    m->setSamples(n);
    // The axis runs 900, 902, 904 and so on; a shift of 1.0 gives 901, 903, so it no longer
    // matches the training wavelengths.
    for (quint64 i = 0; i < d; ++i)
        m->calibration()[i] = float(900 + 2 * i) + shift;
    std::mt19937 random(seed);
    std::normal_distribution<float> noise;
    for (quint64 r = 0; r < n; ++r) {
        // Two factors per spectrum, a on a sine shape scaled by 3 and b on a cosine shape, plus
        // noise of 0.05, so the PCA finds two strong components and weak ones after.
        const float a = noise(random), b = noise(random);
        // Maps row r of the first block; writes through row[i] land in the data file.
        const ScopedMapping row(m, 0, r);
        for (quint64 i = 0; i < d; ++i)
            row[i] = 3 * a * std::sin(float(i) / 4) + b * std::cos(float(i) / 3) + 0.05f * noise(random);
        // Gives each spectrum a name s0, s1 and so on; it becomes the "name" column the judged
        // data is expected to keep first.
        m->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r);
    }
    // Writes the dataset to disk before a node reads it.
    m->save();
    return m;
}

void PCALimitsNodeTest::trainPca(const Matrix &spectra)
{
    // The PCA keeps its default component count, which yields the PC1_score to PC5_score columns
    // checked later.
    PCANode pca;
    pca.setDependencyInjector(&m_container);
    // A direct connection runs the lambda on the emitting thread, so the members are set before
    // waitForDone returns.
    connect(&pca, &PCANode::outputLoadings, this, [this](Matrix m) { m_loadings = m; }, Qt::DirectConnection);
    connect(&pca, &PCANode::outputData, this, [this](Matrix m) { m_scored = m; }, Qt::DirectConnection);
    // computationStarted must come before input; pcanodetest shows that an input arriving earlier
    // is ignored.
    pca.computationStarted();
    pca.input(spectra);
    // The input is computed on the global pool; waiting here makes both outputs present before the
    // check.
    QThreadPool::globalInstance()->waitForDone();
    // A failing QVERIFY here marks the test failed and returns from this helper only.
    QVERIFY(m_loadings && m_scored);
}

std::shared_ptr<Collected> PCALimitsNodeTest::run(ModelDataNode &node, const Matrix &model, const Matrix &data)
{
    auto collected = std::make_shared<Collected>();
    node.setDependencyInjector(&m_container);
    // Prefixes each text with "error " or "info " so a test can tell the two signals apart in one
    // ordered list.
    auto add = [collected](const QString &text) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->messages << text;
    };
    connect(&node, &libsgraph::Node::error, this, [add](QString text) { add("error " + text); }, Qt::DirectConnection);
    connect(&node, &libsgraph::Node::info, this, [add](QString text) { add("info " + text); }, Qt::DirectConnection);
    // keep builds one slot per port name; each inserts the emitted Matrix under that name while
    // holding the lock.
    auto keep = [collected](const QString &port) {
        return [collected, port](Matrix m) {
            std::lock_guard<std::mutex> lock(collected->mutex);
            collected->outputs.insert(port, m);
        };
    };
    // qobject_cast chooses which output signals to connect, since the two node types name their
    // outputs differently.
    if (auto *limits = qobject_cast<PCALimitsNode *>(&node)) {
        connect(limits, &PCALimitsNode::outputModel, this, keep("outputModel"), Qt::DirectConnection);
        connect(limits, &PCALimitsNode::outputData, this, keep("outputData"), Qt::DirectConnection);
    }
    if (auto *diagnostics = qobject_cast<PCADiagnosticsNode *>(&node))
        connect(diagnostics, &PCADiagnosticsNode::output, this, keep("output"), Qt::DirectConnection);
    // Start, model, then data, as a host feeds the two inputs; waiting afterwards leaves every
    // output and message collected by the time the record is returned.
    node.computationStarted();
    node.inputModel(model);
    node.inputData(data);
    QThreadPool::globalInstance()->waitForDone();
    return collected;
}

void PCALimitsNodeTest::ports()
{
    PCALimitsNode limits;
    // The leading 1 and 2 are the prefixes Qt's SLOT and SIGNAL macros put on signatures.
    QCOMPARE(limits.inputs(), (QStringList{"1inputModel(Matrix)", "1inputData(Matrix)"}));
    QCOMPARE(limits.outputs(), (QStringList{"2outputModel(Matrix)", "2outputData(Matrix)"}));
    // Collects "name=value" for each named property across all port groups in order, skipping
    // properties without a name.
    QStringList parameters;
    for (const libsgraph::PortGroup &group : limits.portGroups())
        for (const QVariantMap &property : group.properties)
            if (!property.value("name").toString().isEmpty())
                parameters << property.value("name").toString() + "=" + property.value("value").toString();
    // The defaults a fresh node offers: five components, two confidence levels, classic method and
    // classic estimation.
    QCOMPARE(parameters,
             (QStringList{"components=5", "confidence=0.95, 0.99", "method=classic", "estimation=classic"}));
    PCADiagnosticsNode diagnostics;
    QCOMPARE(diagnostics.outputs(), QStringList{"2output(Matrix)"});
}

void PCALimitsNodeTest::fitsOnTheTrainingSpectra_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("components");
    // Each row sets a method and a component count different from the default of five.
    QTest::newRow("classic, 2 components") << "classic" << 2;
    QTest::newRow("data-driven, 3 components") << "data-driven" << 3;
}

void PCALimitsNodeTest::fitsOnTheTrainingSpectra()
{
    QFETCH(QString, method);
    QFETCH(int, components);
    PCALimitsNode node;
    // Parameters arrive through valueChanged, the way a host passes edited values.
    node.valueChanged("components", components);
    node.valueChanged("method", method);
    const auto result = run(node, m_loadings, m_scored);
    // A successful fit emits neither info nor error.
    QCOMPARE(result->messages, QStringList());
    const Matrix model = result->outputs.value("outputModel"), judged = result->outputs.value("outputData");
    QVERIFY(model && judged);

    // The model is the loadings, with the limits in its header.
    QCOMPARE(model->samples(), m_loadings->samples());
    // The fitted limits travel in the model header under "diagnostics", alongside the loadings
    // themselves.
    const QVariantMap diagnostics = model->header().value("diagnostics").toMap();
    QCOMPARE(diagnostics.value("components").toInt(), components);
    QCOMPARE(diagnostics.value("samples").toInt(), 60);
    QCOMPARE(diagnostics.value("method").toString(), method);
    // One mean per wavelength of the training spectra: 25.
    QCOMPARE(diagnostics.value("mean").toList().size(), 25);

    // The judged data: the scored data with T2, Q and flag added; the mean of
    // T² is A (n - 1) / n on the training spectra.
    QCOMPARE(judged->metadata().keys().mid(0, 6),
             (QStringList{"name", "PC1_score", "PC2_score", "PC3_score", "PC4_score", "PC5_score"}));
    // After the input's name and five score columns come T2, Q and flag in this order, which makes
    // column 8 the flag read below.
    QCOMPARE(judged->metadata().keys().mid(6), (QStringList{"T2", "Q", "flag"}));
    // Averages T2 over the 60 training spectra; the expected value is components × 59 / 60, for
    // example 1.9667 with 2 components and 2.95 with 3.
    double mean = 0;
    for (double t2 : metadataColumn(judged, "T2"))
        mean += t2 / 60;
    QVERIFY2(std::abs(mean - components * 59.0 / 60.0) < 1e-4, qPrintable(QString::number(mean)));
    // Column 8 is "flag"; classic flags are empty, T2, Q or T2+Q, while data-driven ones are
    // regular, extreme or outlier.
    const QString firstFlag = judged->metadata().cell(0, 8).toString();
    QVERIFY(method == "classic" ? QStringList({"", "T2", "Q", "T2+Q"}).contains(firstFlag)
                                : QStringList({"regular", "extreme", "outlier"}).contains(firstFlag));

    // Cached: a second run finds both.
    const QStringList stored = cacheFiles();
    // A fresh node with the same parameters and inputs must find both results in the cache: no new
    // file appears and the judged data is the stored one.
    PCALimitsNode again;
    again.valueChanged("components", components);
    again.valueChanged("method", method);
    const auto second = run(again, m_loadings, m_scored);
    QCOMPARE(cacheFiles(), stored);
    QCOMPARE(second->outputs.value("outputData")->metadataFileName(), judged->metadataFileName());
}

void PCALimitsNodeTest::diagnosticsOfTheTrainingSpectraAreTheSame()
{
    // Fits with default parameters, so the model header carries the limits the diagnostics node
    // reads.
    PCALimitsNode limits;
    const auto fitted = run(limits, m_loadings, m_scored);
    const Matrix model = fitted->outputs.value("outputModel");
    PCADiagnosticsNode diagnostics;
    // Judging the training spectra again against the fitted model must give T2 and Q equal to
    // those of the fit itself.
    const auto judged = run(diagnostics, model, m_scored);
    QCOMPARE(judged->messages, QStringList());
    const Matrix output = judged->outputs.value("output");
    QVERIFY(output);
    QCOMPARE(metadataColumn(output, "T2"), metadataColumn(fitted->outputs.value("outputData"), "T2"));
    QCOMPARE(metadataColumn(output, "Q"), metadataColumn(fitted->outputs.value("outputData"), "Q"));
}

void PCALimitsNodeTest::judgedSpectraShareTheirData_data()
{
    QTest::addColumn<QString>("parent"); // of the user's spectra; empty: beside the test's other files
    // An empty parent places the user's spectra in m_dir, on the same file system as the cache.
    QTest::newRow("same file system") << QString();
    // No second name across file systems: copied.
    QTest::newRow("another file system") << QStringLiteral("/dev/shm");
}

void PCALimitsNodeTest::judgedSpectraShareTheirData()
{
    QFETCH(QString, parent);
    // Inode numbers are per file system: with the device, a file's identity.
    auto inode = [](const QString &file) {
        struct stat info;
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? std::make_pair(info.st_dev, info.st_ino)
                                                                       : std::make_pair(dev_t(0), ino_t(0));
    };
    std::unique_ptr<QTemporaryDir> userDir;
    // Runs only for a parent given in the data row; when that parent shares the cache directory's
    // device there is no second file system, and the test is skipped.
    if (!parent.isEmpty()) {
        if (QStorageInfo(parent).device() == QStorageInfo(m_cacheDir->path()).device())
            QSKIP("no second file system here");
        // QTemporaryDir replaces the trailing XXXXXX with random characters and removes the
        // directory when destroyed.
        userDir = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/limits-XXXXXX"));
        QVERIFY(userDir->isValid());
    }
    PCALimitsNode limits;
    const auto fitted = run(limits, m_loadings, m_scored);
    const Matrix judged = fitted->outputs.value("outputData");
    // The judged training data must use the scored data's own file: equal device and inode mean
    // one file under one or two names.
    QCOMPARE(inode(judged->dataFileName()), inode(m_scored->dataFileName()));

    // The user's own spectra: a second name of their file, which the result
    // holds read-only, so that nothing written through it changes them.
    const Matrix own = makeSpectra(userDir ? userDir->filePath("own") : QStringLiteral("own"), 60, 25, 1);
    // Keeps the raw bytes of the user's file to prove at the end that nothing changed them.
    QFile ownFile(own->dataFileName());
    QVERIFY(ownFile.open(QIODevice::ReadOnly));
    const QByteArray before = ownFile.readAll();
    PCADiagnosticsNode diagnostics;
    // Same size and seed as the training spectra, judged against the fitted model, so the
    // diagnostics run succeeds on them.
    const auto judgedOwn = run(diagnostics, fitted->outputs.value("outputModel"), own);
    const Matrix output = judgedOwn->outputs.value("output");
    QVERIFY(output);
    // On one file system the output shares the user's file; across file systems it holds a copy
    // with a different identity.
    QCOMPARE(inode(output->dataFileName()) == inode(own->dataFileName()), parent.isEmpty());
    // Maps all 60 × 25 floats of both datasets from the first row; the values agree whether the
    // data is shared or copied.
    const ScopedMapping a(own, 0, 0, 60 * 25), b(output, 0, 0, 60 * 25);
    QVERIFY(std::equal(a.data(), a.data() + 60 * 25, b.data()));
    if (parent.isEmpty()) {
        // Writing a row of zeros through the shared output must throw, since the result holds the
        // user's file read-only.
        const std::vector<float> zeros(25, 0.0f);
        QVERIFY_EXCEPTION_THROWN(output->writeRows(0, 1, zeros.data()), std::runtime_error);
    }
    // Rereads the user's file from the start and compares it with the bytes read before the run.
    QVERIFY(ownFile.seek(0));
    QCOMPARE(ownFile.readAll(), before);
}

void PCALimitsNodeTest::tablesBeyondTheBudgetAreAnnounced_data()
{
    QTest::addColumn<QString>("budget");
    QTest::addColumn<bool>("announced");
    // A budget of 16M lies below the judged table's size; 4G lies above it.
    QTest::newRow("tables beyond the budget") << "16M" << true;
    QTest::newRow("within it") << "4G" << false;
}

void PCALimitsNodeTest::tablesBeyondTheBudgetAreAnnounced()
{
    QFETCH(QString, budget);
    QFETCH(bool, announced);
    // Enough spectra for a judged table of some 20 MB, beside the scored one.
    trainPca(makeSpectra("many", 120000, 4, 3));
    MemoryBudget bound{*MemoryBudget::parse(budget)};
    // Binds the parsed budget for this test only, overriding whatever the settings would give.
    m_container.bind<MemoryBudget>(&bound);
    // Unbinds on every exit from the function, including the early return of a failed check, so
    // later tests take the budget from the setting again.
    struct Unbind
    {
        DIContainer &container;
        ~Unbind() { container.bind<MemoryBudget>(nullptr); } // the setting says again
    } unbind{m_container};
    PCALimitsNode limits;
    const auto fitted = run(limits, m_loadings, m_scored);
    QVERIFY(fitted->outputs.value("outputData"));
    // Keeps only the messages about the judged table's size; the "info " or "error " prefix stays
    // in front.
    const QStringList told = fitted->messages.filter("judged spectra needs about");
    QCOMPARE(told.size(), announced ? 1 : 0);
    // The announcement states the budget from "16M" as 16 MB and says both tables are held whole.
    if (announced)
        QVERIFY2(told.first().contains("more than the budget of 16 MB; both are held whole"), qPrintable(told.first()));
}

void PCALimitsNodeTest::badParametersAndInputs_data()
{
    QTest::addColumn<QString>("node"); // limits or diagnostics
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("inputs"); // "training", "plain model", "shifted"
    QTest::addColumn<QString>("message");
    // Each row names the node, a parameter to set (an empty key sets none), the inputs, and a part
    // of the single expected error.
    QTest::newRow("levels that are no levels") << "limits" << "confidence" << "95%" << "training"
                                               << "\"95%\" is not a list of confidence levels";
    // 1 is refused as a confidence level, so "0.95, 1" fails as a whole list.
    QTest::newRow("a level of 1") << "limits" << "confidence" << "0.95, 1" << "training" << "is not a list";
    QTest::newRow("unknown method") << "limits" << "method" << "bootstrap" << "training"
                                    << "\"bootstrap\" is not a kind of limits";
    // Scored data lacks the eigenvalue metadata a loadings dataset carries.
    QTest::newRow("not a PCA model") << "limits" << "" << "" << "spectra as model" << "it has no 'eigenvalue' metadata";
    // Ten spectra on an axis shifted by 1.0, so their wavelengths differ from the model's.
    QTest::newRow("other wavelengths") << "limits" << "" << "" << "shifted" << "wavelengths do not match";
    // Plain PCA loadings have no limits in their header until the limits node has fitted them.
    QTest::newRow("model without limits") << "diagnostics" << "" << "" << "training" << "carries no limits";
}

void PCALimitsNodeTest::badParametersAndInputs()
{
    QFETCH(QString, node);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, inputs);
    QFETCH(QString, message);
    // Defaults to the training loadings and scored data; only the two named input cases replace
    // one of them.
    Matrix model = m_loadings, data = m_scored;
    if (inputs == "spectra as model")
        model = m_scored;
    if (inputs == "shifted")
        data = makeSpectra("shifted", 10, 25, 2, 1.0f);
    // Snapshots the cache listing to prove that a refused run stores nothing.
    const QStringList before = cacheFiles();
    std::shared_ptr<Collected> result;
    if (node == "limits") {
        PCALimitsNode limits;
        if (!key.isEmpty())
            limits.valueChanged(key, value);
        result = run(limits, model, data);
    } else {
        PCADiagnosticsNode diagnostics;
        result = run(diagnostics, model, data);
    }
    // Exactly one message: the error, with no info before it.
    QCOMPARE(result->messages.size(), 1);
    QVERIFY2(result->messages.first().startsWith("error Error in PCA ") && result->messages.first().contains(message),
             qPrintable(result->messages.first()));
    // A refused run emits no output on any port.
    QVERIFY(result->outputs.isEmpty());
    QCOMPARE(cacheFiles(), before);
}

QTEST_GUILESS_MAIN(PCALimitsNodeTest)
#include "pcalimitsnodetest.moc"
