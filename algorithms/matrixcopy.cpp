// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/matrixcopy.h"

#include "data/scopedmapping.h"

#include <algorithm>
#include <cstring>

MatrixCopy::MatrixCopy(QObject *parent)
    : AlgorithmOperation(parent)
{
}

// Releases the destination before the source.
MatrixCopy::~MatrixCopy()
{
    destinationMatrix.reset();
    sourceMatrix.reset();
}

void MatrixCopy::compute()
{
    // Ends the run at once if stop() came after start(), before any field is read.
    processEvents();
    // The fields are read once here; everything below works on these locals.
    const Matrix source = sourceMatrix;
    const Matrix destination = destinationMatrix;
    if (!source || !destination)
        throw new AlgorithmOperationWrongParameters(
            QStringLiteral("Matrices for the copy are not set."));

    // The flags are handled in this order so the count copies come first: with CopyWavelengthCount
    // | CopyCalibration, the destination gets the source's wavelengths and the equality check
    // below then passes.
    if (copyParts & CopyWavelengthCount)
        destination->setWavelengths(source->wavelengths());
    if (copyParts & CopySampleCount)
        destination->setSamples(source->samples());
    if (copyParts & CopyHeader)
        mergeHeader(destination, source);
    if (copyParts & CopyCalibration) {
        if (destination->wavelengths() != source->wavelengths())
            throw new AlgorithmOperationWrongParameters(
                QStringLiteral("In order to copy calibration, number of columns in both matrices "
                               "has to be equal."));
        const quint64 count = destination->wavelengths();
        // With zero wavelengths nothing is copied and neither calibration pointer is checked.
        if (count > 0) {
            float *from = source->calibration();
            float *to = destination->calibration();
            if (!from || !to)
                throw new AlgorithmOperationWrongParameters(
                    QStringLiteral("In order to copy calibration, both matrices need a "
                                   "calibration row."));
            // The calibration row holds one float per wavelength, so count floats are copied.
            std::memcpy(to, from, count * sizeof(float));
        }
    }
    if (copyParts & CopyMetadata) {
        // Metadata is one entry per row, so only the sample counts must match.
        if (destination->samples() != source->samples())
            throw new AlgorithmOperationWrongParameters(
                QStringLiteral("In order to copy metadata, number of rows in both matrices has to "
                               "be equal."));
        destination->metadata().assign(source->metadata());
    }
    if (copyParts & CopyData) {
        if (destination->wavelengths() != source->wavelengths()
            || destination->samples() != source->samples())
            throw new AlgorithmOperationWrongParameters(
                QStringLiteral("In order to copy data, matrices has to have the same size."));
        const quint64 samples = destination->samples();
        const quint64 wavelengths = destination->wavelengths();
        // Blocks of rows copied by DataFile::copyRowsFrom (by the system where
        // it can: no pass through two mappings); row by row through mappings
        // when it refuses (a source shorter than its counts, which the mapping
        // then reports). The progress is that of each row either way.
        const quint64 rowsPerCall = std::max<quint64>(1, (quint64(4) << 20) / std::max<quint64>(1, wavelengths * 4));
        // With zero wavelengths there is nothing to copy, so the loop only walks the rows for
        // progress and stop checks.
        bool bySystem = wavelengths > 0;
        for (quint64 r = 0; r < samples;) {
            const quint64 count = bySystem ? std::min(rowsPerCall, samples - r) : 1;
            // On a refusal the loop switches to row-by-row copying for the rest of the rows and
            // retries the same r with count 1; rows already copied stay copied.
            if (bySystem && !destination->copyRowsFrom(*source, r, count)) {
                bySystem = false;
                continue;
            }
            // One row through two mappings, each released at the end of this block.
            if (!bySystem && wavelengths > 0) {
                const ScopedMapping from(source, 0, r);
                const ScopedMapping to(destination, 0, r);
                std::memcpy(to.data(), from.data(), wavelengths * sizeof(float));
            }
            // r advances only here. Progress is the fraction of rows before r, and a stop takes
            // effect only after the block already copied.
            for (const quint64 end = r + count; r < end; ++r) {
                setComputationProgress(double(r) / double(samples));
                processEvents();
            }
        }
        // On its way to the disk while the caller goes on.
        if (samples > 0 && wavelengths > 0)
            destination->startWriteback();
    }
    // Also reached when CopyData is not set, so every run ends at 1.0.
    setComputationProgress(1.0);
}
