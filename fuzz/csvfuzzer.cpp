// SPDX-License-Identifier: BSD-3-Clause
// Reads the input as a CSV file of spectra, with one thread and with several
// threads over tiny parts: both must end the same way (the same spectra, or
// the same message), and neither may crash or run away. Then the same with
// missing intensities kept, and as a transposed file.

#include "engine/csvreader.h"
#include "engine/inputerror.h"

#include <QByteArray>
#include <QVector>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Outcome
{
    std::string failure;
    std::vector<float> rows;
    QVector<QString> metadata;
    QVector<float> calibration;
    QStringList names;
    quint64 missing = 0;
};

Outcome readAll(const QByteArray &bytes, int threads, bool keepMissing = false, bool transpose = false)
{
    Outcome outcome;
    Csv::ReadOptions options;
    options.threads = threads;
    options.bytesPerThread = 16;
    options.transpose = transpose;
    options.metadataHeaders << QStringLiteral("2021");
    try {
        const Csv::SpectraReader reader(bytes, QStringLiteral("fuzz.csv"), options);
        outcome.rows.resize(reader.spectra() * reader.wavelengths());
        Csv::MissingCells missing;
        reader.read(outcome.rows.data(), &outcome.metadata, keepMissing ? &missing : nullptr);
        outcome.missing = missing.count;
        outcome.calibration = reader.calibration();
        outcome.names = reader.metadataNames();
    } catch (const InputError &e) {
        outcome.failure = e.what();
    }
    return outcome;
}

// The same outcome; rows compared bit for bit, as missing ones are NaN.
bool same(const Outcome &one, const Outcome &several)
{
    // After a failure what was parsed before it is of no use, and differs.
    return one.failure == several.failure
           && (!one.failure.empty()
               || (one.calibration == several.calibration && one.names == several.names
                   && one.metadata == several.metadata && one.missing == several.missing
                   && one.rows.size() == several.rows.size()
                   && (one.rows.empty()
                       || std::memcmp(one.rows.data(), several.rows.data(), one.rows.size() * sizeof(float)) == 0)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    for (const bool keepMissing : {false, true}) {
        const Outcome one = readAll(bytes, 1, keepMissing);
        const Outcome several = readAll(bytes, 3, keepMissing);
        if (!same(one, several)) {
            std::fprintf(stderr, "one thread:     %s (%zu values)\nseveral threads: %s (%zu values)\n",
                         one.failure.c_str(), one.rows.size(), several.failure.c_str(), several.rows.size());
            std::abort();
        }
    }
    readAll(bytes, 1, true, true);
    return 0;
}
