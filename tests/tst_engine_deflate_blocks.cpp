// Deflate in independent blocks (zdb_): inputs cut into 1 MiB blocks at
// levels 0 to 12, joined and read back by zlib's inflate byte for byte; with
// libdeflate each block inflates alone too. The walk that finds a stream's
// final block is checked against streams built bit by bit whose block
// boundaries are worked out by hand, and against damaged ones; the text
// guess against zlib's documented rule.
// Layer: engine

#include <QSet>
#include <QtTest>

#include <vector>

#include <zlib.h>

#include <plovit/engine/deflate_blocks.h>
#include <plovit/engine/zip_codec.h>

#include "deflatebits.h"
#include "testsupport.h"

namespace {

using PlovitTest::BitWriter;

// A stored block "xyz" (bits 0-63), a fixed block "ab" and a match of 3 back
// 2 (bits 64-101) and a final dynamic block "abaab" (bits 102-216): the three
// kinds, boundaries counted by hand. The dynamic block's code: 'a' 1 bit,
// 'b' and end 2 bits, one distance code of 1 bit; its code lengths are sent
// with a code of 2 bits for 0, 1, 2 and 18. overSubscribed gives that code
// 1 bit each instead, which no code can have.
QByteArray threeKinds(bool overSubscribed = false) {
    BitWriter w;
    w.storedBlock(false, "xyz");
    w.bits(0, 1);
    w.bits(1, 2);
    w.fixedSymbol('a');
    w.fixedSymbol('b');
    w.fixedSymbol(257); // length 3
    w.code(1, 5);       // distance 2
    w.fixedSymbol(256);
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);  // 257 literal and length codes
    w.bits(0, 5);  // 1 distance code
    w.bits(14, 4); // 18 code length code lengths, in their order:
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    const int clBits = overSubscribed ? 1 : 2;
    for (const int symbol : order)
        w.bits(symbol == 0 || symbol == 1 || symbol == 2 || symbol == 18 ? clBits : 0, 3);
    w.code(3, 2); // 18: 11 + 86 zeros, for 0-96
    w.bits(86, 7);
    w.code(1, 2); // 'a': 1
    w.code(2, 2); // 'b': 2
    w.code(3, 2); // 138 zeros, for 99-236
    w.bits(127, 7);
    w.code(3, 2); // 19 zeros, for 237-255
    w.bits(8, 7);
    w.code(2, 2); // end of block: 2
    w.code(1, 2); // distance 0: 1
    w.code(0, 1); // a
    w.code(2, 2); // b
    w.code(0, 1); // a
    w.code(0, 1); // a
    w.code(2, 2); // b
    w.code(3, 2); // end
    return w.bytes();
}

// A fixed block "a" (bits 0-17) and a final stored block "hello" (18-95).
QByteArray fixedThenStored() {
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 2);
    w.fixedSymbol('a');
    w.fixedSymbol(256);
    w.storedBlock(true, "hello");
    return w.bytes();
}

using PlovitTest::inflateAll;

