// What the reader reports, on the statuses and positions callers act on:
// where the end record is, where a walk ends, which entries may be read and
// how far into an entry a read has come.
// Layer: engine

#include <QBuffer>
#include <QFile>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <zlib.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>

namespace {

// Collects the open entry by asking for chunk bytes at a time until a read returns 0 (the end) or
// a negative status. A failed read drops what came before and yields the text "read failed", so a
// comparison with the expected content fails visibly instead of passing on a part.
QByteArray readWhole(zr_handle *handle, int chunk = 4096) {
    QByteArray data;
    QByteArray buffer(chunk, '\0');
    for (;;) {
        const int n = zr_read_entry(handle, buffer.data(), uint32_t(chunk));
        if (n <= 0)
            return n < 0 ? QByteArray("read failed") : data;
        data.append(buffer.constData(), n);
    }
}

// The buffer is one byte longer than the size handed over and starts zeroed, so a name that fills
// ZR_MAX_NAME bytes still ends in a null. If the call fails, the result is a null QByteArray,
// which matches no entry name in these tests.
QByteArray currentName(zr_handle *handle) {
    char name[ZR_MAX_NAME + 1] = {};
    if (zr_get_entry_info(handle, nullptr, name, ZR_MAX_NAME, nullptr, 0, nullptr, 0) != ZA_OK)
        return QByteArray();
    return QByteArray(name);
}

// Opens the current entry with the password and reads it whole.
QByteArray readCurrent(zr_handle *handle, const char *password = nullptr) {
    // Failures come back as text in place of the content, so one comparison in a test covers open,
    // read and close together.
    if (zr_open_entry(handle, nullptr, nullptr, 0, password) != ZA_OK)
        return QByteArray("open failed");
    const QByteArray data = readWhole(handle);
    // The close status outranks the data: bytes that read well are thrown away when the close
    // reports an error.
    return zr_close_entry(handle) == ZA_OK ? data : QByteArray("close failed");
}

// Names of every entry in directory order, and the status that ended the walk.
QList<QByteArray> walk(zr_handle *handle, int *ended) {
    QList<QByteArray> names;
    // An empty directory ends here with a status other than ZA_OK, so the loop is skipped and the
    // list stays empty. After a full walk the handle still stands on the last entry, and several
    // tests read that entry next.
    int status = zr_go_to_first_entry(handle);
    while (status == ZA_OK) {
        names << currentName(handle);
        status = zr_go_to_next_entry(handle);
    }
    *ended = status;
    return names;
}

// An end record that a comment holds: a reader that took it would see
// another archive than the one there is.
QByteArray fakeRecord(quint16 entries, quint32 directorySize, quint32 directoryOffset) {
    ZbEnd fake;
    // Both counts get the same value, so the fake does not give itself away by a mismatch between
    // them.
    fake.entriesOnDisk = fake.entriesTotal = entries;
    fake.directorySize = directorySize;
    fake.directoryOffset = directoryOffset;
    return fake.bytes();
}

// Makes the central directory a chosen size modulo 64 KiB: the last entry's
// comment takes up the difference.
void padDirectory(ZipBuilder *builder, quint16 directorySizeLow) {
    // The sum takes in the last entry's header with whatever comment it has, and that comment is
    // then replaced. The result is right when the last entry has no comment yet and all entries
    // have been added; an empty builder has no last entry to pad.
    quint32 size = 0;
    for (const ZipBuilder::Entry &entry : builder->entries)
        size += quint32(entry.central.bytes().size());
    // The cast wraps modulo 65536, so the padding stays within a 16-bit comment length. With a sum
    // ending in 0x0700 and 0x0605 wanted, the difference is 0xFF05, or 65285 bytes, and the new
    // sum ends in 0x0605.
    const quint16 missing = quint16(directorySizeLow - quint16(size));
    builder->entries.last().central.comment = QByteArray(int(missing), 'c');
}

// Reads a little-endian field at offset at of the end record. The record is taken to start at the
// last signature in the archive, so neither its own fields nor its comment may spell that
// signature.
quint32 endRecordField(const QByteArray &archive, int at, int size) {
    const int record = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const QByteArray field = archive.mid(record + at, size);
    quint32 value = 0;
    // Goes from the highest byte down: the bytes 05 06 01 00 build up as 0, 0x1, 0x106, 0x10605.
    // The cast to quint8 keeps bytes above 0x7F from being sign-extended into the upper bits.
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | quint8(field[i]);
    return value;
}

// Counts the seeks that reach the device through the bridge.
int bridgeSeeks = 0;
// The real seek function behind countingSeek. It is null until countingBridge() has run.
zf_seek_fn bridgeSeek = nullptr;

// Counts the call and passes it on unchanged, so the reader behaves as it does with the plain
// bridge.
int32_t countingSeek(void *user, void *stream, uint32_t offset, int origin) {
    ++bridgeSeeks;
    return bridgeSeek(user, stream, offset, origin);
}

// Returns the device bridge with its seek replaced by the counting one. The counter is not reset
// here; the test does that at the moment it wants to count from.
zlib_filefunc_def_s countingBridge() {
    zlib_filefunc_def_s table;
    fill_device_filefunc(&table);
    // The original must be saved before the table is changed, or countingSeek would end up calling
    // itself.
    bridgeSeek = table.seek_fn;
    table.seek_fn = countingSeek;
    return table;
}

// A device of more than 2 GiB that exists only as a rule: the local header,
// data bytes of zero, then the directory and end record.
struct VirtualArchive {
    // Real bytes in front of the zeros: the local header that the directory at the tail points to.
    QByteArray head;
    quint64 dataSize = 0;
    QByteArray tail;
    // The one piece of state that reading, seeking and telling share. It is 64 bits wide so that
    // sums with a 32-bit offset cannot overflow.
    quint64 position = 0;

