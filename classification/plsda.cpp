// SPDX-License-Identifier: BSD-3-Clause
#include "classification/plsda.h"

#include <algorithm>
#include <cmath>

namespace PlsDa {

namespace {

// Every check in fromVariant reports through here: the text becomes a DamagedModel exception, and
// control never comes back to the caller.
[[noreturn]] void damaged(const QString &what)
{
    throw DamagedModel(what.toStdString());
}

// Running mean and spread of one class's memberships (Welford's update), so bayesThresholds needs
// only one pass per class. Example: adding 1 then 3 gives count 2, mean 2 and spread 0 + 2·(3 − 2)
// = 2.
struct Moments
{
    double count = 0, mean = 0, spread = 0; // spread: Σ (x − mean)²
    void add(double x)
    {
        count += 1;
        const double delta = x - mean;
        mean += delta / count;
        spread += delta * (x - mean);
    }
    // Sample standard deviation over count − 1: for the example above, √(2/1) ≈ 1.414. With fewer
    // than two values it is 0, which bayesThresholds raises to its floor.
    double deviation() const { return count > 1 ? std::sqrt(spread / (count - 1)) : 0.0; }
};

} // namespace

// The list's order is the enum's order: ruleFromName and ruleName convert by index, so a new rule
// must be appended in both places at the same position.
const QStringList &ruleNames()
{
    static const QStringList names{QStringLiteral("largest"), QStringLiteral("bayes")};
    return names;
}

// Only an exact, case-sensitive match of a listed name gives a rule; anything else gives nullopt.
std::optional<Rule> ruleFromName(const QString &name)
{
    const int index = ruleNames().indexOf(name);
    if (index < 0)
        return std::nullopt;
    return Rule(index);
}

QString ruleName(Rule rule)
{
    return ruleNames().at(int(rule));
}

// memberships must hold one value per class, and with the Bayes rule thresholds must hold one per
// class too. Largest keeps the first of equal maxima because the comparison is strict. Bayes uses
// the excess over each threshold and skips negative or NaN excesses. Example: memberships 0.6 and
// 0.3 with thresholds 0.5 and 0.2 give excesses 0.1 and 0.1, so the first class wins.
QString Model::assign(const double *memberships) const
{
    const int m = classes.size();
    int best = -1;
    double bestValue = 0;
    for (int k = 0; k < m; ++k) {
        const double value = rule == Rule::Bayes ? memberships[k] - thresholds[size_t(k)] : memberships[k];
        if (rule == Rule::Bayes && !(value >= 0))
            continue;
        if (best < 0 || value > bestValue) {
            best = k;
            bestValue = value;
        }
    }
    // With the Bayes rule, "none" means that no class's threshold was reached.
    return best < 0 ? QStringLiteral("none") : classes.at(best);
}

// Thresholds are written only for the Bayes rule, and fromVariant reads them only then.
QVariantMap Model::toVariant() const
{
    QVariantList limits;
    for (double t : thresholds)
        limits.append(t);
    QVariantMap map{{QStringLiteral("class_column"), classColumn},
                    {QStringLiteral("classes"), classes},
                    {QStringLiteral("rule"), ruleName(rule)}};
    if (rule == Rule::Bayes)
        map.insert(QStringLiteral("thresholds"), limits);
    return map;
}

Model Model::fromVariant(const QVariant &value)
{
    if (value.type() != QVariant::Map)
        damaged(QStringLiteral("it holds no PLS-DA model (no header member \"plsda\")"));
    const QVariantMap map = value.toMap();
    Model model;
    model.classColumn = map.value(QStringLiteral("class_column")).toString();
    model.classes = map.value(QStringLiteral("classes")).toStringList();
    // Checked before the rule, so that a thresholds list can be compared against a known class
    // count.
    if (model.classes.size() < 2)
        damaged(QStringLiteral("member \"classes\" names fewer than two classes"));
    const std::optional<Rule> rule = ruleFromName(map.value(QStringLiteral("rule")).toString());
    if (!rule)
        damaged(QStringLiteral("member \"rule\" is not \"largest\" or \"bayes\""));
    model.rule = *rule;
    if (model.rule == Rule::Bayes) {
        const QVariantList limits = map.value(QStringLiteral("thresholds")).toList();
        // This guarantees that assign can index thresholds by class position.
        if (limits.size() != model.classes.size())
            damaged(QStringLiteral("member \"thresholds\" does not hold one number per class"));
        for (const QVariant &limit : limits) {
            bool ok = false;
            const double t = limit.toDouble(&ok);
            if (!ok || !std::isfinite(t))
                damaged(QStringLiteral("member \"thresholds\" holds a value that is not a finite number"));
            model.thresholds.push_back(t);
        }
    }
    return model;
}

// The result is row-major, with n rows of classes.size() values each. If a class name appears
// twice in classes, indexOf picks the first, so the later column stays 0.
std::vector<double> indicators(const QStringList &truth, const QStringList &classes)
{
    const size_t m = size_t(classes.size());
    std::vector<double> y(size_t(truth.size()) * m, 0.0);
    for (int r = 0; r < truth.size(); ++r) {
        const int k = classes.indexOf(truth.at(r));
        if (k >= 0)
            y[size_t(r) * m + size_t(k)] = 1.0;
    }
    return y;
}

// memberships is row-major n × classes, and truth[r] is the class index of row r. Each class is
// solved on its own, by bisection on the log-density difference.
std::vector<double> bayesThresholds(const std::vector<double> &memberships, const std::vector<int> &truth,
                                    int classes)
{
    const size_t n = truth.size(), m = size_t(classes);
    std::vector<double> thresholds(m, 0.5);
    for (size_t k = 0; k < m; ++k) {
        Moments in, out;
        for (size_t r = 0; r < n; ++r)
            (truth[r] == int(k) ? in : out).add(memberships[r * m + k]);
        // A class with no training spectra, or one holding every spectrum, keeps the default of
        // 0.5.
        if (in.count < 1 || out.count < 1)
            continue;
        const double midpoint = 0.5 * (in.mean + out.mean);
        // A spread of nothing (one spectrum, or identical memberships) would
        // make a density of a point: take a small one instead.
        const double floor = 1e-9 * (1 + std::abs(in.mean) + std::abs(out.mean));
        const double s1 = std::max(in.deviation(), floor), s0 = std::max(out.deviation(), floor);
        // The priors are the class's share of the training set and the rest's share; together they
        // sum to 1.
        const double p1 = in.count / double(n), p0 = out.count / double(n);
        // log(p1 N(y; μ1, s1)) − log(p0 N(y; μ0, s0)): negative at μ0, positive
        // at μ1 when the classes part, and it crosses once between them.
        auto difference = [&](double y) {
            return std::log(p1 / s1) - (y - in.mean) * (y - in.mean) / (2 * s1 * s1) - std::log(p0 / s0)
                + (y - out.mean) * (y - out.mean) / (2 * s0 * s0);
        };
        double low = out.mean, high = in.mean;
        // Bisection needs out.mean < in.mean and a sign change across the bracket. NaN fails every
        // one of these tests, so it falls back to the midpoint as well.
        if (!(low < high) || !(difference(low) < 0) || !(difference(high) > 0)) {
            thresholds[k] = midpoint;
            continue;
        }
        // Each step keeps difference(low) < 0 < difference(high). The loop stops after 200
        // halvings, or once the bracket is narrower than about 1e-15 relative to high.
        for (int step = 0; step < 200 && high - low > 1e-15 * (1 + std::abs(high)); ++step) {
            const double middle = 0.5 * (low + high);
            (difference(middle) < 0 ? low : high) = middle;
        }
        thresholds[k] = 0.5 * (low + high);
    }
    return thresholds;
}

} // namespace PlsDa
