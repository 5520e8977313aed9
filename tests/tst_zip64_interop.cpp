// ZIP64 with the peers: archives that Info-ZIP, Python's zipfile and libarchive
// write with ZIP64 records read back byte for byte, also behind other data;
// archives we write past the 32-bit limits pass every peer and read back.
// Layer: archive

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <QStorageInfo>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Maps an entry's name to its unpacked bytes. The map sorts by name, so comparing two of them
// ignores the order of entries in the archive. Two entries of one name would fall together here,
// which is why the tests also compare the count the archive reports.
typedef QMap<QString, QByteArray> Contents;

// Every entry of the archive read through PlovitFile; false when any step of
// the walk, a read or a close reported a failure.
bool readAll(const QString &archive, Contents *contents, qint64 *count = nullptr,
             QList<PlovitFileInfo> *infos = nullptr) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdUnzip))
        return false;
    // The optional outputs are filled as the walk goes, so after a false return they may hold part
    // of the archive. Callers check the result before they look at them.
    if (count != nullptr)
        *count = zip.getEntriesCount64();
    // goToNextFile gives false at the end of the directory and after a failure alike. The loop
    // can't tell the two apart, so the final getZipError decides which it was.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        PlovitFileInfo info;
        if (!zip.getCurrentFileInfo(&info))
            return false;
        if (infos != nullptr)
            infos->append(info);
        PlovitFile file(&zip);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray data = file.readAll();
        // The close comes before the error is asked for, since the CRC is compared at the close.
        // Asked any earlier, getZipError would miss a mismatch in data that had already been
        // handed out.
        file.close();
        if (file.getZipError() != ZA_OK)
            return false;
        contents->insert(info.name, data);
    }
    return zip.getZipError() == ZA_OK;
}

// Builds the same three files on each call. The tests rely on that: initTestCase writes one result
// to disk, and later calls serve as the expected contents. The empty file covers an entry with no
// data at all.
Contents sampleFiles() {
    Contents files;
    files.insert(QStringLiteral("words.txt"), PlovitTest::textBytes(70000, 3));
    files.insert(QStringLiteral("noise.bin"), PlovitTest::randomBytes(20000, 4));
    files.insert(QStringLiteral("empty.txt"), QByteArray());
    return files;
}

// The directory must exist already. The first file that can't be written ends the loop with false.
bool writeSampleFiles(const QString &dir) {
    const Contents files = sampleFiles();
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (!PlovitTest::writeFile(dir + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// The three names are spelled out again inside the script and must stay the same as the keys of
// sampleFiles. With force_zip64 Python puts ZIP64 sizes in the local header even though the data
// is small.
const char *const kPythonForceZip64 = R"(
import sys, zipfile
out, src = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as zf:
    for name in ['words.txt', 'noise.bin', 'empty.txt']:
        with open(src + '/' + name, 'rb') as f:
            data = f.read()
        with zf.open(name, 'w', force_zip64=True) as w:
            w.write(data)
)";

// Entry number i is called "e" plus i and holds i in decimal, so "e997" holds "997". A reader can
// work out the expected bytes from the name without keeping a second list.
const char *const kPythonManyEntries = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as zf:
    for i in range(int(sys.argv[2])):
        zf.writestr('e%d' % i, str(i))
)";

// Past 4 GiB by half a gigabyte: every 32-bit size field is at its marker.
const qint64 kLargeSize = qint64(4600000000) + 12345;
// 8388608 bytes for each read or write. The value is small enough for the int casts where buffers
// of this size are made.
const qint64 kChunk = qint64(8) << 20;

// Whether an extra-field block holds a record of that id.
bool hasExtraId(const QByteArray &extra, quint16 id) {
    // Each record is a two-byte id and a two-byte length, low byte first, then that many bytes.
    // The bytes 01 00 10 00 give id 0x0001 and length 16, so the next record starts 20 bytes on.
    // The condition keeps the four header bytes inside the block, and a length that runs past the
    // end simply ends the loop.
    for (int at = 0; at + 4 <= extra.size();) {
        // The casts to uchar matter where char is signed: a byte of 0x80 or more would otherwise
        // turn negative and set all the high bits of the result.
        const quint16 recordId = quint16(uchar(extra[at]) | (uchar(extra[at + 1]) << 8));
        const int size = uchar(extra[at + 2]) | (uchar(extra[at + 3]) << 8);
        if (recordId == id)
            return true;
        at += 4 + size;
    }
    return false;
}

// The peers run in turn and the first failure ends the chain, so the later ones are not started
// then.
bool allPeersPass(const QString &archive, QString *log) {
    return Peers::unzipTest(archive, QByteArray(), log) &&
           Peers::pythonTest(archive, QByteArray(), log) && Peers::bsdtarTest(archive, log) &&
           Peers::sevenZipTest(archive, QByteArray(), log);
}

// Python's zipfile streams the only entry in pieces of a megabyte, checking
// every byte is zero; it checks the CRC itself at the end, and prints the
// size read. ZipFile.read() would hold the whole entry, several times over.
const char *const kPythonStreamZeros = R"(
import sys, zipfile
piece = 1 << 20
zeros = bytes(piece)
with zipfile.ZipFile(sys.argv[1]) as zf:
    [info] = zf.infolist()
    total = 0
    with zf.open(info) as f:
        while True:
            data = f.read(piece)
            if not data:
                break
            if data != zeros[:len(data)]:
                sys.exit('a byte is not zero after %d' % total)
            total += len(data)
print(total)
)";

