// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcacontributionsnode.h"

#include "data/calibrationmatch.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "diagnostics/contributions.h"
#include "nodes/pcablocks.h"

#include <algorithm>
#include <stdexcept>

namespace {

const QString SpectraKey = QStringLiteral("spectra");
const QString All = QStringLiteral("all");
const QString Flagged = QStringLiteral("flagged");

bool isFlag(const QString &flag)
{
    // An empty flag and "regular" are not flags; any other text counts as one.
    return !flag.isEmpty() && flag != QLatin1String("regular");
}

} // namespace

PCAContributionsNode::PCAContributionsNode() = default;

PCAContributionsNode::~PCAContributionsNode()
{
    // As in the other model-data nodes: runs call this class's compute(), so they are finished
    // before the base is destroyed.
    finishRuns();
}

QVector<libsgraph::PortGroup> PCAContributionsNode::portGroups()
{
    libsgraph::PortGroup parameters;
    {
        // m_spectra is written by valueChanged and read by compute() on a worker thread, so both
        // accesses go through this mutex.
        std::lock_guard<std::mutex> lock(m_parametersMutex);
        // Offers "flagged" and "all"; the stored text is shown as it is, even if it is neither.
        parameters.properties.append(textProperty(SpectraKey, QStringLiteral("Spectra"), m_spectra, {Flagged, All}));
    }
    libsgraph::PortGroup model = modelGroup(QStringLiteral("A model with limits, from the PCA Limits node."));
    libsgraph::PortGroup data = dataGroup(
        QStringLiteral("Spectra on the model's wavelengths (treated as the model's were); with a \"flag\" column, "
                       "the flagged ones are those it names."));
    data.outputs = QStringList{QStringLiteral("2output(Matrix)")};
    data.outputInfo.insert(QStringLiteral("output"),
                           portInfo(QStringLiteral("Contributions output"),
                                    QStringLiteral("Two rows per spectrum: its Q and its T2 contributions per "
                                                   "wavelength, with its metadata.")));
    // The groups are returned as parameters, then model, then data; the output sits with the data.
    return {parameters, model, data};
}

void PCAContributionsNode::valueChanged(QString key, QVariant value)
{
    if (key != SpectraKey)
        return;
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_parametersMutex);
        old = m_spectra;
        // Any text is stored; compute() is where a value that is neither choice is refused.
        m_spectra = value.toString();
    }
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

