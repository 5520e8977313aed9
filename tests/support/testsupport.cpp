// The warning guard, file and tree helpers and reproducible data of testsupport.h.

#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStorageInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace PlovitTest {

namespace {

// State of the warning guard for the test function that runs now. The
// handler may be called from any thread, so the lists are guarded.
struct Guard {
    QMutex mutex;
    // The handler to pass messages on to and to put back later; null while the guard is not
    // installed.
    QtMessageHandler previous = nullptr;
    bool installed = false;
    // One item per expected occurrence, so a warning that comes twice is listed twice.
    QStringList expected;
    QStringList unexpected;
};

Guard &guard() {
    static Guard instance;
    return instance;
}

// Warnings and critical messages are sorted into expected and unexpected; other types are just
// passed on. The lock is released before the previous handler is called, because the mutex is not
// recursive and a message logged from in there would come back to this function and deadlock.
void guardHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    Guard &g = guard();
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&g.mutex);
        previous = g.previous;
        if (type == QtWarningMsg || type == QtCriticalMsg) {
            // An expected warning is consumed, so the same text expected once
            // and printed twice still fails.
            const int index = g.expected.indexOf(message);
            if (index >= 0)
                g.expected.removeAt(index);
            else
                g.unexpected.append(message);
        }
    }
    // QTest's own handler decides about ignored messages and prints the rest.
    if (previous)
        previous(type, context, message);
}

} // namespace

// Starts a fresh record for a test function. The installed flag keeps a second call from saving
// guardHandler as its own predecessor, which would recurse without end. The lock is held while
// installing, so a message from another thread waits until previous is stored.
void guardWarnings() {
    Guard &g = guard();
    QMutexLocker lock(&g.mutex);
    g.expected.clear();
    g.unexpected.clear();
    if (!g.installed) {
        g.installed = true;
        g.previous = qInstallMessageHandler(guardHandler);
    }
}

// Call this after guardWarnings(), which clears the list, and before the warning is printed. The
// text must match the whole message, and each occurrence needs its own call.
void expectWarning(const char *text) {
    QTest::ignoreMessage(QtWarningMsg, text);
    Guard &g = guard();
    QMutexLocker lock(&g.mutex);
    g.expected.append(QString::fromUtf8(text));
}

// Puts the previous handler back, then reports what was collected. Without an earlier
// guardWarnings() there is nothing to restore. QFAIL marks the test as failed but returns only
// from this function, so the caller carries on.
void checkWarnings() {
    Guard &g = guard();
    QStringList unexpected;
    {
        QMutexLocker lock(&g.mutex);
        if (g.installed) {
            qInstallMessageHandler(g.previous);
            g.installed = false;
            g.previous = nullptr;
        }
        unexpected = g.unexpected;
        g.unexpected.clear();
        // Expected warnings that never came are reported by QTest itself.
        g.expected.clear();
    }
    if (!unexpected.isEmpty()) {
        const QByteArray report =
            "unexpected warnings:\n  " + unexpected.join(QStringLiteral("\n  ")).toUtf8();
        QFAIL(report.constData());
    }
}

