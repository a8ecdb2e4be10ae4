// SPDX-License-Identifier: BSD-3-Clause
#include "figures/plsfigures.h"

#include "figures/colours.h"
#include "figures/drawing.h"
#include "figures/figurecontent.h"

#include "data/metadatatable.h"

#include <QSet>
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Figures {

using namespace Drawing;

namespace {

// How close predicted comes to measured.
struct Fit
{
    // Both values stay 0 unless fitOf sets them.
    double rmse = 0, r2 = 0;
};

// The mean is built up in the same loop as measured/size per term. Precondition: predicted has at
// least as many entries as measured.
Fit fitOf(const QVector<double> &measured, const QVector<double> &predicted)
{
    double sse = 0, mean = 0;
    for (int r = 0; r < measured.size(); ++r) {
        sse += std::pow(predicted.at(r) - measured.at(r), 2);
        mean += measured.at(r) / measured.size();
    }
    double sst = 0;
    for (double v : measured)
        sst += (v - mean) * (v - mean);
    // The max(1, …) leaves RMSE at 0 for empty input rather than dividing by zero. R² is 0 when
    // sst is 0, i.e. all measured values are equal. Example: measured {1, 2, 3} against predicted
    // {1, 2, 4} gives sse 1, mean 2 and sst 2, so RMSE √(1/3) ≈ 0.577 and R² 0.5.
    return {std::sqrt(sse / std::max(1, int(measured.size()))), sst > 0 ? 1 - sse / sst : 0.0};
}

// The legend's words for a fit: "RMSE 0.08, R² 0.999" (error is what the
// root mean squared error is called there).
QString fitText(const QString &error, const Fit &fit)
{
    // RMSE takes three significant figures and R² three decimals, e.g. 0.0812 and 0.99874 give
    // "RMSE 0.0812, R² 0.999".
    return QStringLiteral("%1 %2, R² %3").arg(error).arg(fit.rmse, 0, 'g', 3).arg(fit.r2, 0, 'f', 3);
}

// The dashed 1:1 line from low to high, in the legend too.
void identityLine(Figure::Content &content, Charts::Chart *chart, double low, double high)
{
    // Both ends lie on y = x, so the line crosses the whole cloud when low and high span all
    // plotted values.
    Charts::PlotLine *identity = chart->createPlotLine();
    identity->setColor(QColor(110, 110, 110));
    identity->setStyle(Qt::DashLine);
    identity->setPoints({QPointF(low, low), QPointF(high, high)});
    content.legend.append({QColor(110, 110, 110), QStringLiteral("1:1"), true, RegularMarker, Qt::DashLine});
}

} // namespace

// The response column gives the x values, and each prediction kind (the _fitted column, plus _cv
// when present) becomes one scatter with its own colour, marker and RMSE/R² legend entry. The
// low/high bounds gather every drawn value, including the test set's, so the 1:1 line covers all
// points. Spectra far off are named only from the last kind.
Figure plsPredicted(const Matrix &fitted, const QString &response, const QString &title, const QString &idColumn,
                    const OtherPredictions &test)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, QStringLiteral("Measured %1").arg(response), QStringLiteral("Predicted %1").arg(response));
    const QVector<double> measured = metadataValues(fitted, response);
    const QStringList keys = fitted->metadata().keys();
    struct Kind
    {
        QString column, name;
        Charts::PlotScatter::Marker marker;
    };
    // The _fitted column is read unconditionally, while _cv is added only when the metadata has
    // it, and it is drawn second.
    QVector<Kind> kinds{{response + QStringLiteral("_fitted"), QStringLiteral("fitted"), RegularMarker}};
    if (keys.contains(response + QStringLiteral("_cv")))
        kinds.append({response + QStringLiteral("_cv"), QStringLiteral("CV"), ExtremeMarker});
    // This subtitle is replaced further down when a test set is shown.
    content->subtitle = kinds.size() > 1 ? QStringLiteral("fitted by the model, and cross-validated (CV): each "
                                                          "spectrum by the model of the others")
                                         : QStringLiteral("fitted by the model");
    // Starting at the extremes lets the first value replace both bounds.
    double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
    // No points are passed here; instead each row's trace is appended inside the loop with its row
    // index, once per kind. With CV drawn, each row therefore has two traces.
    traceRows(*content, fitted, QVector<QPointF>(), idColumn);
    for (int k = 0; k < kinds.size(); ++k) {
        const QVector<double> predicted = metadataValues(fitted, kinds.at(k).column);
        QVector<QPointF> points;
        for (int r = 0; r < measured.size(); ++r) {
            points.append(QPointF(measured.at(r), predicted.at(r)));
            content->traces.append({r, {points.last()}});
            low = std::min({low, measured.at(r), predicted.at(r)});
            high = std::max({high, measured.at(r), predicted.at(r)});
        }
        const Fit fit = fitOf(measured, predicted);
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(groupColour(k));
        scatter->setMarker(kinds.at(k).marker);
        scatter->setPoints(points);
        content->legend.append({groupColour(k),
                                kinds.at(k).name + QStringLiteral(": ")
                                    + fitText(QStringLiteral("RMSE"), fit),
                                false, kinds.at(k).marker});
        // Spectra predicted more than 2 RMSE off, by the last kind drawn.
        if (k == kinds.size() - 1) {
            // The threshold comes from the last kind's RMSE, which is CV when present. With an
            // RMSE of 0.1, an error of 0.25 is flagged and 0.15 is not. The badness list holds
            // every row's absolute error, aligned with points, not just the flagged rows' errors.
            QVector<int> off;
            QVector<double> badness;
            for (int r = 0; r < measured.size(); ++r) {
                const double e = std::abs(predicted.at(r) - measured.at(r));
                badness.append(e);
                if (e > 2 * fit.rmse)
                    off.append(r);
            }
            labelFlagged(*content, fitted, points, off, badness, idColumn);
        }
    }
    if (!test.measured.isEmpty()) {
        // Spectra the model never saw, told apart from those it was fitted to.
        const QColor colour = groupColour(kinds.size());
        QVector<QPointF> points;
        for (int r = 0; r < test.measured.size(); ++r) {
            const QPointF point(test.measured.at(r), test.predicted.value(r));
            points.append(point);
            // Row -1 with the test set's own name marks a spectrum that has no row in fitted.
            content->traces.append({-1, {point}, false, false, test.names.value(r)});
            low = std::min({low, point.x(), point.y()});
            high = std::max({high, point.x(), point.y()});
        }
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(colour);
        scatter->setMarker(OutlierMarker);
        scatter->setPoints(points);
        // The test set's legend uses RMSEP, computed by fitOf only over the test pairs, so fitted
        // and CV errors stay out of it.
        content->legend.append({colour,
                                QStringLiteral("test: ")
                                    + fitText(QStringLiteral("RMSEP"), fitOf(test.measured, test.predicted)),
                                false, OutlierMarker});
        // This replaces the subtitle set above, naming CV only when it was drawn.
        content->subtitle = kinds.size() > 1 ? QStringLiteral("fitted, cross-validated (CV) and test spectra the model never saw")
                                             : QStringLiteral("fitted, and test spectra the model never saw");
    }
    // The line is drawn last, from the smallest to the largest value seen on either axis, fitted
    // and test alike.
    identityLine(*content, chart, low, high);
    return Figure(std::move(content));
}

