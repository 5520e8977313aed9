// Archives read front to back from sequential devices (a process's output, a
// pipe of our own, a local socket): our own archives of every method and
// cipher give what the random-access reader gives; stored entries whose end
// only their descriptor tells are found past false descriptors; truncated
// and damaged streams fail with the reader's words; the calls that need the
// central directory before it comes are refused with a sentence.
// Layer: archive

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>

#include "testsupport.h"

namespace {

// Bytes that arrive in pieces of a chosen size and cannot be sought, as from
// a pipe; the end of the bytes is the end of the stream.
class PipeBytes : public QIODevice {
public:
    PipeBytes(const QByteArray &bytes, qint64 piece) : m_bytes(bytes), m_piece(piece) {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        return m_bytes.size() - m_at + QIODevice::bytesAvailable();
    }
    qint64 consumed() const { return m_at; }

protected:
    qint64 readData(char *data, qint64 maxSize) override {
        const qint64 count = qMin(qMin(maxSize, m_piece), qint64(m_bytes.size()) - m_at);
        if (count <= 0)
            return 0;
        memcpy(data, m_bytes.constData() + m_at, size_t(count));
        m_at += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_piece;
    qint64 m_at = 0;
};

// An entry as a walk saw it: its information after its data was read.
struct ReadEntry {
    QString name;
    QByteArray data;
    PlovitFileInfo info;
};

// Walks the archive on an open device and reads every entry whole (with the
// password where one is given); *status is the walk's end (ZA_OK once the
// directory was checked) or the first failure, *error its sentence.
QList<ReadEntry> walk(QIODevice *device, int *status, QString *error,
                      const char *password = nullptr) {
    QList<ReadEntry> entries;
    Plovit zip(device);
    *status = ZA_OPEN_ERROR;
    if (!zip.open(Plovit::mdUnzip))
        return entries;
    *status = ZA_OK;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        ReadEntry entry;
        entry.name = zip.getCurrentFileName();
        PlovitFile file(&zip);
        if (!file.open(QIODevice::ReadOnly, password)) {
            *status = file.getZipError();
            *error = file.errorString();
            return entries;
        }
        entry.data = file.readAll();
        file.close();
        if (file.getZipError() != ZA_OK) {
            *status = file.getZipError();
            *error = file.errorString();
            return entries;
        }
        zip.getCurrentFileInfo(&entry.info);
        entries << entry;
    }
    if (zip.getZipError() != ZA_OK) {
        *status = zip.getZipError();
        *error = zip.errorString();
    }
    zip.close();
    return entries;
}

// ---- archives laid out by hand ----------------------------------------------

void put16(QByteArray *out, quint32 value) {
    out->append(char(value & 0xFF));
    out->append(char((value >> 8) & 0xFF));
}

void put32(QByteArray *out, quint32 value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put64(QByteArray *out, quint64 value) {
    put32(out, quint32(value));
    put32(out, quint32(value >> 32));
}

quint32 le16(const QByteArray &bytes, qint64 at) {
    return quint32(quint8(bytes[int(at)])) | quint32(quint8(bytes[int(at + 1)])) << 8;
}

quint32 crcOf(const QByteArray &data) {
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

// One entry of a hand-made archive: stored or deflated, its sizes in its
// local header or in a descriptor behind its data (signed or not, with
// ZIP64 sizes where the local header has a ZIP64 field).
struct Laid {
    QByteArray name;
    QByteArray data;
    int method = 0;
    bool described = true;
    bool signedDescriptor = true;
    bool zip64 = false;
    quint32 flagsExtra = 0;
    QByteArray compressed; // the data as stored, when not stored or deflated here
    // Without a descriptor: the local header's compressed size left 0, and
    // the uncompressed one given as this where it is not -1.
    bool localCompressedZero = false;
    qint64 localUncompressed = -1;
};

// Where each record of a laid archive begins, for cutting and patching it.
struct Layout {
    QList<qint64> locals, datas, descriptors, centrals;
    qint64 end = 0;
};

QByteArray layArchive(const QList<Laid> &entries, Layout *layout = nullptr,
                      const QByteArray &comment = QByteArray()) {
    QByteArray out;
    QByteArray directory;
    Layout places;
    for (const Laid &e : entries) {
        const QByteArray stored = !e.compressed.isEmpty() ? e.compressed
                                  : e.method == 8         ? PlovitTest::deflateAll(e.data)
                                                          : e.data;
        const quint32 crc = crcOf(e.data);
        const quint32 flags = (e.described ? 0x0008u : 0u) | e.flagsExtra;
        const qint64 offset = out.size();
        places.locals << offset;
        QByteArray extra;
        if (e.zip64) {
            put16(&extra, 0x0001);
            put16(&extra, 16);
            put64(&extra, e.described ? 0 : quint64(e.data.size()));
            put64(&extra, e.described ? 0 : quint64(stored.size()));
        }
        put32(&out, 0x04034b50);
        put16(&out, e.zip64 ? 45 : 20);
        put16(&out, flags);
        put16(&out, quint32(e.method));
        put32(&out, 0x5A2B3C4D);
        put32(&out, e.described ? 0 : crc);
        put32(&out, e.zip64                                ? 0xFFFFFFFFu
                    : e.described || e.localCompressedZero ? 0
                                                           : quint32(stored.size()));
        put32(&out, e.zip64                    ? 0xFFFFFFFFu
                    : e.described              ? 0
                    : e.localUncompressed >= 0 ? quint32(e.localUncompressed)
                                               : quint32(e.data.size()));
        put16(&out, quint32(e.name.size()));
        put16(&out, quint32(extra.size()));
        out += e.name + extra;
        places.datas << out.size();
        out += stored;
        places.descriptors << out.size();
        if (e.described) {
            if (e.signedDescriptor)
                put32(&out, 0x08074b50);
            put32(&out, crc);
            if (e.zip64) {
                put64(&out, quint64(stored.size()));
                put64(&out, quint64(e.data.size()));
            } else {
                put32(&out, quint32(stored.size()));
                put32(&out, quint32(e.data.size()));
            }
        }
        QByteArray central;
        QByteArray centralExtra;
        if (e.zip64) {
            put16(&centralExtra, 0x0001);
            put16(&centralExtra, 24);
            put64(&centralExtra, quint64(e.data.size()));
            put64(&centralExtra, quint64(stored.size()));
            put64(&centralExtra, quint64(offset));
        }
        put32(&central, 0x02014b50);
        put16(&central, 0x031E);
        put16(&central, e.zip64 ? 45 : 20);
        put16(&central, flags);
        put16(&central, quint32(e.method));
        put32(&central, 0x5A2B3C4D);
        put32(&central, crc);
        put32(&central, e.zip64 ? 0xFFFFFFFFu : quint32(stored.size()));
        put32(&central, e.zip64 ? 0xFFFFFFFFu : quint32(e.data.size()));
        put16(&central, quint32(e.name.size()));
        put16(&central, quint32(centralExtra.size()));
        put16(&central, 0);
        put16(&central, 0);
        put16(&central, 0);
        put32(&central, 0);
        put32(&central, e.zip64 ? 0xFFFFFFFFu : quint32(offset));
        central += e.name + centralExtra;
        directory += central;
    }
    const qint64 directoryAt = out.size();
    qint64 at = directoryAt;
    for (int i = 0; i < entries.size(); ++i) {
        places.centrals << at;
        at += 46 + le16(directory, at - directoryAt + 28) + le16(directory, at - directoryAt + 30);
    }
    out += directory;
    places.end = out.size();
    put32(&out, 0x06054b50);
    put16(&out, 0);
    put16(&out, 0);
    put16(&out, quint32(entries.size()));
    put16(&out, quint32(entries.size()));
    put32(&out, quint32(directory.size()));
    put32(&out, quint32(directoryAt));
    put16(&out, quint32(comment.size()));
    out += comment;
    if (layout)
        *layout = places;
    return out;
}

// A stored entry's data holding, at offset at, a descriptor whose sizes say
// at and whose CRC is wrong, followed by a record signature: the cheap tests
// pass there, the CRC does not. signedForm chooses the form.
QByteArray withFalseDescriptor(QByteArray data, int at, bool signedForm, quint32 nextSignature) {
    QByteArray fake;
    if (signedForm)
        put32(&fake, 0x08074b50);
    put32(&fake, crcOf(data.left(at)) ^ 0x1u);
    put32(&fake, quint32(at));
    put32(&fake, quint32(at));
    put32(&fake, nextSignature);
    data.replace(at, fake.size(), fake);
    return data;
}

// Writes entries to an archive file through the random-access writer.
struct OwnEntry {
    QString name;
    QByteArray data;
    QDateTime time;
};

bool writeOwn(const QString &path, const QList<OwnEntry> &entries, int method, int level,
              const char *password, PlovitNewInfo::Encryption encryption, int aesVersion,
              bool largeFile, const QString &comment) {
    Plovit zip(path);
    if (!zip.open(Plovit::mdCreate))
        return false;
    zip.setFileNameCodec("UTF-8");
    zip.setComment(comment);
    for (const OwnEntry &e : entries) {
        PlovitNewInfo info(e.name);
        info.dateTime = e.time;
        info.encryption = encryption;
        info.aesVersion = aesVersion;
        info.largeFile = largeFile;
        PlovitFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info, password, 0, e.name.endsWith('/') ? 0 : method,
                       level))
            return false;
        if (file.write(e.data) != e.data.size())
            return false;
        file.close();
        if (file.getZipError() != ZA_OK)
            return false;
    }
    zip.close();
    return zip.getZipError() == ZA_OK;
}

// The process that writes a file to its standard output: a pipe to read.
bool startCat(QProcess *process, const QString &path) {
    process->start(QStringLiteral("cat"), {path}, QIODevice::ReadOnly);
    return process->waitForStarted();
}

// Writes an archive to the first client of a local server, from a thread of
// its own, and then hangs up.
class ArchiveServer : public QThread {
public:
    ArchiveServer(const QString &name, const QByteArray &bytes) : m_name(name), m_bytes(bytes) {}
    bool listening = false;

protected:
    void run() override {
        QLocalServer server;
        QLocalServer::removeServer(m_name);
        listening = server.listen(m_name);
        m_ready.release();
        if (!listening || !server.waitForNewConnection(30000))
            return;
        QLocalSocket *socket = server.nextPendingConnection();
        // Written in pieces, each sent before the next, so the reader waits.
        for (int at = 0; at < m_bytes.size(); at += 4096) {
            socket->write(m_bytes.mid(at, 4096));
            while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(30000)) {
            }
        }
        socket->disconnectFromServer();
        if (socket->state() != QLocalSocket::UnconnectedState)
            socket->waitForDisconnected(30000);
    }

public:
    void waitUntilListening() { m_ready.acquire(); }

private:
    QString m_name;
    QByteArray m_bytes;
    QSemaphore m_ready;
};

