// SPDX-License-Identifier: BSD-3-Clause
#include "engine/csv.h"

#include "engine/csvreader.h"
#include "engine/instrumentfiles.h"
#include "engine/interrupt.h"
#include "engine/stagedoutputs.h"

#include "data/diskspace.h"
#include "data/matrixcache.h"
#include "data/metadatadocument.h"
#include "data/scopedmapping.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>

#include <algorithm>

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <memory>


namespace Csv {

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw InputError(message.toStdString());
}

// A field as the reader reads it back: quoted when it holds a comma, a
// quote or a line break.
void appendField(std::string &out, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    bool plain = true;
    for (char c : bytes) {
        if (c == ',' || c == '"' || c == '\n' || c == '\r') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(bytes.constData(), size_t(bytes.size()));
        return;
    }
    out += '"';
    for (char c : bytes) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// What MetadataTable::displayText() shows, without the detour through
// QString for the common kinds of cells.
void appendCell(std::string &out, const QVariant &cell)
{
    char buffer[48];
    switch (cell.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return;
    case QMetaType::Double:
    case QMetaType::Float: {
        // A value that is no finite number is an empty cell, which a reader
        // (import among them) takes for a missing one.
        const double value = cell.toDouble();
        if (std::isfinite(value))
            out.append(buffer, size_t(MetadataDocument::formatShortest(buffer, value) - buffer));
        return;
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
        out.append(buffer, size_t(std::to_chars(buffer, buffer + sizeof buffer, cell.toLongLong()).ptr - buffer));
        return;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        out.append(buffer, size_t(std::to_chars(buffer, buffer + sizeof buffer, cell.toULongLong()).ptr - buffer));
        return;
    case QMetaType::QString:
        appendField(out, cell.toString());
        return;
    default:
        appendField(out, MetadataTable::displayText(cell));
    }
}

// The shortest text that reads back to the same float, after a comma when
// one is due; out has room for it. A value that is no finite number is an
// empty cell: what import reads as missing ("nan" and "inf" it would not
// take back).
char *putFloat(char *out, float value, bool comma)
{
    *out = ',';
    out += comma;
    return std::isfinite(value) ? std::to_chars(out, out + 24, value).ptr : out;
}

// Rows [first, first + count) of the export: the metadata cells, then the
// intensities (d of them per row, from rows).
void formatRows(std::string &out, const MetadataTable &metadata, int columns, quint64 first, quint64 count,
                const float *rows, quint64 d)
{
    constexpr size_t FloatRoom = 26; // a comma and the longest float text
    for (quint64 r = 0; r < count; ++r) {
        for (int c = 0; c < columns; ++c) {
            if (c > 0)
                out += ',';
            appendCell(out, metadata.cell(int(first + r), c));
        }
        if (d > 0) {
            size_t used = out.size();
            out.resize(used + d * FloatRoom + 1);
            char *p = &out[used];
            const float *row = rows + r * d;
            p = putFloat(p, row[0], columns > 0);
            for (quint64 i = 1; i < d; ++i)
                p = putFloat(p, row[i], true);
            *p++ = '\n';
            out.resize(size_t(p - out.data()));
        } else {
            out += '\n';
        }
    }
}

} // namespace

// A copy kept in the cache's "imported" folder, made by make when it is
// missing or damaged. One process makes it at a time (the others wait for
// the lock and then find it made), and a copy is written as any staged pair:
// data file first, so a kill leaves no pair that mixes two copies.
Matrix keptCopy(const QString &path, const std::function<void(const QString &staged)> &make)
{
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    StagedOutputs::recover(info.absolutePath());
    QLockFile lock(info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QLatin1String(".lock"));
    lock.setStaleLockTime(0); // stale only when its process is gone: an import may take long
    if (!lock.lock())
        fail(QStringLiteral("%1: cannot lock it (%2)")
                 .arg(path, lock.error() == QLockFile::PermissionError
                                ? QStringLiteral("permission denied")
                                : DiskSpace::explain(info.absolutePath(), QStringLiteral("unknown error"))));
    // Counted with the cache it lies in, and kept while this process uses it.
    const QString cacheDirectory = QFileInfo(info.absolutePath()).absolutePath();
    const QString relative = QDir(cacheDirectory).relativeFilePath(info.absoluteFilePath());
    if (info.exists()) {
        try {
            Matrix kept(path, DataFile::ReadOnly);
            if (kept->damage().isEmpty()) {
                MatrixCache::noteFileUse(cacheDirectory, relative, kept);
                return kept;
            }
        } catch (const std::exception &) {
        }
    }
    StagedOutputs staging;
    make(staging.stage(path));
    staging.commit();
    Matrix made(path, DataFile::ReadOnly);
    MatrixCache::noteFileUse(cacheDirectory, relative, made);
    return made;
}

void importFile(const QString &csvPath, const QString &qviPath, const QString &shownName,
                const ReadOptions &options)
{
    if (!shownName.endsWith(QLatin1String(".qvi")))
        fail(QStringLiteral("%1: a dataset name ends with .qvi").arg(shownName));
    requireRegularFile(csvPath);
    const SpectraReader reader(csvPath, options);
    QStringList notes = reader.notes();
    // Dropping spectra or wavelengths with gaps takes a first pass to find
    // them; the second writes only what is kept.
    const bool dropping = options.missing != ReadOptions::MissingIsError;
    Selection selection;
    if (dropping) {
        MissingCells missing;
        reader.read(nullptr, nullptr, &missing);
        const quint64 all = reader.spectra();
        const int width = int(reader.wavelengths());
        selection.rows.assign(size_t(all), 0);
        selection.columns.assign(size_t(width), 0);
        if (options.missing == ReadOptions::DropSpectra) {
            for (quint64 r : missing.spectra)
                selection.rows[size_t(r)] = -1;
        } else {
            for (int w : missing.wavelengths)
                selection.columns[size_t(w)] = -1;
        }
        for (qint64 &row : selection.rows)
            row = row < 0 ? -1 : qint64(selection.rowCount++);
        for (int &column : selection.columns)
            column = column < 0 ? -1 : selection.columnCount++;
        if (missing.count > 0 && options.missing == ReadOptions::DropSpectra) {
            QStringList lines;
            for (size_t i = 0; i < missing.lines.size() && i < 20; ++i)
                lines << QString::number(missing.lines[i]);
            if (missing.lines.size() > 20)
                lines << QStringLiteral("...");
            notes << QStringLiteral("%1 spectr%2 with missing intensities left out (line%3 %4)")
                         .arg(missing.spectra.size())
                         .arg(missing.spectra.size() == 1 ? "um" : "a")
                         .arg(missing.lines.size() == 1 ? "" : "s")
                         .arg(lines.join(QStringLiteral(", ")));
        } else if (missing.count > 0) {
            QStringList wavelengths;
            for (size_t i = 0; i < missing.wavelengths.size() && i < 20; ++i)
                wavelengths << QString::number(double(reader.calibration().at(missing.wavelengths[i])));
            if (missing.wavelengths.size() > 20)
                wavelengths << QStringLiteral("...");
            notes << QStringLiteral("%1 wavelength%2 with missing intensities left out (%3)")
                         .arg(missing.wavelengths.size())
                         .arg(missing.wavelengths.size() == 1 ? "" : "s")
                         .arg(wavelengths.join(QStringLiteral(", ")));
        }
        if (selection.rowCount == 0 || selection.columnCount == 0)
            fail(QStringLiteral("%1: every %2 has missing intensities; nothing is left")
                     .arg(csvPath, options.missing == ReadOptions::DropSpectra ? "spectrum" : "wavelength"));
    }
    const quint64 n = dropping ? selection.rowCount : reader.spectra();
    const quint64 d = dropping ? quint64(selection.columnCount) : reader.wavelengths();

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
        for (int w = 0; w < reader.calibration().size(); ++w) {
            const int column = dropping ? selection.columns[size_t(w)] : w;
            if (column >= 0)
                calibration[column] = reader.calibration().at(w);
        }
        QVector<QString> cells;
        if (n > 0) {
            const ScopedMapping block(dataset, 0, 0, n * d);
            block.prepareForWriting(n * d);
            MissingCells dropped;
            reader.read(block.data(), &cells, dropping ? &dropped : nullptr, dropping ? &selection : nullptr);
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
        if (!reader.unit().isEmpty())
            dataset->header()[QStringLiteral("wavelength_unit")] = reader.unit();
        if (!notes.isEmpty())
            dataset->header()[QStringLiteral("import_notes")] = notes;
        dataset->save(true);
        dataset->sync();
    } catch (const Interrupt::Interrupted &) {
        throw;
    } catch (const InputError &) {
        throw;
    } catch (std::exception *e) {
        const std::unique_ptr<std::exception> owned(e);
        cannotWrite(DataFile::describe(*e));
    } catch (const std::exception &e) {
        cannotWrite(QString::fromUtf8(e.what()));
    }
}

void exportFile(const Matrix &dataset, const QString &csvPath, const QString &shownName, bool withSpectra)
{
    const MetadataTable &metadata = dataset->metadata();
    const QStringList names = metadata.keys();
    const quint64 d = withSpectra ? dataset->wavelengths() : 0;
    const float *calibration = d > 0 ? dataset->calibration() : nullptr;
    if (d > 0 && !calibration)
        fail(QStringLiteral("%1: its data file %2 is shorter than its counts need")
                 .arg(dataset->metadataFileName(), dataset->dataFileName()));

    OutputFile out(csvPath, shownName);
    std::string header;
    for (int c = 0; c < names.size(); ++c) {
        if (c > 0)
            header += ',';
        appendField(header, names.at(c));
    }
    // The wavelengths with the unit they were read with ("1100 nm"), which
    // reads back to the same numbers and unit.
    const std::string unit = dataset->header().value(QStringLiteral("wavelength_unit")).toString().toStdString();
    const size_t room = 26 + (unit.empty() ? 0 : unit.size() + 1);
    header.resize(header.size() + d * room + 1);
    char *end = header.data() + header.size() - (d * room + 1);
    for (quint64 i = 0; i < d; ++i) {
        end = putFloat(end, calibration[i], i > 0 || !names.isEmpty());
        if (!unit.empty()) {
            *end++ = ' ';
            end = std::copy(unit.begin(), unit.end(), end);
        }
    }
    *end++ = '\n';
    header.resize(size_t(end - header.data()));
    out.write(header.data(), qint64(header.size()));

    // Blocks of rows formatted on every core and written in their order,
    // the writing of one batch overlapping the formatting of the next.
    const quint64 n = dataset->samples();
    const int columns = names.size();
    // About 2 MB of text per block, the metadata cells counted too: a table
    // of metadata alone would otherwise be formatted whole in memory.
    const quint64 rowsPerBlock =
        std::max<quint64>(64, (quint64(1) << 21) / std::max<quint64>(1, d * 10 + quint64(columns) * 20));
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> batches[2] = {std::vector<std::string>(threads), std::vector<std::string>(threads)};
    std::future<void> writing;
    int current = 0;
    for (quint64 first = 0; first < n; first += rowsPerBlock * threads) {
        const quint64 span = std::min(rowsPerBlock * threads, n - first);
        std::unique_ptr<ScopedMapping> block;
        if (d > 0)
            block = std::make_unique<ScopedMapping>(dataset, 0, first, span * d);
        std::vector<std::string> &texts = batches[current];
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            const quint64 begin = std::min(span, quint64(t) * rowsPerBlock);
            const quint64 count = std::min(span, begin + rowsPerBlock) - begin;
            texts[t].clear();
            if (count == 0)
                continue;
            const float *rows = d > 0 ? block->data() + begin * d : nullptr;
            auto format = [&texts, &metadata, columns, first, begin, count, rows, d, t] {
                formatRows(texts[t], metadata, columns, first + begin, count, rows, d);
            };
            if (t + 1 < threads)
                workers.emplace_back(format);
            else
                format();
        }
        for (std::thread &worker : workers)
            worker.join();
        if (writing.valid())
            writing.get(); // passes on a failure to write
        writing = std::async(std::launch::async, [&out, &texts] {
            for (const std::string &text : texts)
                out.write(text.data(), qint64(text.size()));
        });
        current = 1 - current;
    }
    if (writing.valid())
        writing.get();
    out.close();
}

