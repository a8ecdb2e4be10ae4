// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrixcache.h"

#include "data/diskspace.h"

#include "framework/memorybudget.h"
#include "framework/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcCache, "chemtk.cache", QtInfoMsg)

namespace {

const QString DirectoryKey = QStringLiteral("Cache/directory");
const QString MaxSizeKey = QStringLiteral("Cache/max_size");
const QString CachedKey = QStringLiteral("cached");
const QString OpKey = QStringLiteral("op");
const QString SourcesKey = QStringLiteral("sources");
const QString FileNameKey = QStringLiteral("filename");
const QString MtimeKey = QStringLiteral("mtime");
const QString SizeKey = QStringLiteral("size");
const QString GenerationKey = QStringLiteral("generation");
const QString LockSuffix = QStringLiteral(".lock");
// The index, the changes since it was written, and the lock under which
// both are written (hidden, so that no scan for results meets them).
const QString IndexName = QStringLiteral(".index");
const QString LogName = QStringLiteral(".index.log");
const QString IndexLockName = QStringLiteral(".index.lock");
const QString ImportedFolder = QStringLiteral("imported");
constexpr int IndexVersion = 1;
// The log is folded into the index once it is this long.
constexpr qint64 CompactLogBytes = qint64(256) << 10;
constexpr quint64 DefaultMaxSize = quint64(10) << 30;

constexpr int NameLength = 8;
// Letters 'A' to 'Y': the name alphabet has 25 letters.
constexpr int NameLetters = 25;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QVector<QString> sorted(QVector<QString> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

QVector<QString> namesOf(const QVector<CacheSource> &sources)
{
    QVector<QString> names;
    names.reserve(sources.size());
    for (const CacheSource &source : sources)
        names.append(source.fileName);
    return names;
}

// What an entry is looked up by: its key, and the names of its sources in
// order.
QString lookupKey(const QVariant &op, const QVector<QString> &sortedNames)
{
    QString key = op.type() == QVariant::String
                      ? QStringLiteral("s:") + op.toString()
                      : QStringLiteral("j:")
                            + QString::fromUtf8(QJsonDocument(QJsonArray{QJsonValue::fromVariant(op)})
                                                    .toJson(QJsonDocument::Compact));
    for (const QString &name : sortedNames)
        key += QLatin1Char('\n') + name;
    return key;
}

QString lookupKey(const CacheEntry &entry)
{
    return lookupKey(entry.op, sorted(namesOf(entry.sources)));
}

quint64 mixed(quint64 x)
{
    // splitmix64's finaliser: spreads the bits of a hash.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// What the index finds an entry by: a hash of its key and of its sources'
// names, in any order (a sum), so that thousands of entries are indexed
// without making a string of each. Equal hashes are compared in full.
quint64 keyHash(const QVariant &op, const QVector<QString> &names)
{
    quint64 hash = mixed(op.type() == QVariant::String ? qHash(op.toString()) : qHash(lookupKey(op, {})));
    for (const QString &name : names)
        hash += mixed(qHash(name) ^ 0x5bd1e995u);
    return hash;
}

quint64 keyHash(const CacheEntry &entry)
{
    return keyHash(entry.op, namesOf(entry.sources));
}

QVariantMap cachedMember(const QVariantList &sources, const QVariant &op)
{
    return {{SourcesKey, sources}, {OpKey, op}, {GenerationKey, MatrixCache::Generation}};
}

// A lock that only the death of its owner makes stale: a fill may run for
// hours, so the age of the lock file says nothing.
std::unique_ptr<QLockFile> newLock(const QString &fileName)
{
    auto lock = std::make_unique<QLockFile>(fileName);
    lock->setStaleLockTime(0);
    return lock;
}

// The last step of a store. The intensities reach the disk first, then the
// metadata that makes each pair an entry replaces the unfinished one in one
// rename. The documents are written (beside the unfinished ones) while the
// disk takes the intensities: large tables of metadata take about as long to
// write as the intensities to reach the disk.
void publish(const QVector<Matrix> &results, const QVector<QVariantMap> &cached)
{
    for (const Matrix &result : results)
        result->startWriteback();
    std::future<void> syncing = std::async(std::launch::async, [&results] {
        for (const Matrix &result : results)
            result->sync();
    });
    std::vector<std::unique_ptr<DataFile::PendingMetadata>> documents;
    try {
        for (int i = 0; i < results.size(); ++i) {
            results.at(i)->headerValue(CachedKey) = cached.at(i);
            documents.push_back(results.at(i)->writeMetadata());
        }
    } catch (...) {
        syncing.wait();
        throw;
    }
    syncing.get();
    for (int i = 0; i < results.size(); ++i)
        results.at(i)->commitMetadata(std::move(documents[size_t(i)]));
}

// Creates path, and the directory itself readable by its owner only: cached
// results are copies of the user's data.
void makePrivateDirectory(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists())
        return;
    QDir().mkpath(info.absolutePath());
    if (!QDir().mkdir(path))
        return; // reported when the first file cannot be created in it
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

qint64 fileSize(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_size) : 0;
}

qint64 pairSize(const QString &metadataFile)
{
    return fileSize(metadataFile) + fileSize(DataFile::dataFileNameFor(metadataFile));
}

// The names in a directory (no sorting, no file information: a cache of
// thousands of entries is listed in milliseconds).
std::unordered_set<std::string> namesIn(const QString &directory)
{
    std::unordered_set<std::string> names;
    DIR *handle = ::opendir(QFile::encodeName(directory).constData());
    if (!handle)
        return names;
    while (const dirent *entry = ::readdir(handle)) {
        if (entry->d_name[0] != '.')
            names.emplace(entry->d_name);
    }
    ::closedir(handle);
    return names;
}

bool listed(const std::unordered_set<std::string> &names, const QString &name)
{
    return names.count(QFile::encodeName(name).toStdString()) > 0;
}

// The datasets of the cache directories that this process holds (by
// absolute path of their metadata file): never evicted while a handle lives.
std::mutex inUseMutex;
QMultiHash<QString, QWeakPointer<DataFile>> inUse;

void noteInUse(const QString &path, const Matrix &dataset)
{
    std::lock_guard<std::mutex> lock(inUseMutex);
    // Handles let go of are forgotten on the way.
    for (auto it = inUse.find(path); it != inUse.end() && it.key() == path;)
        it = it->isNull() ? inUse.erase(it) : std::next(it);
    inUse.insert(path, dataset.toWeakRef());
}

bool isInUse(const QString &path)
{
    std::lock_guard<std::mutex> lock(inUseMutex);
    for (auto it = inUse.find(path); it != inUse.end() && it.key() == path; ++it) {
        if (!it->isNull())
            return true;
    }
    return false;
}

// An exclusive lock on a data file for its deletion: had only when no
// dataset holds the file (see DataFile); a file that is not there is had.
class DataFileHold
{
public:
    explicit DataFileHold(const QString &dataFile)
        : m_descriptor(::open(QFile::encodeName(dataFile).constData(), O_RDONLY | O_CLOEXEC))
    {
        m_exclusive = m_descriptor < 0 || ::flock(m_descriptor, LOCK_EX | LOCK_NB) == 0;
    }
    ~DataFileHold()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    DataFileHold(const DataFileHold &) = delete;
    DataFileHold &operator=(const DataFileHold &) = delete;
    bool exclusive() const { return m_exclusive; }

private:
    int m_descriptor;
    bool m_exclusive = false;
};

// The index lock of a cache directory, held while the index is written (a
// log is only appended to, without it: a line lost to a race is made good by
// the look at the directory when an index is read). Threads of one process
// share the lock file through a recursive mutex, so that a thread may take it
// again inside; not held when the directory cannot be written, or when it is
// busy and the caller does not wait.
class IndexLock
{
public:
    IndexLock(const QString &directory, bool wait)
    {
        {
            static std::mutex registryMutex;
            static std::map<QString, std::shared_ptr<Shared>> registry;
            std::lock_guard<std::mutex> lock(registryMutex);
            std::shared_ptr<Shared> &shared = registry[directory];
            if (!shared)
                shared = std::make_shared<Shared>();
            m_shared = shared;
        }
        if (wait)
            m_shared->mutex.lock();
        else if (!m_shared->mutex.try_lock())
            return;
        m_locked = true;
        if (m_shared->depth++ == 0) {
            m_shared->file = std::make_unique<QLockFile>(directory + QLatin1Char('/') + IndexLockName);
            m_shared->file->setStaleLockTime(0);
            if (!m_shared->file->tryLock(wait ? 60000 : 0)) {
                qCDebug(lcCache) << "Cannot take the index lock of" << directory;
                m_shared->file.reset();
            }
        }
        m_held = m_shared->file != nullptr;
    }
    ~IndexLock()
    {
        if (!m_locked)
            return;
        if (--m_shared->depth == 0)
            m_shared->file.reset();
        m_shared->mutex.unlock();
    }
    IndexLock(const IndexLock &) = delete;
    IndexLock &operator=(const IndexLock &) = delete;
    bool held() const { return m_held; }

private:
    struct Shared
    {
        std::recursive_mutex mutex;
        std::unique_ptr<QLockFile> file;
        int depth = 0;
    };
    std::shared_ptr<Shared> m_shared;
    bool m_locked = false;
    bool m_held = false;
};

QJsonObject entryToJson(const CacheEntry &entry)
{
    QJsonArray sources;
    for (const CacheSource &source : entry.sources)
        sources.append(QJsonArray{source.fileName, double(source.modified.toMSecsSinceEpoch()), double(source.size)});
    return {{"file", entry.fileName},
            {"op", QJsonValue::fromVariant(entry.op)},
            {"generation", entry.generation},
            {"bytes", double(entry.bytes)},
            {"used", double(entry.used)},
            {"sources", sources}};
}

bool entryFromJson(const QJsonObject &object, CacheEntry *entry)
{
    entry->fileName = object.value("file").toString();
    entry->op = object.value("op").toVariant();
    entry->generation = object.value("generation").toInt();
    entry->bytes = qint64(object.value("bytes").toDouble());
    entry->used = qint64(object.value("used").toDouble());
    entry->sources.clear();
    for (const QJsonValue &value : object.value("sources").toArray()) {
        const QJsonArray source = value.toArray();
        entry->sources.append({source.at(0).toString(), QDateTime::fromMSecsSinceEpoch(qint64(source.at(1).toDouble()), Qt::UTC),
                               qint64(source.at(2).toDouble())});
    }
    return !entry->fileName.isEmpty() && !entry->fileName.contains(QLatin1Char('/')) && !entry->sources.isEmpty();
}

// The entry a result's own "cached" record describes; false when it has
// none (an unfinished result, or not the cache's).
bool entryFromCached(const QString &name, const QVariant &cached, CacheEntry *entry)
{
    if (cached.isNull() || cached.type() != QVariant::Map)
        return false;
    const QVariantMap record = cached.toMap();
    entry->op = record.value(OpKey);
    entry->generation = record.value(GenerationKey).toInt();
    entry->fileName = name;
    entry->sources.clear();
    for (const QVariant &source : record.value(SourcesKey).toList()) {
        const QVariantMap fields = source.toMap();
        const QVariant size = fields.value(SizeKey);
        entry->sources.append(CacheSource{fields.value(FileNameKey).toString(),
                                          QDateTime::fromMSecsSinceEpoch(fields.value(MtimeKey).toLongLong(), Qt::UTC),
                                          size.isNull() ? -1 : size.toLongLong()});
    }
    return true;
}

bool sameRecord(const CacheEntry &a, const CacheEntry &b)
{
    if (a.op != b.op || a.generation != b.generation || a.sources.size() != b.sources.size())
        return false;
    for (int i = 0; i < a.sources.size(); ++i) {
        if (a.sources.at(i).fileName != b.sources.at(i).fileName || a.sources.at(i).modified != b.sources.at(i).modified
            || a.sources.at(i).size != b.sources.at(i).size)
            return false;
    }
    return true;
}

// Which index file a log belongs to: a log is emptied whenever another index
// is written, so an offset into it means nothing once the index changed.
QString indexStamp(const QString &directory)
{
    struct stat info;
    if (::stat(QFile::encodeName(directory + QLatin1Char('/') + IndexName).constData(), &info) != 0)
        return QString();
    return QStringLiteral("%1:%2.%3").arg(info.st_ino).arg(info.st_mtim.tv_sec).arg(info.st_mtim.tv_nsec);
}

// The state of a cache directory as its index and log describe it.
struct IndexState
{
    QHash<QString, CacheEntry> entries;
    QHash<QString, QPair<qint64, qint64>> files;
    qint64 logRead = 0;
    bool indexRead = false;
};

// The index file, read with simdjson: thousands of entries in milliseconds.
// The index: a table of the sources (each [name, modification time, size],
// shared by the entries made from the same files) and the entries as arrays
// [file, key, generation, bytes, last use, [source numbers]], then the host's
// copies [name, bytes, last use]. Read with simdjson: thousands of entries in
// milliseconds.
bool readIndexFile(const QString &path, IndexState *state)
{
    simdjson::padded_string text;
    if (simdjson::padded_string::load(QFile::encodeName(path).toStdString()).get(text))
        return false;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text).get(root))
        return false;
    simdjson::dom::array top;
    int64_t version = 0;
    if (root.get(top) || top.size() != 4 || top.at(0).get(version) || version != IndexVersion)
        return false;
    simdjson::dom::array sources, entries, files;
    if (top.at(1).get(sources) || top.at(2).get(entries) || top.at(3).get(files))
        return false;
    auto string = [](simdjson::dom::element element, QString *out) {
        std::string_view view;
        if (element.get(view))
            return false;
        *out = QString::fromUtf8(view.data(), int(view.size()));
        return true;
    };
    auto number = [](simdjson::dom::element element, qint64 *out) {
        double value = 0;
        if (element.get(value))
            return false;
        *out = qint64(value);
        return true;
    };
    std::vector<CacheSource> table;
    table.reserve(sources.size());
    for (simdjson::dom::element item : sources) {
        simdjson::dom::array fields;
        CacheSource source;
        qint64 mtime = 0;
        if (item.get(fields) || fields.size() != 3 || !string(fields.at(0), &source.fileName)
            || !number(fields.at(1), &mtime) || !number(fields.at(2), &source.size))
            return false;
        // In UTC: a local time would cost a time-zone look-up per source.
        source.modified = QDateTime::fromMSecsSinceEpoch(mtime, Qt::UTC);
        table.push_back(source);
    }
    // The keys are few and repeat: each made once and shared.
    std::unordered_map<std::string_view, QVariant> keys;
    state->entries.reserve(int(entries.size()));
    for (simdjson::dom::element item : entries) {
        simdjson::dom::array fields, used;
        if (item.get(fields) || fields.size() != 6 || fields.at(5).get(used))
            return false;
        CacheEntry entry;
        qint64 generation = 0;
        if (!string(fields.at(0), &entry.fileName) || !number(fields.at(2), &generation)
            || !number(fields.at(3), &entry.bytes) || !number(fields.at(4), &entry.used))
            return false;
        entry.generation = int(generation);
        const simdjson::dom::element op = fields.at(1);
        std::string_view view;
        if (!op.get(view)) {
            auto it = keys.find(view);
            if (it == keys.end())
                it = keys.emplace(view, QString::fromUtf8(view.data(), int(view.size()))).first;
            entry.op = it->second;
        } else {
            const std::string json = simdjson::minify(op);
            entry.op = QJsonDocument::fromJson(QByteArray("[") + json.c_str() + "]").array().at(0).toVariant();
        }
        entry.sources.reserve(int(used.size()));
        for (simdjson::dom::element number : used) {
            int64_t at = 0;
            if (number.get(at) || at < 0 || size_t(at) >= table.size())
                return false;
            entry.sources.append(table[size_t(at)]);
        }
        if (entry.fileName.isEmpty() || entry.sources.isEmpty())
            return false;
        state->entries.insert(entry.fileName, entry);
    }
    for (simdjson::dom::element item : files) {
        simdjson::dom::array fields;
        QString name;
        qint64 bytes = 0, used = 0;
        if (item.get(fields) || fields.size() != 3 || !string(fields.at(0), &name) || !number(fields.at(1), &bytes)
            || !number(fields.at(2), &used))
            return false;
        state->files.insert(name, {bytes, used});
    }
    return true;
}

