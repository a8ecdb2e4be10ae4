// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/checkabletablemodel.h"

CheckableSpectraTable::CheckableSpectraTable(QObject *parent)
    : QAbstractTableModel(parent)
{
}

void CheckableSpectraTable::setMatrix(Matrix matrix)
{
    beginResetModel();
    m_matrix = matrix;
    // One zero byte per sample, so every row starts unchecked; no matrix gives no rows.
    m_checked = QByteArray(m_matrix ? int(m_matrix->samples()) : 0, '\0');
    endResetModel();
}

void CheckableSpectraTable::uncheckAll()
{
    // selectedChanged fires even with no rows; dataChanged, covering every row's check box, only
    // when there is at least one.
    m_checked.fill('\0');
    Q_EMIT selectedChanged();
    if (!m_checked.isEmpty())
        Q_EMIT dataChanged(index(0, 0), index(m_checked.size() - 1, 0), {Qt::CheckStateRole});
}

void CheckableSpectraTable::checkFirst(int count)
{
    m_checked.fill('\0');
    // Clamped to the row count: count 10 over 4 rows checks rows 0 to 3; a zero or negative count
    // checks none and skips dataChanged.
    const int checked = std::min(count, int(m_checked.size()));
    for (int row = 0; row < checked; ++row)
        m_checked[row] = 1;
    Q_EMIT selectedChanged();
    if (checked > 0)
        Q_EMIT dataChanged(index(0, 0), index(checked - 1, 0), {Qt::CheckStateRole});
}

bool CheckableSpectraTable::isChecked(int row) const
{
    // Going through data() means an out-of-range row yields an invalid variant, read as 0, so
    // false.
    return data(index(row, 0), Qt::CheckStateRole).toInt() == Qt::Checked;
}

int CheckableSpectraTable::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_checked.size();
}

int CheckableSpectraTable::columnCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_matrix)
        return 0;
    // One check-box column plus the metadata columns; none without a matrix.
    return 1 + m_matrix->metadata().columnCount();
}

QVariant CheckableSpectraTable::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_checked.size())
        return QVariant();
    // Column 0 answers only the check-state role; other columns go to the metadata, one column to
    // the left.
    if (index.column() == 0)
        return role == Qt::CheckStateRole ? QVariant(m_checked.at(index.row()) ? Qt::Checked : Qt::Unchecked)
                                          : QVariant();
    const MetadataTable &metadata = m_matrix->metadata();
    return metadata.data(metadata.index(index.row(), index.column() - 1), role);
}

bool CheckableSpectraTable::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole)
        return false;
    // Any value other than Qt::Checked, a partial state included, unchecks the row.
    m_checked[index.row()] = value.toInt() == Qt::Checked ? 1 : 0;
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
    Q_EMIT selectedChanged();
    return true;
}

QVariant CheckableSpectraTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers, and any header without a matrix, come from the base class; horizontal
    // sections after the first map to metadata section - 1, and section 0, above the check boxes,
    // has no header.
    if (orientation == Qt::Vertical || section > 0)
        return m_matrix && orientation == Qt::Horizontal
                   ? m_matrix->metadata().headerData(section - 1, orientation, role)
                   : QAbstractTableModel::headerData(section, orientation, role);
    return QVariant();
}

Qt::ItemFlags CheckableSpectraTable::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    // Only column 0 gets a check box.
    if (index.column() == 0)
        result |= Qt::ItemIsUserCheckable;
    return result;
}
