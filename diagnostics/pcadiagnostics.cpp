// SPDX-License-Identifier: BSD-3-Clause
#include "diagnostics/pcadiagnostics.h"

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>

#include <QStringList>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace PcaDiagnostics {

namespace {

// The spellings written to a record's "method" member and matched back by methodFromName; a record
// holding any other spelling is refused as damaged.
const QString DataDrivenName = QStringLiteral("data-driven");
const QString ClassicName = QStringLiteral("classic");
const QString RobustName = QStringLiteral("robust");
// The share of the total variance below which what a model leaves is taken
// for rounding rather than residual: single-precision spectra and loadings
// leave about 1e-14 of it in Q when the model spans the data (A = n - 1, or
// every wavelength), real noise orders of magnitude more.
constexpr double ResidualFloor = 1e-10;

// Each number goes into the record as a QVariant double, a type isNumber accepts when the record
// is read back.
QVariantList toList(const QVector<double> &values)
{
    QVariantList list;
    for (double value : values)
        list.append(value);
    return list;
}

QVariantList toList(const std::vector<double> &values)
{
    QVariantList list;
    list.reserve(int(values.size()));
    for (double value : values)
        list.append(value);
    return list;
}

// Moment degrees of freedom: 2 m² / var, rounded, at least 1.
int momentDegrees(const std::vector<double> &values, double *mean)
{
    // With values 1, 2, 3: mean 2, sample variance 1, so round(2·4/1) = 8 degrees, and the mean is
    // handed back as the scale.
    const double n = double(values.size());
    double sum = 0;
    for (double value : values)
        sum += value;
    *mean = n > 0 ? sum / n : 0;
    double squares = 0;
    for (double value : values)
        squares += (value - *mean) * (value - *mean);
    // Fewer than two values, or all equal, give a variance of 0 and one degree; the mean is still
    // set.
    const double variance = n > 1 ? squares / (n - 1) : 0;
    if (!(variance > 0))
        return 1;
    // Clamped to 1 .. 1e6 before the int conversion, so a mean that is huge against its variance
    // cannot overflow int.
    const double degrees = std::round(2 * *mean * *mean / variance);
    return int(std::clamp(degrees, 1.0, 1e6));
}

} // namespace

// Boost reports arguments outside a distribution's domain in its own words
// ("Degrees of freedom argument is -nan"); these say what they were for.
template <typename Quantile>
double quantileOf(const char *distribution, double probability, const Quantile &quantile)
{
    // The Boost call runs inside the lambda, so its exceptions (domain errors, overflow) are
    // caught here and rethrown as std::domain_error naming the distribution and the probability.
    try {
        return quantile();
    } catch (const std::exception &e) {
        throw std::domain_error(std::string("The ") + distribution + " quantile at " + std::to_string(probability)
                                + " can not be computed from these numbers (" + e.what()
                                + "): the model's variances may be too large, zero or not numbers.");
    }
}

double fQuantile(double probability, double d1, double d2)
{
    return quantileOf("F", probability, [&] {
        // d1 is the numerator's and d2 the denominator's degrees of freedom; t2Limit passes A and
        // n − A.
        return boost::math::quantile(boost::math::fisher_f_distribution<double>(d1, d2), probability);
    });
}

double chiSquaredQuantile(double probability, double degrees)
{
    return quantileOf("chi-squared", probability, [&] {
        // degrees need not be whole: qLimit passes θ1²/θ2.
        return boost::math::quantile(boost::math::chi_squared_distribution<double>(degrees), probability);
    });
}

double normalQuantile(double probability)
{
    return quantileOf("normal", probability, [&] {
        // The standard normal, mean 0 and deviation 1.
        return boost::math::quantile(boost::math::normal_distribution<double>(), probability);
    });
}

double t2Limit(int components, double samples, double level, bool newSpectra)
{
    const double a = components, n = samples;
    // With n ≤ A, or no component, no F distribution exists; the infinite limit puts no spectrum
    // beyond T².
    if (!(n > a) || a < 1)
        return std::numeric_limits<double>::infinity(); // no degrees of freedom left
    const double f = fQuantile(level, a, n - a);
    // Training spectra get A(n−1)/(n−A)·F, a new spectrum the extra factor (n+1)/n: with A = 2 and
    // n = 10, 18/8 = 2.25 times F for training and 2·9·11/(10·8) = 2.475 times F for a new one.
    return newSpectra ? a * (n - 1) * (n + 1) / (n * (n - a)) * f : a * (n - 1) / (n - a) * f;
}

