// The engine's traditional PKWARE cipher: the key schedule, encoding and
// decoding, and the 12-byte header, pinned to bytes Info-ZIP zip wrote.
// Layer: engine

#include <QtTest>

#include <zlib.h>

#include "knownanswers.h"
#include "testsupport.h"

#include <plovit/engine/pk_cipher.h>

namespace {

// The cipher's running state is these three words, so equality here means two sides are in step
// and will treat the next byte alike.
bool sameKeys(const cipher_keys &a, const cipher_keys &b) {
    return a.key0 == b.key0 && a.key1 == b.key1 && a.key2 == b.key2;
}

// Starts the keys afresh from the password, so what the caller's keys held is lost, and leaves
// them as they stand after the last byte for the caller to compare. Bytes must go in order, as
// each decode moves the keys.
QByteArray decodeAll(const char *password, const QByteArray &cipher, cipher_keys *keys) {
    const z_crc_t *table = get_crc_table();
    pk_cipher_init(password, keys, table);
    QByteArray plain;
    // The cast keeps bytes from 0x80 up from turning negative where char is signed.
    for (char byte : cipher)
        plain += char(pk_cipher_decode_byte(keys, table, static_cast<unsigned char>(byte)));
    return plain;
}

} // namespace

// Each slot sets up its own keys. The count of headers made outlives a slot, so tests compare it
// with a reading taken beforehand.
class TestEngineCipher : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void emptyPasswordGivesInitialKeys();
    void encodeDecodeRoundTrip_data();
    void encodeDecodeRoundTrip();
    void keysFollowTheKnownSchedule();
    void infoZipEntryDecrypts();
    void encodingGivesInfoZipBytes();
    void headerCarriesTheDosTime();
    void headersDifferBetweenCalls();
    void headerNeedsTwelveBytes();
};

void TestEngineCipher::emptyPasswordGivesInitialKeys() {
    // Start values other than the initial keys show that init overwrites all three words.
    cipher_keys keys = {1, 2, 3};
    pk_cipher_init("", &keys, get_crc_table());
    QCOMPARE(keys.key0, 0x12345678u);
    QCOMPARE(keys.key1, 0x23456789u);
    QCOMPARE(keys.key2, 0x34567890u);
    // Any password moves all three keys away from there.
    pk_cipher_init("a", &keys, get_crc_table());
    QVERIFY(keys.key0 != 0x12345678u && keys.key1 != 0x23456789u && keys.key2 != 0x34567890u);
}

void TestEngineCipher::encodeDecodeRoundTrip_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("ASCII password") << QByteArray("secret") << PlovitTest::textBytes(5000, 1);
    // The escape \x80 ends at 'p', which is no hex digit, so this password has four bytes, three
    // of them negative in a signed char.
    QTest::newRow("high bytes in password and data")
        << QByteArray("\xff\x80p\xe4") << PlovitTest::randomBytes(5000, 2);
    // constData() of a null QByteArray still points to a terminated empty string, so init gets ""
    // and no null pointer.
    QTest::newRow("empty password") << QByteArray() << PlovitTest::randomBytes(300, 3);
}

void TestEngineCipher::encodeDecodeRoundTrip() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, plain);
    const z_crc_t *table = get_crc_table();
    cipher_keys encoder;
    pk_cipher_init(password.constData(), &encoder, table);
    QByteArray cipher;
    for (char byte : plain)
        cipher += char(pk_cipher_encode_byte(&encoder, table, static_cast<unsigned char>(byte)));
    // Without this check a cipher that changed nothing would pass the round trip.
    QVERIFY(cipher != plain);

    cipher_keys decoder;
    QCOMPARE(decodeAll(password.constData(), cipher, &decoder), plain);
    // Both sides feed the plain byte into their keys, the decoder once it has recovered it, so
    // they end on the same state.
    QVERIFY(sameKeys(encoder, decoder));

    // Decoding reports no error for a wrong password; it just gives other bytes.
    cipher_keys wrong;
    QVERIFY(decodeAll("not it", cipher, &wrong) != plain);
}

// A round trip passes with any fault that encoding and decoding share; these
// pin the cipher to what Info-ZIP wrote.
void TestEngineCipher::keysFollowTheKnownSchedule() {
    using namespace KnownAnswers;
    const z_crc_t *table = get_crc_table();
    cipher_keys keys;
    // Checking the keys here tells a fault in the password step from one in the bytes that follow.
    pk_cipher_init(kInfoZipPassword, &keys, table);
    QCOMPARE(keys.key0, kKeysAfterPassword[0]);
    QCOMPARE(keys.key1, kKeysAfterPassword[1]);
    QCOMPARE(keys.key2, kKeysAfterPassword[2]);
    const QByteArray stored = infoZipEncryptedArchive().mid(kInfoZipDataOffset, kInfoZipStoredSize);
    const QByteArray plain = infoZipHeaderPlain() + QByteArray(kInfoZipPlaintext);
    QCOMPARE(plain.size(), stored.size());
    QByteArray stream;
    for (char byte : plain) {
        // The stream byte comes from the keys before this plain byte enters them; the other order
        // would shift the stream by one.
        stream += char(pk_cipher_stream_byte(&keys));
        pk_cipher_update(&keys, table, static_cast<unsigned char>(byte));
    }
    QCOMPARE(stream.toHex(), infoZipKeystream().toHex());
    QCOMPARE(keys.key0, kKeysAfterEntry[0]);
    QCOMPARE(keys.key1, kKeysAfterEntry[1]);
    QCOMPARE(keys.key2, kKeysAfterEntry[2]);
}

