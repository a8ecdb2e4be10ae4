// SPDX-License-Identifier: BSD-3-Clause
// The analyses through the engine's library interface, as a front end calls
// them: an options record in, checked once; a result out, with the datasets,
// the summary, the text and the figures both front ends use; written into an
// output folder that a second write leaves alone.

#include "engine/inputerror.h"
#include "engine/noderesults.h"
#include "engine/outputfolder.h"
#include "engine/pcaanalysis.h"
#include "engine/plsanalysis.h"
#include "engine/plsdaanalysis.h"
#include "engine/predictanalysis.h"
#include "engine/preprocessanalysis.h"
#include "engine/recipe.h"
#include "engine/simcaanalysis.h"

#include "data/metadatatable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using Construct = std::function<void()>;
using Change = std::function<void(Engine::PcaOptions &)>;
Q_DECLARE_METATYPE(Construct)
Q_DECLARE_METATYPE(Change)

class AnalysesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init() { QLocale::setDefault(QLocale::c()); }
    void optionsAreCheckedOnce_data();
    void optionsAreCheckedOnce();
    void pcaGivesEveryPart();
    void writingTwiceRewritesNothing();
    void predictFollowsTheModel();
    void simcaCountsWhatEachClassAccepts();
    void plsValidatesEverySize();
    void assignmentsCountedByHand();
    void inputFaultsNameTheFile_data();
    void inputFaultsNameTheFile();
    void nodeResultsAreTheAnalysesResults();
    void aRunEndsWhenEveryOutputIsDelivered();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    Engine::PcaOptions pcaOptions() const;
    std::unique_ptr<Session> session() const;

    QTemporaryDir m_dir;
    QString m_examples = QStringLiteral(CHEMTK_EXAMPLES);
};

void AnalysesTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Settings and the cache of the user who runs the tests stay untouched.
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", path("config").toUtf8());
    qputenv("CHEMTK_PLUGIN", CHEMTK_PLUGIN_PATH);
}

std::unique_ptr<Session> AnalysesTest::session() const
{
    CommonOptions options;
    options.cacheDirectory = path("cache");
    options.quiet = true;
    auto session = std::make_unique<Session>(options);
    session->loadPlugin();
    return session;
}

Engine::PcaOptions AnalysesTest::pcaOptions() const
{
    Engine::PcaOptions options;
    options.input.path = m_examples + "/spectra.csv";
    options.components = 4;
    options.contributions = QStringLiteral("flagged");
    options.validation.folds = 5;
    options.validation.maxComponents = 8;
    options.figures.colorBy = QStringLiteral("group");
    return options;
}

// Every record refuses what a window's panel could give it as well as a
// command line, with the message users know; nothing runs.
void AnalysesTest::optionsAreCheckedOnce_data()
{
    QTest::addColumn<Construct>("construct");
    QTest::addColumn<QString>("message");
    auto pca = [this](const Change &change) {
        return Construct([this, change] {
            Engine::PcaOptions options = pcaOptions();
            change(options);
            Engine::PcaAnalysis analysis(options);
        });
    };
    QTest::newRow("components") << pca([](auto &o) { o.components = 0; })
                                << "--components takes a whole number from 1 to 100";
    QTest::newRow("confidence") << pca([](auto &o) { o.limits.confidence = "1.5"; })
                                << "--confidence takes levels between 0 and 1, such as 0.95,0.99";
    QTest::newRow("method") << pca([](auto &o) { o.limits.method = "bootstrap"; })
                            << "--limits takes classic, data-driven, robust or none";
    QTest::newRow("contributions without limits")
        << pca([](auto &o) { o.limits.method = "none"; })
        << "--contributions are read against the limits: leave out --limits none";
    QTest::newRow("limits for all without limits") << pca([](auto &o) {
        o.contributions.clear();
        o.limits.method = "none";
        o.limitsForAll = true;
    }) << "--limits-for all fits limits for every number of components: leave out --limits none";
    QTest::newRow("one fold") << pca([](auto &o) { o.validation.folds = 1; })
                              << "--validate takes the number of folds, from 2 to 1000000, e.g. 10";
    QTest::newRow("split")
        << pca([](auto &o) { o.validation.split = "halves"; })
        << "--folds takes venetian, contiguous or random:SEED (SEED a whole number from 0 to "
           "2147483647)";
    QTest::newRow("pcs") << pca([](auto &o) {
        o.figures.pcs = {2, 2};
    }) << "--pcs takes two different components, e.g. 1,3";
    QTest::newRow("chain") << pca([](auto &o) { o.chain = QString("snv,sg:4:2:1"); })
                           << "--preprocess: \"sg:4:2:1\": the window must be odd";
    QTest::newRow("alpha") << Construct([] {
        Engine::SimcaTrainOptions options;
        options.alpha = 0.7;
        Engine::SimcaTrainAnalysis analysis(options);
    }) << "--alpha takes a significance above 0 and below 0.5, e.g. 0.05";
    QTest::newRow("estimation") << Construct([] {
        Engine::SimcaTrainOptions options;
        options.estimation = "median";
        Engine::SimcaTrainAnalysis analysis(options);
    }) << "--estimation takes classic or robust";
    QTest::newRow("responses twice") << Construct([] {
        Engine::PlsOptions options;
        options.responses = QStringList{"fat", "fat"};
        Engine::PlsAnalysis analysis(options);
    }) << "--y takes the response columns, each once, e.g. octane or moisture,protein";
    QTest::newRow("preprocess output") << Construct([] {
        Engine::PreprocessOptions options;
        options.chain = "snv";
        options.out = "treated.txt";
        Engine::PreprocessAnalysis analysis(options);
    }) << "--out names a .csv or a .qvi file";
    QTest::newRow("picture size") << Construct([] {
        Engine::WriteOptions options;
        options.style.size = QSize(150, 100);
        options.check();
    }) << "--size takes WIDTHxHEIGHT in points, from 200x150 to 10000x10000, e.g. 1200x800";
}

