// SPDX-License-Identifier: BSD-3-Clause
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

namespace {

QStringList scoreColumns(const Matrix &dataset)
{
    QStringList columns;
    if (!dataset)
        return columns;
    for (const QString &key : dataset->metadata().keys()) {
        if (key.startsWith(QLatin1String("PC")) && key.endsWith(QLatin1String("_score")))
            columns << key;
    }
    return columns;
}

double cellNumber(const Matrix &dataset, int row, int column)
{
    bool ok = false;
    const double value = dataset->metadata().cell(row, column).toDouble(&ok);
    return ok ? value : std::nan("");
}

// Numbers as they are held, in the fewest digits that give them back (no
// "0.00286712..." cut at a column's edge, no 2.0000000001).
class NumberDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant &value, const QLocale &locale) const override
    {
        if (value.userType() == QMetaType::Double || value.userType() == QMetaType::Float)
            return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        return QStyledItemDelegate::displayText(value, locale);
    }
};

} // namespace

ScoresView::ScoresView(QWidget *parent)
    : QWidget(parent)
    , m_x(new QComboBox)
    , m_y(new QComboBox)
    , m_colour(new QComboBox)
    , m_view(new Charts::ChartView)
    , m_legend(new QLabel)
{
    auto *bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("x")));
    bar->addWidget(m_x);
    bar->addWidget(new QLabel(tr("y")));
    bar->addWidget(m_y);
    bar->addWidget(new QLabel(tr("colour by")));
    bar->addWidget(m_colour);
    bar->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);
    m_legend->setWordWrap(true);
    m_legend->setTextFormat(Qt::RichText);
    m_legend->setObjectName(QStringLiteral("legend"));
    layout->addWidget(m_legend);
    for (QComboBox *box : {m_x, m_y, m_colour})
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (QComboBox *box : {m_x, m_y, m_colour})
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { redraw(); });
    m_view->viewport()->installEventFilter(this);
}

void ScoresView::setDataset(const Matrix &scored)
{
    m_dataset = scored;
    m_selection.clear();
    const QStringList columns = scoreColumns(scored);
    for (QComboBox *box : {m_x, m_y, m_colour})
        box->blockSignals(true);
    m_x->clear();
    m_y->clear();
    m_colour->clear();
    m_x->addItems(columns);
    m_y->addItems(columns);
    m_y->setCurrentIndex(std::min(1, int(columns.size()) - 1));
    m_colour->addItem(tr("(none)"));
    int classes = -1;
    if (scored) {
        for (const QString &key : scored->metadata().keys()) {
            if (columns.contains(key))
                continue;
            m_colour->addItem(key);
            // Coloured at first by the first column that holds a few
            // classes.
            QSet<QString> values;
            const int column = scored->metadata().keys().indexOf(key);
            for (quint64 r = 0; r < scored->samples() && values.size() <= 30; ++r)
                values.insert(scored->metadata().cell(int(r), column).toString());
            if (classes < 0 && values.size() > 1 && values.size() <= 30 && quint64(values.size()) < scored->samples() / 2)
                classes = m_colour->count() - 1;
        }
    }
    if (classes > 0)
        m_colour->setCurrentIndex(classes);
    for (QComboBox *box : {m_x, m_y, m_colour})
        box->blockSignals(false);
    redraw();
}

void ScoresView::setLimits(const std::optional<PcaDiagnostics::Limits> &limits)
{
    m_limits = limits;
    redraw();
}

