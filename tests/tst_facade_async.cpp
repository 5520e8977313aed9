// The long calls in Qt's own terms: ZeCompressAsync's futures (progress
// values through a QFutureWatcher, the result, QFuture::cancel()) and
// ZeCompressJob's signals on the receiver's thread, in order, the last
// progress after the commit and finished() after it.
// Layer: facade

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <mutex>

#include <plovit/compress_async.h>
#include <plovit/compress_facade.h>
#include <plovit/compress_job.h>

#include "testsupport.h"

namespace {

const qint64 kMiB = 1024 * 1024;
const int kBigSize = int(24 * kMiB);

QStringList namesIn(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Runs the event loop until the future has finished and its watcher said so.
void waitFor(QFutureWatcher<ZeCompressResult> *watcher) {
    QEventLoop loop;
    QObject::connect(watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    if (!watcher->isFinished())
        loop.exec();
}

// A hook on the call's own thread: the first report inside the file stops
// the call there until the test lets it go on, so that the test acts at a
// chosen byte whatever the timing.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    ZeCompress::ProgressCallback hook() {
        return [this](const ZeCompress::Progress &progress) {
            if (progress.entry != QLatin1String("big.txt") || progress.bytesDone == 0 ||
                progress.bytesDone >= kBigSize)
                return;
            std::unique_lock<std::mutex> lock(mutex);
            if (reached)
                return;
            reached = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        };
    }
    // The same at the call's first report, wherever it stands.
    ZeCompress::ProgressCallback first() {
        return [this](const ZeCompress::Progress &) {
            std::unique_lock<std::mutex> lock(mutex);
            reached = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        };
    }
    void waitReached() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return reached; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct Signal {
    qint64 bytesDone;
    qint64 bytesTotal;
    qint64 entriesDone;
    qint64 entriesTotal;
    QString entry;
    bool inPlace;    // the call's result stood at its final name then
    bool onReceiver; // delivered on the receiver's thread
};

} // namespace

class TestFacadeAsync : public QObject {
    Q_OBJECT
    PLOVIT_GUARD_WARNINGS()

private:
    QTemporaryDir m_tmp;
    QString m_source; // a tree with one large file and a small one
    QString m_archive;

private slots:
    void initTestCase() {
        QVERIFY(m_tmp.isValid());
        m_source = m_tmp.filePath("src");
        QVERIFY(QDir().mkpath(m_source + "/sub"));
        QVERIFY(PlovitTest::writeFile(m_source + "/big.txt", PlovitTest::textBytes(kBigSize, 21)));
        QVERIFY(PlovitTest::writeFile(m_source + "/sub/small.txt", "small"));
        m_archive = m_tmp.filePath("src.zip");
        QVERIFY(ZeCompress::compressDir(m_archive, m_source));
    }

    // A future's watcher sees the range once, values that only grow, the
    // whole once and last, and the result the blocking call gives.
    void futureReportsAndResults_data() {
        QTest::addColumn<QString>("call");
        QTest::newRow("compressDir") << "compressDir";
        QTest::newRow("compressFiles") << "compressFiles";
        QTest::newRow("extractDir") << "extractDir";
        QTest::newRow("extractFiles") << "extractFiles";
        QTest::newRow("extractFile") << "extractFile";
    }

