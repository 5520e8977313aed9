#ifndef PLOVIT_ARCHIVE_H
#define PLOVIT_ARCHIVE_H

#include <QString>

#include <plovit/engine/filefunc.h>
#include <plovit/entry_info.h>
#include <plovit/plovit_global.h>

class QIODevice;
class QTextCodec;
class PlovitPrivate;

// A ZIP archive on a file name or on a caller's random-access device.
class PLOVIT_EXPORT Plovit {
public:
    enum Mode { mdNotOpen = 0, mdUnzip = 1, mdCreate = 2, mdAppend = 3, mdAdd = 4 };
    enum CaseSensitivity { csDefault = 0, csSensitive = 1, csInsensitive = 2 };

    Plovit();
    explicit Plovit(const QString &zipName);
    explicit Plovit(QIODevice *ioDevice);
    ~Plovit();

    bool open(Mode mode, zlib_filefunc_def_s *ioApi = nullptr);
    void close();
    bool isOpen() const;
    Mode getMode() const;
    int getZipError() const;

    void setZipName(const QString &zipName);
    QString getZipName() const;
    void setIoDevice(QIODevice *ioDevice);
    QIODevice *getIoDevice() const;

    void setFileNameCodec(QTextCodec *codec);
    void setFileNameCodec(const char *codecName);
    QTextCodec *getFileNameCodec() const;
    void setCommentCodec(QTextCodec *codec);
    void setCommentCodec(const char *codecName);
    QTextCodec *getCommentCodec() const;

    void setComment(const QString &comment);
    QString getComment() const;
    int getEntriesCount() const;

    bool setCurrentFile(const QString &fileName, CaseSensitivity cs = csDefault);
    bool goToFirstFile();
    bool goToNextFile();
    bool hasCurrentFile() const;
    bool getCurrentFileInfo(PlovitFileInfo *info) const;
    QString getCurrentFileName() const;

    void *getUnzFile();
    void *getZipFile();

private:
    Q_DISABLE_COPY(Plovit)
    PlovitPrivate *p;
};

#endif
