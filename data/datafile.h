// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/metadatatable.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QSaveFile>
#include <QString>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

// The file pair behind a dataset: a JSON metadata file (".qvi") with the
// dimensions, the header members and the per-sample metadata, and a headerless
// array of little-endian float32 (".qvd"): the calibration row, then one row
// of intensities per sample.
//
// Intensities are never read into memory as a whole: callers map the range
// they need, work on the floats in place and hand the pointer back to unmap().
// The metadata is parsed once at opening (its rows, with DeferRows, when
// first asked for) and written back by save() and at destruction.
//
// Created by the matrix cache; everything else reaches it through a Matrix.
class DataFile
{
public:
    enum Mode {
        ReadOnly = 0,  // both files must exist; nothing is ever written
        ReadWrite = 1, // files are created when missing, contents kept
        Overwrite = 2, // the data file is truncated; the metadata is read
    };
    // Added to ReadOnly: a metadata document of a megabyte or more has its
    // rows converted when metadata() is first called (at opening they are
    // only parsed, so that a document that is not JSON fails there as ever,
    // and counted). For the cache's own results, which are often served
    // without their per-spectrum tables being read; metadata() throws
    // std::runtime_error, naming the file, should the rows then not read
    // (JSON nested deeper than MetadataDocument::MaxDepth).
    static constexpr int DeferRows = 0x10;

    // Opens or creates the pair for fileName (".qvi" is appended when the name
    // does not end with it). Throws std::runtime_error by value when it cannot.
    DataFile(QString fileName, int mode);
    DataFile(const DataFile &) = delete;
    DataFile &operator=(const DataFile &) = delete;
    // Saves the metadata (unless read-only) and releases every mapping.
    virtual ~DataFile();

    quint64 samples() const { return m_sampleCount; }
    quint64 wavelengths() const { return m_wavelengthCount; }

    // What setSamples, setWavelengths and resize throw (as a pointer to a
    // new object that the catcher deletes) when the data file cannot grow:
    // what() is "File can not be resized"; detail() names the file, the size
    // and the cause ("the disk is full").
    class ResizeFailure : public std::runtime_error
    {
    public:
        explicit ResizeFailure(const QString &detail);
        QString detail() const { return m_detail; }

    private:
        QString m_detail;
    };
    // A failure's text for the user: what() with the detail of a
    // ResizeFailure.
    static QString describe(const std::exception &failure);

    // Both throw a pointer to a new ResizeFailure when the data file cannot
    // grow; the catcher deletes it.
    void setSamples(quint64 samples);
    void setWavelengths(quint64 wavelengths);
    // Grows the data file to hold (samples + 1) rows and sets both counts.
    // Takes no lock: only a caller holding the dataset alone may call it.
    void resize(quint64 samples, quint64 wavelengths);

    // The calibration row, owned by the dataset: valid until the number of
    // wavelengths changes; never passed to unmap(). Null when the data file
    // cannot be grown to one row.
    float *calibration();

    // count consecutive intensities from (sample, firstWavelength); AllWavelengths
    // means one row's worth. A range may run on into the following rows. Throws
    // std::runtime_error by value when the range passes the end of the data file.
    static constexpr quint64 AllWavelengths = ~quint64(0);
    float *map(quint64 firstWavelength, quint64 sample, quint64 count = AllWavelengths);
    // Releases one hand-out of a pointer from map(); anything else is ignored.
    void unmap(float *pointer);
    // The number of hand-outs of map() not yet released.
    int mappedCount();
    // Unmaps the windows that map() keeps for reuse but no hand-out uses, for
    // a caller that is done with the dataset for a while.
    void releaseIdleMappings();

    QMap<QString, QVariant> &header() { return m_header; }
    // Inserts an invalid value when the key is absent.
    QVariant &headerValue(const QString &key) { return m_header[key]; }
    MetadataTable &metadata()
    {
        if (m_rowsPending.load(std::memory_order_acquire))
            loadPendingRows();
        return m_metadata;
    }
    QVariant &metadataValue(int sample, const QString &key) { return metadata().value(sample, key); }

    QString dataFileName() const { return m_dataFile.fileName(); }
    // The data file that goes with a metadata file: same directory (made
    // absolute), same base name, ".qvd".
    static QString dataFileNameFor(const QString &metadataFileName);
    QString metadataFileName() const { return m_metadataFile.fileName(); }

