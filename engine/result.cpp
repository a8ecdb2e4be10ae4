// SPDX-License-Identifier: BSD-3-Clause
#include "engine/result.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace Engine {

namespace {

const char *outcomeText(Session::Outcome outcome)
{
    switch (outcome) {
    case Session::Finished:
        return "finished";
    case Session::Declined:
        return "the large-input question was answered no";
    case Session::Interrupted:
        return "stopped";
    case Session::Failed:
        break;
    }
    return "failed";
}

} // namespace

Unfinished::Unfinished(Session::Outcome outcome)
    : std::runtime_error(outcomeText(outcome)), m_outcome(outcome)
{
}

Result::~Result() = default;

QString printed(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::vector<char> buffer(size_t(std::max(size, 0)) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    va_end(again);
    return QString::fromUtf8(buffer.data(), std::max(size, 0));
}

} // namespace Engine
