// SPDX-License-Identifier: BSD-3-Clause
#include "preprocessing/preprocessingchain.h"

#include "algorithms/symmetriceigen.h"
#include "preprocessing/interpolation.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QVariantList>

#include <cblas.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <thread>

namespace {

enum class Kind {
    Range,
    Snv,
    Msc,
    SavitzkyGolay,
    Detrend,
    Autoscale,
    Pareto,
    NormalizeArea,
    NormalizeMax,
    Resample,
    Emsc,
    Als,
    ArPls,
    Osc
};

[[noreturn]] void refuse(const QString &what)
{
    throw std::invalid_argument(what.toStdString());
}

QVariantList toList(const std::vector<double> &values)
{
    QVariantList list;
    list.reserve(int(values.size()));
    for (double value : values)
        list.append(value);
    return list;
}

// Inverse of a small symmetric positive definite matrix (Gauss-Jordan with
// partial pivoting), n x n row-major.
std::vector<double> inverse(std::vector<double> a, int n)
{
    std::vector<double> result(size_t(n * n), 0.0);
    for (int i = 0; i < n; ++i)
        result[size_t(i * n + i)] = 1;
    for (int column = 0; column < n; ++column) {
        int pivot = column;
        for (int r = column + 1; r < n; ++r)
            if (std::abs(a[size_t(r * n + column)]) > std::abs(a[size_t(pivot * n + column)]))
                pivot = r;
        if (a[size_t(pivot * n + column)] == 0)
            refuse(QStringLiteral("a polynomial fit of this order is not determined"));
        for (int k = 0; k < n; ++k) {
            std::swap(a[size_t(column * n + k)], a[size_t(pivot * n + k)]);
            std::swap(result[size_t(column * n + k)], result[size_t(pivot * n + k)]);
        }
        const double scale = 1 / a[size_t(column * n + column)];
        for (int k = 0; k < n; ++k) {
            a[size_t(column * n + k)] *= scale;
            result[size_t(column * n + k)] *= scale;
        }
        for (int r = 0; r < n; ++r) {
            if (r == column)
                continue;
            const double factor = a[size_t(r * n + column)];
            for (int k = 0; k < n; ++k) {
                a[size_t(r * n + k)] -= factor * a[size_t(column * n + k)];
                result[size_t(r * n + k)] -= factor * result[size_t(column * n + k)];
            }
        }
    }
    return result;
}

// Weights that give, from window values at positions t = -m..m, the D-th
// derivative at `at` of the least-squares polynomial of order P, divided by
// spacing^D.
std::vector<double> polynomialWeights(int window, int order, int derivative, double at, double spacing)
{
    const int m = window / 2, terms = order + 1;
    std::vector<double> normal(size_t(terms * terms), 0.0);
    for (int j = -m; j <= m; ++j)
        for (int a = 0; a < terms; ++a)
            for (int b = 0; b < terms; ++b)
                normal[size_t(a * terms + b)] += std::pow(double(j), a + b);
    const std::vector<double> inv = inverse(normal, terms);
    // The derivative of t^k at `at`: k!/(k-D)! at^(k-D).
    std::vector<double> basis(size_t(terms), 0.0);
    for (int k = derivative; k < terms; ++k) {
        double factor = 1;
        for (int f = 0; f < derivative; ++f)
            factor *= double(k - f);
        basis[size_t(k)] = factor * std::pow(at, k - derivative);
    }
    std::vector<double> weights(size_t(window), 0.0);
    for (int j = -m; j <= m; ++j) {
        double w = 0;
        for (int a = 0; a < terms; ++a) {
            double row = 0;
            for (int b = 0; b < terms; ++b)
                row += inv[size_t(a * terms + b)] * std::pow(double(j), b);
            w += basis[size_t(a)] * row;
        }
        weights[size_t(j + m)] = w / std::pow(spacing, derivative);
    }
    return weights;
}

// Solves (W + λ DᵀD) z = W y for z, D the second differences: a symmetric
// positive definite pentadiagonal system, by its LDLᵀ factors in O(n).
// The band of DᵀD: 1 -2 1 rows, so its diagonal is 1 5 6 ... 6 5 1, its
// first off-diagonal -2 -4 ... -4 -2, its second 1 ... 1.
void smooth(const std::vector<double> &y, const std::vector<double> &w, double lambda, std::vector<double> &z)
{
    const size_t n = y.size();
    z.resize(n);
    if (n < 3) {
        z = y;
        return;
    }
    std::vector<double> d0(n), d1(n, 0.0), d2(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double band = (i == 0 || i + 1 == n) ? 1 : (i == 1 || i + 2 == n) ? 5 : 6;
        d0[i] = w[i] + lambda * band;
        if (i + 1 < n)
            d1[i] = lambda * ((i == 0 || i + 2 == n) ? -2 : -4);
        if (i + 2 < n)
            d2[i] = lambda;
    }
    // LDLᵀ: L unit lower with two sub-diagonals (e, f), D diagonal (g).
    std::vector<double> g(n), e(n, 0.0), f(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double diagonal = d0[i];
        if (i >= 1)
            diagonal -= e[i - 1] * e[i - 1] * g[i - 1];
        if (i >= 2)
            diagonal -= f[i - 2] * f[i - 2] * g[i - 2];
        g[i] = diagonal;
        if (i + 1 < n) {
            double off = d1[i];
            if (i >= 1)
                off -= e[i - 1] * f[i - 1] * g[i - 1];
            e[i] = off / g[i];
        }
        if (i + 2 < n)
            f[i] = d2[i] / g[i];
    }
    // L u = W y, D v = u, Lᵀ z = v.
    for (size_t i = 0; i < n; ++i) {
        double u = w[i] * y[i];
        if (i >= 1)
            u -= e[i - 1] * z[i - 1];
        if (i >= 2)
            u -= f[i - 2] * z[i - 2];
        z[i] = u;
    }
    for (size_t i = 0; i < n; ++i)
        z[i] /= g[i];
    for (size_t k = n; k-- > 0;) {
        if (k + 1 < n)
            z[k] -= e[k] * z[k + 1];
        if (k + 2 < n)
            z[k] -= f[k] * z[k + 2];
    }
}

// Spectra that EMSC models beside the reference, as a file gives them: a
// header of wavelengths (after an optional first column "role"), then one
// spectrum a line, "interferent" (taken off) or "constituent" (modelled, and
// kept) in the role column; without it every spectrum is an interferent.
struct ModelSpectra
{
    std::vector<double> wavelengths;
    std::vector<std::vector<double>> spectra;
    std::vector<bool> constituent;
    QByteArray digest; // of the file's bytes, for the keys of fitted results
};

bool readNumber(const QByteArray &field, double *value)
{
    const QByteArray text = field.trimmed();
    const char *begin = text.constData(), *end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto [stop, error] = std::from_chars(begin, end, *value);
    return begin != end && error == std::errc() && stop == end && std::isfinite(*value);
}

ModelSpectra readModelSpectra(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        refuse(QStringLiteral("%1: %2").arg(path, file.errorString()));
    ModelSpectra out;
    out.digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    bool roles = false;
    int line = 0;
    for (QByteArray text : bytes.split('\n')) {
        ++line;
        if (text.endsWith('\r'))
            text.chop(1);
        if (text.trimmed().isEmpty())
            continue;
        QList<QByteArray> fields = text.split(',');
        const QString where = QStringLiteral("%1, line %2").arg(path).arg(line);
        if (out.wavelengths.empty()) {
            if (fields.first().trimmed().toLower() == "role") {
                roles = true;
                fields.removeFirst();
            }
            for (int i = 0; i < fields.size(); ++i) {
                double w = 0;
                if (!readNumber(fields.at(i), &w))
                    refuse(QStringLiteral("%1: \"%2\" is not a wavelength (the header holds wavelengths, after an "
                                          "optional first column \"role\")")
                               .arg(where, QString::fromUtf8(fields.at(i).trimmed())));
                out.wavelengths.push_back(w);
            }
            continue;
        }
        bool constituent = false;
        if (roles) {
            const QByteArray role = fields.takeFirst().trimmed().toLower();
            if (role != "interferent" && role != "constituent")
                refuse(QStringLiteral("%1: the role \"%2\" is neither \"interferent\" nor \"constituent\"")
                           .arg(where, QString::fromUtf8(role)));
            constituent = role == "constituent";
        }
        if (size_t(fields.size()) != out.wavelengths.size())
            refuse(QStringLiteral("%1: %2 values, the header has %3 wavelengths")
                       .arg(where)
                       .arg(fields.size())
                       .arg(out.wavelengths.size()));
        std::vector<double> spectrum(out.wavelengths.size());
        for (int i = 0; i < fields.size(); ++i) {
            if (!readNumber(fields.at(i), &spectrum[size_t(i)]))
                refuse(QStringLiteral("%1, column %2: \"%3\" is not a finite number")
                           .arg(where)
                           .arg(i + 1 + (roles ? 1 : 0))
                           .arg(QString::fromUtf8(fields.at(i).trimmed())));
        }
        out.spectra.push_back(std::move(spectrum));
        out.constituent.push_back(constituent);
    }
    if (out.spectra.empty())
        refuse(QStringLiteral("%1 holds no spectrum").arg(path));
    return out;
}

} // namespace

