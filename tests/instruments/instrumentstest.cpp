// SPDX-License-Identifier: BSD-3-Clause
// The readers of instrument files on files written here from the formats'
// descriptions, the JCAMP-DX writer read back, and the datasets made of
// several files.
#include "spcfiles.h"

#include "engine/csv.h"
#include "engine/csvreader.h"
#include "engine/inputerror.h"
#include "engine/instrumentfiles.h"
#include "instruments/jcamp.h"
#include "instruments/spc.h"

#include "data/matrix.h"
#include "data/metadatatable.h"
#include "data/scopedmapping.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

using Instruments::File;
using Instruments::FormatError;

namespace {

// Ten points, 1000 to 1009 cm-1, of 0.1 to 1.0 (integers of YFACTOR 0.001).
QByteArray tenPoints(const QByteArray &data, const QByteArray &first = "1000", const QByteArray &last = "1009")
{
    return "##TITLE= ten points\n##JCAMP-DX= 4.24\n##DATA TYPE= INFRARED SPECTRUM\n##XUNITS= 1/CM\n"
           "##YUNITS= ABSORBANCE\n##XFACTOR= 1\n##YFACTOR= 0.001\n##FIRSTX= "
           + first + "\n##LASTX= " + last + "\n##NPOINTS= 10\n##XYDATA= (X++(Y..Y))\n" + data + "##END=\n";
}

std::vector<double> tenValues()
{
    std::vector<double> y;
    for (int i = 1; i <= 10; ++i)
        y.push_back(i * 100 * 0.001);
    return y;
}

std::vector<double> tenAxis()
{
    std::vector<double> x;
    for (int i = 0; i < 10; ++i)
        x.push_back(1000 + i);
    return x;
}

QString errorOf(const std::function<void()> &read)
{
    try {
        read();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

QString labelOf(const Instruments::Spectrum &spectrum, const QString &name)
{
    for (const auto &label : spectrum.labels) {
        if (label.first == name)
            return label.second;
    }
    return QString();
}

} // namespace

class InstrumentsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void compressionsReadAlike_data();
    void compressionsReadAlike();
    void jcampFaultsNameTheLine_data();
    void jcampFaultsNameTheLine();
    void blocksLabelsAndComments();
    void peakTables();
    void spcLayouts_data();
    void spcLayouts();
    void spcFaultsNameTheOffset_data();
    void spcFaultsNameTheOffset();
    void jcampRoundTrip_data();
    void jcampRoundTrip();
    void severalFilesMakeOneDataset();
};

void InstrumentsTest::compressionsReadAlike_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("AFFN") << tenPoints("1000 100 200 300 400 500\n1005 600 700 800 900 1000\n");
    QTest::newRow("AFFN, commas and exponents") << tenPoints("1000 1.0E+02,2.00E+02, 300 400 500\n1005 6E+02 700 800 900 1000\n");
    QTest::newRow("PAC") << tenPoints("1000+100+200+300+400+500\n1005+600+700+800+900+1000\n");
    QTest::newRow("SQZ") << tenPoints("1000A00B00C00D00E00\n1005F00G00H00I00A000\n");
    QTest::newRow("DIF") << tenPoints("1000A00J00J00J00J00\n1004E00J00J00J00J00J00\n1009A000\n");
    QTest::newRow("DIFDUP") << tenPoints("1000A00J00V\n1004E00J00W\n1009A000\n");
    QTest::newRow("SQZ, DIF and DUP mixed") << tenPoints("1000 A00J00T D00 E00\n1005F00J00TI00J00\n1009A000\n");
    QTest::newRow("descending") << tenPoints("1009A000j00U\n1006G00j00U\n1003D00j00T\n1001B00j00\n1000A00\n", "1009", "1000");
    QTest::newRow("comments and CRLF") << tenPoints("1000 100 200 300 400 500 $$ first line\r\n1005 600 700 800 900 1000\r\n");
}

