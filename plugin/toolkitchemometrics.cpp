// SPDX-License-Identifier: BSD-3-Clause
#include "plugin/toolkitchemometrics.h"

#include "libsgraph/abstractmetanode.h"
#include "libsgraph/registernode.h"
#include "nodes/applypreprocessingnode.h"
#include "nodes/pcacontributionsnode.h"
#include "nodes/pcadiagnosticsnode.h"
#include "nodes/pcalimitsnode.h"
#include "nodes/pcanode.h"
#include "nodes/pcapredictnode.h"
#include "nodes/pcavalidationnode.h"
#include "nodes/plscalibratenode.h"
#include "nodes/plsdanodes.h"
#include "nodes/preprocessnode.h"
#include "nodes/simcaclassifynode.h"
#include "nodes/simcatrainnode.h"
#include "nodes/splitnode.h"

#include <memory>
#include <vector>

namespace {

// The factories of every registerNodes() call. The registry and the hosts'
// copies of its records refer to them by plain pointer, so they live until
// the library is unloaded.
struct Factories
{
    std::vector<std::unique_ptr<libsgraph::registerNode<PCANode>>> pca;
    std::vector<std::unique_ptr<libsgraph::registerNode<PCAPredictNode>>> predict;
    std::vector<std::unique_ptr<libsgraph::registerNode<PCALimitsNode>>> limits;
    std::vector<std::unique_ptr<libsgraph::registerNode<PCADiagnosticsNode>>> diagnostics;
    std::vector<std::unique_ptr<libsgraph::registerNode<PreprocessNode>>> preprocess;
    std::vector<std::unique_ptr<libsgraph::registerNode<ApplyPreprocessingNode>>> applyPreprocessing;
    std::vector<std::unique_ptr<libsgraph::registerNode<PCAContributionsNode>>> contributions;
    std::vector<std::unique_ptr<libsgraph::registerNode<PCAValidationNode>>> validation;
    std::vector<std::unique_ptr<libsgraph::registerNode<SIMCATrainNode>>> simcaTrain;
    std::vector<std::unique_ptr<libsgraph::registerNode<SIMCAClassifyNode>>> simcaClassify;
    std::vector<std::unique_ptr<libsgraph::registerNode<PLSCalibrateNode>>> plsCalibrate;
    std::vector<std::unique_ptr<libsgraph::registerNode<PLSPredictNode>>> plsPredict;
    std::vector<std::unique_ptr<libsgraph::registerNode<SplitNode>>> split;
    std::vector<std::unique_ptr<libsgraph::registerNode<PLSDATrainNode>>> plsdaTrain;
    std::vector<std::unique_ptr<libsgraph::registerNode<PLSDAClassifyNode>>> plsdaClassify;
};

Factories &factoryStore()
{
    static Factories store;
    return store;
}

} // namespace

ToolkitChemometrics::ToolkitChemometrics() = default;

ToolkitChemometrics::~ToolkitChemometrics() = default;

QString ToolkitChemometrics::versionString()
{
    return QStringLiteral("201902.00");
}

int ToolkitChemometrics::versionNumber()
{
    return 20190200;
}