// The _predicted column gives the y values. When the response column itself exists and holds
// numbers, those rows are compared against the measured values. Otherwise each prediction is drawn
// at its spectrum's position.
Figure plsPredictions(const Matrix &predicted, const QString &response, const QString &title,
                      const QString &idColumn)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QVector<double> values = metadataValues(predicted, response + QStringLiteral("_predicted"));
    const MetadataTable &table = predicted->metadata();
    // This is -1 when the spectra have no response column, which leaves points empty and selects
    // the position-only branch.
    const int measuredColumn = table.keys().indexOf(response);
    // Only rows with a measured number are compared; the rest are named in
    // the subtitle's count.
    QVector<double> measured, fitted;
    QVector<QPointF> points;
    QVector<int> rows;
    if (measuredColumn >= 0) {
        for (int r = 0; r < values.size(); ++r) {
            bool number = false;
            const double value = table.cell(r, measuredColumn).toDouble(&number);
            // Cells that do not parse as a number, or that give NaN or infinity, are skipped, so
            // only real pairs enter the RMSEP.
            if (!number || !std::isfinite(value))
                continue;
            measured.append(value);
            fitted.append(values.at(r));
            points.append(QPointF(value, values.at(r)));
            rows.append(r);
        }
    }
    // Since rows may be skipped, each trace below carries rows.at(i), the original row index, so
    // hovering maps back to the right spectrum.
    traceRows(*content, predicted, QVector<QPointF>(), idColumn);
    // Exactly one scatter is created here, and both branches fill it.
    Charts::PlotScatter *scatter = chart->createPlotScatter();
    scatter->setColor(groupColour(0));
    if (!points.isEmpty()) {
        titles(chart, QStringLiteral("Measured %1").arg(response), QStringLiteral("Predicted %1").arg(response));
        scatter->setPoints(points);
        for (int i = 0; i < points.size(); ++i)
            content->traces.append({rows.at(i), {points.at(i)}});
        content->legend.append({groupColour(0), fitText(QStringLiteral("RMSEP"), fitOf(measured, fitted)), false});
        // A subtitle appears only when some rows were skipped, e.g. "8 of 10 spectra have a
        // measured protein".
        if (points.size() < values.size())
            content->subtitle = QStringLiteral("%1 of %2 spectra have a measured %3")
                                    .arg(points.size())
                                    .arg(values.size())
                                    .arg(response);
        // The 1:1 line covers only the compared points.
        double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
        for (const QPointF &point : qAsConst(points)) {
            low = std::min({low, point.x(), point.y()});
            high = std::max({high, point.x(), point.y()});
        }
        identityLine(*content, chart, low, high);
    } else {
        // Without any measured values, x is the 1-based spectrum number and there is no RMSEP or
        // 1:1 line.
        titles(chart, QStringLiteral("Spectrum"), QStringLiteral("Predicted %1").arg(response));
        for (int r = 0; r < values.size(); ++r) {
            points.append(QPointF(r + 1, values.at(r)));
            content->traces.append({r, {points.last()}});
        }
        scatter->setPoints(points);
        content->subtitle = QStringLiteral("the spectra carry no measured %1").arg(response);
    }
    return Figure(std::move(content));
}

