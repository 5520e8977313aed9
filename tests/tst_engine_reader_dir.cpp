// The engine reader's central directory: walks over archives of Python's
// zipfile and Info-ZIP compared field by field with zipfile's view; end-record
// checks, lookups by name, buffer sizes and positions.
// Layer: engine

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/engine/zip_reader.h>

namespace {

// A zip archive made by Python's zipfile with what Info-ZIP zip leaves out:
// entry comments, extra fields of our own, a UTF-8 name, fixed dates.
const char pythonArchiveScript[] = R"PY(
import sys, zipfile
path, comment_size = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, 'w') as z:
    z.comment = b'archive comment' if comment_size < 0 else bytes((i * 7) % 251 for i in range(comment_size))
    i = zipfile.ZipInfo('plain.txt', (2011, 9, 6, 23, 41, 6))
    i.compress_type = zipfile.ZIP_DEFLATED
    i.comment = b'first entry'
    i.extra = b'\xfe\xca\x04\x00abcd'
    z.writestr(i, b'hello world\n' * 100)
    z.writestr(zipfile.ZipInfo('dir/', (1980, 1, 1, 0, 0, 0)), b'')
    i = zipfile.ZipInfo('dir/stored.bin', (2107, 12, 31, 23, 59, 58))
    i.external_attr = 0o644 << 16
    i.comment = b'x' * 300
    z.writestr(i, bytes(range(256)) * 70)
    i = zipfile.ZipInfo('dir/\u00fcn\u00efcode.txt')
    i.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(i, b'')
)PY";

// A missing key gives an undefined JSON value, whose string is empty, so the result is then an
// empty byte array and not an error. Names, comments and contents travel as hex because JSON text
// can't carry arbitrary bytes.
QByteArray hexOf(const QJsonObject &object, const char *key) {
    return QByteArray::fromHex(object.value(QLatin1String(key)).toString().toLatin1());
}

quint32 numberOf(const QJsonObject &object, const char *key) {
    return quint32(object.value(QLatin1String(key)).toDouble());
}

// What the engine says about the current entry, all three variable fields included.
struct CurrentEntry {
    // The status of the last call made by readCurrent(); when it is not ZA_OK, name, extra and
    // comment are still empty.
    int status = ZA_OK;
    zr_entry_info info = {};
    QByteArray name, extra, comment;
};

