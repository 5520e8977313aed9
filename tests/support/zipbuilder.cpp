// Lays ZIP records byte by byte, from the field values alone: no engine code
// computes what a test expects.

#include "zipbuilder.h"

#include <zlib.h>

namespace {

// Lays the low byte first and drops everything above 16 bits without complaint: 0x12345 becomes
// the bytes 45 23. A length or count past 65535 therefore wraps in the record.
void put16(QByteArray &out, quint32 value) {
    out += char(value & 0xFF);
    out += char((value >> 8) & 0xFF);
}

// Two put16 halves, low one first, so the signature 0x04034b50 comes out as 50 4B 03 04, the "PK"
// bytes that open a local header.
void put32(QByteArray &out, quint32 value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put64(QByteArray &out, quint64 value) {
    put32(out, quint32(value));
    put32(out, quint32(value >> 32));
}

// The inverse of put32. The top byte is widened to quint32 before its shift, since a uchar
// promotes to int and a byte of 0x80 or more would land in the sign bit. The caller must see to it
// that at + 3 lies inside bytes.
quint32 read32(const QByteArray &bytes, int at) {
    return quint32(uchar(bytes[at]) | (uchar(bytes[at + 1]) << 8) | (uchar(bytes[at + 2]) << 16)) |
           (quint32(uchar(bytes[at + 3])) << 24);
}

// A stated length of -1 means the real length; anything else is laid as given,
// so a test can make a record lie about its own fields.
quint32 statedLength(int stated, const QByteArray &field) {
    return stated < 0 ? quint32(field.size()) : quint32(stated);
}

} // namespace

// The fixed part is 30 bytes long, with the name's length at 26 and the extra field's at 28.
// zbLocalExtra() finds its way by these positions, so the order and width of each line matter.
QByteArray ZbLocal::bytes() const {
    QByteArray out;
    put32(out, signature);
    put16(out, versionNeeded);
    put16(out, flags);
    put16(out, method);
    put32(out, dosDateTime);
    put32(out, crc);
    put32(out, compressedSize);
    put32(out, uncompressedSize);
    put16(out, statedLength(nameLength, name));
    put16(out, statedLength(extraLength, extra));
    out += name;
    out += extra;
    return out;
}

// 46 fixed bytes, then name, extra and comment in the same order as their three lengths. A stated
// length changes only the number laid: the field itself still follows whole.
QByteArray ZbCentral::bytes() const {
    QByteArray out;
    put32(out, signature);
    put16(out, versionMadeBy);
    put16(out, versionNeeded);
    put16(out, flags);
    put16(out, method);
    put32(out, dosDateTime);
    put32(out, crc);
    put32(out, compressedSize);
    put32(out, uncompressedSize);
    put16(out, statedLength(nameLength, name));
    put16(out, statedLength(extraLength, extra));
    put16(out, statedLength(commentLength, comment));
    put16(out, diskStart);
    put16(out, internalAttr);
    put32(out, externalAttr);
    put32(out, localOffset);
    out += name;
    out += extra;
    out += comment;
    return out;
}

// 22 fixed bytes: the two counts at 8 and 10, the directory's size at 12 and its offset at 16.
// zbWithZip64End() reads and overwrites them at these positions.
QByteArray ZbEnd::bytes() const {
    QByteArray out;
    put32(out, signature);
    put16(out, diskNumber);
    put16(out, directoryDisk);
    put16(out, entriesOnDisk);
    put16(out, entriesTotal);
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, statedLength(commentLength, comment));
    out += comment;
    return out;
}

QByteArray zbDeflate(const QByteArray &data, int level) {
    z_stream stream = {};
    // Negative window bits make zlib leave out its own header and checksum: a ZIP entry holds the
    // bare deflate stream.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound() gives the worst case for this input, so the single Z_FINISH call below has
    // room to end the stream.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const int produced = int(stream.total_out);
    deflateEnd(&stream);
    // Even empty input deflates to a few bytes, so an empty result means failure here and not
    // empty data.
    if (status != Z_STREAM_END)
        return QByteArray();
    out.truncate(produced);
    return out;
}

