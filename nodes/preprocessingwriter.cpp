// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/preprocessingwriter.h"

#include "data/scopedmapping.h"
#include "framework/commonnode.h"
#include "nodes/pcablocks.h"

#include <algorithm>
#include <stdexcept>

namespace PreprocessingWriter {

std::vector<double> axisOf(const Matrix &input)
{
    // With no wavelengths the calibration is never read and the axis comes back empty; with some,
    // a null calibration pointer is an error rather than an empty axis.
    const quint64 d = input->wavelengths();
    const float *calibration = d > 0 ? input->calibration() : nullptr;
    if (d > 0 && !calibration)
        throw std::runtime_error("The calibration of the spectra can not be mapped.");
    return std::vector<double>(calibration, calibration + d);
}

PreprocessingChain::Responses responsesOf(const Matrix &input)
{
    // The lambda holds its own copy of the Matrix handle, so the returned function can be called
    // after this one returns. Each call reads one named column for every sample.
    return [input](const QString &column) {
        return input->metadata().numbers({column}, input->samples(), QStringLiteral("training"));
    };
}

std::runtime_error cannotTreat(const CommonNode &node, const Matrix &dataset,
                               const PreprocessingChain::BadSpectrum &bad)
{
    return std::runtime_error(QStringLiteral("%1 can not be preprocessed: %2")
                                  .arg(node.spectrumName(dataset, bad.row()), bad.reason())
                                  .toStdString());
}

void write(CommonNode &node, const PreprocessingChain &chain, const Matrix &input, const Matrix &out)
{
    const quint64 n = input->samples(), d = input->wavelengths();
    const std::vector<double> &axis = chain.outputAxis();
    const quint64 width = axis.size();
    // Width and sample count are set before the calibration is mapped, so the buffer filled below
    // has exactly axis.size() entries.
    out->setWavelengths(width);
    out->setSamples(n);
    mergeHeader(out, input);
    out->headerValue(QStringLiteral("preprocessed_by")) = chain.text();
    float *calibration = out->calibration();
    if (!calibration)
        throw std::runtime_error("The calibration of the result can not be mapped.");
    std::transform(axis.begin(), axis.end(), calibration, [](double v) { return float(v); });
    // Blocks are sized from the input width d, because each block maps count * d input values. The
    // loop runs only when d > 0.
    const quint64 rowsPerBlock = PcaBlocks::rowsPerBlock(d);
    for (quint64 first = 0; first < n && d > 0; first += rowsPerBlock) {
        const quint64 count = std::min(rowsPerBlock, n - first);
        const ScopedMapping from(input, 0, first, count * d);
        const ScopedMapping to(out, 0, first, count * width);
        try {
            // first is passed along so the chain knows which absolute rows this block holds.
            chain.apply(from.data(), count, to.data(), first);
        } catch (const PreprocessingChain::BadSpectrum &bad) {
            throw cannotTreat(node, input, bad);
        }
        // Progress moves from 0.3 to 0.9, after the fit stage of the caller. For example, with n =
        // 100 and a block ending at row 50, progress is 0.3 + 0.6 * 0.5 = 0.6.
        node.setComputationProgress(0.3 + 0.6 * double(first + count) / double(n));
        node.processEvents(false);
    }
    out->metadata().assign(input->metadata());
}

void writeFitted(const PreprocessingChain &chain, const Matrix &input, const Matrix &out)
{
    const quint64 d = input->wavelengths();
    out->setWavelengths(d);
    // The fitted record holds no spectra, only the axis and the chain in its header.
    out->setSamples(0);
    // The copy is skipped for d = 0, so no calibration is mapped on an empty axis.
    if (d > 0)
        std::copy(input->calibration(), input->calibration() + d, out->calibration());
    out->headerValue(QStringLiteral("preprocessing")) = chain.toVariant();
}

} // namespace PreprocessingWriter
