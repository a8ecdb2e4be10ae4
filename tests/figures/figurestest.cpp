// SPDX-License-Identifier: BSD-3-Clause
// Every figure the analyses offer, drawn at chemtk's size (1000 x 620) and at
// a small one (500 x 400): every text (the title, tick labels, axis titles,
// legend entries, point labels) inside the picture and clear of every other,
// read from the SVG the figure writes; and a view's size is the figure's.

#include "engine/outputfolder.h"
#include "engine/pcaanalysis.h"
#include "engine/plsanalysis.h"
#include "engine/predictanalysis.h"
#include "engine/simcaanalysis.h"
#include "figures/figure.h"

#include <QBuffer>
#include <QDir>
#include <QFontMetricsF>
#include <QPainter>
#include <QTemporaryDir>
#include <QTransform>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

namespace {

struct Text
{
    QString text;
    QRectF box;
};

// The texts of an SVG that Qt's generator wrote and the rectangles they take:
// each group carries its transform (a translation, or a rotation for a
// vertical axis title), each text its font and its baseline's start.
QVector<Text> textsOf(const QByteArray &svg)
{
    QVector<Text> texts;
    QXmlStreamReader xml(svg);
    QTransform transform;
    QFont font;
    QPointF at;
    bool inText = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("g")) {
            const QStringList m = xml.attributes()
                                      .value("transform")
                                      .toString()
                                      .section('(', 1)
                                      .section(')', 0, 0)
                                      .split(',');
            transform = m.size() == 6
                            ? QTransform(m.at(0).toDouble(), m.at(1).toDouble(), m.at(2).toDouble(),
                                         m.at(3).toDouble(), m.at(4).toDouble(), m.at(5).toDouble())
                            : QTransform();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("text")) {
            const QXmlStreamAttributes a = xml.attributes();
            font = QFont(a.value("font-family").toString());
            font.setPixelSize(qRound(a.value("font-size").toDouble()));
            font.setWeight(a.value("font-weight").toInt() >= 600 ? QFont::Bold : QFont::Normal);
            at = QPointF(a.value("x").toDouble(), a.value("y").toDouble());
            inText = true;
        } else if (xml.isEndElement() && xml.name() == QLatin1String("text")) {
            inText = false;
        } else if (inText && xml.isCharacters() && !xml.text().trimmed().isEmpty()) {
            const QString text = xml.text().toString();
            const QFontMetricsF metrics(font);
            const QRectF local(at.x(), at.y() - metrics.ascent(), metrics.horizontalAdvance(text),
                               metrics.ascent() + metrics.descent());
            texts.append({text.trimmed(), transform.mapRect(local)});
        }
    }
    return texts;
}

} // namespace

class FiguresTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void textsStayApartAndInside_data();
    void textsStayApartAndInside();
    void aViewDrawsAtItsOwnSize();

private:
    void add(const QString &analysis, const QVector<Engine::FigureItem> &items);

    QTemporaryDir m_dir;
    QVector<QPair<QString, Engine::FigureItem>> m_items;
};

void FiguresTest::add(const QString &analysis, const QVector<Engine::FigureItem> &items)
{
    for (const Engine::FigureItem &item : items)
        m_items.append({analysis + QLatin1Char('/') + item.file, item});
}

