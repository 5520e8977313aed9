// Reading the directory through the archive object: entry fields against what
// peers report, name lookup and its limits, codecs, dates.
// Layer: archive

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/zip_writer.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Writes an archive with Python's zipfile from a JSON description: a global
// comment and entries with name, data, method, date, comment, extra and
// external attributes (bytes as hex). An entry with "cp437" set has its name
// stored in code page 437, as zipfile writes only ASCII or UTF-8 by itself.
const char makeScript[] = R"PY(
import json, sys, zipfile
class Cp437Info(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits
path, wanted = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(path, 'w') as archive:
    archive.comment = bytes.fromhex(wanted.get('comment', ''))
    for e in wanted.get('entries', []):
        kind = Cp437Info if e.get('cp437') else zipfile.ZipInfo
        info = kind(e['name'], tuple(e.get('date', [2020, 5, 17, 9, 41, 30])))
        info.compress_type = e.get('method', zipfile.ZIP_DEFLATED)
        info.comment = bytes.fromhex(e.get('comment', ''))
        info.extra = bytes.fromhex(e.get('extra', ''))
        info.external_attr = e.get('external', 0)
        archive.writestr(info, bytes.fromhex(e.get('data', '')))
)PY";

// Passes the target path and the layout, as compact JSON, to the script above, which reads them as
// sys.argv[1] and sys.argv[2]. The whole layout is one command-line argument, so entry data has to
// stay modest: hex doubles it, and 40000 bytes already take 80000 characters. On failure the
// peer's error output is logged and false comes back for the caller's QVERIFY.
bool pythonZip(const QString &path, const QJsonObject &layout) {
    const Peers::Result result = Peers::python(
        QString::fromLatin1(makeScript),
        {path, QString::fromUtf8(QJsonDocument(layout).toJson(QJsonDocument::Compact))});
    if (!result.ok())
        qWarning("python zipfile failed: %s", result.err.constData());
    return result.ok();
}

// JSON strings hold text, not arbitrary bytes, so data, comments and extra fields cross to Python
// as hex, which the script undoes with bytes.fromhex. The same form is used to compare raw bytes
// with what the peer lists.
QString hex(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// Sets just the two keys each entry needs. Whatever the caller does not add falls back to the
// script's defaults: deflate, 2020-05-17 09:41:30, and no comment, extra field or external
// attributes.
QJsonObject entry(const QString &name, const QByteArray &data = QByteArray()) {
    QJsonObject object;
    object[QStringLiteral("name")] = name;
    object[QStringLiteral("data")] = hex(data);
    return object;
}

// Writes one stored entry through the writer handle, with its name encoded by
// the archive's own file-name codec, as the entry stream does.
bool addEntry(Plovit &zip, const QString &name, const zr_date &date = {30, 41, 9, 17, 4, 2020}) {
    // The handle comes untyped from the archive object. The cast holds only for an archive open
    // for writing, so callers open with mdCreate first.
    auto *handle = static_cast<zw_handle *>(zip.getZipFile());
    const QByteArray encoded = zip.getFileNameCodec()->fromUnicode(name);
    zw_entry_info info = {};
    // Everything but the date stays zero from the initialiser. The date runs from seconds up to
    // the year with months counted from 0, so the default {30, 41, 9, 17, 4, 2020} means 17 May
    // 2020, 09:41:30.
    info.broken_down_date = date;
    if (zw_open_entry(handle, encoded.constData(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                      -15, 8, 0, nullptr, 0) != ZA_OK)
        return false;
    if (zw_write_entry(handle, "x", 1) != ZA_OK)
        return false;
    return zw_close_entry(handle) == ZA_OK;
}

// Takes the peer's six numbers, year first and seconds last, with months counted from 1 as QDate
// wants them. The result is in local time, since a ZIP date carries no zone. A missing value turns
// into zeros and so into an invalid date.
QDateTime peerDate(const QJsonValue &value) {
    const QJsonArray f = value.toArray();
    return QDateTime(QDate(f[0].toInt(), f[1].toInt(), f[2].toInt()),
                     QTime(f[3].toInt(), f[4].toInt(), f[5].toInt()));
}

} // namespace

// Qt Test runs the private slots in order and calls a test once for each row of its _data partner.
// Every test builds its own archive, so none relies on an earlier one; all they share is the
// temporary folder.
class TestArchiveEntries : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void fieldsMatchPeer_data();
    void fieldsMatchPeer();
    void lookup_data();
    void lookup();
    void lookupStopsAtEmptyName();
    void noEntriesBehindStub();
    void longStoredName();
    void longFieldsReadWhole_data();
    void longFieldsReadWhole();
    void peerNamesUnderCodec_data();
    void peerNamesUnderCodec();
    void lookupUsesCurrentCodec();
    void namesReadBackThroughCodec_data();
    void namesReadBackThroughCodec();
    void zeroDosDateIsInvalid();
    void writtenDateReadsBack_data();
    void writtenDateReadsBack();

private:
    // Holds the archives that a peer process has to read or write by path, and is removed with the
    // test object. names.zip and codec.zip are written anew for each data row, so every row
    // replaces the file of the row before.
    QTemporaryDir dir;
};

