// SPDX-License-Identifier: BSD-3-Clause
#include "data/metadatadocument.h"

#include "data/metadatatable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QStringList>

#include <simdjson.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace MetadataDocument {

namespace {

const QString DataKey = QStringLiteral("data");
const QString ColumnsKey = QStringLiteral("columns");
const QString ShapeKey = QStringLiteral("shape");
const QString SamplesKey = QStringLiteral("samples");
const QString WavelengthsKey = QStringLiteral("wavelengths");

constexpr qint64 FlushSize = qint64(1) << 20;
// Nesting is bounded, as Qt's parser (1024) and simdjson bound it, so that a
// hostile document can neither exhaust the stack of a recursive reader or
// writer nor make them work with the square of its depth. No dataset
// written by the toolkit nests beyond a handful of levels.
constexpr int MaxDepth = MetadataDocument::MaxDepth;

// ---------------------------------------------------------------- reading

namespace od = simdjson::ondemand;

// A number as Qt's parser gives it: an integer literal that fits 64 bits
// signed stays exact; any other number is a double, made an integer when it
// is one and lies strictly between -2^63 and 2^63.
QVariant numberVariant(double value)
{
    if (std::floor(value) == value && value > -9223372036854775808.0 && value < 9223372036854775808.0)
        return QVariant(qlonglong(value));
    return QVariant(value);
}

class Reader
{
public:
    // Converts the value at nesting level depth (the document's object is
    // level 1) as QJsonValue::toVariant() would; false on an error (or on
    // what simdjson reads otherwise than Qt, which then reads it all), and
    // on an object or array nested deeper than MaxDepth, which tooDeep()
    // then tells.
    bool toVariant(od::value value, QVariant *out, int depth)
    {
        od::json_type type;
        if (value.type().get(type))
            return false;
        if (depth > MaxDepth && (type == od::json_type::object || type == od::json_type::array)) {
            m_tooDeep = true;
            return false;
        }
        switch (type) {
        case od::json_type::object: {
            od::object object;
            if (value.get_object().get(object))
                return false;
            QVariantMap map;
            for (auto field : object) {
                std::string_view key;
                od::value member;
                if (field.unescaped_key().get(key) || field.value().get(member))
                    return false;
                QVariant converted;
                if (!toVariant(member, &converted, depth + 1))
                    return false;
                // The last of repeated keys wins, as in Qt.
                map.insert(QString::fromUtf8(key.data(), int(key.size())), converted);
            }
            *out = map;
            return true;
        }
        case od::json_type::array: {
            od::array array;
            if (value.get_array().get(array))
                return false;
            QVariantList list;
            for (auto element : array) {
                od::value item;
                if (element.get(item))
                    return false;
                QVariant converted;
                if (!toVariant(item, &converted, depth + 1))
                    return false;
                list.append(converted);
            }
            *out = list;
            return true;
        }
        case od::json_type::number: {
            od::number number;
            if (value.get_number().get(number))
                return false; // integers beyond 64 bits: Qt reads them as doubles
            switch (number.get_number_type()) {
            case od::number_type::signed_integer:
                *out = QVariant(qlonglong(number.get_int64()));
                return true;
            case od::number_type::unsigned_integer:
                *out = QVariant(double(number.get_uint64()));
                return true;
            case od::number_type::floating_point_number:
                *out = numberVariant(number.get_double());
                return true;
            }
            return false;
        }
        case od::json_type::string: {
            std::string_view text;
            if (value.get_string().get(text))
                return false;
            // Qt refuses a NUL in a string, escaped or not.
            if (std::memchr(text.data(), 0, text.size()))
                return false;
            *out = QString::fromUtf8(text.data(), int(text.size()));
            return true;
        }
        case od::json_type::boolean: {
            bool flag = false;
            if (value.get_bool().get(flag))
                return false;
            *out = flag;
            return true;
        }
        case od::json_type::null: {
            // "nm" types as null too; only a real null is one. (The result
            // is read with get(): its conversion to bool would throw.)
            bool isNull = false;
            if (value.is_null().get(isNull) || !isNull)
                return false;
            *out = QVariant::fromValue(nullptr);
            return true;
        }
        }
        return false;
    }

    // The rows of "data" straight into the table. Rows repeat their keys in
    // one order, so each member's column is remembered by its position.
    bool readRows(od::value value, MetadataTable *table)
    {
        od::array rows;
        if (value.get_array().get(rows))
            return false;
        int row = 0;
        const bool ok = readRows(rows, table, &row);
        m_rows = row;
        return ok;
    }

