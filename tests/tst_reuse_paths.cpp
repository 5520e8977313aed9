// What the engine and the classes keep from one entry to the next (the
// deflate and inflate streams, the directory window, where the device
// stands, the last converted time) must never show: every entry comes out
// as it would from a fresh handle.
// Layer: facade

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip_codec.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// An entry to write, along with every deflate setting that shapes its compressed bytes.
// writeArchive and freshDeflate work from the same object, so a setting kept here reaches both the
// written entry and the one it is compared with.
struct NewEntry {
    QByteArray name;
    QByteArray data;
    int method;
    int level;
    int windowBits;
    int memLevel;
    int strategy;
    QByteArray password;

    // The defaults let a test name only what differs: {"a.txt", data} is deflated at level 6 with
    // raw window bits -15 and no password, while a third value of 0 makes a stored entry.
    NewEntry(const QByteArray &n, const QByteArray &d, int m = 8, int l = 6, int bits = -15,
             int mem = 8, int s = Z_DEFAULT_STRATEGY, const QByteArray &p = QByteArray())
        : name(n), data(d), method(m), level(l), windowBits(bits), memLevel(mem), strategy(s),
          password(p) {}
};

// Raw deflate from a codec started for this one input: libdeflate's where
// the build compresses through it, else zlib's own stream.
QByteArray freshCodecDeflate(const NewEntry &entry) {
    zc_encode_params params = {};
    params.level = entry.level;
    params.window_bits = entry.windowBits;
    params.mem_level = entry.memLevel;
    params.strategy = entry.strategy;
    zc_codec *codec = nullptr;
    if (zc_encoder_start(&codec, ZC_METHOD_DEFLATED, &params) != ZC_OK) {
        // codec starts as null, so zc_end gets either null or whatever the failed start left
        // behind.
        zc_end(codec);
        // An error comes back as readable text where deflate data is expected, so the byte
        // comparison in deflaterResetWritesFreshBytes fails instead of the error passing unseen.
        return QByteArray("zc_encoder_start failed");
    }
    QByteArray out;
    QByteArray room(65536, Qt::Uninitialized);
    zc_buffers buffers = {reinterpret_cast<const unsigned char *>(entry.data.constData()),
                          uint32_t(entry.data.size()), nullptr, 0};
    int status = ZC_OK;
    // Each pass offers the whole 65536-byte room again, and avail_out says how much stayed unused:
    // with 65000 left, 536 bytes are appended. The append comes before the status is tested, so
    // the bytes of the call that returns ZC_STREAM_END are kept too.
    while (status == ZC_OK) {
        buffers.next_out = reinterpret_cast<unsigned char *>(room.data());
        buffers.avail_out = uint32_t(room.size());
        status = zc_encode(codec, &buffers, 1);
        out.append(room.constData(), room.size() - int(buffers.avail_out));
    }
    zc_end(codec);
    return status == ZC_STREAM_END ? out : QByteArray("zc_encode failed");
}

