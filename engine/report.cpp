// SPDX-License-Identifier: BSD-3-Clause
#include "engine/report.h"

#include "engine/stagedoutputs.h"

#include "data/metadatatable.h"
#include "data/spectrumnames.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace Engine {

namespace {

// A table cell: what a reader sees, and for numbers their exact values
// (shortest round-trip form, separated by spaces for a list of them).
struct Cell
{
    // The text is what is displayed. The exact field is empty for anything that is not a number,
    // and both renderers use an empty exact field to treat a cell as text: HTML then adds no class
    // "n" or data-value, and the PDF does not align it right.
    QString text;
    QString exact;
};

// One piece of the report in reading order. build fills one list of these, and html and writePdf
// each render that same list. Which fields matter depends on kind.
struct Block
{
    enum Kind { Heading, Paragraph, Table, Figure, Pre, List } kind = Paragraph;
    // The heading level written as <hN>. summary caps it at 4, the deepest level the style sheets
    // size.
    int level = 2;
    QString text; // a heading's, paragraph's or preformatted text; a figure's caption
    QString id;   // a heading's anchor
    QStringList header;
    // A row shorter than the header gives fewer cells. Lookups use value(), so a missing cell
    // becomes an empty Cell.
    QVector<QVector<Cell>> rows; // a table's; a list's items are rows of one cell
    QByteArray svg;              // a figure, inline
    // The raster form of the same figure as svg. writePdf uses only this, and html uses only svg.
    QImage image;                // and as an image, for the PDF
    QString figureTitle;
};

// to_chars with no precision writes the shortest text that reads back to the same double. If it
// reports an error, 17 significant digits are used instead, which also round-trip.
QString exactNumber(double value)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? QString::fromLatin1(buffer, int(end - buffer)) : QString::number(value, 'g', 17);
}

// Whole numbers print without a fraction or exponent, so 1234567.0 gives "1234567" and not
// "1.23457e+06". Other finite values keep 6 significant digits, so 0.123456789 gives "0.123457".
// NaN and infinities go through QString::number.
QString shownNumber(double value)
{
    if (!std::isfinite(value))
        return QString::number(value);
    // The 1e15 bound keeps the cast inside qint64 and within the range where a double holds every
    // integer exactly.
    if (value == std::floor(value) && std::abs(value) < 1e15)
        return QString::number(qint64(value));
    return QString::number(value, 'g', 6);
}

// A JSON value as a cell: scalars as they are, lists of scalars (and lists
// of them) joined, anything else in compact JSON.
Cell cellOf(const QJsonValue &value)
{
    // Only numbers fill the exact field. Empty strings, nulls and undefined values all show as an
    // en dash.
    switch (value.type()) {
    case QJsonValue::Double:
        return {shownNumber(value.toDouble()), exactNumber(value.toDouble())};
    case QJsonValue::String:
        return {value.toString().isEmpty() ? QStringLiteral("–") : value.toString(), {}};
    case QJsonValue::Bool:
        return {value.toBool() ? QStringLiteral("yes") : QStringLiteral("no"), {}};
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {QStringLiteral("–"), {}};
    // Items go through cellOf recursively. A nested list is shown in brackets, and an object item
    // with a string "name" is shown by that name. The exact values of all items are joined, so
    // [1.5, 2] gives text "1.5, 2" and exact "1.5 2".
    case QJsonValue::Array: {
        QStringList texts, exact;
        for (const QJsonValue &item : value.toArray()) {
            const Cell cell = cellOf(item);
            // Spectra in a list by their names (their other numbers stay
            // in the exact values).
            const QJsonValue name = item.toObject().value(QStringLiteral("name"));
            texts << (item.isArray()  ? QStringLiteral("[%1]").arg(cell.text)
                      : name.isString() ? name.toString()
                                        : cell.text);
            if (!cell.exact.isEmpty())
                exact << cell.exact;
        }
        return {texts.join(QStringLiteral(", ")), exact.join(QLatin1Char(' '))};
    }
    // For example, {"a": 1, "b": true} gives "a: 1; b: yes" with exact "1".
    case QJsonValue::Object: {
        QStringList texts, exact;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const Cell cell = cellOf(it.value());
            texts << QStringLiteral("%1: %2").arg(it.key(), cell.text);
            if (!cell.exact.isEmpty())
                exact << cell.exact;
        }
        return {texts.join(QStringLiteral("; ")), exact.join(QLatin1Char(' '))};
    }
    }
    return {};
}

// True for arrays whose items are scalars or scalar lists at any depth. An empty array also
// counts, so summary puts it in the two-column table as an empty cell.
bool isScalarList(const QJsonValue &value)
{
    if (!value.isArray())
        return false;
    for (const QJsonValue &item : value.toArray())
        if (item.isObject() || (item.isArray() && !isScalarList(item)))
            return false;
    return true;
}

// An empty array is not a table, so it falls through to isScalarList.
bool isTable(const QJsonValue &value)
{
    if (!value.isArray() || value.toArray().isEmpty())
        return false;
    for (const QJsonValue &item : value.toArray())
        if (!item.isObject())
            return false;
    return true;
}

