// Every compression method through the facade: compressDir in each method
// the build writes, read back by the library, 7-Zip, Python and zstd; the
// same bytes at any thread count; the refusals before anything is written;
// and extraction under the call's memory limit and shared budget.
// Layer: facade

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <thread>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_stream.h>

#include "../plovit/facade/memory_budget.h"
#include "peers.h"
#include "testsupport.h"

namespace {

// The generators the fixed expectations below were taken with.
QByteArray noise(int size, quint32 seed) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

QByteArray text(int size) {
    QByteArray bytes;
    for (int i = 0; bytes.size() < size; ++i)
        bytes += QByteArray::number(i) + " plovit writes every method it can\n";
    bytes.truncate(size);
    return bytes;
}

using Tree = QList<QPair<QString, QByteArray>>;

// Files with fixed contents, modes and times, so that an archive of them has
// fixed bytes.
bool makeFixedTree(const QString &root, const Tree &files) {
    if (!Peers::makeTree(root, files))
        return false;
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    for (const auto &file : files) {
        QFile handle(root + QLatin1Char('/') + file.first);
        if (!handle.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                   QFile::ReadOther) ||
            !handle.open(QIODevice::ReadWrite) ||
            !handle.setFileTime(stamp, QFileDevice::FileModificationTime) ||
            !handle.setFileTime(stamp, QFileDevice::FileAccessTime))
            return false;
    }
    return true;
}

Tree smallTree() {
    return {{"a.txt", text(200000)},
            {"noise.bin", noise(300000, 3)},
            {"d/small.txt", text(300)},
            {"d/e/frames.txt", text(2500000)},
            {"empty", QByteArray()}};
}

// Each entry's method, as the library reads the directory.
QMap<QString, int> entryMethods(const QString &archivePath) {
    QMap<QString, int> methods;
    Plovit archive(archivePath);
    if (!archive.open(Plovit::mdUnzip))
        return methods;
    for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
        PlovitFileInfo info;
        if (archive.getCurrentFileInfo(&info))
            methods.insert(info.name, info.method);
    }
    return methods;
}

bool sameFiles(const QString &root, const Tree &files, QString *why) {
    for (const auto &file : files) {
        if (PlovitTest::readFile(root + QLatin1Char('/') + file.first) != file.second) {
            *why = file.first + QStringLiteral(" differs");
            return false;
        }
    }
    return true;
}

QByteArray rawEntry(const QString &archivePath, const QString &name) {
    Plovit archive(archivePath);
    if (!archive.open(Plovit::mdUnzip) || !archive.setCurrentFile(name))
        return QByteArray();
    PlovitFile entry(&archive);
    int method = 0;
    int level = 0;
    if (!entry.open(QIODevice::ReadOnly, &method, &level, true))
        return QByteArray();
    return entry.readAll();
}