Matrix openInput(const QString &path, const QString &importDirectory, const ReadOptions &options)
{
    if (Engine::InstrumentFiles::names(path))
        return Engine::InstrumentFiles::open(path, importDirectory, options);
    const QFileInfo info(path);
    if (!info.exists())
        fail(QStringLiteral("%1: no such file").arg(path));
    // A FIFO would keep the reader waiting for ever, a device read on and on.
    requireRegularFile(path);
    if (path.endsWith(QLatin1String(".qvi")))
        requireRegularFile(DataFile::dataFileNameFor(info.absoluteFilePath()));
    if (path.endsWith(QLatin1String(".qvi"))) {
        // A commit into that folder that a kill cut short is completed first.
        StagedOutputs::recover(info.absolutePath());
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
        const float *axis = dataset->calibration();
        for (quint64 i = 0; axis && i < dataset->wavelengths(); ++i) {
            if (!std::isfinite(axis[i]))
                fail(QStringLiteral("%1: its wavelength %2 (column %3) is not a number").arg(path).arg(double(axis[i])).arg(i + 1));
        }
        return dataset;
    }
    if (!path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        fail(QStringLiteral("%1: an input is a .csv or a .qvi file, JCAMP-DX (.jdx, .dx, .jcm) or SPC (.spc) "
                            "files, or a folder of them")
                 .arg(path));

    // One imported copy per CSV file, named after its path, size and time, so
    // that an unchanged CSV finds its dataset (and its cached results) again.
    const QByteArray identity = (info.absoluteFilePath() + QLatin1Char('|') + QString::number(info.size())
                                 + QLatin1Char('|') + QString::number(info.lastModified().toMSecsSinceEpoch())
                                 + QLatin1Char('|') + options.metadataHeaders.join(QChar(0)) + QLatin1Char('|')
                                 + QString::number(int(options.transpose)) + QString::number(int(options.missing))
                                 // Decimal commas in metadata are read as numbers since this.
                                 + QLatin1String("|metadata-numbers"))
                                    .toUtf8();
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(16));
    const QString imported = QDir(importDirectory).filePath(QStringLiteral("imported/%1-%2.qvi").arg(info.completeBaseName(), hash));
    const Matrix dataset = keptCopy(imported, [&](const QString &staged) { importFile(path, staged, imported, options); });
    // Said on every run, not only on the one that imported the file.
    for (const QString &note : dataset->header().value(QStringLiteral("import_notes")).toStringList())
        std::fprintf(stderr, "chemtk: %s: %s\n", qPrintable(path), qPrintable(note));
    return dataset;
}

