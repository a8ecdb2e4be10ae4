// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/metadatatable.h"

#include <QMap>
#include <QMetaType>
#include <QSharedPointer>
#include <QVariant>

// The shape of a dataset without its numbers: a header map and a metadata
// table whose keys name the columns the dataset will have. Used to announce
// what a node will output before it has computed anything.
struct MatrixHeaderData
{
    QMap<QString, QVariant> header;
    MetadataTable metadata;
};

// Shared handle to a MatrixHeaderData; null by default, copies share.
class MatrixHeader : public QSharedPointer<MatrixHeaderData>
{
public:
    MatrixHeader() = default;

    // A new record with an empty header and an empty table.
    static MatrixHeader create();
    // A new record with copies of this one's header and table; null stays null.
    MatrixHeader deepCopy() const;
};

Q_DECLARE_METATYPE(MatrixHeader)
