// SPDX-License-Identifier: BSD-3-Clause
#include "graphdocument.h"

#include "engine/csv.h"
#include "engine/csvreader.h"
#include "engine/inputerror.h"
#include "engine/recipe.h"
#include "engine/stagedoutputs.h"

#include "libsgraph/abstractnodefactory.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <stdexcept>

// Entries of this type are spectra sources, not plug-in nodes; every method that branches on it
// treats them as inputs with one output.
const QString GraphDocument::SourceType = QStringLiteral("Spectra");

namespace {

QString portName(const QString &signature)
{
    // Drops the first character and stops before "(": "1input(Matrix)" gives "input".
    return signature.mid(1, signature.indexOf(QLatin1Char('(')) - 1);
}

} // namespace

GraphDocument::GraphDocument(const CommonOptions &options, IUserInteractor *interactor, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_session(std::make_unique<Session>(options))
{
    // The plug-in is loaded before anything asks for factories or prototypes.
    m_session->loadPlugin();
    m_session->setInteractor(interactor);
}

GraphDocument::~GraphDocument()
{
    // The prototypes are released before the session that loaded the plug-in, whatever order the
    // members are declared in.
    m_prototypes.clear();
    m_session.reset();
}

libsgraph::Node *GraphDocument::prototype(const QString &type)
{
    // One prototype per type is made on first request and kept; an unknown type is not cached, so
    // each call for it scans the factories again and returns null.
    if (m_prototypes.contains(type))
        return m_prototypes.value(type).get();
    for (const libsgraph::FactoryInfo &info : factories()) {
        if (info.typeName == type) {
            std::shared_ptr<libsgraph::Node> node(info.factory->create());
            m_prototypes.insert(type, node);
            return node.get();
        }
    }
    return nullptr;
}

QStringList GraphDocument::ports(const QString &type, bool outputs)
{
    // A source has no inputs and one output named "outputData"; an unknown type gets an empty
    // list.
    if (type == SourceType)
        return outputs ? QStringList{QStringLiteral("outputData")} : QStringList();
    QStringList names;
    if (libsgraph::Node *node = prototype(type)) {
        for (const QString &signature : outputs ? node->outputs() : node->inputs())
            names << portName(signature);
    }
    return names;
}

QString GraphDocument::titleOf(const QString &type) const
{
    if (type == SourceType)
        return QStringLiteral("Spectra");
    for (const libsgraph::FactoryInfo &info : factories()) {
        if (info.typeName == type)
            return info.title;
    }
    // An unknown type is shown by its own type name.
    return type;
}

QString GraphDocument::captionOf(const QString &type, const QString &port, bool output)
{
    if (type == SourceType)
        return QStringLiteral("Spectra");
    if (libsgraph::Node *node = prototype(type)) {
        // The first port group whose info has a non-empty "name" for this port wins; failing that,
        // the port's own name is the caption.
        for (const libsgraph::PortGroup &group : node->portGroups()) {
            const QString caption =
                (output ? group.outputInfo : group.inputInfo).value(port).toMap().value(QStringLiteral("name")).toString();
            if (!caption.isEmpty())
                return caption;
        }
    }
    return port;
}

QString GraphDocument::freeName(const QString &wanted) const
{
    // With "PCA" and "PCA 2" taken, "PCA" becomes "PCA 3"; an empty wish starts from "node".
    const QString base = wanted.isEmpty() ? QStringLiteral("node") : wanted;
    if (!m_entries.contains(base))
        return base;
    for (int i = 2;; ++i) {
        const QString name = QStringLiteral("%1 %2").arg(base).arg(i);
        if (!m_entries.contains(name))
            return name;
    }
}

QString GraphDocument::addNode(const QString &type, const QString &name)
{
    Entry entry;
    entry.type = type;
    // Without a given name the type's title is used, then made unique, so the returned name can
    // differ from the one asked for.
    entry.name = freeName(name.isEmpty() ? titleOf(type) : name);
    if (type == SourceType) {
        // If the session throws here, nothing is stored and changed() is not emitted.
        entry.node = m_session->createInput(entry.name);
    } else {
        entry.node = m_session->createNode(type, entry.name);
    }
    // One catcher per output port, keyed by port name; run() resets them and output() reads them.
    for (const QString &port : ports(type, true))
        entry.outputs.insert(port, m_session->catchOutput(entry.node, port));
    m_entries.insert(entry.name, entry);
    Q_EMIT changed();
    return entry.name;
}

void GraphDocument::removeNode(const QString &name)
{
    if (!m_entries.contains(name))
        return;
    // Every edge at either end goes, and every output file whose key "node.port" starts with this
    // node's name.
    m_edges.erase(std::remove_if(m_edges.begin(), m_edges.end(),
                                 [&](const Edge &e) { return e.source == name || e.sink == name; }),
                  m_edges.end());
    for (auto it = m_outputFiles.begin(); it != m_outputFiles.end();) {
        if (it.key().section('.', 0, 0) == name)
            it = m_outputFiles.erase(it);
        else
            ++it;
    }
    m_session->removeNode(m_entries.value(name).node);
    m_entries.remove(name);
    Q_EMIT changed();
}

QString GraphDocument::gives(const QString &type, const QString &port)
{
    // An empty answer means the kind is not known here, and connectPorts then does not check the
    // pair.
    if (type == SourceType)
        return QString(); // a file holds spectra or a model: its reader tells
    if (port == QLatin1String("outputLoadings"))
        return QStringLiteral("a PCA model");
    if (port == QLatin1String("outputModel")) {
        if (type == QLatin1String("SIMCATrainNode"))
            return QStringLiteral("a SIMCA model");
        if (type == QLatin1String("PLSCalibrateNode"))
            return QStringLiteral("a PLS model");
        if (type == QLatin1String("PLSDATrainNode"))
            return QStringLiteral("a PLS-DA model");
        if (type == QLatin1String("PCALimitsNode"))
            return QStringLiteral("a PCA model");
        return QString();
    }
    if (port == QLatin1String("outputPreprocessing"))
        return QStringLiteral("a preprocessing chain");
    if (port == QLatin1String("outputValidation"))
        return QStringLiteral("a validation table");
    // Every other output port is taken to give spectra.
    return QStringLiteral("spectra");
}

QStringList GraphDocument::takes(const QString &type, const QString &port)
{
    // Every port other than "inputModel" takes spectra; an empty list leaves the check to the
    // session.
    if (port != QLatin1String("inputModel"))
        return {QStringLiteral("spectra")};
    if (type == QLatin1String("SIMCAClassifyNode"))
        return {QStringLiteral("a SIMCA model")};
    // A PLS-DA model is a PLS model of the class indicators too: PLS Predict
    // gives its memberships.
    if (type == QLatin1String("PLSPredictNode"))
        return {QStringLiteral("a PLS model"), QStringLiteral("a PLS-DA model")};
    if (type == QLatin1String("PLSDAClassifyNode"))
        return {QStringLiteral("a PLS-DA model")};
    // Comes after the exact names, so only types not matched above fall to this prefix test.
    if (type.startsWith(QLatin1String("PCA")))
        return {QStringLiteral("a PCA model")};
    // Apply Preprocessing takes a fitted chain, or a model that keeps one.
    if (type == QLatin1String("ApplyPreprocessingNode"))
        return {QStringLiteral("a preprocessing chain"), QStringLiteral("a PCA model"), QStringLiteral("a SIMCA model"),
                QStringLiteral("a PLS model"), QStringLiteral("a PLS-DA model")};
    return {};
}

QString GraphDocument::connectPorts(const Edge &edge)
{
    if (!m_entries.contains(edge.source) || !m_entries.contains(edge.sink))
        return QStringLiteral("no node named \"%1\"").arg(m_entries.contains(edge.source) ? edge.sink : edge.source);
    const QString given = gives(m_entries.value(edge.source).type, edge.output);
    const QStringList taken = takes(m_entries.value(edge.sink).type, edge.input);
    // For example, a PLSCalibrateNode's outputModel gives "a PLS model", and a SIMCAClassifyNode's
    // inputModel takes only "a SIMCA model", so the pair is refused with that sentence. Lists
    // longer than two are summed up in one phrase.
    if (!given.isEmpty() && !taken.isEmpty() && !taken.contains(given))
        return QStringLiteral("%1.%2 gives %3, but %4.%5 takes %6")
            .arg(edge.source, edge.output, given, edge.sink, edge.input,
                 taken.size() <= 2 ? taken.join(QStringLiteral(" or ")) : QStringLiteral("a preprocessing chain or a model"));
    // The session can still refuse, and its message is returned; the edge is recorded only once
    // the session accepted it, and an empty string means success.
    try {
        m_session->connectPorts(m_entries.value(edge.source).node, edge.output, m_entries.value(edge.sink).node,
                                edge.input);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    m_edges.append(edge);
    Q_EMIT changed();
    return QString();
}

void GraphDocument::disconnectPorts(const Edge &edge)
{
    // An edge the document does not hold is ignored, so the session is never asked to undo one it
    // never made.
    if (!m_edges.contains(edge))
        return;
    m_session->disconnectPorts(m_entries.value(edge.source).node, edge.output, m_entries.value(edge.sink).node,
                               edge.input);
    m_edges.removeAll(edge);
    Q_EMIT changed();
}

QString GraphDocument::setParameter(const QString &name, const QString &key, const QJsonValue &value)
{
    if (!m_entries.contains(name))
        return QStringLiteral("no node named \"%1\"").arg(name);
    Entry &entry = m_entries[name];
    try {
        // Only the one key is applied; if the node refuses it, the stored config keeps its earlier
        // value, so config holds only accepted values for toRecipe.
        Recipe::configure(entry.node, QJsonObject{{key, value}}, name,
                          [](const QString &what) { return InputError(what.toStdString()); });
    } catch (const InputError &e) {
        return QString::fromUtf8(e.what());
    }
    entry.config.insert(key, value);
    Q_EMIT changed();
    return QString();
}

void GraphDocument::setSource(const QString &name, const QString &file, const QVector<quint64> &leaveOut)
{
    if (!m_entries.contains(name))
        return;
    // Paths are stored absolute; an empty file clears the choice. Every chosen file is remembered
    // in m_chosen, which fromRecipe passes to Recipe::files.
    m_entries[name].file = file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath();
    if (!file.isEmpty() && !m_chosen.contains(m_entries[name].file))
        m_chosen << m_entries[name].file;
    m_entries[name].leaveOut = leaveOut;
    Q_EMIT changed();
}

void GraphDocument::setPosition(const QString &name, const QPointF &position)
{
    // No changed() is emitted for a move.
    if (m_entries.contains(name))
        m_entries[name].position = position;
}

void GraphDocument::setOutputFile(const QString &port, const QString &file)
{
    if (file.isEmpty()) {
        // The key is "node.port"; an empty file stops writing that output.
        m_outputFiles.remove(port);
    } else {
        m_outputFiles.insert(port, QFileInfo(file).absoluteFilePath());
        if (!m_chosen.contains(m_outputFiles.value(port)))
            m_chosen << m_outputFiles.value(port);
    }
    Q_EMIT changed();
}

void GraphDocument::clear()
{
    // The session's nodes go too; prototypes and the list of chosen files are kept.
    for (const QString &name : m_entries.keys())
        m_session->removeNode(m_entries.value(name).node);
    m_entries.clear();
    m_edges.clear();
    m_outputFiles.clear();
    Q_EMIT changed();
}

QMap<QString, QString> GraphDocument::addPlan(const Plans::Plan &plan, const QMap<QString, QString> &files)
{
    // The plan is placed 260 beyond the rightmost node there is; in an empty graph it starts from
    // 0.
    double right = 0;
    for (const Entry &entry : qAsConst(m_entries))
        right = std::max(right, entry.position.x() + 260);
    QMap<QString, QString> names;
    QSet<QString> skipped;
    for (const Plans::PlannedNode &node : plan.nodes) {
        // A planned node without a type is an input: it is added only if a file was given for it,
        // named after that file's base name, and otherwise skipped.
        if (node.type.isEmpty()) {
            if (!files.contains(node.name)) {
                skipped.insert(node.name);
                continue;
            }
            names.insert(node.name, addNode(SourceType, QFileInfo(files.value(node.name)).completeBaseName()));
            setSource(names.value(node.name), files.value(node.name));
            continue;
        }
        const QString name = addNode(node.type, node.name);
        names.insert(node.name, name);
        // A parameter the node refuses is left out of its config; the plan's other keys still
        // apply.
        for (auto it = node.config.begin(); it != node.config.end(); ++it)
            setParameter(name, it.key(), it.value());
    }
    // What only a missing input feeds is left out too.
    for (bool again = true; again;) {
        again = false;
        for (const Plans::PlannedEdge &edge : plan.edges) {
            if (skipped.contains(edge.source) && !skipped.contains(edge.sink)) {
                skipped.insert(edge.sink);
                removeNode(names.take(edge.sink));
                again = true;
            }
        }
    }
    for (const Plans::PlannedEdge &edge : plan.edges) {
        if (!names.contains(edge.source) || !names.contains(edge.sink))
            continue;
        // Edges with a dropped end are skipped; the rest go through the same checks as a hand-made
        // connection.
        connectPorts({names.value(edge.source), edge.output, names.value(edge.sink), edge.input});
    }
    // Columns by depth, to the right of the graph there was.
    QMap<QString, int> column;
    // One pass per planned node is enough for the longest path to settle in a plan without cycles.
    for (int pass = 0; pass < plan.nodes.size(); ++pass) {
        for (const Plans::PlannedEdge &edge : plan.edges) {
            if (names.contains(edge.source) && names.contains(edge.sink))
                column[edge.sink] = std::max(column.value(edge.sink), column.value(edge.source) + 1);
        }
    }
    QMap<int, int> rows;
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        const int c = column.value(it.key());
        // Nodes are stacked per column in name order: with right 500, the second node of column 1
        // lands at (800, 200).
        m_entries[it.value()].position = QPointF(right + 40 + 260 * c, 40 + 160 * rows[c]++);
    }
    Q_EMIT changed();
    return names;
}

QJsonValue GraphDocument::sourceValue(const Entry &entry, const QDir &base)
{
    const QString file = base.relativeFilePath(entry.file);
    // A plain relative path when there is nothing more to say; otherwise the reading options with
    // "file" and "leave_out" added.
    if (entry.leaveOut.isEmpty() && entry.reading.isEmpty())
        return file;
    QJsonObject object = entry.reading;
    object.insert("file", file);
    if (!entry.leaveOut.isEmpty()) {
        QJsonArray rows;
        for (quint64 row : entry.leaveOut)
            rows.append(double(row));
        object.insert("leave_out", rows);
    }
    return object;
}

QString GraphDocument::setSourceOption(const QString &name, const QString &key, const QJsonValue &value)
{
    // An unknown name yields a default entry, whose type is not SourceType, so it is refused here
    // too.
    if (m_entries.value(name).type != SourceType)
        return QStringLiteral("no spectra source named \"%1\"").arg(name);
    if (key == QLatin1String("file") || key == QLatin1String("leave_out"))
        return QStringLiteral("%1: \"%2\" is set by choosing the file and leaving spectra out").arg(name, key);
    QJsonObject reading = m_entries.value(name).reading;
    // An undefined or null value removes the option.
    if (value.isUndefined() || value.isNull())
        reading.remove(key);
    else
        reading.insert(key, value);
    QJsonObject checked = reading;
    // checkInput is given a copy with a "file" key, so only the reading options are judged; the
    // stored reading never keeps "file".
    checked.insert("file", QStringLiteral("file"));
    try {
        Recipe::checkInput(checked, name, [](const QString &what) { return InputError(what.toStdString()); });
    } catch (const InputError &e) {
        return QString::fromUtf8(e.what());
    }
    m_entries[name].reading = reading;
    Q_EMIT changed();
    return QString();
}

QJsonObject GraphDocument::toRecipe(const QDir &base) const
{
    QJsonObject input, output, config;
    QJsonArray nodes, connections, graphics;
    for (const Entry &entry : m_entries) {
        if (entry.type == SourceType) {
            input.insert(entry.name, sourceValue(entry, base));
        } else {
            QJsonObject node{{"name", entry.name}, {"type", entry.type}};
            if (!entry.config.isEmpty())
                node.insert("config", entry.config);
            nodes.append(node);
        }
        graphics.append(QJsonObject{{"name", entry.name}, {"x", entry.position.x()}, {"y", entry.position.y()}});
    }
    for (const Edge &edge : m_edges) {
        // An edge from a source is written by node name alone; fromRecipe restores "outputData"
        // for it.
        const bool fromSource = m_entries.value(edge.source).type == SourceType;
        connections.append(QJsonObject{{"source", fromSource ? edge.source : edge.source + '.' + edge.output},
                                       {"sink", edge.sink + '.' + edge.input}});
    }
    for (auto it = m_outputFiles.begin(); it != m_outputFiles.end(); ++it)
        output.insert(it.key(), base.relativeFilePath(it.value()));
    // Defaults apply only while no output file was chosen at all.
    if (m_outputFiles.isEmpty()) {
        const QMap<QString, QString> defaults = defaultOutputs();
        for (auto it = defaults.begin(); it != defaults.end(); ++it)
            output.insert(it.key(), it.value());
    }
    QJsonObject recipe{{"input", input}, {"nodes", nodes}, {"connections", connections}, {"graphicsNodes", graphics}};
    if (!output.isEmpty())
        recipe.insert("output", output);
    return recipe;
}

QMap<QString, QString> GraphDocument::defaultOutputs() const
{
    // Outputs that already feed another node are not written by default.
    QSet<QString> taken;
    for (const Edge &edge : m_edges)
        taken.insert(edge.source + QLatin1Char('.') + edge.output);
    // A file name of the node's and the port's names, in letters a file
    // system takes anywhere.
    auto plain = [](QString text) {
        for (QChar &c : text) {
            // isLetterOrNumber also accepts non-ASCII letters, hence the extra test: node "limits
            // 2" with port "outputModel" gives "out/limits_2-outputModel.qvi".
            if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) || c.unicode() > 127)
                c = QLatin1Char('_');
        }
        return text;
    };
    QMap<QString, QString> outputs;
    QSet<QString> files;
    for (const Entry &entry : m_entries) {
        if (entry.type == SourceType)
            continue;
        for (const QString &port : entry.outputs.keys()) {
            const QString key = entry.name + QLatin1Char('.') + port;
            if (taken.contains(key))
                continue;
            QString file = QStringLiteral("out/%1-%2.qvi").arg(plain(entry.name), plain(port));
            // A clash gets "-2", then "-3", and so on.
            for (int i = 2; files.contains(file); ++i)
                file = QStringLiteral("out/%1-%2-%3.qvi").arg(plain(entry.name), plain(port)).arg(i);
            files.insert(file);
            outputs.insert(key, file);
        }
    }
    return outputs;
}