    bool tooDeep() const { return m_tooDeep; }
    // The elements of "data" read by readRows(value, table).
    qint64 rows() const { return m_rows; }

    // The same from *row on; *row ends past the last row read (every
    // element counts, a row without cells too).
    bool readRows(od::array rows, MetadataTable *table, int *next)
    {
        int &row = *next;
        for (auto element : rows) {
            od::value item;
            if (element.get(item))
                return false;
            od::json_type type;
            if (item.type().get(type))
                return false;
            if (type != od::json_type::object) {
                QVariant ignored; // not a row of cells; consumed all the same
                if (!toVariant(item, &ignored, RowDepth))
                    return false;
                ++row;
                continue;
            }
            od::object object;
            if (item.get_object().get(object))
                return false;
            // Qt hands a row's members over in the order of their names.
            m_members.clear();
            bool sorted = true;
            for (auto field : object) {
                std::string_view key;
                od::value member;
                if (field.unescaped_key().get(key) || field.value().get(member))
                    return false;
                QVariant converted;
                if (!toVariant(member, &converted, RowDepth + 1))
                    return false;
                if (!m_members.empty() && !(m_members.back().first < key))
                    sorted = false;
                m_members.emplace_back(key, std::move(converted));
            }
            if (!sorted) {
                std::stable_sort(m_members.begin(), m_members.end(), [](const auto &a, const auto &b) {
                    return QString::fromUtf8(a.first.data(), int(a.first.size()))
                           < QString::fromUtf8(b.first.data(), int(b.first.size()));
                });
            }
            for (size_t position = 0; position < m_members.size(); ++position) {
                const std::string_view key = m_members[position].first;
                if (position >= m_rowKeys.size() || m_rowKeys[position].first != key) {
                    const int column = table->columnIndex(QString::fromUtf8(key.data(), int(key.size())));
                    if (position >= m_rowKeys.size())
                        m_rowKeys.resize(position + 1);
                    m_rowKeys[position] = {std::string(key), column};
                }
            }
            // The whole row at once: one allocation, one lock. A row without
            // cells adds nothing, as cell by cell it would not.
            if (m_members.empty()) {
                ++row;
                continue;
            }
            int width = 0;
            for (size_t position = 0; position < m_members.size(); ++position)
                width = std::max(width, m_rowKeys[position].second + 1);
            QVector<QVariant> cells(width);
            for (size_t position = 0; position < m_members.size(); ++position)
                cells[m_rowKeys[position].second] = std::move(m_members[position].second);
            table->setRow(row, std::move(cells));
            ++row;
        }
        return true;
    }

private:
    // The object of the document, its "data" array, then each row object.
    static constexpr int RowDepth = 3;

