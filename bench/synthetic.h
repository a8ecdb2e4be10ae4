// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "data/scopedmapping.h"

#include <cmath>
#include <random>
#include <vector>

// Synthetic spectra for the benchmarks: mixtures of eight smooth peaks with
// random amounts, a baseline and a little noise, on a calibration from 1000
// in steps of 2; samples x wavelengths, the same numbers for the same seed.
// The peaks come from peaksSeed when it is given (>= 0), so that new spectra
// of the same population as another set (its seed as peaksSeed) differ only
// in their amounts, baselines and noise.
inline void writeSyntheticSpectra(const QString &name, quint64 n, quint64 d, unsigned seed = 42,
                                  long peaksSeed = -1)
{
    std::mt19937 random(seed);
    std::mt19937 peaksRandom(peaksSeed >= 0 ? unsigned(peaksSeed) : 0u);
    std::mt19937 &forPeaks = peaksSeed >= 0 ? peaksRandom : random;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.01);
    const int peaks = 8;
    std::vector<double> centre(peaks), width(peaks);
    for (int p = 0; p < peaks; ++p) {
        centre[size_t(p)] = unit(forPeaks) * double(d);
        width[size_t(p)] = double(d) * (0.01 + 0.05 * unit(forPeaks));
    }
    std::vector<double> shapes(size_t(peaks) * d);
    for (int p = 0; p < peaks; ++p)
        for (quint64 i = 0; i < d; ++i)
            shapes[size_t(p) * d + i] = std::exp(-0.5 * std::pow((double(i) - centre[size_t(p)]) / width[size_t(p)], 2));

    Matrix input(name, DataFile::Overwrite);
    input->setWavelengths(d);
    input->setSamples(n);
    float *calibration = input->calibration();
    for (quint64 i = 0; i < d; ++i)
        calibration[i] = float(1000.0 + 2.0 * double(i));
    std::vector<double> amounts(peaks);
    for (quint64 r = 0; r < n; ++r) {
        for (double &amount : amounts)
            amount = unit(random);
        const ScopedMapping row(input, 0, r);
        const double baseline = 0.1 * unit(random);
        for (quint64 i = 0; i < d; ++i) {
            double value = baseline + noise(random);
            for (int p = 0; p < peaks; ++p)
                value += amounts[size_t(p)] * shapes[size_t(p) * d + i];
            row[i] = float(value);
        }
    }
}
