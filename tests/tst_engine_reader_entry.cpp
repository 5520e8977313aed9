// Reading entry data in the engine: peers' archives byte for byte, passwords
// and check bytes, CRC and local-header checks, raw reads and read lengths,
// against the peers and the Info-ZIP known answers.
// Layer: engine

#include <QBuffer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <functional>
#include <zlib.h>

#include "knownanswers.h"
#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/engine/pk_cipher.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>

namespace {

// Python's zipfile writing to a stream it cannot seek: every entry then has
// flag bit 3, zeros in its local header and a data descriptor behind its data.
const char unseekableScript[] = R"PY(
import os, sys, zipfile
root, out, method = sys.argv[1], sys.argv[2], int(sys.argv[3])
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(out, 'wb') as f:
    with zipfile.ZipFile(Unseekable(f), 'w', method) as z:
        for d, dirs, files in os.walk(root):
            dirs.sort()
            for name in dirs + sorted(files):
                p = os.path.join(d, name)
                z.write(p, os.path.relpath(p, root))
)PY";

// Packed DOS date and time, with the date in the upper 16 bits and the time in the lower 16. For
// an entry with a data descriptor the check byte is bits 8 to 15, here 0x6A. The cipher's header
// maker takes the byte from the top of its check value instead, so callers pass kDosTime << 16,
// which is 0x6A420000 and has the same 0x6A on top.
const quint32 kDosTime = 0x5A8B6A42;

// Pairs of path and contents, where a path ending in a slash is a directory. Five of the entries
// hold data, and wrongPasswordIsReported counts on that number, so adding or emptying a file here
// means changing the count there. The contents come from fixed seeds, so calling this again gives
// the same bytes to compare with.
QList<QPair<QString, QByteArray>> sampleTree() {
    return {
        {QStringLiteral("readme.txt"), PlovitTest::textBytes(3000, 1)},
        {QStringLiteral("empty.dat"), QByteArray()},
        {QStringLiteral("one.txt"), QByteArray("1")},
        // Larger than two loads, so reads cross block borders.
        {QStringLiteral("src/main.c"), PlovitTest::textBytes(2 * 16384 + 100, 2)},
        {QStringLiteral("src/noise.bin"), PlovitTest::randomBytes(40000, 3)},
        {QStringLiteral("src/deeper/leaf.txt"), QByteArray("leaf\n")},
        {QStringLiteral("hollow/"), QByteArray()},
    };
}

// What a run of reads to the end of an entry brought. The data gathered before an error is kept
// beside the status, so a test can check both how much came out and how it ended.
struct ReadResult {
    QByteArray data;
    int status = ZA_OK; // the negative status that ended the reading, if any
    // Counts the last call too, the one that returns zero or an error; readLengths relies on this
    // when it predicts the number.
    int calls = 0;
};

// Reads the open entry to its end with reads of the given length into a buffer
// of bufferSize bytes (a length above it is safe only where the entry is smaller).
ReadResult readOpenEntry(zr_handle *handle, quint32 length, int bufferSize) {
    // The status stays ZA_OK unless a read returns a negative number, so an entry that ends early
    // but without an error is told from a whole one by its data or by the status of the close.
    ReadResult result;
    QByteArray buffer(bufferSize, '\0');
    for (;;) {
        // The length is passed on as it was given, even when the buffer is smaller, because
        // readLengths wants to see huge values reach the reader. The caller has to make sure that
        // the entry itself fits the buffer in that case.
        const int got = zr_read_entry(handle, buffer.data(), length);
        ++result.calls;
        if (got < 0) {
            result.status = got;
            break;
        }
        if (got == 0)
            break;
        result.data.append(buffer.constData(), got);
        // A reader that never ends would otherwise fill the memory.
        if (result.data.size() > 64 * 1024 * 1024) {
            // A value that no test here expects as a status, so a runaway read fails the
            // comparison instead of passing for an ordinary end.
            result.status = INT_MIN;
            break;
        }
    }
    return result;
}

// For tests in which the read length does not matter. Reads of 5000 do not line up with loads of
// 16384 bytes: the fourth one covers bytes 15000 to 19999 and so crosses the first border.
ReadResult readOpenEntry(zr_handle *handle) {
    return readOpenEntry(handle, 5000, 5000);
}

// An archive in memory with a reader open on it. The reader is given a pointer to the device
// member, so the two must live and die together; the destructor closes the handle before the
// buffer is destroyed. A failed open leaves the handle null, which each test checks before going
// on.
struct Archive {
    QBuffer device;
    zr_handle *handle = nullptr;
    explicit Archive(const QByteArray &bytes) {
        // The bytes must be in place before zr_open, since a QBuffer must not be given new data
        // while it is open.
        device.setData(bytes);
        handle = zr_open(&device, nullptr);
    }
    // A test that closes the handle itself must set it to null afterwards, or it would be closed a
    // second time here.
    ~Archive() {
        if (handle)
            zr_close(handle);
    }
};

// Name of the entry the directory position is at, which need not be the entry open for reading.
// The array is zeroed and one byte longer than the length passed, so the text ends in a NUL even
// when a name fills all ZR_MAX_NAME bytes.
QByteArray currentName(zr_handle *handle) {
    char name[ZR_MAX_NAME + 1] = {};
    zr_get_entry_info(handle, nullptr, name, ZR_MAX_NAME, nullptr, 0, nullptr, 0);
    return QByteArray(name);
}

// Encrypts data as the traditional cipher lays it into an archive: the 12-byte
// header, then the data.
QByteArray encrypt(const QByteArray &data, const char *password) {
    // zlib's own CRC table; the cipher mixes its keys with it, so the header and the data must use
    // the same one.
    const z_crc_t *table = get_crc_table();
    cipher_keys keys;
    unsigned char header[CIPHER_HEADER_SIZE];
    // Fills the header and leaves the keys as they stand after its last byte. The data must go on
    // from exactly that state, which is why the same keys object is handed to the loop below. The
    // check value makes this a header for an entry with a descriptor, so the entry's flags and DOS
    // time have to match it.
    pk_cipher_make_header(password, header, sizeof header, &keys, table, kDosTime << 16);
    QByteArray out(reinterpret_cast<const char *>(header), sizeof header);
    for (char byte : data)
        out += char(pk_cipher_encode_byte(&keys, table, static_cast<unsigned char>(byte)));
    return out;
}

// An Info-ZIP Unicode Path field that gives text for the stored name.
QByteArray unicodePathField(const QByteArray &stored, const QByteArray &text) {
    // The Info-ZIP format ties such a field to its header by a CRC of the stored name, so the name
    // passed here has to be the one in the header that gets the field.
    return zbUnicodeField(0x7075, stored, text);
}

// Replaces an entry's stored bytes, keeping both headers' sizes in step.
void setStoredBytes(ZipBuilder::Entry &entry, const QByteArray &stored) {
    // The CRC and the uncompressed size stay those of the plain content. For encrypted data the
    // compressed size thus grows by the 12 header bytes while the uncompressed size does not
    // change.
    entry.data = stored;
    entry.local.compressedSize = entry.central.compressedSize = quint32(stored.size());
}

