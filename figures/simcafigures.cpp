// SPDX-License-Identifier: BSD-3-Clause
#include "figures/simcafigures.h"

#include "figures/colours.h"
#include "figures/drawing.h"
#include "figures/figurecontent.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"

#include <algorithm>
#include <cmath>

namespace Figures {

using namespace Drawing;

// Each spectrum's h and q, read from className-prefixed columns, become one point. When a
// membership list is given, points split into members and others. The decision column marks a
// spectrum as accepted when it reads "in". Members rejected and non-members accepted are named,
// ranked by f, and acceptanceBoundaries draws the acceptance and outlier limits for the same
// limits.
Figure simcaAcceptance(const Matrix &classified, const QString &className, const PcaDiagnostics::Limits &limits,
                       const QVector<int> &membership, const QString &title, const QString &idColumn)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    // The residual axis is treated as real only when the limits enable it and both q0 and nq are
    // positive.
    const bool residual = limits.residual && limits.q0 > 0 && limits.nq > 0;
    titles(chart, QStringLiteral("log(1 + h/h0)"),
           residual ? QStringLiteral("log(1 + q/q0)") : QStringLiteral("log(1 + q/q0) (the model leaves no residual)"));
    const QVector<double> h = metadataValues(classified, className + QStringLiteral("_h"));
    const QVector<double> q = metadataValues(classified, className + QStringLiteral("_q"));
    const QVector<double> f = metadataValues(classified, className + QStringLiteral("_f"));
    const int decisionColumn = classified->metadata().keys().indexOf(className + QStringLiteral("_decision"));
    const bool known = !membership.isEmpty();
    QVector<QPointF> points, members, others;
    QVector<int> named;
    QVector<double> badness;
    for (int r = 0; r < h.size(); ++r) {
        // Negative values are clamped to 0 before log1p, so they sit on the axis. For example, h =
        // 1.718 maps to about 1.
        const QPointF point(std::log1p(std::max(0.0, h.at(r))), std::log1p(std::max(0.0, q.at(r))));
        points.append(point);
        // Without membership, every spectrum counts as a member, so the named ones are just the
        // rejected spectra.
        const bool member = !known || membership.value(r) == 1;
        (member ? members : others).append(point);
        const bool accepted = classified->metadata().cell(r, decisionColumn).toString() == QLatin1String("in");
        // The ones to look at: members it rejects, others it accepts.
        if (accepted != member) {
            named.append(r);
            // Rejected members get +f and accepted others get −f, and every agreeing row gets 0,
            // keeping badness aligned with points.
            badness.append(member ? f.at(r) : -f.at(r));
        } else {
            badness.append(0);
        }
    }
    const QColor memberColour = groupColour(0), otherColour = groupColour(1);
    // The outlier colour is the "other" group colour darkened, tying the outlier limit visually to
    // foreign spectra.
    const QColor extremeColour(0xe6, 0x9f, 0x00), outlierColour = groupColour(1).darker(130);
    Charts::PlotScatter *own = chart->createPlotScatter();
    own->setColor(memberColour);
    own->setPoints(members);
    if (known) {
        Charts::PlotScatter *foreign = chart->createPlotScatter();
        foreign->setColor(otherColour);
        foreign->setMarker(OutlierMarker);
        foreign->setPoints(others);
    }
    acceptanceBoundaries(chart, limits, residual, extremeColour, outlierColour);
    labelFlagged(*content, classified, points, named, badness, idColumn);
    traceRows(*content, classified, points, idColumn);
    // Assignment replaces any legend entries made so far, and the counts come from the members and
    // others lists, e.g. "members of A (12)".
    if (known)
        content->legend = {{memberColour, QStringLiteral("members of %1 (%2)").arg(className).arg(members.size()), false},
                           {otherColour, QStringLiteral("other spectra (%1)").arg(others.size()), false, OutlierMarker}};
    else
        content->legend = {{memberColour, QStringLiteral("spectra (%1)").arg(members.size()), false}};
    // α is printed as one minus the first level, e.g. a level of 0.95 gives α = 0.05.
    content->legend.append({extremeColour,
                            QStringLiteral("acceptance, α = %1").arg(1 - limits.levels.value(0), 0, 'g', 3), true,
                            RegularMarker, Qt::DashLine});
    content->legend.append({outlierColour, QStringLiteral("outlier limit, γ = %1").arg(limits.outlierSignificance, 0, 'g', 3),
                            true});
    return Figure(std::move(content));
}

