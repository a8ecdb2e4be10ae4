// SPDX-License-Identifier: BSD-3-Clause
#include "figures/figure.h"

#include "figures/colours.h"
#include "figures/drawing.h"
#include "figures/figurecontent.h"
#include "widgets/numbergeneratornice.h"

#include "data/spectrumnames.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGraphicsLineItem>
#include <QGraphicsSimpleTextItem>
#include <QLinearGradient>
#include <QPainter>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Figures {

// what() is read as a C string, which ends at the first NUL. Each NUL becomes the two characters
// "\0" so the whole message survives.
Error::Error(const QString &message)
    : std::runtime_error(QString(message).replace(QChar(0), QStringLiteral("\\0")).toStdString())
{
}

using Drawing::font;
using Drawing::Grey;

namespace {

// r is the marker's half size. Filled markers get an outline 1.5 times darker than their fill, so
// light colours still show on white.
void drawMarker(QPainter &painter, Charts::PlotScatter::Marker marker, const QColor &colour, const QPointF &c, double r)
{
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
        // Apex 1.2r above the centre and base 0.8r below it.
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
    case Charts::PlotScatter::Cross:
        // A cross has no fill: it is drawn in the colour itself, 2 px wide, with no darker
        // outline.
        painter.setPen(QPen(colour, 2));
        painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        break;
    }
}

QString numberText(double value)
{
    // Four significant digits: 12345.6 gives "1.235e+04" and 0.5 gives "0.5".
    return QString::number(value, 'g', 4);
}

// About count round values (1, 2 or 5 times a power of ten apart) within
// [min, max], for a colour bar.
QVector<double> niceTicks(double min, double max, int count)
{
    // An empty or reversed range, or a NaN bound, gets a single tick at min.
    if (!(max > min))
        return {min};
    NumberGeneratorNice generator;
    generator.setRangeStart(min);
    generator.setRangeEnd(max);
    generator.setRequestedCount(quint64(count));
    generator.generate();
    QVector<double> inside;
    // A tolerance of a billionth of the span keeps end ticks that rounding put just outside, and
    // turns a near-zero tick such as 1e-17 into an exact 0.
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
    // Labels are 11-pixel text; a label's rectangle is its advance plus 2 px wide and one line
    // high.
    const QFontMetricsF metrics(font(11));
    QVector<QRectF> natural;
    for (const Label &label : labels) {
        const double px = x->valueToPixel(label.at.x()), py = y->valueToPixel(label.at.y());
        const double width = metrics.horizontalAdvance(label.text) + 2, height = metrics.height();
        // The label goes 5 px right of its point, or 5 px left when the right side would pass the
        // area's right edge.
        double left = px + 5 + width > area.right() ? px - 5 - width : px + 5;
        // In a narrow plot neither side may have the room: the label then
        // stays inside the plot, over its point's row (the search below
        // moves it off the markers), not over the axis's numbers.
        if (width < area.width())
            left = std::clamp(left, area.left(), area.right() - width);
        natural.append(QRectF(left, py - height / 2 - 1, width, height));
    }
    QVector<int> order(labels.size());
    std::iota(order.begin(), order.end(), 0);
    // Placed from the top down; stable_sort keeps the given order for labels on the same row.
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
        // The shift sequence is 0, +1, -1, ... +12, -12 quarter lines. With a 16 px line that
        // reaches ±48 px, which is three lines; both sides are tried at each shift before the next
        // shift.
        for (int step = 0; step <= 24 && !found; ++step) {
            // 0, +1, -1, +2, -2, ... rows of a quarter of a line, on the
            // natural side first.
            const double shift = (step % 2 ? 1 : -1) * ((step + 1) / 2) * start.height() / 4;
            for (int side = 0; side < (otherFits ? 2 : 1) && !found; ++side) {
                QRectF candidate = start.translated(0, shift);
                if (side == 1)
                    candidate.moveLeft(otherLeft);
                // A candidate may stick out at most one label height above or below the area.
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
        // An unplaced label keeps a null rectangle, which placeLabelItems() counts as left out.
        placed[i] = best;
        if (found)
            taken.append(best);
    }
    return placed;
}

// The largest font from largest down to smallest pixels in which text fits
// width; the smallest when none does (the text is then elided).
QFont fitted(const QString &text, double width, int largest, int smallest, bool bold)
{
    // Sizes from largest down to smallest + 1 are measured; smallest itself is returned without
    // measuring.
    for (int pixels = largest; pixels > smallest; --pixels) {
        if (QFontMetricsF(font(pixels, bold)).horizontalAdvance(text) <= width)
            return font(pixels, bold);
    }
    return font(smallest, bold);
}

// Every axis of chart fitted to its length: labels apart, titles within it.
void fitAxes(Charts::Chart *chart)
{
    for (Charts::Position position : {Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT}) {
        if (chart->hasAxis(position))
            chart->axis(position)->axis()->setFitted(true);
    }
}

} // namespace

