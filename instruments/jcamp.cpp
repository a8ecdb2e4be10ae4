// SPDX-License-Identifier: BSD-3-Clause
#include "instruments/jcamp.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

namespace Instruments::Jcamp {

namespace {

[[noreturn]] void fail(const QString &path, qint64 line, const QString &what)
{
    throw FormatError(QStringLiteral("%1 line %2: %3").arg(path).arg(line).arg(what).toStdString());
}

// A label as the standard compares them: "Delta_X" and "DELTA X" are one.
QString keyOf(const QString &label)
{
    QString key;
    for (const QChar c : label) {
        if (!c.isSpace() && c != QLatin1Char('-') && c != QLatin1Char('/') && c != QLatin1Char('_'))
            key += c.toUpper();
    }
    return key;
}

// A label as a metadata column is named: as written, one space between
// words ("Sample_Description" -> "Sample Description"). Columns of labels
// the standard takes for one are one column (see labelKey()).
QString columnOf(const QString &label)
{
    QString name = label;
    name.replace(QLatin1Char('_'), QLatin1Char(' '));
    return name.simplified();
}

struct Line
{
    qint64 number;
    QByteArray text; // without its comment
};

// One labelled data record: its label, the text after '=' and the lines
// that follow it up to the next label.
struct Record
{
    QString label;
    QString key;
    QByteArray value;
    qint64 line = 0;
    QVector<Line> more;

