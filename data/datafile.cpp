// SPDX-License-Identifier: BSD-3-Clause
#include "data/datafile.h"

#include "data/crc32c.h"
#include "data/diskspace.h"

#include "data/metadatadocument.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <limits>
#include <string>
#include <stdexcept>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcDataFile, "chemtk.datafile", QtWarningMsg)

namespace {

const QString SamplesKey = QStringLiteral("samples");
const QString WavelengthsKey = QStringLiteral("wavelengths");
const QString DataKey = QStringLiteral("data");
// The metadata columns in table order: the members of each "data" object come
// back in alphabetical order, so without it a reopened dataset would list its
// columns differently from the one that was written.
const QString ColumnsKey = QStringLiteral("columns");
// The counts again, as the file was last written: a damaged or hand-edited
// count is noticed instead of re-reading the data at another width.
const QString ShapeKey = QStringLiteral("shape");
// What the data file was when the metadata was last written: its size and a
// fingerprint of its bytes. A metadata file beside another data file (a
// write interrupted between the two files, a copy of another dataset's) is
// told from its own pair by them, and a data file longer than its counts need
// is taken only when the metadata says it was written so.
const QString DataFileKey = QStringLiteral("data_file");
const QString SizeKey = QStringLiteral("size");
const QString FingerprintKey = QStringLiteral("fingerprint");
// The fingerprint reads this many blocks of this size, spread evenly over
// the data file (all of it when it is smaller): cheap on every open, and
// unlike any other dataset's bytes.
constexpr int FingerprintBlocks = 16;
constexpr qint64 FingerprintBlockSize = 4096;
// The fingerprint misses a changed byte between its samples, and neither
// notices counts edited consistently (samples and wavelengths swapped, and
// "shape" with them). So the record also keeps the CRC-32C of every block of
// the data file ("blocks": eight hexadecimal digits each, in file order),
// taken when written and compared when a block is first read, and a
// "checksum" of the counts and the rest of the record, compared at opening.
const QString BlockSizeKey = QStringLiteral("block_size");
const QString BlocksKey = QStringLiteral("blocks");
const QString ChecksumKey = QStringLiteral("checksum");
// Large enough that the record stays small (40 KB of sums for 5 GB) and a
// read costs little beside it; small enough that looking at one spectrum
// checks little more than that spectrum.
constexpr qint64 DefaultBlockSize = qint64(1) << 20;
constexpr qint64 SmallestBlockSize = qint64(1) << 12;
constexpr qint64 LargestBlockSize = qint64(1) << 30;

constexpr qint64 FloatSize = 4;
// With DeferRows, metadata documents from this size on have their rows
// converted when first asked for (about 5 ms a megabyte).
constexpr qint64 DeferredRowsSize = qint64(1) << 20;
// map() hands out pointers into windows of this size, aligned to it, so
// that consecutive rows share one mapping.
constexpr qint64 WindowSize = qint64(64) << 20;
// Windows that no hand-out uses any more are kept for reuse, up to this many.
constexpr int MaxIdleRegions = 8;
constexpr int MapAttempts = 5;

using Wide = unsigned __int128;

QString toDecimal(Wide value)
{
    if (value == 0)
        return QStringLiteral("0");
    QString digits;
    while (value != 0) {
        digits.prepend(QLatin1Char(char('0' + int(value % 10))));
        value /= 10;
    }
    return digits;
}

// A count from the metadata file: a non-negative whole number that fits in
// 64 bits, or nothing.
bool readCount(const QVariant &value, quint64 *count)
{
    // A number in the document, not text or a truth value that converts to one.
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        break;
    default:
        return false;
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !(number >= 0) || number >= 18446744073709551616.0 || std::floor(number) != number)
        return false;
    *count = quint64(number);
    return true;
}

// Grows file to length bytes. Space is reserved on the disk as well, so that a
// full disk is reported here rather than as a fault when a mapping is written.
// *error: why it could not.
bool growFile(QFile &file, qint64 length, int *error = nullptr)
{
    const qint64 current = file.size();
    if (current >= length)
        return true;
    if (!file.isWritable()) {
        if (error)
            *error = EBADF;
        return false;
    }
    const int rc = posix_fallocate(file.handle(), current, length - current);
    if (rc == 0)
        return true;
    if (error)
        *error = rc;
    if (rc == ENOSPC || rc == EFBIG)
        return false;
    return file.resize(length);
}

QString hexOf(quint32 value)
{
    static const char digits[] = "0123456789abcdef";
    char text[8];
    for (int i = 7; i >= 0; --i, value >>= 4)
        text[i] = digits[value & 15u];
    return QString::fromLatin1(text, 8);
}

QString hexOf(const std::vector<quint32> &sums)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray text(int(sums.size() * 8), Qt::Uninitialized);
    char *at = text.data();
    for (quint32 value : sums) {
        for (int i = 7; i >= 0; --i, value >>= 4)
            at[i] = digits[value & 15u];
        at += 8;
    }
    return QString::fromLatin1(text);
}

// Eight hexadecimal digits per sum, or false.
bool sumsFromHex(const QString &text, std::vector<quint32> *sums)
{
    if (text.size() % 8 != 0)
        return false;
    sums->assign(size_t(text.size() / 8), 0);
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        quint32 digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        (*sums)[size_t(i / 8)] = ((*sums)[size_t(i / 8)] << 4) | digit;
    }
    return true;
}

// What the record's "checksum" covers: the counts its metadata file gives
// and every other member of the record.
QString recordChecksum(quint64 samples, quint64 wavelengths, const QVariantMap &record)
{
    const QByteArray text = QStringLiteral("%1 %2 %3 %4 %5 ")
                                .arg(samples)
                                .arg(wavelengths)
                                .arg(qint64(record.value(SizeKey).toDouble()))
                                .arg(record.value(FingerprintKey).toString())
                                .arg(qint64(record.value(BlockSizeKey).toDouble()))
                                .toLatin1()
        + record.value(BlocksKey).toString().toLatin1();
    return hexOf(Crc32c::extend(0, text.constData(), size_t(text.size())));
}

