// SPDX-License-Identifier: BSD-3-Clause
#include "engine/session.h"

#include "engine/interrupt.h"
#include "framework/pendingwork.h"

#include "plugin/toolkit.h"
#include "libsgraph/abstractnodefactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// CHEMTK_PLUGIN wins when set. Otherwise the first candidate that exists beside the executable is
// used. When none exists, the build-tree path is still returned, so the load error names a
// concrete file.
QString pluginPath()
{
    const QString configured = qEnvironmentVariable("CHEMTK_PLUGIN");
    if (!configured.isEmpty())
        return configured;
    const QDir here(QCoreApplication::applicationDirPath());
    // Installed (bin/../lib/chemtk/plugins), then in the build tree.
    for (const QString &candidate : {QStringLiteral(CHEMTK_INSTALLED_PLUGINS "/libtoolkitchemometrics.so"),
                                     QStringLiteral("../plugins/libtoolkitchemometrics.so"),
                                     QStringLiteral("plugins/libtoolkitchemometrics.so")}) {
        if (QFileInfo::exists(here.filePath(candidate)))
            return QDir::cleanPath(here.filePath(candidate));
    }
    return here.filePath(QStringLiteral("../plugins/libtoolkitchemometrics.so"));
}

} // namespace

// Asks in this order: --yes answers yes at once; a note set by answerYes is printed and counts as
// yes; with no terminal on stdin the answer is no, with a hint. Otherwise one line is read, and
// only y, Y, yes or Yes count, so an empty line or end of input means no.
bool TerminalInteractor::question(const QString &message, const QString &title)
{
    if (m_yes)
        return true;
    if (!m_note.isEmpty()) {
        std::fprintf(stderr, "chemtk: %s\n", qPrintable(m_note));
        return true;
    }
    if (!isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "%s: %s\nNo terminal to answer on; use --yes to go ahead.\n",
                     qPrintable(title), qPrintable(message));
        return false;
    }
    // Over the progress bar, which is drawn on the same line.
    std::fprintf(stderr, "%s%s\n%s [y/N] ", isatty(STDERR_FILENO) ? "\r\033[K" : "", qPrintable(title),
                 qPrintable(message));
    // The prompt ends without a newline, so it is flushed before reading blocks on stdin.
    std::fflush(stderr);
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// Nodes find settings, cache and interactor through the container. MemoryBudget is bound only for
// a positive budget. The cache is initialized before setDirectory, so the --cache directory is the
// one in effect for this run.
Session::Session(const CommonOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    m_settings = std::make_unique<Settings>(QStringLiteral("chemtk"), QStringLiteral("chemtk"));
    m_interactor = std::make_unique<TerminalInteractor>(options.yes);
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    m_container.bind<IUserInteractor>(m_interactor.get());
    if (options.memoryBudget > 0) {
        m_memoryBudget.bytes = options.memoryBudget;
        m_container.bind<MemoryBudget>(&m_memoryBudget);
    }
    m_cache->initialize();
    // --cache applies to this run only; the setting is left as it is.
    if (!options.cacheDirectory.isEmpty())
        m_cache->setDirectory(QFileInfo(options.cacheDirectory).absoluteFilePath());
}

// A null interactor rebinds the terminal interactor, so nodes always find one bound.
void Session::setInteractor(IUserInteractor *interactor)
{
    m_userInteractor = interactor;
    m_container.bind<IUserInteractor>(interactor ? interactor : m_interactor.get());
}

// m_stopped makes run report Interrupted even if every node then finishes normally.
void Session::stop()
{
    m_stopped = true;
    for (auto &node : m_nodes)
        node->stopComputation();
}

// Notes are kept in order and also printed on stdout in terminal mode unless quiet.
void Session::note(const QString &text)
{
    m_notes << text;
    if (m_options.terminal && !m_options.quiet)
        std::printf("%s\n", qPrintable(text));
    Q_EMIT noted(text);
}

// Ports are resolved first, so an unknown port throws before anything changes. Only the first
// recorded connection that matches on all four parts is undone; when none matches, nothing
// happens.
void Session::disconnectPorts(libsgraph::Node *source, const QString &output, libsgraph::Node *target,
                              const QString &input)
{
    const QString signal = signatureOf(source, output, true), slot = signatureOf(target, input, false);
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->source != source || it->target != target || it->signal != signal || it->slot != slot)
            continue;
        QObject::disconnect(source, signal.toLatin1().constData(), target, slot.toLatin1().constData());
        source->removeConnection(&*it);
        target->removeConnection(&*it);
        m_connections.erase(it);
        return;
    }
}

