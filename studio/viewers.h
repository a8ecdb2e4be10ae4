// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"
#include "engine/result.h"
#include "figures/figure.h"

#include <QColor>
#include <QSet>
#include <QTabWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QListWidget;
class QLabel;
class QPlainTextEdit;
class QItemSelectionModel;

class TableView;
class CheckableLineChartWidget;
namespace Engine {
class SimcaResult;
} // namespace Engine
namespace Charts {
class ChartView;
class PlotScatter;
} // namespace Charts

// What marks the spectra brushed, in every view.
inline const QColor BrushColour(230, 120, 0);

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
    // The legend's text (rich text), for tests.
    QString legendText() const;
    // What the tooltip says at a point of the chart's viewport: the
    // spectrum under it and its scores; empty where there is none.
    QString toolTipAt(const QPoint &position) const;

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
    QLabel *m_legend; // what the colours, the marks and the ellipse stand for
    QVector<QPointF> m_points;
    QSet<int> m_selection;
    QPointF m_pressed;
    bool m_dragging = false;
};

// A figure of the engine's, drawn at the view's own size (laid out in
// points for it: legends beside the data, text at its size in points), again
// whenever the view is resized. The wheel zooms about the cursor, dragging
// pans, a double click fits the axes again; the spectrum under the cursor is
// named in a tooltip. The spectra drawn are brushed as in the scores: a click
// picks the nearest, Ctrl+click adds or takes it away, Shift+drag picks those
// inside the rectangle; the chosen ones are ringed (lines drawn bold).
class FigureView : public QWidget
{
    Q_OBJECT

public:
    explicit FigureView(QWidget *parent = nullptr);

    // The figure to show, made when the view is first drawn.
    void setFigure(std::function<Figures::Figure()> make);
    bool hasFigure() const { return bool(m_make); }
    const std::function<Figures::Figure()> &maker() const { return m_make; }
    // The figure (made now if it was not); null without one. Throws what
    // making it throws.
    const Figures::Figure &figure();
    // What the last drawing failed with, or empty.
    QString problem() const { return m_problem; }
    // The drawing as shown (device pixels), for tests and screenshots.
    QImage drawn() const { return m_image; }

    // Brushing: the rows of the dataset the figure was made of. linkedRows
    // is how many rows the window's selection counts: the view takes part
    // only when its figure is of that many spectra (the same ones).
    void setLinkedRows(quint64 rows);
    bool isLinked();
    QSet<int> selection() const { return m_selection; }
    void setSelection(const QSet<int> &rows);
    // What the tooltip says at a point of the view: the spectrum under it,
    // empty where there is none.
    QString toolTipAt(const QPoint &position);
    // The interactions, for the mouse and for tests: zoom by factor about a
    // point (above 1 widens), pan the plot under from by delta, fit again.
    void zoomAt(const QPoint &position, double factor);
    void panBy(const QPoint &from, const QPoint &delta);
    void fitAgain();
    // Where row is drawn in the view, for a click in tests (null: nowhere).
    QPointF pixelOf(int row);

Q_SIGNALS:
    void selectionChanged(const QSet<int> &rows);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void render();
    void paintSelection(QPainter &painter);
    void choose(const QSet<int> &rows);

    std::function<Figures::Figure()> m_make;
    std::optional<Figures::Figure> m_figure;
    QImage m_image;
    QString m_problem;
    quint64 m_linkedRows = 0;
    QSet<int> m_selection;
    QPoint m_pressed, m_last;
    bool m_moved = false;
    QRect m_band; // Shift+drag's rectangle
};

// The Q and T2 contributions of one spectrum along the wavelengths, the
// spectrum chosen from the list beside them (flagged ones first), from a
// dataset as PCA Contributions writes it: two rows per spectrum, Q then T2.
class ContributionsView : public QWidget
{
    Q_OBJECT

public:
    explicit ContributionsView(QWidget *parent = nullptr);

    // Whether dataset holds contributions this view can show.
    static bool shows(const Matrix &dataset);
    void setDataset(const Matrix &contributions);
    QListWidget *spectra() const { return m_list; }
    Charts::ChartView *view() const { return m_view; }
    // The spectrum shown (row of the spectra, from 0), or -1.
    int shown() const { return m_shown; }

private:
    void showSpectrum(int spectrum);

    Matrix m_dataset;
    QStringList m_names; // of the spectra
    QListWidget *m_list;
    Charts::ChartView *m_view;
    int m_shown = -1;
};

// What one node's results hold: its table, its spectra, its scores (brushed),
// the figures of the analysis the node stands for and what the analysis says
// of them; the selection of spectra shared by the table, spectra and scores.
class DatasetViewer : public QTabWidget
{
    Q_OBJECT

public:
    explicit DatasetViewer(QWidget *parent = nullptr);

    // The dataset, the limits of the model that judged it (for the scores'
    // ellipse) and the result of the node's analysis (the engine's; null when
    // the node stands for none).
    void show(const Matrix &dataset, const std::optional<PcaDiagnostics::Limits> &limits,
              std::shared_ptr<const Engine::Result> result, const QString &title);
    Matrix dataset() const { return m_dataset; }
    const Engine::Result *result() const { return m_result.get(); }
    TableView *table() const { return m_table; }
    ScoresView *scores() const { return m_scores; }
    ContributionsView *contributions() const { return m_contributions; }
    CheckableLineChartWidget *spectra() const { return m_spectra; }
    // The view of the result's figure of that name ("Influence"), or null.
    // One view ("Acceptance") shows a figure per class, chosen in its
    // "classes" box.
    FigureView *figure(const QString &name) const;
    QPlainTextEdit *summary() const { return m_summary; }
    // The spectra selected (rows from 0), in every view.
    QSet<int> selection() const { return m_selection; }
    void setSelection(const QSet<int> &rows);
    // Writes the current tab's figure as PNG and SVG beside it, at chemtk's
    // default size; throws InputError naming the file.
    void exportPicture(const QString &png);

Q_SIGNALS:
    void selectionChanged(const QSet<int> &rows);

private:
    static QString tabName(const QString &figure);
    // Takes view into the shared selection.
    void link(FigureView *view);
    // Coomans (two classes chosen) and Confusion (against a column of the
    // spectra's own classes) of class models' judgements.
    void addClassViews(const Engine::SimcaResult &simca);
    // The figure view of the current tab (or within it), or null.
    FigureView *currentFigureView() const;
    Figures::Figure currentFigure();

    Matrix m_dataset;
    std::shared_ptr<const Engine::Result> m_result;
    QString m_title;
    TableView *m_table;
    ScoresView *m_scores;
    ContributionsView *m_contributions;
    CheckableLineChartWidget *m_spectra;
    QPlainTextEdit *m_summary;
    QList<FigureView *> m_figures;
    QList<QWidget *> m_figureTabs; // the views, or what holds them
    std::function<Figures::Figure()> m_scorePicture; // chemtk's picture of the scores
    std::function<Figures::Figure()> m_contributionsPicture; // and of the flagged contributions
    QSet<int> m_selection;
    bool m_syncing = false;
};
