// Archives written front to back on sequential devices (an in-memory one, a
// pipe, a process's standard input, a local socket): every peer reads them
// byte for byte, bsdtar and Java's ZipInputStream as streams too; the local
// headers and descriptors as laid out by hand; CRC and sizes given up front;
// encrypted entries; what fails (adding, a failing device, an abandoned or
// refused entry) fails the archive instead of ending it soundly.
// Layer: archive

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/engine/zip_writer.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

namespace {

// A sequential device in memory; with failAt, writes that would pass that
// many bytes fail, as a socket whose peer went away.
class SequentialSink : public QIODevice {
public:
    bool isSequential() const override { return true; }
    QByteArray bytes;
    qint64 failAt = -1;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override {
        if (failAt >= 0 && bytes.size() + size > failAt)
            return -1;
        bytes.append(data, int(size));
        return size;
    }
};

// Where an archive goes, and the bytes that arrived once it was closed.
class Sink {
public:
    virtual ~Sink() = default;
    virtual QIODevice *device() = 0;
    virtual QByteArray received() = 0;
};

class MemorySink : public Sink {
public:
    QIODevice *device() override { return &m_device; }
    QByteArray received() override { return m_device.bytes; }

private:
    SequentialSink m_device;
};

// A pipe(2) written through a QFile, drained by a thread of its own.
class PipeSink : public Sink {
public:
    PipeSink() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_reader = std::thread([this, fd = fds[0]] {
            char buffer[65536];
            for (;;) {
                const ssize_t count = ::read(fd, buffer, sizeof buffer);
                if (count <= 0)
                    break;
                m_bytes.append(buffer, int(count));
            }
            ::close(fd);
        });
        m_file.open(fds[1], QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    }
    ~PipeSink() override { received(); }
    QIODevice *device() override { return &m_file; }
    QByteArray received() override {
        m_file.close();
        if (m_reader.joinable())
            m_reader.join();
        return m_bytes;
    }

private:
    QFile m_file;
    QByteArray m_bytes;
    std::thread m_reader;
};

// cat's standard input, its output a file.
class ProcessSink : public Sink {
public:
    explicit ProcessSink(const QString &out) : m_out(out) {
        m_process.setStandardOutputFile(out);
        m_process.start(QStringLiteral("cat"), QStringList());
        m_process.waitForStarted();
    }
    ~ProcessSink() override { received(); }
    QIODevice *device() override { return &m_process; }
    QByteArray received() override {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            m_process.waitForFinished();
        }
        return PlovitTest::readFile(m_out);
    }

private:
    QString m_out;
    QProcess m_process;
};

// A QLocalSocket whose server, on a second thread, collects what arrives.
class SocketSink : public Sink {
public:
    SocketSink() {
        const QString name =
            QStringLiteral("plovit-stream-write-%1-%2").arg(getpid()).arg(++s_count);
        std::promise<void> listening;
        std::future<void> ready = listening.get_future();
        m_server.reset(QThread::create([this, name, &listening] {
            QLocalServer server;
            QLocalServer::removeServer(name);
            const bool listens = server.listen(name);
            listening.set_value();
            if (!listens || !server.waitForNewConnection(30000))
                return;
            std::unique_ptr<QLocalSocket> peer(server.nextPendingConnection());
            for (;;) {
                m_bytes += peer->readAll();
                if (peer->state() != QLocalSocket::ConnectedState)
                    break;
                peer->waitForReadyRead(1000);
            }
            m_bytes += peer->readAll();
        }));
        m_server->start();
        ready.wait();
        m_socket.connectToServer(name);
        m_socket.waitForConnected(30000);
    }
    ~SocketSink() override { received(); }
    QIODevice *device() override { return &m_socket; }
    QByteArray received() override {
        if (m_socket.state() != QLocalSocket::UnconnectedState)
            m_socket.disconnectFromServer();
        if (m_server)
            m_server->wait();
        return m_bytes;
    }

private:
    static int s_count;
    QLocalSocket m_socket;
    QByteArray m_bytes;
    std::unique_ptr<QThread> m_server;
};

int SocketSink::s_count = 0;

