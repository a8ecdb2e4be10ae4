// SPDX-License-Identifier: BSD-3-Clause
#include "libsgraph/mathmodel2dcatcher.h"

MathModel2DCatcher::MathModel2DCatcher(libsgraph::Node *node)
    : QObject(node)
    , m_catcher(this, "(MathModel2D)", "1catchMathModel2D(MathModel2D)")
{
}

MathModel2DCatcher::~MathModel2DCatcher() = default;

void MathModel2DCatcher::wireOwnSignals(libsgraph::Node *node)
{
    m_catcher.wireOwnSignals(node);
}

void MathModel2DCatcher::add(libsgraph::NodeConnection *connection)
{
    MathModel2DCatcher *source = connection->source ? connection->source->modelCatcher() : nullptr;
    m_catcher.add(connection, source ? &source->m_catcher : nullptr);
}

void MathModel2DCatcher::remove(libsgraph::NodeConnection *connection)
{
    m_catcher.remove(connection);
}

void MathModel2DCatcher::catchMathModel2D(MathModel2D i)
{
    m_catcher.store(sender(), senderSignalIndex(), i);
}

void MathModel2DPrivateCatcher::catchMathModel2D(MathModel2D m)
{
    lastValue = m;
    Q_EMIT triggered();
}
