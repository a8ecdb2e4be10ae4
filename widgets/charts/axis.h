// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "widgets/charts/position.h"
#include "widgets/numbergeneratornice.h"

#include <QFont>
#include <QGraphicsObject>
#include <QGraphicsWidget>
#include <QLineF>
#include <QSizeF>

namespace Charts {

// One axis: a value range drawn along a line in scene coordinates, with
// ticks and labels at nice values and an optional title. The minimum lies on
// the line's first point, the maximum on its second.
class Axis : public QGraphicsObject
{
    Q_OBJECT

public:
    explicit Axis(Position position, QGraphicsItem *parent = nullptr);

    Position position() const { return m_position; }
    double min() const { return m_min; }
    double max() const { return m_max; }
    void setRange(double min, double max);
    QLineF line() const { return m_line; }
    void setLine(const QLineF &line);
    double tickLength() const { return m_tickLength; }
    QSizeF labelSize() const { return m_labelSize; }
    QString title() const { return m_title; }
    void setTitle(const QString &title);
    // The values along the axis are base-10 logarithms of what the labels
    // show: ticks at whole powers of ten (when the range spans two or more),
    // labelled with the powers themselves (0.01, 0.1, 1, 10, ...).
    bool isLogarithmic() const { return m_logarithmic; }
    void setLogarithmic(bool logarithmic);
    // A fitted axis keeps its tick labels apart (fewer ticks where eleven
    // would run together) and its title within its length (elided); off by
    // default, where every axis asks for eleven ticks whatever its length.
    bool isFitted() const { return m_fitted; }
    void setFitted(bool fitted);
    QFont font() const { return m_font; }

    // The pixel (scene x for horizontal axes, y for vertical ones) of value.
    double valueToPixel(double value) const;
    double pixelToValue(double pixel) const;
    // Pixels per unit along the axis (negative for vertical axes).
    double scale() const;
    // The tick values within the range.
    QVector<double> ticks() const;

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

Q_SIGNALS:
    // The room the tick labels need changed with the range.
    void labelSizeChanged();
    void zoomRequested(double factor, QPointF point, QVector<Charts::Position> pos);
    void translationRequested(QPointF delta, QVector<Charts::Position> pos);

protected:
    void wheelEvent(QGraphicsSceneWheelEvent *event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;

private:
    // The text of the tick at value.
    QString tickLabel(double value) const;
    // The nice values within the range, about requested of them.
    QVector<double> generated(int requested) const;
    // Measures the tick labels of the current range.
    void updateLabelSize();

    Position m_position;
    double m_min = 0;
    double m_max = 1;
    bool m_fitted = false;
    double m_tickLength = 5;
    QLineF m_line;
    mutable NumberGeneratorNice m_generator;
    QSizeF m_labelSize{50, 20};
    QSizeF m_titleSize{300, 30};
    QFont m_font;
    QString m_title;
    bool m_logarithmic = false;
};

// The layout item that reserves room for an axis beside the plot area; it
// owns the axis.
class AxisGraphicsWidget : public QGraphicsWidget
{
    Q_OBJECT

public:
    explicit AxisGraphicsWidget(Position position, QGraphicsItem *parent = nullptr);
    Axis *axis() const { return m_axis; }

protected:
    QSizeF sizeHint(Qt::SizeHint which, const QSizeF &constraint) const override;

private:
    Axis *m_axis; // child item
};

} // namespace Charts
