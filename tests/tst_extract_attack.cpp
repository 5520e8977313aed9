// Extraction against another local user who changes the destination while a
// call runs, and against archives built to exhaust it: the call's hooks (its
// progress callback, and the system calls this executable interposes) make
// each race happen at one exact moment instead of by chance.
// Layer: facade

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <plovit/compress_facade.h>

#include "testsupport.h"
#include "zipbuilder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>

// The system calls the library makes that a test steps into. The
// executable's definitions come first in symbol lookup; each forwards to
// the next one (the C library, or a sanitizer's interceptor).
namespace {

std::mutex hookLock;
// Called before and after each directory is made, with its last component.
std::function<void(const char *name, bool after)> mkdirHook;
// Called before each rename that must not replace (one per file a commit
// places); a true return fails it with EIO.
std::function<bool(const char *to)> renameHook;
// Called before each write to a descriptor of a regular file.
std::function<void(int fd)> writeHook;
std::atomic<bool> hooked{false};

template <typename Fn> Fn nextDefinition(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const char *lastComponent(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void callMkdirHook(const char *path, bool after) {
    if (!hooked.load())
        return;
    std::function<void(const char *, bool)> hook;
    {
        std::lock_guard<std::mutex> lock(hookLock);
        hook = mkdirHook;
    }
    if (hook)
        hook(lastComponent(path), after);
}

void clearHooks() {
    std::lock_guard<std::mutex> lock(hookLock);
    mkdirHook = nullptr;
    renameHook = nullptr;
    writeHook = nullptr;
    hooked.store(false);
}

} // namespace

extern "C" {

int mkdir(const char *path, mode_t mode) {
    static auto real = nextDefinition<int (*)(const char *, mode_t)>("mkdir");
    callMkdirHook(path, false);
    const int result = real(path, mode);
    const int saved = errno;
    if (result == 0)
        callMkdirHook(path, true);
    errno = saved;
    return result;
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    static auto real = nextDefinition<int (*)(int, const char *, mode_t)>("mkdirat");
    callMkdirHook(path, false);
    const int result = real(dirfd, path, mode);
    const int saved = errno;
    if (result == 0)
        callMkdirHook(path, true);
    errno = saved;
    return result;
}

int renameat2(int olddirfd, const char *from, int newdirfd, const char *to, unsigned int flags) {
    static auto real =
        nextDefinition<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    if (hooked.load() && (flags & RENAME_NOREPLACE) != 0) {
        std::function<bool(const char *)> hook;
        {
            std::lock_guard<std::mutex> lock(hookLock);
            hook = renameHook;
        }
        if (hook && hook(lastComponent(to))) {
            errno = EIO;
            return -1;
        }
    }
    return real(olddirfd, from, newdirfd, to, flags);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static auto real = nextDefinition<ssize_t (*)(int, const void *, size_t)>("write");
    if (hooked.load() && fd > 2) {
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> lock(hookLock);
            hook = writeHook;
        }
        struct stat st;
        if (hook && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            hook(fd);
    }
    return real(fd, buffer, count);
}

} // extern "C"

// Races and paths past PATH_MAX are held by the Unix file access alone: the
// portable one goes by path, as its documentation says.
#ifdef PLOVIT_PORTABLE_FS
#define REQUIRE_UNIX_ACCESS() QSKIP("the portable file access goes by path")
#else
#define REQUIRE_UNIX_ACCESS()
#endif

namespace {

ZipBuilder::Entry &addBadEntry(ZipBuilder &builder, const QByteArray &name) {
    return builder.addCorruptEntry(name, PlovitTest::textBytes(3000, 9));
}

bool exists(const QString &path) {
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Opens the directory at parts below root one component at a time, as no
// path past PATH_MAX can be opened whole.
int openDeep(const QString &root, const QStringList &parts) {
    int fd = open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    for (const QString &part : parts) {
        if (fd < 0)
            return -1;
        const int next =
            openat(fd, QFile::encodeName(part).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        close(fd);
        fd = next;
    }
    return fd;
}

QByteArray readDeep(const QString &root, const QStringList &dirs, const QString &leaf) {
    const int dir = openDeep(root, dirs);
    if (dir < 0)
        return "(no directory)";
    const int fd = openat(dir, QFile::encodeName(leaf).constData(), O_RDONLY | O_NOFOLLOW);
    close(dir);
    if (fd < 0)
        return "(no file)";
    QByteArray bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, int(n));
    close(fd);
    return bytes;
}

// The names in the directory at parts below root, sorted.
QStringList listDeep(const QString &root, const QStringList &dirs) {
    const int fd = openDeep(root, dirs);
    QStringList names;
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir)
        return QStringList{"(no directory)"};
    while (const struct dirent *item = readdir(dir)) {
        if (qstrcmp(item->d_name, ".") != 0 && qstrcmp(item->d_name, "..") != 0)
            names.append(QFile::decodeName(item->d_name));
    }
    closedir(dir);
    names.sort();
    return names;
}

// A directory that is longer than PATH_MAX as a path: 20 components of 250 bytes.
QStringList deepDirs() {
    QStringList parts;
    for (int i = 0; i < 20; ++i)
        parts.append(QString(250, QLatin1Char('a' + i)));
    return parts;
}

struct ReplaceFixture {
    QString deep;
    // 300 files in 300 directories, and two past PATH_MAX.
    QByteArray build(const QByteArray &content, bool withBad = false) const {
        ZipBuilder builder;
        for (int i = 0; i < 300; ++i)
            builder.addEntry(QStringLiteral("d%1/f.txt").arg(i, 3, 10, QLatin1Char('0')).toUtf8(),
                             content + QByteArray::number(i));
        builder.addEntry((deep + "/one.txt").toUtf8(), content + "-one");
        builder.addEntry((deep + "/two.txt").toUtf8(), content + "-two");
        if (withBad)
            addBadEntry(builder, "zz.txt");
        return builder.build();
    }
};

// What the 300 shallow files hold, with their modes, and that nothing else
// stands beside them.
QStringList shallowState(const QString &dest) {
    QStringList state = listDeep(dest, QStringList());
    for (int i = 0; i < 300; ++i) {
        const QString dir = QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0'));
        const QString path = dest + "/" + dir + "/f.txt";
        state.append(dir + ": " + listDeep(dest, {dir}).join(',') + " " +
                     QString::number(int(QFile::permissions(path)), 16) + " " +
                     QString::fromUtf8(PlovitTest::readFile(path)));
    }
    return state;
}

quint32 le(const QByteArray &bytes, int at, int size) {
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// Where the data of the entry at index (in directory order) ends, from its
// central and local headers; -1 when there is no such entry.
int endOfEntryData(const QByteArray &bytes, int index) {
    int central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
    for (int i = 0; central >= 0 && i < index; ++i)
        central += 46 + int(le(bytes, central + 28, 2) + le(bytes, central + 30, 2) +
                            le(bytes, central + 32, 2));
    if (central < 0 || bytes.mid(central, 4) != QByteArray("PK\x01\x02", 4))
        return -1;
    const int local = int(le(bytes, central + 42, 4));
    return local + 30 + int(le(bytes, local + 26, 2) + le(bytes, local + 28, 2)) +
           int(le(bytes, central + 20, 4));
}

// Trees past PATH_MAX are more than QTemporaryDir can remove; rm walks them
// by descriptor.
void removeDeepTree(const QString &path) {
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), path});
}

// A temporary directory that may hold such trees.
class DeepTempDir {
public:
    ~DeepTempDir() { removeDeepTree(m_dir.path()); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// An address space far below the 2 GB that storing every prefix of the
// deep name took, and far above what a tree of nodes needs.
const rlim_t deepAddressSpace = rlim_t(1) << 30;

// The child side of TestExtractAttack::depthBombInBoundedMemory: extracts with
// the depth cap off under an address-space limit and prints the outcome.
int runDeepExtraction(const QString &archive, const QString &dest) {
    if (!sanitized()) {
        struct rlimit limit {
            deepAddressSpace, deepAddressSpace
        };
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 3;
    }
    ZeCompress::ExtractOptions options;
    options.maxDepth = 0;
    options.threads = 1;
    QString error;
    const QStringList result = ZeCompress::extractDir(archive, dest, options, &error);
    printf("%d %s\n", int(result.size()), qPrintable(error));
    return 0;
}

} // namespace

class TestExtractAttack : public QObject {
    Q_OBJECT

private slots:
    void init() { PlovitTest::guardWarnings(); }
    void cleanup() {
        clearHooks();
        PlovitTest::checkWarnings();
    }

