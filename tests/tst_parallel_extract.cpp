// Extraction with worker threads: the same tree and results at every thread
// count, failures and cancellations that leave nothing behind, progress that
// counts each entry once, and a bounded number of open files.
// Layer: facade

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "testsupport.h"
#include "zipbuilder.h"

#include <atomic>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const quint32 unixHost = 3 << 8;
const int manyThreads = 8;

// Two equal snapshots mean the same tree, file times included.
QStringList snapshot(const QString &root) {
    return PlovitTest::treeSnapshot(root, true);
}

QByteArray contentOf(int i) {
    // Every fortieth entry is large enough to take many blocks.
    return i % 40 == 7 ? PlovitTest::randomBytes(300000 + i, quint32(i))
                       : PlovitTest::textBytes(20 + (i * 37) % 3000, quint32(i));
}

QByteArray fileName(int i) {
    return "d" + QByteArray::number(i % 6) + "/f" + QByteArray::number(i) + ".txt";
}

// Many entries in six directories, stored and deflated, with a directory
// entry, an entry naming the destination itself, a link, and paths written
// more than once (in a directory the call makes and in one that exists).
struct Fixture {
    ZipBuilder builder;
    QStringList names; // in directory order
    // What each path holds afterwards: the last entry's bytes.
    QMap<QString, QByteArray> last;

    Fixture() {
        add("top/", QByteArray(), 0);
        add("./", QByteArray(), 0);
        for (int i = 0; i < 240; ++i) {
            add(fileName(i), contentOf(i), i % 3 == 0 ? 0 : 8);
            if (i == 10 || i == 100 || i == 200) {
                add("d1/dup.txt", contentOf(i + 1000), 8);
                add("top/dup.txt", contentOf(i + 2000), i == 100 ? 0 : 8);
            }
        }
        ZipBuilder::Entry &link = builder.addEntry("d0/link", "f0.txt", 0);
        link.central.versionMadeBy = quint16(unixHost | 20);
        link.central.externalAttr = 0120777u << 16;
        names.append("d0/link");
        last.insert("d0/link", "f0.txt");
    }
    void add(const QByteArray &name, const QByteArray &data, int method) {
        ZipBuilder::Entry &entry = builder.addEntry(name, data, method);
        entry.central.versionMadeBy = quint16(unixHost | 20);
        const quint32 mode = name.endsWith('/')      ? 040755u
                             : name.endsWith(".txt") ? 0100640u
                                                     : 0100755u;
        entry.central.externalAttr = mode << 16;
        names.append(QString::fromLatin1(name));
        if (!name.endsWith('/'))
            last.insert(QString::fromLatin1(name), data);
    }
    QStringList results(const QString &dest) const {
        QStringList paths;
        for (const QString &name : names) {
            if (name != QLatin1String("./"))
                paths.append(dest + QLatin1Char('/') + name);
        }
        return paths;
    }
};

// A destination that already holds files: one the archive replaces, one it
// leaves alone.
QString preparedDest(const QTemporaryDir &tmp) {
    const QString dest = tmp.filePath("dest");
    if (!QDir().mkpath(dest + "/d2") || !PlovitTest::writeFile(dest + "/d2/f2.txt", "old") ||
        !PlovitTest::writeFile(dest + "/keep.txt", "mine"))
        return QString();
    return dest;
}

QString writeArchive(const QTemporaryDir &tmp, ZipBuilder &builder) {
    const QString archive = tmp.filePath("in.zip");
    return PlovitTest::writeFile(archive, builder.build()) ? archive : QString();
}

// An archive written through the library, whose entry at index encrypted
// is encrypted with password and every other one is plain.
bool writeMixedPasswords(const QString &archive, int encrypted, const char *password) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdCreate))
        return false;
    for (int i = 0; i < 60; ++i) {
        PlovitNewInfo info(QString::fromLatin1(fileName(i)));
        info.encryption = PlovitNewInfo::Aes256;
        PlovitFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info, i == encrypted ? password : nullptr))
            return false;
        const QByteArray data = contentOf(i);
        if (file.write(data) != data.size())
            return false;
        file.close();
    }
    zip.close();
    return zip.getZipError() == ZA_OK;
}