double qLimit(const std::vector<double> &variances, double level)
{
    // θ1, θ2 and θ3 are the sums of the left-out variances, of their squares and of their cubes.
    double theta1 = 0, theta2 = 0, theta3 = 0;
    for (double v : variances) {
        theta1 += v;
        theta2 += v * v;
        theta3 += v * v * v;
    }
    // Nothing left out: Q is zero for every spectrum, and so is its limit.
    if (!(theta1 > 0))
        return 0;
    // For a single left-out variance v: θ1 = v, θ2 = v², θ3 = v³, so h0 = 1 − 2/3 = 1/3. The
    // normal form raises the bracket to 1/h0 and needs h0 > 0; otherwise the scaled chi-squared
    // g·χ²_h with g = θ2/θ1 and h = θ1²/θ2 is used.
    const double h0 = 1 - 2 * theta1 * theta3 / (3 * theta2 * theta2);
    auto box = [&] { return theta2 / theta1 * chiSquaredQuantile(level, theta1 * theta1 / theta2); };
    if (h0 <= 0)
        return box();
    const double z = normalQuantile(level);
    const double bracket = z * std::sqrt(2 * theta2 * h0 * h0) / theta1 + 1 + theta2 * h0 * (h0 - 1) / (theta1 * theta1);
    // A bracket of zero or less has no real 1/h0 power, so the scaled chi-squared form is taken
    // instead.
    if (!(bracket > 0))
        return box();
    return theta1 * std::pow(bracket, 1 / h0);
}

QVector<double> parseLevels(const QString &text)
{
    QVector<double> levels;
    // Empty parts are skipped, so "0.95,,0.99" gives two levels; one part that is not a number
    // strictly between 0 and 1 empties the whole result, as does text with no parts.
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const double level = part.trimmed().toDouble(&ok);
        if (!ok || !(level > 0 && level < 1))
            return {};
        levels.append(level);
    }
    return levels;
}

QString methodName(Method method)
{
    // Any method other than DataDriven or Robust is written as classic.
    return method == Method::DataDriven ? DataDrivenName : method == Method::Robust ? RobustName : ClassicName;
}

std::optional<Method> methodFromName(const QString &name)
{
    // Exact, case-sensitive matches; anything else, the empty name included, yields no method.
    if (name == ClassicName)
        return Method::Classic;
    if (name == DataDrivenName)
        return Method::DataDriven;
    if (name == RobustName)
        return Method::Robust;
    return std::nullopt;
}

QVariantMap Limits::toVariant() const
{
    QVariantMap map{{"samples", samples},
                    {"components", components},
                    {"method", methodName(method)},
                    {"levels", toList(levels)},
                    {"mean", toList(mean)},
                    {"score_variances", toList(variances)},
                    {"t2_limits", toList(t2Training)},
                    {"t2_limits_new", toList(t2New)},
                    {"q_limits", toList(q)},
                    {"residual", residual}};
    // The data-driven members are written only for that method, and fromVariant reads them only
    // then.
    if (method == Method::DataDriven) {
        map.insert("h0", h0);
        map.insert("q0", q0);
        map.insert("nh", nh);
        map.insert("nq", nq);
        map.insert("extreme_limits", toList(extreme));
        map.insert("outlier_limit", outlier);
        // Written only when not the defaults, so that the records of
        // earlier models stay as they were.
        if (robust)
            map.insert("estimation", QStringLiteral("robust"));
        // An exact comparison: 0.01 read back from a record compares equal, so a round trip does
        // not add the member.
        if (outlierSignificance != 0.01)
            map.insert("outlier_significance", outlierSignificance);
    }
    // Omitted when empty; fromVariant then leaves the list empty, and requireFits skips its length
    // check.
    if (!residualDeviations.empty())
        map.insert("residual_deviations", toList(residualDeviations));
    return map;
}

