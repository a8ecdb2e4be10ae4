// SPDX-License-Identifier: BSD-3-Clause
#include "data/metadatadocument.h"
#include "data/metadatatable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

// A variant and its type, so that 1 (an integer) and 1.0 (a double) differ.
QString typed(const QVariant &value)
{
    // Maps come out as key=value pairs in QVariantMap's key order, recursing into each value, so
    // nested structures compare by content and by every leaf's type; QVariantMap{{"a", 1}} gives
    // "{a=int:1}".
    if (value.type() == QVariant::Map) {
        QStringList members;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            members << it.key() + "=" + typed(it.value());
        return "{" + members.join(",") + "}";
    }
    // Lists keep their order, so [1, 1.0] gives "[int:1,double:1]" and differs from
    // "[int:1,int:1]".
    if (value.type() == QVariant::List) {
        QStringList items;
        for (const QVariant &item : value.toList())
            items << typed(item);
        return "[" + items.join(",") + "]";
    }
    return QString::fromLatin1(value.typeName()) + ":" + value.toString();
}

// Renders a table as one line of keys joined by "|", then one line of typed cells per row, so two
// tables match only when key order, row count and each cell's value and type all agree.
QString tableText(const MetadataTable &table)
{
    QStringList rows{table.keys().join("|")};
    for (int r = 0; r < table.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table.columnCount(); ++c)
            cells << typed(table.cell(r, c));
        rows << cells.join("|");
    }
    return rows.join("\n");
}

// What Qt's own parser makes of a document, the way a dataset reads it.
void readWithQt(const QByteArray &bytes, QVariantMap *header, MetadataTable *table)
{
    // A document that does not parse, or is not an object, gives an empty map here, so the header
    // and table stay empty.
    QVariantMap members = QJsonDocument::fromJson(bytes).object().toVariantMap();
    // Only string entries of "columns" become columns, in their listed order and before any row is
    // read; the 3 that the random documents add to "columns" is skipped.
    for (const QVariant &column : members.value("columns").toList())
        if (column.type() == QVariant::String)
            table->columnIndex(column.toString());
    // Each row object writes its cells by key, adding a column for each new key; a row that is not
    // an object writes nothing but still takes its index, so later rows keep their positions.
    const QVariantList rows = members.value("data").toList();
    for (int row = 0; row < rows.size(); ++row) {
        const QVariantMap cells = rows.at(row).toMap();
        for (auto it = cells.cbegin(); it != cells.cend(); ++it)
            table->value(row, it.key()) = it.value();
    }
    // Only "data" is taken out, so the header keeps every other member, "columns" included.
    members.remove("data");
    *header = members;
}

// Deterministic generator: the same seed gives the same texts, numbers and nested values, which
// makes failing data rows repeatable.
class RandomValues
{
public:
    explicit RandomValues(unsigned seed) : m_random(seed) {}

    QString text()
    {
        // The pieces mix multi-byte characters, a surrogate pair, quote, backslash, control
        // characters, DEL and the ':' and ';' that column keys lose.
        static const QString pieces[] = {"a", "Z", "é", "😀", "\"", "\\", "\n", "\t", QString(QChar(1)),
                                         "/", "x y", "数", QString(QChar(0x7f)), ":", ";"};
        QString result;
        // Lengths run from 0 to 5, so empty strings and repeated strings, and with them empty and
        // duplicate keys, do occur.
        const int length = int(m_random() % 6);
        for (int i = 0; i < length; ++i)
            result += pieces[m_random() % (sizeof pieces / sizeof *pieces)];
        return result;
    }
    double number()
    {
        // Eight kinds of doubles: small integers, binary-scaled integers, values rounded through
        // float, multiples of powers of ten, fractions in (-1, 1), raw bit patterns, ±9.2e18 near
        // the 64-bit integer range, and 1e16 plus a little, beyond 2^53 where not every integer is
        // representable.
        switch (m_random() % 8) {
        case 0:
            return double(int(m_random() % 2001) - 1000);
        case 1:
            return std::ldexp(double(m_random() % 1000000), int(m_random() % 200) - 100);
        case 2:
            return double(float(std::uniform_real_distribution<double>(-1e3, 1e3)(m_random)));
        case 3:
            return std::pow(10.0, int(m_random() % 40) - 20) * double(m_random() % 100);
        case 4:
            return std::uniform_real_distribution<double>(-1, 1)(m_random);
        case 5: {
            quint64 bits = m_random();
            double value;
            // Reinterpreting 64 random bits reaches subnormals, negative zero and extreme
            // exponents; NaN and infinity are swapped for 0.5 since JSON has no form for them.
            std::memcpy(&value, &bits, sizeof value);
            return std::isfinite(value) ? value : 0.5;
        }
        case 6:
            return 9.2e18 * (m_random() % 2 ? 1 : -1);
        default:
            return 1e16 + double(m_random() % 1000);
        }
    }
    QVariant value(int depth)
    {
        // Past depth 2 only the six scalar cases can be drawn, so value(0) nests containers at
        // most three levels deep.
        switch (m_random() % (depth > 2 ? 6 : 8)) {
        case 0:
            return number();
        case 1:
            return text();
        case 2:
            return bool(m_random() % 2);
        case 3:
            return QVariant();
        case 4:
            // An arithmetic right shift of 0 to 62 bits spreads integers over every magnitude,
            // negative ones included.
            return qlonglong(m_random()) >> int(m_random() % 63);
        case 5:
            // Rounding through float yields a QVariant of float type, not double.
            return float(number());
        case 6: {
            QVariantList list;
            const int count = int(m_random() % 4);
            for (int i = 0; i < count; ++i)
                list << value(depth + 1);
            return list;
        }
        default: {
            QVariantMap map;
            const int count = int(m_random() % 4);
            for (int i = 0; i < count; ++i)
                map.insert(text(), value(depth + 1));
            return map;
        }
        }
    }
    // Draws from 0 to bound - 1; bound must not be zero.
    unsigned next(unsigned bound) { return unsigned(m_random() % bound); }

private:
    std::mt19937_64 m_random;
};

} // namespace

class MetadataDocumentTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shortestNumbersAsQtWritesThem();
    void writesWhatQtWrites_data();
    void writesWhatQtWrites();
    void readsWhatQtReads_data();
    void readsWhatQtReads();
    void oddDocuments_data();
    void oddDocuments();
    void nestingIsBounded_data();
    void nestingIsBounded();
    void deepValuesAreNotWritten();
};

// appendShortest must match Qt's shortest round-trip text byte for byte, over edge values (the
// smallest subnormal, the largest double, the sum 0.1 + 0.2), 200000 random doubles and a grid of
// small mantissas over sixty decades.
void MetadataDocumentTest::shortestNumbersAsQtWritesThem()
{
    RandomValues random(1);
    QVector<double> values{0.1, 1e20, 1e6, 123456.0, 1e-5, 0.0001, 1.2345678901234568e21, 1.5e20, 5e-324,
                           1.7976931348623157e308, 12345.678, -2.5e-7, 1e16, 0.30000000000000004};
    for (int i = 0; i < 200000; ++i)
        values << random.number();
    for (int e = -30; e < 30; ++e)
        for (int m = 1; m < 30; ++m)
            values << m * std::pow(10.0, e);
    for (double value : values) {
        QByteArray mine;
        MetadataDocument::appendShortest(mine, value);
        const QByteArray qt = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
        // The failure message prints the value with 17 significant digits, enough to identify it
        // exactly.
        QVERIFY2(mine == qt, qPrintable(QStringLiteral("%1: %2, Qt %3").arg(value, 0, 'g', 17).arg(mine, qt)));
    }
}

void MetadataDocumentTest::writesWhatQtWrites_data()
{
    QTest::addColumn<unsigned>("seed");
    QTest::addColumn<int>("rowCount"); // -1: a few, at random
    // Forty seeds of small random tables, each with few rows and columns.
    for (unsigned seed = 1; seed <= 40; ++seed)
        QTest::addRow("seed %u", seed) << seed << -1;
    // Tables this long are formatted in blocks on every core.
    QTest::newRow("many rows") << 43u << 20001;
    // Seed 41 gives 41 % 40 = 1 column; the row above, with seed 43, gets 3 columns and 20001
    // rows.
    QTest::newRow("many rows, one column") << 41u << 9000;
}

