// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What a figure is made of, for the files that make the kinds of figures;
// not part of the figures' interface.

#include "figures/figure.h"
#include "data/matrix.h"
#include "widgets/charts/chart.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

class QGraphicsLineItem;
class QGraphicsSimpleTextItem;

namespace Figures {

// Text at a point of the data, beside it (after the axes are fitted).
struct Label
{
    QPointF at;
    QString text;
};

// A spectrum drawn (a point, or a line through its values), in the plot's
// coordinates, so that a window can name the one under the cursor and mark
// the ones chosen. row is of the figure's dataset (traced), -1 for spectra of
// another (named then by name).
struct Trace
{
    Trace(int row, QVector<QPointF> points, bool line = false, bool lower = false, QString name = {})
        : row(row), points(std::move(points)), line(line), lower(lower), name(std::move(name))
    {
    }
    int row;
    QVector<QPointF> points;
    bool line;
    bool lower; // in the lower plot
    QString name;
};

struct LegendEntry
{
    QColor color;
    QString text;
    bool line = false; // a line sample, else a marker
    Charts::PlotScatter::Marker marker = Charts::PlotScatter::Circle;
    Qt::PenStyle style = Qt::SolidLine; // of a line sample
};

struct ColourBar
{
    QString title;
    double min = 0;
    double max = 1;
    bool someMissing = false;
};

struct Figure::Content
{
    std::unique_ptr<Charts::ChartView> view = std::make_unique<Charts::ChartView>();
    QString title;
    QString subtitle;
    QString legendTitle;
    QVector<LegendEntry> legend;
    int legendLeftOut = 0;
    std::optional<ColourBar> bar;
    QVector<Label> labels;
    // The x axis spans the data (a wavelength axis: a wide margin would
    // show wavelengths that were never measured).
    bool tightX = false;
    // Runs after the axes are fitted (fixed ranges).
    std::function<void(Charts::Chart *)> adjust;
    // A second plot under the first, on the same x axis and sharing its
    // legend (made by addLowerPanel); labels are the upper plot's.
    std::unique_ptr<Charts::ChartView> lowerView;
    std::function<void(Charts::Chart *)> lowerAdjust;
    // The spectra drawn, and the dataset whose rows they are (names from its
    // id column, tracedId; -1 for SpectrumNames' rule).
    QVector<Trace> traces;
    Matrix traced;
    int tracedId = -1;

    Charts::Chart *chart() const { return view->chart(); }
    Charts::Chart *addLowerPanel()
    {
        lowerView = std::make_unique<Charts::ChartView>();
        return lowerView->chart();
    }

    mutable QSize preparedFor;
    mutable bool zoomed = false; // by a window, since the last layout
    mutable int labelsLeftOut = 0;
    mutable bool noteLine = false; // the subtitle's line is kept for the note
    mutable QRectF chartRect;
    mutable QRectF lowerRect;
    mutable QList<QGraphicsSimpleTextItem *> labelItems;
    mutable QList<QGraphicsLineItem *> leaderItems;

    // The legend's widest line at pixels, its text size in a figure of
    // width, and the width of the panel it takes.
    double widestLegendLine(int pixels) const;
    int legendPixels(double width) const;
    double panelWidth(double width) const;
    // A narrow figure (a panel of a window) keeps its width for the plot:
    // its legend is a band of entries under the chart, of bandHeight().
    bool legendBelow(const QSize &size) const;
    double bandHeight(const QSize &size) const;
    // The entries of the band, row by row: where each is drawn, and how
    // many did not fit (its rows stay within a third of the figure).
    QVector<QRectF> bandPlaces(const QSize &size, double top, int *leftOut) const;
    void paintBand(QPainter &painter, const QSize &size) const;
    QString shownSubtitle() const;
    void prepare(const QSize &size) const;
    void layOut(const QSize &size) const;
    // The labels beside their points in the plot as its axes now are.
    void placeLabelItems() const;
    // After a window zoomed or panned chart: the other plot follows on x,
    // the labels are placed again.
    void moved(Charts::Chart *chart) const;
    // Where a point of a plot is drawn in the figure, and the plot under a
    // point of the figure (null for none).
    QPointF pixelOf(const QPointF &value, bool lower) const;
    Charts::Chart *chartAt(const QPointF &pixel, bool *lower = nullptr) const;
    void paint(QPainter &painter, const QSize &size) const;
};

} // namespace Figures
