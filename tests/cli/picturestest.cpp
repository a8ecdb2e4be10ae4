// SPDX-License-Identifier: BSD-3-Clause
// Pictures fit for a report: a resolution scales the whole drawing, the
// data-driven limits draw their acceptance plot, classes keep their colours
// from pca to predict, spectra are named by the user's column, and any pair of
// computed components can be drawn.

#include "chemtkprocess.h"

#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

QStringList readLines(const QString &path)
{
    QStringList lines = QString::fromUtf8(fileBytes(path)).split('\n');
    lines.removeAll(QString());
    return lines;
}

void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QStringList svgTexts(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no file)")};
    QXmlStreamReader xml(&file);
    QStringList texts;
    bool inText = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("text"))
            inText = true;
        else if (xml.isEndElement() && xml.name() == QLatin1String("text"))
            inText = false;
        else if (inText && xml.isCharacters() && !xml.text().trimmed().isEmpty())
            texts << xml.text().toString().trimmed();
    }
    return texts;
}

// Where a picture's labels (11-pixel text) and square markers (the flagged
// spectra) lie, read from its SVG: Qt writes flat groups, each translated.
struct SvgBoxes
{
    QVector<QPair<QString, QRectF>> labels;
    QVector<QRectF> squares;
};

SvgBoxes svgBoxes(const QString &path)
{
    SvgBoxes boxes;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return boxes;
    QFont font(QStringLiteral("DejaVu LGC Sans"));
    font.setPixelSize(11);
    const QFontMetricsF metrics(font);
    QXmlStreamReader xml(&file);
    QPointF shift;
    QPointF textAt;
    bool inLabel = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("g")) {
            const QStringList matrix = xml.attributes().value("transform").toString().section('(', 1).section(')', 0, 0).split(',');
            shift = matrix.size() == 6 ? QPointF(matrix.at(4).toDouble(), matrix.at(5).toDouble()) : QPointF();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("text")) {
            inLabel = xml.attributes().value("font-size") == QLatin1String("11");
            textAt = shift + QPointF(xml.attributes().value("x").toDouble(), xml.attributes().value("y").toDouble());
        } else if (xml.isEndElement() && xml.name() == QLatin1String("text")) {
            inLabel = false;
        } else if (inLabel && xml.isCharacters() && !xml.text().trimmed().isEmpty()) {
            const QString text = xml.text().toString().trimmed();
            boxes.labels.append({text, QRectF(textAt.x(), textAt.y() - metrics.ascent(),
                                              metrics.horizontalAdvance(text), metrics.ascent() + metrics.descent())});
        } else if (xml.isStartElement() && xml.name() == QLatin1String("rect")
                   && xml.attributes().value("width") == xml.attributes().value("height")
                   && xml.attributes().value("width").toDouble() < 20) {
            const QXmlStreamAttributes a = xml.attributes();
            boxes.squares.append(QRectF(shift.x() + a.value("x").toDouble(), shift.y() + a.value("y").toDouble(),
                                        a.value("width").toDouble(), a.value("height").toDouble()));
        }
    }
    return boxes;
}

bool dark(QRgb pixel)
{
    return qGray(pixel) < 110;
}

// The rows [first, last] of the dark pixels (text) within a band of rows.
QPair<int, int> inkRows(const QImage &image, int from, int to)
{
    int first = -1, last = -1;
    for (int y = from; y < to && y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (dark(image.pixel(x, y))) {
                if (first < 0)
                    first = y;
                last = y;
                break;
            }
        }
    }
    return {first, last};
}

// Pixels of the right-hand strip (legend, colour bar) near colour.
int pixelsNear(const QImage &image, const QColor &colour, double fromX = 0.72)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = int(image.width() * fromX); x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green())
                    + std::abs(pixel.blue() - colour.blue())
                < 40)
                ++count;
        }
    }
    return count;
}

} // namespace

class PicturesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void resolutionScalesTheWholePicture_data();
    void resolutionScalesTheWholePicture();
    void dataDrivenAcceptancePlot();
    void classicInfluenceShowsEveryLevel();
    void crowdedLabelsAreLeftOutAndSaid();
    void classColoursFollowTheClass();
    void redIsForTrouble();
    void fewWholeNumbersAreClasses();
    void spectraAreNamed_data();
    void spectraAreNamed();
    void anyComputedPairIsDrawn();
    void smallerThings();

private:
    ChemtkResult chemtk(const QStringList &arguments)
    {
        return runChemtk(arguments + QStringList{"--cache", path("cache")}, path("home"));
    }
    QString path(const QString &name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
    const QString m_examples = QStringLiteral(CHEMTK_EXAMPLES);
};

void PicturesTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void PicturesTest::resolutionScalesTheWholePicture_data()
{
    QTest::addColumn<QString>("picture");
    for (const char *picture : {"scores", "loadings", "scree", "influence"})
        QTest::newRow(picture) << picture;
}

// A 192 dpi picture is the 96 dpi one at twice the pixels: the text of the
// axes as well as the title, and nothing cut at an edge.
void PicturesTest::resolutionScalesTheWholePicture()
{
    QFETCH(QString, picture);
    for (const char *dpi : {"96", "192"}) {
        const QString out = path(QStringLiteral("dpi%1").arg(dpi));
        if (QFileInfo::exists(out + "/scores.png"))
            continue;
        const ChemtkResult result = chemtk({"pca", m_examples + "/spectra.csv", "--out", out, "--plots", "--color-by",
                                            "group", "--size", "800x500", "--dpi", dpi, "--quiet"});
        QVERIFY2(result.code == 0, qPrintable(result.err));
    }
    const QImage low(path("dpi96/") + picture + ".png"), high(path("dpi192/") + picture + ".png");
    QCOMPARE(low.size(), QSize(800, 500));
    QCOMPARE(high.size(), QSize(1600, 1000));

    // The title's ink is twice as tall.
    const QPair<int, int> titleLow = inkRows(low, 0, 34), titleHigh = inkRows(high, 0, 68);
    const double titleRatio = double(titleHigh.second - titleHigh.first + 1) / (titleLow.second - titleLow.first + 1);
    QVERIFY2(std::abs(titleRatio - 2) < 0.2, qPrintable(QString::number(titleRatio)));
    // So is the bottom axis's text (tick labels and title), where the axis
    // line ends.
    auto axisText = [](const QImage &image) {
        // The lowest row of the plot frame: a long dark run in the left half.
        int frame = image.height() - 1;
        for (int y = image.height() - 1; y > image.height() / 2; --y) {
            int run = 0;
            for (int x = 0; x < image.width() / 2; ++x)
                run += dark(image.pixel(x, y));
            if (run > image.width() / 5) {
                frame = y;
                break;
            }
        }
        return inkRows(image, frame + image.height() / 100 + 1, image.height());
    };
    const QPair<int, int> axisLow = axisText(low), axisHigh = axisText(high);
    QVERIFY(axisLow.first > 0 && axisHigh.first > 0);
    const double axisRatio = double(axisHigh.second - axisHigh.first + 1) / (axisLow.second - axisLow.first + 1);
    QVERIFY2(std::abs(axisRatio - 2) < 0.2, qPrintable(QString::number(axisRatio)));
    // The whole drawing matches: the 192 dpi picture halved is the 96 dpi one
    // but for the antialiasing of its edges.
    const QImage halved = high.scaled(low.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(low.format());
    double difference = 0;
    for (int y = 0; y < low.height(); ++y)
        for (int x = 0; x < low.width(); ++x)
            difference += std::abs(qGray(low.pixel(x, y)) - qGray(halved.pixel(x, y)));
    difference /= double(low.width() * low.height());
    QVERIFY2(difference < 6, qPrintable(QString::number(difference)));
    // And as much ink on four times the pixels: text and lines grew alike.
    double inkLow = 0, inkHigh = 0;
    for (int y = 0; y < low.height(); ++y)
        for (int x = 0; x < low.width(); ++x)
            inkLow += dark(low.pixel(x, y));
    for (int y = 0; y < high.height(); ++y)
        for (int x = 0; x < high.width(); ++x)
            inkHigh += dark(high.pixel(x, y));
    const double ink = inkHigh / 4 / inkLow;
    QVERIFY2(std::abs(ink - 1) < 0.12, qPrintable(QString::number(ink)));
    // No text runs into an edge (a label cut off at the border would).
    for (int y = 0; y < high.height(); ++y) {
        QVERIFY2(!dark(high.pixel(0, y)) && !dark(high.pixel(1, y)) && !dark(high.pixel(high.width() - 1, y)),
                 qPrintable(QStringLiteral("dark at the edge, row %1").arg(y)));
    }
    for (int x = 0; x < high.width(); ++x)
        QVERIFY(!dark(high.pixel(x, high.height() - 1)) && !dark(high.pixel(x, 0)));
}

void PicturesTest::dataDrivenAcceptancePlot()
{
    QStringList lines = readLines(m_examples + "/spectra.csv");
    // One spectrum far off the model, one shifted a little.
    QStringList far = lines[7].split(','), shifted = lines[8].split(',');
    for (int i = 2; i < far.size(); ++i) {
        far[i] = QString::number(far[i].toDouble() * 1.5 + 0.2 * std::sin(i));
        shifted[i] = QString::number(shifted[i].toDouble() + 0.01 * std::cos(i / 5.0));
    }
    lines[7] = far.join(',');
    lines[8] = shifted.join(',');
    writeText(path("spectra.csv"), lines.join('\n').toUtf8() + "\n");
    const ChemtkResult result = chemtk({"pca", path("spectra.csv"), "--out", path("dd"), "--plots", "--limits",
                                        "data-driven", "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    int counts[3] = {0, 0, 0};
    for (const QString &line : readLines(path("dd/scored.csv")).mid(1)) {
        const QString flag = line.section(',', -1);
        counts[flag == "extreme" ? 1 : flag == "outlier" ? 2 : 0] += 1;
    }
    QVERIFY(counts[2] >= 1);
    const QStringList texts = svgTexts(path("dd/influence.svg"));
    for (const QString &expected :
         {QStringLiteral("log(1 + h/h0)"), QStringLiteral("log(1 + q/q0)"), QStringLiteral("regular (%1)").arg(counts[0]),
          QStringLiteral("extreme (%1)").arg(counts[1]), QStringLiteral("outlier (%1)").arg(counts[2]),
          QStringLiteral("extreme limit, 95 %"), QStringLiteral("γ = 0.01"), QStringLiteral("spectra-007")})
        QVERIFY2(texts.contains(expected), qPrintable(expected + " not in " + texts.join(" | ")));
    QVERIFY(!texts.contains("T2"));
    // Three kinds in three colours: regular blue, extreme amber, outlier red.
    const QImage image(path("dd/influence.png"));
    QVERIFY(pixelsNear(image, QColor(0, 0, 255)) > 10);
    QVERIFY(pixelsNear(image, QColor(0xe6, 0x9f, 0x00)) > 10);
    QVERIFY(pixelsNear(image, QColor(255, 0, 0)) > 10);
}

void PicturesTest::classicInfluenceShowsEveryLevel()
{
    const ChemtkResult result = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("c"), "--plots", "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const QStringList texts = svgTexts(path("c/influence.svg"));
    QVERIFY2(texts.join('|').contains("95 % limits (T2") && texts.join('|').contains("99 % limits (T2"),
             qPrintable(texts.join(" | ")));
    // Only flagged spectra are named.
    const QStringList scored = readLines(path("c/scored.csv"));
    for (const QString &line : scored.mid(1)) {
        const QString name = line.section(',', 0, 0);
        QCOMPARE(texts.contains(name), !line.endsWith(','));
    }
    // The ten labels, crowded near the Q limit, cover neither each other nor
    // a flagged spectrum's marker (a pixel of antialiasing aside).
    const SvgBoxes boxes = svgBoxes(path("c/influence.svg"));
    QCOMPARE(boxes.labels.size(), 10);
    QCOMPARE(boxes.squares.size(), 10 + 1); // and the legend's square
    for (int i = 0; i < boxes.labels.size(); ++i) {
        const QRectF box = boxes.labels.at(i).second.adjusted(1, 1, -1, -1);
        for (int j = i + 1; j < boxes.labels.size(); ++j)
            QVERIFY2(!box.intersects(boxes.labels.at(j).second),
                     qPrintable(boxes.labels.at(i).first + " covers " + boxes.labels.at(j).first));
        for (const QRectF &square : boxes.squares)
            QVERIFY2(!box.intersects(square), qPrintable(boxes.labels.at(i).first + " covers a marker"));
    }
}

// 300 labels cannot all sit beside their points: those with no free place
// near their point are left out, and the picture says how many.
void PicturesTest::crowdedLabelsAreLeftOutAndSaid()
{
    const ChemtkResult result = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("l"), "--plots", "--label",
                                        "sample", "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const SvgBoxes boxes = svgBoxes(path("l/scores.svg"));
    QVERIFY(boxes.labels.size() > 20);
    QVERIFY(boxes.labels.size() < 300);
    const QString note = QStringLiteral("%1 of 300 labels are left out: they would cover others").arg(300 - boxes.labels.size());
    QVERIFY2(svgTexts(path("l/scores.svg")).contains(note), qPrintable(svgTexts(path("l/scores.svg")).join(" | ")));
    for (int i = 0; i < boxes.labels.size(); ++i)
        for (int j = i + 1; j < boxes.labels.size(); ++j)
            QVERIFY(!boxes.labels.at(i).second.adjusted(1, 1, -1, -1).intersects(boxes.labels.at(j).second));
}

// The colour of a class is the class's: barley is barley's colour in pca,
// and in a predict of some classes only.
void PicturesTest::classColoursFollowTheClass()
{
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("pca"), "--plots", "--color-by", "group",
                     "--quiet"})
                 .code,
             0);
    const QImage all(path("pca/scores.png"));
    const QColor a(0, 0, 255), b(5, 217, 5), c(138, 43, 226);
    QVERIFY(pixelsNear(all, a) > 30 && pixelsNear(all, b) > 30 && pixelsNear(all, c) > 30);
    const ChemtkResult predicted = chemtk({"predict", "--model", path("pca/loadings.qvi"), "--data",
                                           m_examples + "/new_spectra.csv", "--where", "group=C", "--out", path("c"),
                                           "--plots", "--color-by", "group", "--quiet"});
    QVERIFY2(predicted.code == 0, qPrintable(predicted.err));
    const QImage only(path("c/scores.png"));
    QVERIFY(pixelsNear(only, c) > 30);
    QCOMPARE(pixelsNear(only, a, 0.86), 0);
    QCOMPARE(pixelsNear(only, b, 0.86), 0);
    const QStringList texts = svgTexts(path("c/scores.svg"));
    QVERIFY(texts.contains("C (20)"));
    // So few new spectra are named beside their points.
    QVERIFY2(std::any_of(texts.begin(), texts.end(), [](const QString &t) { return t.startsWith("new_spectra-"); }),
             qPrintable(texts.join(" | ")));
}