    std::vector<std::pair<std::string, int>> m_rowKeys;
    std::vector<std::pair<std::string_view, QVariant>> m_members;
    bool m_tooDeep = false;
    qint64 m_rows = -1;
};

std::atomic<qint64> windowThreshold{qint64(64) << 20};
std::atomic<qint64> windowSize{qint64(4) << 20};

// ------------------------------------------- a look at the document's bytes

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

qint64 skipBlank(const char *d, qint64 p, qint64 n)
{
    while (p < n && isBlank(d[p]))
        ++p;
    return p;
}

// Past the string that starts at p (a quote), or -1.
qint64 skipString(const char *d, qint64 p, qint64 n)
{
    for (++p; p < n; ++p) {
        if (d[p] == '\\')
            ++p;
        else if (d[p] == '"')
            return p + 1;
    }
    return -1;
}

// Past the value that starts at p, or -1. Only the brackets are matched:
// whether the value is valid is the parser's to say.
qint64 skipValue(const char *d, qint64 p, qint64 n)
{
    if (p >= n)
        return -1;
    if (d[p] == '"')
        return skipString(d, p, n);
    if (d[p] == '{' || d[p] == '[') {
        int depth = 0;
        while (p < n) {
            const char c = d[p];
            if (c == '"') {
                p = skipString(d, p, n);
                if (p < 0)
                    return -1;
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return p + 1;
            ++p;
        }
        return -1;
    }
    while (p < n && d[p] != ',' && d[p] != '}' && d[p] != ']' && !isBlank(d[p]))
        ++p;
    return p;
}

// Where the top-level member "data" holds an array: [begin, end) of the
// array's text. False when there is none, or the document is not the plain
// object such a look can follow (a byte order mark, a repeated "data", an
// escaped key): the whole-document path decides those.
bool findDataArray(const char *d, qint64 n, qint64 *begin, qint64 *end)
{
    qint64 p = skipBlank(d, 0, n);
    if (p >= n || d[p] != '{')
        return false;
    p = skipBlank(d, p + 1, n);
    bool found = false;
    while (p < n && d[p] != '}') {
        if (d[p] != '"')
            return false;
        const qint64 keyStart = p + 1;
        p = skipString(d, p, n);
        if (p < 0)
            return false;
        const std::string_view key(d + keyStart, size_t(p - 1 - keyStart));
        if (key.find('\\') != std::string_view::npos)
            return false;
        p = skipBlank(d, p, n);
        if (p >= n || d[p] != ':')
            return false;
        p = skipBlank(d, p + 1, n);
        const qint64 valueStart = p;
        p = skipValue(d, p, n);
        if (p < 0)
            return false;
        if (key == "data") {
            if (found)
                return false;
            found = d[valueStart] == '[';
            *begin = valueStart;
            *end = p;
        }
        p = skipBlank(d, p, n);
        if (p < n && d[p] == ',')
            p = skipBlank(d, p + 1, n);
        else if (p >= n || d[p] != '}')
            return false;
    }
    return found;
}

// simdjson reads up to a padding's length beyond the text: bytes read with
// room for it (readable of them) are used as they are, anything else is
// copied into *copy.
simdjson::padded_string_view padded(const char *data, qint64 size, qint64 readable,
                                    std::unique_ptr<simdjson::padded_string> *copy)
{
    if (size_t(readable) >= size_t(size) + simdjson::SIMDJSON_PADDING)
        return simdjson::padded_string_view(data, size_t(size), size_t(readable));
    *copy = std::make_unique<simdjson::padded_string>(data, size_t(size));
    return **copy;
}

Result readFast(const char *data, qint64 size, qint64 readable, QVariantMap *header, MetadataTable *table,
                bool *fallBack, qint64 *rows, bool mayWindow = true);

// A large document: everything but the rows parsed as one (small) document,
// then the rows in windows of whole rows, each parsed as an array of its own.
// Ok, or fallBack when the whole-document path must decide.
Result readWindowed(const char *data, qint64 size, qint64 dataBegin, qint64 dataEnd, QVariantMap *header,
                    MetadataTable *table, bool *fallBack, qint64 *rowCount)
{
    *fallBack = true;
    std::string rest(data, size_t(dataBegin));
    rest += "[]";
    rest.append(data + dataEnd, size_t(size - dataEnd));
    const simdjson::padded_string padded(rest);
    bool restFallBack = true;
    qint64 ignoredRows = 0;
    const Result outside = readFast(padded.data(), qint64(padded.size()),
                                    qint64(padded.size() + simdjson::SIMDJSON_PADDING), header, table,
                                    &restFallBack, &ignoredRows, false);
    // A fault, too deep a value among them, goes to the whole-document
    // path: what it reads first (broken rows before a deep member, a byte
    // no piece got to) decides which fault the document is refused for.
    if (outside != Result::Ok || restFallBack)
        return Result::Invalid;

    Reader reader;
    od::parser parser;
    const qint64 window = std::max<qint64>(1, windowSize.load());
    int row = 0;
    qint64 p = skipBlank(data, dataBegin + 1, dataEnd);
    const qint64 last = dataEnd - 1; // the closing bracket
    while (p < last) {
        const qint64 start = p;
        qint64 stop = p;
        while (p < last) {
            p = skipValue(data, p, last);
            if (p < 0)
                return Result::Invalid;
            stop = p;
            p = skipBlank(data, p, last);
            if (p < last) {
                if (data[p] != ',')
                    return Result::Invalid;
                p = skipBlank(data, p + 1, last);
                if (p >= last)
                    return Result::Invalid; // a comma before the bracket
            }
            if (stop - start >= window)
                break;
        }
        std::string text;
        text.reserve(size_t(stop - start + 2));
        text += '[';
        text.append(data + start, size_t(stop - start));
        text += ']';
        const simdjson::padded_string piece(text);
        od::document document;
        od::array rows;
        if (parser.iterate(piece).get(document) || document.get_array().get(rows)
            || !reader.readRows(rows, table, &row))
            return Result::Invalid;
        const char *trailing = nullptr;
        if (!document.current_location().get(trailing))
            return Result::Invalid;
    }
    *rowCount = row;
    *fallBack = false;
    return Result::Ok;
}

Result readFast(const char *data, qint64 size, qint64 readable, QVariantMap *header, MetadataTable *table,
                bool *fallBack, qint64 *rows, bool mayWindow)
{
    qint64 dataBegin = 0, dataEnd = 0;
    *rows = -1;
    if (mayWindow && size > windowThreshold.load() && findDataArray(data, size, &dataBegin, &dataEnd)) {
        const Result result = readWindowed(data, size, dataBegin, dataEnd, header, table, fallBack, rows);
        if (!*fallBack)
            return result;
        // What the windows took in is dropped; the whole document decides.
        header->clear();
        table->removeColumns(0, table->columnCount());
        table->removeRows(0, table->rowCount());
    }
    *fallBack = true;
    std::unique_ptr<simdjson::padded_string> copy;
    const simdjson::padded_string_view text = padded(data, size, readable, &copy);
    od::parser parser;
    od::document document;
    if (parser.iterate(text).get(document))
        return Result::Invalid;
    od::json_type type;
    if (document.type().get(type))
        return Result::Invalid;
    if (type != od::json_type::object) {
        // Arrays and scalars: which are valid is Qt's to say.
        return Result::Invalid;
    }

    // The column order first, wherever it stands in the document.
    od::object object;
    if (document.get_object().get(object))
        return Result::Invalid;
    QStringList columns;
    QSet<QString> seen;
    for (auto field : object) {
        std::string_view key;
        od::value value;
        if (field.unescaped_key().get(key) || field.value().get(value))
            return Result::Invalid;
        const QString name = QString::fromUtf8(key.data(), int(key.size()));
        if (seen.contains(name))
            return Result::Invalid; // repeated members: Qt's order of precedence
        seen.insert(name);
        if (name == ColumnsKey) {
            QVariant list;
            Reader reader;
            if (!reader.toVariant(value, &list, 2)) {
                if (reader.tooDeep()) {
                    *fallBack = false;
                    return Result::TooDeep;
                }
                return Result::Invalid;
            }
            if (list.type() == QVariant::List) {
                for (const QVariant &column : list.toList()) {
                    if (column.type() == QVariant::String)
                        columns << column.toString();
                }
            }
        }
    }
    if (document.rewind(), document.get_object().get(object))
        return Result::Invalid;

    for (const QString &column : qAsConst(columns))
        table->columnIndex(column);
    Reader reader;
    QVariantMap members;
    for (auto field : object) {
        std::string_view key;
        od::value value;
        if (field.unescaped_key().get(key) || field.value().get(value))
            return Result::Invalid;
        const QString name = QString::fromUtf8(key.data(), int(key.size()));
        auto failed = [&] {
            if (reader.tooDeep()) {
                *fallBack = false;
                return Result::TooDeep;
            }
            return Result::Invalid;
        };
        if (name == DataKey) {
            od::json_type dataType;
            if (value.type().get(dataType))
                return Result::Invalid;
            if (dataType == od::json_type::array) {
                if (!reader.readRows(value, table))
                    return failed();
                *rows = reader.rows();
            } else {
                QVariant ignored; // not rows: read, and dropped as it always was
                if (!reader.toVariant(value, &ignored, 2))
                    return failed();
            }
            continue;
        }
        QVariant converted;
        if (!reader.toVariant(value, &converted, 2))
            return failed();
        members.insert(name, converted);
    }
    // Anything after the object is garbage, as Qt says.
    const char *trailing = nullptr;
    if (!document.current_location().get(trailing))
        return Result::Invalid;
    *fallBack = false;
    *header = members;
    return Result::Ok;
}

// Qt's own parser, for what the fast one does not take: it decides what is
// valid and how odd documents (repeated keys, a byte order mark, lone
// surrogates, integers beyond 64 bits) read.
Result readSlow(const QByteArray &bytes, QVariantMap *header, MetadataTable *table, qint64 *rowCount)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isNull())
        return Result::Invalid;
    if (!document.isObject())
        return Result::NotObject;
    // Qt nests up to 1024 levels; the bound here is lower. Measured without
    // recursion.
    std::vector<std::pair<QJsonValue, int>> pending{{QJsonValue(document.object()), 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (depth > MaxDepth && (value.isObject() || value.isArray()))
            return Result::TooDeep;
        if (value.isObject()) {
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it)
                pending.emplace_back(it.value(), depth + 1);
        } else if (value.isArray()) {
            for (const QJsonValue &item : value.toArray())
                pending.emplace_back(item, depth + 1);
        }
    }
    QVariantMap members = document.object().toVariantMap();
    const QVariant columns = members.value(ColumnsKey);
    if (columns.type() == QVariant::List) {
        for (const QVariant &column : columns.toList()) {
            if (column.type() == QVariant::String)
                table->columnIndex(column.toString());
        }
    }
    const QVariantList rows = members.value(DataKey).toList();
    *rowCount = members.value(DataKey).type() == QVariant::List ? rows.size() : -1;
    for (int row = 0; row < rows.size(); ++row) {
        const QVariantMap cells = rows.at(row).toMap();
        for (auto it = cells.cbegin(); it != cells.cend(); ++it)
            table->value(row, it.key()) = it.value();
    }
    members.remove(DataKey);
    *header = members;
    return Result::Ok;
}

