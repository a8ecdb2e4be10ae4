// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class MetadataTable;

// The JSON document of a dataset's metadata file (".qvi"), read and written
// without building a whole QJsonDocument: a table of a million rows is
// parsed straight into its MetadataTable and written straight from it, in
// blocks, at the speed of the disk.
//
// What is read is what QJsonDocument::fromJson(...).object().toVariantMap()
// gives, and what is written is, byte for byte, what
// QJsonDocument(QJsonObject::fromVariantMap(...)).toJson(Indented) writes.
namespace MetadataDocument {

enum class Result {
    Ok,
    Invalid,   // not JSON
    NotObject, // JSON, but its top level is not an object
    TooDeep,   // values nested deeper than MaxDepth levels
};

// The deepest nesting read or written: the document's object is level 1.
constexpr int MaxDepth = 512;

// Parses the document in bytes. Every top-level member but "data" goes to
// header (converted to variants as Qt does); each object of the "data" array
// becomes a row of table, each of its members a cell, the columns listed by a
// "columns" array first, in its order, then the others in the order read.
// Rows are added from row 0; table should be empty. readable: how many bytes
// from the start of data may be read (at least size; the parser reads a
// little beyond the text, and copies it when there is no room for that).
// rows, when given, receives the number of elements of the "data" array, or
// -1 when "data" is not an array.
Result read(const char *data, qint64 size, qint64 readable, QVariantMap *header, MetadataTable *table,
            qint64 *rows = nullptr);
Result read(const QByteArray &bytes, QVariantMap *header, MetadataTable *table, qint64 *rows = nullptr);

// Everything but the rows: the header as read() gives it and the number of
// elements of the "data" array, whose contents are parsed (the document is
// JSON) but not converted (for a reader that converts them when they are
// first asked for). Ok only for a plain document with a "data" array that
// reads without Qt's help; otherwise the caller reads it whole.
Result readHeader(const char *data, qint64 size, qint64 readable, QVariantMap *header, qint64 *rows);

// A document of more than `threshold` bytes has its "data" rows parsed in
// windows of about `window` bytes, so that what the parser holds beside the
// table stays that small; the result is the same. For tests; the defaults
// are 64 MB and 4 MB.
void setWindowing(qint64 threshold, qint64 window);

using Sink = std::function<void(const char *data, qint64 size)>;

// Writes the document made of header, with "samples" and "wavelengths" set
// to the counts, "data" holding rows objects (one member per column of
// table, by its header text, the first column of a name winning), "columns"
// the column names in table order and "shape" the counts again, to sink in
// pieces. A null table counts as one without columns. Throws
// std::runtime_error for a header value nested deeper than MaxDepth.
void write(const QVariantMap &header, quint64 samples, quint64 wavelengths, const MetadataTable *table,
           quint64 rows, const Sink &sink);

// The text QByteArray::number(value, 'g', QLocale::FloatingPointShortest)
// gives (the shortest that reads back to value), appended to out.
void appendShortest(QByteArray &out, double value);
char *formatShortest(char *out, double value); // at least 32 bytes; returns the end

} // namespace MetadataDocument
