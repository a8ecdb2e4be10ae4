// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/simcatrainnode.h"

#include "algorithms/algorithmoperation.h"
#include "classification/simcamodel.h"
#include "data/matrixcache.h"
#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"
#include "framework/computationaborted.h"
#include "nodes/pcablocks.h"
#include "nodes/preprocessingwriter.h"
#include "nodes/simcatrainer.h"

#include <QSet>

#include <stdexcept>

namespace {

// The property keys, shared by portGroups, which shows them, and valueChanged, which matches on
// them.
const QString ClassColumnKey = QStringLiteral("class_column");
const QString ClassesKey = QStringLiteral("classes");
const QString ComponentsKey = QStringLiteral("components");
const QString AlphaKey = QStringLiteral("alpha");
const QString GammaKey = QStringLiteral("gamma");
const QString PreprocessingKey = QStringLiteral("preprocessing");
const QString EstimationKey = QStringLiteral("estimation");
const QString RobustKey = QStringLiteral("robust");

// Trims and parses the text and accepts only values strictly between 0 and 0.5. For example,
// "0.05" passes, while "0", "0.5" and "abc" throw an error naming the parameter.
double significance(const QString &text, const char *what)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !(value > 0 && value < 0.5))
        throw std::invalid_argument(QStringLiteral("%1 is \"%2\"; it is a significance above 0 and below 0.5, such "
                                                   "as 0.05")
                                        .arg(QLatin1String(what), text)
                                        .toStdString());
    return value;
}

} // namespace

SIMCATrainNode::SIMCATrainNode() = default;

SIMCATrainNode::~SIMCATrainNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> SIMCATrainNode::portGroups()
{
    libsgraph::PortGroup input;
    input.inputs = QStringList{QStringLiteral("1input(Matrix)")};
    input.inputInfo.insert(QStringLiteral("input"),
                           portInfo(QStringLiteral("Training spectra"),
                                    QStringLiteral("Spectra with a metadata column naming the class of each.")));
    input.properties.append(caption(QStringLiteral("Input data")));
    libsgraph::PortGroup output;
    output.outputs = QStringList{QStringLiteral("2outputModel(Matrix)")};
    output.outputInfo.insert(QStringLiteral("outputModel"),
                             portInfo(QStringLiteral("Class models output"),
                                      QStringLiteral("Every class's PCA model and acceptance area, for SIMCA "
                                                     "Classify.")));
    output.properties.append(caption(QStringLiteral("Output")));
    libsgraph::PortGroup parameters;
    {
        // The parameters are read under m_mutex, since valueChanged writes them and input copies
        // them from other calls.
        std::lock_guard<std::mutex> lock(m_mutex);
        const Parameters &p = m_parameters;
        parameters.properties.append(textProperty(ClassColumnKey, QStringLiteral("Class column"), p.classColumn));
        parameters.properties.append(textProperty(ClassesKey, QStringLiteral("Classes"), p.classes));
        parameters.properties.append(textProperty(ComponentsKey, QStringLiteral("Components"), p.components));
        parameters.properties.append(textProperty(AlphaKey, QStringLiteral("Alpha (extreme)"), p.alpha));
        parameters.properties.append(textProperty(GammaKey, QStringLiteral("Gamma (outlier)"), p.gamma));
        parameters.properties.append(textProperty(PreprocessingKey, QStringLiteral("Preprocessing"), p.preprocessing));
        parameters.properties.append(textProperty(EstimationKey, QStringLiteral("Estimation"), p.estimation,
                                                  {QStringLiteral("classic"), QStringLiteral("robust")}));
        parameters.properties.append(textProperty(RobustKey, QStringLiteral("Robust PCA (ROBPCA)"), p.robust,
                                                  {QStringLiteral("no"), QStringLiteral("yes")}));
    }
    return {input, output, parameters};
}

void SIMCATrainNode::valueChanged(QString key, QVariant value)
{
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Picks the field the key names; an unknown key returns without a signal. Every parameter
        // is kept as text, robust and estimation included, and is checked only when a run starts.
        QString *field = key == ClassColumnKey ? &m_parameters.classColumn
            : key == ClassesKey               ? &m_parameters.classes
            : key == ComponentsKey            ? &m_parameters.components
            : key == AlphaKey                 ? &m_parameters.alpha
            : key == GammaKey                 ? &m_parameters.gamma
            : key == PreprocessingKey         ? &m_parameters.preprocessing
            : key == EstimationKey            ? &m_parameters.estimation
            : key == RobustKey                ? &m_parameters.robust
                                              : nullptr;
        if (!field)
            return;
        // old is taken under the lock so the signal carries exactly the value that was replaced;
        // the signal itself is sent after the lock is released.
        old = *field;
        *field = value.toString();
    }
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

