// Reading entries through PlovitFile: both approaches, the stream calls, the
// close-time CRC check, and every misuse warning.
// Layer: entry

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QList>
#include <QPair>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/engine/pk_cipher.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Reaches the protected parts of the stream that a test has to drive directly.
class ProbeFile : public PlovitFile {
public:
    using PlovitFile::PlovitFile;
    using PlovitFile::readData;
    using QIODevice::setOpenMode;
};

// Answers for the "PlovitFile" context only, so a test sees which context tr uses.
class ContextTranslator : public QTranslator {
public:
    // A null string for any other context makes Qt fall back to the source text, so the prefix
    // appears only on texts looked up under "PlovitFile". The disambiguation and the plural number
    // are ignored.
    QString translate(const char *context, const char *sourceText, const char *,
                      int) const override {
        if (qstrcmp(context, "PlovitFile") == 0)
            return QStringLiteral("[PlovitFile] ") + QString::fromUtf8(sourceText);
        return QString();
    }
    // QTranslator counts as empty until a file is loaded; this one answers from code, so it has to
    // say otherwise.
    bool isEmpty() const override { return false; }
};

// Inflates a deflate stream without zlib header or trailer, the form ZIP entries use. expectedSize
// must be exact: a stream that ends early, runs longer or is damaged gives an empty array.
QByteArray inflateRaw(const QByteArray &compressed, int expectedSize) {
    QByteArray out(expectedSize, Qt::Uninitialized);
    // Negative window bits tell zlib to expect neither header nor checksum; with a positive 15 it
    // would refuse the entry's first bytes.
    z_stream stream = {};
    if (inflateInit2(&stream, -15) != Z_OK)
        return QByteArray();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // The output buffer has room for the whole result, so one call with Z_FINISH must reach
    // Z_STREAM_END.
    const int status = inflate(&stream, Z_FINISH);
    // Runs before the checks so that the failure path frees zlib's state too; total_out stays
    // readable in the struct.
    inflateEnd(&stream);
    if (status != Z_STREAM_END || stream.total_out != uLong(expectedSize))
        return QByteArray();
    return out;
}

// One hundred numbered lines, each shorter than QIODevice's read buffer, so
// the first read takes in all of them.
QByteArray hundredLines() {
    // Ten lines of 20 bytes and ninety of 21 make 2090 bytes in total.
    QByteArray lines;
    for (int i = 0; i < 100; ++i)
        lines += "line " + QByteArray::number(i) + " of the entry\n";
    return lines;
}

// A thousand values as QDataStream writes them.
QByteArray thousandValues() {
    // Each value takes four bytes, 4000 in all, and they run from -3000 to 3993 in steps of 7, so
    // a skipped or repeated one shows.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    for (qint32 i = 0; i < 1000; ++i)
        out << i * 7 - 3000;
    return bytes;
}

// Encrypts data with the traditional cipher behind a fixed header, so the
// fixture is the same in every run.
QByteArray encryptFixed(const QByteArray &data, const char *password, quint32 crc) {
    const z_crc_t *table = get_crc_table();
    cipher_keys keys;
    // The keys change with every byte that passes through, so header and data must go through one
    // key state in this order.
    pk_cipher_init(password, &keys, table);
    // The length is passed explicitly; the two CRC bytes appended next bring the header to twelve
    // bytes.
    QByteArray header("\x3a\x91\x07\xe2\x5c\x48\xbd\x16\x6f\xc3", 10);
    header += char(crc >> 16);
    // The CRC's top byte comes last and is the check byte: for 0x12345678 the header ends in 0x34,
    // 0x12.
    header += char(crc >> 24);
    QByteArray out;
    for (const char c : header + data)
        out += char(pk_cipher_encode_byte(&keys, table, uchar(c)));
    return out;
}

// The first of "wrong0", "wrong1", ... whose key turns the header's last byte
// into the check byte: a wrong password that even a check at open lets pass.
QByteArray passingWrongPassword(const QByteArray &encrypted, quint32 crc) {
    // encrypted must start with a complete cipher header. The check is a single byte, so about one
    // candidate in 256 passes and the search ends soon; the fixed header makes it find the same
    // password on every run.
    const z_crc_t *table = get_crc_table();
    for (int i = 0;; ++i) {
        const QByteArray candidate = "wrong" + QByteArray::number(i);
        // Fresh keys for each candidate, since decoding the header for the last one has already
        // moved them on.
        cipher_keys keys;
        pk_cipher_init(candidate.constData(), &keys, table);
        uchar last = 0;
        // The bytes before the last are decoded for their effect on the keys; without them the
        // check byte would come out wrong.
        for (int at = 0; at < CIPHER_HEADER_SIZE; ++at)
            last = pk_cipher_decode_byte(&keys, table, uchar(encrypted.at(at)));
        if (last == uchar(crc >> 24))
            return candidate;
    }
}

} // namespace