namespace {

[[noreturn]] void damaged(const QString &what)
{
    // Every validation failure leaves through here as DamagedLimits, its message naming the
    // member.
    throw DamagedLimits(what.toStdString());
}

bool isNumber(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// A member that must be a number: finite, and within [low, high].
double number(const QVariantMap &map, const char *member, double low, double high)
{
    const QVariant value = map.value(QLatin1String(member));
    // A member present with a null or non-numeric value passes this check and is refused by the
    // type check below.
    if (!map.contains(QLatin1String(member)))
        damaged(QStringLiteral("member \"%1\" is missing").arg(QLatin1String(member)));
    const double x = value.toDouble();
    if (!isNumber(value) || !std::isfinite(x))
        damaged(QStringLiteral("member \"%1\" is not a finite number").arg(QLatin1String(member)));
    // Both bounds are inclusive; where zero is not allowed, the callers check for a positive value
    // afterwards.
    if (x < low || x > high)
        damaged(QStringLiteral("member \"%1\" is %2, outside %3 to %4")
                    .arg(QLatin1String(member))
                    .arg(x)
                    .arg(low)
                    .arg(high));
    return x;
}

double count(const QVariantMap &map, const char *member, double low, double high)
{
    const double x = number(map, member, low, high);
    // A count must be whole: 3.5 spectra is damaged, 3.0 passes.
    if (x != std::floor(x))
        damaged(QStringLiteral("member \"%1\" is %2, not a whole number").arg(QLatin1String(member)).arg(x));
    return x;
}

// A member that must be a list of `length` finite numbers within [low, high]
// (length 0: at least one, any number).
std::vector<double> numbers(const QVariantMap &map, const char *member, int length, const QString &lengthMeaning,
                            double low, double high, bool lowOpen = false)
{
    const QVariant value = map.value(QLatin1String(member));
    // A missing member gives an invalid QVariant, whose type is not List, so absence and a wrong
    // type share one message.
    if (value.type() != QVariant::List)
        damaged(QStringLiteral("member \"%1\" is missing or is not a list of numbers").arg(QLatin1String(member)));
    const QVariantList list = value.toList();
    // A length of 0 skips the count check, but the empty check below still demands at least one
    // value.
    if (length > 0 && list.size() != length)
        damaged(QStringLiteral("member \"%1\" has %2 values, %3")
                    .arg(QLatin1String(member))
                    .arg(list.size())
                    .arg(lengthMeaning));
    if (list.isEmpty())
        damaged(QStringLiteral("member \"%1\" is empty").arg(QLatin1String(member)));
    std::vector<double> values;
    values.reserve(size_t(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        const double x = list.at(i).toDouble();
        if (!isNumber(list.at(i)) || !std::isfinite(x))
            damaged(QStringLiteral("member \"%1\" holds a value that is not a finite number at position %2")
                        .arg(QLatin1String(member))
                        .arg(i + 1));
        // lowOpen excludes the lower bound itself: with it set, 0 is refused and the message says
        // "above 0".
        if (x < low || x > high || (lowOpen && x == low))
            damaged(QStringLiteral("member \"%1\" holds %2 at position %3, outside %4%5 to %6")
                        .arg(QLatin1String(member))
                        .arg(x)
                        .arg(i + 1)
                        .arg(lowOpen ? QStringLiteral("above ") : QString())
                        .arg(low)
                        .arg(high));
        values.push_back(x);
    }
    return values;
}

QVector<double> qNumbers(const std::vector<double> &values)
{
    // Copies the validated values into the QVector fields of Limits.
    return QVector<double>(values.begin(), values.end());
}

} // namespace

std::optional<Limits> Limits::fromVariant(const QVariant &value)
{
    // Only a model that has no record has no limits.
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    // Any valid non-null value that is not a map is refused here, a number or a list included.
    if (value.type() != QVariant::Map)
        damaged(QStringLiteral("the record is not an object"));
    const QVariantMap map = value.toMap();
    constexpr double Huge = std::numeric_limits<double>::max();
    Limits limits;
    // At least two spectra, since the limits divide by n − 1; 1e15 stays below 2^53, so every
    // count accepted is a whole double held exactly.
    limits.samples = count(map, "samples", 2, 1e15);
    limits.components = int(count(map, "components", 1, 100000));
    // A ≥ n leaves no degrees of freedom for the F limits.
    if (limits.components >= limits.samples)
        damaged(QStringLiteral("member \"components\" is %1, but the model was trained on %2 spectra")
                    .arg(limits.components)
                    .arg(limits.samples));
    const std::optional<Method> method = methodFromName(map.value("method").toString());
    // The member must be a string: a value of another type is refused even when its text would
    // name a method.
    if (map.value("method").type() != QVariant::String || !method)
        damaged(QStringLiteral("member \"method\" is not \"classic\", \"data-driven\" or \"robust\""));
    limits.method = *method;
    // Levels must lie above 0, by lowOpen, and below 1, by the loop: 0.95 passes, 0 and 1 fail.
    const std::vector<double> levels = numbers(map, "levels", 0, QString(), 0, 1, true);
    for (double level : levels) {
        if (!(level < 1))
            damaged(QStringLiteral("member \"levels\" holds %1; a level lies between 0 and 1").arg(level));
    }
    limits.levels = qNumbers(levels);
    // The number of levels fixes the length of every per-level list read after it.
    const int n = limits.levels.size();
    const QString perLevel = QStringLiteral("the record has %1 levels").arg(n);
    // Only its values are checked here; requireFits matches its length to the model's wavelengths.
    limits.mean = numbers(map, "mean", 0, QString(), -Huge, Huge);
    // One positive variance per component: a record of 3 components with 2 variances is damaged.
    limits.variances = numbers(map, "score_variances", limits.components,
                               QStringLiteral("the model has %1 components").arg(limits.components), 0, Huge, true);
    limits.t2Training = qNumbers(numbers(map, "t2_limits", n, perLevel, 0, Huge, true));
    limits.t2New = qNumbers(numbers(map, "t2_limits_new", n, perLevel, 0, Huge, true));
    // Q limits may be 0 here, as fit writes them for a model without residual; the check below
    // demands positive ones when there is a residual.
    limits.q = qNumbers(numbers(map, "q_limits", n, perLevel, 0, Huge));
    if (map.contains("residual") && map.value("residual").type() != QVariant::Bool)
        damaged(QStringLiteral("member \"residual\" is not true or false"));
    // A record without "residual" is read as having one, so its Q limits must then be positive.
    limits.residual = !map.contains("residual") || map.value("residual").toBool();
    if (limits.residual) {
        for (double q : qAsConst(limits.q)) {
            if (!(q > 0))
                damaged(QStringLiteral("member \"q_limits\" holds %1; a limit is a positive number").arg(q));
        }
    }
    if (limits.method == Method::DataDriven) {
        // number() allows 0, so a positive h0 is demanded separately; flag and severity divide by
        // it.
        limits.h0 = number(map, "h0", 0, Huge);
        if (!(limits.h0 > 0))
            damaged(QStringLiteral("member \"h0\" is 0; it is a positive number"));
        limits.nh = int(count(map, "nh", 1, 1e6));
        limits.q0 = number(map, "q0", 0, Huge);
        // Without a residual nq may be 0 and q0 may be 0, as fit writes them; with one, nq must be
        // at least 1 and q0 positive.
        limits.nq = int(count(map, "nq", limits.residual ? 1 : 0, 1e6));
        if (limits.residual && !(limits.q0 > 0))
            damaged(QStringLiteral("member \"q0\" is 0; it is a positive number"));
        limits.extreme = qNumbers(numbers(map, "extreme_limits", n, perLevel, 0, Huge, true));
        limits.outlier = number(map, "outlier_limit", 0, Huge);
        // Only "robust" and "moments" are accepted; "moments" sets robust to false.
        if (map.contains("estimation")) {
            const QString estimation = map.value("estimation").toString();
            if (estimation != QLatin1String("robust") && estimation != QLatin1String("moments"))
                damaged(QStringLiteral("member \"estimation\" is \"%1\", not \"moments\" or \"robust\"")
                            .arg(estimation));
            limits.robust = estimation == QLatin1String("robust");
        }
        if (map.contains("outlier_significance")) {
            // number() allows 0 and 1; the open interval is demanded after it.
            limits.outlierSignificance = number(map, "outlier_significance", 0, 1);
            if (!(limits.outlierSignificance > 0 && limits.outlierSignificance < 1))
                damaged(QStringLiteral("member \"outlier_significance\" is %1; it lies between 0 and 1")
                            .arg(limits.outlierSignificance));
        }
        // A zero outlier limit is refused: every f above it would be an outlier.
        if (!(limits.outlier > 0))
            damaged(QStringLiteral("member \"outlier_limit\" is 0; it is a positive number"));
    }
    // Optional; any non-negative length here, matched to the wavelengths by requireFits.
    if (map.contains("residual_deviations"))
        limits.residualDeviations =
            numbers(map, "residual_deviations", 0, QString(), 0, Huge);
    // A limit at a higher confidence lies no lower.
    auto ordered = [&](const QVector<double> &values, const char *member) {
        // Every pair of levels is compared: with levels 0.95 and 0.99, a limit at 0.95 above the
        // one at 0.99 is damaged, while equal limits pass.
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n && j < values.size(); ++j) {
                if (limits.levels.at(i) < limits.levels.at(j) && values.at(i) > values.at(j))
                    damaged(QStringLiteral("member \"%1\" is %2 at the level %3 but %4 at the higher level %5")
                                .arg(QLatin1String(member))
                                .arg(values.at(i))
                                .arg(limits.levels.at(i))
                                .arg(values.at(j))
                                .arg(limits.levels.at(j)));
            }
        }
    };
    ordered(limits.t2Training, "t2_limits");
    ordered(limits.t2New, "t2_limits_new");
    // Without a residual the Q limits are not compared: fit writes 0 at every level then.
    if (limits.residual)
        ordered(limits.q, "q_limits");
    if (limits.method == Method::DataDriven)
        ordered(limits.extreme, "extreme_limits");
    return limits;
}