// The peers on an archive of one entry of `size` zero bytes, too large to
// hold: Python reads it in pieces where Peers::pythonTest would read it whole.
bool allPeersPassZeros(const QString &archive, qint64 size, QString *log) {
    if (!Peers::unzipTest(archive, QByteArray(), log))
        return false;
    const Peers::Result python =
        Peers::python(QString::fromLatin1(kPythonStreamZeros), QStringList{archive});
    // The exit code alone would not show an entry that is too short but sound in itself, so the
    // total the script prints must also equal the size asked for. trimmed drops the line break
    // that print adds.
    if (!python.ok() || python.out.trimmed() != QByteArray::number(size)) {
        log->append(QStringLiteral("python zipfile, streaming: exit %1\n").arg(python.exitCode));
        log->append(QString::fromLocal8Bit(python.out + python.err));
        return false;
    }
    return Peers::bsdtarTest(archive, log) && Peers::sevenZipTest(archive, QByteArray(), log);
}

// Reads the only entry and checks it holds `size` zero bytes, its CRC
// checked at the close; reports the sizes the archive gives.
bool readsBackAsZeros(const QString &archive, qint64 size, PlovitFileInfo *info) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdUnzip) || !zip.goToFirstFile() || !zip.getCurrentFileInfo(info))
        return false;
    PlovitFile file(&zip);
    // Both size calls must give the full 64-bit size before a byte is read. A size cut to 32 bits
    // would already fail here, without inflating gigabytes.
    if (!file.open(QIODevice::ReadOnly) || file.size() != size || file.usize() != size)
        return false;
    QByteArray buffer(int(kChunk), Qt::Uninitialized);
    const QByteArray zeros(int(kChunk), '\0');
    qint64 total = 0;
    // A negative count is a failure and zero is the end of the entry. An entry that ends early
    // leaves the loop normally and is caught by comparing the total with the size.
    for (;;) {
        const qint64 count = file.read(buffer.data(), kChunk);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        // Just the bytes of this read are compared, because a read may fill less than the buffer
        // and what lies behind them is old or was never set.
        if (memcmp(buffer.constData(), zeros.constData(), size_t(count)) != 0)
            return false;
        total += count;
    }
    file.close();
    return total == size && file.getZipError() == ZA_OK;
}

// Streams `size` zero bytes into one deflated entry; the result of the
// writes and of the close.
bool streamZeros(const QString &archive, qint64 size, bool largeFile, int *writeError,
                 int *closeError) {
    // The return value speaks for the archive, and the two outputs speak for the entry. An entry
    // that is refused while the archive still closes well therefore gives true with error codes
    // set. When either open fails the function gives false and leaves both outputs as the caller
    // set them.
    Plovit zip(archive);
    if (!zip.open(Plovit::mdCreate))
        return false;
    PlovitNewInfo info(QStringLiteral("zeros.bin"));
    info.largeFile = largeFile;
    PlovitFile file(&zip);
    // The fastest level: zeros compress about a thousand to one at any level.
    if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, 8, 1))
        return false;
    const QByteArray zeros(int(kChunk), '\0');
    *writeError = ZA_OK;
    // The first failed write ends the loop. For a size of 4600012345 there are 548 full chunks and
    // a last one of 3055161 bytes. For 4 GiB plus one byte, 512 full chunks come to exactly
    // 4294967296 and a single byte would be left.
    for (qint64 left = size; left > 0 && *writeError == ZA_OK;) {
        const qint64 count = qMin(left, kChunk);
        if (file.write(zeros.constData(), count) != count)
            *writeError = file.getZipError();
        left -= count;
    }
    // The entry is closed before the archive, also after a failed write, so that the close result
    // is the entry's own and the archive can then write its directory.
    file.close();
    *closeError = file.getZipError();
    zip.close();
    return zip.getZipError() == ZA_OK;
}

// Sparse files, and room for an archive of a few megabytes beside them.
QString largeCaseSkipReason(const QString &dir) {
    return PlovitTest::largeCaseSkipReason(
        dir, QStringLiteral("entries past 4 GiB are deflated and inflated in full; run in the "
                            "optimised builds only"));
}

// An archive file past 4 GiB: two stored entries of 2.2 GB put the local
// header of the third, and the directory, beyond 4 GiB.
const qint64 kHalfSize = 2200000000;
// 32 MiB for each step. An entry of 2200000000 bytes takes 65 full steps and one of 18961920
// bytes.
const qint64 kBigWrite = qint64(32) << 20;
// The archive, with room to spare for the file system.
const qint64 kBigArchiveRoom = 2 * kHalfSize + (qint64(2) << 30);