// Asks twice: the first call fetches only the fixed fields, whose sizes then decide how large the
// three buffers of the second call are. The current entry must not change in between, or the sizes
// would belong to another header.
CurrentEntry readCurrent(zr_handle *handle) {
    CurrentEntry entry;
    entry.status = zr_get_entry_info(handle, &entry.info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (entry.status != ZA_OK)
        return entry;
    // Name and comment get one byte more than their size, for the terminator; the extra field gets
    // none, being plain binary. The 'x' filling makes bytes that the engine failed to write show
    // up as a difference.
    QByteArray name(int(entry.info.name_size) + 1, 'x');
    QByteArray extra(int(entry.info.extra_size), 'x');
    QByteArray comment(int(entry.info.comment_size) + 1, 'x');
    // The info pointer is null here, so the sizes and fields of the first call stay as they are.
    entry.status =
        zr_get_entry_info(handle, nullptr, name.data(), quint32(name.size()), extra.data(),
                          quint32(extra.size()), comment.data(), quint32(comment.size()));
    // Cuts off the spare terminator byte, so that lengths compare exactly and a zero byte inside a
    // name would be kept.
    entry.name = name.left(int(entry.info.name_size));
    entry.extra = extra;
    entry.comment = comment.left(int(entry.info.comment_size));
    return entry;
}

// Gives a marker text on failure, so that a failed call can't pass for an entry with an empty
// name. The result ends at the first zero byte; readCurrent() is the one to use where the exact
// bytes count.
QByteArray currentName(zr_handle *handle) {
    // The engine is told of ZR_MAX_NAME bytes only. The extra zeroed byte ends the string even
    // when the name fills the whole buffer and no terminator is written.
    char name[ZR_MAX_NAME + 1] = {};
    if (zr_get_entry_info(handle, nullptr, name, ZR_MAX_NAME, nullptr, 0, nullptr, 0) != ZA_OK)
        return QByteArray("<unreadable>");
    return QByteArray(name);
}

// Leaves one status behind for the whole sequence: that of the open if it failed, the negative
// read result if a read failed, otherwise that of the close. The bytes read before a failure are
// still returned.
QByteArray readWholeEntry(zr_handle *handle, int *closeStatus) {
    QByteArray contents;
    *closeStatus = zr_open_entry(handle);
    if (*closeStatus != ZA_OK)
        return contents;
    // Smaller than several of the test entries, so they need more than one read: dir/stored.bin of
    // the Python script has 256 * 70 = 17920 bytes and takes at least four.
    char chunk[5000];
    int got = 0;
    while ((got = zr_read_entry(handle, chunk, sizeof chunk)) > 0)
        contents.append(chunk, got);
    *closeStatus = got < 0 ? got : zr_close_entry(handle);
    // The entry is closed after a failed read too, but the status of this close is dropped so that
    // it doesn't hide the read error.
    if (got < 0)
        zr_close_entry(handle);
    return contents;
}

// Walks the whole directory and compares every entry, field for field and
// byte for byte, with what Python's zipfile reports.
void compareWalkWithPython(zr_handle *handle, const QJsonArray &expected) {
    zr_global_info global = {};
    QCOMPARE(zr_get_global_info(handle, &global), int(ZA_OK));
    // The counts must agree before the walk starts, since the loop below runs over the expected
    // list and takes one step in the archive for each of its items.
    QCOMPARE(int(global.entry_count), expected.size());

    int status = zr_go_to_first_entry(handle);
    for (int index = 0; index < expected.size(); ++index) {
        const QJsonObject peer = expected.at(index).toObject();
        const QByteArray label = peer.value(QLatin1String("filename")).toString().toUtf8();
        // From the second entry on, status is the result of the step that led here. The label puts
        // the entry's name into the failure message.
        QVERIFY2(index == 0 || status == ZA_OK, label.constData());
        const CurrentEntry entry = readCurrent(handle);
        QCOMPARE(entry.status, int(ZA_OK));
        QCOMPARE(entry.name, hexOf(peer, "name_hex"));
        QCOMPARE(entry.extra, hexOf(peer, "extra_hex"));
        QCOMPARE(entry.comment, hexOf(peer, "comment_hex"));
        QCOMPARE(entry.info.method, numberOf(peer, "compress_type"));
        QCOMPARE(entry.info.flags, numberOf(peer, "flag_bits"));
        QCOMPARE(entry.info.crc, numberOf(peer, "crc"));
        QCOMPARE(entry.info.compressed_size, numberOf(peer, "compress_size"));
        QCOMPARE(entry.info.uncompressed_size, numberOf(peer, "file_size"));
        QCOMPARE(entry.info.internal_attributes, numberOf(peer, "internal_attr"));
        QCOMPARE(entry.info.external_attributes, numberOf(peer, "external_attr"));
        // The low byte holds the ZIP version and the high byte the host system. zipfile reports
        // the two apart, so only the low byte can be compared with create_version.
        QCOMPARE(entry.info.version_made_by & 0xFF, numberOf(peer, "create_version"));
        QCOMPARE(entry.info.version_needed & 0xFF, numberOf(peer, "extract_version"));
        const QJsonArray date = peer.value(QLatin1String("date_time")).toArray();
        QCOMPARE(entry.info.date.year, quint32(date.at(0).toInt()));
        // The engine counts months from 0 and zipfile from 1: September in plain.txt is 8 here and
        // 9 there.
        QCOMPARE(entry.info.date.month + 1, quint32(date.at(1).toInt()));
        QCOMPARE(entry.info.date.day, quint32(date.at(2).toInt()));
        QCOMPARE(entry.info.date.hour, quint32(date.at(3).toInt()));
        QCOMPARE(entry.info.date.minute, quint32(date.at(4).toInt()));
        QCOMPARE(entry.info.date.second, quint32(date.at(5).toInt()));

        // The contents too: they show that the local headers were found.
        int closeStatus = ZA_OK;
        const QByteArray contents = readWholeEntry(handle, &closeStatus);
        QCOMPARE(closeStatus, int(ZA_OK));
        QCOMPARE(contents, hexOf(peer, "data_hex"));

        // The step out of the last entry is taken as well; its status leaves the loop and is
        // checked below.
        status = zr_go_to_next_entry(handle);
    }
    // Together with the equal counts this shows that the list ends exactly behind the last
    // expected entry, neither earlier nor later.
    QCOMPARE(status, int(ZA_END_OF_LIST));
    // Walking past the end leaves the last entry current.
    QCOMPARE(readCurrent(handle).name, hexOf(expected.last().toObject(), "name_hex"));
}

// The mix matters to the walk: an entry without contents ends at its first read, the larger ones
// need several, and names lie at different folder depths, so a header's length varies from entry
// to entry.
QList<QPair<QString, QByteArray>> sampleTree() {
    return {
        {QStringLiteral("readme.txt"), PlovitTest::textBytes(3000, 1)},
        {QStringLiteral("empty.dat"), QByteArray()},
        {QStringLiteral("src/main.c"), PlovitTest::textBytes(40000, 2)},
        {QStringLiteral("src/noise.bin"), PlovitTest::randomBytes(20000, 3)},
        {QStringLiteral("src/deeper/leaf.txt"), QByteArray("leaf\n")},
        {QStringLiteral("hollow/"), QByteArray()},
    };
}

// The same arguments on each call, so a stub can be made again at will; its length of 1024 is the
// shift that the stub rows of walkPeerArchives put in front of the archive.
QByteArray stubBytes() {
    return PlovitTest::randomBytes(1024, 99);
}

} // namespace

