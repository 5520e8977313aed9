// ZeCompress writing into a caller's device: on a sequential one the archive
// goes front to back, stored entries with their CRC up front (so that Java's
// ZipInputStream reads them), large compressed ones with descriptors, and a
// tree of small files gives the bytes of the path form; on a random-access
// one the bytes of the path form. Checked by every peer and against the files.
// Layer: facade

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip_status.h>

#include "peers.h"
#include "testsupport.h"

namespace {

class SequentialSink : public QIODevice {
public:
    bool isSequential() const override { return true; }
    QByteArray bytes;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override {
        bytes.append(data, int(size));
        return size;
    }
};

const int mib = 1024 * 1024;

bool makeSmallTree(const QString &root) {
    return Peers::makeTree(root, {{"a.txt", PlovitTest::textBytes(5000, 31)},
                                  {"sub/b.bin", PlovitTest::randomBytes(150000, 32)},
                                  {"sub/c.txt", PlovitTest::textBytes(200000, 33)},
                                  {"sub/empty/", ""},
                                  {".hidden", "h"},
                                  {"zero.txt", ""}});
}

// Files past the 1 MiB blocks: deflate's joined blocks, and one that does
// not come out smaller.
bool makeLargeTree(const QString &root) {
    return makeSmallTree(root) &&
           Peers::makeTree(root, {{"large.txt", PlovitTest::textBytes(3 * mib + 77, 34)},
                                  {"large.bin", PlovitTest::randomBytes(2 * mib + 99, 35)}});
}

quint32 le(const QByteArray &bytes, int at, int size) {
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// The general-purpose flags of each local header, in archive order.
QMap<QString, quint32> localFlags(const QString &path) {
    QMap<QString, quint32> flags;
    const QByteArray bytes = PlovitTest::readFile(path);
    for (const QJsonValue &value : Peers::pythonList(path)) {
        const QJsonObject entry = value.toObject();
        const int at = entry.value("header_offset").toInt();
        flags.insert(entry.value("filename").toString(), le(bytes, at + 6, 2));
    }
    return flags;
}

// Every peer reads it, and each file's entry holds the file's bytes.
void checkArchive(const QString &path, const QString &root) {
    QString log;
    QVERIFY2(Peers::allPeersAccept(path, QByteArray(), &log), qPrintable(log));
    const QList<Peers::JavaEntry> java = Peers::javaRead(path, &log);
    QVERIFY2(!java.isEmpty(), qPrintable(log));
    for (const Peers::JavaEntry &entry : java) {
        if (!entry.name.endsWith('/'))
            QVERIFY2(entry.data == PlovitTest::readFile(root + "/" + entry.name),
                     qPrintable(entry.reader + " " + entry.name));
    }
}

} // namespace

class TestStreamWriteFacade : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()
    void smallTreeSameBytesAsFile_data();
    void smallTreeSameBytesAsFile();
    void storedIntoPipe();
    void deflatedIntoPipe();
    void randomAccessDevice();
    void namedFifo();
    void failedCallLeavesNoArchive_data();
    void failedCallLeavesNoArchive();
};

// Every entry of a small file knows its CRC and sizes before it is written,
// so the stream holds what the file would.
void TestStreamWriteFacade::smallTreeSameBytesAsFile_data() {
    QTest::addColumn<int>("level");
    QTest::newRow("deflated") << -1;
    QTest::newRow("stored") << 0;
}

void TestStreamWriteFacade::smallTreeSameBytesAsFile() {
    QFETCH(int, level);
    QTemporaryDir tmp;
    const QString root = tmp.filePath("tree");
    QVERIFY(makeSmallTree(root));
    ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
    options.level = level;
    QString error;
    const QString file = tmp.filePath("file.zip");
    QVERIFY2(ZeCompress::compressDir(file, root, options, &error), qPrintable(error));
    SequentialSink sink;
    QVERIFY2(ZeCompress::compressDir(&sink, root, options, &error), qPrintable(error));
    QCOMPARE(error, QString());
    QVERIFY(!sink.isOpen());
    QVERIFY(sink.bytes == PlovitTest::readFile(file));
    const QString streamed = tmp.filePath("streamed.zip");
    QVERIFY(PlovitTest::writeFile(streamed, sink.bytes));
    checkArchive(streamed, root);
}

// Level 0 on a stream: a large file is read twice, for its CRC and then
// into its entry, so that no stored entry has a descriptor.
void TestStreamWriteFacade::storedIntoPipe() {
    QTemporaryDir tmp;
    const QString root = tmp.filePath("tree");
    QVERIFY(makeLargeTree(root));
    ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
    options.level = 0;
    options.threads = 3;
    SequentialSink sink;
    QString error;
    QVERIFY2(ZeCompress::compressDir(&sink, root, options, &error), qPrintable(error));
    const QString streamed = tmp.filePath("stored.zip");
    QVERIFY(PlovitTest::writeFile(streamed, sink.bytes));
    checkArchive(streamed, root);
    const QMap<QString, quint32> flags = localFlags(streamed);
    QCOMPARE(flags.size(), 9);
    for (auto it = flags.begin(); it != flags.end(); ++it)
        QVERIFY2((it.value() & 8) == 0, qPrintable(it.key()));
    for (const QJsonValue &value : Peers::pythonList(streamed))
        QCOMPARE(value.toObject().value("compress_type").toInt(), 0);
}

