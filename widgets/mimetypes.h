// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

// Clipboard and drag-and-drop format names shared by the host's views.
namespace MimeTypes {

// The selected cell values only (no header row), tab- and line-separated, UTF-8.
inline QString tableData() { return QStringLiteral("application/x-table-data"); }
inline QString dndDataSource() { return QStringLiteral("application/x-dnd-datasource"); }
inline QString dndRows() { return QStringLiteral("application/x-dnd-rows"); }
inline QString dndInfo() { return QStringLiteral("application/x-dnd-info"); }
inline QString dndRecipe() { return QStringLiteral("application/x-dnd-recipe"); }

} // namespace MimeTypes
