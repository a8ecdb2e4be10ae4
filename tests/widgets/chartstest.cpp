// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/charts/chart.h"
#include "widgets/charts/chartsettings.h"
#include "widgets/iconfont.h"

#include <QFile>
#include <QFontDatabase>
#include <QGraphicsScene>
#include <QImage>
#include <QListView>
#include <QPushButton>
#include <QPainter>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace Charts;

namespace {

// A chart whose plot area runs from x 100 to 600 and y 50 to 350.
struct Fixture
{
    QGraphicsScene scene;
    Chart *chart = new Chart;
    Fixture()
    {
        scene.addItem(chart);
        chart->axis(LEFT);
        chart->axis(BOTTOM);
        chart->axis(LEFT)->axis()->setLine(QLineF(100, 350, 100, 50));
        chart->axis(BOTTOM)->axis()->setLine(QLineF(100, 350, 600, 350));
    }
    Axis *x() { return chart->axis(BOTTOM)->axis(); }
    Axis *y() { return chart->axis(LEFT)->axis(); }
};

QVector<QPointF> wave(int count, double from, double to)
{
    QVector<QPointF> points;
    for (int i = 0; i < count; ++i) {
        const double x = from + (to - from) * i / (count - 1);
        points.append(QPointF(x, std::sin(x * 0.37) + 0.001 * i));
    }
    return points;
}

} // namespace

class ChartsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void palette();
    void addPlotFailures_data();
    void addPlotFailures();
    void gridComesWithTheFirstLineOnly();
    void gridLiesUnderEveryPlot();
    void fitInView();
    void fitInViewOfFlatData();
    void segmentCacheKeepsColumnExtremes();
    void segmentCacheOfSparsePoints();
    void cacheReusedOnPanRebuiltOnZoom();
    void zoomKeepsThePointUnderTheCursor();
    void panMovesByPixels();
    void axisTicksAndMapping();
    void layersMoveAndHide();
    void iconFontIsEmbedded();
};

void ChartsTest::palette()
{
    QCOMPARE(paletteColors().size(), 15);
    QCOMPARE(paletteColors().at(12).name, QStringLiteral("turqoise"));
    QCOMPARE(Charts::palette(2), QColor(5, 217, 5));
    QCOMPARE(Charts::palette(15), QColor(0, 0, 0));
    QCOMPARE(Charts::palette(17), QColor(5, 217, 5));
}

void ChartsTest::addPlotFailures_data()
{
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("x");
    QTest::addColumn<bool>("nullPlot");
    QTest::addColumn<QString>("message");
    QTest::newRow("y at bottom") << int(BOTTOM) << int(BOTTOM) << true << "Y axis has to be LEFT or RIGHT";
    QTest::newRow("x at left") << int(LEFT) << int(RIGHT) << true << "X axis has to be BOTTOM or TOP";
    QTest::newRow("null plot") << int(RIGHT) << int(TOP) << true << "Can not add NULL plot";
}

void ChartsTest::addPlotFailures()
{
    QFETCH(int, y);
    QFETCH(int, x);
    QFETCH(bool, nullPlot);
    QFETCH(QString, message);
    Chart chart;
    PlotLine line;
    try {
        chart.addPlot(nullPlot ? nullptr : &line, Position(y), Position(x));
        QFAIL("no exception");
    } catch (const std::logic_error &e) {
        QCOMPARE(QString(e.what()), message);
    }
    QVERIFY(chart.plots().isEmpty());
    QVERIFY(!chart.hasAxis(Position(y)) || Position(y) == LEFT);
}

void ChartsTest::gridComesWithTheFirstLineOnly()
{
    Chart chart;
    PlotLine *first = chart.createPlotLine();
    QCOMPARE(chart.plots().size(), 2);
    QCOMPARE(chart.plots().at(1)->kind(), int(Plot::Grid));
    QVERIFY(!chart.plots().at(1)->isListed());
    QCOMPARE(first->name(), QStringLiteral("1"));
    PlotLine *second = chart.createPlotLine(RIGHT, TOP);
    QCOMPARE(chart.plots().size(), 3);
    QCOMPARE(second->name(), QStringLiteral("3"));
    QCOMPARE(second->xAxis(), chart.axis(TOP)->axis());
}

