// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcatrainer.h"

#include <QtTest>

#include <cblas.h>

#include <algorithm>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Vector = std::vector<double>;

// A dataset built from known orthonormal directions: spectrum r is
// mean + sum over c of coefficients[r][c] * directions[c]. With centred
// coefficients whose columns are orthogonal, the PCA must find exactly these
// directions, with eigenvalue sum over r of coefficients[r][c]^2 / n.
struct Construction
{
    Vector mean;
    std::vector<Vector> directions;   // orthonormal, largest variance first
    std::vector<Vector> coefficients; // n rows of one coefficient per direction

    std::vector<double> data() const
    {
        std::vector<double> block;
        for (const Vector &row : coefficients) {
            Vector spectrum = mean;
            for (size_t c = 0; c < directions.size(); ++c)
                for (size_t i = 0; i < mean.size(); ++i)
                    spectrum[i] += row[c] * directions[c][i];
            block.insert(block.end(), spectrum.begin(), spectrum.end());
        }
        return block;
    }
    double eigenvalue(size_t c) const
    {
        double sum = 0;
        for (const Vector &row : coefficients)
            sum += row[c] * row[c];
        return sum / double(coefficients.size());
    }
};

double column(const PcaTrainer &trainer, long long i, long long c)
{
    return trainer.eigenvectors()[size_t(i * trainer.components() + c)];
}

} // namespace

Q_DECLARE_METATYPE(Construction)

class PcaTrainerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void findsKnownComponents_data();
    void findsKnownComponents();
    void eigenvectorsAreOrthonormalAndFinite_data();
    void eigenvectorsAreOrthonormalAndFinite();
    void fewerVectorsSameDecomposition_data();
    void fewerVectorsSameDecomposition();
    void largestEntryIsPositive();
    void refusesTooLittleData();
    void checkpointCanAbandon();
};

void PcaTrainerTest::findsKnownComponents_data()
{
    QTest::addColumn<Construction>("construction");
    QTest::addColumn<int>("expectedComponents");

    // n >= d: four spectra on two wavelengths, directions rotated by 30
    // degrees, around the mean (5, 3). Eigenvalues 2 and 0.5.
    const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
    QTest::newRow("n >= d") << Construction{{5, 3},
                                            {{c30, s30}, {-s30, c30}},
                                            {{2, 0}, {0, 1}, {-2, 0}, {0, -1}}}
                            << 2;

    // n < d: three spectra on four wavelengths; directions (1,1,1,1)/2 and
    // (1,-1,1,-1)/2, eigenvalues 6 and 2, and a third component of variance 0.
    QTest::newRow("n < d") << Construction{{1, 2, 3, 4},
                                           {{0.5, 0.5, 0.5, 0.5}, {0.5, -0.5, 0.5, -0.5}},
                                           {{3, 1}, {-3, 1}, {0, -2}}}
                           << 3;
}

void PcaTrainerTest::findsKnownComponents()
{
    QFETCH(Construction, construction);
    QFETCH(int, expectedComponents);

    std::vector<double> data = construction.data();
    const long long n = (long long)construction.coefficients.size();
    const long long d = (long long)construction.mean.size();
    PcaTrainer trainer;
    trainer.train(data.data(), n, d);

    QCOMPARE(trainer.components(), expectedComponents);
    QCOMPARE(trainer.dimensions(), d);
    for (long long i = 0; i < d; ++i)
        QVERIFY(qAbs(trainer.mean()[size_t(i)] - construction.mean[size_t(i)]) < 1e-12);

    for (size_t c = 0; c < construction.directions.size(); ++c) {
        QVERIFY2(qAbs(trainer.eigenvalues()[c] - construction.eigenvalue(c)) < 1e-10,
                 qPrintable(QString::number(trainer.eigenvalues()[c])));
        // The same direction, up to its sign.
        double dot = 0;
        for (long long i = 0; i < d; ++i)
            dot += column(trainer, i, (long long)c) * construction.directions[c][size_t(i)];
        QVERIFY2(qAbs(qAbs(dot) - 1.0) < 1e-10, qPrintable(QString::number(dot)));

        // The centred data projected on it gives the coefficients back.
        for (long long r = 0; r < n; ++r) {
            double score = 0;
            for (long long i = 0; i < d; ++i)
                score += data[size_t(r * d + i)] * column(trainer, i, (long long)c);
            QVERIFY(qAbs(qAbs(score) - qAbs(construction.coefficients[size_t(r)][c])) < 1e-10);
        }
    }
    for (long long c = (long long)construction.directions.size(); c < trainer.components(); ++c)
        QVERIFY(qAbs(trainer.eigenvalues()[size_t(c)]) < 1e-12);
    // The data were centred in place.
    for (long long i = 0; i < d; ++i) {
        double sum = 0;
        for (long long r = 0; r < n; ++r)
            sum += data[size_t(r * d + i)];
        QVERIFY(qAbs(sum) < 1e-12);
    }
}

