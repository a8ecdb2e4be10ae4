// SPDX-License-Identifier: BSD-3-Clause
#include "engine/recipe.h"

#include "engine/noderesults.h"

#include "engine/inputs.h"
#include "engine/result.h"

#include "preprocessing/preprocessingchain.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace Recipe {

// Sets a recipe node's parameters, each checked against what the node
// declares: its name, and its range or choices.
void configure(libsgraph::Node *node, const QJsonObject &config, const QString &path, const Bad &bad)
{
    QMap<QString, QVariantMap> declared;
    for (const libsgraph::PortGroup &group : node->portGroups()) {
        for (const QVariantMap &property : group.properties) {
            const QString name = property.value("name").toString();
            if (!name.isEmpty())
                declared.insert(name, property);
        }
    }
    for (auto it = config.begin(); it != config.end(); ++it) {
        const QString where = QStringLiteral("%1.config.%2").arg(path, it.key());
        if (!declared.contains(it.key()))
            throw bad(QStringLiteral("%1: %2 has no parameter \"%3\" (it has: %4)")
                          .arg(where, QString::fromLatin1(node->metaObject()->className()), it.key(),
                               declared.isEmpty() ? QStringLiteral("none") : declared.keys().join(QStringLiteral(", "))));
        const QVariantMap property = declared.value(it.key());
        const QJsonValue value = it.value();
        if (property.contains("min")) {
            const double number = value.toDouble(std::nan(""));
            const qint64 min = property.value("min").toLongLong(), max = property.value("max").toLongLong();
            if (!value.isDouble() || number != std::floor(number) || number < double(min) || number > double(max))
                throw bad(QStringLiteral("%1: %2 is not a whole number from %3 to %4")
                              .arg(where, QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1)))
                              .arg(min)
                              .arg(max));
        } else if (property.value("type").toString() == QLatin1String("text")) {
            if (!value.isString())
                throw bad(QStringLiteral("%1 is text, in quotes").arg(where));
            const QStringList choices = property.value("choices").toStringList();
            if (!choices.isEmpty() && !choices.contains(value.toString()))
                throw bad(QStringLiteral("%1: \"%2\" is not one of %3").arg(where, value.toString(), choices.join(QStringLiteral(", "))));
        }
        // A chain is checked with the rest of the recipe, before anything runs.
        if (property.value("name").toString() == QLatin1String("chain")
            && QLatin1String(node->metaObject()->className()) == QLatin1String("PreprocessNode")) {
            try {
                PreprocessingChain::parse(value.toString());
            } catch (const std::invalid_argument &e) {
                throw bad(QStringLiteral("%1: %2").arg(where, QString::fromUtf8(e.what())));
            }
        }
        node->valueChanged(it.key(), value.toVariant());
    }
}

Engine::InputOptions inputOptions(const QJsonValue &input, const QString &file, const Csv::ReadOptions &defaults)
{
    Engine::InputOptions options;
    options.path = file;
    options.reading = defaults;
    const QJsonObject object = input.toObject();
    for (const QJsonValue &condition : object.value("where").toArray())
        options.conditions << condition.toString();
    for (const QJsonValue &column : object.value("meta").toArray())
        options.reading.metadataHeaders << column.toString();
    if (object.contains("transpose"))
        options.reading.transpose = object.value("transpose").toBool();
    if (object.contains("missing"))
        options.reading.missing = Csv::missingFromText(object.value("missing").toString()).value_or(defaults.missing);
    options.idColumn = object.value("id").toString();
    return options;
}

Matrix openInput(Session &session, const QJsonValue &input, const QString &file, const Csv::ReadOptions &defaults)
{
    const Matrix dataset = Engine::Inputs::open(inputOptions(input, file, defaults), session);
    QVector<quint64> leftOut;
    for (const QJsonValue &row : input.toObject().value("leave_out").toArray())
        leftOut.append(quint64(row.toDouble()));
    return Csv::leaveOut(dataset, leftOut, file, session.cacheDirectory());
}

