// How an archive object writes to its file or device: where a new archive
// begins, what the device holds when it is closed, what a failed open or close
// leaves behind, and the entries a limit refused.
// Layer: archive

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/filefunc.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "faultinjection.h"
#include "peers.h"
#include "testsupport.h"

namespace {

// A list of name and contents pairs, not a map, so comparing two of them also checks the order of
// the entries and would notice a duplicate.
typedef QList<QPair<QString, QByteArray>> Entries;

// Built at the first call and shared from then on, so what was written and what is expected are
// the same data.
const Entries &sampleEntries() {
    static const Entries entries{
        {QStringLiteral("stored.bin"), PlovitTest::randomBytes(3000, 11)},
        {QStringLiteral("text.txt"), PlovitTest::textBytes(5000, 12)},
    };
    return entries;
}

// Writes the entries into an open archive, stored or deflated; false at the
// first failure.
bool addEntries(Plovit *zip, const Entries &entries, int method = 8) {
    // Each entry gets a PlovitFile of its own, as an archive takes one entry at a time. The
    // archive must already be open in a writing mode and is left open.
    for (const auto &entry : entries) {
        PlovitFile file(zip);
        // Stored entries get level 0, deflated ones level 6.
        if (!file.open(QIODevice::WriteOnly, PlovitNewInfo(entry.first), nullptr, 0, method,
                       method == 0 ? 0 : 6))
            return false;
        // Catches a short write as well as the -1 of a failed one.
        if (file.write(entry.second) != entry.second.size())
            return false;
        file.close();
        // Closing finishes the entry and can fail in its own right, so the status is asked for
        // only afterwards.
        if (file.getZipError() != ZA_OK)
            return false;
    }
    return true;
}

// Every entry's name and contents, read through an archive object.
Entries readEntries(Plovit *zip) {
    // Opens and closes the archive itself, so it must be passed in closed. Failures are not
    // reported: a failed open gives an empty list and a failed entry a shorter one, which then
    // differs from what the caller expects.
    Entries entries;
    if (!zip->open(Plovit::mdUnzip))
        return entries;
    for (bool more = zip->goToFirstFile(); more; more = zip->goToNextFile()) {
        PlovitFile file(zip);
        if (!file.open(QIODevice::ReadOnly))
            break;
        entries.append(qMakePair(zip->getCurrentFileName(), file.readAll()));
        file.close();
    }
    zip->close();
    return entries;
}

// Reads through a fresh object, so nothing remembered by the one that wrote the archive can help.
Entries readEntries(const QString &path) {
    Plovit zip(path);
    return readEntries(&zip);
}

// The same for a device, which has to outlive the call and is closed again afterwards.
Entries readEntries(QIODevice *device) {
    Plovit zip(device);
    return readEntries(&zip);
}

// Builds an archive in memory with deflated entries; an empty result means that a step failed. The
// buffer is declared before the archive, so it is still alive when an early return leaves the
// closing to the destructor.
QByteArray archiveBytes(const Entries &entries) {
    QBuffer buffer;
    Plovit zip(&buffer);
    if (!zip.open(Plovit::mdCreate) || !addEntries(&zip, entries))
        return QByteArray();
    zip.close();
    return zip.getZipError() == ZA_OK ? buffer.data() : QByteArray();
}

// A macro and not a function, because QVERIFY2 leaves only the function it stands in; from a
// helper, the test would carry on after a failure. The loop makes it a single statement with its
// own log variable.
#define VERIFY_PEERS_ACCEPT(path)                                                                  \
    do {                                                                                           \
        QString peerLog;                                                                           \
        QVERIFY2(Peers::allPeersAccept(path, QByteArray(), &peerLog), qPrintable(peerLog));        \
    } while (false)

// The largest device the engine addresses ends here.
const qint64 kLargestDeviceEnd = 0xFFFFFFFFLL;

} // namespace

// The tests look at the raw file or device after the archive is closed, not only at what the
// library reads back. Each makes its own devices and archives; only the scratch directory is
// shared.
class TestArchiveDevices : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()
    void initTestCase();

    void appendStartsBehindExistingData_data();
    void appendStartsBehindExistingData();
    void refusedEntryIsTakenBack_data();
    void refusedEntryIsTakenBack();
    void savedFileCommittedOnlyWhenWhole_data();
    void savedFileCommittedOnlyWhenWhole();
    void failedAddCreatesNothing_data();
    void failedAddCreatesNothing();
    void createEndsDeviceWithArchive_data();
    void createEndsDeviceWithArchive();
    void javaReadsEveryEntryKind();
    void javaRefusesStoredEntryWithDescriptor();

