// The guide's raw-copy recipe, compiled from docs/guide.md as it is written
// and run on an archive with comments, an AES entry and a traditional one;
// 7-Zip and Python judge the copy.
// Layer: archive

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include <plovit/archive.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

#include "guide_snippets.inc"

namespace {

// The recipe's own password for traditional entries.
const char *const kPassword = "sesame";

// One table serves both ends of the test: writeInput builds the archive from it, and the test
// compares the copy against it. The encrypted flag stands apart from encryption because an entry
// can name a cipher and still be written without a password, as plain.txt is.
struct Entry {
    const char *name;
    PlovitNewInfo::Encryption encryption;
    bool encrypted;
    const char *comment;
    QByteArray data;
};

// The order matters: the test compares line i of the copy's listing with entry i here. The
// repeated text shrinks well under deflate, and the checks below expect a compressed method for
// the entries.
QList<Entry> entries() {
    return {{"plain.txt", PlovitNewInfo::Traditional, false, "plain comment",
             QByteArray("stays as deflated bytes\n").repeated(200)},
            {"aes.txt", PlovitNewInfo::Aes256, true, "aes comment",
             QByteArray("copied with salt and code\n").repeated(300)},
            {"trad.txt", PlovitNewInfo::Traditional, true, "trad comment",
             QByteArray("decrypted and encrypted again\n").repeated(100)}};
}

// Writes the table's entries in order and gives false at the first step that fails.
bool writeInput(const QString &path) {
    Plovit zip(path);
    if (!zip.open(Plovit::mdCreate))
        return false;
    for (const Entry &entry : entries()) {
        PlovitNewInfo info(QString::fromLatin1(entry.name));
        info.dateTime = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 10));
        // The Unix mode lives in the high 16 bits of the external attributes. 0100640 is a regular
        // file with mode rw-r-----, and the Python script shifts it back down and prints 0o100640.
        info.externalAttr = 0100640u << 16;
        info.comment = QString::fromLatin1(entry.comment);
        info.encryption = entry.encryption;
        PlovitFile file(&zip);
        // A null password is what leaves plain.txt unencrypted, although its info names the
        // traditional cipher.
        if (!file.open(QIODevice::WriteOnly, info, entry.encrypted ? kPassword : nullptr) ||
            file.write(entry.data) != entry.data.size())
            return false;
        // The status is asked after close, because closing finishes the entry and can itself fail.
        file.close();
        if (file.getZipError() != ZA_OK)
            return false;
    }
    // This has to come before zip.close(), since the archive comment is part of the end record at
    // the tail of the file.
    zip.setComment(QStringLiteral("archive comment"));
    zip.close();
    return zip.getZipError() == ZA_OK;
}

// Python's reading of the directory and of each entry's bytes as stored
// (behind its local header), as "name|comment|flags|method|attr|sha256" lines,
// then the archive comment.
const char *const kDescribe = R"(
import hashlib, struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as raw:
    for info in z.infolist():
        raw.seek(info.header_offset)
        header = raw.read(30)
        name_length, extra_length = struct.unpack('<HH', header[26:30])
        raw.seek(info.header_offset + 30 + name_length + extra_length)
        stored = hashlib.sha256(raw.read(info.compress_size)).hexdigest()
        print('|'.join([info.filename, info.comment.decode(), str(info.flag_bits & 1),
                        str(info.compress_type), oct(info.external_attr >> 16), stored]))
    print(z.comment.decode())
)";

// Three entries and the archive comment give four strings; skipping empty parts drops the piece
// behind the last newline. When Python fails, its error text comes back as the only string, so the
// size check in the test fails.
QStringList describe(const QString &archive) {
    const Peers::Result result = Peers::python(QString::fromLatin1(kDescribe), {archive});
    return result.ok() ? QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts)
                       : QStringList{QString::fromUtf8(result.err)};
}

} // namespace

class TestArchiveGuideCopy : public QObject {
    Q_OBJECT
    PLOVIT_GUARD_WARNINGS()

private slots:
    // Input is written and checked, the recipe runs, and then its output is judged three ways: by
    // 7-Zip's test, by Python's listing, and by the extracted bytes.
    void copyKeepsCommentsAndEncryptedEntries() {
        QTemporaryDir tmp;
        // Kept so that the process can leave the temporary directory again once the recipe has
        // run.
        const QString before = QDir::currentPath();
        // The recipe is given no path. The test puts in.zip into the current directory and looks
        // for out.zip there afterwards.
        QVERIFY(QDir::setCurrent(tmp.path()));
        QVERIFY(writeInput(tmp.filePath("in.zip")));
        QString log;
        // 7-Zip accepts the input first, so a later failure points at the copy and not at
        // writeInput.
        QVERIFY2(Peers::sevenZipTest(tmp.filePath("in.zip"), kPassword, &log), qPrintable(log));

        // Declared after tmp and so destroyed before it: objects the recipe parents here are gone
        // before the directory is removed.
        QObject parent;
        guideSnippet_rawcopy(&parent);
        QVERIFY(QDir::setCurrent(before));

        const QString out = tmp.filePath("out.zip");
        QVERIFY2(Peers::sevenZipTest(out, kPassword, &log), qPrintable(log));
        const QStringList in = describe(tmp.filePath("in.zip"));
        const QStringList copy = describe(out);
        QCOMPARE(copy.size(), 4);
        QCOMPARE(copy.last(), QStringLiteral("archive comment"));
        const QList<Entry> expected = entries();
        for (int i = 0; i < expected.size(); ++i) {
            const QStringList fields = copy[i].split('|');
            QCOMPARE(fields.size(), 6);
            QCOMPARE(fields[0], QString::fromLatin1(expected[i].name));
            QCOMPARE(fields[1], QString::fromLatin1(expected[i].comment));
            QCOMPARE(fields[2], QString::number(expected[i].encrypted ? 1 : 0));
            // An AES entry shows method 99 in its header and keeps the real method in its extra
            // field. The other two show 8, deflate.
            QCOMPARE(fields[3], expected[i].encryption == PlovitNewInfo::Aes256
                                    ? QStringLiteral("99")
                                    : QStringLiteral("8"));
            QCOMPARE(fields[4], QStringLiteral("0o100640"));
            // Plain and AES bytes move as stored; a traditional entry gets a new header.
            const bool sameBytes = fields[5] == in[i].split('|').value(5);
            // Checked both ways: plain.txt and aes.txt must keep the same hash, while trad.txt
            // must get a different one. Equal bytes for trad.txt would mean it was not encrypted
            // afresh.
            QCOMPARE(sameBytes, std::strcmp(expected[i].name, "trad.txt") != 0);
        }

        // What 7-Zip extracts with the password is what went in.
        const QString files = tmp.filePath("files");
        // 7-Zip wants the values joined to -p and -o without a space; -y answers its questions so
        // that the run cannot wait for input.
        const Peers::Result x = Peers::run(
            "7zz", {"x", "-y", "-p" + QString::fromLatin1(kPassword), "-o" + files, out});
        QVERIFY2(x.ok(), x.out.constData());
        for (const Entry &entry : expected) {
            QFile file(files + "/" + entry.name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), entry.data);
        }
    }
};

QTEST_GUILESS_MAIN(TestArchiveGuideCopy)
#include "tst_archive_guide_copy.moc"
