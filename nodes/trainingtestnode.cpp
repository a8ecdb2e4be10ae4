// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/trainingtestnode.h"

#include <utility>

void TrainingTestNode::computationStarted()
{
    CommonNode::computationStarted();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_training.reset();
    m_test.reset();
}

void TrainingTestNode::input(Matrix m)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_training = m;
    }
    startWhenReady();
}

void TrainingTestNode::inputTest(Matrix m)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_test = m;
    }
    startWhenReady();
}

void TrainingTestNode::startWhenReady()
{
    std::function<void()> run;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool needsTest = testNeeded();
        if (!m_training || (needsTest && !m_test))
            return;
        run = runFor(m_training, needsTest ? m_test : Matrix());
    }
    if (processEvents(true))
        startRun(std::move(run));
}
