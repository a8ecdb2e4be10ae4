// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

// A run was cancelled: thrown by value out of compute() and start().
class AlgorithmOperationStopped : public std::runtime_error
{
public:
    explicit AlgorithmOperationStopped(const QString &message)
        : std::runtime_error(message.toUtf8().toStdString())
    {
    }
};

// The inputs of an operation do not fit. Thrown as a pointer to a new object;
// the catcher deletes it.
class AlgorithmOperationWrongParameters : public std::invalid_argument
{
public:
    explicit AlgorithmOperationWrongParameters(const QString &message)
        : std::invalid_argument(message.toUtf8().toStdString())
    {
    }
};

// Calls its function when it goes out of scope, however the scope is left.
class ScopeDestroyTrigger
{
public:
    explicit ScopeDestroyTrigger(std::function<void()> function) : m_function(std::move(function)) {}
    virtual ~ScopeDestroyTrigger()
    {
        if (m_function)
            m_function();
    }
    ScopeDestroyTrigger(const ScopeDestroyTrigger &) = delete;
    ScopeDestroyTrigger &operator=(const ScopeDestroyTrigger &) = delete;

private:
    std::function<void()> m_function;
};

// One long step of a node's computation: runs synchronously on the thread
// that calls start(), reports its progress as a fraction, and can be stopped
// from any other thread.
//
// Concrete operations implement compute(): check processEvents() first, throw
// a new AlgorithmOperationWrongParameters when the inputs do not fit, report
// the fraction done and call processEvents() after each unit of work, and end
// with setComputationProgress(1.0).
class AlgorithmOperation : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double progress READ progress WRITE setComputationProgress NOTIFY progressChanged)
    Q_PROPERTY(bool running READ isRunning NOTIFY started)

public:
    explicit AlgorithmOperation(QObject *parent = nullptr);
    ~AlgorithmOperation() override;

    virtual double progress() const;
    bool isRunning() const { return m_running.load(); }

Q_SIGNALS:
    void started();
    // Declared for hosts; the toolkit never emits it.
    void stopped();
    void progressChanged(double d);
    // Emitted when a run ends, normally or by an exception.
    void finished();

public Q_SLOTS:
    // Runs compute() to its end on the calling thread; its exceptions pass
    // through. A stop() before start() has no effect on the run.
    void start();
    // Makes the run end at its next processEvents(); returns at once.
    void stop();
    // Returns when no run is in progress.
    void wait();
    void stopAndWait();

protected Q_SLOTS:
    virtual void onStarted();
    virtual void onStopped();
    // Emits progressChanged unless p equals the stored progress.
    virtual void setComputationProgress(double p);
    // Throws AlgorithmOperationStopped when the run was stopped.
    virtual void processEvents();

protected:
    virtual void compute() = 0;

private:
    double m_progress = 0.0;
    std::atomic<bool> m_running{false};
    std::mutex m_mutex; // held for the whole of a run
};
