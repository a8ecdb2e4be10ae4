// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <stdexcept>
#include <string>

// A problem with an input or output file, with the file's name and, where it
// applies, the line; what() is the message for the user.
class InputError : public std::runtime_error
{
public:
    // A NUL byte from a file would cut the message short wherever it is
    // printed; it is shown as \0.
    explicit InputError(const std::string &message);
};
