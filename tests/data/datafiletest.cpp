// SPDX-License-Identifier: BSD-3-Clause
#include "data/datafile.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// Returns "<missing>" instead of an empty array when the file cannot be opened, so a missing file
// never equals an expected empty one.
QByteArray readFile(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Replaces the whole file; a failed check returns from this helper only, and the calling test
// carries on.
void writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Packs floats in native byte order, the form the data file contents are compared with.
QByteArray floatBytes(std::initializer_list<float> values)
{
    QByteArray bytes(int(values.size() * sizeof(float)), '\0');
    std::memcpy(bytes.data(), values.begin(), size_t(bytes.size()));
    return bytes;
}

// map(0, sample) with no count covers the sample's whole row; releasing it keeps mappedCount from
// staying raised.
void writeRow(DataFile &file, quint64 sample, std::initializer_list<float> values)
{
    float *row = file.map(0, sample);
    std::copy(values.begin(), values.end(), row);
    file.unmap(row);
}

// The message of a std::runtime_error thrown by value, or of one thrown as a
// pointer (which is then deleted, as every catcher must).
template <class F>
QString failureOf(F &&action)
{
    try {
        action();
    } catch (const std::exception &e) {
        return QString::fromStdString(e.what());
    } catch (std::exception *e) {
        std::unique_ptr<std::exception> owned(e);
        return QStringLiteral("pointer: ") + QString::fromStdString(owned->what());
    }
    // An empty string means the action threw nothing.
    return QString();
}

} // namespace

// init() gives each test, and each data row, a fresh temporary directory, so file names are reused
// freely.
class DataFileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void workedExampleRoundTrip();
    void openingFailures_data();
    void openingFailures();
    void damageIsReported_data();
    void damageIsReported();
    void deferredRowsReadWhenAsked_data();
    void deferredRowsReadWhenAsked();
    void lenientModesTakeEmptyDocuments_data();
    void lenientModesTakeEmptyDocuments();
    void fileNames();
    void overwriteTruncatesData();
    void mapOutOfRange_data();
    void mapOutOfRange();
    void mapRunsOnIntoFollowingRows();
    void mapSameRangeTwice();
    void shrinkAndRegrowKeepNumbers();
    void calibrationFollowsWavelengths();
    void hugeCountsFromDamagedMetadata();
    void onlyReadDatasetIsRewritten();
    void emptyNewDatasetLeavesEmptyFiles();
    void readOnlyNeverWrites();
    void metadataWrittenInTwoHalves();
    void rowsBeyondSamplesAreNotWrittenBack();
    void rowsReadAndWrittenBySystemCalls();
    void rowsOutsideTheDatasetAreRefused_data();
    void rowsOutsideTheDatasetAreRefused();
    void copyRowsFrom_data();
    void copyRowsFrom();
    void headerMembersSurvive();
    void changedBytesAreFoundWhereRead_data();
    void changedBytesAreFoundWhereRead();
    void bytesWrittenAreSummed_data();
    void bytesWrittenAreSummed();
    void countsAreBoundToTheRecord_data();
    void countsAreBoundToTheRecord();

