#ifndef PLOVIT_ENTRY_STREAM_H
#define PLOVIT_ENTRY_STREAM_H

#include <QIODevice>

#include <plovit/archive.h>
#include <plovit/entry_info.h>
#include <plovit/plovit_global.h>

class PlovitFilePrivate;

// One archive entry as a sequential QIODevice, for reading or for writing.
class PLOVIT_EXPORT PlovitFile : public QIODevice {
    Q_OBJECT

public:
    PlovitFile();
    explicit PlovitFile(QObject *parent);
    explicit PlovitFile(const QString &zipName, QObject *parent = nullptr);
    PlovitFile(const QString &zipName, const QString &fileName,
               Plovit::CaseSensitivity cs = Plovit::csDefault, QObject *parent = nullptr);
    explicit PlovitFile(Plovit *zip, QObject *parent = nullptr);
    ~PlovitFile() override;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 dropped trUtf8 from Q_OBJECT; keep it so callers build on both.
    static QString trUtf8(const char *s, const char *c = nullptr, int n = -1);
#endif

    QString getZipName() const;
    Plovit *getZip() const;
    QString getFileName() const;
    Plovit::CaseSensitivity getCaseSensitivity() const;
    QString getActualFileName() const;
    void setZipName(const QString &zipName);
    bool isRaw() const;
    void setZip(Plovit *zip);
    void setFileName(const QString &fileName, Plovit::CaseSensitivity cs = Plovit::csDefault);

    bool open(OpenMode mode) override;
    bool open(OpenMode mode, const char *password);
    bool open(OpenMode mode, int *method, int *level, bool raw, const char *password = nullptr);
    bool open(OpenMode mode, const PlovitNewInfo &info, const char *password = nullptr,
              quint32 crc = 0, int method = 8, int level = -1, bool raw = false,
              int windowBits = -15, int memLevel = 8, int strategy = 0);

    bool isSequential() const override;
    qint64 pos() const override;
    bool atEnd() const override;
    qint64 size() const override;
    qint64 csize() const;
    qint64 usize() const;
    bool getFileInfo(PlovitFileInfo *info);
    void close() override;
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
