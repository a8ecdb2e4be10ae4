// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

// One labelled interval, for example a wavelength band.
struct Range
{
    double first = 0;
    double second = 0;
    QString label;
};

// Implicitly shared list of ranges: copies share until one side writes.
class Ranges : public QVector<Range>
{
public:
    using QVector<Range>::QVector;
};

Q_DECLARE_METATYPE(Ranges)
