// plovit: a small ZIP tool built only on the library's public classes.
//
//   plovit [--password PW [--aes]] zip ARCHIVE PATH...
//   plovit list ARCHIVE
//   plovit [--password PW] test ARCHIVE
//   plovit [--password PW] [-o] unzip ARCHIVE [DIR]

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

namespace {

const qint64 blockSize = 64 * 1024;

enum ExitCode { exitOk = 0, exitFailure = 1, exitUsage = 2 };

void print(FILE *stream, const QString &text) {
    fputs(text.toLocal8Bit().constData(), stream);
}

QString number(qint64 value) {
    return QString::number(value);
}

int fail(const QString &message) {
    print(stderr, QStringLiteral("plovit: %1\n").arg(message));
    return exitFailure;
}

const char usageText[] = "usage: plovit [--password PW] [-o] COMMAND ARGS\n"
                         "\n"
                         "  zip ARCHIVE PATH...   write a new archive of files and directories\n"
                         "  list ARCHIVE          list entries: sizes, method, CRC, date, name\n"
                         "  test ARCHIVE          read every entry and check its CRC\n"
                         "  unzip ARCHIVE [DIR]   extract every entry below DIR (default: .)\n"
                         "\n"
                         "--password PW encrypts (zip) or decrypts (test, unzip) entries with\n"
                         "the traditional PKWARE cipher.\n"
                         "--aes (zip) encrypts with WinZip AES-256 instead: much stronger, and\n"
                         "read by 7-Zip, WinZip, libarchive and current systems' tools.\n"
                         "-o lets unzip replace files that exist; without it, unzip refuses\n"
                         "and changes nothing.\n";

int usage(const QString &problem = QString()) {
    if (!problem.isEmpty())
        print(stderr, QStringLiteral("plovit: %1\n").arg(problem));
    fputs(usageText, problem.isEmpty() ? stdout : stderr);
    return problem.isEmpty() ? exitOk : exitUsage;
}

// One line on standard error that is rewritten for every item, shown only
// when someone is watching a terminal.
class Progress {
public:
    Progress(const QString &verb, int total)
        : verb_(verb), total_(total), enabled_(isatty(fileno(stderr)) != 0) {}
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void step(int index, const QString &name) {
        if (!enabled_)
            return;
        QString line =
            QStringLiteral("%1 [%2/%3] %4").arg(verb_).arg(index + 1).arg(total_).arg(name);
        if (line.size() > 76)
            line = line.left(73) + QStringLiteral("...");
        print(stderr, QStringLiteral("\r%1\033[K").arg(line));
        fflush(stderr);
    }
    void clear() {
        if (!enabled_)
            return;
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }

private:
    QString verb_;
    int total_;
    bool enabled_;
};

// --- zip ------------------------------------------------------------------

struct Item {
    QString path;
    QString name; // entry name, ending in "/" for a directory
    bool directory = false;
};

struct Collector {
    QString archiveCanonical;
    QStringList walk; // canonical paths of the directories being descended
    QList<Item> items;

    void addDirectory(const QString &path, const QString &name) {
        if (!name.isEmpty())
            items.append(Item{path, name, true});
        const QString prefix = name;
        const QFileInfoList children = QDir(path).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &child : children) {
            const QString childName = prefix + child.fileName();
            if (child.isSymLink() && !child.exists()) {
                print(stderr,
                      QStringLiteral("plovit: skipping %1: broken link\n").arg(child.filePath()));
            } else if (child.isDir()) {
                const QString canonical = child.canonicalFilePath();
                // A link back to an ancestor would be followed forever.
                if (walk.contains(canonical)) {
                    print(stderr,
                          QStringLiteral("plovit: skipping %1: link loop\n").arg(child.filePath()));
                    continue;
                }
                walk.append(canonical);
                addDirectory(child.filePath(), childName + QLatin1Char('/'));
                walk.removeLast();
            } else if (child.isFile()) {
                if (child.canonicalFilePath() != archiveCanonical)
                    items.append(Item{child.filePath(), childName, false});
            } else {
                print(stderr, QStringLiteral("plovit: skipping %1: not a regular file\n")
                                  .arg(child.filePath()));
            }
        }
    }
};

