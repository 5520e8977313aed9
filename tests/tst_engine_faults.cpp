// Every engine read and write path over storage that fails: the failure is
// placed at each operation of a kind in turn, until the path runs through
// without meeting it. At every point the path must end without a crash or a
// leak, report the failure, and never deliver or record wrong data.
// Layer: engine

#include <QBuffer>
#include <QMap>
#include <QtTest>

#include <functional>
#include <memory>
#include <zlib.h>

#include "faultinjection.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>

namespace {

// A raw deflate stream inflated by zlib, or a marker that cannot be data.
QByteArray zlibInflate(const QByteArray &deflated) {
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return QByteArray("inflateInit2 failed");
    QByteArray out;
    char room[16384];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.constData()));
    stream.avail_in = uInt(deflated.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(room);
        stream.avail_out = sizeof room;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(room, int(sizeof room - stream.avail_out));
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray("inflate failed");
}

struct EntrySpec {
    QByteArray name;
    QByteArray data;
    int method = 8;
    QByteArray password;
    bool raw = false; // data handed over already deflated
    QByteArray localExtra;
    QByteArray globalExtra;
    QByteArray comment;

    EntrySpec(const QByteArray &n, const QByteArray &d, int m, const QByteArray &p = QByteArray())
        : name(n), data(d), method(m), password(p) {}
};

QList<EntrySpec> sampleEntries() {
    QList<EntrySpec> list;
    EntrySpec stored{"stored.txt", "a stored entry\n", 0};
    stored.localExtra = QByteArray("\x0a\x00\x04\x00"
                                   "abcd",
                                   8);
    stored.globalExtra = QByteArray("\x0b\x00\x02\x00"
                                    "xy",
                                    6);
    stored.comment = "entry comment";
    list << stored;
    // Larger than two output buffers, so reads and writes cross their borders.
    list << EntrySpec{"big/text.txt", PlovitTest::textBytes(40000, 7), 8};
    list << EntrySpec{"empty.dat", QByteArray(), 0};
    list << EntrySpec{"noise.bin", PlovitTest::randomBytes(20000, 3), 0};
    list << EntrySpec{"secret.txt", PlovitTest::textBytes(3000, 8), 8, "pass word"};
    EntrySpec raw{"raw.txt", PlovitTest::textBytes(5000, 9), 8};
    raw.raw = true;
    list << raw;
    return list;
}

const char kGlobalComment[] = "the archive's own comment";

// Writes the entries with a writer handle; returns the first failing status.
// A careful caller stops at the first failure; a careless one goes on calling.
int writeEntries(zw_handle *zip, const QList<EntrySpec> &entries, bool careless) {
    int first = ZA_OK;
    auto note = [&first](int status) {
        if (first == ZA_OK && status != ZA_OK)
            first = status;
        return status == ZA_OK;
    };
    for (const EntrySpec &e : entries) {
        if (first != ZA_OK && !careless)
            break;
        zw_entry_info info = {};
        info.dos_datetime = 0x5A8B6A42;
        const QByteArray payload = e.raw ? zbDeflate(e.data) : e.data;
        const int opened = zw_open_entry(
            zip, e.name.constData(), &info, e.localExtra.constData(), uint32_t(e.localExtra.size()),
            e.globalExtra.constData(), uint32_t(e.globalExtra.size()),
            e.comment.isEmpty() ? nullptr : e.comment.constData(), e.method, 6, e.raw ? 1 : 0, -15,
            8, 0, e.password.isEmpty() ? nullptr : e.password.constData(), 0);
        if (!note(opened) && !careless)
            break;
        // Several writes per entry, as a stream of any caller would make them.
        for (int at = 0; at < payload.size(); at += 6000) {
            const int chunk = qMin(6000, payload.size() - at);
            if (!note(zw_write_entry(zip, payload.constData() + at, uint32_t(chunk))) && !careless)
                break;
        }
        note(zw_close_entry_raw(zip, uint32_t(e.data.size()), zbCrc32(e.data)));
    }
    return first;
}

