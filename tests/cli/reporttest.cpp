// SPDX-License-Identifier: BSD-3-Clause
// chemtk's reports, as a lab hands them on: one HTML file that parses as
// XML, holds every section and every figure the analysis draws, refers to
// nothing outside itself and repeats summary.json's numbers exactly; the
// same as a PDF whose every page has something on it; and both the same
// bytes again when the cache serves the rerun.

#include "chemtkprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <charconv>
#include <memory>

namespace {

// Formats a double with std::to_chars in its shortest form that reads back to the same value. For
// example, 0.1 gives "0.1" and not "0.10000000000000001". The report check compares these strings
// against the report's data-value tokens as text, so each number must be spelled one way. A failed
// conversion gives an empty string.
QString exact(double value)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? QString::fromLatin1(buffer, int(end - buffer)) : QString();
}

// Walks the JSON depth first and appends the text of each numeric leaf to into. Strings, booleans,
// nulls and object keys add nothing, and a number that appears twice is appended twice.
void numbersOf(const QJsonValue &value, QStringList *into)
{
    if (value.isDouble())
        *into << exact(value.toDouble());
    else if (value.isArray())
        for (const QJsonValue &item : value.toArray())
            numbersOf(item, into);
    else if (value.isObject())
        for (const QJsonValue &item : value.toObject())
            numbersOf(item, into);
}

// Returns the whole file, or an empty array when it cannot be opened. A missing file therefore
// fails the callers' isEmpty checks and any byte comparison against a non-empty report.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Every slot shares one temporary folder, created in initTestCase. That folder holds the copied
// example tables and the two trained models that later rows point at by relative name.
class ReportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void htmlReports_data();
    void htmlReports();
    void pdfReport();
    void recipeReport();
    void refusals_data();
    void refusals();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Every run goes through runChemtk with the shared temporary folder as its second argument.
    ChemtkResult chemtk(const QStringList &arguments) const { return runChemtk(arguments, m_dir->path(), 600000); }
    // Held by pointer so that initTestCase can create it and check it with QVERIFY before any test
    // slot runs.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void ReportTest::initTestCase()
{
    // The models trained here, pcamodel/loadings.qvi and plsmodel/model.qvi, are what the predict
    // rows of htmlReports_data name, so this must succeed before those rows can run.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    for (const char *name : {"spectra.csv", "new_spectra.csv", "calibration.csv", "calibration_test.csv", "oils.csv"})
        QVERIFY(QFile::copy(QStringLiteral(CHEMTK_EXAMPLES "/") + name, path(name)));
    // A model for predict.
    const ChemtkResult model = chemtk({"pca", path("spectra.csv"), "--components", "3", "--out", path("pcamodel")});
    QVERIFY2(model.code == 0, qPrintable(model.err));
    const ChemtkResult pls = chemtk({"pls", path("calibration.csv"), "--y", "moisture", "--out", path("plsmodel")});
    QVERIFY2(pls.code == 0, qPrintable(pls.err));
}

void ReportTest::htmlReports_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("input");
    // An empty section means the row checks only the ids that every report has.
    QTest::addColumn<QString>("section"); // one that only this report has
    QTest::newRow("pca, flagged spectra")
        << QStringList{"pca", "spectra.csv", "--components", "3", "--where", "group!=C", "--contributions"}
        << "spectra.csv" << "contributions-1";
    QTest::newRow("predict") << QStringList{"predict", "--model", "pcamodel/loadings.qvi", "--data", "new_spectra.csv"}
                             << "new_spectra.csv" << "";
    QTest::newRow("predict with pls") << QStringList{"predict", "--model", "plsmodel/model.qvi", "--data",
                                                     "calibration_test.csv"}
                                      << "calibration_test.csv" << "tables-1";
    QTest::newRow("simca train") << QStringList{"simca", "train", "oils.csv", "--class", "oil", "--components", "2",
                                                "--preprocess", "snv"}
                                 << "oils.csv" << "";
    QTest::newRow("pls") << QStringList{"pls", "calibration.csv", "--y", "moisture", "--validate", "5", "--test",
                                        "calibration_test.csv"}
                         << "calibration.csv" << "";
    QTest::newRow("plsda train") << QStringList{"plsda", "train", "oils.csv", "--class", "oil", "--validate", "5"}
                                 << "oils.csv" << "";
}

