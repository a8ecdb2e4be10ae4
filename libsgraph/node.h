// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/portgroup.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <vector>

class DIContainer;
class MathModel2DCatcher;
class MatrixCatcher;
class QWidget;

namespace libsgraph {

struct NodeConnection;

// Base class of every node of the processing graph.
//
// Ports are found through the run-time meta-object: signals and slots whose
// names begin with "output" are output ports, those beginning with "input" are
// input ports; a port is named by its signature with Qt's code digit in front
// ("1input(Matrix)", "2outputData(Matrix)").
//
// A node lives on the host's thread; its computation may run on a worker
// thread, which polls the atomic running and disabled flags through
// processEvents().
class Node : public QObject
{
    Q_OBJECT

public:
    Node();
    ~Node() override;

    // The node's input and output port signatures, in meta-method order:
    // inherited ports first, then a class's own in declaration order.
    QStringList inputs() const;
    QStringList outputs() const;

    // Whether a connection lists this node as target with the given slot
    // signature, or as source with the given signal signature. The argument
    // is normalised first, so blanks inside it do not matter.
    virtual bool isConnected(QString signature);
    // Asked by the host before it makes an edge: refuses self-loops, slots
    // that are no input port of any group, and inputs already connected.
    virtual bool acceptsConnection(NodeConnection *connection);
    // The host calls these on both ends of every edge it makes or removes.
    // The records are the host's; the node never frees them.
    virtual void addConnection(NodeConnection *connection);
    virtual void removeConnection(NodeConnection *connection);
    virtual QVector<PortGroup> portGroups();
    virtual double computationProgress();

    bool emitValueChanges() const { return m_emitValueChanges; }
    bool isRunning() const { return m_running.load(); }
    bool isDisabled() const { return m_disabled.load(); }
    const std::vector<NodeConnection *> &connections() const { return m_connections; }

    // The last value seen on each Matrix and MathModel2D port of this node.
    // Both are children of the node.
    MatrixCatcher *matrixCatcher() const { return m_matrixCatcher; }
    MathModel2DCatcher *modelCatcher() const { return m_modelCatcher; }

    // The service container is the host's; the node does not own it.
    DIContainer *dependencyInjector() const { return m_dependencyInjector; }
    void setDependencyInjector(DIContainer *container) { m_dependencyInjector = container; }

Q_SIGNALS:
    void configurationChanged();
    void valuesChanged(QString key, QVariant oldData, QVariant newData);
    void error(QString);
    void warning(QString);
    void info(QString);
    void progressChanged(double);
    void show(QWidget *);
    void notStarter();
    void refreshRequest(Node *);
    void dependencyInjectorChanged(DIContainer *dependencyInjector);

public Q_SLOTS:
    void disable(bool dis = true);
    void enable(bool en = true);
    void setEmitValueChanges(bool value);
    virtual bool process();
    virtual void valueChanged(QString key, QVariant value);
    virtual void computationStarted();
    virtual void setComputationProgress(double p);
    virtual void stopComputation();
    // Answers true while the computation may go on; otherwise answers false
    // when nothrow is set, else ends the computation by throwing.
    virtual bool processEvents(bool nothrow = false) = 0;

protected:
    std::vector<NodeConnection *> m_connections; // not owned
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_disabled{false};
    // Written only by the thread that runs the computation.
    double m_progress = 1.0;
    QString m_text; // kept for the host; the library neither reads nor writes it
    DIContainer *m_dependencyInjector = nullptr;
    bool m_catchersConnected = false;
    bool m_emitValueChanges = true;
    MatrixCatcher *m_matrixCatcher;
    MathModel2DCatcher *m_modelCatcher;

private:
    QStringList portsWithPrefix(const char *prefix, char code) const;
};

} // namespace libsgraph