// The table with rows and columns swapped: the members down the first
// column, a column for each row (headed by its first cell).
Block turned(const Block &table)
{
    // Each old row's first cell becomes a column header after "Member".
    Block out;
    out.kind = Block::Table;
    out.header << QStringLiteral("Member");
    for (const QVector<Cell> &row : table.rows)
        out.header << row.value(0).text;
    // A first column of numbers is kept as a line too, exact values and all.
    const bool numbered = std::any_of(table.rows.begin(), table.rows.end(),
                                      [](const QVector<Cell> &row) { return !row.value(0).exact.isEmpty(); });
    // Column 0 supplies the new headers. It is also kept as a row only when at least one row
    // starts with a number, so that its exact values are not lost. For example, header Name,A,B
    // with rows r1,r2 gives header Member,r1,r2 and rows A and B.
    for (int c = numbered ? 0 : 1; c < table.header.size(); ++c) {
        // The old column header becomes the member name. A row shorter than c contributes an empty
        // Cell.
        QVector<Cell> line{Cell{table.header.at(c), {}}};
        for (const QVector<Cell> &row : table.rows)
            line.append(row.value(c));
        out.rows.append(line);
    }
    return out;
}

// Whether a member of that name with a value other than null or "" lies
// anywhere within value.
bool mentions(const QJsonValue &value, const QString &member)
{
    // Searches depth-first through arrays and objects, stopping at the first qualifying match,
    // however deeply it is nested.
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            if (mentions(item, member))
                return true;
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key() == member && !it.value().isNull() && it.value() != QJsonValue(QString()))
                return true;
            if (mentions(it.value(), member))
                return true;
        }
    }
    return false;
}

// "x_explained_percent" as a reader says it (names of classes and spectra
// are kept as they are written).
QString spoken(const QString &member)
{
    // Only underscores change, so case and every other character stay as written.
    QString text = member;
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    return text;
}

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// A figure's SVG file as an element of the page: no XML declaration, the
// width the page's, its identifiers (clip paths, gradients) made unique in
// the document.
QByteArray inlineSvg(const QByteArray &file, int figure)
{
    QString svg = QString::fromUtf8(file);
    // A file without "<svg" gives an empty element, and the HTML figure then shows only its
    // caption.
    const int start = svg.indexOf(QLatin1String("<svg"));
    if (start < 0)
        return {};
    svg = svg.mid(start);
    // The first '>' after "<svg" ends the root's start tag. The fixed width and height are removed
    // only there, so inner elements keep their sizes, and width 100% lets the figure scale with
    // the page.
    const int rootEnd = svg.indexOf(QLatin1Char('>'));
    QString root = svg.left(rootEnd);
    root.replace(QRegularExpression(QStringLiteral("\\s(width|height)=\"[^\"]*\"")), QString());
    root += QStringLiteral(" width=\"100%\" role=\"img\"");
    svg = root + svg.mid(rootEnd);
    // figureCount in build numbers figures across the whole report. For figure 3, id="c1" becomes
    // id="f3-c1" and url(#c1) becomes url(#f3-c1), so two inline figures never resolve each
    // other's definitions.
    const QString prefix = QStringLiteral("f%1-").arg(figure);
    svg.replace(QRegularExpression(QStringLiteral("\\bid=\"([^\"]*)\"")), QStringLiteral("id=\"%1\\1\"").arg(prefix));
    svg.replace(QRegularExpression(QStringLiteral("url\\(#([^)]*)\\)")), QStringLiteral("url(#%1\\1)").arg(prefix));
    svg.replace(QRegularExpression(QStringLiteral("xlink:href=\"#([^\"]*)\"")),
                QStringLiteral("xlink:href=\"#%1\\1\"").arg(prefix));
    return svg.toUtf8();
}

