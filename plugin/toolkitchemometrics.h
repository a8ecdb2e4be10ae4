// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "plugin/toolkit.h"

#include <QtPlugin>

// The plug-in object: contributes "Calculate PCA" and "Predict PCA".
class ToolkitChemometrics : public Toolkit
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "quarvelon.toolkit")
    Q_INTERFACES(Toolkit)

public:
    ToolkitChemometrics();
    ~ToolkitChemometrics() override;

    QString versionString() override;
    int versionNumber() override;
    void registerNodes() override;
    int id() const override;
    QString name() const override;
    QList<libsgraph::FactoryInfo> factories() override;
};
