// SPDX-License-Identifier: BSD-3-Clause
// The recipe reader and checker that chemtk run and the window share: what a
// recipe may hold and which files it may name, before anything is built.
#include "engine/recipe.h"

#include "engine/inputerror.h"
#include "engine/instrumentfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace Recipe {

QJsonObject read(const QString &path)
{
    Csv::requireRegularFile(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InputError(QStringLiteral("%1: cannot read it").arg(path).toStdString());
    // A recipe is a page of text; one of megabytes is not one a person wrote,
    // and would only keep the machine busy.
    if (file.size() > MaxBytes)
        throw InputError(QStringLiteral("%1: a recipe may hold %2 bytes at most, this one has %3")
                             .arg(path)
                             .arg(MaxBytes)
                             .arg(file.size())
                             .toStdString());
    const QByteArray text = file.readAll();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // Where an editor shows it: line and column, from the byte offset.
        const int offset = std::clamp(parseError.offset, 0, int(text.size()));
        const int line = 1 + int(text.left(offset).count('\n'));
        const int column = offset - (text.left(offset).lastIndexOf('\n') + 1) + 1;
        throw InputError((parseError.error != QJsonParseError::NoError
                              ? QStringLiteral("%1 line %2, column %3: %4")
                                    .arg(path)
                                    .arg(line)
                                    .arg(column)
                                    .arg(parseError.errorString())
                              : QStringLiteral("%1: a recipe is a JSON object").arg(path))
                             .toStdString());
    }
    return document.object();
}

namespace {

// An unknown key is named with where it is in the recipe (path; empty: at
// the top) and the keys known there.
void onlyKeys(const QJsonObject &object, const QStringList &known, const QString &path, const Bad &bad)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known.contains(it.key()))
            throw bad(QStringLiteral("unknown key \"%1\"%2 (known there: %3)")
                          .arg(it.key(), path.isEmpty() ? QString() : QStringLiteral(" in ") + path,
                               known.join(QStringLiteral(", "))));
    }
}

} // namespace

void checkInput(const QJsonValue &input, const QString &path, const Bad &bad)
{
    if (input.isString())
        return;
    if (!input.isObject() || !input.toObject().value("file").isString())
        throw bad(QStringLiteral("%1 is a file name, in quotes (or {\"file\": ..., \"where\": [...], ...})").arg(path));
    const QJsonObject object = input.toObject();
    onlyKeys(object, {"file", "leave_out", "where", "transpose", "missing", "meta", "id"}, path, bad);
    const QJsonValue rows = object.value("leave_out");
    if (!rows.isUndefined() && !rows.isArray())
        throw bad(QStringLiteral("%1.leave_out is a list of spectrum numbers from 1").arg(path));
    for (const QJsonValue &row : rows.toArray()) {
        if (!row.isDouble() || row.toDouble() < 1 || row.toDouble() != std::floor(row.toDouble()))
            throw bad(QStringLiteral("%1.leave_out is a list of spectrum numbers from 1").arg(path));
    }
    // Texts, or lists of them, as chemtk's options take them.
    auto texts = [&](const char *key, const QString &what) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined())
            return;
        bool good = value.isArray();
        for (const QJsonValue &each : value.toArray())
            good = good && each.isString() && !each.toString().isEmpty() && each.toString().size() <= MaxNameLength;
        if (!good)
            throw bad(QStringLiteral("%1.%2 is a list of %3, each in quotes").arg(path, QLatin1String(key), what));
    };
    texts("where", QStringLiteral("conditions (\"COLUMN=VALUE\", as --where)"));
    texts("meta", QStringLiteral("column headers that are metadata (as --meta)"));
    if (object.contains("transpose") && !object.value("transpose").isBool())
        throw bad(QStringLiteral("%1.transpose is true or false").arg(path));
    if (object.contains("missing")
        && !(object.value("missing").isString() && Csv::missingFromText(object.value("missing").toString())))
        throw bad(QStringLiteral("%1.missing is \"error\", \"drop-spectra\" or \"drop-wavelengths\"").arg(path));
    if (object.contains("id")
        && !(object.value("id").isString() && !object.value("id").toString().isEmpty()
             && object.value("id").toString().size() <= MaxNameLength))
        throw bad(QStringLiteral("%1.id is the name of a metadata column, in quotes").arg(path));
}

