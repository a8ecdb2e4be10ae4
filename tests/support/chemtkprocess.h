// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <csignal>
#include <sys/types.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Running the built chemtk as a person would, from the host tests.

struct ChemtkResult
{
    int code = -1; // -2: it crashed; -1: it did not finish in time
    QString out;
    QString err;
};

// The environment of a run: settings and the default cache of its own under
// home, nothing of the user who runs the tests.
inline QProcessEnvironment chemtkEnvironment(const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", home + "/.config");
    environment.insert("XDG_CACHE_HOME", home + "/.cache");
    // The test programs unwind fully on every allocation for their leak
    // reports; for chemtk, whose leaks are found as well without it, that
    // would only make every run several times slower.
    environment.insert("ASAN_OPTIONS", "detect_leaks=1");
    return environment;
}

// Sends signal to the process when it still runs. A finished QProcess
// reports process id 0, and kill(0, ...) would signal the whole process
// group: the test, and the ctest that runs it.
inline bool signalProcess(const QProcess &process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

// extra: variables set beside the usual ones.
inline ChemtkResult runChemtk(const QStringList &arguments, const QString &home,
                              int timeout = 120000, const QProcessEnvironment &extra = {})
{
    QProcess process;
    QProcessEnvironment environment = chemtkEnvironment(home);
    for (const QString &key : extra.keys())
        environment.insert(key, extra.value(key));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(CHEMTK_BINARY), arguments);
    process.closeWriteChannel(); // no terminal to answer on
    ChemtkResult result;
    if (!process.waitForFinished(timeout)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

inline QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// The lines of a CSV written by chemtk, each split at its commas (its
// values have none).
inline QList<QByteArrayList> csvRows(const QString &path)
{
    QList<QByteArrayList> rows;
    for (const QByteArray &line : fileBytes(path).split('\n')) {
        if (!line.isEmpty())
            rows.append(line.split(','));
    }
    return rows;
}

inline QJsonObject readJsonFile(const QString &path)
{
    return QJsonDocument::fromJson(fileBytes(path)).object();
}