// Gives the reason to skip the test, or an empty string when it may run. Whether NDEBUG is defined
// decides first: without it the test is skipped however much space there is.
QString bigArchiveSkipReason(const QString &dir) {
#ifndef NDEBUG
    Q_UNUSED(dir)
    return QStringLiteral("writes and reads an archive of 4.4 GB; run in the optimised builds "
                          "only");
#else
    // The bound is twice 2200000000 plus 2147483648, which is 6547483648 bytes. The message
    // repeats it as 6.5 GB, so a change to the constants needs a change to the text as well.
    if (QStorageInfo(dir).bytesAvailable() < kBigArchiveRoom)
        return QStringLiteral("less than 6.5 GB free in the temporary directory for an archive "
                              "of 4.4 GB");
    return QString();
#endif
}

// A stored entry of `size` copies of `byte`, given raw with its CRC.
bool addRepeated(Plovit *zip, const QString &name, char byte, qint64 size) {
    PlovitNewInfo info(name);
    // A raw entry is described by its caller: the size and the CRC set here must fit what the loop
    // below writes. If they did not, the peers' tests and the CRC check in holdsRepeated would
    // fail.
    info.uncompressedSize64 = quint64(size);
    PlovitFile file(zip);
    if (!file.open(QIODevice::WriteOnly, info, nullptr,
                   PlovitTest::crcOfRepeated(byte, quint64(size)), 0, 0, true))
        return false;
    // One block is filled once and written again and again, so the entry of gigabytes needs no
    // more than kBigWrite bytes of memory here.
    const QByteArray block(int(kBigWrite), byte);
    for (qint64 left = size; left > 0;) {
        const qint64 count = qMin(left, kBigWrite);
        if (file.write(block.constData(), count) != count)
            return false;
        left -= count;
    }
    file.close();
    return file.getZipError() == ZA_OK;
}

bool addSmall(Plovit *zip, const QString &name, const QByteArray &data) {
    PlovitFile file(zip);
    if (!file.open(QIODevice::WriteOnly, PlovitNewInfo(name)))
        return false;
    // The outcome of the write is kept aside so that the entry is closed in either case. Both the
    // write and the close must have gone well for a true result.
    const bool written = file.write(data) == data.size();
    file.close();
    return written && file.getZipError() == ZA_OK;
}

// Reads the named entry through us, checking it holds `size` copies of
// `byte`; its CRC is checked at the close.
bool holdsRepeated(Plovit *zip, const QString &name, char byte, qint64 size) {
    if (!zip->setCurrentFile(name))
        return false;
    PlovitFile file(zip);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    QByteArray buffer(int(kBigWrite), Qt::Uninitialized);
    const QByteArray expected(int(kBigWrite), byte);
    qint64 total = 0;
    // Zero and a negative count both end this loop. A read that failed early leaves the total
    // short of the size, and the error is asked for after the close too.
    for (qint64 count = 0; (count = file.read(buffer.data(), kBigWrite)) > 0; total += count) {
        if (memcmp(buffer.constData(), expected.constData(), size_t(count)) != 0)
            return false;
    }
    file.close();
    return total == size && file.getZipError() == ZA_OK;
}

// A failure comes back as a short text in place of the data. It can't match the thousands of bytes
// the caller expects, and the failed QCOMPARE then shows which step went wrong.
QByteArray readSmall(Plovit *zip, const QString &name, PlovitFileInfo *info) {
    if (!zip->setCurrentFile(name) || !zip->getCurrentFileInfo(info))
        return "not found";
    PlovitFile file(zip);
    if (!file.open(QIODevice::ReadOnly))
        return "not opened";
    const QByteArray data = file.readAll();
    file.close();
    return file.getZipError() == ZA_OK ? data : "failed";
}

// Python's zipfile tests the whole archive, then gives the named entries,
// one line of hex each.
QList<QByteArray> pythonEntries(const QString &archive, const QStringList &names, QString *log) {
    // testzip gives the name of the first bad entry, or None. The entries are printed as hex so
    // that binary data passes through the text output unchanged and a line break always separates
    // two entries.
    const Peers::Result result =
        Peers::python(QStringLiteral("import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1]) as zf:\n"
                                     "    bad = zf.testzip()\n"
                                     "    if bad is not None:\n"
                                     "        sys.exit('bad entry: ' + bad)\n"
                                     "    for name in sys.argv[2:]:\n"
                                     "        print(zf.read(name).hex())\n"),
                      QStringList{archive} + names);
    QList<QByteArray> entries;
    if (!result.ok()) {
        log->append(QString::fromUtf8(result.err));
        // An empty list stands for failure. The caller compares with a list of at least one entry,
        // so it can't be taken for success.
        return entries;
    }
    for (const QByteArray &line : result.out.trimmed().split('\n'))
        entries.append(QByteArray::fromHex(line));
    return entries;
}

