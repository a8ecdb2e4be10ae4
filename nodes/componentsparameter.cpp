// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/componentsparameter.h"

#include "framework/commonnode.h"

QVariantMap ComponentsParameter::descriptor() const
{
    // Offered between 1 and 100, but apply() does not enforce this range.
    return CommonNode::intProperty(key(), QStringLiteral("PCs in metadata"), qint64(value()), 1, 100);
}

std::optional<QVariant> ComponentsParameter::apply(const QString &key, const QVariant &value)
{
    if (key != ComponentsParameter::key())
        return std::nullopt;
    // The old value is read before the store so that it can be returned for valuesChanged; m_value
    // only ever holds a toUInt() result, so narrowing it to uint loses nothing.
    const QVariant old = QVariant::fromValue(uint(m_value.load()));
    m_value = value.toUInt();
    return old;
}

void ComponentsParameter::valueChanged(CommonNode *node, const QString &key, const QVariant &value)
{
    const std::optional<QVariant> old = apply(key, value);
    // Any other key returns here, with no header update and no signal.
    if (!old)
        return;
    // The score column names (see scoreColumn, "PC1_score", "PC2_score", ...) depend on this
    // count, so the guessed headers are refreshed before the change is announced.
    node->updateGuessedHeaders();
    if (node->emitValueChanges())
        Q_EMIT node->valuesChanged(key, *old, value);
}

libsgraph::PortGroup ComponentsParameter::scoredDataGroup(const QString &signature, const QString &port)
{
    libsgraph::PortGroup scored;
    scored.outputs = QStringList{signature};
    scored.outputInfo.insert(port, CommonNode::portInfo(QStringLiteral("Scored data output"),
                                                        QStringLiteral("Dataset containing original spectra and "
                                                                       "newly added principal component "
                                                                       "coordinates in metadata.")));
    // A caption entry, a property with an empty name, heads the group.
    scored.properties.append(CommonNode::caption(QStringLiteral("Scored data")));
    return scored;
}