private:
    // Removed with the test object. Rows may use the same file name, so a test writes or truncates
    // its file before relying on it.
    QTemporaryDir scratch;
};

void TestArchiveDevices::initTestCase() {
    // When this fails, Qt Test runs none of the test functions, which would all fail for want of a
    // directory.
    QVERIFY(scratch.isValid());
}

void TestArchiveDevices::appendStartsBehindExistingData_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<qint64>("start"); // where the archive must begin
    const qint64 stubSize = 1000;
    QTest::newRow("named file") << QStringLiteral("name") << stubSize;
    QTest::newRow("file device, not open") << QStringLiteral("device") << stubSize;
    // A device the caller opened stays where the caller put it.
    QTest::newRow("file device, opened at 300") << QStringLiteral("opened") << qint64(300);
}

// Puts data into a file, appends an archive by name, on a closed device or on an open one, and
// checks where the archive's first byte landed.
void TestArchiveDevices::appendStartsBehindExistingData() {
    QFETCH(QString, how);
    QFETCH(qint64, start);

    // Two letters and 998 random bytes make up the 1000 that two of the rows expect as the start.
    const QByteArray stub = "MZ" + PlovitTest::randomBytes(998, 21);
    const QString path = scratch.filePath(QStringLiteral("stub-%1.exe").arg(how));
    QVERIFY(PlovitTest::writeFile(path, stub));
    QFile file(path);
    if (how == QLatin1String("opened")) {
        QVERIFY(file.open(QIODevice::ReadWrite));
        // From 300 on the stub is overwritten. The stored sizes alone settle that nothing of it
        // remains behind the archive: 300 plus the 3000 random bytes, which do not shrink, goes
        // well past 1000.
        QVERIFY(file.seek(start));
    }
    {
        Plovit zip;
        if (how == QLatin1String("name"))
            zip.setZipName(path);
        else
            zip.setIoDevice(&file);
        QVERIFY(zip.open(Plovit::mdAppend));
        QVERIFY(addEntries(&zip, sampleEntries()));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QByteArray written = PlovitTest::readFile(path);
    // Only the part in front of the archive has to survive, which is 300 bytes in the last row and
    // the whole stub in the others.
    QCOMPARE(written.left(int(start)), stub.left(int(start)));
    // The signature of a local file header, so the first entry starts exactly here with no gap.
    QCOMPARE(written.mid(int(start), 4), QByteArray("PK\x03\x04", 4));
    QCOMPARE(readEntries(path), sampleEntries());
    VERIFY_PEERS_ACCEPT(path);
}

void TestArchiveDevices::refusedEntryIsTakenBack_data() {
    QTest::addColumn<bool>("adding");
    QTest::newRow("new archive") << false;
    QTest::newRow("adding to an archive") << true;
}

// Fills the device almost to its limit, has one entry refused, and then goes on writing. The
// archive must end up as if the refused entry had never been started.
void TestArchiveDevices::refusedEntryIsTakenBack() {
    QFETCH(bool, adding);

    // A sparse file that leaves 3 MB below the largest device end of the
    // 32-bit bridge, which the archive goes through; it is written behind
    // that data.
    zlib_filefunc_def_s narrow;
    fill_device_filefunc(&narrow);
    // That is 4291967295. The first two entries take 2400000 of the 3000000 bytes left, so the
    // third, with another 1200000, cannot fit, while the small one still can.
    const qint64 start = kLargestDeviceEnd - 3000000;
    const QString path = scratch.filePath(QStringLiteral("limit-%1.zip").arg(int(adding)));
    QFile file(path);
    // Truncated, so that the resize gives a file of nothing but zeros.
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    // The seek matters as much as the size: an open device is used from where it stands, so this
    // places the archive at the end of the data.
    if (!file.resize(start) || !file.seek(start))
        QSKIP("this file system holds no sparse file of 4 GiB");

    const Entries first{{QStringLiteral("one.bin"), PlovitTest::randomBytes(1200000, 41)}};
    const Entries second{{QStringLiteral("two.bin"), PlovitTest::randomBytes(1200000, 42)}};
    const Entries small{{QStringLiteral("small.txt"), QByteArray("behind the refused one")}};
    Plovit zip(&file);
    QVERIFY(zip.open(Plovit::mdAppend, &narrow));
    // Stored, not deflated, so that the data takes exactly its own size and the sums above hold.
    QVERIFY(addEntries(&zip, first, 0));
    if (adding) {
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
        // Possible only after the close, as an open archive refuses a new name. The object forgets
        // the file device and mdAdd opens the path through the same narrow functions.
        zip.setZipName(path);
        QVERIFY(zip.open(Plovit::mdAdd, &narrow));
    }
    QVERIFY(addEntries(&zip, second, 0));
    {
        // The write that would pass the limit fails, and the entry with it.
        PlovitFile refused(&zip);
        // The open still succeeds, as the header fits; the limit is met only by the data.
        QVERIFY(refused.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("three.bin")),
                             nullptr, 0, 0, 0));
        QCOMPARE(refused.write(PlovitTest::randomBytes(1200000, 43)), qint64(-1));
        refused.close();
        // The error of the failed write is still there after the close, so a caller who checks
        // only at the end learns of it.
        QCOMPARE(refused.getZipError(), int(ZA_PARAM_ERROR));
    }
    // The archive itself stays usable after the refusal.
    QVERIFY(addEntries(&zip, small));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));

    // The refused entry's bytes are gone from behind the end record.
    const Entries expected = first + second + small;
    QCOMPARE(readEntries(path), expected);
    // Two entries of 1200000 bytes, the small one and the headers stay below 2500000.
    QVERIFY(QFileInfo(path).size() < start + 2500000);
    // Removed at once rather than with the directory, as the file claims a size of about 4 GiB.
    QVERIFY(QFile::remove(path));
}