// The peer string also becomes the name of the work folder and of the archive, so each row needs
// its own value, usable as a file name.
void TestArchiveEntries::fieldsMatchPeer_data() {
    QTest::addColumn<QString>("peer");
    QTest::newRow("python zipfile") << QStringLiteral("python");
    QTest::newRow("Info-ZIP zip") << QStringLiteral("infozip");
}

// Each branch leaves an archive at path and its expected comment in globalComment. From there on
// both rows run the same checks: Python lists the archive, and the walk through Plovit is compared
// with that list entry by entry.
void TestArchiveEntries::fieldsMatchPeer() {
    QFETCH(QString, peer);
    const QString work = dir.filePath(peer);
    // The archive lies beside the work folder, not in it, so the recursive zip run below does not
    // meet its own output.
    const QString path = work + QStringLiteral(".zip");
    QByteArray globalComment;
    if (peer == QLatin1String("python")) {
        QJsonObject stored = entry(QStringLiteral("stored.bin"), PlovitTest::randomBytes(700, 1));
        // Method 0 is stored; the other entries keep the script's deflate default, so the method
        // comparison sees two different values.
        stored[QStringLiteral("method")] = 0;
        stored[QStringLiteral("comment")] = hex("entry comment \xc3\xbc");
        // One well-formed extra block: a two-byte ID, the length 4 as the little-endian bytes 04
        // 00, then the four bytes "abcd", eight bytes in all.
        stored[QStringLiteral("extra")] = hex(QByteArray::fromHex("feca0400") + "abcd");
        // 0x81A40000 is 2175008768, above the largest int, so it is stored as qint64 here and read
        // back through toLongLong below.
        stored[QStringLiteral("external")] = qint64(0x81A40000u);
        // The seconds are even because DOS time counts in steps of two; 59 would not come back
        // unchanged.
        stored[QStringLiteral("date")] = QJsonArray{1999, 12, 31, 23, 59, 58};
        QJsonObject dirEntry = entry(QStringLiteral("folder/"));
        dirEntry[QStringLiteral("external")] = qint64(0x41ED0010u);
        const QJsonArray entries{
            stored, entry(QStringLiteral("folder/text.txt"), PlovitTest::textBytes(40000, 2)),
            dirEntry};
        globalComment = "global \xc3\xa9";
        QVERIFY(pythonZip(path, QJsonObject{{QStringLiteral("entries"), entries},
                                            {QStringLiteral("comment"), hex(globalComment)}}));
    } else {
        QVERIFY(Peers::makeTree(work,
                                {{QStringLiteral("a.txt"), PlovitTest::textBytes(30000, 3)},
                                 {QStringLiteral("empty"), QByteArray()},
                                 {QStringLiteral("sub/"), QByteArray()},
                                 {QStringLiteral("sub/b.bin"), PlovitTest::randomBytes(5000, 4)}}));
        globalComment = "made by Info-ZIP";
        // With -z, zip reads the archive comment from standard input up to a line holding a single
        // full stop, hence the "\n.\n" after the text. Running in the work folder on "." keeps the
        // stored names relative to it.
        const Peers::Result made = Peers::run(QStringLiteral("zip"),
                                              {QStringLiteral("-r"), QStringLiteral("-q"),
                                               QStringLiteral("-z"), path, QStringLiteral(".")},
                                              work, globalComment + "\n.\n");
        QVERIFY2(made.ok(), made.err.constData());
    }
    const QJsonArray listed = Peers::pythonList(path);
    // Checked at once, so that a listing that failed shows up here and not as a puzzling count
    // mismatch further down.
    QVERIFY(!listed.isEmpty());

    Plovit zip(path);
    // The entry names are plain ASCII in both rows. The codec choice matters for the comments,
    // where the Python row has two-byte UTF-8 sequences.
    zip.setFileNameCodec("UTF-8");
    zip.setCommentCodec("UTF-8");
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount(), listed.size());
    QCOMPARE(zip.getComment(), QString::fromUtf8(globalComment));
    int index = 0;
    // The index advances together with the archive's own cursor, so listed[index] describes the
    // current entry as long as both sides keep directory order.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++index) {
        // Stops the test if the walk yields more entries than the peer listed; the comparison
        // after the loop catches a walk that yields fewer.
        QVERIFY(index < listed.size());
        const QJsonObject expected = listed[index].toObject();
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QCOMPARE(zip.getZipError(), int(ZA_OK));
        QCOMPARE(info.name, expected[QStringLiteral("filename")].toString());
        QCOMPARE(zip.getCurrentFileName(), info.name);
        // zipfile reports the low byte of the two version fields.
        QCOMPARE(int(info.versionCreated & 0xFF),
                 expected[QStringLiteral("create_version")].toInt());
        QCOMPARE(int(info.versionNeeded & 0xFF),
                 expected[QStringLiteral("extract_version")].toInt());
        QCOMPARE(int(info.flags), expected[QStringLiteral("flag_bits")].toInt());
        QCOMPARE(int(info.method), expected[QStringLiteral("compress_type")].toInt());
        // An extended timestamp, where the peer wrote one, holds the time exactly.
        qint64 seconds = 0;
        if (PlovitTest::extendedModTime(info.extra, &seconds))
            QCOMPARE(info.dateTime, QDateTime::fromSecsSinceEpoch(seconds));
        else
            QCOMPARE(info.dateTime, peerDate(expected[QStringLiteral("date_time")]));
        // CRC and sizes are unsigned 32-bit values. Those above 2147483647 do not fit an int, and
        // toInt() would then return its default of 0, so the comparison goes through 64 bits.
        QCOMPARE(qint64(info.crc), expected[QStringLiteral("crc")].toVariant().toLongLong());
        QCOMPARE(qint64(info.compressedSize),
                 expected[QStringLiteral("compress_size")].toVariant().toLongLong());
        QCOMPARE(qint64(info.uncompressedSize),
                 expected[QStringLiteral("file_size")].toVariant().toLongLong());
        QCOMPARE(int(info.diskNumberStart), 0);
        QCOMPARE(int(info.internalAttr), expected[QStringLiteral("internal_attr")].toInt());
        QCOMPARE(qint64(info.externalAttr),
                 expected[QStringLiteral("external_attr")].toVariant().toLongLong());
        // The decoded comment is encoded again with the same codec and compared as bytes, which
        // also shows that decoding lost nothing.
        QCOMPARE(hex(zip.getCommentCodec()->fromUnicode(info.comment)),
                 expected[QStringLiteral("comment_hex")].toString());
        QCOMPARE(hex(info.extra), expected[QStringLiteral("extra_hex")].toString());
    }
    QCOMPARE(index, listed.size());
    // Stepping past the last entry leaves no current one, yet the status stays ZA_OK: the end of
    // the directory is not an error.
    QVERIFY(!zip.hasCurrentFile());
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    zip.close();
}