void Limits::requireFits(quint64 modelComponents, quint64 wavelengths) const
{
    // A record may use fewer components than the model has, never more.
    if (quint64(components) > modelComponents)
        damaged(QStringLiteral("member \"components\" is %1, the model has %2 components")
                    .arg(components)
                    .arg(modelComponents));
    // The mean is subtracted wavelength by wavelength, so its length must match the model's
    // exactly.
    if (mean.size() != wavelengths)
        damaged(QStringLiteral("member \"mean\" has %1 values, the model has %2 wavelengths")
                    .arg(mean.size())
                    .arg(wavelengths));
    if (!residualDeviations.empty() && residualDeviations.size() != wavelengths)
        damaged(QStringLiteral("member \"residual_deviations\" has %1 values, the model has %2 wavelengths")
                    .arg(residualDeviations.size())
                    .arg(wavelengths));
}

QString loadingsFault(const float *rows, int count, quint64 d, double tolerance)
{
    // The dot product of loadings a and b, summed in double over all d wavelengths.
    auto product = [&](int a, int b) {
        double sum = 0;
        for (quint64 j = 0; j < d; ++j)
            sum += double(rows[quint64(a) * d + j]) * double(rows[quint64(b) * d + j]);
        return sum;
    };
    for (int a = 0; a < count; ++a) {
        const float *row = rows + quint64(a) * d;
        for (quint64 j = 0; j < d; ++j) {
            // Checked first, before the lengths and products are summed.
            if (!std::isfinite(row[j]))
                return QStringLiteral("loading %1 holds a value that is not a finite number (wavelength %2)")
                    .arg(a + 1)
                    .arg(j + 1);
        }
        const double length = std::sqrt(product(a, a));
        // The negated comparison also catches a NaN length: it fails both ways.
        if (!(std::abs(length - 1) <= tolerance))
            return QStringLiteral("loading %1 has the length %2, not 1").arg(a + 1).arg(length, 0, 'g', 6);
    }
    for (int a = 0; a < count; ++a) {
        // Each pair is taken once (b < a); the first failure is reported with the lower loading
        // number first.
        for (int b = 0; b < a; ++b) {
            const double dot = product(a, b);
            if (!(std::abs(dot) <= tolerance))
                return QStringLiteral("loadings %1 and %2 are not orthogonal (their product is %3)")
                    .arg(b + 1)
                    .arg(a + 1)
                    .arg(dot, 0, 'g', 6);
        }
    }
    // An empty text means the loadings pass every check.
    return QString();
}

