// The bridge from a QIODevice to the engine's 32- and 64-bit file-function
// tables: open modes, seeks, reads, writes and errors, checked against the
// devices' own positions and bytes.
// Layer: engine

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/engine/filefunc.h>

#include "testsupport.h"

namespace {

const qint64 fourGiB = qint64(1) << 32;

// Random-access devices of our own. They open unbuffered, as QBuffer does, so
// pos() is where readData and writeData act.
class FakeDevice : public QIODevice {
public:
    explicit FakeDevice(qint64 size) : m_size(size) {}
    bool open(OpenMode mode) override { return QIODevice::open(mode | QIODevice::Unbuffered); }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override {
        const qint64 count = qBound<qint64>(0, m_size - pos(), maxSize);
        memset(data, 'z', size_t(count));
        return count;
    }
    qint64 writeData(const char *, qint64 maxSize) override { return maxSize; }

private:
    qint64 m_size;
};

// A device whose every read fails, as a disk that went away does.
class FailingDevice : public FakeDevice {
public:
    FailingDevice() : FakeDevice(1000) {}

protected:
    qint64 readData(char *, qint64) override {
        setErrorString(QStringLiteral("injected read error"));
        return -1;
    }
};

class SequentialDevice : public FakeDevice {
public:
    SequentialDevice() : FakeDevice(100) {}
    bool isSequential() const override { return true; }
};

// A pipe of our own: reads get the bytes that arrived, and waiting makes the
// next chunk arrive, as a socket's event loop would; writes wait in a backlog
// that only waiting sends on.
class ArrivingDevice : public QIODevice {
public:
    QList<QByteArray> chunks; // what arrives, one chunk per wait
    QByteArray received;      // what waiting sent on
    qint64 largestBacklog = 0;
    int waits = 0;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        return m_arrived.size() + QIODevice::bytesAvailable();
    }
    qint64 bytesToWrite() const override { return m_backlog.size(); }
    bool waitForReadyRead(int) override {
        ++waits;
        if (chunks.isEmpty())
            return false;
        m_arrived += chunks.takeFirst();
        return true;
    }
    bool waitForBytesWritten(int) override {
        if (m_backlog.isEmpty())
            return false;
        received += m_backlog;
        m_backlog.clear();
        return true;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override {
        const qint64 count = qMin<qint64>(maxSize, m_arrived.size());
        memcpy(data, m_arrived.constData(), size_t(count));
        m_arrived.remove(0, int(count));
        return count;
    }
    qint64 writeData(const char *data, qint64 maxSize) override {
        m_backlog.append(data, int(maxSize));
        largestBacklog = qMax<qint64>(largestBacklog, m_backlog.size());
        return maxSize;
    }

private:
    QByteArray m_arrived;
    QByteArray m_backlog;
};

// The bridge, called the way the engine calls it.
struct Bridge {
    zlib_filefunc_def_s t;
    Bridge() { fill_device_filefunc(&t); }
    void *open(QIODevice *device, int mode) { return t.open_fn(t.user_data, device, mode); }
    uint32_t read(void *s, void *buffer, uint32_t size) {
        return t.read_fn(t.user_data, s, buffer, size);
    }
    uint32_t write(void *s, const QByteArray &data) {
        return t.write_fn(t.user_data, s, data.constData(), uint32_t(data.size()));
    }
    int32_t tell(void *s) { return t.tell_fn(t.user_data, s); }
    int32_t seek(void *s, uint32_t offset, int origin) {
        return t.seek_fn(t.user_data, s, offset, origin);
    }
    int close(void *s) { return t.close_fn(t.user_data, s); }
    int error(void *s) { return t.error_fn(t.user_data, s); }
};

// The 64-bit bridge, likewise.
struct WideBridge {
    zlib_filefunc64_def_s t;
    WideBridge() { fill_device_filefunc64(&t); }
    void *open(QIODevice *device, int mode) { return t.open_fn(t.user_data, device, mode); }
    uint32_t read(void *s, void *buffer, uint32_t size) {
        return t.read_fn(t.user_data, s, buffer, size);
    }
    int64_t tell(void *s) { return t.tell_fn(t.user_data, s); }
    int32_t seek(void *s, uint64_t offset, int origin) {
        return t.seek_fn(t.user_data, s, offset, origin);
    }
    int close(void *s) { return t.close_fn(t.user_data, s); }
};

// How a device is open, without the flags Qt adds by itself (QBuffer always
// opens unbuffered, QFile adds Truncate to write-only).
QIODevice::OpenMode accessOf(const QIODevice &device) {
    return device.openMode() & (QIODevice::ReadWrite | QIODevice::Append);
}

const int readerMode = ZF_MODE_READ | ZF_MODE_EXISTING;                   // 5
const int newArchiveMode = ZF_MODE_READ | ZF_MODE_WRITE | ZF_MODE_CREATE; // 11
const int existingMode = ZF_MODE_READ | ZF_MODE_WRITE | ZF_MODE_EXISTING; // 7

} // namespace

