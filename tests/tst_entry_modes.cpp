// The Unix modes entries are written with: an entry given none gets a plain
// file's or a directory's, so that unzip creates files their owner can read,
// and a mode given is kept.
// Layer: entry

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <plovit/archive.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

namespace {

// One entry to write. A name ending in a slash makes it a directory, and externalAttr 0 means that
// no mode is given.
struct NewEntry {
    QString name;
    quint32 externalAttr;
    QByteArray content;
};

// Builds the archive in memory. A failed open or a bad status after the close gives an empty
// array, which storedAttributes checks for.
QByteArray writeArchive(const QList<NewEntry> &entries) {
    // Declared before zip, so it outlives the archive object that writes to it.
    QBuffer device;
    Plovit zip(&device);
    if (!zip.open(Plovit::mdCreate))
        return QByteArray();
    for (const NewEntry &entry : entries) {
        PlovitFile file(&zip);
        PlovitNewInfo info(entry.name);
        info.externalAttr = entry.externalAttr;
        if (!file.open(QIODevice::WriteOnly, info))
            return QByteArray();
        file.write(entry.content);
        file.close();
    }
    zip.close();
    // Asked after the close, because the central directory is written then and the bytes are
    // incomplete before it.
    return zip.getZipError() == ZA_OK ? device.data() : QByteArray();
}

// Reads a little-endian value. The bytes are taken as unsigned so that those above 0x7F don't
// extend their sign; the caller must make sure that four bytes exist at the offset.
quint32 load32(const QByteArray &bytes, int at) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

// The external attributes of the archive's one central header, read from the
// bytes: the end record's directory offset, then the field at 38.
quint32 attributesIn(const QByteArray &archive) {
    // Searched from the back, as the end record closes the archive and the same four bytes could
    // also occur in entry data.
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const int directory = int(load32(archive, end + 16));
    return load32(archive, directory + 38);
}

QString octal(quint32 mode) {
    return QString::number(mode, 8);
}

} // namespace

// Checks the modes twice: in the archive's bytes, and on the files unzip creates from them. The
// second test changes a folder's owner and switches user, so it needs root's rights.
class TestEntryModes : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void storedAttributes_data();
    void storedAttributes();
    void unzipAsUnprivilegedUser();
};

void TestEntryModes::storedAttributes_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("given");
    QTest::addColumn<quint32>("stored");
    // The high half, 0x81A4, is octal 100644: a regular file with mode 0644.
    QTest::newRow("file, nothing given") << "a.txt" << 0u << 0x81A40000u;
    // 0x41ED is octal 040755, and 0x10 in the low half is the MS-DOS directory bit, added although
    // nothing was given.
    QTest::newRow("directory, nothing given") << "d/" << 0u << 0x41ED0010u;
    // MS-DOS bits alone don't count as a mode: the high half is still zero, so the default goes in
    // and the low bits stay.
    QTest::newRow("file, MS-DOS read-only") << "a.txt" << 0x01u << 0x81A40001u;
    QTest::newRow("directory, MS-DOS bit given") << "d/" << 0x10u << 0x41ED0010u;
    QTest::newRow("directory, hidden") << "d/" << 0x02u << 0x41ED0012u;
    QTest::newRow("executable") << "run.sh" << (0100755u << 16) << 0x81ED0000u;
    QTest::newRow("private") << "key" << (0100600u << 16) << 0x81800000u;
    QTest::newRow("symbolic link") << "link" << (0120777u << 16) << 0xA1FF0000u;
    // With a mode in the high half nothing is filled in: octal 040700 is 0x41C0, and the low 0x10
    // is kept.
    QTest::newRow("mode and MS-DOS bits") << "d/" << ((040700u << 16) | 0x10u) << 0x41C00010u;
}

void TestEntryModes::storedAttributes() {
    QFETCH(QString, name);
    QFETCH(quint32, given);
    QFETCH(quint32, stored);
    const QByteArray archive = writeArchive({{name, given, QByteArray()}});
    QVERIFY(!archive.isEmpty());
    QCOMPARE(QString::number(attributesIn(archive), 16), QString::number(stored, 16));
    // The reader gives back what is stored.
    QBuffer device;
    device.setData(archive);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip) && zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.externalAttr, stored);
    // The high byte names the system whose conventions the external attributes follow, so the mode
    // is meaningful only with this value beside it.
    QCOMPARE(info.versionCreated >> 8, 3); // made by Unix
}

// Root reads any file whatever its mode, so Info-ZIP's unzip runs as user
// 65534, in a directory of its own, and reads the files back as that user.
void TestEntryModes::unzipAsUnprivilegedUser() {
    QTemporaryDir tmp;
    // QTemporaryDir makes its folder for the owner alone; others need read and search rights to
    // reach the archive inside.
    QVERIFY(QFile::setPermissions(
        tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const QString archive = tmp.filePath("a.zip");
    QVERIFY(
        PlovitTest::writeFile(archive, writeArchive({{"notes.txt", 0, "some notes"},
                                                     {"dir/", 0, QByteArray()},
                                                     {"dir/inner.txt", 0, "inner"},
                                                     {"run.sh", 0100750u << 16, "#!/bin/sh"}})));
    const QString out = tmp.filePath("out");
    QVERIFY(QDir().mkdir(out));
    // The unprivileged user must own the target folder to create files in it.
    QCOMPARE(::chown(QFile::encodeName(out).constData(), 65534, 65534), 0);
    // Clearing the extra groups keeps root's memberships from lending access that the modes don't
    // grant.
    const QStringList asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    // The shell receives the archive as $0 and the folder as $1, which avoids quoting the paths.
    // The fixed umask 022 takes no bits from the four expected modes, whatever umask the test
    // inherited.
    const Peers::Result unzipped = Peers::run(
        "setpriv", asNobody + QStringList{"sh", "-c", "umask 022 && unzip -q -o \"$0\" -d \"$1\"",
                                          archive, out});
    QVERIFY2(unzipped.ok(), unzipped.err.constData());
    const struct {
        const char *name;
        mode_t mode;
    } expected[] = {{"notes.txt", 0644}, {"dir", 0755}, {"dir/inner.txt", 0644}, {"run.sh", 0750}};
    for (const auto &row : expected) {
        struct stat st;
        const QByteArray path = QFile::encodeName(out + "/" + row.name);
        QCOMPARE(::stat(path.constData(), &st), 0);
        // The mask drops the file type, which st_mode carries as well, and keeps the permission
        // and set-id bits.
        QCOMPARE(octal(st.st_mode & 07777), octal(row.mode));
        QCOMPARE(st.st_uid, uid_t(65534));
    }
    // Reading dir/inner.txt also needs the search bit on dir. cat joins the files in argument
    // order, hence "some notes" followed directly by "inner".
    const Peers::Result read = Peers::run(
        "setpriv", asNobody + QStringList{"cat", out + "/notes.txt", out + "/dir/inner.txt"});
    QVERIFY2(read.ok(), read.err.constData());
    QCOMPARE(read.out, QByteArray("some notesinner"));
}

QTEST_GUILESS_MAIN(TestEntryModes)
#include "tst_entry_modes.moc"