const QDateTime kStamp(QDate(2024, 2, 29), QTime(13, 14, 16));

QList<OwnEntry> ownEntries() {
    return {{QStringLiteral("text.txt"), PlovitTest::textBytes(70000, 3), kStamp},
            {QStringLiteral("random.bin"), PlovitTest::randomBytes(40000, 4), kStamp},
            {QStringLiteral("empty.dat"), QByteArray(), kStamp},
            {QStringLiteral("dir/"), QByteArray(), kStamp},
            {QStringLiteral("dir/naïve ☃.txt"), PlovitTest::textBytes(3000, 5), kStamp}};
}

} // namespace

class TestStreamRead : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()
    void ownArchivesThroughAPipe_data();
    void ownArchivesThroughAPipe();
    void describedEntriesInEveryPiece_data();
    void describedEntriesInEveryPiece();
    void describedEntriesOfEveryMethod_data();
    void describedEntriesOfEveryMethod();
    void falseDescriptorsAreReadAsData_data();
    void falseDescriptorsAreReadAsData();
    void truncatedStreamsFail_data();
    void truncatedStreamsFail();
    void directoryThatDisagreesFails_data();
    void directoryThatDisagreesFails();
    void missingCompressedSizeIsFoundByTheStream_data();
    void missingCompressedSizeIsFoundByTheStream();
    void entriesLeftUnreadArePassedOver();
    void callsThatNeedTheDirectoryAreRefused();
    void entryDataIsReadOnce();
    void lzmaWithoutEndMarkerIsRefused();
    void wrongPasswordOnADescribedEntryEndsTheWalk();
    void localSocket();
};

