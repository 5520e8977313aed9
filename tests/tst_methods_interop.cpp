// Every compression method against the peers: archives that 7-Zip, Python's
// zipfile and the zstd tool wrote (tests/data/methods-*.zip) read through
// PlovitFile byte for byte and copied raw; what we write in each method
// tested and extracted by 7-Zip, zipfile and bsdtar; damaged entries, an LZMA
// dictionary and a zstd window past the limits, and PPMd, refused in words.
// Layer: entry

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// The password the encrypted fixtures were made with, and the one writeOurs encrypts under. A
// change here leaves those fixtures unreadable until they are made again.
const QByteArray kPassword = "methods pass";
// The expected CRCs are literals, not computed from the generators, so that
// fixtureContentsMatchTheirCrcs can hold the generators against them and peerArchivesRead can hold
// the headers against them.
const quint32 kTextCrc = 0x15742cf5u;
const quint32 kRandomCrc = 0x57ca6971u;
// Signatures as le() returns them. The first byte in the file is the lowest, so "PK\3\4" (50 4B 03
// 04) reads as 0x04034b50.
const quint32 kLocalSignature = 0x04034b50u;
const quint32 kCentralSignature = 0x02014b50u;
const quint32 kEndSignature = 0x06054b50u;

// The fixtures' two files, as tests/data/methods-README.md makes them.
QByteArray fixtureText() {
    QByteArray text;
    for (int i = 0; i < 60; ++i)
        text += QStringLiteral("%1 plovit reads every method it is given, line %2\n")
                    .arg(i, 3, 10, QLatin1Char('0'))
                    .arg(i)
                    .toLatin1();
    return text;
}

QByteArray fixtureRandom() {
    QByteArray bytes;
    // An xorshift generator: a state that starts nonzero stays nonzero, so the sequence does not
    // get stuck. The seed and the three shifts fix the contents of random.bin, and changing any of
    // them breaks kRandomCrc.
    quint32 state = 0x9E3779B9u;
    for (int i = 0; i < 2048; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The top four bits pick one of 16 letters, 'a' to 'p'. The first round turns 0x9E3779B9
        // into 0x510C4619, whose top digit 5 gives 0x66, 'f'. With four bits of information per
        // byte a compressor still has something to gain.
        bytes += char(0x61 + (state >> 28));
    }
    return bytes;
}

// The fixture entry "x" is a copy of text.txt.
QByteArray fixtureContents(const QString &name) {
    // Any name but random.bin yields the text. fixtureCrc splits the names the same way, and the
    // two must stay in step.
    return name == QLatin1String("random.bin") ? fixtureRandom() : fixtureText();
}

quint32 fixtureCrc(const QString &name) {
    return name == QLatin1String("random.bin") ? kRandomCrc : kTextCrc;
}

QString fixturePath(const QString &name) {
    return PlovitTest::sourceDir() + QStringLiteral("/tests/data/") + name;
}

// Reads size bytes, at most four, as a little-endian number, starting from the highest byte. The
// caller has to keep at + size within the bytes.
quint32 le(const QByteArray &bytes, int at, int size) {
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | quint8(bytes[at + i]);
    // The quint8 cast in the loop keeps a byte such as 0xA8 from being sign-extended where char is
    // signed, which would set all the higher bits of the value.
    return value;
}

// The inverse of le(): overwrites in place, lowest byte first, so 20 in two bytes becomes 14 00.
// The array keeps its length, so offsets taken before the call still hold after it.
void putLe(QByteArray *bytes, int at, quint32 value, int size) {
    for (int i = 0; i < size; ++i)
        (*bytes)[at + i] = char(value >> (8 * i));
}

// A central header read by hand from an archive's bytes.
struct CentralRecord {
    // Stays -1 in a default record, which is how recordNamed's answer for an unknown name can be
    // told apart. A test that patches a header adds field offsets to it.
    int at = -1; // where the header starts
    quint16 versionNeeded = 0;
    // The tests look at two bits: bit 0 marks an encrypted entry, bit 1 an LZMA stream that ends
    // with its end marker.
    quint16 flags = 0;
    // The number as the header holds it, so 99 for an AES entry. The real method then sits in the
    // extra field, where aesFieldMethod finds it.
    quint16 method = 0;
    quint32 compressedSize = 0;
    // Offset of the local header, counted from the start of the archive. The entry's data begins
    // further on, see dataStart.
    quint32 localOffset = 0;
    QByteArray name;
    QByteArray extra;
};

// Parses the directory without using the library, so that what the library wrote is judged by
// other code than its own. Follows the classic 32-bit fields and does not look at ZIP64 records.
QList<CentralRecord> centralRecords(const QByteArray &archive) {
    QList<CentralRecord> records;
    // The end record lies at the tail, hence the search from the back. A file without one gives an
    // empty list, and the test on end < 0 has to come first because le() cannot read at -1.
    const int end = archive.lastIndexOf(QByteArray("PK\5\6", 4));
    if (end < 0 || le(archive, end, 4) != kEndSignature)
        return records;
    // In the end record, offset 10 holds the total number of entries and offset 16 the offset of
    // the first central header.
    const int count = int(le(archive, end + 10, 2));
    int at = int(le(archive, end + 16, 4));
    // The walk also stops at the first header without the right signature, giving fewer records
    // than declared. This is why the tests compare the number of records before they loop over
    // them.
    for (int i = 0; i < count && le(archive, at, 4) == kCentralSignature; ++i) {
        CentralRecord record;
        record.at = at;
        record.versionNeeded = quint16(le(archive, at + 6, 2));
        record.flags = quint16(le(archive, at + 8, 2));
        record.method = quint16(le(archive, at + 10, 2));
        record.compressedSize = le(archive, at + 20, 4);
        record.localOffset = le(archive, at + 42, 4);
        const int nameSize = int(le(archive, at + 28, 2));
        const int extraSize = int(le(archive, at + 30, 2));
        const int commentSize = int(le(archive, at + 32, 2));
        record.name = archive.mid(at + 46, nameSize);
        record.extra = archive.mid(at + 46 + nameSize, extraSize);
        records << record;
        // A central header is 46 fixed bytes followed by name, extra field and comment. All three
        // lengths count, or the next signature check reads in the wrong place.
        at += 46 + nameSize + extraSize + commentSize;
    }
    return records;
}