void AnalysesTest::optionsAreCheckedOnce()
{
    QFETCH(Construct, construct);
    QFETCH(QString, message);
    try {
        construct();
        QFAIL("the options were taken");
    } catch (const Engine::OptionError &e) {
        QCOMPARE(QString::fromUtf8(e.what()).left(message.size()), message);
    }
}

// One call gives the model, the judged spectra, the contributions, the
// validation, the summary that summary.json holds and the figures.
void AnalysesTest::pcaGivesEveryPart()
{
    const std::unique_ptr<Session> s = session();
    const Engine::PcaResult result = Engine::PcaAnalysis(pcaOptions()).run(*s);
    QCOMPARE(result.loadings->wavelengths(), quint64(150));
    QCOMPARE(result.judged->samples(), quint64(300));
    for (const char *column : {"PC4_score", "T2", "Q", "flag"})
        QVERIFY2(result.judged->metadata().hasColumn(column), column);
    QVERIFY(result.limits);
    QCOMPARE(result.limits->components, 4);
    QVERIFY(result.contributions);
    QVERIFY(result.validation);

    const QJsonObject summary = result.summary();
    QCOMPARE(summary.value("components").toArray().size(), 150);
    QCOMPARE(summary.value("limits").toObject().value("components").toInt(), 4);
    QCOMPARE(summary.value("validation").toObject().value("by_components").toArray().size(), 8);
    QVERIFY(summary.value("preprocessing").isNull());
    // The flagged spectra of the summary are those the judged table flags.
    int flagged = 0;
    const int flag = result.judged->metadata().keys().indexOf("flag");
    for (quint64 r = 0; r < result.judged->samples(); ++r) {
        const QString value = result.judged->metadata().cell(int(r), flag).toString();
        flagged += !value.isEmpty() && value != QLatin1String("regular");
    }
    QCOMPARE(summary.value("flagged").toArray().size(), flagged);
    QVERIFY(flagged > 0);

    QStringList names;
    for (const Engine::FigureItem &item : result.figures())
        names << item.name;
    QCOMPARE(names, QStringList({"Score plot", "Loadings", "Scree", "Influence", "Contributions",
                                 "Validation"}));
    const QString text = result.text();
    QVERIFY2(text.startsWith("component     eigenvalue"), qPrintable(text));
    QVERIFY(text.contains("Outlier limits (4 components, trained on 300 spectra)"));
    QVERIFY(text.contains("Suggested: "));
}

