// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "framework/commonnode.h"

#include <mutex>

// "Preprocess": fits a preprocessing chain (see PreprocessingChain) on the
// spectra of its input and treats them. Publishes the treated spectra on
// "2outputData(Matrix)" and the fitted chain on "2outputPreprocessing(Matrix)"
// (a dataset of no spectra on the input's wavelengths, the chain and its
// fitted values in the header member "preprocessing"), which "Apply
// Preprocessing" re-applies to new spectra. Parameter "chain", e.g.
// "msc,sg:15:2:1,autoscale". Both results are cached under keys that carry
// the chain.
class PreprocessNode : public CommonNode
{
    Q_OBJECT

public:
    PreprocessNode();
    ~PreprocessNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

Q_SIGNALS:
    void outputData(Matrix m);
    void outputPreprocessing(Matrix m);

public Q_SLOTS:
    void input(Matrix m);

private:
    void run(const Matrix &input);

    std::mutex m_parameterMutex;
    QString m_chain;
};
