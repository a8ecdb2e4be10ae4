// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/node.h"
#include "libsgraph/nodeconnection.h"

#include <QMap>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

// What the Matrix and MathModel2D catchers have in common: the last value seen
// on each port of one data type, for one node. Private is the per-connection
// helper QObject with a slotName, a lastValue and a triggered() signal.
//
// All map changes happen on the node's thread; emissions from worker threads
// arrive as queued calls.
template <class T, class Private>
class PortCatcher
{
public:
    // catcher: the QObject whose parent is the node and whose slot catchSlot
    // ("1catchMatrix(Matrix)") receives the node's own emissions.
    PortCatcher(QObject *catcher, const char *typeMarker, const char *catchSlot)
        : m_catcher(catcher), m_typeMarker(typeMarker), m_catchSlot(catchSlot)
    {
    }

    PortCatcher(const PortCatcher &) = delete;
    PortCatcher &operator=(const PortCatcher &) = delete;

    // Private catchers still connected when the node goes (a host normally
    // removes the connections first) go with it, so none of them can reach
    // this catcher afterwards.
    ~PortCatcher()
    {
        for (const QPointer<Private> &helper : qAsConst(m_allPrivateCatchers))
            delete helper.data();
    }

    QMap<QString, T> &values() { return m_values; }
    const QMap<QString, T> &values() const { return m_values; }
    int privateCatcherCount() const { return m_privateCatchers.size(); }

    void wireOwnSignals(libsgraph::Node *node)
    {
        const QMetaObject *meta = node->metaObject();
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Signal
                || !method.methodSignature().contains(m_typeMarker))
                continue;
            const QByteArray signal =
                '2' + QMetaObject::normalizedSignature(method.methodSignature().constData());
            QObject::connect(node, signal.constData(), m_catcher, m_catchSlot, Qt::AutoConnection);
        }
    }

    // Records value as the last one emitted by the catcher's current sender.
    void store(QObject *sender, int signalIndex, const T &value)
    {
        if (!sender || signalIndex < 0)
            return;
        const QByteArray signature = sender->metaObject()->method(signalIndex).methodSignature();
        m_values.insert(QLatin1Char('2')
                            + QString::fromLatin1(QMetaObject::normalizedSignature(signature.constData())),
                        value);
    }

    // sourceCatcher: the catcher of the same type of the connection's source.
    void add(libsgraph::NodeConnection *connection, PortCatcher *sourceCatcher)
    {
        if (connection->target != m_catcher->parent())
            return;
        if (!connection->signal.contains(QLatin1String(m_typeMarker)))
            return;

        auto *helper = new Private;
        m_allPrivateCatchers.append(helper);
        m_privateCatchers.insert(connection->signal, helper);
        helper->slotName = connection->slot;
        if (connection->source)
            QObject::connect(connection->source, connection->signal.toLatin1().constData(), helper,
                             m_catchSlot, Qt::AutoConnection);
        QObject::connect(
            helper, &Private::triggered, helper,
            [this, helper] { m_values.insert(helper->slotName, helper->lastValue); },
            Qt::DirectConnection);

        // The input knows at once what the source emitted last, even if the
        // source never runs again.
        T last;
        if (sourceCatcher)
            last = sourceCatcher->m_values[connection->signal];
        m_values.insert(connection->slot, last);
    }

    void remove(libsgraph::NodeConnection *connection)
    {
        if (connection->target != m_catcher->parent())
            return;
        m_values.insert(connection->slot, T());
        if (Private *helper = m_privateCatchers.value(connection->signal)) {
            helper->deleteLater();
            m_privateCatchers.remove(connection->signal);
        }
    }

private:
    QObject *m_catcher; // the owning QObject
    const char *m_typeMarker;
    const char *m_catchSlot;
    QMap<QString, T> m_values;
    // One per incoming connection, by the connection's signal string. A later
    // connection with the same signal string replaces the pointer here but
    // leaves the earlier helper working.
    QMap<QString, Private *> m_privateCatchers;
    QVector<QPointer<Private>> m_allPrivateCatchers;
};
