// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "widgets/charts/position.h"

#include <QColor>
#include <QObject>
#include <QPen>
#include <QPointF>
#include <QVector>

#include <limits>

class QPainter;

namespace Charts {

class Axis;

// Something drawn in the plot area against one horizontal and one vertical
// axis. Coordinates are the axes' values; plots paint in scene coordinates.
class Plot : public QObject
{
    Q_OBJECT

public:
    enum Kind { Grid = 0, Data = 1 };

    explicit Plot(int kind, QObject *parent = nullptr);

    virtual double minX() const { return m_minX; }
    virtual double maxX() const { return m_maxX; }
    virtual double minY() const { return m_minY; }
    virtual double maxY() const { return m_maxY; }
    // The smallest and largest y over the given x range.
    virtual ValueRange yRange(const ValueRange &xRange) const = 0;
    virtual void paint(QPainter *painter) = 0;

    int kind() const { return m_kind; }
    Axis *xAxis() const { return m_xAxis; }
    Axis *yAxis() const { return m_yAxis; }
    void setAxes(Axis *xAxis, Axis *yAxis);
    QString name() const { return m_name; }
    void setName(const QString &name);
    bool isVisible() const { return m_visible; }
    void setVisible(bool visible);
    bool isListed() const { return m_listed; }
    void setListed(bool listed) { m_listed = listed; }
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

Q_SIGNALS:
    void redrawRequest();
    void nameChanged(QString name);
    void visibleChanged(bool visible);
    void colorChanged(QColor color);

public Q_SLOTS:
    virtual void clearData() = 0;

protected:
    double m_minX = std::numeric_limits<double>::max();
    double m_maxX = std::numeric_limits<double>::lowest();
    double m_minY = std::numeric_limits<double>::max();
    double m_maxY = std::numeric_limits<double>::lowest();

private:
    int m_kind;
    Axis *m_xAxis = nullptr; // not owned
    Axis *m_yAxis = nullptr; // not owned
    QString m_name;
    bool m_visible = true;
    bool m_listed = true;
    QColor m_color;
};

// A spectrum: points in ascending x joined by lines. Long series are drawn
// from a cache of segments that keeps only the extremes of each pixel column.
class PlotLine : public Plot
{
    Q_OBJECT

public:
    explicit PlotLine(QObject *parent = nullptr);

    void setPoints(const QVector<QPointF> &points);
    const QVector<QPointF> &points() const { return m_points; }
    ValueRange yRange(const ValueRange &xRange) const override;
    void paint(QPainter *painter) override;
    void clearData() override;

    // Makes the segment cache fit the current axes; answers whether it had
    // to be rebuilt. paint() calls it.
    bool ensureCache();
    // Consecutive pairs are segments, in pixels relative to the pixel of the
    // data point (0, 0).
    const QVector<QPointF> &segmentCache() const { return m_cache; }
    QPen pen() const { return m_pen; }
    // Solid by default; dashed or dotted lines tell limits apart.
    void setStyle(Qt::PenStyle style);

private:
    void rebuildCache();

    QPen m_pen;
    QVector<QPointF> m_points;
    QVector<QPointF> m_cache;
    double m_cachedScaleX = 0;
    double m_cachedScaleY = 0;
};

// Points drawn as small markers (discs by default), for score plots; no
// lines between them.
class PlotScatter : public Plot
{
    Q_OBJECT

public:
    enum Marker { Circle, Square, Triangle, Diamond, Cross };

    explicit PlotScatter(QObject *parent = nullptr);

    Marker marker() const { return m_marker; }
    void setMarker(Marker marker) { m_marker = marker; }

    void setPoints(const QVector<QPointF> &points);
    const QVector<QPointF> &points() const { return m_points; }
    void setMarkerSize(double pixels) { m_markerSize = pixels; }
    ValueRange yRange(const ValueRange &xRange) const override;
    void paint(QPainter *painter) override;
    void clearData() override;

private:
    QVector<QPointF> m_points;
    double m_markerSize = 6;
    Marker m_marker = Circle;
};

// The background grid: major lines at the ticks of both axes, minor lines
// between ticks that are far apart.
class PlotGrid : public Plot
{
    Q_OBJECT

public:
    explicit PlotGrid(QObject *parent = nullptr);

    ValueRange yRange(const ValueRange &xRange) const override;
    void paint(QPainter *painter) override;
    void clearData() override {}
};

} // namespace Charts
