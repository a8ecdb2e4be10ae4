// SPDX-License-Identifier: BSD-3-Clause
#include "figures/plsdafigures.h"

#include "figures/colours.h"
#include "figures/drawing.h"
#include "figures/figurecontent.h"

#include "data/metadatatable.h"

#include <algorithm>
#include <cmath>

namespace Figures {

using namespace Drawing;

// Each spectrum is placed at its 1-based position in the dataset, with its membership value on the
// y axis. When truth is given, the spectra split into those whose own class equals className and
// all the others. Test-set spectra continue the numbering after the dataset's, and an optional
// threshold line spans every position.
Figure plsdaMembership(const Matrix &classified, const QString &column, const QString &className,
                       const QStringList &truth, std::optional<double> threshold, const QString &title,
                       const QString &idColumn, const OtherMemberships &test)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, QStringLiteral("Spectrum"), QStringLiteral("Membership of %1").arg(className));
    const QVector<double> values = metadataValues(classified, column);
    QVector<QPointF> all, members, others;
    for (int r = 0; r < values.size(); ++r) {
        // The x value is the row number plus one, e.g. row 0 at x = 1, so the threshold line below
        // can run half a step beyond the first and last points.
        const QPointF point(r + 1, values.at(r));
        all.append(point);
        (truth.value(r) == className ? members : others).append(point);
    }
    // Hover traces for the dataset's rows are registered here. The test spectra's traces are
    // appended later with row -1 and their own names, since they have no row in classified.
    traceRows(*content, classified, all, idColumn);
    auto scatter = [&](const QVector<QPointF> &points, const QColor &colour, Charts::PlotScatter::Marker marker,
                       const QString &text) {
        // An empty group draws nothing and adds no legend entry, e.g. when no spectrum's truth is
        // className.
        if (points.isEmpty())
            return;
        Charts::PlotScatter *plot = chart->createPlotScatter();
        plot->setColor(colour);
        plot->setMarker(marker);
        plot->setPoints(points);
        content->legend.append({colour, text, false, marker});
    };
    // Without truth, nothing can be told apart, so every spectrum is drawn in one colour under a
    // single legend entry.
    if (truth.isEmpty()) {
        scatter(all, groupColour(0), RegularMarker, QStringLiteral("spectra"));
    } else {
        scatter(members, groupColour(0), RegularMarker, QStringLiteral("class %1").arg(className));
        scatter(others, groupColour(1), RegularMarker, QStringLiteral("other classes"));
    }
    QVector<QPointF> testMembers, testOthers;
    for (int i = 0; i < test.memberships.size(); ++i) {
        // With 10 classified spectra, the first test spectrum sits at x = 11 and the second at x =
        // 12.
        const QPointF point(values.size() + i + 1, test.memberships.at(i));
        (test.truth.value(i) == className ? testMembers : testOthers).append(point);
        content->traces.append({-1, {point}, false, false, test.names.value(i)});
    }
    // Test spectra reuse their group's colour but take the outlier marker, so they read as the
    // same class split while standing apart from the classified ones.
    scatter(testMembers, groupColour(0), OutlierMarker, QStringLiteral("test set, class %1").arg(className));
    scatter(testOthers, groupColour(1), OutlierMarker, QStringLiteral("test set, other classes"));
    const int count = values.size() + test.memberships.size();
    // With no points at all, there is no span to draw the threshold over, so the line is left out.
    if (threshold && count > 0) {
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(QColor(110, 110, 110));
        line->setStyle(Qt::DashLine);
        // With count = 12, the line runs from 0.5 to 12.5, covering every point at x = 1…12.
        line->setPoints({QPointF(0.5, *threshold), QPointF(count + 0.5, *threshold)});
        // The threshold is printed to three significant figures, e.g. 0.4567 becomes 0.457.
        content->legend.append({QColor(110, 110, 110), QStringLiteral("threshold %1").arg(*threshold, 0, 'g', 3), true,
                                RegularMarker, Qt::DashLine});
    }
    return Figure(std::move(content));
}

// Column j is drawn at x = j + 1 and row i at y = i + 1. The axes therefore show numbers, and the
// axis titles map each number to its class name.
Figure plsdaConfusion(const QStringList &rows, const QStringList &columns, const QVector<QVector<int>> &counts,
                      const QString &title)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    QStringList assignedTo, own;
    for (int j = 0; j < columns.size(); ++j)
        assignedTo << QStringLiteral("%1 %2").arg(j + 1).arg(columns.at(j));
    for (int i = 0; i < rows.size(); ++i)
        own << QStringLiteral("%1 %2").arg(i + 1).arg(rows.at(i));
    titles(chart, QStringLiteral("Assigned to: ") + assignedTo.join(QStringLiteral(", ")),
           QStringLiteral("Own class: ") + own.join(QStringLiteral(", ")));
    // Starting at 1 keeps the division in the marker size from ever being by zero, even when every
    // count is 0 or counts is empty.
    int largest = 1;
    for (const QVector<int> &row : counts)
        for (int value : row)
            largest = std::max(largest, value);
    // A disc per cell, its area by the count; a scatter per size, since a
    // scatter has one marker size.
    const QColor right(40, 150, 60), wrong(200, 50, 40);
    bool anyRight = false, anyWrong = false;
    for (int i = 0; i < counts.size(); ++i) {
        for (int j = 0; j < counts.at(i).size(); ++j) {
            const int value = counts.at(i).at(j);
            const QPointF at(j + 1, i + 1);
            content->labels.append({at, QString::number(value)});
            // Cells with a zero count keep their "0" label but get no disc.
            if (value == 0)
                continue;
            // A cell is right only when its column's name equals its row's name. A column that
            // names no row's class therefore always counts as wrong, which the legend's "(or
            // none)" covers.
            const bool isRight = columns.value(j) == rows.value(i);
            (isRight ? anyRight : anyWrong) = true;
            Charts::PlotScatter *disc = chart->createPlotScatter();
            disc->setColor(isRight ? right : wrong);
            // The size ranges from 6 to 40, and the square root makes the area follow the count:
            // 25 of a largest 100 gives 6 + 34 × 0.5 = 23.
            disc->setMarkerSize(6 + 34 * std::sqrt(double(value) / largest));
            disc->setPoints({at});
        }
    }
    // Each colour gets a legend entry only if at least one disc of that colour was drawn.
    if (anyRight)
        content->legend.append({right, QStringLiteral("assigned to its own class")});
    if (anyWrong)
        content->legend.append({wrong, QStringLiteral("assigned to another (or none)")});
    // Room around the outer discs.
    Charts::PlotScatter *corners = chart->createPlotScatter();
    // With 3 columns, the invisible points pin the x range to 0.4…3.6, so the discs at 1 and 3 are
    // not cut at the edges.
    corners->setColor(Qt::transparent);
    corners->setListed(false);
    corners->setPoints({QPointF(0.4, 0.4), QPointF(columns.size() + 0.6, rows.size() + 0.6)});
    return Figure(std::move(content));
}

} // namespace Figures