// Sets a resource limit for one scope and puts the old one back.
class Limit {
public:
    Limit(int resource, rlim_t value) : resource_(resource) {
        ok_ = getrlimit(resource_, &saved_) == 0;
        struct rlimit limited = saved_;
        limited.rlim_cur = value;
        ok_ = ok_ && setrlimit(resource_, &limited) == 0;
    }
    ~Limit() { setrlimit(resource_, &saved_); }
    Limit(const Limit &) = delete;
    Limit &operator=(const Limit &) = delete;
    bool ok() const { return ok_; }

private:
    int resource_;
    struct rlimit saved_;
    bool ok_ = false;
};

} // namespace

class TestParallelExtract : public QObject {
    Q_OBJECT

private slots:
    void init() { PlovitTest::guardWarnings(); }
    void cleanup() { PlovitTest::checkWarnings(); }

    void sameTreeAtEveryThreadCount();
    void failureLeavesNothing_data();
    void failureLeavesNothing();
    void cancelLeavesNothing_data();
    void cancelLeavesNothing();
    void progressCountsEachEntryOnce_data();
    void progressCountsEachEntryOnce();
    void laterEntryWinsAtEveryThreadCount_data();
    void laterEntryWinsAtEveryThreadCount();
    void fewDescriptorsSuffice();
};

// One thread, a few, many and the machine's cores all give the same results
// and the same tree, times and modes included.
void TestParallelExtract::sameTreeAtEveryThreadCount() {
    QTemporaryDir tmp;
    Fixture fixture;
    const QString archive = writeArchive(tmp, fixture.builder);
    QVERIFY(!archive.isEmpty());
    const QStringList asked{"d3/f3.txt", "d1/dup.txt", "top/dup.txt", "d3/f3.txt", "./"};
    QStringList reference;
    QStringList filesReference;
    for (int threads : {1, 2, 3, manyThreads, 0}) {
        const QString dest = tmp.filePath(QStringLiteral("dest%1").arg(threads));
        QVERIFY(QDir().mkpath(dest + "/d2"));
        QVERIFY(PlovitTest::writeFile(dest + "/d2/f2.txt", "old"));
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        QString error;
        QCOMPARE(ZeCompress::extractDir(archive, dest, options, &error), fixture.results(dest));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (auto it = fixture.last.constBegin(); it != fixture.last.constEnd(); ++it) {
            if (it.key() != QLatin1String("d0/link"))
                QCOMPARE(PlovitTest::readFile(dest + QLatin1Char('/') + it.key()), it.value());
        }
        QCOMPARE(QFileInfo(dest + "/d0/link").symLinkTarget(), dest + "/d0/f0.txt");
        const QStringList tree = snapshot(dest);
        if (reference.isEmpty())
            reference = tree;
        QCOMPARE(tree, reference);

        const QString files = tmp.filePath(QStringLiteral("files%1").arg(threads));
        QCOMPARE(ZeCompress::extractFiles(archive, asked, files, options, &error),
                 (QStringList{files + "/d3/f3.txt", files + "/d1/dup.txt", files + "/top/dup.txt",
                              files + "/d3/f3.txt", files + "/"}));
        // A name selects the last entry of that name, as the whole extraction leaves it.
        QCOMPARE(PlovitTest::readFile(files + "/d1/dup.txt"), contentOf(1200));
        const QStringList filesTree = snapshot(files);
        if (filesReference.isEmpty())
            filesReference = filesTree;
        QCOMPARE(filesTree, filesReference);
    }
}

void TestParallelExtract::failureLeavesNothing_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("threads");
    for (const char *kind : {"damaged", "password", "write error"}) {
        for (int threads : {1, 2, manyThreads})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 threads").arg(kind).arg(threads)))
                << QString::fromLatin1(kind) << threads;
    }
}

// One entry in the middle of many fails; the call fails with its reason and
// the destination is as it was, whatever the other workers had done.
void TestParallelExtract::failureLeavesNothing() {
    QFETCH(QString, kind);
    QFETCH(int, threads);
    QTemporaryDir tmp;
    const QString dest = preparedDest(tmp);
    QVERIFY(!dest.isEmpty());
    const QStringList before = snapshot(dest);
    QString archive = tmp.filePath("in.zip");
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    QString expected;
    if (kind == QLatin1String("password")) {
        QVERIFY(writeMixedPasswords(archive, 31, "other"));
        options.password = "right";
        options.usePassword = true;
        expected = "f31.txt";
    } else {
        Fixture fixture;
        if (kind == QLatin1String("damaged")) {
            ZipBuilder::Entry &entry =
                fixture.builder.entries[fixture.names.indexOf(QString::fromLatin1(fileName(150)))];
            entry.local.crc ^= 1;
            entry.central.crc ^= 1;
            expected = "f150.txt";
        } else {
            // The large entries pass the limit set below; the small ones do not.
            expected = "cannot write " + dest + "/d";
        }
        archive = writeArchive(tmp, fixture.builder);
    }
    QString error;
    QStringList result;
    if (kind == QLatin1String("write error")) {
        // Files may not grow past 100000 bytes: the large entry's writes fail.
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        {
            Limit limit(RLIMIT_FSIZE, 100000);
            QVERIFY(limit.ok());
            result = ZeCompress::extractDir(archive, dest, options, &error);
        }
        signal(SIGXFSZ, oldHandler);
    } else {
        result = ZeCompress::extractDir(archive, dest, options, &error);
    }
    QVERIFY(result.isEmpty());
    QVERIFY2(error.contains(expected), qPrintable(error));
    QCOMPARE(snapshot(dest), before);
}