// Reads the whole archive back; the first failing status, or ZA_OK when
// everything read, in which case *same tells whether it matched.
int readEverything(QIODevice *device, const zlib_filefunc_def_s *funcs,
                   const QList<EntrySpec> &entries, const QByteArray &comment, bool raw,
                   bool *same) {
    *same = true;
    zr_handle *zip = zr_open(device, funcs);
    if (zip == nullptr)
        return ZA_OPEN_ERROR;
    int first = ZA_OK;
    auto note = [&first](int status) {
        if (first == ZA_OK && status < 0)
            first = status;
        return status >= 0;
    };
    auto differs = [same](bool different) {
        if (different)
            *same = false;
    };

    zr_global_info global;
    note(zr_get_global_info(zip, &global));
    differs(global.entry_count != uint32_t(entries.size()));
    QByteArray text(int(global.comment_size) + 1, '\0');
    if (note(zr_get_global_comment(zip, text.data(), uint32_t(text.size()))))
        differs(QByteArray(text.constData()) != comment);

    int status = zr_go_to_first_entry(zip);
    for (int i = 0; i < entries.size() && first == ZA_OK; ++i) {
        if (!note(status))
            break;
        const EntrySpec &e = entries.at(i);
        char name[300] = {};
        char entryComment[300] = {};
        QByteArray extra(e.globalExtra.size(), '\0');
        zr_entry_info info;
        if (!note(zr_get_entry_info(zip, &info, name, sizeof name, extra.data(),
                                    uint32_t(extra.size()), entryComment, sizeof entryComment)))
            break;
        differs(e.name != name || e.comment != entryComment || e.globalExtra != extra);
        int method = 0;
        int level = 0;
        const char *password = e.password.isEmpty() ? nullptr : e.password.constData();
        if (!note(zr_open_entry(zip, &method, &level, raw ? 1 : 0, password))) {
            zr_close_entry(zip);
            break;
        }
        QByteArray local(e.localExtra.size(), '\0');
        if (note(zr_get_local_extra(zip, local.data(), uint32_t(local.size()))))
            differs(local != e.localExtra);
        QByteArray got;
        char buffer[5000];
        for (;;) {
            const int n = zr_read_entry(zip, buffer, sizeof buffer);
            if (!note(n) || n == 0)
                break;
            got.append(buffer, n);
        }
        note(zr_close_entry(zip));
        if (first == ZA_OK) {
            // A raw read gives the deflated stream, whichever deflate wrote
            // it: zlib's inflate turns it back into the data.
            const QByteArray plain = raw && e.method == 8 ? zlibInflate(got) : got;
            differs(plain != e.data);
        }
        status = zr_go_to_next_entry(zip);
    }
    if (first == ZA_OK)
        differs(status != ZA_END_OF_LIST);
    zr_close(zip);
    return first;
}

QByteArray makeArchive(const QList<EntrySpec> &entries, const QByteArray &comment) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    zw_handle *zip = zw_open(&buffer, ZW_APPEND_CREATE, nullptr, nullptr);
    if (zip == nullptr)
        return QByteArray();
    if (writeEntries(zip, entries, false) != ZA_OK) {
        zw_close(zip, nullptr);
        return QByteArray();
    }
    if (zw_close(zip, comment.constData()) != ZA_OK)
        return QByteArray();
    return bytes;
}

enum class Injector { Funcs, Device };

int directoryOffset(const QByteArray &archive) {
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const uchar *field = reinterpret_cast<const uchar *>(archive.constData()) + end + 16;
    return int(field[0] | field[1] << 8 | field[2] << 16 | quint32(field[3]) << 24);
}

// One path over faulty storage: runs once and returns the outcome.
struct Outcome {
    int status = ZA_OK;
    bool correct = true; // everything the path delivered or left behind is right
    bool injected = false;
    int counted = 0;
    bool commentDropped = false; // adding could not read the old comment
};

// Storage over a byte array through one of the injectors.
struct Storage {
    QByteArray bytes;
    QBuffer buffer{&bytes};
    FaultyFuncs funcs;
    FaultyDevice device{&buffer};
    Injector injector;

