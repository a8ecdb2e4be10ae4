// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/session.h"
#include "figures/figure.h"

#include "data/matrix.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <stdexcept>

namespace Engine {

class OutputFolder;

// A run that did not finish: the graph failed (its nodes' messages say
// why), the large-input question was answered no, or it was stopped.
class Unfinished : public std::runtime_error
{
public:
    explicit Unfinished(Session::Outcome outcome);
    Session::Outcome outcome() const { return m_outcome; }

private:
    Session::Outcome m_outcome;
};

// A figure a result offers: the file it is written to (a PNG, its SVG
// beside it), what a view calls it, what it is drawn from (for the output
// manifest) and how to draw it.
struct FigureItem
{
    QString file; // "scores.png"
    QString name; // "Scores"
    QVector<Matrix> from;
    QString how; // what else decides its content
    std::function<Figures::Figure()> make;
};

// What an analysis gives: its datasets (in the subclass), the text a
// terminal prints once the results are written (and a window shows), and the
// figures it offers.
class Result
{
public:
    virtual ~Result();

    virtual QString text() const = 0;
    virtual QVector<FigureItem> figures() const = 0;
    // What a report shows beside the summary (members as the summary's,
    // each a table or values): nothing by default.
    virtual QJsonObject reportExtras() const { return {}; }

    // Whether the run that made it created nothing new in the cache.
    bool servedFromCache = false;
};

// A result written into an output folder, with its summary (summary.json).
class FolderResult : public Result
{
public:
    virtual QJsonObject summary() const = 0;
    // Writes the result's files into folder (staged: see OutputFolder).
    virtual void write(OutputFolder &folder) const = 0;
};

// A share as text, "95.0 %", or "-" where there is no number.
QString percentOrDash(const QJsonValue &value);

// One picture file name per name, "PREFIX-NAME.png": of NAME letters, digits,
// "-" and "_" kept, anything else (a path separator included) "_"; names
// that come out alike made unique by "-2", "-3", ...
QStringList pictureNames(const QString &prefix, const QStringList &names);

// printf's formatting into a QString, so that text made for the terminal
// reads exactly as printf would print it.
QString printed(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace Engine
