// WinZip AES in the engine: key derivation and counter mode pinned, archives
// from 7-Zip and libarchive read byte for byte, and what we write checked by
// both peers with the right and a wrong password.
// Layer: engine

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include "plovit/engine/aes_cipher.h"
#include "plovit/engine/zip_extra.h"
#include "plovit/engine/zip_reader.h"
#include "plovit/engine/zip_writer.h"

namespace {

// Held as QByteArray because readEntry tells a null array, meaning no password, from one with
// content.
const QByteArray kPassword = "correct horse";
const QByteArray kWrongPassword = "battery staple";

// What reading one entry through the engine gave.
struct ReadResult {
    // A stage that was not reached keeps ZA_OK, so a good readStatus or closeStatus means
    // something only when openStatus is good too.
    int openStatus = ZA_OK;
    int readStatus = ZA_OK; // the first negative read result, else ZA_OK
    int closeStatus = ZA_OK;
    // Stays -1 unless opening the entry fills it in.
    int method = -1;
    QByteArray data;
    // The close status belongs to the verdict: the authentication code and the CRC are judged at
    // close, after the data has already been handed out.
    bool intact(const QByteArray &expected) const {
        return openStatus == ZA_OK && readStatus == ZA_OK && closeStatus == ZA_OK &&
               data == expected;
    }
};

// Reads one entry to its end and keeps the status of each stage. Raw without a password gives the
// stored bytes, salt and code included; raw with a password gives them decrypted and without salt,
// verifier and code, but still compressed.
ReadResult readEntry(const QString &path, const char *name, const QByteArray &password,
                     bool raw = false, uint32_t chunk = 7000) {
    ReadResult result;
    QFile file(path);
    // The file is handed over unopened; the engine opens the device itself.
    zr_handle *handle = zr_open(&file);
    if (handle == nullptr) {
        // A null handle carries no status of its own, so a general one stands in for it.
        result.openStatus = ZA_OPEN_ERROR;
        return result;
    }
    result.openStatus = zr_locate_entry(handle, name, 1);
    // Only a null array becomes a null pointer. An empty but non-null password would be passed on
    // as a password.
    if (result.openStatus == ZA_OK)
        result.openStatus = zr_open_entry(handle, &result.method, nullptr, raw ? 1 : 0,
                                          password.isNull() ? nullptr : password.constData());
    if (result.openStatus == ZA_OK) {
        QByteArray buffer(int(chunk), '\0');
        for (;;) {
            // Zero is the end of the entry and a negative value is an error. Both end the loop,
            // and what was read before stays in result.data.
            const int got = zr_read_entry(handle, buffer.data(), chunk);
            if (got < 0)
                result.readStatus = got;
            if (got <= 0)
                break;
            result.data += buffer.left(got);
        }
        // Called after a read error too, so that the entry is released and its closing status is
        // known.
        result.closeStatus = zr_close_entry(handle);
    }
    zr_close(handle);
    return result;
}

// Gives a zeroed info when the archive or the entry cannot be found. The caller's extra is left as
// it was if the archive does not open, and becomes empty if only the entry is missing.
zr_entry_info entryInfo(const QString &path, const char *name, QByteArray *extra = nullptr) {
    zr_entry_info info = {};
    QFile file(path);
    zr_handle *handle = zr_open(&file);
    if (handle == nullptr)
        return info;
    char extraBytes[1024];
    if (zr_locate_entry(handle, name, 1) == ZA_OK)
        zr_get_entry_info(handle, &info, nullptr, 0, extraBytes, sizeof extraBytes, nullptr, 0);
    // extra_size is the length of the entry's field, which may be more than the buffer took, so
    // the copy is limited to the buffer.
    if (extra != nullptr)
        *extra = QByteArray(extraBytes, int(qMin<uint32_t>(info.extra_size, sizeof extraBytes)));
    zr_close(handle);
    return info;
}

// The strengths 1, 2 and 3 mean 128, 192 and 256 bits. The result points into password and salt
// without copying them, so both must live until the entry has been opened; a temporary made in the
// same call expression lives long enough.
zw_entry_params aesParams(int method, int strength, int version, const QByteArray &password,
                          const unsigned char *salt = nullptr) {
    zw_entry_params params;
    zw_default_entry_params(&params);
    // This is the method under the encryption. The entry's headers show 99, and this one goes into
    // the AES field.
    params.method = method;
    params.password = password.constData();
    params.encryption = ZW_ENCRYPT_AES;
    params.aes_strength = strength;
    params.aes_version = version;
    params.aes_salt = salt;
    return params;
}

// A fixed date and mode, so that the headers do not depend on when the test runs.
zw_entry_info fixedDate() {
    zw_entry_info info = {};
    info.broken_down_date = zr_date{6, 41, 23, 6, 8, 2011};
    info.external_attributes = 0100644u << 16;
    return info;
}

// Writes one entry in pieces of an odd size, so partial counter blocks occur
// wherever the buffer is flushed.
int writeEntry(zw_handle *handle, const char *name, const QByteArray &data,
               const zw_entry_params &params, const QByteArray &localExtra = QByteArray(),
               const QByteArray &globalExtra = QByteArray(), uint32_t crc = 0, int64_t size = -1) {
    const zw_entry_info info = fixedDate();
    int status =
        zw_open_entry_with(handle, name, &info, localExtra.constData(), uint32_t(localExtra.size()),
                           globalExtra.constData(), uint32_t(globalExtra.size()), nullptr, &params);
    const int piece = 4999;
    // Empty data skips the loop, and the entry is opened and closed with nothing written.
    for (int at = 0; status == ZA_OK && at < data.size(); at += piece) {
        const QByteArray part = data.mid(at, piece);
        status = zw_write_entry(handle, part.constData(), uint32_t(part.size()));
    }
    // After a failure the entry is not closed here; the caller still has to close the archive
    // handle.
    if (status != ZA_OK)
        return status;
    // The size and CRC matter for raw entries, whose caller knows them from the source. For others
    // the default CRC of 0 is harmless: the AE-1 rows of writtenEntriesPassThePeers find the true
    // CRC in the header.
    return zw_close_entry_raw(handle, uint32_t(size < 0 ? data.size() : size), crc);
}

// Runs the whole life of an archive with one entry, from create to close.
bool writeArchive(const QString &path, const char *name, const QByteArray &data,
                  const zw_entry_params &params) {
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    if (handle == nullptr)
        return false;
    const int status = writeEntry(handle, name, data, params);
    // zw_close stands first in the condition, so the handle is released even when writing the
    // entry failed.
    return zw_close(handle, nullptr) == ZA_OK && status == ZA_OK;
}

QByteArray hex(const char *text) {
    return QByteArray::fromHex(text);
}

// Runs inside dir, where the caller has put file.bin, so the entry is stored under that bare name.
bool sevenZipMade(const QString &dir, const QStringList &options, const QString &archive) {
    QStringList args{QStringLiteral("a"), QStringLiteral("-tzip")};
    args << options << QStringLiteral("-p") + QString::fromLatin1(kPassword) << archive
         << QStringLiteral("file.bin");
    return Peers::run(QStringLiteral("7zz"), args, dir).ok();
}

// Like sevenZipMade it expects file.bin in dir, but the only choice it offers is the encryption;
// the compression is left to bsdtar.
bool bsdtarMade(const QString &dir, const QString &encryption, const QString &archive) {
    return Peers::run(QStringLiteral("bsdtar"),
                      {QStringLiteral("--format"), QStringLiteral("zip"),
                       QStringLiteral("--options"), QStringLiteral("zip:encryption=") + encryption,
                       QStringLiteral("--passphrase"), QString::fromLatin1(kPassword),
                       QStringLiteral("-cf"), archive, QStringLiteral("file.bin")},
                      dir)
        .ok();
}

// What bsdtar extracts to standard output with a passphrase; exit status in *ok.
QByteArray bsdtarExtract(const QString &archive, const QByteArray &password, bool *ok) {
    // The O in -xOf sends the contents to standard output, so no file is written. The output is
    // returned even when the run failed, and the caller must look at *ok.
    const Peers::Result result = Peers::run(
        QStringLiteral("bsdtar"), {QStringLiteral("--passphrase"), QString::fromLatin1(password),
                                   QStringLiteral("-xOf"), archive});
    *ok = result.ok();
    return result.out;
}

// Exclusive-or with 0x40 changes exactly one bit, so the byte is sure to differ, whatever it was.
// The caller's array keeps its bytes.
QByteArray flipByteAt(const QByteArray &bytes, int at) {
    QByteArray flipped = bytes;
    flipped[at] = char(flipped[at] ^ 0x40);
    return flipped;
}

} // namespace