    QString text() const
    {
        QByteArray all = value;
        for (const Line &each : more)
            all += ' ' + each.text;
        return QString::fromUtf8(all).simplified();
    }
};

QByteArray withoutComment(const QByteArray &line)
{
    const int comment = line.indexOf("$$");
    return comment < 0 ? line : line.left(comment);
}

// A number of the AFFN form (the free numeric form of BASIC: sign, digits,
// a point, an exponent after E); nullopt for anything else.
std::optional<double> affn(const QString &text)
{
    const QByteArray bytes = text.trimmed().toLatin1();
    const char *begin = bytes.constData(), *end = begin + bytes.size();
    if (begin != end && *begin == '+')
        ++begin;
    double value = 0;
    const auto [at, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || at != end || begin == end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The values of a data line in the ASDF forms, each marked with its form.
struct Token
{
    enum Kind { Absolute, Difference, Duplicate, Missing } kind;
    double value;
    int decimals; // digits after the point, for how far an X may be rounded
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads [digits][.digits] from i on into text (digits only after a point
// read already); returns the decimals.
int digitsInto(const QByteArray &line, int &i, std::string &text, bool afterPoint = false)
{
    int decimals = afterPoint ? 0 : -1;
    while (i < line.size() && (isDigit(line[i]) || (line[i] == '.' && decimals < 0))) {
        if (line[i] == '.')
            decimals = 0;
        else if (decimals >= 0)
            ++decimals;
        text += line[i++];
    }
    return std::max(0, decimals);
}

std::vector<Token> tokens(const QByteArray &line, qint64 number, const QString &path)
{
    std::vector<Token> out;
    int i = 0;
    const int size = line.size();
    auto number_ = [&](const std::string &text) {
        double value = 0;
        const char *begin = text.data(), *end = text.data() + text.size();
        if (begin != end && *begin == '+')
            ++begin;
        const auto [at, error] = std::from_chars(begin, end, value);
        if (error != std::errc() || at != end || !std::isfinite(value))
            fail(path, number, QStringLiteral("\"%1\" is not a number").arg(QString::fromStdString(text)));
        return value;
    };
    while (i < size) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r') {
            ++i;
        } else if (c == '?') {
            out.push_back({Token::Missing, std::numeric_limits<double>::quiet_NaN(), 0});
            ++i;
        } else if (c == '+' || c == '-' || c == '.' || isDigit(c)) {
            std::string text(1, c == '.' ? '0' : c);
            if (c == '.')
                text += '.';
            ++i;
            const int decimals = digitsInto(line, i, text, c == '.');
            // An exponent: E (or e, as C writes it) followed by a sign and a
            // digit; E alone before digits is the SQZ digit 5.
            if (i + 2 < size && (line[i] == 'E' || line[i] == 'e') && (line[i + 1] == '+' || line[i + 1] == '-')
                && isDigit(line[i + 2])) {
                text += 'e';
                text += line[i + 1];
                i += 2;
                while (i < size && isDigit(line[i]))
                    text += line[i++];
            }
            if (text == "+" || text == "-")
                fail(path, number, QStringLiteral("a sign with no number after it"));
            out.push_back({Token::Absolute, number_(text), decimals});
        } else if (c == '@' || (c >= 'A' && c <= 'I') || (c >= 'a' && c <= 'i') || c == '%' || (c >= 'J' && c <= 'R')
                   || (c >= 'j' && c <= 'r')) {
            // SQZ (@, A-I, a-i) and DIF (%, J-R, j-r): the character is the
            // sign and first digit.
            const bool difference = c == '%' || (c >= 'J' && c <= 'R') || (c >= 'j' && c <= 'r');
            int digit = 0;
            bool negative = false;
            if (c == '@' || c == '%')
                digit = 0;
            else if (c >= 'A' && c <= 'I')
                digit = c - 'A' + 1;
            else if (c >= 'a' && c <= 'i')
                digit = c - 'a' + 1, negative = true;
            else if (c >= 'J' && c <= 'R')
                digit = c - 'J' + 1;
            else
                digit = c - 'j' + 1, negative = true;
            std::string text(negative ? "-" : "");
            text += char('0' + digit);
            ++i;
            const int decimals = digitsInto(line, i, text);
            out.push_back({difference ? Token::Difference : Token::Absolute, number_(text), decimals});
        } else if ((c >= 'S' && c <= 'Z') || c == 's') {
            std::string text(1, char('0' + (c == 's' ? 9 : c - 'S' + 1)));
            ++i;
            while (i < size && isDigit(line[i]))
                text += line[i++];
            out.push_back({Token::Duplicate, number_(text), 0});
        } else {
            fail(path, number,
                 QStringLiteral("\"%1\" is no character of the data forms (AFFN, PAC, SQZ, DIF, DUP)")
                     .arg(QString::fromLatin1(&c, 1)));
        }
    }
    return out;
}

const QSet<QString> &dataKeys()
{
    // Records that say how the data are, not what the spectrum is.
    static const QSet<QString> keys{"JCAMPDX", "END",     "XUNITS", "YUNITS",  "XFACTOR",   "YFACTOR",
                                    "FIRSTX",  "LASTX",   "DELTAX", "NPOINTS", "FIRSTY",    "LASTY",
                                    "MINX",    "MAXX",    "MINY",   "MAXY",    "XYDATA",    "XYPOINTS",
                                    "PEAKTABLE", "BLOCKS", "BLOCKID", "$$",    "DATACLASS", "NTUPLES", "PAGE"};
    return keys;
}

struct Section
{
    qint64 line = 0; // of its ##TITLE=
    int number = 0;  // from 1, in file order
    bool link = false;
    QVector<Record> records;
    QVector<QPair<QString, QString>> inherited; // the labels of the LINK block around it
};

class Reader
{
public:
    Reader(const QString &path)
        : m_path(path)
    {
    }

    File read(const QByteArray &bytes);

private:
    void finish(const Section &block);
    const Record *find(const Section &block, const char *key) const;
    double number(const Section &block, const char *key, double otherwise) const;
    std::optional<double> optionalNumber(const Section &block, const char *key) const;
    void readXyData(const Section &block, const Record &data, Spectrum &spectrum);
    void readPairs(const Section &block, const Record &data, Spectrum &spectrum);

    QString m_path;
    File m_file;
    int m_blocks = 0;
    quint64 m_points = 0; // in the spectra read so far
};

const Record *Reader::find(const Section &block, const char *key) const
{
    for (const Record &record : block.records) {
        if (record.key == QLatin1String(key))
            return &record;
    }
    return nullptr;
}

std::optional<double> Reader::optionalNumber(const Section &block, const char *key) const
{
    const Record *record = find(block, key);
    if (!record)
        return std::nullopt;
    const std::optional<double> value = affn(record->text());
    if (!value)
        fail(m_path, record->line,
             QStringLiteral("##%1=%2 is not a number").arg(record->label, record->text()));
    return value;
}

double Reader::number(const Section &block, const char *key, double otherwise) const
{
    return optionalNumber(block, key).value_or(otherwise);
}

File Reader::read(const QByteArray &bytes)
{
    // The records, line by line: a line that starts with ## begins one.
    QVector<Record> records;
    qint64 number = 0;
    for (int start = 0; start < bytes.size();) {
        int end = start;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        const QByteArray line = bytes.mid(start, end - start);
        ++number;
        // CRLF is one line end, CR or LF alone one each.
        start = end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("##$$"))
            continue; // a comment of its own
        if (trimmed.startsWith("##")) {
            const int equals = trimmed.indexOf('=');
            if (equals < 0)
                fail(m_path, number, QStringLiteral("a label with no '=' after it"));
            Record record;
            record.label = QString::fromUtf8(trimmed.mid(2, equals - 2)).trimmed();
            record.key = keyOf(record.label);
            record.value = withoutComment(trimmed.mid(equals + 1));
            record.line = number;
            records.append(record);
        } else if (!records.isEmpty()) {
            const QByteArray text = withoutComment(line);
            if (!text.trimmed().isEmpty())
                records.last().more.append({number, text});
        } else if (!trimmed.isEmpty()) {
            fail(m_path, number, QStringLiteral("text before the first ##TITLE=: not a JCAMP-DX file"));
        }
    }
    if (records.isEmpty())
        throw FormatError(QStringLiteral("%1: no ##TITLE=: not a JCAMP-DX file").arg(m_path).toStdString());

    // Blocks from ##TITLE= to ##END=, nested within LINK blocks.
    QVector<Section> open;
    for (const Record &record : qAsConst(records)) {
        if (record.key == QLatin1String("$$"))
            continue;
        if (record.key == QLatin1String("TITLE")) {
            if (!open.isEmpty() && !open.last().link)
                fail(m_path, record.line,
                     QStringLiteral("##TITLE= of a new block before the ##END= of the block on line %1")
                         .arg(open.last().line));
            Section block;
            block.line = record.line;
            if (!open.isEmpty()) {
                for (const Record &outer : qAsConst(open.last().records)) {
                    if (!dataKeys().contains(outer.key) && outer.key != QLatin1String("DATATYPE"))
                        block.inherited.append({columnOf(outer.label), outer.text()});
                }
                block.inherited += open.last().inherited;
            }
            block.records.append(record);
            open.append(block);
            continue;
        }
        if (open.isEmpty())
            fail(m_path, record.line,
                 QStringLiteral("##%1= outside a block (blocks start with ##TITLE=)").arg(record.label));
        if (record.key == QLatin1String("END")) {
            const Section block = open.takeLast();
            if (!block.link)
                finish(block);
            continue;
        }
        if ((record.key == QLatin1String("DATATYPE") && keyOf(record.text()) == QLatin1String("LINK"))
            || record.key == QLatin1String("BLOCKS"))
            open.last().link = true;
        open.last().records.append(record);
    }
    if (!open.isEmpty())
        fail(m_path, open.last().line, QStringLiteral("the block that starts here has no ##END="));
    if (m_file.spectra.empty())
        throw FormatError(QStringLiteral("%1: no block of it holds a spectrum (##XYDATA=, ##XYPOINTS= or "
                                         "##PEAK TABLE=)")
                              .arg(m_path)
                              .toStdString());
    if (m_blocks > 1)
        m_file.part = QStringLiteral("block");
    return m_file;
}

void Reader::finish(const Section &block)
{
    const int number = ++m_blocks;
    const Record *title = find(block, "TITLE");
    if (const Record *tuples = find(block, "NTUPLES")) {
        const Record *type = find(block, "DATATYPE");
        fail(m_path, tuples->line,
             QStringLiteral("##NTUPLES= %1: data on more than one axis (a 2-D NMR spectrum, a FID, an image) are "
                            "not a spectrum on one x axis; they are not read")
                 .arg(type ? type->text() : tuples->text()));
    }
    const Record *data = find(block, "XYDATA");
    const bool pairs = !data;
    if (!data)
        data = find(block, "XYPOINTS");
    if (!data)
        data = find(block, "PEAKTABLE");
    if (!data) {
        m_file.notes << QStringLiteral("block %1 (\"%2\", line %3) holds no spectrum: left out")
                            .arg(number)
                            .arg(title ? title->text() : QString())
                            .arg(block.line);
        return;
    }
    Spectrum spectrum;
    const Record *xUnits = find(block, "XUNITS");
    const QString xWord = xUnits ? keyOf(xUnits->text()) : QString();
    QString unit = xUnits ? xUnits->text() : QString();
    bool known = true;
    if (xWord == QLatin1String("1CM") || xWord == QLatin1String("CM1"))
        unit = QStringLiteral("cm-1");
    else if (xWord == QLatin1String("NANOMETERS") || xWord == QLatin1String("NM"))
        unit = QStringLiteral("nm");
    else if (xWord == QLatin1String("MICROMETERS") || xWord == QLatin1String("MICRONS") || xWord == QLatin1String("UM"))
        unit = QStringLiteral("\u00b5m");
    else if (xWord == QLatin1String("ARBITRARYUNITS"))
        unit.clear();
    else
        known = false;
    const Record *yUnits = find(block, "YUNITS");
    if (m_file.spectra.empty()) {
        m_file.xUnit = unit;
        m_file.knownXUnit = known;
        m_file.yUnit = yUnits ? yUnits->text() : QString();
    } else if (unit != m_file.xUnit) {
        fail(m_path, xUnits ? xUnits->line : block.line,
             QStringLiteral("the x axis of this block is in %1, that of the first in %2: one file, one unit")
                 .arg(unit.isEmpty() ? QStringLiteral("no unit") : unit,
                      m_file.xUnit.isEmpty() ? QStringLiteral("no unit") : m_file.xUnit));
    }
    if (pairs)
        readPairs(block, *data, spectrum);
    else
        readXyData(block, *data, spectrum);
    for (const Record &record : block.records) {
        if (!dataKeys().contains(record.key))
            spectrum.labels.append({columnOf(record.label), record.text()});
    }
    for (const auto &outer : block.inherited) {
        if (std::none_of(spectrum.labels.begin(), spectrum.labels.end(),
                         [&](const QPair<QString, QString> &own) { return own.first == outer.first; }))
            spectrum.labels.append(outer);
    }
    m_points += spectrum.y.size();
    m_file.spectra.push_back(std::move(spectrum));
}

void Reader::readXyData(const Section &block, const Record &data, Spectrum &spectrum)
{
    if (keyOf(QString::fromUtf8(data.value)) != QLatin1String("(X++(Y..Y))"))
        fail(m_path, data.line,
             QStringLiteral("##%1=%2: the form read is (X++(Y..Y))").arg(data.label, QString::fromUtf8(data.value).trimmed()));
    const double xFactor = number(block, "XFACTOR", 1), yFactor = number(block, "YFACTOR", 1);
    const std::optional<double> declared = optionalNumber(block, "NPOINTS");
    const Record *points = find(block, "NPOINTS");
    if (declared && (*declared < 1 || *declared > double(MaxPoints) || *declared != std::floor(*declared)))
        fail(m_path, points->line,
             QStringLiteral("##NPOINTS=%1 is no count of points this reader takes (1 to %2)")
                 .arg(points->text())
                 .arg(MaxPoints));
    const quint64 limit = declared ? quint64(*declared) : MaxPoints;

    std::vector<double> &ys = spectrum.y;
    struct XCheck
    {
        qint64 line;
        double x;
        quint64 index;
        int decimals;
    };
    std::vector<XCheck> xs;
    enum { None, Value, Difference } last = None;
    double lastValue = 0, lastDifference = 0;
    bool endedInDifference = false;
    qint64 lastLine = 0;
    for (const Line &line : data.more) {
        const std::vector<Token> values = tokens(line.text, line.number, m_path);
        if (values.empty())
            continue;
        if (values.front().kind != Token::Absolute)
            fail(m_path, line.number, QStringLiteral("the line does not start with its X value"));
        // After a line in DIF form, the next repeats its last Y as a check:
        // that Y, and the X at its start, are of the point read already.
        bool check = endedInDifference && !ys.empty();
        xs.push_back({line.number, values.front().value * xFactor, quint64(ys.size()) - (check ? 1 : 0),
                      values.front().decimals});
        auto push = [&](double value) {
            if (ys.size() >= limit)
                fail(m_path, line.number,
                     declared ? QStringLiteral("more values than ##NPOINTS= (%1) says").arg(limit)
                              : QStringLiteral("more than %1 values in one spectrum").arg(MaxPoints));
            if (m_points + ys.size() >= MaxFilePoints)
                fail(m_path, line.number, QStringLiteral("more than %1 values in one file").arg(MaxFilePoints));
            ys.push_back(value);
        };
        for (size_t t = 1; t < values.size(); ++t) {
            const Token &token = values[t];
            switch (token.kind) {
            case Token::Absolute:
            case Token::Missing:
                if (check) {
                    const double tolerance = 1e-9 * std::max(1.0, std::abs(lastValue));
                    if (!(std::abs(token.value - lastValue) <= tolerance))
                        fail(m_path, line.number,
                             QStringLiteral("the Y check value %1 is not the last value of line %2 (%3): the "
                                            "differences (DIF) are damaged")
                                 .arg(token.value, 0, 'g', 12)
                                 .arg(lastLine)
                                 .arg(lastValue, 0, 'g', 12));
                    check = false;
                } else {
                    push(token.value);
                    if (token.kind == Token::Missing && spectrum.firstMissing.isEmpty())
                        spectrum.firstMissing = QStringLiteral("line %1").arg(line.number);
                }
                lastValue = token.value;
                last = Value;
                break;
            case Token::Difference:
                if (check)
                    fail(m_path, line.number,
                         QStringLiteral("the line starts with a difference (DIF): the Y check value that "
                                        "repeats the last value of line %1 is missing")
                             .arg(lastLine));
                if (last == None)
                    fail(m_path, line.number, QStringLiteral("a difference (DIF) with no value before it"));
                lastValue += token.value;
                lastDifference = token.value;
                last = Difference;
                push(lastValue);
                break;
            case Token::Duplicate: {
                if (last == None)
                    fail(m_path, line.number, QStringLiteral("a repeat count (DUP) with no value before it"));
                if (token.value < 1)
                    fail(m_path, line.number, QStringLiteral("a repeat count (DUP) of %1").arg(token.value));
                if (token.value - 1 > double(limit - ys.size()) || token.value - 1 > double(MaxFilePoints - m_points - ys.size()))
                    fail(m_path, line.number,
                         QStringLiteral("a repeat count (DUP) of %1 makes more values than %2")
                             .arg(token.value)
                             .arg(limit));
                for (quint64 k = 1; k < quint64(token.value); ++k) {
                    if (last == Difference)
                        lastValue += lastDifference;
                    push(lastValue);
                }
                break;
            }
            }
        }
        endedInDifference = last == Difference;
        lastLine = line.number;
    }
    const qint64 dataLine = data.more.isEmpty() ? data.line : data.more.last().number;
    if (ys.empty())
        fail(m_path, data.line, QStringLiteral("##%1= holds no values").arg(data.label));
    const quint64 n = ys.size();
    if (declared && quint64(*declared) != n)
        fail(m_path, dataLine, QStringLiteral("##NPOINTS= says %1 points, the data hold %2").arg(quint64(*declared)).arg(n));

    const Record *firstRecord = find(block, "FIRSTX");
    if (!firstRecord)
        fail(m_path, data.line, QStringLiteral("the block has no ##FIRSTX=: its x axis is unknown"));
    const double firstX = *optionalNumber(block, "FIRSTX");
    const std::optional<double> lastX = optionalNumber(block, "LASTX"), deltaX = optionalNumber(block, "DELTAX");
    double step = 0;
    if (n > 1) {
        if (lastX) {
            step = (*lastX - firstX) / double(n - 1);
            if (deltaX && std::abs(firstX + double(n - 1) * *deltaX - *lastX) > 0.5 * std::abs(step) + 1e-12)
                fail(m_path, find(block, "LASTX")->line,
                     QStringLiteral("##LASTX=%1 does not follow from ##FIRSTX=%2, ##DELTAX=%3 and %4 points "
                                    "(they end at %5)")
                         .arg(*lastX, 0, 'g', 12)
                         .arg(firstX, 0, 'g', 12)
                         .arg(*deltaX, 0, 'g', 12)
                         .arg(n)
                         .arg(firstX + double(n - 1) * *deltaX, 0, 'g', 12));
        } else if (deltaX) {
            step = *deltaX;
        } else {
            fail(m_path, data.line, QStringLiteral("the block has neither ##LASTX= nor ##DELTAX=: its x axis is unknown"));
        }
        if (step == 0)
            fail(m_path, data.line, QStringLiteral("##FIRSTX= and ##LASTX= are the same: no x axis"));
    }
    // The X at the start of each line is where the axis puts that point,
    // give or take the rounding of the X written.
    for (const XCheck &check : xs) {
        const double expected = firstX + double(check.index) * step;
        const double tolerance = 0.5 * std::pow(10.0, -check.decimals) * std::abs(xFactor) + 0.01 * std::abs(step)
                                 + 1e-9 * std::max(1.0, std::abs(expected));
        if (std::abs(check.x - expected) > tolerance)
            fail(m_path, check.line,
                 QStringLiteral("X %1 is not where ##FIRSTX=, ##LASTX= and ##NPOINTS= put point %2 (%3)")
                     .arg(check.x, 0, 'g', 12)
                     .arg(check.index + 1)
                     .arg(expected, 0, 'g', 12));
    }
    spectrum.x.resize(n);
    for (quint64 i = 0; i < n; ++i)
        spectrum.x[i] = n > 1 && lastX ? firstX + (*lastX - firstX) * double(i) / double(n - 1)
                                       : firstX + double(i) * step;
    for (double &y : ys)
        y *= yFactor;
    if (n > 1 && step < 0) {
        std::reverse(spectrum.x.begin(), spectrum.x.end());
        std::reverse(ys.begin(), ys.end());
    }
}

void Reader::readPairs(const Section &block, const Record &data, Spectrum &spectrum)
{
    const QString form = keyOf(QString::fromUtf8(data.value));
    int width = 0;
    if (form == QLatin1String("(XY..XY)"))
        width = 2;
    else if (form == QLatin1String("(XYW..XYW)") || form == QLatin1String("(XYM..XYM)"))
        width = 3;
    else
        fail(m_path, data.line,
             QStringLiteral("##%1=%2: the forms read are (XY..XY), (XYW..XYW) and (XYM..XYM)")
                 .arg(data.label, QString::fromUtf8(data.value).trimmed()));
    const double xFactor = number(block, "XFACTOR", 1), yFactor = number(block, "YFACTOR", 1);
    const std::optional<double> declared = optionalNumber(block, "NPOINTS");
    if (declared && (*declared < 1 || *declared > double(MaxPoints) || *declared != std::floor(*declared)))
        fail(m_path, find(block, "NPOINTS")->line,
             QStringLiteral("##NPOINTS=%1 is no count of points this reader takes (1 to %2)")
                 .arg(*declared)
                 .arg(MaxPoints));
    struct Point
    {
        double x, y;
        qint64 line;
    };
    std::vector<Point> points;
    std::vector<double> values;
    std::vector<qint64> lines;
    for (const Line &line : data.more) {
        for (const Token &token : tokens(line.text, line.number, m_path)) {
            if (token.kind == Token::Difference || token.kind == Token::Duplicate)
                fail(m_path, line.number, QStringLiteral("differences and repeats (DIF, DUP) are no form of (XY..XY)"));
            values.push_back(token.value);
            lines.push_back(line.number);
            if (values.size() / size_t(width) > MaxPoints)
                fail(m_path, line.number, QStringLiteral("more than %1 points in one spectrum").arg(MaxPoints));
            if (m_points + values.size() / size_t(width) > MaxFilePoints)
                fail(m_path, line.number, QStringLiteral("more than %1 values in one file").arg(MaxFilePoints));
        }
    }
    if (values.empty())
        fail(m_path, data.line, QStringLiteral("##%1= holds no values").arg(data.label));
    if (values.size() % size_t(width) != 0)
        fail(m_path, lines.back(),
             QStringLiteral("the values do not make whole %1").arg(width == 2 ? "(X, Y) pairs" : "(X, Y, W) triples"));
    for (size_t i = 0; i < values.size(); i += size_t(width)) {
        if (std::isnan(values[i]))
            fail(m_path, lines[i], QStringLiteral("an X value is missing (\"?\")"));
        points.push_back({values[i] * xFactor, values[i + 1] * yFactor, lines[i]});
        if (std::isnan(values[i + 1]) && spectrum.firstMissing.isEmpty())
            spectrum.firstMissing = QStringLiteral("line %1").arg(lines[i]);
    }
    if (declared && quint64(*declared) != points.size())
        fail(m_path, lines.back(),
             QStringLiteral("##NPOINTS= says %1 points, the data hold %2").arg(quint64(*declared)).arg(points.size()));
    std::stable_sort(points.begin(), points.end(), [](const Point &a, const Point &b) { return a.x < b.x; });
    for (size_t i = 1; i < points.size(); ++i) {
        if (points[i].x == points[i - 1].x)
            fail(m_path, std::max(points[i].line, points[i - 1].line),
                 QStringLiteral("x %1 is there twice (lines %2 and %3): one axis has each x once")
                     .arg(points[i].x, 0, 'g', 12)
                     .arg(std::min(points[i].line, points[i - 1].line))
                     .arg(std::max(points[i].line, points[i - 1].line)));
    }
    for (const Point &point : points) {
        spectrum.x.push_back(point.x);
        spectrum.y.push_back(point.y);
    }
}

} // namespace

File read(const QByteArray &bytes, const QString &path)
{
    return Reader(path).read(bytes);
}

QString labelKey(const QString &label)
{
    return keyOf(label);
}

} // namespace Instruments::Jcamp

namespace Instruments::Jcamp {

namespace {

// The shortest text that reads back to the same float.
QByteArray floatText(float value)
{
    if (std::isnan(value))
        return "?";
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, int(result.ptr - buffer));
}

QByteArray doubleText(double value)
{
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, int(result.ptr - buffer));
}

// An integer in a pseudo-digit form: the first digit and the sign as one
// character of the set (SQZ "@A..I" / "a..i", DIF "%J..R" / "j..r"), the
// rest as digits.
QByteArray pseudo(qint64 value, char zero, char positive, char negative)
{
    if (value == 0)
        return QByteArray(1, zero);
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value < 0 ? -value : value);
    QByteArray digits(buffer, int(result.ptr - buffer));
    digits[0] = char((value < 0 ? negative : positive) + (digits[0] - '1'));
    return digits;
}