struct PreprocessingChain::Step
{
    Kind kind;
    QString text;
    std::vector<std::pair<double, double>> ranges;
    int window = 0, order = 0, derivative = 0;
    double start = 0, end = 0, spacing = 0; // Resample: the axis asked for
    bool cubic = false;                     // Resample: a natural cubic spline, else straight lines
    double lambda = 0, asymmetry = 0;       // Als, ArPls: smoothness; Als: p; ArPls: the stopping ratio
    int iterations = 0;                     // Als, ArPls: at most
    QString source;                         // Emsc: the file of spectra modelled beside the reference
    QString response;                       // Osc: the response column
    int components = 0;                     // Osc: how many it removes

    // Worked out from the axis.
    std::vector<double> axis;        // the wavelengths it works on
    std::vector<size_t> kept;        // Range: the columns it keeps
    std::vector<double> interior;    // Savitzky-Golay: the weights inside
    std::vector<double> edges;       // and m x W weights at each edge (left, then right)
    std::vector<double> basis;       // Detrend: (P+1) x d orthonormal polynomials; Emsc: P+1 powers of the axis
    std::vector<double> widths;      // NormalizeArea: the trapezoid widths
    LinearInterpolation onto;        // Resample: where each new wavelength lies on the old axis

    // Fitted.
    std::vector<double> reference;   // Msc, Emsc
    std::vector<double> deviations;  // Autoscale, Pareto (1 where unscaled)
    std::vector<double> means;       // Autoscale, Pareto, Osc: the training means
    std::vector<double> extra;       // Emsc: the file's spectra on the axis, one row each
    std::vector<bool> constituent;   // Emsc: each of them kept (constituent), else taken off
    std::vector<double> weights;     // Osc: N x d, the directions the scores are taken on
    std::vector<double> loadings;    // Osc: N x d, what each score takes off
    // Autoscale, Pareto: subtract the means. Records written before the
    // means were kept scale only, and are applied as they were written.
    bool centred = true;

    bool learns() const
    {
        return kind == Kind::Msc || kind == Kind::Emsc || kind == Kind::Autoscale || kind == Kind::Pareto
            || kind == Kind::Osc;
    }
};

PreprocessingChain::BadSpectrum::BadSpectrum(quint64 row, const QString &what)
    : std::runtime_error(what.toStdString())
    , m_row(row)
    , m_reason(what)
{
}

