#include "csv.h"

#include "interrupt.h"
#include "stagedoutputs.h"

#include "data/scopedmapping.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cmath>
#include <functional>
#include <memory>

namespace Csv {

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw InputError(message.toStdString());
}

// Reads records (lines, or several lines inside quotes) one at a time.
class Reader
{
public:
    explicit Reader(const QString &path) : m_path(path), m_file(path)
    {
        if (!QFileInfo::exists(path))
            fail(QStringLiteral("%1: no such file").arg(path));
        if (!m_file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("%1: cannot read it (%2)").arg(path, m_file.errorString()));
        m_stream.setDevice(&m_file);
        m_stream.setCodec("UTF-8");
    }

    // The fields of the next record, or false at the end. line() is the
    // line the record started on.
    bool next(QStringList *fields)
    {
        fields->clear();
        if (m_stream.atEnd())
            return false;
        QString field;
        bool quoted = false;
        bool any = false;
        m_line = m_nextLine;
        for (;;) {
            if (m_stream.atEnd()) {
                if (quoted)
                    fail(QStringLiteral("%1 line %2: a quoted field is not closed").arg(m_path).arg(m_line));
                break;
            }
            QString text = m_stream.readLine();
            ++m_nextLine;
            if (!quoted && !any && text.trimmed().isEmpty() && m_stream.atEnd())
                return false; // a blank last line
            any = true;
            if (m_separator.isNull())
                m_separator = detectSeparator(text);
            for (int i = 0; i < text.size(); ++i) {
                const QChar c = text.at(i);
                if (quoted) {
                    if (c == QLatin1Char('"')) {
                        if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                            field += c;
                            ++i;
                        } else {
                            quoted = false;
                        }
                    } else {
                        field += c;
                    }
                } else if (c == QLatin1Char('"') && field.isEmpty()) {
                    quoted = true;
                } else if (c == m_separator) {
                    fields->append(field);
                    field.clear();
                } else if (c != QLatin1Char('\r')) {
                    field += c;
                }
            }
            if (!quoted)
                break;
            field += QLatin1Char('\n');
        }
        fields->append(field);
        return true;
    }

    int line() const { return m_line; }
    QChar separator() const { return m_separator; }

private:
    static QChar detectSeparator(const QString &header)
    {
        int counts[3] = {0, 0, 0};
        const QChar candidates[3] = {QLatin1Char('\t'), QLatin1Char(';'), QLatin1Char(',')};
        bool quoted = false;
        for (QChar c : header) {
            if (c == QLatin1Char('"'))
                quoted = !quoted;
            for (int i = 0; i < 3 && !quoted; ++i)
                counts[i] += c == candidates[i];
        }
        int best = 2; // comma when nothing else is found
        for (int i = 0; i < 3; ++i)
            if (counts[i] > counts[best])
                best = i;
        return candidates[best];
    }

    QString m_path;
    QFile m_file;
    QTextStream m_stream;
    QChar m_separator;
    int m_line = 0;
    int m_nextLine = 1;
};

bool parseNumber(QString text, QChar separator, double *value)
{
    text = text.trimmed();
    bool ok = false;
    *value = text.toDouble(&ok);
    if (!ok && separator != QLatin1Char(',') && text.count(QLatin1Char(',')) == 1) {
        text.replace(QLatin1Char(','), QLatin1Char('.'));
        *value = text.toDouble(&ok);
    }
    return ok && std::isfinite(*value);
}

struct Layout
{
    QStringList metadataNames;
    QVector<int> metadataColumns;
    QVector<int> wavelengthColumns;
    QVector<float> calibration;
    int fieldCount = 0;
};

Layout readHeader(Reader &reader, const QString &path)
{
    QStringList header;
    if (!reader.next(&header))
        fail(QStringLiteral("%1: the file is empty; it needs a header line").arg(path));
    Layout layout;
    layout.fieldCount = header.size();
    for (int i = 0; i < header.size(); ++i) {
        double value = 0;
        if (parseNumber(header.at(i), reader.separator(), &value)) {
            layout.wavelengthColumns.append(i);
            layout.calibration.append(float(value));
        } else {
            layout.metadataColumns.append(i);
            layout.metadataNames.append(header.at(i).trimmed());
        }
    }
    if (layout.wavelengthColumns.isEmpty())
        fail(QStringLiteral("%1 line 1: no column header is a number, so there are no wavelengths").arg(path));
    return layout;
}

