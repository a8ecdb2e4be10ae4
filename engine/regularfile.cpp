// SPDX-License-Identifier: BSD-3-Clause
#include "engine/csv.h"

#include <QFile>

#include <sys/stat.h>

namespace Csv {

// Throws InputError when the path names something other than a regular file. When stat itself
// fails, as for a missing path, the function returns without a word, so this check does not report
// a missing file.
void requireRegularFile(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode))
        return;
    // The first test that matches picks the wording. For example, a named pipe gives "<path>: it
    // is a FIFO, not a file: it can not be read".
    const char *kind = S_ISFIFO(info.st_mode)                           ? "a FIFO"
                       : S_ISDIR(info.st_mode)                          ? "a folder"
                       : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                       : S_ISSOCK(info.st_mode)                         ? "a socket"
                                                                        : "no regular file";
    throw InputError(QStringLiteral("%1: it is %2, not a file: it can not be read")
                         .arg(path, QLatin1String(kind))
                         .toStdString());
}

} // namespace Csv