std::unique_ptr<Sink> makeSink(const QString &kind, const QString &dir) {
    if (kind == QLatin1String("pipe"))
        return std::unique_ptr<Sink>(new PipeSink);
    if (kind == QLatin1String("process"))
        return std::unique_ptr<Sink>(new ProcessSink(dir + QStringLiteral("/cat.out")));
    if (kind == QLatin1String("socket"))
        return std::unique_ptr<Sink>(new SocketSink);
    return std::unique_ptr<Sink>(new MemorySink);
}

quint32 crcOf(const QByteArray &data) {
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

struct Item {
    QString name;
    QByteArray data;
    int method;       // 0 stored, 8 deflated
    bool known;       // CRC and size given up front
    bool raw = false; // written as the deflated bytes given, known up front
};

// Entries of each kind the writer lays out differently on a stream.
QList<Item> mixedItems() {
    return {{QStringLiteral("text.txt"), PlovitTest::textBytes(300000, 1), 8, false},
            {QStringLiteral("stored.bin"), PlovitTest::randomBytes(3000, 2), 0, true},
            {QStringLiteral("dir/"), QByteArray(), 0, true},
            {QStringLiteral("dir/empty.txt"), QByteArray(), 0, true},
            {QStringLiteral("noise.bin"), PlovitTest::randomBytes(70000, 3), 8, false},
            {QStringLiteral("raw.txt"), PlovitTest::textBytes(20000, 4), 8, true, true}};
}

// Writes one entry; false at the first failure, with the stream's status.
bool writeItem(Plovit *zip, const Item &item, int *status = nullptr, const char *password = nullptr,
               PlovitNewInfo::Encryption encryption = PlovitNewInfo::Traditional) {
    PlovitNewInfo info(item.name);
    info.encryption = encryption;
    const QByteArray bytes = item.raw ? PlovitTest::deflateAll(item.data) : item.data;
    if (item.known) {
        info.knownSizes = true;
        info.knownCrc = crcOf(item.data);
        info.knownSize = quint64(item.data.size());
        info.knownCompressedSize = quint64(bytes.size());
    }
    PlovitFile file(zip);
    bool ok = file.open(QIODevice::WriteOnly, info, password, 0, item.method,
                        item.method == 0 ? 0 : 6, item.raw);
    ok = ok && (bytes.isEmpty() || file.write(bytes) == bytes.size());
    if (file.isOpen())
        file.close();
    if (status)
        *status = file.getZipError();
    return ok && file.getZipError() == ZA_OK;
}

bool writeItems(Plovit *zip, const QList<Item> &items) {
    for (const Item &item : items) {
        if (!writeItem(zip, item))
            return false;
    }
    return true;
}

quint32 le(const QByteArray &bytes, int at, int size) {
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// One entry as the archive's bytes lay it out, read by hand from its central
// header on: the local header's flags, CRC and sizes, and what follows the data.
struct Layout {
    quint32 localFlags = 0;
    quint32 localCrc = 0;
    quint32 localCompressed = 0;
    quint32 localUncompressed = 0;
    quint32 crc = 0;
    quint32 compressed = 0;
    QByteArray behindData; // 16 bytes behind the entry's data
};

QList<Layout> layouts(const QByteArray &archive) {
    QList<Layout> result;
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0)
        return result;
    int at = int(le(archive, end + 16, 4));
    const int count = int(le(archive, end + 10, 2));
    for (int i = 0; i < count && at + 46 <= archive.size(); ++i) {
        Layout layout;
        layout.crc = le(archive, at + 16, 4);
        layout.compressed = le(archive, at + 20, 4);
        const int local = int(le(archive, at + 42, 4));
        layout.localFlags = le(archive, local + 6, 2);
        layout.localCrc = le(archive, local + 14, 4);
        layout.localCompressed = le(archive, local + 18, 4);
        layout.localUncompressed = le(archive, local + 22, 4);
        const int data =
            local + 30 + int(le(archive, local + 26, 2)) + int(le(archive, local + 28, 2));
        layout.behindData = archive.mid(data + int(layout.compressed), 16);
        result.append(layout);
        at += 46 + int(le(archive, at + 28, 2) + le(archive, at + 30, 2) + le(archive, at + 32, 2));
    }
    return result;
}

QByteArray descriptorOf(quint32 crc, quint32 compressed, quint32 uncompressed) {
    QByteArray bytes("PK\x07\x08", 4);
    for (quint32 value : {crc, compressed, uncompressed}) {
        for (int i = 0; i < 4; ++i)
            bytes.append(char((value >> (8 * i)) & 0xFF));
    }
    return bytes;
}

bool hasEndRecord(const QByteArray &bytes) {
    return bytes.contains(QByteArray("PK\x05\x06", 4));
}

// Every peer reads the archive, each entry byte for byte: unzip, zipfile,
// bsdtar (from the file and as a stream), 7-Zip, Java's ZipFile and
// ZipInputStream, Go.
void checkPeersRead(const QString &path, const QList<Item> &items) {
    QString log;
    QVERIFY2(Peers::allPeersAccept(path, QByteArray(), &log), qPrintable(log));
    const QJsonArray listed = Peers::pythonList(path);
    QCOMPARE(listed.size(), items.size());
    QByteArray joined;
    for (int i = 0; i < items.size(); ++i) {
        const QJsonObject entry = listed.at(i).toObject();
        QCOMPARE(entry.value("filename").toString(), items.at(i).name);
        QCOMPARE(QByteArray::fromHex(entry.value("data_hex").toString().toLatin1()),
                 items.at(i).data);
        joined += items.at(i).data;
    }
    const QList<Peers::JavaEntry> java = Peers::javaRead(path, &log);
    QCOMPARE(java.size(), 2 * items.size());
    for (const Peers::JavaEntry &entry : java) {
        const auto it = std::find_if(items.begin(), items.end(),
                                     [&](const Item &item) { return item.name == entry.name; });
        QVERIFY2(it != items.end(), qPrintable(entry.name));
        QVERIFY2(entry.data == it->data, qPrintable(entry.reader + " " + entry.name));
    }
    const Peers::Result streamed =
        Peers::run(QStringLiteral("bsdtar"), {"-xOf", "-"}, QString(), PlovitTest::readFile(path));
    QVERIFY2(streamed.ok(), streamed.err.constData());
    QVERIFY(streamed.out == joined);
    if (Peers::goInstalled()) {
        QTemporaryDir work;
        const Peers::Result go = Peers::goSha256s(path, work.path());
        QVERIFY2(go.ok(), (go.out + go.err).constData());
        QStringList expected;
        for (const Item &item : items)
            expected
                << item.name + " " +
                       QString::fromLatin1(
                           QCryptographicHash::hash(item.data, QCryptographicHash::Sha256).toHex());
        QCOMPARE(QString::fromLatin1(go.out).split('\n', Qt::SkipEmptyParts), expected);
    }
}

} // namespace

