// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "diagnostics/pcadiagnostics.h"
#include "preprocessing/preprocessingchain.h"

#include <QString>
#include <QStringList>
#include <QMap>
#include <QVariantMap>

#include <optional>
#include <stdexcept>
#include <vector>

// Class models for authentication (DD-SIMCA; Pomerantsev, J. Chemometrics 22
// (2008) 601–609, and Pomerantsev and Rodionova, J. Chemometrics 28 (2014)
// 429–438): one PCA model per class, fitted on that class's spectra after a
// preprocessing chain fitted on them too, with its data-driven acceptance
// area. A spectrum is judged by each class on its own:
//
//   h = T²/(n − 1) (the leverage), q = Q, f = N_h h/h0 + N_q q/q0
//   "in"       f ≤ χ²_{1−α}(N_h + N_q)           (accepted by the class)
//   "extreme"  up to χ²_{(1−γ)^{1/n}}(N_h + N_q)
//   "out"      beyond
//
// so a spectrum is accepted by no class, one or several.
namespace Simca {

// A record of class models that can not be used: its text names what.
class DamagedModel : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct ClassModel
{
    QString name;
    quint64 spectra = 0; // the training spectra of the class
    std::optional<PreprocessingChain> chain; // fitted on the class; none: as they are
    // On the chain's output wavelengths (the input's without a chain):
    std::vector<double> mean;
    std::vector<float> loadings; // components x wavelengths, row after row
    // The data-driven limits (method DataDriven, one level 1 − α), with the
    // score variances of the components.
    PcaDiagnostics::Limits limits;
    // Training spectra found extreme or outlier: row in the input (from 0),
    // name and "extreme" or "out".
    struct Finding
    {
        quint64 row = 0;
        QString name;
        QString decision;
    };
    QVector<Finding> findings;

    int components() const { return limits.components; }
    quint64 wavelengths() const { return mean.size(); }
};

struct Model
{
    QString classColumn;
    double alpha = 0.05;
    double gamma = 0.01;
    bool robust = false;    // the limits estimated robustly
    bool robustPca = false; // the class models are ROBPCA's
    std::vector<double> axis; // the wavelengths the spectra must have
    QVector<ClassModel> classes;

    int indexOf(const QString &name) const;
    QVariantMap toVariant() const;
    // Every member checked; throws DamagedModel naming the class and member.
    static Model fromVariant(const QVariant &value);
};

// "in", "extreme" or "out" of a spectrum with these distances.
QString decision(const PcaDiagnostics::Limits &limits, double t2, double q);

// One class's judgement of rows spectra on the model's axis (row after row):
// h/h0, q/q0, f and the decision of each, in the given vectors (resized).
struct Judgement
{
    std::vector<double> h, q, f; // h/h0, q/q0 (0 without a residual), f
    QStringList decisions;
};
Judgement judge(const ClassModel &model, const float *rows, quint64 count, quint64 wavelengths);

// The column names of a class in a classified dataset.
QString hColumn(const QString &className);        // "<class>_h"  (h/h0)
QString qColumn(const QString &className);        // "<class>_q"  (q/q0)
QString fColumn(const QString &className);        // "<class>_f"
QString decisionColumn(const QString &className); // "<class>_decision"

// "A=3,B=4" or "3": the components of each class; throws
// std::invalid_argument for a part that is not NAME=N or a bare N, N
// outside 1 ... 100, or a name given twice.
struct ComponentsSpec
{
    int all = 0;               // a bare N, 0 when none
    QMap<QString, int> byName; // NAME=N
};
ComponentsSpec parseComponents(const QString &text);

} // namespace Simca
