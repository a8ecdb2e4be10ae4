// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/charts/chartsettings.h"

#include "widgets/charts/chart.h"
#include "widgets/iconfont.h"

#include <QColorDialog>
#include <QHBoxLayout>
#include <QListView>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace Charts {

// The model holds no copy of the plot list and reads the chart live, so after the list changes
// refresh() must be called.
LayerListModel::LayerListModel(Chart *chart, QObject *parent)
    : QAbstractListModel(parent)
    , m_chart(chart)
{
}

int LayerListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_chart->plots().size();
}

// Rows run in reverse paint order: with 3 plots, row 0 is plot 2 (painted last, on top) and row 2
// is plot 0. The same formula maps a plot index back to its row.
int LayerListModel::plotIndex(int row) const
{
    return m_chart->plots().size() - 1 - row;
}

QVariant LayerListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const Plot *plot = m_chart->plots().at(plotIndex(index.row()));
    switch (role) {
    case Qt::DisplayRole:
        // Grids are labelled by kind, not by their name.
        return plot->kind() == Plot::Grid ? tr("Grid") : plot->name();
    case Qt::DecorationRole: {
        QPixmap swatch(12, 12);
        swatch.fill(plot->color().isValid() ? plot->color() : QColor(Qt::gray));
        return swatch;
    }
    case Qt::ForegroundRole:
        // Hidden plots are greyed; an empty QVariant keeps the view's default colour.
        return plot->isVisible() ? QVariant() : QVariant(QColor(Qt::gray));
    case Qt::UserRole:
        // Returns the stored colour, even an invalid one; changeColor uses this as the dialog's
        // preset.
        return plot->color();
    default:
        return QVariant();
    }
}

void LayerListModel::refresh()
{
    // A reset makes the view re-read every row but drops its current index, so callers set it
    // again.
    beginResetModel();
    endResetModel();
}

ChartSettings::ChartSettings(Chart *chart, QWidget *parent)
    : QDialog(parent)
    , m_chart(chart)
    , m_model(new LayerListModel(chart, this))
    , m_list(new QListView)
{
    setWindowTitle(tr("Layers"));
    m_list->setModel(m_model);
    auto button = [](const QString &icon, const QString &tip) {
        auto *b = new QPushButton(IconFont::text(icon));
        b->setFont(IconFont::font());
        b->setToolTip(tip);
        return b;
    };
    m_top = button("angle-double-up", tr("Move to top"));
    m_up = button("angle-up", tr("Move up"));
    m_down = button("angle-down", tr("Move down"));
    m_bottom = button("angle-double-down", tr("Move to bottom"));
    // Text and icon are set in updateButtons to match the selected plot's visibility.
    m_hide = new QPushButton(tr("Hide"));
    m_color = button("paint-brush", tr("Change color"));

    auto *buttons = new QVBoxLayout;
    for (QPushButton *b : {m_top, m_up, m_down, m_bottom, m_hide, m_color})
        buttons->addWidget(b);
    buttons->addStretch();
    auto *layout = new QHBoxLayout(this);
    layout->addWidget(m_list);
    layout->addLayout(buttons);

    connect(m_top, &QPushButton::clicked, this, &ChartSettings::moveTop);
    connect(m_up, &QPushButton::clicked, this, &ChartSettings::moveUp);
    connect(m_down, &QPushButton::clicked, this, &ChartSettings::moveDown);
    connect(m_bottom, &QPushButton::clicked, this, &ChartSettings::moveBottom);
    connect(m_hide, &QPushButton::clicked, this, &ChartSettings::hideUnhide);
    connect(m_color, &QPushButton::clicked, this, &ChartSettings::changeColor);
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this, &ChartSettings::updateButtons);
    // No row is current yet, so every button starts disabled.
    updateButtons();
}

void ChartSettings::updateButtons()
{
    const QModelIndex current = m_list->currentIndex();
    for (QPushButton *b : {m_top, m_up, m_down, m_bottom, m_hide, m_color})
        b->setEnabled(current.isValid());
    if (!current.isValid())
        return;
    const bool visible = m_chart->plots().at(m_model->plotIndex(current.row()))->isVisible();
    m_hide->setText(visible ? tr("Hide") : tr("Show"));
    m_hide->setIcon(QIcon(IconFont::pixmap(visible ? "eye-slash" : "eye", 16)));
}

void ChartSettings::moveCurrent(int targetPlotIndex)
{
    const QModelIndex current = m_list->currentIndex();
    if (!current.isValid())
        return;
    const int from = m_model->plotIndex(current.row());
    // Targets past either end, or the plot's own place, do nothing, so moving the top plot up or
    // the bottom plot down has no effect.
    if (targetPlotIndex < 0 || targetPlotIndex >= m_chart->plots().size() || targetPlotIndex == from)
        return;
    m_chart->movePlot(from, targetPlotIndex);
    m_model->refresh();
    // Converts the target plot index back to a row, so the moved plot stays selected after the
    // reset.
    m_list->setCurrentIndex(m_model->index(m_chart->plots().size() - 1 - targetPlotIndex));
    m_chart->update();
}

void ChartSettings::moveTop()
{
    // The last plot in the list is painted last and shown as the top row.
    moveCurrent(m_chart->plots().size() - 1);
}

void ChartSettings::moveUp()
{
    const QModelIndex current = m_list->currentIndex();
    // Up in the list means a higher plot index, painted later.
    if (current.isValid())
        moveCurrent(m_model->plotIndex(current.row()) + 1);
}

void ChartSettings::moveDown()
{
    const QModelIndex current = m_list->currentIndex();
    if (current.isValid())
        moveCurrent(m_model->plotIndex(current.row()) - 1);
}

void ChartSettings::moveBottom()
{
    moveCurrent(0);
}

void ChartSettings::hideUnhide()
{
    const QModelIndex current = m_list->currentIndex();
    if (!current.isValid())
        return;
    Plot *plot = m_chart->plots().at(m_model->plotIndex(current.row()));
    plot->setVisible(!plot->isVisible());
    updateButtons();
    m_chart->update();
}

void ChartSettings::changeColor()
{
    const QModelIndex current = m_list->currentIndex();
    if (!current.isValid())
        return;
    const QVariant stored = m_model->data(current, Qt::UserRole);
    // Falls back to black when the stored value is not a colour.
    const QColor preset = stored.canConvert<QColor>() ? stored.value<QColor>() : QColor(Qt::black);
    const QColor chosen = QColorDialog::getColor(preset, this, tr("Change layer color"));
    // Cancelling the dialog returns an invalid colour, which leaves the plot as it was.
    if (!chosen.isValid())
        return;
    m_chart->plots().at(m_model->plotIndex(current.row()))->setColor(chosen);
    // The refresh redraws the swatch; the order is unchanged, so the saved index still points at
    // the same plot.
    m_model->refresh();
    m_list->setCurrentIndex(current);
    m_chart->update();
}

} // namespace Charts
