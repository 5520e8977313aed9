// The classes and the facade over storage that fails: the failure is placed
// at every operation of a kind in turn, until the path completes without
// meeting it. Every point must end cleanly and report the failure; what
// reports success must be whole; a failed compression leaves no archive and
// its sources untouched; a failed extraction leaves none of its files.
// Layer: archive

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <initializer_list>

#include "faultinjection.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_stream.h>

namespace {

// One entry as it is written and as it is expected back. data is the plain content even when raw
// is set, since writeArchive deflates it itself; an empty password means the entry is not
// encrypted.
struct EntrySpec {
    QString name;
    QByteArray data;
    int method;
    QByteArray password;
    bool raw;
};

// The order matters: readArchive compares entries by position, and classWriting picks numbers 0
// and 3, the stored one and the encrypted one, as those it adds to an existing archive.
QList<EntrySpec> sampleEntries() {
    return {
        {QStringLiteral("stored.txt"), "stored bytes\n", 0, QByteArray(), false},
        {QStringLiteral("dir/big.txt"), PlovitTest::textBytes(40000, 1), 8, QByteArray(), false},
        {QStringLiteral("empty.dat"), QByteArray(), 8, QByteArray(), false},
        {QStringLiteral("secret.txt"), PlovitTest::textBytes(2000, 2), 8, "pw", false},
        {QStringLiteral("raw.txt"), PlovitTest::textBytes(3000, 3), 8, QByteArray(), true},
    };
}

const char kComment[] = "archive comment";

// Where the failure comes from. With Funcs the library is given a failing function table over a
// healthy buffer; with Device the table is null and the library works on a failing device wrapped
// around that buffer.
enum class Injector { Funcs, Device };

QString kindName(FaultKind kind) {
    return QLatin1String(faultKindName(kind));
}

// Writes the entries through Plovit and PlovitFile as a careful caller does:
// the first failure ends the writing, and the archive is closed all the same.
bool writeArchive(Plovit &zip, Plovit::Mode mode, zlib_filefunc_def_s *table,
                  const QList<EntrySpec> &entries) {
    // Nothing was opened, so there is nothing to close, and no entry is tried.
    if (!zip.open(mode, table))
        return false;
    bool ok = true;
    for (const EntrySpec &e : entries) {
        PlovitNewInfo info(e.name);
        // A fixed time, so that what is written does not depend on when the test runs.
        info.dateTime = QDateTime(QDate(2011, 9, 6), QTime(23, 41, 6));
        // The size, like the CRC passed to open below, is that of the plain data. For a raw entry
        // the writer sees only deflated bytes and could not work out either from them.
        info.uncompressedSize = quint32(e.data.size());
        const QByteArray payload = e.raw ? zbDeflate(e.data) : e.data;
        PlovitFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, info,
                        e.password.isEmpty() ? nullptr : e.password.constData(), zbCrc32(e.data),
                        e.method, -1, e.raw, -15, 8, 0)) {
            ok = false;
            break;
        }
        // A short write counts as a failure, not only -1. For empty.dat both sides are 0, so an
        // entry without data passes.
        if (entry.write(payload) != payload.size()) {
            ok = false;
            break;
        }
        entry.close();
        // Asked after close, because finishing an entry can itself fail, and close returns nothing
        // that would say so.
        if (entry.getZipError() != ZA_OK) {
            ok = false;
            break;
        }
    }
    // Reached after a failed entry too: the break skips only the remaining entries. The result
    // then needs both the entries and the closing to have gone well, so a clean close does not
    // hide an earlier failure.
    zip.setComment(QString::fromLatin1(kComment));
    zip.close();
    return ok && zip.getZipError() == ZA_OK;
}

// Where the end record says the directory starts. Searching for the directory's
// signature instead could stop in the encrypted entry's random bytes.
int directoryOffset(const QByteArray &archive) {
    // Searched from the back, since the end record is followed only by the comment. The archive
    // must have such a record, because the result is used without a check.
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const uchar *field = reinterpret_cast<const uchar *>(archive.constData()) + end + 16;
    // The field is four bytes, lowest first: 34 12 00 00 in hex gives 0x1234. The top byte is
    // widened to quint32 before its shift, as a value of 128 or more would not fit a signed int.
    return int(field[0] | field[1] << 8 | field[2] << 16 | quint32(field[3]) << 24);
}

