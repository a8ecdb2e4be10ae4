// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/factoryinfo.h"
#include "libsgraph/iiterateable.h"
#include "libsgraph/singleton.h"

#include <QVector>

namespace libsgraph {

// The process-wide registry of node types, in registration order.
//
// Filled and read from one thread (the one that loads the plug-in); it has no
// lock. The factories it refers to are never destroyed by it.
class AbstractMetaNode : public Singleton<AbstractMetaNode>, public IIterateableConst<FactoryInfo>
{
public:
    qint64 count() const override;
    // No bounds check: the caller guarantees 0 <= index < count().
    FactoryInfo at(int index) const override;

    // Appends a record unless one with the same type name (exact,
    // case-sensitive) exists already: the first registration of a name wins.
    void addFactory(const QString &typeName, AbstractNodeFactory *factory,
                    const QString &toolkitName, const QString &title,
                    const QString &description, Toolkit *toolkit);

    // Removes every record; factories are left alive.
    void clear();

private:
    friend class Singleton<AbstractMetaNode>;
    AbstractMetaNode() = default;
    ~AbstractMetaNode() = default;

    QVector<FactoryInfo> m_factories;
};

} // namespace libsgraph

extern template class Singleton<libsgraph::AbstractMetaNode>;
