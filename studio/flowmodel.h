// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <nodes/NodeData>
#include <nodes/NodeDataModel>

#include <QStringList>

class GraphDocument;

// A node on the canvas: one node of the document (a plug-in node or a
// spectra source), shown with its ports. The canvas draws and wires; the
// document owns the node, its parameters and its connections, so the data
// of QtNodes itself never flows.
class FlowModel : public QtNodes::NodeDataModel
{
    Q_OBJECT

public:
    FlowModel(GraphDocument *document, const QString &type);

    // The node's name and what it is: "limits — PCA Limits".
    QString caption() const override;
    QString name() const override { return m_type; }
    bool portCaptionVisible(QtNodes::PortType, QtNodes::PortIndex) const override { return true; }
    QString portCaption(QtNodes::PortType type, QtNodes::PortIndex index) const override;
    unsigned int nPorts(QtNodes::PortType type) const override;
    std::shared_ptr<QtNodes::NodeDataType> dataType(QtNodes::PortType type, QtNodes::PortIndex index) const override;
    std::unique_ptr<QtNodes::NodeDataModel> clone() const override;
    void setInData(std::shared_ptr<QtNodes::NodeData>, QtNodes::PortIndex) override {}
    std::shared_ptr<QtNodes::NodeData> outData(QtNodes::PortIndex) override { return nullptr; }
    QWidget *embeddedWidget() override { return nullptr; }
    QtNodes::NodeValidationState validationState() const override { return m_state; }
    QString validationMessage() const override { return m_message; }

    QString type() const { return m_type; }
    // The document's name of the node this shows (empty until placed).
    QString nodeName() const { return m_nodeName; }
    void setNodeName(const QString &name) { m_nodeName = name; }
    QString portName(QtNodes::PortType type, QtNodes::PortIndex index) const;
    // A message on the node: an error, an info or nothing.
    void setMessage(QtNodes::NodeValidationState state, const QString &message);
    // Where the node's work stands ("running 40 %", "done", "from the
    // cache", "failed"), shown after its caption; empty before a run.
    void setStatus(const QString &status) { m_status = status; }
    QString status() const { return m_status; }

private:
    GraphDocument *m_document;
    QString m_type;
    QString m_title;
    QString m_nodeName;
    QStringList m_inputs, m_outputs, m_inputTypes, m_outputTypes;
    QStringList m_inputCaptions, m_outputCaptions; // as the node describes its ports
    QtNodes::NodeValidationState m_state = QtNodes::NodeValidationState::Valid;
    QString m_message;
    QString m_status;
};
