// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/result.h"

#include "data/matrix.h"

#include <QMap>
#include <QString>

#include <memory>

// What a window shows of a node on its canvas: the result of the analysis the
// node stands for (PCA, its limits and diagnostics, a prediction, class
// models, a calibration), made from the node's last outputs and the datasets
// that fed it, so that the window draws the figures and says the text that
// chemtk writes and prints for the same analysis.
namespace Engine::NodeResults {

// The node's result: type is its node type, name what the window calls it
// (titles name it), outputs its output ports' datasets and inputs its input
// ports' (both by port name, without the signature). Null when the type
// stands for no analysis or the outputs are not there yet.
// idColumn names the spectra in figures and messages (empty: the usual
// rule), as chemtk's --id.
std::unique_ptr<Result> of(const QString &type, const QString &name,
                           const QMap<QString, Matrix> &outputs,
                           const QMap<QString, Matrix> &inputs,
                           const QString &idColumn = QString());

// A SIMCA Train node's result, as chemtk simca train gives it: the class
// models (model, its output) with its training spectra as a SIMCA Classify
// node judged them (classified). Null for a dataset that is no such model.
std::unique_ptr<Result> simcaTraining(const QString &name, const Matrix &model,
                                      const Matrix &classified,
                                      const QString &idColumn = QString());

} // namespace Engine::NodeResults