// Qt Test runs each private slot as a test and takes the rows for a slot X from the slot X_data,
// so the two names must stay in step. Tests pass no archive or handle on to each other; each
// builds what it needs, which lets one be run alone.
class TestEngineReaderDir : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void walkPeerArchives_data();
    void walkPeerArchives();
    void walkEndsAtDirectoryEndWhenCountIsFFFF();
    void refuseInconsistentEndRecord_data();
    void refuseInconsistentEndRecord();
    void openArchiveWithoutEntries_data();
    void openArchiveWithoutEntries();
    void truncatedHeaderIsErrno();
    void entryInfoBufferSizes_data();
    void entryInfoBufferSizes();
    void globalCommentBufferSizes_data();
    void globalCommentBufferSizes();
    void locateEntry_data();
    void locateEntry();
    void compareNames_data();
    void compareNames();
    void positionsAndOffsets();
    void nullHandle();
};

// The kind selects how walkPeerArchives() makes the archive, by its prefix "python" or "stub" and
// by the full text, so a new kind must fit those comparisons. The comment column is the archive
// comment expected back.
void TestEngineReaderDir::walkPeerArchives_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("comment");
    QTest::newRow("python zipfile") << "python" << QByteArray("archive comment");
    QTest::newRow("zip -r") << "zip" << QByteArray();
    QTest::newRow("zip -r behind a 1 KiB stub") << "stub" << QByteArray();
    QTest::newRow("zip -A behind a 1 KiB stub") << "stub-adjusted" << QByteArray();
    // Must follow the same formula as the Python script, (i * 7) % 251, because the two are
    // compared byte for byte. At 60000 bytes the comment still fits its 16-bit length field, and
    // it puts the end record more than 60000 bytes before the end of the file, so the reader has
    // to search that far back.
    QByteArray longComment;
    for (int i = 0; i < 60000; ++i)
        longComment += char((i * 7) % 251);
    QTest::newRow("python, 60000-byte archive comment") << "python-long-comment" << longComment;
}

// Other programs write the archive, Python's zipfile then lists it, and the engine's walk has to
// match that list. Afterwards the archive comment and the closing of the device are checked on the
// same handle.
void TestEngineReaderDir::walkPeerArchives() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, comment);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("fixture.zip"));

    if (kind.startsWith(QLatin1String("python"))) {
        // A size of -1 makes the script store its short fixed comment; a size from 0 up makes it
        // store that many pattern bytes.
        const QString commentSize =
            kind == QLatin1String("python") ? QStringLiteral("-1") : QString::number(60000);
        const Peers::Result made =
            Peers::python(QString::fromLatin1(pythonArchiveScript), {archive, commentSize});
        QVERIFY2(made.ok(), made.err.constData());
    } else {
        const QString tree = dir.filePath(QStringLiteral("tree"));
        QVERIFY(Peers::makeTree(tree, sampleTree()));
        // The archive lies beside the tree and not inside it, so zip -r doesn't come across its
        // own output. The "." makes the stored names relative to the tree.
        const Peers::Result made =
            Peers::zip(tree, {QStringLiteral("-r"), QStringLiteral("-q"), archive, "."});
        QVERIFY2(made.ok(), made.err.constData());
        if (kind.startsWith(QLatin1String("stub"))) {
            // With the stub in front, the offsets stored in the archive are 1024 too small: a
            // local header recorded at 0 now starts at 1024. The reader has to work out this shift
            // itself, as the entries must still open.
            QVERIFY(PlovitTest::writeFile(archive, stubBytes() + PlovitTest::readFile(archive)));
            if (kind == QLatin1String("stub-adjusted")) {
                // zip -A rewrites the stored offsets to count from the start of the file, so here
                // the reader must find a shift of 0 although a stub is present.
                const Peers::Result adjusted =
                    Peers::zip(dir.path(), {QStringLiteral("-A"), QStringLiteral("-q"), archive});
                QVERIFY2(adjusted.ok(), adjusted.err.constData());
            }
        }
    }

    const QJsonArray expected = Peers::pythonList(archive);
    // An empty list would let the walk compare nothing, and expected.last() needs at least one
    // item.
    QVERIFY(!expected.isEmpty());

    // Handed over unopened: the engine opens the device in zr_open() and closes it in zr_close(),
    // which the last check of this test relies on.
    QFile file(archive);
    zr_handle *handle = zr_open(&file, nullptr);
    QVERIFY(handle != nullptr);
    compareWalkWithPython(handle, expected);

    zr_global_info global = {};
    zr_get_global_info(handle, &global);
    QCOMPARE(int(global.comment_size), comment.size());
    // One byte more than the comment, filled with 'x', so that a missing terminator is seen. The
    // returned count leaves the terminator out: 60000 for the long comment, in a buffer of 60001.
    QByteArray stored(comment.size() + 1, 'x');
    QCOMPARE(zr_get_global_comment(handle, stored.data(), quint32(stored.size())), comment.size());
    QCOMPARE(stored, comment + '\0');
    QCOMPARE(zr_close(handle), int(ZA_OK));
    QVERIFY(!file.isOpen());
}

