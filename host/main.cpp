// SPDX-License-Identifier: BSD-3-Clause
// chemtk: runs the chemometrics toolkit from a terminal, on the user's files,
// the way a desktop host would: through the plug-in and its node interfaces.

#include "analyses.h"
#include "commandline.h"
#include "csv.h"
#include "csvreader.h"
#include "diagnosticsreport.h"
#include "interrupt.h"
#include "modelfile.h"
#include "outputmanifest.h"
#include "recipe.h"
#include "plots.h"
#include "session.h"
#include "stagedoutputs.h"

#include "data/calibrationmatch.h"
#include "data/metadatadocument.h"
#include "data/scopedmapping.h"
#include "classification/simcamodel.h"
#include "diagnostics/varianceshares.h"
#include "regression/plsmodel.h"
#include "plugin/toolkit.h"
#include "preprocessing/preprocessingchain.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace {

// The process exit statuses: Usage for a rejected command line, Declined when a session ends as
// Declined, Failure for bad input or a failed run. An interruption is not listed here: it returns
// 128 plus the signal number, from interruptedCode() or from main's handler.
enum ExitCode { Ok = 0, Failure = 1, Usage = 2, Declined = 3 };

// The largest recipe taken: its file, and its nodes with its inputs.

int interruptedCode()
{
    // Interrupt::received() gives the signal that stopped the run, or 0. With 0 the code still
    // counts as an interrupt by SIGINT, so an interrupted session exits with 130 on POSIX systems
    // (SIGINT is 2), as the manual text promises.
    const int signal = Interrupt::received();
    return 128 + (signal ? signal : SIGINT);
}

using CommandLine::Arguments;
using CommandLine::UsageError;

// Builds the CSV reading options from the command line. Every file a command reads goes through it
// (the main input, a --test file, a model file), so all of them are parsed with the same metadata
// headers, orientation and missing-value rule.
Csv::ReadOptions readOptions(const Arguments &args)
{
    Csv::ReadOptions options;
    // The metadata column names given on the command line; the reader uses them to tell metadata
    // columns from intensity columns.
    options.metadataHeaders = args.metaColumns;
    options.transpose = args.flags.contains("transpose");
    // Without --missing, the reader's default handling of missing values is kept. "error" is
    // accepted and leaves that default in place; any other word than the three named ones is a
    // usage error, raised before any file is opened.
    if (args.values.contains("missing")) {
        const QString mode = args.value("missing");
        if (mode == QLatin1String("drop-spectra"))
            options.missing = Csv::ReadOptions::DropSpectra;
        else if (mode == QLatin1String("drop-wavelengths"))
            options.missing = Csv::ReadOptions::DropWavelengths;
        else if (mode != QLatin1String("error"))
            throw UsageError("--missing takes error, drop-spectra or drop-wavelengths");
    }
    // The same --missing drop-spectra also lets withResponses() drop spectra whose response values
    // are missing, so one option covers both intensities and responses.
    return options;
}

// The spectra of the input at path, those that meet --where when it is given.
Matrix openInput(const Arguments &args, const QString &path, const QString &cacheDirectory)
{
    // The whole file is opened first; the --where conditions then narrow it, each one taking the
    // result of the one before it.
    const Matrix dataset = Csv::openInput(path, cacheDirectory, readOptions(args));
    // Every condition must hold: each selects from what the ones before left.
    Matrix selected = dataset;
    // With no --where conditions the loop does not run and the opened dataset is returned as it
    // is. With several, order does not change the result, since each keeps only rows that meet its
    // own condition.
    for (const QString &condition : args.conditions)
        selected = Csv::selectRows(selected, condition, path, cacheDirectory);
    return selected;
}

// The options that every session command shares: the cache folder, --yes, --quiet and the memory
// budget. Each command calls this itself, and some call it more than once, because it only reads
// the parsed arguments.
CommonOptions commonOptions(const Arguments &args)
{
    CommonOptions options;
    options.cacheDirectory = args.value("cache");
    options.yes = args.flags.contains("yes");
    options.quiet = args.flags.contains("quiet");
    // --memory is parsed by MemoryBudget::parse: a size such as "2G" or "1.5G" becomes bytes. A
    // text it cannot read gives no value and so a usage error. Without --memory the budget keeps
    // the value CommonOptions starts with.
    if (args.values.contains("memory")) {
        const std::optional<quint64> bytes = MemoryBudget::parse(args.value("memory"));
        if (!bytes)
            throw UsageError("--memory takes a size such as 2G, 512M or 1.5G");
        options.memoryBudget = *bytes;
    }
    return options;
}

// Turns how a session ended into the exit status. Finished is 0 and Declined is 3; Interrupted
// takes the signal into account through interruptedCode(). Failed, and any outcome not named in
// the switch, falls through to Failure.
int outcomeCode(Session::Outcome outcome)
{
    switch (outcome) {
    case Session::Finished:
        return Ok;
    case Session::Declined:
        return Declined;
    case Session::Interrupted:
        return interruptedCode();
    case Session::Failed:
        break;
    }
    return Failure;
}


// Writes target (through writer, given the staged file and the name to show)
// unless the manifest says it holds what source describes already. A
// dataset's ".qvi" goes with its ".qvd".
void writeOutput(StagedOutputs &outputs, OutputManifest &manifest, const QString &target, const QByteArray &source,
                 const std::function<void(const QString &, const QString &)> &writer)
{
    // A target ending in ".qvi" is a dataset whose data lives in a second file, named by
    // DataFile::dataFileNameFor. The write is skipped only when the manifest finds both files
    // current for this source; if either is stale, both are written again.
    const bool dataset = target.endsWith(QLatin1String(".qvi"));
    const QString data = dataset ? DataFile::dataFileNameFor(target) : QString();
    if (manifest.isCurrent(target, source) && (!dataset || manifest.isCurrent(data, source)))
        return;
    // The writer receives the staged path to write into and the final target as the name to show
    // to the user. The manifest records the target only after the writer returns, so a writer that
    // throws leaves no record claiming the file is current.
    const QString file = outputs.stage(target);
    writer(file, target);
    manifest.record(target, file, source);
    // The staged data file's name is derived from the staged file in the same way the target's
    // data file is derived from the target, so the manifest maps each final name to what was
    // really written.
    if (dataset)
        manifest.record(data, DataFile::dataFileNameFor(file), source);
}

// Prints one line to stdout unless --quiet was given. Errors do not go through here: they are
// written to stderr.
void say(const CommonOptions &options, const QString &text)
{
    if (!options.quiet)
        std::printf("%s\n", qPrintable(text));
}

// Lists every node type that the loaded plug-in offers. For each one a node is created, because
// the ports and parameters are read from a live node's port groups and not from the factory
// information.
int nodesCommand(const Arguments &args)
{
    Session session(commonOptions(args));
    session.loadPlugin();
    for (const libsgraph::FactoryInfo &info : session.factories()) {
        std::printf("%s  \"%s\"  %s\n", qPrintable(info.typeName), qPrintable(info.title), qPrintable(info.description));
        libsgraph::Node *node = session.createNode(info.typeName, info.title);
        for (const libsgraph::PortGroup &group : node->portGroups()) {
            for (const QString &port : group.inputs) {
                // The port name used as the key into inputInfo drops the first character and stops
                // before '('. For example, "Xdata(matrix)" gives "data". Without a '(', mid() is
                // passed a negative length and so returns everything after the first character.
                const QString name = port.mid(1, port.indexOf('(') - 1);
                const QVariantMap about = group.inputInfo.value(name).toMap();
                std::printf("    input  %-22s %s: %s\n", qPrintable(port.mid(1)), qPrintable(about.value("name").toString()),
                            qPrintable(about.value("description").toString()));
            }
            for (const QString &port : group.outputs) {
                const QString name = port.mid(1, port.indexOf('(') - 1);
                const QVariantMap about = group.outputInfo.value(name).toMap();
                std::printf("    output %-22s %s: %s\n", qPrintable(port.mid(1)), qPrintable(about.value("name").toString()),
                            qPrintable(about.value("description").toString()));
            }
            // Parameters without a name are skipped. A parameter with "min" prints its range as
            // min to max; otherwise, one with "choices" prints them comma-separated; a parameter
            // with neither gets no range text.
            for (const QVariantMap &property : group.properties) {
                if (property.value("name").toString().isEmpty())
                    continue;
                QString range;
                if (property.contains("min"))
                    range = QStringLiteral(" (%1 to %2)").arg(property.value("min").toString(), property.value("max").toString());
                else if (property.contains("choices"))
                    range = QStringLiteral(" (%1)").arg(property.value("choices").toStringList().join(QStringLiteral(", ")));
                std::printf("    parameter %s \"%s\" = %s%s\n", qPrintable(property.value("name").toString()),
                            qPrintable(property.value("title").toString()), qPrintable(property.value("value").toString()),
                            qPrintable(range));
            }
        }
    }
    return Ok;
}

// Each row of loadings is one component, with its eigenvalue in the metadata.
// VarianceShares::table turns the eigenvalues into the percentage table that is printed; shown
// limits how many rows it gives.
void printComponents(const Matrix &loadings, int shown)
{
    std::vector<double> eigenvalues;
    for (quint64 c = 0; c < loadings->samples(); ++c)
        eigenvalues.push_back(loadings->metadataValue(int(c), "eigenvalue").toDouble());
    std::fputs(qPrintable(VarianceShares::table(eigenvalues, shown, QStringLiteral("loadings.csv"))), stdout);
}

// The analysis runs on data without variance, or whose variance overflows,
// and gives components that mean nothing; results of that are not written.
void requireVariance(const Matrix &loadings, const QString &inputPath)
{
    // Two checks over every component's eigenvalue. A non-finite eigenvalue, or a non-zero
    // eigenvalue whose variance share is not finite, means the float arithmetic overflowed. A
    // variance that is not finite next to an eigenvalue of exactly 0 is tolerated, since that
    // share is 0/0.
    bool allZero = true;
    for (quint64 c = 0; c < loadings->samples(); ++c) {
        const double eigenvalue = loadings->metadataValue(int(c), "eigenvalue").toDouble();
        const double variance = loadings->metadataValue(int(c), "variance").toDouble();
        if (!std::isfinite(eigenvalue) || (eigenvalue != 0 && !std::isfinite(variance)))
            throw InputError(QStringLiteral("%1: its values are too large for single precision: the variance "
                                            "overflows (scale the data down)")
                                 .arg(inputPath)
                                 .toStdString());
        // allZero stays true only while every eigenvalue seen is exactly 0. With no components at
        // all the loop never runs, allZero stays true, and the input is also reported as having no
        // variance.
        allZero = allZero && eigenvalue == 0;
    }
    if (allZero)
        throw InputError(QStringLiteral("%1: the data has no variance: every spectrum is the same, so there are "
                                        "no components to find")
                             .arg(inputPath)
                             .toStdString());
}

// The limits options: --confidence and --limits.
struct LimitsOptions
{
    // The default levels as text, in the form the --confidence option takes; parseLevels checks
    // them like a user's value. The first level is the one that flags spectra.
    QString confidence = QStringLiteral("0.95, 0.99");
    QString method = QStringLiteral("classic");
};

// Checks both limit options before any work is done. The default confidence text is parsed too, so
// a level list that parses to nothing is always a usage error. "none" is accepted apart from
// methodFromName, because it means fitting no limits at all.
LimitsOptions limitsOptions(const Arguments &args)
{
    LimitsOptions options;
    if (args.values.contains("confidence"))
        options.confidence = args.value("confidence");
    if (PcaDiagnostics::parseLevels(options.confidence).isEmpty())
        throw UsageError("--confidence takes levels between 0 and 1, such as 0.95,0.99");
    if (args.values.contains("limits"))
        options.method = args.value("limits");
    if (options.method != QLatin1String("none") && !PcaDiagnostics::methodFromName(options.method))
        throw UsageError("--limits takes classic, data-driven or none");
    return options;
}

// Writes summary.json into dir (and to --json FILE when given).
void writeSummaries(const Arguments &args, StagedOutputs &outputs, OutputManifest &manifest, const QDir &dir,
                    const QJsonObject &summary, const QVector<Matrix> &from)
{
    // The JSON text itself is part of the manifest source, so summary.json is rewritten whenever
    // any value in it changes, even if the input matrices are the same. Both targets use the same
    // text and the same source.
    const QByteArray text = QJsonDocument(summary).toJson();
    auto writeTo = [&](const QString &target) {
        writeOutput(outputs, manifest, target, OutputManifest::sourceOf(from, QString::fromUtf8(text)),
                    [&](const QString &file, const QString &shown) {
                        OutputFile json(file, shown);
                        json.write(text);
                        json.close();
                    });
    };
    writeTo(dir.filePath("summary.json"));
    // --json FILE is made absolute so that the manifest and the staging see one path, whatever the
    // working folder is.
    if (args.values.contains("json"))
        writeTo(QFileInfo(args.value("json")).absoluteFilePath());
}

// --size and --dpi.
Plots::Style pictureStyle(const Arguments &args)
{
    // Starts from the default picture style and applies --size and --dpi. The limit on pixels
    // below runs even without either option, so it also guards the combination of one given value
    // with the other's default.
    Plots::Style style;
    if (args.values.contains("size")) {
        static const QRegularExpression pattern(QStringLiteral("^(\\d+)[xX](\\d+)$"));
        const QRegularExpressionMatch match = pattern.match(args.value("size"));
        // The captures are read before hasMatch is tested. A text that does not match gives empty
        // captures and width and height of 0, but the hasMatch test below rejects it first either
        // way. "1200x800" passes; "100x100" fails the 200x150 minimum.
        const int width = match.captured(1).toInt(), height = match.captured(2).toInt();
        if (!match.hasMatch() || width < 200 || height < 150 || width > 10000 || height > 10000)
            throw UsageError("--size takes WIDTHxHEIGHT in points, from 200x150 to 10000x10000, e.g. 1200x800");
        style.size = QSize(width, height);
    }
    if (args.values.contains("dpi")) {
        bool ok = false;
        style.dpi = args.value("dpi").toDouble(&ok);
        if (!ok || style.dpi < 24 || style.dpi > 1200)
            throw UsageError("--dpi takes a resolution from 24 to 1200, e.g. 300");
    }
    // Size is in points at 96 per inch, so the pixel size is points × dpi / 96. Example: 1200
    // points at 300 dpi gives 3750 pixels and passes; 10000 points at 300 dpi gives 31250 and is
    // refused.
    if (style.size.width() * style.dpi / 96 > 20000 || style.size.height() * style.dpi / 96 > 20000)
        throw UsageError("--size and --dpi together make a picture wider or taller than 20000 pixels");
    return style;
}

// --color-by and --label, and the colours a model keeps for its classes.
Plots::Marking marking(const Arguments &args, const QVariantMap &classColours = {})
{
    // The --color-by column, the --label column and the model's class colours. The plot code
    // decides what an empty column name means.
    return {args.value("color-by"), args.value("label"), classColours};
}

// --color-by and --label draw nothing without --plots: said, not ignored.
void notePictureOptions(const Arguments &args)
{
    // Only warns, on stderr, and only for the options that were given; the command runs on. --pcs
    // is checked here as well, since it too only shapes the score picture.
    if (args.flags.contains("plots"))
        return;
    for (const char *name : {"color-by", "label", "pcs"}) {
        if (args.values.contains(QLatin1String(name)))
            std::fprintf(stderr, "chemtk: --%s is used by the pictures, which only --plots draws; no picture is drawn\n",
                         name);
    }
}

// --id COLUMN: the column that names the spectra, checked against dataset.
void chooseIdColumn(const Arguments &args, const Matrix &dataset, const QString &path)
{
    // An empty --id goes through unchecked, and setIdColumn("") then leaves spectrum names to the
    // default rule. The column is set before any diagnostics are printed or summarised, because
    // DiagnosticsReport reads it from then on.
    const QString column = args.value("id");
    if (!column.isEmpty() && !dataset->metadata().hasColumn(column))
        throw InputError(QStringLiteral("%1: --id \"%2\": there is no metadata column of that name (there are: %3)")
                             .arg(path, column, dataset->metadata().keys().join(QStringLiteral(", ")))
                             .toStdString());
    DiagnosticsReport::setIdColumn(column);
}

