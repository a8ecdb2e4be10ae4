// SPDX-License-Identifier: BSD-3-Clause
#include "libsgraph/matrixcatcher.h"

MatrixCatcher::MatrixCatcher(libsgraph::Node *node)
    : QObject(node)
    , m_catcher(this, "(Matrix)", "1catchMatrix(Matrix)")
{
}

MatrixCatcher::~MatrixCatcher() = default;

void MatrixCatcher::wireOwnSignals(libsgraph::Node *node)
{
    m_catcher.wireOwnSignals(node);
}

void MatrixCatcher::add(libsgraph::NodeConnection *connection)
{
    MatrixCatcher *source = connection->source ? connection->source->matrixCatcher() : nullptr;
    m_catcher.add(connection, source ? &source->m_catcher : nullptr);
}

void MatrixCatcher::remove(libsgraph::NodeConnection *connection)
{
    m_catcher.remove(connection);
}

void MatrixCatcher::catchMatrix(Matrix i)
{
    m_catcher.store(sender(), senderSignalIndex(), i);
}

void MatrixPrivateCatcher::catchMatrix(Matrix m)
{
    lastValue = m;
    Q_EMIT triggered();
}
