// Deflate's blocks through the facade and PlovitFile: the same file at the
// same level gives the same entry bytes both ways, and the same archive for
// 1 and 8 threads, each read back by zlib's inflate; levels past 9 reach
// libdeflate (10-12) and flag the entry "maximum" as 8 and 9 do, a level off
// the scale takes its nearest end; the text guess sets the internal
// attribute. Multi-block entries at levels 1 and 12 are read by Info-ZIP,
// Python, 7-Zip, Java, bsdtar and Go (optimised builds only).
// Layer: facade

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>

#include "peers.h"
#include "testsupport.h"

namespace {

// Test sizes are set against this: kBlock fills one block exactly, kBlock + 1 leaves a single byte
// for a second, and 5 * kBlock / 2 ends on a half block. It is the test's own constant, so the
// edge cases hold only while it matches the size the library cuts at.
const int kBlock = 1024 * 1024;

// Worked out from the build flag rather than asked of the library, so that topLevelIsTheBuilds can
// hold PlovitMessages::maxLevel to it.
int topLevel() {
    return PlovitTest::kHaveLibdeflate ? 12 : 9;
}

QByteArray mixedBytes() {
    // 3.5 MiB whose kinds change in mid-block: text up to 1.5 MiB, random bytes up to 2.5, zeros
    // to the end. The second block is thus half text and half random, the third half random and
    // half zeros, and the last short one zeros only.
    return PlovitTest::textBytes(3 * kBlock / 2, 21) + PlovitTest::randomBytes(kBlock, 22) +
           QByteArray(kBlock, '\0');
}

// Compressible, yet binary by zlib's rule: a NUL every 64 bytes.
QByteArray binaryBytes(int size) {
    QByteArray bytes = PlovitTest::textBytes(size, 23);
    // Starts at 0, so even the first byte is a NUL; 20000 bytes get 313 of them.
    for (int i = 0; i < bytes.size(); i += 64)
        bytes[i] = '\0';
    return bytes;
}

// The entry's stored bytes, as written, and its method.
QByteArray rawEntry(const QString &archive, const QString &name, int *method = nullptr) {
    // Any failure comes back as an empty array, so callers must rule out empty before they compare
    // two results. The method is written only once the entry has opened, which is why callers
    // start theirs at -1.
    Plovit zip(archive);
    if (!zip.open(Plovit::mdUnzip) || !zip.setCurrentFile(name))
        return QByteArray();
    PlovitFile entry(&zip);
    int entryMethod = -1;
    int level = 0;
    // The final true asks for the raw bytes: without it the reader would inflate them, and two
    // different encodings of the same data would look equal.
    if (!entry.open(QIODevice::ReadOnly, &entryMethod, &level, true))
        return QByteArray();
    if (method)
        *method = entryMethod;
    return entry.readAll();
}

using PlovitTest::inflateAll;

// Writes data as one entry through PlovitFile, in pieces that do not fall
// on the blocks' edges.
bool writeEntry(Plovit *zip, const QString &name, const QByteArray &data, int level) {
    PlovitFile entry(zip);
    if (!entry.open(QIODevice::WriteOnly, PlovitNewInfo(name), nullptr, 0, 8, level))
        return false;
    // Ten pieces end at 1000030, so the eleventh runs across the 1 MiB edge at 1048576. The
    // encoder has to cut blocks by its own count, not by the sizes of the writes.
    const int piece = 100003;
    for (int at = 0; at < data.size(); at += piece) {
        const QByteArray part = data.mid(at, piece);
        if (entry.write(part) != part.size())
            return false;
    }
    // Closing finishes the entry and can itself fail, so the error is read after it, not before.
    entry.close();
    return entry.getZipError() == ZA_OK;
}

bool writeArchive(const QString &archive, const QList<QPair<QString, QByteArray>> &files,
                  int level) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdCreate))
        return false;
    for (const auto &file : files) {
        if (!writeEntry(&zip, file.first, file.second, level))
            return false;
    }
    // As with an entry, the archive counts as written only if closing it left no error.
    zip.close();
    return zip.getZipError() == ZA_OK;
}

QByteArray facadeEntry(const QString &dir, const QString &name, const QByteArray &data, int level,
                       int threads = 4) {
    const QString source = dir + "/" + name;
    // Level and thread count are part of the name, so calls at different levels in one directory
    // do not overwrite each other's archive.
    const QString archive = dir + QStringLiteral("/facade-%1-%2.zip").arg(level).arg(threads);
    if (!PlovitTest::writeFile(source, data))
        return QByteArray();
    ZeCompress::CompressOptions options;
    options.level = level;
    options.threads = threads;
    QString error;
    if (!ZeCompress::compressFile(archive, source, options, &error))
        return QByteArray();
    return rawEntry(archive, name);
}

