// SPDX-License-Identifier: BSD-3-Clause
#include "engine/csvreader.h"

#include "engine/inputerror.h"
#include "engine/interrupt.h"

#include <QFileInfo>
#include <QMap>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <strings.h>
#include <thread>

namespace Csv {

namespace {

// Records parsed between two looks at Ctrl-C.
constexpr quint64 RecordsPerCheck = 4096;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

void trim(const char *&begin, const char *&end)
{
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
}

enum class Number { Ok, NotANumber, OutOfRange };

// A number as the import reads it: surrounding blanks ignored, a leading '+'
// allowed, and with a separator other than the comma one decimal comma.
Number parseNumber(const char *begin, const char *end, char separator, double *value)
{
    trim(begin, end);
    if (begin == end)
        return Number::NotANumber;
    if (*begin == '+') {
        ++begin;
        if (begin == end || *begin == '+' || *begin == '-')
            return Number::NotANumber;
    }
    auto [stop, error] = std::from_chars(begin, end, *value);
    if (error != std::errc() || stop != end) {
        if (separator == ',' || std::count(begin, end, ',') != 1 || end - begin > 400)
            return Number::NotANumber;
        char copy[401];
        std::copy(begin, end, copy);
        std::replace(copy, copy + (end - begin), ',', '.');
        const auto converted = std::from_chars(copy, copy + (end - begin), *value);
        if (converted.ec != std::errc() || converted.ptr != copy + (end - begin))
            return error == std::errc::result_out_of_range ? Number::OutOfRange : Number::NotANumber;
    }
    if (!std::isfinite(*value))
        return Number::NotANumber;
    if (!std::isfinite(float(*value)))
        return Number::OutOfRange;
    return Number::Ok;
}

// A metadata cell as kept: a number written with a decimal comma (in a file
// whose fields are not separated by commas, as for intensities) is kept
// with a point, so that responses, colours and conditions take it for the
// number it is ("88,5" is 88.5); any other text as it is.
QString metadataText(const QString &text, char separator)
{
    if (separator == ',' || text.count(QLatin1Char(',')) != 1 || text.contains(QLatin1Char('.')))
        return text;
    const QByteArray bytes = text.toUtf8();
    double value = 0;
    if (parseNumber(bytes.constData(), bytes.constData() + bytes.size(), separator, &value) != Number::Ok)
        return text;
    return text.trimmed().replace(QLatin1Char(','), QLatin1Char('.'));
}

// What a missing intensity looks like: nothing, "NA", "NaN", "N/A" or "?".
bool isMissing(const char *begin, const char *end)
{
    trim(begin, end);
    const qint64 size = end - begin;
    if (size == 0)
        return true;
    if (size == 1)
        return *begin == '?';
    if (size == 2)
        return strncasecmp(begin, "na", 2) == 0;
    return size == 3 && (strncasecmp(begin, "nan", 3) == 0 || strncasecmp(begin, "n/a", 3) == 0);
}

// Units a wavelength header may end with, as written and as kept.
struct Unit
{
    const char *written;
    const char *kept;
};
const Unit Units[] = {{"cm-1", "cm-1"}, {"cm^-1", "cm-1"}, {"1/cm", "cm-1"}, {"cm\xE2\x81\xBB\xC2\xB9", "cm-1"},
                      {"nm", "nm"},     {"um", "\xC2\xB5m"},  {"\xC2\xB5m", "\xC2\xB5m"}, {"\xCE\xBCm", "\xC2\xB5m"}};

// A column header read as a wavelength: a number, perhaps with a unit after
// it (blanks between allowed) or a prefix before it ("X900" as R names
// columns, "wl_900"). *unit is the unit found, if any.
Number headerWavelength(const char *begin, const char *end, char separator, double *value, QString *unit)
{
    unit->clear();
    trim(begin, end);
    const Number plain = parseNumber(begin, end, separator, value);
    if (plain != Number::NotANumber)
        return plain;
    const char *start = begin, *stop = end;
    for (const Unit &candidate : Units) {
        const qint64 size = qint64(std::strlen(candidate.written));
        if (stop - start > size && strncasecmp(stop - size, candidate.written, size_t(size)) == 0) {
            stop -= size;
            *unit = QString::fromUtf8(candidate.kept);
            break;
        }
    }
    for (const char *prefix : {"wl_", "wn_", "wl", "wn", "x"}) {
        const qint64 size = qint64(std::strlen(prefix));
        if (stop - start > size && strncasecmp(start, prefix, size_t(size)) == 0) {
            start += size;
            break;
        }
    }
    // A prefix runs into the number.
    if ((start == begin && stop == end) || (start > begin && isBlank(*start))) {
        unit->clear();
        return Number::NotANumber;
    }
    const Number number = parseNumber(start, stop, separator, value);
    if (number != Number::Ok)
        unit->clear();
    return number;
}

// Splits one record into its fields. Quoted fields are unescaped into a
// scratch buffer; the others are views of the bytes.
class Splitter
{
public:
    Splitter(const char *data, qint64 size, char separator, char terminator, bool latin1 = false)
        : m_data(data)
        , m_size(size)
        , m_separator(separator)
        , m_terminator(terminator)
        , m_latin1(latin1)
    {
    }

