// SPDX-License-Identifier: BSD-3-Clause
// The commands that look at the toolkit and its cache rather than at spectra.

#include "commands.h"
#include "parsing.h"

#include "engine/nodecatalogue.h"
#include "engine/session.h"

#include "framework/memorybudget.h"

#include <QDateTime>
#include <QFileInfo>

#include <cstdio>

namespace Commands {

using CommandLine::Arguments;
using CommandLine::UsageError;

// Loads the plug-in, then creates one node for each factory it lists, only to print the
// catalogue's description of that node.
int nodes(const Arguments &args)
{
    Session session(Parsing::commonOptions(args));
    session.loadPlugin();
    for (const libsgraph::FactoryInfo &info : session.factories())
        std::fputs(qPrintable(Engine::NodeCatalogue::describe(
                       info, session.createNode(info.typeName, info.title))),
                   stdout);
    return Ok;
}

namespace {

QString sizeText(quint64 bytes)
{
    return MemoryBudget::text(bytes);
}

void listCache(MatrixCache &cache)
{
    const MatrixCache::Contents contents = cache.contents();
    // Column header; the rows below use the same field widths.
    std::printf("%-14s %10s  %-19s  %s\n", "entry", "size", "last used", "operation, sources");
    for (const CacheEntry &entry : contents.entries) {
        QStringList sources;
        // Only sources whose name ends in .qvi are listed, shown by file name without their
        // directory. Any other source is left out.
        for (const CacheSource &source : entry.sources) {
            if (source.fileName.endsWith(QLatin1String(".qvi")))
                sources << QFileInfo(source.fileName).fileName();
        }
        std::printf("%-14s %10s  %-19s  %s%s (%s)\n", qPrintable(entry.fileName),
                    qPrintable(sizeText(quint64(entry.bytes))),
                    qPrintable(QDateTime::fromMSecsSinceEpoch(entry.used)
                                   .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))),
                    qPrintable(entry.op.toString()),
                    entry.generation == MatrixCache::Generation ? "" : " [earlier version]",
                    qPrintable(sources.join(QStringLiteral(", "))));
    }
    // Each pair holds a copy's name, then its size in bytes and its last use in milliseconds since
    // the epoch.
    for (const auto &file : contents.files) {
        std::printf("%-14s %10s  %-19s  a copy of an input\n", qPrintable(file.first),
                    qPrintable(sizeText(quint64(file.second.first))),
                    qPrintable(QDateTime::fromMSecsSinceEpoch(file.second.second)
                                   .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
    }
}

// Sums results and input copies separately. The last line shows contents.bytes, as the cache
// reports it, against cache.maxSize().
void cacheStats(MatrixCache &cache, const QString &directory)
{
    const MatrixCache::Contents contents = cache.contents();
    quint64 entryBytes = 0, fileBytes = 0;
    for (const CacheEntry &entry : contents.entries)
        entryBytes += quint64(entry.bytes);
    for (const auto &file : contents.files)
        fileBytes += quint64(file.second.first);
    std::printf("cache:   %s\n", qPrintable(directory));
    std::printf("results: %d (%s)\n", contents.entries.size(), qPrintable(sizeText(entryBytes)));
    std::printf("copies of inputs: %d (%s)\n", contents.files.size(),
                qPrintable(sizeText(fileBytes)));
    std::printf("in all:  %s of at most %s (setting \"Cache/max_size\")\n",
                qPrintable(sizeText(contents.bytes)), qPrintable(sizeText(cache.maxSize())));
}

} // namespace

int cache(const Arguments &args)
{
    // With no action given the action is stats. More than one positional argument, or a word
    // outside the four, is a usage error.
    const QString action = args.positional.value(0, QStringLiteral("stats"));
    if (args.positional.size() > 1 ||
        !QStringList{"list", "stats", "prune", "clear"}.contains(action))
        throw UsageError("cache takes one of list, stats, prune or clear");
    // Every option is checked, and --max-size parsed, before the Session is made, so a usage error
    // is reported without opening the cache.
    if (args.values.contains("max-size") && action != QLatin1String("prune"))
        throw UsageError("--max-size goes with prune");
    std::optional<quint64> maxSize;
    if (args.values.contains("max-size")) {
        maxSize = MemoryBudget::parse(args.value("max-size"));
        if (!maxSize)
            throw UsageError("--max-size takes a size such as 2G or 500M");
    }
    Session session(Parsing::commonOptions(args));
    MatrixCache &cache = session.cache();
    const QString directory = session.cacheDirectory();
    if (action == QLatin1String("list")) {
        listCache(cache);
        return Ok;
    }
    if (action == QLatin1String("stats")) {
        cacheStats(cache, directory);
        return Ok;
    }
    // clear empties the cache. prune shrinks it to --max-size when that is given, else to
    // cache.maxSize(), the limit that stats shows as the "Cache/max_size" setting. Both return the
    // bytes freed.
    const quint64 freed = action == QLatin1String("clear")
                              ? cache.clear()
                              : cache.prune(maxSize.value_or(cache.maxSize()));
    // Read after the change, so the summary shows what remains.
    const MatrixCache::Contents left = cache.contents();
    // --quiet silences only this summary; list and stats print either way.
    if (!args.flags.contains("quiet"))
        std::printf("%s\n",
                    qPrintable(QStringLiteral(
                                   "Freed %1; %2 holds %3 in %4 results and %5 copies of inputs.")
                                   .arg(sizeText(freed), directory, sizeText(left.bytes))
                                   .arg(left.entries.size())
                                   .arg(left.files.size())));
    return Ok;
}

} // namespace Commands
