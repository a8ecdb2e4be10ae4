// SPDX-License-Identifier: BSD-3-Clause
#include "engine/inputs.h"

#include "engine/csv.h"
#include "engine/inputerror.h"
#include "engine/interrupt.h"

#include "data/calibrationmatch.h"
#include "data/scopedmapping.h"
#include "preprocessing/interpolation.h"
#include "data/metadatatable.h"
#include "data/spectrumnames.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>

namespace Engine::Inputs {

Matrix open(const InputOptions &options, Session &session)
{
    const Matrix dataset = Csv::openInput(options.path, session.cacheDirectory(), options.reading);
    // Every condition must hold: each selects from what the ones before left.
    Matrix selected = dataset;
    for (const QString &condition : options.conditions)
        selected = Csv::selectRows(selected, condition, options.path, session.cacheDirectory());
    session.recordInput({options.path, QStringLiteral("spectra"), qint64(dataset->samples()), qint64(selected->samples()),
                         options.conditions});
    if (!options.idColumn.isEmpty() && !selected->metadata().hasColumn(options.idColumn))
        throw InputError(
            QStringLiteral(
                "%1: --id \"%2\": there is no metadata column of that name (there are: %3)")
                .arg(options.path, options.idColumn,
                     selected->metadata().keys().join(QStringLiteral(", ")))
                .toStdString());
    return selected;
}

Matrix openWhole(const QString &path, const Csv::ReadOptions &reading, Session &session, const QString &role)
{
    const Matrix whole = Csv::openInput(path, session.cacheDirectory(), reading);
    const bool spectra = role != QLatin1String("model");
    session.recordInput({path, role, spectra ? qint64(whole->samples()) : -1, spectra ? qint64(whole->samples()) : -1, {}});
    return whole;
}

Matrix openTestSet(const QString &path, const Matrix &input, const InputOptions &inputOptions,
                   Session &session)
{
    const Matrix test = openWhole(path, inputOptions.reading, session, QStringLiteral("test set"));
    if (test->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(path).toStdString());
    if (test->wavelengths() != input->wavelengths())
        throw InputError(QStringLiteral("%1: %2 wavelengths, but the training spectra %3 have %4")
                             .arg(path)
                             .arg(test->wavelengths())
                             .arg(inputOptions.path)
                             .arg(input->wavelengths())
                             .toStdString());
    std::vector<float> axis;
    if (input->calibration())
        axis.assign(input->calibration(), input->calibration() + input->wavelengths());
    return alignedWithModel(test, path, axis, inputOptions.path, session);
}

Matrix alignedWithModel(const Matrix &data, const QString &dataPath, const std::vector<float> &axis,
                        const QString &modelPath, Session &session)
{
    const quint64 count = axis.size();
    const float *modelAxis = axis.data();
    const float *dataAxis = data->calibration();
    if (count == 0 || !modelAxis || !dataAxis)
        return data;
    const CalibrationMatch match = CalibrationMatch::compare(modelAxis, count, dataAxis, count);
    if (match.kind == CalibrationMatch::Same)
        return data;
    if (match.kind == CalibrationMatch::Reordered) {
        session.note(
            QStringLiteral("%1: its wavelength columns are put in the order of the model's.")
                .arg(dataPath));
        return Csv::reordered(data, match.order, session.cacheDirectory());
    }
    const quint64 column = match.firstDifference;
    throw InputError(
        QStringLiteral(
            "%1: its wavelengths are not those of the model %2: the model's wavelength %3 "
            "(column %4) is not among them (its column %4 is %5)")
            .arg(dataPath, modelPath)
            .arg(double(modelAxis[column]))
            .arg(column + 1)
            .arg(double(dataAxis[column]))
            .toStdString());
}

std::optional<PreprocessingChain> modelChain(const Matrix &model, const QString &modelPath)
{
    std::optional<PreprocessingChain> chain;
    const QVariant record = model->header().value("preprocessing");
    if (!record.isValid())
        return chain;
    try {
        chain = PreprocessingChain::fromVariant(record);
    } catch (const PreprocessingChain::DamagedRecord &e) {
        throw InputError(QStringLiteral("%1: its preprocessing is damaged (%2)")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    } catch (const std::invalid_argument &e) {
        throw InputError(
            QStringLiteral("%1: its preprocessing can not be applied by this version of chemtk: %2")
                .arg(modelPath, QString::fromUtf8(e.what()))
                .toStdString());
    }
    if (chain->outputAxis().size() != model->wavelengths())
        throw InputError(
            QStringLiteral("%1: its preprocessing gives %2 wavelengths, its loadings have %3")
                .arg(modelPath)
                .arg(chain->outputAxis().size())
                .arg(model->wavelengths())
                .toStdString());
    return chain;
}

QString firstMissingWavelength(const std::vector<float> &axis, const Matrix &data)
{
    const float *own = data->calibration();
    if (axis.empty() || !own || data->wavelengths() == 0)
        return QString();
    // Within a millionth of the model's span, as when the counts agree.
    const auto [low, high] = std::minmax_element(axis.begin(), axis.end());
    const double tolerance = 1e-6 * std::max(1e-30, double(*high) - double(*low));
    auto missingFrom = [tolerance](const std::vector<float> &values, const std::vector<float> &in) -> qint64 {
        std::vector<float> sorted = in;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < values.size(); ++i) {
            const auto at = std::lower_bound(sorted.begin(), sorted.end(), float(double(values[i]) - tolerance));
            if (at == sorted.end() || double(*at) > double(values[i]) + tolerance)
                return qint64(i);
        }
        return -1;
    };
    const std::vector<float> theirs(own, own + data->wavelengths());
    if (const qint64 column = missingFrom(axis, theirs); column >= 0)
        return QStringLiteral(": the model's wavelength %1 (its column %2) is not among them")
            .arg(double(axis[size_t(column)]))
            .arg(column + 1);
    if (const qint64 column = missingFrom(theirs, axis); column >= 0)
        return QStringLiteral(": their wavelength %1 (column %2) is not the model's")
            .arg(double(theirs[size_t(column)]))
            .arg(column + 1);
    return QString();
}

Matrix resampled(const Matrix &data, const QString &dataPath, const std::vector<float> &axis,
                 Session &session)
{
    const quint64 d = data->wavelengths(), n = data->samples(), m = axis.size();
    const float *from = data->calibration();
    if (d < 2 || !from || m == 0)
        throw InputError(QStringLiteral("%1: too few wavelengths to resample").arg(dataPath).toStdString());
    LinearInterpolation onto(std::vector<double>(from, from + d));
    const std::vector<double> &x = onto.sorted();
    for (quint64 i = 1; i < d; ++i) {
        if (!(x[i] > x[i - 1]))
            throw InputError(QStringLiteral("%1: the wavelength %2 is there twice; it cannot be resampled")
                                 .arg(dataPath)
                                 .arg(x[i])
                                 .toStdString());
    }
    const auto [low, high] = std::minmax_element(axis.begin(), axis.end());
    if (double(*low) < x.front() || double(*high) > x.back())
        throw InputError(QStringLiteral("%1: the model's wavelengths (%2 to %3) reach beyond the spectra's (%4 to %5); "
                                        "resampling does not extrapolate")
                             .arg(dataPath)
                             .arg(double(*low))
                             .arg(double(*high))
                             .arg(x.front())
                             .arg(x.back())
                             .toStdString());
    onto.place(std::vector<double>(axis.begin(), axis.end()));
    QByteArray how = "resample onto";
    for (float value : axis)
        how += ' ' + QByteArray::number(double(value), 'g', 9);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(how, QCryptographicHash::Sha1).toHex());
    session.note(QStringLiteral("%1: its %2 wavelengths (%3 to %4) are resampled onto the model's %5 (straight lines "
                                "between neighbours).")
                     .arg(dataPath)
                     .arg(d)
                     .arg(x.front())
                     .arg(x.back())
                     .arg(m));
    return Csv::derived(data, QStringLiteral("resample onto ") + digest, session.cacheDirectory(), [&](const Matrix &copy) {
        copy->setWavelengths(m);
        copy->setSamples(n);
        float *to = copy->calibration();
        if (!to)
            throw InputError(QStringLiteral("%1: its calibration can not be written").arg(dataPath).toStdString());
        std::copy(axis.begin(), axis.end(), to);
        for (quint64 r = 0; r < n; ++r) {
            if (r % 4096 == 0)
                Interrupt::check();
            const ScopedMapping source(data, 0, r);
            const ScopedMapping row(copy, 0, r);
            for (quint64 k = 0; k < m; ++k)
                row[k] = float(onto.at(source.data(), k));
        }
        copy->metadata().assign(data->metadata());
    });
}

