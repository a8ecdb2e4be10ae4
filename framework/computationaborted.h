// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <exception>

// Ends a computation that was stopped or whose node was disabled. Thrown as a
// pointer to a new object by CommonNode::processEvents(); whoever catches it
// deletes it and ends the computation quietly.
class ComputationAborted : public std::exception
{
};
