// The archive object's life: naming, the four modes, closing (also when the
// engine fails), caller-supplied devices and file functions, codec setters,
// and every misuse warning.
// Layer: archive

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// The bytes come from ZipBuilder rather than from the archive object under test, so a test that
// reads them does not lean on the library's own writer. The comment goes into the end record; by
// default it is empty.
QByteArray oneEntryArchive(const QByteArray &comment = QByteArray()) {
    ZipBuilder builder;
    builder.addEntry("a.txt", "hello archive\n");
    builder.end.comment = comment;
    return builder.build();
}

// Writes one stored entry straight through the writer handle.
bool addStoredEntry(Plovit &zip, const QByteArray &name, const QByteArray &data) {
    // The handle is null unless the archive is open in a writing mode, so callers open it in
    // mdCreate, mdAppend or mdAdd first.
    auto *handle = static_cast<zw_handle *>(zip.getZipFile());
    zw_entry_info info = {};
    // A fixed date keeps the entry's header the same from run to run.
    info.broken_down_date = {30, 41, 9, 17, 4, 2020};
    // The name goes in as a plain char pointer without a length, so it has to be free of embedded
    // NUL bytes.
    if (zw_open_entry(handle, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                      -15, 8, 0, nullptr, 0) != ZA_OK)
        return false;
    // Returning here leaves the entry open on the handle. Callers wrap the call in QVERIFY, so the
    // test ends there.
    if (zw_write_entry(handle, data.constData(), uint32_t(data.size())) != ZA_OK)
        return false;
    // The entry counts as written only when closing it succeeds as well, so that status decides
    // the result.
    return zw_close_entry(handle) == ZA_OK;
}

// Walks the directory from its first entry, wherever the archive stood before, and leaves it
// without a current entry. The walk stops at the first false, which a failure gives as well as the
// end, so callers compare against the full list they expect. The archive must be open in mdUnzip;
// in other modes the walk warns and the list is empty.
QStringList namesIn(Plovit &zip) {
    QStringList names;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
        names << zip.getCurrentFileName();
    return names;
}

// A file-function table that records what the engine asks of it and passes
// every call on to the device bridge.
struct Recorder {
    // The unchanged device functions. The two recording functions forward to these, so they have
    // to be filled in before the archive is opened.
    zlib_filefunc_def_s bridge;
    int opens = 0;
    int closes = 0;
    // What the engine passed as the thing to open; for an archive on a device this is the
    // QIODevice itself.
    void *target = nullptr;
    // Stays at -1 until an open is recorded, a value that no row expects as flags.
    int mode = -1;
};

// Finds its recorder through the table's user_data and notes the arguments before forwarding, so
// an open that fails in the bridge is counted too. The bridge is given null user data, not the
// recorder.
void *recordingOpen(void *userData, void *target, int mode) {
    auto *recorder = static_cast<Recorder *>(userData);
    ++recorder->opens;
    recorder->target = target;
    recorder->mode = mode;
    return recorder->bridge.open_fn(nullptr, target, mode);
}

// Counted before the bridge is called, so the number tells how often the engine asked for a close,
// whatever came of it.
int recordingClose(void *userData, void *stream) {
    auto *recorder = static_cast<Recorder *>(userData);
    ++recorder->closes;
    return recorder->bridge.close_fn(nullptr, stream);
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a slot once for each row its
// _data partner adds. Each test makes its own Plovit object; the temporary directory is the only
// thing they share.
class TestArchive : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initialState();
    void openRefusesMode_data();
    void openRefusesMode();
    void openWithoutNameOrDevice();
    void refusalsWhileOpen();
    void closeWhenNotOpen();
    void readOnlyOperationsWarn_data();
    void readOnlyOperationsWarn();
    void missingOrBadFile();
    void reopenByName();
    void reopenCallerDevice_data();
    void reopenCallerDevice();
    void createMode();
    void appendModeBehindStub();
    void addMode_data();
    void addMode();
    void failedClose_data();
    void failedClose();
    void callerFileFunctions_data();
    void callerFileFunctions();
    void codecSetters();
    void commentsFollowTheCommentCodec_data();
    void commentsFollowTheCommentCodec();
    void noCurrentEntryAfterOpen();

private:
    // Lives as long as the test object and is deleted with it. Each test function uses a file name
    // of its own here, which missingOrBadFile relies on, as its file must not exist at first.
    // Functions with several rows write their file anew for each row.
    QTemporaryDir dir;
};