    // Widened before adding, because the int sizes of the byte arrays could not hold a total
    // beyond 2 GiB.
    quint64 size() const { return quint64(head.size()) + dataSize + quint64(tail.size()); }
    // Peels off one region after the other. With a head of 40 bytes, offset 45 becomes 5 within
    // the data and gives zero. The caller must stay below size(), since the tail is indexed
    // without a further check.
    char byteAt(quint64 at) const {
        if (at < quint64(head.size()))
            return head[int(at)];
        at -= quint64(head.size());
        if (at < dataSize)
            return 0;
        return tail[int(at - dataSize)];
    }
};

// The target given to zr_open is the VirtualArchive itself and is handed back as the stream, which
// is why the other callbacks can cast their stream argument to it. The position is left as it was.
void *virtualOpen(void *, void *target, int) {
    return target;
}

// Delivers up to size bytes from the position and moves it on by the number delivered, which is
// smaller than asked for near the end and 0 at the end.
uint32_t virtualRead(void *, void *stream, void *buffer, uint32_t size) {
    VirtualArchive *device = static_cast<VirtualArchive *>(stream);
    char *out = static_cast<char *>(buffer);
    // The comparison comes first because the subtraction is unsigned: a position beyond the end
    // would otherwise turn into a huge remainder.
    const quint64 left = device->size() > device->position ? device->size() - device->position : 0;
    const uint32_t count = left < size ? uint32_t(left) : size;
    const quint64 dataStart = quint64(device->head.size());
    const quint64 dataEnd = dataStart + device->dataSize;
    const quint64 from = device->position;
    // A request wholly inside the zeros is filled in one go, which keeps reading 2 GiB quick.
    // Requests that touch the head or the tail go byte by byte through byteAt().
    if (from >= dataStart && from + count <= dataEnd) {
        memset(out, 0, count);
    } else {
        for (uint32_t i = 0; i < count; ++i)
            out[i] = device->byteAt(from + i);
    }
    device->position += count;
    return count;
}

// Reports that no byte was written: the device can be read but not changed.
uint32_t virtualWrite(void *, void *, const void *, uint32_t) {
    return 0;
}

// Keeps the low 32 bits of the position, so from 2 GiB on the value is negative as an int32_t:
// 0x80000000 comes out as INT32_MIN. The same bits read as unsigned give the position back.
int32_t virtualTell(void *, void *stream) {
    return int32_t(uint32_t(static_cast<VirtualArchive *>(stream)->position));
}

// An origin other than current or end counts from the start. From the end, the offset is a
// distance backwards.
int32_t virtualSeek(void *, void *stream, uint32_t offset, int origin) {
    VirtualArchive *device = static_cast<VirtualArchive *>(stream);
    quint64 target = offset;
    if (origin == ZF_SEEK_FROM_CURRENT)
        target = device->position + offset;
    else if (origin == ZF_SEEK_FROM_END)
        target = device->size() - offset;
    // The subtraction above is unsigned too: an offset larger than the device wraps to a huge
    // target and is refused here. Standing exactly at the end is allowed, and a refused seek
    // leaves the position alone.
    if (target > device->size())
        return -1;
    device->position = target;
    return 0;
}

// Nothing to release: virtualOpen allocated nothing, and the device belongs to the test that made
// it.
int virtualClose(void *, void *) {
    return 0;
}

// No error state is kept; a failed seek shows in its own return value.
int virtualError(void *, void *) {
    return 0;
}

// The initialiser goes by position, so the functions must stand in the order of the table's
// members. The callbacks ignore their first argument, so no user pointer is needed.
const zlib_filefunc_def_s virtualTable = {virtualOpen, virtualRead,  virtualWrite, virtualTell,
                                          virtualSeek, virtualClose, virtualError, nullptr};

using PlovitTest::crcOfZeros;

} // namespace

// Qt Test runs each private slot as a test and calls the slot with the same name plus _data first
// to fill its rows. Every test builds its own archive, so none depends on what another left
// behind, apart from the seek counter, which is reset where it is used.
class TestEngineReaderTruth : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void endRecordFound_data();
    void endRecordFound();
    void longestCommentBetweenPeers();
    void writerOutputWhoseRecordSpellsTheSignature_data();
    void writerOutputWhoseRecordSpellsTheSignature();
    void deviceMovedBetweenReads_data();
    void deviceMovedBetweenReads();
    void unmovedDeviceIsNotSought();
    void walkEnds_data();
    void walkEnds();
    void sharedLocalEntryRefusedWhateverTheCount_data();
    void sharedLocalEntryRefusedWhateverTheCount();
    void deviceOfLargestSize();
    void passwordRules_data();
    void passwordRules();
    void tellPastTwoGiB();
};