// The results of chemtk's analyses on the bundled examples, with the options
// that give their figures the most to show.
void FiguresTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
    qputenv("CHEMTK_PLUGIN", CHEMTK_PLUGIN_PATH);
    CommonOptions common;
    common.cacheDirectory = m_dir.filePath("cache");
    common.quiet = true;
    Session session(common);
    session.loadPlugin();
    const QString examples = QStringLiteral(CHEMTK_EXAMPLES);

    Engine::PcaOptions pca;
    pca.input.path = examples + "/spectra.csv";
    pca.contributions = QStringLiteral("flagged");
    pca.validation.folds = 5;
    pca.figures.colorBy = QStringLiteral("group");
    const Engine::PcaResult classic = Engine::PcaAnalysis(pca).run(session);
    add("pca", classic.figures());
    pca.limits.method = QStringLiteral("data-driven");
    pca.validation = Engine::ValidationOptions();
    add("data-driven", Engine::PcaAnalysis(pca).run(session).figures());

    Engine::WriteOptions writing;
    writing.folder = m_dir.filePath("model");
    Engine::OutputFolder folder(writing);
    classic.write(folder);
    folder.commit();
    Engine::PredictOptions predict;
    predict.model = m_dir.filePath("model/loadings.qvi");
    predict.data.path = examples + "/new_spectra.csv";
    predict.contributions = QStringLiteral("flagged");
    predict.figures.colorBy = QStringLiteral("group");
    add("predict", Engine::PredictAnalysis(predict).run(session)->figures());

    Engine::SimcaTrainOptions simca;
    simca.input.path = examples + "/spectra.csv";
    simca.classColumn = QStringLiteral("group");
    simca.classes = QStringLiteral("A,B");
    add("simca", Engine::SimcaTrainAnalysis(simca).run(session).figures());

    Engine::PlsOptions pls;
    pls.input.path = examples + "/calibration.csv";
    pls.responses = QStringList{"moisture"};
    pls.validation.folds = 5;
    add("pls", Engine::PlsAnalysis(pls).run(session).figures());
    QCOMPARE(m_items.size(), 6 + 5 + 3 + 3 + 4);
}

void FiguresTest::textsStayApartAndInside_data()
{
    QTest::addColumn<int>("item");
    QTest::addColumn<QSize>("size");
    for (int i = 0; i < m_items.size(); ++i) {
        for (const QSize &size : {QSize(1000, 620), QSize(500, 400)}) {
            const QString row = QStringLiteral("%1 %2x%3")
                                    .arg(m_items.at(i).first)
                                    .arg(size.width())
                                    .arg(size.height());
            QTest::newRow(qPrintable(row)) << i << size;
        }
    }
}

void FiguresTest::textsStayApartAndInside()
{
    QFETCH(int, item);
    QFETCH(QSize, size);
    Figures::Style style;
    style.size = size;
    const Figures::Figure figure = m_items.at(item).second.make();
    const QVector<Text> texts = textsOf(figure.svg(style));
    QVERIFY(texts.size() > 5);
    // Where a reader should look at them (CHEMTK_FIGURES=folder keeps them).
    const QString kept = qEnvironmentVariable("CHEMTK_FIGURES");
    if (!kept.isEmpty()) {
        const QString name = QString(m_items.at(item).first).replace('/', '-').replace(".png", "");
        QVERIFY(QDir().mkpath(kept));
        QVERIFY(figure.image(style).save(
            QStringLiteral("%1/%2-%3.png").arg(kept, name).arg(size.width())));
    }
    const QRectF picture(QPointF(0, 0), QSizeF(size));
    for (int i = 0; i < texts.size(); ++i) {
        // A pixel of a glyph's side bearing aside.
        const QRectF box = texts.at(i).box.adjusted(1, 1, -1, -1);
        QVERIFY2(picture.contains(box),
                 qPrintable(QStringLiteral("\"%1\" leaves the picture").arg(texts.at(i).text)));
        for (int j = i + 1; j < texts.size(); ++j)
            QVERIFY2(!box.intersects(texts.at(j).box),
                     qPrintable(QStringLiteral("\"%1\" covers \"%2\"")
                                    .arg(texts.at(i).text, texts.at(j).text)));
    }
}

// A figure drawn into a view's rectangle is laid out for it: what a 500 x
// 400 view shows is the 500 x 400 picture, not the large one scaled down.
void FiguresTest::aViewDrawsAtItsOwnSize()
{
    const Figures::Figure figure = m_items.first().second.make();
    Figures::Style small;
    small.size = QSize(500, 400);
    QImage view(small.size, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&view);
        figure.paint(painter, small.size);
    }
    QCOMPARE(view, figure.image(small).convertToFormat(QImage::Format_ARGB32_Premultiplied));
    const QImage scaled = figure.image(Figures::Style())
                              .scaled(small.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QVERIFY(view != scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

QTEST_MAIN(FiguresTest)
#include "figurestest.moc"
