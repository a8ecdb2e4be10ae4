// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/csvreader.h"

#include "data/matrix.h"

#include <QString>
#include <QStringList>

// Spectra from the files instruments write (JCAMP-DX .jdx/.dx/.jcm, SPC
// .spc): one file, several, a glob or a folder of them make one dataset, a
// row per spectrum, with a "file" column naming its file (and "block" or
// "subfile" where a file holds several) and the files' labels as metadata.
// Every spectrum must be on the first one's x axis.
namespace Engine::InstrumentFiles {

// Whether path names such files: one of those extensions, a folder, or a
// name with a wildcard (* ? [); a folder named .csv or .qvi is not.
bool names(const QString &path);
// The files path names, in name order; InputError when there are none.
QStringList expand(const QString &path);
// Writes the dataset of files at qviPath (a staged pair); messages name
// shownName, the dataset asked for, and the files. InputError for a file
// that is not of its format (naming the line or offset), for spectra on
// other axes than the first's (naming the first such file), and for missing
// values unless reading says to drop them.
// Returns what is to be said of them (blocks without a spectrum, spectra
// left out or resampled), as the dataset's header keeps it too.
QStringList import(const QStringList &files, const QString &qviPath, const QString &shownName,
                   const Csv::ReadOptions &reading);
// The dataset of what path names, imported into importDirectory once for
// each set of files as they are (path, size, time).
Matrix open(const QString &path, const QString &importDirectory, const Csv::ReadOptions &reading);

} // namespace Engine::InstrumentFiles