// Applies one line of the log.
void applyLogLine(const QByteArray &line, IndexState *state)
{
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object.contains("add")) {
        CacheEntry entry;
        if (entryFromJson(object.value("add").toObject(), &entry))
            state->entries.insert(entry.fileName, entry);
    } else if (object.contains("remove")) {
        state->entries.remove(object.value("remove").toString());
    } else if (object.contains("use")) {
        auto it = state->entries.find(object.value("use").toString());
        if (it != state->entries.end())
            it->used = std::max(it->used, qint64(object.value("time").toDouble()));
    } else if (object.contains("file")) {
        state->files.insert(object.value("file").toString(),
                            {qint64(object.value("bytes").toDouble()), qint64(object.value("time").toDouble())});
    } else if (object.contains("forget")) {
        state->files.remove(object.value("forget").toString());
    }
}

// Applies the log from state->logRead on; false when the log is shorter than
// that (folded into the index by another process meanwhile).
bool readLog(const QString &path, IndexState *state)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return state->logRead == 0;
    if (log.size() < state->logRead)
        return false;
    log.seek(state->logRead);
    const QByteArray text = log.readAll();
    // Only whole lines: a line being appended right now is read next time.
    const int end = text.lastIndexOf('\n') + 1;
    for (const QByteArray &line : text.left(end).split('\n')) {
        if (!line.isEmpty())
            applyLogLine(line, state);
    }
    state->logRead += end;
    return true;
}

