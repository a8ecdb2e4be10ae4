// SPDX-License-Identifier: BSD-3-Clause
#include "engine/plans.h"

namespace Plans {

namespace {

// source's spectra into sink's port: through an Apply Preprocessing node
// whose chain comes from chain (node, port) when there is one, else
// directly.
void feed(Plan &plan, const QString &source, const QPair<QString, QString> &chain, const QString &sink,
          const QString &port)
{
    // With no chain node, the source's outputData is connected straight to the sink.
    if (chain.first.isEmpty()) {
        plan.edges.append({source, QStringLiteral("outputData"), sink, port});
        return;
    }
    // The node is always named "Apply Preprocessing"; pls relies on that name for its "treated
    // test" role.
    plan.nodes.append({QStringLiteral("Apply Preprocessing"), QStringLiteral("ApplyPreprocessingNode"), {}});
    // The chain goes into inputModel and the spectra into inputData, so the sink receives the
    // spectra already treated.
    plan.edges.append({chain.first, chain.second, QStringLiteral("Apply Preprocessing"), QStringLiteral("inputModel")});
    plan.edges.append({source, QStringLiteral("outputData"), QStringLiteral("Apply Preprocessing"),
                       QStringLiteral("inputData")});
    plan.edges.append({QStringLiteral("Apply Preprocessing"), QStringLiteral("output"), sink, port});
}

// The input "input" and, for a chain, a "Preprocess" node fitting it (its
// fitted chain the output "chain"); the (node, port) the analysis takes its
// spectra from.
QPair<QString, QString> addSpectra(Plan &plan, const QString &chain)
{
    // An empty type makes apply create this node as a host-fed input rather than a graph node.
    plan.nodes.append({QStringLiteral("input"), QString(), {}});
    if (chain.isEmpty())
        return {QStringLiteral("input"), QStringLiteral("outputData")};
    // The chain text is passed to the node's "chain" setting as it is.
    plan.nodes.append({QStringLiteral("Preprocess"), QStringLiteral("PreprocessNode"), {{"chain", chain}}});
    plan.edges.append({QStringLiteral("input"), QStringLiteral("outputData"), QStringLiteral("Preprocess"),
                       QStringLiteral("input")});
    // The fitted chain is exposed as the "chain" role so that the host can write it beside the
    // results.
    plan.outputs.insert(QStringLiteral("chain"), {QStringLiteral("Preprocess"), QStringLiteral("outputPreprocessing")});
    // Analyses read Preprocess's treated spectra, not the raw input.
    return {QStringLiteral("Preprocess"), QStringLiteral("outputData")};
}

// A test set's input "test" feeding sink's port, through the chain fitted
// by the "Preprocess" node when there is a chain.
void addTestSet(Plan &plan, bool preprocessed, const QString &sink, const QString &port)
{
    // Test spectra go through the chain fitted on the training spectra (Preprocess's
    // outputPreprocessing), so they are not refitted on themselves.
    plan.nodes.append({QStringLiteral("test"), QString(), {}});
    feed(plan, QStringLiteral("test"),
         preprocessed ? qMakePair(QStringLiteral("Preprocess"), QStringLiteral("outputPreprocessing"))
                      : QPair<QString, QString>(),
         sink, port);
}

// A model's spectra "data" into sink's port, through the model's own chain
// (the input "preprocessing") when it has one.
void addModelData(Plan &plan, bool preprocessed, const QString &sink)
{
    // The model's chain arrives as a host input whose outputData serves as the chain model for
    // Apply Preprocessing.
    if (preprocessed)
        plan.nodes.append({QStringLiteral("preprocessing"), QString(), {}});
    feed(plan, QStringLiteral("data"),
         preprocessed ? qMakePair(QStringLiteral("preprocessing"), QStringLiteral("outputData"))
                      : QPair<QString, QString>(),
         sink, QStringLiteral("inputData"));
}

} // namespace

Plan pca(const PcaGraph &options)
{
    Plan plan;
    // Spectra reach the analyses as they are, or treated by the chain.
    const QPair<QString, QString> spectra = addSpectra(plan, options.chain);
    // components is always set. "robust" is added only when it is on, and "computed" only when
    // positive, so 0 leaves the node's own default, which publishes all components.
    QJsonObject pcaConfig{{"components", options.components}};
    if (options.robust)
        pcaConfig.insert("robust", QStringLiteral("yes"));
    if (options.computed > 0)
        pcaConfig.insert("computed", options.computed);
    plan.nodes.append({QStringLiteral("Calculate PCA"), QStringLiteral("PCANode"), pcaConfig});
    plan.edges.append({spectra.first, spectra.second, QStringLiteral("Calculate PCA"), QStringLiteral("input")});
    // Without limits, "model" and "judged" are the loadings and the scored spectra. The inserts
    // further down replace them, because QMap::insert overwrites a key. For example, method "none"
    // leaves model = outputLoadings.
    plan.outputs.insert(QStringLiteral("loadings"), {QStringLiteral("Calculate PCA"), QStringLiteral("outputLoadings")});
    plan.outputs.insert(QStringLiteral("scored"), {QStringLiteral("Calculate PCA"), QStringLiteral("outputData")});
    plan.outputs.insert(QStringLiteral("model"), {QStringLiteral("Calculate PCA"), QStringLiteral("outputLoadings")});
    plan.outputs.insert(QStringLiteral("judged"), {QStringLiteral("Calculate PCA"), QStringLiteral("outputData")});
    // The limits node reads both the loadings and the scores that Calculate PCA produces.
    if (options.method != QLatin1String("none")) {
        plan.nodes.append({QStringLiteral("PCA Limits"), QStringLiteral("PCALimitsNode"),
                           {{"components", options.components},
                            {"confidence", options.confidence},
                            {"method", options.method},
                            {"estimation", options.estimation}}});
        plan.edges.append({QStringLiteral("Calculate PCA"), QStringLiteral("outputLoadings"), QStringLiteral("PCA Limits"),
                           QStringLiteral("inputModel")});
        plan.edges.append({QStringLiteral("Calculate PCA"), QStringLiteral("outputData"), QStringLiteral("PCA Limits"),
                           QStringLiteral("inputData")});
        plan.outputs.insert(QStringLiteral("model"), {QStringLiteral("PCA Limits"), QStringLiteral("outputModel")});
        plan.outputs.insert(QStringLiteral("judged"), {QStringLiteral("PCA Limits"), QStringLiteral("outputData")});
        // Contributions read PCA Limits' outputs, so with method "none" a request for
        // contributions adds no node here.
        if (!options.contributions.isEmpty()) {
            plan.nodes.append({QStringLiteral("PCA Contributions"), QStringLiteral("PCAContributionsNode"),
                               {{"spectra", options.contributions}}});
            plan.edges.append({QStringLiteral("PCA Limits"), QStringLiteral("outputModel"),
                               QStringLiteral("PCA Contributions"), QStringLiteral("inputModel")});
            plan.edges.append({QStringLiteral("PCA Limits"), QStringLiteral("outputData"),
                               QStringLiteral("PCA Contributions"), QStringLiteral("inputData")});
            plan.outputs.insert(QStringLiteral("contributions"),
                                {QStringLiteral("PCA Contributions"), QStringLiteral("output")});
        }
    }
    // Validation takes the same spectra as Calculate PCA, treated or not, and tries up to
    // maxComponents instead of components.
    if (!options.validation.isEmpty()) {
        // Validated on the spectra the model sees, treated as they are.
        plan.nodes.append({QStringLiteral("PCA Validation"), QStringLiteral("PCAValidationNode"),
                           {{"validation", options.validation},
                            {"folds", options.folds},
                            {"split", options.split},
                            {"seed", options.seed},
                            {"components", options.maxComponents}}});
        plan.edges.append({spectra.first, spectra.second, QStringLiteral("PCA Validation"), QStringLiteral("input")});
        // Any validation other than "cross-validation" ("test set" or "both") adds the "test"
        // input. That input is treated by the fitted chain when there is one.
        if (options.validation != QLatin1String("cross-validation"))
            addTestSet(plan, !options.chain.isEmpty(), QStringLiteral("PCA Validation"), QStringLiteral("inputTest"));
        plan.outputs.insert(QStringLiteral("validation"),
                            {QStringLiteral("PCA Validation"), QStringLiteral("outputValidation")});
    }
    return plan;
}

Plan predict(const PredictGraph &options)
{
    Plan plan;
    // Predict PCA projects the spectra onto the "model" input; components is its only setting.
    plan.nodes.append({QStringLiteral("Predict PCA"), QStringLiteral("PCAPredictNode"), {{"components", options.components}}});
    plan.nodes.append({QStringLiteral("model"), QString(), {}});
    plan.nodes.append({QStringLiteral("data"), QString(), {}});
    plan.edges.append({QStringLiteral("model"), QStringLiteral("outputData"), QStringLiteral("Predict PCA"),
                       QStringLiteral("inputModel")});
    // The model's own chain treats the spectra first.
    addModelData(plan, options.preprocessed, QStringLiteral("Predict PCA"));
    plan.outputs.insert(QStringLiteral("scored"), {QStringLiteral("Predict PCA"), QStringLiteral("output")});
    // With limits, a second input, "model with limits", judges Predict PCA's scores. "judged"
    // exists only in this case.
    if (options.limits) {
        // Judged against the whole model with its limits.
        plan.nodes.append({QStringLiteral("PCA Diagnostics"), QStringLiteral("PCADiagnosticsNode"), {}});
        plan.nodes.append({QStringLiteral("model with limits"), QString(), {}});
        plan.edges.append({QStringLiteral("model with limits"), QStringLiteral("outputData"),
                           QStringLiteral("PCA Diagnostics"), QStringLiteral("inputModel")});
        plan.edges.append({QStringLiteral("Predict PCA"), QStringLiteral("output"), QStringLiteral("PCA Diagnostics"),
                           QStringLiteral("inputData")});
        plan.outputs.insert(QStringLiteral("judged"), {QStringLiteral("PCA Diagnostics"), QStringLiteral("output")});
        // Contributions are added only with limits, since they read the model with limits and the
        // diagnostics' output.
        if (!options.contributions.isEmpty()) {
            plan.nodes.append({QStringLiteral("PCA Contributions"), QStringLiteral("PCAContributionsNode"),
                               {{"spectra", options.contributions}}});
            plan.edges.append({QStringLiteral("model with limits"), QStringLiteral("outputData"),
                               QStringLiteral("PCA Contributions"), QStringLiteral("inputModel")});
            plan.edges.append({QStringLiteral("PCA Diagnostics"), QStringLiteral("output"),
                               QStringLiteral("PCA Contributions"), QStringLiteral("inputData")});
            plan.outputs.insert(QStringLiteral("contributions"),
                                {QStringLiteral("PCA Contributions"), QStringLiteral("output")});
        }
    }
    return plan;
}

Plan pls(const PlsGraph &options)
{
    Plan plan;
    const QPair<QString, QString> spectra = addSpectra(plan, options.chain);
    const bool discriminant = !options.classColumn.isEmpty();
    // A class column switches both the node type and its name; every edge and role below uses that
    // name.
    const QString name = discriminant ? QStringLiteral("PLS-DA Train") : QStringLiteral("PLS Calibrate");
    QJsonObject config{{"components", options.components},
                       {"max_components", options.maxComponents},
                       {"folds", options.folds},
                       {"split", options.split},
                       {"seed", options.seed},
                       {"confidence", options.confidence},
                       {"test", options.test ? QStringLiteral("yes") : QStringLiteral("no")}};
    // PLS-DA sets class_column and rule, and plain PLS sets responses and scale_y; neither pair is
    // set for the other kind.
    if (discriminant) {
        config.insert("class_column", options.classColumn);
        config.insert("rule", options.rule);
    } else {
        config.insert("responses", options.responses);
        config.insert("scale_y", options.scaleY ? QStringLiteral("yes") : QStringLiteral("no"));
    }
    // The interval settings are added only when positive. The width is written with 17 significant
    // digits so the double survives as text; for example, 0.1 becomes "0.10000000000000001".
    if (options.intervals > 0)
        config.insert("intervals", options.intervals);
    if (options.intervalWidth > 0)
        config.insert("interval_width", QString::number(options.intervalWidth, 'g', 17));
    if (!options.select.isEmpty())
        config.insert("select", options.select);
    plan.nodes.append({name, discriminant ? QStringLiteral("PLSDATrainNode") : QStringLiteral("PLSCalibrateNode"),
                       config});
    plan.edges.append({spectra.first, spectra.second, name, QStringLiteral("input")});
    if (options.test) {
        addTestSet(plan, !options.chain.isEmpty(), name, QStringLiteral("inputTest"));
        // The test spectra as the model sees them, for the picture of its
        // predictions.
        if (!options.chain.isEmpty())
            plan.outputs.insert(QStringLiteral("treated test"),
                                {QStringLiteral("Apply Preprocessing"), QStringLiteral("output")});
    }
    // The model, the fitted spectra and the validation all come from the one training node.
    plan.outputs.insert(QStringLiteral("model"), {name, QStringLiteral("outputModel")});
    plan.outputs.insert(QStringLiteral("fitted"), {name, QStringLiteral("outputData")});
    plan.outputs.insert(QStringLiteral("validation"), {name, QStringLiteral("outputValidation")});
    return plan;
}

Plan plsPredict(bool preprocessed, bool discriminant)
{
    Plan plan;
    const QString name = discriminant ? QStringLiteral("PLS-DA Classify") : QStringLiteral("PLS Predict");
    plan.nodes.append(
        {name, discriminant ? QStringLiteral("PLSDAClassifyNode") : QStringLiteral("PLSPredictNode"), {}});
    plan.nodes.append({QStringLiteral("model"), QString(), {}});
    plan.nodes.append({QStringLiteral("data"), QString(), {}});
    plan.edges.append({QStringLiteral("model"), QStringLiteral("outputData"), name, QStringLiteral("inputModel")});
    // The spectra reach the predicting node through the model's own chain when preprocessed is
    // set.
    addModelData(plan, preprocessed, name);
    plan.outputs.insert(QStringLiteral("predicted"), {name, QStringLiteral("output")});
    return plan;
}

Applied apply(const Plan &plan, Session &session)
{
    Applied applied;
    // Nodes are created in plan order. If two nodes share a name, the later one replaces the
    // earlier in the map.
    for (const PlannedNode &node : plan.nodes) {
        if (node.type.isEmpty()) {
            applied.nodes.insert(node.name, session.createInput(node.name));
            continue;
        }
        libsgraph::Node *created = session.createNode(node.type, node.name);
        // Each config entry is pushed to the node as a QVariant through valueChanged, in key
        // order.
        for (auto it = node.config.begin(); it != node.config.end(); ++it)
            created->valueChanged(it.key(), it.value().toVariant());
        applied.nodes.insert(node.name, created);
    }
    // Edges are connected only after every node exists, so an edge may name a node that appears
    // later in plan.nodes.
    for (const PlannedEdge &edge : plan.edges)
        session.connectPorts(applied.nodes.value(edge.source), edge.output, applied.nodes.value(edge.sink), edge.input);
    // One catcher is attached per role once the graph is wired. Its node is looked up by name
    // among the applied nodes.
    for (auto it = plan.outputs.begin(); it != plan.outputs.end(); ++it)
        applied.outputs.insert(it.key(), session.catchOutput(applied.nodes.value(it.value().first), it.value().second));
    return applied;
}

} // namespace Plans
