// SPDX-License-Identifier: BSD-3-Clause
#include "engine/nodecatalogue.h"

#include "engine/result.h"

#include "libsgraph/portgroup.h"

namespace Engine::NodeCatalogue {

namespace {

QString ports(const QStringList &signatures, const QVariantMap &infos, const char *kind)
{
    QString out;
    for (const QString &port : signatures) {
        const QString name = port.mid(1, port.indexOf('(') - 1);
        const QVariantMap about = infos.value(name).toMap();
        out += printed("    %s %-22s %s: %s\n", kind, qUtf8Printable(port.mid(1)),
                       qUtf8Printable(about.value("name").toString()),
                       qUtf8Printable(about.value("description").toString()));
    }
    return out;
}

} // namespace

QString describe(const libsgraph::FactoryInfo &info, libsgraph::Node *node)
{
    QString out = printed("%s  \"%s\"  %s\n", qUtf8Printable(info.typeName),
                          qUtf8Printable(info.title), qUtf8Printable(info.description));
    for (const libsgraph::PortGroup &group : node->portGroups()) {
        out += ports(group.inputs, group.inputInfo, "input ");
        out += ports(group.outputs, group.outputInfo, "output");
        for (const QVariantMap &property : group.properties) {
            if (property.value("name").toString().isEmpty())
                continue;
            QString range;
            if (property.contains("min"))
                range =
                    QStringLiteral(" (%1 to %2)")
                        .arg(property.value("min").toString(), property.value("max").toString());
            else if (property.contains("choices"))
                range = QStringLiteral(" (%1)").arg(
                    property.value("choices").toStringList().join(QStringLiteral(", ")));
            out +=
                printed("    parameter %s \"%s\" = %s%s\n",
                        qUtf8Printable(property.value("name").toString()),
                        qUtf8Printable(property.value("title").toString()),
                        qUtf8Printable(property.value("value").toString()), qUtf8Printable(range));
        }
    }
    return out;
}

} // namespace Engine::NodeCatalogue