// Row a of validation stands for a + 1 components. Each available RMSE column (RMSEC, RMSECV,
// RMSEP, by prefix plus response) is drawn as a line with dots in its own colour. The header's
// validation record gives the suggested and chosen component counts for the marker and subtitle.
Figure plsValidation(const Matrix &validation, const QString &response, const QString &title)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, QStringLiteral("Components"), QStringLiteral("RMSE of %1").arg(response));
    const QStringList keys = validation->metadata().keys();
    const int count = int(validation->samples());
    double top = 0;
    int index = 0;
    // The index grows only for drawn kinds, so colours have no gaps: when only RMSECV and RMSEP
    // exist, they take groupColour(0) and (1).
    for (const auto &[prefix, name] : {std::make_pair(QStringLiteral("rmsec_"), QStringLiteral("calibration (RMSEC)")),
                                       std::make_pair(QStringLiteral("rmsecv_"), QStringLiteral("cross-validation (RMSECV)")),
                                       std::make_pair(QStringLiteral("rmsep_"), QStringLiteral("test set (RMSEP)"))}) {
        if (!keys.contains(prefix + response))
            continue;
        const QVector<double> values = metadataValues(validation, prefix + response);
        QVector<QPointF> points;
        for (int a = 0; a < count; ++a) {
            points.append(QPointF(a + 1, values.at(a)));
            // The top value is the largest RMSE across all kinds, and it sets both the height of
            // the suggestion mark and the y range.
            top = std::max(top, values.at(a));
        }
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(groupColour(index));
        line->setPoints(points);
        Charts::PlotScatter *dots = chart->createPlotScatter();
        dots->setColor(groupColour(index));
        dots->setPoints(points);
        content->legend.append({groupColour(index), name, true});
        ++index;
    }
    // A missing record gives an empty map, so both counts read as 0 and neither the mark nor the
    // subtitle is drawn.
    const QVariantMap record = validation->header().value(QStringLiteral("validation")).toMap();
    const int suggested = record.value(QStringLiteral("suggested_components")).toInt();
    const int chosen = record.value(QStringLiteral("components")).toInt();
    if (suggested > 0) {
        Charts::PlotLine *mark = chart->createPlotLine();
        mark->setColor(Charts::palette(0));
        mark->setStyle(Qt::DashLine);
        // The vertical mark stands at x = suggested, from 0 up to the largest RMSE.
        mark->setPoints({QPointF(suggested, 0), QPointF(suggested, top)});
        content->legend.append({Charts::palette(0), QStringLiteral("suggested: %1 components").arg(suggested), true,
                                RegularMarker, Qt::DashLine});
        content->subtitle = QStringLiteral("suggested: %1").arg(record.value(QStringLiteral("rule")).toString());
    }
    // This overrides the rule subtitle whenever the model was built with a different count than
    // suggested.
    if (chosen > 0 && chosen != suggested)
        content->subtitle = QStringLiteral("the model has %1 components (asked)").arg(chosen);
    // The count and top values are captured by value for the adjustment applied to the chart. With
    // 10 components and a top of 2.0, x spans 0.5–10.5 and y spans 0–2.1.
    content->adjust = [count, top](Charts::Chart *c) {
        c->axis(Charts::BOTTOM)->axis()->setRange(0.5, count + 0.5);
        c->axis(Charts::LEFT)->axis()->setRange(0, top * 1.05);
    };
    return Figure(std::move(content));
}

