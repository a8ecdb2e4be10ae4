// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/matrixmultiplication.h"
#include "data/scopedmapping.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A dataset whose intensity (r, w) is value(r, w).
Matrix makeMatrix(const QString &name, quint64 samples, quint64 wavelengths,
                  const std::function<float(quint64, quint64)> &value)
{
    // Wavelengths are set before samples, and a mapping is taken only when the product is
    // non-zero, so the empty rows of products_data get a dataset without ever mapping zero values.
    Matrix m(name, DataFile::ReadWrite);
    m->setWavelengths(wavelengths);
    m->setSamples(samples);
    if (samples * wavelengths > 0) {
        const ScopedMapping block(m, 0, 0, samples * wavelengths);
        // Fills sample by sample: intensity (r, w) sits at r * wavelengths + w of a mapping that
        // starts at offset (0, 0).
        for (quint64 r = 0; r < samples; ++r)
            for (quint64 w = 0; w < wavelengths; ++w)
                block[r * wavelengths + w] = value(r, w);
    }
    return m;
}

float at(const Matrix &m, quint64 r, quint64 w)
{
    // The mapping takes the wavelength before the sample, so (w, r) with length 1 maps just
    // intensity (r, w).
    const ScopedMapping value(m, w, r, 1);
    return value[0];
}

// Both patterns are deterministic, so the expected products can be recomputed in the test; bValue
// cycles through -2 to 2, which keeps sums of up to 900 terms small.
float aValue(quint64 r, quint64 w) { return float(r) * 0.5f + float(w) - 1.0f; }
float bValue(quint64 r, quint64 w) { return float((r * 7 + w * 3) % 5) - 2.0f; }

} // namespace

class MatrixMultiplicationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt runs init before every test function and every data row, so each run writes a, b and r in
    // an empty directory of its own.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void products_data();
    void products();
    void sizeMessage_data();
    void sizeMessage();
    void productsAreAddedToTheResult();
    void stopEndsTheRunAndReleasesMappings();

