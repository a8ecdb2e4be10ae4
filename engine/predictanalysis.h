// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/result.h"
#include "engine/session.h"

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"
#include "regression/plsmodel.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace Engine {

// chemtk predict: new spectra through a model of chemtk pca (scores, T2, Q,
// flags and contributions), of chemtk pls (the responses) or of chemtk simca
// train (the classes that accept each).
struct PredictOptions
{
    QString model; // loadings.qvi of pca, model.qvi of pls, simca.qvi (read as data.reading says)
    InputOptions data;     // the new spectra
    int components = 5;    // of a PCA model: the score columns written
    QString contributions; // "", "flagged" or "all"
    FigureOptions figures;
    // Spectra on other wavelengths than the model's are interpolated onto
    // them (see Inputs::resampled), not refused.
    bool resample = false;

    void check() const;
};

// New spectra projected onto a PCA model: scored (Predict PCA's output) and,
// when the model has limits, judged (T2, Q and flag), with the
// contributions when asked.
class PcaPredictionResult : public FolderResult
{
public:
    QString modelPath, dataPath;
    QString unit; // the axis title of the new spectra's wavelengths
    int components = 5;
    Matrix model;
    std::optional<QString> chain; // the model's chain, as text
    Matrix scored, judged;        // judged: null without limits
    std::optional<PcaDiagnostics::Limits> limits;
    Matrix contributions;
    QString contributionsMode;
    FigureOptions figureOptions;
    QString idColumn;

    // The judged spectra, or the scored ones without limits.
    Matrix result() const { return judged ? judged : scored; }

    QJsonObject summary() const override;
    QString text() const override;
    QVector<FigureItem> figures() const override;
    // With contributions, the wavelengths that make each flagged spectrum's Q
    // and T2 large.
    QJsonObject reportExtras() const override;
    void write(OutputFolder &folder) const override;
};

// New spectra through a PLS model: the responses predicted, with T2, Q and
// "extrapolated", and, where the data has the responses, how far off.
class PlsPredictionResult : public FolderResult
{
public:
    QString modelPath, dataPath;
    Pls::Model pls;
    std::optional<QString> chain;
    Matrix predicted;
    QString idColumn;
    FigureOptions figureOptions;

    // Per response found in the data: RMSEP, SEP, bias, R² and the spectra.
    QJsonObject statistics() const;
    int extrapolated() const;

    QJsonObject summary() const override;
    QString text() const override;
    QVector<FigureItem> figures() const override;
    // The predictions with their T2, Q and flags.
    QJsonObject reportExtras() const override;
    void write(OutputFolder &folder) const override;
};

class PredictAnalysis
{
public:
    explicit PredictAnalysis(const PredictOptions &options);

    QStringList inputs() const;
    // The files of a prediction by a PCA model (what the model is is known
    // once it is read).
    QStringList files() const;
    // A PcaPredictionResult, a PlsPredictionResult or a SimcaResult, as the
    // model is.
    // InputError for a fault of the model or the spectra, Unfinished when the
    // run did not finish.
    std::unique_ptr<FolderResult> run(Session &session) const;

private:
    std::unique_ptr<FolderResult> runPls(Session &session, const Matrix &model, Matrix data) const;
    std::unique_ptr<FolderResult> runPca(Session &session, const Matrix &model, Matrix data) const;

    PredictOptions m_options;
};

} // namespace Engine
