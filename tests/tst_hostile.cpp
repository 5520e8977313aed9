// Hostile archives through the classes and the facade: names that try to
// leave the destination, entries sharing data, cut-off files, lying sizes.
// Extraction either delivers every file or leaves none, and never writes
// outside its directory.
// Layer: facade

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_stream.h>

namespace {

// root/archive.zip, and root/box/dest as the destination: anything that
// appears in root other than these escaped.
struct Sandbox {
    // Deleted from disk with everything in it when the sandbox is destroyed, so the paths below
    // are good only while the sandbox lives.
    QTemporaryDir dir;
    QString root;
    QString archive;
    QString dest;

    Sandbox() {
        // Symbolic links are resolved once here. Paths are later compared as plain strings, so all
        // of them must grow from one spelling of the root.
        root = QDir(dir.path()).canonicalPath();
        archive = root + QStringLiteral("/archive.zip");
        // Two levels below root on purpose: "../../escape.txt" from here lands in root itself,
        // which is still inside the tree that strays() searches.
        dest = root + QStringLiteral("/box/dest");
        QDir().mkpath(dest);
    }

    // Folders and hidden entries count too, so even an empty directory made outside the
    // destination shows up.
    QStringList strays() const {
        QStringList found;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The slash after dest matters: without it a sibling such as "box/dest2" would pass as
            // being inside the destination.
            if (path == archive || path == root + QStringLiteral("/box") || path == dest ||
                path.startsWith(dest + QLatin1Char('/')))
                continue;
            found << path;
        }
        return found;
    }

    // Lists files only. Folders left behind by a failed extraction are not counted, so an empty
    // result does not mean an empty directory.
    QStringList filesInDest() const {
        QStringList found;
        QDirIterator it(dest, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }
};

QByteArray archiveWithNames(const QList<QByteArray> &names) {
    ZipBuilder b;
    for (const QByteArray &name : names)
        b.addEntry(name, "payload of " + name, 8);
    return b.build();
}

// One local header, several central headers naming it.
QByteArray sharedDataArchive(int headers) {
    ZipBuilder b;
    // One stored copy of 300000 bytes. Each central header claims all of it again, so five headers
    // promise 1500000 bytes.
    const ZipBuilder::Entry bomb = b.addEntry("bomb.txt", QByteArray(300000, 'b'), 8);
    QByteArray body = bomb.local.bytes() + bomb.data;
    // Taken before any central header is appended: this is where the directory starts, and its
    // size is later found by subtracting it.
    const quint32 directory = quint32(body.size());
    for (int i = 0; i < headers; ++i) {
        // The copy keeps every field of the original header except the name, so all the headers
        // lead to the same local header and data.
        ZbCentral central = bomb.central;
        central.name = "bomb" + QByteArray::number(i) + ".txt";
        // "bomb0.txt" has nine bytes and is cut to the eight of "bomb.txt", giving "bomb0.tx". The
        // number survives the cut up to 9999, so the names stay distinct for smaller counts.
        central.name = central.name.left(bomb.local.name.size()); // as long as the local name
        body += central.bytes();
    }
    ZbEnd end;
    end.entriesOnDisk = end.entriesTotal = quint16(headers);
    end.directorySize = quint32(body.size()) - directory;
    end.directoryOffset = directory;
    return body + end.bytes();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. The tests share no state: each builds its own archive.
class TestHostile : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void escapingNames_data() {
        QTest::addColumn<QList<QByteArray>>("names");
        // Where the file would land if the name were followed, relative to the sandbox root. Empty
        // where the row has no such place to check.
        QTest::addColumn<QString>("outside");
        QTest::newRow("dot dot") << QList<QByteArray>{"good.txt", "../../escape.txt"}
                                 << QStringLiteral("escape.txt");
        // "sub/.." cancels out, which leaves one step up from box/dest, so the file would land in
        // box.
        QTest::newRow("dot dot inside a path")
            << QList<QByteArray>{"good.txt", "sub/../../escape.txt"}
            << QStringLiteral("box/escape.txt");
        QTest::newRow("backslashes")
            << QList<QByteArray>{"good.txt", "..\\..\\escape.txt"} << QStringLiteral("escape.txt");
        QTest::newRow("only dot dot") << QList<QByteArray>{"good.txt", ".."} << QString();
        // The length of 11 is given because a plain C string would end at the zero byte and leave
        // just "ok".
        QTest::newRow("zero byte")
            << QList<QByteArray>{"good.txt", QByteArray("ok\0/../../x", 11)} << QStringLiteral("x");
        // The largest length the 16-bit name field of a ZIP header can hold.
        QTest::newRow("65535 bytes")
            << QList<QByteArray>{"good.txt", QByteArray(65535, 'n')} << QString();
        // The first "d/" asks for a folder, so the file "d" finds its path already taken.
        QTest::newRow("folder then file of its name")
            << QList<QByteArray>{"good.txt", "d/", "d"} << QString();
    }

    // The first entry is fine; a later one cannot be extracted, so the call
    // fails, removes the good file again and writes nothing outside.
    void escapingNames() {
        QFETCH(QList<QByteArray>, names);
        QFETCH(QString, outside);
        Sandbox box;
        QVERIFY(PlovitTest::writeFile(box.archive, archiveWithNames(names)));
        QCOMPARE(ZeCompress::extractDir(box.archive, box.dest), QStringList());
        QCOMPARE(box.strays(), QStringList());
        QCOMPARE(box.filesInDest(), QStringList());
        // With an empty value the path would be the root directory, which exists, and the check
        // would fail for no reason.
        if (!outside.isEmpty())
            QVERIFY(!QFileInfo::exists(box.root + QLatin1Char('/') + outside));
    }

    // An absolute name pointing at a place the test can watch.
    void absoluteName() {
        Sandbox box;
        const QString target = box.root + QStringLiteral("/absolute.txt");
        QVERIFY(
            PlovitTest::writeFile(box.archive, archiveWithNames({"good.txt", target.toUtf8()})));
        QCOMPARE(ZeCompress::extractDir(box.archive, box.dest), QStringList());
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(box.strays(), QStringList());
        // The same entry is now asked for by its exact stored name, so naming it outright must not
        // get it past the refusal.
        QCOMPARE(ZeCompress::extractFiles(box.archive, QStringList{target}, box.dest),
                 QStringList());
        QVERIFY(!QFileInfo::exists(target));
    }

    void sharedDataIsRefused() {
        const QByteArray archive = sharedDataArchive(5);
        QByteArray bytes = archive;
        // The buffer works on bytes through a pointer, so bytes must be declared before it and
        // outlive it.
        QBuffer device(&bytes);
        Plovit zip(&device);
        // The archive as a whole opens and lists its five entries. The refusal comes later, when
        // each entry is opened.
        QVERIFY(zip.open(Plovit::mdUnzip));
        QCOMPARE(zip.getEntriesCount(), 5);
        int refused = 0;
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            PlovitFile entry(&zip);
            QVERIFY(!entry.open(QIODevice::ReadOnly));
            QCOMPARE(entry.getZipError(), int(ZA_BAD_ARCHIVE));
            QVERIFY2(entry.errorString().startsWith(
                         QStringLiteral("ZIP/UNZIP API error -103: damaged header in entry \"")),
                     qPrintable(entry.errorString()));
            ++refused;
        }
        // Guards against a loop that ends early: with no entries visited, the checks inside it
        // would all pass unseen.
        QCOMPARE(refused, 5);
        zip.close();

        Sandbox box;
        QVERIFY(PlovitTest::writeFile(box.archive, archive));
        QCOMPARE(ZeCompress::extractDir(box.archive, box.dest), QStringList());
        QCOMPARE(box.filesInDest(), QStringList());
    }

