// SPDX-License-Identifier: BSD-3-Clause
// Registers the dataset types with Qt's meta-type system when the library is
// loaded, so that they travel in QVariant and through queued connections
// (node outputs are emitted on worker threads).

#include "data/mathmodel2d.h"
#include "data/matrix.h"
#include "data/matrixheader.h"
#include "data/ranges.h"

namespace {

const int registeredTypes[] = {
    qRegisterMetaType<Matrix>("Matrix"),
    qRegisterMetaType<MatrixHeader>("MatrixHeader"),
    qRegisterMetaType<Ranges>("Ranges"),
    qRegisterMetaType<MathModel2D>("MathModel2D"),
};

} // namespace
