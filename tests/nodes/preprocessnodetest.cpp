// SPDX-License-Identifier: BSD-3-Clause
// The Preprocess and Apply Preprocessing nodes: what the first fits is what
// the second re-applies, both go through the cache, and spectra the chain
// cannot treat or may not be given end with a message and no results.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "datasetvalues.h"
#include "framework/settings.h"
#include "nodes/applypreprocessingnode.h"
#include "nodes/preprocessnode.h"
#include "preprocessing/preprocessingchain.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace {

// Shared by the test and the node's signal handlers: the handlers run on whatever thread emits, so
// every write takes the mutex, and the shared pointer keeps it alive after the node it watched is
// gone.
struct Collected
{
    std::mutex mutex;
    QStringList messages;
    // Each matrix a node emitted, keyed by the port name; an empty map means the node gave no
    // results.
    QMap<QString, Matrix> outputs;
};

} // namespace

class PreprocessNodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    // Waits for pool work, so no task a node queued still runs when the next init replaces the
    // settings, cache and directories it may use.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void ports();
    void fitsTreatsAndKeepsTheFit();
    void applyReproducesTheTraining();
    void refusals_data();
    void refusals();
    void unscaledWavelengthsAreReported();

private:
    Matrix makeSpectra(const QString &name, quint64 n, quint64 d, unsigned seed, float shift = 0);
    std::shared_ptr<Collected> preprocess(const QString &chain, const Matrix &input);
    std::shared_ptr<Collected> apply(const Matrix &model, const Matrix &data);
    std::shared_ptr<Collected> watch(libsgraph::Node &node);
    QStringList cacheFiles() const { return QDir(m_cacheDir->path()).entryList({"*.qvi"}, QDir::Files); }

    // m_cacheDir receives the cached results that cacheFiles counts; m_dir holds the settings file
    // and the spectra the tests write.
    std::unique_ptr<QTemporaryDir> m_cacheDir, m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    DIContainer m_container;
    Matrix m_training;
};

void PreprocessNodeTest::init()
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath("settings.ini"), QSettings::IniFormat);
    // The cache directory goes into the settings first, so cached results land in m_cacheDir,
    // where cacheFiles can count them.
    m_settings->setValue("Cache/directory/Basic/value", m_cacheDir->path());
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    // Rebuilt before every test, so a test that alters these spectra leaves the next one
    // unaffected.
    m_training = makeSpectra("train", 40, 30, 1);
}

// Writes n spectra over d wavelengths, each an offset plus a scaled Gaussian band centred on index
// 15 with width 5, plus small noise; at i = 10 the band is exp(-1), about 0.37.
Matrix PreprocessNodeTest::makeSpectra(const QString &name, quint64 n, quint64 d, unsigned seed, float shift)
{
    Matrix m(m_dir->filePath(name), DataFile::ReadWrite);
    m->setWavelengths(d);
    m->setSamples(n);
    for (quint64 i = 0; i < d; ++i)
        m->calibration()[i] = float(1000 + 4 * i) + shift;
    std::mt19937 random(seed);
    std::normal_distribution<float> noise;
    for (quint64 r = 0; r < n; ++r) {
        // Scatter: an offset and a gain on a common band.
        const float offset = noise(random), gain = 1.5f + 0.3f * noise(random);
        const ScopedMapping row(m, 0, r);
        for (quint64 i = 0; i < d; ++i)
            row[i] = offset + gain * std::exp(-std::pow((float(i) - 15) / 5, 2)) + 0.01f * noise(random);
        // Rows are named from s0, so row 3 is "s3".
        m->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r);
    }
    m->save();
    return m;
}

// Binds the container, so the node can reach the Settings and MatrixCache bound in init, and
// records each error or info line with its kind in front, the form the tests compare.
std::shared_ptr<Collected> PreprocessNodeTest::watch(libsgraph::Node &node)
{
    auto collected = std::make_shared<Collected>();
    node.setDependencyInjector(&m_container);
    auto add = [collected](const QString &text) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->messages << text;
    };
    connect(&node, &libsgraph::Node::error, this, [add](QString text) { add("error " + text); }, Qt::DirectConnection);
    connect(&node, &libsgraph::Node::info, this, [add](QString text) { add("info " + text); }, Qt::DirectConnection);
    return collected;
}

std::shared_ptr<Collected> PreprocessNodeTest::preprocess(const QString &chain, const Matrix &input)
{
    PreprocessNode node;
    // The chain is set before the input arrives, so the computation uses this text.
    node.valueChanged("chain", chain);
    auto collected = watch(node);
    // Yields one slot per port, which stores the emitted matrix under that port's name.
    auto keep = [collected](const QString &port) {
        return [collected, port](Matrix m) {
            std::lock_guard<std::mutex> lock(collected->mutex);
            collected->outputs.insert(port, m);
        };
    };
    connect(&node, &PreprocessNode::outputData, this, keep("outputData"), Qt::DirectConnection);
    connect(&node, &PreprocessNode::outputPreprocessing, this, keep("outputPreprocessing"), Qt::DirectConnection);
    node.computationStarted();
    node.input(input);
    // The node is local and dies on return, so everything must reach collected before this wait
    // ends.
    QThreadPool::globalInstance()->waitForDone();
    return collected;
}