void TestParallelExtract::cancelLeavesNothing_data() {
    QTest::addColumn<QString>("stage");
    QTest::addColumn<int>("threads");
    for (const char *stage : {"before the call", "during the walk", "while writing",
                              "before moving into place", "in extractFiles"}) {
        for (int threads : {1, 2, manyThreads})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 threads").arg(stage).arg(threads)))
                << QString::fromLatin1(stage) << threads;
    }
}

// Wherever the flag is set, the call ends as a failed one and says why.
void TestParallelExtract::cancelLeavesNothing() {
    QFETCH(QString, stage);
    QFETCH(int, threads);
    QTemporaryDir tmp;
    Fixture fixture;
    const QString archive = writeArchive(tmp, fixture.builder);
    const QString dest = preparedDest(tmp);
    QVERIFY(!archive.isEmpty() && !dest.isEmpty());
    const QStringList before = snapshot(dest);
    std::atomic<bool> cancel{false};
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    options.cancel = &cancel;
    if (stage == QLatin1String("before the call"))
        cancel = true;
    if (stage == QLatin1String("during the walk"))
        options.progress = [&](int index, int, const QString &) {
            if (index == 120)
                cancel = true;
        };
    if (stage == QLatin1String("while writing") || stage == QLatin1String("in extractFiles"))
        options.onProgress = [&](const ZeCompress::Progress &p) {
            if (p.entriesDone == 5)
                cancel = true;
        };
    if (stage == QLatin1String("before moving into place"))
        options.onProgress = [&](const ZeCompress::Progress &p) {
            if (p.entriesDone == p.entriesTotal - 1)
                cancel = true;
        };
    QString error;
    QStringList result;
    if (stage == QLatin1String("in extractFiles")) {
        QStringList names;
        for (int i = 0; i < 120; ++i)
            names.append(QString::fromLatin1(fileName(i)));
        result = ZeCompress::extractFiles(archive, names, dest, options, &error);
    } else {
        result = ZeCompress::extractDir(archive, dest, options, &error);
    }
    QVERIFY(result.isEmpty());
    QCOMPARE(error, QStringLiteral("the call was cancelled"));
    QCOMPARE(snapshot(dest), before);
}

void TestParallelExtract::progressCountsEachEntryOnce_data() {
    QTest::addColumn<bool>("files");
    QTest::addColumn<int>("threads");
    for (bool files : {false, true}) {
        for (int threads : {1, 2, manyThreads})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 threads")
                                         .arg(files ? "extractFiles" : "extractDir")
                                         .arg(threads)))
                << files << threads;
    }
}

