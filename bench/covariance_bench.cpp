// SPDX-License-Identifier: BSD-3-Clause
// The centred cross products of SAMPLES x WAVELENGTHS random spectra, as the
// in-memory PCA forms them (the whole input in doubles, centred, one dsyrk)
// and as the streamed PCA does (blocks of rows of about 4 MB, each converted,
// centred and added with dsyrk). Prints seconds and microseconds per
// spectrum of each, best of REPEATS, and their ratio.
// Usage: covariance_bench [SAMPLES] [WAVELENGTHS] [REPEATS]

#include "nodes/pcablocks.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    const quint64 n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    const quint64 d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    std::vector<float> rows(n * d);
    std::mt19937 random(1);
    std::normal_distribution<float> noise;
    for (float &value : rows)
        value = 1 + noise(random);
    std::vector<double> mean(d, 0.0);
    PcaBlocks::addColumnSums(rows.data(), n, d, mean.data());
    for (double &value : mean)
        value /= double(n);

    double inMemory = 1e300, streamed = 1e300;
    for (int r = 0; r < repeats; ++r) {
        {
            const auto start = std::chrono::steady_clock::now();
            std::vector<double> data(n * d);
            for (quint64 i = 0; i < n * d; ++i)
                data[i] = double(rows[i]) - mean[i % d];
            std::vector<double> covariance(d * d, 0.0);
            cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, int(d), int(n), 1.0 / double(n), data.data(), int(d),
                        0.0, covariance.data(), int(d));
            inMemory = std::min(inMemory, seconds(start));
        }
        {
            const auto start = std::chrono::steady_clock::now();
            std::vector<double> covariance(d * d, 0.0), scratch;
            const quint64 block = PcaBlocks::rowsPerBlock(d);
            for (quint64 first = 0; first < n; first += block)
                PcaBlocks::addCentredProducts(rows.data() + first * d, std::min(block, n - first), d, mean.data(),
                                              covariance.data(), scratch);
            streamed = std::min(streamed, seconds(start));
        }
    }
    std::printf("cross products of %llu x %llu: in memory %.3f s (%.2f us/spectrum), streamed %.3f s "
                "(%.2f us/spectrum): ratio %.2f\n",
                n, d, inMemory, inMemory / double(n) * 1e6, streamed, streamed / double(n) * 1e6, streamed / inMemory);
    return 0;
}