class TestStreamWrite : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()
    void peersReadStreamedArchive_data();
    void peersReadStreamedArchive();
    void storedEntryJavaVerdicts_data();
    void storedEntryJavaVerdicts();
    void largeFileEntryOnStream();
    void appendAndAddRefused_data();
    void appendAndAddRefused();
    void namedFifoRefusesAdding();
    void failingDeviceFails_data();
    void failingDeviceFails();
    void abandonedEntry_data();
    void abandonedEntry();
    void knownSizesChecked_data();
    void knownSizesChecked();
    void knownSizesRefusedWhenCompressing();
    void encryptedEntries_data();
    void encryptedEntries();
};

void TestStreamWrite::peersReadStreamedArchive_data() {
    QTest::addColumn<QString>("sink");
    QTest::newRow("sequential device in memory") << QStringLiteral("memory");
    QTest::newRow("pipe") << QStringLiteral("pipe");
    QTest::newRow("process standard input") << QStringLiteral("process");
    QTest::newRow("local socket") << QStringLiteral("socket");
}

void TestStreamWrite::peersReadStreamedArchive() {
    QFETCH(QString, sink);
    QTemporaryDir dir;
    std::unique_ptr<Sink> target = makeSink(sink, dir.path());
    QVERIFY(target->device()->isSequential());
    const QList<Item> items = mixedItems();
    {
        Plovit zip(target->device());
        QVERIFY(zip.open(Plovit::mdCreate));
        QVERIFY(writeItems(&zip, items));
        zip.setComment(QStringLiteral("streamed"));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QByteArray bytes = target->received();
    const QString path = dir.filePath(QStringLiteral("streamed.zip"));
    QVERIFY(PlovitTest::writeFile(path, bytes));
    checkPeersRead(path, items);

    // Unknown up front: bit 3, zeros in the local header, the descriptor with
    // its signature right behind the data. Known: the values, no descriptor
    // but where deflate always has one.
    const QList<Layout> found = layouts(bytes);
    QCOMPARE(found.size(), items.size());
    for (int i = 0; i < items.size(); ++i) {
        const Item &item = items.at(i);
        const Layout &layout = found.at(i);
        const quint32 crc = crcOf(item.data);
        QCOMPARE(layout.crc, crc);
        const QByteArray descriptor =
            descriptorOf(crc, layout.compressed, quint32(item.data.size()));
        if (!item.known) {
            QCOMPARE(layout.localFlags & 8, 8u);
            QCOMPARE(layout.localCrc, 0u);
            QCOMPARE(layout.localCompressed, 0u);
            QCOMPARE(layout.localUncompressed, 0u);
            QCOMPARE(layout.behindData, descriptor);
        } else {
            QCOMPARE(layout.localCrc, crc);
            QCOMPARE(layout.localCompressed, layout.compressed);
            QCOMPARE(layout.localUncompressed, quint32(item.data.size()));
            QCOMPARE(layout.localFlags & 8, item.method == 8 ? 8u : 0u);
            QCOMPARE(layout.behindData.startsWith(descriptor), item.method == 8);
        }
    }
}

// Java's ZipInputStream refuses a stored entry with a descriptor, so a
// stored entry on a stream wants its CRC and size up front.
void TestStreamWrite::storedEntryJavaVerdicts_data() {
    QTest::addColumn<bool>("known");
    QTest::newRow("CRC and size up front") << true;
    QTest::newRow("descriptor") << false;
}

void TestStreamWrite::storedEntryJavaVerdicts() {
    QFETCH(bool, known);
    QTemporaryDir dir;
    const QList<Item> items{{QStringLiteral("a.bin"), PlovitTest::randomBytes(5000, 7), 0, known},
                            {QStringLiteral("b.txt"), PlovitTest::textBytes(5000, 8), 8, false}};
    SequentialSink sink;
    {
        Plovit zip(&sink);
        QVERIFY(zip.open(Plovit::mdCreate));
        QVERIFY(writeItems(&zip, items));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QString path = dir.filePath(QStringLiteral("stored.zip"));
    QVERIFY(PlovitTest::writeFile(path, sink.bytes));
    if (known) {
        checkPeersRead(path, items);
        return;
    }
    // Every other reader takes it; Java's ZipFile too, its ZipInputStream not.
    QString log;
    QVERIFY2(Peers::unzipTest(path, QByteArray(), &log), qPrintable(log));
    QVERIFY2(Peers::pythonTest(path, QByteArray(), &log), qPrintable(log));
    QVERIFY2(Peers::bsdtarTest(path, &log), qPrintable(log));
    QVERIFY2(Peers::sevenZipTest(path, QByteArray(), &log), qPrintable(log));
    QString java;
    QVERIFY(!Peers::javaTest(path, &java));
    QVERIFY2(java.contains(QStringLiteral("ZipFile: 2 entries read")), qPrintable(java));
    QVERIFY2(java.contains(QStringLiteral("only DEFLATED entries can have EXT descriptor")),
             qPrintable(java));
}

// An entry announced as large gets the local ZIP64 field (zero sizes) and
// a descriptor with 8-byte sizes, however small it turns out, as the format
// has it wherever the local header holds that field.
void TestStreamWrite::largeFileEntryOnStream() {
    QTemporaryDir dir;
    const QByteArray data = PlovitTest::textBytes(40000, 9);
    SequentialSink sink;
    {
        Plovit zip(&sink);
        QVERIFY(zip.open(Plovit::mdCreate));
        PlovitNewInfo info(QStringLiteral("large.txt"));
        info.largeFile = true;
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, info));
        QCOMPARE(file.write(data), qint64(data.size()));
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_OK));
        QVERIFY(writeItem(&zip, {QStringLiteral("after.txt"), "after", 8, false}));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QString path = dir.filePath(QStringLiteral("large.zip"));
    QVERIFY(PlovitTest::writeFile(path, sink.bytes));
    const QList<Layout> found = layouts(sink.bytes);
    QCOMPARE(found.size(), 2);
    QCOMPARE(found.at(0).localFlags & 8, 8u);
    QCOMPARE(found.at(0).localCompressed, 0xFFFFFFFFu);
    // CRC, then both sizes in 8 bytes each.
    QCOMPARE(found.at(0).behindData.left(8), descriptorOf(crcOf(data), 0, 0).left(8));
    // Every reader but Java's ZipInputStream, which takes the descriptor's
    // sizes as 8 bytes only for an entry that needs them.
    QString log;
    QVERIFY2(Peers::unzipTest(path, QByteArray(), &log), qPrintable(log));
    QVERIFY2(Peers::pythonTest(path, QByteArray(), &log), qPrintable(log));
    QVERIFY2(Peers::bsdtarTest(path, &log), qPrintable(log));
    QVERIFY2(Peers::sevenZipTest(path, QByteArray(), &log), qPrintable(log));
    const Peers::Result streamed =
        Peers::run(QStringLiteral("bsdtar"), {"-xOf", "-"}, QString(), sink.bytes);
    QVERIFY(streamed.ok());
    QVERIFY(streamed.out == data + "after");
    if (Peers::goInstalled()) {
        const Peers::Result go = Peers::goSha256s(path, dir.path());
        QVERIFY2(go.ok(), (go.out + go.err).constData());
    }
    QString java;
    QVERIFY(!Peers::javaTest(path, &java));
    QVERIFY2(java.contains(QStringLiteral("ZipFile: 2 entries read")), qPrintable(java));
    QVERIFY2(java.contains(QStringLiteral("invalid entry size (expected 0 but got 40000 bytes)")),
             qPrintable(java));
}

