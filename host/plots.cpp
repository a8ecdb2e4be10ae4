#include "plots.h"

#include "csv.h"
#include "diagnosticsreport.h"
#include "stagedoutputs.h"
#include "data/scopedmapping.h"
#include "widgets/charts/chart.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <QGraphicsSimpleTextItem>

#include <algorithm>
#include <cmath>

namespace Plots {

namespace {

constexpr int MaxLines = 50;

// Text at a point of the data, beside it (after the axes are fitted).
struct Label
{
    QPointF at;
    QString text;
};

void save(Charts::ChartView &view, const QString &file, const QString &shownName, const QVector<Label> &labels = {})
{
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(1000, 620);
    view.show();
    QCoreApplication::processEvents();
    view.chart()->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
    QCoreApplication::processEvents();
    const Charts::Axis *x = view.chart()->axis(Charts::BOTTOM)->axis();
    const Charts::Axis *y = view.chart()->axis(Charts::LEFT)->axis();
    const QRectF area = view.chart()->plotRect();
    for (const Label &label : labels) {
        auto *item = view.scene()->addSimpleText(label.text);
        const double px = x->valueToPixel(label.at.x()), py = y->valueToPixel(label.at.y());
        const double width = item->boundingRect().width();
        // Beside the point, on the side where the plot has room for it.
        item->setPos(px + 5 + width > area.right() ? px - 5 - width : px + 5, py - 8);
        item->setZValue(10);
    }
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

void scores(const Matrix &scored, const Matrix &loadings, const QString &file, const QString &shownName,
            const PcaDiagnostics::Limits *limits)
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
    if (limits && limits->components >= 2 && !limits->levels.isEmpty()) {
        // Hotelling's ellipse of these two components at the first level.
        const double t2 = PcaDiagnostics::t2Limit(2, limits->samples, limits->levels.first(), false);
        const double a = std::sqrt(t2 * limits->variances[0]), b = std::sqrt(t2 * limits->variances[1]);
        QVector<QPointF> ellipse;
        for (int i = 0; i <= 180; ++i) {
            const double angle = 2 * M_PI * i / 180;
            ellipse.append(QPointF(a * std::cos(angle), b * std::sin(angle)));
        }
        Charts::PlotLine *line = view.chart()->createPlotLine();
        line->setColor(Charts::palette(0));
        line->setPoints(ellipse);
    }
    save(view, file, shownName);
}

void influence(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &file,
               const QString &shownName)
{
    Charts::ChartView view;
    const double t2Limit = (newSpectra ? limits.t2New : limits.t2Training).value(0);
    const double qLimit = limits.q.value(0);
    titles(view.chart(), QStringLiteral("T2 (limit %1 at %2 %)").arg(t2Limit, 0, 'g', 4).arg(limits.levels.value(0) * 100),
           QStringLiteral("Q (limit %1)").arg(qLimit, 0, 'g', 4));
    const QStringList keys = judged->metadata().keys();
    const int t2Column = keys.indexOf(QStringLiteral("T2")), qColumn = keys.indexOf(QStringLiteral("Q"));
    const int flagColumn = keys.indexOf(QStringLiteral("flag"));
    QVector<QPointF> points;
    QVector<Label> labels;
    double maxT2 = t2Limit, maxQ = qLimit;
    for (quint64 r = 0; r < judged->samples(); ++r) {
        const QPointF point(judged->metadata().cell(int(r), t2Column).toDouble(),
                            judged->metadata().cell(int(r), qColumn).toDouble());
        points.append(point);
        maxT2 = std::max(maxT2, point.x());
        maxQ = std::max(maxQ, point.y());
        const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
        if (!flag.isEmpty() && flag != QLatin1String("regular") && labels.size() < 40)
            labels.append({point, DiagnosticsReport::spectrumName(judged, r)});
    }
    Charts::PlotScatter *scatter = view.chart()->createPlotScatter();
    scatter->setColor(Charts::palette(3));
    scatter->setPoints(points);
    // The limit lines, across the whole range of the other statistic.
    Charts::PlotLine *t2Line = view.chart()->createPlotLine();
    t2Line->setColor(Charts::palette(0));
    t2Line->setPoints({QPointF(t2Limit, 0), QPointF(t2Limit, maxQ)});
    Charts::PlotLine *qLine = view.chart()->createPlotLine();
    qLine->setColor(Charts::palette(0));
    qLine->setPoints({QPointF(0, qLimit), QPointF(maxT2, qLimit)});
    save(view, file, shownName, labels);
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
                                   QStringLiteral("scree.png"), QStringLiteral("influence.png")};
    return files;
}

} // namespace Plots