void GraphDocument::fromRecipe(const QJsonObject &recipe, const QDir &base, const QString &path)
{
    auto bad = [&](const QString &what) { return InputError(QStringLiteral("%1: %2").arg(path, what).toStdString()); };
    // Checked, limited and confined as chemtk run takes it: the same reader
    // and the same checks, whichever program opens it.
    Recipe::check(recipe, bad);
    const Recipe::Files files = Recipe::files(recipe, base, m_allowOutside, bad, m_chosen);
    clear();
    try {
        const QJsonObject inputs = recipe.value("input").toObject();
        for (auto it = inputs.begin(); it != inputs.end(); ++it) {
            const QString name = addNode(SourceType, it.key());
            QVector<quint64> leftOut;
            for (const QJsonValue &row : it.value().toObject().value("leave_out").toArray())
                leftOut.append(quint64(row.toDouble()));
            // Files are looked up by the recipe's own input name, which addNode keeps since the
            // graph was just cleared and JSON keys are unique.
            m_entries[name].file = files.inputs.value(it.key());
            m_entries[name].leaveOut = leftOut;
            QJsonObject reading = it.value().toObject();
            reading.remove("file");
            reading.remove("leave_out");
            m_entries[name].reading = reading;
        }
        const QJsonArray nodes = recipe.value("nodes").toArray();
        for (int i = 0; i < nodes.size(); ++i) {
            const QJsonObject node = nodes.at(i).toObject();
            const QString wanted = node.value("name").toString();
            // addNode would otherwise rename a duplicate, and m_entries[wanted] below would then
            // configure the wrong node.
            if (wanted.isEmpty() || m_entries.contains(wanted))
                throw bad(QStringLiteral("nodes[%1]: every node needs a \"name\" of its own").arg(i));
            try {
                addNode(node.value("type").toString(), wanted);
            } catch (const std::runtime_error &e) {
                throw bad(QStringLiteral("nodes[%1]: %2").arg(i).arg(QString::fromUtf8(e.what())));
            }
            Entry &entry = m_entries[wanted];
            // The whole config is applied at once, and a refusal aborts the load through bad.
            Recipe::configure(entry.node, node.value("config").toObject(), QStringLiteral("nodes[%1]").arg(i), bad);
            entry.config = node.value("config").toObject();
        }
        for (const QJsonValue &value : recipe.value("connections").toArray()) {
            const QJsonObject connection = value.toObject();
            const QString source = connection.value("source").toString(), sink = connection.value("sink").toString();
            Edge edge{source.section('.', 0, 0), source.section('.', 1), sink.section('.', 0, 0), sink.section('.', 1)};
            if (m_entries.value(edge.source).type == SourceType)
                edge.output = QStringLiteral("outputData");
            const QString refused = connectPorts(edge);
            if (!refused.isEmpty())
                throw bad(QStringLiteral("%1 -> %2: %3").arg(source, sink, refused));
        }
        for (auto it = files.outputs.cbegin(); it != files.outputs.cend(); ++it)
            m_outputFiles.insert(it.key(), QFileInfo(it.value()).absoluteFilePath());
        bool placed = false;
        for (const QJsonValue &value : recipe.value("graphicsNodes").toArray()) {
            const QJsonObject graphic = value.toObject();
            const QString name = graphic.value("name").toString();
            if (m_entries.contains(name)) {
                m_entries[name].position = QPointF(graphic.value("x").toDouble(), graphic.value("y").toDouble());
                placed = true;
            }
        }
        // Saved positions are used where any match a node; only a recipe with none is arranged.
        if (!placed)
            arrange();
    } catch (...) {
        // Any failure leaves an empty document rather than a partial one, and the error goes on to
        // the caller.
        clear();
        throw;
    }
    Q_EMIT changed();
}

