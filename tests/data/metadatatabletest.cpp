// SPDX-License-Identifier: BSD-3-Clause
#include "data/metadatatable.h"

#include <QAbstractItemModelTester>
#include <QFontMetrics>
#include <QtTest>

namespace {

// Gives the test indexes beyond the current rows, which the model's own
// index() refuses to make.
class ExposedTable : public MetadataTable
{
public:
    using MetadataTable::MetadataTable;
    using QAbstractTableModel::createIndex;
};

// Every row as "cell|cell|..." using the user role, invalid cells as "-".
QStringList dump(const MetadataTable &table)
{
    // The user role gives the cell as stored, so the rows show stored values rather than display
    // text.
    QStringList rows;
    for (int r = 0; r < table.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table.columnCount(); ++c) {
            const QVariant cell = table.data(table.index(r, c), Qt::UserRole);
            cells << (cell.isValid() ? cell.toString() : QStringLiteral("-"));
        }
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

} // namespace

class MetadataTableTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before every test; the C locale keeps number text such as "2.5" independent of the
    // system locale.
    void init() { QLocale::setDefault(QLocale::c()); }

    void valueGrowsKeysAndRows();
    void keysLoseColonsAndSemicolons();
    void cellTextPerRole_data();
    void cellTextPerRole();
    void setDataParsesJson_data();
    void setDataParsesJson();
    void setDataGrowsRowsBeyondTheEnd();
    void setDataRefusesOtherRoles();
    void headerData();
    void setHeaderDataRenamesKey();
    void removeColumns_data();
    void removeColumns();
    void insertAndRemoveRows();
    void assignCopiesContent();
    void flagsFollowEditable();
    void columnWidthsMeasureFirstFiftyRows();
    void columnWidthsOfShortRows();
};