// The case-sensitivity column is an int rather than the enum so that a row can pass a value with
// no enumerator, such as 7. Expected names refer to the four entries that lookup() builds, in that
// order.
void TestArchiveEntries::lookup_data() {
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<int>("cs");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("current"); // null: no current entry
    QTest::addColumn<int>("status");

    const QString first = QStringLiteral("docs/");
    const QString upper = QStringLiteral("Readme.TXT");
    const QString lower = QStringLiteral("readme.txt");
    const QString umlaut = QStringLiteral("\u00c4rger.txt");
    // A case-sensitive search has to pass over Readme.TXT, which comes earlier, and land on
    // readme.txt.
    QTest::newRow("exact") << lower << 1 << true << lower << 0;
    QTest::newRow("exact, case differs")
        << QStringLiteral("README.TXT") << 1 << false << QString() << 0;
    // README.txt equals two entries when case is ignored. The earlier one in the directory wins,
    // so the current name reads Readme.TXT.
    QTest::newRow("csDefault takes the first match")
        << QStringLiteral("README.txt") << 0 << true << upper << 0;
    QTest::newRow("csInsensitive") << lower << 2 << true << upper << 0;
    QTest::newRow("any other value compares without case")
        << QStringLiteral("README.TXT") << 7 << true << upper << 0;
    QTest::newRow("non-ASCII without case")
        << QStringLiteral("\u00e4RGER.TXT") << 0 << true << umlaut << 0;
    QTest::newRow("non-ASCII exact")
        << QStringLiteral("\u00e4rger.txt") << 1 << false << QString() << 0;
    QTest::newRow("missing") << QStringLiteral("nothere") << 0 << false << QString() << 0;
    // A null or empty name is a request to have no current entry, and it succeeds: the result is
    // true although nothing is selected.
    QTest::newRow("empty deselects") << QString() << 0 << true << QString() << 0;
    // 256 units is the longest name accepted. The search runs, finds nothing and clears the
    // current entry with status 0, whereas one unit more changes the status and leaves docs/
    // selected.
    QTest::newRow("256 units are searched")
        << QString(256, QLatin1Char('x')) << 1 << false << QString() << 0;
    // Refused before the walk, so the entry current before stays current.
    QTest::newRow("257 units are refused")
        << QString(257, QLatin1Char('x')) << 1 << false << first << int(ZA_PARAM_ERROR);
}

