// Writes the input to an archive file and extracts it with ZeCompress into a
// fresh directory. Nothing may appear outside that directory, a failed call
// leaves no file behind, and every reported path lies inside it.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <plovit/compress_facade.h>

#include "fuzz_common.h"

namespace {

// root/archive.zip   the input
// root/cwd/          the working directory; stays empty
// root/box/dest/     the destination, made anew for every input
struct Sandbox {
    QTemporaryDir dir;
    QString root;
    QString archive;
    QString cwd;
    QString box;
    QString dest;

    Sandbox() {
        FUZZ_CHECK(dir.isValid());
        root = QDir(dir.path()).canonicalPath();
        archive = root + QStringLiteral("/archive.zip");
        cwd = root + QStringLiteral("/cwd");
        box = root + QStringLiteral("/box");
        dest = box + QStringLiteral("/dest");
        FUZZ_CHECK(QDir().mkpath(cwd));
        FUZZ_CHECK(QDir().mkpath(box));
        FUZZ_CHECK(QDir::setCurrent(cwd));
    }
};

Sandbox *sandbox = nullptr;

bool isInside(const QString &path, const QString &dir) {
    return path.startsWith(dir + QLatin1Char('/'));
}

// Everything under root that the extraction may have made or touched.
void checkNothingOutside(const Sandbox &box) {
    QDirIterator it(box.root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == box.archive || path == box.cwd || path == box.box || path == box.dest ||
            isInside(path, box.dest))
            continue;
        fprintf(stderr, "written outside the destination: %s\n", path.toLocal8Bit().constData());
        FuzzSupport::fail("extraction escaped its directory", __FILE__, __LINE__);
    }
}

bool hasRegularFile(const QString &dir) {
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    return it.hasNext();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzSupport::install();
    sandbox = new Sandbox;
    // libFuzzer ends a timed run with exit(); the sandbox goes with it.
    atexit([] {
        QDir::setCurrent(QDir::tempPath());
        delete sandbox;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Sandbox &box = *sandbox;
    {
        QFile file(box.archive);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
    }
    FUZZ_CHECK(QDir().mkpath(box.dest));

    // Absolute names must not reach their own place either.
    const QStringList names = ZeCompress::getFileList(box.archive);
    QSet<QString> absentBefore;
    for (const QString &name : names) {
        QString path = name;
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        // A name holding a zero byte names no file at all.
        if (path.contains(QChar(0)))
            continue;
        if (QFileInfo(path).isAbsolute() && !QFileInfo::exists(path))
            absentBefore.insert(path);
    }

    const QStringList written = ZeCompress::extractDir(box.archive, box.dest);

    checkNothingOutside(box);
    for (const QString &path : absentBefore)
        FUZZ_CHECK(!QFileInfo::exists(path));
    if (written.isEmpty()) {
        // A failed extraction removes every file it wrote; folders may stay.
        FUZZ_CHECK(!hasRegularFile(box.dest));
    } else {
        // Names of the destination itself ("." and "./") are skipped.
        int skipped = 0;
        for (const QString &name : names) {
            QString path = name;
            path.replace(QLatin1Char('\\'), QLatin1Char('/'));
            if (QDir::cleanPath(QStringLiteral("/") + path) == QLatin1String("/") &&
                !path.contains(QLatin1String("..")))
                ++skipped;
        }
        FUZZ_CHECK(written.size() == names.size() - skipped);
        for (const QString &path : written) {
            FUZZ_CHECK(isInside(QDir::cleanPath(path), box.dest));
            // A link entry may point at a name no entry filled.
            FUZZ_CHECK(QFileInfo::exists(path) || QFileInfo(path).isSymLink());
        }
    }
    FUZZ_CHECK(QDir(box.dest).removeRecursively());
    return 0;
}