Matrix derived(const Matrix &source, const QString &how, const QString &importDirectory,
               const std::function<void(const Matrix &)> &fill)
{
    const QFileInfo info(source->dataFileName());
    const QByteArray identity = (QFileInfo(source->metadataFileName()).absoluteFilePath() + QLatin1Char('|')
                                 + QString::number(info.size()) + QLatin1Char('|')
                                 + QString::number(info.lastModified().toMSecsSinceEpoch()) + QLatin1Char('|') + how)
                                    .toUtf8();
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(16));
    const QString target = QDir(importDirectory)
                               .filePath(QStringLiteral("imported/%1-%2.qvi")
                                             .arg(QFileInfo(source->metadataFileName()).completeBaseName(), hash));
    return keptCopy(target, [&](const QString &staged) {
        Matrix copy(staged, DataFile::Overwrite);
        fill(copy);
        mergeHeader(copy, source);
        copy->header().remove(QStringLiteral("cached"));
        copy->header()[QStringLiteral("derived_from")] = QFileInfo(source->metadataFileName()).absoluteFilePath();
        copy->header()[QStringLiteral("derived_by")] = how;
        copy->sync();
        copy->save(true);
    });
}

Matrix reordered(const Matrix &data, const QVector<quint64> &order, const QString &importDirectory)
{
    QStringList columns;
    for (quint64 column : order)
        columns << QString::number(column);
    return derived(data, QStringLiteral("columns ") + columns.join(QLatin1Char(',')), importDirectory,
                   [&](const Matrix &copy) {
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
                   });
}

