// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrix.h"

#include <QFile>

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