void TestEngineReaderDir::walkEndsAtDirectoryEndWhenCountIsFFFF() {
    ZipBuilder builder;
    builder.addEntry("one", "1");
    builder.addEntry("two", "22");
    builder.addEntry("three", "333");
    builder.build();
    // The order matters: the build above works out the end record, and only then is autoEnd turned
    // off, so that the next build keeps the two changed counts and the directory's true size and
    // offset.
    builder.autoEnd = false;
    // Both counts are changed together, because an archive whose two counts differ is refused on
    // opening, as a row of refuseInconsistentEndRecord shows.
    builder.end.entriesOnDisk = 0xFFFF;
    builder.end.entriesTotal = 0xFFFF;
    QBuffer device;
    device.setData(builder.build());

    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QList<QByteArray> names;
    int status = zr_go_to_first_entry(handle);
    while (status == ZA_OK) {
        names << currentName(handle);
        status = zr_go_to_next_entry(handle);
    }
    QCOMPARE(names, (QList<QByteArray>{"one", "two", "three"}));
    // The directory's size ends the walk, the count of 0xFFFF does not; the
    // count is reported as what the directory does not bear out.
    QCOMPARE(status, int(ZA_END_OF_LIST));
    // A step past the end leaves the last entry current, and the counts below are those of the
    // directory: 3 entries found against 65535 declared.
    QCOMPARE(currentName(handle), QByteArray("three"));
    zr_global_info global = {};
    QCOMPARE(zr_get_global_info(handle, &global), int(ZA_OK));
    QCOMPARE(global.entry_count, 3u);
    QCOMPARE(global.declared_count, quint64(0xFFFF));
    QCOMPARE(global.count_differs, 1);
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_END_OF_LIST));
    // Reaching the end is not final; the same handle can start the walk again.
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    QCOMPARE(currentName(handle), QByteArray("one"));
    zr_close(handle);
}

void TestEngineReaderDir::refuseInconsistentEndRecord_data() {
    QTest::addColumn<QByteArray>("archive");
    // Makes a valid archive of two entries and freezes its end record, so that each row can spoil
    // one field and have everything else in order. A refusal is then due to that field.
    auto sample = [](ZipBuilder &builder) {
        builder.addEntry("a.txt", "alpha");
        builder.addEntry("b.txt", "beta");
        builder.build();
        builder.autoEnd = false;
    };
    {
        ZipBuilder builder;
        sample(builder);
        builder.end.diskNumber = 1;
        QTest::newRow("this disk is 1") << builder.build();
    }
    {
        ZipBuilder builder;
        sample(builder);
        builder.end.directoryDisk = 1;
        QTest::newRow("directory on disk 1") << builder.build();
    }
    {
        ZipBuilder builder;
        sample(builder);
        // One entry on this disk against a total of two.
        builder.end.entriesOnDisk = 1;
        QTest::newRow("entry counts differ") << builder.build();
    }
    {
        ZipBuilder builder;
        sample(builder);
        // The directory would now reach one byte into the end record, which starts right behind
        // it.
        builder.end.directorySize += 1;
        QTest::newRow("directory overlaps the end record") << builder.build();
    }
    {
        ZipBuilder builder;
        sample(builder);
        builder.end.directoryOffset = 0xFFFFFF00u;
        QTest::newRow("offset + size wraps around") << builder.build();
    }
    {
        ZipBuilder builder;
        sample(builder);
        // An end record without a comment is 22 bytes long, so 17 are left: its signature can
        // still be found, but its fixed part is incomplete.
        QTest::newRow("end record cut short") << builder.build().chopped(5);
    }
    QTest::newRow("no end record") << PlovitTest::randomBytes(5000, 7);
    QTest::newRow("empty device") << QByteArray();
}

