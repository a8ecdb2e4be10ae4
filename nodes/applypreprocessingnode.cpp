// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/applypreprocessingnode.h"

#include "data/calibrationmatch.h"
#include "data/matrixcache.h"
#include "nodes/preprocessingwriter.h"
#include "preprocessing/preprocessingchain.h"

#include <stdexcept>

ApplyPreprocessingNode::ApplyPreprocessingNode() = default;

ApplyPreprocessingNode::~ApplyPreprocessingNode()
{
    // Runs started by ModelDataNode call compute(), the override in this class, so they are
    // finished here in the derived destructor, before the base destructor runs.
    finishRuns();
}

QVector<libsgraph::PortGroup> ApplyPreprocessingNode::portGroups()
{
    // The base supplies the model and data groups; the output port is added to the data group so
    // that it is shown with the spectra it comes from.
    libsgraph::PortGroup model = modelGroup(
        QStringLiteral("A fitted preprocessing: the Preprocess node's, or a model that carries one."));
    libsgraph::PortGroup data = dataGroup(QStringLiteral("Spectra to treat as the training spectra were."));
    data.outputs = QStringList{QStringLiteral("2output(Matrix)")};
    data.outputInfo.insert(QStringLiteral("output"),
                           portInfo(QStringLiteral("Preprocessed data output"),
                                    QStringLiteral("The treated spectra, with their metadata.")));
    return {model, data};
}

void ApplyPreprocessingNode::compute(const Matrix &model, const Matrix &data)
{
    // An absent "preprocessing" member gives an invalid QVariant, which is refused here before any
    // parsing.
    const QVariant record = model->header().value(QStringLiteral("preprocessing"));
    if (!record.isValid())
        throw std::runtime_error("The model carries no preprocessing; fit one with the Preprocess node.");
    const PreprocessingChain chain = PreprocessingChain::fromVariant(record);
    const std::vector<double> axis = PreprocessingWriter::axisOf(data);
    const std::vector<double> &expected = chain.inputAxis();
    // The counts are compared first because the calibration check below reads expected.size()
    // values from the spectra's calibration, which must have that many.
    if (axis.size() != expected.size())
        throw std::runtime_error(QStringLiteral("The preprocessing starts from %1 wavelengths, the spectra have %2.")
                                     .arg(expected.size())
                                     .arg(axis.size())
                                     .toStdString());
    // The calibration check takes floats, so the chain's double axis is narrowed to a float copy
    // first.
    const std::vector<float> expectedValues(expected.begin(), expected.end());
    CalibrationMatch::require(expectedValues.data(), data->calibration(), expected.size());

    // The cache key covers both inputs and the name "ApplyPreprocessing"; the writer lambda
    // captures chain and data by reference.
    const Matrix treated = cache()->getOrCreate(QVector<Matrix>{model, data}, QStringLiteral("ApplyPreprocessing"),
                                                [&](Matrix out) { PreprocessingWriter::write(*this, chain, data, out); });
    setComputationProgress(1.0);
    Q_EMIT output(treated);
}
