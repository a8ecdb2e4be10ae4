// SPDX-License-Identifier: BSD-3-Clause
// Runs the whole "Calculate PCA" computation, cold, through the result cache
// on a synthetic spectral dataset (mixtures of smooth peaks plus noise) and
// prints the wall time and the peak memory.
//
// Usage: pca_bench SAMPLES WAVELENGTHS [DIRECTORY] [REPEATS]
// Each repetition starts with an empty cache; the best and the median time
// are printed. The input is left in DIRECTORY/input.qvi and input.qvd
// (calibration row first), so that another program can be timed on the same
// numbers.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "nodes/pcanode.h"
#include "synthetic.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

class AlwaysYes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

double statusMegabytes(const char *field)
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: pca_bench SAMPLES WAVELENGTHS [DIRECTORY]\n");
        return 2;
    }
    const quint64 n = args.at(1).toULongLong();
    const quint64 d = args.at(2).toULongLong();
    QTemporaryDir temporary;
    const QDir dir(args.size() > 3 ? args.at(3) : temporary.path());
    dir.mkpath(".");
    writeSyntheticSpectra(dir.filePath("input.qvi"), n, d);

    const int repeats = args.size() > 4 ? std::max(1, args.at(4).toInt()) : 1;
    const Matrix input(dir.filePath("input.qvi"), DataFile::ReadOnly);
    std::vector<double> times;
    double peak = 0;
    double before = 0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        const QString cacheDir = dir.filePath(QStringLiteral("cache%1").arg(repeat));
        Settings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
        settings.setValue("Cache/directory/Basic/value", cacheDir);
        DIContainer container;
        MatrixCache cache(&container);
        AlwaysYes user;
        container.bind<Settings>(&settings);
        container.bind<MatrixCache>(&cache);
        container.bind<IUserInteractor>(&user);
        cache.initialize();

        PCANode node;
        node.setDependencyInjector(&container);
        QString failure;
        QObject::connect(&node, &PCANode::error, [&](QString text) { failure = text; });

        const double startRss = statusMegabytes("VmRSS:");
        QFile clear("/proc/self/clear_refs"); // resets the peak to the current size
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        QElapsedTimer timer;
        timer.start();
        node.computationStarted();
        node.input(input);
        QThreadPool::globalInstance()->waitForDone();
        times.push_back(double(timer.nsecsElapsed()) / 1e9);
        if (!failure.isEmpty()) {
            std::fprintf(stderr, "failed: %s\n", qPrintable(failure));
            return 1;
        }
        // Later repetitions start with memory that the allocators kept from
        // the earlier ones; the first one shows what a fresh process needs.
        if (repeat == 0) {
            peak = statusMegabytes("VmHWM:");
            before = startRss;
        }
        QDir(cacheDir).removeRecursively();
    }
    std::sort(times.begin(), times.end());
    const double inputDoubles = double(n) * double(d) * 8 / 1024 / 1024;
    std::printf("chemtk PCA %llu x %llu: best %.3f s, median %.3f s of %d; peak RSS of the first "
                "run %.0f MiB (%.0f MiB before it), input in doubles %.0f MiB, memory target %.0f MiB\n",
                n, d, times.front(), times[times.size() / 2], repeats, peak, before, inputDoubles,
                3 * inputDoubles + 64);
    std::printf("seconds=%.6f\n", times.front());
    return 0;
}
