// SPDX-License-Identifier: BSD-3-Clause
// chemtk's command line, the files people have, and the pictures: run as a
// person runs chemtk, on files in a temporary directory.

#include "chemtkprocess.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

using Result = ChemtkResult;

// Reads a file as UTF-8 text split on newlines and drops every empty line, so a trailing newline
// adds no entry. A file that can't be opened yields an empty list, which then fails the
// comparisons that use it.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    lines.removeAll(QString());
    return lines;
}

// Replaces the file's whole content with the given bytes. QVERIFY records a test failure if the
// file can't be opened for writing.
void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Parses the whole file as JSON and returns its top-level object. A missing file, a syntax error
// or a top-level array all give an empty object, so later value() lookups come back undefined and
// toInt() reads 0.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The text items of an SVG, which must be well-formed XML.
QStringList svgTexts(const QString &path)
{
    QFile file(path);
    // Returns a single marker entry instead of an empty list, so a failed contains() check prints
    // the reason through the joined texts.
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no file)")};
    // Walks the tokens in document order. inText stays set from a text start tag to the next text
    // end tag, so character data inside child elements of a text element is collected too. Each
    // run is trimmed and kept as its own entry, and whitespace-only runs are skipped.
    QXmlStreamReader xml(&file);
    QStringList texts;
    bool inText = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("text"))
            inText = true;
        else if (xml.isEndElement() && xml.name() == QLatin1String("text"))
            inText = false;
        else if (inText && xml.isCharacters() && !xml.text().trimmed().isEmpty())
            texts << xml.text().toString().trimmed();
    }
    // A parse error replaces everything read so far with one marker naming the error, so a badly
    // formed SVG fails every expected-text check.
    if (xml.hasError())
        return {QStringLiteral("(not XML: %1)").arg(xml.errorString())};
    return texts;
}

// How many pixels of the right-hand strip of the picture (where the legend
// and the colour bar go) are close to colour.
int pixelsNear(const QImage &image, const QColor &colour, double fromX = 0.72)
{
    // Counts pixels whose summed absolute red, green and blue differences from colour are under
    // 40, ignoring alpha. For colour (5, 217, 5), a pixel (20, 200, 10) differs by 15 + 17 + 5 =
    // 37, so it counts.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        // The strip starts at the width times fromX, truncated: with the default 0.72, a
        // 1600-pixel-wide image is scanned from x = 1152 and a 1000-pixel one from x = 720.
        for (int x = int(image.width() * fromX); x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green())
                    + std::abs(pixel.blue() - colour.blue())
                < 40)
                ++count;
        }
    }
    return count;
}

} // namespace

// QtTest calls init before each test function and again before each data row, then runs the
// function. Every row therefore starts with a new, empty temporary directory, and *_data slots
// supply the rows of the slot with the same name.
class CliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void helpForEachCommand_data();
    void helpForEachCommand();
    void versionAndMistakes();
    void readingOptions_data();
    void readingOptions();
    void whereSelectsSpectra_data();
    void whereSelectsSpectra();
    void jsonSummaries();
    void recipeErrors_data();
    void recipeErrors();
    void scorePictures();
    void otherPictures();

private:
    // Runs chemtk with the given arguments followed by --cache pointing into the temporary
    // directory, and passes another folder there as home. No run sees a cache or home left by
    // another row, while runs inside one row share both.
    Result chemtk(const QStringList &arguments) { return runChemtk(arguments + QStringList{"--cache", path("cache")}, path("home")); }
    // Builds a path inside the current temporary directory; asking for it creates nothing.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Replaced in init; QTemporaryDir removes its directory on destruction by default, so the
    // previous row's files go with it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The examples directory, fixed at build time by the CHEMTK_EXAMPLES definition. Tests read
    // from it and write only into m_dir.
    const QString m_examples = QStringLiteral(CHEMTK_EXAMPLES);
};

void CliTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Makes one row per command, each paired with an option that the test expects in that command's
// help text.
void CliTest::helpForEachCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("option"); // one of its own
    for (const char *command : {"nodes", "import", "export", "pca", "predict", "preprocess", "run", "plot"}) {
        // Static, so it is built once, on the first pass of the loop; every command listed above
        // has its entry.
        static const QMap<QString, QString> options{{"nodes", "--quiet"},         {"import", "--transpose"},
                                                    {"export", "--where"},        {"pca", "--color-by"},
                                                    {"predict", "--model"},       {"preprocess", "--chain"},
                                                    {"run", "--allow-outside"},   {"plot", "--dpi"}};
        QTest::newRow(command) << command << options.value(command);
    }
}

void CliTest::helpForEachCommand()
{
    QFETCH(QString, command);
    QFETCH(QString, option);
    const Result result = chemtk({command, "--help"});
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.startsWith("Usage: chemtk " + command), qPrintable(result.out));
    QVERIFY(result.out.contains(option));
    QVERIFY(result.out.contains("--cache DIR"));
    // Every line of help must fit in 80 columns, and the offending line is printed on failure.
    for (const QString &line : result.out.split('\n'))
        QVERIFY2(line.size() <= 80, qPrintable(line));
}

void CliTest::versionAndMistakes()
{
    const Result version = chemtk({"--version"});
    QCOMPARE(version.code, 0);
    QVERIFY2(QRegularExpression("^chemtk \\d+\\.\\d+ \\(toolkit 201902\\.00\\)\\n$").match(version.out).hasMatch(),
             qPrintable(version.out));

    // A mistake shows the usage of the command at fault, not all of them.
    const Result unknown = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("o"), "--fast"});
    // Exit code 2 marks a mistake in the command line, while problems found in the data exit 1, as
    // in readingOptions and whereSelectsSpectra.
    QCOMPARE(unknown.code, 2);
    QVERIFY2(unknown.err.startsWith("chemtk: Unknown option 'fast'."), qPrintable(unknown.err));
    QVERIFY(unknown.err.contains("Usage: chemtk pca INPUT --out DIR [options]"));
    // Only the usage of pca is printed, so the name of another command must not appear.
    QVERIFY(!unknown.err.contains("predict"));

    // An option of another command.
    const Result foreign = chemtk({"plot", m_examples + "/spectra.csv", "--out", path("p.png"), "--limits", "none"});
    QCOMPARE(foreign.code, 2);
    QVERIFY(foreign.err.contains("Unknown option 'limits'"));
    QVERIFY(foreign.err.contains("Usage: chemtk plot"));

    // a.csv need not exist because the extra argument is refused first. The check on o shows that
    // nothing was written.
    const Result extra = chemtk({"pca", "a.csv", "b.csv", "--out", path("o")});
    QCOMPARE(extra.code, 2);
    QVERIFY2(extra.err.contains("unexpected argument \"b.csv\""), qPrintable(extra.err));
    QVERIFY(!QFileInfo::exists(path("o")));
}

