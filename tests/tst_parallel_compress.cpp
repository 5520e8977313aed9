// The facade's compression on worker threads: the archive's bytes do not
// depend on the thread count, large files are deflated in blocks that join
// into one stream, entries that deflating does not shrink are stored, and a
// failed or cancelled call leaves nothing behind.
// Layer: facade

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <plovit/archive.h>
#include <plovit/compress_facade.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// The library deflates large files in blocks of this many bytes.
const int block = 1024 * 1024;

using Tree = QList<QPair<QString, QByteArray>>;

// Every kind of entry: empty, tiny, text of one block and of several (one
// ending on a block boundary, one just past it), incompressible data of one
// block and of several, and directories.
Tree mixedTree() {
    return Tree{{"empty.txt", QByteArray()},
                {"tiny.txt", "abc"},
                {"docs/readme.txt", PlovitTest::textBytes(20000, 1)},
                {"docs/deeper/exact.txt", PlovitTest::textBytes(2 * block, 2)},
                {"docs/deeper/past.txt", PlovitTest::textBytes(block + 1, 3)},
                {"data/noise.bin", PlovitTest::randomBytes(300000, 4)},
                {"data/large-noise.bin", PlovitTest::randomBytes(block + block / 2, 5)},
                {"data/long.txt", PlovitTest::textBytes(2 * block + block / 2, 6)},
                {"hollow/", QByteArray()}};
}

QByteArray pythonData(const QJsonObject &entry) {
    return QByteArray::fromHex(entry.value("data_hex").toString().toLatin1());
}

// The names in a directory, which after a failed call must be those before it.
QStringList namesIn(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

bool compressWith(const QString &call, const QString &archive, const QString &source,
                  const ZeCompress::CompressOptions &options, QString *error) {
    if (call == "dir")
        return ZeCompress::compressDir(archive, source, options, error);
    if (call == "files")
        return ZeCompress::compressFiles(
            archive, {source + "/tiny.txt", source + "/docs/readme.txt", source + "/data/long.txt"},
            options, error);
    return ZeCompress::compressFile(archive, source + "/data/long.txt", options, error);
}

// The sources of the addFiles() cases, in an order no walk would give.
QList<ZeCompress::FileSource> addedSources(const QString &source) {
    return {{source + "/data/long.txt", "z/long.txt"},
            {source + "/tiny.txt", "tiny.txt"},
            {source + "/docs", "docs"},
            {source + "/empty.txt", "empty.txt"},
            {source + "/data/noise.bin", "noise.bin"},
            {source + "/data/large-noise.bin", "large-noise.bin"}};
}

// Opens archive for writing, hands it to addFiles() and closes it; false
// when the archive did not close as a valid one.
bool addAndClose(const QString &archive, const QList<ZeCompress::FileSource> &files,
                 const ZeCompress::CompressOptions &options, bool *added, QString *error) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdCreate))
        return false;
    *added = ZeCompress::addFiles(&zip, files, options, error);
    zip.close();
    return zip.getZipError() == ZA_OK;
}

#ifdef Q_OS_UNIX
// Writes data into the named pipe for the one reader it waits for (at most
// ten seconds), then closes it. A reader that stops early ends the writing
// without the signal that would end the test.
void feedPipe(const QString &pipe, const QByteArray &data) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const QByteArray name = QFile::encodeName(pipe);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 10000; ++tries) {
        fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0)
        return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t count = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (count <= 0)
            break;
        done += count;
    }
    ::close(fd);
}
#endif

} // namespace