// ---------------------------------------------------------------- writing

char hexDigit(unsigned value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

// As Qt escapes strings in JSON: quotes, backslashes and control characters;
// everything else as UTF-8, a lone surrogate as \uXXXX.
void appendEscaped(QByteArray &out, const QString &text)
{
    const QChar *p = text.constData();
    const QChar *end = p + text.size();
    while (p < end) {
        const char16_t u = p->unicode();
        ++p;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                out.append(char(u));
                continue;
            }
            out.append('\\');
            switch (u) {
            case '"':
                out.append('"');
                break;
            case '\\':
                out.append('\\');
                break;
            case 0x8:
                out.append('b');
                break;
            case 0xc:
                out.append('f');
                break;
            case 0xa:
                out.append('n');
                break;
            case 0xd:
                out.append('r');
                break;
            case 0x9:
                out.append('t');
                break;
            default:
                out.append("u00");
                out.append(hexDigit(u >> 4));
                out.append(hexDigit(u & 0xf));
            }
        } else if (u < 0x800) {
            out.append(char(0xc0 | (u >> 6)));
            out.append(char(0x80 | (u & 0x3f)));
        } else if (QChar::isHighSurrogate(u) && p < end && p->isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(u, p->unicode());
            ++p;
            out.append(char(0xf0 | (code >> 18)));
            out.append(char(0x80 | ((code >> 12) & 0x3f)));
            out.append(char(0x80 | ((code >> 6) & 0x3f)));
            out.append(char(0x80 | (code & 0x3f)));
        } else if (QChar::isSurrogate(u)) {
            out.append("\\u");
            out.append(hexDigit((u >> 12) & 0xf));
            out.append(hexDigit((u >> 8) & 0xf));
            out.append(hexDigit((u >> 4) & 0xf));
            out.append(hexDigit(u & 0xf));
        } else {
            out.append(char(0xe0 | (u >> 12)));
            out.append(char(0x80 | ((u >> 6) & 0x3f)));
            out.append(char(0x80 | (u & 0x3f)));
        }
    }
}

