// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// A file written in full or reported: every write, the flush to the disk and
// the close are checked, and a failure is an InputError that names the file
// the user asked for (shownName), not the temporary one written. Writes stop
// with Interrupt::Interrupted when the command is interrupted.
class OutputFile
{
public:
    OutputFile(const QString &path, const QString &shownName);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const char *data, qint64 size);
    void write(const QByteArray &bytes) { write(bytes.constData(), bytes.size()); }
    // Syncs and closes; the file is complete only when this returned.
    void close();

    [[noreturn]] static void fail(const QString &shownName, const QString &reason);

private:
    int m_descriptor = -1;
    QString m_shownName;
};

// Copies a file through OutputFile.
void copyFile(const QString &from, const QString &to, const QString &shownName);

// The files a command writes, staged in a private folder beside each target
// and moved over their targets together once every one of them is complete.
// Until commit() no target changes, so a failure, a full disk, Ctrl-C or a
// kill leaves the user's folders as they were (a kill leaves a hidden
// ".chemtk-PID-*" folder, which a later command writing there deletes). An
// object destroyed without commit() deletes what it staged, and the folders it
// created for the targets when they stayed empty.
class StagedOutputs
{
public:
    StagedOutputs() = default;
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs &) = delete;
    StagedOutputs &operator=(const StagedOutputs &) = delete;

    // A file the command reads; no output may be it. A dataset's ".qvi" and
    // ".qvd" count as one.
    void addInput(const QString &path);
    // Throws InputError when target is an input, another output, or cannot be
    // a file; for use before a long computation as well.
    void check(const QString &target) const;
    // check(), then the path to write target's content to. A ".qvi" target
    // stages its ".qvd" with it, under the same base name beside it.
    QString stage(const QString &target);
    // target is deleted at commit, when it exists: a file of an earlier run
    // that this run does not write.
    void removeAtCommit(const QString &target);
    // Moves every staged file over its target and deletes what
    // removeAtCommit() named, all or nothing: when one step fails, the targets
    // done so far are put back as they were, and InputError is thrown. Data
    // files move before metadata files, and a journal written first lets
    // recover() complete a commit that a kill interrupts.
    void commit();

    // path made absolute with every symbolic link of the part that exists
    // resolved, so that two names of one file compare equal.
    static QString resolved(const QString &path);

    // Completes the commits that processes which died in the middle of one
    // left in directory (their staged files are moved into place as their
    // journal says), and removes the staging folders of dead processes.
    // Readers call it before they open files of a directory written this
    // way; a command staging into a directory does so by itself.
    static void recover(const QString &directory);

private:
    struct Staged
    {
        QString target;
        QString file;
    };

    QString stagingFolder(const QString &directory);
    void writeJournals(const QVector<Staged> &moves);
    static QStringList sameFiles(const QString &path);
    static bool isSameFile(const QString &a, const QString &b);

    QStringList m_inputs;
    QVector<Staged> m_staged;
    QStringList m_removals;
    QVector<QPair<QString, QString>> m_folders; // directory -> its staging folder
    QStringList m_createdDirectories;           // outermost first
    bool m_committed = false;
};
