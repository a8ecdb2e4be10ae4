// SPDX-License-Identifier: BSD-3-Clause
#include "data/metadatatable.h"

#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Pixels added to every measured text width; it is also the narrowest a column can be.
constexpr int ColumnPadding = 25;
// Only this many leading rows are measured, so sizing columns costs the same for a table of any
// length.
constexpr int MeasuredRows = 50;

// Lists and maps are the cells that the EditRole shows as compact JSON text rather than as display
// text.
bool isStructured(const QVariant &cell)
{
    const int type = cell.userType();
    return type == QMetaType::QVariantList || type == QMetaType::QVariantMap;
}

// An invalid or null document counts as neither array nor object. So setData stores text such as
// "[]", "{}" or "abc" as the plain string it was given.
bool isNonEmptyStructure(const QJsonDocument &document)
{
    if (document.isArray())
        return !document.array().isEmpty();
    if (document.isObject())
        return !document.object().isEmpty();
    return false;
}

} // namespace

MetadataTable::MetadataTable(QObject *parent)
    : QAbstractTableModel(parent)
{
}

MetadataTable::~MetadataTable() = default;

// Cells have no children: a valid parent has no rows and no columns, so that
// views and proxies do not take the table for a tree.
int MetadataTable::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int MetadataTable::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_keys.size();
}

// A list becomes its elements joined by ", ", and a map becomes "{key:value, ...}" in the map's
// sorted key order. For example, the map {b:2, a:1} shows as "{a:1, b:2}". Any other variant gives
// its own toString().
QString MetadataTable::displayText(const QVariant &cell)
{
    if (cell.userType() == QMetaType::QVariantList) {
        QStringList parts;
        for (const QVariant &element : cell.toList())
            parts.append(element.toString());
        return parts.join(QStringLiteral(", "));
    }
    if (cell.userType() == QMetaType::QVariantMap) {
        const QVariantMap map = cell.toMap();
        QStringList parts;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            parts.append(it.key() + QLatin1Char(':') + it.value().toString());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    return cell.toString();
}

// The UserRole hands back the stored variant untouched. For a structured cell, the EditRole gives
// JSON text that setData parses back into a structure, so an edit of unchanged text keeps the
// cell's type.
QVariant MetadataTable::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::UserRole)
        return QVariant();
    // A row may hold fewer cells than there are keys; the missing cells read as an invalid
    // variant.
    if (index.row() >= m_rows.size() || index.column() >= m_rows.at(index.row()).size())
        return QVariant();

    const QVariant &cell = m_rows.at(index.row()).at(index.column());
    if (role == Qt::UserRole)
        return cell;
    if (role == Qt::EditRole && isStructured(cell))
        return QString::fromUtf8(QJsonDocument::fromVariant(cell).toJson(QJsonDocument::Compact));
    return displayText(cell);
}

// Only the EditRole is accepted. Text is examined before storing: empty text clears the cell to an
// invalid variant, and text that parses as a non-empty JSON array or object is stored as that
// structure. Anything else, including "42", is stored as given.
bool MetadataTable::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;

    const int row = index.row();
    const int column = index.column();
    {
        std::lock_guard<std::mutex> lock(m_rowsLock);
        ++m_changes;
        if (row >= m_rows.size()) {
            // Writing past the end first announces and adds the rows in between. With 3 rows and
            // row 5, rows 3 to 5 are inserted as empty rows.
            beginInsertRows(QModelIndex(), m_rows.size(), row);
            m_rows.resize(row + 1);
            endInsertRows();
        }
        QVector<QVariant> &cells = m_rows[row];
        if (cells.size() <= column)
            cells.resize(column + 1);

        const int type = value.userType();
        if (type == QMetaType::QString || type == QMetaType::QByteArray) {
            const QByteArray bytes =
                type == QMetaType::QString ? value.toString().toUtf8() : value.toByteArray();
            if (bytes.isEmpty()) {
                cells[column] = QVariant();
                return true;
            }
            const QJsonDocument document = QJsonDocument::fromJson(bytes);
            if (isNonEmptyStructure(document)) {
                cells[column] = document.toVariant();
                return true;
            }
        }
        cells[column] = value;
    }
    // Announced outside the lock: a receiver may well write into the table.
    Q_EMIT dataChanged(index, index, {});
    return true;
}

// Vertical headers count rows from 1; horizontal headers are the column keys.
QVariant MetadataTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Vertical)
        return QString::number(section + 1);
    if (section < 0 || section >= m_keys.size())
        return QVariant();
    return m_keys.at(section);
}

