// SPDX-License-Identifier: BSD-3-Clause
#include "engine/outputfolder.h"

#include "engine/report.h"

#include "engine/options.h"

#include <QFileInfo>
#include <QJsonDocument>

namespace Engine {

// Checks the figure style and the --report suffix before any work. The checks run in this order:
// size, then report suffix, then dpi, then the pixel size that size and dpi make together.
void WriteOptions::check() const
{
    const QSize size = style.size;
    // The bounds are inclusive and are in points, not pixels: 200x150 and 10000x10000 both pass,
    // and 199x800 fails.
    if (size.width() < 200 || size.height() < 150 || size.width() > 10000 || size.height() > 10000)
        throw OptionError(
            QStringLiteral("--size takes WIDTHxHEIGHT in points, from 200x150 to 10000x10000, e.g. "
                           "1200x800"));
    // An empty report means no report is wanted, so it passes. Any other path must have a suffix
    // that reportFormat recognises.
    if (!report.isEmpty() && reportFormat(report).isEmpty())
        throw OptionError(QStringLiteral("--report writes .html or .pdf: \"%1\" is neither").arg(report));
    if (!(style.dpi >= 24 && style.dpi <= 1200))
        throw OptionError(QStringLiteral("--dpi takes a resolution from 24 to 1200, e.g. 300"));
    // Pixels are points scaled by dpi/96. For example, 1200 points at 300 dpi is 1200*300/96 =
    // 3750 pixels and passes, while 10000 points at 200 dpi is about 20833 pixels and is refused,
    // even though each option alone is within its range.
    if (size.width() * style.dpi / 96 > 20000 || size.height() * style.dpi / 96 > 20000)
        throw OptionError(QStringLiteral(
            "--size and --dpi together make a picture wider or taller than 20000 pixels"));
}

OutputFolder::OutputFolder(const WriteOptions &options) : m_options(options), m_dir(options.folder)
{
}

// Reads the manifest lazily, the first time a result is checked or recorded. Every later call
// returns the same object, so the folder is read only once per run.
OutputManifest &OutputFolder::manifest()
{
    if (!m_manifest) {
        // What a killed command left (a commit to complete, its staging
        // folder) goes before the folder is read, even by a run that then
        // finds every file current and stages nothing.
        StagedOutputs::recover(m_dir.absolutePath());
        // The manifest is read only after recovery, so it sees the folder as the interrupted
        // command's completed commit left it.
        m_manifest.emplace(m_dir.absolutePath());
    }
    return *m_manifest;
}

void OutputFolder::addInput(const QString &path)
{
    m_staged.addInput(path);
}

void OutputFolder::check(const QStringList &names) const
{
    // Each output path is checked through the staging object, including the --json and --report
    // files outside the folder.
    for (const QString &name : names)
        m_staged.check(path(name));
    if (!m_options.json.isEmpty())
        m_staged.check(m_options.json);
    if (!m_options.report.isEmpty())
        m_staged.check(m_options.report);
}

// Writes target through writer, unless the manifest says target already holds what source
// describes. writer gets the staged path to fill and the target path to show in messages. Its
// output reaches target only at commit().
void OutputFolder::writeFile(const QString &target, const QByteArray &source, const Writer &writer)
{
    // A ".qvi" file has a data file beside it. Both must be current for the writer to be skipped;
    // otherwise both are rewritten together by the one writer call.
    const bool dataset = target.endsWith(QLatin1String(".qvi"));
    const QString data = dataset ? DataFile::dataFileNameFor(target) : QString();
    // This is the first use of manifest() in a run, so here the folder is recovered and its
    // manifest read.
    if (manifest().isCurrent(target, source) && (!dataset || manifest().isCurrent(data, source)))
        return;
    const QString file = m_staged.stage(target);
    writer(file, target);
    // Recording must come after the writer, because the entry takes its size and time from the
    // staged file as the writer left it.
    manifest().record(target, file, source);
    if (dataset)
        manifest().record(data, DataFile::dataFileNameFor(file), source);
}

void OutputFolder::write(const QString &name, const QVector<Matrix> &from, const QString &how,
                         const Writer &writer)
{
    // The file name is hashed together with how. Two outputs made from the same matrices in the
    // same way still get different sources.
    writeFile(path(name), OutputManifest::sourceOf(from, name + how), writer);
}

// Examples: "scores.png" gives "scores.svg", and "Fig.PNG" gives "Fig.svg" because the test
// ignores case. "a/x.tar.gz" gives "a/x.tar.svg", since only the last suffix is replaced.
QString OutputFolder::svgFor(const QString &png)
{
    if (png.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        return png.chopped(4) + QStringLiteral(".svg");
    const QFileInfo info(png);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".svg"));
}

