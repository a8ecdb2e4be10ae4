// SPDX-License-Identifier: BSD-3-Clause
#include "engine/inputerror.h"

namespace {

std::string printable(const std::string &message)
{
    std::string text;
    text.reserve(message.size());
    for (char c : message) {
        if (c == '\0')
            text += "\\0";
        else
            text += c;
    }
    return text;
}

} // namespace

InputError::InputError(const std::string &message)
    : std::runtime_error(printable(message))
{
}