// Red is for trouble: "ok" spectra are drawn in a calm colour whatever
// their order, "flagged" ones in red.
void PicturesTest::redIsForTrouble()
{
    QStringList lines = readLines(m_examples + "/spectra.csv");
    lines[0] = "status," + lines[0];
    for (int i = 1; i < lines.size(); ++i)
        lines[i] = QString(i % 10 == 0 ? "flagged," : "ok,") + lines[i];
    writeText(path("status.csv"), lines.join('\n').toUtf8() + "\n");
    QCOMPARE(chemtk({"pca", path("status.csv"), "--out", path("s"), "--plots", "--color-by", "status", "--quiet"}).code,
             0);
    const QImage image(path("s/scores.png"));
    // Over the whole picture: 270 ok points blue, 30 flagged red.
    const int blue = pixelsNear(image, QColor(0, 0, 255), 0.0), red = pixelsNear(image, QColor(255, 0, 0), 0.0);
    QVERIFY2(red > 30 && blue > 3 * red, qPrintable(QStringLiteral("blue %1, red %2").arg(blue).arg(red)));
}

void PicturesTest::fewWholeNumbersAreClasses()
{
    QStringList lines = readLines(m_examples + "/spectra.csv");
    lines[0] = "year," + lines[0];
    for (int i = 1; i < lines.size(); ++i)
        lines[i] = QString::number(2019 + i % 4) + "," + lines[i];
    writeText(path("years.csv"), lines.join('\n').toUtf8() + "\n");
    QCOMPARE(chemtk({"pca", path("years.csv"), "--out", path("y"), "--plots", "--color-by", "year", "--quiet"}).code, 0);
    const QStringList texts = svgTexts(path("y/scores.svg"));
    for (const char *expected : {"2019 (75)", "2020 (75)", "2021 (75)", "2022 (75)"})
        QVERIFY2(texts.contains(expected), qPrintable(texts.join(" | ")));
}