// The tests go from the inside out: key derivation and cipher alone, then archives from peers and
// from the engine, then damaged and malformed ones. Those that need files make their own temporary
// directory, so they do not depend on one another.
class TestEngineAes : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void keyDerivationMatchesRfc6070_data();
    void keyDerivationMatchesRfc6070();
    void cipherRoundTripsInAnySplit();
    void peerArchivesRead_data();
    void peerArchivesRead();
    void writtenEntriesPassThePeers_data();
    void writtenEntriesPassThePeers();
    void fixedSaltGivesKnownBytes();
    void wrongPasswordFailsAtOpen();
    void verifierIsComparedOnBothBytes_data();
    void verifierIsComparedOnBothBytes();
    void damageIsReportedAtClose_data();
    void damageIsReportedAtClose();
    void earlyCloseSkipsTheCheck();
    void rawReadGivesStoredBytes();
    void rawCopyStaysReadable();
    void malformedAesFieldIsRefused_data();
    void malformedAesFieldIsRefused();
    void handLaidAesEntries_data();
    void handLaidAesEntries();
    void invalidParamsAreRefused_data();
    void invalidParamsAreRefused();
    void classicOpenStaysTraditional();
};

void TestEngineAes::keyDerivationMatchesRfc6070_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("1 iteration") << QByteArray("password") << QByteArray("salt") << 1
                                 << hex("0c60c80f961f0e71f3a9b524af6012062fe037a6");
    QTest::newRow("2 iterations") << QByteArray("password") << QByteArray("salt") << 2
                                  << hex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    QTest::newRow("4096 iterations") << QByteArray("password") << QByteArray("salt") << 4096
                                     << hex("4b007901b765489abead49d926f721d065a429c1");
    // SHA-1 gives 20 bytes at a time, so 25 bytes need a second block of which only 5 bytes are
    // used.
    QTest::newRow("long, 25 bytes") << QByteArray("passwordPASSWORDpassword")
                                    << QByteArray("saltSALTsaltSALTsaltSALTsaltSALTsalt") << 4096
                                    << hex("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
    // The lengths are given because a C string would end at the zero. The 16 expected bytes also
    // cover an output shorter than one SHA-1 block.
    QTest::newRow("embedded zeros") << QByteArray("pass\0word", 9) << QByteArray("sa\0lt", 5)
                                    << 4096 << hex("56fa6aa75548099dcc37d7f03425e0c3");
}

void TestEngineAes::keyDerivationMatchesRfc6070() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, expected);
    // The expected value sets how many bytes are derived.
    QByteArray out(expected.size(), '\0');
    // Password and salt go in with their lengths, which lets zeros inside them count. Success is 1
    // here and not ZA_OK.
    QCOMPARE(aes_derive_keys(password.constData(), size_t(password.size()),
                             reinterpret_cast<const unsigned char *>(salt.constData()),
                             size_t(salt.size()), iterations,
                             reinterpret_cast<unsigned char *>(out.data()), size_t(out.size())),
             1);
    // Compared as hex so that a failure prints readable text.
    QCOMPARE(out.toHex(), expected.toHex());
}

