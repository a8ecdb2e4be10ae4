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

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("chemtk-studio"));
    QApplication::setApplicationVersion(QStringLiteral(CHEMTK_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The chemometrics toolkit's processing graphs in a window."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("RECIPE"), QStringLiteral("a recipe to open (as chemtk run reads)"));
    const QCommandLineOption runOption(QStringLiteral("run"), QStringLiteral("run the graph once it is open"));
    const QCommandLineOption screenshotOption(QStringLiteral("screenshot"),
                                              QStringLiteral("write a picture of the window to FILE.png after "
                                                             "the run"),
                                              QStringLiteral("FILE.png"));
    const QCommandLineOption quitOption(QStringLiteral("quit"), QStringLiteral("quit after that (exit status 0 "
                                                                               "when the run finished)"));
    const QCommandLineOption cacheOption(QStringLiteral("cache"), QStringLiteral("the result cache"),
                                         QStringLiteral("DIR"));
    const QCommandLineOption selectOption(QStringLiteral("select"),
                                          QStringLiteral("show the results of this node (for screenshots)"),
                                          QStringLiteral("NODE"));
    const QCommandLineOption tabOption(QStringLiteral("tab"),
                                       QStringLiteral("the results tab to show: Table, Spectra, Scores, Summary "
                                                      "or one of the node's figures (Influence, Loadings, ...)"),
                                       QStringLiteral("TAB"));
    const QCommandLineOption brushOption(QStringLiteral("brush"),
                                         QStringLiteral("select these spectra (rows from 1, e.g. 3,7,12) in the "
                                                        "results"),
                                         QStringLiteral("ROWS"));
    const QCommandLineOption outsideOption(QStringLiteral("allow-outside"),
                                           QStringLiteral("let the recipe name files outside its folder (as chemtk "
                                                          "run --allow-outside)"));
    parser.addOptions(
        {runOption, screenshotOption, quitOption, cacheOption, selectOption, tabOption, brushOption, outsideOption});
    parser.process(app);
    if (parser.positionalArguments().size() > 1) {
        std::fprintf(stderr, "chemtk-studio: one recipe at most\n");
        return 2;
    }
    CommonOptions options;
    options.cacheDirectory = parser.value(cacheOption);
    std::unique_ptr<StudioWindow> window;
    try {
        window = std::make_unique<StudioWindow>(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "chemtk-studio: %s\n", e.what());
        return 1;
    }
    window->document()->setAllowOutside(parser.isSet(outsideOption));
    const bool unattended = parser.isSet(quitOption);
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
        if (good && parser.isSet(selectOption))
            window->selectNode(parser.value(selectOption));
        if (good && parser.isSet(runOption))
            good = window->run() == Session::Finished;
        if (parser.isSet(selectOption))
            window->selectNode(parser.value(selectOption));
        if (parser.isSet(brushOption)) {
            QSet<int> rows;
            for (const QString &part : parser.value(brushOption).split(QLatin1Char(','), Qt::SkipEmptyParts))
                rows.insert(part.trimmed().toInt() - 1);
            window->viewer()->setSelection(rows);
        }
        if (parser.isSet(tabOption)) {
            for (int i = 0; i < window->viewer()->count(); ++i) {
                if (window->viewer()->tabText(i).compare(parser.value(tabOption), Qt::CaseInsensitive) == 0)
                    window->viewer()->setCurrentIndex(i);
            }
        }
        if (parser.isSet(screenshotOption)) {
            QApplication::processEvents();
            if (!window->grab().save(parser.value(screenshotOption))) {
                std::fprintf(stderr, "chemtk-studio: %s: cannot be written\n", qPrintable(parser.value(screenshotOption)));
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