private:
    QString path(const QString &name) { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void MatrixMultiplicationTest::products_data()
{
    QTest::addColumn<bool>("transposeA");
    QTest::addColumn<int>("aSamples");
    QTest::addColumn<int>("aWavelengths");
    QTest::addColumn<int>("bSamples");
    QTest::addColumn<int>("bWavelengths");

    // Rows give A as samples by wavelengths. With transposeA, A's wavelengths must equal B's (5)
    // and the result is 10 by 3. Without it, A's samples must equal B's wavelengths (5) and the
    // result is 10 by A's 3 wavelengths.
    QTest::newRow("B x A^T") << true << 3 << 5 << 10 << 5;
    QTest::newRow("B x A") << false << 5 << 3 << 10 << 5;
    // Large enough that the product spans many blocks; the last two rows give a result with no
    // columns.
    QTest::newRow("many blocks") << true << 7 << 900 << 9000 << 900;
    QTest::newRow("A without wavelengths") << false << 5 << 0 << 4 << 5;
    QTest::newRow("A without samples, transposed") << true << 0 << 5 << 4 << 5;
}

void MatrixMultiplicationTest::products()
{
    QFETCH(bool, transposeA);
    QFETCH(int, aSamples);
    QFETCH(int, aWavelengths);
    QFETCH(int, bSamples);
    QFETCH(int, bWavelengths);

    MatrixMultiplication operation;
    operation.transposeA = transposeA;
    operation.matrixA = makeMatrix(path("a"), aSamples, aWavelengths, aValue);
    operation.matrixB = makeMatrix(path("b"), bSamples, bWavelengths, bValue);
    operation.resultMatrix = Matrix(path("r"), DataFile::ReadWrite);
    QVector<double> progress;
    connect(&operation, &AlgorithmOperation::progressChanged, [&](double p) { progress << p; });
    operation.start();

    const Matrix result = operation.resultMatrix;
    // The result has B's samples as rows. Its columns are A's samples when transposed, else A's
    // wavelengths.
    const quint64 columns = quint64(transposeA ? aSamples : aWavelengths);
    QCOMPARE(result->samples(), quint64(bSamples));
    QCOMPARE(result->wavelengths(), columns);
    // Checks about 50 rows of B: for 9000 samples the step is 180, and for 10 samples it is 1.
    for (quint64 j = 0; j < quint64(bSamples); j += std::max(1, bSamples / 50)) {
        for (quint64 i = 0; i < columns; ++i) {
            // Reference entry (j, i) is the sum over k of B(j, k) times A(i, k) when transposed,
            // or A(k, i) otherwise, summed in double.
            double expected = 0;
            for (quint64 k = 0; k < quint64(bWavelengths); ++k)
                expected += double(bValue(j, k)) * (transposeA ? aValue(i, k) : aValue(k, i));
            // The float tolerance grows with the number of summed terms, bWavelengths, and with
            // the size of the expected value.
            QVERIFY2(qAbs(at(result, j, i) - expected) <= 1e-5 * qMax(1.0, qAbs(expected)) * bWavelengths,
                     qPrintable(QStringLiteral("(%1, %2): %3 instead of %4").arg(j).arg(i)
                                    .arg(at(result, j, i)).arg(expected)));
        }
    }
    // Progress must end at 1 and never go back, and after the run no mapping of A or of the result
    // is left open.
    QCOMPARE(progress.last(), 1.0);
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QCOMPARE(operation.matrixA->mappedCount(), 0);
    QCOMPARE(result->mappedCount(), 0);
}

void MatrixMultiplicationTest::sizeMessage_data()
{
    QTest::addColumn<bool>("transposeA");
    QTest::addColumn<int>("aSamples");
    QTest::addColumn<int>("aWavelengths");
    QTest::addColumn<QString>("message");

    // Sizes in the message read wavelengths by samples, so B, 10 samples of 5 wavelengths, is
    // 5x10; here A's 4 wavelengths do not match B's 5.
    QTest::newRow("transposed, wavelengths differ")
        << true << 3 << 4 << "Matrices do not have correct size. A(4x3) B(5x10) Result(3x10)";
    // Untransposed, A's 4 samples do not match B's 5 wavelengths; A prints as 3x4 and the result
    // as 3 columns by 10 rows.
    QTest::newRow("A samples differ from B wavelengths")
        << false << 4 << 3 << "Matrices do not have correct size. A(3x4) B(5x10) Result(3x10)";
}

void MatrixMultiplicationTest::sizeMessage()
{
    QFETCH(bool, transposeA);
    QFETCH(int, aSamples);
    QFETCH(int, aWavelengths);
    QFETCH(QString, message);

    MatrixMultiplication operation;
    operation.transposeA = transposeA;
    operation.matrixA = makeMatrix(path("a"), aSamples, aWavelengths, aValue);
    operation.matrixB = makeMatrix(path("b"), 10, 5, bValue);
    operation.resultMatrix = Matrix(path("r"), DataFile::ReadWrite);
    try {
        operation.start();
        QFAIL("no exception");
    } catch (AlgorithmOperationWrongParameters *e) {
        // The exception is thrown as a pointer, so the handler owns and deletes it.
        QCOMPARE(QString::fromUtf8(e->what()), message);
        delete e;
    }
    // A refused run leaves the result unmapped and the operation not running.
    QCOMPARE(operation.resultMatrix->mappedCount(), 0);
    QVERIFY(!operation.isRunning());
}

void MatrixMultiplicationTest::productsAreAddedToTheResult()
{
    MatrixMultiplication operation;
    operation.transposeA = true;
    // A is all ones and row r of B holds r + 1, so product entry (j, i) is 3 * (j + 1). The result
    // starts at 100, giving 103 at (0, 0) and 106 at (1, 1), which shows products are added to
    // what is already there.
    operation.matrixA = makeMatrix(path("a"), 2, 3, [](quint64, quint64) { return 1.0f; });
    operation.matrixB = makeMatrix(path("b"), 2, 3, [](quint64 r, quint64) { return float(r + 1); });
    operation.resultMatrix = makeMatrix(path("r"), 2, 2, [](quint64, quint64) { return 100.0f; });
    operation.start();
    QCOMPARE(at(operation.resultMatrix, 0, 0), 103.0f);
    QCOMPARE(at(operation.resultMatrix, 1, 1), 106.0f);
}

void MatrixMultiplicationTest::stopEndsTheRunAndReleasesMappings()
{
    MatrixMultiplication operation;
    operation.transposeA = true;
    operation.matrixA = makeMatrix(path("a"), 20, 1000, aValue);
    operation.matrixB = makeMatrix(path("b"), 20000, 1000, bValue);
    operation.resultMatrix = Matrix(path("r"), DataFile::ReadWrite);
    // The direct connection makes stop run inside the progress signal, on the thread that runs
    // start, at the first progress strictly between 0 and 1. The 20000 by 1000 B gives the run
    // enough steps to reach one.
    connect(&operation, &AlgorithmOperation::progressChanged, &operation, [&](double p) {
        if (p > 0 && p < 1)
            operation.stop();
    }, Qt::DirectConnection);
    QSignalSpy finished(&operation, &AlgorithmOperation::finished);

    // A stopped run throws from start, still emits finished once, stays below full progress and
    // releases all three mappings.
    QVERIFY_EXCEPTION_THROWN(operation.start(), AlgorithmOperationStopped);
    QVERIFY(operation.progress() < 1.0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(operation.matrixA->mappedCount(), 0);
    QCOMPARE(operation.matrixB->mappedCount(), 0);
    QCOMPARE(operation.resultMatrix->mappedCount(), 0);
}

QTEST_GUILESS_MAIN(MatrixMultiplicationTest)
#include "matrixmultiplicationtest.moc"
