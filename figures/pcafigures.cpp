// SPDX-License-Identifier: BSD-3-Clause
#include "figures/pcafigures.h"

#include "figures/colours.h"
#include "figures/drawing.h"
#include "figures/figurecontent.h"
#include "diagnostics/modeleigenvalues.h"
#include "diagnostics/varianceshares.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace Figures {

using namespace Drawing;

namespace {

// The most components the scree figure draws. The share of every component beyond this is summed
// into its subtitle instead.
constexpr int ScreeComponents = 30;
// The flagged spectra a contributions picture draws, the worst first.
constexpr int MaxContributionSpectra = 12;

// The scores of every spectrum of dataset on component (from 1): its
// column when it has one, else the projection of its spectra on the model's
// loading minus the component's "mean", as Predict PCA computes them.
QVector<double> scoresOf(const Matrix &dataset, const Matrix &loadings, int component)
{
    // One score per row of dataset, in row order, whichever of the two ways below produces it.
    QVector<double> values;
    // A stored score column is named after the component counted from 1. For example, component 2
    // looks for "PC2_score".
    const int column = dataset->metadata().keys().indexOf(QStringLiteral("PC%1_score").arg(component));
    if (column >= 0) {
        for (quint64 r = 0; r < dataset->samples(); ++r)
            values.append(dataset->metadata().cell(int(r), column).toDouble());
        return values;
    }
    const quint64 d = dataset->wavelengths();
    // Projection needs a loading row for the component and one loading value per wavelength of the
    // dataset. Otherwise the call throws and no figure is built.
    if (quint64(component) > loadings->samples() || loadings->wavelengths() != d)
        throw Error(QStringLiteral("--pcs: the model has no component %1 on these spectra' wavelengths").arg(component));
    // The loading row (component − 1, zero-based) is copied out, and its mapping ends with the
    // block, before any row of the dataset is mapped.
    std::vector<double> loading(d);
    {
        const ScopedMapping row(loadings, 0, quint64(component - 1));
        std::copy(row.data(), row.data() + d, loading.begin());
    }
    // The component's "mean" is read from the metadata of that same loading row. It is subtracted
    // from every projection.
    const double mean = loadings->metadataValue(component - 1, QStringLiteral("mean")).toDouble();
    for (quint64 r = 0; r < dataset->samples(); ++r) {
        const ScopedMapping row(dataset, 0, r);
        double sum = 0;
        for (quint64 i = 0; i < d; ++i)
            sum += double(row[i]) * loading[i];
        values.append(sum - mean);
    }
    return values;
}


// Draws the data-driven picture. Every row's T2 and Q are scaled by h0 and q0 and compressed with
// log1p, and rows are split into three classes by their "flag" text.
Figure acceptance(const Matrix &judged, const PcaDiagnostics::Limits &limits, const QString &title,
                  const QString &idColumn)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QVector<double> t2 = metadataValues(judged, QStringLiteral("T2")), q = metadataValues(judged, QStringLiteral("Q"));
    // The Q axis needs a residual, a positive q0 to divide by and a positive nq. Without all
    // three, every point sits at y = 0.
    const bool residual = limits.residual && limits.q0 > 0 && limits.nq > 0;
    titles(chart, QStringLiteral("log(1 + h/h0)"),
           residual ? QStringLiteral("log(1 + q/q0)") : QStringLiteral("log(1 + q/q0) (the model leaves no residual)"));
    const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
    QVector<QPointF> points;
    QVector<int> flagged;
    QVector<double> badness;
    QVector<QPointF> regular, extreme, outlier;
    for (int r = 0; r < t2.size(); ++r) {
        // T2 becomes h by dividing by samples − 1. For example, T2 = 9 with 10 samples gives h =
        // 1; with h0 = 0.5, x = log1p(2) ≈ 1.10.
        const double h = t2.at(r) / (limits.samples - 1);
        const double x = std::log1p(h / limits.h0), y = residual ? std::log1p(q.at(r) / limits.q0) : 0.0;
        points.append(QPointF(x, y));
        // The score passed to labelFlagged for each row: nh·h/h0 plus, with a residual, nq·q/q0.
        badness.append(limits.nh * h / limits.h0 + (residual ? limits.nq * q.at(r) / limits.q0 : 0.0));
        const QString flag = judged->metadata().cell(r, flagColumn).toString();
        // Only the exact texts "outlier" and "extreme" leave the regular class. An empty or
        // unknown flag counts as regular.
        if (flag == QLatin1String("outlier"))
            outlier.append(points.last());
        else if (flag == QLatin1String("extreme"))
            extreme.append(points.last());
        else
            regular.append(points.last());
        // Only extreme and outlier rows are handed on for labelling, by their row index.
        if (flag == QLatin1String("outlier") || flag == QLatin1String("extreme"))
            flagged.append(r);
    }
    // Regular and outlier points take the group colours. Extreme points take a fixed RGB colour,
    // which the extreme boundary and its legend entry reuse.
    const QColor regularColour = groupColour(0), extremeColour = QColor(0xe6, 0x9f, 0x00), outlierColour = groupColour(1);
    for (const auto &[set, colour, marker] :
         {std::make_tuple(regular, regularColour, RegularMarker), std::make_tuple(extreme, extremeColour, ExtremeMarker),
          std::make_tuple(outlier, outlierColour, OutlierMarker)}) {
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(colour);
        scatter->setMarker(marker);
        // Extreme and outlier markers are drawn larger (8) than regular ones (6).
        scatter->setMarkerSize(marker == RegularMarker ? 6 : 8);
        scatter->setPoints(set);
    }
    // The boundaries are drawn in the colours of the classes they separate.
    acceptanceBoundaries(chart, limits, residual, extremeColour, outlierColour);
    labelFlagged(*content, judged, points, flagged, badness, idColumn);
    traceRows(*content, judged, points, idColumn);
    // The three class counts are taken from the split above. levels.value(0) gives 0 when no level
    // is set.
    content->legend = {{regularColour, QStringLiteral("regular (%1)").arg(regular.size()), false, RegularMarker},
                       {extremeColour, QStringLiteral("extreme (%1)").arg(extreme.size()), false, ExtremeMarker},
                       {outlierColour, QStringLiteral("outlier (%1)").arg(outlier.size()), false, OutlierMarker},
                       {extremeColour, QStringLiteral("extreme limit, %1 %").arg(limits.levels.value(0) * 100), true,
                        RegularMarker, Qt::DashLine},
                       {outlierColour, QStringLiteral("outlier limit, γ = %1").arg(limits.outlierSignificance, 0, 'g', 3),
                        true}};
    return Figure(std::move(content));
}


} // namespace