void PcaTrainerTest::eigenvectorsAreOrthonormalAndFinite_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("d");
    QTest::addColumn<bool>("identical"); // every spectrum the same: no variance at all

    QTest::newRow("tall") << 50 << 8 << false;
    QTest::newRow("wide") << 6 << 40 << false;
    QTest::newRow("wide, rank one") << 5 << 30 << true;
    QTest::newRow("tall, rank one") << 30 << 5 << true;
    QTest::newRow("two spectra") << 2 << 3 << false;
    // A few spectra fewer than wavelengths: the completion of the basis must
    // find directions outside nearly all of it.
    QTest::newRow("100 x 101") << 100 << 101 << false;
    QTest::newRow("110 x 125") << 110 << 125 << false;
    QTest::newRow("200 x 210") << 200 << 210 << false;
    QTest::newRow("300 x 350") << 300 << 350 << false;
    QTest::newRow("999 x 1000") << 999 << 1000 << false;
    QTest::newRow("2 x 500") << 2 << 500 << false;
    QTest::newRow("3 x 3") << 3 << 3 << false;
}

void PcaTrainerTest::eigenvectorsAreOrthonormalAndFinite()
{
    QFETCH(int, n);
    QFETCH(int, d);
    QFETCH(bool, identical);

    std::vector<double> data(size_t(n) * size_t(d));
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < d; ++i)
            data[size_t(r * d + i)] = identical ? std::sin(i) : std::sin(r * 1.3 + i * i * 0.7) + r % 3;
    PcaTrainer trainer;
    trainer.train(data.data(), n, d);
    const long long k = trainer.components();
    QCOMPARE(k, (long long)std::min(n, d));

    const std::vector<double> &v = trainer.eigenvectors();
    for (long long a = 0; a < k; ++a) {
        if (a > 0)
            QVERIFY(trainer.eigenvalues()[size_t(a - 1)] >= trainer.eigenvalues()[size_t(a)]);
        QVERIFY(trainer.eigenvalues()[size_t(a)] >= 0);
    }
    QVERIFY(std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }));
    // V^T V = I to double rounding.
    std::vector<double> gram(size_t(k * k));
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, int(k), int(k), d, 1.0, v.data(), int(k), v.data(), int(k),
                0.0, gram.data(), int(k));
    // (The worst of a million entries is found first: a message made for
    // each would cost more than the test.)
    long long worst = 0;
    for (long long i = 0; i < k * k; ++i) {
        const double expected = i / k == i % k ? 1.0 : 0.0;
        if (qAbs(gram[size_t(i)] - expected) > qAbs(gram[size_t(worst)] - (worst / k == worst % k ? 1.0 : 0.0)))
            worst = i;
    }
    QVERIFY2(qAbs(gram[size_t(worst)] - (worst / k == worst % k ? 1.0 : 0.0)) < 1e-12,
             qPrintable(QStringLiteral("%1 . %2 = %3").arg(worst / k).arg(worst % k).arg(gram[size_t(worst)])));
    // Each column's entry of largest magnitude is positive.
    for (long long c = 0; c < k; ++c) {
        double largest = 0;
        for (long long i = 0; i < d; ++i) {
            if (qAbs(column(trainer, i, c)) > qAbs(largest))
                largest = column(trainer, i, c);
        }
        QVERIFY(largest > 0);
    }

    // With n < d the projections come from the Gram decomposition: they must
    // be those of the centred data (left in data by the training).
    const std::vector<double> &centred = trainer.centredProjections();
    QCOMPARE(centred.empty(), n >= d);
    if (n < d) {
        std::vector<double> expected(size_t(n * k));
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, int(k), d, 1.0, data.data(), d, v.data(), int(k),
                    0.0, expected.data(), int(k));
        for (long long i = 0; i < n * k; ++i) {
            if (qAbs(centred[size_t(i)] - expected[size_t(i)]) >= 1e-9 * (1 + qAbs(expected[size_t(i)])))
                QFAIL(qPrintable(QStringLiteral("row %1, component %2: %3 vs %4")
                                     .arg(i / k).arg(i % k).arg(centred[size_t(i)]).arg(expected[size_t(i)])));
        }
    }
}

