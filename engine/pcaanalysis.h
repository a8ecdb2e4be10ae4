// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/result.h"
#include "engine/session.h"

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace Engine {

// chemtk pca: the principal components of spectra, their outlier limits,
// the contributions of flagged spectra, and how many components to keep.
struct PcaOptions
{
    InputOptions input;
    int components = 5;           // the score columns written, and the model's size
    bool robust = false;          // ROBPCA of that many components
    std::optional<QString> chain; // preprocessing fitted on the spectra
    LimitsOptions limits;
    bool limitsForAll = false; // the limits of every size up to validation.maxComponents
    bool allComponents = false; // every component's loadings and scores (else those the run needs)
    QString contributions;     // "", "flagged" or "all"
    ValidationOptions validation;
    FigureOptions figures;

    // OptionError for a value out of range or options that do not go together.
    void check() const;
    // How many components Calculate PCA publishes (0: all): those the run
    // shows or judges by (the model's, the score plot's, every size
    // --limits-for reports); all with --all-components or a robust model.
    int computedComponents() const;
};

// What PCA gives: the loadings and the scored spectra (Calculate PCA's two
// outputs), the model (the loadings with their limits) and the judged spectra
// (scored, with T2, Q and flag), and, when asked, the fitted chain, the
// contributions and the validation.
class PcaResult : public FolderResult
{
public:
    QString inputPath; // the input as given, for messages
    QString inputName; // the input's file name, for the figures' titles
    QString unit;      // the axis title of the input's wavelengths
    int components = 5;
    std::optional<QString> chain;
    Matrix loadings, scored, model, judged;
    Matrix fittedChain; // Preprocess's outputPreprocessing, with a chain
    Matrix contributions;
    QString contributionsMode;
    Matrix validation;
    std::optional<PcaDiagnostics::Limits> limits;
    bool limitsForAll = false;
    int maxComponents = 20;
    FigureOptions figureOptions;
    QString idColumn;

    QJsonObject summary() const override;
    // What summary() depends on beside the results it reads (loadings,
    // judged, model, validation): kept beside it so that the two change
    // together.
    QString summaryKey() const;
    QString text() const override;
    QVector<FigureItem> figures() const override;
    // With contributions, the wavelengths that make each flagged spectrum's Q
    // and T2 large.
    QJsonObject reportExtras() const override;
    void write(OutputFolder &folder) const override;
};

class PcaAnalysis
{
public:
    // Checks the options (OptionError).
    explicit PcaAnalysis(const PcaOptions &options);

    // The files it reads, and those it writes into an output folder
    // (checked before the run).
    QStringList inputs() const;
    QStringList files() const;

    // Opens the inputs, runs the graph in session and gathers the results.
    // InputError for a fault of the inputs, Unfinished when the run did not
    // finish.
    PcaResult run(Session &session) const;

private:
    PcaOptions m_options;
};

// The figures and file names that several analyses share.
namespace PcaFiles {
const QStringList &pictures();      // scores, loadings, scree and influence (PNG and SVG)
const QStringList &contributions(); // contributions.csv and its picture
const QStringList &validation();    // validation.csv and its picture
} // namespace PcaFiles

} // namespace Engine