// Used only by html(). writePdf gives QTextDocument a smaller sheet of its own, since that class
// supports only a subset of CSS.
const char *const Style = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 10.5pt; color: #222; max-width: 60em; margin: 2em auto; padding: 0 1em; }
h1 { font-size: 18pt; margin-bottom: 0.2em; }
h2 { font-size: 14pt; border-bottom: 1px solid #bbb; margin-top: 1.6em; }
h3 { font-size: 12pt; margin-top: 1.2em; }
h4 { font-size: 10.5pt; margin-top: 1em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.15em 0.5em; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
figure { margin: 1em 0; page-break-inside: avoid; }
figcaption { font-size: 9.5pt; color: #444; margin-top: 0.3em; }
pre { background: #f7f7f7; padding: 0.5em; font-size: 9pt; white-space: pre-wrap; }
.program { color: #555; }
@media print { body { max-width: none; margin: 0; } h2 { page-break-after: avoid; } }
)";

} // namespace

// The report's state. The fields marked mutable are caches that the const build and html fill on
// first use, and setContext and addAnalysis clear them. analyses keeps the address of each Result,
// so every Result must outlive the Report.
struct Report::Data
{
    QString title;
    ReportContext context;
    // Pairs of heading and result, in the order they were added, which is also their order in the
    // document.
    QVector<QPair<QString, const Result *>> analyses;
    mutable QVector<Block> blocks;
    // Long tables of the part being built, shown after its figures.
    mutable QVector<QPair<QString, Block>> deferred;
    // Stops a second build from appending every block again. It is reset to false only together
    // with clearing blocks.
    mutable bool built = false;
    // Empty means not yet rendered. A rendered page is never empty, since it always contains the
    // doctype.
    mutable QByteArray html;

    void build() const;
    void add(Block block) const { blocks.append(std::move(block)); }
    void heading(int level, const QString &text, const QString &id = QString()) const
    {
        Block block;
        block.kind = Block::Heading;
        block.level = level;
        block.text = text;
        block.id = id;
        add(block);
    }
    void paragraph(const QString &text) const
    {
        Block block;
        block.kind = Block::Paragraph;
        block.text = text;
        add(block);
    }
    void summary(const QJsonObject &object, int level) const;
};

// Works in two passes over the same object. Scalars and scalar lists go first into one table;
// nested objects, tables of objects and mixed lists then follow, each under its own heading.
// Nested objects recurse one level deeper, capped at 4.
void Report::Data::summary(const QJsonObject &object, int level) const
{
    // The members of one value each, as a table of two columns; then each
    // member that holds more, under its own heading.
    Block pairs;
    pairs.kind = Block::Table;
    pairs.header = QStringList{QStringLiteral("Member"), QStringLiteral("Value")};
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isObject() || isTable(it.value()))
            continue;
        if (it.value().isArray() && !isScalarList(it.value()))
            continue;
        // For example, "x_explained_percent": 12.5 becomes the row "x explained percent" | 12.5.
        pairs.rows.append({Cell{spoken(it.key()), {}}, cellOf(it.value())});
    }
    if (!pairs.rows.isEmpty())
        add(pairs);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isObject()) {
            heading(level, spoken(it.key()));
            summary(it.value().toObject(), std::min(level + 1, 4));
        } else if (isTable(it.value())) {
            Block table;
            table.kind = Block::Table;
            const QJsonArray rows = it.value().toArray();
            // The header is the union of all rows' keys in the order first met, so a key present
            // in only some rows still gets a column.
            for (const QJsonValue &row : rows)
                for (const QString &key : row.toObject().keys())
                    if (!table.header.contains(key))
                        table.header << key;
            // What names a row first, then the rest as JSON orders them.
            static const QStringList first{QStringLiteral("name"), QStringLiteral("row"), QStringLiteral("class"),
                                           QStringLiteral("component"), QStringLiteral("components"),
                                           QStringLiteral("flag")};
            // Each name in first ranks by its index there. Every other key shares one rank, and
            // the stable sort keeps those in their existing order. For example, [a, class, name,
            // z] becomes [name, class, a, z].
            std::stable_sort(table.header.begin(), table.header.end(), [](const QString &l, const QString &r) {
                const int a = first.contains(l) ? first.indexOf(l) : first.size();
                const int b = first.contains(r) ? first.indexOf(r) : first.size();
                return a < b;
            });
            // A member that is an object of single values in every row (a
            // confusion table's counts) spreads into a column per value.
            QStringList columns;
            // A column spreads only when every row either lacks the member or holds an object with
            // no nested object or array. A number, string or null in any row keeps the column
            // whole.
            for (const QString &key : qAsConst(table.header)) {
                QStringList inner;
                bool spread = true;
                for (const QJsonValue &row : rows) {
                    const QJsonValue value = row.toObject().value(key);
                    if (!value.isObject()) {
                        spread = spread && value.isUndefined();
                        continue;
                    }
                    const QJsonObject object = value.toObject();
                    for (auto it = object.begin(); it != object.end(); ++it) {
                        spread = spread && !it.value().isObject() && !it.value().isArray();
                        if (!inner.contains(it.key()))
                            inner << it.key();
                    }
                }
                if (spread && !inner.isEmpty())
                    for (const QString &part : qAsConst(inner))
                        columns << key + QLatin1Char('\x1f') + part;
                else
                    columns << key;
            }
            for (const QJsonValue &row : rows) {
                QVector<Cell> cells;
                for (const QString &column : qAsConst(columns)) {
                    QJsonValue value = row.toObject().value(column.section(QLatin1Char('\x1f'), 0, 0));
                    if (column.contains(QLatin1Char('\x1f')))
                        value = value.toObject().value(column.section(QLatin1Char('\x1f'), 1));
                    // A member missing from a row, or an inner key missing from its object, leaves
                    // the cell empty rather than showing the en dash that cellOf gives.
                    cells.append(value.isUndefined() ? Cell{} : cellOf(value));
                }
                table.rows.append(cells);
            }
            // The header is rebuilt from the final columns, because spreading may have added some.
            table.header.clear();
            for (const QString &column : qAsConst(columns))
                table.header << (column.contains(QLatin1Char('\x1f'))
                                     ? QStringLiteral("%1: %2").arg(spoken(column.section(QLatin1Char('\x1f'), 0, 0)),
                                                                    column.section(QLatin1Char('\x1f'), 1))
                                     : spoken(column));
            // A few rows of many members read better turned: a member a
            // line, a column each.
            if (table.header.size() > 7 && table.rows.size() <= 8)
                table = turned(table);
            // Tables over 20 rows move to the deferred list and appear under Tables after the
            // figures of the same analysis. Only the heading and a pointer paragraph stay here.
            if (table.rows.size() > 20) {
                // A document of a million flagged spectra would be no
                // document (and no printer lays it out): the first rows, and
                // where the rest are.
                constexpr int MostRows = 1000;
                // The count is taken before truncation, so the note reports the true total, for
                // example "The first 1000 of 2500 rows".
                const int rowCount = table.rows.size();
                if (rowCount > MostRows)
                    table.rows.resize(MostRows);
                deferred.append({spoken(it.key()), table});
                heading(level, spoken(it.key()));
                paragraph(rowCount > MostRows
                              ? QStringLiteral("The first %1 of %2 rows, under Tables after the figures; all of them "
                                               "in summary.json.")
                                    .arg(MostRows)
                                    .arg(rowCount)
                              : QStringLiteral("%1 rows, under Tables after the figures.").arg(rowCount));
            } else {
                heading(level, spoken(it.key()));
                add(table);
            }
        } else if (it.value().isArray() && !isScalarList(it.value())) {
            // A list mixing objects and values: as text.
            heading(level, spoken(it.key()));
            Block block;
            block.kind = Block::Table;
            block.header = QStringList{QStringLiteral("Value")};
            for (const QJsonValue &item : it.value().toArray())
                block.rows.append({cellOf(item)});
            add(block);
        }
    }
}

