#ifndef PLOVIT_COMPRESS_FACADE_H
#define PLOVIT_COMPRESS_FACADE_H

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

#include <plovit/entry_info.h>
#include <plovit/plovit_global.h>

class Plovit;
class QIODevice;

/*!
    One-call compression and extraction over the local file system.

    Every call either completes or leaves the file system as it found it, and
    reports failure only through its result: false, an empty string or an
    empty list (an empty list is also the answer for an empty archive or an
    empty request). Archives are always written new, to a temporary file that
    replaces the target only when it is complete, with deflated entries
    (stored ones where deflating would not make them smaller, as for empty
    files) stamped with their source's modification time and permissions.

    Extraction writes each entry to a temporary file beside its destination
    and moves them all into place only once every entry was read and checked
    (in a directory the call made itself, where nothing can be replaced,
    files are written under their own names); a failed call removes what it
    wrote and the directories it made, and files that were there before stay
    as they were. No path is followed
    through a symbolic link below the destination: a link at a destination
    name is replaced, and an entry whose path meets one is refused. Entries
    that archives from Unix mark as symbolic links become links when their
    target stays inside the destination; the call fails otherwise. Files get
    the archive's permission bits (never setuid, setgid or sticky), or 0644
    when it has none, less the umask.

    The full forms of the calls take options and a QString *error for the
    failure's sentence: compressFile(), compressFiles() and compressDir() with
    CompressOptions, extractDir() and extractFiles() with ExtractOptions,
    addFiles(), which writes into an archive the caller holds open, and
    listFiles(), which lists what compressDir() would write, extractFile()
    and getFileList(). The others are thin conveniences over them, with
    default options and no sentence: compressFile(), compressFiles() and
    compressDir() without options (or, for compressDir(), with options but no
    error), extractDir(), extractFiles(), extractFile() and getFileList()
    without options. ZeCompressAsync (plovit/compress_async.h) and
    ZeCompressJob (plovit/compress_job.h) run the long calls on a thread of
    their own.
*/
class PLOVIT_EXPORT ZeCompress {
public:
    //! Where a call stands, as its progress callback sees it.
    struct Progress {
        //! Entries finished and the call's whole count of them.
        qint64 entriesDone = 0;
        qint64 entriesTotal = 0;
        //! Uncompressed bytes finished and the whole of them.
        qint64 bytesDone = 0;
        qint64 bytesTotal = 0;
        //! The name of the entry that was just finished, or, in a report
        //! inside an entry, of the one being written.
        QString entry;
    };
    /*!
        Called on the thread that made the call, once for each entry finished,
        so that a Qt program can set a progress bar from it directly; the last
        call reports both totals reached (an extraction makes it once every
        file is in place). The call never runs it concurrently.

        Unless progressWithinEntries is cleared in the options, an entry of
        more than 4 MiB is also reported while it is written: at each 4 MiB of its
        uncompressed bytes (an entry of 64 MiB is told of at least 15 times
        before the report that finishes it, whatever the timing), and between
        those at most 100 ms apart while its bytes move. Such a report has
        entriesDone unchanged and bytesDone below bytesTotal; bytesDone never
        goes back. A cancel set from one stops the call within about 4 MiB.
    */
    using ProgressCallback = std::function<void(const Progress &)>;

