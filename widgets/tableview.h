// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QTableView>

class QKeyEvent;

// A table view that copies its selection to the clipboard as plain text, as
// "application/x-table-data" and as HTML for spreadsheet programs, and pastes
// tab- and line-separated text back into its model, growing the model when
// the block runs past its last row.
class TableView : public QTableView
{
    Q_OBJECT

public:
    explicit TableView(QWidget *parent = nullptr);

Q_SIGNALS:
    void contentPasted();

public Q_SLOTS:
    void keyPressEvent(QKeyEvent *event) override;
    void copy();
    void paste();

private:
    QModelIndexList sortedSelection() const;
};
