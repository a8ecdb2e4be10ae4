// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

namespace libsgraph {

class Node;

// The host's record of one edge of the graph. Nodes only read it; the host
// creates, owns and frees it and keeps it valid while any node lists it.
struct NodeConnection
{
    Node *source = nullptr;
    QString signal; // e.g. "2outputData(Matrix)"
    Node *target = nullptr;
    QString slot; // e.g. "1input(Matrix)"
};

} // namespace libsgraph