// Plots one component's scores against another's. Optional extras are grey training scores beneath
// and the two-component T² ellipse of the first level.
Figure scores(const Matrix &scored, const Matrix &loadings, const QString &title, QPair<int, int> pcs,
               const Marking &marking, const PcaDiagnostics::Limits *limits, bool newSpectra,
               const QVariantMap &background)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QString xName = QStringLiteral("PC%1").arg(pcs.first), yName = QStringLiteral("PC%1").arg(pcs.second);
    // Both lists have one value per row of scored. scoresOf may throw for a component the loadings
    // lack.
    const QVector<double> xs = scoresOf(scored, loadings, pcs.first), ys = scoresOf(scored, loadings, pcs.second);
    // variance takes the zero-based index, hence pcs − 1.
    titles(chart, QStringLiteral("%1 (%2 %)").arg(xName).arg(variance(loadings, pcs.first - 1), 0, 'f', 1),
           QStringLiteral("%1 (%2 %)").arg(yName).arg(variance(loadings, pcs.second - 1), 0, 'f', 1));

    // The background lists are looked up by the same "PC<n>" names as the axes.
    const QVariantList backgroundX = background.value(xName).toList(), backgroundY = background.value(yName).toList();
    // Background is drawn only when the two lists are non-empty and of equal length. Otherwise it
    // is skipped entirely, and the points are not treated as predicted.
    const bool withBackground = !backgroundX.isEmpty() && backgroundX.size() == backgroundY.size();
    if (withBackground) {
        QVector<QPointF> points;
        for (int i = 0; i < backgroundX.size(); ++i)
            points.append(QPointF(backgroundX.at(i).toDouble(), backgroundY.at(i).toDouble()));
        // The grey scatter is created before the spectra's own points.
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(Grey);
        scatter->setPoints(points);
    }

    QVector<QPointF> points;
    for (int r = 0; r < xs.size(); ++r)
        points.append(QPointF(xs.at(r), ys.at(r)));
    // New spectra over the training ones: larger, in a colour of their own,
    // and named when there are few of them.
    const bool predicted = withBackground && newSpectra;
    // Predicted points get a third group colour, so they stand apart from the group-0 colour
    // otherwise used.
    const QColor plain = predicted ? groupColour(2) : groupColour(0);
    QVector<QColor> colours;
    // A colorBy column overrides the single colour with per-row class colours, using the class
    // colour map stored under that column's name.
    if (!marking.colorBy.isEmpty())
        colours = colourRows(*content, scored, marking.colorBy, scored->samples(),
                             marking.classColours.value(marking.colorBy).toMap());
    else
        colours.fill(plain, points.size());
    // Predicted points are drawn at size 9; 0 is passed otherwise.
    addPoints(chart, points, colours, predicted ? 9 : 0);
    content->labels = labelsOf(scored, marking.label, points);
    // Predicted spectra are named automatically only when no label column was chosen and there are
    // at most 40 of them.
    if (predicted && marking.label.isEmpty() && points.size() <= 40) {
        const int id = SpectrumNames::column(scored->metadata(), marking.idColumn);
        for (int r = 0; r < points.size(); ++r)
            content->labels.append({points.at(r), SpectrumNames::of(scored, quint64(r), id)});
    }
    traceRows(*content, scored, points, marking.idColumn);

    // What the legend lists besides the classes: the training spectra beneath
    // predicted ones, and the T2 ellipse, whatever colours the points.
    if (withBackground) {
        const QString these = newSpectra ? QStringLiteral("new spectra") : QStringLiteral("spectra");
        if (marking.colorBy.isEmpty())
            content->legend.prepend({plain, QStringLiteral("%1 (%2)").arg(these).arg(points.size()), false});
        // Both entries are prepended, this one last, so "training spectra" heads the legend,
        // followed by the spectra's own entry.
        content->legend.prepend({Grey, QStringLiteral("training spectra"), false});
    }
    // Zero-based indices into the limits' per-component variances.
    const int x = pcs.first - 1, y = pcs.second - 1;
    // The ellipse needs limits covering both components and at least one level.
    if (limits && limits->components > std::max(x, y) && !limits->levels.isEmpty()) {
        // Hotelling's ellipse of these two components at the first level.
        const double t2 = PcaDiagnostics::t2Limit(2, limits->samples, limits->levels.first(), newSpectra);
        // The semi-axes are sqrt(T² limit × the component's variance). For example, a limit of 6
        // and a variance of 4 give 4.9.
        const double a = std::sqrt(t2 * limits->variances[size_t(x)]), b = std::sqrt(t2 * limits->variances[size_t(y)]);
        QVector<QPointF> ellipse;
        // 181 points from angle 0 to 2π. The first and last points coincide, which closes the
        // curve around the origin.
        for (int i = 0; i <= 180; ++i) {
            const double angle = 2 * M_PI * i / 180;
            ellipse.append(QPointF(a * std::cos(angle), b * std::sin(angle)));
        }
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(Charts::palette(0));
        line->setPoints(ellipse);
        // The ellipse is the limit of these two components alone; the flags
        // come from the model's A.
        content->legend.append({Charts::palette(0),
                                QStringLiteral("T2 limit of %1-%2, %3 %")
                                    .arg(xName, yName)
                                    .arg(limits->levels.first() * 100),
                                true});
    }
    return Figure(std::move(content));
}