// Builds the document in a fixed order: title, program, how to rerun, inputs, each analysis in
// turn, and finally warnings. The anchors given here ("reproduce", "inputs", "analysis-N",
// "warnings") are the page's fragment targets.
void Report::Data::build() const
{
    if (built)
        return;
    built = true;
    Block title;
    title.kind = Block::Heading;
    title.level = 1;
    title.text = this->title;
    add(title);
    if (!context.program.isEmpty())
        paragraph(QStringLiteral("Made by %1.").arg(context.program));

    heading(2, QStringLiteral("How to run it again"), QStringLiteral("reproduce"));
    paragraph(QStringLiteral("With the same inputs (their checksums below) and the same version, this gives the "
                             "same results and the same report:"));
    Block command;
    command.kind = Block::Pre;
    command.text = context.command;
    add(command);

    heading(2, QStringLiteral("Inputs"), QStringLiteral("inputs"));
    Block inputs;
    inputs.kind = Block::Table;
    inputs.header = QStringList{QStringLiteral("File"), QStringLiteral("Read as"), QStringLiteral("Bytes"),
                                QStringLiteral("SHA-256"), QStringLiteral("Spectra"), QStringLiteral("Analysed"),
                                QStringLiteral("Chosen by")};
    // Each input is hashed when the report is built, not when it was read. A file that cannot be
    // opened shows "(not readable)" and a dash for its size.
    for (const InputRead &input : context.inputs) {
        QFile file(input.path);
        QString digest = QStringLiteral("(not readable)");
        qint64 size = -1;
        if (file.open(QIODevice::ReadOnly)) {
            QCryptographicHash hash(QCryptographicHash::Sha256);
            // addData with a device reads the file through to its end.
            hash.addData(&file);
            digest = QString::fromLatin1(hash.result().toHex());
            size = file.size();
        }
        // A negative count means unknown and shows as a dash, as for the -1 counts that
        // analysisReport gives inputs the session did not read.
        auto count = [](qint64 value) {
            return value < 0 ? Cell{QStringLiteral("–"), {}} : Cell{QString::number(value), QString::number(value)};
        };
        inputs.rows.append({Cell{input.path, {}}, Cell{input.role, {}}, count(size), Cell{digest, {}},
                            count(input.rows), count(input.used),
                            Cell{input.conditions.isEmpty() ? QStringLiteral("all")
                                                            : QStringLiteral("--where ") + input.conditions.join(QStringLiteral(", --where ")),
                                 {}}});
    }
    add(inputs);

    int figureCount = 0;
    for (int a = 0; a < analyses.size(); ++a) {
        const QString &name = analyses[a].first;
        const Result &result = *analyses[a].second;
        heading(2, name, QStringLiteral("analysis-%1").arg(a + 1));
        // Only a FolderResult adds a summary. Other results go straight to their extras and
        // figures.
        if (const auto *folder = dynamic_cast<const FolderResult *>(&result)) {
            QJsonObject summary = folder->summary();
            heading(3, QStringLiteral("Preprocessing"));
            // There are four cases: a named chain, a chain described as an object, chains found
            // only deeper inside the summary, or no preprocessing at all.
            const QJsonValue chain = summary.value(QStringLiteral("preprocessing"));
            if (chain.isString() && !chain.toString().isEmpty())
                paragraph(QStringLiteral("The spectra were treated by the chain \"%1\", fitted on the training "
                                         "spectra and kept with the model.")
                              .arg(chain.toString()));
            else if (chain.isObject())
                this->summary(chain.toObject(), 4);
            else if (mentions(summary, QStringLiteral("preprocessing")))
                paragraph(QStringLiteral("Each model has a chain of its own, given with it below."));
            else
                paragraph(QStringLiteral("None: the spectra were analysed as they were read."));
            // Removed from the copy so that the chain is not shown a second time under Model and
            // results.
            summary.remove(QStringLiteral("preprocessing"));
            heading(3, QStringLiteral("Model and results"), QStringLiteral("results-%1").arg(a + 1));
            paragraph(QStringLiteral("The members of the run's summary.json, with the same values."));
            this->summary(summary, 4);
        }
        // Extras are summarised at level 4 after the results. The two paragraphs above only
        // introduce particular members of them.
        const QJsonObject extras = result.reportExtras();
        if (extras.contains(QStringLiteral("largest_contributions"))) {
            heading(3, QStringLiteral("Where the flagged spectra depart"), QStringLiteral("contributions-%1").arg(a + 1));
            paragraph(QStringLiteral("For each flagged spectrum and statistic, the wavelengths whose contribution "
                                     "reaches half its largest, up to three ranges, the largest first."));
        }
        if (extras.contains(QStringLiteral("assigned otherwise")))
            paragraph(QStringLiteral("The spectra assigned to another class than their own (\"none\" is right for "
                                     "a spectrum of a class no model describes)."));
        if (!extras.isEmpty())
            this->summary(extras, 4);
        heading(3, QStringLiteral("Figures"), QStringLiteral("figures-%1").arg(a + 1));
        const QVector<FigureItem> figures = result.figures();
        if (figures.isEmpty())
            paragraph(QStringLiteral("This analysis draws no figure."));
        for (const FigureItem &item : figures) {
            Block block;
            block.kind = Block::Figure;
            block.figureTitle = item.name;
            const QString caption = captionFor(item.file);
            block.text = caption.isEmpty() ? item.name : item.name + QStringLiteral(". ") + caption;
            try {
                const Figures::Figure figure = item.make();
                // One style serves both renderings, so the page and the PDF show the same figure.
                const Figures::Style style{QSize(1000, 620), 192};
                // The counter is advanced here, only after make() succeeds, and it spans all
                // analyses, so the SVG id prefixes stay unique on the page.
                block.svg = inlineSvg(figure.svg(style), ++figureCount);
                block.image = figure.image(style);
            } catch (const Figures::Error &e) {
                paragraph(QStringLiteral("%1 could not be drawn: %2").arg(item.name, QString::fromUtf8(e.what())));
                continue;
            }
            add(block);
        }
        // Filled by the summary calls above for this analysis. It is cleared afterwards so the
        // next analysis starts empty.
        if (!deferred.isEmpty()) {
            heading(3, QStringLiteral("Tables"), QStringLiteral("tables-%1").arg(a + 1));
            for (const auto &[title, table] : qAsConst(deferred)) {
                heading(4, title);
                add(table);
            }
            deferred.clear();
        }
        heading(3, QStringLiteral("What the run printed"));
        Block printed;
        printed.kind = Block::Pre;
        printed.text = result.text().trimmed();
        add(printed);
    }

    heading(2, QStringLiteral("Warnings"), QStringLiteral("warnings"));
    if (context.warnings.isEmpty()) {
        paragraph(QStringLiteral("The run noted nothing."));
    } else {
        Block list;
        list.kind = Block::List;
        for (const QString &warning : context.warnings)
            list.rows.append({Cell{warning, {}}});
        add(list);
    }
}

