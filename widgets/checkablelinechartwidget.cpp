// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/checkablelinechartwidget.h"

#include "data/scopedmapping.h"
#include "widgets/charts/chart.h"
#include "widgets/checkabletablemodel.h"
#include "widgets/tableview.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

namespace {

// Used both for the first check after a dataset arrives and by the select-first button.
constexpr int InitiallyChecked = 10;

} // namespace

CheckableLineChartWidget::CheckableLineChartWidget(QWidget *parent)
    : QWidget(parent)
    , m_model(new CheckableSpectraTable(this))
    , m_table(new TableView)
    , m_selectFirst(new QPushButton(tr("Select first %1").arg(InitiallyChecked)))
    , m_unselectAll(new QPushButton(tr("Unselect all")))
    , m_view(new Charts::ChartView)
{
    m_table->setModel(m_model);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_selectFirst);
    buttons->addWidget(m_unselectAll);
    auto *left = new QWidget;
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(m_table);
    leftLayout->addLayout(buttons);

    auto *splitter = new QSplitter;
    splitter->addWidget(left);
    splitter->addWidget(m_view);
    // Index 1 is the chart view, so it takes the larger share when the splitter grows.
    splitter->setStretchFactor(1, 3);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    connect(m_selectFirst, &QPushButton::clicked, this, [this] { m_model->checkFirst(InitiallyChecked); });
    connect(m_unselectAll, &QPushButton::clicked, m_model, &CheckableSpectraTable::uncheckAll);
    // Each change of check state redraws every line; while setMatrix runs, the flag suppresses
    // this so the dataset is drawn once.
    connect(m_model, &CheckableSpectraTable::selectedChanged, this, [this] {
        if (!m_settingMatrix)
            drawData(m_matrix);
    });
}

Charts::Chart *CheckableLineChartWidget::chart() const
{
    return m_view->chart();
}

void CheckableLineChartWidget::setMatrix(Matrix matrix)
{
    m_matrix = matrix;
    m_settingMatrix = true; // one drawing below, not one per step
    m_model->setMatrix(matrix);
    m_model->checkFirst(InitiallyChecked);
    m_settingMatrix = false;
    // With fewer than 11 samples the button names the real count: 4 samples give "Select first 4",
    // no matrix gives "Select first 0", and 10 or more give "Select first 10".
    const int samples = matrix ? int(matrix->samples()) : 0;
    m_selectFirst->setText(samples < InitiallyChecked + 1 ? tr("Select first %1").arg(samples)
                                                          : tr("Select first %1").arg(InitiallyChecked));
    if (matrix) {
        const QVector<int> widths = matrix->metadata().columnWidths(m_table->font());
        // Column 0 holds the check boxes; metadata widths go to the columns after it, shifted by
        // one.
        m_table->setColumnWidth(0, 40);
        for (int column = 0; column < widths.size(); ++column)
            m_table->setColumnWidth(column + 1, widths.at(column));
    }
    drawData(matrix);
}

void CheckableLineChartWidget::drawData(Matrix matrix)
{
    Charts::Chart *target = chart();
    // A copy of the list is walked, so removing plots does not disturb the iteration; grid plots
    // stay.
    const QList<Charts::Plot *> plots = target->plots();
    for (Charts::Plot *plot : plots) {
        if (plot->kind() != Charts::Plot::Grid)
            target->removePlot(plot);
    }
    if (!matrix) {
        // Without a dataset, a flat 1000-point line in the first palette colour fills the chart.
        QVector<QPointF> points;
        for (int i = 0; i < 1000; ++i)
            points.append(QPointF(i, 0.618));
        Charts::PlotLine *line = target->createPlotLine(Charts::LEFT, Charts::BOTTOM);
        line->setColor(Charts::palette(0));
        line->setPoints(points);
    } else {
        const quint64 wavelengths = matrix->wavelengths();
        // A data file that can not be read (or whose bytes differ from what
        // was written) shows no lines and says why, instead of ending the
        // window from inside a slot.
        try {
            const float *calibration = matrix->calibration();
            int drawn = 0;
            for (quint64 row = 0; row < matrix->samples(); ++row) {
                // With no calibration every row is skipped, so nothing is drawn.
                if (!m_model->isChecked(int(row)) || !calibration)
                    continue;
                QVector<QPointF> points;
                points.reserve(int(wavelengths));
                {
                    // The enclosing block ends the mapping before the plot is created.
                    const ScopedMapping intensities(matrix, 0, row);
                    for (quint64 i = 0; i < wavelengths; ++i)
                        points.append(QPointF(calibration[i], intensities[i]));
                }
                Charts::PlotLine *line = target->createPlotLine(Charts::LEFT, Charts::BOTTOM);
                // Colours follow the count of lines drawn, not the row, so checked rows 2 and 7
                // get palette colours 0 and 1.
                line->setColor(Charts::palette(drawn++));
                line->setPoints(points);
            }
            // A successful pass clears any earlier error tooltip.
            m_view->setToolTip(QString());
        } catch (const std::exception &e) {
            // Lines added before the failure are removed, leaving only the grid.
            for (Charts::Plot *plot : target->plots()) {
                if (plot->kind() != Charts::Plot::Grid)
                    target->removePlot(plot);
            }
            m_view->setToolTip(QString::fromUtf8(e.what()));
            qWarning("%s", e.what());
        }
    }
    // All four axes are refitted to the new plots before the repaint.
    target->fitInView({Charts::BOTTOM, Charts::TOP, Charts::LEFT, Charts::RIGHT});
    target->update();
}
