// ZIP64 records read by the engine from hand-laid fixtures: the widening
// field in central and local headers, the ZIP64 end record and its locator,
// and hostile values in each.
// Layer: engine

#include <QBuffer>
#include <QtTest>

#include "testsupport.h"
#include "zipbuilder.h"

#include "plovit/engine/zip64_records.h"
#include "plovit/engine/zip_reader.h"

namespace {

const quint32 kMarker = 0xFFFFFFFFu;

// One stored entry whose sizes live in ZIP64 fields of both headers.
ZipBuilder zip64Entry(const QByteArray &data) {
    ZipBuilder builder;
    ZipBuilder::Entry &e = builder.addEntry("wide.txt", data);
    e.central.compressedSize = e.central.uncompressedSize = kMarker;
    e.central.extra = zbZip64Field({quint64(data.size()), quint64(data.size())});
    e.local.compressedSize = e.local.uncompressedSize = kMarker;
    e.local.extra = zbZip64Field({quint64(data.size()), quint64(data.size())});
    return builder;
}

// Opens the archive and reads its first entry: the status of each step.
struct ReadOutcome {
    bool opened = false;
    int first = ZA_PARAM_ERROR;
    int open = ZA_PARAM_ERROR;
    int read = ZA_PARAM_ERROR;
    int close = ZA_PARAM_ERROR;
    QByteArray data;
    zr_entry_info info = {};
};

ReadOutcome readFirst(QByteArray archive) {
    ReadOutcome out;
    QBuffer device(&archive);
    zr_handle *handle = zr_open(&device);
    out.opened = handle != nullptr;
    if (handle == nullptr)
        return out;
    out.first = zr_go_to_first_entry(handle);
    if (out.first == ZA_OK) {
        zr_get_entry_info(handle, &out.info, nullptr, 0, nullptr, 0, nullptr, 0);
        out.open = zr_open_entry(handle);
        if (out.open == ZA_OK) {
            char buffer[4096];
            int got = 0;
            while ((got = zr_read_entry(handle, buffer, sizeof buffer)) > 0)
                out.data.append(buffer, got);
            out.read = got;
            out.close = zr_close_entry(handle);
        }
    }
    zr_close(handle);
    return out;
}

} // namespace

class TestEngineZip64 : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void entryFields_data();
    void entryFields();
    void endRecordCountsEntries_data();
    void endRecordCountsEntries();
    void extraFieldCodec();
};

void TestEngineZip64::entryFields_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("open");
    QTest::addColumn<bool>("delivered");
    const QByteArray data = PlovitTest::textBytes(5000, 1);
    QTest::newRow("sizes in both headers")
        << zip64Entry(data).build() << int(ZA_OK) << int(ZA_OK) << true;
    {
        // Only the offset widened: the sizes stand in their 32-bit fields.
        ZipBuilder b;
        b.prefix = "stub";
        ZipBuilder::Entry &e = b.addEntry("offset.txt", data);
        e.autoOffset = false;
        e.central.localOffset = kMarker;
        e.central.extra = zbZip64Field({0});
        QTest::newRow("offset only") << b.build() << int(ZA_OK) << int(ZA_OK) << true;
    }
    {
        ZipBuilder b = zip64Entry(data);
        b.entries[0].central.extra = zbZip64Field({quint64(data.size())});
        QTest::newRow("central field too short")
            << b.build() << int(ZA_BAD_ARCHIVE) << int(ZA_PARAM_ERROR) << false;
    }
    {
        ZipBuilder b = zip64Entry(data);
        b.entries[0].local.extra = zbZip64Field({quint64(data.size()), quint64(data.size()) + 1});
        QTest::newRow("local sizes disagree")
            << b.build() << int(ZA_OK) << int(ZA_BAD_ARCHIVE) << false;
    }
    {
        // A marker without the field keeps the marker as the value.
        ZipBuilder b = zip64Entry(data);
        b.entries[0].central.extra.clear();
        QTest::newRow("marker without field")
            << b.build() << int(ZA_OK) << int(ZA_BAD_ARCHIVE) << false;
    }
    {
        // The disk number at its marker takes 4 bytes behind the sizes; a field
        // that ends after 2 of them is cut short, and the whole field with it.
        for (int diskBytes : {4, 2}) {
            ZipBuilder b = zip64Entry(data);
            b.entries[0].central.diskStart = 0xFFFF;
            const quint64 size = quint64(data.size());
            b.entries[0].central.extra = zbLe(1, 2) + zbLe(quint64(16 + diskBytes), 2) +
                                         zbLe(size, 8) + zbLe(size, 8) + zbLe(0, diskBytes);
            if (diskBytes == 4)
                QTest::newRow("disk number in 4 bytes")
                    << b.build() << int(ZA_OK) << int(ZA_OK) << true;
            else
                QTest::newRow("disk number cut to 2 bytes")
                    << b.build() << int(ZA_BAD_ARCHIVE) << int(ZA_PARAM_ERROR) << false;
        }
    }
    {
        // Sizes past the device are bounded by it: the data is not there.
        ZipBuilder b = zip64Entry(data);
        const quint64 huge = quint64(1) << 40;
        b.entries[0].central.extra = zbZip64Field({huge, huge});
        b.entries[0].local.extra = zbZip64Field({huge, huge});
        QTest::newRow("sizes past the device") << b.build() << int(ZA_OK) << int(ZA_OK) << false;
    }
}

