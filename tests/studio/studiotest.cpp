// SPDX-License-Identifier: BSD-3-Clause
// chemtk-studio's window, offscreen: a graph built with the calls a user's
// clicks make, run, shown, brushed, trimmed and run again; a stop, a "No",
// undo and redo, a bad recipe, and a saved recipe that chemtk runs alike.

#include "chemtkprocess.h"
#include "recipecases.h"
#include "graphdocument.h"
#include "studiowindow.h"
#include "viewers.h"

#include "flowmodel.h"
#include "widgets/charts/chart.h"
#include "widgets/charts/plot.h"
#include "figures/colours.h"

#include "data/matrix.h"
#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "widgets/checkablelinechartwidget.h"
#include "widgets/tableview.h"

#include <nodes/FlowScene>
#include <nodes/FlowView>
#include <nodes/Node>
#include <nodes/internal/NodeGraphicsObject.hpp>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDir>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QFile>
#include <QImage>
#include <QItemSelectionModel>
#include <QStyledItemDelegate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QTableWidget>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <random>

#include <csignal>
#include <sys/stat.h>

class StudioTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup() { m_window.reset(); }
    void buildRunAndLook();
    void brushingAndLeavingOut();
    void stopLeavesNoResult();
    void noToTheQuestion();
    void undoAndRedo();
    void badRecipeKeepsTheGraph();
    void savedRecipeRunsInChemtk();
    void chemtksAnalysisInTheWindow();
    void classModelsAndCalibrationsShowTheirFigures();
    void reportOfTheGraph();
    void recipePathsStayInTheRecipeFolder_data();
    void recipePathsStayInTheRecipeFolder();
    void hugeRecipesAreRefused_data();
    void hugeRecipesAreRefused();
    void aFifoIsRefusedNotWaitedFor();
    void aSignalStopsTheRunAndEndsTheWindow();
    void savedWithoutOutputsRunsInChemtk();
    void commandLineForScripts();
    void theCanvasReads();
    void recipeInputsReadAsChemtkReads_data();
    void recipeInputsReadAsChemtkReads();
    void scoresTellWhatTheyShow();
    void contributionsOfAChosenSpectrum();
    void brushingFollowsTheSpectraAcrossNodes();
    void figuresZoomNameAndBrush();
    void connectionsOfDataThatCannotGoTogether_data();
    void connectionsOfDataThatCannotGoTogether();
    void everyNodeHasItsViews();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString pcaGraph();
    // Spectra, SIMCA Train on classes A and B of them, and SIMCA Classify
    // judging them with its models.
    void simcaGraph(QString *source, QString *train, QString *classify);
    void writeLarge(const QString &name, quint64 n, quint64 d);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<StudioWindow> m_window;
};

void StudioTest::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Settings and the cache of the user who runs the tests stay untouched.
    qputenv("HOME", m_dir->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", path("config").toUtf8());
    qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
    qputenv("CHEMTK_PLUGIN", CHEMTK_PLUGIN_PATH);
    for (const char *name : {"spectra.csv", "new_spectra.csv", "recipe.json", "calibration.csv", "calibration_test.csv"})
        QVERIFY(QFile::copy(QStringLiteral(CHEMTK_EXAMPLES "/") + name, path(name)));
}

void StudioTest::init()
{
    CommonOptions options;
    options.cacheDirectory = path("cache/results");
    m_window = std::make_unique<StudioWindow>(options);
    m_window->interactor().automaticAnswer = true;
    m_window->show();
}

// source -> Calculate PCA -> PCA Limits, as the palette and the canvas make it.
void StudioTest::simcaGraph(QString *source, QString *train, QString *classify)
{
    *source = m_window->addSource(path("spectra.csv"));
    *train = m_window->addNode("SIMCATrainNode", QPointF(260, 0));
    *classify = m_window->addNode("SIMCAClassifyNode", QPointF(520, 0));
    QVERIFY(m_window->setParameter(*train, "class_column", "group"));
    QVERIFY(m_window->setParameter(*train, "classes", "A,B"));
    QVERIFY(m_window->setParameter(*train, "components", "3"));
    QVERIFY(m_window->connectPorts(*source, "outputData", *train, "input"));
    QVERIFY(m_window->connectPorts(*train, "outputModel", *classify, "inputModel"));
    QVERIFY(m_window->connectPorts(*source, "outputData", *classify, "inputData"));
}

QString StudioTest::pcaGraph()
{
    const QString source = m_window->addSource(path("spectra.csv"));
    const QString pca = m_window->addNode("PCANode", QPointF(260, 0));
    const QString limits = m_window->addNode("PCALimitsNode", QPointF(520, 0));
    if (source.isEmpty() || pca.isEmpty() || limits.isEmpty())
        return QString();
    if (!m_window->connectPorts(source, "outputData", pca, "input")
        || !m_window->connectPorts(pca, "outputLoadings", limits, "inputModel")
        || !m_window->connectPorts(pca, "outputData", limits, "inputData"))
        return QString();
    return limits;
}

void StudioTest::writeLarge(const QString &name, quint64 n, quint64 d)
{
    Matrix m(path(name), DataFile::Overwrite);
    m->setWavelengths(d);
    m->setSamples(n);
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    for (quint64 j = 0; j < d; ++j)
        m->calibration()[j] = float(1000 + 2 * j);
    const ScopedMapping all(m, 0, 0, n * d);
    for (quint64 i = 0; i < n * d; ++i)
        all.data()[i] = normal(random);
    for (quint64 r = 0; r < n; ++r)
        m->metadataValue(int(r), "sample") = QStringLiteral("s%1").arg(r + 1);
}

