// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/charts/chart.h"

#include <QGraphicsGridLayout>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSceneWheelEvent>
#include <QPainter>
#include <QResizeEvent>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Charts {

// The widget in the middle of the layout that the plots paint on.
class PlotArea : public QGraphicsWidget
{
public:
    // Keeps the chart so painting can read its plot list and wheel or drag input can be passed on
    // to its zoom and pan.
    explicit PlotArea(Chart *chart) : QGraphicsWidget(chart), m_chart(chart)
    {
        // Expanding lets the grid layout give the plot area all the room the axis cells around it
        // leave over.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setFlag(QGraphicsItem::ItemClipsToShape);
        setAcceptedMouseButtons(Qt::LeftButton);
    }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        painter->fillRect(rect(), Qt::white);
        painter->save();
        painter->setClipRect(rect());
        // Shifts the painter so plots can paint in scene coordinates, the same pixels that the
        // axes' valueToPixel returns.
        painter->translate(-scenePos());
        // Grids under every data plot, whichever was added first; the data
        // plots in their own order.
        for (int kind : {Plot::Grid, Plot::Data})
            for (Plot *plot : m_chart->plots()) {
                // Hidden plots are skipped but keep their place in the list.
                if (plot->isVisible() && plot->kind() == kind)
                    plot->paint(painter);
            }
        painter->restore();
    }

protected:
    void wheelEvent(QGraphicsSceneWheelEvent *event) override
    {
        // One wheel notch is a delta of 120, so forward gives a factor of 1.1^-1 ≈ 0.91 (narrower
        // range, zoom in) and backward gives 1.1 (wider range).
        m_chart->zoom(std::pow(1.1, -event->delta() / 120.0), event->scenePos(), {LEFT, BOTTOM, RIGHT, TOP});
        event->accept();
    }
    // Accepting the press is what makes the scene send the following move events to this item, so
    // the drag below can pan.
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override { event->accept(); }
    void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override
    {
        // Pans all four axes by the cursor's movement since the last move event, so the data
        // follows the cursor.
        m_chart->pan(event->scenePos() - event->lastScenePos(), {LEFT, BOTTOM, RIGHT, TOP});
    }
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent *) override { m_chart->fitInView(); }

private:
    Chart *m_chart;
};

Chart::Chart(QGraphicsItem *parent)
    : QGraphicsWidget(parent)
    , m_layout(new QGraphicsGridLayout)
    , m_area(new PlotArea(this))
{
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(8, 12, 24, 8);
    // Cell (3,2) is the centre; the axis widgets go into the cells above, below and beside it.
    m_layout->addItem(m_area, 3, 2);
    setLayout(m_layout);
}

Chart::~Chart() = default;

AxisGraphicsWidget *Chart::axis(Position position)
{
    if (!m_axes[position]) {
        auto *widget = new AxisGraphicsWidget(position, this);
        m_axes[position] = widget;
        // Rows are indexed by Position in the order LEFT, BOTTOM, RIGHT, TOP (left of, below,
        // right of and above the plot area), the same order placeAxisLines uses.
        static const int cells[4][2] = {{3, 1}, {4, 2}, {3, 3}, {2, 2}};
        m_layout->addItem(widget, cells[position][0], cells[position][1]);
        connect(widget->axis(), &Axis::zoomRequested, this,
                [this](double f, QPointF p, QVector<Position> pos) { zoom(f, p, pos); });
        connect(widget->axis(), &Axis::translationRequested, this,
                [this](QPointF d, QVector<Position> pos) { pan(d, pos); });
        // Activating the layout first gives the new widget and the shrunken plot area their
        // geometry, so the axis line placed next matches them.
        m_layout->activate();
        placeAxisLines();
    }
    return m_axes[position];
}