// The archive's last bytes: the ZIP64 end record and its locator stand in
// front of the end record there.
bool endsWithZip64Records(const QString &archive) {
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(file.size() - 200))
        return false;
    // The three records take 56, 20 and 22 bytes when the archive has no comment, 98 together, so
    // 200 bytes are enough to hold them.
    const QByteArray tail = file.read(200);
    const int end = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // The locator is 20 bytes and the ZIP64 end record 56, hence 20 and 76 bytes back from the end
    // record. Without a comment the end record is at 178 in the tail, the locator at 158 and the
    // ZIP64 record at 102. The test for 76 comes first so that neither position is negative.
    return end >= 76 && tail.mid(end - 20, 4) == QByteArray("PK\x06\x07", 4) &&
           tail.mid(end - 76, 4) == QByteArray("PK\x06\x06", 4);
}

} // namespace

// The tests share just the scratch directory and the sample files in it. Each makes its own
// archive there, so none needs another to have run before it. Qt Test calls a slot ending in _data
// first to give the rows for the slot of the same name without the ending.
class TestZip64Interop : public QObject {
    Q_OBJECT

private:
    // Removes itself and whatever is left in it when the test object goes, so most tests don't
    // delete their archives.
    QTemporaryDir dir;
    // The directory of the sample files, set in initTestCase and only read afterwards.
    QString source;
    // Makes the archive of a peer form in the scratch dir; empty when the peer failed.
    QString peerArchive(const QString &form);

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase();
    void peerZip64ReadsByteExact_data();
    void peerZip64ReadsByteExact();
    void peerZip64BehindOtherData_data();
    void peerZip64BehindOtherData();
    void pythonSeventyThousandEntries();
    void ordinaryArchivesCarryNoZip64();
    void seventyThousandEntriesWritten();
    void noticeOnASmallEntry_data();
    void noticeOnASmallEntry();
    void rawWriteTakesA64BitSize();
    void streamPastFourGiBWithTheNotice();
    void streamPastFourGiBWithoutTheNoticeIsRefused();
    void facadeCompressesASparseLargeFile();
    void hostileCountThroughTheClasses();
    void archiveFilePastFourGiB();
};

void TestZip64Interop::initTestCase() {
    // Runs before the tests. When a check fails here Qt Test runs none of them, so they can take
    // the sample files for granted.
    QVERIFY(dir.isValid());
    source = dir.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(writeSampleFiles(source));
}

QString TestZip64Interop::peerArchive(const QString &form) {
    const QString archive = dir.filePath(form + QStringLiteral(".zip"));
    // Two tests ask for the same forms, so the file may be there from an earlier call. Info-ZIP's
    // zip adds to an archive that exists instead of starting a new one, which would mix old
    // entries with new.
    QFile::remove(archive);
    // The names are given without a directory, and the source directory is handed over separately.
    // The entries then carry the bare names under which sampleFiles lists them.
    const QStringList names = {QStringLiteral("words.txt"), QStringLiteral("noise.bin"),
                               QStringLiteral("empty.txt")};
    Peers::Result made;
    if (form == QLatin1String("zip-fz")) {
        made = Peers::zip(
            source, QStringList{QStringLiteral("-q"), QStringLiteral("-fz"), archive} + names);
    } else if (form == QLatin1String("zip-pipe")) {
        // The lone "-" makes zip read the entry from its standard input, which is fed the bytes of
        // words.txt. Its size is not known when the local header is written.
        made =
            Peers::run(QStringLiteral("zip"), {QStringLiteral("-q"), archive, QStringLiteral("-")},
                       source, sampleFiles().value(QStringLiteral("words.txt")));
    } else if (form == QLatin1String("python-force")) {
        made = Peers::python(QString::fromLatin1(kPythonForceZip64), {archive, source});
    } else if (form == QLatin1String("bsdtar-zip64")) {
        made = Peers::run(QStringLiteral("bsdtar"),
                          QStringList{QStringLiteral("-cf"), archive, QStringLiteral("--format"),
                                      QStringLiteral("zip"), QStringLiteral("--options"),
                                      QStringLiteral("zip:zip64")} +
                              names,
                          source);
    }
    // Callers must check for the empty string before they use the path.
    return made.ok() ? archive : QString();
}

void TestZip64Interop::peerZip64ReadsByteExact_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("zip -fz") << QStringLiteral("zip-fz");
    QTest::newRow("zip from a pipe") << QStringLiteral("zip-pipe");
    QTest::newRow("python force_zip64") << QStringLiteral("python-force");
    QTest::newRow("bsdtar zip:zip64") << QStringLiteral("bsdtar-zip64");
}