void MetadataTableTest::valueGrowsKeysAndRows()
{
    MetadataTable table;
    // The tester checks every signal and index the model emits for consistency throughout the
    // test.
    QAbstractItemModelTester tester(&table, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy columns(&table, &QAbstractItemModel::columnsInserted);
    QSignalSpy rows(&table, &QAbstractItemModel::rowsInserted);

    // value() adds the missing column, announced by columnsInserted, grows to four rows and
    // returns a reference that takes the 7.
    table.value(3, QStringLiteral("new")) = 7;

    QCOMPARE(columns.count(), 1);
    QCOMPARE(rows.count(), 0); // rows grown through value() are not announced
    QCOMPARE(table.columnCount(), 1);
    QCOMPARE(table.rowCount(), 4);
    QCOMPARE(dump(table), (QStringList{"-", "-", "-", "7"}));

    // A second key only grows the row it is written to.
    table.value(1, QStringLiteral("other")) = QStringLiteral("x");
    QCOMPARE(columns.count(), 2);
    QCOMPARE(dump(table), (QStringList{"-|-", "-|x", "-|-", "7|-"}));
    // Row 3 holds a single cell, yet the second column reads back as invalid, not as an error.
    QVERIFY(!table.data(table.index(3, 1), Qt::UserRole).isValid());

    // An existing key is found again, not added.
    QCOMPARE(table.value(3, QStringLiteral("new")).toInt(), 7);
    QCOMPARE(table.columnCount(), 2);
}

// columnIndex strips ':' and ';' before looking a key up, so "a:b;x" and ";a:bx:" both find "abx"
// at index 1; hasColumn does not strip and compares case by case.
void MetadataTableTest::keysLoseColonsAndSemicolons()
{
    MetadataTable table;
    QCOMPARE(table.columnIndex(QStringLiteral("first")), 0);
    QCOMPARE(table.columnIndex(QStringLiteral("a:b;x")), 1);
    QCOMPARE(table.columnIndex(QStringLiteral("abx")), 1);
    QCOMPARE(table.columnIndex(QStringLiteral(";a:bx:")), 1);
    QVERIFY(table.hasColumn(QStringLiteral("abx")));
    QVERIFY(!table.hasColumn(QStringLiteral("a:b;x")));
    QVERIFY(!table.hasColumn(QStringLiteral("ABX")));
    QCOMPARE(table.keys(), (QStringList{"first", "abx"}));
}

void MetadataTableTest::cellTextPerRole_data()
{
    // Display joins lists with ", " and shows maps as {key:value, ...} in key order; edit gives
    // compact JSON; the user role gives the stored value; other roles give nothing.
    QTest::addColumn<QVariant>("cell");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");

    const QVariant list = QVariantList{1, 2, 3};
    const QVariant map = QVariantMap{{"b", 2}, {"a", 1}};

    QTest::newRow("list display") << list << int(Qt::DisplayRole) << QVariant("1, 2, 3");
    QTest::newRow("list edit is compact JSON") << list << int(Qt::EditRole) << QVariant("[1,2,3]");
    QTest::newRow("list user role as stored") << list << int(Qt::UserRole) << list;
    QTest::newRow("map display in key order") << map << int(Qt::DisplayRole)
                                              << QVariant("{a:1, b:2}");
    QTest::newRow("map edit is compact JSON") << map << int(Qt::EditRole)
                                              << QVariant("{\"a\":1,\"b\":2}");
    QTest::newRow("map user role as stored") << map << int(Qt::UserRole) << map;
    // An empty list displays as empty text, an empty map as "{}".
    QTest::newRow("empty list display") << QVariant(QVariantList()) << int(Qt::DisplayRole)
                                        << QVariant("");
    QTest::newRow("empty map display") << QVariant(QVariantMap()) << int(Qt::DisplayRole)
                                       << QVariant("{}");
    // The inner list adds empty text to the display, so only ", x" shows.
    QTest::newRow("nested list display") << QVariant(QVariantList{QVariantList{1, 2}, "x"})
                                         << int(Qt::DisplayRole) << QVariant(", x");
    QTest::newRow("number display") << QVariant(2.5) << int(Qt::DisplayRole) << QVariant("2.5");
    QTest::newRow("number edit is text") << QVariant(2.5) << int(Qt::EditRole) << QVariant("2.5");
    QTest::newRow("number user role") << QVariant(2.5) << int(Qt::UserRole) << QVariant(2.5);
    QTest::newRow("tooltip role") << QVariant(2.5) << int(Qt::ToolTipRole) << QVariant();
}

void MetadataTableTest::cellTextPerRole()
{
    QFETCH(QVariant, cell);
    QFETCH(int, role);
    QFETCH(QVariant, expected);

    MetadataTable table;
    // Puts the cell at row 0 of the only column.
    table.value(0, QStringLiteral("k")) = cell;
    QCOMPARE(table.data(table.index(0, 0), role), expected);
}

void MetadataTableTest::setDataParsesJson_data()
{
    // Text or bytes parsing as a non-empty JSON array or object are stored parsed, empty input
    // clears the cell, anything else is kept as given; the last column counts the dataChanged
    // signals.
    QTest::addColumn<QVariant>("input");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("notifications");

    QTest::newRow("JSON array text") << QVariant("[1, 2]") << QVariant(QVariantList{1, 2}) << 0;
    QTest::newRow("JSON object bytes") << QVariant(QByteArray("{\"a\": \"b\"}"))
                                       << QVariant(QVariantMap{{"a", "b"}}) << 0;
    QTest::newRow("plain text") << QVariant("not json") << QVariant("not json") << 1;
    QTest::newRow("empty text clears") << QVariant("") << QVariant() << 0;
    QTest::newRow("empty bytes clear") << QVariant(QByteArray()) << QVariant() << 0;
    QTest::newRow("empty JSON array stays text") << QVariant("[]") << QVariant("[]") << 1;
    QTest::newRow("empty JSON object stays text") << QVariant("{}") << QVariant("{}") << 1;
    QTest::newRow("bare number text") << QVariant("3") << QVariant("3") << 1;
    QTest::newRow("number") << QVariant(42) << QVariant(42) << 1;
}

void MetadataTableTest::setDataParsesJson()
{
    QFETCH(QVariant, input);
    QFETCH(QVariant, stored);
    QFETCH(int, notifications);

    MetadataTable table;
    QAbstractItemModelTester tester(&table, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The cell exists and holds text before each edit, so clearing and replacing it can be seen.
    table.value(0, QStringLiteral("k")) = QStringLiteral("before");
    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);

    QVERIFY(table.setData(table.index(0, 0), input, Qt::EditRole));
    QCOMPARE(table.data(table.index(0, 0), Qt::UserRole), stored);
    QCOMPARE(changed.count(), notifications);
    if (notifications) {
        // The signal spans exactly the one edited cell.
        QCOMPARE(changed.at(0).at(0).toModelIndex(), table.index(0, 0));
        QCOMPARE(changed.at(0).at(1).toModelIndex(), table.index(0, 0));
    }
}

void MetadataTableTest::setDataGrowsRowsBeyondTheEnd()
{
    ExposedTable table;
    QAbstractItemModelTester tester(&table, QAbstractItemModelTester::FailureReportingMode::QtTest);
    table.columnIndex(QStringLiteral("a"));
    table.columnIndex(QStringLiteral("b"));
    table.value(0, QStringLiteral("a")) = 1;
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);

    // An index three rows past the only row, which index() would refuse; setData grows the table
    // to reach it.
    QVERIFY(table.setData(table.createIndex(3, 1), QStringLiteral("x"), Qt::EditRole));

    QCOMPARE(inserted.count(), 1);
    // Unlike value(), setData announces the growth: a single rowsInserted from row 1 to row 3.
    QCOMPARE(inserted.at(0).at(1).toInt(), 1);
    QCOMPARE(inserted.at(0).at(2).toInt(), 3);
    QCOMPARE(dump(table), (QStringList{"1|-", "-|-", "-|-", "-|x"}));
}

