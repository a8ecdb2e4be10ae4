// SPDX-License-Identifier: BSD-3-Clause
#include "diagnostics/contributions.h"
#include "diagnostics/pcadiagnostics.h"
#include "nodes/pcatrainer.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// The fixture of scripts/reference_diagnostics.py: 10 spectra of 4
// wavelengths; the expected numbers below were printed by that script
// (numpy's SVD and scipy's quantiles).
const std::vector<double> Fixture{
    1.0, 2.0, 3.0, 4.0, 1.5, 2.1, 2.9, 4.4, 0.8, 1.7, 3.3, 3.9, 1.2, 2.6, 3.1, 4.1, 0.9, 2.2, 2.6, 4.6,
    1.4, 1.9, 3.4, 3.7, 1.1, 2.4, 2.8, 4.3, 0.7, 2.0, 3.2, 4.2, 1.3, 2.3, 3.0, 3.8, 1.0, 1.8, 2.7, 4.5};
// N spectra of D wavelengths in the fixture, and A, the number of components every fixture test
// scores against; each Expected array below holds N values in fixture order.
constexpr int N = 10, D = 4, A = 2;
// T² of each fixture spectrum on the first A components; dataDrivenLimits and the record tests
// hand these straight to fit in place of freshly computed distances.
const std::vector<double> ExpectedT2{0.21762438715656474, 0.8145993774447937, 3.3516084016526198,
                                     1.9905525853366,     2.684365280392885,  3.011429611276186,
                                     1.061678458683268,   1.269221113854722,  1.5685960363800617,
                                     2.030324747822299};
// Q of each fixture spectrum, the residual sum of squares left after its A-component projection;
// their mean, 0.47741 / 10 = 0.047741, is the q0 that dataDrivenLimits expects.
const std::vector<double> ExpectedQ{0.01387445972939661, 0.1468278172082787,  0.00290241122072081,
                                    0.0795541825700775,  0.00446436554581905, 0.04515659133341474,
                                    0.01586787802346552, 0.07883859385414296, 0.03236198432506088,
                                    0.05756719913729683};

// Relative for values above 1 and absolute below: the bound is tolerance × max(1, |expected|), so
// 10.03 at 1e-12 allows about 1e-11, while 0.0029 at 1e-5 allows 1e-5.
bool near(double actual, double expected, double tolerance = 1e-9)
{
    return std::abs(actual - expected) <= tolerance * std::max(1.0, std::abs(expected));
}

// The fixture's model: loadings (k x d, float, as a dataset holds them),
// eigenvalues, mean.
struct Model
{
    // Row-major by component: the weight of component c at wavelength i sits at c·d + i.
    std::vector<float> loadings;
    // As the trainer reports them; variancesOf turns them into score variances.
    std::vector<double> eigenvalues;
    // The mean spectrum, one value per wavelength.
    std::vector<double> mean;
};

// The data arrive by copy, so whatever the trainer does to the mutable buffer it is handed never
// reaches the caller's vector (Fixture stays as written).
Model train(std::vector<double> data, int n, int d)
{
    PcaTrainer trainer;
    trainer.train(data.data(), n, d);
    Model model;
    model.eigenvalues = trainer.eigenvalues();
    model.mean = trainer.mean();
    // All k components the trainer returns are kept, not only A; flagsTellQFromT2 reads the fourth
    // row to build an off-model direction.
    const long long k = trainer.components();
    // The trainer's eigenvectors are stored wavelength by component (i·k + c); the loop transposes
    // them into component rows and narrows to float, so with d = 4 the entry at i = 2, c = 1 moves
    // from index 2k + 1 to index 6.
    model.loadings.resize(size_t(k * d));
    for (long long c = 0; c < k; ++c)
        for (long long i = 0; i < d; ++i)
            model.loadings[size_t(c * d + i)] = float(trainer.eigenvectors()[size_t(i * k + c)]);
    return model;
}

// Rescales each of the first components' eigenvalues by n / (n − 1), giving score variances with
// the n − 1 denominator: with n = 10, an eigenvalue of 0.9 becomes 1.0.
std::vector<double> variancesOf(const Model &model, int components, int n)
{
    std::vector<double> variances;
    for (int a = 0; a < components; ++a)
        variances.push_back(model.eigenvalues[size_t(a)] * n / (n - 1));
    return variances;
}

} // namespace

class PcaDiagnosticsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quantiles_data();
    void quantiles();
    void fixtureDistancesAndLimits();
    void trainingT2AveragesAOverN();
    void spectrumInTheModelPlaneHasNoResidual();
    void flagsTellQFromT2_data();
    void flagsTellQFromT2();
    void dataDrivenLimits();
    void robustCutoffs();
    void limitsTravelAsAVariant();
    void tamperedLimitsAreNamed_data();
    void tamperedLimitsAreNamed();
    void limitsMustFitTheirModel();
    void fixtureContributions();
    void spikeAndShiftContributions();
    void robustEstimates();
};

// kind picks the distribution; a and b are its degrees of freedom, b used only by F, and the
// normal rows ignore both.
void PcaDiagnosticsTest::quantiles_data()
{
    // scipy.stats 1.10.1: f.ppf, chi2.ppf, norm.ppf.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("a");
    QTest::addColumn<double>("b");
    QTest::addColumn<double>("expected");
    QTest::newRow("F 0.95 (2, 10)") << "F" << 0.95 << 2.0 << 10.0 << 4.1028210151304005;
    QTest::newRow("F 0.99 (3, 20)") << "F" << 0.99 << 3.0 << 20.0 << 4.938193382310539;
    QTest::newRow("F 0.95 (5, 294)") << "F" << 0.95 << 5.0 << 294.0 << 2.2447033282779048;
    QTest::newRow("chi2 0.95 (1)") << "chi2" << 0.95 << 1.0 << 0.0 << 3.841458820694124;
    QTest::newRow("chi2 0.99 (5)") << "chi2" << 0.99 << 5.0 << 0.0 << 15.08627246938899;
    // Non-integer degrees of freedom must be accepted as well.
    QTest::newRow("chi2 0.95 (2.5)") << "chi2" << 0.95 << 2.5 << 0.0 << 6.928076113452421;
    // A level of 0.99^(1/300) is the one at which 300 independent draws all stay below the
    // quantile with probability 0.99; it probes the far tail.
    QTest::newRow("chi2 0.99^(1/300) (7)") << "chi2" << std::pow(0.99, 1.0 / 300) << 7.0 << 0.0 << 32.45069390092632;
    QTest::newRow("normal 0.95") << "normal" << 0.95 << 0.0 << 0.0 << 1.6448536269514722;
    QTest::newRow("normal 0.99") << "normal" << 0.99 << 0.0 << 0.0 << 2.3263478740408408;
}

void PcaDiagnosticsTest::quantiles()
{
    QFETCH(QString, kind);
    QFETCH(double, p);
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(double, expected);
    // Any kind other than "F" or "chi2" falls through to the normal quantile.
    const double actual = kind == "F"      ? PcaDiagnostics::fQuantile(p, a, b)
                          : kind == "chi2" ? PcaDiagnostics::chiSquaredQuantile(p, a)
                                           : PcaDiagnostics::normalQuantile(p);
    // The quantiles must agree to near double precision; on failure the message prints 17
    // significant digits so the value can be compared by hand.
    QVERIFY2(near(actual, expected, 1e-12), qPrintable(QString::number(actual, 'g', 17)));
}

void PcaDiagnosticsTest::fixtureDistancesAndLimits()
{
    const Model model = train(Fixture, N, D);
    const std::vector<double> variances = variancesOf(model, A, N);
    // distances takes float spectra, the precision a dataset stores.
    std::vector<float> spectra(Fixture.begin(), Fixture.end());
    std::vector<double> t2(N), q(N);
    // Writes one T² and one Q per spectrum into buffers the caller sizes to N; note the order t2
    // then q.
    PcaDiagnostics::distances(spectra.data(), N, D, model.loadings.data(), A, model.mean, variances, t2.data(),
                              q.data());
    // Loadings are kept in single precision.
    for (int i = 0; i < N; ++i) {
        QVERIFY2(near(t2[size_t(i)], ExpectedT2[size_t(i)], 1e-5), qPrintable(QString::number(i)));
        QVERIFY2(near(q[size_t(i)], ExpectedQ[size_t(i)], 1e-5), qPrintable(QString::number(i)));
    }
    // One limit per requested level in each list, indexed like the levels.
    const PcaDiagnostics::Limits limits =
        PcaDiagnostics::fit(model.eigenvalues, A, N, model.mean, PcaDiagnostics::Method::Classic, {0.95}, t2, q);
    QVERIFY(near(limits.t2Training.at(0), 10.032682741930149, 1e-12));
    // For the same level the limit for new spectra (11.04) lies above the one for training spectra
    // (10.03).
    QVERIFY(near(limits.t2New.at(0), 11.035951016123166, 1e-12));
    QVERIFY2(near(limits.q.at(0), 0.17749588149072468, 1e-9), qPrintable(QString::number(limits.q.at(0), 'g', 17)));
}