// Checks the values an object has before its first open, and that a name and a device exclude each
// other, whichever was set last.
void TestArchive::initialState() {
    Plovit none;
    QCOMPARE(none.getMode(), Plovit::mdNotOpen);
    QVERIFY(!none.isOpen());
    QCOMPARE(none.getZipError(), int(ZA_OK));
    QVERIFY(none.getUnzFile() == nullptr);
    QVERIFY(none.getZipFile() == nullptr);
    // Null, not merely empty: a name that was never set can be told from one set to an empty
    // string.
    QVERIFY(none.getZipName().isNull());
    QVERIFY(none.getIoDevice() == nullptr);
    // Qt hands out shared codec objects, so comparing the pointers is enough to compare the
    // codecs.
    QCOMPARE(none.getFileNameCodec(), QTextCodec::codecForLocale());
    QCOMPARE(none.getCommentCodec(), QTextCodec::codecForLocale());
    QVERIFY(!none.hasCurrentFile());

    // Declared before the archive that will point to it, so that it is destroyed after it.
    QBuffer buffer;
    Plovit named(QStringLiteral("some.zip"));
    QCOMPARE(named.getZipName(), QStringLiteral("some.zip"));
    QVERIFY(named.getIoDevice() == nullptr);
    // Naming the archive one way forgets the other.
    named.setIoDevice(&buffer);
    QVERIFY(named.getZipName().isNull());
    QCOMPARE(named.getIoDevice(), static_cast<QIODevice *>(&buffer));
    named.setZipName(QStringLiteral("other.zip"));
    QVERIFY(named.getIoDevice() == nullptr);
    QCOMPARE(named.getZipName(), QStringLiteral("other.zip"));
}

// Values outside the four modes, tried both by name and on a device, as the two ways could leave
// different things behind. The mode travels as an int and is cast back for the call.
void TestArchive::openRefusesMode_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("named");
    QTest::newRow("mdNotOpen by name") << 0 << true;
    QTest::newRow("mdNotOpen on device") << 0 << false;
    QTest::newRow("5 by name") << 5 << true;
    QTest::newRow("-1 on device") << -1 << false;
}

void TestArchive::openRefusesMode() {
    QFETCH(int, mode);
    QFETCH(bool, named);
    const QString path = dir.filePath(QStringLiteral("refuse.zip"));
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive()));
    QBuffer buffer;
    buffer.setData(oneEntryArchive());
    Plovit zip;
    if (named)
        zip.setZipName(path);
    else
        zip.setIoDevice(&buffer);

    // The message carries the number itself, so the last row expects "unknown mode: -1". It is
    // announced before the call that triggers it.
    const QByteArray warning = "Plovit::open(): unknown mode: " + QByteArray::number(mode);
    PlovitTest::expectWarning(warning.constData());
    QVERIFY(!zip.open(Plovit::Mode(mode)));
    // Misuse is reported by the warning and by false; getZipError() keeps ZA_OK, as the engine was
    // never asked for anything.
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.isOpen());
    // Opened by name, the object must not show a device it might have made for itself; on a
    // device, it must still hold the caller's.
    QVERIFY(zip.getIoDevice() == (named ? nullptr : &buffer));
    QVERIFY(!buffer.isOpen());

    // Nothing was left behind that would stand in the way of a real open.
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount(), 1);
    zip.close();
}

