// The end record's entry count against the headers its directory holds: the
// directory is read to its end as its size says, as every peer reads it, and
// a count that disagrees is reported, never used to hide headers.
// Layer: archive

#include <QBuffer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip64_records.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/entry_stream.h>

namespace {

QByteArray contentOf(const QByteArray &name) {
    return "contents of " + name;
}

// One stored entry per name, with the end record's counts set to count
// (negative: the true number).
ZipBuilder builderOf(const QList<QByteArray> &names, int count = -1) {
    ZipBuilder builder;
    for (const QByteArray &name : names)
        builder.addEntry(name, contentOf(name));
    if (count >= 0) {
        builder.build();
        builder.autoEnd = false;
        builder.end.entriesOnDisk = builder.end.entriesTotal = quint16(count);
    }
    return builder;
}

QString mismatch(int holds, quint64 counts) {
    return QStringLiteral("the central directory holds %1 entries where the end record counts %2")
        .arg(holds)
        .arg(counts);
}

QStringList namesOf(const QList<QByteArray> &names) {
    QStringList list;
    for (const QByteArray &name : names)
        list << QString::fromUtf8(name);
    return list;
}

// The names each peer lists, in its own words.
QStringList pythonNames(const QString &archive) {
    QStringList names;
    for (const QJsonValue &entry : Peers::pythonList(archive))
        names << entry.toObject().value(QStringLiteral("filename")).toString();
    return names;
}

QStringList unzipNames(const QString &archive) {
    // unzip lists every header, then complains of the count (exit status 3).
    const Peers::Result listed = Peers::run(QStringLiteral("unzip"), {"-l", archive});
    QStringList names;
    const QRegularExpression row(QStringLiteral("^\\s*\\d+\\s+\\S+\\s+\\S+\\s+(.+)$"));
    bool inside = false;
    for (const QString &line : QString::fromUtf8(listed.out).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("---------"))) {
            if (inside)
                break;
            inside = true;
            continue;
        }
        const QRegularExpressionMatch match = row.match(line);
        if (inside && match.hasMatch())
            names << match.captured(1);
    }
    return names;
}

QStringList bsdtarNames(const QString &archive) {
    const Peers::Result listed = Peers::run(QStringLiteral("bsdtar"), {"-tf", archive});
    return QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestCentralCount : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void everyHeaderIsListed_data();
    void everyHeaderIsListed();
    void peersListTheSameNames_data();
    void peersListTheSameNames();
    void damageIsNoMismatch();
    void noWarningsOutsideReading();
};

void TestCentralCount::everyHeaderIsListed_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<quint64>("declared");
    QTest::addColumn<QStringList>("warnings");

    const QList<QByteArray> hiding = {"a.txt", "../hidden_evil.txt", "c.txt"};
    QTest::newRow("count of 1 over three, one climbing out")
        << builderOf(hiding, 1).build() << namesOf(hiding) << quint64(1)
        << QStringList{mismatch(3, 1)};
    {
        ZipBuilder stubbed = builderOf(hiding, 1);
        stubbed.prefix = QByteArray(1000, 's');
        stubbed.end.comment = "a comment";
        QTest::newRow("the same behind a stub")
            << stubbed.build() << namesOf(hiding) << quint64(1) << QStringList{mismatch(3, 1)};
    }
    const QList<QByteArray> two = {"a.txt", "b.txt"};
    QTest::newRow("count of 5 over two")
        << builderOf(two, 5).build() << namesOf(two) << quint64(5) << QStringList{mismatch(2, 5)};
    QTest::newRow("count of 0 over two")
        << builderOf(two, 0).build() << namesOf(two) << quint64(0) << QStringList{mismatch(2, 0)};
    // 0xFFFF also stands for more entries than the classic field holds, not
    // for fewer.
    QTest::newRow("classic count of 0xFFFF over two")
        << builderOf(two, 0xFFFF).build() << namesOf(two) << quint64(0xFFFF)
        << QStringList{mismatch(2, 0xFFFF)};
    QTest::newRow("ZIP64 count of 7 over three")
        << zbWithZip64End(builderOf(hiding).build(), 7) << namesOf(hiding) << quint64(7)
        << QStringList{mismatch(3, 7)};
    QTest::newRow("ZIP64 count far beyond the device")
        << zbWithZip64End(builderOf(hiding).build(), quint64(1) << 40) << namesOf(hiding)
        << (quint64(1) << 40) << QStringList{mismatch(3, quint64(1) << 40)};

    QTest::newRow("ordinary") << builderOf(hiding).build() << namesOf(hiding) << quint64(3)
                              << QStringList();
    {
        ZipBuilder stubbed = builderOf(hiding);
        stubbed.prefix = QByteArray(1000, 's');
        QTest::newRow("ordinary behind a stub")
            << stubbed.build() << namesOf(hiding) << quint64(3) << QStringList();
    }
    QTest::newRow("ordinary ZIP64") << zbWithZip64End(builderOf(hiding).build(), 3)
                                    << namesOf(hiding) << quint64(3) << QStringList();
    QTest::newRow("empty") << ZipBuilder().build() << QStringList() << quint64(0) << QStringList();
}