Graph build(Session &session, const QJsonObject &recipe, const QDir &base, bool allowOutside, StagedOutputs &staged,
            const Csv::ReadOptions &reading, const Bad &bad, bool catchEverything)
{
    const Files named = files(recipe, base, allowOutside, bad);
    // "input": name -> file; each becomes a source node with the port "output".
    Graph graph;
    QMap<QString, libsgraph::Node *> &nodes = graph.nodes;
    QMap<QString, QString> &inputFileOf = graph.inputFileOf;
    QList<QPair<InputNode *, Matrix>> &inputs = graph.inputs;
    const QJsonObject inputFiles = recipe.value("input").toObject();
    for (auto it = inputFiles.begin(); it != inputFiles.end(); ++it) {
        InputNode *source = session.createInput(it.key());
        nodes.insert(it.key(), source);
        const QString file = named.inputs.value(it.key());
        inputFileOf.insert(it.key(), it.value().isString() ? it.value().toString()
                                                           : it.value().toObject().value("file").toString());
        staged.addInput(file);
        inputs.append({source, openInput(session, it.value(), file, reading)});
    }
    // No node enlarges a dataset: the largest input bounds what an analysis
    // in the recipe holds.
    quint64 mostSamples = 0, mostWavelengths = 0;
    for (const auto &input : qAsConst(inputs)) {
        mostSamples = std::max(mostSamples, input.second->samples());
        mostWavelengths = std::max(mostWavelengths, input.second->wavelengths());
    }
    session.answerLargeInputs(mostSamples, mostWavelengths);
    const QJsonArray nodeList = recipe.value("nodes").toArray();
    for (int i = 0; i < nodeList.size(); ++i) {
        const QJsonObject node = nodeList.at(i).toObject();
        const QString name = node.value("name").toString();
        if (name.isEmpty() || nodes.contains(name))
            throw bad(QStringLiteral("nodes[%1]: every node needs a \"name\" of its own").arg(i));
        libsgraph::Node *created = session.createNode(node.value("type").toString(), name);
        configure(created, node.value("config").toObject(), QStringLiteral("nodes[%1]").arg(i), bad);
        nodes.insert(name, created);
        graph.order << name;
        graph.types.insert(name, node.value("type").toString());
        if (catchEverything) {
            for (const QString &signature : created->outputs()) {
                const QString port = signature.mid(1, signature.indexOf(QLatin1Char('(')) - 1);
                graph.published[name].insert(port, session.catchOutput(created, port));
            }
        }
    }
    // "name.port"; an input's port is its only one.
    auto endpoint = [&](const QString &text) -> QPair<libsgraph::Node *, QString> {
        const QString name = text.section('.', 0, 0);
        QString port = text.section('.', 1);
        libsgraph::Node *node = nodes.value(name);
        if (!node)
            throw bad(QStringLiteral("no node or input named \"%1\"").arg(name));
        if (qobject_cast<InputNode *>(node))
            port = QStringLiteral("outputData");
        else if (port.isEmpty())
            throw bad(QStringLiteral("\"%1\" needs a port: %2.PORT").arg(text, name));
        return {node, port};
    };
    // For messages: what feeds each node ("sink node" -> "source texts").
    QMap<QString, QStringList> &feeds = graph.feeds;
    for (const QJsonValue &value : recipe.value("connections").toArray()) {
        const QJsonObject connection = value.toObject();
        const auto source = endpoint(connection.value("source").toString());
        const auto sink = endpoint(connection.value("sink").toString());
        session.connectPorts(source.first, source.second, sink.first, sink.second);
        graph.links.append({connection.value("source").toString(), connection.value("sink").toString()});
        feeds[connection.value("sink").toString().section('.', 0, 0)]
            << QStringLiteral("%1 from %2").arg(connection.value("sink").toString(), connection.value("source").toString());
    }
    QList<Output> &outputs = graph.outputs;
    const QJsonObject outputFiles = recipe.value("output").toObject();
    for (auto it = outputFiles.begin(); it != outputFiles.end(); ++it) {
        const auto source = endpoint(it.key());
        outputs.append({session.catchOutput(source.first, source.second), it.key(), named.outputs.value(it.key())});
    }
    for (const auto &output : qAsConst(outputs))
        staged.check(output.file);
    if (inputs.isEmpty() || outputs.isEmpty())
        throw bad(QStringLiteral("a recipe names its \"input\" files and its \"output\" files"));
    // Every input of every node is fed: a node waiting for a port nothing
    // connects to would never run, and its outputs would stay empty.
    QSet<QString> fed;
    for (const QJsonValue &value : recipe.value("connections").toArray())
        fed.insert(value.toObject().value("sink").toString());
    for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) {
        if (qobject_cast<InputNode *>(it.value()))
            continue;
        for (const QString &signature : it.value()->inputs()) {
            const QString port = signature.mid(1, signature.indexOf(QLatin1Char('(')) - 1);
            if (!fed.contains(it.key() + QLatin1Char('.') + port))
                throw bad(QStringLiteral("%1.%2 is not connected (a connection with \"sink\": \"%1.%2\" feeds it)")
                              .arg(it.key(), port));
        }
    }

    return graph;
}

QString failure(const Graph &graph, const Session &session)
{
    // Which nodes, fed by what and from which files.
    QStringList told;
    for (const QString &name : session.failedNodes()) {
        QStringList files;
        QStringList pending{name}, seen;
        while (!pending.isEmpty()) {
            const QString next = pending.takeFirst();
            if (seen.contains(next))
                continue;
            seen << next;
            if (graph.inputFileOf.contains(next))
                files << QStringLiteral("%1 = %2").arg(next, graph.inputFileOf.value(next));
            for (const QString &feed : graph.feeds.value(next))
                pending << feed.section(QStringLiteral(" from "), 1).section('.', 0, 0);
        }
        told << QStringLiteral("node \"%1\" (%2) failed; it takes %3; its data comes from %4")
                    .arg(name, QString::fromLatin1(graph.nodes.value(name) ? graph.nodes.value(name)->metaObject()->className() : "?"),
                         graph.feeds.value(name).isEmpty() ? QStringLiteral("no connection") : graph.feeds.value(name).join(QStringLiteral(", ")),
                         files.isEmpty() ? QStringLiteral("no input") : files.join(QStringLiteral(", ")));
    }
    return told.join(QStringLiteral("; "));
}

