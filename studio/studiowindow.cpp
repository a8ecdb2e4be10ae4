// SPDX-License-Identifier: BSD-3-Clause
#include "studiowindow.h"

#include "flowmodel.h"
#include "graphdocument.h"
#include "engine/inputerror.h"
#include "engine/modelfile.h"
#include "engine/nodecatalogue.h"
#include "engine/instrumentfiles.h"
#include "engine/noderesults.h"
#include "engine/pcaanalysis.h"
#include "engine/stagedoutputs.h"
#include "engine/recipe.h"
#include "engine/report.h"
#include "viewers.h"

#include "framework/settings.h"
#include "libsgraph/portgroup.h"
#include "widgets/directoryselector.h"
#include "widgets/iconfont.h"

#include <nodes/Connection>
#include <nodes/DataModelRegistry>
#include <nodes/FlowScene>
#include <nodes/FlowView>
#include <nodes/Node>
#include <nodes/NodeGeometry>
#include <nodes/internal/NodeGraphicsObject.hpp>

#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QInputDialog>
#include <QSaveFile>
#include <QSpinBox>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

namespace {

constexpr int MaxRecent = 8;

// An edit of the graph, kept as the graph before and after it.
class SnapshotCommand : public QUndoCommand
{
public:
    SnapshotCommand(const QString &text, QJsonObject before, QJsonObject after,
                    std::function<void(const QJsonObject &)> restore)
        : QUndoCommand(text)
        , m_before(std::move(before))
        , m_after(std::move(after))
        , m_restore(std::move(restore))
    {
    }
    void undo() override { m_restore(m_before); }
    void redo() override
    {
        // The first redo is the edit itself, already done.
        if (m_done)
            m_restore(m_after);
        m_done = true;
    }

private:
    QJsonObject m_before, m_after;
    std::function<void(const QJsonObject &)> m_restore;
    bool m_done = false;
};

QIcon icon(const QString &name)
{
    return QIcon(IconFont::pixmap(name, 32, QColor(60, 60, 60)));
}

} // namespace

namespace {

// The document's edge a canvas connection draws; none while it is half made.
std::optional<GraphDocument::Edge> edgeOf(const QtNodes::Connection &connection)
{
    QtNodes::Node *out = connection.getNode(QtNodes::PortType::Out);
    QtNodes::Node *in = connection.getNode(QtNodes::PortType::In);
    if (!out || !in)
        return std::nullopt;
    auto *outModel = static_cast<FlowModel *>(out->nodeDataModel());
    auto *inModel = static_cast<FlowModel *>(in->nodeDataModel());
    return GraphDocument::Edge{outModel->nodeName(),
                               outModel->portName(QtNodes::PortType::Out, connection.getPortIndex(QtNodes::PortType::Out)),
                               inModel->nodeName(),
                               inModel->portName(QtNodes::PortType::In, connection.getPortIndex(QtNodes::PortType::In))};
}

} // namespace