// Encrypts the same bytes once whole and once in pieces, which must agree in output and code, and
// then decrypts the pieces' result in a single call.
void TestEngineAes::cipherRoundTripsInAnySplit() {
    const QByteArray plain = PlovitTest::randomBytes(5000, 19);
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // In one piece, then in pieces that cut counter blocks anywhere.
    QByteArray whole = plain;
    unsigned char verifier[2];
    // begin writes the two verifier bytes as a side result; this test has no use for them.
    aes_cipher *one = aes_cipher_begin(AES_STRENGTH_256, "pw", salt, verifier);
    QVERIFY(one != nullptr);
    // The cipher works in place, so the buffer holds the encrypted bytes afterwards and plain has
    // to be kept apart.
    QCOMPARE(aes_cipher_encrypt(one, reinterpret_cast<unsigned char *>(whole.data()),
                                uint32_t(whole.size())),
             int(ZA_OK));
    unsigned char wholeCode[AES_CODE_SIZE];
    // Taken after the last byte and before aes_cipher_end, which ends the cipher's life.
    QCOMPARE(aes_cipher_code(one, wholeCode), int(ZA_OK));
    aes_cipher_end(one);
    QVERIFY(whole != plain);

    QByteArray split = plain;
    aes_cipher *pieces = aes_cipher_begin(AES_STRENGTH_256, "pw", salt, verifier);
    QVERIFY(pieces != nullptr);
    // 1 and 15 fill the first 16-byte block, 16 takes one whole, 17 runs one byte over. One round
    // is 785 bytes, which is 49 blocks and 1 byte, so the next round meets the block borders at
    // other places.
    const int cuts[] = {1, 15, 16, 17, 33, 700, 3};
    int at = 0;
    for (int i = 0; at < split.size(); i = (i + 1) % 7) {
        // The last piece is cut to what is left: after six rounds, 290 of the 5000 bytes remain,
        // and the entry of 700 shrinks to 208.
        const int count = qMin(cuts[i], split.size() - at);
        QCOMPARE(aes_cipher_encrypt(pieces, reinterpret_cast<unsigned char *>(split.data()) + at,
                                    uint32_t(count)),
                 int(ZA_OK));
        at += count;
    }
    unsigned char splitCode[AES_CODE_SIZE];
    QCOMPARE(aes_cipher_code(pieces, splitCode), int(ZA_OK));
    aes_cipher_end(pieces);
    QCOMPARE(split, whole);
    QVERIFY(aes_codes_match(wholeCode, splitCode));

    // A fresh cipher with the same password and salt, because the counter has to start over for
    // decryption.
    aes_cipher *decoder = aes_cipher_begin(AES_STRENGTH_256, "pw", salt, verifier);
    QCOMPARE(aes_cipher_decrypt(decoder, reinterpret_cast<unsigned char *>(split.data()),
                                uint32_t(split.size())),
             int(ZA_OK));
    unsigned char decodedCode[AES_CODE_SIZE];
    QCOMPARE(aes_cipher_code(decoder, decodedCode), int(ZA_OK));
    aes_cipher_end(decoder);
    QCOMPARE(split, plain);
    // The code is taken over the encrypted bytes, so both directions arrive at the same one.
    QVERIFY(aes_codes_match(wholeCode, decodedCode));
}

// For 7zz the options are passed on as switches, and -mx0 turns compression off. For bsdtar the
// single option is the encryption's name.
void TestEngineAes::peerArchivesRead_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("innerMethod");
    const QStringList stored{QStringLiteral("-mx0")};
    QTest::newRow("7zz AES128 stored")
        << "7zz" << (QStringList{"-mem=AES128"} + stored) << 128 << 0;
    QTest::newRow("7zz AES128 deflated") << "7zz" << QStringList{"-mem=AES128"} << 128 << 8;
    QTest::newRow("7zz AES192 stored")
        << "7zz" << (QStringList{"-mem=AES192"} + stored) << 192 << 0;
    QTest::newRow("7zz AES192 deflated") << "7zz" << QStringList{"-mem=AES192"} << 192 << 8;
    QTest::newRow("7zz AES256 stored")
        << "7zz" << (QStringList{"-mem=AES256"} + stored) << 256 << 0;
    QTest::newRow("7zz AES256 deflated") << "7zz" << QStringList{"-mem=AES256"} << 256 << 8;
    QTest::newRow("bsdtar aes128") << "bsdtar" << QStringList{"aes128"} << 128 << 8;
    QTest::newRow("bsdtar aes256") << "bsdtar" << QStringList{"aes256"} << 256 << 8;
}

void TestEngineAes::peerArchivesRead() {
    QFETCH(QString, peer);
    QFETCH(QStringList, options);
    QFETCH(int, bits);
    QFETCH(int, innerMethod);
    QTemporaryDir dir;
    // Compressible text over several load blocks, so deflate has work to do.
    const QByteArray contents = PlovitTest::textBytes(70000, 23);
    QVERIFY(PlovitTest::writeFile(dir.filePath(QStringLiteral("file.bin")), contents));
    const QString archive = dir.filePath(QStringLiteral("peer.zip"));
    if (peer == QLatin1String("7zz"))
        QVERIFY(sevenZipMade(dir.path(), options, archive));
    else
        QVERIFY(bsdtarMade(dir.path(), options.first(), archive));

    QByteArray extra;
    // The directory is looked at before any decryption, so a wrong header shows up apart from a
    // wrong cipher.
    const zr_entry_info info = entryInfo(archive, "file.bin", &extra);
    QCOMPARE(info.method, uint32_t(ZIP_METHOD_AES));
    QVERIFY(info.flags & ZIP_FLAG_ENCRYPTED);
    zip_aes_field field;
    QCOMPARE(zip_extra_find_aes(reinterpret_cast<const unsigned char *>(extra.constData()),
                                uint32_t(extra.size()), &field),
             int(ZA_OK));
    // Strength 1 gives 64 + 64 = 128 bits, 2 gives 192 and 3 gives 256.
    QCOMPARE(int(field.strength) * 64 + 64, bits);
    QCOMPARE(int(field.method), innerMethod);

    // The small chunk needs several reads for the 70000 bytes, while the large one has room for
    // all of them at once.
    for (const uint32_t chunk : {7000u, 1u << 20}) {
        const ReadResult right = readEntry(archive, "file.bin", kPassword, false, chunk);
        QVERIFY(right.intact(contents));
        // The method reported at open is the header's 99, even though the data comes out
        // decompressed.
        QCOMPARE(right.method, int(ZIP_METHOD_AES));
    }

    // The verifier lets a wrong password through once in 65536 salts; then
    // the authentication code (or the inflater) must still refuse it.
    const ReadResult wrong = readEntry(archive, "file.bin", kWrongPassword);
    QVERIFY(!wrong.intact(contents));
    // Only the status is conditional: if the open did refuse, it must have been for the password.
    if (wrong.openStatus != ZA_OK)
        QCOMPARE(wrong.openStatus, int(ZA_BAD_PASSWORD));

    // Without a password the entry only opens raw.
    QCOMPARE(readEntry(archive, "file.bin", QByteArray()).openStatus, int(ZA_PARAM_ERROR));
}