// Each row pairs an archive with the size of its true comment. Since the fakes would give another
// size, that number tells which record the reader took.
void TestEngineReaderTruth::endRecordFound_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<uint>("commentSize");

    // The one entry has the name and content that endRecordFound() checks, and the stub means the
    // archive does not begin at offset 0 of the device.
    auto withComment = [](const QByteArray &comment) {
        ZipBuilder builder;
        builder.prefix = "stub in front";
        builder.addEntry("inside.txt", "the one entry");
        builder.end.comment = comment;
        return builder.build();
    };
    // The sizes lie around the limits of a backward search. With the 22 bytes of the record, 65513
    // makes 65535 and 65514 makes 65536, either side of 64 KiB; 65535 is the most a 16-bit length
    // can state and puts the record 65557 bytes before the end.
    for (int size : {65513, 65514, 65534, 65535}) {
        // Without "PK" the text cannot hold a signature by chance. The replacement has the same
        // length, so the comment keeps its size.
        const QByteArray comment = PlovitTest::textBytes(size, 3).replace("PK", "pk");
        QTest::newRow(qPrintable(QStringLiteral("comment of %1 bytes").arg(size)))
            << withComment(comment) << uint(size);
    }
    // Signatures in the comment, with records behind them a reader could
    // believe: the real record lies in front of them.
    const QByteArray empty = fakeRecord(0, 0, 0) + "text";
    // A reader that believed this one would report an archive with no entries.
    QTest::newRow("comment holding an empty archive's record")
        << withComment(empty) << uint(empty.size());
    // The fake claims one entry in a directory of 46 bytes, the size of a central header without
    // name, extra field or comment. At the offset it names, 0, the device holds the stub.
    const QByteArray absent = "say " + fakeRecord(1, 46, 0);
    QTest::newRow("comment holding a record without its directory")
        << withComment(absent) << uint(absent.size());
    const QByteArray damaged = fakeRecord(1, 46, 0).replace(4, 2, "\x01\x00");
    QTest::newRow("comment holding a multi-disk record")
        << withComment(damaged) << uint(damaged.size());
    // The signature and 17 characters make 21 bytes, one short of the 22 a record needs, and they
    // end the device.
    const QByteArray tooShort = QByteArray("PK\x05\x06", 4) + "17 more bytes....";
    QTest::newRow("signature without a record behind it")
        << withComment(tooShort) << uint(tooShort.size());

    // The record's own entry counts and directory size spell the signature
    // (0x4B50 entries, a directory size of 0x....0605). With a comment the
    // false signature has a whole record behind it.
    ZipBuilder spelled;
    // This entry must come first, since endRecordFound() reads the first one. The loop then starts
    // at 1, so the total is exactly 0x4B50 entries.
    spelled.addEntry("inside.txt", "the one entry");
    for (int i = 1; i < 0x4B50; ++i)
        spelled.addEntry("e" + QByteArray::number(i), QByteArray());
    // Must follow the last addEntry(), as any further header would change the size again. The
    // total count is stored as 50 4B, or "PK", and the directory size right behind it begins with
    // 05 06.
    padDirectory(&spelled, 0x0605);
    // The false signature starts at byte 10 of the record, so 12 bytes of the record and these 24
    // follow from there: 36 in all, more than the 22 of a whole record.
    spelled.end.comment = "a comment of 24 bytes...";
    QTest::newRow("record fields spelling the signature") << spelled.build() << 24u;
}

