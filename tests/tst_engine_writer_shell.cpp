// The archive writer's shell: opening in each append mode, loading an existing
// archive for adding, the in-memory directory, and closing with the comment.
// Layer: engine

#include <QBuffer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <utility>

#include <zlib.h>

#include "memorydevice.h"
#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include "plovit/engine/zip_reader.h"
#include "plovit/engine/zip_writer.h"

namespace {

// The end record this library or a peer wrote, found as readers find it.
struct EndRecord {
    // Stays at -1 when no signature is found. The other fields then keep their zeros and the
    // comment stays empty.
    qint64 position = -1;
    quint32 entries = 0;
    quint32 directorySize = 0;
    // The value as stored, which is a device position only if the offsets count what lies in
    // front. Behind a stub the caller adds the stub's length first.
    quint32 directoryOffset = 0;
    QByteArray comment;
};

// Takes the last signature in the bytes, so a comment holding those four bytes would be mistaken
// for the record. The comments used in these tests must stay free of them.
EndRecord endRecordOf(const QByteArray &archive) {
    EndRecord end;
    end.position = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end.position < 0)
        return end;
    end.entries = le16(archive, end.position + ZIP_END_ENTRIES_TOTAL);
    end.directorySize = le32(archive, end.position + ZIP_END_DIRECTORY_SIZE);
    end.directoryOffset = le32(archive, end.position + ZIP_END_DIRECTORY_OFFSET);
    // Cut by the recorded length, not by the end of the data: after a long comment was removed,
    // old bytes still follow the new record and must not count as comment.
    end.comment = archive.mid(int(end.position) + ZIP_END_RECORD_SIZE,
                              int(le16(archive, end.position + ZIP_END_COMMENT_LENGTH)));
    return end;
}

// Local-header offsets stored in the central directory, in directory order.
QList<quint32> localOffsets(const QByteArray &directory) {
    QList<quint32> offsets;
    qint64 at = 0;
    // The walk ends at another signature or when less than a whole header is left, so a caller may
    // pass bytes that run on past the directory. Behind the last header, an end record with the
    // comment "behind" leaves 22 + 6 = 28 bytes, fewer than the 46 of a header. The size is tested
    // first, so the signature is not read past the end.
    while (at + ZIP_CENTRAL_HEADER_SIZE <= directory.size() &&
           le32(directory, at) == ZIP_CENTRAL_SIGNATURE) {
        offsets.append(le32(directory, at + ZIP_CENTRAL_LOCAL_OFFSET));
        // The three variable fields follow the fixed part, so their lengths give the next header:
        // a name of 7 bytes without extra field or comment moves on by 46 + 7 = 53.
        at += ZIP_CENTRAL_HEADER_SIZE + le16(directory, at + ZIP_CENTRAL_NAME_LENGTH) +
              le16(directory, at + ZIP_CENTRAL_EXTRA_LENGTH) +
              le16(directory, at + ZIP_CENTRAL_COMMENT_LENGTH);
    }
    return offsets;
}

// Returns the first status that is not ZA_OK. After a failed open or write the entry is not closed
// here; what is left of it falls to zw_close.
int addDeflatedEntry(zw_handle *handle, const char *name, const QByteArray &data) {
    // Method 8 at level 6. The negative window size asks zlib for raw deflate data, without its
    // own header and trailer, as ZIP entries hold it.
    int status = zw_open_entry(handle, name, nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6, 0, -15,
                               8, Z_DEFAULT_STRATEGY, nullptr, 0);
    if (status == ZA_OK)
        status = zw_write_entry(handle, data.constData(), uint32_t(data.size()));
    return status == ZA_OK ? zw_close_entry(handle) : status;
}

QByteArray pythonComment(const QString &path) {
    // The comment travels as hex, so neither the output encoding nor the line end that print adds
    // can change its bytes. A failed run gives "<failed>" instead of an empty array, which would
    // pass for a comment that was removed.
    const Peers::Result result =
        Peers::python(QStringLiteral("import sys, zipfile\n"
                                     "print(zipfile.ZipFile(sys.argv[1]).comment.hex())\n"),
                      {path});
    return result.ok() ? QByteArray::fromHex(result.out.trimmed()) : QByteArray("<failed>");
}

