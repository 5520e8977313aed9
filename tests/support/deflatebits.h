#ifndef PLOVIT_TESTS_DEFLATEBITS_H
#define PLOVIT_TESTS_DEFLATEBITS_H

#include <QByteArray>
#include <QPair>
#include <QVector>

// Deflate streams written bit by bit, so that a test can hold a block
// boundary, a code or a fault exactly where it wants one.
namespace PlovitTest {

// Writes bits as deflate packs them: fields and extra bits from their lowest
// bit, Huffman codes from their highest.
class BitWriter {
public:
    void bits(quint32 value, int count) {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1);
    }
    void code(quint32 code, int length) {
        for (int i = length - 1; i >= 0; --i)
            bit((code >> i) & 1);
    }
    // A block's first three bits; type 0 is stored, 1 fixed, 2 dynamic.
    void blockHeader(bool final, int type) {
        bits(final ? 1 : 0, 1);
        bits(quint32(type), 2);
    }
    void toByte() {
        while (m_used % 8 != 0)
            bit(0);
    }
    // Bytes as a stored block holds them: 8-bit fields.
    void text(const QByteArray &bytes) {
        for (const char c : bytes)
            bits(quint8(c), 8);
    }
    // A literal (0-255), end of block (256) or length (257-287) of the
    // fixed code.
    void fixedSymbol(int symbol) {
        if (symbol < 144)
            code(quint32(0x30 + symbol), 8);
        else if (symbol < 256)
            code(quint32(0x190 + symbol - 144), 9);
        else if (symbol < 280)
            code(quint32(symbol - 256), 7);
        else
            code(quint32(0xC0 + symbol - 280), 8);
    }
    // An empty one that is not final ends the bits on a byte.
    void storedBlock(bool final, const QByteArray &data) {
        blockHeader(final, 0);
        toByte();
        bits(quint32(data.size()), 16);
        bits(~quint32(data.size()) & 0xFFFF, 16);
        text(data);
    }
    quint64 position() const { return m_used; }
    // The bits so far, the last byte's unused high bits zero.
    QByteArray bytes() const { return m_bytes; }

private:
    void bit(quint32 value) {
        if (m_used % 8 == 0)
            m_bytes.append('\0');
        if (value)
            m_bytes[int(m_used / 8)] = char(quint8(m_bytes[int(m_used / 8)]) | (1 << (m_used % 8)));
        ++m_used;
    }
    QByteArray m_bytes;
    quint64 m_used = 0;
};

// The canonical code deflate assigns a table of lengths: each symbol's code
// and its length, (0, 0) for a symbol of length 0.
inline QVector<QPair<quint32, int>> canonicalCodes(const QVector<int> &lengths) {
    int counts[16] = {};
    for (const int length : lengths)
        if (length > 0)
            ++counts[length];
    quint32 next[16] = {};
    quint32 code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + quint32(counts[bits - 1])) << 1;
        next[bits] = code;
    }
    QVector<QPair<quint32, int>> codes(lengths.size(), qMakePair(0u, 0));
    for (int symbol = 0; symbol < lengths.size(); ++symbol)
        if (lengths[symbol] > 0)
            codes[symbol] = qMakePair(next[lengths[symbol]]++, lengths[symbol]);
    return codes;
}

} // namespace PlovitTest

#endif // PLOVIT_TESTS_DEFLATEBITS_H
