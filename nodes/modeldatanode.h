// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "framework/commonnode.h"
#include "diagnostics/pcadiagnostics.h"

#include <mutex>
#include <vector>

// Base of the nodes that judge spectra against a PCA model: they keep a model
// (on "1inputModel(Matrix)") and spectra (on "1inputData(Matrix)") as they
// arrive, and run when they hold both while a computation runs. A new
// computation forgets both.
class ModelDataNode : public CommonNode
{
    Q_OBJECT

public:
    void computationStarted() override;

public Q_SLOTS:
    void inputModel(Matrix m);
    void inputData(Matrix m);

protected:
    // The computation, on a worker thread. Failures are turned into error
    // messages prefixed with errorPrefix(); a stop ends it quietly.
    virtual void compute(const Matrix &model, const Matrix &data) = 0;
    virtual QString errorPrefix() const = 0;

    static libsgraph::PortGroup modelGroup(const QString &description);
    static libsgraph::PortGroup dataGroup(const QString &description);

    // The means of the spectra of data, one per wavelength, read in blocks.
    std::vector<double> meanSpectrum(const Matrix &data);
    // The eigenvalues of a Calculate PCA model (its "eigenvalue" metadata),
    // largest first; throws when it has none.
    static std::vector<double> eigenvaluesOf(const Matrix &model);
    // out becomes a copy of data with "T2", "Q" and "flag" added.
    void writeJudged(const Matrix &data, const Matrix &out, const std::vector<double> &t2,
                     const std::vector<double> &q, const PcaDiagnostics::Limits &limits, bool newSpectra);
    // T² and Q of every spectrum of data (see PcaDiagnostics::distances);
    // with residualSquares, the squared residuals summed per wavelength.
    void distances(const Matrix &data, const Matrix &model, int components, const std::vector<double> &mean,
                   const std::vector<double> &variances, std::vector<double> *t2, std::vector<double> *q,
                   double progressFrom, double progressTo, std::vector<double> *residualSquares = nullptr);

private:
    void start();
    void run();

    std::mutex m_inputsMutex;
    Matrix m_model;
    Matrix m_data;
};
