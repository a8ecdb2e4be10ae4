// SPDX-License-Identifier: BSD-3-Clause
// What one node's results hold: its table, views and summary.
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
            link(view);
        }
    }
    if (const auto *simca = dynamic_cast<const Engine::SimcaResult *>(m_result.get()))
        addClassViews(*simca);
    m_summary->setPlainText(m_result ? m_result->text() : QString());
    // Only the views that have something to show.
    // An analysis's own picture of the spectra (before and after a chain)
    // takes the place of the plain one.
    setTabVisible(indexOf(m_spectra), dataset && dataset->wavelengths() > 0 && !figure(QStringLiteral("Spectra")));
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
        link(view);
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

void DatasetViewer::link(FigureView *view)
{
    m_figures.append(view);
    view->setLinkedRows(m_dataset ? m_dataset->samples() : 0);
    connect(view, &FigureView::selectionChanged, this, [this](const QSet<int> &rows) { setSelection(rows); });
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
    for (FigureView *view : qAsConst(m_figures))
        view->setSelection(rows);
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

FigureView *DatasetViewer::currentFigureView() const
{
    auto *view = qobject_cast<FigureView *>(currentWidget());
    if (!view && currentWidget())
        view = currentWidget()->findChild<FigureView *>();
    return view;
}

Figures::Figure DatasetViewer::currentFigure()
{
    if (FigureView *view = currentFigureView()) {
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
    const QString svg = Engine::OutputFolder::svgFor(png);
    StagedOutputs staged;
    // A view zoomed or panned is written as it is shown, at its size; else
    // the figure as chemtk draws it.
    FigureView *view = currentFigureView();
    if (view && view->hasFigure() && view->figure().isZoomed()) {
        Figures::Style shown;
        shown.size = view->size();
        Engine::OutputFolder::writeFigureFiles(view->figure(), shown, staged.stage(png), png, staged.stage(svg), svg);
    } else {
        Engine::OutputFolder::writeFigureFiles(currentFigure(), Figures::Style(), staged.stage(png), png,
                                               staged.stage(svg), svg);
    }
    staged.commit();
}