void MetadataTableTest::setDataRefusesOtherRoles()
{
    MetadataTable table;
    table.value(0, QStringLiteral("k")) = 1;
    // Only the edit role is accepted, and an invalid index is refused; the cell keeps its 1.
    QVERIFY(!table.setData(table.index(0, 0), 2, Qt::DisplayRole));
    QVERIFY(!table.setData(QModelIndex(), 2, Qt::EditRole));
    QCOMPARE(table.value(0, QStringLiteral("k")).toInt(), 1);
}

void MetadataTableTest::headerData()
{
    MetadataTable table;
    table.columnIndex(QStringLiteral("name"));
    // Vertical headers show 1-based row numbers even past the row count; the table has no rows
    // here.
    QCOMPARE(table.headerData(0, Qt::Vertical), QVariant("1"));
    QCOMPARE(table.headerData(41, Qt::Vertical), QVariant("42"));
    QCOMPARE(table.headerData(0, Qt::Horizontal), QVariant("name"));
    // A column past the keys, or any role but display, gives no horizontal header.
    QCOMPARE(table.headerData(1, Qt::Horizontal), QVariant());
    QCOMPARE(table.headerData(0, Qt::Horizontal, Qt::EditRole), QVariant());
}

void MetadataTableTest::setHeaderDataRenamesKey()
{
    MetadataTable table;
    table.columnIndex(QStringLiteral("old"));
    // Refused: a vertical header, the display role and a column past the end; with no role named,
    // the rename succeeds below.
    QVERIFY(!table.setHeaderData(0, Qt::Vertical, QStringLiteral("x")));
    QVERIFY(!table.setHeaderData(0, Qt::Horizontal, QStringLiteral("x"), Qt::DisplayRole));
    QVERIFY(!table.setHeaderData(1, Qt::Horizontal, QStringLiteral("x")));
    // Renaming keeps ':' and ';', unlike columnIndex.
    QVERIFY(table.setHeaderData(0, Qt::Horizontal, QStringLiteral("new:1")));
    QVERIFY(table.hasColumn(QStringLiteral("new:1")));
    QVERIFY(!table.hasColumn(QStringLiteral("old")));
}

void MetadataTableTest::removeColumns_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("rows");

    // Row 1 holds a single cell, row 2 two, so removal must handle short rows.
    const QStringList allKeys{"a", "b", "c"};
    const QStringList allRows{"1|2|3", "4|-|-", "7|8|-"};
    QTest::newRow("middle") << 1 << 1 << true << QStringList{"a", "c"}
                            << QStringList{"1|3", "4|-", "7|-"};
    QTest::newRow("first two") << 0 << 2 << true << QStringList{"c"}
                               << QStringList{"3", "-", "-"};
    QTest::newRow("last") << 2 << 1 << true << QStringList{"a", "b"}
                          << QStringList{"1|2", "4|-", "7|8"};
    QTest::newRow("none") << 1 << 0 << true << allKeys << allRows;
    // Columns 2 and 3 do not both exist, so nothing is removed.
    QTest::newRow("past the end") << 2 << 2 << false << allKeys << allRows;
}

void MetadataTableTest::removeColumns()
{
    QFETCH(int, column);
    QFETCH(int, count);
    QFETCH(bool, result);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, rows);

    MetadataTable table;
    QAbstractItemModelTester tester(&table, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The comma operator chains three writes to row 0.
    table.value(0, "a") = 1, table.value(0, "b") = 2, table.value(0, "c") = 3;
    table.value(1, "a") = 4; // a short row, one cell
    table.value(2, "a") = 7, table.value(2, "b") = 8;

    QCOMPARE(table.removeColumns(column, count), result);
    QCOMPARE(table.keys(), keys);
    QCOMPARE(dump(table), rows);
    // Cells after the removed ones moved left with their keys.
    if (result && count)
        QCOMPARE(table.columnIndex(keys.last()), keys.size() - 1);
}