// The classes and the engine agree on the walked number, reach every entry
// by walking and by name, and say what the count claimed.
void TestCentralCount::everyHeaderIsListed() {
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, names);
    QFETCH(quint64, declared);
    QFETCH(QStringList, warnings);

    QBuffer device(&archive);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount(), names.size());
    QCOMPARE(zip.getEntriesCount64(), qint64(names.size()));
    QCOMPARE(zip.warnings(), warnings);
    QStringList walked;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
        walked << zip.getCurrentFileName();
    QCOMPARE(walked, names);
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    for (const QString &name : names) {
        QVERIFY2(zip.setCurrentFile(name, Plovit::csSensitive), qPrintable(name));
        PlovitFile entry(&zip);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.readAll(), contentOf(name.toUtf8()));
        entry.close();
        QCOMPARE(entry.getZipError(), int(ZA_OK));
    }
    // Asking again gives the same, and asking changes no status.
    QCOMPARE(zip.warnings(), warnings);
    QCOMPARE(zip.getZipError(), int(ZA_OK));

    zr_global_info global = {};
    QCOMPARE(zr_get_global_info(static_cast<zr_handle *>(zip.getUnzFile()), &global), int(ZA_OK));
    QCOMPARE(global.entry_count, uint32_t(names.size()));
    QCOMPARE(global.declared_count, declared);
    QCOMPARE(global.count_differs, warnings.isEmpty() ? 0 : 1);
    zip.close();
    QCOMPARE(zip.warnings(), QStringList());
}

void TestCentralCount::peersListTheSameNames_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("names");
    const QList<QByteArray> hiding = {"a.txt", "../hidden_evil.txt", "c.txt"};
    QTest::newRow("count of 1 over three") << builderOf(hiding, 1).build() << namesOf(hiding);
    QTest::newRow("count of 5 over two")
        << builderOf({"a.txt", "b.txt"}, 5).build() << QStringList{"a.txt", "b.txt"};
    QTest::newRow("ordinary") << builderOf(hiding).build() << namesOf(hiding);
}

// What the peers list is what Plovit lists, hidden headers and all.
void TestCentralCount::peersListTheSameNames() {
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, names);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("count.zip"));
    QVERIFY(PlovitTest::writeFile(path, archive));

    QCOMPARE(pythonNames(path), names);
    QCOMPARE(unzipNames(path), names);
    QCOMPARE(bsdtarNames(path), names);
    // The facade prints what the reader noted, as a call without a callback does.
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const int declared = quint8(archive.at(end + 10)) | quint8(archive.at(end + 11)) << 8;
    if (declared != names.size())
        PlovitTest::expectWarning(qPrintable(
            QStringLiteral("ZeCompress::getFileList(): the central directory holds %1 entries "
                           "where the end record counts %2")
                .arg(names.size())
                .arg(declared)));
    QCOMPARE(ZeCompress::getFileList(path), names);
    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QStringList walked;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
        walked << zip.getCurrentFileName();
    QCOMPARE(walked, names);
    zip.close();
}

// What stands where a header should is damage, not a count to report: the
// walk ends there with the status, and nothing is noted.
void TestCentralCount::damageIsNoMismatch() {
    ZipBuilder builder = builderOf({"a.txt", "b.txt", "c.txt"});
    builder.entries[1].central.signature = 0x02014b51;
    QByteArray archive = builder.build();
    QBuffer device(&archive);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QStringList walked;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
        walked << zip.getCurrentFileName();
    QCOMPARE(walked, QStringList{"a.txt"});
    QCOMPARE(zip.getZipError(), int(ZA_BAD_ARCHIVE));
    QCOMPARE(zip.getEntriesCount(), 1);
    QCOMPARE(zip.warnings(), QStringList());
    zip.close();
}

// warnings() belongs to reading, but asking in another mode is no misuse:
// it is simply empty, with no message printed (the guard fails on any).
void TestCentralCount::noWarningsOutsideReading() {
    QByteArray archive = builderOf({"a.txt", "b.txt"}, 1).build();
    QBuffer device(&archive);
    Plovit zip(&device);
    QCOMPARE(zip.warnings(), QStringList());
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.warnings(), QStringList{mismatch(2, 1)});
    zip.close();
    QCOMPARE(zip.warnings(), QStringList());

    QByteArray written;
    QBuffer target(&written);
    Plovit writer(&target);
    QVERIFY(writer.open(Plovit::mdCreate));
    QCOMPARE(writer.warnings(), QStringList());
    writer.close();
    QCOMPARE(writer.getZipError(), int(ZA_OK));
}

QTEST_GUILESS_MAIN(TestCentralCount)
#include "tst_central_count.moc"
