// The guide's examples of threads, progress, cancellation and the
// asynchronous calls, compiled here from docs/guide.md as they are written;
// the job's example runs, on an archive that is not there, to its sentence.
// Layer: facade

#include <QDir>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include <plovit/compress_async.h>
#include <plovit/compress_facade.h>
#include <plovit/compress_job.h>

#include "testsupport.h"

#include "guide_snippets.inc"

class TestFacadeAsyncGuide : public QObject {
    Q_OBJECT
    PLOVIT_GUARD_WARNINGS()

private slots:
    // Each section has its example, and the build compiled every one.
    void everySectionHasItsExample() {
        QStringList names;
        for (const char *name : guideSnippetNames)
            names.append(QString::fromLatin1(name));
        QCOMPARE(names, (QStringList{"rawcopy", "threads", "future", "job"}));
    }

    // The job's example, run where "backup.zip" is missing, ends with the
    // blocking call's sentence as its warning.
    void jobExampleRunsToItsSentence() {
        QTemporaryDir tmp;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(tmp.path()));
        const QByteArray sentence =
            "cannot open " + QDir::currentPath().toUtf8() + "/backup.zip as a ZIP archive";
        PlovitTest::expectWarning(sentence.constData());
        QObject parent;
        QEventLoop loop;
        guideSnippet_job(&parent);
        ZeCompressJob *job = parent.findChild<ZeCompressJob *>();
        QVERIFY(job);
        connect(job, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(QDir::setCurrent(before));
    }
};

QTEST_GUILESS_MAIN(TestFacadeAsyncGuide)
#include "tst_facade_async_guide.moc"
