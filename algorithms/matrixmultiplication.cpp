// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/matrixmultiplication.h"

#include "data/scopedmapping.h"

#include <cblas.h>

#include <algorithm>
#include <vector>

namespace {

// Rows of the Result computed between two progress reports: about this many
// floating-point operations, a few milliseconds of work.
constexpr double FlopsPerBlock = 5e7;

QString shape(const Matrix &m)
{
    return QStringLiteral("%1x%2").arg(m->wavelengths()).arg(m->samples());
}

} // namespace

MatrixMultiplication::MatrixMultiplication(QObject *parent)
    : AlgorithmOperation(parent)
{
}

MatrixMultiplication::~MatrixMultiplication()
{
    resultMatrix.reset();
    matrixB.reset();
    matrixA.reset();
}

void MatrixMultiplication::compute()
{
    processEvents();
    const Matrix a = matrixA;
    const Matrix b = matrixB;
    const Matrix result = resultMatrix;
    if (!a || !b || !result)
        throw new AlgorithmOperationWrongParameters(
            QStringLiteral("Matrices for the multiplication are not set."));

    result->setWavelengths(transposeA ? a->samples() : a->wavelengths());
    result->setSamples(b->samples());
    const bool fits = transposeA ? result->wavelengths() == a->samples()
                                       && a->wavelengths() == b->wavelengths()
                                       && b->samples() == result->samples()
                                 : result->wavelengths() == a->wavelengths()
                                       && a->samples() == b->wavelengths()
                                       && b->samples() == result->samples();
    if (!fits)
        throw new AlgorithmOperationWrongParameters(
            QStringLiteral("Matrices do not have correct size. A(%1) B(%2) Result(%3)")
                .arg(shape(a), shape(b), shape(result)));

    const quint64 rows = result->samples();
    const quint64 columns = result->wavelengths();
    const quint64 inner = b->wavelengths();
    if (rows > 0 && columns > 0 && inner > 0) {
        // Released however the run ends, a stop included.
        const ScopedMapping r(result, 0, 0, rows * columns);
        const ScopedMapping av(a, 0, 0, a->samples() * a->wavelengths());
        const quint64 block = std::max<quint64>(
            1, quint64(FlopsPerBlock / (2.0 * double(columns) * double(inner))));
        // B, often the large one (spectra against a few loadings), is read a
        // block at a time into one buffer: through a mapping every 4 KB of
        // it would be a page fault, a costly one on virtual machines.
        std::vector<float> rowsOfB(std::min(block, rows) * inner);
        for (quint64 first = 0; first < rows; first += block) {
            setComputationProgress(double(first) / double(rows));
            processEvents();
            const quint64 count = std::min(block, rows - first);
            b->readRows(first, count, rowsOfB.data());
            if (rowsOfBRead)
                rowsOfBRead(rowsOfB.data(), first, count);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, transposeA ? CblasTrans : CblasNoTrans,
                        int(count), int(columns), int(inner), 1.0f, rowsOfB.data(),
                        int(inner), av.data(), int(a->wavelengths()), 1.0f,
                        r.data() + first * columns, int(columns));
        }
    }
    setComputationProgress(1.0);
}