void appendQuoted(QByteArray &out, const QString &text)
{
    out.append('"');
    appendEscaped(out, text);
    out.append('"');
}

// A number as Qt 5 writes it in JSON: a whole number below 2^64 in plain
// digits, anything else in the shortest 'g' form; infinities and NaN as null.
void appendNumber(QByteArray &out, double value)
{
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buffer[48];
    char *end;
    if (std::floor(value) == value && std::abs(value) < 18446744073709551616.0) {
        // The shortest digits again, with zeros for the rest of the places.
        char scientific[40];
        const char *last =
            std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
        end = buffer;
        const char *p = scientific;
        if (*p == '-') {
            if (value != 0)
                *end++ = '-';
            ++p;
        }
        int count = 0;
        for (; p < last && *p != 'e'; ++p) {
            if (*p != '.') {
                *end++ = *p;
                ++count;
            }
        }
        int exponent = 0;
        std::from_chars(p + 1 + (p[1] == '+'), last, exponent);
        for (int i = count; i <= exponent; ++i)
            *end++ = '0';
    } else {
        end = formatShortest(buffer, value);
    }
    out.append(buffer, int(end - buffer));
}

class Writer
{
public:
    // Text in a buffer of about FlushSize, handed to sink whenever it is full.
    explicit Writer(const Sink *sink)
        : m_sink(sink)
        , m_buffer(m_own)
    {
        m_own.reserve(int(FlushSize + 4096));
    }
    // All text appended to target, which keeps it.
    explicit Writer(QByteArray &target)
        : m_buffer(target)
    {
    }
    ~Writer() = default;

