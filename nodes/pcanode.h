// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "data/matrixheader.h"
#include "framework/commonnode.h"
#include "nodes/componentsparameter.h"

#include <QVector>

#include <atomic>

// "Calculate PCA": a Principal Component Analysis of the intensities of the
// input dataset. Publishes the loadings (one row per component on the input's
// wavelength axis, with "component", "eigenvalue", "variance" and "mean" in
// metadata) and the scored data (the input with the first N scores added as
// metadata columns "PC1_score", "PC2_score", ...; N is "components").
// "computed" (0, the default: all) limits the loadings and the scores to
// that many components (at least N), and the projection with them; the
// loadings then keep every eigenvalue in their header member "eigenvalues".
//
// Every result goes through the matrix cache, so an unchanged input is not
// computed again. Inputs are admitted only while a computation runs; large
// ones need the user's confirmation unless their results are all cached.
class PCANode : public CommonNode
{
    Q_OBJECT

public:
    PCANode();
    ~PCANode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;
    void updateGuessedHeaders() override;

    // The fill handed to the cache: trains the PCA on inputMatrix and fills
    // every one of the four results (loadings, eigenvalues, scores, scored
    // data) that is still empty. Runs on the worker thread of a run.
    void fillResults(QVector<Matrix> results);
    // variancePercent from the eigenvalue dataset: each eigenvalue as a
    // percentage of their sum.
    void computeVariance(Matrix eigenvalues);

    quint64 components() const { return m_components.value(); }
    const QVector<float> &variancePercent() const { return m_variancePercent; }
    Matrix loadings() const { return m_loadings; }
    Matrix eigenvalues() const { return m_eigenvalues; }
    Matrix scores() const { return m_scores; }

    static bool isLargeInput(quint64 samples, quint64 wavelengths);
    static QString confirmationQuestion(quint64 samples, quint64 wavelengths);

Q_SIGNALS:
    void outputLoadings(Matrix);
    void guessedOutputLoadingsHeader(MatrixHeader);
    void outputData(Matrix);
    void guessedOutputDataHeader(MatrixHeader);

public Q_SLOTS:
    void input(Matrix m);
    void guessedInputHeader(MatrixHeader header);

private:
    QVector<QVariant> cacheKeys() const;
    QVector<QVariant> allComponentKeys() const;
    // The components the loadings and scores hold: 0 for all, else
    // "computed", never fewer than "components".
    quint64 publishedComponents() const;
    bool allResultsCached(const Matrix &m);
    void runComputation(Matrix m);

    Matrix m_scores;
    Matrix m_eigenvalues;
    Matrix m_loadings;
    QVector<float> m_variancePercent;
    Matrix m_inputMatrix;
    MatrixHeader m_inputHeader;
    // Written by valueChanged on the host's thread, read by runs.
    ComponentsParameter m_components;
    std::atomic<bool> m_robust{false};
    // "computed": how many components the loadings and scores hold (0, the
    // default: all); never fewer than "components".
    std::atomic<quint64> m_computed{0};
};
