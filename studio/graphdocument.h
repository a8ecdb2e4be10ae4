// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/plans.h"
#include "engine/session.h"

#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QPointF>
#include <QSizeF>
#include <QStringList>
#include <QVector>

#include <memory>

// The graph a window edits: its nodes (made by the plug-in's factories, and
// spectra sources), their parameters and connections, the files it writes
// and where the nodes stand, kept in a Session that runs it. It reads and
// writes itself as a recipe, the document of chemtk run.
class GraphDocument : public QObject
{
    Q_OBJECT

public:
    // The type of a spectra source: a file, with spectra left out.
    static const QString SourceType;

    struct Entry
    {
        QString name;
        QString type;
        libsgraph::Node *node = nullptr;
        QJsonObject config;           // the parameters set, as the recipe has them
        QString file;                 // a source's file (absolute)
        QVector<quint64> leaveOut;    // a source's spectra left out, from 1
        QJsonObject reading;          // a source's "where", "transpose", "missing", "meta" and "id"
        QPointF position;
        QMap<QString, OutputCatcher *> outputs; // port -> what the last run published
    };
    struct Edge
    {
        QString source, output, sink, input;
        bool operator==(const Edge &other) const
        {
            return source == other.source && output == other.output && sink == other.sink && input == other.input;
        }
    };

    GraphDocument(const CommonOptions &options, IUserInteractor *interactor, QObject *parent = nullptr);
    ~GraphDocument() override;

    Session &session() { return *m_session; }
    const QList<libsgraph::FactoryInfo> &factories() const { return m_session->factories(); }
    // A node of the type that belongs to no graph: what a type's ports and
    // parameters are. Null for an unknown type.
    libsgraph::Node *prototype(const QString &type);
    // The port names of a type (without signatures), inputs or outputs.
    QStringList ports(const QString &type, bool outputs);
    QString titleOf(const QString &type) const;
    // What a port is called for a person ("Loadings", "Training spectra"), as
    // the node describes it; the port's name when it says nothing.
    QString captionOf(const QString &type, const QString &port, bool output);

    const QMap<QString, Entry> &entries() const { return m_entries; }
    const QVector<Edge> &edges() const { return m_edges; }
    const QMap<QString, QString> &outputFiles() const { return m_outputFiles; }

    // Adds a node; its name is name when free, else name with a number.
    // Throws std::runtime_error for an unknown type.
    QString addNode(const QString &type, const QString &name = QString());
    void removeNode(const QString &name);
    // What an output port gives ("spectra", "a PCA model", ...), or empty
    // for a port that may give anything (a source's file); and what an input
    // port takes (empty: anything).
    static QString gives(const QString &type, const QString &port);
    static QStringList takes(const QString &type, const QString &port);
    // An edge as the nodes allow it and whose data go together: an empty
    // text, or why not.
    QString connectPorts(const Edge &edge);
    void disconnectPorts(const Edge &edge);
    // A parameter checked against what the node declares (the recipe's
    // rules); an empty text, or why it is refused.
    QString setParameter(const QString &name, const QString &key, const QJsonValue &value);
    // A source's file and the spectra left out of it. The file is one the
    // user chose (in a dialog, or by dropping it): it may lie anywhere.
    void setSource(const QString &name, const QString &file, const QVector<quint64> &leaveOut = {});
    // How a source reads its file, as a recipe's input says it ("where",
    // "transpose", "missing", "meta", "id"; an undefined value takes the
    // key away): an empty text, or why it is refused.
    QString setSourceOption(const QString &name, const QString &key, const QJsonValue &value);
    void setPosition(const QString &name, const QPointF &position);
    // "name.port" -> file (empty: none), a file the user chose: it may lie
    // anywhere.
    void setOutputFile(const QString &port, const QString &file);
    // Whether a recipe's files may lie outside its folder (chemtk run's
    // --allow-outside); by default only files the user chose may.
    void setAllowOutside(bool allow) { m_allowOutside = allow; }
    void clear();
    // The nodes in layers from left to right: sources first, each node one
    // layer right of the last that feeds it; within a layer in the order of
    // what feeds them, so that edges cross as little as this can make them.
    QVector<QStringList> layers() const;
    // Places the nodes by layers, each layer a column; sizes (width, height)
    // of the nodes where known, an estimate elsewhere.
    void arrange(const QMap<QString, QSizeF> &sizes = {});
    // Puts a plan of chemtk's (Analyses) into the graph: its inputs become
    // sources of files (an input without a file is left out with what
    // only it feeds), its nodes keep the plan's parameters; laid out to the
    // right of what is there. The document's names of the plan's nodes.
    QMap<QString, QString> addPlan(const Plans::Plan &plan, const QMap<QString, QString> &files);

    // The recipe, files relative to base; with "graphicsNodes" (where the
    // nodes stand). A graph whose outputs were never chosen writes every
    // result that no node takes, as a dataset in out/ (defaultOutputs()),
    // so that chemtk run takes the recipe as it is saved.
    QJsonObject toRecipe(const QDir &base) const;
    // "name.port" -> file relative to the recipe's folder.
    QMap<QString, QString> defaultOutputs() const;
    // Replaces the graph by the recipe's (checked, limited and confined to
    // base as chemtk run takes it; InputError naming path). Nodes without a
    // place are laid out.
    void fromRecipe(const QJsonObject &recipe, const QDir &base, const QString &path);

    // Runs the graph: every source's spectra (left-out ones taken out) sent,
    // every output caught. Throws InputError for a source that does not
    // read. outputsOf() then holds the results.
    Session::Outcome run();
    void stop() { m_session->stop(); }
    Matrix output(const QString &name, const QString &port) const;
    // Writes the outputs named in outputFiles() from the last run, all or
    // none; the files written.
    QStringList writeOutputs();

Q_SIGNALS:
    void changed();

private:
    QString freeName(const QString &wanted) const;
    // A source as a recipe's input: its file (relative to base) alone, or
    // with how it reads and what it leaves out.
    static QJsonValue sourceValue(const Entry &entry, const QDir &base);

    CommonOptions m_options;
    std::unique_ptr<Session> m_session;
    QMap<QString, std::shared_ptr<libsgraph::Node>> m_prototypes;
    QMap<QString, Entry> m_entries;
    QVector<Edge> m_edges;
    QMap<QString, QString> m_outputFiles; // "name.port" -> absolute file
    QStringList m_chosen;                 // files the user chose, absolute
    bool m_allowOutside = false;
};
