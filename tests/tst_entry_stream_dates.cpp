// Entry dates as written: a DOS date holds 1980 to 2107 in two-second steps,
// and every other time is held to its nearest end.
// Layer: entry

#include <QBuffer>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

// Each row writes one small entry with a given date to a fresh archive, then checks the result
// twice. PlovitFileInfo must report the date in the "read" column, while the Python listing must
// show the DOS field from the "stored" column. The two differ where the extended timestamp keeps a
// time that the DOS field cannot.
class TestEntryStreamDates : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void datesHeldToDosRange_data();
    void datesHeldToDosRange();
};

void TestEntryStreamDates::datesHeldToDosRange_data() {
    QTest::addColumn<QDateTime>("given");
    QTest::addColumn<QDateTime>("stored");
    // What reading gives: the extended timestamp's exact time where a signed
    // 32-bit count of seconds holds it, else the DOS time.
    QTest::addColumn<QDateTime>("read");

    const QDateTime first(QDate(1980, 1, 1), QTime(0, 0, 0));
    // The seconds end at 58 because a DOS time counts pairs of seconds: 29 pairs is the highest
    // value, so 23:59:59 has no form of its own.
    const QDateTime last(QDate(2107, 12, 31), QTime(23, 59, 58));
    const QDateTime in1970(QDate(1970, 1, 1), QTime(12, 0, 0));
    // One second short of the range, and an odd second, so only the extended timestamp can give it
    // back exactly.
    const QDateTime before1980(QDate(1979, 12, 31), QTime(23, 59, 59));
    const QDateTime inside(QDate(2011, 9, 6), QTime(23, 41, 6));
    QTest::newRow("1970") << in1970 << first << in1970;
    QTest::newRow("just before 1980") << before1980 << first << before1980;
    QTest::newRow("first moment") << first << first << first;
    QTest::newRow("inside") << inside << inside << inside;
    // Signed 32-bit seconds end in January 2038, so from this row on reading has only the DOS time
    // to return.
    QTest::newRow("last moment") << last << last << last;
    QTest::newRow("last second") << QDateTime(QDate(2107, 12, 31), QTime(23, 59, 59)) << last
                                 << last;
    QTest::newRow("just after 2107")
        << QDateTime(QDate(2108, 1, 1), QTime(0, 0, 0)) << last << last;
    QTest::newRow("2200") << QDateTime(QDate(2200, 6, 15), QTime(8, 30, 0)) << last << last;
    // An invalid date is not refused: it is written as the start of 1980, and reading gives that
    // too.
    QTest::newRow("invalid") << QDateTime() << first << first;
}

void TestEntryStreamDates::datesHeldToDosRange() {
    QFETCH(QDateTime, given);
    QFETCH(QDateTime, stored);
    QFETCH(QDateTime, read);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("dates.zip"));
    {
        Plovit zip(path);
        QVERIFY(zip.open(Plovit::mdCreate));
        PlovitFile file(&zip);
        PlovitNewInfo info(QStringLiteral("dated.txt"));
        info.dateTime = given;
        QVERIFY(file.open(QIODevice::WriteOnly, info));
        QCOMPARE(file.write("dated"), qint64(5));
        file.close();
        // close() returns nothing, so a failure while finishing the entry shows only here; the
        // archive's own close is checked the same way.
        QCOMPARE(file.getZipError(), int(ZA_OK));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }

    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.dateTime, read);
    zip.close();

    const QJsonArray entries = Peers::pythonList(path);
    QCOMPARE(entries.size(), 1);
    // Comparing the six numbers one by one keeps time zones out of the check, since a DOS time
    // carries none.
    const QDate date = stored.date();
    const QTime time = stored.time();
    QCOMPARE(entries.at(0).toObject().value("date_time").toArray(),
             (QJsonArray{date.year(), date.month(), date.day(), time.hour(), time.minute(),
                         time.second()}));
}

QTEST_GUILESS_MAIN(TestEntryStreamDates)
#include "tst_entry_stream_dates.moc"