void MetadataTableTest::insertAndRemoveRows()
{
    MetadataTable table;
    QAbstractItemModelTester tester(&table, QAbstractItemModelTester::FailureReportingMode::QtTest);
    table.value(0, "k") = 0;
    table.value(1, "k") = 1;

    // Two empty rows go in before the old row 1.
    QVERIFY(table.insertRows(1, 2));
    QCOMPARE(dump(table), (QStringList{"0", "-", "-", "1"}));
    // Inserting at the row count appends.
    QVERIFY(table.insertRows(4, 1));
    QCOMPARE(table.rowCount(), 5);

    // Rows 3 to 5 reach past the five rows and are refused; a count of zero succeeds and changes
    // nothing.
    QVERIFY(!table.removeRows(3, 3));
    QVERIFY(table.removeRows(2, 0));
    QVERIFY(table.removeRows(1, 2));
    // From 0, -, -, 1, - the two inserted rows go, leaving 0, 1 and the appended empty row.
    QCOMPARE(dump(table), (QStringList{"0", "1", "-"}));
}

void MetadataTableTest::assignCopiesContent()
{
    MetadataTable source;
    source.value(0, "x") = 1;
    source.value(1, "y") = QVariantList{1, 2};

    MetadataTable copy;
    QAbstractItemModelTester tester(&copy, QAbstractItemModelTester::FailureReportingMode::QtTest);
    copy.value(5, "old") = 9;
    QSignalSpy reset(&copy, &QAbstractItemModel::modelReset);

    // assign replaces the old six rows and the key "old" with a single model reset.
    copy.assign(source);
    QCOMPARE(reset.count(), 1);
    QCOMPARE(copy.keys(), source.keys());
    QCOMPARE(dump(copy), dump(source));

    // The copy is independent of its source from now on.
    copy.value(0, "x") = 2;
    copy.columnIndex("z");
    QCOMPARE(source.value(0, "x").toInt(), 1);
    QVERIFY(!source.hasColumn("z"));

    // Assigning a table to itself keeps its content.
    copy.assign(copy);
    QCOMPARE(copy.value(0, "x").toInt(), 2);
}

void MetadataTableTest::flagsFollowEditable()
{
    MetadataTable table;
    table.value(0, "k") = 1;
    // Cells are not editable until setEditable(true); selectable either way.
    QVERIFY(!(table.flags(table.index(0, 0)) & Qt::ItemIsEditable));
    table.setEditable(true);
    QVERIFY(table.flags(table.index(0, 0)) & Qt::ItemIsEditable);
    QVERIFY(table.flags(table.index(0, 0)) & Qt::ItemIsSelectable);
}

void MetadataTableTest::columnWidthsMeasureFirstFiftyRows()
{
    const QFont font;
    const QFontMetrics metrics(font);
    const QString longText(200, QLatin1Char('W'));
    // Guards the test: without a font that has width every column would measure just the padding
    // of 25.
    QVERIFY2(metrics.horizontalAdvance(longText) > 200, "no usable font: widths would all be 25");

    MetadataTable table;
    table.value(0, "k") = 1;
    // A width is the widest text among the header and rows 0 to 49, plus 25; row 50 falls outside.
    table.value(50, "k") = longText; // the 51st row is never measured
    QCOMPARE(table.columnWidths(font),
             QVector<int>{qMax(metrics.horizontalAdvance("k"), metrics.horizontalAdvance("1")) + 25});

    table.value(49, "k") = longText;
    QCOMPARE(table.columnWidths(font), QVector<int>{metrics.horizontalAdvance(longText) + 25});
    // A table with no columns gives no widths.
    QVERIFY(MetadataTable().columnWidths(font).isEmpty());
}

void MetadataTableTest::columnWidthsOfShortRows()
{
    const QFont font;
    const QFontMetrics metrics(font);
    const QString wide(80, QLatin1Char('M'));

    MetadataTable table;
    table.value(0, "a") = 1;
    table.value(1, "a") = 1;
    // Row 0 ends after its first cell, so only row 1 is measured for the wide column.
    table.value(1, wide) = 2; // row 0 stays one cell long
    // An empty key that no row reaches measures as 0 + 25.
    table.columnIndex(""); // a key no row reaches

    const QVector<int> widths = table.columnWidths(font);
    QCOMPARE(widths.size(), 3);
    // The wide header outweighs its only cell, "2".
    QCOMPARE(widths.at(1), metrics.horizontalAdvance(wide) + 25);
    QCOMPARE(widths.at(2), 25);
}

QTEST_MAIN(MetadataTableTest)
#include "metadatatabletest.moc"