void InstrumentsTest::compressionsReadAlike()
{
    QFETCH(QByteArray, file);
    const File read = Instruments::Jcamp::read(file, "ten.jdx");
    QCOMPARE(read.spectra.size(), size_t(1));
    QCOMPARE(read.spectra[0].x, tenAxis());
    QCOMPARE(read.spectra[0].y, tenValues());
    QCOMPARE(read.xUnit, QStringLiteral("cm-1"));
    QVERIFY(read.knownXUnit);
    QCOMPARE(read.yUnit, QStringLiteral("ABSORBANCE"));
}

void InstrumentsTest::jcampFaultsNameTheLine_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");
    QTest::newRow("Y check value") << tenPoints("1000A00J00V\n1004D00J00W\n1009A000\n")
                                   << "ten.jdx line 13: the Y check value 400 is not the last value of line 12 (500)";
    QTest::newRow("a check value missing") << tenPoints("1000A00J00V\n1004J00W\n")
                                           << "ten.jdx line 13: the line starts with a difference (DIF)";
    QTest::newRow("fewer points than NPOINTS") << tenPoints("1000 100 200 300 400 500\n1005 600 700 800 900\n")
                                               << "ten.jdx line 13: ##NPOINTS= says 10 points, the data hold 9";
    QTest::newRow("more points than NPOINTS") << tenPoints("1000 100 200 300 400 500\n1005 600 700 800 900 1000 1100\n")
                                              << "ten.jdx line 13: more values than ##NPOINTS= (10) says";
    QTest::newRow("a repeat past NPOINTS, nothing allocated for it")
        << tenPoints("1000A00J00s99999999999\n") << "ten.jdx line 12: a repeat count (DUP) of";
    QTest::newRow("an X off its point") << tenPoints("1000 100 200 300 400 500\n1007 600 700 800 900 1000\n")
                                        << "ten.jdx line 13: X 1007 is not where ##FIRSTX=, ##LASTX= and ##NPOINTS= put "
                                           "point 6 (1005)";
    QTest::newRow("a character of no form") << tenPoints("1000 100 200 300 400 500\n1005 600 700 800 900 #\n")
                                            << "ten.jdx line 13: \"#\" is no character of the data forms";
    QTest::newRow("LASTX against DELTAX")
        << QByteArray("##TITLE= t\n##JCAMP-DX= 4.24\n##FIRSTX= 1000\n##LASTX= 1020\n##DELTAX= 1\n##NPOINTS= 3\n"
                      "##XYDATA= (X++(Y..Y))\n1000 1 2 3\n##END=\n")
        << "ten.jdx line 4: ##LASTX=1020 does not follow from ##FIRSTX=1000, ##DELTAX=1 and 3 points";
    QTest::newRow("no axis")
        << QByteArray("##TITLE= t\n##JCAMP-DX= 4.24\n##NPOINTS= 3\n##XYDATA= (X++(Y..Y))\n1000 1 2 3\n##END=\n")
        << "ten.jdx line 4: the block has no ##FIRSTX=";
    QTest::newRow("NTUPLES")
        << QByteArray("##TITLE= 2-D\n##JCAMP-DX= 5.01\n##DATA TYPE= NMR SPECTRUM\n##NTUPLES= NMR SPECTRUM\n"
                      "##VAR_NAME= FREQUENCY, SPECTRUM/REAL\n##END NTUPLES= NMR SPECTRUM\n##END=\n")
        << "ten.jdx line 4: ##NTUPLES= NMR SPECTRUM: data on more than one axis";
    QTest::newRow("another form of XYDATA")
        << QByteArray("##TITLE= t\n##FIRSTX= 1\n##LASTX= 2\n##XYDATA= (X++(R..R))\n1 1 2\n##END=\n")
        << "ten.jdx line 4: ##XYDATA=(X++(R..R)): the form read is (X++(Y..Y))";
    QTest::newRow("no END") << QByteArray("##TITLE= t\n##FIRSTX= 1\n##LASTX= 2\n##XYDATA= (X++(Y..Y))\n1 1 2\n")
                            << "ten.jdx line 1: the block that starts here has no ##END=";
    QTest::newRow("a count no file holds")
        << QByteArray("##TITLE= t\n##FIRSTX= 1\n##LASTX= 2\n##NPOINTS= 1E+15\n##XYDATA= (X++(Y..Y))\n1 1 2\n##END=\n")
        << "ten.jdx line 4: ##NPOINTS=1E+15 is no count of points";
    QTest::newRow("not JCAMP-DX") << QByteArray("sample,1000,1001\na,1,2\n")
                                  << "ten.jdx line 1: text before the first ##TITLE=";
}

