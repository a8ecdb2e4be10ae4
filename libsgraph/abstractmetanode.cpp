// SPDX-License-Identifier: BSD-3-Clause
#include "libsgraph/abstractmetanode.h"

template class Singleton<libsgraph::AbstractMetaNode>;

namespace libsgraph {

qint64 AbstractMetaNode::count() const
{
    return m_factories.size();
}

FactoryInfo AbstractMetaNode::at(int index) const
{
    return m_factories.at(index);
}

void AbstractMetaNode::addFactory(const QString &typeName, AbstractNodeFactory *factory,
                                  const QString &toolkitName, const QString &title,
                                  const QString &description, Toolkit *toolkit)
{
    for (const FactoryInfo &info : qAsConst(m_factories)) {
        if (info.typeName == typeName)
            return;
    }
    m_factories.append(FactoryInfo{typeName, factory, toolkitName, title, description, toolkit});
}

void AbstractMetaNode::clear()
{
    // resize(0) rather than clear(): the list keeps its capacity.
    m_factories.resize(0);
}

} // namespace libsgraph
