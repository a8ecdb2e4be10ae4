// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <stdexcept>

namespace libsgraph {

// A condition that is information for the user rather than an error; nodes that
// catch it report its text through their info signal.
class InfoException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace libsgraph