void TestArchiveEntries::lookup() {
    QFETCH(QString, wanted);
    QFETCH(int, cs);
    QFETCH(bool, found);
    QFETCH(QString, current);
    QFETCH(int, status);
    ZipBuilder builder;
    builder.addEntry("docs/", QByteArray());
    builder.addEntry("Readme.TXT", "upper");
    builder.addEntry("readme.txt", "lower");
    builder.addEntry("\xc3\x84rger.txt", "umlaut");
    // Declared before the archive so that it is destroyed after it; the archive works on this
    // device through a pointer.
    QBuffer buffer;
    buffer.setData(builder.build());

    Plovit zip(&buffer);
    zip.setFileNameCodec("UTF-8");
    QVERIFY(zip.open(Plovit::mdUnzip));
    // Starts every row on docs/, which makes the three outcomes distinguishable: the lookup moved
    // to a match, cleared the selection, or left it alone.
    QVERIFY(zip.goToFirstFile());
    QCOMPARE(zip.setCurrentFile(wanted, Plovit::CaseSensitivity(cs)), found);
    QCOMPARE(zip.getZipError(), status);
    // QCOMPARE treats a null and an empty QString as equal, so the name check alone could not tell
    // "no entry" from an entry with an empty name. This line makes that distinction.
    QCOMPARE(zip.hasCurrentFile(), !current.isNull());
    QCOMPARE(zip.getCurrentFileName(), current);
    zip.close();
}

