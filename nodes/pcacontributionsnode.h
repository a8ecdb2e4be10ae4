// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "nodes/modeldatanode.h"

#include <mutex>

// "PCA Contributions": why spectra lie where they do against a model with
// limits (see PcaContributions): for each spectrum, two rows on the model's
// wavelengths, its Q contributions (the signed residual) and its T²
// contributions, with the spectrum's metadata and the columns
// "contribution" ("Q" or "T2") and "statistic" (the spectrum's Q or T², the
// sum the row decomposes). Parameter "spectra": "all", or "flagged": those
// whose "flag" is neither empty nor "regular" (spectra without a "flag"
// column are judged as new spectra against the model's limits). Publishes
// on "2output(Matrix)"; cached under "PCAContributions".
class PCAContributionsNode : public ModelDataNode
{
    Q_OBJECT

public:
    PCAContributionsNode();
    ~PCAContributionsNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

Q_SIGNALS:
    void output(Matrix m);

protected:
    void compute(const Matrix &model, const Matrix &data) override;
    QString errorPrefix() const override { return QStringLiteral("Error in PCA Contributions: "); }

private:
    std::mutex m_parametersMutex;
    QString m_spectra = QStringLiteral("flagged");
};