// All of count bytes at offset, or false (errno set; 0 at an early end).
template<typename Call>
bool wholeTransfer(Call call, qint64 count, qint64 offset)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t moved = call(done, size_t(count - done), off_t(offset + done));
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0) {
            if (moved == 0)
                errno = 0;
            return false;
        }
        done += moved;
    }
    return true;
}

bool readAt(int descriptor, char *to, qint64 count, qint64 offset)
{
    return wholeTransfer([&](qint64 done, size_t size, off_t at) { return ::pread(descriptor, to + done, size, at); },
                         count, offset);
}

// A failed read of the file named, with the system's reason.
[[noreturn]] void failRead(const QString &fileName)
{
    throw std::runtime_error(QStringLiteral("%1 can not be read: %2")
                                 .arg(fileName, QString::fromLocal8Bit(std::strerror(errno ? errno : EIO)))
                                 .toStdString());
}

// The CRC-32C of bytes begin .. end - 1 of the file open as descriptor,
// taken from have (bytes haveOffset .. haveOffset + haveLength - 1 of the
// file, in memory already) where it holds them, else read. False when the
// file cannot be read.
bool sumOfRange(int descriptor, qint64 begin, qint64 end, const uchar *have, qint64 haveOffset, qint64 haveLength,
                quint32 *sum)
{
    // Read in pieces that stay in the processor's cache for the sum, into
    // a buffer of the thread's own, allocated once.
    constexpr qint64 Piece = qint64(256) << 10;
    thread_local std::unique_ptr<char[]> scratch;
    quint32 crc = 0;
    auto read = [&](qint64 from, qint64 to) {
        if (from < to && !scratch)
            scratch.reset(new char[size_t(Piece)]);
        while (from < to) {
            const qint64 count = std::min(to - from, Piece);
            if (!readAt(descriptor, scratch.get(), count, from))
                return false;
            crc = Crc32c::extend(crc, scratch.get(), size_t(count));
            from += count;
        }
        return true;
    };
    const qint64 haveBegin = have ? std::clamp(haveOffset, begin, end) : end;
    const qint64 haveEnd = have ? std::clamp(haveOffset + haveLength, haveBegin, end) : end;
    if (!read(begin, haveBegin))
        return false;
    if (haveEnd > haveBegin)
        crc = Crc32c::extend(crc, have + (haveBegin - haveOffset), size_t(haveEnd - haveBegin));
    if (!read(haveEnd, end))
        return false;
    *sum = crc;
    return true;
}

// The sums of blocks (of blockSize bytes, the file being length long), each
// with its block, as sumOfRange takes them; throws naming fileName when the
// file cannot be read.
std::vector<std::pair<qint64, quint32>> sumsOfBlocks(int descriptor, const std::vector<qint64> &blocks,
                                                     qint64 blockSize, qint64 length, const uchar *have,
                                                     qint64 haveOffset, qint64 haveLength, const QString &fileName)
{
    std::vector<std::pair<qint64, quint32>> sums;
    for (const qint64 block : blocks) {
        quint32 sum;
        const qint64 begin = block * blockSize;
        if (!sumOfRange(descriptor, begin, std::min(begin + blockSize, length), have, haveOffset, haveLength, &sum))
            failRead(fileName);
        sums.emplace_back(block, sum);
    }
    return sums;
}

// The fingerprint of the data file open as descriptor, of length bytes; empty
// when it cannot be read.
QString fingerprintOf(int descriptor, qint64 length)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    const quint64 size = quint64(length);
    hash.addData(reinterpret_cast<const char *>(&size), int(sizeof size));
    QByteArray block(int(FingerprintBlockSize), Qt::Uninitialized);
    auto add = [&](qint64 offset, qint64 count) {
        if (!readAt(descriptor, block.data(), count, offset))
            return false;
        hash.addData(block.constData(), int(count));
        return true;
    };
    if (length <= FingerprintBlocks * FingerprintBlockSize) {
        for (qint64 offset = 0; offset < length; offset += FingerprintBlockSize) {
            if (!add(offset, std::min(FingerprintBlockSize, length - offset)))
                return QString();
        }
    } else {
        for (int i = 0; i < FingerprintBlocks; ++i) {
            const qint64 offset = (length - FingerprintBlockSize) / (FingerprintBlocks - 1) * i;
            if (!add(offset, FingerprintBlockSize))
                return QString();
        }
    }
    return QString::fromLatin1(hash.result().toHex().left(16));
}

// Parses the document of an open file where it lies, through a mapping (one
// of hundreds of megabytes is neither copied nor read into memory of its
// own), else from its bytes read: parse(text, size, readable) with the
// bytes that may be read at text (a mapping's last page is there to read,
// and zero).
template <class Parse>
MetadataDocument::Result parseDocument(QFile &file, const Parse &parse)
{
    const qint64 size = file.size();
    const uchar *mapped = file.map(0, size);
    if (!mapped) {
        const QByteArray bytes = file.readAll();
        return parse(bytes.constData(), bytes.size(), std::max<qint64>(bytes.size(), bytes.capacity()));
    }
    const qint64 page = qint64(sysconf(_SC_PAGESIZE));
    const MetadataDocument::Result parsed =
        parse(reinterpret_cast<const char *>(mapped), size, (size + page - 1) / page * page);
    file.unmap(const_cast<uchar *>(mapped));
    return parsed;
}
} // namespace

struct DataFile::Region
{
    uchar *base = nullptr;
    qint64 offset = 0;
    qint64 length = 0;
    int users = 0;
    quint64 lastUse = 0;
};

QVariantMap DataFile::dataFileRecord()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadataWritable && !m_dataDirty ? m_savedRecord : dataFileRecordLocked();
}