// A refused archive gives no handle that could be closed later, so zr_open() itself must close the
// device it opened before it returns null.
void TestEngineReaderDir::refuseInconsistentEndRecord() {
    QFETCH(QByteArray, archive);
    QBuffer device;
    device.setData(archive);
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle == nullptr);
    QVERIFY(!device.isOpen());
}

void TestEngineReaderDir::openArchiveWithoutEntries_data() {
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("at position 0") << QByteArray();
    QTest::newRow("behind 50 bytes") << QByteArray(50, 'S');
}

void TestEngineReaderDir::openArchiveWithoutEntries() {
    QFETCH(QByteArray, prefix);
    ZipBuilder builder;
    builder.prefix = prefix;
    QBuffer device;
    device.setData(builder.build());
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    // Starts with ones, so that the zeros checked below can only come from the engine.
    zr_global_info global = {1, 1, 1, 1};
    zr_get_global_info(handle, &global);
    QCOMPARE(global.entry_count, 0u);
    QCOMPARE(global.comment_size, 0u);
    QCOMPARE(global.declared_count, quint64(0));
    QCOMPARE(global.count_differs, 0);
    // The directory offset points at the end record itself: the list is empty.
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_END_OF_LIST));
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_END_OF_LIST));
    // With no current entry, opening one is a wrong call and not the end of a list, hence the
    // different status.
    QCOMPARE(zr_open_entry(handle), int(ZA_PARAM_ERROR));
    zr_close(handle);
}

void TestEngineReaderDir::truncatedHeaderIsErrno() {
    // A field that runs past the end of the data is an error, never zeros.
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("short.txt", "contents");
    // The header claims 300 bytes of name, but only the 9 real ones and the 22-byte end record
    // follow it. Its fixed part is whole, so going to the entry works and only reading the name
    // fails.
    entry.central.nameLength = 300;
    QBuffer device;
    device.setData(builder.build());
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    // Larger than the claimed 300 bytes, so that it is the device's end and not the buffer that
    // cuts the read short.
    char name[512];
    QCOMPARE(zr_get_entry_info(handle, nullptr, name, sizeof name, nullptr, 0, nullptr, 0),
             int(ZA_ERRNO));
    zr_close(handle);

    // A central header whose fixed part is cut by the end of the device.
    QByteArray bytes = QByteArray("PK\x01\x02", 4) + QByteArray(16, '\0');
    // The end record fits the 20 bytes in front of it, offset 0 plus size 20, so opening succeeds.
    // A central header has 46 fixed bytes, though, and the whole device only 20 + 22 = 42, so
    // reading the first header runs off the end.
    ZbEnd end;
    end.entriesOnDisk = end.entriesTotal = 1;
    end.directoryOffset = 0;
    end.directorySize = 20;
    bytes += end.bytes();
    // QBuffer takes new data only while it is closed.
    device.close();
    device.setData(bytes);
    handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_ERRNO));
    zr_close(handle);
}

// The stored name has 12 bytes, the extra field 8 and the comment 9. Thus 13 and 10 leave just
// enough room for a terminator, 8 is an exact fit for the extra field, and smaller sizes cut. A
// size of 0 passes a real pointer, unlike -1.
void TestEngineReaderDir::entryInfoBufferSizes_data() {
    QTest::addColumn<int>("nameBuffer"); // -1: no buffer
    QTest::addColumn<int>("extraBuffer");
    QTest::addColumn<int>("commentBuffer");
    QTest::newRow("all with room") << 13 << 8 << 10;
    QTest::newRow("name cut, no terminator") << 10 << 8 << 10;
    QTest::newRow("name exactly, no terminator") << 12 << 8 << 10;
    QTest::newRow("no name buffer") << -1 << 8 << 10;
    QTest::newRow("name buffer of size 0") << 0 << 8 << 10;
    QTest::newRow("extra cut") << 13 << 3 << 10;
    QTest::newRow("no extra buffer") << 13 << -1 << 10;
    QTest::newRow("comment cut") << 13 << 8 << 4;
    QTest::newRow("only the comment") << -1 << -1 << 10;
}

