// SPDX-License-Identifier: BSD-3-Clause
// Writes synthetic spectra of several classes as a dataset, for the class
// model benchmark: CLASSES classes of PER_CLASS spectra each, with the
// metadata columns "sample" and "class" ("K1", "K2", ...). Each class has
// its own peaks and its own few sources of variation, with a little noise,
// on a calibration from 1000 in steps of 2; the same numbers for the same
// seed. Usage: make_classes CLASSES PER_CLASS WAVELENGTHS OUTPUT.qvi [SEED]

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
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: make_classes CLASSES PER_CLASS WAVELENGTHS OUTPUT.qvi [SEED]\n");
        return 2;
    }
    const int classes = args.at(1).toInt();
    const quint64 perClass = args.at(2).toULongLong(), d = args.at(3).toULongLong();
    const unsigned seed = args.size() > 5 ? args.at(5).toUInt() : 42;
    // The class shapes depend on the class alone, so that two files of one
    // set of classes (training and new spectra) share them.
    constexpr int Sources = 4;
    std::vector<std::vector<double>> shapes(size_t(classes) * (Sources + 1), std::vector<double>(d));
    std::mt19937 shapeRandom(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (auto &shape : shapes) {
        const double centre = unit(shapeRandom) * double(d), width = double(d) * (0.02 + 0.08 * unit(shapeRandom));
        for (quint64 i = 0; i < d; ++i)
            shape[i] = std::exp(-0.5 * std::pow((double(i) - centre) / width, 2));
    }
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    Matrix out(args.at(4), DataFile::Overwrite);
    out->setWavelengths(d);
    out->setSamples(quint64(classes) * perClass);
    for (quint64 i = 0; i < d; ++i)
        out->calibration()[i] = float(1000.0 + 2.0 * double(i));
    MetadataTable &table = out->metadata();
    const int sampleColumn = table.columnIndex(QStringLiteral("sample"));
    const int classColumn = table.columnIndex(QStringLiteral("class"));
    quint64 r = 0;
    for (int k = 0; k < classes; ++k) {
        const QString name = QStringLiteral("K%1").arg(k + 1);
        for (quint64 s = 0; s < perClass; ++s, ++r) {
            const ScopedMapping row(out, 0, r);
            double amounts[Sources + 1];
            amounts[0] = 1;
            for (int a = 1; a <= Sources; ++a)
                amounts[a] = 0.3 * normal(random) / a;
            for (quint64 i = 0; i < d; ++i) {
                double value = 0.01 * normal(random);
                for (int a = 0; a <= Sources; ++a)
                    value += amounts[a] * shapes[size_t(k) * (Sources + 1) + size_t(a)][i];
                row[i] = float(value);
            }
            table.value(int(r), sampleColumn) = QStringLiteral("%1-%2").arg(name).arg(s + 1);
            table.value(int(r), classColumn) = name;
        }
    }
    return 0;
}