Matrix onModelAxis(const Matrix &data, const QString &dataPath, const Matrix &model,
                   const QString &modelPath, const std::optional<PreprocessingChain> &chain,
                   Session &session, bool resample)
{
    std::vector<float> axis;
    if (chain)
        axis.assign(chain->inputAxis().begin(), chain->inputAxis().end());
    else if (model->wavelengths() > 0 && model->calibration())
        axis.assign(model->calibration(), model->calibration() + model->wavelengths());
    if (resample && !axis.empty() && data->calibration()) {
        const bool same = axis.size() == data->wavelengths()
                          && CalibrationMatch::compare(axis.data(), axis.size(), data->calibration(), axis.size()).kind
                                 != CalibrationMatch::Different;
        if (!same)
            return resampled(data, dataPath, axis, session);
    }
    if (axis.size() != data->wavelengths())
        throw InputError(QStringLiteral("%1: %2 wavelengths, but the model %3 %4 %5%6 (--resample brings spectra "
                                        "onto the model's wavelengths)")
                             .arg(dataPath)
                             .arg(data->wavelengths())
                             .arg(modelPath)
                             .arg(chain ? "was made from spectra of" : "has")
                             .arg(axis.size())
                             .arg(firstMissingWavelength(axis, data))
                             .toStdString());
    return alignedWithModel(data, dataPath, axis, modelPath, session);
}

