// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "libsgraph/portcatcher.h"

class MatrixPrivateCatcher;

// Keeps, for its node (its parent), the last Matrix seen on each Matrix port:
// what the node emitted on its own outputs (after its first run started) and
// what arrived on each connected input, keyed by port signature.
class MatrixCatcher : public QObject
{
    Q_OBJECT

public:
    explicit MatrixCatcher(libsgraph::Node *node);
    ~MatrixCatcher() override;

    // Connects every signal of node that carries a Matrix to catchMatrix.
    void wireOwnSignals(libsgraph::Node *node);
    // Act only on connections into this catcher's node.
    void add(libsgraph::NodeConnection *connection);
    void remove(libsgraph::NodeConnection *connection);

    QMap<QString, Matrix> values() const { return m_catcher.values(); }
    Matrix value(const QString &port) const { return m_catcher.values().value(port); }
    int privateCatcherCount() const { return m_catcher.privateCatcherCount(); }

public Q_SLOTS:
    void catchMatrix(Matrix i);

private:
    PortCatcher<Matrix, MatrixPrivateCatcher> m_catcher;
};

// Receives one incoming connection's values and passes them to its catcher.
class MatrixPrivateCatcher : public QObject
{
    Q_OBJECT

public:
    MatrixPrivateCatcher() = default;

    QString slotName;
    Matrix lastValue;

Q_SIGNALS:
    void triggered();

public Q_SLOTS:
    void catchMatrix(Matrix m);
};