// Data-driven limits hand off to the acceptance plot. Classic limits plot T2 against Q, with a
// vertical and a horizontal line per level.
Figure influence(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &title,
                 const QString &idColumn)
{
    if (limits.method == PcaDiagnostics::Method::DataDriven)
        return acceptance(judged, limits, title, idColumn);
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    // The T² limits chosen for new or for training spectra, one per level.
    const QVector<double> &t2Limits = newSpectra ? limits.t2New : limits.t2Training;
    const QVector<double> t2 = metadataValues(judged, QStringLiteral("T2")), q = metadataValues(judged, QStringLiteral("Q"));
    const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
    // Log axes when the values span more than two decades: a few large ones
    // would otherwise squash the rest into a corner.
    QVector<double> allT2 = t2, allQ = q;
    // The limits join the values so that the decade test and the floors also account for the limit
    // lines.
    allT2 += t2Limits;
    if (limits.residual)
        allQ += limits.q;
    // Without a residual, the Q axis is never logarithmic.
    const bool logT2 = spansDecades(allT2), logQ = limits.residual && spansDecades(allQ);
    // Half the smallest positive value is the floor passed to logarithms.
    const double t2Floor = smallestPositive(allT2) / 2, qFloor = smallestPositive(allQ) / 2;
    const QVector<double> xs = logT2 ? logarithms(t2, t2Floor) : t2, ys = logQ ? logarithms(q, qFloor) : q;
    const QString logScale = QStringLiteral(" (log scale)");
    titles(chart, QStringLiteral("T2") + (logT2 ? logScale : QString()),
           limits.residual ? QStringLiteral("Q") + (logQ ? logScale : QString())
                           : QStringLiteral("Q (no limit: the model leaves no residual)"));
    QVector<QPointF> regular, marked, points;
    QVector<int> flagged;
    QVector<double> badness;
    for (int r = 0; r < t2.size(); ++r) {
        const QPointF point(xs.at(r), ys.at(r));
        points.append(point);
        // The score for labelling is the larger of T2 over the first-level T² limit and, with a
        // positive first Q limit, Q over that limit. For example, T2 = 12 over 8 and Q = 3 over 4
        // give 1.5.
        badness.append(std::max(t2.at(r) / t2Limits.value(0), limits.residual && limits.q.value(0) > 0 ? q.at(r) / limits.q.value(0) : 0.0));
        const QString flag = judged->metadata().cell(r, flagColumn).toString();
        // Unlike the acceptance plot, any non-empty flag other than "regular" counts as flagged.
        if (!flag.isEmpty() && flag != QLatin1String("regular")) {
            marked.append(point);
            flagged.append(r);
        } else {
            regular.append(point);
        }
    }
    Charts::PlotScatter *plain = chart->createPlotScatter();
    plain->setColor(groupColour(0));
    plain->setPoints(regular);
    Charts::PlotScatter *beyond = chart->createPlotScatter();
    beyond->setColor(groupColour(1));
    beyond->setMarker(OutlierMarker);
    beyond->setMarkerSize(8);
    beyond->setPoints(marked);
    labelFlagged(*content, judged, points, flagged, badness, idColumn);
    traceRows(*content, judged, points, idColumn);
    content->legend = {{groupColour(0), QStringLiteral("within the limits (%1)").arg(regular.size()), false},
                       {groupColour(1), QStringLiteral("flagged (%1)").arg(marked.size()), false, OutlierMarker}};

    // Every level's limits, across the whole range of the other statistic.
    double maxX = *std::max_element(xs.begin(), xs.end()), maxY = *std::max_element(ys.begin(), ys.end());
    double minX = *std::min_element(xs.begin(), xs.end()), minY = *std::min_element(ys.begin(), ys.end());
    // The maxima grow to every level's limit (in log10 when the axis is logarithmic), so each
    // limit line spans the whole range of the other statistic.
    for (int l = 0; l < limits.levels.size(); ++l) {
        const double xLimit = logT2 ? std::log10(t2Limits.at(l)) : t2Limits.at(l);
        maxX = std::max(maxX, xLimit);
        if (limits.residual)
            maxY = std::max(maxY, logQ ? std::log10(limits.q.at(l)) : limits.q.at(l));
    }
    // Linear axes start the limit lines at 0; log axes start them at the smallest plotted value.
    const double bottom = logQ ? minY : 0, left = logT2 ? minX : 0;
    const Qt::PenStyle styles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine};
    for (int l = 0; l < limits.levels.size(); ++l) {
        // The first level takes the palette colour and later levels a neutral grey.
        const QColor colour = l == 0 ? Charts::palette(0) : QColor(110, 110, 110);
        const double xLimit = logT2 ? std::log10(t2Limits.at(l)) : t2Limits.at(l);
        Charts::PlotLine *t2Line = chart->createPlotLine();
        t2Line->setColor(colour);
        // Line styles cycle every four levels, so a fifth level is solid again.
        t2Line->setStyle(styles[l % 4]);
        t2Line->setPoints({QPointF(xLimit, bottom), QPointF(xLimit, maxY)});
        if (limits.residual) {
            const double yLimit = logQ ? std::log10(limits.q.at(l)) : limits.q.at(l);
            Charts::PlotLine *qLine = chart->createPlotLine();
            qLine->setColor(colour);
            qLine->setStyle(styles[l % 4]);
            qLine->setPoints({QPointF(left, yLimit), QPointF(maxX, yLimit)});
        }
        content->legend.append({colour,
                                QStringLiteral("%1 % limits (T2 %2%3)")
                                    .arg(limits.levels.at(l) * 100)
                                    .arg(t2Limits.at(l), 0, 'g', 4)
                                    .arg(limits.residual ? QStringLiteral(", Q %1").arg(limits.q.at(l), 0, 'g', 4) : QString()),
                                true, RegularMarker, styles[l % 4]});
    }
    // Captures only the two flags, by value, so the adjustment can run after this function
    // returns.
    content->adjust = [logT2, logQ](Charts::Chart *c) {
        c->axis(Charts::BOTTOM)->axis()->setLogarithmic(logT2);
        c->axis(Charts::LEFT)->axis()->setLogarithmic(logQ);
    };
    return Figure(std::move(content));
}