Report::Report(const QString &title) : d(std::make_unique<Data>())
{
    d->title = title;
}

Report::~Report() = default;
Report::Report(Report &&) noexcept = default;

// Clears every cache so that the next html or writePdf builds again with the new context.
void Report::setContext(const ReportContext &context)
{
    d->context = context;
    d->built = false;
    d->blocks.clear();
    d->html.clear();
}

// Stores the address of result, not a copy.
void Report::addAnalysis(const QString &heading, const Result &result)
{
    d->analyses.append({heading, &result});
    d->built = false;
    d->blocks.clear();
    d->html.clear();
}

// The page is built and rendered once, then returned from the cache until setContext or
// addAnalysis clears it.
QByteArray Report::html() const
{
    if (!d->html.isEmpty())
        return d->html;
    d->build();
    QString out;
    out += QStringLiteral("<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
                          "<meta charset=\"utf-8\"/>\n<title>%1</title>\n<style>%2</style>\n</head>\n<body>\n")
               .arg(escaped(d->title), QString::fromUtf8(Style));
    auto cellHtml = [](const Cell &cell) {
        if (cell.exact.isEmpty())
            return QStringLiteral("<td>%1</td>").arg(escaped(cell.text));
        // Numeric cells carry their exact values in data-value, and class "n" aligns them right
        // through Style.
        return QStringLiteral("<td class=\"n\" data-value=\"%1\">%2</td>").arg(escaped(cell.exact), escaped(cell.text));
    };
    for (const Block &block : qAsConst(d->blocks)) {
        switch (block.kind) {
        case Block::Heading:
            out += block.id.isEmpty() ? QStringLiteral("<h%1>%2</h%1>\n").arg(block.level).arg(escaped(block.text))
                                      : QStringLiteral("<h%1 id=\"%3\">%2</h%1>\n")
                                            .arg(block.level)
                                            .arg(escaped(block.text), escaped(block.id));
            break;
        case Block::Paragraph:
            out += QStringLiteral("<p>%1</p>\n").arg(escaped(block.text));
            break;
        case Block::Pre:
            out += QStringLiteral("<pre>%1</pre>\n").arg(escaped(block.text));
            break;
        case Block::List:
            out += QStringLiteral("<ul>\n");
            for (const QVector<Cell> &row : block.rows)
                out += QStringLiteral("<li>%1</li>\n").arg(escaped(row.value(0).text));
            out += QStringLiteral("</ul>\n");
            break;
        case Block::Table:
            out += QStringLiteral("<table>\n<tr>");
            for (const QString &head : block.header)
                out += QStringLiteral("<th>%1</th>").arg(escaped(head));
            out += QStringLiteral("</tr>\n");
            for (const QVector<Cell> &row : block.rows) {
                out += QStringLiteral("<tr>");
                for (const Cell &cell : row)
                    out += cellHtml(cell);
                out += QStringLiteral("</tr>\n");
            }
            out += QStringLiteral("</table>\n");
            break;
        case Block::Figure:
            // The SVG is inserted as markup without escaping, while the caption is escaped.
            out += QStringLiteral("<figure>\n") + QString::fromUtf8(block.svg)
                + QStringLiteral("\n<figcaption>%1</figcaption>\n</figure>\n").arg(escaped(block.text));
            break;
        }
    }
    out += QStringLiteral("</body>\n</html>\n");
    d->html = out.toUtf8();
    return d->html;
}