// Archives whose offsets do not count the data in front: unzip warns and
// exits with 1, and 7-Zip does not open them at all, as with the peer's own.
bool peersAcceptBehindStub(const QString &path, QString *log) {
    const Peers::Result unzip = Peers::run(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    *log += QString::fromLocal8Bit(unzip.out + unzip.err);
    // Exit code 1 covers warnings in general, so the message about the data test is required as
    // well.
    const bool unzipOk =
        (unzip.exitCode == 0 || unzip.exitCode == 1) && unzip.out.contains("No errors detected");
    // Runs even if unzip has refused the archive, so the log holds both answers. bsdtar is asked
    // only when both have accepted.
    const bool pythonOk = Peers::pythonTest(path, QByteArray(), log);
    return unzipOk && pythonOk && Peers::bsdtarTest(path, log);
}

} // namespace

// A macro, because QVERIFY2 returns from the function it stands in: inside a helper function it
// would end only the helper and the test would run on. The do-while makes it one statement, so it
// can stand in an if/else without braces.
#define VERIFY_PEERS_ACCEPT(path)                                                                  \
    do {                                                                                           \
        QString peerLog;                                                                           \
        QVERIFY2(Peers::allPeersAccept(path, QByteArray(), &peerLog), qPrintable(peerLog));        \
    } while (false)

// Qt Test runs the private slots in the order they are declared, with initTestCase before the
// tests and each _data slot supplying the rows of its namesake. The archive made by initTestCase
// is shared, so tests that add to it work on a copy. Expected values come from raw bytes parsed
// here as well as from other programs reading the result.
class TestEngineWriterShell : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase();
    void emptyArchiveIsOneEndRecord();
    void newArchiveBehindExistingData_data();
    void newArchiveBehindExistingData();
    void addToInfoZipArchive_data();
    void addToInfoZipArchive();
    void addBehindOtherData_data();
    void addBehindOtherData();
    void addToEmptyArchive();
    void addRefusesInconsistentArchive_data();
    void addRefusesInconsistentArchive();
    void unreadableCommentIsNotKept();
    void globalComment_data();
    void globalComment();
    void entryCountPassesThe16BitField();
    void closeReportsDeviceFailures_data();
    void closeReportsDeviceFailures();
    void blockListKeepsBytesInOrder();

private:
    // Kept out of the private slots, or Qt Test would take it for a test.
    void checkPeerEntriesIntact(const QJsonArray &entries);

    // Shared by all tests and removed with the test object. The rows of one test reuse the same
    // file name, so each row has to replace what the row before it left.
    QTemporaryDir scratch;
    QString peerArchive; // made by Info-ZIP, with a comment
    QByteArray peerComment;
    // Name and contents of each file handed to zip. The order is that of creation, not necessarily
    // that of the archive.
    QList<QPair<QString, QByteArray>> peerFiles;
};

void TestEngineWriterShell::initTestCase() {
    // Enough entries that the directory spans several 4080-byte blocks.
    for (int i = 0; i < 150; ++i)
        peerFiles.append({QStringLiteral("files/file%1.txt").arg(i, 3, 10, QLatin1Char('0')),
                          PlovitTest::textBytes(200 + i * 7, quint32(i))});
    const QString source = scratch.filePath(QStringLiteral("source"));
    QVERIFY(Peers::makeTree(source, peerFiles));
    // A long comment, so that removing it leaves the new tail shorter than the old.
    const QByteArray comment = "Made by Info-ZIP. " + QByteArray(3000, 'c');
    // Run inside the source directory so the stored names begin with "files/", as in peerFiles. -D
    // leaves out directory entries, without which the entry count would not equal the number of
    // files; -z reads the comment from standard input.
    const Peers::Result made =
        Peers::run(QStringLiteral("zip"),
                   {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-D"),
                    QStringLiteral("-z"), QStringLiteral("../peer.zip"), QStringLiteral("files")},
                   source, comment);
    QVERIFY2(made.ok(), made.err.constData());
    peerArchive = scratch.filePath(QStringLiteral("peer.zip"));
    // Read back from the archive zip wrote, so later tests compare with the stored bytes even if
    // zip changed the text it was given.
    peerComment = endRecordOf(PlovitTest::readFile(peerArchive)).comment;
    QVERIFY(peerComment.startsWith("Made by Info-ZIP."));
    // Makes sure the directory really passes three blocks: 3 * 4080 = 12240 bytes. 150 headers of
    // 46 bytes with 17-byte names come to 9450, so the extra fields zip writes supply the rest.
    // With fewer files this check would fail.
    QVERIFY(endRecordOf(PlovitTest::readFile(peerArchive)).directorySize > 3 * ZW_BLOCK_PAYLOAD);
}

