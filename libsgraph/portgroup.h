// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QStringList>
#include <QVariantMap>
#include <QList>

namespace libsgraph {

// One group of ports and properties as a host shows it to the user.
struct PortGroup
{
    QStringList inputs;       // input signatures, "1..."
    QVariantMap inputInfo;    // port name -> {"name", "description"}
    QStringList outputs;      // output signatures, "2..."
    QVariantMap outputInfo;   // port name -> {"name", "description"}
    QList<QVariantMap> properties; // {"name", "title"[, "value", "min", "max"]}; empty name: caption
};

} // namespace libsgraph
