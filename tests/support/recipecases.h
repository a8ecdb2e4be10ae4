// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The recipes whose files lie inside and outside their folder, for every
// program that runs recipes: chemtk run and the window take them alike.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtTest>

namespace RecipeCases {

// The columns: the recipe's input and output file (ABSOLUTE stands for a
// folder beside the recipe's, by its whole path), whether files outside are
// allowed, and what the refusal says (empty: it runs).
inline void confinement()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("allowOutside");
    QTest::addColumn<QString>("message");
    QTest::newRow("inside") << "spectra.csv"
                            << "out/scored.csv" << false << QString();
    QTest::newRow("output above the folder")
        << "spectra.csv"
        << "../outside/x.csv" << false << "the output \"../outside/x.csv\" lies outside the recipe's folder";
    QTest::newRow("absolute output") << "spectra.csv"
                                     << "ABSOLUTE/x.csv" << false << "lies outside the recipe's folder";
    QTest::newRow("input above the folder")
        << "../spectra.csv"
        << "out/scored.csv" << false << "the input \"../spectra.csv\" lies outside the recipe's folder";
    QTest::newRow("output named like the input") << "spectra.csv"
                                                 << "spectra.csv" << false << "this would overwrite the input";
    QTest::newRow("allowed outside") << "spectra.csv"
                                     << "../outside/x.csv" << true << QString();
}