void TestStreamRead::ownArchivesThroughAPipe_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("encryption");
    QTest::addColumn<int>("aesVersion");
    QTest::addColumn<bool>("largeFile");
    for (const int method : Plovit::writableMethods()) {
        const QByteArray name = PlovitMessages::methodName(method).toUtf8();
        QTest::newRow(name.constData()) << method << QByteArray() << 0 << 2 << false;
    }
    QTest::newRow("deflate zip64") << 8 << QByteArray() << 0 << 2 << true;
    QTest::newRow("stored zip64") << 0 << QByteArray() << 0 << 2 << true;
    QTest::newRow("deflate traditional")
        << 8 << QByteArray("secret") << int(PlovitNewInfo::Traditional) << 2 << false;
    QTest::newRow("stored traditional")
        << 0 << QByteArray("secret") << int(PlovitNewInfo::Traditional) << 2 << false;
    QTest::newRow("deflate AES-256 AE-2")
        << 8 << QByteArray("secret") << int(PlovitNewInfo::Aes256) << 2 << false;
    QTest::newRow("stored AES-128 AE-1")
        << 0 << QByteArray("secret") << int(PlovitNewInfo::Aes128) << 1 << false;
    QTest::newRow("stored AES-192 AE-2")
        << 0 << QByteArray("secret") << int(PlovitNewInfo::Aes192) << 2 << false;
}

// What the random-access reader makes of an archive, the sequential one
// makes of the same bytes through a pipe: names, data, and every field a
// local header carries too.
void TestStreamRead::ownArchivesThroughAPipe() {
    QFETCH(int, method);
    QFETCH(QByteArray, password);
    QFETCH(int, encryption);
    QFETCH(int, aesVersion);
    QFETCH(bool, largeFile);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("own.zip"));
    const char *secret = password.isEmpty() ? nullptr : password.constData();
    QVERIFY(writeOwn(path, ownEntries(), method, -1, secret, PlovitNewInfo::Encryption(encryption),
                     aesVersion, largeFile, QStringLiteral("the comment")));

    Plovit random(path);
    QVERIFY(random.open(Plovit::mdUnzip));
    random.setFileNameCodec("UTF-8");
    QList<ReadEntry> expected;
    for (bool more = random.goToFirstFile(); more; more = random.goToNextFile()) {
        ReadEntry entry;
        QVERIFY(random.getCurrentFileInfo(&entry.info));
        entry.name = entry.info.name;
        PlovitFile file(&random);
        QVERIFY(file.open(QIODevice::ReadOnly, secret));
        entry.data = file.readAll();
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_OK));
        expected << entry;
    }
    random.close();
    QCOMPARE(expected.size(), ownEntries().size());

    QProcess cat;
    QVERIFY(startCat(&cat, path));
    Plovit zip(&cat);
    QVERIFY(zip.open(Plovit::mdUnzip));
    zip.setFileNameCodec("UTF-8");
    int number = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++number) {
        QVERIFY(number < expected.size());
        const ReadEntry &want = expected[number];
        QCOMPARE(zip.getCurrentFileName(), want.name);
        QCOMPARE(zip.getCurrentFileNumber(), qint64(number));
        PlovitFile file(&zip);
        QVERIFY2(file.open(QIODevice::ReadOnly, secret), qPrintable(file.errorString()));
        const QByteArray data = file.readAll();
        QVERIFY(file.atEnd());
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_OK));
        QCOMPARE(data, want.data);
        QCOMPARE(data, ownEntries()[number].data);
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QCOMPARE(info.name, want.info.name);
        QCOMPARE(info.method, want.info.method);
        QCOMPARE(info.flags, want.info.flags);
        QCOMPARE(info.crc, want.info.crc);
        QCOMPARE(info.compressedSize64, want.info.compressedSize64);
        QCOMPARE(info.uncompressedSize64, want.info.uncompressedSize64);
        QCOMPARE(info.dateTime, want.info.dateTime);
        QCOMPARE(info.dateTime, kStamp);
        QCOMPARE(info.isAes(), encryption != int(PlovitNewInfo::Traditional) && secret);
    }
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QCOMPARE(number, expected.size());
    QCOMPARE(zip.getEntriesCount(), expected.size());
    QCOMPARE(zip.getComment(), QStringLiteral("the comment"));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    cat.waitForFinished();
}