void TestStreamWrite::appendAndAddRefused_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("mdAppend") << int(Plovit::mdAppend);
    QTest::newRow("mdAdd") << int(Plovit::mdAdd);
}

void TestStreamWrite::appendAndAddRefused() {
    QFETCH(int, mode);
    SequentialSink sink;
    Plovit zip(&sink);
    QVERIFY(!zip.open(Plovit::Mode(mode)));
    QCOMPARE(zip.getZipError(), int(ZA_OPEN_ERROR));
    QCOMPARE(zip.errorString(), QStringLiteral("cannot open the archive: a sequential device (a "
                                               "pipe or a socket) takes only a new archive "
                                               "(mdCreate)"));
    QVERIFY(!sink.isOpen());
    QVERIFY(sink.bytes.isEmpty());
    // The same object then writes a new archive on it.
    QVERIFY(zip.open(Plovit::mdCreate));
    QVERIFY(writeItem(&zip, {QStringLiteral("a.txt"), "abc", 8, false}));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(hasEndRecord(sink.bytes));
}

// A file named by a FIFO becomes sequential only once open: it is told
// apart by its name, and refused before anything opens it.
void TestStreamWrite::namedFifoRefusesAdding() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("archive.fifo"));
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    Plovit zip(fifo);
    QVERIFY(!zip.open(Plovit::mdAdd));
    QCOMPARE(zip.getZipError(), int(ZA_OPEN_ERROR));
    QCOMPARE(zip.errorString(), QStringLiteral("cannot open the archive: a sequential device (a "
                                               "pipe or a socket) takes only a new archive "
                                               "(mdCreate)"));
}