void appendToLog(const QString &directory, const QVector<QJsonObject> &lines)
{
    if (lines.isEmpty())
        return;
    QByteArray text;
    for (const QJsonObject &line : lines)
        text += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    const int descriptor = ::open(QFile::encodeName(directory + QLatin1Char('/') + LogName).constData(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return;
    const ssize_t written = ::write(descriptor, text.constData(), size_t(text.size()));
    Q_UNUSED(written); // the index is rebuilt from the entries when it is short of one
    ::close(descriptor);
}

// Writes state as the index and empties the log; under the index lock.
void writeIndex(const QString &directory, const IndexState &state)
{
    QJsonArray sources, entries, files;
    QHash<QString, int> numbers; // of the sources, by name, time and size
    for (const CacheEntry &entry : state.entries) {
        QJsonArray used;
        for (const CacheSource &source : entry.sources) {
            const QString id = QStringLiteral("%1|%2|%3")
                                   .arg(source.fileName)
                                   .arg(source.modified.toMSecsSinceEpoch())
                                   .arg(source.size);
            auto it = numbers.find(id);
            if (it == numbers.end()) {
                it = numbers.insert(id, sources.size());
                sources.append(QJsonArray{source.fileName, double(source.modified.toMSecsSinceEpoch()),
                                          double(source.size)});
            }
            used.append(it.value());
        }
        entries.append(QJsonArray{entry.fileName, QJsonValue::fromVariant(entry.op), entry.generation,
                                  double(entry.bytes), double(entry.used), used});
    }
    for (auto it = state.files.cbegin(); it != state.files.cend(); ++it)
        files.append(QJsonArray{it.key(), double(it.value().first), double(it.value().second)});
    QSaveFile index(directory + QLatin1Char('/') + IndexName);
    if (!index.open(QIODevice::WriteOnly))
        return;
    index.write(QJsonDocument(QJsonArray{IndexVersion, sources, entries, files}).toJson(QJsonDocument::Compact));
    if (index.commit())
        QFile(directory + QLatin1Char('/') + LogName).resize(0);
}

void reconcileWithDirectory(const QString &directory, IndexState *statePointer, QVector<QJsonObject> *changesPointer)
{
    IndexState &state = *statePointer;
    QVector<QJsonObject> &changes = *changesPointer;
    const std::unordered_set<std::string> names = namesIn(directory);
    for (auto it = state.entries.begin(); it != state.entries.end();) {
        if (!listed(names, it.key())) {
            changes.append({{"remove", it.key()}});
            it = state.entries.erase(it);
        } else {
            ++it;
        }
    }
    QStringList unknown;
    for (const std::string &raw : names) {
        if (raw.size() < 4 || raw.compare(raw.size() - 4, 4, ".qvi") != 0)
            continue;
        const QString name = QFile::decodeName(QByteArray::fromStdString(raw));
        if (!state.entries.contains(name))
            unknown.append(name);
    }
    std::sort(unknown.begin(), unknown.end());
    // Unfinished: deleted once the lock shows its writer gone; a pair without
    // a lock is not the cache's.
    auto removeUnfinished = [&](const QString &path) {
        const QString lockName = path.chopped(4) + LockSuffix;
        if (!listed(names, QFileInfo(lockName).fileName()))
            return;
        const std::unique_ptr<QLockFile> writer = newLock(lockName);
        if (writer->tryLock(0)) {
            qCDebug(lcCache) << "Removing the unfinished result" << path;
            QFile::remove(path);
            QFile::remove(DataFile::dataFileNameFor(path));
        }
    };
    for (const QString &name : qAsConst(unknown)) {
        const QString path = directory + QLatin1Char('/') + name;
        QVariant cached;
        try {
            DataFile stored(path, DataFile::ReadOnly);
            cached = stored.header().value(CachedKey);
        } catch (const std::exception &) {
            // A writer killed before its first save leaves a pair that does
            // not open (an empty metadata file).
            qCDebug(lcCache) << "Cache subsystem can not open file.";
            removeUnfinished(path);
            continue;
        }
        if (cached.isNull()) {
            removeUnfinished(path);
            continue;
        }
        CacheEntry entry;
        entryFromCached(name, cached, &entry);
        entry.bytes = pairSize(path);
        entry.used = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        state.entries.insert(name, entry);
        changes.append({{"add", entryToJson(entry)}});
    }
    // Data files without their metadata file: what a deletion killed between
    // its two files left (the metadata file goes first), never counted and
    // never served. Removed unless a writer or a reader still holds one.
    auto removeOrphans = [](const QString &folder, const std::unordered_set<std::string> &listing) {
        for (const std::string &raw : listing) {
            if (raw.size() < 5 || raw[0] == '.' || raw.compare(raw.size() - 4, 4, ".qvd") != 0)
                continue;
            const std::string base = raw.substr(0, raw.size() - 4);
            if (listing.count(base + ".qvi") > 0)
                continue;
            const QString path = folder + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(raw));
            if (listing.count(base + ".lock") > 0) {
                const std::unique_ptr<QLockFile> writer = newLock(path.chopped(4) + LockSuffix);
                if (!writer->tryLock(0))
                    continue;
            }
            const DataFileHold hold(path);
            if (!hold.exclusive())
                continue;
            qCDebug(lcCache) << "Removing the data file without its metadata file" << path;
            QFile::remove(path);
        }
    };
    removeOrphans(directory, names);
    // Locks of writers that died after their result was complete, or before
    // they made its pair (the lock comes first).
    for (const std::string &raw : names) {
        // (".index.lock" is the index's own.)
        if (raw.size() < 5 || raw[0] == '.' || raw.compare(raw.size() - 5, 5, ".lock") != 0)
            continue;
        const QString name = QFile::decodeName(QByteArray::fromStdString(raw));
        const QString metadata = name.chopped(LockSuffix.size()) + QLatin1String(".qvi");
        if (state.entries.contains(metadata) || !listed(names, metadata)) {
            const std::unique_ptr<QLockFile> writer = newLock(directory + QLatin1Char('/') + name);
            writer->tryLock(0); // removed with the object when its writer is gone
        }
    }
    // The host's copies: those gone are forgotten, those not known counted.
    const QString importedPath = directory + QLatin1Char('/') + ImportedFolder;
    const std::unordered_set<std::string> imported = namesIn(importedPath);
    removeOrphans(importedPath, imported);
    for (auto it = state.files.begin(); it != state.files.end();) {
        if (!listed(imported, QFileInfo(it.key()).fileName())) {
            changes.append({{"forget", it.key()}});
            it = state.files.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string &raw : imported) {
        const QString name = QFile::decodeName(QByteArray::fromStdString(raw));
        const QString relative = ImportedFolder + QLatin1Char('/') + name;
        if (!name.endsWith(QLatin1String(".qvi")) || state.files.contains(relative))
            continue;
        const QString path = importedPath + QLatin1Char('/') + name;
        const qint64 bytes = pairSize(path), used = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        state.files.insert(relative, {bytes, used});
        changes.append({{"file", relative}, {"bytes", double(bytes)}, {"time", double(used)}});
    }

}

} // namespace

struct MatrixCache::NewResult
{
    Matrix matrix;
    std::unique_ptr<QLockFile> lock; // released once the pair is complete or gone
};

MatrixCache::MatrixCache(DIContainer *container)
    : m_container(container)
    , m_self(std::make_shared<MatrixCache *>(this))
{
}

MatrixCache::~MatrixCache() = default;

QString MatrixCache::resolve(const QString &fileName) const
{
    return m_directory.absoluteFilePath(fileName);
}

QVector<QString> MatrixCache::sourcesOf(const QVector<Matrix> &inputs) const
{
    QVector<QString> sources;
    for (const Matrix &input : inputs) {
        if (input.isNull())
            throw std::invalid_argument("The cache was given a null dataset as a source.");
        sources.append(resolve(input->metadataFileName()));
        sources.append(resolve(input->dataFileName()));
    }
    return sources;
}

bool MatrixCache::contains(const Matrix &input, const QVariant &op)
{
    // Asked before a long computation (whether to ask the user at all), so
    // the result is not opened: that would parse its metadata only for
    // find() to parse it again when the result is served. Its two files must
    // still have the size they were stored with (a pair cut short or
    // rewritten since does not count); find() still checks the result's own
    // record.
    initializeIfNeeded();
    const QVector<CacheEntry> found = candidates(sourcesOf({input}), op);
    return std::any_of(found.cbegin(), found.cend(), [this](const CacheEntry &entry) {
        return entry.generation == Generation && isFresh(entry) && entry.bytes > 0
               && pairSize(resolve(entry.fileName)) == entry.bytes;
    });
}

Matrix MatrixCache::find(const Matrix &input, const QVariant &op)
{
    return find(QVector<Matrix>{input}, op);
}

Matrix MatrixCache::find(const QVector<Matrix> &inputs, const QVariant &op)
{
    initializeIfNeeded();
    return find(sourcesOf(inputs), op);
}

void MatrixCache::loadIfNeeded()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_loaded)
        load(false);
}

