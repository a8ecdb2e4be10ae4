// SPDX-License-Identifier: BSD-3-Clause
#include "engine/csvreader.h"
#include "engine/inputerror.h"

#include <QtTest>

#include <random>
#include <vector>

namespace {

struct Read
{
    QString failure;
    std::vector<float> rows;
    QVector<QString> metadata;
    QVector<float> calibration;
    QStringList names;
};

Read readAll(const QByteArray &bytes, int threads, qint64 bytesPerThread, Csv::ReadOptions options = {},
             QString *unit = nullptr, QStringList *notes = nullptr)
{
    Read result;
    options.threads = threads;
    options.bytesPerThread = bytesPerThread;
    try {
        const Csv::SpectraReader reader(bytes, QStringLiteral("in.csv"), options);
        result.rows.resize(reader.spectra() * reader.wavelengths());
        reader.read(result.rows.data(), &result.metadata);
        result.calibration = reader.calibration();
        result.names = reader.metadataNames();
        if (unit)
            *unit = reader.unit();
        if (notes)
            *notes = reader.notes();
    } catch (const InputError &e) {
        result.failure = QString::fromUtf8(e.what());
    }
    return result;
}

// Spectra with quoted names (commas, quotes and line breaks inside), decimal
// commas, CRLF line ends and blank lines here and there.
QByteArray awkwardFile(int spectra, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1000, 1000);
    QByteArray text = "\xEF\xBB\xBFname;\"note; with separator\";900,5;901;902,25\r\n";
    for (int r = 0; r < spectra; ++r) {
        if (random() % 50 == 0)
            text += "\r\n"; // a blank line
        text += QByteArray("\"s") + QByteArray::number(r) + "\";";
        if (random() % 7 == 0)
            text += "\"a \"\"quoted\"\"\r\nnote\"";
        else
            text += "plain";
        for (int i = 0; i < 3; ++i)
            text += ';' + QByteArray::number(value(random), 'f', int(random() % 6)).replace('.', ',');
        text += "\r\n";
    }
    return text;
}

} // namespace

class CsvReaderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void severalThreadsReadWhatOneReads_data();
    void severalThreadsReadWhatOneReads();
    void firstBadLineWinsOnEveryThread();
    void wavelengthHeaders_data();
    void wavelengthHeaders();
    void transposedFile();
    void missingIntensities_data();
    void missingIntensities();
    void latin1File();
    void decimalCommasInMetadata_data();
    void decimalCommasInMetadata();
};

void CsvReaderTest::severalThreadsReadWhatOneReads_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qint64>("bytesPerThread");
    QTest::newRow("two threads") << 2 << qint64(4096);
    QTest::newRow("three threads, tiny parts") << 3 << qint64(64);
    QTest::newRow("seven threads") << 7 << qint64(1);
}

void CsvReaderTest::severalThreadsReadWhatOneReads()
{
    QFETCH(int, threads);
    QFETCH(qint64, bytesPerThread);
    const QByteArray text = awkwardFile(3000, 5);
    const Read one = readAll(text, 1, qint64(1) << 30);
    QVERIFY2(one.failure.isEmpty(), qPrintable(one.failure));
    QCOMPARE(one.rows.size(), size_t(3000 * 3));
    QCOMPARE(one.names, (QStringList{"name", "note; with separator"}));
    QCOMPARE(one.calibration, (QVector<float>{900.5f, 901, 902.25f}));
    QVERIFY(one.metadata.contains("a \"quoted\"\nnote"));

    const Read several = readAll(text, threads, bytesPerThread);
    QVERIFY2(several.failure.isEmpty(), qPrintable(several.failure));
    QVERIFY(several.rows == one.rows); // bit for bit
    QCOMPARE(several.metadata, one.metadata);
    QCOMPARE(several.names, one.names);
}

void CsvReaderTest::firstBadLineWinsOnEveryThread()
{
    QByteArray text = awkwardFile(2000, 9);
    // Two bad values: the earlier one is reported whichever thread meets it.
    const int late = text.lastIndexOf("\r\n", text.size() - 100);
    text.insert(late, ";x");
    text.replace(text.indexOf("plain;") + 6, 0, "oops");
    const Read one = readAll(text, 1, qint64(1) << 30);
    QVERIFY(!one.failure.isEmpty());
    for (int threads : {2, 3, 5}) {
        const Read several = readAll(text, threads, 64);
        QCOMPARE(several.failure, one.failure);
    }
}