void StudioTest::buildRunAndLook()
{
    const QString limits = pcaGraph();
    QVERIFY2(!limits.isEmpty(), qPrintable(m_window->log()));
    // An input takes one connection: the second is refused and said.
    QVERIFY(!m_window->connectPorts("Spectra", "outputData", "Calculate PCA", "input"));
    QVERIFY(m_window->log().contains("it has one already"));
    QVERIFY(m_window->setParameter("PCA Limits", "confidence", "0.95, 0.99"));
    QVERIFY(!m_window->setParameter("PCA Limits", "method", "bootstrap"));

    QSignalSpy finished(m_window.get(), &StudioWindow::runFinished);
    QCOMPARE(m_window->run(), Session::Finished);
    QCOMPARE(finished.count(), 1);
    m_window->selectNode(limits);
    DatasetViewer *viewer = m_window->viewer();
    QCOMPARE(viewer->scores()->pointCount(), 300);
    QCOMPARE(viewer->dataset()->samples(), quint64(300));
    QVERIFY(viewer->figure("Influence") && viewer->figure("Influence")->hasFigure());
    QAbstractItemModelTester tester(viewer->table()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);

    // The same graph again comes from the cache, and says so.
    QCOMPARE(m_window->run(), Session::Finished);
    QVERIFY(m_window->log().contains("served from the cache"));

    // The model the window saves is the one chemtk pca writes: one engine.
    // (A Calculate PCA node put on the canvas computes every component, as
    // chemtk pca does with --all-components.)
    QVERIFY(m_window->saveModel(path("studio-model.qvi")));
    const ChemtkResult pca = runChemtk(
        {"pca", path("spectra.csv"), "--all-components", "--out", path("chemtk-pca"), "--quiet"}, m_dir->path());
    QVERIFY2(pca.code == 0, qPrintable(pca.err));
    QCOMPARE(fileHash(path("studio-model.qvd")), fileHash(path("chemtk-pca/loadings.qvd")));
    const QJsonObject ours = QJsonDocument::fromJson(fileBytes(path("studio-model.qvi"))).object();
    const QJsonObject theirs = QJsonDocument::fromJson(fileBytes(path("chemtk-pca/loadings.qvi"))).object();
    for (const char *member : {"diagnostics", "training_scores", "class_colours", "data"})
        QVERIFY2(ours.value(member) == theirs.value(member), member);

    // Every view's picture as chemtk draws it.
    viewer->setCurrentWidget(viewer->figure("Influence"));
    viewer->exportPicture(path("influence.png"));
    QVERIFY(!QImage(path("influence.png")).isNull());
    QVERIFY(QFileInfo::exists(path("influence.svg")));
}