    explicit Storage(Injector which) : injector(which) {}
    QIODevice *target() {
        return injector == Injector::Funcs ? static_cast<QIODevice *>(&buffer) : &device;
    }
    const zlib_filefunc_def_s *table() {
        return injector == Injector::Funcs ? &funcs.table : nullptr;
    }
    FaultCounter &counter() { return injector == Injector::Funcs ? funcs.counter : device.counter; }
};

// Places the failure at every operation of the kind in turn; returns how
// many points there were.
int driveFaults(const QString &path, FaultKind kind, bool persist, bool shortReads,
                const std::function<Outcome(const FaultPlan &)> &run, bool mustReport) {
    const bool writing = path.startsWith(QLatin1String("write"));
    FaultPlan plan;
    plan.kind = kind;
    plan.persist = persist;
    plan.shortReads = shortReads;
    const Outcome clean = run(plan);
    if (clean.status != ZA_OK || !clean.correct) {
        QTest::qFail(
            qPrintable(QStringLiteral("%1 fails without faults: %2").arg(path).arg(clean.status)),
            __FILE__, __LINE__);
        return 0;
    }
    int points = 0;
    for (int n = 1;; ++n) {
        plan.failAt = n;
        const Outcome outcome = run(plan);
        if (!outcome.injected)
            break;
        ++points;
        const QString where = QStringLiteral("%1, %2 %3 of %4")
                                  .arg(path, QLatin1String(faultKindName(kind)))
                                  .arg(n)
                                  .arg(clean.counted);
        if (!outcome.correct) {
            QTest::qFail(qPrintable(where + QStringLiteral(": wrong data")), __FILE__, __LINE__);
            return points;
        }
        // A reader that meets a passing fault may read again and succeed; a
        // device that died, and a writer that lost bytes, must be reported.
        if (mustReport && (persist || shortReads || writing) && outcome.status == ZA_OK &&
            !outcome.commentDropped) {
            QTest::qFail(qPrintable(where + QStringLiteral(": failure not reported")), __FILE__,
                         __LINE__);
            return points;
        }
    }
    faultPointsPerPath()[path + QLatin1Char('/') + QLatin1String(faultKindName(kind)) +
                         (persist ? QStringLiteral("/persist") : QString()) +
                         (shortReads ? QStringLiteral("/short") : QString())] += points;
    return points;
}

QString injectorName(Injector injector) {
    return injector == Injector::Funcs ? QStringLiteral("funcs") : QStringLiteral("device");
}

} // namespace

Q_DECLARE_METATYPE(Injector)
Q_DECLARE_METATYPE(FaultKind)

class TestEngineFaults : public QObject {
    Q_OBJECT

    QByteArray archive;
    QList<EntrySpec> entries;

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() {
        entries = sampleEntries();
        archive = makeArchive(entries, kGlobalComment);
        QVERIFY(!archive.isEmpty());
    }

    void cleanupTestCase() { reportFaultPoints(); }

    void readPaths_data() {
        QTest::addColumn<Injector>("injector");
        QTest::addColumn<FaultKind>("kind");
        QTest::addColumn<bool>("persist");
        QTest::addColumn<bool>("raw");
        const QList<FaultKind> kinds = {FaultKind::Open, FaultKind::Read, FaultKind::Seek,
                                        FaultKind::Tell, FaultKind::Close};
        for (Injector injector : {Injector::Funcs, Injector::Device}) {
            for (FaultKind kind : kinds) {
                // A device reports neither its position nor its closing as failures.
                if (injector == Injector::Device &&
                    (kind == FaultKind::Tell || kind == FaultKind::Close))
                    continue;
                for (bool persist : {false, true}) {
                    for (bool raw : {false, true}) {
                        const QString row =
                            QStringLiteral("%1 %2%3%4")
                                .arg(injectorName(injector), QLatin1String(faultKindName(kind)),
                                     persist ? QStringLiteral(" from N on") : QString(),
                                     raw ? QStringLiteral(" raw") : QString());
                        QTest::newRow(qPrintable(row)) << injector << kind << persist << raw;
                    }
                }
            }
        }
    }

