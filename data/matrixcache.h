// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "framework/dicontainer.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QMap>
#include <QMultiHash>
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
    // The result's metadata file, relative to the cache directory.
    QString fileName;
    // The results' generation it was stored by (0: before they were counted).
    int generation = 0;
    // Both files' size when it was stored, and when it was last used
    // (milliseconds since the epoch).
    qint64 bytes = 0;
    qint64 used = 0;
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
// filling leaves a pair that no process serves, and that a later look at the
// directory deletes once the lock shows its writer gone.
//
// An index of the entries (".index", with the changes since it was written
// appended to ".index.log", both under the lock ".index.lock") is what a
// cache reads when it starts, with the names in the directory: an entry is
// opened only when it is looked up, and only entries the index does not know
// are read whole (and added). The cache also counts the copies a host keeps in
// its "imported" folder (see noteFileUse). The cache is kept within a size
// (setting "Cache/max_size", default the smaller of 10 GiB and a tenth of the
// space its file system offers it): after each store, the entries and copies
// used least recently are deleted until it fits, never one of which this
// process holds a handle, nor one that is being filled. (Another process that
// holds one keeps reading it: the files go only when it lets go.)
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
    // double, limits that know a model without residual. 3: Predict PCA's
    // scores summed row by row (another order of the same sums).
    static constexpr int Generation = 3;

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

    // Switches to path; its index is read at the first lookup.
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

    // The size the cache is kept within: setMaxSize's, else the setting
    // "Cache/max_size" ("10G", "500M"), else the default above.
    quint64 maxSize();
    // For this cache object only (a host's option); 0 goes back to the
    // setting.
    void setMaxSize(quint64 bytes);

    // What the cache holds: its entries (most recently used first) and the
    // host's copies ("imported/..." with their size and last use).
    struct Contents
    {
        QVector<CacheEntry> entries;
        QVector<QPair<QString, QPair<qint64, qint64>>> files; // name -> (bytes, used)
        quint64 bytes = 0;
    };
    Contents contents();
    // Deletes what was used least recently until the cache holds at most
    // maxBytes, and what dead writers left; returns the bytes freed.
    quint64 prune(quint64 maxBytes);
    // Deletes every entry and copy that no writer holds.
    quint64 clear();

    // Results created (filled) by this object so far.
    int createdCount() const;

    // A host's copy in the cache directory (relative name, such as
    // "imported/x-0123.qvi") was made or used now, and dataset opens it: it
    // is counted, and evicted with the entries when it was used least
    // recently and no handle of dataset lives.
    static void noteFileUse(const QString &directory, const QString &relativeName, const Matrix &dataset);

private:
    struct NewResult;

    QVector<QString> sourcesOf(const QVector<Matrix> &inputs) const;
    void initializeIfNeeded();
    void loadIfNeeded();
    // Reads the index and its log (reconcile: and looks at the directory).
    void load(bool reconcile);
    QString resolve(const QString &fileName) const;
    QVariantList recordSources(const QVector<QString> &sources, QVector<CacheSource> *recorded) const;
    // The entries recorded for op on sources, read from the log or the
    // directory when the index has none.
    QVector<CacheEntry> candidates(const QVector<QString> &sources, const QVariant &op);
    // The dataset of entry when its own record still says it is the result
    // of op on sources and it is whole; null otherwise.
    Matrix open(const CacheEntry &entry, const QVector<QString> &sources, const QVariant &op);
    bool isFresh(const CacheEntry &entry) const;
    void dropStale(const CacheEntry &entry);
    NewResult createResult();
    QString newFileNameLocked(std::unique_ptr<QLockFile> *lock);
    // Into the index and its log; created: new results of this object.
    void addEntries(const QVector<CacheEntry> &entries, const QVector<Matrix> &datasets, bool created = true);
    void markUsed(const CacheEntry &entry, const Matrix &dataset);
    void readLogTail();
    quint64 evict(quint64 maxBytes, bool everything);
    void evictIfNeeded();
    // Folds a long log into the index.
    void compactIfLarge();

    DIContainer *m_container; // not owned
    bool m_needsInitialization = true;
    // The index of the entries by file name, and the file names by a hash of
    // their key and source names.
    QHash<QString, CacheEntry> m_index;
    QMultiHash<quint64, QString> m_byKey;
    // The host's copies: relative name -> (bytes, last use).
    QHash<QString, QPair<qint64, qint64>> m_files;
    bool m_loaded = false;
    bool m_reconciled = false; // the directory was looked at since the load
    qint64 m_logRead = 0; // bytes of the log applied so far
    QString m_indexStamp;  // of the index file the log belongs to
    QDir m_directory;
    quint64 m_maxSize = 0;
    int m_created = 0;
    mutable std::recursive_mutex m_mutex;
    std::mutex m_initializationMutex;
    // Lets the settings subscription, which outlives nothing it can check,
    // notice that the cache is gone.
    std::shared_ptr<MatrixCache *> m_self;
};

DI_INTERFACE(MatrixCache)