std::shared_ptr<Collected> PreprocessNodeTest::apply(const Matrix &model, const Matrix &data)
{
    ApplyPreprocessingNode node;
    auto collected = watch(node);
    connect(&node, &ApplyPreprocessingNode::output, this, [collected](Matrix m) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->outputs.insert("output", m);
    }, Qt::DirectConnection);
    node.computationStarted();
    // Model first, then data; the node's result arrives through output.
    node.inputModel(model);
    node.inputData(data);
    QThreadPool::globalInstance()->waitForDone();
    return collected;
}

void PreprocessNodeTest::ports()
{
    PreprocessNode preprocess;
    // Qt's method-signature codes: 1 marks a slot, used for inputs, and 2 a signal, used for
    // outputs.
    QCOMPARE(preprocess.inputs(), QStringList{"1input(Matrix)"});
    QCOMPARE(preprocess.outputs(), (QStringList{"2outputData(Matrix)", "2outputPreprocessing(Matrix)"}));
    ApplyPreprocessingNode apply;
    QCOMPARE(apply.inputs(), (QStringList{"1inputModel(Matrix)", "1inputData(Matrix)"}));
    QCOMPARE(apply.outputs(), QStringList{"2output(Matrix)"});
}

void PreprocessNodeTest::fitsTreatsAndKeepsTheFit()
{
    // On the axis 1000 + 4i, the range keeps indices 3 to 25, that is 1012 to 1100.
    const QString text = "range:1010-1100,msc,sg:5:2:1,autoscale";
    const auto result = preprocess(text, m_training);
    QCOMPARE(result->messages, QStringList());
    const Matrix data = result->outputs.value("outputData"), fitted = result->outputs.value("outputPreprocessing");
    QVERIFY(data && fitted);

    // The same chain fitted and applied in memory gives the same numbers.
    PreprocessingChain chain = PreprocessingChain::parse(text);
    chain.setInputAxis(std::vector<double>(m_training->calibration(), m_training->calibration() + 30));
    const std::vector<float> input = allIntensities(m_training);
    // The feeder hands the whole 40 x 30 block to the fit in one call.
    chain.fit([&](const std::function<void(const float *, quint64, quint64)> &take) { take(input.data(), 40, 0); });
    const quint64 width = chain.outputAxis().size();
    // Indices 3 through 25 inclusive give 25 - 3 + 1 = 23 wavelengths.
    QCOMPARE(width, quint64(23)); // 1012 ... 1100
    std::vector<float> expected(40 * width);
    chain.apply(input.data(), 40, expected.data());
    QCOMPARE(data->samples(), quint64(40));
    QCOMPARE(data->wavelengths(), width);
    QCOMPARE(allIntensities(data), expected);
    QCOMPARE(double(data->calibration()[0]), 1012.0);
    // The sample names pass through the treatment unchanged.
    QCOMPARE(data->metadata().cell(3, 0).toString(), QStringLiteral("s3"));

    // The fit: no spectra on the input's wavelengths, the record in the header.
    QCOMPARE(fitted->samples(), quint64(0));
    // The fit keeps the input's 30-wavelength axis, the axis that apply later checks new data
    // against.
    QCOMPARE(fitted->wavelengths(), quint64(30));
    const QVariantMap record = fitted->header().value("preprocessing").toMap();
    QCOMPARE(record.value("chain").toString(), text);
    // Step 1 is msc; its stored reference has 23 values because it was fitted after the range cut.
    QCOMPARE(record.value("steps").toList().at(1).toMap().value("reference").toList().size(), 23);

    // Cached under the chain: the same chain finds both, another one adds two.
    const QStringList stored = cacheFiles();
    const auto again = preprocess(text, m_training);
    QCOMPARE(cacheFiles(), stored);
    // A repeated chain is served from the cache, so it names the same stored file.
    QCOMPARE(again->outputs.value("outputData")->metadataFileName(), data->metadataFileName());
    // A new chain stores both its treated data and its fit.
    preprocess("snv", m_training);
    QCOMPARE(cacheFiles().size(), stored.size() + 2);
}

void PreprocessNodeTest::applyReproducesTheTraining()
{
    const auto fitted = preprocess("msc,detrend:1,pareto", m_training);
    const Matrix treated = fitted->outputs.value("outputData");
    QVERIFY(treated);
    const auto applied = apply(fitted->outputs.value("outputPreprocessing"), m_training);
    QCOMPARE(applied->messages, QStringList());
    const Matrix output = applied->outputs.value("output");
    QVERIFY(output);
    // The stored fit applied to its own training data gives the fitted run's numbers exactly.
    QCOMPARE(allIntensities(output), allIntensities(treated));
    QCOMPARE(output->metadata().keys(), QStringList{"name"});

    // New spectra are treated with the training's reference, not their own.
    const Matrix fresh = makeSpectra("fresh", 5, 30, 9);
    const Matrix freshOut = apply(fitted->outputs.value("outputPreprocessing"), fresh)->outputs.value("output");
    QVERIFY(freshOut);
    PreprocessingChain chain =
        PreprocessingChain::fromVariant(fitted->outputs.value("outputPreprocessing")->header().value("preprocessing"));
    const std::vector<float> input = allIntensities(fresh);
    std::vector<float> expected(input.size());
    chain.apply(input.data(), 5, expected.data());
    QCOMPARE(allIntensities(freshOut), expected);
}

