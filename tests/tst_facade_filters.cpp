// compressDir's selection: the plain call leaves out hidden names and writes
// no directory entries; the options take them as zip -r does. listFiles()
// lists the same selection, and onWarning hears of what the walk passes over.
// Layer: facade

#include <QTemporaryDir>
#include <QtTest>

#include <plovit/compress_facade.h>

#include <sys/stat.h>

#include "peers.h"
#include "testsupport.h"

namespace {

bool makeProject(const QString &root) {
    return Peers::makeTree(root, {{"main.c", "int main;"},
                                  {".gitignore", "build/\n"},
                                  {".config/settings", "x=1"},
                                  {"src/lib.c", PlovitTest::textBytes(3000, 4)},
                                  {"src/.keep", ""},
                                  {"empty/", ""}});
}

// Beside files and an empty directory: a link to a directory, a link in it
// back to the top (reached twice, once through the link), a broken link and
// a FIFO. "Z.txt" sorts last only when case is ignored.
bool makeAwkwardTree(const QString &root) {
    return Peers::makeTree(root, {{"a.txt", "a"},
                                  {"Z.txt", "z"},
                                  {".hidden", "h"},
                                  {"sub/B.txt", "b"},
                                  {"empty/", ""}}) &&
           QFile::link("sub", root + "/linked") && QFile::link("..", root + "/sub/up") &&
           QFile::link("nowhere", root + "/broken") &&
           mkfifo(QFile::encodeName(root + "/fifo").constData(), 0644) == 0;
}

QStringList namesOf(const QList<ZeCompress::FileSource> &files) {
    QStringList names;
    for (const ZeCompress::FileSource &file : files)
        names.append(file.entryName);
    return names;
}

QStringList sorted(QStringList names) {
    names.sort();
    return names;
}

} // namespace

