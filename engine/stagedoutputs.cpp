// SPDX-License-Identifier: BSD-3-Clause
#include "engine/stagedoutputs.h"

#include "engine/csv.h"
#include "engine/interrupt.h"

#include "data/datafile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcOutputs, "chemtk.outputs", QtInfoMsg)

namespace {

const QString StagingPrefix = QStringLiteral(".chemtk-");
constexpr qint64 CopyBlock = qint64(4) << 20;

QString systemError(int number = errno)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool exists(const QString &path)
{
    struct stat info;
    return ::lstat(encoded(path).constData(), &info) == 0;
}

// The journal of a commit, in each staging folder: what is to be moved where
// and deleted, written and synced before the first rename, so that a commit
// that a kill cuts short is completed by the next process that looks.
const QString JournalName = QStringLiteral("commit");

// The process that made a staging folder: ".chemtk-PID-XXXXXX", or
// ".chemtk-mpi-PID" as chemtk-mpi named its folders before; 0 when the name
// says none.
qint64 stagingOwner(const QString &folder)
{
    QString rest = folder.mid(StagingPrefix.size());
    if (rest.startsWith(QLatin1String("mpi-")))
        rest = rest.mid(4);
    bool ok = false;
    const qint64 pid = rest.section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

// Completes the commit journalled in folder: moves what is still staged
// over its target, in the journal's order (data files before the metadata
// files that describe them), and deletes what it lists for deletion.
void rollForward(const QString &folder)
{
    QFile journal(folder + QLatin1Char('/') + JournalName);
    if (!journal.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> lines = journal.readAll().split('\n');
    // A journal is complete when its last line says so; one cut short by a
    // kill while it was written was never acted on.
    if (lines.size() < 2 || lines.at(lines.size() - 2) != "end")
        return;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() == 3 && fields.at(0) == "move") {
            const QByteArray staged = encoded(folder + QLatin1Char('/')
                                              + QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(1))));
            const QByteArray target = QByteArray::fromPercentEncoding(fields.at(2));
            if (exists(QFile::decodeName(staged)))
                ::rename(staged.constData(), target.constData());
        } else if (fields.size() == 2 && fields.at(0) == "delete") {
            ::unlink(QByteArray::fromPercentEncoding(fields.at(1)).constData());
        }
    }
}

// Folders of processes that died while staging: named after their process,
// which no longer runs. A commit they journalled is completed first.
void removeDeadStagings(const QString &directory)
{
    const QStringList folders = QDir(directory).entryList(
        {StagingPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &folder : folders) {
        const qint64 pid = stagingOwner(folder);
        if (pid == 0 || pid == QCoreApplication::applicationPid())
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        const QString path = directory + QLatin1Char('/') + folder;
        qCDebug(lcOutputs) << "completing and removing" << folder << "of a process that ended";
        rollForward(path);
        QDir(path).removeRecursively();
    }
}

// Data files before the metadata files that point at them.
bool isMetadataFile(const QString &path)
{
    return path.endsWith(QLatin1String(".qvi"));
}

// A test's stand-in for a kill in the middle of a commit: with
// CHEMTK_FAULT_AFTER_MOVES=N the process ends abruptly after N moves of a
// commit of more than N; with "all", after the last move of its first
// commit, before anything is cleared away.
constexpr int AfterAllMoves = std::numeric_limits<int>::max();
int faultAfterMoves()
{
    const QByteArray value = qgetenv("CHEMTK_FAULT_AFTER_MOVES");
    if (value == "all")
        return AfterAllMoves;
    bool ok = false;
    const int moves = value.toInt(&ok);
    return ok ? moves : -1;
}

} // namespace

OutputFile::OutputFile(const QString &path, const QString &shownName) : m_shownName(shownName)
{
    qCDebug(lcOutputs) << "writing" << shownName;
    m_descriptor =
        ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_descriptor < 0)
        fail(shownName, systemError());
}

