// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/result.h"
#include "engine/session.h"

#include "classification/simcamodel.h"
#include "data/matrix.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace Engine {

// chemtk simca train: one class model (DD-SIMCA) per class of a metadata
// column.
struct SimcaTrainOptions
{
    InputOptions input;
    QString classColumn;                            // --class
    QString classes;                                // --classes A,B,...; empty: every class
    QString components = QStringLiteral("5");       // N, or A=3,B=4 with a bare N for the rest
    double alpha = 0.05;                            // the acceptance (extreme) limit's significance
    double gamma = 0.01;                            // the outlier limit's significance
    QString estimation = QStringLiteral("classic"); // or "robust"
    bool robust = false;                            // ROBPCA class models
    std::optional<QString> chain;                   // fitted on each class's spectra
    FigureOptions figures;                          // plots only

    void check() const;
};

// chemtk simca predict: spectra judged by every class model of simca.qvi.
struct SimcaClassifyOptions
{
    QString model; // simca.qvi (read as data.reading says)
    InputOptions data;
    QString classColumn; // the spectra's own classes, for the confusion table; empty: unknown
    FigureOptions figures;
};

// Class models and the spectra they judged (SIMCA Classify's output: every
// class's h, q, f and decision, and the classes that accept each spectrum).
// With the spectra's own classes: the confusion table, and per class model
// the sensitivity, specificity and efficiency.
class SimcaResult : public FolderResult
{
public:
    bool training = true; // the training spectra, or new ones
    QString dataPath;     // the spectra judged
    Simca::Model model;
    Matrix modelData; // simca.qvi (what SIMCA Train published)
    Matrix classified;
    QString classColumn; // of the spectra's own classes; empty: unknown
    QStringList truth;   // the spectra's own classes, or empty
    FigureOptions figureOptions;
    QString idColumn;

    // Class models: per class its spectra, components, parameters, limits
    // and the training spectra found extreme or outlier.
    QJsonObject modelSummary() const;
    // The confusion table and per class model sensitivity, specificity
    // ({"confusion", "classes"}), and the confusion of the assignments with
    // the share assigned right ({"assignment"}); empty without the spectra's
    // own classes.
    QJsonObject performance() const;
    // How many spectra each class accepts, and "none".
    QJsonObject acceptedCounts() const;
    // How many spectra are assigned to each class and to "none", and the
    // spectra more than one class accepts ({"assigned", "ambiguous"}).
    QJsonObject assignment() const;
    // The figures' file names: an acceptance plot per class, named after
    // it (made unique), and Cooman's plot of two classes.
    QStringList pictureFiles() const;

    QJsonObject summary() const override;
    QString text() const override;
    QVector<FigureItem> figures() const override;
    // When their own classes are known: the spectra assigned to another.
    QJsonObject reportExtras() const override;
    // Cooman's plot of two of the class models (by their place in the
    // model); figures() has it for a model of two classes.
    FigureItem coomans(int first, int second) const;
    void write(OutputFolder &folder) const override;
};

class SimcaTrainAnalysis
{
public:
    explicit SimcaTrainAnalysis(const SimcaTrainOptions &options);
    QStringList inputs() const { return {m_options.input.path}; }
    QStringList files() const;
    SimcaResult run(Session &session) const;

private:
    SimcaTrainOptions m_options;
};

class SimcaClassifyAnalysis
{
public:
    explicit SimcaClassifyAnalysis(const SimcaClassifyOptions &options);
    QStringList inputs() const { return {m_options.model, m_options.data.path}; }
    QStringList files() const;
    SimcaResult run(Session &session) const;

private:
    SimcaClassifyOptions m_options;
};

} // namespace Engine
