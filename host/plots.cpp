#include "plots.h"

#include "diagnosticsreport.h"
#include "inputerror.h"
#include "stagedoutputs.h"
#include "data/scopedmapping.h"
#include "widgets/charts/chart.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QLinearGradient>
#include <QMap>
#include <QPainter>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace Plots {

namespace {

constexpr int MaxLines = 50;
constexpr int MaxLegendEntries = 20;
constexpr int ScreeComponents = 30;
const QColor Grey(170, 170, 170);

// Text at a point of the data, beside it (after the axes are fitted).
struct Label
{
    QPointF at;
    QString text;
};

struct LegendEntry
{
    QColor color;
    QString text;
    bool line = false; // a line sample, else a dot
};

struct ColourBar
{
    QString title;
    double min = 0;
    double max = 1;
    bool someMissing = false;
};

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

QFont font(double pixels, bool bold = false)
{
    QFont f;
    f.setPixelSize(int(pixels));
    f.setBold(bold);
    return f;
}

QString numberText(double value)
{
    return QString::number(value, 'g', 4);
}

} // namespace

struct Picture::Content
{
    std::unique_ptr<Charts::ChartView> view = std::make_unique<Charts::ChartView>();
    QString title;
    QString subtitle;
    QString legendTitle;
    QVector<LegendEntry> legend;
    int legendLeftOut = 0;
    std::optional<ColourBar> bar;
    QVector<Label> labels;
    // Runs after the axes are fitted (fixed ranges).
    std::function<void(Charts::Chart *)> adjust;

    Charts::Chart *chart() const { return view->chart(); }

    mutable QSize preparedFor;
    mutable QRectF chartRect;
    mutable QList<QGraphicsSimpleTextItem *> labelItems;

    double panelWidth() const;
    void prepare(const QSize &size) const;
    void paint(QPainter &painter, const QSize &size) const;
};

double Picture::Content::panelWidth() const
{
    if (legend.isEmpty() && !bar)
        return 0;
    const QFontMetricsF metrics(font(13));
    // The box's margins and the panel's (32), beside the widest line.
    double widest = QFontMetricsF(font(13, true)).horizontalAdvance(bar ? bar->title : legendTitle) + 16;
    for (const LegendEntry &entry : legend)
        widest = std::max(widest, 40 + metrics.horizontalAdvance(entry.text));
    if (bar)
        widest = std::max(widest, 30 + metrics.horizontalAdvance(QStringLiteral("-0.0000e+00")));
    return std::clamp(std::ceil(widest) + 32, 110.0, 300.0);
}

void Picture::Content::prepare(const QSize &size) const
{
    if (preparedFor == size)
        return;
    preparedFor = size;
    const double top = title.isEmpty() ? 6 : (subtitle.isEmpty() ? 36 : 56);
    const double panel = panelWidth();
    chartRect = QRectF(0, top, size.width() - panel, size.height() - top);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(chartRect.size().toSize());
    view->show();
    QCoreApplication::processEvents();
    Charts::Chart *c = chart();
    c->setGeometry(QRectF(QPointF(0, 0), chartRect.size()));
    c->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
    if (adjust)
        adjust(c);
    c->update();
    QCoreApplication::processEvents();
    qDeleteAll(labelItems);
    labelItems.clear();
    if (!labels.isEmpty()) {
        const Charts::Axis *x = c->axis(Charts::BOTTOM)->axis();
        const Charts::Axis *y = c->axis(Charts::LEFT)->axis();
        const QRectF area = c->plotRect();
        for (const Label &label : labels) {
            auto *item = view->scene()->addSimpleText(label.text, font(11));
            const double px = x->valueToPixel(label.at.x()), py = y->valueToPixel(label.at.y());
            const double width = item->boundingRect().width();
            // Beside the point, on the side where the plot has room for it.
            item->setPos(px + 5 + width > area.right() ? px - 5 - width : px + 5, py - 8);
            item->setZValue(10);
            labelItems.append(item);
        }
    }
    QCoreApplication::processEvents();
}

