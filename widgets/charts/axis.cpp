// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/charts/axis.h"

#include <QFontMetricsF>

#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSceneWheelEvent>
#include <QPainter>

#include <cmath>
#include <limits>

namespace Charts {

Axis::Axis(Position position, QGraphicsItem *parent)
    : QGraphicsObject(parent)
    , m_position(position)
{
    m_generator.setRequestedCount(100);
    setAcceptedMouseButtons(Qt::LeftButton);
    // In pixels, not points: a point size becomes more pixels on a device of
    // more dots per inch (a 192 dpi picture), while the layout measured the
    // text on the screen; text in pixels scales only with the painter's
    // transform, as everything else drawn does.
    m_font.setPixelSize(12);
}

void Axis::setLogarithmic(bool logarithmic)
{
    if (logarithmic == m_logarithmic)
        return;
    m_logarithmic = logarithmic;
    updateLabelSize();
    update();
}

void Axis::setFitted(bool fitted)
{
    if (fitted == m_fitted)
        return;
    m_fitted = fitted;
    update();
}

void Axis::setRange(double min, double max)
{
    prepareGeometryChange();
    m_min = min;
    m_max = max;
    updateLabelSize();
    update();
}

QString Axis::tickLabel(double value) const
{
    if (m_logarithmic)
        return QString::number(std::pow(10.0, value), 'g', 6);
    // A tick at zero computed as 1e-17 reads as 0.
    const double shown = std::abs(value) < 1e-9 * std::abs(m_max - m_min) ? 0.0 : value;
    return QString::number(shown, 'g', 6);
}

void Axis::updateLabelSize()
{
    // Wide labels ("-0.00035") would otherwise run past the room the layout
    // gives the axis and be cut off at the edge of the chart.
    const QFontMetricsF metrics(m_font);
    // Measured on the eleven ticks whatever a fitted axis draws: the room the
    // layout gives it must not depend on the length the layout gives it.
    double width = 0;
    for (double value : generated(11))
        width = std::max(width, metrics.horizontalAdvance(tickLabel(value)));
    const QSizeF size(std::max(30.0, std::ceil(width) + 6), std::max(20.0, std::ceil(metrics.height()) + 4));
    if (size == m_labelSize)
        return;
    m_labelSize = size;
    Q_EMIT labelSizeChanged();
}

void Axis::setLine(const QLineF &line)
{
    prepareGeometryChange();
    m_line = line;
    update();
}

void Axis::setTitle(const QString &title)
{
    m_title = title;
    QFont titleFont = m_font;
    titleFont.setBold(true);
    const QFontMetricsF metrics(titleFont);
    m_titleSize = QSizeF(std::max(300.0, std::ceil(metrics.horizontalAdvance(title)) + 10), 30);
    update();
}

double Axis::valueToPixel(double value) const
{
    const double start = isVertical(m_position) ? m_line.y1() : m_line.x1();
    const double end = isVertical(m_position) ? m_line.y2() : m_line.x2();
    if (m_max == m_min)
        return start;
    return (value - m_min) / (m_max - m_min) * (end - start) + start;
}

double Axis::pixelToValue(double pixel) const
{
    const double start = isVertical(m_position) ? m_line.y1() : m_line.x1();
    const double end = isVertical(m_position) ? m_line.y2() : m_line.x2();
    if (end == start)
        return m_min;
    return (pixel - start) / (end - start) * (m_max - m_min) + m_min;
}

double Axis::scale() const
{
    const double start = isVertical(m_position) ? m_line.y1() : m_line.x1();
    const double end = isVertical(m_position) ? m_line.y2() : m_line.x2();
    return m_max == m_min ? 0 : (end - start) / (m_max - m_min);
}

QVector<double> Axis::ticks() const
{
    QVector<double> values = generated(11);
    if (!m_fitted)
        return values;
    // Fewer ticks until the widest (or, on a vertical axis, the tallest)
    // label fits between two neighbours with a little space left.
    const QFontMetricsF metrics(m_font);
    for (int requested = 10; requested >= 2 && values.size() > 1; --requested) {
        double room = std::numeric_limits<double>::max(), needed = 0;
        for (int i = 0; i < values.size(); ++i) {
            if (i > 0)
                room = std::min(room, std::abs(valueToPixel(values.at(i)) - valueToPixel(values.at(i - 1))));
            needed = std::max(needed, isVertical(m_position) ? metrics.height() + 2
                                                             : metrics.horizontalAdvance(tickLabel(values.at(i))) + 8);
        }
        if (room >= needed)
            break;
        values = generated(requested);
    }
    return values;
}

QVector<double> Axis::generated(int requested) const
{
    const double low = std::min(m_min, m_max), high = std::max(m_min, m_max);
    if (m_logarithmic && high - low >= 4) {
        // Whole powers of ten, every one or every few.
        const double step = std::max(1.0, std::ceil((high - low) / std::max(1, requested - 3)));
        QVector<double> powers;
        for (double value = std::ceil(low / step) * step; value <= high + 1e-9; value += step)
            powers.append(value);
        return powers;
    }
    if (m_logarithmic) {
        // A few decades: 1, 2 and 5 of each; less than one: every digit.
        for (const QVector<int> &mantissas : {QVector<int>{1, 2, 5}, QVector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
            QVector<double> values;
            for (double decade = std::floor(low); decade <= std::ceil(high); ++decade)
                for (int mantissa : mantissas) {
                    const double value = decade + std::log10(double(mantissa));
                    if (value >= low - 1e-9 && value <= high + 1e-9)
                        values.append(value);
                }
            if (values.size() >= 4 || (values.size() >= 2 && mantissas.size() > 3))
                return values;
        }
    }
    m_generator.setRangeStart(m_min);
    m_generator.setRangeEnd(m_max);
    m_generator.setRequestedCount(quint64(requested));
    m_generator.generate();
    QVector<double> inside;
    // A little tolerance, so that a tick on the range's end is not lost to rounding.
    const double slack = (high - low) * 1e-9;
    for (double value : m_generator.values()) {
        if (value >= low - slack && value <= high + slack)
            inside.append(value);
    }
    return inside;
}

QRectF Axis::boundingRect() const
{
    if (parentItem())
        return parentItem()->boundingRect().adjusted(-60, -30, 60, 30);
    return QRectF(-1e4, -1e4, 2e4, 2e4);
}

void Axis::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    painter->save();
    painter->translate(-scenePos()); // the line and the ticks are in scene coordinates
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QPen(Qt::black, 1));
    painter->drawLine(m_line);
    painter->setFont(m_font);