void TestEngineReaderTruth::endRecordFound() {
    QFETCH(QByteArray, archive);
    QFETCH(uint, commentSize);

    QBuffer device(&archive);
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    zr_global_info global = {};
    QCOMPARE(zr_get_global_info(handle, &global), int(ZA_OK));
    // Passes when the true record was taken: a record inside the comment would leave a shorter
    // comment behind it.
    QCOMPARE(global.comment_size, commentSize);
    // Finding the record is not enough: the directory offset and the entry's position must come
    // out right as well, stub included.
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    QCOMPARE(currentName(handle), QByteArray("inside.txt"));
    QCOMPARE(readCurrent(handle), QByteArray("the one entry"));
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineReaderTruth::longestCommentBetweenPeers() {
    // The comment field's whole range, 65535 bytes, both ways.
    const QByteArray comment = PlovitTest::textBytes(0xFFFF, 5).replace("PK", "pk");
    const QString ours = PlovitTest::scratchDir() + QStringLiteral("/longest-comment-ours.zip");
    {
        // The block ends the QFile's life before other programs open the same path.
        QFile file(ours);
        zw_handle *writer = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
        QVERIFY(writer != nullptr);
        zw_entry_info info = {};
        info.dos_datetime = 0x5A8B6A42;
        QCOMPARE(zw_open_entry(writer, "inside.txt", &info, nullptr, 0, nullptr, 0, nullptr, 8, 6,
                               0, -MAX_WBITS, 8, 0, nullptr, 0),
                 int(ZA_OK));
        QCOMPARE(zw_write_entry(writer, "the one entry", 13), int(ZA_OK));
        QCOMPARE(zw_close_entry(writer), int(ZA_OK));
        // No length is passed, so the comment must hold no null byte, or it would end early.
        QCOMPARE(zw_close(writer, comment.constData()), int(ZA_OK));
    }
    QString log;
    QVERIFY2(Peers::allPeersAccept(ours, QByteArray(), &log), qPrintable(log));
    const Peers::Result told = Peers::python(QStringLiteral(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(len(z.comment), z.read('inside.txt').decode())
)PY"),
                                             {ours});
    QVERIFY2(told.ok(), told.err.constData());
    QCOMPARE(told.out.trimmed(), QByteArray("65535 the one entry"));

    const QString theirs = PlovitTest::scratchDir() + QStringLiteral("/longest-comment-theirs.zip");
    // The comment reaches the script as a file, whose path is its second argument.
    QVERIFY(PlovitTest::writeFile(ours + QStringLiteral(".comment"), comment));
    const Peers::Result made = Peers::python(QStringLiteral(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('inside.txt', 'the one entry')
    z.comment = open(sys.argv[2], 'rb').read()
)PY"),
                                             {theirs, ours + QStringLiteral(".comment")});
    QVERIFY2(made.ok(), made.err.constData());
    for (const QString &path : {ours, theirs}) {
        QFile file(path);
        zr_handle *handle = zr_open(&file, nullptr);
        QVERIFY(handle != nullptr);
        QByteArray read(0x10000, '\0');
        // The call returns the number of comment bytes, and the buffer has one byte more than
        // that, so the full 0xFFFF fit.
        QCOMPARE(zr_get_global_comment(handle, read.data(), uint32_t(read.size())), 0xFFFF);
        QVERIFY(read.left(0xFFFF) == comment);
        // No move to the first entry is needed: a freshly opened handle already stands on it.
        QCOMPARE(readCurrent(handle), QByteArray("the one entry"));
        QCOMPARE(zr_close(handle), int(ZA_OK));
    }
}

// Without a comment the false signature has 12 bytes from its start to the end of the device, too
// few for a record. The 25 bytes of the second row make that 37, enough for one.
void TestEngineReaderTruth::writerOutputWhoseRecordSpellsTheSignature_data() {
    QTest::addColumn<QByteArray>("comment");
    QTest::newRow("no comment") << QByteArray();
    QTest::newRow("a comment") << QByteArray("comment behind the record");
}

void TestEngineReaderTruth::writerOutputWhoseRecordSpellsTheSignature() {
    QFETCH(QByteArray, comment);

    // 0x4B50 entries, the first one's comment sized so that the directory's
    // size ends in 0x0605: the written record holds "PK\5\6" at its tenth byte.
    const int count = 0x4B50;
    // Writes the whole archive anew with a comment of padding bytes on entry 0. Any failure gives
    // an empty array, which the callers check. Each entry is stored and holds its own name as
    // content, so a later read can be checked without a table.
    auto write = [&](int padding) {
        QByteArray bytes;
        QBuffer device(&bytes);
        zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, nullptr);
        if (handle == nullptr)
            return QByteArray();
        const QByteArray padComment(padding, 'c');
        for (int i = 0; i < count; ++i) {
            const QByteArray name = "e" + QByteArray::number(i);
            zw_entry_info info = {};
            info.dos_datetime = 0x5A8B6A42;
            const char *entryComment = i == 0 && padding > 0 ? padComment.constData() : nullptr;
            if (zw_open_entry(handle, name.constData(), &info, nullptr, 0, nullptr, 0, entryComment,
                              0, 0, 0, -MAX_WBITS, 8, 0, nullptr, 0) != ZA_OK ||
                zw_write_entry(handle, name.constData(), uint32_t(name.size())) != ZA_OK ||
                zw_close_entry(handle) != ZA_OK) {
                // The writer must be closed on this path too, or its handle would be left open
                // over a buffer that is about to go away.
                zw_close(handle, nullptr);
                return QByteArray();
            }
        }
        if (zw_close(handle, comment.isEmpty() ? nullptr : comment.constData()) != ZA_OK)
            return QByteArray();
        return bytes;
    };
    const QByteArray plain = write(0);
    QVERIFY(!plain.isEmpty());
    const quint16 low = quint16(endRecordField(plain, ZIP_END_DIRECTORY_SIZE, 4));
    // Both runs differ in nothing but the first entry's comment, so the directory grows by exactly
    // the padding. If the size first ends in 0x0105, the padding is 0x0500, or 1280 bytes; a
    // larger low half wraps through quint16 as in padDirectory().
    QByteArray archive = write(quint16(0x0605 - low));
    QVERIFY(!archive.isEmpty());

    // Counted from the end, since endRecordField()'s search for the last signature would stop at
    // the false one.
    const int record = int(archive.size()) - ZIP_END_RECORD_SIZE - comment.size();
    QCOMPARE(archive.mid(record, 4), QByteArray("PK\x05\x06", 4));
    // Proves that the archive really holds the trap: the low bytes of the total count and of the
    // directory size spell the signature together. Without this check the test could pass on a
    // harmless archive.
    QCOMPARE(archive.mid(record + ZIP_END_ENTRIES_TOTAL, 4), QByteArray("PK\x05\x06", 4));

    QBuffer device(&archive);
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    zr_global_info global = {};
    QCOMPARE(zr_get_global_info(handle, &global), int(ZA_OK));
    QCOMPARE(global.entry_count, uint(count));
    QCOMPARE(global.comment_size, uint(comment.size()));
    int ended = ZA_OK;
    const QList<QByteArray> names = walk(handle, &ended);
    QCOMPARE(ended, int(ZA_END_OF_LIST));
    QCOMPARE(names.size(), count);
    QCOMPARE(names.last(), "e" + QByteArray::number(count - 1));
    // walk() leaves the last entry current, and its content is its name.
    QCOMPARE(readCurrent(handle), names.last());
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

// Raw rows expect the bytes as they lie in the archive, the others the unpacked content. The last
// two rows stop halfway to see that an unfinished entry can still be closed.
void TestEngineReaderTruth::deviceMovedBetweenReads_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<bool>("toTheEnd");
    QTest::newRow("stored") << 0 << false << true;
    QTest::newRow("deflated") << 8 << false << true;
    QTest::newRow("deflated raw") << 8 << true << true;
    QTest::newRow("stored raw") << 0 << true << true;
    QTest::newRow("stored, stopped before the end") << 0 << false << false;
    QTest::newRow("deflated, stopped before the end") << 8 << false << false;
}