// Every connection touching the node is undone first, then the node is stopped. All pool threads
// are waited for so no worker still uses it. Last, its name, progress and owning pointer are
// dropped, which deletes it.
void Session::removeNode(libsgraph::Node *node)
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it->source != node && it->target != node) {
            ++it;
            continue;
        }
        QObject::disconnect(it->source, it->signal.toLatin1().constData(), it->target, it->slot.toLatin1().constData());
        it->source->removeConnection(&*it);
        it->target->removeConnection(&*it);
        it = m_connections.erase(it);
    }
    node->stopComputation();
    QThreadPool::globalInstance()->waitForDone();
    m_names.remove(node);
    m_progress.remove(node);
    for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
        if (it->get() == node) {
            m_nodes.erase(it);
            return;
        }
    }
}

// Waiting for the pool before clearing keeps worker threads from running node code while the nodes
// are destroyed.
Session::~Session()
{
    for (auto &node : m_nodes)
        node->stopComputation();
    QThreadPool::globalInstance()->waitForDone();
    m_nodes.clear(); // before the plug-in's code goes
}

// Estimates bytes as 8-byte doubles. For 1000 samples and 500 wavelengths (n ≥ d), that is
// 8·(2·1000·500 + 2·500·500) = 12,000,000 bytes. When this fits the budget, the interactor is told
// to answer yes with a note, so the question prints the note instead of asking. Otherwise the
// question is asked as usual.
void Session::answerLargeInputs(quint64 samples, quint64 wavelengths)
{
    const double n = double(samples), d = double(wavelengths);
    // What Calculate PCA holds in memory for it (see its budget).
    const double needed = n >= d ? 8.0 * (2.0 * n * d + 2.0 * d * d) : 8.0 * (n * d + 3.0 * n * n);
    const quint64 budget = MemoryBudget::of(&m_container);
    if (needed <= double(budget))
        m_interactor->answerYes(QStringLiteral("%1 x %2 is a large input, but its analysis fits the memory budget "
                                               "(about %3 of %4): going ahead without asking")
                                    .arg(samples)
                                    .arg(wavelengths)
                                    .arg(MemoryBudget::text(quint64(needed)), MemoryBudget::text(budget)));
}

// Each of the three checks throws std::runtime_error naming the file: the library loads, its IID
// matches, and its instance casts to Toolkit.
void Session::loadPlugin()
{
    m_loader.setFileName(pluginPath());
    if (!m_loader.load())
        throw std::runtime_error(QStringLiteral("cannot load the toolkit plug-in %1: %2")
                                     .arg(m_loader.fileName(), m_loader.errorString())
                                     .toStdString());
    if (m_loader.metaData().value(QStringLiteral("IID")).toString() != QStringLiteral("quarvelon.toolkit"))
        throw std::runtime_error(QStringLiteral("%1 is not a toolkit plug-in").arg(m_loader.fileName()).toStdString());
    m_toolkit = qobject_cast<Toolkit *>(m_loader.instance());
    if (!m_toolkit)
        throw std::runtime_error(QStringLiteral("%1 does not offer the Toolkit interface").arg(m_loader.fileName()).toStdString());
    // The registry logs every registration on the error-log stream; that is
    // for desktop hosts, not for a terminal user.
    std::streambuf *log = std::clog.rdbuf(nullptr);
    // While clog has no buffer, whatever registration writes to it is dropped; the previous buffer
    // is restored right after.
    m_toolkit->registerNodes();
    std::clog.rdbuf(log);
    std::clog.clear();
    // Read after registration, so the list holds the types registered just now.
    m_factories = m_toolkit->factories();
}