// Each row of model is one response's coefficients over the calibration axis, drawn in the upper
// panel and named from the "response" metadata column. The lower panel shares the axis and shows
// the VIP with a dashed reference at 1.
Figure plsCoefficients(const Matrix &model, const std::vector<double> &vip, const QString &title, const QString &unit)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *upper = content->chart();
    Charts::Chart *lower = content->addLowerPanel();
    content->title = title;
    titles(upper, unit, QStringLiteral("Regression coefficient"));
    content->tightX = true;
    titles(lower, unit, QStringLiteral("VIP"));
    const quint64 d = model->wavelengths();
    // When there is no calibration axis, both loops below stop at once, leaving only the empty VIP
    // lines and the legend.
    const float *axis = model->calibration();
    const int responseColumn = model->metadata().keys().indexOf(QStringLiteral("response"));
    for (quint64 k = 0; k < model->samples() && axis; ++k) {
        QVector<QPointF> points;
        const ScopedMapping row(model, 0, k);
        for (quint64 j = 0; j < d; ++j)
            points.append(QPointF(axis[j], row[j]));
        Charts::PlotLine *line = upper->createPlotLine();
        line->setColor(groupColour(int(k)));
        line->setPoints(points);
        content->legend.append({groupColour(int(k)), model->metadata().cell(int(k), responseColumn).toString(), true});
    }
    QVector<QPointF> importance, one;
    // Only the first min(d, vip.size()) wavelengths are drawn, so a VIP list of a different length
    // is cut rather than overrun.
    for (quint64 j = 0; j < d && axis && j < vip.size(); ++j) {
        importance.append(QPointF(axis[j], vip[j]));
        one.append(QPointF(axis[j], 1.0));
    }
    Charts::PlotLine *line = lower->createPlotLine();
    line->setColor(groupColour(2));
    line->setPoints(importance);
    Charts::PlotLine *rule = lower->createPlotLine();
    rule->setColor(QColor(110, 110, 110));
    rule->setStyle(Qt::DashLine);
    rule->setPoints(one);
    content->legend.append({groupColour(2), QStringLiteral("VIP"), true});
    content->legend.append({QColor(110, 110, 110), QStringLiteral("VIP = 1"), true, RegularMarker, Qt::DashLine});
    return Figure(std::move(content));
}