// Raw deflate from a stream set up for this one input.
QByteArray freshDeflate(const NewEntry &entry) {
    // The comparison is byte for byte, and two deflate implementations may pack the same input
    // differently. The expected bytes must therefore come from the compressor that the writer uses
    // in this build.
    if (PlovitTest::kHaveLibdeflate)
        return freshCodecDeflate(entry);
    z_stream stream = {};
    // In zlib negative window bits mean raw deflate, while positive ones would add a zlib header
    // and trailer that a ZIP entry does not hold. So 15 becomes -15, and the entry
    // "h.positive-bits" expects the same raw stream as its negative twin.
    const int bits = entry.windowBits > 0 ? -entry.windowBits : entry.windowBits;
    if (deflateInit2(&stream, entry.level, Z_DEFLATED, bits, entry.memLevel, entry.strategy) !=
        Z_OK)
        return QByteArray("deflateInit2 failed");
    // deflateBound needs the initialised stream, as its answer depends on the window and memory
    // settings. With that much room a single deflate call can take the whole input.
    QByteArray out(int(deflateBound(&stream, uLong(entry.data.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(entry.data.constData()));
    stream.avail_in = uInt(entry.data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // With Z_FINISH, only Z_STREAM_END means that all the output was written. Z_OK here would mean
    // that the room ran out, and is reported as a failure below.
    const int status = deflate(&stream, Z_FINISH);
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray("deflate failed");
}

// Writes all entries through one handle, which is what gives the writer the chance to carry its
// deflate stream from one to the next. Any failure gives an empty array, so callers check for that
// before using the bytes.
QByteArray writeArchive(const QList<NewEntry> &entries) {
    QByteArray bytes;
    QBuffer device(&bytes);
    zw_handle *zip = zw_open(&device, ZW_APPEND_CREATE, nullptr, nullptr);
    if (!zip)
        return QByteArray();
    for (const NewEntry &s : entries) {
        zw_entry_info info = {};
        info.dos_datetime = 0x5A8B6A42;
        // The window bits go in as the entry has them, positive ones included, so the writer
        // itself has to come to raw deflate. An empty password is passed as null to ask for an
        // unencrypted entry.
        if (zw_open_entry(zip, s.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, s.method,
                          s.level, 0, s.windowBits, s.memLevel, s.strategy,
                          s.password.isEmpty() ? nullptr : s.password.constData(), 0) != ZA_OK)
            return QByteArray();
        // Uneven pieces, so that the buffer and the stream see many calls.
        for (int at = 0; at < s.data.size(); at += 7777) {
            // The last piece is shorter: 50000 bytes go in as six pieces of 7777 and one of 3338.
            // An empty entry never gets here and is closed without a single write.
            const QByteArray piece = s.data.mid(at, 7777);
            if (zw_write_entry(zip, piece.constData(), uint32_t(piece.size())) != ZA_OK)
                return QByteArray();
        }
        if (zw_close_entry(zip) != ZA_OK)
            return QByteArray();
    }
    if (zw_close(zip, nullptr) != ZA_OK)
        return QByteArray();
    return bytes;
}

// What a caller can observe of one read, failures included. Two reads count as equal only if they
// also fail with the same status at the same stage, after delivering the same bytes.
struct ReadOutcome {
    QByteArray data;
    int openStatus = ZA_OK;
    int readStatus = ZA_OK;
    int closeStatus = ZA_OK;
    int told = 0; // zr_entry_tell at the end
    int atEnd = 0;
    bool operator==(const ReadOutcome &o) const {
        return data == o.data && openStatus == o.openStatus && readStatus == o.readStatus &&
               closeStatus == o.closeStatus && told == o.told && atEnd == o.atEnd;
    }
};

// Reads the current entry whole, in pieces of a few kilobytes.
ReadOutcome readCurrent(zr_handle *zip, bool raw, const QByteArray &password) {
    ReadOutcome r;
    r.openStatus = zr_open_entry(zip, nullptr, nullptr, raw ? 1 : 0,
                                 password.isEmpty() ? nullptr : password.constData());
    // A refused open leaves the later statuses, the position and the end flag at their defaults,
    // and there is no open entry to close.
    if (r.openStatus != ZA_OK)
        return r;
    char piece[5000];
    for (;;) {
        const int n = zr_read_entry(zip, piece, sizeof piece);
        if (n < 0) {
            // A failed read leaves the loop but not the function: the entry is still closed below,
            // so its close status is recorded and the handle can go on to the next entry.
            r.readStatus = n;
            break;
        }
        if (n == 0)
            break;
        r.data.append(piece, n);
    }
    // Position and end flag belong to the open entry, so they are asked for before it is closed.
    r.told = zr_entry_tell(zip);
    r.atEnd = zr_entry_eof(zip);
    r.closeStatus = zr_close_entry(zip);
    return r;
}

// Counts from the first entry each time, so it does not matter where the handle stood before:
// index 3 is the first entry and three steps on. An index past the last entry gives false.
bool goToEntry(zr_handle *zip, int index) {
    if (zr_go_to_first_entry(zip) != ZA_OK)
        return false;
    for (int i = 0; i < index; ++i) {
        if (zr_go_to_next_entry(zip) != ZA_OK)
            return false;
    }
    return true;
}

// The same entry read by a handle opened for it alone.
ReadOutcome readFresh(const QByteArray &archive, int index, bool raw, const QByteArray &password) {
    // QBuffer wants a pointer to an array it may change, hence the local copy. It is declared
    // before the device so that it outlives it.
    QByteArray bytes = archive;
    QBuffer device(&bytes);
    zr_handle *zip = zr_open(&device, nullptr);
    if (!zip || !goToEntry(zip, index))
        return ReadOutcome();
    const ReadOutcome r = readCurrent(zip, raw, password);
    zr_close(zip);
    return r;
}

// Shows the number of bytes, not the bytes: two outcomes that differ only in content print the
// same text although operator== tells them apart.
QString describe(const ReadOutcome &r) {
    return QStringLiteral("%1 bytes, open %2, read %3, close %4, tell %5, end %6")
        .arg(r.data.size())
        .arg(r.openStatus)
        .arg(r.readStatus)
        .arg(r.closeStatus)
        .arg(r.told)
        .arg(r.atEnd);
}

} // namespace

// Two kinds of check. The first three tests put one handle through changing work and compare with
// fresh streams, fresh handles or the source data; the others hold the listing, the extraction,
// the compression and the converted times against what the individual records give.
class TestReusePaths : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void deflaterResetWritesFreshBytes();
    void inflaterResetReadsAsFresh();
    void entryReadsSurviveOtherUse();
    void listingMatchesEntryRecords();
    void listingFailsWhereRecordsFail();
    void convertedTimesMatch();
    void failedExtractionRemovesRepeatedNames();
    void compressStampsAsTheRecordWould();

private:
    // Shared by the tests that need real files. Each uses file names of its own here, so the tests
    // do not depend on their order.
    QTemporaryDir dir;
};

// The order of the entries is the test: neighbours keep the same settings or change one or more of
// them, so a stream carried over with a stale setting or leftover history would give other bytes
// than a fresh one.
void TestReusePaths::deflaterResetWritesFreshBytes() {
    const QByteArray text = PlovitTest::textBytes(50000, 21);
    QList<NewEntry> entries;
    entries.append({"a.txt", text.left(3000)});
    entries.append({"b.txt", text.mid(3000, 9000)}); // same parameters: a reset stream
    entries.append({"c.stored", text.left(500), 0});
    entries.append({"d.txt", text.left(20000)}); // after a stored entry
    entries.append({"e.fast", text, 8, 1});
    entries.append({"f.best", text, 8, 9, -15, 9});
    entries.append({"g.filtered", text, 8, 9, -15, 9, Z_FILTERED});
    // Same input and settings as the entry before, apart from the sign of the window bits.
    entries.append({"h.positive-bits", text, 8, 9, 15, 9, Z_FILTERED});
    // Level -1 is zlib's request for its default level, so it is a different value from the usual
    // 6 in the parameters but not a different strength in zlib.
    entries.append({"i.default-level", text.left(7000), 8, -1});
    entries.append({"j.empty", QByteArray()});
    // Noise does not shrink, so about 70000 bytes come out: more than the 65536-byte room in
    // freshCodecDeflate, which then needs more than one pass.
    entries.append({"k.noise", PlovitTest::randomBytes(70000, 22)});
    entries.append({"l.secret", text.left(4000), 8, 6, -15, 8, Z_DEFAULT_STRATEGY, "pass"});
    entries.append({"m.small-window", text, 8, 6, -10, 4});
    // The same data and settings as "a.txt", so its compressed bytes must equal those of the first
    // entry in spite of everything written between, the small window just before included.
    entries.append({"n.again", text.left(3000)});
    const QByteArray archive = writeArchive(entries);
    QVERIFY(!archive.isEmpty());

    QByteArray bytes = archive;
    QBuffer device(&bytes);
    zr_handle *zip = zr_open(&device, nullptr);
    QVERIFY(zip);
    for (int i = 0; i < entries.size(); ++i) {
        const NewEntry &s = entries.at(i);
        QVERIFY(goToEntry(zip, i));
        // Raw reading gives the stored bytes, decrypted when a password is given.
        const ReadOutcome r = readCurrent(zip, true, s.password);
        QCOMPARE(r.openStatus, int(ZA_OK));
        // A stored entry has no deflate stream, so its raw bytes are the data itself.
        const QByteArray expected = s.method == 8 ? freshDeflate(s) : s.data;
        QVERIFY2(r.data == expected, s.name.constData());
        // The second read opens the same current entry again on the same handle, now decoding,
        // without moving to it anew.
        const ReadOutcome plain = readCurrent(zip, false, s.password);
        QVERIFY2(plain.data == s.data && plain.closeStatus == ZA_OK, s.name.constData());
    }
    zr_close(zip);

    // An independent reader must accept the archive as well, and it needs a file on disk. The
    // password is for "l.secret", the only encrypted entry.
    const QString path = dir.filePath(QStringLiteral("reset.zip"));
    QVERIFY(PlovitTest::writeFile(path, archive));
    QString log;
    QVERIFY2(Peers::pythonTest(path, "pass", &log), qPrintable(log));
}

// Each step runs on a handle shared by the steps before it and again on a handle opened for it
// alone, and the two outcomes must match. Damaged entries and wrong passwords have no fixed
// expected status here: they only have to fail as they would on a fresh handle.
void TestReusePaths::inflaterResetReadsAsFresh() {
    // Entries of every kind in one handle: a stream that failed, one left
    // half read, raw reads, passwords right and wrong, between good ones.
    const QByteArray text = PlovitTest::textBytes(40000, 31);
    ZipBuilder builder;
    builder.addEntry("one.txt", text.left(5000), 8);
    builder.addEntry("stored.txt", text.left(700), 0);
    ZipBuilder::Entry &broken = builder.addEntry("broken.txt", text.left(9000), 8);
    // XOR with a nonzero value is sure to change the byte, whatever it was.
    broken.data[broken.data.size() / 2] = char(broken.data.at(broken.data.size() / 2) ^ 0x55);
    broken.data[10] = char(0xff);
    builder.addEntry("two.txt", text, 8);
    ZipBuilder::Entry &badCrc = builder.addEntry("bad-crc.txt", text.left(3000), 8);
    // Both headers get the same wrong CRC, so they still agree with each other and only the data
    // contradicts them.
    badCrc.central.crc ^= 1;
    badCrc.local.crc ^= 1;
    builder.addEntry("three.txt", text.left(100), 8);
    builder.addEntry("empty.txt", QByteArray(), 8);
    builder.addEntry("four.txt", text.mid(1000, 20000), 8);
    const QByteArray plainArchive = builder.build();

    const QList<NewEntry> secret = {{"s1.txt", text.left(6000), 8, 6, -15, 8, 0, "right"},
                                    {"s2.txt", text.left(2000), 8, 6, -15, 8, 0, "right"},
                                    {"s3.txt", text.left(9000), 8, 6, -15, 8, 0, "right"}};
    const QByteArray secretArchive = writeArchive(secret);
    QVERIFY(!secretArchive.isEmpty());

    // The archive pointer does double duty: it gives the bytes for the fresh handle, and its
    // address chooses the shared one.
    struct Step {
        const QByteArray *archive;
        int index;
        bool raw;
        QByteArray password;
        int readLimit; // -1: to the end
    };
    // Good entries stand right after the troublesome ones. Step 3 stops 1000 bytes into entry 3,
    // so step 4 opens entry 0 while the other is unfinished; the secret archive goes through
    // right, wrong, right, no and right password.
    const QList<Step> steps = {
        {&plainArchive, 0, false, {}, -1},       {&plainArchive, 2, false, {}, -1},
        {&plainArchive, 3, false, {}, -1},       {&plainArchive, 3, false, {}, 1000},
        {&plainArchive, 0, false, {}, -1},       {&plainArchive, 1, true, {}, -1},
        {&plainArchive, 4, false, {}, -1},       {&plainArchive, 5, false, {}, -1},
        {&plainArchive, 2, true, {}, -1},        {&plainArchive, 6, false, {}, -1},
        {&plainArchive, 7, false, {}, -1},       {&plainArchive, 3, false, {}, -1},
        {&secretArchive, 0, false, "right", -1}, {&secretArchive, 1, false, "wrong", -1},
        {&secretArchive, 2, false, "right", -1}, {&secretArchive, 1, false, {}, -1},
        {&secretArchive, 1, false, "right", -1},
    };
    // One handle per archive, kept across the steps.
    QByteArray plainBytes = plainArchive;
    QByteArray secretBytes = secretArchive;
    QBuffer plainDevice(&plainBytes);
    QBuffer secretDevice(&secretBytes);
    zr_handle *plainZip = zr_open(&plainDevice, nullptr);
    zr_handle *secretZip = zr_open(&secretDevice, nullptr);
    QVERIFY(plainZip && secretZip);
    int number = 0;
    for (const Step &step : steps) {
        zr_handle *zip = step.archive == &plainArchive ? plainZip : secretZip;
        QVERIFY(goToEntry(zip, step.index));
        ReadOutcome shared;
        if (step.readLimit >= 0) {
            // Left open half read: the next open finishes it.
            QCOMPARE(zr_open_entry(zip), int(ZA_OK));
            char piece[1000];
            // The limit must not exceed the 1000 bytes of piece. The entry is deliberately not
            // closed here, and there is no outcome to compare.
            QCOMPARE(zr_read_entry(zip, piece, uint32_t(step.readLimit)), step.readLimit);
            // Counted here too, so that the number in a failure message stays the index into
            // steps.
            ++number;
            continue;
        }
        shared = readCurrent(zip, step.raw, step.password);
        const ReadOutcome fresh = readFresh(*step.archive, step.index, step.raw, step.password);
        QVERIFY2(shared == fresh, qPrintable(QStringLiteral("step %1: shared %2, fresh %3")
                                                 .arg(number)
                                                 .arg(describe(shared), describe(fresh))));
        ++number;
    }
    zr_close(plainZip);
    zr_close(secretZip);
}

void TestReusePaths::entryReadsSurviveOtherUse() {
    // Between the reads of an entry, the directory is walked, the comment
    // and the local extra field are read; a local extra field larger than
    // any short way forward lies between header and data.
    const QByteArray text = PlovitTest::textBytes(60000, 41);
    ZipBuilder builder;
    // With bytes in front of the archive, the first record does not lie at the start of the
    // device.
    builder.prefix = "stub in front";
    builder.addEntry("first.txt", text.left(40000), 0).local.extra = "12345678";
    ZipBuilder::Entry &wide = builder.addEntry("wide-extra.txt", text.mid(100, 30000), 8);
    wide.local.extra = QByteArray(5000, 'x');
    builder.addEntry("third.txt", text.mid(7, 5000), 8);
    builder.end.comment = "the comment";
    for (int i = 0; i < 400; ++i)
        builder.addEntry("filler/" + QByteArray::number(i), QByteArray::number(i), 0);
    QByteArray bytes = builder.build();
    QBuffer device(&bytes);
    zr_handle *zip = zr_open(&device, nullptr);
    QVERIFY(zip);

    // Entries in directory order and in reverse; between any two reads one
    // kind of other use.
    const QList<QByteArray> contents = {text.left(40000), text.mid(100, 30000), text.mid(7, 5000)};
    for (int use = 0; use < 3; ++use) {
        // Goes forward, repeats an entry, comes back and goes forward once more. goToEntry runs
        // for each of them, which also undoes the directory walk of use 0.
        for (int index : {0, 1, 2, 2, 1, 0, 1}) {
            QVERIFY(goToEntry(zip, index));
            QCOMPARE(zr_open_entry(zip), int(ZA_OK));
            QByteArray got;
            // Much smaller than the entries, so the other use comes between many reads: 40000
            // bytes take at least 14.
            char piece[3000];
            for (;;) {
                const int n = zr_read_entry(zip, piece, sizeof piece);
                QVERIFY(n >= 0);
                if (n == 0)
                    break;
                got.append(piece, n);
                if (use == 0) {
                    // This moves the current entry away from the open one; the next read must
                    // still continue the open entry's data. With 403 entries in the directory, 300
                    // steps from the first stay inside it.
                    QCOMPARE(zr_go_to_first_entry(zip), int(ZA_OK));
                    for (int k = 0; k < 300; ++k)
                        QCOMPARE(zr_go_to_next_entry(zip), int(ZA_OK));
                } else if (use == 1) {
                    char comment[32] = {};
                    QCOMPARE(zr_get_global_comment(zip, comment, sizeof comment), 11);
                    QCOMPARE(QByteArray(comment), QByteArray("the comment"));
                } else {
                    char extra[8];
                    // The buffer limits the count: entry 0 has exactly 8 bytes, entry 1 has 5000
                    // of which 8 fit, and entry 2 has none.
                    QCOMPARE(zr_get_local_extra(zip, extra, sizeof extra), index == 2 ? 0 : 8);
                }
            }
            QCOMPARE(zr_close_entry(zip), int(ZA_OK));
            QVERIFY2(got == contents.at(index),
                     qPrintable(QStringLiteral("entry %1, use %2").arg(index).arg(use)));
        }
    }
    zr_close(zip);
}

void TestReusePaths::listingMatchesEntryRecords() {
    // Names, extra fields and comments around the sizes read in one call.
    ZipBuilder builder;
    const QList<int> sizes = {0, 1, 255, 256, 1023, 1024, 1025, 3000};
    for (int i = 0; i < sizes.size(); ++i) {
        const int n = sizes.at(i);
        // The prefix takes three bytes, so from size 255 on the name is one byte shorter than the
        // size: 256 gives 3 + 252 = 255. Sizes 0 and 1 give just the prefix, and the index in it
        // keeps the names distinct.
        QByteArray name = "n" + QByteArray::number(i) + "-" + QByteArray(qMax(0, n - 4), 'a');
        ZipBuilder::Entry &e = builder.addEntry(name, "x");
        // The shifts by 3 and 5 mix the sizes, so that each field goes through all eight but never
        // with the same size as its neighbours: the first entry gets an extra field of 256 bytes
        // and a comment of 1024.
        e.central.extra = QByteArray(sizes.at((i + 3) % sizes.size()), 'e');
        e.central.comment = QByteArray(sizes.at((i + 5) % sizes.size()), 'c');
    }
    // The byte E9 followed by a hyphen is not valid UTF-8, so both ways of listing must decode
    // such a name alike.
    builder.addEntry("caf\xe9-latin1.txt", "y");
    builder.addEntry("dup", "1");
    builder.addEntry("dup", "2");
    const QString path = dir.filePath(QStringLiteral("fields.zip"));
    QVERIFY(PlovitTest::writeFile(path, builder.build()));

    QStringList walked;
    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));
    PlovitFileInfo info;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QVERIFY(zip.getCurrentFileInfo(&info));
        walked.append(info.name);
    }
    zip.close();
    // Without this count, a walk and a listing that both stopped early at the same entry would
    // still agree.
    QCOMPARE(walked.size(), sizes.size() + 3);
    QCOMPARE(ZeCompress::getFileList(path), walked);
}