void PicturesTest::spectraAreNamed_data()
{
    QTest::addColumn<QString>("id");       // --id, or none
    QTest::addColumn<int>("firstColumn");  // 0: octane first, then sample; 1: octane only
    QTest::addColumn<QString>("expected"); // the name of spectrum 8
    QTest::newRow("a text column of unique values") << QString() << 0 << "spectra-008";
    QTest::newRow("--id") << "octane" << 0 << "88";
    QTest::newRow("no such column: by number") << QString() << 1 << "spectrum 8";
}

// One name everywhere: the terminal, summary.json and the labels.
void PicturesTest::spectraAreNamed()
{
    QFETCH(QString, id);
    QFETCH(int, firstColumn);
    QFETCH(QString, expected);
    QStringList lines = readLines(m_examples + "/spectra.csv");
    lines[0] = "octane," + (firstColumn == 1 ? lines[0].section(',', 2) : lines[0]);
    for (int i = 1; i < lines.size(); ++i) {
        QStringList fields = lines[i].split(',');
        if (i == 8) {
            for (int w = 2; w < fields.size(); ++w)
                fields[w] = QString::number(fields[w].toDouble() * 1.6);
        }
        lines[i] = QString::number(80 + i % 17) + "," + (firstColumn == 1 ? fields.mid(2) : fields).join(',');
    }
    writeText(path("named.csv"), lines.join('\n').toUtf8() + "\n");
    QStringList arguments{"pca", path("named.csv"), "--out", path("n"), "--plots"};
    if (!id.isEmpty())
        arguments << "--id" << id;
    const ChemtkResult result = chemtk(arguments);
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QVERIFY2(result.out.contains("worst in T2: " + expected + " ("), qPrintable(result.out));
    const QJsonArray flagged =
        QJsonDocument::fromJson(fileBytes(path("n/summary.json"))).object().value("flagged").toArray();
    bool named = false;
    for (const QJsonValue &value : flagged)
        named = named || value.toObject().value("name").toString() == expected;
    QVERIFY(named);
    QVERIFY(svgTexts(path("n/influence.svg")).contains(expected));

    const ChemtkResult wrong = chemtk({"pca", path("named.csv"), "--out", path("w"), "--id", "nope"});
    QCOMPARE(wrong.code, 1);
    QVERIFY(wrong.err.contains("--id \"nope\": there is no metadata column of that name"));
}

