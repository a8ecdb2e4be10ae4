// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"
#include "plots.h"

#include <QLabel>
#include <QSet>
#include <QTabWidget>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QItemSelectionModel;

class TableView;
class CheckableLineChartWidget;
namespace Charts {
class ChartView;
class PlotScatter;
} // namespace Charts

// Scores of a scored dataset, PC x against PC y, as points to brush: a
// click picks the nearest spectrum, Ctrl+click adds or takes it away,
// Shift+drag picks those inside the rectangle. Zoom and pan as every chart.
class ScoresView : public QWidget
{
    Q_OBJECT

public:
    explicit ScoresView(QWidget *parent = nullptr);

    void setDataset(const Matrix &scored);
    // The limits of the model that scored them: Hotelling's ellipse of the
    // two components drawn is drawn too.
    void setLimits(const std::optional<PcaDiagnostics::Limits> &limits);
    Matrix dataset() const { return m_dataset; }
    int pointCount() const { return m_points.size(); }
    QSet<int> selection() const { return m_selection; }
    // The point of row (scene pixels of the chart), for a click.
    QPointF pixelOf(int row) const;
    Charts::ChartView *view() const { return m_view; }

public Q_SLOTS:
    void setSelection(const QSet<int> &rows);

Q_SIGNALS:
    void selectionChanged(const QSet<int> &rows);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void redraw();
    int nearest(const QPointF &pixel) const;

    Matrix m_dataset;
    std::optional<PcaDiagnostics::Limits> m_limits;
    QComboBox *m_x, *m_y, *m_colour;
    Charts::ChartView *m_view;
    QVector<QPointF> m_points;
    QSet<int> m_selection;
    QPointF m_pressed;
    bool m_dragging = false;
};

// A picture drawn as chemtk draws it (scree, loadings, influence), scaled
// to the pane.
class PictureView : public QLabel
{
    Q_OBJECT

public:
    explicit PictureView(QWidget *parent = nullptr);
    void setPicture(std::function<Plots::Picture()> make);
    bool hasPicture() const { return bool(m_make); }
    const std::function<Plots::Picture()> &maker() const { return m_make; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render();
    std::function<Plots::Picture()> m_make;
};

// What one output of a node holds: its table, its spectra, its scores and
// the pictures of a model; the selection of spectra shared by them all.
class DatasetViewer : public QTabWidget
{
    Q_OBJECT

public:
    explicit DatasetViewer(QWidget *parent = nullptr);

    // The dataset, with the model that made it (loadings with limits) when
    // there is one, for the influence, loadings and scree pictures.
    void show(const Matrix &dataset, const Matrix &model, const QString &title);
    Matrix dataset() const { return m_dataset; }
    TableView *table() const { return m_table; }
    ScoresView *scores() const { return m_scores; }
    CheckableLineChartWidget *spectra() const { return m_spectra; }
    PictureView *influence() const { return m_influence; }
    // The spectra selected (rows from 0), in every view.
    QSet<int> selection() const { return m_selection; }
    void setSelection(const QSet<int> &rows);
    // Writes the current tab's picture as PNG and SVG beside it; throws
    // InputError naming the file.
    void exportPicture(const QString &png);

Q_SIGNALS:
    void selectionChanged(const QSet<int> &rows);

private:
    Plots::Picture currentPicture() const;

    Matrix m_dataset, m_model;
    QString m_title;
    TableView *m_table;
    ScoresView *m_scores;
    CheckableLineChartWidget *m_spectra;
    PictureView *m_influence, *m_loadings, *m_scree;
    QSet<int> m_selection;
    bool m_syncing = false;
};
