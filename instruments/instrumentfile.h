// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <stdexcept>
#include <vector>

// What the files instruments write hold, as their readers give it: spectra,
// each on its own x axis (ascending), with the file's descriptive labels.
// The readers know the formats only; making one dataset of the spectra of
// several files is the engine's.
namespace Instruments {

struct Spectrum
{
    std::vector<double> x; // ascending
    std::vector<double> y; // NaN where the file has no value
    // The labels that describe the spectrum (a JCAMP-DX file's TITLE,
    // DATE, ORIGIN ...; an SPC file's memo, source, log ...), in file order.
    QVector<QPair<QString, QString>> labels;
    // Where the first missing value is ("line 12", "offset 1024"), or empty.
    QString firstMissing;
};

struct File
{
    QString xUnit;  // as datasets name it: "nm", "cm-1", "µm"; else what the file says
    bool knownXUnit = false; // whether xUnit is one of those three
    QString yUnit;  // what the file says the intensities are ("ABSORBANCE")
    // What the parts of a file that holds several spectra are called:
    // "block" (JCAMP-DX) or "subfile" (SPC).
    QString part;
    std::vector<Spectrum> spectra;
    // What was read past, to be said ("block 2 (a structure) holds no
    // spectrum").
    QStringList notes;
};

// A file that is not of the format, or damaged; what() names the file and
// the line (JCAMP-DX) or byte offset (SPC).
class FormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The most points one spectrum may have (4 Mi, more than any spectrometer
// writes), and one file all told: a declared count or a repeat beyond them is
// a damaged file, not a spectrum, and is refused before anything is
// allocated for it.
constexpr quint64 MaxPoints = quint64(1) << 22;
constexpr quint64 MaxFilePoints = quint64(1) << 24;

} // namespace Instruments