namespace {

// The room a legend panel may take: at most 300 points, and at most 40 % of
// a narrow figure, so that the plot keeps the larger part.
double panelRoom(double width)
{
    // A 500-point figure gets 200; one of 200 points would get 80 but is raised to 110; one of
    // 1000 points is capped at 300.
    return std::clamp(0.4 * width, 110.0, 300.0);
}

} // namespace

double Figure::Content::widestLegendLine(int pixels) const
{
    const QFontMetricsF metrics(font(pixels));
    // The box's margins (16), or a marker's or a line's and theirs (40),
    // beside the text.
    double widest = QFontMetricsF(font(pixels, true)).horizontalAdvance(bar ? bar->title : legendTitle) + 16;
    for (const LegendEntry &entry : legend)
        widest = std::max(widest, 40 + metrics.horizontalAdvance(entry.text));
    if (bar)
        widest = std::max(widest, 30 + metrics.horizontalAdvance(QStringLiteral("-0.0000e+00")));
    return widest;
}

int Figure::Content::legendPixels(double width) const
{
    // A full-sized figure's legend keeps its size; a narrow one's text gets
    // smaller, down to 11 pixels, before it is elided.
    if (panelRoom(width) >= 300)
        return 13;
    int pixels = 13;
    // Tries 13, then 12, then 11 pixels, stopping at the first size whose widest line plus the 32
    // of margins fits the room.
    while (pixels > 11 && std::ceil(widestLegendLine(pixels)) + 32 > panelRoom(width))
        --pixels;
    return pixels;
}

double Figure::Content::panelWidth(double width) const
{
    if (legend.isEmpty() && !bar)
        return 0;
    // Beside the panel's margins (32), elided beyond its room.
    return std::clamp(std::ceil(widestLegendLine(legendPixels(width))) + 32, 110.0, panelRoom(width));
}

namespace {

// Figures narrower than this put their legend under the chart; chemtk's
// pictures (800 points wide and more) keep it beside.
constexpr double NarrowFigure = 720;
constexpr double BandRow = 20;
constexpr int BandPixels = 12;

} // namespace

bool Figure::Content::legendBelow(const QSize &size) const
{
    // A colour bar keeps the side panel at every width; only a legend of classes moves under a
    // narrow chart.
    return !legend.isEmpty() && !bar && size.width() < NarrowFigure;
}

QVector<QRectF> Figure::Content::bandPlaces(const QSize &size, double top, int *leftOut) const
{
    const QFontMetricsF metrics(font(BandPixels));
    const double right = size.width() - 8;
    // A third of the figure's height in 20 px rows, at least one: a 300 px figure allows 5 rows.
    const int mostRows = std::max(1, int(size.height() / 3 / BandRow));
    QVector<QRectF> places;
    double x = 8, y = top;
    int row = 0;
    *leftOut = 0;
    for (const LegendEntry &entry : legend) {
        // 32 px for the marker plus the text and 4 px, but never wider than the band, which is the
        // figure width less 16.
        const double width = std::min(right - 8, 32 + metrics.horizontalAdvance(entry.text) + 4);
        // A row wraps only after its first entry, so an entry too wide for the band still gets a
        // row to itself, elided.
        if (x > 8 && x + width > right) {
            x = 8;
            y += BandRow;
            ++row;
        }
        // Entries past the last allowed row get a null rectangle, so places stays index-aligned
        // with legend; they are counted into leftOut.
        if (row >= mostRows) {
            ++*leftOut;
            places.append(QRectF());
            continue;
        }
        places.append(QRectF(x, y, width, BandRow));
        x += width + 14;
    }
    return places;
}