void PcaTrainerTest::fewerVectorsSameDecomposition_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("d");
    QTest::addColumn<int>("wanted");
    QTest::addColumn<bool>("identical");

    QTest::newRow("covariance") << 60 << 12 << 3 << false;
    QTest::newRow("Gram") << 9 << 40 << 2 << false;
    QTest::newRow("Gram, completed columns among the wanted") << 5 << 30 << 3 << true;
    QTest::newRow("all but one") << 20 << 6 << 5 << false;
}

// With a few vectors wanted, one tridiagonal reduction gives every
// eigenvalue and only those vectors: the same to rounding as the whole
// decomposition.
void PcaTrainerTest::fewerVectorsSameDecomposition()
{
    QFETCH(int, n);
    QFETCH(int, d);
    QFETCH(int, wanted);
    QFETCH(bool, identical);

    // Full rank with distinct variances, so that every vector is determined
    // (or no variance at all, where the completion decides).
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    std::vector<double> data(size_t(n) * size_t(d));
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < d; ++i)
            data[size_t(r * d + i)] = identical ? std::cos(i) : normal(random) * (1.0 + 0.7 * i);
    std::vector<double> copy = data;
    PcaTrainer all, few;
    all.train(data.data(), n, d);
    few.setWanted(wanted);
    few.train(copy.data(), n, d);
    const long long k = all.components();
    QCOMPARE(few.components(), k);
    QCOMPARE(few.vectorColumns(), (long long)wanted);
    const double scale = std::max(all.eigenvalues().front(), 1.0);
    for (long long c = 0; c < k; ++c)
        QVERIFY2(qAbs(few.eigenvalues()[size_t(c)] - all.eigenvalues()[size_t(c)]) < 1e-12 * scale,
                 qPrintable(QString::number(c)));
    for (long long i = 0; i < d; ++i)
        for (long long c = 0; c < wanted; ++c)
            QVERIFY2(qAbs(few.eigenvectors()[size_t(i * wanted + c)] - column(all, i, c)) < 1e-9,
                     qPrintable(QStringLiteral("entry %1 of column %2").arg(i).arg(c)));
    QCOMPARE(few.centredProjections().size(), n < d ? size_t(n) * size_t(wanted) : size_t(0));
    for (long long r = 0; r < (n < d ? n : 0); ++r)
        for (long long c = 0; c < wanted; ++c)
            QVERIFY(qAbs(few.centredProjections()[size_t(r * wanted + c)] - all.centredProjections()[size_t(r * k + c)])
                    < 1e-9 * (1 + qAbs(all.centredProjections()[size_t(r * k + c)])));
}

void PcaTrainerTest::largestEntryIsPositive()
{
    std::vector<double> data{0, 0, 0, 1, 0, -3, 2, 0, 1, 1, 0, 4};
    PcaTrainer first;
    first.train(data.data(), 4, 3);
    for (long long c = 0; c < first.components(); ++c) {
        long long largest = 0;
        for (long long i = 1; i < 3; ++i)
            if (qAbs(column(first, i, c)) > qAbs(column(first, largest, c)))
                largest = i;
        QVERIFY(column(first, largest, c) > 0);
    }
    // The same numbers on every run.
    std::vector<double> again{0, 0, 0, 1, 0, -3, 2, 0, 1, 1, 0, 4};
    PcaTrainer second;
    second.train(again.data(), 4, 3);
    QCOMPARE(second.eigenvectors(), first.eigenvectors());
    QCOMPARE(second.eigenvalues(), first.eigenvalues());
}

void PcaTrainerTest::refusesTooLittleData()
{
    std::vector<double> data{1, 2, 3};
    PcaTrainer trainer;
    try {
        trainer.train(data.data(), 1, 3);
        QFAIL("no exception");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString(e.what()), QStringLiteral("PCA needs at least two spectra, but the input has 1."));
    }
    QVERIFY_EXCEPTION_THROWN(trainer.train(data.data(), 3, 0), std::runtime_error);
}

void PcaTrainerTest::checkpointCanAbandon()
{
    std::vector<double> data{1, 2, 3, 4, 5, 7};
    PcaTrainer trainer;
    QVector<double> seen;
    QVERIFY_EXCEPTION_THROWN(trainer.train(data.data(), 3, 2,
                                           [&](double done) {
                                               seen << done;
                                               if (done > 0.2)
                                                   throw std::logic_error("stop");
                                           }),
                             std::logic_error);
    QCOMPARE(seen.size(), 2);
    QVERIFY(seen.first() < seen.last());
}

QTEST_GUILESS_MAIN(PcaTrainerTest)
#include "pcatrainertest.moc"
