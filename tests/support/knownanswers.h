#ifndef PLOVIT_TESTS_KNOWNANSWERS_H
#define PLOVIT_TESTS_KNOWNANSWERS_H

#include <QByteArray>

#include "testsupport.h"

// Bytes another tool wrote once, kept here so that a fault shared by our
// writer and our reader cannot hide behind a round trip.
namespace KnownAnswers {

// tests/data/infozip-traditional-cipher.zip: made by Info-ZIP zip 3.0,
// `zip -X -0 -P 'pass word' kat.zip kat.txt`, from a file of the plaintext
// below dated 2021-01-02 03:04:06. Its one stored entry is encrypted with the
// traditional cipher; flag bit 3 is set, so the header's check byte is the
// high byte of the DOS time (0x1883).
inline QByteArray infoZipEncryptedArchive() {
    return PlovitTest::readFile(PlovitTest::sourceDir() +
                                QStringLiteral("/tests/data/infozip-traditional-cipher.zip"));
}

const char kInfoZipPassword[] = "pass word";
const char kInfoZipName[] = "kat.txt";
const char kInfoZipPlaintext[] = "Plovit known answer: the traditional cipher.\n";
const quint8 kInfoZipCheckByte = 0x18;
// The entry's 57 stored bytes (12 of header, 45 of data) begin behind the
// 30-byte local header and the 7-byte name.
const int kInfoZipDataOffset = 37;
const int kInfoZipStoredSize = 57;

// Derived from the bytes above with Python's zipfile decrypter and the
// application note's key schedule, not with this library.
inline QByteArray infoZipHeaderPlain() {
    return QByteArray::fromHex("29da7e28c65ba130911d8318");
}
inline QByteArray infoZipKeystream() {
    return QByteArray::fromHex(
        "7b64f2cffae06b1d0c82b5135fbbb2e133fdeddbc726947ba32b70df7a13e77d214c9ad399988580"
        "71070413671bae99eaf095ed4e170c112f");
}
const quint32 kKeysAfterPassword[3] = {0x55a0ea7d, 0x9ec387a8, 0x1f3b417e};
const quint32 kKeysAfterEntry[3] = {0xbe8e0e9b, 0x98a4fbed, 0xc3bb09bf};

} // namespace KnownAnswers

#endif