void ReportTest::htmlReports()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, input);
    QFETCH(QString, section);
    // Turns every character outside a to z into a dash. For example, "pca, flagged spectra"
    // becomes "pca--flagged-spectra", which gives each row its own output folder and report file.
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]"), "-");
    QStringList run;
    // Only arguments ending in .csv or .qvi are made into paths inside the temporary folder,
    // "pcamodel/loadings.qvi" among them. Subcommands, options and values such as "group!=C" pass
    // through unchanged.
    for (const QString &argument : arguments)
        run << (argument.endsWith(".csv") || argument.endsWith(".qvi") ? path(argument) : argument);
    const QString out = path("out-" + name), report = path(name + ".html");
    // --plots makes the run write the PNG figures that the report's figure elements are counted
    // against below.
    const ChemtkResult made = chemtk(run + QStringList{"--out", out, "--plots", "--report", report});
    QVERIFY2(made.code == 0, qPrintable(made.err));
    const QByteArray html = contents(report);
    QVERIFY(!html.isEmpty());

    // Well-formed, and everything it refers to inside it.
    QXmlStreamReader xml(html);
    QSet<QString> ids, values;
    int figures = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("figure"))
            ++figures;
        for (const QXmlStreamAttribute &attribute : xml.attributes()) {
            if (attribute.name() == QLatin1String("id"))
                ids << attribute.value().toString();
            if (attribute.name() == QLatin1String("data-value"))
                for (const QString &number : attribute.value().toString().split(' '))
                    values << number;
            // Any href or src must be a fragment within the page or a data: URL, so the file can
            // be opened on its own with nothing beside it.
            if (attribute.name() == QLatin1String("href") || attribute.name() == QLatin1String("src"))
                QVERIFY2(attribute.value().startsWith('#') || attribute.value().startsWith(QLatin1String("data:")),
                         qPrintable(attribute.value().toString()));
        }
    }
    // The error is checked after the loop because readNext stops at the first error and atEnd then
    // turns true.
    QVERIFY2(!xml.hasError(), qPrintable(QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString())));
    for (const char *each : {"reproduce", "inputs", "analysis-1", "figures-1", "warnings"})
        QVERIFY2(ids.contains(each), each);
    if (!section.isEmpty())
        QVERIFY2(ids.contains(section), qPrintable(section));

    // Every figure the run draws, and every number of its summary.
    const QStringList pictures = QDir(out).entryList({"*.png"});
    QVERIFY(!pictures.isEmpty());
    QCOMPARE(figures, pictures.size());
    QStringList numbers;
    // Every number anywhere in summary.json must appear, spelled as exact() spells it, among the
    // report's data-value tokens.
    numbersOf(QJsonDocument::fromJson(contents(out + "/summary.json")).object(), &numbers);
    QVERIFY(!numbers.isEmpty());
    for (const QString &number : qAsConst(numbers))
        QVERIFY2(values.contains(number), qPrintable(number + " of summary.json is not in the report"));

    // The input named with its checksum; the command that reproduces it.
    const QByteArray digest = QCryptographicHash::hash(contents(path(input)), QCryptographicHash::Sha256).toHex();
    QVERIFY(html.contains(digest));
    QVERIFY(html.contains(run.first().toUtf8()));

    // Served from the cache, the same bytes.
    QVERIFY(QDir(out).removeRecursively());
    QVERIFY(QFile::remove(report));
    const ChemtkResult again = chemtk(run + QStringList{"--out", out, "--plots", "--report", report});
    QVERIFY2(again.code == 0, qPrintable(again.err));
    QVERIFY2(again.out.contains("Served from the cache"), qPrintable(again.out));
    QVERIFY(contents(report) == html);
}

