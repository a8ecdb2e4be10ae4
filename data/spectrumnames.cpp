// SPDX-License-Identifier: BSD-3-Clause
#include "data/spectrumnames.h"

#include "data/metadatatable.h"

#include <QSet>

#include <stdexcept>

namespace SpectrumNames {

bool isComputedColumn(const QString &name)
{
    // A column counts as computed by its spelling alone: any key ending in "_score", the exact
    // keys "T2", "Q" and "flag", or one starting with "T2_" or "Q_", so "Q_95" counts and
    // "Quality" does not.
    return name.endsWith(QLatin1String("_score")) || name == QLatin1String("T2") || name == QLatin1String("Q")
           || name == QLatin1String("flag") || name.startsWith(QLatin1String("T2_")) || name.startsWith(QLatin1String("Q_"));
}

int column(const MetadataTable &table, const QString &preferred)
{
    const QStringList keys = table.keys();
    // A given preferred key wins even when none of its cells has a value; indexOf gives -1 when
    // the table lacks it, and the search below is then not tried.
    if (!preferred.isEmpty())
        return keys.indexOf(preferred);
    auto identifies = [&](int c) {
        if (isComputedColumn(keys.at(c)))
            return false;
        // A column identifies only when every row has non-blank trimmed text, no two rows share a
        // text, and at least one text is not a number: 1, 2, 3 fails, s1, s2, s3 passes. With no
        // rows, seen stays empty and the column fails.
        QSet<QString> seen;
        bool text = false;
        for (int r = 0; r < table.rowCount(); ++r) {
            const QString value = MetadataTable::displayText(table.cell(r, c)).trimmed();
            if (value.isEmpty() || seen.contains(value))
                return false;
            seen.insert(value);
            bool number = false;
            value.toDouble(&number);
            text = text || !number;
        }
        return text && !seen.isEmpty();
    };
    // The names are tried in this order, so a qualifying "ID" column loses to a qualifying
    // "Sample" column even when it lies further left.
    for (const char *name : {"sample", "name", "id"}) {
        for (int c = 0; c < keys.size(); ++c) {
            if (keys.at(c).compare(QLatin1String(name), Qt::CaseInsensitive) == 0 && identifies(c))
                return c;
        }
    }
    for (int c = 0; c < keys.size(); ++c) {
        if (identifies(c))
            return c;
    }
    return -1;
}

QString of(const Matrix &dataset, quint64 row, int column)
{
    if (column >= 0) {
        const QString value = MetadataTable::displayText(dataset->metadata().cell(int(row), column)).trimmed();
        if (!value.isEmpty())
            return value;
    }
    // Rows count from 1 for the user: row 0 becomes "spectrum 1".
    return QStringLiteral("spectrum %1").arg(row + 1);
}

QString described(const Matrix &dataset, quint64 row, int column)
{
    const QString name = of(dataset, row, column);
    const QString number = QStringLiteral("spectrum %1").arg(row + 1);
    // A name that is the fallback itself is not repeated: row 6 without a value gives "spectrum
    // 7", with the value s7 it gives "spectrum 7 (s7)".
    return name == number ? number : QStringLiteral("%1 (%2)").arg(number, name);
}

} // namespace SpectrumNames

QString SpectrumIds::of(DIContainer *container)
{
    if (!container)
        return QString();
    // A container without the binding, or one whose lookup throws, is read as no choice: an empty
    // column name.
    try {
        SpectrumIds *ids = container->get<SpectrumIds>();
        return ids ? ids->column : QString();
    } catch (const std::exception &) {
        return QString();
    }
}
