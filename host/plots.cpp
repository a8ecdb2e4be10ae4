#include "plots.h"

#include "csv.h"
#include "stagedoutputs.h"
#include "data/scopedmapping.h"
#include "widgets/charts/chart.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace Plots {

namespace {

constexpr int MaxLines = 50;

void save(Charts::ChartView &view, const QString &file, const QString &shownName)
{
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(1000, 620);
    view.show();
    QCoreApplication::processEvents();
    view.chart()->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
    QCoreApplication::processEvents();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!view.grab().save(&buffer, "PNG"))
        OutputFile::fail(shownName, QStringLiteral("the picture can not be encoded"));
    OutputFile out(file, shownName);
    out.write(png);
    out.close();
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

} // namespace

void spectra(const Matrix &dataset, const QString &file, const QString &shownName)
{
    Charts::ChartView view;
    titles(view.chart(), QStringLiteral("Wavelength"), QStringLiteral("Intensity"));
    const quint64 d = dataset->wavelengths();
    const float *calibration = dataset->calibration();
    const quint64 count = std::min<quint64>(dataset->samples(), MaxLines);
    for (quint64 r = 0; r < count && calibration; ++r) {
        QVector<QPointF> points;
        const ScopedMapping row(dataset, 0, r);
        for (quint64 i = 0; i < d; ++i)
            points.append(QPointF(calibration[i], row[i]));
        Charts::PlotLine *line = view.chart()->createPlotLine();
        line->setColor(Charts::palette(int(r)));
        line->setPoints(points);
    }
    save(view, file, shownName);
}

void scores(const Matrix &scored, const Matrix &loadings, const QString &file, const QString &shownName)
{
    Charts::ChartView view;
    titles(view.chart(), QStringLiteral("PC1 (%1 %)").arg(variance(loadings, 0), 0, 'f', 1),
           QStringLiteral("PC2 (%1 %)").arg(variance(loadings, 1), 0, 'f', 1));
    QVector<QPointF> points;
    for (quint64 r = 0; r < scored->samples(); ++r)
        points.append(QPointF(scored->metadataValue(int(r), QStringLiteral("PC1_score")).toDouble(),
                              scored->metadataValue(int(r), QStringLiteral("PC2_score")).toDouble()));
    Charts::PlotScatter *scatter = view.chart()->createPlotScatter();
    scatter->setColor(Charts::palette(3));
    scatter->setPoints(points);
    save(view, file, shownName);
}

void loadings(const Matrix &loadings, int components, const QString &file, const QString &shownName)
{
    Charts::ChartView view;
    const quint64 d = loadings->wavelengths();
    const float *calibration = loadings->calibration();
    const quint64 count = std::min<quint64>(loadings->samples(), quint64(std::max(1, components)));
    QStringList legend;
    for (quint64 c = 0; c < count; ++c)
        legend << QStringLiteral("PC%1 %2").arg(c + 1).arg(Charts::paletteColors().at(int(c) % 15).name);
    titles(view.chart(), QStringLiteral("Wavelength"), QStringLiteral("Loading (%1)").arg(legend.join(", ")));
    for (quint64 c = 0; c < count && calibration; ++c) {
        QVector<QPointF> points;
        const ScopedMapping row(loadings, 0, c);
        for (quint64 i = 0; i < d; ++i)
            points.append(QPointF(calibration[i], row[i]));
        Charts::PlotLine *line = view.chart()->createPlotLine();
        line->setName(QStringLiteral("PC%1").arg(c + 1));
        line->setColor(Charts::palette(int(c)));
        line->setPoints(points);
    }
    save(view, file, shownName);
}

void scree(const Matrix &loadings, const QString &file, const QString &shownName)
{
    Charts::ChartView view;
    titles(view.chart(), QStringLiteral("Component"), QStringLiteral("Explained variance (%)"));
    QVector<QPointF> points;
    const int count = int(std::min<quint64>(loadings->samples(), 20));
    for (int c = 0; c < count; ++c)
        points.append(QPointF(c + 1, variance(loadings, c)));
    Charts::PlotLine *line = view.chart()->createPlotLine();
    line->setColor(Charts::palette(3));
    line->setPoints(points);
    Charts::PlotScatter *dots = view.chart()->createPlotScatter();
    dots->setColor(Charts::palette(3));
    dots->setPoints(points);
    save(view, file, shownName);
}

const QStringList &pcaFiles()
{
    static const QStringList files{QStringLiteral("scores.png"), QStringLiteral("loadings.png"),
                                   QStringLiteral("scree.png")};
    return files;
}

} // namespace Plots
