// The entry records: their defaults, and where a new entry takes its time and
// permissions from.
// Layer: entry

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/entry_info.h>

#include "testsupport.h"

// Checks the defaults of PlovitFileInfo and the three ways PlovitNewInfo gets its data: from a
// name alone, from a name and a file, and from later calls to setFileDateTime and
// setFilePermissions. Qt Test runs the private slots one by one and feeds each from the rows of
// its _data slot where there is one. They share a temporary folder and one fixed past time.
// makeFile stamps its files with that time, so a time taken from a file can't be mistaken for the
// current time.
class TestEntryInfo : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void fileInfoDefaults();
    void newInfoFromName();
    void newInfoFromFile_data();
    void newInfoFromFile();
    void setFileDateTime_data();
    void setFileDateTime();
    void setFilePermissions_data();
    void setFilePermissions();

private:
    // A file whose modification time is a known value in the past.
    QString makeFile(const QString &name);

    // One folder serves every slot, so file names must not clash between them, and no slot may
    // create "not-there", which stands for the missing file throughout.
    QTemporaryDir dir;
    // Whole seconds, so a file system that drops fractions of a second still gives back an equal
    // value.
    const QDateTime fileTime = QDateTime(QDate(2011, 3, 4), QTime(5, 6, 8));
};

// Returns a null string when a step fails, which callers turn into a test failure by checking
// isEmpty(). A file of the same name is overwritten.
QString TestEntryInfo::makeFile(const QString &name) {
    const QString path = dir.filePath(name);
    // setFileTime needs an open file, so the time is set before the destructor closes it on
    // return.
    QFile file(path);
    // Flushed first: a write still buffered would touch the time again.
    if (!file.open(QIODevice::WriteOnly) || file.write("contents") != 8 || !file.flush() ||
        !file.setFileTime(fileTime, QFileDevice::FileModificationTime))
        return QString();
    return path;
}

void TestEntryInfo::fileInfoDefaults() {
    // Declared without braces, so the zeros checked below come from the type's own initialisation
    // and not from this line.
    const PlovitFileInfo info;
    QVERIFY(info.name.isNull());
    QVERIFY(info.comment.isNull());
    QVERIFY(info.extra.isEmpty());
    QVERIFY(!info.dateTime.isValid());
    QCOMPARE(info.versionCreated, quint16(0));
    QCOMPARE(info.versionNeeded, quint16(0));
    QCOMPARE(info.flags, quint16(0));
    QCOMPARE(info.method, quint16(0));
    QCOMPARE(info.crc, quint32(0));
    QCOMPARE(info.compressedSize, quint32(0));
    QCOMPARE(info.uncompressedSize, quint32(0));
    QCOMPARE(info.diskNumberStart, quint16(0));
    QCOMPARE(info.internalAttr, quint16(0));
    QCOMPARE(info.externalAttr, quint32(0));
}

void TestEntryInfo::newInfoFromName() {
    // The constructor reads the clock itself, so its exact value can't be predicted; readings
    // taken on either side bound it.
    const QDateTime before = QDateTime::currentDateTime();
    const PlovitNewInfo info(QStringLiteral("dir/name.txt"));
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(info.name, QStringLiteral("dir/name.txt"));
    // Both bounds are inclusive because all three readings can fall in the same millisecond.
    QVERIFY(info.dateTime >= before && info.dateTime <= after);
    QCOMPARE(info.internalAttr, quint16(0));
    QCOMPARE(info.externalAttr, quint32(0));
    QVERIFY(info.comment.isNull());
    QVERIFY(info.extraLocal.isEmpty());
    QVERIFY(info.extraGlobal.isEmpty());
    QCOMPARE(info.uncompressedSize, quint32(0));
}

void TestEntryInfo::newInfoFromFile_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("existing file") << true;
    QTest::newRow("missing file") << false;
}

void TestEntryInfo::newInfoFromFile() {
    QFETCH(bool, exists);
    const QString path =
        exists ? makeFile(QStringLiteral("from-file")) : dir.filePath(QStringLiteral("not-there"));
    // An empty path means that the fixture could not be made, not that the entry misbehaved.
    QVERIFY(!path.isEmpty());
    const QDateTime before = QDateTime::currentDateTime();
    const PlovitNewInfo info(QStringLiteral("entry"), path);
    const QDateTime after = QDateTime::currentDateTime();
    // The file lends its time, never its name.
    QCOMPARE(info.name, QStringLiteral("entry"));
    // A missing file makes the constructor fall back to the current time, unlike setFileDateTime
    // further down.
    if (exists)
        QCOMPARE(info.dateTime, fileTime);
    else
        QVERIFY(info.dateTime >= before && info.dateTime <= after);
}