// Where an entry's stored bytes start, behind its local header.
int dataStart(const QByteArray &archive, const CentralRecord &record) {
    const int local = int(record.localOffset);
    // The lengths come from the local header, at offsets 26 and 28 behind which its 30 fixed bytes
    // end, because a local extra field may differ in size from the central one. With the name "x"
    // and no extra field the data starts at local + 31.
    return local + 30 + int(le(archive, local + 26, 2)) + int(le(archive, local + 28, 2));
}

// Returns the first record of that name. An unknown name gives a default record, with at = -1 and
// a method of 0.
CentralRecord recordNamed(const QByteArray &archive, const QByteArray &name) {
    for (const CentralRecord &record : centralRecords(archive)) {
        if (record.name == name)
            return record;
    }
    return CentralRecord();
}

// The method the AES field (0x9901) names, or -1 without one.
int aesFieldMethod(const QByteArray &extra) {
    // An extra field is a chain of blocks: two bytes of id, two bytes of size, then the data. Each
    // step moves on by at least four bytes, so the loop ends even on blocks of size zero.
    for (int at = 0; at + 4 <= extra.size();) {
        const quint32 id = le(extra, at, 2);
        const int size = int(le(extra, at + 2, 2));
        // The seven data bytes are version (2), vendor (2), strength (1) and method (2). Behind
        // the four bytes of id and size the method therefore sits at offset 4 + 5 = 9, and the
        // block ends at 11.
        if (id == 0x9901 && size == 7 && at + 11 <= extra.size())
            return int(le(extra, at + 9, 2));
        at += 4 + size;
    }
    return -1;
}

// What reading one entry gave: the first failure and the stream's words for it.
struct EntryRead {
    // Stays false when the archive did not open or the entry was not found. Since failure is ZA_OK
    // in that case too, intact() has to ask for both.
    bool opened = false;
    QByteArray data;
    int failure = ZA_OK;
    QString errorString;
    bool intact() const { return opened && failure == ZA_OK; }
};

// A failure can surface at three points, on open, while reading and on close, so the error is
// asked for after each one and the first is kept. The callers compare its number and its words.
EntryRead readCurrent(Plovit *zip, const QByteArray &password = QByteArray()) {
    EntryRead read;
    PlovitFile file(zip);
    // An empty password is passed on as a null pointer, meaning none given, not as a password of
    // length zero.
    read.opened =
        file.open(QIODevice::ReadOnly, password.isEmpty() ? nullptr : password.constData());
    if (!read.opened) {
        read.failure = file.getZipError();
        read.errorString = file.errorString();
        return read;
    }
    // Takes in whatever came out before a failure, so data may be partly filled when failure is
    // set. readAll has no way of its own to report an error, hence the question to getZipError
    // behind it.
    read.data = file.readAll();
    if (file.getZipError() != ZA_OK) {
        read.failure = file.getZipError();
        read.errorString = file.errorString();
    }
    file.close();
    // The CRC check comes with the close, so data that decoded without complaint can still fail
    // here. An earlier read error is left in place and not overwritten by what the close says.
    if (read.failure == ZA_OK && file.getZipError() != ZA_OK) {
        read.failure = file.getZipError();
        read.errorString = file.errorString();
    }
    return read;
}

// Opens the archive afresh for a single entry. Zero for a limit leaves the library's default in
// force: under it the tests expect 1 GiB for an LZMA dictionary and 128 MiB for a zstd window.
EntryRead readNamed(const QString &archive, const QString &name,
                    const QByteArray &password = QByteArray(), qint64 memoryLimit = 0,
                    int windowLogMax = 0, bool limitsAfterOpen = false) {
    Plovit zip(archive);
    // Exactly one of the two blocks sets the limits, before the archive opens or after it, so that
    // a test can show that both orders work.
    if (!limitsAfterOpen) {
        zip.setMemoryLimit(memoryLimit);
        zip.setZstdWindowLogMax(windowLogMax);
    }
    // A failure here is returned as a default EntryRead: not intact, yet without an error number.
    // A test that expects a given error therefore fails instead of passing by accident.
    if (!zip.open(Plovit::mdUnzip) || !zip.setCurrentFile(name))
        return EntryRead();
    if (limitsAfterOpen) {
        zip.setMemoryLimit(memoryLimit);
        zip.setZstdWindowLogMax(windowLogMax);
    }
    return readCurrent(&zip, password);
}

// The frame the library puts around its sentences. The tests compare whole strings, so a change of
// wording in the library has to be repeated here and in the expected sentences.
QString apiError(int status, const QString &sentence) {
    return QStringLiteral("ZIP/UNZIP API error %1: %2").arg(status).arg(sentence);
}

// Whether the build was meant to decode (or encode) the method: a library it
// found but did not register is a failure, one it lacks a skip.
bool libraryFound(int method) {
    // xz shares the LZMA library, and 20 is zstd under another number. Any other method, Deflate64
    // (9) among them, counts as found, which is why REQUIRE_DECODER has to exempt 9 by name.
    switch (method) {
    case 12:
        return PlovitTest::kHaveBzip2;
    case 14:
    case 95:
        return PlovitTest::kHaveLzma;
    case 20:
    case 93:
        return PlovitTest::kHaveZstd;
    default:
        return true;
    }
}

QString methodLabel(int method) {
    return QStringLiteral("%1 (method %2)").arg(PlovitMessages::methodName(method)).arg(method);
}

} // namespace

// A macro and not a function, because QFAIL and QSKIP return from the function they stand in:
// inside a helper they would leave the helper and the test would run on. The do/while makes it one
// statement. Method 9 is skipped when missing, since libraryFound reports it as found regardless.
#define REQUIRE_DECODER(method)                                                                    \
    do {                                                                                           \
        if (!PlovitMessages::isMethodSupported(method)) {                                          \
            if (libraryFound(method) && (method) != 9)                                             \
                QFAIL(qPrintable(methodLabel(method) + " was found but is not decoded"));          \
            QSKIP(qPrintable(methodLabel(method) + " is not decoded by this build"));              \
        }                                                                                          \
    } while (0)

// The counterpart for writing. Stored and deflate count as found, so a build that cannot write
// them fails here and does not skip.
#define REQUIRE_ENCODER(method)                                                                    \
    do {                                                                                           \
        if (!PlovitMessages::isMethodWritable(method)) {                                           \
            if (libraryFound(method))                                                              \
                QFAIL(qPrintable(methodLabel(method) + " was found but is not encoded"));          \
            QSKIP(qPrintable(methodLabel(method) + " is not encoded by this build"));              \
        }                                                                                          \
    } while (0)