namespace {

// The q-th quantile of sorted values, linearly between order statistics
// (numpy's default).
double quantileOfSorted(const std::vector<double> &sorted, double q)
{
    // With 5 sorted values and q = 0.5, at = 2, the middle value; with 4 values, at = 1.5, halfway
    // between indices 1 and 2. robustDegrees returns before calling this with no values.
    const double at = q * double(sorted.size() - 1);
    const size_t below = size_t(std::floor(at));
    const size_t above = std::min(sorted.size() - 1, below + 1);
    return sorted[below] + (at - double(below)) * (sorted[above] - sorted[below]);
}

double spreadRatio(int degrees)
{
    const double n = degrees;
    // The interquartile range of χ²_n over its median; this relative spread shrinks as n grows,
    // which the search in robustDegrees relies on.
    return (chiSquaredQuantile(0.75, n) - chiSquaredQuantile(0.25, n)) / chiSquaredQuantile(0.5, n);
}

} // namespace

int robustDegrees(std::vector<double> values, double *scale)
{
    *scale = 0;
    // No values: one degree and a scale of 0.
    if (values.empty())
        return 1;
    std::sort(values.begin(), values.end());
    const double median = quantileOfSorted(values, 0.5);
    const double spread = quantileOfSorted(values, 0.75) - quantileOfSorted(values, 0.25);
    // A median of 0 or less gives no usable ratio: one degree, with the median itself as the
    // scale.
    if (!(median > 0)) {
        *scale = median;
        return 1;
    }
    // The ratio falls as N grows: the first N at or below S/M, or the one
    // before it, whichever is nearer.
    const double wanted = spread / median;
    int low = 1, high = 10000;
    // A ratio at or above that of one degree gives 1, at or below that of 10000 gives 10000;
    // otherwise bisection keeps spreadRatio(low) > wanted ≥ spreadRatio(high) until the two are
    // neighbours.
    if (wanted >= spreadRatio(low)) {
        high = low;
    } else if (wanted <= spreadRatio(high)) {
        low = high;
    } else {
        while (high - low > 1) {
            const int middle = (low + high) / 2;
            (spreadRatio(middle) > wanted ? low : high) = middle;
        }
        // On a tie the lower degree is kept.
        if (std::abs(spreadRatio(low) - wanted) <= std::abs(spreadRatio(high) - wanted))
            high = low;
    }
    const int degrees = high;
    // The values are taken as scale·χ²_n/n, so scale = n·median/χ²_0.5(n) from the median and
    // n·IQR/(χ²_0.75 − χ²_0.25) from the spread; the two estimates are averaged.
    const double n = degrees;
    *scale = 0.5 * n
        * (median / chiSquaredQuantile(0.5, n)
           + spread / (chiSquaredQuantile(0.75, n) - chiSquaredQuantile(0.25, n)));
    return degrees;
}

