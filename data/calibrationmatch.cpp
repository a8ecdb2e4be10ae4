// SPDX-License-Identifier: BSD-3-Clause
#include "data/calibrationmatch.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

// Returns the indices 0 to count - 1 ordered by their values. stable_sort keeps equal values in
// index order, so ties pair up in column order.
std::vector<quint64> sortedIndices(const float *values, quint64 count)
{
    std::vector<quint64> indices(count);
    std::iota(indices.begin(), indices.end(), quint64(0));
    std::stable_sort(indices.begin(), indices.end(), [values](quint64 a, quint64 b) { return values[a] < values[b]; });
    return indices;
}

} // namespace

CalibrationMatch CalibrationMatch::compare(const float *reference, quint64 referenceCount, const float *dataset,
                                           quint64 datasetCount)
{
    CalibrationMatch match;
    // When the counts differ, the kind stays Different and firstDifference is the smaller count.
    if (referenceCount != datasetCount) {
        match.firstDifference = std::min(referenceCount, datasetCount);
        return match;
    }
    // Two empty axes count as the same.
    if (referenceCount == 0) {
        match.kind = Same;
        return match;
    }
    const auto [low, high] = std::minmax_element(reference, reference + referenceCount);
    double span = double(*high) - double(*low);
    // A constant axis has no span, so its magnitude sets the tolerance. An axis of all 5.0 gives
    // 5e-6, an all-zero axis needs exact equality, and an axis running 1000 to 2000 gives 0.001.
    if (span == 0)
        span = std::abs(double(*high));
    const double tolerance = 1e-6 * span;
    auto same = [tolerance](float a, float b) { return std::abs(double(a) - double(b)) <= tolerance; };

    quint64 firstUnequal = referenceCount;
    // Stops at the first column that differs by more than the tolerance. If there is none, the
    // axes are Same.
    for (quint64 i = 0; i < referenceCount && firstUnequal == referenceCount; ++i) {
        if (!same(reference[i], dataset[i]))
            firstUnequal = i;
    }
    if (firstUnequal == referenceCount) {
        match.kind = Same;
        return match;
    }

    // Pairing both sorted: a permutation when every pair agrees.
    const std::vector<quint64> byReference = sortedIndices(reference, referenceCount);
    const std::vector<quint64> byDataset = sortedIndices(dataset, datasetCount);
    QVector<quint64> order(static_cast<int>(referenceCount));
    bool permutation = true;
    // Pairs the k-th smallest value of each axis. For reference [1,2,3] and dataset [3,2,1],
    // byReference is [0,1,2] and byDataset is [2,1,0], so order becomes [2,1,0]: reference column
    // 0 is dataset column 2.
    for (quint64 k = 0; k < referenceCount; ++k) {
        if (!same(reference[byReference[k]], dataset[byDataset[k]])) {
            permutation = false;
            break;
        }
        order[int(byReference[k])] = byDataset[k];
    }
    if (permutation) {
        match.kind = Reordered;
        match.order = order;
        return match;
    }

    // The first reference wavelength that the dataset lacks anywhere.
    std::vector<float> available(dataset, dataset + datasetCount);
    std::sort(available.begin(), available.end());
    // If every reference value is found somewhere in the dataset (when repeated values occur
    // different numbers of times, say), firstDifference stays at the first unequal column.
    match.firstDifference = firstUnequal;
    for (quint64 i = 0; i < referenceCount; ++i) {
        // lower_bound gives the smallest dataset value not below reference[i] minus the tolerance.
        // Only that value can lie within the tolerance, so one comparison decides.
        const auto near = std::lower_bound(available.begin(), available.end(), float(double(reference[i]) - tolerance));
        if (near == available.end() || !same(*near, reference[i])) {
            match.firstDifference = i;
            break;
        }
    }
    return match;
}

void CalibrationMatch::require(const Matrix &model, const Matrix &data)
{
    // Axes of zero or unequal width pass silently; the caller checks the counts.
    const quint64 count = model->wavelengths();
    if (count == 0 || count != data->wavelengths())
        return;
    require(model->calibration(), data->calibration(), count);
}

void CalibrationMatch::require(const float *modelAxis, const float *dataAxis, quint64 count)
{
    // A null axis or a zero count is not checked.
    if (count == 0 || !modelAxis || !dataAxis)
        return;
    const CalibrationMatch match = compare(modelAxis, count, dataAxis, count);
    if (match.kind == Same)
        return;
    if (match.kind == Reordered)
        throw std::runtime_error("The data's wavelengths are the model's in another order; put the data's "
                                 "columns in the model's order first.");
    // The counts are equal on this path, so firstDifference is a valid column of both axes. The
    // message numbers it from 1.
    const quint64 column = match.firstDifference;
    throw std::runtime_error(QStringLiteral("The data's wavelengths do not match the model's: the model's "
                                            "wavelength %1 (column %2) is not among the data's (whose column %2 "
                                            "is %3).")
                                 .arg(double(modelAxis[column]))
                                 .arg(column + 1)
                                 .arg(double(dataAxis[column]))
                                 .toStdString());
}