// Qt Test runs the private slots in the order they are declared and calls a slot's _data function
// first to fill its rows. The tests are independent of each other: each lays its own files and
// shares only the temporary directory.
class TestMethodsInterop : public QObject {
    Q_OBJECT

private:
    // Shared by all the tests and removed with the object. File names carry the method or the
    // row's tag where a test has several rows, so that one row does not overwrite the archive of
    // another.
    QTemporaryDir dir;
    void addPeerFixtureRows();
    // Returns the path of the finished archive, or an empty string if any step failed.
    QString writeOurs(const QString &name, int method, bool aes,
                      const QList<QPair<QString, QByteArray>> &entries);

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase();
    void fixtureContentsMatchTheirCrcs();
    void methodListsAreTheBuilds();
    void peerArchivesRead_data();
    void peerArchivesRead();
    void peerArchivesCopyRaw_data();
    void peerArchivesCopyRaw();
    void ppmdIsRefusedInWords();
    void oursReadByPeers_data();
    void oursReadByPeers();
    void damagedEntriesFail_data();
    void damagedEntriesFail();
    void lzmaDictionaryOf4GiBIsRefused();
    void memoryLimitRefusesDictionary_data();
    void memoryLimitRefusesDictionary();
    void zstdWindowPastTheLimit();
    void zstdUnderItsEarlyNumber();
    void levelZeroStores_data();
    void levelZeroStores();
};

// The method column is what the caller asks for, the written column what the headers must show
// afterwards.
void TestMethodsInterop::levelZeroStores_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("written"); // the method the headers then hold
    QTest::newRow("bzip2") << 12 << 0;
    QTest::newRow("LZMA") << 14 << 0;
    QTest::newRow("zstd") << 93 << 0;
    QTest::newRow("xz") << 95 << 0;
    QTest::newRow("stored") << 0 << 0;
    // Deflate's level 0 is its own: stored blocks inside a deflate stream.
    QTest::newRow("deflate") << 8 << 8;
}

// Level 0 stores whatever the method, as the facade and the tool's -0 do.
void TestMethodsInterop::levelZeroStores() {
    QFETCH(int, method);
    QFETCH(int, written);
    // Even though most rows end up stored, the requested method must be one the build can write.
    REQUIRE_ENCODER(method);
    const QString archive = dir.filePath(QStringLiteral("level0-%1.zip").arg(method));
    const QByteArray contents = fixtureText();
    {
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdCreate));
        PlovitFile file(&zip);
        // The arguments behind the entry's name are the password, the CRC, the method and the
        // level. The level, 0, is what this test is about; the CRC counts for raw writing and is
        // left at 0 here.
        QVERIFY2(file.open(QIODevice::WriteOnly, PlovitNewInfo("x"), nullptr, 0, method, 0),
                 qPrintable(file.errorString()));
        QCOMPARE(file.write(contents), qint64(contents.size()));
        // Closing is what finishes an entry, and closing the archive is what finishes its
        // directory, so each close is followed by its own look at the error. The archive must be
        // closed before its bytes are read below.
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_OK));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QByteArray bytes = PlovitTest::readFile(archive);
    const CentralRecord record = recordNamed(bytes, "x");
    QCOMPARE(int(record.method), written);
    // Stored means verbatim: the compressed size is the 3050 bytes of the text, and the bytes
    // behind the local header are the text itself. The deflate row has stream bytes around its
    // blocks and is left to 7-Zip.
    if (written == 0) {
        QCOMPARE(record.compressedSize, quint32(contents.size()));
        QCOMPARE(bytes.mid(dataStart(bytes, record), contents.size()), contents);
    }
    const Peers::Result tested = Peers::run(QStringLiteral("7zz"), {"t", archive});
    QVERIFY2(tested.ok(), tested.out.constData());
}

void TestMethodsInterop::initTestCase() {
    QVERIFY(dir.isValid());
}

void TestMethodsInterop::fixtureContentsMatchTheirCrcs() {
    // The generator repeats the README's Python: its output has the CRCs and
    // sizes the fixtures' headers declare.
    QCOMPARE(fixtureText().size(), 3050);
    QCOMPARE(fixtureRandom().size(), 2048);
    // The other tests take their expected contents from these generators. Declared ahead of them,
    // this test points at the generators first when those have drifted from the fixtures.
    QCOMPARE(zbCrc32(fixtureText()), kTextCrc);
    QCOMPARE(zbCrc32(fixtureRandom()), kRandomCrc);
}

void TestMethodsInterop::methodListsAreTheBuilds() {
    // The comparison below is of ordered lists, so the methods go in by ascending number. That is
    // why the LZMA library is asked for twice, once for 14 and once for 95, with zstd's 93 between
    // them.
    QList<int> writable{0, 8};
    if (PlovitTest::kHaveBzip2)
        writable << 12;
    if (PlovitTest::kHaveLzma)
        writable << 14;
    if (PlovitTest::kHaveZstd)
        writable << 93;
    if (PlovitTest::kHaveLzma)
        writable << 95;
    QCOMPARE(Plovit::writableMethods(), writable);
    QList<int> readable = Plovit::readableMethods();
    // Whatever can be written has to be readable too; the reverse does not hold, as Deflate64 has
    // a reading test but no place in the writable list.
    for (int method : writable)
        QVERIFY2(readable.contains(method), qPrintable(methodLabel(method)));
    // 20 is left out of the list although a build with zstd decodes it, see
    // zstdUnderItsEarlyNumber. PPMd (98) is refused altogether.
    QVERIFY(!readable.contains(20));
    QVERIFY(!readable.contains(98));
}