    // Every prefix of a small archive on disk: extraction is all or nothing,
    // and what it delivers is right.
    void truncatedArchiveExtraction() {
        ZipBuilder b;
        b.addEntry("one.txt", "first entry\n", 0);
        b.addEntry("sub/two.txt", PlovitTest::textBytes(700, 3), 8);
        b.end.comment = "tail";
        const QByteArray whole = b.build();
        Sandbox box;
        int complete = 0;
        // The bound is inclusive, so the last round writes the uncut archive.
        for (int cut = 0; cut <= whole.size(); ++cut) {
            QVERIFY(PlovitTest::writeFile(box.archive, whole.left(cut)));
            const QStringList written = ZeCompress::extractDir(box.archive, box.dest);
            QCOMPARE(box.strays(), QStringList());
            if (written.isEmpty()) {
                // The cut length is the failure message, which tells which prefix left files
                // behind.
                QVERIFY2(box.filesInDest().isEmpty(), qPrintable(QString::number(cut)));
                continue;
            }
            ++complete;
            QCOMPARE(written.size(), 2);
            QCOMPARE(PlovitTest::readFile(box.dest + QStringLiteral("/one.txt")),
                     QByteArray("first entry\n"));
            QCOMPARE(PlovitTest::readFile(box.dest + QStringLiteral("/sub/two.txt")),
                     PlovitTest::textBytes(700, 3));
            // The destination must be emptied after a success, or the files of this round would be
            // taken for leftovers when a later cut fails.
            QVERIFY(QDir(box.dest).removeRecursively());
            QVERIFY(QDir().mkpath(box.dest));
        }
        // The whole archive, and those cut only inside the comment.
        QCOMPARE(complete, 5);
    }