// Draws each of the first components' loading rows as a line over the calibration axis.
Figure loadings(const Matrix &loadings, int components, const QString &title, const QString &unit)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, unit, QStringLiteral("Loading"));
    content->tightX = true;
    const quint64 d = loadings->wavelengths();
    const float *calibration = loadings->calibration();
    // At least one component is drawn, and never more than the loadings have rows. For example,
    // components = 5 with 3 rows draws 3, and components = 0 draws 1.
    const quint64 count = std::min<quint64>(loadings->samples(), quint64(std::max(1, components)));
    // Without a calibration axis, no line or legend entry is added.
    for (quint64 c = 0; c < count && calibration; ++c) {
        QVector<QPointF> points;
        const ScopedMapping row(loadings, 0, c);
        for (quint64 i = 0; i < d; ++i)
            points.append(QPointF(calibration[i], row[i]));
        Charts::PlotLine *line = chart->createPlotLine();
        line->setName(QStringLiteral("PC%1").arg(c + 1));
        // Component c takes group colour c, matching its legend entry.
        line->setColor(groupColour(int(c)));
        line->setPoints(points);
        content->legend.append(
            {groupColour(int(c)), QStringLiteral("PC%1 (%2 %)").arg(c + 1).arg(variance(loadings, int(c)), 0, 'f', 1), true});
    }
    return Figure(std::move(content));
}

