// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/abstractmetanode.h"
#include "libsgraph/abstractnodefactory.h"

#include <QString>
#include <iostream>

namespace libsgraph {

// Factory for node type T. Constructing one enters it into the registry and
// writes the line "Registering type '<typeName>'" to the error-log stream, also
// when the registry already held the type and kept its earlier record.
template <class T>
class registerNode final : AbstractNodeFactory
{
public:
    registerNode(QString typeName, QString toolkitName, QString title, QString description,
                 Toolkit *toolkit)
    {
        AbstractMetaNode::instance().addFactory(typeName, this, toolkitName, title, description,
                                                toolkit);
        std::clog << "Registering type '" << typeName.toStdString() << "'" << std::endl;
    }

    Node *create() override { return new T(); }
};

} // namespace libsgraph