void TestStreamRead::describedEntriesInEveryPiece_data() {
    QTest::addColumn<qint64>("piece");
    QTest::newRow("1 byte at a time") << qint64(1);
    QTest::newRow("7 bytes") << qint64(7);
    QTest::newRow("4 KiB") << qint64(4096);
    QTest::newRow("1 MiB") << qint64(1 << 20);
}

// Entries whose sizes only their descriptors give, in both forms and with
// ZIP64 sizes, stored and deflated, read whole however the bytes arrive;
// afterwards the information is the descriptor's.
void TestStreamRead::describedEntriesInEveryPiece() {
    QFETCH(qint64, piece);
    QList<Laid> entries;
    Laid a;
    a.name = "stored-signed.bin";
    a.data = PlovitTest::randomBytes(70000, 8);
    entries << a;
    Laid b;
    b.name = "stored-unsigned.txt";
    b.data = PlovitTest::textBytes(5000, 9);
    b.signedDescriptor = false;
    entries << b;
    Laid c;
    c.name = "deflated.txt";
    c.data = PlovitTest::textBytes(90000, 10);
    c.method = 8;
    entries << c;
    Laid d;
    d.name = "deflated-unsigned-zip64.txt";
    d.data = PlovitTest::textBytes(20000, 11);
    d.method = 8;
    d.signedDescriptor = false;
    d.zip64 = true;
    entries << d;
    Laid e;
    e.name = "stored-zip64.bin";
    e.data = PlovitTest::randomBytes(3000, 12);
    e.zip64 = true;
    entries << e;
    Laid f;
    f.name = "empty-stored";
    entries << f;
    Laid g;
    g.name = "sized.txt";
    g.data = "sized";
    g.described = false;
    entries << g;
    PipeBytes pipe(layArchive(entries, nullptr, "end"), piece);
    int status = -1;
    QString error;
    const QList<ReadEntry> read = walk(&pipe, &status, &error);
    QCOMPARE(status, int(ZA_OK));
    QCOMPARE(read.size(), entries.size());
    for (int i = 0; i < read.size(); ++i) {
        QCOMPARE(read[i].name, QString::fromLatin1(entries[i].name));
        QCOMPARE(read[i].data, entries[i].data);
        QCOMPARE(read[i].info.crc, crcOf(entries[i].data));
        QCOMPARE(read[i].info.uncompressedSize64, quint64(entries[i].data.size()));
    }
    QCOMPARE(read[2].info.compressedSize64,
             quint64(PlovitTest::deflateAll(entries[2].data).size()));
}

namespace {

// The entry's bytes as an archive stores them, and its flags: read raw from
// the archive at path, whose first entry it is.
bool rawEntry(const QString &path, QByteArray *compressed, quint32 *flags, int *method) {
    Plovit zip(path);
    if (!zip.open(Plovit::mdUnzip) || !zip.goToFirstFile())
        return false;
    PlovitFileInfo info;
    zip.getCurrentFileInfo(&info);
    *flags = info.flags;
    PlovitFile file(&zip);
    int level = 0;
    if (!file.open(QIODevice::ReadOnly, method, &level, true))
        return false;
    *compressed = file.readAll();
    file.close();
    return file.getZipError() == ZA_OK;
}

} // namespace

void TestStreamRead::describedEntriesOfEveryMethod_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("source");
    for (const int method : Plovit::writableMethods()) {
        if (method == 0)
            continue;
        QTest::newRow(PlovitMessages::methodName(method).toUtf8().constData())
            << method << QStringLiteral("ours");
    }
    // The peers' forms of the methods this build reads.
    const QList<int> readable = Plovit::readableMethods();
    if (readable.contains(93))
        QTest::newRow("zstd, two frames and a skippable one") << 93 << QStringLiteral("zstd tool");
    if (readable.contains(9))
        QTest::newRow("Deflate64") << 9 << QStringLiteral("7zz");
}

