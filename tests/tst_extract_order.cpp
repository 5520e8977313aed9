// The order extraction hands entries to its workers: the largest start first,
// so that one large entry late in the directory does not run alone at the
// end, while two entries on one path still end as directory order says.
// Layer: facade

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/compress_facade.h>

#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Past the size from which an entry may go ahead of the rest (4 MiB), and
// more than a quarter of each of four workers' even share of the fixture.
const int largeSize = 8 * 1024 * 1024;
const int smallCount = 200;

QByteArray smallContent(int i) {
    return PlovitTest::textBytes(100 + (i * 53) % 4000, quint32(i));
}

QByteArray largeContent(char fill) {
    QByteArray data(largeSize, fill);
    for (int i = 0; i < largeSize; i += 4096)
        data[i] = char('a' + (i / 4096) % 26);
    return data;
}

QByteArray smallName(int i) {
    return "s" + QByteArray::number(i % 4) + "/f" + QByteArray::number(i) + ".txt";
}

// Many small entries in four directories, then one large entry last.
QByteArray largeLastArchive() {
    ZipBuilder builder;
    for (int i = 0; i < smallCount; ++i)
        builder.addEntry(smallName(i), smallContent(i), i % 2 ? 8 : 0);
    builder.addEntry("big/large.bin", largeContent('L'), 8);
    return builder.build();
}

QString writeArchive(const QTemporaryDir &tmp, const QByteArray &bytes) {
    const QString path = tmp.filePath("in.zip");
    return PlovitTest::writeFile(path, bytes) ? path : QString();
}

} // namespace

class TestExtractOrder : public QObject {
    Q_OBJECT

private slots:
    void init() { PlovitTest::guardWarnings(); }
    void cleanup() { PlovitTest::checkWarnings(); }

    void largeEntryStartsFirst_data();
    void largeEntryStartsFirst();
    void namedEntriesKeepTheirResults();
    void laterEntryOnOnePathWins_data();
    void laterEntryOnOnePathWins();
};

void TestExtractOrder::largeEntryStartsFirst_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("existingDirs");
    QTest::addColumn<QString>("first");
    QTest::newRow("4 threads, new directories") << 4 << false << QStringLiteral("big/large.bin");
    QTest::newRow("4 threads, existing directories")
        << 4 << true << QStringLiteral("big/large.bin");
    // On the calling thread alone nothing is gained: directory order stays.
    QTest::newRow("1 thread") << 1 << false << QString::fromLatin1(smallName(0));
}

// The progress hook hears each entry as it is handed out; the tree and the
// results are those of directory order whatever the order of work.
void TestExtractOrder::largeEntryStartsFirst() {
    QFETCH(int, threads);
    QFETCH(bool, existingDirs);
    QFETCH(QString, first);
    QTemporaryDir tmp;
    const QString archive = writeArchive(tmp, largeLastArchive());
    const QString dest = tmp.filePath("dest");
    if (existingDirs) {
        for (const char *dir : {"big", "s0", "s1", "s2", "s3"})
            QVERIFY(QDir().mkpath(dest + "/" + dir));
    }
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    QStringList started;
    options.progress = [&](int, int count, const QString &name) {
        QCOMPARE(count, smallCount + 1);
        started.append(name);
    };
    QString error;
    const QStringList results = ZeCompress::extractDir(archive, dest, options, &error);
    QCOMPARE(error, QString());
    QCOMPARE(started.size(), smallCount + 1);
    QCOMPARE(started.first(), first);

    QStringList expected;
    for (int i = 0; i < smallCount; ++i)
        expected.append(QDir::cleanPath(dest) + "/" + QString::fromLatin1(smallName(i)));
    expected.append(QDir::cleanPath(dest) + "/big/large.bin");
    QCOMPARE(results, expected);
    QCOMPARE(PlovitTest::readFile(dest + "/big/large.bin"), largeContent('L'));
    for (int i = 0; i < smallCount; ++i)
        QCOMPARE(PlovitTest::readFile(dest + "/" + QString::fromLatin1(smallName(i))),
                 smallContent(i));
}

