// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

#include <QColor>
#include <QMap>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <optional>

// The colours of the figures, for the views that draw beside them too.
namespace Figures {

// Colours for groups, by palette number: blue, red and green first, black
// last; 15 of them, then round again.
QColor groupColour(int index);
// The viridis ramp (perceptually even, readable in grey and by most colour
// blind readers), t in [0, 1].
QColor ramp(double t);

// A column's values as classes, when they are classes: text, or numbers
// that are few whole values (years, batch codes). The classes in order:
// numbers by value, text as people sort it (numbers within it by value).
std::optional<QStringList> classesOf(const QVector<QString> &texts);
// The palette numbers of classes: those known (a model's) keep theirs, new
// ones take the smallest numbers left, in the classes' order.
QMap<QString, int> paletteNumbers(const QStringList &classes, const QVariantMap &known);
// The display texts of the column index of the first rows rows, trimmed.
QVector<QString> columnTexts(const Matrix &dataset, int index, quint64 rows);

// The colours of the classes of every column of dataset that holds classes
// (text, or few whole numbers; at most 30 classes): column -> class ->
// palette number, in the classes' order. A model keeps them.
QVariantMap classColours(const Matrix &dataset);

} // namespace Figures
