// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "algorithms/matrixcopy.h"
#include "algorithms/matrixmultiplication.h"
#include "data/matrix.h"
#include "framework/commonnode.h"
#include "nodes/componentsparameter.h"

#include <mutex>

// "Predict PCA": projects new spectra onto the loadings of an earlier
// "Calculate PCA" and publishes a copy of the spectra with the scores of the
// first N components added as metadata "PC1_score", ... (doubles), each
// centred with the model's "mean" metadata; N is "components".
//
// Runs when it holds both inputs while a computation runs. The product and
// the output go through the matrix cache.
class PCAPredictNode : public CommonNode
{
    Q_OBJECT

public:
    PCAPredictNode();
    ~PCAPredictNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;
    // Forgets both inputs: a new computation waits for them to arrive again.
    void computationStarted() override;

    quint64 components() const { return m_components.value(); }

Q_SIGNALS:
    void output(Matrix m);

public Q_SLOTS:
    void inputData(Matrix m);
    void inputModel(Matrix m);
    // Stops the node and both of its operations.
    void stopComputation() override;

private:
    void startComputation();
    void runComputation();

    MatrixMultiplication m_multiplication;
    MatrixCopy m_outputCopy;
    ComponentsParameter m_components;
    // The inputs as the slots received them; a run takes a copy of both, so
    // the slots never touch the operations that a run is using.
    std::mutex m_inputsMutex;
    Matrix m_model;
    Matrix m_data;
};