// Each row holds the CSV bytes, extra export options and the expected exit code. It also holds
// either the exported lines or, when the code is not 0, a stderr fragment as the first element,
// plus a note that stderr must contain on success.
void CliTest::readingOptions_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("exported"); // or the message on stderr, first
    QTest::addColumn<QString>("note");         // on stderr, also when exit 0

    const QByteArray gappy = "name,900 nm,902 nm,904 nm\na,1,2,3\nb,1,NA,3\nc,1,2,3\nd,,?,3\n";
    QTest::newRow("missing: an error by default")
        << gappy << QStringList() << 1
        << QStringList{"3 missing intensities (empty, NA, NaN or ?): line 3, column 3; line 5, column 2; line 5, column 3"}
        << QString();
    // Dropping spectra removes b and d, the rows with any gap. Dropping wavelengths removes 900
    // and 902 nm, the columns with any gap, and leaves only 904.
    QTest::newRow("missing: drop the spectra")
        << gappy << QStringList{"--missing", "drop-spectra"} << 0
        << QStringList{"name,900 nm,902 nm,904 nm", "a,1,2,3", "c,1,2,3"}
        << "g.csv: 2 spectra with missing intensities left out (lines 3, 5)";
    QTest::newRow("missing: drop the wavelengths")
        << gappy << QStringList{"--missing", "drop-wavelengths"} << 0
        << QStringList{"name,904 nm", "a,3", "b,3", "c,3", "d,3"}
        << "g.csv: 2 wavelengths with missing intensities left out (900, 902)";
    // An unknown mode is a command-line mistake and exits 2, unlike the missing-data error of the
    // first row, which exits 1.
    QTest::newRow("missing: an unknown mode") << gappy << QStringList{"--missing", "zero"} << 2
                                              << QStringList{"--missing takes error, drop-spectra or drop-wavelengths"}
                                              << QString();
    // Rows become spectra and columns become wavelengths, and the X before each wavelength is gone
    // from the exported header.
    QTest::newRow("transposed") << QByteArray("wavelength,s1,s2\nX900,1,2\nX902,3,4\n") << QStringList{"--transpose"}
                                << 0 << QStringList{"name,900,902", "s1,1,3", "s2,2,4"} << QString();
    // Here the header 2021 sits among the wavelength columns; with --meta naming it, the column
    // keeps its text value x and is exported as it came in.
    QTest::newRow("a year as metadata") << QByteArray("name,2021,900\na,x,1\n") << QStringList{"--meta", "2021"} << 0
                                        << QStringList{"name,2021,900", "a,x,1"} << QString();
    // Byte 0xFC on its own is not valid UTF-8. readLines decodes the output as UTF-8, so matching
    // the expected ü shows that the export wrote UTF-8.
    QTest::newRow("Latin-1") << QByteArray("name,900\nM\xFCller,1\n") << QStringList() << 0
                             << QStringList{"name,900", QStringLiteral("M\u00FCller,1")}
                             << "g.csv: it is not UTF-8, so its text was read as Latin-1";
}

void CliTest::readingOptions()
{
    QFETCH(QByteArray, csv);
    QFETCH(QStringList, options);
    QFETCH(int, code);
    QFETCH(QStringList, exported);
    QFETCH(QString, note);
    writeText(path("g.csv"), csv);
    const Result result = chemtk(QStringList{"export", path("g.csv"), path("out.csv")} + options);
    QCOMPARE(result.code, code);
    // For failing rows, only the first element of exported is used, as a stderr fragment, and no
    // output file may exist.
    if (code != 0) {
        QVERIFY2(result.err.contains(exported.first()), qPrintable(result.err));
        QVERIFY(!QFileInfo::exists(path("out.csv")));
        return;
    }
    QCOMPARE(readLines(path("out.csv")), exported);
    if (!note.isEmpty())
        QVERIFY2(result.err.contains(note), qPrintable(result.err));
    // A second run is served from the imported copy and says it again.
    const Result again = chemtk(QStringList{"export", path("g.csv"), path("again.csv")} + options);
    QCOMPARE(again.code, 0);
    QCOMPARE(again.err, result.err);
}

// spectra is the count expected to remain, or -1 when the condition must be refused with message.
void CliTest::whereSelectsSpectra_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int>("spectra"); // -1: refused
    QTest::addColumn<QString>("message");
    QTest::newRow("text equality") << "group=A" << 100 << QString();
    QTest::newRow("inequality") << "group != A" << 200 << QString();
    QTest::newRow("number") << "rank>=250" << 51 << QString();
    QTest::newRow("number below") << "rank<10" << 9 << QString();
    QTest::newRow("unknown column") << "grp=A" << -1 << "--where \"grp=A\": there is no metadata column \"grp\"";
    QTest::newRow("nothing left") << "group=Z" << -1 << "--where \"group=Z\" leaves no spectrum";
    QTest::newRow("no operator") << "group" << -1 << "a condition is COLUMN=VALUE";
}