void TestEngineReaderTruth::deviceMovedBetweenReads() {
    QFETCH(int, method);
    QFETCH(bool, raw);
    QFETCH(bool, toTheEnd);

    // Several loads of entry bytes, with the caller moving the device after
    // every read: each read must still deliver the next bytes.
    const QByteArray content = PlovitTest::randomBytes(5 * ZR_BUFFER_SIZE + 123, 11);
    ZipBuilder builder;
    // With an entry in front, moving the device to offset 0 lands in bytes that belong to
    // something else.
    builder.addEntry("first.bin", PlovitTest::randomBytes(3000, 12), 0);
    ZipBuilder::Entry &entry = builder.addEntry("moved.bin", content, method);
    // The reference points into the builder's list, and no entry is added after it that could move
    // the list's contents.
    const QByteArray expected = raw ? entry.data : content;
    QByteArray archive = builder.build();
    QBuffer device(&archive);
    // Opened here because the test itself seeks on the device between reads.
    QVERIFY(device.open(QIODevice::ReadOnly));
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));
    QCOMPARE(zr_open_entry(handle, nullptr, nullptr, raw ? 1 : 0), int(ZA_OK));

    const int wanted = toTheEnd ? expected.size() : expected.size() / 2;
    QByteArray got;
    QByteArray buffer(7000, '\0');
    int moves = 0;
    while (got.size() < wanted) {
        // Never asks beyond the wanted length, so the rows that stop early end exactly at half the
        // bytes.
        const int ask = qMin(buffer.size(), wanted - got.size());
        const int n = zr_read_entry(handle, buffer.data(), uint32_t(ask));
        QVERIFY2(n > 0, qPrintable(QStringLiteral("read returned %1").arg(n)));
        got.append(buffer.constData(), n);
        // Odd moves go to a third of the archive and even ones to its start, so the reader finds
        // the device in changing wrong places.
        QVERIFY(device.seek(++moves % 2 == 0 ? 0 : archive.size() / 3));
    }
    QVERIFY(got == expected.left(wanted));
    if (toTheEnd) {
        QCOMPARE(zr_read_entry(handle, buffer.data(), uint32_t(buffer.size())), 0);
        QCOMPARE(zr_entry_eof(handle), 1);
    }
    // Must succeed after half an entry as well as after a whole one.
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineReaderTruth::unmovedDeviceIsNotSought() {
    // Left alone, the device stands where the entry's next bytes are: reading
    // a stored entry of several loads seeks nowhere.
    const QByteArray content = PlovitTest::randomBytes(4 * ZR_BUFFER_SIZE + 5, 13);
    ZipBuilder builder;
    builder.addEntry("still.bin", content, 0);
    QByteArray archive = builder.build();
    QBuffer device(&archive);
    const zlib_filefunc_def_s table = countingBridge();
    zr_handle *handle = zr_open(&device, &table);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_open_entry(handle), int(ZA_OK));
    // Reset after the open, because finding the directory and the entry may seek. From here on the
    // reads alone are counted, including the last one that returns 0.
    bridgeSeeks = 0;
    QVERIFY(readWhole(handle, 5000) == content);
    QCOMPARE(bridgeSeeks, 0);
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineReaderTruth::walkEnds_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("ended");

    QTest::newRow("no entries") << ZipBuilder().build() << 0 << int(ZA_END_OF_LIST);
    ZipBuilder stubbed;
    stubbed.prefix = "a stub in front";
    stubbed.end.comment = "and a comment";
    QTest::newRow("no entries behind a stub") << stubbed.build() << 0 << int(ZA_END_OF_LIST);

    // A full directory stores the count 0xFFFF, which alone does not end a
    // walk: the end record does.
    ZipBuilder full;
    for (int i = 0; i < int(ZIP_MAX_ENTRY_COUNT); ++i)
        full.addEntry(QByteArray::number(i), QByteArray());
    QTest::newRow("65535 entries")
        << full.build() << int(ZIP_MAX_ENTRY_COUNT) << int(ZA_END_OF_LIST);

    // Counts the directory does not bear out end nothing: its size does.
    ZipBuilder lying;
    lying.addEntry("a", "1");
    lying.addEntry("b", "2");
    // Built once so that the end record has its directory size and offset; with autoEnd off, the
    // next builds keep the record as set here and just the counts are false.
    lying.build();
    lying.autoEnd = false;
    lying.end.entriesOnDisk = lying.end.entriesTotal = 0xFFFF;
    QTest::newRow("count of 0xFFFF over two") << lying.build() << 2 << int(ZA_END_OF_LIST);
    lying.end.entriesOnDisk = lying.end.entriesTotal = 0;
    QTest::newRow("count of 0 over two") << lying.build() << 2 << int(ZA_END_OF_LIST);
    lying.end.entriesOnDisk = lying.end.entriesTotal = 1;
    QTest::newRow("count of 1 over two") << lying.build() << 2 << int(ZA_END_OF_LIST);

    // What stands where a header should is damage, whatever the count.
    ZipBuilder damaged;
    damaged.addEntry("a", "1");
    damaged.addEntry("b", "2");
    // One off from the true signature 0x02014b50. The first header is intact, so the archive opens
    // and the walk yields one name before it fails.
    damaged.entries[1].central.signature = 0x02014b51;
    QTest::newRow("second header's signature wrong") << damaged.build() << 1 << int(ZA_BAD_ARCHIVE);
}

