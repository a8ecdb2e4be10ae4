// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <mutex>
#include <vector>

class QFont;

// Per-sample metadata of a dataset: one row per sample, one column per key,
// cells of any QVariant (lists and maps included). It is also a table model, so
// a view can show and edit it directly.
//
// Rows may be shorter than the key list; a missing cell reads as an invalid
// QVariant. Two locks guard the content, one for the keys and one for the rows,
// always taken keys before rows. The read operations (data, rowCount,
// columnCount, headerData, hasColumn, columnWidths) take no lock and belong to
// the thread that owns the model.
class MetadataTable : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit MetadataTable(QObject *parent = nullptr);
    ~MetadataTable() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Edit role only. Empty text clears the cell; text that parses as a
    // non-empty JSON object or array is stored as a map or list. Neither of
    // these emits dataChanged; any other value is stored and announced.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant &value,
                       int role = Qt::EditRole) override;
    bool insertRows(int row, int count, const QModelIndex &parent = QModelIndex()) override;
    bool removeRows(int row, int count, const QModelIndex &parent = QModelIndex()) override;
    bool removeColumns(int column, int count, const QModelIndex &parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The column of key, appended (and announced) when absent. ':' and ';' are
    // removed from the key first.
    int columnIndex(QString key);
    // Whether a key equals key exactly; nothing is removed from it.
    bool hasColumn(const QString &key) const;
    // The cell for row and key, creating the column and growing the rows as
    // needed (row growth is not announced to views). The reference stays valid
    // until the rows are next restructured.
    QVariant &value(int row, const QString &key);
    // The same for a column that exists already (0 <= column < columnCount()).
    QVariant &value(int row, int column);
    // Sets the cells of row at once (growing the rows as needed, not
    // announced), in column order; cells beyond the columns are dropped.
    void setRow(int row, QVector<QVariant> cells);
    // Replaces the content with a copy of other's (a model reset).
    void assign(const MetadataTable &other);
    // One width in pixels per key, from the header and the first 50 rows.
    QVector<int> columnWidths(const QFont &font) const;

    bool isEditable() const { return m_editable; }
    void setEditable(bool editable) { m_editable = editable; }

    QStringList keys() const;
    // Grows with every call that may change the content (value() included,
    // since the reference it returns may be written to): equal counts mean
    // an unchanged table.
    quint64 changeCount() const { return m_changes.load(); }
    // The cell at row and column, invalid when the row does not reach it.
    // Unlike value(), it never grows the table.
    QVariant cell(int row, int column) const;

    // The text a view shows for a cell: lists joined by ", ", maps as
    // {key:value, ...}, anything else as its string conversion.
    static QString displayText(const QVariant &cell);

    // The values of the named columns for rows 0 .. rows - 1 (rows x
    // columns, row-major), each a finite number; throws
    // std::invalid_argument naming a missing column, or the first rows whose
    // cell is no number ("the training spectra" for which "training").
    std::vector<double> numbers(const QStringList &columns, quint64 rows, const QString &which) const;

private:
    QVector<QString> m_keys;
    QVector<QVector<QVariant>> m_rows;
    // m_keys.size(), readable without the keys' lock: a row that grows takes
    // the width of the whole table at once.
    std::atomic<int> m_columns{0};
    bool m_editable = false;
    std::atomic<quint64> m_changes{0};
    std::mutex m_keysLock;
    std::mutex m_rowsLock;
};
