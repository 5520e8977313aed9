// Writing entries through PlovitFile: every kind of entry read back by the
// peers and by us, raw copies, positions while writing, and the misuse warnings.
// Layer: entry

#include <QBuffer>
#include <QDataStream>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Binary values come from the peer as hex text, because a JSON string cannot carry arbitrary
// bytes. A missing key gives an empty array, which would equal the expected value of an empty
// entry. Callers compare with toHex(), so the digits must be lower case.
QByteArray hexOf(const QJsonObject &entry, const char *key) {
    return entry.value(QLatin1String(key)).toString().toLatin1();
}

} // namespace

// Nearly every test follows one path: write an archive through Plovit and PlovitFile, close the
// entry and then the archive, and only then hand the path to outside tools or to a new reader. The
// outside tools matter because a mistake made alike by our writer and our reader would cancel out
// in a plain round trip. The tests share just the temporary directory, and each archive in it has
// its own name, so none relies on another having run.
class TestEntryStreamWrite : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

    QString path(const QString &name) const { return dir.filePath(name); }

    // Writes one entry in pieces of uneven size, so the writer's buffer fills
    // and drains at odd places.
    static bool writeEntry(Plovit &zip, const QString &name, const QByteArray &data, int method,
                           int level, const char *password) {
        // Failures come back as false instead of through QVERIFY, which would leave only this
        // helper and let the calling test run on.
        PlovitFile file(&zip);
        // The 0 is the CRC argument, which matters to a raw entry such as those in
        // rawCopyOfInfoZipArchive(); here the writer sees the plain data itself.
        if (!file.open(QIODevice::WriteOnly, PlovitNewInfo(name), password, 0, method, level))
            return false;
        // 100000 bytes make fourteen pieces of 7001 and a last one of 1986, which mid() cuts to
        // what is left. With empty data the loop does not run, so the entry is opened and closed
        // without a single write.
        for (int at = 0; at < data.size(); at += 7001) {
            const QByteArray piece = data.mid(at, 7001);
            if (file.write(piece) != piece.size())
                return false;
        }
        // Checked before close(), while the entry is still open: position and size must count the
        // caller's bytes, not the compressed or encrypted ones.
        if (file.pos() != data.size() || file.size() != data.size())
            return false;
        // The status is read after close(), because finishing the entry can itself fail.
        file.close();
        return file.getZipError() == ZA_OK && !file.isOpen();
    }

    static bool readBack(const QString &archive, const QString &name, const char *password,
                         QByteArray *out) {
        // This PlovitFile is given the archive's path instead of a Plovit, so nothing from the
        // writing side can carry over. The archive must already be closed by its writer.
        PlovitFile file(archive, name, Plovit::csSensitive);
        if (!file.open(QIODevice::ReadOnly, password))
            return false;
        *out = file.readAll();
        // *out is filled before this point, so after a false result from the close it may hold
        // data that must not be relied on.
        file.close();
        return file.getZipError() == ZA_OK;
    }

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() { QVERIFY(dir.isValid()); }

    void writtenEntriesReadBack_data() {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("level");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("data");
        // Text shrinks well under deflate and random bytes do not, so the rows cover compressed
        // output both far smaller than its input and about as large.
        const QByteArray text = PlovitTest::textBytes(100000, 11);
        const QByteArray random = PlovitTest::randomBytes(40000, 12);
        // Method 0 stores and 8 deflates; level -1 asks for zlib's default.
        QTest::newRow("stored text") << 0 << -1 << QByteArray() << text;
        QTest::newRow("stored random") << 0 << -1 << QByteArray() << random;
        QTest::newRow("deflated default level") << 8 << -1 << QByteArray() << text;
        QTest::newRow("deflated level 1") << 8 << 1 << QByteArray() << text;
        QTest::newRow("deflated level 9") << 8 << 9 << QByteArray() << text;
        QTest::newRow("deflated random") << 8 << -1 << QByteArray() << random;
        // Even without data a deflated entry holds a short end marker, so its compressed size is
        // not zero.
        QTest::newRow("deflated empty") << 8 << -1 << QByteArray() << QByteArray();
        QTest::newRow("encrypted stored") << 0 << -1 << QByteArray("pass word") << random;
        QTest::newRow("encrypted deflated") << 8 << -1 << QByteArray("geheim") << text;
        QTest::newRow("encrypted empty") << 8 << -1 << QByteArray("x") << QByteArray();
    }

    void writtenEntriesReadBack() {
        QFETCH(int, method);
        QFETCH(int, level);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, data);
        // A null pointer asks for no encryption, so an empty password in a row means a plain
        // entry. The pointer borrows from password, which lives until the test ends.
        const char *pwd = password.isEmpty() ? nullptr : password.constData();
        // The row's tag is part of the file name, so rows do not overwrite each other's archives.
        const QString archive = path(QStringLiteral("written-%1.zip").arg(QTest::currentDataTag()));
        const QByteArray second = "a short second entry\n";
        {
            Plovit zip(archive);
            QVERIFY(zip.open(Plovit::mdCreate));
            QVERIFY(writeEntry(zip, QStringLiteral("payload.dat"), data, method, level, pwd));
            // A second entry shows whether the first one ended where the directory says: a wrong
            // size or offset would spoil this one.
            QVERIFY(writeEntry(zip, QStringLiteral("dir/second.txt"), second, method, level, pwd));
            zip.close();
            QCOMPARE(zip.getZipError(), 0);
        }

        QString log;
        QVERIFY2(Peers::allPeersAccept(archive, password, &log), qPrintable(log));
        const QJsonArray listed = Peers::pythonList(archive, password);
        QCOMPARE(listed.size(), 2);
        const QJsonObject payload = listed.at(0).toObject();
        QCOMPARE(payload.value(QLatin1String("filename")).toString(),
                 QStringLiteral("payload.dat"));
        QCOMPARE(payload.value(QLatin1String("compress_type")).toInt(), method);
        // Bit 0 of the flags marks an encrypted entry. Without this check, a password that was
        // silently ignored could pass, as the data would still read back.
        QCOMPARE(payload.value(QLatin1String("flag_bits")).toInt() & 1, pwd ? 1 : 0);
        QCOMPARE(hexOf(payload, "data_hex"), data.toHex());
        QCOMPARE(hexOf(listed.at(1).toObject(), "data_hex"), second.toHex());

        QByteArray got;
        QVERIFY(readBack(archive, QStringLiteral("payload.dat"), pwd, &got));
        QCOMPARE(got, data);
        // Reading the second entry by its name, folder part included, makes the reader find it
        // past the first.
        QVERIFY(readBack(archive, QStringLiteral("dir/second.txt"), pwd, &got));
        QCOMPARE(got, second);
    }

    void dataStreamRoundTrip() {
        const QString archive = path(QStringLiteral("datastream.zip"));
        const QByteArray blob = PlovitTest::randomBytes(20000, 21);
        const QString text = QStringLiteral("Grüße aus dem Archiv");
        {
            Plovit zip(archive);
            QVERIFY(zip.open(Plovit::mdCreate));
            PlovitFile file(&zip);
            QVERIFY(file.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("values.bin"))));
            QDataStream out(&file);
            // QDataStream's layout depends on its version, so writer and reader pin the same one
            // instead of taking the default of the Qt in use.
            out.setVersion(QDataStream::Qt_5_15);
            out << quint32(0xDEADBEEF) << text << blob << 2.5 << qint64(-7);
            QCOMPARE(out.status(), QDataStream::Ok);
            // The entry is closed before the stream goes out of scope; that is fine, as
            // QDataStream keeps no buffer of its own that would still need writing.
            file.close();
            QCOMPARE(file.getZipError(), 0);
            zip.close();
        }
        QString log;
        QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));

        PlovitFile file(archive, QStringLiteral("values.bin"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QDataStream in(&file);
        in.setVersion(QDataStream::Qt_5_15);
        quint32 magic = 0;
        QString gotText;
        QByteArray gotBlob;
        double number = 0;
        qint64 negative = 0;
        in >> magic >> gotText >> gotBlob >> number >> negative;
        // A short read leaves the stream in an error state and later values zeroed or empty, so
        // the status is checked before the values.
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(magic, quint32(0xDEADBEEF));
        QCOMPARE(gotText, text);
        QCOMPARE(gotBlob, blob);
        QCOMPARE(number, 2.5);
        QCOMPARE(negative, qint64(-7));
        // Nothing may follow the last value: extra bytes in the entry would pass all the
        // comparisons above.
        QVERIFY(in.atEnd());
        file.close();
        QCOMPARE(file.getZipError(), 0);
    }

    void putCharThenGetChar() {
        const QString archive = path(QStringLiteral("chars.zip"));
        QByteArray expected;
        {
            Plovit zip(archive);
            QVERIFY(zip.open(Plovit::mdCreate));
            PlovitFile file(&zip);
            QVERIFY(file.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("chars"))));
            for (int i = 0; i < 1000; ++i) {
                // 7 and 256 share no factor, so each run of 256 steps yields every byte value
                // once, zero and those above 127 included. For example, i = 37 gives 259, kept as
                // 3.
                const char c = char((i * 7) & 0xFF);
                QVERIFY(file.putChar(c));
                expected += c;
            }
            QCOMPARE(file.pos(), qint64(1000));
            file.close();
            zip.close();
        }
        PlovitFile file(archive, QStringLiteral("chars"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray got;
        char c = 0;
        // getChar() returns false at the end and on an error alike. The comparison below catches a
        // loop that stopped early, and the status after close() tells of an error.
        while (file.getChar(&c))
            got += c;
        QCOMPARE(got, expected);
        file.close();
        QCOMPARE(file.getZipError(), 0);
    }

    void positionWhileWriting() {
        const QString archive = path(QStringLiteral("positions.zip"));
        {
            Plovit zip(archive);
            QVERIFY(zip.open(Plovit::mdCreate));
            PlovitFile file(&zip);
            // One PlovitFile writes both entries in turn, so the zeros expected after the second
            // open prove that position and size start afresh and do not go on from 10.
            const QList<QString> names{QStringLiteral("a"), QStringLiteral("b")};
            for (const QString &name : names) {
                // Unbuffered is refused for reading only.
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered, PlovitNewInfo(name),
                                  nullptr, 0, 8, -1, false, -15, 8, 0));
                QVERIFY(!file.isRaw());
                QCOMPARE(file.pos(), qint64(0));
                QCOMPARE(file.size(), qint64(0));
                // There is never anything to read ahead of the writer, so atEnd() holds before and
                // after the write.
                QVERIFY(file.atEnd());
                QVERIFY(file.getActualFileName().isNull());
                QCOMPARE(file.write("0123456789"), qint64(10));
                // The ten bytes count at once, although deflate may still hold them back.
                QCOMPARE(file.pos(), qint64(10));
                QCOMPARE(file.size(), qint64(10));
                QVERIFY(file.atEnd());
                file.close();
                QCOMPARE(file.getZipError(), 0);
                QVERIFY(!file.isOpen());
            }
            zip.close();
            QCOMPARE(zip.getZipError(), 0);
        }
        const QJsonArray listed = Peers::pythonList(archive);
        QCOMPARE(listed.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject entry = listed.at(i).toObject();
            // Entries are listed in the order they were written: i = 0 gives "a" and i = 1 gives
            // "b".
            QCOMPARE(entry.value(QLatin1String("filename")).toString(),
                     QString(QLatin1Char(char('a' + i))));
            QCOMPARE(hexOf(entry, "data_hex"), QByteArray("0123456789").toHex());
        }
    }

    void rawCopyOfInfoZipArchive() {
        const QString src = path(QStringLiteral("rawsrc"));
        QVERIFY(Peers::makeTree(src,
                                {{QStringLiteral("text.txt"), PlovitTest::textBytes(60000, 31)},
                                 {QStringLiteral("random.bin"), PlovitTest::randomBytes(30000, 32)},
                                 {QStringLiteral("empty.txt"), QByteArray()},
                                 {QStringLiteral("sub/nested.txt"), "nested contents\n"}}));
        const QString original = path(QStringLiteral("original.zip"));
        QVERIFY(Peers::zip(src, {"-q", "-X", "-r", original, "."}).ok());
        const QString copy = path(QStringLiteral("copy.zip"));
        int copied = 0;
        {
            Plovit in(original);
            QVERIFY(in.open(Plovit::mdUnzip));
            Plovit out(copy);
            QVERIFY(out.open(Plovit::mdCreate));
            // The loop ends when goToNextFile() returns false, whether the entries ran out or
            // moving on failed; the check on "in" after the loop tells the two apart.
            for (bool more = in.goToFirstFile(); more; more = in.goToNextFile()) {
                // The reader works on whichever entry is current in "in", so it is made anew for
                // each entry and closed before the loop moves on.
                PlovitFile reader(&in);
                PlovitFileInfo info;
                QVERIFY(reader.getFileInfo(&info));
                int method = -1;
                int level = -1;
                // Raw reading hands out the bytes as they lie in the archive, without inflating
                // them. The method and level it reports go to the writer unchanged, since they
                // describe data that is already compressed.
                QVERIFY(reader.open(QIODevice::ReadOnly, &method, &level, true));
                const QByteArray raw = reader.readAll();
                // Only the compressed size fits raw data; for the text entry, inflated data would
                // give 60000 bytes instead.
                QCOMPARE(qint64(raw.size()), qint64(info.compressedSize));
                reader.close();
                QCOMPARE(reader.getZipError(), 0);

                PlovitNewInfo newInfo(info.name);
                newInfo.dateTime = info.dateTime;
                newInfo.internalAttr = info.internalAttr;
                newInfo.externalAttr = info.externalAttr;
                // A raw writer sees compressed bytes only and cannot work out the original size or
                // the CRC, so both are taken from the source entry.
                newInfo.uncompressedSize = info.uncompressedSize;
                PlovitFile writer(&out);
                QVERIFY(writer.open(QIODevice::WriteOnly, newInfo, nullptr, info.crc, method, level,
                                    true));
                QVERIFY(writer.isRaw());
                QCOMPARE(writer.write(raw), qint64(raw.size()));
                writer.close();
                QCOMPARE(writer.getZipError(), 0);
                ++copied;
            }
            QCOMPARE(in.getZipError(), 0);
            out.close();
            QCOMPARE(out.getZipError(), 0);
        }
        // Four files plus the directory entry that zip -r adds for "sub" make five. The bound
        // keeps the test from passing on a loop that copied little or nothing.
        QVERIFY(copied >= 5);

        QString log;
        QVERIFY2(Peers::unzipTest(copy, QByteArray(), &log), qPrintable(log));
        const QJsonArray before = Peers::pythonList(original);
        const QJsonArray after = Peers::pythonList(copy);
        QCOMPARE(after.size(), before.size());
        QCOMPARE(after.size(), copied);
        for (int i = 0; i < before.size(); ++i) {
            const QJsonObject a = before.at(i).toObject();
            const QJsonObject b = after.at(i).toObject();
            // An equal compress_size together with equal data_hex shows that the bytes were
            // carried over and still inflate to the same contents. The list holds only fields that
            // the loop above passes on.
            for (const char *key : {"filename", "compress_type", "crc", "compress_size",
                                    "file_size", "date_time", "external_attr", "data_hex"})
                QVERIFY2(a.value(QLatin1String(key)) == b.value(QLatin1String(key)),
                         qPrintable(QStringLiteral("%1 of %2")
                                        .arg(QLatin1String(key),
                                             a.value(QLatin1String("filename")).toString())));
        }
    }

    void addToInfoZipArchive() {
        const QString src = path(QStringLiteral("addsrc"));
        QVERIFY(Peers::makeTree(src, {{QStringLiteral("old.txt"), "written by Info-ZIP\n"}}));
        const QString archive = path(QStringLiteral("added.zip"));
        QVERIFY(Peers::zip(src, {"-q", "-X", archive, "old.txt"}).ok());
        {
            Plovit zip(archive);
            // mdAdd keeps the entries already there. mdCreate in its place would start a new
            // archive, and the count of two below would fail.
            QVERIFY(zip.open(Plovit::mdAdd));
            QVERIFY(writeEntry(zip, QStringLiteral("new.txt"), "written by us\n", 8, -1, nullptr));
            zip.close();
            QCOMPARE(zip.getZipError(), 0);
        }
        QString log;
        QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
        const QJsonArray listed = Peers::pythonList(archive);
        QCOMPARE(listed.size(), 2);
        // The old entry stays first and its contents unchanged; the new one is listed after it.
        QCOMPARE(hexOf(listed.at(0).toObject(), "data_hex"),
                 QByteArray("written by Info-ZIP\n").toHex());
        QCOMPARE(hexOf(listed.at(1).toObject(), "data_hex"), QByteArray("written by us\n").toHex());
    }

    void namesAndCommentsUseCodecsAtOpen() {
        const QString archive = path(QStringLiteral("codecs.zip"));
        const QString name = QStringLiteral("Größe.txt");
        const QString comment = QStringLiteral("café");
        {
            Plovit zip(archive);
            zip.setFileNameCodec("UTF-8");
            zip.setCommentCodec("ISO-8859-1");
            QVERIFY(zip.open(Plovit::mdCreate));
            PlovitFile file(&zip);
            PlovitNewInfo info(name);
            info.comment = comment;
            // The field is a two-byte tag, the length 4 with its low byte first, and four bytes of
            // data. It has to be well formed, as readers walk the extra data by these lengths.
            info.extraGlobal = QByteArray::fromHex("cafe0400deadbeef");
            QVERIFY(file.open(QIODevice::WriteOnly, info));
            // Both codecs change while the entry is open. The comment goes into the directory,
            // which is written later, so a codec looked up at that time would give the wrong
            // bytes.
            zip.setFileNameCodec("IBM 850");
            zip.setCommentCodec("UTF-8");
            QCOMPARE(file.write("x"), qint64(1));
            file.close();
            QCOMPARE(file.getZipError(), 0);
            zip.close();
        }
        const QJsonArray listed = Peers::pythonList(archive);
        QCOMPARE(listed.size(), 1);
        const QJsonObject entry = listed.at(0).toObject();
        QCOMPARE(hexOf(entry, "name_hex"), name.toUtf8().toHex());
        // The codecs differ visibly here: é is the single byte e9 in ISO-8859-1 but c3 a9 in
        // UTF-8.
        QCOMPARE(hexOf(entry, "comment_hex"), comment.toLatin1().toHex());
        // The caller's field stays as given, the extended timestamp after it.
        const QByteArray extra = hexOf(entry, "extra_hex");
        // Sixteen hex digits are the caller's eight bytes.
        QCOMPARE(extra.left(16), QByteArray("cafe0400deadbeef"));
        // The tag "UT", the length 5 and a flag byte of 1, which says that only the modification
        // time follows.
        QCOMPARE(extra.mid(16, 10), QByteArray("5554050001"));
        // Eighteen digits are nine bytes: four of header, one of flags and four of seconds.
        // Nothing else may be appended.
        QCOMPARE(extra.size(), 16 + 18);
    }

    // A name or comment the archive's codec cannot hold is refused at open,
    // naming the entry: "日本.txt" through IBM 437 would be stored as
    // "??.txt", and two names would become one.
    void textACodecCannotHoldIsRefused_data() {
        QTest::addColumn<QByteArray>("codecName");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QByteArray>("refused"); // "name", "comment" or empty
        const QString japanese = QStringLiteral("\u65e5\u672c.txt");
        QTest::newRow("name beyond IBM 437")
            << QByteArray("IBM 437") << japanese << QString() << QByteArray("name");
        QTest::newRow("comment beyond IBM 437")
            << QByteArray("IBM 437") << QStringLiteral("plain.txt")
            << QStringLiteral("\u65e5\u672c") << QByteArray("comment");
        // The euro sign lies at U+20AC, beyond the last ISO-8859-1 character at U+00FF.
        QTest::newRow("name beyond ISO-8859-1")
            << QByteArray("ISO-8859-1") << QStringLiteral("\u20ac.txt") << QString()
            << QByteArray("name");
        // UTF-8 covers all of Unicode, but half a surrogate pair is no character and has no valid
        // encoding, so even this codec must refuse.
        QTest::newRow("lone surrogate through UTF-8")
            << QByteArray("UTF-8") << (QStringLiteral("half") + QChar(0xD800) + ".txt") << QString()
            << QByteArray("name");
        QTest::newRow("UTF-8 holds everything")
            << QByteArray("UTF-8") << japanese << QStringLiteral("\u65e5\u672c") << QByteArray();
        // Non-ASCII text alone is no ground for refusal: Ä, ½ and é all have a place in IBM 437.
        QTest::newRow("IBM 437 holds its own")
            << QByteArray("IBM 437") << QStringLiteral("\u00c4rger \u00bd.txt")
            << QStringLiteral("caf\u00e9") << QByteArray();
    }

    void textACodecCannotHoldIsRefused() {
        QFETCH(QByteArray, codecName);
        QFETCH(QString, name);
        QFETCH(QString, comment);
        QFETCH(QByteArray, refused);
        QTextCodec *codec = QTextCodec::codecForName(codecName);
        // codecForName() gives null for a codec this Qt lacks, and the pointer is used straight
        // away below.
        QVERIFY(codec);
        const QString archive = path(QStringLiteral("codec-%1.zip").arg(QTest::currentDataTag()));
        // What the codec makes of the name: the entry it would collapse into.
        const QString collapsed = codec->toUnicode(codec->fromUnicode(name));

        Plovit zip(archive);
        zip.setFileNameCodec(codec);
        zip.setCommentCodec(codec);
        QVERIFY(zip.open(Plovit::mdCreate));
        PlovitFile file(&zip);
        PlovitNewInfo info(name);
        info.comment = comment;
        // Rows with a refusal try twice with the same PlovitFile: first the text that must fail,
        // then one the codec can hold. The other rows go straight to the open that must succeed.
        if (!refused.isEmpty()) {
            // The message uses the codec's own name(), which need not be spelled like the name it
            // was looked up by.
            const QByteArray warning = "PlovitFile::open(): codec " + codec->name() +
                                       " cannot encode the " + refused + " of entry \"" +
                                       name.toUtf8() + "\"";
            PlovitTest::expectWarning(warning.constData());
            QVERIFY(!file.open(QIODevice::WriteOnly, info));
            QCOMPARE(file.getZipError(), int(ZA_PARAM_ERROR));
            QCOMPARE(
                file.errorString(),
                QStringLiteral("ZIP/UNZIP API error -102: %1")
                    .arg(QStringLiteral("request refused in entry \"%1\": a wrong state, a value "
                                        "out of range, or a limit of the ZIP format passed")
                             .arg(name)));
            QVERIFY(!file.isOpen());
            // Confirms that the row's name really changes on its way through the codec. In the
            // comment row the name survives, so there is nothing to compare.
            if (refused == "name")
                QVERIFY(collapsed != name);
            // The archive goes on: the name it would have become is free.
            info.name = collapsed;
            // Cleared because in the comment row the old comment would make the second open fail
            // as well.
            info.comment = QString();
        }
        QVERIFY(file.open(QIODevice::WriteOnly, info));
        QCOMPARE(file.write("contents"), qint64(8));
        file.close();
        QCOMPARE(file.getZipError(), 0);
        zip.close();
        QCOMPARE(zip.getZipError(), 0);

        const QJsonArray listed = Peers::pythonList(archive);
        // Exactly one entry: the refused open must not have left a trace in the archive.
        QCOMPARE(listed.size(), 1);
        const QJsonObject entry = listed.at(0).toObject();
        QCOMPARE(hexOf(entry, "name_hex"), codec->fromUnicode(info.name).toHex());
        QCOMPARE(hexOf(entry, "comment_hex"), codec->fromUnicode(info.comment).toHex());
        // The same Plovit is opened again with its codecs still set, so the stored bytes are
        // decoded by the codec that encoded them.
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        QCOMPARE(zip.getCurrentFileName(), info.name);
        zip.close();
    }

    void writeOpenWarningsAndRefusals() {
        const QString archive = path(QStringLiteral("refusals.zip"));
        const PlovitNewInfo info(QStringLiteral("entry.txt"));

        // Writing needs a Plovit supplied by the caller. A PlovitFile with only an archive path
        // and one with nothing at all are turned away with the same message.
        PlovitFile named(archive);
        PlovitTest::expectWarning(
            "PlovitFile::open(): write mode is incompatible with internal Plovit approach");
        QVERIFY(!named.open(QIODevice::WriteOnly, info));
        PlovitFile unbound;
        PlovitTest::expectWarning(
            "PlovitFile::open(): write mode is incompatible with internal Plovit approach");
        QVERIFY(!unbound.open(QIODevice::WriteOnly, info));

        Plovit zip(archive);
        // The archive is not open yet, which is ZIP mode 0 in the message; file mode 2 is
        // QIODevice::WriteOnly.
        PlovitFile file(&zip);
        PlovitTest::expectWarning(
            "PlovitFile::open(): file open mode 2 incompatible with ZIP open mode 0");
        QVERIFY(!file.open(QIODevice::WriteOnly, info));
        QVERIFY(zip.open(Plovit::mdCreate));
        PlovitTest::expectWarning("PlovitFile::open(): open mode 3 not supported by this function");
        // The archive now accepts writing, so these two calls fail on the file mode alone: 3 is
        // ReadWrite and 1 is ReadOnly.
        QVERIFY(!file.open(QIODevice::ReadWrite, info));
        PlovitTest::expectWarning("PlovitFile::open(): open mode 1 not supported by this function");
        QVERIFY(!file.open(QIODevice::ReadOnly, info));

        // Unlike the misuse above, an unsupported method sets an error code and text, and leaves
        // the file closed and ready for another try.
        QVERIFY(!file.open(QIODevice::WriteOnly, info, nullptr, 0, 98));
        QCOMPARE(file.getZipError(), int(ZA_PARAM_ERROR));
        QCOMPARE(file.errorString(),
                 QStringLiteral("ZIP/UNZIP API error -102: compression method 98 "
                                "(PPMd) is not supported for writing"));
        QVERIFY(!file.isOpen());

        QVERIFY(file.open(QIODevice::WriteOnly, info));
        // A successful open clears the text of the earlier failure. A fresh QBuffer supplies Qt's
        // default wording, so the test does not spell it out.
        QCOMPARE(file.errorString(), QBuffer().errorString());
        PlovitTest::expectWarning("PlovitFile::open(): already opened");
        // Both forms of open() must refuse while an entry is being written, and the entry must
        // survive that: the write and close below still succeed.
        QVERIFY(!file.open(QIODevice::WriteOnly, info));
        PlovitTest::expectWarning("PlovitFile::open(): already opened");
        QVERIFY(!file.open(QIODevice::ReadOnly));
        QCOMPARE(file.write("kept"), qint64(4));
        file.close();
        QCOMPARE(file.getZipError(), 0);

        PlovitFile emptied(&zip);
        // Taking the Plovit away gives a different message from never having had one, as with
        // "unbound" above.
        emptied.setZip(nullptr);
        PlovitTest::expectWarning("PlovitFile::open(): zip is NULL");
        QVERIFY(!emptied.open(QIODevice::WriteOnly, info));
        zip.close();
        QCOMPARE(zip.getZipError(), 0);

        QVERIFY(zip.open(Plovit::mdUnzip));
        PlovitTest::expectWarning(
            "PlovitFile::open(): file open mode 2 incompatible with ZIP open mode 1");
        QVERIFY(!file.open(QIODevice::WriteOnly, info));
        // Of all the attempts to write, only the one good open may have added an entry.
        QCOMPARE(zip.getEntriesCount(), 1);
        zip.close();

        QString log;
        QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestEntryStreamWrite)
#include "tst_entry_stream_write.moc"