PreprocessingChain PreprocessingChain::parse(const QString &text)
{
    static const QRegularExpression rangePattern(
        QStringLiteral("^\\s*([0-9]+(?:\\.[0-9]*)?(?:[eE][+-]?[0-9]+)?)\\s*-\\s*([0-9]+(?:\\.[0-9]*)?(?:[eE][+-]?[0-9]+)?)\\s*$"));
    PreprocessingChain chain;
    QStringList parts;
    for (const QString &raw : text.split(QLatin1Char(','))) {
        const QString part = raw.trimmed();
        // "range:900-1000,1100-1200": a bare range continues the range step.
        if (!parts.isEmpty() && parts.last().startsWith(QLatin1String("range:")) && rangePattern.match(part).hasMatch())
            parts.last() += QLatin1Char(',') + part;
        else
            parts << part;
    }
    for (const QString &part : qAsConst(parts)) {
        if (part.isEmpty())
            refuse(QStringLiteral("the chain \"%1\" has an empty step").arg(text));
        auto step = std::make_shared<Step>();
        step->text = part;
        const QStringList fields = part.split(QLatin1Char(':'));
        const QString name = fields.first();
        auto integer = [&](int index, int low, int high) {
            bool ok = false;
            const int value = fields.value(index).toInt(&ok);
            if (!ok || value < low || value > high)
                refuse(QStringLiteral("\"%1\": %2 is not a whole number from %3 to %4")
                           .arg(part, fields.value(index))
                           .arg(low)
                           .arg(high));
            return value;
        };
        if (name == QLatin1String("range") && fields.size() == 2) {
            step->kind = Kind::Range;
            for (const QString &range : fields.at(1).split(QLatin1Char(','))) {
                const QRegularExpressionMatch match = rangePattern.match(range);
                if (!match.hasMatch())
                    refuse(QStringLiteral("\"%1\": \"%2\" is not a range LO-HI").arg(part, range));
                double low = match.captured(1).toDouble(), high = match.captured(2).toDouble();
                if (low > high)
                    std::swap(low, high);
                step->ranges.emplace_back(low, high);
            }
        } else if (part == QLatin1String("snv")) {
            step->kind = Kind::Snv;
        } else if (part == QLatin1String("msc")) {
            step->kind = Kind::Msc;
        } else if (name == QLatin1String("sg") && fields.size() == 4) {
            step->kind = Kind::SavitzkyGolay;
            step->window = integer(1, 3, 1001);
            step->order = integer(2, 0, 12);
            step->derivative = integer(3, 0, 2);
            if (step->window % 2 == 0)
                refuse(QStringLiteral("\"%1\": the window must be odd").arg(part));
            if (step->order >= step->window)
                refuse(QStringLiteral("\"%1\": the order must be below the window").arg(part));
            if (step->derivative > step->order)
                refuse(QStringLiteral("\"%1\": the derivative must not exceed the order").arg(part));
        } else if (name == QLatin1String("emsc")) {
            // emsc:P:FILE; the path may hold colons of its own.
            step->kind = Kind::Emsc;
            step->order = fields.size() >= 2 ? integer(1, 0, 6) : 2;
            if (fields.size() >= 3) {
                step->source = fields.mid(2).join(QLatin1Char(':'));
                if (step->source.trimmed().isEmpty())
                    refuse(QStringLiteral("\"%1\": the file of spectra is empty (emsc:ORDER:FILE)").arg(part));
            }
        } else if (name == QLatin1String("osc")) {
            // osc:RESPONSE:N; the column's name may hold colons of its own.
            step->kind = Kind::Osc;
            if (fields.size() < 3 || fields.mid(1, fields.size() - 2).join(QLatin1Char(':')).trimmed().isEmpty())
                refuse(QStringLiteral("\"%1\": osc:RESPONSE:N names the response column and the components to "
                                      "remove")
                           .arg(part));
            step->response = fields.mid(1, fields.size() - 2).join(QLatin1Char(':'));
            step->components = integer(fields.size() - 1, 1, 50);
        } else if ((name == QLatin1String("als") && (fields.size() == 3 || fields.size() == 4))
                   || (name == QLatin1String("arpls") && (fields.size() == 2 || fields.size() == 3))) {
            const bool als = name == QLatin1String("als");
            step->kind = als ? Kind::Als : Kind::ArPls;
            auto number = [&](int index, double low, double high, const char *what) {
                bool ok = false;
                const double value = fields.value(index).toDouble(&ok);
                if (!ok || !std::isfinite(value) || !(value > low) || !(value < high))
                    refuse(QStringLiteral("\"%1\": %2 is not %3").arg(part, fields.value(index), QLatin1String(what)));
                return value;
            };
            step->lambda = number(1, 0, 1e15, "a smoothness above 0 (such as 1e5)");
            if (als) {
                step->asymmetry = number(2, 0, 1, "an asymmetry above 0 and below 1 (such as 0.01)");
                step->iterations = fields.size() == 4 ? integer(3, 1, 1000) : 10;
            } else {
                step->asymmetry = fields.size() == 3 ? number(2, 0, 1, "a stopping ratio above 0 and below 1 (such as 0.001)")
                                                     : 0.001;
                step->iterations = 100;
            }
        } else if (name == QLatin1String("detrend") && fields.size() == 2) {
            step->kind = Kind::Detrend;
            step->order = integer(1, 0, 12);
        } else if (part == QLatin1String("autoscale")) {
            step->kind = Kind::Autoscale;
        } else if (part == QLatin1String("pareto")) {
            step->kind = Kind::Pareto;
        } else if (part == QLatin1String("normalize:area")) {
            step->kind = Kind::NormalizeArea;
        } else if (part == QLatin1String("normalize:max")) {
            step->kind = Kind::NormalizeMax;
        } else if (name == QLatin1String("resample") && (fields.size() == 4 || fields.size() == 5)) {
            step->kind = Kind::Resample;
            double *values[] = {&step->start, &step->end, &step->spacing};
            for (int i = 0; i < 3; ++i) {
                bool ok = false;
                *values[i] = fields.at(i + 1).toDouble(&ok);
                if (!ok || !std::isfinite(*values[i]))
                    refuse(QStringLiteral("\"%1\": %2 is not a number").arg(part, fields.at(i + 1)));
            }
            if (!(step->spacing > 0) || !(step->end > step->start))
                refuse(QStringLiteral("\"%1\": resample:START:END:STEP runs from START up to END (above it) in steps "
                                      "of STEP (above 0)")
                           .arg(part));
            if ((step->end - step->start) / step->spacing > 1e6)
                refuse(QStringLiteral("\"%1\": more than a million wavelengths").arg(part));
            if (fields.size() == 5) {
                if (fields.at(4) == QLatin1String("cubic"))
                    step->cubic = true;
                else if (fields.at(4) != QLatin1String("linear"))
                    refuse(QStringLiteral("\"%1\": the way to interpolate is linear or cubic").arg(part));
            }
        } else {
            refuse(QStringLiteral("\"%1\" is not a preprocessing step this version knows (range:LO-HI, snv, msc, "
                                  "sg:W:P:D, detrend:P, autoscale, pareto, normalize:area, normalize:max, "
                                  "resample:START:END:STEP[:linear|cubic], emsc[:ORDER[:FILE]], als:LAMBDA:P[:ITER], "
                                  "arpls:LAMBDA[:RATIO], osc:RESPONSE:N)")
                       .arg(part));
        }
        chain.m_steps.push_back(step);
    }
    chain.m_text = parts.join(QLatin1Char(','));
    return chain;
}