void TestEngineReaderTruth::walkEnds() {
    QFETCH(QByteArray, archive);
    QFETCH(int, entries);
    QFETCH(int, ended);

    QBuffer device(&archive);
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    int status = ZA_OK;
    const QList<QByteArray> names = walk(handle, &status);
    QCOMPARE(names.size(), entries);
    QCOMPARE(status, ended);
    if (ended == ZA_END_OF_LIST) {
        // The end stays the end; the last entry, if any, stays current.
        QCOMPARE(zr_go_to_next_entry(handle), int(ZA_END_OF_LIST));
        zr_entry_pos pos = {};
        // With no entries there is no position to give, and the call answers with the same status
        // that ended the walk.
        QCOMPARE(zr_get_entry_pos(handle, &pos), entries == 0 ? int(ZA_END_OF_LIST) : int(ZA_OK));
        if (entries > 0) {
            // Entries are numbered from 0, so after a walk over two the number is 1.
            QCOMPARE(pos.entry_number, uint(entries - 1));
            QCOMPARE(currentName(handle), names.last());
        }
    }
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineReaderTruth::sharedLocalEntryRefusedWhateverTheCount_data() {
    QTest::addColumn<int>("declared");
    QTest::newRow("count of 0") << 0;
    QTest::newRow("count of 1") << 1;
    QTest::newRow("count of 200") << 200;
    QTest::newRow("count of 0xFFFF") << int(ZIP_MAX_ENTRY_COUNT);
}

void TestEngineReaderTruth::sharedLocalEntryRefusedWhateverTheCount() {
    QFETCH(int, declared);

    // 200 directory entries over one local entry of 1 MiB, whatever the end
    // record declares: each would unpack the same megabyte again.
    ZipBuilder one;
    // Zeros pack very small, so the archive stays tiny although each directory entry promises 1
    // MiB.
    one.addEntry("bomb.bin", QByteArray(1 << 20, '\0'), 8);
    one.build();
    const QByteArray local = one.entries[0].local.bytes() + one.entries[0].data;
    QByteArray directory;
    for (int i = 0; i < 200; ++i) {
        ZbCentral central = one.entries[0].central;
        // The local entry opens the archive, so offset 0 is its true place, and all 200 headers
        // point there.
        central.localOffset = 0;
        directory += central.bytes();
    }
    ZbEnd end;
    end.entriesOnDisk = end.entriesTotal = quint16(declared);
    // Size and offset are true; the entry count is the one thing that varies between the rows.
    end.directorySize = quint32(directory.size());
    end.directoryOffset = quint32(local.size());
    QByteArray archive = local + directory + end.bytes();

    QBuffer device(&archive);
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    // The very first entry is refused already, before any of the shared bytes has been unpacked
    // through another one.
    QCOMPARE(zr_open_entry(handle), int(ZA_BAD_ARCHIVE));
    // A refused open leaves no entry open, so reading is a parameter error.
    QCOMPARE(zr_read_entry(handle, archive.data(), 1), int(ZA_PARAM_ERROR));
    if (declared != 1) {
        QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));
        QCOMPARE(zr_open_entry(handle), int(ZA_BAD_ARCHIVE));
    }
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineReaderTruth::deviceOfLargestSize() {
    // The largest device the 32-bit model holds, 0xFFFFFFFF bytes: a sparse
    // file, an archive at its end with room in the old comment.
    ZipBuilder builder;
    builder.addEntry("first.txt", "first entry");
    // This room is what the second entry later uses. Its local header, name and data take at least
    // 30 + 10 + 12 bytes and its central header and name 46 + 10, so 108 bytes have to fit into
    // 2000.
    builder.end.comment = QByteArray(2000, 'c');
    const QByteArray archive = builder.build();
    const qint64 largest = 0xFFFFFFFFLL;
    const QString path = PlovitTest::scratchDir() + QStringLiteral("/largest.zip");
    // Removes the big file on every way out, including a failed check or a skip, which return
    // early. Declared before the QFile objects, it is destroyed after them, when they are closed.
    struct Remove {
        QString path;
        ~Remove() { QFile::remove(path); }
    } remove{path};
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (!file.resize(largest))
            QSKIP("the file system cannot hold a sparse file of 4 GiB - 1 bytes");
        // The archive ends on the device's last byte. Its offsets count from its own start, so the
        // reader has to add the length of the zeros in front, which nearly fills the 32-bit range.
        QVERIFY(file.seek(largest - archive.size()));
        QCOMPARE(file.write(archive), qint64(archive.size()));
    }
