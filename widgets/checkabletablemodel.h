// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

#include <QAbstractTableModel>
#include <QByteArray>

// The samples of one dataset with a check box each: column 0 is the check
// box, the dataset's metadata columns follow.
class CheckableSpectraTable : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit CheckableSpectraTable(QObject *parent = nullptr);

    // Takes the dataset (a model reset); every row unchecked.
    void setMatrix(Matrix matrix);
    Matrix matrix() const { return m_matrix; }
    void checkFirst(int count);
    void uncheckAll();
    bool isChecked(int row) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

Q_SIGNALS:
    void selectedChanged();

private:
    Matrix m_matrix;
    QByteArray m_checked; // one byte per row
};
