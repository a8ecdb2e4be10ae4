// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "classification/simcamodel.h"

#include <functional>
#include <vector>

// Fits one DD-SIMCA class model (see Simca) on the spectra of that class:
// the chain (when one is given) fitted on them, a PCA of the treated spectra
// (PcaTrainer's conventions), and the data-driven limits of PcaDiagnostics
// at the level 1 − α, estimated by moments or robustly.
namespace SimcaTrainer {

struct Options
{
    int components = 5;
    QString chain; // empty: none
    double alpha = 0.05;
    double gamma = 0.01;
    bool robust = false;    // the limits' estimation
    bool robustPca = false; // ROBPCA of the class (see Robpca) instead of PCA
};

// rows: n spectra of the class on axis (row after row), rowIndex[i] the
// input row of spectrum i and names[i] its name (for the findings).
// Throws std::invalid_argument naming the class when it has too few spectra
// for its components, and the chain's and the trainer's failures.
Simca::ClassModel train(const QString &name, std::vector<float> rows, const std::vector<quint64> &rowIndex,
                        const QStringList &names, const std::vector<double> &axis, const Options &options,
                        const std::function<void(double)> &progress = {});

} // namespace SimcaTrainer
