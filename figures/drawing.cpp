// SPDX-License-Identifier: BSD-3-Clause
#include "figures/drawing.h"

#include "figures/colours.h"

#include "data/metadatatable.h"
#include "data/spectrumnames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Figures::Drawing {

namespace {

// Classes listed in a legend; the rest are counted ("and 5 more").
constexpr int MaxLegendEntries = 20;

} // namespace

// A mid grey, lighter than the palette's black.
const QColor Grey(170, 170, 170);

// pixels is truncated, not rounded: 12.7 gives a 12-pixel font.
QFont font(double pixels, bool bold)
{
    QFont f;
    f.setPixelSize(int(pixels));
    f.setBold(bold);
    return f;
}

void titles(Charts::Chart *chart, const QString &x, const QString &y)
{
    chart->axis(Charts::BOTTOM)->axis()->setTitle(x);
    chart->axis(Charts::LEFT)->axis()->setTitle(y);
}

double variance(const Matrix &loadings, int component)
{
    return loadings->metadataValue(component, QStringLiteral("variance")).toDouble();
}

// Classes and the ramp's range are found from every spectrum of the dataset; only the first rows
// rows get colours, so a subset drawn keeps the colours of the whole.
QVector<QColor> colourRows(Figure::Content &content, const Matrix &dataset, const QString &column, quint64 rows,
                           const QVariantMap &known)
{
    const MetadataTable &table = dataset->metadata();
    const int index = table.keys().indexOf(column);
    if (index < 0)
        throw Error(QStringLiteral("--color-by \"%1\": there is no metadata column of that name (there are: %2)")
                        .arg(column, table.keys().join(QStringLiteral(", "))));
    const QVector<QString> texts = columnTexts(dataset, index, dataset->samples());
    const std::optional<QStringList> classes = classesOf(texts);
    QVector<QColor> colours;
    if (!classes) {
        // A ramp over the values of all the spectra, drawn or not.
        ColourBar bar;
        bar.title = column;
        // Starting at the extremes, the first finite value sets both ends; a column with none
        // leaves min above max.
        bar.min = std::numeric_limits<double>::max();
        bar.max = std::numeric_limits<double>::lowest();
        QVector<double> numbers;
        for (const QString &text : texts) {
            bool ok = false;
            const double value = text.toDouble(&ok);
            numbers.append(ok && std::isfinite(value) ? value : NAN);
            if (std::isfinite(numbers.last())) {
                bar.min = std::min(bar.min, value);
                bar.max = std::max(bar.max, value);
            }
        }
        // When every value is equal, or none is finite, span is 1, so each finite value maps to
        // the ramp's start.
        const double span = bar.max > bar.min ? bar.max - bar.min : 1.0;
        for (quint64 r = 0; r < rows; ++r) {
            // Rows beyond the dataset's samples would be out of range here, so rows may not exceed
            // samples().
            const double value = numbers.at(int(r));
            if (!std::isfinite(value)) {
                bar.someMissing = true;
                colours.append(Grey);
            } else {
                // 64 steps: enough for the eye, and one scatter per step.
                colours.append(ramp(std::round((value - bar.min) / span * 63) / 63));
            }
        }
        content.bar = bar;
        return colours;
    }
    const QMap<QString, int> numbers = paletteNumbers(*classes, known);
    QMap<QString, int> counts;
    bool someMissing = false;
    for (quint64 r = 0; r < rows; ++r) {
        const QString &text = texts.at(int(r));
        if (text.isEmpty()) {
            someMissing = true;
            colours.append(Grey);
            continue;
        }
        // Counts cover only the drawn rows, so the legend names only classes that appear in them,
        // in the classes' order, with their counts.
        counts[text] += 1;
        colours.append(groupColour(numbers.value(text)));
    }
    content.legendTitle = column;
    int listed = 0;
    for (const QString &name : *classes) {
        if (!counts.contains(name))
            continue;
        // listed counts every present class, but only the first 20 get an entry: with 25 present,
        // 20 are listed and legendLeftOut becomes 5.
        if (listed++ < MaxLegendEntries)
            content.legend.append({groupColour(numbers.value(name)), QStringLiteral("%1 (%2)").arg(name).arg(counts.value(name)), false});
    }
    if (someMissing)
        content.legend.append({Grey, QStringLiteral("no value (%1)").arg(std::count(texts.begin(), texts.begin() + int(rows), QString())), false});
    content.legendLeftOut = std::max(0, listed - MaxLegendEntries);
    return colours;
}

// Points are grouped by their opaque RGB value, so two colours that differ only in alpha share one
// scatter.
void addPoints(Charts::Chart *chart, const QVector<QPointF> &points, const QVector<QColor> &colours, double size)
{
    QVector<QRgb> order;
    QMap<QRgb, QVector<QPointF>> byColour;
    for (int i = 0; i < points.size(); ++i) {
        const QRgb rgb = colours.at(i).rgb();
        if (!byColour.contains(rgb))
            order.append(rgb);
        byColour[rgb].append(points.at(i));
    }
    for (QRgb rgb : qAsConst(order)) {
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(QColor(rgb));
        if (size > 0)
            scatter->setMarkerSize(size);
        scatter->setPoints(byColour.value(rgb));
    }
}