// --pcs I,J: two different components from 1 upward. Any computed pair can
// be drawn, whatever --components says: that is the model's size, and the
// picture must not change the diagnostics.
QPair<int, int> pcsOption(const Arguments &args)
{
    // Without --pcs the score plot shows components 1 and 2. "1,3" gives {1,3}. "3,3", "0,2", "1"
    // and "1,2,3" are refused, since exactly two different numbers from 1 upward are needed.
    if (!args.values.contains("pcs"))
        return {1, 2};
    const QStringList parts = args.value("pcs").split(QLatin1Char(','));
    bool okX = false, okY = false;
    const int x = parts.value(0).trimmed().toInt(&okX), y = parts.value(1).trimmed().toInt(&okY);
    if (parts.size() != 2 || !okX || !okY || x < 1 || y < 1 || x == y)
        throw UsageError("--pcs takes two different components, e.g. 1,3");
    return {x, y};
}

// The pair of --pcs among the model's components.
void requireComponents(QPair<int, int> pcs, const Matrix &loadings, const QString &path)
{
    // Only the larger of the two numbers needs checking against the number of loadings rows.
    // Example: --pcs 2,7 on a model with 5 components fails with "the model has 5 components".
    const int largest = std::max(pcs.first, pcs.second);
    if (quint64(largest) > loadings->samples())
        throw InputError(QStringLiteral("%1: --pcs %2,%3: the model has %4 components")
                             .arg(path)
                             .arg(pcs.first)
                             .arg(pcs.second)
                             .arg(loadings->samples())
                             .toStdString());
}

// How a picture is made, for the output manifest: the options that shape it.
QString pictureOptions(const Arguments &args)
{
    // Every picture-shaping option is named, whether it was given or not, so the text changes when
    // any one of them is added, changed or dropped. The manifest then counts the pictures as stale
    // and draws them again.
    QStringList parts;
    for (const char *name : {"size", "dpi", "color-by", "label", "pcs"})
        parts << QStringLiteral("%1=%2").arg(QLatin1String(name), args.value(QLatin1String(name)));
    return parts.join(QLatin1Char(';'));
}

// The title of the influence picture: T² and Q, or the acceptance plot of
// the data-driven limits.
QString influenceTitle(const PcaDiagnostics::Limits &limits, const QString &inputName)
{
    // Data-driven limits are shown as an acceptance plot; classic limits as T² against Q. The
    // method stored in the limits chooses the title.
    return limits.method == PcaDiagnostics::Method::DataDriven
               ? QStringLiteral("Acceptance plot of %1").arg(inputName)
               : QStringLiteral("T2 and Q of %1").arg(inputName);
}

// The SVG that goes with a PNG.
QString svgFor(const QString &png)
{
    // completeBaseName drops only the last suffix: "out/scores.png" gives "out/scores.svg", and
    // "a.b.png" gives "a.b.svg". The SVG stays in the PNG's folder.
    const QFileInfo info(png);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".svg"));
}

// Writes target (a .png) and the .svg beside it from one picture, made only
// when one of them is due.
void writePicture(StagedOutputs &outputs, OutputManifest &manifest, const QString &target, const QByteArray &source,
                  const Plots::Style &style, const std::function<Plots::Picture()> &make)
{
    // The picture is drawn at most once: the first writer that is due calls make(), and the second
    // reuses the result. When the manifest finds both files current, make() is never called, so an
    // unchanged run draws nothing.
    std::optional<Plots::Picture> picture;
    auto get = [&]() -> const Plots::Picture & {
        if (!picture)
            picture = make();
        return *picture;
    };
    // The PNG and the SVG are checked against the manifest on their own, with the same source, so
    // one that was deleted by hand is written again even when its twin is current.
    writeOutput(outputs, manifest, target, source, [&](const QString &file, const QString &shown) {
        get().writePng(file, shown, style);
    });
    writeOutput(outputs, manifest, svgFor(target), source, [&](const QString &file, const QString &shown) {
        get().writeSvg(file, shown, style);
    });
}

// The chain of the option name, refused before any work when it names a
// step this version does not know or cannot read.
QString chainOption(const Arguments &args, const QString &name)
{
    // args.required raises the error when the option is missing. Parsing is done only to reject an
    // unknown or unreadable step as a usage error with the option's name in front. The text, not
    // the parsed chain, is returned, because the Preprocess node takes it as its "chain"
    // parameter.
    const QString text = args.required(name);
    try {
        PreprocessingChain::parse(text);
    } catch (const std::invalid_argument &e) {
        throw UsageError(QStringLiteral("--%1: %2").arg(name, QString::fromUtf8(e.what())));
    }
    return text;
}

// A Preprocess node with chain between source's output and the returned
// node's "outputData".
libsgraph::Node *addPreprocess(Session &session, InputNode *source, const QString &chain)
{
    // The chain is set as a parameter before the ports are connected, so the node already has its
    // chain when the input is wired to it. The caller catches "outputData" on the returned node.
    libsgraph::Node *preprocess = session.createNode("PreprocessNode", "Preprocess");
    preprocess->valueChanged("chain", chain);
    session.connectPorts(source, "outputData", preprocess, "input");
    return preprocess;
}

// Declared here because pcaCommand aligns a --test file with it, and its definition comes after
// pcaCommand.
Matrix alignedWithModel(const Matrix &data, const QString &dataPath, const std::vector<float> &axis,
                        const QString &modelPath, const QString &cacheDirectory, const CommonOptions &options);

// --contributions [flagged|all]: which spectra's contributions are written
// (empty: none).
QString contributionsOption(const Arguments &args)
{
    // An empty result means no contributions are computed or written. The parser gives the value,
    // and only "flagged" and "all" are accepted.
    if (!args.values.contains("contributions"))
        return QString();
    const QString mode = args.value("contributions");
    if (mode != QLatin1String("flagged") && mode != QLatin1String("all"))
        throw UsageError("--contributions takes flagged (the default) or all");
    return mode;
}

// --validate K, --folds, --test FILE and --max-components N.
struct ValidationOptions
{
    // The number of cross-validation folds; 0 when --validate was not given.
    int folds = 0; // 0: no cross-validation
    // How the folds are dealt: venetian, contiguous or random. Only "random" uses the seed.
    QString split = QStringLiteral("venetian");
    int seed = 0;
    QString test;
    // The most components tried by validation and by --limits-for when --max-components is not
    // given.
    int maxComponents = 20;

    // Validation is asked for by --validate, by --test, or by both. kind() names which of the
    // three, in the words the analysis plan takes.
    bool asked() const { return folds > 0 || !test.isEmpty(); }
    QString kind() const
    {
        return folds > 0 && !test.isEmpty() ? QStringLiteral("both")
                                            : (folds > 0 ? QStringLiteral("cross-validation") : QStringLiteral("test set"));
    }
};

ValidationOptions validationOptions(const Arguments &args)
{
    ValidationOptions options;
    // The fold count must be a whole number from 2 to 1000000. Whether there are enough spectra
    // for it is checked later, once the input is read.
    if (args.values.contains("validate")) {
        bool ok = false;
        options.folds = args.value("validate").toInt(&ok);
        if (!ok || options.folds < 2 || options.folds > 1000000)
            throw UsageError("--validate takes the number of folds, from 2 to 1000000, e.g. 10");
    }
    if (args.values.contains("folds")) {
        // --folds only makes sense with --validate, which has been parsed just before, so folds is
        // already known here.
        if (options.folds == 0)
            throw UsageError("--folds says how --validate splits the spectra; give --validate K too");
        static const QRegularExpression random(QStringLiteral("^random:(\\d{1,10})$"));
        const QString text = args.value("folds");
        const QRegularExpressionMatch match = random.match(text);
        // Up to ten digits pass the pattern, which is more than an int holds, so the seed is read
        // as a 64-bit number and then limited. "random:42" gives seed 42; "random:9999999999"
        // matches the pattern but is refused by the bound.
        const qint64 seed = match.hasMatch() ? match.captured(1).toLongLong() : -1;
        if (text == QLatin1String("venetian") || text == QLatin1String("contiguous")) {
            options.split = text;
        } else if (match.hasMatch() && seed <= 2147483647) {
            options.split = QStringLiteral("random");
            options.seed = int(seed);
        } else {
            throw UsageError("--folds takes venetian, contiguous or random:SEED (SEED a whole number from 0 to "
                             "2147483647)");
        }
    }
    // test must be set before the --max-components check below, because asked() reads it. Moving
    // this line down would refuse --max-components together with --test alone.
    options.test = args.value("test");
    if (args.values.contains("max-components")) {
        if (!options.asked() && !args.values.contains("limits-for"))
            throw UsageError("--max-components goes with --validate, --test or --limits-for");
        bool ok = false;
        options.maxComponents = args.value("max-components").toInt(&ok);
        // 1 to 100 components. The analysis may still try fewer when the spectra allow fewer.
        if (!ok || options.maxComponents < 1 || options.maxComponents > 100)
            throw UsageError("--max-components takes a whole number from 1 to 100");
    }
    return options;
}

const QStringList &contributionFiles()
{
    // The files that --contributions can produce; the pictures only with --plots. They are checked
    // before a run and removed when a run does not write them.
    static const QStringList files{QStringLiteral("contributions.csv"), QStringLiteral("contributions.png"),
                                   QStringLiteral("contributions.svg")};
    return files;
}

const QStringList &validationFiles()
{
    // The files of --validate or --test, listed together so that they are checked and made stale
    // as a group.
    static const QStringList files{QStringLiteral("validation.csv"), QStringLiteral("validation.png"),
                                   QStringLiteral("validation.svg")};
    return files;
}

// An earlier run's files that this run does not write: they would describe
// other data beside these results.
void removeStale(StagedOutputs &outputs, OutputManifest &manifest, const QDir &dir, const QStringList &names)
{
    // Each file is both scheduled for removal at commit and forgotten by the manifest. Without
    // forget, a later run could find the old record and take the deleted file as current, and so
    // not write it.
    for (const QString &name : names) {
        outputs.removeAtCommit(dir.filePath(name));
        manifest.forget(dir.filePath(name));
    }
}

// contributions.csv and, with --plots, contributions.png and .svg of the
// flagged spectra among them. contributions holds two rows per spectrum of
// judged: every spectrum (mode "all") or the flagged ones.
void writeContributions(StagedOutputs &outputs, OutputManifest &manifest, const QDir &dir, const Matrix &contributions,
                        const Matrix &judged, const QString &mode, const PcaDiagnostics::Limits &limits,
                        bool newSpectra, bool plots, const Plots::Style &style, const QString &title,
                        const QString &unit, const QString &how, const CommonOptions &options)
{
    // contributions.csv is written whenever contributions were computed; only the pictures depend
    // on --plots and on flags. It is exported with the intensities flag set, unlike scored.csv
    // without --with-spectra.
    writeOutput(outputs, manifest, dir.filePath("contributions.csv"),
                OutputManifest::sourceOf({contributions}, QStringLiteral("contributions.csv")),
                [&](const QString &file, const QString &shown) { Csv::exportFile(contributions, file, shown, true); });
    // A spectrum counts as flagged when its "flag" text is not empty and is not "regular". In mode
    // "all", every spectrum's name is passed on; otherwise only the flagged ones'.
    const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
    QStringList names;
    int flagged = 0;
    for (quint64 r = 0; r < judged->samples(); ++r) {
        const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
        const bool isFlagged = !flag.isEmpty() && flag != QLatin1String("regular");
        flagged += isFlagged;
        if (isFlagged || mode == QLatin1String("all"))
            names << DiagnosticsReport::spectrumName(judged, r);
    }
    const QStringList pictures{QStringLiteral("contributions.png"), QStringLiteral("contributions.svg")};
    // With no flagged spectrum there is nothing to draw: old pictures are removed so that they
    // cannot sit beside new numbers. The message is printed only when pictures were asked for.
    if (plots && flagged > 0) {
        writePicture(outputs, manifest, dir.filePath("contributions.png"),
                     OutputManifest::sourceOf({contributions, judged}, how + title), style, [&] {
                         return Plots::contributions(contributions, names, limits, newSpectra, title, unit, style);
                     });
    } else {
        removeStale(outputs, manifest, dir, pictures);
        if (plots)
            say(options, QStringLiteral("No spectrum is flagged: contributions.png is not drawn."));
    }
}

// The validation's table (validation.csv) and, with --plots, its picture.
void writeValidation(StagedOutputs &outputs, OutputManifest &manifest, const QDir &dir, const Matrix &validation,
                     bool plots, const Plots::Style &style, const QString &title, const QString &how)
{
    // validation.csv is written without the intensities. The picture's source includes the title
    // and the picture options, so a new input name or style draws it again.
    writeOutput(outputs, manifest, dir.filePath("validation.csv"),
                OutputManifest::sourceOf({validation}, QStringLiteral("validation.csv")),
                [&](const QString &file, const QString &shown) { Csv::exportFile(validation, file, shown); });
    if (plots)
        writePicture(outputs, manifest, dir.filePath("validation.png"),
                     OutputManifest::sourceOf({validation}, how + title), style,
                     [&] { return Plots::validation(validation, title, style); });
    else
        removeStale(outputs, manifest, dir, {QStringLiteral("validation.png"), QStringLiteral("validation.svg")});
}