#ifdef Q_OS_UNIX
    struct stat status;
    QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
    // st_blocks counts units of 512 bytes, whatever the file system's block size. More than 64 MiB
    // in use means the zeros were really allocated.
    if (qint64(status.st_blocks) * 512 > 64 * 1024 * 1024)
        QSKIP("the file system stores a 4 GiB - 1 byte file in full, not sparse");
#endif

    QFile file(path);
    zr_handle *reader = zr_open(&file, nullptr);
    QVERIFY(reader != nullptr);
    QCOMPARE(zr_go_to_first_entry(reader), int(ZA_OK));
    QCOMPARE(readCurrent(reader), QByteArray("first entry"));
    QCOMPARE(zr_close(reader), int(ZA_OK));

    // Adding fits where the old comment was, once the comment is dropped.
    const char *kept = nullptr;
    // Hands the old archive comment back through kept, which is compared while the writer is still
    // open.
    zw_handle *writer = zw_open(&file, ZW_APPEND_ADD, &kept, nullptr);
    QVERIFY(writer != nullptr);
    QCOMPARE(QByteArray(kept), QByteArray(2000, 'c'));
    zw_entry_info info = {};
    info.dos_datetime = 0x5A8B6A42;
    QCOMPARE(zw_open_entry(writer, "second.txt", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                           -MAX_WBITS, 8, 0, nullptr, 0),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(writer, "second entry", 12), int(ZA_OK));
    QCOMPARE(zw_close_entry(writer), int(ZA_OK));
    QCOMPARE(zw_close(writer, ""), int(ZA_OK));
    // The new entry, directory and end record went into bytes the file already had, so it neither
    // grew nor shrank. Growth by one byte would leave the 32-bit range.
    QCOMPARE(QFileInfo(path).size(), largest);

    reader = zr_open(&file, nullptr);
    QVERIFY(reader != nullptr);
    int ended = ZA_OK;
    QCOMPARE(walk(reader, &ended), (QList<QByteArray>{"first.txt", "second.txt"}));
    QCOMPARE(ended, int(ZA_END_OF_LIST));
    // The walk ended on the second entry, so this reads it without a move; the first one is read
    // after going back, to show that it is still reachable at its old place.
    QCOMPARE(readCurrent(reader), QByteArray("second entry"));
    QCOMPARE(zr_go_to_first_entry(reader), int(ZA_OK));
    QCOMPARE(readCurrent(reader), QByteArray("first entry"));
    QCOMPARE(zr_close(reader), int(ZA_OK));
}

// A password is demanded for encrypted entries that are to be decoded, and for nothing else: raw
// reading does without, and a plain entry takes a password it has no use for.
void TestEngineReaderTruth::passwordRules_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("openStatus");
    QTest::addColumn<QByteArray>("expected"); // "stored": the bytes as they lie

    const QByteArray secret = "the secret contents, deflated and encrypted";
    QTest::newRow("encrypted, right password")
        << QByteArray("secret.txt") << QByteArray("pw") << false << int(ZA_OK) << secret;
    QTest::newRow("encrypted, no password")
        << QByteArray("secret.txt") << QByteArray() << false << int(ZA_PARAM_ERROR) << QByteArray();
    QTest::newRow("encrypted, raw without password")
        << QByteArray("secret.txt") << QByteArray() << true << int(ZA_OK) << QByteArray("stored");
    const QByteArray plain = "plain";
    QTest::newRow("plain, a password")
        << QByteArray("plain.txt") << QByteArray("pw") << false << int(ZA_OK) << plain;
    // The entry is stored without compression, so its raw bytes are the content itself.
    QTest::newRow("plain, raw with a password")
        << QByteArray("plain.txt") << QByteArray("pw") << true << int(ZA_OK) << plain;
    QTest::newRow("plain, no password")
        << QByteArray("plain.txt") << QByteArray() << false << int(ZA_OK) << plain;
    QTest::newRow("plain folder, a password")
        << QByteArray("folder/") << QByteArray("pw") << false << int(ZA_OK) << QByteArray();
}

