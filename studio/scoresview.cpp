// SPDX-License-Identifier: BSD-3-Clause
// The brushable scores of a scored dataset.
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

namespace {

QStringList scoreColumns(const Matrix &dataset)
{
    QStringList columns;
    if (!dataset)
        return columns;
    for (const QString &key : dataset->metadata().keys()) {
        if (key.startsWith(QLatin1String("PC")) && key.endsWith(QLatin1String("_score")))
            columns << key;
    }
    return columns;
}

double cellNumber(const Matrix &dataset, int row, int column)
{
    bool ok = false;
    const double value = dataset->metadata().cell(row, column).toDouble(&ok);
    return ok ? value : std::nan("");
}

} // namespace

ScoresView::ScoresView(QWidget *parent)
    : QWidget(parent)
    , m_x(new QComboBox)
    , m_y(new QComboBox)
    , m_colour(new QComboBox)
    , m_view(new Charts::ChartView)
    , m_legend(new QLabel)
{
    auto *bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("x")));
    bar->addWidget(m_x);
    bar->addWidget(new QLabel(tr("y")));
    bar->addWidget(m_y);
    bar->addWidget(new QLabel(tr("colour by")));
    bar->addWidget(m_colour);
    bar->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);
    m_legend->setWordWrap(true);
    m_legend->setTextFormat(Qt::RichText);
    m_legend->setObjectName(QStringLiteral("legend"));
    layout->addWidget(m_legend);
    for (QComboBox *box : {m_x, m_y, m_colour})
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (QComboBox *box : {m_x, m_y, m_colour})
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { redraw(); });
    m_view->viewport()->installEventFilter(this);
}

void ScoresView::setDataset(const Matrix &scored)
{
    m_dataset = scored;
    m_selection.clear();
    const QStringList columns = scoreColumns(scored);
    for (QComboBox *box : {m_x, m_y, m_colour})
        box->blockSignals(true);
    m_x->clear();
    m_y->clear();
    m_colour->clear();
    m_x->addItems(columns);
    m_y->addItems(columns);
    m_y->setCurrentIndex(std::min(1, int(columns.size()) - 1));
    m_colour->addItem(tr("(none)"));
    int classes = -1;
    if (scored) {
        for (const QString &key : scored->metadata().keys()) {
            if (columns.contains(key))
                continue;
            m_colour->addItem(key);
            // Coloured at first by the first column that holds a few
            // classes.
            QSet<QString> values;
            const int column = scored->metadata().keys().indexOf(key);
            for (quint64 r = 0; r < scored->samples() && values.size() <= 30; ++r)
                values.insert(scored->metadata().cell(int(r), column).toString());
            if (classes < 0 && values.size() > 1 && values.size() <= 30 && quint64(values.size()) < scored->samples() / 2)
                classes = m_colour->count() - 1;
        }
    }
    if (classes > 0)
        m_colour->setCurrentIndex(classes);
    for (QComboBox *box : {m_x, m_y, m_colour})
        box->blockSignals(false);
    redraw();
}

void ScoresView::setLimits(const std::optional<PcaDiagnostics::Limits> &limits)
{
    m_limits = limits;
    redraw();
}

