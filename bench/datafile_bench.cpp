// SPDX-License-Identifier: BSD-3-Clause
// Writes a dataset row by row through map()/unmap(), reads it back the same
// way, and compares the read with a plain sequential read of the same file.
//
// Usage: datafile_bench [samples] [wavelengths] [directory]
// Defaults: 100000 x 1000 in a temporary directory. Prints MB/s figures.

#include "data/datafile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

double megabytesPerSecond(double bytes, qint64 nanoseconds)
{
    // Decimal megabytes per second: 400 MB in 0.5 s gives 800 MB/s.
    return bytes / 1e6 / (double(nanoseconds) / 1e9);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const quint64 samples = args.size() > 1 ? args.at(1).toULongLong() : 100000;
    const quint64 wavelengths = args.size() > 2 ? args.at(2).toULongLong() : 1000;
    QTemporaryDir temporary(args.size() > 3 ? args.at(3) + "/bench-XXXXXX" : QString());
    const QString name = temporary.filePath("bench.qvi");
    // Only the sample rows are counted; the calibration row is left out.
    const double bytes = double(samples) * double(wavelengths) * 4;

    QElapsedTimer timer;
    // This sums what the map/unmap read sees, for comparison with the plain read.
    double checksum = 0;
    {
        DataFile file(name, DataFile::ReadWrite);
        // The timing includes the sizing calls, so growing the file counts towards the write
        // figure.
        timer.start();
        file.setWavelengths(wavelengths);
        file.setSamples(samples);
        for (quint64 s = 0; s < samples; ++s) {
            float *row = file.map(0, s);
            for (quint64 w = 0; w < wavelengths; ++w)
                row[w] = float(s + w);
            file.unmap(row);
        }
        // The figure is printed while the file is still open, so its close is not timed.
        std::printf("write through map/unmap: %8.0f MB/s (%llu x %llu, %.0f MB)\n",
                    megabytesPerSecond(bytes, timer.nsecsElapsed()), samples, wavelengths,
                    bytes / 1e6);
    }

    {
        DataFile file(name, DataFile::ReadOnly);
        timer.start();
        for (quint64 s = 0; s < samples; ++s) {
            const float *row = file.map(0, s);
            float sum = 0;
            for (quint64 w = 0; w < wavelengths; ++w)
                sum += row[w];
            checksum += sum;
            // unmap takes a non-const pointer; the row is only read.
            file.unmap(const_cast<float *>(row));
        }
        std::printf("read through map/unmap:  %8.0f MB/s\n",
                    megabytesPerSecond(bytes, timer.nsecsElapsed()));
    }

    {
        QFile file(temporary.filePath("bench.qvd"));
        file.open(QIODevice::ReadOnly);
        std::vector<float> row(wavelengths);
        const qint64 rowBytes = qint64(wavelengths * 4);
        // The calibration row is skipped before the timer starts, so both reads cover the same
        // sample rows.
        file.read(reinterpret_cast<char *>(row.data()), rowBytes); // the calibration row
        double plainChecksum = 0;
        timer.start();
        for (quint64 s = 0; s < samples; ++s) {
            file.read(reinterpret_cast<char *>(row.data()), rowBytes);
            // Row sums are built in float and then added in double, the same as the mapped read,
            // so equal data gives equal totals.
            float sum = 0;
            for (quint64 w = 0; w < wavelengths; ++w)
                sum += row[w];
            plainChecksum += sum;
        }
        std::printf("plain sequential read:   %8.0f MB/s\n",
                    megabytesPerSecond(bytes, timer.nsecsElapsed()));
        // A mismatch is only printed; the program still returns 0.
        if (plainChecksum != checksum)
            std::printf("checksums differ: %f %f\n", checksum, plainChecksum);
    }
    return 0;
}