// The first factory whose type name matches makes the node, which m_nodes then owns. Its error and
// info messages reach report under the given name. Each progress change is stored and redraws the
// bar. An unknown type throws, listing every known type.
libsgraph::Node *Session::createNode(const QString &type, const QString &name)
{
    for (const libsgraph::FactoryInfo &info : qAsConst(m_factories)) {
        if (info.typeName != type)
            continue;
        libsgraph::Node *node = info.factory->create();
        m_nodes.emplace_back(node);
        node->setDependencyInjector(&m_container);
        m_names.insert(node, name);
        connect(node, &libsgraph::Node::error, this, [this, name](QString text) { report(name, "error", text); });
        connect(node, &libsgraph::Node::info, this, [this, name](QString text) { report(name, "info", text); });
        connect(node, &libsgraph::Node::progressChanged, this, [this, node](double p) {
            m_progress[node] = p;
            Q_EMIT progress(node, p);
            drawProgress();
        });
        return node;
    }
    QStringList known;
    for (const libsgraph::FactoryInfo &info : qAsConst(m_factories))
        known << info.typeName;
    throw std::runtime_error(QStringLiteral("unknown node type \"%1\" (known: %2)").arg(type, known.join(", ")).toStdString());
}

// An input node gets neither the container nor message connections, and run does not start it.
InputNode *Session::createInput(const QString &name)
{
    auto *node = new InputNode;
    m_nodes.emplace_back(node);
    m_names.insert(node, name);
    return node;
}

// A signature carries Qt's one-character code before its name. For "2scores(Matrix)", the '(' is
// at 7, so mid(1, 6) gives "scores". The first match wins. An unknown port throws, listing the
// names the node has.
QString Session::signatureOf(libsgraph::Node *node, const QString &port, bool output) const
{
    const QStringList ports = output ? node->outputs() : node->inputs();
    for (const QString &signature : ports) {
        if (signature.mid(1, signature.indexOf(QLatin1Char('(')) - 1) == port)
            return signature;
    }
    QStringList names;
    for (const QString &signature : ports)
        names << signature.mid(1, signature.indexOf(QLatin1Char('(')) - 1);
    throw std::runtime_error(QStringLiteral("%1 has no %2 port \"%3\" (it has: %4)")
                                 .arg(m_names.value(node), output ? "output" : "input", port, names.join(", "))
                                 .toStdString());
}

void Session::connectPorts(libsgraph::Node *source, const QString &output, libsgraph::Node *target,
                           const QString &input)
{
    // A self-connection is refused before anything is recorded.
    if (source == target)
        throw std::runtime_error(QStringLiteral("%1.%2 cannot take a connection from %1.%3: a node can not feed itself")
                                     .arg(m_names.value(target), input, output)
                                     .toStdString());
    // Both signatures are resolved before push_back, so an unknown port leaves m_connections
    // unchanged.
    m_connections.push_back({source, signatureOf(source, output, true), target, signatureOf(target, input, false)});
    libsgraph::NodeConnection *edge = &m_connections.back();
    // The edge is recorded first so acceptsConnection can inspect it, and it is popped again if
    // refused.
    if (!target->acceptsConnection(edge)) {
        m_connections.pop_back();
        throw std::runtime_error(QStringLiteral("%1.%2 cannot take a connection from %3.%4: it has one already "
                                                "(an input takes one)")
                                     .arg(m_names.value(target), input, m_names.value(source), output)
                                     .toStdString());
    }
    source->addConnection(edge);
    target->addConnection(edge);
    QObject::connect(source, edge->signal.toLatin1().constData(), target, edge->slot.toLatin1().constData());
}

// The catcher belongs to m_catchers; "1" is Qt's slot code for take. An unknown output throws
// after the catcher is made, which then stays unconnected in m_catchers.
OutputCatcher *Session::catchOutput(libsgraph::Node *node, const QString &output)
{
    auto *catcher = new OutputCatcher;
    m_catchers.emplace_back(catcher);
    const QString signal = signatureOf(node, output, true);
    QObject::connect(node, signal.toLatin1().constData(), catcher, "1take(Matrix)");
    return catcher;
}

// Non-error messages become notes prefixed by the node's name. Errors mark the run failed and list
// the node once. The text "Computation aborted" marks it declined. Outside a terminal, nothing is
// printed.
void Session::report(const QString &node, const QString &kind, const QString &text)
{
    if (kind != QLatin1String("error"))
        m_notes << QStringLiteral("%1: %2").arg(node, text);
    Q_EMIT message(node, kind, text);
    if (!m_options.terminal) {
        if (kind == QLatin1String("error")) {
            m_failed = true;
            if (!m_failedNodes.contains(node))
                m_failedNodes.append(node);
        }
        if (text == QLatin1String("Computation aborted"))
            m_declined = true;
        return;
    }
    // Clears the progress line so the message starts at the line's beginning.
    if (m_progressShown) {
        std::fprintf(stderr, "\r\033[K");
        m_progressShown = false;
    }
    if (kind == QLatin1String("error")) {
        m_failed = true;
        if (!m_failedNodes.contains(node))
            m_failedNodes.append(node);
    }
    if (text == QLatin1String("Computation aborted"))
        m_declined = true;
    // A NUL byte from a file would cut the message short.
    std::fprintf(stderr, "%s: %s: %s\n", qPrintable(node), qPrintable(kind),
                 qPrintable(QString(text).replace(QChar(0), QStringLiteral("\\0"))));
}