bool WindowInteractor::question(const QString &message, const QString &title)
{
    if (automaticAnswer)
        return *automaticAnswer;
    bool answer = false;
    auto ask = [&] {
        answer = QMessageBox::question(parent, title, message, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes;
    };
    // Asked on the window's thread, whichever thread the node asks from.
    if (QThread::currentThread() == qApp->thread())
        ask();
    else
        QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
    return answer;
}

StudioWindow::StudioWindow(const CommonOptions &options, QWidget *parent)
    : QMainWindow(parent)
{
    m_interactor.parent = this;
    CommonOptions windowOptions = options;
    windowOptions.terminal = false;
    m_document = std::make_unique<GraphDocument>(windowOptions, &m_interactor);

    auto registry = std::make_shared<QtNodes::DataModelRegistry>();
    GraphDocument *document = m_document.get();
    registry->registerModel<FlowModel>([document] { return std::make_unique<FlowModel>(document, GraphDocument::SourceType); },
                                       QStringLiteral("Sources"));
    for (const libsgraph::FactoryInfo &info : m_document->factories()) {
        const QString type = info.typeName;
        registry->registerModel<FlowModel>([document, type] { return std::make_unique<FlowModel>(document, type); },
                                           info.toolkitName);
    }
    m_scene = new QtNodes::FlowScene(registry, this);
    m_view = new QtNodes::FlowView(m_scene);
    setCentralWidget(m_view);
    // A spectra file dropped on the canvas becomes a source there.
    m_view->setAcceptDrops(true);
    m_view->viewport()->setAcceptDrops(true);
    m_view->viewport()->installEventFilter(this);

    // The palette: every node type of the plug-in, and the spectra source.
    m_palette = new QListWidget;
    auto *sourceItem = new QListWidgetItem(QStringLiteral("Spectra (a file)"), m_palette);
    sourceItem->setData(Qt::UserRole, GraphDocument::SourceType);
    sourceItem->setToolTip(tr("Spectra from a CSV or a .qvi, with spectra left out"));
    for (const libsgraph::FactoryInfo &info : m_document->factories()) {
        auto *item = new QListWidgetItem(info.title, m_palette);
        item->setData(Qt::UserRole, info.typeName);
        // What chemtk nodes says of the type: its ports and parameters.
        if (libsgraph::Node *prototype = m_document->prototype(info.typeName))
            item->setToolTip(Engine::NodeCatalogue::describe(info, prototype).trimmed());
        else
            item->setToolTip(info.description);
    }
    connect(m_palette, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        const QString type = item->data(Qt::UserRole).toString();
        const QPointF centre = m_view->mapToScene(m_view->viewport()->rect().center());
        if (type == GraphDocument::SourceType) {
            const QString file = QFileDialog::getOpenFileName(this, tr("Open spectra"), QString(),
                                                              tr("Spectra (*.csv *.qvi *.jdx *.dx *.jcm *.spc)"));
            if (!file.isEmpty())
                addSource(file, centre);
        } else {
            addNode(type, centre);
        }
    });
    auto *paletteDock = new QDockWidget(tr("Nodes"), this);
    paletteDock->setObjectName(QStringLiteral("nodes"));
    paletteDock->setWidget(m_palette);
    addDockWidget(Qt::LeftDockWidgetArea, paletteDock);

    m_parameters = new QWidget;
    m_parameterForm = new QFormLayout(m_parameters);
    auto *parameterDock = new QDockWidget(tr("Parameters"), this);
    parameterDock->setObjectName(QStringLiteral("parameters"));
    parameterDock->setWidget(m_parameters);
    addDockWidget(Qt::LeftDockWidgetArea, parameterDock);

    m_viewer = new DatasetViewer;
    auto *viewerDock = new QDockWidget(tr("Results"), this);
    viewerDock->setObjectName(QStringLiteral("results"));
    viewerDock->setWidget(m_viewer);
    addDockWidget(Qt::RightDockWidgetArea, viewerDock);

    m_log = new QPlainTextEdit;
    m_log->setReadOnly(true);
    auto *logDock = new QDockWidget(tr("Messages"), this);
    logDock->setObjectName(QStringLiteral("messages"));
    logDock->setWidget(m_log);
    addDockWidget(Qt::BottomDockWidgetArea, logDock);

    m_progress = new QProgressBar;
    m_progress->setRange(0, 1000);
    m_progress->setMaximumWidth(240);
    statusBar()->addPermanentWidget(m_progress);

    connect(&m_document->session(), &Session::message, this, &StudioWindow::message);
    // What the engine tells about inputs (columns reordered, spectra left
    // out) goes where chemtk prints it: into the messages.
    connect(&m_document->session(), &Session::noted, this,
            [this](const QString &text) { message(QStringLiteral("studio"), QStringLiteral("info"), text); });
    connect(&m_document->session(), &Session::progress, this, [this](libsgraph::Node *node, double fraction) {
        m_progress->setValue(int(1000 * fraction));
        const QString name = m_document->session().nameOf(node);
        if (FlowModel *model = modelOf(name)) {
            if (model->validationState() != QtNodes::NodeValidationState::Error)
                model->setStatus(fraction < 1 ? tr("running %1 %").arg(int(100 * fraction)) : tr("done"));
            refreshNode(name);
        }
    });

    // The canvas's own edits reach the document.
    connect(m_scene, &QtNodes::FlowScene::nodeCreated, this, [this](QtNodes::Node &node) {
        auto *model = static_cast<FlowModel *>(node.nodeDataModel());
        if (m_restoring || !model->nodeName().isEmpty()) {
            m_names.insert(node.id(), model->nodeName());
            return;
        }
        // Made from the canvas's menu.
        const QString name = m_document->addNode(model->type());
        model->setNodeName(name);
        m_names.insert(node.id(), name);
        recordEdit(tr("Add %1").arg(name));
    });
    connect(m_scene, &QtNodes::FlowScene::nodeDeleted, this, [this](QtNodes::Node &node) {
        const QString name = m_names.take(node.id());
        if (m_restoring || name.isEmpty())
            return;
        m_document->removeNode(name);
        recordEdit(tr("Remove %1").arg(name));
    });
    connect(m_scene, &QtNodes::FlowScene::nodeMoved, this, [this](QtNodes::Node &node, const QPointF &at) {
        m_document->setPosition(m_names.value(node.id()), at);
    });
    connect(m_scene, &QtNodes::FlowScene::connectionCreated, this, [this](const QtNodes::Connection &connection) {
        if (m_restoring)
            return;
        const std::optional<GraphDocument::Edge> found = edgeOf(connection);
        if (!found)
            return;
        const GraphDocument::Edge edge = *found;
        const QString refused = m_document->connectPorts(edge);
        if (!refused.isEmpty()) {
            message(edge.sink, QStringLiteral("error"), refused);
            const QUuid id = connection.id();
            QTimer::singleShot(0, this, [this, id] {
                if (m_scene->connections().count(id))
                    m_scene->deleteConnection(*m_scene->connection(id));
            });
            return;
        }
        recordEdit(tr("Connect %1.%2 to %3.%4").arg(edge.source, edge.output, edge.sink, edge.input));
    });
    connect(m_scene, &QtNodes::FlowScene::connectionDeleted, this, [this](const QtNodes::Connection &connection) {
        if (m_restoring)
            return;
        const std::optional<GraphDocument::Edge> found = edgeOf(connection);
        if (!found)
            return;
        const GraphDocument::Edge edge = *found;
        if (!m_document->edges().contains(edge))
            return;
        m_document->disconnectPorts(edge);
        recordEdit(tr("Disconnect %1.%2 from %3.%4").arg(edge.source, edge.output, edge.sink, edge.input));
    });
    // Spectra brushed in one node's views stay brushed in the views of every
    // node whose rows are the same source's spectra.
    connect(m_viewer, &DatasetViewer::selectionChanged, this, [this](const QSet<int> &rows) {
        const QString source = sourceFeeding(m_shown);
        if (!source.isEmpty() && sameRowsAsSource(source))
            m_brushed.insert(source, rows);
    });
    connect(m_scene, &QGraphicsScene::selectionChanged, this, [this] {
        const std::vector<QtNodes::Node *> selected = m_scene->selectedNodes();
        if (selected.size() == 1)
            selectNode(m_names.value(selected.front()->id()));
    });
    connect(&m_undo, &QUndoStack::cleanChanged, this, &StudioWindow::updateTitle);

    buildMenus();
    m_current = snapshot();
    updateTitle();
    resize(1400, 860);
    // The results take as much room as the canvas, and keep it whichever
    // tab is shown; the messages a strip.
    viewerDock->setMinimumWidth(420);
    resizeDocks({paletteDock, viewerDock}, {200, 580}, Qt::Horizontal);
    resizeDocks({logDock}, {130}, Qt::Vertical);
}

StudioWindow::~StudioWindow()
{
    m_restoring = true;
    m_scene->clearScene();
}

