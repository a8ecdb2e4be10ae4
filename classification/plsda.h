// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <stdexcept>
#include <vector>

// PLS discriminant analysis: a PLS2 model of the class indicators (1 for the
// spectrum's own class, 0 for the others, centred) predicts a membership of
// every class; a spectrum is assigned by one of two rules:
//
// - "largest": the class of the largest membership;
// - "bayes": per class a threshold between the memberships its own training
//   spectra and the others' got, where normal densities fitted to the two,
//   weighted by their shares of the training set, are equal (Pérez, Ferré
//   and Boqué, Analytica Chimica Acta 642 (2009) 89–93). A spectrum above
//   its threshold in one class is assigned to it; above several, to the one
//   it exceeds by most; above none, to "none".
namespace PlsDa {

class DamagedModel : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class Rule { Largest, Bayes };
const QStringList &ruleNames(); // "largest", "bayes"
std::optional<Rule> ruleFromName(const QString &name);
QString ruleName(Rule rule);

struct Model
{
    QString classColumn;
    QStringList classes; // the indicators' order: the PLS model's responses
    Rule rule = Rule::Largest;
    std::vector<double> thresholds; // per class, with the Bayes rule

    // The class of one spectrum's memberships (one per class), or "none".
    QString assign(const double *memberships) const;

    QVariantMap toVariant() const;
    // Every member checked; DamagedModel names the member.
    static Model fromVariant(const QVariant &value);
};

// The indicators (n x classes) of a column of class names: 1 in the
// column of the spectrum's class, 0 elsewhere (all 0 for a class not among
// classes).
std::vector<double> indicators(const QStringList &truth, const QStringList &classes);

// Per class, the threshold of the Bayes rule from memberships (n x classes,
// those of the training spectra) and their classes (index into classes).
// Where the two densities do not cross between the means, the midpoint.
std::vector<double> bayesThresholds(const std::vector<double> &memberships, const std::vector<int> &truth,
                                    int classes);

} // namespace PlsDa