void PcaDiagnosticsTest::trainingT2AveragesAOverN()
{
    // Σ_i t_ia² = n λ_a for the training spectra, so the mean of T² is
    // A (n − 1) / n exactly, whatever the data.
    std::mt19937 random(3);
    std::normal_distribution<double> noise;
    std::vector<double> data;
    // 40 spectra of 12 wavelengths: smooth periodic shapes whose size varies with the wavelength,
    // plus unit noise.
    for (int r = 0; r < 40; ++r)
        for (int i = 0; i < 12; ++i)
            data.push_back(std::sin(r * 0.7 + i * 0.3) * (i % 3 + 1) + 0.1 * i + noise(random));
    // Only the number of components scored changes between passes; the model is retrained on the
    // same data each time.
    for (int components : {1, 3, 6}) {
        const Model model = train(data, 40, 12);
        std::vector<float> spectra(data.begin(), data.end());
        std::vector<double> t2(40), q(40);
        PcaDiagnostics::distances(spectra.data(), 40, 12, model.loadings.data(), components, model.mean,
                                  variancesOf(model, components, 40), t2.data(), q.data());
        double mean = 0;
        for (double value : t2)
            mean += value / 40;
        // With 3 components the mean must be 3 × 39 / 40 = 2.925.
        QVERIFY2(near(mean, components * 39.0 / 40.0, 1e-5), qPrintable(QString::number(mean, 'g', 17)));
    }
}

void PcaDiagnosticsTest::spectrumInTheModelPlaneHasNoResidual()
{
    const Model model = train(Fixture, N, D);
    std::vector<float> inPlane(D);
    for (int i = 0; i < D; ++i)
        inPlane[size_t(i)] = float(model.mean[size_t(i)] + 0.3 * model.loadings[size_t(i)] - 0.2 * model.loadings[size_t(D + i)]);
    double t2 = 0, q = 0;
    PcaDiagnostics::distances(inPlane.data(), 1, D, model.loadings.data(), A, model.mean, variancesOf(model, A, N),
                              &t2, &q);
    QVERIFY2(q < 1e-12, qPrintable(QString::number(q, 'g', 17)));
    QVERIFY(t2 > 0);
}

void PcaDiagnosticsTest::flagsTellQFromT2_data()
{
    QTest::addColumn<double>("inModel");  // along the first component, in its standard deviations
    QTest::addColumn<double>("offModel"); // along the last component, in data units
    QTest::addColumn<QString>("flag");
    // Half a standard deviation along the first component stays under both statistics' limits,
    // which gives an empty flag; the other rows show the Classic flag naming each exceeded
    // statistic, joined by "+".
    QTest::newRow("regular") << 0.5 << 0.0 << "";
    QTest::newRow("large off-model component") << 0.0 << 3.0 << "Q";
    QTest::newRow("huge in-model score") << 20.0 << 0.0 << "T2";
    QTest::newRow("both") << 20.0 << 3.0 << "T2+Q";
}