void ScoresView::redraw()
{
    Charts::Chart *chart = m_view->chart();
    while (!chart->plots().isEmpty())
        chart->removePlot(chart->plots().first());
    m_points.clear();
    m_legend->clear();
    if (!m_dataset || m_x->currentIndex() < 0)
        return;
    const QStringList keys = m_dataset->metadata().keys();
    const int x = keys.indexOf(m_x->currentText()), y = keys.indexOf(m_y->currentText());
    const quint64 samples = m_dataset->samples();
    QVector<QPointF> picked;
    for (int r = 0; r < int(samples); ++r) {
        m_points.append(QPointF(cellNumber(m_dataset, r, x), cellNumber(m_dataset, r, y)));
        if (m_selection.contains(r))
            picked.append(m_points.last());
    }
    // The colours and the legend of chemtk's score pictures: classes in
    // their palette (a model's own, where the dataset keeps them), numbers
    // on the viridis ramp.
    Figures::Figure::Content colouring;
    QVector<QColor> colours(int(samples), Figures::groupColour(0));
    QStringList legend;
    auto swatch = [](const QColor &colour, const QString &mark) {
        return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour.name(), mark);
    };
    if (m_colour->currentIndex() > 0) {
        const QString column = m_colour->currentText();
        colours = Figures::Drawing::colourRows(colouring, m_dataset, column, samples,
                                               m_dataset->header().value(QStringLiteral("class_colours")).toMap().value(column).toMap());
        for (const Figures::LegendEntry &entry : qAsConst(colouring.legend))
            legend << swatch(entry.color, QStringLiteral("&#9679;")) + QLatin1Char(' ') + entry.text.toHtmlEscaped();
        if (colouring.legendLeftOut > 0)
            legend << tr("and %1 more").arg(colouring.legendLeftOut);
        if (colouring.bar) {
            legend << tr("%1 from %2 %3 to %4 %5")
                          .arg(column.toHtmlEscaped(), QString::number(colouring.bar->min, 'g', 4),
                               swatch(Figures::ramp(0), QStringLiteral("&#9679;")),
                               QString::number(colouring.bar->max, 'g', 4),
                               swatch(Figures::ramp(1), QStringLiteral("&#9679;")));
        }
    }
    QVector<QRgb> order;
    QMap<QRgb, QVector<QPointF>> byColour;
    for (int r = 0; r < int(samples); ++r) {
        const QRgb rgb = colours.at(r).rgb();
        if (!byColour.contains(rgb))
            order.append(rgb);
        byColour[rgb].append(m_points.at(r));
    }
    for (QRgb rgb : qAsConst(order)) {
        Charts::PlotScatter *scatter = chart->createPlotScatter();
        scatter->setColor(QColor(rgb));
        scatter->setPoints(byColour.value(rgb));
    }
    // The brushed spectra on top, larger and framed.
    const QColor brushColour(230, 120, 0);
    Charts::PlotScatter *brushed = chart->createPlotScatter();
    brushed->setName(tr("selected"));
    brushed->setColor(brushColour);
    brushed->setMarker(Charts::PlotScatter::Square);
    brushed->setMarkerSize(10);
    brushed->setPoints(picked);
    if (!picked.isEmpty())
        legend << swatch(brushColour, QStringLiteral("&#9632;")) + QLatin1Char(' ') + tr("selected (%1)").arg(picked.size());
    // Hotelling's ellipse of these two components at the first level, as
    // chemtk's score pictures draw it.
    const int a = m_x->currentText().mid(2).section('_', 0, 0).toInt() - 1;
    const int b = m_y->currentText().mid(2).section('_', 0, 0).toInt() - 1;
    if (m_limits && a >= 0 && b >= 0 && m_limits->components > std::max(a, b) && !m_limits->levels.isEmpty()) {
        const double t2 = PcaDiagnostics::t2Limit(2, m_limits->samples, m_limits->levels.first(), false);
        const double rx = std::sqrt(t2 * m_limits->variances[size_t(a)]);
        const double ry = std::sqrt(t2 * m_limits->variances[size_t(b)]);
        QVector<QPointF> ellipse;
        for (int i = 0; i <= 180; ++i)
            ellipse.append(QPointF(rx * std::cos(2 * M_PI * i / 180), ry * std::sin(2 * M_PI * i / 180)));
        Charts::PlotLine *line = chart->createPlotLine();
        const QString name = tr("T2 %1 % (2 components)").arg(100 * m_limits->levels.first());
        line->setName(name);
        line->setColor(Qt::black);
        line->setPoints(ellipse);
        legend << swatch(Qt::black, QStringLiteral("&#8212;")) + QLatin1Char(' ') + name;
    }
    m_legend->setText(legend.join(QStringLiteral("&nbsp;&nbsp; ")));
    chart->axis(Charts::BOTTOM)->axis()->setTitle(m_x->currentText());
    chart->axis(Charts::LEFT)->axis()->setTitle(m_y->currentText());
    chart->fitInView();
    chart->update();
}