void TestEngineReaderDir::entryInfoBufferSizes() {
    QFETCH(int, nameBuffer);
    QFETCH(int, extraBuffer);
    QFETCH(int, commentBuffer);
    const QByteArray name("dir/file.txt");
    // The length is given because the field contains a zero byte, at which a plain string literal
    // would end.
    const QByteArray extra("\x01\x02\x04\x00wxyz", 8);
    const QByteArray comment("a comment");
    ZipBuilder builder;
    // The entry in front has a comment of its own, so the step to the second entry is right only
    // if it skips the variable fields of the first.
    builder.addEntry("first", "1").central.comment = "skip me";
    ZipBuilder::Entry &entry = builder.addEntry(name, "contents");
    entry.central.extra = extra;
    entry.central.comment = comment;
    QBuffer device;
    device.setData(builder.build());
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    // Opening the archive has made the first entry current already, so one step reaches the
    // second.
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));

    // One sentinel byte behind each buffer shows what was written past its end.
    QByteArray names(qMax(nameBuffer, 0) + 1, 'x');
    QByteArray extras(qMax(extraBuffer, 0) + 1, 'x');
    QByteArray comments(qMax(commentBuffer, 0) + 1, 'x');
    zr_entry_info info = {};
    QCOMPARE(zr_get_entry_info(
                 handle, &info, nameBuffer < 0 ? nullptr : names.data(),
                 quint32(qMax(nameBuffer, 0)), extraBuffer < 0 ? nullptr : extras.data(),
                 quint32(qMax(extraBuffer, 0)), commentBuffer < 0 ? nullptr : comments.data(),
                 quint32(qMax(commentBuffer, 0))),
             int(ZA_OK));
    // The reported sizes are the stored ones, also in the rows where a buffer is missing or too
    // small; readCurrent() depends on this.
    QCOMPARE(info.name_size, quint32(name.size()));
    QCOMPARE(info.extra_size, quint32(extra.size()));
    QCOMPARE(info.comment_size, quint32(comment.size()));

    // Builds what a text buffer must hold afterwards, sentinel included. For the comment, size 4
    // gives "a co" and the sentinel, without a terminator; size 10 gives all 9 bytes, the
    // terminator and the sentinel. Bytes behind a terminator would stay 'x'.
    auto expectedText = [](const QByteArray &text, int size) {
        if (size < 0)
            return QByteArray(1, 'x');
        QByteArray out = text.left(size);
        if (size > text.size())
            out += '\0' + QByteArray(size - text.size() - 1, 'x');
        return out + 'x';
    };
    QCOMPARE(names, expectedText(name, nameBuffer));
    QCOMPARE(comments, expectedText(comment, commentBuffer));
    // The extra field never gets a terminator. With a buffer of 3 the first three bytes are
    // expected and then the untouched sentinel.
    QByteArray expectedExtra = extra.left(qMax(extraBuffer, 0));
    expectedExtra += QByteArray(extras.size() - expectedExtra.size(), 'x');
    QCOMPARE(extras, expectedExtra);
    zr_close(handle);
}

// A terminator is written only where room is left: "hello" in 8 bytes gets one and leaves two
// bytes alone, while in 5 bytes it fills the buffer without one. An empty comment still gets its
// terminator.
void TestEngineReaderDir::globalCommentBufferSizes_data() {
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<QByteArray>("expected"); // the buffer afterwards, sentinels 'x'
    QTest::newRow("room to spare") << QByteArray("hello") << 8 << QByteArray("hello\0xx", 8);
    QTest::newRow("exact size") << QByteArray("hello") << 5 << QByteArray("hello");
    QTest::newRow("cut") << QByteArray("hello") << 3 << QByteArray("hel");
    QTest::newRow("empty comment") << QByteArray() << 4 << QByteArray("\0xxx", 4);
    QTest::newRow("no buffer") << QByteArray("hello") << 0 << QByteArray();
}