// A device that fails at any point makes the archive fail: a write, an
// entry's finish or the close reports it, never all of them success.
void TestStreamWrite::failingDeviceFails_data() {
    QTest::addColumn<int>("where"); // 0: in the first local header; 1: in data; 2: in the directory
    QTest::newRow("local header") << 0;
    QTest::newRow("entry data") << 1;
    QTest::newRow("central directory") << 2;
}

void TestStreamWrite::failingDeviceFails() {
    QFETCH(int, where);
    const QList<Item> items = mixedItems();
    SequentialSink whole;
    {
        Plovit zip(&whole);
        QVERIFY(zip.open(Plovit::mdCreate));
        QVERIFY(writeItems(&zip, items));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const int directory = int(le(whole.bytes, whole.bytes.lastIndexOf("PK\x05\x06") + 16, 4));
    const qint64 failAt = where == 0 ? 10 : where == 1 ? 5000 : directory + 60;
    SequentialSink sink;
    sink.failAt = failAt;
    Plovit zip(&sink);
    QVERIFY(zip.open(Plovit::mdCreate));
    bool written = true;
    for (const Item &item : items)
        written = writeItem(&zip, item) && written;
    zip.close();
    const int status = zip.getZipError();
    if (zip.isOpen())
        zip.close();
    QCOMPARE(status, int(ZA_ERRNO));
    QCOMPARE(written, where == 2);
    QVERIFY(sink.bytes.size() <= failAt);
    QVERIFY(!hasEndRecord(sink.bytes));
}

// An abandoned entry is taken back on a random-access device; on a stream
// its bytes are gone, so the archive fails from there on.
void TestStreamWrite::abandonedEntry_data() {
    QTest::addColumn<bool>("sequential");
    QTest::newRow("random access") << false;
    QTest::newRow("sequential") << true;
}

void TestStreamWrite::abandonedEntry() {
    QFETCH(bool, sequential);
    QBuffer buffer;
    SequentialSink sink;
    QIODevice *device = sequential ? static_cast<QIODevice *>(&sink) : &buffer;
    Plovit zip(device);
    QVERIFY(zip.open(Plovit::mdCreate));
    QVERIFY(writeItem(&zip, {QStringLiteral("first.txt"), "first", 8, false}));
    {
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("gone.txt"))));
        QCOMPARE(file.write(PlovitTest::textBytes(50000, 5)), qint64(50000));
        QCOMPARE(zw_abandon_entry(static_cast<zw_handle *>(zip.getZipFile())),
                 sequential ? int(ZA_PARAM_ERROR) : int(ZA_OK));
    }
    int status = ZA_OK;
    QCOMPARE(writeItem(&zip, {QStringLiteral("last.txt"), "last", 8, false}, &status), !sequential);
    QCOMPARE(status, sequential ? int(ZA_PARAM_ERROR) : int(ZA_OK));
    zip.close();
    QCOMPARE(zip.getZipError(), sequential ? int(ZA_PARAM_ERROR) : int(ZA_OK));
    if (zip.isOpen())
        zip.close();
    if (sequential) {
        QVERIFY(!hasEndRecord(sink.bytes));
        return;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("taken-back.zip"));
    QVERIFY(PlovitTest::writeFile(path, buffer.data()));
    checkPeersRead(path, {{QStringLiteral("first.txt"), "first", 8, false},
                          {QStringLiteral("last.txt"), "last", 8, false}});
}