// Sets both headers alike, so that a wrong value gets past the comparison of the two at the open
// and shows up, if at all, when the contents are checked.
void setCrc(ZipBuilder::Entry &entry, quint32 crc) {
    entry.local.crc = entry.central.crc = crc;
}

} // namespace

// Qt Test runs each slot once for every row that the slot of the same name with _data added has
// laid out, or once if there is none. Rows and tests are tied by column name and type, so a column
// renamed or retyped in one must be changed in the other. Each test builds its own archive and
// handle, so the order of the tests does not matter.
class TestEngineReaderEntry : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void peerContents_data();
    void peerContents();
    void wrongPasswordIsReported_data();
    void wrongPasswordIsReported();
    void wrongPasswordOnFixedBytes_data();
    void wrongPasswordOnFixedBytes();
    void checkByteOfEachWriter_data();
    void checkByteOfEachWriter();
    void wrongCrc_data();
    void wrongCrc();
    void localHeaderChecks_data();
    void localHeaderChecks();
    void localNameOtherThanCentralIsRefusedAsPythonDoes();
    void localExtraField();
    void damagedData_data();
    void damagedData();
    void rawReads_data();
    void rawReads();
    void passwordOnEntriesTooShortForTheHeader();
    void readLengths_data();
    void readLengths();
    void levelAndMethodReported_data();
    void levelAndMethodReported();
    void directoryMovesDoNotDisturbTheOpenEntry();
    void operationsWithoutAnOpenEntry();
};

void TestEngineReaderEntry::peerContents_data() {
    QTest::addColumn<QString>("maker");
    // For zip these are command-line switches; for python it is a single zipfile method number, 0
    // for stored or 8 for deflated.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("zip -0") << "zip" << QStringList{"-0"} << QByteArray();
    QTest::newRow("zip deflated") << "zip" << QStringList{"-9"} << QByteArray();
    QTest::newRow("zip -P, stored")
        << "zip" << QStringList{"-0", "-P", "s3cret"} << QByteArray("s3cret");
    QTest::newRow("zip -P, deflated")
        << "zip" << QStringList{"-P", "s3cret"} << QByteArray("s3cret");
    QTest::newRow("python unseekable, stored") << "python" << QStringList{"0"} << QByteArray();
    QTest::newRow("python unseekable, deflated") << "python" << QStringList{"8"} << QByteArray();
}

// Lets a peer pack the sample tree, then walks the directory and compares each entry's bytes with
// the tree in memory. The number of entries is compared with Python's listing at the end, because
// a walk that broke off on an error would otherwise look like a finished one.
void TestEngineReaderEntry::peerContents() {
    QFETCH(QString, maker);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, password);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tree = dir.filePath(QStringLiteral("tree"));
    // Kept beside the tree and not inside it, so that the archive does not become part of what is
    // being packed.
    const QString archive = dir.filePath(QStringLiteral("fixture.zip"));
    QVERIFY(Peers::makeTree(tree, sampleTree()));
    // Keyed by the path as the archive spells it. Parent directories such as src/ are not in the
    // list; for those the lookup gives an empty array, which is also what a directory must read
    // as.
    QHash<QByteArray, QByteArray> expected;
    for (const auto &file : sampleTree())
        expected.insert(file.first.toUtf8(), file.second);

    // The peer's own options go before the archive name, since zip takes the first plain argument
    // as the archive and the rest as what to pack.
    const Peers::Result made =
        maker == QLatin1String("zip")
            ? Peers::zip(tree, QStringList{"-r", "-q"} + options + QStringList{archive, "."})
            : Peers::python(QString::fromLatin1(unseekableScript), {tree, archive, options[0]});
    QVERIFY2(made.ok(), made.err.constData());
    if (maker == QLatin1String("python")) {
        // The fixture is what it claims: no CRC or sizes in the first local header.
        const QByteArray bytes = PlovitTest::readFile(archive);
        // The fixed part of a local header is 30 bytes long, so the slice below lies inside the
        // file.
        QVERIFY(bytes.size() > 30);
        // CRC, compressed size and uncompressed size are four bytes each from offset 14, so the
        // three fill bytes 14 to 25.
        QCOMPARE(bytes.mid(14, 12), QByteArray(12, '\0'));
    }

    QFile file(archive);
    zr_handle *handle = zr_open(&file, nullptr);
    QVERIFY(handle != nullptr);
    int entries = 0;
    // The status that ends the walk may be the end of the directory or an error; it is not looked
    // at here, and the count after the loop covers both.
    for (int status = zr_go_to_first_entry(handle); status == ZA_OK;
         status = zr_go_to_next_entry(handle), ++entries) {
        const QByteArray name = currentName(handle);
        zr_entry_info info = {};
        QCOMPARE(zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0), int(ZA_OK));
        if (maker == QLatin1String("python") && !name.endsWith('/'))
            QVERIFY2(info.flags & 0x8, name.constData());
        // An unknown file name must fail here, since the lookup below would return an empty array
        // for it and an empty entry would then pass.
        QVERIFY2(name.endsWith('/') || expected.contains(name), name.constData());
        const QByteArray want = expected.value(name);

        QCOMPARE(zr_open_entry(handle, nullptr, nullptr, 0,
                               password.isEmpty() ? nullptr : password.constData()),
                 int(ZA_OK));
        // An empty entry is at its end as soon as it is open, before any read; the others must not
        // be.
        QCOMPARE(zr_entry_eof(handle), want.isEmpty() ? 1 : 0);
        // A length of 1 MiB is larger than any sample, so one call can bring a whole entry, and
        // the reader has to cross its block borders within that call.
        const ReadResult read = readOpenEntry(handle, 1u << 20, 1 << 20);
        QCOMPARE(read.status, int(ZA_OK));
        QVERIFY2(read.data == want, name.constData());
        // The position counts bytes handed to the caller. The 12-byte encryption header and the
        // compressed size do not show in it.
        QCOMPARE(zr_entry_tell(handle), want.size());
        QCOMPARE(zr_entry_eof(handle), 1);
        char more[10];
        // Reading on after the end gives zero again, not an error, so a caller may ask once too
        // often.
        QCOMPARE(zr_read_entry(handle, more, sizeof more), 0);
        QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    }
    // Python reads the same directory on its own, so an entry that the reader's walk left out or
    // gave twice shows up here.
    QCOMPARE(entries, Peers::pythonList(archive).size());
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineReaderEntry::wrongPasswordIsReported_data() {
    QTest::addColumn<QString>("method");
    QTest::newRow("stored") << "-0";
    QTest::newRow("deflated") << "-6";
}

