// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrixheader.h"

MatrixHeader MatrixHeader::create()
{
    MatrixHeader header;
    // A default MatrixHeader is null, so reset gives the handle its own empty record.
    header.reset(new MatrixHeaderData);
    return header;
}

MatrixHeader MatrixHeader::deepCopy() const
{
    if (isNull())
        return MatrixHeader();
    MatrixHeader copy = create();
    // QMap copies share until written, so later edits to either header leave the other unchanged.
    copy->header = data()->header;
    copy->metadata.assign(data()->metadata);
    return copy;
}
