#include "data/matrixcache.h"

#include "framework/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcCache, "chemtk.cache", QtInfoMsg)

namespace {

const QString DirectoryKey = QStringLiteral("Cache/directory");
const QString CachedKey = QStringLiteral("cached");
const QString OpKey = QStringLiteral("op");
const QString SourcesKey = QStringLiteral("sources");
const QString FileNameKey = QStringLiteral("filename");
const QString MtimeKey = QStringLiteral("mtime");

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
    return {{SourcesKey, sources}, {OpKey, op}};
}

} // namespace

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
        if (entry.op != op || sorted(namesOf(entry.sources)) != requested)
            continue;

        bool stale = false;
        for (const CacheSource &source : entry.sources) {
            const QFileInfo info(resolve(source.fileName));
            const QDateTime current = info.lastModified();
            if (!current.isValid() || source.modified < current) {
                qCDebug(lcCache) << "Cache entry invalidated. Source exists:" << int(info.exists())
                                 << source.modified << " < " << current;
                stale = true;
                break;
            }
        }
        if (stale) {
            // A stale result can never become valid again; left in the index
            // it would shadow the newer results stored for the same sources.
            dropStale(entry);
            continue;
        }

        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            return Matrix(resolve(entry.fileName), DataFile::ReadOnly);
        } catch (const std::exception &) {
            // Deleted by hand, most likely: a later entry may still do.
        }
    }
    return Matrix();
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
    QFile::remove(DataFile::dataFileNameFor(metadataFile));
    QFile::remove(metadataFile);
}

QVariantList MatrixCache::recordSources(const QVector<QString> &sources,
                                        QVector<CacheSource> *recorded) const
{
    QVariantList records;
    for (const QString &name : sources) {
        const QDateTime modified = QFileInfo(resolve(name)).lastModified();
        records.append(QVariantMap{{FileNameKey, name}, {MtimeKey, modified.toMSecsSinceEpoch()}});
        recorded->append(CacheSource{name, modified});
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

    Matrix result = createResult();
    QVector<CacheSource> recorded;
    try {
        result->headerValue(CachedKey) = cachedMember(recordSources(sources, &recorded), op);
        result->save(true);
        if (!fill)
            throw std::bad_function_call();
        fill(result);
        result->save(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_index.append(CacheEntry{recorded, op, m_directory.relativeFilePath(result->metadataFileName())});
    } catch (...) {
        result.removeFiles();
        throw;
    }
    return result;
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
    try {
        for (const QVariant &op : ops) {
            Matrix result = find(sources, op);
            if (!result) {
                result = createResult();
                result->headerValue(CachedKey) = cachedMember(records, op);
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
        for (const Matrix &result : qAsConst(results))
            result->save(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i : qAsConst(created)) {
            m_index.append(CacheEntry{recorded, ops.at(i),
                                      m_directory.relativeFilePath(results.at(i)->metadataFileName())});
        }
    } catch (...) {
        for (int i : qAsConst(created))
            results[i].removeFiles();
        throw;
    }
    return results;
}

Matrix MatrixCache::createResult()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString name = newFileNameLocked();
    try {
        return Matrix(name, DataFile::ReadWrite);
    } catch (...) {
        QFile::remove(DataFile::dataFileNameFor(name));
        QFile::remove(name);
        throw;
    }
}

QString MatrixCache::newFileName()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return newFileNameLocked();
}

QString MatrixCache::newFileNameLocked()
{
    const QString directory = m_directory.absolutePath();
    if (!QDir().mkpath(directory))
        throw std::runtime_error(QStringLiteral("Can not create the cache directory %1.")
                                     .arg(directory).toStdString());
    QRandomGenerator *random = QRandomGenerator::global();
    for (;;) {
        QString letters(NameLength, QLatin1Char('A'));
        for (QChar &letter : letters)
            letter = QLatin1Char(char('A' + random->bounded(NameLetters)));
        const QString metadataName = directory + QLatin1Char('/') + letters + QLatin1String(".qvi");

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
        return metadataName;
    }
}

void MatrixCache::setDirectory(const QString &path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_directory = QDir(path);
        m_index.clear();
    }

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
            entry.fileName = stored.metadataFileName();
            for (const QVariant &source : record.value(SourcesKey).toList()) {
                const QVariantMap fields = source.toMap();
                entry.sources.append(CacheSource{
                    fields.value(FileNameKey).toString(),
                    QDateTime::fromMSecsSinceEpoch(fields.value(MtimeKey).toLongLong())});
            }
        } catch (const std::exception &) {
            qCDebug(lcCache) << "Cache subsystem can not open file.";
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_index.append(entry);
    }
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
    settings->registerDirectory(0, DirectoryKey, QStringLiteral("Cache directory"),
                                QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    const std::weak_ptr<MatrixCache *> self = m_self;
    settings->subscribe(DirectoryKey, [self, settings](const QVariant &) {
        if (const auto cache = self.lock())
            (*cache)->setDirectory(settings->propertyValue(DirectoryKey).toString());
    });
    // Cleared only now: a cache whose settings could not be reached tries
    // again at its next use instead of working in the current directory.
    m_needsInitialization = false;
    setDirectory(settings->propertyValue(DirectoryKey).toString());
}