// One table for the reading and the raw copying test. The method is the one the data is compressed
// with, also for AES rows, and an empty password marks a plain archive. An AES fixture must have
// "aes" in its file name, since peerArchivesRead tells the cipher by it.
void TestMethodsInterop::addPeerFixtureRows() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("method");
    QTest::newRow("7zz Deflate64") << "methods-7zz-deflate64.zip" << QByteArray() << 9;
    QTest::newRow("7zz bzip2") << "methods-7zz-bzip2.zip" << QByteArray() << 12;
    QTest::newRow("7zz LZMA") << "methods-7zz-lzma.zip" << QByteArray() << 14;
    QTest::newRow("7zz xz") << "methods-7zz-xz.zip" << QByteArray() << 95;
    QTest::newRow("zstd tool") << "methods-zstd-cli.zip" << QByteArray() << 93;
    QTest::newRow("zipfile bzip2") << "methods-python-bzip2.zip" << QByteArray() << 12;
    QTest::newRow("zipfile LZMA") << "methods-python-lzma.zip" << QByteArray() << 14;
    QTest::newRow("7zz AES-256 bzip2") << "methods-7zz-aes256-bzip2.zip" << kPassword << 12;
    QTest::newRow("7zz AES-256 LZMA") << "methods-7zz-aes256-lzma.zip" << kPassword << 14;
    QTest::newRow("7zz traditional bzip2") << "methods-7zz-zipcrypto-bzip2.zip" << kPassword << 12;
}

void TestMethodsInterop::peerArchivesRead_data() {
    addPeerFixtureRows();
}

void TestMethodsInterop::peerArchivesRead() {
    QFETCH(QString, fixture);
    QFETCH(QByteArray, password);
    QFETCH(int, method);
    REQUIRE_DECODER(method);
    Plovit zip(fixturePath(fixture));
    QVERIFY(zip.open(Plovit::mdUnzip));
    QStringList names;
    // goToNextFile answers false at the end of the directory, which alone would not rule out a
    // failure. The check of getZipError behind the loop tells the two apart.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        names << info.name;
        // dataMethod() looks through the AES wrapper to the method of the data, where info.method
        // would be 99.
        QCOMPARE(int(info.dataMethod()), method);
        QCOMPARE(info.isAes(), password.isEmpty() ? false : fixture.contains("aes"));
        QCOMPARE(info.uncompressedSize, quint64(fixtureContents(info.name).size()));
        // AE-2 leaves the CRC out; the code stands for it.
        if (info.aesVersion() != 2)
            QCOMPARE(info.crc, fixtureCrc(info.name));
        // Bit 1 of the flags says that the LZMA stream closes with an end marker.
        if (method == 14)
            QVERIFY2(info.flags & 2, "LZMA written with its end marker");
        const EntryRead read = readCurrent(&zip, password);
        QVERIFY2(read.intact(), qPrintable(info.name + ": " + read.errorString));
        QCOMPARE(read.data, fixtureContents(info.name));
    }
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    // Sorted because the order of the entries inside a peer's archive is not what is tested.
    // Comparing the whole list also catches an entry left out, which the loop by itself would not
    // notice.
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("random.bin"), QStringLiteral("text.txt")}));
}

void TestMethodsInterop::peerArchivesCopyRaw_data() {
    addPeerFixtureRows();
}

void TestMethodsInterop::peerArchivesCopyRaw() {
    // Each entry's compressed bytes (decrypted with the password) copied raw
    // into a plain archive of ours, which 7-Zip then tests.
    QFETCH(QString, fixture);
    QFETCH(QByteArray, password);
    QFETCH(int, method);
    REQUIRE_DECODER(method);
    const QString copy = dir.filePath(QStringLiteral("copy-%1.zip").arg(QTest::currentDataTag()));
    Plovit in(fixturePath(fixture));
    QVERIFY(in.open(Plovit::mdUnzip));
    Plovit out(copy);
    QVERIFY(out.open(Plovit::mdCreate));
    for (bool more = in.goToFirstFile(); more; more = in.goToNextFile()) {
        PlovitFileInfo info;
        QVERIFY(in.getCurrentFileInfo(&info));
        PlovitFile rawIn(&in);
        int rawMethod = -1;
        int level = -1;
        // Raw with a password means decrypted but still compressed: the cipher comes off and the
        // compressed stream stays as it was.
        QVERIFY(rawIn.open(QIODevice::ReadOnly, &rawMethod, &level, true,
                           password.isEmpty() ? nullptr : password.constData()));
        // An AES entry tells its method as 99 even when its bytes come decrypted.
        QCOMPARE(rawMethod, int(info.method));
        const QByteArray stored = rawIn.readAll();
        rawIn.close();
        QCOMPARE(rawIn.getZipError(), int(ZA_OK));
        // Decrypted, the bytes lose the cipher's header: 12 bytes for the
        // traditional cipher; salt, verifier and code for AES-256.
        const int cipherBytes = !(info.flags & 1) ? 0 : info.isAes() ? 16 + 2 + 10 : 12;
        // The traditional cipher takes 12 bytes off the compressed size the header declares,
        // AES-256 takes 28, a plain entry nothing.
        QCOMPARE(qint64(stored.size()), qint64(info.compressedSize) - cipherBytes);

        PlovitNewInfo newInfo(info.name);
        // In raw mode the writer sees compressed bytes and cannot learn the original size or the
        // CRC from them, so both have to be handed over.
        newInfo.uncompressedSize = info.uncompressedSize;
        PlovitFile rawOut(&out);
        // Takes the row's method, not rawMethod, which is 99 for an AES entry while the copy is
        // written without encryption. The CRC comes from fixtureCrc because an AE-2 entry's header
        // does not carry it.
        QVERIFY(rawOut.open(QIODevice::WriteOnly, newInfo, nullptr, fixtureCrc(info.name), method,
                            level, true));
        QCOMPARE(rawOut.write(stored), qint64(stored.size()));
        rawOut.close();
        QCOMPARE(rawOut.getZipError(), int(ZA_OK));
    }
    in.close();
    out.close();
    QCOMPARE(out.getZipError(), int(ZA_OK));

    QString log;
    // Tested without a password: the copy has to be plain even where the source was encrypted.
    // 7-Zip decompresses and checks the CRCs, so a wrong CRC or method handed to the raw writer
    // shows here.
    QVERIFY2(Peers::sevenZipTest(copy, QByteArray(), &log), qPrintable(log));
    const QByteArray bytes = PlovitTest::readFile(copy);
    const QList<CentralRecord> records = centralRecords(bytes);
    QCOMPARE(records.size(), 2);
    for (const CentralRecord &record : records) {
        QCOMPARE(int(record.method), method);
        QCOMPARE(record.flags & 1, 0);
        // The end marker travels with the LZMA bytes, and so does its flag.
        QCOMPARE(record.flags & 2, method == 14 ? 2 : 0);
        // The copy also goes through our own decoder, to compare the contents themselves and not
        // just the CRC.
        const EntryRead read = readNamed(copy, QString::fromLatin1(record.name));
        QVERIFY2(read.intact(), qPrintable(read.errorString));
        QCOMPARE(read.data, fixtureContents(QString::fromLatin1(record.name)));
    }
}