// The pca command. Every option is parsed and checked before the plug-in is loaded or any file is
// read, so a usage error costs no computation. After that: read and check the inputs, build and
// run the analysis graph, write the results through the manifest, commit, and then report.
int pcaCommand(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    const QString out = args.required("out");
    const int components = args.components();
    const LimitsOptions limitsOptions = ::limitsOptions(args);
    const bool preprocessed = args.values.contains("preprocess");
    const QString chain = preprocessed ? chainOption(args, "preprocess") : QString();
    const CommonOptions options = commonOptions(args);
    const bool plots = args.flags.contains("plots");
    const Plots::Style style = pictureStyle(args);
    const QPair<int, int> pcs = pcsOption(args);
    const QString contributionsMode = contributionsOption(args);
    const ValidationOptions validation = validationOptions(args);
    // With "--limits none" no limits are fitted, and so contributions and --limits-for are
    // refused.
    const bool withLimits = limitsOptions.method != QLatin1String("none");
    if (!contributionsMode.isEmpty() && !withLimits)
        throw UsageError("--contributions are read against the limits: leave out --limits none");
    // "all" is the only value --limits-for takes. The check comes before limitsForAll so that any
    // other word is refused and not read as a request.
    if (args.values.contains("limits-for") && args.value("limits-for") != QLatin1String("all"))
        throw UsageError("--limits-for takes all");
    const bool limitsForAll = args.values.contains("limits-for");
    if (limitsForAll && !withLimits)
        throw UsageError("--limits-for all fits limits for every number of components: leave out --limits none");
    const QDir dir(out);
    StagedOutputs outputs;
    // The input files are registered with the staged outputs, and every path this run may write is
    // checked, before the session starts.
    outputs.addInput(args.positional.at(0));
    if (!validation.test.isEmpty())
        outputs.addInput(validation.test);
    // Every name this run may write, given its options: the four base results, the pictures with
    // --plots, and the contributions and validation files as asked. Files outside this list are
    // left alone.
    QStringList written{"loadings.csv", "scored.csv", "loadings.qvi", "summary.json"};
    if (plots)
        written += Plots::pcaFiles();
    if (!contributionsMode.isEmpty())
        written += plots ? contributionFiles() : QStringList{"contributions.csv"};
    if (validation.asked())
        written += plots ? validationFiles() : QStringList{"validation.csv"};
    for (const QString &name : qAsConst(written))
        outputs.check(dir.filePath(name));
    if (args.values.contains("json"))
        outputs.check(args.value("json"));

    notePictureOptions(args);
    Session session(options);
    session.loadPlugin();
    const QString inputPath = args.positional.at(0);
    const Matrix input = openInput(args, inputPath, session.cacheDirectory());
    chooseIdColumn(args, input, inputPath);
    // Each fold needs at least one spectrum. Example: --validate 10 on 8 spectra (after --where)
    // is refused before the analysis runs.
    if (validation.folds > 0 && quint64(validation.folds) > input->samples())
        throw InputError(QStringLiteral("%1: --validate %2: %2 folds need at least %2 spectra, it has %3")
                             .arg(inputPath)
                             .arg(validation.folds)
                             .arg(input->samples())
                             .toStdString());
    Matrix testData;
    if (!validation.test.isEmpty()) {
        // The whole test file: --where chooses the training spectra.
        testData = Csv::openInput(validation.test, session.cacheDirectory(), readOptions(args));
        if (testData->samples() == 0)
            throw InputError(QStringLiteral("%1: no spectra in it").arg(validation.test).toStdString());
        // The test file must have the same number of wavelengths as the training spectra.
        // alignedWithModel then puts its columns into the training order, or refuses wavelengths
        // that differ.
        if (testData->wavelengths() != input->wavelengths())
            throw InputError(QStringLiteral("%1: %2 wavelengths, but the training spectra %3 have %4")
                                 .arg(validation.test)
                                 .arg(testData->wavelengths())
                                 .arg(inputPath)
                                 .arg(input->wavelengths())
                                 .toStdString());
        // Without a calibration on the training input the axis stays empty, and alignedWithModel
        // returns the test data unchanged: only the count was checked.
        std::vector<float> axis;
        if (input->calibration())
            axis.assign(input->calibration(), input->calibration() + input->wavelengths());
        testData = alignedWithModel(testData, validation.test, axis, inputPath, session.cacheDirectory(), options);
    }
    // The size of the input is passed before the graph is built, so that a large input can be
    // answered (or declined) before any computation starts.
    session.answerLargeInputs(input->samples(), input->wavelengths());

    Analyses::PcaOptions plan;
    plan.components = components;
    plan.chain = chain;
    plan.confidence = limitsOptions.confidence;
    plan.method = limitsOptions.method;
    // Contributions are asked for only when limits are fitted. The usage check above already
    // refuses the other case; the condition repeats that rule for the plan.
    plan.contributions = withLimits ? contributionsMode : QString();
    if (validation.asked()) {
        plan.validation = validation.kind();
        // With --test alone no fold count was given; 10 is then passed, with kind "test set"
        // telling the analysis which validation to run.
        plan.folds = validation.folds > 0 ? validation.folds : 10;
        plan.split = validation.split;
        plan.seed = validation.seed;
        plan.maxComponents = validation.maxComponents;
    }
    const Analyses::Applied graph = Analyses::apply(Analyses::pca(plan), session);
    // The input node named "input" receives the selected spectra. The "test" node gets the aligned
    // test spectra only when a test file was given.
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("input"), input}};
    if (testData)
        inputs.append({graph.input("test"), testData});
    // The catchers for the graph's outputs. contributions, validation and chain are null when the
    // plan has no such output, which is why they are tested for null below before use.
    OutputCatcher *loadings = graph.output("loadings"), *scored = graph.output("scored");
    OutputCatcher *model = graph.output("model"), *judged = graph.output("judged");
    OutputCatcher *fittedChain = graph.output("chain"), *contributed = graph.output("contributions");
    OutputCatcher *validated = graph.output("validation");
    // The outcome is turned into a code here, but it is not returned until the loadings have been
    // checked for variance.
    const int code = outcomeCode(session.run(inputs));
    // Data without variance, or whose variance overflows, fails what follows
    // the analysis; the cause is what the user needs to hear.
    if (loadings->received)
        requireVariance(loadings->value, args.positional.at(0));
    // Interrupted, declined and failed runs return here, after the variance check above and before
    // anything is written.
    if (code != Ok)
        return code;
    if (!loadings->received || !scored->received)
        throw std::runtime_error("Calculate PCA published no results");
    if (!model->received || !judged->received)
        throw std::runtime_error("PCA Limits published no results");
    if (contributed && !contributed->received)
        throw std::runtime_error("PCA Contributions published no results");
    if (validated && !validated->received)
        throw std::runtime_error("PCA Validation published no results");
    // The limits are read back from the model's header, so the pictures, the summary and the
    // report show what the model will carry into predict. No value is expected with --limits none.
    const std::optional<PcaDiagnostics::Limits> fitted =
        PcaDiagnostics::Limits::fromVariant(model->value->header().value("diagnostics"));
    const QVariantMap classColours = Plots::classColours(scored->value);
    // loadings.qvi depends on the model, on the scores (class colours and training scores) and on
    // the fitted chain when there is one; all of them go into its manifest source.
    QVector<Matrix> modelParts{model->value, scored->value};
    if (fittedChain) {
        if (!fittedChain->received)
            throw std::runtime_error("Preprocess published no results");
        modelParts.append(fittedChain->value);
    }

    OutputManifest manifest(dir.absolutePath());
    const bool withSpectra = args.flags.contains("with-spectra");
    // The manifest source is the matrices plus the file name and how. For example, scored.csv with
    // --with-spectra gets "+spectra", so switching the flag rewrites the file even when the data
    // is unchanged.
    auto write = [&](const char *name, const QVector<Matrix> &from, const QString &how,
                     const std::function<void(const QString &, const QString &)> &writer) {
        writeOutput(outputs, manifest, dir.filePath(QString::fromLatin1(name)),
                    OutputManifest::sourceOf(from, QString::fromLatin1(name) + how), writer);
    };
    write("loadings.csv", {loadings->value}, QString(), [&](const QString &file, const QString &shown) {
        Csv::exportFile(loadings->value, file, shown);
    });
    write("scored.csv", {judged->value}, withSpectra ? "+spectra" : "", [&](const QString &file, const QString &shown) {
        Csv::exportFile(judged->value, file, shown, withSpectra);
    });
    // The model file combines the limits model, the training scores and the fitted chain. An empty
    // Matrix stands for no chain.
    write("loadings.qvi", modelParts, QString(), [&](const QString &file, const QString &shown) {
        ModelFile::write(model->value, scored->value, fittedChain ? fittedChain->value : Matrix(), file, shown);
    });
    if (plots) {
        // The number of components is part of every picture's source, because the limits, and so
        // the influence picture and the score plot's ellipse, depend on it.
        const QString how = QStringLiteral("components=%1;%2").arg(components).arg(pictureOptions(args));
        const QString inputName = QFileInfo(inputPath).fileName();
        auto picture = [&](const char *name, const QVector<Matrix> &from, const std::function<Plots::Picture()> &make) {
            writePicture(outputs, manifest, dir.filePath(QString::fromLatin1(name)),
                         OutputManifest::sourceOf(from, QString::fromLatin1(name) + how + inputName), style, make);
        };
        // --pcs is checked against the computed loadings, which hold every component computed, not
        // only the --components written.
        requireComponents(pcs, loadings->value, args.positional.at(0));
        picture("scores.png", {scored->value, model->value}, [&] {
            return Plots::scores(scored->value, loadings->value, QStringLiteral("Scores of %1").arg(inputName), pcs,
                                 marking(args, classColours), style, fitted ? &*fitted : nullptr);
        });
        picture("loadings.png", {loadings->value}, [&] {
            // At most five loadings are drawn, however many components the model has.
            return Plots::loadings(loadings->value, std::min(components, 5),
                                   QStringLiteral("Loadings of %1").arg(inputName), Plots::unitOf(input), style);
        });
        picture("scree.png", {loadings->value}, [&] {
            return Plots::scree(loadings->value, QStringLiteral("Explained variance, %1").arg(inputName), style,
                                fitted ? fitted->components : 0);
        });
        // The influence picture needs limits. Without them, influence pictures from an earlier run
        // are removed so that they cannot sit beside these results.
        if (fitted) {
            picture("influence.png", {judged->value, model->value}, [&] {
                return Plots::influence(judged->value, *fitted, false,
                                        influenceTitle(*fitted, inputName) + QStringLiteral(" (%1 components)").arg(fitted->components),
                                        style);
            });
        } else {
            for (const char *name : {"influence.png", "influence.svg"}) {
                outputs.removeAtCommit(dir.filePath(QString::fromLatin1(name)));
                manifest.forget(dir.filePath(QString::fromLatin1(name)));
            }
        }
    } else {
        // An earlier run's pictures would show other data beside these results.
        for (const QString &name : Plots::pcaFiles()) {
            outputs.removeAtCommit(dir.filePath(name));
            manifest.forget(dir.filePath(name));
        }
    }
    // The input name and the picture options are needed again outside the --plots branch, for the
    // contributions and validation files.
    const QString inputName = QFileInfo(inputPath).fileName();
    const QString pictureHow = QStringLiteral("components=%1;%2").arg(components).arg(pictureOptions(args));
    // Contributions are written only when they were computed and limits exist to read them
    // against; otherwise earlier contributions files are removed.
    if (contributed && fitted)
        writeContributions(outputs, manifest, dir, contributed->value, judged->value, contributionsMode, *fitted, false,
                           plots, style, QStringLiteral("Contributions of the flagged spectra of %1").arg(inputName),
                           Plots::unitOf(input), pictureHow, options);
    else
        removeStale(outputs, manifest, dir, contributionFiles());
    if (validated)
        writeValidation(outputs, manifest, dir, validated->value, plots, style,
                        QStringLiteral("How many components: %1").arg(inputName), pictureHow);
    else
        removeStale(outputs, manifest, dir, validationFiles());
    // The summary records the preprocessing chain as text, or as JSON null when there was none, so
    // a reader can always find the key.
    QJsonObject summary = DiagnosticsReport::summary(loadings->value, judged->value, fitted, false);
    summary.insert("preprocessing", preprocessed ? QJsonValue(chain) : QJsonValue());
    QVector<Matrix> summarised{loadings->value, judged->value, model->value};
    if (validated) {
        summary.insert("validation", DiagnosticsReport::validationSummary(validated->value));
        summarised.append(validated->value);
    }
    // The per-A limits need fitted limits. The largest A is --max-components, 20 by default.
    if (limitsForAll && fitted)
        summary.insert("limits_by_components",
                       DiagnosticsReport::limitsByComponents(judged->value, loadings->value, *fitted,
                                                             validation.maxComponents));
    writeSummaries(args, outputs, manifest, dir, summary, summarised);
    // The manifest is staged into the outputs before the commit, so the new results and the
    // manifest that describes them are put in place together.
    manifest.stage(outputs);
    outputs.commit();
    // The report comes after the commit, so what it prints matches files that are already in
    // place.
    if (!options.quiet) {
        if (preprocessed)
            std::printf("Preprocessed with %s; loadings.qvi carries the fitted chain for predict.\n", qPrintable(chain));
        // At least ten components are shown, more when --components is larger, so the variance
        // table is never shorter than the model.
        printComponents(loadings->value, std::max(components, 10));
        if (fitted)
            DiagnosticsReport::print(judged->value, *fitted, false);
        if (validated)
            DiagnosticsReport::printValidation(validated->value);
        if (session.servedFromCache())
            std::printf("Served from the cache (%s).\n", qPrintable(session.cacheDirectory()));
        std::printf("Results in %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    }
    return Ok;
}

// data with its wavelengths in the order of the model's axis (the wavelengths
// the model starts from); InputError when they are other wavelengths.
Matrix alignedWithModel(const Matrix &data, const QString &dataPath, const std::vector<float> &axis,
                        const QString &modelPath, const QString &cacheDirectory, const CommonOptions &options)
{
    // Only the first count wavelengths of data are compared. Every caller first checks that data
    // has exactly as many wavelengths as the axis.
    const quint64 count = axis.size();
    const float *modelAxis = axis.data();
    const float *dataAxis = data->calibration();
    // Without an axis, or without a calibration on either side, there is nothing to compare, and
    // data is taken as it is.
    if (count == 0 || !modelAxis || !dataAxis)
        return data;
    const CalibrationMatch match = CalibrationMatch::compare(modelAxis, count, dataAxis, count);
    if (match.kind == CalibrationMatch::Same)
        return data;
    // The same wavelengths in another order are put into the model's order using match.order.
    // Other wavelengths are an error naming the first differing column, 1-based: firstDifference 3
    // is reported as column 4.
    if (match.kind == CalibrationMatch::Reordered) {
        say(options, QStringLiteral("%1: its wavelength columns are put in the order of the model's.").arg(dataPath));
        return Csv::reordered(data, match.order, cacheDirectory);
    }
    const quint64 column = match.firstDifference;
    throw InputError(QStringLiteral("%1: its wavelengths are not those of the model %2: the model's wavelength %3 "
                                    "(column %4) is not among them (its column %4 is %5)")
                         .arg(dataPath, modelPath)
                         .arg(double(modelAxis[column]))
                         .arg(column + 1)
                         .arg(double(dataAxis[column]))
                         .toStdString());
}

// What predict reads of a model besides its records: the "mean" of each
// component it projects, and its wavelength axis, all finite numbers.
void requireSoundModel(const Matrix &model, const QString &modelPath, quint64 components)
{
    // Only the components that will be projected are checked: the first min(components, model
    // rows). A mean stored as text is refused even when it reads as a number, so "1.5" in quotes
    // counts as damage.
    const int meanColumn = model->metadata().keys().indexOf(QStringLiteral("mean"));
    for (quint64 c = 0; c < std::min(components, model->samples()); ++c) {
        const QVariant mean = model->metadata().cell(int(c), meanColumn);
        bool ok = false;
        const double value = mean.toDouble(&ok);
        if (!ok || !std::isfinite(value) || mean.type() == QVariant::String)
            throw InputError(QStringLiteral("%1: the \"mean\" of its component %2 is not a number (\"%3\"); the "
                                            "model is damaged")
                                 .arg(modelPath)
                                 .arg(c + 1)
                                 .arg(MetadataTable::displayText(mean))
                                 .toStdString());
    }
    const float *axis = model->calibration();
    // The axis is checked only when the model has a calibration. Each value must be finite, and
    // the message names it by its 1-based position.
    for (quint64 i = 0; axis && i < model->wavelengths(); ++i) {
        if (!std::isfinite(axis[i]))
            throw InputError(QStringLiteral("%1: its wavelength %2 is not a number; the model is damaged")
                                 .arg(modelPath)
                                 .arg(i + 1)
                                 .toStdString());
    }
}

// Declared here because plsPredict, defined before them, uses both functions.
std::optional<PreprocessingChain> modelChain(const Matrix &model, const QString &modelPath);
Matrix onModelAxis(const Matrix &data, const QString &dataPath, const Matrix &model, const QString &modelPath,
                   const std::optional<PreprocessingChain> &chain, const QString &cacheDirectory,
                   const CommonOptions &options);

// --y: the response columns.
QStringList responsesOption(const Arguments &args)
{
    // Empty parts are dropped and names are trimmed: "octane, moisture" gives ["octane",
    // "moisture"]. removeDuplicates returns how many were removed, so "a,a" is refused.
    QStringList names;
    for (const QString &part : args.required("y").split(QLatin1Char(','), Qt::SkipEmptyParts))
        names << part.trimmed();
    if (names.isEmpty() || names.removeDuplicates() > 0)
        throw UsageError("--y takes the response columns, each once, e.g. octane or moisture,protein");
    return names;
}

// The response columns of a dataset, each a number in every spectrum: the
// rows that are not are named (or, with --missing drop-spectra, left out
// and said).
Matrix withResponses(const Arguments &args, const Matrix &dataset, const QString &path, const QStringList &responses,
                     const CommonOptions &options, const QString &cacheDirectory)
{
    // Every response column must exist before any row is read. The first missing one is reported
    // together with the list of columns there are.
    const MetadataTable &table = dataset->metadata();
    std::vector<quint64> kept;
    QStringList badRows;
    int bad = 0;
    for (const QString &name : responses) {
        if (!table.hasColumn(name))
            throw InputError(QStringLiteral("%1: there is no column \"%2\" (there are: %3)")
                                 .arg(path, name, table.keys().join(QStringLiteral(", ")))
                                 .toStdString());
    }
    // bad counts bad cells, not rows: a row missing two responses counts twice. Only the first
    // five are named, as 1-based row and column, e.g. "4 (octane)".
    for (quint64 r = 0; r < dataset->samples(); ++r) {
        bool good = true;
        for (const QString &name : responses) {
            bool ok = false;
            const double value = table.cell(int(r), table.keys().indexOf(name)).toDouble(&ok);
            if (!ok || !std::isfinite(value)) {
                good = false;
                if (++bad <= 5)
                    badRows << QStringLiteral("%1 (%2)").arg(r + 1).arg(name);
            }
        }
        if (good)
            kept.push_back(r);
    }
    // A response that is constant across the rows kept cannot be calibrated. The check is skipped
    // when no row is kept; that case is reported below.
    for (const QString &name : responses) {
        const int column = table.keys().indexOf(name);
        bool varies = false;
        // When no row is kept, index 0 is used only to have some cell to read; the loop over kept
        // then does not run.
        const QVariant first = table.cell(int(kept.empty() ? 0 : kept.front()), column);
        for (quint64 r : kept)
            varies = varies || table.cell(int(r), column).toDouble() != first.toDouble();
        if (!kept.empty() && !varies)
            throw InputError(QStringLiteral("%1: column \"%2\" has the same value in every spectrum: there is nothing "
                                            "to calibrate")
                                 .arg(path, name)
                                 .toStdString());
    }
    if (bad == 0)
        return dataset;
    // Bad response values stop the run unless --missing drop-spectra was given. The same option is
    // read by readOptions for missing intensities.
    if (args.value("missing") != QLatin1String("drop-spectra"))
        throw InputError(QStringLiteral("%1: %2 response values are missing or not numbers, in rows %3%4 (leave those "
                                        "spectra out with --missing drop-spectra)")
                             .arg(path)
                             .arg(bad)
                             .arg(badRows.join(QStringLiteral(", ")))
                             .arg(bad > 5 ? QStringLiteral(", ...") : QString())
                             .toStdString());
    if (kept.empty())
        throw InputError(QStringLiteral("%1: no spectrum has every response").arg(path).toStdString());
    say(options, QStringLiteral("%1: %2 spectra without every response are left out.")
                     .arg(path)
                     .arg(dataset->samples() - kept.size()));
    // The description passed to keepRows names the responses, so datasets kept for different --y
    // columns are told apart.
    return Csv::keepRows(dataset, kept, QStringLiteral("with responses ") + responses.join(QLatin1Char(',')),
                         cacheDirectory);
}

// coefficients.csv: per number of components and response the
// coefficients over the (treated) wavelengths, then the VIP of the model.
QByteArray coefficientsCsv(const Matrix &model, const Pls::Model &pls)
{
    // The header row is kind, components, response, then the wavelengths written with 9
    // significant digits; coefficients and VIP are written with 17.
    QByteArray text = "kind,components,response";
    const quint64 d = model->wavelengths();
    for (quint64 j = 0; j < d; ++j)
        text += ',' + QByteArray::number(double(model->calibration()[j]), 'g', 9);
    text += '\n';
    const QVariantList bySize = model->header().value("pls").toMap().value("coefficients_by_components").toList();
    // One row per number of components and response, a = 0 giving 1 component. Example: 2
    // responses and coefficients for 3 sizes give 6 rows, then one VIP row.
    for (int a = 0; a < bySize.size(); ++a) {
        const QVariantList rows = bySize.at(a).toList();
        // k is bounded by both the model's responses and the stored rows, so a record shorter than
        // the response list writes fewer rows instead of reading past its end.
        for (int k = 0; k < pls.responseCount() && k < rows.size(); ++k) {
            text += "coefficient," + QByteArray::number(a + 1) + ',' + pls.responses.at(k).toUtf8();
            for (const QVariant &value : rows.at(k).toList())
                text += ',' + QByteArray::number(value.toDouble(), 'g', 17);
            text += '\n';
        }
    }
    // The VIP row belongs to the model's own size. Its response field is left empty, which the
    // doubled comma writes.
    text += "vip," + QByteArray::number(pls.components) + ',';
    for (quint64 j = 0; j < d; ++j)
        text += ',' + QByteArray::number(pls.vip[j], 'g', 17);
    text += '\n';
    return text;
}

const QStringList &plsPictureFiles()
{
    // Every picture pls can write, PNG and SVG. The whole list is checked with --plots and removed
    // without it.
    static const QStringList files{"predicted.png", "predicted.svg", "rmse.png", "rmse.svg", "coefficients.png",
                                   "coefficients.svg", "influence.png", "influence.svg"};
    return files;
}

// The pls command: parse and check the options, select the spectra that have every response, fit
// and validate through the analysis graph, and then write and report as pca does.
int plsCommand(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    const QString inputPath = args.positional.at(0);
    const QString out = args.required("out");
    const QStringList responses = responsesOption(args);
    // 0 stands for no --components. The model size is then chosen by the analysis, from the
    // validation's suggestion or by its default.
    int components = 0;
    if (args.values.contains("components"))
        components = args.components();
    const ValidationOptions validation = validationOptions(args);
    const LimitsOptions limitsOptions = ::limitsOptions(args);
    const QString chain = args.values.contains("preprocess") ? chainOption(args, "preprocess") : QString();
    const CommonOptions options = commonOptions(args);
    const bool plots = args.flags.contains("plots");
    const Plots::Style style = pictureStyle(args);
    const QDir dir(out);
    StagedOutputs outputs;
    outputs.addInput(inputPath);
    if (!validation.test.isEmpty())
        outputs.addInput(validation.test);
    QStringList written{"model.qvi", "fitted.csv", "validation.csv", "coefficients.csv", "summary.json"};
    if (plots)
        written += plsPictureFiles();
    for (const QString &name : qAsConst(written))
        outputs.check(dir.filePath(name));
    if (args.values.contains("json"))
        outputs.check(args.value("json"));

    Session session(options);
    session.loadPlugin();
    Matrix input = openInput(args, inputPath, session.cacheDirectory());
    chooseIdColumn(args, input, inputPath);
    // The responses are checked after --where, so only the selected spectra need them and only
    // those can be dropped.
    input = withResponses(args, input, inputPath, responses, options, session.cacheDirectory());
    if (validation.folds > 0 && quint64(validation.folds) > input->samples())
        throw InputError(QStringLiteral("%1: --validate %2: %2 folds need at least %2 spectra, it has %3")
                             .arg(inputPath)
                             .arg(validation.folds)
                             .arg(input->samples())
                             .toStdString());
    // The most components the data allows: one less than the number of spectra, and no more than
    // the number of wavelengths. Example: 30 spectra of 200 wavelengths give 29; an empty input
    // gives 0.
    const quint64 rank = std::min<quint64>(input->samples() > 0 ? input->samples() - 1 : 0, input->wavelengths());
    if (components > 0 && quint64(components) > rank)
        throw InputError(QStringLiteral("%1: --components %2: %3 spectra of %4 wavelengths allow at most %5 components")
                             .arg(inputPath)
                             .arg(components)
                             .arg(input->samples())
                             .arg(input->wavelengths())
                             .arg(rank)
                             .toStdString());
    Matrix testData;
    if (!validation.test.isEmpty()) {
        testData = Csv::openInput(validation.test, session.cacheDirectory(), readOptions(args));
        if (testData->wavelengths() != input->wavelengths())
            throw InputError(QStringLiteral("%1: %2 wavelengths, but the training spectra %3 have %4")
                                 .arg(validation.test)
                                 .arg(testData->wavelengths())
                                 .arg(inputPath)
                                 .arg(input->wavelengths())
                                 .toStdString());
        std::vector<float> axis(input->calibration(), input->calibration() + input->wavelengths());
        testData = alignedWithModel(testData, validation.test, axis, inputPath, session.cacheDirectory(), options);
        // The test spectra need the same response columns. They follow the same --missing rule and
        // are checked for variation in the same way.
        testData = withResponses(args, testData, validation.test, responses, options, session.cacheDirectory());
    }
    session.answerLargeInputs(input->samples(), input->wavelengths());

    Analyses::PlsOptions plan;
    plan.responses = responses.join(QLatin1Char(','));
    plan.components = components;
    plan.maxComponents = validation.maxComponents;
    plan.folds = validation.folds;
    plan.split = validation.split;
    plan.seed = validation.seed;
    plan.scaleY = args.flags.contains("scale-y");
    plan.confidence = limitsOptions.confidence;
    plan.chain = chain;
    // The plan only needs to know that a test input exists; the test data itself is fed to the
    // graph with the inputs.
    plan.test = bool(testData);
    const Analyses::Applied graph = Analyses::apply(Analyses::pls(plan), session);
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("input"), input}};
    if (testData)
        inputs.append({graph.input("test"), testData});
    const int code = outcomeCode(session.run(inputs));
    if (code != Ok)
        return code;
    OutputCatcher *model = graph.output("model"), *fitted = graph.output("fitted"), *validated = graph.output("validation");
    // All three outputs come from the PLS Calibrate node, so any one missing is reported under its
    // name.
    if (!model->received || !fitted->received || !validated->received)
        throw std::runtime_error("PLS Calibrate published no results");
    const Pls::Model pls = Pls::Model::fromVariant(model->value->header().value("pls"));
    const QVariantMap record = validated->value->header().value("validation").toMap();
    QVariantMap header;
    QVector<Matrix> modelParts{model->value};
    // A chain output exists only when the graph preprocesses. Its record is put into model.qvi's
    // header under "preprocessing", where modelChain reads it back for predict.
    if (OutputCatcher *fittedChain = graph.output("chain")) {
        if (!fittedChain->received)
            throw std::runtime_error("Preprocess published no results");
        header.insert(QStringLiteral("preprocessing"), fittedChain->value->header().value("preprocessing"));
        modelParts.append(fittedChain->value);
    }

    OutputManifest manifest(dir.absolutePath());
    auto write = [&](const char *name, const QVector<Matrix> &from,
                     const std::function<void(const QString &, const QString &)> &writer) {
        writeOutput(outputs, manifest, dir.filePath(QString::fromLatin1(name)),
                    OutputManifest::sourceOf(from, QString::fromLatin1(name)), writer);
    };
    write("model.qvi", modelParts, [&](const QString &file, const QString &shown) {
        Csv::copyDataset(model->value, file, shown, header);
    });
    write("fitted.csv", {fitted->value}, [&](const QString &file, const QString &shown) {
        Csv::exportFile(fitted->value, file, shown, false);
    });
    write("validation.csv", {validated->value}, [&](const QString &file, const QString &shown) {
        Csv::exportFile(validated->value, file, shown, false);
    });
    write("coefficients.csv", {model->value}, [&](const QString &file, const QString &shown) {
        OutputFile csv(file, shown);
        csv.write(coefficientsCsv(model->value, pls));
        csv.close();
    });
    const QString inputName = QFileInfo(inputPath).fileName();
    if (plots) {
        // Pictures are drawn for the first response only; for several responses the others appear
        // in the CSV files and in the summary.
        const QString how = pictureOptions(args);
        const QString first = responses.first();
        auto picture = [&](const char *name, const QVector<Matrix> &from, const std::function<Plots::Picture()> &make) {
            writePicture(outputs, manifest, dir.filePath(QString::fromLatin1(name)),
                         OutputManifest::sourceOf(from, QString::fromLatin1(name) + how + inputName), style, make);
        };
        picture("predicted.png", {fitted->value}, [&] {
            return Plots::plsPredicted(fitted->value, first,
                                       QStringLiteral("%1 of %2 (%3 components)").arg(first, inputName).arg(pls.components),
                                       style);
        });
        picture("rmse.png", {validated->value}, [&] {
            return Plots::plsValidation(validated->value, first, QStringLiteral("How many components: %1").arg(inputName),
                                        style);
        });
        picture("coefficients.png", {model->value}, [&] {
            return Plots::plsCoefficients(model->value, pls.vip,
                                          QStringLiteral("Coefficients and VIP, %1 components").arg(pls.components),
                                          Plots::unitOf(input), style);
        });
        picture("influence.png", {fitted->value, model->value}, [&] {
            return Plots::influence(fitted->value, pls.limits, false,
                                    QStringLiteral("T2 and Q of %1 (%2 components)").arg(inputName).arg(pls.components),
                                    style);
        });
    } else {
        removeStale(outputs, manifest, dir, plsPictureFiles());
    }
    // The summary: the model, its statistics at its size, and the limits.
    QJsonObject summary = QJsonObject::fromVariantMap(record);
    summary.insert("preprocessing", chain.isEmpty() ? QJsonValue() : QJsonValue(chain));
    QJsonObject statistics;
    const MetadataTable &table = validated->value->metadata();
    // The validation table has one row per number of components, row 0 for 1 component, so the
    // model of 3 components reads row 2.
    const int row = pls.components - 1;
    for (const QString &name : responses) {
        QJsonObject values;
        for (const QString &key : table.keys()) {
            // Columns are named statistic_response. For response "octane", "rmsecv_octane" becomes
            // "rmsecv". Cells that are not valid are left out, so statistics that were not
            // computed do not appear.
            if (key.endsWith(QLatin1Char('_') + name) && table.cell(row, table.keys().indexOf(key)).isValid())
                values.insert(key.chopped(name.size() + 1), table.cell(row, table.keys().indexOf(key)).toDouble());
        }
        statistics.insert(name, values);
    }
    summary.insert("statistics", statistics);
    summary.insert("x_explained_percent", table.cell(row, table.keys().indexOf("x_explained_percent")).toDouble());
    summary.insert("y_explained_percent", table.cell(row, table.keys().indexOf("y_explained_percent")).toDouble());
    // No loadings are passed, so the components part of the diagnostics summary is not made. Only
    // the limits, the flag counts and the flagged spectra are copied across.
    const QJsonObject diagnostics = DiagnosticsReport::summary(Matrix(), fitted->value, pls.limits, false);
    for (const char *member : {"limits", "flag_counts", "flagged"})
        summary.insert(member, diagnostics.value(member));
    writeSummaries(args, outputs, manifest, dir, summary, {model->value, fitted->value, validated->value});
    manifest.stage(outputs);
    outputs.commit();
    if (!options.quiet) {
        std::printf("PLS (SIMPLS) of %s on %s, %llu spectra:\n", qPrintable(responses.join(", ")), qPrintable(inputName),
                    static_cast<unsigned long long>(input->samples()));
        const QString first = responses.first();
        std::printf("  %3s  %10s %8s", "A", "RMSEC", "R2");
        // The RMSECV and test columns are printed only when the validation table has them, i.e.
        // with --validate or --test.
        const bool cv = table.hasColumn("rmsecv_" + first), test = table.hasColumn("rmsep_" + first);
        if (cv)
            std::printf("  %10s %8s", "RMSECV", "Q2");
        if (test)
            std::printf("  %10s %8s", "RMSEP", "R2 test");
        std::printf("   (%s)\n", qPrintable(first));
        auto cell = [&](int r, const QString &key) { return table.cell(r, table.keys().indexOf(key)).toDouble(); };
        for (int r = 0; r < int(validated->value->samples()); ++r) {
            std::printf("  %3d  %10.4g %8.4f", r + 1, cell(r, "rmsec_" + first), cell(r, "r2_" + first));
            if (cv)
                std::printf("  %10.4g %8.4f", cell(r, "rmsecv_" + first), cell(r, "q2_" + first));
            if (test)
                std::printf("  %10.4g %8.4f", cell(r, "rmsep_" + first), cell(r, "r2_test_" + first));
            // The row whose number of components equals the model's is marked, so the chosen size
            // stands out among all those tried.
            std::printf("%s\n", r + 1 == pls.components ? "  <- the model" : "");
        }
        if (record.value("suggested_components").toInt() > 0)
            std::printf("Suggested: %d components, %s (by the %s).\n", record.value("suggested_components").toInt(),
                        qPrintable(record.value("rule").toString()), qPrintable(record.value("suggested_by").toString()));
        // "asked" means --components was given; "default" means there was no validation to suggest
        // a size; any other value is taken as the suggestion.
        std::printf("The model has %d components (%s).\n", pls.components,
                    record.value("chosen_by").toString() == QLatin1String("asked")
                        ? "--components"
                        : record.value("chosen_by").toString() == QLatin1String("default")
                        ? "no validation to suggest one: 5 at most; give --validate K or --components N"
                        : "the suggestion");
        DiagnosticsReport::print(fitted->value, pls.limits, false);
        if (session.servedFromCache())
            std::printf("Served from the cache (%s).\n", qPrintable(session.cacheDirectory()));
        std::printf("Results in %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    }
    return Ok;
}

// predict with a PLS model: the responses, T2, Q, flags and, when the data
// has the response columns, RMSEP, SEP, bias and R².
int plsPredict(const Arguments &args, Session &session, const Matrix &model, Matrix data)
{
    // predictCommand has already required --model, --data and --out, so value() is enough here.
    const QString modelPath = args.value("model"), dataPath = args.value("data"), out = args.value("out");
    const CommonOptions options = commonOptions(args);
    Pls::Model pls;
    try {
        // A header that cannot be read as a PLS model is reported as an input error naming the
        // file, not as a failed computation.
        pls = Pls::Model::fromVariant(model->header().value("pls"));
    } catch (const Pls::DamagedModel &e) {
        throw InputError(QStringLiteral("%1: its PLS model is damaged (%2)").arg(modelPath, QString::fromUtf8(e.what())).toStdString());
    }
    if (data->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(dataPath).toStdString());
    // The spectra are put on the axis the model's chain starts from before the graph runs, so its
    // preprocessing and projection see the training wavelengths in the training order.
    const std::optional<PreprocessingChain> chain = modelChain(model, modelPath);
    data = onModelAxis(data, dataPath, model, modelPath, chain, session.cacheDirectory(), options);
    const QDir dir(out);
    StagedOutputs outputs;
    outputs.addInput(modelPath);
    outputs.addInput(dataPath);
    outputs.check(dir.filePath("predicted.csv"));
    outputs.check(dir.filePath("summary.json"));
    if (args.values.contains("json"))
        outputs.check(args.value("json"));
    // With a chain, the model file is also fed to the preprocessing input, which reads the fitted
    // chain from it.
    const Analyses::Applied graph = Analyses::apply(Analyses::plsPredict(bool(chain)), session);
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("model"), model}, {graph.input("data"), data}};
    if (chain)
        inputs.append({graph.input("preprocessing"), model});
    const int code = outcomeCode(session.run(inputs));
    if (code != Ok)
        return code;
    OutputCatcher *predicted = graph.output("predicted");
    if (!predicted->received)
        throw std::runtime_error("PLS Predict published no result");
    OutputManifest manifest(dir.absolutePath());
    writeOutput(outputs, manifest, dir.filePath("predicted.csv"),
                OutputManifest::sourceOf({predicted->value}, "predicted.csv"),
                [&](const QString &file, const QString &shown) { Csv::exportFile(predicted->value, file, shown, false); });
    QJsonObject summary{{"responses", QJsonArray::fromStringList(pls.responses)},
                        {"components", pls.components},
                        {"spectra", double(predicted->value->samples())},
                        {"preprocessing", chain ? QJsonValue(chain->text()) : QJsonValue()}};
    const MetadataTable &table = predicted->value->metadata();
    int extrapolated = 0;
    for (quint64 r = 0; r < predicted->value->samples(); ++r)
        extrapolated += table.cell(int(r), table.keys().indexOf("extrapolated")).toString() == QLatin1String("yes");
    summary.insert("extrapolated", extrapolated);
    QJsonObject statistics;
    for (const QString &name : qAsConst(pls.responses)) {
        // Statistics are made only for responses whose measured values came with the data; a
        // response missing from the data is skipped.
        if (!table.hasColumn(name))
            continue;
        std::vector<double> measured, values;
        for (quint64 r = 0; r < predicted->value->samples(); ++r) {
            bool ok = false;
            const double value = table.cell(int(r), table.keys().indexOf(name)).toDouble(&ok);
            // Rows whose measured value is missing or not a number are left out of that response's
            // statistics, and "spectra" counts only the rows used.
            if (!ok || !std::isfinite(value))
                continue;
            measured.push_back(value);
            values.push_back(table.cell(int(r), table.keys().indexOf(name + "_predicted")).toDouble());
        }
        const Pls::Fit fit = Pls::fitOf(measured, values);
        statistics.insert(name, QJsonObject{{"rmsep", fit.rmse}, {"sep", fit.sep}, {"bias", fit.bias}, {"r2", fit.r2},
                                            {"spectra", double(measured.size())}});
    }
    // Without any measured response the summary has no "statistics" key at all.
    if (!statistics.isEmpty())
        summary.insert("statistics", statistics);
    // newSpectra is true: these spectra were judged against limits fitted on other spectra.
    const QJsonObject diagnostics = DiagnosticsReport::summary(Matrix(), predicted->value, pls.limits, true);
    for (const char *member : {"limits", "flag_counts", "flagged"})
        summary.insert(member, diagnostics.value(member));
    writeSummaries(args, outputs, manifest, dir, summary, {predicted->value});
    manifest.stage(outputs);
    outputs.commit();
    if (!options.quiet) {
        std::printf("Predicted %s of %llu spectra with the PLS model %s (%d components); %d extrapolated (beyond the "
                    "limits).\n",
                    qPrintable(pls.responses.join(", ")),
                    static_cast<unsigned long long>(predicted->value->samples()), qPrintable(modelPath),
                    pls.components, extrapolated);
        for (auto it = statistics.begin(); it != statistics.end(); ++it) {
            const QJsonObject s = it.value().toObject();
            std::printf("  %s: RMSEP %.4g, SEP %.4g, bias %.4g, R2 %.4f\n", qPrintable(it.key()),
                        s.value("rmsep").toDouble(), s.value("sep").toDouble(), s.value("bias").toDouble(),
                        s.value("r2").toDouble());
        }
        std::printf("Results in %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    }
    return Ok;
}

// The preprocessing chain a model keeps, checked against the model's
// wavelengths; none when it has none.
std::optional<PreprocessingChain> modelChain(const Matrix &model, const QString &modelPath)
{
    // No "preprocessing" record in the header means no chain, and the model starts from its own
    // wavelengths.
    std::optional<PreprocessingChain> chain;
    const QVariant record = model->header().value("preprocessing");
    if (!record.isValid())
        return chain;
    // A record that cannot be read is reported as damage. One naming a step this build cannot
    // apply is reported as such. Both become input errors that name the model file.
    try {
        chain = PreprocessingChain::fromVariant(record);
    } catch (const PreprocessingChain::DamagedRecord &e) {
        throw InputError(QStringLiteral("%1: its preprocessing is damaged (%2)")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    } catch (const std::invalid_argument &e) {
        throw InputError(QStringLiteral("%1: its preprocessing can not be applied by this version of chemtk: %2")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    }
    // The chain's output must have as many wavelengths as the model. Example: a chain that cuts
    // 700 wavelengths down to 150 fits only a model with 150.
    if (chain->outputAxis().size() != model->wavelengths())
        throw InputError(QStringLiteral("%1: its preprocessing gives %2 wavelengths, its loadings have %3")
                             .arg(modelPath)
                             .arg(chain->outputAxis().size())
                             .arg(model->wavelengths())
                             .toStdString());
    return chain;
}

// data on the wavelengths a model starts from (its chain's, else its own),
// in the model's order; InputError naming both files otherwise.
Matrix onModelAxis(const Matrix &data, const QString &dataPath, const Matrix &model, const QString &modelPath,
                   const std::optional<PreprocessingChain> &chain, const QString &cacheDirectory,
                   const CommonOptions &options)
{
    // With a chain the data must match the chain's input axis; without one, the model's
    // calibration. Example: a model of 150 wavelengths whose chain was fitted on 700 needs data
    // with 700.
    std::vector<float> axis;
    if (chain)
        axis.assign(chain->inputAxis().begin(), chain->inputAxis().end());
    else if (model->wavelengths() > 0 && model->calibration())
        axis.assign(model->calibration(), model->calibration() + model->wavelengths());
    // An empty axis, from a model with no calibration and no chain, matches only data with no
    // wavelengths; anything else is refused here.
    if (axis.size() != data->wavelengths())
        throw InputError(QStringLiteral("%1: %2 wavelengths, but the model %3 %4 %5")
                             .arg(dataPath).arg(data->wavelengths()).arg(modelPath)
                             .arg(chain ? "was made from spectra of" : "has").arg(axis.size())
                             .toStdString());
    return alignedWithModel(data, dataPath, axis, modelPath, cacheDirectory, options);
}

int plsPredict(const Arguments &args, Session &session, const Matrix &model, Matrix data);

// The predict command for both model kinds. It checks the PCA outputs first, reads the model, and
// hands a PLS model (one with a "pls" header) to plsPredict. A PCA model is checked, then
// projected and judged by its limits when it has them.
int predictCommand(const Arguments &args)
{
    args.expectPositional(0, QString());
    const QString modelPath = args.required("model");
    const QString dataPath = args.required("data");
    const QString out = args.required("out");
    const int components = args.components();
    const CommonOptions options = commonOptions(args);
    const QString scoredFile = QDir(out).filePath("scored.csv");
    const bool plots = args.flags.contains("plots");
    const Plots::Style style = pictureStyle(args);
    const QPair<int, int> pcs = pcsOption(args);
    const QString contributionsMode = contributionsOption(args);
    StagedOutputs outputs;
    outputs.addInput(modelPath);
    outputs.addInput(dataPath);
    // scored.csv, the pictures asked for, the contributions files and the summary are checked
    // before the model or the data is read.
    outputs.check(scoredFile);
    if (plots) {
        for (const char *name : {"scores.png", "scores.svg", "influence.png", "influence.svg"})
            outputs.check(QDir(out).filePath(QString::fromLatin1(name)));
    }
    if (!contributionsMode.isEmpty()) {
        for (const QString &name : plots ? contributionFiles() : QStringList{"contributions.csv"})
            outputs.check(QDir(out).filePath(name));
    }
    outputs.check(QDir(out).filePath("summary.json"));
    if (args.values.contains("json"))
        outputs.check(args.value("json"));
    notePictureOptions(args);
    Session session(options);
    session.loadPlugin();
    const Matrix model = Csv::openInput(modelPath, session.cacheDirectory(), readOptions(args));
    Matrix data = openInput(args, dataPath, session.cacheDirectory());
    chooseIdColumn(args, data, dataPath);
    // The PLS check comes before the PCA checks, so --pcs and --contributions do not stop a PLS
    // prediction.
    if (model->header().contains(QStringLiteral("pls")))
        return plsPredict(args, session, model, data);
    if (plots)
        requireComponents(pcs, model, modelPath);
    // A PCA model keeps a "mean" column. Without one the file cannot be a PCA model, and the
    // message points to the right file.
    if (!model->metadata().hasColumn("mean"))
        throw InputError(QStringLiteral("%1: not a PCA model: it has no \"mean\" metadata column (use the loadings of chemtk pca)")
                             .arg(modelPath).toStdString());
    // Only the means of the components that will be projected are checked.
    requireSoundModel(model, modelPath, quint64(components));
    if (data->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(dataPath).toStdString());
    // A model made with preprocessing starts from the wavelengths its chain
    // was fitted on; the spectra are treated with it before the projection.
    const std::optional<PreprocessingChain> chain = modelChain(model, modelPath);
    data = onModelAxis(data, dataPath, model, modelPath, chain, session.cacheDirectory(), options);
    // Only the components asked for are projected: the rest of the model
    // would cost a product as large again for each of them.
    const Matrix projected = Csv::firstRows(model, quint64(components), session.cacheDirectory());

    std::optional<PcaDiagnostics::Limits> modelLimits;
    try {
        // Limits are optional in a model. When they are present, requireFits checks them against
        // the model's size, and damage in them is an input error naming the model file.
        modelLimits = PcaDiagnostics::Limits::fromVariant(model->header().value("diagnostics"));
        if (modelLimits)
            modelLimits->requireFits(model->samples(), model->wavelengths());
    } catch (const PcaDiagnostics::DamagedLimits &e) {
        throw InputError(QStringLiteral("%1: its outlier limits are damaged (%2)")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    }
    // Contributions are read against the model's limits, so a model without limits cannot give
    // them.
    if (!contributionsMode.isEmpty() && !modelLimits)
        throw InputError(QStringLiteral("%1: --contributions: the model carries no outlier limits, which "
                                        "contributions are read against (make it again with chemtk pca, without "
                                        "--limits none)")
                             .arg(modelPath)
                             .toStdString());

    Analyses::PredictOptions plan;
    plan.components = components;
    plan.preprocessed = bool(chain);
    plan.limits = bool(modelLimits);
    plan.contributions = contributionsMode;
    const Analyses::Applied graph = Analyses::apply(Analyses::predict(plan), session);
    // The model's first rows project; the whole model carries the chain and
    // judges with its limits.
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("model"), projected}, {graph.input("data"), data}};
    if (chain)
        inputs.append({graph.input("preprocessing"), model});
    if (modelLimits)
        inputs.append({graph.input("model with limits"), model});
    // judged is null when the graph does not judge, i.e. without limits. The checks below and the
    // choice of result depend on that.
    OutputCatcher *scored = graph.output("scored"), *judged = graph.output("judged");
    OutputCatcher *contributed = graph.output("contributions");
    const int code = outcomeCode(session.run(inputs));
    if (code != Ok)
        return code;
    if (!scored->received || (judged && !judged->received))
        throw std::runtime_error("Predict PCA published no result");
    if (contributed && !contributed->received)
        throw std::runtime_error("PCA Contributions published no results");
    // With limits, the judged table (with T², Q and flags) is written; without them, only the
    // scores.
    const Matrix result = judged ? judged->value : scored->value;
    const bool withSpectra = args.flags.contains("with-spectra");
    const QDir dir(out);
    OutputManifest manifest(dir.absolutePath());
    // The manifest source changes with --with-spectra, so switching it rewrites scored.csv.
    writeOutput(outputs, manifest, scoredFile,
                OutputManifest::sourceOf({result}, withSpectra ? "scored.csv+spectra" : "scored.csv"),
                [&](const QString &file, const QString &shown) {
                    Csv::exportFile(result, file, shown, withSpectra);
                });
    const QStringList pictures{"scores.png", "scores.svg", "influence.png", "influence.svg"};
    if (plots) {
        const QString how = QStringLiteral("components=%1;%2").arg(components).arg(pictureOptions(args));
        const QString title = QStringLiteral("Scores of %1 on the model %2")
                                  .arg(QFileInfo(dataPath).fileName(), QFileInfo(modelPath).fileName());
        writePicture(outputs, manifest, dir.filePath("scores.png"), OutputManifest::sourceOf({result, model}, how + title),
                     style, [&] {
                         // The new spectra are drawn over the training scores and class colours
                         // kept in the model's header, with the limits when the model has them.
                         return Plots::scores(result, model, title, pcs,
                                              marking(args, model->header().value("class_colours").toMap()), style,
                                              modelLimits ? &*modelLimits : nullptr, true,
                                              model->header().value("training_scores").toMap());
                     });
        if (modelLimits && judged) {
            writePicture(outputs, manifest, dir.filePath("influence.png"),
                         OutputManifest::sourceOf({result, model}, how + QStringLiteral("influence")), style, [&] {
                             return Plots::influence(result, *modelLimits, true,
                                                     influenceTitle(*modelLimits, QFileInfo(dataPath).fileName()),
                                                     style);
                         });
        }
    }
    // An earlier run's pictures would show other data beside these results.
    for (const QString &name : pictures) {
        // Pictures that this run draws are kept: the scores with --plots, and influence with
        // --plots when there are limits and a judged table. Every other picture from an earlier
        // run is removed.
        if (plots && (name.startsWith("scores") || (modelLimits && judged)))
            continue;
        outputs.removeAtCommit(dir.filePath(name));
        manifest.forget(dir.filePath(name));
    }
    if (contributed)
        writeContributions(outputs, manifest, dir, contributed->value, result, contributionsMode, *modelLimits, true,
                           plots, style,
                           QStringLiteral("Contributions of the flagged spectra of %1 on the model %2")
                               .arg(QFileInfo(dataPath).fileName(), QFileInfo(modelPath).fileName()),
                           Plots::unitOf(data),
                           QStringLiteral("components=%1;%2").arg(components).arg(pictureOptions(args)), options);
    else
        removeStale(outputs, manifest, dir, contributionFiles());
    // A judged table is passed only when there are limits; without them the summary has no flag
    // data.
    QJsonObject summary = DiagnosticsReport::summary(Matrix(), judged ? result : Matrix(), modelLimits, true);
    summary.insert("preprocessing", chain ? QJsonValue(chain->text()) : QJsonValue());
    writeSummaries(args, outputs, manifest, dir, summary, {result});
    manifest.stage(outputs);
    outputs.commit();
    // This and the messages below are printed after the commit; say() keeps them silent with
    // --quiet.
    if (chain)
        say(options, QStringLiteral("Preprocessed with %1, the model's chain and fitted values.").arg(chain->text()));
    if (!options.quiet) {
        if (modelLimits)
            DiagnosticsReport::print(result, *modelLimits, true);
        else
            say(options, QStringLiteral("%1: the model carries no outlier limits (it was made before chemtk fitted "
                                        "them): T2 and Q are not computed.")
                             .arg(modelPath));
    }
    if (session.servedFromCache())
        say(options, QStringLiteral("Served from the cache (%1).").arg(session.cacheDirectory()));
    say(options, QStringLiteral("Results in %1").arg(QFileInfo(out).absoluteFilePath()));
    return Ok;
}

// A class name as part of a file name: letters, digits, "-" and "_" kept,
// anything else (a path separator included) "_".
QString fileNamePart(const QString &name)
{
    // Only ASCII letters and digits, "-" and "_" are kept; any other character, a path separator
    // or "é" among them, becomes "_". Example: "olive oil/extra" gives "olive_oil_extra". An empty
    // result becomes "class".
    QString part;
    for (const QChar c : name)
        part += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') || c == QLatin1Char('_')
            ? c
            : QLatin1Char('_');
    return part.isEmpty() ? QStringLiteral("class") : part;
}

// The pictures of class models: an acceptance plot per class, named after
// it (made unique), and Cooman's plot of two classes.
QStringList simcaPictureFiles(const Simca::Model &model)
{
    QStringList files;
    QSet<QString> taken;
    for (const Simca::ClassModel &one : model.classes) {
        // Names that become the same after fileNamePart get a number. Classes "a b" and "a/b" give
        // "acceptance-a_b" and "acceptance-a_b-2".
        QString base = QStringLiteral("acceptance-") + fileNamePart(one.name);
        for (int i = 2; taken.contains(base); ++i)
            base = QStringLiteral("acceptance-%1-%2").arg(fileNamePart(one.name)).arg(i);
        taken.insert(base);
        files << base + QStringLiteral(".png");
    }
    // The list follows model.classes in order, which writeSimcaPictures relies on when it picks a
    // file by class index. Cooman's plot is added only for exactly two classes.
    if (model.classes.size() == 2)
        files << QStringLiteral("coomans.png");
    return files;
}

// The classes' own labels of the spectra of dataset, by column (empty: none).
QStringList truthOf(const Matrix &dataset, const QString &column)
{
    // One label per row of dataset, trimmed. With no column, or a column that does not exist, the
    // list is empty, and the performance and the pictures go without true classes.
    QStringList truth;
    const int index = dataset->metadata().keys().indexOf(column);
    if (column.isEmpty() || index < 0)
        return truth;
    for (quint64 r = 0; r < dataset->samples(); ++r)
        truth << MetadataTable::displayText(dataset->metadata().cell(int(r), index)).trimmed();
    return truth;
}

void writeSimcaPictures(StagedOutputs &outputs, OutputManifest &manifest, const QDir &dir, const Simca::Model &model,
                        const Matrix &classified, const QStringList &truth, const QString &what,
                        const Plots::Style &style, const QString &how)
{
    // files.at(c) assumes the same order of classes as simcaPictureFiles produced them in, which
    // is the order of model.classes in both.
    const QStringList files = simcaPictureFiles(model);
    for (int c = 0; c < model.classes.size(); ++c) {
        const Simca::ClassModel &one = model.classes.at(c);
        QVector<int> membership;
        // membership is 1 for spectra whose own class is this class and 0 for the others. Without
        // truth it stays empty.
        for (const QString &own : truth)
            membership.append(own == one.name ? 1 : 0);
        const QString title = QStringLiteral("Class %1: acceptance of %2").arg(one.name, what);
        writePicture(outputs, manifest, dir.filePath(files.at(c)),
                     OutputManifest::sourceOf({classified}, how + title), style,
                     [&] { return Plots::simcaAcceptance(classified, one.name, one.limits, membership, title, style); });
    }
    if (model.classes.size() == 2) {
        const QString title = QStringLiteral("Cooman's plot of %1: %2 against %3")
                                  .arg(what, model.classes.at(0).name, model.classes.at(1).name);
        writePicture(outputs, manifest, dir.filePath("coomans.png"),
                     OutputManifest::sourceOf({classified}, how + title), style, [&] {
                         return Plots::coomans(classified, model.classes.at(0).name, model.classes.at(0).limits,
                                               model.classes.at(1).name, model.classes.at(1).limits, truth, title,
                                               style);
                     });
    }
}

// What the class models are: per class its spectra, components, parameters,
// limits and the training spectra found extreme or outlier.
QJsonObject simcaModelSummary(const Simca::Model &model)
{
    QJsonArray classes;
    for (const Simca::ClassModel &one : model.classes) {
        QJsonArray extreme, outliers;
        // A finding whose decision is "out" is an outlier; any other finding counts as extreme.
        // Rows are written 1-based.
        for (const Simca::ClassModel::Finding &finding : one.findings)
            (finding.decision == QLatin1String("out") ? outliers : extreme)
                .append(QJsonObject{{"row", double(finding.row + 1)}, {"name", finding.name}});
        classes.append(QJsonObject{{"name", one.name},
                                   {"spectra", double(one.spectra)},
                                   {"components", one.components()},
                                   {"preprocessing", one.chain ? QJsonValue(one.chain->text()) : QJsonValue()},
                                   {"h0", one.limits.h0},
                                   {"q0", one.limits.q0},
                                   {"nh", one.limits.nh},
                                   {"nq", one.limits.nq},
                                   {"acceptance_limit", one.limits.extreme.value(0)},
                                   {"outlier_limit", one.limits.outlier},
                                   {"extreme", extreme},
                                   {"outliers", outliers}});
    }
    return QJsonObject{{"class_column", model.classColumn},
                       {"alpha", model.alpha},
                       {"gamma", model.gamma},
                       {"estimation", model.robust ? QStringLiteral("robust") : QStringLiteral("classic")},
                       {"classes", classes}};
}

// With the spectra's own classes: the confusion table (each true class's
// spectra accepted by each class model, and by none), per class model the
// sensitivity, the specificity against each other class and overall, and
// the efficiency sqrt(sensitivity × specificity).
QJsonObject simcaPerformance(const Simca::Model &model, const Matrix &classified, const QStringList &truth)
{
    const int acceptedColumn = classified->metadata().keys().indexOf(QStringLiteral("accepted"));
    QStringList trueClasses;
    // True classes in the order they first appear; rows with an empty label count nowhere.
    for (const QString &own : truth) {
        if (!own.isEmpty() && !trueClasses.contains(own))
            trueClasses << own;
    }
    QMap<QString, QMap<QString, int>> table; // true -> accepted by (or "none") -> count
    QMap<QString, int> totals;
    for (int r = 0; r < truth.size(); ++r) {
        if (truth.at(r).isEmpty())
            continue;
        ++totals[truth.at(r)];
        // The "accepted" cell lists the accepting classes separated by "; ". A spectrum accepted
        // by two classes counts under both, so a row of the confusion table can add up to more
        // than its spectra.
        const QStringList accepted =
            classified->metadata().cell(r, acceptedColumn).toString().split(QStringLiteral("; "), Qt::SkipEmptyParts);
        if (accepted.isEmpty())
            ++table[truth.at(r)][QStringLiteral("none")];
        for (const QString &by : accepted)
            ++table[truth.at(r)][by];
    }
    QJsonArray confusion;
    for (const QString &own : trueClasses) {
        QJsonObject acceptedBy;
        for (const Simca::ClassModel &one : model.classes)
            acceptedBy.insert(one.name, table[own].value(one.name));
        acceptedBy.insert("none", table[own].value(QStringLiteral("none")));
        confusion.append(QJsonObject{{"class", own}, {"spectra", totals.value(own)}, {"accepted_by", acceptedBy}});
    }
    QJsonArray perClass;
    for (const Simca::ClassModel &one : model.classes) {
        const int members = totals.value(one.name);
        // Sensitivity is the share of a class's own spectra that its model accepts. It is null
        // when no spectrum has that class.
        const QJsonValue sensitivity =
            members > 0 ? QJsonValue(double(table[one.name].value(one.name)) / members) : QJsonValue();
        QJsonObject against;
        int others = 0, rejected = 0;
        // Specificity against each other true class is the share of that class's spectra the model
        // rejects; the overall value pools them. Example: 9 of 10 A accepted by A and 12 of 20 B
        // accepted by A give sensitivity 0.9, specificity 0.4 and efficiency 0.6.
        for (const QString &own : trueClasses) {
            if (own == one.name)
                continue;
            const int count = totals.value(own), accepted = table[own].value(one.name);
            against.insert(own, double(count - accepted) / count);
            others += count;
            rejected += count - accepted;
        }
        const QJsonValue specificity = others > 0 ? QJsonValue(double(rejected) / others) : QJsonValue();
        const QJsonValue efficiency = sensitivity.isDouble() && specificity.isDouble()
            ? QJsonValue(std::sqrt(sensitivity.toDouble() * specificity.toDouble()))
            : QJsonValue();
        perClass.append(QJsonObject{{"class", one.name},
                                    {"members", members},
                                    {"sensitivity", sensitivity},
                                    {"specificity", specificity},
                                    {"specificity_against", against},
                                    {"efficiency", efficiency}});
    }
    return QJsonObject{{"confusion", confusion}, {"classes", perClass}};
}

QString percentOrDash(const QJsonValue &value)
{
    // A share is printed as a percentage with one decimal, 0.9 as "90.0 %"; a null value as "-".
    return value.isDouble() ? QString::number(100 * value.toDouble(), 'f', 1) + QStringLiteral(" %") : QStringLiteral("-");
}

void printSimcaPerformance(const Simca::Model &model, const QJsonObject &performance)
{
    // Class names are cut to 10 characters in the columns and to 16 in the rows, to keep the table
    // aligned.
    std::printf("Accepted by each class model (rows: the spectra's own class):\n  %-16s %8s", "class", "spectra");
    for (const Simca::ClassModel &one : model.classes)
        std::printf(" %10s", qPrintable(one.name.left(10)));
    std::printf(" %10s\n", "none");
    for (const QJsonValue &row : performance.value("confusion").toArray()) {
        const QJsonObject r = row.toObject();
        std::printf("  %-16s %8d", qPrintable(r.value("class").toString().left(16)), r.value("spectra").toInt());
        const QJsonObject by = r.value("accepted_by").toObject();
        for (const Simca::ClassModel &one : model.classes)
            std::printf(" %10d", by.value(one.name).toInt());
        std::printf(" %10d\n", by.value("none").toInt());
    }
    for (const QJsonValue &value : performance.value("classes").toArray()) {
        const QJsonObject c = value.toObject();
        std::printf("  class %s: sensitivity %s, specificity %s, efficiency %s\n",
                    qPrintable(c.value("class").toString()), qPrintable(percentOrDash(c.value("sensitivity"))),
                    qPrintable(percentOrDash(c.value("specificity"))),
                    qPrintable(percentOrDash(c.value("efficiency"))));
    }
}

double significanceOption(const Arguments &args, const char *name, double fallback)
{
    if (!args.values.contains(QLatin1String(name)))
        return fallback;
    bool ok = false;
    const double value = args.value(QLatin1String(name)).toDouble(&ok);
    // The test is written as !(value > 0 && value < 0.5), so a NaN is refused as well. 0 and 0.5
    // are both refused.
    if (!ok || !(value > 0 && value < 0.5))
        throw UsageError(QStringLiteral("--%1 takes a significance above 0 and below 0.5, e.g. %2")
                             .arg(QLatin1String(name))
                             .arg(fallback));
    return value;
}

int simcaTrain(const Arguments &args)
{
    // Two positional arguments: "train" and the INPUT.
    args.expectPositional(2, "train INPUT");
    const QString inputPath = args.positional.at(1);
    const QString column = args.required("class");
    const QString out = args.required("out");
    const QString components = args.values.contains("components") ? args.value("components") : QStringLiteral("5");
    try {
        // The --components text is only checked here, as a usage error; the node parses it again
        // from the text.
        Simca::parseComponents(components);
    } catch (const std::invalid_argument &e) {
        throw UsageError(QStringLiteral("--components: %1").arg(QString::fromUtf8(e.what())));
    }
    const double alpha = significanceOption(args, "alpha", 0.05);
    const double gamma = significanceOption(args, "gamma", 0.01);
    const QString estimation = args.values.contains("estimation") ? args.value("estimation") : QStringLiteral("classic");
    if (estimation != QLatin1String("classic") && estimation != QLatin1String("robust"))
        throw UsageError("--estimation takes classic or robust");
    const QString chain = args.values.contains("preprocess") ? chainOption(args, "preprocess") : QString();
    const CommonOptions options = commonOptions(args);
    const bool plots = args.flags.contains("plots");
    const Plots::Style style = pictureStyle(args);
    const QDir dir(out);
    StagedOutputs outputs;
    outputs.addInput(inputPath);
    // The picture names depend on the classes found, so they are checked only once the model is
    // known.
    for (const char *name : {"simca.qvi", "summary.json"})
        outputs.check(dir.filePath(QString::fromLatin1(name)));
    if (args.values.contains("json"))
        outputs.check(args.value("json"));

    Session session(options);
    session.loadPlugin();
    const Matrix input = openInput(args, inputPath, session.cacheDirectory());
    chooseIdColumn(args, input, inputPath);
    if (!input->metadata().hasColumn(column))
        throw InputError(QStringLiteral("%1: --class \"%2\": there is no metadata column of that name (there are: %3)")
                             .arg(inputPath, column, input->metadata().keys().join(QStringLiteral(", ")))
                             .toStdString());
    session.answerLargeInputs(input->samples(), input->wavelengths());
    // The parameters are passed as text, alpha and gamma with 17 digits so the node reads back the
    // same doubles.
    libsgraph::Node *train = session.createNode("SIMCATrainNode", "SIMCA Train");
    train->valueChanged("class_column", column);
    train->valueChanged("classes", args.value("classes"));
    train->valueChanged("components", components);
    train->valueChanged("alpha", QString::number(alpha, 'g', 17));
    train->valueChanged("gamma", QString::number(gamma, 'g', 17));
    train->valueChanged("preprocessing", chain);
    train->valueChanged("estimation", estimation);
    libsgraph::Node *classify = session.createNode("SIMCAClassifyNode", "SIMCA Classify");
    InputNode *source = session.createInput("input");
    session.connectPorts(source, "outputData", train, "input");
    session.connectPorts(train, "outputModel", classify, "inputModel");
    // Classify is fed the same spectra as train, so the summary's "training" part shows how the
    // class models judge their own training data.
    session.connectPorts(source, "outputData", classify, "inputData");
    OutputCatcher *modelOut = session.catchOutput(train, "outputModel");
    OutputCatcher *classified = session.catchOutput(classify, "output");
    const int code = outcomeCode(session.run({{source, input}}));
    if (code != Ok)
        return code;
    if (!modelOut->received || !classified->received)
        throw std::runtime_error("SIMCA Train published no results");
    const Simca::Model model = Simca::Model::fromVariant(modelOut->value->header().value("simca"));
    if (plots) {
        for (const QString &name : simcaPictureFiles(model)) {
            outputs.check(dir.filePath(name));
            outputs.check(svgFor(dir.filePath(name)));
        }
    }
    OutputManifest manifest(dir.absolutePath());
    writeOutput(outputs, manifest, dir.filePath("simca.qvi"), OutputManifest::sourceOf({modelOut->value}, "simca.qvi"),
                [&](const QString &file, const QString &shown) { Csv::copyDataset(modelOut->value, file, shown); });
    const QStringList truth = truthOf(classified->value, column);
    if (plots)
        writeSimcaPictures(outputs, manifest, dir, model, classified->value, truth,
                           QStringLiteral("the training spectra of %1").arg(QFileInfo(inputPath).fileName()), style,
                           pictureOptions(args));
    QJsonObject summary = simcaModelSummary(model);
    const QJsonObject performance = simcaPerformance(model, classified->value, truth);
    summary.insert("training", performance);
    writeSummaries(args, outputs, manifest, dir, summary, {modelOut->value, classified->value});
    manifest.stage(outputs);
    outputs.commit();
    if (!options.quiet) {
        std::printf("Class models of column \"%s\" (alpha %g, gamma %g, %s estimation):\n", qPrintable(column), alpha,
                    gamma, qPrintable(estimation));
        for (const Simca::ClassModel &one : model.classes) {
            int extreme = 0, outliers = 0;
            // Findings are counted as in simcaModelSummary: "out" as outliers, anything else as
            // extreme.
            for (const Simca::ClassModel::Finding &finding : one.findings)
                (finding.decision == QLatin1String("out") ? outliers : extreme)++;
            std::printf("  %s: %llu spectra, %d components, N_h %d, N_q %d; %d extreme, %d outliers\n",
                        qPrintable(one.name), static_cast<unsigned long long>(one.spectra), one.components(),
                        one.limits.nh, one.limits.nq, extreme, outliers);
        }
        printSimcaPerformance(model, performance);
        if (session.servedFromCache())
            std::printf("Served from the cache (%s).\n", qPrintable(session.cacheDirectory()));
        std::printf("Results in %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    }
    return Ok;
}

int simcaPredict(const Arguments &args)
{
    // One positional argument, "predict"; the model and the data come as options.
    args.expectPositional(1, "predict and no other argument");
    const QString modelPath = args.required("model");
    const QString dataPath = args.required("data");
    const QString out = args.required("out");
    // The options that shape training are refused here, because a trained model already holds
    // them; accepting them silently would mislead.
    for (const char *trainOnly : {"classes", "components", "alpha", "gamma", "estimation", "preprocess"}) {
        if (args.values.contains(QLatin1String(trainOnly)))
            throw UsageError(QStringLiteral("--%1 is an option of simca train; the model holds it")
                                 .arg(QLatin1String(trainOnly)));
    }
    const CommonOptions options = commonOptions(args);
    const bool plots = args.flags.contains("plots");
    const Plots::Style style = pictureStyle(args);
    const QDir dir(out);
    StagedOutputs outputs;
    outputs.addInput(modelPath);
    outputs.addInput(dataPath);
    for (const char *name : {"classified.csv", "summary.json"})
        outputs.check(dir.filePath(QString::fromLatin1(name)));
    if (args.values.contains("json"))
        outputs.check(args.value("json"));
    Session session(options);
    session.loadPlugin();
    const Matrix modelData = Csv::openInput(modelPath, session.cacheDirectory(), readOptions(args));
    Simca::Model model;
    try {
        model = Simca::Model::fromVariant(modelData->header().value("simca"));
    } catch (const Simca::DamagedModel &e) {
        throw InputError(QStringLiteral("%1: not a usable SIMCA model: %2 (use simca.qvi of chemtk simca train)")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    }
    Matrix data = openInput(args, dataPath, session.cacheDirectory());
    chooseIdColumn(args, data, dataPath);
    const QString column = args.value("class");
    if (!column.isEmpty() && !data->metadata().hasColumn(column))
        throw InputError(QStringLiteral("%1: --class \"%2\": there is no metadata column of that name (there are: %3)")
                             .arg(dataPath, column, data->metadata().keys().join(QStringLiteral(", ")))
                             .toStdString());
    if (data->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(dataPath).toStdString());
    // The data must have as many wavelengths as the model's axis before alignment can compare them
    // value by value.
    if (data->wavelengths() != model.axis.size())
        throw InputError(QStringLiteral("%1: %2 wavelengths, but the model %3 has %4")
                             .arg(dataPath)
                             .arg(data->wavelengths())
                             .arg(modelPath)
                             .arg(model.axis.size())
                             .toStdString());
    const std::vector<float> axis(model.axis.begin(), model.axis.end());
    data = alignedWithModel(data, dataPath, axis, modelPath, session.cacheDirectory(), options);
    if (plots) {
        for (const QString &name : simcaPictureFiles(model)) {
            outputs.check(dir.filePath(name));
            outputs.check(svgFor(dir.filePath(name)));
        }
    }
    libsgraph::Node *classify = session.createNode("SIMCAClassifyNode", "SIMCA Classify");
    InputNode *modelSource = session.createInput("model");
    InputNode *dataSource = session.createInput("data");
    session.connectPorts(modelSource, "outputData", classify, "inputModel");
    session.connectPorts(dataSource, "outputData", classify, "inputData");
    OutputCatcher *classified = session.catchOutput(classify, "output");
    const int code = outcomeCode(session.run({{modelSource, modelData}, {dataSource, data}}));
    if (code != Ok)
        return code;
    if (!classified->received)
        throw std::runtime_error("SIMCA Classify published no result");
    OutputManifest manifest(dir.absolutePath());
    writeOutput(outputs, manifest, dir.filePath("classified.csv"),
                OutputManifest::sourceOf({classified->value}, "classified.csv"),
                [&](const QString &file, const QString &shown) { Csv::exportFile(classified->value, file, shown); });
    const QStringList truth = truthOf(classified->value, column);
    // The --class column is added to the picture source, because the truth it gives changes how
    // the points are marked.
    if (plots)
        writeSimcaPictures(outputs, manifest, dir, model, classified->value, truth, QFileInfo(dataPath).fileName(),
                           style, pictureOptions(args) + column);
    QJsonObject summary{{"model", simcaModelSummary(model)}, {"spectra", double(classified->value->samples())}};
    const int acceptedColumn = classified->value->metadata().keys().indexOf(QStringLiteral("accepted"));
    QJsonObject acceptedCounts;
    int none = 0;
    for (quint64 r = 0; r < classified->value->samples(); ++r) {
        // Each spectrum adds one to every class that accepts it, and to "none" when no class does.
        const QStringList accepted = classified->value->metadata()
                                         .cell(int(r), acceptedColumn)
                                         .toString()
                                         .split(QStringLiteral("; "), Qt::SkipEmptyParts);
        none += accepted.isEmpty();
        for (const QString &by : accepted)
            acceptedCounts.insert(by, acceptedCounts.value(by).toInt() + 1);
    }
    acceptedCounts.insert("none", none);
    summary.insert("accepted_by", acceptedCounts);
    QJsonObject performance;
    if (!column.isEmpty()) {
        performance = simcaPerformance(model, classified->value, truth);
        summary.insert("performance", performance);
    }
    writeSummaries(args, outputs, manifest, dir, summary, {classified->value, modelData});
    manifest.stage(outputs);
    outputs.commit();
    if (!options.quiet) {
        std::printf("%llu spectra judged by %d class models:", static_cast<unsigned long long>(classified->value->samples()),
                    int(model.classes.size()));
        for (const Simca::ClassModel &one : model.classes)
            std::printf(" %s accepts %d;", qPrintable(one.name), acceptedCounts.value(one.name).toInt());
        std::printf(" none accepts %d.\n", none);
        if (!column.isEmpty())
            printSimcaPerformance(model, performance);
        if (session.servedFromCache())
            std::printf("Served from the cache (%s).\n", qPrintable(session.cacheDirectory()));
        std::printf("Results in %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    }
    return Ok;
}

int simcaCommand(const Arguments &args)
{
    // The first positional chooses the subcommand; simcaTrain and simcaPredict each check the
    // positionals they expect.
    const QString what = args.positional.value(0);
    if (what == QLatin1String("train"))
        return simcaTrain(args);
    if (what == QLatin1String("predict"))
        return simcaPredict(args);
    throw UsageError(what.isEmpty() ? QStringLiteral("simca needs train or predict")
                                    : QStringLiteral("simca takes train or predict, not \"%1\"").arg(what));
}

int preprocessCommand(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    const QString chain = chainOption(args, "chain");
    const QString target = args.required("out");
    // The suffix of --out chooses the format: a dataset for .qvi, CSV for .csv. Anything else is
    // refused before any work.
    const bool dataset = target.endsWith(QLatin1String(".qvi"));
    if (!dataset && !target.endsWith(QLatin1String(".csv")))
        throw UsageError("--out names a .csv or a .qvi file");
    const bool plots = args.flags.contains("plots");
    const Plots::Style style = pictureStyle(args);
    // Named after the output, so that runs into one folder keep their pictures.
    const QString picture = QFileInfo(target).absoluteDir().filePath(QFileInfo(target).completeBaseName() + ".png");
    const CommonOptions options = commonOptions(args);
    StagedOutputs outputs;
    outputs.addInput(args.positional.at(0));
    outputs.check(target);
    if (plots) {
        outputs.check(picture);
        outputs.check(svgFor(picture));
    }

    notePictureOptions(args);
    Session session(options);
    session.loadPlugin();
    const Matrix input = openInput(args, args.positional.at(0), session.cacheDirectory());
    chooseIdColumn(args, input, args.positional.at(0));
    InputNode *source = session.createInput("input");
    OutputCatcher *treated = session.catchOutput(addPreprocess(session, source, chain), "outputData");
    const int code = outcomeCode(session.run({{source, input}}));
    if (code != Ok)
        return code;
    if (!treated->received)
        throw std::runtime_error("Preprocess published no results");
    // These files are written directly to their staged paths, without the manifest, so preprocess
    // writes them on every run.
    if (dataset)
        Csv::copyDataset(treated->value, outputs.stage(target), target);
    else
        Csv::exportFile(treated->value, outputs.stage(target), target);
    if (plots) {
        const Plots::Picture drawn =
            Plots::spectra(treated->value,
                           QStringLiteral("%1, %2").arg(QFileInfo(args.positional.at(0)).fileName(), chain),
                           marking(args), style);
        drawn.writePng(outputs.stage(picture), picture, style);
        drawn.writeSvg(outputs.stage(svgFor(picture)), svgFor(picture), style);
    }
    outputs.commit();
    say(options, QStringLiteral("Wrote %1").arg(QFileInfo(target).absoluteFilePath()));
    if (plots)
        say(options, QStringLiteral("Wrote %1 and %2").arg(picture, svgFor(picture)));
    if (session.servedFromCache())
        say(options, QStringLiteral("Served from the cache (%1).").arg(session.cacheDirectory()));
    return Ok;
}

int runCommand(const Arguments &args)
{
    // The recipe is read and checked before the session starts; bad() turns each problem into an
    // input error prefixed with the recipe's path.
    args.expectPositional(1, "one RECIPE");
    const QString recipePath = args.positional.at(0);
    const QJsonObject recipe = Recipe::read(recipePath);
    auto bad = [&](const QString &what) { return InputError(QStringLiteral("%1: %2").arg(recipePath, what).toStdString()); };
    Recipe::check(recipe, bad);
    StagedOutputs staged;
    const CommonOptions options = commonOptions(args);
    Session session(options);
    session.loadPlugin();
    // Building the graph uses the recipe's folder to resolve its files. --allow-outside lets it
    // name files outside that folder.
    const Recipe::Graph graph = Recipe::build(session, recipe, QFileInfo(recipePath).absoluteDir(),
                                              args.flags.contains("allow-outside"), staged, readOptions(args), bad);
    const Session::Outcome outcome = session.run(graph.inputs);
    // A failed run is asked for a message about the recipe. When there is none, the run ends with
    // the plain failure code below.
    if (outcome == Session::Failed) {
        const QString told = Recipe::failure(graph, session);
        if (!told.isEmpty())
            throw bad(told);
    }
    const int code = outcomeCode(outcome);
    if (code != Ok)
        return code;
    Recipe::writeOutputs(graph, staged);
    staged.commit();
    for (const auto &output : qAsConst(graph.outputs))
        say(options, QStringLiteral("Wrote %1").arg(output.file));
    if (session.servedFromCache())
        say(options, QStringLiteral("Served from the cache (%1).").arg(session.cacheDirectory()));
    return Ok;
}

// Reads one input and writes one file made from it with write.
int convert(const Arguments &args, const QString &input, const QString &target,
            const std::function<void(const Matrix &, const QString &, const QString &)> &write)
{
    // No plug-in is loaded here: the dataset is only read and written again.
    StagedOutputs outputs;
    outputs.addInput(input);
    outputs.check(target);
    Session session(commonOptions(args));
    const Matrix dataset = openInput(args, input, session.cacheDirectory());
    write(dataset, outputs.stage(target), target);
    outputs.commit();
    return Ok;
}

int plotCommand(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    const QString out = args.required("out");
    // The suffix test ignores case, so "OUT.PNG" is accepted; the SVG goes beside it under
    // svgFor's name.
    if (!out.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        throw UsageError("--out names a .png file (the .svg is written beside it)");
    const Plots::Style style = pictureStyle(args);
    const QString input = args.positional.at(0);
    StagedOutputs outputs;
    outputs.addInput(input);
    outputs.check(out);
    outputs.check(svgFor(out));
    // 50 spectra are drawn unless --max-spectra gives another count, which must be 1 or more.
    int maxSpectra = 50;
    if (args.values.contains("max-spectra")) {
        bool ok = false;
        maxSpectra = args.value("max-spectra").toInt(&ok);
        if (!ok || maxSpectra < 1)
            throw UsageError("--max-spectra takes a number of spectra, 1 or more");
    }
    Session session(commonOptions(args));
    const Matrix dataset = openInput(args, input, session.cacheDirectory());
    chooseIdColumn(args, dataset, input);
    const Plots::Picture picture = Plots::spectra(
        dataset, QStringLiteral("Spectra of %1").arg(QFileInfo(input).fileName()), marking(args), style, maxSpectra);
    picture.writePng(outputs.stage(out), out, style);
    picture.writeSvg(outputs.stage(svgFor(out)), svgFor(out), style);
    outputs.commit();
    say(commonOptions(args), QStringLiteral("Wrote %1 and %2").arg(QFileInfo(out).absoluteFilePath(), svgFor(QFileInfo(out).absoluteFilePath())));
    return Ok;
}

int exportCommand(const Arguments &args)
{
    args.expectPositional(2, "a DATASET and a CSV");
    return convert(args, args.positional.at(0), args.positional.at(1),
                   [](const Matrix &dataset, const QString &file, const QString &shown) {
                       Csv::exportFile(dataset, file, shown);
                   });
}

int importCommand(const Arguments &args)
{
    args.expectPositional(2, "a CSV and a DATASET");
    const QString &target = args.positional.at(1);
    StagedOutputs outputs;
    outputs.addInput(args.positional.at(0));
    // No session is made for import: the CSV is read with the reading options and written straight
    // to the staged dataset.
    Csv::importFile(args.positional.at(0), outputs.stage(target), target, readOptions(args));
    outputs.commit();
    return Ok;
}

QString sizeText(quint64 bytes)
{
    return MemoryBudget::text(bytes);
}

int cacheCommand(const Arguments &args)
{
    // With no action, "stats" is shown. Exactly one action is allowed, and it must be one of the
    // four named.
    const QString action = args.positional.value(0, QStringLiteral("stats"));
    if (args.positional.size() > 1 || !QStringList{"list", "stats", "prune", "clear"}.contains(action))
        throw UsageError("cache takes one of list, stats, prune or clear");
    if (args.values.contains("max-size") && action != QLatin1String("prune"))
        throw UsageError("--max-size goes with prune");
    std::optional<quint64> maxSize;
    if (args.values.contains("max-size")) {
        maxSize = MemoryBudget::parse(args.value("max-size"));
        if (!maxSize)
            throw UsageError("--max-size takes a size such as 2G or 500M");
    }
    Session session(commonOptions(args));
    MatrixCache &cache = session.cache();
    const QString directory = session.cacheDirectory();
    if (action == QLatin1String("list")) {
        const MatrixCache::Contents contents = cache.contents();
        std::printf("%-14s %10s  %-19s  %s\n", "entry", "size", "last used", "operation, sources");
        // Only the ".qvi" sources are named, by file name. An entry from another cache generation
        // is marked as coming from an earlier version.
        for (const CacheEntry &entry : contents.entries) {
            QStringList sources;
            for (const CacheSource &source : entry.sources) {
                if (source.fileName.endsWith(QLatin1String(".qvi")))
                    sources << QFileInfo(source.fileName).fileName();
            }
            std::printf("%-14s %10s  %-19s  %s%s (%s)\n", qPrintable(entry.fileName), qPrintable(sizeText(quint64(entry.bytes))),
                        qPrintable(QDateTime::fromMSecsSinceEpoch(entry.used).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))),
                        qPrintable(entry.op.toString()),
                        entry.generation == MatrixCache::Generation ? "" : " [earlier version]",
                        qPrintable(sources.join(QStringLiteral(", "))));
        }
        // Each copy of an input has its name paired with its size in bytes and its last use in
        // milliseconds since the epoch.
        for (const auto &file : contents.files) {
            std::printf("%-14s %10s  %-19s  a copy of an input\n", qPrintable(file.first),
                        qPrintable(sizeText(quint64(file.second.first))),
                        qPrintable(QDateTime::fromMSecsSinceEpoch(file.second.second)
                                       .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
        }
        return Ok;
    }
    if (action == QLatin1String("stats")) {
        const MatrixCache::Contents contents = cache.contents();
        quint64 entryBytes = 0, fileBytes = 0;
        for (const CacheEntry &entry : contents.entries)
            entryBytes += quint64(entry.bytes);
        for (const auto &file : contents.files)
            fileBytes += quint64(file.second.first);
        std::printf("cache:   %s\n", qPrintable(directory));
        std::printf("results: %d (%s)\n", contents.entries.size(), qPrintable(sizeText(entryBytes)));
        std::printf("copies of inputs: %d (%s)\n", contents.files.size(), qPrintable(sizeText(fileBytes)));
        std::printf("in all:  %s of at most %s (setting \"Cache/max_size\")\n", qPrintable(sizeText(contents.bytes)),
                    qPrintable(sizeText(cache.maxSize())));
        return Ok;
    }
    // clear frees everything no running command uses. prune brings the cache down to --max-size
    // or, without it, to the configured maximum.
    const quint64 freed = action == QLatin1String("clear") ? cache.clear() : cache.prune(maxSize.value_or(cache.maxSize()));
    const MatrixCache::Contents left = cache.contents();
    say(commonOptions(args), QStringLiteral("Freed %1; %2 holds %3 in %4 results and %5 copies of inputs.")
                                 .arg(sizeText(freed), directory, sizeText(left.bytes))
                                 .arg(left.entries.size())
                                 .arg(left.files.size()));
    return Ok;
}

// Every command, with its options, in the order `chemtk --help` lists them.
const QVector<CommandLine::Command> &commands()
{
    using CommandLine::Option;
    // Options shared between commands are built once and listed in several commands; the reading
    // and picture options are appended at the end of each list.
    const QVector<Option> &reading = CommandLine::readingOptions();
    const QVector<Option> &pictures = CommandLine::pictureOptions();
    const Option where{"where", "CONDITION",
                       "only the spectra whose metadata meet it: COLUMN=VALUE, !=, <, <=, > or >=, e.g. "
                       "\"train=TRUE\" or \"octane>88\"; given more than once, only the spectra that meet "
                       "every condition"};
    const Option components{"components", "N",
                            "how many score columns to write (1 to 100, default 5); all components are computed, "
                            "and with limits N is also the size of the model they judge by"};
    const Option colorBy{"color-by", "COLUMN",
                         "colour the points or lines by a metadata column: a palette and a legend for text, a colour "
                         "ramp and a colour bar for numbers"};
    const Option json{"json", "FILE", "also write the summary (summary.json) to FILE"};
    const Option contributions{"contributions", "[flagged|all]",
                               "write each flagged spectrum's (or every spectrum's) Q and T2 contribution per "
                               "wavelength to contributions.csv; with --plots, contributions.png draws the worst "
                               "12 flagged",
                               {"flagged", "all"}};
    const Option outFolder{"out", "DIR", "the folder of the results"};
    const Option withSpectra{"with-spectra", "", "scored.csv gets the intensities too"};
    const Option label{"label", "COLUMN", "write the values of a metadata column beside the score points"};
    const Option pcs{"pcs", "I,J",
                     "the components of the score plot (default 1,2): any the model has, whatever --components says"};
    const Option id{"id", "COLUMN",
                    "the metadata column that names the spectra (on the terminal, in summary.json and beside points); "
                    "by default a text column of unique values, sample, name or id first, else \"spectrum N\""};
    // The list is built on the first call and reused afterwards. Its order is the order --help
    // shows, and main looks commands up in it by name.
    static const QVector<CommandLine::Command> list{
        {"nodes", "nodes", "Lists the node types of the plug-in, their ports and their parameters.", {}, nodesCommand},
        {"import", "import SPECTRA.csv DATASET.qvi",
         "Reads a CSV of spectra into a dataset (DATASET.qvi and DATASET.qvd). Columns headed by a number are "
         "wavelengths (\"900\", \"900 nm\", \"1100.5 cm-1\", \"X900\" and \"wl_900\" read as 900 and so on); the "
         "others are per-spectrum metadata.",
         reading, importCommand},
        {"export", "export INPUT SPECTRA.csv",
         "Writes a dataset (or a CSV, read as pca reads it) as CSV: the metadata columns, then the wavelengths.",
         reading + QVector<Option>{where}, exportCommand},
        {"pca", "pca INPUT --out DIR [options]",
         "Calculates the principal components of the spectra of INPUT (.csv or .qvi) and writes loadings.csv, "
         "scored.csv, the model loadings.qvi and summary.json into DIR, with outlier limits (T2 and Q) unless "
         "--limits none.",
         QVector<Option>{outFolder, components,
                         {"preprocess", "CHAIN", "treat the spectra first, e.g. \"msc,sg:15:2:1,autoscale\"; the "
                                                 "model keeps the chain and predict applies it"},
                         {"confidence", "LEVELS", "confidence levels of the limits, e.g. 0.95,0.99 (the first flags)"},
                         {"limits", "KIND", "classic (default), data-driven or none"},
                         {"limits-for", "all", "also fit the limits for every number of components up to "
                                               "--max-components (default 20) and count the flags of each in "
                                               "summary.json"},
                         contributions,
                         {"validate", "K", "how many components to keep: the residual variance of calibration "
                                           "and of an element-wise K-fold cross-validation for 1 to "
                                           "--max-components components, in validation.csv, with a suggestion; "
                                           "the model still has --components"},
                         {"folds", "SPLIT", "how --validate deals the spectra into folds: venetian (default: "
                                            "spectrum i into fold i mod K), contiguous or random:SEED"},
                         {"test", "FILE", "validate on the spectra of FILE too (treated by the fitted "
                                          "preprocessing; --where does not select from it)"},
                         {"max-components", "N", "the most components --validate, --test and --limits-for try "
                                                 "(1 to 100, default 20; fewer when the spectra allow fewer)"},
                         {"memory", "SIZE", "the memory the analysis may hold, e.g. 2G (default: the "
                                            "\"Calculation/memory\" setting, else half of the physical memory); "
                                            "a larger input is streamed from its file; the results' per-spectrum tables "
                                            "(scores, T2, Q) count too and are held whole"},
                         json,
                         withSpectra,
                         {"plots", "", "draw scores, loadings, scree and influence pictures (PNG and SVG)"},
                         colorBy,
                         label,
                         pcs,
                         id,
                         where}
             + pictures + reading,
         pcaCommand},
        {"predict", "predict --model LOADINGS --data INPUT --out DIR [options]",
         "Projects new spectra onto a model written by pca (its loadings.qvi), applying its preprocessing, and "
         "writes scored.csv and summary.json into DIR; with limits in the model, T2, Q and a flag for each.",
         QVector<Option>{{"model", "LOADINGS", "the model: loadings.qvi of chemtk pca"},
                         {"data", "INPUT", "the new spectra (.csv or .qvi)"},
                         outFolder,
                         {"components", "N", "how many of the model's components to project: the score columns "
                                             "written (1 to 100, default 5)"},
                         json,
                         withSpectra,
                         {"plots", "", "draw the new spectra's scores over the model's (PNG and SVG)"},
                         contributions,
                         colorBy,
                         label,
                         pcs,
                         id,
                         where}
             + pictures + reading,
         predictCommand},
        {"simca", "simca train INPUT --class COLUMN --out DIR | simca predict --model M --data D --out DIR",
         "Class models for authentication (DD-SIMCA): train fits one PCA model per class of a metadata column, "
         "each with its preprocessing and its acceptance area, into DIR/simca.qvi; predict judges spectra by "
         "every class (in, extreme or out) and writes the classes that accept each to classified.csv.",
         QVector<Option>{outFolder,
                         {"class", "COLUMN", "train: the column of the classes; predict: the spectra's own classes, "
                                             "for the confusion table, sensitivity and specificity"},
                         {"classes", "A,B,...", "train: the classes to model (default: every class in the column)"},
                         {"components", "N|A=3,B=4", "train: the components of every class (default 5), or per "
                                                     "class with a bare N for the rest"},
                         {"alpha", "A", "train: the significance of the acceptance (extreme) limit (default 0.05)"},
                         {"gamma", "G", "train: the significance of the outlier limit (default 0.01)"},
                         {"estimation", "KIND", "train: classic (moments, default) or robust (medians and "
                                                "interquartile ranges)"},
                         {"preprocess", "CHAIN", "train: a chain fitted on each class's spectra, e.g. \"snv\""},
                         {"model", "M", "predict: simca.qvi of simca train"},
                         {"data", "D", "predict: the spectra to judge"},
                         json,
                         {"plots", "", "an acceptance plot per class, and Cooman's plot of two classes"},
                         id,
                         where}
             + pictures + reading,
         simcaCommand},
        {"pls", "pls INPUT --y COLUMN[,COLUMN...] --out DIR [options]",
         "Calibrates responses from spectra by PLS regression (SIMPLS) and writes the model model.qvi, fitted.csv, "
         "validation.csv (RMSEC, R2, and RMSECV, Q2 and bias with --validate, RMSEP with --test, for every number "
         "of components), coefficients.csv (with VIP) and summary.json into DIR; chemtk predict applies the model.",
         QVector<Option>{outFolder,
                         {"y", "COLUMNS", "the response columns (PLS1 for one, PLS2 for several)"},
                         {"components", "N", "the model's components (default: the suggested number with --validate "
                                             "or --test, else 5 at most)"},
                         {"validate", "K", "K-fold cross-validation of 1 to --max-components components"},
                         {"folds", "SPLIT", "venetian (default), contiguous or random:SEED"},
                         {"test", "FILE", "spectra with the same response columns, predicted for every number of "
                                          "components"},
                         {"max-components", "N", "the most components tried (1 to 100, default 20)"},
                         {"preprocess", "CHAIN", "treat the spectra first; the model keeps the chain"},
                         {"scale-y", "", "scale the responses to unit variance (PLS2 of responses of different units)"},
                         {"confidence", "LEVELS", "levels of the T2 and Q limits of the X part (default 0.95,0.99)"},
                         json,
                         {"plots", "", "predicted against measured, RMSE against components, coefficients and VIP, "
                                       "and the influence plot"},
                         id,
                         where}
             + pictures + reading,
         plsCommand},
        {"preprocess", "preprocess INPUT --chain CHAIN --out FILE.csv|FILE.qvi [options]",
         "Writes the spectra of INPUT treated by a preprocessing chain: steps applied in order, separated by "
         "commas: range:LO-HI[,LO-HI...], snv, msc, sg:WINDOW:ORDER:DERIVATIVE, detrend:ORDER, autoscale, pareto, "
         "normalize:area, normalize:max.",
         QVector<Option>{{"chain", "CHAIN", "the steps, e.g. \"msc,sg:15:2:1,autoscale\""},
                         {"out", "FILE", "the treated spectra, .csv or .qvi"},
                         {"plots", "", "draw them too, as FILE's name with .png and .svg, beside it"},
                         colorBy, id, where}
             + pictures + reading,
         preprocessCommand},
        {"run", "run RECIPE.json [options]",
         "Runs a processing graph from a recipe: \"input\" (name -> file), \"nodes\" (each with \"name\", \"type\" "
         "and \"config\"), \"connections\" (\"source\" and \"sink\" as name.port) and \"output\" (name.port -> "
         ".csv or .qvi file).",
         QVector<Option>{{"allow-outside", "", "let the recipe name files outside its folder"}} + reading,
         runCommand},
        {"cache", "cache [list|stats|prune|clear] [options]",
         "Shows and manages the cache of results: list its results and copies of inputs (most recently used "
         "first), stats (what it holds against its limit, the setting \"Cache/max_size\"), prune (delete what was "
         "used least recently until it fits the limit or --max-size) or clear (delete everything no running "
         "command uses).",
         QVector<Option>{{"max-size", "SIZE", "with prune: the size to bring the cache down to, e.g. 5G"}},
         cacheCommand},
        {"plot", "plot INPUT --out FILE.png [options]",
         "Draws the spectra of INPUT (the first 50 unless --max-spectra) as FILE.png and FILE.svg.",
         QVector<Option>{{"out", "FILE.png", "the picture"},
                         {"max-spectra", "N", "how many spectra to draw (default 50); a colour ramp spans all"},
                         colorBy, id, where}
             + pictures + reading,
         plotCommand},
    };
    return list;
}

} // namespace

// Qt's remarks about the environment (no runtime directory, offscreen
// platform limits) mean nothing to a terminal user; warnings and errors pass.
void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Debug messages pass only from categories starting with "chemtk.". Warnings pass except those
    // about standard paths or size hints. Critical and fatal always pass; info messages and other
    // debug output are dropped.
    if (type == QtDebugMsg && QString(context.category).startsWith("chemtk."))
        std::fprintf(stderr, "%s\n", qPrintable(message));
    else if ((type == QtWarningMsg && !message.startsWith("QStandardPaths:") && !message.contains("propagateSizeHints"))
             || type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

int main(int argc, char **argv)
{
    // A terminal program: draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the application exists, so the platform's own start-up remarks are filtered
    // too.
    qInstallMessageHandler(quietMessages);
    // QT_QPA_PLATFORM is set before this point, because the platform plug-in is chosen when the
    // application is constructed.
    QApplication app(argc, argv);
    Interrupt::install();
    QStringList args = app.arguments().mid(1);
    const QVector<CommandLine::Command> &known = commands();
    // With no arguments the overview goes to stderr and the exit status is 2; asked for with
    // --help or -h, it goes to stdout with 0.
    if (args.isEmpty() || args.first() == "--help" || args.first() == "-h") {
        std::fputs(qPrintable(CommandLine::overview(known)), args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? Usage : Ok;
    }
    if (args.first() == "--manual") {
        CommandLine::ManualText text;
        text.date = QStringLiteral(CHEMTK_RELEASE_DATE);
        text.summary = QStringLiteral("principal component analysis, outlier diagnostics and preprocessing of spectra");
        text.description = QStringLiteral(
            "chemtk runs the chemometrics toolkit on spectra in CSV files or datasets (.qvi and .qvd): principal "
            "component analysis with outlier limits (T2 and Q, classic or data-driven), prediction of new spectra "
            "against a model, preprocessing chains, recipes of processing graphs, and pictures of the results. "
            "Results are kept in a cache, so that a run on unchanged files is not computed again.");
        text.sections = {
            {QStringLiteral("Exit status"),
             QStringLiteral("0 done (every byte written); 1 bad input or a failed computation (the message names the "
                            "file and line); 2 a usage error; 3 declined (a large input was not confirmed); 128 plus "
                            "the signal when interrupted (130 for Ctrl-C).")},
            {QStringLiteral("Files"),
             QStringLiteral("~/.cache/chemtk, the cache of results (setting Cache/directory); ~/.config/chemtk/chemtk.conf, "
                            "the settings (Cache/max_size, Calculation/memory).")},
            {QStringLiteral("See also"),
             QStringLiteral("The README and docs/ in /usr/share/doc/chemtk: reading the results, the file formats, the "
                            "cache and crash safety, performance.")}};
        std::fputs(qPrintable(CommandLine::manualPage(known, QStringLiteral(CHEMTK_VERSION), text)), stdout);
        return Ok;
    }
    // Loading the plug-in is needed to learn the toolkit's version. If that fails, the program's
    // own version is still printed and the error goes to stderr with status 1.
    if (args.first() == "--version") {
        try {
            Session session(CommonOptions{});
            session.loadPlugin();
            std::printf("chemtk %s (toolkit %s)\n", CHEMTK_VERSION, qPrintable(session.toolkit()->versionString()));
        } catch (const std::exception &e) {
            std::printf("chemtk %s\n", CHEMTK_VERSION);
            std::fprintf(stderr, "chemtk: %s\n", e.what());
            return Failure;
        }
        return Ok;
    }
    const QString name = args.takeFirst();
    const CommandLine::Command *command = nullptr;
    // The loop has no break, so the last command with a matching name wins.
    for (const CommandLine::Command &candidate : known) {
        if (candidate.name == name)
            command = &candidate;
    }
    try {
        // The unknown command is raised inside the try, so the catch below prints the overview,
        // since there is no command to show the usage of.
        if (!command)
            throw UsageError(QStringLiteral("unknown command \"%1\"").arg(name));
        const Arguments parsed = CommandLine::parse(*command, args);
        // Help for a single command takes over from running it: nothing is read or computed.
        if (parsed.flags.contains("help")) {
            std::fputs(qPrintable(CommandLine::help(*command)), stdout);
            return Ok;
        }
        return command->run(parsed);
    } catch (const UsageError &e) {
        // The usage of the command at fault, not of every command.
        std::fprintf(stderr, "chemtk: %s\n\n%s", e.what(),
                     qPrintable(command ? CommandLine::usageLine(*command) : CommandLine::overview(known)));
        // Caught before std::exception, so usage errors give status 2 and their usage text, not
        // the general failure path.
        return Usage;
    } catch (const Interrupt::Interrupted &e) {
        std::fprintf(stderr, "chemtk: %s\n", e.what());
        // An interrupt found outside a session's outcome exits the same way: 128 plus the signal.
        return 128 + e.signal();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "chemtk: %s\n", e.what());
        return Failure;
    } catch (std::exception *e) {
        // The storage layer throws some failures as pointers; one that got
        // this far is still a failure with a message, not a crash.
        std::fprintf(stderr, "chemtk: %s\n", qPrintable(DataFile::describe(*e)));
        // The pointer is owned by whoever catches it; it is deleted after its message has been
        // printed.
        delete e;
        return Failure;
    }
}
