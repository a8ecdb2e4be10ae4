// SPDX-License-Identifier: BSD-3-Clause
#include "data/mathmodel2d.h"
#include "data/matrixheader.h"
#include "libsgraph/mathmodel2dcatcher.h"
#include "libsgraph/matrixcatcher.h"
#include "libsgraph/node.h"
#include "libsgraph/nodeconnection.h"

#include <QTemporaryDir>
#include <QtTest>

using libsgraph::Node;
using libsgraph::NodeConnection;

// Declares one Matrix output, one MathModel2D output and one MatrixHeader output. Only the first
// two have catchers, and the header signal checks that other types are not recorded.
class SourceNode : public Node
{
    Q_OBJECT

public:
    bool processEvents(bool) override { return true; }

Q_SIGNALS:
    // Connections name these in Qt's SIGNAL() text form, "2outputData(Matrix)", where the prefix 2
    // marks a signal and 1 marks a slot.
    void outputData(Matrix);
    void outputModel(MathModel2D);
    void guessedOutputDataHeader(MatrixHeader);
};

// The slots do nothing. The tests read what the sink's catchers recorded for each input, not
// anything the slots did.
class SinkNode : public Node
{
    Q_OBJECT

public:
    bool processEvents(bool) override { return true; }

public Q_SLOTS:
    void input(Matrix) {}
    void inputModel(MathModel2D) {}
    void inputHeader(MatrixHeader) {}
};

class MatrixCatcherTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void ownEmissionsAreRecordedAfterFirstStart();
    void connectionFromSilentOutputStoresEmptyValue();
    void newConnectionTakesSourcesLastValue();
    void laterEmissionsReachTheInput();
    void emissionsFromWorkerThreadsArriveQueued();
    void connectionsOfOtherTypesMakeNoHelper();
    void connectionsIntoOtherNodesAreIgnored();
    void removeClearsAndStopsUpdates();
    void destroyedTargetIsNeverReached();
    void modelPairWorksAlike();

private:
    // Each file name in the test's temporary directory gives a distinct Matrix, so the tests tell
    // emissions apart by comparing data() pointers.
    Matrix makeMatrix(const QString &name)
    {
        return Matrix(m_dir->filePath(name), DataFile::ReadWrite);
    }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void MatrixCatcherTest::init()
{
    // Each test gets a fresh temporary directory. Replacing the pointer destroys the previous
    // QTemporaryDir, which removes its files.
    m_dir = std::make_unique<QTemporaryDir>();
}

void MatrixCatcherTest::ownEmissionsAreRecordedAfterFirstStart()
{
    SourceNode node;
    const Matrix before = makeMatrix("before");
    // This emission comes before computationStarted(), so the node's own catcher records nothing.
    Q_EMIT node.outputData(before);
    QVERIFY(node.matrixCatcher()->values().isEmpty());

    node.computationStarted();
    node.computationStarted(); // wired once: one emission, one record
    const Matrix after = makeMatrix("after");
    // After start, only the Matrix-typed output is recorded, keyed by its SIGNAL() text. The
    // header emission leaves no entry.
    Q_EMIT node.outputData(after);
    Q_EMIT node.guessedOutputDataHeader(MatrixHeader::create());
    QCOMPARE(node.matrixCatcher()->values().keys(), QStringList{"2outputData(Matrix)"});
    QCOMPARE(node.matrixCatcher()->value("2outputData(Matrix)").data(), after.data());
    // Models go to a separate catcher, which stays empty after Matrix emissions.
    QVERIFY(node.modelCatcher()->values().isEmpty());
}