private:
    // 1000 wavelengths, value r + c / 1000 at row r and column c (the
    // calibration is row 0): 4000-byte rows, three blocks of 1 MiB for 700
    // samples.
    void writeNumbered(const QString &name, quint64 samples);
    QString path(const QString &name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Replacing the pointer deletes the previous directory with everything in it.
void DataFileTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void DataFileTest::workedExampleRoundTrip()
{
    const QString name = path("example.qvi");
    {
        // Leaving this scope destroys the dataset, after which both files hold what was set.
        DataFile file(name, DataFile::ReadWrite);
        // Wavelengths first; the data file then holds one calibration row of 3 floats plus a row
        // for each sample.
        file.setWavelengths(3);
        file.setSamples(2);
        float *calibration = file.calibration();
        QVERIFY(calibration);
        calibration[0] = 400, calibration[1] = 500, calibration[2] = 600;
        writeRow(file, 0, {1, 2, 3});
        writeRow(file, 1, {4, 5, 6});
        file.metadataValue(0, "name") = "a";
        file.metadataValue(1, "name") = "b";
    }

    // The data file holds the calibration row first, then each sample's row: 9 floats, 36 bytes.
    QCOMPARE(readFile(path("example.qvd")), floatBytes({400, 500, 600, 1, 2, 3, 4, 5, 6}));
    const QByteArray json = readFile(name);
    QVERIFY2(json.contains("\n    \""), "the metadata is written indented");
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    // The top-level members in key order; the per-sample rows are under data and their column
    // names under columns.
    QCOMPARE(object.keys(), (QStringList{"columns", "data", "data_file", "samples", "shape", "wavelengths"}));
    QCOMPARE(object.value("data_file").toObject().value("size").toInt(), 36);
    // Only the fingerprint's length, 16 characters, is fixed here.
    QCOMPARE(object.value("data_file").toObject().value("fingerprint").toString().size(), 16);
    QCOMPARE(object.value("shape").toArray(), (QJsonArray{2, 3}));
    QCOMPARE(object.value("columns").toArray(), QJsonArray{"name"});
    QCOMPARE(object.value("samples").toInt(), 2);
    QCOMPARE(object.value("wavelengths").toInt(), 3);
    QCOMPARE(object.value("data").toArray(),
             (QJsonArray{QJsonObject{{"name", "a"}}, QJsonObject{{"name", "b"}}}));

    DataFile reopened(name, DataFile::ReadOnly);
    QCOMPARE(reopened.samples(), 2u);
    QCOMPARE(reopened.wavelengths(), 3u);
    QCOMPARE(reopened.calibration()[2], 600.0f);
    float *second = reopened.map(0, 1);
    QCOMPARE(second[0], 4.0f);
    QCOMPARE(second[2], 6.0f);
    reopened.unmap(second);
    QCOMPARE(reopened.metadataValue(1, "name").toString(), QStringLiteral("b"));
    // header() holds the top-level members except the per-sample rows.
    QVERIFY(!reopened.header().contains("data"));
    QCOMPARE(reopened.dataFileName(), path("example.qvd"));
    QCOMPARE(reopened.metadataFileName(), name);
}

void DataFileTest::openingFailures_data()
{
    QTest::addColumn<QByteArray>("metadata"); // "<none>": no metadata file
    QTest::addColumn<bool>("withDataFile");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("message");

    const QByteArray valid = R"({"samples": 1, "wavelengths": 2})";
    // Modes are plain integers: 0 read-only, 1 read-write, 2 overwrite, as the row names and the
    // other tests use them; 7 is none of these.
    QTest::newRow("missing, read-only") << QByteArray("<none>") << false << 0
                                        << "File does not exists";
    // Valid metadata and a data file, yet an unknown mode is refused as if the metadata could not
    // be opened.
    QTest::newRow("unknown mode") << valid << true << 7 << "Can not open meta file";
    QTest::newRow("metadata is a directory") << QByteArray("<dir>") << true << 1
                                             << "Can not open meta file";
    QTest::newRow("not JSON, read-only") << QByteArray("{\"samples\": ") << true << 0
                                         << "Document is not valid";
    QTest::newRow("not JSON, read-write") << QByteArray("garbage") << true << 1
                                          << "Document is not valid";
    // An empty document is refused read-only; read-write and overwrite take it, as
    // lenientModesTakeEmptyDocuments shows.
    QTest::newRow("empty, read-only") << QByteArray() << true << 0
                                      << "Document does not contain valid Object";
    QTest::newRow("array, read-only") << QByteArray("[1, 2]") << true << 0
                                      << "Document does not contain valid Object";
    // A non-empty file without counts is refused in every mode, an array too.
    QTest::newRow("array, read-write") << QByteArray("[1]") << true << 1
                                       << "Can not read number of samples and wavelenghts";
    // Valid counts but no .qvd: a read-only opening needs the data file.
    QTest::newRow("no data file, read-only") << valid << false << 0 << "Cannot open data file";
    QTest::newRow("no wavelengths") << QByteArray(R"({"samples": 1})") << true << 1
                                    << "Can not read number of samples and wavelenghts";
    // null, -1, 2.5, a string and true are each refused as a count, as is a missing one.
    QTest::newRow("null samples") << QByteArray(R"({"samples": null, "wavelengths": 2})") << true
                                  << 0 << "Can not read number of samples and wavelenghts";
    QTest::newRow("negative samples") << QByteArray(R"({"samples": -1, "wavelengths": 2})")
                                      << true << 0
                                      << "Can not read number of samples and wavelenghts";
    QTest::newRow("fractional wavelengths") << QByteArray(R"({"samples": 1, "wavelengths": 2.5})")
                                            << true << 0
                                            << "Can not read number of samples and wavelenghts";
    QTest::newRow("samples as text") << QByteArray(R"({"samples": "1", "wavelengths": 2})") << true << 0
                                     << "Can not read number of samples and wavelenghts";
    QTest::newRow("wavelengths as a truth value") << QByteArray(R"({"samples": 1, "wavelengths": true})")
                                                  << true << 0
                                                  << "Can not read number of samples and wavelenghts";
}

void DataFileTest::damageIsReported_data()
{
    QTest::addColumn<QByteArray>("metadata");
    QTest::addColumn<int>("dataFloats");
    QTest::addColumn<QString>("damage"); // a part of the text; empty: none

    // Sizes are in floats; 9 floats are the 36 bytes needed by 2 samples plus the calibration row,
    // at 3 wavelengths.
    QTest::newRow("exact") << QByteArray(R"({"samples": 2, "wavelengths": 3})") << 9 << QString();
    // Surplus bytes only where the metadata recorded its data file so (a
    // dataset whose counts were reduced after it was written).
    QTest::newRow("longer data file, unrecorded") << QByteArray(R"({"samples": 2, "wavelengths": 3})") << 20
                                                  << "need 36 bytes, but its data file";
    // The recorded 80 bytes match the file, and the shape agrees with the counts, so the surplus
    // 44 bytes are accepted.
    QTest::newRow("longer data file, as recorded")
        << QByteArray(R"({"samples": 2, "wavelengths": 3, "shape": [2, 3], "data_file": {"size": 80}})") << 20
        << QString();
    // These counts need (2 + 1) × 2 × 4 = 24 bytes; with no shape recording them, the 80 recorded
    // no longer excuse the surplus.
    QTest::newRow("longer data file, counts edited")
        << QByteArray(R"({"samples": 2, "wavelengths": 2, "data_file": {"size": 80}})") << 20
        << "need 24 bytes, but its data file";
    // The file has the 36 bytes the counts need, but not the 40 recorded.
    QTest::newRow("data file of another size")
        << QByteArray(R"({"samples": 2, "wavelengths": 3, "shape": [2, 3], "data_file": {"size": 40}})") << 9
        << "has 36 bytes, but it was written with 40";
    QTest::newRow("a damaged record")
        << QByteArray(R"({"samples": 2, "wavelengths": 3, "data_file": {"size": -5}})") << 9
        << "its record of its data file (\"data_file\") is damaged";
    // The size matches, but the fingerprint does not.
    QTest::newRow("another data file")
        << QByteArray(R"({"samples": 2, "wavelengths": 3, "data_file": {"size": 36, "fingerprint": "0123456789abcdef"}})")
        << 9 << "is not the one it was written with";
    // Three metadata rows against two samples is damage; as many rows as samples is not, whatever
    // members they hold.
    QTest::newRow("fewer samples than rows")
        << QByteArray(R"({"samples": 2, "wavelengths": 3, "data": [{}, {}, {}]})") << 9
        << "its metadata lists 3 spectra, but its counts say 2";
    QTest::newRow("as many rows as samples")
        << QByteArray(R"({"samples": 2, "wavelengths": 3, "data": [{"a": 1}, {}]})") << 9 << QString();
    // 8 bytes cannot hold even the calibration row.
    QTest::newRow("shorter than one row") << QByteArray(R"({"samples": 2, "wavelengths": 3})") << 2
                                          << "need 36 bytes, but its data file";
    // The figure is (2^63 + 1) × 3 × 4, wider than 64 bits, so the size needed is reported without
    // wrapping.
    QTest::newRow("huge samples") << QByteArray(R"({"samples": 9223372036854775807, "wavelengths": 3})") << 9
                                  << "need 110680464442257309708 bytes";
    // shape [2, 4] records the counts the pair was written with; the 12 floats are (2 + 1) × 4,
    // the size for that shape, yet the counts say 3 wavelengths.
    QTest::newRow("written with another width")
        << QByteArray(R"({"samples": 2, "wavelengths": 3, "shape": [2, 4]})") << 12
        << "differ from those it was written with (2 and 4)";
    QTest::newRow("shape agrees") << QByteArray(R"({"samples": 2, "wavelengths": 3, "shape": [2, 3]})") << 9
                                  << QString();
}

void DataFileTest::damageIsReported()
{
    QFETCH(QByteArray, metadata);
    QFETCH(int, dataFloats);
    QFETCH(QString, damage);
    writeFile(path("d.qvi"), metadata);
    writeFile(path("d.qvd"), QByteArray(dataFloats * 4, '\0'));
    // damage() reports problems without throwing; an empty string means the pair is consistent.
    const DataFile file(path("d.qvi"), DataFile::ReadOnly);
    if (damage.isEmpty())
        QCOMPARE(file.damage(), QString());
    else
        QVERIFY2(file.damage().contains(damage), qPrintable(file.damage()));
}

void DataFileTest::deferredRowsReadWhenAsked_data()
{
    QTest::addColumn<int>("rows");       // in the document, beside 20000 samples
    QTest::addColumn<QByteArray>("bad"); // a value of row 12345 as text; empty: a good one
    QTest::addColumn<QString>("opening"); // a part of what the opening throws; empty: it opens
    QTest::addColumn<QString>("damage");  // a part of damage(); empty: none
    QTest::addColumn<QString>("failure"); // a part of what metadata() throws; empty: nothing

    QTest::newRow("as written") << 20000 << QByteArray() << QString() << QString() << QString();
    // Every row is JSON when the opening is done, as without deferring.
    QTest::newRow("a row that is not JSON") << 20000 << QByteArray("12x") << "Document is not valid" << QString()
                                            << QString();
    // JSON, but deeper than a dataset's metadata may nest: found when read.
    QTest::newRow("a row nested too deep") << 20000 << QByteArray(600, '[') + QByteArray(600, ']') << QString()
                                           << QString() << "do not read";
    QTest::newRow("more rows than samples") << 20001 << QByteArray() << QString()
                                            << "its metadata lists 20001 spectra" << QString();
}

// A document of a megabyte and more opened with DeferRows: its header and row
// count at once, its rows when first asked for, from the file as opened.
void DataFileTest::deferredRowsReadWhenAsked()
{
    QFETCH(int, rows);
    QFETCH(QByteArray, bad);
    QFETCH(QString, opening);
    QFETCH(QString, damage);
    QFETCH(QString, failure);
    // Two columns, name and value, plus a header member note that must survive the deferral.
    QByteArray text = R"({"samples": 20000, "wavelengths": 1, "note": "kept", "columns": ["name", "value"], "data": [)";
    for (int r = 0; r < rows; ++r) {
        // Each row is about 70 bytes, so 20000 rows pass the megabyte; only row 12345 can carry
        // the bad value.
        text += (r ? ",\n" : "\n") + QByteArray(R"({"name": "a spectrum of the deferred rows, number )") + QByteArray::number(r)
                + R"(", "value": )" + (r == 12345 && !bad.isEmpty() ? bad : QByteArray::number(r * 0.5)) + "}";
    }
    text += "]}";
    // Guards the test's premise that the document exceeds 1 MiB.
    QVERIFY(text.size() > (1 << 20));
    writeFile(path("d.qvi"), text);
    // 20000 samples of one wavelength plus the calibration row: 20001 floats.
    writeFile(path("d.qvd"), QByteArray(20001 * 4, '\0'));
    std::unique_ptr<DataFile> opened;
    const QString refused =
        failureOf([&] { opened = std::make_unique<DataFile>(path("d.qvi"), DataFile::ReadOnly | DataFile::DeferRows); });
    if (!opening.isEmpty()) {
        QVERIFY2(refused.contains(opening), qPrintable(refused));
        return;
    }
    QCOMPARE(refused, QString());
    DataFile &file = *opened;
    // Replaced after the opening, as datasets are rewritten: the rows come
    // from the file as opened.
    writeFile(path("new.qvi"), "{}");
    // rename replaces the directory entry while the dataset still holds what it opened; rows read
    // later must not come from the {} put in its place.
    QVERIFY(::rename(QFile::encodeName(path("new.qvi")).constData(), QFile::encodeName(path("d.qvi")).constData()) == 0);
    QCOMPARE(file.samples(), quint64(20000));
    QCOMPARE(file.header().value("note").toString(), QStringLiteral("kept"));
    if (damage.isEmpty())
        QCOMPARE(file.damage(), QString());
    else
        QVERIFY2(file.damage().contains(damage), qPrintable(file.damage()));
    // The first metadata() call reads the deferred rows, so a row nested too deep fails here, with
    // the file's path in the message.
    const QString thrown = failureOf([&] { file.metadata(); });
    if (failure.isEmpty()) {
        QCOMPARE(thrown, QString());
        QCOMPARE(file.metadata().rowCount(), rows);
        QCOMPARE(file.metadata().columnCount(), 2);
        QCOMPARE(file.metadataValue(4321, "name").toString(), QStringLiteral("a spectrum of the deferred rows, number 4321"));
        // Row 12345 holds 12345 × 0.5 = 6172.5.
        QCOMPARE(file.metadataValue(12345, "value").toDouble(), 6172.5);
    } else {
        QVERIFY2(thrown.contains(failure) && thrown.contains(path("d.qvi")), qPrintable(thrown));
    }
}