    // Sizes of 0xFFFFFFFF over a few bytes: the stream says what the header
    // claims, delivers no more than there is, and its close tells the truth.
    void lyingSizesThroughTheStream() {
        ZipBuilder b;
        ZipBuilder::Entry &e = b.addEntry("huge", QByteArray(5000, 'h'), 8);
        // Both headers tell the same lie, so a disagreement between them cannot be what causes the
        // failure.
        e.local.uncompressedSize = e.central.uncompressedSize = 0xFFFFFFFF;
        QByteArray bytes = b.build();
        QBuffer device(&bytes);
        Plovit zip(&device);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFile entry(&zip);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.size(), qint64(0xFFFFFFFF));
        QCOMPARE(entry.readAll(), QByteArray(5000, 'h'));
        // Only 5000 of the claimed 4294967295 bytes have come out, so the stream does not report
        // its end.
        QVERIFY(!entry.atEnd());
        entry.close();
        QCOMPARE(entry.getZipError(), int(ZA_CRC_ERROR));
        // The failed close leaves the entry open, so isOpen() alone does not tell whether close()
        // was called.
        QVERIFY(entry.isOpen());
        zip.close();

        Sandbox box;
        QVERIFY(PlovitTest::writeFile(box.archive, b.build()));
        QCOMPARE(ZeCompress::extractDir(box.archive, box.dest), QStringList());
        QCOMPARE(box.filesInDest(), QStringList());
    }

    void longNameThroughTheArchive() {
        const QByteArray name(65535, 'n');
        QByteArray bytes = archiveWithNames({name});
        QBuffer device(&bytes);
        Plovit zip(&device);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        // The length limit differs by call: the file info carries the full name,
        // getCurrentFileName() cuts it to 256, and a lookup by the full name is refused as a bad
        // parameter.
        QCOMPARE(info.name.size(), 65535);
        QCOMPARE(zip.getCurrentFileName().size(), 256);
        QVERIFY(!zip.setCurrentFile(QString::fromLatin1(name)));
        QCOMPARE(zip.getZipError(), int(ZA_PARAM_ERROR));
        zip.close();
    }

    // Without a password, an entry flagged as encrypted is refused, whether
    // its bytes are really encrypted or not: the extraction fails and its
    // file is gone.
    void encryptedWithoutPassword() {
        Sandbox box;
        {
            // The inner block destroys the entry, the archive object and the file, in that order,
            // before the extraction reads the archive from disk.
            QFile file(box.archive);
            Plovit zip(&file);
            QVERIFY(zip.open(Plovit::mdCreate));
            PlovitFile entry(&zip);
            QVERIFY(entry.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("s.txt")),
                               "password", 0, 8, -1, false, -15, 8, 0));
            QVERIFY(entry.write(PlovitTest::textBytes(3000, 1)) == 3000);
            entry.close();
            // Both closes are checked so that the failed extraction below cannot be blamed on an
            // archive that was badly written.
            QCOMPARE(entry.getZipError(), int(ZA_OK));
            zip.close();
            QCOMPARE(zip.getZipError(), int(ZA_OK));
        }
        QCOMPARE(ZeCompress::extractDir(box.archive, box.dest), QStringList());
        QCOMPARE(box.filesInDest(), QStringList());

        ZipBuilder b;
        ZipBuilder::Entry &e = b.addEntry("flagged.txt", "plain after all", 0);
        // Bit 0 of the ZIP flags marks an entry as encrypted. The data is stored plain, so the
        // flag alone must cause the refusal.
        e.local.flags = e.central.flags = 1;
        QVERIFY(PlovitTest::writeFile(box.archive, b.build()));
        QCOMPARE(ZeCompress::extractDir(box.archive, box.dest), QStringList());
        QCOMPARE(box.filesInDest(), QStringList());
    }

    // A count claiming all 65535 entries over two: listing stops where the
    // headers do, nothing is made up, and the claim is reported.
    void lyingCount() {
        ZipBuilder b;
        b.addEntry("a.txt", "alpha", 0);
        b.addEntry("b.txt", "beta", 0);
        // The returned bytes are dropped. This build comes first to fill in the end record, which
        // autoEnd = false then keeps, so only the two counts set afterwards are false.
        b.build();
        b.autoEnd = false;
        b.end.entriesOnDisk = b.end.entriesTotal = 0xFFFF;
        QByteArray bytes = b.build();
        QBuffer device(&bytes);
        Plovit zip(&device);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QCOMPARE(zip.getEntriesCount(), 2);
        QCOMPARE(zip.warnings(),
                 QStringList{QStringLiteral(
                     "the central directory holds 2 entries where the end record counts 65535")});
        QStringList names;
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
            names << zip.getCurrentFileName();
        QCOMPARE(names, (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
        // goToNextFile() returns false both at the end and on an error, so the status is what
        // shows that the walk ended normally.
        QCOMPARE(zip.getZipError(), int(ZA_OK));
        zip.close();
    }
};

// Starts the tests without a GUI application, so no display is needed. The moc include below it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
