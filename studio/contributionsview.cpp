// SPDX-License-Identifier: BSD-3-Clause
// The Q and T2 contributions of one chosen spectrum.
#include "viewers.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"
#include "diagnostics/pcadiagnostics.h"
#include "widgets/charts/axis.h"
#include "widgets/charts/chart.h"
#include "widgets/charts/plot.h"
#include "widgets/checkablelinechartwidget.h"
#include "widgets/checkabletablemodel.h"
#include "widgets/tableview.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/outputfolder.h"
#include "engine/simcaanalysis.h"
#include "engine/stagedoutputs.h"
#include "figures/colours.h"
#include "figures/drawing.h"
#include "figures/spectrafigures.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsSceneMouseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QFontDatabase>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QJsonArray>
#include <QJsonObject>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <optional>

ContributionsView::ContributionsView(QWidget *parent)
    : QWidget(parent)
    , m_list(new QListWidget)
    , m_view(new Charts::ChartView)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_list->setMaximumWidth(220);
    layout->addWidget(m_list);
    layout->addWidget(m_view, 1);
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int item) {
        if (item >= 0)
            showSpectrum(m_list->item(item)->data(Qt::UserRole).toInt());
    });
}

bool ContributionsView::shows(const Matrix &dataset)
{
    if (!dataset || dataset->samples() < 2 || dataset->samples() % 2 != 0 || dataset->wavelengths() == 0)
        return false;
    const int column = dataset->metadata().keys().indexOf(QStringLiteral("contribution"));
    return column >= 0 && dataset->metadata().cell(0, column).toString() == QLatin1String("Q")
           && dataset->metadata().cell(1, column).toString() == QLatin1String("T2");
}

void ContributionsView::setDataset(const Matrix &contributions)
{
    m_dataset = contributions;
    m_shown = -1;
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    Charts::Chart *chart = m_view->chart();
    while (!chart->plots().isEmpty())
        chart->removePlot(chart->plots().first());
    if (!shows(contributions))
        return;
    const MetadataTable &table = contributions->metadata();
    // Each spectrum has two rows, so no column names them one to a row:
    // the usual naming columns by their names.
    int names = -1;
    for (const char *wanted : {"sample", "name", "id"}) {
        for (int c = 0; c < table.keys().size() && names < 0; ++c) {
            if (table.keys().at(c).compare(QLatin1String(wanted), Qt::CaseInsensitive) == 0)
                names = c;
        }
    }
    m_names.clear();
    for (int spectrum = 0; spectrum < int(contributions->samples() / 2); ++spectrum) {
        const QString name = names >= 0 ? table.cell(2 * spectrum, names).toString() : QString();
        m_names << (name.isEmpty() ? tr("spectrum %1").arg(spectrum + 1) : name);
    }
    const int flagColumn = table.keys().indexOf(QStringLiteral("flag"));
    const int statistic = table.keys().indexOf(QStringLiteral("statistic"));
    // Flagged spectra first, each group in the file's order.
    QList<QListWidgetItem *> flagged, regular;
    for (int spectrum = 0; spectrum < int(contributions->samples() / 2); ++spectrum) {
        const QString flag = flagColumn >= 0 ? table.cell(2 * spectrum, flagColumn).toString() : QString();
        const bool isFlagged = !flag.isEmpty() && flag != QLatin1String("regular");
        auto *item = new QListWidgetItem(QStringLiteral("%1%2\nQ %3, T2 %4")
                                             .arg(m_names.at(spectrum),
                                                  isFlagged ? QStringLiteral(" (%1)").arg(flag) : QString(),
                                                  QString::number(table.cell(2 * spectrum, statistic).toDouble(), 'g', 4),
                                                  QString::number(table.cell(2 * spectrum + 1, statistic).toDouble(), 'g', 4)));
        item->setData(Qt::UserRole, spectrum);
        if (isFlagged)
            item->setForeground(QColor(200, 0, 0));
        (isFlagged ? flagged : regular).append(item);
    }
    for (QListWidgetItem *item : flagged + regular)
        m_list->addItem(item);
    m_list->setCurrentRow(0);
    showSpectrum(m_list->item(0)->data(Qt::UserRole).toInt());
}

void ContributionsView::showSpectrum(int spectrum)
{
    m_shown = spectrum;
    Charts::Chart *chart = m_view->chart();
    while (!chart->plots().isEmpty())
        chart->removePlot(chart->plots().first());
    const quint64 d = m_dataset->wavelengths();
    const float *axis = m_dataset->calibration();
    const ScopedMapping rows(m_dataset, 0, quint64(2 * spectrum), 2 * d);
    const QStringList names{tr("Q contributions"), tr("T2 contributions")};
    for (int which = 0; which < 2; ++which) {
        QVector<QPointF> points;
        points.reserve(int(d));
        for (quint64 j = 0; j < d; ++j)
            points.append(QPointF(axis ? double(axis[j]) : double(j + 1), double(rows.data()[which * d + j])));
        Charts::PlotLine *line = chart->createPlotLine();
        line->setName(names.at(which));
        line->setColor(Figures::groupColour(which));
        line->setPoints(points);
    }
    chart->axis(Charts::BOTTOM)->axis()->setTitle(tr("Wavelength"));
    chart->axis(Charts::LEFT)->axis()->setTitle(
        tr("Contribution of %1 (Q blue, T2 red)").arg(m_names.value(spectrum)));
    chart->fitInView();
    chart->update();
}
