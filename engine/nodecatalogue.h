// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/factoryinfo.h"
#include "libsgraph/node.h"

#include <QString>

// What a node type offers, as the toolkit describes it: its title and
// description, each input and output port with what it carries, and each
// parameter with its default and range. chemtk nodes prints it; the window's
// palette shows it.
namespace Engine::NodeCatalogue {

// The description of the type of info, read from node (one of that type;
// not owned), in lines: the type, then "    input ...", "    output ..." and
// "    parameter ..." lines.
QString describe(const libsgraph::FactoryInfo &info, libsgraph::Node *node);

} // namespace Engine::NodeCatalogue