class TestParallelCompress : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    // One archive for 1, 2 and 15 threads, byte for byte, read alike by every peer.
    void sameBytesForEveryThreadCount() {
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        const Tree tree = mixedTree();
        QVERIFY(Peers::makeTree(source, tree));
        QByteArray first;
        for (int threads : {1, 2, 15}) {
            ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
            options.threads = threads;
            const QString archive = tmp.filePath(QStringLiteral("out%1.zip").arg(threads));
            QString error;
            QVERIFY2(ZeCompress::compressDir(archive, source, options, &error), qPrintable(error));
            const QByteArray bytes = PlovitTest::readFile(archive);
            if (first.isEmpty())
                first = bytes;
            QVERIFY2(bytes == first, qPrintable(QStringLiteral("threads %1").arg(threads)));
        }
        const QString archive = tmp.filePath("out1.zip");
        QString log;
        QVERIFY2(Peers::allPeersAccept(archive, QByteArray(), &log), qPrintable(log));

        const QJsonArray entries = Peers::pythonList(archive);
        QCOMPARE(entries.size(), tree.size() + 3); // with docs/, docs/deeper/ and data/
        for (const auto &file : tree) {
            if (file.first.endsWith('/'))
                continue;
            bool found = false;
            for (const QJsonValue &value : entries) {
                const QJsonObject entry = value.toObject();
                if (entry.value("filename").toString() != file.first)
                    continue;
                found = true;
                QCOMPARE(pythonData(entry), file.second);
                // Stored where deflating does not shrink the data, deflated elsewhere.
                const bool text = file.first.endsWith(".txt") && file.second.size() > 3;
                QCOMPARE(entry.value("compress_type").toInt(), text ? 8 : 0);
                if (!text)
                    QCOMPARE(entry.value("compress_size").toInt(), file.second.size());
            }
            QVERIFY2(found, qPrintable(file.first));
        }

        // And read back through the library itself.
        const QString dest = tmp.filePath("dest");
        QVERIFY(!ZeCompress::extractDir(archive, dest).isEmpty());
        for (const auto &file : tree) {
            if (!file.first.endsWith('/'))
                QCOMPARE(PlovitTest::readFile(dest + '/' + file.first), file.second);
        }
    }

    void deflatedAsLongAsItselfIsStored_data() {
        QTest::addColumn<int>("level");
        QTest::newRow("default level") << -1;
        QTest::newRow("fastest") << 1;
        QTest::newRow("smallest") << 9;
    }

    // "Not smaller" includes "just as long": found by a search over short
    // strings, these six bytes deflate to exactly six at every level.
    void deflatedAsLongAsItselfIsStored() {
        QFETCH(int, level);
        const QByteArray even("ddcdcd");
        // libdeflate passes inputs this short through as a stored block.
        const QByteArray shorter(PlovitTest::kHaveLibdeflate ? 400 : 40, 'a');
        QCOMPARE(zbDeflate(even, level).size(), even.size());
        QVERIFY(zbDeflate(shorter, level).size() < shorter.size());
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        QVERIFY(Peers::makeTree(source, {{"even.txt", even}, {"shorter.txt", shorter}}));
        ZeCompress::CompressOptions options;
        options.level = level;
        options.threads = 2;
        const QString archive = tmp.filePath("even.zip");
        QString error;
        QVERIFY2(ZeCompress::compressDir(archive, source, options, &error), qPrintable(error));
        const QJsonArray entries = Peers::pythonList(archive);
        QCOMPARE(entries.size(), 2);
        for (const QJsonValue &value : entries) {
            const QJsonObject entry = value.toObject();
            const bool isEven = entry.value("filename").toString() == "even.txt";
            QCOMPARE(pythonData(entry), isEven ? even : shorter);
            QCOMPARE(entry.value("compress_type").toInt(), isEven ? 0 : 8);
            if (isEven)
                QCOMPARE(entry.value("compress_size").toInt(), even.size());
        }
    }

    // A file of many blocks, alone, through compressFile and compressFiles.
    void largeFileReadsBack_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("threads");
        QTest::newRow("file, one thread") << "file" << 1;
        QTest::newRow("file, four threads") << "file" << 4;
        QTest::newRow("files, four threads") << "files" << 4;
    }

    void largeFileReadsBack() {
        QFETCH(QString, call);
        QFETCH(int, threads);
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        QVERIFY(Peers::makeTree(source, mixedTree()));
        ZeCompress::CompressOptions options;
        options.threads = threads;
        const QString archive = tmp.filePath("out.zip");
        QString error;
        QVERIFY2(compressWith(call, archive, source, options, &error), qPrintable(error));
        QString log;
        QVERIFY2(Peers::allPeersAccept(archive, QByteArray(), &log), qPrintable(log));
        const QString extracted = ZeCompress::extractFile(archive, "long.txt", tmp.filePath("x"));
        QCOMPARE(PlovitTest::readFile(extracted), PlovitTest::readFile(source + "/data/long.txt"));
    }

    // Called on the calling thread once per entry, counting up to totals that
    // are reached exactly once, by the last call.
    void progressReachesTotalsOnce_data() {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("password");
        QTest::newRow("one thread") << 1 << false;
        QTest::newRow("four threads") << 4 << false;
        QTest::newRow("encrypted") << 4 << true;
    }

    void progressReachesTotalsOnce() {
        QFETCH(int, threads);
        QFETCH(bool, password);
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        const Tree tree = mixedTree();
        QVERIFY(Peers::makeTree(source, tree));
        qint64 bytes = 0;
        for (const auto &file : tree)
            bytes += file.second.size();
        QList<ZeCompress::Progress> calls;
        bool otherThread = false;
        const std::thread::id caller = std::this_thread::get_id();
        ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
        options.threads = threads;
        options.usePassword = password;
        options.password = "secret";
        options.encryption = PlovitNewInfo::Aes256;
        options.onProgress = [&](const ZeCompress::Progress &progress) {
            otherThread = otherThread || std::this_thread::get_id() != caller;
            calls.append(progress);
        };
        QString error;
        QVERIFY2(ZeCompress::compressDir(tmp.filePath("out.zip"), source, options, &error),
                 qPrintable(error));
        QVERIFY(!otherThread);
        const qint64 entries = tree.size() + 3;
        QCOMPARE(qint64(calls.size()), entries);
        QStringList names;
        for (int i = 0; i < calls.size(); ++i) {
            const ZeCompress::Progress &now = calls.at(i);
            QCOMPARE(now.entriesTotal, entries);
            QCOMPARE(now.bytesTotal, bytes);
            QCOMPARE(now.entriesDone, qint64(i + 1));
            QVERIFY(i == 0 || now.bytesDone >= calls.at(i - 1).bytesDone);
            const bool last = i + 1 == calls.size();
            QCOMPARE(now.bytesDone == bytes && now.entriesDone == entries, last);
            names.append(now.entry);
        }
        QCOMPARE(names, ZeCompress::getFileList(tmp.filePath("out.zip")));
    }