void MatrixCache::load(bool reconcile)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_index.clear();
    m_byKey.clear();
    m_files.clear();
    m_logRead = 0;
    m_loaded = true;
    const QString directory = m_directory.absolutePath();
    if (!QFileInfo(directory).isDir())
        return;

    IndexState state;
    m_indexStamp = indexStamp(directory);
    state.indexRead = readIndexFile(directory + QLatin1Char('/') + IndexName, &state);
    if (!state.indexRead) {
        state.entries.clear();
        state.files.clear();
    }
    if (!readLog(directory + QLatin1Char('/') + LogName, &state)) {
        state = IndexState();
        readLog(directory + QLatin1Char('/') + LogName, &state);
    }

    // What the directory holds decides: entries whose files are gone are
    // dropped, and files the index does not know are read (a store whose
    // record was lost, an older version's, or the whole directory when there
    // is no index). Looked at when there is no index, at the first miss (a
    // computation follows, which costs more than the look), and before an
    // eviction; a hit reads the index alone.
    QVector<QJsonObject> changes;
    m_reconciled = reconcile || !state.indexRead;
    if (m_reconciled)
        reconcileWithDirectory(directory, &state, &changes);
    m_index = state.entries;
    for (auto it = m_index.cbegin(); it != m_index.cend(); ++it)
        m_byKey.insert(keyHash(it.value()), it.key());
    m_files = state.files;
    m_logRead = state.logRead;
    if (!state.indexRead && !m_index.isEmpty()) {
        // Rebuilt from the entries: written whole, unless another writer is
        // at it right now.
        IndexLock indexLock(directory, false);
        if (indexLock.held()) {
            writeIndex(directory, state);
            m_logRead = 0;
            m_indexStamp = indexStamp(directory);
        }
    } else if (!changes.isEmpty()) {
        // Read back, with whatever else is new, at the next look.
        appendToLog(directory, changes);
    }
}