void InstrumentsTest::jcampFaultsNameTheLine()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    const QString error = errorOf([&] { Instruments::Jcamp::read(file, "ten.jdx"); });
    QVERIFY2(error.startsWith(message), qPrintable(error));
}

// Blocks side by side and within a LINK block, labels as the standard
// compares them, comments, a block that holds no spectrum.
void InstrumentsTest::blocksLabelsAndComments()
{
    const QByteArray file = "##TITLE= a batch\n##JCAMP-DX= 5.01\n##DATA TYPE= LINK\n##BLOCKS= 3\n##ORIGIN= the lab\n"
                            "##$$ a comment record\n"
                            "##TITLE= structure\n##JCAMP-CS= 3.7\n##BLOCK_ID= 1\n##END=\n"
                            "##TITLE= first\n##JCAMP-DX= 5.01\n##BLOCK_ID= 2\n##Sample_Description= wet $$ noted\n"
                            "##X UNITS= NANOMETERS\n##Delta-X= 2\n##first x= 900\n##NPOINTS= 3\n"
                            "##XYDATA= (X++(Y..Y))\n900 1 2 3\n##END=\n"
                            "##TITLE= second\n##JCAMP-DX= 5.01\n##BLOCK_ID= 3\n##ORIGIN= elsewhere\n"
                            "##XUNITS= NANOMETERS\n##FIRSTX= 900\n##LASTX= 904\n##NPOINTS= 3\n"
                            "##XYDATA= (X++(Y..Y))\n900 4 5 6\n##END=\n##END=\n";
    const File read = Instruments::Jcamp::read(file, "batch.jdx");
    QCOMPARE(read.spectra.size(), size_t(2));
    QCOMPARE(read.part, QStringLiteral("block"));
    QCOMPARE(read.xUnit, QStringLiteral("nm"));
    QCOMPARE(read.spectra[0].x, (std::vector<double>{900, 902, 904}));
    QCOMPARE(read.spectra[1].y, (std::vector<double>{4, 5, 6}));
    QCOMPARE(labelOf(read.spectra[0], "Sample Description"), QStringLiteral("wet"));
    QCOMPARE(labelOf(read.spectra[0], "ORIGIN"), QStringLiteral("the lab")); // of the LINK block
    QCOMPARE(labelOf(read.spectra[1], "ORIGIN"), QStringLiteral("elsewhere")); // its own
    QCOMPARE(labelOf(read.spectra[1], "TITLE"), QStringLiteral("second"));
    QVERIFY(labelOf(read.spectra[0], "DELTA-X").isEmpty()); // how the data are, not what they are
    QCOMPARE(read.notes.size(), 1);
    QVERIFY2(read.notes.first().startsWith("block 1 (\"structure\", line 7) holds no spectrum"), qPrintable(read.notes.first()));
}