void TestEngineCipher::infoZipEntryDecrypts() {
    using namespace KnownAnswers;
    // The slice holds the 12-byte header too. It has to be decoded first, since the text's keys
    // depend on it.
    const QByteArray stored = infoZipEncryptedArchive().mid(kInfoZipDataOffset, kInfoZipStoredSize);
    cipher_keys keys;
    const QByteArray plain = decodeAll(kInfoZipPassword, stored, &keys);
    QCOMPARE(quint8(plain.at(CIPHER_HEADER_SIZE - 1)), kInfoZipCheckByte);
    QCOMPARE(plain.left(CIPHER_HEADER_SIZE).toHex(), infoZipHeaderPlain().toHex());
    QCOMPARE(plain.mid(CIPHER_HEADER_SIZE), QByteArray(kInfoZipPlaintext));
    QCOMPARE(keys.key0, kKeysAfterEntry[0]);
    QCOMPARE(keys.key1, kKeysAfterEntry[1]);
    QCOMPARE(keys.key2, kKeysAfterEntry[2]);
}

void TestEngineCipher::encodingGivesInfoZipBytes() {
    using namespace KnownAnswers;
    const z_crc_t *table = get_crc_table();
    cipher_keys keys;
    // The known plain header is encoded byte by byte because pk_cipher_make_header puts random
    // bytes in its own, which no fixed answer could match.
    pk_cipher_init(kInfoZipPassword, &keys, table);
    QByteArray cipher;
    for (char byte : infoZipHeaderPlain() + QByteArray(kInfoZipPlaintext))
        cipher += char(pk_cipher_encode_byte(&keys, table, static_cast<unsigned char>(byte)));
    QCOMPARE(cipher.toHex(),
             infoZipEncryptedArchive().mid(kInfoZipDataOffset, kInfoZipStoredSize).toHex());
}

void TestEngineCipher::headerCarriesTheDosTime() {
    const z_crc_t *table = get_crc_table();
    const quint32 dosDateTime = 0x5A8BB4C7; // time half 0xB4C7
    cipher_keys writer;
    unsigned char header[CIPHER_HEADER_SIZE];
    // The shift drops the date half: 0x5A8BB4C7 becomes 0xB4C70000. The top two bytes end the
    // header, high one last, so plain[10] is 0xC7 and plain[11] is 0xB4.
    QCOMPARE(pk_cipher_make_header("pw", header, sizeof header, &writer, table, dosDateTime << 16),
             int(CIPHER_HEADER_SIZE));
    cipher_keys reader;
    const QByteArray plain =
        decodeAll("pw", QByteArray(reinterpret_cast<const char *>(header), sizeof header), &reader);
    QCOMPARE(quint8(plain[10]), quint8(0xC7));
    QCOMPARE(quint8(plain[11]), quint8(0xB4));
    // The writer's keys are left where the reader's stand after the header.
    QVERIFY(sameKeys(writer, reader));
    // Data carries on from the header's keys with no new init. The inner encode moves only the
    // writer, the outer decode only the reader.
    QCOMPARE(pk_cipher_decode_byte(&reader, table, pk_cipher_encode_byte(&writer, table, 'Z')),
             static_cast<unsigned char>('Z'));
}

void TestEngineCipher::headersDifferBetweenCalls() {
    const z_crc_t *table = get_crc_table();
    cipher_keys keys;
    unsigned char first[CIPHER_HEADER_SIZE];
    unsigned char second[CIPHER_HEADER_SIZE];
    const quint32 before = pk_cipher_headers_made();
    // Password and check value are the same in both calls, leaving the random bytes as the only
    // source of difference.
    pk_cipher_make_header("pw", first, sizeof first, &keys, table, 0x12340000);
    pk_cipher_make_header("pw", second, sizeof second, &keys, table, 0x12340000);
    QCOMPARE(pk_cipher_headers_made(), before + 2);
    // Ten random bytes: equal headers would be a 1 in 2^80 coincidence.
    QVERIFY(memcmp(first, second, 10) != 0);
}

void TestEngineCipher::headerNeedsTwelveBytes() {
    cipher_keys keys = {7, 8, 9};
    // The array has all 12 bytes though the call is told 11, so a stray write of a full header
    // stays in bounds and shows against the 0xAB fill.
    unsigned char area[CIPHER_HEADER_SIZE];
    memset(area, 0xAB, sizeof area);
    const quint32 before = pk_cipher_headers_made();
    QCOMPARE(pk_cipher_make_header("pw", area, CIPHER_HEADER_SIZE - 1, &keys, get_crc_table(), 0),
             0);
    QCOMPARE(pk_cipher_headers_made(), before);
    // A refused call returns 0 before it touches the keys, the buffer or the count.
    QVERIFY(sameKeys(keys, cipher_keys{7, 8, 9}));
    for (unsigned char byte : area)
        QCOMPARE(byte, static_cast<unsigned char>(0xAB));
}

// Runs without a GUI application, so no display is needed. The .moc include must follow the class,
// as Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(TestEngineCipher)
#include "tst_engine_cipher.moc"