// What other processes stored or removed since the log was last read.
void MatrixCache::readLogTail()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_loaded)
        return;
    IndexState state;
    state.entries = m_index;
    state.files = m_files;
    state.logRead = m_logRead;
    if (indexStamp(m_directory.absolutePath()) != m_indexStamp || !readLog(resolve(LogName), &state)) {
        // Folded into the index by another process: read it all again.
        load(m_reconciled);
        return;
    }
    if (state.logRead == m_logRead)
        return;
    for (auto it = state.entries.cbegin(); it != state.entries.cend(); ++it) {
        if (!m_index.contains(it.key()))
            m_byKey.insert(keyHash(it.value()), it.key());
    }
    for (auto it = m_index.cbegin(); it != m_index.cend(); ++it) {
        if (!state.entries.contains(it.key()))
            m_byKey.remove(keyHash(it.value()), it.key());
    }
    m_index = state.entries;
    m_files = state.files;
    m_logRead = state.logRead;
}

Matrix MatrixCache::find(const QVector<QString> &sources, const QVariant &op)
{
    for (const CacheEntry &entry : candidates(sources, op)) {
        if (entry.generation != Generation)
            continue;
        if (!isFresh(entry)) {
            // A stale result can never become valid again; left in the index
            // it would shadow the newer results stored for the same sources.
            dropStale(entry);
            continue;
        }
        if (Matrix found = open(entry, sources, op))
            return found;
    }
    return Matrix();
}

QVector<CacheEntry> MatrixCache::candidates(const QVector<QString> &sources, const QVariant &op)
{
    initializeIfNeeded();
    loadIfNeeded();
    const QString key = lookupKey(op, sorted(sources));
    const quint64 hash = keyHash(op, sources);
    QVector<CacheEntry> candidates;
    auto collect = [&] {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        candidates.clear();
        QStringList names = m_byKey.values(hash);
        std::sort(names.begin(), names.end());
        for (const QString &name : qAsConst(names)) {
            const CacheEntry &entry = m_index.value(name);
            if (lookupKey(entry) == key)
                candidates.append(entry);
        }
    };
    collect();
    if (candidates.isEmpty()) {
        readLogTail();
        collect();
    }
    if (candidates.isEmpty()) {
        bool looked = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            looked = m_reconciled;
            if (!looked)
                load(true);
        }
        if (!looked)
            collect();
    }
    return candidates;
}

