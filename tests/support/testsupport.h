#ifndef PLOVIT_TESTS_TESTSUPPORT_H
#define PLOVIT_TESTS_TESTSUPPORT_H

#include <QByteArray>
#include <QString>
#include <QtTest>

// Warnings are behaviour: every test expects its warnings by exact text, and a
// warning nobody expected fails the test. Each test class calls
// PlovitTest::guardWarnings() from init() and PlovitTest::checkWarnings() from
// cleanup(), and announces expected warnings with PlovitTest::expectWarning()
// (not QTest::ignoreMessage alone: the guard knows only what is announced here).
namespace PlovitTest {

// The methods whose libraries this build found (each is optional).
#ifdef PLOVIT_TEST_HAVE_BZIP2
constexpr bool kHaveBzip2 = true;
#else
constexpr bool kHaveBzip2 = false;
#endif
#ifdef PLOVIT_TEST_HAVE_LZMA
constexpr bool kHaveLzma = true;
#else
constexpr bool kHaveLzma = false;
#endif
#ifdef PLOVIT_TEST_HAVE_ZSTD
constexpr bool kHaveZstd = true;
#else
constexpr bool kHaveZstd = false;
#endif
// The deflate implementations beside zlib (libdeflate compresses, ISA-L inflates).
#ifdef PLOVIT_TEST_HAVE_LIBDEFLATE
constexpr bool kHaveLibdeflate = true;
#else
constexpr bool kHaveLibdeflate = false;
#endif
#ifdef PLOVIT_TEST_HAVE_ISAL
constexpr bool kHaveIsal = true;
#else
constexpr bool kHaveIsal = false;
#endif

void guardWarnings();
void checkWarnings();
void expectWarning(const char *text);

// The repository root, and a directory for scratch files that lives as long
// as the process.
QString sourceDir();
QString scratchDir();

QByteArray readFile(const QString &path);
// The CRC-32 of count copies of byte (of zero bytes), without reading them.
quint32 crcOfRepeated(char byte, quint64 count);
quint32 crcOfZeros(quint64 count);
// Every name below root with its mode and bytes, link text or "/" (and with
// withTimes the files' modification seconds), sorted: two equal snapshots
// mean the same tree.
QStringList treeSnapshot(const QString &root, bool withTimes = false);
bool writeFile(const QString &path, const QByteArray &data);
// Every file and directory below root, relative, sorted, hidden ones
// included; directories end in "/", and so do links to directories unless
// links are listed as names.
enum class Links { FollowToDirectories, AsNames };
QStringList listing(const QString &root, Links links);

// The example tool of this build, or an empty string where it is not built:
// examples/CMakeLists.txt gives the tests that run it PLOVIT_TOOL_PATH, so
// this is read where each such test is compiled.
inline QString toolPath() {
#ifdef PLOVIT_TOOL_PATH
    return QStringLiteral(PLOVIT_TOOL_PATH);
#else
    return QString();
#endif
}

// Why a test of entries past 4 GiB cannot run here, or an empty string: it
// runs in the optimised builds only (debugReason tells why elsewhere), with
// 256 MiB free and sparse files in dir.
QString largeCaseSkipReason(const QString &dir, const QString &debugReason);

// zlib's raw inflate of a whole stream of expectedSize bytes into out: true
// when it ends exactly where the stream's bytes do.
bool inflateAll(const QByteArray &stream, int expectedSize, QByteArray *out);
// zlib's raw deflate of data at level 6, in one stream.
QByteArray deflateAll(const QByteArray &data);

// Reproducible pseudo-random bytes, and compressible text.
QByteArray randomBytes(int size, quint32 seed);
QByteArray textBytes(int size, quint32 seed);

// The modification time of an extended timestamp field (0x5455) among extra
// bytes, read by hand: true with the seconds since the epoch when one is there.
bool extendedModTime(const QByteArray &extra, qint64 *seconds);

} // namespace PlovitTest

#define PLOVIT_GUARD_WARNINGS()                                                                    \
    void init() {                                                                                  \
        PlovitTest::guardWarnings();                                                               \
    }                                                                                              \
    void cleanup() {                                                                               \
        PlovitTest::checkWarnings();                                                               \
    }

#endif