void ChartsTest::gridLiesUnderEveryPlot()
{
    // The grid is created with the first plot, after it; it must still be
    // painted under it, or each grid line cuts a notch into the first curve.
    ChartView view;
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    PlotLine *first = view.chart()->createPlotLine();
    first->setColor(Qt::red);
    first->setPoints({{0, 0.5}, {10, 0.5}});
    PlotLine *second = view.chart()->createPlotLine();
    second->setColor(Qt::blue);
    second->setPoints({{0, 0.25}, {10, 0.25}});
    view.chart()->axis(LEFT)->axis()->setRange(0, 1);
    view.chart()->axis(BOTTOM)->axis()->setRange(0, 10);
    QCoreApplication::processEvents();

    QImage image(view.viewport()->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        view.scene()->render(&painter, QRectF(image.rect()), view.sceneRect());
    }
    const Axis *x = view.chart()->axis(BOTTOM)->axis();
    const Axis *y = view.chart()->axis(LEFT)->axis();
    QVERIFY(!x->ticks().isEmpty());
    int probed = 0;
    for (double tick : x->ticks()) {
        if (tick <= 0 || tick >= 10)
            continue;
        // On the grid line, the curve looks as it does beside it.
        const int column = qRound(x->valueToPixel(tick));
        for (double value : {0.5, 0.25}) {
            const int row = int(std::floor(y->valueToPixel(value)));
            QCOMPARE(image.pixelColor(column, row), image.pixelColor(column + 4, row));
        }
        ++probed;
    }
    QVERIFY(probed > 0);
}

void ChartsTest::fitInView()
{
    Fixture f;
    PlotLine *line = f.chart->createPlotLine();
    line->setPoints({{10, 1}, {15, 5}, {20, 3}});
    f.chart->fitInView({BOTTOM, TOP, LEFT, RIGHT});
    QCOMPARE(f.x()->min(), 9.0);
    QCOMPARE(f.x()->max(), 21.0);
    QVERIFY(qFuzzyCompare(f.y()->min(), 0.6));
    QVERIFY(qFuzzyCompare(f.y()->max(), 5.4));
}

void ChartsTest::fitInViewOfFlatData()
{
    Fixture f;
    QVector<QPointF> flat;
    for (int i = 0; i < 1000; ++i)
        flat.append(QPointF(i, 0.618));
    f.chart->createPlotLine()->setPoints(flat);
    f.chart->fitInView();
    QVERIFY(f.y()->max() > f.y()->min());
    QVERIFY(std::isfinite(f.y()->valueToPixel(0.618)));
    QVERIFY(!f.y()->ticks().isEmpty());
    for (double tick : f.y()->ticks())
        QVERIFY(std::isfinite(tick));
    // Painting the whole chart works too.
    QImage image(700, 400, QImage::Format_ARGB32);
    QPainter painter(&image);
    f.scene.render(&painter);
}

void ChartsTest::segmentCacheKeepsColumnExtremes()
{
    Fixture f;
    PlotLine *line = f.chart->createPlotLine();
    line->setPoints(wave(5000, 0, 100));
    f.x()->setRange(0, 100);
    f.y()->setRange(-2, 2);
    QVERIFY(line->ensureCache());
    const int segments = line->segmentCache().size() / 2;
    // About two segments per pixel column of the 500-pixel axis, not 4999.
    QVERIFY2(segments >= 990 && segments <= 1010, qPrintable(QString::number(segments)));
    QCOMPARE(line->segmentCache().size() % 2, 0);
    // Relative to the pixel of (0, 0): the first point (0, 0) is at the origin.
    QCOMPARE(line->segmentCache().first(), QPointF(0, 0));
}

void ChartsTest::segmentCacheOfSparsePoints()
{
    Fixture f;
    PlotLine *line = f.chart->createPlotLine();
    line->setPoints({{0, 0}, {10, 1}, {20, 0}, {30, 1}, {40, 0}});
    f.x()->setRange(0, 40);
    f.y()->setRange(0, 1);
    line->ensureCache();
    // First and last once, every point of its own column four times.
    QCOMPARE(line->segmentCache().size(), 1 + 4 * 3 + 1);
    QCOMPARE(line->segmentCache().at(1), line->segmentCache().at(2));
}

void ChartsTest::cacheReusedOnPanRebuiltOnZoom()
{
    Fixture f;
    PlotLine *line = f.chart->createPlotLine();
    line->setPoints(wave(5000, 0, 100));
    f.x()->setRange(0, 100);
    f.y()->setRange(-2, 2);
    QVERIFY(line->ensureCache());  // built
    QVERIFY(line->ensureCache());  // built again, now with its scales remembered
    QVERIFY(!line->ensureCache()); // unchanged: reused

    f.chart->pan(QPointF(50, 0), {BOTTOM}); // same scale, still inside the cached span
    QVERIFY(!line->ensureCache());

    f.chart->zoom(0.5, QPointF(350, 200), {BOTTOM});
    QVERIFY(line->ensureCache());
}