QString sourceDir() {
    const QString fromEnvironment = qEnvironmentVariable("PLOVIT_SOURCE_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // Run outside CTest: this file lies in tests/support of the repository.
    const QDir here = QFileInfo(QString::fromUtf8(__FILE__)).absoluteDir();
    // Two levels up from the directory of this source: /src/tests/support gives /src. A relative
    // __FILE__ is resolved against the current directory.
    return QDir::cleanPath(here.absoluteFilePath(QStringLiteral("../..")));
}

// One directory serves the whole process and is removed at exit, so tests that share it need
// distinct file names.
QString scratchDir() {
    static QTemporaryDir dir;
    return dir.path();
}

// An empty result means either an empty file or one that could not be opened.
QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Built from blocks of doubling size, so that a count of gigabytes costs
// a few dozen combinations.
quint32 crcOfRepeated(char byte, quint64 count) {
    uLong block = crc32(0, reinterpret_cast<const Bytef *>(&byte), 1);
    uLong crc = crc32(0, nullptr, 0);
    // block is the CRC of length copies and crc covers the copies taken so far. For count 5,
    // binary 101, the first round takes 1 copy, the second takes none and the third adds 4. The
    // order of the parts does not matter because all bytes are equal. A count of 0 returns the CRC
    // of no data.
    for (quint64 length = 1; count > 0; length <<= 1, count >>= 1) {
        if (count & 1)
            crc = crc32_combine(crc, block, z_off_t(length));
        block = crc32_combine(block, block, z_off_t(length));
    }
    return quint32(crc);
}

quint32 crcOfZeros(quint64 count) {
    return crcOfRepeated(0, count);
}

namespace {
QByteArray linkText(const QString &path) {
    char buffer[4096];
    const ssize_t size = readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    // readlink adds no terminating NUL, so the size must be passed on.
    return size < 0 ? QByteArray() : QByteArray(buffer, int(size));
}
} // namespace

// A file "hi" with mode 644 becomes "a.txt 0644 6869", a directory "sub 0755 /" and a link "l 0777
// -> a.txt". lstat describes a link itself, not its target. Times are added for files only, and
// sorting makes the result independent of the order on disk.
QStringList treeSnapshot(const QString &root, bool withTimes) {
    QStringList items;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        QString item = base.relativeFilePath(path) +
                       QStringLiteral(" %1 ").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        if (S_ISLNK(st.st_mode))
            item += QStringLiteral("-> ") + QString::fromLocal8Bit(linkText(path));
        else if (S_ISDIR(st.st_mode))
            item += QLatin1Char('/');
        else
            item +=
                (withTimes ? QString::number(qint64(st.st_mtime)) + QLatin1Char(' ') : QString()) +
                QString::fromLatin1(readFile(path).toHex());
        items.append(item);
    }
    items.sort();
    return items;
}

QStringList listing(const QString &root, Links links) {
    QStringList items;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // isDir() looks through a link, so a link to a directory gets its slash only with
        // FollowToDirectories. The iterator does not descend into it either way.
        const bool slash =
            info.isDir() && (links == Links::FollowToDirectories || !info.isSymLink());
        items.append(base.relativeFilePath(path) + (slash ? QStringLiteral("/") : QString()));
    }
    items.sort();
    return items;
}

bool writeFile(const QString &path, const QByteArray &data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // QFile buffers, so a full disk may show up only in flush.
    return file.write(data) == data.size() && file.flush();
}

