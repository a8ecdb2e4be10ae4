// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/session.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVector>

// The graphs of the analyses (see analyses.h), as plans: nodes with their
// parameters, the edges between them and the outputs each analysis takes.
// An analysis applies a plan to its session; chemtk-studio puts the same plan on
// its canvas, so an analysis started in the window is the one the command
// runs.
namespace Plans {

struct PlannedNode
{
    QString name;
    QString type;      // a node type, or "" for an input fed by the host
    QJsonObject config;
};

struct PlannedEdge
{
    QString source, output, sink, input;
};

struct Plan
{
    QVector<PlannedNode> nodes;
    QVector<PlannedEdge> edges;
    // What the host takes: role -> (node, output port).
    QMap<QString, QPair<QString, QString>> outputs;
};

// chemtk pca's graph. Inputs "input" (and "test" with a test set); roles
// "loadings", "scored", "model", "judged" (the model and the judged spectra
// are the loadings and the scored spectra without limits), "chain" (with a
// chain), "contributions" and "validation" when asked.
struct PcaGraph
{
    int components = 5;
    QString chain;                          // empty: none
    QString confidence = QStringLiteral("0.95, 0.99");
    QString method = QStringLiteral("classic"); // or "data-driven", "robust", "none"
    QString estimation = QStringLiteral("classic"); // of data-driven limits, or "robust"
    bool robust = false;                        // ROBPCA
    QString contributions;                  // "", "flagged" or "all"
    QString validation;                     // "", "cross-validation", "test set" or "both"
    int folds = 10;
    QString split = QStringLiteral("venetian");
    int seed = 0;
    int maxComponents = 20;
    int computed = 0; // components Calculate PCA publishes (0: all)
};
Plan pca(const PcaGraph &options);

// chemtk predict's graph. Inputs "model" (the components projected),
// "data", "preprocessing" (a model with a chain) and "model with limits"
// (with limits); roles "scored", "judged" (with limits) and "contributions".
struct PredictGraph
{
    int components = 5;
    bool preprocessed = false;
    bool limits = false;
    QString contributions; // "", "flagged" or "all"
};
Plan predict(const PredictGraph &options);

// chemtk pls's graph (and chemtk plsda train's, with a class column).
// Inputs "input" (and "test"); roles "model", "fitted", "validation" and
// "chain" (with a chain).
struct PlsGraph
{
    QString responses;
    QString classColumn; // PLS-DA of this column's classes instead
    QString rule = QStringLiteral("largest");
    int components = 0; // 0: the suggested number
    int maxComponents = 20;
    int folds = 0;
    QString split = QStringLiteral("venetian");
    int seed = 0;
    bool scaleY = false;
    int intervals = 0;        // interval PLS over that many intervals
    double intervalWidth = 0; // or over intervals that wide
    QString select;    // "vip:T"
    QString confidence = QStringLiteral("0.95, 0.99");
    QString chain;
    bool test = false;
};
Plan pls(const PlsGraph &options);

// chemtk predict's graph for a PLS model (a PLS-DA model's classification
// when discriminant). Inputs "model", "data" and "preprocessing" (with a
// chain); role "predicted".
Plan plsPredict(bool preprocessed, bool discriminant = false);

// The outcome of putting a plan into a session: its nodes by name (inputs
// too) and a catcher per role.
struct Applied
{
    QMap<QString, libsgraph::Node *> nodes;
    QMap<QString, OutputCatcher *> outputs;
    InputNode *input(const QString &name) const { return qobject_cast<InputNode *>(nodes.value(name)); }
    OutputCatcher *output(const QString &role) const { return outputs.value(role); }
};
// Creates, configures and connects the plan's nodes in session; throws as
// Session does.
Applied apply(const Plan &plan, Session &session);

} // namespace Plans
