// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

#include <QWidget>

class CheckableSpectraTable;
class QPushButton;
class TableView;
namespace Charts {
class ChartView;
class Chart;
} // namespace Charts

// A dataset shown as one line per checked sample, beside the list of its
// samples with check boxes. The first ten samples are checked at first.
class CheckableLineChartWidget : public QWidget
{
    Q_OBJECT

public:
    explicit CheckableLineChartWidget(QWidget *parent = nullptr);

    Charts::Chart *chart() const;
    CheckableSpectraTable *model() const { return m_model; }
    QPushButton *selectFirstButton() const { return m_selectFirst; }

public Q_SLOTS:
    void setMatrix(Matrix matrix);
    // Lines for the checked samples of matrix; a placeholder line for null.
    void drawData(Matrix matrix);

private:
    Matrix m_matrix;
    CheckableSpectraTable *m_model;
    TableView *m_table;
    QPushButton *m_selectFirst;
    QPushButton *m_unselectAll;
    Charts::ChartView *m_view;
    bool m_settingMatrix = false;
};