QVariantMap DataFile::dataFileRecordLocked()
{
    const qint64 length = m_dataFile.size();
    m_knownLength = std::max(m_knownLength, length);
    trackLengthLocked(length);
    if (m_dataFile.isWritable()) {
        markWrittenLocked(0, m_calibrationLength);
        for (const auto &range : qAsConst(m_mappingRanges))
            markWrittenLocked(range.first, range.second);
    }
    for (size_t block = 0; block < m_blockStates.size(); ++block) {
        if (m_blockStates[block] != BlockState::Stale)
            continue;
        const qint64 begin = qint64(block) * m_blockSize;
        // Read again rather than summed through the windows still mapped:
        // their pages may not be this process's yet, and a page fault for
        // every 4 KB costs more than the copy.
        if (!sumOfRange(m_dataFile.handle(), begin, std::min(begin + m_blockSize, m_blockedLength), nullptr, 0, 0,
                        &m_blockSums[block]))
            failRead(m_dataFile.fileName());
        m_blockStates[block] = BlockState::Checked;
    }
    // What is still mapped for writing may change after this: summed again
    // next time.
    if (m_dataFile.isWritable()) {
        markWrittenLocked(0, m_calibrationLength);
        for (const auto &range : qAsConst(m_mappingRanges))
            markWrittenLocked(range.first, range.second);
    }
    QVariantMap record{{SizeKey, double(length)},
                       {FingerprintKey, fingerprintOf(m_dataFile.handle(), length)},
                       {BlockSizeKey, double(m_blockSize)},
                       {BlocksKey, hexOf(m_blockSums)}};
    record.insert(ChecksumKey, recordChecksum(m_sampleCount, m_wavelengthCount, record));
    return record;
}

void DataFile::trackLengthLocked(qint64 length)
{
    if (length == m_blockedLength)
        return;
    // The block that ended the file ends elsewhere now.
    if (m_blockedLength % m_blockSize != 0 && !m_blockStates.empty())
        m_blockStates.back() = BlockState::Stale;
    const size_t count = size_t((length + m_blockSize - 1) / m_blockSize);
    m_blockSums.resize(count, 0);
    m_blockStates.resize(count, BlockState::Stale);
    if (length < m_blockedLength && count > 0)
        m_blockStates.back() = BlockState::Stale;
    m_blockedLength = length;
}

void DataFile::markWrittenLocked(qint64 offset, qint64 length)
{
    if (length <= 0)
        return;
    const size_t last = std::min(size_t((offset + length - 1) / m_blockSize) + 1, m_blockStates.size());
    for (size_t block = size_t(offset / m_blockSize); block < last; ++block)
        m_blockStates[block] = BlockState::Stale;
}

bool DataFile::writableMappingsLocked() const
{
    return m_dataFile.isWritable() && (m_calibrationPointer || !m_mappings.isEmpty());
}

std::vector<qint64> DataFile::uncheckedBlocksLocked(qint64 offset, qint64 length) const
{
    std::vector<qint64> blocks;
    if (length <= 0)
        return blocks;
    const qint64 last = std::min((offset + length - 1) / m_blockSize + 1, qint64(m_blockStates.size()));
    for (qint64 block = offset / m_blockSize; block < last; ++block) {
        if (m_blockStates[size_t(block)] == BlockState::Recorded)
            blocks.push_back(block);
    }
    return blocks;
}

void DataFile::checkBlocks(const std::vector<qint64> &blocks, const uchar *have, qint64 haveOffset, qint64 haveLength)
{
    int handle;
    qint64 blockSize, blockedLength;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_dataFile.handle();
        blockSize = m_blockSize;
        blockedLength = m_blockedLength;
    }
    // Summed without the lock: other readers go on meanwhile.
    const auto sums =
        sumsOfBlocks(handle, blocks, blockSize, blockedLength, have, haveOffset, haveLength, m_dataFile.fileName());
    std::lock_guard<std::mutex> lock(m_mutex);
    confirmBlocksLocked(sums);
}

void DataFile::checkBlocksLocked(qint64 offset, qint64 length)
{
    confirmBlocksLocked(sumsOfBlocks(m_dataFile.handle(), uncheckedBlocksLocked(offset, length), m_blockSize,
                                     m_blockedLength, nullptr, 0, 0, m_dataFile.fileName()));
}

void DataFile::confirmBlocksLocked(const std::vector<std::pair<qint64, quint32>> &sums)
{
    for (const auto &[block, sum] : sums) {
        // Written since it was listed: what was recorded no longer applies.
        if (size_t(block) >= m_blockStates.size() || m_blockStates[size_t(block)] != BlockState::Recorded)
            continue;
        if (sum != m_blockSums[size_t(block)]) {
            const qint64 begin = block * m_blockSize;
            throw std::runtime_error(
                QStringLiteral("The data file %1 does not hold what was written to it: its block %2 of %3 (bytes "
                               "%4 to %5) differs from the checksum its metadata file recorded; the file was "
                               "damaged or changed after it was written")
                    .arg(m_dataFile.fileName())
                    .arg(block + 1)
                    .arg(m_blockStates.size())
                    .arg(begin)
                    .arg(std::min(begin + m_blockSize, m_blockedLength) - 1)
                    .toStdString());
        }
        m_blockStates[size_t(block)] = BlockState::Checked;
    }
}