// zip draws each entry's header at random, so whether a wrong key turns its last
// byte into the check byte (one time in 256) differs from run to run. What
// holds for every draw: the open refuses the password exactly when the byte
// differs, leaving nothing open, and wrong bytes never pass as intact.
void TestEngineReaderEntry::wrongPasswordIsReported() {
    // The value goes to zip as the switch itself, so the rows carry it with its dash.
    QFETCH(QString, method);
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString archive = dir.filePath(QStringLiteral("fixture.zip"));
    QVERIFY(Peers::makeTree(tree, sampleTree()));
    QHash<QByteArray, QByteArray> expected;
    for (const auto &file : sampleTree())
        expected.insert(file.first.toUtf8(), file.second);
    const Peers::Result made = Peers::zip(tree, {"-r", "-q", method, "-P", "right", archive, "."});
    QVERIFY2(made.ok(), made.err.constData());

    QFile file(archive);
    zr_handle *handle = zr_open(&file, nullptr);
    QVERIFY(handle != nullptr);
    int checked = 0;
    for (int status = zr_go_to_first_entry(handle); status == ZA_OK;
         status = zr_go_to_next_entry(handle)) {
        zr_entry_info info = {};
        zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        // An empty entry has no contents that a wrong key could spoil, so it is left out of the
        // count as well.
        if (info.uncompressed_size == 0)
            continue;
        const QByteArray name = currentName(handle);
        QVERIFY2(expected.contains(name), name.constData());
        // zip writes every encrypted entry with a descriptor.
        QCOMPARE(info.flags & 0x9u, 0x9u);
        // A raw open without a password gives the bytes as they lie in the archive, so the first
        // 12 are the still encrypted header. The test works out from them, apart from the reader,
        // what the reader has to answer.
        QCOMPARE(zr_open_entry(handle, nullptr, nullptr, 1, nullptr), int(ZA_OK));
        const QByteArray stored = readOpenEntry(handle).data.left(CIPHER_HEADER_SIZE);
        QCOMPARE(zr_close_entry(handle), int(ZA_OK));
        // The helper gives the header's last byte as the wrong key decrypts it. Since the flags
        // checked above show a descriptor, it has to be held against the high byte of the DOS time
        // and not against the CRC.
        const bool passes = zbCheckByte(stored, "wrong") == uchar(info.dos_datetime >> 8);
        if (!passes) {
            QCOMPARE(zr_open_entry(handle, "wrong"), int(ZA_BAD_PASSWORD));
            char byte;
            // Both calls answer as they do when no entry was ever opened, which shows that the
            // refused open left no half-open state behind.
            QCOMPARE(zr_read_entry(handle, &byte, 1), int(ZA_PARAM_ERROR));
            QCOMPARE(zr_close_entry(handle), int(ZA_PARAM_ERROR));
        } else {
            QCOMPARE(zr_open_entry(handle, "wrong"), int(ZA_OK));
            const ReadResult read = readOpenEntry(handle);
            const int closed = zr_close_entry(handle);
            // The damage may come to light during the reads, when the inflater meets nonsense, or
            // at the close through the CRC. If neither reports anything, the data has to be the
            // true contents.
            if (read.status == ZA_OK && closed == ZA_OK)
                QVERIFY2(read.data == expected.value(name), name.constData());
        }
        ++checked;
    }
    // The five sample files that hold data; fewer would mean that the walk broke off or that
    // entries were skipped wrongly.
    QCOMPARE(checked, 5);
    zr_close(handle);
}

// The same over fixed bytes, where the outcome of each password is known: most
// wrong passwords decrypt the header to another last byte than the DOS time's
// 0x18 and are refused at open; one that happens to give 0x18 opens, and
// only the CRC at the close tells it.
void TestEngineReaderEntry::wrongPasswordOnFixedBytes_data() {
    using namespace KnownAnswers;
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("passesTheCheck");
    QTest::newRow("another word") << QByteArray("wrong") << false;
    QTest::newRow("one letter off") << QByteArray("pass wore") << false;
    QTest::newRow("case differs") << QByteArray("Pass word") << false;
    QTest::newRow("longer") << QByteArray("pass words") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    // The stored bytes with the encryption header in front, cut out of the archive by offset and
    // size, so the candidates can be tried without the reader.
    const QByteArray stored = infoZipEncryptedArchive().mid(kInfoZipDataOffset, kInfoZipStoredSize);
    // Tries wrong0, wrong1 and so on until one gives the check byte. About one in 256 does, so the
    // search is short, and as the bytes are fixed it ends at the same candidate in each run.
    for (int i = 0;; ++i) {
        const QByteArray candidate = "wrong" + QByteArray::number(i);
        if (zbCheckByte(stored, candidate.constData()) == kInfoZipCheckByte) {
            QTest::newRow("passes the check byte") << candidate << true;
            break;
        }
    }
}

void TestEngineReaderEntry::wrongPasswordOnFixedBytes() {
    QFETCH(QByteArray, password);
    QFETCH(bool, passesTheCheck);
    using namespace KnownAnswers;
    const QByteArray stored = infoZipEncryptedArchive().mid(kInfoZipDataOffset, kInfoZipStoredSize);
    // Confirms the row's claim with the helper first, so a changed fixture fails here and is not
    // taken for a mistake of the reader.
    QCOMPARE(zbCheckByte(stored, password.constData()) == kInfoZipCheckByte, passesTheCheck);
    Archive archive(infoZipEncryptedArchive());
    QVERIFY(archive.handle != nullptr);
    QCOMPARE(zr_go_to_first_entry(archive.handle), int(ZA_OK));
    QCOMPARE(currentName(archive.handle), QByteArray(kInfoZipName));

    // Opening with the right password first proves the fixture good and puts the handle through a
    // full read, so that the wrong password then meets a handle already used.
    QCOMPARE(zr_open_entry(archive.handle, kInfoZipPassword), int(ZA_OK));
    const ReadResult right = readOpenEntry(archive.handle);
    QCOMPARE(right.status, int(ZA_OK));
    QCOMPARE(right.data, QByteArray(kInfoZipPlaintext));
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));

    if (!passesTheCheck) {
        QCOMPARE(zr_open_entry(archive.handle, password.constData()), int(ZA_BAD_PASSWORD));
        char byte;
        QCOMPARE(zr_read_entry(archive.handle, &byte, 1), int(ZA_PARAM_ERROR));
        QCOMPARE(zr_close_entry(archive.handle), int(ZA_PARAM_ERROR));
    } else {
        QCOMPARE(zr_open_entry(archive.handle, password.constData()), int(ZA_OK));
        const ReadResult wrong = readOpenEntry(archive.handle);
        QCOMPARE(wrong.status, int(ZA_OK));
        // The array's size includes the closing NUL of the literal, hence the minus one. A wrong
        // key changes the bytes but not how many there are.
        QCOMPARE(wrong.data.size(), int(sizeof kInfoZipPlaintext) - 1);
        QVERIFY(wrong.data != QByteArray(kInfoZipPlaintext));
        QCOMPARE(zr_close_entry(archive.handle), int(ZA_CRC_ERROR));
    }
    // The refusal leaves the handle as it was: the right password still opens.
    QCOMPARE(zr_open_entry(archive.handle, kInfoZipPassword), int(ZA_OK));
    QCOMPARE(readOpenEntry(archive.handle).data, QByteArray(kInfoZipPlaintext));
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
}

