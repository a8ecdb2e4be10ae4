// SPDX-License-Identifier: BSD-3-Clause
// Projects spectra onto components with MatrixMultiplication (data x model^T,
// single precision) and, for comparison, with the plain scalar triple loop
// over the same mapped data.
//
// Usage: multiplication_bench [SAMPLES] [WAVELENGTHS] [COMPONENTS] [DIRECTORY] [REPEATS]
// Defaults: 100000 x 1000 onto 10, a temporary directory, 3 repeats. The
// data and the model stay in DIRECTORY (data.qvd, model.qvd) for other
// programs to time on the same numbers.

#include "algorithms/matrixmultiplication.h"
#include "data/scopedmapping.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

Matrix makeDataset(const QString &name, quint64 samples, quint64 wavelengths, std::mt19937 &random)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Matrix m(name, DataFile::ReadWrite);
    m->setWavelengths(wavelengths);
    m->setSamples(samples);
    for (quint64 r = 0; r < samples; ++r) {
        const ScopedMapping row(m, 0, r);
        for (quint64 w = 0; w < wavelengths; ++w)
            row[w] = unit(random);
    }
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const quint64 n = args.size() > 1 ? args.at(1).toULongLong() : 100000;
    const quint64 d = args.size() > 2 ? args.at(2).toULongLong() : 1000;
    const quint64 k = args.size() > 3 ? args.at(3).toULongLong() : 10;
    QTemporaryDir temporary;
    const QDir dir(args.size() > 4 && !args.at(4).isEmpty() ? args.at(4) : temporary.path());
    const int repeats = args.size() > 5 ? std::max(1, args.at(5).toInt()) : 3;

    std::mt19937 random(7);
    const Matrix data = makeDataset(dir.filePath("data.qvi"), n, d, random);
    const Matrix model = makeDataset(dir.filePath("model.qvi"), k, d, random);
    data->save();
    model->save();

    std::vector<double> times;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        MatrixMultiplication multiplication;
        multiplication.transposeA = true;
        multiplication.matrixA = model;
        multiplication.matrixB = data;
        multiplication.resultMatrix = Matrix(dir.filePath(QStringLiteral("result%1.qvi").arg(repeat)),
                                             DataFile::ReadWrite);
        QElapsedTimer timer;
        timer.start();
        multiplication.start();
        times.push_back(double(timer.nsecsElapsed()) / 1e9);
        multiplication.resultMatrix.removeFiles();
    }
    std::sort(times.begin(), times.end());

    // The plain loop: for each Result column i, each row j, sum over k.
    std::vector<float> result(n * k, 0.0f);
    QElapsedTimer timer;
    timer.start();
    {
        const ScopedMapping a(model, 0, 0, k * d);
        const ScopedMapping b(data, 0, 0, n * d);
        for (quint64 i = 0; i < k; ++i)
            for (quint64 j = 0; j < n; ++j)
                for (quint64 w = 0; w < d; ++w)
                    result[j * k + i] += b[j * d + w] * a[i * d + w];
    }
    const double scalar = double(timer.nsecsElapsed()) / 1e9;

    std::printf("MatrixMultiplication %llu x %llu onto %llu: best %.3f s, median %.3f s of %d\n", n, d,
                k, times.front(), times[times.size() / 2], repeats);
    std::printf("plain scalar loop: %.3f s (%.1fx the blocked BLAS product)\n", scalar,
                scalar / times.front());
    std::printf("seconds=%.6f\n", times.front());
    return result[0] == -1.0f; // keeps the loop from being optimised away
}