// Each method's data, its size in a descriptor alone, ends where its
// stream ends (zstd: where no frame follows); the entry behind it and the
// directory check show the end was found to the byte.
void TestStreamRead::describedEntriesOfEveryMethod() {
    QFETCH(int, method);
    QFETCH(QString, source);
    QTemporaryDir dir;
    const QByteArray data = PlovitTest::textBytes(300000, 50) + PlovitTest::randomBytes(20000, 51);
    Laid entry;
    entry.name = "packed";
    entry.data = data;
    entry.method = method;
    quint32 flags = 0;
    if (source == QStringLiteral("ours")) {
        const QString path = dir.filePath(QStringLiteral("one.zip"));
        QVERIFY(writeOwn(path, {{QStringLiteral("packed"), data, kStamp}}, method, -1, nullptr,
                         PlovitNewInfo::Traditional, 2, false, QString()));
        int stored = -1;
        QVERIFY(rawEntry(path, &entry.compressed, &flags, &stored));
        QCOMPARE(stored, method);
    } else if (source == QStringLiteral("zstd tool")) {
        const int half = data.size() / 2;
        for (const QByteArray &part : {data.left(half), data.mid(half)}) {
            QProcess zstd;
            zstd.start(QStringLiteral("zstd"), {"-q", "-c", "-"});
            QVERIFY(zstd.waitForStarted());
            zstd.write(part);
            zstd.closeWriteChannel();
            QVERIFY(zstd.waitForFinished());
            const bool first = entry.compressed.isEmpty();
            entry.compressed += zstd.readAllStandardOutput();
            if (!first)
                continue;
            // A skippable frame between the two: magic, length, bytes.
            QByteArray skippable;
            put32(&skippable, 0x184D2A53u);
            put32(&skippable, 3);
            skippable += "abc";
            entry.compressed += skippable;
        }
    } else {
        QVERIFY(PlovitTest::writeFile(dir.filePath(QStringLiteral("packed")), data));
        QProcess sevenZip;
        sevenZip.setWorkingDirectory(dir.path());
        sevenZip.start(QStringLiteral("7zz"),
                       {"a", "-tzip", "-mm=Deflate64", "-bd", "-bso0", "d64.zip", "packed"});
        QVERIFY(sevenZip.waitForFinished(60000));
        QCOMPARE(sevenZip.exitCode(), 0);
        int stored = -1;
        QVERIFY(
            rawEntry(dir.filePath(QStringLiteral("d64.zip")), &entry.compressed, &flags, &stored));
        QCOMPARE(stored, method);
    }
    QVERIFY(!entry.compressed.isEmpty());
    // Bits 1 and 2 belong to the method (LZMA: its end marker).
    entry.flagsExtra = flags & 0x0006;
    Laid after;
    after.name = "after.txt";
    after.data = "what follows";
    PipeBytes pipe(layArchive({entry, after}), 3000);
    int status = -1;
    QString error;
    const QList<ReadEntry> read = walk(&pipe, &status, &error);
    QVERIFY2(status == ZA_OK, qPrintable(error));
    QCOMPARE(read.size(), 2);
    QVERIFY(read[0].data == data);
    QCOMPARE(read[0].info.compressedSize64, quint64(entry.compressed.size()));
    QCOMPARE(read[1].data, after.data);
}

void TestStreamRead::falseDescriptorsAreReadAsData_data() {
    QTest::addColumn<bool>("signedForm");
    QTest::addColumn<quint32>("nextSignature");
    QTest::addColumn<bool>("signedReal");
    QTest::newRow("signed, local header behind") << true << 0x04034b50u << true;
    QTest::newRow("unsigned, central header behind") << false << 0x02014b50u << true;
    QTest::newRow("signed, end record behind, real one unsigned") << true << 0x06054b50u << false;
    QTest::newRow("unsigned, real one unsigned") << false << 0x04034b50u << false;
}

// A stored entry whose data holds what looks like its descriptor, sizes
// and record behind included, but not its CRC: the data goes on past it.
void TestStreamRead::falseDescriptorsAreReadAsData() {
    QFETCH(bool, signedForm);
    QFETCH(quint32, nextSignature);
    QFETCH(bool, signedReal);
    Laid entry;
    entry.name = "tricky.bin";
    entry.data = PlovitTest::randomBytes(9000, 13);
    entry.data = withFalseDescriptor(entry.data, 1000, signedForm, nextSignature);
    entry.data = withFalseDescriptor(entry.data, 5000, !signedForm, 0x04034b50u);
    entry.signedDescriptor = signedReal;
    Laid after;
    after.name = "after.txt";
    after.data = "behind it";
    PipeBytes pipe(layArchive({entry, after}), 333);
    int status = -1;
    QString error;
    const QList<ReadEntry> read = walk(&pipe, &status, &error);
    QCOMPARE(status, int(ZA_OK));
    QCOMPARE(read.size(), 2);
    QCOMPARE(read[0].data.size(), entry.data.size());
    QVERIFY(read[0].data == entry.data);
    QCOMPARE(read[1].data, after.data);
}

void TestStreamRead::truncatedStreamsFail_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("empty") << QStringLiteral("empty");
    QTest::newRow("inside the first local header") << QStringLiteral("local0+10");
    QTest::newRow("inside the name") << QStringLiteral("local0+32");
    QTest::newRow("inside stored data without size") << QStringLiteral("data0+500");
    QTest::newRow("inside deflated data without size") << QStringLiteral("data1+200");
    QTest::newRow("inside sized data") << QStringLiteral("data2+2");
    QTest::newRow("inside a descriptor") << QStringLiteral("descriptor1+6");
    QTest::newRow("before the directory") << QStringLiteral("central0+0");
    QTest::newRow("inside the directory") << QStringLiteral("central1+20");
    QTest::newRow("inside the end record") << QStringLiteral("end+10");
    QTest::newRow("inside the comment") << QStringLiteral("end+24");
}

