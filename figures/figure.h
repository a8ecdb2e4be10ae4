// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPolygonF>
#include <QRectF>
#include <QSet>
#include <QVector>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <stdexcept>
#include <string>

class QPainter;

// The toolkit's figures: plots drawn with the library's chart widgets, with a
// title above and a legend or colour bar beside the plot when there is
// something to tell apart. A figure is laid out in points for whatever size it
// is given and drawn onto any QPainter: chemtk writes it as a PNG at a
// resolution and as an SVG; chemtk-studio draws it into a view at the view's
// size. The kinds are in spectrafigures.h, pcafigures.h, simcafigures.h and
// plsfigures.h.
namespace Figures {

// A figure that cannot be made as asked (a metadata column that is not
// there, a component the model lacks, a size too large to render); what() is
// the message for the user.
class Error : public std::runtime_error
{
public:
    // A NUL byte from a file would cut the message short wherever it is
    // printed; it is shown as \0.
    explicit Error(const QString &message);
};

// The size of a picture file in points; a PNG has dpi / 96 pixels per
// point, an SVG the size in points.
struct Style
{
    QSize size{1000, 620};
    double dpi = 96;
};

// What colours and labels the points or lines: metadata columns, or none;
// the colours a model keeps for the classes of its columns (column -> class
// -> palette number), so that predict colours them as pca did; and the
// column that names the spectra (empty: SpectrumNames' rule decides).
struct Marking
{
    QString colorBy;
    QString label;
    QVariantMap classColours;
    QString idColumn;
};

// A figure ready to be drawn. Drawing lays it out for the size asked; the
// layout of the last size is kept, so drawing again at that size is cheap.
// Not thread-safe: draw on the GUI thread (its charts are widgets).
class Figure
{
public:
    Figure();
    ~Figure();
    Figure(Figure &&) noexcept;
    Figure &operator=(Figure &&) noexcept;

    bool isNull() const { return !m_content; }
    QString title() const;

    // Draws into the rectangle from (0, 0) of size (points) of painter:
    // a white background, the title, the plot and the legend beside it.
    void paint(QPainter &painter, const QSize &size) const;
    // The drawing as an image of size × dpi / 96 pixels (null when an image
    // of that size can not be made).
    QImage image(const Style &style) const;
    // The contents of a PNG file of the figure (with its resolution) and of
    // an SVG file; Error when they cannot be made.
    QByteArray png(const Style &style) const;
    QByteArray svg(const Style &style) const;

    // What a window does with the drawing it last painted at size, in that
    // drawing's coordinates. zoom: by factor about point, the plot under it
    // (above 1 widens the range; false where no plot is); pan: the plot
    // under from by delta; fit: the axes to the data again, as first drawn.
    bool zoom(const QSize &size, const QPointF &point, double factor);
    bool pan(const QSize &size, const QPointF &from, const QPointF &delta);
    void fit(const QSize &size);
    bool isZoomed() const;
    // The spectra drawn, each a trace (a point or a line): the one nearest
    // point within radius pixels (-1: none); its row of the dataset the
    // figure was made of (-1 for a spectrum of another, a test set's) and
    // its name; that dataset's number of rows; the rows of the points
    // inside rect; and where rows are drawn (a point, or a line's points,
    // each), in one pass over the traces.
    int traceAt(const QSize &size, const QPointF &point, double radius) const;
    int traceCount() const;
    int rowOf(int trace) const;
    QString nameOf(int trace) const;
    quint64 tracedRows() const;
    QVector<int> rowsIn(const QSize &size, const QRectF &rect) const;
    QVector<QPolygonF> placesOf(const QSize &size, const QSet<int> &rows) const;
    // The plot area (upper, or lower plot) in the drawing's coordinates.
    QRectF plotRect(const QSize &size, bool lower = false) const;

    struct Content;
    explicit Figure(std::unique_ptr<Content> content);
    // For the makers of figures, to add to one made by another.
    Content *content() { return m_content.get(); }

private:
    std::unique_ptr<Content> m_content;
};

} // namespace Figures
