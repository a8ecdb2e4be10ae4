// SPDX-License-Identifier: BSD-3-Clause
#include "data/crc32c.h"

#include <QtTest>

#include <numeric>
#include <vector>

class Crc32cTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void publishedValues_data();
    void publishedValues();
    void instructionAgreesWithTables_data();
    void instructionAgreesWithTables();
};

void Crc32cTest::publishedValues_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("crc");
    // The check value of the CRC catalogues, and the iSCSI examples (RFC 3720, B.4).
    QTest::newRow("123456789") << QByteArray("123456789") << quint32(0xE3069283);
    QTest::newRow("32 zeros") << QByteArray(32, '\0') << quint32(0x8A9136AA);
    QTest::newRow("32 ones") << QByteArray(32, '\xff') << quint32(0x62A8AB43);
    QByteArray ascending(32, '\0');
    // Fills the bytes 0, 1, ..., 31 for the ascending example.
    std::iota(ascending.begin(), ascending.end(), char(0));
    QTest::newRow("0 to 31") << ascending << quint32(0x46DD794E);
    // An empty input leaves the starting value 0 as it is.
    QTest::newRow("nothing") << QByteArray() << quint32(0);
}

void Crc32cTest::publishedValues()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, crc);
    // Both implementations must give the published values from a start of 0.
    QCOMPARE(Crc32c::extend(0, bytes.constData(), size_t(bytes.size())), crc);
    QCOMPARE(Crc32c::extendPortably(0, bytes.constData(), size_t(bytes.size())), crc);
}

void Crc32cTest::instructionAgreesWithTables_data()
{
    QTest::addColumn<int>("start"); // within the buffer, for every alignment
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("split"); // where the sum is continued
    // Starts of 0, 1, 3 and 7 put the first byte at different offsets from the buffer's alignment;
    // lengths around 8, 63 and 4099 cover short, partial and long runs, and the split at a third
    // of each (0 for length 1, 1366 for 4099) is where the sum is resumed.
    for (const int start : {0, 1, 3, 7})
        for (const int length : {1, 7, 8, 9, 63, 4099})
            QTest::addRow("from %d, %d bytes", start, length) << start << length << length / 3;
}

// Whichever computes it, and wherever a sum is continued, the same CRC.
void Crc32cTest::instructionAgreesWithTables()
{
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(int, split);
    // start spare bytes in front so the checked bytes can begin misaligned.
    std::vector<unsigned char> buffer(size_t(start + length));
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<unsigned char>(i * 131 + 7);
    const unsigned char *bytes = buffer.data() + start;
    // The table-driven result is the reference every other way must match.
    const quint32 whole = Crc32c::extendPortably(0, bytes, size_t(length));
    QCOMPARE(Crc32c::extend(0, bytes, size_t(length)), whole);
    // The CRC of the first split bytes, passed as the start value for the rest, must equal one
    // pass over all bytes; with a split of 0 the first call covers no bytes.
    QCOMPARE(Crc32c::extend(Crc32c::extend(0, bytes, size_t(split)), bytes + split,
                            size_t(length - split)),
             whole);
    QCOMPARE(Crc32c::extendPortably(Crc32c::extendPortably(0, bytes, size_t(split)), bytes + split,
                                    size_t(length - split)),
             whole);
}

QTEST_GUILESS_MAIN(Crc32cTest)
#include "crc32ctest.moc"
