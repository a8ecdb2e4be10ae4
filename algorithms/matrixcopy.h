// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "algorithms/algorithmoperation.h"
#include "data/matrix.h"

#include <QFlags>

enum MatrixCopyPart : quint8 {
    CopyWavelengthCount = 1,
    CopySampleCount = 2,
    CopyHeader = 4,
    CopyCalibration = 8,
    CopyMetadata = 16,
    CopyData = 32,
};
Q_DECLARE_FLAGS(MatrixCopyParts, MatrixCopyPart)
Q_DECLARE_OPERATORS_FOR_FLAGS(MatrixCopyParts)

// Copies the chosen parts of one dataset into another, in the order of the
// flags, so the dimensions are given before the parts that need them match.
class MatrixCopy : public AlgorithmOperation
{
    Q_OBJECT

public:
    explicit MatrixCopy(QObject *parent = nullptr);
    ~MatrixCopy() override;

    Matrix sourceMatrix;
    Matrix destinationMatrix;
    MatrixCopyParts copyParts;

protected:
    void compute() override;
};