// Each row says whether the open succeeds, what status remains at the end and whether the target
// file is replaced.
void TestArchiveDevices::savedFileCommittedOnlyWhenWhole_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("closeStatus");
    QTest::addColumn<bool>("committed");
    QTest::newRow("not open") << QStringLiteral("closed") << true << int(ZA_OK) << true;
    QTest::newRow("opened by the caller") << QStringLiteral("opened") << true << int(ZA_OK) << true;
    // A comment that must be cut is a close that did not write everything.
    QTest::newRow("comment cut") << QStringLiteral("cut") << true << int(ZA_PARAM_ERROR) << false;
    // A saved file cannot be read: adding to one is refused at open.
    QTest::newRow("adding") << QStringLiteral("add") << false << int(ZA_OPEN_ERROR) << false;
    QTest::newRow("adding, opened by the caller")
        << QStringLiteral("add opened") << false << int(ZA_OPEN_ERROR) << false;
}

// QSaveFile writes to a temporary file and replaces the target only on commit(). Nothing here
// calls commit(), so the new contents can only appear if closing the archive does it.
void TestArchiveDevices::savedFileCommittedOnlyWhenWhole() {
    QFETCH(QString, how);
    QFETCH(bool, opens);
    QFETCH(int, closeStatus);
    QFETCH(bool, committed);

    const QString path =
        scratch.filePath(QStringLiteral("saved-%1.zip")
                             .arg(QString(how).replace(QLatin1Char(' '), QLatin1Char('-'))));
    // A real archive stands at the target beforehand, so a file left alone can be told from one
    // replaced by damaged output.
    const QByteArray old = archiveBytes({{QStringLiteral("old.txt"), QByteArray("old")}});
    QVERIFY(PlovitTest::writeFile(path, old));
    QSaveFile saved(path);
    // Matches "opened" and "add opened"; in the same way the prefix test below matches both rows
    // that add.
    if (how.endsWith(QLatin1String("opened")))
        QVERIFY(saved.open(QIODevice::WriteOnly));
    Plovit zip(&saved);
    QCOMPARE(zip.open(how.startsWith(QLatin1String("add")) ? Plovit::mdAdd : Plovit::mdCreate),
             opens);
    if (opens) {
        QVERIFY(addEntries(&zip, sampleEntries()));
        // 70000 bytes are more than the 65535 the end record allows, so the close fails although
        // the entries were written.
        if (how == QLatin1String("cut"))
            zip.setComment(QString(70000, QLatin1Char('c')));
        zip.close();
    }
    // Left by the close or, in the rows that add, by the failed open.
    QCOMPARE(zip.getZipError(), closeStatus);
    // This holds for the failed opens too, even where the caller had opened the device.
    QVERIFY(!saved.isOpen());
    if (committed) {
        QCOMPARE(readEntries(path), sampleEntries());
        VERIFY_PEERS_ACCEPT(path);
    } else {
        // Nothing was committed: the old archive is still there, byte for byte.
        QCOMPARE(PlovitTest::readFile(path), old);
    }
}