void MetadataDocumentTest::writesWhatQtWrites()
{
    QFETCH(unsigned, seed);
    QFETCH(int, rowCount);
    RandomValues random(seed);
    QVariantMap header;
    for (unsigned i = 0, n = random.next(5); i < n; ++i)
        header.insert(random.text(), random.value(0));
    // Both sides overwrite this member: write() with its own count, and the reference by the
    // insert of "samples" below.
    if (seed % 3 == 0) // what the counts replace
        header.insert("samples", "text");
    MetadataTable table;
    // A fixed row count takes seed % 40 columns, so its width is set by the seed, not drawn.
    const int columns = rowCount < 0 ? int(random.next(5)) : int(seed % 40);
    for (int c = 0; c < columns; ++c)
        table.columnIndex(random.text() + QString::number(c));
    const quint64 rows = rowCount < 0 ? random.next(6) : quint64(rowCount);
    for (quint64 r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if (random.next(4) != 0)
                table.value(int(r), c) = random.value(2);
    const quint64 samples = rows, wavelengths = random.next(1000);

    QByteArray mine;
    // write() hands its output to the callback piece by piece; the pieces are joined here to be
    // compared whole.
    MetadataDocument::write(header, samples, wavelengths, &table, rows,
                            [&](const char *data, qint64 size) { mine.append(data, int(size)); });

    // The reference is Qt's own writer: QJsonObject keeps its keys sorted, so write() must emit
    // header members, counts, columns, shape and data in the same order.
    QJsonObject object = QJsonObject::fromVariantMap(header);
    object.insert("samples", double(samples));
    object.insert("wavelengths", double(wavelengths));
    object.insert("columns", QJsonArray::fromStringList(table.keys()));
    object.insert("shape", QJsonArray{double(samples), double(wavelengths)});
    QJsonArray data;
    for (quint64 r = 0; r < rows; ++r) {
        QJsonObject cells;
        for (int c = 0; c < columns; ++c)
            cells.insert(table.keys().at(c), QJsonValue::fromVariant(table.cell(int(r), c)));
        data.append(cells);
    }
    object.insert("data", data);
    const QByteArray qt = QJsonDocument(object).toJson(QJsonDocument::Indented);
    QCOMPARE(mine, qt);
}

void MetadataDocumentTest::readsWhatQtReads_data()
{
    QTest::addColumn<QByteArray>("document");
    // Seed 7 fixes the forty random documents.
    RandomValues random(7);
    for (int i = 0; i < 40; ++i) {
        QVariantMap header;
        for (unsigned m = 0, n = random.next(5); m < n; ++m)
            header.insert(random.text(), random.value(0));
        QVariantList rows;
        for (unsigned r = 0, n = random.next(5); r < n; ++r) {
            QVariantMap cells;
            for (unsigned c = 0, k = random.next(4); c < k; ++c)
                cells.insert(random.text(), random.value(2));
            rows << cells;
        }
        header.insert("data", rows);
        // Every fourth document carries a "columns" list whose non-string entry readWithQt skips.
        if (i % 4 == 0)
            header.insert("columns", QVariantList{"b", "a", 3});
        const QJsonDocument document(QJsonObject::fromVariantMap(header));
        // Compact and indented texts alternate, so both layouts of white space are read.
        QTest::addRow("random %d", i) << document.toJson(i % 2 ? QJsonDocument::Compact : QJsonDocument::Indented);
    }
    // Integers at and past the 64-bit signed and unsigned bounds, negative zero, a 30-digit
    // integer and values whose rounding to double is close.
    QTest::newRow("numbers") << QByteArray(R"({"n": [1, 1.0, -0, -0.0, 1e2, 1.5, 9223372036854775807,
        9223372036854775808, -9223372036854775808, 18446744073709551615, 1e300, 4503599627370497.5,
        9007199254740993, 1e-7, 123456789012345678901234567890]})");
    QTest::newRow("repeated keys, the last wins") << QByteArray(R"({"a": 1, "a": 2, "data": [{"x": 1, "x": 2}]})");
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"a\": 1}");
    QTest::newRow("escapes and a lone surrogate") << QByteArray(R"({"a": "\u00e9\ud83d\ude00\n\/", "b": "\ud800"})");
    QTest::newRow("data not a list") << QByteArray(R"({"data": {"x": 1}, "samples": 1})");
    QTest::newRow("rows of other kinds") << QByteArray(R"({"data": [1, {"b": 2, "a": "x"}, null, {"a": "y"}]})");
    QTest::newRow("columns after data") << QByteArray(R"({"data": [{"a": 1, "b": 2}], "columns": ["b", "a"]})");
    QTest::newRow("keys with separators") << QByteArray(R"({"data": [{"a:b": 1, "c;d": 2}]})");
}

void MetadataDocumentTest::readsWhatQtReads()
{
    QFETCH(QByteArray, document);
    QVariantMap qtHeader;
    MetadataTable qtTable;
    readWithQt(document, &qtHeader, &qtTable);
    // Whole, and with the rows in windows of one row and of a few.
    for (const qint64 window : {qint64(-1), qint64(1), qint64(40)}) {
        // (64 MiB, 4 MiB) is the setting restored after each read; the passes with 1 and 40 set
        // the first value to 0 and the second to that window.
        MetadataDocument::setWindowing(window < 0 ? qint64(64) << 20 : 0, window < 0 ? qint64(4) << 20 : window);
        QVariantMap header;
        MetadataTable table;
        const int result = int(MetadataDocument::read(document, &header, &table));
        // Restored before the comparisons, because a failing QCOMPARE returns at once and would
        // leave the windowing changed for later tests.
        MetadataDocument::setWindowing(qint64(64) << 20, qint64(4) << 20);
        QCOMPARE(result, int(MetadataDocument::Result::Ok));
        // Typed text makes 1 and 1.0, or a missing cell and null, count as different.
        QCOMPARE(typed(header), typed(qtHeader));
        QCOMPARE(tableText(table), tableText(qtTable));
    }
}

