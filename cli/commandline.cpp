// SPDX-License-Identifier: BSD-3-Clause
#include "commandline.h"

#include <QCommandLineParser>

namespace CommandLine {

// The message goes to runtime_error as std::string; the command name is kept alongside it.
UsageError::UsageError(const QString &message, const QString &command)
    : std::runtime_error(message.toStdString())
    , m_command(command)
{
}

// A value given as empty (--out=) still counts as present. The value returned is the last one
// given, as parse stores it.
QString Arguments::required(const QString &name) const
{
    if (!values.contains(name))
        throw UsageError(QStringLiteral("missing --%1").arg(name), command);
    return values.value(name);
}

// The count must match exactly. With count 1 and positionals [a, b], the error names "b", the
// first extra one.
void Arguments::expectPositional(int count, const QString &what) const
{
    if (positional.size() == count)
        return;
    if (positional.size() > count)
        throw UsageError(QStringLiteral("unexpected argument \"%1\" (%2 takes %3)")
                             .arg(positional.at(count), command, what.isEmpty() ? QStringLiteral("none") : what),
                         command);
    throw UsageError(QStringLiteral("%1 needs %2").arg(command, what), command);
}

const QVector<Option> &commonOptions()
{
    // Built once, then appended to every command's own options by parse and help.
    static const QVector<Option> options{
        {"cache", "DIR", "the result cache (default: the \"Cache/directory\" setting, ~/.cache/chemtk)"},
        {"yes", "", "answer yes when a large input asks for confirmation"},
        {"quiet", "", "no progress bar and no summary"},
        {"help", "", "this text"},
    };
    return options;
}

const QVector<Option> &readingOptions()
{
    static const QVector<Option> options{
        {"meta", "COLUMN", "a CSV column headed by a number (\"2021\") that is metadata, not a wavelength; repeatable"},
        {"transpose", "", "the CSV has one wavelength per row and one spectrum per column (the first column the "
                          "wavelengths, the header the spectrum names)"},
        {"missing", "MODE", "empty, NA, NaN or ? intensities: error (default), drop-spectra or drop-wavelengths"},
    };
    return options;
}

const QVector<Option> &pictureOptions()
{
    static const QVector<Option> options{
        {"size", "WxH", "the picture's size in points (default 1000x620); the SVG beside the PNG has it too"},
        {"dpi", "DPI", "the PNG's resolution (default 96: one pixel per point)"},
    };
    return options;
}

Arguments parse(const Command &command, const QStringList &arguments)
{
    QCommandLineParser parser;
    // With this mode, -out is read as --out, not as the letters o, u and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QVector<Option> all = command.options;
    all += commonOptions();
    for (const Option &option : qAsConst(all)) {
        QStringList names{option.name};
        // help also answers to -h.
        if (option.name == QLatin1String("help"))
            names << QStringLiteral("h");
        parser.addOption(QCommandLineOption(names, option.description, option.valueName));
    }
    parser.addPositionalArgument(QStringLiteral("arguments"), QString());
    // QCommandLineParser has no optional values: an option that may go
    // without one gets its first value when the next argument is not one of
    // its values.
    QStringList given = arguments;
    // Each option with optional values is rewritten in a copy of the arguments, before
    // QCommandLineParser sees them.
    for (const Option &option : qAsConst(all)) {
        if (option.optionalValues.isEmpty())
            continue;
        for (int i = 0; i < given.size(); ++i) {
            // Anything after "--" is positional and is left untouched.
            if (given.at(i) == QLatin1String("--"))
                break;
            // Matches both --name and -name, because single-dash words are long options. A form
            // like --name=v is a different string, so it is skipped.
            if (given.at(i) != QLatin1String("--") + option.name && given.at(i) != QLatin1String("-") + option.name)
                continue;
            // For an option x with values {a, b}: "--x b" is left for the parser, while "--x
            // in.csv" becomes "--x=a in.csv".
            if (i + 1 < given.size() && option.optionalValues.contains(given.at(i + 1)))
                continue;
            given[i] = QStringLiteral("--%1=%2").arg(option.name, option.optionalValues.constFirst());
        }
    }
    // An argv[0] is prepended because the parser skips the first element.
    if (!parser.parse(QStringList{QStringLiteral("chemtk")} + given))
        throw UsageError(parser.errorText(), command.name);
    Arguments parsed;
    parsed.command = command.name;
    parsed.positional = parser.positionalArguments();
    for (const Option &option : qAsConst(all)) {
        if (!parser.isSet(option.name))
            continue;
        // Options without a value name are recorded only as flags, never in values.
        if (option.valueName.isEmpty()) {
            parsed.flags.insert(option.name);
        } else {
            // When an option is repeated, values keeps its last value. Only meta and where keep
            // every value.
            parsed.values.insert(option.name, parser.values(option.name).constLast());
            if (option.name == QLatin1String("meta"))
                parsed.metaColumns = parser.values(option.name);
            if (option.name == QLatin1String("where"))
                parsed.conditions = parser.values(option.name);
        }
    }
    return parsed;
}

QString usageLine(const Command &command)
{
    return QStringLiteral("Usage: chemtk %1\nRun \"chemtk %2 --help\" for its options.\n").arg(command.synopsis, command.name);
}

namespace {

// text in lines of at most width characters, each after indent spaces but
// the first, which follows whatever comes before it.
QString wrapped(const QString &text, int indent, int width)
{
    QString out, line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // A line breaks only once it already holds a word. With width 10, "aaaa bbbb" is 9
        // characters, and adding " cccc" would make 14, so cccc starts a new line. A single word
        // longer than the width stays unbroken.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            out += line + QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return out + line;
}

} // namespace

QString help(const Command &command)
{
    // Split on single spaces with empty parts skipped, so runs of spaces collapse to one.
    QString text = QStringLiteral("Usage: chemtk %1\n\n%2\n\nOptions:\n").arg(command.synopsis, wrapped(command.description, 0, 78));
    QVector<Option> all = command.options;
    all += commonOptions();
    for (const Option &option : qAsConst(all)) {
        QString name = QStringLiteral("--") + option.name;
        if (!option.valueName.isEmpty())
            name += QLatin1Char(' ') + option.valueName;
        // The continuation indent of 25 is 2 spaces, 22 for the name, then 1 space; that leaves 53
        // of 78 columns.
        const QString description = wrapped(option.description, 25, 53);
        // A negative field width left-aligns and pads the name to 22. Longer names get a line of
        // their own, and the description starts on the next line at the same column.
        if (name.size() < 22)
            text += QStringLiteral("  %1 %2\n").arg(name, -22).arg(description);
        else
            text += QStringLiteral("  %1\n  %2 %3\n").arg(name).arg(QString(), -22).arg(description);
    }
    return text;
}

QString overview(const QVector<Command> &commands)
{
    QString text = QStringLiteral("Usage: chemtk COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n");
    for (const Command &command : commands)
        text += QStringLiteral("  %1\n").arg(command.synopsis);
    text += QStringLiteral("\nRun \"chemtk COMMAND --help\" for a command's options, \"chemtk --version\" for the "
                           "version, \"chemtk --manual\" for the manual page (roff).\n");
    return text;
}

namespace {

// Text for roff: backslashes and leading dots or quotes neutralised.
QString roff(QString text)
{
    // Backslashes must be escaped first; otherwise the backslashes added below for '-' and '\&'
    // would be escaped again.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
    text.replace(QLatin1Char('-'), QStringLiteral("\\-"));
    // A leading dot or quote would start a roff request; the zero-width \& in front prevents that.
    if (text.startsWith(QLatin1Char('.')) || text.startsWith(QLatin1Char('\'')))
        text.prepend(QStringLiteral("\\&"));
    return text;
}

} // namespace

QString manualPage(const QVector<Command> &commands, const QString &version, const ManualText &text)
{
    QString page = QStringLiteral(".TH CHEMTK 1 \"%1\" \"chemtk %2\" \"User Commands\"\n").arg(text.date, version);
    page += QStringLiteral(".SH NAME\nchemtk \\- %1\n").arg(roff(text.summary));
    page += QStringLiteral(".SH SYNOPSIS\n");
    for (const Command &command : commands)
        page += QStringLiteral(".B chemtk\n%1\n.br\n").arg(roff(command.synopsis));
    page += QStringLiteral(".SH DESCRIPTION\n%1\n").arg(roff(text.description));
    page += QStringLiteral(".SH COMMANDS\n");
    for (const Command &command : commands) {
        page += QStringLiteral(".SS %1\n.B chemtk %2\n.PP\n%3\n").arg(roff(command.name), roff(command.synopsis),
                                                                     roff(command.description));
        // Only each command's own options appear here; the common options get a section of their
        // own below.
        for (const Option &option : command.options) {
            page += QStringLiteral(".TP\n.B \\-\\-%1").arg(roff(option.name));
            if (!option.valueName.isEmpty())
                page += QStringLiteral(" \\fI%1\\fR").arg(roff(option.valueName));
            page += QStringLiteral("\n%1\n").arg(roff(option.description));
        }
    }
    page += QStringLiteral(".SH OPTIONS OF EVERY COMMAND\n");
    for (const Option &option : commonOptions()) {
        page += QStringLiteral(".TP\n.B \\-\\-%1").arg(roff(option.name));
        if (!option.valueName.isEmpty())
            page += QStringLiteral(" \\fI%1\\fR").arg(roff(option.valueName));
        page += QStringLiteral("\n%1\n").arg(roff(option.description));
    }
    for (const auto &section : text.sections)
        page += QStringLiteral(".SH %1\n%2\n").arg(roff(section.first.toUpper()), roff(section.second));
    return page;
}

} // namespace CommandLine