// Reads everything back through the classes; false on any failure or difference.
bool readArchive(QIODevice *device, zlib_filefunc_def_s *table, const QList<EntrySpec> &entries,
                 const QString &comment) {
    Plovit zip(device);
    if (!zip.open(Plovit::mdUnzip, table))
        return false;
    bool same = zip.getEntriesCount() == entries.size() && zip.getComment() == comment;
    int i = 0;
    // Entries are matched by position, not by name, so an archive that holds the same name twice,
    // as after adding, can still be checked.
    for (bool more = zip.goToFirstFile(); more && same; more = zip.goToNextFile(), ++i) {
        // value() gives a default EntrySpec when i is past the end, so an archive with too many
        // entries reaches the check below instead of an index out of range.
        const EntrySpec &e = entries.value(i);
        PlovitFileInfo info;
        if (i >= entries.size() || !zip.getCurrentFileInfo(&info) || info.name != e.name) {
            same = false;
            break;
        }
        PlovitFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly,
                        e.password.isEmpty() ? nullptr : e.password.constData())) {
            same = false;
            break;
        }
        // readAll has no way to report an error besides returning less, so the content and the
        // error code are both checked, and the code once more after close, which may fail on its
        // own.
        same = entry.readAll() == e.data && entry.getZipError() == ZA_OK;
        entry.close();
        same = same && entry.getZipError() == ZA_OK;
    }
    // The loop ends in the same way after the last entry and when a move to the next one fails.
    // The error code here and the count below tell the two apart.
    if (zip.getZipError() != ZA_OK)
        same = false;
    same = same && i == entries.size();
    zip.close();
    return same && zip.getZipError() == ZA_OK;
}

// Returns an empty array if any part of the writing failed, which initTestCase takes as the sign
// of failure. The buffer writes straight into bytes, so nothing has to be copied out of it.
QByteArray makeArchive(const QList<EntrySpec> &entries) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    Plovit zip(&buffer);
    return writeArchive(zip, Plovit::mdCreate, nullptr, entries) ? bytes : QByteArray();
}

// Qt's file engine reports an injected seek failure with a warning of its
// own; that is Qt telling the truth, not the library misbehaving. Everything
// else still reaches the warning guard.
class QtFileWarningsAllowed {
public:
    // Objects of this class must not be nested: the handler before is kept in one static, and a
    // second object would store filter itself there, which would then call itself without end.
    QtFileWarningsAllowed() { previous = qInstallMessageHandler(filter); }
    ~QtFileWarningsAllowed() { qInstallMessageHandler(previous); }

private:
    // Static because a Qt message handler is a plain function pointer and has no object to take
    // this from.
    static QtMessageHandler previous;
    static void filter(QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type == QtWarningMsg && (text.startsWith(QLatin1String("QFile::at: Cannot set")) ||
                                     text.startsWith(QLatin1String("QFileDevice::seek: Cannot"))))
            return;
        // Passes everything else on to the handler that was there before, so that other warnings
        // still count against the test.
        if (previous)
            previous(type, context, text);
    }
};
QtMessageHandler QtFileWarningsAllowed::previous = nullptr;

// The result of one run. ok and correct are judged apart: a run that reports failure can still be
// wrong, by leaving files behind or harming its sources. injected tells whether the planned
// failure was met at all.
struct Outcome {
    bool ok = true;      // the path reported success
    bool correct = true; // what it delivered or left is right
    bool injected = false;
};