// The search goes through the directory from the start and ends at an entry whose name is empty.
// first.txt lies before it and is found; last.txt lies behind it and is not, although the
// directory holds it.
void TestArchiveEntries::lookupStopsAtEmptyName() {
    ZipBuilder builder;
    builder.addEntry("first.txt", "1");
    builder.addEntry("", "the nameless one");
    builder.addEntry("last.txt", "3");
    QBuffer buffer;
    buffer.setData(builder.build());
    Plovit zip(&buffer);
    QVERIFY(zip.open(Plovit::mdUnzip));

    QVERIFY(zip.setCurrentFile(QStringLiteral("first.txt")));
    QVERIFY(!zip.setCurrentFile(QStringLiteral("last.txt")));
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    // The walk stopped on the nameless entry, which stays current.
    QVERIFY(zip.hasCurrentFile());
    QVERIFY(zip.getCurrentFileName().isEmpty());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QVERIFY(info.name.isEmpty());
    // "the nameless one" is 16 bytes long, which proves that the current entry is the middle one.
    QCOMPARE(info.uncompressedSize, quint32(16));
    zip.close();
}

void TestArchiveEntries::noEntriesBehindStub() {
    const QString path = dir.filePath(QStringLiteral("empty.zip"));
    // Without an "entries" key the script adds nothing, and the file consists of the end record
    // and the comment.
    QVERIFY(pythonZip(path, QJsonObject{{QStringLiteral("comment"), hex("nothing inside")}}));
    QBuffer buffer;
    // The 18 bytes in front move the archive, while the offsets recorded in it still count from
    // its own first byte. Opening has to cope with that difference.
    buffer.setData("MZ a program stub\n" + PlovitTest::readFile(path));

    Plovit zip(&buffer);
    zip.setCommentCodec("UTF-8");
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount(), 0);
    QCOMPARE(zip.getComment(), QStringLiteral("nothing inside"));
    // An empty archive is a valid one: there is simply no first entry.
    QVERIFY(!zip.goToFirstFile());
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.hasCurrentFile());
    // Looking up a name in an empty directory is an ordinary miss: false, with no error status.
    QVERIFY(!zip.setCurrentFile(QStringLiteral("anything")));
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.hasCurrentFile());
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
}