    void futureReportsAndResults() {
        QFETCH(QString, call);
        QTemporaryDir out;
        const QString target = out.filePath(call.startsWith("compress") ? "out.zip" : "dest");
        QFutureWatcher<ZeCompressResult> watcher;
        QList<QPair<int, int>> ranges;
        QList<int> values;
        bool inPlaceAtWhole = false;
        connect(&watcher, &QFutureWatcherBase::progressRangeChanged,
                [&](int low, int high) { ranges.append(qMakePair(low, high)); });
        connect(&watcher, &QFutureWatcherBase::progressValueChanged, [&](int value) {
            values.append(value);
            if (value == ZeCompressAsync::ProgressRange)
                inPlaceAtWhole = QFileInfo::exists(target);
        });
        // The call waits at its first report until the watcher is set, so
        // that the watcher sees it running, as a program's would.
        Gate start;
        ZeCompress::CompressOptions compress;
        compress.onProgress = start.first();
        ZeCompress::ExtractOptions extract;
        extract.onProgress = start.first();
        QFuture<ZeCompressResult> future;
        QStringList expected;
        if (call == "compressDir") {
            future = ZeCompressAsync::compressDir(target, m_source, compress);
            expected = QStringList{QFileInfo(target).absoluteFilePath()};
        } else if (call == "compressFiles") {
            future = ZeCompressAsync::compressFiles(target, {m_source + "/big.txt"}, compress);
            expected = QStringList{QFileInfo(target).absoluteFilePath()};
        } else if (call == "extractDir") {
            expected = ZeCompress::extractDir(m_archive, out.filePath("blocking"));
            future = ZeCompressAsync::extractDir(m_archive, target, extract);
        } else if (call == "extractFiles") {
            future = ZeCompressAsync::extractFiles(m_archive, {"sub/small.txt", "big.txt"}, target,
                                                   extract);
            expected = QStringList{target + "/sub/small.txt", target + "/big.txt"};
        } else {
            future = ZeCompressAsync::extractFile(m_archive, "big.txt", target + "/b.txt", extract);
            expected = QStringList{target + "/b.txt"};
        }
        watcher.setFuture(future);
        start.letGo();
        waitFor(&watcher);
        QVERIFY(!future.isCanceled());
        const ZeCompressResult result = future.result();
        QVERIFY2(result.ok, qPrintable(result.errorString));
        QCOMPARE(result.errorString, QString());
        if (call == "extractDir")
            expected.replaceInStrings(out.filePath("blocking"), target);
        QCOMPARE(result.files, expected);
        QCOMPARE(ranges, (QList<QPair<int, int>>{{0, ZeCompressAsync::ProgressRange}}));
        QVERIFY(!values.isEmpty());
        QCOMPARE(values.last(), ZeCompressAsync::ProgressRange);
        QCOMPARE(values.count(ZeCompressAsync::ProgressRange), 1);
        for (int i = 1; i < values.size(); ++i)
            QVERIFY(values.at(i) > values.at(i - 1));
        QVERIFY(inPlaceAtWhole);
        if (call.startsWith("extract")) {
            // Each file holds its source's bytes (extractFile's under its new name).
            for (const QString &file : result.files) {
                QString relative = file.mid(target.size() + 1);
                if (relative == "b.txt")
                    relative = "big.txt";
                QVERIFY2(PlovitTest::readFile(file) ==
                             PlovitTest::readFile(m_source + "/" + relative),
                         qPrintable(file));
            }
        } else {
            const QStringList names = ZeCompress::getFileList(target);
            QVERIFY(names.contains("big.txt"));
        }
    }

    // QFuture::cancel() from the main thread, while the call is inside the
    // large file, ends it as its flag does: nothing on disk, no result.
    void futureCancelLeavesNothing_data() {
        QTest::addColumn<QString>("call");
        QTest::newRow("compressDir") << "compressDir";
        QTest::newRow("extractDir") << "extractDir";
    }

    void futureCancelLeavesNothing() {
        QFETCH(QString, call);
        QTemporaryDir out;
        Gate gate;
        QFuture<ZeCompressResult> future;
        if (call == "compressDir") {
            ZeCompress::CompressOptions options;
            options.onProgress = gate.hook();
            future = ZeCompressAsync::compressDir(out.filePath("out.zip"), m_source, options);
        } else {
            ZeCompress::ExtractOptions options;
            options.onProgress = gate.hook();
            future = ZeCompressAsync::extractDir(m_archive, out.filePath("dest"), options);
        }
        gate.waitReached();
        QVERIFY(future.isRunning());
        future.cancel();
        gate.letGo();
        future.waitForFinished();
        QVERIFY(future.isCanceled());
        QCOMPARE(future.resultCount(), 0);
        QCOMPARE(namesIn(out.path()), QStringList());
    }

    // The job's signals arrive on its thread, in order: bytes that only grow,
    // the totals reached once and only with the result in place, and then
    // finished(true).
    void jobSignalsInOrder_data() {
        QTest::addColumn<QString>("call");
        QTest::newRow("compressDir") << "compressDir";
        QTest::newRow("extractDir") << "extractDir";
    }

    void jobSignalsInOrder() {
        QFETCH(QString, call);
        QTemporaryDir out;
        const QString target = out.filePath(call == "compressDir" ? "out.zip" : "dest");
        ZeCompressJob job;
        QList<Signal> signals_;
        QList<bool> finishes;
        int progressAtFinish = -1;
        QEventLoop loop;
        connect(&job, &ZeCompressJob::progress,
                [&](qint64 bytesDone, qint64 bytesTotal, qint64 entriesDone, qint64 entriesTotal,
                    const QString &entry) {
                    signals_.append(Signal{bytesDone, bytesTotal, entriesDone, entriesTotal, entry,
                                           QFileInfo::exists(target),
                                           QThread::currentThread() == thread()});
                });
        connect(&job, &ZeCompressJob::finished, [&](bool ok) {
            finishes.append(ok);
            progressAtFinish = signals_.size();
            loop.quit();
        });
        QVERIFY(call == "compressDir" ? job.startCompressDir(target, m_source)
                                      : job.startExtractDir(m_archive, target));
        QVERIFY(job.isRunning());
        QVERIFY(!job.startExtractDir(m_archive, out.filePath("again")));
        loop.exec();
        QCOMPARE(finishes, QList<bool>{true});
        QVERIFY(job.isFinished() && !job.isRunning());
        QCOMPARE(job.errorString(), QString());
        QCOMPARE(progressAtFinish, signals_.size());
        QVERIFY(!signals_.isEmpty());
        const qint64 total = kBigSize + 5;
        int whole = 0;
        int inside = 0;
        for (int i = 0; i < signals_.size(); ++i) {
            const Signal &now = signals_.at(i);
            QVERIFY(now.onReceiver);
            QCOMPARE(now.bytesTotal, total);
            QVERIFY(i == 0 || now.bytesDone >= signals_.at(i - 1).bytesDone);
            const bool reached = now.bytesDone == total && now.entriesDone == now.entriesTotal;
            whole += reached ? 1 : 0;
            QCOMPARE(reached, i + 1 == signals_.size());
            QVERIFY(!reached || now.inPlace);
            inside += now.entry == "big.txt" && now.bytesDone < total ? 1 : 0;
        }
        QCOMPARE(whole, 1);
        // The large file is told of inside it, at each of its 4 MiB steps.
        QVERIFY2(inside >= 5, qPrintable(QString::number(inside)));
        if (call == "compressDir")
            QCOMPARE(job.files(), QStringList{QFileInfo(target).absoluteFilePath()});
        else
            QCOMPARE(job.files(), ZeCompress::extractDir(m_archive, target));
    }

