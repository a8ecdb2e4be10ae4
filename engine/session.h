// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrixcache.h"
#include "framework/dicontainer.h"
#include "framework/memorybudget.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "libsgraph/factoryinfo.h"
#include "libsgraph/node.h"
#include "libsgraph/nodeconnection.h"

#include <QMap>
#include <QObject>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <QVector>

#include <list>
#include <memory>
#include <vector>

class Toolkit;

// Options every command takes.
struct CommonOptions
{
    QString cacheDirectory; // empty: the "Cache/directory" setting
    bool yes = false;       // answer the large-input question with yes
    bool quiet = false;
    quint64 memoryBudget = 0; // 0: the "Calculation/memory" setting
    // A terminal host prints messages and a progress bar on standard error
    // and answers on the terminal; a window takes them from the signals.
    bool terminal = true;
};

// Asks the node's confirmation question on the terminal; without a terminal
// (and without --yes) the answer is no.
class TerminalInteractor : public IUserInteractor
{
public:
    explicit TerminalInteractor(bool yes) : m_yes(yes) {}
    bool question(const QString &message, const QString &title) override;
    // Answers yes by itself, printing note on standard error, where it
    // would have asked (an empty note: asks again).
    void answerYes(const QString &note) { m_note = note; }

private:
    bool m_yes;
    QString m_note;
};

// Feeds a dataset into the graph, as an upstream node would.
class InputNode : public libsgraph::Node
{
    Q_OBJECT

public:
    bool processEvents(bool) override { return true; }
    void send(const Matrix &m) { Q_EMIT outputData(m); }

Q_SIGNALS:
    void outputData(Matrix);
};

// Receives what a node publishes on one output port.
class OutputCatcher : public QObject
{
    Q_OBJECT

public:
    Matrix value;
    bool received = false;

public Q_SLOTS:
    void take(Matrix m)
    {
        value = m;
        received = true;
    }
};

// A file an analysis read: what it was read as ("spectra", "test set",
// "model"), how many spectra it held and how many of them the analysis took
// (after --where; -1 where that means nothing, as for a model).
struct InputRead
{
    QString path;
    QString role;
    qint64 rows = -1;
    qint64 used = -1;
    QStringList conditions; // the --where conditions that chose them
};

// The host's side of the toolkit: loads the plug-in, binds the services,
// creates and wires nodes the way a desktop host does, and runs the graph
// with a progress bar, the user's confirmation and Ctrl-C.
class Session : public QObject
{
    Q_OBJECT

public:
    explicit Session(const CommonOptions &options, QObject *parent = nullptr);
    ~Session() override;

    const CommonOptions &options() const { return m_options; }
    // The one who answers the nodes' questions in place of the terminal
    // (not owned; it outlives the session).
    void setInteractor(IUserInteractor *interactor);
    Settings &settings() { return *m_settings; }

    // Throws std::runtime_error with a message for the user.
    void loadPlugin();
    // The question Calculate PCA asks before a large input is for a person
    // at a desktop; a command answers it by itself when the analysis of
    // samples x wavelengths fits the memory budget (and says so), and asks
    // (or needs --yes) only beyond it.
    void answerLargeInputs(quint64 samples, quint64 wavelengths);
    Toolkit *toolkit() const { return m_toolkit; }
    const QList<libsgraph::FactoryInfo> &factories() const { return m_factories; }
    MatrixCache &cache() { return *m_cache; }
    QString cacheDirectory() const { return m_cache->directory(); }

    // A node of the given type, owned by the session. Throws for an unknown type.
    libsgraph::Node *createNode(const QString &type, const QString &name);
    InputNode *createInput(const QString &name);
    // An edge from source's output port to target's input port (names
    // without signature), made as a host makes it. Throws when refused.
    void connectPorts(libsgraph::Node *source, const QString &output, libsgraph::Node *target,
                      const QString &input);
    // Undoes connectPorts: removeConnection on both nodes, the signal
    // disconnected. Nothing happens when there is no such edge.
    void disconnectPorts(libsgraph::Node *source, const QString &output, libsgraph::Node *target,
                         const QString &input);
    // Takes a node out of the graph, its edges first, and deletes it.
    void removeNode(libsgraph::Node *node);
    QString nameOf(libsgraph::Node *node) const { return m_names.value(node); }
    void rename(libsgraph::Node *node, const QString &name) { m_names.insert(node, name); }
    // Catches what node publishes on output.
    OutputCatcher *catchOutput(libsgraph::Node *node, const QString &output);
    // Stops every node's computation (a window's Stop button).
    void stop();
    // Tells the user something about the run that is no message of a node
    // (a file's columns reordered, spectra left out): on standard output for
    // a terminal host (unless quiet), and as noted() for a window.
    void note(const QString &text);
    // The files read, in order (for a report of the run).
    void recordInput(const InputRead &read) { m_inputsRead.append(read); }
    const QVector<InputRead> &inputsRead() const { return m_inputsRead; }
    // What the session noted and its nodes reported ("node: text"; errors,
    // which end a run, aside), in order (for a report of the run).
    const QStringList &notes() const { return m_notes; }

    enum Outcome { Finished, Failed, Declined, Interrupted };
    // Starts every node, sends each input its dataset, and waits until all
    // work has ended. Messages are printed on the way.
    Outcome run(const QList<QPair<InputNode *, Matrix>> &inputs);
    // Whether the last run created no new files in the cache.
    bool servedFromCache() const { return m_servedFromCache; }
    // The names of the nodes that reported an error, in order.
    const QStringList &failedNodes() const { return m_failedNodes; }

Q_SIGNALS:
    // A node's error or info ("error", "info"), and its progress (0 to 1).
    void message(const QString &node, const QString &kind, const QString &text);
    void progress(libsgraph::Node *node, double fraction);
    void noted(const QString &text);

private:
    QString signatureOf(libsgraph::Node *node, const QString &port, bool output) const;
    void report(const QString &node, const QString &kind, const QString &text);
    void drawProgress();

    CommonOptions m_options;
    QPluginLoader m_loader;
    Toolkit *m_toolkit = nullptr;
    QList<libsgraph::FactoryInfo> m_factories;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<TerminalInteractor> m_interactor;
    IUserInteractor *m_userInteractor = nullptr;
    DIContainer m_container;
    std::unique_ptr<MatrixCache> m_cache;
    MemoryBudget m_memoryBudget;
    std::vector<std::unique_ptr<libsgraph::Node>> m_nodes;
    QMap<libsgraph::Node *, QString> m_names;
    QMap<libsgraph::Node *, double> m_progress;
    std::list<libsgraph::NodeConnection> m_connections;
    std::vector<std::unique_ptr<OutputCatcher>> m_catchers;
    bool m_failed = false;
    QStringList m_failedNodes;
    bool m_declined = false;
    bool m_servedFromCache = false;
    bool m_progressShown = false;
    bool m_stopped = false;
    QVector<InputRead> m_inputsRead;
    QStringList m_notes;
};