Matrix MatrixCache::open(const CacheEntry &entry, const QVector<QString> &sources, const QVariant &op)
{
    Matrix found;
    try {
        found = Matrix(resolve(entry.fileName), DataFile::ReadOnly | DataFile::DeferRows);
    } catch (const std::exception &) {
        // Deleted by hand, most likely: a later entry may still do.
        return Matrix();
    }
    // The result's own record decides; the index only finds it. One that
    // says otherwise (rewritten since) is taken into the index.
    CacheEntry actual;
    if (!entryFromCached(entry.fileName, found->header().value(CachedKey), &actual))
        return Matrix();
    if (!sameRecord(actual, entry)) {
        found.reset();
        addEntries({actual}, {}, false);
        if (lookupKey(actual) != lookupKey(op, sorted(sources)) || actual.generation != Generation)
            return Matrix();
        if (!isFresh(actual)) {
            dropStale(actual);
            return Matrix();
        }
        found = Matrix(resolve(entry.fileName), DataFile::ReadOnly | DataFile::DeferRows);
    }
    // A data file shorter than its counts need was cut short after the entry
    // was written (a full disk, a copy that stopped): never serve it.
    const QString damage = found->damage();
    if (!damage.isEmpty()) {
        qCDebug(lcCache) << "Cache entry" << found->metadataFileName() << "is damaged:" << damage;
        dropStale(entry);
        return Matrix();
    }
    // Earlier versions wrote "cached" before filling, so a run they did not
    // finish left an entry without spectra (and without the sizes this
    // version records): an empty result was never complete.
    const bool olderVersion = std::any_of(entry.sources.cbegin(), entry.sources.cend(),
                                          [](const CacheSource &source) { return source.size < 0; });
    if (olderVersion && found->samples() == 0 && found->wavelengths() == 0) {
        dropStale(entry);
        return Matrix();
    }
    markUsed(entry, found);
    return found;
}

void MatrixCache::markUsed(const CacheEntry &entry, const Matrix &dataset)
{
    const qint64 time = now();
    noteInUse(resolve(entry.fileName), dataset);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto it = m_index.find(entry.fileName);
        if (it != m_index.end())
            it->used = time;
    }
    appendToLog(m_directory.absolutePath(), {{{"use", entry.fileName}, {"time", double(time)}}});
    compactIfLarge();
}

bool MatrixCache::isFresh(const CacheEntry &entry) const
{
    for (const CacheSource &source : entry.sources) {
        const QFileInfo info(resolve(source.fileName));
        const QDateTime current = info.lastModified();
        // Any other time than the recorded one means another file: a time in
        // the future must not keep an entry valid for ever.
        if (!current.isValid() || source.modified != current) {
            qCDebug(lcCache) << "Cache entry invalidated. Source exists:" << int(info.exists())
                             << source.modified << (source.modified < current ? " < " : " != ") << current;
            return false;
        }
        if (source.size >= 0 && source.size != info.size()) {
            qCDebug(lcCache) << "Cache entry invalidated. Source size:" << source.size << " != " << info.size();
            return false;
        }
    }
    return true;
}

void MatrixCache::dropStale(const CacheEntry &entry)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_index.contains(entry.fileName))
        return; // another thread dropped it already
    m_byKey.remove(keyHash(m_index.value(entry.fileName)), entry.fileName);
    m_index.remove(entry.fileName);

    // Only files of the cache itself are ever deleted.
    const QString metadataFile = resolve(entry.fileName);
    const QString directory = QFileInfo(m_directory.absolutePath()).canonicalFilePath();
    if (directory.isEmpty() || QFileInfo(metadataFile).canonicalPath() != directory)
        return;
    // Deleted metadata first: a data file alone is never taken for an entry.
    QFile::remove(metadataFile);
    QFile::remove(DataFile::dataFileNameFor(metadataFile));
    appendToLog(m_directory.absolutePath(), {{{"remove", entry.fileName}}});
}

QVariantList MatrixCache::recordSources(const QVector<QString> &sources,
                                        QVector<CacheSource> *recorded) const
{
    QVariantList records;
    for (const QString &name : sources) {
        const QFileInfo info(resolve(name));
        const QDateTime modified = info.lastModified();
        const qint64 size = info.size();
        records.append(QVariantMap{{FileNameKey, name},
                                   {MtimeKey, modified.toMSecsSinceEpoch()},
                                   {SizeKey, size}});
        recorded->append(CacheSource{name, modified, size});
    }
    return records;
}

void MatrixCache::addEntries(const QVector<CacheEntry> &entries, const QVector<Matrix> &datasets, bool created)
{
    QVector<QJsonObject> lines;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (int i = 0; i < entries.size(); ++i) {
            CacheEntry entry = entries.at(i);
            entry.bytes = pairSize(resolve(entry.fileName));
            entry.used = now();
            if (i < datasets.size())
                noteInUse(resolve(entry.fileName), datasets.at(i));
            if (m_index.contains(entry.fileName))
                m_byKey.remove(keyHash(m_index.value(entry.fileName)), entry.fileName);
            m_index.insert(entry.fileName, entry);
            m_byKey.insert(keyHash(entry), entry.fileName);
            lines.append({{"add", entryToJson(entry)}});
            m_created += created ? 1 : 0;
        }
    }
    appendToLog(m_directory.absolutePath(), lines);
}

Matrix MatrixCache::getOrCreate(const Matrix &input, const QVariant &op, const Fill &fill)
{
    return getOrCreate(QVector<Matrix>{input}, op, fill);
}

Matrix MatrixCache::getOrCreate(const QVector<Matrix> &inputs, const QVariant &op, const Fill &fill)
{
    initializeIfNeeded();
    const QVector<QString> sources = sourcesOf(inputs);
    if (Matrix found = find(sources, op))
        return found;

    NewResult result = createResult();
    QVector<CacheSource> recorded;
    try {
        const QVariantList records = recordSources(sources, &recorded);
        // Null while it is filled: no process takes the pair for an entry.
        result.matrix->headerValue(CachedKey) = QVariant();
        result.matrix->save(true);
        if (!fill)
            throw std::bad_function_call();
        fill(result.matrix);
        publish({result.matrix}, {cachedMember(records, op)});
    } catch (...) {
        result.matrix.removeFiles();
        throw;
    }
    // Complete now: the lock goes first, so that a kill while the index is
    // written leaves no lock behind (which only a later listing would clear).
    result.lock.reset();
    addEntries({CacheEntry{recorded, op, m_directory.relativeFilePath(result.matrix->metadataFileName()), Generation}},
               {result.matrix});
    evictIfNeeded();
    return result.matrix;
}