// Covers an object that was given nothing and one that was given a null device. Both get the same
// warning and no engine error.
void TestArchive::openWithoutNameOrDevice() {
    Plovit zip;
    PlovitTest::expectWarning("Plovit::open(): set either ZIP file name or IO device first");
    QVERIFY(!zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getZipError(), int(ZA_OK));

    // A null device counts as no device. The cast makes it plain that the device constructor is
    // meant.
    Plovit nullDevice(static_cast<QIODevice *>(nullptr));
    PlovitTest::expectWarning("Plovit::open(): set either ZIP file name or IO device first");
    QVERIFY(!nullDevice.open(Plovit::mdCreate));
    QVERIFY(!nullDevice.isOpen());
}

// Each refused call must leave the running archive exactly as it was, so mode, name, device and
// error are checked after the refusals, and the entry count at the end shows the engine still
// reads the same file.
void TestArchive::refusalsWhileOpen() {
    const QString path = dir.filePath(QStringLiteral("open.zip"));
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive()));
    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));

    PlovitTest::expectWarning("Plovit::open(): ZIP already opened");
    // Asked for with mdCreate on purpose: had the call gone through, the archive would have been
    // overwritten and the entry count below would be wrong.
    QVERIFY(!zip.open(Plovit::mdCreate));
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QCOMPARE(zip.getMode(), Plovit::mdUnzip);

    PlovitTest::expectWarning("Plovit::setZipName(): ZIP is already open!");
    zip.setZipName(QStringLiteral("elsewhere.zip"));
    QCOMPARE(zip.getZipName(), path);

    // This buffer dies before the archive does, which does no harm only because the refused call
    // never stores its address.
    QBuffer buffer;
    PlovitTest::expectWarning("Plovit::setIoDevice(): ZIP is already open!");
    zip.setIoDevice(&buffer);
    QCOMPARE(zip.getZipName(), path);
    QVERIFY(zip.getIoDevice() == nullptr);

    // The archive is still the one opened.
    QCOMPARE(zip.getEntriesCount(), 1);
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
}

// A close without an open warns but sets no error. The name is enough for the test; no such file
// is ever made.
void TestArchive::closeWhenNotOpen() {
    Plovit zip(dir.filePath(QStringLiteral("never.zip")));
    PlovitTest::expectWarning("Plovit::close(): ZIP is not open");
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.isOpen());
}

// Everything but mdUnzip: the closed object and the three writing modes, which share the same
// refusals.
void TestArchive::readOnlyOperationsWarn_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("closed") << int(Plovit::mdNotOpen);
    QTest::newRow("mdCreate") << int(Plovit::mdCreate);
    QTest::newRow("mdAppend") << int(Plovit::mdAppend);
    QTest::newRow("mdAdd") << int(Plovit::mdAdd);
}

void TestArchive::readOnlyOperationsWarn() {
    QFETCH(int, mode);
    const QString path = dir.filePath(QStringLiteral("modes.zip"));
    // Written again for each row, as the writing modes change the file.
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive("kept")));
    Plovit zip(path);
    // The closed row skips this, since opening with mdNotOpen is refused with a warning of its
    // own.
    if (mode != Plovit::mdNotOpen)
        QVERIFY(zip.open(Plovit::Mode(mode)));
    // Not even a comment of our own is readable outside mdUnzip.
    zip.setComment(QStringLiteral("set here"));

    PlovitTest::expectWarning("Plovit::getEntriesCount(): ZIP is not open in mdUnzip mode");
    // Minus one, since zero is the true count of an archive without entries.
    QCOMPARE(zip.getEntriesCount(), -1);
    PlovitTest::expectWarning("Plovit::getComment(): ZIP is not open in mdUnzip mode");
    // Null marks the refusal. A comment that was read and found empty is not null, as addMode
    // checks.
    QVERIFY(zip.getComment().isNull());
    PlovitTest::expectWarning("Plovit::setCurrentFile(): ZIP is not open in mdUnzip mode");
    QVERIFY(!zip.setCurrentFile(QStringLiteral("a.txt")));
    PlovitTest::expectWarning("Plovit::goToFirstFile(): ZIP is not open in mdUnzip mode");
    QVERIFY(!zip.goToFirstFile());
    PlovitTest::expectWarning("Plovit::goToNextFile(): ZIP is not open in mdUnzip mode");
    QVERIFY(!zip.goToNextFile());
    PlovitFileInfo info;
    PlovitTest::expectWarning("Plovit::getCurrentFileInfo(): ZIP is not open in mdUnzip mode");
    QVERIFY(!zip.getCurrentFileInfo(&info));
    PlovitTest::expectWarning("Plovit::getCurrentFileName(): ZIP is not open in mdUnzip mode");
    QVERIFY(zip.getCurrentFileName().isNull());
    // Seven refusals later there is still no engine error.
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.hasCurrentFile());

    // In the closed row a close would bring its own warning, so it is left out.
    if (zip.isOpen()) {
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
}