    // Splits the record that starts at offset. Returns where the next one
    // starts; *lines counts the line ends passed, *unclosed tells that the
    // data ended inside quotes.
    qint64 split(qint64 offset, qint64 *lines, bool *unclosed)
    {
        m_fields.clear();
        m_scratch.clear();
        *lines = 0;
        *unclosed = false;
        qint64 p = offset;
        for (;;) {
            if (p < m_size && m_data[p] == '"') {
                const qint64 start = qint64(m_scratch.size());
                ++p;
                for (;;) {
                    if (p >= m_size) {
                        *unclosed = true;
                        m_fields.push_back({start, qint64(m_scratch.size()), true});
                        return m_size;
                    }
                    const char c = m_data[p];
                    if (c == '"') {
                        if (p + 1 < m_size && m_data[p + 1] == '"') {
                            m_scratch += '"';
                            p += 2;
                            continue;
                        }
                        ++p;
                        break;
                    }
                    if (c == m_terminator || (c == '\r' && p + 1 < m_size && m_data[p + 1] == '\n')) {
                        // A line break inside the field reads as one "\n".
                        ++*lines;
                        p += c == m_terminator ? 1 : 2;
                        m_scratch += '\n';
                        continue;
                    }
                    m_scratch += c;
                    ++p;
                }
                // Text after the closing quote belongs to the field.
                while (p < m_size && m_data[p] != m_separator && m_data[p] != m_terminator)
                    m_scratch += m_data[p++];
                m_fields.push_back({start, qint64(m_scratch.size()), true});
            } else {
                const qint64 start = p;
                while (p < m_size && m_data[p] != m_separator && m_data[p] != m_terminator)
                    ++p;
                m_fields.push_back({start, p, false});
            }
            if (p >= m_size)
                return m_size;
            if (m_data[p] == m_separator) {
                ++p;
                continue;
            }
            ++*lines;
            return p + 1;
        }
    }

    int count() const { return int(m_fields.size()); }
    const char *begin(int i) const { return base(i) + m_fields[size_t(i)].begin; }
    const char *end(int i) const
    {
        const Field &field = m_fields[size_t(i)];
        const char *stop = base(i) + field.end;
        // The CR of a CRLF line end.
        if (m_terminator == '\n' && i + 1 == count() && stop > begin(i) && stop[-1] == '\r')
            --stop;
        return stop;
    }
    QString text(int i) const
    {
        return m_latin1 ? QString::fromLatin1(begin(i), int(end(i) - begin(i)))
                        : QString::fromUtf8(begin(i), int(end(i) - begin(i)));
    }

private:
    struct Field
    {
        qint64 begin;
        qint64 end;
        bool quoted;
    };
    const char *base(int i) const { return m_fields[size_t(i)].quoted ? m_scratch.data() : m_data; }