// Averages the progress of every node that reported this run. For nodes at 0.5 and 1.0, the
// fraction is 0.75, 30 of 40 cells are filled and the bar reads " 75%".
void Session::drawProgress()
{
    if (!m_options.terminal || m_options.quiet || !isatty(STDERR_FILENO) || m_progress.isEmpty())
        return;
    double total = 0;
    for (double p : qAsConst(m_progress))
        total += p;
    const double fraction = total / m_progress.size();
    const int width = 40;
    const int filled = int(fraction * width + 0.5);
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(width - filled), ' ').c_str(), int(fraction * 100 + 0.5));
    std::fflush(stderr);
    m_progressShown = true;
}

Session::Outcome Session::run(const QList<QPair<InputNode *, Matrix>> &inputs)
{
    // If the cache's created count is unchanged at the end, every result came from the cache.
    const int before = m_cache->createdCount();
    m_failed = m_declined = m_stopped = false;
    m_failedNodes.clear();

    bool interrupted = false;
    // Prints its message only once, however many interrupts arrive. It captures locals by
    // reference, which stays valid because the notifier that calls it dies with run.
    auto stopAll = [&] {
        if (!interrupted && m_options.terminal)
            std::fprintf(stderr, "\nInterrupted; stopping the computation.\n");
        interrupted = true;
        for (auto &node : m_nodes)
            node->stopComputation();
    };
    // Ctrl-C, for a host that installed the handler (a window stops with
    // stop()).
    std::unique_ptr<QSocketNotifier> notifier;
    if (Interrupt::descriptor() >= 0) {
        notifier = std::make_unique<QSocketNotifier>(Interrupt::descriptor(), QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, [&] {
            char byte;
            // Reads every pending byte so the notifier does not fire again for the same interrupt.
            while (read(Interrupt::descriptor(), &byte, 1) > 0) {
            }
            stopAll();
        });
    }
    // An interrupt received before the start returns without starting any node.
    if (Interrupt::received())
        return Interrupted;

    // Old progress is dropped so the bar averages only this run. Input nodes are not started; they
    // only send.
    for (auto &node : m_nodes) {
        m_progress.remove(node.get());
        if (!qobject_cast<InputNode *>(node.get()))
            node->computationStarted();
    }
    // Inputs are sent only after every computing node has been started.
    for (const auto &input : inputs)
        input.first->send(input.second);

    // Done when no computation runs and every output of those that ran has
    // been delivered: outputs emitted on worker threads arrive as queued
    // calls, which may start the next node. No count of busy threads tells
    // that alone, as a task served from the cache can start, end and post
    // its outputs within one pass of the event loop. Looked at every 2 ms:
    // a look while nodes compute costs a count, and a run served from the
    // cache takes some milliseconds in all, which a coarser look would
    // double.
    QEventLoop loop;
    QTimer poll;
    // While threads are busy, it waits. Once idle, it processes events so queued outputs are
    // delivered, which may start more nodes. It quits only if threads and pending work are still
    // both zero afterwards.
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (QThreadPool::globalInstance()->activeThreadCount() > 0)
            return;
        QCoreApplication::processEvents();
        if (QThreadPool::globalInstance()->activeThreadCount() == 0 && PendingWork::count() == 0)
            loop.quit();
    });
    poll.start(2);
    loop.exec();
    // Delivers anything posted between the last poll and the loop's exit.
    QCoreApplication::processEvents();

    if (notifier)
        notifier->setEnabled(false);
    if (m_progressShown) {
        std::fprintf(stderr, "\r\033[K");
        m_progressShown = false;
    }
    m_servedFromCache = m_cache->createdCount() == before;

    // Interruption outranks failure, which outranks decline: a node error followed by Ctrl-C
    // reports Interrupted.
    if (interrupted || m_stopped)
        return Interrupted;
    if (m_failed)
        return Failed;
    if (m_declined)
        return Declined;
    return Finished;
}