QVector<Matrix> MatrixCache::getOrCreate(const Matrix &input, const QVector<QVariant> &ops,
                                         const FillSeveral &fill)
{
    initializeIfNeeded();
    const QVector<QString> sources = sourcesOf({input});
    QVector<CacheSource> recorded;
    const QVariantList records = recordSources(sources, &recorded);

    QVector<Matrix> results;
    QVector<int> created;
    std::vector<std::unique_ptr<QLockFile>> locks;
    try {
        for (const QVariant &op : ops) {
            Matrix result = find(sources, op);
            if (!result) {
                NewResult fresh = createResult();
                result = fresh.matrix;
                locks.push_back(std::move(fresh.lock));
                result->headerValue(CachedKey) = QVariant();
                created.append(results.size());
            }
            results.append(result);
        }
        if (created.isEmpty())
            return results;

        for (const Matrix &result : qAsConst(results))
            result->save(true);
        if (!fill)
            throw std::bad_function_call();
        fill(results);
        QVector<Matrix> made;
        QVector<QVariantMap> members;
        for (int i : qAsConst(created)) {
            made.append(results.at(i));
            members.append(cachedMember(records, ops.at(i)));
        }
        publish(made, members);
    } catch (...) {
        for (int i : qAsConst(created))
            results[i].removeFiles();
        throw;
    }
    QVector<CacheEntry> entries;
    QVector<Matrix> datasets;
    for (int i : qAsConst(created)) {
        entries.append({recorded, ops.at(i), m_directory.relativeFilePath(results.at(i)->metadataFileName()), Generation});
        datasets.append(results.at(i));
    }
    locks.clear(); // complete now, as above
    addEntries(entries, datasets);
    evictIfNeeded();
    return results;
}

quint64 MatrixCache::maxSize()
{
    if (m_maxSize > 0)
        return m_maxSize;
    if (m_container) {
        try {
            const QVariant setting = m_container->get<Settings>()->propertyValue(MaxSizeKey);
            if (setting.isValid() && !setting.toString().isEmpty()) {
                if (const std::optional<quint64> bytes = MemoryBudget::parse(setting.toString()))
                    return *bytes;
                qCWarning(lcCache) << "The setting" << MaxSizeKey << "is not a size:" << setting.toString();
            }
        } catch (const std::exception &) {
        }
    }
    // A tenth of what the file system offers the cache (its free space and
    // what the cache holds already), and never more than 10 GiB.
    quint64 held = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const CacheEntry &entry : qAsConst(m_index))
            held += quint64(entry.bytes);
        for (const auto &file : qAsConst(m_files))
            held += quint64(file.first);
    }
    struct statvfs space;
    if (::statvfs(QFile::encodeName(m_directory.absolutePath()).constData(), &space) != 0)
        return DefaultMaxSize;
    const quint64 free = quint64(space.f_bavail) * quint64(space.f_frsize);
    return std::min(DefaultMaxSize, (free + held) / 10);
}

void MatrixCache::setMaxSize(quint64 bytes)
{
    m_maxSize = bytes;
}

void MatrixCache::compactIfLarge()
{
    const QString directory = m_directory.absolutePath();
    if (fileSize(directory + QLatin1Char('/') + LogName) <= CompactLogBytes)
        return;
    IndexLock indexLock(directory, false);
    if (!indexLock.held())
        return; // another writer is at it
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    load(m_reconciled);
    IndexState state;
    state.entries = m_index;
    state.files = m_files;
    writeIndex(directory, state);
    m_logRead = 0;
    m_indexStamp = indexStamp(directory);
}

void MatrixCache::evictIfNeeded()
{
    quint64 held = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const CacheEntry &entry : qAsConst(m_index))
            held += quint64(entry.bytes);
        for (const auto &file : qAsConst(m_files))
            held += quint64(file.first);
    }
    const quint64 limit = maxSize();
    if (held > limit)
        evict(limit, false);
    else
        compactIfLarge();
}

quint64 MatrixCache::evict(quint64 maxBytes, bool everything)
{
    initializeIfNeeded();
    const QString directory = m_directory.absolutePath();
    if (!QFileInfo(directory).isDir())
        return 0;
    IndexLock indexLock(directory, true);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The latest state of the directory, with what other processes did.
    load(true);

    struct Candidate
    {
        QString name; // relative
        bool entry;
        bool current; // an entry of this generation
        qint64 bytes, used;
    };
    std::vector<Candidate> candidates;
    quint64 held = 0;
    for (const CacheEntry &entry : qAsConst(m_index)) {
        held += quint64(entry.bytes);
        candidates.push_back({entry.fileName, true, entry.generation == Generation, entry.bytes, entry.used});
    }
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        held += quint64(it.value().first);
        candidates.push_back({it.key(), false, true, it.value().first, it.value().second});
    }
    // Entries no version serves any more go first, then the least recently used.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        return a.current != b.current ? !a.current : a.used < b.used;
    });
    quint64 freed = 0;
    QVector<QJsonObject> changes;
    for (const Candidate &candidate : candidates) {
        if (!everything && held <= maxBytes)
            break;
        const QString path = resolve(candidate.name);
        if (isInUse(path))
            continue;
        // A lock that is held: written, or being made again, right now.
        const std::unique_ptr<QLockFile> writer = newLock(path.chopped(4) + LockSuffix);
        if (QFileInfo::exists(path.chopped(4) + LockSuffix) && !writer->tryLock(0))
            continue;
        // A data file another process reads (each dataset holds a shared
        // lock on its own) stays; the exclusive lock is held while both
        // files go, so that no reader opens it in between unawares.
        const DataFileHold hold(DataFile::dataFileNameFor(path));
        if (!hold.exclusive())
            continue;
        QFile::remove(path);
        QFile::remove(DataFile::dataFileNameFor(path));
        if (!candidate.entry)
            QFile::remove(path.chopped(4) + LockSuffix);
        writer->unlock();
        held -= quint64(candidate.bytes);
        freed += quint64(candidate.bytes);
        if (candidate.entry) {
            m_byKey.remove(keyHash(m_index.value(candidate.name)), candidate.name);
            m_index.remove(candidate.name);
        } else {
            m_files.remove(candidate.name);
        }
    }
    if (indexLock.held()) {
        IndexState state;
        state.entries = m_index;
        state.files = m_files;
        writeIndex(directory, state);
        m_logRead = 0;
        m_indexStamp = indexStamp(directory);
    }
    if (freed > 0)
        qCDebug(lcCache) << "Evicted" << freed << "bytes from" << directory;
    return freed;
}