Limits fit(const std::vector<double> &eigenvalues, int components, double samples, std::vector<double> mean,
           Method method, const QVector<double> &levels, const std::vector<double> &t2, const std::vector<double> &q,
           const DataDrivenOptions &options)
{
    // The options are checked before anything is computed, so a bad significance fails even for a
    // method that does not use it.
    if (!(options.outlierSignificance > 0 && options.outlierSignificance < 1))
        throw std::invalid_argument("The outlier significance must lie between 0 and 1.");
    // A cannot exceed the eigenvalues given: with 5 eigenvalues, A runs 1 to 5.
    if (components < 1 || size_t(components) > eigenvalues.size())
        throw std::invalid_argument("The number of components must lie between 1 and the model's.");
    if (!(samples > 1))
        throw std::invalid_argument("Limits need at least two training spectra.");
    Limits limits;
    limits.samples = samples;
    limits.components = components;
    limits.method = method;
    limits.levels = levels;
    limits.mean = std::move(mean);
    std::vector<double> remaining;
    double total = 0, residual = 0;
    for (size_t a = 0; a < eigenvalues.size(); ++a) {
        // Eigenvalues become unbiased variances by n/(n−1): eigenvalue 9 over 10 spectra gives
        // variance 10.
        const double variance = eigenvalues[a] * samples / (samples - 1);
        if (!std::isfinite(variance) || variance < 0)
            throw std::invalid_argument("The model's eigenvalues are not finite, non-negative numbers (a variance "
                                        "too large for the numbers, or a damaged model).");
        total += variance;
        // The first A variances are the score variances T² divides by; the rest are what the model
        // leaves, summed for the residual test and used for Q.
        if (a < size_t(components)) {
            limits.variances.push_back(variance);
        } else {
            remaining.push_back(variance);
            residual += variance;
        }
    }
    // With a total of 100 and 1e-12 left out, the ratio 1e-14 lies below the floor, so the model
    // has no residual and each classic Q limit is 0.
    limits.residual = residual > ResidualFloor * total;
    for (double level : levels) {
        // The classic limits are computed for every method; the robust branch below replaces them.
        limits.t2Training.append(t2Limit(components, samples, level, false));
        limits.t2New.append(t2Limit(components, samples, level, true));
        limits.q.append(limits.residual ? qLimit(remaining, level) : 0.0);
    }
    // q holds the training spectra's Q values; t2 is read only by the data-driven branch.
    if (method == Method::Robust) {
        // The outlier map's cut-offs: the squared score distance against
        // χ²_A, the orthogonal distance by Wilson and Hilferty's cube root
        // (OD^⅔ = Q^⅓ roughly normal), its centre and spread robust.
        std::vector<double> z(q.size());
        // A negative Q from rounding is clipped to 0 before the cube root.
        for (size_t i = 0; i < q.size(); ++i)
            z[i] = std::cbrt(std::max(0.0, q[i]));
        // nth_element places the upper middle element, and every element before it is no greater,
        // so for an even count the lower middle is the largest of those.
        auto medianOf = [](std::vector<double> values) {
            if (values.empty())
                return 0.0;
            const size_t middle = values.size() / 2;
            std::nth_element(values.begin(), values.begin() + long(middle), values.end());
            const double upper = values[middle];
            return values.size() % 2 ? upper
                                     : 0.5 * (upper + *std::max_element(values.begin(), values.begin() + long(middle)));
        };
        const double middle = medianOf(z);
        std::vector<double> spread(z.size());
        for (size_t i = 0; i < z.size(); ++i)
            spread[i] = std::abs(z[i] - middle);
        // 1.4826… scales the median absolute deviation to the standard deviation of normal data.
        const double mad = 1.482602218505602 * medianOf(spread);
        for (int l = 0; l < levels.size(); ++l) {
            const double t2Cut = chiSquaredQuantile(levels.at(l), components);
            limits.t2Training[l] = t2Cut;
            limits.t2New[l] = t2Cut;
            if (limits.residual) {
                // The cut is taken on the cube-root scale, then cubed back onto Q.
                const double cut = middle + normalQuantile(levels.at(l)) * mad;
                // A spread of nothing (identical residuals) leaves the
                // median itself; a limit is never zero where Q is not.
                limits.q[l] = std::max(cut * cut * cut, std::numeric_limits<double>::min());
            }
        }
    }
    // The data-driven limits leave the classic T² and Q limits in place and add h0, nh, q0, nq and
    // the extreme and outlier limits.
    if (method == Method::DataDriven) {
        std::vector<double> h(t2.size());
        // Each training spectrum's T² scaled by n − 1; flag and severity scale a spectrum's T² the
        // same way.
        for (size_t i = 0; i < t2.size(); ++i)
            h[i] = t2[i] / (samples - 1);
        limits.robust = options.robust;
        limits.outlierSignificance = options.outlierSignificance;
        auto estimate = [&](const std::vector<double> &values, double *scale) {
            return options.robust ? robustDegrees(values, scale) : momentDegrees(values, scale);
        };
        // nh and h0 come from the training h values, nq and q0 from their Q values, by robust or
        // moment estimation as the options ask.
        limits.nh = estimate(h, &limits.h0);
        if (limits.residual) {
            limits.nq = estimate(q, &limits.q0);
        } else {
            // Only rounding is left of each Q: the distance is the score
            // distance alone.
            limits.nq = 0;
            limits.q0 = 0;
        }
        // The combined distance f = nh·h/h0 + nq·q/q0 is compared with χ² of nh + nq degrees: with
        // nh = 3 and nq = 5, χ²_8.
        const double degrees = limits.nh + limits.nq;
        for (double level : levels)
            limits.extreme.append(chiSquaredQuantile(level, degrees));
        // The outlier level is corrected for n spectra as (1 − α)^(1/n): with α = 0.01 and n = 100
        // the quantile is taken at about 0.99990.
        limits.outlier = chiSquaredQuantile(std::pow(1 - options.outlierSignificance, 1 / samples), degrees);
    }
    return limits;
}

