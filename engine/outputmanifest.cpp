// SPDX-License-Identifier: BSD-3-Clause
#include "engine/outputmanifest.h"

#include "engine/stagedoutputs.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The manifest lives in the output folder under this name. Its entries are keyed by paths relative
// to that folder.
const QString ManifestName = QStringLiteral(".chemtk-outputs.json");
// Part of every source: outputs written by another version of their writers
// are written again.
const QByteArray WriterVersion = "chemtk-outputs-2";

// Names a target relative to directory. For example, with directory /out and target
// /out/sub/a.csv, the name is "sub/a.csv". A relative target is first resolved against the working
// directory.
QString nameIn(const QString &directory, const QString &target)
{
    return QDir(directory).relativeFilePath(QFileInfo(target).absoluteFilePath());
}

} // namespace

// A missing or unreadable manifest leaves no entries. JSON that does not parse gives an empty
// object and so no entries either. In both cases every output counts as stale.
OutputManifest::OutputManifest(const QString &directory)
    : m_directory(QFileInfo(directory).absoluteFilePath())
{
    QFile file(QDir(m_directory).filePath(ManifestName));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject files = QJsonDocument::fromJson(file.readAll()).object().value("files").toObject();
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QJsonObject fields = it.value().toObject();
        Entry entry;
        // A missing size reads as -1, which no existing file has, so that entry can never be
        // current.
        entry.size = qint64(fields.value("size").toDouble(-1));
        entry.modified = qint64(fields.value("mtime").toDouble());
        entry.source = fields.value("source").toString().toLatin1();
        m_entries.insert(it.key(), entry);
    }
}

// Current only when the recorded source matches and the file in place still has the recorded size
// and modification time, to the millisecond. Any edit or replacement after the last run makes the
// file stale.
bool OutputManifest::isCurrent(const QString &target, const QByteArray &source) const
{
    const auto it = m_entries.constFind(nameIn(m_directory, target));
    if (it == m_entries.cend() || it->source != source)
        return false;
    const QFileInfo info(target);
    return info.exists() && info.size() == it->size && info.lastModified().toMSecsSinceEpoch() == it->modified;
}

void OutputManifest::record(const QString &target, const QString &file, const QByteArray &source)
{
    const QFileInfo info(file);
    // The key is the target's name, but the size and time are the staged file's. They stay valid
    // because the staged file is moved into place rather than copied.
    m_entries.insert(nameIn(m_directory, target),
                     Entry{info.size(), info.lastModified().toMSecsSinceEpoch(), source});
    m_changed = true;
}

void OutputManifest::forget(const QString &target)
{
    // The manifest is marked changed only if an entry was actually removed. An earlier change is
    // kept either way.
    m_changed = m_entries.remove(nameIn(m_directory, target)) > 0 || m_changed;
}

void OutputManifest::stage(StagedOutputs &outputs) const
{
    // A run that recorded and removed nothing leaves the manifest file untouched.
    if (!m_changed)
        return;
    QJsonObject files;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        files.insert(it.key(), QJsonObject{{"size", double(it->size)},
                                           {"mtime", double(it->modified)},
                                           {"source", QString::fromLatin1(it->source)}});
    }
    const QString target = QDir(m_directory).filePath(ManifestName);
    OutputFile out(outputs.stage(target), target);
    out.write(QJsonDocument(QJsonObject{{"files", files}}).toJson());
    out.close();
}

// Returns the hex SHA-1 of the writer version, what, and the absolute path, size and modification
// time of each dataset's metadata file and data file. These are taken in the given order, so
// reordering the datasets changes the source.
QByteArray OutputManifest::sourceOf(const QVector<Matrix> &datasets, const QString &what)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(WriterVersion);
    hash.addData(what.toUtf8());
    for (const Matrix &dataset : datasets) {
        for (const QString &name : {dataset->metadataFileName(), dataset->dataFileName()}) {
            const QFileInfo info(name);
            hash.addData(QStringLiteral("|%1|%2|%3")
                             .arg(info.absoluteFilePath())
                             .arg(info.size())
                             .arg(info.lastModified().toMSecsSinceEpoch())
                             .toUtf8());
        }
    }
    return hash.result().toHex();
}
