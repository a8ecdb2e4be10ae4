// SPDX-License-Identifier: BSD-3-Clause
#include "engine/noderesults.h"

#include "engine/inputs.h"
#include "engine/pcaanalysis.h"
#include "engine/plsanalysis.h"
#include "engine/plsdaanalysis.h"
#include "engine/predictanalysis.h"
#include "engine/preprocessanalysis.h"
#include "engine/simcaanalysis.h"
#include "figures/spectrafigures.h"

#include "data/metadatatable.h"

namespace Engine::NodeResults {

namespace {

std::optional<PcaDiagnostics::Limits> limitsOf(const Matrix &model)
{
    try {
        return model ? PcaDiagnostics::Limits::fromVariant(
                           model->header().value(QStringLiteral("diagnostics")))
                     : std::nullopt;
    } catch (const std::exception &) {
        // A model whose limits do not read is shown without them.
        return std::nullopt;
    }
}

// The score columns a scored dataset has: how many components it was given.
int scoreColumns(const Matrix &scored)
{
    int count = 0;
    while (scored && scored->metadata().hasColumn(QStringLiteral("PC%1_score").arg(count + 1)))
        ++count;
    return count;
}

std::unique_ptr<Result> pca(const QString &name, const Matrix &loadings, const Matrix &model,
                            const Matrix &scored)
{
    auto result = std::make_unique<PcaResult>();
    result->inputPath = result->inputName = name;
    result->unit = Figures::unitOf(loadings);
    result->loadings = loadings;
    result->model = model;
    result->scored = result->judged = scored;
    result->limits = limitsOf(model);
    result->components =
        std::max(1, result->limits ? result->limits->components : scoreColumns(scored));
    return result;
}

std::unique_ptr<Result> prediction(const QString &name, const Matrix &model, const Matrix &output,
                                   const Matrix &contributions)
{
    auto result = std::make_unique<PcaPredictionResult>();
    result->modelPath = QStringLiteral("the model");
    result->dataPath = name;
    result->unit = Figures::unitOf(output);
    result->model = model;
    result->limits = limitsOf(model);
    result->scored = output;
    if (result->limits && output->metadata().hasColumn(QStringLiteral("T2")))
        result->judged = output;
    result->contributions = contributions;
    result->contributionsMode = QStringLiteral("flagged");
    result->components = std::max(1, scoreColumns(output));
    return result;
}

std::unique_ptr<Result> classification(const QString &name, const Matrix &model,
                                       const Matrix &classified)
{
    auto result = std::make_unique<SimcaResult>();
    try {
        result->model = Simca::Model::fromVariant(model->header().value(QStringLiteral("simca")));
    } catch (const std::exception &) {
        return nullptr;
    }
    result->training = false;
    result->dataPath = name;
    result->modelData = model;
    result->classified = classified;
    // The spectra's own classes, when they carry the column the model was
    // trained on: the confusion table and the members apart in the figures.
    if (classified->metadata().hasColumn(result->model.classColumn)) {
        result->classColumn = result->model.classColumn;
        result->truth = Inputs::truthOf(classified, result->classColumn);
    }
    return result;
}

std::unique_ptr<Result> calibration(const QString &name, const Matrix &model, const Matrix &fitted,
                                    const Matrix &validation, const Matrix &test)
{
    auto result = std::make_unique<PlsResult>();
    try {
        result->pls = Pls::Model::fromVariant(model->header().value(QStringLiteral("pls")));
    } catch (const std::exception &) {
        return nullptr;
    }
    result->inputName = name;
    result->unit = Figures::unitOf(model);
    result->spectra = fitted->samples();
    result->responses = result->pls.responses;
    result->model = model;
    result->fitted = fitted;
    result->validation = validation;
    result->test = test;
    return result;
}

std::unique_ptr<Result> plsPrediction(const QString &name, const Matrix &model, const Matrix &predicted)
{
    auto result = std::make_unique<PlsPredictionResult>();
    try {
        result->pls = Pls::Model::fromVariant(model->header().value(QStringLiteral("pls")));
    } catch (const std::exception &) {
        return nullptr;
    }
    result->dataPath = name;
    result->predicted = predicted;
    return result;
}

// A PLS-DA model with the spectra it classified: its training spectra (with
// the validation) or new ones.
std::unique_ptr<Result> discrimination(const QString &name, const Matrix &model, const Matrix &classified,
                                       const Matrix &validation)
{
    auto result = std::make_unique<PlsDaResult>();
    try {
        result->pls = Pls::Model::fromVariant(model->header().value(QStringLiteral("pls")));
        result->plsda = PlsDa::Model::fromVariant(model->header().value(QStringLiteral("plsda")));
    } catch (const std::exception &) {
        return nullptr;
    }
    result->training = bool(validation);
    result->inputName = name;
    result->modelPath = QStringLiteral("the model");
    result->model = model;
    result->classified = classified;
    if (classified->metadata().hasColumn(result->plsda.classColumn)) {
        result->classColumn = result->plsda.classColumn;
        result->truth = Inputs::truthOf(classified, result->classColumn);
    }
    if (validation) {
        PlsResult &regression = result->regression;
        regression.inputName = name;
        regression.unit = Figures::unitOf(model);
        regression.spectra = classified->samples();
        regression.responses = result->plsda.classes;
        regression.model = model;
        regression.fitted = classified;
        regression.validation = validation;
        regression.pls = result->pls;
    }
    return result;
}

// The result with its spectra named by idColumn.
std::unique_ptr<Result> named(std::unique_ptr<Result> result, const QString &idColumn)
{
    if (auto *pca = dynamic_cast<PcaResult *>(result.get()))
        pca->idColumn = idColumn;
    else if (auto *prediction = dynamic_cast<PcaPredictionResult *>(result.get()))
        prediction->idColumn = idColumn;
    else if (auto *simca = dynamic_cast<SimcaResult *>(result.get()))
        simca->idColumn = idColumn;
    else if (auto *pls = dynamic_cast<PlsResult *>(result.get()))
        pls->idColumn = idColumn;
    else if (auto *plsPrediction = dynamic_cast<PlsPredictionResult *>(result.get()))
        plsPrediction->idColumn = idColumn;
    else if (auto *preprocess = dynamic_cast<PreprocessResult *>(result.get()))
        preprocess->idColumn = idColumn;
    else if (auto *discriminant = dynamic_cast<PlsDaResult *>(result.get()))
        discriminant->idColumn = discriminant->regression.idColumn = idColumn;
    return result;
}

std::unique_ptr<Result> anyOf(const QString &type, const QString &name,
                              const QMap<QString, Matrix> &outputs,
                              const QMap<QString, Matrix> &inputs)
{
    auto out = [&](const char *port) { return outputs.value(QLatin1String(port)); };
    auto in = [&](const char *port) { return inputs.value(QLatin1String(port)); };
    if (type == QLatin1String("PCANode") && out("outputLoadings") && out("outputData"))
        return pca(name, out("outputLoadings"), out("outputLoadings"), out("outputData"));
    if (type == QLatin1String("PCALimitsNode") && out("outputModel") && out("outputData"))
        return pca(name, in("inputModel") ? in("inputModel") : out("outputModel"),
                   out("outputModel"), out("outputData"));
    if ((type == QLatin1String("PCAPredictNode") || type == QLatin1String("PCADiagnosticsNode")) &&
        out("output") && in("inputModel"))
        return prediction(name, in("inputModel"), out("output"), Matrix());
    if (type == QLatin1String("PCAContributionsNode") && out("output") && in("inputModel") &&
        in("inputData"))
        return prediction(name, in("inputModel"), in("inputData"), out("output"));
    if (type == QLatin1String("PCAValidationNode") && out("outputValidation")) {
        auto result = std::make_unique<PcaResult>();
        result->inputPath = result->inputName = name;
        result->validation = out("outputValidation");
        return result;
    }
    if (type == QLatin1String("SIMCAClassifyNode") && out("output") && in("inputModel"))
        return classification(name, in("inputModel"), out("output"));
    if (type == QLatin1String("PLSCalibrateNode") && out("outputModel") && out("outputData") &&
        out("outputValidation"))
        return calibration(name, out("outputModel"), out("outputData"), out("outputValidation"),
                           in("inputTest"));
    if (type == QLatin1String("PreprocessNode") && out("outputData") && in("input")) {
        auto result = std::make_unique<PreprocessResult>();
        result->inputName = name;
        result->treated = out("outputData");
        result->before = in("input");
        result->chain = result->treated->header().value(QStringLiteral("preprocessed_by")).toString();
        return result;
    }
    if (type == QLatin1String("PLSPredictNode") && out("output") && in("inputModel"))
        return plsPrediction(name, in("inputModel"), out("output"));
    if (type == QLatin1String("PLSDATrainNode") && out("outputModel") && out("outputData") && out("outputValidation"))
        return discrimination(name, out("outputModel"), out("outputData"), out("outputValidation"));
    if (type == QLatin1String("PLSDAClassifyNode") && out("output") && in("inputModel"))
        return discrimination(name, in("inputModel"), out("output"), Matrix());
    return nullptr;
}

} // namespace

std::unique_ptr<Result> of(const QString &type, const QString &name,
                           const QMap<QString, Matrix> &outputs,
                           const QMap<QString, Matrix> &inputs, const QString &idColumn)
{
    return named(anyOf(type, name, outputs, inputs), idColumn);
}

std::unique_ptr<Result> simcaTraining(const QString &name, const Matrix &model,
                                      const Matrix &classified, const QString &idColumn)
{
    std::unique_ptr<Result> result = named(classification(name, model, classified), idColumn);
    if (auto *simca = dynamic_cast<SimcaResult *>(result.get())) {
        simca->training = true;
        simca->classColumn = simca->model.classColumn;
        simca->truth = Inputs::truthOf(classified, simca->classColumn);
    }
    return result;
}

} // namespace Engine::NodeResults