// Fits Classic limits on the fixture, then builds a single spectrum from the row's two amounts and
// checks which statistics it exceeds.
void PcaDiagnosticsTest::flagsTellQFromT2()
{
    QFETCH(double, inModel);
    QFETCH(double, offModel);
    QFETCH(QString, flag);
    const Model model = train(Fixture, N, D);
    std::vector<double> t2(N), q(N);
    std::vector<float> spectra(Fixture.begin(), Fixture.end());
    PcaDiagnostics::distances(spectra.data(), N, D, model.loadings.data(), A, model.mean, variancesOf(model, A, N),
                              t2.data(), q.data());
    const PcaDiagnostics::Limits limits =
        PcaDiagnostics::fit(model.eigenvalues, A, N, model.mean, PcaDiagnostics::Method::Classic, {0.95, 0.99}, t2, q);

    std::vector<float> spectrum(D);
    // The deviation comes from the variances that fit stored, the same ones the new spectrum is
    // scored with below.
    const double deviation = std::sqrt(limits.variances[0]);
    // The fourth loading (row 3) lies outside the A = 2 model, so offModel moves only Q, while
    // inModel moves only the first score.
    for (int i = 0; i < D; ++i)
        spectrum[size_t(i)] = float(model.mean[size_t(i)] + inModel * deviation * model.loadings[size_t(i)]
                                    + offModel * model.loadings[size_t(3 * D + i)]);
    double t2New = 0, qNew = 0;
    // Scored from the record's mean and variances, as a spectrum would be scored against a saved
    // model.
    PcaDiagnostics::distances(spectrum.data(), 1, D, model.loadings.data(), A, limits.mean, limits.variances, &t2New,
                              &qNew);
    QCOMPARE(PcaDiagnostics::flag(limits, t2New, qNew, true), flag);
}

void PcaDiagnosticsTest::dataDrivenLimits()
{
    // No mean is given here; only the given T² and Q and the eigenvalues feed the data-driven
    // limits.
    const PcaDiagnostics::Limits limits = PcaDiagnostics::fit(
        train(Fixture, N, D).eigenvalues, A, N, {}, PcaDiagnostics::Method::DataDriven, {0.95}, ExpectedT2, ExpectedQ);
    // h0 = mean T² / (N − 1) = 1.8 / 9 = 0.2.
    QVERIFY(near(limits.h0, 0.2, 1e-12));
    QVERIFY(near(limits.q0, 0.04774154829476736, 1e-12));
    QCOMPARE(limits.nh, 6);
    QCOMPARE(limits.nq, 2);
    // With nh + nq = 8 degrees of freedom, 15.507 is the χ² quantile at 0.95.
    QVERIFY(near(limits.extreme.at(0), 15.50731305586545, 1e-12));
    QVERIFY(near(limits.outlier, 26.113026343776443, 1e-12));
    // f = 6 h / 0.2 + 2 q / q0
    QCOMPARE(PcaDiagnostics::flag(limits, 0.2 * 9, limits.q0, false), QStringLiteral("regular"));
    QCOMPARE(PcaDiagnostics::flag(limits, 0.2 * 9 * 3, limits.q0, false), QStringLiteral("extreme"));
    QCOMPARE(PcaDiagnostics::flag(limits, 0.2 * 9, limits.q0 * 14, false), QStringLiteral("outlier"));
}

// The outlier map's cut-offs: T² against χ²_A, Q against the cube of
// median + z·MAD of Q^⅓, worked out here for five values of Q.
void PcaDiagnosticsTest::robustCutoffs()
{
    const std::vector<double> q{1.0, 8.0, 27.0, 64.0, 1000.0}; // cube roots 1, 2, 3, 4, 10
    // The T² values given are all 1; the T² cut-offs expected below depend only on A and the
    // level.
    const PcaDiagnostics::Limits limits = PcaDiagnostics::fit(train(Fixture, N, D).eigenvalues, A, N, {},
                                                              PcaDiagnostics::Method::Robust, {0.95, 0.99},
                                                              std::vector<double>(5, 1.0), q);
    // Median 3, absolute deviations 2 1 0 1 7: MAD 1 × 1.4826.
    for (int l = 0; l < 2; ++l) {
        const double level = l == 0 ? 0.95 : 0.99;
        QVERIFY(near(limits.t2Training.at(l), PcaDiagnostics::chiSquaredQuantile(level, A), 1e-12));
        // Under the robust method the same χ² cut-off serves training and new spectra.
        QCOMPARE(limits.t2New.at(l), limits.t2Training.at(l));
        // At 0.95: 3 + 1.6449 × 1.4826 ≈ 5.439, so the Q limit is about 160.9, which Q = 1000
        // exceeds, while T² = 100 exceeds χ²_2(0.99) ≈ 9.21.
        const double cut = 3 + PcaDiagnostics::normalQuantile(level) * 1.482602218505602;
        QVERIFY(near(limits.q.at(l), cut * cut * cut, 1e-12));
    }
    QCOMPARE(PcaDiagnostics::flag(limits, 1.0, 1000.0, false), QStringLiteral("Q"));
    QCOMPARE(PcaDiagnostics::flag(limits, 100.0, 1.0, true), QStringLiteral("T2"));
    QCOMPARE(PcaDiagnostics::methodName(limits.method), QStringLiteral("robust"));
}

