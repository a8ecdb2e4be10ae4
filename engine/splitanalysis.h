// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/result.h"
#include "engine/session.h"

#include "data/matrix.h"

#include <QString>
#include <QStringList>

class StagedOutputs;

namespace Engine {

// chemtk split: calibration and test sets chosen from the spectra, written
// as the input's metadata with a "set" column.
struct SplitOptions
{
    InputOptions input;
    QString method = QStringLiteral("kennard-stone"); // kennard-stone, duplex, random or random:SEED
    QString test = QStringLiteral("0.25");            // a fraction below 1, or a count
    QString on = QStringLiteral("spectra");           // spectra, or scores:N
    QString chain;                                    // treats the spectra before distances are measured
    QString out;                                      // a .csv file
    bool withSpectra = false;                         // the intensities after the metadata

    // The node's parameters these options give: method, seed, test, components.
    struct Parsed
    {
        QString method;
        qint64 seed = 0;
        double test = 0;
        int components = 0;
    };
    // OptionError naming the option that is wrong.
    Parsed parsed() const;
    void check() const { parsed(); }
};

class SplitResult : public Result
{
public:
    QString inputName;
    QString out;
    bool withSpectra = false;
    Matrix sets; // the spectra, "set" in their metadata; header "split" says how

    quint64 count(const QString &set) const;
    QString text() const override;
    QVector<FigureItem> figures() const override { return {}; }
    void write(StagedOutputs &staged) const;
};

class SplitAnalysis
{
public:
    explicit SplitAnalysis(const SplitOptions &options);
    QStringList inputs() const { return {m_options.input.path}; }
    QStringList files() const { return {m_options.out}; }
    SplitResult run(Session &session) const;

private:
    SplitOptions m_options;
};

} // namespace Engine