void CliTest::whereSelectsSpectra()
{
    QFETCH(QString, condition);
    QFETCH(int, spectra);
    QFETCH(QString, message);
    // The sample with a numeric column: its line number.
    QStringList lines = readLines(m_examples + "/spectra.csv");
    // Prepends a rank column holding each line's number, so the first spectrum has rank 1. With
    // the 300 spectra of the example, rank>=250 keeps ranks 250 to 300, which is 51 spectra, and
    // rank<10 keeps 9.
    lines[0] = "rank," + lines[0];
    for (int i = 1; i < lines.size(); ++i)
        lines[i] = QString::number(i) + "," + lines[i];
    writeText(path("ranked.csv"), lines.join('\n').toUtf8() + "\n");
    const Result result = chemtk({"pca", path("ranked.csv"), "--out", path("pca"), "--where", condition, "--quiet",
                                  "--components", "2"});
    // A refused condition exits 1 and leaves no output directory behind.
    if (spectra < 0) {
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY(!QFileInfo::exists(path("pca")));
        return;
    }
    QCOMPARE(result.code, 0);
    // scored.csv has a header line plus one line per selected spectrum, and summary.json must
    // report the same count.
    QCOMPARE(readLines(path("pca/scored.csv")).size(), spectra + 1);
    QCOMPARE(readJson(path("pca/summary.json")).value("spectra").toInt(), spectra);
}

void CliTest::jsonSummaries()
{
    const Result pca = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--components", "3", "--json",
                               path("pca.json")});
    QCOMPARE(pca.code, 0);
    const QJsonObject summary = readJson(path("pca.json"));
    // The file written by --json must be identical to the summary.json inside the output
    // directory.
    QCOMPARE(summary, readJson(path("pca/summary.json")));
    const QJsonArray components = summary.value("components").toArray();
    // The summary lists all 150 components of the example data even though --components is 3; the
    // 3 appears under limits instead.
    QCOMPARE(components.size(), 150);
    const QJsonObject first = components.at(0).toObject();
    // QJsonObject keeps its keys sorted, so keys() is alphabetical whatever order they were
    // written in. The next check needs the printed table to show variance_percent right-aligned in
    // 11 characters with 3 decimals, so 12.5 would appear as five spaces then 12.500.
    QCOMPARE(first.keys(), (QStringList{"component", "cumulative_percent", "eigenvalue", "variance_percent"}));
    // The same numbers as the printed table.
    QVERIFY2(pca.out.contains(QStringLiteral("%1").arg(first.value("variance_percent").toDouble(), 11, 'f', 3)),
             qPrintable(pca.out));
    QCOMPARE(summary.value("spectra").toInt(), 300);
    // The key must hold JSON null; a missing key would give an undefined value and fail isNull().
    QVERIFY(summary.value("preprocessing").isNull());
    const QJsonObject limits = summary.value("limits").toObject();
    QCOMPARE(limits.value("components").toInt(), 3);
    QCOMPARE(limits.value("levels").toArray().size(), 2);

    // Reads the loadings.qvi written by the pca run above, so it must come after that run.
    const Result predict = chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data",
                                   m_examples + "/new_spectra.csv", "--out", path("predict"), "--components", "3",
                                   "--json", path("predict.json")});
    QCOMPARE(predict.code, 0);
    const QJsonObject predicted = readJson(path("predict.json"));
    QCOMPARE(predicted.value("spectra").toInt(), 60);
    // The prediction summary carries no components list, but it has its own limits object.
    QVERIFY(!predicted.contains("components"));
    QVERIFY(predicted.value("limits").isObject());
}

