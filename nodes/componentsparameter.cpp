#include "nodes/componentsparameter.h"

#include "framework/commonnode.h"

QVariantMap ComponentsParameter::descriptor() const
{
    return CommonNode::intProperty(key(), QStringLiteral("PCs in metadata"), qint64(value()), 1, 100);
}

std::optional<QVariant> ComponentsParameter::apply(const QString &key, const QVariant &value)
{
    if (key != ComponentsParameter::key())
        return std::nullopt;
    const QVariant old = QVariant::fromValue(uint(m_value.load()));
    m_value = value.toUInt();
    return old;
}
