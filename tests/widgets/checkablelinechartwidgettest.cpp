// SPDX-License-Identifier: BSD-3-Clause
#include "data/scopedmapping.h"
#include "widgets/charts/chart.h"
#include "widgets/checkablelinechartwidget.h"
#include "widgets/checkabletablemodel.h"

#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

Matrix makeSpectra(const QString &name, int samples)
{
    Matrix m(name, DataFile::ReadWrite);
    const int wavelengths = 400;
    m->setWavelengths(quint64(wavelengths));
    m->setSamples(quint64(samples));
    for (int i = 0; i < wavelengths; ++i)
        m->calibration()[i] = float(1100 + 2 * i);
    for (int r = 0; r < samples; ++r) {
        const ScopedMapping row(m, 0, quint64(r));
        for (int i = 0; i < wavelengths; ++i) {
            const double x = 1100 + 2 * i;
            row[quint64(i)] = float(0.2 + 0.1 * r + (1.0 + 0.3 * r) * std::exp(-std::pow((x - 1450) / 60, 2))
                                    + 0.6 * std::exp(-std::pow((x - 1700 - 10 * r) / 40, 2)));
        }
        m->metadataValue(r, "sample") = QStringLiteral("S%1").arg(r + 1);
    }
    return m;
}

QList<Charts::PlotLine *> lines(Charts::Chart *chart)
{
    QList<Charts::PlotLine *> result;
    for (Charts::Plot *plot : chart->plots()) {
        if (auto *line = qobject_cast<Charts::PlotLine *>(plot))
            result.append(line);
    }
    return result;
}

} // namespace

class CheckableLineChartWidgetTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fourSamplesDrawFourColouredLines();
    void checkingFollowsTheTable();
    void nullDatasetDrawsAPlaceholder();
    void renderToPng();
};

void CheckableLineChartWidgetTest::fourSamplesDrawFourColouredLines()
{
    QTemporaryDir dir;
    CheckableLineChartWidget widget;
    widget.setMatrix(makeSpectra(dir.filePath("four"), 4));
    QCOMPARE(widget.selectFirstButton()->text(), QStringLiteral("Select first 4"));
    const QList<Charts::PlotLine *> drawn = lines(widget.chart());
    QCOMPARE(drawn.size(), 4);
    const QList<QColor> colors{Qt::black, Qt::red, QColor(5, 217, 5), Qt::blue};
    for (int i = 0; i < 4; ++i)
        QCOMPARE(drawn.at(i)->color(), colors.at(i));
    QCOMPARE(drawn.at(0)->points().size(), 400);
    QCOMPARE(drawn.at(0)->points().first().x(), 1100.0);
}

void CheckableLineChartWidgetTest::checkingFollowsTheTable()
{
    QTemporaryDir dir;
    CheckableLineChartWidget widget;
    widget.setMatrix(makeSpectra(dir.filePath("many"), 14));
    QCOMPARE(widget.selectFirstButton()->text(), QStringLiteral("Select first 10"));
    QCOMPARE(lines(widget.chart()).size(), 10);
    QVERIFY(widget.model()->isChecked(9));
    QVERIFY(!widget.model()->isChecked(10));

    widget.model()->uncheckAll();
    QCOMPARE(lines(widget.chart()).size(), 0);
    widget.model()->setData(widget.model()->index(12, 0), Qt::Checked, Qt::CheckStateRole);
    QCOMPARE(lines(widget.chart()).size(), 1);
    QCOMPARE(widget.model()->data(widget.model()->index(12, 1)).toString(), QStringLiteral("S13"));
}

void CheckableLineChartWidgetTest::nullDatasetDrawsAPlaceholder()
{
    CheckableLineChartWidget widget;
    widget.setMatrix(Matrix());
    const QList<Charts::PlotLine *> drawn = lines(widget.chart());
    QCOMPARE(drawn.size(), 1);
    QCOMPARE(drawn.first()->points().size(), 1000);
    QVERIFY(std::isfinite(widget.chart()->axis(Charts::LEFT)->axis()->min()));
    QVERIFY(widget.chart()->axis(Charts::LEFT)->axis()->max() > widget.chart()->axis(Charts::LEFT)->axis()->min());
}

void CheckableLineChartWidgetTest::renderToPng()
{
    // A picture to look at: build-tree/tests/widgets/checkablelinechart.png.
    QTemporaryDir dir;
    CheckableLineChartWidget widget;
    widget.resize(1100, 520);
    widget.setMatrix(makeSpectra(dir.filePath("shown"), 6));
    widget.chart()->axis(Charts::BOTTOM)->axis()->setTitle("Wavenumber (1/cm)");
    widget.chart()->axis(Charts::LEFT)->axis()->setTitle("Absorbance");
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QCoreApplication::processEvents();
    const QString file = QDir(QCoreApplication::applicationDirPath()).filePath("checkablelinechart.png");
    QVERIFY(widget.grab().save(file));
    QVERIFY(QFileInfo(file).size() > 5000);
}

QTEST_MAIN(CheckableLineChartWidgetTest)
#include "checkablelinechartwidgettest.moc"