void MatrixCatcherTest::connectionFromSilentOutputStoresEmptyValue()
{
    SourceNode source;
    SinkNode sink;
    // The fields are the source node, its signal text, the target node and its slot text.
    NodeConnection edge{&source, "2outputData(Matrix)", &sink, "1input(Matrix)"};
    // The order of the two calls does not matter here. The target gets an entry for its input plus
    // one private helper; the source gets only an empty entry for its output.
    sink.addConnection(&edge);
    source.addConnection(&edge);

    QVERIFY(sink.matrixCatcher()->values().contains("1input(Matrix)"));
    QVERIFY(sink.matrixCatcher()->value("1input(Matrix)").isNull());
    // The source gained an empty entry for its output.
    QVERIFY(source.matrixCatcher()->values().contains("2outputData(Matrix)"));
    QVERIFY(source.matrixCatcher()->value("2outputData(Matrix)").isNull());
    // Only the target end of a connection creates a helper.
    QCOMPARE(sink.matrixCatcher()->privateCatcherCount(), 1);
    QCOMPARE(source.matrixCatcher()->privateCatcherCount(), 0);
}

void MatrixCatcherTest::newConnectionTakesSourcesLastValue()
{
    SourceNode source;
    SinkNode sink;
    source.computationStarted();
    const Matrix emitted = makeMatrix("m");
    Q_EMIT source.outputData(emitted);

    NodeConnection edge{&source, "2outputData(Matrix)", &sink, "1input(Matrix)"};
    sink.addConnection(&edge);
    // At the moment the connection is added, the sink's entry is seeded with the source's last
    // recorded output, which was emitted before the edge existed.
    QCOMPARE(sink.matrixCatcher()->value("1input(Matrix)").data(), emitted.data());
}

void MatrixCatcherTest::laterEmissionsReachTheInput()
{
    SourceNode source;
    SinkNode sink;
    NodeConnection edge{&source, "2outputData(Matrix)", &sink, "1input(Matrix)"};
    sink.addConnection(&edge);

    // Recorded for the input even though the source never started.
    const Matrix emitted = makeMatrix("m");
    Q_EMIT source.outputData(emitted);
    // The sink's helper hears the emission itself, so the input entry does not depend on the
    // source recording its own outputs.
    QCOMPARE(sink.matrixCatcher()->value("1input(Matrix)").data(), emitted.data());
}

void MatrixCatcherTest::emissionsFromWorkerThreadsArriveQueued()
{
    SourceNode source;
    SinkNode sink;
    source.computationStarted();
    NodeConnection edge{&source, "2outputData(Matrix)", &sink, "1input(Matrix)"};
    sink.addConnection(&edge);

    const Matrix emitted = makeMatrix("m");
    // The signal is emitted on another thread. Even after that thread has finished, neither
    // catcher is updated until the main event loop runs, which QTRY_COMPARE does while it polls.
    QThread *worker = QThread::create([&] { Q_EMIT source.outputData(emitted); });
    worker->start();
    worker->wait();
    delete worker;
    QVERIFY(sink.matrixCatcher()->value("1input(Matrix)").isNull()); // not before the event loop
    QTRY_COMPARE(sink.matrixCatcher()->value("1input(Matrix)").data(), emitted.data());
    QTRY_COMPARE(source.matrixCatcher()->value("2outputData(Matrix)").data(), emitted.data());
}

void MatrixCatcherTest::connectionsOfOtherTypesMakeNoHelper()
{
    SourceNode source;
    SinkNode sink;
    // Both ends are MatrixHeader, which neither catcher handles, so adding this connection creates
    // no helper and no entry.
    NodeConnection edge{&source, "2guessedOutputDataHeader(MatrixHeader)", &sink,
                        "1inputHeader(MatrixHeader)"};
    sink.addConnection(&edge);
    QCOMPARE(sink.matrixCatcher()->privateCatcherCount(), 0);
    QVERIFY(sink.matrixCatcher()->values().isEmpty());

    // Removal has no type test: the slot gets an empty Matrix entry.
    sink.removeConnection(&edge);
    QVERIFY(sink.matrixCatcher()->values().contains("1inputHeader(MatrixHeader)"));
}

