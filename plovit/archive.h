#ifndef PLOVIT_ARCHIVE_H
#define PLOVIT_ARCHIVE_H

#include <QList>
#include <QString>
#include <QStringList>

#include <plovit/engine/filefunc.h>
#include <plovit/entry_info.h>
#include <plovit/plovit_global.h>

class QIODevice;
class QTextCodec;
class PlovitPrivate;

/*!
    A ZIP archive on a file name or on a caller's QIODevice: a random-access
    one in every mode, a sequential one (a pipe, a socket) for reading front
    to back or for a new archive.

    Open it for reading (mdUnzip) to count, walk and select entries, or in one
    of the writing modes to add entries through PlovitFile. Entry contents are
    read and written by PlovitFile, never by this class.

    Engine failures are silent: the operation returns false (or -1, or a null
    string) and getZipError() holds the status (ZA_OK is 0; the codes are in
    <plovit/engine/zip_status.h>). Misuse, such as a reading call on an archive
    open for writing, prints a warning that begins with the class and the
    operation name, as in "Plovit::open(): ZIP already opened".

    An archive on a sequential device (a pipe, a socket, a QProcess) opens in
    mdUnzip too, and is read once, front to back, as its bytes arrive:
    goToFirstFile() (only before anything else was read), goToNextFile(),
    hasCurrentFile(), getCurrentFileName(), getCurrentFileNumber(),
    getCurrentFileInfo() and one PlovitFile read of each entry, in order.
    getCurrentFileInfo() gives what the local header says (no comment,
    attributes or version made by; extra is the local extra field); where a
    data descriptor follows the data, the CRC and sizes are 0 until the data
    was read (or passed over) and the descriptor's afterwards. When the walk
    reaches the central directory it is checked against what was read (names,
    CRCs, sizes, methods, flags, offsets, in the same order), then the end
    records: any disagreement, and a stream that ends early, is
    ZA_BAD_ARCHIVE with errorString() saying what. getEntriesCount(),
    getEntriesCount64() and getComment() answer once the end was reached.
    Lookups by name (setCurrentFile(), setCurrentFileLast()), going back, the
    count or comment before the end, and a second read of an entry fail with
    ZA_PARAM_ERROR, a warning and a sentence that says the device is
    sequential (PlovitMessages::sequentialDevice()). getUnzFile() is null
    there; of the writing modes such a device takes mdCreate alone.

    The object is not copyable and is used by one thread at a time.
*/
class PLOVIT_EXPORT Plovit {
public:
    enum Mode {
        mdNotOpen = 0, //!< no archive open
        mdUnzip = 1,   //!< read the archive
        mdCreate = 2,  //!< write a new archive, discarding what the device held
        mdAppend = 3,  //!< write a new archive behind the data the device holds
        mdAdd = 4      //!< add entries to the archive the device holds
    };
    //! Name comparison in setCurrentFile(); only csSensitive compares exactly.
    enum CaseSensitivity { csDefault = 0, csSensitive = 1, csInsensitive = 2 };

    //! An archive with neither name nor device; set one before open().
    Plovit();
    //! An archive file; open() makes its own QFile, which close() deletes.
    explicit Plovit(const QString &zipName);
    //! An archive on the caller's device, which is opened and closed but never deleted.
    explicit Plovit(QIODevice *ioDevice);
    //! Closes the archive if it is open.
    ~Plovit();