// Only renames an existing horizontal section, under the key lock; it never adds a column.
bool MetadataTable::setHeaderData(int section, Qt::Orientation orientation, const QVariant &value,
                                  int role)
{
    if (role != Qt::EditRole || orientation != Qt::Horizontal)
        return false;
    std::lock_guard<std::mutex> lock(m_keysLock);
    ++m_changes;
    if (section < 0 || section >= m_keys.size())
        return false;
    m_keys[section] = value.toString();
    return true;
}

// Inserting at the row count appends. The new rows hold no cells, so each reads as invalid until
// it is written.
bool MetadataTable::insertRows(int row, int count, const QModelIndex &parent)
{
    std::lock_guard<std::mutex> lock(m_rowsLock);
    ++m_changes;
    if (count < 0 || row < 0 || row > m_rows.size())
        return false;
    if (count == 0)
        return true;
    beginInsertRows(parent, row, row + count - 1);
    m_rows.insert(row, count, QVector<QVariant>());
    endInsertRows();
    return true;
}

// The whole range must lie inside the table, or nothing is removed.
bool MetadataTable::removeRows(int row, int count, const QModelIndex &parent)
{
    std::lock_guard<std::mutex> lock(m_rowsLock);
    ++m_changes;
    if (row < 0 || count < 0 || row + count > m_rows.size())
        return false;
    if (count == 0)
        return true;
    beginRemoveRows(parent, row, row + count - 1);
    m_rows.remove(row, count);
    endRemoveRows();
    return true;
}

// Columns are taken out one at a time at the same index, so each following column shifts into it.
// m_columns follows the key count, so setRow truncation and the reserve in value() use the current
// width. The row lock is taken while the key lock is held.
bool MetadataTable::removeColumns(int column, int count, const QModelIndex &parent)
{
    std::lock_guard<std::mutex> keysLock(m_keysLock);
    ++m_changes;
    if (column < 0 || count < 0 || column + count > m_keys.size())
        return false;
    if (count == 0)
        return true;
    beginRemoveColumns(parent, column, column + count - 1);
    for (int i = 0; i < count; ++i) {
        m_keys.remove(column);
        m_columns = m_keys.size();
        std::lock_guard<std::mutex> rowsLock(m_rowsLock);
        for (QVector<QVariant> &cells : m_rows) {
            if (column < cells.size())
                cells.remove(column);
        }
    }
    endRemoveColumns();
    return true;
}

Qt::ItemFlags MetadataTable::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    // Every index is editable or none is, as m_editable says.
    result.setFlag(Qt::ItemIsEditable, m_editable);
    return result;
}

// ':' and ';' are stripped before lookup, so "a:b" and "ab" name the same column. An unknown key
// is appended as the last column and announced as an insertion.
int MetadataTable::columnIndex(QString key)
{
    key.remove(QLatin1Char(':'));
    key.remove(QLatin1Char(';'));
    std::lock_guard<std::mutex> lock(m_keysLock);
    ++m_changes;
    const int found = m_keys.indexOf(key);
    if (found >= 0)
        return found;
    const int column = m_keys.size();
    beginInsertColumns(QModelIndex(), column, column);
    m_keys.append(key);
    m_columns = m_keys.size();
    endInsertColumns();
    return column;
}

bool MetadataTable::hasColumn(const QString &key) const
{
    // Compares the key exactly as given, without stripping, so "a:b" is not found even when
    // columnIndex("a:b") has made a column.
    return m_keys.contains(key);
}

QVariant &MetadataTable::value(int row, const QString &key)
{
    return value(row, columnIndex(key));
}

// Grows the table as needed so that any row and column can be written. The returned reference
// stays usable after the lock is released.
QVariant &MetadataTable::value(int row, int column)
{
    std::lock_guard<std::mutex> lock(m_rowsLock);
    // A reference out is a change, as far as anyone can tell.
    ++m_changes;
    if (m_rows.size() <= row)
        m_rows.resize(row + 1);
    QVector<QVariant> &cells = m_rows[row];
    if (cells.size() <= column) {
        // Cells are filled column by column over all rows; growing by
        // QVector's steps would leave most rows with twice the room they
        // ever use (a table of a million rows pays for it in hundreds of MB).
        cells.reserve(std::max(column + 1, m_columns.load(std::memory_order_relaxed)));
        cells.resize(column + 1);
    }
    return cells[column];
}

