// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "framework/commonnode.h"

#include <mutex>

// "SIMCA Train": one DD-SIMCA class model per class of the spectra on
// "1input(Matrix)" (see Simca and SimcaTrainer). Publishes on
// "2outputModel(Matrix)" a dataset of no spectra on the input's wavelengths
// whose header member "simca" holds every class model. Parameters:
// "class_column" (the metadata column of the classes), "classes" (those to
// model, comma separated; empty: every class in the column), "components"
// ("5", or per class "A=3,B=4", a bare number for the rest), "alpha" and
// "gamma" (the significances of the extreme and outlier limits),
// "preprocessing" (a chain fitted on each class) and "estimation"
// ("classic" or "robust"). Progress per class; cached.
class SIMCATrainNode : public CommonNode
{
    Q_OBJECT

public:
    SIMCATrainNode();
    ~SIMCATrainNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

Q_SIGNALS:
    void outputModel(Matrix m);

public Q_SLOTS:
    void input(Matrix m);

private:
    struct Parameters
    {
        QString classColumn = QStringLiteral("class");
        QString classes;
        QString components = QStringLiteral("5");
        QString alpha = QStringLiteral("0.05");
        QString gamma = QStringLiteral("0.01");
        QString preprocessing;
        QString estimation = QStringLiteral("classic");
        QString robust = QStringLiteral("no");
    };

    void run(const Matrix &input, const Parameters &parameters);

    std::mutex m_mutex;
    Parameters m_parameters;
};