    //! How extractDir() and extractFiles() with options extract.
    struct ExtractOptions {
        //! Decrypts encrypted entries when usePassword is set.
        QByteArray password;
        bool usePassword = false;
        //! When false, a file or link already at a destination fails the call.
        bool overwrite = true;
        //! Gives each file and directory the modification time its entry
        //! records: the extended timestamp when there is one, else the DOS time.
        bool restoreTimes = true;
        //! The older form of progress, kept for the callers that use it:
        //! called by extractDir() before each entry, with its index, the entry
        //! count the archive declares and the entry's name. onProgress is the
        //! one to use.
        std::function<void(int index, int count, const QString &name)> progress;
        //! Worker threads that inflate and write entries; 0 takes the machine's cores.
        int threads = 0;
        //! Reports entries and bytes done; see ProgressCallback.
        ProgressCallback onProgress;
        //! Also reports inside large entries (the default); see ProgressCallback.
        bool progressWithinEntries = true;
        /*!
            When given, the call checks it while it works and, once it is set,
            ends promptly as a failed call does: nothing it wrote is left. The
            flag must outlive the call; any thread may set it.
        */
        const std::atomic<bool> *cancel = nullptr;
        /*!
            Limits for archives from untrusted sources. A call that would pass
            one fails before it writes past it, as a failed call does, with a
            sentence naming the limit. maxBytes caps the uncompressed bytes the
            call writes in all and maxEntries the entries it extracts (0, the
            default, sets no cap); maxDepth caps the components of an entry's
            name below the destination (0 sets no cap; the default is deeper
            than any real archive goes).
        */
        qint64 maxBytes = 0;
        qint64 maxEntries = 0;
        int maxDepth = 1024;
        /*!
            Told, on the thread that made the call, of what the call noticed
            but could read past, in fixed sentences (such as a central
            directory that holds more entries than its end record counts);
            without it the call prints them as warnings through qWarning().
        */
        std::function<void(const QString &warning)> onWarning;
        /*!
            The memory the call's decoders may take together, in bytes (0, the
            default, is 1 GiB): its workers share it, waiting for one another
            where their entries need more at once, and an entry whose decoder
            alone would need more (an LZMA dictionary, an xz stream) fails the
            call before anything is written, with a sentence naming the limit.
            See Plovit::setMemoryLimit().
        */
        qint64 memoryLimit = 0;
        //! The largest zstd window accepted, as a power of two (0: 27, zstd's
        //! default); see Plovit::setZstdWindowLogMax().
        int zstdWindowLogMax = 0;
    };

    //! Which names compressDir() with options takes from the tree.
    struct CompressOptions {
        /*!
            QDir::Files takes files; QDir::Hidden adds names that begin with a
            dot (files, and directories to descend); QDir::Dirs writes an entry
            for every directory below the source, so that empty ones are kept.
            The default is the selection of compressDir() without options;
            zipDefaults() gives that of zip -r.
        */
        QDir::Filters filters = QDir::Files;
        //! Descends into subdirectories.
        bool recurse = true;
        //! Encrypts every file's entry with password when usePassword is set.
        QByteArray password;
        bool usePassword = false;
        //! The cipher for a password: WinZip AES (PlovitNewInfo::Aes256 and the
        //! others) is the one to choose; Traditional is weak and kept for old readers.
        PlovitNewInfo::Encryption encryption = PlovitNewInfo::Traditional;
        //! Worker threads that read and deflate; 0 takes the machine's cores.
        //! The archive's bytes are the same whatever the count.
        int threads = 0;
        //! Reports entries and bytes done; see ProgressCallback.
        ProgressCallback onProgress;
        //! Also reports inside large files (the default); see ProgressCallback.
        bool progressWithinEntries = true;
        //! As ExtractOptions::cancel: a cancelled call leaves the old archive, or none.
        const std::atomic<bool> *cancel = nullptr;
        /*!
            The compression method of every file's entry: 8 deflate (the
            default, which every reader reads), 12 bzip2, 14 LZMA, 93 zstd or
            95 xz, as far as this build writes them (Plovit::writableMethods());
            0 stores. Another method fails the call before anything is written,
            with a sentence naming it. Deflate and zstd files are cut into 1 MiB
            blocks (zstd: independent frames of one stream) for the threads;
            a bzip2, LZMA or xz file is one stream, compressed by one thread,
            and one past 8 MiB by the writing thread as it is read, so that
            memory stays bounded. No encoder runs threads of its own (xz's and
            zstd's would make the bytes depend on the count).
        */
        int method = 8;
        /*!
            The method's own compression level: -1 its default, 0 stores every
            file, and from 1 (fastest) up to the method's maximum (smallest):
            deflate 1-9 (default 6; 1-12 where libdeflate compresses, 10-12 the
            smallest), bzip2 1-9 (block size in 100 kB, default
            9), LZMA and xz 1-9 (the xz tool's presets, default 6), zstd 1-22
            (default 3). At any level a file that compressing does not make
            smaller is stored. A level off the scale fails the call before
            anything is written ("level 23 is out of range for Zstandard (1-22)"),
            but for deflate, which takes it to the nearest end of its scale as it
            always has.
        */
        int level = -1;
        /*!
            Told, on the thread that made the call, of each name that
            compressDir() and listFiles() pass over in the tree, in the fixed
            sentences "skipping P: broken link", "skipping P: link loop" (a
            link back to a directory above it) and "skipping P: not a regular
            file" (a FIFO, a socket, a device), where P is the source directory
            as the caller named it joined with the name below it. Broken links
            and special files are told of only where QDir::Files is in
            filters, and hidden ones only with QDir::Hidden. Without it the
            walk passes over them silently, as compressDir() always has.
        */
        std::function<void(const QString &warning)> onWarning;
        //! Every file, hidden ones too, and every directory: as zip -r archives a tree.
        static CompressOptions zipDefaults();
    };