void TestEngineAes::writtenEntriesPassThePeers_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("strength");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("size");
    QTest::newRow("AE-2 256 deflated") << 8 << 3 << 2 << 70000;
    QTest::newRow("AE-2 256 stored") << 0 << 3 << 2 << 40000;
    QTest::newRow("AE-2 192 deflated") << 8 << 2 << 2 << 20000;
    // 16384 bytes are exactly 1024 cipher blocks, so the data ends on a block border.
    QTest::newRow("AE-2 128 stored") << 0 << 1 << 2 << 16384;
    QTest::newRow("AE-1 128 deflated") << 8 << 1 << 1 << 70000;
    // A single byte leaves most of the only cipher block unused.
    QTest::newRow("AE-1 256 stored") << 0 << 3 << 1 << 1;
    QTest::newRow("AE-2 empty deflated") << 8 << 3 << 2 << 0;
    // Nothing but salt, verifier and code is stored here, whereas an empty deflated entry still
    // has a short deflate stream.
    QTest::newRow("AE-1 empty stored") << 0 << 2 << 1 << 0;
}

// Looks at the headers first, then has the engine, 7-Zip and bsdtar each read the entry, and
// lastly tries the wrong password on both peers.
void TestEngineAes::writtenEntriesPassThePeers() {
    QFETCH(int, method);
    QFETCH(int, strength);
    QFETCH(int, version);
    QFETCH(int, size);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("ours.zip"));
    const QByteArray contents = PlovitTest::textBytes(size, 29);
    QVERIFY(writeArchive(archive, "file.txt", contents,
                         aesParams(method, strength, version, kPassword)));

    QByteArray extra;
    const zr_entry_info info = entryInfo(archive, "file.txt", &extra);
    QCOMPARE(info.method, uint32_t(ZIP_METHOD_AES));
    QCOMPARE(info.version_needed, uint32_t(ZIP_AES_VERSION_NEEDED));
    QVERIFY(info.flags & ZIP_FLAG_ENCRYPTED);
    // AE-1 keeps the CRC of the plain contents in the headers. AE-2 stores 0 there and leaves the
    // check to the authentication code.
    QCOMPARE(info.crc,
             version == 1 ? uint32_t(crc32(0, reinterpret_cast<const Bytef *>(contents.constData()),
                                           uInt(contents.size())))
                          : 0u);
    zip_aes_field field;
    QCOMPARE(zip_extra_find_aes(reinterpret_cast<const unsigned char *>(extra.constData()),
                                uint32_t(extra.size()), &field),
             int(ZA_OK));
    // The field must repeat what was asked for: a reader learns the key size and the real method
    // from it alone.
    QCOMPARE(int(field.version), version);
    QCOMPARE(int(field.strength), strength);
    QCOMPARE(int(field.method), method);

    QVERIFY(readEntry(archive, "file.txt", kPassword).intact(contents));
    QString log;
    QVERIFY2(Peers::sevenZipTest(archive, kPassword, &log), qPrintable(log));
    QVERIFY(!Peers::sevenZipTest(archive, kWrongPassword));
    bool ok = false;
    QCOMPARE(bsdtarExtract(archive, kPassword, &ok), contents);
    QVERIFY(ok);
    const QByteArray wrong = bsdtarExtract(archive, kWrongPassword, &ok);
    // An empty entry extracts to the same nothing under any password, so its output proves nothing
    // and a good exit is let pass. With contents, the check below demands that bsdtar fails.
    QVERIFY(!ok || wrong != contents || contents.isEmpty());
    if (!contents.isEmpty())
        QVERIFY(!ok);
}