// Who wrote an encrypted entry decides what its header's last byte repeats: the
// CRC's high byte, or with a data descriptor the DOS time's. Peers' archives
// and our writer's open with the right password; each fixed wrong password is
// refused at open unless it happens to give the byte (decided by the bytes, so
// the same in every run for the fixed ones, and checked per draw for the rest).
void TestEngineReaderEntry::checkByteOfEachWriter_data() {
    QTest::addColumn<QString>("maker");
    // Says which rule the reader must follow: with a descriptor the check byte comes from the DOS
    // time, without one from the CRC.
    QTest::addColumn<bool>("descriptor");
    // False for the rows whose header was made by one rule and whose flags call for the other;
    // there even the password used for encrypting is refused.
    QTest::addColumn<bool>("rightOpens");
    QTest::newRow("zip -P, stored") << "zip -0" << true << true;
    QTest::newRow("zip -P, deflated") << "zip -6" << true << true;
    QTest::newRow("zip -P to standard output") << "zip -" << true << true;
    QTest::newRow("7-Zip ZipCrypto") << "7zz" << false << true;
    QTest::newRow("bsdtar zipcrypt") << "bsdtar" << true << true;
    QTest::newRow("our writer, stored") << "writer 0" << true << true;
    QTest::newRow("our writer, deflated") << "writer 8" << true << true;
    QTest::newRow("laid without descriptor, CRC's byte") << "laid crc" << false << true;
    // The byte that belongs to the other rule is a wrong password, as Info-ZIP has it.
    QTest::newRow("laid without descriptor, time's byte") << "laid time" << false << false;
    QTest::newRow("laid with descriptor, CRC's byte") << "laid crc, descriptor" << true << false;
}

// Makes one encrypted archive in the way the row names, checks its header byte apart from the
// reader, and then has the reader accept or refuse the right password and a set of wrong ones
// accordingly.
void TestEngineReaderEntry::checkByteOfEachWriter() {
    QFETCH(QString, maker);
    QFETCH(bool, descriptor);
    QFETCH(bool, rightOpens);
    const char *password = "right";
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray content = PlovitTest::textBytes(30000, 8);
    QVERIFY(PlovitTest::writeFile(dir.filePath(QStringLiteral("doc.txt")), content));
    const QString archive = dir.filePath(QStringLiteral("p.zip"));
    Peers::Result made;
    // Some branches below run no program, yet the result is checked after all of them, so it has
    // to start out as a success.
    made.exitCode = 0;
    // Has to come before the test for the zip prefix, which would match as well and pass the lone
    // dash on as a switch along with an archive name.
    if (maker == QLatin1String("zip -")) {
        made = Peers::zip(dir.path(), {"-q", "-P", password, "-", "doc.txt"});
        // In this form zip writes the archive to its standard output, so the bytes caught there
        // are saved for the common part below.
        QVERIFY(PlovitTest::writeFile(archive, made.out));
    } else if (maker.startsWith(QLatin1String("zip"))) {
        // Cuts off the word zip and the space, so that "zip -6" leaves the switch -6.
        made = Peers::zip(dir.path(), {"-q", maker.mid(4), "-P", password, archive, "doc.txt"});
    } else if (maker == QLatin1String("7zz")) {
        // The password is joined to its switch here, so this text has to change together with the
        // password variable above.
        made = Peers::run("7zz", {"a", "-tzip", "-mem=ZipCrypto", "-pright", archive, "doc.txt"},
                          dir.path());
    } else if (maker == QLatin1String("bsdtar")) {
        made = Peers::run("bsdtar",
                          {"--format", "zip", "--options", "zip:encryption=zipcrypt",
                           "--passphrase", password, "-cf", archive, "doc.txt"},
                          dir.path());
    } else if (maker.startsWith(QLatin1String("writer"))) {
        QFile file(archive);
        zw_handle *writer = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
        QVERIFY(writer != nullptr);
        zw_entry_info info = {};
        // The DOS time has to be given, since it supplies the check byte of an entry that is
        // written with a descriptor.
        info.dos_datetime = kDosTime;
        // The row's last digit picks the method, 8 or 0. The window value of -15 is zlib's way of
        // asking for bare deflate data without a zlib header, as ZIP entries hold it.
        QCOMPARE(zw_open_entry(writer, "doc.txt", &info, nullptr, 0, nullptr, 0, nullptr,
                               maker.endsWith('8') ? 8 : 0, 6, 0, -15, 8, 0, password, 0),
                 int(ZA_OK));
        QCOMPARE(zw_write_entry(writer, content.constData(), uint32_t(content.size())), int(ZA_OK));
        QCOMPARE(zw_close_entry(writer), int(ZA_OK));
        QCOMPARE(zw_close(writer, nullptr), int(ZA_OK));
    } else {
        const z_crc_t *table = get_crc_table();
        const quint32 crc = zbCrc32(content);
        // The top byte of this value becomes the check byte. The prefix matches both CRC rows,
        // with and without the descriptor flag; the remaining row uses the time, moved up by 16
        // bits so that its high byte comes out on top.
        const quint32 check = maker.startsWith(QLatin1String("laid crc")) ? crc : kDosTime << 16;
        unsigned char header[CIPHER_HEADER_SIZE];
        cipher_keys keys;
        pk_cipher_make_header(password, header, sizeof header, &keys, table, check);
        QByteArray stored(reinterpret_cast<const char *>(header), sizeof header);
        for (char byte : content)
            stored += char(pk_cipher_encode_byte(&keys, table, uchar(byte)));
        ZipBuilder builder;
        // The entry is added with its plain content first, so that the CRC and the uncompressed
        // size of 30000 are right; then the encrypted bytes take the content's place and make the
        // compressed size 30012.
        ZipBuilder::Entry &entry = builder.addEntry("doc.txt", content, 0, kDosTime);
        setStoredBytes(entry, stored);
        // Both headers get the same flags. The descriptor bit is what tells the reader which byte
        // to compare, whichever one was laid into the header.
        entry.local.flags = entry.central.flags =
            ZIP_FLAG_ENCRYPTED | (descriptor ? ZIP_FLAG_DESCRIPTOR : 0);
        QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    }
    QVERIFY2(made.ok(), made.err.constData());

    QFile file(archive);
    zr_handle *handle = zr_open(&file, nullptr);
    QVERIFY(handle != nullptr);
    QCOMPARE(zr_locate_entry(handle, "doc.txt", 1), int(ZA_OK));
    zr_entry_info info = {};
    QCOMPARE(zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0), int(ZA_OK));
    QCOMPARE((info.flags & ZIP_FLAG_DESCRIPTOR) != 0, descriptor);
    // With kDosTime the shift by 8 gives 0x5A8B6A, of which the cast keeps 0x6A. Without a
    // descriptor it is the top byte of the 32-bit CRC.
    const uchar check = uchar(descriptor ? info.dos_datetime >> 8 : info.crc >> 24);
    // Fetches the encrypted bytes untouched, so the expected answer for each password can be
    // worked out from them below.
    QCOMPARE(zr_open_entry(handle, nullptr, nullptr, 1, nullptr), int(ZA_OK));
    const QByteArray stored = readOpenEntry(handle).data;
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    // The header holds what its maker meant it to, under the right password.
    QCOMPARE(zbCheckByte(stored, password) == check, rightOpens);

    if (rightOpens) {
        QCOMPARE(zr_open_entry(handle, password), int(ZA_OK));
        const ReadResult read = readOpenEntry(handle, 7000, 7000);
        QCOMPARE(read.status, int(ZA_OK));
        QVERIFY(read.data == content);
        QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    } else {
        QCOMPARE(zr_open_entry(handle, password), int(ZA_BAD_PASSWORD));
        QCOMPARE(zr_close_entry(handle), int(ZA_PARAM_ERROR));
    }
    // Near misses in case, length and a trailing space stand beside unrelated words. A password
    // that is only a beginning or an extension of the right one must not be taken for it.
    for (const char *wrong : {"wrong", "Right", "right ", "rightt", "r", "password", "12345"}) {
        const bool passes = zbCheckByte(stored, wrong) == check;
        QCOMPARE(zr_open_entry(handle, wrong), passes ? int(ZA_OK) : int(ZA_BAD_PASSWORD));
        if (passes) {
            const ReadResult read = readOpenEntry(handle, 7000, 7000);
            const int closed = zr_close_entry(handle);
            // A wrong password that got past the check byte has to be given away by at least one
            // of three signs: a failed read, a failed close or different data.
            QVERIFY(read.status != ZA_OK || closed != ZA_OK || read.data != content);
        } else {
            QCOMPARE(zr_close_entry(handle), int(ZA_PARAM_ERROR));
        }
    }
    zr_close(handle);
}