void ToolkitChemometrics::registerNodes()
{
    libsgraph::AbstractMetaNode::instance().clear();
    Factories &store = factoryStore();
    store.pca.push_back(std::make_unique<libsgraph::registerNode<PCANode>>(
        QStringLiteral("PCANode"), name(), QStringLiteral("Calculate PCA"),
        QStringLiteral("Perform Principal Component Analysis."), this));
    store.predict.push_back(std::make_unique<libsgraph::registerNode<PCAPredictNode>>(
        QStringLiteral("PCAPredictNode"), name(), QStringLiteral("Predict PCA"),
        QStringLiteral("Calculate scores in known PC space."), this));
    store.limits.push_back(std::make_unique<libsgraph::registerNode<PCALimitsNode>>(
        QStringLiteral("PCALimitsNode"), name(), QStringLiteral("PCA Limits"),
        QStringLiteral("Fit the T2 and Q outlier limits of a PCA model on its training spectra."), this));
    store.diagnostics.push_back(std::make_unique<libsgraph::registerNode<PCADiagnosticsNode>>(
        QStringLiteral("PCADiagnosticsNode"), name(), QStringLiteral("PCA Diagnostics"),
        QStringLiteral("Judge spectra against the T2 and Q limits of a PCA model."), this));
    store.preprocess.push_back(std::make_unique<libsgraph::registerNode<PreprocessNode>>(
        QStringLiteral("PreprocessNode"), name(), QStringLiteral("Preprocess"),
        QStringLiteral("Fit a chain of spectral preprocessing on training spectra and treat them."), this));
    store.applyPreprocessing.push_back(std::make_unique<libsgraph::registerNode<ApplyPreprocessingNode>>(
        QStringLiteral("ApplyPreprocessingNode"), name(), QStringLiteral("Apply Preprocessing"),
        QStringLiteral("Treat new spectra with a fitted preprocessing chain."), this));
    store.contributions.push_back(std::make_unique<libsgraph::registerNode<PCAContributionsNode>>(
        QStringLiteral("PCAContributionsNode"), name(), QStringLiteral("PCA Contributions"),
        QStringLiteral("Show which wavelengths make a spectrum's Q and T2 against a model with limits."), this));
    store.validation.push_back(std::make_unique<libsgraph::registerNode<PCAValidationNode>>(
        QStringLiteral("PCAValidationNode"), name(), QStringLiteral("PCA Validation"),
        QStringLiteral("Cross-validate PCA models of 1 to N components, or test them on a test set."), this));
    store.simcaTrain.push_back(std::make_unique<libsgraph::registerNode<SIMCATrainNode>>(
        QStringLiteral("SIMCATrainNode"), name(), QStringLiteral("SIMCA Train"),
        QStringLiteral("Fit a DD-SIMCA class model for each class of the spectra."), this));
    store.simcaClassify.push_back(std::make_unique<libsgraph::registerNode<SIMCAClassifyNode>>(
        QStringLiteral("SIMCAClassifyNode"), name(), QStringLiteral("SIMCA Classify"),
        QStringLiteral("Judge spectra by every class model: in, extreme or out, and the classes that accept them."),
        this));
    store.plsCalibrate.push_back(std::make_unique<libsgraph::registerNode<PLSCalibrateNode>>(
        QStringLiteral("PLSCalibrateNode"), name(), QStringLiteral("PLS Calibrate"),
        QStringLiteral("Calibrate responses from spectra by PLS regression, cross-validated."), this));
    store.plsPredict.push_back(std::make_unique<libsgraph::registerNode<PLSPredictNode>>(
        QStringLiteral("PLSPredictNode"), name(), QStringLiteral("PLS Predict"),
        QStringLiteral("Predict responses of spectra with a PLS model, with T2, Q and flags."), this));
    store.split.push_back(std::make_unique<libsgraph::registerNode<SplitNode>>(
        QStringLiteral("SplitNode"), name(), QStringLiteral("Split Spectra"),
        QStringLiteral("Choose calibration and test sets from the spectra: Kennard-Stone, DUPLEX or random."), this));
    store.plsdaTrain.push_back(std::make_unique<libsgraph::registerNode<PLSDATrainNode>>(
        QStringLiteral("PLSDATrainNode"), name(), QStringLiteral("PLS-DA Train"),
        QStringLiteral("Fit a PLS discriminant model of the classes of a metadata column, cross-validated."), this));
    store.plsdaClassify.push_back(std::make_unique<libsgraph::registerNode<PLSDAClassifyNode>>(
        QStringLiteral("PLSDAClassifyNode"), name(), QStringLiteral("PLS-DA Classify"),
        QStringLiteral("Assign spectra to classes with a PLS-DA model, with T2, Q and flags."), this));
}

int ToolkitChemometrics::id() const
{
    return 3;
}

QString ToolkitChemometrics::name() const
{
    return QStringLiteral("ToolkitChemometrics");
}

QList<libsgraph::FactoryInfo> ToolkitChemometrics::factories()
{
    const libsgraph::AbstractMetaNode &registry = libsgraph::AbstractMetaNode::instance();
    QList<libsgraph::FactoryInfo> records;
    for (qint64 i = 0; i < registry.count(); ++i)
        records.append(registry.at(int(i)));
    return records;
}