void DataFileTest::openingFailures()
{
    QFETCH(QByteArray, metadata);
    QFETCH(bool, withDataFile);
    QFETCH(int, mode);
    QFETCH(QString, message);

    // A nested path, so the test also shows that the directories get made.
    const QString name = path("sub/dir/set.qvi");
    // The directories are made in advance only when a file goes in them; in the missing case they
    // must come from the DataFile itself.
    if (metadata != "<none>" || withDataFile)
        QVERIFY(QDir().mkpath(path("sub/dir")));
    if (metadata == "<dir>")
        QVERIFY(QDir().mkpath(name));
    else if (metadata != "<none>")
        writeFile(name, metadata);
    if (withDataFile)
        writeFile(path("sub/dir/set.qvd"), floatBytes({0, 0, 0, 0}));

    // The message is compared exactly, so opening failures are thrown by value; a thrown pointer
    // would gain the "pointer: " prefix.
    QCOMPARE(failureOf([&] { DataFile file(name, mode); }), message);
    // The directory path is made before anything is opened.
    QVERIFY(QFileInfo(path("sub/dir")).isDir());
}

void DataFileTest::lenientModesTakeEmptyDocuments_data()
{
    QTest::addColumn<QByteArray>("metadata");
    QTest::addColumn<int>("mode");

    // Read-write and overwrite take an empty metadata file as a new dataset: zero counts, no
    // header, and a data file created beside it.
    QTest::newRow("empty, read-write") << QByteArray() << 1;
    QTest::newRow("empty, overwrite") << QByteArray() << 2;
}

void DataFileTest::lenientModesTakeEmptyDocuments()
{
    QFETCH(QByteArray, metadata);
    QFETCH(int, mode);

    writeFile(path("x.qvi"), metadata);
    DataFile file(path("x.qvi"), mode);
    QCOMPARE(file.samples(), 0u);
    QCOMPARE(file.wavelengths(), 0u);
    QVERIFY(file.header().isEmpty());
    QVERIFY(QFileInfo::exists(path("x.qvd")));
}

void DataFileTest::fileNames()
{
    // Backslashes in the name act as separators, so this names a/b/set in the temporary directory.
    const QString backslashed = QDir::toNativeSeparators(path("a/b/set")).replace('/', '\\');
    {
        DataFile file(backslashed, DataFile::ReadWrite);
        QCOMPARE(file.metadataFileName(), path("a/b/set.qvi"));
        QCOMPARE(file.dataFileName(), path("a/b/set.qvd"));
        // Setting a count makes the saved document non-empty, which the read-only opening below
        // needs.
        file.setWavelengths(1);
    }
    DataFile same(path("a/b/set.qvi"), DataFile::ReadOnly);
    QCOMPARE(same.wavelengths(), 1u);

    // Only ".qvi" itself counts as the extension.
    DataFile upper(path("c/set.QVI"), DataFile::ReadWrite);
    // The extension is matched by case, so .QVI stays part of the base name.
    QCOMPARE(upper.metadataFileName(), path("c/set.QVI.qvi"));
    QCOMPARE(upper.dataFileName(), path("c/set.QVI.qvd"));
}

