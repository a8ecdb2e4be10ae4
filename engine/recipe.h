// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/csv.h"
#include "engine/inputerror.h"
#include "engine/options.h"
#include "engine/report.h"
#include "engine/session.h"
#include "engine/stagedoutputs.h"

#include <QDir>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Recipes: a processing graph as JSON ("input": name -> file, "nodes": each
// "name", "type" and "config", "connections": "source" and "sink" as
// name.port, "output": name.port -> .csv or .qvi file; a window adds
// "graphicsNodes" and "viewers"). chemtk run and chemtk-studio read, check
// and build them with these, so a recipe means the same in both.
namespace Recipe {

constexpr qint64 MaxBytes = qint64(1) << 20;
constexpr int MaxNodes = 1000;
// The longest name of a node or an input: a name is for a person to read on a
// canvas, and one of pages would only keep the window busy drawing it.
constexpr int MaxNameLength = 200;
// The farthest a window places a node from the canvas's origin, in pixels.
constexpr int MaxPosition = 1000000;

// The error to throw for a fault in the recipe, given its text.
using Bad = std::function<InputError(const QString &)>;

// The recipe at path: InputError for a file that does not read, is larger
// than MaxBytes, or is not a JSON object (with the line and column).
QJsonObject read(const QString &path);
// Unknown keys (with their path in the recipe), values of the wrong kind,
// outputs that are neither .csv nor .qvi, more than MaxNodes nodes and
// inputs (or four times as many connections), names longer than
// MaxNameLength, and places of nodes ("graphicsNodes") that are not numbers
// within MaxPosition.
void check(const QJsonObject &recipe, const Bad &bad);

// An input of a recipe: a file name, or an object with its "file" and what
// chemtk's reading options say of it: "where" (a list of conditions, each
// as --where; all must hold), "transpose" (true or false), "missing"
// ("error", "drop-spectra" or "drop-wavelengths"), "meta" (a list of
// column headers that are metadata), "id" (the column that names the
// spectra), and "leave_out" (spectra left out, from 1, counted after the
// conditions). Throws bad(...) naming path.
void checkInput(const QJsonValue &input, const QString &path, const Bad &bad);
// How a checked input whose file is file reads: defaults (the options of
// the command that runs the recipe), and what the input says over them.
Engine::InputOptions inputOptions(const QJsonValue &input, const QString &file, const Csv::ReadOptions &defaults);
// The spectra of a checked input, as a recipe reads them: those that meet
// its conditions, without those it leaves out.
Matrix openInput(Session &session, const QJsonValue &input, const QString &file, const Csv::ReadOptions &defaults);

// The files a checked recipe reads and writes, absolute.
struct Files
{
    QMap<QString, QString> inputs;  // input name -> file
    QMap<QString, QString> outputs; // "name.port" -> file
};
// The recipe's files, relative to base (its folder): each must lie inside
// base or below it (a dataset's .qvd too, links resolved) unless
// allowOutside, or unless it is one of chosen (files the user picked in a
// dialog, absolute); no output may be an input or another output. Throws
// bad(...) naming the file. chemtk run and the window both take a recipe's
// files from here, so that neither reaches further than the other.
Files files(const QJsonObject &recipe, const QDir &base, bool allowOutside, const Bad &bad,
            const QStringList &chosen = {});
// Sets a node's parameters, each checked against what the node declares.
void configure(libsgraph::Node *node, const QJsonObject &config, const QString &path, const Bad &bad);

struct Output
{
    OutputCatcher *catcher = nullptr;
    QString port; // "name.port"
    QString file; // the file, absolute
};

// A recipe's graph in a session.
struct Graph
{
    QMap<QString, libsgraph::Node *> nodes;  // inputs too
    QMap<QString, QString> inputFileOf;      // input name -> file as written
    QList<QPair<InputNode *, Matrix>> inputs;
    QList<Output> outputs;
    QMap<QString, QStringList> feeds;        // node -> "sink from source" texts
    QStringList order;                       // the recipe's nodes in its order (inputs aside)
    QMap<QString, QString> types;            // node -> type
    QList<QPair<QString, QString>> links;    // each connection: source "name.port", sink "name.port"
    // With every output caught (see build): node -> port -> what it published.
    QMap<QString, QMap<QString, OutputCatcher *>> published;
};

// Creates, configures and connects the recipe's nodes in session, opens its
// inputs (files relative to base, and inside it unless allowOutside) and
// catches its outputs, whose files staged checks. Every input port must be
// fed. Throws bad(...) for faults of the recipe.
Graph build(Session &session, const QJsonObject &recipe, const QDir &base, bool allowOutside, StagedOutputs &staged,
            const Csv::ReadOptions &reading, const Bad &bad, bool catchEverything = false);
// What each node of a run graph stands for (see Engine::NodeResults), in the
// recipe's order: its name and result, for nodes that stand for an
// analysis. The graph must have been built catching everything.
std::vector<std::pair<QString, std::unique_ptr<Engine::Result>>> results(const Graph &graph);
// After a failed run: which nodes failed, fed by what, from which files.
QString failure(const Graph &graph, const Session &session);
// Writes every output (a .qvi as a dataset pair, else CSV) into staged.
void writeOutputs(const Graph &graph, StagedOutputs &staged);

// The recipe at path, read and checked; InputError naming path.
QJsonObject load(const QString &path);
// Builds and runs a loaded recipe in session and writes its outputs, all or
// none (files relative to the recipe's folder, and inside it unless
// allowOutside). The files written. InputError for a fault of the recipe or
// of a node it names (fed by what), Engine::Unfinished when the run did not
// finish.
// With a report (a path, and the program and command that name the run),
// the report of every node's analysis is written with them.
QStringList run(Session &session, const QString &path, const QJsonObject &recipe, bool allowOutside,
                const Csv::ReadOptions &reading, const QString &report = QString(),
                const Engine::ReportContext &context = {});

} // namespace Recipe