// Counts only grow, by one entry a call, and reach both totals in the last
// call alone; every entry is reported, on the calling thread.
void TestParallelExtract::progressCountsEachEntryOnce() {
    QFETCH(bool, files);
    QFETCH(int, threads);
    QTemporaryDir tmp;
    Fixture fixture;
    const QString archive = writeArchive(tmp, fixture.builder);
    QVERIFY(!archive.isEmpty());
    QStringList names = fixture.names;
    qint64 bytes = 0;
    if (files) {
        names = QStringList{"d1/dup.txt", "top/", "d4/f40.txt", "d1/dup.txt", "./", "d1/f7.txt"};
        bytes = contentOf(1200).size() * 2 + contentOf(40).size() + contentOf(7).size();
    } else {
        for (const ZipBuilder::Entry &entry : std::as_const(fixture.builder.entries))
            bytes += entry.central.uncompressedSize;
    }
    QList<ZeCompress::Progress> calls;
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    const Qt::HANDLE caller = QThread::currentThreadId();
    bool onCaller = true;
    options.onProgress = [&](const ZeCompress::Progress &p) {
        onCaller = onCaller && QThread::currentThreadId() == caller;
        calls.append(p);
    };
    QString error;
    const QString dest = tmp.filePath("dest");
    const QStringList result = files
                                   ? ZeCompress::extractFiles(archive, names, dest, options, &error)
                                   : ZeCompress::extractDir(archive, dest, options, &error);
    QVERIFY2(!result.isEmpty(), qPrintable(error));
    QVERIFY(onCaller);
    QCOMPARE(calls.size(), names.size());
    QStringList reported;
    for (int i = 0; i < calls.size(); ++i) {
        const ZeCompress::Progress &p = calls.at(i);
        QCOMPARE(p.entriesTotal, qint64(names.size()));
        QCOMPARE(p.bytesTotal, bytes);
        QCOMPARE(p.entriesDone, qint64(i + 1));
        if (i > 0)
            QVERIFY(p.bytesDone >= calls.at(i - 1).bytesDone);
        QVERIFY(p.bytesDone <= bytes);
        reported.append(p.entry);
    }
    QCOMPARE(calls.last().bytesDone, bytes);
    reported.sort();
    QStringList expected =
        files ? QStringList{"d1/dup.txt", "top/", "d4/f40.txt", "d1/dup.txt", "./", "d1/f7.txt"}
              : fixture.names;
    expected.sort();
    QCOMPARE(reported, expected);
}

void TestParallelExtract::laterEntryWinsAtEveryThreadCount_data() {
    QTest::addColumn<int>("threads");
    for (int threads : {1, 2, manyThreads, 0})
        QTest::newRow(qPrintable(QStringLiteral("%1 threads").arg(threads))) << threads;
}

// Thirty entries on one path, large and small, in a directory the call makes
// and in one that exists: the last one's bytes remain, and no temporary.
void TestParallelExtract::laterEntryWinsAtEveryThreadCount() {
    QFETCH(int, threads);
    QTemporaryDir tmp;
    ZipBuilder builder;
    for (int i = 0; i < 30; ++i) {
        builder.addEntry("new/same.txt", contentOf(i * 20 + 7 * (i % 2)), 8);
        builder.addEntry("old/same.txt", contentOf(i * 20 + 7 * (i % 3 == 0)), i % 2 ? 8 : 0);
    }
    const QString archive = writeArchive(tmp, builder);
    const QString dest = tmp.filePath("dest");
    QVERIFY(QDir().mkpath(dest + "/old"));
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    QString error;
    QCOMPARE(ZeCompress::extractDir(archive, dest, options, &error).size(), 60);
    QCOMPARE(PlovitTest::readFile(dest + "/new/same.txt"), contentOf(29 * 20 + 7));
    QCOMPARE(PlovitTest::readFile(dest + "/old/same.txt"), contentOf(29 * 20));
    QCOMPARE(QDir(dest + "/new").entryList(QDir::Files | QDir::Hidden), QStringList{"same.txt"});
    QCOMPARE(QDir(dest + "/old").entryList(QDir::Files | QDir::Hidden), QStringList{"same.txt"});
}

// Thousands of files under a descriptor limit of 64, with many threads: the
// call holds a bounded number of files open at once.
void TestParallelExtract::fewDescriptorsSuffice() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    for (int i = 0; i < 3000; ++i)
        builder.addEntry("d" + QByteArray::number(i % 3) + "/f" + QByteArray::number(i),
                         QByteArray::number(i), i % 2 ? 8 : 0);
    const QString archive = writeArchive(tmp, builder);
    QVERIFY(!archive.isEmpty());
    for (int threads : {manyThreads, 0}) {
        const QString dest = tmp.filePath(QStringLiteral("dest%1").arg(threads));
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        QString error;
        QStringList result;
        {
            Limit limit(RLIMIT_NOFILE, 64);
            QVERIFY(limit.ok());
            result = ZeCompress::extractDir(archive, dest, options, &error);
        }
        QVERIFY2(result.size() == 3000, qPrintable(error));
        for (int i = 0; i < 3000; i += 299)
            QCOMPARE(PlovitTest::readFile(dest + QStringLiteral("/d%1/f%2").arg(i % 3).arg(i)),
                     QByteArray::number(i));
    }
}

QTEST_GUILESS_MAIN(TestParallelExtract)
#include "tst_parallel_extract.moc"
