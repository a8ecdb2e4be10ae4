// SPDX-License-Identifier: BSD-3-Clause
// Writes synthetic spectra (see synthetic.h) as a dataset, for the benchmark
// scripts. Usage: make_dataset SAMPLES WAVELENGTHS OUTPUT.qvi [SEED [PEAKS_SEED]]
// (PEAKS_SEED: the SEED of another set, for new spectra of its population)

#include "synthetic.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: make_dataset SAMPLES WAVELENGTHS OUTPUT.qvi [SEED [PEAKS_SEED]]\n");
        return 2;
    }
    writeSyntheticSpectra(args.at(3), args.at(1).toULongLong(), args.at(2).toULongLong(),
                          args.size() > 4 ? args.at(4).toUInt() : 42, args.size() > 5 ? args.at(5).toLong() : -1);
    return 0;
}
