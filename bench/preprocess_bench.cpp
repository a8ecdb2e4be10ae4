// SPDX-License-Identifier: BSD-3-Clause
// The preprocessing chain on spectra in memory: prints the seconds (best of
// REPEATS) that PreprocessingChain::apply takes on SAMPLES x WAVELENGTHS
// random spectra, for each chain given.
// Usage: preprocess_bench SAMPLES WAVELENGTHS REPEATS CHAIN...

#include "preprocessing/preprocessingchain.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: preprocess_bench SAMPLES WAVELENGTHS REPEATS CHAIN...\n");
        return 2;
    }
    const quint64 n = std::strtoull(argv[1], nullptr, 10), d = std::strtoull(argv[2], nullptr, 10);
    const int repeats = std::atoi(argv[3]);
    std::vector<float> in(n * d), out(n * d);
    std::mt19937 random(1);
    std::normal_distribution<float> noise;
    for (float &value : in)
        value = 1 + 0.1f * noise(random);
    std::vector<double> axis(d);
    for (quint64 i = 0; i < d; ++i)
        axis[i] = 1000 + 2.0 * double(i);
    for (int a = 4; a < argc; ++a) {
        PreprocessingChain chain = PreprocessingChain::parse(QString::fromUtf8(argv[a]));
        chain.setInputAxis(axis);
        chain.fit([&](const std::function<void(const float *, quint64, quint64)> &take) { take(in.data(), n, 0); });
        out.resize(n * chain.outputAxis().size());
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) {
            const auto start = std::chrono::steady_clock::now();
            chain.apply(in.data(), n, out.data());
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("%s %llu x %llu in memory: %.3f s\n", argv[a], n, d, best);
    }
    return 0;
}