// Places the failure at every counted operation in turn; returns the points.
int drive(const QString &path, FaultKind kind, bool persist, bool mustReport,
          const std::function<Outcome(const FaultPlan &)> &run) {
    // The first run leaves failAt at its default and stands for the run without faults. If that
    // one fails, the results with faults would mean nothing.
    FaultPlan plan;
    plan.kind = kind;
    plan.persist = persist;
    const Outcome clean = run(plan);
    if (!clean.ok || !clean.correct) {
        // qFail records the failure but does not leave the function, and QVERIFY cannot be used
        // where an int is returned. Hence the explicit return; the 0 also fails the caller's check
        // for more than no points.
        QTest::qFail(qPrintable(path + QStringLiteral(" fails without faults")), __FILE__,
                     __LINE__);
        return 0;
    }
    int points = 0;
    // There is no upper bound: the loop ends when operation n no longer exists. A path with three
    // writes is hit at n = 1, 2 and 3, runs through at 4, and gives 3 points. This needs a run
    // that starts from fresh storage each time and repeats the same operations.
    for (int n = 1;; ++n) {
        plan.failAt = n;
        const Outcome outcome = run(plan);
        if (!outcome.injected)
            break;
        ++points;
        const QString where = QStringLiteral("%1, %2 %3").arg(path, kindName(kind)).arg(n);
        // Checked before the reporting and for every kind, so a failure that need not be reported
        // must still not damage anything.
        if (!outcome.correct) {
            QTest::qFail(qPrintable(where + QStringLiteral(": wrong or lost data")), __FILE__,
                         __LINE__);
            return points;
        }
        if (mustReport && outcome.ok) {
            QTest::qFail(qPrintable(where + QStringLiteral(": failure not reported")), __FILE__,
                         __LINE__);
            return points;
        }
    }
    // Totals are kept per path, kind and persistence, for reportFaultPoints at the end. A path
    // that failed above has returned already and adds nothing.
    faultPointsPerPath()[path + QLatin1Char('/') + kindName(kind) +
                         (persist ? QStringLiteral("/persist") : QString())] += points;
    return points;
}

// Which failures must show in the result. A read failure may be read around
// (a file engine asks again, or comes after the last byte needed), and so
// may a reader's passing seek failure; closing a file that was only read
// loses nothing. For those the all-or-nothing check on the data is the
// guarantee. Failed writes and opens are always reported.
bool mustReport(FaultKind kind, bool persist, bool extracting) {
    if (kind == FaultKind::Close || kind == FaultKind::Read)
        return false;
    if (kind == FaultKind::Seek && extracting)
        return persist;
    // Opens and writes end here, and so does a seek failure while compressing, even one that
    // passes.
    return true;
}

// A directory tree as (relative path, contents), files only.
QMap<QString, QByteArray> treeOf(const QString &root) {
    // A root that does not exist gives an empty map, which is what a failed extraction may leave.
    // Hidden files are included so that a leftover with a hidden name is noticed too.
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(root).relativeFilePath(path), PlovitTest::readFile(path));
    }
    return tree;
}

// The keys are paths relative to the root, in the same form as those from treeOf and as the entry
// names compressDir is expected to write, so the three can be compared directly.
const QMap<QString, QByteArray> &sourceTree() {
    static const QMap<QString, QByteArray> tree = {
        {QStringLiteral("a.txt"), PlovitTest::textBytes(3000, 4)},
        {QStringLiteral("sub/b.bin"), PlovitTest::randomBytes(70000, 5)},
        {QStringLiteral("sub/deeper/c.txt"), QByteArray("c\n")},
    };
    return tree;
}

// Must run while no fault is armed, since its own writes lie under the root that the facade tests
// arm.
bool makeSources(const QString &root) {
    for (auto it = sourceTree().constBegin(); it != sourceTree().constEnd(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        if (!QDir().mkpath(QFileInfo(path).absolutePath()) ||
            !PlovitTest::writeFile(path, it.value()))
            return false;
    }
    return true;
}

// An archive of the source tree, read back with the faults off.
bool archiveHoldsSources(const QString &archive, const QStringList &only = QStringList()) {
    QFile file(archive);
    Plovit zip(&file);
    if (!zip.open(Plovit::mdUnzip))
        return false;
    QMap<QString, QByteArray> found;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        PlovitFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return false;
        found.insert(zip.getCurrentFileName(), entry.readAll());
        entry.close();
        if (entry.getZipError() != ZA_OK)
            return false;
    }
    zip.close();
    QMap<QString, QByteArray> expected = sourceTree();
    // Files given one by one are expected under their bare names: sub/b.bin of the tree must be in
    // the archive as b.bin. The names in only must therefore still differ without their folders.
    if (!only.isEmpty()) {
        expected.clear();
        for (const QString &name : only)
            expected.insert(QFileInfo(name).fileName(), sourceTree().value(name));
    }
    return found == expected;
}

} // namespace

