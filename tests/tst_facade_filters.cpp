// compressDir's selection: the plain call leaves out hidden names and writes
// no directory entries; the options take them as zip -r does.
// Layer: facade

#include <QTemporaryDir>
#include <QtTest>

#include <plovit/compress_facade.h>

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
