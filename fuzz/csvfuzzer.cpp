// Reads the input as a CSV file of spectra, with one thread and with several
// threads over tiny parts: both must end the same way (the same spectra, or
// the same message), and neither may crash or run away.

#include "csvreader.h"
#include "inputerror.h"

#include <QByteArray>
#include <QVector>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Outcome
{
    std::string failure;
    std::vector<float> rows;
    QVector<QString> metadata;
    QVector<float> calibration;
    QStringList names;
};

Outcome readAll(const QByteArray &bytes, int threads)
{
    Outcome outcome;
    Csv::ReadOptions options;
    options.threads = threads;
    options.bytesPerThread = 16;
    options.metadataHeaders << QStringLiteral("2021");
    try {
        const Csv::SpectraReader reader(bytes, QStringLiteral("fuzz.csv"), options);
        outcome.rows.resize(reader.spectra() * reader.wavelengths());
        reader.read(outcome.rows.data(), &outcome.metadata);
        outcome.calibration = reader.calibration();
        outcome.names = reader.metadataNames();
    } catch (const InputError &e) {
        outcome.failure = e.what();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const Outcome one = readAll(bytes, 1);
    const Outcome several = readAll(bytes, 3);
    // After a failure what was parsed before it is of no use, and differs.
    const bool same = one.failure == several.failure
                      && (!one.failure.empty()
                          || (one.calibration == several.calibration && one.names == several.names
                              && one.metadata == several.metadata && one.rows == several.rows));
    if (!same) {
        std::fprintf(stderr, "one thread:     %s (%zu values)\nseveral threads: %s (%zu values)\n",
                     one.failure.c_str(), one.rows.size(), several.failure.c_str(), several.rows.size());
        std::abort();
    }
    return 0;
}
