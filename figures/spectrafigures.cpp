// SPDX-License-Identifier: BSD-3-Clause
#include "figures/spectrafigures.h"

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

namespace {

// What a preprocessing chain made of the intensities, for the y axis.
QString intensityTitle(const Matrix &dataset)
{
    QString chain = dataset->header().value(QStringLiteral("preprocessed_by")).toString();
    if (chain.isEmpty())
        chain = dataset->header().value(QStringLiteral("preprocessing")).toMap().value(QStringLiteral("chain")).toString();
    if (chain.isEmpty())
        return QStringLiteral("Intensity");
    // What the last step that changes the units makes of them.
    const QStringList steps = chain.split(QLatin1Char(','));
    for (auto it = steps.crbegin(); it != steps.crend(); ++it) {
        const QStringList fields = it->trimmed().split(QLatin1Char(':'));
        if (fields.first() == QLatin1String("sg") && fields.size() == 4 && fields.at(3).toInt() > 0) {
            const int order = fields.at(3).toInt();
            return QStringLiteral("%1 derivative (SG %2/%3)")
                .arg(order == 1 ? QStringLiteral("1st") : QStringLiteral("2nd"), fields.at(1), fields.at(2));
        }
    }
    return QStringLiteral("Intensity (%1)").arg(chain);
}

// The first count spectra of dataset as lines of their colours, traced for
// a window.
void drawLines(Figure::Content &content, Charts::Chart *chart, const Matrix &dataset,
               const QVector<QColor> &colours, quint64 count, bool lower)
{
    const quint64 d = dataset->wavelengths();
    const float *calibration = dataset->calibration();
    for (quint64 r = 0; r < count && calibration; ++r) {
        QVector<QPointF> points;
        const ScopedMapping row(dataset, 0, r);
        for (quint64 i = 0; i < d; ++i) {
            if (std::isfinite(row[i]))
                points.append(QPointF(calibration[i], row[i]));
        }
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(colours.at(int(r)));
        line->setPoints(points);
        content.traces.append({int(r), points, true, lower});
    }
}

} // namespace

QString unitOf(const Matrix &dataset)
{
    const QString unit = dataset->header().value(QStringLiteral("wavelength_unit")).toString();
    if (unit == QLatin1String("cm-1"))
        return QStringLiteral("Wavenumber (cm-1)");
    if (unit.isEmpty())
        return QStringLiteral("Wavelength");
    return QStringLiteral("Wavelength (%1)").arg(unit);
}

Figure spectra(const Matrix &dataset, const QString &title, const Marking &marking, int maxSpectra)
{
    auto content = std::make_unique<Figure::Content>();
    Charts::Chart *chart = content->chart();
    const quint64 count = std::min<quint64>(dataset->samples(), quint64(std::max(1, maxSpectra)));
    content->title = title;
    if (count < dataset->samples())
        content->subtitle = QStringLiteral("the first %1 of %2 spectra").arg(count).arg(dataset->samples());
    titles(chart, unitOf(dataset), intensityTitle(dataset));
    content->tightX = true;
    content->traced = dataset;
    content->tracedId = SpectrumNames::column(dataset->metadata(), marking.idColumn);
    QVector<QColor> colours;
    if (!marking.colorBy.isEmpty()) {
        colours = colourRows(*content, dataset, marking.colorBy, count,
                             marking.classColours.value(marking.colorBy).toMap());
        for (LegendEntry &entry : content->legend)
            entry.line = true;
    } else {
        for (quint64 r = 0; r < count; ++r)
            colours.append(Charts::palette(int(r)));
        if (count <= 12) {
            const int id = SpectrumNames::column(dataset->metadata(), marking.idColumn);
            for (quint64 r = 0; r < count; ++r)
                content->legend.append({colours.at(int(r)), SpectrumNames::of(dataset, r, id), true});
        }
    }
    drawLines(*content, chart, dataset, colours, count, false);
    return Figure(std::move(content));
}

Figure spectraBeforeAfter(const Matrix &before, const Matrix &after, const QString &title, const QString &chain,
                          const Marking &marking, int maxSpectra)
{
    if (before->samples() != after->samples())
        return spectra(after, title, marking, maxSpectra);
    Figure drawn = spectra(before, title, marking, maxSpectra);
    Figure::Content &content = *drawn.content();
    Charts::Chart *chart = content.chart();
    chart->axis(Charts::LEFT)->axis()->setTitle(QStringLiteral("Intensity (before)"));
    Charts::Chart *lower = content.addLowerPanel();
    titles(lower, unitOf(after), QStringLiteral("after %1").arg(chain));
    const quint64 count = std::min<quint64>(after->samples(), quint64(std::max(1, maxSpectra)));
    QVector<QColor> colours;
    for (const Charts::Plot *plot : chart->plots()) {
        if (const auto *line = qobject_cast<const Charts::PlotLine *>(plot))
            colours.append(line->color());
    }
    colours.resize(int(count));
    drawLines(content, lower, after, colours, count, true);
    return drawn;
}

} // namespace Figures
