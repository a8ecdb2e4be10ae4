// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/mimetypes.h"
#include "widgets/tableview.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QMimeData>
#include <QStandardItemModel>
#include <QTimer>
#include <QtTest>

namespace {

void putText(const QString &text)
{
    auto *data = new QMimeData;
    data->setText(text);
    QApplication::clipboard()->setMimeData(data);
}

// Every row of the model as "a|b|c".
QStringList dump(const QAbstractItemModel &model)
{
    QStringList rows;
    for (int r = 0; r < model.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < model.columnCount(); ++c)
            cells << model.data(model.index(r, c)).toString();
        rows << cells.join('|');
    }
    return rows;
}

} // namespace

class TableViewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void copyOneCell();
    void copyBlockWritesAllThreeFormats();
    void copiedBlockPastesBack();
    void pasteBlocks_data();
    void pasteBlocks();
    void raggedBlockShowsMessage();
    void singleValueFills_data();
    void singleValueFills();
    void pasteGrowsTheModel();

private:
    void select(int top, int left, int bottom, int right);
    QStandardItemModel m_model;
    TableView m_view;
};

void TableViewTest::init()
{
    m_model.clear();
    m_model.setColumnCount(3);
    m_model.setRowCount(4);
    m_model.setHorizontalHeaderLabels({"first", "sec\nond", "third"});
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            m_model.setData(m_model.index(r, c), QStringLiteral("r%1c%2").arg(r).arg(c));
    m_view.setModel(&m_model);
    m_view.clearSelection();
}

void TableViewTest::select(int top, int left, int bottom, int right)
{
    m_view.selectionModel()->select(QItemSelection(m_model.index(top, left), m_model.index(bottom, right)),
                                    QItemSelectionModel::ClearAndSelect);
}

void TableViewTest::copyOneCell()
{
    m_model.setData(m_model.index(1, 1), "two\nlines");
    select(1, 1, 1, 1);
    m_view.copy();
    const QMimeData *data = QApplication::clipboard()->mimeData();
    QCOMPARE(data->text(), QStringLiteral("two\nlines\n"));
    QCOMPARE(data->data(MimeTypes::tableData()), QByteArray("two\nlines\n"));
    QCOMPARE(data->html(), QStringLiteral("<html><style>br{mso-data-placement:same-cell;}</style>"
                                          "<table><tr><td>two<br>lines</td></tr>"));
}

void TableViewTest::copyBlockWritesAllThreeFormats()
{
    select(0, 1, 1, 2);
    m_view.copy();
    const QMimeData *data = QApplication::clipboard()->mimeData();
    QCOMPARE(data->text(), QStringLiteral("sec\nond\tthird\nr0c1\tr0c2\nr1c1\tr1c2\n"));
    QCOMPARE(QString::fromUtf8(data->data(MimeTypes::tableData())), QStringLiteral("r0c1\tr0c2\nr1c1\tr1c2\n"));
    QCOMPARE(data->html(), QStringLiteral("<html><style>br{mso-data-placement:same-cell;}</style><table><tr><td>"
                                          "sec<br>ond</td><td>third</td></tr><tr><td>"
                                          "r0c1</td><td>r0c2</td></tr><tr><td>r1c1</td><td>r1c2</td></tr>"));
}

void TableViewTest::copiedBlockPastesBack()
{
    select(0, 0, 1, 1);
    m_view.copy();
    select(2, 1, 2, 1);
    QSignalSpy pasted(&m_view, &TableView::contentPasted);
    m_view.paste();
    QCOMPARE(pasted.count(), 1);
    QCOMPARE(dump(m_model).mid(2), (QStringList{"r2c0|r0c0|r0c1", "r3c0|r1c0|r1c1"}));
}

void TableViewTest::pasteBlocks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("two lines") << "a\tb\nc\td\n" << QStringList{"a|b|r0c2", "c|d|r1c2", "r2c0|r2c1|r2c2", "r3c0|r3c1|r3c2"};
    QTest::newRow("no final line feed: one row less")
        << "a\tb\nc" << QStringList{"a|b|c", "r1c0|r1c1|r1c2", "r2c0|r2c1|r2c2", "r3c0|r3c1|r3c2"};
    QTest::newRow("decimal commas") << "1,5\t-3,\n12,5\t+0,25\n"
                                    << QStringList{"1.5|-3.|r0c2", "12,5|+0.25|r1c2", "r2c0|r2c1|r2c2", "r3c0|r3c1|r3c2"};
}

void TableViewTest::pasteBlocks()
{
    QFETCH(QString, text);
    QFETCH(QStringList, rows);
    putText(text);
    select(0, 0, 0, 0);
    m_view.paste();
    QCOMPARE(dump(m_model), rows);
}

void TableViewTest::raggedBlockShowsMessage()
{
    putText("a\nb\nc");
    select(0, 0, 0, 0);
    QString shown;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        shown = box->windowTitle() + ": " + box->text();
        box->accept();
    });
    QSignalSpy pasted(&m_view, &TableView::contentPasted);
    m_view.paste();
    QCOMPARE(shown, QStringLiteral("Error: Invalid clipboard data, unable to perform paste operation."));
    QCOMPARE(pasted.count(), 0);
    QCOMPARE(m_model.data(m_model.index(0, 0)).toString(), QStringLiteral("r0c0"));
}

void TableViewTest::singleValueFills_data()
{
    QTest::addColumn<QString>("selection"); // row, column or cell
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("whole row") << "row" << QStringList{"r0c0|r0c1|r0c2", "x|x|x", "r2c0|r2c1|r2c2", "r3c0|r3c1|r3c2"};
    QTest::newRow("whole column") << "column" << QStringList{"r0c0|x|r0c2", "r1c0|x|r1c2", "r2c0|x|r2c2", "r3c0|x|r3c2"};
    QTest::newRow("one cell") << "cell" << QStringList{"r0c0|r0c1|r0c2", "r1c0|x|r1c2", "r2c0|r2c1|r2c2", "r3c0|r3c1|r3c2"};
}

void TableViewTest::singleValueFills()
{
    QFETCH(QString, selection);
    QFETCH(QStringList, rows);
    putText("x\n");
    if (selection == "row")
        m_view.selectRow(1);
    else if (selection == "column")
        m_view.selectColumn(1);
    else
        select(1, 1, 1, 1);
    m_view.paste();
    QCOMPARE(dump(m_model), rows);
}

void TableViewTest::pasteGrowsTheModel()
{
    m_model.setRowCount(10);
    putText("1\n2\n3\n4\n5\n");
    select(8, 0, 8, 0);
    QSignalSpy inserted(&m_model, &QAbstractItemModel::rowsInserted);
    m_view.paste();
    QCOMPARE(m_model.rowCount(), 13);
    QCOMPARE(inserted.count(), 3);
    QCOMPARE(m_model.data(m_model.index(12, 0)).toString(), QStringLiteral("5"));
}

QTEST_MAIN(TableViewTest)
#include "tableviewtest.moc"
