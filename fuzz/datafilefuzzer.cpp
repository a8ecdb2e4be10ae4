// SPDX-License-Identifier: BSD-3-Clause
// Opens a dataset pair made of the input: the first two bytes give the length
// of the metadata file, the rest after it is the data file. Whatever the
// files hold, opening and using them must end with a result or an exception,
// within work bounded by their size.

#include "data/datafile.h"
#include "data/metadatadocument.h"
#include "data/metadatatable.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace {

QString folder()
{
    static const QString path = [] {
        const QString dir = QDir::tempPath() + QStringLiteral("/chemtk-datafilefuzzer-%1").arg(getpid());
        QDir().mkpath(dir);
        return dir;
    }();
    return path;
}

void write(const QString &name, const char *data, size_t size)
{
    QFile file(name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(data, qint64(size));
}

void use(DataFile &file)
{
    if (!file.damage().isEmpty())
        return; // what every reader of outside files refuses
    const quint64 samples = file.samples(), wavelengths = file.wavelengths();
    volatile float sum = 0;
    if (wavelengths > 0) {
        if (const float *calibration = file.calibration())
            sum = sum + calibration[wavelengths - 1];
        for (quint64 s = 0; s < samples; ++s) {
            float *row = file.map(0, s);
            if (row)
                sum = sum + row[0] + row[wavelengths - 1];
            file.unmap(row);
        }
    }
    file.metadata().keys();
    (void)file.toJson();
}

// The metadata document read whole and with its rows in windows: the same
// outcome, or abort.
void compareWindowed(const QByteArray &document)
{
    struct Outcome
    {
        int result = 0;
        QVariantMap header;
        QStringList cells;
    };
    auto readWith = [&](qint64 threshold, qint64 window) {
        MetadataDocument::setWindowing(threshold, window);
        Outcome outcome;
        MetadataTable table;
        outcome.result = int(MetadataDocument::read(document, &outcome.header, &table));
        for (int c = 0; c < table.columnCount(); ++c)
            outcome.cells << table.headerData(c, Qt::Horizontal).toString();
        for (int r = 0; r < table.rowCount(); ++r)
            for (int c = 0; c < table.columnCount(); ++c)
                outcome.cells << table.cell(r, c).toString() + QLatin1Char('/') + QString::number(table.cell(r, c).userType());
        return outcome;
    };
    const Outcome whole = readWith(qint64(64) << 20, qint64(4) << 20);
    const Outcome windowed = readWith(0, 8);
    MetadataDocument::setWindowing(qint64(64) << 20, qint64(4) << 20);
    if (whole.result != windowed.result || whole.header != windowed.header || whole.cells != windowed.cells)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "datafilefuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = new QCoreApplication(argc, argv);
    (void)application;

    if (size < 2)
        return 0;
    const size_t metadataSize = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
    compareWindowed(QByteArray(reinterpret_cast<const char *>(data) + 2, int(metadataSize)));
    const QString base = folder() + QStringLiteral("/set");
    write(base + ".qvi", reinterpret_cast<const char *>(data) + 2, metadataSize);
    write(base + ".qvd", reinterpret_cast<const char *>(data) + 2 + metadataSize, size - 2 - metadataSize);
    for (int mode : {DataFile::ReadOnly, DataFile::ReadWrite}) {
        try {
            DataFile file(base + ".qvi", mode);
            use(file);
            file.discard(); // a fuzz case is not saved back
        } catch (const std::exception &) {
        } catch (std::exception *e) {
            delete e;
        }
    }
    return 0;
}
