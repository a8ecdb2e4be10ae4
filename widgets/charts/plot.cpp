// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/charts/plot.h"

#include "widgets/charts/axis.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace Charts {

namespace {

// Relative tolerance under which two scales or positions count as the same.
constexpr double Tolerance = 0.000618;

// Relative to the smaller magnitude: near(1000, 1000.5) holds, as 0.5 < 0.618. If either value is
// zero the bound is zero and the strict test fails, so zero is never near anything, itself
// included.
bool near(double a, double b)
{
    return std::abs(a - b) < Tolerance * std::min(std::abs(a), std::abs(b));
}

// Starts from an inverted range so the first point sets all four bounds; with no points the minima
// stay at the largest double and the maxima at the lowest, so min ends up above max.
void updateBounds(const QVector<QPointF> &points, double *minX, double *maxX, double *minY, double *maxY)
{
    *minX = *minY = std::numeric_limits<double>::max();
    *maxX = *maxY = std::numeric_limits<double>::lowest();
    for (const QPointF &p : points) {
        *minX = std::min(*minX, p.x());
        *maxX = std::max(*maxX, p.x());
        *minY = std::min(*minY, p.y());
        *maxY = std::max(*maxY, p.y());
    }
}

// Only points with x inside xRange, both ends included, count. When none do, the result stays
// inverted (lower at the largest double, upper at the lowest), and the name is always empty.
ValueRange yRangeOf(const QVector<QPointF> &points, const ValueRange &xRange)
{
    ValueRange range{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), QString()};
    for (const QPointF &p : points) {
        if (p.x() >= xRange.lower && p.x() <= xRange.upper) {
            range.lower = std::min(range.lower, p.y());
            range.upper = std::max(range.upper, p.y());
        }
    }
    return range;
}

} // namespace

