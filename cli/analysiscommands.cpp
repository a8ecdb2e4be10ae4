// SPDX-License-Identifier: BSD-3-Clause
// The commands that run an analysis: parse, call the engine, write, print.

#include "commands.h"
#include "parsing.h"

#include "engine/conversions.h"
#include "engine/outputfolder.h"
#include "engine/pcaanalysis.h"
#include "engine/plsanalysis.h"
#include "engine/plsdaanalysis.h"
#include "engine/predictanalysis.h"
#include "engine/preprocessanalysis.h"
#include "engine/recipe.h"
#include "engine/report.h"
#include "engine/simcaanalysis.h"
#include "engine/splitanalysis.h"
#include "engine/stagedoutputs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <memory>

namespace Commands {

namespace {

using CommandLine::Arguments;
using CommandLine::UsageError;

// Writes text exactly as given, converted to the local 8-bit encoding, to standard output; nothing
// is printed when the --quiet flag is set, and no newline is added, so callers end their own
// lines.
void say(const Arguments &args, const QString &text)
{
    if (!args.flags.contains("quiet"))
        std::fputs(text.toLocal8Bit().constData(), stdout);
}

// The printed account of a result, made only when it is printed: it reads
// per-spectrum tables that a quiet run served from the cache never opens.
void sayText(const Arguments &args, const Engine::Result &result)
{
    // The quiet check has to come before result.text() is called. The check inside say() alone
    // would come too late, because text() would already have been evaluated by then.
    if (!args.flags.contains("quiet"))
        say(args, result.text());
}

// Prints the cache note only when this result says it came from the cache. The directory shown is
// the session's.
void sayServed(const Arguments &args, const Engine::Result &result, const Session &session)
{
    if (result.servedFromCache)
        say(args, QStringLiteral("Served from the cache (%1).\n").arg(session.cacheDirectory()));
}

// Replaces whatever the caller's pointer held with a new Session built from the common options,
// then loads the plugin. The caller keeps ownership so the session outlives the run, which matters
// because report writing and the cache note read it afterwards.
Session &startSession(std::unique_ptr<Session> &session, const Arguments &args)
{
    session = std::make_unique<Session>(Parsing::commonOptions(args));
    session->loadPlugin();
    return *session;
}

// The two resultOf overloads let runInFolder accept an analysis whose run() returns either a
// FolderResult or a unique_ptr to one.
const Engine::FolderResult &resultOf(const Engine::FolderResult &result)
{
    return result;
}

// The pointer must not be null; it is dereferenced as is.
const Engine::FolderResult &resultOf(const std::unique_ptr<Engine::FolderResult> &result)
{
    return *result;
}

// The command line as a POSIX shell takes it back: an argument of anything
// but plain characters in single quotes.
QString commandLine()
{
    // An argument made only of these characters is left unquoted, for example --out=res/a.
    // Anything else, such as "my file", is quoted. The pattern is static, so it is compiled once.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=,+@%-]+$"));
    // The first word is always the fixed program name, not the path the program was started by.
    QStringList words{QStringLiteral("chemtk")};
    // mid(1) drops argv[0].
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    // Inside single quotes, each embedded quote becomes '\'' (close the quote, an escaped quote,
    // reopen the quote). For example, it's becomes 'it'\''s'.
    for (const QString &argument : arguments)
        words << (plain.match(argument).hasMatch()
                      ? argument
                      : QLatin1Char('\'') + QString(argument).replace(QLatin1Char('\''), QLatin1String("'\\''"))
                            + QLatin1Char('\''));
    return words.join(QLatin1Char(' '));
}

// The program a report names.
QString programName()
{
    return QStringLiteral("chemtk %1").arg(QStringLiteral(CHEMTK_VERSION));
}

// The command a report names: "pca", or "simca train".
QString commandName(const Arguments &args)
{
    // value(0) is empty when there is no positional argument. Only "train" or "predict" is
    // appended: "simca train data.csv" gives "simca train", and "pca data.csv" gives "pca".
    const QString sub = args.positional.value(0);
    return sub == QLatin1String("train") || sub == QLatin1String("predict") ? args.command + QLatin1Char(' ') + sub
                                                                            : args.command;
}

// The output folder checked before any work, the analysis run, its result
// written into the folder all or nothing, and what it says printed.
template <class Analysis> int runInFolder(const Arguments &args, const Analysis &analysis)
{
    // Fails with a usage error before anything else when --out is missing.
    args.required("out");
    const Engine::WriteOptions writing = Parsing::writeOptions(args);
    writing.check();
    Engine::OutputFolder folder(writing);
    // Inputs are registered before check(), which is given the files the analysis will write. All
    // of this happens before the session exists, so a bad output folder fails before any expensive
    // work.
    for (const QString &input : analysis.inputs())
        folder.addInput(input);
    folder.check(analysis.files());
    Parsing::notePictureOptions(args);
    // Held here, not inside startSession, so *session stays valid after run() for the report and
    // the cache line.
    std::unique_ptr<Session> session;
    // startSession runs only now, after all folder checks have passed.
    const auto result = analysis.run(startSession(session, args));
    const Engine::FolderResult &written = resultOf(result);
    // The results and the report are both written before commit(), so they are part of the same
    // all-or-nothing step. An exception anywhere above means commit() is never reached.
    written.write(folder);
    // A report is written only when a report name was given.
    if (!writing.report.isEmpty())
        folder.writeReport(Engine::analysisReport(programName(), commandName(args), commandLine(), analysis.inputs(),
                                                  *session, folder.notes(), written));
    // Notes are collected by the folder while writing, so they are printed only after the writes.
    for (const QString &note : folder.notes())
        say(args, note + QLatin1Char('\n'));
    folder.commit();
    // The summary and the cache note come after commit(), so they appear only once the results are
    // in place.
    sayText(args, written);
    sayServed(args, written, *session);
    say(args, QStringLiteral("Results in %1\n").arg(QFileInfo(writing.folder).absoluteFilePath()));
    return Ok;
}

// The staged files of an analysis that writes files of its own naming
// (not a folder): checked before any work, the analysis run, written by
// write(result, outputs) all or nothing, and what it says printed.
template <class Analysis, class Write>
int runIntoFiles(const Arguments &args, const Analysis &analysis, Write write)
{
    // Unlike runInFolder, there is no --out requirement and no report here; each file the analysis
    // names is checked on its own.
    StagedOutputs outputs;
    for (const QString &input : analysis.inputs())
        outputs.addInput(input);
    for (const QString &file : analysis.files())
        outputs.check(file);
    Parsing::notePictureOptions(args);
    std::unique_ptr<Session> session;
    const auto result = analysis.run(startSession(session, args));
    // write is the caller's function, which places the result into the staged outputs. Nothing is
    // final until commit().
    write(result, outputs);
    outputs.commit();
    sayText(args, result);
    sayServed(args, result, *session);
    return Ok;
}

// A usage error for each option of `command` (train) given to its predict.
void refuseTrainingOptions(const Arguments &args, const QString &command, std::initializer_list<const char *> options)
{
    // Only options stored as values are looked at, and the first one found throws.
    for (const char *option : options) {
        if (args.values.contains(QLatin1String(option)))
            throw UsageError(
                QStringLiteral("--%1 is an option of %2 train; the model holds it").arg(QLatin1String(option), command));
    }
}

// "COMMAND train ..." or "COMMAND predict ...".
int trainOrPredict(const Arguments &args, const QString &command, int (*train)(const Arguments &),
                   int (*predict)(const Arguments &))
{
    // value(0) is empty when no subcommand was given, which selects the first of the two messages
    // below.
    const QString what = args.positional.value(0);
    if (what == QLatin1String("train"))
        return train(args);
    if (what == QLatin1String("predict"))
        return predict(args);
    throw UsageError(what.isEmpty() ? QStringLiteral("%1 needs train or predict").arg(command)
                                    : QStringLiteral("%1 takes train or predict, not \"%2\"").arg(command, what));
}

int simcaTrain(const Arguments &args)
{
    // Two positionals: "train" and the input. The input is therefore at index 1.
    args.expectPositional(2, "train INPUT");
    Engine::SimcaTrainOptions options;
    options.input = Parsing::inputOptions(args, args.positional.at(1));
    options.classColumn = args.required("class");
    options.classes = args.value("classes");
    // value_or keeps the default already in options when the option is absent.
    options.components = Parsing::optionalText(args, "components").value_or(options.components);
    options.alpha = args.values.contains("alpha") ? args.value("alpha").toDouble() : options.alpha;
    options.gamma = args.values.contains("gamma") ? args.value("gamma").toDouble() : options.gamma;
    options.estimation = Parsing::optionalText(args, "estimation").value_or(options.estimation);
    options.robust = args.has("robust");
    options.chain = Parsing::optionalText(args, "preprocess");
    options.figures = Parsing::figureOptions(args);
    return runInFolder(args, Engine::SimcaTrainAnalysis(options));
}

int simcaPredict(const Arguments &args)
{
    // The only positional allowed is "predict"; the model and the data come from --model and
    // --data.
    args.expectPositional(1, "predict and no other argument");
    Engine::SimcaClassifyOptions options;
    options.model = args.required("model");
    options.data = Parsing::inputOptions(args, args.required("data"));
    // Runs after --model and --data are required, so a missing --model is reported before any
    // refused option.
    refuseTrainingOptions(args, QStringLiteral("simca"),
                          {"classes", "components", "alpha", "gamma", "estimation", "preprocess", "robust"});
    // Optional here; value() gives an empty string when --class is absent.
    options.classColumn = args.value("class");
    options.figures = Parsing::figureOptions(args);
    return runInFolder(args, Engine::SimcaClassifyAnalysis(options));
}

} // namespace

int pca(const Arguments &args)
{
    // Both the positional count and --out are checked before any option is parsed.
    args.expectPositional(1, "one INPUT");
    args.required("out");
    Engine::PcaOptions options;
    options.input = Parsing::inputOptions(args, args.positional.at(0));
    options.components = Parsing::wholeNumber(args, "components", options.components);
    options.limits = Parsing::limitsOptions(args);
    options.robust = args.has("robust");
    options.chain = Parsing::optionalText(args, "preprocess");
    options.figures = Parsing::figureOptions(args);
    options.contributions = args.value("contributions");
    options.validation = Parsing::validationOptions(args);
    // --limits-for accepts only the value all, so once this check passes, its mere presence sets
    // limitsForAll.
    if (args.values.contains("limits-for") && args.value("limits-for") != QLatin1String("all"))
        throw UsageError("--limits-for takes all");
    options.limitsForAll = args.values.contains("limits-for");
    options.allComponents = args.has("all-components");
    return runInFolder(args, Engine::PcaAnalysis(options));
}

int predict(const Arguments &args)
{
    // No positional arguments at all; the empty text makes the error message read "takes none".
    args.expectPositional(0, QString());
    Engine::PredictOptions options;
    options.model = args.required("model");
    options.data = Parsing::inputOptions(args, args.required("data"));
    args.required("out");
    options.components = Parsing::wholeNumber(args, "components", options.components);
    options.figures = Parsing::figureOptions(args);
    options.contributions = args.value("contributions");
    options.resample = args.has("resample");
    return runInFolder(args, Engine::PredictAnalysis(options));
}

int simca(const Arguments &args)
{
    return trainOrPredict(args, QStringLiteral("simca"), simcaTrain, simcaPredict);
}

int pls(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    args.required("out");
    Engine::PlsOptions options;
    options.input = Parsing::inputOptions(args, args.positional.at(0));
    // Splits on commas, skips empty parts and trims each one: "fat, protein" gives "fat" and
    // "protein".
    for (const QString &part : args.required("y").split(QLatin1Char(','), Qt::SkipEmptyParts))
        options.responses << part.trimmed();
    // Set only when given, so the option's own default stays otherwise. The fallback 0 passed to
    // wholeNumber is never used.
    if (args.values.contains("components"))
        options.components = Parsing::wholeNumber(args, "components", 0);
    options.validation = Parsing::validationOptions(args);
    // Only the confidence level is taken from the limits options.
    options.confidence = Parsing::limitsOptions(args).confidence;
    options.chain = Parsing::optionalText(args, "preprocess");
    options.scaleY = args.flags.contains("scale-y");
    if (args.values.contains("intervals"))
        options.intervals = Parsing::wholeNumber(args, "intervals", 0);
    options.intervalWidth = Parsing::realNumber(args, "interval-width", 0);
    options.select = args.value("select");
    options.figures = Parsing::figureOptions(args);
    return runInFolder(args, Engine::PlsAnalysis(options));
}

int plsdaTrain(const Arguments &args)
{
    args.expectPositional(2, "train INPUT");
    // Refused in train and pointed to predict, where these two options belong.
    if (args.values.contains(QStringLiteral("model")) || args.values.contains(QStringLiteral("data")))
        throw UsageError(QStringLiteral("--model and --data are options of plsda predict"));
    Engine::PlsDaTrainOptions options;
    options.input = Parsing::inputOptions(args, args.positional.at(1));
    options.classColumn = args.required("class");
    if (args.values.contains("components"))
        options.components = Parsing::wholeNumber(args, "components", 0);
    options.validation = Parsing::validationOptions(args);
    options.confidence = Parsing::limitsOptions(args).confidence;
    options.rule = Parsing::optionalText(args, "rule").value_or(options.rule);
    options.chain = Parsing::optionalText(args, "preprocess");
    options.figures = Parsing::figureOptions(args);
    return runInFolder(args, Engine::PlsDaTrainAnalysis(options));
}

int plsdaPredict(const Arguments &args)
{
    args.expectPositional(1, "predict and no other argument");
    Engine::PlsDaClassifyOptions options;
    options.model = args.required("model");
    options.data = Parsing::inputOptions(args, args.required("data"));
    // Options that only train uses are refused; the model already fixes them.
    refuseTrainingOptions(args, QStringLiteral("plsda"),
                          {"components", "validate", "folds", "test", "max-components", "rule", "preprocess",
                           "confidence"});
    options.classColumn = args.value("class");
    options.resample = args.has("resample");
    options.figures = Parsing::figureOptions(args);
    return runInFolder(args, Engine::PlsDaClassifyAnalysis(options));
}

int plsda(const Arguments &args)
{
    return trainOrPredict(args, QStringLiteral("plsda"), plsdaTrain, plsdaPredict);
}

int preprocess(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    Engine::PreprocessOptions options;
    options.chain = args.required("chain");
    options.out = args.required("out");
    options.input = Parsing::inputOptions(args, args.positional.at(0));
    options.figures = Parsing::figureOptions(args);
    // The analysis is built before the style check below.
    const Engine::PreprocessAnalysis analysis(options);
    const Figures::Style style = Parsing::pictureStyle(args);
    // A throwaway WriteOptions carrying only the picture style is checked, so a bad style fails
    // before the analysis runs.
    Engine::WriteOptions{QString(), QString(), style, false, QString()}.check();
    // The lambda holds style by reference. This is fine because runIntoFiles calls it before
    // preprocess returns.
    return runIntoFiles(args, analysis, [&style](const Engine::PreprocessResult &result, StagedOutputs &outputs) {
        result.write(outputs, style);
    });
}

int split(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    Engine::SplitOptions options;
    options.out = args.required("out");
    options.input = Parsing::inputOptions(args, args.positional.at(0));
    options.method = Parsing::optionalText(args, "method").value_or(options.method);
    options.test = Parsing::optionalText(args, "test").value_or(options.test);
    options.on = Parsing::optionalText(args, "on").value_or(options.on);
    // Unlike the other commands, an absent --preprocess becomes an empty string here rather than
    // staying unset.
    options.chain = Parsing::optionalText(args, "preprocess").value_or(QString());
    options.withSpectra = args.has("with-spectra");
    return runIntoFiles(args, Engine::SplitAnalysis(options),
                        [](const Engine::SplitResult &result, StagedOutputs &outputs) { result.write(outputs); });
}

int run(const Arguments &args)
{
    args.expectPositional(1, "one RECIPE");
    const QString path = args.positional.at(0);
    // The recipe is loaded before the session is started, so a bad recipe fails before the plugin
    // loads.
    const QJsonObject recipe = Recipe::load(path);
    std::unique_ptr<Session> session;
    startSession(session, args);
    Engine::ReportContext context;
    context.program = programName();
    // The report context records the full shell-quoted command line.
    context.command = commandLine();
    const QStringList written = Recipe::run(*session, path, recipe, args.flags.contains("allow-outside"),
                                            Parsing::readOptions(args), args.value("report"), context);
    for (const QString &file : written)
        say(args, QStringLiteral("Wrote %1\n").arg(file));
    // Here the session itself, not a single result, tells whether anything was served from the
    // cache.
    if (session->servedFromCache())
        say(args, QStringLiteral("Served from the cache (%1).\n").arg(session->cacheDirectory()));
    return Ok;
}

int importSpectra(const Arguments &args)
{
    // The check runs only when there are fewer than two positionals, so any larger count is
    // accepted. Every positional but the last is a source, and the last is the dataset: "a.csv
    // b.csv out" gives sources a.csv and b.csv.
    if (args.positional.size() < 2)
        args.expectPositional(2, "SPECTRA and a DATASET");
    const QStringList sources = args.positional.mid(0, args.positional.size() - 1);
    Csv::ReadOptions reading = Parsing::readOptions(args);
    reading.resample = args.has("resample");
    Engine::Conversions::importSpectra(sources, args.positional.last(), reading);
    return Ok;
}

int exportCsv(const Arguments &args)
{
    args.expectPositional(2, "a DATASET and a CSV");
    // This Session is built without loadPlugin, unlike the one made by startSession.
    Session session(Parsing::commonOptions(args));
    Engine::Conversions::exportSpectra(Parsing::inputOptions(args, args.positional.at(0)),
                                       args.positional.at(1), session, args.value("compression"));
    return Ok;
}

int plot(const Arguments &args)
{
    args.expectPositional(1, "one INPUT");
    Engine::Conversions::PlotOptions options;
    options.out = args.required("out");
    options.style = Parsing::pictureStyle(args);
    options.input = Parsing::inputOptions(args, args.positional.at(0));
    options.colorBy = args.value("color-by");
    options.maxSpectra = Parsing::wholeNumber(args, "max-spectra", options.maxSpectra);
    // Plot options are checked before the session is made.
    options.check();
    Session session(Parsing::commonOptions(args));
    const QStringList written = Engine::Conversions::plotSpectra(options, session);
    // value() gives an empty string for any missing name, so printing is safe even with fewer than
    // two files written.
    say(args, QStringLiteral("Wrote %1 and %2\n").arg(written.value(0), written.value(1)));
    return Ok;
}

} // namespace Commands
