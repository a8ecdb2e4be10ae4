// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/inputerror.h"

#include "data/matrix.h"

#include <QString>
#include <QVariantMap>
#include <QStringList>
#include <QVector>

#include <functional>
#include <vector>

// Spectra as CSV (the rules are SpectraReader's): a header line, then one
// spectrum per line. A column whose header is a number is a wavelength (the
// header is its calibration value); every other column is a per-sample
// metadata column.
namespace Csv {

struct ReadOptions;

// Writes the dataset pair at qviPath (a staged file, see StagedOutputs) from
// the CSV; every line is checked before anything is written. Messages name the
// CSV or shownName, the file the user asked for. Throws InputError.
void importFile(const QString &csvPath, const QString &qviPath, const QString &shownName,
                const ReadOptions &options);

// Writes the metadata columns first, then (withSpectra) the wavelengths, each
// value the shortest text that reads back to the same float, to csvPath (a
// staged file); messages name shownName. Throws InputError.
void exportFile(const Matrix &dataset, const QString &csvPath, const QString &shownName, bool withSpectra = true);

// InputError naming path when it is there but is no regular file (a FIFO,
// a device, a folder, a socket): reading one would wait for ever or never
// end. Links to regular files pass.
void requireRegularFile(const QString &path);

// A dataset kept at path (in a cache's "imported" folder), made by make into
// a staged pair when it is missing or damaged; one process makes it at a
// time.
Matrix keptCopy(const QString &path, const std::function<void(const QString &staged)> &make);
// Opens a ".qvi" read-only, or imports a ".csv" into importDirectory (once:
// an unchanged CSV is not imported again, so its results stay cached).
Matrix openInput(const QString &path, const QString &importDirectory, const ReadOptions &options);

// Copies a dataset pair to qviFile, a staged file; messages name target.
// The header gets the members of extraHeader too; the cache's record of
// where a result came from is left out.
void copyDataset(const Matrix &dataset, const QString &qviFile, const QString &target,
                 const QVariantMap &extraHeader = {});

// data with its wavelength columns put in the order given (for each new
// column, the data's column), stored in importDirectory once for each data
// file and order. Used to line spectra up with a model's wavelengths.
Matrix reordered(const Matrix &data, const QVector<quint64> &order, const QString &importDirectory);

// The first rows of dataset (a model's first components), stored in
// importDirectory once for each dataset and count; dataset itself when it
// has no more rows than that.
Matrix firstRows(const Matrix &dataset, quint64 rows, const QString &importDirectory);

// The spectra of dataset whose metadata meet condition: "COLUMN=VALUE" or
// with !=, <, <=, > or >= (== reads as =). = and != compare numbers when both
// sides are numbers, else text; the others compare numbers, and a cell that
// is no number never meets them. Stored in importDirectory once for each
// dataset and condition. InputError naming shownName when the column is
// unknown or no spectrum is left.
Matrix selectRows(const Matrix &dataset, const QString &condition, const QString &shownName,
                  const QString &importDirectory);

// The rows kept (indices from 0, in order) of dataset, stored once for
// each dataset and how (a text that says which).
Matrix keepRows(const Matrix &dataset, const std::vector<quint64> &kept, const QString &how,
                const QString &importDirectory);
// dataset without the spectra of rows (numbers from 1), as a window's
// "leave out" records them. InputError naming shownName for a row beyond
// the dataset or when none is left.
Matrix leaveOut(const Matrix &dataset, const QVector<quint64> &rows, const QString &shownName,
                const QString &importDirectory);

// A dataset made from source by fill (given a new, empty dataset), stored in
// importDirectory/imported once for each source file and how (a text that
// says what fill does).
Matrix derived(const Matrix &source, const QString &how, const QString &importDirectory,
               const std::function<void(const Matrix &)> &fill);

} // namespace Csv
