// The writer's statuses after failures: a failed write sticks to the archive,
// a failed tell is a device failure, and an entry refused at the 4 GiB limit
// is taken back whole while the archive stays sound.
// Layer: engine

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <zlib.h>

#include "faultinjection.h"
#include "memorydevice.h"
#include "testsupport.h"

#include "plovit/engine/zip_reader.h"
#include "plovit/engine/zip_writer.h"

namespace {

const quint64 kLargestDeviceEnd = 0xFFFFFFFFu;

int openEntry(zw_handle *handle, const char *name, int method) {
    return zw_open_entry(handle, name, nullptr, nullptr, 0, nullptr, 0, nullptr, method, 6, 0, -15,
                         8, Z_DEFAULT_STRATEGY, nullptr, 0);
}

int writeBytes(zw_handle *handle, const QByteArray &data) {
    return zw_write_entry(handle, data.constData(), uint32_t(data.size()));
}

int writeEntry(zw_handle *handle, const char *name, const QByteArray &data, int method) {
    int status = openEntry(handle, name, method);
    if (status == ZA_OK)
        status = writeBytes(handle, data);
    return status == ZA_OK ? zw_close_entry(handle) : status;
}

// Names and contents of every entry, read back through the engine's reader.
QList<QPair<QByteArray, QByteArray>> readBack(void *device, const zlib_filefunc_def_s *table) {
    QList<QPair<QByteArray, QByteArray>> entries;
    zr_handle *reader = table ? zr_open(device, table) : zr_open(device);
    if (!reader)
        return entries;
    for (int status = zr_go_to_first_entry(reader); status == ZA_OK;
         status = zr_go_to_next_entry(reader)) {
        char name[256] = {};
        zr_entry_info info;
        if (zr_get_entry_info(reader, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) !=
                ZA_OK ||
            zr_open_entry(reader) != ZA_OK)
            break;
        QByteArray data(int(info.uncompressed_size), '\0');
        const int got = zr_read_entry(reader, data.data(), uint32_t(data.size()));
        const int closed = zr_close_entry(reader);
        if (got != data.size() || closed != ZA_OK)
            break;
        entries.append(qMakePair(QByteArray(name), data));
    }
    zr_close(reader);
    return entries;
}

// The steps of one small archive: two entries, then the close. Each returns
// its status; the driver runs them all, whatever fails.
QList<std::function<int(zw_handle *)>> archiveSteps() {
    const QByteArray stored = PlovitTest::randomBytes(40000, 31);
    const QByteArray text = PlovitTest::textBytes(30000, 32);
    return {
        [](zw_handle *h) { return openEntry(h, "stored.bin", 0); },
        [stored](zw_handle *h) { return writeBytes(h, stored); },
        [](zw_handle *h) { return zw_close_entry(h); },
        [](zw_handle *h) { return openEntry(h, "text.txt", 8); },
        [text](zw_handle *h) { return writeBytes(h, text); },
        [](zw_handle *h) { return zw_close_entry(h); },
    };
}

} // namespace

class TestEngineWriterLimits : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void failedWriteSticks_data();
    void failedWriteSticks();
    void failedWindowFlushSticks();
    void failedTellIsDeviceFailure_data();
    void failedTellIsDeviceFailure();
    void refusedEntryKeepsAddedArchive();
    void refusedEntryLeftOpenAtClose();
};