// Values given up front that the data does not match fail the entry: taken
// back on a random-access device, the whole archive on a stream. (A raw
// entry's CRC and uncompressed size are the caller's word: nothing checks them.)
void TestStreamWrite::knownSizesChecked_data() {
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("crcDelta");
    QTest::addColumn<int>("sizeDelta");
    QTest::addColumn<int>("compressedDelta");
    QTest::addColumn<bool>("raw");
    for (bool sequential : {false, true}) {
        const char *where = sequential ? "stream" : "random access";
        QTest::newRow(qPrintable(QStringLiteral("%1, wrong CRC").arg(where)))
            << sequential << 1 << 0 << 0 << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, data short").arg(where)))
            << sequential << 0 << 1 << 0 << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, data long").arg(where)))
            << sequential << 0 << -1 << 0 << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, raw, compressed size").arg(where)))
            << sequential << 0 << 0 << 1 << true;
    }
}

void TestStreamWrite::knownSizesChecked() {
    QFETCH(bool, sequential);
    QFETCH(int, crcDelta);
    QFETCH(int, sizeDelta);
    QFETCH(int, compressedDelta);
    QFETCH(bool, raw);
    QBuffer buffer;
    SequentialSink sink;
    QIODevice *device = sequential ? static_cast<QIODevice *>(&sink) : &buffer;
    Plovit zip(device);
    QVERIFY(zip.open(Plovit::mdCreate));
    QVERIFY(writeItem(&zip, {QStringLiteral("first.bin"), "first", 0, true}));
    const QByteArray data = PlovitTest::textBytes(4000, 6);
    const QByteArray bytes = raw ? PlovitTest::deflateAll(data) : data;
    PlovitNewInfo info(QStringLiteral("wrong.bin"));
    info.knownSizes = true;
    info.knownCrc = crcOf(data) + quint32(crcDelta);
    info.knownSize = quint64(data.size() + sizeDelta);
    info.knownCompressedSize = quint64(bytes.size() + (raw ? compressedDelta : sizeDelta));
    {
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, info, nullptr, 0, raw ? 8 : 0, raw ? 6 : 0, raw));
        // More than the header announced is refused at the write.
        QCOMPARE(file.write(bytes), !raw && sizeDelta < 0 ? qint64(-1) : qint64(bytes.size()));
        file.close();
        QCOMPARE(file.getZipError(), int(ZA_PARAM_ERROR));
    }
    int status = ZA_OK;
    QCOMPARE(writeItem(&zip, {QStringLiteral("last.bin"), "last", 0, true}, &status), !sequential);
    zip.close();
    QCOMPARE(zip.getZipError(), sequential ? int(ZA_PARAM_ERROR) : int(ZA_OK));
    if (zip.isOpen())
        zip.close();
    if (sequential) {
        QCOMPARE(status, int(ZA_PARAM_ERROR));
        QVERIFY(!hasEndRecord(sink.bytes));
        return;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("checked.zip"));
    QVERIFY(PlovitTest::writeFile(path, buffer.data()));
    checkPeersRead(path, {{QStringLiteral("first.bin"), "first", 0, true},
                          {QStringLiteral("last.bin"), "last", 0, true}});
}

