// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/datafile.h"

#include <QMetaType>
#include <QSharedPointer>

// A dataset handle: a shared pointer to the DataFile that holds the spectra.
//
// Copies share the dataset; there is no copy-on-write, so a write through one
// handle is seen through all. The last handle's release destroys the DataFile,
// which saves its metadata; the files stay on disk. A default-constructed
// handle is null and every data operation needs a non-null one.
class Matrix : public QSharedPointer<DataFile>
{
public:
    Matrix() = default;
    // Opens or creates the file pair; throws as DataFile does.
    Matrix(const QString &fileName, int mode);

    // Drops this reference and deletes both files from the disk, even if other
    // handles still refer to the dataset. Does nothing on a null handle.
    void removeFiles();
};

// target's header becomes source's header with every entry that target
// already had written over it.
void mergeHeader(const Matrix &target, const Matrix &source);

// Makes target (new and empty) hold source's counts, calibration and
// intensities: a second name of source's data file where the system allows
// (DataFile::linkDataFrom), else a copy, by the system where it can, already
// on its way to the disk. Throws std::runtime_error when source holds fewer
// spectra than its counts say or a calibration cannot be mapped.
void carryIntensities(const Matrix &target, const Matrix &source);

Q_DECLARE_METATYPE(Matrix)