void TestMethodsInterop::ppmdIsRefusedInWords() {
    const QString archive = fixturePath(QStringLiteral("methods-7zz-ppmd.zip"));
    QVERIFY(!PlovitMessages::isMethodSupported(98));
    // The refusal comes on open, before any data is asked for. The number and the sentence are
    // therefore taken from readCurrent's early return.
    const EntryRead refused = readNamed(archive, QStringLiteral("x"));
    QVERIFY(!refused.opened);
    QCOMPARE(refused.failure, int(ZA_BAD_ARCHIVE));
    QCOMPARE(refused.errorString,
             apiError(ZA_BAD_ARCHIVE, QStringLiteral("entry \"x\" uses compression method 98 "
                                                     "(PPMd), which is not supported")));

    // The refusal is the entry's alone: its neighbours read, and its
    // compressed bytes still come out raw.
    const EntryRead deflated = readNamed(archive, QStringLiteral("text.txt"));
    QVERIFY2(deflated.intact(), qPrintable(deflated.errorString));
    QCOMPARE(deflated.data, fixtureText());
    // The neighbour is bzip2, which a build may lack. The rest of the test does not need it, so
    // this part is left out and the test is not skipped.
    if (PlovitMessages::isMethodSupported(12)) {
        const EntryRead bzipped = readNamed(archive, QStringLiteral("random.bin"));
        QVERIFY2(bzipped.intact(), qPrintable(bzipped.errorString));
        QCOMPARE(bzipped.data, fixtureRandom());
    }
    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip) && zip.setCurrentFile(QStringLiteral("x")));
    PlovitFile raw(&zip);
    int method = -1;
    // Raw reading needs no decoder, so a method the library cannot decode is still reported, as
    // 98, and its bytes come through. The expected bytes are cut out of the file by hand.
    QVERIFY(raw.open(QIODevice::ReadOnly, &method, nullptr, true));
    QCOMPARE(method, 98);
    const QByteArray bytes = PlovitTest::readFile(archive);
    const CentralRecord record = recordNamed(bytes, "x");
    QCOMPARE(raw.readAll(), bytes.mid(dataStart(bytes, record), int(record.compressedSize)));
    raw.close();
    QCOMPARE(raw.getZipError(), int(ZA_OK));
}

// Entries are written in the order given, which the callers rely on when they compare by index.
// Nothing is asserted here: QCOMPARE would need a void function, so a failure goes back as an
// empty path and the caller checks it.
QString TestMethodsInterop::writeOurs(const QString &name, int method, bool aes,
                                      const QList<QPair<QString, QByteArray>> &entries) {
    const QString archive = dir.filePath(name);
    Plovit zip(archive);
    if (!zip.open(Plovit::mdCreate))
        return QString();
    for (const auto &entry : entries) {
        PlovitNewInfo info(entry.first);
        if (aes)
            info.encryption = PlovitNewInfo::Aes256;
        PlovitFile file(&zip);
        // Level -1 and not 0: at level 0 the contents would be stored for the other methods, as
        // levelZeroStores shows, and the peers would have nothing to decode.
        if (!file.open(QIODevice::WriteOnly, info, aes ? kPassword.constData() : nullptr, 0, method,
                       -1))
            return QString();
        // A short write counts as a failure, although the entry could still be closed without an
        // error.
        if (file.write(entry.second) != entry.second.size())
            return QString();
        file.close();
        // Errors in finishing the entry appear after the close, so it is asked for here and not
        // before.
        if (file.getZipError() != ZA_OK)
            return QString();
    }
    zip.close();
    return zip.getZipError() == ZA_OK ? archive : QString();
}

void TestMethodsInterop::oursReadByPeers_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("aes");
    QTest::addColumn<int>("versionNeeded");
    const struct {
        const char *name;
        int method;
        int version;
    } methods[] = {{"stored", 0, 20}, {"deflate", 8, 20}, {"bzip2", 12, 46},
                   {"LZMA", 14, 63},  {"zstd", 93, 63},   {"xz", 95, 63}};
    for (const auto &m : methods) {
        QTest::newRow(m.name) << m.method << false << m.version;
        // AES needs at least version 51, so the higher of the two numbers counts: stored goes from
        // 20 to 51 and bzip2 from 46 to 51, while LZMA, zstd and xz keep their 63.
        QTest::newRow(qPrintable(QStringLiteral("AES-256 %1").arg(QLatin1String(m.name))))
            << m.method << true << qMax(m.version, 51);
    }
}

