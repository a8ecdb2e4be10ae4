// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// SPC files made for tests, byte by byte as the Galactic description lays
// them out: a header, then each subfile's 32-byte header and its values.

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <vector>

namespace SpcFiles {

inline void put(QByteArray &bytes, int offset, const void *data, int size)
{
    if (bytes.size() < offset + size)
        bytes.append(QByteArray(offset + size - bytes.size(), '\0'));
    bytes.replace(offset, size, QByteArray(static_cast<const char *>(data), size));
}
template <typename T>
void putLittle(QByteArray &bytes, int offset, T value)
{
    T little = qToLittleEndian(value);
    put(bytes, offset, &little, sizeof little);
}
inline void putFloat(QByteArray &bytes, int offset, float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, 4);
    putLittle<quint32>(bytes, offset, bits);
}
inline void putDouble(QByteArray &bytes, int offset, double value)
{
    quint64 bits;
    std::memcpy(&bits, &value, 8);
    putLittle<quint64>(bytes, offset, bits);
}
inline void putText(QByteArray &bytes, int offset, const QByteArray &text)
{
    put(bytes, offset, text.constData(), text.size());
}

// How Y is stored: floats, or integers scaled by 2^(exponent - 32) (or -16).
struct Storage
{
    bool floats = true;
    int exponent = 0;
    bool shortY = false;
};

inline void appendY(QByteArray &bytes, const std::vector<double> &y, const Storage &storage, bool oldForm = false)
{
    for (double value : y) {
        const int at = bytes.size();
        if (storage.floats) {
            putFloat(bytes, at, float(value));
        } else if (storage.shortY) {
            putLittle<qint16>(bytes, at, qint16(std::lround(std::ldexp(value, 16 - storage.exponent))));
        } else {
            const qint32 v = qint32(std::lround(std::ldexp(value, 32 - storage.exponent)));
            if (oldForm) {
                // The high half first, each half little-endian.
                putLittle<quint16>(bytes, at, quint16(quint32(v) >> 16));
                putLittle<quint16>(bytes, at + 2, quint16(quint32(v) & 0xFFFF));
            } else {
                putLittle<qint32>(bytes, at, v);
            }
        }
    }
}

inline void appendX(QByteArray &bytes, const std::vector<double> &x)
{
    for (double value : x)
        putFloat(bytes, bytes.size(), float(value));
}

// A subfile header: its exponent, z, and its number of points (for files
// with an X array per subfile).
inline void appendSubheader(QByteArray &bytes, const Storage &storage, float z, quint32 points = 0)
{
    const int at = bytes.size();
    bytes.append(QByteArray(32, '\0'));
    bytes[at + 1] = char(storage.floats ? 0x80 : storage.exponent);
    putFloat(bytes, at + 4, z);
    putLittle<quint32>(bytes, at + 12, points);
}

// A new-form (0x4B) header of 512 bytes.
inline QByteArray header(quint8 flags, quint32 points, double first, double last, quint32 subfiles, quint8 xType,
                         quint8 yType, const Storage &storage)
{
    QByteArray bytes(512, '\0');
    bytes[0] = char(flags);
    bytes[1] = char(0x4B);
    bytes[2] = char(4); // FT-IR
    bytes[3] = char(storage.floats ? 0x80 : storage.exponent);
    putLittle<quint32>(bytes, 4, points);
    putDouble(bytes, 8, first);
    putDouble(bytes, 16, last);
    putLittle<quint32>(bytes, 24, subfiles);
    bytes[28] = char(xType);
    bytes[29] = char(yType);
    putText(bytes, 45, "bench");
    putText(bytes, 88, "a test memo");
    return bytes;
}

// A log block at the end of bytes, its offset put in the header.
inline void appendLog(QByteArray &bytes, const QByteArray &text)
{
    const int at = bytes.size();
    bytes.append(QByteArray(64, '\0'));
    putLittle<quint32>(bytes, at, quint32(64 + text.size() + 1));
    putLittle<quint32>(bytes, at + 4, quint32(64 + text.size() + 1));
    putLittle<quint32>(bytes, at + 8, 64);
    bytes.append(text);
    bytes.append('\0');
    putLittle<quint32>(bytes, 248, quint32(at));
}

} // namespace SpcFiles