// The SHA-256 of the rendered page, as hex. writePdf seeds the PDF identifiers with it, so equal
// pages give equal identifiers.
QByteArray Report::source() const
{
    return QCryptographicHash::hash(html(), QCryptographicHash::Sha256).toHex();
}

namespace {

// The newest modification time of the inputs (UTC), the one date a report
// may carry: a rerun on the same files gives the same document.
QDateTime inputsTime(const ReportContext &context)
{
    // Starting at the epoch means that when no input file exists, the date is 1970-01-01T00:00:00
    // UTC.
    QDateTime newest = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    for (const InputRead &input : context.inputs) {
        const QFileInfo info(input.path);
        if (info.exists() && info.lastModified().toUTC() > newest)
            newest = info.lastModified().toUTC();
    }
    return newest.toUTC();
}

// Qt writes the time of writing and a random document identifier into a
// PDF. Each is replaced in place by a value of the same length (so that
// every offset of the file stays right): the inputs' time, and an
// identifier drawn from the document's own content.
QByteArray reproducible(QByteArray pdf, const QDateTime &when, const QByteArray &seed)
{
    const QByteArray compact = when.toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1();
    const QByteArray iso = when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1();
    // "(D:20261214190500+01'00')" and "2026-12-14T19:05:00+01:00".
    static const QRegularExpression pdfDate(QStringLiteral("\\(D:(\\d{14})([-+Z])(\\d\\d)?'?(\\d\\d)?'?\\)"));
    static const QRegularExpression xmpDate(QStringLiteral("(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)([-+]\\d\\d:\\d\\d|Z)"));
    // Latin-1 keeps every byte, NULs included (hence the size).
    QString text = QString::fromLatin1(pdf.constData(), pdf.size());
    // Builds a new text from the matches. A replacement whose length differs from its match is
    // dropped and the match kept, so no byte offset moves.
    auto replaceAll = [&](const QRegularExpression &pattern, const std::function<QString(const QRegularExpressionMatch &)> &with) {
        QString out;
        int last = 0;
        auto it = pattern.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            out += text.midRef(last, match.capturedStart() - last);
            const QString replacement = with(match);
            out += replacement.size() == match.capturedLength() ? replacement : match.captured();
            last = match.capturedEnd();
        }
        out += text.midRef(last);
        text = out;
    };
    // The zone is rebuilt in the same shape as the one matched, since the time is already UTC. For
    // example, "+01'00'" becomes "+00'00'", a minus sign becomes "+", and "Z" stays "Z".
    replaceAll(pdfDate, [&](const QRegularExpressionMatch &m) {
        QString zone = m.captured(2) == QLatin1String("Z") ? QStringLiteral("Z") : QStringLiteral("+");
        if (!m.captured(3).isEmpty())
            zone += QStringLiteral("00");
        if (m.captured().contains(QLatin1String("'")))
            zone += QStringLiteral("'");
        if (!m.captured(4).isEmpty())
            zone += QStringLiteral("00'");
        return QStringLiteral("(D:%1%2)").arg(QString::fromLatin1(compact), zone);
    });
    replaceAll(xmpDate, [&](const QRegularExpressionMatch &m) {
        // Any ±hh:mm offset becomes "+00:00", which has the same length, and "Z" stays "Z".
        return QString::fromLatin1(iso) + (m.captured(2) == QLatin1String("Z") ? QStringLiteral("Z") : QStringLiteral("+00:00"));
    });
    // Identifiers: uuid:8-4-4-4-12 in the metadata, and the trailer's /ID.
    const QByteArray digest = QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex();
    static const QRegularExpression uuid(
        QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"));
    // Every match receives the same value: the first 32 digits of the digest, split 8-4-4-4-12.
    replaceAll(uuid, [&](const QRegularExpressionMatch &) {
        const QString hex = QString::fromLatin1(digest);
        return QStringLiteral("%1-%2-%3-%4-%5").arg(hex.mid(0, 8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12));
    });
    static const QRegularExpression trailerId(QStringLiteral("/ID \\[\\s*<([0-9a-fA-F]+)>\\s*<([0-9a-fA-F]+)>\\s*\\]"));
    // Both strings of /ID are overwritten in place with the leading digits of the doubled digest,
    // each kept at its own length. Two 32-digit identifiers therefore become the same 32 digits.
    replaceAll(trailerId, [&](const QRegularExpressionMatch &m) {
        QString same = m.captured();
        const QString hex = QString::fromLatin1(digest + digest);
        for (int group = 1; group <= 2; ++group)
            same.replace(m.capturedStart(group) - m.capturedStart(), m.capturedLength(group),
                         hex.left(m.capturedLength(group)));
        return same;
    });
    // Latin-1 turns each character back into the byte it came from, so the untouched parts are
    // unchanged.
    return text.toLatin1();
}

} // namespace