// The output folder writes each file once: a second write of the same
// result (a run served from the cache) leaves every file as it was, and the
// figures are written only with plots.
void AnalysesTest::writingTwiceRewritesNothing()
{
    const std::unique_ptr<Session> s = session();
    Engine::PcaOptions options = pcaOptions();
    options.figures.plots = true;
    const Engine::PcaAnalysis analysis(options);
    const Engine::PcaResult result = analysis.run(*s);
    Engine::WriteOptions writing;
    writing.folder = path("pca");
    QHash<QString, qint64> times;
    for (int round = 0; round < 2; ++round) {
        Engine::OutputFolder folder(writing);
        for (const QString &input : analysis.inputs())
            folder.addInput(input);
        folder.check(analysis.files());
        result.write(folder);
        folder.commit();
        for (const QString &name : analysis.files()) {
            const QFileInfo file(path("pca/" + name));
            QVERIFY2(file.exists(), qPrintable(name));
            if (round == 0)
                times.insert(name, file.lastModified().toMSecsSinceEpoch());
            else
                QVERIFY2(times.value(name) == file.lastModified().toMSecsSinceEpoch(),
                         qPrintable(name + " rewritten"));
        }
    }
    // Without plots, the pictures of the earlier run go.
    options.figures.plots = false;
    Engine::OutputFolder folder(writing);
    Engine::PcaAnalysis(options).run(*s).write(folder);
    folder.commit();
    QVERIFY(!QFileInfo::exists(path("pca/scores.png")));
    QVERIFY(!QFileInfo::exists(path("pca/validation.svg")));
    QVERIFY(QFileInfo::exists(path("pca/validation.csv")));
}

// predict reads the model's kind: a PCA model judges the new spectra by its
// limits; a PLS model predicts its response, with RMSEP where the new spectra
// carry it; class models say which classes accept each.
void AnalysesTest::predictFollowsTheModel()
{
    const std::unique_ptr<Session> s = session();
    Engine::WriteOptions writing;
    writing.folder = path("model");
    {
        Engine::OutputFolder folder(writing);
        Engine::PcaAnalysis(pcaOptions()).run(*s).write(folder);
        folder.commit();
    }
    Engine::PredictOptions options;
    options.model = path("model/loadings.qvi");
    options.data.path = m_examples + "/new_spectra.csv";
    options.components = 3;
    const std::unique_ptr<Engine::FolderResult> pca = Engine::PredictAnalysis(options).run(*s);
    const auto *projected = dynamic_cast<const Engine::PcaPredictionResult *>(pca.get());
    QVERIFY(projected);
    QVERIFY(projected->judged);
    QVERIFY(projected->judged->metadata().hasColumn("PC3_score"));
    QVERIFY(!projected->judged->metadata().hasColumn("PC4_score"));
    QCOMPARE(pca->summary().value("limits").toObject().value("new_spectra").toBool(), true);

    Engine::PlsOptions pls;
    pls.input.path = m_examples + "/calibration.csv";
    pls.responses = QStringList{"moisture"};
    pls.components = 3;
    writing.folder = path("pls");
    {
        Engine::OutputFolder folder(writing);
        Engine::PlsAnalysis(pls).run(*s).write(folder);
        folder.commit();
    }
    options.model = path("pls/model.qvi");
    options.data.path = m_examples + "/calibration_test.csv";
    const std::unique_ptr<Engine::FolderResult> predicted =
        Engine::PredictAnalysis(options).run(*s);
    const auto *response = dynamic_cast<const Engine::PlsPredictionResult *>(predicted.get());
    QVERIFY(response);
    const QJsonObject statistics = response->statistics().value("moisture").toObject();
    QVERIFY(statistics.value("rmsep").toDouble() > 0);
    QCOMPARE(statistics.value("spectra").toInt(), int(response->predicted->samples()));
    QVERIFY(response->text().startsWith("Predicted moisture of"));

    Engine::SimcaTrainOptions simca;
    simca.input.path = m_examples + "/spectra.csv";
    simca.classColumn = QStringLiteral("group");
    writing.folder = path("simca");
    {
        Engine::OutputFolder folder(writing);
        Engine::SimcaTrainAnalysis(simca).run(*s).write(folder);
        folder.commit();
    }
    options.model = path("simca/simca.qvi");
    options.data.path = m_examples + "/new_spectra.csv";
    const std::unique_ptr<Engine::FolderResult> judged = Engine::PredictAnalysis(options).run(*s);
    const auto *classes = dynamic_cast<const Engine::SimcaResult *>(judged.get());
    QVERIFY(classes);
    QVERIFY(!classes->training);
    QCOMPARE(classes->classified->samples(), quint64(60));
    QVERIFY(classes->classified->metadata().hasColumn("accepted"));
}