QString ScoresView::legendText() const
{
    return m_legend->text();
}

QPointF ScoresView::pixelOf(int row) const
{
    Charts::Chart *chart = m_view->chart();
    const QPointF value = m_points.value(row);
    return QPointF(chart->axis(Charts::BOTTOM)->axis()->valueToPixel(value.x()),
                   chart->axis(Charts::LEFT)->axis()->valueToPixel(value.y()));
}

int ScoresView::nearest(const QPointF &pixel) const
{
    int best = -1;
    double distance = std::numeric_limits<double>::max();
    for (int r = 0; r < m_points.size(); ++r) {
        if (!std::isfinite(m_points.at(r).x()) || !std::isfinite(m_points.at(r).y()))
            continue;
        const double d = QLineF(pixelOf(r), pixel).length();
        if (d < distance) {
            distance = d;
            best = r;
        }
    }
    return distance <= 12 ? best : -1;
}

void ScoresView::setSelection(const QSet<int> &rows)
{
    if (rows == m_selection)
        return;
    m_selection = rows;
    redraw();
    Q_EMIT selectionChanged(m_selection);
}

QString ScoresView::toolTipAt(const QPoint &position) const
{
    const int row = nearest(m_view->mapToScene(position));
    if (row < 0)
        return QString();
    const QPointF point = m_points.at(row);
    return QStringLiteral("%1\n%2 %3, %4 %5")
        .arg(SpectrumNames::described(m_dataset, quint64(row), SpectrumNames::column(m_dataset->metadata())),
             m_x->currentText(), QString::number(point.x(), 'g', 4), m_y->currentText(),
             QString::number(point.y(), 'g', 4));
}

bool ScoresView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_view->viewport())
        return false;
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, m_view->viewport());
        return true;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        m_pressed = m_view->mapToScene(mouse->pos());
        m_dragging = mouse->modifiers() & Qt::ShiftModifier;
        return m_dragging;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF released = m_view->mapToScene(mouse->pos());
        if (m_dragging) {
            m_dragging = false;
            const QRectF box = QRectF(m_pressed, released).normalized();
            QSet<int> rows;
            for (int r = 0; r < m_points.size(); ++r) {
                if (box.contains(pixelOf(r)))
                    rows.insert(r);
            }
            setSelection(rows);
            return true;
        }
        if (QLineF(m_pressed, released).length() > 3)
            return false; // a pan
        const int row = nearest(released);
        QSet<int> rows = (mouse->modifiers() & Qt::ControlModifier) ? m_selection : QSet<int>();
        if (row >= 0) {
            if (rows.contains(row))
                rows.remove(row);
            else
                rows.insert(row);
        }
        setSelection(rows);
        return false;
    }
    return false;
}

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

FigureView::FigureView(QWidget *parent)
    : QWidget(parent)
{
    setMinimumSize(200, 150);
}

void FigureView::setFigure(std::function<Figures::Figure()> make)
{
    m_make = std::move(make);
    m_figure.reset();
    m_image = QImage();
    m_problem.clear();
    if (isVisible())
        render();
    update();
}

const Figures::Figure &FigureView::figure()
{
    if (!m_figure && m_make)
        m_figure = m_make();
    static const Figures::Figure none;
    return m_figure ? *m_figure : none;
}

void FigureView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    render();
}

void FigureView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (isVisible())
        render();
}

// Laid out and drawn here rather than in paintEvent(): laying a figure out
// sizes its charts, which must not happen while the window paints.
void FigureView::render()
{
    m_image = QImage();
    if (!m_make || width() <= 0 || height() <= 0)
        return;
    try {
        const Figures::Figure &shown = figure();
        const qreal ratio = devicePixelRatioF();
        QImage image(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        QPainter painter(&image);
        shown.paint(painter, size());
        painter.end();
        m_image = image;
        m_problem.clear();
    } catch (const std::exception &e) {
        m_problem = QString::fromUtf8(e.what());
    }
    update();
}

void FigureView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!m_image.isNull()) {
        painter.drawImage(QPointF(0, 0), m_image);
        return;
    }
    painter.fillRect(rect(), palette().window());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                     m_problem.isEmpty() ? tr("Nothing to draw") : m_problem);
}