    void rollbackAfterSwap_data();
    void rollbackAfterSwap();
    void missingDestinationRedirected();
    void concurrentParents_data();
    void concurrentParents();
    void replacesPastPathMax();
    void failedCommitPutsEverythingBack_data();
    void failedCommitPutsEverythingBack();
    void failurePastPathMaxLeavesNothing();
    void depthBombInBoundedMemory();
    void encryptedNeverReadableBeforeVerified();
    void madeDirectoriesAreOpen();
    void totalsOnlyAfterCommit();
    void limits_data();
    void limits();
};

void TestExtractAttack::rollbackAfterSwap_data() {
    QTest::addColumn<int>("threads");
    QTest::newRow("1 thread") << 1;
    QTest::newRow("4 threads") << 4;
}

// The call makes d and writes its files; just before the last entry, d is
// moved away and a link to an outside directory holding the same names
// takes its place. The last entry fails, and the rollback must not remove
// anything through the link.
void TestExtractAttack::rollbackAfterSwap() {
    REQUIRE_UNIX_ACCESS();
    QFETCH(int, threads);
    QTemporaryDir tmp;
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(outside + "/sub"));
    ZipBuilder builder;
    builder.addEntry("d/", QByteArray());
    QStringList leaves;
    for (int i = 0; i < 32; ++i) {
        leaves.append(QStringLiteral("leaf%1.txt").arg(i));
        QVERIFY(PlovitTest::writeFile(outside + "/" + leaves.last(), "the victim's"));
        builder.addEntry("d/" + leaves.last().toUtf8(), PlovitTest::textBytes(5000, quint32(i)), 8);
    }
    builder.addEntry("d/sub/", QByteArray());
    addBadEntry(builder, "z.txt");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QStringList before = PlovitTest::treeSnapshot(outside);