Matrix selectRows(const Matrix &dataset, const QString &condition, const QString &shownName,
                  const QString &importDirectory)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(.+?)\\s*(==|=|!=|<=|>=|<|>)\\s*(.*?)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(condition);
    if (!match.hasMatch())
        fail(QStringLiteral("--where \"%1\": a condition is COLUMN=VALUE, or with !=, <, <=, > or >=").arg(condition));
    const QString name = match.captured(1), op = match.captured(2), wanted = match.captured(3);
    const MetadataTable &table = dataset->metadata();
    const int column = table.keys().indexOf(name);
    if (column < 0)
        fail(QStringLiteral("%1: --where \"%2\": there is no metadata column \"%3\" (there are: %4)")
                 .arg(shownName, condition, name, table.keys().join(QStringLiteral(", "))));
    bool wantedIsNumber = false;
    const double wantedNumber = wanted.toDouble(&wantedIsNumber);
    if (op != QLatin1String("=") && op != QLatin1String("==") && op != QLatin1String("!=") && !wantedIsNumber)
        fail(QStringLiteral("--where \"%1\": %2 compares numbers, and \"%3\" is not one").arg(condition, op, wanted));
    auto meets = [&](const QVariant &cell) {
        const QString text = MetadataTable::displayText(cell);
        bool isNumber = false;
        const double number = text.trimmed().toDouble(&isNumber);
        if (op == QLatin1String("=") || op == QLatin1String("==") || op == QLatin1String("!=")) {
            const bool same = isNumber && wantedIsNumber ? number == wantedNumber : text == wanted;
            return (op == QLatin1String("!=")) != same;
        }
        if (!isNumber)
            return false;
        if (op == QLatin1String("<"))
            return number < wantedNumber;
        if (op == QLatin1String("<="))
            return number <= wantedNumber;
        if (op == QLatin1String(">"))
            return number > wantedNumber;
        return number >= wantedNumber;
    };
    std::vector<quint64> kept;
    for (quint64 r = 0; r < dataset->samples(); ++r) {
        if (meets(table.cell(int(r), column)))
            kept.push_back(r);
    }
    if (kept.empty())
        fail(QStringLiteral("%1: --where \"%2\" leaves no spectrum").arg(shownName, condition));
    if (kept.size() == dataset->samples())
        return dataset;
    return keepRows(dataset, kept, QStringLiteral("where ") + condition, importDirectory);
}