void StudioTest::brushingAndLeavingOut()
{
    const QString limits = pcaGraph();
    QVERIFY(!limits.isEmpty());
    QCOMPARE(m_window->run(), Session::Finished);
    m_window->selectNode(limits);
    DatasetViewer *viewer = m_window->viewer();

    // Points picked in the scores are the rows selected in the table.
    viewer->scores()->setSelection({3, 7});
    QSet<int> rows;
    for (const QModelIndex &index : viewer->table()->selectionModel()->selectedRows())
        rows.insert(index.row());
    QCOMPARE(rows, QSet<int>({3, 7}));
    // And back: a row picked in the table is the point picked in the scores.
    viewer->table()->selectionModel()->select(viewer->table()->model()->index(10, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QCOMPARE(viewer->scores()->selection(), QSet<int>({10}));

    // Leaving out spectra 1 to 3 runs the PCA of the other 297.
    const QString first = viewer->dataset()->metadata().cell(0, viewer->dataset()->metadata().keys().indexOf("sample")).toString();
    viewer->setSelection({0, 1, 2});
    QCOMPARE(m_window->leaveOutSelected(), Session::Finished);
    QCOMPARE(viewer->dataset()->samples(), quint64(297));
    QCOMPARE(m_window->document()->entries().value("Spectra").leaveOut, QVector<quint64>({1, 2, 3}));
    const int sample = viewer->dataset()->metadata().keys().indexOf("sample");
    for (quint64 r = 0; r < viewer->dataset()->samples(); ++r)
        QVERIFY(viewer->dataset()->metadata().cell(int(r), sample).toString() != first);
    // Recorded in the recipe: chemtk reads the same spectra.
    const QJsonObject recipe = m_window->document()->toRecipe(QDir(m_dir->path()));
    QCOMPARE(recipe.value("input").toObject().value("Spectra").toObject().value("leave_out").toArray().size(), 3);
}

// A stop during a large run: the run ends stopped and publishes nothing.
void StudioTest::stopLeavesNoResult()
{
    writeLarge("large.qvi", 20000, 120);
    const QString source = m_window->addSource(path("large.qvi"));
    const QString pca = m_window->addNode("PCANode");
    QVERIFY(m_window->connectPorts(source, "outputData", pca, "input"));
    // Stopped on the first sign of work.
    QObject::connect(&m_window->document()->session(), &Session::progress, m_window.get(),
                     [this](libsgraph::Node *, double fraction) {
                         if (fraction < 1)
                             m_window->stop();
                     });
    QCOMPARE(m_window->run(), Session::Interrupted);
    QVERIFY(!m_window->document()->output(pca, "outputLoadings"));
    QVERIFY(m_window->log().contains("Stopped"));
}

void StudioTest::noToTheQuestion()
{
    writeLarge("large.qvi", 20000, 120);
    m_window->interactor().automaticAnswer = false;
    const QString source = m_window->addSource(path("large.qvi"));
    const QString pca = m_window->addNode("PCANode");
    QVERIFY(m_window->connectPorts(source, "outputData", pca, "input"));
    QCOMPARE(m_window->run(), Session::Declined);
    QVERIFY(!m_window->document()->output(pca, "outputLoadings"));
    QVERIFY(m_window->log().contains("answered no"));
}

void StudioTest::undoAndRedo()
{
    QVERIFY(m_window->windowTitle().startsWith("Untitled - "));
    const QString pca = m_window->addNode("PCANode");
    QVERIFY(m_window->windowTitle().contains(" *"));
    QVERIFY(m_window->setParameter(pca, "components", 4));
    QCOMPARE(m_window->document()->entries().value(pca).config.value("components").toInt(), 4);
    m_window->undoStack().undo();
    QVERIFY(m_window->document()->entries().value(pca).config.value("components").isUndefined());
    m_window->undoStack().undo();
    QVERIFY(m_window->document()->entries().isEmpty());
    QCOMPARE(int(m_window->scene()->nodes().size()), 0);
    m_window->undoStack().redo();
    m_window->undoStack().redo();
    QCOMPARE(int(m_window->scene()->nodes().size()), 1);
    QCOMPARE(m_window->document()->entries().value(pca).config.value("components").toInt(), 4);
}

void StudioTest::badRecipeKeepsTheGraph()
{
    QVERIFY(!pcaGraph().isEmpty());
    QFile bad(path("bad.json"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write(R"({"input": {"x": "spectra.csv"}, "nodes": [{"name": "p", "type": "PCANode", "config": {"components": 0}}]})");
    bad.close();
    QVERIFY(!m_window->open(path("bad.json")));
    QVERIFY2(m_window->log().contains("nodes[0].config.components: 0 is not a whole number from 1 to"),
             qPrintable(m_window->log()));
    QCOMPARE(m_window->document()->entries().size(), 3);
    QCOMPARE(int(m_window->scene()->nodes().size()), 3);
}

// The studio's outputs, and chemtk run on the recipe it saved: the same
// bytes.
void StudioTest::savedRecipeRunsInChemtk()
{
    QVERIFY(m_window->open(path("recipe.json")));
    QCOMPARE(m_window->document()->entries().size(), 4);
    QCOMPARE(m_window->run(), Session::Finished);
    QStringList files{"out/recipe/loadings.csv", "out/recipe/scored.csv", "out/recipe/predicted.csv"};
    QMap<QString, QByteArray> studio;
    for (const QString &file : files) {
        studio.insert(file, fileHash(path(file)));
        QVERIFY2(!studio.value(file).isEmpty(), qPrintable(file));
        QVERIFY(QFile::remove(path(file)));
    }
    QVERIFY(m_window->saveAs(path("saved.json")));
    QVERIFY(!m_window->windowTitle().contains(" *"));
    const QJsonObject saved = QJsonDocument::fromJson(fileBytes(path("saved.json"))).object();
    QVERIFY(saved.contains("graphicsNodes"));
    const ChemtkResult result = runChemtk({"run", path("saved.json"), "--quiet"}, m_dir->path());
    QVERIFY2(result.code == 0, qPrintable(result.err));
    for (const QString &file : files)
        QCOMPARE(fileHash(path(file)), studio.value(file));
}

// chemtk pca's own graph, with a chain, put on the canvas: the model the
// window saves is the one chemtk pca writes.
void StudioTest::chemtksAnalysisInTheWindow()
{
    const QMap<QString, QString> names = m_window->addPcaAnalysis(path("spectra.csv"), "snv");
    QVERIFY(names.contains("Preprocess") && names.contains("PCA Limits"));
    QCOMPARE(int(m_window->scene()->nodes().size()), 4);
    QCOMPARE(m_window->run(), Session::Finished);
    m_window->selectNode(names.value("PCA Limits"));
    QVERIFY(m_window->saveModel(path("snv-model.qvi")));
    const ChemtkResult pca = runChemtk({"pca", path("spectra.csv"), "--preprocess", "snv", "--out", path("snv-pca"),
                                        "--quiet"},
                                       m_dir->path());
    QVERIFY2(pca.code == 0, qPrintable(pca.err));
    QCOMPARE(fileHash(path("snv-model.qvd")), fileHash(path("snv-pca/loadings.qvd")));
    const QJsonObject ours = QJsonDocument::fromJson(fileBytes(path("snv-model.qvi"))).object();
    const QJsonObject theirs = QJsonDocument::fromJson(fileBytes(path("snv-pca/loadings.qvi"))).object();
    for (const char *member : {"diagnostics", "preprocessing", "training_scores", "class_colours", "data"})
        QVERIFY2(ours.value(member) == theirs.value(member), member);
}

// File > Report: every node with results in one HTML document (well-formed,
// a part and figures for each, the recipe that reproduces it), only the
// nodes asked for when some are, and the same as a PDF.
void StudioTest::reportOfTheGraph()
{
    const QMap<QString, QString> names = m_window->addPcaAnalysis(path("spectra.csv"), "snv");
    QCOMPARE(m_window->run(), Session::Finished);
    QVERIFY(m_window->writeReport(path("graph.html")));
    const QByteArray html = fileBytes(path("graph.html"));
    QXmlStreamReader xml(html);
    QStringList headings;
    int figures = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("figure"))
            ++figures;
        if (xml.isStartElement() && xml.name() == QLatin1String("h2"))
            headings << xml.readElementText(QXmlStreamReader::IncludeChildElements);
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    for (const char *node : {"Calculate PCA", "PCA Limits"})
        QVERIFY2(headings.contains(names.value(node)), qPrintable(headings.join(", ")));
    QVERIFY(figures >= 4);
    QVERIFY(html.contains("&quot;nodes&quot;"));

    QVERIFY(m_window->writeReport(path("limits.html"), {names.value("PCA Limits")}));
    const QByteArray one = fileBytes(path("limits.html"));
    QVERIFY(one.contains(names.value("PCA Limits").toUtf8()) && one.size() < html.size());

    QVERIFY(m_window->writeReport(path("graph.pdf")));
    QVERIFY(fileBytes(path("graph.pdf")).startsWith("%PDF-"));
    QVERIFY(!m_window->writeReport(path("graph.docx")));
    QVERIFY(!QFile::exists(path("graph.docx")));
}

// SIMCA Classify and PLS Calibrate nodes show the figures chemtk draws for
// them, each at the view's size, and the summary chemtk prints.
void StudioTest::classModelsAndCalibrationsShowTheirFigures()
{
    QString source, train, classify;
    simcaGraph(&source, &train, &classify);
    if (QTest::currentTestFailed())
        return;
    const QString calibration = m_window->addSource(path("calibration.csv"), QPointF(0, 300));
    const QString pls = m_window->addNode("PLSCalibrateNode", QPointF(260, 300));
    QVERIFY(m_window->setParameter(pls, "responses", "moisture"));
    QVERIFY(m_window->setParameter(pls, "folds", 5));
    QVERIFY(m_window->connectPorts(calibration, "outputData", pls, "input"));
    QCOMPARE(m_window->run(), Session::Finished);

    DatasetViewer *viewer = m_window->viewer();
    m_window->selectNode(classify);
    // Each class's acceptance in one view, the class chosen in it.
    FigureView *acceptance = viewer->figure("Acceptance");
    QVERIFY(acceptance);
    auto *classes = acceptance->parentWidget()->findChild<QComboBox *>("classes");
    QVERIFY(classes);
    QCOMPARE(classes->count(), 2);
    viewer->setCurrentWidget(acceptance->parentWidget());
    QVERIFY(acceptance->figure().title().startsWith("Class A:"));
    const QImage first = acceptance->drawn();
    classes->setCurrentIndex(1);
    QVERIFY(acceptance->figure().title().startsWith("Class B:"));
    QVERIFY(acceptance->drawn() != first);
    viewer->exportPicture(path("acceptance-b.png"));
    QVERIFY(!QImage(path("acceptance-b.png")).isNull());
    for (FigureView *view : {acceptance, viewer->figure("Coomans")}) {
        QVERIFY(view);
        viewer->setCurrentWidget(view->parentWidget());
        QVERIFY2(!view->drawn().isNull(), qPrintable(view->problem()));
        QCOMPARE(view->drawn().size(), view->size() * view->devicePixelRatioF());
    }
    // The classes of Cooman's plot are chosen in the view.
    FigureView *coomans = viewer->figure("Coomans");
    auto *one = coomans->parentWidget()->findChild<QComboBox *>("first");
    auto *other = coomans->parentWidget()->findChild<QComboBox *>("second");
    QVERIFY(one && other);
    QVERIFY(coomans->figure().title().endsWith("A against B"));
    one->setCurrentIndex(1);
    other->setCurrentIndex(0);
    QVERIFY(coomans->figure().title().endsWith("B against A"));
    // The confusion table against the spectra's own classes (guessed: the
    // column that names the models' classes).
    auto *confusion = viewer->findChild<QTableWidget *>("confusion");
    QVERIFY(confusion);
    QCOMPARE(viewer->findChild<QComboBox *>("own classes")->currentText(), QStringLiteral("group"));
    QCOMPARE(confusion->rowCount(), 3); // A, B and C spectra
    QCOMPARE(confusion->verticalHeaderItem(0)->text(), QStringLiteral("A"));
    QCOMPARE(confusion->item(0, 0)->text(), QStringLiteral("100"));
    QCOMPARE(confusion->horizontalHeaderItem(1)->text(), QStringLiteral("accepted by A"));
    // What the window says of the classification is what chemtk prints.
    const ChemtkResult trained = runChemtk({"simca", "train", path("spectra.csv"), "--class", "group", "--classes", "A,B",
                                            "--components", "3", "--out", path("simca")},
                                           m_dir->path());
    QVERIFY2(trained.code == 0, qPrintable(trained.err));
    const ChemtkResult judged = runChemtk({"simca", "predict", "--model", path("simca/simca.qvi"), "--data",
                                           path("spectra.csv"), "--class", "group", "--out", path("judged")},
                                          m_dir->path());
    QVERIFY2(judged.code == 0, qPrintable(judged.err));
    const QString summary = viewer->summary()->toPlainText();
    QVERIFY(summary.startsWith("300 spectra judged by 2 class models"));
    QVERIFY2(judged.out.startsWith(summary), qPrintable(summary + "\n---\n" + judged.out));

    m_window->selectNode(pls);
    for (const char *name : {"Predicted", "Validation", "Coefficients", "Influence"})
        QVERIFY2(viewer->figure(name) && viewer->figure(name)->hasFigure(), name);
    QVERIFY(viewer->summary()->toPlainText().contains("PLS (SIMPLS) of moisture"));
}

// The window takes a recipe's files as chemtk run does: only inside the
// recipe's folder, unless allowed; what it refuses it neither reads nor writes.
void StudioTest::recipePathsStayInTheRecipeFolder_data()
{
    RecipeCases::confinement();
}

void StudioTest::recipePathsStayInTheRecipeFolder()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(bool, allowOutside);
    QFETCH(QString, message);
    QTemporaryDir folder(path("confined-XXXXXX"));
    QVERIFY(folder.isValid());
    const QString recipe =
        RecipeCases::writeConfinement(folder.path(), QStringLiteral(CHEMTK_EXAMPLES "/spectra.csv"), input, output);
    const QByteArray inputBefore = fileHash(folder.filePath("recipe/spectra.csv"));
    m_window->document()->setAllowOutside(allowOutside);
    const bool opened = m_window->open(recipe);
    if (message.isEmpty()) {
        QVERIFY2(opened, qPrintable(m_window->log()));
        QCOMPARE(m_window->run(), Session::Finished);
        QVERIFY(QFileInfo::exists(RecipeCases::writtenFile(folder.path(), output)));
        return;
    }
    QVERIFY(!opened);
    QVERIFY2(m_window->log().contains(message), qPrintable(m_window->log()));
    // Nothing of it is on the canvas to run.
    QVERIFY(m_window->document()->entries().isEmpty());
    QVERIFY(!QFileInfo::exists(folder.filePath("outside")));
    QVERIFY(!QFileInfo::exists(folder.filePath("elsewhere")));
    QCOMPARE(fileHash(folder.filePath("recipe/spectra.csv")), inputBefore);
}

void StudioTest::hugeRecipesAreRefused_data()
{
    RecipeCases::limits();
}

void StudioTest::hugeRecipesAreRefused()
{
    QFETCH(int, nodes);
    QFETCH(int, padding);
    QFETCH(int, nameLength);
    QFETCH(double, place);
    QFETCH(QString, message);
    QTemporaryDir folder(path("huge-XXXXXX"));
    QVERIFY(folder.isValid());
    const QByteArray csv = "sample,1000,1002,1004\ns1,1,2,3\ns2,2,3,5\ns3,4,1,0\n";
    const QString recipe = RecipeCases::writeLimits(folder.path(), csv, nodes, padding, nameLength, place);
    QVERIFY(!m_window->open(recipe));
    QVERIFY2(m_window->log().contains(message), qPrintable(m_window->log().left(2000)));
    QVERIFY(m_window->document()->entries().isEmpty());
}

// A source that is a FIFO would keep the window waiting for ever: refused.
void StudioTest::aFifoIsRefusedNotWaitedFor()
{
    const QString fifo = path("pipe.csv");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString source = m_window->addSource(fifo);
    const QString pca = m_window->addNode("PCANode", QPointF(260, 0));
    QVERIFY(m_window->connectPorts(source, "outputData", pca, "input"));
    QCOMPARE(m_window->run(), Session::Failed);
    QVERIFY2(m_window->log().contains(fifo + ": it is a FIFO"), qPrintable(m_window->log()));
}

// SIGTERM to the window while it runs: the run stops as Stop stops it, no
// output is written, and the program ends with 143, as chemtk does.
void StudioTest::aSignalStopsTheRunAndEndsTheWindow()
{
    QVERIFY(QDir().mkpath(path("signal")));
    writeLarge("signal/big.qvi", 6000, 2500);
    const QJsonObject recipe{
        {"input", QJsonObject{{"big", "big.qvi"}}},
        {"nodes", QJsonArray{QJsonObject{{"name", "pca"}, {"type", "PCANode"}}}},
        {"connections", QJsonArray{QJsonObject{{"source", "big"}, {"sink", "pca.input"}}}},
        {"output", QJsonObject{{"pca.outputData", "out/scored.csv"}}}};
    QFile file(path("signal/recipe.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(recipe).toJson());
    file.close();
    const QString cache = path("signal/cache");
    QVERIFY(QDir().mkpath(cache));
    // The cache creates the result files when the computation starts.
    QFileSystemWatcher watcher({cache});
    QSignalSpy started(&watcher, &QFileSystemWatcher::directoryChanged);
    QProcess studio;
    QProcessEnvironment environment = chemtkEnvironment(path("home"));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    studio.setProcessEnvironment(environment);
    studio.start(QStringLiteral(CHEMTK_STUDIO_BINARY), {path("signal/recipe.json"), "--run", "--quit", "--cache", cache});
    QVERIFY(studio.waitForStarted());
    QVERIFY(started.wait(120000));
    QCOMPARE(studio.state(), QProcess::Running);
    QVERIFY(signalProcess(studio, SIGTERM));
    QVERIFY(studio.waitForFinished(120000));
    QCOMPARE(studio.exitStatus(), QProcess::NormalExit);
    QCOMPARE(studio.exitCode(), 143);
    QVERIFY(!QFileInfo::exists(path("signal/out/scored.csv")));
    QVERIFY(QDir(path("signal")).entryList({".chemtk-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

// A graph whose outputs were never chosen is saved with every result no node
// takes as a dataset in out/, so that chemtk run takes it as saved and
// writes what the window showed.
void StudioTest::savedWithoutOutputsRunsInChemtk()
{
    QVERIFY(m_window->open(path("recipe.json")));
    for (const QString &port : m_window->document()->outputFiles().keys())
        m_window->document()->setOutputFile(port, QString());
    QCOMPARE(m_window->run(), Session::Finished);
    QVERIFY(m_window->saveAs(path("no-outputs.json")));
    const QJsonObject outputs =
        QJsonDocument::fromJson(fileBytes(path("no-outputs.json"))).object().value("output").toObject();
    QCOMPARE(outputs.keys(), QStringList({"pca.outputData", "predict.output"})); // pca.outputLoadings feeds predict
    const ChemtkResult result = runChemtk({"run", path("no-outputs.json"), "--quiet"}, m_dir->path());
    QVERIFY2(result.code == 0, qPrintable(result.err));
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        const Matrix written(path(it.value().toString()), DataFile::ReadOnly);
        const Matrix shown = m_window->document()->output(it.key().section('.', 0, 0), it.key().section('.', 1));
        QVERIFY(shown);
        QCOMPARE(written->samples(), shown->samples());
        QCOMPARE(written->wavelengths(), shown->wavelengths());
        const ScopedMapping a(written, 0, 0), b(shown, 0, 0);
        QVERIFY(std::equal(a.data(), a.data() + written->wavelengths(), b.data()));
    }
}

// What scripts and tests use: --help and --version answer without a
// display; --save-as and --screenshot-view after a run.
void StudioTest::commandLineForScripts()
{
    QProcessEnvironment headless = chemtkEnvironment(path("home"));
    headless.remove("DISPLAY");
    headless.remove("WAYLAND_DISPLAY");
    headless.remove("QT_QPA_PLATFORM");
    for (const QString &option : {QStringLiteral("--help"), QStringLiteral("--version")}) {
        QProcess studio;
        studio.setProcessEnvironment(headless);
        studio.start(QStringLiteral(CHEMTK_STUDIO_BINARY), {option});
        QVERIFY(studio.waitForFinished(60000));
        QCOMPARE(studio.exitCode(), 0);
        const QByteArray out = studio.readAllStandardOutput();
        QVERIFY2(out.contains(option == "--help" ? "--screenshot-view" : "chemtk-studio"), out.constData());
    }
    QProcess studio;
    QProcessEnvironment environment = chemtkEnvironment(path("home"));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    studio.setProcessEnvironment(environment);
    studio.start(QStringLiteral(CHEMTK_STUDIO_BINARY),
                 {path("recipe.json"), "--run", "--select", "pca", "--tab", "Scores", "--screenshot-view",
                  path("view.png"), "--save-as", path("as-saved.json"), "--quit"});
    QVERIFY(studio.waitForFinished(300000));
    QVERIFY2(studio.exitCode() == 0, studio.readAllStandardError().constData());
    const QImage view(path("view.png"));
    QVERIFY(!view.isNull());
    QVERIFY(view.width() >= 200 && view.height() >= 150);
    const QJsonObject saved = QJsonDocument::fromJson(fileBytes(path("as-saved.json"))).object();
    QCOMPARE(saved.value("nodes").toArray().size(), 2);
    QCOMPARE(saved.value("output").toObject().size(), 3);
}

// Boxes say what a node is and how its work stands, ports say what they
// carry, a new node never lands on another, and Arrange lays the graph out
// from left to right, every box apart and the whole in view.
void StudioTest::theCanvasReads()
{
    const QString limits = pcaGraph();
    QVERIFY(!limits.isEmpty());
    FlowModel *model = m_window->modelOf("Calculate PCA");
    QVERIFY(model);
    QCOMPARE(model->caption(), QStringLiteral("Calculate PCA"));
    QCOMPARE(model->portCaption(QtNodes::PortType::Out, 0), QStringLiteral("Loadings"));
    QCOMPARE(model->portCaption(QtNodes::PortType::In, 0), QStringLiteral("Input dataset"));
    // Two nodes asked for at one place: side by side, not stacked.
    const QString first = m_window->addNode("PCAValidationNode", QPointF(0, 400));
    const QString second = m_window->addNode("PCAValidationNode", QPointF(0, 400));
    QCOMPARE(second, QStringLiteral("PCA Validation 2"));
    QVERIFY(m_window->modelOf(second)->caption().startsWith("PCA Validation 2 \u2014 PCA Validation"));
    auto box = [&](const QString &name) {
        for (const auto &entry : m_window->scene()->nodes()) {
            if (static_cast<FlowModel *>(entry.second->nodeDataModel())->nodeName() == name)
                return entry.second->nodeGraphicsObject().sceneBoundingRect();
        }
        return QRectF();
    };
    QVERIFY2(!box(first).intersects(box(second)), qPrintable(QStringLiteral("%1 %2 / %3 %4").arg(box(first).x()).arg(box(first).y()).arg(box(second).x()).arg(box(second).y())));
    m_window->removeNode(first);
    m_window->removeNode(second);

    QCOMPARE(m_window->modelOf(limits)->status(), QString());
    QCOMPARE(m_window->run(), Session::Finished);
    // Done, or taken from the cache an earlier test filled.
    QVERIFY2(QStringList({"done", "cached"}).contains(m_window->modelOf(limits)->status()),
             qPrintable(m_window->modelOf(limits)->caption()));
    QCOMPARE(m_window->run(), Session::Finished);
    QVERIFY(m_window->modelOf(limits)->caption().endsWith(QStringLiteral("\u00b7 cached")));

    // Stacked by hand, then arranged.
    for (const QString &name : m_window->document()->entries().keys())
        m_window->document()->setPosition(name, QPointF(0, 0));
    m_window->arrange();
    const QStringList names = m_window->document()->entries().keys();
    for (const GraphDocument::Edge &edge : m_window->document()->edges())
        QVERIFY(box(edge.source).right() < box(edge.sink).left());
    const QRectF shown = m_window->view()->mapToScene(m_window->view()->viewport()->rect()).boundingRect();
    for (int i = 0; i < names.size(); ++i) {
        QVERIFY2(shown.contains(box(names.at(i))), qPrintable(names.at(i)));
        for (int j = i + 1; j < names.size(); ++j)
            QVERIFY(!box(names.at(i)).intersects(box(names.at(j))));
    }
}

// The scores in chemtk's colours with a legend that names the classes, the
// brushed spectra and the ellipse; written from their tab as chemtk draws
// them; tables show numbers in full.
void StudioTest::scoresTellWhatTheyShow()
{
    const QString limits = pcaGraph();
    QVERIFY(!limits.isEmpty());
    QCOMPARE(m_window->run(), Session::Finished);
    m_window->selectNode(limits);
    DatasetViewer *viewer = m_window->viewer();
    viewer->setSelection({0, 1});
    const QString legend = viewer->scores()->legendText();
    for (const QString &part : {QStringLiteral("A (100)"), QStringLiteral("selected (2)"),
                                QStringLiteral("T2 95 % (2 components)"), Figures::groupColour(0).name()})
        QVERIFY2(legend.contains(part), qPrintable(legend));
    QVERIFY(!viewer->figure("Score plot")); // the Scores tab is the score picture
    // The tooltip names the spectrum under the cursor.
    const QPoint onFirst = viewer->scores()->view()->mapFromScene(viewer->scores()->pixelOf(0));
    QVERIFY2(viewer->scores()->toolTipAt(onFirst).startsWith("spectrum 1 (spectra-001)"),
             qPrintable(viewer->scores()->toolTipAt(onFirst)));
    viewer->setCurrentWidget(viewer->scores());
    viewer->exportPicture(path("scores.png"));
    QVERIFY(!QImage(path("scores.png")).isNull());
    // A number in the table as it is held.
    const QAbstractItemModel *table = viewer->table()->model();
    const int column = viewer->dataset()->metadata().keys().indexOf("Q");
    QVERIFY(column >= 0);
    const QModelIndex cell = table->index(0, column);
    const auto *delegate = qobject_cast<const QStyledItemDelegate *>(viewer->table()->itemDelegate());
    QVERIFY(delegate);
    const QString shown = delegate->displayText(cell.data(), QLocale());
    QCOMPARE(shown.toDouble(), cell.data().toDouble());
}

void StudioTest::recipeInputsReadAsChemtkReads_data()
{
    RecipeCases::inputs();
}

// The window reads a recipe's inputs as chemtk run does, keeps how they read
// when it saves them, and sets the same options on a source it made.
void StudioTest::recipeInputsReadAsChemtkReads()
{
    QFETCH(QByteArray, input);
    QFETCH(int, spectra);
    QFETCH(QString, message);
    QTemporaryDir folder(path("inputs-XXXXXX"));
    QVERIFY(folder.isValid());
    const QString recipe =
        RecipeCases::writeInputs(folder.path(), QStringLiteral(CHEMTK_EXAMPLES "/spectra.csv"), input);
    const bool opened = m_window->open(recipe);
    if (spectra < 0) {
        QVERIFY(!opened || m_window->run() == Session::Failed);
        QVERIFY2(m_window->log().contains(message), qPrintable(m_window->log()));
        QVERIFY(!QFileInfo::exists(folder.filePath("inputs/out/scored.csv")));
        return;
    }
    QVERIFY2(opened, qPrintable(m_window->log()));
    QCOMPARE(m_window->run(), Session::Finished);
    QCOMPARE(RecipeCases::csvSpectra(folder.filePath("inputs/out/scored.csv")), spectra);
    // Saved as it was read.
    QVERIFY(m_window->saveAs(folder.filePath("inputs/saved.json")));
    const QJsonObject saved = QJsonDocument::fromJson(fileBytes(folder.filePath("inputs/saved.json"))).object();
    const QJsonObject original = QJsonDocument::fromJson(fileBytes(recipe)).object();
    QCOMPARE(saved.value("input"), original.value("input"));
    // Set in the parameters of a source, and refused as a recipe refuses it.
    const QString source = m_window->addSource(path("spectra.csv"), QPointF(0, 600));
    QVERIFY(m_window->setSourceOption(source, "where", QJsonArray{"group=B"}));
    QVERIFY(!m_window->setSourceOption(source, "missing", "skip"));
    QCOMPARE(m_window->document()->entries().value(source).reading,
             QJsonObject({{"where", QJsonArray{"group=B"}}}));
}

// PCA Contributions: the spectra it judged listed (flagged first), and the
// Q and T2 contributions of the one chosen drawn along the wavelengths.
void StudioTest::contributionsOfAChosenSpectrum()
{
    const QString limits = pcaGraph();
    QVERIFY(!limits.isEmpty());
    const QString contributions = m_window->addNode("PCAContributionsNode", QPointF(780, 0));
    QVERIFY(m_window->connectPorts(limits, "outputModel", contributions, "inputModel"));
    QVERIFY(m_window->connectPorts(limits, "outputData", contributions, "inputData"));
    QCOMPARE(m_window->run(), Session::Finished);
    m_window->selectNode(contributions);
    DatasetViewer *viewer = m_window->viewer();
    ContributionsView *view = viewer->contributions();
    QVERIFY(viewer->isTabVisible(viewer->indexOf(view)));
    const quint64 judged = viewer->dataset()->samples() / 2;
    QVERIFY(judged > 0);
    QCOMPARE(quint64(view->spectra()->count()), judged);
    QVERIFY(view->spectra()->item(0)->text().startsWith("spectra-"));
    QStringList drawn;
    for (const Charts::Plot *plot : view->view()->chart()->plots()) {
        if (!plot->name().isEmpty())
            drawn << plot->name();
    }
    QCOMPARE(drawn, QStringList({"Q contributions", "T2 contributions"}));
    view->spectra()->setCurrentRow(int(judged) - 1);
    QCOMPARE(view->shown(), view->spectra()->item(int(judged) - 1)->data(Qt::UserRole).toInt());
    QVERIFY(!viewer->figure("Score plot"));
}

// Spectra brushed in the results of one node are brushed in those of every
// node whose rows are the same source's spectra: the scores of one PCA, the
// table and scores of another.
void StudioTest::brushingFollowsTheSpectraAcrossNodes()
{
    const QString limits = pcaGraph();
    QVERIFY(!limits.isEmpty());
    const QString second = m_window->addNode("PCANode", QPointF(260, 400));
    QVERIFY(m_window->setParameter(second, "components", 2));
    QVERIFY(m_window->connectPorts("Spectra", "outputData", second, "input"));
    QCOMPARE(m_window->run(), Session::Finished);
    m_window->selectNode(limits);
    DatasetViewer *viewer = m_window->viewer();
    const QPoint onPoint = viewer->scores()->view()->mapFromScene(viewer->scores()->pixelOf(7));
    QTest::mouseClick(viewer->scores()->view()->viewport(), Qt::LeftButton, Qt::NoModifier, onPoint);
    QCOMPARE(viewer->selection(), QSet<int>({7}));
    m_window->selectNode(second);
    QCOMPARE(viewer->selection(), QSet<int>({7}));
    QCOMPARE(viewer->scores()->selection(), QSet<int>({7}));
    QCOMPARE(viewer->table()->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(viewer->table()->selectionModel()->selectedRows().first().row(), 7);
    // A run may change the spectra: what was brushed is not carried over.
    QCOMPARE(m_window->run(), Session::Finished);
    m_window->selectNode(limits);
    QVERIFY(viewer->selection().isEmpty());
}

// The pictures of the analyses are views like the scores: zoomed and panned
// by the mouse, naming the spectrum under the cursor, brushed in step with
// the table and the scores.
void StudioTest::figuresZoomNameAndBrush()
{
    const QString limits = pcaGraph();
    QVERIFY(!limits.isEmpty());
    // The spectra are named by the source's id column.
    QVERIFY(m_window->setSourceOption("Spectra", "id", "group"));
    QCOMPARE(m_window->run(), Session::Finished);
    m_window->selectNode(limits);
    DatasetViewer *viewer = m_window->viewer();
    FigureView *influence = viewer->figure("Influence");
    QVERIFY(influence);
    viewer->setCurrentWidget(influence);
    QVERIFY2(!influence->drawn().isNull(), qPrintable(influence->problem()));
    QVERIFY(influence->isLinked());
    const QImage fitted = influence->drawn();

    // The spectrum under the cursor is named as the table names it.
    const QPoint onSeven = influence->pixelOf(7).toPoint();
    QVERIFY(!onSeven.isNull());
    const MetadataTable &table = viewer->dataset()->metadata();
    QCOMPARE(influence->toolTipAt(onSeven), table.cell(7, table.keys().indexOf("group")).toString());
    QVERIFY(influence->toolTipAt(QPoint(2, 2)).isEmpty());

    // A click brushes the spectrum in every view of the node.
    QTest::mouseClick(influence, Qt::LeftButton, Qt::NoModifier, onSeven);
    QCOMPARE(viewer->selection(), QSet<int>({7}));
    QCOMPARE(viewer->scores()->selection(), QSet<int>({7}));
    QCOMPARE(viewer->table()->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(viewer->table()->selectionModel()->selectedRows().first().row(), 7);
    QVERIFY(influence->drawn() == fitted); // the ring is drawn over the picture, not into it
    // ... and a choice made elsewhere is ringed here.
    viewer->setCurrentWidget(viewer->scores());
    const QPoint onTwelve = viewer->scores()->view()->mapFromScene(viewer->scores()->pixelOf(12));
    QTest::mouseClick(viewer->scores()->view()->viewport(), Qt::LeftButton, Qt::ControlModifier, onTwelve);
    QCOMPARE(influence->selection(), QSet<int>({7, 12}));

    // Zoomed about a point, the drawing changes and that point stays put;
    // a double click fits the axes again.
    viewer->setCurrentWidget(influence);
    const QRectF plot = influence->figure().plotRect(influence->size());
    const QPoint middle = plot.center().toPoint();
    influence->zoomAt(middle, 0.5);
    QVERIFY(influence->figure().isZoomed());
    QVERIFY(influence->drawn() != fitted);
    const QPointF moved = influence->pixelOf(7);
    QVERIFY(QLineF(moved - QPointF(middle), 2 * (QPointF(onSeven) - QPointF(middle))).length() < 1.5);
    influence->panBy(middle, QPoint(30, 0));
    QVERIFY(std::abs(influence->pixelOf(7).x() - moved.x() - 30) < 1.5);
    // Written as shown while zoomed.
    viewer->exportPicture(path("zoomed.png"));
    QCOMPARE(QImage(path("zoomed.png")).size(), influence->size());
    QTest::mouseDClick(influence, Qt::LeftButton, Qt::NoModifier, middle);
    QVERIFY(!influence->figure().isZoomed());
    QVERIFY(influence->drawn() == fitted);

    // Shift+drag picks what lies inside the rectangle.
    QTest::mousePress(influence, Qt::LeftButton, Qt::NoModifier, plot.topLeft().toPoint() + QPoint(1, 1));
    QMouseEvent move(QEvent::MouseMove, plot.bottomRight() - QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                     Qt::ShiftModifier);
    QCoreApplication::sendEvent(influence, &move);
    QTest::mouseRelease(influence, Qt::LeftButton, Qt::ShiftModifier, plot.bottomRight().toPoint() - QPoint(1, 1));
    QCOMPARE(viewer->selection().size(), 300);
}

void StudioTest::connectionsOfDataThatCannotGoTogether_data()
{
    QTest::addColumn<QString>("sourceType");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("sinkType");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("refusal"); // empty: connected; SINK is the sink's name

    QTest::newRow("a PLS model into class models' input")
        << "PLSCalibrateNode" << "outputModel" << "SIMCAClassifyNode" << "inputModel"
        << "gives a PLS model, but SINK.inputModel takes a SIMCA model";
    QTest::newRow("a model where spectra go") << "SIMCATrainNode" << "outputModel" << "PCANode" << "input"
                                              << "gives a SIMCA model, but SINK.input takes spectra";
    QTest::newRow("spectra where a model goes") << "PCANode" << "outputData" << "PCALimitsNode" << "inputModel"
                                                << "gives spectra, but SINK.inputModel takes a PCA model";
    QTest::newRow("a validation table where spectra go")
        << "PCAValidationNode" << "outputValidation" << "PreprocessNode" << "input"
        << "gives a validation table, but SINK.input takes spectra";
    QTest::newRow("loadings as a PCA model") << "PCANode" << "outputLoadings" << "PCALimitsNode" << "inputModel"
                                             << "";
    QTest::newRow("a PLS model's chain applied") << "PLSCalibrateNode" << "outputModel" << "ApplyPreprocessingNode"
                                                 << "inputModel" << "";
    QTest::newRow("a fitted chain applied") << "PreprocessNode" << "outputPreprocessing" << "ApplyPreprocessingNode"
                                            << "inputModel" << "";
}

void StudioTest::connectionsOfDataThatCannotGoTogether()
{
    QFETCH(QString, sourceType);
    QFETCH(QString, output);
    QFETCH(QString, sinkType);
    QFETCH(QString, input);
    QFETCH(QString, refusal);
    const QString from = m_window->addNode(sourceType, QPointF(0, 0));
    const QString to = m_window->addNode(sinkType, QPointF(300, 0));
    refusal.replace("SINK", to);
    QCOMPARE(m_window->connectPorts(from, output, to, input), refusal.isEmpty());
    if (!refusal.isEmpty()) {
        QVERIFY2(m_window->log().contains(refusal), qPrintable(m_window->log()));
        QVERIFY(m_window->document()->edges().isEmpty());
    }
    // Whatever a source's file holds is known only once it is read.
    const QString source = m_window->addSource(path("spectra.csv"), QPointF(0, 300));
    const QString other = m_window->addNode(sinkType, QPointF(300, 300));
    QVERIFY(m_window->connectPorts(source, "outputData", other, input));
}

// Every node of chemtk's analyses has its views: SIMCA Train (judged on its
// training spectra by a Classify node), PLS with a test set and its
// predictions, and a preprocessing before and after.
void StudioTest::everyNodeHasItsViews()
{
    QString source, train, classify;
    simcaGraph(&source, &train, &classify);
    if (QTest::currentTestFailed())
        return;
    const QString prep = m_window->addNode("PreprocessNode", QPointF(260, 200));
    QVERIFY(m_window->setParameter(prep, "chain", "snv"));
    QVERIFY(m_window->connectPorts(source, "outputData", prep, "input"));
    const QString calibration = m_window->addSource(path("calibration.csv"), QPointF(0, 400));
    const QString test = m_window->addSource(path("calibration_test.csv"), QPointF(0, 600));
    const QString pls = m_window->addNode("PLSCalibrateNode", QPointF(260, 400));
    QVERIFY(m_window->setParameter(pls, "responses", "moisture"));
    QVERIFY(m_window->setParameter(pls, "folds", 5));
    QVERIFY(m_window->setParameter(pls, "test", "yes"));
    QVERIFY(m_window->connectPorts(calibration, "outputData", pls, "input"));
    QVERIFY(m_window->connectPorts(test, "outputData", pls, "inputTest"));
    const QString predict = m_window->addNode("PLSPredictNode", QPointF(520, 400));
    QVERIFY(m_window->connectPorts(pls, "outputModel", predict, "inputModel"));
    QVERIFY(m_window->connectPorts(test, "outputData", predict, "inputData"));
    QCOMPARE(m_window->run(), Session::Finished);
    DatasetViewer *viewer = m_window->viewer();
    auto drawsAtItsSize = [viewer](FigureView *view) {
        const int tab = viewer->indexOf(view);
        viewer->setCurrentIndex(tab >= 0 ? tab : viewer->indexOf(view->parentWidget()));
        return !view->drawn().isNull() && view->drawn().size() == view->size() * view->devicePixelRatioF();
    };

    m_window->selectNode(train);
    QVERIFY(viewer->summary()->toPlainText().startsWith("Class models of column \"group\""));
    for (const char *name : {"Acceptance", "Coomans"})
        QVERIFY2(viewer->figure(name) && drawsAtItsSize(viewer->figure(name)), name);
    QVERIFY(viewer->findChild<QTableWidget *>("confusion"));

    m_window->selectNode(pls);
    FigureView *predicted = viewer->figure("Predicted");
    QVERIFY(predicted && drawsAtItsSize(predicted));
    // The test spectra told apart: named, and no row of the training's.
    const Figures::Figure &figure = predicted->figure();
    int tested = 0;
    for (int t = 0; t < figure.traceCount(); ++t) {
        if (figure.rowOf(t) < 0) {
            ++tested;
            QVERIFY(!figure.nameOf(t).isEmpty());
        }
    }
    QCOMPARE(quint64(tested), m_window->document()->output(test, "outputData")->samples());

    m_window->selectNode(predict);
    QVERIFY(viewer->figure("Predicted") && drawsAtItsSize(viewer->figure("Predicted")));
    QVERIFY(viewer->summary()->toPlainText().contains("RMSEP"));

    m_window->selectNode(prep);
    FigureView *spectra = viewer->figure("Spectra");
    QVERIFY(spectra && drawsAtItsSize(spectra));
    QVERIFY(!spectra->figure().plotRect(spectra->size(), true).isNull()); // before above, after below
    QVERIFY(!viewer->isTabVisible(viewer->indexOf(viewer->spectra())));
}

QTEST_MAIN(StudioTest)
#include "studiotest.moc"