void MetadataDocumentTest::oddDocuments_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<int>("result");
    const int invalid = int(MetadataDocument::Result::Invalid);
    const int notObject = int(MetadataDocument::Result::NotObject);
    QTest::newRow("garbage after the object") << QByteArray("{\"a\": 1} x") << invalid;
    QTest::newRow("a second object") << QByteArray("{\"a\": 1} {}") << invalid;
    QTest::newRow("a closing brace too many") << QByteArray("{\"a\": 1}}") << invalid;
    QTest::newRow("not closed") << QByteArray("{\"a\": [1, 2}") << invalid;
    // The explicit length of 12 keeps the embedded NUL and the bytes after it in the array.
    QTest::newRow("NUL in a string, which Qt takes") << QByteArray("{\"a\": \"x\0y\"}", 12)
                                                     << int(MetadataDocument::Result::Ok);
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\": \"\xff\"}") << invalid;
    // 1e400 lies beyond the range of a double.
    QTest::newRow("number out of range") << QByteArray("{\"a\": 1e400}") << invalid;
    QTest::newRow("an array") << QByteArray("[1, 2]") << notObject;
    QTest::newRow("white space after the object") << QByteArray("{\"a\": 1}\n\n  ") << int(MetadataDocument::Result::Ok);
    QTest::newRow("rows: two commas") << QByteArray(R"({"data": [{"a": 1},, {"a": 2}]})") << invalid;
    QTest::newRow("rows: a comma before the bracket") << QByteArray(R"({"data": [{"a": 1},]})") << invalid;
    QTest::newRow("rows: no comma") << QByteArray(R"({"data": [{"a": 1} {"a": 2}]})") << invalid;
    // Brackets and escaped quotes inside strings must not end the list of rows early.
    QTest::newRow("rows: a bracket in a string") << QByteArray(R"({"data": [{"a": "]}"}, {"b": "\"]"}]})")
                                                 << int(MetadataDocument::Result::Ok);
    QTest::newRow("rows: garbage after the object") << QByteArray(R"({"data": [{"a": 1}]} x)") << invalid;
    QTest::newRow("a word that starts like null") << QByteArray(R"({"data": nm})") << invalid;
    QTest::newRow("a word that starts like null, in a row") << QByteArray(R"({"data": [{"a": nul}]})") << invalid;
    // With a repeated key the later "data" wins, so the first value, 1, is not an error.
    QTest::newRow("rows: data twice") << QByteArray(R"({"data": 1, "data": [{"b": 2}]})")
                                      << int(MetadataDocument::Result::Ok);
    QTest::newRow("rows: invalid UTF-8 in a row") << QByteArray("{\"data\": [{\"a\": \"\xff\"}]}") << invalid;
}

void MetadataDocumentTest::oddDocuments()
{
    QFETCH(QByteArray, document);
    QFETCH(int, result);
    for (const bool windowed : {false, true}) {
        // Each document is read once with the default setting and once with (0, 8).
        MetadataDocument::setWindowing(windowed ? 0 : qint64(64) << 20, windowed ? 8 : qint64(4) << 20);
        QVariantMap header;
        MetadataTable table;
        const int read = int(MetadataDocument::read(document, &header, &table));
        // Restored before the comparison for the same reason as in readsWhatQtReads.
        MetadataDocument::setWindowing(qint64(64) << 20, qint64(4) << 20);
        QCOMPARE(read, result);
    }
    // Invalid must match exactly the documents Qt fails to parse; Ok and NotObject documents parse
    // in Qt.
    const QJsonDocument qt = QJsonDocument::fromJson(document);
    QCOMPARE(qt.isNull(), result == int(MetadataDocument::Result::Invalid));
}

