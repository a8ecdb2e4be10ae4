// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QObject>
#include <QRunnable>

#include <functional>
#include <mutex>

// Carries a task onto a thread of a QThreadPool.
//
// The task runs under the runnable's mutex, and the destructor takes that
// mutex, so destroying a runnable waits for a task that is still running.
// An exception escaping the task is not caught here: tasks catch their own.
class Runnable : public QObject, public QRunnable
{
    Q_OBJECT

public:
    Runnable(std::function<void()> task, bool autoDelete);
    ~Runnable() override;

    // Throws std::bad_function_call when there is no task.
    void run() override;

Q_SIGNALS:
    // Emitted on the pool thread once the task has returned.
    void finished();

private:
    std::function<void()> m_task;
    std::mutex m_mutex;
};