double Figure::Content::bandHeight(const QSize &size) const
{
    if (!legendBelow(size))
        return 0;
    int leftOut = 0;
    const QVector<QRectF> places = bandPlaces(size, 0, &leftOut);
    double bottom = 0;
    for (const QRectF &place : places)
        bottom = std::max(bottom, place.bottom());
    const bool titled = !legendTitle.isEmpty();
    // Height is the lowest row's bottom, plus a title row and an "and N more" row when needed,
    // plus 10 px of margin. It is measured from a top of 0, so it depends only on the layout.
    return bottom + (titled ? BandRow : 0) + (leftOut + legendLeftOut > 0 ? BandRow : 0) + 10;
}

void Figure::Content::paintBand(QPainter &painter, const QSize &size) const
{
    // The band hangs at the bottom, in the height that layOut() subtracted from the chart.
    double top = size.height() - bandHeight(size) + 4;
    if (!legendTitle.isEmpty()) {
        painter.setPen(Qt::black);
        painter.setFont(font(BandPixels, true));
        painter.drawText(QRectF(8, top, size.width() - 16, BandRow), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font(BandPixels, true)).elidedText(legendTitle, Qt::ElideRight, size.width() - 16));
        top += BandRow;
    }
    int leftOut = 0;
    const QVector<QRectF> places = bandPlaces(size, top, &leftOut);
    const QFontMetricsF metrics(font(BandPixels));
    painter.setFont(font(BandPixels));
    double bottom = top;
    for (int i = 0; i < legend.size(); ++i) {
        const QRectF place = places.at(i);
        if (place.isNull())
            continue;
        const LegendEntry &entry = legend.at(i);
        const double middle = place.center().y();
        if (entry.line) {
            painter.setPen(QPen(entry.color, 2.5, entry.style));
            painter.drawLine(QPointF(place.left() + 2, middle), QPointF(place.left() + 22, middle));
        } else {
            drawMarker(painter, entry.marker, entry.color, QPointF(place.left() + 12, middle), 5);
        }
        painter.setPen(Qt::black);
        painter.drawText(QRectF(place.left() + 30, place.top(), place.width() - 30, BandRow),
                         Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(entry.text, Qt::ElideRight, place.width() - 30));
        bottom = std::max(bottom, place.bottom());
    }
    // Both the entries the band had no room for and the classes colourRows() left out are counted
    // together.
    if (leftOut + legendLeftOut > 0) {
        painter.setPen(QColor(80, 80, 80));
        painter.drawText(QRectF(8, bottom, size.width() - 16, BandRow), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("and %1 more").arg(leftOut + legendLeftOut));
    }
}

QString Figure::Content::shownSubtitle() const
{
    if (labelsLeftOut == 0)
        return subtitle;
    const QString note = labelsLeftOut == 1
        ? QStringLiteral("1 label is left out: it would cover others")
        : QStringLiteral("%1 of %2 labels are left out: they would cover others").arg(labelsLeftOut).arg(labels.size());
    return subtitle.isEmpty() ? note : subtitle + QStringLiteral("; ") + note;
}

void Figure::Content::prepare(const QSize &size) const
{
    // The costly layout runs once per size; fit() clears preparedFor to force it again. A new size
    // also drops a zoom, since layOut() refits the axes.
    if (preparedFor == size)
        return;
    preparedFor = size;
    zoomed = false;
    noteLine = false;
    layOut(size);
    // Labels are placed before it is known whether any are left out; a note that needs its own
    // line moves the chart down 20 px, so a second layout places them again.
    if (labelsLeftOut > 0 && !title.isEmpty() && subtitle.isEmpty()) {
        // The note takes the subtitle's line, which moves the chart: place
        // the labels again in the chart as it will be drawn.
        noteLine = true;
        layOut(size);
    }
}

