#ifndef PLOVIT_ENTRY_STREAM_H
#define PLOVIT_ENTRY_STREAM_H

#include <QIODevice>

#include <plovit/archive.h>
#include <plovit/entry_info.h>
#include <plovit/plovit_global.h>

class PlovitFilePrivate;

/*!
    One archive entry as a sequential QIODevice.

    Reading: either give the stream an archive file name and an entry name (it
    then opens, selects and closes an archive of its own), or give it a Plovit
    that is open in mdUnzip with a current entry. Writing: give it a Plovit open
    in a writing mode and open it with a PlovitNewInfo; each open starts a new
    entry, each close() finishes it.

    Engine failures set getZipError() and the device's error string ("ZIP/UNZIP
    API error %1"); misuse prints a warning beginning with "PlovitFile::".

    A stream belongs to the session of its archive in which it was opened: once
    the archive is closed (and perhaps opened again), the stream is detached,
    and its reads, writes and close() fail with ZA_PARAM_ERROR without reaching
    the archive.
*/
class PLOVIT_EXPORT PlovitFile : public QIODevice {
    Q_OBJECT

public:
    //! A stream with no archive; give it one with setZipName() or setZip().
    PlovitFile();
    //! A stream with no archive, owned by \a parent.
    explicit PlovitFile(QObject *parent);
    //! A stream on its own archive \a zipName; set the entry with setFileName().
    explicit PlovitFile(const QString &zipName, QObject *parent = nullptr);
    //! A stream on the entry \a fileName of its own archive \a zipName.
    PlovitFile(const QString &zipName, const QString &fileName,
               Plovit::CaseSensitivity cs = Plovit::csDefault, QObject *parent = nullptr);
    //! A stream on the caller's archive, which must outlive it and is never closed by it.
    explicit PlovitFile(Plovit *zip, QObject *parent = nullptr);
    ~PlovitFile() override;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 dropped trUtf8 from Q_OBJECT; keep it so callers build on both.
    static QString trUtf8(const char *s, const char *c = nullptr, int n = -1);
#endif

    //! The archive's file name, or a null string without an archive.
    QString getZipName() const;
    //! The archive worked on: the stream's own or the caller's; null when unbound.
    Plovit *getZip() const;
    //! The entry name given for the stream's own archive (not the entry open).
    QString getFileName() const;
    //! The comparison rule for that name; csDefault unless set.
    Plovit::CaseSensitivity getCaseSensitivity() const;
    //! The name of the archive's current entry (not necessarily the one open).
    QString getActualFileName() const;
    //! Binds the stream to an archive of its own named \a zipName; refused while open.
    void setZipName(const QString &zipName);
    //! Whether the entry was opened raw (compressed bytes as stored).
    bool isRaw() const;
    //! Binds the stream to the caller's archive; refused while open.
    void setZip(Plovit *zip);
    //! Names the entry of the stream's own archive to open; refused while open or on a caller's
    //! archive.
    void setFileName(const QString &fileName, Plovit::CaseSensitivity cs = Plovit::csDefault);

    //! Opens the current (or named) entry for reading; \a mode must be ReadOnly.
    bool open(OpenMode mode) override;
    //! Opens for reading with a password for an encrypted entry.
    bool open(OpenMode mode, const char *password);
    /*!
        Opens for reading; \a method and \a level (when not null) receive the
        entry's method and level class; with \a raw the compressed bytes are
        delivered as stored (decrypted when a password is given).
    */
    bool open(OpenMode mode, int *method, int *level, bool raw, const char *password = nullptr);
    /*!
        Starts a new entry described by \a info in an archive open for writing;
        \a mode must be WriteOnly. \a method is any that
        Plovit::writableMethods() lists (0 stored, 8 deflated, ...); \a level
        -1 (the method's default) or 0 up to PlovitMessages::maxLevel(method).
        With \a raw, the data written is already compressed, and \a crc and
        info.uncompressedSize are recorded at close. A password encrypts the entry with the traditional cipher.
        A name or comment that the archive's codecs cannot encode exactly is
        refused with a warning and ZA_PARAM_ERROR.
    */
    bool open(OpenMode mode, const PlovitNewInfo &info, const char *password = nullptr,
              quint32 crc = 0, int method = 8, int level = -1, bool raw = false,
              int windowBits = -15, int memLevel = 8, int strategy = 0);

    //! Always true: entries are read and written front to back.
    bool isSequential() const override;
    //! Bytes consumed by the caller (reading; not those still in the read buffer) or
    //! taken (writing) since open.
    qint64 pos() const override;
    //! Reading: the read buffer is empty and the engine has nothing more to deliver
    //! (the whole entry, or a read failed). Writing: true.
    bool atEnd() const override;
    //! Reading: the entry's uncompressed size (compressed when raw). Writing: bytes taken.
    qint64 size() const override;
    //! Compressed and uncompressed size of the archive's current entry, or -1.
    qint64 csize() const;
    qint64 usize() const;
    //! Describes the archive's current entry.
    bool getFileInfo(PlovitFileInfo *info);
    /*!
        Finishes the entry; after a complete read it checks the CRC-32
        (ZA_CRC_ERROR on a mismatch, and the stream stays open). A read that
        failed during this open stays reported: its status is the close's.
        A transaction still open is rolled back.
    */
    void close() override;
    //! The status of the last operation that reached the engine (ZA_OK is 0).
    int getZipError() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    Q_DISABLE_COPY(PlovitFile)
    friend class PlovitFilePrivate;
    PlovitFilePrivate *p;
};

#endif
