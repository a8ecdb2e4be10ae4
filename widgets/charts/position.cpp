// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/charts/position.h"

namespace Charts {

const QVector<NamedColor> &paletteColors()
{
    // Built once, on the first call, and shared by every later caller.
    static const QVector<NamedColor> colors{
        {"black", QColor(0, 0, 0)},          {"red", QColor(255, 0, 0)},
        {"green", QColor(5, 217, 5)},        {"blue", QColor(0, 0, 255)},
        {"magenta", QColor(255, 0, 255)},    {"yelloworange", QColor(245, 202, 0)},
        {"cyan", QColor(10, 223, 223)},      {"blueviolet", QColor(138, 43, 226)},
        {"brown", QColor(165, 42, 42)},      {"burlywood", QColor(222, 184, 135)},
        {"cadetblue", QColor(95, 158, 160)}, {"orange", QColor(255, 165, 0)},
        {"turqoise", QColor(64, 224, 208)},  {"violet", QColor(238, 130, 238)},
        {"yellowgreen", QColor(154, 205, 50)},
    };
    return colors;
}

QColor palette(int index)
{
    const QVector<NamedColor> &colors = paletteColors();
    const int count = colors.size();
    // The second modulo maps negative indices into range: palette(-1) gives ((-1 % 15) + 15) % 15
    // = 14, the last colour, and palette(16) gives 1.
    return colors.at(((index % count) + count) % count).color;
}

} // namespace Charts