void ScoresView::redraw()
{
    Charts::Chart *chart = m_view->chart();
    while (!chart->plots().isEmpty())
        chart->removePlot(chart->plots().first());
    m_points.clear();
    m_legend->clear();
    if (!m_dataset || m_x->currentIndex() < 0)
        return;
    const QStringList keys = m_dataset->metadata().keys();
    const int x = keys.indexOf(m_x->currentText()), y = keys.indexOf(m_y->currentText());
    const quint64 samples = m_dataset->samples();
    QVector<QPointF> picked;
    for (int r = 0; r < int(samples); ++r) {
        m_points.append(QPointF(cellNumber(m_dataset, r, x), cellNumber(m_dataset, r, y)));
        if (m_selection.contains(r))
            picked.append(m_points.last());
    }
    // The colours and the legend of chemtk's score pictures: classes in
    // their palette (a model's own, where the dataset keeps them), numbers
    // on the viridis ramp.
    Figures::Figure::Content colouring;
    QVector<QColor> colours(int(samples), Figures::groupColour(0));
    QStringList legend;
    auto swatch = [](const QColor &colour, const QString &mark) {
        return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour.name(), mark);
    };
    if (m_colour->currentIndex() > 0) {
        const QString column = m_colour->currentText();
        colours = Figures::Drawing::colourRows(colouring, m_dataset, column, samples,
                                               m_dataset->header().value(QStringLiteral("class_colours")).toMap().value(column).toMap());
        for (const Figures::LegendEntry &entry : qAsConst(colouring.legend))
            legend << swatch(entry.color, QStringLiteral("&#9679;")) + QLatin1Char(' ') + entry.text.toHtmlEscaped();
        if (colouring.legendLeftOut > 0)
            legend << tr("and %1 more").arg(colouring.legendLeftOut);
        if (colouring.bar) {
            legend << tr("%1 from %2 %3 to %4 %5")
                          .arg(column.toHtmlEscaped(), QString::number(colouring.bar->min, 'g', 4),
                               swatch(Figures::ramp(0), QStringLiteral("&#9679;")),
                               QString::number(colouring.bar->max, 'g', 4),
                               swatch(Figures::ramp(1), QStringLiteral("&#9679;")));
        }
    }
    Figures::Drawing::addPoints(chart, m_points, colours);
    // The brushed spectra on top, larger and framed.
    const QColor brushColour = BrushColour;
    Charts::PlotScatter *brushed = chart->createPlotScatter();
    brushed->setName(tr("selected"));
    brushed->setColor(brushColour);
    brushed->setMarker(Charts::PlotScatter::Square);
    brushed->setMarkerSize(10);
    brushed->setPoints(picked);
    if (!picked.isEmpty())
        legend << swatch(brushColour, QStringLiteral("&#9632;")) + QLatin1Char(' ') + tr("selected (%1)").arg(picked.size());
    // Hotelling's ellipse of these two components at the first level, as
    // chemtk's score pictures draw it.
    const int a = m_x->currentText().mid(2).section('_', 0, 0).toInt() - 1;
    const int b = m_y->currentText().mid(2).section('_', 0, 0).toInt() - 1;
    if (m_limits && a >= 0 && b >= 0 && m_limits->components > std::max(a, b) && !m_limits->levels.isEmpty()) {
        const double t2 = PcaDiagnostics::t2Limit(2, m_limits->samples, m_limits->levels.first(), false);
        const double rx = std::sqrt(t2 * m_limits->variances[size_t(a)]);
        const double ry = std::sqrt(t2 * m_limits->variances[size_t(b)]);
        QVector<QPointF> ellipse;
        for (int i = 0; i <= 180; ++i)
            ellipse.append(QPointF(rx * std::cos(2 * M_PI * i / 180), ry * std::sin(2 * M_PI * i / 180)));
        Charts::PlotLine *line = chart->createPlotLine();
        const QString name = tr("T2 %1 % (2 components)").arg(100 * m_limits->levels.first());
        line->setName(name);
        line->setColor(Qt::black);
        line->setPoints(ellipse);
        legend << swatch(Qt::black, QStringLiteral("&#8212;")) + QLatin1Char(' ') + name;
    }
    m_legend->setText(legend.join(QStringLiteral("&nbsp;&nbsp; ")));
    chart->axis(Charts::BOTTOM)->axis()->setTitle(m_x->currentText());
    chart->axis(Charts::LEFT)->axis()->setTitle(m_y->currentText());
    chart->fitInView();
    chart->update();
}

QString ScoresView::legendText() const
{
    return m_legend->text();
}

QPointF ScoresView::pixelOf(int row) const
{
    Charts::Chart *chart = m_view->chart();
    const QPointF value = m_points.value(row);
    return QPointF(chart->axis(Charts::BOTTOM)->axis()->valueToPixel(value.x()),
                   chart->axis(Charts::LEFT)->axis()->valueToPixel(value.y()));
}

int ScoresView::nearest(const QPointF &pixel) const
{
    int best = -1;
    double distance = std::numeric_limits<double>::max();
    for (int r = 0; r < m_points.size(); ++r) {
        if (!std::isfinite(m_points.at(r).x()) || !std::isfinite(m_points.at(r).y()))
            continue;
        const double d = QLineF(pixelOf(r), pixel).length();
        if (d < distance) {
            distance = d;
            best = r;
        }
    }
    return distance <= 12 ? best : -1;
}

void ScoresView::setSelection(const QSet<int> &rows)
{
    if (rows == m_selection)
        return;
    m_selection = rows;
    redraw();
    Q_EMIT selectionChanged(m_selection);
}

QString ScoresView::toolTipAt(const QPoint &position) const
{
    const int row = nearest(m_view->mapToScene(position));
    if (row < 0)
        return QString();
    const QPointF point = m_points.at(row);
    return QStringLiteral("%1\n%2 %3, %4 %5")
        .arg(SpectrumNames::described(m_dataset, quint64(row), SpectrumNames::column(m_dataset->metadata())),
             m_x->currentText(), QString::number(point.x(), 'g', 4), m_y->currentText(),
             QString::number(point.y(), 'g', 4));
}

bool ScoresView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_view->viewport())
        return false;
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, m_view->viewport());
        return true;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        m_pressed = m_view->mapToScene(mouse->pos());
        m_dragging = mouse->modifiers() & Qt::ShiftModifier;
        return m_dragging;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF released = m_view->mapToScene(mouse->pos());
        if (m_dragging) {
            m_dragging = false;
            const QRectF box = QRectF(m_pressed, released).normalized();
            QSet<int> rows;
            for (int r = 0; r < m_points.size(); ++r) {
                if (box.contains(pixelOf(r)))
                    rows.insert(r);
            }
            setSelection(rows);
            return true;
        }
        if (QLineF(m_pressed, released).length() > 3)
            return false; // a pan
        const int row = nearest(released);
        QSet<int> rows = (mouse->modifiers() & Qt::ControlModifier) ? m_selection : QSet<int>();
        if (row >= 0) {
            if (rows.contains(row))
                rows.remove(row);
            else
                rows.insert(row);
        }
        setSelection(rows);
        return false;
    }
    return false;
}
