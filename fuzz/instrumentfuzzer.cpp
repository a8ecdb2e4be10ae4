// SPDX-License-Identifier: BSD-3-Clause
// Reads the input as a JCAMP-DX file (jcampfuzzer) or an SPC file
// (spcfuzzer): it is read or refused with a FormatError, never a crash, a
// hang or memory beyond the limit whatever counts it declares. What a
// JCAMP-DX file gives is written back (AFFN and DIFDUP) and must read back to
// the same floats.

#include "instruments/jcamp.h"
#include "instruments/spc.h"

#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void roundTrip(const Instruments::File &file)
{
    std::vector<Instruments::Jcamp::Block> blocks;
    for (const Instruments::Spectrum &spectrum : file.spectra) {
        Instruments::Jcamp::Block block;
        block.title = QStringLiteral("fuzzed");
        for (size_t i = 0; i < spectrum.x.size(); ++i) {
            const float x = float(spectrum.x[i]), y = float(spectrum.y[i]);
            // Only what floats hold apart and finite comes back the same.
            if (!std::isfinite(x) || std::isinf(y) || (!block.x.empty() && !(x > block.x.back())))
                return;
            block.x.push_back(x);
            block.y.push_back(y);
        }
        blocks.push_back(block);
    }
    for (const auto compression : {Instruments::Jcamp::Compression::Affn, Instruments::Jcamp::Compression::DifDup}) {
        const QByteArray text = Instruments::Jcamp::write(blocks, QStringLiteral("fuzzed"), compression);
        const Instruments::File again = Instruments::Jcamp::read(text, QStringLiteral("written"));
        if (again.spectra.size() != blocks.size())
            std::abort();
        for (size_t b = 0; b < blocks.size(); ++b) {
            for (size_t i = 0; i < blocks[b].y.size(); ++i) {
                const float y = float(again.spectra[b].y[i]), expected = blocks[b].y[i];
                if (float(again.spectra[b].x[i]) != blocks[b].x[i] || (y != expected && !(std::isnan(y) && std::isnan(expected)))) {
                    std::fprintf(stderr, "block %zu point %zu: %g, %g read back as %g, %g\n", b, i,
                                 double(blocks[b].x[i]), double(expected), again.spectra[b].x[i], double(y));
                    std::abort();
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    try {
#ifdef CHEMTK_FUZZ_SPC
        Instruments::Spc::read(bytes, QStringLiteral("fuzzed.spc"));
#else
        const Instruments::File file = Instruments::Jcamp::read(bytes, QStringLiteral("fuzzed.jdx"));
        roundTrip(file);
#endif
    } catch (const Instruments::FormatError &) {
    }
    return 0;
}