void PreprocessingChain::setInputAxis(const std::vector<double> &calibration)
{
    m_inputAxis = calibration;
    std::vector<double> axis = calibration;
    for (const std::shared_ptr<Step> &step : m_steps) {
        step->axis = axis;
        const size_t d = axis.size();
        switch (step->kind) {
        case Kind::Range: {
            step->kept.clear();
            for (size_t i = 0; i < d; ++i) {
                for (const auto &range : step->ranges) {
                    if (axis[i] >= range.first && axis[i] <= range.second) {
                        step->kept.push_back(i);
                        break;
                    }
                }
            }
            if (step->kept.empty())
                refuse(QStringLiteral("\"%1\" keeps no wavelength").arg(step->text));
            std::vector<double> kept;
            for (size_t i : step->kept)
                kept.push_back(axis[i]);
            axis = kept;
            break;
        }
        case Kind::Snv:
            if (d < 2)
                refuse(QStringLiteral("\"snv\" needs at least two wavelengths"));
            break;
        case Kind::Osc:
            if (d <= size_t(step->components))
                refuse(QStringLiteral("\"%1\" removes %2 components from %3 wavelengths")
                           .arg(step->text)
                           .arg(step->components)
                           .arg(d));
            break;
        case Kind::Als:
        case Kind::ArPls:
            if (d < 3)
                refuse(QStringLiteral("\"%1\" needs at least three wavelengths").arg(step->text));
            break;
        case Kind::Emsc: {
            // The polynomial terms on the axis scaled to [-1, 1], so that the
            // powers stay of one size.
            if (d < size_t(step->order) + 3)
                refuse(QStringLiteral("\"%1\" needs more wavelengths than its terms").arg(step->text));
            const double middle = (axis.front() + axis.back()) / 2;
            const double half = std::max(std::abs(axis.back() - axis.front()) / 2, 1e-300);
            step->basis.assign(size_t(step->order + 1) * d, 0.0);
            for (int k = 0; k <= step->order; ++k)
                for (size_t i = 0; i < d; ++i)
                    step->basis[size_t(k) * d + i] = std::pow((axis[i] - middle) / half, k);
            break;
        }
        case Kind::SavitzkyGolay: {
            if (d < size_t(step->window))
                refuse(QStringLiteral("\"%1\": the window is wider than the %2 wavelengths").arg(step->text).arg(d));
            const double spacing = (axis.back() - axis.front()) / double(d - 1);
            // Wavelengths are stored in single precision, so a step an
            // instrument writes exactly comes back off by up to a float step
            // of the largest wavelength, whatever the step.
            const double largest = std::max(std::abs(axis.front()), std::abs(axis.back()));
            const double floatStep = double(std::nextafter(float(largest), INFINITY) - float(largest));
            const double tolerance = std::max(1e-4 * std::abs(spacing), 4 * floatStep);
            for (size_t i = 1; i < d; ++i) {
                if (std::abs((axis[i] - axis[i - 1]) - spacing) > tolerance || spacing == 0)
                    refuse(QStringLiteral("\"%1\" needs evenly spaced wavelengths, but %2 follows %3")
                               .arg(step->text)
                               .arg(axis[i])
                               .arg(axis[i - 1]));
            }
            const int m = step->window / 2;
            step->interior = polynomialWeights(step->window, step->order, step->derivative, 0, spacing);
            step->edges.clear();
            for (int i = 0; i < m; ++i) { // the first m points, from the first W
                const std::vector<double> w = polynomialWeights(step->window, step->order, step->derivative, i - m, spacing);
                step->edges.insert(step->edges.end(), w.begin(), w.end());
            }
            for (int i = 0; i < m; ++i) { // the last m points, from the last W
                const std::vector<double> w = polynomialWeights(step->window, step->order, step->derivative, i + 1, spacing);
                step->edges.insert(step->edges.end(), w.begin(), w.end());
            }
            break;
        }
        case Kind::Detrend: {
            if (d <= size_t(step->order))
                refuse(QStringLiteral("\"%1\" needs more wavelengths than its order").arg(step->text));
            // Orthonormal polynomials over the axis, from the powers of the
            // axis scaled to [-1, 1] (modified Gram-Schmidt).
            const double middle = (axis.front() + axis.back()) / 2;
            const double half = std::max(std::abs(axis.back() - axis.front()) / 2, 1e-300);
            const int terms = step->order + 1;
            step->basis.assign(size_t(terms) * d, 0.0);
            for (int k = 0; k < terms; ++k) {
                double *q = step->basis.data() + size_t(k) * d;
                for (size_t i = 0; i < d; ++i)
                    q[i] = std::pow((axis[i] - middle) / half, k);
                for (int pass = 0; pass < 2; ++pass) {
                    for (int j = 0; j < k; ++j) {
                        const double *p = step->basis.data() + size_t(j) * d;
                        double dot = 0;
                        for (size_t i = 0; i < d; ++i)
                            dot += q[i] * p[i];
                        for (size_t i = 0; i < d; ++i)
                            q[i] -= dot * p[i];
                    }
                }
                double norm = 0;
                for (size_t i = 0; i < d; ++i)
                    norm += q[i] * q[i];
                norm = std::sqrt(norm);
                if (norm == 0)
                    refuse(QStringLiteral("\"%1\": the wavelengths do not determine a polynomial of this order")
                               .arg(step->text));
                for (size_t i = 0; i < d; ++i)
                    q[i] /= norm;
            }
            break;
        }
        case Kind::Resample: {
            // The new wavelengths, START + k STEP up to END (give or take a
            // millionth of a step of rounding), within the spectra's range:
            // values are interpolated, never extrapolated.
            if (d < 2)
                refuse(QStringLiteral("\"%1\" needs at least two wavelengths").arg(step->text));
            step->onto = LinearInterpolation(axis);
            const std::vector<double> &sorted = step->onto.sorted();
            for (size_t i = 1; i < d; ++i) {
                if (!(sorted[i] > sorted[i - 1]))
                    refuse(QStringLiteral("\"%1\": the wavelength %2 is there twice").arg(step->text).arg(sorted[i]));
            }
            const double low = sorted.front(), high = sorted.back();
            const size_t count = size_t(std::floor((step->end - step->start) / step->spacing + 1e-6)) + 1;
            std::vector<double> target(count);
            for (size_t k = 0; k < count; ++k)
                target[k] = step->start + double(k) * step->spacing;
            const double slack = 1e-9 * std::max({1.0, std::abs(low), std::abs(high)});
            if (target.front() < low - slack || target.back() > high + slack)
                refuse(QStringLiteral("\"%1\": the new axis (%2 to %3) reaches beyond the spectra's wavelengths "
                                      "(%4 to %5); resampling does not extrapolate")
                           .arg(step->text)
                           .arg(target.front())
                           .arg(target.back())
                           .arg(low)
                           .arg(high));
            step->onto.place(target);
            axis = target;
            break;
        }
        case Kind::NormalizeArea:
            step->widths.assign(d, 0.0);
            for (size_t i = 0; i + 1 < d; ++i) {
                const double width = std::abs(axis[i + 1] - axis[i]) / 2;
                step->widths[i] += width;
                step->widths[i + 1] += width;
            }
            break;
        default:
            break;
        }
    }
    m_axisOut = axis;
}

bool PreprocessingChain::usesResponses() const
{
    return std::any_of(m_steps.begin(), m_steps.end(), [](const std::shared_ptr<Step> &step) { return step->kind == Kind::Osc; });
}

QString PreprocessingChain::key() const
{
    QString key = m_text;
    for (const std::shared_ptr<Step> &step : m_steps) {
        if (step->kind == Kind::Emsc && !step->source.isEmpty())
            key += QStringLiteral(";%1=%2").arg(step->source, QString::fromLatin1(readModelSpectra(step->source).digest));
    }
    return key;
}

const std::vector<double> &PreprocessingChain::outputAxis() const
{
    return m_axisOut;
}