// zip --aes: the password encrypts with AES-256 (AE-2) rather than the traditional cipher.
bool zipWithAes = false;

int writeEntry(Plovit &archive, const Item &item, const char *password, qint64 *bytesIn) {
    PlovitNewInfo newInfo(item.name, item.path);
    if (zipWithAes)
        newInfo.encryption = PlovitNewInfo::Aes256;
    newInfo.setFilePermissions(item.path);
    QFile source(item.path);
    if (!item.directory && !source.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(item.path, source.errorString()));
    PlovitFile entry(&archive);
    // Folders carry no data: stored and never encrypted, as Info-ZIP writes them.
    if (!entry.open(QIODevice::WriteOnly, newInfo, item.directory ? nullptr : password, 0,
                    item.directory ? 0 : 8, -1, false, -15, 8, 0))
        return fail(
            QStringLiteral("cannot start entry %1: %2").arg(item.name, entry.errorString()));
    if (!item.directory) {
        QByteArray buffer(int(blockSize), Qt::Uninitialized);
        for (;;) {
            const qint64 count = source.read(buffer.data(), blockSize);
            if (count < 0)
                return fail(
                    QStringLiteral("error reading %1: %2").arg(item.path, source.errorString()));
            if (count == 0)
                break;
            if (entry.write(buffer.constData(), count) != count)
                return fail(QStringLiteral("error writing entry %1: %2")
                                .arg(item.name, entry.errorString()));
            *bytesIn += count;
        }
    }
    entry.close();
    if (entry.getZipError() != ZA_OK)
        return fail(
            QStringLiteral("error finishing entry %1: %2").arg(item.name, entry.errorString()));
    return exitOk;
}

int commandZip(const QStringList &args, const QByteArray &password, bool hasPassword) {
    if (args.size() < 2)
        return usage(QStringLiteral("zip needs an archive and at least one path"));
    const QString archivePath = args.at(0);
    const QFileInfo archiveInfo(archivePath);
    if (!archiveInfo.absoluteDir().exists())
        return fail(QStringLiteral("cannot create %1: no directory %2")
                        .arg(archivePath, archiveInfo.absolutePath()));

    Collector collector;
    collector.archiveCanonical =
        archiveInfo.absoluteDir().canonicalPath() + QLatin1Char('/') + archiveInfo.fileName();
    for (int i = 1; i < args.size(); ++i) {
        const QFileInfo info(args.at(i));
        if (!info.exists())
            return fail(QStringLiteral("%1: no such file or directory").arg(args.at(i)));
        if (info.isDir()) {
            // "dir" gives entries dir/..., as zip -r does; "." gives bare names.
            const QString clean = QDir::cleanPath(args.at(i));
            QString base = QFileInfo(clean).fileName();
            if (clean == QLatin1String("."))
                base.clear();
            else if (base == QLatin1String(".."))
                base = QFileInfo(info.canonicalFilePath()).fileName();
            collector.walk = QStringList(info.canonicalFilePath());
            collector.addDirectory(info.filePath(),
                                   base.isEmpty() ? QString() : base + QLatin1Char('/'));
        } else if (info.isFile()) {
            if (info.canonicalFilePath() != collector.archiveCanonical)
                collector.items.append(Item{info.filePath(), info.fileName(), false});
        } else {
            return fail(QStringLiteral("%1: not a regular file or directory").arg(args.at(i)));
        }
    }

    Plovit archive(archivePath);
    if (!archive.open(Plovit::mdCreate))
        return fail(QStringLiteral("cannot create %1").arg(archivePath));
    const char *pw = hasPassword ? password.constData() : nullptr;
    qint64 bytesIn = 0;
    {
        Progress progress(QStringLiteral("adding"), collector.items.size());
        for (int i = 0; i < collector.items.size(); ++i) {
            progress.step(i, collector.items.at(i).name);
            if (writeEntry(archive, collector.items.at(i), pw, &bytesIn) != exitOk) {
                progress.clear();
                archive.close();
                QFile::remove(archivePath);
                return fail(QStringLiteral("%1 not written").arg(archivePath));
            }
        }
    }
    archive.close();
    if (archive.getZipError() != ZA_OK) {
        QFile::remove(archivePath);
        return fail(QStringLiteral("error finishing %1 (status %2)")
                        .arg(archivePath, number(archive.getZipError())));
    }
    print(stdout, QStringLiteral("%1: %2 entries, %3 bytes in, %4 bytes out\n")
                      .arg(archivePath, number(collector.items.size()), number(bytesIn),
                           number(QFileInfo(archivePath).size())));
    return exitOk;
}

