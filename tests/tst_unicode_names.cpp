// Entry names and comments beyond ASCII: the UTF-8 flag, Info-ZIP's Unicode
// Path and Comment fields and IBM 437, read and written, with the peers.
// Layer: entry

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Bit 11 of a zip entry's general purpose flags. It covers name and comment together, so one bit
// declares both to be UTF-8; the rows of writeFlag_data turn on this coupling.
const quint16 utf8Flag = 0x0800;

// An Info-ZIP Unicode field (0x7075 path, 0x6375 comment) for stored bytes.
QByteArray unicodeField(quint16 id, const QByteArray &stored, const QString &text) {
    // The stored bytes are passed beside the text because the Info-ZIP field carries a CRC-32 of
    // them. A reader trusts the text only while that checksum matches the name or comment actually
    // in the header.
    return zbUnicodeField(id, stored, text.toUtf8());
}

// Raw header values for one entry, kept as bytes so that a test can store names that are not valid
// in any particular encoding. Only the name is required; the rest default to no flag, no extra
// field and no comment.
struct Fixture {
    QByteArray name;
    quint16 flags = 0;
    QByteArray extra;
    QByteArray comment;
};

// Builds an archive in the order of the list and gives each entry its own position as contents:
// "entry 0", "entry 1" and so on. Tests read that text back to prove that a decoded name led to
// the right entry and not to a neighbour.
QByteArray archiveOf(const QList<Fixture> &entries) {
    ZipBuilder builder;
    int index = 0;
    for (const Fixture &fixture : entries) {
        ZipBuilder::Entry &entry =
            builder.addEntry(fixture.name, "entry " + QByteArray::number(index++));
        // The flags go into both headers so that these agree, while the extra field and the
        // comment below are set in the central directory alone. The tests that use them therefore
        // exercise what is read from there.
        entry.local.flags = fixture.flags;
        entry.central.flags = fixture.flags;
        entry.central.extra = fixture.extra;
        entry.central.comment = fixture.comment;
    }
    return builder.build();
}

// The codec lookup returns null when Qt lacks the codec, so this relies on initTestCase, which
// fails the run before any test gets here.
QString ibm437(const QByteArray &bytes) {
    return QTextCodec::codecForName("IBM 437")->toUnicode(bytes);
}

} // namespace