// The peer's entries come first, in the order zip met the files on disk.
void TestEngineWriterShell::checkPeerEntriesIntact(const QJsonArray &entries) {
    // Looked up by name, since the archive's order is not known beforehand.
    QHash<QString, QByteArray> contents;
    for (const auto &peerFile : std::as_const(peerFiles))
        contents.insert(peerFile.first, peerFile.second);
    // Strictly more, because the callers have added an entry of their own; it also keeps the index
    // below in range. A failed check returns from this helper only: the test counts as failed, but
    // the caller goes on.
    QVERIFY(entries.size() > peerFiles.size());
    for (int i = 0; i < peerFiles.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        QCOMPARE(entry.value("data_hex").toString().toLatin1(),
                 contents.value(entry.value("filename").toString(), "<missing>").toHex());
    }
}

void TestEngineWriterShell::emptyArchiveIsOneEndRecord() {
    QByteArray contents;
    QBuffer buffer(&contents);
    // The buffer is handed over closed: zw_open opens it and zw_close closes it again.
    zw_handle *handle = zw_open(&buffer, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    QVERIFY(!buffer.isOpen());

    // The default end record has no entries and no comment. Comparing the whole contents shows
    // that nothing stands before or after it.
    ZbEnd expected;
    QCOMPARE(contents, expected.bytes());
    // unzip calls an empty archive a warning; the other peers read it.
    const QString path = scratch.filePath(QStringLiteral("empty.zip"));
    QVERIFY(PlovitTest::writeFile(path, contents));
    QString log;
    QVERIFY2(Peers::pythonTest(path, QByteArray(), &log), qPrintable(log));
    QVERIFY2(Peers::bsdtarTest(path, &log), qPrintable(log));
    QVERIFY2(Peers::sevenZipTest(path, QByteArray(), &log), qPrintable(log));
}

void TestEngineWriterShell::newArchiveBehindExistingData_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("mode");
    QTest::newRow("open QBuffer") << QStringLiteral("buffer") << int(ZW_APPEND_CREATE_AFTER);
    QTest::newRow("open QFile") << QStringLiteral("file") << int(ZW_APPEND_CREATE_AFTER);
    QTest::newRow("custom table") << QStringLiteral("table") << int(ZW_APPEND_CREATE_AFTER);
    // A mode the writer does not know must act like ZW_APPEND_CREATE_AFTER: this row has to pass
    // the same checks, among them that the data in front is kept.
    QTest::newRow("unknown mode") << QStringLiteral("table") << 7;
}