quint32 zbCrc32(const QByteArray &data) {
    return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.constData()),
                         uInt(data.size())));
}

// The returned reference points into entries. Change the entry through it before adding the next
// one, because a growing list may move its elements.
ZipBuilder::Entry &ZipBuilder::addEntry(const QByteArray &name, const QByteArray &content,
                                        int method, quint32 dosDateTime) {
    Entry entry;
    // Only method 8 transforms the content. Any other number goes into the headers while the bytes
    // stay as given.
    entry.data = method == 8 ? zbDeflate(content) : content;
    // Taken over the content before compression, as the format wants it, not over the stored
    // bytes.
    const quint32 crc = zbCrc32(content);

    entry.local.name = name;
    entry.local.method = quint16(method);
    entry.local.dosDateTime = dosDateTime;
    entry.local.crc = crc;
    entry.local.compressedSize = quint32(entry.data.size());
    entry.local.uncompressedSize = quint32(content.size());

    entry.central.name = name;
    entry.central.method = quint16(method);
    entry.central.dosDateTime = dosDateTime;
    entry.central.crc = crc;
    entry.central.compressedSize = quint32(entry.data.size());
    entry.central.uncompressedSize = quint32(content.size());

    entries.append(entry);
    return entries.last();
}

// Flips the same bit in both headers after addEntry() has filled them, so the two still agree with
// each other and only the data contradicts them.
ZipBuilder::Entry &ZipBuilder::addCorruptEntry(const QByteArray &name, const QByteArray &content,
                                               int method) {
    Entry &entry = addEntry(name, content, method);
    entry.local.crc ^= 1;
    entry.central.crc ^= 1;
    return entry;
}

// Lays all local parts first, because the central headers need the offsets found on the way. These
// offsets and the end record's values are written back into the builder, so a test can read them
// afterwards.
QByteArray ZipBuilder::build() {
    // Offsets in the records count from the first byte behind the prefix.
    QByteArray body;
    for (Entry &entry : entries) {
        if (entry.autoOffset)
            entry.central.localOffset = quint32(body.size());
        body += entry.local.bytes();
        body += entry.data;
        body += entry.trailer;
    }
    // Taken before the first central header is added, so the growth of body from here on is the
    // directory's size. One stored entry "a" holding "hi" gives offset 30 + 1 + 2 = 33 and size 46
    // + 1 = 47.
    const quint32 directoryOffset = quint32(body.size());
    for (const Entry &entry : entries)
        body += entry.central.bytes();
    if (autoEnd) {
        // The counts are cut to 16 bits, so 65536 entries would be stated as 0.
        end.entriesOnDisk = quint16(entries.size());
        end.entriesTotal = quint16(entries.size());
        end.directorySize = quint32(body.size()) - directoryOffset;
        end.directoryOffset = directoryOffset;
    }
    return prefix + body + end.bytes() + suffix;
}

// zbLe(0x1234, 2) gives 34 12. A size above 8 pads with zero bytes, since value has run empty by
// then.
QByteArray zbLe(quint64 value, int size) {
    QByteArray bytes;
    for (int i = 0; i < size; ++i, value >>= 8)
        bytes.append(char(value & 0xFF));
    return bytes;
}

QByteArray zbExtraField(quint16 id, const QByteArray &data, int declaredLength) {
    return zbLe(id, 2) + zbLe(statedLength(declaredLength, data), 2) + data;
}

// Two values make 16 data bytes, and 20 with the id and length in front.
QByteArray zbZip64Field(const QList<quint64> &values) {
    QByteArray data;
    for (quint64 value : values)
        data += zbLe(value, 8);
    return zbExtraField(0x0001, data);
}