    const char *m_data;
    qint64 m_size;
    char m_separator;
    char m_terminator;
    bool m_latin1;
    std::vector<Field> m_fields;
    std::string m_scratch;
};

// The most frequent of tab, semicolon and comma outside quotes on the first
// line; comma when there is none.
char detectSeparator(const char *begin, const char *end)
{
    int counts[3] = {0, 0, 0};
    const char candidates[3] = {'\t', ';', ','};
    bool quoted = false;
    for (const char *p = begin; p < end && *p != '\n' && *p != '\r'; ++p) {
        if (*p == '"')
            quoted = !quoted;
        for (int i = 0; i < 3 && !quoted; ++i)
            counts[i] += *p == candidates[i];
    }
    int best = 2;
    for (int i = 0; i < 3; ++i) {
        if (counts[i] > counts[best])
            best = i;
    }
    return candidates[best];
}

QString shortened(QString text)
{
    text.replace(QChar(0), QStringLiteral("\\0"));
    return text.size() > 60 ? text.left(57) + QStringLiteral("...") : text;
}

} // namespace

SpectraReader::SpectraReader(const QString &path, const ReadOptions &options)
    : m_path(path)
    , m_file(path)
{
    if (!QFileInfo::exists(path))
        throw InputError(QStringLiteral("%1: no such file").arg(path).toStdString());
    if (!m_file.open(QIODevice::ReadOnly))
        throw InputError(QStringLiteral("%1: cannot read it (%2)").arg(path, m_file.errorString()).toStdString());
    m_size = m_file.size();
    if (m_size > 0) {
        m_data = reinterpret_cast<const char *>(m_file.map(0, m_size));
        if (!m_data) {
            // Not mappable (a pipe, a special file): read it whole.
            m_bytes = m_file.readAll();
            m_data = m_bytes.constData();
            m_size = m_bytes.size();
        }
    }
    open(options);
}

SpectraReader::SpectraReader(const QByteArray &bytes, const QString &path, const ReadOptions &options)
    : m_path(path)
    , m_bytes(bytes)
{
    m_data = m_bytes.constData();
    m_size = m_bytes.size();
    open(options);
}

SpectraReader::~SpectraReader() = default;

void SpectraReader::fail(qint64 line, const QString &what) const
{
    throw InputError(QStringLiteral("%1 line %2: %3").arg(m_path).arg(line).arg(what).toStdString());
}

void SpectraReader::open(const ReadOptions &options)
{
    const unsigned hardware = std::thread::hardware_concurrency();
    m_threads = options.threads > 0 ? options.threads : int(std::max(1u, hardware));
    m_transposed = options.transpose;
    // Spreadsheets on older systems write Latin-1; read as UTF-8 its accented
    // letters would come out garbled.
    m_latin1 = m_size > 0 && !simdjson::validate_utf8(m_data, size_t(m_size));
    if (m_latin1)
        m_notes << QStringLiteral("it is not UTF-8, so its text was read as Latin-1 (ISO 8859-1)");
    readHeader(options);
    m_bytesPerThread = std::max<qint64>(1, options.bytesPerThread);
    findRecords(m_threads);
    if (m_transposed)
        readTransposed();
}

// A number among the headers that is no wavelength (a year, a batch code)
// is read as one and changes every result without a word; the two signs of
// it are noted: a plain number among headers that carry a unit, and an axis
// that is not in order.
void SpectraReader::noteOddHeadings(const std::vector<Heading> &headings)
{
    auto advice = [](const QString &name) {
        return QStringLiteral("if it is metadata, read it with --meta \"%1\"").arg(name);
    };
    if (!m_unit.isEmpty()) {
        int noted = 0;
        for (const Heading &heading : headings) {
            if (heading.unit)
                continue;
            if (++noted > 3)
                break;
            m_notes << QStringLiteral("column %1 (\"%2\") is read as a wavelength, but it has no unit while the "
                                      "other wavelength headers are in %3; %4")
                           .arg(heading.column)
                           .arg(heading.name, m_unit, advice(heading.name));
        }
        if (noted > 0)
            return;
    }
    if (headings.size() < 3)
        return;
    // The direction most steps take; the first step against it is noted.
    size_t up = 0, down = 0;
    for (size_t i = 1; i < headings.size(); ++i)
        (headings[i].value > headings[i - 1].value ? up : down) += 1;
    const bool ascending = up >= down;
    for (size_t i = 1; i < headings.size(); ++i) {
        if ((headings[i].value > headings[i - 1].value) == ascending)
            continue;
        // The odd one is the one whose removal puts its neighbours in order;
        // the first of the pair when that cannot be told.
        auto inOrder = [&](size_t a, size_t b) { return (headings[b].value > headings[a].value) == ascending; };
        const bool firstIsOdd = i >= 2 ? inOrder(i - 2, i) : !(i + 1 < headings.size() && inOrder(i - 1, i + 1));
        const Heading &odd = firstIsOdd ? headings[i - 1] : headings[i];
        m_notes << QStringLiteral("the wavelengths are not in %1 order: column %2 (\"%3\") comes before column %4 "
                                  "(\"%5\"); %6")
                       .arg(ascending ? QStringLiteral("ascending") : QStringLiteral("descending"))
                       .arg(headings[i - 1].column)
                       .arg(headings[i - 1].name)
                       .arg(headings[i].column)
                       .arg(headings[i].name, advice(odd.name));
        return;
    }
}

void SpectraReader::readHeader(const ReadOptions &options)
{
    qint64 start = 0;
    if (m_size >= 3 && std::memcmp(m_data, "\xEF\xBB\xBF", 3) == 0)
        start = 3;
    const char *first = m_data + start;
    const char *last = m_data + m_size;
    while (first < last && isBlank(*first) && *first != '\t')
        ++first; // blank lines before the header
    if (first == last)
        throw InputError(QStringLiteral("%1: the file is empty; it needs a header line").arg(m_path).toStdString());
    // Lines end with LF (the CR of a CRLF is dropped) or, in files without any
    // LF, with CR alone.
    const char terminator = std::memchr(m_data, '\n', size_t(m_size)) ? '\n' : '\r';
    m_separator = detectSeparator(first, last);

    Splitter splitter(m_data, m_size, m_separator, terminator, m_latin1);
    qint64 lines = 0;
    bool unclosed = false;
    const qint64 headerLine = 1 + std::count(m_data + start, first, terminator);
    m_bodyStart = splitter.split(first - m_data, &lines, &unclosed);
    if (unclosed)
        fail(headerLine, QStringLiteral("a quoted field is not closed"));
    m_bodyLine = headerLine + lines;
    m_fieldCount = splitter.count();

    if (m_transposed) {
        // The header names the spectra, after the wavelength column's name.
        if (m_fieldCount < 2)
            fail(headerLine, QStringLiteral("a transposed file has the wavelengths in its first column and a spectrum "
                                            "in each further column, but the header has one field"));
        m_fieldRoles.fill(-1, m_fieldCount);
        for (int i = 1; i < m_fieldCount; ++i) {
            const char *begin = splitter.begin(i), *end = splitter.end(i);
            trim(begin, end);
            m_names.append(m_latin1 ? QString::fromLatin1(begin, int(end - begin))
                                    : QString::fromUtf8(begin, int(end - begin)));
        }
        m_metadataNames = QStringList{QStringLiteral("name")};
        m_headerLine = headerLine;
    }
    QMap<float, int> wavelengthColumns;
    QMap<QString, int> metadataColumns;
    QMap<QString, int> unitColumns; // the first column of each unit
    std::vector<Heading> headings; // of the wavelength columns, in order
    for (int i = 0; i < splitter.count() && !m_transposed; ++i) {
        const char *begin = splitter.begin(i), *end = splitter.end(i);
        trim(begin, end);
        const QString name = m_latin1 ? QString::fromLatin1(begin, int(end - begin))
                                      : QString::fromUtf8(begin, int(end - begin));
        double value = 0;
        QString unit;
        const Number number = options.metadataHeaders.contains(name)
                                  ? Number::NotANumber
                                  : headerWavelength(begin, end, m_separator, &value, &unit);
        if (number == Number::Ok && !unit.isEmpty()) {
            if (!unitColumns.isEmpty() && !unitColumns.contains(unit)) {
                const int other = unitColumns.first();
                fail(headerLine, QStringLiteral("the wavelength headers mix units: column %1 is in %2, column %3 in %4")
                                     .arg(other)
                                     .arg(unitColumns.firstKey())
                                     .arg(i + 1)
                                     .arg(unit));
            }
            unitColumns.insert(unit, i + 1);
            m_unit = unit;
        }
        if (number == Number::OutOfRange)
            throw InputError(QStringLiteral("%1 line %2, column %3: the wavelength \"%4\" is beyond single precision")
                                 .arg(m_path)
                                 .arg(headerLine)
                                 .arg(i + 1)
                                 .arg(shortened(name))
                                 .toStdString());
        if (number == Number::Ok) {
            const float wavelength = float(value);
            if (wavelengthColumns.contains(wavelength))
                fail(headerLine, QStringLiteral("columns %1 and %2 are both headed by the wavelength %3")
                                     .arg(wavelengthColumns.value(wavelength))
                                     .arg(i + 1)
                                     .arg(shortened(name)));
            wavelengthColumns.insert(wavelength, i + 1);
            headings.push_back({i + 1, name, wavelength, !unit.isEmpty()});
            m_fieldRoles.append(m_wavelengthColumns.size());
            m_wavelengthColumns.append(i);
            m_calibration.append(wavelength);
        } else {
            if (metadataColumns.contains(name))
                fail(headerLine, QStringLiteral("columns %1 and %2 are both headed \"%3\"")
                                     .arg(metadataColumns.value(name))
                                     .arg(i + 1)
                                     .arg(shortened(name)));
            metadataColumns.insert(name, i + 1);
            m_fieldRoles.append(-m_metadataColumns.size() - 2);
            m_metadataColumns.append(i);
            m_metadataNames.append(name);
        }
    }
    if (m_wavelengthColumns.isEmpty() && !m_transposed)
        fail(headerLine, QStringLiteral("no column header is a number, so there are no wavelengths"));
    noteOddHeadings(headings);

    // Quoted fields of the body, found by jumping from quote to quote: a
    // quote opens a field only at its start, and "" inside stands for one.
    const qint64 size = m_size;
    qint64 p = m_bodyStart;
    while (p < size) {
        const void *found = std::memchr(m_data + p, '"', size_t(size - p));
        if (!found)
            break;
        const qint64 open = static_cast<const char *>(found) - m_data;
        const char before = open > m_bodyStart ? m_data[open - 1] : terminator;
        if (before != m_separator && before != terminator && !(terminator == '\n' && before == '\r')) {
            p = open + 1;
            continue;
        }
        qint64 close = size;
        for (qint64 q = open + 1; q < size;) {
            const void *next = std::memchr(m_data + q, '"', size_t(size - q));
            if (!next)
                break;
            const qint64 at = static_cast<const char *>(next) - m_data;
            if (at + 1 < size && m_data[at + 1] == '"') {
                q = at + 2;
                continue;
            }
            close = at;
            break;
        }
        m_quoted.emplace_back(open, close);
        p = close + 1;
    }
    m_terminator = terminator;
}

qint64 SpectraReader::recordBoundaryAfter(qint64 offset) const
{
    qint64 p = offset;
    while (p < m_size) {
        const void *found = std::memchr(m_data + p, m_terminator, size_t(m_size - p));
        if (!found)
            return m_size;
        const qint64 at = static_cast<const char *>(found) - m_data;
        const auto inside = std::upper_bound(m_quoted.begin(), m_quoted.end(), std::make_pair(at, m_size));
        if (inside != m_quoted.begin() && std::prev(inside)->first < at && at < std::prev(inside)->second) {
            p = std::prev(inside)->second + 1;
            continue;
        }
        return at + 1;
    }
    return m_size;
}

void SpectraReader::findRecords(int threads)
{
    const qint64 body = m_size - m_bodyStart;
    const int parts = int(std::clamp<qint64>(body / m_bytesPerThread, 1, threads));
    std::vector<qint64> starts{m_bodyStart};
    for (int k = 1; k < parts; ++k) {
        const qint64 boundary = recordBoundaryAfter(m_bodyStart + body * k / parts);
        if (boundary > starts.back() && boundary < m_size)
            starts.push_back(boundary);
    }
    starts.push_back(m_size);

    // Each part lists its records with lines counted from its own start, and
    // checks that each has as many fields as the header: so the size of what
    // read() fills is bounded by the size of the file.
    struct Part
    {
        std::vector<Record> records;
        qint64 lines = 0;
        qint64 badRecord = -1; // index in records of one with another field count
        int badCount = 0;      // its field count; -1: a quoted field is not closed
    };
    std::vector<Part> found(starts.size() - 1);
    auto scan = [&](size_t part) {
        const qint64 end = starts[part + 1];
        auto interval = std::lower_bound(m_quoted.begin(), m_quoted.end(), std::make_pair(starts[part], qint64(0)));
        Part &result = found[part];
        Splitter splitter(m_data, m_size, m_separator, m_terminator);
        qint64 line = 0;
        qint64 p = starts[part];
        while (p < end) {
            const qint64 recordStart = p;
            const qint64 recordLine = line;
            const auto firstInterval = interval;
            qint64 stop = end;
            for (;;) {
                const void *next = std::memchr(m_data + p, m_terminator, size_t(end - p));
                if (!next) {
                    p = end;
                    break;
                }
                const qint64 at = static_cast<const char *>(next) - m_data;
                ++line;
                while (interval != m_quoted.end() && interval->second < at)
                    ++interval;
                p = at + 1;
                if (interval != m_quoted.end() && interval->first < at && at < interval->second)
                    continue; // a line break inside a quoted field
                stop = at;
                break;
            }
            bool blank = true;
            for (qint64 q = recordStart; q < stop && blank; ++q)
                blank = isBlank(m_data[q]) && m_data[q] != m_separator;
            if (blank)
                continue;
            result.records.push_back({recordStart, recordLine});
            if (result.badRecord >= 0)
                continue;
            int fields = 0;
            const bool quoted = firstInterval != m_quoted.end() && firstInterval->first < stop;
            if (!quoted) {
                fields = 1 + int(std::count(m_data + recordStart, m_data + stop, m_separator));
            } else {
                qint64 ignored = 0;
                bool unclosed = false;
                splitter.split(recordStart, &ignored, &unclosed);
                fields = unclosed ? -1 : splitter.count();
            }
            if (fields != m_fieldCount) {
                result.badRecord = qint64(result.records.size()) - 1;
                result.badCount = fields;
            }
        }
        result.lines = line;
    };
    std::vector<std::thread> workers;
    for (size_t part = 1; part < found.size(); ++part)
        workers.emplace_back(scan, part);
    scan(0);
    for (std::thread &worker : workers)
        worker.join();

    qint64 line = m_bodyLine;
    for (const Part &part : found) {
        if (part.badRecord >= 0)
            fail(part.records[size_t(part.badRecord)].line + line,
                 part.badCount < 0 ? QStringLiteral("a quoted field is not closed")
                                   : QStringLiteral("%1 fields, but the header has %2").arg(part.badCount).arg(m_fieldCount));
        for (Record record : part.records) {
            record.line += line;
            m_records.push_back(record);
        }
        line += part.lines;
    }
}

QString MissingCells::describe(const QString &path) const
{
    QString text = QStringLiteral("%1: %2 missing intensit%3 (empty, NA, NaN or ?): %4")
                       .arg(path)
                       .arg(count)
                       .arg(count == 1 ? QStringLiteral("y") : QStringLiteral("ies"))
                       .arg(first.join(QStringLiteral("; ")));
    if (count > quint64(first.size()))
        text += QStringLiteral("; and %1 more").arg(count - quint64(first.size()));
    return text + QStringLiteral(". Leave out the spectra that have any with --missing drop-spectra, or those "
                                 "wavelengths with --missing drop-wavelengths");
}

namespace {

// The missing cells one thread met, in file order.
struct Gaps
{
    quint64 count = 0;
    QStringList first;
    std::vector<quint64> spectra;
    std::vector<qint64> lines;
    std::vector<char> wavelengths;