void PcaDiagnosticsTest::limitsTravelAsAVariant()
{
    const Model model = train(Fixture, N, D);
    for (auto method : {PcaDiagnostics::Method::Classic, PcaDiagnostics::Method::DataDriven,
                        PcaDiagnostics::Method::Robust}) {
        const PcaDiagnostics::Limits limits =
            PcaDiagnostics::fit(model.eigenvalues, A, N, model.mean, method, {0.95, 0.99}, ExpectedT2, ExpectedQ);
        // The round trip compares whole maps, so any member lost or changed on the way back shows
        // up.
        const std::optional<PcaDiagnostics::Limits> back = PcaDiagnostics::Limits::fromVariant(limits.toVariant());
        QVERIFY(back);
        QCOMPARE(back->toVariant(), limits.toVariant());
    }
    // The training residuals' spread travels too, and is optional.
    PcaDiagnostics::Limits withSpread =
        PcaDiagnostics::fit(model.eigenvalues, A, N, model.mean, PcaDiagnostics::Method::Classic, {0.95}, ExpectedT2,
                            ExpectedQ);
    // One spread per wavelength, D = 4 values.
    withSpread.residualDeviations = {0.1, 0.2, 0.3, 0.4};
    QCOMPARE(PcaDiagnostics::Limits::fromVariant(withSpread.toVariant())->residualDeviations,
             withSpread.residualDeviations);
    // Only a model without a record has no limits; a record that is not
    // whole is damaged.
    QVERIFY(!PcaDiagnostics::Limits::fromVariant(QVariant()));
    // A map holding only "samples" must throw DamagedLimits rather than yield an empty optional.
    QVERIFY_EXCEPTION_THROWN(PcaDiagnostics::Limits::fromVariant(QVariantMap{{"samples", 3}}),
                             PcaDiagnostics::DamagedLimits);
}

void PcaDiagnosticsTest::tamperedLimitsAreNamed_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariant>("value"); // invalid: removed
    QTest::addColumn<QString>("message");
    // An invalid QVariant in the value column means the member is removed from the record.
    const QVariant removed;
    // components must lie between 1 and the number of training spectra, 10 here.
    QTest::newRow("components 0") << "components" << QVariant(0) << "member \"components\" is 0, outside 1";
    QTest::newRow("components 1000") << "components" << QVariant(1000)
                                      << "member \"components\" is 1000, but the model was trained on 10 spectra";
    // Numeric text is still rejected: the member must hold a number.
    QTest::newRow("components as text") << "components" << QVariant("3") << "member \"components\" is not a finite number";
    QTest::newRow("no samples") << "samples" << removed << "member \"samples\" is missing";
    QTest::newRow("samples NaN") << "samples" << QVariant(std::nan("")) << "member \"samples\" is not a finite number";
    QTest::newRow("unknown method") << "method" << QVariant("bootstrap") << "member \"method\" is not";
    // score_variances needs one entry per component, 2 here.
    QTest::newRow("a short variance list") << "score_variances" << QVariant(QVariantList{1.0})
                                           << "member \"score_variances\" has 1 values, the model has 2 components";
    // Positions in the messages count from 1: position 2 is the second entry.
    QTest::newRow("a zero variance") << "score_variances" << QVariant(QVariantList{1.0, 0.0})
                                     << "member \"score_variances\" holds 0 at position 2";
    QTest::newRow("a negative variance") << "score_variances" << QVariant(QVariantList{1.0, -1.0})
                                         << "member \"score_variances\" holds -1 at position 2";
    QTest::newRow("nan as text") << "score_variances" << QVariant(QVariantList{1.0, "nan"})
                                 << "holds a value that is not a finite number at position 2";
    // Each level must lie below 1.
    QTest::newRow("a level above 1") << "levels" << QVariant(QVariantList{0.95, 1.5})
                                     << "member \"levels\" holds 1.5 at position 2";
    QTest::newRow("mean missing") << "mean" << removed << "member \"mean\" is missing or is not a list";
    QTest::newRow("a negative limit") << "t2_limits" << QVariant(QVariantList{-1.0, 3.0})
                                      << "member \"t2_limits\" holds -1";
    // Each limits list needs one entry per level, and the record fitted below has 2.
    QTest::newRow("limits of another count") << "q_limits" << QVariant(QVariantList{1.0})
                                             << "member \"q_limits\" has 1 values, the record has 2 levels";
    QTest::newRow("a zero Q limit") << "q_limits" << QVariant(QVariantList{0.0, 1.0}) << "a limit is a positive number";
    // One spread per wavelength (4); a negative one is named by its position.
    QTest::newRow("a negative residual spread")
        << "residual_deviations" << QVariant(QVariantList{1.0, -1.0, 1.0, 1.0})
        << "member \"residual_deviations\" holds -1 at position 2";
}