DataFile::DataFile(QString fileName, int mode)
    : m_mode(mode & ~DeferRows)
    , m_blockSize(DefaultBlockSize)
{
    const bool deferRows = (mode & DeferRows) != 0;
    mode &= ~DeferRows;
    fileName.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const int lastSlash = fileName.lastIndexOf(QLatin1Char('/'));
    if (lastSlash > 0)
        QDir().mkpath(fileName.left(lastSlash));
    if (!fileName.endsWith(QLatin1String(".qvi")))
        fileName += QLatin1String(".qvi");

    m_metadataFile.setFileName(fileName);
    if (mode == ReadOnly) {
        if (!m_metadataFile.exists())
            throw std::runtime_error("File does not exists");
        m_metadataFile.open(QIODevice::ReadOnly);
    } else if (mode == ReadWrite || mode == Overwrite) {
        m_metadataFile.open(QIODevice::ReadWrite);
    }
    if (!m_metadataFile.isOpen())
        throw std::runtime_error("Can not open meta file");
    if ((mode == ReadOnly || mode == ReadWrite) && !m_metadataFile.isReadable())
        throw std::runtime_error("Project metadata file is not readable");
    if ((mode == ReadWrite || mode == Overwrite) && !m_metadataFile.isWritable())
        throw std::runtime_error("Project metadata file is not writeable");
    m_metadataWritable = mode == ReadWrite || mode == Overwrite;

    const qint64 size = m_metadataFile.size();
    MetadataDocument::Result parsed = MetadataDocument::Result::NotObject;
    if (size > 0) {
        parsed = parseDocument(m_metadataFile, [&](const char *text, qint64 length, qint64 readable) {
            // A read-only document of some size: its rows are parsed and
            // counted now, converted when asked for from the same file kept
            // open.
            QVariantMap header;
            qint64 rows = -1;
            if (deferRows && mode == ReadOnly && length >= DeferredRowsSize
                && MetadataDocument::readHeader(text, length, readable, &header, &rows)
                       == MetadataDocument::Result::Ok) {
                const int handle = ::dup(m_metadataFile.handle());
                auto pending = std::make_unique<QFile>();
                if (handle >= 0 && pending->open(handle, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                    m_header = header;
                    m_documentRows = rows;
                    m_pendingRows = std::move(pending);
                    m_rowsPending.store(true, std::memory_order_release);
                    return MetadataDocument::Result::Ok;
                }
                if (handle >= 0)
                    ::close(handle);
            }
            return MetadataDocument::read(text, length, readable, &m_header, &m_metadata, &m_documentRows);
        });
    }
    // The file is rewritten by replacing it, so the handle is not kept.
    m_metadataFile.close();
    if (parsed == MetadataDocument::Result::Invalid)
        throw std::runtime_error("Document is not valid");
    if (parsed == MetadataDocument::Result::TooDeep)
        throw std::runtime_error("The metadata nests deeper than " + std::to_string(MetadataDocument::MaxDepth)
                                 + " levels");
    if (parsed == MetadataDocument::Result::NotObject) {
        if (mode == ReadOnly)
            throw std::runtime_error("Document does not contain valid Object");
        m_header.clear();
    }

    m_dataFile.setFileName(dataFileNameFor(fileName));
    if (mode == ReadOnly)
        m_dataFile.open(QIODevice::ReadOnly);
    else if (mode == ReadWrite)
        m_dataFile.open(QIODevice::ReadWrite);
    else
        m_dataFile.open(QIODevice::ReadWrite | QIODevice::Truncate);
    if (!m_dataFile.isOpen())
        throw std::runtime_error("Cannot open data file");
    // In use while this dataset lives: the cache deletes no data file that a
    // process holds (its eviction takes an exclusive lock). One that was
    // deleted while this waited for the lock is no dataset any more.
    if (!holdDataFile() && mode == ReadOnly)
        throw std::runtime_error("Cannot open data file");

    const QVariantMap record = m_header.value(DataFileKey).toMap();
    m_header.remove(DataFileKey);
    if (record.contains(SizeKey)) {
        bool ok = false;
        const double recordedSize = record.value(SizeKey).toDouble(&ok);
        m_recordedSize = ok && recordedSize >= 0 && recordedSize < 9.2e18 ? qint64(recordedSize) : -2;
        m_recordedFingerprint = record.value(FingerprintKey).toString();
    }

    const bool haveSamples = readCount(m_header.value(SamplesKey), &m_sampleCount);
    const bool haveWavelengths = readCount(m_header.value(WavelengthsKey), &m_wavelengthCount);
    if ((!haveSamples || !haveWavelengths) && size > 0)
        throw std::runtime_error("Can not read number of samples and wavelenghts");
    if (!haveSamples || !haveWavelengths)
        m_sampleCount = m_wavelengthCount = 0;

    // The sums of the blocks, when the record has them (one written before
    // them has none, and is read as before). A record with some of them, or
    // sums that do not fit its size, is a damaged record.
    const qint64 dataLength = m_dataFile.size();
    if (record.contains(BlocksKey) || record.contains(BlockSizeKey) || record.contains(ChecksumKey)) {
        quint64 blockSize = 0;
        std::vector<quint32> sums;
        const bool whole = m_recordedSize >= 0 && readCount(record.value(BlockSizeKey), &blockSize)
            && blockSize >= quint64(SmallestBlockSize) && blockSize <= quint64(LargestBlockSize)
            && sumsFromHex(record.value(BlocksKey).toString(), &sums)
            && sums.size() == size_t((m_recordedSize + qint64(blockSize) - 1) / qint64(blockSize))
            && record.value(ChecksumKey).toString().size() == 8;
        if (!whole) {
            m_recordedSize = -2;
        } else {
            m_countsUnbound = record.value(ChecksumKey).toString()
                != recordChecksum(m_sampleCount, m_wavelengthCount, record);
            // Of another length, the file is not the one the sums are of
            // (which damage() says); the sums do not apply.
            if (m_recordedSize == dataLength) {
                m_blockSize = qint64(blockSize);
                m_blockSums = std::move(sums);
                m_blockStates.assign(m_blockSums.size(), BlockState::Recorded);
                m_blockedLength = dataLength;
            }
        }
    }
    trackLengthLocked(dataLength);

    m_header.remove(ColumnsKey);
    const QVariantList shape = m_header.value(ShapeKey).toList();
    if (shape.size() == 2) {
        quint64 samples = 0, wavelengths = 0;
        if (readCount(shape.at(0), &samples) && readCount(shape.at(1), &wavelengths)) {
            m_writtenShape[0] = samples;
            m_writtenShape[1] = wavelengths;
            m_hasWrittenShape = true;
        }
    }
    m_header.remove(ShapeKey);

    m_header.remove(DataKey);

    // The reference image: what a dataset without dimensions and rows, on
    // the data file as it is, would write. Anything else differs from it and
    // gets saved. A read-only dataset writes nothing and needs none.
    if (m_metadataWritable) {
        m_savedRecord = dataFileRecordLocked();
        QMap<QString, QVariant> image = m_header;
        image.insert(DataFileKey, m_savedRecord);
        m_lastWritten = digestOf(image, 0, 0, nullptr, 0);
    }
}

void DataFile::loadPendingRows()
{
    std::lock_guard<std::mutex> lock(m_rowsMutex);
    if (!m_rowsPending.load(std::memory_order_acquire))
        return;
    const std::unique_ptr<QFile> file = std::move(m_pendingRows);
    struct Done
    {
        std::atomic<bool> &pending;
        ~Done() { pending.store(false, std::memory_order_release); }
    } done{m_rowsPending};
    QVariantMap header;
    qint64 rows = -1;
    const MetadataDocument::Result parsed =
        parseDocument(*file, [&](const char *text, qint64 length, qint64 readable) {
            return MetadataDocument::read(text, length, readable, &header, &m_metadata, &rows);
        });
    if (parsed != MetadataDocument::Result::Ok || rows != m_documentRows) {
        m_metadata.removeRows(0, m_metadata.rowCount());
        m_metadata.removeColumns(0, m_metadata.columnCount());
        throw std::runtime_error(QStringLiteral("%1: its metadata rows do not read (the file is damaged)")
                                     .arg(m_metadataFile.fileName())
                                     .toStdString());
    }
}

QString DataFile::dataFileNameFor(const QString &metadataFileName)
{
    const QFileInfo info(metadataFileName);
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QLatin1String(".qvd");
}

DataFile::~DataFile()
{
    try {
        save(false);
    } catch (const std::exception &e) {
        qCWarning(lcDataFile) << e.what();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    releaseCalibration();
    releaseRegions();
    m_dataFile.close();
}

bool DataFile::holdDataFile()
{
    const int handle = m_dataFile.handle();
    while (::flock(handle, LOCK_SH) != 0) {
        if (errno != EINTR)
            return true; // a file system without locks: held as well as it can be
    }
    struct stat info;
    return ::fstat(handle, &info) != 0 || info.st_nlink > 0;
}

void DataFile::setSamples(quint64 samples)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    resize(samples, m_wavelengthCount);
}

void DataFile::setWavelengths(quint64 wavelengths)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    resize(m_sampleCount, wavelengths);
    // Map the row again at its new width; a failure shows as a null
    // calibration() later, as it would have without the change.
    releaseCalibration();
    calibrationLocked();
}