namespace {

// The bottom axis of chart over the x range of its data plots, with a hair
// of room (2 %) so that the first tick's label clears the other axis's.
void tightenX(Charts::Chart *chart)
{
    Charts::Axis *x = chart->axis(Charts::BOTTOM)->axis();
    double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
    for (const Charts::Plot *plot : chart->plots()) {
        // Grid plots and plots on another x axis do not widen the range.
        if (plot->kind() == Charts::Plot::Grid || plot->xAxis() != x)
            continue;
        low = std::min(low, plot->minX());
        high = std::max(high, plot->maxX());
    }
    // With no data plot, low stays above high and the range fitInView() chose is kept. Data from 0
    // to 100 gives an axis from -2 to 102.
    if (std::isfinite(low) && std::isfinite(high) && high > low)
        x->setRange(low - 0.02 * (high - low), high + 0.02 * (high - low));
}

} // namespace

void Figure::Content::layOut(const QSize &size) const
{
    labelsLeftOut = 0;
    // The chart starts 6 px down with no title, 36 with a title, and 56 with a subtitle or a note
    // line under it.
    const double top = title.isEmpty() ? 6 : (subtitle.isEmpty() && !noteLine ? 36 : 56);
    const double panel = legendBelow(size) ? 0 : panelWidth(size.width());
    chartRect = QRectF(0, top, size.width() - panel, size.height() - top - bandHeight(size));
    if (lowerView) {
        // The upper plot gets the smaller half: a 301 px chart splits into 150 above and 151
        // below.
        const double upper = std::floor(chartRect.height() / 2);
        lowerRect = QRectF(0, top + upper, chartRect.width(), chartRect.height() - upper);
        chartRect.setHeight(upper);
        // The view is shown, without a window appearing, so that Qt lays it out; processEvents()
        // lets the resize take effect before the chart's geometry is set and read.
        lowerView->setAttribute(Qt::WA_DontShowOnScreen);
        lowerView->resize(lowerRect.size().toSize());
        lowerView->show();
        QCoreApplication::processEvents();
        Charts::Chart *lower = lowerView->chart();
        fitAxes(lower);
        lower->setGeometry(QRectF(QPointF(0, 0), lowerRect.size()));
        lower->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
        if (tightX)
            tightenX(lower);
        if (lowerAdjust)
            lowerAdjust(lower);
        lower->update();
    }
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(chartRect.size().toSize());
    view->show();
    QCoreApplication::processEvents();
    Charts::Chart *c = chart();
    fitAxes(c);
    c->setGeometry(QRectF(QPointF(0, 0), chartRect.size()));
    c->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
    if (tightX)
        tightenX(c);
    if (adjust)
        adjust(c);
    c->update();
    QCoreApplication::processEvents();
    if (lowerView) {
        // One x axis for both plots: their left axes as wide as the wider.
        Charts::Chart *lower = lowerView->chart();
        // With equal left axes, the two plot areas begin at the same x and so line up under one x
        // scale.
        const double wide = std::max(c->axis(Charts::LEFT)->size().width(), lower->axis(Charts::LEFT)->size().width());
        for (Charts::Chart *each : {c, lower}) {
            each->axis(Charts::LEFT)->setMinimumWidth(wide);
            // Setting the same geometry again lays the chart out anew with the widened axis.
            each->setGeometry(each->geometry());
            each->update();
        }
        QCoreApplication::processEvents();
    }
    // Labels are placed last, once both axes have their final ranges and the plot area its final
    // size.
    placeLabelItems();
    QCoreApplication::processEvents();
}