void TestEngineReaderDir::globalCommentBufferSizes() {
    QFETCH(QByteArray, comment);
    QFETCH(int, bufferSize);
    QFETCH(QByteArray, expected);
    ZipBuilder builder;
    builder.addEntry("a", "a");
    builder.end.comment = comment;
    QBuffer device;
    device.setData(builder.build());
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QByteArray buffer(bufferSize, 'x');
    // The return value is the number of comment bytes copied, without the terminator: 5 for a
    // buffer of 8, 3 for a buffer of 3 and 0 for none.
    QCOMPARE(
        zr_get_global_comment(handle, bufferSize ? buffer.data() : nullptr, quint32(bufferSize)),
        qMin(bufferSize, comment.size()));
    QCOMPARE(buffer, expected);
    zr_close(handle);
}

// Rule 1 compares case, rule 2 folds it, and the rows with rule 0 fold as well. Where nothing is
// found the current entry must still be "other", at which locateEntry() places the handle before
// the search.
void TestEngineReaderDir::locateEntry_data() {
    QTest::addColumn<QByteArray>("wanted");
    QTest::addColumn<int>("rule");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("current"); // the current entry after the call
    QTest::newRow("exact, sensitive")
        << QByteArray("dir/b.TXT") << 1 << int(ZA_OK) << QByteArray("dir/b.TXT");
    QTest::newRow("other case, sensitive")
        << QByteArray("DIR/B.txt") << 1 << int(ZA_END_OF_LIST) << QByteArray("other");
    QTest::newRow("other case, default")
        << QByteArray("DIR/B.txt") << 0 << int(ZA_OK) << QByteArray("dir/b.TXT");
    QTest::newRow("other case, insensitive")
        << QByteArray("dir/a.txt") << 2 << int(ZA_OK) << QByteArray("Dir/A.txt");
    // The first match in directory order wins, even though an entry spelled exactly like the
    // wanted name follows it.
    QTest::newRow("first of two that fold alike")
        << QByteArray("SAME") << 2 << int(ZA_OK) << QByteArray("same");
    QTest::newRow("absent") << QByteArray("missing") << 0 << int(ZA_END_OF_LIST)
                            << QByteArray("other");
    QTest::newRow("prefix of a name")
        << QByteArray("Dir/A") << 0 << int(ZA_END_OF_LIST) << QByteArray("other");
    QTest::newRow("255 bytes") << QByteArray(255, 'n') << 1 << int(ZA_OK) << QByteArray(255, 'n');
    // An entry with this very name exists, so the status shows that the wanted name is refused for
    // its length and not merely absent.
    QTest::newRow("256 bytes refused")
        << QByteArray(256, 'n') << 1 << int(ZA_PARAM_ERROR) << QByteArray("other");
}

void TestEngineReaderDir::locateEntry() {
    QFETCH(QByteArray, wanted);
    QFETCH(int, rule);
    QFETCH(int, status);
    QFETCH(QByteArray, current);
    ZipBuilder builder;
    builder.addEntry("Dir/A.txt", "A");
    builder.addEntry("dir/b.TXT", "b");
    builder.addEntry("same", "1");
    builder.addEntry("SAME", "2");
    // A stored name longer than the search buffer never matches, not even
    // the name that is its first 255 bytes.
    builder.addEntry(QByteArray(256, 'n'), "too long");
    builder.addEntry(QByteArray(255, 'n'), "n");
    builder.addEntry("other", "o");
    QBuffer device;
    device.setData(builder.build());
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    // Starts from the last entry, so a hit shows that the search covers the entries in front of
    // the current one, and a miss shows that the position is put back and not left at the first
    // entry. Should "other" not turn up, the failing step ends the test.
    while (currentName(handle) != "other")
        QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));

    QCOMPARE(zr_locate_entry(handle, wanted.constData(), rule), status);
    QCOMPARE(currentName(handle), current);
    // The located (or restored) entry is fully current: its contents open.
    QCOMPARE(zr_open_entry(handle), int(ZA_OK));
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    zr_close(handle);
}

