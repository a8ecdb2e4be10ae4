// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "framework/dicontainer.h"

#include <QString>

// The host's user-interaction service, bound as "class IUserInteractor".
class IUserInteractor
{
public:
    virtual ~IUserInteractor() = default;

    // Asks the user a yes/no question and blocks until it is answered; true
    // means go on. Called on the thread that delivered a node's input.
    virtual bool question(const QString &message, const QString &title) = 0;
};

DI_INTERFACE(IUserInteractor)