// Tests in three groups: archives built byte by byte check how names are decoded, archives written
// by the library are inspected by other zip tools, and archives from those tools are read back.
// All files go into one temporary directory that lives as long as the test object, so tests must
// use different file names unless they mean to replace a file.
class TestUnicodeNames : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Returns the full path, or an empty string when the write failed, so a caller can check one
    // value for both.
    QString writeArchive(const QString &name, const QByteArray &bytes) {
        const QString file = path(name);
        return PlovitTest::writeFile(file, bytes) ? file : QString();
    }

    // Writes one entry with the codecs named ("" keeps the default).
    bool writeOne(const QString &archive, const QString &name, const QString &comment,
                  const char *nameCodec, const char *commentCodec) {
        // The codecs are chosen before open, as in the other tests here that pick one. Both
        // pointers are dereferenced to test for an empty string, so they must not be null.
        Plovit zip(archive);
        if (*nameCodec)
            zip.setFileNameCodec(nameCodec);
        if (*commentCodec)
            zip.setCommentCodec(commentCodec);
        if (!zip.open(Plovit::mdCreate))
            return false;
        // Declared after the archive object, so on an early return it is destroyed first, while
        // the archive it points to still exists.
        PlovitFile file(&zip);
        PlovitNewInfo info(name);
        info.comment = comment;
        if (!file.open(QIODevice::WriteOnly, info) || file.write("data") != 4)
            return false;
        // The entry is closed before its archive. Both error codes are read only after the closes,
        // so a failure that shows up while finishing the entry or the archive also makes the
        // result false.
        file.close();
        zip.close();
        return file.getZipError() == ZA_OK && zip.getZipError() == ZA_OK;
    }

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() {
        // A failure here stops the whole run, which lets the other tests use the directory and the
        // IBM 437 codec without checking them again.
        QVERIFY(m_dir.isValid());
        QVERIFY2(QTextCodec::codecForName("IBM 437"), "Qt lacks the IBM 437 codec");
    }

    // The sentence of a failed read names the entry as every other reading
    // decodes it, not through the plain codec.
    void errorSentenceNamesEntryAsDecoded_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("expected");
        // Byte 0x82 is é in IBM 437 and cannot start a UTF-8 sequence. The hex escape ends at the
        // dot, since that is no hex digit.
        const QByteArray cafe437("caf\x82.txt");
        QTest::newRow("IBM 437 bytes") << cafe437 << QByteArray() << QStringLiteral("café.txt");
        // The field's text has an extra "-ü" that the stored bytes lack, so the expected name can
        // only come from the field.
        QTest::newRow("unicode path field")
            << cafe437 << unicodeField(0x7075, cafe437, QStringLiteral("café-ü.txt"))
            << QStringLiteral("café-ü.txt");
    }

    void errorSentenceNamesEntryAsDecoded() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, extra);
        QFETCH(QString, expected);
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry(name, "some stored bytes");
        entry.central.extra = extra;
        // Flipping the lowest bit in both headers keeps them equal to each other but wrong for the
        // data, so the mismatch is found by reading the contents and not by comparing headers.
        entry.local.crc ^= 1;
        entry.central.crc ^= 1;
        QByteArray bytes = builder.build();
        // The buffer works on the array itself, so the array is declared first and outlives both
        // the buffer and the archive object.
        QBuffer device(&bytes);
        Plovit zip(&device);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The contents are read to the end because a checksum can only be judged over all of them;
        // the error code is then taken after close.
        file.readAll();
        file.close();
        QCOMPARE(file.getZipError(), ZA_CRC_ERROR);
        // The quotes are part of the search, so a longer or shorter name around the expected one
        // does not pass.
        QVERIFY2(file.errorString().contains(QLatin1Char('"') + expected + QLatin1Char('"')),
                 qPrintable(file.errorString()));
    }

    // The rows pin an order of precedence: the UTF-8 flag first, then a Unicode field that matches
    // the stored bytes, then the chosen codec, and IBM 437 for bytes that are not UTF-8 when no
    // codec was chosen.
    void readRules_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("flags");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<QByteArray>("codec"); // empty: left at the default
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<QString>("expectedComment");

        const QString cafe = QStringLiteral("café.txt");
        const QByteArray cafe437("caf\x82.txt");
        const QByteArray cafeUtf8 = cafe.toUtf8();
        // Under ISO-8859-1 the two UTF-8 bytes of é, 0xC3 and 0xA9, would come out as two
        // characters, so the expected name shows that the codec was not used.
        QTest::newRow("flag wins over a chosen codec")
            << cafeUtf8 << int(utf8Flag) << QByteArray() << QStringLiteral("naïve").toUtf8()
            << QByteArray("ISO-8859-1") << cafe << QStringLiteral("naïve");
        // The field is built for exactly these stored bytes, so its checksum matches and only the
        // flag can be the reason for ignoring it.
        QTest::newRow("flag wins over a unicode field")
            << cafeUtf8 << int(utf8Flag)
            << unicodeField(0x7075, cafeUtf8, QStringLiteral("other.txt")) << QByteArray()
            << QByteArray() << cafe << QString();
        QTest::newRow("unicode path field")
            << cafe437 << 0 << unicodeField(0x7075, cafe437, QStringLiteral("café-ü.txt"))
            << QByteArray() << QByteArray() << QStringLiteral("café-ü.txt") << QString();
        QTest::newRow("unicode field wins over a chosen codec")
            << cafe437 << 0 << unicodeField(0x7075, cafe437, cafe) << QByteArray()
            << QByteArray("ISO-8859-1") << cafe << QString();
        // The checksum in the field belongs to "cafe.txt" while the entry stores 0x82 in place of
        // the e. The field is dropped and the name falls through to IBM 437, giving "café.txt" and
        // not "wrong.txt".
        QTest::newRow("unicode field for another name")
            << cafe437 << 0 << unicodeField(0x7075, "cafe.txt", QStringLiteral("wrong.txt"))
            << QByteArray() << QByteArray() << cafe << QString();
        // IBM 437 would read 0x94 as a small ö and ISO-8859-1 as a control character. The capital
        // Ö can come only from the comment field.
        QTest::newRow("unicode comment field")
            << QByteArray("a.txt") << 0 << unicodeField(0x6375, "\x94l", QStringLiteral("Öl"))
            << QByteArray("\x94l") << QByteArray("ISO-8859-1") << QStringLiteral("a.txt")
            << QStringLiteral("Öl");
        // Byte by byte, 0x84, 0x94, 0x81 and 0x9B are ä, ö, ü and ¢; in the comment 0x9C is £ and
        // 0xE1 is ß. The name starts with a continuation byte, which rules out UTF-8.
        QTest::newRow("not UTF-8 is IBM 437 by default")
            << QByteArray("\x84\x94\x81\x9b.txt") << 0 << QByteArray() << QByteArray("\x9c 5 \xe1")
            << QByteArray() << QStringLiteral("äöü¢.txt") << QStringLiteral("£ 5 ß");
        // 0xE9 would open a three-byte UTF-8 sequence, but a dot follows, so the bytes are invalid
        // as UTF-8. ISO-8859-1 reads 0xE9 as é, whereas IBM 437 would give Θ.
        QTest::newRow("a chosen codec decodes what is not UTF-8")
            << QByteArray("caf\xe9.txt") << 0 << QByteArray() << QByteArray()
            << QByteArray("ISO-8859-1") << cafe << QString();
        QTest::newRow("chosen IBM 866")
            << QByteArray("\x8c\xae\xe1\xaa\xa2\xa0") << 0 << QByteArray() << QByteArray()
            << QByteArray("IBM 866") << QStringLiteral("Москва") << QString();
    }

    void readRules() {
        QFETCH(QByteArray, name);
        QFETCH(int, flags);
        QFETCH(QByteArray, extra);
        QFETCH(QByteArray, comment);
        QFETCH(QByteArray, codec);
        QFETCH(QString, expectedName);
        QFETCH(QString, expectedComment);
        // Each row replaces the same file. The flags travel as an int column and need the explicit
        // cast, since braces do not allow the narrowing.
        const QString archive = writeArchive(QStringLiteral("rules.zip"),
                                             archiveOf({{name, quint16(flags), extra, comment}}));
        QVERIFY(!archive.isEmpty());

        Plovit zip(archive);
        if (!codec.isEmpty()) {
            zip.setFileNameCodec(codec.constData());
            zip.setCommentCodec(codec.constData());
        }
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        QCOMPARE(zip.getCurrentFileName(), expectedName);
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QCOMPARE(info.name, expectedName);
        QCOMPARE(info.comment, expectedComment);
        // Looked up by the decoded name, exactly and ignoring case.
        QVERIFY(zip.setCurrentFile(QStringLiteral("nothing"), Plovit::csSensitive) == false);
        // This follows a lookup that had to fail, so it also shows that a miss does not spoil the
        // next search.
        QVERIFY(zip.setCurrentFile(expectedName, Plovit::csSensitive));
        // Upper-casing turns "café.txt" into "CAFÉ.TXT", so the comparison has to fold letters
        // beyond ASCII too.
        QVERIFY(zip.setCurrentFile(expectedName.toUpper(), Plovit::csInsensitive));
        // After the lookup in capitals the archive must still report its own spelling, not the one
        // searched for.
        QCOMPARE(zip.getCurrentFileName(), expectedName);
        zip.close();

        // The facade call and the file object made from a path are given no codec here, so only
        // the rows that keep the default can expect the same name from them.
        if (codec.isEmpty()) {
            QCOMPARE(ZeCompress::getFileList(archive), QStringList(expectedName));
            PlovitFile entry(archive, expectedName);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            QCOMPARE(entry.readAll(), QByteArray("entry 0"));
            entry.close();
        }
    }

    // Valid UTF-8 without the flag goes to the default codec: the locale's.
    void utf8WithoutFlagUsesTheLocale() {
        // The expected name is computed with the locale's codec instead of being written out, so
        // the test holds whatever that codec is.
        const QByteArray bytes = QStringLiteral("日本語.txt").toUtf8();
        const QString archive =
            writeArchive(QStringLiteral("noflag.zip"), archiveOf({{bytes, 0, {}, {}}}));
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        QCOMPARE(zip.getCurrentFileName(), QTextCodec::codecForLocale()->toUnicode(bytes));
    }

    // Names one byte apart, as a Windows tool writes them, stay two entries
    // and two files.
    void distinctStoredNamesStayDistinct() {
        // 0x82 and 0x83 are é and â, so the first pair becomes "résumé.txt" and "râsumâ.txt". The
        // second pair is "Ü.txt" and "ü.txt" in one directory, different only in case. A decoder
        // that replaced unknown bytes by one common character would merge the first pair.
        const QList<QByteArray> names = {"r\x82sum\x82.txt", "r\x83sum\x83.txt", "dir\x81/\x9a.txt",
                                         "dir\x81/\x81.txt"};
        QList<Fixture> entries;
        for (const QByteArray &name : names)
            entries.append({name, 0, {}, {}});
        const QString archive = writeArchive(QStringLiteral("distinct.zip"), archiveOf(entries));

        QStringList expected;
        for (const QByteArray &name : names)
            expected << ibm437(name);
        // Two names are also compared with literals, so the expectation does not rest solely on
        // the codec that computed it.
        QCOMPARE(expected.at(0), QStringLiteral("résumé.txt"));
        QCOMPARE(expected.at(2), QStringLiteral("dirü/Ü.txt"));
        QCOMPARE(ZeCompress::getFileList(archive), expected);

        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        for (int i = 0; i < expected.size(); ++i) {
            // The lookup must be case-sensitive, or "dirü/Ü.txt" and "dirü/ü.txt" could find the
            // same entry. The contents then confirm the position.
            QVERIFY(zip.setCurrentFile(expected.at(i), Plovit::csSensitive));
            PlovitFile entry(&zip);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            QCOMPARE(entry.readAll(), "entry " + QByteArray::number(i));
            entry.close();
        }
        zip.close();

        const QString out = path(QStringLiteral("distinct"));
        QString error;
        const QStringList written =
            ZeCompress::extractDir(archive, out, ZeCompress::ExtractOptions(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The count alone would not show one file overwriting another, so the loop below also
        // compares contents: a merged pair would leave the wrong "entry N" under one of the names.
        // This needs a file system that tells ü from Ü.
        QCOMPARE(written.size(), 4);
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(PlovitTest::readFile(out + QLatin1Char('/') + expected.at(i)),
                     "entry " + QByteArray::number(i));
    }

    // The flag is expected when something goes beyond ASCII and both stored texts are valid as
    // UTF-8. Pure ASCII needs no flag, and a single text in another encoding rules it out for
    // both.
    void writeFlag_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QByteArray>("nameCodec");
        QTest::addColumn<QByteArray>("commentCodec");
        QTest::addColumn<bool>("flagged");

        QTest::newRow("ASCII") << QStringLiteral("plain.txt") << QStringLiteral("plain")
                               << QByteArray("UTF-8") << QByteArray("UTF-8") << false;
        QTest::newRow("name beyond ASCII") << QStringLiteral("café/日本語.txt") << QString()
                                           << QByteArray("UTF-8") << QByteArray("UTF-8") << true;
        QTest::newRow("comment beyond ASCII") << QStringLiteral("a.txt") << QStringLiteral("naïve")
                                              << QByteArray("UTF-8") << QByteArray("UTF-8") << true;
        QTest::newRow("name in IBM 437") << QStringLiteral("café.txt") << QString()
                                         << QByteArray("IBM 437") << QByteArray("UTF-8") << false;
        // The name alone would call for the flag, but ï is stored in the comment as the single
        // byte 0xEF, and the flag would wrongly declare that to be UTF-8.
        QTest::newRow("UTF-8 name, Latin-1 comment")
            << QStringLiteral("café.txt") << QStringLiteral("naïve") << QByteArray("UTF-8")
            << QByteArray("ISO-8859-1") << false;
        // "plain" has the same bytes in ISO-8859-1 and UTF-8, so the codec chosen for the comment
        // does not stand in the way of the flag.
        QTest::newRow("Latin-1 ASCII comment, UTF-8 name")
            << QStringLiteral("Größe.txt") << QStringLiteral("plain") << QByteArray("UTF-8")
            << QByteArray("ISO-8859-1") << true;
    }

    void writeFlag() {
        QFETCH(QString, name);
        QFETCH(QString, comment);
        QFETCH(QByteArray, nameCodec);
        QFETCH(QByteArray, commentCodec);
        QFETCH(bool, flagged);
        const QString archive = path(QStringLiteral("flag.zip"));
        QVERIFY(writeOne(archive, name, comment, nameCodec.constData(), commentCodec.constData()));

        // The archive is listed by Python first, so the flag and name bytes are judged by an
        // independent reader and not only by the library that wrote them.
        const QJsonArray listed = Peers::pythonList(archive);
        QCOMPARE(listed.size(), 1);
        const QJsonObject entry = listed.at(0).toObject();
        QCOMPARE(bool(entry.value("flag_bits").toInt() & utf8Flag), flagged);
        // zipfile reads unflagged names as IBM 437, which the IBM 437 case is.
        if (flagged || nameCodec == "IBM 437")
            QCOMPARE(entry.value("filename").toString(), name);
        // Comparing the raw bytes in hex checks the encoding in every row, including the unflagged
        // UTF-8 name that Python shows differently.
        QCOMPARE(QByteArray::fromHex(entry.value("name_hex").toString().toLatin1()),
                 QTextCodec::codecForName(nameCodec)->fromUnicode(name));

        // Read back with the default codecs, the flag or the bytes decide.
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QCOMPARE(info.flags & utf8Flag, flagged ? utf8Flag : 0);
        QCOMPARE(info.name, name);
        // Without the flag the encoding of the comment is not recorded: the 0xEF of the Latin-1
        // "naïve" would be read as ∩ in IBM 437. Only flagged comments can be expected to survive.
        if (flagged)
            QCOMPARE(info.comment, comment);
    }

    // The default name codec on Linux is UTF-8: entries written without
    // choosing one carry the flag, and every peer reads the names.
    void peersReadOurNames() {
        // 106 is the registered MIB number of UTF-8. With another locale codec the default would
        // differ, and the expectations below would not apply.
        if (QTextCodec::codecForLocale()->mibEnum() != 106)
            QSKIP("the locale's codec is not UTF-8");
        const QStringList names = {QStringLiteral("café.txt"), QStringLiteral("日本/語.txt"),
                                   QStringLiteral("Ünïcödé.bin")};
        const QString archive = path(QStringLiteral("ours.zip"));
        {
            // The inner block ends the life of the archive object before any other program opens
            // the file.
            Plovit zip(archive);
            QVERIFY(zip.open(Plovit::mdCreate));
            for (const QString &name : names) {
                PlovitFile file(&zip);
                QVERIFY(file.open(QIODevice::WriteOnly, PlovitNewInfo(name)));
                // Each entry contains its own name in UTF-8, which later ties contents to names.
                // The count is in bytes, not characters: "日本/語.txt" has 8 characters but 14 bytes.
                QCOMPARE(file.write(name.toUtf8()), qint64(name.toUtf8().size()));
                file.close();
                QCOMPARE(file.getZipError(), int(ZA_OK));
            }
            zip.close();
            QCOMPARE(zip.getZipError(), int(ZA_OK));
        }
        const QJsonArray listed = Peers::pythonList(archive);
        QCOMPARE(listed.size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            const QJsonObject entry = listed.at(i).toObject();
            QVERIFY(entry.value("flag_bits").toInt() & utf8Flag);
            QCOMPARE(entry.value("filename").toString(), names.at(i));
        }
        QString log;
        QVERIFY2(Peers::allPeersAccept(archive, QByteArray(), &log), qPrintable(log));
        const QList<Peers::JavaEntry> java = Peers::javaRead(archive, &log);
        // The Java reader returns two records per name, 6 for the 3 names here. The loop compares
        // the first 3 by position.
        QCOMPARE(java.size(), 2 * names.size());
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(java.at(i).name, names.at(i));

        // Info-ZIP unzip makes the files under their own names.
        const QString out = path(QStringLiteral("unzipped"));
        // The directory must exist before unzip is run with it, and the files are then looked up
        // beneath it.
        QVERIFY(QDir().mkpath(out));
        const Peers::Result unzipped =
            Peers::run(QStringLiteral("unzip"), {QStringLiteral("-q"), archive}, out);
        QVERIFY2(unzipped.ok(), unzipped.err.constData());
        for (const QString &name : names)
            QCOMPARE(PlovitTest::readFile(out + QLatin1Char('/') + name), name.toUtf8());
    }

    // What Info-ZIP and Python write with names beyond ASCII reads back as
    // the same names, through the archive object and the facade.
    void peerNamesReadBack() {
        if (QTextCodec::codecForLocale()->mibEnum() != 106)
            QSKIP("the locale's codec is not UTF-8");
        const QStringList names = {QStringLiteral("café.txt"), QStringLiteral("日本/語.txt")};
        const QString work = path(QStringLiteral("peer-tree"));
        // As in the test above, each file holds its own name as UTF-8, so one value serves to
        // check both.
        QList<QPair<QString, QByteArray>> files;
        for (const QString &name : names)
            files.append({name, name.toUtf8()});
        QVERIFY(Peers::makeTree(work, files));
        const QString infoZip = path(QStringLiteral("infozip-names.zip"));
        // The -D option leaves out directory entries. Without it "日本/" would be listed as well,
        // and the comparison with the two names would fail.
        const Peers::Result made = Peers::zip(
            work, {QStringLiteral("-q"), QStringLiteral("-D"), infoZip, names.at(0), names.at(1)});
        QVERIFY2(made.ok(), made.err.constData());
        const QString python = path(QStringLiteral("python-names.zip"));
        // The script takes the names from its arguments and writes them in that order with the
        // same contents as the tree, so both archives can go through one loop.
        const Peers::Result written = Peers::python(QStringLiteral(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    for name in sys.argv[2:]:
        archive.writestr(name, name.encode('utf-8'))
)PY"),
                                                    {python, names.at(0), names.at(1)});
        QVERIFY2(written.ok(), written.err.constData());

        // Info-ZIP in a UTF-8 locale stores the bytes alone (no flag, no
        // field), which the default codec reads; Python sets the flag, which
        // wins over any codec.
        for (const QString &archive : {infoZip, python}) {
            QCOMPARE(ZeCompress::getFileList(archive), names);
            Plovit zip(archive);
            // Only the flagged archive gets a misleading codec, to show that the flag overrides
            // it. The Info-ZIP names have no flag and depend on the default codec, so it is left
            // alone there.
            if (archive == python)
                zip.setFileNameCodec("ISO-8859-1");
            QVERIFY(zip.open(Plovit::mdUnzip));
            for (const QString &name : names) {
                // The archive's path is the failure message, since the same names are looked up in
                // both archives.
                QVERIFY2(zip.setCurrentFile(name, Plovit::csSensitive), qPrintable(archive));
                PlovitFile entry(&zip);
                QVERIFY(entry.open(QIODevice::ReadOnly));
                QCOMPARE(entry.readAll(), name.toUtf8());
                entry.close();
            }
        }
    }
};

// The guiless main creates only a core application, so the tests run without a display. The moc
// file is included below because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestUnicodeNames)
#include "tst_unicode_names.moc"