void writeOutputs(const Graph &graph, StagedOutputs &staged)
{
    for (const Output &output : graph.outputs) {
        if (!output.catcher->received)
            throw std::runtime_error(QStringLiteral("nothing was published for %1").arg(output.file).toStdString());
        if (output.file.endsWith(QLatin1String(".qvi")))
            Csv::copyDataset(output.catcher->value, staged.stage(output.file), output.file);
        else
            Csv::exportFile(output.catcher->value, staged.stage(output.file), output.file);
    }
}

namespace {

Bad badIn(const QString &path)
{
    return [path](const QString &what) { return InputError(QStringLiteral("%1: %2").arg(path, what).toStdString()); };
}

} // namespace

QJsonObject load(const QString &path)
{
    const QJsonObject recipe = read(path);
    check(recipe, badIn(path));
    return recipe;
}

namespace {

// The dataset the graph's input of that name was given, or null.
Matrix inputData(const Graph &graph, const QString &name)
{
    for (const auto &input : graph.inputs)
        if (graph.nodes.value(name) == input.first)
            return input.second;
    return Matrix();
}

} // namespace

std::vector<std::pair<QString, std::unique_ptr<Engine::Result>>> results(const Graph &graph)
{
    // What each port of the graph carried: an input's dataset, a node's
    // caught output.
    auto carried = [&](const QString &endpoint) -> Matrix {
        const QString name = endpoint.section(QLatin1Char('.'), 0, 0);
        if (const Matrix given = inputData(graph, name))
            return given;
        const OutputCatcher *catcher = graph.published.value(name).value(endpoint.section(QLatin1Char('.'), 1));
        return catcher ? catcher->value : Matrix();
    };
    std::vector<std::pair<QString, std::unique_ptr<Engine::Result>>> out;
    for (const QString &name : graph.order) {
        QMap<QString, Matrix> outputs, inputs;
        const QMap<QString, OutputCatcher *> ports = graph.published.value(name);
        for (auto it = ports.cbegin(); it != ports.cend(); ++it)
            if (it.value()->value)
                outputs.insert(it.key(), it.value()->value);
        for (const auto &link : graph.links)
            if (link.second.section(QLatin1Char('.'), 0, 0) == name)
                if (const Matrix value = carried(link.first))
                    inputs.insert(link.second.section(QLatin1Char('.'), 1), value);
        if (std::unique_ptr<Engine::Result> result = Engine::NodeResults::of(graph.types.value(name), name, outputs, inputs))
            out.emplace_back(name, std::move(result));
    }
    return out;
}

QStringList run(Session &session, const QString &path, const QJsonObject &recipe, bool allowOutside,
                const Csv::ReadOptions &reading, const QString &report, const Engine::ReportContext &context)
{
    const Bad bad = badIn(path);
    StagedOutputs staged;
    if (!report.isEmpty()) {
        if (Engine::reportFormat(report).isEmpty())
            throw bad(QStringLiteral("--report writes .html or .pdf: \"%1\" is neither").arg(report));
        staged.check(report);
    }
    const Graph graph =
        build(session, recipe, QFileInfo(path).absoluteDir(), allowOutside, staged, reading, bad, !report.isEmpty());
    const Session::Outcome outcome = session.run(graph.inputs);
    if (outcome == Session::Failed) {
        const QString told = failure(graph, session);
        if (!told.isEmpty())
            throw bad(told);
    }
    if (outcome != Session::Finished)
        throw Engine::Unfinished(outcome);
    writeOutputs(graph, staged);
    QStringList written;
    for (const Output &output : graph.outputs)
        written << output.file;
    if (!report.isEmpty()) {
        const auto analyses = results(graph);
        Engine::ReportContext told = context;
        told.warnings = session.notes();
        Engine::Report document(QStringLiteral("chemtk run %1").arg(QFileInfo(path).fileName()));
        for (const auto &[name, file] : graph.inputFileOf.toStdMap()) {
            const QString absolute = QDir(QFileInfo(path).absoluteDir()).absoluteFilePath(file);
            const Matrix given = inputData(graph, name);
            told.inputs.append({absolute, QStringLiteral("spectra (%1)").arg(name), -1,
                                given ? qint64(given->samples()) : -1, {}});
        }
        told.inputs.prepend({QFileInfo(path).absoluteFilePath(), QStringLiteral("recipe"), -1, -1, {}});
        document.setContext(told);
        for (const auto &[name, result] : analyses)
            document.addAnalysis(name, *result);
        const QString file = staged.stage(report);
        document.write(file, report, Engine::reportFormat(report));
        written << report;
    }
    staged.commit();
    return written;
}

} // namespace Recipe
