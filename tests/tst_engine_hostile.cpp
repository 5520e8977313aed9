// Archives made to hurt: cut short, with headers pointing where they must
// not, lying counts and sizes, odd names. Each must end in a clean failure or
// in correct data, reading no more than the device holds.
// Layer: engine

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/engine/pk_cipher.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>

namespace {

struct ReadBack {
    int openStatus = ZA_OK;
    int readStatus = ZA_OK; // the negative result that ended the reading, if any
    int closeStatus = ZA_OK;
    QByteArray data;
};

// Opens the current entry and reads it to its end, never more than a bound:
// a reader that delivers more than the archive can back is a failure.
ReadBack readCurrent(zr_handle *zip, bool raw = false, const char *password = nullptr,
                     int bound = 1 << 22) {
    ReadBack r;
    r.openStatus = zr_open_entry(zip, nullptr, nullptr, raw ? 1 : 0, password);
    if (r.openStatus != ZA_OK) {
        zr_close_entry(zip);
        return r;
    }
    char buffer[4096];
    for (;;) {
        const int n = zr_read_entry(zip, buffer, sizeof buffer);
        if (n < 0) {
            r.readStatus = n;
            break;
        }
        if (n == 0 || r.data.size() > bound)
            break;
        r.data.append(buffer, n);
    }
    r.closeStatus = zr_close_entry(zip);
    return r;
}

bool cleanRead(const ReadBack &r) {
    return r.openStatus == ZA_OK && r.readStatus == ZA_OK && r.closeStatus == ZA_OK;
}

// Reads every entry; the names and contents of those that read cleanly.
QList<QPair<QByteArray, QByteArray>> readAllClean(const QByteArray &archive,
                                                  int *walked = nullptr) {
    QList<QPair<QByteArray, QByteArray>> result;
    QByteArray bytes = archive;
    QBuffer device(&bytes);
    zr_handle *zip = zr_open(&device, nullptr);
    if (walked)
        *walked = 0;
    if (zip == nullptr)
        return result;
    for (int status = zr_go_to_first_entry(zip); status == ZA_OK;
         status = zr_go_to_next_entry(zip)) {
        if (walked)
            ++*walked;
        char name[300] = {};
        if (zr_get_entry_info(zip, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) != ZA_OK)
            continue;
        const ReadBack r = readCurrent(zip);
        if (cleanRead(r))
            result.append({QByteArray(name), r.data});
    }
    zr_close(zip);
    return result;
}

// Makes the entry at index current and opens it.
int openEntryAt(zr_handle *zip, int index) {
    int status = zr_go_to_first_entry(zip);
    for (int i = 0; i < index && status == ZA_OK; ++i)
        status = zr_go_to_next_entry(zip);
    if (status != ZA_OK)
        return status;
    const int opened = zr_open_entry(zip);
    zr_close_entry(zip);
    return opened;
}

QList<int> openEach(const QByteArray &archive, int count) {
    QByteArray bytes = archive;
    QBuffer device(&bytes);
    QList<int> statuses;
    zr_handle *zip = zr_open(&device, nullptr);
    if (zip == nullptr)
        return statuses;
    for (int i = 0; i < count; ++i)
        statuses.append(openEntryAt(zip, i));
    zr_close(zip);
    return statuses;
}

// Local headers and their data, then the given central headers and an end
// record that counts them.
QByteArray withDirectory(const QByteArray &locals, const QList<QByteArray> &centrals) {
    QByteArray directory;
    for (const QByteArray &central : centrals)
        directory += central;
    ZbEnd end;
    end.entriesOnDisk = end.entriesTotal = quint16(centrals.size());
    end.directorySize = quint32(directory.size());
    end.directoryOffset = quint32(locals.size());
    return locals + directory + end.bytes();
}

QByteArray smallArchive() {
    ZipBuilder b;
    b.addEntry("first.txt", "the first entry, stored\n", 0);
    b.addEntry("second.txt", PlovitTest::textBytes(600, 4), 8);
    b.end.comment = "comment";
    return b.build();
}

} // namespace