QByteArray squeezed(qint64 value)
{
    return pseudo(value, '@', 'A', 'a');
}

QByteArray difference(qint64 value)
{
    return pseudo(value, '%', 'J', 'j');
}

QByteArray duplicate(qint64 count)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, count);
    QByteArray digits(buffer, int(result.ptr - buffer));
    digits[0] = digits[0] == '9' ? 's' : char('S' + (digits[0] - '1'));
    return digits;
}

// Whether x is evenly spaced as a reader recomputes it from its ends.
bool evenlySpaced(const std::vector<float> &x)
{
    const size_t n = x.size();
    if (n < 2)
        return n == 1;
    for (size_t i = 0; i < n; ++i) {
        const double at = double(x.front()) + (double(x.back()) - double(x.front())) * double(i) / double(n - 1);
        if (float(at) != x[i])
            return false;
    }
    return true;
}

void record(QByteArray &out, const QString &label, const QString &value)
{
    // A value runs to the next label: a line of its own that starts with ##
    // would start one.
    QString text = value;
    text.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    out += "##" + label.toUtf8() + '=' + text.toUtf8() + '\n';
}

// The ordinates as integers of factor: a power of two fine enough for the
// smallest value's float precision, coarse enough for the largest to stay
// an exact double. None when no factor is both (values more than 2^29
// apart): such a block is written in AFFN, which keeps every float.
std::optional<double> integerFactor(const std::vector<float> &y)
{
    int smallest = 1000, largest = -1000;
    for (float value : y) {
        if (std::isfinite(value) && value != 0) {
            int exponent = 0;
            std::frexp(double(value), &exponent);
            smallest = std::min(smallest, exponent);
            largest = std::max(largest, exponent);
        }
    }
    if (largest < smallest)
        return 1.0;
    if (largest - smallest > 29)
        return std::nullopt;
    return std::ldexp(1.0, std::max(smallest - 24, largest - 53));
}