void TestEngineWriterShell::newArchiveBehindExistingData() {
    QFETCH(QString, device);
    QFETCH(int, mode);

    const QByteArray front = PlovitTest::randomBytes(777, 10);
    const QString path = scratch.filePath(QStringLiteral("behind.zip"));
    // A separate copy, so the writer cannot alter the bytes that the result is compared with.
    QByteArray contents = front;
    QBuffer buffer(&contents);
    QFile file(path);
    MemoryDevice memory;
    memory.bytes = front;
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = nullptr;
    if (device == "buffer") {
        // The caller opens the device and sets the position; the archive has to begin there, at
        // 777.
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        QVERIFY(buffer.seek(front.size()));
        handle = zw_open(&buffer, mode, nullptr, nullptr);
    } else if (device == "file") {
        // The position decides, not the file's size. These 15 bytes lie behind it, where the first
        // local header of 30 bytes is written over them.
        QVERIFY(PlovitTest::writeFile(path, front + "tail that stays"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(front.size()));
        handle = zw_open(&file, mode, nullptr, nullptr);
    } else {
        // No seek is made here: through the table the writer has to find the end of the existing
        // bytes by itself, which the check of the first offset confirms.
        handle = zw_open(&memory, mode, nullptr, &table);
    }
    QVERIFY(handle);
    QCOMPARE(addDeflatedEntry(handle, "one.txt", "first entry"), int(ZA_OK));
    QCOMPARE(addDeflatedEntry(handle, "two.txt", PlovitTest::textBytes(30000, 11)), int(ZA_OK));
    QCOMPARE(zw_close(handle, "behind"), int(ZA_OK));

    // Read only after zw_close, which closes the device, so bytes held back by QFile have reached
    // the disk.
    QByteArray written = device == "buffer" ? contents
                         : device == "file" ? PlovitTest::readFile(path)
                                            : memory.bytes;
    QCOMPARE(written.left(front.size()), front);
    // The stored offsets are device positions: they count the data in front.
    const EndRecord end = endRecordOf(written);
    QCOMPARE(end.entries, 2u);
    // The end record follows the directory without a gap, and both values count from the start of
    // the device.
    QCOMPARE(end.position, qint64(end.directoryOffset) + end.directorySize);
    const QList<quint32> offsets = localOffsets(written.mid(int(end.directoryOffset)));
    QCOMPARE(offsets.size(), 2);
    QCOMPARE(offsets.first(), quint32(front.size()));
    QCOMPARE(le32(written, offsets.last()), quint32(ZIP_LOCAL_SIGNATURE));

    QVERIFY(PlovitTest::writeFile(path, written));
    VERIFY_PEERS_ACCEPT(path);
    const QJsonArray entries = Peers::pythonList(path);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).toObject().value("data_hex").toString().toLatin1(),
             QByteArray("first entry").toHex());
    QCOMPARE(pythonComment(path), QByteArray("behind"));
}

void TestEngineWriterShell::addToInfoZipArchive_data() {
    QTest::addColumn<bool>("keepComment");
    QTest::addColumn<QByteArray>("comment");
    QTest::newRow("comment kept") << true << QByteArray();
    // An empty string is not the same as null: null keeps the loaded comment, "" drops it.
    QTest::newRow("empty comment removes it") << false << QByteArray("");
    QTest::newRow("comment replaced") << false << QByteArray("replaced");
}

void TestEngineWriterShell::addToInfoZipArchive() {
    QFETCH(bool, keepComment);
    QFETCH(QByteArray, comment);

    const QString path = scratch.filePath(QStringLiteral("added.zip"));
    // QFile::copy does not overwrite, so the file of the row before has to go first.
    QFile::remove(path);
    QVERIFY(QFile::copy(peerArchive, path));
    const QByteArray before = PlovitTest::readFile(path);
    const EndRecord oldEnd = endRecordOf(before);
    const QByteArray oldDirectory =
        before.mid(int(oldEnd.directoryOffset), int(oldEnd.directorySize));

    QFile file(path);
    const char *kept = nullptr;
    zw_handle *handle = zw_open(&file, ZW_APPEND_ADD, &kept, nullptr);
    QVERIFY(handle);
    QCOMPARE(QByteArray(kept), peerComment);
    const QByteArray added = "added by the writer";
    QCOMPARE(addDeflatedEntry(handle, "added.txt", added), int(ZA_OK));
    // constData() is never null, not even for a null QByteArray, so keeping the comment needs the
    // explicit nullptr.
    QCOMPARE(zw_close(handle, keepComment ? nullptr : comment.constData()), int(ZA_OK));

    const QByteArray after = PlovitTest::readFile(path);
    // The device is never shortened; what lies behind the new end record stays.
    QVERIFY(after.size() >= before.size());
    const EndRecord end = endRecordOf(after);
    QCOMPARE(end.entries, oldEnd.entries + 1);
    // The new entry takes the place of the old directory, which moves back by exactly that entry:
    // the local header, 9 bytes for "added.txt", the compressed data and the descriptor. The
    // compressed size is read from the new local header, so it has to be filled in there too.
    QCOMPARE(end.directoryOffset, oldEnd.directoryOffset + quint32(ZIP_LOCAL_HEADER_SIZE + 9) +
                                      le32(after, oldEnd.directoryOffset + ZIP_LOCAL_COMPRESSED) +
                                      quint32(ZIP_DESCRIPTOR_SIZE));
    const QByteArray directory = after.mid(int(end.directoryOffset), int(end.directorySize));
    // The loaded headers go back byte for byte, with the new one behind them.
    QCOMPARE(directory.left(oldDirectory.size()), oldDirectory);
    QCOMPARE(localOffsets(directory).last(), oldEnd.directoryOffset);
    QCOMPARE(end.comment, keepComment ? peerComment : comment);
    // The entry and its header add far less than the 3000 bytes of comment that were dropped, so
    // part of the old comment is left behind the new end record. The peers below have to accept
    // that as well.
    if (!keepComment && comment.isEmpty())
        QVERIFY(after.size() > end.position + ZIP_END_RECORD_SIZE);

    VERIFY_PEERS_ACCEPT(path);
    QCOMPARE(pythonComment(path), keepComment ? peerComment : comment);
    const QJsonArray entries = Peers::pythonList(path);
    QCOMPARE(entries.size(), peerFiles.size() + 1);
    checkPeerEntriesIntact(entries);
    QCOMPARE(entries.last().toObject().value("data_hex").toString().toLatin1(), added.toHex());
}

