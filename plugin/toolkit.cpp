// SPDX-License-Identifier: BSD-3-Clause
#include "plugin/toolkit.h"

Toolkit::Toolkit(QObject *parent)
    : QObject(parent)
{
}

Toolkit::~Toolkit() = default;

bool Toolkit::isAvailable()
{
    return m_available;
}

void Toolkit::setAvailable(bool available)
{
    if (available == m_available)
        return;
    m_available = available;
    Q_EMIT availableChanged(available);
}