void difDup(QByteArray &out, const std::vector<float> &x, const std::vector<float> &y, double factor)
{
    const size_t n = y.size();
    size_t i = 0;
    bool checked = false; // the line starts with the last value of the one before
    while (i < n) {
        QByteArray line;
        const size_t start = checked ? i - 1 : i;
        line += floatText(x[start]);
        line += ' ';
        auto value = [&](size_t k) { return qint64(std::llround(double(y[k]) / factor)); };
        if (checked)
            line += squeezed(value(i - 1));
        bool previousNumber = checked;
        qint64 previous = checked ? value(i - 1) : 0;
        bool endsInDifference = false;
        while (i < n && line.size() < 72) {
            if (std::isnan(y[i])) {
                line += '?';
                previousNumber = false;
                endsInDifference = false;
                ++i;
                continue;
            }
            const qint64 current = value(i);
            if (!previousNumber) {
                line += squeezed(current);
                previous = current;
                previousNumber = true;
                endsInDifference = false;
                ++i;
                continue;
            }
            // A difference, and how many times it repeats.
            const qint64 step = current - previous;
            size_t run = 1;
            while (i + run < n && !std::isnan(y[i + run]) && value(i + run) - value(i + run - 1) == step)
                ++run;
            line += difference(step);
            if (run > 1)
                line += duplicate(qint64(run));
            previous = value(i + run - 1);
            i += run;
            endsInDifference = true;
        }
        out += line + '\n';
        checked = endsInDifference;
        if (checked && i == n) {
            // The last line in DIF form is checked by a line of its own.
            out += floatText(x[n - 1]) + ' ' + squeezed(value(n - 1)) + '\n';
        }
    }
}

} // namespace

