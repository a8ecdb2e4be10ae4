// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <stdexcept>

// chemtk's command line: a command, then its arguments and options, parsed
// by QCommandLineParser against that command's own list of options.
namespace CommandLine {

// A mistake on the command line: printed with the usage of the command it
// concerns (or of chemtk, when there is none) and exit status 2.
class UsageError : public std::runtime_error
{
public:
    explicit UsageError(const QString &message, const QString &command = QString());
    QString command() const { return m_command; }

private:
    QString m_command;
};

struct Option
{
    QString name;        // without the dashes
    QString valueName;   // empty for a flag
    QString description;
    // Values the option may be given; when not empty, the value may be left
    // out, and the first one is taken.
    QStringList optionalValues = {};
};

struct Arguments
{
    QString command;
    QStringList positional;
    QMap<QString, QString> values; // the last value of each option given
    QStringList metaColumns;       // every --meta
    QStringList conditions;        // every --where, in order
    QSet<QString> flags;

    bool has(const QString &name) const { return values.contains(name) || flags.contains(name); }
    QString value(const QString &name) const { return values.value(name); }
    QString required(const QString &name) const;
    // Throws unless there are count positional arguments (named in the message).
    void expectPositional(int count, const QString &what) const;
};

struct Command
{
    QString name;
    QString synopsis;    // after "chemtk "
    QString description; // a paragraph or two
    QVector<Option> options;
    std::function<int(const Arguments &)> run;
};

// The options every command takes (--cache, --yes, --quiet, --help).
const QVector<Option> &commonOptions();
// Those of commands that read spectra (--meta, --transpose, --missing).
const QVector<Option> &readingOptions();
// Those of commands that draw (--dpi, --size).
const QVector<Option> &pictureOptions();

// Parses the arguments after the command name; throws UsageError.
Arguments parse(const Command &command, const QStringList &arguments);

// `chemtk COMMAND --help`.
QString help(const Command &command);
// The one line of usage shown with a mistake.
QString usageLine(const Command &command);
// `chemtk --help`: every command's synopsis.
QString overview(const QVector<Command> &commands);

// What a manual page says besides the commands and their options.
struct ManualText
{
    QString date;        // of the release
    QString summary;     // the NAME line
    QString description; // a paragraph
    QVector<QPair<QString, QString>> sections; // title -> text, after the commands
};
// `chemtk --manual`: the manual page (roff), made from the same lists of
// commands and options as the help, so the two never differ.
QString manualPage(const QVector<Command> &commands, const QString &version, const ManualText &text);

} // namespace CommandLine