void TestEngineWriterShell::addBehindOtherData_data() {
    QTest::addColumn<bool>("offsetsCountFront");
    QTest::newRow("stub in front of a peer's archive") << false;
    QTest::newRow("archive begun behind data") << true;
}

void TestEngineWriterShell::addBehindOtherData() {
    QFETCH(bool, offsetsCountFront);

    const QByteArray front = PlovitTest::randomBytes(1000, 12);
    const QString path = scratch.filePath(QStringLiteral("stub.zip"));
    if (offsetsCountFront) {
        QVERIFY(PlovitTest::writeFile(path, front));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(front.size()));
        zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE_AFTER, nullptr, nullptr);
        QVERIFY(handle);
        QCOMPARE(addDeflatedEntry(handle, "first.txt", "first"), int(ZA_OK));
        QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    } else {
        QVERIFY(PlovitTest::writeFile(path, front + PlovitTest::readFile(peerArchive)));
    }
    const QByteArray before = PlovitTest::readFile(path);
    const EndRecord oldEnd = endRecordOf(before);
    // What to add to a stored offset to get a device position: 0 if the offsets already count the
    // front, 1000 if the peer's archive was merely put behind it.
    const quint32 prefix = offsetsCountFront ? 0 : quint32(front.size());
    const QByteArray oldDirectory =
        before.mid(int(oldEnd.directoryOffset + prefix), int(oldEnd.directorySize));

    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_ADD, nullptr, nullptr);
    QVERIFY(handle);
    QCOMPARE(addDeflatedEntry(handle, "added.txt", "added"), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    const QByteArray after = PlovitTest::readFile(path);
    QCOMPARE(after.left(front.size()), front);
    const EndRecord end = endRecordOf(after);
    QCOMPARE(end.entries, oldEnd.entries + 1);
    // New offsets count from where the old ones did; the loaded headers stay as they were.
    QCOMPARE(end.position - prefix, qint64(end.directoryOffset) + end.directorySize);
    const QByteArray directory =
        after.mid(int(end.directoryOffset + prefix), int(end.directorySize));
    QCOMPARE(directory.left(oldDirectory.size()), oldDirectory);
    // Still relative to the archive's own start, so the prefix is added before looking for the
    // local header. Storing the device position here would mix two ways of counting in one
    // directory.
    const quint32 newLocal = localOffsets(directory).last();
    QCOMPARE(newLocal, oldEnd.directoryOffset);
    QCOMPARE(le32(after, newLocal + prefix), quint32(ZIP_LOCAL_SIGNATURE));

    QString log;
    // The macro also asks 7-Zip, which does not open an archive behind a stub, so that row needs
    // the milder check.
    if (offsetsCountFront)
        VERIFY_PEERS_ACCEPT(path);
    else
        QVERIFY2(peersAcceptBehindStub(path, &log), qPrintable(log));
    const QJsonArray entries = Peers::pythonList(path);
    // Taken from the end record because the rows differ: 2 entries in one, all the peer's files
    // and one more in the other.
    QCOMPARE(entries.size(), int(end.entries));
    QCOMPARE(entries.last().toObject().value("data_hex").toString().toLatin1(),
             QByteArray("added").toHex());
    if (!offsetsCountFront)
        checkPeerEntriesIntact(entries);
}

