// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/tableview.h"

#include "widgets/mimetypes.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The mso-data-placement style makes spreadsheet programs keep <br> line breaks inside one cell
// instead of starting a new row.
const QString HtmlStart =
    QStringLiteral("<html><style>br{mso-data-placement:same-cell;}</style><table><tr><td>");
const QString HtmlCell = QStringLiteral("</td><td>");
const QString HtmlRow = QStringLiteral("</td></tr><tr><td>");
const QString HtmlEnd = QStringLiteral("</td></tr>");

QString htmlText(QString text)
{
    // Replaces each newline in a cell value with <br>, so multi-line values stay inside one HTML
    // cell.
    return text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

} // namespace

TableView::TableView(QWidget *parent)
    : QTableView(parent)
{
}

void TableView::keyPressEvent(QKeyEvent *event)
{
    // Intercepts the platform copy and paste shortcuts before QTableView sees them; all other keys
    // go to the base class.
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        paste();
        return;
    }
    QTableView::keyPressEvent(event);
}

// selectedIndexes() is in no guaranteed order, so it is sorted row-major: the first entry is the
// leftmost selected cell of the topmost selected row, which copy() and paste() use as the anchor.
QModelIndexList TableView::sortedSelection() const
{
    if (!selectionModel())
        return {};
    QModelIndexList indexes = selectionModel()->selectedIndexes();
    std::sort(indexes.begin(), indexes.end(), [](const QModelIndex &a, const QModelIndex &b) {
        return a.row() != b.row() ? a.row() < b.row() : a.column() < b.column();
    });
    return indexes;
}

void TableView::copy()
{
    const QModelIndexList indexes = sortedSelection();
    if (indexes.isEmpty())
        return;
    QAbstractItemModel *source = model();
    QString plain, table, html = HtmlStart;

    // A header line is added only to the plain and HTML formats, only for selections of more than
    // one cell, and it covers the columns from the first sorted cell's column to the last one's.
    if (indexes.size() > 1) {
        for (int column = indexes.first().column(); column <= indexes.last().column(); ++column) {
            if (column != indexes.first().column()) {
                plain += QLatin1Char('\t');
                html += HtmlCell;
            }
            const QString header = source->headerData(column, Qt::Horizontal).toString();
            plain += header;
            html += htmlText(header);
        }
        plain += QLatin1Char('\n');
        html += HtmlRow;
    }
    // The separator depends on whether the row changed: cells (0,0), (0,1), (1,0) and (1,1)
    // holding a, b, c and d give "a\tb\nc\td\n" in the table format.
    for (int i = 0; i < indexes.size(); ++i) {
        const QModelIndex &index = indexes.at(i);
        if (i > 0) {
            const bool newRow = index.row() != indexes.at(i - 1).row();
            plain += newRow ? QLatin1Char('\n') : QLatin1Char('\t');
            table += newRow ? QLatin1Char('\n') : QLatin1Char('\t');
            html += newRow ? HtmlRow : HtmlCell;
        }
        // EditRole copies the raw value rather than its display formatting.
        const QString value = source->data(index, Qt::EditRole).toString();
        plain += value;
        table += value;
        html += htmlText(value);
    }
    html += HtmlEnd;
    plain += QLatin1Char('\n');
    table += QLatin1Char('\n');

    // The clipboard takes ownership of the QMimeData passed to setMimeData.
    auto *data = new QMimeData;
    data->setText(plain);
    // This format carries no header, so a paste can read the data back unchanged.
    data->setData(MimeTypes::tableData(), table.toUtf8());
    data->setHtml(html);
    QApplication::clipboard()->setMimeData(data);
}

void TableView::paste()
{
    const QModelIndexList indexes = sortedSelection();
    if (indexes.isEmpty())
        return;
    const QMimeData *clipboard = QApplication::clipboard()->mimeData();
    QString text;
    // Prefers the header-free table format over plain text, which starts with a header line when
    // several cells were copied.
    if (clipboard && clipboard->hasFormat(MimeTypes::tableData()))
        text = QString::fromUtf8(clipboard->data(MimeTypes::tableData()));
    else if (clipboard && clipboard->hasText())
        text = clipboard->text();
    if (text.isEmpty())
        return;

    // Newlines and tabs both split cells, giving one flat, row-major list.
    QStringList cells = text.split(QRegularExpression(QStringLiteral("\n|\t")));
    // Drops the empty cells left by trailing separators such as the final newline.
    while (!cells.isEmpty() && cells.last().isEmpty())
        cells.removeLast();
    // For "a\tb\nc\td\n" the cells are a, b, c and d, there are 2 rows and therefore 2 columns;
    // text with no newline counts as one row.
    const int rows = std::max(1, int(text.count(QLatin1Char('\n'))));
    const int columns = cells.size() / rows;
    // A cell count that does not divide evenly into rows is rejected; "a\tb\nc\n" gives 3 cells
    // over 2 rows.
    if (cells.size() % rows != 0) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Invalid clipboard data, unable to perform paste operation."),
                              QMessageBox::Ok);
        return;
    }

    QAbstractItemModel *target = model();
    const int top = indexes.first().row();
    const int left = indexes.first().column();
    // Appends rows one at a time at the end until the block fits; columns are never added.
    while (top + rows > target->rowCount())
        target->insertRows(target->rowCount(), 1);

    QItemSelectionModel *selection = selectionModel();
    // A single value pasted while exactly one whole row is selected fills every column of that
    // row, and while exactly one whole column is selected it fills every row of that column.
    if (cells.size() == 1) {
        if (selection->selectedRows().size() == 1) {
            for (int column = 0; column < target->columnCount(); ++column)
                target->setData(target->index(top, column), cells.first(), Qt::EditRole);
            Q_EMIT contentPasted();
            return;
        }
        if (selection->selectedColumns().size() == 1) {
            for (int row = 0; row < target->rowCount(); ++row)
                target->setData(target->index(row, left), cells.first(), Qt::EditRole);
            Q_EMIT contentPasted();
            return;
        }
    }

    // Converts a decimal comma to a point, so "-3,5" is stored as "-3.5".
    static const QRegularExpression decimalComma(QStringLiteral("^[\\+|\\-]?[0-9](\\,[0-9]*)?$"));
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            QString value = cells.at(i * columns + j);
            if (decimalComma.match(value).hasMatch())
                value.replace(QLatin1Char(','), QLatin1Char('.'));
            target->setData(target->index(top + i, left + j), value, Qt::EditRole);
        }
    }
    // Emitted after all the cells are written; it is not emitted when the paste stops on empty or
    // rejected data.
    Q_EMIT contentPasted();
}
