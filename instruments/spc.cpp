// SPDX-License-Identifier: BSD-3-Clause
#include "instruments/spc.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Instruments::Spc {

namespace {

// The names of the axis type codes.
QString xTypeName(int code)
{
    static const char *const names[] = {"arbitrary",  "cm-1",       "\xC2\xB5m", "nm",         "seconds",
                                        "minutes",    "Hz",         "kHz",       "MHz",        "m/z",
                                        "ppm",        "days",       "years",     "cm-1",       "eV",
                                        "",           "diode",      "channel",   "degrees",    "\xC2\xB0" "F",
                                        "\xC2\xB0" "C", "K",        "points",    "ms",         "\xC2\xB5s",
                                        "ns",         "GHz",        "cm",        "m",          "mm",
                                        "hours"};
    if (code >= 0 && code < int(sizeof names / sizeof *names))
        return QString::fromUtf8(names[code]);
    if (code == 255)
        return QStringLiteral("double interferogram");
    return QStringLiteral("axis type %1").arg(code);
}

QString yTypeName(int code)
{
    static const char *const names[] = {"arbitrary intensity", "interferogram", "absorbance", "Kubelka-Munk",
                                        "counts",              "volts",         "degrees",    "milliamps",
                                        "millimeters",         "millivolts",    "log(1/R)",   "percent",
                                        "intensity",           "relative intensity", "energy", "",
                                        "decibel",             "",              "",           "temperature (F)",
                                        "temperature (C)",     "temperature (K)", "index of refraction",
                                        "extinction coefficient", "real",       "imaginary",  "complex"};
    if (code >= 0 && code < int(sizeof names / sizeof *names) && names[code][0])
        return QString::fromUtf8(names[code]);
    switch (code) {
    case 128:
        return QStringLiteral("transmission");
    case 129:
        return QStringLiteral("reflectance");
    case 130:
        return QStringLiteral("arbitrary or single beam with valley peaks");
    case 131:
        return QStringLiteral("emission");
    default:
        return QStringLiteral("y type %1").arg(code);
    }
}

QString experimentName(int code)
{
    static const char *const names[] = {"general",     "gas chromatogram", "general chromatogram", "HPLC chromatogram",
                                        "FT-IR, FT-NIR, FT-Raman", "NIR", "UV-VIS", "",
                                        "X-ray diffraction", "mass spectrum", "NMR", "Raman",
                                        "fluorescence", "atomic", "chromatography diode array"};
    if (code >= 0 && code < int(sizeof names / sizeof *names) && names[code][0])
        return QString::fromUtf8(names[code]);
    return QStringLiteral("experiment type %1").arg(code);
}

class Reader
{
public:
    Reader(const QByteArray &bytes, const QString &path)
        : m_bytes(bytes)
        , m_path(path)
    {
    }

    File read();

private:
    [[noreturn]] void fail(qint64 offset, const QString &what) const
    {
        throw FormatError(QStringLiteral("%1 offset %2: %3").arg(m_path).arg(offset).arg(what).toStdString());
    }
    // The bytes at offset, which must be there.
    const uchar *at(qint64 offset, qint64 size, const char *what) const
    {
        if (offset < 0 || size < 0 || offset > m_bytes.size() || size > m_bytes.size() - offset)
            fail(offset, QStringLiteral("the file ends inside %1 (%2 bytes needed, %3 there)")
                             .arg(QLatin1String(what))
                             .arg(size)
                             .arg(std::max<qint64>(0, m_bytes.size() - offset)));
        return reinterpret_cast<const uchar *>(m_bytes.constData()) + offset;
    }
    quint8 u8(qint64 offset) const { return *at(offset, 1, "the header"); }
    quint16 u16(qint64 offset) const { return qFromLittleEndian<quint16>(at(offset, 2, "the header")); }
    quint32 u32(qint64 offset) const { return qFromLittleEndian<quint32>(at(offset, 4, "the header")); }
    float f32(qint64 offset) const
    {
        const quint32 bits = u32(offset);
        float value;
        std::memcpy(&value, &bits, 4);
        return value;
    }
    double f64(qint64 offset) const
    {
        const quint64 bits = qFromLittleEndian<quint64>(at(offset, 8, "the header"));
        double value;
        std::memcpy(&value, &bits, 8);
        return value;
    }
    QString text(qint64 offset, int size) const
    {
        const uchar *bytes = at(offset, size, "the header");
        int length = 0;
        while (length < size && bytes[length])
            ++length;
        return QString::fromLatin1(reinterpret_cast<const char *>(bytes), length).trimmed();
    }