class TestFacadeFilters : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void selection_data() {
        QTest::addColumn<int>("filters");
        QTest::addColumn<bool>("recurse");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("files") << int(QDir::Files) << true << QStringList{"main.c", "src/lib.c"};
        QTest::newRow("files, hidden")
            << int(QDir::Files | QDir::Hidden) << true
            << QStringList{".config/settings", ".gitignore", "main.c", "src/.keep", "src/lib.c"};
        QTest::newRow("files, directories") << int(QDir::Files | QDir::Dirs) << true
                                            << QStringList{"empty/", "main.c", "src/", "src/lib.c"};
        QTest::newRow("top only, hidden")
            << int(QDir::Files | QDir::Hidden) << false << QStringList{".gitignore", "main.c"};
        QTest::newRow("directories only")
            << int(QDir::Dirs) << true << QStringList{"empty/", "src/"};
    }

    void selection() {
        QFETCH(int, filters);
        QFETCH(bool, recurse);
        QFETCH(QStringList, names);
        QTemporaryDir tmp;
        QVERIFY(makeProject(tmp.filePath("p")));
        ZeCompress::CompressOptions options;
        options.filters = QDir::Filters(filters);
        options.recurse = recurse;
        const QString archive = tmp.filePath("p.zip");
        QVERIFY(ZeCompress::compressDir(archive, tmp.filePath("p"), options));
        QCOMPARE(sorted(ZeCompress::getFileList(archive)), names);
        QString log;
        QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
    }

    void listFilesOfAwkwardTree_data() {
        QTest::addColumn<int>("filters");
        QTest::addColumn<bool>("recurse");
        QTest::addColumn<QString>("slash"); // after the source directory's name
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("warnings"); // "name: why"
        const QString broken = "broken: broken link";
        const QString fifo = "fifo: not a regular file";
        const QString loops[] = {"linked/up: link loop", "sub/up: link loop"};
        const int zipDefaults = int(QDir::Files | QDir::Dirs | QDir::Hidden);
        const QStringList all{"empty/",    "linked/", "linked/B.txt", "sub/",
                              "sub/B.txt", ".hidden", "a.txt",        "Z.txt"};
        QTest::newRow("zip defaults")
            << zipDefaults << true << "" << all << QStringList{broken, fifo, loops[0], loops[1]};
        QTest::newRow("zip defaults, source named with a slash")
            << zipDefaults << true << "/" << all << QStringList{broken, fifo, loops[0], loops[1]};
        QTest::newRow("default filters")
            << int(QDir::Files) << true << ""
            << QStringList{"linked/B.txt", "sub/B.txt", "a.txt", "Z.txt"}
            << QStringList{broken, fifo, loops[0], loops[1]};
        QTest::newRow("zip defaults, top only")
            << zipDefaults << false << "" << QStringList{".hidden", "a.txt", "Z.txt"}
            << QStringList{broken, fifo};
        // Without files taken, nor are broken links or special files told of.
        QTest::newRow("directories only")
            << int(QDir::Dirs) << true << "" << QStringList{"empty/", "linked/", "sub/"}
            << QStringList{loops[0], loops[1]};
    }

    // Per directory: its entry, its subdirectories, then its files, by name
    // ignoring case; compressDir writes exactly that list in that order.
    void listFilesOfAwkwardTree() {
        QFETCH(int, filters);
        QFETCH(bool, recurse);
        QFETCH(QString, slash);
        QFETCH(QStringList, names);
        QFETCH(QStringList, warnings);
        QTemporaryDir tmp;
        const QString root = tmp.filePath("t");
        QVERIFY(makeAwkwardTree(root));
        QStringList expectedWarnings;
        for (const QString &warning : std::as_const(warnings))
            expectedWarnings.append("skipping " + root + "/" + warning);

        ZeCompress::CompressOptions options;
        options.filters = QDir::Filters(filters);
        options.recurse = recurse;
        QStringList heard;
        options.onWarning = [&heard](const QString &warning) { heard.append(warning); };
        QString error = "stale";
        const QList<ZeCompress::FileSource> files =
            ZeCompress::listFiles(root + slash, options, QString(), &error);
        QCOMPARE(error, QString());
        QCOMPARE(namesOf(files), names);
        QCOMPARE(heard, expectedWarnings);
        for (const ZeCompress::FileSource &file : files) {
            QString name = file.entryName;
            if (name.endsWith('/'))
                name.chop(1);
            QCOMPARE(file.path, root + "/" + name);
            QCOMPARE(QFileInfo(file.path).isDir(), file.entryName.endsWith('/'));
        }

        heard.clear();
        const QString archive = tmp.filePath("t.zip");
        QVERIFY2(ZeCompress::compressDir(archive, root + slash, options, &error),
                 qPrintable(error));
        QCOMPARE(ZeCompress::getFileList(archive), names);
        QCOMPARE(heard, expectedWarnings);
        QString log;
        QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));

        // Without onWarning the same walk is silent (the guard fails on any message).
        options.onWarning = nullptr;
        QCOMPARE(namesOf(ZeCompress::listFiles(root + slash, options, QString(), nullptr)), names);
        QVERIFY(ZeCompress::compressDir(archive, root + slash, options, nullptr));
        QCOMPARE(ZeCompress::getFileList(archive), names);
    }

    // The archive being written inside the tree is never one of its own
    // entries, nor is the temporary it is written to first.
    void archiveInsideTreeLeftOut() {
        QTemporaryDir tmp;
        const QString root = tmp.filePath("p");
        QVERIFY(makeProject(root));
        const QString archive = root + "/src/p.zip";
        const ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
        const QStringList expected{".config/",  ".config/settings", "empty/",     "src/",
                                   "src/.keep", "src/lib.c",        ".gitignore", "main.c"};
        QString error;
        QVERIFY2(ZeCompress::compressDir(archive, root, options, &error), qPrintable(error));
        QCOMPARE(ZeCompress::getFileList(archive), expected);
        // Once there, listFiles leaves it out when told of it, and lists it otherwise.
        QCOMPARE(namesOf(ZeCompress::listFiles(root, options, archive, &error)), expected);
        QStringList withArchive = expected;
        withArchive.insert(6, "src/p.zip");
        QCOMPARE(namesOf(ZeCompress::listFiles(root, options, QString(), &error)), withArchive);
        // Rewriting it in place leaves it out again.
        QVERIFY2(ZeCompress::compressDir(archive, root, options, &error), qPrintable(error));
        QCOMPARE(ZeCompress::getFileList(archive), expected);
    }

    void listFilesOfMissingOrEmptyDir() {
        QTemporaryDir tmp;
        const QString missing = tmp.filePath("missing");
        QString error;
        QVERIFY(ZeCompress::listFiles(missing, ZeCompress::CompressOptions::zipDefaults(),
                                      QString(), &error)
                    .isEmpty());
        QCOMPARE(error, QStringLiteral("cannot list \"%1\"").arg(missing));
        QVERIFY(QDir().mkpath(tmp.filePath("empty")));
        QVERIFY(ZeCompress::listFiles(tmp.filePath("empty"),
                                      ZeCompress::CompressOptions::zipDefaults(), QString(), &error)
                    .isEmpty());
        QCOMPARE(error, QString());
    }

    // The plain call keeps the selection it always had.
    void plainCallLeavesHiddenOut() {
        QTemporaryDir tmp;
        QVERIFY(makeProject(tmp.filePath("p")));
        const QString archive = tmp.filePath("p.zip");
        QVERIFY(ZeCompress::compressDir(archive, tmp.filePath("p")));
        QCOMPARE(sorted(ZeCompress::getFileList(archive)), (QStringList{"main.c", "src/lib.c"}));
        QVERIFY(ZeCompress::compressDir(archive, tmp.filePath("p"), false));
        QCOMPARE(ZeCompress::getFileList(archive), QStringList{"main.c"});
    }

    // zipDefaults() takes what Info-ZIP's zip -r takes from the same tree,
    // and extracting restores the empty directory.
    void zipDefaultsMatchInfoZip() {
        QTemporaryDir tmp;
        const QString project = tmp.filePath("p");
        QVERIFY(makeProject(project));
        const QString ours = tmp.filePath("ours.zip");
        QVERIFY(ZeCompress::compressDir(ours, project, ZeCompress::CompressOptions::zipDefaults()));
        const QString theirs = tmp.filePath("theirs.zip");
        QVERIFY(Peers::zip(project, {"-q", "-r", theirs, "."}).ok());
        QCOMPARE(sorted(ZeCompress::getFileList(ours)), sorted(ZeCompress::getFileList(theirs)));

        const QStringList written = ZeCompress::extractDir(ours, tmp.filePath("out"));
        QVERIFY(!written.isEmpty());
        QVERIFY(QFileInfo(tmp.filePath("out/empty")).isDir());
        QCOMPARE(PlovitTest::readFile(tmp.filePath("out/.gitignore")), QByteArray("build/\n"));
    }
};

QTEST_GUILESS_MAIN(TestFacadeFilters)
#include "tst_facade_filters.moc"