// --- reading commands -------------------------------------------------------

bool openArchive(Plovit &archive, const QString &path) {
    if (!QFileInfo(path).isFile()) {
        fail(QStringLiteral("%1: no such archive").arg(path));
        return false;
    }
    if (!archive.open(Plovit::mdUnzip)) {
        fail(QStringLiteral("%1: not a readable ZIP archive").arg(path));
        return false;
    }
    return true;
}

// Every entry's record in directory order, or false when the directory
// cannot be read to its end.
bool readDirectory(Plovit &archive, QList<PlovitFileInfo> *entries) {
    PlovitFileInfo info;
    for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
        if (!archive.getCurrentFileInfo(&info))
            return false;
        entries->append(info);
    }
    return archive.getZipError() == ZA_OK;
}

QString methodName(const PlovitFileInfo &info) {
    // AES entries show the compression under the encryption.
    const quint16 method = info.dataMethod();
    if (method == 0)
        return QStringLiteral("Stored");
    if (method == 8)
        return QStringLiteral("Defl:") + QLatin1Char("NXFS"[(info.flags >> 1) & 3]);
    return QStringLiteral("Unk:%1").arg(method, 3, 10, QLatin1Char('0'));
}

int ratio(quint64 compressed, quint64 uncompressed) {
    if (uncompressed == 0 || compressed >= uncompressed)
        return 0;
    return int(100 - (compressed * 100 + uncompressed / 2) / uncompressed);
}

int commandList(const QStringList &args) {
    if (args.size() != 1)
        return usage(QStringLiteral("list needs exactly one archive"));
    Plovit archive(args.at(0));
    if (!openArchive(archive, args.at(0)))
        return exitFailure;
    QList<PlovitFileInfo> entries;
    if (!readDirectory(archive, &entries))
        return fail(QStringLiteral("%1: damaged central directory").arg(args.at(0)));
    const QString comment = archive.getComment();

    print(stdout, QStringLiteral("Archive:  %1\n").arg(args.at(0)));
    print(stdout,
          QStringLiteral(" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
                         "--------  ------  ------- ---- ---------- ----- --------  ----\n"));
    quint64 totalIn = 0;
    quint64 totalOut = 0;
    for (const PlovitFileInfo &info : std::as_const(entries)) {
        const QString when = info.dateTime.isValid()
                                 ? info.dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                 : QStringLiteral("0000-00-00 00:00");
        // One pass over the pattern, so a "%" in a name is printed as it is.
        print(
            stdout,
            QStringLiteral("%1  %2 %3 %4% %5 %6  %7%8\n")
                .arg(QStringLiteral("%1").arg(info.uncompressedSize, 8),
                     QStringLiteral("%1").arg(methodName(info), -6),
                     QStringLiteral("%1").arg(info.compressedSize, 8),
                     QStringLiteral("%1").arg(ratio(info.compressedSize, info.uncompressedSize), 3),
                     when, QStringLiteral("%1").arg(info.crc, 8, 16, QLatin1Char('0')), info.name,
                     !(info.flags & 1) ? QString()
                     : info.isAes() ? QStringLiteral("  (encrypted, AES-%1)").arg(info.aesKeyBits())
                                    : QStringLiteral("  (encrypted)")));
        totalIn += info.uncompressedSize;
        totalOut += info.compressedSize;
    }
    print(stdout,
          QStringLiteral("--------          -------  ---                            -------\n"
                         "%1         %2 %3%                            %4 %5\n")
              .arg(totalIn, 8)
              .arg(totalOut, 8)
              .arg(ratio(totalOut, totalIn), 3)
              .arg(entries.size())
              .arg(entries.size() == 1 ? QStringLiteral("entry") : QStringLiteral("entries")));
    if (!comment.isEmpty())
        print(stdout, QStringLiteral("Comment: %1\n").arg(comment));
    return exitOk;
}