void TestEngineReaderEntry::wrongCrc_data() {
    QTest::addColumn<int>("method");
    QTest::newRow("stored") << 0;
    QTest::newRow("deflated") << 8;
}

void TestEngineReaderEntry::wrongCrc() {
    QFETCH(int, method);
    const QByteArray content = PlovitTest::textBytes(50000, 5);
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("bad-crc.txt", content, method);
    // Flips a single bit of the true CRC in both headers. They still agree with each other, so the
    // open succeeds and the fault can show only against the contents.
    setCrc(entry, zbCrc32(content) ^ 0x10);
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);

    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    // The reads hand over all bytes without complaint; the CRC is judged at the close, so a caller
    // that ignores the close's status does not learn of the damage.
    const ReadResult read = readOpenEntry(archive.handle);
    QCOMPARE(read.status, int(ZA_OK));
    QCOMPARE(read.data, content);
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_CRC_ERROR));

    // Stopping half-way is the caller's choice, not damage.
    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    // The first 25000 of 50000 bytes. With the entry not read to its end there is no complete CRC
    // to compare, so the close reports success in spite of the wrong value.
    QByteArray half(content.size() / 2, '\0');
    QCOMPARE(zr_read_entry(archive.handle, half.data(), quint32(half.size())), half.size());
    QCOMPARE(half, content.left(half.size()));
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
}

