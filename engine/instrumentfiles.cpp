// SPDX-License-Identifier: BSD-3-Clause
#include "engine/instrumentfiles.h"

#include "engine/csv.h"
#include "engine/inputerror.h"
#include "engine/stagedoutputs.h"
#include "instruments/jcamp.h"
#include "instruments/spc.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "preprocessing/interpolation.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Engine::InstrumentFiles {

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw InputError(message.toStdString());
}

Instruments::File readFile(const QString &path)
{
    Csv::requireRegularFile(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("%1: cannot open it (%2)").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail(QStringLiteral("%1: cannot read it (%2)").arg(path, file.errorString()));
    try {
        if (QFileInfo(path).suffix().toLower() == QLatin1String("spc"))
            return Instruments::Spc::read(bytes, path);
        return Instruments::Jcamp::read(bytes, path);
    } catch (const Instruments::FormatError &e) {
        throw InputError(e.what());
    }
}

QString axisText(const std::vector<double> &x)
{
    return QStringLiteral("%1 points from %2 to %3")
        .arg(x.size())
        .arg(x.front(), 0, 'g', 9)
        .arg(x.back(), 0, 'g', 9);
}

// Whether two axes are one: as many points, each within a thousandth of the
// spacing of the other's (what reading the same axis in other words, LASTX
// or DELTAX, may leave).
bool sameAxis(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return false;
    double spacing = std::numeric_limits<double>::max();
    for (size_t i = 1; i < a.size(); ++i)
        spacing = std::min(spacing, a[i] - a[i - 1]);
    const double tolerance = a.size() > 1 ? spacing * 1e-3 : 1e-9 * std::max(1.0, std::abs(a[0]));
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(std::abs(a[i] - b[i]) <= tolerance))
            return false;
    }
    return true;
}

} // namespace

