// Opens a dataset pair made of the input: the first two bytes give the length
// of the metadata file, the rest after it is the data file. Whatever the
// files hold, opening and using them must end with a result or an exception,
// within work bounded by their size.

#include "data/datafile.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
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