// One object meets three states of the same path in turn: no file, a file that is no archive, and
// a proper archive. A failed open has to leave it closed, with its name kept, for the next try.
void TestArchive::missingOrBadFile() {
    const QString path = dir.filePath(QStringLiteral("later.zip"));
    Plovit zip(path);
    QVERIFY(!zip.open(Plovit::mdUnzip));
    // Unlike misuse, a file that cannot be opened sets the engine error, and no warning is
    // expected for it.
    QCOMPARE(zip.getZipError(), int(ZA_OPEN_ERROR));
    QVERIFY(!zip.isOpen());
    QVERIFY(zip.getIoDevice() == nullptr);
    // Opening for reading must not create the missing file.
    QVERIFY(!QFile::exists(path));

    QVERIFY(PlovitTest::writeFile(path, "not a ZIP archive at all"));
    QVERIFY(!zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getZipError(), int(ZA_OPEN_ERROR));
    // mdAdd needs an existing archive to add to, so it fails on such a file just as reading does.
    QVERIFY(!zip.open(Plovit::mdAdd));
    QCOMPARE(zip.getZipError(), int(ZA_OPEN_ERROR));

    // Once the archive is there, the same object opens it.
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive()));
    QVERIFY(zip.open(Plovit::mdUnzip));
    // The successful open has replaced the ZA_OPEN_ERROR of the attempt before.
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QCOMPARE(zip.getEntriesCount(), 1);
    zip.close();
}

void TestArchive::reopenByName() {
    const QString path = dir.filePath(QStringLiteral("reopen.zip"));
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive()));
    Plovit zip(path);
    // The second round shows that the first close left nothing in the way and that the name
    // outlived it.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.getUnzFile() != nullptr);
        // Also while open: an archive opened by name reports no device.
        QVERIFY(zip.getIoDevice() == nullptr);
        QCOMPARE(namesIn(zip), QStringList{QStringLiteral("a.txt")});
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
        QVERIFY(!zip.isOpen());
        QVERIFY(zip.getUnzFile() == nullptr);
        QVERIFY(zip.getIoDevice() == nullptr);
    }
    // Writing and reading again on the same object.
    QVERIFY(zip.open(Plovit::mdAdd));
    QVERIFY(zip.getZipFile() != nullptr);
    QVERIFY(addStoredEntry(zip, "b.txt", "second"));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(zip.getZipFile() == nullptr);
    QVERIFY(zip.open(Plovit::mdUnzip));
    // Entries added later follow the old ones in the directory. The extra parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    QCOMPARE(namesIn(zip), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    zip.close();
}

void TestArchive::reopenCallerDevice_data() {
    QTest::addColumn<bool>("useFile");
    QTest::newRow("QBuffer") << false;
    QTest::newRow("QFile") << true;
}