void TestReusePaths::listingFailsWhereRecordsFail() {
    // The last comment runs past the end of the file: its record cannot be
    // read, so the listing fails, and extractDir extracts nothing.
    ZipBuilder builder;
    builder.addEntry("a.txt", "a");
    builder.addEntry("b.txt", "b");
    // Only the length field changes; no comment bytes are added. Behind this last header there is
    // just the end record, far shorter than the 500 bytes claimed.
    builder.entries[1].central.commentLength = 500;
    const QString path = dir.filePath(QStringLiteral("short-comment.zip"));
    QVERIFY(PlovitTest::writeFile(path, builder.build()));

    Plovit zip(path);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    // Moving to the entry still works; it is reading its full information that fails.
    QVERIFY(zip.goToNextFile());
    PlovitFileInfo info;
    QVERIFY(!zip.getCurrentFileInfo(&info));
    zip.close();
    QCOMPARE(ZeCompress::getFileList(path), QStringList());
    const QString dest = dir.filePath(QStringLiteral("short-comment-out"));
    QCOMPARE(ZeCompress::extractDir(path, dest), QStringList());
    // The first entry is intact, yet it must not be left behind by an extraction that reports
    // nothing.
    QVERIFY(!QFile::exists(dest + QStringLiteral("/a.txt")));
}