void TestEngineAes::fixedSaltGivesKnownBytes() {
    // A fixed salt makes the entry's bytes fixed: the keys, the verifier and
    // the counter mode's output are pinned here, and 7-Zip decrypts them.
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("fixed.zip"));
    // AES-128 takes 8 salt bytes, half the length of its key.
    const unsigned char salt[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    const QByteArray contents = PlovitTest::randomBytes(100000, 31);
    // Stored and not deflated, so that the encrypted bytes stand against contents one for one in
    // the keystream check below.
    QVERIFY(writeArchive(archive, "f", contents, aesParams(0, AES_STRENGTH_128, 2, "pw", salt)));
    const ReadResult raw = readEntry(archive, "f", QByteArray(), true);
    // Comparing the data with itself leaves just the three statuses to be checked.
    QVERIFY(raw.intact(raw.data));
    // Salt, verifier, data and code: 8 + 2 + 100000 + 10 = 100020 bytes.
    QCOMPARE(raw.data.size(), 8 + 2 + contents.size() + 10);
    QCOMPARE(raw.data.left(8), QByteArray(reinterpret_cast<const char *>(salt), 8));

    // The derived keys: AES key, HMAC key, verifier, from the same PBKDF2 as above.
    unsigned char keys[34];
    // The 34 bytes are 16 for the AES key, 16 for the HMAC key and 2 for the verifier, which
    // therefore starts at byte 32.
    QCOMPARE(aes_derive_keys("pw", 2, salt, 8, 1000, keys, sizeof keys), 1);
    QCOMPARE(raw.data.mid(8, 2), QByteArray(reinterpret_cast<const char *>(keys + 32), 2));

    const Peers::Result extracted =
        Peers::run(QStringLiteral("7zz"),
                   {QStringLiteral("e"), QStringLiteral("-so"), QStringLiteral("-ppw"), archive});
    QVERIFY(extracted.ok());
    QCOMPARE(extracted.out, contents);
    // The first keystream block is AES(key, counter 1): pinned by the bytes.
    QCOMPARE(readEntry(archive, "f", "pw").data, contents);
    // Behind the 8 salt bytes and the 2 verifier bytes, so the data starts at 10.
    const QByteArray firstCipherBlock = raw.data.mid(10, 16);
    QByteArray keystream(16, '\0');
    // Counter mode adds the keystream by exclusive-or, so encrypted byte and plain byte together
    // give the keystream byte back.
    for (int i = 0; i < 16; ++i)
        keystream[i] = char(firstCipherBlock[i] ^ contents[i]);
    QCOMPARE(keystream.toHex(), QByteArray("ce042ebcd99a093351e8a86b3ac631d3"));
}

void TestEngineAes::wrongPasswordFailsAtOpen() {
    // With this salt the two passwords' verifiers differ (checked below), so
    // the open itself must refuse the wrong one and leave no entry open.
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("fixed.zip"));
    const unsigned char salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    unsigned char right[2];
    unsigned char wrong[2];
    // The ciphers are started for their verifiers alone and ended at once.
    aes_cipher_end(aes_cipher_begin(AES_STRENGTH_256, kPassword.constData(), salt, right));
    aes_cipher_end(aes_cipher_begin(AES_STRENGTH_256, kWrongPassword.constData(), salt, wrong));
    // The verifier has two bytes, so two passwords may share one by chance. If this salt gave
    // equal ones, the open could not refuse and the test would show nothing.
    QVERIFY(memcmp(right, wrong, 2) != 0);
    QVERIFY(
        writeArchive(archive, "f", "contents", aesParams(8, AES_STRENGTH_256, 2, kPassword, salt)));

    QFile file(archive);
    zr_handle *handle = zr_open(&file);
    QVERIFY(handle != nullptr);
    // No entry has been located, so this opens the first one, the only one in the archive.
    QCOMPARE(zr_open_entry(handle, kWrongPassword.constData()), int(ZA_BAD_PASSWORD));
    char byte;
    // After the refused open there is no entry to read or to close, and both calls must say so.
    QCOMPARE(zr_read_entry(handle, &byte, 1), int(ZA_PARAM_ERROR));
    QCOMPARE(zr_close_entry(handle), int(ZA_PARAM_ERROR));
    // The same handle then opens it with the right one.
    QCOMPARE(zr_open_entry(handle, kPassword.constData()), int(ZA_OK));
    char buffer[16];
    // The buffer has room for 16, but the entry ends after the 8 bytes of "contents".
    QCOMPARE(zr_read_entry(handle, buffer, sizeof buffer), 8);
    QCOMPARE(QByteArray(buffer, 8), QByteArray("contents"));
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    zr_close(handle);
}

// In the spoiled rows the password is the right one; a single changed byte of the stored verifier
// has to be enough for a refusal.
void TestEngineAes::verifierIsComparedOnBothBytes_data() {
    QTest::addColumn<int>("spoiled"); // the verifier byte changed, or -1
    QTest::addColumn<int>("status");
    QTest::newRow("both bytes as derived") << -1 << int(ZA_OK);
    QTest::newRow("first byte differs") << 0 << int(ZA_BAD_PASSWORD);
    QTest::newRow("second byte differs") << 1 << int(ZA_BAD_PASSWORD);
}

void TestEngineAes::verifierIsComparedOnBothBytes() {
    QFETCH(int, spoiled);
    QFETCH(int, status);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("verifier.zip"));
    const unsigned char salt[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    QVERIFY(
        writeArchive(archive, "f", "contents", aesParams(8, AES_STRENGTH_256, 2, kPassword, salt)));
    QByteArray bytes = PlovitTest::readFile(archive);
    // The entry's bytes start behind the local header, its name "f" and its extra field.
    const int extraLength = uchar(bytes.at(28)) | uchar(bytes.at(29)) << 8;
    // Header 30, name 1, AES field 11 and salt 16 put the verifier at byte 58.
    const int verifierAt = ZIP_LOCAL_HEADER_SIZE + 1 + extraLength + 16;
    // Finding the salt where it should be proves the offset before a byte is changed.
    QCOMPARE(bytes.mid(verifierAt - 16, 16), QByteArray(reinterpret_cast<const char *>(salt), 16));
    // The stored verifier is PBKDF2's two bytes behind the 256-bit AES and HMAC keys.
    unsigned char keys[66];
    // 32 bytes of AES key and 32 of HMAC key come first, so the verifier is at 64 of the 66.
    QCOMPARE(aes_derive_keys(kPassword.constData(), size_t(kPassword.size()), salt, sizeof salt,
                             AES_KEY_ITERATIONS, keys, sizeof keys),
             1);
    QCOMPARE(bytes.mid(verifierAt, 2), QByteArray(reinterpret_cast<const char *>(keys + 64), 2));
    // Only one bit of one byte changes, so the other byte still matches. A comparison of just one
    // of them would let a row through.
    if (spoiled >= 0)
        bytes[verifierAt + spoiled] = char(bytes.at(verifierAt + spoiled) ^ 0x01);
    QVERIFY(PlovitTest::writeFile(archive, bytes));

    const ReadResult read = readEntry(archive, "f", kPassword);
    QCOMPARE(read.openStatus, status);
    if (status == ZA_OK)
        QVERIFY(read.intact("contents"));
}