// Opens the same caller-owned device several times through one archive object, then checks that
// the archive has neither kept it open nor changed its contents.
void TestArchive::reopenCallerDevice() {
    QFETCH(bool, useFile);
    const QByteArray bytes = oneEntryArchive("on a device");
    QBuffer buffer;
    // Has to come before any open, because QBuffer ignores setData() while it is open.
    buffer.setData(bytes);
    const QString path = dir.filePath(QStringLiteral("device.zip"));
    QVERIFY(PlovitTest::writeFile(path, bytes));
    QFile file(path);
    // The cast gives both branches a common type; QFile * and QBuffer * do not convert to each
    // other.
    QIODevice *device = useFile ? static_cast<QIODevice *>(&file) : &buffer;
    {
        // The inner scope ends the archive's life while the device is still there to be examined.
        Plovit zip(device);
        for (int round = 0; round < 2; ++round) {
            QVERIFY(zip.open(Plovit::mdUnzip));
            QVERIFY(device->isOpen());
            QCOMPARE(zip.getIoDevice(), device);
            QCOMPARE(zip.getComment(), QStringLiteral("on a device"));
            zip.close();
            QCOMPARE(zip.getZipError(), int(ZA_OK));
            // Closed by the engine, but still the object's device.
            QVERIFY(!device->isOpen());
            QCOMPARE(zip.getIoDevice(), device);
        }
        // The destructor closes an open archive and leaves the device alone.
        QVERIFY(zip.open(Plovit::mdUnzip));
    }
    QVERIFY(!device->isOpen());
    // The device still works after the archive is gone and holds the same bytes as before.
    QVERIFY(device->open(QIODevice::ReadOnly));
    QCOMPARE(device->readAll(), bytes);
}

// Creates one archive by name, with an entry and a comment, and one without entries on a buffer.
// The first is checked by other programs before the library reads it back, so a mistake shared by
// writer and reader would still show.
void TestArchive::createMode() {
    // By name: a new file.
    const QString path = dir.filePath(QStringLiteral("created.zip"));
    Plovit zip(path);
    // The default is the locale's codec, which may have no bytes for the two accented letters in
    // the comment. The setting survives the close, so the same codec decodes the comment further
    // down.
    zip.setCommentCodec("UTF-8");
    QVERIFY(zip.open(Plovit::mdCreate));
    QCOMPARE(zip.getMode(), Plovit::mdCreate);
    QVERIFY(addStoredEntry(zip, "new.txt", "fresh contents"));
    // The comment may be set after the entries, as it belongs to the end record, which is written
    // at close.
    zip.setComment(QStringLiteral("Gr\u00fc\u00dfe"));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.isOpen());

    QString log;
    QVERIFY2(Peers::unzipTest(path, QByteArray(), &log), qPrintable(log));
    // Each listed entry is a JSON object that gives the contents as hex digits, which lets
    // arbitrary bytes pass through JSON.
    const QJsonArray listed = Peers::pythonList(path);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0].toObject()[QStringLiteral("filename")].toString(),
             QStringLiteral("new.txt"));
    QCOMPARE(listed[0].toObject()[QStringLiteral("data_hex")].toString(),
             QString::fromLatin1(QByteArray("fresh contents").toHex()));
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getComment(), QStringLiteral("Gr\u00fc\u00dfe"));
    zip.close();

    // On a caller's device: an archive with no entries is its end record alone.
    QBuffer buffer;
    Plovit onDevice(&buffer);
    QVERIFY(onDevice.open(Plovit::mdCreate));
    onDevice.close();
    QCOMPARE(onDevice.getZipError(), int(ZA_OK));
    // Left at its defaults it describes an archive without entries: 22 bytes, no comment.
    // Comparing as hex makes a mismatch readable in the test output.
    ZbEnd empty;
    QCOMPARE(buffer.data().toHex(), empty.bytes().toHex());
}

void TestArchive::appendModeBehindStub() {
    const QByteArray stub = "#!/bin/sh\necho a stub in front of the archive\nexit 0\n";
    const QString path = dir.filePath(QStringLiteral("stub.zip"));
    QVERIFY(PlovitTest::writeFile(path, stub));
    QFile file(path);
    // The bridge takes an open device where it stands, so the archive starts
    // at the end of the stub.
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Without this the archive would start at position 0, over the stub.
    QVERIFY(file.seek(file.size()));
    Plovit zip(&file);
    QVERIFY(zip.open(Plovit::mdAppend));
    QCOMPARE(zip.getMode(), Plovit::mdAppend);
    QVERIFY(addStoredEntry(zip, "behind.txt", "behind the stub"));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    // Closing the archive also closes a device that the caller had opened.
    QVERIFY(!file.isOpen());

    // The stub survives byte for byte, and both Python and the library find the archive behind it.
    QVERIFY(PlovitTest::readFile(path).startsWith(stub));
    const QJsonArray listed = Peers::pythonList(path);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0].toObject()[QStringLiteral("data_hex")].toString(),
             QString::fromLatin1(QByteArray("behind the stub").toHex()));
    // The device is closed by now, so the archive opens it anew, and the seek made for appending
    // plays no part any more.
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(namesIn(zip), QStringList{QStringLiteral("behind.txt")});
    zip.close();
}

