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

// chemtk preprocess: spectra treated by a preprocessing chain, written as
// a CSV or a dataset, and drawn (--plots) beside it.
struct PreprocessOptions
{
    InputOptions input;
    QString chain;
    QString out; // a .csv or a .qvi file
    FigureOptions figures;

    void check() const;
    // The picture beside out, named after it, so that runs into one folder
    // keep their pictures.
    QString picture() const;
};

class PreprocessResult : public Result
{
public:
    QString inputName;
    QString chain;
    QString out;
    QString picture;
    Matrix treated;
    Matrix before; // the spectra as read: set, the picture shows both
    FigureOptions figureOptions;
    QString idColumn;

    QString text() const override;
    QVector<FigureItem> figures() const override;
    // Stages out (and the picture with plots) into staged.
    void write(StagedOutputs &staged, const Figures::Style &style) const;
};

class PreprocessAnalysis
{
public:
    explicit PreprocessAnalysis(const PreprocessOptions &options);
    QStringList inputs() const { return {m_options.input.path}; }
    // The files it writes (whole paths).
    QStringList files() const;
    PreprocessResult run(Session &session) const;

private:
    PreprocessOptions m_options;
};

} // namespace Engine