    //! A file, or a directory, that addFiles() writes as the entry \a entryName.
    struct FileSource {
        QString path;
        //! The entry's name; a directory's entry gets a trailing "/" when it has none.
        QString entryName;
    };

    /*!
        Appends \a files, in their order, to \a archive, which the caller
        opened for writing and closes: files are read and deflated on
        \a options' threads as the compressing calls do, and the bytes
        written are the same whatever the thread count. A source that is a
        directory becomes a stored entry without data, and its contents are
        not added. Filters and recursion in \a options are not used.

        On failure (a source that cannot be read, a refused entry, or the
        cancel flag set) the call returns false with a sentence in \a error,
        when given: the entries of the sources before the failing one are
        complete in the archive, nothing of the failing one or those after it
        is, and the archive can still be closed as a valid archive of what it
        holds, or discarded.
    */
    static bool addFiles(Plovit *archive, const QList<FileSource> &files,
                         const CompressOptions &options, QString *error);

    /*!
        The sources compressDir() with \a options writes from \a sourceDir, in
        the order of its entries and with its selection (filters, recursion,
        hidden names, links back to an ancestor not followed): each with its
        path (\a sourceDir as given joined with the name) and its entry name
        relative to \a sourceDir, a directory's ending in "/". The file at
        \a archivePath, when it lies in the tree, is left out as compressDir()
        leaves out its own archive; a null string leaves nothing out. Names
        passed over go to options.onWarning. On failure the list is empty and
        \a error, when given, tells why in a sentence; an empty directory gives
        an empty list and an empty error.
    */
    static QList<FileSource> listFiles(QString sourceDir, const CompressOptions &options,
                                       QString archivePath, QString *error);

    //! Writes \a sourcePath into a new archive as an entry named by its last path component.
    static bool compressFile(QString archivePath, QString sourcePath);
    //! Writes each file of \a sourcePaths, in order, named by its last path component.
    static bool compressFiles(QString archivePath, QStringList sourcePaths);
    /*!
        Writes the files of \a sourceDir (with \a recurse, of its whole tree,
        subdirectories first), named by their paths relative to \a sourceDir.
        Hidden files and empty directories are left out, the archive never adds
        itself, and a link back to an ancestor is not followed again.
    */
    static bool compressDir(QString archivePath, QString sourceDir, bool recurse = true);
    //! compressDir() taking the names \a options select; directory entries end in "/".
    static bool compressDir(QString archivePath, QString sourceDir, const CompressOptions &options);
    /*!
        compressDir(), compressFiles() and compressFile() as \a options say
        (filters and recursion concern compressDir() alone); on failure
        \a error, when given, tells why in a sentence. compressDir() is
        listFiles() followed by addFiles() on a new archive.
    */
    static bool compressDir(QString archivePath, QString sourceDir, const CompressOptions &options,
                            QString *error);
    static bool compressFiles(QString archivePath, QStringList sourcePaths,
                              const CompressOptions &options, QString *error);
    static bool compressFile(QString archivePath, QString sourcePath,
                             const CompressOptions &options, QString *error);