MatrixCache::Contents MatrixCache::contents()
{
    initializeIfNeeded();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // What the directory holds now, with what killed writers and deletions
    // left removed: a report of the cache counts what is on the disk.
    load(true);
    Contents contents;
    for (const CacheEntry &entry : qAsConst(m_index)) {
        contents.entries.append(entry);
        contents.bytes += quint64(entry.bytes);
    }
    std::sort(contents.entries.begin(), contents.entries.end(),
              [](const CacheEntry &a, const CacheEntry &b) { return a.used > b.used; });
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        contents.files.append({it.key(), it.value()});
        contents.bytes += quint64(it.value().first);
    }
    std::sort(contents.files.begin(), contents.files.end(),
              [](const auto &a, const auto &b) { return a.second.second > b.second.second; });
    return contents;
}

quint64 MatrixCache::prune(quint64 maxBytes)
{
    return evict(maxBytes, false);
}

quint64 MatrixCache::clear()
{
    return evict(0, true);
}

int MatrixCache::createdCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_created;
}

void MatrixCache::noteFileUse(const QString &directory, const QString &relativeName, const Matrix &dataset)
{
    const QString path = QDir(directory).absoluteFilePath(relativeName);
    noteInUse(path, dataset);
    appendToLog(QFileInfo(directory).absoluteFilePath(),
                {{{"file", relativeName}, {"bytes", double(pairSize(path))}, {"time", double(now())}}});
}

MatrixCache::NewResult MatrixCache::createResult()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    NewResult result;
    const QString name = newFileNameLocked(&result.lock);
    try {
        result.matrix = Matrix(name, DataFile::ReadWrite);
    } catch (...) {
        QFile::remove(name);
        QFile::remove(DataFile::dataFileNameFor(name));
        throw;
    }
    return result;
}

QString MatrixCache::newFileName()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return newFileNameLocked(nullptr);
}

QString MatrixCache::newFileNameLocked(std::unique_ptr<QLockFile> *lock)
{
    const QString directory = m_directory.absolutePath();
    makePrivateDirectory(directory);
    if (!QFileInfo(directory).isDir())
        throw std::runtime_error(QStringLiteral("Can not create the cache directory %1.")
                                     .arg(directory).toStdString());
    QRandomGenerator *random = QRandomGenerator::global();
    for (;;) {
        QString letters(NameLength, QLatin1Char('A'));
        for (QChar &letter : letters)
            letter = QLatin1Char(char('A' + random->bounded(NameLetters)));
        const QString base = directory + QLatin1Char('/') + letters;
        const QString metadataName = base + QLatin1String(".qvi");

        // The lock comes first, so that the pair never exists unlocked before
        // it is complete. A lock file that exists at all, even a dead one, is
        // another writer's: its pair is left to the directory scan.
        std::unique_ptr<QLockFile> writer;
        if (lock) {
            if (QFileInfo::exists(base + LockSuffix))
                continue;
            writer = newLock(base + LockSuffix);
            if (!writer->tryLock(0)) {
                if (writer->error() == QLockFile::LockFailedError)
                    continue;
                throw std::runtime_error(QStringLiteral("Can not create the cache file %1: %2.")
                                             .arg(base + LockSuffix,
                                                  DiskSpace::explain(directory, QStringLiteral("it can not be locked")))
                                             .toStdString());
            }
        }

        // Created exclusively: a name that exists, or that another process
        // takes at this very moment, is drawn again.
        QFile metadata(metadataName);
        if (!metadata.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFileInfo::exists(metadataName))
                continue;
            throw std::runtime_error(QStringLiteral("Can not create the cache file %1: %2")
                                         .arg(metadataName, DiskSpace::explain(directory, metadata.errorString()))
                                         .toStdString());
        }
        QFile data(DataFile::dataFileNameFor(metadataName));
        if (!data.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            metadata.remove();
            if (QFileInfo::exists(data.fileName()))
                continue;
            throw std::runtime_error(QStringLiteral("Can not create the cache file %1: %2")
                                         .arg(data.fileName(), DiskSpace::explain(directory, data.errorString()))
                                         .toStdString());
        }
        if (lock)
            *lock = std::move(writer);
        return metadataName;
    }
}

QString MatrixCache::defaultDirectory()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return location.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::TempLocation) : location;
}

QString MatrixCache::directory() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_directory.absolutePath();
}

void MatrixCache::initializeIfNeeded()
{
    std::lock_guard<std::mutex> lock(m_initializationMutex);
    if (m_needsInitialization)
        initialize();
}

void MatrixCache::initialize()
{
    if (!m_container)
        throw std::runtime_error("DIContainer not set.");
    Settings *settings = m_container->get<Settings>();
    const QString standard = defaultDirectory();
    settings->registerDirectory(0, DirectoryKey, QStringLiteral("Cache directory"), standard);
    // Earlier versions stored the shared temporary directory as the default,
    // where any local user could plant results: move such a setting to the
    // private default. Any other stored directory is the user's choice.
    const QString temporary = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (QDir::cleanPath(settings->propertyValue(DirectoryKey).toString()) == QDir::cleanPath(temporary)
        && QDir::cleanPath(standard) != QDir::cleanPath(temporary)) {
        settings->setPropertyValue(DirectoryKey, standard);
    }
    const std::weak_ptr<MatrixCache *> self = m_self;
    settings->subscribe(DirectoryKey, [self, settings](const QVariant &) {
        if (const auto cache = self.lock())
            (*cache)->setDirectory(settings->propertyValue(DirectoryKey).toString());
    });
    // Cleared only now: a cache whose settings could not be reached tries
    // again at its next use instead of working in the current directory.
    m_needsInitialization = false;
    const QString directory = settings->propertyValue(DirectoryKey).toString();
    if (QDir::cleanPath(directory) == QDir::cleanPath(standard))
        makePrivateDirectory(directory);
    setDirectory(directory);
}

void MatrixCache::setDirectory(const QString &path)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_directory = QDir(path);
    m_loaded = false;
    m_index.clear();
    m_byKey.clear();
    m_files.clear();
    m_logRead = 0;
}
