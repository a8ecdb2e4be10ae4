// SPDX-License-Identifier: BSD-3-Clause
#include "engine/diagnosticsreport.h"
#include "diagnostics/modeleigenvalues.h"

#include "engine/result.h"

#include "data/scopedmapping.h"
#include "data/spectrumnames.h"
#include "diagnostics/varianceshares.h"

#include <QJsonArray>

#include <algorithm>
#include <vector>

namespace DiagnosticsReport {

namespace {

constexpr int WorstShown = 5;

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
    return QString::number(level * 100, 'g', 4) + QStringLiteral(" %");
}

// Rows whose value passes limit, the largest first.
std::vector<int> beyond(const QVector<double> &values, double limit)
{
    std::vector<int> rows;
    for (int r = 0; r < values.size(); ++r) {
        if (values.at(r) > limit)
            rows.push_back(r);
    }
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return values.at(a) > values.at(b); });
    return rows;
}

QString worst(const Matrix &dataset, const QVector<double> &values, const std::vector<int> &rows,
              const QString &idColumn)
{
    QStringList names;
    const int id = SpectrumNames::column(dataset->metadata(), idColumn);
    for (size_t i = 0; i < rows.size() && i < size_t(WorstShown); ++i)
        names << QStringLiteral("%1 (%2)").arg(SpectrumNames::of(dataset, quint64(rows[i]), id)).arg(values.at(rows[i]), 0, 'g', 4);
    return names.join(QStringLiteral(", "));
}

} // namespace

QString spectrumName(const Matrix &dataset, quint64 row, const QString &idColumn)
{
    return SpectrumNames::of(dataset, row, SpectrumNames::column(dataset->metadata(), idColumn));
}

QString text(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &idColumn)
{
    using Engine::printed;
    QString out;
    const QVector<double> t2 = column(judged, QStringLiteral("T2")), q = column(judged, QStringLiteral("Q"));
    const QVector<double> &t2Limits = newSpectra ? limits.t2New : limits.t2Training;
    out += printed("Outlier limits (%d components, trained on %.0f spectra%s%s):\n", limits.components, limits.samples,
                newSpectra && limits.method != PcaDiagnostics::Method::Robust ? ", T2 limits for new spectra" : "",
                limits.method == PcaDiagnostics::Method::Robust
                    ? "; robust cut-offs: T2 against chi-squared, Q by the median and MAD of its cube roots"
                    : "");
    if (!limits.residual)
        out += printed("  %s no residual above rounding: there is no Q limit, and Q flags nothing.\n",
                    limits.components == 1 ? "The 1 component leaves"
                                           : qUtf8Printable(QStringLiteral("The %1 components leave").arg(limits.components)));
    for (int l = 0; l < limits.levels.size(); ++l) {
        const std::vector<int> overT2 = beyond(t2, t2Limits.at(l));
        const std::vector<int> overQ = limits.residual ? beyond(q, limits.q.at(l)) : std::vector<int>();
        if (limits.residual)
            out += printed("  %s: T2 %.4g, %zu beyond; Q %.4g, %zu beyond\n", qUtf8Printable(levelText(limits.levels.at(l))),
                        t2Limits.at(l), overT2.size(), limits.q.at(l), overQ.size());
        else
            out += printed("  %s: T2 %.4g, %zu beyond\n", qUtf8Printable(levelText(limits.levels.at(l))), t2Limits.at(l),
                        overT2.size());
        if (l == 0) {
            if (!overT2.empty())
                out += printed("    worst in T2: %s\n", qUtf8Printable(worst(judged, t2, overT2, idColumn)));
            if (!overQ.empty())
                out += printed("    worst in Q: %s\n", qUtf8Printable(worst(judged, q, overQ, idColumn)));
        }
    }
    if (limits.method == PcaDiagnostics::Method::DataDriven) {
        const int flagColumn = judged->metadata().keys().indexOf(QStringLiteral("flag"));
        int extreme = 0, outliers = 0;
        for (quint64 r = 0; r < judged->samples(); ++r) {
            const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
            extreme += flag == QLatin1String("extreme");
            outliers += flag == QLatin1String("outlier");
        }
        out += printed("  data-driven (N_h %d, N_q %d): %d extreme beyond %.4g (%s), %d outliers beyond %.4g\n",
                    limits.nh, limits.nq, extreme, limits.extreme.value(0),
                    qUtf8Printable(levelText(limits.levels.value(0))), outliers, limits.outlier);
    }
    return out;
}