Q_DECLARE_METATYPE(QIODevice::OpenMode)

class TestEngineFilefunc : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void fillSetsTheBridge();
    void openModes_data();
    void openModes();
    void openModesOnFile_data();
    void openModesOnFile();
    void sequentialDeviceRefused();
    void sequentialDeviceReadAsBytesArrive();
    void sequentialDeviceWritesWithinABacklog();
    void openDeviceTakenAsItStands();
    void largeDevicesRefused_data();
    void largeDevicesRefused();
    void wideBridgeReachesPastFourGiB_data();
    void wideBridgeReachesPastFourGiB();
    void seekOrigins_data();
    void seekOrigins();
    void positionsCrossAs32Bits();
    void readAndWrite();
    void readErrorGivesAllOnes();
    void errorOnlyForRealErrors();
    void closeClosesTheDevice();
    void fileWritesMatchAnUnbufferedDevice_data();
    void fileWritesMatchAnUnbufferedDevice();
    void unbufferedFileSeesEachWrite();
};

void TestEngineFilefunc::fillSetsTheBridge() {
    zlib_filefunc_def_s table;
    memset(&table, 0, sizeof table);
    table.user_data = &table;
    fill_device_filefunc(&table);
    QVERIFY(table.open_fn);
    QVERIFY(table.read_fn);
    QVERIFY(table.write_fn);
    QVERIFY(table.tell_fn);
    QVERIFY(table.seek_fn);
    QVERIFY(table.close_fn);
    QVERIFY(table.error_fn);
    QVERIFY(table.user_data == nullptr);
}

void TestEngineFilefunc::openModes_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QIODevice::OpenMode>("expected"); // NotOpen: refused
    QTest::addColumn<int>("position");                 // after the open

    // Writing behind what the device holds starts at its end.
    QTest::newRow("reader") << readerMode << QIODevice::OpenMode(QIODevice::ReadOnly) << 0;
    QTest::newRow("new archive") << newArchiveMode << QIODevice::OpenMode(QIODevice::WriteOnly)
                                 << 0;
    QTest::newRow("existing archive")
        << existingMode << QIODevice::OpenMode(QIODevice::ReadWrite) << 10;
    // Read access alone wins over the other bits.
    QTest::newRow("read only") << int(ZF_MODE_READ) << QIODevice::OpenMode(QIODevice::ReadOnly)
                               << 0;
    QTest::newRow("read and create")
        << (ZF_MODE_READ | ZF_MODE_CREATE) << QIODevice::OpenMode(QIODevice::ReadOnly) << 0;
    QTest::newRow("write, existing")
        << (ZF_MODE_WRITE | ZF_MODE_EXISTING) << QIODevice::OpenMode(QIODevice::ReadWrite) << 10;
    QTest::newRow("write, create")
        << (ZF_MODE_WRITE | ZF_MODE_CREATE) << QIODevice::OpenMode(QIODevice::WriteOnly) << 0;
    QTest::newRow("read and write alone")
        << (ZF_MODE_READ | ZF_MODE_WRITE) << QIODevice::OpenMode(QIODevice::NotOpen) << 0;
    QTest::newRow("nothing") << 0 << QIODevice::OpenMode(QIODevice::NotOpen) << 0;
}