void PcaDiagnosticsTest::tamperedLimitsAreNamed()
{
    QFETCH(QString, member);
    QFETCH(QVariant, value);
    QFETCH(QString, message);
    const Model model = train(Fixture, N, D);
    // A whole, valid record at two levels; exactly one member is then replaced or removed.
    QVariantMap record = PcaDiagnostics::fit(model.eigenvalues, A, N, model.mean, PcaDiagnostics::Method::Classic,
                                             {0.95, 0.99}, ExpectedT2, ExpectedQ)
                             .toVariant();
    if (value.isValid())
        record.insert(member, value);
    else
        record.remove(member);
    try {
        PcaDiagnostics::Limits::fromVariant(record);
        QFAIL("a damaged record was taken");
    } catch (const PcaDiagnostics::DamagedLimits &e) {
        // contains, not equality, so the message may carry the surrounding text, such as the
        // bounds after "is not".
        QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
    }
}

void PcaDiagnosticsTest::limitsMustFitTheirModel()
{
    const Model model = train(Fixture, N, D);
    const PcaDiagnostics::Limits limits = PcaDiagnostics::fit(model.eigenvalues, A, N, model.mean,
                                                              PcaDiagnostics::Method::Classic, {0.95}, ExpectedT2,
                                                              ExpectedQ);
    // requireFits takes the component and wavelength counts and throws DamagedLimits when either
    // differs from the record.
    limits.requireFits(quint64(A), quint64(D));
    QVERIFY_EXCEPTION_THROWN(limits.requireFits(quint64(A - 1), quint64(D)), PcaDiagnostics::DamagedLimits);
    QVERIFY_EXCEPTION_THROWN(limits.requireFits(quint64(A), quint64(D + 1)), PcaDiagnostics::DamagedLimits);

    PcaDiagnostics::Limits shortSpread = limits;
    // Two spreads against the model's 4 wavelengths.
    shortSpread.residualDeviations = {1.0, 1.0};
    try {
        shortSpread.requireFits(quint64(A), quint64(D));
        QFAIL("a residual spread of another length was taken");
    } catch (const PcaDiagnostics::DamagedLimits &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains("member \"residual_deviations\" has 2 values, the model has 4 "
                                                       "wavelengths"),
                 e.what());
    }
}

