#include "data/calibrationmatch.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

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
    if (referenceCount != datasetCount) {
        match.firstDifference = std::min(referenceCount, datasetCount);
        return match;
    }
    if (referenceCount == 0) {
        match.kind = Same;
        return match;
    }
    const auto [low, high] = std::minmax_element(reference, reference + referenceCount);
    double span = double(*high) - double(*low);
    if (span == 0)
        span = std::abs(double(*high));
    const double tolerance = 1e-6 * span;
    auto same = [tolerance](float a, float b) { return std::abs(double(a) - double(b)) <= tolerance; };

    quint64 firstUnequal = referenceCount;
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
    match.firstDifference = firstUnequal;
    for (quint64 i = 0; i < referenceCount; ++i) {
        const auto near = std::lower_bound(available.begin(), available.end(), float(double(reference[i]) - tolerance));
        if (near == available.end() || !same(*near, reference[i])) {
            match.firstDifference = i;
            break;
        }
    }
    return match;
}