namespace {

// Whether a response column holds one value only, among the rows kept:
// there is nothing to calibrate then.
void requireVarying(const Matrix &dataset, const QString &path, const QStringList &responses,
                    const std::vector<quint64> &kept)
{
    const MetadataTable &table = dataset->metadata();
    for (const QString &name : responses) {
        const int column = table.keys().indexOf(name);
        bool varies = false;
        const QVariant first = table.cell(int(kept.empty() ? 0 : kept.front()), column);
        for (quint64 r : kept)
            varies = varies || table.cell(int(r), column).toDouble() != first.toDouble();
        if (!kept.empty() && !varies)
            throw InputError(
                QStringLiteral(
                    "%1: column \"%2\" has the same value in every spectrum: there is nothing "
                    "to calibrate")
                    .arg(path, name)
                    .toStdString());
    }
}

} // namespace

Matrix withResponses(const Matrix &dataset, const QString &path, const QStringList &responses,
                     bool dropMissing, Session &session)
{
    const MetadataTable &table = dataset->metadata();
    for (const QString &name : responses) {
        if (!table.hasColumn(name))
            throw InputError(QStringLiteral("%1: there is no column \"%2\" (there are: %3)")
                                 .arg(path, name, table.keys().join(QStringLiteral(", ")))
                                 .toStdString());
    }
    std::vector<quint64> kept;
    QStringList badRows;
    int bad = 0;
    for (quint64 r = 0; r < dataset->samples(); ++r) {
        bool good = true;
        for (const QString &name : responses) {
            bool ok = false;
            const double value = table.cell(int(r), table.keys().indexOf(name)).toDouble(&ok);
            if (!ok || !std::isfinite(value)) {
                good = false;
                if (++bad <= 5)
                    badRows << QStringLiteral("%1 (%2)").arg(r + 1).arg(name);
            }
        }
        if (good)
            kept.push_back(r);
    }
    requireVarying(dataset, path, responses, kept);
    if (bad == 0)
        return dataset;
    if (!dropMissing)
        throw InputError(
            QStringLiteral(
                "%1: %2 response values are missing or not numbers, in rows %3%4 (leave those "
                "spectra out with --missing drop-spectra)")
                .arg(path)
                .arg(bad)
                .arg(badRows.join(QStringLiteral(", ")))
                .arg(bad > 5 ? QStringLiteral(", ...") : QString())
                .toStdString());
    if (kept.empty())
        throw InputError(
            QStringLiteral("%1: no spectrum has every response").arg(path).toStdString());
    session.note(QStringLiteral("%1: %2 spectra without every response are left out.")
                     .arg(path)
                     .arg(dataset->samples() - kept.size()));
    return Csv::keepRows(dataset, kept,
                         QStringLiteral("with responses ") + responses.join(QLatin1Char(',')),
                         session.cacheDirectory());
}

void requireFiniteResults(const Matrix &result, const QVector<QPair<QString, QString>> &columns,
                          const QString &modelPath, const QString &idColumn)
{
    const MetadataTable &table = result->metadata();
    for (const auto &column : columns) {
        const int index = table.keys().indexOf(column.first);
        if (index < 0)
            continue;
        for (quint64 r = 0; r < result->samples(); ++r) {
            const QVariant cell = table.cell(int(r), index);
            if (!cell.isValid() || std::isfinite(cell.toDouble()))
                continue;
            throw InputError(QStringLiteral("%1: it gives %2 a %3 that is not a finite number: its %4 are out of "
                                            "range; the model is damaged")
                                 .arg(modelPath,
                                      SpectrumNames::described(result, r,
                                                               SpectrumNames::column(table, idColumn)),
                                      column.first, column.second)
                                 .toStdString());
        }
    }
}

QStringList truthOf(const Matrix &dataset, const QString &column)
{
    QStringList truth;
    const int index = dataset->metadata().keys().indexOf(column);
    if (column.isEmpty() || index < 0)
        return truth;
    for (quint64 r = 0; r < dataset->samples(); ++r)
        truth << MetadataTable::displayText(dataset->metadata().cell(int(r), index)).trimmed();
    return truth;
}

} // namespace Engine::Inputs
