// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QColor>
#include <QMetaType>
#include <QString>
#include <QVector>

namespace Charts {

// Where an axis sits around the plot area. LEFT and RIGHT are vertical.
enum Position { LEFT = 0, BOTTOM = 1, RIGHT = 2, TOP = 3 };

inline bool isVertical(Position position)
{
    return position == LEFT || position == RIGHT;
}

struct NamedColor
{
    QString name;
    QColor color;
};

// The 15 line colours, in order; palette(i) wraps around.
const QVector<NamedColor> &paletteColors();
QColor palette(int index);

// A value range with a name, as Plot::yRange returns it.
struct ValueRange
{
    double lower;
    double upper;
    QString name;
};

} // namespace Charts

Q_DECLARE_METATYPE(Charts::Position)
Q_DECLARE_METATYPE(QVector<Charts::Position>)
