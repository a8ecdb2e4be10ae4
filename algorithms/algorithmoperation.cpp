// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/algorithmoperation.h"

#include <optional>

AlgorithmOperation::AlgorithmOperation(QObject *parent)
    : QObject(parent)
{
    // Direct: the progress is reset on the thread that runs the operation, not
    // later on the object's own thread, where it could arrive after the run.
    connect(this, &AlgorithmOperation::started, this, &AlgorithmOperation::onStarted,
            Qt::DirectConnection);
    connect(this, &AlgorithmOperation::stopped, this, &AlgorithmOperation::onStopped,
            Qt::DirectConnection);
}

AlgorithmOperation::~AlgorithmOperation() = default;

double AlgorithmOperation::progress() const
{
    return m_progress;
}

void AlgorithmOperation::start()
{
    m_running.exchange(true);
    Q_EMIT started();
    // Declared before the lock, so that it fires after the mutex is free.
    std::optional<ScopeDestroyTrigger> trigger;
    std::unique_lock<std::mutex> lock(m_mutex);
    trigger.emplace([this] {
        m_running.exchange(false);
        Q_EMIT finished();
    });
    compute();
}

void AlgorithmOperation::stop()
{
    m_running.exchange(false);
}

void AlgorithmOperation::wait()
{
    std::lock_guard<std::mutex> join(m_mutex);
}

void AlgorithmOperation::stopAndWait()
{
    stop();
    wait();
}

void AlgorithmOperation::onStarted()
{
    setComputationProgress(0.0);
}

void AlgorithmOperation::onStopped()
{
    setComputationProgress(0.0);
}

void AlgorithmOperation::setComputationProgress(double p)
{
    const double old = m_progress;
    m_progress = p;
    if (!(old == p))
        Q_EMIT progressChanged(p);
}

void AlgorithmOperation::processEvents()
{
    if (!m_running.load())
        throw AlgorithmOperationStopped(QString());
}