DatasetViewer::DatasetViewer(QWidget *parent)
    : QTabWidget(parent)
    , m_table(new TableView)
    , m_scores(new ScoresView)
    , m_contributions(new ContributionsView)
    , m_spectra(new CheckableLineChartWidget)
    , m_summary(new QPlainTextEdit)
{
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setItemDelegate(new NumberDelegate(m_table));
    m_table->setWordWrap(false);
    m_summary->setReadOnly(true);
    m_summary->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_summary->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    addTab(m_table, tr("Table"));
    addTab(m_spectra, tr("Spectra"));
    addTab(m_scores, tr("Scores"));
    addTab(m_contributions, tr("Contributions"));
    addTab(m_summary, tr("Summary"));
    connect(m_scores, &ScoresView::selectionChanged, this, [this](const QSet<int> &rows) { setSelection(rows); });
}

void DatasetViewer::show(const Matrix &dataset, const std::optional<PcaDiagnostics::Limits> &limits,
                         std::shared_ptr<const Engine::Result> result, const QString &title)
{
    m_dataset = dataset;
    m_result = std::move(result);
    m_title = title;
    m_selection.clear();
    m_table->setModel(dataset ? &dataset->metadata() : nullptr);
    // Columns as wide as what they show (the rows in view decide).
    m_table->resizeColumnsToContents();
    if (m_table->selectionModel()) {
        connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            if (m_syncing)
                return;
            QSet<int> rows;
            for (const QModelIndex &index : m_table->selectionModel()->selectedRows())
                rows.insert(index.row());
            setSelection(rows);
        });
    }
    m_spectra->setMatrix(dataset && dataset->wavelengths() > 0 ? dataset : Matrix());
    m_scores->setDataset(dataset);
    m_scores->setLimits(limits);
    m_contributions->setDataset(dataset);
    // The figures the analysis offers, each in its tab, before the summary.
    const QString current = tabText(currentIndex());
    for (QWidget *tab : qAsConst(m_figureTabs)) {
        removeTab(indexOf(tab));
        tab->deleteLater();
    }
    m_figureTabs.clear();
    m_figures.clear();
    m_scorePicture = nullptr;
    m_contributionsPicture = nullptr;
    if (m_result) {
        // The figures of one kind for each of several classes ("Acceptance
        // A", "Acceptance B") share a tab, the class chosen in it.
        QList<Engine::FigureItem> acceptance;
        for (const Engine::FigureItem &item : m_result->figures()) {
            if (item.name.startsWith(QLatin1String("Acceptance ")))
                acceptance.append(item);
        }
        bool acceptanceShown = false;
        const auto *simca = dynamic_cast<const Engine::SimcaResult *>(m_result.get());
        for (const Engine::FigureItem &item : m_result->figures()) {
            // The score picture is what the Scores tab shows, brushable: it
            // is written from there (File > Export picture), not shown twice.
            if (item.name == QLatin1String("Score plot") && m_scores->pointCount() > 0) {
                m_scorePicture = item.make;
                continue;
            }
            // So are the contributions (chemtk's picture of the flagged ones
            // is what their tab writes); the scores of the spectra they
            // come from are shown where those are.
            if (ContributionsView::shows(dataset)
                && (item.name == QLatin1String("Contributions") || item.name == QLatin1String("Score plot"))) {
                if (item.name == QLatin1String("Contributions"))
                    m_contributionsPicture = item.make;
                continue;
            }
            if (item.name == QLatin1String("Cooman's plot") && simca)
                continue; // the Coomans view below, of any two classes
            auto *view = new FigureView;
            QWidget *tab = view;
            QString name = tabName(item.name);
            if (item.name.startsWith(QLatin1String("Acceptance "))) {
                if (acceptanceShown) {
                    delete view;
                    continue;
                }
                acceptanceShown = true;
                name = QStringLiteral("Acceptance");
                tab = new QWidget;
                auto *classes = new QComboBox;
                classes->setObjectName(QStringLiteral("classes"));
                for (const Engine::FigureItem &each : qAsConst(acceptance))
                    classes->addItem(each.name.mid(int(qstrlen("Acceptance "))));
                auto *bar = new QHBoxLayout;
                bar->addWidget(new QLabel(tr("class")));
                bar->addWidget(classes);
                bar->addStretch();
                auto *layout = new QVBoxLayout(tab);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->addLayout(bar);
                layout->addWidget(view, 1);
                connect(classes, QOverload<int>::of(&QComboBox::currentIndexChanged), view,
                        [view, acceptance](int index) {
                            if (index >= 0 && index < acceptance.size()) {
                                view->setFigure(acceptance.at(index).make);
                                view->update();
                            }
                        });
            }
            view->setObjectName(name);
            view->setFigure(item.make);
            insertTab(indexOf(m_summary), tab, name);
            m_figureTabs.append(tab);
            m_figures.append(view);
        }
    }
    if (const auto *simca = dynamic_cast<const Engine::SimcaResult *>(m_result.get()))
        addClassViews(*simca);
    m_summary->setPlainText(m_result ? m_result->text() : QString());
    // Only the views that have something to show.
    setTabVisible(indexOf(m_spectra), dataset && dataset->wavelengths() > 0);
    setTabVisible(indexOf(m_scores), m_scores->pointCount() > 0);
    setTabVisible(indexOf(m_contributions), ContributionsView::shows(dataset));
    setTabVisible(indexOf(m_summary), !m_summary->toPlainText().isEmpty());
    for (int i = 0; i < count(); ++i) {
        if (tabText(i) == current && isTabVisible(i))
            setCurrentIndex(i);
    }
}