// The confusion table counts each true class's spectra by the classes that
// accept them; sensitivity is the share of a class its own model accepts.
void AnalysesTest::simcaCountsWhatEachClassAccepts()
{
    const std::unique_ptr<Session> s = session();
    Engine::SimcaTrainOptions options;
    options.input.path = m_examples + "/spectra.csv";
    options.classColumn = QStringLiteral("group");
    options.classes = QStringLiteral("A,B");
    options.components = QStringLiteral("3");
    const Engine::SimcaResult trained = Engine::SimcaTrainAnalysis(options).run(*s);
    QCOMPARE(trained.model.classes.size(), 2);
    const QJsonObject performance = trained.performance();
    const QJsonArray confusion = performance.value("confusion").toArray();
    QCOMPARE(confusion.size(), 3); // A, B and the unmodelled C
    int ownA = 0;
    for (const QJsonValue &row : confusion) {
        const QJsonObject r = row.toObject();
        QCOMPARE(r.value("spectra").toInt(), 100);
        if (r.value("class").toString() == QLatin1String("A"))
            ownA = r.value("accepted_by").toObject().value("A").toInt();
    }
    const QJsonObject classA = performance.value("classes").toArray().at(0).toObject();
    QCOMPARE(classA.value("class").toString(), QStringLiteral("A"));
    QCOMPARE(classA.value("sensitivity").toDouble(), ownA / 100.0);
    QStringList figures;
    for (const Engine::FigureItem &item : trained.figures())
        figures << item.file;
    QCOMPARE(figures, QStringList({"acceptance-A.png", "acceptance-B.png", "coomans.png"}));
    QVERIFY(trained.text().contains("Class models of column \"group\""));
}

// Without --components the model takes the size the validation suggests.
// Six spectra of known classes (one of a class no model has, one unknown):
// the confusion, rates and share right worked out by hand.
void AnalysesTest::assignmentsCountedByHand()
{
    const QJsonObject performance = Engine::assignmentPerformance(
        {"A", "B"}, {"A", "A", "A", "B", "B", "C", ""}, {"A", "B", "A", "B", "none", "none", "A"});
    const QJsonArray confusion = performance.value("confusion").toArray();
    QCOMPARE(confusion.size(), 3);
    auto row = [&](int i) { return confusion.at(i).toObject().value("assigned_to").toObject(); };
    QCOMPARE(confusion.at(0).toObject().value("class").toString(), QStringLiteral("A"));
    QCOMPARE(row(0), (QJsonObject{{"A", 2}, {"B", 1}, {"none", 0}}));
    QCOMPARE(row(1), (QJsonObject{{"A", 0}, {"B", 1}, {"none", 1}}));
    QCOMPARE(confusion.at(2).toObject().value("class").toString(), QStringLiteral("C"));
    QCOMPARE(row(2), (QJsonObject{{"A", 0}, {"B", 0}, {"none", 1}}));
    const QJsonArray classes = performance.value("classes").toArray();
    // A: 2 of its 3; the 3 others (2 B, 1 C) none assigned A. B: 1 of 2; of
    // the 4 others one (an A) assigned B.
    QCOMPARE(classes.at(0).toObject().value("sensitivity").toDouble(), 2.0 / 3);
    QCOMPARE(classes.at(0).toObject().value("specificity").toDouble(), 1.0);
    QCOMPARE(classes.at(1).toObject().value("sensitivity").toDouble(), 0.5);
    QCOMPARE(classes.at(1).toObject().value("specificity").toDouble(), 0.75);
    // Right: two A, one B, and C to none; the spectrum of no known class
    // is not counted.
    QCOMPARE(performance.value("spectra").toInt(), 6);
    QCOMPARE(performance.value("accuracy").toDouble(), 4.0 / 6);
}

void AnalysesTest::plsValidatesEverySize()
{
    const std::unique_ptr<Session> s = session();
    Engine::PlsOptions options;
    options.input.path = m_examples + "/calibration.csv";
    options.responses = QStringList{"moisture"};
    options.validation.folds = 5;
    options.validation.maxComponents = 6;
    const Engine::PlsResult result = Engine::PlsAnalysis(options).run(*s);
    QCOMPARE(result.validation->samples(), quint64(6));
    const QVariantMap record = result.record();
    QCOMPARE(result.pls.components, record.value("suggested_components").toInt());
    QCOMPARE(result.summary().value("chosen_by").toString(), QStringLiteral("cross-validation"));
    const QByteArray coefficients = result.coefficientsCsv();
    QCOMPARE(coefficients.count('\n'), 6 + 2); // the header, a row per size and the VIP
}

void AnalysesTest::inputFaultsNameTheFile_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("message");
    const QString spectra = m_examples + "/spectra.csv";
    QTest::newRow("id")
        << Change([](auto &o) { o.input.idColumn = "batch"; })
        << spectra +
               ": --id \"batch\": there is no metadata column of that name (there are: sample, "
               "group)";
    QTest::newRow("folds") << Change([](auto &o) {
        o.input.conditions = QStringList{"sample=spectra-001"};
        o.validation.folds = 2;
    }) << spectra + ": --validate 2: 2 folds need at least 2 spectra, it has 1";
    QTest::newRow("no test set") << Change([this](auto &o) {
        o.validation.test = path("nothing.csv");
    }) << path("nothing.csv") + ": no such file";
}

