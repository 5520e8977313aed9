// Progress inside large entries: reports at each 4 MiB of a large file as it
// is compressed and extracted, on the calling thread, the total reached once
// at the end, a cancel from one of them that leaves nothing; and the forms of
// extractFile and getFileList with options and a sentence.
// Layer: facade

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

#include <plovit/compress_facade.h>

#include "peers.h"
#include "testsupport.h"

namespace {

const qint64 kMiB = 1024 * 1024;
const qint64 kStep = 4 * kMiB;
// Large enough for many steps, small enough for a debug build.
const int kBigSize = int(64 * kMiB);

// The names in a directory, which after a failed call must be those before it.
QStringList namesIn(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

struct Reports {
    QList<ZeCompress::Progress> calls;
    bool onCaller = true;
};

ZeCompress::ProgressCallback recorder(Reports *reports) {
    QThread *caller = QThread::currentThread();
    return [reports, caller](const ZeCompress::Progress &progress) {
        reports->onCaller = reports->onCaller && QThread::currentThread() == caller;
        reports->calls.append(progress);
    };
}

} // namespace

class TestFacadeProgress : public QObject {
    Q_OBJECT
    PLOVIT_GUARD_WARNINGS()

private:
    QTemporaryDir m_tmp;
    QString m_text;    // kBigSize bytes of text: deflated, in blocks
    QString m_noise;   // kBigSize bytes of noise: stored
    QString m_indexed; // m_text in an archive of ours, its blocks indexed
    QString m_stored;  // m_noise stored, by Info-ZIP zip (no index)

    // Checks the reports of one large file's call: on the calling thread,
    // bytes that never go back, a report at each step inside the file, and
    // the one that reaches the totals last and once.
    void checkReports(const Reports &reports, qint64 size) {
        QVERIFY(reports.onCaller);
        QVERIFY(!reports.calls.isEmpty());
        int inside = 0;
        qint64 before = 0;
        for (int i = 0; i < reports.calls.size(); ++i) {
            const ZeCompress::Progress &now = reports.calls.at(i);
            QCOMPARE(now.entriesTotal, qint64(1));
            QCOMPARE(now.bytesTotal, size);
            QVERIFY(now.bytesDone >= before);
            before = now.bytesDone;
            const bool last = i + 1 == reports.calls.size();
            QCOMPARE(now.entriesDone == 1 && now.bytesDone == size, last);
            if (!last) {
                QCOMPARE(now.entriesDone, qint64(0));
                QVERIFY(now.bytesDone > 0);
                ++inside;
            }
        }
        // A step at each 4 MiB but the file's end, which is its finish.
        QVERIFY2(inside >= size / kStep - 1, qPrintable(QString::number(inside)));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_tmp.isValid());
        m_text = m_tmp.filePath("big.txt");
        m_noise = m_tmp.filePath("noise.bin");
        QVERIFY(PlovitTest::writeFile(m_text, PlovitTest::textBytes(kBigSize, 11)));
        QVERIFY(PlovitTest::writeFile(m_noise, PlovitTest::randomBytes(kBigSize, 12)));
        m_indexed = m_tmp.filePath("indexed.zip");
        QVERIFY(ZeCompress::compressFile(m_indexed, m_text));
        m_stored = m_tmp.filePath("stored.zip");
        const Peers::Result zipped =
            Peers::zip(m_tmp.path(), {"-q", "-0", "stored.zip", "noise.bin"});
        QVERIFY2(zipped.ok(), zipped.err.constData());
    }