void Picture::Content::paint(QPainter &painter, const QSize &size) const
{
    prepare(size);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), Qt::white);
    painter.setPen(Qt::black);
    if (!title.isEmpty()) {
        painter.setFont(font(17, true));
        painter.drawText(QRectF(10, 6, size.width() - 20, 26), Qt::AlignCenter,
                         QFontMetricsF(font(17, true)).elidedText(title, Qt::ElideMiddle, size.width() - 20));
        if (!subtitle.isEmpty()) {
            painter.setFont(font(13));
            painter.drawText(QRectF(10, 32, size.width() - 20, 20), Qt::AlignCenter, subtitle);
        }
    }
    view->scene()->render(&painter, chartRect, QRectF(QPointF(0, 0), chartRect.size()));

    const double panel = panelWidth();
    if (panel <= 0)
        return;
    const double left = size.width() - panel + 4;
    const double width = panel - 16;
    const QFontMetricsF metrics(font(13));
    if (bar) {
        // A vertical ramp, the largest value at the top.
        const double barTop = chartRect.top() + 40, barHeight = std::max(60.0, chartRect.height() * 0.55);
        painter.setFont(font(13, true));
        painter.drawText(QRectF(left, barTop - 30, width, 22), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font(13, true)).elidedText(bar->title, Qt::ElideRight, width));
        QLinearGradient gradient(0, barTop + barHeight, 0, barTop);
        for (int i = 0; i <= 8; ++i)
            gradient.setColorAt(i / 8.0, ramp(i / 8.0));
        const QRectF strip(left + 2, barTop, 18, barHeight);
        painter.fillRect(strip, gradient);
        painter.setPen(QPen(Qt::black, 1));
        painter.drawRect(strip);
        painter.setFont(font(13));
        for (int i = 0; i <= 4; ++i) {
            const double value = bar->min + (bar->max - bar->min) * i / 4;
            const double y = barTop + barHeight * (1 - i / 4.0);
            painter.drawLine(QPointF(strip.right(), y), QPointF(strip.right() + 4, y));
            painter.drawText(QRectF(strip.right() + 8, y - 9, width - 30, 18), Qt::AlignLeft | Qt::AlignVCenter,
                             numberText(value));
        }
        if (bar->someMissing) {
            const double y = barTop + barHeight + 22;
            painter.setBrush(Grey);
            painter.drawEllipse(QPointF(strip.center().x(), y), 5, 5);
            painter.drawText(QRectF(strip.right() + 8, y - 9, width - 30, 18), Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("no value"));
        }
        return;
    }
    // A framed legend box at the top of the panel.
    const double rowHeight = 20;
    const int rows = legend.size() + (legendLeftOut > 0 ? 1 : 0) + (legendTitle.isEmpty() ? 0 : 1);
    const QRectF box(left, chartRect.top() + 12, width, rows * rowHeight + 12);
    painter.setPen(QPen(QColor(120, 120, 120), 1));
    painter.setBrush(Qt::white);
    painter.drawRect(box);
    double y = box.top() + 6;
    if (!legendTitle.isEmpty()) {
        painter.setPen(Qt::black);
        painter.setFont(font(13, true));
        painter.drawText(QRectF(box.left() + 8, y, width - 16, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font(13, true)).elidedText(legendTitle, Qt::ElideRight, width - 16));
        y += rowHeight;
    }
    painter.setFont(font(13));
    for (const LegendEntry &entry : legend) {
        const double middle = y + rowHeight / 2;
        if (entry.line) {
            painter.setPen(QPen(entry.color, 2.5));
            painter.drawLine(QPointF(box.left() + 8, middle), QPointF(box.left() + 26, middle));
        } else {
            painter.setPen(QPen(entry.color.darker(150), 1));
            painter.setBrush(entry.color);
            painter.drawEllipse(QPointF(box.left() + 17, middle), 5, 5);
        }
        painter.setPen(Qt::black);
        painter.drawText(QRectF(box.left() + 32, y, width - 40, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(entry.text, Qt::ElideRight, width - 40));
        y += rowHeight;
    }
    if (legendLeftOut > 0) {
        painter.setPen(QColor(80, 80, 80));
        painter.drawText(QRectF(box.left() + 8, y, width - 16, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("and %1 more").arg(legendLeftOut));
    }
}

Picture::Picture() = default;
Picture::~Picture() = default;
Picture::Picture(Picture &&) noexcept = default;
Picture &Picture::operator=(Picture &&) noexcept = default;
Picture::Picture(std::unique_ptr<Content> content)
    : m_content(std::move(content))
{
}

void Picture::writePng(const QString &file, const QString &shownName, const Style &style) const
{
    const double scale = style.dpi / 96.0;
    QImage image(QSize(int(std::lround(style.size.width() * scale)), int(std::lround(style.size.height() * scale))),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        OutputFile::fail(shownName, QStringLiteral("a picture of that size can not be made"));
    image.setDotsPerMeterX(int(std::lround(style.dpi / 0.0254)));
    image.setDotsPerMeterY(int(std::lround(style.dpi / 0.0254)));
    {
        QPainter painter(&image);
        painter.scale(scale, scale);
        m_content->paint(painter, style.size);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        OutputFile::fail(shownName, QStringLiteral("the picture can not be encoded"));
    OutputFile out(file, shownName);
    out.write(png);
    out.close();
}

void Picture::writeSvg(const QString &file, const QString &shownName, const Style &style) const
{
    QByteArray svg;
    QBuffer buffer(&svg);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(style.size);
    generator.setViewBox(QRect(QPoint(0, 0), style.size));
    generator.setResolution(96);
    generator.setTitle(m_content->title);
    {
        QPainter painter(&generator);
        m_content->paint(painter, style.size);
    }
    if (svg.isEmpty())
        OutputFile::fail(shownName, QStringLiteral("the picture can not be encoded"));
    OutputFile out(file, shownName);
    out.write(svg);
    out.close();
}

namespace {

void titles(Charts::Chart *chart, const QString &x, const QString &y)
{
    chart->axis(Charts::BOTTOM)->axis()->setTitle(x);
    chart->axis(Charts::LEFT)->axis()->setTitle(y);
}

double variance(const Matrix &loadings, int component)
{
    return loadings->metadataValue(component, QStringLiteral("variance")).toDouble();
}

// The colour of each of the first rows rows of dataset by the metadata
// column, with the legend (text) or colour bar (numbers) that explains it.
QVector<QColor> colourRows(Picture::Content &content, const Matrix &dataset, const QString &column, quint64 rows)
{
    const MetadataTable &table = dataset->metadata();
    const int index = table.keys().indexOf(column);
    if (index < 0)
        throw InputError(QStringLiteral("--color-by \"%1\": there is no metadata column of that name (there are: %2)")
                             .arg(column, table.keys().join(QStringLiteral(", ")))
                             .toStdString());
    QVector<QString> texts;
    QVector<double> numbers;
    bool numeric = true, any = false;
    for (quint64 r = 0; r < rows; ++r) {
        const QString text = MetadataTable::displayText(table.cell(int(r), index)).trimmed();
        texts.append(text);
        bool ok = false;
        const double value = text.toDouble(&ok);
        numbers.append(ok && std::isfinite(value) ? value : NAN);
        if (!text.isEmpty()) {
            any = true;
            numeric = numeric && ok && std::isfinite(value);
        }
    }
    QVector<QColor> colours;
    if (numeric && any) {
        ColourBar bar;
        bar.title = column;
        bar.min = std::numeric_limits<double>::max();
        bar.max = std::numeric_limits<double>::lowest();
        for (double value : qAsConst(numbers)) {
            if (std::isfinite(value)) {
                bar.min = std::min(bar.min, value);
                bar.max = std::max(bar.max, value);
            }
        }
        const double span = bar.max > bar.min ? bar.max - bar.min : 1.0;
        for (double value : qAsConst(numbers)) {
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
    QMap<QString, int> groups;
    QVector<int> counts;
    QStringList names;
    for (const QString &text : qAsConst(texts)) {
        const QString name = text.isEmpty() ? QStringLiteral("(none)") : text;
        if (!groups.contains(name)) {
            groups.insert(name, names.size());
            names.append(name);
            counts.append(0);
        }
        const int group = groups.value(name);
        ++counts[group];
        colours.append(groupColour(group));
    }
    content.legendTitle = column;
    for (int g = 0; g < names.size() && g < MaxLegendEntries; ++g)
        content.legend.append({groupColour(g), QStringLiteral("%1 (%2)").arg(names.at(g)).arg(counts.at(g)), false});
    content.legendLeftOut = std::max(0, int(names.size()) - MaxLegendEntries);
    return colours;
}

// One scatter for each colour, in order of first use.
void addPoints(Charts::Chart *chart, const QVector<QPointF> &points, const QVector<QColor> &colours)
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
        scatter->setPoints(byColour.value(rgb));
    }
}

QVector<Label> labelsOf(const Matrix &dataset, const QString &column, const QVector<QPointF> &points)
{
    QVector<Label> labels;
    if (column.isEmpty())
        return labels;
    const MetadataTable &table = dataset->metadata();
    const int index = table.keys().indexOf(column);
    if (index < 0)
        throw InputError(QStringLiteral("--label \"%1\": there is no metadata column of that name (there are: %2)")
                             .arg(column, table.keys().join(QStringLiteral(", ")))
                             .toStdString());
    for (int r = 0; r < points.size(); ++r)
        labels.append({points.at(r), MetadataTable::displayText(table.cell(r, index))});
    return labels;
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

Picture spectra(const Matrix &dataset, const QString &title, const Marking &marking, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    const quint64 count = std::min<quint64>(dataset->samples(), MaxLines);
    content->title = title;
    if (count < dataset->samples())
        content->subtitle = QStringLiteral("the first %1 of %2 spectra").arg(count).arg(dataset->samples());
    titles(chart, unitOf(dataset), QStringLiteral("Intensity"));
    QVector<QColor> colours;
    if (!marking.colorBy.isEmpty()) {
        colours = colourRows(*content, dataset, marking.colorBy, count);
        for (LegendEntry &entry : content->legend)
            entry.line = true;
    } else {
        for (quint64 r = 0; r < count; ++r)
            colours.append(Charts::palette(int(r)));
        if (count <= 12) {
            for (quint64 r = 0; r < count; ++r)
                content->legend.append({colours.at(int(r)), DiagnosticsReport::spectrumName(dataset, r), true});
        }
    }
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
    }
    return Picture(std::move(content));
}

Picture scores(const Matrix &scored, const Matrix &loadings, const QString &title, QPair<int, int> pcs,
               const Marking &marking, const Style &, const PcaDiagnostics::Limits *limits, bool newSpectra,
               const QVariantMap &background)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QString xName = QStringLiteral("PC%1").arg(pcs.first), yName = QStringLiteral("PC%1").arg(pcs.second);
    const QStringList keys = scored->metadata().keys();
    const int xColumn = keys.indexOf(xName + QStringLiteral("_score"));
    const int yColumn = keys.indexOf(yName + QStringLiteral("_score"));
    if (xColumn < 0 || yColumn < 0)
        throw InputError(QStringLiteral("--pcs %1,%2: the scores have no %3 (raise --components)")
                             .arg(pcs.first)
                             .arg(pcs.second)
                             .arg(xColumn < 0 ? xName : yName)
                             .toStdString());
    titles(chart, QStringLiteral("%1 (%2 %)").arg(xName).arg(variance(loadings, pcs.first - 1), 0, 'f', 1),
           QStringLiteral("%1 (%2 %)").arg(yName).arg(variance(loadings, pcs.second - 1), 0, 'f', 1));

    const QVariantList backgroundX = background.value(xName).toList(), backgroundY = background.value(yName).toList();
    if (!backgroundX.isEmpty() && backgroundX.size() == backgroundY.size()) {
        QVector<QPointF> points;
        for (int i = 0; i < backgroundX.size(); ++i)
            points.append(QPointF(backgroundX.at(i).toDouble(), backgroundY.at(i).toDouble()));
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(Grey);
        scatter->setPoints(points);
    }

    QVector<QPointF> points;
    for (quint64 r = 0; r < scored->samples(); ++r)
        points.append(QPointF(scored->metadata().cell(int(r), xColumn).toDouble(),
                              scored->metadata().cell(int(r), yColumn).toDouble()));
    QVector<QColor> colours;
    if (!marking.colorBy.isEmpty())
        colours = colourRows(*content, scored, marking.colorBy, scored->samples());
    else
        colours.fill(groupColour(0), points.size());
    addPoints(chart, points, colours);
    content->labels = labelsOf(scored, marking.label, points);

    if (!backgroundX.isEmpty()) {
        const QString these = newSpectra ? QStringLiteral("new spectra") : QStringLiteral("spectra");
        if (marking.colorBy.isEmpty())
            content->legend.prepend({groupColour(0), these, false});
        content->legend.prepend({Grey, QStringLiteral("training spectra"), false});
    }
    const int x = pcs.first - 1, y = pcs.second - 1;
    if (limits && limits->components > std::max(x, y) && !limits->levels.isEmpty()) {
        // Hotelling's ellipse of these two components at the first level.
        const double t2 = PcaDiagnostics::t2Limit(2, limits->samples, limits->levels.first(), newSpectra);
        const double a = std::sqrt(t2 * limits->variances[size_t(x)]), b = std::sqrt(t2 * limits->variances[size_t(y)]);
        QVector<QPointF> ellipse;
        for (int i = 0; i <= 180; ++i) {
            const double angle = 2 * M_PI * i / 180;
            ellipse.append(QPointF(a * std::cos(angle), b * std::sin(angle)));
        }
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(Charts::palette(0));
        line->setPoints(ellipse);
        content->legend.append(
            {Charts::palette(0), QStringLiteral("T2 limit, %1 %").arg(limits->levels.first() * 100), true});
    }
    return Picture(std::move(content));
}

Picture influence(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &title,
                  const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const double t2Limit = (newSpectra ? limits.t2New : limits.t2Training).value(0);
    const double qLimit = limits.q.value(0);
    titles(chart, QStringLiteral("T2 (limit %1)").arg(t2Limit, 0, 'g', 4),
           limits.residual ? QStringLiteral("Q (limit %1)").arg(qLimit, 0, 'g', 4)
                           : QStringLiteral("Q (no limit: the model leaves no residual)"));
    const QStringList keys = judged->metadata().keys();
    const int t2Column = keys.indexOf(QStringLiteral("T2")), qColumn = keys.indexOf(QStringLiteral("Q"));
    const int flagColumn = keys.indexOf(QStringLiteral("flag"));
    QVector<QPointF> regular, flagged;
    double maxT2 = t2Limit, maxQ = qLimit;
    for (quint64 r = 0; r < judged->samples(); ++r) {
        const QPointF point(judged->metadata().cell(int(r), t2Column).toDouble(),
                            judged->metadata().cell(int(r), qColumn).toDouble());
        maxT2 = std::max(maxT2, point.x());
        maxQ = std::max(maxQ, point.y());
        const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
        if (!flag.isEmpty() && flag != QLatin1String("regular")) {
            flagged.append(point);
            if (content->labels.size() < 40)
                content->labels.append({point, DiagnosticsReport::spectrumName(judged, r)});
        } else {
            regular.append(point);
        }
    }
    Charts::PlotScatter *plain = chart->createPlotScatter();
    plain->setColor(groupColour(0));
    plain->setPoints(regular);
    Charts::PlotScatter *marked = chart->createPlotScatter();
    marked->setColor(groupColour(1));
    marked->setPoints(flagged);
    // The limit lines, across the whole range of the other statistic.
    Charts::PlotLine *t2Line = chart->createPlotLine();
    t2Line->setColor(Charts::palette(0));
    t2Line->setPoints({QPointF(t2Limit, 0), QPointF(t2Limit, maxQ)});
    if (limits.residual) {
        Charts::PlotLine *qLine = chart->createPlotLine();
        qLine->setColor(Charts::palette(0));
        qLine->setPoints({QPointF(0, qLimit), QPointF(maxT2, qLimit)});
    }
    content->legend = {{groupColour(0), QStringLiteral("within the limits (%1)").arg(regular.size()), false},
                       {groupColour(1), QStringLiteral("flagged (%1)").arg(flagged.size()), false},
                       {Charts::palette(0), QStringLiteral("limits, %1 %").arg(limits.levels.value(0) * 100), true}};
    return Picture(std::move(content));
}

Picture loadings(const Matrix &loadings, int components, const QString &title, const QString &unit, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, unit, QStringLiteral("Loading"));
    const quint64 d = loadings->wavelengths();
    const float *calibration = loadings->calibration();
    const quint64 count = std::min<quint64>(loadings->samples(), quint64(std::max(1, components)));
    for (quint64 c = 0; c < count && calibration; ++c) {
        QVector<QPointF> points;
        const ScopedMapping row(loadings, 0, c);
        for (quint64 i = 0; i < d; ++i)
            points.append(QPointF(calibration[i], row[i]));
        Charts::PlotLine *line = chart->createPlotLine();
        line->setName(QStringLiteral("PC%1").arg(c + 1));
        line->setColor(groupColour(int(c)));
        line->setPoints(points);
        content->legend.append(
            {groupColour(int(c)), QStringLiteral("PC%1 (%2 %)").arg(c + 1).arg(variance(loadings, int(c)), 0, 'f', 1), true});
    }
    return Picture(std::move(content));
}

Picture scree(const Matrix &loadings, const QString &title, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, QStringLiteral("Component"), QStringLiteral("Explained variance (%)"));
    const int all = int(loadings->samples());
    const int count = std::min(all, ScreeComponents);
    QVector<QPointF> each, cumulative;
    double sum = 0;
    for (int c = 0; c < all; ++c) {
        sum += variance(loadings, c);
        if (c < count) {
            each.append(QPointF(c + 1, variance(loadings, c)));
            cumulative.append(QPointF(c + 1, sum));
        }
    }
    if (all > count)
        content->subtitle = QStringLiteral("%1 more components (%2 % of the variance together) are not shown")
                                .arg(all - count)
                                .arg(std::max(0.0, 100.0 - cumulative.last().y()), 0, 'f', 2);
    const QColor eachColour = groupColour(0), cumulativeColour = groupColour(1);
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
    content->adjust = [count](Charts::Chart *c) {
        c->axis(Charts::LEFT)->axis()->setRange(0, 100);
        c->axis(Charts::BOTTOM)->axis()->setRange(0.5, count + 0.5);
    };
    return Picture(std::move(content));
}

const QStringList &pcaFiles()
{
    static const QStringList files{QStringLiteral("scores.png"),    QStringLiteral("scores.svg"),
                                   QStringLiteral("loadings.png"),  QStringLiteral("loadings.svg"),
                                   QStringLiteral("scree.png"),     QStringLiteral("scree.svg"),
                                   QStringLiteral("influence.png"), QStringLiteral("influence.svg")};
    return files;
}

} // namespace Plots