    // Writes the metadata file when it is writable and its content changed
    // since the last write (or always, with force). The old file is replaced
    // atomically, so it is never left half-written. Throws std::runtime_error
    // when the new file cannot be written; the old one is then untouched.
    void save(bool force = false);
    // save(true) in two halves, for a writer that makes other files durable
    // before the new document may replace the old one and would rather
    // write the document meanwhile: writeMetadata() writes it beside the
    // current file (throwing as save() does), commitMetadata() puts it in
    // its place. The dataset must not change in between; a pending document
    // dropped without its commit leaves the old file as it was.
    class PendingMetadata;
    std::unique_ptr<PendingMetadata> writeMetadata();
    void commitMetadata(std::unique_ptr<PendingMetadata> pending);
    QByteArray toJson() const;

    // Writes the intensities written so far through the mappings to the disk,
    // so that metadata saved afterwards never describes data that a crash of
    // the system could still lose. Throws std::runtime_error naming the file.
    // Waits without holding the dataset, which can be used meanwhile.
    void sync();
    // Starts writing the intensities to the disk without waiting, so that a
    // sync() of several datasets afterwards waits for all of them at once.
    void startWriteback();
    // What makes the dataset unusable as it is on disk, or an empty text: the
    // data file is shorter than the counts need, or the counts differ from
    // those the metadata file was written with; for a dataset opened
    // read-only also: "data" lists another number of spectra than the
    // counts, the data file is not the size or not the file the metadata was
    // written with (its "data_file" record), or it is longer than the counts
    // need without a record that it was written so. Meant for datasets read
    // from elsewhere, before their counts are trusted for any allocation.
    QString damage() const;
    // Makes this new dataset's data file (still empty) a second name of
    // source's data file, instead of a copy of it: for a result whose
    // intensities are exactly another's. The data file is open read-only from
    // then on (its rows, calibration included, can no longer be written), so
    // the source is never written through it. False, changing nothing, when
    // the system cannot (another file system, a file of another user); the
    // caller copies then.
    bool linkDataFrom(DataFile &source);
    // Rows first .. first + count - 1 (all wavelengths) read into or written
    // from memory the caller owns, by the system's read and write: for a
    // sweep over a large dataset this costs a copy, where a mapping costs a
    // page fault for every 4 KB (and a costly one on virtual machines).
    // Throw std::runtime_error naming the file when the rows lie outside it
    // or the system fails (a full disk when writing), and, as map() and
    // calibration() do, naming the block when bytes read differ from what
    // the metadata file recorded of them.
    void readRows(quint64 first, quint64 count, float *to);
    void writeRows(quint64 first, quint64 count, const float *from);
    // Makes rows first .. first + count - 1 of this dataset those of source
    // (of as many wavelengths), copied by the system (in the kernel, or by
    // sharing the blocks where the file system can), or by reads and writes
    // where it cannot (between file systems). False, writing nothing, when
    // the wavelengths differ or the rows lie outside either dataset; throws
    // as readRows and writeRows do when reading or writing fails.
    bool copyRowsFrom(DataFile &source, quint64 first, quint64 count);
    // Bytes offset .. offset + length - 1 of file from into the same place of
    // file to (which exists), copied by the system, nothing read into this
    // process. False when the system cannot; the range may be partly copied.
    static bool copyBytes(const QString &from, const QString &to, qint64 offset, qint64 length);
    // Makes the dataset write nothing more, from save() or its destructor:
    // for files that are being deleted.
    void discard();

    // The record a metadata file keeps of its data file (member "data_file":
    // its "size", a "fingerprint" of its bytes, the CRC-32C of each block
    // and a "checksum" of all that and the counts), as this dataset's would
    // be written now: for a writer that writes a copy of the pair itself,
    // after a byte-for-byte copy of its data file. Sums recorded but not yet
    // checked are passed on as recorded, so a damaged block stays one.
    QVariantMap dataFileRecord();

private:
    struct Region;
    struct SavedState
    {
        bool valid = false;
        quint64 samples = 0;
        quint64 wavelengths = 0;
        quint64 tableChanges = 0;
        QMap<QString, QVariant> header;
    };

    std::unique_ptr<PendingMetadata> writeMetadataLocked(QVariantMap record, quint64 changes);
    void commitMetadataLocked(PendingMetadata &pending);