    void flushIfFull()
    {
        if (m_sink && m_buffer.size() >= FlushSize)
            flush();
    }
    void flush()
    {
        if (!m_sink)
            return;
        if (!m_buffer.isEmpty())
            (*m_sink)(m_buffer.constData(), m_buffer.size());
        // Keeps the reserved room: fresh memory for every megabyte would cost
        // a page fault per 4 KB.
        m_buffer.resize(0);
    }
    QByteArray &buffer() { return m_buffer; }
    // Text that did not go through the buffer; what is in it goes first.
    void sink(const char *data, qint64 size)
    {
        flush();
        if (m_sink && size > 0)
            (*m_sink)(data, size);
    }

    void indent(int level) { m_buffer.append(4 * level, ' '); }

    // What QJsonValue::fromVariant(value) written at indentation level gives.
    void value(const QVariant &value, int level)
    {
        // The document's object is level 0 here and 1 to the reader; a
        // container in it is at level + 1.
        if (level + 1 > MaxDepth && (value.userType() == QMetaType::QVariantMap
                                     || value.userType() == QMetaType::QVariantList
                                     || value.userType() == QMetaType::QStringList))
            throw std::runtime_error("The metadata nests deeper than " + std::to_string(MaxDepth)
                                     + " levels and can not be written.");
        switch (value.userType()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            m_buffer.append("null");
            return;
        case QMetaType::Bool:
            m_buffer.append(value.toBool() ? "true" : "false");
            return;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Float:
        case QMetaType::Double:
            appendNumber(m_buffer, value.toDouble());
            return;
        case QMetaType::QString:
            appendQuoted(m_buffer, value.toString());
            return;
        case QMetaType::QVariantMap:
            object(value.toMap(), level);
            return;
        case QMetaType::QVariantList:
            array(value.toList(), level);
            return;
        case QMetaType::QStringList: {
            QVariantList list;
            for (const QString &item : value.toStringList())
                list.append(item);
            array(list, level);
            return;
        }
        default:
            break;
        }
        // Anything else becomes what Qt makes of it.
        const QJsonValue converted = QJsonValue::fromVariant(value);
        switch (converted.type()) {
        case QJsonValue::Bool:
            m_buffer.append(converted.toBool() ? "true" : "false");
            return;
        case QJsonValue::Double:
            appendNumber(m_buffer, converted.toDouble());
            return;
        case QJsonValue::String:
            appendQuoted(m_buffer, converted.toString());
            return;
        case QJsonValue::Array:
            array(converted.toArray().toVariantList(), level);
            return;
        case QJsonValue::Object:
            object(converted.toObject().toVariantMap(), level);
            return;
        default:
            m_buffer.append("null");
        }
    }

    void object(const QVariantMap &map, int level)
    {
        m_buffer.append("{\n");
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            indent(level + 1);
            appendQuoted(m_buffer, it.key());
            m_buffer.append(": ");
            value(it.value(), level + 1);
            m_buffer.append(std::next(it) == map.cend() ? "\n" : ",\n");
        }
        indent(level);
        m_buffer.append('}');
    }

    void array(const QVariantList &list, int level)
    {
        m_buffer.append("[\n");
        for (int i = 0; i < list.size(); ++i) {
            indent(level + 1);
            value(list.at(i), level + 1);
            m_buffer.append(i + 1 == list.size() ? "\n" : ",\n");
            flushIfFull();
        }
        indent(level);
        m_buffer.append(']');
    }

private:
    const Sink *m_sink = nullptr;
    QByteArray m_own;
    QByteArray &m_buffer;
};

// The members of each row of "data", in the order of their names, and the
// table column each is written from.
struct RowLayout
{
    std::vector<QByteArray> keys; // `            "name": ` for each
    std::vector<int> columns;
};

void writeRow(Writer &writer, const MetadataTable &table, const RowLayout &layout, quint64 row, bool last)
{
    QByteArray &out = writer.buffer();
    out.append("        {\n");
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        out.append(layout.keys[k]);
        writer.value(table.cell(int(row), layout.columns[k]), 3);
        out.append(k + 1 == layout.keys.size() ? "\n" : ",\n");
    }
    out.append(last ? "        }\n" : "        },\n");
    writer.flushIfFull();
}

// Rows in blocks of this many, formatted on every core when there are more
// than a few blocks (a table of a million spectra is a JSON text of several
// hundred MB).
constexpr quint64 RowsPerBlock = 2048;