void TestEngineReaderDir::compareNames_data() {
    QTest::addColumn<QByteArray>("name1");
    QTest::addColumn<QByteArray>("name2");
    QTest::addColumn<int>("rule");
    QTest::addColumn<int>("sign");
    QTest::newRow("folded, default")
        << QByteArray("Dir/A.txt") << QByteArray("DIR/a.TXT") << 0 << 0;
    QTest::newRow("folded, insensitive")
        << QByteArray("Dir/A.txt") << QByteArray("DIR/a.TXT") << 2 << 0;
    // The names first differ at the second letter, 'i' (0x69) against 'I' (0x49), so the first one
    // is greater.
    QTest::newRow("sensitive") << QByteArray("Dir/A.txt") << QByteArray("DIR/a.TXT") << 1 << 1;
    // The two bytes pairs are the UTF-8 forms of one accented letter in lower and upper case. They
    // stay different even with folding, and 0xA9 against 0x89 makes the first one greater.
    QTest::newRow("only ASCII letters fold")
        << QByteArray("\xc3\xa9") << QByteArray("\xc3\x89") << 2 << 1;
    QTest::newRow("first ends first") << QByteArray("ab") << QByteArray("abc") << 2 << -1;
    QTest::newRow("second ends first") << QByteArray("abc") << QByteArray("AB") << 2 << 1;
    // Read as a signed byte, 0x80 is -128 and sorts before 'a' at 97; an unsigned comparison would
    // turn the sign around.
    QTest::newRow("bytes compare signed") << QByteArray("\x80") << QByteArray("a") << 2 << -1;
}

void TestEngineReaderDir::compareNames() {
    QFETCH(QByteArray, name1);
    QFETCH(QByteArray, name2);
    QFETCH(int, rule);
    QFETCH(int, sign);
    const int result = zr_compare_names(name1.constData(), name2.constData(), rule);
    // Reduces the result to -1, 0 or 1, since just its sign is compared and not its size.
    QCOMPARE((result > 0) - (result < 0), sign);
}

void TestEngineReaderDir::positionsAndOffsets() {
    ZipBuilder builder;
    builder.addEntry("one", "1");
    builder.addEntry("two", "22");
    builder.addEntry("three", "333");
    QBuffer device;
    device.setData(builder.build());
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);

    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));
    zr_entry_pos second = {};
    QCOMPARE(zr_get_entry_pos(handle, &second), int(ZA_OK));
    // Entry numbers count from 0, so the second entry has number 1.
    QCOMPARE(second.entry_number, 1u);
    const quint32 secondOffset = zr_get_offset(handle);
    QCOMPARE(secondOffset, second.header_offset);

    // Moves away first, so that the following jump really has to bring the second entry back.
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    QCOMPARE(zr_go_to_entry_pos(handle, &second), int(ZA_OK));
    QCOMPARE(currentName(handle), QByteArray("two"));
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_END_OF_LIST));
    QCOMPARE(currentName(handle), QByteArray("three"));

    // After set_offset the walk runs on to the directory's end as before.
    QCOMPARE(zr_set_offset(handle, secondOffset), int(ZA_OK));
    QCOMPARE(currentName(handle), QByteArray("two"));
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));
    QCOMPARE(currentName(handle), QByteArray("three"));
    const quint32 thirdOffset = zr_get_offset(handle);
    QVERIFY(thirdOffset > secondOffset);
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_END_OF_LIST));
    QCOMPARE(currentName(handle), QByteArray("three"));
    // The failed step must leave the offset as well as the name of the last entry in place.
    QCOMPARE(zr_get_offset(handle), thirdOffset);

    // An offset that points nowhere useful.
    QCOMPARE(zr_set_offset(handle, 1), int(ZA_BAD_ARCHIVE));
    // Offset 1 lies inside the device but no header starts there, which makes the archive bad;
    // this one lies far behind the end of the device, where nothing can be read, hence the other
    // status.
    QCOMPARE(zr_set_offset(handle, 0xFFFFFFF0u), int(ZA_ERRNO));
    // Failed jumps must not spoil the handle: the walk can begin again.
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    zr_close(handle);
}

void TestEngineReaderDir::nullHandle() {
    zr_global_info global;
    zr_entry_pos pos = {};
    char buffer[4];
    QCOMPARE(zr_close(nullptr), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_get_global_info(nullptr, &global), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_get_global_comment(nullptr, buffer, sizeof buffer), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_go_to_first_entry(nullptr), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_go_to_next_entry(nullptr), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_get_entry_info(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0),
             int(ZA_PARAM_ERROR));
    QCOMPARE(zr_locate_entry(nullptr, "a", 0), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_get_entry_pos(nullptr, &pos), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_go_to_entry_pos(nullptr, &pos), int(ZA_PARAM_ERROR));
    // This function returns an unsigned offset and has no separate status, so the error code comes
    // back converted to quint32 and has to be compared in that form.
    QCOMPARE(zr_get_offset(nullptr), quint32(ZA_PARAM_ERROR));
    QCOMPARE(zr_set_offset(nullptr, 0), int(ZA_PARAM_ERROR));
}

// The test needs no windows, so this main sets up a QCoreApplication only. The moc output is
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestEngineReaderDir)
#include "tst_engine_reader_dir.moc"