// A missing entry gives an empty object, whose numbers all read as 0. Where 0 is also an expected
// value, callers need a second check, such as the data or the compression type, to tell the two
// apart.
QJsonObject pythonEntry(const QString &archive, const QString &name) {
    const QJsonArray entries = Peers::pythonList(archive);
    for (const auto &value : entries) {
        if (value.toObject().value("filename").toString() == name)
            return value.toObject();
    }
    return QJsonObject();
}

} // namespace

// Each slot with a _data partner runs once per row. The slots that write files do so in a
// QTemporaryDir of their own, so rows and tests share no state and may run in any order.
class TestFacadeDeflateBlocks : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void topLevelIsTheBuilds() { QCOMPARE(PlovitMessages::maxLevel(8), topLevel()); }

    void fileMatchesFacade_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("level");
        QTest::newRow("20 kB of text, default level") << PlovitTest::textBytes(20000, 1) << -1;
        QTest::newRow("exactly 1 MiB, level 1") << PlovitTest::textBytes(kBlock, 2) << 1;
        QTest::newRow("1 MiB + 1, level 6") << PlovitTest::textBytes(kBlock + 1, 3) << 6;
        QTest::newRow("2.5 MiB of text, level 9") << PlovitTest::textBytes(5 * kBlock / 2, 4) << 9;
        QTest::newRow("3.5 MiB mixed, top level") << mixedBytes() << topLevel();
    }

    // The writer's encoder cuts the blocks where the facade does.
    void fileMatchesFacade() {
        QFETCH(QByteArray, data);
        QFETCH(int, level);
        // The test is strictly greater, so the row of exactly 1 MiB still runs in a zlib-only
        // build: a single block has nothing before it to be primed with.
        if (!PlovitTest::kHaveLibdeflate && data.size() > kBlock)
            QSKIP("the zlib-only build primes the facade's blocks with the 32 KiB before each, "
                  "and PlovitFile streams through zlib");
        QTemporaryDir tmp;
        const QByteArray viaFacade = facadeEntry(tmp.path(), "f.bin", data, level);
        QVERIFY(!viaFacade.isEmpty());
        const QString archive = tmp.filePath("file.zip");
        QVERIFY(writeArchive(archive, {{"f.bin", data}}, level));
        int method = -1;
        const QByteArray viaFile = rawEntry(archive, "f.bin", &method);
        QCOMPARE(method, 8);
        // Sizes go first because QCOMPARE prints both numbers, while the QVERIFY on the bytes only
        // says that they differ.
        QCOMPARE(viaFile.size(), viaFacade.size());
        QVERIFY(viaFile == viaFacade);
        QByteArray out;
        // Equal bytes could still be equally wrong, so the stream is also inflated and held
        // against the input.
        QVERIFY(inflateAll(viaFile, data.size(), &out));
        QVERIFY(out == data);
    }

    void threadCountsGiveOneArchive_data() {
        QTest::addColumn<int>("level");
        QTest::newRow("level 1") << 1;
        QTest::newRow("top level") << topLevel();
    }

    // 1 and 8 threads write one archive, whose entries zlib inflates to the
    // files; at 12 the entries are not level 9's.
    void threadCountsGiveOneArchive() {
        QFETCH(int, level);
        QTemporaryDir tmp;
        // One file of four blocks, one whose second block is a single byte, and one smaller than a
        // block, so threads finish work of very uneven length and the order of writing is put to
        // the test.
        const QList<QPair<QString, QByteArray>> files = {
            {"mixed.bin", mixedBytes()},
            {"past.txt", PlovitTest::textBytes(kBlock + 1, 5)},
            {"small.txt", PlovitTest::textBytes(20000, 6)}};
        const QString source = tmp.filePath("src");
        QVERIFY(Peers::makeTree(source, files));
        const auto compress = [&](int threads, int withLevel) {
            ZeCompress::CompressOptions options;
            options.level = withLevel;
            options.threads = threads;
            // Each run gets its own file, as the archives are compared and read again further
            // down. An empty string stands for failure.
            const QString archive =
                tmp.filePath(QStringLiteral("out-%1-%2.zip").arg(threads).arg(withLevel));
            QString error;
            return ZeCompress::compressDir(archive, source, options, &error) ? archive : QString();
        };
        const QString one = compress(1, level);
        const QString eight = compress(8, level);
        QVERIFY(!one.isEmpty() && !eight.isEmpty());
        // Compares the whole files, headers and directory included, not just the entries. Both
        // runs read the same source tree, so whatever is recorded about the files is the same.
        QVERIFY(PlovitTest::readFile(one) == PlovitTest::readFile(eight));
        for (const auto &file : files) {
            int method = -1;
            const QByteArray raw = rawEntry(one, file.first, &method);
            QCOMPARE(method, 8);
            QByteArray out;
            QVERIFY2(inflateAll(raw, file.second.size(), &out), qPrintable(file.first));
            QVERIFY(out == file.second);
        }
        // If 12 were quietly cut to 9 the two sizes would be equal, so the strict comparison shows
        // the higher level is really used. With zlib alone the top is 9 and this part does not
        // run.
        if (level > 9) {
            const QString nine = compress(8, 9);
            QVERIFY(!nine.isEmpty());
            QVERIFY(rawEntry(nine, "mixed.bin").size() > rawEntry(one, "mixed.bin").size());
        }
    }

    // Levels off the scale take its nearest end, as they always have.
    void facadeLevelsTakeTheNearestEnd() {
        QTemporaryDir tmp;
        const QByteArray data = PlovitTest::textBytes(5 * kBlock / 2, 7);
        const QByteArray top = facadeEntry(tmp.path(), "t.txt", data, topLevel());
        QVERIFY(!top.isEmpty());
        QVERIFY(facadeEntry(tmp.path(), "t.txt", data, 99) == top);
        // -1 asks for the default. -7 lies below the scale and must end up at -1, not at level 1,
        // and 6 must give the same bytes, which pins the default to 6.
        const QByteArray byDefault = facadeEntry(tmp.path(), "t.txt", data, -1);
        QVERIFY(facadeEntry(tmp.path(), "t.txt", data, -7) == byDefault);
        QVERIFY(facadeEntry(tmp.path(), "t.txt", data, 6) == byDefault);
        // Shows that 99 above was taken to 12 and not to 9; in a zlib-only build 9 is the top
        // itself, so the two would match.
        if (PlovitTest::kHaveLibdeflate)
            QVERIFY(facadeEntry(tmp.path(), "t.txt", data, 9) != top);
    }

    void levelFlags_data() {
        QTest::addColumn<int>("level");
        // Kept in place, not shifted down: 2 is bit 1 alone, 4 is bit 2 alone, and 6 is both.
        QTest::addColumn<int>("flagBits"); // bits 1-2
        QTest::newRow("1") << 1 << 6;
        QTest::newRow("2") << 2 << 4;
        QTest::newRow("6") << 6 << 0;
        QTest::newRow("8") << 8 << 2;
        QTest::newRow("9") << 9 << 2;
        QTest::newRow("10") << 10 << 2;
        QTest::newRow("11") << 11 << 2;
        QTest::newRow("12") << 12 << 2;
    }

    // As Python's zipfile reads the flags; past the build's top, open refuses.
    void levelFlags() {
        QFETCH(int, level);
        QFETCH(int, flagBits);
        QTemporaryDir tmp;
        const QString archive = tmp.filePath("flags.zip");
        const QByteArray data = PlovitTest::textBytes(50000, 8);
        // PlovitFile does not bring a level into range as the facade does. In a zlib-only build
        // the rows 10 to 12 check just this refusal and return.
        if (level > topLevel()) {
            Plovit zip(archive);
            QVERIFY(zip.open(Plovit::mdCreate));
            PlovitFile entry(&zip);
            QVERIFY(
                !entry.open(QIODevice::WriteOnly, PlovitNewInfo("x.txt"), nullptr, 0, 8, level));
            return;
        }
        QVERIFY(writeArchive(archive, {{"x.txt", data}}, level));
        const QJsonObject entry = pythonEntry(archive, "x.txt");
        // The mask drops the other general purpose flags, which say nothing about the level. A
        // missing entry would pass here at level 6, where 0 is expected, but fails on the data
        // below.
        QCOMPARE(entry.value("flag_bits").toInt() & 6, flagBits);
        QCOMPARE(QByteArray::fromHex(entry.value("data_hex").toString().toLatin1()), data);
    }

    void textSetsTheInternalAttribute_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("attribute");
        QTest::newRow("text") << PlovitTest::textBytes(20000, 9) << 1;
        QTest::newRow("binary") << binaryBytes(20000) << 0;
        QTest::newRow("text of three blocks") << PlovitTest::textBytes(5 * kBlock / 2, 10) << 1;
        // zlib guesses from the literals of its first block alone.
        if (PlovitTest::kHaveLibdeflate) {
            // The NUL sits at 250000 of 300000 bytes, within one 1 MiB block, so a guess made from
            // only the start of the data would wrongly say text.
            QByteArray late = PlovitTest::textBytes(300000, 11);
            late[250000] = '\0';
            QTest::newRow("text with a NUL far in") << late << 0;
        }
    }

    // The facade and PlovitFile alike, as Python's zipfile reads the attribute.
    void textSetsTheInternalAttribute() {
        QFETCH(QByteArray, data);
        QFETCH(int, attribute);
        QTemporaryDir tmp;
        QVERIFY(PlovitTest::writeFile(tmp.filePath("d.txt"), data));
        const QString viaFacade = tmp.filePath("facade.zip");
        QString error;
        QVERIFY2(ZeCompress::compressFile(viaFacade, tmp.filePath("d.txt"),
                                          ZeCompress::CompressOptions(), &error),
                 qPrintable(error));
        const QString viaFile = tmp.filePath("file.zip");
        // Level -1 here, to go with the default options the facade was given above.
        QVERIFY(writeArchive(viaFile, {{"d.txt", data}}, -1));
        for (const QString &archive : {viaFacade, viaFile}) {
            const QJsonObject entry = pythonEntry(archive, "d.txt");
            // Checked before the attribute, because an entry that was not found would read as 0
            // and pass the binary rows.
            QCOMPARE(entry.value("compress_type").toInt(), 8);
            QCOMPARE(entry.value("internal_attr").toInt(), attribute);
        }
    }

    void peersReadMultiBlockEntries_data() {
        QTest::addColumn<int>("level");
        QTest::newRow("level 1") << 1;
        QTest::newRow("level 12") << 12;
    }

    // Entries of several blocks, from the facade and from PlovitFile.
    void peersReadMultiBlockEntries() {
#ifndef NDEBUG
        QSKIP("runs every peer over several megabytes; run in the optimised builds only");
#endif
        QFETCH(int, level);
        if (level > topLevel())
            QSKIP("this build's deflate stops at level 9");
        QTemporaryDir tmp;
        // Four blocks, three with a half block last, and two full ones with no short tail, so the
        // final block is met in both forms.
        const QList<QPair<QString, QByteArray>> files = {
            {"mixed.bin", mixedBytes()},
            {"text.txt", PlovitTest::textBytes(5 * kBlock / 2, 12)},
            {"exact.txt", PlovitTest::textBytes(2 * kBlock, 13)}};
        const QString source = tmp.filePath("src");
        QVERIFY(Peers::makeTree(source, files));
        ZeCompress::CompressOptions options;
        options.level = level;
        const QString viaFacade = tmp.filePath("facade.zip");
        QString error;
        QVERIFY2(ZeCompress::compressDir(viaFacade, source, options, &error), qPrintable(error));
        const QString viaFile = tmp.filePath("file.zip");
        QVERIFY(writeArchive(viaFile, files, level));

        // Asked once, up front: without Go the other peers still read both archives, and the skip
        // is reported only after their checks have passed.
        const bool go = Peers::goInstalled();
        for (const QString &archive : {viaFacade, viaFile}) {
            QString log;
            QVERIFY2(Peers::allPeersAccept(archive, QByteArray(), &log), qPrintable(log));
            for (const auto &file : files) {
                const QJsonObject entry = pythonEntry(archive, file.first);
                QCOMPARE(entry.value("compress_type").toInt(), 8);
                QVERIFY(QByteArray::fromHex(entry.value("data_hex").toString().toLatin1()) ==
                        file.second);
            }
            if (!go)
                continue;
            const Peers::Result read = Peers::goSha256s(archive, tmp.path());
            QVERIFY2(read.ok(), (read.out + read.err).constData());
            for (const auto &file : files) {
                // The expected line is the name, a space and 64 lower-case hex digits. It is
                // searched for in the output, so the order in which Go lists the entries does not
                // matter.
                const QByteArray line =
                    file.first.toUtf8() + ' ' +
                    QCryptographicHash::hash(file.second, QCryptographicHash::Sha256).toHex();
                QVERIFY2(read.out.contains(line), read.out.constData());
            }
        }
        // Kept for last because QSKIP returns from the function; any earlier and it would cut off
        // the checks of the other peers.
        if (!go)
            QSKIP("Go is not installed here: every peer but archive/zip has read the entries");
    }
};

// The guiless main needs no display. The .moc include after it is required because the Q_OBJECT
// class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFacadeDeflateBlocks)
#include "tst_facade_deflate_blocks.moc"
