// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/session.h"

#include "data/matrix.h"
#include "preprocessing/preprocessingchain.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// How the analyses open their inputs and bring spectra onto a model's
// wavelengths. Every fault is an InputError that names the file.
namespace Engine::Inputs {

// The spectra of options.path (a .csv imported into the session's cache once,
// or a .qvi) that meet every condition, read as options.reading says; the
// identifier column, when given, must be one of its metadata columns.
Matrix open(const InputOptions &options, Session &session);
// A whole file, read as reading says: a model, or a test set (which the
// conditions do not select from).
Matrix openWhole(const QString &path, const Csv::ReadOptions &reading, Session &session,
                 const QString &role = QStringLiteral("spectra"));

// A test set: the whole file at path (the conditions choose the training
// spectra only), read as the training spectra input were, on their
// wavelengths in their order.
Matrix openTestSet(const QString &path, const Matrix &input, const InputOptions &inputOptions,
                   Session &session);

// data with its wavelengths in the order of axis (the wavelengths a model
// starts from); the session notes a reordering. InputError naming both files
// when they are other wavelengths.
Matrix alignedWithModel(const Matrix &data, const QString &dataPath, const std::vector<float> &axis,
                        const QString &modelPath, Session &session);
// The preprocessing chain a model keeps, checked against the model's
// wavelengths; none when it has none.
std::optional<PreprocessingChain> modelChain(const Matrix &model, const QString &modelPath);
// data on the wavelengths a model starts from (its chain's, else its own),
// in the model's order. With resample, spectra on other wavelengths are
// interpolated (straight lines between neighbours) onto the model's, which
// must lie within theirs; the session notes it.
Matrix onModelAxis(const Matrix &data, const QString &dataPath, const Matrix &model,
                   const QString &modelPath, const std::optional<PreprocessingChain> &chain,
                   Session &session, bool resample = false);
// Where data's wavelengths and a model's axis part, for a message when
// their counts differ: ": the model's wavelength W (its column C) is not
// among them", or the spectra's first that the model lacks; empty when one
// holds the other.
QString firstMissingWavelength(const std::vector<float> &axis, const Matrix &data);
// data interpolated onto axis (straight lines between the neighbouring
// wavelengths), stored once for each dataset and axis; InputError naming
// dataPath when axis reaches beyond the data's wavelengths.
Matrix resampled(const Matrix &data, const QString &dataPath, const std::vector<float> &axis,
                 Session &session);

// The response columns of a dataset, each a number in every spectrum: the
// rows that are not are named (or, with dropMissing, left out, which the
// session notes).
Matrix withResponses(const Matrix &dataset, const QString &path, const QStringList &responses,
                     bool dropMissing, Session &session);

// Throws InputError naming modelPath, the spectrum and the member when a
// column of result (one of columns: column name -> the model's members it
// comes from) holds a value that is not a finite number: a model whose
// numbers are finite but out of range gives such values, and they are no
// result.
void requireFiniteResults(const Matrix &result, const QVector<QPair<QString, QString>> &columns,
                          const QString &modelPath, const QString &idColumn);

// The spectra's own classes in column (trimmed display texts), one per
// spectrum; empty for an empty column name or one the dataset lacks.
QStringList truthOf(const Matrix &dataset, const QString &column);

} // namespace Engine::Inputs