void TestEngineReaderEntry::localHeaderChecks_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("status");
    const QByteArray content = PlovitTest::textBytes(1000, 6);
    // Builds a sound archive of two entries and lets the row change the second one before the
    // bytes are put together. With another entry in front, the tested local header does not lie at
    // offset 0 and has to be found through the directory.
    auto make = [&](const std::function<void(ZipBuilder::Entry &)> &spoil, int method = 8) {
        ZipBuilder builder;
        builder.addEntry("first.txt", "first");
        spoil(builder.addEntry("entry.txt", content, method));
        return builder.build();
    };
    // What a writer to a stream leaves in the local header when it does not yet know the values;
    // the central header keeps the true ones.
    auto zeroLocal = [](ZipBuilder::Entry &e) {
        e.local.crc = e.local.compressedSize = e.local.uncompressedSize = 0;
    };
    QTest::newRow("bit 3 set, zeros in the local header") << make([&](ZipBuilder::Entry &e) {
        zeroLocal(e);
        e.local.flags = e.central.flags = 0x8;
    }) << int(ZA_OK);
    // The reader has to accept the zeros on the strength of the local flag alone.
    QTest::newRow("bit 3 set only in the local header") << make([&](ZipBuilder::Entry &e) {
        zeroLocal(e);
        e.local.flags = 0x8;
    }) << int(ZA_OK);
    // Without the flag the zeros count as a plain disagreement with the directory.
    QTest::newRow("bit 3 clear, zeros in the local header")
        << make([&](ZipBuilder::Entry &e) { zeroLocal(e); }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("local CRC differs")
        << make([](ZipBuilder::Entry &e) { e.local.crc ^= 1; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("local compressed size differs")
        << make([](ZipBuilder::Entry &e) { e.local.compressedSize += 1; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("local uncompressed size differs")
        << make([](ZipBuilder::Entry &e) { e.local.uncompressedSize -= 1; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("local method differs")
        << make([](ZipBuilder::Entry &e) { e.local.method = 0; }) << int(ZA_BAD_ARCHIVE);
    // Both headers agree here, so it is not the comparison that refuses the entry but the method
    // itself.
    QTest::newRow("method 98, not decoded")
        << make([](ZipBuilder::Entry &e) { e.local.method = e.central.method = 98; })
        << int(ZA_BAD_ARCHIVE);
    // One byte shorter than the central name, so the lengths already disagree before any byte is
    // compared.
    QTest::newRow("local name length differs")
        << make([](ZipBuilder::Entry &e) { e.local.name = "entry.tx"; }) << int(ZA_BAD_ARCHIVE);
    // One more than the true signature 0x04034b50.
    QTest::newRow("local signature wrong")
        << make([](ZipBuilder::Entry &e) { e.local.signature = 0x04034b51; })
        << int(ZA_BAD_ARCHIVE);
    // The local name is the one an extractor that reads local headers writes
    // under; of the same length but another, the entry is refused.
    QTest::newRow("local name differs, same length")
        << make([](ZipBuilder::Entry &e) { e.local.name = "../ev.txt"; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("local name differs in case only")
        << make([](ZipBuilder::Entry &e) { e.local.name = "Entry.txt"; }) << int(ZA_BAD_ARCHIVE);
    // Names of 300 bytes that differ only in the last one, so a comparison that stopped after a
    // first part of the name would let them pass. The next row shows that the length alone is no
    // reason to refuse.
    QTest::newRow("long local name differs in its last byte") << make([](ZipBuilder::Entry &e) {
        e.central.name = QByteArray(299, 'n') + 'a';
        e.local.name = QByteArray(299, 'n') + 'b';
    }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("long names the same") << make([](ZipBuilder::Entry &e) {
        e.central.name = e.local.name = QByteArray(299, 'n') + 'a';
    }) << int(ZA_OK);
    // Raw bytes are compared, not what flags or Unicode Path fields decode them to.
    QTest::newRow("same name bytes, UTF-8 flag in the local header only")
        << make([](ZipBuilder::Entry &e) { e.local.flags = ZIP_FLAG_UTF8; }) << int(ZA_OK);
    QTest::newRow("same name bytes, central Unicode Path field naming another")
        << make([](ZipBuilder::Entry &e) { e.central.extra = unicodePathField("entry.txt", "x"); })
        << int(ZA_OK);
    QTest::newRow("local name differs, local Unicode Path field naming the central one")
        << make([](ZipBuilder::Entry &e) {
               // Nine bytes like the central name, so the lengths agree and the bytes have to
               // decide. The field's text would match the directory, but it does not count.
               e.local.name = "entry.exe";
               e.local.extra = unicodePathField("entry.exe", "entry.txt");
           })
        << int(ZA_BAD_ARCHIVE);
    QTest::newRow("local header past the end of the data") << make([](ZipBuilder::Entry &e) {
        // Keeps the builder from filling in the true offset, so the value set below reaches the
        // directory.
        e.autoOffset = false;
        e.central.localOffset = 0x7FFFFFF0;
    }) << int(ZA_BAD_ARCHIVE);
    // The data begins after the local header's own extra field, whose length may differ from the
    // central one. A reader that used the central length would start 28 bytes too early, and the
    // contents would not match.
    QTest::newRow("local extra longer than the central one")
        << make([](ZipBuilder::Entry &e) { e.local.extra = QByteArray(28, 'E'); }) << int(ZA_OK);
    QTest::newRow("version, date and other flags not compared") << make([](ZipBuilder::Entry &e) {
        e.local.versionNeeded = 45;
        e.local.dosDateTime ^= 0xFFFF;
        // Bits 1, 2 and 11, that is the deflate option bits and the UTF-8 flag. Bit 3 is left
        // clear, so the CRC and the sizes are still compared in this row.
        e.local.flags = 0x0806;
    }) << int(ZA_OK);
    QTest::newRow("stored, bit 3 set, zeros in the local header")
        << make(
               [&](ZipBuilder::Entry &e) {
                   zeroLocal(e);
                   e.local.flags = e.central.flags = 0x8;
               },
               0)
        << int(ZA_OK);
}

void TestEngineReaderEntry::localHeaderChecks() {
    QFETCH(QByteArray, archive);
    QFETCH(int, status);
    Archive opened(archive);
    QVERIFY(opened.handle != nullptr);
    // A newly opened archive is at its first entry, so one step leads to the entry that the row
    // has changed.
    QCOMPARE(zr_go_to_next_entry(opened.handle), int(ZA_OK));
    QCOMPARE(zr_open_entry(opened.handle), status);
    if (status != ZA_OK) {
        // Nothing was left open.
        QCOMPARE(zr_close_entry(opened.handle), int(ZA_PARAM_ERROR));
        return;
    }
    const ReadResult read = readOpenEntry(opened.handle);
    QCOMPARE(read.status, int(ZA_OK));
    // Has to be made with the same length and seed as the content in the data function.
    QCOMPARE(read.data, PlovitTest::textBytes(1000, 6));
    QCOMPARE(zr_close_entry(opened.handle), int(ZA_OK));
}

// Python refuses an entry whose local name is another than the directory's
// (bsdtar would extract it under the local one); so does the reader.
void TestEngineReaderEntry::localNameOtherThanCentralIsRefusedAsPythonDoes() {
    ZipBuilder builder;
    builder.addEntry("first.txt", "first");
    ZipBuilder::Entry &entry = builder.addEntry("entry.txt", "second", 8);
    // As long as entry.txt, nine bytes, so the difference lies in the bytes and not in the length.
    entry.local.name = "../ev.txt";
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("names.zip"));
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    const QJsonArray listed = Peers::pythonList(archive);
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.at(0).toObject().value("data_hex").toString(),
             QString::fromLatin1(QByteArray("first").toHex()));
    const QJsonObject second = listed.at(1).toObject();
    QCOMPARE(second.value("filename").toString(), QStringLiteral("entry.txt"));
    // Python lists the second entry from the directory but could not read it, so the listing has
    // an error text in place of the data.
    QVERIFY(!second.contains("data_hex"));
    QVERIFY2(second.value("read_error").toString().contains("differ"),
             qPrintable(second.value("read_error").toString()));

    QFile file(archive);
    zr_handle *handle = zr_open(&file, nullptr);
    QVERIFY(handle != nullptr);
    // The entry in front is sound and still opens, so the refusal concerns the one entry and not
    // the archive.
    QCOMPARE(zr_open_entry(handle), int(ZA_OK));
    QCOMPARE(readOpenEntry(handle).data, QByteArray("first"));
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    QCOMPARE(zr_locate_entry(handle, "entry.txt", 1), int(ZA_OK));
    QCOMPARE(zr_open_entry(handle), int(ZA_BAD_ARCHIVE));
    QCOMPARE(zr_close_entry(handle), int(ZA_PARAM_ERROR));
    // The local name is checked for a raw open too, though nothing is to be decoded then.
    QCOMPARE(zr_open_entry(handle, nullptr, nullptr, 1, nullptr), int(ZA_BAD_ARCHIVE));
    zr_close(handle);
}

void TestEngineReaderEntry::localExtraField() {
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("extra.txt", "contents");
    // An extra field starts with a two-byte id and a two-byte length, low byte first. The length
    // of 0x18 announces the 24 bytes that follow, which makes 28 in all. The central field below
    // has only 8, so a reader that gave that one would be found out by the size.
    entry.local.extra = QByteArray("\x55\x54\x18\x00", 4) + QByteArray(24, 'e');
    entry.central.extra = QByteArray("\x55\x54\x04\x00", 4) + QByteArray(4, 'c');
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);
    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    // With a null buffer the call returns the size of the field, so a caller can ask first and
    // allocate then.
    QCOMPARE(zr_get_local_extra(archive.handle, nullptr, 0), 28);
    // The second round has to give the same four bytes as the first: each call starts at the
    // beginning of the field and does not go on where the last one stopped.
    for (int round = 0; round < 2; ++round) {
        char head[4] = {};
        QCOMPARE(zr_get_local_extra(archive.handle, head, sizeof head), 4);
        QCOMPARE(QByteArray(head, 4), QByteArray("\x55\x54\x18\x00", 4));
    }
    QByteArray all(100, 'x');
    QCOMPARE(zr_get_local_extra(archive.handle, all.data(), quint32(all.size())), 28);
    // Compares one byte more than the field has. The 29th must still be the filler, which shows
    // that nothing was written behind the field even though the buffer had room.
    QCOMPARE(all.left(29), entry.local.extra + 'x');
    // Reading the field does not move the entry's data.
    QCOMPARE(readOpenEntry(archive.handle).data, QByteArray("contents"));
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
}

// Each row changes both headers alike, or only the data, so that the open succeeds and the damage
// has to be found by the reads or at the close. The two expected statuses show which of them
// reports it.
void TestEngineReaderEntry::damagedData_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("readStatus");
    QTest::addColumn<int>("closeStatus");
    QTest::addColumn<int>("delivered"); // bytes before the end or error; -1: not checked
    const QByteArray content = PlovitTest::textBytes(60000, 8);
    const QByteArray half = content.left(content.size() / 2);
    {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("cut.txt", content, 8);
        // The compressed size follows the shortened data, so the reader runs out of input in the
        // middle of the stream, which zlib reports as Z_BUF_ERROR.
        setStoredBytes(entry, entry.data.left(entry.data.size() / 2));
        QTest::newRow("deflate stream cut short")
            << builder.build() << int(Z_BUF_ERROR) << int(ZA_CRC_ERROR) << -1;
    }
    {
        // The CRC fits what comes out: only the missing bytes tell the damage.
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("short.txt", half, 8);
        // The headers promise 60000 bytes while the stream holds 30000 and ends properly. The
        // reads therefore finish without an error, and the close has to notice the shortfall.
        entry.local.uncompressedSize = entry.central.uncompressedSize = quint32(content.size());
        QTest::newRow("deflate stream ends before the declared size")
            << builder.build() << int(ZA_OK) << int(ZA_CRC_ERROR) << half.size();
    }
    {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("short.bin", half, 0);
        entry.local.uncompressedSize = entry.central.uncompressedSize = quint32(content.size());
        QTest::newRow("stored bytes run out before the declared size")
            << builder.build() << int(ZA_OK) << int(ZA_CRC_ERROR) << half.size();
    }
    {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("huge.bin", half, 0);
        // The claimed size reaches far past the end of the device. Reading fails there with
        // ZA_ERRNO, and the close then succeeds, as the entry was not read to its end.
        entry.local.compressedSize = entry.central.compressedSize = 0xFFFFFFF0u;
        entry.local.uncompressedSize = entry.central.uncompressedSize = 0xFFFFFFF0u;
        QTest::newRow("stored sizes beyond the device")
            << builder.build() << int(ZA_ERRNO) << int(ZA_OK) << -1;
    }
    {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("huge.txt", half, 8);
        entry.local.compressedSize = entry.central.compressedSize = 0x7FFFFFFFu;
        entry.local.uncompressedSize = entry.central.uncompressedSize = 0xFFFFFFFFu;
        QTest::newRow("deflated sizes beyond the device")
            << builder.build() << int(ZA_ERRNO) << int(ZA_OK) << -1;
    }
    {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("bad.txt", content, 8);
        // A block type of 3 does not exist.
        entry.data[0] = char(0x07);
        QTest::newRow("invalid deflate data")
            << builder.build() << int(Z_DATA_ERROR) << int(ZA_OK) << -1;
    }
}

void TestEngineReaderEntry::damagedData() {
    QFETCH(QByteArray, archive);
    QFETCH(int, readStatus);
    QFETCH(int, closeStatus);
    QFETCH(int, delivered);
    Archive opened(archive);
    QVERIFY(opened.handle != nullptr);
    QCOMPARE(zr_open_entry(opened.handle), int(ZA_OK));
    const ReadResult read = readOpenEntry(opened.handle);
    QCOMPARE(read.status, readStatus);
    // Rows with -1 leave open how many bytes come out before the error.
    if (delivered >= 0)
        QCOMPARE(read.data.size(), delivered);
    // A further read neither succeeds with data nor hangs.
    char more[100];
    // The result may be zero or a repeated error, depending on the damage. It is read after the
    // data was compared and before the close, whose status it must not change.
    const int again = zr_read_entry(opened.handle, more, sizeof more);
    QVERIFY(again <= 0);
    QCOMPARE(zr_close_entry(opened.handle), closeStatus);
}

void TestEngineReaderEntry::rawReads_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<bool>("withPassword");
    // Names which of three forms must come out: the bytes as they lie in the archive, the same
    // after decryption but still compressed, or the plain content. Raw with a password gives the
    // middle one, because raw leaves out the inflating and not the decrypting.
    QTest::addColumn<QString>("expected"); // "stored", "payload" or "content"
    // Random bytes deflate to more than one load.
    QTest::newRow("deflated, raw") << 8 << false << true << false << "stored";
    QTest::newRow("stored, raw") << 0 << false << true << false << "stored";
    QTest::newRow("encrypted stored, raw, no password") << 0 << true << true << false << "stored";
    QTest::newRow("encrypted stored, raw, password") << 0 << true << true << true << "payload";
    QTest::newRow("encrypted deflated, raw, no password") << 8 << true << true << false << "stored";
    QTest::newRow("encrypted deflated, raw, password") << 8 << true << true << true << "payload";
    QTest::newRow("encrypted stored, password") << 0 << true << false << true << "content";
    QTest::newRow("encrypted deflated, password") << 8 << true << false << true << "content";
}

void TestEngineReaderEntry::rawReads() {
    QFETCH(int, method);
    QFETCH(bool, encrypted);
    QFETCH(bool, raw);
    QFETCH(bool, withPassword);
    QFETCH(QString, expected);
    const char *password = "pass word";
    const QByteArray content = PlovitTest::randomBytes(40000, 9);
    ZipBuilder builder;
    // Neighbours on both sides, so that a wrong start or a read past the entry's end would bring
    // in foreign bytes.
    builder.addEntry("before.txt", "before");
    ZipBuilder::Entry &entry = builder.addEntry("entry.bin", content, method, kDosTime);
    // Taken before the encryption below replaces the entry's data. For the stored method it equals
    // the content.
    const QByteArray payload = entry.data;
    // Laid as Info-ZIP and our writer lay them, with a data descriptor: the
    // header's check byte is then the DOS time's, whatever the CRC says.
    if (encrypted) {
        setStoredBytes(entry, encrypt(payload, password));
        entry.local.flags = entry.central.flags = ZIP_FLAG_ENCRYPTED | ZIP_FLAG_DESCRIPTOR;
    }
    // A raw entry is never checked against its CRC.
    if (raw)
        setCrc(entry, 0xDEADBEEF);
    // Taken after the encryption, so for an encrypted entry it includes the 12-byte header.
    const QByteArray stored = entry.data;
    builder.addEntry("after.txt", "after");
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);
    QCOMPARE(zr_go_to_next_entry(archive.handle), int(ZA_OK));

    int reportedMethod = -1;
    QCOMPARE(zr_open_entry(archive.handle, &reportedMethod, nullptr, raw ? 1 : 0,
                           withPassword ? password : nullptr),
             int(ZA_OK));
    // The method is reported from the headers even when the raw data is handed out without being
    // inflated.
    QCOMPARE(reportedMethod, method);
    QCOMPARE(zr_entry_eof(archive.handle), 0);
    const ReadResult read = readOpenEntry(archive.handle, 7000, 7000);
    QCOMPARE(read.status, int(ZA_OK));
    const QByteArray want = expected == QLatin1String("stored")    ? stored
                            : expected == QLatin1String("payload") ? payload
                                                                   : content;
    QCOMPARE(read.data.size(), want.size());
    QVERIFY(read.data == want);
    // The position follows what was delivered in the chosen mode. For the encrypted stored entry
    // that is 40012 raw without a password, but 40000 with one, as the header is then used up and
    // not handed out.
    QCOMPARE(zr_entry_tell(archive.handle), want.size());
    QCOMPARE(zr_entry_eof(archive.handle), 1);
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
}

void TestEngineReaderEntry::passwordOnEntriesTooShortForTheHeader() {
    ZipBuilder builder;
    ZipBuilder::Entry &dir = builder.addEntry("dir/", QByteArray());
    // Marks the directory as encrypted although it has no data, so that there is a reason to look
    // for a header that is not there.
    dir.local.flags = dir.central.flags = ZIP_FLAG_ENCRYPTED;
    ZipBuilder::Entry &five = builder.addEntry("five.txt", "12345");
    five.local.flags = five.central.flags = ZIP_FLAG_ENCRYPTED;
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);
    // No data bytes, so nothing to decrypt: a directory opens with a password.
    QCOMPARE(zr_open_entry(archive.handle, "pw"), int(ZA_OK));
    QCOMPARE(zr_entry_eof(archive.handle), 1);
    QCOMPARE(readOpenEntry(archive.handle).data, QByteArray());
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
    // Five bytes cannot hold an encryption header.
    QCOMPARE(zr_go_to_next_entry(archive.handle), int(ZA_OK));
    QCOMPARE(zr_open_entry(archive.handle, "pw"), int(ZA_INTERNAL_ERROR));
    // This failure comes after the entry has been taken as open, unlike a refused password, so the
    // close still finds something to close and succeeds.
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
}

void TestEngineReaderEntry::readLengths_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("compressible");
    QTest::addColumn<quint32>("length");
    // Tiny reads, one below and one just above a load of 16384 bytes, and two lengths that no
    // longer fit a signed 32-bit integer and would turn negative if they were converted
    // carelessly.
    const quint32 lengths[] = {1, 3, 16383, 16385, 0x80000000u, 0xFFFFFFFFu};
    for (quint32 length : lengths) {
        const QByteArray suffix = " in reads of " + QByteArray::number(length);
        QTest::newRow("deflated text" + suffix) << 8 << true << length;
        // Noise hardly shrinks, so its deflated data takes several loads of input, whereas the
        // text gives much output for little input.
        QTest::newRow("deflated noise" + suffix) << 8 << false << length;
        QTest::newRow("stored" + suffix) << 0 << false << length;
    }
}

void TestEngineReaderEntry::readLengths() {
    QFETCH(int, method);
    QFETCH(bool, compressible);
    QFETCH(quint32, length);
    const QByteArray content =
        compressible ? PlovitTest::textBytes(40000, 10) : PlovitTest::randomBytes(40000, 10);
    ZipBuilder builder;
    builder.addEntry("entry", content, method);
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);
    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    // The buffer holds the whole entry, so lengths beyond it stay safe.
    const int bufferSize = int(qMin<quint32>(length, quint32(content.size())));
    const ReadResult read = readOpenEntry(archive.handle, length, bufferSize);
    QCOMPARE(read.status, int(ZA_OK));
    QVERIFY(read.data == content);
    // Rounds the division up and adds the final call that returns zero. With a length of 3 that is
    // 13334 + 1 calls, with 16385 it is 3 + 1. The test therefore also demands that each read
    // fills its buffer until the data runs out, even across loads.
    QCOMPARE(read.calls, (content.size() + bufferSize - 1) / bufferSize + 1);
    QCOMPARE(zr_entry_tell(archive.handle), content.size());
    QCOMPARE(zr_entry_eof(archive.handle), 1);
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
}

