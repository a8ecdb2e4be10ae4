// SPDX-License-Identifier: BSD-3-Clause
#include "framework/runnable.h"

Runnable::Runnable(std::function<void()> task, bool autoDelete)
    : m_task(std::move(task))
{
    setAutoDelete(autoDelete);
}

Runnable::~Runnable()
{
    std::lock_guard<std::mutex> wait(m_mutex);
}

void Runnable::run()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_task)
            throw std::bad_function_call();
        m_task();
    }
    Q_EMIT finished();
}