    const QString dest = tmp.filePath("dest");
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    bool swapped = false;
    // Called before each entry: a worker has made files in d once one is
    // there, however long that takes it (32 entries fill a worker's batch).
    options.progress = [&](int, int, const QString &name) {
        if (name != QLatin1String("z.txt"))
            return;
        QElapsedTimer waited;
        waited.start();
        while (QDir(dest + "/d").entryList(QDir::Files).isEmpty() && waited.elapsed() < 60000)
            QThread::msleep(1);
        swapped =
            QFile::rename(dest + "/d", dest + "/d.moved") && QFile::link(outside, dest + "/d");
    };
    QString error;
    QVERIFY(ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
    QVERIFY(swapped);
    QCOMPARE(error, QStringLiteral("damaged data in entry \"z.txt\" (CRC mismatch)"));
    QCOMPARE(PlovitTest::treeSnapshot(outside), before);
    QVERIFY(QFileInfo(dest + "/d").isSymLink());
}

// Between the moment the destination is made and the moment it is opened,
// it is replaced by a link to another directory: nothing may land there.
void TestExtractAttack::missingDestinationRedirected() {
    REQUIRE_UNIX_ACCESS();
    QTemporaryDir tmp;
    const QString outside = tmp.filePath("home");
    QVERIFY(QDir().mkpath(outside + "/.ssh"));
    QVERIFY(PlovitTest::writeFile(outside + "/.ssh/authorized_keys", "the victim's key"));
    const QStringList before = PlovitTest::treeSnapshot(outside);
    ZipBuilder builder;
    builder.addEntry(".ssh/authorized_keys", "the attacker's key");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    const QString dest = tmp.filePath("parent/dest");
    {
        std::lock_guard<std::mutex> lock(hookLock);
        mkdirHook = [&](const char *name, bool after) {
            if (after && qstrcmp(name, "dest") == 0) {
                QFile::rename(dest, dest + ".moved");
                QFile::link(outside, dest);
            }
        };
        hooked.store(true);
    }
    QString error;
    const QStringList result =
        ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error);
    clearHooks();
    QVERIFY(result.isEmpty());
    QCOMPARE(error, QStringLiteral("cannot make directory %1").arg(dest));
    QCOMPARE(PlovitTest::treeSnapshot(outside), before);
    // What the other user put there stays.
    QVERIFY(QFileInfo(dest).isSymLink());
    QVERIFY(QFileInfo(dest + ".moved").isDir());
}

void TestExtractAttack::concurrentParents_data() {
    QTest::addColumn<QString>("contested");
    QTest::newRow("the missing parent") << QStringLiteral("parent");
    QTest::newRow("the destination itself") << QStringLiteral("mine");
}

// Another extraction makes the same missing directory a moment before this
// one does: "already exists" is no failure then.
void TestExtractAttack::concurrentParents() {
    QFETCH(QString, contested);
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("sub/f.txt", "mine");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString dest = tmp.filePath("parent/mine");
    const QByteArray target =
        QFile::encodeName(contested == "parent" ? tmp.filePath("parent") : dest);
    {
        std::lock_guard<std::mutex> lock(hookLock);
        mkdirHook = [&](const char *name, bool after) {
            if (!after && QString::fromUtf8(name) == contested) {
                static auto real = nextDefinition<int (*)(const char *, mode_t)>("mkdir");
                real(target.constData(), 0755);
            }
        };
        hooked.store(true);
    }
    QString error;
    const QStringList result =
        ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error);
    clearHooks();
    QCOMPARE(result, QStringList{dest + "/sub/f.txt"});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(PlovitTest::readFile(dest + "/sub/f.txt"), QByteArray("mine"));
}