void MetadataDocumentTest::nestingIsBounded_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<int>("result");
    const int ok = int(MetadataDocument::Result::Ok), deep = int(MetadataDocument::Result::TooDeep);
    // Builds {"member": open × levels, inner, close × levels}.
    auto nested = [](const char *member, int levels, const char *open, const char *close, const char *inner) {
        QByteArray text = QByteArray("{\"") + member + "\": ";
        for (int i = 0; i < levels; ++i)
            text += open;
        text += inner;
        for (int i = 0; i < levels; ++i)
            text += close;
        return text + "}";
    };
    const int limit = MetadataDocument::MaxDepth;
    // The document's object is level 1, so a member may hold limit - 1.
    QTest::newRow("arrays at the limit") << nested("a", limit - 1, "[", "]", "1") << ok;
    QTest::newRow("arrays one beyond") << nested("a", limit, "[", "]", "1") << deep;
    QTest::newRow("objects one beyond") << nested("a", limit, "{\"k\": ", "}", "1") << deep;
    QTest::newRow("200000 arrays") << nested("a", 200000, "[", "]", "") << deep;
    QTest::newRow("200000 objects") << nested("a", 200000, "{\"k\":", "}", "null") << deep;
    // Here the depth sits inside a row: "data" holds an array, then a row object, then 2 × limit
    // arrays under "c".
    QTest::newRow("deep in a row") << nested("data", 1, "[{\"c\": ", "}]", QByteArray(2 * limit, '[') + QByteArray(2 * limit, ']')) << deep;
    // A repeated key sends the document to Qt's parser, which nests up to
    // 1024 levels: the bound holds there too.
    QTest::newRow("deep beside a repeated key")
        << QByteArray("{\"b\": 1, \"b\": 2, \"a\": ") + QByteArray(700, '[') + QByteArray(700, ']') + "}" << deep;
    // Which fault of a document is told does not depend on how its rows
    // are read: a reader that reads the document whole meets these first.
    const int invalid = int(MetadataDocument::Result::Invalid);
    // The rows lack a comma before a member that is too deep, and Invalid, not TooDeep, is
    // expected.
    QTest::newRow("broken rows before a deep member")
        << QByteArray("{\"data\": [1, 2 3], \"a\": ") + QByteArray(600, '[') + QByteArray(600, ']') + "}" << invalid;
    // The too-deep row comes first in the text, yet Invalid is expected because of the later
    // invalid UTF-8.
    QTest::newRow("a deep row before invalid UTF-8")
        << QByteArray("{\"data\": [") + QByteArray(600, '[') + QByteArray(600, ']') + ", \"\xff\"]}" << invalid;
}

// A hostile document nested without end is refused at once, neither read nor
// written recursively to the bottom.
void MetadataDocumentTest::nestingIsBounded()
{
    QFETCH(QByteArray, document);
    QFETCH(int, result);
    QVariantMap header;
    MetadataTable table;
    QCOMPARE(int(MetadataDocument::read(document, &header, &table)), result);
    // Windowed reading of the rows gives the same.
    MetadataDocument::setWindowing(1, 40);
    header.clear();
    MetadataTable windowed;
    QCOMPARE(int(MetadataDocument::read(document, &header, &windowed)), result);
    MetadataDocument::setWindowing(qint64(64) << 20, qint64(4) << 20);
    // TooDeep must leave both header and table empty, even though reading got partway through.
    if (result == int(MetadataDocument::Result::TooDeep)) {
        // Nothing of it is kept, however far it was read.
        QVERIFY(header.isEmpty());
        // A sum of zero means neither table kept a single column.
        QCOMPARE(table.columnCount() + windowed.columnCount(), 0);
    }
}

void MetadataDocumentTest::deepValuesAreNotWritten()
{
    // Wraps 1 in MaxDepth + 10 lists, ten levels past the bound.
    QVariant value = 1;
    for (int i = 0; i < MetadataDocument::MaxDepth + 10; ++i)
        value = QVariantList{value};
    const QVariantMap header{{"deep", value}};
    // write() reports a too-deep value by throwing std::runtime_error; with no table and zero rows
    // only the header is written.
    QVERIFY_EXCEPTION_THROWN(MetadataDocument::write(header, 0, 0, nullptr, 0, [](const char *, qint64) {}),
                             std::runtime_error);
    // In a cell of a long table, formatted away from the caller's thread.
    MetadataTable table;
    table.columnIndex("cell");
    const int rows = 20000;
    for (int r = 0; r < rows; ++r)
        table.value(r, 0) = r;
    // One deep cell at row 15000 of 20000; the exception must still reach the caller of write().
    table.value(15000, 0) = value;
    QVERIFY_EXCEPTION_THROWN(MetadataDocument::write({}, rows, 1, &table, rows, [](const char *, qint64) {}),
                             std::runtime_error);
}

// A GUI-less test main: only a core application is made.
QTEST_GUILESS_MAIN(MetadataDocumentTest)
#include "metadatadocumenttest.moc"