namespace {

// xorshift32: small, fast and the same on every platform.
quint32 nextRandom(quint32 &state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// The multiplier is odd, so different seeds give different states, apart from the one that would
// give zero and is moved to 1.
quint32 seedState(quint32 seed) {
    // xorshift must never start at zero.
    const quint32 state = seed * 2654435761u + 0x9E3779B9u;
    return state ? state : 1;
}

} // namespace

// An empty result means that the large case can run. Builds without NDEBUG return debugReason and
// check neither space nor sparse files.
QString largeCaseSkipReason(const QString &dir, const QString &debugReason) {
#ifndef NDEBUG
    Q_UNUSED(dir)
    return debugReason;
#else
    Q_UNUSED(debugReason)
    if (QStorageInfo(dir).bytesAvailable() < (qint64(256) << 20))
        return QStringLiteral("less than 256 MiB free in the temporary directory");
    const QString probe = dir + QStringLiteral("/probe");
    QFile file(probe);
    struct stat st;
    // st_blocks counts units of 512 bytes. A 64 MiB file stored in full takes 131072 of them,
    // while the limit of 1 MiB is 2048.
    const bool sparse = file.open(QIODevice::WriteOnly) && file.resize(qint64(64) << 20) &&
                        stat(QFile::encodeName(probe).constData(), &st) == 0 &&
                        qint64(st.st_blocks) * 512 < (qint64(1) << 20);
    file.close();
    QFile::remove(probe);
    return sparse ? QString()
                  : QStringLiteral("the temporary directory's filesystem makes no sparse files");
#endif
}

// Takes a raw deflate stream without a zlib header. False means that it was damaged, too long or
// followed by extra bytes; *out still gets what was decoded, unless the setup failed.
bool inflateAll(const QByteArray &stream, int expectedSize, QByteArray *out) {
    z_stream z = {};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    // The spare byte makes output longer than expected visible as expectedSize + 1 bytes. Such a
    // stream can still end properly, so callers must compare the size as well.
    QByteArray result(expectedSize + 1, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(result.data());
    z.avail_out = uInt(result.size());
    const int status = inflate(&z, Z_FINISH);
    const bool ended = status == Z_STREAM_END && z.avail_in == 0;
    result.resize(int(z.total_out));
    inflateEnd(&z);
    *out = result;
    return ended;
}

QByteArray deflateAll(const QByteArray &data) {
    z_stream stream = {};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, which lets a single call with Z_FINISH complete the
    // stream.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Equal seeds give equal bytes, and a shorter result is the start of a longer one. A negative size
// gives an empty array.
QByteArray randomBytes(int size, quint32 seed) {
    QByteArray bytes(qMax(size, 0), Qt::Uninitialized);
    quint32 state = seedState(seed);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(nextRandom(state) >> 24);
    return bytes;
}

QByteArray textBytes(int size, quint32 seed) {
    static const char *const words[] = {
        "archive", "entry",  "central", "directory", "local",  "header", "deflate",
        "stored",  "record", "comment", "extra",     "field",  "offset", "size",
        "name",    "crc",    "device",  "stream",    "buffer", "plovit", "the",
        "a",       "of",     "and",     "to",        "in",     "zip",    "data"};
    const int wordCount = int(sizeof(words) / sizeof(words[0]));
    QByteArray text;
    // The last word may overshoot size by up to 9 bytes, "directory" plus its separator, which the
    // extra 16 cover before the text is cut.
    text.reserve(qMax(size, 0) + 16);
    quint32 state = seedState(seed);
    int lineLength = 0;
    while (text.size() < size) {
        const quint32 r = nextRandom(state);
        text += words[r % wordCount];
        lineLength += 1;
        // A line ends after 12 words, or earlier by a chance of 1 in 16 when the top four bits are
        // zero.
        if (lineLength >= 12 || (r >> 28) == 0) {
            text += '\n';
            lineLength = 0;
        } else {
            text += ' ';
        }
    }
    text.truncate(qMax(size, 0));
    return text;
}

bool extendedModTime(const QByteArray &extra, qint64 *seconds) {
    // The cast to quint8 keeps bytes from 0x80 up from being sign-extended.
    const auto byte = [&extra](int at) { return quint32(quint8(extra.at(at))); };
    for (int at = 0; at + 4 <= extra.size();) {
        const quint32 id = byte(at) | byte(at + 1) << 8;
        const int size = int(byte(at + 2) | byte(at + 3) << 8);
        // A field that claims more bytes than remain ends the search, and *seconds stays
        // untouched.
        if (at + 4 + size > extra.size())
            return false;
        // The bytes 55 54 05 00 01 start a match: id 0x5455, size 5, then flags with bit 0 set and
        // four time bytes. The time is signed, so FF FF FF FF means -1, a second before 1970.
        if (id == 0x5455 && size >= 5 && (byte(at + 4) & 1)) {
            const quint32 value =
                byte(at + 5) | byte(at + 6) << 8 | byte(at + 7) << 16 | byte(at + 8) << 24;
            *seconds = qint64(qint32(value));
            return true;
        }
        at += 4 + size;
    }
    return false;
}

} // namespace PlovitTest