// 300 files already there in 300 directories and two past PATH_MAX are all
// replaced; the renames reach each directory from its parent.
void TestExtractAttack::replacesPastPathMax() {
    REQUIRE_UNIX_ACCESS();
    DeepTempDir tmp;
    ReplaceFixture fixture{deepDirs().join('/')};
    const QString archive = tmp.filePath("in.zip");
    const QString dest = tmp.filePath("dest");
    QVERIFY(PlovitTest::writeFile(archive, fixture.build("old")));
    QString error;
    QCOMPARE(ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error).size(),
             302);
    QVERIFY(PlovitTest::writeFile(archive, fixture.build("new")));
    QCOMPARE(ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error).size(),
             302);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (int i = 0; i < 300; i += 37)
        QCOMPARE(PlovitTest::readFile(dest +
                                      QStringLiteral("/d%1/f.txt").arg(i, 3, 10, QLatin1Char('0'))),
                 "new" + QByteArray::number(i));
    QCOMPARE(readDeep(dest, deepDirs(), "one.txt"), QByteArray("new-one"));
    QCOMPARE(readDeep(dest, deepDirs(), "two.txt"), QByteArray("new-two"));
    QCOMPARE(listDeep(dest, deepDirs()), (QStringList{"one.txt", "two.txt"}));
}

void TestExtractAttack::failedCommitPutsEverythingBack_data() {
    QTest::addColumn<int>("failAt");
    QTest::newRow("first rename") << 1;
    QTest::newRow("after 150 renames") << 151;
    QTest::newRow("the last rename, past PATH_MAX") << 302;
}