void TestEngineFilefunc::openModes() {
    QFETCH(int, mode);
    QFETCH(QIODevice::OpenMode, expected);
    QFETCH(int, position);

    QBuffer buffer;
    buffer.setData("0123456789");
    Bridge bridge;
    void *stream = bridge.open(&buffer, mode);
    if (expected == QIODevice::NotOpen) {
        QVERIFY(stream == nullptr);
        QVERIFY(!buffer.isOpen());
        return;
    }
    QVERIFY(stream != nullptr);
    QCOMPARE(accessOf(buffer), expected);
    QCOMPARE(bridge.tell(stream), position);
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::openModesOnFile_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QIODevice::OpenMode>("expected");
    QTest::addColumn<qint64>("sizeAfter"); // -1: no file
    QTest::addColumn<int>("position");     // after the open

    const QIODevice::OpenMode notOpen(QIODevice::NotOpen);
    QTest::newRow("reader") << readerMode << true << QIODevice::OpenMode(QIODevice::ReadOnly)
                            << qint64(8) << 0;
    QTest::newRow("new archive truncates")
        << newArchiveMode << true << QIODevice::OpenMode(QIODevice::WriteOnly) << qint64(0) << 0;
    QTest::newRow("existing archive keeps contents")
        << existingMode << true << QIODevice::OpenMode(QIODevice::ReadWrite) << qint64(8) << 8;
    QTest::newRow("reader, no file") << readerMode << false << notOpen << qint64(-1) << 0;
    QTest::newRow("new archive, no file")
        << newArchiveMode << false << QIODevice::OpenMode(QIODevice::WriteOnly) << qint64(0) << 0;
}

void TestEngineFilefunc::openModesOnFile() {
    QFETCH(int, mode);
    QFETCH(bool, exists);
    QFETCH(QIODevice::OpenMode, expected);
    QFETCH(qint64, sizeAfter);
    QFETCH(int, position);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("device.zip"));
    if (exists)
        QVERIFY(PlovitTest::writeFile(path, "existing"));

    QFile file(path);
    Bridge bridge;
    void *stream = bridge.open(&file, mode);
    if (expected == QIODevice::NotOpen) {
        QVERIFY(stream == nullptr);
        QVERIFY(!file.isOpen());
    } else {
        QVERIFY(stream != nullptr);
        QCOMPARE(accessOf(file), expected);
        QCOMPARE(bridge.tell(stream), position);
        QCOMPARE(bridge.close(stream), 0);
    }
    if (sizeAfter < 0)
        QVERIFY(!QFile::exists(path));
    else
        QCOMPARE(QFileInfo(path).size(), sizeAfter);
}

void TestEngineFilefunc::sequentialDeviceRefused() {
    // Adding needs the bytes before the device's position: refused.
    Bridge bridge;
    SequentialDevice device;
    QVERIFY(bridge.open(&device, existingMode) == nullptr);
    QVERIFY(!device.isOpen());
    // One the caller opened is refused too, and left as the caller has it.
    SequentialDevice opened;
    QVERIFY(opened.open(QIODevice::ReadWrite));
    QVERIFY(bridge.open(&opened, existingMode) == nullptr);
    QVERIFY(opened.isOpen());
    // A new archive on a device that cannot be written.
    SequentialDevice readOnly;
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    QVERIFY(bridge.open(&readOnly, newArchiveMode) == nullptr);
    QVERIFY(readOnly.isOpen());
}

void TestEngineFilefunc::sequentialDeviceReadAsBytesArrive() {
    WideBridge bridge;
    ArrivingDevice device;
    device.chunks = {"abc", "defgh", "ij"};
    QVERIFY(device.open(QIODevice::ReadOnly));
    void *stream = bridge.open(&device, readerMode);
    QVERIFY(stream != nullptr);
    QCOMPARE(bridge.tell(stream), 0);
    // Each read waits for what has not arrived and returns what has.
    char buffer[16] = {};
    QCOMPARE(bridge.read(stream, buffer, 4), 3u);
    QCOMPARE(QByteArray(buffer, 3), QByteArray("abc"));
    QCOMPARE(bridge.read(stream, buffer, 16), 5u);
    QCOMPARE(QByteArray(buffer, 5), QByteArray("defgh"));
    // The position counts the bytes read; only a seek to it succeeds.
    QCOMPARE(bridge.tell(stream), 8);
    QCOMPARE(bridge.seek(stream, 8, ZF_SEEK_FROM_START), 0);
    QVERIFY(bridge.seek(stream, 0, ZF_SEEK_FROM_START) != 0);
    QVERIFY(bridge.seek(stream, 2, ZF_SEEK_FROM_CURRENT) != 0);
    QCOMPARE(bridge.read(stream, buffer, 16), 2u);
    // Once nothing more can arrive, a read gives 0: the stream's end.
    QCOMPARE(bridge.read(stream, buffer, 16), 0u);
    QCOMPARE(bridge.tell(stream), 10);
    QCOMPARE(bridge.close(stream), 0);
    QVERIFY(!device.isOpen());
}