// Walks the spectra of the CSV, checking every line; calls row for each.
int walk(const QString &path, const Layout &layout,
         const std::function<void(int, const QStringList &, const QVector<float> &)> &row)
{
    Reader reader(path);
    QStringList fields;
    reader.next(&fields); // the header
    QVector<float> values(layout.wavelengthColumns.size());
    int count = 0;
    while (reader.next(&fields)) {
        if (count % 1024 == 0)
            Interrupt::check();
        if (fields.size() == 1 && fields.first().trimmed().isEmpty())
            continue; // blank line
        if (fields.size() != layout.fieldCount)
            fail(QStringLiteral("%1 line %2: %3 fields, but the header has %4")
                     .arg(path).arg(reader.line()).arg(fields.size()).arg(layout.fieldCount));
        for (int i = 0; i < layout.wavelengthColumns.size(); ++i) {
            const QString &cell = fields.at(layout.wavelengthColumns.at(i));
            double value = 0;
            if (!parseNumber(cell, reader.separator(), &value))
                fail(QStringLiteral("%1 line %2: the intensity \"%3\" at wavelength %4 is not a number")
                         .arg(path).arg(reader.line()).arg(cell).arg(layout.calibration.at(i)));
            values[i] = float(value);
        }
        if (row)
            row(count, fields, values);
        ++count;
    }
    return count;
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

void importFile(const QString &csvPath, const QString &qviPath, const QString &shownName)
{
    if (!shownName.endsWith(QLatin1String(".qvi")))
        fail(QStringLiteral("%1: a dataset name ends with .qvi").arg(shownName));
    Reader headerReader(csvPath);
    const Layout layout = readHeader(headerReader, csvPath);
    const int samples = walk(csvPath, layout, nullptr); // checks every line first

    auto cannotWrite = [&](QString reason) {
        // The messages of the storage layer name the staged file.
        reason.replace(qviPath, shownName).replace(DataFile::dataFileNameFor(qviPath), DataFile::dataFileNameFor(shownName));
        OutputFile::fail(shownName, reason);
    };
    try {
        Matrix dataset(qviPath, DataFile::Overwrite);
        const quint64 d = quint64(layout.wavelengthColumns.size());
        dataset->setWavelengths(d);
        dataset->setSamples(quint64(samples));
        float *calibration = dataset->calibration();
        if (!calibration)
            cannotWrite(QStringLiteral("the calibration can not be mapped"));
        std::copy(layout.calibration.begin(), layout.calibration.end(), calibration);
        walk(csvPath, layout, [&](int r, const QStringList &fields, const QVector<float> &values) {
            const ScopedMapping row(dataset, 0, quint64(r));
            std::copy(values.begin(), values.end(), row.data());
            for (int m = 0; m < layout.metadataColumns.size(); ++m)
                dataset->metadataValue(r, layout.metadataNames.at(m)) = fields.at(layout.metadataColumns.at(m));
        });
        if (samples == 0) // columns of a file without spectra
            for (const QString &name : layout.metadataNames)
                dataset->metadata().columnIndex(name);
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

Matrix openInput(const QString &path, const QString &importDirectory)
{
    const QFileInfo info(path);
    if (!info.exists())
        fail(QStringLiteral("%1: no such file").arg(path));
    if (path.endsWith(QLatin1String(".qvi"))) {
        try {
            return Matrix(info.absoluteFilePath(), DataFile::ReadOnly);
        } catch (const std::exception &e) {
            fail(QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what())));
        }
    }
    if (!path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        fail(QStringLiteral("%1: an input is a .csv or a .qvi file").arg(path));

    // One imported copy per CSV file, named after its path, size and time, so
    // that an unchanged CSV finds its dataset (and its cached results) again.
    const QByteArray identity = (info.absoluteFilePath() + QLatin1Char('|') + QString::number(info.size())
                                 + QLatin1Char('|') + QString::number(info.lastModified().toMSecsSinceEpoch()))
                                    .toUtf8();
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(16));
    const QString imported = QDir(importDirectory).filePath(QStringLiteral("imported/%1-%2.qvi").arg(info.completeBaseName(), hash));
    if (!QFileInfo::exists(imported)) {
        StagedOutputs staging;
        staging.addInput(path);
        importFile(path, staging.stage(imported), imported);
        staging.commit();
    }
    return Matrix(imported, DataFile::ReadOnly);
}

} // namespace Csv