void PCAContributionsNode::compute(const Matrix &model, const Matrix &data)
{
    QString which;
    {
        std::lock_guard<std::mutex> lock(m_parametersMutex);
        // Copied once under the lock, so a change made during the run does not affect it.
        which = m_spectra;
    }
    if (which != All && which != Flagged)
        throw std::runtime_error(
            QStringLiteral("\"%1\" is not a choice of spectra: \"flagged\" or \"all\".").arg(which).toStdString());
    std::optional<PcaDiagnostics::Limits> limits;
    try {
        // Damaged limits, found either while parsing or in requireFits against the model's sample
        // and wavelength counts, become a runtime_error that names the damage; absent limits are
        // refused just below.
        limits = PcaDiagnostics::Limits::fromVariant(model->header().value(QStringLiteral("diagnostics")));
        if (limits)
            limits->requireFits(model->samples(), model->wavelengths());
    } catch (const PcaDiagnostics::DamagedLimits &e) {
        throw std::runtime_error(QStringLiteral("The model's outlier limits are damaged (%1).")
                                     .arg(QString::fromUtf8(e.what()))
                                     .toStdString());
    }
    if (!limits)
        throw std::runtime_error("The model carries no limits; fit them with the PCA Limits node first.");
    const quint64 n = data->samples(), d = data->wavelengths();
    // The wavelength count is checked before the calibration comparison and before the loadings
    // are mapped as a × d values.
    if (model->wavelengths() != d)
        throw std::runtime_error(QStringLiteral("The model has %1 wavelengths, the spectra %2.")
                                     .arg(model->wavelengths())
                                     .arg(d)
                                     .toStdString());
    CalibrationMatch::require(model, data);
    const int a = limits->components;

    const Matrix result = cache()->getOrCreate(
        QVector<Matrix>{model, data}, QStringLiteral("PCAContributions:") + which, [&](Matrix out) {
            // T² and Q of every spectrum: the statistics the rows decompose,
            // and the flags of spectra that come without them.
            std::vector<double> t2, q;
            // T2 and Q fill the first 40% of the progress.
            distances(data, model, a, limits->mean, limits->variances, &t2, &q, 0.0, 0.4);
            std::vector<quint64> chosen;
            const MetadataTable &table = data->metadata();
            // If the spectra carry a "flag" column, that column decides which are flagged;
            // otherwise the flags are worked out from the limits, with newSpectra true.
            const int flagColumn = table.keys().indexOf(QStringLiteral("flag"));
            for (quint64 r = 0; r < n; ++r) {
                const bool flagged = flagColumn >= 0
                    ? isFlag(table.cell(int(r), flagColumn).toString())
                    : isFlag(PcaDiagnostics::flag(*limits, t2[r], q[r], true));
                if (which == All || flagged)
                    chosen.push_back(r);
            }
            const quint64 m = chosen.size();
            out->setWavelengths(d);
            // Two output rows per chosen spectrum: its Q contributions, then its T2 contributions.
            out->setSamples(2 * m);
            mergeHeader(out, data);
            if (d > 0)
                std::copy(model->calibration(), model->calibration() + d, out->calibration());

            MetadataTable &written = out->metadata();
            const QStringList keys = table.keys();
            QStringList columns;
            for (const QString &key : keys) {
                // Any "contribution" or "statistic" column in the input is left out, so that those
                // two names end each written row only once.
                if (key != QLatin1String("contribution") && key != QLatin1String("statistic"))
                    columns << key;
            }
            // Columns are created in a fixed order, the input's kept columns and then
            // "contribution" and "statistic"; the cells built below follow this same order.
            for (const QString &key : qAsConst(columns))
                written.columnIndex(key);
            written.columnIndex(QStringLiteral("contribution"));
            written.columnIndex(QStringLiteral("statistic"));

            const ScopedMapping loadings(model, 0, 0, quint64(a) * d);
            std::vector<double> qRows, t2Rows;
            // A quarter of the usual block, and at least 1; for d = 1024, rowsPerBlock gives 1024
            // and the block here is 256 rows.
            const quint64 block = std::max<quint64>(1, PcaBlocks::rowsPerBlock(d) / 4);
            std::vector<float> spectra;
            for (quint64 first = 0; first < m; first += block) {
                const quint64 count = std::min(block, m - first);
                // The chosen rows, gathered run by run: flagged spectra lie
                // anywhere, all of them in one run.
                spectra.resize(count * d);
                for (quint64 i = 0; i < count;) {
                    quint64 run = 1;
                    // Counts consecutive row numbers; with chosen rows {3, 4, 5, 9}, one mapping
                    // copies rows 3 to 5 and a second copies row 9.
                    while (i + run < count && chosen[first + i + run] == chosen[first + i] + run)
                        ++run;
                    const ScopedMapping rows(data, 0, chosen[first + i], run * d);
                    std::copy(rows.data(), rows.data() + run * d, spectra.data() + i * d);
                    i += run;
                }
                qRows.resize(count * d);
                t2Rows.resize(count * d);
                PcaContributions::compute(spectra.data(), count, d, loadings.data(), a, limits->mean,
                                          limits->variances, qRows.data(), t2Rows.data());
                // Maps output rows 2·first to 2·(first + count) − 1; spectrum i writes its Q row
                // at 2i and its T2 row at 2i + 1 within the block.
                const ScopedMapping to(out, 0, 2 * first, 2 * count * d);
                for (quint64 i = 0; i < count; ++i) {
                    // The double contributions are narrowed to float as they are stored.
                    std::transform(qRows.data() + i * d, qRows.data() + (i + 1) * d, to.data() + 2 * i * d,
                                   [](double v) { return float(v); });
                    std::transform(t2Rows.data() + i * d, t2Rows.data() + (i + 1) * d,
                                   to.data() + (2 * i + 1) * d, [](double v) { return float(v); });
                    const quint64 r = chosen[first + i];
                    QVector<QVariant> cells;
                    for (const QString &key : qAsConst(columns))
                        cells.append(table.cell(int(r), keys.indexOf(key)));
                    QVector<QVariant> qCells = cells, t2Cells = cells;
                    // The two appended cells fill "contribution" (the name Q or T2) and
                    // "statistic" (that spectrum's value), in the order the columns were created.
                    qCells << QStringLiteral("Q") << q[r];
                    t2Cells << QStringLiteral("T2") << t2[r];
                    written.setRow(int(2 * (first + i)), qCells);
                    written.setRow(int(2 * (first + i) + 1), t2Cells);
                }
                // The blocks fill progress from 0.4 to 0.95; with m = 0 the loop does not run, and
                // the max only keeps the divisor nonzero.
                setComputationProgress(0.4 + 0.55 * double(first + count) / double(std::max<quint64>(m, 1)));
                processEvents(false);
            }
        });
    setComputationProgress(1.0);
    // The cached or newly written result is published on the output port.
    Q_EMIT output(result);
}