void TestArchive::addMode_data() {
    QTest::addColumn<bool>("setComment");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("expected");
    // The old comment is not kept unless set again.
    QTest::newRow("no setComment") << false << QString() << QString();
    QTest::newRow("setComment") << true << QStringLiteral("replaced") << QStringLiteral("replaced");
}

// Adds one entry to an archive that has one entry and a comment, then checks that both entries are
// there and which comment came out.
void TestArchive::addMode() {
    QFETCH(bool, setComment);
    QFETCH(QString, comment);
    QFETCH(QString, expected);
    const QString path = dir.filePath(QStringLiteral("add.zip"));
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive("the old comment")));

    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdAdd));
    QCOMPARE(zip.getMode(), Plovit::mdAdd);
    QVERIFY(addStoredEntry(zip, "added.txt", "added later"));
    if (setComment)
        zip.setComment(comment);
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));

    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount(), 2);
    const QString read = zip.getComment();
    // Needed beside the comparison: QString treats null and empty as equal, so a failed read,
    // which gives null, would pass as the empty comment expected in the first row.
    QVERIFY(!read.isNull());
    QCOMPARE(read, expected);
    QCOMPARE(namesIn(zip), (QStringList{QStringLiteral("a.txt"), QStringLiteral("added.txt")}));
    zip.close();
    QString log;
    QVERIFY2(Peers::unzipTest(path, QByteArray(), &log), qPrintable(log));
}

// The two ways out of a close that failed: closing once more, or destroying the object as it is.
void TestArchive::failedClose_data() {
    QTest::addColumn<bool>("destroyAfter");
    QTest::newRow("closed again") << false;
    QTest::newRow("destroyed") << true;
}

// After a failed close the object stays open in its old mode although the engine's handle is gone.
// Both the next close and the destructor have to cope with that state.
void TestArchive::failedClose() {
    QFETCH(bool, destroyAfter);
    const QString path = dir.filePath(QStringLiteral("failed-close.zip"));
    // Held by pointer so that the destroying row can end the object's life at a chosen moment.
    QScopedPointer<Plovit> zip(new Plovit(path));
    QVERIFY(zip->open(Plovit::mdCreate));
    QVERIFY(addStoredEntry(*zip, "entry.txt", "contents"));
    // Longer than an end record can carry: the writer cuts it and says so.
    zip->setComment(QString(70000, QLatin1Char('c')));
    zip->close();
    // The error reports the cut comment, not a broken archive: the last lines of this test open
    // the file and find its entry.
    QCOMPARE(zip->getZipError(), int(ZA_PARAM_ERROR));
    QVERIFY(zip->isOpen());
    QCOMPARE(zip->getMode(), Plovit::mdCreate);
    // The engine has released the handle; it is not handed out again.
    QVERIFY(zip->getZipFile() == nullptr);
    QVERIFY(zip->getUnzFile() == nullptr);

    // This row has nothing more to compare; it asks that the destructor gets through without a
    // handle.
    if (destroyAfter) {
        zip.reset();
        return;
    }
    // The engine has nothing left to do, so this close only ends the object's open state and
    // clears the error.
    zip->close();
    QCOMPARE(zip->getZipError(), int(ZA_OK));
    QVERIFY(!zip->isOpen());

    // The archive itself was completed, and the object opens again.
    QVERIFY(zip->open(Plovit::mdUnzip));
    QCOMPARE(namesIn(*zip), QStringList{QStringLiteral("entry.txt")});
    zip->close();
    QCOMPARE(zip->getZipError(), int(ZA_OK));
}

