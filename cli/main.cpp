// SPDX-License-Identifier: BSD-3-Clause
// chemtk: runs the chemometrics toolkit from a terminal, on the user's files,
// the way a desktop host would: through the plug-in and its node interfaces.
// What it computes is the engine's; here the arguments are read and the
// outcome turned into an exit status.

#include "commandline.h"
#include "commands.h"

#include "engine/interrupt.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/session.h"

#include "data/datafile.h"
#include "plugin/toolkit.h"

#include <QApplication>

#include <csignal>
#include <cstdio>

using CommandLine::UsageError;
using namespace Commands;

namespace {

int outcomeCode(Session::Outcome outcome)
{
    switch (outcome) {
    case Session::Finished:
        return Ok;
    case Session::Declined:
        return Declined;
    case Session::Interrupted: {
        const int signal = Interrupt::received();
        return 128 + (signal ? signal : SIGINT);
    }
    case Session::Failed:
        break;
    }
    return Failure;
}

int manual()
{
    CommandLine::ManualText text;
    text.date = QStringLiteral(CHEMTK_RELEASE_DATE);
    text.summary = QStringLiteral(
        "principal component analysis, outlier diagnostics and preprocessing of spectra");
    text.description = QStringLiteral(
        "chemtk runs the chemometrics toolkit on spectra in CSV files or datasets (.qvi and .qvd): "
        "principal "
        "component analysis with outlier limits (T2 and Q, classic or data-driven), prediction of "
        "new spectra "
        "against a model, preprocessing chains, recipes of processing graphs, and pictures of the "
        "results. "
        "Results are kept in a cache, so that a run on unchanged files is not computed again.");
    text.sections = {{QStringLiteral("Exit status"),
                      QStringLiteral("0 done (every byte written); 1 bad input or a failed "
                                     "computation (the message names the "
                                     "file and line); 2 a usage error; 3 declined (a large input "
                                     "was not confirmed); 128 plus "
                                     "the signal when interrupted (130 for Ctrl-C).")},
                     {QStringLiteral("Files"),
                      QStringLiteral("~/.cache/chemtk, the cache of results (setting "
                                     "Cache/directory); ~/.config/chemtk/chemtk.conf, "
                                     "the settings (Cache/max_size, Calculation/memory).")},
                     {QStringLiteral("See also"),
                      QStringLiteral("The README and docs/ in /usr/share/doc/chemtk: reading the "
                                     "results, the file formats, the "
                                     "cache and crash safety, performance.")}};
    std::fputs(
        qPrintable(CommandLine::manualPage(Commands::all(), QStringLiteral(CHEMTK_VERSION), text)),
        stdout);
    return Ok;
}

int version()
{
    try {
        Session session(CommonOptions{});
        session.loadPlugin();
        std::printf("chemtk %s (toolkit %s)\n", CHEMTK_VERSION,
                    qPrintable(session.toolkit()->versionString()));
    } catch (const std::exception &e) {
        std::printf("chemtk %s\n", CHEMTK_VERSION);
        std::fprintf(stderr, "chemtk: %s\n", e.what());
        return Failure;
    }
    return Ok;
}

// Runs the named command; every failure becomes its message and exit status.
int dispatch(const QString &name, const QStringList &args)
{
    const QVector<CommandLine::Command> &known = Commands::all();
    const CommandLine::Command *command = nullptr;
    for (const CommandLine::Command &candidate : known) {
        if (candidate.name == name)
            command = &candidate;
    }
    try {
        if (!command)
            throw UsageError(QStringLiteral("unknown command \"%1\"").arg(name));
        const CommandLine::Arguments parsed = CommandLine::parse(*command, args);
        if (parsed.flags.contains("help")) {
            std::fputs(qPrintable(CommandLine::help(*command)), stdout);
            return Ok;
        }
        return command->run(parsed);
    } catch (const Engine::Unfinished &e) {
        return outcomeCode(e.outcome());
    } catch (const std::runtime_error &e) {
        const bool usage =
            dynamic_cast<const UsageError *>(&e) || dynamic_cast<const Engine::OptionError *>(&e);
        if (!usage)
            throw;
        // The usage of the command at fault, not of every command.
        std::fprintf(
            stderr, "chemtk: %s\n\n%s", e.what(),
            qPrintable(command ? CommandLine::usageLine(*command) : CommandLine::overview(known)));
        return Usage;
    }
}

} // namespace

// Qt's remarks about the environment (no runtime directory, offscreen
// platform limits) mean nothing to a terminal user; warnings and errors pass.
void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg && QString(context.category).startsWith("chemtk."))
        std::fprintf(stderr, "%s\n", qPrintable(message));
    else if ((type == QtWarningMsg && !message.startsWith("QStandardPaths:") &&
              !message.contains("propagateSizeHints")) ||
             type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

int main(int argc, char **argv)
{
    // A terminal program: draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietMessages);
    QApplication app(argc, argv);
    Interrupt::install();
    QStringList args = app.arguments().mid(1);
    const QVector<CommandLine::Command> &known = Commands::all();
    if (args.isEmpty() || args.first() == "--help" || args.first() == "-h") {
        std::fputs(qPrintable(CommandLine::overview(known)), args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? Usage : Ok;
    }
    if (args.first() == "--manual")
        return manual();
    if (args.first() == "--version")
        return version();
    const QString name = args.takeFirst();
    try {
        return dispatch(name, args);
    } catch (const Interrupt::Interrupted &e) {
        std::fprintf(stderr, "chemtk: %s\n", e.what());
        return 128 + e.signal();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "chemtk: %s\n", e.what());
        return Failure;
    } catch (std::exception *e) {
        // The storage layer throws some failures as pointers; one that got
        // this far is still a failure with a message, not a crash.
        std::fprintf(stderr, "chemtk: %s\n", qPrintable(DataFile::describe(*e)));
        delete e;
        return Failure;
    }
}
