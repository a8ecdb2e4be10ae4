// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/matrixcopy.h"
#include "data/scopedmapping.h"

#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QVector<float> row(const Matrix &m, quint64 r)
{
    const ScopedMapping mapped(m, 0, r);
    return QVector<float>(mapped.data(), mapped.data() + m->wavelengths());
}

QVector<float> calibration(const Matrix &m)
{
    const float *values = m->calibration();
    return values ? QVector<float>(values, values + m->wavelengths()) : QVector<float>();
}

} // namespace

class MatrixCopyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void allPartsMakeADuplicate_data();
    void allPartsMakeADuplicate();
    void singleParts_data();
    void singleParts();
    void headerIsMerged();
    void nothingToCopy();

private:
    Matrix makeSource(quint64 samples, quint64 wavelengths, const QString &directory = QString());
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_count = 0;
};

void MatrixCopyTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

Matrix MatrixCopyTest::makeSource(quint64 samples, quint64 wavelengths, const QString &directory)
{
    const QString name = QStringLiteral("m%1").arg(++m_count);
    Matrix m(directory.isEmpty() ? m_dir->filePath(name) : directory + QLatin1Char('/') + name, DataFile::ReadWrite);
    m->setWavelengths(wavelengths);
    m->setSamples(samples);
    for (quint64 w = 0; w < wavelengths; ++w)
        m->calibration()[w] = 500.0f + float(w);
    for (quint64 r = 0; r < samples; ++r) {
        const ScopedMapping values(m, 0, r);
        for (quint64 w = 0; w < wavelengths; ++w)
            values[w] = float(r * 10 + w);
        m->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r);
    }
    m->header()["origin"] = "source";
    return m;
}

void MatrixCopyTest::allPartsMakeADuplicate_data()
{
    QTest::addColumn<QString>("sourceParent"); // empty: beside the destination
    QTest::newRow("same file system") << QString();
    // The system does not copy between file systems: read and written.
    QTest::newRow("from another file system") << QStringLiteral("/dev/shm");
}

void MatrixCopyTest::allPartsMakeADuplicate()
{
    QFETCH(QString, sourceParent);
    std::unique_ptr<QTemporaryDir> sourceDir;
    if (!sourceParent.isEmpty()) {
        if (QStorageInfo(sourceParent).device() == QStorageInfo(m_dir->path()).device())
            QSKIP("no second file system here");
        sourceDir = std::make_unique<QTemporaryDir>(sourceParent + QStringLiteral("/matrixcopy-XXXXXX"));
        QVERIFY(sourceDir->isValid());
    }
    MatrixCopy copy;
    copy.sourceMatrix = makeSource(4, 3, sourceDir ? sourceDir->path() : QString());
    copy.destinationMatrix = Matrix(m_dir->filePath("empty"), DataFile::ReadWrite);
    copy.copyParts = MatrixCopyParts(63);
    QVector<double> progress;
    connect(&copy, &AlgorithmOperation::progressChanged, [&](double p) { progress << p; });
    copy.start();

    const Matrix source = copy.sourceMatrix, destination = copy.destinationMatrix;
    QCOMPARE(destination->samples(), 4u);
    QCOMPARE(destination->wavelengths(), 3u);
    QCOMPARE(destination->header().value("origin").toString(), QStringLiteral("source"));
    QCOMPARE(calibration(destination), calibration(source));
    for (quint64 r = 0; r < 4; ++r)
        QCOMPARE(row(destination, r), row(source, r));
    QCOMPARE(destination->metadataValue(3, "name").toString(), QStringLiteral("s3"));
    // 0.0 is the starting value and is not announced again.
    QCOMPARE(progress, (QVector<double>{0.25, 0.5, 0.75, 1.0}));
}

void MatrixCopyTest::singleParts_data()
{
    QTest::addColumn<int>("parts");
    QTest::addColumn<int>("destinationSamples");
    QTest::addColumn<int>("destinationWavelengths");
    QTest::addColumn<QString>("message");

    QTest::newRow("data, other shape") << int(CopyData) << 4 << 2
                                       << "In order to copy data, matrices has to have the same size.";
    QTest::newRow("calibration, other wavelengths")
        << int(CopyCalibration) << 4 << 2
        << "In order to copy calibration, number of columns in both matrices has to be equal.";
    QTest::newRow("calibration, other samples") << int(CopyCalibration) << 9 << 3 << QString();
    QTest::newRow("metadata, other samples")
        << int(CopyMetadata) << 2 << 3
        << "In order to copy metadata, number of rows in both matrices has to be equal.";
    QTest::newRow("metadata, other wavelengths") << int(CopyMetadata) << 4 << 7 << QString();
    QTest::newRow("counts first, then data") << int(CopySampleCount | CopyWavelengthCount | CopyData)
                                             << 1 << 1 << QString();
}

void MatrixCopyTest::singleParts()
{
    QFETCH(int, parts);
    QFETCH(int, destinationSamples);
    QFETCH(int, destinationWavelengths);
    QFETCH(QString, message);

    MatrixCopy copy;
    copy.sourceMatrix = makeSource(4, 3);
    copy.destinationMatrix = makeSource(quint64(destinationSamples), quint64(destinationWavelengths));
    const Matrix destination = copy.destinationMatrix;
    const QVector<float> calibrationBefore = calibration(destination);
    copy.copyParts = MatrixCopyParts(parts);

    QString thrown;
    try {
        copy.start();
    } catch (AlgorithmOperationWrongParameters *e) {
        thrown = QString::fromUtf8(e->what());
        delete e;
    }
    QCOMPARE(thrown, message);
    if (!message.isEmpty()) {
        QCOMPARE(calibration(destination), calibrationBefore);
        QCOMPARE(destination->samples(), quint64(destinationSamples));
        return;
    }
    if (parts & CopyCalibration)
        QCOMPARE(calibration(destination), calibration(copy.sourceMatrix));
    if (parts & CopyMetadata)
        QCOMPARE(destination->metadata().rowCount(), 4);
    if (parts & CopyData)
        QCOMPARE(row(destination, 3), row(copy.sourceMatrix, 3));
}

void MatrixCopyTest::headerIsMerged()
{
    MatrixCopy copy;
    copy.sourceMatrix = makeSource(1, 1);
    copy.sourceMatrix->header() = {{"k", 2}, {"m", 3}};
    copy.destinationMatrix = makeSource(1, 1);
    copy.destinationMatrix->header() = {{"k", 1}, {"own", 4}};
    copy.copyParts = CopyHeader;
    copy.start();
    QCOMPARE(copy.destinationMatrix->header(), (QMap<QString, QVariant>{{"k", 1}, {"m", 3}, {"own", 4}}));
}

void MatrixCopyTest::nothingToCopy()
{
    MatrixCopy copy;
    copy.sourceMatrix = makeSource(0, 3);
    copy.destinationMatrix = makeSource(0, 3);
    QVector<double> progress;
    connect(&copy, &AlgorithmOperation::progressChanged, [&](double p) { progress << p; });
    copy.start(); // no parts
    QCOMPARE(progress, QVector<double>{1.0});
    copy.copyParts = CopyData;
    copy.start(); // zero samples
    QCOMPARE(progress, (QVector<double>{1.0, 0.0, 1.0}));
}

QTEST_GUILESS_MAIN(MatrixCopyTest)
#include "matrixcopytest.moc"