// A rename that fails part way through the commit: every file replaced
// before it is back as it was, and nothing of the call is left.
void TestExtractAttack::failedCommitPutsEverythingBack() {
    REQUIRE_UNIX_ACCESS();
    QFETCH(int, failAt);
    DeepTempDir tmp;
    ReplaceFixture fixture{deepDirs().join('/')};
    const QString archive = tmp.filePath("in.zip");
    const QString dest = tmp.filePath("dest");
    QVERIFY(PlovitTest::writeFile(archive, fixture.build("old")));
    QCOMPARE(ZeCompress::extractDir(archive, dest).size(), 302);
    QVERIFY(QFile::remove(dest + "/d007/f.txt")); // one that the commit adds anew
    QFile::Permissions old = QFile::permissions(dest + "/d008/f.txt");
    QVERIFY(QFile::setPermissions(dest + "/d008/f.txt", old | QFile::ExeOwner));
    const QStringList before = shallowState(dest);
    QVERIFY(PlovitTest::writeFile(archive, fixture.build("new")));

    int renames = 0;
    {
        std::lock_guard<std::mutex> lock(hookLock);
        renameHook = [&](const char *) { return ++renames == failAt; };
        hooked.store(true);
    }
    QString error;
    for (int threads : {1, 4}) {
        renames = 0;
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        QVERIFY(ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
        QVERIFY2(error.startsWith("cannot move " + dest + "/"), qPrintable(error));
        QVERIFY(renames >= failAt);
        QCOMPARE(shallowState(dest), before);
        QCOMPARE(readDeep(dest, deepDirs(), "one.txt"), QByteArray("old-one"));
        QCOMPARE(readDeep(dest, deepDirs(), "two.txt"), QByteArray("old-two"));
        QCOMPARE(listDeep(dest, deepDirs()), (QStringList{"one.txt", "two.txt"}));
        error.clear();
    }
    clearHooks();
}

// An archive that fails after making a tree deeper than PATH_MAX leaves
// none of it behind.
void TestExtractAttack::failurePastPathMaxLeavesNothing() {
    REQUIRE_UNIX_ACCESS();
    DeepTempDir tmp;
    ReplaceFixture fixture{deepDirs().join('/')};
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, fixture.build("new", true)));
    QVERIFY(QDir().mkpath(tmp.filePath("dest")));
    for (int threads : {1, 4}) {
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        QString error;
        QVERIFY(ZeCompress::extractDir(archive, tmp.filePath("dest"), options, &error).isEmpty());
        QCOMPARE(error, QStringLiteral("damaged data in entry \"zz.txt\" (CRC mismatch)"));
        QCOMPARE(listDeep(tmp.filePath("dest"), QStringList()), QStringList());
        QVERIFY(ZeCompress::extractDir(archive, tmp.filePath("new"), options, &error).isEmpty());
        QVERIFY(!exists(tmp.filePath("new")));
    }
}

// One entry 32,767 levels deep (and a second beside it that fails) with the
// depth cap off: the call runs in memory that grows with the name's length,
// and the failing one leaves nothing.
void TestExtractAttack::depthBombInBoundedMemory() {
    REQUIRE_UNIX_ACCESS();
    DeepTempDir tmp;
    QByteArray deep;
    for (int i = 0; i < 32766; ++i)
        deep += "a/";
    ZipBuilder good;
    good.addEntry(deep + "f", "bottom");
    const QString goodArchive = tmp.filePath("good.zip");
    QVERIFY(PlovitTest::writeFile(goodArchive, good.build()));
    ZipBuilder bad;
    bad.addEntry(deep + "f", "bottom");
    QByteArray other = deep;
    other[0] = 'b';
    addBadEntry(bad, other + "f");
    const QString badArchive = tmp.filePath("bad.zip");
    QVERIFY(PlovitTest::writeFile(badArchive, bad.build()));

    const auto run = [&](const QString &archive, const QString &dest) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--deep-extract", archive, dest});
        if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit)
            return QByteArray("(crashed) ") + child.readAllStandardError().right(400);
        return child.readAllStandardOutput().trimmed();
    };
    QCOMPARE(run(goodArchive, tmp.filePath("good")), QByteArray("1"));
    QStringList levels;
    for (int i = 0; i < 32766; ++i)
        levels.append("a");
    QCOMPARE(readDeep(tmp.filePath("good"), levels, "f"), QByteArray("bottom"));
    QCOMPARE(run(badArchive, tmp.filePath("bad")),
             QByteArray("0 damaged data in entry \"") + other + "f\" (CRC mismatch)");
    QVERIFY(!exists(tmp.filePath("bad")));
}

