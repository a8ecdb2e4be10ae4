/*
 * Turns the outlier diagnostics of a judged set of spectra into a printed text report and a JSON
 * object. Both read the "T2", "Q" and "flag" metadata columns of the judged matrix and count the
 * rows beyond each confidence level's limits. Spectra are named through an id column that
 * setIdColumn stores in a function-local static, which every later call reads. print writes to
 * standard output and names the worst spectra for the first level only. summary also adds
 * eigenvalue and variance shares per component from the loadings, plus every flagged row; in both,
 * newSpectra chooses which T2 limits apply.
 */
#include "diagnosticsreport.h"

#include "data/spectrumnames.h"
#include "diagnostics/varianceshares.h"

#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace DiagnosticsReport {

namespace {

// Cap on how many spectra one "worst" list names.
constexpr int WorstShown = 5;

// Returns one value per sample. When the named column is absent, every value is 0.0, so the later
// counts compare zeros against the limits.
QVector<double> column(const Matrix &dataset, const QString &name)
{
    QVector<double> values;
    const int c = dataset->metadata().keys().indexOf(name);
    for (quint64 r = 0; r < dataset->samples(); ++r)
        values << (c < 0 ? 0.0 : dataset->metadata().cell(int(r), c).toDouble());
    return values;
}

QString levelText(double level)
{
    // The level is a fraction: 0.95 gives "95 %", with at most four significant digits.
    return QString::number(level * 100, 'g', 4) + QStringLiteral(" %");
}

// Rows whose value passes limit, the largest first.
std::vector<int> beyond(const QVector<double> &values, double limit)
{
    std::vector<int> rows;
    for (int r = 0; r < values.size(); ++r) {
        // The comparison is strict, so a value equal to the limit is not counted as beyond it.
        if (values.at(r) > limit)
            rows.push_back(r);
    }
    // A stable sort keeps ties in row order. For example, values {3, 7, 7} with limit 2 give rows
    // 1, 2, 0.
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return values.at(a) > values.at(b); });
    return rows;
}

// Formats the first WorstShown entries of rows as "name (value)", joined by commas. rows is
// expected in the largest-first order that beyond returns.
QString worst(const Matrix &dataset, const QVector<double> &values, const std::vector<int> &rows)
{
    QStringList names;
    const int id = idColumn(dataset);
    for (size_t i = 0; i < rows.size() && i < size_t(WorstShown); ++i)
        names << QStringLiteral("%1 (%2)").arg(SpectrumNames::of(dataset, quint64(rows[i]), id)).arg(values.at(rows[i]), 0, 'g', 4);
    return names.join(QStringLiteral(", "));
}

// Shared by the setter and all readers below; it holds an empty string until setIdColumn is
// called.
QString &chosenColumn()
{
    static QString column;
    return column;
}

} // namespace

void setIdColumn(const QString &column)
{
    chosenColumn() = column;
}

QString idColumnName()
{
    return chosenColumn();
}

int idColumn(const Matrix &dataset)
{
    return SpectrumNames::column(dataset->metadata(), chosenColumn());
}

QString spectrumName(const Matrix &dataset, quint64 row)
{
    return SpectrumNames::of(dataset, row, idColumn(dataset));
}

void print(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra)
{
    const QVector<double> t2 = column(judged, QStringLiteral("T2")), q = column(judged, QStringLiteral("Q"));
    // The same flag picks the T2 limits in summary, so the text and JSON reports agree.
    const QVector<double> &t2Limits = newSpectra ? limits.t2New : limits.t2Training;
    std::printf("Outlier limits (%d components, trained on %.0f spectra%s):\n", limits.components, limits.samples,
                newSpectra ? ", T2 limits for new spectra" : "");
    // Without a residual, limits.q is never indexed, here or below.
    if (!limits.residual)
        std::printf("  %s no residual above rounding: there is no Q limit, and Q flags nothing.\n",
                    limits.components == 1 ? "The 1 component leaves"
                                           : qPrintable(QStringLiteral("The %1 components leave").arg(limits.components)));
    for (int l = 0; l < limits.levels.size(); ++l) {
        const std::vector<int> overT2 = beyond(t2, t2Limits.at(l));
        // An empty vector here makes the "worst in Q" line below print nothing.
        const std::vector<int> overQ = limits.residual ? beyond(q, limits.q.at(l)) : std::vector<int>();
        if (limits.residual)
            std::printf("  %s: T2 %.4g, %zu beyond; Q %.4g, %zu beyond\n", qPrintable(levelText(limits.levels.at(l))),
                        t2Limits.at(l), overT2.size(), limits.q.at(l), overQ.size());
        else
            std::printf("  %s: T2 %.4g, %zu beyond\n", qPrintable(levelText(limits.levels.at(l))), t2Limits.at(l),
                        overT2.size());
        // The worst spectra are listed only for the first level in limits.levels.
        if (l == 0) {
            if (!overT2.empty())
                std::printf("    worst in T2: %s\n", qPrintable(worst(judged, t2, overT2)));
            if (!overQ.empty())
                std::printf("    worst in Q: %s\n", qPrintable(worst(judged, q, overQ)));
        }
    }
    if (limits.method == PcaDiagnostics::Method::DataDriven) {
        const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
        int extreme = 0, outliers = 0;
        for (quint64 r = 0; r < judged->samples(); ++r) {
            const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
            // Each comparison adds 1 when it holds and 0 otherwise.
            extreme += flag == QLatin1String("extreme");
            outliers += flag == QLatin1String("outlier");
        }
        // value(0) yields 0 when the lists are empty, so this line never indexes past their end.
        std::printf("  data-driven (N_h %d, N_q %d): %d extreme beyond %.4g (%s), %d outliers beyond %.4g\n",
                    limits.nh, limits.nq, extreme, limits.extreme.value(0),
                    qPrintable(levelText(limits.levels.value(0))), outliers, limits.outlier);
    }
}