void StudioWindow::buildMenus()
{
    QMenu *file = menuBar()->addMenu(tr("&File"));
    QAction *openAction = file->addAction(icon("folder-open"), tr("&Open recipe..."), this, [this] {
        if (!maybeSave())
            return;
        const QString path = QFileDialog::getOpenFileName(this, tr("Open recipe"), QString(), tr("Recipes (*.json)"));
        if (!path.isEmpty())
            open(path);
    });
    openAction->setShortcut(QKeySequence::Open);
    QMenu *recent = file->addMenu(tr("Open &recent"));
    connect(recent, &QMenu::aboutToShow, this, [this, recent] {
        recent->clear();
        for (const QString &path : m_document->session().settings().value("Studio/recent").toStringList())
            recent->addAction(path, this, [this, path] {
                if (maybeSave())
                    open(path);
            });
    });
    file->addAction(icon("file-o"), tr("&New PCA of a file..."), this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, tr("Spectra to analyse"), QString(),
                                                          tr("Spectra (*.csv *.qvi *.jdx *.dx *.jcm *.spc)"));
        if (!path.isEmpty())
            addPcaAnalysis(path);
    });
    QAction *saveAction = file->addAction(icon("floppy-o"), tr("&Save"), this, [this] {
        if (m_path.isEmpty()) {
            const QString path = QFileDialog::getSaveFileName(this, tr("Save recipe"), QString(), tr("Recipes (*.json)"));
            if (!path.isEmpty())
                saveAs(path);
        } else {
            saveTo(m_path);
        }
    });
    saveAction->setShortcut(QKeySequence::Save);
    file->addAction(tr("Save &as..."), this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, tr("Save recipe"), QString(), tr("Recipes (*.json)"));
        if (!path.isEmpty())
            saveAs(path);
    });
    file->addAction(icon("picture-o"), tr("&Export picture..."), this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, tr("Export picture (PNG and SVG)"), QString(),
                                                          tr("Pictures (*.png)"));
        if (path.isEmpty())
            return;
        try {
            m_viewer->exportPicture(path);
            message(QStringLiteral("studio"), QStringLiteral("info"), tr("Wrote %1 and its SVG").arg(path));
        } catch (const std::exception &e) {
            warn(tr("Export picture"), QString::fromUtf8(e.what()));
        }
    });
    file->addAction(icon("file-text-o"), tr("&Report..."), this, [this] {
        const QString path = QFileDialog::getSaveFileName(
            this, tr("Report of the selected nodes, or of every node (HTML or PDF)"), QString(),
            tr("Reports (*.html *.pdf)"));
        if (!path.isEmpty())
            writeReport(path);
    });
    file->addAction(tr("Save the selected node's &model..."), this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, tr("Save model (for chemtk predict)"), QString(),
                                                          tr("Models (*.qvi)"));
        if (!path.isEmpty())
            saveModel(path);
    });
    file->addAction(icon("cog"), tr("Se&ttings..."), this, [this] {
        QDialog dialog(this);
        dialog.setWindowTitle(tr("Settings"));
        auto *form = new QFormLayout(&dialog);
        auto *cache = new DirectorySelector(&m_document->session().settings(), QStringLiteral("Cache/directory"));
        form->addRow(tr("Cache folder"), cache);
        auto *memory = new QLineEdit(m_document->session().settings().value("Calculation/memory").toString());
        memory->setPlaceholderText(tr("half of the physical memory"));
        form->addRow(tr("Memory budget (e.g. 2G)"), memory);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        form->addRow(buttons);
        connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        if (dialog.exec() == QDialog::Accepted)
            m_document->session().settings().setValue("Calculation/memory", memory->text());
    });
    file->addSeparator();
    file->addAction(tr("&Quit"), this, &QWidget::close, QKeySequence::Quit);

    QMenu *edit = menuBar()->addMenu(tr("&Edit"));
    QAction *undo = m_undo.createUndoAction(this, tr("&Undo"));
    undo->setShortcut(QKeySequence::Undo);
    undo->setIcon(icon("undo"));
    QAction *redo = m_undo.createRedoAction(this, tr("&Redo"));
    redo->setShortcut(QKeySequence::Redo);
    redo->setIcon(icon("repeat"));
    edit->addAction(undo);
    edit->addAction(redo);
    edit->addAction(tr("Write the selected node's output to a file..."), this, [this] {
        if (m_shown.isEmpty())
            return;
        // Every output port, by what it is called.
        const QString type = m_document->entries().value(m_shown).type;
        const QStringList ports = m_document->ports(type, true);
        if (ports.isEmpty())
            return;
        QStringList captions;
        for (const QString &port : ports)
            captions << m_document->captionOf(type, port, true);
        for (int i = 0; i < captions.size(); ++i) {
            if (captions.count(captions.at(i)) > 1)
                captions[i] += QStringLiteral(" (%1)").arg(ports.at(i));
        }
        QString port = ports.first();
        if (ports.size() > 1) {
            bool chosen = false;
            const QString caption = QInputDialog::getItem(this, tr("Write an output of %1").arg(m_shown),
                                                          tr("Output:"), captions, 0, false, &chosen);
            if (!chosen)
                return;
            port = ports.value(captions.indexOf(caption));
        }
        const QString path = QFileDialog::getSaveFileName(this, tr("Output of %1.%2").arg(m_shown, port), QString(),
                                                          tr("CSV (*.csv);;Dataset (*.qvi)"));
        if (!path.isEmpty()) {
            m_document->setOutputFile(m_shown + QLatin1Char('.') + port, path);
            recordEdit(tr("Write %1.%2").arg(m_shown, port));
        }
    });

    QMenu *graph = menuBar()->addMenu(tr("&Graph"));
    m_runAction = graph->addAction(icon("play"), tr("&Run"), this, [this] { run(); });
    m_runAction->setShortcut(Qt::Key_F5);
    m_stopAction = graph->addAction(icon("stop"), tr("&Stop"), this, &StudioWindow::stop);
    m_stopAction->setEnabled(false);
    graph->addAction(icon("scissors"), tr("&Leave out the selected spectra and run"), this,
                     [this] { leaveOutSelected(); });
    graph->addSeparator();
    graph->addAction(tr("&Arrange"), this, [this] {
        arrange();
        recordEdit(tr("Arrange"));
    });
    graph->addAction(tr("&Fit the graph in view"), this, &StudioWindow::fitGraph);

    QToolBar *tools = addToolBar(tr("Graph"));
    tools->setObjectName(QStringLiteral("tools"));
    tools->addAction(openAction);
    tools->addAction(saveAction);
    tools->addAction(undo);
    tools->addAction(redo);
    tools->addSeparator();
    tools->addAction(m_runAction);
    tools->addAction(m_stopAction);
}

void StudioWindow::warn(const QString &title, const QString &text)
{
    // Without a person at the window (a test, --quit) the log has it.
    if (!m_interactor.automaticAnswer)
        QMessageBox::warning(this, title, text);
}

void StudioWindow::refreshNode(const QString &name)
{
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        if (it.value() != name || !m_scene->nodes().count(it.key()))
            continue;
        QtNodes::Node &node = *m_scene->node(it.key());
        // The whole of an error, which the box may cut, as its tooltip.
        const auto *model = static_cast<const FlowModel *>(node.nodeDataModel());
        node.nodeGraphicsObject().setToolTip(model->validationMessage().isEmpty()
                                                 ? model->caption()
                                                 : QStringLiteral("%1\n%2").arg(model->caption(), model->validationMessage()));
        node.nodeGeometry().recalculateSize();
        node.nodeGraphicsObject().update();
    }
}