void TestEngineWriterShell::addToEmptyArchive() {
    // An empty archive with nothing in front has its end record at position 0.
    QByteArray contents = ZbEnd().bytes();
    QBuffer buffer(&contents);
    // Starts as something other than null, so the compare below shows that zw_open itself set it
    // to null when there is no comment.
    const char *kept = "not touched";
    zw_handle *handle = zw_open(&buffer, ZW_APPEND_ADD, &kept, nullptr);
    QVERIFY(handle);
    QCOMPARE(kept, static_cast<const char *>(nullptr));
    QCOMPARE(addDeflatedEntry(handle, "only.txt", "only entry"), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    const QString path = scratch.filePath(QStringLiteral("was-empty.zip"));
    QVERIFY(PlovitTest::writeFile(path, contents));
    VERIFY_PEERS_ACCEPT(path);
    QCOMPARE(endRecordOf(contents).entries, 1u);
}

void TestEngineWriterShell::addRefusesInconsistentArchive_data() {
    QTest::addColumn<QByteArray>("archive");

    auto sample = []() {
        ZipBuilder builder;
        builder.addEntry("a.txt", "alpha");
        builder.addEntry("b.txt", "bravo");
        return builder;
    };
    QTest::newRow("no end record") << PlovitTest::randomBytes(300, 13);
    ZipBuilder disk = sample();
    disk.end.diskNumber = 1;
    QTest::newRow("other disk") << disk.build();
    ZipBuilder directoryDisk = sample();
    directoryDisk.end.directoryDisk = 1;
    QTest::newRow("directory on other disk") << directoryDisk.build();
    ZipBuilder counts = sample();
    // The first build works out the end record. With autoEnd off the second one keeps those
    // values, so only the field changed in between is wrong: 1 entry on this disk against 2 in
    // total.
    counts.build();
    counts.autoEnd = false;
    counts.end.entriesOnDisk = 1;
    QTest::newRow("counts differ") << counts.build();
    ZipBuilder overlap = sample();
    overlap.build();
    overlap.autoEnd = false;
    // One byte more makes offset plus size pass the end record's position. The direction matters:
    // a sum that falls short is no error, but means data in front of the archive, as in
    // addBehindOtherData.
    overlap.end.directorySize += 1;
    QTest::newRow("directory runs into end record") << overlap.build();
}

void TestEngineWriterShell::addRefusesInconsistentArchive() {
    QFETCH(QByteArray, archive);

    QByteArray contents = archive;
    QBuffer buffer(&contents);
    const char *kept = "not touched";
    // A refused archive leaves no trace: no handle, a null comment, the device closed and its
    // bytes unchanged.
    QVERIFY(!zw_open(&buffer, ZW_APPEND_ADD, &kept, nullptr));
    QCOMPARE(kept, static_cast<const char *>(nullptr));
    QVERIFY(!buffer.isOpen());
    QCOMPARE(contents, archive);
}

void TestEngineWriterShell::unreadableCommentIsNotKept() {
    ZipBuilder builder;
    builder.addEntry("a.txt", "alpha");
    builder.end.comment = "a comment that cannot be read";
    MemoryDevice device;
    device.bytes = builder.build();
    // The comment is the last thing in the archive, so counting back over its 29 bytes and the 22
    // of the record gives the record's start. Reads then fail from the first comment byte on while
    // the record stays readable: the archive still opens, and only the comment is lost.
    const int endAt = int(device.bytes.size()) - ZIP_END_RECORD_SIZE - builder.end.comment.size();
    device.failReadsFrom = endAt + ZIP_END_RECORD_SIZE;

    const zlib_filefunc_def_s table = memoryTable();
    const char *kept = "not touched";
    zw_handle *handle = zw_open(&device, ZW_APPEND_ADD, &kept, &table);
    QVERIFY(handle);
    QCOMPARE(kept, static_cast<const char *>(nullptr));
    // Reads work again from here on, so the rest of the test depends only on what was lost at
    // opening.
    device.failReadsFrom = -1;
    QCOMPARE(addDeflatedEntry(handle, "b.txt", "bravo"), int(ZA_OK));
    // Null would keep a loaded comment, but none was loaded, so the new end record has an empty
    // one.
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    const EndRecord end = endRecordOf(device.bytes);
    QCOMPARE(end.entries, 2u);
    QCOMPARE(end.comment, QByteArray());
    const QString path = scratch.filePath(QStringLiteral("comment-lost.zip"));
    QVERIFY(PlovitTest::writeFile(path, device.bytes));
    VERIFY_PEERS_ACCEPT(path);
}

void TestEngineWriterShell::globalComment_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("status");
    QTest::newRow("short") << 11 << int(ZA_OK);
    // The longest comment behind which the end record is still found.
    QTest::newRow("longest") << int(ZIP_MAX_ARCHIVE_COMMENT) << int(ZA_OK);
    QTest::newRow("one byte too long") << int(ZIP_MAX_ARCHIVE_COMMENT) + 1 << int(ZA_PARAM_ERROR);
    // Cut to 16 bits, 70000 would become 4464. The comment has to be shortened to the longest
    // length instead, not wrapped.
    QTest::newRow("past the length field") << 70000 << int(ZA_PARAM_ERROR);
}

