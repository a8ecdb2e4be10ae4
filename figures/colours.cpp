// SPDX-License-Identifier: BSD-3-Clause
#include "figures/colours.h"

#include "data/metadatatable.h"
#include "data/spectrumnames.h"
#include "widgets/charts/chart.h"

#include <QCollator>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace Figures {

namespace {

// A numeric column of at most this many distinct whole values colours as
// classes (years, batch codes), not as a ramp.
constexpr int MaxWholeNumberClasses = 12;
// Classes kept with a model for predict to colour alike: columns of at most
// this many.
constexpr int MaxKeptClasses = 30;

} // namespace

// Colours for groups: blue, red and green first, black last.
QColor groupColour(int index)
{
    static const int order[] = {3, 1, 2, 11, 7, 6, 8, 4, 10, 14, 5, 9, 12, 13, 0};
    return Charts::palette(order[index % 15]);
}

// The viridis ramp (perceptually even, readable in grey and by most colour
// blind readers), t in [0, 1].
QColor ramp(double t)
{
    static const QColor stops[] = {QColor(0x44, 0x01, 0x54), QColor(0x3b, 0x52, 0x8b), QColor(0x21, 0x91, 0x8c),
                                   QColor(0x5e, 0xc9, 0x62), QColor(0xfd, 0xe7, 0x25)};
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * 4;
    const int i = std::min(3, int(t));
    const double f = t - i;
    const QColor &a = stops[i], &b = stops[i + 1];
    return QColor::fromRgbF(a.redF() + f * (b.redF() - a.redF()), a.greenF() + f * (b.greenF() - a.greenF()),
                            a.blueF() + f * (b.blueF() - a.blueF()));
}

std::optional<QStringList> classesOf(const QVector<QString> &texts)
{
    QSet<QString> distinct;
    bool numeric = true, whole = true, any = false;
    for (const QString &text : texts) {
        if (text.isEmpty())
            continue;
        any = true;
        distinct.insert(text);
        bool ok = false;
        const double value = text.toDouble(&ok);
        numeric = numeric && ok && std::isfinite(value);
        whole = whole && ok && std::isfinite(value) && value == std::floor(value);
    }
    if (!any)
        return std::nullopt;
    if (numeric && !(whole && distinct.size() <= MaxWholeNumberClasses))
        return std::nullopt;
    QStringList classes(distinct.begin(), distinct.end());
    if (numeric) {
        std::sort(classes.begin(), classes.end(),
                  [](const QString &a, const QString &b) { return a.toDouble() < b.toDouble(); });
    } else {
        QCollator collator(QLocale::c());
        collator.setNumericMode(true);
        std::sort(classes.begin(), classes.end(),
                  [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    }
    return classes;
}

QVector<QString> columnTexts(const Matrix &dataset, int index, quint64 rows)
{
    QVector<QString> texts;
    texts.reserve(int(rows));
    for (quint64 r = 0; r < rows; ++r)
        texts.append(MetadataTable::displayText(dataset->metadata().cell(int(r), index)).trimmed());
    return texts;
}

// The palette numbers of classes: those known (a model's) keep theirs, new
// ones take the smallest numbers left, in the classes' order.
QMap<QString, int> paletteNumbers(const QStringList &classes, const QVariantMap &known)
{
    QMap<QString, int> numbers;
    QSet<int> taken;
    for (auto it = known.cbegin(); it != known.cend(); ++it) {
        numbers.insert(it.key(), it.value().toInt());
        taken.insert(it.value().toInt());
    }
    // Red (1) and orange (3) say "look here": the classes that mean trouble
    // (flagged, out, outlier, ...) take them first; ordinary classes take
    // the calm colours, and red and orange only when those run out.
    static const QSet<QString> trouble{QStringLiteral("flagged"), QStringLiteral("out"), QStringLiteral("outlier"),
                                       QStringLiteral("outliers"), QStringLiteral("extreme"), QStringLiteral("rejected"),
                                       QStringLiteral("reject"), QStringLiteral("failed"), QStringLiteral("fail"),
                                       QStringLiteral("bad"), QStringLiteral("none"), QStringLiteral("t2"),
                                       QStringLiteral("q"), QStringLiteral("t2+q")};
    const int alarms[] = {1, 3};
    for (const QString &name : classes) {
        if (numbers.contains(name) || !trouble.contains(name.trimmed().toLower()))
            continue;
        for (int alarm : alarms) {
            if (!taken.contains(alarm)) {
                numbers.insert(name, alarm);
                taken.insert(alarm);
                break;
            }
        }
    }
    const int count = 15;
    for (const QString &name : classes) {
        if (numbers.contains(name))
            continue;
        int next = -1;
        for (int candidate = 0; candidate < count && next < 0; ++candidate)
            if (!taken.contains(candidate) && candidate != 1 && candidate != 3)
                next = candidate;
        for (int candidate = 0; next < 0; ++candidate)
            if (!taken.contains(candidate))
                next = candidate;
        numbers.insert(name, next);
        taken.insert(next);
    }
    return numbers;
}

QVariantMap classColours(const Matrix &dataset)
{
    QVariantMap columns;
    const QStringList keys = dataset->metadata().keys();
    for (int c = 0; c < keys.size(); ++c) {
        if (SpectrumNames::isComputedColumn(keys.at(c)))
            continue;
        const std::optional<QStringList> classes = classesOf(columnTexts(dataset, c, dataset->samples()));
        if (!classes || classes->size() > MaxKeptClasses)
            continue;
        const QMap<QString, int> numbers = paletteNumbers(*classes, {});
        QVariantMap assigned;
        for (auto it = numbers.cbegin(); it != numbers.cend(); ++it)
            assigned.insert(it.key(), it.value());
        columns.insert(keys.at(c), assigned);
    }
    return columns;
}

} // namespace Figures
