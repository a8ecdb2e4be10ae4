// SPDX-License-Identifier: BSD-3-Clause
#include "engine/options.h"

#include "diagnostics/pcadiagnostics.h"
#include "preprocessing/preprocessingchain.h"

namespace Engine {

OptionError::OptionError(const QString &message) : std::runtime_error(message.toStdString()) {}

void LimitsOptions::check() const
{
    if (PcaDiagnostics::parseLevels(confidence).isEmpty())
        throw OptionError(
            QStringLiteral("--confidence takes levels between 0 and 1, such as 0.95,0.99"));
    if (wanted() && !method.isEmpty() && !PcaDiagnostics::methodFromName(method))
        throw OptionError(QStringLiteral("--limits takes classic, data-driven, robust or none"));
    if (estimation != QLatin1String("classic") && estimation != QLatin1String("robust"))
        throw OptionError(QStringLiteral("--estimation takes classic or robust"));
}

QString ValidationOptions::kind() const
{
    return folds && !test.isEmpty()
               ? QStringLiteral("both")
               : (folds ? QStringLiteral("cross-validation") : QStringLiteral("test set"));
}

QStringList ValidationOptions::inputs(const QString &training) const
{
    return test.isEmpty() ? QStringList{training} : QStringList{training, test};
}

void ValidationOptions::check() const
{
    if (folds && (*folds < 2 || *folds > 1000000))
        throw OptionError(
            QStringLiteral("--validate takes the number of folds, from 2 to 1000000, e.g. 10"));
    const bool knownSplit = split == QLatin1String("venetian") ||
                            split == QLatin1String("contiguous") ||
                            split == QLatin1String("random");
    if (!knownSplit || seed < 0)
        throw OptionError(
            QStringLiteral("--folds takes venetian, contiguous or random:SEED (SEED a whole number "
                           "from 0 to 2147483647)"));
    if (maxComponents < 1 || maxComponents > 100)
        throw OptionError(QStringLiteral("--max-components takes a whole number from 1 to 100"));
}

void FigureOptions::check() const
{
    if (pcs.first < 1 || pcs.second < 1 || pcs.first == pcs.second)
        throw OptionError(QStringLiteral("--pcs takes two different components, e.g. 1,3"));
}

QString FigureOptions::text() const
{
    return QStringLiteral("color-by=%1;label=%2;pcs=%3,%4")
        .arg(colorBy, label)
        .arg(pcs.first)
        .arg(pcs.second);
}

void checkComponents(int components)
{
    if (components < 1 || components > 100)
        throw OptionError(QStringLiteral("--components takes a whole number from 1 to 100"));
}

void checkChain(const QString &chain, const QString &option)
{
    try {
        PreprocessingChain::parse(chain);
    } catch (const std::invalid_argument &e) {
        throw OptionError(QStringLiteral("--%1: %2").arg(option, QString::fromUtf8(e.what())));
    }
}

} // namespace Engine
