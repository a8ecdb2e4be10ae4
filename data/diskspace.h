// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

// What a failed write means to the user when the system's own words do not
// say it: a file system with no room left (a full disk, or a full quota)
// shows as "Unknown error" or a failed lock in Qt's classes, whose errno is
// gone by the time they report.
namespace DiskSpace {

// Whether the file system that holds path (or, when path does not exist,
// the nearest folder above it that does) has no room left for this user.
bool isFull(const QString &path);

// reason, or "the disk (or your quota) is full" when the file system of path
// is full: the cause of a write that failed there.
QString explain(const QString &path, const QString &reason);

} // namespace DiskSpace