void TestReusePaths::convertedTimesMatch() {
    // Neighbours with the same DOS time, then others, then a time of zero.
    const QList<quint32> times = {0x5A8B6A42, 0x5A8B6A42, 0x4F21A1C3, 0x5A8B6A42,
                                  0,          0x5A8B6A43, 0x5A8B6A43};
    ZipBuilder builder;
    // The times are arranged so that a kept conversion would show: a repeat, a change, a return to
    // an earlier value, a zero after a valid time, and a value one unit from the first, which is
    // two seconds in DOS time.
    for (int i = 0; i < times.size(); ++i)
        builder.addEntry("t" + QByteArray::number(i), "x", 0, times.at(i));
    QByteArray bytes = builder.build();
    QBuffer device(&bytes);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip));
    int i = 0;
    PlovitFileInfo info;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++i) {
        QVERIFY(zip.getCurrentFileInfo(&info));
        zr_date d;
        zrec_dos_date_unpack(times.at(i), &d);
        // The unpacked month counts from 0 and QDate's from 1. A DOS time of zero has day 0, which
        // no date has, so the expected value is invalid there.
        const QDateTime expected(QDate(int(d.year), int(d.month + 1), int(d.day)),
                                 QTime(int(d.hour), int(d.minute), int(d.second), 0));
        QCOMPARE(info.dateTime.isValid(), times.at(i) != 0);
        QCOMPARE(info.dateTime, expected);
        // Two QDateTime values are equal when they mean the same moment, so the time spec is
        // compared on its own.
        QCOMPARE(info.dateTime.timeSpec(), expected.timeSpec());
    }
    QCOMPARE(i, times.size());
}

