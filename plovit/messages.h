#ifndef PLOVIT_MESSAGES_H
#define PLOVIT_MESSAGES_H

#include <QString>

#include <plovit/plovit_global.h>

class QIODevice;
struct PlovitFileInfo;

/*!
    What is known around a failure: the entry it concerns, how that entry is
    compressed and encrypted, and the format limit an operation passed. Every
    field may stay empty; the sentence then says less.
*/
struct PLOVIT_EXPORT PlovitErrorContext {
    //! How an entry is encrypted, as far as its header tells.
    enum Encryption {
        NotEncrypted,
        Traditional,      //!< the traditional PKWARE cipher
        Aes,              //!< WinZip AES
        StrongEncryption, //!< PKWARE strong encryption (flag bit 6)
        UnknownEncryption //!< encrypted in a way the header does not name
    };

    QString entryName;
    int method = -1; //!< the data's compression method; -1 when unknown
    Encryption encryption = NotEncrypted;
    //! The archive uses ZIP64 records or markers.
    bool zip64 = false;
    //! The format limit passed, as a statement, e.g. "a name is at most 65,535 bytes".
    QString limit;
    //! The errno behind an input/output error (ENOSPC: "the disk is full"); 0 takes
    //! the one the device bridge last met on the calling thread.
    int systemError = 0;
    //! The decoder's own words for what went wrong ("the LZMA dictionary of 4 GiB
    //! passes the memory limit of 1 GiB"); empty when it gave none.
    QString reason;
    //! The archive's device is sequential (a pipe, a socket), which takes only a
    //! new archive written front to back.
    bool sequentialDevice = false;

    //! Takes name, method and encryption from \a info.
    void setEntry(const PlovitFileInfo &info);
};

/*!
    Turns statuses (getZipError(), <plovit/engine/zip_status.h>) into
    sentences a person can act on, and names methods and encryption kinds.
*/
class PLOVIT_EXPORT PlovitMessages {
public:
    //! A sentence for \a status, without a final full stop; a null string for ZA_OK.
    static QString sentence(int status, const PlovitErrorContext &context = PlovitErrorContext());
    //! The usual name of compression method \a method ("stored", "deflate", "bzip2"...);
    //! "method N" for a number with no name.
    static QString methodName(int method);
    //! Whether this build reads data compressed with \a method (Plovit::readableMethods()).
    static bool isMethodSupported(int method);
    //! Whether this build writes data compressed with \a method (Plovit::writableMethods()).
    static bool isMethodWritable(int method);
    //! The top of \a method's level scale in this build (deflate 12 where libdeflate
    //! compresses, else 9; zstd 22); 0 for a method it does not write, and for stored.
    static int maxLevel(int method);
    //! How \a info's entry is encrypted.
    static PlovitErrorContext::Encryption encryptionOf(const PlovitFileInfo &info);
    //! "traditional", "AES-256", "strong encryption", "unknown encryption"; empty when not
    //! encrypted.
    static QString encryptionName(const PlovitFileInfo &info);
    //! Whether the archive on \a device (open for reading) has ZIP64 end records
    //! or an end record whose fields hold ZIP64's markers. The end record is the
    //! one the reader takes, so that one spelt in the comment does not count.
    //! The position is restored.
    static bool usesZip64(QIODevice *device);
    //! usesZip64() for the archive file \a archivePath; false when it cannot be read.
    static bool usesZip64(const QString &archivePath);

    //! What a call on an archive read from a sequential device (a pipe, a
    //! socket) needs that such a device cannot give, or has not given yet.
    enum SequentialNeed {
        NeedsDirectory,  //!< a lookup by name: the central directory comes last
        NeedsEnd,        //!< the entry count or comment: known once the end is reached
        NeedsGoingBack,  //!< going back to an entry already passed
        NeedsSecondRead, //!< reading an entry's data a second time
        Damaged          //!< the archive read so far is damaged (\a detail says how)
    };
    //! The sentence for \a need, with the reader's own words in \a detail where it gave any.
    static QString sequentialDevice(SequentialNeed need, const QString &detail = QString());
};

#endif