QVector<QStringList> GraphDocument::layers() const
{
    QMap<QString, int> column;
    for (const Entry &entry : m_entries)
        column.insert(entry.name, 0);
    // At most one pass per node: a graph has no cycles (a node can not feed
    // itself, and each input takes one connection), but a hand-written one
    // is not trusted to be so.
    for (int pass = 0; pass < m_entries.size(); ++pass) {
        bool moved = false;
        for (const Edge &edge : m_edges) {
            // Each column becomes the longest path from a node without inputs: a→b, b→c and a→c
            // put c in column 2.
            if (column.value(edge.sink) < column.value(edge.source) + 1) {
                column[edge.sink] = column.value(edge.source) + 1;
                moved = true;
            }
        }
        if (!moved)
            break;
    }
    int deepest = 0;
    for (int c : qAsConst(column))
        deepest = std::max(deepest, c);
    QVector<QStringList> layers(deepest + 1);
    for (auto it = column.cbegin(); it != column.cend(); ++it)
        layers[it.value()].append(it.key());
    // Each layer after the first in the order of the mean place of what
    // feeds its nodes (in the layers before).
    QMap<QString, double> place;
    for (int i = 0; i < layers.first().size(); ++i)
        place.insert(layers.first().at(i), i);
    for (int c = 1; c < layers.size(); ++c) {
        QMap<QString, double> mean;
        for (const QString &name : qAsConst(layers[c])) {
            double sum = 0;
            int count = 0;
            for (const Edge &edge : m_edges) {
                if (edge.sink == name && place.contains(edge.source)) {
                    sum += place.value(edge.source);
                    ++count;
                }
            }
            // A node with no feeder placed before it sorts last; stable_sort keeps name order
            // among equal means. A node fed from places 0 and 2 gets 1.
            mean.insert(name, count > 0 ? sum / count : 1e9);
        }
        std::stable_sort(layers[c].begin(), layers[c].end(),
                         [&](const QString &a, const QString &b) { return mean.value(a) < mean.value(b); });
        for (int i = 0; i < layers[c].size(); ++i)
            place.insert(layers[c].at(i), i);
    }
    return layers;
}