QJsonObject summary(const Matrix &loadings, const Matrix &judged, const std::optional<PcaDiagnostics::Limits> &limits,
                    bool newSpectra, const QString &idColumn)
{
    QJsonObject object;
    if (loadings) {
        QJsonArray components;
        const std::vector<double> eigenvalues = ModelEigenvalues::of(loadings);
        const std::vector<double> shares = VarianceShares::of(eigenvalues);
        double cumulative = 0;
        for (size_t c = 0; c < eigenvalues.size(); ++c) {
            cumulative += shares[c];
            components.append(QJsonObject{{"component", double(c + 1)},
                                          {"eigenvalue", eigenvalues[c]},
                                          {"variance_percent", shares[c]},
                                          {"cumulative_percent", cumulative}});
        }
        object.insert("components", components);
    }
    if (judged)
        object.insert("spectra", double(judged->samples()));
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
    const int id = SpectrumNames::column(judged->metadata(), idColumn);
    QJsonArray flagged;
    QJsonObject counts;
    for (quint64 r = 0; r < judged->samples(); ++r) {
        const QString flag = judged->metadata().cell(int(r), flagColumn).toString();
        if (flag.isEmpty() || flag == QLatin1String("regular"))
            continue;
        counts.insert(flag, counts.value(flag).toDouble() + 1);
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

QJsonArray limitsByComponents(const Matrix &spectra, const Matrix &loadings, const PcaDiagnostics::Limits &model,
                              int maxComponents)
{
    const quint64 n = spectra->samples(), d = spectra->wavelengths();
    const std::vector<double> eigenvalues = ModelEigenvalues::of(loadings);
    // A component without variance (the last of a centred model with fewer
    // spectra than wavelengths) has no T² to speak of.
    int components = 0;
    while (components < maxComponents && size_t(components) < eigenvalues.size()
           && quint64(components) < loadings->samples()
           && eigenvalues[size_t(components)] > 1e-12 * eigenvalues.front())
        ++components;
    QJsonArray all;
    if (components == 0 || n < 2 || d == 0)
        return all;
    std::vector<double> variances;
    for (int a = 0; a < components; ++a)
        variances.push_back(eigenvalues[size_t(a)] * double(n) / double(n - 1));
    const size_t width = size_t(components);
    std::vector<double> t2(n * width), q(n * width);
    {
        const ScopedMapping loaded(loadings, 0, 0, width * d);
        const quint64 block = std::max<quint64>(1, (quint64(1) << 22) / d);
        for (quint64 first = 0; first < n; first += block) {
            const quint64 count = std::min(block, n - first);
            const ScopedMapping rows(spectra, 0, first, count * d);
            PcaDiagnostics::distancesByComponents(rows.data(), count, d, loaded.data(), components, model.mean,
                                                  variances, t2.data() + first * width, q.data() + first * width);
        }
    }
    for (int a = 1; a <= components; ++a) {
        std::vector<double> t2A(n), qA(n);
        for (quint64 r = 0; r < n; ++r) {
            t2A[r] = t2[r * width + size_t(a - 1)];
            qA[r] = q[r * width + size_t(a - 1)];
        }
        const PcaDiagnostics::Limits limits =
            PcaDiagnostics::fit(eigenvalues, a, double(n), model.mean, model.method, model.levels, t2A, qA);
        QJsonArray levels;
        for (int l = 0; l < limits.levels.size(); ++l) {
            const auto over = [](const std::vector<double> &values, double limit) {
                return double(std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; }));
            };
            QJsonObject level{{"level", limits.levels.at(l)},
                              {"t2_limit", limits.t2Training.at(l)},
                              {"q_limit", limits.residual ? QJsonValue(limits.q.at(l)) : QJsonValue()},
                              {"beyond_t2", over(t2A, limits.t2Training.at(l))},
                              {"beyond_q", limits.residual ? over(qA, limits.q.at(l)) : 0.0}};
            if (limits.method == PcaDiagnostics::Method::DataDriven)
                level.insert("extreme_limit", limits.extreme.at(l));
            levels.append(level);
        }
        QJsonObject counts;
        double flagged = 0;
        for (quint64 r = 0; r < n; ++r) {
            const QString flag = PcaDiagnostics::flag(limits, t2A[r], qA[r], false);
            if (flag.isEmpty() || flag == QLatin1String("regular"))
                continue;
            counts.insert(flag, counts.value(flag).toDouble() + 1);
            ++flagged;
        }
        QJsonObject entry{{"components", a}, {"levels", levels}, {"flag_counts", counts}, {"flagged", flagged}};
        if (limits.method == PcaDiagnostics::Method::DataDriven)
            entry.insert("outlier_limit", limits.outlier);
        all.append(entry);
    }
    return all;
}

