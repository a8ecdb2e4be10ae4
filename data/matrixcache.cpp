#include "data/matrixcache.h"

#include "framework/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <vector>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcCache, "chemtk.cache", QtInfoMsg)

namespace {

const QString DirectoryKey = QStringLiteral("Cache/directory");
const QString CachedKey = QStringLiteral("cached");
const QString OpKey = QStringLiteral("op");
const QString SourcesKey = QStringLiteral("sources");
const QString FileNameKey = QStringLiteral("filename");
const QString MtimeKey = QStringLiteral("mtime");
const QString SizeKey = QStringLiteral("size");
const QString GenerationKey = QStringLiteral("generation");
const QString LockSuffix = QStringLiteral(".lock");

constexpr int NameLength = 8;
// Letters 'A' to 'Y': the name alphabet has 25 letters.
constexpr int NameLetters = 25;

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

// The last step of a store: the intensities reach the disk first, then the
// metadata that makes the pair an entry replaces the unfinished one in one
// rename.
void publish(const Matrix &result, const QVariantMap &cached)
{
    result->sync();
    result->headerValue(CachedKey) = cached;
    result->save(true);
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
    return !find(input, op).isNull();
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

Matrix MatrixCache::find(const QVector<QString> &sources, const QVariant &op)
{
    initializeIfNeeded();
    const QVector<QString> requested = sorted(sources);
    QVector<CacheEntry> index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = m_index;
    }

    for (const CacheEntry &entry : qAsConst(index)) {
        if (entry.op != op || entry.generation != Generation || sorted(namesOf(entry.sources)) != requested)
            continue;

        if (!isFresh(entry)) {
            // A stale result can never become valid again; left in the index
            // it would shadow the newer results stored for the same sources.
            dropStale(entry);
            continue;
        }

        Matrix found;
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            found = Matrix(resolve(entry.fileName), DataFile::ReadOnly);
        } catch (const std::exception &) {
            // Deleted by hand, most likely: a later entry may still do.
            continue;
        }
        // A data file shorter than its counts need was cut short after the
        // entry was written (a full disk, a copy that stopped): never serve it.
        const QString damage = found->damage();
        if (!damage.isEmpty()) {
            qCDebug(lcCache) << "Cache entry" << found->metadataFileName() << "is damaged:" << damage;
            found.reset();
            dropStale(entry);
            continue;
        }
        // Earlier versions wrote "cached" before filling, so a run they did
        // not finish left an entry without spectra (and without the sizes
        // this version records): an empty result was never complete.
        const bool olderVersion = std::any_of(entry.sources.cbegin(), entry.sources.cend(),
                                              [](const CacheSource &source) { return source.size < 0; });
        if (olderVersion && found->samples() == 0 && found->wavelengths() == 0) {
            found.reset();
            dropStale(entry);
            continue;
        }
        return found;
    }
    return Matrix();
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
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_index.begin(), m_index.end(), [&](const CacheEntry &candidate) {
        return candidate.fileName == entry.fileName && candidate.op == entry.op;
    });
    if (it == m_index.end())
        return; // another thread dropped it already
    m_index.erase(it);

    // Only files of the cache itself are ever deleted.
    const QString metadataFile = resolve(entry.fileName);
    const QString directory = QFileInfo(m_directory.absolutePath()).canonicalFilePath();
    if (directory.isEmpty() || QFileInfo(metadataFile).canonicalPath() != directory)
        return;
    // Deleted metadata first: a data file alone is never taken for an entry.
    QFile::remove(metadataFile);
    QFile::remove(DataFile::dataFileNameFor(metadataFile));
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
        result.matrix->startWriteback();
        publish(result.matrix, cachedMember(records, op));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_index.append(
            CacheEntry{recorded, op, m_directory.relativeFilePath(result.matrix->metadataFileName()), Generation});
    } catch (...) {
        result.matrix.removeFiles();
        throw;
    }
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
        // All written back at once; each publish then waits for its own.
        for (int i : qAsConst(created))
            results.at(i)->startWriteback();
        for (int i : qAsConst(created))
            publish(results.at(i), cachedMember(records, ops.at(i)));
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i : qAsConst(created)) {
            m_index.append(CacheEntry{recorded, ops.at(i),
                                      m_directory.relativeFilePath(results.at(i)->metadataFileName()), Generation});
        }
    } catch (...) {
        for (int i : qAsConst(created))
            results[i].removeFiles();
        throw;
    }
    return results;
}