void MatrixCatcherTest::connectionsIntoOtherNodesAreIgnored()
{
    SourceNode source;
    SinkNode sink, other;
    // The edge ends at other, not at sink, so sink's add and remove of it leave sink's catcher
    // with no entries and no helpers.
    NodeConnection edge{&source, "2outputData(Matrix)", &other, "1input(Matrix)"};
    sink.addConnection(&edge);
    sink.removeConnection(&edge);
    QVERIFY(sink.matrixCatcher()->values().isEmpty());
    QCOMPARE(sink.matrixCatcher()->privateCatcherCount(), 0);
}

void MatrixCatcherTest::removeClearsAndStopsUpdates()
{
    SourceNode source;
    SinkNode sink;
    NodeConnection edge{&source, "2outputData(Matrix)", &sink, "1input(Matrix)"};
    sink.addConnection(&edge);
    Q_EMIT source.outputData(makeMatrix("first"));
    // Before removal, each emission reaches the sink's entry through the helper.
    QVERIFY(!sink.matrixCatcher()->value("1input(Matrix)").isNull());

    // Removal resets the entry to a null Matrix and drops the helper from the count.
    sink.removeConnection(&edge);
    QVERIFY(sink.matrixCatcher()->value("1input(Matrix)").isNull());
    QCOMPARE(sink.matrixCatcher()->privateCatcherCount(), 0);
    // Pending deferred deletions run before the second emission. The null check afterwards shows
    // that nothing removed still writes into the entry.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Q_EMIT source.outputData(makeMatrix("second"));
    QVERIFY(sink.matrixCatcher()->value("1input(Matrix)").isNull());
}

void MatrixCatcherTest::destroyedTargetIsNeverReached()
{
    SourceNode source;
    auto *sink = new SinkNode;
    NodeConnection edge{&source, "2outputData(Matrix)", sink, "1input(Matrix)"};
    NodeConnection again{&source, "2outputData(Matrix)", sink, "1input(Matrix)"};
    sink->addConnection(&edge);
    // Both connections have identical endpoints but are two distinct objects, and each one is
    // added.
    sink->addConnection(&again); // replaces the first helper's entry
    delete sink; // without removing its connections

    // Would write into the destroyed catcher if a helper were still listening.
    Q_EMIT source.outputData(makeMatrix("m"));
    // Queued deliveries are processed here, so any write into the deleted sink's catcher would
    // happen within this test.
    QCoreApplication::processEvents();
}

void MatrixCatcherTest::modelPairWorksAlike()
{
    SourceNode source;
    SinkNode sink;
    source.computationStarted();
    // Models follow the same rules as matrices: own emissions after start are recorded in the
    // model catcher, and the matrix catcher stays empty.
    const MathModel2D model = MathModel2D::create();
    Q_EMIT source.outputModel(model);
    QCOMPARE(source.modelCatcher()->value("2outputModel(MathModel2D)").data(), model.data());
    QVERIFY(source.matrixCatcher()->values().isEmpty());

    NodeConnection edge{&source, "2outputModel(MathModel2D)", &sink, "1inputModel(MathModel2D)"};
    sink.addConnection(&edge);
    QCOMPARE(sink.modelCatcher()->value("1inputModel(MathModel2D)").data(), model.data());
    // A model-typed connection creates no helper in the matrix catcher.
    QCOMPARE(sink.matrixCatcher()->privateCatcherCount(), 0);

    const MathModel2D next = MathModel2D::create();
    Q_EMIT source.outputModel(next);
    QCOMPARE(sink.modelCatcher()->value("1inputModel(MathModel2D)").data(), next.data());
    sink.removeConnection(&edge);
    // Removing the model connection resets its entry to a null model.
    QVERIFY(sink.modelCatcher()->value("1inputModel(MathModel2D)").isNull());
}

QTEST_GUILESS_MAIN(MatrixCatcherTest)
#include "matrixcatchertest.moc"