QByteArray zbUnicodeField(quint16 id, const QByteArray &stored, const QByteArray &utf8) {
    return zbExtraField(id, "\x01" + zbLe(zbCrc32(stored), 4) + utf8);
}

// Reads both lengths from the header itself, so a header that lies about its name's length shifts
// the result.
QByteArray zbLocalExtra(const QByteArray &archive, int offset) {
    const auto u16 = [&](int at) { return uchar(archive[at]) | (uchar(archive[at + 1]) << 8); };
    return archive.mid(offset + 30 + u16(offset + 26), u16(offset + 28));
}

QByteArray zbZip64EndRecord(quint64 entries, quint64 directorySize, quint64 directoryOffset) {
    QByteArray record;
    put32(record, 0x06064b50);
    // Counts the bytes behind this size field: 2 + 2 + 4 + 4 + 4 * 8 = 44. The whole record has
    // 56.
    put64(record, 44);
    put16(record, 45);
    put16(record, 45);
    put32(record, 0);
    put32(record, 0);
    put64(record, entries);
    put64(record, entries);
    put64(record, directorySize);
    put64(record, directoryOffset);
    return record;
}

QByteArray zbZip64Locator(quint64 recordOffset) {
    QByteArray locator;
    put32(locator, 0x07064b50);
    put32(locator, 0);
    put64(locator, recordOffset);
    put32(locator, 1);
    return locator;
}

QByteArray zbWithZip64End(const QByteArray &archive, quint64 entries, bool markers) {
    const int endAt = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const QByteArray classic = archive.mid(endAt);
    const quint32 size = read32(classic, 12);
    const quint32 offset = read32(classic, 16);
    QByteArray end = classic;
    if (markers)
        end.replace(8, 12, QByteArray(12, '\xFF'));
    // The ZIP64 record takes the place where the directory ends, so its offset is the directory's
    // offset plus its size, added in 64 bits so that the sum cannot wrap.
    return archive.left(endAt) + zbZip64EndRecord(entries, size, offset) +
           zbZip64Locator(quint64(offset) + size) + end;
}

namespace {

// The traditional cipher's three keys, written here from the published key
// schedule rather than taken from the engine, so the two can disagree.
struct ZbCipherKeys {
    quint32 key[3] = {0x12345678u, 0x23456789u, 0x34567890u};

    // One table step without the inversions that zlib's crc32() applies before and after, which is
    // why crc32() itself cannot serve here.
    static quint32 crcStep(quint32 crc, quint8 byte) {
        return quint32(get_crc_table()[(crc ^ byte) & 0xFF]) ^ (crc >> 8);
    }
    // The order is binding: key[1] takes in the new key[0], and key[2] the new key[1]. The
    // arithmetic wraps at 32 bits, as the cipher requires.
    void update(quint8 plain) {
        key[0] = crcStep(key[0], plain);
        key[1] = (key[1] + (key[0] & 0xFF)) * 134775813u + 1;
        key[2] = crcStep(key[2], quint8(key[1] >> 24));
    }
    quint8 decode(quint8 cipher) {
        // Cut to 16 bits, so the product below fits an unsigned 32-bit value.
        const quint32 temp = (key[2] | 2) & 0xFFFF;
        const quint8 plain = quint8(cipher ^ quint8((temp * (temp ^ 1)) >> 8));
        // The keys move on by the plain byte, not the cipher byte.
        update(plain);
        return plain;
    }
};

} // namespace

// The password must end in a zero byte and stored must hold at least 12 bytes. All twelve are
// decoded in turn, because each one changes the keys for the next.
quint8 zbCheckByte(const QByteArray &stored, const char *password) {
    ZbCipherKeys keys;
    for (const char *at = password; *at; ++at)
        keys.update(quint8(*at));
    quint8 last = 0;
    for (int i = 0; i < 12; ++i)
        last = keys.decode(uchar(stored.at(i)));
    return last;
}