void TestEngineZip64::entryFields() {
    QFETCH(QByteArray, archive);
    QFETCH(int, first);
    QFETCH(int, open);
    QFETCH(bool, delivered);
    const ReadOutcome out = readFirst(archive);
    QVERIFY(out.opened);
    QCOMPARE(out.first, first);
    QCOMPARE(out.open, open);
    if (delivered) {
        QCOMPARE(out.data, PlovitTest::textBytes(5000, 1));
        QCOMPARE(out.close, int(ZA_OK));
        QCOMPARE(out.info.uncompressed_size64, quint64(out.data.size()));
        QCOMPARE(out.info.compressed_size64, quint64(out.data.size()));
    } else if (open == ZA_OK) {
        QCOMPARE(out.read, int(ZA_ERRNO));
    }
}

void TestEngineZip64::endRecordCountsEntries_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<quint64>("declared");
    QTest::addColumn<int>("walked");
    ZipBuilder b;
    for (int i = 0; i < 3; ++i)
        b.addEntry("n" + QByteArray::number(i), QByteArray::number(i));
    const QByteArray plain = b.build();
    QTest::newRow("markers") << zbWithZip64End(plain, 3) << true << quint64(3) << 3;
    QTest::newRow("classic fields kept")
        << zbWithZip64End(plain, 3, false) << true << quint64(3) << 3;
    QTest::newRow("behind a stub")
        << QByteArray(777, 's') + zbWithZip64End(plain, 3) << true << quint64(3) << 3;
    // The ZIP64 count is exact: 0xFFFF there means that many, not more.
    QTest::newRow("ZIP64 count of 0xFFFF over three")
        << zbWithZip64End(plain, 0xFFFF) << true << quint64(0xFFFF) << 3;
    QTest::newRow("ZIP64 count of 1 over three")
        << zbWithZip64End(plain, 1) << true << quint64(1) << 3;
    {
        // The locator points at nothing: the markers stay and describe no directory.
        QByteArray broken = zbWithZip64End(plain, 3);
        broken.replace(broken.indexOf(QByteArray("PK\x06\x06", 4)), 4, "XXXX");
        QTest::newRow("no record at the locator") << broken << false << quint64(0) << 0;
    }
    {
        // A count far beyond the device: the walk ends at the directory's end
        // as always, and the count is only reported.
        QTest::newRow("hostile count")
            << zbWithZip64End(plain, quint64(1) << 40) << true << (quint64(1) << 40) << 3;
    }
}

void TestEngineZip64::endRecordCountsEntries() {
    QFETCH(QByteArray, archive);
    QFETCH(bool, opens);
    QFETCH(quint64, declared);
    QFETCH(int, walked);
    QBuffer device(&archive);
    zr_handle *handle = zr_open(&device);
    QCOMPARE(handle != nullptr, opens);
    if (handle == nullptr)
        return;
    zr_global_info global;
    QCOMPARE(zr_get_global_info(handle, &global), int(ZA_OK));
    QCOMPARE(int(global.entry_count), walked);
    QCOMPARE(global.declared_count, declared);
    QCOMPARE(global.count_differs, declared != quint64(walked) ? 1 : 0);
    int seen = 0;
    int status = zr_go_to_first_entry(handle);
    for (; status == ZA_OK; status = zr_go_to_next_entry(handle))
        ++seen;
    QCOMPARE(seen, walked);
    QCOMPARE(status, int(ZA_END_OF_LIST));
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    QCOMPARE(zr_locate_entry(handle, "n2", 1), int(ZA_OK));
    QCOMPARE(zr_open_entry(handle), int(ZA_OK));
    char byte = 0;
    QCOMPARE(zr_read_entry(handle, &byte, 1), 1);
    QCOMPARE(byte, '2');
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));
    zr_close(handle);
}

void TestEngineZip64::extraFieldCodec() {
    // Values are read in the format's order, each only where its field is at the marker.
    const QByteArray field = zbZip64Field({11, 22, 33}) + zbLe(7, 4);
    QByteArray withDisk = field;
    withDisk[2] = char(28);
    zip64_entry_values values = {1, 2, 3, 4};
    QCOMPARE(zip64_read_extra(reinterpret_cast<const unsigned char *>(withDisk.constData()),
                              uint32_t(withDisk.size()), kMarker, 5, kMarker, 0xFFFF, &values),
             int(ZA_OK));
    QCOMPARE(values.uncompressed_size, quint64(11));
    QCOMPARE(values.compressed_size, quint64(2));
    QCOMPARE(values.local_offset, quint64(22));
    QCOMPARE(values.disk_start, quint32(33));
    unsigned char stored[28];
    const zip64_entry_values wide = {0x123456789ull, 5, 0, 0};
    QCOMPARE(zip64_store_extra(stored, &wide, 1, 0, 0), uint32_t(12));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(stored), 12),
             zbZip64Field({0x123456789ull}));
}

QTEST_GUILESS_MAIN(TestEngineZip64)
#include "tst_engine_zip64.moc"