void GraphDocument::arrange(const QMap<QString, QSizeF> &sizes)
{
    auto sizeOf = [&](const QString &name) {
        if (sizes.contains(name))
            return sizes.value(name);
        const Entry entry = m_entries.value(name);
        const int rows = std::max(int(this->ports(entry.type, false).size()), int(entry.outputs.size()));
        // A node with 2 inputs and 3 outputs is taken as 240 by 150.
        return QSizeF(240, 60 + 30 * std::max(1, rows));
    };
    double x = 40;
    for (const QStringList &layer : layers()) {
        double y = 40, widest = 0;
        for (const QString &name : layer) {
            // Columns start 40 from the left and each node 40 below the one above.
            m_entries[name].position = QPointF(x, y);
            const QSizeF size = sizeOf(name);
            y += size.height() + 40;
            widest = std::max(widest, size.width());
        }
        x += widest + 140; // room for the state a run adds to a caption
    }
    Q_EMIT changed();
}

Session::Outcome GraphDocument::run()
{
    QList<QPair<InputNode *, Matrix>> inputs;
    quint64 mostSamples = 0, mostWavelengths = 0;
    for (Entry &entry : m_entries) {
        for (OutputCatcher *catcher : qAsConst(entry.outputs)) {
            // Every catcher is reset first, so output() cannot return a value from an earlier run.
            catcher->received = false;
            catcher->value = Matrix();
        }
        if (entry.type != SourceType)
            continue;
        if (entry.file.isEmpty())
            throw InputError(QStringLiteral("%1: no file is chosen").arg(entry.name).toStdString());
        const Matrix dataset = Recipe::openInput(*m_session, sourceValue(entry, QDir::root()), entry.file, Csv::ReadOptions());
        mostSamples = std::max(mostSamples, dataset->samples());
        mostWavelengths = std::max(mostWavelengths, dataset->wavelengths());
        // Source entries hold the node createInput made, hence the cast.
        inputs.append({static_cast<InputNode *>(entry.node), dataset});
    }
    // The session is told the largest sample and wavelength counts over all inputs before it runs.
    m_session->answerLargeInputs(mostSamples, mostWavelengths);
    return m_session->run(inputs);
}

