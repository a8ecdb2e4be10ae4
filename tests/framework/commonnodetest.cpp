// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrixcache.h"
#include "framework/commonnode.h"
#include "framework/computationaborted.h"
#include "framework/pendingwork.h"
#include "framework/runnable.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

class TestNode : public CommonNode
{
public:
    using CommonNode::finishRuns;
    using CommonNode::startRun;
    ~TestNode() override { finishRuns(); }
};

// Says when its computation is stopped (its deletion stops it first).
class StopReportingNode : public TestNode
{
public:
    explicit StopReportingNode(QSemaphore *stopped) : m_stopped(stopped) {}
    // Stopped here, while this class's stopComputation() is still the one
    // called.
    ~StopReportingNode() override { finishRuns(); }
    void stopComputation() override
    {
        TestNode::stopComputation();
        m_stopped->release();
    }

private:
    QSemaphore *m_stopped;
};

// Whether processEvents() ended the computation, and how.
QString outcome(CommonNode &node)
{
    const bool answer = node.processEvents(true);
    try {
        node.processEvents();
    } catch (ComputationAborted *aborted) {
        delete aborted;
        return answer ? "inconsistent" : "aborted";
    }
    return answer ? "goes on" : "inconsistent";
}

} // namespace

class CommonNodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void processEventsEndsStoppedComputations_data();
    void processEventsEndsStoppedComputations();
    void progressIsThrottled();
    void cacheNeedsContainerAndService();
    void descriptorMaps();
    void runnable();
    void runsNeverOverlapNorOutliveTheNode();
    void workEndsAfterItsOutputsAreDelivered();
};

void CommonNodeTest::processEventsEndsStoppedComputations_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("expected");

    QTest::newRow("fresh") << "" << "aborted";
    QTest::newRow("started") << "start" << "goes on";
    QTest::newRow("disabled while running") << "start disable" << "aborted";
    QTest::newRow("enabled again") << "start disable enable" << "goes on";
    QTest::newRow("stopped") << "start stop" << "aborted";
    QTest::newRow("finished") << "start finish" << "aborted";
}

void CommonNodeTest::processEventsEndsStoppedComputations()
{
    QFETCH(QString, steps);
    QFETCH(QString, expected);

    TestNode node;
    for (const QString &step : steps.split(' ', Qt::SkipEmptyParts)) {
        if (step == "start")
            node.computationStarted();
        else if (step == "disable")
            node.disable();
        else if (step == "enable")
            node.enable();
        else if (step == "stop")
            node.stopComputation();
        else if (step == "finish")
            node.setComputationProgress(1.0);
    }
    QCOMPARE(outcome(node), expected);
}

void CommonNodeTest::progressIsThrottled()
{
    TestNode node;
    QSignalSpy spy(&node, &libsgraph::Node::progressChanged);
    node.computationStarted(); // 0.0 passes and restarts the interval
    // 0.3 is dropped until the interval has passed, then it passes.
    QElapsedTimer between;
    QTRY_VERIFY_WITH_TIMEOUT((between.start(), node.setComputationProgress(0.3), spy.count() == 2), 10000);
    node.setComputationProgress(0.4); // within 50 ms of 0.3, unless the machine stalled here
    const bool within = between.elapsed() < 45;
    node.setComputationProgress(0.0); // never throttled
    node.setComputationProgress(0.0); // but the base drops a repeated 0.0
    node.setComputationProgress(1.0); // never throttled
    QStringList emitted;
    for (const QList<QVariant> &arguments : qAsConst(spy))
        emitted << QString::number(arguments.at(0).toDouble());
    const QStringList expected = within ? QStringList{"0", "0.3", "0", "1"} : QStringList{"0", "0.3", "0.4", "0", "1"};
    QCOMPARE(emitted, expected);
    QVERIFY(!node.isRunning());
}

