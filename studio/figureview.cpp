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
        return;
    }
    painter.fillRect(rect(), palette().window());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                     m_problem.isEmpty() ? tr("Nothing to draw") : m_problem);
}