quint32 crcOfFile(const QString &path) {
    const QByteArray bytes = PlovitTest::readFile(path);
    return quint32(
        crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

bool writes(int method) {
    return Plovit::writableMethods().contains(method);
}

} // namespace

class TestFacadeMethods : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The archives' DOS times are local: fixed bytes need a fixed zone.
        qputenv("TZ", "UTC");
        tzset();
    }

    // The deflate path writes what it wrote before other methods came: the
    // size and CRC of this archive were taken from the build before them.
    void deflateBytesUnchanged_data() {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("four threads") << 4;
    }
    void deflateBytesUnchanged() {
        QFETCH(int, threads);
        QTemporaryDir tmp;
        const QString root = tmp.filePath("tree");
        QVERIFY(makeFixedTree(root, {{"a.txt", text(200000)},
                                     {"noise.bin", noise(3 * 1024 * 1024 + 5, 7)},
                                     {"mix.bin", text(1500000) + noise(1000000, 9)},
                                     {"d/small.txt", text(300)},
                                     {"empty", QByteArray()}}));
        ZeCompress::CompressOptions options;
        options.threads = threads;
        const QString archive = tmp.filePath("out.zip");
        QString error;
        QVERIFY2(ZeCompress::compressDir(archive, root, options, &error), qPrintable(error));
        // zlib's bytes, or libdeflate's (1.14) where it compresses, whose
        // entry of three blocks carries their index (18 bytes).
        QCOMPARE(QFileInfo(archive).size(),
                 qint64(PlovitTest::kHaveLibdeflate ? 4225222 : 4253369));
        QCOMPARE(crcOfFile(archive),
                 quint32(PlovitTest::kHaveLibdeflate ? 0x3237eac4u : 0xa0d4c64bu));
    }

    void eachMethod_data() {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("level");
        QTest::newRow("stored") << 0 << -1;
        QTest::newRow("deflate 9") << 8 << 9;
        QTest::newRow("bzip2 default") << 12 << -1;
        QTest::newRow("bzip2 1") << 12 << 1;
        QTest::newRow("LZMA default") << 14 << -1;
        QTest::newRow("LZMA 1") << 14 << 1;
        QTest::newRow("zstd default") << 93 << -1;
        QTest::newRow("zstd 19") << 93 << 19;
        QTest::newRow("xz default") << 95 << -1;
        QTest::newRow("xz 1") << 95 << 1;
        QTest::newRow("bzip2 level 0 stores") << 12 << 0;
    }

    // Compressible files take the method, incompressible ones are stored,
    // and the library, 7-Zip and (for bzip2 and LZMA) Python read them back.
    void eachMethod() {
        QFETCH(int, method);
        QFETCH(int, level);
        if (!writes(method))
            QSKIP("this build does not write the method");
        QTemporaryDir tmp;
        const QString root = tmp.filePath("tree");
        const Tree files = smallTree();
        QVERIFY(makeFixedTree(root, files));
        ZeCompress::CompressOptions options;
        options.method = method;
        options.level = level;
        options.threads = 4;
        const QString archive = tmp.filePath("out.zip");
        QString error;
        QVERIFY2(ZeCompress::compressDir(archive, root, options, &error), qPrintable(error));

        const QMap<QString, int> methods = entryMethods(archive);
        QCOMPARE(methods.size(), files.size());
        const int used = level == 0 ? 0 : method;
        QCOMPARE(methods.value("a.txt"), used);
        QCOMPARE(methods.value("d/e/frames.txt"), used);
        QCOMPARE(methods.value("noise.bin"), 0);
        QCOMPARE(methods.value("empty"), 0);

        const QString back = tmp.filePath("back");
        QVERIFY2(!ZeCompress::extractDir(archive, back, {}, &error).isEmpty(), qPrintable(error));
        QString why;
        QVERIFY2(sameFiles(back, files, &why), qPrintable(why));

        QString log;
        QVERIFY2(Peers::sevenZipTest(archive, QByteArray(), &log), qPrintable(log));
        const QString seven = tmp.filePath("seven");
        const Peers::Result x =
            Peers::run("7zz", {"x", "-y", "-o" + seven, archive}, QString(), QByteArray());
        QVERIFY2(x.ok(), x.err.constData());
        QVERIFY2(sameFiles(seven, files, &why), qPrintable(why));

        if (used == 12 || used == 14) {
            const QJsonArray entries = Peers::pythonList(archive);
            QCOMPARE(entries.size(), files.size());
            for (const QJsonValue &value : entries) {
                const QJsonObject entry = value.toObject();
                const QString name = entry.value("filename").toString();
                const QByteArray data =
                    QByteArray::fromHex(entry.value("data_hex").toString().toLatin1());
                for (const auto &file : files) {
                    if (file.first == name)
                        QVERIFY2(data == file.second, qPrintable(name));
                }
            }
        }
    }

    void sameBytesAtAnyThreadCount_data() {
        QTest::addColumn<int>("method");
        QTest::newRow("bzip2") << 12;
        QTest::newRow("LZMA") << 14;
        QTest::newRow("zstd") << 93;
        QTest::newRow("xz") << 95;
    }

    // Past 8 MiB a bzip2, LZMA or xz file is compressed by the writer as it
    // reads it, and a large noise file is written stored after all; zstd
    // files are cut into frames. None of it depends on the thread count.
    void sameBytesAtAnyThreadCount() {
        QFETCH(int, method);
        if (!writes(method))
            QSKIP("this build does not write the method");
        QTemporaryDir tmp;
        const QString root = tmp.filePath("tree");
        const Tree files{{"big.txt", text(9 * 1024 * 1024)},
                         {"big-noise.bin", noise(9 * 1024 * 1024 + 17, 11)},
                         {"mid.txt", text(3 * 1024 * 1024)},
                         {"small.txt", text(5000)},
                         {"tiny-noise.bin", noise(100, 5)}};
        QVERIFY(makeFixedTree(root, files));
        QByteArray first;
        for (int threads : {1, 2, 15}) {
            ZeCompress::CompressOptions options;
            options.method = method;
            options.level = 1;
            options.threads = threads;
            const QString archive = tmp.filePath(QStringLiteral("t%1.zip").arg(threads));
            QString error;
            QVERIFY2(ZeCompress::compressDir(archive, root, options, &error), qPrintable(error));
            const QByteArray bytes = PlovitTest::readFile(archive);
            if (first.isEmpty())
                first = bytes;
            QVERIFY2(bytes == first, qPrintable(QStringLiteral("threads %1").arg(threads)));
        }
        const QString archive = tmp.filePath("t1.zip");
        const QMap<QString, int> methods = entryMethods(archive);
        QCOMPARE(methods.value("big.txt"), method);
        QCOMPARE(methods.value("mid.txt"), method);
        QCOMPARE(methods.value("big-noise.bin"), 0);
        QCOMPARE(methods.value("tiny-noise.bin"), 0);
        QString log;
        QVERIFY2(Peers::sevenZipTest(archive, QByteArray(), &log), qPrintable(log));
        const QString seven = tmp.filePath("seven");
        const Peers::Result x =
            Peers::run("7zz", {"x", "-y", "-o" + seven, archive}, QString(), QByteArray());
        QVERIFY2(x.ok(), x.err.constData());
        QString why;
        QVERIFY2(sameFiles(seven, files, &why), qPrintable(why));
    }

    // A zstd file past a block is written as independent frames, which join
    // into one stream the zstd tool decodes whole.
    void zstdFramesJoin() {
        if (!writes(93))
            QSKIP("this build does not write zstd");
        QTemporaryDir tmp;
        const QString root = tmp.filePath("tree");
        const QByteArray data = text(3 * 1024 * 1024 + 100);
        QVERIFY(makeFixedTree(root, {{"frames.txt", data}}));
        ZeCompress::CompressOptions options;
        options.method = 93;
        options.threads = 3;
        const QString archive = tmp.filePath("z.zip");
        QString error;
        QVERIFY2(ZeCompress::compressDir(archive, root, options, &error), qPrintable(error));
        const QByteArray raw = rawEntry(archive, "frames.txt");
        QVERIFY(!raw.isEmpty());
        // Four 1 MiB blocks, each a frame that starts with zstd's magic number.
        QCOMPARE(raw.count(QByteArray("\x28\xb5\x2f\xfd", 4)), 4);
        const QString rawPath = tmp.filePath("frames.zst");
        QVERIFY(PlovitTest::writeFile(rawPath, raw));
        const Peers::Result z = Peers::run("zstd", {"-d", "-c", rawPath});
        QVERIFY2(z.ok(), z.err.constData());
        QVERIFY(z.out == data);
        QString log;
        QVERIFY2(Peers::sevenZipTest(archive, QByteArray(), &log), qPrintable(log));
    }

    void refusedBeforeWriting_data() {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("PPMd") << 98 << -1
                              << "compression method 98 (PPMd) is not supported for writing";
        QTest::newRow("Deflate64") << 9 << -1
                                   << "compression method 9 (Deflate64) is not supported for "
                                      "writing";
        QTest::newRow("zstd 23") << 93 << 23 << "level 23 is out of range for Zstandard (1-22)";
        QTest::newRow("bzip2 10") << 12 << 10 << "level 10 is out of range for bzip2 (1-9)";
        QTest::newRow("xz -2") << 95 << -2 << "level -2 is out of range for XZ (1-9)";
    }

    // Deflate has always taken a level off its scale to the nearest end.
    void deflateLevelTakenToNearestEnd() {
        QTemporaryDir tmp;
        const QString root = tmp.filePath("tree");
        QVERIFY(makeFixedTree(root, {{"a.txt", text(50000)}}));
        QMap<int, QByteArray> archives;
        // The top is 12 where libdeflate compresses.
        const int top = PlovitTest::kHaveLibdeflate ? 12 : 9;
        for (const int level : {-5, -1, top, top + 1}) {
            ZeCompress::CompressOptions options;
            options.level = level;
            const QString archive = tmp.filePath(QStringLiteral("l%1.zip").arg(level));
            QString error;
            QVERIFY2(ZeCompress::compressDir(archive, root, options, &error), qPrintable(error));
            archives[level] = PlovitTest::readFile(archive);
        }
        QCOMPARE(archives[top + 1], archives[top]);
        QCOMPARE(archives[-5], archives[-1]);
        QVERIFY(archives[top] != archives[-1]);
    }

    // Nothing is left where the archive would have been, not even a temporary.
    void refusedBeforeWriting() {
        QFETCH(int, method);
        QFETCH(int, level);
        QFETCH(QString, sentence);
        if (method != 98 && method != 9 && !writes(method))
            QSKIP("this build does not write the method");
        QTemporaryDir tmp;
        const QString root = tmp.filePath("tree");
        QVERIFY(makeFixedTree(root, {{"a.txt", text(1000)}}));
        const QString out = tmp.filePath("out");
        QVERIFY(QDir().mkpath(out));
        ZeCompress::CompressOptions options;
        options.method = method;
        options.level = level;
        const QString archive = out + "/x.zip";
        QString error;
        QVERIFY(!ZeCompress::compressDir(archive, root, options, &error));
        QCOMPARE(error, sentence);
        QVERIFY(!ZeCompress::compressFile(archive, root + "/a.txt", options, &error));
        QCOMPARE(error, sentence);
        QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());

        Plovit held(archive);
        QVERIFY(held.open(Plovit::mdCreate));
        QVERIFY(!ZeCompress::addFiles(&held, {{root + "/a.txt", "a.txt"}}, options, &error));
        QCOMPARE(error, sentence);
        held.close();
        QCOMPARE(ZeCompress::getFileList(archive), QStringList());
    }

    // An entry this build cannot decode stops the call before the deflate
    // entry ahead of it is written; a call for that entry alone works.
    void undecodableEntryRefusedFirst_data() {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("four threads") << 4;
    }
    void undecodableEntryRefusedFirst() {
        QFETCH(int, threads);
        if (Plovit::readableMethods().contains(98))
            QSKIP("this build reads PPMd");
        QTemporaryDir tmp;
        QVERIFY(PlovitTest::writeFile(tmp.filePath("first.txt"), text(4000)));
        QVERIFY(PlovitTest::writeFile(tmp.filePath("second.txt"), text(5000)));
        QVERIFY(PlovitTest::writeFile(tmp.filePath("third.txt"), text(6000)));
        const QString archive = tmp.filePath("ppmd.zip");
        for (const auto &step : QList<QPair<QString, QString>>{
                 {"Deflate", "first.txt"}, {"PPMd", "second.txt"}, {"PPMd", "third.txt"}}) {
            const Peers::Result a = Peers::run(
                "7zz", {"a", "-tzip", "-mm=" + step.first, archive, step.second}, tmp.path());
            QVERIFY2(a.ok(), a.err.constData());
        }
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        const QString dest = tmp.filePath("dest");
        const QString refused =
            "entry \"second.txt\" uses compression method 98 (PPMd), which is not supported";
        QString error;
        QVERIFY(ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
        QCOMPARE(error, refused);
        QVERIFY(!QFileInfo::exists(dest));
        QVERIFY(ZeCompress::extractFiles(archive, {"third.txt", "first.txt"}, dest, options, &error)
                    .isEmpty());
        QCOMPARE(error, QString(refused).replace("second", "third"));
        QVERIFY(!QFileInfo::exists(dest));
        QVERIFY(ZeCompress::extractFile(archive, "second.txt", dest + "/s.txt").isEmpty());
        QVERIFY(!QFileInfo::exists(dest));

        const QStringList written =
            ZeCompress::extractFiles(archive, {"first.txt"}, dest, options, &error);
        QVERIFY2(written.size() == 1, qPrintable(error));
        QCOMPARE(PlovitTest::readFile(dest + "/first.txt"), text(4000));
    }

    // An LZMA entry whose dictionary (Python's preset 6: 8 MiB) passes the
    // call's limit fails it, and nothing stays; a larger limit reads it.
    void lzmaDictionaryPastMemoryLimit() {
        if (!Plovit::readableMethods().contains(14))
            QSKIP("this build does not read LZMA");
        QTemporaryDir tmp;
        const QString archive = tmp.filePath("lzma.zip");
        const Peers::Result made =
            Peers::python("import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA) as z:\n"
                          "    z.writestr('a.txt', b'plovit ' * 1000)\n"
                          "    z.writestr('x.txt', b'limits ' * 1000)\n",
                          {archive});
        QVERIFY2(made.ok(), made.err.constData());
        ZeCompress::ExtractOptions options;
        options.memoryLimit = 1024 * 1024;
        options.threads = 2;
        const QString dest = tmp.filePath("dest");
        QString error;
        QVERIFY(ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
        QCOMPARE(error, QStringLiteral("cannot decode entry \"a.txt\": the LZMA dictionary of 8 "
                                       "MiB passes the memory limit of 1 MiB"));
        QVERIFY(!QFileInfo::exists(dest));
        options.memoryLimit = 64 * 1024 * 1024;
        QCOMPARE(ZeCompress::extractDir(archive, dest, options, &error).size(), 2);
        QCOMPARE(PlovitTest::readFile(dest + "/x.txt"), QByteArray("limits ").repeated(1000));
    }

    // Two decoders that need more than the limit together both get their
    // bytes, one after the other: the second waits until the first gives
    // its back. Ordered by the wait hook, not by time.
    void sharedBudgetTakesTurns() {
        PlovitFacade::MemoryBudget budget(1000);
        const zc_memory_budget *shared = budget.budget();
        QCOMPARE(shared->reserve(shared->context, 1001), 0);
        QCOMPARE(shared->reserve(shared->context, 600), 1);
        std::mutex mutex;
        std::condition_variable changed;
        bool waiting = false;
        budget.setWaitHook([&](uint64_t bytes) {
            QCOMPARE(bytes, uint64_t(600));
            std::lock_guard<std::mutex> lock(mutex);
            waiting = true;
            changed.notify_all();
        });
        int second = -1;
        std::thread other([&] { second = shared->reserve(shared->context, 600); });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return waiting; });
        }
        QCOMPARE(budget.held(), uint64_t(600));
        shared->release(shared->context, 600);
        other.join();
        QCOMPARE(second, 1);
        QCOMPARE(budget.held(), uint64_t(600));
        // A request of the whole limit alone is granted once the rest is back.
        shared->release(shared->context, 600);
        QCOMPARE(shared->reserve(shared->context, 1000), 1);
        shared->release(shared->context, 1000);
        QCOMPARE(budget.held(), uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(TestFacadeMethods)
#include "tst_facade_methods.moc"
