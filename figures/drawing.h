// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Pieces the kinds of figures share; not part of the figures' interface.

#include "figures/figurecontent.h"

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QFont>
#include <QVariantMap>

namespace Figures::Drawing {

// Spectra without a value, and a colour ramp's missing values.
extern const QColor Grey;
// How the acceptance and influence plots mark regular, extreme and outlying
// spectra.
constexpr Charts::PlotScatter::Marker RegularMarker = Charts::PlotScatter::Circle;
constexpr Charts::PlotScatter::Marker ExtremeMarker = Charts::PlotScatter::Triangle;
constexpr Charts::PlotScatter::Marker OutlierMarker = Charts::PlotScatter::Square;

QFont font(double pixels, bool bold = false);
void titles(Charts::Chart *chart, const QString &x, const QString &y);
// The variance % of a component (from 0) of a model's loadings.
double variance(const Matrix &loadings, int component);
// A metadata column's values as numbers (0 where the column is missing).
QVector<double> metadataValues(const Matrix &dataset, const QString &name);

// The colour of each of the first rows rows of dataset by the metadata
// column, with the legend (classes) or colour bar (numbers) that explains it.
// Classes take their colours from their order (or from known, a model's
// assignment), never from the order they appear in. Error for a column the
// dataset lacks.
QVector<QColor> colourRows(Figure::Content &content, const Matrix &dataset, const QString &column,
                           quint64 rows, const QVariantMap &known = {});
// One scatter for each colour, in order of first use; markers of size
// (0: the usual).
void addPoints(Charts::Chart *chart, const QVector<QPointF> &points,
               const QVector<QColor> &colours, double size = 0);
// The values of a metadata column beside the points (none for an empty
// column name); Error for a column the dataset lacks.
QVector<Label> labelsOf(const Matrix &dataset, const QString &column,
                        const QVector<QPointF> &points);
// Flagged spectra's names beside their points, at most 40 of them, the worst
// first; named by idColumn (empty: SpectrumNames' rule).
void labelFlagged(Figure::Content &content, const Matrix &judged, const QVector<QPointF> &points,
                  const QVector<int> &flagged, const QVector<double> &badness,
                  const QString &idColumn);

// The spectra of dataset drawn as the points (row r at points[r]), for a
// window to name and mark: see Figure::traceAt.
void traceRows(Figure::Content &content, const Matrix &dataset, const QVector<QPointF> &points,
               const QString &idColumn);

// Whether values (the positive ones) span more than two decades.
bool spansDecades(const QVector<double> &values);
// log10 of values, what is not positive put at floor.
QVector<double> logarithms(const QVector<double> &values, double floor);
double smallestPositive(const QVector<double> &values);

// The boundaries of the acceptance plot: q/q0 = (c - N_h h/h0) / N_q for
// the extreme (dashed) and outlier limits, from h = 0 to where it reaches
// q = 0; without residual, the line h/h0 = c / N_h.
void acceptanceBoundaries(Charts::Chart *chart, const PcaDiagnostics::Limits &limits, bool residual,
                          const QColor &extremeColour, const QColor &outlierColour);

} // namespace Figures::Drawing
