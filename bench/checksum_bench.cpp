// SPDX-License-Identifier: BSD-3-Clause
// What the blocks' CRC-32C cost a dataset of samples x wavelengths (default
// 10000 x 1000, the size of bench/checksum_cost.sh's PCA): the sum's speed
// by the crc32 instruction and by Boost's tables, the save that sums every
// block of a freshly written data file, and a sweep of readRows over all rows
// of the pair as written (each block compared when first read) and of the
// same pair with its sums taken out (read as a pair written before them).
// Best of five of each, the file in the page cache.
//
// Usage: checksum_bench [samples] [wavelengths] [directory]

#include "data/crc32c.h"
#include "data/datafile.h"
#include "synthetic.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// The best of five runs of work, in milliseconds.
double bestOf(const std::function<void()> &work)
{
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, double(timer.nsecsElapsed()) / 1e6);
    }
    return best;
}

void sweep(const QString &name, quint64 wavelengths)
{
    DataFile file(name, DataFile::ReadOnly);
    const quint64 rowsPerBlock = std::max<quint64>(1, (quint64(4) << 20) / (wavelengths * 4));
    std::vector<float> rows(rowsPerBlock * wavelengths);
    for (quint64 first = 0; first < file.samples(); first += rowsPerBlock)
        file.readRows(first, std::min(rowsPerBlock, file.samples() - first), rows.data());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const quint64 samples = args.size() > 1 ? args.at(1).toULongLong() : 10000;
    const quint64 wavelengths = args.size() > 2 ? args.at(2).toULongLong() : 1000;
    QTemporaryDir temporary(args.size() > 3 ? args.at(3) + "/bench-XXXXXX" : QString());
    const QString name = temporary.filePath("bench.qvi");
    writeSyntheticSpectra(name, samples, wavelengths);
    const double megabytes = double(samples + 1) * double(wavelengths) * 4 / 1e6;

    QFile data(DataFile::dataFileNameFor(name));
    data.open(QIODevice::ReadOnly);
    const QByteArray bytes = data.readAll();
    quint32 sink = 0;
    const double instruction =
        bestOf([&] { sink ^= Crc32c::extend(0, bytes.constData(), size_t(bytes.size())); });
    const double tables =
        bestOf([&] { sink ^= Crc32c::extendPortably(0, bytes.constData(), size_t(bytes.size())); });
    std::printf("CRC-32C of %.1f MB: %.1f ms by the instruction (%.0f MB/s), %.1f ms by Boost's "
                "tables (%.0f MB/s)\n",
                megabytes, instruction, megabytes / instruction * 1e3, tables,
                megabytes / tables * 1e3);

    // A save after every row was written: every block summed again.
    const double save = bestOf([&] {
        DataFile file(name, DataFile::ReadWrite);
        const quint64 d = file.wavelengths();
        std::vector<float> row(d);
        file.readRows(file.samples() - 1, 1, row.data());
        file.writeRows(0, 1, row.data());
        file.writeRows(file.samples() - 1, 1, row.data());
        float *all = file.map(0, 0, file.samples() * d);
        file.unmap(all);
        file.save(true);
    });
    std::printf("a save that sums every block: %.1f ms\n", save);

    const double checked = bestOf([&] { sweep(name, wavelengths); });
    // The same pair without its sums: read as one written before them.
    const QString older = temporary.filePath("older.qvi");
    QFile::copy(DataFile::dataFileNameFor(name), DataFile::dataFileNameFor(older));
    QFile metadata(name);
    metadata.open(QIODevice::ReadOnly);
    QJsonObject document = QJsonDocument::fromJson(metadata.readAll()).object();
    QJsonObject record = document.value("data_file").toObject();
    for (const char *key : {"blocks", "block_size", "checksum"})
        record.remove(QLatin1String(key));
    document.insert("data_file", record);
    QFile out(older);
    out.open(QIODevice::WriteOnly);
    out.write(QJsonDocument(document).toJson());
    out.close();
    const double unchecked = bestOf([&] { sweep(older, wavelengths); });
    std::printf("a sweep of readRows over all rows: %.1f ms with every block compared, %.1f ms "
                "without sums "
                "(+%.1f ms)\n",
                checked, unchecked, checked - unchecked);
    return sink == 0x12345678 ? 1 : 0;
}
