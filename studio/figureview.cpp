// SPDX-License-Identifier: BSD-3-Clause
// A figure of the engine's drawn at the view's size.
#include "viewers.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"
#include "diagnostics/pcadiagnostics.h"
#include "widgets/charts/axis.h"
#include "widgets/charts/chart.h"
#include "widgets/charts/plot.h"
#include "widgets/checkablelinechartwidget.h"
#include "widgets/checkabletablemodel.h"
#include "widgets/tableview.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/outputfolder.h"
#include "engine/simcaanalysis.h"
#include "engine/stagedoutputs.h"
#include "figures/colours.h"
#include "figures/drawing.h"
#include "figures/spectrafigures.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsSceneMouseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QFontDatabase>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QWheelEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QJsonArray>
#include <QJsonObject>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <optional>

FigureView::FigureView(QWidget *parent)
    : QWidget(parent)
{
    setMinimumSize(200, 150);
}

void FigureView::setFigure(std::function<Figures::Figure()> make)
{
    m_make = std::move(make);
    m_figure.reset();
    m_image = QImage();
    m_problem.clear();
    m_band = QRect();
    if (isVisible())
        render();
    update();
}

const Figures::Figure &FigureView::figure()
{
    if (!m_figure && m_make)
        m_figure = m_make();
    static const Figures::Figure none;
    return m_figure ? *m_figure : none;
}

void FigureView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    render();
}

void FigureView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (isVisible())
        render();
}

// Laid out and drawn here rather than in paintEvent(): laying a figure out
// sizes its charts, which must not happen while the window paints.
void FigureView::render()
{
    m_image = QImage();
    if (!m_make || width() <= 0 || height() <= 0)
        return;
    try {
        const Figures::Figure &shown = figure();
        const qreal ratio = devicePixelRatioF();
        QImage image(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        QPainter painter(&image);
        shown.paint(painter, size());
        painter.end();
        m_image = image;
        m_problem.clear();
    } catch (const std::exception &e) {
        m_problem = QString::fromUtf8(e.what());
    }
    update();
}

void FigureView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!m_image.isNull()) {
        painter.drawImage(QPointF(0, 0), m_image);
        paintSelection(painter);
        if (!m_band.isNull()) {
            painter.setPen(QPen(palette().highlight().color(), 1, Qt::DashLine));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(m_band.normalized());
        }
        return;
    }
    painter.fillRect(rect(), palette().window());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                     m_problem.isEmpty() ? tr("Nothing to draw") : m_problem);
}

void FigureView::setLinkedRows(quint64 rows)
{
    m_linkedRows = rows;
}

bool FigureView::isLinked()
{
    if (!m_make || m_linkedRows == 0)
        return false;
    try {
        return figure().tracedRows() == m_linkedRows;
    } catch (const std::exception &) {
        return false;
    }
}

void FigureView::setSelection(const QSet<int> &rows)
{
    if (rows == m_selection)
        return;
    m_selection = rows;
    update();
}

void FigureView::choose(const QSet<int> &rows)
{
    setSelection(rows);
    Q_EMIT selectionChanged(rows);
}

// The chosen spectra over the drawing: a ring about each point, a line
// drawn again bold, within the plot only.
void FigureView::paintSelection(QPainter &painter)
{
    if (m_selection.isEmpty() || !m_figure || !isLinked())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QRegion plots(m_figure->plotRect(size()).toAlignedRect());
    const QRectF lower = m_figure->plotRect(size(), true);
    if (!lower.isNull())
        plots += lower.toAlignedRect();
    painter.setClipRegion(plots);
    painter.setBrush(Qt::NoBrush);
    // In the brushing colour on a white halo, seen on any colour of point.
    const QVector<QPolygonF> places = m_figure->placesOf(size(), m_selection);
    for (const auto &[colour, width] : {std::make_pair(QColor(Qt::white), 5.0), std::make_pair(BrushColour, 2.5)}) {
        painter.setPen(QPen(colour, width));
        for (const QPolygonF &drawn : places) {
            if (drawn.size() == 1)
                painter.drawEllipse(drawn.first(), 7, 7);
            else
                painter.drawPolyline(drawn);
        }
    }
    painter.restore();
}

QString FigureView::toolTipAt(const QPoint &position)
{
    if (!m_make || m_image.isNull())
        return QString();
    const Figures::Figure &shown = figure();
    const int trace = shown.traceAt(size(), position, 6);
    if (trace < 0)
        return QString();
    const QString name = shown.nameOf(trace);
    return shown.rowOf(trace) < 0 ? tr("%1 (test set)").arg(name) : name;
}

void FigureView::zoomAt(const QPoint &position, double factor)
{
    if (!m_make || m_image.isNull())
        return;
    try {
        if (m_figure && m_figure->zoom(size(), position, factor))
            render();
    } catch (const std::exception &e) {
        m_problem = QString::fromUtf8(e.what());
    }
}

void FigureView::panBy(const QPoint &from, const QPoint &delta)
{
    if (!m_make || m_image.isNull())
        return;
    if (m_figure && m_figure->pan(size(), from, delta))
        render();
}

void FigureView::fitAgain()
{
    if (m_figure) {
        m_figure->fit(size());
        render();
    }
}

QPointF FigureView::pixelOf(int row)
{
    if (!m_make || m_image.isNull())
        return QPointF();
    const QVector<QPolygonF> places = figure().placesOf(size(), {row});
    return places.isEmpty() || places.first().isEmpty() ? QPointF() : places.first().first();
}

bool FigureView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

void FigureView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = m_last = event->pos();
    m_moved = false;
    m_band = QRect();
}

void FigureView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    if ((event->pos() - m_pressed).manhattanLength() >= 3)
        m_moved = true;
    if (!m_moved)
        return;
    if (event->modifiers() & Qt::ShiftModifier) {
        m_band = QRect(m_pressed, event->pos());
        update();
    } else {
        panBy(m_last, event->pos() - m_last);
    }
    m_last = event->pos();
}

void FigureView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    const bool adding = event->modifiers() & Qt::ControlModifier;
    if (!m_band.isNull()) {
        const QRect band = m_band.normalized();
        m_band = QRect();
        if (isLinked()) {
            QSet<int> rows = adding ? m_selection : QSet<int>();
            for (int row : figure().rowsIn(size(), band))
                rows.insert(row);
            choose(rows);
        }
        update();
        return;
    }
    if (m_moved || !isLinked())
        return;
    const Figures::Figure &shown = figure();
    const int row = shown.rowOf(shown.traceAt(size(), event->pos(), 8));
    QSet<int> rows = adding ? m_selection : QSet<int>();
    if (row >= 0) {
        if (adding && rows.contains(row))
            rows.remove(row);
        else
            rows.insert(row);
    }
    choose(rows);
}

void FigureView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        fitAgain();
}

void FigureView::wheelEvent(QWheelEvent *event)
{
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    zoomAt(event->position().toPoint(), std::pow(0.85, steps));
    event->accept();
}