void TestEntryInfo::setFileDateTime_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("existing file") << true;
    QTest::newRow("missing file") << false;
}

void TestEntryInfo::setFileDateTime() {
    QFETCH(bool, exists);
    const QString path =
        exists ? makeFile(QStringLiteral("set-from")) : dir.filePath(QStringLiteral("not-there"));
    QVERIFY(!path.isEmpty());
    PlovitNewInfo info(QStringLiteral("entry"));
    // Differs from both fileTime and the current time, so the three possible outcomes can be told
    // apart.
    const QDateTime earlier(QDate(2001, 2, 3), QTime(4, 5, 6));
    info.dateTime = earlier;
    info.setFileDateTime(path);
    // No fallback to the current time here: a missing file changes nothing.
    QCOMPARE(info.dateTime, exists ? fileTime : earlier);
    QCOMPARE(info.name, QStringLiteral("entry"));
}

void TestEntryInfo::setFilePermissions_data() {
    QTest::addColumn<bool>("directory");
    QTest::addColumn<int>("mode");
    QTest::newRow("file 0644") << false << 0644;
    QTest::newRow("file 0755") << false << 0755;
    QTest::newRow("file 0600") << false << 0600;
    QTest::newRow("file 0664, group writes") << false << 0664;
    QTest::newRow("file 0646, others write") << false << 0646;
    QTest::newRow("file 0777") << false << 0777;
    // Owner reads, group writes, others execute: a mapping that swapped two of the classes would
    // give another number.
    QTest::newRow("file 0421, one bit each") << false << 0421;
    QTest::newRow("file 0000") << false << 0000;
    QTest::newRow("directory 0755") << true << 0755;
    QTest::newRow("directory 0777") << true << 0777;
}

// The Unix mode goes into the high half of the external attributes, with the
// type bits and, for a folder, the DOS directory bit.
void TestEntryInfo::setFilePermissions() {
    QFETCH(bool, directory);
    QFETCH(int, mode);
    // The mode is printed in octal and the kind as 0 or 1, so "mode-0-755" and "mode-1-755" can
    // exist side by side.
    const QString path = dir.filePath(QStringLiteral("mode-%1-%2").arg(directory).arg(mode, 0, 8));
    if (directory)
        QVERIFY(QDir().mkdir(path));
    else
        QVERIFY(!makeFile(QFileInfo(path).fileName()).isEmpty());
    // Qt keeps the file's owner and the current user apart, so the owner bits set both flags. Mode
    // 0421 thus becomes ReadOwner, ReadUser, WriteGroup and ExeOther.
    const struct {
        int bit;
        QFile::Permissions permissions;
    } bits[] = {{0400, QFile::ReadOwner | QFile::ReadUser},
                {0200, QFile::WriteOwner | QFile::WriteUser},
                {0100, QFile::ExeOwner | QFile::ExeUser},
                {040, QFile::ReadGroup},
                {020, QFile::WriteGroup},
                {010, QFile::ExeGroup},
                {04, QFile::ReadOther},
                {02, QFile::WriteOther},
                {01, QFile::ExeOther}};
    QFile::Permissions permissions;
    for (const auto &row : bits) {
        if (mode & row.bit)
            permissions |= row.permissions;
    }
    // Set after the file is written, since a mode such as 0000 could stop makeFile from opening
    // it.
    QVERIFY(QFile::setPermissions(path, permissions));

    PlovitNewInfo info(QStringLiteral("entry"));
    // Junk in both halves shows whether the call replaces the whole value or merely adds bits to
    // it.
    info.externalAttr = 0xDEADBEEF;
    info.setFilePermissions(path);
    // Owner rights back, so that the temporary folder can be removed.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const quint32 type = directory ? 0040000 : 0100000;
    // Compared as octal text so that a failure prints readable modes: a 0644 file gives 100644, a
    // 0755 folder 40755.
    QCOMPARE(QString::number(info.externalAttr >> 16, 8), QString::number(type | mode, 8));
    QCOMPARE(info.externalAttr & 0xFFFF, directory ? quint32(0x10) : quint32(0));

    // A file that is not there changes nothing.
    info.setFilePermissions(dir.filePath(QStringLiteral("not-there")));
    QCOMPARE(info.externalAttr >> 16, type | quint32(mode));
}

QTEST_GUILESS_MAIN(TestEntryInfo)
#include "tst_entry_info.moc"