    /*!
        Opens the archive in \a mode. \a ioApi, when not null, is a table of file
        functions of the caller's own that the engine uses instead of the device
        bridge; its open function receives the archive's QIODevice* as target.
        Its positions are 32-bit, so through it an archive stays below 4 GiB;
        without it the device bridge reaches any size.
        Returns false with ZA_OPEN_ERROR when the archive cannot be opened
        (missing file, no end record, a multi-disk archive, a sequential device
        in mdAppend or mdAdd, a QSaveFile in any mode but mdCreate and
        mdAppend on one the caller opened), or with a warning when already
        open, without name or device, or for an unknown mode. A failed open
        creates no file. For mdAppend and mdAdd on a sequential device,
        errorString() says that such a device takes only a new archive; with
        a table of the caller's those modes are left to the table. mdUnzip on
        a sequential device reads it front to back, and mdCreate writes it so
        (see below).

        In mdAppend a named file, or a device the archive opens itself, is
        written from its end; a device the caller opened is written from where
        the caller left it.

        In mdCreate on a sequential device (a pipe, a QProcess, a QTcpSocket,
        a QLocalSocket, or a name that is a FIFO, a socket or a character
        device such as /dev/stdout), with or without a table, the archive is written
        front to back and nothing twice: an entry whose CRC and sizes are not
        given before its data (PlovitNewInfo::knownSizes) gets flag bit 3,
        zeros in its local header and a data descriptor behind its data,
        which every common reader takes, but Java's ZipInputStream not for a
        stored entry. A socket is waited for once more than 1 MiB is unsent,
        so memory stays bounded on a thread without an event loop, and close()
        sends every byte before it closes the device. An entry that cannot be
        finished (one a size limit or a known-size check refuses, or one
        abandoned) cannot be taken back there: every later entry and close()
        then fail with ZA_PARAM_ERROR, and the bytes sent are no archive.
    */
    bool open(Mode mode, zlib_filefunc_def_s *ioApi = nullptr);
    /*!
        Closes the archive; in a writing mode this writes the central directory
        and the global comment. In mdCreate on a random-access device the device then ends where the
       new archive ends (ZA_ERRNO for a device that cannot be shortened), and a QSaveFile is
       committed when the close succeeds and discarded otherwise. On an engine failure (for instance
       ZA_ERRNO after any failed write, or ZA_PARAM_ERROR for a global comment too long for the
       format, which is then cut to fit, or for an entry still open that a size limit refused, which
       is left out) the status is kept and the object stays in its mode; a second close() then only
       finishes the job, so the object can be opened again.
    */
    void close();
    //! Whether the archive is open in any mode.
    bool isOpen() const;
    //! The mode the archive is open in; mdNotOpen when closed.
    Mode getMode() const;
    //! The status of the last operation that reached the engine.
    int getZipError() const;
    /*!
        getZipError() in a sentence that names the cause (a missing file, a
        damaged directory, ZIP64 records, a limit passed); a null string for
        ZA_OK. See PlovitMessages.
    */
    QString errorString() const;

    //! Names the archive file; refused with a warning while open.
    void setZipName(const QString &zipName);
    //! The archive file's name; a null string for an archive on a device.
    QString getZipName() const;
    //! Puts the archive on a caller's device; refused with a warning while open.
    void setIoDevice(QIODevice *ioDevice);
    //! The caller's device, or null for an archive given by name.
    QIODevice *getIoDevice() const;

    /*!
        The codec that converts entry names in both directions; the locale's by
        default. Names flagged UTF-8, and names an Info-ZIP Unicode Path field
        gives, are read as such whatever the codec; until a codec is set, names
        that are not valid UTF-8 read as IBM 437. Names written beyond ASCII
        through a UTF-8 codec are flagged UTF-8. A null codec or an unknown name
        is refused with a warning, and the codec in use stays.
    */
    void setFileNameCodec(QTextCodec *codec);
    void setFileNameCodec(const char *codecName);
    //! The file-name codec in use.
    QTextCodec *getFileNameCodec() const;
    //! The codec of the global comment and of entry comments; as the file-name codec.
    void setCommentCodec(QTextCodec *codec);
    void setCommentCodec(const char *codecName);
    //! The comment codec in use.
    QTextCodec *getCommentCodec() const;

    //! The global comment that close() writes in the writing modes.
    void setComment(const QString &comment);
    //! The archive's global comment (mdUnzip only; otherwise a warning and a null string).
    QString getComment() const;
    //! The number of entries (mdUnzip only; otherwise a warning and -1).
    int getEntriesCount() const;
    /*!
        The number of entries, as getEntriesCount(), also for ZIP64 archives
        with more entries than an int holds (getEntriesCount() then reports
        INT_MAX). A negative value is a status.
    */
    qint64 getEntriesCount64() const;
    /*!
        What the reader noted at open about an archive it could still read, one
        fixed sentence each; empty when there is nothing to note, and when the
        archive is not open in mdUnzip (no warning is printed for that). The
        entries are always the central headers walked to the directory's end
        as the end record sizes it, so an end record whose count disagrees is
        noted here, and never hides headers: "the central directory holds 3
        entries where the end record counts 1". Leaves getZipError() alone.
    */
    QStringList warnings() const;