void AnalysesTest::inputFaultsNameTheFile()
{
    QFETCH(Change, change);
    QFETCH(QString, message);
    Engine::PcaOptions options = pcaOptions();
    change(options);
    const std::unique_ptr<Session> s = session();
    try {
        Engine::PcaAnalysis(options).run(*s);
        QFAIL("the analysis ran");
    } catch (const InputError &e) {
        QCOMPARE(QString::fromUtf8(e.what()), message);
    }
}

// What the window shows of a PCA Limits node is the analysis's own result:
// the same figures and the same text as chemtk pca.
void AnalysesTest::nodeResultsAreTheAnalysesResults()
{
    const std::unique_ptr<Session> s = session();
    Engine::PcaOptions options = pcaOptions();
    options.contributions.clear();
    options.validation = Engine::ValidationOptions();
    const Engine::PcaResult result = Engine::PcaAnalysis(options).run(*s);
    const std::unique_ptr<Engine::Result> shown = Engine::NodeResults::of(
        "PCALimitsNode", "limits", {{"outputModel", result.model}, {"outputData", result.judged}},
        {{"inputModel", result.loadings}, {"inputData", result.scored}});
    QVERIFY(shown);
    QStringList names;
    for (const Engine::FigureItem &item : shown->figures())
        names << item.name;
    QCOMPARE(names, QStringList({"Score plot", "Loadings", "Scree", "Influence"}));
    QCOMPARE(shown->text(), result.text());
    QVERIFY(!Engine::NodeResults::of("PCALimitsNode", "limits", {}, {}));
    QVERIFY(
        !Engine::NodeResults::of("PreprocessNode", "prep", {{"outputData", result.scored}}, {}));
}

// A run ends when every node's outputs have been delivered, not merely when
// no thread is busy: a node served from the cache can start, end and post
// its outputs while the main thread is busy elsewhere (painting a window),
// and what those outputs start must still be part of the run. Four levels
// deep, cold and then many times from the cache.
void AnalysesTest::aRunEndsWhenEveryOutputIsDelivered()
{
    auto node = [](const char *name, const char *type, const QJsonObject &config = {}) {
        return QJsonObject{{"name", name}, {"type", type}, {"config", config}};
    };
    auto edge = [](const char *source, const char *sink) { return QJsonObject{{"source", source}, {"sink", sink}}; };
    const QJsonObject recipe{
        {"input", QJsonObject{{"spectra", m_examples + "/spectra.csv"}}},
        {"nodes", QJsonArray{node("prep", "PreprocessNode", {{"chain", "snv"}}),
                             node("pca", "PCANode", {{"components", 3}}),
                             node("limits", "PCALimitsNode", {{"components", 3}}),
                             node("contributions", "PCAContributionsNode", {{"spectra", "all"}}),
                             node("simca", "SIMCATrainNode", {{"class_column", "group"}})}},
        {"connections", QJsonArray{edge("spectra", "prep.input"), edge("prep.outputData", "pca.input"),
                                   edge("pca.outputLoadings", "limits.inputModel"),
                                   edge("pca.outputData", "limits.inputData"),
                                   edge("limits.outputModel", "contributions.inputModel"),
                                   edge("prep.outputData", "contributions.inputData"), edge("spectra", "simca.input")}},
        {"output", QJsonObject{{"contributions.output", path("delivered/contributions.csv")},
                               {"limits.outputData", path("delivered/judged.csv")},
                               {"simca.outputModel", path("delivered/simca.qvi")}}}};
    const Recipe::Bad bad = [](const QString &what) { return InputError(what.toStdString()); };
    Recipe::check(recipe, bad);
    for (int run = 0; run < 25; ++run) {
        const std::unique_ptr<Session> s = session();
        StagedOutputs staged;
        const Recipe::Graph graph = Recipe::build(*s, recipe, QDir(m_dir.path()), true, staged, Csv::ReadOptions(), bad);
        QCOMPARE(s->run(graph.inputs), Session::Finished);
        for (const Recipe::Output &output : graph.outputs)
            QVERIFY2(output.catcher->received, qPrintable(QStringLiteral("run %1: %2").arg(run + 1).arg(output.port)));
    }
}

QTEST_MAIN(AnalysesTest)
#include "analysestest.moc"
