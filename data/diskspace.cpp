// SPDX-License-Identifier: BSD-3-Clause
#include "data/diskspace.h"

#include <QFile>
#include <QFileInfo>

#include <sys/statvfs.h>

namespace DiskSpace {

namespace {

// Less room than this is none: a metadata file, a lock or a journal does
// not fit, whatever the system says it has left.
constexpr unsigned long long Little = 64 * 1024;

} // namespace

bool isFull(const QString &path)
{
    QFileInfo at(path);
    while (!at.exists() && at.absoluteFilePath() != at.absolutePath())
        at = QFileInfo(at.absolutePath());
    struct statvfs space;
    if (::statvfs(QFile::encodeName(at.absoluteFilePath()).constData(), &space) != 0)
        return false;
    const unsigned long long free = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
    // No blocks or no inodes left for an unprivileged writer.
    return free < Little || (space.f_files > 0 && space.f_favail == 0);
}

QString explain(const QString &path, const QString &reason)
{
    return isFull(path) ? QStringLiteral("the disk (or your quota) is full") : reason;
}

} // namespace DiskSpace
