// SPDX-License-Identifier: BSD-3-Clause
#include "regression/plsmodel.h"

#include <cmath>

namespace Pls {

namespace {

QVariantList toList(const double *values, size_t count)
{
    QVariantList list;
    list.reserve(int(count));
    for (size_t i = 0; i < count; ++i)
        list.append(values[i]);
    return list;
}

QVariantList rows(const std::vector<double> &values, size_t width)
{
    QVariantList list;
    for (size_t first = 0; width > 0 && first < values.size(); first += width)
        list.append(QVariant(toList(values.data() + first, width)));
    return list;
}

[[noreturn]] void damaged(const QString &what)
{
    throw DamagedModel(what.toStdString());
}

std::vector<double> numbers(const QVariant &value, const QString &member, size_t expected)
{
    if (value.type() != QVariant::List)
        damaged(QStringLiteral("member \"%1\" is missing or is not a list").arg(member));
    std::vector<double> out;
    for (const QVariant &item : value.toList()) {
        bool ok = false;
        const double number = item.toDouble(&ok);
        if (!ok || item.type() == QVariant::String || !std::isfinite(number))
            damaged(QStringLiteral("member \"%1\" holds a value that is not a finite number").arg(member));
        out.push_back(number);
    }
    if (expected && out.size() != expected)
        damaged(QStringLiteral("member \"%1\" has %2 values, %3 are needed").arg(member).arg(out.size()).arg(expected));
    return out;
}

std::vector<double> matrix(const QVariant &value, const QString &member, size_t count, size_t width)
{
    const QVariantList list = value.toList();
    if (value.type() != QVariant::List || size_t(list.size()) != count)
        damaged(QStringLiteral("member \"%1\" is not a list of %2 rows").arg(member).arg(count));
    std::vector<double> out;
    for (const QVariant &row : list) {
        const std::vector<double> values = numbers(row, member, width);
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

} // namespace

QVariantMap Model::toVariant() const
{
    const size_t d = xMean.size(), m = size_t(responses.size());
    return {{QStringLiteral("responses"), responses},
            {QStringLiteral("components"), components},
            {QStringLiteral("samples"), double(samples)},
            {QStringLiteral("scaled_y"), scaledY},
            {QStringLiteral("x_mean"), toList(xMean.data(), d)},
            {QStringLiteral("y_mean"), toList(yMean.data(), m)},
            {QStringLiteral("y_scale"), toList(yScale.data(), m)},
            {QStringLiteral("weights"), rows(weights, d)},
            {QStringLiteral("x_loadings"), rows(xLoadings, d)},
            {QStringLiteral("y_loadings"), rows(yLoadings, m)},
            {QStringLiteral("coefficients"), rows(coefficients, d)},
            {QStringLiteral("coefficient_units"), QStringLiteral("response")},
            {QStringLiteral("vip"), toList(vip.data(), vip.size())},
            {QStringLiteral("diagnostics"), limits.toVariant()}};
}

Model Model::fromVariant(const QVariant &value)
{
    if (value.type() != QVariant::Map)
        damaged(QStringLiteral("it holds no PLS model (no header member \"pls\")"));
    const QVariantMap map = value.toMap();
    Model model;
    model.responses = map.value(QStringLiteral("responses")).toStringList();
    if (model.responses.isEmpty())
        damaged(QStringLiteral("member \"responses\" is missing or empty"));
    bool ok = false;
    model.components = map.value(QStringLiteral("components")).toInt(&ok);
    if (!ok || model.components < 1 || model.components > 100)
        damaged(QStringLiteral("member \"components\" is not a count from 1 to 100"));
    const double samples = map.value(QStringLiteral("samples")).toDouble(&ok);
    if (!ok || !(samples >= 2))
        damaged(QStringLiteral("member \"samples\" is not a count of two or more"));
    model.samples = quint64(samples);
    model.scaledY = map.value(QStringLiteral("scaled_y")).toBool();
    model.xMean = numbers(map.value(QStringLiteral("x_mean")), QStringLiteral("x_mean"), 0);
    const size_t d = model.xMean.size(), m = size_t(model.responses.size()), a = size_t(model.components);
    if (d == 0)
        damaged(QStringLiteral("member \"x_mean\" is empty"));
    model.yMean = numbers(map.value(QStringLiteral("y_mean")), QStringLiteral("y_mean"), m);
    model.yScale = numbers(map.value(QStringLiteral("y_scale")), QStringLiteral("y_scale"), m);
    for (double scale : model.yScale) {
        if (!(scale > 0))
            damaged(QStringLiteral("member \"y_scale\" holds %1; a scale is positive").arg(scale));
    }
    model.weights = matrix(map.value(QStringLiteral("weights")), QStringLiteral("weights"), a, d);
    model.xLoadings = matrix(map.value(QStringLiteral("x_loadings")), QStringLiteral("x_loadings"), a, d);
    model.yLoadings = matrix(map.value(QStringLiteral("y_loadings")), QStringLiteral("y_loadings"), a, m);
    model.coefficients = matrix(map.value(QStringLiteral("coefficients")), QStringLiteral("coefficients"), m, d);
    // Models written before the coefficients were kept in response units
    // hold them in scaled units (the same with scales of 1).
    const QString units = map.value(QStringLiteral("coefficient_units"), QStringLiteral("scaled")).toString();
    if (units == QLatin1String("scaled")) {
        for (size_t k = 0; k < m; ++k)
            for (size_t j = 0; j < d; ++j)
                model.coefficients[k * d + j] *= model.yScale[k];
    } else if (units != QLatin1String("response")) {
        damaged(QStringLiteral("member \"coefficient_units\" is \"%1\"; it is \"response\" or \"scaled\"").arg(units));
    }
    model.vip = numbers(map.value(QStringLiteral("vip")), QStringLiteral("vip"), d);
    try {
        const std::optional<PcaDiagnostics::Limits> limits =
            PcaDiagnostics::Limits::fromVariant(map.value(QStringLiteral("diagnostics")));
        if (!limits)
            damaged(QStringLiteral("member \"diagnostics\" is missing"));
        limits->requireFits(quint64(a), quint64(d));
        model.limits = *limits;
    } catch (const PcaDiagnostics::DamagedLimits &e) {
        damaged(QStringLiteral("its limits are damaged (%1)").arg(QString::fromUtf8(e.what())));
    }
    return model;
}

void Model::apply(const float *rows, quint64 count, double *predicted, double *t2, double *q) const
{
    const size_t d = xMean.size(), m = size_t(responses.size()), a = size_t(components);
    std::vector<double> centred(d), scores(a);
    for (quint64 r = 0; r < count; ++r) {
        const float *x = rows + r * d;
        for (size_t j = 0; j < d; ++j)
            centred[j] = double(x[j]) - xMean[j];
        for (size_t k = 0; k < m; ++k) {
            double sum = 0;
            const double *b = coefficients.data() + k * d;
            for (size_t j = 0; j < d; ++j)
                sum += centred[j] * b[j];
            predicted[r * m + k] = yMean[k] + sum;
        }
        double distance = 0;
        for (size_t c = 0; c < a; ++c) {
            double t = 0;
            const double *w = weights.data() + c * d;
            for (size_t j = 0; j < d; ++j)
                t += centred[j] * w[j];
            scores[c] = t;
            distance += t * t / limits.variances[c];
        }
        t2[r] = distance;
        for (size_t c = 0; c < a; ++c) {
            const double *p = xLoadings.data() + c * d;
            for (size_t j = 0; j < d; ++j)
                centred[j] -= scores[c] * p[j];
        }
        double residual = 0;
        for (size_t j = 0; j < d; ++j)
            residual += centred[j] * centred[j];
        q[r] = residual;
    }
}

Fit fitOf(const std::vector<double> &measured, const std::vector<double> &predicted)
{
    Fit fit;
    const size_t n = measured.size();
    if (n == 0)
        return fit;
    double mean = 0, sse = 0, bias = 0;
    for (size_t i = 0; i < n; ++i) {
        mean += measured[i];
        bias += predicted[i] - measured[i];
        sse += (predicted[i] - measured[i]) * (predicted[i] - measured[i]);
    }
    mean /= double(n);
    bias /= double(n);
    double sst = 0, spread = 0;
    for (size_t i = 0; i < n; ++i) {
        sst += (measured[i] - mean) * (measured[i] - mean);
        const double e = predicted[i] - measured[i] - bias;
        spread += e * e;
    }
    fit.rmse = std::sqrt(sse / double(n));
    fit.r2 = sst > 0 ? 1 - sse / sst : 0;
    fit.bias = bias;
    fit.sep = n > 1 ? std::sqrt(spread / double(n - 1)) : 0;
    return fit;
}

} // namespace Pls