OutputFile::~OutputFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void OutputFile::write(const char *data, qint64 size)
{
    Interrupt::check();
    while (size > 0) {
        const ssize_t written =
            ::write(m_descriptor, data, size_t(std::min<qint64>(size, qint64(1) << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(m_shownName, systemError());
        }
        data += written;
        size -= written;
    }
}

void OutputFile::close()
{
    // The writing to the disk starts now; StagedOutputs::commit() waits for
    // it (and reports what fails then) before anything is put in place, so
    // the files of a command go to the disk together.
    ::sync_file_range(m_descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    const int result = ::close(m_descriptor);
    m_descriptor = -1;
    if (result != 0)
        fail(m_shownName, systemError());
}

void OutputFile::fail(const QString &shownName, const QString &reason)
{
    throw InputError(
        QStringLiteral("%1: cannot write it (%2)").arg(shownName, reason).toStdString());
}

void copyFile(const QString &from, const QString &to, const QString &shownName)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        OutputFile::fail(shownName,
                         QStringLiteral("cannot read %1: %2").arg(from, source.errorString()));
    OutputFile target(to, shownName);
    QByteArray block;
    for (;;) {
        block = source.read(CopyBlock);
        if (block.isEmpty())
            break;
        target.write(block);
    }
    if (source.error() != QFileDevice::NoError)
        OutputFile::fail(shownName,
                         QStringLiteral("cannot read %1: %2").arg(from, source.errorString()));
    target.close();
}

StagedOutputs::~StagedOutputs()
{
    if (m_committed)
        return;
    for (const auto &folder : qAsConst(m_folders))
        QDir(folder.second).removeRecursively();
    // Innermost first; a folder that holds anything else stays.
    for (auto it = m_createdDirectories.crbegin(); it != m_createdDirectories.crend(); ++it)
        QDir().rmdir(*it);
}

QString StagedOutputs::resolved(const QString &path)
{
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    for (;;) {
        const QFileInfo info(current);
        if (info.exists()) {
            const QString canonical = info.canonicalFilePath();
            return rest.isEmpty() ? canonical
                                  : QDir::cleanPath(canonical + QLatin1Char('/') + rest);
        }
        const QString parent = info.path();
        if (parent == current || parent.isEmpty())
            return QDir::cleanPath(current +
                                   (rest.isEmpty() ? QString() : QLatin1Char('/') + rest));
        rest = rest.isEmpty() ? info.fileName() : info.fileName() + QLatin1Char('/') + rest;
        current = parent;
    }
}

QStringList StagedOutputs::sameFiles(const QString &path)
{
    if (path.endsWith(QLatin1String(".qvi")))
        return {path, DataFile::dataFileNameFor(path)};
    if (path.endsWith(QLatin1String(".qvd"))) {
        const QFileInfo info(path);
        return {path, info.absolutePath() + QLatin1Char('/') + info.completeBaseName() +
                          QLatin1String(".qvi")};
    }
    return {path};
}

bool StagedOutputs::isSameFile(const QString &a, const QString &b)
{
    struct stat first, second;
    if (::stat(encoded(a).constData(), &first) == 0 && ::stat(encoded(b).constData(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return resolved(a) == resolved(b);
}

void StagedOutputs::addInput(const QString &path)
{
    m_inputs += sameFiles(path);
}

void StagedOutputs::check(const QString &target) const
{
    const QStringList written =
        target.endsWith(QLatin1String(".qvi")) ? sameFiles(target) : QStringList{target};
    for (const QString &file : written) {
        for (const QString &input : m_inputs) {
            if (isSameFile(file, input))
                throw InputError(
                    QStringLiteral("%1: this would overwrite the input %2; choose another output")
                        .arg(target, input)
                        .toStdString());
        }
        for (const Staged &staged : m_staged) {
            if (isSameFile(file, staged.target))
                throw InputError(
                    QStringLiteral("%1: named as an output twice").arg(target).toStdString());
        }
        const QFileInfo info(file);
        if (info.isDir())
            throw InputError(QStringLiteral("%1: is a folder, not a file").arg(file).toStdString());
        // The nearest part of the path that exists must be a folder.
        QFileInfo parent(info.absolutePath());
        while (!parent.exists() && parent.absoluteFilePath() != parent.absolutePath())
            parent = QFileInfo(parent.absolutePath());
        if (parent.exists() && !parent.isDir())
            throw InputError(
                QStringLiteral("%1: is a file, not a folder").arg(parent.filePath()).toStdString());
    }
}

QString StagedOutputs::stage(const QString &target)
{
    check(target);
    const QFileInfo info(target);
    const QString folder = stagingFolder(info.absolutePath());
    const QString file = folder + QLatin1Char('/') + info.fileName();
    m_staged.append({info.absoluteFilePath(), file});
    if (target.endsWith(QLatin1String(".qvi")))
        m_staged.append({DataFile::dataFileNameFor(target), DataFile::dataFileNameFor(file)});
    return file;
}

void StagedOutputs::removeAtCommit(const QString &target)
{
    m_removals.append(QFileInfo(target).absoluteFilePath());
}

QString StagedOutputs::stagingFolder(const QString &directory)
{
    for (const auto &folder : qAsConst(m_folders)) {
        if (folder.first == directory)
            return folder.second;
    }
    if (!QFileInfo(directory).isDir()) {
        QStringList missing;
        for (QFileInfo part(directory); !part.exists(); part = QFileInfo(part.absolutePath())) {
            missing.prepend(part.absoluteFilePath());
            if (part.absoluteFilePath() == part.absolutePath())
                break;
        }
        if (!QDir().mkpath(directory))
            OutputFile::fail(directory, QStringLiteral("cannot create the folder"));
        m_createdDirectories += missing;
    }
    removeDeadStagings(directory);
    QTemporaryDir staging(directory + QLatin1Char('/') + StagingPrefix +
                          QString::number(QCoreApplication::applicationPid()) +
                          QStringLiteral("-XXXXXX"));
    if (!staging.isValid())
        OutputFile::fail(directory, staging.errorString());
    staging.setAutoRemove(false);
    m_folders.append({directory, staging.path()});
    return staging.path();
}

void StagedOutputs::commit()
{
    struct Done
    {
        QString target;
        QString previous; // a second name of the file it replaced; empty: none
        bool existed;
    };
    QVector<Done> done;
    int backups = 0;
    auto keepPrevious = [&](const QString &target, const QString &folder) {
        if (!exists(target))
            return QString();
        const QString previous = folder + QStringLiteral("/.previous-%1").arg(++backups);
        // A hard link: the old file stays in place until the rename replaces
        // it, and can be put back if a later step fails.
        return ::link(encoded(target).constData(), encoded(previous).constData()) == 0 ? previous
                                                                                       : QString();
    };
    auto rollBackDone = [&] {
        for (auto it = done.crbegin(); it != done.crend(); ++it) {
            if (!it->previous.isEmpty())
                ::rename(encoded(it->previous).constData(), encoded(it->target).constData());
            else if (!it->existed)
                ::unlink(encoded(it->target).constData());
        }
    };

    // Every staged file complete on the disk first. Space a file system only
    // allocates when it writes back (and quota errors) show here.
    for (const Staged &staged : qAsConst(m_staged)) {
        const int descriptor = ::open(encoded(staged.file).constData(), O_RDONLY | O_CLOEXEC);
        const bool synced = descriptor >= 0 && ::fdatasync(descriptor) == 0;
        const int error = errno;
        if (descriptor >= 0)
            ::close(descriptor);
        if (!synced)
            OutputFile::fail(staged.target, systemError(error));
    }

    // The order of the moves: every data file before any metadata file, so
    // that a metadata file never stands beside a data file older than the
    // one it was written with; the journal lets the next process finish
    // what a kill interrupts.
    QVector<Staged> moves;
    for (const Staged &staged : qAsConst(m_staged)) {
        if (!isMetadataFile(staged.target))
            moves.append(staged);
    }
    for (const Staged &staged : qAsConst(m_staged)) {
        if (isMetadataFile(staged.target))
            moves.append(staged);
    }
    writeJournals(moves);

    const int fault = faultAfterMoves();
    int moved = 0;
    for (const Staged &staged : qAsConst(moves)) {
        if (moved++ == fault)
            ::_exit(137);
        const QString folder = QFileInfo(staged.file).path();
        const bool existed = exists(staged.target);
        if (existed) // keep the permissions the user gave the file
            QFile::setPermissions(staged.file, QFileInfo(staged.target).permissions());
        const QString previous = keepPrevious(staged.target, folder);
        if (::rename(encoded(staged.file).constData(), encoded(staged.target).constData()) != 0) {
            const int error = errno;
            ::unlink(encoded(previous).constData());
            rollBackDone();
            OutputFile::fail(staged.target, systemError(error));
        }
        done.append({staged.target, previous, existed});
    }
    if (fault == AfterAllMoves)
        ::_exit(137);
    for (const QString &removal : qAsConst(m_removals)) {
        if (!exists(removal))
            continue;
        QString folder;
        for (const auto &candidate : qAsConst(m_folders)) {
            if (candidate.first == QFileInfo(removal).absolutePath())
                folder = candidate.second;
        }
        const QString previous = folder.isEmpty() ? QString() : keepPrevious(removal, folder);
        if (::unlink(encoded(removal).constData()) != 0) {
            const int error = errno;
            rollBackDone();
            throw InputError(QStringLiteral("%1: cannot delete this file of an earlier run (%2)")
                                 .arg(removal, systemError(error))
                                 .toStdString());
        }
        done.append({removal, previous, true});
    }
    m_committed = true;
    // Done: nothing is left for a later process to complete.
    for (const auto &folder : qAsConst(m_folders))
        ::unlink(encoded(folder.second + QLatin1Char('/') + JournalName).constData());

    // The renames themselves reach the disk with their folders.
    for (const auto &folder : qAsConst(m_folders)) {
        const int descriptor =
            ::open(encoded(folder.first).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0) {
            ::fsync(descriptor);
            ::close(descriptor);
        }
        QDir(folder.second).removeRecursively();
    }
}

void StagedOutputs::writeJournals(const QVector<Staged> &moves)
{
    for (const auto &folder : qAsConst(m_folders)) {
        QByteArray text;
        for (const Staged &staged : moves) {
            if (QFileInfo(staged.file).path() != folder.second)
                continue;
            text += "move\t" + QFileInfo(staged.file).fileName().toUtf8().toPercentEncoding() + '\t'
                    + encoded(staged.target).toPercentEncoding() + '\n';
        }
        for (const QString &removal : qAsConst(m_removals)) {
            if (QFileInfo(removal).absolutePath() == folder.first)
                text += "delete\t" + encoded(removal).toPercentEncoding() + '\n';
        }
        text += "end\n";
        const QString path = folder.second + QLatin1Char('/') + JournalName;
        const int descriptor = ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool written = descriptor >= 0 && ::write(descriptor, text.constData(), size_t(text.size())) == text.size()
                       && ::fsync(descriptor) == 0;
        const int error = errno;
        if (descriptor >= 0)
            written = ::close(descriptor) == 0 && written;
        if (!written)
            OutputFile::fail(path, systemError(error));
        const int directory = ::open(encoded(folder.second).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
    }
}

void StagedOutputs::recover(const QString &directory)
{
    if (QFileInfo(directory).isDir())
        removeDeadStagings(QFileInfo(directory).absoluteFilePath());
}
