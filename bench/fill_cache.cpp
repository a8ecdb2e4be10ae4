// SPDX-License-Identifier: BSD-3-Clause
// Fills a cache directory with ENTRIES results of small analyses, as months
// of daily use would, for bench/cache_bench.sh: each result a pair of a few
// kilobytes with two sources among SOURCES datasets of its own.
//
// Usage: fill_cache DIRECTORY ENTRIES

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/settings.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: fill_cache DIRECTORY ENTRIES\n");
        return 2;
    }
    const QString directory = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    const int entries = std::atoi(argv[2]);
    QDir().mkpath(directory + "/sources");
    Settings settings(directory + "/settings.ini", QSettings::IniFormat);
    settings.setValue("Cache/directory/Basic/value", directory + "/cache");
    DIContainer container;
    container.bind<Settings>(&settings);
    MatrixCache cache(&container);
    cache.setMaxSize(quint64(1) << 50);
    const int perSource = 6;
    for (int e = 0; e < entries; e += perSource) {
        Matrix source(QStringLiteral("%1/sources/s%2.qvi").arg(directory).arg(e / perSource), DataFile::ReadWrite);
        source->setWavelengths(50);
        source->setSamples(20);
        {
            const ScopedMapping all(source, 0, 0, 20 * 50);
            for (int i = 0; i < 20 * 50; ++i)
                all[quint64(i)] = float((i * 7 + e) % 13);
        }
        source->save();
        for (int k = 0; k < perSource && e + k < entries; ++k) {
            cache.getOrCreate(source, QStringLiteral("bench_op_%1").arg(k), [&](Matrix result) {
                result->setWavelengths(50);
                result->setSamples(8);
                const ScopedMapping all(result, 0, 0, 8 * 50);
                for (int i = 0; i < 8 * 50; ++i)
                    all[quint64(i)] = float(i + k);
                result->metadataValue(0, "component") = k;
            });
        }
    }
    cache.prune(quint64(1) << 50); // the log folded into the index
    std::printf("%d entries in %s/cache\n", entries, qPrintable(directory));
    return 0;
}
