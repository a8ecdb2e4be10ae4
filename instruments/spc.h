// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "instruments/instrumentfile.h"

#include <QByteArray>
#include <QString>

// Galactic (Thermo) SPC files, as the Galactic "SPC file format" describes
// them: a 512-byte header (the new, little-endian form, version 0x4B) or a
// 256-byte one (the old form, 0x4D), then one subfile per spectrum, each a
// 32-byte subheader and its Y values:
// - X evenly spaced from the header's first to last X, or an explicit X array
//   after the header for every subfile (TXVALS), or before each subfile's Y
//   (TXYXYS, each subfile its own count);
// - Y as 32-bit floats (exponent 0x80) or as 32- or 16-bit (TSPREC)
//   integers scaled by 2^(exponent - 32) or 2^(exponent - 16); the old form
//   keeps the two 16-bit halves of a 32-bit integer high half first.
// The x axis type becomes the unit ("cm-1", "nm", "µm", else its name), the
// header's memo, source, resolution, method, date and experiment type, each
// subfile's z value and the log block's text become labels.
namespace Instruments::Spc {

// Every fault is a FormatError naming path and the byte offset.
File read(const QByteArray &bytes, const QString &path);

// The flags of the header's first byte, for writers of test files.
enum Flags : quint8 {
    ShortY = 0x01,    // TSPREC: 16-bit integer Y
    Multifile = 0x04, // TMULTI
    RandomZ = 0x08,   // TRANDM
    OrderedZ = 0x10,  // TORDRD
    AxisLabels = 0x20, // TALABS
    XyPerSubfile = 0x40, // TXYXYS
    CommonX = 0x80,   // TXVALS
};

} // namespace Instruments::Spc
