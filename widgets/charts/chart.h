// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "widgets/charts/axis.h"
#include "widgets/charts/plot.h"

#include <QGraphicsView>
#include <QGraphicsWidget>
#include <QList>

class QGraphicsGridLayout;

namespace Charts {

class PlotArea;

// A plot area with up to four axes around it and an ordered list of plots,
// drawn first to last. The first data plot brings a background grid along.
// Wheel over the plot area zooms about the cursor, dragging pans, a double
// click fits the axes to the data.
class Chart : public QGraphicsWidget
{
    Q_OBJECT

public:
    explicit Chart(QGraphicsItem *parent = nullptr);
    ~Chart() override;

    // Binds plot to the axes at the two positions and appends it. Throws
    // std::logic_error for a y position other than LEFT/RIGHT, an x position
    // other than BOTTOM/TOP, or a null plot, in that order, changing nothing.
    void addPlot(Plot *plot, Position yPosition, Position xPosition);
    PlotLine *createPlotLine(Position yPosition = LEFT, Position xPosition = BOTTOM);
    PlotScatter *createPlotScatter(Position yPosition = LEFT, Position xPosition = BOTTOM);
    // Removes plot from the list and deletes it (grids included).
    void removePlot(Plot *plot);
    const QList<Plot *> &plots() const { return m_plots; }
    // Reorders the list; ChartSettings moves layers with it.
    void movePlot(int from, int to);

    // The axis widget at position, created and placed on first use.
    AxisGraphicsWidget *axis(Position position);
    bool hasAxis(Position position) const { return m_axes[position] != nullptr; }

    // Rescales the listed axes to the data of the plots bound to them, with
    // a tenth of the span as margin on both sides. List horizontal axes first.
    void fitInView(const QVector<Position> &positions = {BOTTOM, TOP, LEFT, RIGHT});
    // Zooms the listed axes by factor about the scene point: above 1 widens
    // the range, below 1 narrows it; the value under the point stays put.
    void zoom(double factor, const QPointF &point, const QVector<Position> &positions);
    // Moves the listed axes' ranges with a drag of delta scene pixels.
    void pan(const QPointF &delta, const QVector<Position> &positions);

    // The plot area in scene coordinates.
    QRectF plotRect() const;
    void setGeometry(const QRectF &rect) override;

Q_SIGNALS:
    void resized();

public Q_SLOTS:
    void update();
    void clearPlotsData();

private:
    void placeAxisLines();

    QGraphicsGridLayout *m_layout;
    PlotArea *m_area;
    AxisGraphicsWidget *m_axes[4] = {nullptr, nullptr, nullptr, nullptr};
    QList<Plot *> m_plots;
};

// A view that shows one chart and keeps it the size of the viewport.
class ChartView : public QGraphicsView
{
    Q_OBJECT

public:
    explicit ChartView(QWidget *parent = nullptr);
    Chart *chart() const { return m_chart; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    Chart *m_chart; // owned by the scene
};

} // namespace Charts
