// An entry of exactly 4 GiB - 1 bytes: its size is the 32-bit fields' ZIP64
// marker itself, so both headers must carry the ZIP64 field with it. An entry
// not announced as large has no room for it in its local header, so it is
// refused there; one byte less stays plain. Zeros are deflated, so the
// archive stays a few megabytes; heavy, so optimised builds only.
// Layer: engine

#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <cstring>
#include <vector>

#include "peers.h"
#include "testsupport.h"

#include "plovit/engine/zip_reader.h"
#include "plovit/engine/zip_writer.h"

namespace {

const uint32_t kChunk = 8u << 20;

quint32 load16(const QByteArray &bytes, int at) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint32(b[0]) | quint32(b[1]) << 8;
}

quint32 load32(const QByteArray &bytes, int at) {
    return load16(bytes, at) | load16(bytes, at + 2) << 16;
}

quint64 load64(const QByteArray &bytes, int at) {
    return quint64(load32(bytes, at)) | quint64(load32(bytes, at + 4)) << 32;
}

// The data of extra field id among a header's extra bytes; null when absent.
QByteArray extraField(const QByteArray &extra, quint32 id) {
    for (int at = 0; at + 4 <= extra.size();) {
        const int length = int(load16(extra, at + 2));
        if (load16(extra, at) == id)
            return extra.mid(at + 4, length);
        at += 4 + length;
    }
    return QByteArray();
}

// Writes the entry and closes the archive; the status of the first step that
// failed.
int writeZeros(const QString &path, int zip64, quint64 size) {
    QFile file(path);
    zw_handle *writer = zw_open64(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    if (writer == nullptr)
        return ZA_OPEN_ERROR;
    zw_entry_params params;
    zw_default_entry_params(&params);
    params.level = 1;
    params.zip64 = zip64;
    int status =
        zw_open_entry_with(writer, "zeros", nullptr, nullptr, 0, nullptr, 0, nullptr, &params);
    const std::vector<char> zeros(kChunk, 0);
    for (quint64 left = size; status == ZA_OK && left > 0;) {
        const uint32_t piece = uint32_t(qMin<quint64>(left, kChunk));
        status = zw_write_entry(writer, zeros.data(), piece);
        left -= piece;
    }
    if (status == ZA_OK)
        status = zw_close_entry(writer);
    else
        zw_abandon_entry(writer);
    const int closed = zw_close(writer, nullptr);
    return status != ZA_OK ? status : closed;
}

} // namespace

class TestEngineWriterEdge4g : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void entryAtTheMarkerCarriesZip64_data();
    void entryAtTheMarkerCarriesZip64();
};

void TestEngineWriterEdge4g::entryAtTheMarkerCarriesZip64_data() {
    QTest::addColumn<int>("zip64");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<int>("status");
    QTest::newRow("announced large") << 1 << quint64(0xFFFFFFFFu) << int(ZA_OK);
    QTest::newRow("not announced") << 0 << quint64(0xFFFFFFFFu) << int(ZA_PARAM_ERROR);
    QTest::newRow("not announced, one byte less") << 0 << quint64(0xFFFFFFFEu) << int(ZA_OK);
}

void TestEngineWriterEdge4g::entryAtTheMarkerCarriesZip64() {
#ifndef NDEBUG
    QSKIP("deflates and inflates 4 GiB; run in the optimised builds only");
#endif
    QFETCH(int, zip64);
    QFETCH(quint64, size);
    QFETCH(int, status);
    QTemporaryDir tmp;
    if (QStorageInfo(tmp.path()).bytesAvailable() < (qint64(64) << 20))
        QSKIP("less than 64 MiB free in the temporary directory");
    const QString path = tmp.filePath("edge.zip");
    QCOMPARE(writeZeros(path, zip64, size), status);
    const QByteArray archive = PlovitTest::readFile(path);
    QVERIFY(archive.size() < (64 << 20));
    if (status != ZA_OK) {
        // Taken back whole: what is left is an empty archive, as Python sees it.
        QCOMPARE(archive.size(), 22);
        const Peers::Result listed = Peers::python(
            "import sys, zipfile\nprint(len(zipfile.ZipFile(sys.argv[1]).namelist()))\n", {path});
        QVERIFY2(listed.ok(), listed.err.constData());
        QCOMPARE(listed.out.trimmed(), QByteArray("0"));
        return;
    }
    const bool wide = size >= 0xFFFFFFFFu;

    // The central header, found from the end record's directory offset.
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    QVERIFY(end > 0);
    const int central = int(load32(archive, end + 16));
    QCOMPARE(load32(archive, central), 0x02014b50u);
    QCOMPARE(quint64(load32(archive, central + 24)), size); // the marker when wide
    const quint32 compressed = load32(archive, central + 20);
    QVERIFY(compressed < 0xFFFFFFFFu);
    QCOMPARE(load16(archive, central + 6) >= 45u, wide); // version needed: ZIP64
    const int nameLength = int(load16(archive, central + 28));
    const QByteArray extra =
        archive.mid(central + 46 + nameLength, int(load16(archive, central + 30)));
    const QByteArray field = extraField(extra, 0x0001);
    QCOMPARE(field.size(), wide ? 8 : 0); // only the value at its marker
    if (wide)
        QCOMPARE(load64(field, 0), size);

    // The local header either says nothing of the size (a descriptor
    // follows), or the same as the central one.
    QCOMPARE(load32(archive, 0), 0x04034b50u);
    const int localName = int(load16(archive, 26));
    const QByteArray localExtra = archive.mid(30 + localName, int(load16(archive, 28)));
    const QByteArray localField = extraField(localExtra, 0x0001);
    if (load32(archive, 22) == 0xFFFFFFFFu) {
        QVERIFY2(localField.size() >= 8, "a local size at the marker without its ZIP64 field");
        QCOMPARE(load64(localField, 0), size);
    } else {
        QCOMPARE(quint64(load32(archive, 22)), size);
    }

    // Our reader and Info-ZIP's agree on the size and on the data.
    QFile device(path);
    zr_handle *reader = zr_open64(&device, nullptr);
    QVERIFY(reader != nullptr);
    QCOMPARE(zr_go_to_first_entry(reader), int(ZA_OK));
    zr_entry_info info;
    QCOMPARE(zr_get_entry_info(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0), int(ZA_OK));
    QCOMPARE(info.uncompressed_size64, size);
    QCOMPARE(info.crc, PlovitTest::crcOfZeros(size));
    QCOMPARE(zr_close(reader), int(ZA_OK));
    const Peers::Result tested = Peers::run("unzip", {"-t", path});
    QVERIFY2(tested.ok(), tested.out.constData());
    const Peers::Result listed =
        Peers::python("import sys, zipfile\n"
                      "print(zipfile.ZipFile(sys.argv[1]).getinfo('zeros').file_size)\n",
                      {path});
    QVERIFY2(listed.ok(), listed.err.constData());
    QCOMPARE(listed.out.trimmed(), QByteArray::number(size));
}

QTEST_GUILESS_MAIN(TestEngineWriterEdge4g)
#include "tst_engine_writer_edge4g.moc"
