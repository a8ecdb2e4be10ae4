// SPDX-License-Identifier: BSD-3-Clause
// ROBPCA against the numbers of an independent implementation
// (tests/tools/robpca_reference.py, kept below), on a set whose planted
// outlier cluster masks itself in a classical PCA, and its refusals.

#include "diagnostics/pcadiagnostics.h"
#include "nodes/pcatrainer.h"
#include "nodes/robpca.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The spectra of the reference: two factors and a little noise, by a
// formula, and three spectra (5, 17, 31) with a slope added.
std::vector<double> referenceSpectra(quint64 n, quint64 d)
{
    std::vector<double> x(n * d);
    for (quint64 i = 0; i < n; ++i) {
        const double t1 = std::sin(1.3 * double(i) + 0.5), t2 = std::cos(0.7 * double(i));
        for (quint64 j = 0; j < d; ++j) {
            double v = 3 * t1 * std::sin(0.4 * double(j)) + 1.5 * t2 * std::cos(0.3 * double(j))
                + 0.05 * std::sin(17.1 * double(i) + 3.3 * double(j));
            if (i == 5 || i == 17 || i == 31)
                v += 4.0 * double(j) / double(d);
            x[i * d + j] = double(float(v));
        }
    }
    return x;
}

double relative(double a, double b)
{
    return std::abs(a - b) / std::max(1e-12, std::abs(b));
}

} // namespace

class RobpcaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matchesTheReference();
    void seesThroughAMaskingCluster();
    void refusals();
};

void RobpcaTest::matchesTheReference()
{
#include "robpcafixture.inc"
    const quint64 n = 40, d = 12;
    const std::vector<double> x = referenceSpectra(n, d);
    Robpca::Options options;
    options.components = 2;
    const Robpca::Model model = Robpca::fit(x.data(), n, d, options);
    QCOMPARE(model.h, H);
    QCOMPARE(model.directions, 250);
    const quint64 columns = model.variances.size();
    for (int a = 0; a < 2; ++a)
        QVERIFY2(relative(model.variances[size_t(a)], Variances[size_t(a)]) < 1e-8,
                 qPrintable(QStringLiteral("%1 against %2").arg(model.variances[size_t(a)]).arg(Variances[size_t(a)])));
    for (quint64 j = 0; j < d; ++j) {
        QVERIFY(std::abs(model.mean[j] - Mean[j]) < 1e-9);
        QVERIFY(std::abs(model.vectors[j * columns] - FirstLoading[j]) < 1e-9);
    }
    for (quint64 i = 0; i < n; ++i) {
        QVERIFY2(relative(model.scoreDistances[i], ScoreDistances[i]) < 1e-8, qPrintable(QString::number(i)));
        QVERIFY2(relative(model.orthogonalDistances[i], OrthogonalDistances[i]) < 1e-7, qPrintable(QString::number(i)));
    }
    QVERIFY(relative(model.scoreCutoff, ScoreCutoff) < 1e-12);
    QVERIFY(relative(model.orthogonalCutoff, OrthogonalCutoff) < 1e-8);
    // Beyond the robust components, the clean subset's directions, all of
    // them orthonormal.
    QVERIFY(columns > 2);
    for (quint64 a = 0; a < columns; ++a)
        for (quint64 b = 0; b < columns; ++b) {
            double dot = 0;
            for (quint64 j = 0; j < d; ++j)
                dot += model.vectors[j * columns + a] * model.vectors[j * columns + b];
            QVERIFY2(std::abs(dot - (a == b ? 1 : 0)) < 1e-9, qPrintable(QStringLiteral("%1 %2").arg(a).arg(b)));
        }
}

