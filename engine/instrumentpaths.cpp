// SPDX-License-Identifier: BSD-3-Clause
// Which paths name instrument files, and the files they name: apart from the
// reading, so that what checks a recipe's files needs no more than this.
#include "engine/instrumentfiles.h"

#include "engine/inputerror.h"

#include <QDir>
#include <QFileInfo>

namespace Engine::InstrumentFiles {

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw InputError(message.toStdString());
}

const QStringList &patterns()
{
    static const QStringList all{QStringLiteral("*.jdx"), QStringLiteral("*.dx"), QStringLiteral("*.jcm"),
                                 QStringLiteral("*.spc")};
    return all;
}

bool isInstrumentFile(const QString &name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    return suffix == QLatin1String("jdx") || suffix == QLatin1String("dx") || suffix == QLatin1String("jcm")
           || suffix == QLatin1String("spc");
}

bool hasWildcard(const QString &text)
{
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?')) || text.contains(QLatin1Char('['));
}

} // namespace

bool names(const QString &path)
{
    // A folder named as a CSV or a dataset is a file gone wrong, refused as
    // such by the reader of those, not a folder of instrument files.
    const bool datasetName = path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)
                             || path.endsWith(QLatin1String(".qvi"));
    return isInstrumentFile(path) || (QFileInfo(path).isDir() && !datasetName)
           || hasWildcard(QFileInfo(path).fileName());
}

QStringList expand(const QString &path)
{
    const QFileInfo info(path);
    QStringList files;
    if (hasWildcard(info.path()))
        fail(QStringLiteral("%1: a wildcard may stand in the file's name only, not in its folders").arg(path));
    if (info.isDir()) {
        const QDir folder(path);
        for (const QString &name : folder.entryList(patterns(), QDir::Files, QDir::Name))
            files << folder.filePath(name);
        if (files.isEmpty())
            fail(QStringLiteral("%1: a folder with no JCAMP-DX or SPC file in it (.jdx, .dx, .jcm, .spc)").arg(path));
        return files;
    }
    if (hasWildcard(info.fileName())) {
        const QDir folder = info.dir();
        for (const QString &name : folder.entryList({info.fileName()}, QDir::Files, QDir::Name)) {
            if (!isInstrumentFile(name))
                fail(QStringLiteral("%1: %2 matches, but several files are read as JCAMP-DX or SPC files "
                                    "(.jdx, .dx, .jcm, .spc) only")
                         .arg(path, name));
            files << folder.filePath(name);
        }
        if (files.isEmpty())
            fail(QStringLiteral("%1: no file matches").arg(path));
        return files;
    }
    if (!info.exists())
        fail(QStringLiteral("%1: no such file").arg(path));
    return {path};
}

} // namespace Engine::InstrumentFiles