    // Each way a file goes into the archive reports inside it when asked.
    void compressionReportsInsideAFile_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("password");
        QTest::newRow("deflate, four threads") << "text" << 4 << 8 << false;
        QTest::newRow("deflate, one thread") << "text" << 1 << 8 << false;
        QTest::newRow("noise, stored again") << "noise" << 4 << 8 << false;
        QTest::newRow("encrypted, as it is read") << "text" << 1 << 8 << true;
        if (PlovitTest::kHaveLzma)
            QTest::newRow("xz, streamed by the writer") << "text" << 4 << 95 << false;
    }

    void compressionReportsInsideAFile() {
        QFETCH(QString, source);
        QFETCH(int, threads);
        QFETCH(int, method);
        QFETCH(bool, password);
        QTemporaryDir out;
        Reports reports;
        ZeCompress::CompressOptions options;
        options.threads = threads;
        options.method = method;
        options.level = method == 95 ? 1 : -1;
        options.usePassword = password;
        options.password = "secret";
        options.onProgress = recorder(&reports);
        const QString archive = out.filePath("out.zip");
        QString error;
        QVERIFY2(
            ZeCompress::compressFile(archive, source == "text" ? m_text : m_noise, options, &error),
            qPrintable(error));
        checkReports(reports, kBigSize);
        QString log;
        QVERIFY2(Peers::sevenZipTest(archive, password ? QByteArray("secret") : QByteArray(), &log),
                 qPrintable(log));
    }

    // Each way an entry is extracted reports inside it when asked.
    void extractionReportsInsideAnEntry_data() {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("threads");
        QTest::newRow("indexed, in segments") << "indexed"
                                              << "dir" << 4;
        QTest::newRow("indexed, calling thread") << "indexed"
                                                 << "dir" << 1;
        QTest::newRow("stored, a worker") << "stored"
                                          << "files" << 4;
        QTest::newRow("extractFile") << "indexed"
                                     << "file" << 4;
    }

    void extractionReportsInsideAnEntry() {
        QFETCH(QString, archive);
        QFETCH(QString, call);
        QFETCH(int, threads);
        QTemporaryDir out;
        Reports reports;
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        options.onProgress = recorder(&reports);
        const QString path = archive == "indexed" ? m_indexed : m_stored;
        const QString name = archive == "indexed" ? "big.txt" : "noise.bin";
        const QString dest = out.filePath("dest");
        QString error;
        QString written;
        if (call == "dir")
            written = ZeCompress::extractDir(path, dest, options, &error).value(0);
        else if (call == "files")
            written = ZeCompress::extractFiles(path, {name}, dest, options, &error).value(0);
        else
            written = ZeCompress::extractFile(path, name, dest + "/" + name, options, &error);
        QVERIFY2(!written.isEmpty(), qPrintable(error));
        checkReports(reports, kBigSize);
        QCOMPARE(QFileInfo(written).size(), qint64(kBigSize));
        QVERIFY(PlovitTest::readFile(written) ==
                PlovitTest::readFile(archive == "indexed" ? m_text : m_noise));
    }

    // With the option cleared a call reports finished entries alone, as it
    // did before reports inside entries were made.
    void finishedEntriesAloneWhenAsked() {
        QTemporaryDir out;
        Reports compressing;
        ZeCompress::CompressOptions compress;
        QVERIFY(compress.progressWithinEntries);
        compress.progressWithinEntries = false;
        compress.onProgress = recorder(&compressing);
        QVERIFY(ZeCompress::compressFile(out.filePath("a.zip"), m_text, compress, nullptr));
        QCOMPARE(compressing.calls.size(), 1);
        Reports extracting;
        ZeCompress::ExtractOptions extract;
        QVERIFY(extract.progressWithinEntries);
        extract.progressWithinEntries = false;
        extract.onProgress = recorder(&extracting);
        QVERIFY(!ZeCompress::extractDir(m_indexed, out.filePath("d"), extract, nullptr).isEmpty());
        QCOMPARE(extracting.calls.size(), 1);
    }

    // A cancel from a report inside the file stops the call, which leaves
    // nothing: no archive, no temporary, no destination.
    void cancelInsideAnEntryLeavesNothing_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("threads");
        QTest::newRow("compress, four threads") << "compress" << 4;
        QTest::newRow("compress, one thread") << "compress" << 1;
        QTest::newRow("extract, in segments") << "extract" << 4;
        QTest::newRow("extract, calling thread") << "extract" << 1;
    }

    void cancelInsideAnEntryLeavesNothing() {
        QFETCH(QString, call);
        QFETCH(int, threads);
        QTemporaryDir out;
        std::atomic<bool> cancel{false};
        qint64 cancelledAt = -1;
        qint64 reportsAfter = 0;
        auto onProgress = [&](const ZeCompress::Progress &progress) {
            if (cancelledAt >= 0) {
                ++reportsAfter;
                return;
            }
            if (progress.bytesDone >= 2 * kStep) {
                cancelledAt = progress.bytesDone;
                cancel.store(true);
            }
        };
        QString error;
        if (call == "compress") {
            ZeCompress::CompressOptions options;
            options.threads = threads;
            options.cancel = &cancel;
            options.onProgress = onProgress;
            QVERIFY(!ZeCompress::compressFile(out.filePath("out.zip"), m_text, options, &error));
        } else {
            ZeCompress::ExtractOptions options;
            options.threads = threads;
            options.cancel = &cancel;
            options.onProgress = onProgress;
            QVERIFY(
                ZeCompress::extractDir(m_indexed, out.filePath("dest"), options, &error).isEmpty());
        }
        QCOMPARE(error, QStringLiteral("the call was cancelled"));
        QVERIFY(cancelledAt > 0 && cancelledAt < kBigSize);
        // Where the calling thread writes, nothing comes after the cancel;
        // a worker's steps may still be told while the call winds down.
        if (call == "compress" || threads == 1)
            QCOMPARE(reportsAfter, qint64(0));
        QCOMPARE(namesIn(out.path()), QStringList());
    }

    // The options forms of extractFile and getFileList, beside the old ones.
    void singleEntryFormsWithOptions_data() {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("password");
        QTest::addColumn<QString>("sentence"); // empty: the call succeeds
        QTest::newRow("encrypted entry") << "secret.zip"
                                         << "s.txt" << true << QString();
        QTest::newRow("no password")
            << "secret.zip"
            << "s.txt" << false << "entry \"s.txt\" is encrypted and no password was given";
        QTest::newRow("no such entry") << "secret.zip"
                                       << "nope.txt" << true << "no entry named \"nope.txt\"";
        QTest::newRow("no archive") << "missing.zip"
                                    << "s.txt" << true << "cannot open %1 as a ZIP archive";
    }

    void singleEntryFormsWithOptions() {
        QFETCH(QString, archive);
        QFETCH(QString, entry);
        QFETCH(bool, password);
        QFETCH(QString, sentence);
        QTemporaryDir tmp;
        // Info-ZIP's traditional encryption, written by another tool.
        QVERIFY(PlovitTest::writeFile(tmp.filePath("s.txt"), "the secret text"));
        QVERIFY(Peers::zip(tmp.path(), {"-q", "-P", "pw", "secret.zip", "s.txt"}).ok());
        QVERIFY(QFile::remove(tmp.filePath("s.txt")));
        const QString path = tmp.filePath(archive);
        sentence = sentence.arg(QFileInfo(path).absoluteFilePath());
        ZeCompress::ExtractOptions options;
        options.usePassword = password;
        options.password = "pw";
        QString error = "not cleared";
        const QString dest = tmp.filePath("out/s.txt");
        const QString written = ZeCompress::extractFile(path, entry, dest, options, &error);
        QCOMPARE(error, sentence);
        QCOMPARE(written.isEmpty(), !sentence.isEmpty());
        if (sentence.isEmpty())
            QCOMPARE(PlovitTest::readFile(written), QByteArray("the secret text"));
        else
            QVERIFY(!QFileInfo::exists(tmp.filePath("out")));
        // The old form gives the same outcome, without its sentence.
        if (!password)
            QCOMPARE(ZeCompress::extractFile(path, entry, dest), QString());

        error = "not cleared";
        const QStringList names = ZeCompress::getFileList(path, options, &error);
        const bool readable = archive == "secret.zip";
        QCOMPARE(names, readable ? QStringList{"s.txt"} : QStringList());
        QCOMPARE(error, readable ? QString() : sentence);
        QCOMPARE(ZeCompress::getFileList(path), names);
    }
};

QTEST_GUILESS_MAIN(TestFacadeProgress)
#include "tst_facade_progress.moc"