void OutputFolder::writeFigureFiles(const Figures::Figure &figure, const Figures::Style &style,
                                    const QString &png, const QString &shownPng, const QString &svg,
                                    const QString &shownSvg)
{
    // Encodes one format and writes it to file. An encoding error is passed to OutputFile::fail
    // under the name the user sees.
    auto put = [](const QString &file, const QString &shown,
                  const std::function<QByteArray()> &encode) {
        QByteArray bytes;
        try {
            bytes = encode();
        } catch (const Figures::Error &e) {
            OutputFile::fail(shown, QString::fromUtf8(e.what()));
        }
        OutputFile out(file, shown);
        out.write(bytes);
        out.close();
    };
    // An empty path skips that format. writeFigure calls this once for the PNG and once for the
    // SVG.
    if (!png.isEmpty())
        put(png, shownPng, [&] { return figure.png(style); });
    if (!svg.isEmpty())
        put(svg, shownSvg, [&] { return figure.svg(style); });
}

void OutputFolder::writeFigure(const QString &name, const QVector<Matrix> &from, const QString &how,
                               const std::function<Figures::Figure()> &make)
{
    const Figures::Style &style = m_options.style;
    // Size and dpi are part of the source. Changing --size or --dpi therefore redraws the figures,
    // while tables made from the same matrices stay as they are.
    const QByteArray source =
        OutputManifest::sourceOf(from, name + how +
                                           QStringLiteral(";size=%1x%2;dpi=%3")
                                               .arg(style.size.width())
                                               .arg(style.size.height())
                                               .arg(style.dpi));
    std::optional<Figures::Figure> figure;
    // make runs at most once, on the first file that is not current, and both writers share its
    // figure. When both files are current the figure is never built.
    auto get = [&]() -> const Figures::Figure & {
        if (!figure)
            figure = make();
        return *figure;
    };
    const QString png = path(name), svg = svgFor(png);
    // The PNG and the SVG are checked separately, so only the one whose entry no longer matches is
    // written again.
    writeFile(png, source, [&](const QString &file, const QString &shown) {
        writeFigureFiles(get(), style, file, shown, QString(), QString());
    });
    writeFile(svg, source, [&](const QString &file, const QString &shown) {
        writeFigureFiles(get(), style, QString(), QString(), file, shown);
    });
}

void OutputFolder::remove(const QStringList &names)
{
    // Each name is staged for removal at commit and dropped from the manifest. The manifest then
    // no longer vouches for a file that is gone.
    for (const QString &name : names) {
        m_staged.removeAtCommit(path(name));
        manifest().forget(path(name));
    }
}

void OutputFolder::writeSummary(const QJsonObject &summary, const QVector<Matrix> &from)
{
    // The summary's own JSON text is the source, so any change to its content makes the files
    // stale.
    const QByteArray text = QJsonDocument(summary).toJson();
    writeSummaryFiles(OutputManifest::sourceOf(from, QString::fromUtf8(text)), [&] { return text; });
}

void OutputFolder::writeSummary(const std::function<QJsonObject()> &make, const QVector<Matrix> &from,
                                const QString &key)
{
    // The source rests on from and key alone, and make runs only if one of the files is due. When
    // both are current, the summary is never built.
    writeSummaryFiles(OutputManifest::sourceOf(from, QStringLiteral("summary;") + key),
                      [&] { return QJsonDocument(make()).toJson(); });
}

void OutputFolder::writeSummaryFiles(const QByteArray &source, const std::function<QByteArray()> &make)
{
    std::optional<QByteArray> text; // made for the first file not current
    auto writeTo = [&](const QString &target) {
        writeFile(target, source, [&](const QString &file, const QString &shown) {
            if (!text)
                text = make();
            OutputFile json(file, shown);
            json.write(*text);
            json.close();
        });
    };
    // summary.json and the --json copy share one source and one text. The text is made once even
    // when both files are due.
    writeTo(path(QStringLiteral("summary.json")));
    if (!m_options.json.isEmpty())
        writeTo(QFileInfo(m_options.json).absoluteFilePath());
}

void OutputFolder::writeReport(const Report &report)
{
    const QString format = reportFormat(m_options.report);
    // The format is part of the source. Changing the --report suffix from .html to .pdf rewrites
    // the file even when the report itself is unchanged.
    writeFile(QFileInfo(m_options.report).absoluteFilePath(), report.source() + format.toLatin1(),
              [&](const QString &file, const QString &shown) { report.write(file, shown, format); });
}

void OutputFolder::commit()
{
    // The manifest is staged before the commit so that it moves into place with the files it
    // describes. If it was never read, nothing was recorded or forgotten, and it is left as it is.
    if (m_manifest)
        m_manifest->stage(m_staged);
    m_staged.commit();
}

} // namespace Engine
