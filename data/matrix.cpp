// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrix.h"

#include <QFile>

#include <algorithm>
#include <stdexcept>

Matrix::Matrix(const QString &fileName, int mode)
    : QSharedPointer<DataFile>(new DataFile(fileName, mode))
{
}

void Matrix::removeFiles()
{
    if (isNull())
        return;
    const QString dataFileName = data()->dataFileName();
    const QString metadataFileName = data()->metadataFileName();
    // Other handles (an operation still holding the dataset) would otherwise
    // write the metadata file back when the last of them goes.
    data()->discard();
    reset();
    QFile::remove(dataFileName);
    QFile::remove(metadataFileName);
}

void mergeHeader(const Matrix &target, const Matrix &source)
{
    QMap<QString, QVariant> merged = source->header();
    const QMap<QString, QVariant> &own = target->header();
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        merged.insert(it.key(), it.value());
    target->header() = merged;
}

void carryIntensities(const Matrix &target, const Matrix &source)
{
    const quint64 n = source->samples(), d = source->wavelengths();
    const bool shared = target->linkDataFrom(*source);
    target->setWavelengths(d);
    target->setSamples(n);
    if (shared)
        return;
    if (d > 0) {
        const float *from = source->calibration();
        float *to = target->calibration();
        if (!from || !to)
            throw std::runtime_error("The calibration of the spectra can not be mapped.");
        std::copy(from, from + d, to);
    }
    // Copied by the system where it can (in the kernel, or by sharing blocks).
    if (n > 0 && d > 0 && !target->copyRowsFrom(*source, 0, n))
        throw std::runtime_error(QStringLiteral("The spectra of %1 can not be copied: it holds fewer than %2.")
                                     .arg(source->dataFileName())
                                     .arg(n)
                                     .toStdString());
    // To the disk while the caller goes on; the cache waits for it at the end.
    target->startWriteback();
}
