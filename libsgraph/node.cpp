// SPDX-License-Identifier: BSD-3-Clause
#include "libsgraph/node.h"

#include "libsgraph/mathmodel2dcatcher.h"
#include "libsgraph/matrixcatcher.h"
#include "libsgraph/nodeconnection.h"

#include <QMetaMethod>
#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace libsgraph {

namespace {

// Below this difference a new progress value is not worth a signal.
constexpr double ProgressThreshold = 0.0001;

} // namespace

Node::Node()
    : m_matrixCatcher(new MatrixCatcher(this))
    , m_modelCatcher(new MathModel2DCatcher(this))
{
}

Node::~Node() = default;

QStringList Node::portsWithPrefix(const char *prefix, char code) const
{
    QStringList ports;
    const QMetaObject *meta = metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QByteArray signature = meta->method(i).methodSignature();
        if (signature.startsWith(prefix))
            ports.append(QLatin1Char(code)
                         + QString::fromLatin1(QMetaObject::normalizedSignature(signature)));
    }
    return ports;
}

QStringList Node::inputs() const
{
    return portsWithPrefix("input", '1');
}

QStringList Node::outputs() const
{
    return portsWithPrefix("output", '2');
}

bool Node::isConnected(QString signature)
{
    const QString normalized =
        QString::fromLatin1(QMetaObject::normalizedSignature(signature.toLatin1().constData()));
    for (const NodeConnection *connection : m_connections) {
        if (connection->target == this && connection->slot == normalized)
            return true;
        if (connection->source == this && connection->signal == normalized)
            return true;
    }
    return false;
}

bool Node::acceptsConnection(NodeConnection *connection)
{
    if (connection->source == connection->target)
        return false;
    const QVector<PortGroup> groups = portGroups();
    if (connection->target != this)
        return true;
    const bool isInput = std::any_of(groups.cbegin(), groups.cend(), [&](const PortGroup &group) {
        return group.inputs.contains(connection->slot);
    });
    if (!isInput)
        return false;
    // An input port takes at most one connection.
    return !isConnected(connection->slot);
}

void Node::addConnection(NodeConnection *connection)
{
    if (std::find(m_connections.cbegin(), m_connections.cend(), connection) == m_connections.cend())
        m_connections.push_back(connection);
    m_matrixCatcher->add(connection);
    m_modelCatcher->add(connection);
}

void Node::removeConnection(NodeConnection *connection)
{
    const auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it != m_connections.end())
        m_connections.erase(it);
    m_matrixCatcher->remove(connection);
    m_modelCatcher->remove(connection);
}

QVector<PortGroup> Node::portGroups()
{
    PortGroup group;
    group.inputs = inputs();
    group.outputs = outputs();
    return {group};
}

double Node::computationProgress()
{
    return m_progress;
}

void Node::disable(bool dis)
{
    m_disabled.store(dis);
}

void Node::enable(bool en)
{
    m_disabled.store(!en);
}

void Node::setEmitValueChanges(bool value)
{
    m_emitValueChanges = value;
}

bool Node::process()
{
    return false;
}

void Node::valueChanged(QString key, QVariant value)
{
    Q_UNUSED(key)
    Q_UNUSED(value)
}

void Node::computationStarted()
{
    if (!m_catchersConnected) {
        m_catchersConnected = true;
        m_matrixCatcher->wireOwnSignals(this);
        m_modelCatcher->wireOwnSignals(this);
    }
    m_progress = 0.0;
    Q_EMIT progressChanged(0.0);
    m_running.exchange(true);
}

void Node::setComputationProgress(double p)
{
    if (p == 1.0)
        m_running.exchange(false);
    if (std::abs(p - m_progress) < ProgressThreshold)
        return;
    m_progress = p;
    Q_EMIT progressChanged(p);
}

void Node::stopComputation()
{
    m_running.exchange(false);
}

} // namespace libsgraph