void PreprocessingChain::run(std::vector<double> &work, size_t until, quint64 row) const
{
    // A value that is no number would pass through every step and come out
    // as a spectrum of them, or as a misleading complaint of one step.
    for (const double value : work) {
        if (!std::isfinite(value))
            throw BadSpectrum(row, QStringLiteral("it holds a value that is not a finite number"));
    }
    std::vector<double> scratch;
    for (size_t s = 0; s < until && s < m_steps.size(); ++s) {
        const Step &step = *m_steps[s];
        const size_t d = work.size();
        switch (step.kind) {
        case Kind::Range:
            scratch.resize(step.kept.size());
            for (size_t i = 0; i < step.kept.size(); ++i)
                scratch[i] = work[step.kept[i]];
            work.swap(scratch);
            break;
        case Kind::Snv: {
            double mean = 0;
            for (double v : work)
                mean += v;
            mean /= double(d);
            double squares = 0;
            for (double v : work)
                squares += (v - mean) * (v - mean);
            const double deviation = std::sqrt(squares / double(d - 1));
            if (!(deviation > 0))
                throw BadSpectrum(row, QStringLiteral("snv: its standard deviation is zero"));
            for (double &v : work)
                v = (v - mean) / deviation;
            break;
        }
        case Kind::Msc: {
            const std::vector<double> &r = step.reference;
            double meanX = 0, meanR = 0;
            for (size_t i = 0; i < d; ++i) {
                meanX += work[i];
                meanR += r[i];
            }
            meanX /= double(d);
            meanR /= double(d);
            double covariance = 0, variance = 0;
            for (size_t i = 0; i < d; ++i) {
                covariance += (r[i] - meanR) * (work[i] - meanX);
                variance += (r[i] - meanR) * (r[i] - meanR);
            }
            const double slope = variance > 0 ? covariance / variance : 0;
            if (!(slope != 0) || !std::isfinite(slope))
                throw BadSpectrum(row, QStringLiteral("msc: its slope against the reference is zero"));
            const double intercept = meanX - slope * meanR;
            for (double &v : work)
                v = (v - intercept) / slope;
            break;
        }
        case Kind::SavitzkyGolay: {
            const int w = step.window, m = w / 2;
            scratch.assign(d, 0.0);
            for (size_t i = size_t(m); i + size_t(m) < d; ++i) {
                const double *x = work.data() + i - size_t(m);
                double sum = 0;
                for (int k = 0; k < w; ++k)
                    sum += step.interior[size_t(k)] * x[k];
                scratch[i] = sum;
            }
            for (int i = 0; i < m; ++i) {
                const double *left = step.edges.data() + size_t(i * w);
                const double *right = step.edges.data() + size_t((m + i) * w);
                double first = 0, last = 0;
                for (int k = 0; k < w; ++k) {
                    first += left[k] * work[size_t(k)];
                    last += right[k] * work[d - size_t(w) + size_t(k)];
                }
                scratch[size_t(i)] = first;
                scratch[d - size_t(m) + size_t(i)] = last;
            }
            work.swap(scratch);
            break;
        }
        case Kind::Detrend: {
            const int terms = step.order + 1;
            for (int k = 0; k < terms; ++k) {
                const double *q = step.basis.data() + size_t(k) * d;
                double dot = 0;
                for (size_t i = 0; i < d; ++i)
                    dot += work[i] * q[i];
                for (size_t i = 0; i < d; ++i)
                    work[i] -= dot * q[i];
            }
            break;
        }
        case Kind::Autoscale:
        case Kind::Pareto:
            if (step.centred) {
                for (size_t i = 0; i < d; ++i)
                    work[i] = (work[i] - step.means[i]) / step.deviations[i];
            } else {
                for (size_t i = 0; i < d; ++i)
                    work[i] /= step.deviations[i];
            }
            break;
        case Kind::NormalizeArea: {
            double area = 0;
            for (size_t i = 0; i < d; ++i)
                area += work[i] * step.widths[i];
            if (!(area != 0) || !std::isfinite(area))
                throw BadSpectrum(row, QStringLiteral("normalize:area: its area is zero"));
            for (double &v : work)
                v /= area;
            break;
        }
        case Kind::Resample: {
            const LinearInterpolation &onto = step.onto;
            const size_t count = onto.targets();
            scratch.resize(count);
            if (!step.cubic) {
                for (size_t k = 0; k < count; ++k)
                    scratch[k] = onto.at(work.data(), k);
            } else {
                // A natural cubic spline: second derivatives m from the
                // tridiagonal system of continuous slopes, zero at both ends.
                const std::vector<double> &x = onto.sorted();
                std::vector<double> y(d);
                for (size_t i = 0; i < d; ++i)
                    y[i] = work[onto.order()[i]];
                std::vector<double> m(d, 0.0), c(d, 0.0), r(d, 0.0);
                for (size_t i = 1; i + 1 < d; ++i) {
                    const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
                    const double diagonal = 2 * (h0 + h1) - h0 * c[i - 1];
                    c[i] = h1 / diagonal;
                    r[i] = (6 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0) - h0 * r[i - 1]) / diagonal;
                }
                for (size_t i = d - 2; i >= 1; --i)
                    m[i] = r[i] - c[i] * m[i + 1];
                for (size_t k = 0; k < count; ++k) {
                    const size_t i = onto.left(k);
                    const double h = x[i + 1] - x[i], t = onto.fraction(k), u = 1 - t;
                    scratch[k] = u * y[i] + t * y[i + 1] + h * h / 6 * ((u * u * u - u) * m[i] + (t * t * t - t) * m[i + 1]);
                }
            }
            work.swap(scratch);
            break;
        }
        case Kind::Emsc: {
            // x = b r + Σ_k c_k λ^k + Σ_j h_j s_j by least squares (the
            // normal equations of P + 2 + J terms), s_j the file's spectra;
            // then (x − Σ c_k λ^k − Σ_{interferents} h_j s_j) / b: what a
            // constituent explains stays in the spectrum.
            const int polynomial = step.order + 2;
            const int terms = polynomial + int(step.constituent.size());
            auto term = [&](int t, size_t i) {
                if (t == 0)
                    return step.reference[i];
                if (t < polynomial)
                    return step.basis[size_t(t - 1) * d + i];
                return step.extra[size_t(t - polynomial) * d + i];
            };
            auto removed = [&](int t) { return t < polynomial || !step.constituent[size_t(t - polynomial)]; };
            std::vector<double> normal(size_t(terms * terms), 0.0), right(size_t(terms), 0.0);
            for (size_t i = 0; i < d; ++i)
                for (int a = 0; a < terms; ++a) {
                    right[size_t(a)] += term(a, i) * work[i];
                    for (int b = 0; b < terms; ++b)
                        normal[size_t(a * terms + b)] += term(a, i) * term(b, i);
                }
            std::vector<double> inv;
            try {
                inv = inverse(normal, terms);
            } catch (const std::invalid_argument &) {
                throw BadSpectrum(row, step.constituent.empty()
                                           ? QStringLiteral("emsc: the reference is a polynomial of the axis")
                                           : QStringLiteral("emsc: the reference, the polynomial and the file's "
                                                            "spectra are not independent"));
            }
            std::vector<double> c(size_t(terms), 0.0);
            for (int a = 0; a < terms; ++a)
                for (int b = 0; b < terms; ++b)
                    c[size_t(a)] += inv[size_t(a * terms + b)] * right[size_t(b)];
            if (!(c[0] != 0) || !std::isfinite(c[0]))
                throw BadSpectrum(row, QStringLiteral("emsc: its multiplicative term against the reference is zero"));
            for (size_t i = 0; i < d; ++i) {
                double baseline = 0;
                for (int t = 1; t < terms; ++t)
                    if (removed(t))
                        baseline += c[size_t(t)] * term(t, i);
                work[i] = (work[i] - baseline) / c[0];
            }
            break;
        }
        case Kind::Als:
        case Kind::ArPls: {
            // The baseline z, a smooth curve the spectrum stands on, taken
            // off: ALS weighs points above it by p and below it by 1 − p;
            // arPLS weighs them by a logistic of how far below the noise of
            // the negative residuals they lie, until the weights settle.
            std::vector<double> weights(d, 1.0), baseline, next(d);
            for (int iteration = 0; iteration < step.iterations; ++iteration) {
                smooth(work, weights, step.lambda, baseline);
                if (step.kind == Kind::Als) {
                    for (size_t i = 0; i < d; ++i)
                        weights[i] = work[i] > baseline[i] ? step.asymmetry : 1 - step.asymmetry;
                    continue;
                }
                double mean = 0, squares = 0;
                size_t negative = 0;
                for (size_t i = 0; i < d; ++i) {
                    const double r = work[i] - baseline[i];
                    if (r < 0) {
                        ++negative;
                        mean += r;
                    }
                }
                if (negative < 2)
                    break;
                mean /= double(negative);
                for (size_t i = 0; i < d; ++i) {
                    const double r = work[i] - baseline[i];
                    if (r < 0)
                        squares += (r - mean) * (r - mean);
                }
                const double sigma = std::sqrt(squares / double(negative - 1));
                if (!(sigma > 0))
                    break;
                double change = 0, size = 0;
                for (size_t i = 0; i < d; ++i) {
                    const double r = work[i] - baseline[i];
                    const double exponent = 2 * (r - (2 * sigma - mean)) / sigma;
                    next[i] = exponent > 700 ? 0.0 : 1 / (1 + std::exp(exponent));
                    change += (next[i] - weights[i]) * (next[i] - weights[i]);
                    size += weights[i] * weights[i];
                }
                weights.swap(next);
                if (std::sqrt(change) / std::sqrt(size) < step.asymmetry)
                    break;
            }
            smooth(work, weights, step.lambda, baseline);
            for (size_t i = 0; i < d; ++i)
                work[i] -= baseline[i];
            break;
        }
        case Kind::Osc: {
            // x − Σ_a ((x − m)·w_a) p_a: the training variation orthogonal
            // to the response taken off, the mean kept.
            const size_t components = size_t(step.components);
            std::vector<double> scores(components, 0.0);
            for (size_t a = 0; a < components; ++a) {
                const double *w = step.weights.data() + a * d;
                for (size_t i = 0; i < d; ++i)
                    scores[a] += (work[i] - step.means[i]) * w[i];
            }
            for (size_t a = 0; a < components; ++a) {
                const double *p = step.loadings.data() + a * d;
                for (size_t i = 0; i < d; ++i)
                    work[i] -= scores[a] * p[i];
            }
            break;
        }
        case Kind::NormalizeMax: {
            double largest = 0;
            for (double v : work)
                largest = std::max(largest, std::abs(v));
            if (!(largest > 0))
                throw BadSpectrum(row, QStringLiteral("normalize:max: all its values are zero"));
            for (double &v : work)
                v /= largest;
            break;
        }
        }
    }
}