namespace {

QString percentText(const QVariant &value)
{
    return value.isValid() ? QString::number(value.toDouble(), 'f', 2) : QStringLiteral("-");
}

QString varianceText(const QVariant &value)
{
    return value.isValid() ? QString::number(value.toDouble(), 'g', 4) : QStringLiteral("-");
}

} // namespace

QJsonObject validationSummary(const Matrix &validation)
{
    QJsonObject object = QJsonObject::fromVariantMap(validation->header().value(QStringLiteral("validation")).toMap());
    QJsonArray rows;
    const QStringList keys = validation->metadata().keys();
    for (quint64 r = 0; r < validation->samples(); ++r) {
        QJsonObject row;
        for (int c = 0; c < keys.size(); ++c) {
            const QVariant value = validation->metadata().cell(int(r), c);
            if (value.isValid())
                row.insert(keys.at(c), value.toDouble());
        }
        rows.append(row);
    }
    object.insert("by_components", rows);
    return object;
}

QString validationText(const Matrix &validation)
{
    using Engine::printed;
    QString out;
    const QVariantMap record = validation->header().value(QStringLiteral("validation")).toMap();
    const QString kind = record.value(QStringLiteral("validation")).toString();
    const bool cv = kind != QLatin1String("test set"), test = kind != QLatin1String("cross-validation");
    QStringList how;
    if (cv)
        how << QStringLiteral("%1-fold %2 cross-validation, element-wise")
                   .arg(record.value(QStringLiteral("folds")).toInt())
                   .arg(record.value(QStringLiteral("split")).toString());
    if (test)
        how << QStringLiteral("a test set of %1 spectra").arg(record.value(QStringLiteral("test_spectra")).toDouble());
    out += printed("Validation of 1 to %d components (%s); residual variance per element and explained %%:\n",
                record.value(QStringLiteral("max_components")).toInt(), qUtf8Printable(how.join(QStringLiteral(" and "))));
    out += printed("  %3s  %12s %8s", "A", "calibration", "%");
    if (cv)
        out += printed("  %12s %8s", "cross-val.", "%");
    if (test)
        out += printed("  %12s %8s", "test set", "%");
    out += printed("\n");
    const MetadataTable &table = validation->metadata();
    auto cell = [&](quint64 row, const char *name) {
        const int column = table.keys().indexOf(QLatin1String(name));
        return column < 0 ? QVariant() : table.cell(int(row), column);
    };
    const int suggested = record.value(QStringLiteral("suggested_components")).toInt();
    for (quint64 r = 0; r < validation->samples(); ++r) {
        out += printed("  %3llu  %12s %8s", static_cast<unsigned long long>(r + 1),
                    qUtf8Printable(varianceText(cell(r, "calibration_residual_variance"))),
                    qUtf8Printable(percentText(cell(r, "calibration_explained_percent"))));
        if (cv)
            out += printed("  %12s %8s", qUtf8Printable(varianceText(cell(r, "cv_residual_variance"))),
                        qUtf8Printable(percentText(cell(r, "cv_explained_percent"))));
        if (test)
            out += printed("  %12s %8s", qUtf8Printable(varianceText(cell(r, "test_residual_variance"))),
                        qUtf8Printable(percentText(cell(r, "test_explained_percent"))));
        out += printed("%s\n", int(r + 1) == suggested ? "  <- suggested" : "");
    }
    out += printed("Suggested: %d components, %s (by the %s).\n", suggested,
                qUtf8Printable(record.value(QStringLiteral("rule")).toString()),
                record.value(QStringLiteral("suggested_by")).toString() == QLatin1String("test set") ? "test set"
                                                                                                      : "cross-validation");
    if (record.value(QStringLiteral("still_falling")).toBool())
        out += printed("The error still falls at %d components: more components may describe the spectra better "
                    "(--max-components).\n",
                    record.value(QStringLiteral("max_components")).toInt());
    return out;
}

} // namespace DiagnosticsReport