void TestArchiveEntries::longStoredName() {
    // 5 + 295 gives a name of 300 units, which is 44 more than getCurrentFileName() returns.
    const QString name = QStringLiteral("long/") + QString(295, QLatin1Char('n'));
    const QString path = dir.filePath(QStringLiteral("long.zip"));
    QVERIFY(pythonZip(path, QJsonObject{{QStringLiteral("entries"),
                                         QJsonArray{entry(QStringLiteral("short.txt"), "s"),
                                                    entry(name, "long")}}}));
    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    QVERIFY(zip.goToNextFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    // The two ways to read a name differ here: getCurrentFileInfo() gives all 300 units,
    // getCurrentFileName() the first 256.
    QCOMPARE(info.name, name);
    QCOMPARE(zip.getCurrentFileName(), name.left(256));

    // The lookup compares against the cut form; the whole name is too long.
    QVERIFY(zip.setCurrentFile(QStringLiteral("short.txt")));
    // Moving to short.txt beforehand means this lookup has to find the long entry again and cannot
    // pass merely because it was still current.
    QVERIFY(zip.setCurrentFile(name.left(256), Plovit::csSensitive));
    QCOMPARE(zip.getCurrentFileName(), name.left(256));
    QVERIFY(!zip.setCurrentFile(name, Plovit::csSensitive));
    QCOMPARE(zip.getZipError(), int(ZA_PARAM_ERROR));
    zip.close();
}

// Names, extra fields and comments of every length come whole, on both sides
// of the length up to which one call reads them.
void TestArchiveEntries::longFieldsReadWhole_data() {
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<int>("extraLength");
    QTest::addColumn<int>("commentLength");
    QTest::newRow("all 1024") << 1024 << 1024 << 1024;
    QTest::newRow("name 1025") << 1025 << 8 << 0;
    QTest::newRow("extra field 1025") << 10 << 1025 << 0;
    QTest::newRow("comment 1025") << 10 << 0 << 1025;
    // 65535 is the most that the 16-bit length fields of a directory record can express.
    QTest::newRow("extra field and comment 65535") << 10 << 65535 << 65535;
}

// Puts the long entry between two short ones, so that reading it also has to leave the position of
// its successor intact.
void TestArchiveEntries::longFieldsReadWhole() {
    QFETCH(int, nameLength);
    QFETCH(int, extraLength);
    QFETCH(int, commentLength);
    // Newlines become underscores one for one, which keeps the length. truncate() can only
    // shorten, so the size checks below catch test data that came out too short.
    QByteArray name = PlovitTest::textBytes(nameLength, 1).replace('\n', '_');
    name.truncate(nameLength);
    // One extra block of the largest size the length allows.
    QByteArray extra;
    if (extraLength > 0) {
        // extraLength includes the four-byte block header, so a row needs 0 or at least 4. For
        // 1025 the data is 1021 bytes, 0x03FD, written low byte first as FD 03; for 65535 it is
        // 65531, or FB FF.
        const QByteArray data = PlovitTest::randomBytes(extraLength - 4, 2);
        extra =
            QByteArray::fromHex("feca") + char(data.size() & 0xFF) + char(data.size() >> 8) + data;
    }
    QByteArray comment = PlovitTest::textBytes(commentLength, 3);
    comment.truncate(commentLength);
    QCOMPARE(name.size(), nameLength);
    QCOMPARE(extra.size(), extraLength);
    QCOMPARE(comment.size(), commentLength);

    ZipBuilder builder;
    builder.addEntry("first", "1");
    // The reference is filled in before the next addEntry() call, so nothing depends on it
    // surviving another insertion. Only the central record is changed, as that is where the
    // directory fields are read from.
    ZipBuilder::Entry &entry = builder.addEntry(name, "contents");
    entry.central.extra = extra;
    entry.central.comment = comment;
    builder.addEntry("last", "3");
    QBuffer device;
    device.setData(builder.build());
    Plovit zip(&device);
    // Latin-1 maps each byte to exactly one character, so 1025 bytes must come back as 1025 units
    // and fromLatin1() gives the exact expected text.
    zip.setFileNameCodec("ISO-8859-1");
    zip.setCommentCodec("ISO-8859-1");
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    QVERIFY(zip.goToNextFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.name, QString::fromLatin1(name));
    QCOMPARE(info.extra.toHex(), extra.toHex());
    QCOMPARE(info.comment, QString::fromLatin1(comment));
    QCOMPARE(info.uncompressedSize, quint32(8));
    // The next entry's fields are not disturbed by the long ones.
    QVERIFY(zip.goToNextFile());
    // The same info object is used again on purpose: an extra field or comment left over from the
    // long entry would show up in the checks below.
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.name, QStringLiteral("last"));
    QVERIFY(info.extra.isEmpty());
    QVERIFY(info.comment.isEmpty());
    zip.close();
}

void TestArchiveEntries::peerNamesUnderCodec_data() {
    QTest::addColumn<bool>("cp437");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("expected");
    // The Japanese characters do not exist in code page 437, so this name can only be stored as
    // UTF-8; the other name has to be encodable in CP437.
    const QString utf8Name = QStringLiteral("Gr\u00fc\u00dfe/\u65e5\u672c.txt");
    const QString dosName = QStringLiteral("\u00dcber \u00bd.txt");
    QTest::newRow("UTF-8 (flag bit 11)") << false << utf8Name << QByteArray("UTF-8") << utf8Name;
    // In CP437 the U with umlaut is byte 9A and the one-half sign is AB. Read as Latin-1, the same
    // bytes give U+009A and a left guillemet, which is what the last row expects.
    QTest::newRow("CP437") << true << dosName << QByteArray("IBM 437") << dosName;
    // The codec alone decides: the same bytes under another codec.
    QTest::newRow("CP437 bytes as Latin-1") << true << dosName << QByteArray("ISO-8859-1")
                                            << QString::fromLatin1("\x9a"
                                                                   "ber \xab.txt");
}