namespace {

// The spectra of the file on the step's axis: for each of its wavelengths
// the file's column of that wavelength (to single precision, as the spectra
// keep theirs).
void placeModelSpectra(const ModelSpectra &file, const QString &path, const QString &stepText,
                       const std::vector<double> &axis, std::vector<double> *extra, std::vector<bool> *constituent)
{
    const size_t d = axis.size();
    std::vector<size_t> columns(d);
    for (size_t i = 0; i < d; ++i) {
        const double tolerance = 1e-6 * std::max(1.0, std::abs(axis[i]));
        size_t found = file.wavelengths.size();
        for (size_t j = 0; j < file.wavelengths.size(); ++j) {
            if (std::abs(file.wavelengths[j] - axis[i]) <= tolerance) {
                found = j;
                break;
            }
        }
        if (found == file.wavelengths.size())
            refuse(QStringLiteral("\"%1\": %2 has no column for the wavelength %3 of the spectra it corrects")
                       .arg(stepText, path)
                       .arg(axis[i]));
        columns[i] = found;
    }
    extra->assign(file.spectra.size() * d, 0.0);
    for (size_t k = 0; k < file.spectra.size(); ++k)
        for (size_t i = 0; i < d; ++i)
            (*extra)[k * d + i] = file.spectra[k][columns[i]];
    *constituent = file.constituent;
}

// The lower triangle of the dim x dim matrix m (row-major) from its upper
// one, as dsyrk leaves it; its trace.
double symmetrized(std::vector<double> &m, size_t dim)
{
    double trace = 0;
    for (size_t a = 0; a < dim; ++a) {
        for (size_t b = 0; b < a; ++b)
            m[a * dim + b] = m[b * dim + a];
        trace += m[a * dim + a];
    }
    return trace;
}

} // namespace

void PreprocessingChain::fitOsc(size_t s, const Blocks &training, const std::vector<double> &mean, quint64 count,
                                const std::vector<double> &y)
{
    // Orthogonal signal correction in Fearn's direct form (Chemometrics and
    // Intelligent Laboratory Systems 50 (2000) 47–52): with X the centred
    // training spectra and s = Xᵀy, M = I − s sᵀ / sᵀs projects onto what
    // is orthogonal to s; the weights w_a are the leading eigenvectors of
    // (XM)ᵀ(XM) = M XᵀX M, the scores t_a = X w_a (orthogonal to y and to
    // each other, t_aᵀt_a = μ_a) and the loadings p_a = Xᵀt_a / μ_a. With
    // fewer spectra than wavelengths the same comes from the n x n
    // XMXᵀ = G − (G y)(G y)ᵀ / yᵀG y, G = XXᵀ: its eigenvectors g_a give
    // p_a = Xᵀg_a / √μ_a and w_a = M p_a.
    Step &step = *m_steps[s];
    const size_t d = step.axis.size(), n = size_t(count);
    const int components = step.components;
    double yMean = 0;
    for (double v : y)
        yMean += v;
    yMean /= double(n);
    std::vector<double> yc(n);
    for (size_t r = 0; r < n; ++r)
        yc[r] = y[r] - yMean;
    const bool gram = n < d;
    if (size_t(components) >= std::min(n, d))
        refuse(QStringLiteral("\"%1\" removes %2 components from %3 training spectra of %4 wavelengths")
                   .arg(step.text)
                   .arg(components)
                   .arg(n)
                   .arg(d));
    // The centred spectra, treated up to this step: kept whole for the
    // n x n form, else their cross products.
    std::vector<double> x(gram ? n * d : 0), cross(gram ? 0 : d * d, 0.0), sx(d, 0.0), work, block;
    training([&](const float *rows, quint64 rowCount, quint64 firstRow) {
        const size_t width = m_inputAxis.size();
        if (firstRow + rowCount > n)
            refuse(QStringLiteral("\"%1\": the training spectra changed while it was fitted").arg(step.text));
        block.resize(size_t(rowCount) * d);
        for (quint64 r = 0; r < rowCount; ++r) {
            work.assign(rows + r * width, rows + (r + 1) * width);
            run(work, s, firstRow + r);
            double *into = block.data() + size_t(r) * d;
            const double response = yc[size_t(firstRow + r)];
            for (size_t i = 0; i < d; ++i) {
                into[i] = work[i] - mean[i];
                sx[i] += into[i] * response;
            }
        }
        if (gram)
            std::copy(block.begin(), block.end(), x.begin() + std::ptrdiff_t(firstRow * d));
        else
            cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, int(d), int(rowCount), 1.0, block.data(), int(d), 1.0,
                        cross.data(), int(d));
    });
    double ss = 0;
    for (double v : sx)
        ss += v * v;
    if (!(ss > 0))
        refuse(QStringLiteral("\"%1\": the response \"%2\" does not vary with the training spectra")
                   .arg(step.text, step.response));
    const double norm = std::sqrt(ss);
    std::vector<double> u(d);
    for (size_t i = 0; i < d; ++i)
        u[i] = sx[i] / norm;
    std::vector<double> values, vectors;
    double trace = 0;
    step.weights.assign(size_t(components) * d, 0.0);
    step.loadings.assign(size_t(components) * d, 0.0);
    if (gram) {
        std::vector<double> g(n * n, 0.0);
        cblas_dsyrk(CblasRowMajor, CblasUpper, CblasNoTrans, int(n), int(d), 1.0, x.data(), int(d), 0.0, g.data(),
                    int(n));
        trace = symmetrized(g, n);
        // X u = G y / |s| (s = Xᵀy, so |s|² = yᵀG y).
        std::vector<double> xu(n, 0.0);
        cblas_dgemv(CblasRowMajor, CblasNoTrans, int(n), int(d), 1.0, x.data(), int(d), u.data(), 1, 0.0, xu.data(), 1);
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a; b < n; ++b)
                g[a * n + b] -= xu[a] * xu[b];
        SymmetricEigen::largest(g, int(n), components, &values, &vectors);
        for (int a = 0; a < components; ++a) {
            const double mu = values[size_t(a)];
            if (!(mu > 1e-12 * trace))
                break;
            double *p = step.loadings.data() + size_t(a) * d;
            cblas_dgemv(CblasRowMajor, CblasTrans, int(n), int(d), 1.0 / std::sqrt(mu), x.data(), int(d),
                        vectors.data() + size_t(a) * n, 1, 0.0, p, 1);
            double along = 0;
            for (size_t i = 0; i < d; ++i)
                along += u[i] * p[i];
            double *w = step.weights.data() + size_t(a) * d;
            for (size_t i = 0; i < d; ++i)
                w[i] = p[i] - along * u[i];
        }
    } else {
        trace = symmetrized(cross, d);
        // M C M = C − u vᵀ − v uᵀ + (uᵀv) u uᵀ, v = C u; C itself is kept
        // for the loadings.
        std::vector<double> v(d, 0.0);
        cblas_dsymv(CblasRowMajor, CblasUpper, int(d), 1.0, cross.data(), int(d), u.data(), 1, 0.0, v.data(), 1);
        double uv = 0;
        for (size_t i = 0; i < d; ++i)
            uv += u[i] * v[i];
        std::vector<double> projected(d * d);
        for (size_t a = 0; a < d; ++a)
            for (size_t b = 0; b < d; ++b)
                projected[a * d + b] = cross[a * d + b] - u[a] * v[b] - v[a] * u[b] + uv * u[a] * u[b];
        SymmetricEigen::largest(projected, int(d), components, &values, &vectors);
        for (int a = 0; a < components; ++a) {
            const double mu = values[size_t(a)];
            if (!(mu > 1e-12 * trace))
                break;
            const double *w = vectors.data() + size_t(a) * d;
            std::copy(w, w + d, step.weights.begin() + std::ptrdiff_t(size_t(a) * d));
            cblas_dsymv(CblasRowMajor, CblasUpper, int(d), 1.0 / mu, cross.data(), int(d), w, 1, 0.0,
                        step.loadings.data() + size_t(a) * d, 1);
        }
    }
    for (int a = 0; a < components; ++a) {
        if (!(values[size_t(a)] > 1e-12 * trace))
            refuse(QStringLiteral("\"%1\": the training spectra hold only %2 component(s) orthogonal to \"%3\"")
                       .arg(step.text)
                       .arg(a)
                       .arg(step.response));
        // A sign for each pair, the largest weight positive, so that the
        // record does not depend on the eigen-solver's choice.
        double *w = step.weights.data() + size_t(a) * d, *p = step.loadings.data() + size_t(a) * d;
        const size_t largest = size_t(std::max_element(w, w + d, [](double l, double r) { return std::abs(l) < std::abs(r); }) - w);
        if (w[largest] < 0)
            for (size_t i = 0; i < d; ++i) {
                w[i] = -w[i];
                p[i] = -p[i];
            }
    }
    step.means = mean;
}