void CliTest::recipeErrors_data()
{
    QTest::addColumn<QByteArray>("recipe");
    QTest::addColumn<QString>("message");
    // Opens the recipe object with two named inputs and ends in a comma; each row appends the rest
    // and the closing brace.
    const QByteArray head = R"({"input": {"a": "spectra.csv", "b": "new_spectra.csv"}, )";
    QTest::newRow("unknown key at the top") << QByteArray(R"({"inputs": {}})") << "unknown key \"inputs\" (known there: input, nodes, connections, output, graphicsNodes, viewers)";
    QTest::newRow("unknown key in a node")
        << head + R"("nodes": [{"name": "p", "type": "PCANode", "confg": {}}], "output": {"p.outputData": "x.csv"}})"
        << "unknown key \"confg\" in nodes[0]";
    QTest::newRow("unknown parameter")
        << head + R"("nodes": [{"name": "p", "type": "PCANode", "config": {"pcs": 3}}], "output": {"p.outputData": "x.csv"}})"
        << "nodes[0].config.pcs: PCANode has no parameter \"pcs\" (it has: components, computed, robust)";
    QTest::newRow("value out of range")
        << head + R"("nodes": [{"name": "p", "type": "PCANode", "config": {"components": 500}}], "output": {"p.outputData": "x.csv"}})"
        << "nodes[0].config.components: 500 is not a whole number from 1 to 100";
    QTest::newRow("not one of the choices")
        << head + R"("nodes": [{"name": "l", "type": "PCALimitsNode", "config": {"method": "bootstrap"}}], "output": {"l.outputData": "x.csv"}})"
        << "nodes[0].config.method: \"bootstrap\" is not one of classic, data-driven, robust";
    QTest::newRow("output of another kind")
        << head + R"("nodes": [{"name": "p", "type": "PCANode"}], "output": {"p.outputData": "x.xlsx"}})"
        << "output.p.outputData: \"x.xlsx\" is neither a .csv nor a .qvi file";
    QTest::newRow("a place without its y")
        << head + R"("nodes": [], "output": {"a": "x.csv"}, "graphicsNodes": [{"name": "a", "x": 40}]})"
        << "graphicsNodes[0].y is a place on the canvas, a number from -1000000 to 1000000";
    QTest::newRow("places that are no list")
        << head + R"("nodes": [], "output": {"a": "x.csv"}, "graphicsNodes": {"a": [40, 40]}})"
        << "\"graphicsNodes\" is a list of the nodes' places";
    QTest::newRow("syntax error") << QByteArray("{\n  \"input\": {\"a\": \"spectra.csv\"},\n  \"nodes\": [}\n")
                                  << "recipe.json line 3, column 1";
    // The JSON is well formed, and the failure comes from the node pr. The message traces its
    // connections and the files behind its inputs.
    QTest::newRow("mismatch between nodes")
        << head + R"("nodes": [{"name": "pca", "type": "PCANode"}, {"name": "pr", "type": "PCAPredictNode"}],
                     "connections": [{"source": "a", "sink": "pca.input"}, {"source": "pca.outputData", "sink": "pr.inputModel"},
                                     {"source": "b", "sink": "pr.inputData"}],
                     "output": {"pr.output": "x.csv"}})"
        << "node \"pr\" (PCAPredictNode) failed; it takes pr.inputModel from pca.outputData, pr.inputData from b; "
           "its data comes from b = new_spectra.csv, a = spectra.csv";
    QTest::newRow("an input nothing feeds")
        << head + R"("nodes": [{"name": "diag", "type": "PCADiagnosticsNode"}],
                     "connections": [{"source": "b", "sink": "diag.inputData"}], "output": {"diag.output": "x.csv"}})"
        << "diag.inputModel is not connected";
    QTest::newRow("a chain this version does not know")
        << head + R"("nodes": [{"name": "p", "type": "PreprocessNode", "config": {"chain": "snv,wavelet:4"}}],
                     "connections": [{"source": "a", "sink": "p.input"}], "output": {"p.outputData": "x.csv"}})"
        << "nodes[0].config.chain: \"wavelet:4\" is not a preprocessing step this version knows";
}

