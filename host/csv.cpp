#include "csv.h"

#include "csvreader.h"
#include "interrupt.h"
#include "stagedoutputs.h"

#include "data/scopedmapping.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <functional>
#include <memory>

namespace Csv {

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw InputError(message.toStdString());
}

QString quoted(const QString &text, QChar separator)
{
    if (!text.contains(separator) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString escaped = text;
    escaped.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

void importFile(const QString &csvPath, const QString &qviPath, const QString &shownName,
                const ReadOptions &options)
{
    if (!shownName.endsWith(QLatin1String(".qvi")))
        fail(QStringLiteral("%1: a dataset name ends with .qvi").arg(shownName));
    const SpectraReader reader(csvPath, options);
    const quint64 n = reader.spectra();
    const quint64 d = reader.wavelengths();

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
        std::copy(reader.calibration().begin(), reader.calibration().end(), calibration);
        QVector<QString> cells;
        if (n > 0) {
            const ScopedMapping block(dataset, 0, 0, n * d);
            block.prepareForWriting(n * d);
            reader.read(block.data(), &cells);
        }
        MetadataTable &table = dataset->metadata();
        QVector<int> columns;
        for (const QString &name : reader.metadataNames())
            columns.append(table.columnIndex(name));
        const int m = columns.size();
        for (quint64 r = 0; r < n; ++r) {
            for (int c = 0; c < m; ++c)
                table.value(int(r), columns.at(c)) = cells.at(int(r * quint64(m)) + c);
        }
        dataset->header()[QStringLiteral("imported_from")] = QFileInfo(csvPath).absoluteFilePath();
        dataset->save(true);
        dataset->sync();
    } catch (const Interrupt::Interrupted &) {
        throw;
    } catch (const InputError &) {
        throw;
    } catch (std::exception *e) {
        const std::unique_ptr<std::exception> owned(e);
        cannotWrite(QString::fromUtf8(e->what()) + QStringLiteral("; the disk may be full"));
    } catch (const std::exception &e) {
        cannotWrite(QString::fromUtf8(e.what()));
    }
}

void exportFile(const Matrix &dataset, const QString &csvPath, const QString &shownName)
{
    const QChar separator = QLatin1Char(',');
    const MetadataTable &metadata = dataset->metadata();
    const QStringList names = metadata.keys();
    const quint64 d = dataset->wavelengths();
    const float *calibration = d > 0 ? dataset->calibration() : nullptr;
    if (d > 0 && !calibration)
        fail(QStringLiteral("%1: its data file %2 is shorter than its counts need")
                 .arg(dataset->metadataFileName(), dataset->dataFileName()));

    OutputFile out(csvPath, shownName);
    QByteArray buffer;
    constexpr int BlockSize = 1 << 20;
    QStringList header;
    for (const QString &name : names)
        header << quoted(name, separator);
    for (quint64 i = 0; i < d; ++i)
        header << QString::number(double(calibration[i]), 'g', 9);
    buffer += header.join(separator).toUtf8() + '\n';

    for (quint64 r = 0; r < dataset->samples(); ++r) {
        QStringList fields;
        for (int c = 0; c < names.size(); ++c)
            fields << quoted(MetadataTable::displayText(metadata.cell(int(r), c)), separator);
        if (d > 0) {
            const ScopedMapping row(dataset, 0, r);
            for (quint64 i = 0; i < d; ++i)
                fields << QString::number(double(row[i]), 'g', 9);
        }
        buffer += fields.join(separator).toUtf8() + '\n';
        if (buffer.size() >= BlockSize) {
            out.write(buffer);
            buffer.clear();
        }
    }
    out.write(buffer);
    out.close();
}

Matrix openInput(const QString &path, const QString &importDirectory, const ReadOptions &options)
{
    const QFileInfo info(path);
    if (!info.exists())
        fail(QStringLiteral("%1: no such file").arg(path));
    if (path.endsWith(QLatin1String(".qvi"))) {
        Matrix dataset;
        try {
            dataset = Matrix(info.absoluteFilePath(), DataFile::ReadOnly);
        } catch (const std::exception &e) {
            QString reason = QString::fromUtf8(e.what());
            if (reason == QLatin1String("Cannot open data file"))
                reason += QLatin1Char(' ') + DataFile::dataFileNameFor(info.absoluteFilePath());
            fail(QStringLiteral("%1: %2").arg(path, reason));
        }
        const QString damage = dataset->damage();
        if (!damage.isEmpty())
            fail(QStringLiteral("%1: %2").arg(path, damage));
        return dataset;
    }
    if (!path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        fail(QStringLiteral("%1: an input is a .csv or a .qvi file").arg(path));

    // One imported copy per CSV file, named after its path, size and time, so
    // that an unchanged CSV finds its dataset (and its cached results) again.
    const QByteArray identity = (info.absoluteFilePath() + QLatin1Char('|') + QString::number(info.size())
                                 + QLatin1Char('|') + QString::number(info.lastModified().toMSecsSinceEpoch())
                                 + QLatin1Char('|') + options.metadataHeaders.join(QChar(0)))
                                    .toUtf8();
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(16));
    const QString imported = QDir(importDirectory).filePath(QStringLiteral("imported/%1-%2.qvi").arg(info.completeBaseName(), hash));
    if (!QFileInfo::exists(imported)) {
        StagedOutputs staging;
        staging.addInput(path);
        importFile(path, staging.stage(imported), imported, options);
        staging.commit();
    }
    return Matrix(imported, DataFile::ReadOnly);
}

Matrix reordered(const Matrix &data, const QVector<quint64> &order, const QString &importDirectory)
{
    const QFileInfo info(data->dataFileName());
    QByteArray identity = (QFileInfo(data->metadataFileName()).absoluteFilePath() + QLatin1Char('|')
                           + QString::number(info.size()) + QLatin1Char('|')
                           + QString::number(info.lastModified().toMSecsSinceEpoch()))
                              .toUtf8();
    for (quint64 column : order)
        identity += QByteArray::number(column) + ',';
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(16));
    const QString target = QDir(importDirectory)
                               .filePath(QStringLiteral("imported/%1-reordered-%2.qvi")
                                             .arg(QFileInfo(data->metadataFileName()).completeBaseName(), hash));
    if (QFileInfo::exists(target))
        return Matrix(target, DataFile::ReadOnly);

    StagedOutputs staging;
    const QString staged = staging.stage(target);
    {
        Matrix copy(staged, DataFile::Overwrite);
        const quint64 d = quint64(order.size());
        const quint64 n = data->samples();
        copy->setWavelengths(d);
        copy->setSamples(n);
        const float *from = data->calibration();
        float *to = copy->calibration();
        if (!from || !to)
            fail(QStringLiteral("%1: its calibration can not be read").arg(data->metadataFileName()));
        for (quint64 i = 0; i < d; ++i)
            to[i] = from[order[int(i)]];
        for (quint64 r = 0; r < n; ++r) {
            if (r % 4096 == 0)
                Interrupt::check();
            const ScopedMapping source(data, 0, r);
            const ScopedMapping row(copy, 0, r);
            for (quint64 i = 0; i < d; ++i)
                row[i] = source[order[int(i)]];
        }
        copy->metadata().assign(data->metadata());
        mergeHeader(copy, data);
        copy->header().remove(QStringLiteral("cached"));
        copy->header()[QStringLiteral("reordered_from")] = QFileInfo(data->metadataFileName()).absoluteFilePath();
        copy->save(true);
        copy->sync();
    }
    staging.commit();
    return Matrix(target, DataFile::ReadOnly);
}

} // namespace Csv