void Figure::Content::placeLabelItems() const
{
    // Each placement deletes the previous text and leader items from the scene first, so zooming
    // does not pile them up.
    qDeleteAll(labelItems);
    labelItems.clear();
    qDeleteAll(leaderItems);
    leaderItems.clear();
    if (!labels.isEmpty()) {
        Charts::Chart *c = chart();
        const Charts::Axis *x = c->axis(Charts::BOTTOM)->axis();
        const Charts::Axis *y = c->axis(Charts::LEFT)->axis();
        const QRectF area = c->plotRect();
        const QVector<QRectF> places = placeLabels(labels, x, y, area);
        // Only labels with no free place count as left out; those hidden by a zoom below are not
        // counted.
        labelsLeftOut = int(std::count_if(places.begin(), places.end(), [](const QRectF &r) { return r.isNull(); }));
        for (int i = 0; i < labels.size(); ++i) {
            if (places.at(i).isNull())
                continue;
            // Zoomed in, a label whose point is out of view names nothing.
            const QPointF at(x->valueToPixel(labels.at(i).at.x()), y->valueToPixel(labels.at(i).at.y()));
            // zoomed is set only by moved(), so a fresh layout draws every placed label.
            if (zoomed && !area.contains(at))
                continue;
            auto *item = view->scene()->addSimpleText(labels.at(i).text, font(11));
            item->setPos(places.at(i).topLeft());
            item->setZValue(10);
            labelItems.append(item);
            // A label moved away from its point keeps a thin line to it.
            const QPointF point(x->valueToPixel(labels.at(i).at.x()), y->valueToPixel(labels.at(i).at.y()));
            const QPointF end(std::clamp(point.x(), places.at(i).left(), places.at(i).right()),
                              std::clamp(point.y(), places.at(i).top(), places.at(i).bottom()));
            // end is the point clamped into the label's rectangle; a leader line is drawn only
            // when that nearest edge lies more than 9 px from the point.
            if (QLineF(point, end).length() > 9) {
                auto *line = view->scene()->addLine(QLineF(point, end), QPen(QColor(150, 150, 150), 0.8));
                line->setZValue(9);
                leaderItems.append(line);
            }
        }
    }
}

void Figure::Content::moved(Charts::Chart *chart) const
{
    // The two plots of a figure share their x axis.
    if (lowerView) {
        // Whichever plot was moved, the other takes its x range.
        Charts::Chart *other = chart == this->chart() ? lowerView->chart() : this->chart();
        const Charts::Axis *x = chart->axis(Charts::BOTTOM)->axis();
        other->axis(Charts::BOTTOM)->axis()->setRange(x->min(), x->max());
        other->update();
    }
    // Stays set until a layout for a new size, or fit(), clears it.
    zoomed = true;
    placeLabelItems();
    QCoreApplication::processEvents();
}

// Figure pixels are the chart's top-left in the figure plus the axes' pixel position within that
// chart.
QPointF Figure::Content::pixelOf(const QPointF &value, bool lower) const
{
    Charts::Chart *c = lower && lowerView ? lowerView->chart() : chart();
    const QPointF at = lower && lowerView ? lowerRect.topLeft() : chartRect.topLeft();
    return at + QPointF(c->axis(Charts::BOTTOM)->axis()->valueToPixel(value.x()),
                        c->axis(Charts::LEFT)->axis()->valueToPixel(value.y()));
}

Charts::Chart *Figure::Content::chartAt(const QPointF &pixel, bool *lower) const
{
    // A hit must be inside the plot area itself: the axes' margins and the legend give null.
    if (chartRect.contains(pixel) && chart()->plotRect().contains(pixel - chartRect.topLeft())) {
        if (lower)
            *lower = false;
        return chart();
    }
    if (lowerView && lowerRect.contains(pixel)
        && lowerView->chart()->plotRect().contains(pixel - lowerRect.topLeft())) {
        if (lower)
            *lower = true;
        return lowerView->chart();
    }
    return nullptr;
}

