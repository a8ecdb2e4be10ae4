// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "framework/iuserinteractor.h"
#include "engine/session.h"

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QJsonObject>
#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QUndoStack>
#include <QUuid>

#include <memory>
#include <optional>


namespace Engine {
class Result;
}

class DatasetViewer;
class FlowModel;
class GraphDocument;
class QAction;
class QFormLayout;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QWidget;
namespace QtNodes {
class FlowScene;
class FlowView;
class Node;
class Connection;
} // namespace QtNodes

// Asks the nodes' questions (a large input) in a message box, on the
// window's thread; a test or --run without a person answers by itself.
class WindowInteractor : public IUserInteractor
{
public:
    bool question(const QString &message, const QString &title) override;
    // Answers every question so, without asking (empty: ask).
    std::optional<bool> automaticAnswer;
    QWidget *parent = nullptr;
};

// chemtk-studio's window: the node-graph canvas of the plug-in's nodes and
// spectra sources, the parameters of the selected node, Run and Stop, the
// messages, and the viewers of the selected node's results.
class StudioWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit StudioWindow(const CommonOptions &options, QWidget *parent = nullptr);
    ~StudioWindow() override;

    GraphDocument *document() const { return m_document.get(); }
    QtNodes::FlowScene *scene() const { return m_scene; }
    DatasetViewer *viewer() const { return m_viewer; }
    WindowInteractor &interactor() { return m_interactor; }
    QUndoStack &undoStack() { return m_undo; }
    QString path() const { return m_path; }
    QString log() const;

    // What a user's clicks do, for the tests and the command line. Each
    // throws nothing: a failure is shown and logged, and answered false or
    // empty.
    QString addNode(const QString &type, const QPointF &position = QPointF());
    QString addSource(const QString &file, const QPointF &position = QPointF());
    bool connectPorts(const QString &source, const QString &output, const QString &sink, const QString &input);
    bool setParameter(const QString &node, const QString &key, const QJsonValue &value);
    // How a spectra source reads its file ("where", "transpose", "missing",
    // "meta", "id", as a recipe's input says; undefined takes it away).
    bool setSourceOption(const QString &node, const QString &key, const QJsonValue &value);
    void removeNode(const QString &name);
    void selectNode(const QString &name);
    bool open(const QString &recipe);
    bool saveAs(const QString &recipe);
    // Runs the graph; the outcome (Finished, Failed, Declined, Interrupted).
    Session::Outcome run();
    void stop();
    // The selected spectra of the viewer left out of the source that feeds
    // the shown node, and the graph run again.
    Session::Outcome leaveOutSelected();
    bool isRunning() const { return m_running; }
    // The shown PCA or PCA Limits node's model, as chemtk pca writes it
    // (with the training scores, the class colours and the fitted chain).
    bool saveModel(const QString &qvi);
    // chemtk pca's graph (Plans::pca) of a file put on the canvas: the
    // document's names of its nodes ("Calculate PCA", "PCA Limits", ...).
    QMap<QString, QString> addPcaAnalysis(const QString &file, const QString &chain = QString());
    // A report of the last run (see Engine::Report) to path (.html or .pdf):
    // of the given nodes, else of the nodes selected on the canvas, else of
    // every node with results, in the graph's order.
    bool writeReport(const QString &path, const QStringList &nodes = {});
    // Lays the graph out left to right by layers, as a recipe without
    // places opens, and fits it into the canvas.
    void arrange();
    // Shows the whole graph, at most at its natural size.
    void fitGraph();
    QtNodes::FlowView *view() const { return m_view; }
    // The canvas's model of a node (its caption, ports and state), or null.
    FlowModel *modelOf(const QString &name) const;

Q_SIGNALS:
    void runStarted();
    void runFinished(int outcome);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Where a node asked for at wanted goes: there, or the nearest place
    // below or right of it that no node covers.
    QPointF freePlace(const QtNodes::Node &node, const QPointF &wanted) const;
    void buildMenus();
    void rebuildScene();
    void restore(const QJsonObject &snapshot);
    void recordEdit(const QString &what);
    QJsonObject snapshot() const;
    void showParameters(const QString &name);
    void showResults(const QString &name);
    // What the views show of a node: the spectra with results, the model
    // that judged them and its limits, and the engine's result of the
    // analysis the node stands for (null for none).
    struct NodeView
    {
        Matrix data, model;
        std::optional<PcaDiagnostics::Limits> limits;
        std::shared_ptr<const Engine::Result> result;
    };
    NodeView viewOf(const QString &name);
    void updateTitle();
    void addRecent(const QString &path);
    void message(const QString &node, const QString &kind, const QString &text);
    void warn(const QString &title, const QString &text);
    QString placeNode(const QString &type, const QPointF &position, const QString &file);
    void refreshNode(const QString &name);
    // Whether the node published anything in the last run.
    bool published(const QString &name) const;
    // The SIMCA Classify node that judges the training spectra of the SIMCA
    // Train node trainer with its models, or empty.
    QString classifierOfTraining(const QString &trainer) const;
    QString sourceFeeding(const QString &name) const;
    // Whether the shown results have a row for each spectrum of source, in
    // its order (no conditions or models between).
    bool sameRowsAsSource(const QString &source) const;
    bool saveTo(const QString &path);
    bool maybeSave();

    WindowInteractor m_interactor;
    std::unique_ptr<GraphDocument> m_document;
    QtNodes::FlowScene *m_scene = nullptr;
    QtNodes::FlowView *m_view = nullptr;
    QMap<QString, QSet<int>> m_brushed; // source -> the rows brushed in the views it feeds
    QListWidget *m_palette = nullptr;
    QWidget *m_parameters = nullptr;
    QFormLayout *m_parameterForm = nullptr;
    DatasetViewer *m_viewer = nullptr;
    QPlainTextEdit *m_log = nullptr;
    QProgressBar *m_progress = nullptr;
    QAction *m_runAction = nullptr, *m_stopAction = nullptr;
    QUndoStack m_undo;
    QJsonObject m_current;
    QString m_path;
    QString m_shown; // the node whose results the viewer shows
    QMap<QUuid, QString> m_names; // canvas node -> document node
    bool m_restoring = false;
    bool m_running = false;
};
