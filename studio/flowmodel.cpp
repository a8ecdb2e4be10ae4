// SPDX-License-Identifier: BSD-3-Clause
#include "flowmodel.h"

#include "graphdocument.h"

#include "libsgraph/node.h"

namespace {

// "1input(Matrix)" -> "Matrix"
QString typeOf(const QString &signature)
{
    // The signature is assumed to end in ")": for "1input(Matrix)" the "(" is at 6 and mid(7, 14 -
    // 6 - 2) gives "Matrix". Without a "(" the index is -1 and the whole signature less its last
    // character comes back.
    const int open = signature.indexOf(QLatin1Char('('));
    return signature.mid(open + 1, signature.size() - open - 2);
}

} // namespace

FlowModel::FlowModel(GraphDocument *document, const QString &type)
    : m_document(document)
    , m_type(type)
    , m_title(document->titleOf(type))
{
    // The order of these names fixes the port indices that portName, portCaption and dataType all
    // look up.
    m_inputs = document->ports(type, false);
    m_outputs = document->ports(type, true);
    // A port's side tells whether it is an input or an output: "Loadings",
    // not "Loadings output".
    auto shortened = [](QString caption, const QString &side) {
        // Case does not matter: "Loadings Output" with side "output" loses its last 7 characters.
        // A caption that is only " output" is kept, since it is not longer than the side plus its
        // space.
        if (caption.endsWith(QLatin1Char(' ') + side, Qt::CaseInsensitive) && caption.size() > side.size() + 1)
            caption.chop(side.size() + 1);
        return caption;
    };
    for (const QString &port : qAsConst(m_inputs))
        m_inputCaptions << shortened(document->captionOf(type, port, false), QStringLiteral("input"));
    for (const QString &port : qAsConst(m_outputs))
        m_outputCaptions << shortened(document->captionOf(type, port, true), QStringLiteral("output"));
    // A source has one output typed "Matrix", matching its one port "outputData". For a type
    // without a prototype both type lists stay empty, so dataType names every port with an empty
    // string.
    if (type == GraphDocument::SourceType) {
        m_outputTypes << QStringLiteral("Matrix");
    } else if (libsgraph::Node *prototype = document->prototype(type)) {
        for (const QString &signature : prototype->inputs())
            m_inputTypes << typeOf(signature);
        for (const QString &signature : prototype->outputs())
            m_outputTypes << typeOf(signature);
    }
}

QString FlowModel::portName(QtNodes::PortType type, QtNodes::PortIndex index) const
{
    return (type == QtNodes::PortType::In ? m_inputs : m_outputs).value(int(index));
}

QString FlowModel::caption() const
{
    // With node name "limits", title "PCA Limits" and status "done" this gives "limits — PCA
    // Limits · done". A name that is empty or equals the title shows the title alone.
    const QString named =
        m_nodeName.isEmpty() || m_nodeName == m_title ? m_title : QStringLiteral("%1 \u2014 %2").arg(m_nodeName, m_title);
    return m_status.isEmpty() ? named : QStringLiteral("%1 \u00b7 %2").arg(named, m_status);
}

QString FlowModel::portCaption(QtNodes::PortType type, QtNodes::PortIndex index) const
{
    return (type == QtNodes::PortType::In ? m_inputCaptions : m_outputCaptions).value(int(index));
}

unsigned int FlowModel::nPorts(QtNodes::PortType type) const
{
    if (type == QtNodes::PortType::In)
        return unsigned(m_inputs.size());
    if (type == QtNodes::PortType::Out)
        return unsigned(m_outputs.size());
    // Any port type other than In and Out has no ports.
    return 0;
}

std::shared_ptr<QtNodes::NodeDataType> FlowModel::dataType(QtNodes::PortType type, QtNodes::PortIndex index) const
{
    // Ports connect by the type of data they carry, as the node's signals
    // and slots do.
    const QString name = (type == QtNodes::PortType::In ? m_inputTypes : m_outputTypes).value(int(index));
    // The type string serves as both id and name, so an output connects to an input only where
    // their names match.
    return std::make_shared<QtNodes::NodeDataType>(name, name);
}

std::unique_ptr<QtNodes::NodeDataModel> FlowModel::clone() const
{
    // Only the document and type carry over; the node name, status and message of this model start
    // empty again.
    return std::make_unique<FlowModel>(m_document, m_type);
}

void FlowModel::setMessage(QtNodes::NodeValidationState state, const QString &message)
{
    m_state = state;
    m_message = message;
}