// Renders the same blocks as html(), but as the HTML subset QTextDocument reads. Figures come from
// their raster images and tables use plain attributes. The PDF is then rewritten in memory to be
// reproducible before it is written out.
void Report::writePdf(const QString &path, const QString &shown) const
{
    d->build();
    QTextDocument document;
    document.setDefaultStyleSheet(QStringLiteral(
        "h1 { font-size: 18pt; } h2 { font-size: 14pt; } h3 { font-size: 12pt; } h4 { font-size: 10.5pt; }"
        "th { background-color: #f2f2f2; } pre { font-size: 8pt; }"));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(9.5);
    document.setDefaultFont(font);
    QString body;
    int figure = 0;
    for (const Block &block : qAsConst(d->blocks)) {
        switch (block.kind) {
        case Block::Heading:
            body += QStringLiteral("<h%1>%2</h%1>").arg(block.level).arg(escaped(block.text));
            break;
        case Block::Paragraph:
            body += QStringLiteral("<p>%1</p>").arg(escaped(block.text));
            break;
        case Block::Pre:
            // Wrapped at the page's edge, as a long command line must be.
            body += QStringLiteral("<p style=\"white-space: pre-wrap; font-family: 'DejaVu Sans Mono', monospace; "
                                   "font-size: 7.5pt\">%1</p>")
                        .arg(escaped(block.text));
            break;
        case Block::List:
            body += QStringLiteral("<ul>");
            for (const QVector<Cell> &row : block.rows)
                body += QStringLiteral("<li>%1</li>").arg(escaped(row.value(0).text));
            body += QStringLiteral("</ul>");
            break;
        case Block::Table:
            body += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\"><tr>");
            for (const QString &head : block.header)
                body += QStringLiteral("<th>%1</th>").arg(escaped(head));
            body += QStringLiteral("</tr>");
            for (const QVector<Cell> &row : block.rows) {
                body += QStringLiteral("<tr>");
                for (const Cell &cell : row)
                    body += QStringLiteral("<td%1>%2</td>")
                                .arg(cell.exact.isEmpty() ? QString() : QStringLiteral(" align=\"right\""),
                                     escaped(cell.text));
                body += QStringLiteral("</tr>");
            }
            body += QStringLiteral("</table>");
            break;
        case Block::Figure: {
            // Each image is registered as a document resource under "figure:N", and the img
            // element refers to that name.
            const QUrl name(QStringLiteral("figure:%1").arg(++figure));
            document.addResource(QTextDocument::ImageResource, name, block.image);
            // The figure as wide as the text of a page (A4 within its
            // margins), its caption under it.
            body += QStringLiteral("<p><img src=\"%1\" width=\"620\"/><br/><i>%2</i></p>")
                        .arg(name.toString(), escaped(block.text));
            break;
        }
        }
    }
    document.setHtml(QStringLiteral("<html><body>%1</body></html>").arg(body));
    QByteArray bytes;
    {
        // Qt's PDF engine embeds its fonts in the order of a hash table;
        // with the process's random seed the same document would come out
        // in another order each run. A random seed is drawn again afterwards
        // (a table keeps the seed it was made with).
        const int seed = qGlobalQHashSeed();
        // The guard is declared before the buffer and the writer, so it is destroyed after them
        // and the seed stays 0 until the writer is gone.
        qSetGlobalQHashSeed(0);
        const auto restore = qScopeGuard([seed] { qSetGlobalQHashSeed(seed == 0 ? 0 : -1); });
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
        writer.setTitle(d->title);
        writer.setCreator(d->context.program);
        document.print(&writer);
    }
    // Reported as an error, so that no empty file is written.
    if (bytes.isEmpty())
        throw std::runtime_error(QStringLiteral("%1: the PDF could not be made").arg(shown).toStdString());
    OutputFile out(path, shown);
    out.write(reproducible(bytes, inputsTime(d->context), source()));
    out.close();
}

// Any format other than "pdf", including an empty one, writes HTML.
void Report::write(const QString &path, const QString &shown, const QString &format) const
{
    if (format == QLatin1String("pdf")) {
        writePdf(path, shown);
        return;
    }
    OutputFile out(path, shown);
    out.write(html());
    out.close();
}

