// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/simcaclassifynode.h"

#include "classification/simcamodel.h"
#include "data/calibrationmatch.h"
#include "data/matrixcache.h"
#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "nodes/pcablocks.h"

#include <limits>
#include <stdexcept>

SIMCAClassifyNode::SIMCAClassifyNode() = default;

// Runs are finished before the node's members go away.
SIMCAClassifyNode::~SIMCAClassifyNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> SIMCAClassifyNode::portGroups()
{
    libsgraph::PortGroup model = modelGroup(QStringLiteral("Class models from the SIMCA Train node."));
    libsgraph::PortGroup data = dataGroup(QStringLiteral("Spectra on the models' wavelengths."));
    data.outputs = QStringList{QStringLiteral("2output(Matrix)")};
    data.outputInfo.insert(QStringLiteral("output"),
                           portInfo(QStringLiteral("Decisions output"),
                                    QStringLiteral("Per spectrum and class: h/h0, q/q0, f and the decision; the "
                                                   "classes that accept it.")));
    return {model, data};
}

void SIMCAClassifyNode::compute(const Matrix &modelData, const Matrix &data)
{
    Simca::Model model;
    try {
        // DamagedModel is rewrapped as a runtime_error so the message names the class models.
        model = Simca::Model::fromVariant(modelData->header().value(QStringLiteral("simca")));
    } catch (const Simca::DamagedModel &e) {
        throw std::runtime_error(
            QStringLiteral("The class models are damaged: %1.").arg(QString::fromUtf8(e.what())).toStdString());
    }
    const quint64 n = data->samples(), d = data->wavelengths();
    // The count is checked before CalibrationMatch, so a mismatch reports both numbers.
    if (model.axis.size() != d)
        throw std::runtime_error(QStringLiteral("The class models have %1 wavelengths, the spectra %2.")
                                     .arg(model.axis.size())
                                     .arg(d)
                                     .toStdString());
    CalibrationMatch::require(modelData, data);
    // The result is keyed on both input matrices. It has zero wavelengths and carries only the
    // data's metadata plus the per-class columns.
    const Matrix result = cache()->getOrCreate(QVector<Matrix>{modelData, data}, QStringLiteral("SIMCAClassify;assigned"),
                                               [&](Matrix out) {
        out->setWavelengths(0);
        out->setSamples(n);
        MetadataTable &table = out->metadata();
        table.assign(data->metadata());
        const int classes = model.classes.size();
        std::vector<QStringList> accepted(n);
        // The accepting class whose f lies deepest inside its acceptance
        // limit (f over the limit smallest) is the one a spectrum is assigned to.
        std::vector<double> closest(n, std::numeric_limits<double>::infinity());
        std::vector<QString> assigned(n, QStringLiteral("none"));
        // The max with 1 keeps the block size well defined when d is 0.
        const quint64 block = PcaBlocks::rowsPerBlock(std::max<quint64>(d, 1));
        for (int c = 0; c < classes; ++c) {
            const Simca::ClassModel &one = model.classes.at(c);
            const int hColumn = table.columnIndex(Simca::hColumn(one.name));
            const int qColumn = table.columnIndex(Simca::qColumn(one.name));
            const int fColumn = table.columnIndex(Simca::fColumn(one.name));
            const int decisionColumn = table.columnIndex(Simca::decisionColumn(one.name));
            // Classes form the outer loop, so each block of spectra is mapped once per class.
            for (quint64 first = 0; first < n; first += block) {
                const quint64 count = std::min(block, n - first);
                const ScopedMapping rows(data, 0, first, count * d);
                // Finiteness is checked only on the first class's pass, since every later pass
                // reads the same rows.
                if (c == 0)
                    requireFinite(data, rows.data(), first, count, d);
                Simca::Judgement judged;
                try {
                    judged = Simca::judge(one, rows.data(), count, d);
                } catch (const PreprocessingChain::BadSpectrum &bad) {
                    // bad.row() counts within the block, so first is added to name the right
                    // spectrum.
                    throw std::runtime_error(QStringLiteral("class \"%1\": %2 can not be treated: %3")
                                                 .arg(one.name, spectrumName(data, first + bad.row()), bad.reason())
                                                 .toStdString());
                }
                for (quint64 i = 0; i < count; ++i) {
                    const int r = int(first + i);
                    table.value(r, hColumn) = judged.h[i];
                    table.value(r, qColumn) = judged.q[i];
                    table.value(r, fColumn) = judged.f[i];
                    table.value(r, decisionColumn) = judged.decisions.at(int(i));
                    if (judged.decisions.at(int(i)) == QLatin1String("in")) {
                        accepted[first + i] << one.name;
                        // The limit is the first extreme limit, or 0 when there is none, and then
                        // the raw f is used. For example, f = 3 against a limit of 6 gives 0.5,
                        // which beats f = 2 against a limit of 2, giving 1.0.
                        const double limit = one.limits.extreme.value(0);
                        const double relative = limit > 0 ? judged.f[i] / limit : judged.f[i];
                        if (relative < closest[first + i]) {
                            closest[first + i] = relative;
                            assigned[first + i] = one.name;
                        }
                    }
                }
                // For example, with 2 classes, in the second class and halfway through the rows,
                // progress is 0.95 × 1.5 / 2 ≈ 0.71.
                setComputationProgress(0.95 * (c + double(first + count) / double(n)) / classes);
                processEvents(false);
            }
        }
        const int acceptedColumn = table.columnIndex(QStringLiteral("accepted"));
        const int assignedColumn = table.columnIndex(QStringLiteral("assigned"));
        for (quint64 r = 0; r < n; ++r) {
            // Accepting classes are joined in model order. A spectrum no class accepts gets an
            // empty "accepted" and "none" as "assigned".
            table.value(int(r), acceptedColumn) = accepted[r].join(QStringLiteral("; "));
            table.value(int(r), assignedColumn) = assigned[r];
        }
    });
    setComputationProgress(1.0);
    Q_EMIT output(result);
}