// The damaged entry comes last, when the files before it have been dealt with. The failure must
// leave none of them, including the path that two entries share.
void TestReusePaths::failedExtractionRemovesRepeatedNames() {
    ZipBuilder builder;
    builder.addEntry("d/x.txt", "first", 8);
    builder.addEntry("d/x.txt", "second", 8);
    builder.addEntry("e/y.txt", "y", 8);
    builder.addEntry("d/z.txt", "z", 8);
    ZipBuilder::Entry &bad = builder.addEntry("d/bad.txt", "bad contents", 8);
    bad.central.crc ^= 1;
    bad.local.crc ^= 1;
    const QString path = dir.filePath(QStringLiteral("repeated.zip"));
    QVERIFY(PlovitTest::writeFile(path, builder.build()));
    const QString dest = dir.filePath(QStringLiteral("repeated-out"));
    QCOMPARE(ZeCompress::extractDir(path, dest), QStringList());
    for (const char *left : {"/d/x.txt", "/e/y.txt", "/d/z.txt", "/d/bad.txt"})
        QVERIFY2(!QFile::exists(dest + QLatin1String(left)), left);

    // Without the damaged entry every file arrives, the repeated name once,
    // with the later entry's bytes.
    builder.entries.removeLast();
    QVERIFY(PlovitTest::writeFile(path, builder.build()));
    const QStringList written = ZeCompress::extractDir(path, dest);
    // The list has one item per entry, not per file: four entries give four paths, and the first
    // two are the same.
    QCOMPARE(written.size(), 4);
    QCOMPARE(written.at(0), written.at(1));
    QCOMPARE(PlovitTest::readFile(dest + QStringLiteral("/d/x.txt")), QByteArray("second"));
    QCOMPARE(PlovitTest::readFile(dest + QStringLiteral("/d/z.txt")), QByteArray("z"));
}