// Plots each component's variance share and the running total against the component number. It
// also marks the model's size when that size falls within the drawn range.
Figure scree(const Matrix &loadings, const QString &title, int modelComponents)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, QStringLiteral("Component"), QStringLiteral("Explained variance (%)"));
    // Every component's share, those beyond the computed loadings too.
    const std::vector<double> shares = VarianceShares::of(ModelEigenvalues::of(loadings));
    const int all = int(shares.size());
    const int count = std::min(all, ScreeComponents);
    QVector<QPointF> each, cumulative;
    double sum = 0;
    // The running sum is recorded only for drawn components, so the last cumulative point is the
    // total shown.
    for (int c = 0; c < all; ++c) {
        sum += shares[size_t(c)];
        if (c < count) {
            each.append(QPointF(c + 1, shares[size_t(c)]));
            cumulative.append(QPointF(c + 1, sum));
        }
    }
    // For example, 40 shares with a cumulative 97.5 % at component 30 give "10 more components
    // (2.50 % …)". The max keeps rounding from producing a negative share.
    if (all > count)
        content->subtitle = QStringLiteral("%1 more components (%2 % of the variance together) are not shown")
                                .arg(all - count)
                                .arg(std::max(0.0, 100.0 - cumulative.last().y()), 0, 'f', 2);
    const QColor eachColour = groupColour(0), cumulativeColour = groupColour(1);
    // Each series gets a line through its points plus dots at them, in one colour.
    for (const auto &[points, colour] : {std::make_pair(each, eachColour), std::make_pair(cumulative, cumulativeColour)}) {
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(colour);
        line->setPoints(points);
        Charts::PlotScatter *dots = chart->createPlotScatter();
        dots->setColor(colour);
        dots->setPoints(points);
    }
    content->legend = {{eachColour, QStringLiteral("each component"), true},
                       {cumulativeColour, QStringLiteral("cumulative"), true}};
    // The model's size is marked only when it lies on the drawn axis, 1 to count.
    if (modelComponents > 0 && modelComponents <= count) {
        // The size of the model the limits judge by.
        Charts::PlotLine *mark = chart->createPlotLine();
        mark->setColor(Charts::palette(0));
        mark->setStyle(Qt::DashLine);
        mark->setPoints({QPointF(modelComponents, 0), QPointF(modelComponents, 100)});
        content->legend.append({Charts::palette(0), QStringLiteral("the model: %1 components").arg(modelComponents), true,
                                Charts::PlotScatter::Circle, Qt::DashLine});
    }
    // The y axis is fixed at 0–100 %. The half-step margins keep the first and last components off
    // the edges.
    content->adjust = [count](Charts::Chart *c) {
        c->axis(Charts::LEFT)->axis()->setRange(0, 100);
        c->axis(Charts::BOTTOM)->axis()->setRange(0.5, count + 0.5);
    };
    return Figure(std::move(content));
}