void SIMCATrainNode::input(Matrix m)
{
    // When processEvents(true) returns false, the input is dropped without an error.
    if (!processEvents(true))
        return;
    if (m.isNull()) {
        Q_EMIT error(QStringLiteral("Error in SIMCA Train: no input dataset was given."));
        return;
    }
    Parameters parameters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A run works on this copy, so edits made while it runs do not change it.
        parameters = m_parameters;
    }
    // The matrix and the parameter copy are captured by value into the run.
    startRun([this, m, parameters] { run(m, parameters); });
}

void SIMCATrainNode::run(const Matrix &input, const Parameters &parameters)
{
    const QString prefix = QStringLiteral("Error in SIMCA Train: ");
    try {
        requireIntact(input);
        const MetadataTable &table = input->metadata();
        // The class column is located by its metadata key, and its index is used for every cell
        // read below.
        const int column = table.keys().indexOf(parameters.classColumn);
        if (column < 0)
            throw std::invalid_argument(QStringLiteral("there is no metadata column \"%1\" (there are: %2)")
                                            .arg(parameters.classColumn, table.keys().join(QStringLiteral(", ")))
                                            .toStdString());
        const double alpha = significance(parameters.alpha, "alpha");
        const double gamma = significance(parameters.gamma, "gamma");
        if (parameters.robust != QLatin1String("no") && parameters.robust != QLatin1String("yes"))
            throw std::invalid_argument(
                QStringLiteral("\"%1\" is not an answer to robust: \"no\" or \"yes\"").arg(parameters.robust).toStdString());
        if (parameters.estimation != QLatin1String("classic") && parameters.estimation != QLatin1String("robust"))
            throw std::invalid_argument(QStringLiteral("\"%1\" is not an estimation: \"classic\" or \"robust\"")
                                            .arg(parameters.estimation)
                                            .toStdString());
        // The chain's key names the files it reads by their checksums.
        const QString chainKey =
            parameters.preprocessing.isEmpty() ? QString() : PreprocessingChain::parse(parameters.preprocessing).key();
        const Simca::ComponentsSpec components = Simca::parseComponents(parameters.components);
        const quint64 n = input->samples(), d = input->wavelengths();

        // The classes in order of first appearance; the rows of each.
        QStringList found;
        // found keeps the order of first appearance, which QHash iteration would not give. Rows
        // whose class cell is blank belong to no class. For example, the values B, A, "", B give
        // found = B, A with rowsOf B = {0, 3} and A = {1}.
        QHash<QString, std::vector<quint64>> rowsOf;
        for (quint64 r = 0; r < n; ++r) {
            const QString value = MetadataTable::displayText(table.cell(int(r), column)).trimmed();
            if (value.isEmpty())
                continue;
            if (!rowsOf.contains(value))
                found << value;
            rowsOf[value].push_back(r);
        }
        QStringList classes;
        // Requested names are trimmed and empty parts are skipped. Duplicates keep their first
        // place, so "A, B,,A" models A then B. A name with no spectra throws an error listing the
        // classes found.
        for (const QString &part : parameters.classes.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString name = part.trimmed();
            if (!rowsOf.contains(name))
                throw std::invalid_argument(QStringLiteral("class \"%1\" has no spectra (the classes in column "
                                                           "\"%2\" are: %3)")
                                                .arg(name, parameters.classColumn, found.join(QStringLiteral(", ")))
                                                .toStdString());
            if (!classes.contains(name))
                classes << name;
        }
        // An empty class list models every class of the column, in order of appearance; a column
        // of only blank cells throws.
        if (classes.isEmpty())
            classes = found;
        if (classes.isEmpty())
            throw std::invalid_argument(
                QStringLiteral("column \"%1\" names no class").arg(parameters.classColumn).toStdString());
        // Each class named in the per-class components must be one of the modelled classes.
        for (auto it = components.byName.cbegin(); it != components.byName.cend(); ++it) {
            if (!classes.contains(it.key()))
                throw std::invalid_argument(QStringLiteral("components are given for class \"%1\", which is not "
                                                           "modelled (the classes are: %2)")
                                                .arg(it.key(), classes.join(QStringLiteral(", ")))
                                                .toStdString());
        }
        // The model names its extreme training spectra by the host's
        // identifier column.
        const int idColumn = SpectrumNames::column(table, SpectrumIds::of(dependencyInjector()));
        // The key holds everything that shapes the result. Classes are joined by the unit
        // separator \x1f, so a name containing a comma cannot merge two lists. alpha and gamma are
        // written with 17 significant digits, so distinct doubles give distinct keys. ";robpca" is
        // added only for "yes".
        const QString key = QStringLiteral("SIMCATrain:column=%1;classes=%2;components=%3;alpha=%4;gamma=%5;"
                                           "chain=%6;estimation=%7;id=%8")
                                .arg(parameters.classColumn, classes.join(QLatin1Char('\x1f')), parameters.components)
                                .arg(alpha, 0, 'g', 17)
                                .arg(gamma, 0, 'g', 17)
                                .arg(chainKey, parameters.estimation)
                                .arg(idColumn)
            + (parameters.robust == QLatin1String("yes") ? QStringLiteral(";robpca") : QString());
        // The lambda runs only when the cache holds no result for this input and key, and it fills
        // out.
        const Matrix result = cache()->getOrCreate(QVector<Matrix>{input}, key, [&](Matrix out) {
            Simca::Model model;
            model.classColumn = parameters.classColumn;
            model.alpha = alpha;
            model.gamma = gamma;
            model.robust = parameters.estimation == QLatin1String("robust");
            model.robustPca = parameters.robust == QLatin1String("yes");
            model.axis = PreprocessingWriter::axisOf(input);
            // Each class's spectra gathered in one pass over the input.
            QHash<QString, int> indexOf;
            for (int c = 0; c < classes.size(); ++c)
                indexOf.insert(classes.at(c), c);
            std::vector<std::vector<float>> spectra(size_t(classes.size()));
            std::vector<std::vector<quint64>> rows(size_t(classes.size()));
            // Rows are read in blocks. max(d, 1) keeps the block size defined for d = 0, where the
            // loop does not run: every class then has no spectra, and train throws for too few.
            const quint64 block = PcaBlocks::rowsPerBlock(std::max<quint64>(d, 1));
            for (quint64 first = 0; first < n && d > 0; first += block) {
                const quint64 count = std::min(block, n - first);
                const ScopedMapping mapped(input, 0, first, count * d);
                for (quint64 i = 0; i < count; ++i) {
                    const QString value = MetadataTable::displayText(table.cell(int(first + i), column)).trimmed();
                    const auto at = indexOf.constFind(value);
                    if (at == indexOf.constEnd())
                        continue;
                    // Only spectra of modelled classes must be finite; a failure names input row
                    // first + i.
                    requireFinite(input, mapped.data() + i * d, first + i, 1, d);
                    std::vector<float> &into = spectra[size_t(*at)];
                    into.insert(into.end(), mapped.data() + i * d, mapped.data() + (i + 1) * d);
                    rows[size_t(*at)].push_back(first + i);
                }
                processEvents(false);
            }
            setComputationProgress(0.1);
            for (int c = 0; c < classes.size(); ++c) {
                SimcaTrainer::Options options;
                // The count is the class's own value, else the bare number when it is nonzero,
                // else 5. For example, "A=3,4" gives A 3 and the rest 4, while "A=3" gives the
                // rest 5.
                options.components = components.byName.value(classes.at(c), components.all ? components.all : 5);
                options.chain = parameters.preprocessing;
                options.alpha = alpha;
                options.gamma = gamma;
                options.robust = model.robust;
                options.robustPca = model.robustPca;
                QStringList names;
                // names follows rows[c], the order the spectra were gathered in, so findings name
                // the right spectrum.
                for (quint64 r : rows[size_t(c)])
                    names << SpectrumNames::of(input, r, idColumn);
                try {
                    // The class's spectra are moved into train, while rows[c] stays for the error
                    // message below.
                    model.classes.append(SimcaTrainer::train(
                        classes.at(c), std::move(spectra[size_t(c)]), rows[size_t(c)], names, model.axis, options,
                        [&](double done) {
                            // Gathering ends at 0.1, and each class gets an equal share of the
                            // next 0.85. For example, with 4 classes, c = 1 and done = 0.7, the
                            // progress is 0.1 + 0.85 × 1.7 / 4 = 0.46125.
                            setComputationProgress(0.1 + 0.85 * (c + done) / classes.size());
                            processEvents(false);
                        }));
                } catch (const PreprocessingChain::BadSpectrum &bad) {
                    // bad.row() counts within the class's spectra, and rows[c] maps it back to the
                    // input row whose name is reported.
                    throw std::invalid_argument(QStringLiteral("class \"%1\": %2 can not be treated: %3")
                                                    .arg(classes.at(c))
                                                    .arg(spectrumName(input, rows[size_t(c)][bad.row()]))
                                                    .arg(bad.reason())
                                                    .toStdString());
                }
            }
            // The model dataset has the input's wavelength count and calibration but no samples;
            // the models travel in the header member "simca".
            out->setWavelengths(d);
            out->setSamples(0);
            if (d > 0 && input->calibration())
                std::copy(input->calibration(), input->calibration() + d, out->calibration());
            out->headerValue(QStringLiteral("simca")) = model.toVariant();
        });
        setComputationProgress(1.0);
        Q_EMIT outputModel(result);
    } catch (ComputationAborted *aborted) {
        // An abort or a stopped operation ends the run silently. Exceptions thrown as pointers are
        // reported, then deleted.
        delete aborted;
    } catch (const AlgorithmOperationStopped &) {
    } catch (std::exception *e) {
        Q_EMIT error(prefix + DataFile::describe(*e));
        delete e;
    } catch (const std::exception &e) {
        Q_EMIT error(prefix + QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT error(prefix + QStringLiteral("unknown error"));
    }
}
