#include "csvreader.h"

#include "inputerror.h"
#include "interrupt.h"

#include <QFileInfo>
#include <QMap>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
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

// Splits one record into its fields. Quoted fields are unescaped into a
// scratch buffer; the others are views of the bytes.
class Splitter
{
public:
    Splitter(const char *data, qint64 size, char separator, char terminator)
        : m_data(data)
        , m_size(size)
        , m_separator(separator)
        , m_terminator(terminator)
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
    QString text(int i) const { return QString::fromUtf8(begin(i), int(end(i) - begin(i))); }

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
    readHeader(options);
    m_bytesPerThread = std::max<qint64>(1, options.bytesPerThread);
    findRecords(m_threads);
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

    Splitter splitter(m_data, m_size, m_separator, terminator);
    qint64 lines = 0;
    bool unclosed = false;
    const qint64 headerLine = 1 + std::count(m_data + start, first, terminator);
    m_bodyStart = splitter.split(first - m_data, &lines, &unclosed);
    if (unclosed)
        fail(headerLine, QStringLiteral("a quoted field is not closed"));
    m_bodyLine = headerLine + lines;
    m_fieldCount = splitter.count();

    QMap<float, int> wavelengthColumns;
    QMap<QString, int> metadataColumns;
    for (int i = 0; i < splitter.count(); ++i) {
        const char *begin = splitter.begin(i), *end = splitter.end(i);
        trim(begin, end);
        const QString name = QString::fromUtf8(begin, int(end - begin));
        double value = 0;
        const Number number = options.metadataHeaders.contains(name)
                                  ? Number::NotANumber
                                  : parseNumber(begin, end, m_separator, &value);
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
    if (m_wavelengthColumns.isEmpty())
        fail(headerLine, QStringLiteral("no column header is a number, so there are no wavelengths"));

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

void SpectraReader::read(float *rows, QVector<QString> *metadata) const
{
    const quint64 n = spectra();
    const int d = m_calibration.size();
    const int m = m_metadataNames.size();
    metadata->resize(int(n * quint64(m)));
    QString *cells = metadata->data();

    struct Failure
    {
        quint64 record = ~quint64(0);
        QString message;
    };
    const qint64 body = m_size - m_bodyStart;
    const int parts = int(std::clamp<qint64>(std::min<qint64>(body / m_bytesPerThread, qint64(n)), 1, m_threads));
    std::vector<Failure> failures(size_t(std::max(parts, 1)));
    // The first bad record counts: a thread stops early only past one that
    // another thread found bad.
    std::atomic<quint64> earliest{~quint64(0)};
    auto parse = [&](int part) {
        const quint64 first = n * quint64(part) / quint64(parts);
        const quint64 last = n * quint64(part + 1) / quint64(parts);
        Splitter splitter(m_data, m_size, m_separator, m_terminator);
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
            float *row = rows + r * quint64(d);
            for (int i = 0; i < m_fieldCount; ++i) {
                const int role = m_fieldRoles[i];
                if (role < 0) {
                    cells[r * quint64(m) + quint64(-role - 2)] = splitter.text(i);
                    continue;
                }
                double value = 0;
                const Number number = parseNumber(splitter.begin(i), splitter.end(i), m_separator, &value);
                if (number == Number::Ok) {
                    row[role] = float(value);
                    continue;
                }
                const char *b = splitter.begin(i), *e = splitter.end(i);
                trim(b, e);
                const QString text = shortened(QString::fromUtf8(b, int(e - b)));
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
}

} // namespace Csv
