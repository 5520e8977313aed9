// The Qt Widgets example (examples/plovit_gui) run without a display: it zips
// and unzips through ZeCompressJob, its bar moves, and its Cancel button
// leaves nothing behind; Info-ZIP checks what it writes and makes what it reads.
// Layer: tool

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "peers.h"
#include "testsupport.h"

// Without Qt Widgets (or the examples) the program is not built, and the
// test is skipped.
#ifdef PLOVIT_GUI_PATH
namespace {

// A tree with an entry large enough (past 4 MiB) for reports inside it, of
// data that deflate cannot shrink, from a fixed seed.
QList<QPair<QString, QByteArray>> sourceTree() {
    QRandomGenerator random(20261226);
    QByteArray large(9 * 1024 * 1024, Qt::Uninitialized);
    for (char &byte : large)
        byte = char(random.generate() & 0xFF);
    return {{"large.bin", large},
            {"notes/readme.txt", QByteArray("a small text file\n").repeated(50)},
            {"notes/empty.txt", QByteArray()},
            {"empty dir/", QByteArray()}};
}

// Every path below root, relative and sorted ("/" ends a directory's), with
// each file's bytes.
QMap<QString, QByteArray> treeOf(const QString &root) {
    QMap<QString, QByteArray> found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            found.insert(name + "/", QByteArray());
        } else {
            QFile file(path);
            found.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : "(unreadable)");
        }
    }
    return found;
}

struct GuiRun {
    int exitCode = -1;
    QList<int> progress; // the bar's values, in the order shown
    QByteArray out;
    QByteArray err;
};

GuiRun runGui(const QStringList &args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Qt's GUI and its offscreen platform keep their screens until the
    // process ends, which LeakSanitizer would report in an ASan build; the
    // library's own leaks are the other tests' to find.
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", asan.isEmpty() ? QStringLiteral("detect_leaks=0")
                                              : asan + QStringLiteral(":detect_leaks=0"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PLOVIT_GUI_PATH), args);
    GuiRun run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    for (const QByteArray &line : run.out.split('\n'))
        if (line.startsWith("progress "))
            run.progress.append(line.mid(9).toInt());
    return run;
}

} // namespace
#endif

class TestExampleGui : public QObject {
    Q_OBJECT
    PLOVIT_GUARD_WARNINGS()

private slots:
    void initTestCase() {
#ifndef PLOVIT_GUI_PATH
        QSKIP("the Qt Widgets example was not built (no Qt Widgets, or no examples)");
#endif
    }

    void runs_data() {
        QTest::addColumn<bool>("zip");
        QTest::addColumn<int>("cancelAt"); // -1: not cancelled
        QTest::newRow("zip") << true << -1;
        QTest::newRow("zip cancelled") << true << 100;
        QTest::newRow("unzip") << false << -1;
        QTest::newRow("unzip cancelled") << false << 100;
    }

    void runs() {
#ifdef PLOVIT_GUI_PATH
        QFETCH(bool, zip);
        QFETCH(int, cancelAt);
        QTemporaryDir tmp;
        const QString source = tmp.filePath("source");
        const QString target = tmp.filePath("target");
        QVERIFY(Peers::makeTree(source, sourceTree()));
        QVERIFY(QDir().mkpath(target));
        const QString archive = zip ? target + "/out.zip" : tmp.filePath("in.zip");
        if (!zip)
            QVERIFY(Peers::zip(source, {"-r", "-q", archive, "."}).ok());

        QStringList args =
            zip ? QStringList{"--zip", source, archive} : QStringList{"--unzip", archive, target};
        if (cancelAt >= 0)
            args << "--cancel-at" << QString::number(cancelAt);
        const GuiRun run = runGui(args);
        for (int i = 1; i < run.progress.size(); ++i)
            QVERIFY2(run.progress[i] > run.progress[i - 1], run.out.constData());

        if (cancelAt >= 0) {
            QCOMPARE(run.exitCode, 1);
            // The window's own last line, after whatever the offscreen platform says.
            QVERIFY2(run.err.endsWith("\nthe call was cancelled\n") ||
                         run.err == "the call was cancelled\n",
                     run.err.constData());
            QVERIFY(!run.progress.contains(1000));
            QCOMPARE(treeOf(target), (QMap<QString, QByteArray>()));
            return;
        }
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.right(5), QByteArray("Done\n"));
        QCOMPARE(run.progress.last(), 1000);
        // Progress inside the large entry, not only at its end.
        QVERIFY(std::any_of(run.progress.begin(), run.progress.end(),
                            [](int value) { return value > 0 && value < 1000; }));
        if (zip) {
            QString log;
            QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
        } else {
            QCOMPARE(treeOf(target), treeOf(source));
        }
#endif
    }
};

QTEST_GUILESS_MAIN(TestExampleGui)
#include "tst_example_gui.moc"
