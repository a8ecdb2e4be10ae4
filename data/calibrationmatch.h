// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

#include <QVector>
#include <QtGlobal>

// How the wavelength axis of a dataset lines up with a reference axis (a
// model's): the same values in the same order, the same values in another
// order (as spectra exported in wavenumbers often are), or other values.
// Values count as the same within 1e-6 of the reference axis's span.
struct CalibrationMatch
{
    enum Kind { Same, Reordered, Different };

    Kind kind = Different;
    // Reordered: for each reference column, the dataset's column holding its
    // wavelength.
    QVector<quint64> order;
    // Different: the first reference column (in reference order) whose
    // wavelength the dataset lacks, or the reference's column count when the
    // counts differ.
    quint64 firstDifference = 0;

    static CalibrationMatch compare(const float *reference, quint64 referenceCount, const float *dataset,
                                    quint64 datasetCount);

    // Throws std::runtime_error unless data has model's wavelengths in the
    // same order; different column counts pass (the caller compares them).
    static void require(const Matrix &model, const Matrix &data);
    // The same for two axes of count wavelengths.
    static void require(const float *modelAxis, const float *dataAxis, quint64 count);
};