DataFile::ResizeFailure::ResizeFailure(const QString &detail)
    : std::runtime_error("File can not be resized")
    , m_detail(detail)
{
}

QString DataFile::describe(const std::exception &failure)
{
    const QString text = QString::fromUtf8(failure.what());
    if (const auto *resize = dynamic_cast<const ResizeFailure *>(&failure))
        return text + QStringLiteral(": ") + resize->detail();
    return text;
}

void DataFile::resize(quint64 samples, quint64 wavelengths)
{
    const Wide needed = (Wide(samples) + 1) * Wide(wavelengths) * Wide(FloatSize);
    // Thrown as a pointer: the catcher owns the exception object.
    if (needed > Wide(std::numeric_limits<qint64>::max()))
        throw new ResizeFailure(QStringLiteral("%1 would need %2 bytes").arg(m_dataFile.fileName(), toDecimal(needed)));
    int error = 0;
    if (!growFile(m_dataFile, qint64(needed), &error)) {
        throw new ResizeFailure(
            QStringLiteral("%1 can not grow to %2 bytes (%3%4)")
                .arg(m_dataFile.fileName(), toDecimal(needed),
                     error ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("it is read-only"),
                     error == ENOSPC || error == EDQUOT ? QStringLiteral("; the disk is full") : QString()));
    }
    m_dataDirty = true;
    m_sampleCount = samples;
    m_wavelengthCount = wavelengths;
}

float *DataFile::calibration()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return calibrationLocked();
}

float *DataFile::calibrationLocked()
{
    const Wide wideLength = Wide(m_wavelengthCount) * Wide(FloatSize);
    if (wideLength > Wide(std::numeric_limits<qint64>::max()))
        return nullptr;
    const qint64 rowLength = qint64(wideLength);
    if (m_calibrationPointer && m_calibrationLength == rowLength)
        return reinterpret_cast<float *>(m_calibrationPointer);
    releaseCalibration();
    if (rowLength == 0 || !growFile(m_dataFile, rowLength))
        return nullptr;
    m_knownLength = std::max(m_knownLength, rowLength);
    trackLengthLocked(std::max(m_blockedLength, rowLength));
    checkBlocksLocked(0, rowLength);
    m_dataDirty = m_dataDirty || m_dataFile.isWritable();
    m_calibrationPointer = m_dataFile.map(0, rowLength);
    m_calibrationLength = m_calibrationPointer ? rowLength : 0;
    if (m_dataFile.isWritable())
        markWrittenLocked(0, m_calibrationLength);
    return reinterpret_cast<float *>(m_calibrationPointer);
}

float *DataFile::map(quint64 firstWavelength, quint64 sample, quint64 count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (count == AllWavelengths)
        count = m_wavelengthCount;
    // 128-bit arithmetic: counts read from a damaged metadata file must give
    // the out-of-range message, not a wrapped-around offset.
    const Wide first = (Wide(sample) + 1) * Wide(m_wavelengthCount) + Wide(firstWavelength);
    const Wide end = first + Wide(count);
    // The length known from the last look; only a range beyond it makes
    // another (a system call for every row would cost more than the row).
    if (end * FloatSize > Wide(m_knownLength))
        m_knownLength = m_dataFile.size();
    const qint64 fileLength = m_knownLength;
    if (end < first || end * FloatSize > Wide(fileLength)) {
        const QString message = QStringLiteral("Trying to map outside the matrix. There are only "
                                               "%1 numbers, but requested for up to %2 numbers.")
                                    .arg(toDecimal(Wide(fileLength) / FloatSize),
                                         end < first ? QStringLiteral("more than ")
                                                           + toDecimal(~Wide(0))
                                                     : toDecimal(end));
        throw std::runtime_error(message.toStdString());
    }
    if (count == 0)
        return nullptr;
    return mapLocked(qint64(first * FloatSize), qint64(count) * FloatSize);
}