void PreprocessNodeTest::refusals_data()
{
    QTest::addColumn<QString>("node"); // preprocess or apply
    QTest::addColumn<QString>("chain");
    // Chooses the data: the training spectra, a variant of them, or new spectra.
    QTest::addColumn<QString>("inputs");
    // A piece of text the single error line must contain.
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown step") << "preprocess" << "snv,smooth:3" << "training" << "\"smooth:3\"";
    QTest::newRow("flat spectrum in snv") << "preprocess" << "snv" << "flat spectrum"
                                          << "spectrum 4 (s3) can not be preprocessed";
    // A 41-point window is wider than the 30 wavelengths.
    QTest::newRow("window wider than the spectra") << "preprocess" << "sg:41:2:0" << "training" << "41";
    // An empty chain leaves the model as the raw training matrix, whose header has no
    // preprocessing record.
    QTest::newRow("no preprocessing in the model") << "apply" << "" << "training" << "carries no preprocessing";
    QTest::newRow("record naming an unknown step") << "apply" << "snv" << "unknown step in record" << "\"wavelet\"";
    // Same count, but the axis starts at 1000.5 rather than 1000.
    QTest::newRow("other wavelengths") << "apply" << "snv" << "shifted" << "do not match";
    // 20 wavelengths against the model's 30.
    QTest::newRow("fewer wavelengths") << "apply" << "snv" << "narrow" << "starts from 30 wavelengths";
}

void PreprocessNodeTest::refusals()
{
    QFETCH(QString, node);
    QFETCH(QString, chain);
    QFETCH(QString, inputs);
    QFETCH(QString, message);
    Matrix data = m_training;
    if (inputs == "flat spectrum") {
        const ScopedMapping row(data, 0, 3);
        // Only m_training is altered, and init rebuilds it for the next row.
        std::fill(row.data(), row.data() + 30, 2.0f);
    }
    if (inputs == "shifted")
        data = makeSpectra("shifted", 5, 30, 2, 0.5f);
    if (inputs == "narrow")
        data = makeSpectra("narrow", 5, 20, 2);
    Matrix model = m_training;
    // Apply cases with a chain fit it first, so the refusal comes from the data or the record, not
    // from a missing fit.
    if (node == "apply" && !chain.isEmpty()) {
        model = preprocess(chain, m_training)->outputs.value("outputPreprocessing");
        QVERIFY(model);
        if (inputs == "unknown step in record") {
            // As a newer version might write it.
            Matrix copy(m_dir->filePath("newer"), DataFile::ReadWrite);
            // The copy keeps the model's 30 wavelengths and holds no spectra, like a real fit.
            copy->setWavelengths(30);
            std::copy(model->calibration(), model->calibration() + 30, copy->calibration());
            QVariantMap record = model->header().value("preprocessing").toMap();
            record["chain"] = "snv,wavelet";
            copy->headerValue("preprocessing") = record;
            model = copy;
        }
    }
    // Listed after any model fit, so the final comparison covers only the refused call.
    const QStringList before = cacheFiles();
    const auto result = node == "preprocess" ? preprocess(chain, data) : apply(model, data);
    // A refusal gives one error, no outputs and no new cache files.
    QCOMPARE(result->messages.size(), 1);
    QVERIFY2(result->messages.first().startsWith("error Error in ") && result->messages.first().contains(message),
             qPrintable(result->messages.first()));
    QVERIFY(result->outputs.isEmpty());
    QCOMPARE(cacheFiles(), before);
}

void PreprocessNodeTest::unscaledWavelengthsAreReported()
{
    // Wavelength 7 is the same in every spectrum.
    for (quint64 r = 0; r < m_training->samples(); ++r) {
        const ScopedMapping row(m_training, 0, r);
        row[7] = 1.0f;
    }
    const auto result = preprocess("autoscale", m_training);
    QCOMPARE(result->messages, QStringList{"info 1 wavelength(s) have no spread in the training spectra and are "
                                           "left unscaled."});
    const Matrix data = result->outputs.value("outputData");
    QVERIFY(data);
    const ScopedMapping row(data, 0, 5);
    // Centred on its training mean, and not divided by a spread of zero.
    QCOMPARE(row[7] + 1.0f, 1.0f);
}

// Runs the test with a core application and no GUI.
QTEST_GUILESS_MAIN(PreprocessNodeTest)
#include "preprocessnodetest.moc"
