// SPDX-License-Identifier: BSD-3-Clause
#include "data/mathmodel2d.h"
#include "data/matrix.h"
#include "data/matrixheader.h"
#include "data/ranges.h"

#include <QTemporaryDir>
#include <QtTest>

// Tests of the shared Matrix handle and of the header and model types that go with it.
class MatrixTest : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    // Emitted from a worker thread only to carry a Matrix through a queued connection.
    void carry(Matrix);

private Q_SLOTS:
    void nullHandle();
    void copiesShareTheDataset();
    void removeFilesDeletesBothFiles();
    void headerDeepCopyIsIndependent();
    void typesAreRegisteredByName_data();
    void typesAreRegisteredByName();
    void matrixCrossesThreadsInQueuedSignals();
};

void MatrixTest::nullHandle()
{
    Matrix matrix;
    QVERIFY(matrix.isNull());
    QVERIFY(!matrix);
    // removeFiles on a null handle must do nothing.
    matrix.removeFiles(); // nothing to delete, no crash
    QVERIFY(MatrixHeader().isNull());
    QVERIFY(MatrixHeader().deepCopy().isNull());
    QVERIFY(MathModel2D().isNull());
}

void MatrixTest::copiesShareTheDataset()
{
    QTemporaryDir dir;
    Matrix first(dir.filePath("m.qvi"), DataFile::ReadWrite);
    Matrix second = first;
    first->setWavelengths(2);
    first->setSamples(3);
    first->metadataValue(1, "k") = 5;
    QCOMPARE(second->samples(), 3u);
    QCOMPARE(second->wavelengths(), 2u);
    QCOMPARE(second->metadataValue(1, "k").toInt(), 5);
    // Both handles point at one object, so a change through first is seen through second.
    QCOMPARE(second.data(), first.data());

    // The last handle saves the metadata.
    first.reset();
    // With one handle still alive, nothing has been saved: the metadata file has no content yet.
    QVERIFY(QFileInfo(dir.filePath("m.qvi")).size() == 0);
    second.reset();
    QVERIFY(QFileInfo(dir.filePath("m.qvi")).size() > 0);
}

void MatrixTest::removeFilesDeletesBothFiles()
{
    QTemporaryDir dir;
    Matrix matrix(dir.filePath("gone.qvi"), DataFile::ReadWrite);
    matrix->setWavelengths(1);
    Matrix other = matrix;
    // The files go at once and this handle becomes null, though another handle is still alive.
    matrix.removeFiles();
    QVERIFY(matrix.isNull());
    QVERIFY(!QFileInfo::exists(dir.filePath("gone.qvi")));
    QVERIFY(!QFileInfo::exists(dir.filePath("gone.qvd")));
    QCOMPARE(other->wavelengths(), 1u); // the other handle still works
}

void MatrixTest::headerDeepCopyIsIndependent()
{
    MatrixHeader header = MatrixHeader::create();
    header->header["title"] = "t";
    // columnIndex adds the key when it is missing, as the keys check below shows.
    header->metadata.columnIndex("PC1_score");

    MatrixHeader copy = header.deepCopy();
    // A new object, so changes to the copy cannot reach the original.
    QVERIFY(copy.data() != header.data());
    QCOMPARE(copy->header, header->header);
    QCOMPARE(copy->metadata.keys(), QStringList{"PC1_score"});

    copy->metadata.columnIndex("PC2_score");
    copy->header["title"] = "changed";
    QCOMPARE(header->metadata.keys(), QStringList{"PC1_score"});
    QCOMPARE(header->header.value("title").toString(), QStringLiteral("t"));
}

void MatrixTest::typesAreRegisteredByName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("id");

    QTest::newRow("Matrix") << QByteArray("Matrix") << qMetaTypeId<Matrix>();
    QTest::newRow("MatrixHeader") << QByteArray("MatrixHeader") << qMetaTypeId<MatrixHeader>();
    QTest::newRow("Ranges") << QByteArray("Ranges") << qMetaTypeId<Ranges>();
    QTest::newRow("MathModel2D") << QByteArray("MathModel2D") << qMetaTypeId<MathModel2D>();
}

void MatrixTest::typesAreRegisteredByName()
{
    QFETCH(QByteArray, name);
    QFETCH(int, id);
    // Registered when the library was loaded, under the names hosts connect by.
    QCOMPARE(QMetaType::type(name.constData()), id);
    // NeedsConstruction but not MovableType: Qt must run their constructors and must not move them
    // by raw memory copy.
    QVERIFY(QMetaType(id).flags().testFlag(QMetaType::NeedsConstruction));
    QVERIFY(!QMetaType(id).flags().testFlag(QMetaType::MovableType));
}

void MatrixTest::matrixCrossesThreadsInQueuedSignals()
{
    QTemporaryDir dir;
    Matrix sent(dir.filePath("q.qvi"), DataFile::ReadWrite);
    Matrix received;
    QObject receiver;
    // Queued, so the lambda runs from the receiver's event loop, which QTRY_VERIFY drives below
    // while it waits.
    connect(this, &MatrixTest::carry, &receiver, [&](Matrix m) { received = m; },
            Qt::QueuedConnection);

    // Emitted from another thread, so the argument has to cross threads inside the queued event.
    QThread *thread = QThread::create([&] { Q_EMIT carry(sent); });
    thread->start();
    thread->wait();
    delete thread;
    QTRY_VERIFY(received);
    // The received handle shares the sent dataset rather than holding a copy.
    QCOMPARE(received.data(), sent.data());
}

QTEST_GUILESS_MAIN(MatrixTest)
#include "matrixtest.moc"