// An AES entry whose authentication code is wrong is never readable under
// its name, nor by anyone else, while the call runs, even in a new directory.
void TestExtractAttack::encryptedNeverReadableBeforeVerified() {
    QTemporaryDir tmp;
    QVERIFY(PlovitTest::writeFile(tmp.filePath("first.txt"), PlovitTest::textBytes(200000, 1)));
    QVERIFY(PlovitTest::writeFile(tmp.filePath("secret.txt"), PlovitTest::textBytes(300000, 2)));
    const QString archive = tmp.filePath("in.zip");
    ZeCompress::CompressOptions compress;
    compress.usePassword = true;
    compress.password = "pw";
    compress.encryption = PlovitNewInfo::Aes256;
    QVERIFY(ZeCompress::compressFiles(
        archive, {tmp.filePath("first.txt"), tmp.filePath("secret.txt")}, compress, nullptr));
    // The code is the last ten bytes of the second entry's data.
    QByteArray bytes = PlovitTest::readFile(archive);
    const int codeEnd = endOfEntryData(bytes, 1);
    QVERIFY(codeEnd > 10);
    bytes[codeEnd - 3] = char(bytes[codeEnd - 3] ^ 0x55);
    QVERIFY(PlovitTest::writeFile(archive, bytes));

    for (int threads : {1, 4}) {
        const QString dest = tmp.filePath(QStringLiteral("new%1/dest").arg(threads));
        std::atomic<bool> seen{false};
        std::atomic<int> openModes{0};
        {
            std::lock_guard<std::mutex> lock(hookLock);
            writeHook = [&](int fd) {
                if (exists(dest + "/secret.txt") || exists(dest + "/first.txt"))
                    seen.store(true);
                struct stat st;
                if (fstat(fd, &st) == 0)
                    openModes.fetch_or(int(st.st_mode & 077));
            };
            hooked.store(true);
        }
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        options.usePassword = true;
        options.password = "pw";
        QString error;
        QVERIFY(ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
        clearHooks();
        QVERIFY2(error.contains("secret.txt"), qPrintable(error));
        QVERIFY(!seen.load());
        QCOMPARE(openModes.load(), 0);
        QVERIFY(!exists(tmp.filePath(QStringLiteral("new%1").arg(threads))));
    }
    // With the code intact the files get their mode once verified.
    QVERIFY(ZeCompress::compressFiles(archive, {tmp.filePath("first.txt")}, compress, nullptr));
    ZeCompress::ExtractOptions options;
    options.usePassword = true;
    options.password = "pw";
    QVERIFY(!ZeCompress::extractDir(archive, tmp.filePath("ok"), options, nullptr).isEmpty());
    QCOMPARE(int(QFileInfo(tmp.filePath("ok/first.txt")).permissions() & 0x777),
             int(QFile::permissions(tmp.filePath("first.txt")) & 0x777));
}

// Directories the call makes are 0777 less the umask, whatever the thread count.
void TestExtractAttack::madeDirectoriesAreOpen() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("a/b/f.txt", "f");
    builder.addEntry("c/", QByteArray());
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const mode_t saved = umask(022);
    for (int threads : {1, 4}) {
        const QString dest = tmp.filePath(QStringLiteral("p%1/dest").arg(threads));
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        QVERIFY(!ZeCompress::extractDir(archive, dest, options, nullptr).isEmpty());
        for (const QString &dir : {QStringLiteral("/.."), QString(), QStringLiteral("/a"),
                                   QStringLiteral("/a/b"), QStringLiteral("/c")}) {
            struct stat st;
            QCOMPARE(stat(QFile::encodeName(dest + dir).constData(), &st), 0);
            QCOMPARE(int(st.st_mode & 07777), 0755);
        }
        struct stat st;
        QCOMPARE(stat(QFile::encodeName(dest + "/a/b/f.txt").constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0644);
    }
    umask(saved);
}

// The progress call that reaches the totals comes once everything is in
// place, and never from a call whose commit fails.
void TestExtractAttack::totalsOnlyAfterCommit() {
    REQUIRE_UNIX_ACCESS();
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("a.txt", "a");
    builder.addEntry("b/c.txt", "c");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString dest = tmp.filePath("dest");
    QVERIFY(QDir().mkpath(dest + "/b"));
    QVERIFY(PlovitTest::writeFile(dest + "/a.txt", "old"));
    bool inPlace = false;
    int calls = 0;
    ZeCompress::ExtractOptions options;
    options.onProgress = [&](const ZeCompress::Progress &progress) {
        ++calls;
        if (progress.entriesDone == progress.entriesTotal)
            inPlace = PlovitTest::readFile(dest + "/a.txt") == "a" &&
                      PlovitTest::readFile(dest + "/b/c.txt") == "c";
    };
    {
        std::lock_guard<std::mutex> lock(hookLock);
        renameHook = [](const char *to) { return qstrcmp(to, "c.txt") == 0; };
        hooked.store(true);
    }
    QString error;
    QVERIFY(ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
    clearHooks();
    QCOMPARE(calls, 1);
    QVERIFY(!inPlace);
    QCOMPARE(PlovitTest::readFile(dest + "/a.txt"), QByteArray("old"));
    calls = 0;
    QVERIFY(!ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
    QCOMPARE(calls, 2);
    QVERIFY(inPlace);
}

void TestExtractAttack::limits_data() {
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<qint64>("maxEntries");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<QString>("error");
    // The archive: a/ (0), a/x.txt (1000), a/b/c/y.txt (2000), z.txt (3000).
    QTest::newRow("no caps") << qint64(0) << qint64(0) << 0 << QString();
    QTest::newRow("bytes exactly") << qint64(6000) << qint64(0) << 0 << QString();
    QTest::newRow("bytes") << qint64(5999) << qint64(0) << 0
                           << "extraction stops at the limit of 5999 bytes: entry \"z.txt\" would "
                              "pass it";
    QTest::newRow("entries exactly") << qint64(0) << qint64(4) << 0 << QString();
    QTest::newRow("entries") << qint64(0) << qint64(2) << 0
                             << "extraction stops at the limit of 2 entries: entry "
                                "\"a/b/c/y.txt\" would pass it";
    QTest::newRow("depth exactly") << qint64(0) << qint64(0) << 4 << QString();
    QTest::newRow("depth") << qint64(0) << qint64(0) << 3
                           << "refusing entry \"a/b/c/y.txt\": its name is 4 levels deep, past "
                              "the limit of 3";
}

// A call that would pass a cap fails before it writes past it, and leaves
// nothing, whatever the thread count.
void TestExtractAttack::limits() {
    QFETCH(qint64, maxBytes);
    QFETCH(qint64, maxEntries);
    QFETCH(int, maxDepth);
    QFETCH(QString, error);
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("a/", QByteArray());
    builder.addEntry("a/x.txt", QByteArray(1000, 'x'), 8);
    builder.addEntry("a/b/c/y.txt", QByteArray(2000, 'y'), 8);
    builder.addEntry("z.txt", QByteArray(3000, 'z'), 8);
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    for (int threads : {1, 4}) {
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        options.maxBytes = maxBytes;
        options.maxEntries = maxEntries;
        options.maxDepth = maxDepth;
        const QString dest = tmp.filePath(QStringLiteral("dest%1").arg(threads));
        QString message;
        const QStringList result = ZeCompress::extractDir(archive, dest, options, &message);
        QCOMPARE(message, error);
        QCOMPARE(result.size(), error.isEmpty() ? 4 : 0);
        QCOMPARE(exists(dest), error.isEmpty());
        const QString files = tmp.filePath(QStringLiteral("files%1").arg(threads));
        const QStringList some = ZeCompress::extractFiles(
            archive, {"a/b/c/y.txt", "z.txt", "a/x.txt", "a/"}, files, options, &message);
        QCOMPARE(message, error);
        QCOMPARE(some.size(), error.isEmpty() ? 4 : 0);
        QCOMPARE(exists(files), error.isEmpty());
    }
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--deep-extract") == 0)
        return runDeepExtraction(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestExtractAttack test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_extract_attack.moc"
