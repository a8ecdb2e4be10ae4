// SPDX-License-Identifier: BSD-3-Clause
#include "plots.h"

#include "diagnosticsreport.h"
#include "data/spectrumnames.h"
#include "inputerror.h"
#include "stagedoutputs.h"
#include "data/scopedmapping.h"
#include "widgets/charts/chart.h"
#include "widgets/numbergeneratornice.h"

#include <QBuffer>
#include <QCollator>
#include <QSet>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGraphicsLineItem>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QLinearGradient>
#include <QMap>
#include <QPainter>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <tuple>

namespace Plots {

namespace {

constexpr int MaxLines = 50;
// A class legend lists at most this many classes; colourRows counts the rest in legendLeftOut, and
// paint shows them as one "and N more" row.
constexpr int MaxLegendEntries = 20;
// A scree picture draws at most this many components; the variance of the rest is summed into its
// subtitle.
constexpr int ScreeComponents = 30;
// A numeric column of at most this many distinct whole values colours as
// classes (years, batch codes), not as a ramp.
constexpr int MaxWholeNumberClasses = 12;
// Classes kept with a model for predict to colour alike: columns of at most
// this many.
constexpr int MaxKeptClasses = 30;
// Marks a missing value in colourRows, and training spectra drawn beneath predicted ones in
// scores.
const QColor Grey(170, 170, 170);

// Text at a point of the data, beside it (after the axes are fitted).
struct Label
{
    // In data coordinates; placeLabels and layOut map it to pixels through the fitted axes, so it
    // can only be placed after fitInView and adjust have run.
    QPointF at;
    QString text;
};

// One row of the framed legend box that paint draws. Entries are brace-initialised in field order
// (colour, text, line, marker, style), so the fields left out keep their defaults.
struct LegendEntry
{
    QColor color;
    QString text;
    bool line = false; // a line sample, else a marker
    // Used only when line is false, through drawMarker.
    Charts::PlotScatter::Marker marker = Charts::PlotScatter::Circle;
    Qt::PenStyle style = Qt::SolidLine; // of a line sample
};

// Drives the vertical ramp paint draws in place of a class legend; min and max are the range of
// the finite values, and someMissing adds a grey "no value" row under it.
struct ColourBar
{
    QString title;
    double min = 0;
    double max = 1;
    bool someMissing = false;
};

// Draws a legend marker of the kind scatters draw, centred at c.
void drawMarker(QPainter &painter, Charts::PlotScatter::Marker marker, const QColor &colour, const QPointF &c, double r)
{
    // The outline is the fill colour made darker by a factor of 1.5, so light markers still show
    // on white.
    painter.setPen(QPen(colour.darker(150), 1));
    painter.setBrush(colour);
    switch (marker) {
    case Charts::PlotScatter::Circle:
        painter.drawEllipse(c, r, r);
        break;
    case Charts::PlotScatter::Square:
        painter.drawRect(QRectF(c - QPointF(r, r), QSizeF(2 * r, 2 * r)));
        break;
    case Charts::PlotScatter::Triangle: {
        // Painter y grows downwards, so the apex at -1.2 r is above the centre and the base at
        // +0.8 r is below it.
        const QPointF corners[] = {c + QPointF(0, -1.2 * r), c + QPointF(1.1 * r, 0.8 * r), c + QPointF(-1.1 * r, 0.8 * r)};
        painter.drawPolygon(corners, 3);
        break;
    }
    case Charts::PlotScatter::Diamond: {
        const QPointF corners[] = {c + QPointF(0, -1.3 * r), c + QPointF(1.3 * r, 0), c + QPointF(0, 1.3 * r),
                                   c + QPointF(-1.3 * r, 0)};
        painter.drawPolygon(corners, 4);
        break;
    }
    // A cross has no fill: a 2 px pen in the entry's own colour replaces the dark outline.
    case Charts::PlotScatter::Cross:
        painter.setPen(QPen(colour, 2));
        painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        break;
    }
}

// Colours for groups: blue, red and green first, black last.
QColor groupColour(int index)
{
    // Fifteen palette numbers, so the index wraps: group 15 gets the same colour as group 0, and
    // group 16 the same as group 1.
    static const int order[] = {3, 1, 2, 11, 7, 6, 8, 4, 10, 14, 5, 9, 12, 13, 0};
    return Charts::palette(order[index % 15]);
}

// The viridis ramp (perceptually even, readable in grey and by most colour
// blind readers), t in [0, 1].
QColor ramp(double t)
{
    static const QColor stops[] = {QColor(0x44, 0x01, 0x54), QColor(0x3b, 0x52, 0x8b), QColor(0x21, 0x91, 0x8c),
                                   QColor(0x5e, 0xc9, 0x62), QColor(0xfd, 0xe7, 0x25)};
    // A non-finite t counts as 0; scaling by 4 gives four segments between the five stops.
    // Example: t = 0.6 gives 2.4, so i = 2 and f = 0.4, 40 % of the way from the third stop to the
    // fourth. For t = 1, i is capped at 3 and f = 1 gives exactly the last stop.
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * 4;
    const int i = std::min(3, int(t));
    const double f = t - i;
    const QColor &a = stops[i], &b = stops[i + 1];
    return QColor::fromRgbF(a.redF() + f * (b.redF() - a.redF()), a.greenF() + f * (b.greenF() - a.greenF()),
                            a.blueF() + f * (b.blueF() - a.blueF()));
}

// The pixel size is truncated to a whole number; every text in the picture goes through this, so
// layout and drawing measure the same fonts.
QFont font(double pixels, bool bold = false)
{
    QFont f;
    f.setPixelSize(int(pixels));
    f.setBold(bold);
    return f;
}

QString numberText(double value)
{
    // Four significant digits; the 'g' format turns to exponent form for very large or very small
    // values.
    return QString::number(value, 'g', 4);
}

// About count round values (1, 2 or 5 times a power of ten apart) within
// [min, max], for a colour bar.
QVector<double> niceTicks(double min, double max, int count)
{
    // An empty, inverted or NaN range gets the single tick min, which paint draws midway up the
    // bar.
    if (!(max > min))
        return {min};
    NumberGeneratorNice generator;
    generator.setRangeStart(min);
    generator.setRangeEnd(max);
    generator.setRequestedCount(quint64(count));
    generator.generate();
    QVector<double> inside;
    // Generated values may land a hair outside [min, max] through rounding; the slack of a
    // billionth of the span keeps them. A value that close to zero is written as exactly 0, so its
    // tick reads "0" and not a tiny exponent.
    const double slack = (max - min) * 1e-9;
    for (double value : generator.values()) {
        if (value >= min - slack && value <= max + slack)
            inside.append(std::abs(value) < slack ? 0.0 : value);
    }
    return inside;
}

// Where each label goes: beside its point, on the side where the plot has
// room (else the other side), then moved up or down, the least it takes,
// until it covers no label placed before it and no labelled point (labels
// are placed from the top down). A label with no such place within three
// lines gets an empty rectangle: it is left out, and the picture says so.
QVector<QRectF> placeLabels(const QVector<Label> &labels, const Charts::Axis *x, const Charts::Axis *y,
                            const QRectF &area)
{
    // The same 11 px font that layOut gives the label text items, so these rectangles match the
    // drawn text.
    const QFontMetricsF metrics(font(11));
    QVector<QRectF> natural;
    for (const Label &label : labels) {
        const double px = x->valueToPixel(label.at.x()), py = y->valueToPixel(label.at.y());
        const double width = metrics.horizontalAdvance(label.text) + 2, height = metrics.height();
        // The natural side is 5 px right of the point, unless the label would pass the plot area's
        // right edge; then it goes 5 px left of the point.
        const double left = px + 5 + width > area.right() ? px - 5 - width : px + 5;
        // Centred vertically on the point, one pixel higher.
        natural.append(QRectF(left, py - height / 2 - 1, width, height));
    }
    QVector<int> order(labels.size());
    std::iota(order.begin(), order.end(), 0);
    // Placing from the top down means each label only has to avoid the labels above it that are
    // already placed. The sort is stable, so labels with equal tops keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return natural.at(a).top() < natural.at(b).top(); });
    QVector<QRectF> placed(labels.size());
    // A label may cover neither another label nor a labelled point's marker.
    QVector<QRectF> taken;
    for (const Label &label : labels) {
        const QPointF point(x->valueToPixel(label.at.x()), y->valueToPixel(label.at.y()));
        taken.append(QRectF(point - QPointF(4.5, 4.5), QSizeF(9, 9)));
    }
    for (int i : qAsConst(order)) {
        const QRectF start = natural.at(i);
        const double px = x->valueToPixel(labels.at(i).at.x());
        // The other side of the point, when that side fits in the picture.
        const double otherLeft = start.left() > px ? px - 5 - start.width() : px + 5;
        const bool otherFits = otherLeft >= area.left() && otherLeft + start.width() <= area.right();
        // Within three lines of its point, or not at all: a label pushed
        // further off, on a long leader, names nothing a reader can find.
        QRectF best;
        bool found = false;
        // Twenty-five steps cover shifts of 0, +1, -1, ... up to +12 (step 23) and -12 (step 24)
        // quarter lines, which is three full lines either way. A positive shift moves the label
        // down the picture.
        for (int step = 0; step <= 24 && !found; ++step) {
            // 0, +1, -1, +2, -2, ... rows of a quarter of a line, on the
            // natural side first.
            const double shift = (step % 2 ? 1 : -1) * ((step + 1) / 2) * start.height() / 4;
            // At each shift the natural side is tried before the other one, so the other side at
            // no shift beats the natural side a quarter line off.
            for (int side = 0; side < (otherFits ? 2 : 1) && !found; ++side) {
                QRectF candidate = start.translated(0, shift);
                if (side == 1)
                    candidate.moveLeft(otherLeft);
                // A candidate may stick out of the plot area by at most one line height above or
                // below; one that reaches further is skipped.
                if (candidate.top() < area.top() - start.height() || candidate.bottom() > area.bottom() + start.height())
                    continue;
                const bool free = std::none_of(taken.begin(), taken.end(),
                                               [&](const QRectF &other) { return other.intersects(candidate); });
                if (free) {
                    best = candidate;
                    found = true;
                }
            }
        }
        // A label with no free place keeps a default QRectF, which isNull reports; layOut counts
        // those as left out and draws nothing for them.
        placed[i] = best;
        if (found)
            taken.append(best);
    }
    return placed;
}

} // namespace

// Everything a Picture draws: a chart view filled by one plot function, optionally a lower panel,
// the title lines, a legend or colour bar and point labels. paint lays this out for the size asked
// and then draws it. The mutable members cache that layout, because paint is const.
struct Picture::Content
{
    // Created with the content; the plot functions add their lines and scatters through chart()
    // before the Picture is returned.
    std::unique_ptr<Charts::ChartView> view = std::make_unique<Charts::ChartView>();
    QString title;
    QString subtitle;
    QString legendTitle;
    QVector<LegendEntry> legend;
    // Classes not listed in the legend; paint adds an "and N more" row when this is above zero.
    int legendLeftOut = 0;
    // When set, the panel shows this ramp first, and the legend entries, if any, go in a box under
    // it.
    std::optional<ColourBar> bar;
    // Points to name, placed in layOut against the upper chart's axes; those that fit nowhere are
    // counted in labelsLeftOut.
    QVector<Label> labels;
    // Runs after the axes are fitted (fixed ranges).
    std::function<void(Charts::Chart *)> adjust;
    // A second plot under the first, on the same x axis and sharing its
    // legend (made by addLowerPanel); labels are the upper plot's.
    std::unique_ptr<Charts::ChartView> lowerView;
    std::function<void(Charts::Chart *)> lowerAdjust;