// Two ways of using the stream run through these tests. Built from an archive's path, a PlovitFile
// has an internal Plovit that it opens and closes along with the entry; built from a Plovit
// pointer, it works on that archive's current entry and leaves the archive open. initTestCase
// makes the two shared Info-ZIP archives, and tests that need damaged or special ones build their
// own in the same folder.
class TestEntryStream : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString plainZip;     // Info-ZIP: text.txt and big.txt deflated, random.bin stored
    QString encryptedZip; // Info-ZIP with -P: the same three entries
    // The contents of the three entries, kept in memory as the reference for what the stream
    // delivers.
    QByteArray textData;
    QByteArray bigData;
    QByteArray randomData;

    QString path(const QString &name) const { return dir.filePath(name); }

    // A name other than the first two gets the random bytes, so a new entry in the shared archives
    // needs a branch of its own here.
    QByteArray contentsOf(const QString &entry) const {
        if (entry == QLatin1String("text.txt"))
            return textData;
        if (entry == QLatin1String("big.txt"))
            return bigData;
        return randomData;
    }

    // An archive whose single stored entry carries a CRC that does not match its bytes.
    QString writeBadCrcArchive(const QByteArray &contents) {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("bad.txt", contents, 0);
        // Flipping bits with a non-zero mask makes the value differ from the true CRC whatever
        // that is.
        entry.local.crc ^= 0x5A5A5A5A;
        // Both headers carry the same wrong value, so they agree with each other and only the data
        // contradicts them.
        entry.central.crc = entry.local.crc;
        const QString file = path(QStringLiteral("badcrc.zip"));
        PlovitTest::writeFile(file, builder.build());
        return file;
    }

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() {
        // Qt Test calls initTestCase once before the other slots, and a failure here stops them
        // from running against missing archives.
        QVERIFY(dir.isValid());
        // readLineOnTextEntry relies on this shape: two known lines, an empty one, and a last line
        // without a newline.
        textData = "first line\nsecond line\n\n" + PlovitTest::textBytes(3000, 1) +
                   "\nlast line without newline";
        // More than QIODevice's 16 KiB read buffer, so that reading it takes several refills.
        bigData = PlovitTest::textBytes(100000, 2);
        randomData = PlovitTest::randomBytes(40000, 3);
        const QString src = path(QStringLiteral("src"));
        QVERIFY(Peers::makeTree(src, {{QStringLiteral("text.txt"), textData},
                                      {QStringLiteral("big.txt"), bigData},
                                      {QStringLiteral("random.bin"), randomData}}));
        plainZip = path(QStringLiteral("plain.zip"));
        encryptedZip = path(QStringLiteral("encrypted.zip"));
        // Two runs on one archive: the first deflates the texts, the second adds random.bin with
        // -0, which stores it. The methods that readAllEveryEntry expects come from this split.
        QVERIFY(Peers::zip(src, {"-q", "-X", plainZip, "text.txt", "big.txt"}).ok());
        QVERIFY(Peers::zip(src, {"-q", "-X", "-0", plainZip, "random.bin"}).ok());
        QVERIFY(Peers::zip(src, {"-q", "-X", "-P", "secret", encryptedZip, "text.txt", "big.txt",
                                 "random.bin"})
                    .ok());
    }

    void internalApproachOpensReadsClosesAndReopens() {
        // Asked for in capitals and found as big.txt: csDefault matches without regard to case
        // here. getFileName() keeps the spelling that was asked for, while getActualFileName()
        // gives the archive's.
        PlovitFile file(plainZip, QStringLiteral("BIG.TXT"), Plovit::csDefault);
        QCOMPARE(file.getFileName(), QStringLiteral("BIG.TXT"));
        QVERIFY(!file.isRaw());
        // The second round shows that close() leaves the object reusable, with the archive opened
        // again from its path.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(file.getZip()->isOpen());
            QCOMPARE(file.getActualFileName(), QStringLiteral("big.txt"));
            QCOMPARE(file.readAll(), bigData);
            QVERIFY(file.atEnd());
            QCOMPARE(file.pos(), qint64(bigData.size()));
            QCOMPARE(file.pos(), file.usize());
            file.close();
            QCOMPARE(file.getZipError(), 0);
            QVERIFY(!file.isOpen());
            // The internal archive closes along with the entry, so the file on disk isn't held
            // open between rounds.
            QVERIFY(!file.getZip()->isOpen());
        }
    }

    void defaultsBeforeOpen() {
        PlovitFile file(plainZip);
        QCOMPARE(file.getCaseSensitivity(), Plovit::csDefault);
        QVERIFY(!file.isRaw());
        QCOMPARE(file.getZipName(), plainZip);
        QVERIFY(file.getFileName().isNull());
        // Without an entry name the archive opens but nothing is selected.
        QVERIFY(!file.open(QIODevice::ReadOnly));
        // The missing name is reported as a status and not as a warning, and the archive opened on
        // the way is closed again.
        QCOMPARE(file.getZipError(), int(ZA_PARAM_ERROR));
        QVERIFY(!file.getZip()->isOpen());
    }

    void readAllEveryEntry_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("expectedMethod");
        // The expected numbers are ZIP's compression methods: 8 is deflate, 0 is stored.
        QTest::newRow("deflated text") << QStringLiteral("text.txt") << 8;
        QTest::newRow("deflated, beyond 16 KiB") << QStringLiteral("big.txt") << 8;
        QTest::newRow("stored, beyond 16 KiB") << QStringLiteral("random.bin") << 0;
    }

    void readAllEveryEntry() {
        QFETCH(QString, entry);
        QFETCH(int, expectedMethod);
        Plovit zip(plainZip);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.setCurrentFile(entry));
        PlovitFile file(&zip);
        // Starting at -1 shows whether open() really fills in both values, since neither is a
        // valid answer.
        int method = -1;
        int level = -1;
        QVERIFY(file.open(QIODevice::ReadOnly, &method, &level, false));
        QCOMPARE(method, expectedMethod);
        // A level from 1 to 9 is reported for the stored entry as well, so it can't be used to
        // tell whether an entry is compressed.
        QVERIFY(level >= 1 && level <= 9);
        QCOMPARE(file.size(), qint64(contentsOf(entry).size()));
        QCOMPARE(file.readAll(), contentsOf(entry));
        QVERIFY(file.atEnd());
        QCOMPARE(file.pos(), file.usize());
        char c = 0;
        // One more read past the end must fail without harming the close, which still reports 0.
        QVERIFY(!file.getChar(&c));
        file.close();
        QCOMPARE(file.getZipError(), 0);
        // A cleared error string reads as QIODevice's default text.
        QCOMPARE(file.errorString(), QBuffer().errorString());
        // The stream never closes an archive it was given.
        QVERIFY(zip.isOpen());
    }

    void getCharDeliversEveryByte() {
        PlovitFile file(plainZip, QStringLiteral("big.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray got;
        char c = 0;
        // Each call takes one byte from QIODevice's buffer, so over 100000 bytes the loop crosses
        // many refills; a byte lost or doubled at one would show in the comparison.
        while (file.getChar(&c))
            got += c;
        QCOMPARE(got, bigData);
        file.close();
        QCOMPARE(file.getZipError(), 0);
    }

    void readLineOnTextEntry() {
        PlovitFile file(plainZip, QStringLiteral("text.txt"));
        // Text mode turns a carriage return and newline pair into a bare newline, so the joined
        // lines equal the fixture only while it has no such pairs.
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        QList<QByteArray> lines;
        while (!file.atEnd() || file.bytesAvailable() > 0)
            lines.append(file.readLine());
        QByteArray joined;
        for (const QByteArray &line : lines)
            joined += line;
        QCOMPARE(joined, textData);
        QCOMPARE(lines.first(), QByteArray("first line\n"));
        QCOMPARE(lines.at(1), QByteArray("second line\n"));
        QCOMPARE(lines.at(2), QByteArray("\n"));
        QCOMPARE(lines.last(), QByteArray("last line without newline"));
        // Each newline ends one line, and the unterminated last line adds one more.
        QCOMPARE(lines.size(), textData.count('\n') + 1);
        file.close();
    }

    void encryptedInfoZipEntriesReadWithPassword_data() {
        QTest::addColumn<QString>("entry");
        QTest::newRow("deflated") << QStringLiteral("big.txt");
        QTest::newRow("stored") << QStringLiteral("random.bin");
    }

    void encryptedInfoZipEntriesReadWithPassword() {
        QFETCH(QString, entry);
        PlovitFile file(encryptedZip, entry);
        // The literal selects the overload that takes a password; deflated and stored data are
        // decrypted through the same call.
        QVERIFY(file.open(QIODevice::ReadOnly, "secret"));
        QCOMPARE(file.readAll(), contentsOf(entry));
        file.close();
        QCOMPARE(file.getZipError(), 0);
    }

    void missingEntryFailsWithItsName() {
        PlovitFile file(plainZip, QStringLiteral("absent.txt"));
        QVERIFY(!file.open(QIODevice::ReadOnly));
        // The archive itself opens without trouble; the lookup of the name fails, and the internal
        // archive must then be closed again.
        QCOMPARE(file.getZipError(), int(ZA_NO_SUCH_ENTRY));
        QCOMPARE(file.errorString(),
                 QStringLiteral("ZIP/UNZIP API error -107: no entry named \"absent.txt\""));
        QVERIFY(!file.isOpen());
        QVERIFY(!file.getZip()->isOpen());
    }

    void refusedEntryClosesInternalArchive() {
        ZipBuilder builder;
        // Damages the local header's signature alone. The central directory stays sound, so the
        // entry is found and the failure comes when its data is about to be opened.
        builder.addEntry("broken.txt", "contents", 0).local.signature = 0x04034b51;
        const QString file = path(QStringLiteral("badlocal.zip"));
        QVERIFY(PlovitTest::writeFile(file, builder.build()));
        PlovitFile stream(file, QStringLiteral("broken.txt"));
        // A second attempt has to fail in the same way, which it would not if the first had left
        // the stream or its archive half open.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY(!stream.open(QIODevice::ReadOnly));
            QCOMPARE(stream.getZipError(), int(ZA_BAD_ARCHIVE));
            QCOMPARE(
                stream.errorString(),
                QStringLiteral("ZIP/UNZIP API error -103: damaged header in entry \"broken.txt\""));
            QVERIFY(!stream.isOpen());
            QVERIFY(!stream.getZip()->isOpen());
        }
    }

    void crcFailureKeepsStreamOpen() {
        const QString file = writeBadCrcArchive("these bytes do not match");
        PlovitFile stream(file, QStringLiteral("bad.txt"));
        QVERIFY(stream.open(QIODevice::ReadOnly));
        // The bytes are delivered in full although they are wrong: the CRC is judged at close, so
        // a caller must check the status after close() before relying on them.
        QCOMPARE(stream.readAll(), QByteArray("these bytes do not match"));
        QVERIFY(stream.atEnd());
        stream.close();
        QCOMPARE(stream.getZipError(), int(ZA_CRC_ERROR));
        QCOMPARE(stream.errorString(),
                 QStringLiteral("ZIP/UNZIP API error -105: damaged data in entry "
                                "\"bad.txt\" (CRC mismatch)"));
        // A CRC mismatch at close leaves both the stream and its internal archive open, unlike a
        // read failure, which close() reports while still closing.
        QVERIFY(stream.isOpen());
        QVERIFY(stream.getZip()->isOpen());
        stream.close();
        // Closing again doesn't repeat the CRC error: ZA_PARAM_ERROR replaces it and the stream
        // still counts as open. A caller must save the first status and must not loop until
        // isOpen() turns false.
        QCOMPARE(stream.getZipError(), int(ZA_PARAM_ERROR));
        QCOMPARE(
            stream.errorString(),
            QStringLiteral("ZIP/UNZIP API error -102: %1")
                .arg(QStringLiteral("request refused in entry \"bad.txt\": a wrong state, a value "
                                    "out of range, or a limit of the ZIP format passed")));
        QVERIFY(stream.isOpen());
    }

    void crcIsNotCheckedForPartialRead() {
        // Larger than the device's read buffer, so one getChar leaves most unread.
        const QByteArray contents = PlovitTest::randomBytes(3 * 16384, 5);
        // Three times 16384 is 49152 bytes, so a single refill of the buffer can't reach the end.
        const QString file = writeBadCrcArchive(contents);
        PlovitFile stream(file, QStringLiteral("bad.txt"));
        QVERIFY(stream.open(QIODevice::ReadOnly));
        char c = 0;
        QVERIFY(stream.getChar(&c));
        QCOMPARE(c, contents.at(0));
        QVERIFY(!stream.atEnd());
        stream.close();
        // A CRC covers the whole entry, so after a partial read there is nothing to compare, and
        // the wrong value goes unreported.
        QCOMPARE(stream.getZipError(), 0);
        QVERIFY(!stream.isOpen());
    }

    void sizeRawAgainstPlain() {
        Plovit zip(plainZip);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.setCurrentFile(QStringLiteral("big.txt")));
        PlovitFile file(&zip);
        // Sizes describe the current entry, open or not.
        const qint64 compressed = file.csize();
        QCOMPARE(file.usize(), qint64(bigData.size()));
        QVERIFY(compressed > 0 && compressed < bigData.size());

        int method = -1;
        // The last argument asks for the raw bytes, and the level pointer may be null when the
        // caller doesn't want it.
        QVERIFY(file.open(QIODevice::ReadOnly, &method, nullptr, true));
        QVERIFY(file.isRaw());
        QCOMPARE(method, 8);
        // In raw mode size() gives the compressed size, the number of bytes that will actually be
        // delivered.
        QCOMPARE(file.size(), compressed);
        const QByteArray raw = file.readAll();
        QCOMPARE(qint64(raw.size()), compressed);
        // Decompressing by hand proves that the raw bytes are the entry's untouched deflate
        // stream.
        QCOMPARE(inflateRaw(raw, bigData.size()), bigData);
        file.close();
        QCOMPARE(file.getZipError(), 0);

        QVERIFY(file.open(QIODevice::ReadOnly));
        // The raw setting belongs to one open and doesn't carry over to the next.
        QVERIFY(!file.isRaw());
        QCOMPARE(file.size(), qint64(bigData.size()));
        file.close();
    }

    void queriesFollowTheArchivesCurrentEntry() {
        Plovit zip(plainZip);
        QVERIFY(zip.open(Plovit::mdUnzip));
        PlovitFile file(&zip);
        PlovitFileInfo info;
        // With the archive open but no entry selected the query fails quietly: false is the
        // answer, and the status stays 0.
        QVERIFY(!file.getFileInfo(&info));
        QCOMPARE(file.getZipError(), 0);
        QVERIFY(file.getActualFileName().isNull());

        QVERIFY(zip.setCurrentFile(QStringLiteral("text.txt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.getFileInfo(&info));
        QCOMPARE(info.name, QStringLiteral("text.txt"));
        QCOMPARE(info.uncompressedSize, quint32(textData.size()));
        QCOMPARE(info.crc, zbCrc32(textData));

        // Moving the archive on does not disturb the open entry, but the
        // queries now describe the new current entry.
        QVERIFY(zip.setCurrentFile(QStringLiteral("random.bin")));
        QCOMPARE(file.getActualFileName(), QStringLiteral("random.bin"));
        QCOMPARE(file.usize(), qint64(randomData.size()));
        // random.bin is stored, so its compressed and uncompressed sizes are equal.
        QCOMPARE(file.csize(), qint64(randomData.size()));
        // Still text.txt, although the archive now points at random.bin: the open entry reads from
        // its own place, while name and size queries follow the archive.
        QCOMPARE(file.readAll(), textData);
        file.close();
        QCOMPARE(file.getZipError(), 0);
    }

    void closeAfterArchiveWasClosedIsSilent() {
        Plovit zip(plainZip);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.setCurrentFile(QStringLiteral("text.txt")));
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The archive closes underneath the open stream, which learns of it at its next call.
        zip.close();
        // Silent, but not a success: the entry was finished by the archive's
        // close, not read to its end here. The stream is closed all the same.
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_PARAM_ERROR));
        QVERIFY(!file.isOpen());
    }

    // Loops that run until atEnd() see every byte, although the first read
    // takes the whole entry into QIODevice's buffer.
    void loopsUntilAtEndSeeTheWholeEntry_data() {
        // Each row reads one of two entries built with the given method: numbered lines through
        // readLine(), or integers through QDataStream.
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("dataStream");
        QTest::newRow("readLine, stored") << 0 << false;
        QTest::newRow("readLine, deflated") << 8 << false;
        QTest::newRow("QDataStream, stored") << 0 << true;
        QTest::newRow("QDataStream, deflated") << 8 << true;
    }

    void loopsUntilAtEndSeeTheWholeEntry() {
        QFETCH(int, method);
        QFETCH(bool, dataStream);
        ZipBuilder builder;
        builder.addEntry("lines.txt", hundredLines(), method);
        builder.addEntry("values.bin", thousandValues(), method);
        const QString file = path(QStringLiteral("loops-%1.zip").arg(method));
        QVERIFY(PlovitTest::writeFile(file, builder.build()));

        if (!dataStream) {
            PlovitFile entry(file, QStringLiteral("lines.txt"));
            QVERIFY(entry.open(QIODevice::ReadOnly | QIODevice::Text));
            QByteArray joined;
            int lines = 0;
            // atEnd() has to count bytes still waiting in the buffer. If it asked the engine
            // alone, it would turn true after the first line, when all 2090 bytes have already
            // been fetched.
            while (!entry.atEnd()) {
                joined += entry.readLine();
                ++lines;
            }
            // Counted as well as joined, since a surplus pass that returned an empty line would
            // not change the joined text.
            QCOMPARE(lines, 100);
            QCOMPARE(joined, hundredLines());
            entry.close();
            QCOMPARE(entry.getZipError(), 0);
            return;
        }
        PlovitFile entry(file, QStringLiteral("values.bin"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QDataStream in(&entry);
        QList<qint32> values;
        // QDataStream passes atEnd() on to the device. If it turned true too late, one more read
        // would set a bad status and append a surplus value.
        while (!in.atEnd()) {
            qint32 value = 0;
            in >> value;
            values.append(value);
        }
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(values.size(), 1000);
        for (qint32 i = 0; i < 1000; ++i)
            QCOMPARE(values.at(i), i * 7 - 3000);
        entry.close();
        QCOMPARE(entry.getZipError(), 0);
    }

    // pos() counts what the caller consumed, as QIODevice's does: bytes the
    // base holds in its buffer are not yet read.
    void posCountsWhatTheCallerConsumed() {
        ZipBuilder builder;
        builder.addEntry("lines.txt", hundredLines(), 8);
        const QString file = path(QStringLiteral("pos.zip"));
        QVERIFY(PlovitTest::writeFile(file, builder.build()));
        PlovitFile entry(file, QStringLiteral("lines.txt"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.pos(), qint64(0));
        // This takes in the whole entry but hands out 20 bytes, so pos() must be 20 and not 2090.
        const QByteArray first = entry.readLine();
        QCOMPARE(first, QByteArray("line 0 of the entry\n"));
        QCOMPARE(entry.pos(), qint64(first.size()));
        QVERIFY(entry.bytesAvailable() > 0);
        // Peeking looks ahead in the buffer and consumes nothing: pos() stays at 20.
        QCOMPARE(entry.peek(5), QByteArray("line "));
        QCOMPARE(entry.pos(), qint64(first.size()));
        char c = 0;
        QVERIFY(entry.getChar(&c));
        QCOMPARE(entry.pos(), qint64(first.size() + 1));
        // The byte read just before took pos() to 21; putting it back returns it to 20.
        entry.ungetChar(c);
        QCOMPARE(entry.pos(), qint64(first.size()));
        // Bytes read in a transaction that is rolled back are not consumed.
        entry.startTransaction();
        QCOMPARE(entry.read(7), QByteArray("line 1 "));
        QCOMPARE(entry.pos(), qint64(first.size() + 7));
        entry.rollbackTransaction();
        QCOMPARE(entry.pos(), qint64(first.size()));
        entry.readAll();
        // The final count covers the entry once, with no trace of the bytes that were peeked at,
        // put back or rolled back.
        QCOMPARE(entry.pos(), qint64(hundredLines().size()));
        QVERIFY(entry.atEnd());
        entry.close();
        QCOMPARE(entry.getZipError(), 0);
    }

    // A transaction left open at close must not cost the next entry its
    // first bytes.
    void closeRollsBackATransaction_data() {
        QTest::addColumn<bool>("readToEnd");
        QTest::newRow("part read") << false;
        QTest::newRow("read to the end") << true;
    }

    void closeRollsBackATransaction() {
        // The two rows matter because close() checks the CRC only after a complete read, and the
        // transaction must be undone on either path.
        QFETCH(bool, readToEnd);
        Plovit zip(plainZip);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.setCurrentFile(QStringLiteral("text.txt")));
        PlovitFile entry(&zip);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // While a transaction is open QIODevice keeps what was read so that it can be given back.
        // Left in the buffer after close, those bytes would come out ahead of the next entry's.
        entry.startTransaction();
        if (readToEnd)
            QCOMPARE(entry.readAll(), textData);
        else
            QCOMPARE(entry.read(10), textData.left(10));
        entry.close();
        QCOMPARE(entry.getZipError(), 0);
        QVERIFY(!entry.isOpen());
        QVERIFY(!entry.isTransactionStarted());

        QVERIFY(zip.setCurrentFile(QStringLiteral("big.txt")));
        // The same stream object is used on purpose: a leftover transaction or buffer would show
        // in the position or at the start of big.txt.
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.pos(), qint64(0));
        QCOMPARE(entry.readAll(), bigData);
        entry.close();
        QCOMPARE(entry.getZipError(), 0);
    }

    // A stream whose archive was closed under it never reaches the engine
    // again, whatever the archive was reopened as: its calls fail with
    // ZA_PARAM_ERROR, and the archive's new session works as if it were not there.
    void detachedStreamTouchesNothing_data() {
        // reopenAs holds the mode the archive is opened in again after the close; mdNotOpen means
        // that it stays closed.
        QTest::addColumn<bool>("streamWrites");
        QTest::addColumn<int>("reopenAs");
        QTest::newRow("reader, archive closed") << false << int(Plovit::mdNotOpen);
        QTest::newRow("reader, archive reopened to read") << false << int(Plovit::mdUnzip);
        QTest::newRow("reader, archive reopened to write") << false << int(Plovit::mdCreate);
        QTest::newRow("writer, archive closed") << true << int(Plovit::mdNotOpen);
        QTest::newRow("writer, archive reopened to read") << true << int(Plovit::mdUnzip);
        QTest::newRow("writer, archive reopened to add") << true << int(Plovit::mdAdd);
    }

    void detachedStreamTouchesNothing() {
        QFETCH(bool, streamWrites);
        QFETCH(int, reopenAs);
        const Plovit::Mode mode = Plovit::Mode(reopenAs);
        ZipBuilder builder;
        builder.addEntry("old.txt", "the old entry's bytes", 8);
        const QString file = path(QStringLiteral("detached.zip"));
        QVERIFY(PlovitTest::writeFile(file, builder.build()));

        Plovit zip(file);
        // Bound to an archive that isn't open yet, which is allowed: the archive's mode matters
        // when the stream is opened.
        PlovitFile stream(&zip);
        if (streamWrites) {
            QVERIFY(zip.open(Plovit::mdAdd));
            QVERIFY(stream.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("new.txt"))));
            QCOMPARE(stream.write("written before the close"), qint64(24));
        } else {
            QVERIFY(zip.open(Plovit::mdUnzip));
            QVERIFY(zip.setCurrentFile(QStringLiteral("old.txt")));
            QVERIFY(stream.open(QIODevice::ReadOnly));
        }
        // Closing the archive with an entry still open succeeds and reports no error; it is the
        // stream that is cut off from then on.
        zip.close();
        QCOMPARE(zip.getZipError(), 0);
        if (mode != Plovit::mdNotOpen)
            QVERIFY(zip.open(mode));
        if (mode == Plovit::mdUnzip)
            QVERIFY(zip.setCurrentFile(QStringLiteral("old.txt")));

        if (streamWrites) {
            // Refused even when the archive is open for adding again, because the stream belongs
            // to the session that ended.
            QCOMPARE(stream.write("after"), qint64(-1));
            QCOMPARE(stream.getZipError(), int(ZA_PARAM_ERROR));
            // The position stays at the 24 bytes accepted before the close, so the refused write
            // isn't counted.
            QCOMPARE(stream.pos(), qint64(24));
        } else {
            char buffer[16];
            // Returns -1 and not 0, so a caller can tell a lost archive from an ordinary end of
            // data.
            QCOMPARE(stream.read(buffer, sizeof buffer), qint64(-1));
            QCOMPARE(stream.getZipError(), int(ZA_PARAM_ERROR));
            // True although nothing was read, so that a loop running until atEnd() stops.
            QVERIFY(stream.atEnd());
            QCOMPARE(stream.pos(), qint64(0));
            QCOMPARE(stream.size(), qint64(-1));
            QCOMPARE(stream.getZipError(), int(ZA_PARAM_ERROR));
        }
        stream.close();
        QCOMPARE(stream.getZipError(), int(ZA_PARAM_ERROR));
        // Only the start of the text is compared, which leaves the entry's name open, since it
        // differs between the reading and writing rows.
        QVERIFY2(stream.errorString().startsWith(
                     QStringLiteral("ZIP/UNZIP API error -102: request refused in entry ")),
                 qPrintable(stream.errorString()));
        // The close reports an error and still ends the open, which is what lets the same object
        // be opened again below.
        QVERIFY(!stream.isOpen());

        // The archive's new session is whole, and the stream serves it again.
        if (mode == Plovit::mdUnzip) {
            // A stream that was reading is opened again itself. For one that was writing, a
            // separate reader checks that the old entry is still whole.
            if (streamWrites) {
                PlovitFile reader(&zip);
                QVERIFY(reader.open(QIODevice::ReadOnly));
                QCOMPARE(reader.readAll(), QByteArray("the old entry's bytes"));
                reader.close();
            } else {
                QVERIFY(stream.open(QIODevice::ReadOnly));
                QCOMPARE(stream.readAll(), QByteArray("the old entry's bytes"));
                stream.close();
                QCOMPARE(stream.getZipError(), 0);
            }
        } else if (mode != Plovit::mdNotOpen) {
            PlovitFile writer(&zip);
            // A stream that was writing writes again itself, and a fresh one stands in for the
            // reader, so both kinds of row end with later.txt in the archive.
            PlovitFile &next = streamWrites ? stream : writer;
            QVERIFY(next.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("later.txt"))));
            QCOMPARE(next.write("a later entry"), qint64(13));
            next.close();
            QCOMPARE(next.getZipError(), 0);
        }
        if (zip.isOpen()) {
            zip.close();
            QCOMPARE(zip.getZipError(), 0);
        }
        QString log;
        // Info-ZIP tests the finished file, a judgement independent of the library that wrote it.
        QVERIFY2(Peers::unzipTest(file, QByteArray(), &log), qPrintable(log));
        QVERIFY(zip.open(Plovit::mdUnzip));
        QStringList names;
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
            names << zip.getCurrentFileName();
        zip.close();
        // What the archive's own close made of the entry left open is its own
        // business; the later session's entries are all there.
        if (mode == Plovit::mdCreate)
            QCOMPARE(names, QStringList{QStringLiteral("later.txt")});
        else
            QVERIFY(names.startsWith(QStringLiteral("old.txt")));
        if (mode == Plovit::mdAdd)
            QCOMPARE(names.last(), QStringLiteral("later.txt"));
    }

    // The documented pattern, copied as it stands: read, close, then ask
    // getZipError(). A read that failed stays reported after close.
    void readFailureStaysReportedAfterClose_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("ownArchive");
        QTest::addColumn<QByteArray>("password");
        // The size and the seed, 31, must match the calls in readFailureStaysReportedAfterClose,
        // which makes the same text again to compare with.
        const QByteArray content = PlovitTest::textBytes(50000, 31);
        const quint32 crc = zbCrc32(content);

        // A deflate block of the reserved type: inflate refuses it at once.
        ZipBuilder damaged;
        ZipBuilder::Entry &bad = damaged.addEntry("entry.txt", content, 8);
        bad.data = zbDeflate(content);
        // The bits of 0x07 are 111: the lowest marks a final block, and the next two give block
        // type 3, which deflate reserves.
        bad.data[0] = char(0x07);
        const QString damagedFile = path(QStringLiteral("damaged.zip"));
        QVERIFY(PlovitTest::writeFile(damagedFile, damaged.build()));

        ZipBuilder encrypted;
        ZipBuilder::Entry &secret = encrypted.addEntry("entry.txt", content, 8);
        secret.data = encryptFixed(zbDeflate(content), "right", crc);
        // Bit 0 of the flags marks the entry as encrypted, and both headers must say so.
        secret.local.flags = secret.central.flags = 1;
        // Encryption puts a cipher header in front of the data, so the compressed size has to be
        // taken again after the data is replaced.
        secret.local.compressedSize = secret.central.compressedSize = quint32(secret.data.size());
        const QString encryptedFile = path(QStringLiteral("wrongpassword.zip"));
        QVERIFY(PlovitTest::writeFile(encryptedFile, encrypted.build()));
        // A password refused at open would never reach the read. This one passes the check byte,
        // so the wrong key shows only in the bytes it produces.
        const QByteArray wrong = passingWrongPassword(secret.data, crc);

        QTest::newRow("damaged data") << damagedFile << false << QByteArray();
        QTest::newRow("damaged data, own archive") << damagedFile << true << QByteArray();
        QTest::newRow("wrong password") << encryptedFile << false << wrong;
        QTest::newRow("wrong password, own archive") << encryptedFile << true << wrong;
        // The right password is the control: it proves that the encrypted fixture is sound and
        // that the failures come from the key.
        QTest::newRow("right password") << encryptedFile << true << QByteArray("right");
    }

    void readFailureStaysReportedAfterClose() {
        QFETCH(QString, fixture);
        QFETCH(bool, ownArchive);
        QFETCH(QByteArray, password);
        const char *pwd = password.isEmpty() ? nullptr : password.constData();
        const bool right = password == "right";
        Plovit zip(fixture);
        PlovitFile external(&zip);
        PlovitFile own(fixture, QStringLiteral("entry.txt"));
        // Both streams are built on the same file, but only the one chosen here is opened, so a
        // single body covers both approaches.
        PlovitFile &entry = ownArchive ? own : external;
        if (!ownArchive) {
            QVERIFY(zip.open(Plovit::mdUnzip));
            QVERIFY(zip.goToFirstFile());
        }
        QVERIFY(entry.open(QIODevice::ReadOnly, pwd));
        const QByteArray got = entry.readAll();
        // Saved before close(), which sets a status of its own, so that the two can be compared
        // afterwards.
        const int readStatus = entry.getZipError();
        entry.close();
        if (right) {
            QCOMPARE(got, PlovitTest::textBytes(50000, 31));
            QCOMPARE(entry.getZipError(), 0);
            return;
        }
        // However the wrong bytes show (inflate refusing them, or their CRC
        // at close), close reports them.
        QVERIFY(got != PlovitTest::textBytes(50000, 31));
        // This is the point of the documented pattern: a caller that asks only after close() still
        // learns that the read failed.
        QVERIFY(entry.getZipError() != ZA_OK);
        QVERIFY2(entry.errorString().startsWith(
                     QStringLiteral("ZIP/UNZIP API error %1: ").arg(entry.getZipError())),
                 qPrintable(entry.errorString()));
        // A wrong password is named as the likelier cause only where one was given.
        QVERIFY2(entry.errorString().contains(
                     password.isEmpty() ? QLatin1String("damaged data")
                                        : QLatin1String("wrong password or damaged data")),
                 qPrintable(entry.errorString()));
        // Wrong bytes can show in two ways. Inflate may refuse them during the read, or it may
        // accept them and leave the CRC to fail at close; both branches are valid outcomes for a
        // wrong password.
        if (readStatus != ZA_OK) {
            // The read failed: close reports that failure, and ends the open.
            QCOMPARE(entry.getZipError(), readStatus);
            QVERIFY(!entry.isOpen());
            // An internal archive is closed along with the failed entry; one passed in from
            // outside stays open for its owner.
            QCOMPARE(entry.getZip()->isOpen(), !ownArchive);
            // Nothing past the failure was delivered, and a reopened entry starts afresh.
            QVERIFY(entry.open(QIODevice::ReadOnly, pwd));
            QCOMPARE(entry.readAll(), got);
            // Reading on after the failure gives nothing more, and atEnd() turns true, so a read
            // loop ends instead of spinning.
            QCOMPARE(entry.read(1), QByteArray());
            QVERIFY(entry.atEnd());
            QCOMPARE(entry.getZipError(), readStatus);
            entry.close();
            QCOMPARE(entry.getZipError(), readStatus);
        } else {
            QCOMPARE(entry.getZipError(), int(ZA_CRC_ERROR));
        }
    }

    void readDataTakesSizesBeyond32Bits_data() {
        QTest::addColumn<qint64>("request");
        // Sizes chosen to go wrong if cut to 32 bits: 4 GiB would become 0, 4 GiB + 10 would
        // become 10, and 8 GiB + 1 would become 1.
        QTest::newRow("4 GiB") << (qint64(1) << 32);
        QTest::newRow("4 GiB + 10") << (qint64(1) << 32) + 10;
        QTest::newRow("8 GiB + 1") << (qint64(1) << 33) + 1;
    }

    void readDataTakesSizesBeyond32Bits() {
        QFETCH(qint64, request);
        Plovit zip(plainZip);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.setCurrentFile(QStringLiteral("random.bin")));
        // The probe calls readData() directly, because a read through QIODevice could split the
        // request before it got there.
        ProbeFile file(&zip);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The reader stops at the entry's end, so the buffer need only hold the entry.
        QByteArray buffer(randomData.size(), '\0');
        QCOMPARE(file.readData(buffer.data(), request), qint64(randomData.size()));
        QCOMPARE(buffer, randomData);
        // At the end the answer is 0, not -1: the entry is finished and nothing failed.
        QCOMPARE(file.readData(buffer.data(), request), qint64(0));
        file.close();
        QCOMPARE(file.getZipError(), 0);
    }

    void bindingWarnings() {
        PlovitFile unbound;
        // The expected warning is registered before the call that emits it, as throughout these
        // tests.
        PlovitTest::expectWarning("PlovitFile::setFileName(): call setZipName() first");
        unbound.setFileName(QStringLiteral("x"));
        QVERIFY(unbound.getFileName().isNull());

        Plovit zip(plainZip);
        PlovitFile external(&zip);
        PlovitTest::expectWarning(
            "PlovitFile::setFileName(): should not be used when not using internal Plovit");
        // An entry name belongs to the internal approach; with an outside archive the current
        // entry decides, so the name is refused and stays null.
        external.setFileName(QStringLiteral("x"));
        QVERIFY(external.getFileName().isNull());

        PlovitFile reading(plainZip, QStringLiteral("text.txt"), Plovit::csSensitive);
        QVERIFY(reading.open(QIODevice::ReadOnly));
        PlovitTest::expectWarning(
            "PlovitFile::setFileName(): can not set file name for already opened file");
        reading.setFileName(QStringLiteral("big.txt"), Plovit::csInsensitive);
        PlovitTest::expectWarning(
            "PlovitFile::setZipName(): file is already open - can not set ZIP name");
        reading.setZipName(path(QStringLiteral("other.zip")));
        PlovitTest::expectWarning("PlovitFile::setZip(): file is already open - can not set ZIP");
        reading.setZip(&zip);
        // The refused calls must change nothing: name, case setting and archive path are as
        // before, and the open entry still reads to its end.
        QCOMPARE(reading.getFileName(), QStringLiteral("text.txt"));
        QCOMPARE(reading.getCaseSensitivity(), Plovit::csSensitive);
        QCOMPARE(reading.getZipName(), plainZip);
        QCOMPARE(reading.readAll(), textData);
        reading.close();

        // Rebinding while closed: setZip drops the name, setZipName keeps it.
        reading.setZipName(path(QStringLiteral("other.zip")));
        QCOMPARE(reading.getFileName(), QStringLiteral("text.txt"));
        // With an outside archive the name would have no meaning, so it is dropped, whereas a new
        // path keeps it to look up in the other archive.
        reading.setZip(&zip);
        QVERIFY(reading.getFileName().isNull());
        QCOMPARE(reading.getZip(), &zip);
    }

    void readOpenWarnings() {
        PlovitTest::expectWarning("PlovitFile::open(): zip is NULL");
        PlovitFile unbound;
        QVERIFY(!unbound.open(QIODevice::ReadOnly));

        PlovitFile internal(plainZip, QStringLiteral("text.txt"));
        PlovitTest::expectWarning("PlovitFile::open(): Unbuffered mode is not supported");
        QVERIFY(!internal.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        PlovitTest::expectWarning("PlovitFile::open(): open mode 3 not supported by this function");
        // ReadWrite is the sum of ReadOnly, 1, and WriteOnly, 2, hence the 3 in the message.
        QVERIFY(!internal.open(QIODevice::ReadWrite));
        // The QIODevice form only reads.
        PlovitTest::expectWarning("PlovitFile::open(): open mode 2 not supported by this function");
        QVERIFY(!internal.open(QIODevice::WriteOnly));
        // The mode is refused before the internal archive is touched, so there is nothing to undo.
        QVERIFY(!internal.getZip()->isOpen());

        QVERIFY(internal.open(QIODevice::ReadOnly));
        PlovitTest::expectWarning("PlovitFile::open(): already opened");
        QVERIFY(!internal.open(QIODevice::ReadOnly));
        // The refused second open doesn't disturb the first, which must still be closed.
        QVERIFY(internal.isOpen());
        internal.close();

        Plovit zip(plainZip);
        // Opening an archive selects no entry; setCurrentFile() or goToFirstFile() has to come
        // before an outside stream can read.
        QVERIFY(zip.open(Plovit::mdUnzip));
        PlovitFile external(&zip);
        PlovitTest::expectWarning("PlovitFile::open(): zip does not have current file");
        QVERIFY(!external.open(QIODevice::ReadOnly));

        Plovit writing(path(QStringLiteral("writing.zip")));
        QVERIFY(writing.open(Plovit::mdCreate));
        PlovitFile onWriter(&writing);
        PlovitTest::expectWarning(
            "PlovitFile::open(): file open mode 1 incompatible with ZIP open mode 2");
        // An archive being created can't be read from, so the direction of the stream has to fit
        // the archive's mode.
        QVERIFY(!onWriter.open(QIODevice::ReadOnly));
        // Sizes exist only for an archive being read.
        QCOMPARE(onWriter.csize(), qint64(-1));
        QCOMPARE(onWriter.usize(), qint64(-1));
        writing.close();

        PlovitFile emptied(&zip);
        // Passing null unbinds the stream, which then behaves like one that was never bound.
        emptied.setZip(nullptr);
        PlovitTest::expectWarning("PlovitFile::open(): zip is NULL");
        QVERIFY(!emptied.open(QIODevice::ReadOnly));
    }

    void queryWarnings() {
        PlovitFile unbound;
        PlovitTest::expectWarning("PlovitFile::pos(): call setZipName() or setZip() first");
        QCOMPARE(unbound.pos(), qint64(-1));
        PlovitTest::expectWarning("PlovitFile::atEnd(): call setZipName() or setZip() first");
        // atEnd() is false here although nothing can be read, so a loop on it alone would not end;
        // open() must have succeeded first.
        QVERIFY(!unbound.atEnd());
        PlovitTest::expectWarning("PlovitFile::size(): file is not open");
        QCOMPARE(unbound.size(), qint64(-1));
        // Nothing bound, nothing to close: silent.
        unbound.close();

        PlovitFile closed(plainZip, QStringLiteral("text.txt"));
        PlovitTest::expectWarning("PlovitFile::pos(): file is not open");
        QCOMPARE(closed.pos(), qint64(-1));
        PlovitTest::expectWarning("PlovitFile::atEnd(): file is not open");
        QVERIFY(!closed.atEnd());
        PlovitTest::expectWarning("PlovitFile::size(): file is not open");
        QCOMPARE(closed.size(), qint64(-1));
        // The internal archive is closed too, so close says nothing.
        closed.close();
        PlovitTest::expectWarning("Plovit::getCurrentFileName(): ZIP is not open in mdUnzip mode");
        // This warning comes from Plovit itself, because the name query is passed on to the
        // archive, which isn't open.
        QVERIFY(closed.getActualFileName().isNull());

        Plovit zip(plainZip);
        QVERIFY(zip.open(Plovit::mdUnzip));
        ProbeFile external(&zip);
        PlovitTest::expectWarning("PlovitFile::close(): file isn't open");
        // Closing a stream that isn't open draws a warning when its archive is open, while the
        // internal case above, with the archive closed too, stays silent.
        external.close();

        // A mode that neither reads nor writes cannot come from open, only from a subclass.
        external.setOpenMode(QIODevice::Text);
        PlovitTest::expectWarning("Wrong open mode: 16");
        external.close();
        // close() gives up without changing the state, so the mode has to be reset by hand before
        // the object is destroyed.
        QVERIFY(external.isOpen());
        external.setOpenMode(QIODevice::NotOpen);
    }

    void metaObjectAndTranslationContext() {
        PlovitFile file;
        // Cast through the base pointer, since from a PlovitFile pointer the cast would prove
        // nothing about the run-time type.
        QIODevice *device = &file;
        QCOMPARE(qobject_cast<PlovitFile *>(device), &file);
        QVERIFY(file.inherits("QIODevice"));
        QCOMPARE(file.metaObject()->className(), "PlovitFile");
        QCOMPARE(PlovitFile::staticMetaObject.superClass(), &QIODevice::staticMetaObject);
        // Equal counts mean that the class adds no signals, slots or invokable methods to those of
        // QIODevice; the next comparison says the same of properties.
        QCOMPARE(PlovitFile::staticMetaObject.methodCount(),
                 QIODevice::staticMetaObject.methodCount());
        QCOMPARE(PlovitFile::staticMetaObject.propertyCount(),
                 QIODevice::staticMetaObject.propertyCount());
        QVERIFY(file.isSequential());

        ContextTranslator translator;
        // Installed before the texts are made, as tr() looks them up at the moment of the call.
        QCoreApplication::installTranslator(&translator);
        const QString tr2 = PlovitFile::tr("hello", "greeting");
        const QString tr3 = PlovitFile::tr("hello", nullptr, 2);
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        const QString utf2 = PlovitFile::trUtf8("hello", "greeting");
        const QString utf3 = PlovitFile::trUtf8("hello", nullptr, 2);
        QT_WARNING_POP

        // The status text goes through the same context.
        PlovitFile missing(path(QStringLiteral("nowhere.zip")), QStringLiteral("x"));
        QVERIFY(!missing.open(QIODevice::ReadOnly));
        // Taken out before the comparisons, because a failing one leaves the function at once.
        // errorString() is read after this and still has the prefix, so the text was translated
        // when the open failed.
        QCoreApplication::removeTranslator(&translator);

        QCOMPARE(tr2, QStringLiteral("[PlovitFile] hello"));
        QCOMPARE(tr3, QStringLiteral("[PlovitFile] hello"));
        QCOMPARE(utf2, QStringLiteral("[PlovitFile] hello"));
        QCOMPARE(utf3, QStringLiteral("[PlovitFile] hello"));
        // The status is that of an archive that can't be opened; the missing entry name is never
        // looked up.
        QCOMPARE(missing.getZipError(), int(ZA_OPEN_ERROR));
        QCOMPARE(missing.errorString(),
                 QStringLiteral("[PlovitFile] ZIP/UNZIP API error -1000: cannot open the archive: "
                                "missing, unreadable, or not a ZIP archive"));
    }
};

QTEST_GUILESS_MAIN(TestEntryStream)
#include "tst_entry_stream.moc"