// The contributions of the fixture's spectra 1 and 5 against numpy's
// (scripts/reference_diagnostics.py), and each kind summing to its statistic.
void PcaDiagnosticsTest::fixtureContributions()
{
    const Model model = train(Fixture, N, D);
    const std::vector<double> variances = variancesOf(model, A, N);
    std::vector<float> spectra(Fixture.begin(), Fixture.end());
    // Contributions are N × D, row-major by spectrum; the totals hold one value per spectrum.
    std::vector<double> q(N * D), t2(N * D), qTotal(N), t2Total(N);
    // compute takes the Q buffer before the T² buffer, the reverse of distances below.
    PcaContributions::compute(spectra.data(), N, D, model.loadings.data(), A, model.mean, variances, q.data(),
                              t2.data());
    PcaDiagnostics::distances(spectra.data(), N, D, model.loadings.data(), A, model.mean, variances, t2Total.data(),
                              qTotal.data());
    const double expectedQ[2][D] = {{-0.03397165431806703, 0.00701740204662189, -0.08230541513749219,
                                     -0.07679167363621857},
                                    {-0.0461592049998793, 0.03316506409425361, -0.0160773659902641,
                                     -0.03122963602153123}};
    // The third T² value is about 2.5e-16; near's max(1, ·) makes its check absolute at 1e-5.
    const double expectedT2[2][D] = {{5.6381911920004600e-02, 9.9042137430904648e-02, 2.4914307466445316e-16,
                                      6.2200337805655245e-02},
                                     {2.2583058626954550e-01, 1.6201702230418388e-02, 9.9695254435879166e-01,
                                      1.4453804475341288e+00}};
    // Indices 0 and 4, the fixture's first and fifth spectra.
    const int rows[2] = {0, 4};
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < D; ++j) {
            const size_t at = size_t(rows[k] * D + j);
            // Loadings are kept in single precision.
            QVERIFY2(near(q[at], expectedQ[k][j], 1e-5), qPrintable(QString::number(q[at], 'g', 17)));
            QVERIFY2(near(t2[at], expectedT2[k][j], 1e-5), qPrintable(QString::number(t2[at], 'g', 17)));
        }
    }
    // Q contributions are signed residuals whose squares add up to Q, while T² contributions add
    // up to T² directly.
    for (int i = 0; i < N; ++i) {
        double squares = 0, sum = 0;
        for (int j = 0; j < D; ++j) {
            squares += q[size_t(i * D + j)] * q[size_t(i * D + j)];
            sum += t2[size_t(i * D + j)];
        }
        QVERIFY2(near(squares, qTotal[size_t(i)], 1e-6), qPrintable(QString::number(i)));
        QVERIFY2(near(sum, t2Total[size_t(i)], 1e-6), qPrintable(QString::number(i)));
    }
}

// On spectra built to show them: a spike at one wavelength is that
// wavelength's Q contribution, and a spectrum moved along a loading has a T²
// contribution of that loading's shape (squared) and no Q contribution.
void PcaDiagnosticsTest::spikeAndShiftContributions()
{
    // 200 spectra of 60 wavelengths built from two Gaussian bands centred at 20 and 40, each with
    // its own random amplitude, plus noise of 0.01, so two components hold nearly all of the
    // variation.
    constexpr int n = 200, d = 60, a = 2;
    std::mt19937 random(11);
    std::normal_distribution<double> noise;
    std::vector<double> data(size_t(n * d));
    for (int r = 0; r < n; ++r) {
        const double u = noise(random), v = noise(random);
        for (int j = 0; j < d; ++j)
            data[size_t(r * d + j)] =
                1 + 2 * u * std::exp(-std::pow((j - 20) / 6.0, 2)) + v * std::exp(-std::pow((j - 40) / 8.0, 2))
                + 0.01 * noise(random);
    }
    const Model model = train(data, n, d);
    const std::vector<double> variances = variancesOf(model, a, n);

    std::vector<float> spectra(size_t(2 * d));
    for (int j = 0; j < d; ++j) {
        // The first spectrum is the mean with 0.5 added at wavelength 23; the second is the mean
        // moved 8 score deviations along the first loading.
        spectra[size_t(j)] = float(model.mean[size_t(j)] + (j == 23 ? 0.5 : 0.0));
        spectra[size_t(d + j)] = float(model.mean[size_t(j)] + 8 * std::sqrt(variances[0]) * model.loadings[size_t(j)]);
    }
    std::vector<double> q(size_t(2 * d)), t2(size_t(2 * d));
    PcaContributions::compute(spectra.data(), 2, d, model.loadings.data(), a, model.mean, variances, q.data(),
                              t2.data());
    // Index of the largest absolute Q contribution within the first spectrum's D values.
    const auto largest = std::max_element(q.begin(), q.begin() + d, [](double x, double y) {
        return std::abs(x) < std::abs(y);
    });
    QCOMPARE(int(largest - q.begin()), 23);

    double residual = 0, spread = 0, misfit = 0;
    for (int j = 0; j < d; ++j) {
        const double p = model.loadings[size_t(j)];
        const double expected = 64 * p * p; // δ² p_j² / s², δ = 8 s
        // The moved spectrum lies in the model plane, so its squared Q contributions, its Q, must
        // vanish.
        residual += q[size_t(d + j)] * q[size_t(d + j)];
        // The expected values add up to 64 × Σ p_j² = 64, the spectrum's T² when the loading has
        // unit length.
        spread += expected * expected;
        misfit += std::pow(t2[size_t(d + j)] - expected, 2);
    }
    // Relative root-mean-square misfit of the T² contributions against their expected shape.
    QVERIFY2(std::sqrt(misfit / spread) < 1e-5, qPrintable(QString::number(std::sqrt(misfit / spread))));
    QVERIFY2(residual < 1e-10, qPrintable(QString::number(residual)));
}