#ifdef Q_OS_UNIX
    // A source that reports no size, as a pipe or a file of /proc does, is
    // read to its end, as far as one block; more fails the call.
    void sizelessSourceIsReadToItsEnd_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("threads");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("40 KB, one thread") << 40000 << 1;
        QTest::newRow("40 KB, four threads") << 40000 << 4;
        QTest::newRow("one block") << block << 2;
        QTest::newRow("a byte past one block") << block + 1 << 2;
    }

    void sizelessSourceIsReadToItsEnd() {
        QFETCH(int, length);
        QFETCH(int, threads);
        QTemporaryDir tmp;
        const QString pipe = tmp.filePath("pipe");
        QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        const QString other = tmp.filePath("other.txt");
        QVERIFY(PlovitTest::writeFile(other, "after the pipe"));
        const QByteArray data = PlovitTest::textBytes(length, 8);
        std::thread writer([&] { feedPipe(pipe, data); });
        ZeCompress::CompressOptions options;
        options.threads = threads;
        const QString archive = tmp.filePath("out.zip");
        QString error;
        const bool compressed = ZeCompress::compressFiles(archive, {pipe, other}, options, &error);
        writer.join();
        if (length > block) {
            QVERIFY(!compressed);
            QCOMPARE(error, QStringLiteral("\"%1\" changed while it was read").arg(pipe));
            QVERIFY(!QFile::exists(archive));
            return;
        }
        QVERIFY2(compressed, qPrintable(error));
        const QJsonArray entries = Peers::pythonList(archive);
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).toObject().value("filename").toString(), QStringLiteral("pipe"));
        QCOMPARE(pythonData(entries.at(0).toObject()), data);
        QCOMPARE(pythonData(entries.at(1).toObject()), QByteArray("after the pipe"));
    }