void CommonNodeTest::cacheNeedsContainerAndService()
{
    TestNode node;
    auto failure = [&]() -> QString {
        try {
            node.cache();
        } catch (const std::exception &e) {
            return e.what();
        }
        return QString();
    };
    QCOMPARE(failure(), QStringLiteral("DIContainer not set."));
    DIContainer container;
    node.setDependencyInjector(&container);
    QCOMPARE(failure(), QStringLiteral("No interface 'class MatrixCache' was registered."));
    container.entry("class MatrixCache", true);
    QCOMPARE(failure(), QStringLiteral("No service."));
    MatrixCache cache(&container);
    container.bind<MatrixCache>(&cache);
    QCOMPARE(node.cache(), &cache);
}

void CommonNodeTest::descriptorMaps()
{
    const QVariantMap property = CommonNode::intProperty("components", "PCs in metadata", 5, 1, 100);
    QCOMPARE(property.keys(), (QStringList{"max", "min", "name", "title", "value"}));
    QCOMPARE(property.value("value").userType(), int(QMetaType::LongLong));
    QCOMPARE(property.value("max").toLongLong(), 100);

    const QVariantMap caption = CommonNode::caption("Input data");
    QCOMPARE(caption.keys(), (QStringList{"name", "title"}));
    QVERIFY(!caption.value("name").isNull()); // an empty string, not a null variant
    QCOMPARE(caption.value("name").toString(), QString(""));

    const QVariantMap port = CommonNode::portInfo("Input dataset", "A sentence.");
    QCOMPARE(port.value("description").toString(), QStringLiteral("A sentence."));
}

void CommonNodeTest::runnable()
{
    bool ran = false;
    Runnable runnable([&] { ran = true; }, false);
    QCOMPARE(runnable.qt_metacast("QRunnable"), static_cast<void *>(static_cast<QRunnable *>(&runnable)));
    QCOMPARE(runnable.qt_metacast("Runnable"), static_cast<void *>(&runnable));
    QSignalSpy finished(&runnable, &Runnable::finished);
    runnable.run();
    QVERIFY(ran);
    QCOMPARE(finished.count(), 1);

    Runnable empty(nullptr, false);
    QVERIFY_EXCEPTION_THROWN(empty.run(), std::bad_function_call);
}

void CommonNodeTest::runsNeverOverlapNorOutliveTheNode()
{
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> ranAfterDestruction{false};
    std::atomic<int> runs{0};

    QSemaphore started, stopped;
    auto *node = new StopReportingNode(&stopped);
    for (int i = 0; i < 3; ++i) {
        node->startRun([&] {
            started.release();
            if (destroyed)
                ranAfterDestruction = true;
            if (inside.fetch_add(1) > 0)
                overlapped = true;
            // Work that the deletion meets in the middle: it goes on until
            // the deletion has stopped the computation (a latch: a run that
            // slips in after the stop passes at once).
            stopped.acquire();
            stopped.release();
            inside.fetch_sub(1);
            ++runs;
        });
    }
    started.acquire(); // the first run is under way
    delete node;
    destroyed = true;
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(!overlapped);
    QVERIFY(!ranAfterDestruction);
    QVERIFY(runs >= 1);
}

// A host's run is over when no work is pending, which is later than when no
// thread is busy: the outputs a task emitted are still queued for the main
// thread then, and they may start the next node.
void CommonNodeTest::workEndsAfterItsOutputsAreDelivered()
{
    // What earlier tests left on its way is delivered first.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(PendingWork::count(), 0);
    TestNode node;
    int pendingWhenDelivered = -1;
    connect(&node, &CommonNode::info, this, [&] { pendingWhenDelivered = PendingWork::count(); });
    const int before = 0;
    node.startRun([&] { Q_EMIT node.info(QStringLiteral("done")); });
    QCOMPARE(PendingWork::count(), before + 1);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
    QCOMPARE(PendingWork::count(), before + 1); // the output is still on its way
    QCoreApplication::processEvents();
    QCOMPARE(pendingWhenDelivered, before + 1);
    QCOMPARE(PendingWork::count(), before);
}

QTEST_GUILESS_MAIN(CommonNodeTest)
#include "commonnodetest.moc"