// Opens the archive's current entry, with the password when it is encrypted.
bool openEntry(PlovitFile &entry, const PlovitFileInfo &info, const QByteArray &password,
               bool hasPassword, QString *why) {
    const bool encrypted = (info.flags & 1) != 0;
    if (encrypted && !hasPassword) {
        *why = QStringLiteral("encrypted; give --password");
        return false;
    }
    if (!entry.open(QIODevice::ReadOnly, encrypted ? password.constData() : nullptr)) {
        *why = entry.getZipError() == ZA_BAD_PASSWORD
                   ? QStringLiteral("wrong password")
                   : QStringLiteral("cannot open: %1").arg(entry.errorString());
        return false;
    }
    return true;
}

// Reads the open entry to its end into sink (when given), then closes it so
// that the CRC is compared.
bool copyEntry(PlovitFile &entry, const PlovitFileInfo &info, QFile *sink, QString *why) {
    QByteArray buffer(int(blockSize), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = entry.read(buffer.data(), blockSize);
        if (count < 0 || entry.getZipError() != ZA_OK) {
            *why = QStringLiteral("damaged data: %1").arg(entry.errorString());
            return false;
        }
        if (count == 0)
            break;
        if (sink && sink->write(buffer.constData(), count) != count) {
            *why = QStringLiteral("cannot write %1: %2").arg(sink->fileName(), sink->errorString());
            return false;
        }
        total += count;
    }
    entry.close();
    if (entry.getZipError() == ZA_CRC_ERROR) {
        *why = QStringLiteral("CRC mismatch (wrong password or damaged data)");
        return false;
    }
    if (entry.getZipError() != ZA_OK) {
        *why = QStringLiteral("damaged data: %1").arg(entry.errorString());
        return false;
    }
    if (total != qint64(info.uncompressedSize)) {
        *why = QStringLiteral("size %1 instead of %2").arg(total).arg(info.uncompressedSize);
        return false;
    }
    return true;
}

int commandTest(const QStringList &args, const QByteArray &password, bool hasPassword) {
    if (args.size() != 1)
        return usage(QStringLiteral("test needs exactly one archive"));
    Plovit archive(args.at(0));
    if (!openArchive(archive, args.at(0)))
        return exitFailure;
    QList<PlovitFileInfo> entries;
    if (!readDirectory(archive, &entries))
        return fail(QStringLiteral("%1: damaged central directory").arg(args.at(0)));

    int failures = 0;
    Progress progress(QStringLiteral("testing"), entries.size());
    int index = 0;
    for (bool more = archive.goToFirstFile(); more && index < entries.size();
         more = archive.goToNextFile(), ++index) {
        const PlovitFileInfo &info = entries.at(index);
        progress.step(index, info.name);
        PlovitFile entry(&archive);
        QString why;
        if (!openEntry(entry, info, password, hasPassword, &why) ||
            !copyEntry(entry, info, nullptr, &why)) {
            progress.clear();
            print(stderr, QStringLiteral("plovit: %1: %2\n").arg(info.name, why));
            ++failures;
        }
    }
    progress.clear();
    if (failures > 0)
        return fail(QStringLiteral("%1: %2 of %3 entries failed")
                        .arg(args.at(0), number(failures), number(entries.size())));
    print(stdout, QStringLiteral("%1: %2 entries tested, no errors\n")
                      .arg(args.at(0), number(entries.size())));
    return exitOk;
}