// The pair drawn is any the analysis computed: --components sets the model.
void PicturesTest::anyComputedPairIsDrawn()
{
    const ChemtkResult result = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("p"), "--plots", "--pcs",
                                        "1,7", "--components", "3", "--quiet"});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const QStringList texts = svgTexts(path("p/scores.svg"));
    QVERIFY2(texts.join('|').contains("PC7 ("), qPrintable(texts.join(" | ")));
    QCOMPARE(QJsonDocument::fromJson(fileBytes(path("p/summary.json"))).object().value("limits").toObject().value("components").toInt(), 3);
    QVERIFY(!readLines(path("p/scored.csv")).first().contains("PC4_score"));
    const ChemtkResult predicted = chemtk({"predict", "--model", path("p/loadings.qvi"), "--data",
                                           m_examples + "/new_spectra.csv", "--out", path("q"), "--plots", "--pcs",
                                           "2,6", "--components", "2", "--quiet"});
    QVERIFY2(predicted.code == 0, qPrintable(predicted.err));
    QVERIFY(svgTexts(path("q/scores.svg")).join('|').contains("PC6 ("));
}

void PicturesTest::smallerThings()
{
    // The scree marks the model's size.
    QCOMPARE(chemtk({"pca", m_examples + "/spectra.csv", "--out", path("s"), "--plots", "--components", "4",
                     "--quiet"})
                 .code,
             0);
    QVERIFY(svgTexts(path("s/scree.svg")).contains("the model: 4 components"));
    // One path per loading: a vector picture stays small.
    QVERIFY(QFileInfo(path("s/loadings.svg")).size() < 200000);
    // plot draws as many spectra as asked.
    QCOMPARE(chemtk({"plot", m_examples + "/spectra.csv", "--out", path("all.png"), "--max-spectra", "300"}).code, 0);
    QVERIFY(!svgTexts(path("all.svg")).join('|').contains("the first"));
    // A derivative says so on its axis, and the picture goes by the output's name.
    QCOMPARE(chemtk({"preprocess", m_examples + "/spectra.csv", "--chain", "sg:15:2:1", "--out", path("d1.csv"),
                     "--plots"})
                 .code,
             0);
    QVERIFY(svgTexts(path("d1.svg")).contains("1st derivative (SG 15/2)"));
    QVERIFY(!QFileInfo::exists(path("preprocessed.png")));
    // Options of the pictures without --plots are said to draw nothing.
    const ChemtkResult quietly = chemtk({"pca", m_examples + "/spectra.csv", "--out", path("x"), "--color-by", "group",
                                         "--quiet"});
    QCOMPARE(quietly.code, 0);
    QVERIFY(quietly.err.contains("--color-by is used by the pictures, which only --plots draws"));
    // export keeps the wavelengths' unit.
    QStringList lines = readLines(m_examples + "/new_spectra.csv").mid(0, 4);
    QStringList header = lines[0].split(',');
    for (int i = 2; i < header.size(); ++i)
        header[i] += " nm";
    lines[0] = header.join(',');
    writeText(path("units.csv"), lines.join('\n').toUtf8() + "\n");
    QCOMPARE(chemtk({"export", path("units.csv"), path("back.csv")}).code, 0);
    QCOMPARE(readLines(path("back.csv")).first().section(',', 2, 2), header.at(2));
}

QTEST_MAIN(PicturesTest)
#include "picturestest.moc"