// Each row spoils one place that lies behind the verifier or outside the encrypted bytes, so the
// open cannot notice it.
void TestEngineAes::damageIsReportedAtClose_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("where");
    QTest::newRow("stored, data byte") << 0 << 2 << "data";
    QTest::newRow("stored, code byte") << 0 << 2 << "code";
    QTest::newRow("deflated, code byte") << 8 << 2 << "code";
    QTest::newRow("deflated, last code byte") << 8 << 1 << "last code";
    QTest::newRow("AE-1, CRC in the headers") << 0 << 1 << "crc";
}

// Spoils one place and then expects open and read to succeed and close to fail. The data is handed
// out before it is judged, so a caller may rely on it only after a good close.
void TestEngineAes::damageIsReportedAtClose() {
    QFETCH(int, method);
    QFETCH(int, version);
    QFETCH(QString, where);
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    const QByteArray contents = PlovitTest::textBytes(30000, 37);
    QVERIFY(writeArchive(archive, "f", contents, aesParams(method, 3, version, kPassword)));
    // The archive must read well first, or the failure below could have another cause.
    QVERIFY(readEntry(archive, "f", kPassword).intact(contents));

    QByteArray bytes = PlovitTest::readFile(archive);
    const zr_entry_info info = entryInfo(archive, "f");
    const int dataStart = 30 + 1 + 11; // local header, name, AES field
    // The compressed size covers salt, verifier, data and code, so the code is its last 10 bytes.
    const int codeStart = dataStart + int(info.compressed_size) - 10;
    if (where == QLatin1String("data")) {
        // Passes the 16 salt bytes and 2 verifier bytes and goes 20000 into the data. The entry is
        // stored, so its 30000 bytes reach that far.
        bytes = flipByteAt(bytes, dataStart + 16 + 2 + 20000);
    } else if (where == QLatin1String("code")) {
        bytes = flipByteAt(bytes, codeStart);
    } else if (where == QLatin1String("last code")) {
        // The last of the ten bytes, so a comparison that stopped short of the full code would
        // miss it.
        bytes = flipByteAt(bytes, codeStart + 9);
    } else {
        // The CRC in both headers (and the descriptor, if any) disagrees with
        // the data, while the code still vouches for the data.
        const int centralCrc = bytes.lastIndexOf(QByteArray("PK\1\2", 4)) + 16;
        // The CRC is at byte 14 of a local header and at byte 16 of a central one. The same bit is
        // flipped in both, so the two headers still agree with each other.
        for (int at : {14, centralCrc})
            bytes = flipByteAt(bytes, at);
    }
    QVERIFY(PlovitTest::writeFile(archive, bytes));
    const ReadResult result = readEntry(archive, "f", kPassword);
    QCOMPARE(result.openStatus, int(ZA_OK));
    QCOMPARE(result.readStatus, int(ZA_OK));
    // Except for the row that changes the data itself, the full contents must arrive although
    // close then fails.
    if (where != QLatin1String("data"))
        QCOMPARE(result.data, contents);
    // A wrong code and a wrong CRC share this status.
    QCOMPARE(result.closeStatus, int(ZA_CRC_ERROR));
}

// Reads 20000 of 40000 bytes and closes.
void TestEngineAes::earlyCloseSkipsTheCheck() {
    // As with the CRC, only an entry read to its end is judged.
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    const QByteArray contents = PlovitTest::randomBytes(40000, 41);
    QVERIFY(writeArchive(archive, "f", contents, aesParams(0, 3, 2, kPassword)));
    QFile file(archive);
    zr_handle *handle = zr_open(&file);
    QCOMPARE(zr_open_entry(handle, kPassword.constData()), int(ZA_OK));
    QByteArray half(20000, '\0');
    QCOMPARE(zr_read_entry(handle, half.data(), uint32_t(half.size())), 20000);
    QCOMPARE(half, contents.left(20000));
    // A good status here says nothing about the bytes read, since the code covers the whole entry
    // and was not compared.
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    zr_close(handle);
}