void Chart::addPlot(Plot *plot, Position yPosition, Position xPosition)
{
    // All checks come before any change, so a throw leaves the chart as it was.
    if (yPosition != LEFT && yPosition != RIGHT)
        throw std::logic_error("Y axis has to be LEFT or RIGHT");
    if (xPosition != BOTTOM && xPosition != TOP)
        throw std::logic_error("X axis has to be BOTTOM or TOP");
    if (!plot)
        throw std::logic_error("Can not add NULL plot");

    // axis() creates and places any axis that does not exist yet.
    plot->setAxes(axis(xPosition)->axis(), axis(yPosition)->axis());
    connect(plot, &Plot::redrawRequest, this, &Chart::update);
    m_plots.append(plot);

    // Only a plot added while no grid is in the list brings a grid, bound to that plot's axes; if
    // the grid is later removed, the next added plot brings a new one.
    const bool hasGrid = std::any_of(m_plots.cbegin(), m_plots.cend(),
                                     [](const Plot *p) { return p->kind() == Plot::Grid; });
    if (!hasGrid) {
        auto *grid = new PlotGrid(this);
        grid->setAxes(plot->xAxis(), plot->yAxis());
        connect(grid, &Plot::redrawRequest, this, &Chart::update);
        m_plots.append(grid);
    }
    update();
}

PlotLine *Chart::createPlotLine(Position yPosition, Position xPosition)
{
    auto *line = new PlotLine(this);
    // The name counts the list before adding, grids included: the first line is named "1", then a
    // grid is appended, so the second plot is named "3".
    line->setName(QString::number(m_plots.size() + 1));
    addPlot(line, yPosition, xPosition);
    return line;
}

PlotScatter *Chart::createPlotScatter(Position yPosition, Position xPosition)
{
    auto *scatter = new PlotScatter(this);
    scatter->setName(QString::number(m_plots.size() + 1));
    addPlot(scatter, yPosition, xPosition);
    return scatter;
}

void Chart::removePlot(Plot *plot)
{
    // A plot that is not in the list is not deleted.
    if (m_plots.removeOne(plot))
        delete plot;
    update();
}

void Chart::movePlot(int from, int to)
{
    // Out-of-range indices are ignored without any change.
    if (from < 0 || from >= m_plots.size() || to < 0 || to >= m_plots.size())
        return;
    m_plots.move(from, to);
    update();
}

void Chart::fitInView(const QVector<Position> &positions)
{
    for (Position position : positions) {
        if (!m_axes[position])
            continue;
        Axis *target = m_axes[position]->axis();
        // The sentinels stay in place when no data plot is bound to this axis, and the check below
        // skips the axis.
        double lo = std::numeric_limits<double>::max();
        double hi = std::numeric_limits<double>::lowest();
        for (const Plot *plot : qAsConst(m_plots)) {
            if (plot->kind() == Plot::Grid)
                continue;
            if (plot->xAxis() == target) {
                lo = std::min(lo, plot->minX());
                hi = std::max(hi, plot->maxX());
            }
            // A plot's y extent is taken only over its x axis's current range, so x axes must be
            // fitted before y axes for the y fit to see the new x range.
            if (plot->yAxis() == target && plot->xAxis()) {
                const ValueRange range = plot->yRange({plot->xAxis()->min(), plot->xAxis()->max(), QString()});
                lo = std::min(lo, range.lower);
                hi = std::max(hi, range.upper);
            }
        }
        if (lo == std::numeric_limits<double>::max() || !std::isfinite(lo) || !std::isfinite(hi))
            continue;
        // Example: data from 2 to 12 gives a margin of 1 and a range of 1 to 13; flat data at 5
        // gives 4.5 to 5.5, and flat data at 0 gives -0.5 to 0.5.
        double margin = 0.1 * (hi - lo);
        if (margin == 0)
            margin = lo == 0 ? 0.5 : 0.1 * std::abs(lo); // flat data still gets a usable range
        target->setRange(lo - margin, hi + margin);
    }
    update();
}