// However the stream is cut, the walk and reads end in a failure that says
// the archive ends early, never in success.
void TestStreamRead::truncatedStreamsFail() {
    QFETCH(QString, where);
    Laid a;
    a.name = "stored.bin";
    a.data = PlovitTest::randomBytes(3000, 14);
    Laid b;
    b.name = "deflated.txt";
    b.data = PlovitTest::textBytes(30000, 15);
    b.method = 8;
    Laid c;
    c.name = "sized.txt";
    c.data = "0123456789";
    c.described = false;
    Layout layout;
    const QByteArray whole = layArchive({a, b, c}, &layout, "a comment");
    qint64 cut = 0;
    if (where != QStringLiteral("empty")) {
        const QStringList parts = where.split('+');
        const QString record = parts[0];
        qint64 base = 0;
        if (record == QStringLiteral("end"))
            base = layout.end;
        else if (record.startsWith(QStringLiteral("local")))
            base = layout.locals[record.mid(5).toInt()];
        else if (record.startsWith(QStringLiteral("data")))
            base = layout.datas[record.mid(4).toInt()];
        else if (record.startsWith(QStringLiteral("descriptor")))
            base = layout.descriptors[record.mid(10).toInt()];
        else
            base = layout.centrals[record.mid(7).toInt()];
        cut = base + parts[1].toInt();
    }
    QVERIFY(cut < whole.size());
    PipeBytes pipe(whole.left(int(cut)), 1000);
    int status = -1;
    QString error;
    walk(&pipe, &status, &error);
    QCOMPARE(status, int(ZA_BAD_ARCHIVE));
    QVERIFY2(error.contains(QStringLiteral("the archive ends early")) ||
                 error.contains(QStringLiteral("the stream is empty")),
             qPrintable(error));
    QVERIFY2(error.startsWith(QStringLiteral("damaged archive on a sequential device")) ||
                 error.contains(QStringLiteral(": damaged archive on a sequential device")),
             qPrintable(error));
}

void TestStreamRead::directoryThatDisagreesFails_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("said");
    QTest::newRow("CRC") << QStringLiteral("crc") << QStringLiteral("on its CRC");
    QTest::newRow("name") << QStringLiteral("name") << QStringLiteral("on its name");
    QTest::newRow("method") << QStringLiteral("method") << QStringLiteral("on its method");
    QTest::newRow("flags") << QStringLiteral("flags") << QStringLiteral("on its flags");
    QTest::newRow("size") << QStringLiteral("size") << QStringLiteral("on its sizes");
    QTest::newRow("offset") << QStringLiteral("offset") << QStringLiteral("on its offset");
    QTest::newRow("a header too few")
        << QStringLiteral("drop") << QStringLiteral("lists 1 entries where the archive holds 2");
    QTest::newRow("end record count")
        << QStringLiteral("count") << QStringLiteral("the end record counts 3 entries");
    QTest::newRow("end record offset")
        << QStringLiteral("where") << QStringLiteral("places the central directory elsewhere");
}

// The central directory must repeat what the local headers and data said,
// entry by entry; where it does not, the walk's end is damage with the
// field named. The entries before it were read whole.
void TestStreamRead::directoryThatDisagreesFails() {
    QFETCH(QString, change);
    QFETCH(QString, said);
    Laid a;
    a.name = "first.txt";
    a.data = PlovitTest::textBytes(2000, 16);
    a.method = 8;
    Laid b;
    b.name = "second.bin";
    b.data = PlovitTest::randomBytes(500, 17);
    Layout layout;
    QByteArray bytes = layArchive({a, b}, &layout);
    const int central = int(layout.centrals[1]);
    if (change == QStringLiteral("crc"))
        bytes[central + 16] = char(bytes[central + 16] ^ 0x40);
    else if (change == QStringLiteral("name"))
        bytes[central + 46] = 'S';
    else if (change == QStringLiteral("method"))
        bytes[central + 10] = 8;
    else if (change == QStringLiteral("flags"))
        bytes[central + 9] = 0x08;
    else if (change == QStringLiteral("size"))
        bytes[central + 24] = char(bytes[central + 24] + 1);
    else if (change == QStringLiteral("offset"))
        bytes[central + 42] = char(bytes[central + 42] + 1);
    else if (change == QStringLiteral("drop")) {
        // The second central header goes; the end record still says where
        // the directory lies and how many it holds.
        bytes.remove(central, int(layout.end) - central);
        const int end = central;
        bytes[end + 8] = 1;
        bytes[end + 10] = 1;
        bytes[end + 12] = char(central - int(layout.centrals[0]));
        bytes[end + 13] = 0;
    } else if (change == QStringLiteral("count")) {
        bytes[int(layout.end) + 10] = 3;
    } else {
        bytes[int(layout.end) + 16] = char(bytes[int(layout.end) + 16] + 1);
    }
    PipeBytes pipe(bytes, 4096);
    int status = -1;
    QString error;
    const QList<ReadEntry> read = walk(&pipe, &status, &error);
    QCOMPARE(status, int(ZA_BAD_ARCHIVE));
    QCOMPARE(read.size(), 2);
    QCOMPARE(read[0].data, a.data);
    QVERIFY2(error.startsWith(QStringLiteral("damaged archive on a sequential device: ")),
             qPrintable(error));
    QVERIFY2(error.contains(said), qPrintable(error));
}

