#ifndef PLOVIT_ENTRY_INFO_H
#define PLOVIT_ENTRY_INFO_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <plovit/plovit_global.h>

/*!
    Description of an existing entry, as its central directory header gives
    it; filled by Plovit::getCurrentFileInfo() and PlovitFile::getFileInfo().
    The numeric fields are 0 until filled.
*/
struct PLOVIT_EXPORT PlovitFileInfo {
    //! UTF-8 when flags has bit 11, else from a matching Unicode Path field,
    //! else through the archive's file-name codec (see Plovit::setFileNameCodec())
    QString name;
    quint16 versionCreated = 0;
    quint16 versionNeeded = 0;
    quint16 flags = 0;  //!< general-purpose flags; bit 0: encrypted
    quint16 method = 0; //!< 0 stored, 8 deflated, 99 WinZip AES (see dataMethod())
    //! local time: the extended timestamp's exact instant when the entry has
    //! one, else the DOS stamp (even seconds); invalid for a DOS date of zero
    QDateTime dateTime;
    quint32 crc = 0;
    //! 0xFFFFFFFF for an entry of 4 GiB or more: see compressedSize64
    quint32 compressedSize = 0;
    //! 0xFFFFFFFF for an entry of 4 GiB or more: see uncompressedSize64
    quint32 uncompressedSize = 0;
    quint16 diskNumberStart = 0;
    quint16 internalAttr = 0;
    quint32 externalAttr = 0;
    QString comment;                //!< decoded as name is, with the comment codec and field
    QByteArray extra;               //!< the central extra field, undecoded
    quint64 compressedSize64 = 0;   //!< the compressed size, also past 4 GiB (ZIP64)
    quint64 uncompressedSize64 = 0; //!< the uncompressed size, also past 4 GiB (ZIP64)

    //! Whether the entry is WinZip AES encrypted: method 99 with a sound AES extra field.
    bool isAes() const;
    //! The AES key length in bits (128, 192 or 256); 0 for an entry that is not AES.
    int aesKeyBits() const;
    //! The AES vendor version: 1 (AE-1, CRC stored) or 2 (AE-2, CRC 0); 0 when not AES.
    int aesVersion() const;
    //! The compression of the data: method, or for AES the method under the encryption.
    quint16 dataMethod() const;
};

/*!
    Description of an entry to be written with PlovitFile::open(). The name is
    encoded with the archive's file-name codec and the comment with its comment
    codec when the entry is opened.
*/
struct PLOVIT_EXPORT PlovitNewInfo {
    QString name;
    //! stored as an extended timestamp to the second (UTC, 1901 to 2038) and
    //! as a DOS stamp of its local wall clock in two-second steps
    QDateTime dateTime;
    quint16 internalAttr = 0;
    quint32 externalAttr = 0; //!< e.g. Unix permissions in the high 16 bits
    QString comment;
    QByteArray extraLocal;        //!< extra field of the local header
    QByteArray extraGlobal;       //!< extra field of the central directory header
    quint32 uncompressedSize = 0; //!< used only when writing raw data

    //! The cipher a password encrypts the entry with.
    enum Encryption {
        Traditional, //!< the traditional PKWARE cipher: weak, kept for old readers
        Aes128,      //!< WinZip AES with a 128-bit key
        Aes192,      //!< WinZip AES with a 192-bit key
        Aes256       //!< WinZip AES with a 256-bit key: the one to choose
    };
    Encryption encryption = Traditional; //!< used only when a password is given
    //! AES only: 2 (AE-2, the CRC left out as the format advises) or 1 (AE-1, CRC stored).
    int aesVersion = 2;
    /*!
        The entry may reach 4 GiB - 1 bytes (0xFFFFFFFF, the size fields' ZIP64
        marker) or more: it is written with ZIP64 sizes from its local header
        on. A writer that streams the data must know this in advance, since the
        local header's size fields are written before the data; an entry that
        reaches that size without it is refused. Entries that stay below need
        not and should not say so, so that every reader reads them.
    */
    bool largeFile = false;
    //! Raw writes: the uncompressed size when it needs more than 32 bits (0: uncompressedSize
    //! counts)
    quint64 uncompressedSize64 = 0;
    /*!
        With knownSizes set, the CRC-32 (knownCrc) and uncompressed size
        (knownSize) of the data are given before it is written, for a stored
        entry (method 0, or level 0 with a method other than deflate) or a raw
        one, whose compressed size is then knownCompressedSize, the bytes
        written raw (for a raw entry they take the place of open()'s crc and
        of uncompressedSize). The local header carries them, so that on a
        sequential device the entry needs no data descriptor: Java's
        ZipInputStream reads stored entries only so. close() checks what was
        written against them and fails the entry with ZA_PARAM_ERROR where it
        differs; a write past them fails at once. An entry the writer
        compresses itself is refused with ZA_PARAM_ERROR at open.
    */
    bool knownSizes = false;
    quint32 knownCrc = 0;
    quint64 knownSize = 0;
    quint64 knownCompressedSize = 0;

    //! An entry named \a name, stamped with the current time.
    explicit PlovitNewInfo(const QString &name);
    //! An entry named \a name, stamped with \a file's modification time (now if it is missing).
    PlovitNewInfo(const QString &name, const QString &file);
    //! Takes \a file's modification time; leaves the time as it was when \a file is missing.
    void setFileDateTime(const QString &file);
    /*!
        Takes \a file's permissions into externalAttr as Unix mode bits (high
        16 bits, with the file type) and the DOS directory bit, so that unzip
        tools restore them; leaves externalAttr as it was when \a file is missing.
    */
    void setFilePermissions(const QString &file);
};

#endif