void TestZip64Interop::peerZip64ReadsByteExact() {
    QFETCH(QString, form);
    const QString archive = peerArchive(form);
    QVERIFY2(!archive.isEmpty(), "the peer could not make the archive");
    // The expected contents are those of the source files, not of another reader, so a mistake
    // shared with a peer would still show.
    Contents expected = sampleFiles();
    if (form == QLatin1String("zip-pipe")) {
        // Info-ZIP names what it reads from a pipe "-".
        expected.clear();
        expected.insert(QStringLiteral("-"), sampleFiles().value(QStringLiteral("words.txt")));
    }
    Contents read;
    qint64 count = -1;
    QList<PlovitFileInfo> infos;
    QVERIFY(readAll(archive, &read, &count, &infos));
    QCOMPARE(read, expected);
    QCOMPARE(count, qint64(expected.size()));
    for (const PlovitFileInfo &info : infos) {
        QCOMPARE(info.uncompressedSize64, quint64(expected.value(info.name).size()));
        // Only an empty entry may have no compressed bytes. A compressed size lost on the way from
        // the ZIP64 record would show up as zero here.
        QVERIFY(info.compressedSize64 > 0 || info.uncompressedSize64 == 0);
        // Below 4 GiB the 32-bit fields hold the size or the marker, never a cut value.
        QVERIFY(info.uncompressedSize == info.uncompressedSize64 ||
                info.uncompressedSize == 0xFFFFFFFFu);
    }
}

void TestZip64Interop::peerZip64BehindOtherData_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("zip -fz") << QStringLiteral("zip-fz");
    QTest::newRow("zip from a pipe") << QStringLiteral("zip-pipe");
    QTest::newRow("python force_zip64") << QStringLiteral("python-force");
}

// A program stub in front: the records' offsets do not count it.
void TestZip64Interop::peerZip64BehindOtherData() {
    QFETCH(QString, form);
    const QString archive = peerArchive(form);
    QVERIFY(!archive.isEmpty());
    Contents plain;
    // The archive as it stands is read first and serves as the reference. That keeps the test free
    // of the names each form uses, such as the "-" of the pipe.
    QVERIFY(readAll(archive, &plain));
    const QString stubbed = dir.filePath(form + QStringLiteral("-stub.zip"));
    // With 3001 bytes in front, a record that gives offset 0 means position 3001 in this file. The
    // reader has to find that shift itself and apply it to the directory and to each local header.
    QVERIFY(PlovitTest::writeFile(stubbed, PlovitTest::randomBytes(3001, 9) +
                                               PlovitTest::readFile(archive)));
    Contents read;
    QVERIFY(readAll(stubbed, &read));
    QCOMPARE(read, plain);
}

void TestZip64Interop::pythonSeventyThousandEntries() {
    // More than the 65535 that the end record's 16-bit count can hold, so the true number stands
    // only in the ZIP64 end record.
    const int entries = 70000;
    const QString archive = dir.filePath(QStringLiteral("python-many.zip"));
    QVERIFY(
        Peers::python(QString::fromLatin1(kPythonManyEntries), {archive, QString::number(entries)})
            .ok());
    Contents read;
    qint64 count = -1;
    QVERIFY(readAll(archive, &read, &count));
    QCOMPARE(count, qint64(entries));
    QCOMPARE(read.size(), entries);
    // Steps of 997 check 71 entries, the last of them e69790. The very last entry is not on that
    // grid and is checked on its own below.
    for (int i = 0; i < entries; i += 997)
        QCOMPARE(read.value(QStringLiteral("e%1").arg(i)), QByteArray::number(i));
    QCOMPARE(read.value(QStringLiteral("e%1").arg(entries - 1)), QByteArray::number(entries - 1));
    // A name lookup reaches entries past the 16-bit count too.
    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.setCurrentFile(QStringLiteral("e69999")));
    QCOMPARE(zip.getEntriesCount(), entries);
}

void TestZip64Interop::ordinaryArchivesCarryNoZip64() {
    const QString archive = dir.filePath(QStringLiteral("ordinary.zip"));
    QVERIFY(ZeCompress::compressDir(archive, source));
    const QByteArray bytes = PlovitTest::readFile(archive);
    // The search covers the whole file, entry data included, so the samples must not happen to
    // contain these four bytes.
    QVERIFY(!bytes.contains(QByteArray("PK\x06\x06", 4)));
    QVERIFY(!bytes.contains(QByteArray("PK\x06\x07", 4)));
    const QJsonArray listing = Peers::pythonList(archive);
    QCOMPARE(listing.size(), sampleFiles().size());
    for (const QJsonValue &entry : listing) {
        const QJsonObject object = entry.toObject();
        // 20 stands for version 2.0, enough for deflate. ZIP64 would raise it to 45.
        QCOMPARE(object.value(QStringLiteral("extract_version")).toInt(), 20);
        const QByteArray extra =
            QByteArray::fromHex(object.value(QStringLiteral("extra_hex")).toString().toLatin1());
        // The directory and the local header have separate extra fields, and a ZIP64 record could
        // stand in either. Python's listing gives the first; the second is taken from the
        // archive's bytes at the offset Python reports.
        QVERIFY(!hasExtraId(extra, 0x0001));
        const int offset = object.value(QStringLiteral("header_offset")).toInt();
        QVERIFY(!hasExtraId(zbLocalExtra(bytes, offset), 0x0001));
    }
}

