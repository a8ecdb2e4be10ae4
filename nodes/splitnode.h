// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "framework/commonnode.h"

#include <mutex>

// "Split Spectra": chooses calibration and test sets from the spectra of its
// input (see SampleSplit) and publishes the spectra of each,
// "2outputCalibration(Matrix)" and "2outputTest(Matrix)", and every spectrum
// with the column "set" ("calibration" or "test") added to its metadata on
// "2outputData(Matrix)". Parameters "method" (kennard-stone, duplex,
// random), "test" (a fraction below 1, or a count), "seed" (random),
// "chain" (a preprocessing chain the distances are measured after; the
// published spectra are as given) and "components" (0: distances between the
// spectra; N: between their scores on the first N principal components).
class SplitNode : public CommonNode
{
    Q_OBJECT

public:
    SplitNode();
    ~SplitNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

Q_SIGNALS:
    void outputCalibration(Matrix m);
    void outputTest(Matrix m);
    void outputData(Matrix m);

public Q_SLOTS:
    void input(Matrix m);

private:
    struct Parameters
    {
        QString method = QStringLiteral("kennard-stone");
        QString test = QStringLiteral("0.25");
        qint64 seed = 0;
        qint64 components = 0;
        QString chain;
    };
    void run(const Matrix &input, const Parameters &parameters);

    std::mutex m_parameterMutex;
    Parameters m_parameters;
};