// These macros specialize a Qt template and so must stand outside any namespace, which is why the
// unnamed one is closed before them and opened again after. Without them the types could not be
// test data columns.
Q_DECLARE_METATYPE(Injector)
Q_DECLARE_METATYPE(FaultKind)
Q_DECLARE_METATYPE(Plovit::Mode)

namespace {

// One row per facade operation, failing kind and persistence.
void addFacadeRows(std::initializer_list<const char *> operations) {
    // Three operations give 30 rows: each with five kinds, once failing and failing from there on.
    // The column names must match those that facadeCompression and facadeExtraction fetch.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<FaultKind>("kind");
    QTest::addColumn<bool>("persist");
    for (const char *operation : operations) {
        for (FaultKind kind : {FaultKind::Open, FaultKind::Read, FaultKind::Write, FaultKind::Seek,
                               FaultKind::Close}) {
            for (bool persist : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2%3").arg(
                    QLatin1String(operation), kindName(kind),
                    persist ? QStringLiteral(" from N on") : QString())))
                    << QString::fromLatin1(operation) << kind << persist;
        }
    }
}

} // namespace

// Each test with data rows builds a function that sets up fresh storage, arms the given fault,
// runs one path and judges what is left, then hands it to drive. Each also demands at least one
// point, so a row whose failure is never met fails instead of passing without having tested
// anything.
class TestFaults : public QObject {
    Q_OBJECT

    QList<EntrySpec> entries;
    // The reference archive, made once without faults. Tests work on copies, and classReading
    // compares its copy with this one afterwards.
    QByteArray archive;

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() {
        entries = sampleEntries();
        // Needs entries filled first. If this fails, Qt Test runs none of the test functions.
        archive = makeArchive(entries);
        QVERIFY(!archive.isEmpty());
    }

    // Runs after the last test function, when drive has added up the points of every path that
    // passed.
    void cleanupTestCase() { reportFaultPoints(); }

    void classWriting_data() {
        QTest::addColumn<Injector>("injector");
        QTest::addColumn<Plovit::Mode>("mode");
        QTest::addColumn<FaultKind>("kind");
        QTest::addColumn<bool>("persist");
        const QList<QPair<Plovit::Mode, const char *>> modes = {{Plovit::mdCreate, "mdCreate"},
                                                                {Plovit::mdAppend, "mdAppend"},
                                                                {Plovit::mdAdd, "mdAdd"}};
        // Combinations skipped below get no row because classWriting wants at least one point from
        // each. What remains is 16 combinations for the table and 9 for the device, each with and
        // without persistence: 50 rows.
        for (Injector injector : {Injector::Funcs, Injector::Device}) {
            for (const auto &mode : modes) {
                for (FaultKind kind : {FaultKind::Open, FaultKind::Read, FaultKind::Write,
                                       FaultKind::Seek, FaultKind::Tell, FaultKind::Close}) {
                    if (injector == Injector::Device &&
                        (kind == FaultKind::Tell || kind == FaultKind::Close))
                        continue;
                    // Only adding has something to read, the directory and comment already in the
                    // archive.
                    if (kind == FaultKind::Read && mode.first != Plovit::mdAdd)
                        continue;
                    // For appending, the test opens the device itself before the counter is reset,
                    // so no open is left to fail.
                    if (kind == FaultKind::Open && injector == Injector::Device &&
                        mode.first == Plovit::mdAppend)
                        continue;
                    for (bool persist : {false, true})
                        QTest::newRow(qPrintable(
                            QStringLiteral("%1 %2 %3%4")
                                .arg(injector == Injector::Funcs ? "funcs" : "device", mode.second,
                                     kindName(kind),
                                     persist ? QStringLiteral(" from N on") : QString())))
                            << injector << mode.first << kind << persist;
                }
            }
        }
    }

