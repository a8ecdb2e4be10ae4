// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>
#include <QVariantMap>
#include <QVector>

#include <optional>
#include <stdexcept>
#include <vector>

// Outlier diagnostics of a PCA model with A components, trained on n spectra:
// Hotelling's T² and the squared residual Q of each spectrum, and their
// confidence limits.
//
//   s_a² = λ_a n / (n − 1)                  (λ: the eigenvalues, covariance over n)
//   T²   = Σ_{a≤A} t_a² / s_a²
//   Q    = ‖x − mean − Σ_{a≤A} t_a p_a‖²    (from the residual itself)
//   T² limit, training spectra:  A(n−1)/(n−A) · F_{1−α}(A, n−A)
//   T² limit, new spectra:       A(n−1)(n+1)/(n(n−A)) · F_{1−α}(A, n−A)
//   Q limit: Jackson–Mudholkar on θ_j = Σ_{a>A} (s_a²)^j, Box's g·χ²(h)
//            when h0 ≤ 0; none when θ1 is below 1e-10 of the total
//            variance (the model leaves only rounding).
// Data-driven limits (DD-SIMCA, Pomerantsev and Rodionova): leverage
// h = T²/(n − 1), orthogonal distance q = Q, their training means h0, q0 and
// moment degrees of freedom N = round(2 m² / var) (at least 1); the total
// distance f = N_h h/h0 + N_q q/q0 is "extreme" beyond χ²_{1−α}(N_h + N_q) and
// an "outlier" beyond χ²_{(1−γ)^{1/n}}(N_h + N_q), γ = 0.01.
namespace PcaDiagnostics {

// Quantiles (Boost.Math).
double fQuantile(double probability, double d1, double d2);
double chiSquaredQuantile(double probability, double degrees);
double normalQuantile(double probability);

double t2Limit(int components, double samples, double level, bool newSpectra);
// variances: every s_a² beyond the model's components.
double qLimit(const std::vector<double> &variances, double level);

// "0.95, 0.99" as levels, each above 0 and below 1; empty when the text is
// not such a list.
QVector<double> parseLevels(const QString &text);

// Classic: Hotelling's T² and Jackson and Mudholkar's Q limits. DataDriven:
// Pomerantsev's total distance. Robust: the cut-offs of ROBPCA's outlier
// map (Hubert et al. 2005), T² against χ²_A(level) and Q against
// (median(z) + Φ⁻¹(level) MAD(z))³ of z = Q^⅓ over the training spectra;
// they flag as the classic limits do.
enum class Method { Classic, DataDriven, Robust };
QString methodName(Method method); // "classic", "data-driven", "robust"
std::optional<Method> methodFromName(const QString &name);

// What a model needs to judge spectra, fitted on its training spectra; kept
// with the model as the header member "diagnostics".
struct Limits
{
    double samples = 0; // n
    int components = 0; // A
    Method method = Method::Classic;
    QVector<double> levels;
    std::vector<double> mean;      // the training mean spectrum
    std::vector<double> variances; // s_a², a ≤ A
    QVector<double> t2Training, t2New, q; // one per level
    // False when the components leave no residual above rounding (A = n − 1,
    // or A = every wavelength): then there is no Q limit (q holds zeros) and
    // Q flags nothing; the data-driven distance has no Q part (N_q = 0).
    bool residual = true;
    // Data-driven
    double h0 = 0, q0 = 0;
    int nh = 1, nq = 1;
    QVector<double> extreme; // f limits, one per level
    double outlier = 0;
    // How h0, q0, N_h and N_q were estimated: by moments (the default), or
    // robustly from the median and the interquartile range; and γ, the
    // outlier limit's significance.
    bool robust = false;
    double outlierSignificance = 0.01;
    // The spread of the training spectra's residuals at each wavelength,
    // sqrt(Σ e² / (n − 1)): the band a spectrum's Q contributions are read
    // against. Empty in models written before it was kept.
    std::vector<double> residualDeviations;

    QVariantMap toVariant() const;
    // Empty when there is no record (value invalid or null); every member of
    // a record is checked (finite numbers, counts and levels in range,
    // lengths that agree), and one that is not whole or sound throws
    // DamagedLimits naming the member.
    static std::optional<Limits> fromVariant(const QVariant &value);
    // Throws DamagedLimits unless the limits suit a model of that many
    // components (loadings) on that many wavelengths.
    void requireFits(quint64 modelComponents, quint64 wavelengths) const;
};

// A record of limits that can not be used: its text names the member.
class DamagedLimits : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Fits the limits: eigenvalues of the model (all of them, largest first), its
// components A, the training mean spectrum, and the training spectra's T² and
// Q (for the data-driven moments).
// The data-driven estimation: robust, and γ (above 0, below 1).
struct DataDrivenOptions
{
    bool robust = false;
    double outlierSignificance = 0.01;
};
Limits fit(const std::vector<double> &eigenvalues, int components, double samples, std::vector<double> mean,
           Method method, const QVector<double> &levels, const std::vector<double> &t2,
           const std::vector<double> &q, const DataDrivenOptions &options = {});

// The robust estimate of a scaled chi-squared u ~ u0 χ²(N)/N from the median
// M and the interquartile range S of its values: N (1 ... 10000) the whole
// number whose (χ²_.75(N) − χ²_.25(N)) / χ²_.5(N) is nearest S/M, and u0 the
// mean of the two estimates N M/χ²_.5(N) and N S/(χ²_.75(N) − χ²_.25(N)).
// Returns N; *scale gets u0.
int robustDegrees(std::vector<double> values, double *scale);

// T² and Q of rows spectra (row after row, d values each) against the first
// components of loadings (rows of d values), the mean spectrum and the
// score variances s_a². Works in blocks of rows. With residualSquares (d
// values), each wavelength's squared residuals are added to it.
void distances(const float *spectra, quint64 rows, quint64 d, const float *loadings, int components,
               const std::vector<double> &mean, const std::vector<double> &variances, double *t2, double *q,
               double *residualSquares = nullptr);

// The projections of rows spectra (d floats each) on components loadings
// (rows of d doubles), summed in double: out gets rows x components values,
// row-major. On every core when the work is large enough to share.
void projections(const float *spectra, quint64 rows, quint64 d, const double *loadings, int components,
                 double *out);

// T² and Q of rows spectra for every model size A = 1 ... components at once:
// t2 and q get rows x components values, row-major (column A − 1 for A
// components). Each Q is the squared residual itself, updated component by
// component.
void distancesByComponents(const float *spectra, quint64 rows, quint64 d, const float *loadings, int components,
                           const std::vector<double> &mean, const std::vector<double> &variances, double *t2,
                           double *q);

// The flag of a spectrum: classic: "", "T2", "Q" or "T2+Q" beyond the
// limits of the first level (new-spectrum T² limit for new spectra);
// data-driven: "regular", "extreme" or "outlier".
QString flag(const Limits &limits, double t2, double q, bool newSpectrum);

// How far a spectrum lies beyond the first level's limits, as a ratio (above
// 1: flagged): classic: the larger of T² and Q over their limits;
// data-driven: the combined distance over the extreme limit. Orders the
// flagged spectra from the worst.
double severity(const Limits &limits, double t2, double q, bool newSpectrum);

// What keeps count rows of d loadings (row after row) from being the
// orthonormal directions of a PCA model: a row with a value that is not a
// finite number, a row whose length is not 1, or two rows that are not
// orthogonal, within tolerance; an empty text when they are.
QString loadingsFault(const float *rows, int count, quint64 d, double tolerance = 1e-3);

} // namespace PcaDiagnostics