void DataFileTest::overwriteTruncatesData()
{
    {
        DataFile file(path("o.qvi"), DataFile::ReadWrite);
        file.setWavelengths(2);
        file.setSamples(3);
        file.header()["kept"] = "yes";
    }
    // Overwrite empties the data file while the metadata is still read.
    DataFile file(path("o.qvi"), DataFile::Overwrite);
    QCOMPARE(QFileInfo(path("o.qvd")).size(), 0);
    // The metadata is still read: the counts no longer match the data file.
    QCOMPARE(file.samples(), 3u);
    QCOMPARE(file.header().value("kept").toString(), QStringLiteral("yes"));
}

void DataFileTest::mapOutOfRange_data()
{
    QTest::addColumn<quint64>("first");
    QTest::addColumn<quint64>("sample");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QString>("upTo"); // empty: the mapping succeeds

    // AllWavelengths as the count maps one whole row, 3 floats here, wherever it starts.
    const quint64 row = DataFile::AllWavelengths;
    QTest::newRow("last sample") << quint64(0) << quint64(1) << row << QString();
    QTest::newRow("whole block") << quint64(0) << quint64(0) << quint64(6) << QString();
    // The file holds 9 floats: the calibration row, then two sample rows. A request ends at
    // (sample + 1) × 3 + first + count, so sample 2 ends at 3 × 3 + 3 = 12.
    QTest::newRow("past the last sample") << quint64(0) << quint64(2) << row << "12";
    // (1 + 1) × 3 + 1 + 3 = 10: from column 1, AllWavelengths still counts 3 floats.
    QTest::newRow("last sample from column 1") << quint64(1) << quint64(1) << row << "10";
    QTest::newRow("block one too long") << quint64(0) << quint64(0) << quint64(7) << "10";
    // 3 + 1 + (2^64 − 2) = 2^64 + 2; the end is computed without wrapping, so an overflow cannot
    // pass the check.
    QTest::newRow("count wraps around") << quint64(1) << quint64(0) << ~quint64(1)
                                        << "18446744073709551618";
    // (2^62 + 1) × 3 + 3 = 3 × 2^62 + 6.
    QTest::newRow("huge sample") << quint64(0) << (quint64(1) << 62) << row
                                 << "13835058055282163718";
}

void DataFileTest::mapOutOfRange()
{
    QFETCH(quint64, first);
    QFETCH(quint64, sample);
    QFETCH(quint64, count);
    QFETCH(QString, upTo);

    DataFile file(path("m.qvi"), DataFile::ReadWrite);
    file.setWavelengths(3);
    file.setSamples(2);
    // (2 + 1) rows × 3 floats × 4 bytes.
    QCOMPARE(QFileInfo(path("m.qvd")).size(), 36);

    float *mapped = nullptr;
    const QString failure = failureOf([&] { mapped = file.map(first, sample, count); });
    if (upTo.isEmpty()) {
        QCOMPARE(failure, QString());
        QVERIFY(mapped);
        file.unmap(mapped);
    } else {
        QCOMPARE(failure, "Trying to map outside the matrix. There are only 9 numbers, but "
                          "requested for up to " + upTo + " numbers.");
        // A refused mapping leaves nothing counted as handed out.
        QCOMPARE(file.mappedCount(), 0);
    }
}

void DataFileTest::mapRunsOnIntoFollowingRows()
{
    DataFile file(path("r.qvi"), DataFile::ReadWrite);
    file.setWavelengths(2);
    file.setSamples(3);
    writeRow(file, 0, {1, 2});
    writeRow(file, 1, {3, 4});
    writeRow(file, 2, {5, 6});
    // A count longer than a row runs on into the following rows: 6 floats from sample 0 cover all
    // three samples.
    float *block = file.map(0, 0, 6);
    QCOMPARE(QVector<float>(block, block + 6), (QVector<float>{1, 2, 3, 4, 5, 6}));
    // From column 1 of sample 1, 3 floats take the rest of sample 1 and the start of sample 2;
    // both overlapping mappings stay readable.
    float *tail = file.map(1, 1, 3);
    QCOMPARE(QVector<float>(tail, tail + 3), (QVector<float>{4, 5, 6}));
    file.unmap(block);
    file.unmap(tail);
}

void DataFileTest::mapSameRangeTwice()
{
    DataFile file(path("t.qvi"), DataFile::ReadWrite);
    file.setWavelengths(4);
    file.setSamples(2);
    writeRow(file, 1, {1, 2, 3, 4});

    // Mapping the same range again returns the same pointer and counts a second hand-out; each
    // unmap releases one.
    float *first = file.map(0, 1);
    float *second = file.map(0, 1);
    QCOMPARE(first, second);
    QCOMPARE(file.mappedCount(), 2);
    file.unmap(first);
    QCOMPARE(file.mappedCount(), 1);
    QCOMPARE(second[3], 4.0f); // still mapped for the second hand-out
    file.unmap(second);
    QCOMPARE(file.mappedCount(), 0);
    file.unmap(second); // released already: ignored
    float stranger = 0;
    file.unmap(&stranger);
    QCOMPARE(file.mappedCount(), 0);
}

void DataFileTest::shrinkAndRegrowKeepNumbers()
{
    {
        DataFile file(path("s.qvi"), DataFile::ReadWrite);
        file.setWavelengths(2);
        file.setSamples(5);
        for (quint64 s = 0; s < 5; ++s)
            writeRow(file, s, {float(s), float(10 * s)});
        // The count drops, but the data file keeps its size for 5 samples, 48 bytes, so the rows
        // past sample 0 keep their numbers.
        file.setSamples(1);
        QCOMPARE(QFileInfo(path("s.qvd")).size(), 6 * 2 * 4);
        // save writes the reduced count, though the data file is larger.
        file.save();
        QCOMPARE(QJsonDocument::fromJson(readFile(path("s.qvi"))).object().value("samples").toInt(), 1);

        // Growing back within the existing file finds the old row: sample 4 still holds 10 × 4.
        file.setSamples(5);
        float *last = file.map(0, 4);
        QCOMPARE(last[1], 40.0f);
        file.unmap(last);
        // Newly grown storage reads as zero.
        file.setSamples(6);
        float *grown = file.map(0, 5);
        QCOMPARE(grown[0], 0.0f);
        QCOMPARE(grown[1], 0.0f);
        file.unmap(grown);
    }
    // The file only grew: 6 samples plus the calibration row, of 2 floats each, make 56 bytes.
    QCOMPARE(QFileInfo(path("s.qvd")).size(), 7 * 2 * 4);
}

