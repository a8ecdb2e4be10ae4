// SPDX-License-Identifier: BSD-3-Clause
#include "sampling/samplesplit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace SampleSplit {

namespace {

double distance2(const double *a, const double *b, quint64 p)
{
    double sum = 0;
    for (quint64 j = 0; j < p; ++j)
        sum += (a[j] - b[j]) * (a[j] - b[j]);
    return sum;
}

// The pair farthest apart among the points not yet taken (i < j).
std::pair<quint64, quint64> farthestPair(const std::vector<double> &points, quint64 n, quint64 p,
                                         const std::vector<bool> &taken, const std::function<void(double)> &progress,
                                         double from, double to)
{
    double best = -1;
    std::pair<quint64, quint64> pair{0, 0};
    for (quint64 i = 0; i < n; ++i) {
        if (taken[i])
            continue;
        for (quint64 j = i + 1; j < n; ++j) {
            if (taken[j])
                continue;
            const double d = distance2(points.data() + i * p, points.data() + j * p, p);
            if (d > best) {
                best = d;
                pair = {i, j};
            }
        }
        if (progress && i % 64 == 0)
            progress(from + (to - from) * double(i) / double(n));
    }
    return pair;
}

// Distances to the nearest point of a set, kept up to date as it grows.
struct Nearest
{
    std::vector<double> distance;
    explicit Nearest(quint64 n) : distance(n, std::numeric_limits<double>::infinity()) {}
    void add(const std::vector<double> &points, quint64 p, quint64 added)
    {
        const quint64 n = distance.size();
        for (quint64 k = 0; k < n; ++k)
            distance[k] = std::min(distance[k], distance2(points.data() + k * p, points.data() + added * p, p));
    }
    // The point not taken farthest from the set.
    quint64 farthest(const std::vector<bool> &taken) const
    {
        quint64 pick = distance.size();
        double best = -1;
        for (quint64 k = 0; k < distance.size(); ++k) {
            if (!taken[k] && distance[k] > best) {
                best = distance[k];
                pick = k;
            }
        }
        return pick;
    }
};

std::vector<bool> kennardStone(const std::vector<double> &points, quint64 n, quint64 p, quint64 calibration,
                               const std::function<void(double)> &progress)
{
    std::vector<bool> taken(n, false);
    const auto [first, second] = farthestPair(points, n, p, taken, progress, 0.0, 0.5);
    Nearest nearest(n);
    for (quint64 k : {first, second}) {
        taken[k] = true;
        nearest.add(points, p, k);
    }
    for (quint64 chosen = 2; chosen < calibration; ++chosen) {
        const quint64 k = nearest.farthest(taken);
        taken[k] = true;
        nearest.add(points, p, k);
        if (progress && chosen % 16 == 0)
            progress(0.5 + 0.5 * double(chosen) / double(calibration));
    }
    std::vector<bool> test(n);
    for (quint64 k = 0; k < n; ++k)
        test[k] = !taken[k];
    return test;
}

std::vector<bool> duplex(const std::vector<double> &points, quint64 n, quint64 p, quint64 testCount,
                         const std::function<void(double)> &progress)
{
    std::vector<bool> taken(n, false), test(n, false);
    Nearest toCalibration(n), toTest(n);
    const auto [c1, c2] = farthestPair(points, n, p, taken, progress, 0.0, 0.3);
    for (quint64 k : {c1, c2}) {
        taken[k] = true;
        toCalibration.add(points, p, k);
    }
    const auto [t1, t2] = farthestPair(points, n, p, taken, progress, 0.3, 0.6);
    for (quint64 k : {t1, t2}) {
        taken[k] = true;
        test[k] = true;
        toTest.add(points, p, k);
    }
    quint64 inTest = 2, left = n - 4;
    while (inTest < testCount && left > 0) {
        const quint64 c = toCalibration.farthest(taken);
        taken[c] = true;
        toCalibration.add(points, p, c);
        if (--left == 0)
            break;
        const quint64 t = toTest.farthest(taken);
        taken[t] = true;
        test[t] = true;
        toTest.add(points, p, t);
        ++inTest;
        --left;
        if (progress && inTest % 16 == 0)
            progress(0.6 + 0.4 * double(inTest) / double(testCount));
    }
    return test;
}

std::vector<bool> random(quint64 n, quint64 testCount, quint64 seed)
{
    // A partial Fisher–Yates shuffle on the generator's own output (the
    // standard distributions differ between libraries).
    std::mt19937_64 generator(seed);
    std::vector<quint64> order(n);
    for (quint64 k = 0; k < n; ++k)
        order[k] = k;
    std::vector<bool> test(n, false);
    for (quint64 k = 0; k < testCount; ++k) {
        const quint64 span = n - k;
        const quint64 limit = std::numeric_limits<quint64>::max() - std::numeric_limits<quint64>::max() % span;
        quint64 draw;
        do
            draw = generator();
        while (draw >= limit);
        std::swap(order[k], order[k + draw % span]);
        test[order[k]] = true;
    }
    return test;
}

} // namespace

const QStringList &methodNames()
{
    static const QStringList names{QStringLiteral("kennard-stone"), QStringLiteral("duplex"), QStringLiteral("random")};
    return names;
}

std::optional<Method> methodFromName(const QString &name)
{
    const int index = methodNames().indexOf(name);
    if (index < 0)
        return std::nullopt;
    return Method(index);
}

QString methodName(Method method)
{
    return methodNames().at(int(method));
}

quint64 testCount(quint64 n, double size)
{
    if (!std::isfinite(size) || !(size > 0) || (size >= 1 && size != std::floor(size)))
        throw std::invalid_argument(
            QStringLiteral("the test size %1 is neither a fraction (above 0, below 1) nor a count of spectra")
                .arg(size)
                .toStdString());
    const quint64 count = size < 1 ? std::max<quint64>(1, quint64(std::llround(size * double(n)))) : quint64(size);
    if (count + 2 > n)
        throw std::invalid_argument(QStringLiteral("a test set of %1 of %2 spectra leaves fewer than 2 for calibration")
                                        .arg(count)
                                        .arg(n)
                                        .toStdString());
    return count;
}

std::vector<bool> choose(const std::vector<double> &points, quint64 n, quint64 p, quint64 testCount, Method method,
                         quint64 seed, const std::function<void(double)> &progress)
{
    if (testCount == 0 || testCount + 2 > n)
        throw std::invalid_argument(QStringLiteral("a test set of %1 of %2 spectra leaves fewer than 2 for calibration")
                                        .arg(testCount)
                                        .arg(n)
                                        .toStdString());
    if (method == Method::Duplex && testCount < 2)
        throw std::invalid_argument("DUPLEX puts a pair in the test set first: it needs a test set of 2 or more");
    if (method != Method::Random && points.size() != n * p)
        throw std::invalid_argument("the points given are not n x p");
    switch (method) {
    case Method::KennardStone:
        return kennardStone(points, n, p, n - testCount, progress);
    case Method::Duplex:
        return duplex(points, n, p, testCount, progress);
    case Method::Random:
        break;
    }
    return random(n, testCount, seed);
}

} // namespace SampleSplit