void TestStreamRead::missingCompressedSizeIsFoundByTheStream_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<qint64>("declared");
    QTest::addColumn<bool>("whole");
    QTest::newRow("deflated") << 8 << qint64(-1) << true;
    QTest::newRow("stored") << 0 << qint64(-1) << true;
    QTest::newRow("deflated, more data than declared") << 8 << qint64(5) << false;
}

// A local header without descriptor whose compressed size is 0 beside a
// real uncompressed one (Info-ZIP's ZIP64 header on a pipe): stored data is
// as long as declared, other data ends with its stream, and never holds more
// than declared.
void TestStreamRead::missingCompressedSizeIsFoundByTheStream() {
    QFETCH(int, method);
    QFETCH(qint64, declared);
    QFETCH(bool, whole);
    Laid entry;
    entry.name = "a.txt";
    entry.data = PlovitTest::textBytes(20000, 60);
    entry.method = method;
    entry.described = false;
    entry.localCompressedZero = true;
    entry.localUncompressed = declared;
    Laid after;
    after.name = "b.txt";
    after.data = "next";
    after.described = false;
    PipeBytes pipe(layArchive({entry, after}), 700);
    int status = -1;
    QString error;
    const QList<ReadEntry> read = walk(&pipe, &status, &error);
    if (whole) {
        QVERIFY2(status == ZA_OK, qPrintable(error));
        QCOMPARE(read.size(), 2);
        QVERIFY(read[0].data == entry.data);
        QCOMPARE(read[1].data, after.data);
        return;
    }
    QCOMPARE(status, int(ZA_BAD_ARCHIVE));
    QVERIFY(read.isEmpty());
    QVERIFY2(error.endsWith(QStringLiteral("damaged archive on a sequential device: the data of "
                                           "entry 0 holds more than the 5 bytes its local header "
                                           "gives")),
             qPrintable(error));
}

// Entries never opened, or left after a few bytes, are read over: the next
// entry and the directory check come out as when everything is read.
void TestStreamRead::entriesLeftUnreadArePassedOver() {
    QList<Laid> entries;
    for (int i = 0; i < 6; ++i) {
        Laid e;
        e.name = QByteArray("entry") + QByteArray::number(i);
        e.data = i % 2 ? PlovitTest::textBytes(40000 + i, quint32(20 + i))
                       : PlovitTest::randomBytes(30000 + i, quint32(20 + i));
        e.method = i % 3 == 0 ? 0 : 8;
        e.described = i != 4;
        entries << e;
    }
    PipeBytes pipe(layArchive(entries), 1500);
    Plovit zip(&pipe);
    QVERIFY(zip.open(Plovit::mdUnzip));
    int number = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++number) {
        if (number % 3 == 0)
            continue; // never opened
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (number % 3 == 1) {
            QCOMPARE(file.read(100), entries[number].data.left(100));
        } else {
            QCOMPARE(file.readAll(), entries[number].data);
        }
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_OK));
    }
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QCOMPARE(number, entries.size());
    QCOMPARE(zip.getEntriesCount(), entries.size());
}

// Lookups by name, the count and comment before the end, and going back
// fail with a warning and a sentence; walking on still works afterwards.
void TestStreamRead::callsThatNeedTheDirectoryAreRefused() {
    Laid a;
    a.name = "a.txt";
    a.data = "alpha";
    Laid b;
    b.name = "b.txt";
    b.data = "beta";
    PipeBytes pipe(layArchive({a, b}, nullptr, "note"), 64);
    Plovit zip(&pipe);
    QVERIFY(zip.open(Plovit::mdUnzip));
    const QString lookup = PlovitMessages::sequentialDevice(PlovitMessages::NeedsDirectory);
    const QString end = PlovitMessages::sequentialDevice(PlovitMessages::NeedsEnd);
    const QString back = PlovitMessages::sequentialDevice(PlovitMessages::NeedsGoingBack);
    QCOMPARE(lookup, QStringLiteral("cannot look up an entry by name in an archive read from a "
                                    "sequential device: its central directory comes last"));

    PlovitTest::expectWarning(qPrintable(QStringLiteral("Plovit::getEntriesCount(): ") + end));
    QVERIFY(zip.getEntriesCount() < 0);
    QCOMPARE(zip.getZipError(), int(ZA_PARAM_ERROR));
    QCOMPARE(zip.errorString(), end);
    QVERIFY(zip.goToFirstFile());
    QCOMPARE(zip.getCurrentFileName(), QStringLiteral("a.txt"));
    PlovitTest::expectWarning(qPrintable(QStringLiteral("Plovit::setCurrentFile(): ") + lookup));
    QVERIFY(!zip.setCurrentFile(QStringLiteral("b.txt")));
    QCOMPARE(zip.errorString(), lookup);
    PlovitTest::expectWarning(
        qPrintable(QStringLiteral("Plovit::setCurrentFileLast(): ") + lookup));
    QVERIFY(!zip.setCurrentFileLast(QStringLiteral("b.txt")));
    PlovitTest::expectWarning(qPrintable(QStringLiteral("Plovit::getComment(): ") + end));
    QVERIFY(zip.getComment().isNull());
    QVERIFY(zip.goToNextFile());
    QCOMPARE(zip.getCurrentFileName(), QStringLiteral("b.txt"));
    PlovitTest::expectWarning(qPrintable(QStringLiteral("Plovit::goToFirstFile(): ") + back));
    QVERIFY(!zip.goToFirstFile());
    QCOMPARE(zip.errorString(), back);
    QVERIFY(!zip.goToNextFile());
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QCOMPARE(zip.getEntriesCount(), 2);
    QCOMPARE(zip.getComment(), QStringLiteral("note"));
}