// Only stored and raw data have a compressed size before they are written.
void TestStreamWrite::knownSizesRefusedWhenCompressing() {
    SequentialSink sink;
    Plovit zip(&sink);
    QVERIFY(zip.open(Plovit::mdCreate));
    PlovitNewInfo info(QStringLiteral("deflated.txt"));
    info.knownSizes = true;
    info.knownCrc = crcOf("abc");
    info.knownSize = 3;
    PlovitFile file(&zip);
    QVERIFY(!file.open(QIODevice::WriteOnly, info, nullptr, 0, 8, 6));
    QCOMPARE(file.getZipError(), int(ZA_PARAM_ERROR));
    // Nothing of it went out: the archive goes on.
    QVERIFY(writeItem(&zip, {QStringLiteral("a.txt"), "abc", 8, false}));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
}

// Encrypted entries on a stream: traditional ones with bit 3 take their
// check byte from the DOS time, which unzip and 7-Zip verify against the
// password; AES as anywhere.
void TestStreamWrite::encryptedEntries_data() {
    QTest::addColumn<int>("encryption");
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("known");
    QTest::newRow("traditional, stored") << int(PlovitNewInfo::Traditional) << 0 << false;
    QTest::newRow("traditional, stored, known") << int(PlovitNewInfo::Traditional) << 0 << true;
    QTest::newRow("traditional, deflated") << int(PlovitNewInfo::Traditional) << 8 << false;
    QTest::newRow("AES-256, stored") << int(PlovitNewInfo::Aes256) << 0 << false;
    QTest::newRow("AES-256, stored, known") << int(PlovitNewInfo::Aes256) << 0 << true;
    QTest::newRow("AES-256, deflated") << int(PlovitNewInfo::Aes256) << 8 << false;
}

void TestStreamWrite::encryptedEntries() {
    QFETCH(int, encryption);
    QFETCH(int, method);
    QFETCH(bool, known);
    QTemporaryDir dir;
    const char *password = "streamed secret";
    const Item first{QStringLiteral("one.txt"), PlovitTest::textBytes(30000, 21), method, known};
    const Item second{QStringLiteral("two.bin"), PlovitTest::randomBytes(9000, 22), method, known};
    SequentialSink sink;
    {
        Plovit zip(&sink);
        QVERIFY(zip.open(Plovit::mdCreate));
        for (const Item &item : {first, second})
            QVERIFY(
                writeItem(&zip, item, nullptr, password, PlovitNewInfo::Encryption(encryption)));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QString path = dir.filePath(QStringLiteral("encrypted.zip"));
    QVERIFY(PlovitTest::writeFile(path, sink.bytes));
    QString log;
    QVERIFY2(Peers::sevenZipTest(path, password, &log), qPrintable(log));
    for (const Item &item : {first, second}) {
        const Peers::Result out = Peers::run(
            QStringLiteral("7zz"), {"e", "-so", QStringLiteral("-p") + password, path, item.name});
        QVERIFY2(out.ok(), out.err.constData());
        QVERIFY(out.out == item.data);
    }
    if (encryption != int(PlovitNewInfo::Traditional))
        return;
    QVERIFY2(Peers::unzipTest(path, password, &log), qPrintable(log));
    QVERIFY2(Peers::pythonTest(path, password, &log), qPrintable(log));
}

QTEST_MAIN(TestStreamWrite)
#include "tst_stream_write.moc"