MatrixCache::NewResult MatrixCache::createResult()
{
    std::lock_guard<std::mutex> lock(m_mutex);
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
    std::lock_guard<std::mutex> lock(m_mutex);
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
                throw std::runtime_error(QStringLiteral("Can not create the cache file %1.")
                                             .arg(base + LockSuffix).toStdString());
            }
        }

        // Created exclusively: a name that exists, or that another process
        // takes at this very moment, is drawn again.
        QFile metadata(metadataName);
        if (!metadata.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFileInfo::exists(metadataName))
                continue;
            throw std::runtime_error(QStringLiteral("Can not create the cache file %1: %2")
                                         .arg(metadataName, metadata.errorString())
                                         .toStdString());
        }
        QFile data(DataFile::dataFileNameFor(metadataName));
        if (!data.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            metadata.remove();
            if (QFileInfo::exists(data.fileName()))
                continue;
            throw std::runtime_error(QStringLiteral("Can not create the cache file %1: %2")
                                         .arg(data.fileName(), data.errorString())
                                         .toStdString());
        }
        if (lock)
            *lock = std::move(writer);
        return metadataName;
    }
}

// Deletes what writers that died left behind: a lock whose process is gone,
// with the unfinished pair beside it. A pair whose "cached" member was written
// is complete (its writer died only before releasing the lock) and stays.
void MatrixCache::removeAbandoned(const QDir &directory)
{
    const QFileInfoList locks = directory.entryInfoList({QLatin1Char('*') + LockSuffix}, QDir::Files);
    for (const QFileInfo &lockInfo : locks) {
        const std::unique_ptr<QLockFile> lock = newLock(lockInfo.absoluteFilePath());
        if (!lock->tryLock(0))
            continue; // its writer is alive
        const QString metadataName = lockInfo.absolutePath() + QLatin1Char('/') + lockInfo.completeBaseName()
                                     + QLatin1String(".qvi");
        bool complete = false;
        try {
            DataFile stored(metadataName, DataFile::ReadOnly);
            complete = !stored.header().value(CachedKey).isNull();
        } catch (const std::exception &) {
        }
        if (!complete) {
            qCDebug(lcCache) << "Removing the unfinished result" << metadataName;
            QFile::remove(metadataName);
            QFile::remove(DataFile::dataFileNameFor(metadataName));
        }
    }
}

void MatrixCache::setDirectory(const QString &path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_directory = QDir(path);
        m_index.clear();
    }
    removeAbandoned(QDir(path));

    const QFileInfoList files = QDir(path).entryInfoList({QStringLiteral("*.qvi")}, QDir::Files,
                                                         QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &file : files) {
        CacheEntry entry;
        try {
            DataFile stored(file.absoluteFilePath(), DataFile::ReadOnly);
            const QVariant cached = stored.header().value(CachedKey);
            if (cached.isNull())
                continue;
            const QVariantMap record = cached.toMap();
            entry.op = record.value(OpKey);
            entry.generation = record.value(GenerationKey).toInt();
            entry.fileName = stored.metadataFileName();
            for (const QVariant &source : record.value(SourcesKey).toList()) {
                const QVariantMap fields = source.toMap();
                const QVariant size = fields.value(SizeKey);
                entry.sources.append(CacheSource{
                    fields.value(FileNameKey).toString(),
                    QDateTime::fromMSecsSinceEpoch(fields.value(MtimeKey).toLongLong()),
                    size.isNull() ? -1 : size.toLongLong()});
            }
        } catch (const std::exception &) {
            qCDebug(lcCache) << "Cache subsystem can not open file.";
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_index.append(entry);
    }
}

QString MatrixCache::defaultDirectory()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return location.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::TempLocation) : location;
}

QString MatrixCache::directory() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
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