void TestArchiveEntries::peerNamesUnderCodec() {
    QFETCH(bool, cp437);
    QFETCH(QString, name);
    QFETCH(QByteArray, codec);
    QFETCH(QString, expected);
    const QString path = dir.filePath(QStringLiteral("names.zip"));
    QJsonObject only = entry(name, "contents");
    only[QStringLiteral("cp437")] = cp437;
    only[QStringLiteral("comment")] = hex("Kommentar \xc3\xbc");
    QVERIFY(pythonZip(path, QJsonObject{{QStringLiteral("entries"), QJsonArray{only}}}));
    const QJsonArray listed = Peers::pythonList(path);
    QCOMPARE(listed.size(), 1);
    // zipfile decodes a name as UTF-8 when flag bit 11 is set and as CP437 otherwise. Getting the
    // original name back shows that the archive was stored the way the row intends before Plovit
    // reads it.
    QCOMPARE(listed[0].toObject()[QStringLiteral("filename")].toString(), name);

    Plovit zip(path);
    zip.setFileNameCodec(codec.constData());
    zip.setCommentCodec("UTF-8");
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    QCOMPARE(zip.getCurrentFileName(), expected);
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.name, expected);
    // 0x800 is bit 11, the UTF-8 mark. It is reported in the flags but does not override the codec
    // that was set.
    QCOMPARE(bool(info.flags & 0x800), !cp437);
    // The entry comment follows the comment codec, not the name's.
    QCOMPARE(info.comment, QStringLiteral("Kommentar \u00fc"));
    QVERIFY(zip.setCurrentFile(expected, Plovit::csSensitive));
    zip.close();
}

// The stored bytes C3 A9 are one character in UTF-8 but two in Latin-1. The first lookup therefore
// misses, and the second succeeds on the same open archive once the codec changes, so names must
// be decoded anew for each lookup.
void TestArchiveEntries::lookupUsesCurrentCodec() {
    ZipBuilder builder;
    builder.addEntry("caf\xc3\xa9.txt", "coffee");
    QBuffer buffer;
    buffer.setData(builder.build());
    Plovit zip(&buffer);
    zip.setFileNameCodec("ISO-8859-1");
    QVERIFY(zip.open(Plovit::mdUnzip));
    const QString name = QStringLiteral("caf\u00e9.txt");
    QVERIFY(!zip.setCurrentFile(name));
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    zip.setFileNameCodec("UTF-8");
    QVERIFY(zip.setCurrentFile(name));
    QCOMPARE(zip.getCurrentFileName(), name);
    zip.close();
}

// Each name and comment must be encodable in its row's codec; a character outside it would be
// replaced on writing and the round trip would fail.
void TestArchiveEntries::namesReadBackThroughCodec_data() {
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("comment");
    QTest::newRow("UTF-8") << QByteArray("UTF-8") << QStringLiteral("\u65e5\u672c\u8a9e/\u00e9.txt")
                           << QStringLiteral("\u30b3\u30e1\u30f3\u30c8");
    QTest::newRow("IBM 437") << QByteArray("IBM 437") << QStringLiteral("\u00c4rger \u00bd.txt")
                             << QStringLiteral("\u2591\u2592\u2593 box");
    QTest::newRow("ISO-8859-1") << QByteArray("ISO-8859-1") << QStringLiteral("caf\u00e9.txt")
                                << QStringLiteral("\u00bfqu\u00e9?");
    QTest::newRow("KOI8-R") << QByteArray("KOI8-R") << QStringLiteral("\u041f\u0440\u0438.txt")
                            << QStringLiteral("\u0442\u0435\u043a\u0441\u0442");
}

