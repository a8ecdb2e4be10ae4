#include "csvreader.h"
#include "inputerror.h"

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

Read readAll(const QByteArray &bytes, int threads, qint64 bytesPerThread)
{
    Read result;
    Csv::ReadOptions options;
    options.threads = threads;
    options.bytesPerThread = bytesPerThread;
    try {
        const Csv::SpectraReader reader(bytes, QStringLiteral("in.csv"), options);
        result.rows.resize(reader.spectra() * reader.wavelengths());
        reader.read(result.rows.data(), &result.metadata);
        result.calibration = reader.calibration();
        result.names = reader.metadataNames();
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

QTEST_GUILESS_MAIN(CsvReaderTest)
#include "csvreadertest.moc"