void CliTest::recipeErrors()
{
    QFETCH(QByteArray, recipe);
    QFETCH(QString, message);
    // The recipe names spectra.csv and new_spectra.csv without a directory, so copies are placed
    // beside recipe.json in the temporary directory.
    QFile::copy(m_examples + "/spectra.csv", path("spectra.csv"));
    QFile::copy(m_examples + "/new_spectra.csv", path("new_spectra.csv"));
    writeText(path("recipe.json"), recipe);
    const Result result = chemtk({"run", path("recipe.json")});
    // Every recipe error exits 1 and writes none of the x.csv outputs.
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("x.csv")));
}

void CliTest::scorePictures()
{
    // Coloured by a text column: a legend with the groups' colours.
    const Result result = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--plots", "--color-by",
                                  "group", "--size", "800x500", "--dpi", "192", "--quiet"});
    QCOMPARE(result.code, 0);
    const QImage scores(path("pca/scores.png"));
    // --size asks for 800x500 and --dpi 192 is twice 96, and the check expects the pixel size
    // doubled to 1600x1000.
    QCOMPARE(scores.size(), QSize(1600, 1000));
    // Calm colours for ordinary classes (red and orange are kept for trouble).
    QVERIFY(pixelsNear(scores, QColor(5, 217, 5)) > 50);   // group B's dot in the legend
    QVERIFY(pixelsNear(scores, QColor(138, 43, 226)) > 50); // group C's
    // The SVG written beside the PNG carries the texts of the same picture: title, legend heading,
    // each group with its count, and the axis label.
    const QStringList texts = svgTexts(path("pca/scores.svg"));
    for (const char *expected : {"Scores of spectra.csv", "group", "A (100)", "B (100)", "C (100)", "PC1 (60.2 %)"})
        QVERIFY2(texts.contains(expected), qPrintable(texts.join(" | ")));

    // Coloured by a number: a colour bar (the ramp's yellow end), no legend.
    QStringList lines = readLines(m_examples + "/spectra.csv");
    lines[0] = "octane," + lines[0];
    for (int i = 1; i < lines.size(); ++i)
        lines[i] = QString::number(80 + i % 17) + "," + lines[i];
    writeText(path("octane.csv"), lines.join('\n').toUtf8() + "\n");
    QCOMPARE(chemtk({"pca", path("octane.csv"), "--out", path("octane"), "--plots", "--color-by", "octane", "--pcs",
                     "1,3", "--label", "sample", "--quiet"})
                 .code,
             0);
    const QImage ramp(path("octane/scores.png"));
    // Without --size or --dpi, the PNG is 1000x620 pixels.
    QCOMPARE(ramp.size(), QSize(1000, 620));
    QVERIFY(pixelsNear(ramp, QColor(0xfd, 0xe7, 0x25)) > 20);
    const QStringList rampTexts = svgTexts(path("octane/scores.svg"));
    // Round numbers beside the ramp, within the values (80 to 96).
    QVERIFY2(rampTexts.contains("octane") && rampTexts.contains("85") && rampTexts.contains("95"),
             qPrintable(rampTexts.join(" | ")));
    // --pcs 1,3 puts the third component on the second axis, hence its label.
    QVERIFY(rampTexts.contains("PC3 (5.4 %)"));
    // --label: the spectra's names beside their points (those that fit).
    QVERIFY(std::any_of(rampTexts.begin(), rampTexts.end(), [](const QString &t) { return t.startsWith("spectra-"); }));

    // predict draws the new spectra over the model's.
    QCOMPARE(chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data", m_examples + "/new_spectra.csv", "--out",
                     path("predict"), "--plots", "--quiet"})
                 .code,
             0);
    // Reuses pca/loadings.qvi from the first run of this function. The legend names both sets, the
    // new one with its count of 60.
    const QStringList predicted = svgTexts(path("predict/scores.svg"));
    QVERIFY2(predicted.contains("training spectra") && predicted.contains("new spectra (60)"),
             qPrintable(predicted.join(" | ")));
    // Besides the scores, predict with --plots writes influence.png, which must load as an image.
    QVERIFY(!QImage(path("predict/influence.png")).isNull());

    // 700 is past the 150 components of the example model, and the run fails with exit 1, not the
    // usage code 2.
    const Result wrongPcs = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("x"), "--plots", "--pcs", "1,700"});
    QCOMPARE(wrongPcs.code, 1);
    QVERIFY2(wrongPcs.err.contains("--pcs 1,700: the model has 150 components"), qPrintable(wrongPcs.err));
    const Result wrongColumn = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("y"), "--plots", "--color-by", "grp"});
    QCOMPARE(wrongColumn.code, 1);
    QVERIFY2(wrongColumn.err.contains("--color-by \"grp\": there is no metadata column of that name (there are: sample, group"),
             qPrintable(wrongColumn.err));
    // The failed run leaves no picture behind.
    QVERIFY(!QFileInfo::exists(path("y/scores.png")));
}

