// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

class Toolkit;

namespace libsgraph {

class AbstractNodeFactory;

// One record of the node registry: a node type, the factory that creates it,
// and the texts under which a host offers it.
struct FactoryInfo
{
    QString typeName;
    AbstractNodeFactory *factory = nullptr; // not owned; lives until library unload
    QString toolkitName;
    QString title;
    QString description;
    Toolkit *toolkit = nullptr; // not owned
};

} // namespace libsgraph
