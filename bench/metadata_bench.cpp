// SPDX-License-Identifier: BSD-3-Clause
// Saves and opens the metadata file of a dataset with a large per-sample
// table, in separate processes so that each figure of peak memory is its own.
//
// Usage: metadata_bench save|open ROWS DIRECTORY [COLUMNS]
//   save  writes DIRECTORY/bench.qvi (ROWS rows of COLUMNS columns, default 8:
//         two texts, the rest numbers) and prints the time of save()
//   open  opens it read-only and prints the time of opening
// Each prints the JSON size, MB/s of JSON and the process's peak memory.

#include "data/datafile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

double peakMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || (args.at(1) != "save" && args.at(1) != "open")) {
        std::fprintf(stderr, "usage: metadata_bench save|open ROWS DIRECTORY [COLUMNS]\n");
        return 2;
    }
    const int rows = args.at(2).toInt();
    const QString name = args.at(3) + "/bench.qvi";
    const int columns = args.size() > 4 ? args.at(4).toInt() : 8;
    QElapsedTimer timer;
    double seconds = 0;
    if (args.at(1) == "save") {
        DataFile file(name, DataFile::Overwrite);
        file.setWavelengths(1);
        file.setSamples(quint64(rows));
        MetadataTable &table = file.metadata();
        for (int c = 0; c < columns; ++c)
            table.columnIndex(c < 2 ? QStringLiteral("label%1").arg(c) : QStringLiteral("PC%1_score").arg(c - 1));
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                table.value(r, c) = c < 2 ? QVariant(QStringLiteral("sample-%1-%2").arg(r).arg(c))
                                          : QVariant(double(float((r % 997) * 0.731 - c * 13.5)));
            }
        }
        const double before = peakMegabytes();
        timer.start();
        file.save(true);
        seconds = double(timer.nsecsElapsed()) / 1e9;
        std::printf("table built: %.0f MB peak\n", before);
        file.discard();
    } else {
        timer.start();
        DataFile file(name, DataFile::ReadOnly);
        seconds = double(timer.nsecsElapsed()) / 1e9;
        if (file.metadata().rowCount() != rows)
            std::printf("read %d rows, expected %d\n", file.metadata().rowCount(), rows);
    }
    const double megabytes = double(QFileInfo(name).size()) / 1e6;
    std::printf("%s %d rows x %d columns: %.3f s, %.0f MB of JSON, %.0f MB/s, peak memory %.0f MB\n",
                qPrintable(args.at(1)), rows, columns, seconds, megabytes, megabytes / seconds, peakMegabytes());
    return 0;
}