void PreprocessingChain::fit(const Blocks &training, const Responses &responses)
{
    m_unscaled = 0;
    for (size_t s = 0; s < m_steps.size(); ++s) {
        Step &step = *m_steps[s];
        if (!step.learns())
            continue;
        const size_t d = step.axis.size();
        if (step.kind == Kind::Emsc && !step.source.isEmpty()) {
            const ModelSpectra file = readModelSpectra(step.source);
            placeModelSpectra(file, step.source, step.text, step.axis, &step.extra, &step.constituent);
            if (d < size_t(step.order) + 3 + file.spectra.size())
                refuse(QStringLiteral("\"%1\" needs more wavelengths than its terms").arg(step.text));
        }
        std::vector<double> y;
        if (step.kind == Kind::Osc) {
            if (!responses)
                refuse(QStringLiteral("\"%1\" is fitted on the responses of the training spectra, and none come with "
                                      "them here (it belongs before a regression)")
                           .arg(step.text));
            try {
                y = responses(step.response);
            } catch (const std::invalid_argument &e) {
                refuse(QStringLiteral("\"%1\": %2").arg(step.text, QString::fromUtf8(e.what())));
            }
        }
        // One pass over the training spectra, treated up to this step:
        // means and (Welford) squared deviations per wavelength.
        std::vector<double> mean(d, 0.0), squares(d, 0.0), work;
        quint64 count = 0;
        training([&](const float *rows, quint64 rowCount, quint64 firstRow) {
            const size_t width = m_inputAxis.size();
            for (quint64 r = 0; r < rowCount; ++r) {
                work.assign(rows + r * width, rows + (r + 1) * width);
                run(work, s, firstRow + r);
                ++count;
                for (size_t i = 0; i < d; ++i) {
                    const double delta = work[i] - mean[i];
                    mean[i] += delta / double(count);
                    squares[i] += delta * (work[i] - mean[i]);
                }
            }
        });
        if (count < 2)
            refuse(QStringLiteral("\"%1\" needs at least two training spectra").arg(step.text));
        if (step.kind == Kind::Osc) {
            if (y.size() != count)
                refuse(QStringLiteral("\"%1\": %2 responses for %3 training spectra").arg(step.text).arg(y.size()).arg(count));
            for (size_t r = 0; r < y.size(); ++r)
                if (!std::isfinite(y[r]))
                    refuse(QStringLiteral("\"%1\": the response of training spectrum %2 is not a number")
                               .arg(step.text)
                               .arg(r + 1));
            fitOsc(s, training, mean, count, y);
        } else if (step.kind == Kind::Msc || step.kind == Kind::Emsc) {
            step.reference = mean;
        } else {
            step.means = mean;
            step.centred = true;
            step.deviations.assign(d, 1.0);
            for (size_t i = 0; i < d; ++i) {
                const double deviation = std::sqrt(squares[i] / double(count - 1));
                if (deviation > 0)
                    step.deviations[i] = step.kind == Kind::Pareto ? std::sqrt(deviation) : deviation;
                else
                    ++m_unscaled;
            }
        }
    }
    m_fitted = true;
}

