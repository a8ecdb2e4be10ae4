// SPDX-License-Identifier: BSD-3-Clause
#include "diagnostics/modeleigenvalues.h"

#include "data/metadatatable.h"

#include <QVariantList>

#include <cmath>
#include <stdexcept>

namespace ModelEigenvalues {

std::vector<double> of(const Matrix &loadings)
{
    // The computed components' own, then the header's beyond them.
    std::vector<double> values;
    const MetadataTable &table = loadings->metadata();
    // Without an "eigenvalue" column the loop is skipped and values starts empty; a cell holding
    // no number reads as 0.
    const int column = table.keys().indexOf(QStringLiteral("eigenvalue"));
    for (quint64 r = 0; column >= 0 && r < loadings->samples(); ++r)
        values.push_back(table.cell(int(r), column).toDouble());
    const QVariant all = loadings->header().value(QStringLiteral("eigenvalues"));
    if (!all.isValid())
        return values;
    const QVariantList list = all.toList();
    // The list must cover the loadings too, though its first entries are not read, the column
    // having given them: 3 loadings and a list of 5 give the column's 3 values, then entries 4 and
    // 5 of the list.
    if (all.type() != QVariant::List || quint64(list.size()) < loadings->samples())
        throw std::runtime_error("The model's \"eigenvalues\" are damaged: not a list of at least one eigenvalue per "
                                 "loading.");
    for (int c = int(loadings->samples()); c < list.size(); ++c) {
        bool number = false;
        const double value = list.at(c).toDouble(&number);
        // A numeric string converts, yet is refused all the same: only real numbers are accepted.
        if (!number || list.at(c).type() == QVariant::String || !std::isfinite(value))
            throw std::runtime_error(QStringLiteral("The model's \"eigenvalues\" are damaged: eigenvalue %1 is not a "
                                                    "finite number.")
                                         .arg(c + 1)
                                         .toStdString());
        values.push_back(value);
    }
    return values;
}

void keepAll(const Matrix &loadings, const std::vector<double> &eigenvalues)
{
    // Only more eigenvalues than loadings leaves anything beyond the column to keep; otherwise the
    // header is left as it is.
    if (eigenvalues.size() <= loadings->samples())
        return;
    QVariantList all;
    // double(float(value)) stores the float rounding as a double, so a later of() returns exactly
    // the float values.
    for (double value : eigenvalues)
        all.append(double(float(value)));
    loadings->headerValue(QStringLiteral("eigenvalues")) = all;
}

} // namespace ModelEigenvalues
