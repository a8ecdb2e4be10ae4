#pragma once

#include "data/matrix.h"
#include "framework/dicontainer.h"

#include <QDateTime>
#include <QDir>
#include <QString>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>
#include <mutex>

class QLockFile;

// A source file of a cached result, with its modification time and size when
// the result was stored (size -1: not recorded, by an older version).
struct CacheSource
{
    QString fileName;
    QDateTime modified;
    qint64 size = -1;
};

struct CacheEntry
{
    QVector<CacheSource> sources;
    QVariant op;
    // The result's metadata file: absolute when read from the directory,
    // relative to the cache directory when stored by this process.
    QString fileName;
    // The results' generation it was stored by (0: before they were counted).
    int generation = 0;
};

// Keeps the results of computations on disk and hands them back when the same
// operation is asked for again on unchanged input files.
//
// A result is identified by an operation key together with the set of source
// files it was computed from; it is valid while every source has the
// modification time and size it had when the result was stored. Every result
// is a file pair in the cache directory (the setting "Cache/directory", by
// default a private per-user directory), whose metadata records the key and
// the sources under "cached", so that results survive a restart.
//
// A result becomes an entry only once it is complete: while it is filled its
// "cached" member is null, and a lock file beside it (NAME.lock) tells that its
// writer is alive. "cached" is written by the last, atomic save of the
// metadata, after the intensities reached the disk. A process that dies while
// filling leaves a pair that no process serves, and that a later directory
// scan deletes once the lock shows its writer gone.
//
// Bound as "class MatrixCache". Lookups and stores may run on several threads
// and in several processes sharing one directory.
class MatrixCache
{
public:
    // Raised whenever what the toolkit computes for a key changes (the
    // numbers or the layout of a result): entries of another generation are
    // never served, so a run served from the cache gives what a fresh run
    // gives. 2: scores from centred spectra, variance shares summed in
    // double, limits that know a model without residual.
    static constexpr int Generation = 2;

    using Fill = std::function<void(Matrix)>;
    using FillSeveral = std::function<void(QVector<Matrix>)>;

    // container provides the Settings service; it is not owned and must
    // outlive the cache.
    explicit MatrixCache(DIContainer *container);
    MatrixCache(const MatrixCache &) = delete;
    MatrixCache &operator=(const MatrixCache &) = delete;
    ~MatrixCache();

    bool contains(const Matrix &input, const QVariant &op);
    // The valid result opened read-only, or a null Matrix.
    Matrix find(const Matrix &input, const QVariant &op);
    Matrix find(const QVector<Matrix> &inputs, const QVariant &op);
    Matrix find(const QVector<QString> &sources, const QVariant &op);

    // The result for op, computed through fill when there is none: fill gets a
    // new dataset opened for writing, without dimensions. When fill throws, the
    // new files are deleted and the exception passes on unchanged.
    Matrix getOrCreate(const Matrix &input, const QVariant &op, const Fill &fill);
    Matrix getOrCreate(const QVector<Matrix> &inputs, const QVariant &op, const Fill &fill);
    // One result per key, in key order. Unless all are found, fill is called
    // once with all of them: the found ones read-only, the missing ones new and
    // empty; it must write only the empty ones.
    QVector<Matrix> getOrCreate(const Matrix &input, const QVector<QVariant> &ops,
                                const FillSeveral &fill);

    // Switches to path and rebuilds the index from the files there; deletes
    // the unfinished results of writers that died.
    void setDirectory(const QString &path);
    QString directory() const;
    // Where results go unless the setting says otherwise: the per-user cache
    // location.
    static QString defaultDirectory();
    // Registers "Cache/directory" with the settings, subscribes to its changes
    // and switches to its value. Runs by itself before the first use.
    void initialize();

    // A new, empty metadata file in the cache directory, with its data file
    // beside it, under a name that no other file had: both are created
    // exclusively, so a name taken by another process in the meantime is
    // never reused. Returns its absolute path.
    QString newFileName();

private:
    struct NewResult;

    QVector<QString> sourcesOf(const QVector<Matrix> &inputs) const;
    void initializeIfNeeded();
    QString resolve(const QString &fileName) const;
    QVariantList recordSources(const QVector<QString> &sources, QVector<CacheSource> *recorded) const;
    bool isFresh(const CacheEntry &entry) const;
    void dropStale(const CacheEntry &entry);
    NewResult createResult();
    QString newFileNameLocked(std::unique_ptr<QLockFile> *lock);
    void removeAbandoned(const QDir &directory);

    DIContainer *m_container; // not owned
    bool m_needsInitialization = true;
    QVector<CacheEntry> m_index;
    QDir m_directory;
    mutable std::mutex m_mutex;
    std::mutex m_initializationMutex;
    // Lets the settings subscription, which outlives nothing it can check,
    // notice that the cache is gone.
    std::shared_ptr<MatrixCache *> m_self;
};

DI_INTERFACE(MatrixCache)