// Cells past the current column count are dropped. No model signal is sent, unlike setData and
// insertRows.
void MetadataTable::setRow(int row, QVector<QVariant> cells)
{
    const int columns = m_columns.load(std::memory_order_relaxed);
    if (cells.size() > columns)
        cells.resize(columns);
    std::lock_guard<std::mutex> lock(m_rowsLock);
    ++m_changes;
    if (m_rows.size() <= row)
        m_rows.resize(row + 1);
    m_rows[row] = std::move(cells);
}

// The whole model is reset around the copy. The data-pointer test skips copying rows that already
// share the same storage.
void MetadataTable::assign(const MetadataTable &other)
{
    if (&other == this)
        return;
    beginResetModel();
    ++m_changes;
    {
        std::lock_guard<std::mutex> lock(m_rowsLock);
        if (m_rows.constData() != other.m_rows.constData())
            m_rows = other.m_rows;
    }
    {
        std::lock_guard<std::mutex> lock(m_keysLock);
        m_keys = other.m_keys;
        m_columns = m_keys.size();
    }
    endResetModel();
}

// Each width is the larger of the header text and the widest display text in the first
// MeasuredRows rows, plus padding. A 40-pixel header over a 90-pixel cell gives 115.
QVector<int> MetadataTable::columnWidths(const QFont &font) const
{
    const QFontMetrics metrics(font);
    QVector<int> widths(m_keys.size(), ColumnPadding);
    for (int column = 0; column < m_keys.size(); ++column)
        widths[column] = qMax(widths[column], metrics.horizontalAdvance(m_keys.at(column)) + ColumnPadding);

    const int measured = qMin(m_rows.size(), MeasuredRows);
    for (int row = 0; row < measured; ++row) {
        const QVector<QVariant> &cells = m_rows.at(row);
        for (int column = 0; column < m_keys.size(); ++column) {
            // A row may be shorter than the key list; its missing cells
            // measure as empty text.
            const QString text = column < cells.size() ? displayText(cells.at(column)) : QString();
            widths[column] = qMax(widths[column], metrics.horizontalAdvance(text) + ColumnPadding);
        }
    }
    return widths;
}

QStringList MetadataTable::keys() const
{
    // Returns a copy of the keys, so later column changes do not alter a list already handed out.
    return QStringList(m_keys.cbegin(), m_keys.cend());
}

// Bounds-checked read that never grows the table; any cell outside the stored range is an invalid
// variant.
QVariant MetadataTable::cell(int row, int column) const
{
    if (row < 0 || row >= m_rows.size() || column < 0 || column >= m_rows.at(row).size())
        return QVariant();
    return m_rows.at(row).at(column);
}

// Builds a row-major rows × m matrix: with columns [x, y] and 3 rows, there are 6 values, and row
// 2's y sits at 1*2+1 = 3. A requested name missing from the keys throws std::invalid_argument,
// and the message lists the columns that exist.
std::vector<double> MetadataTable::numbers(const QStringList &columns, quint64 rows, const QString &which) const
{
    const QStringList names = keys();
    const size_t m = size_t(columns.size());
    std::vector<double> values(rows * m);
    for (size_t k = 0; k < m; ++k) {
        const int column = names.indexOf(columns.at(int(k)));
        if (column < 0)
            throw std::invalid_argument(QStringLiteral("the %1 spectra have no column \"%2\" (they have: %3)")
                                            .arg(which, columns.at(int(k)), names.join(QStringLiteral(", ")))
                                            .toStdString());
        QStringList bad;
        int badCount = 0;
        // Rows past the end of the table read as invalid variants, fail the conversion and count
        // as bad values.
        for (quint64 r = 0; r < rows; ++r) {
            const QVariant value = cell(int(r), column);
            bool ok = false;
            const double number = value.toDouble(&ok);
            // Text that is not a number, an empty cell, NaN and infinities are all rejected.
            if (!ok || !std::isfinite(number)) {
                // Only the first five bad rows are quoted, by their 1-based row numbers; the
                // message ends with ", ..." when there are more.
                if (++badCount <= 5)
                    bad << QStringLiteral("%1 (\"%2\")").arg(r + 1).arg(displayText(value));
                continue;
            }
            values[r * m + k] = number;
        }
        if (badCount > 0)
            throw std::invalid_argument(QStringLiteral("column \"%1\" of the %2 spectra has %3 values that are not "
                                                       "numbers, in rows %4%5")
                                            .arg(columns.at(int(k)), which)
                                            .arg(badCount)
                                            .arg(bad.join(QStringLiteral(", ")))
                                            .arg(badCount > 5 ? QStringLiteral(", ...") : QString())
                                            .toStdString());
    }
    return values;
}