// An entry's data passes once: a second open is refused with the sentence,
// before or after the first was read to its end.
void TestStreamRead::entryDataIsReadOnce() {
    Laid a;
    a.name = "once.txt";
    a.data = PlovitTest::textBytes(1000, 30);
    a.method = 8;
    PipeBytes pipe(layArchive({a}), 100);
    Plovit zip(&pipe);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFile first(&zip);
    QVERIFY(first.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), a.data);
    first.close();
    PlovitFile again(&zip);
    QVERIFY(!again.open(QIODevice::ReadOnly));
    QCOMPARE(again.getZipError(), int(ZA_PARAM_ERROR));
    QVERIFY2(again.errorString().endsWith(
                 PlovitMessages::sequentialDevice(PlovitMessages::NeedsSecondRead)),
             qPrintable(again.errorString()));
    QVERIFY(!zip.goToNextFile());
    QCOMPARE(zip.getZipError(), int(ZA_OK));
}

// LZMA data without its end marker ends only where its size says, which a
// descriptor gives too late: the entry is refused, and the walk cannot pass it.
void TestStreamRead::lzmaWithoutEndMarkerIsRefused() {
    Laid a;
    a.name = "packed.lzma";
    a.data = QByteArray(64, 'x'); // never decoded: the refusal comes first
    a.method = 14;
    PipeBytes pipe(layArchive({a}), 100);
    Plovit zip(&pipe);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFile file(&zip);
    QVERIFY(!file.open(QIODevice::ReadOnly));
    QCOMPARE(file.getZipError(), int(ZA_BAD_ARCHIVE));
    QVERIFY2(file.errorString().contains(QStringLiteral(
                 "LZMA entry 0 has a data descriptor but no end marker: where its data ends "
                 "cannot be told on a sequential device")),
             qPrintable(file.errorString()));
    QVERIFY(!zip.goToNextFile());
    QCOMPARE(zip.getZipError(), int(ZA_BAD_ARCHIVE));
}

// Our writer puts AES entries' sizes in a descriptor: only decrypting and
// decoding finds where such an entry ends, so after a wrong password the
// walk cannot go on, and says so. (The 2-byte verifier lets one wrong
// password in 65536 through; its read then fails, and so does the walk.)
void TestStreamRead::wrongPasswordOnADescribedEntryEndsTheWalk() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("locked.zip"));
    QVERIFY(writeOwn(path, ownEntries().mid(0, 2), 8, -1, "secret", PlovitNewInfo::Aes256, 2, false,
                     QString()));
    PipeBytes pipe(PlovitTest::readFile(path), 512);
    Plovit zip(&pipe);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QVERIFY(info.flags & 0x0008);
    PlovitFile file(&zip);
    if (file.open(QIODevice::ReadOnly, "wrong")) {
        file.readAll();
        file.close();
        QVERIFY(file.getZipError() != ZA_OK);
        QVERIFY(!zip.goToNextFile());
        QVERIFY(zip.getZipError() != ZA_OK);
        return;
    }
    QCOMPARE(file.getZipError(), int(ZA_BAD_PASSWORD));
    QVERIFY(!zip.goToNextFile());
    QCOMPARE(zip.getZipError(), int(ZA_BAD_ARCHIVE));
    QCOMPARE(zip.errorString(),
             QStringLiteral("damaged archive on a sequential device: after a "
                            "wrong password the end of entry 0 cannot be found"));
}

// A local socket delivers the archive as the server writes it, in pieces.
void TestStreamRead::localSocket() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sent.zip"));
    QVERIFY(writeOwn(path, ownEntries(), 8, -1, nullptr, PlovitNewInfo::Traditional, 2, false,
                     QStringLiteral("sent")));
    const QString name =
        QStringLiteral("plovit-stream-read-%1").arg(QCoreApplication::applicationPid());
    ArchiveServer server(name, PlovitTest::readFile(path));
    server.start();
    server.waitUntilListening();
    QVERIFY(server.listening);
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadOnly);
    QVERIFY(socket.waitForConnected(30000));
    int status = -1;
    QString error;
    const QList<ReadEntry> read = walk(&socket, &status, &error);
    QCOMPARE(status, int(ZA_OK));
    QCOMPARE(read.size(), ownEntries().size());
    for (int i = 0; i < read.size(); ++i)
        QCOMPARE(read[i].data, ownEntries()[i].data);
    QVERIFY(server.wait(30000));
}

QTEST_GUILESS_MAIN(TestStreamRead)
#include "tst_stream_read.moc"
