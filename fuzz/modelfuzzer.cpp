// SPDX-License-Identifier: BSD-3-Clause
// Reads the input as a record a model keeps in its metadata file, as predict
// reads every kind: a PCA model's outlier limits ("diagnostics"), a fitted
// preprocessing chain ("preprocessing"), a SIMCA model ("simca") and a PLS
// model ("pls"), each through the document reader of the metadata files.
// Every reader either refuses the record with the exception it documents or
// takes it, and a record taken is then used on a spectrum: nothing may crash,
// read out of bounds or run away.

#include "classification/simcamodel.h"
#include "data/metadatadocument.h"
#include "data/metadatatable.h"
#include "diagnostics/pcadiagnostics.h"
#include "preprocessing/preprocessingchain.h"
#include "regression/plsmodel.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

// A spectrum of d values on no particular axis: smooth, positive, varied.
std::vector<float> spectrum(size_t d)
{
    std::vector<float> values(d);
    for (size_t i = 0; i < d; ++i)
        values[i] = 1.5f + std::sin(0.37f * float(i)) + 0.01f * float(i % 7);
    return values;
}

// Records describe their own sizes; one that takes a spectrum larger than
// the input could describe is not used.
constexpr size_t MaxWidth = 1 << 16;

void useLimits(const QVariant &record)
{
    std::optional<PcaDiagnostics::Limits> limits = PcaDiagnostics::Limits::fromVariant(record);
    if (!limits)
        return;
    try {
        limits->requireFits(quint64(limits->components), quint64(limits->mean.size()));
    } catch (const PcaDiagnostics::DamagedLimits &) {
    }
    volatile double sink = 0;
    for (const bool newSpectrum : {false, true}) {
        sink = sink + PcaDiagnostics::severity(*limits, 3.5, 0.25, newSpectrum);
        (void)PcaDiagnostics::flag(*limits, 3.5, 0.25, newSpectrum);
    }
}

void useChain(const QVariant &record)
{
    const PreprocessingChain chain = PreprocessingChain::fromVariant(record);
    const size_t in = chain.inputAxis().size(), out = chain.outputAxis().size();
    if (!chain.isFitted() || in == 0 || in > MaxWidth || out > MaxWidth)
        return;
    const std::vector<float> row = spectrum(in);
    std::vector<float> treated(out);
    try {
        chain.apply(row.data(), 1, treated.data());
    } catch (const PreprocessingChain::BadSpectrum &) {
    }
}

void useSimca(const QVariant &record)
{
    const Simca::Model model = Simca::Model::fromVariant(record);
    const size_t d = model.axis.size();
    if (d == 0 || d > MaxWidth)
        return;
    const std::vector<float> row = spectrum(d);
    for (const Simca::ClassModel &one : model.classes) {
        const Simca::Judgement judged = Simca::judge(one, row.data(), 1, quint64(d));
        (void)Simca::decision(one.limits, judged.h.empty() ? 0.0 : judged.h.front(),
                              judged.q.empty() ? 0.0 : judged.q.front());
    }
}

void usePls(const QVariant &record)
{
    const Pls::Model model = Pls::Model::fromVariant(record);
    const size_t d = size_t(model.wavelengths());
    if (d == 0 || d > MaxWidth || model.responseCount() <= 0)
        return;
    const std::vector<float> row = spectrum(d);
    std::vector<double> predicted(size_t(model.responseCount()));
    double t2 = 0, q = 0;
    model.apply(row.data(), 1, predicted.data(), &t2, &q);
}

template <class Use> void tryUse(Use use, const QVariant &record)
{
    try {
        use(record);
    } catch (const std::exception &) {
        // A refusal: what every reader of outside models does with it.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "modelfuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = new QCoreApplication(argc, argv);
    (void)application;

    // The record as a member of a metadata file, read as one.
    const QByteArray document = QByteArray(R"({"samples": 0, "wavelengths": 0, "record": )") +
                                QByteArray(reinterpret_cast<const char *>(data), int(size)) +
                                QByteArray("}");
    QVariantMap header;
    MetadataTable table;
    if (MetadataDocument::read(document, &header, &table) != MetadataDocument::Result::Ok)
        return 0;
    const QVariant record = header.value(QStringLiteral("record"));
    tryUse(useLimits, record);
    tryUse(useChain, record);
    tryUse(useSimca, record);
    tryUse(usePls, record);
    return 0;
}
