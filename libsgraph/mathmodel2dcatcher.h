// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/mathmodel2d.h"
#include "libsgraph/portcatcher.h"

class MathModel2DPrivateCatcher;

// Keeps, for its node (its parent), the last MathModel2D seen on each MathModel2D port:
// what the node emitted on its own outputs (after its first run started) and
// what arrived on each connected input, keyed by port signature.
class MathModel2DCatcher : public QObject
{
    Q_OBJECT

public:
    explicit MathModel2DCatcher(libsgraph::Node *node);
    ~MathModel2DCatcher() override;

    // Connects every signal of node that carries a MathModel2D to catchMatrix.
    void wireOwnSignals(libsgraph::Node *node);
    // Act only on connections into this catcher's node.
    void add(libsgraph::NodeConnection *connection);
    void remove(libsgraph::NodeConnection *connection);

    QMap<QString, MathModel2D> values() const { return m_catcher.values(); }
    MathModel2D value(const QString &port) const { return m_catcher.values().value(port); }
    int privateCatcherCount() const { return m_catcher.privateCatcherCount(); }

public Q_SLOTS:
    void catchMathModel2D(MathModel2D i);

private:
    PortCatcher<MathModel2D, MathModel2DPrivateCatcher> m_catcher;
};

// Receives one incoming connection's values and passes them to its catcher.
class MathModel2DPrivateCatcher : public QObject
{
    Q_OBJECT

public:
    MathModel2DPrivateCatcher() = default;

    QString slotName;
    MathModel2D lastValue;

Q_SIGNALS:
    void triggered();

public Q_SLOTS:
    void catchMathModel2D(MathModel2D m);
};