QStringList import(const QStringList &files, const QString &qviPath, const QString &shownName,
                   const Csv::ReadOptions &reading)
{
    struct Row
    {
        QString file;
        QString partName; // "block", "subfile"
        int part;         // from 1 within its file, 0 when the file holds one spectrum
        Instruments::Spectrum spectrum;
    };
    std::vector<Row> rows;
    QString unit, xName, yUnit, firstFile;
    bool known = false;
    QStringList parts; // the columns of the parts of files
    QStringList notes;
    const QString base = files.size() > 1 ? QFileInfo(files.first()).absolutePath() : QString();
    for (const QString &path : files) {
        Instruments::File read = readFile(path);
        const QString name = base.isEmpty() ? QFileInfo(path).fileName() : QDir(base).relativeFilePath(QFileInfo(path).absoluteFilePath());
        for (const QString &note : qAsConst(read.notes))
            notes << QStringLiteral("%1: %2").arg(name, note);
        if (rows.empty()) {
            unit = read.xUnit;
            known = read.knownXUnit;
            yUnit = read.yUnit;
            firstFile = path;
        } else if (read.xUnit != unit) {
            fail(QStringLiteral("%1: its x axis is in %2, that of %3 in %4: spectra in two units make no dataset")
                     .arg(path, read.xUnit.isEmpty() ? QStringLiteral("no unit") : read.xUnit, firstFile,
                          unit.isEmpty() ? QStringLiteral("no unit") : unit));
        }
        const bool several = read.spectra.size() > 1 || !read.part.isEmpty();
        const QString partName = read.part.isEmpty() ? QStringLiteral("block") : read.part;
        if (several && !parts.contains(partName))
            parts << partName;
        for (size_t s = 0; s < read.spectra.size(); ++s)
            rows.push_back({name, partName, several ? int(s) + 1 : 0, std::move(read.spectra[s])});
    }
    // One axis: the first spectrum's.
    const std::vector<double> axis = rows.front().spectrum.x;
    QStringList resampled;
    for (Row &row : rows) {
        if (reading.resample && !sameAxis(axis, row.spectrum.x)) {
            const std::vector<double> &x = row.spectrum.x;
            if (x.size() < 2 || axis.front() < x.front() || axis.back() > x.back())
                fail(QStringLiteral("%1: its x axis (%2) does not cover that of %3 (%4): resampling does not "
                                    "extrapolate")
                         .arg(row.file, axisText(x), QFileInfo(firstFile).fileName(), axisText(axis)));
            LinearInterpolation onto(x);
            onto.place(axis);
            std::vector<double> y(axis.size());
            for (size_t k = 0; k < axis.size(); ++k)
                y[k] = onto.at(row.spectrum.y.data(), k);
            row.spectrum.x = axis;
            row.spectrum.y = y;
            if (!resampled.contains(row.file))
                resampled << row.file;
        }
        if (!sameAxis(axis, row.spectrum.x))
            fail(QStringLiteral("%1%2: its x axis (%3) is not that of %4 (%5): spectra on two axes make no "
                                "dataset; bring them onto one first (the preprocessing step "
                                "resample:START:END:STEP)")
                     .arg(row.file, row.part > 0 ? QStringLiteral(" (%1 %2)").arg(row.partName).arg(row.part) : QString(),
                          axisText(row.spectrum.x), QFileInfo(firstFile).fileName(), axisText(axis)));
    }
    // Missing values, as for a CSV: an error, or their spectra or wavelengths
    // left out.
    const quint64 width = axis.size();
    std::vector<bool> keepRow(rows.size(), true), keepColumn(width, true);
    QStringList missing;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Instruments::Spectrum &spectrum = rows[r].spectrum;
        if (spectrum.firstMissing.isEmpty())
            continue;
        if (reading.missing == Csv::ReadOptions::MissingIsError)
            fail(QStringLiteral("%1 %2: a missing value (\"?\"); --missing drop-spectra or drop-wavelengths reads "
                                "past such values")
                     .arg(rows[r].file, spectrum.firstMissing));
        missing << rows[r].file;
        if (reading.missing == Csv::ReadOptions::DropSpectra)
            keepRow[r] = false;
        for (quint64 i = 0; i < width; ++i) {
            if (std::isnan(spectrum.y[i]) && reading.missing == Csv::ReadOptions::DropWavelengths)
                keepColumn[i] = false;
        }
    }
    const quint64 n = quint64(std::count(keepRow.begin(), keepRow.end(), true));
    const quint64 d = quint64(std::count(keepColumn.begin(), keepColumn.end(), true));
    if (!missing.isEmpty()) {
        if (n == 0 || d == 0)
            fail(QStringLiteral("%1: every %2 has missing values; nothing is left")
                     .arg(shownName, reading.missing == Csv::ReadOptions::DropSpectra ? "spectrum" : "wavelength"));
        notes << (reading.missing == Csv::ReadOptions::DropSpectra
                      ? QStringLiteral("%1 spectra with missing values left out (%2)").arg(rows.size() - n).arg(missing.join(QStringLiteral(", ")))
                      : QStringLiteral("%1 wavelengths with missing values left out").arg(width - d));
    }
    if (!resampled.isEmpty())
        notes << QStringLiteral("resampled onto the x axis of %1 (straight lines between neighbours): %2")
                     .arg(QFileInfo(firstFile).fileName(), resampled.join(QStringLiteral(", ")));
    if (!known && !unit.isEmpty())
        notes << QStringLiteral("the x axis is in %1, not a wavelength unit; kept as the header's \"x_unit\"").arg(unit);

    // The metadata columns: the file, its part, then every label in the order
    // first met.
    // Labels the standard takes for one ("Sample_Description", "SAMPLE
    // DESCRIPTION") are one column, named as first met.
    QStringList columns{QStringLiteral("file")};
    columns += parts;
    QHash<QString, int> columnOfKey;
    for (int c = 0; c < columns.size(); ++c)
        columnOfKey.insert(Instruments::Jcamp::labelKey(columns.at(c)), c);
    for (const Row &row : rows) {
        for (const auto &label : row.spectrum.labels) {
            const QString key = Instruments::Jcamp::labelKey(label.first);
            if (!columnOfKey.contains(key)) {
                columnOfKey.insert(key, columns.size());
                columns << label.first;
            }
        }
    }
    auto cannotWrite = [&](QString reason) {
        // The messages of the storage layer name the staged file.
        reason.replace(qviPath, shownName).replace(DataFile::dataFileNameFor(qviPath), DataFile::dataFileNameFor(shownName));
        OutputFile::fail(shownName, reason);
    };
    try {
        Matrix dataset(qviPath, DataFile::Overwrite);
        dataset->setWavelengths(d);
        dataset->setSamples(n);
        float *calibration = dataset->calibration();
        if (!calibration)
            cannotWrite(QStringLiteral("the calibration can not be mapped"));
        for (quint64 i = 0, c = 0; i < width; ++i) {
            if (keepColumn[i])
                calibration[c++] = float(axis[i]);
        }
        MetadataTable &table = dataset->metadata();
        QVector<int> indices;
        for (const QString &column : qAsConst(columns))
            indices.append(table.columnIndex(column));
        quint64 out = 0;
        for (size_t r = 0; r < rows.size(); ++r) {
            if (!keepRow[r])
                continue;
            const Row &row = rows[r];
            {
                const ScopedMapping values(dataset, 0, out);
                for (quint64 i = 0, c = 0; i < width; ++i) {
                    if (keepColumn[i])
                        values.data()[c++] = float(row.spectrum.y[i]);
                }
            }
            table.value(int(out), indices.at(0)) = row.file;
            if (row.part > 0)
                table.value(int(out), indices.at(columns.indexOf(row.partName))) = QString::number(row.part);
            for (const auto &label : row.spectrum.labels)
                table.value(int(out), indices.at(columnOfKey.value(Instruments::Jcamp::labelKey(label.first)))) =
                    label.second;
            ++out;
        }
        QStringList sources;
        for (const QString &path : files)
            sources << QFileInfo(path).absoluteFilePath();
        dataset->header()[QStringLiteral("imported_from")] = sources.size() == 1 ? QVariant(sources.first()) : QVariant(sources);
        if (known)
            dataset->header()[QStringLiteral("wavelength_unit")] = unit;
        else if (!unit.isEmpty())
            dataset->header()[QStringLiteral("x_unit")] = unit;
        if (!yUnit.isEmpty())
            dataset->header()[QStringLiteral("intensity_unit")] = yUnit;
        if (!notes.isEmpty())
            dataset->header()[QStringLiteral("import_notes")] = notes;
        dataset->save(true);
        dataset->sync();
    } catch (const InputError &) {
        throw;
    } catch (std::exception *e) {
        const std::unique_ptr<std::exception> owned(e);
        cannotWrite(DataFile::describe(*e));
    } catch (const std::exception &e) {
        cannotWrite(QString::fromUtf8(e.what()));
    }
    return notes;
}