void CliTest::otherPictures()
{
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--plots", "--quiet"}).code, 0);
    const QStringList scree = svgTexts(path("pca/scree.svg"));
    // The scree plot shows 30 components, and the remaining 150 - 30 = 120 are summed in one note.
    for (const char *expected : {"each component", "cumulative", "100", "30",
                                 "120 more components (0.03 % of the variance together) are not shown"})
        QVERIFY2(scree.contains(expected), qPrintable(scree.join(" | ")));
    // Percentages can't be negative, so a -5 label would mean the scale runs below zero.
    QVERIFY(!scree.contains("-5"));
    const QStringList loadings = svgTexts(path("pca/loadings.svg"));
    QVERIFY2(loadings.contains("PC1 (60.2 %)") && loadings.contains("PC5 (0.0 %)") && loadings.contains("Wavelength"),
             qPrintable(loadings.join(" | ")));

    // A few spectra get a legend of their names; with a unit in the
    // headers, the axis says it.
    QStringList lines = readLines(m_examples + "/new_spectra.csv").mid(0, 6);
    // Keeps the header plus the first five spectra. Columns from index 2 on get " nm", while the
    // first two, the metadata columns, are left as they are.
    QStringList header = lines[0].split(',');
    for (int i = 2; i < header.size(); ++i)
        header[i] += " nm";
    lines[0] = header.join(',');
    writeText(path("five.csv"), lines.join('\n').toUtf8() + "\n");
    // plot writes an SVG beside the PNG with the same base name, which svgTexts reads next.
    const Result few = chemtk({"plot", path("five.csv"), "--out", path("five.png")});
    QCOMPARE(few.code, 0);
    const QStringList fewTexts = svgTexts(path("five.svg"));
    // lines[1].section(',', 0, 0) is the first field of the first spectrum, its name, which must
    // appear in the legend.
    QVERIFY2(fewTexts.contains("Wavelength (nm)") && fewTexts.contains(lines[1].section(',', 0, 0)),
             qPrintable(fewTexts.join(" | ")));
    QVERIFY(pixelsNear(QImage(path("five.png")), QColor(255, 0, 0)) > 10);
    // Many spectra: no legend unless coloured.
    QCOMPARE(chemtk({"plot", m_examples + "/new_spectra.csv", "--out", path("many.png")}).code, 0);
    const QStringList many = svgTexts(path("many.svg"));
    QVERIFY(!many.join(' ').contains("spectra-0"));
    // The example's 60 spectra are more than the 50 drawn, and the picture says so.
    QVERIFY(many.contains("the first 50 of 60 spectra"));
    QCOMPARE(chemtk({"plot", m_examples + "/new_spectra.csv", "--out", path("groups.png"), "--color-by", "group"}).code, 0);
    // Colouring by group brings a legend back, headed by the column name.
    QVERIFY(svgTexts(path("groups.svg")).contains("group"));
}

// Runs the tests under a QCoreApplication without a GUI application; reading QImage files and
// checking pixels needs no more.
QTEST_GUILESS_MAIN(CliTest)
#include "clitest.moc"