QVector<double> metadataValues(const Matrix &dataset, const QString &name)
{
    QVector<double> values;
    const int column = dataset->metadata().keys().indexOf(name);
    for (quint64 r = 0; r < dataset->samples(); ++r)
        values.append(column < 0 ? 0.0 : dataset->metadata().cell(int(r), column).toDouble());
    return values;
}

QVector<Label> labelsOf(const Matrix &dataset, const QString &column, const QVector<QPointF> &points)
{
    QVector<Label> labels;
    if (column.isEmpty())
        return labels;
    const MetadataTable &table = dataset->metadata();
    const int index = table.keys().indexOf(column);
    if (index < 0)
        throw Error(QStringLiteral("--label \"%1\": there is no metadata column of that name (there are: %2)")
                        .arg(column, table.keys().join(QStringLiteral(", "))));
    // Row r of the table is paired with points[r], so points must be in row order and no longer
    // than the table.
    for (int r = 0; r < points.size(); ++r)
        labels.append({points.at(r), MetadataTable::displayText(table.cell(r, index))});
    return labels;
}

void labelFlagged(Figure::Content &content, const Matrix &judged, const QVector<QPointF> &points,
                  const QVector<int> &flagged, const QVector<double> &badness, const QString &idColumn)
{
    QVector<int> order = flagged;
    // Worst first by badness; std::sort is not stable, so the order of equal scores is
    // unspecified.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return badness.at(a) > badness.at(b); });
    const int id = SpectrumNames::column(judged->metadata(), idColumn);
    // Only the 40 worst are labelled.
    for (int i = 0; i < order.size() && i < 40; ++i)
        content.labels.append({points.at(order.at(i)), SpectrumNames::of(judged, quint64(order.at(i)), id)});
}

void traceRows(Figure::Content &content, const Matrix &dataset, const QVector<QPointF> &points,
               const QString &idColumn)
{
    // Traces are appended after any already there, each naming its row r with a single point, so
    // traceAt() and rowsIn() can map a hit back to the spectrum.
    content.traced = dataset;
    content.tracedId = SpectrumNames::column(dataset->metadata(), idColumn);
    content.traces.reserve(content.traces.size() + points.size());
    for (int r = 0; r < points.size(); ++r)
        content.traces.append({r, {points.at(r)}});
}

bool spansDecades(const QVector<double> &values)
{
    // Only positive values count; with none, high stays 0 and the answer is false. Values 0.5 and
    // 80 give 160 > 100, so true.
    double low = std::numeric_limits<double>::max(), high = 0;
    for (double value : values) {
        if (value > 0) {
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    return high > 0 && high / low > 100;
}

QVector<double> logarithms(const QVector<double> &values, double floor)
{
    QVector<double> out;
    for (double value : values)
        out.append(std::log10(value > 0 ? value : floor));
    return out;
}

double smallestPositive(const QVector<double> &values)
{
    double low = std::numeric_limits<double>::max();
    for (double value : values) {
        if (value > 0)
            low = std::min(low, value);
    }
    // 1 when nothing is positive, so log10 of it gives 0.
    return low == std::numeric_limits<double>::max() ? 1 : low;
}

void acceptanceBoundaries(Charts::Chart *chart, const PcaDiagnostics::Limits &limits, bool residual,
                          const QColor &extremeColour, const QColor &outlierColour)
{
    auto boundary = [&](double c, const QColor &colour, Qt::PenStyle style) {
        QVector<QPointF> line;
        // With c = 10 and N_h = 2, the line reaches q = 0 at h/h0 = 5.
        const double hEnd = c / limits.nh; // h/h0 where the boundary meets q = 0
        if (!residual) {
            // The plot's axes are log(1 + h/h0) and log(1 + q/q0), hence log1p on every
            // coordinate.
            const double x = std::log1p(hEnd);
            line = {QPointF(x, 0), QPointF(x, 1)};
        } else {
            // Traced as 201 points from h = 0 to hEnd. With c = 10, N_h = 2 and N_q = 5, hh = 2.5
            // gives qq = (10 - 5) / 5 = 1, drawn at about (1.253, 0.693).
            for (int i = 0; i <= 200; ++i) {
                const double hh = hEnd * i / 200;
                const double qq = std::max(0.0, (c - limits.nh * hh) / limits.nq);
                line.append(QPointF(std::log1p(hh), std::log1p(qq)));
            }
        }
        Charts::PlotLine *plot = chart->createPlotLine();
        plot->setColor(colour);
        plot->setStyle(style);
        plot->setPoints(line);
    };
    // The dashed line uses the first of the extreme limits; the solid one uses the outlier limit.
    boundary(limits.extreme.value(0), extremeColour, Qt::DashLine);
    boundary(limits.outlier, outlierColour, Qt::SolidLine);
}

} // namespace Figures::Drawing