    /*!
        Makes the first entry named \a fileName current, comparing decoded names
        under \a cs: of several entries with that name, the first in directory
        order is taken (ZeCompress's lookups by name take the last instead, the
        one extractDir() leaves on disk). An empty name deselects and returns
        true. Returns false when no entry matches (status ZA_OK), for a name
        longer than 256 characters (ZA_PARAM_ERROR), or when a header cannot be
        read (the reader's status).
    */
    bool setCurrentFile(const QString &fileName, CaseSensitivity cs = csDefault);
    /*!
        Makes current the entry that ZeCompress's lookups select for \a fileName:
        the last entry of exactly that decoded name, else, unless \a cs is
        csSensitive, the last whose name equals it once both are lowered. One
        read of the directory that keeps no entry and decodes only names whose
        bytes cannot tell, so that a single lookup in a large archive costs
        little memory. Returns false when no entry matches (status ZA_OK, no
        entry current) or when the directory cannot be read to its end (the
        reader's status).
    */
    bool setCurrentFileLast(const QString &fileName, CaseSensitivity cs = csDefault);
    //! The current entry's place in directory order, 0 for the first; -1 without one.
    qint64 getCurrentFileNumber() const;
    //! Makes the first entry current; false for an archive without entries.
    bool goToFirstFile();
    //! Moves to the next entry; false with ZA_OK at the end of the directory.
    bool goToNextFile();
    //! Whether an entry was selected by setCurrentFile(), goToFirstFile() or goToNextFile().
    bool hasCurrentFile() const;
    //! Describes the current entry; false without a current entry or on an engine failure.
    bool getCurrentFileInfo(PlovitFileInfo *info) const;
    //! The current entry's name, cut to its first 256 bytes; null without a current entry.
    QString getCurrentFileName() const;

    /*!
        The most memory one entry's decoder may take, in bytes (default 1 GiB):
        an entry whose data declares more (an LZMA dictionary, an xz stream's
        needs) is refused with ZA_MEMORY_LIMIT and a sentence naming the limit,
        never decoded from the declared value. Holds for every entry opened
        after the call, also on an archive already open; 0 or less restores
        the default.
    */
    void setMemoryLimit(qint64 bytes);
    qint64 memoryLimit() const;
    /*!
        The largest zstd window accepted, as a power of two (default 27, 128
        MiB, zstd's own default; frames made with zstd's --long need up to 31).
        Also held within memoryLimit(). Holds for every entry opened after the
        call; 0 or less restores the default.
    */
    void setZstdWindowLogMax(int windowLog);
    int zstdWindowLogMax() const;
    /*!
        The threads that inflate one large entry read through PlovitFile,
        where the entry's central header indexes its independent blocks (as
        this library writes deflated entries of several MiB where it has
        libdeflate): 0, the default, takes the machine's cores; 1 reads on the
        calling thread alone. The helpers run on a pool of the library's own,
        a thread per core started on first use, and hold up to 64 MiB of
        read-ahead per entry, within memoryLimit().
        Entries of other writers always read on the calling thread. Holds for
        every entry opened after the call.
    */
    void setReadThreads(int threads);
    int readThreads() const;
    /*!
        The compression methods this build reads, or writes, ascending (0
        stored, 8 deflate, 9 Deflate64 (read only), 12 bzip2, 14 LZMA, 93
        zstd, 95 xz; each library is optional when the library is built), so
        that an application can tell its user what it cannot open before
        trying. Method 20, the number early writers gave zstd, is read as 93
        but not listed.
    */
    static QList<int> readableMethods();
    static QList<int> writableMethods();

    //! The reader's engine handle while open in mdUnzip; null when closed.
    void *getUnzFile();
    //! The writer's engine handle while open for writing; null when closed.
    void *getZipFile();

private:
    Q_DISABLE_COPY(Plovit)
    // The library's own files reach the private record through it; nothing
    // of it is declared here, so nothing here fails to link.
    friend struct PlovitInternals;
    PlovitPrivate *p;
};

#endif