// The flags each mode must pass to the open function. mdAppend and mdAdd share the value 7, so the
// flags alone do not tell these two apart.
void TestArchive::callerFileFunctions_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("openFlags");
    QTest::newRow("mdUnzip") << int(Plovit::mdUnzip) << 5;
    QTest::newRow("mdCreate") << int(Plovit::mdCreate) << 11;
    QTest::newRow("mdAppend") << int(Plovit::mdAppend) << 7;
    QTest::newRow("mdAdd") << int(Plovit::mdAdd) << 7;
}

void TestArchive::callerFileFunctions() {
    QFETCH(int, mode);
    QFETCH(int, openFlags);
    Recorder recorder;
    // Order matters: the bridge is filled first and then copied, so the copy keeps the device
    // functions apart from the two replaced below. Putting the recording functions into the
    // recorder's own table would make them call themselves without end.
    fill_device_filefunc(&recorder.bridge);
    zlib_filefunc_def_s table = recorder.bridge;
    table.open_fn = recordingOpen;
    table.close_fn = recordingClose;
    // The recorder is declared before the archive and so outlives it.
    table.user_data = &recorder;

    QBuffer buffer;
    buffer.setData(oneEntryArchive());
    Plovit zip(&buffer);
    QVERIFY(zip.open(Plovit::Mode(mode), &table));
    QCOMPARE(zip.getMode(), Plovit::Mode(mode));
    // One open serves in each mode, also in mdAdd, where the old directory is read and new data
    // written.
    QCOMPARE(recorder.opens, 1);
    // The open function gets the caller's device itself, with no wrapper around it.
    QCOMPARE(recorder.target, static_cast<void *>(&buffer));
    QCOMPARE(recorder.mode, openFlags);
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QCOMPARE(recorder.closes, 1);
    // Closing must not open the target a second time.
    QCOMPARE(recorder.opens, 1);
}

// Both setters take a codec by name or by pointer, also while the archive is open. A refused value
// warns and leaves the codec set before, so each refusal is followed by a look at the getter.
void TestArchive::codecSetters() {
    QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
    QTextCodec *latin1 = QTextCodec::codecForName("ISO-8859-1");
    // codecForName() gives null for a codec Qt does not have, which would make the comparisons
    // below meaningless.
    QVERIFY(utf8 && latin1);
    const QString path = dir.filePath(QStringLiteral("codecs.zip"));
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive()));
    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));

    // Accepted while open, by name and by pointer.
    zip.setFileNameCodec("UTF-8");
    QCOMPARE(zip.getFileNameCodec(), utf8);
    zip.setCommentCodec(latin1);
    QCOMPARE(zip.getCommentCodec(), latin1);

    // What Qt cannot provide leaves the codec in use.
    PlovitTest::expectWarning("Plovit::setFileNameCodec(): unknown codec name: no-such-codec");
    zip.setFileNameCodec("no-such-codec");
    QCOMPARE(zip.getFileNameCodec(), utf8);
    PlovitTest::expectWarning("Plovit::setCommentCodec(): unknown codec name: no-such-codec");
    zip.setCommentCodec("no-such-codec");
    QCOMPARE(zip.getCommentCodec(), latin1);
    PlovitTest::expectWarning("Plovit::setFileNameCodec(): null codec");
    // The cast selects the overload that takes a codec pointer.
    zip.setFileNameCodec(static_cast<QTextCodec *>(nullptr));
    QCOMPARE(zip.getFileNameCodec(), utf8);
    PlovitTest::expectWarning("Plovit::setCommentCodec(): null codec");
    zip.setCommentCodec(static_cast<QTextCodec *>(nullptr));
    QCOMPARE(zip.getCommentCodec(), latin1);

    // Reading goes on with the codecs left in place; the refusals did not disturb the open
    // archive.
    QVERIFY(zip.goToFirstFile());
    QCOMPARE(zip.getCurrentFileName(), QStringLiteral("a.txt"));
    zip.close();
}