// What a stream that does not end yields up to where its input stops; *ok
// when zlib took all of it without finding an end.
QByteArray inflateOpen(const QByteArray &stream, int room, bool *ok) {
    z_stream z = {};
    *ok = false;
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return QByteArray();
    QByteArray result(room, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(result.data());
    z.avail_out = uInt(result.size());
    const int status = inflate(&z, Z_SYNC_FLUSH);
    *ok = status == Z_OK && z.avail_in == 0;
    result.resize(int(z.total_out));
    inflateEnd(&z);
    return result;
}

QByteArray mixedInput() {
    return PlovitTest::textBytes(3 * ZDB_BLOCK_SIZE / 2, 11) +
           PlovitTest::randomBytes(ZDB_BLOCK_SIZE, 12) + QByteArray(ZDB_BLOCK_SIZE, '\0');
}

struct Piece {
    QByteArray bytes;
    bool text = false;
};

// The input cut as the facade cuts a file: one block when empty or at most
// 1 MiB, else 1 MiB blocks, each primed with the dictionary before it.
bool compressInBlocks(const QByteArray &input, int level, QList<Piece> *pieces) {
    zdb_compressor *compressor = zdb_compressor_new(level);
    if (compressor == nullptr)
        return false;
    const qint64 size = input.size();
    const qint64 count = size == 0 ? 1 : (size + ZDB_BLOCK_SIZE - 1) / ZDB_BLOCK_SIZE;
    const auto *data = reinterpret_cast<const unsigned char *>(input.constData());
    bool ok = true;
    for (qint64 block = 0; block < count && ok; ++block) {
        const qint64 offset = block * ZDB_BLOCK_SIZE;
        const size_t length = size_t(qMin<qint64>(ZDB_BLOCK_SIZE, size - offset));
        const size_t primed = size_t(qMin<qint64>(offset, qint64(zdb_dictionary_size())));
        std::vector<unsigned char> out(zdb_compress_bound(compressor, length));
        size_t written = 0;
        int text = -1;
        ok = zdb_compress_block(compressor, data + offset - primed, primed, data + offset, length,
                                block + 1 == count ? 1 : 0, out.data(), out.size(), &written,
                                &text) == ZDB_OK;
        Piece piece;
        piece.bytes = QByteArray(reinterpret_cast<const char *>(out.data()), int(written));
        piece.text = text == 1;
        pieces->append(piece);
    }
    zdb_compressor_free(compressor);
    return ok;
}

QByteArray joined(const QList<Piece> &pieces) {
    QByteArray all;
    for (const Piece &piece : pieces)
        all += piece.bytes;
    return all;
}

} // namespace

class TestEngineDeflateBlocks : public QObject {
    Q_OBJECT
private slots:
    PLOVIT_GUARD_WARNINGS()

    void levelsReachTheBuildsTop() {
        const int top = PlovitTest::kHaveLibdeflate ? 12 : 9;
        QCOMPARE(zdb_max_level(), top);
        QCOMPARE(zc_max_level(ZC_METHOD_DEFLATED), top);
        QCOMPARE(int(zdb_dictionary_size()), PlovitTest::kHaveLibdeflate ? 0 : 32768);
        zdb_compressor *past = zdb_compressor_new(top + 1);
        QVERIFY(past == nullptr);
        QVERIFY(zdb_compressor_new(-2) == nullptr);
    }