void TestEngineReaderEntry::levelAndMethodReported_data() {
    QTest::addColumn<int>("method");
    // Bits 1 and 2 of the general flags, the only trace of the level that a ZIP header keeps. The
    // reported number stands for one of four classes and need not be the level the data was packed
    // with.
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("level");
    QTest::newRow("normal") << 8 << 0 << 6;
    QTest::newRow("maximum") << 8 << 2 << 9;
    QTest::newRow("fast") << 8 << 4 << 2;
    QTest::newRow("super fast") << 8 << 6 << 1;
    // The level is taken from the bits alone, even where nothing was compressed.
    QTest::newRow("stored, fast bits") << 0 << 4 << 2;
}

void TestEngineReaderEntry::levelAndMethodReported() {
    QFETCH(int, method);
    QFETCH(int, flags);
    QFETCH(int, level);
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("entry", "some contents", method);
    entry.local.flags = entry.central.flags = quint16(flags);
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);
    // Neither start value is one that a row expects, so an open that left them unset would fail.
    int reportedMethod = -1;
    int reportedLevel = -1;
    QCOMPARE(zr_open_entry(archive.handle, &reportedMethod, &reportedLevel, 0), int(ZA_OK));
    QCOMPARE(reportedMethod, method);
    QCOMPARE(reportedLevel, level);
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
}