void TestArchiveDevices::failedAddCreatesNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("exists"); // as an empty file, before the open
    QTest::newRow("named file") << QStringLiteral("name") << false;
    QTest::newRow("file device") << QStringLiteral("device") << false;
    QTest::newRow("empty file is kept") << QStringLiteral("name") << true;
}

// Adding needs an archive, so the open fails, but it must neither create a file that was missing
// nor delete an empty one that was there.
void TestArchiveDevices::failedAddCreatesNothing() {
    QFETCH(QString, how);
    QFETCH(bool, exists);

    const QString path = scratch.filePath(QStringLiteral("missing-%1-%2.zip").arg(how).arg(exists));
    if (exists)
        QVERIFY(PlovitTest::writeFile(path, QByteArray()));
    // Made in every row but handed over only in the device row; elsewhere it stays closed and
    // unused.
    QFile file(path);
    Plovit zip;
    if (how == QLatin1String("name"))
        zip.setZipName(path);
    else
        zip.setIoDevice(&file);
    QVERIFY(!zip.open(Plovit::mdAdd));
    QCOMPARE(zip.getZipError(), int(ZA_OPEN_ERROR));
    QCOMPARE(QFile::exists(path), exists);
    QVERIFY(!file.isOpen());
    // Nothing stays open: the object opens again once there is an archive.
    QVERIFY(PlovitTest::writeFile(path, archiveBytes(sampleEntries())));
    // The same object succeeds now, and closing without having added anything is no error.
    QVERIFY(zip.open(Plovit::mdAdd));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
}

void TestArchiveDevices::createEndsDeviceWithArchive_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("openedByCaller");
    QTest::addColumn<int>("closeStatus");
    QTest::newRow("buffer") << QStringLiteral("buffer") << false << int(ZA_OK);
    QTest::newRow("buffer opened by the caller") << QStringLiteral("buffer") << true << int(ZA_OK);
    QTest::newRow("file opened by the caller") << QStringLiteral("file") << true << int(ZA_OK);
    // A device that has no way to be shortened: the close says so.
    QTest::newRow("other device") << QStringLiteral("other") << false << int(ZA_ERRNO);
}

// Creates a short archive over a longer one. Unless the device is cut to the new length, the old
// end record stays last, and readers that search from the end would find that one.
void TestArchiveDevices::createEndsDeviceWithArchive() {
    QFETCH(QString, device);
    QFETCH(bool, openedByCaller);
    QFETCH(int, closeStatus);

    // The old archive is longer than the new one, and its end record would
    // stand behind the new one's.
    Entries oldEntries = sampleEntries();
    // 2000 random bytes more, which do not compress, so the old archive is clearly the longer one;
    // the check below makes sure of it.
    oldEntries.append({QStringLiteral("third.bin"), PlovitTest::randomBytes(2000, 13)});
    const QByteArray old = archiveBytes(oldEntries);
    const Entries newEntries{{QStringLiteral("new.txt"), QByteArray("new contents")}};
    const QByteArray fresh = archiveBytes(newEntries);
    QVERIFY(fresh.size() < old.size());

    // Both buffers work on this array, but a row opens only one of them. It shares its data with
    // the old archive until the first change, when Qt gives it a copy of its own.
    QByteArray held = old;
    QBuffer buffer(&held);
    const QString path = scratch.filePath(QStringLiteral("create-over-%1.zip").arg(openedByCaller));
    QVERIFY(PlovitTest::writeFile(path, old));
    QFile file(path);
    QBuffer inner(&held);
    FaultyDevice other(&inner);
    QIODevice *target = device == QLatin1String("buffer") ? static_cast<QIODevice *>(&buffer)
                        : device == QLatin1String("file") ? static_cast<QIODevice *>(&file)
                                                          : static_cast<QIODevice *>(&other);
    // ReadWrite keeps the old contents, so shortening the device is left to the archive.
    if (openedByCaller)
        QVERIFY(target->open(QIODevice::ReadWrite));

    Plovit zip(target);
    QVERIFY(zip.open(Plovit::mdCreate));
    QVERIFY(addEntries(&zip, newEntries));
    zip.close();
    QCOMPARE(zip.getZipError(), closeStatus);
    // Where the device cannot be shortened the error is the whole result, and the contents are not
    // examined.
    if (closeStatus != ZA_OK)
        return;
    const QByteArray written = device == QLatin1String("file") ? PlovitTest::readFile(path) : held;
    // The size shows that nothing of the old archive is left behind the new one; the contents are
    // checked by reading them back.
    QCOMPARE(written.size(), fresh.size());
    QBuffer check(&held);
    QFile checkFile(path);
    QCOMPARE(readEntries(device == QLatin1String("file") ? static_cast<QIODevice *>(&checkFile)
                                                         : static_cast<QIODevice *>(&check)),
             newEntries);
}