void InstrumentsTest::peakTables()
{
    // Pairs in any order, across lines, separated as the forms allow.
    const QByteArray pairs = "##TITLE= peaks\n##JCAMP-DX= 4.24\n##DATA TYPE= MASS SPECTRUM\n##XUNITS= M/Z\n"
                             "##XFACTOR= 0.5\n##NPOINTS= 4\n##PEAK TABLE= (XY..XY)\n"
                             "60,10; 30,20\n 90, 5 20,?\n##END=\n";
    const File read = Instruments::Jcamp::read(pairs, "peaks.jdx");
    QCOMPARE(read.spectra[0].x, (std::vector<double>{10, 15, 30, 45}));
    QCOMPARE(read.spectra[0].y[1], 20.0);
    QVERIFY(std::isnan(read.spectra[0].y[0]));
    QCOMPARE(read.spectra[0].firstMissing, QStringLiteral("line 9"));
    QCOMPARE(read.xUnit, QStringLiteral("M/Z"));
    QVERIFY(!read.knownXUnit);
    const QByteArray triples = "##TITLE= peaks\n##XYPOINTS= (XYW..XYW)\n1, 2, 9\n3, 4, 9\n##END=\n";
    QCOMPARE(Instruments::Jcamp::read(triples, "w.jdx").spectra[0].y, (std::vector<double>{2, 4}));
    const QString twice = errorOf([] {
        Instruments::Jcamp::read("##TITLE= p\n##XYPOINTS= (XY..XY)\n1, 2\n1, 3\n##END=\n", "p.jdx");
    });
    QVERIFY2(twice.startsWith("p.jdx line 4: x 1 is there twice"), qPrintable(twice));
}

void InstrumentsTest::spcLayouts_data()
{
    using namespace SpcFiles;
    using Instruments::Spc::Flags;
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("spectra");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("label"); // "name=value" one of the spectra has
    const std::vector<double> x{1000, 1002, 1004, 1006}, y{0.5, -1.25, 3, 0.125}, y2{1, 2, 3, 4};
    const Storage floats, scaled{false, 3, false}, shorts{false, 3, true};
    {
        QByteArray file = header(0, 4, 1000, 1006, 1, 1, 2, floats);
        appendSubheader(file, floats, 0);
        appendY(file, y, floats);
        appendLog(file, "operator=someone\r\ngain=2\r\n");
        QTest::newRow("one spectrum, floats, evenly spaced, a log") << file << 1 << "cm-1" << "log=operator=someone; gain=2";
    }
    {
        QByteArray file = header(0, 4, 1000, 1006, 1, 3, 2, scaled);
        appendSubheader(file, scaled, 0);
        appendY(file, y, scaled);
        QTest::newRow("32-bit integers and their exponent") << file << 1 << "nm" << "memo=a test memo";
    }
    {
        QByteArray file = header(Flags::ShortY, 4, 1000, 1006, 1, 2, 2, shorts);
        appendSubheader(file, shorts, 0);
        appendY(file, y, shorts);
        QTest::newRow("16-bit integers") << file << 1 << "\u00b5m" << "source=bench";
    }
    {
        QByteArray file = header(Flags::ShortY, 4, 1006, 1000, 1, 13, 2, shorts);
        appendSubheader(file, shorts, 0);
        appendY(file, std::vector<double>(y.rbegin(), y.rend()), shorts);
        QTest::newRow("descending, Raman shift") << file << 1 << "cm-1" << "experiment=FT-IR, FT-NIR, FT-Raman";
    }
    {
        QByteArray file = header(Flags::Multifile | Flags::CommonX, 4, 0, 0, 2, 1, 2, floats);
        appendX(file, x);
        appendSubheader(file, floats, 1.5f);
        appendY(file, y, floats);
        appendSubheader(file, floats, 2.5f);
        appendY(file, y2, floats);
        QTest::newRow("a multifile with one X array") << file << 2 << "cm-1" << "z=2.5";
    }
    {
        QByteArray file = header(Flags::Multifile | Flags::XyPerSubfile | Flags::CommonX, 0, 0, 0, 2, 1, 2, floats);
        appendSubheader(file, floats, 1, 4);
        appendX(file, x);
        appendY(file, y, floats);
        appendSubheader(file, floats, 2, 4);
        appendX(file, x);
        appendY(file, y2, floats);
        QTest::newRow("a multifile with an X array per subfile") << file << 2 << "cm-1" << "z=1";
    }
    {
        // The old form: a 256-byte header whose last 32 bytes are the first
        // subfile's header, integers high half first.
        QByteArray file(256, '\0');
        file[0] = char(Flags::Multifile);
        file[1] = char(0x4D);
        const Storage wide{false, 4, false}; // room for 4 in 32 bits
        putLittle<qint16>(file, 2, 4);
        putFloat(file, 4, 4);
        putFloat(file, 8, 1000);
        putFloat(file, 12, 1006);
        file[16] = char(1);
        putText(file, 64, "old memo");
        putFloat(file, 224 + 4, 7);
        appendY(file, y, wide, true);
        appendSubheader(file, wide, 8);
        appendY(file, y2, wide, true);
        QTest::newRow("the old form, a multifile") << file << 2 << "cm-1" << "memo=old memo";
    }
}