    void joinedBlocksInflate_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("text"); // the first block's guess
        const QByteArray text = PlovitTest::textBytes(200000, 7);
        const struct {
            const char *name;
            QByteArray input;
            bool text;
        } inputs[] = {
            {"empty", QByteArray(), false},
            {"one byte", QByteArray("Z"), true},
            {"text", text, true},
            {"random", PlovitTest::randomBytes(300000, 8), false},
            {"exactly 1 MiB", PlovitTest::textBytes(ZDB_BLOCK_SIZE, 9), true},
            {"1 MiB + 1", PlovitTest::textBytes(ZDB_BLOCK_SIZE + 1, 10), true},
            {"3.5 MiB mixed", mixedInput(), true},
        };
        for (const auto &input : inputs) {
            for (const int level : {0, 1, 6, 9, 12, -1})
                QTest::newRow(qPrintable(QStringLiteral("%1, level %2").arg(input.name).arg(level)))
                    << input.input << level << input.text;
        }
    }

    // Every block but the last ends in an empty stored block, 00 00 FF FF,
    // and zlib reads the joined stream to its very end as the input.
    void joinedBlocksInflate() {
        QFETCH(QByteArray, input);
        QFETCH(int, level);
        QFETCH(bool, text);
        if (level > zdb_max_level()) {
            QVERIFY(zdb_compressor_new(level) == nullptr);
            return;
        }
        QList<Piece> pieces;
        QVERIFY(compressInBlocks(input, level, &pieces));
        QCOMPARE(pieces.size(), input.size() <= ZDB_BLOCK_SIZE
                                    ? 1
                                    : (input.size() + ZDB_BLOCK_SIZE - 1) / ZDB_BLOCK_SIZE);
        for (int i = 0; i + 1 < pieces.size(); ++i)
            QVERIFY2(pieces.at(i).bytes.endsWith(QByteArray::fromHex("0000ffff")),
                     qPrintable(QStringLiteral("block %1").arg(i)));
        // zlib stores level 0's blocks without looking at them: no guess.
        const bool guessed = PlovitTest::kHaveLibdeflate || level != 0;
        QCOMPARE(pieces.first().text, text && guessed);
        QByteArray out;
        QVERIFY(inflateAll(joined(pieces), input.size(), &out));
        QCOMPARE(out.size(), input.size());
        QVERIFY(out == input);
    }

    // libdeflate's blocks need nothing before them: each, given alone to
    // zlib, yields its own 1 MiB.
    void blocksStandAlone() {
        if (!PlovitTest::kHaveLibdeflate)
            QSKIP("the zlib-only build primes each block with the 32 KiB before it");
        const QByteArray input = mixedInput();
        QList<Piece> pieces;
        QVERIFY(compressInBlocks(input, 6, &pieces));
        QCOMPARE(pieces.size(), 4);
        for (int i = 0; i + 1 < pieces.size(); ++i) {
            bool ok = false;
            const QByteArray out = inflateOpen(pieces.at(i).bytes, ZDB_BLOCK_SIZE + 1, &ok);
            QVERIFY2(ok, qPrintable(QStringLiteral("block %1").arg(i)));
            QVERIFY(out == input.mid(i * ZDB_BLOCK_SIZE, ZDB_BLOCK_SIZE));
        }
        QByteArray last;
        QVERIFY(inflateAll(pieces.last().bytes, ZDB_BLOCK_SIZE / 2, &last));
        QVERIFY(last == input.mid(3 * ZDB_BLOCK_SIZE));
    }

    void encoderGivesTheBlocksBytes_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("nextLevel"); // for a second stream on the same encoder
        QTest::newRow("empty") << QByteArray() << 6 << 1;
        QTest::newRow("text, default level") << PlovitTest::textBytes(70000, 13) << -1 << 12;
        QTest::newRow("exactly 1 MiB") << PlovitTest::textBytes(ZDB_BLOCK_SIZE, 14) << 1 << 1;
        QTest::newRow("1 MiB + 1") << PlovitTest::textBytes(ZDB_BLOCK_SIZE + 1, 15) << 9 << 0;
        QTest::newRow("3.5 MiB mixed") << mixedInput() << 12 << 6;
    }

    // The encoder behind PlovitFile, fed 65521 bytes and drained 4099 at a
    // time, gives the blocks' bytes; started again (a reset) at another
    // level, it gives that level's.
    void encoderGivesTheBlocksBytes() {
        if (!PlovitTest::kHaveLibdeflate)
            QSKIP("zlib's encoder streams the entry; libdeflate's cuts it into blocks");
        QFETCH(QByteArray, input);
        QFETCH(int, level);
        QFETCH(int, nextLevel);
        zc_codec *codec = nullptr;
        for (const int each : {level, nextLevel}) {
            zc_encode_params params = {};
            params.level = each;
            params.window_bits = -15;
            params.mem_level = 8;
            QCOMPARE(zc_encoder_start(&codec, ZC_METHOD_DEFLATED, &params), int(ZC_OK));
            const auto *data = reinterpret_cast<const unsigned char *>(input.constData());
            const size_t size = size_t(input.size());
            size_t at = 0;
            QByteArray out;
            unsigned char room[4099];
            int status = ZC_OK;
            for (int calls = 0; calls < 100000; ++calls) {
                const size_t piece = qMin<size_t>(65521, size - at);
                zc_buffers buffers = {data + at, uint32_t(piece), room, uint32_t(sizeof room)};
                status = zc_encode(codec, &buffers, at + piece == size ? 1 : 0);
                at += piece - buffers.avail_in;
                out.append(reinterpret_cast<const char *>(room),
                           int(sizeof room - buffers.avail_out));
                if (status != ZC_OK)
                    break;
            }
            QCOMPARE(status, int(ZC_STREAM_END));
            QCOMPARE(at, size);
            QCOMPARE(qulonglong(zc_total_in(codec)), qulonglong(size));
            QCOMPARE(qulonglong(zc_total_out(codec)), qulonglong(out.size()));
            QList<Piece> pieces;
            QVERIFY(compressInBlocks(input, each, &pieces));
            QVERIFY(out == joined(pieces));
            QCOMPARE(zc_encoder_saw_text(codec), pieces.first().text ? 1 : 0);
        }
        zc_end(codec);
    }

    void walkFindsTheFinalBlock_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<qulonglong>("finalBit");
        QTest::addColumn<qulonglong>("endBit");
        QTest::addColumn<QByteArray>("contents");
        // zlib's stream for no input: a final fixed block of the end code.
        QTest::newRow("empty fixed block")
            << QByteArray::fromHex("0300") << 0ull << 10ull << QByteArray();
        QTest::newRow("stored, fixed, dynamic")
            << threeKinds() << 102ull << 217ull << QByteArray("xyzababaabaab");
        QTest::newRow("fixed, then stored")
            << fixedThenStored() << 18ull << 96ull << QByteArray("ahello");
        // What follows the final block is not the stream's.
        QTest::newRow("bytes after the end")
            << threeKinds() + QByteArray("tail") << 102ull << 217ull << QByteArray();
    }

    void walkFindsTheFinalBlock() {
        QFETCH(QByteArray, stream);
        QFETCH(qulonglong, finalBit);
        QFETCH(qulonglong, endBit);
        QFETCH(QByteArray, contents);
        zdb_stream_end end = {};
        QCOMPARE(zdb_find_stream_end(reinterpret_cast<const unsigned char *>(stream.constData()),
                                     size_t(stream.size()), &end),
                 int(ZDB_OK));
        QCOMPARE(qulonglong(end.final_bit), finalBit);
        QCOMPARE(qulonglong(end.end_bit), endBit);
        if (!contents.isEmpty()) {
            // The hand-built streams are sound: zlib reads them as meant.
            QByteArray out;
            QVERIFY(inflateAll(stream, contents.size(), &out));
            QCOMPARE(out, contents);
        }
    }

    void walkRefusesDamage_data() {
        QTest::addColumn<QByteArray>("stream");
        const QByteArray three = threeKinds();
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("cut in the final block") << three.left(three.size() - 1);
        QTest::newRow("cut in the first block") << three.left(6);
        QTest::newRow("no final block") << three.left(8);
        QTest::newRow("reserved block type") << QByteArray::fromHex("07");
        BitWriter badCheck;
        badCheck.bits(1, 1);
        badCheck.bits(0, 2);
        badCheck.toByte();
        badCheck.bits(3, 16);
        badCheck.bits(0, 16);
        badCheck.text("xyz");
        QTest::newRow("stored length and check disagree") << badCheck.bytes();
        QTest::newRow("over-subscribed code") << threeKinds(true);
        BitWriter farDistance;
        farDistance.bits(1, 1);
        farDistance.bits(1, 2);
        farDistance.fixedSymbol('a');
        farDistance.fixedSymbol(257);
        farDistance.code(30, 5); // distance code 30 is not deflate's
        farDistance.fixedSymbol(256);
        QTest::newRow("distance code 30") << farDistance.bytes();
        BitWriter literal286;
        literal286.bits(1, 1);
        literal286.bits(1, 2);
        literal286.fixedSymbol(286);
        literal286.fixedSymbol(256);
        QTest::newRow("length code 286") << literal286.bytes();
    }

    void walkRefusesDamage() {
        QFETCH(QByteArray, stream);
        zdb_stream_end end = {};
        QCOMPARE(zdb_find_stream_end(reinterpret_cast<const unsigned char *>(stream.constData()),
                                     size_t(stream.size()), &end),
                 int(ZDB_DATA_ERROR));
    }

    // The hand-built stream reopened: final bit 102 cleared, the stored
    // header at bit 217 padded to byte 28, length and check there; then a
    // final empty block ends it again for zlib.
    void openedStreamTakesANextOne() {
        QByteArray stream = threeKinds();
        QCOMPARE(stream.size(), 28);
        const QByteArray before = stream;
        stream.resize(stream.size() + 5);
        size_t length = 28;
        QCOMPARE(zdb_open_stream_end(reinterpret_cast<unsigned char *>(stream.data()), &length,
                                     size_t(stream.size())),
                 int(ZDB_OK));
        QCOMPARE(int(length), 32);
        stream.resize(int(length));
        QCOMPARE(int(quint8(stream.at(12))) & (1 << 6), 0);
        QCOMPARE(int(quint8(stream.at(12))) | (1 << 6), int(quint8(before.at(12))));
        QCOMPARE(stream.mid(28), QByteArray::fromHex("0000ffff"));
        QCOMPARE(stream.left(12), before.left(12));
        QByteArray out;
        QVERIFY(inflateAll(stream + QByteArray::fromHex("0300"), 13, &out));
        QCOMPARE(out, QByteArray("xyzababaabaab"));

        // Too little room changes nothing.
        QByteArray tight = before;
        length = 28;
        QCOMPARE(zdb_open_stream_end(reinterpret_cast<unsigned char *>(tight.data()), &length, 31),
                 int(ZDB_BUF_ERROR));
        QCOMPARE(int(length), 28);
        QCOMPARE(tight, before);
    }

    void textGuess_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("text");
        const QByteArray prose = PlovitTest::textBytes(100000, 3);
        QTest::newRow("nothing") << QByteArray() << false;
        QTest::newRow("prose") << prose << true;
        QTest::newRow("tab alone") << QByteArray("\t") << true;
        QTest::newRow("CR LF") << QByteArray("\r\n") << true;
        QTest::newRow("bytes 128-255") << QByteArray("\x80\xfe\xff\xc3\xa9") << true;
        QTest::newRow("bell, backspace, VT, FF, SUB, ESC alone")
            << QByteArray("\x07\x08\x0b\x0c\x1a\x1b") << false;
        QTest::newRow("prose with ESC") << prose + "\x1b[0m" << true;
        QTest::newRow("prose with NUL far in")
            << prose.left(99990) + '\0' + prose.mid(99990) << false;
        QTest::newRow("prose with 0x06") << prose + '\x06' << false;
        QTest::newRow("prose with 0x0e") << '\x0e' + prose << false;
        QTest::newRow("prose with 0x19 at the tail") << prose + "abcdefg\x19" << false;
        QTest::newRow("prose with 0x1c") << prose.left(77) + '\x1c' << false;
        QTest::newRow("prose with 0x1f") << prose.left(5) + '\x1f' << false;
        QTest::newRow("random") << PlovitTest::randomBytes(4096, 5) << false;
    }

    void textGuess() {
        QFETCH(QByteArray, data);
        QFETCH(bool, text);
        QCOMPARE(zdb_looks_like_text(reinterpret_cast<const unsigned char *>(data.constData()),
                                     size_t(data.size())),
                 text ? 1 : 0);
    }

    // Each byte value in each place of a stretch longer than one step of the
    // wide scan and its tail: binary for 0-6, 14-25 and 28-31 wherever it
    // stands, text otherwise, since the rest of the stretch is letters.
    void textGuessEachByteInEachPlace() {
        const QSet<int> binary = {0,  1,  2,  3,  4,  5,  6,  14, 15, 16, 17, 18,
                                  19, 20, 21, 22, 23, 24, 25, 28, 29, 30, 31};
        for (int length : {1, 7, 8, 31, 32, 33, 64, 77}) {
            for (int place = 0; place < length; ++place) {
                for (int value = 0; value < 256; ++value) {
                    QByteArray data(length, 'a');
                    data[place] = char(value);
                    const bool text =
                        !binary.contains(value) &&
                        (length > 1 || value >= 32 || value == 9 || value == 10 || value == 13);
                    const int got = zdb_looks_like_text(
                        reinterpret_cast<const unsigned char *>(data.constData()),
                        size_t(data.size()));
                    if (got != (text ? 1 : 0))
                        QFAIL(qPrintable(QStringLiteral("byte %1 at %2 of %3: %4")
                                             .arg(value)
                                             .arg(place)
                                             .arg(length)
                                             .arg(got)));
                }
            }
        }
    }

    // Neutral controls alone tell nothing, wherever the scan's steps fall.
    void textGuessNeutralOnly() {
        for (int length : {8, 32, 40, 96}) {
            const QByteArray data(length, '\x1b');
            QCOMPARE(zdb_looks_like_text(reinterpret_cast<const unsigned char *>(data.constData()),
                                         size_t(data.size())),
                     0);
            QByteArray tabbed = data;
            tabbed[length - 1] = '\t';
            QCOMPARE(
                zdb_looks_like_text(reinterpret_cast<const unsigned char *>(tabbed.constData()),
                                    size_t(tabbed.size())),
                1);
        }
    }
};

QTEST_APPLESS_MAIN(TestEngineDeflateBlocks)
#include "tst_engine_deflate_blocks.moc"