    // A failing call finishes with false and the blocking call's sentence,
    // and its progress never reaches the whole.
    void jobFailureSentence_data() {
        QTest::addColumn<QString>("call");
        QTest::newRow("compressDir, missing source") << "compressDir";
        QTest::newRow("extractFiles, missing entry") << "extractFiles";
    }

    void jobFailureSentence() {
        QFETCH(QString, call);
        QTemporaryDir out;
        const QString missing = m_tmp.filePath("missing");
        QString blocking;
        ZeCompressJob job;
        QList<bool> finishes;
        QList<qint64> done;
        QEventLoop loop;
        connect(&job, &ZeCompressJob::progress,
                [&](qint64 bytesDone, qint64, qint64, qint64, const QString &) {
                    done.append(bytesDone);
                });
        connect(&job, &ZeCompressJob::finished, [&](bool ok) {
            finishes.append(ok);
            loop.quit();
        });
        if (call == "compressDir") {
            QVERIFY(!ZeCompress::compressDir(out.filePath("a.zip"), missing,
                                             ZeCompress::CompressOptions(), &blocking));
            QVERIFY(job.startCompressDir(out.filePath("a.zip"), missing));
        } else {
            QVERIFY(ZeCompress::extractFiles(m_archive, {"big.txt", "nope"}, out.filePath("d"),
                                             ZeCompress::ExtractOptions(), &blocking)
                        .isEmpty());
            QVERIFY(job.startExtractFiles(m_archive, {"big.txt", "nope"}, out.filePath("d")));
        }
        QVERIFY(!blocking.isEmpty());
        loop.exec();
        QCOMPARE(finishes, QList<bool>{false});
        QCOMPARE(job.errorString(), blocking);
        QCOMPARE(job.files(), QStringList());
        QCOMPARE(job.future().result().errorString, blocking);
        QVERIFY(!done.contains(qint64(kBigSize)));
        QCOMPARE(namesIn(out.path()), QStringList());
    }

    // cancel() while the call is inside the large file: finished(false) with
    // the cancel's sentence, and nothing left.
    void jobCancelLeavesNothing() {
        QTemporaryDir out;
        Gate gate;
        ZeCompress::ExtractOptions options;
        options.onProgress = gate.hook();
        ZeCompressJob job;
        QList<bool> finishes;
        QEventLoop loop;
        connect(&job, &ZeCompressJob::finished, [&](bool ok) {
            finishes.append(ok);
            loop.quit();
        });
        QVERIFY(job.startExtractDir(m_archive, out.filePath("dest"), options));
        gate.waitReached();
        job.cancel();
        gate.letGo();
        loop.exec();
        QCOMPARE(finishes, QList<bool>{false});
        QCOMPARE(job.errorString(), QStringLiteral("the call was cancelled"));
        QCOMPARE(namesIn(out.path()), QStringList());
    }

    // A job deleted while its call runs cancels it: the call cleans up on
    // its own thread, its future ends cancelled, and nothing is emitted.
    void deletedJobCancelsItsCall() {
        QTemporaryDir out;
        Gate gate;
        ZeCompress::CompressOptions options;
        options.onProgress = gate.hook();
        auto *job = new ZeCompressJob;
        int heard = 0;
        connect(job, &ZeCompressJob::progress, this, [&] { ++heard; });
        connect(job, &ZeCompressJob::finished, this, [&] { ++heard; });
        QVERIFY(job->startCompressDir(out.filePath("out.zip"), m_source, options));
        QFuture<ZeCompressResult> future = job->future();
        gate.waitReached();
        delete job;
        gate.letGo();
        future.waitForFinished();
        QCoreApplication::processEvents();
        QVERIFY(future.isCanceled());
        QCOMPARE(heard, 0);
        QCOMPARE(namesIn(out.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestFacadeAsync)
#include "tst_facade_async.moc"