// The mean spectrum is drawn against the left axis. The intervals map supplies each interval's
// bounds and RMSECV, drawn as open bars on the right axis, along with the 1-based order of choice
// that colours the chosen bars and the selected RMSECV, components and range for the subtitle.
Figure plsIntervals(const std::vector<double> &axis, const std::vector<double> &mean, const QVariantMap &intervals,
                    double wholeRmsecv, const QString &title, const QString &unit)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, unit, QStringLiteral("Mean spectrum"));
    content->tightX = true;
    chart->axis(Charts::RIGHT)->axis()->setTitle(QStringLiteral("RMSECV"));
    QVector<QPointF> spectrum;
    // Pairs are taken only up to the shorter of axis and mean.
    for (size_t j = 0; j < axis.size() && j < mean.size(); ++j)
        spectrum.append(QPointF(axis[j], mean[j]));
    Charts::PlotLine *line = chart->createPlotLine();
    line->setColor(QColor(90, 90, 90));
    line->setPoints(spectrum);
    content->legend.append({QColor(90, 90, 90), QStringLiteral("mean spectrum"), true});
    const QVariantList bounds = intervals.value(QStringLiteral("bounds")).toList();
    const QVariantList errors = intervals.value(QStringLiteral("rmsecv")).toList();
    QSet<int> chosen;
    // The order_of_choice entries are 1-based and are shifted to match the 0-based index of
    // bounds, e.g. 3 marks bounds[2].
    for (const QVariant &i : intervals.value(QStringLiteral("order_of_choice")).toList())
        chosen.insert(i.toInt() - 1);
    const QColor picked = groupColour(0), left(170, 170, 170);
    for (int i = 0; i < bounds.size(); ++i) {
        const QVariantList span = bounds.at(i).toList();
        // Missing entries read as 0, so a bound with no RMSECV becomes a flat bar at 0.
        const double low = span.value(0).toDouble(), high = span.value(1).toDouble(), error = errors.value(i).toDouble();
        // A line is drawn in the order of its x values: a bar is its three
        // sides apart.
        for (const QVector<QPointF> &side : {QVector<QPointF>{QPointF(low, 0), QPointF(low, error)},
                                             QVector<QPointF>{QPointF(low, error), QPointF(high, error)},
                                             QVector<QPointF>{QPointF(high, error), QPointF(high, 0)}}) {
            // For bounds [1000, 1100] with an RMSECV of 0.3, this gives three lines:
            // (1000,0)→(1000,0.3), then (1000,0.3)→(1100,0.3), then (1100,0.3)→(1100,0).
            Charts::PlotLine *bar = chart->createPlotLine(Charts::RIGHT);
            bar->setColor(chosen.contains(i) ? picked : left);
            bar->setPoints(side);
        }
    }
    content->legend.append({picked, QStringLiteral("chosen intervals (RMSECV alone)"), true});
    content->legend.append({left, QStringLiteral("other intervals"), true});
    // The whole-spectrum line runs from the first to the last axis value, and only when a positive
    // RMSECV was given.
    if (wholeRmsecv > 0 && !axis.empty()) {
        Charts::PlotLine *whole = chart->createPlotLine(Charts::RIGHT);
        whole->setColor(QColor(200, 60, 40));
        whole->setStyle(Qt::DashLine);
        whole->setPoints({QPointF(axis.front(), wholeRmsecv), QPointF(axis.back(), wholeRmsecv)});
        content->legend.append({QColor(200, 60, 40), QStringLiteral("whole spectrum %1").arg(wholeRmsecv, 0, 'g', 4),
                                true, RegularMarker, Qt::DashLine});
    }
    // The selected RMSECV is shown to four significant figures, followed by the components and the
    // range text as given.
    content->subtitle = QStringLiteral("chosen: RMSECV %1 with %2 components; %3")
                            .arg(intervals.value(QStringLiteral("selected_rmsecv")).toDouble(), 0, 'g', 4)
                            .arg(intervals.value(QStringLiteral("selected_components")).toInt())
                            .arg(intervals.value(QStringLiteral("range")).toString());
    return Figure(std::move(content));
}

} // namespace Figures