class TestEngineHostile : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    // Every prefix of a small archive: no crash, and whatever reads cleanly
    // is exactly what the whole archive holds.
    void truncatedAtEveryByte() {
        const QByteArray whole = smallArchive();
        const QList<QPair<QByteArray, QByteArray>> expected = readAllClean(whole);
        QCOMPARE(expected.size(), 2);
        // Only the comment can be cut without losing the end record: those
        // prefixes read whole, every shorter one reads nothing.
        const int commentLength = 7;
        for (int cut = 0; cut < whole.size(); ++cut) {
            const QList<QPair<QByteArray, QByteArray>> got = readAllClean(whole.left(cut));
            const QString where = QStringLiteral("cut %1").arg(cut);
            if (cut >= whole.size() - commentLength)
                QVERIFY2(got == expected, qPrintable(where));
            else
                QVERIFY2(got.isEmpty(), qPrintable(where));
        }
    }

    // The same cut from the other side: the data is kept but the local
    // headers and entry bytes lose their start. The end record then stands
    // before the end of the directory it describes, so none of them opens.
    void cutInFrontOfTheEndRecord() {
        const QByteArray whole = smallArchive();
        QCOMPARE(readAllClean(whole).size(), 2);
        for (int drop = 1; drop < whole.size(); ++drop) {
            QByteArray bytes = whole.mid(drop);
            QBuffer device(&bytes);
            zr_handle *zip = zr_open(&device, nullptr);
            QVERIFY2(zip == nullptr,
                     qPrintable(QStringLiteral("first %1 bytes dropped").arg(drop)));
        }
    }

    // Damage in front of the directory that keeps every offset: an entry
    // reads exactly when its local header and data are untouched.
    void damagedInFrontOfTheDirectory() {
        const QByteArray whole = smallArchive();
        const QList<QPair<QByteArray, QByteArray>> expected = readAllClean(whole);
        QCOMPARE(expected.size(), 2);
        const int second = whole.indexOf(QByteArray("PK\x03\x04", 4), 4);
        const int directory = whole.indexOf(QByteArray("PK\x01\x02", 4));
        QVERIFY(second > 0 && directory > second);
        for (int damaged = 1; damaged <= directory; ++damaged) {
            QByteArray bytes = whole;
            for (int i = 0; i < damaged; ++i)
                bytes[i] = char(bytes.at(i) ^ 0xFF);
            int walked = 0;
            const QList<QPair<QByteArray, QByteArray>> got = readAllClean(bytes, &walked);
            const QString where = QStringLiteral("first %1 bytes damaged").arg(damaged);
            QVERIFY2(walked == 2, qPrintable(where));
            if (damaged <= second)
                QVERIFY2(got == expected.mid(1), qPrintable(where));
            else
                QVERIFY2(got.isEmpty(), qPrintable(where));
        }
    }

    void headersPointingWrong_data() {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QList<int>>("opens");

        {
            // The second entry's local header offset is the directory itself.
            ZipBuilder b;
            b.addEntry("a.txt", "alpha", 0);
            b.addEntry("b.txt", "beta", 0);
            b.build();
            b.entries[1].autoOffset = false;
            b.entries[1].central.localOffset = quint32(b.entries[0].local.bytes().size() + 5 +
                                                       b.entries[1].local.bytes().size() + 4);
            QTest::newRow("into the directory") << b.build() << QList<int>{ZA_OK, ZA_BAD_ARCHIVE};
        }
        for (quint32 offset : {0x7FFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
            ZipBuilder b;
            b.addEntry("a.txt", "alpha", 0);
            b.addEntry("far", "x", 0);
            b.entries[1].autoOffset = false;
            b.entries[1].central.localOffset = offset;
            QTest::newRow(qPrintable(QStringLiteral("past the end 0x%1").arg(offset, 0, 16)))
                << b.build() << QList<int>{ZA_OK, ZA_BAD_ARCHIVE};
        }
        {
            // The directory offset itself points past the end record.
            ZipBuilder b;
            b.addEntry("a.txt", "alpha", 0);
            b.build();
            b.autoEnd = false;
            b.end.directoryOffset = 0x10000;
            QTest::newRow("directory past its end record") << b.build() << QList<int>{};
        }
    }

    void headersPointingWrong() {
        QFETCH(QByteArray, archive);
        QFETCH(QList<int>, opens);
        QCOMPARE(openEach(archive, opens.size()), opens);
    }

    // Several central headers sharing one local header's data, the trick of
    // the small archives that unpack to gigabytes: every one is refused.
    void sharedLocalHeaderIsRefused() {
        ZipBuilder b;
        const ZipBuilder::Entry bomb = b.addEntry("x", QByteArray(200000, '0'), 8);
        // One local header with its data, then four central headers naming it.
        QByteArray body = bomb.local.bytes() + bomb.data;
        const quint32 directory = quint32(body.size());
        for (int i = 0; i < 4; ++i)
            body += bomb.central.bytes();
        ZbEnd end;
        end.entriesOnDisk = end.entriesTotal = 4;
        end.directorySize = quint32(body.size()) - directory;
        end.directoryOffset = directory;
        const QByteArray archive = body + end.bytes();
        QCOMPARE(openEach(archive, 4),
                 (QList<int>{ZA_BAD_ARCHIVE, ZA_BAD_ARCHIVE, ZA_BAD_ARCHIVE, ZA_BAD_ARCHIVE}));
    }

    // An entry whose data holds another entry's local header: the outer one
    // is refused, the inner one is an ordinary entry.
    void dataSpanHoldingALocalHeader() {
        ZipBuilder inner;
        inner.addEntry("i", "inner data", 0);
        const QByteArray innerLocal = inner.entries.first().local.bytes() + "inner data";

        ZipBuilder b;
        b.addEntry("o", innerLocal, 0);
        ZipBuilder::Entry innerEntry = inner.entries.first();
        innerEntry.autoOffset = false;
        innerEntry.central.localOffset = 30 + 1; // where the outer entry's data starts
        QByteArray body = b.entries.first().local.bytes() + b.entries.first().data;
        const quint32 directory = quint32(body.size());
        b.entries.first().central.localOffset = 0;
        body += b.entries.first().central.bytes() + innerEntry.central.bytes();
        ZbEnd end;
        end.entriesOnDisk = end.entriesTotal = 2;
        end.directorySize = quint32(body.size()) - directory;
        end.directoryOffset = directory;
        const QByteArray archive = body + end.bytes();
        QCOMPARE(openEach(archive, 2), (QList<int>{ZA_BAD_ARCHIVE, ZA_OK}));
        const QList<QPair<QByteArray, QByteArray>> read = readAllClean(archive);
        QCOMPARE(read.size(), 1);
        QCOMPARE(read.first().second, QByteArray("inner data"));
    }

    // An entry's declared data that runs into the next local header.
    void dataRunningIntoTheNextEntry() {
        ZipBuilder b;
        b.addEntry("a", "aaaa", 0);
        b.addEntry("b", "bbbb", 0);
        b.entries[0].local.compressedSize = b.entries[0].central.compressedSize = 10;
        QCOMPARE(openEach(b.build(), 2), (QList<int>{ZA_BAD_ARCHIVE, ZA_OK}));
    }

    // Where one entry's local header and data end and the next begins: a
    // header two entries share, or data reaching a single byte into the next
    // header, is refused; entries back to back are not.
    void localHeaderBoundaries_data() {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QList<int>>("opens");
        const QByteArray text = PlovitTest::textBytes(5000, 6);
        {
            // Local headers of x and z; central headers x, x, z.
            ZipBuilder b;
            const ZipBuilder::Entry x = b.addEntry("x", text, 8);
            const ZipBuilder::Entry z = b.addEntry("z", "zzz", 0);
            const QByteArray xLocal = x.local.bytes() + x.data;
            ZbCentral zCentral = z.central;
            zCentral.localOffset = quint32(xLocal.size());
            const QByteArray locals = xLocal + z.local.bytes() + z.data;
            const QByteArray xCentral = x.central.bytes();
            QTest::newRow("two central headers, one local header")
                << withDirectory(locals, {xCentral, xCentral, zCentral.bytes()})
                << QList<int>{ZA_BAD_ARCHIVE, ZA_BAD_ARCHIVE, ZA_OK};
            QTest::newRow("the shared one last")
                << withDirectory(locals, {zCentral.bytes(), xCentral, xCentral})
                << QList<int>{ZA_OK, ZA_BAD_ARCHIVE, ZA_BAD_ARCHIVE};
        }
        {
            ZipBuilder b;
            b.addEntry("a", "aaaa", 0);
            b.addEntry("b", text, 8);
            b.addEntry("c", "cccc", 0);
            QTest::newRow("entries back to back") << b.build() << QList<int>{ZA_OK, ZA_OK, ZA_OK};
            b.entries[0].local.compressedSize = b.entries[0].central.compressedSize = 5;
            QTest::newRow("data one byte into the next header")
                << b.build() << QList<int>{ZA_BAD_ARCHIVE, ZA_OK, ZA_OK};
        }
        {
            ZipBuilder b;
            b.addEntry("e1", QByteArray(), 0);
            b.addEntry("e2", QByteArray(), 0);
            b.addEntry("d/", QByteArray(), 0);
            QTest::newRow("empty entries back to back")
                << b.build() << QList<int>{ZA_OK, ZA_OK, ZA_OK};
        }
    }

    void localHeaderBoundaries() {
        QFETCH(QByteArray, archive);
        QFETCH(QList<int>, opens);
        QCOMPARE(openEach(archive, opens.size()), opens);
    }

    // Archives the mainstream tools write never share data, down to empty
    // files and folders whose local headers lie back to back.
    void peerArchivesOpenEveryEntry_data() {
        QTest::addColumn<QString>("tool");
        QTest::newRow("Info-ZIP zip") << QStringLiteral("zip");
        QTest::newRow("Python zipfile") << QStringLiteral("python");
        QTest::newRow("bsdtar") << QStringLiteral("bsdtar");
        QTest::newRow("7-Zip") << QStringLiteral("7zz");
    }

    void peerArchivesOpenEveryEntry() {
        QFETCH(QString, tool);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString tree = dir.filePath(QStringLiteral("tree"));
        const QList<QPair<QString, QByteArray>> files = {
            {QStringLiteral("empty1"), QByteArray()},
            {QStringLiteral("empty2"), QByteArray()},
            {QStringLiteral("folder/"), QByteArray()},
            {QStringLiteral("folder/one"), QByteArray("1")},
            {QStringLiteral("folder/empty3"), QByteArray()},
            {QStringLiteral("text.txt"), PlovitTest::textBytes(5000, 2)},
        };
        QVERIFY(Peers::makeTree(tree, files));
        const QString archive = dir.filePath(QStringLiteral("peer.zip"));
        Peers::Result made;
        if (tool == QLatin1String("zip")) {
            made = Peers::zip(
                tree, {QStringLiteral("-r"), QStringLiteral("-q"), archive, QStringLiteral(".")});
        } else if (tool == QLatin1String("python")) {
            made = Peers::python(QStringLiteral("import os, sys, zipfile\n"
                                                "with zipfile.ZipFile(sys.argv[2], 'w', "
                                                "zipfile.ZIP_DEFLATED) as z:\n"
                                                "    for d, dirs, fs in os.walk(sys.argv[1]):\n"
                                                "        for n in sorted(dirs + fs):\n"
                                                "            p = os.path.join(d, n)\n"
                                                "            z.write(p, os.path.relpath(p, "
                                                "sys.argv[1]))\n"),
                                 {tree, archive});
        } else if (tool == QLatin1String("bsdtar")) {
            made = Peers::run(QStringLiteral("bsdtar"),
                              {QStringLiteral("--format"), QStringLiteral("zip"),
                               QStringLiteral("-cf"), archive, QStringLiteral(".")},
                              tree);
        } else {
            made = Peers::run(
                QStringLiteral("7zz"),
                {QStringLiteral("a"), QStringLiteral("-tzip"), archive, QStringLiteral(".")}, tree);
        }
        QVERIFY2(made.ok(), made.err.constData());

        int walked = 0;
        const QList<QPair<QByteArray, QByteArray>> read =
            readAllClean(PlovitTest::readFile(archive), &walked);
        QVERIFY(walked >= 5);
        QCOMPARE(read.size(), walked);
        for (const auto &entry : read) {
            QString name = QString::fromUtf8(entry.first);
            if (name.startsWith(QLatin1String("./")))
                name = name.mid(2);
            for (const auto &file : files) {
                if (file.first == name)
                    QCOMPARE(entry.second, file.second);
            }
        }
    }

    void countsAndSizesBeyondTheDevice_data() {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<int>("walked");
        QTest::addColumn<int>("openStatus");
        QTest::addColumn<bool>("readsClean");

        {
            ZipBuilder b;
            b.addEntry("a", "alpha", 0);
            b.addEntry("b", "beta", 0);
            b.build();
            b.autoEnd = false;
            b.end.entriesOnDisk = b.end.entriesTotal = 0xFFFF;
            QTest::newRow("count 0xFFFF") << b.build() << 2 << int(ZA_OK) << true;
            b.end.entriesOnDisk = b.end.entriesTotal = 60000;
            QTest::newRow("count 60000") << b.build() << 2 << int(ZA_OK) << true;
        }
        {
            ZipBuilder b;
            ZipBuilder::Entry &e = b.addEntry("huge", "tiny", 0);
            e.local.compressedSize = e.central.compressedSize = 0xFFFFFFFF;
            e.local.uncompressedSize = e.central.uncompressedSize = 0xFFFFFFFF;
            QTest::newRow("stored sizes 0xFFFFFFFF") << b.build() << 1 << int(ZA_OK) << false;
        }
        {
            ZipBuilder b;
            ZipBuilder::Entry &e = b.addEntry("bomb", QByteArray(100000, 'z'), 8);
            e.local.uncompressedSize = e.central.uncompressedSize = 0xFFFFFFFF;
            QTest::newRow("deflated size 0xFFFFFFFF") << b.build() << 1 << int(ZA_OK) << false;
        }
        {
            ZipBuilder b;
            ZipBuilder::Entry &e = b.addEntry("short", QByteArray(1000, 'q'), 8);
            e.local.compressedSize = e.central.compressedSize = 0x7FFFFFFF;
            QTest::newRow("compressed size past the end") << b.build() << 1 << int(ZA_OK) << false;
        }
        {
            // Name, extra and comment lengths of 65535 over a few bytes.
            ZipBuilder b;
            ZipBuilder::Entry &e = b.addEntry("n", "data", 0);
            e.central.nameLength = 0xFFFF;
            e.central.extraLength = 0xFFFF;
            e.central.commentLength = 0xFFFF;
            QTest::newRow("lengths 65535") << b.build() << 1 << int(ZA_BAD_ARCHIVE) << false;
        }
        {
            ZipBuilder b;
            b.addEntry("a", "alpha", 0);
            b.build();
            b.autoEnd = false;
            b.end.directorySize = 0xFFFFFFF0;
            QTest::newRow("directory size 0xFFFFFFF0") << b.build() << -1 << 0 << false;
            b.end.commentLength = 0xFFFF;
            b.end.directorySize = quint32(b.entries.first().central.bytes().size());
            QTest::newRow("comment length 65535") << b.build() << 1 << int(ZA_OK) << true;
        }
    }

    void countsAndSizesBeyondTheDevice() {
        QFETCH(QByteArray, archive);
        QFETCH(int, walked);
        QFETCH(int, openStatus);
        QFETCH(bool, readsClean);
        QBuffer device(&archive);
        zr_handle *zip = zr_open(&device, nullptr);
        if (walked < 0) {
            QVERIFY(zip == nullptr);
            return;
        }
        QVERIFY(zip != nullptr);
        zr_global_info global;
        QCOMPARE(zr_get_global_info(zip, &global), int(ZA_OK));
        if (global.comment_size > 0) {
            QByteArray comment(int(global.comment_size), '\0');
            // More comment declared than the device holds cannot be read.
            QCOMPARE(zr_get_global_comment(zip, comment.data(), global.comment_size),
                     int(ZA_ERRNO));
        }
        int seen = 0;
        int status = zr_go_to_first_entry(zip);
        for (; status == ZA_OK; status = zr_go_to_next_entry(zip)) {
            ++seen;
            const ReadBack r = readCurrent(zip);
            QCOMPARE(r.openStatus, openStatus);
            QCOMPARE(cleanRead(r), readsClean);
            // Nothing delivered beyond what the archive holds.
            QVERIFY(r.data.size() <= 100000);
        }
        QCOMPARE(seen, walked);
        QVERIFY(status == ZA_END_OF_LIST || status == ZA_BAD_ARCHIVE || status == ZA_ERRNO);
        QCOMPARE(zr_close(zip), int(ZA_OK));
    }

    // Names are bytes to the engine: each is reported exactly as stored.
    void oddNames_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("zero byte") << QByteArray("ok.txt\0../../x", 14);
        QTest::newRow("dot dot") << QByteArray("../../escape.txt");
        QTest::newRow("absolute") << QByteArray("/etc/plovit-escape");
        QTest::newRow("backslashes") << QByteArray("..\\..\\escape.txt");
        QTest::newRow("65535 bytes") << QByteArray(65535, 'n');
        QTest::newRow("empty") << QByteArray();
    }

    void oddNames() {
        QFETCH(QByteArray, name);
        ZipBuilder b;
        b.addEntry(name, "payload", 0);
        QByteArray archive = b.build();
        QBuffer device(&archive);
        zr_handle *zip = zr_open(&device, nullptr);
        QVERIFY(zip != nullptr);
        zr_entry_info info;
        QByteArray stored(name.size() + 1, '\x7f');
        QCOMPARE(zr_get_entry_info(zip, &info, stored.data(), uint32_t(stored.size()), nullptr, 0,
                                   nullptr, 0),
                 int(ZA_OK));
        QCOMPARE(int(info.name_size), name.size());
        QCOMPARE(stored, name + '\0');
        // Lookups compare zero-terminated names of at most 256 bytes: a name
        // is found by what precedes its first zero, and a longer one never.
        const QByteArray wanted = QByteArray(name.constData()).left(255);
        QCOMPARE(zr_locate_entry(zip, wanted.constData(), 1),
                 name.size() < ZR_MAX_NAME || name.contains('\0') ? int(ZA_OK)
                                                                  : int(ZA_END_OF_LIST));
        const ReadBack r = readCurrent(zip);
        QVERIFY(cleanRead(r));
        QCOMPARE(r.data, QByteArray("payload"));
        zr_close(zip);
    }

    // An entry flagged as encrypted needs a password unless it is read raw;
    // a wrong one is refused at open or makes the bytes noise, never a crash.
    void encryptedFlagWithoutPassword() {
        ZipBuilder b;
        ZipBuilder::Entry &e = b.addEntry("flagged", "plain after all", 0);
        e.local.flags = e.central.flags = 1;
        ZipBuilder d;
        ZipBuilder::Entry &f = d.addEntry("deflated", PlovitTest::textBytes(2000, 5), 8);
        f.local.flags = f.central.flags = 1;
        for (ZipBuilder *builder : {&b, &d}) {
            QByteArray archive = builder->build();
            // Without a descriptor the header's last byte must be the CRC's
            // high byte; whether "wrong" turns it into that is fixed by the bytes.
            const ZipBuilder::Entry &entry = builder->entries.first();
            const int opened = zbCheckByte(entry.data, "wrong") == uchar(entry.central.crc >> 24)
                                   ? int(ZA_OK)
                                   : int(ZA_BAD_PASSWORD);
            QBuffer device(&archive);
            zr_handle *zip = zr_open(&device, nullptr);
            QVERIFY(zip != nullptr);
            const ReadBack plain = readCurrent(zip);
            QCOMPARE(plain.openStatus, int(ZA_PARAM_ERROR));
            const ReadBack withPassword = readCurrent(zip, false, "wrong");
            QCOMPARE(withPassword.openStatus, opened);
            QVERIFY(!cleanRead(withPassword));
            const ReadBack raw = readCurrent(zip, true, "wrong");
            QCOMPARE(raw.openStatus, opened);
            zr_close(zip);
        }
        // A flagged entry shorter than its encryption header.
        ZipBuilder s;
        ZipBuilder::Entry &tiny = s.addEntry("tiny", "abc", 0);
        tiny.local.flags = tiny.central.flags = 1;
        QByteArray archive = s.build();
        QBuffer device(&archive);
        zr_handle *zip = zr_open(&device, nullptr);
        QVERIFY(zip != nullptr);
        QCOMPARE(readCurrent(zip, false, "pw").openStatus, int(ZA_INTERNAL_ERROR));
        zr_close(zip);
    }

    // A global comment holding the end record's signature would hide the
    // archive from every reader (the last signature wins): the writer cuts
    // the comment before it and says so. Found by the write round-trip fuzzer.
    void globalCommentHoldingTheEndSignature_data() {
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("inside") << QByteArray("before PK\x05\x06 after", 17)
                                << QByteArray("before ");
        QTest::newRow("at the start") << QByteArray("PK\x05\x06", 4) << QByteArray();
        // The length field's bytes "PK" (19280) and a comment starting 05 06.
        QTest::newRow("with the length field")
            << (QByteArray("\x05\x06", 2) + QByteArray(19278, 'c')) << QByteArray();
    }

    void globalCommentHoldingTheEndSignature() {
        QFETCH(QByteArray, comment);
        QFETCH(QByteArray, written);
        QByteArray bytes;
        QBuffer device(&bytes);
        zw_handle *writer = zw_open(&device, ZW_APPEND_CREATE, nullptr, nullptr);
        QVERIFY(writer != nullptr);
        QCOMPARE(zw_open_entry(writer, "a.txt", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                               -15, 8, 0, nullptr, 0),
                 int(ZA_OK));
        QCOMPARE(zw_write_entry(writer, "alpha", 5), int(ZA_OK));
        QCOMPARE(zw_close(writer, comment.constData()), int(ZA_PARAM_ERROR));

        zr_handle *zip = zr_open(&device, nullptr);
        QVERIFY(zip != nullptr);
        zr_global_info global;
        QCOMPARE(zr_get_global_info(zip, &global), int(ZA_OK));
        QCOMPARE(global.entry_count, 1u);
        QByteArray text(int(global.comment_size), '\0');
        QCOMPARE(zr_get_global_comment(zip, text.data(), global.comment_size),
                 int(global.comment_size));
        QCOMPARE(text, written);
        QCOMPARE(readCurrent(zip).data, QByteArray("alpha"));
        zr_close(zip);
    }

    // Adding with a shorter comment leaves the old comment's tail behind the
    // new one (the device is never shortened). Here the new comment ends in
    // "PK\5" and the old one had a 6 at the next place: the reader would take
    // the signature so spelled for the end record. The stale bytes are zeroed
    // instead. Found by the write round-trip fuzzer.
    void addingBehindALongerComment() {
        QByteArray bytes;
        QBuffer device(&bytes);
        zw_handle *writer = zw_open(&device, ZW_APPEND_CREATE, nullptr, nullptr);
        QVERIFY(writer != nullptr);
        QCOMPARE(zw_open_entry(writer, "a.txt", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                               -15, 8, 0, nullptr, 0),
                 int(ZA_OK));
        QCOMPARE(zw_write_entry(writer, "alpha", 5), int(ZA_OK));
        QCOMPARE(zw_close(writer, "abcdefgh\x06 and the rest of an old comment"), int(ZA_OK));
        const int oldSize = bytes.size();

        writer = zw_open(&device, ZW_APPEND_ADD, nullptr, nullptr);
        QVERIFY(writer != nullptr);
        QCOMPARE(zw_close(writer, "abcdePK\x05"), int(ZA_OK));
        QCOMPARE(bytes.size(), oldSize);
        const int end = bytes.lastIndexOf("abcdePK\x05") + 8;
        QCOMPARE(bytes.mid(end), QByteArray(oldSize - end, '\0'));

        zr_handle *zip = zr_open(&device, nullptr);
        QVERIFY(zip != nullptr);
        QCOMPARE(readCurrent(zip).data, QByteArray("alpha"));
        char comment[32] = {};
        QCOMPARE(zr_get_global_comment(zip, comment, sizeof comment), 8);
        QCOMPARE(QByteArray(comment), QByteArray("abcdePK\x05"));
        zr_close(zip);
    }
};

QTEST_GUILESS_MAIN(TestEngineHostile)
#include "tst_engine_hostile.moc"