void TestArchiveEntries::namesReadBackThroughCodec() {
    QFETCH(QByteArray, codec);
    QFETCH(QString, name);
    QFETCH(QString, comment);
    QTextCodec *textCodec = QTextCodec::codecForName(codec);
    // codecForName() returns null when Qt does not know the codec, and the pointer is used further
    // down.
    QVERIFY(textCodec);
    const QString path = dir.filePath(QStringLiteral("codec.zip"));
    Plovit zip(path);
    // Set before anything is written, because addEntry() asks the archive for this codec to encode
    // the name.
    zip.setFileNameCodec(codec.constData());
    zip.setCommentCodec(codec.constData());
    QVERIFY(zip.open(Plovit::mdCreate));
    QVERIFY(addEntry(zip, name));
    // The comment belongs to the end record, so it is handed over before close() completes the
    // archive.
    zip.setComment(comment);
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));

    // The bytes on disk are the codec's, and they read back as written.
    const QJsonArray listed = Peers::pythonList(path);
    QCOMPARE(listed.size(), 1);
    // Compares raw bytes, since the name as Python decodes it would depend on flag bit 11 and not
    // on the codec used here.
    QCOMPARE(listed[0].toObject()[QStringLiteral("name_hex")].toString(),
             hex(textCodec->fromUnicode(name)));
    // The same object is opened again without setting the codecs a second time; the comparisons
    // below rely on their surviving close().
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getComment(), comment);
    QVERIFY(zip.setCurrentFile(name, Plovit::csSensitive));
    QCOMPARE(zip.getCurrentFileName(), name);
    zip.close();
}

// A DOS date of 0 decodes to month 0 and day 0, which is no calendar day. The entry itself must
// still read normally, with only its dateTime invalid.
void TestArchiveEntries::zeroDosDateIsInvalid() {
    ZipBuilder builder;
    builder.addEntry("dateless", "no date", 0, 0);
    QBuffer buffer;
    buffer.setData(builder.build());
    Plovit zip(&buffer);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.name, QStringLiteral("dateless"));
    QVERIFY(!info.dateTime.isValid());
    zip.close();
}

void TestArchiveEntries::writtenDateReadsBack_data() {
    QTest::addColumn<QDateTime>("when");
    // DOS time holds even seconds only.
    QTest::newRow("first DOS day") << QDateTime(QDate(1980, 1, 1), QTime(0, 0, 0));
    QTest::newRow("ordinary") << QDateTime(QDate(2021, 7, 15), QTime(13, 45, 58));
    QTest::newRow("leap day") << QDateTime(QDate(2024, 2, 29), QTime(6, 7, 8));
    // The DOS year is seven bits counted from 1980, so 1980 + 127 = 2107 is the last one that
    // fits.
    QTest::newRow("last DOS day") << QDateTime(QDate(2107, 12, 31), QTime(23, 59, 58));
}

// Checks the date twice: through Plovit's own reader, then through Python. A mistake made alike in
// writing and reading would cancel out in the first check but not in the second.
void TestArchiveEntries::writtenDateReadsBack() {
    QFETCH(QDateTime, when);
    const QDate d = when.date();
    const QTime t = when.time();
    // zr_date counts months from 0 and QDate from 1, hence the subtraction: December is passed as
    // 11 and must come back as 12.
    const zr_date date = {uint32_t(t.second()), uint32_t(t.minute()),    uint32_t(t.hour()),
                          uint32_t(d.day()),    uint32_t(d.month() - 1), uint32_t(d.year())};
    QBuffer buffer;
    Plovit zip(&buffer);
    QVERIFY(zip.open(Plovit::mdCreate));
    QVERIFY(addEntry(zip, QStringLiteral("dated"), date));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));

    // Reads from the buffer that was just written; close() has to come first, as the directory is
    // complete only then.
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    // Date, time and time spec are compared one by one because QDateTime's equality looks at the
    // instant and would accept the same moment in another time spec.
    QCOMPARE(info.dateTime.date(), d);
    QCOMPARE(info.dateTime.time(), t);
    QCOMPARE(info.dateTime.timeSpec(), Qt::LocalTime);
    zip.close();

    const QString path = dir.filePath(QStringLiteral("dated.zip"));
    // Python reads by path, so the bytes in memory are first copied to a file.
    QVERIFY(PlovitTest::writeFile(path, buffer.data()));
    const QJsonArray listed = Peers::pythonList(path);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(peerDate(listed[0].toObject()[QStringLiteral("date_time")]), when);
}

// Supplies a main() with a QCoreApplication, so the test needs no display. The .moc include is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestArchiveEntries)
#include "tst_archive_entries.moc"
