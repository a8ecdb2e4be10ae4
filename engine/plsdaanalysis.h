// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/plsanalysis.h"
#include "engine/result.h"
#include "engine/session.h"

#include "classification/plsda.h"
#include "data/matrix.h"
#include "regression/plsmodel.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace Engine {

// chemtk plsda train: a PLS-DA model of the classes of a metadata column.
struct PlsDaTrainOptions
{
    InputOptions input;
    QString classColumn;           // --class
    std::optional<int> components; // none: the suggested number
    ValidationOptions validation;
    QString rule = QStringLiteral("largest"); // or "bayes"
    QString confidence = QStringLiteral("0.95, 0.99");
    std::optional<QString> chain;
    FigureOptions figures;

    void check() const;
};

// chemtk plsda predict: spectra assigned by a PLS-DA model.
struct PlsDaClassifyOptions
{
    QString model; // model.qvi of plsda train
    InputOptions data;
    QString classColumn; // the spectra's own classes; empty: unknown
    bool resample = false;
    FigureOptions figures;
};

// The share of spectra assigned right, the confusion of the assignments and
// per class the sensitivity and specificity, for spectra of known classes
// (truth; "" for unknown, skipped). A spectrum of a class the model does
// not have is right when assigned to none.
QJsonObject assignmentPerformance(const QStringList &classes, const QStringList &truth, const QStringList &assigned);

// A PLS-DA model with the spectra it classified: the training spectra
// (fitted and cross-validated, with the test set's assignments), or new ones.
class PlsDaResult : public FolderResult
{
public:
    bool training = true;
    QString inputName; // the spectra classified
    QString modelPath; // of new spectra
    Pls::Model pls;
    PlsDa::Model plsda;
    Matrix model, classified;
    PlsResult regression; // training: the calibration beneath (record, coefficients, limits)
    QString classColumn;  // of the spectra's own classes; empty: unknown
    QStringList truth;
    // The test set's own classes and the classes assigned to it.
    QStringList testTruth, testAssigned, testNames;
    std::vector<double> testMemberships; // test spectra x classes
    QString idColumn;
    FigureOptions figureOptions;

    QStringList assigned(const QString &column = QStringLiteral("assigned")) const;
    // The pictures: a membership plot per class (named after it, made
    // unique) and the confusion of the assignments.
    QStringList pictureFiles() const;

    QJsonObject summary() const override;
    QString text() const override;
    QVector<FigureItem> figures() const override;
    // When their own classes are known: the spectra assigned to another.
    QJsonObject reportExtras() const override;
    void write(OutputFolder &folder) const override;
};

class PlsDaTrainAnalysis
{
public:
    explicit PlsDaTrainAnalysis(const PlsDaTrainOptions &options);
    QStringList inputs() const { return m_options.validation.inputs(m_options.input.path); }
    QStringList files() const;
    PlsDaResult run(Session &session) const;

private:
    PlsDaTrainOptions m_options;
};

class PlsDaClassifyAnalysis
{
public:
    explicit PlsDaClassifyAnalysis(const PlsDaClassifyOptions &options);
    QStringList inputs() const { return {m_options.model, m_options.data.path}; }
    QStringList files() const;
    PlsDaResult run(Session &session) const;

private:
    PlsDaClassifyOptions m_options;
};

} // namespace Engine