Plot::Plot(int kind, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
{
}

// Only stores the pointers: no signal is emitted and no cache is cleared.
void Plot::setAxes(Axis *xAxis, Axis *yAxis)
{
    m_xAxis = xAxis;
    m_yAxis = yAxis;
}

void Plot::setName(const QString &name)
{
    // An unchanged name emits nothing.
    if (name == m_name)
        return;
    m_name = name;
    Q_EMIT nameChanged(name);
}

void Plot::setVisible(bool visible)
{
    if (visible == m_visible)
        return;
    // A visibility change both tells listeners and asks for a repaint.
    m_visible = visible;
    Q_EMIT visibleChanged(visible);
    Q_EMIT redrawRequest();
}

void Plot::setColor(const QColor &color)
{
    // Unlike name and visibility, the colour is stored and signalled even when it equals the
    // current one; PlotLine listens to colorChanged to recolour its pen.
    m_color = color;
    Q_EMIT colorChanged(color);
    Q_EMIT redrawRequest();
}

// A data plot with a black pen two pixels wide; the connection below keeps the pen's colour equal
// to the plot's colour.
PlotLine::PlotLine(QObject *parent)
    : Plot(Data, parent)
    , m_pen(Qt::black, 2)
{
    // Widths in scene pixels, not device pixels: a picture drawn at a higher
    // resolution (a scaled painter) gets lines as much thicker as its text.
    connect(this, &Plot::colorChanged, this, [this](QColor color) { m_pen.setColor(color); });
}

void PlotLine::setStyle(Qt::PenStyle style)
{
    // Only the dash pattern changes; width and colour stay.
    m_pen.setStyle(style);
    Q_EMIT redrawRequest();
}

void PlotLine::setPoints(const QVector<QPointF> &points)
{
    // The cache was built from the old points, so it is dropped and the next paint rebuilds it;
    // bounds are recomputed over all points, not just the visible ones.
    m_points = points;
    m_cache.clear();
    updateBounds(m_points, &m_minX, &m_maxX, &m_minY, &m_maxY);
    Q_EMIT redrawRequest();
}

ValueRange PlotLine::yRange(const ValueRange &xRange) const
{
    return yRangeOf(m_points, xRange);
}

void PlotLine::clearData()
{
    m_points.clear();
    m_cache.clear();
    Q_EMIT redrawRequest();
}

// Builds the segment pairs from the points whose x lies within the axis range (min and max taken
// in either order), relying on x ascending. The output is the first point, then for each finished
// pixel column its lowest and highest point in x order, each twice, then the last point, so
// entries pair into joined segments: first-a, a-b, b-a2, a2-b2 and so on. Positions are pixel
// offsets from the pixel of value 0, which lets paint reuse them after a pan by moving the
// painter.
void PlotLine::rebuildCache()
{
    m_cache.clear();
    if (m_points.isEmpty() || !xAxis() || !yAxis())
        return;
    const double low = std::min(xAxis()->min(), xAxis()->max());
    const double high = std::max(xAxis()->min(), xAxis()->max());
    int first = 0, last = m_points.size() - 1;
    // first stops at the first point at or above low, last at the last point at or below high;
    // they never cross, so with no point in range both end on one point.
    while (first < last && m_points.at(first).x() < low)
        ++first;
    while (last > first && m_points.at(last).x() > high)
        --last;

    const double originX = xAxis()->valueToPixel(0);
    const double originY = yAxis()->valueToPixel(0);
    auto emitPoint = [&](const QPointF &p) {
        m_cache.append(QPointF(xAxis()->valueToPixel(p.x()) - originX,
                               yAxis()->valueToPixel(p.y()) - originY));
    };

    emitPoint(m_points.at(first));
    bool open = false;
    double column = 0;
    QPointF lowest, highest;
    for (int i = first + 1; i <= last; ++i) {
        const QPointF &p = m_points.at(i);
        // Points are grouped by rounded pixel column: points at pixels 10.2, 9.8 and 11.1 fall in
        // columns 10, 10 and 11, so the third closes column 10 and opens column 11.
        const double pixel = std::round(xAxis()->valueToPixel(p.x()));
        if (!open || pixel != column) {
            if (open) {
                // The finished column: its extremes in x order, each twice.
                const bool highestFirst = highest.x() <= lowest.x();
                // When a column has a single point, lowest and highest are that point and all four
                // entries are equal; paint drops the repeats.
                const QPointF &a = highestFirst ? highest : lowest;
                const QPointF &b = highestFirst ? lowest : highest;
                emitPoint(a);
                emitPoint(a);
                emitPoint(b);
                emitPoint(b);
            }
            open = true;
            column = pixel;
            // A new column starts with its first point as both extremes.
            lowest = highest = p;
            continue;
        }
        if (p.y() < lowest.y())
            lowest = p;
        if (p.y() > highest.y())
            highest = p;
    }
    // The last in-range point ends the chain, giving the final segment.
    emitPoint(m_points.at(last));
}

// Returns false when there is nothing to draw. An empty cache is rebuilt at once. Otherwise the
// cache is kept only when both axis scales are near those stored at the last rebuild below and the
// cached span still reaches, at each end, the axis end or the data end. For example, with the
// cache starting at pixel 50, the axis at 40 and the data at 30, a pan has uncovered data on the
// left and the cache is rebuilt.
bool PlotLine::ensureCache()
{
    if (m_points.isEmpty() || !xAxis() || !yAxis())
        return false;
    const double scaleX = xAxis()->scale();
    const double scaleY = yAxis()->scale();
    if (m_cache.isEmpty()) {
        rebuildCache();
        return true;
    }

    const double originX = xAxis()->valueToPixel(0);
    // Cached entries are relative to the pixel of value 0, so adding it back gives their scene
    // position under the current axis.
    const double firstCached = m_cache.first().x() + originX;
    const double lastCached = m_cache.last().x() + originX;
    const double firstData = xAxis()->valueToPixel(m_points.first().x());
    const double lastData = xAxis()->valueToPixel(m_points.last().x());
    const double axisStart = std::min(xAxis()->line().x1(), xAxis()->line().x2());
    const double axisEnd = std::max(xAxis()->line().x1(), xAxis()->line().x2());
    const bool sameScale = near(scaleX, m_cachedScaleX) && near(scaleY, m_cachedScaleY);
    const bool coversStart = firstCached <= axisStart || firstCached <= firstData || near(firstCached, firstData);
    const bool coversEnd = lastCached >= axisEnd || lastCached >= lastData || near(lastCached, lastData);
    if (sameScale && coversStart && coversEnd)
        return false;
    rebuildCache();
    m_cachedScaleX = scaleX;
    m_cachedScaleY = scaleY;
    return true;
}

void PlotLine::paint(QPainter *painter)
{
    if (m_points.isEmpty() || !xAxis() || !yAxis())
        return;
    painter->save();
    painter->setPen(m_pen);
    // Translating to the pixel of value 0 puts the cache's offsets in place; ensureCache then
    // works with axis pixels only, so the translation does not affect it.
    painter->translate(xAxis()->valueToPixel(0), yAxis()->valueToPixel(0));
    ensureCache();
    // The segments join end to end (each starts where the one before
    // ended): one polyline, which a vector picture keeps as one path.
    QVector<QPointF> chain;
    // The chain takes the first entry and then the end of each pair (odd indices), so it holds at
    // most size / 2 + 1 points.
    chain.reserve(m_cache.size() / 2 + 1);
    if (!m_cache.isEmpty())
        chain.append(m_cache.first());
    // A column of one point gives it twice; a segment of no length would
    // break the stroke's joins (a visible notch in the line).
    for (int i = 1; i < m_cache.size(); i += 2)
        if (m_cache.at(i) != chain.last())
            chain.append(m_cache.at(i));
    painter->drawPolyline(chain.constData(), chain.size());
    painter->restore();
}

PlotScatter::PlotScatter(QObject *parent)
    : Plot(Data, parent)
{
}

void PlotScatter::setPoints(const QVector<QPointF> &points)
{
    m_points = points;
    updateBounds(m_points, &m_minX, &m_maxX, &m_minY, &m_maxY);
    Q_EMIT redrawRequest();
}

ValueRange PlotScatter::yRange(const ValueRange &xRange) const
{
    return yRangeOf(m_points, xRange);
}

void PlotScatter::clearData()
{
    m_points.clear();
    Q_EMIT redrawRequest();
}

void PlotScatter::paint(QPainter *painter)
{
    // Every point gets the same marker shape, m_markerSize pixels across; an invalid colour falls
    // back to black, outlined in a darker shade of the fill.
    if (m_points.isEmpty() || !xAxis() || !yAxis())
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QColor fill = color().isValid() ? color() : QColor(Qt::black);
    painter->setPen(QPen(fill.darker(150), 1));
    painter->setBrush(fill);
    const double r = m_markerSize / 2;
    for (const QPointF &p : m_points) {
        const QPointF c(xAxis()->valueToPixel(p.x()), yAxis()->valueToPixel(p.y()));
        switch (m_marker) {
        case Circle:
            painter->drawEllipse(c, r, r);
            break;
        case Square:
            painter->drawRect(QRectF(c - QPointF(r, r), QSizeF(2 * r, 2 * r)));
            break;
        case Triangle: {
            // Corners are multiples of r around the centre, the triangle pointing up.
            const QPointF corners[] = {c + QPointF(0, -1.2 * r), c + QPointF(1.1 * r, 0.8 * r), c + QPointF(-1.1 * r, 0.8 * r)};
            painter->drawPolygon(corners, 3);
            break;
        }
        case Diamond: {
            const QPointF corners[] = {c + QPointF(0, -1.3 * r), c + QPointF(1.3 * r, 0), c + QPointF(0, 1.3 * r),
                                       c + QPointF(-1.3 * r, 0)};
            painter->drawPolygon(corners, 4);
            break;
        }
        case Cross:
            // Crosses are stroked in the fill colour at width 2 instead of the outline pen; the
            // pen stays set for the rest of the loop, which then only draws crosses, as the marker
            // is the same for all points.
            painter->setPen(QPen(fill, 2));
            painter->drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
            painter->drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
            break;
        }
    }
    painter->restore();
}

PlotGrid::PlotGrid(QObject *parent)
    : Plot(Grid, parent)
{
    // Marked as not listed, unlike the data plots, whose flag defaults to true.
    setListed(false);
}

ValueRange PlotGrid::yRange(const ValueRange &) const
{
    // Ignores the x range: the whole y axis span, or 0 to 1 when no y axis is set.
    return yAxis() ? ValueRange{yAxis()->min(), yAxis()->max(), QString()} : ValueRange{0, 1, QString()};
}

void PlotGrid::paint(QPainter *painter)
{
    if (!xAxis() || !yAxis())
        return;
    const QLineF xLine = xAxis()->line();
    const QLineF yLine = yAxis()->line();
    // The plot rectangle: x from the x axis's line, y from the y axis's line.
    const double left = std::min(xLine.x1(), xLine.x2());
    const double right = std::max(xLine.x1(), xLine.x2());
    const double top = std::min(yLine.y1(), yLine.y2());
    const double bottom = std::max(yLine.y1(), yLine.y2());
    const double width = right - left, height = bottom - top;

    // Light and solid, under the data: a guide for the eye, not a part of
    // the picture.
    QPen major(QColor(222, 222, 222), 1, Qt::SolidLine);
    QPen minor(QColor(240, 240, 240), 1, Qt::SolidLine);
    painter->save();
    // Antialiasing off keeps one-pixel lines sharp instead of spreading them over two pixel rows.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->translate(left, top);
    // Lines exactly on the rectangle's edge or outside it are skipped.
    auto horizontal = [&](double row, const QPen &pen) {
        if (row > 0 && row < height) {
            painter->setPen(pen);
            painter->drawLine(QPointF(0, row), QPointF(width, row));
        }
    };
    auto vertical = [&](double column, const QPen &pen) {
        if (column > 0 && column < width) {
            painter->setPen(pen);
            painter->drawLine(QPointF(column, 0), QPointF(column, height));
        }
    };

    // Rows are measured from the top, and previous starts at the top edge. A minor line goes
    // halfway between a tick and the one before when the gap exceeds 50 pixels: ticks at rows 300
    // and 200 give a minor line at row 250. half is positive only when a tick lies above the one
    // before it, so the first tick never gets one.
    double previous = 0;
    for (double value : yAxis()->ticks()) {
        const double row = yAxis()->valueToPixel(value) - top;
        horizontal(row, major);
        const double half = (previous - row) / 2;
        if (half > 25)
            horizontal(row + half, minor);
        previous = row;
    }
    previous = 0;
    // Columns grow to the right, so here the gap is column minus previous; counting from the left
    // edge, a first tick at column 120 gives a minor line at column 60.
    for (double value : xAxis()->ticks()) {
        const double column = xAxis()->valueToPixel(value) - left;
        vertical(column, major);
        const double half = (column - previous) / 2;
        if (half > 25)
            vertical(column - half, minor);
        previous = column;
    }
    painter->restore();
}

} // namespace Charts