// extractFiles hands out the large entry first too, and still gives each
// name's result in the order the names were asked.
void TestExtractOrder::namedEntriesKeepTheirResults() {
    QTemporaryDir tmp;
    const QString archive = writeArchive(tmp, largeLastArchive());
    const QString dest = tmp.filePath("dest");
    QStringList names;
    for (int i = 0; i < smallCount; i += 5)
        names.append(QString::fromLatin1(smallName(i)));
    names.append(QStringLiteral("big/large.bin"));
    ZeCompress::ExtractOptions options;
    options.threads = 4;
    // Reports inside the large entry leave entriesDone as it was; only those
    // that finish an entry count here.
    QStringList finished;
    qint64 entriesDone = 0;
    options.onProgress = [&](const ZeCompress::Progress &progress) {
        if (progress.entriesDone > entriesDone)
            finished.append(progress.entry);
        entriesDone = progress.entriesDone;
    };
    QString error;
    const QStringList results = ZeCompress::extractFiles(archive, names, dest, options, &error);
    QCOMPARE(error, QString());
    QCOMPARE(results.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(results.at(i), QDir::cleanPath(dest) + "/" + names.at(i));
    QCOMPARE(finished.size(), names.size());
    QCOMPARE(PlovitTest::readFile(dest + "/big/large.bin"), largeContent('L'));
    QCOMPARE(PlovitTest::readFile(dest + "/" + names.first()), smallContent(0));
}

void TestExtractOrder::laterEntryOnOnePathWins_data() {
    QTest::addColumn<bool>("smallLast");
    QTest::addColumn<bool>("existingDir");
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("small last, new directory") << true << false << false;
    QTest::newRow("small last, existing directory") << true << true << false;
    QTest::newRow("small last, over a file") << true << true << true;
    // Handed out first, the large entry still loses to nothing but a later one.
    QTest::newRow("large last, new directory") << false << false << false;
    QTest::newRow("large last, existing directory") << false << true << false;
    QTest::newRow("large last, over a file") << false << true << true;
}

// Two entries on one path of very different sizes, among many small ones,
// on four threads: the one later in the directory is what remains, and no
// temporary is left beside it.
void TestExtractOrder::laterEntryOnOnePathWins() {
    QFETCH(bool, smallLast);
    QFETCH(bool, existingDir);
    QFETCH(bool, overwrite);
    const QByteArray small = "the small one";
    ZipBuilder builder;
    for (int i = 0; i < smallCount; ++i) {
        builder.addEntry(smallName(i), smallContent(i), 8);
        if (i == 20)
            builder.addEntry("same/entry.bin", smallLast ? largeContent('A') : small, 8);
        if (i == 150)
            builder.addEntry("same/entry.bin", smallLast ? small : largeContent('B'), 8);
    }
    QTemporaryDir tmp;
    const QString archive = writeArchive(tmp, builder.build());
    const QString dest = tmp.filePath("dest");
    if (existingDir)
        QVERIFY(QDir().mkpath(dest + "/same"));
    if (overwrite)
        QVERIFY(PlovitTest::writeFile(dest + "/same/entry.bin", "a file of the user's"));
    ZeCompress::ExtractOptions options;
    options.threads = 4;
    options.overwrite = overwrite;
    QStringList started;
    options.progress = [&](int, int, const QString &name) { started.append(name); };
    QString error;
    const QStringList results = ZeCompress::extractDir(archive, dest, options, &error);
    QCOMPARE(error, QString());
    QCOMPARE(results.size(), smallCount + 2);
    QCOMPARE(started.first(), QStringLiteral("same/entry.bin"));
    QCOMPARE(PlovitTest::readFile(dest + "/same/entry.bin"), smallLast ? small : largeContent('B'));
    QCOMPARE(QDir(dest + "/same").entryList(QDir::Files | QDir::Hidden), QStringList{"entry.bin"});
}

QTEST_GUILESS_MAIN(TestExtractOrder)
#include "tst_extract_order.moc"