void TestZip64Interop::seventyThousandEntriesWritten() {
    const int entries = 70000;
    const QString archive = dir.filePath(QStringLiteral("ours-many.zip"));
    {
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdCreate));
        for (int i = 0; i < entries; ++i) {
            PlovitFile file(&zip);
            // Method 0 stores the few digits as they are. The sizes and offsets stay far below 4
            // GiB, so it is the number of entries alone that calls for the ZIP64 end record.
            QVERIFY(file.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("e%1").arg(i)),
                              nullptr, 0, 0));
            const QByteArray data = QByteArray::number(i);
            QCOMPARE(file.write(data), qint64(data.size()));
            file.close();
            QCOMPARE(file.getZipError(), int(ZA_OK));
        }
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QByteArray bytes = PlovitTest::readFile(archive);
    QVERIFY(bytes.contains(QByteArray("PK\x06\x06", 4)));
    QString log;
    QVERIFY2(allPeersPass(archive, &log), qPrintable(log));
    Contents read;
    qint64 count = -1;
    QVERIFY(readAll(archive, &read, &count));
    QCOMPARE(count, qint64(entries));
    QCOMPARE(read.size(), entries);
    QCOMPARE(read.value(QStringLiteral("e69999")), QByteArray("69999"));
    // Counting from zero, e65535 is the 65536th entry, the first one beyond what a 16-bit count
    // can express.
    QCOMPARE(read.value(QStringLiteral("e65535")), QByteArray("65535"));
}

void TestZip64Interop::noticeOnASmallEntry_data() {
    QTest::addColumn<int>("method");
    QTest::newRow("stored") << 0;
    QTest::newRow("deflated") << 8;
}

// The notice on an entry that stays small: ZIP64 sizes in its local header
// (written before its size was known), none in its central header.
void TestZip64Interop::noticeOnASmallEntry() {
    QFETCH(int, method);
    const QString archive = dir.filePath(QStringLiteral("notice-%1.zip").arg(method));
    const QByteArray data = PlovitTest::textBytes(50000, 8);
    {
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdCreate));
        PlovitNewInfo info(QStringLiteral("small.txt"));
        // The notice has to be set before the open, since the local header is laid out without
        // knowing how much data will follow.
        info.largeFile = true;
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, info, nullptr, 0, method));
        QCOMPARE(file.write(data), qint64(data.size()));
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_OK));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QByteArray bytes = PlovitTest::readFile(archive);
    // This is the only entry, so its local header is at offset 0.
    QVERIFY(hasExtraId(zbLocalExtra(bytes, 0), 0x0001));
    QVERIFY(!bytes.contains(QByteArray("PK\x06\x06", 4)));
    QString log;
    QVERIFY2(allPeersPass(archive, &log), qPrintable(log));
    QVERIFY2(Peers::javaTest(archive, &log), qPrintable(log));
    Contents read;
    QList<PlovitFileInfo> infos;
    QVERIFY(readAll(archive, &read, nullptr, &infos));
    QCOMPARE(read.value(QStringLiteral("small.txt")), data);
    // The version stays at 45 although the central header has no ZIP64 record, because the local
    // header does use one.
    QCOMPARE(infos.first().versionNeeded, quint16(45));
    QCOMPARE(infos.first().uncompressedSize, quint32(data.size()));
    QVERIFY(!hasExtraId(infos.first().extra, 0x0001));
}

// A raw copy told a size past 4 GiB: refused without the notice (taken back
// whole), written with ZIP64 sizes with it.
void TestZip64Interop::rawWriteTakesA64BitSize() {
    const QByteArray plain(1 << 20, 'a');
    QByteArray deflated(plain.size(), Qt::Uninitialized);
    z_stream stream = {};
    // The negative window bits ask zlib for a bare deflate stream with no header or checksum
    // around it, the form a ZIP entry of method 8 holds. A buffer as large as the input is enough
    // since a run of one letter shrinks greatly, and Z_STREAM_END confirms that one call finished
    // it.
    QCOMPARE(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(deflated.data());
    stream.avail_out = uInt(deflated.size());
    QCOMPARE(deflate(&stream, Z_FINISH), Z_STREAM_END);
    deflated.resize(int(stream.total_out));
    deflateEnd(&stream);

    const QString archive = dir.filePath(QStringLiteral("raw64.zip"));
    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdCreate));
    // 5368709127 bytes. Cut to 32 bits this would be 1073741831, a believable size, so the checks
    // below can tell a cut value from the marker 0xFFFFFFFF.
    const quint64 claimed = (quint64(5) << 30) + 7;
    // Both rounds use the same name in the same archive, the refused one first. The count of 1
    // further down shows that the refused entry left nothing behind and that the archive could
    // still take the next.
    for (bool notice : {false, true}) {
        PlovitNewInfo info(QStringLiteral("claimed.bin"));
        info.uncompressedSize64 = claimed;
        info.largeFile = notice;
        PlovitFile file(&zip);
        // The size and the CRC 0x1234 are made up and don't fit the data. That is why the test
        // reads only the directory and never unpacks the entry.
        QVERIFY(file.open(QIODevice::WriteOnly, info, nullptr, 0x1234u, 8, 9, true));
        QCOMPARE(file.write(deflated), qint64(deflated.size()));
        file.close();
        QCOMPARE(file.getZipError(), notice ? int(ZA_OK) : int(ZA_PARAM_ERROR));
    }
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    Plovit back(archive);
    QVERIFY(back.open(Plovit::mdUnzip));
    QCOMPARE(back.getEntriesCount64(), qint64(1));
    QVERIFY(back.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(back.getCurrentFileInfo(&info));
    QCOMPARE(info.uncompressedSize64, claimed);
    QCOMPARE(info.uncompressedSize, 0xFFFFFFFFu);
    QCOMPARE(info.compressedSize64, quint64(deflated.size()));
    // The compressed size fits into 32 bits and keeps its true value there. Only the field that
    // overflows holds the marker.
    QCOMPARE(info.compressedSize, quint32(deflated.size()));
    QCOMPARE(info.crc, 0x1234u);
    QVERIFY(hasExtraId(info.extra, 0x0001));
}