    /*!
        compressDir(), compressFiles() and compressFile() with \a options and
        \a error, writing the new archive into \a device instead of a file:
        the same entries, through a Plovit in mdCreate on the device, which
        the call opens when it is not open, and closes. On a sequential device
        (a pipe, a QProcess, a socket) the archive goes front to back: stored
        entries (level 0, and files that compressing does not make smaller)
        carry their CRC and sizes in their local headers, the file read twice
        where it is large, so that stream readers such as Java's
        ZipInputStream take them; other entries above 1 MiB have them in a
        data descriptor, and a large one that does not come out smaller stays
        compressed, as it cannot be taken back. A random-access device gets
        what the path form would write. A device that is a file is left out
        of compressDir()'s walk. There is no temporary to fall back on: a
        failed call leaves the device without the archive's end records, so
        that no reader takes what it holds for a whole archive.
    */
    static bool compressDir(QIODevice *device, QString sourceDir, const CompressOptions &options,
                            QString *error);
    static bool compressFiles(QIODevice *device, QStringList sourcePaths,
                              const CompressOptions &options, QString *error);
    static bool compressFile(QIODevice *device, QString sourcePath, const CompressOptions &options,
                             QString *error);

    //! Every entry name, in directory order; empty when the archive cannot be read.
    static QStringList getFileList(QString archivePath);
    /*!
        Extracts the entry named \a entryName (the last of that exact name, or
        else the last that matches ignoring case, as extractDir() leaves the
        last of two entries on one path) to \a destPath, or, when
        that is empty, to the entry's name below the current directory.
        Returns the written file's absolute path.
    */
    static QString extractFile(QString archivePath, QString entryName,
                               QString destPath = QString());
    /*!
        Extracts each of \a entryNames below \a destDir and returns the written
        paths in the same order; folder entries are made as directories and
        reported with a trailing "/". Each name selects the last entry of
        exactly that name, or else the last that matches it ignoring case, and is
        written under the name as given. A name that would land outside
        \a destDir fails the call.
    */
    static QStringList extractFiles(QString archivePath, QStringList entryNames,
                                    QString destDir = QString());
    /*!
        Extracts every entry below \a destDir, each from its own place in the
        directory: entries that differ only in case are separate files, and of
        two entries on one path the later one's bytes remain (the result still
        lists both). Entries named "." or "./" name \a destDir itself and are
        skipped. Results are in directory order.
    */
    static QStringList extractDir(QString archivePath, QString destDir = QString());
    /*!
        extractDir() as \a options say; on failure \a error, when given,
        tells why in a sentence.
    */
    static QStringList extractDir(QString archivePath, QString destDir,
                                  const ExtractOptions &options, QString *error);
    //! extractFiles() as \a options say; \a error as for extractDir().
    static QStringList extractFiles(QString archivePath, QStringList entryNames, QString destDir,
                                    const ExtractOptions &options, QString *error);

    /*!
        getFileList() and extractFile() as \a options say, like the other
        calls with options: on failure the result is empty and \a error, when
        given, tells why in a sentence ("no entry named "x.txt"", "cannot open
        /p/a.zip as a ZIP archive"). getFileList() heeds options.onWarning
        alone; extractFile() all of them but the thread count (one entry is
        written by the calling thread) and the older progress member.
    */
    static QStringList getFileList(QString archivePath, const ExtractOptions &options,
                                   QString *error);
    static QString extractFile(QString archivePath, QString entryName, QString destPath,
                               const ExtractOptions &options, QString *error);

    /*!
        Where an entry named \a entryName lands below \a destDir: the cleaned
        absolute path, or a null string when the name is empty, absolute,
        climbs out of \a destDir or names \a destDir itself. Backslashes count
        as separators. Extraction uses this check for every name.
    */
    static QString containedPath(QString destDir, QString entryName);
};

#endif