    // Open, directory, comments, extra fields and every entry plain or raw.
    void readPaths() {
        QFETCH(Injector, injector);
        QFETCH(FaultKind, kind);
        QFETCH(bool, persist);
        QFETCH(bool, raw);
        auto run = [&](const FaultPlan &plan) {
            Storage storage(injector);
            storage.bytes = archive;
            storage.counter().reset(plan);
            Outcome outcome;
            outcome.status = readEverything(storage.target(), storage.table(), entries,
                                            kGlobalComment, raw, &outcome.correct);
            outcome.injected = storage.counter().hit();
            outcome.counted = storage.counter().count(kind);
            // The reader never writes, and leaves its device closed.
            if (storage.bytes != archive || storage.buffer.isOpen())
                outcome.correct = false;
            return outcome;
        };
        // Closing is the one failure that costs a reader nothing: all was read.
        const bool mustReport = kind != FaultKind::Close;
        QVERIFY(
            driveFaults(QStringLiteral("read/%1%2")
                            .arg(injectorName(injector), raw ? QStringLiteral("/raw") : QString()),
                        kind, persist, false, run, mustReport) > 0);
    }

    void shortReads_data() {
        QTest::addColumn<Injector>("injector");
        QTest::newRow("funcs") << Injector::Funcs;
        QTest::newRow("device") << Injector::Device;
    }

    // From the Nth read on, reads deliver half of what was asked.
    void shortReads() {
        QFETCH(Injector, injector);
        auto run = [&](const FaultPlan &plan) {
            Storage storage(injector);
            storage.bytes = archive;
            storage.counter().reset(plan);
            Outcome outcome;
            outcome.status = readEverything(storage.target(), storage.table(), entries,
                                            kGlobalComment, false, &outcome.correct);
            outcome.injected = storage.counter().hit();
            outcome.counted = storage.counter().count(FaultKind::Read);
            return outcome;
        };
        // A QIODevice may ask its readData again for the rest, so a short
        // read below it need not reach the engine at all.
        const bool mustReport = injector == Injector::Funcs;
        QVERIFY(driveFaults(QStringLiteral("read/%1").arg(injectorName(injector)), FaultKind::Read,
                            false, true, run, mustReport) > 0);
    }

    void writePaths_data() {
        QTest::addColumn<Injector>("injector");
        QTest::addColumn<int>("mode");
        QTest::addColumn<FaultKind>("kind");
        QTest::addColumn<bool>("persist");
        QTest::addColumn<bool>("careless");
        const QList<FaultKind> kinds = {FaultKind::Open, FaultKind::Read, FaultKind::Write,
                                        FaultKind::Seek, FaultKind::Tell, FaultKind::Close};
        const QList<QPair<int, const char *>> modes = {{ZW_APPEND_CREATE, "create"},
                                                       {ZW_APPEND_CREATE_AFTER, "after"},
                                                       {ZW_APPEND_ADD, "add"}};
        for (Injector injector : {Injector::Funcs, Injector::Device}) {
            for (const auto &mode : modes) {
                for (FaultKind kind : kinds) {
                    if (injector == Injector::Device &&
                        (kind == FaultKind::Tell || kind == FaultKind::Close))
                        continue;
                    // Only adding reads anything; a device open before the
                    // writer starts is not opened again.
                    if (kind == FaultKind::Read && mode.first != ZW_APPEND_ADD)
                        continue;
                    if (kind == FaultKind::Open && injector == Injector::Device &&
                        mode.first == ZW_APPEND_CREATE_AFTER)
                        continue;
                    for (bool persist : {false, true}) {
                        for (bool careless : {false, true}) {
                            const QString row =
                                QStringLiteral("%1 %2 %3%4%5")
                                    .arg(injectorName(injector), QLatin1String(mode.second),
                                         QLatin1String(faultKindName(kind)),
                                         persist ? QStringLiteral(" from N on") : QString(),
                                         careless ? QStringLiteral(" careless") : QString());
                            QTest::newRow(qPrintable(row))
                                << injector << mode.first << kind << persist << careless;
                        }
                    }
                }
            }
        }
    }