// Writes both methods with and without data, a folder, and a file inside it, then compares what
// Java reads with what was written.
void TestArchiveDevices::javaReadsEveryEntryKind() {
    const QString path = scratch.filePath(QStringLiteral("kinds.zip"));
    const QByteArray stored = PlovitTest::randomBytes(70000, 51);
    const QByteArray text = PlovitTest::textBytes(70000, 52);
    struct Kind {
        QString name;
        QByteArray data;
        int method;
    };
    const QList<Kind> kinds{
        {QStringLiteral("stored.bin"), stored, 0},
        {QStringLiteral("deflated.txt"), text, 8},
        {QStringLiteral("empty stored"), QByteArray(), 0},
        {QStringLiteral("empty deflated"), QByteArray(), 8},
        {QStringLiteral("folder/"), QByteArray(), 0},
        {QStringLiteral("folder/inside.txt"), QByteArray("inside"), 8},
    };
    {
        Plovit zip(path);
        QVERIFY(zip.open(Plovit::mdCreate));
        // The method holds for a whole call of addEntries(), so each kind is added by a call of
        // its own.
        for (const Kind &kind : kinds)
            QVERIFY(addEntries(&zip, {{kind.name, kind.data}}, kind.method));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    VERIFY_PEERS_ACCEPT(path);
    QString log;
    const QList<Peers::JavaEntry> read = Peers::javaRead(path, &log);
    // Java reads the archive twice, so seven kinds give fourteen entries. Checked first, so that a
    // missing entry shows the log and not a confusing mismatch.
    QVERIFY2(read.size() == 2 * kinds.size(), qPrintable(log));
    for (int i = 0; i < read.size(); ++i) {
        // The second pass starts over: entry 9 is kind 9 % 7 = 2, "empty stored", as
        // ZipInputStream saw it. ZipFile goes by the central directory and ZipInputStream by the
        // local headers, so both sets of headers are tested.
        const Kind &kind = kinds.at(i % kinds.size());
        const Peers::JavaEntry &entry = read.at(i);
        QCOMPARE(entry.reader, QLatin1String(i < kinds.size() ? "ZipFile" : "ZipInputStream"));
        QCOMPARE(entry.name, kind.name);
        QCOMPARE(entry.data, kind.data);
    }
}

void TestArchiveDevices::javaRefusesStoredEntryWithDescriptor() {
    // What the Java peer catches: a stored entry flagged for a descriptor,
    // as this library once wrote them.
    QBuffer buffer;
    {
        Plovit zip(&buffer);
        QVERIFY(zip.open(Plovit::mdCreate));
        QVERIFY(addEntries(&zip, {{QStringLiteral("a.txt"), QByteArray("stored contents")}}, 0));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QString good = scratch.filePath(QStringLiteral("no-descriptor.zip"));
    QVERIFY(PlovitTest::writeFile(good, buffer.data()));
    QString log;
    // The untouched archive must pass first; only then does the refusal at the end come from the
    // changed flags.
    QVERIFY2(Peers::javaTest(good, &log), qPrintable(log));

    // Bit 3 in both headers; the sizes stay in the local header.
    QByteArray flagged = buffer.data();
    // The signature of a central directory header. The local header stands at 0 and the contents
    // are plain text, so the first match is the right one and lies above 0.
    const int central = flagged.indexOf(QByteArray("PK\x01\x02", 4));
    QVERIFY(central > 0);
    // The flags follow the 4-byte signature and a 2-byte version in the local header, hence 6. The
    // central header has two version fields, hence 8 in the next line.
    flagged[6] = char(flagged[6] | 0x08);
    flagged[central + 8] = char(flagged[central + 8] | 0x08);
    const QString bad = scratch.filePath(QStringLiteral("stored-descriptor.zip"));
    QVERIFY(PlovitTest::writeFile(bad, flagged));
    QVERIFY(!Peers::javaTest(bad));
}

QTEST_GUILESS_MAIN(TestArchiveDevices)
#include "tst_archive_devices.moc"
