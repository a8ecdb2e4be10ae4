// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "framework/dicontainer.h"

#include <QString>

class MetadataTable;

// How the toolkit names a spectrum to the user, the same on the terminal, in
// summaries, beside points and in node messages: by the value of one metadata
// column, the dataset's identifier, or else by its row ("spectrum 12").
namespace SpectrumNames {

// The column that identifies the spectra: `preferred` when it is given and
// the table has it; else a text column (not every value a number) whose
// values are all present and different, those called "sample", "name" or "id"
// (in that order, any case) first, then the first such from the left; else
// -1. Columns the toolkit adds (scores, T2, Q, flag, ...) never count.
int column(const MetadataTable &table, const QString &preferred = QString());

// Row's name: the value in column, or "spectrum N" (N from 1) when there is
// no column or no value.
QString of(const Matrix &dataset, quint64 row, int column);

// "spectrum 7 (s7)", or "spectrum 7": how messages point at a row.
QString described(const Matrix &dataset, quint64 row, int column);

// Whether a metadata column is one the toolkit adds to results.
bool isComputedColumn(const QString &name);

} // namespace SpectrumNames

// The identifier column a host chose for a run (chemtk's --id), bound in the
// service container; nodes name spectra by it in their messages.
struct SpectrumIds
{
    QString column;

    // The container's choice, or an empty text (the rule above decides).
    static QString of(DIContainer *container);
};

DI_INTERFACE(SpectrumIds)