void InstrumentsTest::spcLayouts()
{
    QFETCH(QByteArray, file);
    QFETCH(int, spectra);
    QFETCH(QString, unit);
    QFETCH(QString, label);
    const File read = Instruments::Spc::read(file, "s.spc");
    QCOMPARE(int(read.spectra.size()), spectra);
    QCOMPARE(read.xUnit, unit);
    QCOMPARE(read.spectra[0].x, (std::vector<double>{1000, 1002, 1004, 1006}));
    QCOMPARE(read.spectra[0].y, (std::vector<double>{0.5, -1.25, 3, 0.125}));
    if (spectra > 1)
        QCOMPARE(read.spectra[1].y, (std::vector<double>{1, 2, 3, 4}));
    bool found = false;
    for (const Instruments::Spectrum &each : read.spectra)
        found = found || labelOf(each, label.section('=', 0, 0)) == label.section('=', 1, -1);
    QVERIFY2(found, qPrintable(label));
}

void InstrumentsTest::spcFaultsNameTheOffset_data()
{
    using namespace SpcFiles;
    using Instruments::Spc::Flags;
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");
    const Storage floats;
    QByteArray whole = header(0, 4, 1000, 1006, 1, 1, 2, floats);
    appendSubheader(whole, floats, 0);
    appendY(whole, {1, 2, 3, 4}, floats);
    QTest::newRow("cut short") << whole.left(whole.size() - 3) << "s.spc offset 544: the file ends inside the Y values";
    QByteArray version = whole;
    version[1] = char(0x4C);
    QTest::newRow("big-endian") << version << "s.spc offset 1: a big-endian SPC file (version 0x4C) is not read";
    QTest::newRow("not SPC") << QByteArray("sample,1000\n") << "s.spc offset 1: version byte 0x61: not an SPC file";
    QByteArray many = header(Flags::Multifile, 4, 1000, 1006, 4000000000u, 1, 2, floats);
    QTest::newRow("more subfiles than bytes") << many << "s.spc offset 24: 4000000000 subfiles declared";
    QByteArray points = header(0, 0xFFFFFFFF, 1000, 1006, 1, 1, 2, floats);
    QTest::newRow("a count no file holds") << points << "s.spc offset 4: the number of points 4294967295 is no count";
    QByteArray unordered = header(Flags::CommonX, 3, 0, 0, 1, 1, 2, floats);
    appendX(unordered, {1, 3, 2});
    appendSubheader(unordered, floats, 0);
    appendY(unordered, {1, 2, 3}, floats);
    QTest::newRow("X out of order") << unordered << "s.spc offset 512: the X values are not in order (2 after 3)";
}

void InstrumentsTest::spcFaultsNameTheOffset()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    const QString error = errorOf([&] { Instruments::Spc::read(file, "s.spc"); });
    QVERIFY2(error.startsWith(message), qPrintable(error));
}

void InstrumentsTest::jcampRoundTrip_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("even");
    QTest::newRow("AFFN") << int(Instruments::Jcamp::Compression::Affn) << true;
    QTest::newRow("DIFDUP") << int(Instruments::Jcamp::Compression::DifDup) << true;
    QTest::newRow("AFFN, uneven x") << int(Instruments::Jcamp::Compression::Affn) << false;
}