    // Plovit and PlovitFile writing each entry kind in each mode.
    void classWriting() {
        QFETCH(Injector, injector);
        QFETCH(Plovit::Mode, mode);
        QFETCH(FaultKind, kind);
        QFETCH(bool, persist);
        const QByteArray prefix = PlovitTest::randomBytes(77, 9);
        // One stored and one encrypted entry. Their names are in the archive already, so after
        // adding it holds seven entries, two names twice, in the order of expected.
        const QList<EntrySpec> added = {entries.at(0), entries.at(3)};
        const QList<EntrySpec> written = mode == Plovit::mdAdd ? added : entries;
        const QList<EntrySpec> expected = mode == Plovit::mdAdd ? entries + added : entries;
        // The bytes that must survive whether or not the writing succeeds: whatever stood before
        // an appended archive, or the old entries when adding. The old directory is not among
        // them, since new entries may take its place.
        const QByteArray untouched = mode == Plovit::mdAppend ? prefix
                                     : mode == Plovit::mdAdd
                                         ? archive.left(directoryOffset(archive))
                                         : QByteArray();
        auto run = [&](const FaultPlan &plan) {
            QByteArray bytes = mode == Plovit::mdAppend ? prefix
                               : mode == Plovit::mdAdd  ? archive
                                                        : QByteArray();
            QBuffer buffer(&bytes);
            FaultyFuncs funcs;
            FaultyDevice device(&buffer);
            QIODevice *target =
                injector == Injector::Funcs ? static_cast<QIODevice *>(&buffer) : &device;
            // Appending starts at the device's current position, so the device must be open and
            // placed behind the prefix. This is done before the counter is reset and is not
            // counted.
            if (mode == Plovit::mdAppend) {
                target->open(QIODevice::ReadWrite);
                target->seek(prefix.size());
            }
            FaultCounter &counter = injector == Injector::Funcs ? funcs.counter : device.counter;
            counter.reset(plan);
            Outcome outcome;
            {
                // The block ends the life of zip before the counter is read and the target closed,
                // so anything its destructor does is still counted and still has an open device.
                Plovit zip(target);
                outcome.ok = writeArchive(
                    zip, mode, injector == Injector::Funcs ? &funcs.table : nullptr, written);
                // An archive whose close failed stays open, and is not closed twice.
                if (zip.getZipError() != ZA_OK && zip.isOpen())
                    outcome.ok = false;
            }
            outcome.injected = counter.hit();
            target->close();
            // Holds for failed runs as well. When creating, untouched is empty and this is true of
            // any bytes; the new content is read back only when success was reported.
            outcome.correct = bytes.startsWith(untouched);
            if (outcome.ok) {
                QBuffer check(&bytes);
                outcome.correct = outcome.correct && readArchive(&check, nullptr, expected,
                                                                 QString::fromLatin1(kComment));
            }
            return outcome;
        };
        // Adding reads the old comment first, and a seek or read failure there
        // only drops it; the object writes its own comment anyway.
        const bool report = !(mode == Plovit::mdAdd && !persist &&
                              (kind == FaultKind::Read || kind == FaultKind::Seek));
        QVERIFY(drive(QStringLiteral("class-write/%1/%2")
                          .arg(injector == Injector::Funcs ? "funcs" : "device")
                          .arg(int(mode)),
                      kind, persist, report, run) > 0);
    }