#endif

    // A source that cannot be read, or that shrinks while it is read, fails
    // the call: the old archive stays and no temporary is left.
    void failedSourceLeavesNothing_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("threads");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("unreadable, one thread")
            << "unreadable" << 1 << "cannot read \"/proc/self/mem\"";
        QTest::newRow("unreadable, fifteen threads")
            << "unreadable" << 15 << "cannot read \"/proc/self/mem\"";
        QTest::newRow("shrinks, one thread") << "shrinks" << 1 << "changed while it was read";
        QTest::newRow("shrinks, two threads") << "shrinks" << 2 << "changed while it was read";
    }

    void failedSourceLeavesNothing() {
        QFETCH(QString, failure);
        QFETCH(int, threads);
        QFETCH(QString, sentence);
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        // More blocks than two threads read ahead of the writer, so the
        // shrinking reaches blocks not read yet whatever the timing.
        const QByteArray large = PlovitTest::textBytes(6 * block + 100, 7);
        QVERIFY(Peers::makeTree(source, {{"first.txt", "first"}, {"large.txt", large}}));
        const QString out = tmp.filePath("out");
        const QString archive = out + "/archive.zip";
        QVERIFY(QDir().mkpath(out));
        QVERIFY(PlovitTest::writeFile(archive, "the old archive"));
        ZeCompress::CompressOptions options;
        options.threads = threads;
        QStringList paths{source + "/first.txt", source + "/large.txt"};
        if (failure == "unreadable") {
            paths.insert(1, "/proc/self/mem"); // opens, but reading offset 0 fails
        } else {
            options.onProgress = [&](const ZeCompress::Progress &progress) {
                if (progress.entriesDone == 1)
                    QFile::resize(source + "/large.txt", block + block / 2);
            };
        }
        QString error;
        QVERIFY(!ZeCompress::compressFiles(archive, paths, options, &error));
        QVERIFY2(error.contains(sentence), qPrintable(error));
        QCOMPARE(PlovitTest::readFile(archive), QByteArray("the old archive"));
        QCOMPARE(namesIn(out), QStringList{"archive.zip"});
    }

    // A cancelled call ends as a failed one, at whatever stage it was cancelled.
    void cancelLeavesNothing_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("cancelAfter"); // entries done; -1: before the call
        QTest::newRow("dir, before") << "dir" << 4 << -1;
        QTest::newRow("dir, first entry") << "dir" << 4 << 1;
        QTest::newRow("dir, first entry, one thread") << "dir" << 1 << 1;
        QTest::newRow("dir, middle entry") << "dir" << 15 << 6;
        QTest::newRow("dir, last entry") << "dir" << 4 << 12;
        QTest::newRow("dir, last entry, encrypted") << "encrypted" << 4 << 12;
        QTest::newRow("files, second entry") << "files" << 4 << 2;
        QTest::newRow("file, before") << "file" << 4 << -1;
        QTest::newRow("file, its entry") << "file" << 4 << 1;
    }

    void cancelLeavesNothing() {
        QFETCH(QString, call);
        QFETCH(int, threads);
        QFETCH(int, cancelAfter);
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        QVERIFY(Peers::makeTree(source, mixedTree()));
        const QString out = tmp.filePath("out");
        const QString archive = out + "/archive.zip";
        QVERIFY(QDir().mkpath(out));
        QVERIFY(PlovitTest::writeFile(archive, "the old archive"));
        std::atomic<bool> cancel{cancelAfter < 0};
        ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
        options.threads = threads;
        options.cancel = &cancel;
        if (call == "encrypted") {
            options.usePassword = true;
            options.password = "secret";
        }
        int calls = 0;
        options.onProgress = [&](const ZeCompress::Progress &progress) {
            ++calls;
            if (progress.entriesDone == cancelAfter)
                cancel.store(true);
        };
        QString error;
        QVERIFY(!compressWith(call == "encrypted" ? QStringLiteral("dir") : call, archive, source,
                              options, &error));
        QCOMPARE(error, QStringLiteral("the call was cancelled"));
        QCOMPARE(calls, qMax(cancelAfter, 0));
        QCOMPARE(PlovitTest::readFile(archive), QByteArray("the old archive"));
        QCOMPARE(namesIn(out), QStringList{"archive.zip"});
    }

    // addFiles() writes its sources in their order at the level asked; level
    // 0 stores everything, and any level reads back as the files were.
    void addFilesInOrderAtLevel_data() {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("level");
        QTest::newRow("one thread, default level") << 1 << -1;
        QTest::newRow("four threads, level 0") << 4 << 0;
        QTest::newRow("four threads, level 1") << 4 << 1;
        QTest::newRow("four threads, level 9") << 4 << 9;
        QTest::newRow("encrypted, level 0") << 1 << 0;
    }

    void addFilesInOrderAtLevel() {
        QFETCH(int, threads);
        QFETCH(int, level);
        const bool encrypted = QByteArray(QTest::currentDataTag()).startsWith("encrypted");
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        QVERIFY(Peers::makeTree(source, mixedTree()));
        ZeCompress::CompressOptions options;
        options.threads = threads;
        options.level = level;
        options.usePassword = encrypted;
        options.password = "secret"; // the traditional cipher, which every peer reads
        const QString archive = tmp.filePath("out.zip");
        bool added = false;
        QString error;
        QVERIFY(addAndClose(archive, addedSources(source), options, &added, &error));
        QVERIFY2(added, qPrintable(error));
        const QStringList order{"z/long.txt", "tiny.txt",  "docs/",
                                "empty.txt",  "noise.bin", "large-noise.bin"};
        QCOMPARE(ZeCompress::getFileList(archive), order);
        const QByteArray password = encrypted ? "secret" : "";
        QString log;
        QVERIFY2(Peers::unzipTest(archive, password, &log), qPrintable(log));
        const QJsonArray entries = Peers::pythonList(archive, password);
        QCOMPARE(entries.size(), order.size());
        for (const auto &file : addedSources(source)) {
            if (file.entryName == "docs")
                continue;
            for (const QJsonValue &value : entries) {
                const QJsonObject entry = value.toObject();
                if (entry.value("filename").toString() != file.entryName)
                    continue;
                QCOMPARE(pythonData(entry), PlovitTest::readFile(file.path));
                const bool text =
                    file.entryName.endsWith(".txt") && entry.value("file_size").toInt() > 3;
                QCOMPARE(entry.value("compress_type").toInt(), text && level != 0 ? 8 : 0);
            }
        }
    }

    // A failing source ends the call: the entries before it stay whole, and
    // the archive still closes as a valid archive of them.
    void addFilesFailureKeepsEarlierEntries_data() {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("unreadable, one thread") << 1 << false;
        QTest::newRow("unreadable, four threads") << 4 << false;
        QTest::newRow("cancelled, one thread") << 1 << true;
        QTest::newRow("cancelled, four threads") << 4 << true;
    }

    void addFilesFailureKeepsEarlierEntries() {
        QFETCH(int, threads);
        QFETCH(bool, cancelled);
        QTemporaryDir tmp;
        const QString source = tmp.filePath("src");
        QVERIFY(Peers::makeTree(source, mixedTree()));
        QList<ZeCompress::FileSource> files = addedSources(source);
        std::atomic<bool> cancel{false};
        ZeCompress::CompressOptions options;
        options.threads = threads;
        if (cancelled) {
            options.cancel = &cancel;
            options.onProgress = [&](const ZeCompress::Progress &progress) {
                if (progress.entriesDone == 2)
                    cancel.store(true);
            };
        } else {
            files.insert(2, {"/proc/self/mem", "mem"}); // opens, but reading offset 0 fails
        }
        const QString archive = tmp.filePath("out.zip");
        bool added = true;
        QString error;
        QVERIFY(addAndClose(archive, files, options, &added, &error));
        QVERIFY(!added);
        QVERIFY2(
            error.contains(cancelled ? "the call was cancelled" : "cannot read \"/proc/self/mem\""),
            qPrintable(error));
        QCOMPARE(ZeCompress::getFileList(archive), (QStringList{"z/long.txt", "tiny.txt"}));
        QString log;
        QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestParallelCompress)
#include "tst_parallel_compress.moc"