// A recipe's JSON, checked for what chemtk does not know before anything
// runs: unknown keys (named with their path in the recipe), values of the
// wrong kind and outputs that are neither .csv nor .qvi.
void check(const QJsonObject &recipe, const Bad &bad)
{
    auto strings = [&](const QJsonValue &value, const QString &path) {
        if (!value.isUndefined() && !value.isObject())
            throw bad(QStringLiteral("%1 is an object of names and files").arg(path));
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isString())
                throw bad(QStringLiteral("%1.%2 is a file name, in quotes").arg(path, it.key()));
        }
    };
    // "graphicsNodes" and "viewers" are a window's: where its nodes stand
    // and what it shows. A terminal run reads past them.
    onlyKeys(recipe, {"input", "nodes", "connections", "output", "graphicsNodes", "viewers"},
             QString(), bad);
    const QJsonValue inputValue = recipe.value("input");
    if (!inputValue.isUndefined() && !inputValue.isObject())
        throw bad(QStringLiteral("input is an object of names and files"));
    const QJsonObject inputObject = inputValue.toObject();
    for (auto it = inputObject.begin(); it != inputObject.end(); ++it)
        checkInput(it.value(), QStringLiteral("input.%1").arg(it.key()), bad);
    strings(recipe.value("output"), QStringLiteral("output"));
    const QJsonObject outputs = recipe.value("output").toObject();
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        const QString file = it.value().toString();
        if (!file.endsWith(QLatin1String(".csv")) && !file.endsWith(QLatin1String(".qvi")))
            throw bad(QStringLiteral("output.%1: \"%2\" is neither a .csv nor a .qvi file")
                          .arg(it.key(), file));
    }
    const QJsonValue nodes = recipe.value("nodes"), connections = recipe.value("connections");
    if (!nodes.isUndefined() && !nodes.isArray())
        throw bad(QStringLiteral("\"nodes\" is a list of nodes"));
    if (!connections.isUndefined() && !connections.isArray())
        throw bad(QStringLiteral("\"connections\" is a list of connections"));
    const QJsonArray nodeList = nodes.toArray(), connectionList = connections.toArray();
    const int nodeCount = nodeList.size() + inputObject.size();
    if (nodeCount > MaxNodes || connectionList.size() > 4 * MaxNodes)
        throw bad(
            QStringLiteral(
                "a recipe may have %1 nodes and inputs and %2 connections at most, this one has %3 "
                "and %4")
                .arg(MaxNodes)
                .arg(4 * MaxNodes)
                .arg(nodeCount)
                .arg(connectionList.size()));
    auto shortName = [&](const QString &name, const QString &path) {
        if (name.size() > MaxNameLength)
            throw bad(QStringLiteral("%1: a name may have %2 characters at most, this one has %3")
                          .arg(path)
                          .arg(MaxNameLength)
                          .arg(name.size()));
    };
    for (auto it = inputObject.begin(); it != inputObject.end(); ++it)
        shortName(it.key(), QStringLiteral("input"));
    for (int i = 0; i < nodeList.size(); ++i) {
        const QString path = QStringLiteral("nodes[%1]").arg(i);
        if (!nodeList.at(i).isObject())
            throw bad(
                QStringLiteral("%1 is an object with \"name\", \"type\" and \"config\"").arg(path));
        const QJsonObject node = nodeList.at(i).toObject();
        onlyKeys(node, {"name", "type", "config"}, path, bad);
        if (!node.value("name").isString() || !node.value("type").isString())
            throw bad(QStringLiteral("%1 needs a \"name\" and a \"type\", in quotes").arg(path));
        shortName(node.value("name").toString(), path + QStringLiteral(".name"));
        shortName(node.value("type").toString(), path + QStringLiteral(".type"));
        if (!node.value("config").isUndefined() && !node.value("config").isObject())
            throw bad(QStringLiteral("%1.config is an object of parameters").arg(path));
    }
    // Where the window draws each node: a canvas millions of pixels wide
    // is not one a person laid out, and the window could not draw it.
    const QJsonValue graphics = recipe.value("graphicsNodes");
    if (!graphics.isUndefined() && !graphics.isArray())
        throw bad(QStringLiteral("\"graphicsNodes\" is a list of the nodes' places"));
    const QJsonArray places = graphics.toArray();
    if (places.size() > MaxNodes)
        throw bad(QStringLiteral("a recipe may place %1 nodes at most, this one places %2")
                      .arg(MaxNodes)
                      .arg(places.size()));
    for (int i = 0; i < places.size(); ++i) {
        const QString path = QStringLiteral("graphicsNodes[%1]").arg(i);
        const QJsonObject place = places.at(i).toObject();
        if (!places.at(i).isObject() || !place.value("name").isString())
            throw bad(QStringLiteral("%1 is an object with a \"name\", \"x\" and \"y\"").arg(path));
        onlyKeys(place, {"name", "x", "y"}, path, bad);
        for (const char *axis : {"x", "y"}) {
            const QJsonValue value = place.value(QLatin1String(axis));
            if (!value.isDouble() || std::abs(value.toDouble()) > MaxPosition)
                throw bad(QStringLiteral("%1.%2 is a place on the canvas, a number from -%3 to %3")
                              .arg(path, QLatin1String(axis))
                              .arg(MaxPosition));
        }
    }
    for (int i = 0; i < connectionList.size(); ++i) {
        const QString path = QStringLiteral("connections[%1]").arg(i);
        const QJsonObject connection = connectionList.at(i).toObject();
        if (!connectionList.at(i).isObject() || !connection.value("source").isString() ||
            !connection.value("sink").isString())
            throw bad(QStringLiteral("%1 is an object with a \"source\" and a \"sink\", in quotes")
                          .arg(path));
        onlyKeys(connection, {"source", "sink"}, path, bad);
    }
}