void DatasetViewer::addClassViews(const Engine::SimcaResult &simca)
{
    const std::shared_ptr<const Engine::Result> kept = m_result;
    const QStringList classes = [&] {
        QStringList names;
        for (const Simca::ClassModel &one : simca.model.classes)
            names << one.name;
        return names;
    }();
    // Cooman's plot of the two classes chosen.
    if (classes.size() >= 2) {
        auto *tab = new QWidget;
        auto *first = new QComboBox, *second = new QComboBox;
        first->setObjectName(QStringLiteral("first"));
        second->setObjectName(QStringLiteral("second"));
        first->addItems(classes);
        second->addItems(classes);
        second->setCurrentIndex(1);
        auto *view = new FigureView;
        view->setObjectName(QStringLiteral("Coomans"));
        auto *bar = new QHBoxLayout;
        bar->addWidget(new QLabel(tr("classes")));
        bar->addWidget(first);
        bar->addWidget(new QLabel(tr("against")));
        bar->addWidget(second);
        bar->addStretch();
        auto *layout = new QVBoxLayout(tab);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addLayout(bar);
        layout->addWidget(view, 1);
        auto draw = [view, first, second, kept] {
            const auto *result = static_cast<const Engine::SimcaResult *>(kept.get());
            if (first->currentIndex() != second->currentIndex())
                view->setFigure(result->coomans(first->currentIndex(), second->currentIndex()).make);
        };
        draw();
        for (QComboBox *box : {first, second})
            connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), view, draw);
        insertTab(indexOf(m_summary), tab, QStringLiteral("Coomans"));
        m_figureTabs.append(tab);
        m_figures.append(view);
    }
    // The confusion table against the spectra's own classes, in a column
    // chosen here (the first that names classes of the model).
    auto *tab = new QWidget;
    auto *column = new QComboBox;
    column->setObjectName(QStringLiteral("own classes"));
    auto *table = new QTableWidget;
    table->setObjectName(QStringLiteral("confusion"));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("own classes in")));
    bar->addWidget(column);
    bar->addStretch();
    layout->addLayout(bar);
    layout->addWidget(table, 1);
    int guess = -1;
    for (const QString &key : simca.classified->metadata().keys()) {
        if (SpectrumNames::isComputedColumn(key) || key.endsWith(QLatin1String("_h")) || key.endsWith(QLatin1String("_q"))
            || key.endsWith(QLatin1String("_f")) || key.endsWith(QLatin1String("_decision")))
            continue;
        column->addItem(key);
        const QStringList own = Engine::Inputs::truthOf(simca.classified, key);
        if (guess < 0 && std::any_of(own.begin(), own.end(), [&](const QString &c) { return classes.contains(c); }))
            guess = column->count() - 1;
    }
    auto fill = [table, column, kept] {
        Engine::SimcaResult judged = *static_cast<const Engine::SimcaResult *>(kept.get());
        judged.classColumn = column->currentText();
        judged.truth = Engine::Inputs::truthOf(judged.classified, judged.classColumn);
        const QJsonObject performance = judged.performance();
        const QJsonArray rows = performance.value("confusion").toArray();
        QStringList headers{tr("spectra")};
        for (const Simca::ClassModel &one : judged.model.classes)
            headers << tr("accepted by %1").arg(one.name);
        headers << tr("by none");
        table->clear();
        table->setColumnCount(headers.size());
        table->setHorizontalHeaderLabels(headers);
        table->setRowCount(rows.size());
        QStringList own;
        for (int r = 0; r < rows.size(); ++r) {
            const QJsonObject row = rows.at(r).toObject();
            own << row.value("class").toString();
            table->setItem(r, 0, new QTableWidgetItem(QString::number(row.value("spectra").toInt())));
            const QJsonObject accepted = row.value("accepted_by").toObject();
            for (int c = 0; c < judged.model.classes.size(); ++c)
                table->setItem(r, c + 1, new QTableWidgetItem(QString::number(accepted.value(judged.model.classes.at(c).name).toInt())));
            table->setItem(r, headers.size() - 1, new QTableWidgetItem(QString::number(accepted.value("none").toInt())));
        }
        table->setVerticalHeaderLabels(own);
        table->resizeColumnsToContents();
    };
    if (column->count() > 0) {
        column->setCurrentIndex(std::max(0, guess));
        fill();
        connect(column, QOverload<int>::of(&QComboBox::currentIndexChanged), table, fill);
        insertTab(indexOf(m_summary), tab, QStringLiteral("Confusion"));
        m_figureTabs.append(tab);
    } else {
        delete tab;
    }
}