Matrix GraphDocument::output(const QString &name, const QString &port) const
{
    const OutputCatcher *catcher = m_entries.value(name).outputs.value(port);
    // An unknown node or port, or one nothing was published to in the last run, gives an empty
    // matrix.
    return catcher && catcher->received ? catcher->value : Matrix();
}

QStringList GraphDocument::writeOutputs()
{
    StagedOutputs staged;
    for (const Entry &entry : m_entries) {
        if (entry.type == SourceType)
            staged.addInput(entry.file);
    }
    QStringList written;
    for (auto it = m_outputFiles.begin(); it != m_outputFiles.end(); ++it) {
        const QString name = it.key().section('.', 0, 0), port = it.key().section('.', 1);
        const Matrix value = output(name, port);
        // An output with nothing published stops the writing before commit is reached.
        if (!value)
            throw InputError(QStringLiteral("nothing was published for %1").arg(it.value()).toStdString());
        // Files ending in ".qvi" get the dataset copied; any other name is exported.
        if (it.value().endsWith(QLatin1String(".qvi")))
            Csv::copyDataset(value, staged.stage(it.value()), it.value());
        else
            Csv::exportFile(value, staged.stage(it.value()), it.value());
        written << it.value();
    }
    // commit is reached only after every chosen output was staged.
    staged.commit();
    return written;
}
