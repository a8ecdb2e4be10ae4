// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/abstractnodefactory.h"
#include "libsgraph/factoryinfo.h"

#include <QList>
#include <QObject>
#include <QString>

// What a host sees of a toolkit plug-in, under the interface identifier
// "quarvelon.toolkit": its identity, and the node types it contributes.
class Toolkit : public QObject
{
    Q_OBJECT

public:
    explicit Toolkit(QObject *parent = nullptr);
    ~Toolkit() override;

    virtual QString versionString() = 0;
    virtual int versionNumber() = 0;
    // Empties the node registry and enters this toolkit's node types. A host
    // calls it before factories().
    virtual void registerNodes() = 0;
    virtual int id() const = 0;
    virtual QString name() const = 0;
    // A flag for the host; the library only keeps it and signals its changes.
    virtual bool isAvailable();
    virtual void setAvailable(bool available);
    // Copies of the registry's records, in registration order.
    virtual QList<libsgraph::FactoryInfo> factories() = 0;

Q_SIGNALS:
    void availableChanged(bool available);

private:
    bool m_available = false;
};

Q_DECLARE_INTERFACE(Toolkit, "quarvelon.toolkit")