QString DatasetViewer::tabName(const QString &figure)
{
    // The views' names in the window, which --tab takes, where the figure's
    // own name says less.
    if (figure == QLatin1String("RMSE"))
        return QStringLiteral("Validation");
    if (figure == QLatin1String("Cooman's plot"))
        return QStringLiteral("Coomans");
    return figure;
}

FigureView *DatasetViewer::figure(const QString &name) const
{
    for (FigureView *view : m_figures) {
        if (view->objectName() == name)
            return view;
    }
    return nullptr;
}

void DatasetViewer::setSelection(const QSet<int> &rows)
{
    if (m_syncing)
        return;
    m_syncing = true;
    m_selection = rows;
    m_scores->setSelection(rows);
    if (QItemSelectionModel *selection = m_table->selectionModel()) {
        QItemSelection chosen;
        const int columns = m_table->model()->columnCount();
        for (int row : rows)
            chosen.select(m_table->model()->index(row, 0), m_table->model()->index(row, std::max(0, columns - 1)));
        selection->select(chosen, QItemSelectionModel::ClearAndSelect);
    }
    if (m_spectra->model()->matrix() && !rows.isEmpty()) {
        m_spectra->model()->uncheckAll();
        for (int row : rows)
            m_spectra->model()->setData(m_spectra->model()->index(row, 0), Qt::Checked, Qt::CheckStateRole);
    }
    m_syncing = false;
    Q_EMIT selectionChanged(rows);
}

Figures::Figure DatasetViewer::currentFigure()
{
    auto *view = qobject_cast<FigureView *>(currentWidget());
    if (!view && currentWidget())
        view = currentWidget()->findChild<FigureView *>();
    if (view) {
        if (view->hasFigure())
            return view->maker()();
    }
    if (currentWidget() == m_scores && m_scorePicture)
        return m_scorePicture();
    if (currentWidget() == m_contributions && m_contributionsPicture)
        return m_contributionsPicture();
    if (currentWidget() == m_spectra && m_dataset && m_dataset->wavelengths() > 0)
        return Figures::spectra(m_dataset, m_title, Figures::Marking());
    throw InputError("this view has no picture to write");
}

void DatasetViewer::exportPicture(const QString &png)
{
    const Figures::Figure figure = currentFigure();
    const QString svg = Engine::OutputFolder::svgFor(png);
    StagedOutputs staged;
    Engine::OutputFolder::writeFigureFiles(figure, Figures::Style(), staged.stage(png), png, staged.stage(svg), svg);
    staged.commit();
}
