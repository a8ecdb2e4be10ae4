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
    reset();
    QFile::remove(dataFileName);
    QFile::remove(metadataFileName);
}