    void add(quint64 spectrum, qint64 line, int column, int wavelength, int width)
    {
        if (count++ < 10)
            first << QStringLiteral("line %1, column %2").arg(line).arg(column);
        if (spectra.empty() || spectra.back() != spectrum) {
            spectra.push_back(spectrum);
            lines.push_back(line);
        }
        if (wavelengths.empty())
            wavelengths.assign(size_t(width), 0);
        wavelengths[size_t(wavelength)] = 1;
    }
};

// The gaps of every part, in file order.
MissingCells merged(const std::vector<Gaps> &parts, int width)
{
    MissingCells cells;
    std::vector<char> wavelengths(size_t(width), 0);
    for (const Gaps &part : parts) {
        cells.count += part.count;
        for (const QString &cell : part.first) {
            if (cells.first.size() < 10)
                cells.first << cell;
        }
        cells.spectra.insert(cells.spectra.end(), part.spectra.begin(), part.spectra.end());
        cells.lines.insert(cells.lines.end(), part.lines.begin(), part.lines.end());
        for (size_t i = 0; i < part.wavelengths.size(); ++i)
            wavelengths[i] = char(wavelengths[i] | part.wavelengths[i]);
    }
    for (int i = 0; i < width; ++i) {
        if (wavelengths[size_t(i)])
            cells.wavelengths.push_back(i);
    }
    return cells;
}

} // namespace

void SpectraReader::readTransposed()
{
    const quint64 n = quint64(m_names.size());
    const quint64 d = m_records.size();
    m_values.assign(size_t(n * d), 0.0f);
    Splitter splitter(m_data, m_size, m_separator, m_terminator, m_latin1);
    QMap<float, qint64> lineOf;
    QString unitSeen;
    qint64 unitLine = 0;
    for (quint64 w = 0; w < d; ++w) {
        if (w % RecordsPerCheck == 0)
            Interrupt::check();
        const Record &record = m_records[w];
        qint64 lines = 0;
        bool unclosed = false;
        splitter.split(record.offset, &lines, &unclosed);
        if (unclosed)
            fail(record.line, QStringLiteral("a quoted field is not closed"));
        if (splitter.count() != m_fieldCount)
            fail(record.line, QStringLiteral("%1 fields, but the header has %2").arg(splitter.count()).arg(m_fieldCount));
        double value = 0;
        QString unit;
        const Number number = headerWavelength(splitter.begin(0), splitter.end(0), m_separator, &value, &unit);
        if (number != Number::Ok)
            fail(record.line, QStringLiteral("the wavelength \"%1\" in column 1 is %2")
                                  .arg(shortened(splitter.text(0).trimmed()),
                                       number == Number::OutOfRange ? QStringLiteral("beyond single precision")
                                                                    : QStringLiteral("not a number")));
        if (!unit.isEmpty()) {
            if (!unitSeen.isEmpty() && unit != unitSeen)
                fail(record.line, QStringLiteral("the wavelengths mix units: line %1 is in %2, this one in %3")
                                      .arg(unitLine)
                                      .arg(unitSeen, unit));
            if (unitSeen.isEmpty())
                unitLine = record.line;
            unitSeen = unit;
        }
        const float wavelength = float(value);
        if (lineOf.contains(wavelength))
            fail(record.line, QStringLiteral("the wavelength %1 is on line %2 already")
                                  .arg(double(wavelength))
                                  .arg(lineOf.value(wavelength)));
        lineOf.insert(wavelength, record.line);
        m_calibration.append(wavelength);
        for (quint64 spectrum = 0; spectrum < n; ++spectrum) {
            const int field = int(spectrum) + 1;
            const Number parsed = parseNumber(splitter.begin(field), splitter.end(field), m_separator, &value);
            float &cell = m_values[size_t(spectrum * d + w)];
            if (parsed == Number::Ok) {
                cell = float(value);
            } else if (isMissing(splitter.begin(field), splitter.end(field))) {
                cell = std::numeric_limits<float>::quiet_NaN();
                m_holes.push_back({spectrum, int(w), record.line, field + 1});
            } else {
                throw InputError(QStringLiteral("%1 line %2, column %3: the intensity \"%4\" of spectrum \"%5\" is %6")
                                     .arg(m_path)
                                     .arg(record.line)
                                     .arg(field + 1)
                                     .arg(shortened(splitter.text(field).trimmed()), shortened(m_names.at(int(spectrum))),
                                          parsed == Number::OutOfRange ? QStringLiteral("beyond single precision")
                                                                       : QStringLiteral("not a number"))
                                     .toStdString());
            }
        }
    }
    if (d == 0)
        fail(m_headerLine, QStringLiteral("a transposed file needs a line for each wavelength after its header"));
    m_unit = unitSeen;
    // The holes in spectrum order, as a file of spectra would list them.
    std::stable_sort(m_holes.begin(), m_holes.end(),
                     [](const Hole &a, const Hole &b) { return a.spectrum < b.spectrum; });
}

void SpectraReader::read(float *rows, QVector<QString> *metadata, MissingCells *missing, const Selection *selection) const
{
    const quint64 n = spectra();
    const int d = m_calibration.size();
    const int m = m_metadataNames.size();
    const quint64 outRows = selection ? selection->rowCount : n;
    const int width = selection ? selection->columnCount : d;
    QString *cells = nullptr;
    if (metadata) {
        metadata->resize(int(outRows * quint64(m)));
        cells = metadata->data();
    }
    auto rowOf = [&](quint64 r) { return selection ? selection->rows[r] : qint64(r); };
    auto columnOf = [&](int w) { return selection ? selection->columns[size_t(w)] : w; };

    if (m_transposed) {
        Gaps gaps;
        for (const Hole &hole : m_holes)
            gaps.add(hole.spectrum, hole.line, hole.column, hole.wavelength, d);
        const MissingCells found = merged({gaps}, d);
        if (found.count > 0 && !missing)
            throw InputError(found.describe(m_path).toStdString());
        if (missing)
            *missing = found;
        for (quint64 r = 0; r < n; ++r) {
            const qint64 out = rowOf(r);
            if (out < 0)
                continue;
            if (cells)
                cells[out] = m_names.at(int(r));
            for (int w = 0; w < d && rows; ++w) {
                const int column = columnOf(w);
                if (column >= 0)
                    rows[quint64(out) * quint64(width) + quint64(column)] = m_values[size_t(r * quint64(d) + quint64(w))];
            }
        }
        return;
    }

    struct Failure
    {
        quint64 record = ~quint64(0);
        QString message;
    };
    const qint64 body = m_size - m_bodyStart;
    const int parts = int(std::clamp<qint64>(std::min<qint64>(body / m_bytesPerThread, qint64(n)), 1, m_threads));
    std::vector<Failure> failures(size_t(std::max(parts, 1)));
    std::vector<Gaps> gaps(size_t(std::max(parts, 1)));
    // The first bad record counts: a thread stops early only past one that
    // another thread found bad.
    std::atomic<quint64> earliest{~quint64(0)};
    auto parse = [&](int part) {
        const quint64 first = n * quint64(part) / quint64(parts);
        const quint64 last = n * quint64(part + 1) / quint64(parts);
        Splitter splitter(m_data, m_size, m_separator, m_terminator, m_latin1);
        for (quint64 r = first; r < last; ++r) {
            if ((r - first) % RecordsPerCheck == 0 && (Interrupt::received() || r > earliest.load()))
                return;
            const Record &record = m_records[r];
            qint64 lines = 0;
            bool unclosed = false;
            splitter.split(record.offset, &lines, &unclosed);
            // where: ": " after the line, or ", column N: " for one field.
            auto failAt = [&](const QString &message, const QString &where = QStringLiteral(": ")) {
                failures[size_t(part)] = {r, QStringLiteral("%1 line %2%3%4").arg(m_path).arg(record.line).arg(where, message)};
                quint64 seen = earliest.load();
                while (r < seen && !earliest.compare_exchange_weak(seen, r)) {
                }
            };
            if (unclosed)
                return failAt(QStringLiteral("a quoted field is not closed"));
            if (splitter.count() != m_fieldCount)
                return failAt(QStringLiteral("%1 fields, but the header has %2").arg(splitter.count()).arg(m_fieldCount));
            const qint64 out = rowOf(r);
            float *row = rows && out >= 0 ? rows + quint64(out) * quint64(width) : nullptr;
            for (int i = 0; i < m_fieldCount; ++i) {
                const int role = m_fieldRoles[i];
                if (role == -1)
                    continue;
                if (role < 0) {
                    if (cells && out >= 0)
                        cells[quint64(out) * quint64(m) + quint64(-role - 2)] = metadataText(splitter.text(i), m_separator);
                    continue;
                }
                double value = 0;
                const Number number = parseNumber(splitter.begin(i), splitter.end(i), m_separator, &value);
                const int column = columnOf(role);
                if (number == Number::Ok) {
                    if (row && column >= 0)
                        row[column] = float(value);
                    continue;
                }
                if (isMissing(splitter.begin(i), splitter.end(i))) {
                    gaps[size_t(part)].add(r, record.line, i + 1, role, d);
                    if (row && column >= 0)
                        row[column] = std::numeric_limits<float>::quiet_NaN();
                    continue;
                }
                const char *b = splitter.begin(i), *e = splitter.end(i);
                trim(b, e);
                const QString text = shortened(m_latin1 ? QString::fromLatin1(b, int(e - b)) : QString::fromUtf8(b, int(e - b)));
                if (number == Number::OutOfRange)
                    return failAt(QStringLiteral("the intensity \"%1\" is beyond single precision").arg(text),
                                  QStringLiteral(", column %1: ").arg(i + 1));
                return failAt(QStringLiteral("the intensity \"%1\" at wavelength %2 is not a number")
                                  .arg(text)
                                  .arg(double(m_calibration[role])));
            }
        }
    };
    std::vector<std::thread> workers;
    for (int part = 1; part < parts; ++part)
        workers.emplace_back(parse, part);
    parse(0);
    for (std::thread &worker : workers)
        worker.join();
    Interrupt::check();
    // The first bad record in the file, whichever thread met it.
    const auto first = std::min_element(failures.begin(), failures.end(),
                                        [](const Failure &a, const Failure &b) { return a.record < b.record; });
    if (first->record != ~quint64(0))
        throw InputError(first->message.toStdString());
    const MissingCells found = merged(gaps, d);
    if (found.count > 0 && !missing)
        throw InputError(found.describe(m_path).toStdString());
    if (missing)
        *missing = found;
}

} // namespace Csv
