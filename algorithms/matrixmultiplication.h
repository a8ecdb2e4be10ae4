// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "algorithms/algorithmoperation.h"
#include "data/matrix.h"

#include <functional>

// Multiplies the intensity blocks of two datasets into a third, in single
// precision: Result = B x A, or B x A^T with transposeA. The products are
// added into the Result, which a newly grown dataset holds as zeros.
class MatrixMultiplication : public AlgorithmOperation
{
    Q_OBJECT

public:
    explicit MatrixMultiplication(QObject *parent = nullptr);
    ~MatrixMultiplication() override;

    Matrix matrixA;
    Matrix matrixB; // the left factor
    Matrix resultMatrix;
    bool transposeA = false;
    // Called with each block of B's rows as it is read (rows first ..
    // first + count - 1, all wavelengths, valid during the call), for a
    // caller that has more to take from the same rows: one read of B instead
    // of two. What it throws ends the operation.
    std::function<void(const float *rows, quint64 first, quint64 count)> rowsOfBRead;

protected:
    // Shapes the Result (B.samples rows; A.wavelengths columns, or A.samples
    // with transposeA), checks the dimensions and multiplies block by block.
    void compute() override;
};
