// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/outputmanifest.h"
#include "engine/stagedoutputs.h"
#include "figures/figure.h"

#include "data/matrix.h"

#include <QDir>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

namespace Engine {

class Report;

// How an analysis's results are written (--out, --json, --size, --dpi,
// --with-spectra); whether figures are is the analysis's option (--plots).
struct WriteOptions
{
    QString folder;           // the output folder
    QString json;             // also the summary to this file; empty: not
    Figures::Style style;     // of the figures' files
    bool withSpectra = false; // the spectra's tables get their intensities
    QString report;           // a report (.html or .pdf) to this file; empty: none

    // The style's limits, with the messages of --size and --dpi.
    void check() const;
};

// The folder a command writes its results into, all or nothing: every file
// is staged and moved into place together at commit() (see StagedOutputs),
// and a file the manifest says holds what it would be written from is left
// as it is (a run served from the cache rewrites nothing).
class OutputFolder
{
public:
    explicit OutputFolder(const WriteOptions &options);

    const WriteOptions &options() const { return m_options; }
    // A file of the folder, by its name there.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A file the command reads; no output may be it.
    void addInput(const QString &path);
    // Throws InputError when one of the names in the folder (or the --json
    // file) cannot be written; for use before a long computation.
    void check(const QStringList &names) const;

    using Writer = std::function<void(const QString &file, const QString &shownName)>;
    // Writes name unless it holds what from and how describe already. A
    // dataset's ".qvi" goes with its ".qvd".
    void write(const QString &name, const QVector<Matrix> &from, const QString &how,
               const Writer &writer);
    // As write(), for a file given by its whole path (--json).
    void writeFile(const QString &target, const QByteArray &source, const Writer &writer);
    // A figure as name (a .png) and the .svg beside it, drawn only when one
    // of them is due.
    void writeFigure(const QString &name, const QVector<Matrix> &from, const QString &how,
                     const std::function<Figures::Figure()> &make);
    // Files of an earlier run that this one does not write: they would
    // describe other data beside these results.
    void remove(const QStringList &names);
    // summary.json (and the --json file).
    void writeSummary(const QJsonObject &summary, const QVector<Matrix> &from);
    // The same, made only when those files are not already what from and key
    // say: key names everything beside from that the summary depends on, so
    // that a run served from the cache reads no per-spectrum table for it.
    void writeSummary(const std::function<QJsonObject()> &make, const QVector<Matrix> &from, const QString &key);
    // The report to the --report file, in the format its suffix names.
    void writeReport(const Report &report);

    // What writing had to say ("No spectrum is flagged: ..."), for the user.
    void note(const QString &text) { m_notes << text; }
    const QStringList &notes() const { return m_notes; }

    // Moves everything into place (the manifest with it).
    void commit();

    // The SVG that goes with a PNG.
    static QString svgFor(const QString &png);
    // Writes a figure as png (a staged file) and its SVG as svg; messages
    // name the files shown.
    static void writeFigureFiles(const Figures::Figure &figure, const Figures::Style &style,
                                 const QString &png, const QString &shownPng, const QString &svg,
                                 const QString &shownSvg);

private:
    // summary.json (and the --json file) from source, its text made by make
    // only for a file that is not already what source says.
    void writeSummaryFiles(const QByteArray &source, const std::function<QByteArray()> &make);

    WriteOptions m_options;
    QDir m_dir;
    StagedOutputs m_staged;
    // Read when the first result is written: what the folder holds then.
    std::optional<OutputManifest> m_manifest;
    OutputManifest &manifest();
    QStringList m_notes;
};

} // namespace Engine
