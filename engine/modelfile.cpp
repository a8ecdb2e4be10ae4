// SPDX-License-Identifier: BSD-3-Clause
#include "engine/modelfile.h"

#include "engine/csv.h"
#include "figures/colours.h"

#include <QStringList>

#include <algorithm>

namespace ModelFile {

QVariantMap scoreSample(const Matrix &scored)
{
    QVariantMap sample;
    const quint64 n = scored->samples();
    const quint64 step = std::max<quint64>(1, (n + 1999) / 2000);
    const QStringList keys = scored->metadata().keys();
    for (int c = 1; c <= 10; ++c) {
        const int column = keys.indexOf(QStringLiteral("PC%1_score").arg(c));
        if (column < 0)
            break;
        QVariantList values;
        for (quint64 r = 0; r < n; r += step)
            values.append(scored->metadata().cell(int(r), column).toDouble());
        sample.insert(QStringLiteral("PC%1").arg(c), values);
    }
    return sample;
}

QVariantMap header(const Matrix &scored, const Matrix &fittedChain)
{
    // The colours of the training spectra's classes: predict colours them
    // alike. The chain: predict applies it from there.
    QVariantMap members{{QStringLiteral("training_scores"), scoreSample(scored)},
                        {QStringLiteral("class_colours"), Figures::classColours(scored)}};
    if (fittedChain)
        members.insert(QStringLiteral("preprocessing"), fittedChain->header().value(QStringLiteral("preprocessing")));
    return members;
}

void write(const Matrix &model, const Matrix &scored, const Matrix &fittedChain, const QString &qviFile,
           const QString &target)
{
    Csv::copyDataset(model, qviFile, target, header(scored, fittedChain));
}

} // namespace ModelFile
