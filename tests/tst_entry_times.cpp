// Entry times to the second and free of time zones: the extended timestamp
// written, read before the DOS stamp, and restored by extraction, across
// zones and with the peers.
// Layer: facade

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Odd seconds, which a DOS stamp cannot hold: 2023-11-14 22:13:21 UTC.
const qint64 instant = 1700000001;

// Builds the 0x5455 extra field: one flags byte, then each time in four bytes, so timeField(1,
// {instant}) carries 5 bytes of data. The flags are taken as given and not derived from the list,
// which lets a caller announce two times and supply one. The cast to 32 bits holds up to
// 2147483647; the times used here stay well below that.
QByteArray timeField(quint8 flags, const QList<qint64> &times) {
    QByteArray data(1, char(flags));
    for (qint64 t : times)
        data += zbLe(quint32(qint32(t)), 4);
    return zbExtraField(0x5455, data);
}

// Sets the process's time zone, for Qt's local times and for the peers it
// starts, and puts the old one back when it goes.
class Zone {
public:
    // Both members are initialised before the body runs, so they hold the old state by the time
    // set() changes it.
    explicit Zone(const char *name) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ")) {
        set(name);
    }
    // Puts back exactly what was there: a TZ that had not been set is removed again, since an
    // empty value is not the same as none.
    ~Zone() {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        // The C library keeps its own idea of the zone, and tzset() has it read the restored
        // value.
        tzset();
    }
    // Changes the zone without saving the current one, so call it while a Zone object is alive to
    // undo it, as acrossZones does between writing and reading.
    static void set(const char *name) {
        qputenv("TZ", name);
        tzset();
    }

private:
    QByteArray m_old;
    // qgetenv() gives an empty array both for an unset and for an empty variable; this flag tells
    // the two apart.
    bool m_had;
};

// Returns the modification time in whole seconds, or -1 if the path cannot be read, so a file that
// was not extracted fails the comparison with its expected time. With followLink false the answer
// is about a link itself and not its target.
qint64 modifiedOf(const QString &path, bool followLink = true) {
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    if ((followLink ? ::stat(name.constData(), &st) : ::lstat(name.constData(), &st)) != 0)
        return -1;
    return qint64(st.st_mtime);
}

// Sets the access and the modification time alike, with zero nanoseconds. utimensat() takes the
// access time first and the modification time second, and flags of 0 make it follow links.
bool setModified(const QString &path, qint64 seconds) {
    struct timespec times[2];
    times[0].tv_sec = time_t(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// What writeEntries needs for one entry. A directory has a name ending in "/" and no data; a
// symbolic link has its target as data.
struct NewEntry {
    QString name;
    QByteArray data;
    // Seconds since 1970 in UTC, whatever zone the process is in.
    qint64 time;
    quint32 mode; // Unix mode, 0 for none
};

// Writes the entries in list order and returns false at the first step that fails. The zone in
// force during the call decides the local time handed to the library.
bool writeEntries(const QString &archive, const QList<NewEntry> &entries) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdCreate))
        return false;
    for (const NewEntry &e : entries) {
        // Lives for one turn of the loop, so it is gone before the next entry is opened and before
        // the archive is closed.
        PlovitFile file(&zip);
        PlovitNewInfo info(e.name);
        info.dateTime = QDateTime::fromSecsSinceEpoch(e.time);
        // The Unix mode belongs in the upper 16 bits of the external attributes: 040755 is 0x41ED
        // and becomes 0x41ED0000.
        info.externalAttr = e.mode << 16;
        // A short write counts as a failure. For an entry without data, 0 bytes written equals the
        // size of 0 and passes.
        if (!file.open(QIODevice::WriteOnly, info) || file.write(e.data) != e.data.size())
            return false;
        file.close();
        // Asked after close(), because finishing the entry can itself fail.
        if (file.getZipError() != ZA_OK)
            return false;
    }
    zip.close();
    return zip.getZipError() == ZA_OK;
}

} // namespace

// The tests share one temporary directory and keep apart by file name. The rows of one test reuse
// the same names, so a later row writes and extracts over what an earlier one left.
class TestEntryTimes : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void acrossZones_data() {
        QTest::addColumn<QByteArray>("writeZone");
        QTest::addColumn<QByteArray>("readZone");
        QTest::addColumn<QList<int>>("dosStamp"); // wall clock where written, even seconds