Matrix keepRows(const Matrix &dataset, const std::vector<quint64> &kept, const QString &how,
                const QString &importDirectory)
{
    const MetadataTable &table = dataset->metadata();
    return derived(dataset, how, importDirectory, [&](const Matrix &copy) {
        const quint64 d = dataset->wavelengths(), n = kept.size();
        copy->setWavelengths(d);
        copy->setSamples(n);
        if (d > 0)
            std::memcpy(copy->calibration(), dataset->calibration(), d * sizeof(float));
        for (quint64 r = 0; r < n && d > 0; ++r) {
            if (r % 4096 == 0)
                Interrupt::check();
            const ScopedMapping from(dataset, 0, kept[r]);
            const ScopedMapping to(copy, 0, r);
            std::memcpy(to.data(), from.data(), d * sizeof(float));
        }
        MetadataTable &target = copy->metadata();
        for (const QString &key : table.keys())
            target.columnIndex(key);
        for (quint64 r = 0; r < n; ++r)
            for (int c = 0; c < table.columnCount(); ++c)
                target.value(int(r), c) = table.cell(int(kept[r]), c);
    });
}

Matrix leaveOut(const Matrix &dataset, const QVector<quint64> &rows, const QString &shownName,
                const QString &importDirectory)
{
    if (rows.isEmpty())
        return dataset;
    QVector<quint64> out = rows;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    QStringList numbers;
    for (quint64 row : qAsConst(out)) {
        if (row < 1 || row > dataset->samples())
            fail(QStringLiteral("%1: spectrum %2 is left out, but it has %3 spectra")
                     .arg(shownName)
                     .arg(row)
                     .arg(dataset->samples()));
        numbers << QString::number(row);
    }
    std::vector<quint64> kept;
    for (quint64 r = 0, next = 0; r < dataset->samples(); ++r) {
        if (next < quint64(out.size()) && out[int(next)] == r + 1) {
            ++next;
            continue;
        }
        kept.push_back(r);
    }
    if (kept.empty())
        fail(QStringLiteral("%1: every spectrum is left out").arg(shownName));
    return keepRows(dataset, kept, QStringLiteral("without rows ") + numbers.join(QLatin1Char(',')), importDirectory);
}