void DataFileTest::calibrationFollowsWavelengths()
{
    DataFile file(path("c.qvi"), DataFile::ReadWrite);
    QCOMPARE(file.calibration(), nullptr); // no wavelengths, no row
    file.setWavelengths(3);
    float *calibration = file.calibration();
    QVERIFY(calibration);
    QCOMPARE(file.calibration(), calibration); // cached
    calibration[2] = 7;
    // The row is fetched again after the resize, and its earlier values carry over.
    file.setWavelengths(5);
    calibration = file.calibration();
    QCOMPARE(calibration[2], 7.0f);
    calibration[4] = 9;
    // With no samples the file is just the calibration row: 5 floats, 20 bytes.
    QCOMPARE(QFileInfo(path("c.qvd")).size(), 5 * 4);
    QCOMPARE(file.mappedCount(), 0); // the calibration is not a hand-out

    // A read-only file shorter than one row has no calibration.
    writeFile(path("short.qvi"), R"({"samples": 0, "wavelengths": 10})");
    // Ten wavelengths need 40 bytes for the calibration row; the file has 8.
    writeFile(path("short.qvd"), floatBytes({1, 2}));
    DataFile shortFile(path("short.qvi"), DataFile::ReadOnly);
    QCOMPARE(shortFile.calibration(), nullptr);
}

void DataFileTest::hugeCountsFromDamagedMetadata()
{
    // Counts in exponent form are still read as whole numbers, 10^18 each, against a data file of
    // 3 floats.
    writeFile(path("h.qvi"), R"({"samples": 1e18, "wavelengths": 1e18})");
    writeFile(path("h.qvd"), floatBytes({1, 2, 3}));
    DataFile file(path("h.qvi"), DataFile::ReadWrite);
    QCOMPARE(file.samples(), quint64(1000000000000000000ull));

    // The first sample's row ends at 10^18 + 10^18 floats, and the request is refused instead of
    // mapping past the file.
    QVERIFY(failureOf([&] { file.map(0, 0); })
                .startsWith("Trying to map outside the matrix. There are only 3 numbers, but "
                            "requested for up to 2000000000000000000 numbers."));
    // Resizes this large throw a pointer to an exception, hence the prefix; setting the same
    // sample count still tries the resize.
    QCOMPARE(failureOf([&] { file.setSamples(file.samples()); }),
             QStringLiteral("pointer: File can not be resized"));
    QCOMPARE(failureOf([&] { file.setWavelengths(~quint64(0)); }),
             QStringLiteral("pointer: File can not be resized"));
    // A failed resize leaves the dimensions as they were.
    QCOMPARE(file.wavelengths(), quint64(1000000000000000000ull));
    // The data file keeps its 12 bytes through the failures.
    QCOMPARE(QFileInfo(path("h.qvd")).size(), 12);

    DataFile readOnly(path("h.qvi"), DataFile::ReadOnly);
    // A read-only dataset refuses any resize with the same thrown pointer.
    QCOMPARE(failureOf([&] { readOnly.setSamples(2); }),
             QStringLiteral("pointer: File can not be resized"));
}

void DataFileTest::onlyReadDatasetIsRewritten()
{
    // Compact JSON, as another program might have written it.
    const QByteArray compact = R"({"data":[{}],"samples":1,"wavelengths":1})";
    writeFile(path("only.qvi"), compact);
    writeFile(path("only.qvd"), floatBytes({1, 2}));
    { DataFile file(path("only.qvi"), DataFile::ReadOnly); }
    // Opening read-only leaves the compact text byte for byte.
    QCOMPARE(readFile(path("only.qvi")), compact);

    {
        // Closing a read-write opening with no changes still rewrites this document, because it
        // lacks members the writer adds.
        DataFile file(path("only.qvi"), DataFile::ReadWrite);
        QCOMPARE(file.samples(), 1u);
    }
    const QByteArray rewritten = readFile(path("only.qvi"));
    QVERIFY(rewritten != compact);
    QJsonObject expected = QJsonDocument::fromJson(compact).object();
    // The rewrite adds columns (empty, as the row has no members), a shape from the counts and a
    // data_file record whose size is (1 + 1) × 1 × 4 = 8 bytes; the record's other members are
    // taken as written.
    expected.insert("columns", QJsonArray());
    expected.insert("shape", QJsonArray{1, 1});
    const QJsonObject record = QJsonDocument::fromJson(rewritten).object().value("data_file").toObject();
    QCOMPARE(record.value("size").toInt(), 8);
    expected.insert("data_file", record);
    QCOMPARE(QJsonDocument::fromJson(rewritten).object(), expected);

    // Zero counts and no rows match the image taken at opening: not rewritten.
    const QByteArray zero = R"({"samples":0,"wavelengths":0})";
    writeFile(path("zero.qvi"), zero);
    { DataFile file(path("zero.qvi"), DataFile::ReadWrite); }
    QCOMPARE(readFile(path("zero.qvi")), zero);
}

void DataFileTest::emptyNewDatasetLeavesEmptyFiles()
{
    { DataFile file(path("new.qvi"), DataFile::ReadWrite); }
    // Both files exist, since a missing one would read as "<missing>", and both are empty.
    QCOMPARE(readFile(path("new.qvi")), QByteArray());
    QCOMPARE(readFile(path("new.qvd")), QByteArray());
}

void DataFileTest::readOnlyNeverWrites()
{
    const QByteArray json = R"({"samples":1,"wavelengths":1,"data":[{"k":1}]})";
    writeFile(path("ro.qvi"), json);
    writeFile(path("ro.qvd"), floatBytes({1, 2}));
    {
        DataFile file(path("ro.qvi"), DataFile::ReadOnly);
        // Changes to cells and header, and even a forced save(true), are not written in read-only
        // mode.
        file.metadataValue(0, "k") = 2;
        file.header()["new"] = 1;
        file.save(true);
    }
    QCOMPARE(readFile(path("ro.qvi")), json);
}

void DataFileTest::metadataWrittenInTwoHalves()
{
    auto member = [this] { return QJsonDocument::fromJson(readFile(path("two.qvi"))).object().value("k").toInt(); };
    DataFile file(path("two.qvi"), DataFile::ReadWrite);
    file.setWavelengths(2);
    file.setSamples(1);
    writeRow(file, 0, {3, 4});
    // With a row written and saved, the document holds k = 1.
    file.header()["k"] = 1;
    file.save();
    QCOMPARE(member(), 1);

    // Written but not committed: the old document stays, and nothing is left
    // beside it once the pending one is dropped.
    file.header()["k"] = 2;
    std::unique_ptr<DataFile::PendingMetadata> pending = file.writeMetadata();
    QVERIFY(pending);
    QCOMPARE(member(), 1);
    pending.reset();
    QCOMPARE(member(), 1);
    // Hidden files are listed too; only the pair may remain.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"two.qvd", "two.qvi"}));

    // The data synced in between (the wait holds no lock), then committed.
    pending = file.writeMetadata();
    file.sync();
    // commitMetadata takes ownership of the pending handle and puts its document in place.
    file.commitMetadata(std::move(pending));
    QCOMPARE(member(), 2);
    // The dataset knows its document is current: an unchanged save() does not
    // write it again (the file changed behind its back shows it).
    writeFile(path("two.qvi"), "{}");
    file.save();
    QCOMPARE(readFile(path("two.qvi")), QByteArray("{}"));
    // save(true) writes even with nothing changed, restoring k = 2 over the {}.
    file.save(true);
    QCOMPARE(member(), 2);

    writeFile(path("ro.qvi"), R"({"samples":1,"wavelengths":1,"data":[{}]})");
    writeFile(path("ro.qvd"), floatBytes({1, 2}));
    DataFile readOnly(path("ro.qvi"), DataFile::ReadOnly);
    // A read-only dataset has nothing to write: writeMetadata returns null, and committing null is
    // accepted.
    QVERIFY(!readOnly.writeMetadata());
    readOnly.commitMetadata(nullptr);
}

