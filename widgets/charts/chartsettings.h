// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QAbstractListModel>
#include <QDialog>

class QListView;
class QPushButton;

namespace Charts {

class Chart;

// The chart's plots as layers, the one drawn last (on top) first.
class LayerListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit LayerListModel(Chart *chart, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // The index in the chart's list of the plot shown at row.
    int plotIndex(int row) const;
    void refresh();

private:
    Chart *m_chart; // not owned
};

// Moves, hides and recolours the layers of a chart.
class ChartSettings : public QDialog
{
    Q_OBJECT

public:
    explicit ChartSettings(Chart *chart, QWidget *parent = nullptr);

    QListView *layerList() const { return m_list; }
    LayerListModel *layers() const { return m_model; }
    QPushButton *hideButton() const { return m_hide; }

private Q_SLOTS:
    void updateButtons();
    void moveTop();
    void moveUp();
    void moveDown();
    void moveBottom();
    void hideUnhide();
    void changeColor();

private:
    void moveCurrent(int targetPlotIndex);

    Chart *m_chart; // not owned
    LayerListModel *m_model;
    QListView *m_list;
    QPushButton *m_top, *m_up, *m_down, *m_bottom, *m_hide, *m_color;
};

} // namespace Charts