// The same document as a PDF: a PDF, of several pages, none of them blank
// (each drawn by poppler and looked at for ink), and the same bytes again.
void ReportTest::pdfReport()
{
    // The PDF check needs poppler's renderer, and without it the test is skipped rather than
    // failed.
    const QString pdftoppm = QStandardPaths::findExecutable("pdftoppm");
    if (pdftoppm.isEmpty())
        QSKIP("pdftoppm (poppler-utils) is not installed");
    const QStringList run{"pls", path("calibration.csv"), "--y", "moisture", "--validate", "5", "--out", path("pdf-out"),
                          "--report", path("report.pdf")};
    const ChemtkResult made = chemtk(run);
    QVERIFY2(made.code == 0, qPrintable(made.err));
    const QByteArray pdf = contents(path("report.pdf"));
    QVERIFY(pdf.startsWith("%PDF-"));
    QProcess render;
    // Renders every page at 30 dpi into PNGs whose names start with "page" in the temporary
    // folder. The entryList below then finds them sorted by name.
    render.start(pdftoppm, {"-r", "30", "-png", path("report.pdf"), path("page")});
    QVERIFY(render.waitForFinished(120000));
    QCOMPARE(render.exitCode(), 0);
    const QStringList pages = QDir(m_dir->path()).entryList({"page*.png"}, QDir::Files, QDir::Name);
    // At least three pages are required, and the list of pages found is printed on failure.
    QVERIFY2(pages.size() >= 3, qPrintable(pages.join(' ')));
    for (const QString &page : pages) {
        const QImage image(path(page));
        QVERIFY(!image.isNull());
        int ink = 0;
        // Counts pixels darker than gray level 200, and a page passes only with more than 50 of
        // them.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 200)
                    ++ink;
        QVERIFY2(ink > 50, qPrintable(page + " is blank"));
    }
    // Unlike the HTML rows, this check only requires the second PDF to match the first byte for
    // byte.
    QVERIFY(QDir(path("pdf-out")).removeRecursively());
    QVERIFY(QFile::remove(path("report.pdf")));
    const ChemtkResult again = chemtk(run);
    QVERIFY2(again.code == 0, qPrintable(again.err));
    QVERIFY(contents(path("report.pdf")) == pdf);
}

// chemtk run: a part for each node that stands for an analysis, named as
// the recipe names it, with its figures; the recipe among the inputs; the
// same bytes from the cache.
void ReportTest::recipeReport()
{
    const QString folder = path("recipe");
    // The recipe and both tables go into a folder of their own, beside one another.
    QVERIFY(QDir().mkpath(folder));
    for (const char *name : {"recipe.json", "spectra.csv", "new_spectra.csv"})
        QVERIFY(QFile::copy(QStringLiteral(CHEMTK_EXAMPLES "/") + name, folder + "/" + name));
    const QStringList run{"run", folder + "/recipe.json", "--report", folder + "/report.html"};
    const ChemtkResult made = chemtk(run);
    QVERIFY2(made.code == 0, qPrintable(made.err));
    const QByteArray html = contents(folder + "/report.html");
    QXmlStreamReader xml(html);
    QStringList parts;
    int figures = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("figure"))
            ++figures;
        // Each h2 whose id starts with "analysis-" marks one analysis part. readElementText reads
        // the heading's text and moves past its end tag.
        if (xml.isStartElement() && xml.name() == QLatin1String("h2")
            && xml.attributes().value("id").startsWith(QLatin1String("analysis-")))
            parts << xml.readElementText();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // The parentheses keep the comma inside the list from splitting the macro's arguments. The
    // parts must be exactly pca then predict, in that order.
    QCOMPARE(parts, (QStringList{"pca", "predict"}));
    QVERIFY(figures >= 3);
    // The recipe file is named among the inputs by its SHA-256, just as a table is in htmlReports.
    QVERIFY(html.contains(QCryptographicHash::hash(contents(folder + "/recipe.json"), QCryptographicHash::Sha256).toHex()));
    // Only the report is removed, and the second run must write the same bytes again.
    QVERIFY(QFile::remove(folder + "/report.html"));
    const ChemtkResult again = chemtk(run);
    QVERIFY2(again.code == 0, qPrintable(again.err));
    QVERIFY(contents(folder + "/report.html") == html);
}

void ReportTest::refusals_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("message");
    QTest::newRow("another format") << "report.docx" << "--report writes .html or .pdf";
    // The report path is the copied input table, and it is refused for its extension, so
    // spectra.csv is never overwritten.
    QTest::newRow("a table") << "spectra.csv" << "--report writes .html or .pdf";
}

// A report that cannot be written is refused before any work, and nothing
// is left behind.
void ReportTest::refusals()
{
    QFETCH(QString, report);
    QFETCH(QString, message);
    const QString out = path("refused");
    const ChemtkResult refused =
        chemtk({"pca", path("spectra.csv"), "--components", "2", "--out", out, "--report", path(report)});
    // Exit code 2 with the message, and the absence of the --out folder, shows the run stopped
    // before any analysis.
    QCOMPARE(refused.code, 2);
    QVERIFY2(refused.err.contains(message), qPrintable(refused.err));
    QVERIFY(!QDir(out).exists());
}

QTEST_GUILESS_MAIN(ReportTest)
#include "reporttest.moc"