void InstrumentsTest::jcampRoundTrip()
{
    QFETCH(int, compression);
    QFETCH(bool, even);
    // Values of every magnitude and sign, runs of equal steps and a gap.
    std::vector<Instruments::Jcamp::Block> blocks(2);
    for (int b = 0; b < 2; ++b) {
        Instruments::Jcamp::Block &block = blocks[size_t(b)];
        block.title = QStringLiteral("spectrum %1").arg(b + 1);
        block.xUnits = QStringLiteral("1/CM");
        block.yUnits = QStringLiteral("ABSORBANCE");
        block.labels = {{QStringLiteral("ORIGIN"), QStringLiteral("line one\nline two")}};
        for (int i = 0; i < 300; ++i) {
            block.x.push_back(even ? 1000.0f + 0.5f * float(i) : 1000.0f + float(i * i) * 0.01f);
            const float value = i < 40 ? 0.25f : float(std::sin(i * 0.07) * std::pow(10.0, (i % 7) - 3) * (b + 1));
            block.y.push_back(i == 100 ? std::numeric_limits<float>::quiet_NaN() : value);
        }
    }
    const QByteArray text = Instruments::Jcamp::write(blocks, "two", Instruments::Jcamp::Compression(compression));
    const File read = Instruments::Jcamp::read(text, "round.jdx");
    QCOMPARE(read.spectra.size(), size_t(2));
    QCOMPARE(read.xUnit, QStringLiteral("cm-1"));
    for (int b = 0; b < 2; ++b) {
        const Instruments::Spectrum &spectrum = read.spectra[size_t(b)];
        QCOMPARE(spectrum.y.size(), size_t(300));
        for (int i = 0; i < 300; ++i) {
            QCOMPARE(float(spectrum.x[size_t(i)]), blocks[size_t(b)].x[size_t(i)]);
            if (i == 100)
                QVERIFY(std::isnan(spectrum.y[size_t(i)]));
            else
                QCOMPARE(float(spectrum.y[size_t(i)]), blocks[size_t(b)].y[size_t(i)]);
        }
        QCOMPARE(labelOf(spectrum, "ORIGIN"), QStringLiteral("line one line two"));
        QCOMPARE(labelOf(spectrum, "TITLE"), QStringLiteral("spectrum %1").arg(b + 1));
    }
}