void TestZip64Interop::streamPastFourGiBWithTheNotice() {
    const QString reason = largeCaseSkipReason(dir.path());
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString archive = dir.filePath(QStringLiteral("stream-large.zip"));
    int writeError = -1;
    int closeError = -1;
    QVERIFY(streamZeros(archive, kLargeSize, true, &writeError, &closeError));
    QCOMPARE(writeError, int(ZA_OK));
    QCOMPARE(closeError, int(ZA_OK));
    QString log;
    QVERIFY2(allPeersPassZeros(archive, kLargeSize, &log), qPrintable(log));
    PlovitFileInfo info;
    QVERIFY(readsBackAsZeros(archive, kLargeSize, &info));
    QCOMPARE(info.uncompressedSize64, quint64(kLargeSize));
    QCOMPARE(info.uncompressedSize, 0xFFFFFFFFu);
    // The limit is about 46 MB, while zeros at a thousand to one give under 5 MB. The check fails
    // if the compressed size was mixed up with the full one.
    QVERIFY(info.compressedSize64 < quint64(kLargeSize / 100));
}

// Without the notice the local header has no room for the sizes: the entry
// is refused at the write that passes 4 GiB and taken back whole.
void TestZip64Interop::streamPastFourGiBWithoutTheNoticeIsRefused() {
    const QString reason = largeCaseSkipReason(dir.path());
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString archive = dir.filePath(QStringLiteral("stream-refused.zip"));
    int writeError = -1;
    int closeError = -1;
    // True is expected even though the entry is refused: the archive itself still has to close
    // well, and the two codes below carry the refusal.
    QVERIFY(streamZeros(archive, (qint64(4) << 30) + 1, false, &writeError, &closeError));
    QCOMPARE(writeError, int(ZA_PARAM_ERROR));
    QCOMPARE(closeError, int(ZA_PARAM_ERROR));
    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount64(), qint64(0));
    QString log;
    // Info-ZIP may answer an archive without entries with a warning and a failing exit code. A log
    // that says it is empty is therefore accepted too.
    QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log) || log.contains("empty"),
             qPrintable(log));
}

void TestZip64Interop::facadeCompressesASparseLargeFile() {
    const QString reason = largeCaseSkipReason(dir.path());
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString large = dir.filePath(QStringLiteral("sparse.bin"));
    {
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file gets its length without any data being written, and what was never written
        // reads as zeros. The same zero checks as for the streamed entry can then be used.
        QVERIFY(file.resize(kLargeSize));
    }
    const QString archive = dir.filePath(QStringLiteral("facade-large.zip"));
    QVERIFY(ZeCompress::compressFile(archive, large));
    QFile::remove(large);
    QString log;
    QVERIFY2(allPeersPassZeros(archive, kLargeSize, &log), qPrintable(log));
    PlovitFileInfo info;
    QVERIFY(readsBackAsZeros(archive, kLargeSize, &info));
    QCOMPARE(info.name, QStringLiteral("sparse.bin"));
    QCOMPARE(info.uncompressedSize64, quint64(kLargeSize));
    QCOMPARE(info.versionNeeded, quint16(45));
    // Nobody passes the notice here, the facade is given just the path. The ZIP64 record in the
    // directory shows that it chose the large form itself.
    QVERIFY(hasExtraId(info.extra, 0x0001));
}

// A ZIP64 end record that claims far more entries than the directory holds:
// nothing is sized by the claim, and lookups still find what is there.
void TestZip64Interop::hostileCountThroughTheClasses() {
    ZipBuilder builder;
    for (int i = 0; i < 3; ++i)
        builder.addEntry("n" + QByteArray::number(i), QByteArray::number(i));
    const QByteArray plain = builder.build();
    // The end record closes the plain archive, so its position is also where the directory ends.
    // The ZIP64 end record is put at exactly this place, and the locator is given the same
    // position.
    const int endAt = plain.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const quint64 size = quint64(endAt);
    const quint64 claimed = quint64(1) << 40;
    const QByteArray record = zbZip64EndRecord(claimed, size, 0);
    const QByteArray locator = zbZip64Locator(size);
    QByteArray end = plain.mid(endAt);
    // Bytes 8 to 11 of the end record are its two 16-bit entry counts. Setting both to 0xFFFF
    // tells a reader to take the count from the ZIP64 end record, and so to meet the claim.
    end.replace(8, 4, QByteArray(4, '\xFF'));
    QByteArray archive = plain.left(endAt) + record + locator + end;
    // The buffer works on the byte array itself, which must therefore live as long as the device
    // and the archive on it.
    QBuffer device(&archive);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip));
    // The claim is 2 to the power of 40, the 1099511627776 of the warning. Both counts must give
    // the 3 entries found instead, with the difference reported as a warning and not as a failure.
    QCOMPARE(zip.getEntriesCount64(), qint64(3));
    QCOMPARE(zip.getEntriesCount(), 3);
    QCOMPARE(zip.warnings(),
             QStringList{QStringLiteral("the central directory holds 3 entries "
                                        "where the end record counts 1099511627776")});
    QVERIFY(zip.setCurrentFile(QStringLiteral("n2")));
    QVERIFY(!zip.setCurrentFile(QStringLiteral("absent")));
}