    // There is no column for persistence: the test goes through both cases itself, so the seven
    // rows here stand for fourteen drives.
    void classReading_data() {
        QTest::addColumn<Injector>("injector");
        QTest::addColumn<FaultKind>("kind");
        for (Injector injector : {Injector::Funcs, Injector::Device}) {
            for (FaultKind kind :
                 {FaultKind::Open, FaultKind::Read, FaultKind::Seek, FaultKind::Tell}) {
                if (injector == Injector::Device && kind == FaultKind::Tell)
                    continue;
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(
                    injector == Injector::Funcs ? "funcs" : "device", kindName(kind))))
                    << injector << kind;
            }
        }
    }

    // Plovit and PlovitFile reading every entry; a device that dies must be
    // reported, a passing failure may be read around, wrong data never comes.
    void classReading() {
        QFETCH(Injector, injector);
        QFETCH(FaultKind, kind);
        for (bool persist : {false, true}) {
            auto run = [&](const FaultPlan &plan) {
                QByteArray bytes = archive;
                QBuffer buffer(&bytes);
                FaultyFuncs funcs;
                FaultyDevice device(&buffer);
                FaultCounter &counter =
                    injector == Injector::Funcs ? funcs.counter : device.counter;
                counter.reset(plan);
                Outcome outcome;
                outcome.ok =
                    injector == Injector::Funcs
                        ? readArchive(&buffer, &funcs.table, entries, QString::fromLatin1(kComment))
                        : readArchive(&device, nullptr, entries, QString::fromLatin1(kComment));
                outcome.injected = counter.hit();
                // Reading must leave the archive's bytes as they were. A difference in what was
                // read shows in ok instead, since readArchive returns false for it.
                outcome.correct = bytes == archive;
                return outcome;
            };
            // persist is passed twice on purpose: once for the plan, and once as mustReport, so
            // only a lasting failure has to be reported.
            QVERIFY(drive(QStringLiteral("class-read/%1")
                              .arg(injector == Injector::Funcs ? "funcs" : "device"),
                          kind, persist, persist, run) > 0);
        }
    }

    void facadeCompression_data() {
        addFacadeRows({"compressDir", "compressFiles", "compressFile"});
    }

    // Failures in the sources' reads and in the archive's writes alike.
    void facadeCompression() {
        QFETCH(QString, operation);
        QFETCH(FaultKind, kind);
        QFETCH(bool, persist);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Resolves symbolic links in the temporary path, so that the root being armed and the
        // paths given to the facade are built from the same real path.
        const QString root = QDir(dir.path()).canonicalPath();
        const QString sources = root + QStringLiteral("/src");
        QVERIFY(makeSources(sources));
        // The folder out is not made here, so the facade has to create it in the first run.
        const QString archivePath = root + QStringLiteral("/out/archive.zip");
        const QStringList files = {QStringLiteral("a.txt"), QStringLiteral("sub/b.bin")};

        auto run = [&](const FaultPlan &plan) {
            // An archive from the run before would look like one left behind by a failed call.
            QFile::remove(archivePath);
            QtFileWarningsAllowed allowed;
            // Armed only after the clean-up and disarmed right after the call, so the test's own
            // file operations are neither counted nor made to fail.
            FaultyFiles::arm(root, plan);
            bool ok = false;
            if (operation == QLatin1String("compressDir")) {
                // The check below expects sub/deeper/c.txt in the archive too, so this call has to
                // take in the subfolders.
                ok = ZeCompress::compressDir(archivePath, sources, true);
            } else if (operation == QLatin1String("compressFiles")) {
                ok = ZeCompress::compressFiles(archivePath,
                                               {sources + QLatin1Char('/') + files.at(0),
                                                sources + QLatin1Char('/') + files.at(1)});
            } else {
                ok =
                    ZeCompress::compressFile(archivePath, sources + QLatin1Char('/') + files.at(1));
            }
            const FaultCounter counter = FaultyFiles::disarm();
            Outcome outcome;
            outcome.ok = ok;
            outcome.injected = counter.hit();
            // The sources are never harmed; a failure leaves no archive.
            outcome.correct = treeOf(sources) == sourceTree();
            if (!ok) {
                outcome.correct = outcome.correct && !QFileInfo::exists(archivePath);
            } else if (operation == QLatin1String("compressDir")) {
                outcome.correct = outcome.correct && archiveHoldsSources(archivePath);
            } else if (operation == QLatin1String("compressFiles")) {
                outcome.correct = outcome.correct && archiveHoldsSources(archivePath, files);
            } else {
                outcome.correct =
                    outcome.correct && archiveHoldsSources(archivePath, {files.at(1)});
            }
            return outcome;
        };
        // The false marks this as compression, for which even a single passing seek failure must
        // be reported.
        QVERIFY(drive(QStringLiteral("facade/") + operation, kind, persist,
                      mustReport(kind, persist, false), run) > 0);
    }

    void facadeExtraction_data() { addFacadeRows({"extractDir", "extractFiles", "extractFile"}); }

    // Failures in the archive's reads and in the extracted files' writes.
    void facadeExtraction() {
        QFETCH(QString, operation);
        QFETCH(FaultKind, kind);
        QFETCH(bool, persist);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = QDir(dir.path()).canonicalPath();
        const QString sources = root + QStringLiteral("/src");
        QVERIFY(makeSources(sources));
        const QString archivePath = root + QStringLiteral("/archive.zip");
        // Made before any fault is armed, so each run extracts from the same good archive.
        QVERIFY(ZeCompress::compressDir(archivePath, sources, true));
        const QString dest = root + QStringLiteral("/dest");
        const QStringList names = {QStringLiteral("a.txt"), QStringLiteral("sub/b.bin")};

        auto run = [&](const FaultPlan &plan) {
            // Removed before every run, so that files found afterwards can only come from this
            // call.
            QDir(dest).removeRecursively();
            QtFileWarningsAllowed allowed;
            FaultyFiles::arm(root, plan);
            bool ok = false;
            // Starts as the whole tree, right for extractDir, and is narrowed below to what the
            // other two operations ask for.
            QMap<QString, QByteArray> wanted = sourceTree();
            if (operation == QLatin1String("extractDir")) {
                // Success is read from a list that is not empty, which works because the archive
                // is known to hold files.
                ok = !ZeCompress::extractDir(archivePath, dest).isEmpty();
            } else if (operation == QLatin1String("extractFiles")) {
                ok = !ZeCompress::extractFiles(archivePath, names, dest).isEmpty();
                wanted.remove(QStringLiteral("sub/deeper/c.txt"));
            } else {
                ok = !ZeCompress::extractFile(archivePath, names.at(1),
                                              dest + QStringLiteral("/sub/b.bin"))
                          .isEmpty();
                wanted = {{names.at(1), sourceTree().value(names.at(1))}};
            }
            const FaultCounter counter = FaultyFiles::disarm();
            Outcome outcome;
            outcome.ok = ok;
            outcome.injected = counter.hit();
            // All or nothing: folders made on the way may stay, files may not.
            const QMap<QString, QByteArray> got = treeOf(dest);
            // A file extracted completely before the failure must be gone as well. Since treeOf
            // lists files only, empty folders do not count.
            outcome.correct = ok ? got == wanted : got.isEmpty();
            return outcome;
        };
        QVERIFY(drive(QStringLiteral("facade/") + operation, kind, persist,
                      mustReport(kind, persist, true), run) > 0);
    }

    // Adding to an archive whose closing write fails: the caller hears of it.
    void addingWhoseCloseFailsIsReported() {
        QByteArray bytes = archive;
        QBuffer buffer(&bytes);
        FaultyDevice device(&buffer);
        // Declared after the device and the buffer, so it is destroyed before them and they still
        // exist if its destructor needs them.
        Plovit zip(&device);
        QVERIFY(zip.open(Plovit::mdAdd));
        {
            PlovitFile entry(&zip);
            QVERIFY(entry.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("new.txt"))));
            QCOMPARE(entry.write("new entry"), qint64(9));
            entry.close();
            QCOMPARE(entry.getZipError(), int(ZA_OK));
        }
        FaultPlan plan;
        plan.kind = FaultKind::Write;
        plan.failAt = 1;
        // Armed only now, when the entry is finished and closed, so the first write counted is one
        // that zip.close() makes.
        device.counter.reset(plan);
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_ERRNO));
        // A failed close leaves the archive open and in its mode, so the caller can still ask what
        // state it is in.
        QVERIFY(zip.isOpen());
        QCOMPARE(zip.getMode(), Plovit::mdAdd);
    }
};

// Runs with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