// Files of several blocks are written as they are compressed: their sizes
// come in a descriptor, and one that did not come out smaller stays
// deflated, its bytes gone before that is known.
void TestStreamWriteFacade::deflatedIntoPipe() {
    QTemporaryDir tmp;
    const QString root = tmp.filePath("tree");
    QVERIFY(makeLargeTree(root));
    SequentialSink sink;
    QString error;
    const ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
    QVERIFY2(ZeCompress::compressDir(&sink, root, options, &error), qPrintable(error));
    const QString streamed = tmp.filePath("deflated.zip");
    QVERIFY(PlovitTest::writeFile(streamed, sink.bytes));
    checkArchive(streamed, root);
    const QMap<QString, quint32> flags = localFlags(streamed);
    QCOMPARE(flags.value("large.txt") & 8, 8u);
    QCOMPARE(flags.value("large.bin") & 8, 8u);
    QCOMPARE(flags.value("zero.txt") & 8, 0u);
    QCOMPARE(flags.value("sub/empty/") & 8, 0u);
    for (const QJsonValue &value : Peers::pythonList(streamed)) {
        const QJsonObject entry = value.toObject();
        if (entry.value("filename").toString() == "large.bin")
            QCOMPARE(entry.value("compress_type").toInt(), 8);
    }
}

// A random-access device gets the path form's bytes, large files and all.
void TestStreamWriteFacade::randomAccessDevice() {
    QTemporaryDir tmp;
    const QString root = tmp.filePath("tree");
    QVERIFY(makeLargeTree(root));
    const ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
    QString error;
    const QString file = tmp.filePath("file.zip");
    QVERIFY2(ZeCompress::compressDir(file, root, options, &error), qPrintable(error));
    QBuffer buffer;
    QVERIFY2(ZeCompress::compressDir(&buffer, root, options, &error), qPrintable(error));
    QVERIFY(buffer.data() == PlovitTest::readFile(file));
    // compressFiles and compressFile as their path forms.
    const QStringList files{root + "/a.txt", root + "/large.bin"};
    QVERIFY(ZeCompress::compressFiles(tmp.filePath("files.zip"), files, options, &error));
    QBuffer filesBuffer;
    QVERIFY(ZeCompress::compressFiles(&filesBuffer, files, options, &error));
    QVERIFY(filesBuffer.data() == PlovitTest::readFile(tmp.filePath("files.zip")));
    QVERIFY(ZeCompress::compressFile(tmp.filePath("one.zip"), files.at(0), options, &error));
    SequentialSink sink;
    QVERIFY(ZeCompress::compressFile(&sink, files.at(0), options, &error));
    QVERIFY(sink.bytes == PlovitTest::readFile(tmp.filePath("one.zip")));
}

// An archive named by a FIFO is streamed too, and addFiles() knows it: the
// large file that does not shrink stays deflated instead of being taken back.
void TestStreamWriteFacade::namedFifo() {
    QTemporaryDir tmp;
    const QString root = tmp.filePath("tree");
    QVERIFY(makeLargeTree(root));
    const QString fifo = tmp.filePath("archive.fifo");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess reader;
    reader.setStandardOutputFile(tmp.filePath("fifo.zip"));
    reader.start("cat", {fifo});
    QVERIFY(reader.waitForStarted());
    {
        Plovit zip(fifo);
        QVERIFY(zip.open(Plovit::mdCreate));
        QString error;
        QVERIFY2(ZeCompress::addFiles(
                     &zip, {{root + "/large.bin", "large.bin"}, {root + "/a.txt", "a.txt"}},
                     ZeCompress::CompressOptions(), &error),
                 qPrintable(error));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    QVERIFY(reader.waitForFinished());
    const QString path = tmp.filePath("fifo.zip");
    QString log;
    QVERIFY2(Peers::allPeersAccept(path, QByteArray(), &log), qPrintable(log));
    const QJsonArray listed = Peers::pythonList(path);
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.at(0).toObject().value("compress_type").toInt(), 8);
    QVERIFY(QByteArray::fromHex(listed.at(0).toObject().value("data_hex").toString().toLatin1()) ==
            PlovitTest::readFile(root + "/large.bin"));
}

// A failed call ends the device's bytes without end records.
void TestStreamWriteFacade::failedCallLeavesNoArchive_data() {
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("sentence");
    for (bool sequential : {false, true}) {
        const QString where = sequential ? "stream" : "buffer";
        QTest::newRow(qPrintable(where + ", missing directory")) << sequential << "dir"
                                                                 << "cannot list \"%1/missing\"";
        QTest::newRow(qPrintable(where + ", missing second file")) << sequential << "files"
                                                                   << "no file \"%1/missing.txt\"";
        QTest::newRow(qPrintable(where + ", unknown method"))
            << sequential << "method"
            << "compression method 77 is not supported for writing";
    }
}

void TestStreamWriteFacade::failedCallLeavesNoArchive() {
    QFETCH(bool, sequential);
    QFETCH(QString, call);
    QFETCH(QString, sentence);
    QTemporaryDir tmp;
    QVERIFY(makeSmallTree(tmp.path()));
    QBuffer buffer;
    SequentialSink sink;
    QIODevice *device = sequential ? static_cast<QIODevice *>(&sink) : &buffer;
    ZeCompress::CompressOptions options;
    QString error;
    bool done = true;
    if (call == "dir") {
        done = ZeCompress::compressDir(device, tmp.filePath("missing"), options, &error);
    } else if (call == "files") {
        done = ZeCompress::compressFiles(
            device, {tmp.filePath("a.txt"), tmp.filePath("missing.txt")}, options, &error);
    } else {
        options.method = 77;
        done = ZeCompress::compressDir(device, tmp.path(), options, &error);
    }
    QVERIFY(!done);
    QCOMPARE(error, sentence.contains("%1") ? sentence.arg(tmp.path()) : sentence);
    const QByteArray bytes = sequential ? sink.bytes : buffer.data();
    QVERIFY(!bytes.contains(QByteArray("PK\x05\x06", 4)));
}

QTEST_MAIN(TestStreamWriteFacade)
#include "tst_stream_write_facade.moc"