// Takes the entry raw in both ways: without a password against the bytes in the file, and with one
// by inflating the result by hand.
void TestEngineAes::rawReadGivesStoredBytes() {
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    const QByteArray contents = PlovitTest::textBytes(50000, 43);
    QVERIFY(writeArchive(archive, "f", contents, aesParams(8, 2, 2, kPassword)));
    const zr_entry_info info = entryInfo(archive, "f");
    const QByteArray file = PlovitTest::readFile(archive);
    const ReadResult raw = readEntry(archive, "f", QByteArray(), true);
    // The entry's bytes start at 30 + 1 + 11 = 42, behind the header, the one-letter name and the
    // AES field.
    QVERIFY(raw.intact(file.mid(30 + 1 + 11, int(info.compressed_size))));
    QCOMPARE(raw.method, int(ZIP_METHOD_AES));

    // Raw with the password: the deflate stream, decrypted and authenticated.
    const ReadResult decrypted = readEntry(archive, "f", kPassword, true);
    QCOMPARE(decrypted.method, int(ZIP_METHOD_AES));
    // Strength 2 has 12 salt bytes, so with the verifier and the code 24 bytes fall away and the
    // deflate stream remains.
    QCOMPARE(decrypted.data.size(), int(info.compressed_size) - 12 - 2 - 10);
    QVERIFY(decrypted.closeStatus == ZA_OK && decrypted.readStatus == ZA_OK);
    z_stream stream = {};
    // Negative window bits tell zlib to expect a bare deflate stream, which is what ZIP stores,
    // without zlib's header and checksum.
    QCOMPARE(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    QByteArray inflated(contents.size(), '\0');
    // zlib's input pointer is not const by default, although inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(decrypted.data.constData()));
    stream.avail_in = uInt(decrypted.data.size());
    stream.next_out = reinterpret_cast<Bytef *>(inflated.data());
    stream.avail_out = uInt(inflated.size());
    // The output buffer has exactly the size of the contents, so one call with Z_FINISH must reach
    // the end of the stream.
    QCOMPARE(inflate(&stream, Z_FINISH), Z_STREAM_END);
    inflateEnd(&stream);
    QCOMPARE(inflated, contents);
}

void TestEngineAes::rawCopyStaysReadable() {
    // An entry copied raw, with its method 99 and extra field, from a peer's
    // archive into ours reads as the original does, for us and for 7-Zip.
    QTemporaryDir dir;
    const QByteArray contents = PlovitTest::textBytes(30000, 47);
    QVERIFY(PlovitTest::writeFile(dir.filePath(QStringLiteral("file.bin")), contents));
    const QString source = dir.filePath(QStringLiteral("peer.zip"));
    QVERIFY(sevenZipMade(dir.path(), {QStringLiteral("-mem=AES192")}, source));
    QByteArray extra;
    // Source of what the copy cannot work out from encrypted bytes: the extra field, the CRC and
    // the uncompressed size.
    const zr_entry_info info = entryInfo(source, "file.bin", &extra);
    const ReadResult raw = readEntry(source, "file.bin", QByteArray(), true);
    QVERIFY(raw.intact(raw.data));

    const QString copy = dir.filePath(QStringLiteral("copy.zip"));
    QFile file(copy);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle != nullptr);
    zw_entry_params params;
    zw_default_entry_params(&params);
    // Method 99 goes with raw and without a password, since the bytes are already encrypted;
    // invalidParamsAreRefused covers the other combinations.
    params.method = ZIP_METHOD_AES;
    params.raw = 1;
    // The caller's copy of the field is replaced, not doubled.
    QCOMPARE(writeEntry(handle, "file.bin", raw.data, params, extra, extra, info.crc,
                        info.uncompressed_size),
             int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    QByteArray copiedExtra;
    const zr_entry_info copied = entryInfo(copy, "file.bin", &copiedExtra);
    QCOMPARE(copied.method, uint32_t(ZIP_METHOD_AES));
    // Equal sizes show that no second salt or code was put around the bytes.
    QCOMPARE(copied.compressed_size, info.compressed_size);
    QCOMPARE(copied.crc, info.crc);
    // The field's ID 0x9901 is stored low byte first, as 01 99, and may occur only once.
    QCOMPARE(copiedExtra.count(QByteArray("\x01\x99", 2)), 1);
    // The password was not given while copying, and still has to open the copy.
    QVERIFY(readEntry(copy, "file.bin", kPassword).intact(contents));
    QString log;
    QVERIFY2(Peers::sevenZipTest(copy, kPassword, &log), qPrintable(log));
}

// The fields are laid out as ID, data size 7, version, the letters "AE", strength and inner
// method, with numbers stored low byte first. Apart from the last two rows, each bad field differs
// from the sound one in a single value.
void TestEngineAes::malformedAesFieldIsRefused_data() {
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("status");
    // A sound field: AE-2, "AE", 256-bit, stored.
    QTest::newRow("sound") << hex("019907000200414503"
                                  "0000")
                           << int(ZA_OK);
    // Strengths run from 1 to 3, so this row and the next one lie just outside at both ends.
    QTest::newRow("strength 4") << hex("019907000200414504"
                                       "0000")
                                << int(ZA_BAD_ARCHIVE);
    QTest::newRow("strength 0") << hex("019907000200414500"
                                       "0000")
                                << int(ZA_BAD_ARCHIVE);
    QTest::newRow("version 3") << hex("019907000300414503"
                                      "0000")
                               << int(ZA_BAD_ARCHIVE);
    QTest::newRow("vendor") << hex("019907000200585803"
                                   "0000")
                            << int(ZA_BAD_ARCHIVE);
    // 0x63 is 99: the inner method may not be AES itself.
    QTest::newRow("AES under AES") << hex("019907000200414503"
                                          "6300")
                                   << int(ZA_BAD_ARCHIVE);
    // The size says 6 and not 7, so the method has lost its second byte.
    QTest::newRow("short field") << hex("0199060002004145"
                                        "0300")
                                 << int(ZA_BAD_ARCHIVE);
    // A well-formed field with another ID, so the entry says method 99 but has nothing to describe
    // its encryption.
    QTest::newRow("no field") << hex("5455050001000000"
                                     "00")
                              << int(ZA_BAD_ARCHIVE);
}

void TestEngineAes::malformedAesFieldIsRefused() {
    QFETCH(QByteArray, field);
    QFETCH(int, status);
    // An AES entry of ours, its field replaced in both headers by one of the
    // same length where possible.
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(writeArchive(archive, "f", "some text", aesParams(0, 3, 2, kPassword)));
    // The bytes the engine writes for strength 3, version 2 and method 0, the parameters used
    // above.
    const QByteArray sound = hex("019907000200414503"
                                 "0000");
    QByteArray bytes = PlovitTest::readFile(archive);
    // Once in the local header and once in the directory. Any other number would mean that the
    // replacement below misses a header or hits other bytes.
    QCOMPARE(bytes.count(sound), 2);
    // Padded with zeros to the sound field's 11 bytes, so that the lengths and offsets in the
    // archive remain true and the field alone is at fault.
    QByteArray replacement = field.leftJustified(sound.size(), '\0');
    if (field.size() < sound.size() && field.startsWith("\x01\x99"))
        replacement = field + QByteArray(sound.size() - field.size(), '\0');
    bytes.replace(sound, replacement);
    QVERIFY(PlovitTest::writeFile(archive, bytes));
    const ReadResult result = readEntry(archive, "f", kPassword);
    // The refusal must come from the open, before any data is read.
    QCOMPARE(result.openStatus, status);
    if (status == ZA_OK)
        QVERIFY(result.intact("some text"));
}

void TestEngineAes::handLaidAesEntries_data() {
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<int>("status");
    // 256-bit: 16 salt bytes, 2 verifier bytes and a 10-byte code at the least.
    QTest::newRow("too short for salt, verifier and code") << 1 << 27 << int(ZA_BAD_ARCHIVE);
    // 40 bytes would be long enough, so only the missing flag can be the cause.
    QTest::newRow("method 99 without the encrypted flag") << 0 << 40 << int(ZA_BAD_ARCHIVE);
    // The verifier of zeros does not match this password and salt (checked below).
    QTest::newRow("long enough, verifier wrong") << 1 << 28 << int(ZA_BAD_PASSWORD);
}

// Builds entries the engine's writer would not make, out of zeros that serve as salt, verifier and
// code at once.
void TestEngineAes::handLaidAesEntries() {
    QFETCH(int, flags);
    QFETCH(int, dataSize);
    QFETCH(int, status);
    const QByteArray data(dataSize, '\0');
    unsigned char verifier[2];
    // Derives the true verifier from the same 16 zero bytes of salt. If it came out as zeros too,
    // the last row's password would be accepted.
    aes_cipher_end(aes_cipher_begin(AES_STRENGTH_256, kPassword.constData(),
                                    reinterpret_cast<const unsigned char *>(data.constData()),
                                    verifier));
    QVERIFY(verifier[0] != 0 || verifier[1] != 0);

    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("f", data);
    const QByteArray field = hex("019907000200414503"
                                 "0000");
    // Local and central header get the same values here and below, so the entry is not refused for
    // a disagreement between them.
    for (quint16 *method : {&entry.local.method, &entry.central.method})
        *method = ZIP_METHOD_AES;
    entry.local.flags = entry.central.flags = quint16(flags);
    entry.local.extra = entry.central.extra = field;
    entry.local.crc = entry.central.crc = 0;
    // At 28 bytes, salt, verifier and code use everything, which leaves no plain data.
    entry.local.uncompressedSize = entry.central.uncompressedSize = 0;
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("laid.zip"));
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    QCOMPARE(readEntry(archive, "f", kPassword).openStatus, status);
    // Raw without a password the stored bytes are there whenever the entry is flagged.
    const ReadResult raw = readEntry(archive, "f", QByteArray(), true);
    // Raw without a password does not look at salt or verifier, so even the entry of 27 bytes
    // opens. Method 99 without the flag contradicts itself and is refused in raw mode as well.
    QCOMPARE(raw.openStatus, flags != 0 ? int(ZA_OK) : int(ZA_BAD_ARCHIVE));
    if (flags != 0)
        QCOMPARE(raw.data, data);
}

