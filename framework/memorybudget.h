// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "framework/dicontainer.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// How much memory a computation may hold at once. A host binds one for a
// run (chemtk's --memory); otherwise the setting "Calculation/memory"
// ("8G", "512M"; empty: half of the physical memory) says.
struct MemoryBudget
{
    quint64 bytes = 0;

    // "2G", "512M", "1.5G", "100000K" or a plain number of bytes.
    static std::optional<quint64> parse(const QString &text);
    // Half of the physical memory (1 GiB when it cannot be read).
    static quint64 standard();
    // The budget of container: its bound MemoryBudget, else the setting, else
    // standard(). A container without either gives standard().
    static quint64 of(DIContainer *container);
    // "1.5 GB"
    static QString text(quint64 bytes);
    // About what a metadata table of rows rows and columns cells each holds
    // in memory (numbers and short names; longer texts add their length).
    static quint64 tableBytes(quint64 rows, quint64 columns);
};

DI_INTERFACE(MemoryBudget)
