// SPDX-License-Identifier: BSD-3-Clause
#include "framework/memorybudget.h"

#include "framework/dicontainer.h"
#include "framework/settings.h"

#include <QRegularExpression>

#include <unistd.h>

#include <cmath>

namespace {

const QString SettingKey = QStringLiteral("Calculation/memory");

} // namespace

std::optional<quint64> MemoryBudget::parse(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*([kKmMgGtT]?)i?[bB]?\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    double value = match.captured(1).toDouble();
    const QString unit = match.captured(2).toUpper();
    const QString units = QStringLiteral("KMGT");
    if (!unit.isEmpty())
        value *= std::pow(1024.0, units.indexOf(unit) + 1);
    if (!(value >= 1) || value > 1e18)
        return std::nullopt;
    return quint64(value);
}

quint64 MemoryBudget::standard()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return quint64(1) << 30;
    return quint64(pages) * quint64(pageSize) / 2;
}

quint64 MemoryBudget::of(DIContainer *container)
{
    if (!container)
        return standard();
    try {
        if (MemoryBudget *bound = container->get<MemoryBudget>())
            return bound->bytes;
    } catch (const std::exception &) {
        // None bound: the setting says.
    }
    try {
        Settings *settings = container->get<Settings>();
        if (!settings)
            return standard();
        settings->registerProperty(0, SettingKey,
                                   {{QStringLiteral("type"), QStringLiteral("text")},
                                    {QStringLiteral("value"), QString()},
                                    {QStringLiteral("title"),
                                     QStringLiteral("Memory for a computation (e.g. 8G; empty: half of the "
                                                    "physical memory)")}});
        const std::optional<quint64> set = parse(settings->propertyValue(SettingKey).toString());
        return set ? *set : standard();
    } catch (const std::exception &) {
        return standard();
    }
}

QString MemoryBudget::text(quint64 bytes)
{
    if (bytes >= (quint64(1) << 30))
        return QStringLiteral("%1 GB").arg(double(bytes) / double(quint64(1) << 30), 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / double(quint64(1) << 20), 0, 'f', 0);
}

quint64 MemoryBudget::tableBytes(quint64 rows, quint64 columns)
{
    // A row is a vector of QVariants (16 bytes a cell) behind a 24-byte
    // header, in a heap block with its own overhead, plus its slot in the
    // table's vector of rows.
    return columns == 0 ? 0 : rows * (24 + 16 * columns + 16 + 8);
}