QString StudioWindow::log() const
{
    return m_log->toPlainText();
}

void StudioWindow::message(const QString &node, const QString &kind, const QString &text)
{
    m_log->appendPlainText(QStringLiteral("%1: %2: %3").arg(node, kind, text));
    if (FlowModel *model = modelOf(node)) {
        const bool error = kind == QLatin1String("error");
        model->setMessage(error ? QtNodes::NodeValidationState::Error : QtNodes::NodeValidationState::Warning, text);
        if (error)
            model->setStatus(tr("failed"));
        refreshNode(node);
    }
    statusBar()->showMessage(QStringLiteral("%1: %2").arg(node, text), 8000);
}

bool StudioWindow::published(const QString &name) const
{
    for (const QString &port : m_document->entries().value(name).outputs.keys()) {
        if (m_document->output(name, port))
            return true;
    }
    return false;
}

FlowModel *StudioWindow::modelOf(const QString &name) const
{
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        if (it.value() == name && m_scene->nodes().count(it.key()))
            return static_cast<FlowModel *>(m_scene->node(it.key())->nodeDataModel());
    }
    return nullptr;
}

QJsonObject StudioWindow::snapshot() const
{
    return m_document->toRecipe(QDir::root());
}

void StudioWindow::recordEdit(const QString &what)
{
    if (m_restoring)
        return;
    const QJsonObject after = snapshot();
    if (after == m_current)
        return;
    m_undo.push(new SnapshotCommand(what, m_current, after, [this](const QJsonObject &state) { restore(state); }));
    m_current = after;
    updateTitle();
}

void StudioWindow::restore(const QJsonObject &state)
{
    try {
        m_document->fromRecipe(state, QDir::root(), tr("the graph"));
    } catch (const std::exception &e) {
        message(QStringLiteral("studio"), QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
    m_current = snapshot();
    rebuildScene();
}

void StudioWindow::rebuildScene()
{
    m_restoring = true;
    m_scene->clearScene();
    m_names.clear();
    QMap<QString, QtNodes::Node *> placed;
    for (const GraphDocument::Entry &entry : m_document->entries()) {
        auto model = std::make_unique<FlowModel>(m_document.get(), entry.type);
        model->setNodeName(entry.name);
        QtNodes::Node &node = m_scene->createNode(std::move(model));
        m_scene->setNodePosition(node, entry.position);
        m_names.insert(node.id(), entry.name);
        placed.insert(entry.name, &node);
    }
    for (const GraphDocument::Edge &edge : m_document->edges()) {
        QtNodes::Node *out = placed.value(edge.source), *in = placed.value(edge.sink);
        if (!out || !in)
            continue;
        const int outIndex = m_document->ports(m_document->entries().value(edge.source).type, true).indexOf(edge.output);
        const int inIndex = m_document->ports(m_document->entries().value(edge.sink).type, false).indexOf(edge.input);
        m_scene->createConnection(*in, inIndex, *out, outIndex);
    }
    m_restoring = false;
    showParameters(QString());
}

QString StudioWindow::placeNode(const QString &type, const QPointF &position, const QString &file)
{
    QString name;
    try {
        name = m_document->addNode(type);
    } catch (const std::exception &e) {
        message(QStringLiteral("studio"), QStringLiteral("error"), QString::fromUtf8(e.what()));
        return QString();
    }
    if (!file.isEmpty())
        m_document->setSource(name, file);
    auto model = std::make_unique<FlowModel>(m_document.get(), type);
    model->setNodeName(name);
    QtNodes::Node &node = m_scene->createNode(std::move(model));
    const QPointF place = freePlace(node, position);
    m_scene->setNodePosition(node, place);
    m_document->setPosition(name, place);
    return name;
}

QPointF StudioWindow::freePlace(const QtNodes::Node &node, const QPointF &wanted) const
{
    // The new box as drawn (with its shadow), moved to a candidate place.
    const QRectF own = node.nodeGraphicsObject().boundingRect();
    auto covered = [&](const QPointF &at) {
        const QRectF box = own.translated(at).adjusted(-12, -12, 12, 12);
        for (const auto &entry : m_scene->nodes()) {
            if (entry.second.get() != &node && entry.second->nodeGraphicsObject().sceneBoundingRect().intersects(box))
                return true;
        }
        return false;
    };
    for (int column = 0; column < 20; ++column) {
        for (int row = 0; row < 8; ++row) {
            const QPointF at = wanted + QPointF((own.width() + 30) * column, (own.height() + 20) * row);
            if (!covered(at))
                return at;
        }
    }
    return wanted;
}

void StudioWindow::arrange()
{
    QMap<QString, QSizeF> sizes;
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        if (m_scene->nodes().count(it.key())) {
            const QtNodes::NodeGeometry &geometry = m_scene->node(it.key())->nodeGeometry();
            sizes.insert(it.value(), QSizeF(geometry.width(), geometry.height()));
        }
    }
    m_document->arrange(sizes);
    rebuildScene();
    fitGraph();
}

void StudioWindow::fitGraph()
{
    QRectF bounds;
    for (const auto &entry : m_scene->nodes())
        bounds |= entry.second->nodeGraphicsObject().sceneBoundingRect();
    if (bounds.isEmpty())
        return;
    bounds.adjust(-30, -30, 30, 30);
    const QRectF room = m_view->viewport()->rect();
    // Never larger than drawn, and never so small that it can not be read.
    const double scale = std::clamp(std::min(room.width() / bounds.width(), room.height() / bounds.height()), 0.3, 1.0);
    m_view->setTransform(QTransform::fromScale(scale, scale));
    // The canvas pans by moving its scene rectangle (QtNodes' view): the
    // rectangle of the viewport's size around the graph's centre.
    const QSizeF shown(room.width() / scale, room.height() / scale);
    m_view->setSceneRect(QRectF(bounds.center() - QPointF(shown.width() / 2, shown.height() / 2), shown));
    m_view->centerOn(bounds.center());
}

QString StudioWindow::addNode(const QString &type, const QPointF &position)
{
    const QString name = placeNode(type, position, QString());
    if (!name.isEmpty())
        recordEdit(tr("Add %1").arg(name));
    return name;
}

QString StudioWindow::addSource(const QString &file, const QPointF &position)
{
    const QString name = placeNode(GraphDocument::SourceType, position, file);
    if (!name.isEmpty())
        recordEdit(tr("Open %1").arg(QFileInfo(file).fileName()));
    return name;
}

bool StudioWindow::connectPorts(const QString &source, const QString &output, const QString &sink,
                                const QString &input)
{
    const GraphDocument::Edge edge{source, output, sink, input};
    const QString refused = m_document->connectPorts(edge);
    if (!refused.isEmpty()) {
        message(sink, QStringLiteral("error"), refused);
        return false;
    }
    // Drawn on the canvas without a second trip to the document.
    m_restoring = true;
    QtNodes::Node *out = nullptr, *in = nullptr;
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        if (it.value() == source)
            out = m_scene->node(it.key()).get();
        if (it.value() == sink)
            in = m_scene->node(it.key()).get();
    }
    if (out && in)
        m_scene->createConnection(*in, m_document->ports(m_document->entries().value(sink).type, false).indexOf(input),
                                  *out, m_document->ports(m_document->entries().value(source).type, true).indexOf(output));
    m_restoring = false;
    recordEdit(tr("Connect %1.%2 to %3.%4").arg(source, output, sink, input));
    return true;
}

