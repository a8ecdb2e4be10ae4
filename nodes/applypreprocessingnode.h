// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "nodes/modeldatanode.h"

// "Apply Preprocessing": treats new spectra with a fitted preprocessing
// chain, the one kept in the header member "preprocessing" of its model input
// (the fitted output of "Preprocess", or a model that carries one). The
// spectra must have the chain's input wavelengths, in its order. Publishes
// the treated spectra on "2output(Matrix)"; cached under
// "ApplyPreprocessing".
class ApplyPreprocessingNode : public ModelDataNode
{
    Q_OBJECT

public:
    ApplyPreprocessingNode();
    ~ApplyPreprocessingNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;

Q_SIGNALS:
    void output(Matrix m);

protected:
    void compute(const Matrix &model, const Matrix &data) override;
    QString errorPrefix() const override { return QStringLiteral("Error in Apply Preprocessing: "); }
};
