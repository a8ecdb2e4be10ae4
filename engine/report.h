// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

namespace Engine {

// What a report says about a run besides its results: what read what, and
// how to run it again. Nothing in it may depend on when the run was made or
// on whether the cache served it, so that a rerun reports the same bytes.
struct ReportContext
{
    QString program;        // "chemtk 2019.2.0"
    QString command;        // the command line (or recipe) that reproduces the run
    QVector<InputRead> inputs; // in the order they were read
    QStringList warnings;   // what the run noted and the nodes reported, in order
};

// One document for a colleague, a customer or an auditor: the inputs (with
// their sizes and checksums), the command, and for each analysis its
// preprocessing, model, figures (with a caption saying how to read each),
// tables and printed text. Written as a self-contained XHTML file (figures as
// inline SVG, no external reference) or as a PDF through Qt's printing.
// Every number of an analysis's summary appears in the HTML with its exact
// value in the cell's "data-value", so that a reader (or a test) can match
// summary.json digit for digit. Figures are drawn when the document is
// written, on the calling (GUI) thread.
class Report
{
public:
    explicit Report(const QString &title);
    ~Report();
    Report(Report &&) noexcept;

    void setContext(const ReportContext &context);
    // An analysis's part: heading names it (a node's name, or the command).
    // The result must outlive the report.
    void addAnalysis(const QString &heading, const Result &result);

    QByteArray html() const;
    // Writes the PDF to path; throws std::runtime_error naming shown.
    void writePdf(const QString &path, const QString &shown) const;
    // Writes the document to path in format ("html" or "pdf", see
    // reportFormat), as shown names it in messages.
    void write(const QString &path, const QString &shown, const QString &format) const;
    // What the document is made of, for the record of outputs: a rerun that
    // gives the same source writes the same bytes.
    QByteArray source() const;

    // What a figure of a result shows and how to read it, by its file name
    // ("scores.png", "acceptance-ok.png"): a sentence or two a newcomer
    // understands; empty for a figure it does not know.
    static QString captionFor(const QString &file);

private:
    struct Data;
    std::unique_ptr<Data> d;
};

// The report of one analysis a program ran: program ("chemtk 2019.2") and
// command ("simca train") name it, commandLine reproduces it; its inputs are
// the files the session read, then any other of inputs (a model) as a file;
// its warnings what the session noted, then notes (what writing noted).
Report analysisReport(const QString &program, const QString &command, const QString &commandLine,
                      const QStringList &inputs, const Session &session, const QStringList &notes,
                      const Result &result);

// Rows of data for a report's table (member, as reportExtras() gives it):
// each spectrum's name and the named columns it has, the rows keep() keeps
// (all without it), at most 1000 of them; beyond, member + " note" says how
// many and that file holds them all.
QJsonObject reportRows(const Matrix &data, const QStringList &columns, const QString &idColumn, const QString &member,
                       const QString &file, const std::function<bool(int)> &keep = {});

// The report's format by the file's suffix: "html" (.html, .htm), "pdf",
// or empty for another.
QString reportFormat(const QString &path);

} // namespace Engine