namespace {

// Four running sums, so that the compiler may keep them in one vector
// register; the order of additions is fixed, so results do not depend on it.
double dot(const double *a, const double *b, quint64 n)
{
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    quint64 i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    // The up to three products left after the groups of four are added into s0.
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    // The grouping is fixed, so equal inputs give equal sums however the rows are split over
    // threads.
    return (s0 + s1) + (s2 + s3);
}

void distanceRows(const float *spectra, quint64 first, quint64 last, quint64 d, const std::vector<double> &p,
                  quint64 a, const std::vector<double> &mean, const std::vector<double> &variances, double *t2,
                  double *q, double *residualSquares)
{
    // Scratch rows allocated once per call and reused for every row in first .. last.
    std::vector<double> centred(d), scores(a);
    for (quint64 r = first; r < last; ++r) {
        const float *x = spectra + r * d;
        for (quint64 i = 0; i < d; ++i)
            centred[i] = double(x[i]) - mean[i];
        double sum = 0;
        for (quint64 c = 0; c < a; ++c) {
            scores[c] = dot(centred.data(), p.data() + c * d, d);
            // T² sums t_a²/s_a² over the components, each score taken from the whole centred
            // spectrum.
            sum += scores[c] * scores[c] / variances[c];
        }
        t2[r] = sum;
        // Every score is known before any is removed; the residual then loses each projection in
        // turn.
        for (quint64 c = 0; c < a; ++c) {
            const double *loading = p.data() + c * d;
            const double t = scores[c];
            for (quint64 i = 0; i < d; ++i)
                centred[i] -= t * loading[i];
        }
        // Q is the squared length of the residual.
        q[r] = dot(centred.data(), centred.data(), d);
        // The squares are added per wavelength over this call's rows; the caller gives each thread
        // its own array, so no two threads write the same one.
        if (residualSquares) {
            for (quint64 i = 0; i < d; ++i)
                residualSquares[i] += centred[i] * centred[i];
        }
    }
}

// Column A − 1 of t2 and q: the distances with A components.
void distanceRowsByComponents(const float *spectra, quint64 first, quint64 last, quint64 d,
                              const std::vector<double> &p, quint64 a, const std::vector<double> &mean,
                              const std::vector<double> &variances, double *t2, double *q)
{
    std::vector<double> residual(d);
    for (quint64 r = first; r < last; ++r) {
        const float *x = spectra + r * d;
        for (quint64 i = 0; i < d; ++i)
            residual[i] = double(x[i]) - mean[i];
        double sum = 0;
        for (quint64 c = 0; c < a; ++c) {
            const double *loading = p.data() + c * d;
            // The loadings are orthonormal: the score on this one is the
            // same from the residual of the ones before as from the spectrum.
            const double t = dot(residual.data(), loading, d);
            sum += t * t / variances[c];
            for (quint64 i = 0; i < d; ++i)
                residual[i] -= t * loading[i];
            // Row r's cells r·a .. r·a + a − 1 hold the distances with 1 .. A components: with A =
            // 3, cell r·3 + 1 holds T² and Q with two components.
            t2[r * a + c] = sum;
            q[r * a + c] = dot(residual.data(), residual.data(), d);
        }
    }
}

// Splits rows over the cores when there is enough work to share.
template <typename Work>
void onEveryCore(quint64 rows, quint64 work, const Work &run)
{
    // The same 2^22 threshold as the contributions: below it the calling thread does every row,
    // with index 0.
    const quint64 threads = work < (quint64(1) << 22) ? 1 : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (quint64 t = 1; t < threads; ++t)
        workers.emplace_back([&run, rows, t, threads] { run(rows * t / threads, rows * (t + 1) / threads, t); });
    run(0, rows / threads, 0);
    for (std::thread &worker : workers)
        worker.join();
}

std::vector<double> widened(const float *values, quint64 count)
{
    // Widens the loadings to double once, read by every thread.
    return std::vector<double>(values, values + count);
}

} // namespace