// Files of one axis make one dataset, a row per spectrum with its file and
// part; a file on another axis is named, with the way out.
void InstrumentsTest::severalFilesMakeOneDataset()
{
    using namespace SpcFiles;
    using Instruments::Spc::Flags;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath("run");
    QVERIFY(QDir().mkpath(folder));
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(folder + "/a.jdx", tenPoints("1000 100 200 300 400 500\n1005 600 700 800 900 1000\n"));
    const Storage floats;
    QByteArray multi = header(Flags::Multifile, 10, 1000, 1009, 2, 1, 2, floats);
    for (int s = 0; s < 2; ++s) {
        appendSubheader(multi, floats, float(s));
        appendY(multi, tenValues(), floats);
    }
    write(folder + "/b.spc", multi);
    write(folder + "/notes.txt", "not a spectrum");

    Csv::ReadOptions reading;
    const QString target = dir.filePath("run.qvi");
    Engine::InstrumentFiles::import(Engine::InstrumentFiles::expand(folder), target, target, reading);
    {
    const Matrix dataset(target, DataFile::ReadOnly);
    QCOMPARE(dataset->samples(), quint64(3));
    QCOMPARE(dataset->wavelengths(), quint64(10));
    QCOMPARE(dataset->header().value("wavelength_unit").toString(), QStringLiteral("cm-1"));
    const MetadataTable &table = dataset->metadata();
    QCOMPARE(table.cell(0, table.keys().indexOf("file")).toString(), QStringLiteral("a.jdx"));
    QCOMPARE(table.cell(2, table.keys().indexOf("file")).toString(), QStringLiteral("b.spc"));
    QCOMPARE(table.cell(2, table.keys().indexOf("subfile")).toString(), QStringLiteral("2"));
    QCOMPARE(table.cell(0, table.keys().indexOf("TITLE")).toString(), QStringLiteral("ten points"));
    {
        const ScopedMapping row(dataset, 0, 2);
        QCOMPARE(row.data()[9], 1.0f);
        QCOMPARE(dataset->calibration()[9], 1009.0f);
    }
    }
    // A glob picks the same files.
    QCOMPARE(Engine::InstrumentFiles::expand(folder + "/*.jdx").size(), 1);

    // A file 1 cm-1 off.
    write(folder + "/c.jdx", tenPoints("1001 100 200 300 400 500\n1006 600 700 800 900 1000\n", "1001", "1010"));
    const QString error = errorOf([&] {
        Engine::InstrumentFiles::import(Engine::InstrumentFiles::expand(folder), target, target, reading);
    });
    QVERIFY2(error.startsWith("c.jdx: its x axis (10 points from 1001 to 1010) is not that of a.jdx (10 points from "
                              "1000 to 1009)"),
             qPrintable(error));
    QVERIFY(error.contains("resample:START:END:STEP"));

    // Missing values: an error naming the line, or their spectra left out.
    QVERIFY(QFile::remove(folder + "/c.jdx"));
    write(folder + "/c.jdx", tenPoints("1000 100 ? 300 400 500\n1005 600 700 800 900 1000\n"));
    const QString missing = errorOf([&] {
        Engine::InstrumentFiles::import(Engine::InstrumentFiles::expand(folder), target, target, reading);
    });
    QVERIFY2(missing.startsWith("c.jdx line 12: a missing value"), qPrintable(missing));
    reading.missing = Csv::ReadOptions::DropSpectra;
    QVERIFY(QFile::remove(target) && QFile::remove(DataFile::dataFileNameFor(target)));
    Engine::InstrumentFiles::import(Engine::InstrumentFiles::expand(folder), target, target, reading);
    QCOMPARE(Matrix(target, DataFile::ReadOnly)->samples(), quint64(3));

    // Asked to, a file on a finer axis that covers the first's is
    // interpolated onto it: a straight line stays the same line.
    QVERIFY(QFile::remove(folder + "/c.jdx"));
    QByteArray finer = "##TITLE= finer\n##XUNITS= 1/CM\n##YFACTOR= 0.001\n##FIRSTX= 1000\n##LASTX= 1010\n"
                       "##NPOINTS= 21\n##XYDATA= (X++(Y..Y))\n1000";
    for (int i = 0; i <= 20; ++i)
        finer += ' ' + QByteArray::number(100 + 50 * i);
    write(folder + "/c.jdx", finer + "\n##END=\n");
    reading = Csv::ReadOptions();
    QVERIFY(errorOf([&] { Engine::InstrumentFiles::import(Engine::InstrumentFiles::expand(folder), target, target, reading); })
                .contains("c.jdx: its x axis (21 points from 1000 to 1010) is not that of a.jdx"));
    reading.resample = true;
    QVERIFY(QFile::remove(target) && QFile::remove(DataFile::dataFileNameFor(target)));
    const QStringList notes =
        Engine::InstrumentFiles::import(Engine::InstrumentFiles::expand(folder), target, target, reading);
    QCOMPARE(notes, QStringList{"resampled onto the x axis of a.jdx (straight lines between neighbours): c.jdx"});
    const Matrix together(target, DataFile::ReadOnly);
    QCOMPARE(together->samples(), quint64(4));
    const ScopedMapping first(together, 0, 0), last(together, 0, 3);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(last.data()[i], first.data()[i]);
}

QTEST_GUILESS_MAIN(InstrumentsTest)
#include "instrumentstest.moc"
