// SPDX-License-Identifier: BSD-3-Clause
// chemtk-studio: the toolkit's nodes on a canvas, with their results.

#include "engine/interrupt.h"
#include "graphdocument.h"
#include "studiowindow.h"
#include "viewers.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

namespace {

// The command line: the same options whether it is only looked at (--help,
// --version) or used.
struct Options
{
    QCommandLineOption run{QStringLiteral("run"), QStringLiteral("run the graph once it is open")};
    QCommandLineOption screenshot{QStringLiteral("screenshot"),
                                  QStringLiteral("write a picture of the window to FILE.png after the run"),
                                  QStringLiteral("FILE.png")};
    QCommandLineOption screenshotView{
        QStringLiteral("screenshot-view"),
        QStringLiteral("write a picture of the results view alone, at its size on screen, to FILE.png (after "
                       "--select NODE --tab TAB)"),
        QStringLiteral("FILE.png")};
    QCommandLineOption saveAs{QStringLiteral("save-as"),
                              QStringLiteral("save the opened graph as a recipe (after the run, if any), then go "
                                             "on"),
                              QStringLiteral("FILE.json")};
    QCommandLineOption quit{QStringLiteral("quit"),
                            QStringLiteral("quit after that (exit status 0 when the run finished)")};
    QCommandLineOption cache{QStringLiteral("cache"), QStringLiteral("the result cache"), QStringLiteral("DIR")};
    QCommandLineOption select{QStringLiteral("select"),
                              QStringLiteral("show the results of this node (for screenshots)"),
                              QStringLiteral("NODE")};
    QCommandLineOption tab{QStringLiteral("tab"),
                           QStringLiteral("the results tab to show: Table, Spectra, Scores, Summary or one of the "
                                          "node's figures (Influence, Loadings, ...)"),
                           QStringLiteral("TAB")};
    QCommandLineOption brush{QStringLiteral("brush"),
                             QStringLiteral("select these spectra (rows from 1, e.g. 3,7,12) in the results"),
                             QStringLiteral("ROWS")};
    QCommandLineOption outside{QStringLiteral("allow-outside"),
                               QStringLiteral("let the recipe name files outside its folder (as chemtk run "
                                              "--allow-outside)")};

    void addTo(QCommandLineParser &parser) const
    {
        parser.setApplicationDescription(QStringLiteral("The chemometrics toolkit's processing graphs in a window."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addPositionalArgument(QStringLiteral("RECIPE"), QStringLiteral("a recipe to open (as chemtk run reads)"));
        parser.addOptions({run, screenshot, screenshotView, saveAs, quit, cache, select, tab, brush, outside});
    }
};

void name(QCoreApplication &)
{
    QCoreApplication::setApplicationName(QStringLiteral("chemtk-studio"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CHEMTK_VERSION));
}

// --help and --version (and a command line that does not parse) need no
// window: they are answered before the display is opened, so that they work
// on a machine without one.
bool answeredWithoutWindow(int argc, char **argv, int *code)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    Options options;
    QCommandLineParser parser;
    options.addTo(parser);
    const bool parsed = parser.parse(arguments);
    if (parsed && !parser.isSet(QStringLiteral("help")) && !parser.isSet(QStringLiteral("help-all"))
        && !parser.isSet(QStringLiteral("version")))
        return false;
    QCoreApplication application(argc, argv);
    name(application);
    QCommandLineParser answering;
    options.addTo(answering);
    answering.process(application); // prints, and exits
    *code = 0;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int answered = 0;
    if (answeredWithoutWindow(argc, argv, &answered))
        return answered;
    QApplication app(argc, argv);
    name(app);
    Options option;
    QCommandLineParser parser;
    option.addTo(parser);
    parser.process(app);
    if (parser.positionalArguments().size() > 1) {
        std::fprintf(stderr, "chemtk-studio: one recipe at most\n");
        return 2;
    }
    CommonOptions options;
    options.cacheDirectory = parser.value(option.cache);
    std::unique_ptr<StudioWindow> window;
    try {
        window = std::make_unique<StudioWindow>(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "chemtk-studio: %s\n", e.what());
        return 1;
    }
    window->document()->setAllowOutside(parser.isSet(option.outside));
    const bool unattended = parser.isSet(option.quit);
    if (unattended)
        window->interactor().automaticAnswer = true;
    window->show();
    // SIGINT, SIGTERM and SIGHUP stop a run as Stop does (nothing of the
    // stopped work is kept, no output is half-written) and end the program
    // with 128 + the signal, as chemtk ends.
    Interrupt::install();
    auto interruptedCode = [] { return 128 + Interrupt::received(); };
    QSocketNotifier interrupts(Interrupt::descriptor(), QSocketNotifier::Read);
    QObject::connect(&interrupts, &QSocketNotifier::activated, window.get(), [&] {
        char byte;
        while (::read(Interrupt::descriptor(), &byte, 1) > 0) {
        }
        if (window->isRunning())
            window->stop();
        else
            QApplication::exit(interruptedCode());
    });
    QObject::connect(window.get(), &StudioWindow::runFinished, [&] {
        if (Interrupt::received())
            QApplication::exit(interruptedCode());
    });
    int code = 0;
    QTimer::singleShot(0, window.get(), [&] {
        bool good = true;
        if (!parser.positionalArguments().isEmpty())
            good = window->open(parser.positionalArguments().first());
        if (good && parser.isSet(option.select))
            window->selectNode(parser.value(option.select));
        if (good && parser.isSet(option.run))
            good = window->run() == Session::Finished;
        if (parser.isSet(option.select))
            window->selectNode(parser.value(option.select));
        if (parser.isSet(option.brush)) {
            QSet<int> rows;
            for (const QString &part : parser.value(option.brush).split(QLatin1Char(','), Qt::SkipEmptyParts))
                rows.insert(part.trimmed().toInt() - 1);
            window->viewer()->setSelection(rows);
        }
        if (parser.isSet(option.tab)) {
            for (int i = 0; i < window->viewer()->count(); ++i) {
                if (window->viewer()->tabText(i).compare(parser.value(option.tab), Qt::CaseInsensitive) == 0)
                    window->viewer()->setCurrentIndex(i);
            }
        }
        if (parser.isSet(option.screenshotView)) {
            QApplication::processEvents();
            if (!window->viewer()->grab().save(parser.value(option.screenshotView))) {
                std::fprintf(stderr, "chemtk-studio: %s: cannot be written\n",
                             qPrintable(parser.value(option.screenshotView)));
                good = false;
            }
        }
        if (parser.isSet(option.saveAs) && !window->saveAs(parser.value(option.saveAs)))
            good = false;
        if (parser.isSet(option.screenshot)) {
            QApplication::processEvents();
            if (!window->grab().save(parser.value(option.screenshot))) {
                std::fprintf(stderr, "chemtk-studio: %s: cannot be written\n", qPrintable(parser.value(option.screenshot)));
                good = false;
            }
        }
        if (unattended) {
            if (!good)
                std::fprintf(stderr, "%s", qPrintable(window->log()));
            code = good ? 0 : 1;
            QApplication::quit();
        }
    });
    const int exec = app.exec();
    if (Interrupt::received())
        return interruptedCode();
    return unattended ? code : exec;
}
