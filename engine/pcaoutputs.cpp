// SPDX-License-Identifier: BSD-3-Clause
#include "engine/pcaoutputs.h"

#include <QJsonArray>

#include "engine/csv.h"
#include "engine/diagnosticsreport.h"
#include "engine/inputerror.h"
#include "engine/outputfolder.h"
#include "figures/pcafigures.h"
#include "data/spectrumnames.h"
#include "data/scopedmapping.h"
#include "data/metadatatable.h"

namespace Engine::PcaOutputs {

QString influenceTitle(const PcaDiagnostics::Limits &limits, const QString &inputName)
{
    // Every method other than DataDriven gets the "T2 and Q" title.
    return limits.method == PcaDiagnostics::Method::DataDriven
               ? QStringLiteral("Acceptance plot of %1").arg(inputName)
               : QStringLiteral("T2 and Q of %1").arg(inputName);
}

std::optional<FigureItem> contributionsFigure(const Matrix &contributions, const Matrix &judged,
                                              const QString &mode,
                                              const PcaDiagnostics::Limits &limits, bool newSpectra,
                                              const QString &title, const QString &unit,
                                              const QString &how, const QString &idColumn)
{
    // The flag column is found by its name in judged's metadata, so the order of judged's columns
    // does not matter.
    const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
    QStringList names;
    int flagged = 0;
    for (quint64 r = 0; r < judged->samples(); ++r) {
        const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
        // A flag counts only when it is non-empty and not "regular". For example, the flags
        // "regular", "Q" and "" count as one flagged spectrum.
        const bool isFlagged = !flag.isEmpty() && flag != QLatin1String("regular");
        flagged += isFlagged;
        // names follows the rows of contributions in judged's order: only the flagged spectra, or
        // every spectrum in mode "all". The count of flagged spectra is kept in both modes.
        if (isFlagged || mode == QLatin1String("all"))
            names << DiagnosticsReport::spectrumName(judged, r, idColumn);
    }
    // Even in mode "all", no flagged spectrum means no figure; writeContributions then removes the
    // old pictures and adds a note.
    if (flagged == 0)
        return std::nullopt;
    // The lambda captures contributions, names, limits and the strings by value, so the picture
    // can be drawn after this function has returned. The item's description is how followed by
    // title.
    return FigureItem{QStringLiteral("contributions.png"),
                      QStringLiteral("Contributions"),
                      {contributions, judged},
                      how + title,
                      [=] {
                          return Figures::contributions(contributions, names, limits, newSpectra,
                                                        title, unit);
                      }};
}

QJsonObject largestContributions(const Matrix &contributions, const QString &idColumn)
{
    // A null or empty matrix gives an empty object, so the report then has no
    // "largest_contributions" key.
    if (!contributions || contributions->samples() == 0)
        return {};
    // Each row holds d values, one per wavelength. All rows are mapped at once, and row r starts
    // at r * d.
    const quint64 d = contributions->wavelengths();
    const float *axis = contributions->calibration();
    const MetadataTable &table = contributions->metadata();
    // If the "contribution" column is missing, statistic is -1 and each row's "statistic" is an
    // empty string.
    const int statistic = table.keys().indexOf(QStringLiteral("contribution")); // "Q" or "T2"
    const int id = SpectrumNames::column(table, idColumn);
    QJsonArray rows;
    const ScopedMapping values(contributions, 0, 0, contributions->samples() * d);
    // Without a calibration axis the loop does nothing, and the key maps to an empty array.
    for (quint64 r = 0; r < contributions->samples() && axis; ++r) {
        const float *c = values.data() + r * d;
        // If every value in the row is zero, largest stays 0. No run is found, and "wavelengths"
        // is an empty string.
        double largest = 0;
        for (quint64 j = 0; j < d; ++j)
            largest = std::max(largest, std::abs(double(c[j])));
        // Runs of wavelengths at half the largest or more, by their total.
        QVector<QPair<double, QPair<quint64, quint64>>> runs;
        // A run is a longest stretch of neighbouring wavelengths whose size reaches half the row's
        // largest. Its total is the sum of those sizes. For example, the sizes 1, 4, 3, 0.5, 2.5
        // give largest 4 and threshold 2, so the runs are indices 1..2 with total 7 and index 4
        // with total 2.5.
        for (quint64 j = 0; j < d && largest > 0;) {
            if (std::abs(double(c[j])) < largest / 2) {
                ++j;
                continue;
            }
            const quint64 first = j;
            double total = 0;
            while (j < d && std::abs(double(c[j])) >= largest / 2)
                total += std::abs(double(c[j++]));
            runs.append({total, {first, j - 1}});
        }
        // The sort is by total, largest first. Because it is stable, runs with equal totals stay
        // in wavelength order.
        std::stable_sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        QStringList ranges;
        // Each run is printed with its axis values. With the axis 1000, 1002, ..., 1008, the
        // example above reads "1002-1004, 1008".
        for (int k = 0; k < std::min(3, int(runs.size())); ++k) {
            const double from = axis[runs[k].second.first], to = axis[runs[k].second.second];
            ranges << (from == to ? QString::number(from) : QStringLiteral("%1-%2").arg(from).arg(to));
        }
        rows.append(QJsonObject{{QStringLiteral("name"), SpectrumNames::of(contributions, r, id)},
                                {QStringLiteral("statistic"),
                                 statistic >= 0 ? table.cell(int(r), statistic).toString() : QString()},
                                {QStringLiteral("wavelengths"), ranges.join(QStringLiteral(", "))}});
    }
    return {{QStringLiteral("largest_contributions"), rows}};
}

void writeContributions(OutputFolder &folder, const Matrix &contributions, bool plots,
                        const FigureItem *figure)
{
    // The CSV is written whether or not plots are asked for.
    folder.write(QStringLiteral("contributions.csv"), {contributions}, QString(),
                 [&](const QString &file, const QString &shown) {
                     Csv::exportFile(contributions, file, shown, true);
                 });
    // With no figure, or without plots, any contributions.png and contributions.svg already in the
    // folder are removed. This stops a picture of other spectra from staying beside the new CSV.
    if (plots && figure) {
        folder.writeFigure(figure->file, figure->from, figure->how, figure->make);
        return;
    }
    folder.remove({QStringLiteral("contributions.png"), QStringLiteral("contributions.svg")});
    // The note is written only with plots; without plots no picture was asked for.
    if (plots)
        folder.note(QStringLiteral("No spectrum is flagged: contributions.png is not drawn."));
}

void writeValidation(OutputFolder &folder, const Matrix &validation, bool plots,
                     const FigureItem *figure)
{
    folder.write(QStringLiteral("validation.csv"), {validation}, QString(),
                 [&](const QString &file, const QString &shown) {
                     Csv::exportFile(validation, file, shown);
                 });
    // Works like writeContributions but adds no note, because a missing validation figure needs no
    // explanation.
    if (plots && figure)
        folder.writeFigure(figure->file, figure->from, figure->how, figure->make);
    else
        folder.remove({QStringLiteral("validation.png"), QStringLiteral("validation.svg")});
}

void requireComponents(QPair<int, int> pcs, const Matrix &loadings, const QString &path)
{
    // Only the larger of the two components is compared with the loadings' row count, one row per
    // component. For example, --pcs 2,7 against 5 components throws and names path.
    const int largest = std::max(pcs.first, pcs.second);
    if (quint64(largest) > loadings->samples())
        throw InputError(QStringLiteral("%1: --pcs %2,%3: the model has %4 components")
                             .arg(path)
                             .arg(pcs.first)
                             .arg(pcs.second)
                             .arg(loadings->samples())
                             .toStdString());
}

const FigureItem *find(const QVector<FigureItem> &items, const QString &file)
{
    // The first item with that file name wins. The pointer points into items and stays valid only
    // while items is unchanged.
    for (const FigureItem &item : items) {
        if (item.file == file)
            return &item;
    }
    return nullptr;
}

} // namespace Engine::PcaOutputs