// Looks up a caption by file name without its last suffix, so "scores.svg" matches "scores".
// Entries marked as prefixes also match longer names such as "acceptance-a". The first entry that
// matches wins, and a name with no entry gets an empty caption.
QString Report::captionFor(const QString &file)
{
    const QString stem = QFileInfo(file).completeBaseName();
    struct Entry
    {
        const char *stem;
        bool prefix;
        const char *caption;
    };
    static const Entry captions[] = {
        {"scores", false,
         "Each spectrum as a point on the model's first two components; the ellipse is the T² limit of those two "
         "components. Points far from the others differ in what the model describes."},
        {"loadings", false,
         "The weight of each wavelength in each component: the shape of the variation that component describes."},
        {"influence", false,
         "Each spectrum's T² (its distance within the model) against its Q (what the model leaves unexplained), "
         "with their limits: right of the T² limit a spectrum is extreme, above the Q limit it holds something the "
         "model lacks."},
        {"scree", false,
         "The share of the variance each component explains and the running total: components after the bend add "
         "little."},
        {"validation", false,
         "The error of the model for each number of components, on the spectra it was fitted on and on spectra "
         "it did not see: the suggested size is where the second stops falling."},
        {"contributions", false,
         "The wavelengths that make a flagged spectrum's Q and T² large: the bands where it departs from the model."},
        {"coomans", false,
         "Each spectrum's distances to two class models, each over its acceptance limit: left of the vertical line "
         "it belongs to the first class, below the horizontal one to the second; in the corner near the origin to "
         "both, in the far corner to neither."},
        {"acceptance-", true,
         "Each spectrum's score distance against its orthogonal distance to the class model: inside the acceptance "
         "line (α) it is accepted as a member, beyond the outlier line (γ) it is an outlier of the class."},
        {"rmse", false,
         "The error of the calibration for each number of components: fitted (RMSEC), cross-validated (RMSECV) and "
         "on the test set (RMSEP). The suggested size is the smallest whose cross-validated error is within one "
         "standard error of the least."},
        {"predicted", false,
         "Predicted against measured values: the nearer the diagonal the better; the error is in the legend."},
        {"coefficients", false,
         "The regression coefficients over the wavelengths: where, and with which sign, the prediction weighs the "
         "spectra."},
        {"intervals", false,
         "The cross-validated error of a model on each interval of wavelengths alone, over the mean spectrum; the "
         "chosen intervals are coloured, the line is the error of the model on every wavelength."},
        {"membership-", true,
         "Each spectrum's predicted membership of the class: above the threshold (dashed, when there is one) a "
         "spectrum is assigned to it."},
        {"confusion", false,
         "How many spectra of each class (rows) were assigned to each class (columns): the diagonal is right, "
         "everything else a mistake."},
        {"spectra", false, "The spectra as they were analysed."},
    };
    for (const Entry &entry : captions) {
        const QString name = QString::fromLatin1(entry.stem);
        if (entry.prefix ? stem.startsWith(name) : stem == name)
            return QString::fromUtf8(entry.caption);
    }
    return {};
}

// Builds a one-analysis report. Its inputs are those the session read, plus any listed file that
// is not already among them by absolute path; such a file is added with role "file" and unknown
// counts. Its warnings are the session's notes followed by notes.
Report analysisReport(const QString &program, const QString &command, const QString &commandLine,
                      const QStringList &inputs, const Session &session, const QStringList &notes,
                      const Result &result)
{
    ReportContext context;
    context.program = program;
    context.command = commandLine;
    context.inputs = session.inputsRead();
    for (const QString &input : inputs) {
        const QString absolute = QFileInfo(input).absoluteFilePath();
        const bool known = std::any_of(context.inputs.begin(), context.inputs.end(), [&](const InputRead &read) {
            return QFileInfo(read.path).absoluteFilePath() == absolute;
        });
        if (!known)
            context.inputs.append({input, QStringLiteral("file"), -1, -1, {}});
    }
    context.warnings = session.notes() + notes;
    // Named by the spectra it analysed.
    QString spectra;
    // Only the first input read as spectra names the report. Without one, the title names only the
    // command.
    for (const InputRead &read : qAsConst(context.inputs))
        if (spectra.isEmpty() && read.role == QLatin1String("spectra"))
            spectra = QFileInfo(read.path).fileName();
    Report report(spectra.isEmpty() ? QStringLiteral("chemtk %1").arg(command)
                                    : QStringLiteral("chemtk %1 of %2").arg(command, spectra));
    report.setContext(context);
    report.addAnalysis(QStringLiteral("Results"), result);
    // Report can be moved but not copied, so the result is returned by move. The Result it points
    // to must outlive it.
    return report;
}

// Returns an object holding member as an array of row objects, each with the spectrum's "name" and
// the listed metadata columns that exist. It returns an empty object when data is null or no
// sample is kept.
QJsonObject reportRows(const Matrix &data, const QStringList &columns, const QString &idColumn, const QString &member,
                       const QString &file, const std::function<bool(int)> &keep)
{
    if (!data)
        return {};
    constexpr int MostRows = 1000;
    const MetadataTable &table = data->metadata();
    const int id = SpectrumNames::column(table, idColumn);
    QVector<int> present;
    QStringList names;
    for (const QString &column : columns) {
        const int index = table.keys().indexOf(column);
        if (index >= 0) {
            present << index;
            names << column;
        }
    }
    QJsonArray rows;
    int kept = 0;
    for (quint64 r = 0; r < data->samples(); ++r) {
        // A null keep keeps every sample.
        if (keep && !keep(int(r)))
            continue;
        // Samples past the limit are still counted but not stored, so kept ends as the true total.
        if (++kept > MostRows)
            continue;
        QJsonObject row{{QStringLiteral("name"), SpectrumNames::of(data, r, id)}};
        for (int c = 0; c < present.size(); ++c) {
            const QVariant cell = table.cell(int(r), present.at(c));
            bool number = false;
            const double value = cell.toDouble(&number);
            // Values that convert to a number become JSON numbers unless the variant holds a
            // string. A string such as "007" therefore stays text.
            row.insert(names.at(c), number && cell.type() != QVariant::String ? QJsonValue(value)
                                                                             : QJsonValue(MetadataTable::displayText(cell)));
        }
        rows.append(row);
    }
    if (kept == 0)
        return {};
    QJsonObject out{{member, rows}};
    if (kept > MostRows)
        out.insert(member + QStringLiteral(" note"),
                   QStringLiteral("the first %1 of %2 spectra; all of them in %3").arg(MostRows).arg(kept).arg(file));
    return out;
}

// Matches the suffix regardless of case. An unknown suffix gives an empty string.
QString reportFormat(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html") || suffix == QLatin1String("htm"))
        return QStringLiteral("html");
    if (suffix == QLatin1String("pdf"))
        return QStringLiteral("pdf");
    return {};
}

} // namespace Engine