void DataFileTest::rowsReadAndWrittenBySystemCalls()
{
    {
        DataFile file(path("s.qvi"), DataFile::ReadWrite);
        file.setWavelengths(2);
        file.setSamples(3);
        writeRow(file, 0, {1, 2});
        // A mapping and the system calls see each other's writes.
        const float rows[] = {3, 4, 5, 6};
        // writeRows takes a first sample and a count: samples 1 and 2 here, from 4 floats.
        file.writeRows(1, 2, rows);
        float *mapped = file.map(0, 0, 6);
        QCOMPARE(QVector<float>(mapped, mapped + 6), (QVector<float>{1, 2, 3, 4, 5, 6}));
        file.unmap(mapped);
        float read[4] = {};
        // readRows mirrors it: samples 0 and 1 into 4 floats.
        file.readRows(0, 2, read);
        QCOMPARE(QVector<float>(read, read + 4), (QVector<float>{1, 2, 3, 4}));
        file.save();
    }
    // The write is recorded: the pair reopens undamaged, with the numbers.
    DataFile again(path("s.qvi"), DataFile::ReadOnly);
    QCOMPARE(again.damage(), QString());
    float read[2] = {};
    again.readRows(2, 1, read);
    QCOMPARE(QVector<float>(read, read + 2), (QVector<float>{5, 6}));
}

void DataFileTest::rowsOutsideTheDatasetAreRefused_data()
{
    QTest::addColumn<bool>("writing");
    QTest::addColumn<quint64>("first");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QString>("message"); // a part of it

    // The dataset has 2 samples of 2 floats. The message counts the calibration as row 1, so
    // samples 1 and 2 are rows 2 and 3, and no sample 2 exists.
    QTest::newRow("read past the end") << false << quint64(1) << quint64(2) << "too few for rows 2 to 3";
    QTest::newRow("read a huge row") << false << (quint64(1) << 62) << quint64(1) << "too few for rows";
    // Writing sample 2 of 2 is refused instead of growing the file.
    QTest::newRow("write past the samples") << true << quint64(2) << quint64(1) << "Rows 3 to 3 can not be written";
    // 1 + (2^64 − 1) wraps to 0 in 64 bits; the refusal shows the range is checked without that
    // wrap.
    QTest::newRow("write a count that wraps") << true << quint64(1) << ~quint64(0) << "can not be written";
}

void DataFileTest::rowsOutsideTheDatasetAreRefused()
{
    QFETCH(bool, writing);
    QFETCH(quint64, first);
    QFETCH(quint64, count);
    QFETCH(QString, message);

    DataFile file(path("o.qvi"), DataFile::ReadWrite);
    file.setWavelengths(2);
    file.setSamples(2);
    float buffer[4] = {};
    const QString failure = failureOf([&] {
        if (writing)
            file.writeRows(first, count, buffer);
        else
            file.readRows(first, count, buffer);
    });
    QVERIFY2(failure.contains(message), qPrintable(failure));
    // The message names the data file.
    QVERIFY2(failure.contains(path("o.qvd")), qPrintable(failure));
    // Still (2 + 1) × 2 × 4 bytes: no refused call grows the file.
    QCOMPARE(QFileInfo(path("o.qvd")).size(), 24);
}

void DataFileTest::copyRowsFrom_data()
{
    QTest::addColumn<quint64>("targetWavelengths");
    QTest::addColumn<quint64>("targetSamples");
    QTest::addColumn<quint64>("first");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QByteArray>("expected"); // empty: refused, nothing written

    // The calibration row is not copied, so each expected file starts with two zero floats.
    const QByteArray zero = floatBytes({0, 0});
    // Rows land at the same sample positions in the target: all three give the source's 1 to 6
    // after the zero calibration.
    QTest::newRow("all rows") << quint64(2) << quint64(3) << quint64(0) << quint64(3)
                              << zero + floatBytes({1, 2, 3, 4, 5, 6});
    QTest::newRow("the middle row") << quint64(2) << quint64(3) << quint64(1) << quint64(1)
                                    << zero + zero + floatBytes({3, 4}) + zero;
    // Samples 1 and 2 need 3 samples in the target; it has 2.
    QTest::newRow("more rows than the target has") << quint64(2) << quint64(2) << quint64(1) << quint64(2)
                                                   << QByteArray();
    // Samples 2 to 4 are past the source's 3 samples.
    QTest::newRow("more rows than the source has") << quint64(2) << quint64(5) << quint64(2) << quint64(3)
                                                   << QByteArray();
    // Rows must have the same width in both datasets.
    QTest::newRow("other wavelengths") << quint64(3) << quint64(2) << quint64(0) << quint64(1) << QByteArray();
    QTest::newRow("a count that wraps") << quint64(2) << quint64(3) << quint64(1) << ~quint64(0) << QByteArray();
}

void DataFileTest::copyRowsFrom()
{
    QFETCH(quint64, targetWavelengths);
    QFETCH(quint64, targetSamples);
    QFETCH(quint64, first);
    QFETCH(quint64, count);
    QFETCH(QByteArray, expected);

    DataFile source(path("from.qvi"), DataFile::ReadWrite);
    source.setWavelengths(2);
    source.setSamples(3);
    // The source calibration is 10 and 20, so a copied calibration would show.
    std::copy_n(std::initializer_list<float>{10, 20}.begin(), 2, source.calibration());
    writeRow(source, 0, {1, 2});
    writeRow(source, 1, {3, 4});
    writeRow(source, 2, {5, 6});
    {
        DataFile target(path("to.qvi"), DataFile::ReadWrite);
        target.setWavelengths(targetWavelengths);
        target.setSamples(targetSamples);
        // copyRowsFrom returns whether it copied, true exactly for the rows with expected bytes.
        QCOMPARE(target.copyRowsFrom(source, first, count), !expected.isEmpty());
        target.save();
    }
    const QByteArray written = readFile(path("to.qvd"));
    // A refused copy leaves the target all zeros at its full size, (samples + 1) × wavelengths × 4
    // bytes.
    if (expected.isEmpty())
        QCOMPARE(written, QByteArray(int((targetSamples + 1) * targetWavelengths * 4), '\0'));
    else
        QCOMPARE(written, expected);
    // The copy is recorded: the pair reopens undamaged.
    DataFile reopened(path("to.qvi"), DataFile::ReadOnly);
    QCOMPARE(reopened.damage(), QString());
}

