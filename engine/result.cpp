// SPDX-License-Identifier: BSD-3-Clause
#include "engine/result.h"

#include <QJsonValue>
#include <QSet>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace Engine {

namespace {

// Failed leaves the switch, so it shares the closing "failed" with any outcome value that no case
// names.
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

// Formats twice. The first vsnprintf with a null buffer only measures, and the second writes into
// a buffer one byte larger for the terminator. The argument list is copied beforehand because the
// first pass uses up the original. A negative size from a formatting error gives an empty string.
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

// A share of 0.95 gives "95.0 %"; a missing, null or textual value gives "-".
QString percentOrDash(const QJsonValue &value)
{
    return value.isDouble() ? QString::number(100 * value.toDouble(), 'f', 1) + QStringLiteral(" %")
                            : QStringLiteral("-");
}

// With prefix "scores", the names "a/b" and "a_b" both become "scores-a_b", so the second gets
// "scores-a_b-2". Non-ASCII letters also become "_", and an empty name becomes "class". Every base
// handed out, suffixed ones included, is remembered in taken.
QStringList pictureNames(const QString &prefix, const QStringList &names)
{
    QStringList files;
    QSet<QString> taken;
    for (const QString &name : names) {
        QString part;
        for (const QChar c : name)
            part += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') || c == QLatin1Char('_')
                ? c
                : QLatin1Char('_');
        if (part.isEmpty())
            part = QStringLiteral("class");
        QString base = prefix + QLatin1Char('-') + part;
        for (int i = 2; taken.contains(base); ++i)
            base = QStringLiteral("%1-%2-%3").arg(prefix, part).arg(i);
        taken.insert(base);
        files << base + QStringLiteral(".png");
    }
    return files;
}

} // namespace Engine