void CsvReaderTest::wavelengthHeaders_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QVector<float>>("calibration"); // empty: an error
    QTest::addColumn<QString>("unit");                // or the error's text
    QTest::newRow("plain") << QByteArray("name,900,902.5") << QVector<float>{900, 902.5f} << "";
    QTest::newRow("unit after a blank") << QByteArray("name,900 nm,902 nm") << QVector<float>{900, 902} << "nm";
    QTest::newRow("unit without a blank") << QByteArray("name,900nm,902nm") << QVector<float>{900, 902} << "nm";
    QTest::newRow("wavenumbers") << QByteArray("name,1100.5 cm-1,1102.5 cm-1") << QVector<float>{1100.5f, 1102.5f}
                                 << "cm-1";
    QTest::newRow("R's column names") << QByteArray("name,X900,X902") << QVector<float>{900, 902} << "";
    QTest::newRow("wl_ prefix") << QByteArray("name,wl_900,wl_902") << QVector<float>{900, 902} << "";
    QTest::newRow("micrometres") << QByteArray("name,2.5 um,2.6 \xC2\xB5m") << QVector<float>{2.5f, 2.6f} << "\u00B5m";
    QTest::newRow("names that only look like it stay metadata")
        << QByteArray("X,nm,wl,Xylene,900") << QVector<float>{900} << "";
    QTest::newRow("mixed units") << QByteArray("name,900 nm,1100 cm-1") << QVector<float>{}
                                 << "in.csv line 1: the wavelength headers mix units: column 2 is in nm, column 3 in cm-1";
}

void CsvReaderTest::wavelengthHeaders()
{
    QFETCH(QByteArray, header);
    QFETCH(QVector<float>, calibration);
    QFETCH(QString, unit);
    QByteArray row = "a";
    for (int i = 1; i < header.count(',') + 1; ++i)
        row += "," + QByteArray::number(i);
    QString readUnit;
    const Read read = readAll(header + "\n" + row + "\n", 1, 1 << 20, {}, &readUnit);
    if (calibration.isEmpty()) {
        QCOMPARE(read.failure, unit);
        return;
    }
    QCOMPARE(read.failure, QString());
    QCOMPARE(read.calibration, calibration);
    QCOMPARE(readUnit, unit);
}

void CsvReaderTest::transposedFile()
{
    Csv::ReadOptions options;
    options.transpose = true;
    QString unit;
    // One wavelength per line, one spectrum per column, a decimal comma.
    const Read read = readAll("wavelength;first;second;third\n900 nm;1;2;3\n902 nm;4;5,5;6\n", 1, 1 << 20, options, &unit);
    QCOMPARE(read.failure, QString());
    QCOMPARE(read.names, QStringList{"name"});
    QCOMPARE(read.metadata, (QVector<QString>{"first", "second", "third"}));
    QCOMPARE(read.calibration, (QVector<float>{900, 902}));
    QCOMPARE(read.rows, (std::vector<float>{1, 4, 2, 5.5f, 3, 6}));
    QCOMPARE(unit, QStringLiteral("nm"));
    QCOMPARE(readAll("w,a\n900,1\nabc,2\n", 1, 1 << 20, options).failure,
             QStringLiteral("in.csv line 3: the wavelength \"abc\" in column 1 is not a number"));
    QCOMPARE(readAll("w,a,b\n900,1,x\n", 1, 1 << 20, options).failure,
             QStringLiteral("in.csv line 2, column 3: the intensity \"x\" of spectrum \"b\" is not a number"));
}

// Where intensities take a decimal comma, so do numbers in metadata (the
// responses, the columns that colour): kept with a point, text untouched.
void CsvReaderTest::decimalCommasInMetadata_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QVector<QString>>("metadata");
    QTest::newRow("semicolons") << QByteArray("name;octane;note;900\na;88,5;x,y;1,5\nb; 90,25 ;1,2,3;2\n")
                                << QVector<QString>{"a", "88.5", "x,y", "b", "90.25", "1,2,3"};
    QTest::newRow("tabs, exponents") << QByteArray("name\toctane\tnote\t900\na\t-1,5e3\t2.5\t1\n")
                                     << QVector<QString>{"a", "-1.5e3", "2.5"};
    // With commas between fields a quoted "88,5" is text, as an intensity
    // written so would be no number.
    QTest::newRow("commas") << QByteArray("name,octane,900\na,\"88,5\",1\n") << QVector<QString>{"a", "88,5"};
}