    Charts::Chart *chart() const { return view->chart(); }
    // Makes a new lower view, replacing any earlier one, and returns its chart for the caller to
    // fill. layOut then splits the chart area in two.
    Charts::Chart *addLowerPanel()
    {
        lowerView = std::make_unique<Charts::ChartView>();
        return lowerView->chart();
    }

    // The size the cached layout was made for; prepare does nothing when asked for the same size
    // again, so repeated paints at one size lay out once.
    mutable QSize preparedFor;
    mutable int labelsLeftOut = 0;
    mutable bool noteLine = false; // the subtitle's line is kept for the note
    mutable QRectF chartRect;
    mutable QRectF lowerRect;
    // Label and leader items added to the view's scene; layOut deletes them and builds them again
    // on each run, so they never pile up.
    mutable QList<QGraphicsSimpleTextItem *> labelItems;
    mutable QList<QGraphicsLineItem *> leaderItems;

    double panelWidth() const;
    QString shownSubtitle() const;
    void prepare(const QSize &size) const;
    void layOut(const QSize &size) const;
    void paint(QPainter &painter, const QSize &size) const;
};

// The side panel's width: 0 when there is neither a legend nor a bar, so the chart takes the full
// width. It is the widest of the bold title plus 16, each entry's text plus 40 (sample and
// margins) and a tick text sample plus 30, then 32 more, clamped to 110..300 px. Example: a widest
// entry of 150 px gives 190, then 222.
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

// Adds the left-out labels note after the subtitle. Example: subtitle "s" with 3 of 10 labels left
// out reads "s; 3 of 10 labels are left out: they would cover others".
QString Picture::Content::shownSubtitle() const
{
    if (labelsLeftOut == 0)
        return subtitle;
    const QString note = labelsLeftOut == 1
        ? QStringLiteral("1 label is left out: it would cover others")
        : QStringLiteral("%1 of %2 labels are left out: they would cover others").arg(labelsLeftOut).arg(labels.size());
    return subtitle.isEmpty() ? note : subtitle + QStringLiteral("; ") + note;
}

// Lays out at most twice per new size: once, and again when the left-out note needs a line of its
// own.
void Picture::Content::prepare(const QSize &size) const
{
    if (preparedFor == size)
        return;
    preparedFor = size;
    noteLine = false;
    layOut(size);
    // Only a titled picture with no subtitle needs this: with a subtitle the line is already
    // reserved, and paint draws no subtitle line at all without a title. The second pass counts
    // the labels again in the smaller chart.
    if (labelsLeftOut > 0 && !title.isEmpty() && subtitle.isEmpty()) {
        // The note takes the subtitle's line, which moves the chart: place
        // the labels again in the chart as it will be drawn.
        noteLine = true;
        layOut(size);
    }
}

void Picture::Content::layOut(const QSize &size) const
{
    labelsLeftOut = 0;
    // The chart's top edge: 6 px with no title, 36 px for a title line, 56 px for a title and a
    // subtitle or note line.
    const double top = title.isEmpty() ? 6 : (subtitle.isEmpty() && !noteLine ? 36 : 56);
    const double panel = panelWidth();
    // The chart gets the full width left of the side panel and the height below the title lines.
    chartRect = QRectF(0, top, size.width() - panel, size.height() - top);
    if (lowerView) {
        // The upper plot gets the floor of half the height and the lower one the rest. Example:
        // 455 px gives 227 and 228.
        const double upper = std::floor(chartRect.height() / 2);
        lowerRect = QRectF(0, top + upper, chartRect.width(), chartRect.height() - upper);
        chartRect.setHeight(upper);
        // Shown but never on screen, so Qt lays out the view and its scene at this size;
        // processEvents lets the resize and show take effect before the chart's geometry is set
        // and read.
        lowerView->setAttribute(Qt::WA_DontShowOnScreen);
        lowerView->resize(lowerRect.size().toSize());
        lowerView->show();
        QCoreApplication::processEvents();
        Charts::Chart *lower = lowerView->chart();
        lower->setGeometry(QRectF(QPointF(0, 0), lowerRect.size()));
        // Fits all four axes to the plotted data; lowerAdjust then runs after it, so its fixed
        // ranges override the fitted ones.
        lower->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
        if (lowerAdjust)
            lowerAdjust(lower);
        lower->update();
    }
    // The upper view gets the same off-screen treatment as the lower one, at chartRect's size.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(chartRect.size().toSize());
    view->show();
    QCoreApplication::processEvents();
    Charts::Chart *c = chart();
    c->setGeometry(QRectF(QPointF(0, 0), chartRect.size()));
    // adjust must follow fitInView, or the fit would undo its ranges and log settings.
    c->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
    if (adjust)
        adjust(c);
    c->update();
    QCoreApplication::processEvents();
    // Both charts must be fitted before this, as it reads each left axis's width.
    if (lowerView) {
        // One x axis for both plots: their left axes as wide as the wider.
        Charts::Chart *lower = lowerView->chart();
        // The wider left axis sets the width of both, so both plot areas start at the same x and
        // line up under one x axis. Setting each chart's geometry to itself makes it lay out again
        // with the new minimum.
        const double wide = std::max(c->axis(Charts::LEFT)->size().width(), lower->axis(Charts::LEFT)->size().width());
        for (Charts::Chart *each : {c, lower}) {
            each->axis(Charts::LEFT)->setMinimumWidth(wide);
            each->setGeometry(each->geometry());
            each->update();
        }
        QCoreApplication::processEvents();
    }
    // Items from an earlier layout are deleted before new ones are added.
    qDeleteAll(labelItems);
    labelItems.clear();
    qDeleteAll(leaderItems);
    leaderItems.clear();
    if (!labels.isEmpty()) {
        // Labels are always positioned on the upper chart's axes, even when a lower panel exists.
        const Charts::Axis *x = c->axis(Charts::BOTTOM)->axis();
        const Charts::Axis *y = c->axis(Charts::LEFT)->axis();
        const QRectF area = c->plotRect();
        const QVector<QRectF> places = placeLabels(labels, x, y, area);
        // Unplaced labels have null rectangles; their count feeds shownSubtitle and prepare's
        // choice to make room for a note.
        labelsLeftOut = int(std::count_if(places.begin(), places.end(), [](const QRectF &r) { return r.isNull(); }));
        for (int i = 0; i < labels.size(); ++i) {
            if (places.at(i).isNull())
                continue;
            auto *item = view->scene()->addSimpleText(labels.at(i).text, font(11));
            item->setPos(places.at(i).topLeft());
            // Labels draw at z 10, above the leader lines at z 9, so a leader never crosses its
            // own text.
            item->setZValue(10);
            labelItems.append(item);
            // A label moved away from its point keeps a thin line to it.
            const QPointF point(x->valueToPixel(labels.at(i).at.x()), y->valueToPixel(labels.at(i).at.y()));
            // The leader ends at the point of the label's rectangle nearest to the data point.
            // Example: a point at (100, 50) and a rectangle from x 105 gives the end (105, 50), a
            // length of 5 px, so no line is drawn.
            const QPointF end(std::clamp(point.x(), places.at(i).left(), places.at(i).right()),
                              std::clamp(point.y(), places.at(i).top(), places.at(i).bottom()));
            // Only a label moved more than 9 px off its point gets a leader, so labels left in
            // their natural place get none.
            if (QLineF(point, end).length() > 9) {
                auto *line = view->scene()->addLine(QLineF(point, end), QPen(QColor(150, 150, 150), 0.8));
                line->setZValue(9);
                leaderItems.append(line);
            }
        }
    }
    QCoreApplication::processEvents();
}

void Picture::Content::paint(QPainter &painter, const QSize &size) const
{
    // Layout comes first: chartRect, lowerRect and the label count behind shownSubtitle all depend
    // on it.
    prepare(size);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), Qt::white);
    painter.setPen(Qt::black);
    if (!title.isEmpty()) {
        painter.setFont(font(17, true));
        // The title sits centred in a 26 px band 6 px from the top, shortened in the middle when
        // too wide for the picture.
        painter.drawText(QRectF(10, 6, size.width() - 20, 26), Qt::AlignCenter,
                         QFontMetricsF(font(17, true)).elidedText(title, Qt::ElideMiddle, size.width() - 20));
        // The subtitle, including any left-out note, is drawn only under a title.
        if (!shownSubtitle().isEmpty()) {
            painter.setFont(font(13));
            painter.drawText(QRectF(10, 32, size.width() - 20, 20), Qt::AlignCenter, shownSubtitle());
        }
    }
    // Each scene is rendered from its own origin into the rectangle layOut gave it.
    view->scene()->render(&painter, chartRect, QRectF(QPointF(0, 0), chartRect.size()));
    if (lowerView)
        lowerView->scene()->render(&painter, lowerRect, QRectF(QPointF(0, 0), lowerRect.size()));

    const double panel = panelWidth();
    if (panel <= 0)
        return;
    // The panel's content starts 4 px inside its left edge and is 16 px narrower than the panel.
    const double left = size.width() - panel + 4;
    const double width = panel - 16;
    const QFontMetricsF metrics(font(13));
    double below = chartRect.top() + 12; // where a legend box may start
    if (bar) {
        // A vertical ramp, the largest value at the top, its ticks at nice
        // numbers.
        const double barTop = chartRect.top() + 40, barHeight = std::max(60.0, chartRect.height() * 0.45);
        painter.setFont(font(13, true));
        painter.drawText(QRectF(left, barTop - 30, width, 22), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font(13, true)).elidedText(bar->title, Qt::ElideRight, width));
        // The gradient runs from the bar's bottom (t = 0) to its top (t = 1), so the largest value
        // is at the top; nine stops sample the ramp.
        QLinearGradient gradient(0, barTop + barHeight, 0, barTop);
        for (int i = 0; i <= 8; ++i)
            gradient.setColorAt(i / 8.0, ramp(i / 8.0));
        const QRectF strip(left + 2, barTop, 18, barHeight);
        painter.fillRect(strip, gradient);
        painter.setPen(QPen(Qt::black, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(strip);
        painter.setFont(font(13));
        const double span = bar->max - bar->min;
        for (double value : niceTicks(bar->min, bar->max, 5)) {
            // Maps a tick from min at the bottom to max at the top. Example: min 0, max 10 and
            // value 5 give the bar's middle. With a zero span every tick goes to the middle.
            const double y = barTop + barHeight * (1 - (span > 0 ? (value - bar->min) / span : 0.5));
            painter.drawLine(QPointF(strip.right(), y), QPointF(strip.right() + 4, y));
            painter.drawText(QRectF(strip.right() + 8, y - 9, width - 30, 18), Qt::AlignLeft | Qt::AlignVCenter,
                             numberText(value));
        }
        // Anything drawn below the bar starts 14 px under it.
        below = barTop + barHeight + 14;
        // A grey dot like the missing markers, with its text, one row below the bar.
        if (bar->someMissing) {
            const double y = below + 8;
            painter.setBrush(Grey);
            painter.setPen(QPen(Grey.darker(150), 1));
            painter.drawEllipse(QPointF(strip.center().x(), y), 5, 5);
            painter.setPen(Qt::black);
            painter.drawText(QRectF(strip.right() + 8, y - 9, width - 30, 18), Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("no value"));
            below += 24;
        }
        // With only a bar there is no legend box to draw.
        if (legend.isEmpty())
            return;
    }
    // A framed legend box at the top of the panel, or under the colour bar.
    const double rowHeight = 20;
    // A bar already shows its title above it, so the box is titled only when there is no bar.
    const bool titled = !legendTitle.isEmpty() && !bar;
    // One row per entry, one for "and N more" and one for the title, 20 px each plus 12 px of
    // margin. Example: 5 entries, 3 left out and a title give 7 rows, a box 152 px high.
    const int rows = legend.size() + (legendLeftOut > 0 ? 1 : 0) + (titled ? 1 : 0);
    const QRectF box(left, below, width, rows * rowHeight + 12);
    painter.setPen(QPen(QColor(120, 120, 120), 1));
    painter.setBrush(Qt::white);
    painter.drawRect(box);
    double y = box.top() + 6;
    if (titled) {
        painter.setPen(Qt::black);
        painter.setFont(font(13, true));
        painter.drawText(QRectF(box.left() + 8, y, width - 16, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font(13, true)).elidedText(legendTitle, Qt::ElideRight, width - 16));
        y += rowHeight;
    }
    painter.setFont(font(13));
    for (const LegendEntry &entry : legend) {
        const double middle = y + rowHeight / 2;
        // A line sample spans 18 px from 8 px in; a marker is centred 17 px in with radius 5; the
        // text starts 32 px in for either kind.
        if (entry.line) {
            painter.setPen(QPen(entry.color, 2.5, entry.style));
            painter.drawLine(QPointF(box.left() + 8, middle), QPointF(box.left() + 26, middle));
        } else {
            drawMarker(painter, entry.marker, entry.color, QPointF(box.left() + 17, middle), 5);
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

// Defined here, where Content is a complete type, since std::unique_ptr needs that to destroy or
// move-assign what it owns.
Picture::Picture() = default;
Picture::~Picture() = default;
Picture::Picture(Picture &&) noexcept = default;
Picture &Picture::operator=(Picture &&) noexcept = default;
// Each plot function builds a Content and hands it over here.
Picture::Picture(std::unique_ptr<Content> content)
    : m_content(std::move(content))
{
}

QImage Picture::image(const Style &style) const
{
    // Layout works in 96-dpi units and the painter is scaled up. Example: 800 × 600 at 192 dpi
    // makes a 1600 × 1200 pixel image painted at scale 2.
    const double scale = style.dpi / 96.0;
    QImage image(QSize(int(std::lround(style.size.width() * scale)), int(std::lround(style.size.height() * scale))),
                 QImage::Format_ARGB32_Premultiplied);
    // A size too large or empty gives a null image, returned unpainted.
    if (image.isNull())
        return image;
    QPainter painter(&image);
    painter.scale(scale, scale);
    m_content->paint(painter, style.size);
    return image;
}

// Unlike image, a null image here is reported through OutputFile::fail.
void Picture::writePng(const QString &file, const QString &shownName, const Style &style) const
{
    const double scale = style.dpi / 96.0;
    QImage image(QSize(int(std::lround(style.size.width() * scale)), int(std::lround(style.size.height() * scale))),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        OutputFile::fail(shownName, QStringLiteral("a picture of that size can not be made"));
    // Records the resolution in the PNG: dpi divided by 0.0254 m per inch, so 300 dpi gives 11811
    // dots per metre.
    image.setDotsPerMeterX(int(std::lround(style.dpi / 0.0254)));
    image.setDotsPerMeterY(int(std::lround(style.dpi / 0.0254)));
    {
        QPainter painter(&image);
        painter.scale(scale, scale);
        m_content->paint(painter, style.size);
    }
    // The picture is painted and encoded into a buffer before the OutputFile is created.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        OutputFile::fail(shownName, QStringLiteral("the picture can not be encoded"));
    OutputFile out(file, shownName);
    out.write(png);
    out.close();
}

// SVG is drawn in the same 96-dpi units as the layout, so no scaling is applied; the size and view
// box are both the style's size.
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

// Sets the x title on the bottom axis and the y title on the left one.
void titles(Charts::Chart *chart, const QString &x, const QString &y)
{
    chart->axis(Charts::BOTTOM)->axis()->setTitle(x);
    chart->axis(Charts::LEFT)->axis()->setTitle(y);
}

// Reads the "variance" value kept in the metadata of loadings row component, counted from 0; the
// titles show it as a percentage.
double variance(const Matrix &loadings, int component)
{
    return loadings->metadataValue(component, QStringLiteral("variance")).toDouble();
}

// A column's values as classes, when they are classes: text, or numbers
// that are few whole values (years, batch codes). The classes in order:
// numbers by value, text as people sort it (numbers within it by value).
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
        // numeric stays true only while every non-empty text parses to a finite number, so a
        // single word makes the whole column text classes.
        numeric = numeric && ok && std::isfinite(value);
        whole = whole && ok && std::isfinite(value) && value == std::floor(value);
    }
    if (!any)
        return std::nullopt;
    if (numeric && !(whole && distinct.size() <= MaxWholeNumberClasses))
        return std::nullopt;
    // A column mixing numbers and words, such as "1" and "x", is sorted as text.
    QStringList classes(distinct.begin(), distinct.end());
    if (numeric) {
        std::sort(classes.begin(), classes.end(),
                  [](const QString &a, const QString &b) { return a.toDouble() < b.toDouble(); });
    } else {
        // The C locale makes the order the same whatever the user's locale; numeric mode compares
        // digit runs by value.
        QCollator collator(QLocale::c());
        collator.setNumericMode(true);
        std::sort(classes.begin(), classes.end(),
                  [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    }
    return classes;
}

// Trimmed display texts of the first rows rows, so " A" and "A" are one class and a blank cell
// counts as empty, that is, missing.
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
    int next = 0;
    for (const QString &name : classes) {
        if (numbers.contains(name))
            continue;
        while (taken.contains(next))
            ++next;
        numbers.insert(name, next);
        taken.insert(next);
    }
    return numbers;
}

// The colour of each of the first rows rows of dataset by the metadata
// column, with the legend (classes) or colour bar (numbers) that explains it.
// Classes take their colours from their order (or from known, a model's
// assignment), never from the order they appear in.
QVector<QColor> colourRows(Picture::Content &content, const Matrix &dataset, const QString &column, quint64 rows,
                           const QVariantMap &known = {})
{
    const MetadataTable &table = dataset->metadata();
    const int index = table.keys().indexOf(column);
    // An unknown column is an input error naming every column there is.
    if (index < 0)
        throw InputError(QStringLiteral("--color-by \"%1\": there is no metadata column of that name (there are: %2)")
                             .arg(column, table.keys().join(QStringLiteral(", ")))
                             .toStdString());
    const QVector<QString> texts = columnTexts(dataset, index, dataset->samples());
    const std::optional<QStringList> classes = classesOf(texts);
    QVector<QColor> colours;
    if (!classes) {
        // A ramp over the values of all the spectra, drawn or not.
        ColourBar bar;
        bar.title = column;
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
        // With a single value, or none, the span is 1 so the division stays finite; every value
        // then maps to the ramp's start.
        const double span = bar.max > bar.min ? bar.max - bar.min : 1.0;
        for (quint64 r = 0; r < rows; ++r) {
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
    // The class path: colours by palette number, so a class's colour does not depend on the order
    // the rows come in.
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
        // Counts only the drawn rows, which decides which classes the legend lists.
        counts[text] += 1;
        colours.append(groupColour(numbers.value(text)));
    }
    content.legendTitle = column;
    int listed = 0;
    // Listed in class order, only classes present among the drawn rows, each with its count, such
    // as "A (12)"; only the first MaxLegendEntries get entries.
    for (const QString &name : *classes) {
        if (!counts.contains(name))
            continue;
        if (listed++ < MaxLegendEntries)
            content.legend.append({groupColour(numbers.value(name)), QStringLiteral("%1 (%2)").arg(name).arg(counts.value(name)), false});
    }
    // The "no value" entry is added even past the limit, with the count of empty texts among the
    // drawn rows.
    if (someMissing)
        content.legend.append({Grey, QStringLiteral("no value (%1)").arg(std::count(texts.begin(), texts.begin() + int(rows), QString())), false});
    // Example: 26 classes present give 20 entries and 6 left out.
    content.legendLeftOut = std::max(0, listed - MaxLegendEntries);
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

// One value per sample; a missing column gives zeros, and a cell that does not convert to a number
// gives QVariant's 0.
QVector<double> metadataValues(const Matrix &dataset, const QString &name)
{
    QVector<double> values;
    const int column = dataset->metadata().keys().indexOf(name);
    for (quint64 r = 0; r < dataset->samples(); ++r)
        values.append(column < 0 ? 0.0 : dataset->metadata().cell(int(r), column).toDouble());
    return values;
}

// No column asked means no labels. Otherwise point r is named by row r's display text, for as many
// rows as there are points.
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

// "cm-1" gives "Wavenumber (cm-1)", "nm" gives "Wavelength (nm)" and no unit gives "Wavelength".
QString unitOf(const Matrix &dataset)
{
    const QString unit = dataset->header().value(QStringLiteral("wavelength_unit")).toString();
    if (unit == QLatin1String("cm-1"))
        return QStringLiteral("Wavenumber (cm-1)");
    if (unit.isEmpty())
        return QStringLiteral("Wavelength");
    return QStringLiteral("Wavelength (%1)").arg(unit);
}

// The chain comes from "preprocessed_by", else from "preprocessing"'s "chain"; no chain gives
// plain "Intensity".
QString intensityTitle(const Matrix &dataset)
{
    QString chain = dataset->header().value(QStringLiteral("preprocessed_by")).toString();
    if (chain.isEmpty())
        chain = dataset->header().value(QStringLiteral("preprocessing")).toMap().value(QStringLiteral("chain")).toString();
    if (chain.isEmpty())
        return QStringLiteral("Intensity");
    // What the last step that changes the units makes of them.
    const QStringList steps = chain.split(QLatin1Char(','));
    // Walks the steps from the last. Example: "snv,sg:11:2:1" has a last step of four fields with
    // order 1, giving "1st derivative (SG 11/2)". An sg step of order 0 is passed over; with no
    // derivative step the whole chain is shown, as "Intensity (snv)".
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

// Draws at most maxSpectra spectra, and at least one even when maxSpectra is 0 or negative; the
// subtitle says how many of all were drawn.
Picture spectra(const Matrix &dataset, const QString &title, const Marking &marking, const Style &, int maxSpectra)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    const quint64 count = std::min<quint64>(dataset->samples(), quint64(std::max(1, maxSpectra)));
    content->title = title;
    if (count < dataset->samples())
        content->subtitle = QStringLiteral("the first %1 of %2 spectra").arg(count).arg(dataset->samples());
    titles(chart, unitOf(dataset), intensityTitle(dataset));
    QVector<QColor> colours;
    if (!marking.colorBy.isEmpty()) {
        // The class legend shows line samples here, since each spectrum is a line.
        colours = colourRows(*content, dataset, marking.colorBy, count,
                             marking.classColours.value(marking.colorBy).toMap());
        for (LegendEntry &entry : content->legend)
            entry.line = true;
    } else {
        // Without a column each spectrum gets its own palette colour, and names are listed only up
        // to 12 spectra, where a legend of names is still readable.
        for (quint64 r = 0; r < count; ++r)
            colours.append(Charts::palette(int(r)));
        if (count <= 12) {
            const int id = DiagnosticsReport::idColumn(dataset);
            for (quint64 r = 0; r < count; ++r)
                content->legend.append({colours.at(int(r)), SpectrumNames::of(dataset, r, id), true});
        }
    }
    const quint64 d = dataset->wavelengths();
    const float *calibration = dataset->calibration();
    // No calibration axis means no lines at all.
    for (quint64 r = 0; r < count && calibration; ++r) {
        QVector<QPointF> points;
        const ScopedMapping row(dataset, 0, r);
        for (quint64 i = 0; i < d; ++i) {
            // Non-finite intensities are left out of the line's points.
            if (std::isfinite(row[i]))
                points.append(QPointF(calibration[i], row[i]));
        }
        Charts::PlotLine *line = chart->createPlotLine();
        line->setColor(colours.at(int(r)));
        line->setPoints(points);
    }
    return Picture(std::move(content));
}

namespace {

// The scores of every spectrum of dataset on component (from 1): its
// column when it has one, else the projection of its spectra on the model's
// loading minus the component's "mean", as Predict PCA computes them.
QVector<double> scoresOf(const Matrix &dataset, const Matrix &loadings, int component)
{
    QVector<double> values;
    const int column = dataset->metadata().keys().indexOf(QStringLiteral("PC%1_score").arg(component));
    if (column >= 0) {
        for (quint64 r = 0; r < dataset->samples(); ++r)
            values.append(dataset->metadata().cell(int(r), column).toDouble());
        return values;
    }
    const quint64 d = dataset->wavelengths();
    if (quint64(component) > loadings->samples() || loadings->wavelengths() != d)
        throw InputError(QStringLiteral("--pcs: the model has no component %1 on these spectra' wavelengths")
                             .arg(component)
                             .toStdString());
    std::vector<double> loading(d);
    {
        const ScopedMapping row(loadings, 0, quint64(component - 1));
        // The loading is copied into doubles before its mapping ends, since it is reused for every
        // spectrum.
        std::copy(row.data(), row.data() + d, loading.begin());
    }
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

} // namespace

// x and y are both scored the same way; each axis title shows its component's variance, as "PC1
// (45.3 %)".
Picture scores(const Matrix &scored, const Matrix &loadings, const QString &title, QPair<int, int> pcs,
               const Marking &marking, const Style &, const PcaDiagnostics::Limits *limits, bool newSpectra,
               const QVariantMap &background)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QString xName = QStringLiteral("PC%1").arg(pcs.first), yName = QStringLiteral("PC%1").arg(pcs.second);
    const QVector<double> xs = scoresOf(scored, loadings, pcs.first), ys = scoresOf(scored, loadings, pcs.second);
    titles(chart, QStringLiteral("%1 (%2 %)").arg(xName).arg(variance(loadings, pcs.first - 1), 0, 'f', 1),
           QStringLiteral("%1 (%2 %)").arg(yName).arg(variance(loadings, pcs.second - 1), 0, 'f', 1));

    // Training scores keyed by component name, drawn first in grey beneath the spectra, only when
    // both lists are non-empty and of equal length.
    const QVariantList backgroundX = background.value(xName).toList(), backgroundY = background.value(yName).toList();
    const bool withBackground = !backgroundX.isEmpty() && backgroundX.size() == backgroundY.size();
    if (withBackground) {
        QVector<QPointF> points;
        for (int i = 0; i < backgroundX.size(); ++i)
            points.append(QPointF(backgroundX.at(i).toDouble(), backgroundY.at(i).toDouble()));
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(Grey);
        scatter->setPoints(points);
    }

    QVector<QPointF> points;
    for (int r = 0; r < xs.size(); ++r)
        points.append(QPointF(xs.at(r), ys.at(r)));
    QVector<QColor> colours;
    if (!marking.colorBy.isEmpty())
        colours = colourRows(*content, scored, marking.colorBy, scored->samples(),
                             marking.classColours.value(marking.colorBy).toMap());
    else
        colours.fill(groupColour(0), points.size());
    addPoints(chart, points, colours);
    content->labels = labelsOf(scored, marking.label, points);

    // What the legend lists besides the classes: the training spectra beneath
    // predicted ones, and the T2 ellipse, whatever colours the points.
    if (withBackground) {
        const QString these = newSpectra ? QStringLiteral("new spectra") : QStringLiteral("spectra");
        if (marking.colorBy.isEmpty())
            content->legend.prepend({groupColour(0), these, false});
        content->legend.prepend({Grey, QStringLiteral("training spectra"), false});
    }
    const int x = pcs.first - 1, y = pcs.second - 1;
    // Both components must be within the limits' component count, so both variances exist, and at
    // least one level is needed.
    if (limits && limits->components > std::max(x, y) && !limits->levels.isEmpty()) {
        // Hotelling's ellipse of these two components at the first level.
        const double t2 = PcaDiagnostics::t2Limit(2, limits->samples, limits->levels.first(), newSpectra);
        // Semi-axes are the square roots of the limit times each component's variance. Example: a
        // T2 limit of 6 with variances 4 and 1 gives about 4.90 and 2.45. The ellipse is centred
        // at the origin.
        const double a = std::sqrt(t2 * limits->variances[size_t(x)]), b = std::sqrt(t2 * limits->variances[size_t(y)]);
        QVector<QPointF> ellipse;
        // 181 points; the first and last coincide at angle 0 and 2π, so the line closes.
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

namespace {

// Flagged spectra's names beside their points, at most 40 of them, the worst
// first.
void labelFlagged(Picture::Content &content, const Matrix &judged, const QVector<QPointF> &points,
                  const QVector<int> &flagged, const QVector<double> &badness)
{
    QVector<int> order = flagged;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return badness.at(a) > badness.at(b); });
    const int id = DiagnosticsReport::idColumn(judged);
    for (int i = 0; i < order.size() && i < 40; ++i)
        content.labels.append({points.at(order.at(i)), SpectrumNames::of(judged, quint64(order.at(i)), id)});
}

// Whether values (the positive ones) span more than two decades.
bool spansDecades(const QVector<double> &values)
{
    double low = std::numeric_limits<double>::max(), high = 0;
    for (double value : values) {
        if (value > 0) {
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    return high > 0 && high / low > 100;
}

// log10 of values, what is not positive put at floor.
QVector<double> logarithms(const QVector<double> &values, double floor)
{
    QVector<double> out;
    for (double value : values)
        out.append(std::log10(value > 0 ? value : floor));
    return out;
}

// 1 when there is no positive value, so the halved floor callers take is still a valid log
// argument.
double smallestPositive(const QVector<double> &values)
{
    double low = std::numeric_limits<double>::max();
    for (double value : values) {
        if (value > 0)
            low = std::min(low, value);
    }
    return low == std::numeric_limits<double>::max() ? 1 : low;
}

// The same three markers mark regular, extreme and outlier spectra in every picture here.
const Charts::PlotScatter::Marker RegularMarker = Charts::PlotScatter::Circle;
const Charts::PlotScatter::Marker ExtremeMarker = Charts::PlotScatter::Triangle;
const Charts::PlotScatter::Marker OutlierMarker = Charts::PlotScatter::Square;
// The flagged spectra a contributions picture draws, the worst first.
constexpr int MaxContributionSpectra = 12;

// The boundaries of the acceptance plot: q/q0 = (c - N_h h/h0) / N_q for
// the extreme (dashed) and outlier limits, from h = 0 to where it reaches
// q = 0; without residual, the line h/h0 = c / N_h.
void acceptanceBoundaries(Charts::Chart *chart, const PcaDiagnostics::Limits &limits, bool residual,
                          const QColor &extremeColour, const QColor &outlierColour)
{
    auto boundary = [&](double c, const QColor &colour, Qt::PenStyle style) {
        QVector<QPointF> line;
        const double hEnd = c / limits.nh; // h/h0 where the boundary meets q = 0
        if (!residual) {
            const double x = std::log1p(hEnd);
            line = {QPointF(x, 0), QPointF(x, 1)};
        } else {
            for (int i = 0; i <= 200; ++i) {
                const double hh = hEnd * i / 200;
                // Rounding at the end of the line could give a q just below zero; it is kept at 0.
                const double qq = std::max(0.0, (c - limits.nh * hh) / limits.nq);
                line.append(QPointF(std::log1p(hh), std::log1p(qq)));
            }
        }
        Charts::PlotLine *plot = chart->createPlotLine();
        plot->setColor(colour);
        plot->setStyle(style);
        plot->setPoints(line);
    };
    // The first extreme level's value, 0 when there is none.
    boundary(limits.extreme.value(0), extremeColour, Qt::DashLine);
    boundary(limits.outlier, outlierColour, Qt::SolidLine);
}

// The data-driven acceptance plot (DD-SIMCA): log(1 + h/h0) against
// log(1 + q/q0), with the boundaries N_h h/h0 + N_q q/q0 = c of the extreme
// and the outlier limits, and the three classes of spectra.
Picture acceptance(const Matrix &judged, const PcaDiagnostics::Limits &limits, const QString &title)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QVector<double> t2 = metadataValues(judged, QStringLiteral("T2")), q = metadataValues(judged, QStringLiteral("Q"));
    // Without a residual, or with q0 or N_q of 0, every point sits at y 0 and no q is divided.
    const bool residual = limits.residual && limits.q0 > 0 && limits.nq > 0;
    titles(chart, QStringLiteral("log(1 + h/h0)"),
           residual ? QStringLiteral("log(1 + q/q0)") : QStringLiteral("log(1 + q/q0) (the model leaves no residual)"));
    const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
    QVector<QPointF> points;
    QVector<int> flagged;
    QVector<double> badness;
    QVector<QPointF> regular, extreme, outlier;
    for (int r = 0; r < t2.size(); ++r) {
        // h is T2 divided by one less than the model's sample count; h/h0 then places the point.
        const double h = t2.at(r) / (limits.samples - 1);
        const double x = std::log1p(h / limits.h0), y = residual ? std::log1p(q.at(r) / limits.q0) : 0.0;
        points.append(QPointF(x, y));
        // The same sum N_h h/h0 + N_q q/q0 the boundaries compare with c, so the spectra furthest
        // past the limits are named first.
        badness.append(limits.nh * h / limits.h0 + (residual ? limits.nq * q.at(r) / limits.q0 : 0.0));
        const QString flag = judged->metadata().cell(r, flagColumn).toString();
        if (flag == QLatin1String("outlier"))
            outlier.append(points.last());
        else if (flag == QLatin1String("extreme"))
            extreme.append(points.last());
        else
            regular.append(points.last());
        // Only extreme and outlier spectra are labelled.
        if (flag == QLatin1String("outlier") || flag == QLatin1String("extreme"))
            flagged.append(r);
    }
    const QColor regularColour = groupColour(0), extremeColour = QColor(0xe6, 0x9f, 0x00), outlierColour = groupColour(1);
    // All three scatters are created even when empty; regular points are drawn at size 6, flagged
    // ones at 8.
    for (const auto &[set, colour, marker] :
         {std::make_tuple(regular, regularColour, RegularMarker), std::make_tuple(extreme, extremeColour, ExtremeMarker),
          std::make_tuple(outlier, outlierColour, OutlierMarker)}) {
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(colour);
        scatter->setMarker(marker);
        scatter->setMarkerSize(marker == RegularMarker ? 6 : 8);
        scatter->setPoints(set);
    }
    acceptanceBoundaries(chart, limits, residual, extremeColour, outlierColour);
    labelFlagged(*content, judged, points, flagged, badness);
    // The legend always has these five rows, with each class's count.
    content->legend = {{regularColour, QStringLiteral("regular (%1)").arg(regular.size()), false, RegularMarker},
                       {extremeColour, QStringLiteral("extreme (%1)").arg(extreme.size()), false, ExtremeMarker},
                       {outlierColour, QStringLiteral("outlier (%1)").arg(outlier.size()), false, OutlierMarker},
                       {extremeColour, QStringLiteral("extreme limit, %1 %").arg(limits.levels.value(0) * 100), true,
                        RegularMarker, Qt::DashLine},
                       {outlierColour, QStringLiteral("outlier limit"), true}};
    return Picture(std::move(content));
}

} // namespace

// Data-driven limits get the acceptance plot instead; otherwise T2 against Q with a limit line per
// level.
Picture influence(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &title,
                  const Style &)
{
    if (limits.method == PcaDiagnostics::Method::DataDriven)
        return acceptance(judged, limits, title);
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    // New spectra are judged against their own T2 limits, training spectra against the training
    // ones.
    const QVector<double> &t2Limits = newSpectra ? limits.t2New : limits.t2Training;
    const QVector<double> t2 = metadataValues(judged, QStringLiteral("T2")), q = metadataValues(judged, QStringLiteral("Q"));
    const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
    // Log axes when the values span more than two decades: a few large ones
    // would otherwise squash the rest into a corner.
    QVector<double> allT2 = t2, allQ = q;
    // The limits join the decade test, so the limit lines and the points end up on the same scale.
    allT2 += t2Limits;
    if (limits.residual)
        allQ += limits.q;
    // Q is never put on a log scale when the model leaves no residual.
    const bool logT2 = spansDecades(allT2), logQ = limits.residual && spansDecades(allQ);
    const double t2Floor = smallestPositive(allT2) / 2, qFloor = smallestPositive(allQ) / 2;
    // The values are turned into log10 here; adjust, run after fitting, sets the axes' logarithmic
    // flags to match.
    const QVector<double> xs = logT2 ? logarithms(t2, t2Floor) : t2, ys = logQ ? logarithms(q, qFloor) : q;
    titles(chart, QStringLiteral("T2"),
           limits.residual ? QStringLiteral("Q") : QStringLiteral("Q (no limit: the model leaves no residual)"));
    QVector<QPointF> regular, marked, points;
    QVector<int> flagged;
    QVector<double> badness;
    for (int r = 0; r < t2.size(); ++r) {
        const QPointF point(xs.at(r), ys.at(r));
        points.append(point);
        // How far past the first level's limits a spectrum is: the larger of T2 and Q over their
        // limits. Example: T2 12 against a limit of 6 gives 2.
        badness.append(std::max(t2.at(r) / t2Limits.value(0), limits.residual && limits.q.value(0) > 0 ? q.at(r) / limits.q.value(0) : 0.0));
        const QString flag = judged->metadata().cell(r, flagColumn).toString();
        // Any flag other than empty or "regular" counts as flagged.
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
    labelFlagged(*content, judged, points, flagged, badness);
    content->legend = {{groupColour(0), QStringLiteral("within the limits (%1)").arg(regular.size()), false},
                       {groupColour(1), QStringLiteral("flagged (%1)").arg(marked.size()), false, OutlierMarker}};

    // Every level's limits, across the whole range of the other statistic.
    double maxX = *std::max_element(xs.begin(), xs.end()), maxY = *std::max_element(ys.begin(), ys.end());
    double minX = *std::min_element(xs.begin(), xs.end()), minY = *std::min_element(ys.begin(), ys.end());
    for (int l = 0; l < limits.levels.size(); ++l) {
        const double xLimit = logT2 ? std::log10(t2Limits.at(l)) : t2Limits.at(l);
        maxX = std::max(maxX, xLimit);
        if (limits.residual)
            maxY = std::max(maxY, logQ ? std::log10(limits.q.at(l)) : limits.q.at(l));
    }
    // On linear axes the lines start at 0; on log axes at the smallest plotted value.
    const double bottom = logQ ? minY : 0, left = logT2 ? minX : 0;
    // The first level is drawn in palette(0), the rest in grey; line styles repeat every four
    // levels.
    const Qt::PenStyle styles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine};
    for (int l = 0; l < limits.levels.size(); ++l) {
        const QColor colour = l == 0 ? Charts::palette(0) : QColor(110, 110, 110);
        const double xLimit = logT2 ? std::log10(t2Limits.at(l)) : t2Limits.at(l);
        Charts::PlotLine *t2Line = chart->createPlotLine();
        t2Line->setColor(colour);
        t2Line->setStyle(styles[l % 4]);
        t2Line->setPoints({QPointF(xLimit, bottom), QPointF(xLimit, maxY)});
        if (limits.residual) {
            const double yLimit = logQ ? std::log10(limits.q.at(l)) : limits.q.at(l);
            Charts::PlotLine *qLine = chart->createPlotLine();
            qLine->setColor(colour);
            qLine->setStyle(styles[l % 4]);
            qLine->setPoints({QPointF(left, yLimit), QPointF(maxX, yLimit)});
        }
        // Example: "95 % limits (T2 6.123, Q 0.0421)"; the Q part is left out without a residual.
        content->legend.append({colour,
                                QStringLiteral("%1 % limits (T2 %2%3)")
                                    .arg(limits.levels.at(l) * 100)
                                    .arg(t2Limits.at(l), 0, 'g', 4)
                                    .arg(limits.residual ? QStringLiteral(", Q %1").arg(limits.q.at(l), 0, 'g', 4) : QString()),
                                true, RegularMarker, styles[l % 4]});
    }
    // Captured by value, since adjust runs at layout time, long after this function returns.
    content->adjust = [logT2, logQ](Charts::Chart *c) {
        c->axis(Charts::BOTTOM)->axis()->setLogarithmic(logT2);
        c->axis(Charts::LEFT)->axis()->setLogarithmic(logQ);
    };
    return Picture(std::move(content));
}

// Draws the first components rows of loadings, at least one and at most all, one coloured line
// each with its variance in the legend.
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

// The cumulative sum runs over every component, but points are kept only for the first
// ScreeComponents.
Picture scree(const Matrix &loadings, const QString &title, const Style &, int modelComponents)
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
    // Example: 40 components whose first 30 sum to 98.5 % give "10 more components (1.50 % ...)";
    // the remainder is kept from going negative.
    if (all > count)
        content->subtitle = QStringLiteral("%1 more components (%2 % of the variance together) are not shown")
                                .arg(all - count)
                                .arg(std::max(0.0, 100.0 - cumulative.last().y()), 0, 'f', 2);
    const QColor eachColour = groupColour(0), cumulativeColour = groupColour(1);
    // Each curve is drawn as a line with dots on it.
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
    // The model's size is marked only when it falls within the drawn components.
    if (modelComponents > 0 && modelComponents <= count) {
        // The size of the model the limits judge by.
        Charts::PlotLine *mark = chart->createPlotLine();
        mark->setColor(Charts::palette(0));
        mark->setStyle(Qt::DashLine);
        mark->setPoints({QPointF(modelComponents, 0), QPointF(modelComponents, 100)});
        content->legend.append({Charts::palette(0), QStringLiteral("the model: %1 components").arg(modelComponents), true,
                                Charts::PlotScatter::Circle, Qt::DashLine});
    }
    // The y axis is fixed at 0..100 %, and x runs half a component past each end so the end points
    // sit off the edges.
    content->adjust = [count](Charts::Chart *c) {
        c->axis(Charts::LEFT)->axis()->setRange(0, 100);
        c->axis(Charts::BOTTOM)->axis()->setRange(0.5, count + 0.5);
    };
    return Picture(std::move(content));
}

// Flagged spectra's Q contributions in the upper panel and T2 contributions in the lower one, one
// colour per spectrum across both panels, worst first.
Picture contributions(const Matrix &contributions, const QStringList &names, const PcaDiagnostics::Limits &limits,
                      bool newSpectra, const QString &title, const QString &unit, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *upper = content->chart();
    Charts::Chart *lower = content->addLowerPanel();
    content->title = title;
    titles(upper, unit, QStringLiteral("Q contribution (residual)"));
    titles(lower, unit, QStringLiteral("T2 contribution"));
    const quint64 d = contributions->wavelengths();
    const float *axis = contributions->calibration();
    const QVector<double> t2 = metadataValues(contributions, QStringLiteral("T2"));
    const QVector<double> q = metadataValues(contributions, QStringLiteral("Q"));
    const int flagColumn = contributions->metadata().keys().indexOf(QStringLiteral("flag"));
    // Pair p is rows 2p (Q) and 2p + 1 (T²).
    QVector<int> flagged;
    // The bound keeps row 2p + 1 inside the matrix; a trailing odd row is ignored. Example: 7 rows
    // give pairs 0, 1 and 2.
    for (int p = 0; 2 * quint64(p) + 1 < contributions->samples(); ++p) {
        const QString flag = contributions->metadata().cell(2 * p, flagColumn).toString();
        if (!flag.isEmpty() && flag != QLatin1String("regular"))
            flagged.append(p);
    }
    // Severity uses the T2 and Q values kept on the pair's Q row.
    auto severity = [&](int p) { return PcaDiagnostics::severity(limits, t2.at(2 * p), q.at(2 * p), newSpectra); };
    // Stable, so equally severe spectra keep their row order.
    std::stable_sort(flagged.begin(), flagged.end(), [&](int a, int b) { return severity(a) > severity(b); });
    const int drawn = std::min<int>(flagged.size(), MaxContributionSpectra);
    QStringList notes;
    if (flagged.size() > drawn)
        notes << QStringLiteral("the worst %1 of %2 flagged spectra; contributions.csv holds them all")
                     .arg(drawn)
                     .arg(flagged.size());
    const std::vector<double> &spread = limits.residualDeviations;
    // The band is drawn only with an axis and one spread per wavelength.
    if (axis && spread.size() == d) {
        // The band the training spectra's residuals keep to: a flagged
        // spectrum's residual outside it is where it differs from them.
        const QColor grey(120, 120, 120);
        QVector<QPointF> above, below;
        for (quint64 i = 0; i < d; ++i) {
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
    for (int i = 0; i < drawn && axis; ++i) {
        const int p = flagged.at(i);
        const QColor colour = groupColour(i);
        for (int kind = 0; kind < 2; ++kind) {
            QVector<QPointF> points;
            // Row 2p (kind 0) goes to the upper chart and row 2p + 1 (kind 1) to the lower one.
            const ScopedMapping row(contributions, 0, quint64(2 * p + kind));
            for (quint64 j = 0; j < d; ++j)
                points.append(QPointF(axis[j], row[j]));
            Charts::PlotLine *line = (kind == 0 ? upper : lower)->createPlotLine();
            line->setColor(colour);
            line->setPoints(points);
        }
        // Names the spectrum from names when it has one for p, else "spectrum p+1".
        content->legend.append({colour, names.value(p, QStringLiteral("spectrum %1").arg(p + 1)), true});
    }
    content->legendTitle = QStringLiteral("Flagged spectra");
    // The notes joined; empty when there are none.
    content->subtitle = notes.join(QStringLiteral("; "));
    return Picture(std::move(content));
}

// Residual variance against the number of components, for calibration, cross-validation and test
// set where their columns exist, with one-standard-error bars.
Picture validation(const Matrix &validation, const QString &title, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    const QVariantMap record = validation->header().value(QStringLiteral("validation")).toMap();
    const int count = int(validation->samples());
    const QStringList keys = validation->metadata().keys();
    struct Curve
    {
        const char *column;
        const char *error;
        QString name;
    };
    // The curves in a fixed order, so each keeps its colour index whichever are present; the
    // cross-validation name shows the record's fold count and split.
    const QVector<Curve> curves{
        {"calibration_residual_variance", nullptr, QStringLiteral("calibration")},
        {"cv_residual_variance", "cv_standard_error",
         QStringLiteral("cross-validation (%1-fold, %2)")
             .arg(record.value(QStringLiteral("folds")).toInt())
             .arg(record.value(QStringLiteral("split")).toString())},
        {"test_residual_variance", "test_standard_error", QStringLiteral("test set")},
    };
    QVector<double> all;
    for (const Curve &curve : curves) {
        if (keys.contains(QLatin1String(curve.column)))
            all += metadataValues(validation, QLatin1String(curve.column));
    }
    // Every drawn curve's values decide together whether the y scale is logarithmic.
    const bool logarithmic = spansDecades(all);
    const double floor = smallestPositive(all) / 2;
    // Maps a value onto the y axis; on a log scale, values that are not positive go to the floor.
    auto y = [&](double value) { return logarithmic ? std::log10(value > 0 ? value : floor) : value; };
    titles(chart, QStringLiteral("Components"), QStringLiteral("Residual variance per element"));
    // The mark's vertical extent, grown curve by curve.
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
            // The top follows the error bars' upper ends; the bottom uses the larger of value
            // minus error and half the value. Example: value 4 and error 3 give 2, not 1.
            top = std::max(top, y(values.at(a) + errors.at(a)));
            bottom = std::min(bottom, y(std::max(values.at(a) - errors.at(a), values.at(a) / 2)));
            if (errors.at(a) > 0) {
                // One standard error either side: the rule's yardstick.
                Charts::PlotLine *bar = chart->createPlotLine();
                bar->setColor(colour);
                // The bar's lower end is kept at least at the floor, so its log stays finite.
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
    // bottom above top means no curve was drawn, so there is no mark.
    if (suggested > 0 && bottom <= top) {
        Charts::PlotLine *mark = chart->createPlotLine();
        mark->setColor(Charts::palette(0));
        mark->setStyle(Qt::DashLine);
        mark->setPoints({QPointF(suggested, bottom), QPointF(suggested, top)});
        content->legend.append({Charts::palette(0), QStringLiteral("suggested: %1 components").arg(suggested), true,
                                Charts::PlotScatter::Circle, Qt::DashLine});
    }
    // A curve still falling at the last component outranks the rule's name in the subtitle.
    content->subtitle = record.value(QStringLiteral("still_falling")).toBool()
        ? QStringLiteral("the error still falls at %1 components: more may describe the spectra better").arg(count)
        : QStringLiteral("suggested: %1").arg(record.value(QStringLiteral("rule")).toString());
    content->adjust = [count, logarithmic](Charts::Chart *c) {
        c->axis(Charts::BOTTOM)->axis()->setRange(0.5, count + 0.5);
        c->axis(Charts::LEFT)->axis()->setLogarithmic(logarithmic);
    };
    return Picture(std::move(content));
}

// Each spectrum's h and q on one class's model, from that class's metadata columns, against its
// acceptance and outlier boundaries. With membership given, members and other spectra are told
// apart.
Picture simcaAcceptance(const Matrix &classified, const QString &className, const PcaDiagnostics::Limits &limits,
                        const QVector<int> &membership, const QString &title, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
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
        // Values below zero are drawn at 0.
        const QPointF point(std::log1p(std::max(0.0, h.at(r))), std::log1p(std::max(0.0, q.at(r))));
        points.append(point);
        // Without membership every spectrum counts as a member.
        const bool member = !known || membership.value(r) == 1;
        (member ? members : others).append(point);
        const bool accepted = classified->metadata().cell(r, decisionColumn).toString() == QLatin1String("in");
        // The ones to look at: members it rejects, others it accepts.
        if (accepted != member) {
            named.append(r);
            // Rejected members rank by f, largest first; accepted other spectra by f with its sign
            // flipped, so the smallest f ranks first.
            badness.append(member ? f.at(r) : -f.at(r));
        } else {
            badness.append(0);
        }
    }
    const QColor memberColour = groupColour(0), otherColour = groupColour(1);
    // A darker red for the outlier boundary, so it stands apart from the other spectra's red
    // markers.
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
    labelFlagged(*content, classified, points, named, badness);
    if (known)
        content->legend = {{memberColour, QStringLiteral("members of %1 (%2)").arg(className).arg(members.size()), false},
                           {otherColour, QStringLiteral("other spectra (%1)").arg(others.size()), false, OutlierMarker}};
    else
        content->legend = {{memberColour, QStringLiteral("spectra (%1)").arg(members.size()), false}};
    // α is one minus the first level. Example: level 0.95 gives α = 0.05.
    content->legend.append({extremeColour,
                            QStringLiteral("acceptance, α = %1").arg(1 - limits.levels.value(0), 0, 'g', 3), true,
                            RegularMarker, Qt::DashLine});
    content->legend.append({outlierColour, QStringLiteral("outlier limit"), true});
    return Picture(std::move(content));
}

// Each spectrum's f for two classes, each divided by that class's extreme limit, so the line at 1
// on each axis is acceptance by that class.
Picture coomans(const Matrix &classified, const QString &first, const PcaDiagnostics::Limits &firstLimits,
                const QString &second, const PcaDiagnostics::Limits &secondLimits, const QStringList &truth,
                const QString &title, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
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
    // The limit values join the decade test and the extents, so the limit lines fit on the same
    // scales.
    allX << 1 << firstLimits.outlier / cx;
    allY << 1 << secondLimits.outlier / cy;
    const bool logX = spansDecades(allX), logY = spansDecades(allY);
    const double floorX = smallestPositive(allX) / 2, floorY = smallestPositive(allY) / 2;
    auto x = [&](double v) { return logX ? std::log10(v > 0 ? v : floorX) : v; };
    auto y = [&](double v) { return logY ? std::log10(v > 0 ? v : floorY) : v; };
    titles(chart, QStringLiteral("f / limit of %1").arg(first), QStringLiteral("f / limit of %1").arg(second));
    // Coloured by the spectra's own class when it is known: the two classes,
    // then the rest.
    QVector<QVector<QPointF>> groups(3);
    for (int r = 0; r < xs.size(); ++r) {
        const QPointF point(x(xs.at(r)), y(ys.at(r)));
        const QString own = truth.value(r);
        // A spectrum whose truth is missing or names neither class goes in the last group.
        groups[own == first ? 0 : own == second ? 1 : 2].append(point);
    }
    const QStringList names{truth.isEmpty() ? QStringLiteral("spectra") : QStringLiteral("class %1").arg(first),
                            QStringLiteral("class %1").arg(second), QStringLiteral("other spectra")};
    for (int g = 0; g < 3; ++g) {
        if (groups.at(g).isEmpty())
            continue;
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(groupColour(g));
        scatter->setMarker(g == 0 ? RegularMarker : g == 1 ? ExtremeMarker : OutlierMarker);
        scatter->setPoints(groups.at(g));
        content->legend.append({groupColour(g), QStringLiteral("%1 (%2)").arg(names.at(g)).arg(groups.at(g).size()),
                                false, g == 0 ? RegularMarker : g == 1 ? ExtremeMarker : OutlierMarker});
    }
    // Extents come from the data and the limit values together.
    double minX = x(*std::min_element(allX.begin(), allX.end())), maxX = x(*std::max_element(allX.begin(), allX.end()));
    double minY = y(*std::min_element(allY.begin(), allY.end())), maxY = y(*std::max_element(allY.begin(), allY.end()));
    const QColor limitColour = Charts::palette(0);
    for (bool dashed : {true, false}) {
        const double atX = dashed ? x(1.0) : x(firstLimits.outlier / cx);
        const double atY = dashed ? y(1.0) : y(secondLimits.outlier / cy);
        Charts::PlotLine *vertical = chart->createPlotLine();
        vertical->setColor(limitColour);
        vertical->setStyle(dashed ? Qt::DashLine : Qt::SolidLine);
        // On linear axes a line starts at 0, on log ones at the smallest plotted value.
        vertical->setPoints({QPointF(atX, logY ? minY : 0), QPointF(atX, maxY)});
        Charts::PlotLine *horizontal = chart->createPlotLine();
        horizontal->setColor(limitColour);
        horizontal->setStyle(dashed ? Qt::DashLine : Qt::SolidLine);
        horizontal->setPoints({QPointF(logX ? minX : 0, atY), QPointF(maxX, atY)});
    }
    content->legend.append({limitColour, QStringLiteral("acceptance limits"), true, RegularMarker, Qt::DashLine});
    content->legend.append({limitColour, QStringLiteral("outlier limits"), true});
    content->subtitle = QStringLiteral("lower left: accepted by both; upper left: by %1 only; lower right: by %2 only")
                            .arg(first, second);
    content->adjust = [logX, logY](Charts::Chart *c) {
        c->axis(Charts::BOTTOM)->axis()->setLogarithmic(logX);
        c->axis(Charts::LEFT)->axis()->setLogarithmic(logY);
    };
    return Picture(std::move(content));
}

// Measured against predicted values of response: the fitted values, and cross-validated ones when
// that column exists.
Picture plsPredicted(const Matrix &fitted, const QString &response, const QString &title, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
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
    QVector<Kind> kinds{{response + QStringLiteral("_fitted"), QStringLiteral("fitted"), RegularMarker}};
    if (keys.contains(response + QStringLiteral("_cv")))
        kinds.append({response + QStringLiteral("_cv"), QStringLiteral("CV"), ExtremeMarker});
    content->subtitle = kinds.size() > 1 ? QStringLiteral("fitted by the model, and cross-validated (CV): each "
                                                          "spectrum by the model of the others")
                                         : QStringLiteral("fitted by the model");
    // The combined range of measured and predicted values over every kind, for the 1:1 line.
    double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
    for (int k = 0; k < kinds.size(); ++k) {
        const QVector<double> predicted = metadataValues(fitted, kinds.at(k).column);
        QVector<QPointF> points;
        double sse = 0, mean = 0;
        for (int r = 0; r < measured.size(); ++r) {
            points.append(QPointF(measured.at(r), predicted.at(r)));
            sse += std::pow(predicted.at(r) - measured.at(r), 2);
            mean += measured.at(r) / measured.size();
            low = std::min({low, measured.at(r), predicted.at(r)});
            high = std::max({high, measured.at(r), predicted.at(r)});
        }
        double sst = 0;
        for (double v : measured)
            sst += (v - mean) * (v - mean);
        // Example: measured 1, 2, 3 and predicted 1, 2, 4 give sse 1, mean 2 and sst 2, so R² =
        // 0.5 and RMSE = √(1/3) ≈ 0.577. An sst of 0 gives R² 0.
        const double rmse = std::sqrt(sse / std::max(1, int(measured.size())));
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(groupColour(k));
        scatter->setMarker(kinds.at(k).marker);
        scatter->setPoints(points);
        content->legend.append({groupColour(k),
                                QStringLiteral("%1: RMSE %2, R² %3")
                                    .arg(kinds.at(k).name)
                                    .arg(rmse, 0, 'g', 3)
                                    .arg(sst > 0 ? 1 - sse / sst : 0.0, 0, 'f', 3),
                                false, kinds.at(k).marker});
        // Spectra predicted more than 2 RMSE off, by the last kind drawn.
        if (k == kinds.size() - 1) {
            QVector<int> off;
            QVector<double> badness;
            for (int r = 0; r < measured.size(); ++r) {
                const double e = std::abs(predicted.at(r) - measured.at(r));
                badness.append(e);
                if (e > 2 * rmse)
                    off.append(r);
            }
            labelFlagged(*content, fitted, points, off, badness);
        }
    }
    Charts::PlotLine *identity = chart->createPlotLine();
    identity->setColor(QColor(110, 110, 110));
    identity->setStyle(Qt::DashLine);
    identity->setPoints({QPointF(low, low), QPointF(high, high)});
    content->legend.append({QColor(110, 110, 110), QStringLiteral("1:1"), true, RegularMarker, Qt::DashLine});
    return Picture(std::move(content));
}

// RMSE against components for each of the calibration, cross-validation and test columns present;
// colours go by the order of the curves drawn, so the first present one takes colour 0.
Picture plsValidation(const Matrix &validation, const QString &response, const QString &title, const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *chart = content->chart();
    content->title = title;
    titles(chart, QStringLiteral("Components"), QStringLiteral("RMSE of %1").arg(response));
    const QStringList keys = validation->metadata().keys();
    const int count = int(validation->samples());
    double top = 0;
    int index = 0;
    for (const auto &[prefix, name] : {std::make_pair(QStringLiteral("rmsec_"), QStringLiteral("calibration (RMSEC)")),
                                       std::make_pair(QStringLiteral("rmsecv_"), QStringLiteral("cross-validation (RMSECV)")),
                                       std::make_pair(QStringLiteral("rmsep_"), QStringLiteral("test set (RMSEP)"))}) {
        if (!keys.contains(prefix + response))
            continue;
        const QVector<double> values = metadataValues(validation, prefix + response);
        QVector<QPointF> points;
        for (int a = 0; a < count; ++a) {
            points.append(QPointF(a + 1, values.at(a)));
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
    const QVariantMap record = validation->header().value(QStringLiteral("validation")).toMap();
    const int suggested = record.value(QStringLiteral("suggested_components")).toInt();
    const int chosen = record.value(QStringLiteral("components")).toInt();
    if (suggested > 0) {
        Charts::PlotLine *mark = chart->createPlotLine();
        mark->setColor(Charts::palette(0));
        mark->setStyle(Qt::DashLine);
        mark->setPoints({QPointF(suggested, 0), QPointF(suggested, top)});
        content->legend.append({Charts::palette(0), QStringLiteral("suggested: %1 components").arg(suggested), true,
                                RegularMarker, Qt::DashLine});
        content->subtitle = QStringLiteral("suggested: %1").arg(record.value(QStringLiteral("rule")).toString());
    }
    // Overrides the rule's subtitle. Example: suggested 3 and chosen 5 give "the model has 5
    // components (asked)".
    if (chosen > 0 && chosen != suggested)
        content->subtitle = QStringLiteral("the model has %1 components (asked)").arg(chosen);
    // y from 0 to 5 % above the highest RMSE; x half a component past each end.
    content->adjust = [count, top](Charts::Chart *c) {
        c->axis(Charts::BOTTOM)->axis()->setRange(0.5, count + 0.5);
        c->axis(Charts::LEFT)->axis()->setRange(0, top * 1.05);
    };
    return Picture(std::move(content));
}

// Each model row is one response's coefficients, named from the "response" column, in the upper
// panel; the VIP values and a dashed line at 1 are in the lower one.
Picture plsCoefficients(const Matrix &model, const std::vector<double> &vip, const QString &title, const QString &unit,
                        const Style &)
{
    auto content = std::make_unique<Picture::Content>();
    Charts::Chart *upper = content->chart();
    Charts::Chart *lower = content->addLowerPanel();
    content->title = title;
    titles(upper, unit, QStringLiteral("Regression coefficient"));
    titles(lower, unit, QStringLiteral("VIP"));
    const quint64 d = model->wavelengths();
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
    // The VIP curve stops at the shorter of the wavelengths and the VIP values.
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
    return Picture(std::move(content));
}

// For each column that is not a computed one and holds at most MaxKeptClasses classes, the palette
// number of each class. colourRows reads this back through known, so later pictures colour the
// same classes alike.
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

// Built once; the PNG and SVG file of each of the four PCA pictures.
const QStringList &pcaFiles()
{
    static const QStringList files{QStringLiteral("scores.png"),    QStringLiteral("scores.svg"),
                                   QStringLiteral("loadings.png"),  QStringLiteral("loadings.svg"),
                                   QStringLiteral("scree.png"),     QStringLiteral("scree.svg"),
                                   QStringLiteral("influence.png"), QStringLiteral("influence.svg")};
    return files;
}

} // namespace Plots
