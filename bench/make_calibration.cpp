// SPDX-License-Identifier: BSD-3-Clause
// Writes synthetic spectra with a response, for the PLS benchmark: mixtures
// of eight smooth peaks with random amounts, a baseline and noise, and the
// metadata column "y" made from two of the amounts with a little error; the
// same numbers for the same seed.
// Usage: make_calibration SAMPLES WAVELENGTHS OUTPUT.qvi [SEED]

#include "data/matrix.h"
#include "data/metadatatable.h"
#include "data/scopedmapping.h"

#include <QCoreApplication>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: make_calibration SAMPLES WAVELENGTHS OUTPUT.qvi [SEED]\n");
        return 2;
    }
    const quint64 n = args.at(1).toULongLong(), d = args.at(2).toULongLong();
    std::mt19937 random(args.size() > 4 ? args.at(4).toUInt() : 42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    constexpr int Peaks = 8;
    std::vector<double> shapes(Peaks * d);
    for (int p = 0; p < Peaks; ++p) {
        const double centre = unit(random) * double(d), width = double(d) * (0.01 + 0.05 * unit(random));
        for (quint64 i = 0; i < d; ++i)
            shapes[size_t(p) * d + i] = std::exp(-0.5 * std::pow((double(i) - centre) / width, 2));
    }
    Matrix out(args.at(3), DataFile::Overwrite);
    out->setWavelengths(d);
    out->setSamples(n);
    for (quint64 i = 0; i < d; ++i)
        out->calibration()[i] = float(1000.0 + 2.0 * double(i));
    MetadataTable &table = out->metadata();
    const int yColumn = table.columnIndex(QStringLiteral("y"));
    double amounts[Peaks];
    for (quint64 r = 0; r < n; ++r) {
        for (double &amount : amounts)
            amount = unit(random);
        const ScopedMapping row(out, 0, r);
        const double baseline = 0.1 * unit(random);
        for (quint64 i = 0; i < d; ++i) {
            double value = baseline + 0.01 * noise(random);
            for (int p = 0; p < Peaks; ++p)
                value += amounts[p] * shapes[size_t(p) * d + i];
            row[i] = float(value);
        }
        table.value(int(r), yColumn) = 10 * amounts[1] - 3 * amounts[4] + 0.05 * noise(random);
    }
    return 0;
}