void TestEngineFilefunc::sequentialDeviceWritesWithinABacklog() {
    Bridge bridge;
    ArrivingDevice device;
    void *stream = bridge.open(&device, newArchiveMode);
    QVERIFY(stream != nullptr);
    QCOMPARE(accessOf(device), QIODevice::OpenMode(QIODevice::WriteOnly));
    // 5 MiB in 64 KiB writes: the device never holds much more than 1 MiB
    // unsent, and the close sends the rest.
    QByteArray expected;
    const QByteArray piece(64 * 1024, 'p');
    for (int i = 0; i < 80; ++i) {
        QCOMPARE(bridge.write(stream, piece), uint32_t(piece.size()));
        expected += piece;
    }
    QCOMPARE(bridge.tell(stream), int32_t(expected.size()));
    QVERIFY(device.largestBacklog <= 1024 * 1024 + piece.size());
    QCOMPARE(bridge.close(stream), 0);
    QCOMPARE(device.received, expected);
    QVERIFY(!device.isOpen());
}

void TestEngineFilefunc::openDeviceTakenAsItStands() {
    Bridge bridge;

    // Open read-only and asked for a new archive: accepted as it is, and the
    // first write then fails.
    QBuffer readOnly;
    readOnly.setData("0123456789");
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    QVERIFY(readOnly.seek(7));
    void *stream = bridge.open(&readOnly, newArchiveMode);
    QVERIFY(stream != nullptr);
    QCOMPARE(accessOf(readOnly), QIODevice::OpenMode(QIODevice::ReadOnly));
    QCOMPARE(bridge.tell(stream), 7);
    PlovitTest::expectWarning("QIODevice::write (QBuffer): ReadOnly device");
    QCOMPARE(bridge.write(stream, "abc"), 0xFFFFFFFFu);
    QCOMPARE(readOnly.data(), QByteArray("0123456789"));
    // The failed write is reported again by the close.
    QCOMPARE(bridge.close(stream), 1);

    // An archive can start where the caller left the device.
    QBuffer readWrite;
    readWrite.setData("prefix data");
    QVERIFY(readWrite.open(QIODevice::ReadWrite));
    QVERIFY(readWrite.seek(6));
    stream = bridge.open(&readWrite, existingMode);
    QVERIFY(stream != nullptr);
    QCOMPARE(bridge.tell(stream), 6);
    QCOMPARE(bridge.write(stream, "+ZIP"), 4u);
    QCOMPARE(readWrite.data(), QByteArray("prefix+ZIPa"));
    QCOMPARE(bridge.close(stream), 0);

    // A file opened by the caller is taken without a second open.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("open.bin"));
    QVERIFY(PlovitTest::writeFile(path, "file contents"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.seek(5));
    stream = bridge.open(&file, readerMode);
    QVERIFY(stream != nullptr);
    QCOMPARE(bridge.tell(stream), 5);
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::largeDevicesRefused_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("4 GiB - 1") << fourGiB - 1 << true;
    QTest::newRow("4 GiB") << fourGiB << false;
    QTest::newRow("5 GiB") << fourGiB + (qint64(1) << 30) << false;
}

void TestEngineFilefunc::largeDevicesRefused() {
    QFETCH(qint64, size);
    QFETCH(bool, accepted);

    Bridge bridge;
    for (const int mode : {readerMode, newArchiveMode, existingMode}) {
        FakeDevice device(size);
        void *stream = bridge.open(&device, mode);
        QCOMPARE(stream != nullptr, accepted);
        QCOMPARE(device.isOpen(), accepted);
        if (stream)
            QCOMPARE(bridge.close(stream), 0);
    }
}

void TestEngineFilefunc::wideBridgeReachesPastFourGiB_data() {
    QTest::addColumn<qint64>("size");
    QTest::newRow("4 GiB - 1") << fourGiB - 1;
    QTest::newRow("4 GiB") << fourGiB;
    QTest::newRow("5 GiB and a byte") << fourGiB + (qint64(1) << 30) + 1;
}

// Every size opens, in every mode, and positions stay whole past 4 GiB.
void TestEngineFilefunc::wideBridgeReachesPastFourGiB() {
    QFETCH(qint64, size);
    WideBridge bridge;
    for (const int mode : {newArchiveMode, existingMode}) {
        FakeDevice device(size);
        void *stream = bridge.open(&device, mode);
        QVERIFY(stream != nullptr);
        QCOMPARE(bridge.close(stream), 0);
    }
    FakeDevice device(size);
    void *stream = bridge.open(&device, readerMode);
    QVERIFY(stream != nullptr);
    QCOMPARE(bridge.seek(stream, 0, ZF_SEEK_FROM_END), 0);
    QCOMPARE(bridge.tell(stream), int64_t(size));
    QCOMPARE(bridge.seek(stream, uint64_t(size - 10), ZF_SEEK_FROM_START), 0);
    QCOMPARE(bridge.tell(stream), int64_t(size - 10));
    char buffer[100];
    QCOMPARE(bridge.read(stream, buffer, sizeof buffer), 10u);
    QCOMPARE(bridge.seek(stream, 4, ZF_SEEK_FROM_END), 0);
    QCOMPARE(bridge.tell(stream), int64_t(size - 4));
    // A read-only device cannot stand past its end, nor anywhere a signed
    // 64-bit position does not reach.
    QCOMPARE(bridge.seek(stream, uint64_t(size + 1), ZF_SEEK_FROM_START), 1);
    QCOMPARE(bridge.seek(stream, ~uint64_t(0), ZF_SEEK_FROM_START), -1);
    QCOMPARE(bridge.seek(stream, ~uint64_t(0) >> 1, ZF_SEEK_FROM_CURRENT), -1);
    QCOMPARE(bridge.seek(stream, uint64_t(size + 1), ZF_SEEK_FROM_END), 1);
    QCOMPARE(bridge.tell(stream), int64_t(size - 4));
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::seekOrigins_data() {
    QTest::addColumn<bool>("writable");
    QTest::addColumn<uint>("offset");
    QTest::addColumn<int>("origin");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("position");

    // Every seek starts from position 40 on a device of 100 bytes.
    QTest::newRow("from start") << false << 10u << int(ZF_SEEK_FROM_START) << 0 << 10;
    QTest::newRow("from start to the end") << false << 100u << int(ZF_SEEK_FROM_START) << 0 << 100;
    QTest::newRow("from current") << false << 5u << int(ZF_SEEK_FROM_CURRENT) << 0 << 45;
    QTest::newRow("from current, 0") << false << 0u << int(ZF_SEEK_FROM_CURRENT) << 0 << 40;
    QTest::newRow("from end, 0 gives the size") << false << 0u << int(ZF_SEEK_FROM_END) << 0 << 100;
    QTest::newRow("from end counts back") << false << 30u << int(ZF_SEEK_FROM_END) << 0 << 70;
    QTest::newRow("from end to the start") << false << 100u << int(ZF_SEEK_FROM_END) << 0 << 0;
    QTest::newRow("origin 3") << false << 10u << 3 << -1 << 40;
    QTest::newRow("origin -1") << false << 10u << -1 << -1 << 40;
    QTest::newRow("origin 3, writable") << true << 10u << 3 << -1 << 40;
    // A read-only device cannot stand past its end: refused without moving.
    QTest::newRow("past the end") << false << 101u << int(ZF_SEEK_FROM_START) << 1 << 40;
    QTest::newRow("past the end from current")
        << false << 61u << int(ZF_SEEK_FROM_CURRENT) << 1 << 40;
    QTest::newRow("before the start, from end")
        << false << 101u << int(ZF_SEEK_FROM_END) << 1 << 40;
    QTest::newRow("writable, from end") << true << 0u << int(ZF_SEEK_FROM_END) << 0 << 100;
}

void TestEngineFilefunc::seekOrigins() {
    QFETCH(bool, writable);
    QFETCH(uint, offset);
    QFETCH(int, origin);
    QFETCH(int, result);
    QFETCH(int, position);

    QBuffer buffer;
    buffer.setData(PlovitTest::randomBytes(100, 1));
    Bridge bridge;
    void *stream = bridge.open(&buffer, writable ? existingMode : readerMode);
    QVERIFY(stream);
    QCOMPARE(bridge.seek(stream, 40, ZF_SEEK_FROM_START), 0);
    QCOMPARE(bridge.seek(stream, offset, origin), result);
    QCOMPARE(bridge.tell(stream), position);
    QCOMPARE(buffer.pos(), qint64(position));
    QCOMPARE(buffer.size(), qint64(100));
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::positionsCrossAs32Bits() {
    // At the top of the largest device a position no longer fits a signed
    // 32-bit value; it must come through unchanged as an unsigned one.
    FakeDevice device(fourGiB - 1);
    Bridge bridge;
    void *stream = bridge.open(&device, readerMode);
    QVERIFY(stream);
    QCOMPARE(bridge.seek(stream, 0, ZF_SEEK_FROM_END), 0);
    QCOMPARE(uint32_t(bridge.tell(stream)), 0xFFFFFFFFu);
    QCOMPARE(bridge.seek(stream, 0x10, ZF_SEEK_FROM_END), 0);
    QCOMPARE(device.pos(), fourGiB - 1 - 0x10);
    QCOMPARE(bridge.seek(stream, 0x0F, ZF_SEEK_FROM_CURRENT), 0);
    QCOMPARE(uint32_t(bridge.tell(stream)), 0xFFFFFFFEu);
    QCOMPARE(bridge.seek(stream, 0x80000000u, ZF_SEEK_FROM_START), 0);
    QCOMPARE(device.pos(), qint64(0x80000000u));
    char bytes[4];
    QCOMPARE(bridge.read(stream, bytes, 4), 4u);
    QCOMPARE(QByteArray(bytes, 4), QByteArray("zzzz"));
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::readAndWrite() {
    Bridge bridge;
    QBuffer target;
    void *stream = bridge.open(&target, newArchiveMode);
    QVERIFY(stream);
    QCOMPARE(bridge.write(stream, "hello, "), 7u);
    QCOMPARE(bridge.write(stream, "world"), 5u);
    QCOMPARE(bridge.write(stream, QByteArray()), 0u);
    QCOMPARE(bridge.tell(stream), 12);
    QCOMPARE(bridge.close(stream), 0);
    QCOMPARE(target.data(), QByteArray("hello, world"));

    stream = bridge.open(&target, readerMode);
    QVERIFY(stream);
    char buffer[100];
    QCOMPARE(bridge.read(stream, buffer, 5), 5u);
    QCOMPARE(QByteArray(buffer, 5), QByteArray("hello"));
    // The end of the data is a short count, not an error.
    QCOMPARE(bridge.read(stream, buffer, 100), 7u);
    QCOMPARE(QByteArray(buffer, 7), QByteArray(", world"));
    QCOMPARE(bridge.read(stream, buffer, 100), 0u);
    QCOMPARE(bridge.error(stream), 0);
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::readErrorGivesAllOnes() {
    FailingDevice device;
    Bridge bridge;
    void *stream = bridge.open(&device, readerMode);
    QVERIFY(stream);
    char buffer[100];
    QCOMPARE(bridge.read(stream, buffer, 100), 0xFFFFFFFFu);
    QCOMPARE(bridge.error(stream), 1);
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::errorOnlyForRealErrors() {
    // A device that never failed says "Unknown error"; that is no error.
    Bridge bridge;
    QBuffer buffer;
    buffer.setData("abc");
    void *stream = bridge.open(&buffer, readerMode);
    QVERIFY(stream);
    QCOMPARE(bridge.error(stream), 0);
    QCOMPARE(bridge.close(stream), 0);

    FakeDevice fake(10);
    stream = bridge.open(&fake, readerMode);
    QVERIFY(stream);
    QCOMPARE(bridge.error(stream), 0);
    QCOMPARE(bridge.close(stream), 0);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("healthy.bin"));
    QVERIFY(PlovitTest::writeFile(path, "abc"));
    QFile file(path);
    stream = bridge.open(&file, readerMode);
    QVERIFY(stream);
    char bytes[10];
    QCOMPARE(bridge.read(stream, bytes, 10), 3u);
    QCOMPARE(bridge.error(stream), 0);
    QCOMPARE(bridge.close(stream), 0);
}

void TestEngineFilefunc::closeClosesTheDevice() {
    Bridge bridge;
    QBuffer buffer;
    buffer.setData("abc");
    void *stream = bridge.open(&buffer, readerMode);
    QVERIFY(stream);
    QCOMPARE(bridge.close(stream), 0);
    QVERIFY(!buffer.isOpen());

    // Also a device the caller had opened: the archive owns it while open.
    QBuffer opened;
    QVERIFY(opened.open(QIODevice::ReadWrite));
    stream = bridge.open(&opened, existingMode);
    QVERIFY(stream);
    QCOMPARE(bridge.close(stream), 0);
    QVERIFY(!opened.isOpen());
}

void TestEngineFilefunc::fileWritesMatchAnUnbufferedDevice_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<quint32>("seed");
    for (quint32 seed = 1; seed <= 6; ++seed) {
        QTest::addRow("new archive, seed %u", seed) << newArchiveMode << seed;
        QTest::addRow("existing archive, seed %u", seed) << existingMode << seed;
    }
}

// A writable file holds its writes back; whatever the engine does with it,
// every answer and the final bytes must be those of a device that writes at
// once. The same random calls go to a QFile and to a QBuffer.
void TestEngineFilefunc::fileWritesMatchAnUnbufferedDevice() {
    QFETCH(int, mode);
    QFETCH(quint32, seed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("window.bin"));
    const QByteArray before = PlovitTest::randomBytes(3000, seed + 100);
    QVERIFY(PlovitTest::writeFile(path, before));
    QFile file(path);
    QBuffer buffer;
    buffer.setData(mode == existingMode ? before : QByteArray());

    Bridge bridge;
    void *onFile = bridge.open(&file, mode);
    void *onBuffer = bridge.open(&buffer, mode);
    QVERIFY(onFile && onBuffer);
    QRandomGenerator random(seed);
    for (int step = 0; step < 400; ++step) {
        const int what = random.bounded(10);
        if (what < 5) {
            // Mostly small writes, now and then one larger than any window.
            const int size =
                random.bounded(8) == 0 ? random.bounded(70000, 140000) : random.bounded(0, 600);
            const QByteArray data = PlovitTest::randomBytes(size, seed * 1000 + quint32(step));
            QCOMPARE(bridge.write(onFile, data), bridge.write(onBuffer, data));
        } else if (what < 8) {
            QCOMPARE(bridge.seek(onFile, 0, ZF_SEEK_FROM_END), 0);
            QCOMPARE(bridge.seek(onBuffer, 0, ZF_SEEK_FROM_END), 0);
            const int32_t end = bridge.tell(onBuffer);
            QCOMPARE(bridge.tell(onFile), end);
            const uint32_t target = uint32_t(random.bounded(end + 1));
            QCOMPARE(bridge.seek(onFile, target, ZF_SEEK_FROM_START),
                     bridge.seek(onBuffer, target, ZF_SEEK_FROM_START));
            const uint32_t skip = uint32_t(random.bounded(50));
            if (mode == existingMode && target + skip <= uint32_t(end))
                QCOMPARE(bridge.seek(onFile, skip, ZF_SEEK_FROM_CURRENT),
                         bridge.seek(onBuffer, skip, ZF_SEEK_FROM_CURRENT));
        } else if (mode == existingMode) {
            char fromFile[700];
            char fromBuffer[700];
            const uint32_t size = uint32_t(random.bounded(700));
            const uint32_t got = bridge.read(onBuffer, fromBuffer, size);
            QCOMPARE(bridge.read(onFile, fromFile, size), got);
            QCOMPARE(QByteArray(fromFile, int(got)), QByteArray(fromBuffer, int(got)));
        }
        QCOMPARE(bridge.tell(onFile), bridge.tell(onBuffer));
    }
    QCOMPARE(bridge.close(onFile), 0);
    QCOMPARE(bridge.close(onBuffer), 0);
    QVERIFY(!file.isOpen());
    QCOMPARE(PlovitTest::readFile(path), buffer.data());
}

// Only a buffered file is held back: a caller who opened the file unbuffered
// finds each write in it at once.
void TestEngineFilefunc::unbufferedFileSeesEachWrite() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("unbuffered.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    Bridge bridge;
    void *stream = bridge.open(&file, newArchiveMode);
    QVERIFY(stream);
    QCOMPARE(bridge.write(stream, "local header"), 12u);
    QCOMPARE(PlovitTest::readFile(path), QByteArray("local header"));
    QCOMPARE(bridge.seek(stream, 6, ZF_SEEK_FROM_START), 0);
    QCOMPARE(bridge.write(stream, "HEADER"), 6u);
    QCOMPARE(PlovitTest::readFile(path), QByteArray("local HEADER"));
    QCOMPARE(bridge.close(stream), 0);
}

QTEST_GUILESS_MAIN(TestEngineFilefunc)
#include "tst_engine_filefunc.moc"