bool StudioWindow::setParameter(const QString &node, const QString &key, const QJsonValue &value)
{
    const QString refused = m_document->setParameter(node, key, value);
    if (!refused.isEmpty()) {
        message(node, QStringLiteral("error"), refused);
        return false;
    }
    recordEdit(tr("Set %1 of %2").arg(key, node));
    return true;
}

bool StudioWindow::setSourceOption(const QString &node, const QString &key, const QJsonValue &value)
{
    if (m_document->entries().value(node).reading.value(key) == value)
        return true;
    const QString refused = m_document->setSourceOption(node, key, value);
    if (!refused.isEmpty()) {
        message(node, QStringLiteral("error"), refused);
        return false;
    }
    recordEdit(tr("Set %1 of %2").arg(key, node));
    return true;
}

void StudioWindow::removeNode(const QString &name)
{
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        if (it.value() == name) {
            m_scene->removeNode(*m_scene->node(it.key()));
            return;
        }
    }
}

void StudioWindow::selectNode(const QString &name)
{
    showParameters(name);
    showResults(name);
}

void StudioWindow::showParameters(const QString &name)
{
    while (m_parameterForm->rowCount() > 0)
        m_parameterForm->removeRow(0);
    if (!m_document->entries().contains(name))
        return;
    const GraphDocument::Entry entry = m_document->entries().value(name);
    m_parameterForm->addRow(new QLabel(QStringLiteral("<b>%1</b> (%2)").arg(name, m_document->titleOf(entry.type))));
    if (entry.type == GraphDocument::SourceType) {
        auto *file = new QLabel(entry.file);
        file->setWordWrap(true);
        m_parameterForm->addRow(tr("File"), file);
        m_parameterForm->addRow(tr("Left out"), new QLabel(QString::number(entry.leaveOut.size())));
        // How the file reads, as chemtk's options say it.
        auto list = [](const QJsonValue &value) {
            QStringList items;
            for (const QJsonValue &item : value.toArray())
                items << item.toString();
            return items;
        };
        auto listValue = [](const QString &text, QChar separator) -> QJsonValue {
            QJsonArray items;
            for (const QString &item : text.split(separator, Qt::SkipEmptyParts)) {
                if (!item.trimmed().isEmpty())
                    items.append(item.trimmed());
            }
            return items.isEmpty() ? QJsonValue() : QJsonValue(items);
        };
        auto *where = new QLineEdit(list(entry.reading.value("where")).join(QStringLiteral("; ")));
        where->setPlaceholderText(tr("train=TRUE; density>30"));
        where->setToolTip(tr("The spectra whose metadata meet every condition (as chemtk's --where), separated by ;"));
        connect(where, &QLineEdit::editingFinished, this, [this, name, where, listValue] {
            setSourceOption(name, QStringLiteral("where"), listValue(where->text(), QLatin1Char(';')));
        });
        m_parameterForm->addRow(tr("Where"), where);
        auto *transpose = new QCheckBox(tr("one spectrum per column"));
        transpose->setChecked(entry.reading.value("transpose").toBool());
        connect(transpose, &QCheckBox::toggled, this, [this, name](bool on) {
            setSourceOption(name, QStringLiteral("transpose"), on ? QJsonValue(true) : QJsonValue());
        });
        m_parameterForm->addRow(tr("Transpose"), transpose);
        auto *missing = new QComboBox;
        missing->addItems({QStringLiteral("error"), QStringLiteral("drop-spectra"), QStringLiteral("drop-wavelengths")});
        missing->setCurrentText(entry.reading.value("missing").toString(QStringLiteral("error")));
        connect(missing, &QComboBox::textActivated, this, [this, name](const QString &text) {
            setSourceOption(name, QStringLiteral("missing"),
                            text == QLatin1String("error") ? QJsonValue() : QJsonValue(text));
        });
        m_parameterForm->addRow(tr("Missing values"), missing);
        auto *meta = new QLineEdit(list(entry.reading.value("meta")).join(QStringLiteral(", ")));
        meta->setToolTip(tr("Columns headed by a number that are metadata, not wavelengths (as --meta), separated by ,"));
        connect(meta, &QLineEdit::editingFinished, this, [this, name, meta, listValue] {
            setSourceOption(name, QStringLiteral("meta"), listValue(meta->text(), QLatin1Char(',')));
        });
        m_parameterForm->addRow(tr("Metadata columns"), meta);
        auto *id = new QLineEdit(entry.reading.value("id").toString());
        id->setToolTip(tr("The metadata column that names the spectra (as --id)"));
        connect(id, &QLineEdit::editingFinished, this, [this, name, id] {
            setSourceOption(name, QStringLiteral("id"),
                            id->text().trimmed().isEmpty() ? QJsonValue() : QJsonValue(id->text().trimmed()));
        });
        m_parameterForm->addRow(tr("Id column"), id);
        return;
    }
    for (const libsgraph::PortGroup &group : entry.node->portGroups()) {
        for (const QVariantMap &property : group.properties) {
            const QString key = property.value("name").toString();
            if (key.isEmpty())
                continue;
            const QString title = property.value("title", key).toString();
            const QJsonValue current = entry.config.value(key);
            if (property.contains("min")) {
                auto *box = new QSpinBox;
                box->setRange(int(std::max<qint64>(property.value("min").toLongLong(), -2147483647)),
                              int(std::min<qint64>(property.value("max").toLongLong(), 2147483647)));
                box->setValue(current.isUndefined() ? property.value("value").toInt() : current.toInt());
                connect(box, &QSpinBox::editingFinished, this,
                        [this, name, key, box] { setParameter(name, key, box->value()); });
                m_parameterForm->addRow(title, box);
            } else if (!property.value("choices").toStringList().isEmpty()) {
                auto *box = new QComboBox;
                box->addItems(property.value("choices").toStringList());
                box->setCurrentText(current.isUndefined() ? property.value("value").toString() : current.toString());
                connect(box, &QComboBox::textActivated, this,
                        [this, name, key](const QString &text) { setParameter(name, key, text); });
                m_parameterForm->addRow(title, box);
            } else {
                auto *line = new QLineEdit(current.isUndefined() ? property.value("value").toString() : current.toString());
                connect(line, &QLineEdit::editingFinished, this,
                        [this, name, key, line] { setParameter(name, key, line->text()); });
                m_parameterForm->addRow(title, line);
            }
        }
    }
}