QJsonObject summary(const Matrix &loadings, const Matrix &judged, const std::optional<PcaDiagnostics::Limits> &limits,
                    bool newSpectra)
{
    QJsonObject object;
    if (loadings) {
        QJsonArray components;
        std::vector<double> eigenvalues;
        for (quint64 c = 0; c < loadings->samples(); ++c)
            eigenvalues.push_back(loadings->metadataValue(int(c), QStringLiteral("eigenvalue")).toDouble());
        // cumulative is a running sum of these shares, so the last component's cumulative_percent
        // is the total of all shares.
        const std::vector<double> shares = VarianceShares::of(eigenvalues);
        double cumulative = 0;
        for (size_t c = 0; c < eigenvalues.size(); ++c) {
            cumulative += shares[c];
            // Components are numbered from 1 in the JSON output.
            components.append(QJsonObject{{"component", double(c + 1)},
                                          {"eigenvalue", eigenvalues[c]},
                                          {"variance_percent", shares[c]},
                                          {"cumulative_percent", cumulative}});
        }
        object.insert("components", components);
    }
    if (judged)
        object.insert("spectra", double(judged->samples()));
    // Without limits or a judged matrix, "limits" is JSON null, and no flag_counts or flagged
    // entries are written.
    if (!limits || !judged) {
        object.insert("limits", QJsonValue());
        return object;
    }
    const QVector<double> t2 = column(judged, QStringLiteral("T2")), q = column(judged, QStringLiteral("Q"));
    const QVector<double> &t2Limits = newSpectra ? limits->t2New : limits->t2Training;
    QJsonArray levels;
    for (int l = 0; l < limits->levels.size(); ++l) {
        QJsonObject level{{"level", limits->levels.at(l)},
                          {"t2_limit", t2Limits.at(l)},
                          {"q_limit", limits->residual ? QJsonValue(limits->q.at(l)) : QJsonValue()},
                          {"beyond_t2", double(beyond(t2, t2Limits.at(l)).size())},
                          {"beyond_q", limits->residual ? double(beyond(q, limits->q.at(l)).size()) : 0.0}};
        // extreme is indexed per level only in the data-driven method.
        if (limits->method == PcaDiagnostics::Method::DataDriven)
            level.insert("extreme_limit", limits->extreme.at(l));
        levels.append(level);
    }
    QJsonObject limitsObject{{"components", limits->components},
                             {"training_spectra", limits->samples},
                             {"method", PcaDiagnostics::methodName(limits->method)},
                             {"new_spectra", newSpectra},
                             {"residual", limits->residual},
                             {"levels", levels}};
    if (!limits->residual)
        limitsObject.insert("note", QStringLiteral("the %1 no residual above rounding: there is no Q limit, and Q "
                                                   "flags nothing")
                                        .arg(limits->components == 1 ? QStringLiteral("1 component leaves")
                                                                     : QStringLiteral("%1 components leave")
                                                                           .arg(limits->components)));
    if (limits->method == PcaDiagnostics::Method::DataDriven) {
        limitsObject.insert("nh", limits->nh);
        limitsObject.insert("nq", limits->nq);
        limitsObject.insert("h0", limits->h0);
        limitsObject.insert("q0", limits->q0);
        limitsObject.insert("outlier_limit", limits->outlier);
    }
    object.insert("limits", limitsObject);

    const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
    const int id = idColumn(judged);
    QJsonArray flagged;
    QJsonObject counts;
    for (quint64 r = 0; r < judged->samples(); ++r) {
        const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
        // Rows with no flag or flagged "regular" are left out of both the counts and the list.
        if (flag.isEmpty() || flag == QLatin1String("regular"))
            continue;
        counts.insert(flag, counts.value(flag).toDouble() + 1);
        // The row is reported 1-based: internal row 0 appears as 1.
        flagged.append(QJsonObject{{"row", double(r + 1)},
                                   {"name", SpectrumNames::of(judged, r, id)},
                                   {"T2", t2.at(int(r))},
                                   {"Q", q.at(int(r))},
                                   {"flag", flag}});
    }
    object.insert("flag_counts", counts);
    object.insert("flagged", flagged);
    return object;
}

} // namespace DiagnosticsReport