// Each spectrum's f for the two classes is divided by that class's first extreme limit, so 1 means
// "at the acceptance limit" on both axes. The outlier limits are scaled the same way. Points are
// grouped by their own class, and dashed and solid lines mark both limits.
Figure coomans(const Matrix &classified, const QString &first, const PcaDiagnostics::Limits &firstLimits,
               const QString &second, const PcaDiagnostics::Limits &secondLimits, const QStringList &truth,
               const QString &title)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QVector<double> fx = metadataValues(classified, first + QStringLiteral("_f"));
    const QVector<double> fy = metadataValues(classified, second + QStringLiteral("_f"));
    const double cx = firstLimits.extreme.value(0), cy = secondLimits.extreme.value(0);
    QVector<double> xs, ys;
    for (int r = 0; r < fx.size(); ++r) {
        xs.append(fx.at(r) / cx);
        ys.append(fy.at(r) / cy);
    }
    QVector<double> allX = xs, allY = ys;
    // The scaled limit positions join the data so that both the decade test and the axis extents
    // cover the limit lines.
    allX << 1 << firstLimits.outlier / cx;
    allY << 1 << secondLimits.outlier / cy;
    // One scale on both axes, so that the two classes' distances compare
    // by eye: logarithmic for both when either spans decades.
    const bool logX = spansDecades(allX) || spansDecades(allY), logY = logX;
    // Half the smallest positive value stands in for zero or negative values on a log scale. If
    // the smallest is 0.02, such points land at log10(0.01) = −2.
    const double floorX = smallestPositive(allX) / 2, floorY = smallestPositive(allY) / 2;
    auto x = [&](double v) { return logX ? std::log10(v > 0 ? v : floorX) : v; };
    auto y = [&](double v) { return logY ? std::log10(v > 0 ? v : floorY) : v; };
    const QString scale = logX ? QStringLiteral(" (log scale)") : QString();
    titles(chart, QStringLiteral("f / limit of %1").arg(first) + scale,
           QStringLiteral("f / limit of %1").arg(second) + scale);
    // Coloured by the spectra's own class when it is known: the two classes,
    // then the rest.
    QVector<QVector<QPointF>> groups(3);
    QVector<QPointF> points;
    for (int r = 0; r < xs.size(); ++r) {
        const QPointF point(x(xs.at(r)), y(ys.at(r)));
        points.append(point);
        const QString own = truth.value(r);
        // Spectra of the first class go to group 0, those of the second to group 1, and everything
        // else to group 2.
        groups[own == first ? 0 : own == second ? 1 : 2].append(point);
    }
    const QStringList names{truth.isEmpty() ? QStringLiteral("spectra") : QStringLiteral("class %1").arg(first),
                            QStringLiteral("class %1").arg(second), QStringLiteral("other spectra")};
    for (int g = 0; g < 3; ++g) {
        if (groups.at(g).isEmpty())
            continue;
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        // Calm colours: neither class is trouble.
        const QColor colour = groupColour(g == 0 ? 0 : g == 1 ? 4 : 2);
        scatter->setColor(colour);
        scatter->setMarker(g == 0 ? RegularMarker : g == 1 ? ExtremeMarker : OutlierMarker);
        scatter->setPoints(groups.at(g));
        content->legend.append({colour, QStringLiteral("%1 (%2)").arg(names.at(g)).arg(groups.at(g).size()),
                                false, g == 0 ? RegularMarker : g == 1 ? ExtremeMarker : OutlierMarker});
    }
    traceRows(*content, classified, points, QString());
    // The extents, in plotted units, include the limit positions, so each limit line reaches
    // across every point.
    double minX = x(*std::min_element(allX.begin(), allX.end())), maxX = x(*std::max_element(allX.begin(), allX.end()));
    double minY = y(*std::min_element(allY.begin(), allY.end())), maxY = y(*std::max_element(allY.begin(), allY.end()));
    const QColor limitColour = Charts::palette(0);
    // The dashed pass draws the acceptance limits at 1, and the solid pass draws the outlier
    // limits at outlier/limit.
    for (bool dashed : {true, false}) {
        const double atX = dashed ? x(1.0) : x(firstLimits.outlier / cx);
        const double atY = dashed ? y(1.0) : y(secondLimits.outlier / cy);
        Charts::PlotLine *vertical = chart->createPlotLine();
        vertical->setColor(limitColour);
        vertical->setStyle(dashed ? Qt::DashLine : Qt::SolidLine);
        // On a linear scale the lines start at 0, while on a log scale they start at the smallest
        // plotted value, since 0 has no logarithm.
        vertical->setPoints({QPointF(atX, logY ? minY : 0), QPointF(atX, maxY)});
        Charts::PlotLine *horizontal = chart->createPlotLine();
        horizontal->setColor(limitColour);
        horizontal->setStyle(dashed ? Qt::DashLine : Qt::SolidLine);
        horizontal->setPoints({QPointF(logX ? minX : 0, atY), QPointF(maxX, atY)});
    }
    content->legend.append({limitColour, QStringLiteral("acceptance limits"), true, RegularMarker, Qt::DashLine});
    content->legend.append({limitColour, QStringLiteral("outlier limits"), true});
    // Below a limit means accepted by that class, hence the four quadrants named here.
    content->subtitle = QStringLiteral("lower left: accepted by both; upper left: by %1 only; lower right: by %2 only")
                            .arg(first, second);
    // The shared range is the union of both axes' ranges, so a point equally far from either class
    // lies on the diagonal.
    content->adjust = [logX, logY](Charts::Chart *c) {
        Charts::Axis *horizontal = c->axis(Charts::BOTTOM)->axis(), *vertical = c->axis(Charts::LEFT)->axis();
        horizontal->setLogarithmic(logX);
        vertical->setLogarithmic(logY);
        // The same range on both.
        const double low = std::min(horizontal->min(), vertical->min()), high = std::max(horizontal->max(), vertical->max());
        horizontal->setRange(low, high);
        vertical->setRange(low, high);
    };
    return Figure(std::move(content));
}

} // namespace Figures