void Chart::zoom(double factor, const QPointF &point, const QVector<Position> &positions)
{
    // Walks the fixed position order and only checks membership, so a position listed twice is
    // zoomed once.
    for (Position position : {LEFT, BOTTOM, RIGHT, TOP}) {
        if (!positions.contains(position) || !m_axes[position])
            continue;
        Axis *target = m_axes[position]->axis();
        const QLineF line = target->line();
        const double range = target->max() - target->min();
        const double growth = (factor - 1) * range;
        const double start = isVertical(position) ? line.y1() : line.x1();
        const double end = isVertical(position) ? line.y2() : line.x2();
        const double along = isVertical(position) ? point.y() : point.x();
        // t is the point's fraction along the line from the min end. Example: range 0 to 10, t =
        // 0.3, factor 2 gives a growth of 10 and a new range of -3 to 17, where the value at t is
        // still 3. A zero-length line zooms about the middle.
        const double t = end == start ? 0.5 : (along - start) / (end - start);
        target->setRange(target->min() - t * growth, target->max() + (1 - t) * growth);
    }
    update();
}

void Chart::pan(const QPointF &delta, const QVector<Position> &positions)
{
    for (Position position : positions) {
        if (!m_axes[position])
            continue;
        Axis *target = m_axes[position]->axis();
        const QLineF line = target->line();
        // The length is signed. Vertical lines run upward, so their length is negative, and
        // dragging down lowers the visible range's position so the data moves down with the
        // cursor.
        const double length = isVertical(position) ? line.y2() - line.y1() : line.x2() - line.x1();
        // A zero-length line, for example one not laid out yet, would divide by zero.
        if (length == 0)
            continue;
        // Example: range 0 to 100 on a 500 px axis, dragged 50 px right, gives a shift of 10 and a
        // range of -10 to 90.
        const double shift = (target->max() - target->min())
                             * (isVertical(position) ? delta.y() : delta.x()) / length;
        target->setRange(target->min() - shift, target->max() - shift);
    }
    update();
}

QRectF Chart::plotRect() const
{
    return m_area->sceneBoundingRect();
}

void Chart::setGeometry(const QRectF &rect)
{
    QGraphicsWidget::setGeometry(rect);
    // The layout must settle before the axis lines are read from the plot area, and the lines
    // before resized is emitted, so listeners see the current plotRect.
    m_layout->activate();
    placeAxisLines();
    Q_EMIT resized();
}

void Chart::placeAxisLines()
{
    const QRectF area = m_area->sceneBoundingRect();
    // Each line runs from the min end to the max end; vertical lines go from bottom to top, so
    // values grow upward.
    const QLineF lines[4] = {
        QLineF(area.bottomLeft(), area.topLeft()),     // LEFT: min at the bottom
        QLineF(area.bottomLeft(), area.bottomRight()), // BOTTOM
        QLineF(area.bottomRight(), area.topRight()),   // RIGHT
        QLineF(area.topLeft(), area.topRight()),       // TOP
    };
    for (int position = 0; position < 4; ++position) {
        if (m_axes[position])
            m_axes[position]->axis()->setLine(lines[position]);
    }
}

// The plot area and the axes are separate items, so repainting the chart item alone would leave
// them stale.
void Chart::update()
{
    QGraphicsWidget::update();
    m_area->update();
    for (AxisGraphicsWidget *widget : m_axes) {
        if (widget)
            widget->axis()->update();
    }
}

void Chart::clearPlotsData()
{
    // Grid plots are cleared as well.
    for (Plot *plot : qAsConst(m_plots))
        plot->clearData();
    update();
}

ChartView::ChartView(QWidget *parent)
    : QGraphicsView(parent)
    , m_chart(new Chart)
{
    // The view owns the scene and the scene owns the chart.
    setScene(new QGraphicsScene(this));
    scene()->addItem(m_chart);
    setRenderHint(QPainter::Antialiasing);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(Qt::white);
}

void ChartView::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    // The scene rect is the viewport at the origin, so scene and view pixels coincide and the
    // scroll bars turned off above are never needed.
    const QRectF area(QPointF(0, 0), QSizeF(viewport()->size()));
    scene()->setSceneRect(area);
    m_chart->setGeometry(area);
}

} // namespace Charts