        // A DOS stamp counts seconds in twos, so 22:13:21 is stored as 22:13:20. Tokyo is nine
        // hours ahead, which makes it 07:13:20 on the next day.
        const QList<int> utc = {2023, 11, 14, 22, 13, 20};
        const QList<int> tokyo = {2023, 11, 15, 7, 13, 20};
        QTest::newRow("UTC to Tokyo") << QByteArray("UTC") << QByteArray("Asia/Tokyo") << utc;
        QTest::newRow("Tokyo to UTC") << QByteArray("Asia/Tokyo") << QByteArray("UTC") << tokyo;
        QTest::newRow("Tokyo to Tokyo")
            << QByteArray("Asia/Tokyo") << QByteArray("Asia/Tokyo") << tokyo;
    }

    // Written in one zone and read in another, the time is the same instant,
    // to the odd second; the DOS stamp beside it stays the local wall clock.
    void acrossZones() {
        QFETCH(QByteArray, writeZone);
        QFETCH(QByteArray, readZone);
        QFETCH(QList<int>, dosStamp);
        // Must stand before writeEntries, which turns the instant into local time under this zone.
        // It also restores the original zone when the test ends early.
        Zone zone(writeZone.constData());
        const QString archive = path(QStringLiteral("zones.zip"));
        QVERIFY(writeEntries(archive, {{QStringLiteral("timed.txt"), "timed\n", instant, 0644}}));

        const QJsonArray listed = Peers::pythonList(archive);
        QCOMPARE(listed.size(), 1);
        const QJsonObject entry = listed.at(0).toObject();
        QJsonArray expectedStamp;
        for (int part : dosStamp)
            expectedStamp.append(part);
        QCOMPARE(entry.value("date_time").toArray(), expectedStamp);
        // As Info-ZIP lays it: the modification time in both headers.
        const QByteArray field = timeField(1, {instant});
        // Compares the whole extra data of the entry, so a further field beside the timestamp
        // would fail here too.
        QCOMPARE(QByteArray::fromHex(entry.value("extra_hex").toString().toLatin1()), field);
        // Python lists the central directory's extra data; the local header's copy has to be cut
        // out of the archive's bytes at the entry's offset.
        QCOMPARE(zbLocalExtra(PlovitTest::readFile(archive), entry.value("header_offset").toInt()),
                 field);

        // Switches zones under the Zone object above, which still holds the process's original
        // value.
        Zone::set(readZone.constData());
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QCOMPARE(info.dateTime.toSecsSinceEpoch(), instant);
        // The odd second shows that the extended field was used: the DOS stamp would give 20.
        QCOMPARE(info.dateTime.time().second(), 21);
        zip.close();

        // Info-ZIP unzip and the facade restore the same instant.
        const QString unzipped =
            path(QStringLiteral("zones-unzip-") +
                 QString::fromLatin1(readZone).replace(QLatin1Char('/'), QLatin1Char('-')));
        // unzip runs inside this directory, so it must exist first. The slash in a zone name was
        // replaced so that Asia/Tokyo names one directory and not two levels.
        QVERIFY(QDir().mkpath(unzipped));
        // Two rows read in Tokyo and share this directory; -o lets the second overwrite the first
        // one's file instead of asking.
        const Peers::Result result =
            Peers::run(QStringLiteral("unzip"), {QStringLiteral("-qo"), archive}, unzipped);
        QVERIFY2(result.ok(), result.err.constData());
        QCOMPARE(modifiedOf(unzipped + QStringLiteral("/timed.txt")), instant);
        const QString extracted = path(QStringLiteral("zones-ours"));
        QCOMPARE(ZeCompress::extractDir(archive, extracted).size(), 1);
        QCOMPARE(modifiedOf(extracted + QStringLiteral("/timed.txt")), instant);
        const QString single = path(QStringLiteral("zones-single.txt"));
        QCOMPARE(ZeCompress::extractFile(archive, QStringLiteral("timed.txt"), single),
                 QFileInfo(single).absoluteFilePath());
        QCOMPARE(modifiedOf(single), instant);
    }

    // What Info-ZIP writes in Tokyo reads back in UTC to the second, and the
    // facade gives files and directories their times.
    void infoZipAcrossZones() {
        const QString work = path(QStringLiteral("iz-tree"));
        QVERIFY(Peers::makeTree(work, {{QStringLiteral("sub/a.txt"), "a\n"},
                                       {QStringLiteral("sub/deeper/b.txt"), "b\n"}}));
        // The times are set once the tree is complete, because creating something in a directory
        // updates that directory's time. The offsets differ to expose a mix-up, and being even
        // they keep the seconds odd.
        QVERIFY(setModified(work + QStringLiteral("/sub/a.txt"), instant));
        QVERIFY(setModified(work + QStringLiteral("/sub/deeper/b.txt"), instant + 2));
        QVERIFY(setModified(work + QStringLiteral("/sub/deeper"), instant + 4));
        QVERIFY(setModified(work + QStringLiteral("/sub"), instant + 6));
        const QString archive = path(QStringLiteral("infozip-times.zip"));
        {
            // The inner block ends this Zone before the next one starts, so the next saves and
            // later restores the process's own value.
            Zone zone("Asia/Tokyo");
            const Peers::Result made = Peers::zip(
                work, {QStringLiteral("-r"), QStringLiteral("-q"), archive, QStringLiteral("sub")});
            QVERIFY2(made.ok(), made.err.constData());
        }
        Zone zone("UTC");
        const QHash<QString, qint64> expected = {{QStringLiteral("sub/"), instant + 6},
                                                 {QStringLiteral("sub/a.txt"), instant},
                                                 {QStringLiteral("sub/deeper/"), instant + 4},
                                                 {QStringLiteral("sub/deeper/b.txt"), instant + 2}};
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        int seen = 0;
        // The loop also stops if moving on fails, so the count is compared afterwards; otherwise
        // an archive cut short would pass.
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++seen) {
            PlovitFileInfo info;
            QVERIFY(zip.getCurrentFileInfo(&info));
            QVERIFY2(expected.contains(info.name), qPrintable(info.name));
            QCOMPARE(info.dateTime.toSecsSinceEpoch(), expected.value(info.name));
        }
        QCOMPARE(seen, expected.size());
        zip.close();

        const QString out = path(QStringLiteral("iz-out"));
        QString error;
        // The count covers the two directories as well as the two files.
        QCOMPARE(ZeCompress::extractDir(archive, out, ZeCompress::ExtractOptions(), &error).size(),
                 4);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(modifiedOf(out + QStringLiteral("/sub/a.txt")), instant);
        QCOMPARE(modifiedOf(out + QStringLiteral("/sub/deeper/b.txt")), instant + 2);
        QCOMPARE(modifiedOf(out + QStringLiteral("/sub/deeper")), instant + 4);
        QCOMPARE(modifiedOf(out + QStringLiteral("/sub")), instant + 6);
    }

    // Without an extended field the DOS stamp, local time, is the time; with
    // one (here the central form of a field holding two times), that wins.
    void fieldOrDosStamp_data() {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<bool>("extended");
        QTest::newRow("DOS stamp alone") << QByteArray() << false;
        // Flags 3 announce a modification and an access time, but one time follows: the central
        // directory carries just the modification time.
        QTest::newRow("extended field") << timeField(3, {instant}) << true;
        // Flags 2 lack the modification bit, so the time in the field must not be taken for one.
        // It lies 100 seconds off instant and the DOS date is another altogether, so a wrong
        // choice shows.
        QTest::newRow("field without a modification time")
            << timeField(2, {instant + 100}) << false;
    }

    void fieldOrDosStamp() {
        QFETCH(QByteArray, extra);
        QFETCH(bool, extended);
        // Set before the expected time is computed and before the archive is read, as both turn a
        // wall clock into an instant.
        Zone zone("Asia/Tokyo");
        ZipBuilder builder;
        // 2025-04-11 13:18:04 as a DOS stamp.
        const quint32 dos =
            (quint32(2025 - 1980) << 25) | (4u << 21) | (11u << 16) | (13u << 11) | (18u << 5) | 2u;
        ZipBuilder::Entry &entry = builder.addEntry("dated.txt", "dated\n", 0, dos);
        entry.central.extra = extra;
        entry.local.extra = extra;
        const QString archive = path(QStringLiteral("dos-or-field.zip"));
        QVERIFY(PlovitTest::writeFile(archive, builder.build()));
        // Local time under the zone above: 13:18:04 in Tokyo is 04:18:04 UTC.
        const QDateTime local(QDate(2025, 4, 11), QTime(13, 18, 4));
        const qint64 expected = extended ? instant : local.toSecsSinceEpoch();

        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QCOMPARE(info.dateTime.toSecsSinceEpoch(), expected);
        if (!extended)
            QCOMPARE(info.dateTime, local);
        zip.close();

        const QString out = path(QStringLiteral("dos-or-field"));
        QCOMPARE(ZeCompress::extractDir(archive, out).size(), 1);
        QCOMPARE(modifiedOf(out + QStringLiteral("/dated.txt")), expected);
    }

    // Directories get their times once their contents are in place; a link
    // gets none, and the file it points at keeps its own.
    void directoriesAfterContentsLinksUntouched() {
        // Far enough back that a file time left at the moment of extraction is greater than the
        // ones used here, which the checks without restoring rely on.
        const qint64 old = 1000000001; // 2001
        const QString archive = path(QStringLiteral("tree-times.zip"));
        // Directories come before their contents, so setting a directory's time as soon as it is
        // made would be undone by the files created in it. The link comes last, after the file it
        // points at.
        QVERIFY(writeEntries(archive, {{QStringLiteral("d/"), QByteArray(), old, 040755},
                                       {QStringLiteral("d/e/"), QByteArray(), old + 10, 040755},
                                       {QStringLiteral("d/e/f.txt"), "f\n", old + 20, 0644},
                                       {QStringLiteral("d/g.txt"), "g\n", old + 30, 0644},
                                       {QStringLiteral("d/link"), "g.txt", old + 40, 0120777}}));
        QString log;
        QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
        const QString out = path(QStringLiteral("tree-times"));
        QString error;
        QCOMPARE(ZeCompress::extractDir(archive, out, ZeCompress::ExtractOptions(), &error).size(),
                 5);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(modifiedOf(out + QStringLiteral("/d/e/f.txt")), old + 20);
        QCOMPARE(modifiedOf(out + QStringLiteral("/d/g.txt")), old + 30);
        // Creating f.txt updates the time of d/e, so this holds only if the directory's time is
        // set afterwards.
        QCOMPARE(modifiedOf(out + QStringLiteral("/d/e")), old + 10);
        QCOMPARE(modifiedOf(out + QStringLiteral("/d")), old);
#ifndef PLOVIT_PORTABLE_FS
        QVERIFY(QFileInfo(out + QStringLiteral("/d/link")).isSymLink());
        // Read with lstat, this is the link's own time, which must not be the one stored for its
        // entry.
        QVERIFY(modifiedOf(out + QStringLiteral("/d/link"), false) != old + 40);
        // Followed to g.txt, the time must still be old + 30; setting the link's time through the
        // link would have made it old + 40.
        QCOMPARE(modifiedOf(out + QStringLiteral("/d/link")), old + 30);
#endif

        // Asked not to, extraction leaves the times alone.
        ZeCompress::ExtractOptions options;
        options.restoreTimes = false;
        const QString plain = path(QStringLiteral("tree-no-times"));
        QCOMPARE(ZeCompress::extractDir(archive, plain, options, &error).size(), 5);
        // Without restoring, the file carries the time of this run, far later than the stored one.
        QVERIFY(modifiedOf(plain + QStringLiteral("/d/g.txt")) > old + 30);
        QVERIFY(modifiedOf(plain + QStringLiteral("/d")) > old);
    }

    // A call that fails leaves nothing behind, directory times or not.
    void failedCallLeavesNothing() {
        ZipBuilder builder;
        ZipBuilder::Entry &dir = builder.addEntry("d/", QByteArray());
        dir.central.extra = timeField(1, {instant});
        builder.addEntry("d/a.txt", "a\n").central.extra = timeField(1, {instant});
        // The damaged entry stands last, so a directory with a time and a sound file precede the
        // failure in the archive.
        builder.addCorruptEntry("d/b.txt", "b\n", 0);
        const QString archive = path(QStringLiteral("failing.zip"));
        QVERIFY(PlovitTest::writeFile(archive, builder.build()));
        const QString out = path(QStringLiteral("failing"));
        QString error;
        QVERIFY(
            ZeCompress::extractDir(archive, out, ZeCompress::ExtractOptions(), &error).isEmpty());
        QVERIFY(error.contains(QStringLiteral("CRC")));
        // Even the destination, which did not exist before the call, must be gone.
        QVERIFY(!QFileInfo::exists(out));
    }
};

// Runs the tests with a core application, so no display is needed.
QTEST_GUILESS_MAIN(TestEntryTimes)
#include "tst_entry_times.moc"