void Figure::Content::paint(QPainter &painter, const QSize &size) const
{
    prepare(size);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), Qt::white);
    painter.setPen(Qt::black);
    if (!title.isEmpty()) {
        // The title shrinks from 17 to 13 pixels to fit, then is elided in the middle.
        const QFont titleFont = fitted(title, size.width() - 20, 17, 13, true);
        painter.setFont(titleFont);
        painter.drawText(QRectF(10, 6, size.width() - 20, 26), Qt::AlignCenter,
                         QFontMetricsF(titleFont).elidedText(title, Qt::ElideMiddle, size.width() - 20));
        const QString below = shownSubtitle();
        if (!below.isEmpty()) {
            const QFont subtitleFont = fitted(below, size.width() - 20, 13, 10, false);
            painter.setFont(subtitleFont);
            painter.drawText(QRectF(10, 32, size.width() - 20, 20), Qt::AlignCenter,
                             QFontMetricsF(subtitleFont).elidedText(below, Qt::ElideRight, size.width() - 20));
        }
    }
    // Scenes are drawn in the rectangles layOut() computed, which is why prepare() must run first.
    view->scene()->render(&painter, chartRect, QRectF(QPointF(0, 0), chartRect.size()));
    if (lowerView)
        lowerView->scene()->render(&painter, lowerRect, QRectF(QPointF(0, 0), lowerRect.size()));

    if (legendBelow(size)) {
        paintBand(painter, size);
        return;
    }
    const double panel = panelWidth(size.width());
    if (panel <= 0)
        return;
    const double left = size.width() - panel + 4;
    const double width = panel - 16;
    const int pixels = legendPixels(size.width());
    const QFontMetricsF metrics(font(pixels));
    // Where a legend box starts when there is no colour bar above it.
    double below = chartRect.top() + 12; // where a legend box may start
    if (bar) {
        // A vertical ramp, the largest value at the top, its ticks at nice
        // numbers.
        const double barTop = chartRect.top() + 40, barHeight = std::max(60.0, chartRect.height() * 0.45);
        painter.setFont(font(pixels, true));
        painter.drawText(QRectF(left, barTop - 30, width, 22), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font(pixels, true)).elidedText(bar->title, Qt::ElideRight, width));
        // The gradient runs from the bottom (0) to the top (1), so the ramp's low end is at the
        // bottom, built from 9 sampled stops.
        QLinearGradient gradient(0, barTop + barHeight, 0, barTop);
        for (int i = 0; i <= 8; ++i)
            gradient.setColorAt(i / 8.0, ramp(i / 8.0));
        const QRectF strip(left + 2, barTop, 18, barHeight);
        painter.fillRect(strip, gradient);
        painter.setPen(QPen(Qt::black, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(strip);
        painter.setFont(font(pixels));
        const double span = bar->max - bar->min;
        for (double value : niceTicks(bar->min, bar->max, 5)) {
            // min is drawn at the strip's bottom and max at its top; a zero span puts the single
            // tick in the middle.
            const double y = barTop + barHeight * (1 - (span > 0 ? (value - bar->min) / span : 0.5));
            painter.drawLine(QPointF(strip.right(), y), QPointF(strip.right() + 4, y));
            painter.drawText(QRectF(strip.right() + 8, y - 9, width - 30, 18), Qt::AlignLeft | Qt::AlignVCenter,
                             numberText(value));
        }
        below = barTop + barHeight + 14;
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
        if (legend.isEmpty())
            return;
    }
    // A framed legend box at the top of the panel, or under the colour bar.
    const double rowHeight = 20;
    // Under a colour bar the box has no title row, since the bar is titled already.
    const bool titled = !legendTitle.isEmpty() && !bar;
    // One row per entry, plus one for "and N more" and one for the title when they are drawn.
    const int rows = legend.size() + (legendLeftOut > 0 ? 1 : 0) + (titled ? 1 : 0);
    const QRectF box(left, below, width, rows * rowHeight + 12);
    painter.setPen(QPen(QColor(120, 120, 120), 1));
    painter.setBrush(Qt::white);
    painter.drawRect(box);
    double y = box.top() + 6;
    if (titled) {
        painter.setPen(Qt::black);
        painter.setFont(font(pixels, true));
        painter.drawText(QRectF(box.left() + 8, y, width - 16, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font(pixels, true)).elidedText(legendTitle, Qt::ElideRight, width - 16));
        y += rowHeight;
    }
    painter.setFont(font(pixels));
    for (const LegendEntry &entry : legend) {
        const double middle = y + rowHeight / 2;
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

// Defined here, where Content is a complete type, as std::unique_ptr needs for destruction and
// move assignment.
Figure::Figure() = default;
Figure::~Figure() = default;
Figure::Figure(Figure &&) noexcept = default;
Figure &Figure::operator=(Figure &&) noexcept = default;
Figure::Figure(std::unique_ptr<Content> content)
    : m_content(std::move(content))
{
}

QString Figure::title() const
{
    return m_content ? m_content->title : QString();
}

void Figure::paint(QPainter &painter, const QSize &size) const
{
    if (m_content)
        m_content->paint(painter, size);
}

bool Figure::zoom(const QSize &size, const QPointF &point, double factor)
{
    if (!m_content)
        return false;
    Content &c = *m_content;
    // Rectangles depend on the size, so the layout for this size must exist before the point is
    // tested.
    c.prepare(size);
    bool lower = false;
    Charts::Chart *under = c.chartAt(point, &lower);
    if (!under)
        return false;
    // The chart zooms in its own scene coordinates, which start at its rectangle's top-left.
    const QPointF scene = point - (lower ? c.lowerRect.topLeft() : c.chartRect.topLeft());
    // Only the bottom and left axes zoom; moved() then gives the other plot the same x range.
    under->zoom(factor, scene, {Charts::BOTTOM, Charts::LEFT});
    c.moved(under);
    return true;
}

bool Figure::pan(const QSize &size, const QPointF &from, const QPointF &delta)
{
    if (!m_content)
        return false;
    Content &c = *m_content;
    c.prepare(size);
    Charts::Chart *under = c.chartAt(from);
    if (!under)
        return false;
    under->pan(delta, {Charts::BOTTOM, Charts::LEFT});
    c.moved(under);
    return true;
}

void Figure::fit(const QSize &size)
{
    if (!m_content)
        return;
    // Clearing preparedFor makes prepare() lay out again even at the same size, which refits the
    // axes and clears zoomed.
    m_content->preparedFor = QSize();
    m_content->prepare(size);
}

bool Figure::isZoomed() const
{
    return m_content && m_content->zoomed;
}

int Figure::traceAt(const QSize &size, const QPointF &point, double radius) const
{
    if (!m_content)
        return -1;
    const Content &c = *m_content;
    c.prepare(size);
    bool lower = false;
    if (!c.chartAt(point, &lower))
        return -1;
    int best = -1;
    // Squared distances avoid square roots; <= lets a later trace at the same distance win.
    double nearest = radius * radius;
    for (int t = 0; t < c.traces.size(); ++t) {
        const Trace &trace = c.traces.at(t);
        if (trace.lower != lower)
            continue;
        // Each point's place (from the cursor) once; a line's segment from
        // the one before.
        QPointF before;
        for (int i = 0; i < trace.points.size(); ++i) {
            // at is the point relative to the cursor, so its squared length is the squared
            // distance.
            const QPointF at = c.pixelOf(trace.points.at(i), lower) - point;
            double distance = at.x() * at.x() + at.y() * at.y();
            // A line is near where it passes, between its points too.
            if (trace.line && i > 0) {
                const QPointF along = before - at;
                const double length = along.x() * along.x() + along.y() * along.y();
                if (length > 0) {
                    // The cursor is projected onto the segment and s is clamped to its ends. With
                    // at (4, 3) and before (-4, 3), along is (-8, 0), s = 32 / 64 = 0.5, and the
                    // closest point is (0, 3): distance 9 instead of the point's 25.
                    const double s = std::clamp(-(at.x() * along.x() + at.y() * along.y()) / length, 0.0, 1.0);
                    const QPointF closest = at + s * along;
                    distance = std::min(distance, closest.x() * closest.x() + closest.y() * closest.y());
                }
            }
            before = at;
            if (distance <= nearest) {
                nearest = distance;
                best = t;
            }
        }
    }
    return best;
}

int Figure::traceCount() const
{
    return m_content ? m_content->traces.size() : 0;
}

int Figure::rowOf(int trace) const
{
    return m_content && trace >= 0 && trace < m_content->traces.size() ? m_content->traces.at(trace).row : -1;
}

QString Figure::nameOf(int trace) const
{
    if (!m_content || trace < 0 || trace >= m_content->traces.size())
        return QString();
    const Trace &t = m_content->traces.at(trace);
    // A trace's own name wins; otherwise the name is read from the traced dataset's row.
    if (!t.name.isEmpty() || t.row < 0 || !m_content->traced)
        return t.name;
    return SpectrumNames::of(m_content->traced, quint64(t.row), m_content->tracedId);
}

quint64 Figure::tracedRows() const
{
    return m_content && m_content->traced ? m_content->traced->samples() : 0;
}

QVector<int> Figure::rowsIn(const QSize &size, const QRectF &rect) const
{
    QVector<int> rows;
    if (!m_content)
        return rows;
    const Content &c = *m_content;
    c.prepare(size);
    for (const Trace &trace : c.traces) {
        // Lines and traces without a row are not selectable; each trace adds its row once, at its
        // first point inside.
        if (trace.row < 0 || trace.line)
            continue;
        for (const QPointF &point : trace.points) {
            const QPointF at = c.pixelOf(point, trace.lower);
            // chartAt() drops points that fall in the axes' margins or outside the plot area after
            // a zoom or pan.
            if (rect.contains(at) && c.chartAt(at)) {
                rows.append(trace.row);
                break;
            }
        }
    }
    return rows;
}

QVector<QPolygonF> Figure::placesOf(const QSize &size, const QSet<int> &rows) const
{
    QVector<QPolygonF> places;
    if (!m_content || rows.isEmpty())
        return places;
    const Content &c = *m_content;
    c.prepare(size);
    for (const Trace &trace : c.traces) {
        if (trace.row < 0 || !rows.contains(trace.row))
            continue;
        QPolygonF drawn;
        for (const QPointF &point : trace.points)
            drawn.append(c.pixelOf(point, trace.lower));
        places.append(drawn);
    }
    return places;
}

QRectF Figure::plotRect(const QSize &size, bool lower) const
{
    if (!m_content)
        return QRectF();
    const Content &c = *m_content;
    c.prepare(size);
    // Null for the lower plot when the figure has only one.
    if (lower)
        return c.lowerView ? c.lowerView->chart()->plotRect().translated(c.lowerRect.topLeft()) : QRectF();
    return c.chart()->plotRect().translated(c.chartRect.topLeft());
}

QImage Figure::image(const Style &style) const
{
    // Painting is done in the style's logical size, scaled: 800 × 600 at 192 dpi gives a 1600 ×
    // 1200 image.
    const double scale = style.dpi / 96.0;
    QImage image(QSize(int(std::lround(style.size.width() * scale)), int(std::lround(style.size.height() * scale))),
                 QImage::Format_ARGB32_Premultiplied);
    // A null image, such as one too large to allocate, is returned as it is; png() turns it into
    // an error.
    if (image.isNull() || !m_content)
        return image;
    // Metres per inch: 96 dpi becomes 3780 dots per metre.
    image.setDotsPerMeterX(int(std::lround(style.dpi / 0.0254)));
    image.setDotsPerMeterY(int(std::lround(style.dpi / 0.0254)));
    QPainter painter(&image);
    painter.scale(scale, scale);
    m_content->paint(painter, style.size);
    return image;
}

QByteArray Figure::png(const Style &style) const
{
    const QImage drawn = image(style);
    if (drawn.isNull())
        throw Error(QStringLiteral("a picture of that size can not be made"));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!drawn.save(&buffer, "PNG"))
        throw Error(QStringLiteral("the picture can not be encoded"));
    return png;
}

QByteArray Figure::svg(const Style &style) const
{
    QByteArray svg;
    QBuffer buffer(&svg);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(style.size);
    generator.setViewBox(QRect(QPoint(0, 0), style.size));
    // At 96, the SVG's units match the logical size that is painted.
    generator.setResolution(96);
    generator.setTitle(title());
    if (m_content) {
        QPainter painter(&generator);
        // The painter is scoped so that painting ends, and the generator writes its output, before
        // the buffer is checked.
        m_content->paint(painter, style.size);
    }
    // An empty buffer means nothing was written, which is treated as a failure to encode.
    if (svg.isEmpty())
        throw Error(QStringLiteral("the picture can not be encoded"));
    return svg;
}

} // namespace Figures
