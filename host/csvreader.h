#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVector>

#include <vector>

namespace Csv {

// What the user may say about a file's columns.
struct ReadOptions
{
    // Headers of columns that are metadata even when they read as a number
    // ("2021", a year).
    QStringList metadataHeaders;
    // Threads that parse the spectra; 0: one per core. The result does not
    // depend on it.
    int threads = 0;
    // Files whose spectra take fewer bytes are read by one thread.
    qint64 bytesPerThread = qint64(1) << 20;
};

// A CSV file of spectra, read from its bytes: a header line, then one
// spectrum per record. A column whose header is a number is a wavelength (the
// number is its calibration value), every other column per-spectrum
// metadata. Fields are separated by the most frequent of tab, semicolon and
// comma in the header (comma when there is none); a field that starts with a
// double quote runs to the closing quote, "" standing for one quote and line
// breaks included. Lines end with LF, CRLF or CR alone; a UTF-8 byte order
// mark is skipped; blank lines are skipped. With a separator other than the
// comma, a number may use one decimal comma.
//
// The constructor reads the header and finds every spectrum; read() parses
// them, on several threads, each thread taking a run of whole records. Every
// problem is an InputError naming the file and line (and column, where one
// is at fault).
class SpectraReader
{
public:
    SpectraReader(const QString &path, const ReadOptions &options);
    // From bytes in memory (tests, fuzzing); path only names it in messages.
    SpectraReader(const QByteArray &bytes, const QString &path, const ReadOptions &options);
    ~SpectraReader();
    SpectraReader(const SpectraReader &) = delete;
    SpectraReader &operator=(const SpectraReader &) = delete;

    quint64 spectra() const { return m_records.size(); }
    quint64 wavelengths() const { return quint64(m_calibration.size()); }
    const QVector<float> &calibration() const { return m_calibration; }
    const QStringList &metadataNames() const { return m_metadataNames; }

    // Parses every spectrum: its intensities into rows (spectra() x
    // wavelengths() floats, row after row) and its metadata cells into
    // metadata (spectra() x metadataNames().size(), row after row).
    void read(float *rows, QVector<QString> *metadata) const;

private:
    struct Record
    {
        qint64 offset; // of its first byte, from the start of m_data
        qint64 line;   // where it starts, counting from 1
    };

    void open(const ReadOptions &options);
    void readHeader(const ReadOptions &options);
    void findRecords(int threads);
    qint64 recordBoundaryAfter(qint64 offset) const;
    [[noreturn]] void fail(qint64 line, const QString &what) const;

    QString m_path;
    QFile m_file;
    QByteArray m_bytes;
    const char *m_data = nullptr;
    qint64 m_size = 0;
    qint64 m_bodyStart = 0;
    qint64 m_bodyLine = 2;
    char m_separator = ',';
    char m_terminator = '\n';
    int m_fieldCount = 0;
    int m_threads = 1;
    qint64 m_bytesPerThread = 1;
    QStringList m_metadataNames;
    QVector<int> m_metadataColumns;
    QVector<int> m_wavelengthColumns;
    QVector<float> m_calibration;
    // For each field of a record: -1 none, else the index among wavelengths
    // (>= 0) or -(metadata index) - 2.
    QVector<int> m_fieldRoles;
    // Quoted fields of the body: [open, close] byte offsets of their quotes.
    std::vector<std::pair<qint64, qint64>> m_quoted;
    std::vector<Record> m_records;
};

} // namespace Csv