    quint64 rowsToWrite() const;
    // A shared lock on the open data file, released when it is closed;
    // false when the file had been deleted by the time it was had.
    bool holdDataFile();
    QVariantMap dataFileRecordLocked();
    // The blocks' sums follow the data file to length bytes: a block that
    // is new, or ends elsewhere now, is to be summed.
    void trackLengthLocked(qint64 length);
    void markWrittenLocked(qint64 offset, qint64 length);
    bool writableMappingsLocked() const;
    // The blocks over bytes offset .. offset + length - 1 whose recorded sums
    // are still to be compared with the bytes.
    std::vector<qint64> uncheckedBlocksLocked(qint64 offset, qint64 length) const;
    // Compares them, reading what they hold (from have, bytes haveOffset ..
    // haveOffset + haveLength - 1 of the file where it holds them). Throws
    // std::runtime_error naming the file and the first block that differs.
    void checkBlocks(const std::vector<qint64> &blocks, const uchar *have, qint64 haveOffset, qint64 haveLength);
    void checkBlocksLocked(qint64 offset, qint64 length);
    void confirmBlocksLocked(const std::vector<std::pair<qint64, quint32>> &sums);
    static QByteArray digestOf(const QMap<QString, QVariant> &header, quint64 samples, quint64 wavelengths,
                               const MetadataTable *table, quint64 rows);
    // Converts the rows of a document whose opening only counted them.
    // Throws std::runtime_error when they do not read.
    void loadPendingRows();
    float *mapLocked(qint64 offset, qint64 length);
    float *calibrationLocked();
    void releaseCalibration();
    void releaseRegions();
    void evictIdleRegions(int keep);

    std::mutex m_mutex;
    QMap<QString, QVariant> m_header;
    // The digest of the document last written, or of the reference image
    // taken at opening; whole documents of a million rows are not kept.
    QByteArray m_lastWritten;
    // What that document was made of, when it was written by save().
    SavedState m_saved;
    MetadataTable m_metadata;
    // The rows of a large read-only document are converted when first asked
    // for, so that a cached result whose per-spectrum table nothing reads
    // costs its opening little; the document stays open for them (the same
    // file, should its name be given to another meanwhile).
    std::atomic<bool> m_rowsPending{false};
    std::mutex m_rowsMutex;
    std::unique_ptr<QFile> m_pendingRows;
    QFile m_dataFile;
    [[maybe_unused]] int m_mode = ReadOnly; // as opened; the writability below decides
    // Every pointer handed out by map() and not yet released, in hand-out
    // order; a pointer may occur more than once.
    QVector<uchar *> m_mappings;
    // Windows of the data file that map() hands out pointers into. They stay
    // mapped while idle, so mapping row after row costs no system call.
    QVector<Region *> m_regions;
    QVector<Region *> m_mappingRegions; // the window of each entry of m_mappings
    QVector<QPair<qint64, qint64>> m_mappingRanges; // and its bytes (offset, length)
    quint64 m_regionClock = 0;
    qint64 m_knownLength = 0; // of the data file, at least; it never shrinks
    uchar *m_calibrationPointer = nullptr;
    qint64 m_calibrationLength = 0;
    QFile m_metadataFile;
    bool m_metadataWritable = false;
    quint64 m_sampleCount = 0;
    quint64 m_wavelengthCount = 0;
    quint64 m_writtenShape[2] = {0, 0};
    bool m_hasWrittenShape = false;
    // Read from the metadata file: the elements of its "data" (-1: none),
    // and its record of the data file (size -1: none; -2: damaged).
    qint64 m_documentRows = -1;
    qint64 m_recordedSize = -1;
    QString m_recordedFingerprint;
    // The record last written, and whether the data file may have been
    // written since (through a mapping, or grown).
    QVariantMap m_savedRecord;
    bool m_dataDirty = false;
    // The CRC-32C of each block of the data file (the last one may be
    // shorter), covering its first m_blockedLength bytes: as recorded by the
    // metadata file and not yet compared with the bytes, compared or summed
    // here, or to be summed again (written since, or new).
    enum class BlockState : quint8 { Recorded, Checked, Stale };
    qint64 m_blockSize;
    qint64 m_blockedLength = 0;
    std::vector<quint32> m_blockSums;
    std::vector<BlockState> m_blockStates;
    // The record's "checksum" does not match the counts read with it.
    bool m_countsUnbound = false;
};

class DataFile::PendingMetadata
{
    friend class DataFile;
    explicit PendingMetadata(const QString &fileName)
        : file(fileName)
    {
    }
    QSaveFile file;
    QByteArray digest;
    SavedState state;
    QVariantMap record;
};
