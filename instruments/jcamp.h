// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "instruments/instrumentfile.h"

#include <QByteArray>
#include <QString>

// JCAMP-DX, the IUPAC exchange form of spectra (McDonald & Wilks 1988, and
// the JCAMP-DX 5.01/6.00 texts): labelled data records "##LABEL=value",
// labels compared as the standard says (case, spaces, '-', '/' and '_' do
// not count), "$$" starting a comment. A file holds one block (##TITLE= to
// ##END=) or several, side by side or within a LINK block, each block with
// data one spectrum:
// - ##XYDATA=(X++(Y..Y)): ordinates in any mixture of AFFN, PAC, SQZ, DIF
//   and DUP forms, DIF lines ending in a Y check value repeated at the start
//   of the next line; the abscissas are FIRSTX + i (LASTX - FIRSTX) /
//   (NPOINTS - 1), the X at the start of each line checked against them;
// - ##XYPOINTS= or ##PEAK TABLE=(XY..XY) (or XYW, XYM: the third value is
//   read past): x and y pairs;
// scaled by XFACTOR and YFACTOR. Descending axes are turned ascending.
// NTUPLES (2-D NMR, FIDs) and data in other forms are refused by name.
namespace Instruments::Jcamp {

// Every fault is a FormatError naming path and the line.
File read(const QByteArray &bytes, const QString &path);
// What the standard compares labels by: "Sample_Description" and "SAMPLE
// DESCRIPTION" are one label.
QString labelKey(const QString &label);

// How write() puts the ordinates: AFFN (numbers as they are, shortest text
// that reads back to the same float), or DIFDUP (the compact form: scaled
// to integers by a power-of-two YFACTOR that keeps every float, differences,
// runs; a spectrum whose values lie more than 2^29 apart, which no such
// factor keeps, is written in AFFN).
enum class Compression { Affn, DifDup };

struct Block
{
    QString title;
    QVector<QPair<QString, QString>> labels; // written as ##LABEL=value
    std::vector<float> x, y;                 // x ascending, evenly spaced or not
    QString xUnits, yUnits;                  // JCAMP-DX's words ("1/CM", "NANOMETERS")
};

// A file of one block per spectrum (a LINK block around them when there
// are several); evenly spaced x as ##XYDATA=(X++(Y..Y)), else ##XYPOINTS.
QByteArray write(const std::vector<Block> &blocks, const QString &title, Compression compression);

// The JCAMP-DX word for a dataset's unit ("nm" -> "NANOMETERS"), and back.
QString unitWord(const QString &unit);

} // namespace Instruments::Jcamp