// The robust data-driven estimates against scipy's
// (scripts/reference_diagnostics.py): the degrees whose quartile spread over
// median is nearest the values', and the scale from both.
void PcaDiagnosticsTest::robustEstimates()
{
    const std::vector<double> values{
        0.103868, 0.170769, 0.450695, 0.131271, 0.255524, 0.0888,   0.242818, 0.195117, 0.122389, 0.113122,
        0.198318, 0.281677, 0.039766, 0.086761, 0.061841, 0.202279, 0.080854, 0.077185, 0.246754, 0.460003,
        0.023645, 0.076323, 0.215454, 0.17289,  0.405328, 0.351572, 0.159314, 0.540476, 0.898708, 0.376608,
        0.124974, 0.511063, 0.24031,  0.32292,  0.184701, 0.225405, 0.388902, 0.068402, 0.40658,  0.087638};
    double scale = 0;
    // Returns the degrees of freedom and writes the scale through the pointer.
    QCOMPARE(PcaDiagnostics::robustDegrees(values, &scale), 3);
    QVERIFY(std::abs(scale - 0.2438448564659904) < 1e-12);

    // A far outlier in place of the largest value moves the moments, not the
    // robust estimates.
    std::vector<double> spoiled = values;
    *std::max_element(spoiled.begin(), spoiled.end()) = 50;
    // The largest value, 0.898708, is replaced by 50.
    double robustScale = 0, momentScale = 0;
    QCOMPARE(PcaDiagnostics::robustDegrees(spoiled, &robustScale), 3);
    QCOMPARE(robustScale, scale);
    // Without an estimation argument the data-driven fit goes by moments: one component, 40
    // spectra, a zero mean of 4 wavelengths.
    const PcaDiagnostics::Limits moments = PcaDiagnostics::fit({4, 2, 1, 0.5}, 1, 40, {0, 0, 0, 0},
                                                               PcaDiagnostics::Method::DataDriven, {0.95},
                                                               std::vector<double>(40, 1.0), spoiled);
    momentScale = moments.q0;
    // The single value of 50 adds about (50 − 0.9) / 40 ≈ 1.23 to the mean of Q, already above 5 ×
    // 0.244 ≈ 1.22.
    QVERIFY(momentScale > 5 * scale);
    QCOMPARE(moments.nq, 1);

    // The record keeps the estimation and the outlier significance.
    const PcaDiagnostics::Limits robust = PcaDiagnostics::fit({4, 2, 1, 0.5}, 1, 40, {0, 0, 0, 0},
                                                              PcaDiagnostics::Method::DataDriven, {0.95},
                                                              std::vector<double>(40, 1.0), values, {true, 0.05});
    QVERIFY(std::abs(robust.q0 - scale) < 1e-12);
    const std::optional<PcaDiagnostics::Limits> back = PcaDiagnostics::Limits::fromVariant(robust.toVariant());
    QVERIFY(back && back->robust);
    QCOMPARE(back->outlierSignificance, 0.05);
    // A moment-based record writes no "estimation" member at all.
    QVERIFY(!moments.toVariant().contains("estimation"));
}

QTEST_GUILESS_MAIN(PcaDiagnosticsTest)
#include "pcadiagnosticstest.moc"