void TestReusePaths::compressStampsAsTheRecordWould() {
    // compressDir reads time and mode from the open file; they must be what
    // PlovitNewInfo(name, file) and setFilePermissions(file) give, in a time
    // zone with summer time, on either side of its changes.
    const QByteArray oldZone = qgetenv("TZ");
    // Set before the QDateTime values below are built, since those are in local time.
    qputenv("TZ", "Europe/Berlin");
    const QString source = dir.filePath(QStringLiteral("stamps"));
    // In the summer file's case, half past midnight local time is still the previous day and month
    // in UTC, so a zone mistake shows in the date; its odd second would be lost in a DOS time. The
    // change file has the first moment after the clocks go forward, and the late one an hour that
    // occurs twice.
    const QList<QPair<QString, QDateTime>> files = {
        {QStringLiteral("winter.txt"), QDateTime(QDate(2024, 1, 15), QTime(23, 59, 58))},
        {QStringLiteral("summer.txt"), QDateTime(QDate(2024, 7, 1), QTime(0, 30, 1))},
        {QStringLiteral("change.txt"), QDateTime(QDate(2024, 3, 31), QTime(3, 0, 0))},
        {QStringLiteral("sub/late.txt"), QDateTime(QDate(2024, 10, 27), QTime(2, 30, 0))}};
    QVERIFY(QDir().mkpath(source + QStringLiteral("/sub")));
    for (const auto &file : files) {
        const QString path = source + QLatin1Char('/') + file.first;
        QVERIFY(PlovitTest::writeFile(path, file.first.toUtf8()));
        QFile f(path);
        // The time is set after the contents are written, because writing would stamp the file
        // anew.
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(file.second, QFileDevice::FileModificationTime));
    }
    // Takes away the owner's write permission, so it has to wait until the loop above has opened
    // the file for writing.
    QVERIFY(QFile::setPermissions(source + QStringLiteral("/summer.txt"),
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther));
    const QString archive = dir.filePath(QStringLiteral("stamps.zip"));
    QVERIFY(ZeCompress::compressDir(archive, source, true));

    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip));
    int seen = 0;
    PlovitFileInfo info;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++seen) {
        QVERIFY(zip.getCurrentFileInfo(&info));
        const QString path = source + QLatin1Char('/') + info.name;
        PlovitNewInfo expected(info.name, path);
        expected.setFilePermissions(path);
        QCOMPARE(info.externalAttr, expected.externalAttr);
        // The extended timestamp holds the local wall clock to the second
        // (the DOS time beside it only its even seconds).
        const QDateTime local = expected.dateTime;
        const QTime t = local.time();
        QCOMPARE(info.dateTime.date(), local.date());
        QCOMPARE(info.dateTime.time(), QTime(t.hour(), t.minute(), t.second()));
    }
    // Exactly one entry per file: the one in sub must be there, and the directory itself must not
    // add another.
    QCOMPARE(seen, files.size());
    zip.close();
    // A null value means that TZ was not set at all, so it is removed again instead of being left
    // as an empty string.
    if (oldZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldZone);
}

QTEST_GUILESS_MAIN(TestReusePaths)
#include "tst_reuse_paths.moc"