// Names and comments each go through their own codec, both ways.
void TestArchive::commentsFollowTheCommentCodec_data() {
    // The same two codecs, swapped between the rows, so using the wrong one for either purpose
    // fails in at least one of them.
    QTest::addColumn<QByteArray>("nameCodec");
    QTest::addColumn<QByteArray>("commentCodec");
    QTest::newRow("names UTF-8, comments Latin-1")
        << QByteArray("UTF-8") << QByteArray("ISO-8859-1");
    QTest::newRow("names Latin-1, comments UTF-8")
        << QByteArray("ISO-8859-1") << QByteArray("UTF-8");
}

// Reading and writing are tested apart: first bytes encoded here are decoded by the archive, then
// a comment encoded by the archive is compared with bytes encoded here. A fault that cancels
// itself out in a round trip would thus still show.
void TestArchive::commentsFollowTheCommentCodec() {
    QFETCH(QByteArray, nameCodec);
    QFETCH(QByteArray, commentCodec);
    QTextCodec *names = QTextCodec::codecForName(nameCodec);
    QTextCodec *comments = QTextCodec::codecForName(commentCodec);
    QVERIFY(names && comments);
    const QString name = QStringLiteral("Gr\u00fc\u00dfe.txt");
    const QString comment = QStringLiteral("Gr\u00fc\u00dfe aus \u00c4gypten");
    const QByteArray commentBytes = comments->fromUnicode(comment);
    // Guards the test itself: the codecs must give different bytes. This comment has 17
    // characters, which take 17 bytes in Latin-1 but 20 in UTF-8, where each of the three accented
    // letters needs two.
    QVERIFY(commentBytes != names->fromUnicode(comment));

    ZipBuilder builder;
    builder.addEntry(names->fromUnicode(name), "contents");
    builder.end.comment = commentBytes;
    QBuffer stored;
    stored.setData(builder.build());
    Plovit reading(&stored);
    reading.setFileNameCodec(names);
    reading.setCommentCodec(comments);
    QVERIFY(reading.open(Plovit::mdUnzip));
    QCOMPARE(reading.getComment(), comment);
    QVERIFY(reading.goToFirstFile());
    QCOMPARE(reading.getCurrentFileName(), name);
    reading.close();

    QBuffer written;
    Plovit writing(&written);
    writing.setFileNameCodec(names);
    writing.setCommentCodec(comments);
    QVERIFY(writing.open(Plovit::mdCreate));
    writing.setComment(comment);
    writing.close();
    QCOMPARE(writing.getZipError(), int(ZA_OK));
    // An archive without entries is its end record alone, the comment last.
    QCOMPARE(written.data().mid(22), commentBytes);
}

// An open archive stands on no entry until it is told to move. Asking for the current entry then
// gives null or false without a warning and without an error, unlike the same calls outside
// mdUnzip.
void TestArchive::noCurrentEntryAfterOpen() {
    const QString path = dir.filePath(QStringLiteral("current.zip"));
    QVERIFY(PlovitTest::writeFile(path, oneEntryArchive()));
    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(!zip.hasCurrentFile());
    QVERIFY(zip.getCurrentFileName().isNull());
    PlovitFileInfo info;
    // A marker that shows the failed call did not write to the caller's structure.
    info.name = QStringLiteral("untouched");
    QVERIFY(!zip.getCurrentFileInfo(&info));
    QCOMPARE(info.name, QStringLiteral("untouched"));
    QCOMPARE(zip.getZipError(), int(ZA_OK));

    QVERIFY(zip.goToFirstFile());
    QVERIFY(zip.hasCurrentFile());
    // A null target is refused even with a current entry, and the entry stays current for the call
    // that follows.
    QVERIFY(!zip.getCurrentFileInfo(nullptr));
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.name, QStringLiteral("a.txt"));
    // The walk ends cleanly on an intact directory.
    QVERIFY(!zip.goToNextFile());
    QVERIFY(!zip.hasCurrentFile());
    // This is how a caller tells the end of the walk from a failure: both give false, but at the
    // end the error is ZA_OK.
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    zip.close();
}

// Runs without a GUI application. The moc output is included below because the Q_OBJECT class is
// defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestArchive)
#include "tst_archive.moc"