QString unitWord(const QString &unit)
{
    if (unit == QLatin1String("cm-1"))
        return QStringLiteral("1/CM");
    if (unit == QLatin1String("nm"))
        return QStringLiteral("NANOMETERS");
    if (unit == QStringLiteral("\u00b5m"))
        return QStringLiteral("MICROMETERS");
    return unit.isEmpty() ? QStringLiteral("ARBITRARY UNITS") : unit;
}

QByteArray write(const std::vector<Block> &blocks, const QString &title, Compression compression)
{
    QByteArray out;
    const bool linked = blocks.size() != 1;
    if (linked) {
        record(out, QStringLiteral("TITLE"), title);
        record(out, QStringLiteral("JCAMP-DX"), QStringLiteral("5.01"));
        record(out, QStringLiteral("DATA TYPE"), QStringLiteral("LINK"));
        record(out, QStringLiteral("BLOCKS"), QString::number(blocks.size()));
    }
    static const QSet<QString> written{"TITLE", "DATATYPE", "BLOCKID"};
    for (size_t b = 0; b < blocks.size(); ++b) {
        const Block &block = blocks[b];
        record(out, QStringLiteral("TITLE"), block.title);
        record(out, QStringLiteral("JCAMP-DX"), QStringLiteral("5.01"));
        QString type = QStringLiteral("UNKNOWN");
        for (const auto &label : block.labels) {
            if (keyOf(label.first) == QLatin1String("DATATYPE"))
                type = label.second;
        }
        record(out, QStringLiteral("DATA TYPE"), type);
        if (linked)
            record(out, QStringLiteral("BLOCK_ID"), QString::number(b + 1));
        for (const auto &label : block.labels) {
            const QString key = keyOf(label.first);
            if (!written.contains(key) && !dataKeys().contains(key) && !key.isEmpty() && !key.startsWith(QLatin1String("$$")))
                record(out, label.first, label.second);
        }
        record(out, QStringLiteral("XUNITS"), block.xUnits);
        record(out, QStringLiteral("YUNITS"), block.yUnits);
        const size_t n = block.y.size();
        const bool even = evenlySpaced(block.x);
        const std::optional<double> integers =
            compression == Compression::DifDup && even ? integerFactor(block.y) : std::nullopt;
        const double factor = integers.value_or(1);
        record(out, QStringLiteral("XFACTOR"), QStringLiteral("1"));
        record(out, QStringLiteral("YFACTOR"), QString::fromLatin1(doubleText(factor)));
        if (n > 0) {
            record(out, QStringLiteral("FIRSTX"), QString::fromLatin1(floatText(block.x.front())));
            record(out, QStringLiteral("LASTX"), QString::fromLatin1(floatText(block.x.back())));
            if (even && n > 1)
                record(out, QStringLiteral("DELTAX"),
                       QString::fromLatin1(doubleText((double(block.x.back()) - double(block.x.front())) / double(n - 1))));
            record(out, QStringLiteral("FIRSTY"), QString::fromLatin1(floatText(block.y.front())));
        }
        record(out, QStringLiteral("NPOINTS"), QString::number(n));
        if (even) {
            out += "##XYDATA=(X++(Y..Y))\n";
            if (integers) {
                difDup(out, block.x, block.y, factor);
            } else {
                for (size_t i = 0; i < n;) {
                    QByteArray line = floatText(block.x[i]);
                    for (int k = 0; k < 8 && i < n; ++k, ++i)
                        line += ' ' + floatText(block.y[i]);
                    out += line + '\n';
                }
            }
        } else {
            out += "##XYPOINTS=(XY..XY)\n";
            for (size_t i = 0; i < n; ++i)
                out += floatText(block.x[i]) + ", " + floatText(block.y[i]) + '\n';
        }
        record(out, QStringLiteral("END"), QString());
    }
    if (linked)
        record(out, QStringLiteral("END"), QString());
    return out;
}

} // namespace Instruments::Jcamp