void ChartsTest::zoomKeepsThePointUnderTheCursor()
{
    Fixture f;
    f.x()->setRange(0, 100);
    f.y()->setRange(0, 10);
    const QPointF point(225, 290); // x value 25, y value 2
    f.chart->zoom(2.0, point, {LEFT, BOTTOM});
    QVERIFY(qFuzzyCompare(f.x()->pixelToValue(225), 25.0));
    QVERIFY(qFuzzyCompare(f.y()->pixelToValue(290), 2.0));
    QVERIFY(qFuzzyCompare(f.x()->max() - f.x()->min(), 200.0));
    f.chart->zoom(0.5, point, {BOTTOM});
    QVERIFY(qFuzzyCompare(f.x()->max() - f.x()->min(), 100.0));
    QVERIFY(qFuzzyCompare(f.y()->max() - f.y()->min(), 20.0)); // not listed: unchanged
}

void ChartsTest::panMovesByPixels()
{
    Fixture f;
    f.x()->setRange(0, 100);
    f.y()->setRange(0, 10);
    f.chart->pan(QPointF(50, 30), {BOTTOM, LEFT});
    QVERIFY(qFuzzyCompare(f.x()->min(), -10.0)); // 50 of 500 pixels is a tenth of the range
    QVERIFY(qFuzzyCompare(1 + f.y()->min(), 1 + 1.0)); // 30 pixels down of 300 towards larger y
}

void ChartsTest::axisTicksAndMapping()
{
    Fixture f;
    f.x()->setRange(0, 10);
    QCOMPARE(f.x()->valueToPixel(0), 100.0);
    QCOMPARE(f.x()->valueToPixel(10), 600.0);
    QCOMPARE(f.x()->ticks(), (QVector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    f.y()->setRange(0, 1);
    QCOMPARE(f.y()->valueToPixel(1), 50.0);
}

void ChartsTest::layersMoveAndHide()
{
    Chart chart;
    PlotLine *a = chart.createPlotLine();
    PlotLine *b = chart.createPlotLine();
    ChartSettings settings(&chart);
    // Rows show the list backwards: b, grid, a.
    QCOMPARE(settings.layers()->rowCount(), 3);
    QCOMPARE(settings.layers()->data(settings.layers()->index(0)).toString(), b->name());

    settings.layerList()->setCurrentIndex(settings.layers()->index(2)); // a, at the bottom
    QVERIFY(QMetaObject::invokeMethod(&settings, "moveBottom"));
    QCOMPARE(chart.plots().first(), a);
    QVERIFY(QMetaObject::invokeMethod(&settings, "moveTop"));
    QCOMPARE(chart.plots().last(), a);
    QCOMPARE(settings.layerList()->currentIndex().row(), 0); // the row follows the layer
    QVERIFY(QMetaObject::invokeMethod(&settings, "moveUp")); // already on top: nothing
    QCOMPARE(chart.plots().last(), a);
    QVERIFY(QMetaObject::invokeMethod(&settings, "moveDown"));
    QCOMPARE(chart.plots().at(1), a);

    QVERIFY(QMetaObject::invokeMethod(&settings, "hideUnhide"));
    QVERIFY(!a->isVisible());
    QCOMPARE(settings.hideButton()->text(), QStringLiteral("Show"));
}

void ChartsTest::iconFontIsEmbedded()
{
    QVERIFY(QFile::exists(IconFont::resourcePath()));
    QCOMPARE(IconFont::resourcePath(), QStringLiteral(":/fonts/fontawesome-4.7.0.ttf"));
    QVERIFY(QFontDatabase().families().contains(IconFont::font().family()));
    QCOMPARE(IconFont::text("eye"), QString(QChar(0xf06e)));
    QVERIFY(IconFont::text("no such icon").isEmpty());
    const QImage icon = IconFont::pixmap("eye", 32).toImage();
    bool inked = false;
    for (int y = 0; y < icon.height() && !inked; ++y)
        for (int x = 0; x < icon.width() && !inked; ++x)
            inked = qAlpha(icon.pixel(x, y)) > 0;
    QVERIFY2(inked, "the icon font draws nothing");
}

QTEST_MAIN(ChartsTest)
#include "chartstest.moc"
