#ifndef PLOVIT_TESTS_ZIPBUILDER_H
#define PLOVIT_TESTS_ZIPBUILDER_H

#include <QByteArray>
#include <QList>

// Lays ZIP records byte by byte, for fixtures no peer can make. Every field is
// public so a test can spoil exactly the one it is about.

struct ZbLocal {
    quint32 signature = 0x04034b50;
    quint16 versionNeeded = 20;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 dosDateTime = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    int nameLength = -1;  // -1: the length of name
    int extraLength = -1; // -1: the length of extra
    QByteArray name;
    QByteArray extra;
    QByteArray bytes() const;
};

struct ZbCentral {
    quint32 signature = 0x02014b50;
    quint16 versionMadeBy = 20;
    quint16 versionNeeded = 20;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 dosDateTime = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    int nameLength = -1;
    int extraLength = -1;
    int commentLength = -1;
    quint16 diskStart = 0;
    quint16 internalAttr = 0;
    quint32 externalAttr = 0;
    quint32 localOffset = 0;
    QByteArray name;
    QByteArray extra;
    QByteArray comment;
    QByteArray bytes() const;
};

struct ZbEnd {
    quint32 signature = 0x06054b50;
    quint16 diskNumber = 0;
    quint16 directoryDisk = 0;
    quint16 entriesOnDisk = 0;
    quint16 entriesTotal = 0;
    quint32 directorySize = 0;
    quint32 directoryOffset = 0;
    int commentLength = -1;
    QByteArray comment;
    QByteArray bytes() const;
};

// The low size bytes of value, least significant first, as every ZIP field.
QByteArray zbLe(quint64 value, int size);

// An extra-field record: id, the data's length (or declaredLength, for a
// record that lies about it), then data.
QByteArray zbExtraField(quint16 id, const QByteArray &data, int declaredLength = -1);
// The ZIP64 field (id 1) carrying values in the order given, 8 bytes each.
QByteArray zbZip64Field(const QList<quint64> &values);
// An Info-ZIP Unicode Path (0x7075) or Comment (0x6375) field: version 1,
// the CRC-32 of the stored bytes it stands for, then utf8.
QByteArray zbUnicodeField(quint16 id, const QByteArray &stored, const QByteArray &utf8);
// The extra bytes of the local header that starts at offset in archive.
QByteArray zbLocalExtra(const QByteArray &archive, int offset);

// The ZIP64 end record (made by and needing version 4.5, all on disk 0) of a
// directory, and the locator that points at such a record.
QByteArray zbZip64EndRecord(quint64 entries, quint64 directorySize, quint64 directoryOffset);
QByteArray zbZip64Locator(quint64 recordOffset);

// The archive with a ZIP64 end record and locator counting entries; with
// markers the classic record's count, size and offset are left at 0xFF...
QByteArray zbWithZip64End(const QByteArray &archive, quint64 entries, bool markers = true);

// The byte the traditional cipher's 12-byte header at the start of stored
// ends in under password: the check byte a reader compares at open.
quint8 zbCheckByte(const QByteArray &stored, const char *password);

// Raw deflate (window bits -15) and CRC-32, for filling records by hand.
QByteArray zbDeflate(const QByteArray &data, int level = 6);
quint32 zbCrc32(const QByteArray &data);

// A whole archive: prefix, then for each entry its local header, data and an
// optional trailer (such as a data descriptor), then the central directory, the
// end record and anything after it. addEntry() fills both headers consistently;
// build() sets each central header's localOffset and the end record's counts,
// size and offset, unless the test switched that off, then lays the bytes.
// Those offsets count from the first byte behind the prefix, as archives that
// were simply appended to a stub have them.
class ZipBuilder {
public:
    struct Entry {
        ZbLocal local;
        ZbCentral central;
        QByteArray data;    // the bytes behind the local header, as stored
        QByteArray trailer; // bytes behind the data
        bool autoOffset = true;
    };

    QByteArray prefix;
    QList<Entry> entries;
    ZbEnd end;
    bool autoEnd = true;
    QByteArray suffix;

    // method 0 stores, 8 deflates; name, CRC, sizes, date and method go into both headers.
    Entry &addEntry(const QByteArray &name, const QByteArray &content, int method = 0,
                    quint32 dosDateTime = 0x5A8B6A42);
    // An entry whose data is whole but whose CRC in both headers is off by
    // one bit: reading it to its end fails.
    Entry &addCorruptEntry(const QByteArray &name, const QByteArray &content, int method = 8);
    QByteArray build();
};

#endif