// Pairs the rows of the contributions matrix by spectrum, keeps the flagged pairs, sorts them by
// severity and draws up to MaxContributionSpectra of them. Q contributions go on the upper panel
// and T² contributions on the lower.
Figure contributions(const Matrix &contributions, const QStringList &names, const PcaDiagnostics::Limits &limits,
                      bool newSpectra, const QString &title, const QString &unit)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *upper = content->chart();
    // Two panels share the wavelength axis: Q above and T² below.
    Charts::Chart *lower = content->addLowerPanel();
    content->title = title;
    titles(upper, unit, QStringLiteral("Q contribution (residual)"));
    content->tightX = true;
    titles(lower, unit, QStringLiteral("T2 contribution"));
    const quint64 d = contributions->wavelengths();
    const float *axis = contributions->calibration();
    const QVector<double> t2 = metadataValues(contributions, QStringLiteral("T2"));
    const QVector<double> q = metadataValues(contributions, QStringLiteral("Q"));
    const int flagColumn = contributions->metadata().keys().indexOf(QStringLiteral("flag"));
    // Pair p is rows 2p (Q) and 2p + 1 (T²).
    QVector<int> flagged;
    // Pairs are counted while their T² row exists, so an unpaired last row is ignored.
    for (int p = 0; 2 * quint64(p) + 1 < contributions->samples(); ++p) {
        // A pair's flag, like its T2 and Q below, is read from its Q row.
        const QString flag = contributions->metadata().cell(2 * p, flagColumn).toString();
        if (!flag.isEmpty() && flag != QLatin1String("regular"))
            flagged.append(p);
    }
    auto severity = [&](int p) { return PcaDiagnostics::severity(limits, t2.at(2 * p), q.at(2 * p), newSpectra); };
    // stable_sort keeps equally severe spectra in their order in the matrix.
    std::stable_sort(flagged.begin(), flagged.end(), [&](int a, int b) { return severity(a) > severity(b); });
    const int drawn = std::min<int>(flagged.size(), MaxContributionSpectra);
    QStringList notes;
    if (flagged.size() > drawn)
        notes << QStringLiteral("the worst %1 of %2 flagged spectra; contributions.csv holds them all")
                     .arg(drawn)
                     .arg(flagged.size());
    const std::vector<double> &spread = limits.residualDeviations;
    // The band needs a calibration axis and exactly one residual deviation per wavelength.
    if (axis && spread.size() == d) {
        // The band the training spectra's residuals keep to: a flagged
        // spectrum's residual outside it is where it differs from them.
        const QColor grey(120, 120, 120);
        QVector<QPointF> above, below;
        for (quint64 i = 0; i < d; ++i) {
            // The band lies at plus and minus twice each wavelength's deviation.
            above.append(QPointF(axis[i], 2 * spread[i]));
            below.append(QPointF(axis[i], -2 * spread[i]));
        }
        for (const QVector<QPointF> &points : {above, below}) {
            Charts::PlotLine *line = upper->createPlotLine();
            line->setColor(grey);
            line->setStyle(Qt::DashLine);
            line->setPoints(points);
        }
        content->legend.append({grey, QStringLiteral("training residuals ± 2 SD"), true, Charts::PlotScatter::Circle,
                                Qt::DashLine});
    } else {
        notes << QStringLiteral("the model keeps no spread of its training residuals: no band is drawn");
    }
    // Without a calibration axis, no spectrum is drawn, though the notes and band logic still run.
    for (int i = 0; i < drawn && axis; ++i) {
        const int p = flagged.at(i);
        // Colours follow rank, not pair index, so the worst spectrum always takes group colour 0.
        const QColor colour = groupColour(i);
        // kind 0 is the pair's Q row, drawn above; kind 1 is its T² row, drawn below.
        for (int kind = 0; kind < 2; ++kind) {
            QVector<QPointF> points;
            const ScopedMapping row(contributions, 0, quint64(2 * p + kind));
            for (quint64 j = 0; j < d; ++j)
                points.append(QPointF(axis[j], row[j]));
            Charts::PlotLine *line = (kind == 0 ? upper : lower)->createPlotLine();
            line->setColor(colour);
            line->setPoints(points);
        }
        // Falls back to "spectrum <p + 1>" when names has no entry for the pair.
        content->legend.append({colour, names.value(p, QStringLiteral("spectrum %1").arg(p + 1)), true});
    }
    content->legendTitle = QStringLiteral("Flagged spectra");
    // The notes are joined into the subtitle, which is empty when there are none.
    content->subtitle = notes.join(QStringLiteral("; "));
    return Figure(std::move(content));
}