// Local headers and a directory past 4 GiB in a real file, written through
// the classes on a QFile: every peer passes it, before and after adding.
void TestZip64Interop::archiveFilePastFourGiB() {
    const QString reason = bigArchiveSkipReason(dir.path());
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString archive = dir.filePath(QStringLiteral("past-4GiB.zip"));
    // A failed check returns from the test at once, and the destructor deletes the 4.4 GB file on
    // that path as well. It is declared ahead of the Plovit objects so that it is destroyed after
    // them, when they no longer use the file.
    struct Remove {
        QString path;
        ~Remove() { QFile::remove(path); }
    } remove{archive};
    const QByteArray small = PlovitTest::textBytes(20000, 31);
    const QByteArray added = PlovitTest::randomBytes(5000, 32);
    {
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdCreate));
        // The two large entries hold different bytes, so data read from the wrong one would not
        // match. Each size is past 2 GiB but below 4 GiB: it fits an unsigned 32-bit field but not
        // a signed one.
        QVERIFY(addRepeated(&zip, QStringLiteral("first.bin"), '\0', kHalfSize));
        QVERIFY(addRepeated(&zip, QStringLiteral("second.bin"), 'Z', kHalfSize));
        QVERIFY(addSmall(&zip, QStringLiteral("small.txt"), small));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    QVERIFY(QFileInfo(archive).size() > (qint64(1) << 32));
    QVERIFY(endsWithZip64Records(archive));

    // Round 0 checks the archive as it was created. Round 1 adds one entry to that same file and
    // checks again, so the second round depends on the first.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            Plovit zip(archive);
            QVERIFY(zip.open(Plovit::mdAdd));
            QVERIFY(addSmall(&zip, QStringLiteral("added.bin"), added));
            zip.close();
            QCOMPARE(zip.getZipError(), int(ZA_OK));
            // Adding writes a new directory behind the new entry, and its position is again one
            // that 32 bits can't express.
            QVERIFY(endsWithZip64Records(archive));
        }
        QStringList names{QStringLiteral("small.txt")};
        QList<QByteArray> expected{small};
        if (round == 1) {
            names.append(QStringLiteral("added.bin"));
            expected.append(added);
        }
        // Python reads the whole archive here, once; bsdtar and 7zz test
        // every entry each time. Info-ZIP's slow CRC makes it test the large
        // entries only before adding, which leaves their bytes alone.
        QString log;
        const Peers::Result unzip =
            Peers::run(QStringLiteral("unzip"), QStringList{QStringLiteral("-tq"), archive} +
                                                    (round == 1 ? names : QStringList()));
        QVERIFY2(unzip.ok(), (unzip.out + unzip.err).constData());
        QVERIFY2(Peers::bsdtarTest(archive, &log), qPrintable(log));
        QVERIFY2(Peers::sevenZipTest(archive, QByteArray(), &log), qPrintable(log));
        // The entries come back in the order of the names asked for, so names and expected must be
        // extended together.
        QCOMPARE(pythonEntries(archive, names, &log), expected);

        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QCOMPARE(zip.getEntriesCount64(), qint64(3 + round));
        PlovitFileInfo info;
        QCOMPARE(readSmall(&zip, QStringLiteral("small.txt"), &info), small);
        // The entry is just 20000 bytes long. Its ZIP64 record is needed for the offset alone: the
        // local header lies behind 4400000000 bytes of stored data, more than the 4294967296 where
        // 32 bits end.
        QVERIFY(hasExtraId(info.extra, 0x0001));
        QCOMPARE(info.versionNeeded, quint16(45));
        if (round == 1) {
            QCOMPARE(readSmall(&zip, QStringLiteral("added.bin"), &info), added);
            QVERIFY(hasExtraId(info.extra, 0x0001));
        } else {
            QVERIFY(holdsRepeated(&zip, QStringLiteral("first.bin"), '\0', kHalfSize));
            QVERIFY(holdsRepeated(&zip, QStringLiteral("second.bin"), 'Z', kHalfSize));
        }
        // Closed here because the next round opens the same file for adding.
        zip.close();
    }
}

QTEST_GUILESS_MAIN(TestZip64Interop)
#include "tst_zip64_interop.moc"