void TestEngineWriterLimits::failedWriteSticks_data() {
    QTest::addColumn<int>("failAt");
    // One run without failure counts the writes; then each one fails once,
    // the device working again at once.
    QBuffer buffer;
    FaultyFuncs faulty;
    zw_handle *handle = zw_open(&buffer, ZW_APPEND_CREATE, nullptr, &faulty.table);
    QVERIFY(handle);
    for (const auto &step : archiveSteps())
        QCOMPARE(step(handle), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    const int writes = faulty.counter.count(FaultKind::Write);
    QVERIFY(writes > 6);
    for (int n = 1; n <= writes; ++n)
        QTest::newRow(qPrintable(QStringLiteral("write %1 of %2").arg(n).arg(writes))) << n;
}

void TestEngineWriterLimits::failedWriteSticks() {
    QFETCH(int, failAt);

    QBuffer buffer;
    FaultyFuncs faulty;
    FaultPlan plan;
    plan.kind = FaultKind::Write;
    plan.failAt = failAt;
    faulty.counter.reset(plan);
    zw_handle *handle = zw_open(&buffer, ZW_APPEND_CREATE, nullptr, &faulty.table);
    QVERIFY(handle);
    bool failed = false;
    for (const auto &step : archiveSteps()) {
        const int status = step(handle);
        // After the first failure nothing succeeds: bytes are missing.
        if (failed)
            QVERIFY2(status != ZA_OK, "a step after the failed write succeeded");
        failed = failed || status != ZA_OK;
    }
    QCOMPARE(zw_close(handle, nullptr), int(ZA_ERRNO));
    QVERIFY(faulty.counter.hit());
}

void TestEngineWriterLimits::failedWindowFlushSticks() {
    // A file whose descriptor cannot write, while Qt takes it as writable:
    // the bytes the bridge holds back fail when they go to the file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("readonly.zip"));
    QVERIFY(PlovitTest::writeFile(path, QByteArray()));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    QVERIFY(fd >= 0);
    QFile file;
    QVERIFY(file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle));

    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE_AFTER, nullptr, nullptr);
    QVERIFY(handle);
    QCOMPARE(openEntry(handle, "big.bin", 0), int(ZA_OK));
    // More than the bridge holds back: its first flush fails.
    QCOMPARE(writeBytes(handle, PlovitTest::randomBytes(100000, 7)), int(ZA_ERRNO));
    QCOMPARE(writeBytes(handle, "more"), int(ZA_ERRNO));
    QCOMPARE(zw_close_entry(handle), int(ZA_ERRNO));
    QCOMPARE(openEntry(handle, "later", 0), int(ZA_ERRNO));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_ERRNO));
    QVERIFY(!file.isOpen());
    ::close(fd);
    QCOMPARE(QFileInfo(path).size(), qint64(0));
}

void TestEngineWriterLimits::failedTellIsDeviceFailure_data() {
    // The writer tells the position at an entry's open, at its finish
    // (before patching the local header) and at the archive's close.
    QTest::addColumn<int>("failAt");
    QTest::addColumn<int>("openStatus");
    QTest::addColumn<int>("finishStatus");
    QTest::newRow("entry open") << 1 << int(ZA_ERRNO) << int(ZA_PARAM_ERROR);
    QTest::newRow("entry finish") << 2 << int(ZA_OK) << int(ZA_ERRNO);
    QTest::newRow("archive close") << 3 << int(ZA_OK) << int(ZA_OK);
}

void TestEngineWriterLimits::failedTellIsDeviceFailure() {
    QFETCH(int, failAt);
    QFETCH(int, openStatus);
    QFETCH(int, finishStatus);

    QBuffer buffer;
    FaultyFuncs faulty;
    FaultPlan plan;
    plan.kind = FaultKind::Tell;
    plan.failAt = failAt;
    faulty.counter.reset(plan);
    zw_handle *handle = zw_open(&buffer, ZW_APPEND_CREATE, nullptr, &faulty.table);
    QVERIFY(handle);
    QCOMPARE(openEntry(handle, "a.txt", 0), openStatus);
    if (openStatus == ZA_OK)
        QCOMPARE(writeBytes(handle, "contents"), int(ZA_OK));
    QCOMPARE(zw_close_entry(handle), finishStatus);
    QCOMPARE(zw_close(handle, nullptr), int(ZA_ERRNO));
    QVERIFY(faulty.counter.hit());
}