float *DataFile::mapLocked(qint64 offset, qint64 length)
{
    checkBlocksLocked(offset, length);
    // Written through, perhaps: the next save looks at the data file again.
    m_dataDirty = m_dataDirty || m_dataFile.isWritable();
    Region *region = nullptr;
    for (Region *candidate : qAsConst(m_regions)) {
        if (candidate->offset <= offset && offset + length <= candidate->offset + candidate->length) {
            region = candidate;
            break;
        }
    }
    if (!region) {
        const qint64 fileLength = m_knownLength;
        const qint64 start = offset - offset % WindowSize;
        const qint64 windowEnd = (offset + length + WindowSize - 1) / WindowSize * WindowSize;
        const qint64 end = std::max(std::min(windowEnd, fileLength), offset + length);
        uchar *base = nullptr;
        for (int attempt = 0; attempt < MapAttempts && !base; ++attempt)
            base = m_dataFile.map(start, end - start);
        if (!base) {
            qCWarning(lcDataFile) << "Can not map" << m_dataFile.fileName() << m_dataFile.errorString();
            return nullptr;
        }
        region = new Region{base, start, end - start, 0, 0};
        m_regions.append(region);
    }
    ++region->users;
    region->lastUse = ++m_regionClock;
    uchar *pointer = region->base + (offset - region->offset);
    m_mappings.append(pointer);
    m_mappingRegions.append(region);
    m_mappingRanges.append({offset, length});
    if (m_dataFile.isWritable())
        markWrittenLocked(offset, length);
    return reinterpret_cast<float *>(pointer);
}

void DataFile::unmap(float *pointer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = m_mappings.indexOf(reinterpret_cast<uchar *>(pointer));
    if (index < 0)
        return;
    Region *region = m_mappingRegions.at(index);
    m_mappings.remove(index);
    m_mappingRegions.remove(index);
    m_mappingRanges.remove(index);
    --region->users;
    evictIdleRegions(MaxIdleRegions);
}

void DataFile::releaseIdleMappings()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    evictIdleRegions(0);
}

// Unmaps idle windows, least recently used first, until at most keep remain.
void DataFile::evictIdleRegions(int keep)
{
    int idle = 0;
    for (const Region *candidate : qAsConst(m_regions))
        idle += candidate->users == 0;
    while (idle > keep) {
        Region *oldest = nullptr;
        for (Region *candidate : qAsConst(m_regions)) {
            if (candidate->users == 0 && (!oldest || candidate->lastUse < oldest->lastUse))
                oldest = candidate;
        }
        m_dataFile.unmap(oldest->base);
        m_regions.removeOne(oldest);
        delete oldest;
        --idle;
    }
}

int DataFile::mappedCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mappings.size();
}

void DataFile::releaseCalibration()
{
    if (m_calibrationPointer)
        m_dataFile.unmap(m_calibrationPointer);
    m_calibrationPointer = nullptr;
    m_calibrationLength = 0;
}

void DataFile::releaseRegions()
{
    for (Region *region : qAsConst(m_regions)) {
        m_dataFile.unmap(region->base);
        delete region;
    }
    m_regions.clear();
    m_mappings.clear();
    m_mappingRegions.clear();
    m_mappingRanges.clear();
}

void DataFile::save(bool force)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_metadataWritable)
        return;
    // The data file as it is now; looked at again only when it may have
    // been written since.
    const QVariantMap record = m_dataDirty ? dataFileRecordLocked() : m_savedRecord;
    // Nothing that the document is made of changed since it was last
    // written: no need to make it again.
    const quint64 changes = m_metadata.changeCount();
    if (!force && m_saved.valid && m_saved.samples == m_sampleCount && m_saved.wavelengths == m_wavelengthCount
        && m_saved.tableChanges == changes && m_saved.header == m_header && record == m_savedRecord) {
        m_dataDirty = writableMappingsLocked();
        return;
    }
    const quint64 rows = rowsToWrite();
    QMap<QString, QVariant> header = m_header;
    header.insert(DataFileKey, record);
    if (!force && digestOf(header, m_sampleCount, m_wavelengthCount, &m_metadata, rows) == m_lastWritten) {
        m_saved = {true, m_sampleCount, m_wavelengthCount, changes, m_header};
        m_savedRecord = record;
        m_dataDirty = writableMappingsLocked();
        return;
    }

    commitMetadataLocked(*writeMetadataLocked(record, changes));
}

std::unique_ptr<DataFile::PendingMetadata> DataFile::writeMetadata()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_metadataWritable)
        return nullptr;
    const QVariantMap record = m_dataDirty ? dataFileRecordLocked() : m_savedRecord;
    return writeMetadataLocked(record, m_metadata.changeCount());
}

void DataFile::commitMetadata(std::unique_ptr<PendingMetadata> pending)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pending && m_metadataWritable)
        commitMetadataLocked(*pending);
}

std::unique_ptr<DataFile::PendingMetadata> DataFile::writeMetadataLocked(QVariantMap record, quint64 changes)
{
    const quint64 rows = rowsToWrite();
    QMap<QString, QVariant> header = m_header;
    header.insert(DataFileKey, record);

    // Written beside the old file and renamed over it: a crash or a full disk
    // leaves the previous version, never a truncated one. The flush is checked
    // on its own: an error while QSaveFile empties its buffer at commit() is
    // not reported by commit().
    std::unique_ptr<PendingMetadata> pending(new PendingMetadata(m_metadataFile.fileName()));
    QSaveFile &file = pending->file;
    QCryptographicHash digest(QCryptographicHash::Sha1);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        MetadataDocument::write(header, m_sampleCount, m_wavelengthCount, &m_metadata, rows,
                                [&](const char *data, qint64 size) {
                                    digest.addData(data, int(size));
                                    written = written && file.write(data, size) == size;
                                });
    }
    if (!written || !file.flush()) {
        throw std::runtime_error(QStringLiteral("Can not write metadata file %1: %2")
                                     .arg(m_metadataFile.fileName(),
                                          DiskSpace::explain(m_metadataFile.fileName(), file.errorString()))
                                     .toStdString());
    }
    pending->digest = digest.result();
    pending->state = {true, m_sampleCount, m_wavelengthCount, changes, m_header};
    pending->record = std::move(record);
    return pending;
}

void DataFile::commitMetadataLocked(PendingMetadata &pending)
{
    if (!pending.file.commit()) {
        throw std::runtime_error(QStringLiteral("Can not write metadata file %1: %2")
                                     .arg(m_metadataFile.fileName(),
                                          DiskSpace::explain(m_metadataFile.fileName(), pending.file.errorString()))
                                     .toStdString());
    }
    m_lastWritten = pending.digest;
    m_saved = pending.state;
    m_savedRecord = pending.record;
    // Bytes still mapped for writing may change after the record was taken.
    m_dataDirty = writableMappingsLocked();
}