void writeRows(Writer &writer, const MetadataTable &table, const RowLayout &layout, quint64 rows)
{
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    if (threads == 1 || rows < 4 * RowsPerBlock) {
        for (quint64 row = 0; row < rows; ++row)
            writeRow(writer, table, layout, row, row + 1 == rows);
        return;
    }
    writer.flush();
    // A batch of blocks is formatted while the one before goes to the sink,
    // always from this thread and in order. Each block has a text buffer of
    // its own, kept from batch to batch.
    const quint64 batchRows = RowsPerBlock * threads;
    std::vector<QByteArray> texts[2] = {std::vector<QByteArray>(threads), std::vector<QByteArray>(threads)};
    std::vector<std::future<void>> batches[2];
    const auto start = [&](quint64 first, int slot) {
        for (unsigned t = 0; t < threads; ++t) {
            const quint64 begin = first + quint64(t) * RowsPerBlock;
            if (begin >= rows)
                break;
            QByteArray &text = texts[slot][t];
            batches[slot].push_back(std::async(std::launch::async, [&table, &layout, &text, rows, begin] {
                text.resize(0);
                Writer block(text);
                const quint64 end = std::min(rows, begin + RowsPerBlock);
                for (quint64 row = begin; row < end; ++row)
                    writeRow(block, table, layout, row, row + 1 == rows);
            }));
        }
    };
    start(0, 0);
    int current = 0;
    for (quint64 first = 0; first < rows; first += batchRows) {
        if (first + batchRows < rows)
            start(first + batchRows, 1 - current);
        // A failure to format passes on from get(); blocks still being
        // formatted are waited for by their futures' destruction.
        for (size_t t = 0; t < batches[current].size(); ++t) {
            batches[current][t].get();
            const QByteArray &text = texts[current][t];
            writer.sink(text.constData(), text.size());
        }
        batches[current].clear();
        current = 1 - current;
    }
}

} // namespace

void setWindowing(qint64 threshold, qint64 window)
{
    windowThreshold = threshold;
    windowSize = window;
}

Result readHeader(const char *data, qint64 size, qint64 readable, QVariantMap *header, qint64 *rows)
{
    // simdjson indexes the whole document at once and skips what is not
    // visited (the rows) along that index: a few milliseconds for megabytes.
    std::unique_ptr<simdjson::padded_string> copy;
    const simdjson::padded_string_view text = padded(data, size, readable, &copy);
    // Skipping validates no row; a whole parse does (a millisecond or two a
    // megabyte), so that the rows read later are known to be JSON and a
    // document that is not still fails at its opening.
    {
        simdjson::dom::parser whole;
        if (whole.parse(text.data(), text.length(), false).error())
            return Result::Invalid;
    }
    od::parser parser;
    od::document document;
    od::object object;
    if (parser.iterate(text).get(document) || document.get_object().get(object))
        return Result::Invalid;
    Reader reader;
    QVariantMap members;
    qint64 count = -1;
    for (auto field : object) {
        std::string_view key;
        od::value value;
        if (field.unescaped_key().get(key) || field.value().get(value))
            return Result::Invalid;
        const QString name = QString::fromUtf8(key.data(), int(key.size()));
        if (members.contains(name) || (name == DataKey && count >= 0))
            return Result::Invalid; // repeated members: the whole reading decides
        if (name == DataKey) {
            od::array array;
            size_t elements = 0;
            if (value.get_array().get(array) || array.count_elements().get(elements))
                return Result::Invalid;
            count = qint64(elements);
            continue;
        }
        QVariant converted;
        if (!reader.toVariant(value, &converted, 2))
            return Result::Invalid;
        members.insert(name, converted);
    }
    const char *trailing = nullptr;
    if (count < 0 || !document.current_location().get(trailing))
        return Result::Invalid;
    *header = members;
    *rows = count;
    return Result::Ok;
}

Result read(const QByteArray &bytes, QVariantMap *header, MetadataTable *table, qint64 *rows)
{
    return read(bytes.constData(), bytes.size(), std::max<qint64>(bytes.size(), bytes.capacity()), header, table,
                rows);
}

Result read(const char *data, qint64 size, qint64 readable, QVariantMap *header, MetadataTable *table, qint64 *rows)
{
    bool fallBack = false;
    qint64 ignored = 0;
    qint64 &rowCount = rows ? *rows : ignored;
    const Result result = readFast(data, size, readable, header, table, &fallBack, &rowCount);
    if (result == Result::TooDeep) {
        // Nothing of a refused document is kept, however far it was read.
        header->clear();
        table->removeColumns(0, table->columnCount());
        table->removeRows(0, table->rowCount());
        rowCount = -1;
        return result;
    }
    if (!fallBack)
        return result;
    // Whatever the fast reader took in before it gave up is dropped.
    header->clear();
    table->removeColumns(0, table->columnCount());
    table->removeRows(0, table->rowCount());
    const Result slow = readSlow(QByteArray::fromRawData(data, int(size)), header, table, &rowCount);
    if (slow == Result::TooDeep) {
        header->clear();
        table->removeColumns(0, table->columnCount());
        table->removeRows(0, table->rowCount());
    }
    return slow;
}