void TestEngineWriterLimits::refusedEntryKeepsAddedArchive() {
    // An archive 3000 bytes below the largest device end, with two entries,
    // behind as much kept data as the end-record search reads.
    MemoryDevice device;
    device.bytes = QByteArray(70000, '\0');
    device.base = kLargestDeviceEnd - 3000 - quint64(device.bytes.size());
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE_AFTER, nullptr, &table);
    QVERIFY(handle);
    const QByteArray first = PlovitTest::randomBytes(500, 1);
    const QByteArray second = PlovitTest::textBytes(600, 2);
    QCOMPARE(writeEntry(handle, "first", first, 0), int(ZA_OK));
    QCOMPARE(writeEntry(handle, "second", second, 8), int(ZA_OK));
    QCOMPARE(zw_close(handle, "kept"), int(ZA_OK));

    // Adding writes over the old directory; an entry too large for what is
    // left is refused, and the directory goes where that entry began.
    handle = zw_open(&device, ZW_APPEND_ADD, nullptr, &table);
    QVERIFY(handle);
    QCOMPARE(openEntry(handle, "too large", 0), int(ZA_OK));
    QCOMPARE(writeBytes(handle, PlovitTest::randomBytes(1500, 3)), int(ZA_OK));
    QCOMPARE(writeBytes(handle, PlovitTest::randomBytes(1500, 4)), int(ZA_PARAM_ERROR));
    QCOMPARE(writeBytes(handle, "x"), int(ZA_PARAM_ERROR));
    QCOMPARE(zw_close_entry(handle), int(ZA_PARAM_ERROR));
    // The next entry starts there as well.
    const QByteArray third = PlovitTest::randomBytes(100, 5);
    QCOMPARE(writeEntry(handle, "third", third, 0), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    QVERIFY(device.highestEnd <= kLargestDeviceEnd);

    const QList<QPair<QByteArray, QByteArray>> entries = readBack(&device, &table);
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.at(0), qMakePair(QByteArray("first"), first));
    QCOMPARE(entries.at(1), qMakePair(QByteArray("second"), second));
    QCOMPARE(entries.at(2), qMakePair(QByteArray("third"), third));
}

void TestEngineWriterLimits::refusedEntryLeftOpenAtClose() {
    // A sparse file with 3 MB left below the largest device end.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("limit.zip"));
    const qint64 start = qint64(kLargestDeviceEnd) - 3000000;
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    if (!file.resize(start) || !file.seek(start))
        QSKIP("this file system holds no sparse file of 4 GiB");
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE_AFTER, nullptr, nullptr);
    QVERIFY(handle);
    const QByteArray first = PlovitTest::randomBytes(2000000, 61);
    QCOMPARE(writeEntry(handle, "first", first, 0), int(ZA_OK));
    QCOMPARE(openEntry(handle, "second", 0), int(ZA_OK));
    QCOMPARE(writeBytes(handle, PlovitTest::randomBytes(500000, 62)), int(ZA_OK));
    QCOMPARE(writeBytes(handle, PlovitTest::randomBytes(600000, 63)), int(ZA_PARAM_ERROR));
    // Closing the archive finishes the refused entry, which it reports; the
    // archive is still written, and the entry's bytes are cut from the file.
    QCOMPARE(zw_close(handle, nullptr), int(ZA_PARAM_ERROR));
    QVERIFY(!file.isOpen());
    const qint64 entryEnd = start + ZIP_LOCAL_HEADER_SIZE + 5 + first.size();
    QCOMPARE(QFileInfo(path).size(), entryEnd + ZIP_CENTRAL_HEADER_SIZE + 5 + ZIP_END_RECORD_SIZE);

    QFile check(path);
    const QList<QPair<QByteArray, QByteArray>> entries = readBack(&check, nullptr);
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.at(0), qMakePair(QByteArray("first"), first));
    QVERIFY(QFile::remove(path));
}

QTEST_GUILESS_MAIN(TestEngineWriterLimits)
#include "tst_engine_writer_limits.moc"