void PreprocessingChain::apply(const float *in, quint64 rows, float *out, quint64 firstRow) const
{
    const size_t width = m_inputAxis.size(), outWidth = m_axisOut.size();
    auto treat = [&](quint64 first, quint64 last, std::exception_ptr *failure) {
        try {
            std::vector<double> work;
            for (quint64 r = first; r < last; ++r) {
                work.assign(in + r * width, in + (r + 1) * width);
                run(work, m_steps.size(), firstRow + r);
                for (size_t i = 0; i < outWidth; ++i)
                    out[r * outWidth + i] = float(work[i]);
            }
        } catch (...) {
            *failure = std::current_exception();
        }
    };
    const quint64 threads = rows * width < (quint64(1) << 16) ? 1 : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> workers;
    for (quint64 t = 1; t < threads; ++t)
        workers.emplace_back(treat, rows * t / threads, rows * (t + 1) / threads, &failures[t]);
    treat(0, rows / threads, &failures[0]);
    for (std::thread &worker : workers)
        worker.join();
    // The first part's failure is the first spectrum's.
    for (const std::exception_ptr &failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

QVariantMap PreprocessingChain::toVariant() const
{
    QVariantList steps;
    for (const std::shared_ptr<Step> &step : m_steps) {
        QVariantMap entry{{QStringLiteral("step"), step->text}};
        if (step->kind == Kind::Msc || step->kind == Kind::Emsc)
            entry.insert(QStringLiteral("reference"), toList(step->reference));
        if (step->kind == Kind::Emsc && !step->source.isEmpty()) {
            // The spectra themselves, so that the model corrects without
            // the file.
            const size_t d = step->axis.size();
            QVariantList spectra, roles;
            for (size_t k = 0; k < step->constituent.size(); ++k) {
                spectra.append(QVariant(toList(std::vector<double>(step->extra.begin() + std::ptrdiff_t(k * d),
                                                                  step->extra.begin() + std::ptrdiff_t((k + 1) * d)))));
                roles.append(step->constituent[k] ? QStringLiteral("constituent") : QStringLiteral("interferent"));
            }
            entry.insert(QStringLiteral("spectra"), spectra);
            entry.insert(QStringLiteral("roles"), roles);
        }
        if (step->kind == Kind::Osc) {
            entry.insert(QStringLiteral("means"), toList(step->means));
            const size_t d = step->axis.size();
            QVariantList weights, loadings;
            for (size_t a = 0; a < size_t(step->components); ++a) {
                weights.append(QVariant(toList(std::vector<double>(step->weights.begin() + std::ptrdiff_t(a * d),
                                                                  step->weights.begin() + std::ptrdiff_t((a + 1) * d)))));
                loadings.append(QVariant(toList(std::vector<double>(step->loadings.begin() + std::ptrdiff_t(a * d),
                                                                   step->loadings.begin() + std::ptrdiff_t((a + 1) * d)))));
            }
            entry.insert(QStringLiteral("weights"), weights);
            entry.insert(QStringLiteral("loadings"), loadings);
        }
        if (step->kind == Kind::Autoscale || step->kind == Kind::Pareto) {
            entry.insert(QStringLiteral("deviations"), toList(step->deviations));
            if (step->centred)
                entry.insert(QStringLiteral("means"), toList(step->means));
        }
        steps.append(entry);
    }
    return {{QStringLiteral("chain"), m_text},
            {QStringLiteral("input_wavelengths"), toList(m_inputAxis)},
            {QStringLiteral("steps"), steps},
            {QStringLiteral("unscaled"), m_unscaled}};
}

namespace {

[[noreturn]] void damaged(const QString &what)
{
    throw PreprocessingChain::DamagedRecord(what.toStdString());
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

// The numbers of a record's member: a list of finite numbers (text such as
// "nan" is no number), of the length given when one is (0: any).
std::vector<double> numbers(const QVariant &value, const QString &member, size_t length)
{
    if (value.type() != QVariant::List)
        damaged(QStringLiteral("%1 is missing or is not a list of numbers").arg(member));
    const QVariantList list = value.toList();
    std::vector<double> values;
    values.reserve(size_t(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        const double number = list.at(i).toDouble();
        if (!isNumber(list.at(i)) || !std::isfinite(number))
            damaged(QStringLiteral("%1 holds %2 at position %3, which is not a finite number")
                        .arg(member, list.at(i).toString().isEmpty() ? QStringLiteral("a value")
                                                                     : QStringLiteral("\"%1\"").arg(list.at(i).toString()))
                        .arg(i + 1));
        values.push_back(number);
    }
    if (length > 0 && values.size() != length)
        damaged(QStringLiteral("%1 has %2 values, the step works on %3 wavelengths").arg(member).arg(values.size()).arg(length));
    return values;
}

} // namespace

PreprocessingChain PreprocessingChain::fromVariant(const QVariant &value)
{
    if (value.type() != QVariant::Map)
        damaged(QStringLiteral("the preprocessing record is not an object"));
    const QVariantMap map = value.toMap();
    if (!map.contains(QStringLiteral("chain")))
        damaged(QStringLiteral("the preprocessing record has no chain"));
    if (map.value(QStringLiteral("chain")).type() != QVariant::String)
        damaged(QStringLiteral("member \"chain\" is not text"));
    // A step this version does not know is no damage: parse() says so.
    PreprocessingChain chain = parse(map.value(QStringLiteral("chain")).toString());
    const std::vector<double> axis =
        numbers(map.value(QStringLiteral("input_wavelengths")), QStringLiteral("member \"input_wavelengths\""), 0);
    if (axis.empty())
        damaged(QStringLiteral("the preprocessing record has no input wavelengths"));
    try {
        chain.setInputAxis(axis);
    } catch (const std::invalid_argument &e) {
        damaged(QStringLiteral("its input wavelengths do not suit its chain: %1").arg(QString::fromUtf8(e.what())));
    }
    if (map.value(QStringLiteral("steps")).type() != QVariant::List)
        damaged(QStringLiteral("member \"steps\" is missing or is not a list"));
    const QVariantList steps = map.value(QStringLiteral("steps")).toList();
    if (size_t(steps.size()) != chain.m_steps.size())
        damaged(QStringLiteral("member \"steps\" has %1 entries, its chain \"%2\" %3 steps")
                    .arg(steps.size())
                    .arg(chain.m_text)
                    .arg(chain.m_steps.size()));
    for (size_t s = 0; s < chain.m_steps.size(); ++s) {
        Step &step = *chain.m_steps[s];
        const QVariantMap entry = steps.at(int(s)).toMap();
        const QString where = QStringLiteral("step %1 (\"%2\")").arg(s + 1).arg(step.text);
        // The chain text and the records of its steps must tell one story.
        if (entry.value(QStringLiteral("step")).toString() != step.text)
            damaged(QStringLiteral("%1: its record says \"%2\"").arg(where, entry.value(QStringLiteral("step")).toString()));
        const size_t width = step.axis.size();
        if (step.kind == Kind::Msc || step.kind == Kind::Emsc) {
            step.reference = numbers(entry.value(QStringLiteral("reference")), where + QStringLiteral(": \"reference\""), width);
            const auto [low, high] = std::minmax_element(step.reference.begin(), step.reference.end());
            if (*low == *high)
                damaged(QStringLiteral("%1: its \"reference\" is flat, and no spectrum can be corrected against it").arg(where));
            if (step.kind == Kind::Emsc && !step.source.isEmpty()) {
                const QVariantList spectra = entry.value(QStringLiteral("spectra")).toList();
                const QVariantList roles = entry.value(QStringLiteral("roles")).toList();
                if (spectra.isEmpty() || roles.size() != spectra.size())
                    damaged(QStringLiteral("%1: its \"spectra\" and \"roles\" are missing or of different lengths")
                                .arg(where));
                step.extra.clear();
                step.constituent.clear();
                for (int k = 0; k < spectra.size(); ++k) {
                    const std::vector<double> one =
                        numbers(spectra.at(k), where + QStringLiteral(": \"spectra\" %1").arg(k + 1), width);
                    step.extra.insert(step.extra.end(), one.begin(), one.end());
                    const QString role = roles.at(k).toString();
                    if (role != QLatin1String("interferent") && role != QLatin1String("constituent"))
                        damaged(QStringLiteral("%1: role %2 is \"%3\"").arg(where).arg(k + 1).arg(role));
                    step.constituent.push_back(role == QLatin1String("constituent"));
                }
            }
        } else if (step.kind == Kind::Osc) {
            step.means = numbers(entry.value(QStringLiteral("means")), where + QStringLiteral(": \"means\""), width);
            for (const char *member : {"weights", "loadings"}) {
                const QVariantList rows = entry.value(QLatin1String(member)).toList();
                if (rows.size() != step.components)
                    damaged(QStringLiteral("%1: its \"%2\" hold %3 components, the step removes %4")
                                .arg(where, QLatin1String(member))
                                .arg(rows.size())
                                .arg(step.components));
                std::vector<double> &into = member[0] == 'w' ? step.weights : step.loadings;
                into.clear();
                for (int a = 0; a < rows.size(); ++a) {
                    const std::vector<double> one = numbers(
                        rows.at(a), where + QStringLiteral(": \"%1\" %2").arg(QLatin1String(member)).arg(a + 1), width);
                    into.insert(into.end(), one.begin(), one.end());
                }
            }
        } else if (step.kind == Kind::Autoscale || step.kind == Kind::Pareto) {
            step.deviations = numbers(entry.value(QStringLiteral("deviations")), where + QStringLiteral(": \"deviations\""), width);
            for (size_t i = 0; i < width; ++i) {
                if (!std::isnormal(step.deviations[i]) || step.deviations[i] < 0)
                    damaged(QStringLiteral("%1: its \"deviations\" hold %2 at position %3; a deviation is a positive "
                                           "number")
                                .arg(where)
                                .arg(step.deviations[i])
                                .arg(i + 1));
            }
            step.centred = entry.contains(QStringLiteral("means"));
            if (step.centred)
                step.means = numbers(entry.value(QStringLiteral("means")), where + QStringLiteral(": \"means\""), width);
        }
    }
    const QVariant unscaled = map.value(QStringLiteral("unscaled"), 0);
    if (!isNumber(unscaled) || unscaled.toDouble() < 0 || unscaled.toDouble() != std::floor(unscaled.toDouble())
        || unscaled.toDouble() > 1e9)
        damaged(QStringLiteral("member \"unscaled\" is not a count"));
    chain.m_unscaled = unscaled.toInt();
    chain.m_fitted = true;
    return chain;
}