Files files(const QJsonObject &recipe, const QDir &base, bool allowOutside, const Bad &bad,
            const QStringList &chosen)
{
    // A recipe names files relative to itself; one from elsewhere must not
    // read or write outside its folder unless the user says so.
    const QString confinement = StagedOutputs::resolved(base.absolutePath());
    const QString inside =
        confinement.endsWith(QLatin1Char('/')) ? confinement : confinement + QLatin1Char('/');
    QStringList allowed;
    for (const QString &file : chosen)
        allowed << StagedOutputs::resolved(file);
    auto fileOf = [&](const QString &kind, const QString &name) {
        const QString file = base.filePath(name);
        // A dataset is two files: a data file that is a link to elsewhere
        // would be read (or written) as much as the named one.
        QStringList parts{file};
        if (file.endsWith(QLatin1String(".qvi")))
            parts << DataFile::dataFileNameFor(file);
        for (const QString &part : qAsConst(parts)) {
            const QString real = StagedOutputs::resolved(part);
            if (!allowOutside && !real.startsWith(inside) && !allowed.contains(real))
                throw bad(
                    QStringLiteral(
                        "the %1 \"%2\" lies outside the recipe's folder %3 (allow it with "
                        "--allow-outside)")
                        .arg(kind, part == file ? name : QFileInfo(part).fileName(), confinement));
        }
        return file;
    };
    Files result;
    StagedOutputs staged;
    const QJsonObject inputs = recipe.value("input").toObject();
    for (auto it = inputs.begin(); it != inputs.end(); ++it) {
        const QString name = it.value().isString() ? it.value().toString()
                                                   : it.value().toObject().value("file").toString();
        result.inputs.insert(it.key(), fileOf(QStringLiteral("input"), name));
        staged.addInput(result.inputs.value(it.key()));
        // A folder or a glob of instrument files reads every file it names:
        // each is confined as the input itself (one that does not exist yet
        // is for the reading to report).
        if (Engine::InstrumentFiles::names(result.inputs.value(it.key()))) {
            QStringList named;
            try {
                named = Engine::InstrumentFiles::expand(result.inputs.value(it.key()));
            } catch (const InputError &) {
            }
            for (const QString &each : qAsConst(named)) {
                fileOf(QStringLiteral("input"), base.relativeFilePath(each));
                staged.addInput(each);
            }
        }
    }
    const QJsonObject outputs = recipe.value("output").toObject();
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        const QString file = fileOf(QStringLiteral("output"), it.value().toString());
        staged.check(file);
        result.outputs.insert(it.key(), file);
    }
    return result;
}

} // namespace Recipe