void TestEngineWriterShell::globalComment() {
    QFETCH(int, length);
    QFETCH(int, status);

    const QByteArray comment = PlovitTest::textBytes(length, 14);
    const QString path = scratch.filePath(QStringLiteral("comment.zip"));
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    QCOMPARE(addDeflatedEntry(handle, "a.txt", "alpha"), int(ZA_OK));
    // A comment too long is cut, and the archive is still written whole.
    QCOMPARE(zw_close(handle, comment.constData()), status);
    QVERIFY(!file.isOpen());

    // left() returns the whole comment if it is shorter, so one expected value serves all rows.
    const QByteArray written = comment.left(int(ZIP_MAX_ARCHIVE_COMMENT));
    VERIFY_PEERS_ACCEPT(path);
    QCOMPARE(pythonComment(path), written);
    QCOMPARE(endRecordOf(PlovitTest::readFile(path)).comment, written);
}

void TestEngineWriterShell::entryCountPassesThe16BitField() {
    // 65535 entries still fit the classic count, with no ZIP64 record; one
    // more, added later, takes the ZIP64 end record and its locator.
    const QString path = scratch.filePath(QStringLiteral("many.zip"));
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    // No entry is closed here: opening the next one finishes the one before, and zw_close finishes
    // the last. The names are the running numbers, so none occurs twice.
    for (uint32_t i = 0; i < ZIP_MAX_ENTRY_COUNT; ++i) {
        const QByteArray name = QByteArray::number(i);
        const int status = zw_open_entry(handle, name.constData(), nullptr, nullptr, 0, nullptr, 0,
                                         nullptr, 0, 0, 0, -15, 8, Z_DEFAULT_STRATEGY, nullptr, 0);
        if (status != ZA_OK)
            QFAIL(qPrintable(QStringLiteral("entry %1 refused: %2").arg(i).arg(status)));
    }
    // Goes into the last entry, which is still open; the others stay empty.
    QCOMPARE(zw_write_entry(handle, "last", 4), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    const QByteArray written = PlovitTest::readFile(path);
    QCOMPARE(endRecordOf(written).entries, quint32(ZIP_MAX_ENTRY_COUNT));
    QVERIFY(!written.contains(QByteArray("PK\x06\x06", 4)));
    VERIFY_PEERS_ACCEPT(path);

    // The same QFile object is used again, since zw_close has closed it.
    handle = zw_open(&file, ZW_APPEND_ADD, nullptr, nullptr);
    QVERIFY(handle);
    QCOMPARE(zw_open_entry(handle, "one more", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                           -15, 8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    const QByteArray grown = PlovitTest::readFile(path);
    // Unchanged at 65535, but now as the mark that the true count is in the ZIP64 record. This
    // field cannot tell the two archives apart, hence the search for both signatures and the
    // reader's count of 65536 below.
    QCOMPARE(endRecordOf(grown).entries, quint32(ZIP_MAX_ENTRY_COUNT));
    QVERIFY(grown.contains(QByteArray("PK\x06\x06", 4)));
    QVERIFY(grown.contains(QByteArray("PK\x06\x07", 4)));
    VERIFY_PEERS_ACCEPT(path);
    zr_handle *reader = zr_open(&file);
    QVERIFY(reader);
    zr_global_info global;
    QCOMPARE(zr_get_global_info(reader, &global), int(ZA_OK));
    QCOMPARE(global.entry_count, uint32_t(ZIP_MAX_ENTRY_COUNT) + 1);
    QCOMPARE(zr_locate_entry(reader, "one more", 1), int(ZA_OK));
    zr_close(reader);
}

void TestEngineWriterShell::closeReportsDeviceFailures_data() {
    QTest::addColumn<bool>("failWrites");
    QTest::addColumn<int>("closeResult");
    QTest::newRow("directory write fails") << true << 0;
    // A close function that returns anything but 0 reports a failure, even though every write went
    // through.
    QTest::newRow("closing the device fails") << false << 1;
}

void TestEngineWriterShell::closeReportsDeviceFailures() {
    QFETCH(bool, failWrites);
    QFETCH(int, closeResult);

    MemoryDevice device;
    device.closeResult = closeResult;
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, &table);
    QVERIFY(handle);
    QCOMPARE(addDeflatedEntry(handle, "a.txt", "alpha"), int(ZA_OK));
    // By now the entry is complete on the device, so whatever zw_close writes would show as growth
    // beyond this size.
    const qint64 entryEnd = device.bytes.size();
    // Set only after the entry is closed, so the refusal meets the directory and the end record.
    device.refuseWrites = failWrites;
    QCOMPARE(zw_close(handle, "comment"), int(ZA_ERRNO));
    // The device is closed even when writing failed; otherwise the caller would be left with an
    // open device and no handle to close it.
    QVERIFY(device.closed);
    if (failWrites)
        QCOMPARE(device.bytes.size(), entryEnd);
}

void TestEngineWriterShell::blockListKeepsBytesInOrder() {
    // A missing list is reported as a status, not dereferenced.
    QCOMPARE(zw_block_append(nullptr, "x", 1), int(ZA_INTERNAL_ERROR));

    zw_block_list list{nullptr, nullptr};
    const QByteArray bytes = PlovitTest::randomBytes(3 * ZW_BLOCK_PAYLOAD + 100, 15);
    int at = 0;
    // The sizes meet each edge of a block. 1 + 4079 fills the first exactly; 4081 fills the second
    // and puts one byte in the third; 0 must change nothing; 4179 gives the third its last 4079
    // bytes and a fourth block 100.
    for (int size : {1, ZW_BLOCK_PAYLOAD - 1, ZW_BLOCK_PAYLOAD + 1, 0, ZW_BLOCK_PAYLOAD + 99}) {
        QCOMPARE(zw_block_append(&list, bytes.constData() + at, uint32_t(size)), int(ZA_OK));
        at += size;
    }
    // Guards the test's own list of sizes: they have to add up to all 12340 bytes.
    QCOMPARE(at, bytes.size());

    QByteArray joined;
    int blocks = 0;
    for (zw_block *block = list.head; block; block = block->next_block) {
        ++blocks;
        // Holds for every block, while only the tail may have room left. A gap in an earlier block
        // would mean that an append began a new block too soon.
        QCOMPARE(block->free_bytes + block->used_bytes, uint32_t(ZW_BLOCK_PAYLOAD));
        if (block != list.tail)
            QCOMPARE(block->free_bytes, 0u);
        joined.append(reinterpret_cast<const char *>(block->payload), int(block->used_bytes));
    }
    QCOMPARE(blocks, 4);
    QCOMPARE(list.tail->used_bytes, 100u);
    QCOMPARE(joined, bytes);
    // Frees the blocks only. The list itself is a local variable, and its head and tail must not
    // be used after this.
    zw_block_free_all(list.head);
}

QTEST_GUILESS_MAIN(TestEngineWriterShell)
#include "tst_engine_writer_shell.moc"