    const QPointF direction = m_line.p2() - m_line.p1();
    const double manhattan = std::abs(direction.x()) + std::abs(direction.y());
    if (manhattan > 0) {
        const QPointF d = QPointF(-direction.y(), direction.x()) / manhattan * m_tickLength;
        const double w = m_labelSize.width(), h = m_labelSize.height();
        for (double value : ticks()) {
            const double pixel = valueToPixel(value);
            const QPointF p = isVertical(m_position) ? QPointF(m_line.x1(), pixel)
                                                     : QPointF(pixel, m_line.y1());
            const QString label = tickLabel(value);
            QRectF cell;
            int flags = 0;
            switch (m_position) {
            case LEFT:
                cell = QRectF((p - d) - QPointF(w + 5, h / 2), m_labelSize);
                flags = Qt::AlignRight | Qt::AlignVCenter;
                painter->drawLine(p - d, p);
                break;
            case TOP:
                cell = QRectF((p - 2 * d) - QPointF(w / 2, h), m_labelSize);
                flags = Qt::AlignHCenter | Qt::AlignBottom;
                painter->drawLine(p - d, p);
                break;
            case BOTTOM:
                cell = QRectF((p + d) - QPointF(w / 2, 0), m_labelSize);
                flags = Qt::AlignHCenter | Qt::AlignTop;
                painter->drawLine(p + d, p);
                break;
            case RIGHT:
                cell = QRectF((p + 2 * d) + QPointF(5, -h / 2), m_labelSize);
                flags = Qt::AlignLeft | Qt::AlignVCenter;
                painter->drawLine(p + d, p);
                break;
            }
            painter->drawText(cell, flags, label);
        }
    }

    if (!m_title.isEmpty()) {
        const QPointF centre = (m_line.p1() + m_line.p2()) / 2;
        const double tw = m_titleSize.width(), th = m_titleSize.height();
        QFont titleFont = m_font;
        titleFont.setBold(true);
        painter->setFont(titleFont);
        // A fitted axis's title no longer than the axis, where the titles
        // of other axes or a second chart may lie beyond its ends.
        const QString title = m_fitted ? QFontMetricsF(titleFont).elidedText(m_title, Qt::ElideRight, m_line.length())
                                       : m_title;
        switch (m_position) {
        case BOTTOM:
            painter->drawText(QRectF(centre.x() - tw / 2, centre.y() + 24, tw, th / 1.5), Qt::AlignCenter, title);
            break;
        case TOP:
            painter->drawText(QRectF(centre.x() - tw / 2, centre.y() - 28 - th / 1.5, tw, th / 1.5), Qt::AlignCenter, title);
            break;
        case LEFT:
        case RIGHT: {
            const double offset = m_position == LEFT ? -(m_labelSize.width() + 28) : m_labelSize.width() + 28;
            painter->translate(centre.x() + offset, centre.y());
            painter->rotate(m_position == LEFT ? -90 : 90);
            painter->drawText(QRectF(-tw / 2, -th / 3, tw, th / 1.5), Qt::AlignCenter, title);
            break;
        }
        }
    }
    painter->restore();
}

void Axis::wheelEvent(QGraphicsSceneWheelEvent *event)
{
    const double factor = std::pow(1.1, -event->delta() / 120.0);
    Q_EMIT zoomRequested(factor, event->scenePos(), {m_position});
    event->accept();
}

void Axis::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    event->accept();
}

void Axis::mouseMoveEvent(QGraphicsSceneMouseEvent *event)
{
    Q_EMIT translationRequested(event->scenePos() - event->lastScenePos(), {m_position});
    event->accept();
}

AxisGraphicsWidget::AxisGraphicsWidget(Position position, QGraphicsItem *parent)
    : QGraphicsWidget(parent)
    , m_axis(new Axis(position, this))
{
    setSizePolicy(isVertical(position) ? QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding)
                                       : QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed));
    connect(m_axis, &Axis::labelSizeChanged, this, [this] { updateGeometry(); });
}

QSizeF AxisGraphicsWidget::sizeHint(Qt::SizeHint which, const QSizeF &constraint) const
{
    if (which == Qt::MinimumSize || which == Qt::PreferredSize || which == Qt::MaximumSize) {
        const bool titled = !m_axis->title().isEmpty();
        if (isVertical(m_axis->position()))
            return QSizeF(m_axis->labelSize().width() + 15 + (titled ? 26 : 0),
                          which == Qt::MaximumSize ? 1e6 : 50);
        return QSizeF(which == Qt::MaximumSize ? 1e6 : 50, m_axis->labelSize().height() + 12 + (titled ? 26 : 0));
    }
    return QGraphicsWidget::sizeHint(which, constraint);
}

} // namespace Charts