void TestEngineReaderTruth::passwordRules() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, password);
    QFETCH(bool, raw);
    QFETCH(int, openStatus);
    QFETCH(QByteArray, expected);

    QByteArray archive;
    QBuffer device(&archive);
    zw_handle *writer = zw_open(&device, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(writer != nullptr);
    struct Made {
        const char *name, *content, *password;
        int method;
    };
    const Made made[] = {{"secret.txt", "the secret contents, deflated and encrypted", "pw", 8},
                         {"plain.txt", "plain", nullptr, 0},
                         {"folder/", "", nullptr, 0}};
    for (const Made &m : made) {
        zw_entry_info info = {};
        info.dos_datetime = 0x5A8B6A42;
        // The checksum has to be known when the entry is opened, before any content is written, so
        // it is worked out from the literal.
        const uint32_t crc = uint32_t(zbCrc32(QByteArray(m.content)));
        QCOMPARE(zw_open_entry(writer, m.name, &info, nullptr, 0, nullptr, 0, nullptr, m.method, 6,
                               0, -MAX_WBITS, 8, 0, m.password, crc),
                 int(ZA_OK));
        // For the folder the length is 0, so the call writes nothing and must still succeed.
        QCOMPARE(zw_write_entry(writer, m.content, uint32_t(strlen(m.content))), int(ZA_OK));
        QCOMPARE(zw_close_entry(writer), int(ZA_OK));
    }
    QCOMPARE(zw_close(writer, nullptr), int(ZA_OK));

    QBuffer input(&archive);
    zr_handle *handle = zr_open(&input, nullptr);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_locate_entry(handle, name.constData(), 1), int(ZA_OK));
    zr_entry_info info = {};
    QCOMPARE(zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0), int(ZA_OK));
    QCOMPARE((info.flags & ZIP_FLAG_ENCRYPTED) != 0, name == "secret.txt");
    // Rows without a password hand over a null pointer, not an empty string.
    const char *given = password.isEmpty() ? nullptr : password.constData();
    QCOMPARE(zr_open_entry(handle, nullptr, nullptr, raw ? 1 : 0, given), openStatus);
    if (openStatus != ZA_OK) {
        // Refused at the open: nothing is open, nothing is delivered.
        char byte = 0;
        QCOMPARE(zr_read_entry(handle, &byte, 1), int(ZA_PARAM_ERROR));
        QCOMPARE(zr_close_entry(handle), int(ZA_PARAM_ERROR));
    } else {
        const QByteArray data = readWhole(handle);
        if (expected == "stored") {
            // Raw reading delivers everything the compressed size covers. The next check finds
            // those bytes unchanged in the archive, so nothing was decrypted or unpacked on the
            // way.
            QCOMPARE(uint(data.size()), info.compressed_size);
            QVERIFY(archive.contains(data));
        } else {
            QCOMPARE(data, expected);
        }
        QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    }
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineReaderTruth::tellPastTwoGiB() {
    // A stored entry of 2 GiB + 1 MiB on a device that only exists as a rule.
    const quint64 dataSize = (quint64(1) << 31) + (1 << 20);
    ZbLocal local;
    local.name = "big.bin";
    // Must be the true checksum of that many zeros, since the test reads to the end and expects
    // the close to succeed.
    local.crc = crcOfZeros(dataSize);
    local.compressedSize = local.uncompressedSize = quint32(dataSize);
    ZbCentral central;
    central.name = local.name;
    central.crc = local.crc;
    central.compressedSize = central.uncompressedSize = local.compressedSize;
    VirtualArchive device;
    device.head = local.bytes();
    device.dataSize = dataSize;
    // The tail holds just the directory at first, because its size goes into the end record below.
    // The record is appended after that; done earlier, it would be counted as part of the
    // directory.
    device.tail = central.bytes();
    ZbEnd end;
    end.entriesOnDisk = end.entriesTotal = 1;
    end.directorySize = quint32(device.tail.size());
    end.directoryOffset = quint32(quint64(device.head.size()) + dataSize);
    device.tail += end.bytes();

    // The device is passed as the target, which virtualOpen returns as the stream for all later
    // calls.
    zr_handle *handle = zr_open(&device, &virtualTable);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_open_entry(handle), int(ZA_OK));
    QCOMPARE(zr_entry_tell64(handle), qint64(0));
    QByteArray buffer(1 << 20, '\0');
    quint64 delivered = 0;
    bool sawBoth = false;
    for (;;) {
        const int n = zr_read_entry(handle, buffer.data(), uint32_t(buffer.size()));
        QVERIFY(n >= 0);
        if (n == 0)
            break;
        delivered += quint64(n);
        // Compared after every read, not just at the end, so a count that slips on the way to 2
        // GiB is caught where it happens.
        QCOMPARE(zr_entry_tell64(handle), qint64(delivered));
        // Past its range the 32-bit tell says it cannot tell, never a wrong count.
        const int32_t narrow = zr_entry_tell(handle);
        // With full reads of 1 MiB, 2047 of them give 0x7FF00000, which still fits. The 2048th
        // reaches 0x80000000, one more than INT32_MAX, and from there the narrow call has to
        // report ZA_ERRNO.
        if (delivered <= quint64(INT32_MAX)) {
            QCOMPARE(narrow, int32_t(delivered));
        } else {
            QCOMPARE(narrow, int32_t(ZA_ERRNO));
            sawBoth = true;
        }
    }
    // Guards the loop itself: had the entry ended early, the branch beyond 2 GiB would never have
    // been tried.
    QVERIFY(sawBoth);
    QCOMPARE(delivered, dataSize);
    QCOMPARE(zr_entry_tell64(handle), qint64(dataSize));
    QCOMPARE(zr_entry_eof(handle), 1);
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    // Once the entry is closed there is no position to tell; a null handle gets the same answer.
    QCOMPARE(zr_entry_tell64(handle), qint64(ZA_PARAM_ERROR));
    QCOMPARE(zr_entry_tell64(nullptr), qint64(ZA_PARAM_ERROR));
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

QTEST_GUILESS_MAIN(TestEngineReaderTruth)
#include "tst_engine_reader_truth.moc"