    // Each append mode, each entry kind (stored, deflated, empty, encrypted,
    // raw, with extra fields and comments), the directory and end record.
    void writePaths() {
        QFETCH(Injector, injector);
        QFETCH(int, mode);
        QFETCH(FaultKind, kind);
        QFETCH(bool, persist);
        QFETCH(bool, careless);

        const QByteArray prefix = PlovitTest::randomBytes(100, 11);
        const QList<EntrySpec> added = {entries.at(0), entries.at(1), entries.at(4)};
        QList<EntrySpec> expected = mode == ZW_APPEND_ADD ? entries + added : entries;
        const QList<EntrySpec> written = mode == ZW_APPEND_ADD ? added : entries;
        // What lies in front of where the writer starts must survive anything.
        const QByteArray before = mode == ZW_APPEND_CREATE_AFTER ? prefix
                                  : mode == ZW_APPEND_ADD ? archive.left(directoryOffset(archive))
                                                          : QByteArray();

        auto run = [&](const FaultPlan &plan) {
            Storage storage(injector);
            if (mode == ZW_APPEND_CREATE_AFTER)
                storage.bytes = prefix;
            if (mode == ZW_APPEND_ADD)
                storage.bytes = archive;
            if (mode == ZW_APPEND_CREATE_AFTER) {
                // The new archive starts where the open device stands.
                storage.target()->open(QIODevice::ReadWrite);
                storage.target()->seek(prefix.size());
            }
            storage.counter().reset(plan);
            Outcome outcome;
            zw_handle *zip = zw_open(storage.target(), mode, nullptr, storage.table());
            if (zip == nullptr) {
                outcome.status = ZA_OPEN_ERROR;
            } else {
                outcome.status = writeEntries(zip, written, careless);
                const int closed = zw_close(zip, mode == ZW_APPEND_ADD ? nullptr : kGlobalComment);
                if (outcome.status == ZA_OK)
                    outcome.status = closed;
            }
            outcome.injected = storage.counter().hit();
            outcome.counted = storage.counter().count(kind);
            storage.target()->close();
            // Nothing in front of the new entries is ever touched.
            if (!storage.bytes.startsWith(before))
                outcome.correct = false;
            // Whatever reports success must read back whole. Adding keeps the
            // old comment only when it could be read: a comment the device
            // refuses is dropped by design, and the entries are all there.
            if (outcome.status == ZA_OK) {
                bool same = false;
                QBuffer check(&storage.bytes);
                if (readEverything(&check, nullptr, expected, kGlobalComment, false, &same) !=
                        ZA_OK ||
                    !same) {
                    QBuffer again(&storage.bytes);
                    if (mode != ZW_APPEND_ADD ||
                        readEverything(&again, nullptr, expected, QByteArray(), false, &same) !=
                            ZA_OK ||
                        !same)
                        outcome.correct = false;
                    else
                        outcome.commentDropped = true;
                }
            }
            return outcome;
        };
        QVERIFY(driveFaults(QStringLiteral("write/%1/%2")
                                .arg(injectorName(injector))
                                .arg(mode == ZW_APPEND_CREATE         ? "create"
                                     : mode == ZW_APPEND_CREATE_AFTER ? "after"
                                                                      : "add"),
                            kind, persist, false, run, true) > 0);
    }

    // The old directory is overwritten by new entries and written back at
    // close; when that fails, the caller must hear of it.
    void addModeCloseFailureIsReported_data() {
        QTest::addColumn<FaultKind>("kind");
        QTest::newRow("write") << FaultKind::Write;
        QTest::newRow("close") << FaultKind::Close;
    }

    void addModeCloseFailureIsReported() {
        QFETCH(FaultKind, kind);
        Storage storage(Injector::Funcs);
        storage.bytes = archive;
        zw_handle *zip = zw_open(&storage.buffer, ZW_APPEND_ADD, nullptr, &storage.funcs.table);
        QVERIFY(zip != nullptr);
        QCOMPARE(writeEntries(zip, {entries.at(0)}, false), int(ZA_OK));
        FaultPlan plan;
        plan.kind = kind;
        plan.failAt = 1;
        storage.funcs.counter.reset(plan);
        QCOMPARE(zw_close(zip, nullptr), int(ZA_ERRNO));
        QVERIFY(storage.funcs.counter.hit());
        QVERIFY(!storage.buffer.isOpen());
    }
};

QTEST_GUILESS_MAIN(TestEngineFaults)
#include "tst_engine_faults.moc"
