// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/portgroup.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <optional>

// The "components" parameter ("PCs in metadata") of the PCA nodes: how many
// score columns their scored data receives. Set on the host's thread, read by
// runs on worker threads.
class CommonNode;

class ComponentsParameter
{
public:
    static QString key() { return QStringLiteral("components"); }

    quint64 value() const { return m_value.load(); }
    // The property entry of a port group: value, min 1, max 100.
    QVariantMap descriptor() const;

    // For the key "components": stores value.toUInt() (0 when it does not
    // convert; no range check) and returns the old value as an unsigned 32-bit
    // variant. Any other key: nothing.
    std::optional<QVariant> apply(const QString &key, const QVariant &value);

    // Applies a value change on node's behalf: on the key "components", stores
    // it, re-announces node's guessed headers and emits valuesChanged.
    void valueChanged(CommonNode *node, const QString &key, const QVariant &value);

    static QString scoreColumn(quint64 component) { return QStringLiteral("PC%1_score").arg(component); }
    // The port group of a node's scored-data output (output signature, port name).
    static libsgraph::PortGroup scoredDataGroup(const QString &signature, const QString &port);

private:
    std::atomic<quint64> m_value{5};
};