Matrix firstRows(const Matrix &dataset, quint64 rows, const QString &importDirectory)
{
    if (rows >= dataset->samples())
        return dataset;
    return derived(dataset, QStringLiteral("rows 0-%1").arg(rows), importDirectory, [&](const Matrix &copy) {
        const quint64 d = dataset->wavelengths();
        copy->setWavelengths(d);
        copy->setSamples(rows);
        if (d > 0) {
            std::memcpy(copy->calibration(), dataset->calibration(), d * sizeof(float));
            if (rows > 0) {
                const ScopedMapping from(dataset, 0, 0, rows * d);
                const ScopedMapping to(copy, 0, 0, rows * d);
                std::memcpy(to.data(), from.data(), rows * d * sizeof(float));
            }
        }
        MetadataTable &table = copy->metadata();
        const MetadataTable &original = dataset->metadata();
        for (const QString &key : original.keys())
            table.columnIndex(key);
        for (quint64 r = 0; r < rows; ++r)
            for (int c = 0; c < original.columnCount(); ++c)
                table.value(int(r), c) = original.cell(int(r), c);
    });
}

void copyDataset(const Matrix &dataset, const QString &qviFile, const QString &target, const QVariantMap &extraHeader)
{
    copyFile(dataset->dataFileName(), DataFile::dataFileNameFor(qviFile), DataFile::dataFileNameFor(target));
    // The cache's record of where the result came from is of no use outside
    // the cache (and names its files), so the copy goes without it.
    QMap<QString, QVariant> header = dataset->header();
    header.remove(QStringLiteral("cached"));
    for (auto it = extraHeader.begin(); it != extraHeader.end(); ++it)
        header.insert(it.key(), it.value());
    // The pair's metadata names its data file, as written.
    header.insert(QStringLiteral("data_file"), dataset->dataFileRecord());
    OutputFile out(qviFile, target);
    MetadataDocument::write(header, dataset->samples(), dataset->wavelengths(), &dataset->metadata(),
                            dataset->samples(), [&](const char *data, qint64 size) { out.write(data, size); });
    out.close();
}

} // namespace Csv
