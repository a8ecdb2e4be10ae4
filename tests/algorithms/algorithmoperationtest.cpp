// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/algorithmoperation.h"

#include <QtTest>

#include <atomic>
#include <functional>

namespace {

// Runs units of work; each unit calls the hook, then reports and checks.
class CountingOperation : public AlgorithmOperation
{
public:
    int units = 3;
    std::function<void(int)> hook;
    std::atomic<int> done{0};

    using AlgorithmOperation::processEvents;
    using AlgorithmOperation::setComputationProgress;

protected:
    void compute() override
    {
        processEvents();
        for (int unit = 0; unit < units; ++unit) {
            if (hook)
                hook(unit);
            ++done;
            setComputationProgress(double(unit + 1) / units);
            processEvents();
        }
        setComputationProgress(1.0);
    }
};

} // namespace

class AlgorithmOperationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void metaObject();
    void stopBeforeStartDoesNotPreventTheRun();
    void stopDuringRunEndsIt();
    void stopFromAnotherThread();
    void waitJoinsARun();
    void progressEmitsOnChangeOnly();
    void processEventsOutsideARunThrows();
    void wrongParametersAreThrownAsPointers();
    void scopeDestroyTrigger();
};

void AlgorithmOperationTest::metaObject()
{
    const QMetaObject &meta = AlgorithmOperation::staticMetaObject;
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods << QString::fromLatin1(meta.method(i).methodSignature());
    QCOMPARE(methods, (QStringList{"started()", "stopped()", "progressChanged(double)", "finished()",
                                   "start()", "stop()", "wait()", "stopAndWait()", "onStarted()",
                                   "onStopped()", "setComputationProgress(double)", "processEvents()"}));
    QCOMPARE(meta.method(meta.indexOfMethod("onStarted()")).access(), QMetaMethod::Protected);
    const QMetaProperty progress = meta.property(meta.indexOfProperty("progress"));
    QVERIFY(progress.isWritable());
    QCOMPARE(progress.notifySignal().name(), QByteArray("progressChanged"));
    const QMetaProperty running = meta.property(meta.indexOfProperty("running"));
    QVERIFY(!running.isWritable());
    QCOMPARE(running.notifySignal().name(), QByteArray("started"));
}

void AlgorithmOperationTest::stopBeforeStartDoesNotPreventTheRun()
{
    CountingOperation operation;
    QSignalSpy finished(&operation, &AlgorithmOperation::finished);
    operation.stop();
    operation.start();
    QCOMPARE(operation.done.load(), 3);
    QCOMPARE(operation.progress(), 1.0);
    QCOMPARE(finished.count(), 1);
    QVERIFY(!operation.isRunning());
}

void AlgorithmOperationTest::stopDuringRunEndsIt()
{
    CountingOperation operation;
    operation.hook = [&](int unit) {
        if (unit == 1)
            operation.stop();
    };
    QSignalSpy finished(&operation, &AlgorithmOperation::finished);
    QSignalSpy progress(&operation, &AlgorithmOperation::progressChanged);
    QVERIFY_EXCEPTION_THROWN(operation.start(), AlgorithmOperationStopped);
    QCOMPARE(operation.done.load(), 2); // the unit under way is finished
    QVERIFY(!operation.isRunning());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(progress.count(), 2); // 1/3 and 2/3; 0.0 was the stored value already
    operation.hook = nullptr;
    try {
        operation.start();
    } catch (...) {
        QFAIL("a stopped operation can run again");
    }
}

void AlgorithmOperationTest::stopFromAnotherThread()
{
    CountingOperation operation;
    operation.units = 1000000;
    QSemaphore inside;
    operation.hook = [&](int unit) {
        if (unit == 10)
            inside.release();
    };
    QString thrown;
    QThread *worker = QThread::create([&] {
        try {
            operation.start();
        } catch (const AlgorithmOperationStopped &e) {
            thrown = QStringLiteral("stopped '%1'").arg(e.what());
        }
    });
    worker->start();
    inside.acquire();
    operation.stopAndWait();
    QVERIFY(!operation.isRunning());
    worker->wait();
    delete worker;
    QCOMPARE(thrown, QStringLiteral("stopped ''"));
    QVERIFY(operation.done.load() < 1000000);
}

void AlgorithmOperationTest::waitJoinsARun()
{
    CountingOperation operation;
    operation.wait(); // idle: returns at once
    QSemaphore inside;
    std::atomic<bool> computeEnded{false};
    operation.hook = [&](int unit) {
        if (unit == 0)
            inside.release();
        QThread::msleep(20);
        if (unit == 2)
            computeEnded = true;
    };
    QThread *worker = QThread::create([&] { operation.start(); });
    worker->start();
    inside.acquire();
    operation.wait();
    QVERIFY(computeEnded.load());
    worker->wait();
    delete worker;
}

void AlgorithmOperationTest::progressEmitsOnChangeOnly()
{
    CountingOperation operation;
    QSignalSpy spy(&operation, &AlgorithmOperation::progressChanged);
    operation.setComputationProgress(0.0);
    QCOMPARE(spy.count(), 0);
    operation.setComputationProgress(0.5);
    operation.setComputationProgress(0.5);
    QCOMPARE(spy.count(), 1);
    operation.setComputationProgress(qQNaN());
    operation.setComputationProgress(qQNaN());
    QCOMPARE(spy.count(), 3); // NaN never equals anything
    QVERIFY(operation.setProperty("progress", 0.25));
    QCOMPARE(operation.property("progress").toDouble(), 0.25);
}

void AlgorithmOperationTest::processEventsOutsideARunThrows()
{
    CountingOperation operation;
    QVERIFY_EXCEPTION_THROWN(operation.processEvents(), AlgorithmOperationStopped);
}

void AlgorithmOperationTest::wrongParametersAreThrownAsPointers()
{
    class Refusing : public AlgorithmOperation
    {
    protected:
        void compute() override
        {
            processEvents();
            throw new AlgorithmOperationWrongParameters(QString::fromUtf8("Größen passen nicht."));
        }
    } operation;
    QSignalSpy finished(&operation, &AlgorithmOperation::finished);
    try {
        operation.start();
        QFAIL("no exception");
    } catch (AlgorithmOperationWrongParameters *e) {
        QCOMPARE(QString::fromUtf8(e->what()), QString::fromUtf8("Größen passen nicht."));
        delete e;
    }
    QCOMPARE(finished.count(), 1);
    QVERIFY(!operation.isRunning());
}

void AlgorithmOperationTest::scopeDestroyTrigger()
{
    int calls = 0;
    {
        ScopeDestroyTrigger trigger([&] { ++calls; });
        QCOMPARE(calls, 0);
    }
    QCOMPARE(calls, 1);
    try {
        ScopeDestroyTrigger trigger([&] { ++calls; });
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error &) {
    }
    QCOMPARE(calls, 2);
}

QTEST_GUILESS_MAIN(AlgorithmOperationTest)
#include "algorithmoperationtest.moc"