void TestMethodsInterop::oursReadByPeers() {
    QFETCH(int, method);
    QFETCH(bool, aes);
    QFETCH(int, versionNeeded);
    REQUIRE_ENCODER(method);
    // The sizes cover the edges: 180000 bytes that begin compressible and end random, no bytes at
    // all, a single byte, and a short text. The empty entry has to stay second, as the xz case
    // below takes it out by index.
    const QList<QPair<QString, QByteArray>> entries{
        {QStringLiteral("mixed.bin"),
         PlovitTest::textBytes(150000, 21) + PlovitTest::randomBytes(30000, 22)},
        {QStringLiteral("empty"), QByteArray()},
        {QStringLiteral("one"), QByteArray("1")},
        {QStringLiteral("text.txt"), fixtureText()}};
    const QString archive =
        writeOurs(QStringLiteral("ours-%1.zip").arg(QTest::currentDataTag()).replace(' ', '-'),
                  method, aes, entries);
    QVERIFY(!archive.isEmpty());
    const QByteArray password = aes ? kPassword : QByteArray();

    // Version needed and method as the central headers hold them.
    const QList<CentralRecord> records = centralRecords(PlovitTest::readFile(archive));
    QCOMPARE(records.size(), entries.size());
    for (const CentralRecord &record : records) {
        QCOMPARE(int(record.versionNeeded), versionNeeded);
        // An AES entry shows 99 in its header and keeps the real method in the 0x9901 field; both
        // places are checked.
        QCOMPARE(int(record.method), aes ? 99 : method);
        if (aes)
            QCOMPARE(aesFieldMethod(record.extra), method);
        // The end marker flag belongs to LZMA alone and stays set when the entry is encrypted as
        // well.
        QCOMPARE(record.flags & 2, method == 14 ? 2 : 0);
    }

    // 7-Zip's zip reader takes an xz stream without blocks for one with data
    // behind it ("some data after the end of the payload data"), the xz
    // tool's own as much as ours (7-Zip stores empty files itself): it gets
    // the archive without the empty entry, whose bytes are the xz tool's.
    QList<QPair<QString, QByteArray>> sevenZipEntries = entries;
    QString sevenZipArchive = archive;
    if (method == 95) {
        // Comparing the name taken out guards the fixed index: if the list above is reordered, the
        // test stops here and does not drop another entry.
        QCOMPARE(sevenZipEntries.takeAt(1).first, QStringLiteral("empty"));
        sevenZipArchive = writeOurs(QStringLiteral("ours-7zz-%1.zip").arg(aes ? "aes" : "plain"),
                                    method, aes, sevenZipEntries);
        QVERIFY(!sevenZipArchive.isEmpty());
        // Only without AES can the stored bytes be compared with the xz tool's, since encrypted
        // data differs from the plain stream. The tool gets an empty standard input and writes the
        // stream for no data to its standard output.
        if (!aes) {
            const Peers::Result xz = Peers::run(QStringLiteral("xz"), {"-c"}, QString(), "");
            QVERIFY(xz.ok());
            const QByteArray bytes = PlovitTest::readFile(archive);
            const CentralRecord empty = recordNamed(bytes, "empty");
            QCOMPARE(bytes.mid(dataStart(bytes, empty), int(empty.compressedSize)), xz.out);
        }
    }
    QString log;
    QVERIFY2(Peers::sevenZipTest(sevenZipArchive, password, &log), qPrintable(log));
    const QString out = dir.filePath(QStringLiteral("7zz-out-%1").arg(QTest::currentDataTag()));
    // -y answers any question 7-Zip might ask, which would otherwise leave the run waiting. 7-Zip
    // wants the values of -o and -p attached to the switch, without a space, hence the joined
    // strings.
    QStringList args{QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-o") + out};
    if (aes)
        args << QStringLiteral("-p") + QString::fromLatin1(kPassword);
    QVERIFY(Peers::run(QStringLiteral("7zz"), args << sevenZipArchive).ok());
    for (const auto &entry : sevenZipEntries)
        QCOMPARE(PlovitTest::readFile(out + QLatin1Char('/') + entry.first), entry.second);

    // Our own reader takes the full archive, the empty entry included, also for xz.
    for (const auto &entry : entries) {
        const EntryRead read = readNamed(archive, entry.first, password);
        QVERIFY2(read.intact(), qPrintable(read.errorString));
        QCOMPARE(read.data, entry.second);
    }
    if (aes)
        return; // zipfile has no AES, and bsdtar's own AES is tested elsewhere

    // zipfile decodes stored, deflate, bzip2 and LZMA; it lacks zstd and xz.
    if (method == 0 || method == 8 || method == 12 || method == 14) {
        const QJsonArray listed = Peers::pythonList(archive);
        QCOMPARE(listed.size(), entries.size());
        // Compared by index: zipfile lists the entries in directory order, which is the order
        // writeOurs wrote them in.
        for (int i = 0; i < entries.size(); ++i) {
            const QJsonObject item = listed[i].toObject();
            QCOMPARE(item.value(QStringLiteral("filename")).toString(), entries[i].first);
            QCOMPARE(item.value(QStringLiteral("compress_type")).toInt(), method);
            QCOMPARE(
                QByteArray::fromHex(item.value(QStringLiteral("data_hex")).toString().toLatin1()),
                entries[i].second);
        }
    }
    // bsdtar 3.6 (libarchive) decodes every method we write.
    for (const auto &entry : entries) {
        // libarchive 3.6 fails an empty LZMA entry ("lzma unknown error 10"),
        // zipfile's as much as ours.
        if (method == 14 && entry.second.isEmpty())
            continue;
        // -O sends the contents to standard output, so they are compared without files on disk.
        // Asking for one entry per run ties a failure to its name.
        const Peers::Result extracted =
            Peers::run(QStringLiteral("bsdtar"), {QStringLiteral("-xOf"), archive, entry.first});
        QVERIFY2(extracted.ok(), extracted.err.constData());
        QCOMPARE(extracted.out, entry.second);
    }
}

void TestMethodsInterop::damagedEntriesFail_data() {
    QTest::addColumn<QString>("fixture"); // empty: laid here from the text
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("sentence");
    const QString crc = QStringLiteral("damaged data in entry \"x\" (CRC mismatch)");
    const QString invalid = QStringLiteral("damaged data in entry \"x\" (invalid compressed data)");
    const QString early =
        QStringLiteral("damaged data in entry \"x\" (the compressed data ends early)");
    // What a flipped bit leads to depends on the method and on where it lands. Either the decoder
    // notices invalid data, or it decodes to wrong contents and the CRC tells. The statuses
    // therefore hold for these very bytes: new fixtures or another position for the flip may
    // change them.
    const struct {
        const char *name;
        const char *fixture;
        int method;
        int flipStatus;
        QString flipSentence;
    } methods[] = {
        {"stored", "", 0, ZA_CRC_ERROR, crc},
        {"deflate", "", 8, Z_DATA_ERROR, invalid},
        {"Deflate64", "methods-7zz-deflate64.zip", 9, ZA_CRC_ERROR, crc},
        {"bzip2", "methods-7zz-bzip2.zip", 12, ZA_CRC_ERROR, crc},
        {"LZMA", "methods-7zz-lzma.zip", 14, Z_DATA_ERROR, invalid},
        {"zstd", "methods-zstd-cli.zip", 93, Z_DATA_ERROR, invalid},
        {"xz", "methods-7zz-xz.zip", 95, Z_DATA_ERROR, invalid},
    };
    // Two rows per method, one for a changed byte and one for missing data. For the compressed
    // methods a cut must be told apart from invalid data, as Z_BUF_ERROR.
    for (const auto &m : methods) {
        QTest::newRow(qPrintable(QStringLiteral("%1 flipped").arg(QLatin1String(m.name))))
            << QString::fromLatin1(m.fixture) << m.method << false << m.flipStatus
            << m.flipSentence;
        // Stored data cut short is whole data of the wrong size: the CRC tells.
        QTest::newRow(qPrintable(QStringLiteral("%1 cut").arg(QLatin1String(m.name))))
            << QString::fromLatin1(m.fixture) << m.method << true
            << (m.method == 0 ? int(ZA_CRC_ERROR) : int(Z_BUF_ERROR))
            << (m.method == 0 ? crc : early);
    }
}

void TestMethodsInterop::damagedEntriesFail() {
    // text.txt's compressed bytes with one byte flipped halfway, or only
    // their first half, laid as entry "x" with the text's CRC and size.
    QFETCH(QString, fixture);
    QFETCH(int, method);
    QFETCH(bool, cut);
    QFETCH(int, status);
    QFETCH(QString, sentence);
    REQUIRE_DECODER(method);
    const QByteArray text = fixtureText();
    QByteArray data;
    quint16 flags = 0;
    if (fixture.isEmpty()) {
        // Stored and deflate need no fixture: the text itself, or the text deflated here, serves
        // as the data to damage.
        data = method == 8 ? zbDeflate(text) : text;
    } else {
        const QByteArray bytes = PlovitTest::readFile(fixturePath(fixture));
        const CentralRecord record = recordNamed(bytes, "text.txt");
        QCOMPARE(int(record.method), method);
        data = bytes.mid(dataStart(bytes, record), int(record.compressedSize));
        // The flags travel with the data, because LZMA's end marker bit describes the stream and
        // would be missing from a fresh entry.
        flags = record.flags;
    }
    // For the stored row a cut leaves 1525 of 3050 bytes. The flip changes a single bit of the
    // middle byte and leaves the length as it was, so nothing but the contents can give it away.
    if (cut)
        data.truncate(data.size() / 2);
    else
        data[data.size() / 2] = char(data[data.size() / 2] ^ 0x10);

    ZipBuilder builder;
    // Built from the whole text first, then given the damaged data. The CRC and the uncompressed
    // size go on describing the whole text, which is what the reader has to find violated.
    ZipBuilder::Entry &entry = builder.addEntry("x", text, 0);
    entry.data = data;
    entry.local.method = entry.central.method = quint16(method);
    entry.local.flags = entry.central.flags = flags;
    // Declares the length the data really has after the cut. The entry is thus consistent as a
    // container and the next header stays where it is expected, so the failure comes from the data
    // alone.
    entry.local.compressedSize = entry.central.compressedSize = quint32(data.size());
    const QString archive =
        dir.filePath(QStringLiteral("damaged-%1.zip").arg(QTest::currentDataTag()));
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    const EntryRead read = readNamed(archive, QStringLiteral("x"));
    // Never the text reported whole: a read error, or the close's CRC check.
    QVERIFY(!read.intact());
    QCOMPARE(read.failure, status);
    QCOMPARE(read.errorString, apiError(status, sentence));
}

void TestMethodsInterop::lzmaDictionaryOf4GiBIsRefused() {
    REQUIRE_DECODER(14);
    // 7-Zip's text.txt with its dictionary size, the four bytes behind the
    // version, the properties' length and lc/lp/pb, raised to 0xFFFFFFFF.
    QByteArray bytes = PlovitTest::readFile(fixturePath(QStringLiteral("methods-7zz-lzma.zip")));
    const CentralRecord record = recordNamed(bytes, "text.txt");
    const int properties = dataStart(bytes, record);
    // Confirms the layout before anything is patched: a properties length of 5 and the 4096 byte
    // dictionary show that offset 5 is the right place. With a remade fixture the test would fail
    // here and not overwrite something else.
    QCOMPARE(le(bytes, properties + 2, 2), 5u);
    QCOMPARE(le(bytes, properties + 5, 4), 4096u);
    // The value is one byte short of 4 GiB, which the message below gives as 4 GiB. Four bytes
    // replace four, so the offsets in the directory still hold.
    putLe(&bytes, properties + 5, 0xFFFFFFFFu, 4);
    const QString archive = dir.filePath(QStringLiteral("lzma-4gib.zip"));
    QVERIFY(PlovitTest::writeFile(archive, bytes));

    const EntryRead read = readNamed(archive, QStringLiteral("text.txt"));
    // The limit is checked against the declared dictionary, ahead of decoding, so not a single
    // byte may come out.
    QVERIFY(read.data.isEmpty());
    QCOMPARE(read.failure, int(ZA_MEMORY_LIMIT));
    QCOMPARE(read.errorString,
             apiError(ZA_MEMORY_LIMIT, QStringLiteral("cannot decode entry \"text.txt\": the LZMA "
                                                      "dictionary of 4 GiB passes the memory "
                                                      "limit of 1 GiB")));
    // Only text.txt's properties were changed. The other entry must still read, which shows that a
    // refusal does not spoil the archive.
    const EntryRead neighbour = readNamed(archive, QStringLiteral("random.bin"));
    QVERIFY2(neighbour.intact(), qPrintable(neighbour.errorString));
    QCOMPARE(neighbour.data, fixtureRandom());
}

void TestMethodsInterop::memoryLimitRefusesDictionary_data() {
    QTest::addColumn<QString>("archive"); // empty: 7-Zip compresses 3 MiB here
    QTest::newRow("zipfile LZMA") << fixturePath(QStringLiteral("methods-python-lzma.zip"));
    QTest::newRow("7zz LZMA") << QString();
}

void TestMethodsInterop::memoryLimitRefusesDictionary() {
    QFETCH(QString, archive);
    REQUIRE_DECODER(14);
    QString name = QStringLiteral("text.txt");
    QByteArray contents = fixtureText();
    if (archive.isEmpty()) {
        // 7-Zip fits its dictionary to the input: 3 MiB of text asks for more than 1 MiB.
        QTemporaryDir work;
        name = QStringLiteral("big.txt");
        contents = PlovitTest::textBytes(3 << 20, 31);
        // 7-Zip runs inside the work directory and gets the bare file name, so the entry is called
        // big.txt without a path. The archive goes to dir, which outlives the work directory
        // removed at the end of this block.
        QVERIFY(PlovitTest::writeFile(work.filePath(name), contents));
        archive = dir.filePath(QStringLiteral("7zz-lzma-big.zip"));
        QVERIFY(Peers::run(QStringLiteral("7zz"),
                           {"a", "-tzip", "-mm=LZMA", "-bso0", archive, name}, work.path())
                    .ok());
    }
    // The LZMA properties hold the dictionary size at offset 5 of the entry's data, behind
    // version, length and the lc/lp/pb byte.
    const QByteArray bytes = PlovitTest::readFile(archive);
    const quint32 dictionary =
        le(bytes, dataStart(bytes, recordNamed(bytes, name.toLatin1())) + 5, 4);
    // Two conditions the test rests on: the dictionary must exceed the 1 MiB limit, or nothing
    // would be refused, and it must be a whole number of MiB, so that dictionary >> 20 gives
    // exactly the figure in the message. 8388608 would give 8.
    QVERIFY2(dictionary > (1u << 20) && dictionary % (1u << 20) == 0,
             qPrintable(QString::number(dictionary)));

    // Set before the archive opens or on the open archive, the limit holds.
    for (const bool afterOpen : {false, true}) {
        const EntryRead refused =
            readNamed(archive, name, QByteArray(), qint64(1) << 20, 0, afterOpen);
        QCOMPARE(refused.failure, int(ZA_MEMORY_LIMIT));
        QCOMPARE(refused.errorString,
                 apiError(ZA_MEMORY_LIMIT, QStringLiteral("cannot decode entry \"%1\": the LZMA "
                                                          "dictionary of %2 MiB passes the memory "
                                                          "limit of 1 MiB")
                                               .arg(name)
                                               .arg(dictionary >> 20)));
    }
    // The default limit takes it.
    const EntryRead read = readNamed(archive, name);
    QVERIFY2(read.intact(), qPrintable(read.errorString));
    QCOMPARE(read.data, contents);
}

void TestMethodsInterop::zstdWindowPastTheLimit() {
    REQUIRE_DECODER(93);
    // From standard input zstd knows no size, so --long=31 writes the window
    // of 2 GiB into the frame header: exponent 21, no eighths.
    const QByteArray text = PlovitTest::textBytes(5000, 41);
    const Peers::Result zstd =
        Peers::run(QStringLiteral("zstd"), {"-q", "--long=31", "-c"}, QString(), text);
    QVERIFY(zstd.ok());
    const QByteArray frame = zstd.out;
    QCOMPARE(le(frame, 0, 4), 0xFD2FB528u);
    // Bit 5 of the frame header descriptor marks a single segment frame, which carries no window
    // descriptor. It has to be clear for the next byte to be the window.
    QCOMPARE(int(quint8(frame[4])) & 0x20, 0);
    // 0xA8 is 10101 000 in binary. The upper five bits give the exponent 21 and the lower three
    // the eighths, 0, so the window is 2 to the power of 10 + 21, which is 2 GiB.
    QCOMPARE(int(quint8(frame[5])), 0xA8);
    // zstd itself refuses it under its default limit and takes it with --long=31.
    QVERIFY(!Peers::run(QStringLiteral("zstd"), {"-q", "-d", "-c"}, QString(), frame).ok());
    const Peers::Result decoded =
        Peers::run(QStringLiteral("zstd"), {"-q", "-d", "--long=31", "-c"}, QString(), frame);
    QVERIFY(decoded.ok());
    QCOMPARE(decoded.out, text);

    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("x", text, 0);
    // The frame replaces the stored text while the CRC and size of the text stay. Method, version
    // needed and compressed size are then set alike in both headers.
    entry.data = frame;
    entry.local.method = entry.central.method = 93;
    entry.local.versionNeeded = entry.central.versionNeeded = 63;
    entry.local.compressedSize = entry.central.compressedSize = quint32(frame.size());
    const QString archive = dir.filePath(QStringLiteral("zstd-window31.zip"));
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    // The text is 5000 bytes, so it is the declared window that is refused and not the amount of
    // data.
    const EntryRead refused = readNamed(archive, QStringLiteral("x"));
    QCOMPARE(refused.failure, int(ZA_MEMORY_LIMIT));
    QCOMPARE(refused.errorString,
             apiError(ZA_MEMORY_LIMIT, QStringLiteral("cannot decode entry \"x\": the zstd "
                                                      "window of 2 GiB passes the limit of "
                                                      "128 MiB")));
    // Allowed the window and the memory, the frame reads.
    const EntryRead read =
        readNamed(archive, QStringLiteral("x"), QByteArray(), qint64(4) << 30, 31);
    QVERIFY2(read.intact(), qPrintable(read.errorString));
    QCOMPARE(read.data, text);
}

void TestMethodsInterop::zstdUnderItsEarlyNumber() {
    REQUIRE_DECODER(93);
    // The zstd tool's fixture with method 93 turned to 20 in every local and
    // central header, nothing else.
    QByteArray bytes = PlovitTest::readFile(fixturePath(QStringLiteral("methods-zstd-cli.zip")));
    const QList<CentralRecord> records = centralRecords(bytes);
    QCOMPARE(records.size(), 2);
    for (const CentralRecord &record : records) {
        // The method sits at offset 8 of a local header but at offset 10 of a central one. The
        // signature and the old value are checked first, so that a wrong offset fails the test and
        // does not damage the archive.
        QCOMPARE(le(bytes, int(record.localOffset), 4), kLocalSignature);
        QCOMPARE(le(bytes, int(record.localOffset) + 8, 2), 93u);
        putLe(&bytes, int(record.localOffset) + 8, 20, 2);
        QCOMPARE(int(record.method), 93);
        // The records were read before the patching and are copies, so record.method still says 93
        // here while the bytes change. The offsets stay right because each patch keeps the length.
        putLe(&bytes, record.at + 10, 20, 2);
    }
    const QString archive = dir.filePath(QStringLiteral("zstd-as-20.zip"));
    QVERIFY(PlovitTest::writeFile(archive, bytes));

    // Supported for reading, although readableMethods() does not list it.
    QVERIFY(PlovitMessages::isMethodSupported(20));
    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip));
    int count = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++count) {
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        // The number is reported as the archive holds it, not turned into 93, while the data
        // decodes as zstd.
        QCOMPARE(int(info.method), 20);
        const EntryRead read = readCurrent(&zip);
        QVERIFY2(read.intact(), qPrintable(read.errorString));
        QCOMPARE(read.data, fixtureContents(info.name));
    }
    // Without the count a loop that found no entry at all would pass.
    QCOMPARE(count, 2);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include behind it is
// required because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestMethodsInterop)
#include "tst_methods_interop.moc"
