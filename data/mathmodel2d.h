// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QMetaType>
#include <QSharedPointer>
#include <QVariantMap>

// The payload of model ports. The toolkit passes it between nodes and never
// looks inside.
struct MathModel2DData
{
    QVariantMap values;
};

// Shared handle to a MathModel2DData; null by default, copies share.
class MathModel2D : public QSharedPointer<MathModel2DData>
{
public:
    MathModel2D() = default;
    static MathModel2D create()
    {
        MathModel2D model;
        model.reset(new MathModel2DData);
        return model;
    }
};

Q_DECLARE_METATYPE(MathModel2D)