// Writes folder/recipe/recipe.json (spectra into Calculate PCA, its scored
// data out) with copies of spectra in folder/recipe and in folder; the
// output with ABSOLUTE made folder/elsewhere. The recipe's path.
inline QString writeConfinement(const QString &folder, const QString &spectra, const QString &input,
                                QString output)
{
    const QDir dir(folder);
    dir.mkpath("recipe");
    QFile::copy(spectra, dir.filePath("recipe/spectra.csv"));
    QFile::copy(spectra, dir.filePath("spectra.csv"));
    output.replace("ABSOLUTE", dir.filePath("elsewhere"));
    const QJsonObject recipe{
        {"input", QJsonObject{{"spectra", input}}},
        {"nodes", QJsonArray{QJsonObject{{"name", "pca"}, {"type", "PCANode"}, {"config", QJsonObject{}}}}},
        {"connections", QJsonArray{QJsonObject{{"source", "spectra"}, {"sink", "pca.input"}}}},
        {"output", QJsonObject{{"pca.outputData", output}}}};
    QFile file(dir.filePath("recipe/recipe.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(recipe).toJson());
    return file.fileName();
}

// The file the output names, as written.
inline QString writtenFile(const QString &folder, QString output)
{
    output.replace("ABSOLUTE", QDir(folder).filePath("elsewhere"));
    return QDir::cleanPath(QDir(QDir(folder).filePath("recipe")).filePath(output));
}

// Inputs with chemtk's reading options: the input as JSON (FILE stands for
// the spectra's file), how many spectra reach the PCA (-1: refused) and what
// the refusal says.
inline void inputs()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("spectra");
    QTest::addColumn<QString>("message");
    QTest::newRow("a file") << QByteArray(R"("FILE")") << 300 << QString();
    QTest::newRow("where") << QByteArray(R"({"file": "FILE", "where": ["group=A"]})") << 100 << QString();
    QTest::newRow("where, every condition")
        << QByteArray(R"({"file": "FILE", "where": ["group!=A", "group!=B"]})") << 100 << QString();
    QTest::newRow("where, then left out")
        << QByteArray(R"({"file": "FILE", "where": ["group=C"], "leave_out": [1, 2]})") << 98 << QString();
    QTest::newRow("missing, meta and id")
        << QByteArray(R"({"file": "FILE", "missing": "drop-spectra", "meta": ["1100"], "id": "sample"})") << 300
        << QString();
    QTest::newRow("where names no column")
        << QByteArray(R"({"file": "FILE", "where": ["colour=red"]})") << -1 << "colour";
    QTest::newRow("an id column it lacks")
        << QByteArray(R"({"file": "FILE", "id": "batch"})") << -1 << "\"batch\": there is no metadata column";
    QTest::newRow("where is not a list")
        << QByteArray(R"({"file": "FILE", "where": "group=A"})") << -1 << "input.spectra.where is a list of conditions";
    QTest::newRow("missing of another kind")
        << QByteArray(R"({"file": "FILE", "missing": "skip"})") << -1
        << "input.spectra.missing is \"error\", \"drop-spectra\" or \"drop-wavelengths\"";
    QTest::newRow("transpose is no flag")
        << QByteArray(R"({"file": "FILE", "transpose": "yes"})") << -1 << "input.spectra.transpose is true or false";
    QTest::newRow("an unknown key")
        << QByteArray(R"({"file": "FILE", "colour": 1})") << -1 << "unknown key \"colour\" in input.spectra";
}

// Writes folder/inputs/recipe.json (the input into Calculate PCA, its
// scored data out to out/scored.csv) with a copy of spectra as
// spectra.csv. The recipe's path.
inline QString writeInputs(const QString &folder, const QString &spectra, QByteArray input)
{
    const QDir dir(folder);
    dir.mkpath("inputs");
    QFile::copy(spectra, dir.filePath("inputs/spectra.csv"));
    input.replace("FILE", "spectra.csv");
    const QJsonValue value = QJsonDocument::fromJson("[" + input + "]").array().first();
    const QJsonObject recipe{
        {"input", QJsonObject{{"spectra", value}}},
        {"nodes", QJsonArray{QJsonObject{{"name", "pca"}, {"type", "PCANode"}, {"config", QJsonObject{{"components", 2}}}}}},
        {"connections", QJsonArray{QJsonObject{{"source", "spectra"}, {"sink", "pca.input"}}}},
        {"output", QJsonObject{{"pca.outputData", "out/scored.csv"}}}};
    QFile file(dir.filePath("inputs/recipe.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(recipe).toJson());
    return file.fileName();
}

// The spectra in a CSV written by a run (its lines but the header).
inline int csvSpectra(const QString &csv)
{
    QFile file(csv);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.readAll().trimmed().count('\n'));
}

// Recipes beyond the documented limits: a size, a number of nodes, a name,
// a node's place on the canvas.
inline void limits()
{
    QTest::addColumn<int>("nodes");
    QTest::addColumn<int>("padding");
    QTest::addColumn<int>("nameLength"); // of the first node's name; 0: short
    QTest::addColumn<double>("place");   // x of the first node on the canvas; 0: none given
    QTest::addColumn<QString>("message");
    QTest::newRow("100,000 chained nodes") << 100000 << 0 << 0 << 0.0 << "a recipe may hold 1048576 bytes at most";
    QTest::newRow("2000 nodes") << 2000 << 0 << 0 << 0.0 << "a recipe may have 1000 nodes and inputs";
    QTest::newRow("1000 nodes and an input") << 1000 << 0 << 0 << 0.0 << "a recipe may have 1000 nodes and inputs";
    QTest::newRow("a megabyte of blanks") << 1 << (2 << 20) << 0 << 0.0 << "a recipe may hold 1048576 bytes at most";
    QTest::newRow("a name of 100,000 characters")
        << 2 << 0 << 100000 << 0.0 << "nodes[0].name: a name may have 200 characters at most, this one has 100000";
    // The window drew nothing of a canvas this wide.
    QTest::newRow("a node 1e300 pixels away")
        << 2 << 0 << 0 << 1e300 << "graphicsNodes[0].x is a place on the canvas, a number from -1000000 to 1000000";
}

// Writes folder/recipe.json: an input in.csv (which csv holds) through a
// chain of Preprocess nodes, the first placed at x = place (unless 0), then
// padding blanks. The recipe's path.
inline QString writeLimits(const QString &folder, const QByteArray &csv, int nodes, int padding, int nameLength,
                           double place)
{
    const QDir dir(folder);
    QJsonArray list, connections;
    auto name = [&](int i) { return i == 0 && nameLength > 0 ? QString(nameLength, 'n') : QStringLiteral("p%1").arg(i); };
    for (int i = 0; i < nodes; ++i) {
        list.append(QJsonObject{{"name", name(i)}, {"type", "PreprocessNode"}});
        connections.append(QJsonObject{{"source", i == 0 ? QStringLiteral("in") : name(i - 1) + ".outputData"},
                                       {"sink", name(i) + ".input"}});
    }
    QFile input(dir.filePath("in.csv"));
    input.open(QIODevice::WriteOnly | QIODevice::Truncate);
    input.write(csv);
    QJsonObject recipe{{"input", QJsonObject{{"in", "in.csv"}}},
                       {"nodes", list},
                       {"connections", connections},
                       {"output", QJsonObject{{name(nodes - 1) + ".outputData", "out.csv"}}}};
    if (place != 0)
        recipe.insert("graphicsNodes", QJsonArray{QJsonObject{{"name", name(0)}, {"x", place}, {"y", 40}}});
    QByteArray text = QJsonDocument(recipe).toJson(QJsonDocument::Compact);
    text.append(QByteArray(padding, ' '));
    QFile file(dir.filePath("recipe.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    return file.fileName();
}

} // namespace RecipeCases