    File readNew();
    File readOld();
    // n Y values of a subfile at offset, with the subfile's exponent.
    std::vector<double> yValues(qint64 offset, quint64 n, int exponent, bool shortY, bool oldForm) const;
    std::vector<double> xValues(qint64 offset, quint64 n) const;
    quint64 count(double declared, qint64 offset, const char *what) const;
    // Turns an axis ascending (its values with it); fails when it is not in
    // order.
    void ascending(Spectrum &spectrum, qint64 offset) const;
    QString logText(quint32 offset) const;

    const QByteArray &m_bytes;
    QString m_path;
};

quint64 Reader::count(double declared, qint64 offset, const char *what) const
{
    if (!(declared >= 1) || declared > double(MaxPoints) || declared != std::floor(declared))
        fail(offset, QStringLiteral("%1 %2 is no count of points this reader takes (1 to %3)")
                         .arg(QLatin1String(what))
                         .arg(QString::number(declared, 'g', 17))
                         .arg(MaxPoints));
    return quint64(declared);
}

std::vector<double> Reader::yValues(qint64 offset, quint64 n, int exponent, bool shortY, bool oldForm) const
{
    const bool floats = exponent == -128 || exponent == 128;
    const int width = floats ? 4 : shortY ? 2 : 4;
    const uchar *bytes = at(offset, qint64(n) * width, "the Y values");
    std::vector<double> y(n);
    const double scale = floats ? 1 : std::ldexp(1.0, exponent - (shortY ? 16 : 32));
    for (quint64 i = 0; i < n; ++i) {
        const uchar *value = bytes + i * width;
        if (floats) {
            float f;
            const quint32 bits = qFromLittleEndian<quint32>(value);
            std::memcpy(&f, &bits, 4);
            y[i] = double(f);
        } else if (shortY) {
            y[i] = double(qFromLittleEndian<qint16>(value)) * scale;
        } else if (oldForm) {
            // The high 16 bits first, each half little-endian.
            const quint32 bits = quint32(value[1]) << 24 | quint32(value[0]) << 16 | quint32(value[3]) << 8 | value[2];
            y[i] = double(qint32(bits)) * scale;
        } else {
            y[i] = double(qFromLittleEndian<qint32>(value)) * scale;
        }
    }
    return y;
}

std::vector<double> Reader::xValues(qint64 offset, quint64 n) const
{
    const uchar *bytes = at(offset, qint64(n) * 4, "the X values");
    std::vector<double> x(n);
    for (quint64 i = 0; i < n; ++i) {
        float f;
        const quint32 bits = qFromLittleEndian<quint32>(bytes + i * 4);
        std::memcpy(&f, &bits, 4);
        if (!std::isfinite(f))
            fail(offset + qint64(i) * 4, QStringLiteral("X value %1 is not a number").arg(i + 1));
        x[i] = double(f);
    }
    return x;
}

void Reader::ascending(Spectrum &spectrum, qint64 offset) const
{
    std::vector<double> &x = spectrum.x;
    if (x.size() > 1 && x.front() > x.back()) {
        std::reverse(x.begin(), x.end());
        std::reverse(spectrum.y.begin(), spectrum.y.end());
    }
    for (size_t i = 1; i < x.size(); ++i) {
        if (!(x[i] > x[i - 1]))
            fail(offset, QStringLiteral("the X values are not in order (%1 after %2): not one axis")
                             .arg(x[i], 0, 'g', 9)
                             .arg(x[i - 1], 0, 'g', 9));
    }
}

QString Reader::logText(quint32 offset) const
{
    // A 64-byte log header: its size on disk, in memory, and where its text
    // starts; the text is "key=value" lines up to a NUL.
    const quint32 size = u32(offset), textAt = u32(offset + 8);
    if (qint64(offset) + textAt > m_bytes.size())
        fail(offset + 8, QStringLiteral("the log text starts past the end of the file"));
    const qint64 start = qint64(offset) + textAt;
    const qint64 end = std::min<qint64>(m_bytes.size(), size > textAt ? qint64(offset) + size : m_bytes.size());
    QByteArray text = m_bytes.mid(int(start), int(std::max<qint64>(0, end - start)));
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    QStringList lines;
    for (const QByteArray &line : text.split('\n')) {
        const QString trimmed = QString::fromLatin1(line).trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return lines.join(QStringLiteral("; "));
}

File Reader::read()
{
    const quint8 version = u8(1);
    if (version == 0x4B)
        return readNew();
    if (version == 0x4D)
        return readOld();
    if (version == 0x4C)
        fail(1, QStringLiteral("a big-endian SPC file (version 0x4C) is not read; save it in the PC (0x4B) form"));
    fail(1, QStringLiteral("version byte 0x%1: not an SPC file (0x4B, or 0x4D for the old form)")
                .arg(version, 2, 16, QLatin1Char('0')));
}

File Reader::readNew()
{
    at(0, 512, "the header");
    const quint8 flags = u8(0);
    const int fileExponent = qint8(u8(3));
    const quint32 declared = u32(4);
    const double first = f64(8), last = f64(16);
    const quint32 subfiles = (flags & Multifile) ? u32(24) : 1;
    const int xType = u8(28), yType = u8(29);
    File file;
    QString xName = xTypeName(xType);
    if ((flags & AxisLabels) && (xType == 0 || xType == 15)) {
        const QString labels = QString::fromLatin1(m_bytes.mid(218, 30));
        xName = labels.section(QChar(0), 0, 0).trimmed();
    }
    file.xUnit = xName;
    file.knownXUnit = xType == 1 || xType == 2 || xType == 3 || xType == 13;
    file.yUnit = yTypeName(yType);
    if (flags & Multifile)
        file.part = QStringLiteral("subfile");
    if (subfiles == 0)
        fail(24, QStringLiteral("a multifile of no subfiles"));
    // Each subfile takes 32 bytes at least: a count beyond what the file can
    // hold is damage, found before anything is allocated for it.
    if (quint64(subfiles) * 32 > quint64(m_bytes.size()))
        fail(24, QStringLiteral("%1 subfiles declared, more than the file's %2 bytes can hold").arg(subfiles).arg(m_bytes.size()));

    QVector<QPair<QString, QString>> labels;
    auto label = [&](const char *name, const QString &value) {
        if (!value.isEmpty())
            labels.append({QLatin1String(name), value});
    };
    label("memo", text(88, 130));
    label("source", text(45, 9));
    label("resolution", text(36, 9));
    label("method", text(264, 48));
    const quint32 date = u32(32);
    if (date >> 20)
        label("date", QStringLiteral("%1-%2-%3 %4:%5")
                          .arg(date >> 20)
                          .arg((date >> 16) & 0xF, 2, 10, QLatin1Char('0'))
                          .arg((date >> 11) & 0x1F, 2, 10, QLatin1Char('0'))
                          .arg((date >> 6) & 0x1F, 2, 10, QLatin1Char('0'))
                          .arg(date & 0x3F, 2, 10, QLatin1Char('0')));
    label("experiment", experimentName(u8(2)));
    if (const quint32 log = u32(248))
        label("log", logText(log));

    const bool ownX = flags & XyPerSubfile;
    qint64 offset = 512;
    std::vector<double> commonX;
    quint64 n = 0;
    if (!ownX) {
        n = count(declared, 4, "the number of points");
        if (flags & CommonX) {
            commonX = xValues(offset, n);
            offset += qint64(n) * 4;
        } else {
            if (!std::isfinite(first) || !std::isfinite(last) || (n > 1 && first == last))
                fail(8, QStringLiteral("first X %1 and last X %2 make no axis").arg(first).arg(last));
            commonX.resize(n);
            for (quint64 i = 0; i < n; ++i)
                commonX[i] = n == 1 ? first : first + (last - first) * double(i) / double(n - 1);
        }
    }
    for (quint32 s = 0; s < subfiles; ++s) {
        const qint64 header = offset;
        at(header, 32, "a subfile header");
        int exponent = qint8(u8(header + 1));
        // A single spectrum may keep its exponent in the file header only.
        if (exponent == 0 && !(flags & Multifile))
            exponent = fileExponent;
        const float z = f32(header + 4);
        Spectrum spectrum;
        quint64 points = n;
        offset += 32;
        if (ownX) {
            points = count(double(u32(header + 12)), header + 12, "the subfile's number of points");
            spectrum.x = xValues(offset, points);
            offset += qint64(points) * 4;
        } else {
            spectrum.x = commonX;
        }
        const bool floats = exponent == -128;
        spectrum.y = yValues(offset, points, exponent, (flags & ShortY) && !floats, false);
        ascending(spectrum, ownX ? header + 32 : 512);
        offset += qint64(points) * (floats || !(flags & ShortY) ? 4 : 2);
        spectrum.labels = labels;
        if (flags & Multifile)
            spectrum.labels.append({QStringLiteral("z"), QString::number(double(z), 'g', 9)});
        file.spectra.push_back(std::move(spectrum));
    }
    return file;
}

File Reader::readOld()
{
    at(0, 256, "the header");
    const quint8 flags = u8(0);
    const int exponent = qint16(u16(2));
    const quint64 n = count(double(f32(4)), 4, "the number of points");
    const double first = f32(8), last = f32(12);
    if (!std::isfinite(first) || !std::isfinite(last) || (n > 1 && first == last))
        fail(8, QStringLiteral("first X %1 and last X %2 make no axis").arg(first).arg(last));
    File file;
    const int xType = u8(16), yType = u8(17);
    file.xUnit = xTypeName(xType);
    file.knownXUnit = xType == 1 || xType == 2 || xType == 3 || xType == 13;
    file.yUnit = yTypeName(yType);
    QVector<QPair<QString, QString>> labels;
    if (!text(64, 130).isEmpty())
        labels.append({QStringLiteral("memo"), text(64, 130)});
    if (!text(24, 8).isEmpty())
        labels.append({QStringLiteral("resolution"), text(24, 8)});
    if (const int year = u16(18))
        labels.append({QStringLiteral("date"), QStringLiteral("%1-%2-%3 %4:%5")
                                                   .arg(year)
                                                   .arg(u8(20), 2, 10, QLatin1Char('0'))
                                                   .arg(u8(21), 2, 10, QLatin1Char('0'))
                                                   .arg(u8(22), 2, 10, QLatin1Char('0'))
                                                   .arg(u8(23), 2, 10, QLatin1Char('0'))});
    std::vector<double> x(n);
    for (quint64 i = 0; i < n; ++i)
        x[i] = n == 1 ? first : first + (last - first) * double(i) / double(n - 1);
    const bool shortY = flags & ShortY;
    const qint64 size = qint64(n) * (shortY ? 2 : 4);
    // The first subfile's header is the last 32 bytes of the file header;
    // a multifile has further subfiles, each header and Y, to the end.
    qint64 header = 224, offset = 256;
    for (int s = 0;; ++s) {
        const float z = f32(header + 4);
        Spectrum spectrum;
        spectrum.x = x;
        spectrum.y = yValues(offset, n, exponent, shortY, true);
        ascending(spectrum, 4);
        offset += size;
        spectrum.labels = labels;
        if (flags & Multifile)
            spectrum.labels.append({QStringLiteral("z"), QString::number(double(z), 'g', 9)});
        file.spectra.push_back(std::move(spectrum));
        if (!(flags & Multifile) || offset >= m_bytes.size())
            break;
        header = offset;
        offset += 32;
        at(header, 32, "a subfile header");
    }
    if (flags & Multifile)
        file.part = QStringLiteral("subfile");
    return file;
}

} // namespace

File read(const QByteArray &bytes, const QString &path)
{
    return Reader(bytes, path).read();
}

} // namespace Instruments::Spc