// 100 spectra of two factors and 15 of a tight cluster far off along a
// third direction: the classical PCA of two components turns toward the
// cluster and its limits flag few of them; ROBPCA's distances flag all 15,
// and the same again.
void RobpcaTest::seesThroughAMaskingCluster()
{
    const quint64 regular = 100, planted = 15, n = regular + planted, d = 30;
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    std::vector<double> x(n * d);
    for (quint64 i = 0; i < n; ++i) {
        const double a = 2 * normal(random), b = normal(random);
        for (quint64 j = 0; j < d; ++j) {
            double v = a * std::sin(0.2 * double(j)) + b * std::cos(0.15 * double(j)) + 0.05 * normal(random);
            if (i >= regular)
                v = 0.2 * a * std::sin(0.2 * double(j)) + 6.0 * std::exp(-0.5 * std::pow((double(j) - 20) / 3, 2))
                    + 0.05 * normal(random);
            x[i * d + j] = v;
        }
    }

    // Classical: PCA, T² and Q with the classic limits at 0.95.
    std::vector<double> copy = x;
    PcaTrainer trainer;
    trainer.train(copy.data(), (long long)n, (long long)d);
    const quint64 k = quint64(trainer.components());
    std::vector<float> loadings(2 * d), spectra(x.begin(), x.end());
    for (int c = 0; c < 2; ++c)
        for (quint64 j = 0; j < d; ++j)
            loadings[quint64(c) * d + j] = float(trainer.eigenvectors()[j * k + quint64(c)]);
    std::vector<double> variances{trainer.eigenvalues()[0] * n / (n - 1), trainer.eigenvalues()[1] * n / (n - 1)};
    std::vector<double> t2(n), q(n);
    PcaDiagnostics::distances(spectra.data(), n, d, loadings.data(), 2, trainer.mean(), variances, t2.data(), q.data());
    const PcaDiagnostics::Limits classic = PcaDiagnostics::fit(trainer.eigenvalues(), 2, double(n), trainer.mean(),
                                                               PcaDiagnostics::Method::Classic, {0.95}, t2, q);
    int classicFlags = 0;
    for (quint64 i = regular; i < n; ++i)
        classicFlags += !PcaDiagnostics::flag(classic, t2[i], q[i], false).isEmpty();
    QVERIFY2(classicFlags < int(planted), qPrintable(QString::number(classicFlags)));

    Robpca::Options options;
    options.components = 2;
    const Robpca::Model model = Robpca::fit(x.data(), n, d, options);
    for (quint64 i = regular; i < n; ++i)
        QVERIFY2(model.orthogonalDistances[i] > model.orthogonalCutoff || model.scoreDistances[i] > model.scoreCutoff,
                 qPrintable(QString::number(i)));
    int regularFlags = 0;
    for (quint64 i = 0; i < regular; ++i)
        regularFlags += model.orthogonalDistances[i] > model.orthogonalCutoff || model.scoreDistances[i] > model.scoreCutoff;
    QVERIFY2(regularFlags <= 12, qPrintable(QString::number(regularFlags)));
    // Deterministic: the same model again.
    const Robpca::Model again = Robpca::fit(x.data(), n, d, options);
    QCOMPARE(again.vectors, model.vectors);
    QCOMPARE(again.orthogonalDistances, model.orthogonalDistances);
}

void RobpcaTest::refusals()
{
    const std::vector<double> x = referenceSpectra(40, 12);
    Robpca::Options options;
    options.components = 13;
    QVERIFY_EXCEPTION_THROWN(Robpca::fit(x.data(), 40, 12, options), std::invalid_argument);
    options.components = 2;
    QVERIFY_EXCEPTION_THROWN(Robpca::fit(x.data(), 2, 12, options), std::invalid_argument);
    // Spectra that span two directions give no third robust component.
    std::vector<double> flat(40 * 12);
    for (quint64 i = 0; i < 40; ++i)
        for (quint64 j = 0; j < 12; ++j)
            flat[i * 12 + j] = std::sin(double(i)) * double(j) + std::cos(double(i));
    options.components = 3;
    QVERIFY_EXCEPTION_THROWN(Robpca::fit(flat.data(), 40, 12, options), std::invalid_argument);
}

QTEST_GUILESS_MAIN(RobpcaTest)
#include "robpcatest.moc"
