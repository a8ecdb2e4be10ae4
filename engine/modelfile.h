// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

#include <QString>
#include <QVariantMap>

// A PCA model as one file predict can use anywhere: the loadings (with their
// limits) and, in the header, what predict needs besides them. chemtk pca
// and chemtk-studio write models through these, so both write the same.
namespace ModelFile {

// Up to 2000 of the training spectra's scores on the first components, for
// predict's pictures: {"PC1": [...], ...}.
QVariantMap scoreSample(const Matrix &scored);

// The header members a model gets: "training_scores" and "class_colours"
// from the training spectra as scored, and "preprocessing" from the fitted
// chain (a Preprocess node's outputPreprocessing; null when none).
QVariantMap header(const Matrix &scored, const Matrix &fittedChain);

// Writes the model (a staged .qvi, see StagedOutputs) with that header;
// messages name target.
void write(const Matrix &model, const Matrix &scored, const Matrix &fittedChain, const QString &qviFile,
           const QString &target);

} // namespace ModelFile