// Extraction goes through ZeCompress, which stages every entry and moves
// them into place only when all were read: a failure leaves the directory as
// it was. An existing file is replaced only with -o.
int commandUnzip(const QStringList &args, const QByteArray &password, bool hasPassword,
                 bool overwrite) {
    if (args.isEmpty() || args.size() > 2)
        return usage(QStringLiteral("unzip needs an archive and at most one directory"));
    const QString archivePath = args.at(0);
    const QString destDir = args.size() > 1 ? args.at(1) : QStringLiteral(".");
    QList<PlovitFileInfo> entries;
    {
        Plovit archive(archivePath);
        if (!openArchive(archive, archivePath))
            return exitFailure;
        if (!readDirectory(archive, &entries))
            return fail(QStringLiteral("%1: damaged central directory").arg(archivePath));
    }
    if (!hasPassword) {
        for (const PlovitFileInfo &info : std::as_const(entries)) {
            if (info.flags & 1)
                return fail(QStringLiteral("%1: encrypted; give --password").arg(info.name));
        }
    }

    ZeCompress::ExtractOptions options;
    options.password = password;
    options.usePassword = hasPassword;
    options.overwrite = overwrite;
    options.restoreTimes = true;
    Progress progress(QStringLiteral("extracting"), entries.size());
    options.progress = [&progress](int index, int, const QString &name) {
        progress.step(index, name);
    };
    QString error;
    const QStringList written = ZeCompress::extractDir(archivePath, destDir, options, &error);
    progress.clear();
    // An empty result is also the answer for an archive of nothing to write.
    if (written.isEmpty() && !error.isEmpty()) {
        if (error.startsWith(QLatin1String("refusing to overwrite")))
            error += QStringLiteral(" (give -o to overwrite)");
        return fail(error);
    }
    print(stdout, QStringLiteral("%1: %2 entries extracted into %3\n")
                      .arg(archivePath, number(entries.size()), destDir));
    return exitOk;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);

    QByteArray password;
    bool hasPassword = false;
    bool overwrite = false;
    QStringList positional;
    bool optionsDone = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (optionsDone || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            positional.append(arg);
        } else if (arg == QLatin1String("--")) {
            optionsDone = true;
        } else if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            return usage();
        } else if (arg == QLatin1String("-o")) {
            overwrite = true;
        } else if (arg == QLatin1String("--password") || arg == QLatin1String("-P")) {
            if (i + 1 >= args.size())
                return usage(QStringLiteral("%1 needs a value").arg(arg));
            password = args.at(++i).toLocal8Bit();
            hasPassword = true;
        } else if (arg == QLatin1String("--aes")) {
            zipWithAes = true;
        } else if (arg.startsWith(QLatin1String("--password="))) {
            password = arg.mid(int(qstrlen("--password="))).toLocal8Bit();
            hasPassword = true;
        } else {
            return usage(QStringLiteral("unknown option %1").arg(arg));
        }
    }
    if (positional.isEmpty())
        return usage(QStringLiteral("no command given"));

    const QString command = positional.takeFirst();
    if (overwrite && command != QLatin1String("unzip"))
        return usage(QStringLiteral("-o applies to unzip only"));
    if (zipWithAes && (command != QLatin1String("zip") || !hasPassword))
        return usage(QStringLiteral("--aes applies to zip with --password"));
    if (command == QLatin1String("zip"))
        return commandZip(positional, password, hasPassword);
    if (command == QLatin1String("unzip"))
        return commandUnzip(positional, password, hasPassword, overwrite);
    if (command == QLatin1String("test"))
        return commandTest(positional, password, hasPassword);
    if (command == QLatin1String("list")) {
        if (hasPassword)
            return usage(QStringLiteral("--password does not apply to list"));
        return commandList(positional);
    }
    return usage(QStringLiteral("unknown command %1").arg(command));
}
