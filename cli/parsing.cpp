// SPDX-License-Identifier: BSD-3-Clause
#include "parsing.h"

#include "framework/memorybudget.h"

#include <QRegularExpression>

#include <climits>
#include <cmath>
#include <cstdio>

namespace Parsing {

using CommandLine::UsageError;

namespace {

// A number that is no number: the engine refuses it with the option's
// message.
constexpr int NotANumber = INT_MIN;

} // namespace

double realNumber(const Arguments &args, const QString &name, double fallback)
{
    if (!args.values.contains(name))
        return fallback;
    bool ok = false;
    const double value = args.value(name).toDouble(&ok);
    return ok ? value : std::nan("");
}

// Works like realNumber for whole numbers. Text such as "3.5" or "x" becomes NotANumber (INT_MIN),
// which is kept apart from the fallback used when the option is absent.
int wholeNumber(const Arguments &args, const QString &name, int fallback)
{
    if (!args.values.contains(name))
        return fallback;
    bool ok = false;
    const int value = args.value(name).toInt(&ok);
    return ok ? value : NotANumber;
}

std::optional<QString> optionalText(const Arguments &args, const QString &name)
{
    return args.values.contains(name) ? std::optional<QString>(args.value(name)) : std::nullopt;
}

CommonOptions commonOptions(const Arguments &args)
{
    CommonOptions options;
    options.cacheDirectory = args.value("cache");
    options.yes = args.flags.contains("yes");
    options.quiet = args.flags.contains("quiet");
    // Only a given --memory is parsed. Unlike the numeric options, a size that MemoryBudget::parse
    // rejects is a usage error right here. An absent --memory keeps the record's own budget.
    if (args.values.contains("memory")) {
        const std::optional<quint64> bytes = MemoryBudget::parse(args.value("memory"));
        if (!bytes)
            throw UsageError("--memory takes a size such as 2G, 512M or 1.5G");
        options.memoryBudget = *bytes;
    }
    return options;
}

Csv::ReadOptions readOptions(const Arguments &args)
{
    Csv::ReadOptions options;
    options.metadataHeaders = args.metaColumns;
    options.transpose = args.flags.contains("transpose");
    // Without --missing the ReadOptions default stays. Any word that Csv::missingFromText does not
    // know is a usage error.
    if (args.values.contains("missing")) {
        const std::optional<Csv::ReadOptions::Missing> mode = Csv::missingFromText(args.value("missing"));
        if (!mode)
            throw UsageError("--missing takes error, drop-spectra or drop-wavelengths");
        options.missing = *mode;
    }
    return options;
}

Engine::InputOptions inputOptions(const Arguments &args, const QString &path)
{
    return {path, readOptions(args), args.conditions, args.value("id")};
}

Engine::FigureOptions figureOptions(const Arguments &args)
{
    Engine::FigureOptions options;
    options.plots = args.flags.contains("plots");
    options.colorBy = args.value("color-by");
    options.label = args.value("label");
    // --pcs needs exactly two comma-separated whole numbers, with spaces allowed around each. "1,
    // 3" gives (1, 3), while "1", "1,2,3" or "1,x" give (0, 0).
    if (args.values.contains("pcs")) {
        const QStringList parts = args.value("pcs").split(QLatin1Char(','));
        bool okX = false, okY = false;
        const int x = parts.value(0).trimmed().toInt(&okX),
                  y = parts.value(1).trimmed().toInt(&okY);
        options.pcs = parts.size() == 2 && okX && okY ? qMakePair(x, y) : qMakePair(0, 0);
    }
    return options;
}

Figures::Style pictureStyle(const Arguments &args)
{
    Figures::Style style;
    if (args.values.contains("size")) {
        // The whole value must be digits, an x or X, then digits. "800x600" gives 800 by 600, and
        // "800 x 600" gives an empty size.
        static const QRegularExpression pattern(QStringLiteral("^(\\d+)[xX](\\d+)$"));
        const QRegularExpressionMatch match = pattern.match(args.value("size"));
        style.size = match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt())
                                      : QSize(0, 0);
    }
    // Passing style.dpi as the fallback keeps Figures::Style's default when --dpi is not given.
    style.dpi = realNumber(args, "dpi", style.dpi);
    return style;
}

Engine::WriteOptions writeOptions(const Arguments &args)
{
    return {args.value("out"), args.value("json"), pictureStyle(args), args.flags.contains("with-spectra"),
            args.value("report")};
}

Engine::ValidationOptions validationOptions(const Arguments &args)
{
    Engine::ValidationOptions options;
    // folds keeps the record's default unless --validate is given. The --folds check below reads
    // it, so this step must come first.
    if (args.values.contains("validate"))
        options.folds = wholeNumber(args, "validate", 0);
    if (args.values.contains("folds")) {
        if (!options.folds)
            throw UsageError(
                "--folds says how --validate splits the spectra; give --validate K too");
        // At most ten digits always fit in qint64, so the INT_MAX test below is exact. "random:42"
        // gives split "random" and seed 42. "random:9999999999" gives seed -1. Any other text,
        // such as "contiguous", is passed on as the split name with seed -1.
        static const QRegularExpression random(QStringLiteral("^random:(\\d{1,10})$"));
        const QRegularExpressionMatch match = random.match(args.value("folds"));
        const qint64 seed = match.hasMatch() ? match.captured(1).toLongLong() : -1;
        options.split = match.hasMatch() ? QStringLiteral("random") : args.value("folds");
        options.seed = seed <= INT_MAX ? int(seed) : -1;
    }
    options.test = args.value("test");
    // This runs after folds and test are filled in, because asked() is called on the filled
    // record. --max-components with no validation, no test set and no --limits-for is a usage
    // error.
    if (args.values.contains("max-components") && !options.asked() &&
        !args.values.contains("limits-for"))
        throw UsageError("--max-components goes with --validate, --test or --limits-for");
    options.maxComponents = wholeNumber(args, "max-components", options.maxComponents);
    return options;
}

Engine::LimitsOptions limitsOptions(const Arguments &args)
{
    Engine::LimitsOptions options;
    // Each option that is not given keeps the value LimitsOptions starts with.
    options.confidence = optionalText(args, "confidence").value_or(options.confidence);
    options.method = optionalText(args, "limits").value_or(options.method);
    options.estimation = optionalText(args, "estimation").value_or(options.estimation);
    return options;
}

void notePictureOptions(const Arguments &args)
{
    // With --plots these options are used, so there is nothing to note.
    if (args.flags.contains("plots"))
        return;
    // This only prints a note on stderr, one line for each option given, and the command goes on.
    for (const char *name : {"color-by", "label", "pcs"}) {
        if (args.values.contains(QLatin1String(name)))
            std::fprintf(stderr,
                         "chemtk: --%s is used by the pictures, which only --plots draws; no "
                         "picture is drawn\n",
                         name);
    }
}

} // namespace Parsing