void distances(const float *spectra, quint64 rows, quint64 d, const float *loadings, int components,
               const std::vector<double> &mean, const std::vector<double> &variances, double *t2, double *q,
               double *residualSquares)
{
    // Plain loops over rows, on every core: with a handful of components the
    // products are too small for BLAS to gain from its threads, which would
    // only spin.
    const quint64 a = quint64(components);
    const std::vector<double> p = widened(loadings, a * d);
    // Each thread adds its own squares; they are summed in a fixed order.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // One zeroed d-long array per thread index, none when no residual sums are wanted; onEveryCore
    // uses fewer threads than hardware_concurrency, or only index 0, so each index finds its
    // array.
    std::vector<std::vector<double>> squares(residualSquares ? cores : 0, std::vector<double>(d, 0.0));
    onEveryCore(rows, rows * d * a, [&](quint64 first, quint64 last, quint64 thread) {
        distanceRows(spectra, first, last, d, p, a, mean, variances, t2, q,
                     residualSquares ? squares[thread].data() : nullptr);
    });
    // Added into residualSquares in thread order after every worker has joined; the caller's
    // values are added to, not overwritten.
    for (const std::vector<double> &part : squares)
        for (quint64 i = 0; i < d; ++i)
            residualSquares[i] += part[i];
}

void projections(const float *spectra, quint64 rows, quint64 d, const double *loadings, int components,
                 double *out)
{
    // Each spectrum widened once into a row that stays in the cache while
    // every component is taken from it: no widened copy of the block, and no
    // packing of it as a matrix product of a few columns would do.
    const quint64 a = quint64(std::max(components, 0));
    // The spectra are not centred here: out holds, row-major, the plain product of each spectrum
    // with each loading, rows × a values.
    onEveryCore(rows, rows * d * a, [&](quint64 first, quint64 last, quint64) {
        std::vector<double> row(d);
        for (quint64 r = first; r < last; ++r) {
            const float *x = spectra + r * d;
            for (quint64 i = 0; i < d; ++i)
                row[i] = double(x[i]);
            for (quint64 c = 0; c < a; ++c)
                out[r * a + c] = dot(row.data(), loadings + c * d, d);
        }
    });
}

void distancesByComponents(const float *spectra, quint64 rows, quint64 d, const float *loadings, int components,
                           const std::vector<double> &mean, const std::vector<double> &variances, double *t2,
                           double *q)
{
    const quint64 a = quint64(components);
    const std::vector<double> p = widened(loadings, a * d);
    // Each row writes only its own a cells of t2 and q, so the threads need no locking.
    onEveryCore(rows, rows * d * a, [&](quint64 first, quint64 last, quint64) {
        distanceRowsByComponents(spectra, first, last, d, p, a, mean, variances, t2, q);
    });
}

QString flag(const Limits &limits, double t2, double q, bool newSpectrum)
{
    if (limits.method == Method::DataDriven) {
        // Scaled by n − 1, as fit scaled the training T² values.
        const double h = t2 / (limits.samples - 1);
        double f = 0;
        // A zero h0 or q0 drops its term, as q0 = 0 does for a model without residual.
        if (limits.h0 > 0)
            f += limits.nh * h / limits.h0;
        if (limits.q0 > 0)
            f += limits.nq * q / limits.q0;
        // Beyond the outlier limit wins over extreme; only the first extreme limit, that of the
        // first level, is compared.
        if (f > limits.outlier)
            return QStringLiteral("outlier");
        if (!limits.extreme.isEmpty() && f > limits.extreme.first())
            return QStringLiteral("extreme");
        return QStringLiteral("regular");
    }
    // Only the first level's limit is used; value(0) gives 0 when there are no levels, so any
    // positive T² is then beyond.
    const bool beyondT2 = t2 > (newSpectrum ? limits.t2New : limits.t2Training).value(0);
    // A model without residual never flags Q, since each of its classic Q limits is 0.
    const bool beyondQ = limits.residual && !limits.q.isEmpty() && q > limits.q.first();
    if (beyondT2 && beyondQ)
        return QStringLiteral("T2+Q");
    if (beyondT2)
        return QStringLiteral("T2");
    if (beyondQ)
        return QStringLiteral("Q");
    // Within both limits: an empty flag, not "regular" as in the data-driven case.
    return QString();
}

double severity(const Limits &limits, double t2, double q, bool newSpectrum)
{
    if (limits.method == Method::DataDriven) {
        double f = 0;
        if (limits.h0 > 0)
            f += limits.nh * t2 / (limits.samples - 1) / limits.h0;
        if (limits.q0 > 0)
            f += limits.nq * q / limits.q0;
        // Severity is f over the first extreme limit, or over the outlier limit without one: 1 at
        // the limit, 2 at twice it.
        const double limit = limits.extreme.isEmpty() ? limits.outlier : limits.extreme.first();
        return limit > 0 ? f / limit : f;
    }
    const double t2Limit = (newSpectrum ? limits.t2New : limits.t2Training).value(0);
    // The larger of T² and Q over their first-level limits: an infinite T² limit gives 0 for T²,
    // and Q is skipped without residual or limit.
    double worst = t2Limit > 0 ? t2 / t2Limit : 0;
    if (limits.residual && limits.q.value(0) > 0)
        worst = std::max(worst, q / limits.q.first());
    return worst;
}

} // namespace PcaDiagnostics