void TestEngineAes::invalidParamsAreRefused_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("strength");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("raw");
    QTest::newRow("strength 0") << 8 << 0 << 2 << 0;
    QTest::newRow("strength 4") << 8 << 4 << 2 << 0;
    QTest::newRow("version 3") << 8 << 3 << 3 << 0;
    QTest::newRow("method 98, not written") << 98 << 3 << 2 << 0;
    QTest::newRow("method 99, not raw") << 99 << 3 << 2 << 0;
    // Raw bytes of method 99 are encrypted already, so a password has nothing to do there.
    QTest::newRow("method 99 with a password") << 99 << 3 << 2 << 1;
}

// A refused open must leave the archive as it was: no entry is open, nothing has been written, and
// the handle still closes well.
void TestEngineAes::invalidParamsAreRefused() {
    QFETCH(int, method);
    QFETCH(int, strength);
    QFETCH(int, version);
    QFETCH(int, raw);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("a.zip")));
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle != nullptr);
    zw_entry_params params = aesParams(method, strength, version, kPassword);
    params.raw = raw;
    const zw_entry_info info = fixedDate();
    QCOMPARE(zw_open_entry_with(handle, "f", &info, nullptr, 0, nullptr, 0, nullptr, &params),
             int(ZA_PARAM_ERROR));
    // Shows that the refused call did not leave a half-opened entry behind.
    QCOMPARE(zw_write_entry(handle, "x", 1), int(ZA_PARAM_ERROR));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    // 22 bytes is an end record without a comment, so no trace of the refused entry is in the
    // file.
    QCOMPARE(file.size(), qint64(22));
}

void TestEngineAes::classicOpenStaysTraditional() {
    // The sixteen-argument open, and the parameters' defaults, keep the
    // traditional cipher; method 99 is not the classic call's to write.
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    QFile file(archive);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    const zw_entry_info info = fixedDate();
    QCOMPARE(zw_open_entry(handle, "f", &info, nullptr, 0, nullptr, 0, nullptr, 99, -1, 1, -15, 8,
                           0, nullptr, 0),
             int(ZA_PARAM_ERROR));
    // The same handle goes on after the refusal above. Here a password is given but no kind of
    // encryption, which must mean the traditional one.
    QCOMPARE(zw_open_entry(handle, "f", &info, nullptr, 0, nullptr, 0, nullptr, 8, -1, 0, -15, 8, 0,
                           kPassword.constData(), 0),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(handle, "text", 4), int(ZA_OK));
    QCOMPARE(zw_close_entry(handle), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    const zr_entry_info written = entryInfo(archive, "f");
    QCOMPARE(written.method, uint32_t(ZIP_METHOD_DEFLATED));
    // 20 stands for version 2.0 of the format, enough for deflate and the traditional cipher; AES
    // entries ask for more.
    QCOMPARE(written.version_needed, 20u);
    // Bit 0x40 marks strong encryption in the ZIP flags. With it clear and no extra field, nothing
    // in the entry hints at AES.
    QVERIFY(!(written.flags & 0x40) && written.extra_size == 0);
    // readEntry passes the password in the same way for both ciphers, so the reader picks the
    // cipher from the entry's headers.
    QVERIFY(readEntry(archive, "f", kPassword).intact("text"));
}

QTEST_GUILESS_MAIN(TestEngineAes)
#include "tst_engine_aes.moc"