StudioWindow::NodeView StudioWindow::viewOf(const QString &name)
{
    NodeView view;
    const GraphDocument::Entry entry = m_document->entries().value(name);
    // What the node published and what fed it: the engine makes of them the
    // result of the analysis the node stands for.
    QMap<QString, Matrix> outputs, inputs;
    for (const QString &port : m_document->ports(entry.type, true)) {
        if (const Matrix value = m_document->output(name, port))
            outputs.insert(port, value);
    }
    for (const GraphDocument::Edge &edge : m_document->edges()) {
        if (edge.sink == name) {
            if (const Matrix value = m_document->output(edge.source, edge.output))
                inputs.insert(edge.input, value);
        }
    }
    // The spectra with results, beside the model that judged them.
    for (auto it = outputs.cbegin(); it != outputs.cend(); ++it) {
        if (it.key() == QLatin1String("outputModel") || it.key() == QLatin1String("outputLoadings"))
            view.model = it.value();
        else if (!view.data)
            view.data = it.value();
    }
    if (!view.model)
        view.model = inputs.value(QStringLiteral("inputModel"));
    try {
        if (view.model)
            view.limits = PcaDiagnostics::Limits::fromVariant(view.model->header().value(QStringLiteral("diagnostics")));
    } catch (const std::exception &) {
        view.limits.reset();
    }
    // Spectra named as the source's "id" column names them.
    const QString id = m_document->entries().value(sourceFeeding(name)).reading.value(QStringLiteral("id")).toString();
    try {
        view.result = Engine::NodeResults::of(entry.type, name, outputs, inputs, id);
        // Class models are judged on their training spectra by a SIMCA
        // Classify node fed by the same source, as chemtk simca train does:
        // its judgements are this node's views.
        if (entry.type == QLatin1String("SIMCATrainNode") && view.model) {
            const QString judge = classifierOfTraining(name);
            if (const Matrix classified = m_document->output(judge, QStringLiteral("output"))) {
                view.result = Engine::NodeResults::simcaTraining(name, view.model, classified, id);
                view.data = classified;
            }
        }
    } catch (const std::exception &e) {
        message(name, QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
    return view;
}

void StudioWindow::showResults(const QString &name)
{
    m_shown = name;
    if (!m_document->entries().contains(name))
        return;
    NodeView view = viewOf(name);
    m_viewer->show(view.data ? view.data : view.model, view.limits, std::move(view.result), name);
    const QString source = sourceFeeding(name);
    if (m_brushed.contains(source) && sameRowsAsSource(source))
        m_viewer->setSelection(m_brushed.value(source));
}

bool StudioWindow::writeReport(const QString &path, const QStringList &nodes)
{
    try {
        const QString format = Engine::reportFormat(path);
        if (format.isEmpty())
            throw std::invalid_argument(tr("A report is written as .html or .pdf.").toStdString());
        QStringList names = nodes;
        if (names.isEmpty()) {
            for (QtNodes::Node *node : m_scene->selectedNodes())
                names << m_names.value(node->id());
        }
        // In the graph's order: sources first, each node after what feeds it.
        QStringList ordered;
        for (const QStringList &layer : m_document->layers())
            for (const QString &name : layer)
                if (names.isEmpty() || names.contains(name))
                    ordered << name;
        std::vector<std::shared_ptr<const Engine::Result>> results;
        QStringList reported;
        for (const QString &name : qAsConst(ordered)) {
            if (std::shared_ptr<const Engine::Result> result = viewOf(name).result) {
                results.push_back(std::move(result));
                reported << name;
            }
        }
        if (results.empty())
            throw std::invalid_argument(
                tr("No node has results to report: run the graph first (or select nodes that have them).").toStdString());

        Engine::ReportContext context;
        context.program = QStringLiteral("chemtk-studio %1").arg(QCoreApplication::applicationVersion());
        const QDir base = m_path.isEmpty() ? QDir::current() : QFileInfo(m_path).dir();
        context.command = (m_path.isEmpty() ? tr("The graph, as a recipe for chemtk run:")
                                            : tr("chemtk run %1, whose recipe is:").arg(m_path))
            + QStringLiteral("\n\n")
            + QString::fromUtf8(QJsonDocument(m_document->toRecipe(base)).toJson(QJsonDocument::Indented));
        for (const QString &name : m_document->entries().keys()) {
            const GraphDocument::Entry entry = m_document->entries().value(name);
            if (entry.type != GraphDocument::SourceType || entry.file.isEmpty())
                continue;
            InputRead read{entry.file, tr("spectra (%1)").arg(name), -1, -1, {}};
            if (const Matrix fed = m_document->output(name, QStringLiteral("outputData")))
                read.used = qint64(fed->samples());
            const QJsonValue where = entry.reading.value(QStringLiteral("where"));
            if (where.isString())
                read.conditions << where.toString();
            for (const QJsonValue &condition : where.toArray())
                read.conditions << condition.toString();
            context.inputs.append(read);
        }
        for (const QString &line : log().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            context.warnings << line;
        Engine::Report report(tr("chemtk-studio: report of %1").arg(m_path.isEmpty() ? tr("the graph")
                                                                                   : QFileInfo(m_path).fileName()));
        report.setContext(context);
        for (size_t i = 0; i < results.size(); ++i)
            report.addAnalysis(reported.at(int(i)), *results[i]);
        StagedOutputs staged;
        const QString file = staged.stage(path);
        report.write(file, path, format);
        staged.commit();
        message(QStringLiteral("studio"), QStringLiteral("info"), tr("Wrote the report %1").arg(path));
        return true;
    } catch (const std::exception &e) {
        warn(tr("Report"), QString::fromUtf8(e.what()));
        return false;
    }
}

bool StudioWindow::sameRowsAsSource(const QString &source) const
{
    const Matrix fed = m_document->output(source, QStringLiteral("outputData"));
    const Matrix shown = m_viewer->dataset();
    return fed && shown && fed->samples() == shown->samples();
}

QString StudioWindow::classifierOfTraining(const QString &trainer) const
{
    const QString source = sourceFeeding(trainer);
    if (source.isEmpty())
        return QString();
    for (const GraphDocument::Edge &edge : m_document->edges()) {
        if (edge.source == trainer && edge.output == QLatin1String("outputModel")
            && edge.input == QLatin1String("inputModel")
            && m_document->entries().value(edge.sink).type == QLatin1String("SIMCAClassifyNode")
            && sourceFeeding(edge.sink) == source)
            return edge.sink;
    }
    return QString();
}

QString StudioWindow::sourceFeeding(const QString &name) const
{
    QString at = name;
    for (int step = 0; step < 100; ++step) {
        if (m_document->entries().value(at).type == GraphDocument::SourceType)
            return at;
        QString next;
        for (const GraphDocument::Edge &edge : m_document->edges()) {
            if (edge.sink == at && edge.input != QLatin1String("inputModel"))
                next = edge.source;
        }
        if (next.isEmpty())
            return QString();
        at = next;
    }
    return QString();
}

Session::Outcome StudioWindow::run()
{
    if (m_running)
        return Session::Failed;
    m_running = true;
    // A run may change what the sources read: what was brushed is dropped.
    m_brushed.clear();
    m_runAction->setEnabled(false);
    m_stopAction->setEnabled(true);
    m_progress->setValue(0);
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it) {
        if (FlowModel *model = modelOf(it.value())) {
            model->setMessage(QtNodes::NodeValidationState::Valid, QString());
            model->setStatus(model->type() == GraphDocument::SourceType ? QString() : tr("waiting"));
            refreshNode(it.value());
        }
    }
    Q_EMIT runStarted();
    Session::Outcome outcome = Session::Failed;
    try {
        outcome = m_document->run();
        if (outcome == Session::Finished && !m_document->outputFiles().isEmpty()) {
            for (const QString &file : m_document->writeOutputs())
                message(QStringLiteral("studio"), QStringLiteral("info"), tr("Wrote %1").arg(file));
        }
    } catch (const std::exception &e) {
        message(QStringLiteral("studio"), QStringLiteral("error"), QString::fromUtf8(e.what()));
        outcome = Session::Failed;
    }
    m_running = false;
    m_runAction->setEnabled(true);
    m_stopAction->setEnabled(false);
    const QString said = outcome == Session::Finished
        ? (m_document->session().servedFromCache() ? tr("Finished: served from the cache (%1).")
                                                          .arg(m_document->session().cacheDirectory())
                                                    : tr("Finished."))
        : outcome == Session::Declined ? tr("Ended: the question was answered no; nothing was computed.")
        : outcome == Session::Interrupted ? tr("Stopped; nothing was kept of the stopped work.")
                                          : tr("Failed: see the messages.");
    message(QStringLiteral("studio"), QStringLiteral("info"), said);
    if (outcome == Session::Finished)
        m_progress->setValue(1000);
    // Progress shown on the nodes ends with the run; their messages stay.
    // Each node says how its work ended.
    const bool cached = outcome == Session::Finished && m_document->session().servedFromCache();
    for (const QString &name : m_names) {
        FlowModel *model = modelOf(name);
        if (!model || model->type() == GraphDocument::SourceType)
            continue;
        if (model->validationState() == QtNodes::NodeValidationState::Error)
            model->setStatus(tr("failed"));
        else if (outcome == Session::Interrupted)
            model->setStatus(tr("stopped"));
        else if (!published(name))
            model->setStatus(outcome == Session::Finished ? tr("no result") : QString());
        else
            model->setStatus(cached ? tr("cached") : tr("done"));
        refreshNode(name);
    }
    if (!m_shown.isEmpty())
        showResults(m_shown);
    m_scene->update();
    Q_EMIT runFinished(int(outcome));
    return outcome;
}

void StudioWindow::stop()
{
    m_document->stop();
}

bool StudioWindow::saveModel(const QString &qvi)
{
    const QString name = m_shown;
    const GraphDocument::Entry entry = m_document->entries().value(name);
    Matrix model, scored;
    if (entry.type == QLatin1String("PCALimitsNode")) {
        model = m_document->output(name, QStringLiteral("outputModel"));
        scored = m_document->output(name, QStringLiteral("outputData"));
    } else if (entry.type == QLatin1String("PCANode")) {
        model = m_document->output(name, QStringLiteral("outputLoadings"));
        scored = m_document->output(name, QStringLiteral("outputData"));
    }
    if (!model || !scored) {
        message(QStringLiteral("studio"), QStringLiteral("error"),
                tr("Select a Calculate PCA or PCA Limits node that has run to save its model."));
        return false;
    }
    // The chain a Preprocess node fitted upstream goes with the model.
    Matrix chain;
    QString at = name;
    for (int step = 0; step < 100 && !at.isEmpty(); ++step) {
        QString next;
        for (const GraphDocument::Edge &edge : m_document->edges()) {
            if (edge.sink == at && edge.input != QLatin1String("inputModel"))
                next = edge.source;
        }
        if (m_document->entries().value(next).type == QLatin1String("PreprocessNode")) {
            chain = m_document->output(next, QStringLiteral("outputPreprocessing"));
            break;
        }
        at = next;
    }
    try {
        StagedOutputs staged;
        ModelFile::write(model, scored, chain, staged.stage(qvi), qvi);
        staged.commit();
    } catch (const std::exception &e) {
        message(QStringLiteral("studio"), QStringLiteral("error"), QString::fromUtf8(e.what()));
        warn(tr("Save model"), QString::fromUtf8(e.what()));
        return false;
    }
    message(QStringLiteral("studio"), QStringLiteral("info"), tr("Wrote the model %1 (for chemtk predict)").arg(qvi));
    return true;
}

QMap<QString, QString> StudioWindow::addPcaAnalysis(const QString &file, const QString &chain)
{
    Plans::PcaGraph options;
    options.chain = chain;
    // What chemtk pca computes by default, so that both save the same model.
    options.computed = Engine::PcaOptions().computedComponents();
    const QMap<QString, QString> names = m_document->addPlan(Plans::pca(options), {{QStringLiteral("input"), file}});
    rebuildScene();
    recordEdit(tr("PCA of %1").arg(QFileInfo(file).fileName()));
    return names;
}

Session::Outcome StudioWindow::leaveOutSelected()
{
    const QString source = sourceFeeding(m_shown);
    const QSet<int> selected = m_viewer->selection();
    if (source.isEmpty() || selected.isEmpty()) {
        message(QStringLiteral("studio"), QStringLiteral("info"),
                tr("Select spectra in the results of a node fed by a spectra source first."));
        return Session::Failed;
    }
    // Rows of the shown results are the source's spectra less those left
    // out already.
    const GraphDocument::Entry entry = m_document->entries().value(source);
    QVector<quint64> left = entry.leaveOut;
    std::sort(left.begin(), left.end());
    QVector<quint64> kept;
    const quint64 total = m_viewer->dataset() ? m_viewer->dataset()->samples() + quint64(left.size()) : 0;
    for (quint64 row = 1; row <= total; ++row) {
        if (!std::binary_search(left.begin(), left.end(), row))
            kept.append(row);
    }
    for (int row : selected) {
        if (row < kept.size())
            left.append(kept.at(row));
    }
    std::sort(left.begin(), left.end());
    m_document->setSource(source, entry.file, left);
    recordEdit(tr("Leave out %1 spectra").arg(selected.size()));
    return run();
}

bool StudioWindow::open(const QString &recipe)
{
    const QJsonObject before = snapshot();
    QJsonObject document;
    try {
        document = Recipe::read(recipe);
        m_document->fromRecipe(document, QFileInfo(recipe).absoluteDir(), recipe);
    } catch (const std::exception &e) {
        // The graph on the canvas stays as it was.
        try {
            m_document->fromRecipe(before, QDir::root(), tr("the graph"));
        } catch (const std::exception &) {
        }
        rebuildScene();
        message(QStringLiteral("studio"), QStringLiteral("error"), QString::fromUtf8(e.what()));
        warn(tr("Open recipe"), QString::fromUtf8(e.what()));
        return false;
    }
    m_path = QFileInfo(recipe).absoluteFilePath();
    rebuildScene();
    // A recipe written without places is laid out by the boxes' real sizes.
    if (!document.contains(QStringLiteral("graphicsNodes")))
        arrange();
    fitGraph();
    // Again once the window has its size (a recipe opened at start).
    QTimer::singleShot(0, this, &StudioWindow::fitGraph);
    m_current = snapshot();
    m_undo.clear();
    addRecent(m_path);
    updateTitle();
    return true;
}

bool StudioWindow::saveAs(const QString &recipe)
{
    if (!saveTo(recipe))
        return false;
    m_path = QFileInfo(recipe).absoluteFilePath();
    addRecent(m_path);
    updateTitle();
    return true;
}

bool StudioWindow::saveTo(const QString &path)
{
    const QJsonObject recipe = m_document->toRecipe(QFileInfo(path).absoluteDir());
    // Complete or not written at all.
    QSaveFile file(path);
    const QByteArray text = QJsonDocument(recipe).toJson(QJsonDocument::Indented);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        const QString reason = file.errorString();
        message(QStringLiteral("studio"), QStringLiteral("error"), tr("%1: cannot be written: %2").arg(path, reason));
        warn(tr("Save recipe"), tr("%1 cannot be written: %2").arg(path, reason));
        return false;
    }
    if (m_document->outputFiles().isEmpty() && !recipe.value("output").toObject().isEmpty())
        message(QStringLiteral("studio"), QStringLiteral("info"),
                tr("No output file was chosen: the recipe writes every result no node takes, into %1 (%2).")
                    .arg(QFileInfo(path).absoluteDir().filePath(QStringLiteral("out")),
                         recipe.value("output").toObject().keys().join(QStringLiteral(", "))));
    m_undo.setClean();
    updateTitle();
    return true;
}

void StudioWindow::addRecent(const QString &path)
{
    Settings &settings = m_document->session().settings();
    QStringList recent = settings.value("Studio/recent").toStringList();
    recent.removeAll(path);
    recent.prepend(path);
    while (recent.size() > MaxRecent)
        recent.removeLast();
    settings.setValue("Studio/recent", recent);
}

void StudioWindow::updateTitle()
{
    const QString name = m_path.isEmpty() ? tr("Untitled") : QFileInfo(m_path).fileName();
    setWindowTitle(QStringLiteral("%1%2 - chemtk-studio").arg(name, m_undo.isClean() ? QString() : QStringLiteral(" *")));
}

bool StudioWindow::maybeSave()
{
    if (m_undo.isClean() || m_interactor.automaticAnswer)
        return true;
    const auto answer = QMessageBox::question(this, tr("Unsaved changes"),
                                              tr("The graph has changes that are not saved. Save them?"),
                                              QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel)
        return false;
    if (answer == QMessageBox::Save) {
        if (m_path.isEmpty()) {
            const QString path = QFileDialog::getSaveFileName(this, tr("Save recipe"), QString(), tr("Recipes (*.json)"));
            return !path.isEmpty() && saveAs(path);
        }
        return saveTo(m_path);
    }
    return true;
}

bool StudioWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_view->viewport())
        return QMainWindow::eventFilter(watched, event);
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
        auto *drag = static_cast<QDropEvent *>(event);
        if (drag->mimeData()->hasUrls()) {
            drag->acceptProposedAction();
            return true;
        }
    }
    if (event->type() == QEvent::Drop) {
        auto *drop = static_cast<QDropEvent *>(event);
        const QPointF at = m_view->mapToScene(drop->pos());
        for (const QUrl &url : drop->mimeData()->urls()) {
            const QString file = url.toLocalFile();
            // Spectra: a CSV, a dataset, instrument files or a folder of them.
            if (file.endsWith(QLatin1String(".csv")) || file.endsWith(QLatin1String(".qvi"))
                || Engine::InstrumentFiles::names(file))
                addSource(file, at);
            else if (file.endsWith(QLatin1String(".json")) && maybeSave())
                open(file);
        }
        drop->acceptProposedAction();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void StudioWindow::closeEvent(QCloseEvent *event)
{
    if (m_running) {
        stop();
        event->ignore();
        QTimer::singleShot(100, this, &QWidget::close);
        return;
    }
    if (maybeSave())
        event->accept();
    else
        event->ignore();
}