Matrix open(const QString &path, const QString &importDirectory, const Csv::ReadOptions &reading)
{
    const QStringList files = expand(path);
    QByteArray identity = QByteArray::number(int(reading.missing)) + (reading.resample ? "|resample" : "");
    for (const QString &file : files) {
        const QFileInfo info(file);
        identity += '|' + info.absoluteFilePath().toUtf8() + '|' + QByteArray::number(info.size()) + '|'
                    + QByteArray::number(info.lastModified().toMSecsSinceEpoch());
    }
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(16));
    QString name = QFileInfo(path).isDir() ? QDir(path).dirName() : QFileInfo(path).completeBaseName();
    for (QChar &c : name) {
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[') || c == QLatin1Char(']'))
            c = QLatin1Char('_');
    }
    const QString imported = QDir(importDirectory).filePath(QStringLiteral("imported/%1-%2.qvi").arg(name, hash));
    const Matrix dataset =
        Csv::keptCopy(imported, [&](const QString &staged) { import(files, staged, imported, reading); });
    for (const QString &note : dataset->header().value(QStringLiteral("import_notes")).toStringList())
        std::fprintf(stderr, "chemtk: %s: %s\n", qPrintable(path), qPrintable(note));
    return dataset;
}

} // namespace Engine::InstrumentFiles