void DataFile::sync()
{
    // A descriptor of its own, so that the wait (often for the disk to take
    // everything that is dirty) holds no lock: the metadata of this dataset
    // can be written meanwhile.
    int handle = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_dataFile.isWritable())
            return;
        handle = ::fcntl(m_dataFile.handle(), F_DUPFD_CLOEXEC, 0);
    }
    // On Linux this also writes the pages dirtied through shared mappings.
    const bool synced = handle >= 0 && ::fdatasync(handle) == 0;
    const int error = errno;
    if (handle >= 0)
        ::close(handle);
    if (!synced) {
        throw std::runtime_error(QStringLiteral("Can not write data file %1: %2")
                                     .arg(m_dataFile.fileName(), QString::fromLocal8Bit(std::strerror(error)))
                                     .toStdString());
    }
}

QString DataFile::damage() const
{
    if (m_hasWrittenShape && (m_writtenShape[0] != m_sampleCount || m_writtenShape[1] != m_wavelengthCount)) {
        return QStringLiteral("its counts (%1 samples, %2 wavelengths) differ from those it was written with "
                              "(%3 and %4); the metadata file was damaged or edited")
            .arg(m_sampleCount)
            .arg(m_wavelengthCount)
            .arg(m_writtenShape[0])
            .arg(m_writtenShape[1]);
    }
    const Wide needed = (Wide(m_sampleCount) + 1) * Wide(m_wavelengthCount) * Wide(FloatSize);
    const qint64 length = m_dataFile.size();
    if (Wide(length) < needed) {
        return QStringLiteral("its counts (%1 samples, %2 wavelengths) need %3 bytes, but its data file %4 "
                              "has %5")
            .arg(m_sampleCount)
            .arg(m_wavelengthCount)
            .arg(toDecimal(needed), m_dataFile.fileName())
            .arg(length);
    }
    // What follows judges the pair as it was read; a dataset written since
    // it was opened is what its writer made it.
    if (m_metadataWritable)
        return QString();
    if (m_documentRows >= 0 && quint64(m_documentRows) != m_sampleCount && m_wavelengthCount > 0) {
        return QStringLiteral("its metadata lists %1 spectra, but its counts say %2; the metadata file was "
                              "damaged or edited")
            .arg(m_documentRows)
            .arg(m_sampleCount);
    }
    if (m_recordedSize == -2)
        return QStringLiteral("its record of its data file (\"data_file\") is damaged");
    if (m_countsUnbound) {
        return QStringLiteral("its counts (%1 samples, %2 wavelengths) or its record of its data file are not "
                              "those it was written with (the \"checksum\" of its \"data_file\" record differs); "
                              "the metadata file was damaged or edited")
            .arg(m_sampleCount)
            .arg(m_wavelengthCount);
    }
    if (m_recordedSize >= 0 && m_recordedSize != length) {
        return QStringLiteral("its data file %1 has %2 bytes, but it was written with %3: the data file was cut "
                              "short or extended, or belongs to another dataset (a write that was interrupted)")
            .arg(m_dataFile.fileName())
            .arg(length)
            .arg(m_recordedSize);
    }
    // Surplus bytes are left by a dataset whose counts were reduced; that is
    // known only when the metadata recorded the data file and its counts.
    if (Wide(length) > needed && (m_recordedSize < 0 || !m_hasWrittenShape)) {
        return QStringLiteral("its counts (%1 samples, %2 wavelengths) need %3 bytes, but its data file %4 has "
                              "%5; the metadata file was damaged or edited")
            .arg(m_sampleCount)
            .arg(m_wavelengthCount)
            .arg(toDecimal(needed), m_dataFile.fileName())
            .arg(length);
    }
    if (!m_recordedFingerprint.isEmpty()
        && fingerprintOf(m_dataFile.handle(), length) != m_recordedFingerprint) {
        return QStringLiteral("its data file %1 is not the one it was written with (a write that was "
                              "interrupted, or a file of another dataset)")
            .arg(m_dataFile.fileName());
    }
    return QString();
}

bool DataFile::linkDataFrom(DataFile &source)
{
    // What the source knows of its blocks is known of this file as well.
    qint64 blockSize, blockedLength;
    std::vector<quint32> sums;
    std::vector<BlockState> states;
    {
        std::lock_guard<std::mutex> lock(source.m_mutex);
        blockSize = source.m_blockSize;
        blockedLength = source.m_blockedLength;
        sums = source.m_blockSums;
        states = source.m_blockStates;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dataFile.isWritable() || m_dataFile.size() != 0 || !m_mappings.isEmpty() || m_calibrationPointer)
        return false;
    const QByteArray target = QFile::encodeName(m_dataFile.fileName());
    const QByteArray link = target + ".link";
    ::unlink(link.constData());
    // The file itself where the source's name is a symbolic link.
    if (::linkat(AT_FDCWD, QFile::encodeName(source.dataFileName()).constData(), AT_FDCWD, link.constData(),
                 AT_SYMLINK_FOLLOW)
        != 0)
        return false;
    if (::rename(link.constData(), target.constData()) != 0) {
        ::unlink(link.constData());
        return false;
    }
    releaseRegions();
    m_dataFile.close();
    // Read-only: the file is another's too (perhaps the user's own), and a
    // write into it, were one ever attempted, fails here instead of changing
    // that file.
    if (!m_dataFile.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open data file");
    holdDataFile();
    m_knownLength = m_dataFile.size();
    m_blockSize = blockSize;
    m_blockedLength = blockedLength;
    m_blockSums = std::move(sums);
    m_blockStates = std::move(states);
    trackLengthLocked(m_knownLength);
    m_dataDirty = true;
    return true;
}

void DataFile::readRows(quint64 first, quint64 count, float *to)
{
    int handle;
    qint64 offset, bytes;
    std::vector<qint64> unchecked;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Wide begin = (Wide(first) + 1) * Wide(m_wavelengthCount) * FloatSize;
        const Wide length = Wide(count) * Wide(m_wavelengthCount) * FloatSize;
        if (begin + length > Wide(m_knownLength))
            m_knownLength = m_dataFile.size();
        if (begin + length > Wide(m_knownLength))
            throw std::runtime_error(QStringLiteral("%1 holds %2 bytes, too few for rows %3 to %4.")
                                         .arg(m_dataFile.fileName(), toDecimal(Wide(m_knownLength)),
                                              toDecimal(Wide(first) + 1), toDecimal(Wide(first) + Wide(count)))
                                         .toStdString());
        handle = m_dataFile.handle();
        offset = qint64(begin);
        bytes = qint64(length);
        unchecked = uncheckedBlocksLocked(offset, bytes);
    }
    char *target = reinterpret_cast<char *>(to);
    if (!readAt(handle, target, bytes, offset))
        failRead(m_dataFile.fileName());
    // Summed from what was read, where it covers a block; only the rest of
    // a block at either end is read again.
    if (!unchecked.empty())
        checkBlocks(unchecked, reinterpret_cast<const uchar *>(to), offset, bytes);
}