// The handle keeps the directory position and the open entry apart. The test moves the first in
// the middle of reading the second, then checks what happens to an open entry when another is
// opened or the archive is closed.
void TestEngineReaderEntry::directoryMovesDoNotDisturbTheOpenEntry() {
    const QByteArray first = PlovitTest::textBytes(50000, 11);
    ZipBuilder builder;
    builder.addEntry("first.txt", first, 8);
    builder.addEntry("second.txt", "second", 8);
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);
    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    QByteArray part(20000, '\0');
    // Takes more than one load, so the reader is in the middle of its input when the directory
    // moves.
    QCOMPARE(zr_read_entry(archive.handle, part.data(), quint32(part.size())), part.size());
    QCOMPARE(zr_go_to_next_entry(archive.handle), int(ZA_OK));
    QCOMPARE(currentName(archive.handle), QByteArray("second.txt"));
    const ReadResult rest = readOpenEntry(archive.handle);
    // Joins the parts read before and after the move; a lost or repeated byte at the seam would
    // show.
    QVERIFY(part + rest.data == first);
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));

    // Opening another entry closes the one that is open; so does closing the archive.
    QCOMPARE(zr_go_to_first_entry(archive.handle), int(ZA_OK));
    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    QCOMPARE(zr_read_entry(archive.handle, part.data(), 100), 100);
    QCOMPARE(zr_go_to_next_entry(archive.handle), int(ZA_OK));
    // The first entry is still open after 100 bytes, and no close was called for it. The open must
    // drop its state, or the second entry's data would not come out right.
    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    QCOMPARE(readOpenEntry(archive.handle).data, QByteArray("second"));
    QCOMPARE(zr_go_to_first_entry(archive.handle), int(ZA_OK));
    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    QCOMPARE(zr_read_entry(archive.handle, part.data(), 100), 100);
    QCOMPARE(zr_close(archive.handle), int(ZA_OK));
    // The test has closed the archive itself, so the destructor must not do so again.
    archive.handle = nullptr;
    // Closing the archive also closes the device that zr_open was given.
    QVERIFY(!archive.device.isOpen());
}

void TestEngineReaderEntry::operationsWithoutAnOpenEntry() {
    ZipBuilder builder;
    builder.addEntry("entry", "contents");
    Archive archive(builder.build());
    QVERIFY(archive.handle != nullptr);
    char buffer[16];
    QCOMPARE(zr_read_entry(archive.handle, buffer, sizeof buffer), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_entry_tell(archive.handle), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_entry_eof(archive.handle), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_get_local_extra(archive.handle, nullptr, 0), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_PARAM_ERROR));
    // A null handle is answered with the same status as a handle without an open entry, so a
    // caller cannot tell the two apart by it.
    QCOMPARE(zr_open_entry(nullptr), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_read_entry(nullptr, buffer, sizeof buffer), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_close_entry(nullptr), int(ZA_PARAM_ERROR));

    QCOMPARE(zr_open_entry(archive.handle), int(ZA_OK));
    // Zero here answers a request for nothing and does not mean the end; the position stays at the
    // start.
    QCOMPARE(zr_read_entry(archive.handle, buffer, 0), 0);
    QCOMPARE(zr_entry_tell(archive.handle), 0);
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_OK));
    // A second close is an error and not silently accepted, as the first one already put the
    // handle back to having no open entry.
    QCOMPARE(zr_close_entry(archive.handle), int(ZA_PARAM_ERROR));
}

// Needs no display, as it creates no GUI application. The class is defined in this source and not
// in a header, so the code moc generates for it has to be included at the end.
QTEST_GUILESS_MAIN(TestEngineReaderEntry)
#include "tst_engine_reader_entry.moc"