// Draws each residual-variance column present in the matrix against the number of components. It
// adds standard-error bars where an error column exists, and marks and subtitles the result from
// the header's "validation" record.
Figure validation(const Matrix &validation, const QString &title)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    // Folds, split, suggested_components, still_falling and rule are all read from this one header
    // map.
    const QVariantMap record = validation->header().value(QStringLiteral("validation")).toMap();
    const int count = int(validation->samples());
    const QStringList keys = validation->metadata().keys();
    // A curve's metadata column, its optional error column (nullptr meaning no error bars) and its
    // legend name.
    struct Curve
    {
        const char *column;
        const char *error;
        QString name;
    };
    const QVector<Curve> curves{
        {"calibration_residual_variance", nullptr, QStringLiteral("calibration")},
        {"cv_residual_variance", "cv_standard_error",
         QStringLiteral("cross-validation (%1-fold, %2)")
             .arg(record.value(QStringLiteral("folds")).toInt())
             .arg(record.value(QStringLiteral("split")).toString())},
        {"test_residual_variance", "test_standard_error", QStringLiteral("test set")},
    };
    // Only the columns present decide whether the axis is logarithmic and where the floor lies.
    QVector<double> all;
    for (const Curve &curve : curves) {
        if (keys.contains(QLatin1String(curve.column)))
            all += metadataValues(validation, QLatin1String(curve.column));
    }
    const bool logarithmic = spansDecades(all);
    const double floor = smallestPositive(all) / 2;
    // On a log axis, non-positive values are raised to the floor before log10, so every point has
    // a finite height.
    auto y = [&](double value) { return logarithmic ? std::log10(value > 0 ? value : floor) : value; };
    titles(chart, QStringLiteral("Components"), QStringLiteral("Residual variance per element"));
    // The extremes start inverted, so bottom ≤ top holds only once some point has been seen.
    double top = std::numeric_limits<double>::lowest(), bottom = std::numeric_limits<double>::max();
    for (int k = 0; k < curves.size(); ++k) {
        const Curve &curve = curves.at(k);
        if (!keys.contains(QLatin1String(curve.column)))
            continue;
        const QVector<double> values = metadataValues(validation, QLatin1String(curve.column));
        const QVector<double> errors =
            curve.error ? metadataValues(validation, QLatin1String(curve.error)) : QVector<double>(count, 0.0);
        const QColor colour = groupColour(k);
        QVector<QPointF> points;
        for (int a = 0; a < count; ++a) {
            points.append(QPointF(a + 1, y(values.at(a))));
            top = std::max(top, y(values.at(a) + errors.at(a)));
            // The lower extreme never goes below half the value. For example, a value of 4 with an
            // error of 3 gives max(1, 2) = 2.
            bottom = std::min(bottom, y(std::max(values.at(a) - errors.at(a), values.at(a) / 2)));
            // Curves without an error column carry zeros, so they get no bars.
            if (errors.at(a) > 0) {
                // One standard error either side: the rule's yardstick.
                Charts::PlotLine *bar = chart->createPlotLine();
                bar->setColor(colour);
                // The bar's lower end is clamped at the floor, so it stays finite on a log axis.
                bar->setPoints({QPointF(a + 1, y(std::max(values.at(a) - errors.at(a), floor))),
                                QPointF(a + 1, y(values.at(a) + errors.at(a)))});
            }
        }
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(colour);
        line->setPoints(points);
        Charts::PlotScatter *dots = chart->createPlotScatter();
        dots->setColor(colour);
        dots->setPoints(points);
        content->legend.append({colour, curve.name, true});
    }
    const int suggested = record.value(QStringLiteral("suggested_components")).toInt();
    // The suggestion is marked only when positive and when some curve gave the mark a height to
    // span.
    if (suggested > 0 && bottom <= top) {
        Charts::PlotLine *mark = chart->createPlotLine();
        mark->setColor(Charts::palette(0));
        mark->setStyle(Qt::DashLine);
        mark->setPoints({QPointF(suggested, bottom), QPointF(suggested, top)});
        content->legend.append({Charts::palette(0), QStringLiteral("suggested: %1 components").arg(suggested), true,
                                Charts::PlotScatter::Circle, Qt::DashLine});
    }
    // A still-falling error replaces the rule's name in the subtitle with a note naming the
    // largest number of components tried.
    content->subtitle = record.value(QStringLiteral("still_falling")).toBool()
        ? QStringLiteral("the error still falls at %1 components: more may describe the spectra better").arg(count)
        : QStringLiteral("suggested: %1").arg(record.value(QStringLiteral("rule")).toString());
    // Same half-step margins as the scree figure, with a log left axis when the values span
    // decades.
    content->adjust = [count, logarithmic](Charts::Chart *c) {
        c->axis(Charts::BOTTOM)->axis()->setRange(0.5, count + 0.5);
        c->axis(Charts::LEFT)->axis()->setLogarithmic(logarithmic);
    };
    return Figure(std::move(content));
}

} // namespace Figures