void DataFileTest::rowsBeyondSamplesAreNotWrittenBack()
{
    // Three metadata rows against one sample.
    writeFile(path("b.qvi"), R"({"samples":1,"wavelengths":1,"data":[{"k":1},{"k":2},{"j":3}]})");
    writeFile(path("b.qvd"), floatBytes({1, 2}));
    {
        DataFile file(path("b.qvi"), DataFile::ReadWrite);
        // All three rows can be read while the dataset is open, including those past the sample
        // count.
        QCOMPARE(file.metadata().rowCount(), 3);
        QCOMPARE(file.metadataValue(2, "j").toInt(), 3);
    }
    const QJsonArray rows =
        QJsonDocument::fromJson(readFile(path("b.qvi"))).object().value("data").toArray();
    // One row, with a member for every column; cells never set are null.
    QCOMPARE(rows, (QJsonArray{QJsonObject{{"j", QJsonValue::Null}, {"k", 1}}}));
}

void DataFileTest::headerMembersSurvive()
{
    writeFile(path("hd.qvi"),
              R"({"samples":0,"wavelengths":2,"cached":{"op":"x","sources":[]},"title":"t"})");
    {
        DataFile file(path("hd.qvi"), DataFile::ReadWrite);
        QCOMPARE(file.headerValue("title").toString(), QStringLiteral("t"));
        // headerValue on an absent member returns an invalid value but adds the member, as the
        // check after it shows.
        QVERIFY(!file.headerValue("absent").isValid());
        QVERIFY(file.header().contains("absent"));
        file.setSamples(1);
    }
    const QJsonObject object = QJsonDocument::fromJson(readFile(path("hd.qvi"))).object();
    // Unknown members, nested ones too, are written back unchanged.
    QCOMPARE(object.value("cached").toObject().value("op").toString(), QStringLiteral("x"));
    QCOMPARE(object.value("title").toString(), QStringLiteral("t"));
    QCOMPARE(object.value("samples").toInt(), 1);
    // The member added by headerValue is written as null.
    QVERIFY(object.value("absent").isNull());
}

void DataFileTest::writeNumbered(const QString &name, quint64 samples)
{
    // Overwrite empties any existing data file before the rows are laid out.
    DataFile file(name, DataFile::Overwrite);
    file.setWavelengths(1000);
    file.setSamples(samples);
    // One buffer holds the calibration row and the sample rows, file row r starting at index r ×
    // 1000.
    std::vector<float> rows((samples + 1) * 1000);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = float(i / 1000) + float(i % 1000) / 1000.0f;
    std::copy_n(rows.begin(), 1000, file.calibration());
    // Samples are written from the buffer's second row, since the calibration is copied
    // separately.
    file.writeRows(0, samples, rows.data() + 1000);
}

void DataFileTest::changedBytesAreFoundWhereRead_data()
{
    QTest::addColumn<qint64>("offset"); // of the byte changed
    QTest::addColumn<QString>("reading");
    QTest::addColumn<quint64>("sample");
    QTest::addColumn<QString>("message"); // empty: read as written

    // 700 samples of 1000 floats make 701 × 4000 = 2804000 bytes in blocks of 1048576: two full
    // blocks and a third ending at byte 2803999.
    const QString middle = "its block 2 of 3 (bytes 1048576 to 2097151)";
    // Byte 1500002 lies in file row 1500002 / 4000 = 375, which is sample 374, in the second
    // block.
    QTest::newRow("its row mapped") << qint64(1500002) << "map" << quint64(374) << middle;
    QTest::newRow("its row read") << qint64(1500002) << "rows" << quint64(374) << middle;
    QTest::newRow("every row read") << qint64(1500002) << "all rows" << quint64(0) << middle;
    QTest::newRow("its row mapped for writing") << qint64(1500002) << "map for writing" << quint64(374) << middle;
    QTest::newRow("its rows copied by the system") << qint64(1500002) << "copy" << quint64(0) << middle;
    // The file's last byte, in sample 699, the last row, in the third block.
    QTest::newRow("the last float") << qint64(2803999) << "rows" << quint64(699)
                                    << "its block 3 of 3 (bytes 2097152 to 2803999)";
    // Byte 8 lies in the third float of the calibration row, in the first block.
    QTest::newRow("a wavelength") << qint64(8) << "calibration" << quint64(0)
                                  << "its block 1 of 3 (bytes 0 to 1048575)";
    // Blocks are compared when first read, not before.
    QTest::newRow("a row in another block") << qint64(1500002) << "map" << quint64(10) << QString();
}

void DataFileTest::changedBytesAreFoundWhereRead()
{
    QFETCH(qint64, offset);
    QFETCH(QString, reading);
    QFETCH(quint64, sample);
    QFETCH(QString, message);
    writeNumbered(path("n.qvi"), 700);
    {
        QFile data(path("n.qvd"));
        QVERIFY(data.open(QIODevice::ReadWrite));
        QVERIFY(data.seek(offset));
        // One byte is changed in place, with the metadata untouched, so only the block sums can
        // reveal it.
        QVERIFY(data.putChar('\x7f'));
    }
    // Mapping for writing needs read-write; every other way of reading opens read-only.
    DataFile file(path("n.qvi"), reading == "map for writing" ? DataFile::ReadWrite : DataFile::ReadOnly);
    std::vector<float> rows(700 * 1000);
    const QString failure = failureOf([&] {
        if (reading == "map" || reading == "map for writing") {
            float *row = file.map(0, sample);
            // Sample s is file row s + 1, so its last value is s + 1 + 0.999; for a changed row
            // the map throws before this.
            QCOMPARE(row[999], float(sample + 1) + 0.999f);
            file.unmap(row);
        } else if (reading == "rows") {
            file.readRows(sample, 1, rows.data());
        } else if (reading == "all rows") {
            file.readRows(0, 700, rows.data());
        } else if (reading == "calibration") {
            // Fetching the calibration reads the first block.
            file.calibration();
        } else {
            DataFile copy(path("copy.qvi"), DataFile::Overwrite);
            copy.setWavelengths(1000);
            copy.setSamples(700);
            // Copying reads every source row, so the second block too.
            copy.copyRowsFrom(file, 0, 700);
        }
    });
    if (message.isEmpty()) {
        QCOMPARE(failure, QString());
    } else {
        QVERIFY2(failure.contains(path("n.qvd")) && failure.contains(message), qPrintable(failure));
        // A failed read leaves nothing handed out.
        QCOMPARE(file.mappedCount(), 0);
    }
}

void DataFileTest::bytesWrittenAreSummed_data()
{
    QTest::addColumn<QString>("writing");
    QTest::addColumn<bool>("saved"); // between taking the pointers and writing
    QTest::newRow("the calibration") << "calibration" << false;
    QTest::newRow("the calibration, after a save") << "calibration" << true;
    QTest::newRow("through a mapping") << "mapping" << false;
    QTest::newRow("through a mapping taken before a save") << "mapping" << true;
    QTest::newRow("rows written") << "rows" << true;
    QTest::newRow("a row added") << "grown" << true;
    QTest::newRow("rows copied from another dataset") << "copied" << true;
    QTest::newRow("another's data file linked") << "linked" << true;
}