void CsvReaderTest::decimalCommasInMetadata()
{
    QFETCH(QByteArray, file);
    QFETCH(QVector<QString>, metadata);
    const Read read = readAll(file, 1, 1 << 20);
    QCOMPARE(read.failure, QString());
    QCOMPARE(read.metadata, metadata);
}

void CsvReaderTest::missingIntensities_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("transpose");
    QTest::newRow("one thread") << 1 << false;
    QTest::newRow("three threads") << 3 << false;
    QTest::newRow("transposed") << 1 << true;
}

void CsvReaderTest::missingIntensities()
{
    QFETCH(int, threads);
    QFETCH(bool, transpose);
    // Spectrum b has an NA at 902, spectrum d an empty cell at 900 and a "?"
    // at 904; twelve more NaN in spectrum e.
    QByteArray text = "name,900,902,904\na,1,2,3\nb,1,NA,3\nc,1,2,3\nd,,2,?\n";
    for (int i = 0; i < 12; ++i)
        text += "e" + QByteArray::number(i) + ",NaN,nan,1\n";
    Csv::ReadOptions options;
    options.transpose = transpose;
    if (transpose) {
        // The same cells, one wavelength per line.
        text = "w,a,b,c,d\n900,1,1,1,\n902,2,NA,2,2\n904,3,3,3,?\n";
    }
    options.threads = threads;
    options.bytesPerThread = 8;
    const Csv::SpectraReader reader(text, QStringLiteral("in.csv"), options);
    std::vector<float> rows(reader.spectra() * reader.wavelengths());
    QVector<QString> metadata;
    try {
        reader.read(rows.data(), &metadata);
        QFAIL("missing intensities were read without a word");
    } catch (const InputError &e) {
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.startsWith(transpose ? "in.csv: 3 missing intensities (empty, NA, NaN or ?): line 3, column 3; "
                                              : "in.csv: 27 missing intensities (empty, NA, NaN or ?): line 3, column 3; "
                                                "line 5, column 2; line 5, column 4; line 6, column 2;"),
                 qPrintable(message));
        QVERIFY2(transpose || message.contains("; and 17 more. "), qPrintable(message));
        QVERIFY(message.contains("--missing drop-spectra"));
    }
    Csv::MissingCells missing;
    reader.read(rows.data(), &metadata, &missing);
    QCOMPARE(missing.count, transpose ? quint64(3) : quint64(27));
    QCOMPARE(missing.wavelengths, (std::vector<int>{0, 1, 2}));
    const std::vector<quint64> spectra = transpose ? std::vector<quint64>{1, 3} : std::vector<quint64>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    QCOMPARE(missing.spectra, spectra);
    QVERIFY(std::isnan(rows[1 * 3 + 1]));

    // Only the kept spectra and wavelengths, at their new places.
    Csv::Selection selection;
    selection.rows.assign(size_t(reader.spectra()), -1);
    selection.rows[0] = 0;
    selection.rows[2] = 1;
    selection.columns = {-1, 0, 1};
    selection.rowCount = 2;
    selection.columnCount = 2;
    std::vector<float> kept(4);
    reader.read(kept.data(), &metadata, &missing, &selection);
    QCOMPARE(kept, (std::vector<float>{2, 3, 2, 3}));
    QCOMPARE(metadata, (QVector<QString>{"a", "c"}));
}

void CsvReaderTest::latin1File()
{
    QStringList notes;
    const Read read = readAll("name,Mischung,900\nM\xFCller,\xE9t\xE9,1\n", 1, 1 << 20, {}, nullptr, &notes);
    QCOMPARE(read.failure, QString());
    QCOMPARE(read.metadata, (QVector<QString>{QStringLiteral("M\u00FCller"), QStringLiteral("\u00E9t\u00E9")}));
    QCOMPARE(notes, QStringList{"it is not UTF-8, so its text was read as Latin-1 (ISO 8859-1)"});
    QStringList none;
    readAll("name,900\nM\xC3\xBCller,1\n", 1, 1 << 20, {}, nullptr, &none);
    QCOMPARE(none, QStringList());
}

QTEST_GUILESS_MAIN(CsvReaderTest)
#include "csvreadertest.moc"
