// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace libsgraph {

class Node;

// Creates nodes of one type.
//
// No virtual destructor: factories live until the library is unloaded and are
// never deleted through this interface.
class AbstractNodeFactory
{
public:
    // Returns a new node without parent; the caller owns it.
    virtual Node *create() = 0;

protected:
    ~AbstractNodeFactory() = default;
};

} // namespace libsgraph
