// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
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
    // One wavelength per line and one spectrum per column: the first column
    // holds the wavelengths, the header (after its first field) the names of
    // the spectra, which become the metadata column "name".
    bool transpose = false;
    // What becomes of missing intensities (empty, "NA", "NaN", "?").
    enum Missing { MissingIsError, DropSpectra, DropWavelengths } missing = MissingIsError;
    // Instrument files on other x axes than the first file's are
    // interpolated onto it (never beyond their own range) instead of refused.
    bool resample = false;
};

// The names of what becomes of missing intensities, as chemtk's --missing
// and a recipe's inputs say it: "error", "drop-spectra", "drop-wavelengths".
inline std::optional<ReadOptions::Missing> missingFromText(const QString &text)
{
    if (text == QLatin1String("error"))
        return ReadOptions::MissingIsError;
    if (text == QLatin1String("drop-spectra"))
        return ReadOptions::DropSpectra;
    if (text == QLatin1String("drop-wavelengths"))
        return ReadOptions::DropWavelengths;
    return std::nullopt;
}

inline QString missingText(ReadOptions::Missing missing)
{
    switch (missing) {
    case ReadOptions::DropSpectra:
        return QStringLiteral("drop-spectra");
    case ReadOptions::DropWavelengths:
        return QStringLiteral("drop-wavelengths");
    case ReadOptions::MissingIsError:
        break;
    }
    return QStringLiteral("error");
}

// The missing intensities of a file.
struct MissingCells
{
    quint64 count = 0;
    std::vector<quint64> spectra;  // those with any, ascending
    std::vector<int> wavelengths;  // those with any (column indices), ascending
    QStringList first;             // "line L, column C" of the first ten, in file order
    std::vector<qint64> lines;     // the line of each spectrum in `spectra`

    // "N missing intensities (...): line 3, column 4; ..." naming path.
    QString describe(const QString &path) const;
};

// Spectra and wavelengths to keep: for each, its index in the result or -1.
struct Selection
{
    std::vector<qint64> rows;
    std::vector<int> columns;
    quint64 rowCount = 0;
    int columnCount = 0;
};

// A CSV file of spectra, read from its bytes: a header line, then one
// spectrum per record. A column whose header is a number is a wavelength (the
// number is its calibration value), every other column per-spectrum
// metadata; such a header may carry a unit after the number ("900 nm",
// "1100.5 cm-1", "2.5 um") or a prefix before it ("X900", as R names
// columns, "wl_900"), all of one unit. Fields are separated by the most frequent of tab, semicolon and
// comma in the header (comma when there is none); a field that starts with a
// double quote runs to the closing quote, "" standing for one quote and line
// breaks included. Lines end with LF, CRLF or CR alone; a UTF-8 byte order
// mark is skipped; blank lines are skipped. With a separator other than the
// comma, a number may use one decimal comma. A file that is not UTF-8 is read
// as Latin-1, and notes() says so.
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

    quint64 spectra() const { return m_transposed ? quint64(m_names.size()) : m_records.size(); }
    quint64 wavelengths() const { return quint64(m_calibration.size()); }
    const QVector<float> &calibration() const { return m_calibration; }
    const QStringList &metadataNames() const { return m_metadataNames; }
    // The unit of the wavelength headers ("nm", "cm-1", "µm"), or empty.
    QString unit() const { return m_unit; }
    // Remarks on how the file was read (its encoding).
    const QStringList &notes() const { return m_notes; }

    // Parses every spectrum: its intensities into rows (spectra() x
    // wavelengths() floats, row after row) and its metadata cells into
    // metadata (spectra() x metadataNames().size(), row after row).
    // Missing intensities are an InputError listing the first ten unless
    // missing is given: then they are NaN there, and listed in it. With
    // selection, only its spectra and wavelengths are written, at their
    // places in it (rows is selection->rowCount x columnCount). rows and
    // metadata may be null: the file is checked, nothing written.
    void read(float *rows, QVector<QString> *metadata, MissingCells *missing = nullptr,
              const Selection *selection = nullptr) const;

private:
    struct Record
    {
        qint64 offset; // of its first byte, from the start of m_data
        qint64 line;   // where it starts, counting from 1
    };

    struct Heading // of a wavelength column
    {
        int column; // from 1
        QString name;
        float value;
        bool unit; // it carries one
    };

    void open(const ReadOptions &options);
    void readHeader(const ReadOptions &options);
    void noteOddHeadings(const std::vector<Heading> &headings);
    void readTransposed();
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
    qint64 m_headerLine = 1;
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
    QString m_unit;
    QStringList m_notes;
    bool m_latin1 = false;
    // A transposed file, read whole by the constructor: the intensities
    // (spectrum after spectrum, NaN where missing), the names, and the
    // missing cells as (spectrum, wavelength, line, column).
    bool m_transposed = false;
    std::vector<float> m_values;
    QVector<QString> m_names;
    struct Hole
    {
        quint64 spectrum;
        int wavelength;
        qint64 line;
        int column;
    };
    std::vector<Hole> m_holes;
};

} // namespace Csv
