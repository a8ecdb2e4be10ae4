// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/csv.h"
#include "engine/csvreader.h"

#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// The parts of the analyses' option records that several analyses share.
// A front end fills a record once (chemtk from its command line, the window
// from its panels); the analysis checks it where it is constructed, with the
// messages below, which name each option as chemtk spells it.
namespace Engine {

// An option value an analysis cannot take, or options that do not go
// together; what() is the message for the user.
class OptionError : public std::runtime_error
{
public:
    explicit OptionError(const QString &message);
};

// Where an analysis's spectra come from and how they are read.
struct InputOptions
{
    QString path;             // a .csv or a dataset's .qvi
    Csv::ReadOptions reading; // --meta, --transpose, --missing
    QStringList conditions;   // --where: each selects from what the ones before left
    QString idColumn;         // --id; empty: the naming rule of SpectrumNames decides
};

// The outlier limits of a PCA model (--confidence, --limits).
struct LimitsOptions
{
    QString confidence = QStringLiteral("0.95, 0.99");
    // "classic", "data-driven", "robust" or "none"; empty: the analysis's
    // default (see methodFor).
    QString method;
    QString estimation = QStringLiteral("classic"); // of data-driven limits: "classic" or "robust"

    bool wanted() const { return method != QLatin1String("none"); }
    // The method asked for, else the default: a robust model is judged by
    // its own cut-offs, any other by the classic limits.
    QString methodFor(bool robustModel) const
    {
        return !method.isEmpty() ? method : robustModel ? QStringLiteral("robust") : QStringLiteral("classic");
    }
    void check() const;
};

// How many components: cross-validation (--validate K, --folds) and a test
// set (--test), over 1 to maxComponents components.
struct ValidationOptions
{
    std::optional<int> folds;                   // none: no cross-validation
    QString split = QStringLiteral("venetian"); // "venetian", "contiguous" or "random"
    int seed = 0;
    QString test; // the test set's file; empty: none
    int maxComponents = 20;

    bool asked() const { return folds || !test.isEmpty(); }
    // The files an analysis of training reads: it, and the test set.
    QStringList inputs(const QString &training) const;
    // "cross-validation", "test set" or "both", as the nodes take it.
    QString kind() const;
    void check() const;
};

// Whether an analysis's figures are written with its results (--plots), how
// the spectra are marked in them (--color-by, --label) and which scores the
// score plot draws (--pcs, from 1).
struct FigureOptions
{
    bool plots = false;
    QString colorBy;
    QString label;
    QPair<int, int> pcs{1, 2};

    void check() const;
    // The options as text, for the output manifest: a figure drawn with
    // other options is drawn again.
    QString text() const;
};

// --components of PCA and predict: 1 to 100.
void checkComponents(int components);
// A preprocessing chain this version can apply; the option's name is given
// ("preprocess", "chain").
void checkChain(const QString &chain, const QString &option);

} // namespace Engine