void write(const QVariantMap &header, quint64 samples, quint64 wavelengths, const MetadataTable *table,
           quint64 rows, const Sink &sink)
{
    // Columns by name; a name that occurs twice is written once, from its
    // first column. Members of a row go in the order of their names.
    QStringList names;
    QVector<int> columns;
    if (table) {
        for (int column = 0; column < table->columnCount(); ++column) {
            const QString name = table->headerData(column, Qt::Horizontal).toString();
            if (!names.contains(name)) {
                names.append(name);
                columns.append(column);
            }
        }
    }
    QMap<QString, int> sorted;
    for (int i = 0; i < names.size(); ++i)
        sorted.insert(names.at(i), columns.at(i));
    RowLayout layout;
    for (auto it = sorted.cbegin(); it != sorted.cend(); ++it) {
        QByteArray key(12, ' ');
        appendQuoted(key, it.key());
        key.append(": ");
        layout.keys.push_back(key);
        layout.columns.push_back(it.value());
    }

    // Every member, in the order of their names as QJsonObject keeps them;
    // these five are written from the counts and the table.
    enum Member { FromHeader = -1, Samples, Wavelengths, Data, Columns, Shape };
    QMap<QString, int> members;
    for (auto it = header.cbegin(); it != header.cend(); ++it)
        members.insert(it.key(), FromHeader);
    members.insert(SamplesKey, Samples);
    members.insert(WavelengthsKey, Wavelengths);
    members.insert(DataKey, Data);
    members.insert(ColumnsKey, Columns);
    members.insert(ShapeKey, Shape);

    Writer writer(&sink);
    QByteArray &out = writer.buffer();
    out.append("{\n");
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        writer.indent(1);
        appendQuoted(out, it.key());
        out.append(": ");
        switch (it.value()) {
        case FromHeader:
            writer.value(header.value(it.key()), 1);
            break;
        case Samples:
            appendNumber(out, double(samples));
            break;
        case Wavelengths:
            appendNumber(out, double(wavelengths));
            break;
        case Data:
            out.append("[\n");
            if (table)
                writeRows(writer, *table, layout, rows);
            out.append("    ]");
            break;
        case Columns: {
            QVariantList list;
            for (const QString &name : qAsConst(names))
                list.append(name);
            writer.array(list, 1);
            break;
        }
        default:
            writer.array(QVariantList{double(samples), double(wavelengths)}, 1);
        }
        out.append(std::next(it) == members.cend() ? "\n" : ",\n");
    }
    out.append("}\n");
    writer.flush();
}

char *formatShortest(char *out, double value)
{
    if (value == 0) {
        *out = '0';
        return out + 1;
    }
    // The shortest digits that read back, in scientific form, then laid out
    // as Qt's 'g' with the shortest precision does: plain unless the
    // exponent is below -4 or at least the digit count plus 5.
    char scientific[40];
    const char *end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const char *p = scientific;
    char *o = out;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[20];
    int count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.')
            digits[count++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    const int point = exponent + 1; // digits before the decimal point
    const int cutoff = point > 0 ? count + 5 : 6;
    if (exponent < -4 || exponent >= cutoff) {
        *o++ = digits[0];
        if (count > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, size_t(count - 1));
            o += count - 1;
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude < 10)
            *o++ = '0';
        o = std::to_chars(o, o + 4, magnitude).ptr;
    } else if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -point; ++i)
            *o++ = '0';
        std::memcpy(o, digits, size_t(count));
        o += count;
    } else if (point >= count) {
        std::memcpy(o, digits, size_t(count));
        o += count;
        for (int i = count; i < point; ++i)
            *o++ = '0';
    } else {
        std::memcpy(o, digits, size_t(point));
        o += point;
        *o++ = '.';
        std::memcpy(o, digits + point, size_t(count - point));
        o += count - point;
    }
    return o;
}

void appendShortest(QByteArray &out, double value)
{
    char buffer[40];
    out.append(buffer, int(formatShortest(buffer, value) - buffer));
}

} // namespace MetadataDocument