void DataFile::writeRows(quint64 first, quint64 count, const float *from)
{
    int handle;
    qint64 offset, bytes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Wide begin = (Wide(first) + 1) * Wide(m_wavelengthCount) * FloatSize;
        const Wide length = Wide(count) * Wide(m_wavelengthCount) * FloatSize;
        if (!m_dataFile.isWritable() || first + count > m_sampleCount || first + count < first)
            throw std::runtime_error(QStringLiteral("Rows %1 to %2 can not be written to %3.")
                                         .arg(toDecimal(Wide(first) + 1), toDecimal(Wide(first) + Wide(count)),
                                              m_dataFile.fileName())
                                         .toStdString());
        m_dataDirty = true;
        handle = m_dataFile.handle();
        offset = qint64(begin);
        bytes = qint64(length);
        markWrittenLocked(offset, bytes);
    }
    const char *source = reinterpret_cast<const char *>(from);
    if (!wholeTransfer([&](qint64 done, size_t size, off_t at) { return ::pwrite(handle, source + done, size, at); },
                       bytes, offset)) {
        const int error = errno ? errno : ENOSPC;
        throw std::runtime_error(QStringLiteral("%1 can not be written: %2%3")
                                     .arg(m_dataFile.fileName(), QString::fromLocal8Bit(std::strerror(error)),
                                          error == ENOSPC || error == EDQUOT ? QStringLiteral(" (the disk is full)")
                                                                              : QString())
                                     .toStdString());
    }
}

bool DataFile::copyBytes(const QString &from, const QString &to, qint64 offset, qint64 length)
{
    QFile in(from), out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::ReadWrite))
        return false;
    return wholeTransfer(
        [&](qint64, size_t size, off_t at) {
            loff_t inAt = at, outAt = at;
            return ::copy_file_range(in.handle(), &inAt, out.handle(), &outAt, size, 0);
        },
        length, offset);
}

bool DataFile::copyRowsFrom(DataFile &source, quint64 first, quint64 count)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_dataFile.isWritable() || source.m_wavelengthCount != m_wavelengthCount || first + count < first
            || first + count > m_sampleCount)
            return false;
        const Wide offset = (Wide(first) + 1) * Wide(m_wavelengthCount) * FloatSize;
        const Wide length = Wide(count) * Wide(m_wavelengthCount) * FloatSize;
        if (length == 0 || Wide(QFileInfo(source.dataFileName()).size()) < offset + length
            || Wide(m_dataFile.size()) < offset + length)
            return false;
        // Copied in the kernel, the rows are never read here: the source's
        // blocks are compared first, so that a damaged one is not copied
        // into a file whose sums would then vouch for it.
        lock.unlock();
        {
            std::lock_guard<std::mutex> sourceLock(source.m_mutex);
            source.checkBlocksLocked(qint64(offset), qint64(length));
        }
        lock.lock();
        m_dataDirty = true;
        markWrittenLocked(qint64(offset), qint64(length));
        if (copyBytes(source.dataFileName(), m_dataFile.fileName(), qint64(offset), qint64(length)))
            return true;
    }
    // The system does not copy between file systems: blocks of rows read
    // and written again.
    const quint64 rowsPerBlock = std::max<quint64>(1, (quint64(4) << 20) / (m_wavelengthCount * FloatSize));
    std::vector<float> rows(std::min(rowsPerBlock, count) * m_wavelengthCount);
    for (quint64 done = 0; done < count; done += rowsPerBlock) {
        const quint64 block = std::min(rowsPerBlock, count - done);
        source.readRows(first + done, block, rows.data());
        writeRows(first + done, block, rows.data());
    }
    return true;
}

void DataFile::startWriteback()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dataFile.isWritable())
        ::sync_file_range(m_dataFile.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void DataFile::discard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_metadataWritable = false;
}

quint64 DataFile::rowsToWrite() const
{
    // One row per sample, but never more rows than the dataset can have: a
    // damaged metadata file may claim far more samples than its data file
    // holds, and writing that many rows would never end.
    quint64 rowCount = m_sampleCount;
    if (m_wavelengthCount > 0) {
        const Wide rowBytes = Wide(m_wavelengthCount) * FloatSize;
        const quint64 fileRows = quint64(Wide(m_dataFile.size()) / rowBytes);
        const quint64 storedRows = std::max<quint64>(fileRows > 0 ? fileRows - 1 : 0,
                                                     quint64(m_metadata.rowCount()));
        rowCount = std::min(rowCount, storedRows);
    }
    return rowCount;
}

QByteArray DataFile::digestOf(const QMap<QString, QVariant> &header, quint64 samples, quint64 wavelengths,
                              const MetadataTable *table, quint64 rows)
{
    QCryptographicHash digest(QCryptographicHash::Sha1);
    MetadataDocument::write(header, samples, wavelengths, table, rows,
                            [&](const char *data, qint64 size) { digest.addData(data, int(size)); });
    return digest.result();
}

QByteArray DataFile::toJson() const
{
    QByteArray document;
    QMap<QString, QVariant> header = m_header;
    header.insert(DataFileKey, m_savedRecord);
    MetadataDocument::write(header, m_sampleCount, m_wavelengthCount, &m_metadata, rowsToWrite(),
                            [&](const char *data, qint64 size) { document.append(data, int(size)); });
    return document;
}