// Whatever changed a data file, in a dataset written before or a new one,
// before or after a save, the record written last is of the bytes as they
// are: the pair reopens undamaged and reads whole.
void DataFileTest::bytesWrittenAreSummed()
{
    QFETCH(QString, writing);
    QFETCH(bool, saved);
    // A reference pair of 300 samples whose calibration and rows become the expected floats.
    writeNumbered(path("other.qvi"), 300);
    std::vector<float> expected((300 + 1) * 1000);
    {
        DataFile other(path("other.qvi"), DataFile::ReadOnly);
        std::copy_n(other.calibration(), 1000, expected.begin());
        other.readRows(0, 300, expected.data() + 1000);
    }
    quint64 samples = 300;
    // A new, saved, empty pair takes over the other's data file; its counts are then set to match.
    if (writing == "linked") {
        DataFile file(path("w.qvi"), DataFile::ReadWrite);
        file.save();
        DataFile other(path("other.qvi"), DataFile::ReadOnly);
        QVERIFY(file.linkDataFrom(other));
        file.setWavelengths(1000);
        file.setSamples(300);
    } else {
        // The other cases start from a written pair and take a calibration pointer and a mapping
        // of the last sample before the optional save.
        writeNumbered(path("w.qvi"), 300);
        DataFile file(path("w.qvi"), DataFile::ReadWrite);
        float *calibration = file.calibration();
        float *row = file.map(0, 299);
        // The save falls after the pointers are taken, so writes through them come after a record
        // was already written.
        if (saved)
            file.save();
        if (writing == "calibration") {
            calibration[999] = 7;
            expected[999] = 7;
        } else if (writing == "mapping") {
            // map(0, 299) is file row 300, so its float 1 is expected index 300 × 1000 + 1.
            row[1] = 8;
            expected[300 * 1000 + 1] = 8;
        } else if (writing == "rows") {
            std::fill(expected.begin() + 1000, expected.end(), 3.0f);
            file.writeRows(0, 300, expected.data() + 1000);
        } else if (writing == "grown") {
            // Sample 300 is added; its row, from the 9s the expected vector grows with, is written
            // at file row 301.
            file.setSamples(++samples);
            expected.resize((samples + 1) * 1000, 9.0f);
            file.writeRows(300, 1, expected.data() + 301 * 1000);
        } else {
            // A third pair with 4 in every sample row; those rows are copied over all 300 samples
            // while the calibration stays.
            writeNumbered(path("third.qvi"), 300);
            DataFile third(path("third.qvi"), DataFile::ReadWrite);
            std::vector<float> rows(300 * 1000, 4.0f);
            third.writeRows(0, 300, rows.data());
            third.save();
            QVERIFY(file.copyRowsFrom(third, 0, 300));
            std::copy(rows.begin(), rows.end(), expected.begin() + 1000);
        }
        // The mapping is released last in every case, after the writes through it.
        file.unmap(row);
    }
    // Reopened after the dataset closed; calibration and sample floats must all equal the expected
    // ones.
    DataFile reopened(path("w.qvi"), DataFile::ReadOnly);
    QCOMPARE(reopened.damage(), QString());
    std::vector<float> read((samples + 1) * 1000);
    std::copy_n(reopened.calibration(), 1000, read.begin());
    reopened.readRows(0, samples, read.data() + 1000);
    QVERIFY(read == expected);
}

void DataFileTest::countsAreBoundToTheRecord_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("damage"); // empty: none

    // 4 rows of 2 floats read as 2 rows of 4: the size agrees, and the
    // members that repeat the counts are edited with them.
    QTest::newRow("counts edited consistently") << "counts" << "the \"checksum\" of its \"data_file\" record differs";
    QTest::newRow("a block's sum edited") << "sum" << "the \"checksum\" of its \"data_file\" record differs";
    QTest::newRow("no checksum") << "no checksum" << "its record of its data file (\"data_file\") is damaged";
    QTest::newRow("another block size") << "block size" << "its record of its data file (\"data_file\") is damaged";
    QTest::newRow("sums that are not hexadecimal") << "not hexadecimal"
                                                   << "its record of its data file (\"data_file\") is damaged";
    // A pair written before the sums were: read as it is.
    QTest::newRow("no sums and no checksum") << "older" << QString();
}

void DataFileTest::countsAreBoundToTheRecord()
{
    QFETCH(QString, edit);
    QFETCH(QString, damage);
    {
        // Three named samples of two wavelengths: (3 + 1) × 2 floats, 32 bytes.
        DataFile file(path("c.qvi"), DataFile::ReadWrite);
        file.setWavelengths(2);
        file.setSamples(3);
        for (int r = 0; r < 3; ++r)
            file.metadataValue(r, "name") = QStringLiteral("s%1").arg(r);
        writeRow(file, 2, {5, 6});
    }
    QJsonObject document = QJsonDocument::fromJson(readFile(path("c.qvi"))).object();
    QJsonObject record = document.value("data_file").toObject();
    // The record keeps its block sums as text, 8 characters for this small file.
    QCOMPARE(record.value("blocks").toString().size(), 8);
    if (edit == "counts") {
        // 1 sample of 4 wavelengths is (1 + 1) × 4 floats, the same 32 bytes, and shape and data
        // are edited to match; the expected damage names the checksum.
        document.insert("samples", 1);
        document.insert("wavelengths", 4);
        document.insert("shape", QJsonArray{1, 4});
        document.insert("data", QJsonArray{document.value("data").toArray().first()});
    } else if (edit == "sum") {
        QString sums = record.value("blocks").toString();
        // Flips the first hex digit between 0 and 1, so the sum differs whatever it was.
        sums[0] = sums[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        record.insert("blocks", sums);
    } else if (edit == "no checksum") {
        record.remove("checksum");
    } else if (edit == "block size") {
        // Changing block_size alone is reported as a damaged record.
        record.insert("block_size", 3);
    } else if (edit == "not hexadecimal") {
        // g is not a hexadecimal digit.
        record.insert("blocks", "0000000g");
    } else {
        // With blocks, block_size and checksum all gone, the record is read as an older one, not
        // as damage.
        record.remove("blocks");
        record.remove("block_size");
        record.remove("checksum");
    }
    // For counts the record stays untouched; every other edit is put back into the document.
    if (edit != "counts")
        document.insert("data_file", record);
    writeFile(path("c.qvi"), QJsonDocument(document).toJson());
    DataFile file(path("c.qvi"), DataFile::ReadOnly);
    if (damage.isEmpty()) {
        QCOMPARE(file.damage(), QString());
        // The undamaged pair reads whole: sample 2 was written as 5, 6.
        float row[2];
        file.readRows(2, 1, row);
        QCOMPARE(row[1], 6.0f);
    } else {
        QVERIFY2(file.damage().contains(damage), qPrintable(file.damage()));
    }
}

QTEST_GUILESS_MAIN(DataFileTest)
#include "datafiletest.moc"
