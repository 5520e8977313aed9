#include "entry_stream.h"

#include <QDateTime>
#include <QTextCodec>

#include <cstdint>

#include <plovit/engine/aes_cipher.h>
#include <plovit/engine/zip_extra.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_stream_reader.h>
#include <plovit/engine/zip_writer.h>

#include "archive_p.h"
#include "archive_stream_p.h"
#include "entry_segments_p.h"
#include "messages.h"

namespace {

// zr_read_entry returns a signed 32-bit count, so no single call may ask for more.
const qint64 kMaxReadChunk = INT32_MAX;
// zw_write_entry takes an unsigned 32-bit length; keep each call well inside it.
const qint64 kMaxWriteChunk = INT32_MAX;

// An archive given an unknown codec name holds a null codec; the locale's
// stands in rather than crash.
QTextCodec *codecOrLocale(QTextCodec *codec) {
    return codec ? codec : QTextCodec::codecForLocale();
}

bool isUtf8Codec(const QTextCodec *codec) {
    return codec->mibEnum() == 106;
}

bool isAsciiText(const QString &text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// Encodes text, false when the bytes do not decode to it again: a codec puts
// '?' (or nothing) for what it cannot hold, and two names would then be one.
bool encodeExactly(QTextCodec *codec, const QString &text, QByteArray *bytes) {
    // UTF-8 holds ASCII as it is and gives it back unchanged: most names are
    // such, and the codec's two passes cost more than the entry's headers.
    if (isUtf8Codec(codec) && isAsciiText(text)) {
        *bytes = text.toLatin1();
        return true;
    }
    *bytes = codec->fromUnicode(text);
    return text.isEmpty() || codec->toUnicode(*bytes) == text;
}

bool isAscii(const QByteArray &bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Whether the UTF-8 flag tells the truth about both texts: set when one of
// them needs it, and only when every text beyond ASCII is UTF-8.
bool needsUtf8Flag(const QByteArray &name, const QTextCodec *nameCodec, const QByteArray &comment,
                   const QTextCodec *commentCodec) {
    const bool nameAscii = isAscii(name);
    const bool commentAscii = isAscii(comment);
    if (nameAscii && commentAscii)
        return false;
    return (nameAscii || isUtf8Codec(nameCodec)) && (commentAscii || isUtf8Codec(commentCodec));
}

// The extra bytes with an extended timestamp after them, as Info-ZIP writes
// it: unchanged when the time is unknown or beyond a signed 32-bit count,
// when they hold one already, or when the field would not fit.
QByteArray withTimeField(const QByteArray &extra, const QDateTime &when, bool central) {
    if (!when.isValid())
        return extra;
    const qint64 seconds = when.toSecsSinceEpoch();
    zip_extra_item item;
    if (seconds < INT32_MIN || seconds > INT32_MAX ||
        zip_extra_find(extra.constData(), uint32_t(extra.size()), ZIP_EXTRA_TIME_ID, &item) ||
        extra.size() + ZIP_TIME_FIELD_MAX > 0xFFFF)
        return extra;
    zip_time_field field = {};
    field.has_modified = 1;
    field.modified = seconds;
    unsigned char bytes[ZIP_TIME_FIELD_MAX];
    const uint32_t size = zip_extra_store_time(bytes, &field, central ? 1 : 0);
    // One allocation: the copy detaches as the field is appended.
    QByteArray joined = extra;
    joined.append(reinterpret_cast<const char *>(bytes), int(size));
    return joined;
}

} // namespace

class PlovitFilePrivate {
public:
    explicit PlovitFilePrivate(PlovitFile *q) : owner(q) {}
    PlovitFilePrivate(PlovitFile *q, const QString &zipName) : owner(q), zip(new Plovit(zipName)) {}
    PlovitFilePrivate(PlovitFile *q, const QString &zipName, const QString &name,
                      Plovit::CaseSensitivity cs)
        : owner(q), zip(new Plovit(zipName)), fileName(name), caseSensitivity(cs) {}
    PlovitFilePrivate(PlovitFile *q, Plovit *archive) : owner(q), zip(archive), internal(false) {}
    ~PlovitFilePrivate() {
        if (internal)
            delete zip;
    }

    PlovitFilePrivate(const PlovitFilePrivate &) = delete;
    PlovitFilePrivate &operator=(const PlovitFilePrivate &) = delete;

    zr_handle *reader() const { return static_cast<zr_handle *>(zip->getUnzFile()); }
    zw_handle *writer() const { return static_cast<zw_handle *>(zip->getZipFile()); }

    void setZipError(int code);
    void resetZipError() { setZipError(ZA_OK); }
    // Whether the archive is still in the session the entry was opened in. A
    // stream whose archive was closed under it is detached: its handle is gone
    // (or belongs to a later session), so nothing reaches the engine any more.
    bool attached() const { return zip && zip->isOpen() && plovitArchiveSession(*zip) == session; }
    void beginEntry(bool rawEntry);
    bool encodeNewEntry(const PlovitNewInfo &info, QByteArray *name, QByteArray *comment,
                        bool *utf8);
    int closeEntryInEngine();
    void endOpen();
    // The fixed fields of the archive's current entry; false (with the status
    // kept) when the archive is not open for reading or the header fails.
    bool currentEntryRecord(zr_entry_info *record);
    // What the error sentence says about the entry about to be opened.
    void noteReadEntry();
    void noteNewEntry(const PlovitNewInfo &info, const QByteArray &name, const QByteArray &comment,
                      int method, bool encrypted);

    PlovitFile *owner;
    Plovit *zip = nullptr;
    QString fileName;
    Plovit::CaseSensitivity caseSensitivity = Plovit::csDefault;
    bool raw = false;
    qint64 writePos = 0;
    quint64 uncompressedSize = 0;
    quint32 crc = 0;
    bool internal = true;
    int zipError = ZA_OK;
    quint64 session = 0;
    // Bytes readData handed to the QIODevice base since the entry was opened;
    // the position is this less what the base still holds unread.
    qint64 delivered = 0;
    // The first read failure of the open entry: later reads repeat it without
    // asking the engine again, and close reports it.
    int readError = ZA_OK;
    PlovitErrorContext context;
    // An indexed entry read on several threads; null for every other read.
    std::unique_ptr<PlovitSegmentedRead> segmented;

    // ---- an entry of an archive read from a sequential device ----
    // The sequential reader the entry is read through; null for every other read.
    zsq_handle *streamed = nullptr;
    // Opens the current entry of the archive's stream reader: its status.
    int openStreamed(PlovitStreamReader *stream, int *method, int *level, bool rawEntry,
                     const char *password);
    // The error string for a failure the sequential reader explained.
    void explainStreamed(int code);
};

int PlovitFilePrivate::openStreamed(PlovitStreamReader *stream, int *method, int *level,
                                    bool rawEntry, const char *password) {
    streamed = stream->handle();
    context = PlovitErrorContext();
    PlovitFileInfo info;
    int status = ZA_OK;
    if (stream->currentInfo(*zip, &info, &status))
        context.setEntry(info);
    if (zsq_entry_opened(streamed)) {
        context.reason = PlovitMessages::sequentialDevice(PlovitMessages::NeedsSecondRead);
        return ZA_PARAM_ERROR;
    }
    status = zsq_open_entry(streamed, method, level, rawEntry ? 1 : 0, password);
    context.reason = QString::fromUtf8(zsq_failure_reason(streamed));
    return status;
}

void PlovitFilePrivate::explainStreamed(int code) {
    if (!streamed || (code != ZA_PARAM_ERROR && code != ZA_BAD_ARCHIVE))
        return;
    // What the data's end found (a descriptor cut short) is said at the close.
    const QString said = QString::fromUtf8(zsq_failure_reason(streamed));
    if (!said.isEmpty())
        context.reason = said;
    if (context.reason.isEmpty())
        return;
    const QString sentence =
        code == ZA_BAD_ARCHIVE
            ? PlovitMessages::sequentialDevice(PlovitMessages::Damaged, context.reason)
            : context.reason;
    owner->setErrorString(PlovitFile::tr("ZIP/UNZIP API error %1").arg(code) +
                          QStringLiteral(": ") + sentence);
}

void PlovitFilePrivate::beginEntry(bool rawEntry) {
    session = plovitArchiveSession(*zip);
    delivered = 0;
    readError = ZA_OK;
    raw = rawEntry;
}

// False, with a warning naming the entry, when a codec cannot hold the name or
// the comment exactly.
bool PlovitFilePrivate::encodeNewEntry(const PlovitNewInfo &info, QByteArray *name,
                                       QByteArray *comment, bool *utf8) {
    QTextCodec *nameCodec = codecOrLocale(zip->getFileNameCodec());
    if (!encodeExactly(nameCodec, info.name, name)) {
        qWarning("PlovitFile::open(): codec %s cannot encode the name of entry \"%s\"",
                 nameCodec->name().constData(), qUtf8Printable(info.name));
        return false;
    }
    QTextCodec *commentCodec = codecOrLocale(zip->getCommentCodec());
    if (!encodeExactly(commentCodec, info.comment, comment)) {
        qWarning("PlovitFile::open(): codec %s cannot encode the comment of entry \"%s\"",
                 commentCodec->name().constData(), qUtf8Printable(info.name));
        return false;
    }
    *utf8 = needsUtf8Flag(*name, nameCodec, *comment, commentCodec);
    return true;
}

// Not QIODevice::close(): nothing here announces aboutToClose. A transaction
// left open would make the base skip the next entry's first bytes.
void PlovitFilePrivate::endOpen() {
    if (owner->isTransactionStarted())
        owner->rollbackTransaction();
    owner->setOpenMode(QIODevice::NotOpen);
}

int PlovitFilePrivate::closeEntryInEngine() {
    if (segmented) {
        const int status = segmented->close();
        segmented.reset();
        return status;
    }
    if ((owner->openMode() & QIODevice::ReadOnly) && streamed)
        return zsq_close_entry(streamed);
    if (owner->openMode() & QIODevice::ReadOnly)
        return zr_close_entry(reader());
    if (raw)
        return zw_close_entry_raw64(writer(), uncompressedSize, crc);
    return zw_close_entry(writer());
}

void PlovitFilePrivate::setZipError(int code) {
    zipError = code;
    if (code == ZA_OK)
        owner->setErrorString(QString());
    else
        owner->setErrorString(PlovitFile::tr("ZIP/UNZIP API error %1").arg(code) +
                              QStringLiteral(": ") + PlovitMessages::sentence(code, context));
    explainStreamed(code);
}

// Reads the header through the engine alone, so that the archive's own
// status stays as its last operation left it.
void PlovitFilePrivate::noteReadEntry() {
    context = PlovitErrorContext();
    // One engine call reads the header and, when they fit, the name and
    // extra bytes; only longer ones take a second call with buffers their size.
    const uint32_t room = 512;
    char nameBytes[room];
    char extraBytes[room];
    zr_entry_info record;
    if (zr_get_entry_info(reader(), &record, nameBytes, room, extraBytes, room, nullptr, 0) !=
        ZA_OK)
        return;
    QByteArray name;
    QByteArray extra;
    if (record.name_size <= room && record.extra_size <= room) {
        name = QByteArray::fromRawData(nameBytes, int(record.name_size));
        extra = QByteArray(extraBytes, int(record.extra_size));
    } else {
        name = QByteArray(int(record.name_size), Qt::Uninitialized);
        extra = QByteArray(int(record.extra_size), Qt::Uninitialized);
        if (zr_get_entry_info(reader(), &record, name.data(), uint32_t(name.size()), extra.data(),
                              uint32_t(extra.size()), nullptr, 0) != ZA_OK)
            return;
    }
    PlovitFileInfo info;
    info.name = plovitDecodeEntryText(*zip, false, name.constData(), name.size(), record.flags,
                                      extra.constData(), uint32_t(extra.size()));
    info.flags = quint16(record.flags);
    info.method = quint16(record.method);
    info.compressedSize = record.compressed_size;
    info.uncompressedSize = record.uncompressed_size;
    info.extra = extra;
    context.setEntry(info);
}

void PlovitFilePrivate::noteNewEntry(const PlovitNewInfo &info, const QByteArray &name,
                                     const QByteArray &comment, int method, bool encrypted) {
    context = PlovitErrorContext();
    context.entryName = info.name;
    context.method = method;
    if (encrypted)
        context.encryption = info.encryption == PlovitNewInfo::Traditional
                                 ? PlovitErrorContext::Traditional
                                 : PlovitErrorContext::Aes;
    const int fieldLimit = 0xFFFF;
    if (name.size() > fieldLimit)
        context.limit = QStringLiteral("a name is at most 65,535 bytes");
    else if (info.extraLocal.size() > fieldLimit || info.extraGlobal.size() > fieldLimit)
        context.limit = QStringLiteral("an extra field is at most 65,535 bytes");
    else if (comment.size() > fieldLimit)
        context.limit = QStringLiteral("an entry comment is at most 65,535 bytes");
}

PlovitFile::PlovitFile() : p(new PlovitFilePrivate(this)) {}

PlovitFile::PlovitFile(QObject *parent) : QIODevice(parent), p(new PlovitFilePrivate(this)) {}

PlovitFile::PlovitFile(const QString &zipName, QObject *parent)
    : QIODevice(parent), p(new PlovitFilePrivate(this, zipName)) {}

PlovitFile::PlovitFile(const QString &zipName, const QString &fileName, Plovit::CaseSensitivity cs,
                       QObject *parent)
    : QIODevice(parent), p(new PlovitFilePrivate(this, zipName, fileName, cs)) {}

PlovitFile::PlovitFile(Plovit *zip, QObject *parent)
    : QIODevice(parent), p(new PlovitFilePrivate(this, zip)) {}

PlovitFile::~PlovitFile() {
    if (isOpen())
        close();
    delete p;
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
QString PlovitFile::trUtf8(const char *s, const char *c, int n) {
    // Qt 6 sources are UTF-8 throughout, so this is plain tr.
    return tr(s, c, n);
}
#endif

QString PlovitFile::getZipName() const {
    return p->zip ? p->zip->getZipName() : QString();
}

// Also the stream's own archive, so a caller can set its codecs before open.
Plovit *PlovitFile::getZip() const {
    return p->zip;
}

QString PlovitFile::getFileName() const {
    return p->fileName;
}

Plovit::CaseSensitivity PlovitFile::getCaseSensitivity() const {
    return p->caseSensitivity;
}

QString PlovitFile::getActualFileName() const {
    p->resetZipError();
    if (!p->zip || (openMode() & WriteOnly))
        return QString();
    const QString name = p->zip->getCurrentFileName();
    if (name.isNull())
        p->setZipError(p->zip->getZipError());
    return name;
}

void PlovitFile::setZipName(const QString &zipName) {
    if (isOpen()) {
        qWarning("PlovitFile::setZipName(): file is already open - can not set ZIP name");
        return;
    }
    if (p->internal)
        delete p->zip;
    p->zip = new Plovit(zipName);
    p->internal = true;
}

bool PlovitFile::isRaw() const {
    return p->raw;
}

void PlovitFile::setZip(Plovit *zip) {
    if (isOpen()) {
        qWarning("PlovitFile::setZip(): file is already open - can not set ZIP");
        return;
    }
    if (p->internal)
        delete p->zip;
    p->zip = zip;
    p->fileName = QString();
    p->internal = false;
}

void PlovitFile::setFileName(const QString &fileName, Plovit::CaseSensitivity cs) {
    if (!p->zip) {
        qWarning("PlovitFile::setFileName(): call setZipName() first");
        return;
    }
    if (!p->internal) {
        qWarning("PlovitFile::setFileName(): should not be used when not using internal Plovit");
        return;
    }
    if (isOpen()) {
        qWarning("PlovitFile::setFileName(): can not set file name for already opened file");
        return;
    }
    p->fileName = fileName;
    p->caseSensitivity = cs;
}

bool PlovitFile::open(OpenMode mode) {
    return open(mode, static_cast<const char *>(nullptr));
}

bool PlovitFile::open(OpenMode mode, const char *password) {
    return open(mode, nullptr, nullptr, false, password);
}

bool PlovitFile::open(OpenMode mode, int *method, int *level, bool raw, const char *password) {
    p->resetZipError();
    if (isOpen()) {
        qWarning("PlovitFile::open(): already opened");
        return false;
    }
    if (mode & Unbuffered) {
        qWarning("PlovitFile::open(): Unbuffered mode is not supported");
        return false;
    }
    if (!(mode & ReadOnly) || (mode & WriteOnly)) {
        qWarning("PlovitFile::open(): open mode %d not supported by this function", int(mode));
        return false;
    }
    if (!p->zip) {
        qWarning("PlovitFile::open(): zip is NULL");
        return false;
    }
    if (p->internal) {
        p->context = PlovitErrorContext();
        p->context.entryName = p->fileName;
        if (!p->zip->open(Plovit::mdUnzip)) {
            p->setZipError(p->zip->getZipError());
            return false;
        }
        if (!p->zip->setCurrentFile(p->fileName, p->caseSensitivity)) {
            // The archive reports a lookup that found nothing as success.
            const int status = p->zip->getZipError();
            p->setZipError(status != ZA_OK ? status : ZA_NO_SUCH_ENTRY);
            p->zip->close();
            return false;
        }
        // Without a name nothing is selected, yet the reader stands on the
        // first entry: refuse rather than open an entry nobody asked for.
        if (!p->zip->hasCurrentFile()) {
            p->setZipError(ZA_PARAM_ERROR);
            p->zip->close();
            return false;
        }
    } else {
        if (p->zip->getMode() != Plovit::mdUnzip) {
            qWarning("PlovitFile::open(): file open mode %d incompatible with ZIP open mode %d",
                     int(mode), int(p->zip->getMode()));
            return false;
        }
        if (!p->zip->hasCurrentFile()) {
            qWarning("PlovitFile::open(): zip does not have current file");
            return false;
        }
    }
    p->segmented.reset();
    p->streamed = nullptr;
    PlovitStreamReader *stream = plovitStreamReader(*p->zip);
    if (!stream)
        p->noteReadEntry();
    // An indexed entry's plain read may go to several threads; any other
    // open is the engine's alone.
    if (!stream && !raw && !password && !method && !level)
        p->segmented = PlovitSegmentedRead::open(p->reader(), p->zip->readThreads(),
                                                 quint64(p->zip->memoryLimit()));
    int status = stream         ? p->openStreamed(stream, method, level, raw, password)
                 : p->segmented ? int(ZA_OK)
                                : zr_open_entry(p->reader(), method, level, raw ? 1 : 0, password);
    // The reader refuses an encrypted entry's data without a password as it
    // refuses any request it cannot serve; the caller needs to hear which.
    const PlovitErrorContext::Encryption encryption = p->context.encryption;
    if (status == ZA_PARAM_ERROR && password == nullptr && !raw &&
        (encryption == PlovitErrorContext::Traditional || encryption == PlovitErrorContext::Aes))
        status = ZA_PASSWORD_NEEDED;
    if (!stream)
        p->context.reason = QString::fromUtf8(zr_failure_reason(p->reader()));
    p->setZipError(status);
    if (p->zipError != ZA_OK) {
        // The entry's status is what the caller needs, not that of this close.
        if (p->internal)
            p->zip->close();
        return false;
    }
    setOpenMode(mode);
    p->beginEntry(raw);
    return true;
}

namespace {

// Date and time are taken as the caller's QDateTime states them, unconverted,
// and held to what a DOS date can say: earlier times become its first moment,
// later ones its last, and an invalid one its first.
int aesStrengthOf(PlovitNewInfo::Encryption encryption) {
    switch (encryption) {
    case PlovitNewInfo::Aes128:
        return AES_STRENGTH_128;
    case PlovitNewInfo::Aes192:
        return AES_STRENGTH_192;
    default:
        return AES_STRENGTH_256;
    }
}

zr_date dosRangeDate(const QDateTime &dateTime) {
    const QDate first(1980, 1, 1);
    const QDate last(2107, 12, 31);
    QDate date = dateTime.date();
    QTime time = dateTime.time();
    if (!dateTime.isValid() || date < first) {
        date = first;
        time = QTime(0, 0, 0);
    } else if (date > last) {
        date = last;
        time = QTime(23, 59, 58);
    }
    zr_date broken;
    broken.second = uint32_t(time.second());
    broken.minute = uint32_t(time.minute());
    broken.hour = uint32_t(time.hour());
    broken.day = uint32_t(date.day());
    broken.month = uint32_t(date.month() - 1);
    broken.year = uint32_t(date.year());
    return broken;
}

} // namespace

bool PlovitFile::open(OpenMode mode, const PlovitNewInfo &info, const char *password, quint32 crc,
                      int method, int level, bool raw, int windowBits, int memLevel, int strategy) {
    p->resetZipError();
    if (isOpen()) {
        qWarning("PlovitFile::open(): already opened");
        return false;
    }
    if (!(mode & WriteOnly) || (mode & ReadOnly)) {
        qWarning("PlovitFile::open(): open mode %d not supported by this function", int(mode));
        return false;
    }
    if (p->internal) {
        qWarning("PlovitFile::open(): write mode is incompatible with internal Plovit approach");
        return false;
    }
    if (!p->zip) {
        qWarning("PlovitFile::open(): zip is NULL");
        return false;
    }
    const Plovit::Mode zipMode = p->zip->getMode();
    if (zipMode != Plovit::mdCreate && zipMode != Plovit::mdAppend && zipMode != Plovit::mdAdd) {
        qWarning("PlovitFile::open(): file open mode %d incompatible with ZIP open mode %d",
                 int(mode), int(zipMode));
        return false;
    }

    zw_entry_info entry;
    entry.broken_down_date = dosRangeDate(info.dateTime);
    entry.dos_datetime = 0;
    entry.internal_attributes = info.internalAttr;
    entry.external_attributes = info.externalAttr;

    QByteArray name;
    QByteArray comment;
    bool utf8 = false;
    if (!p->encodeNewEntry(info, &name, &comment, &utf8)) {
        p->context = PlovitErrorContext();
        p->context.entryName = info.name;
        p->setZipError(ZA_PARAM_ERROR);
        return false;
    }
    zw_entry_params params;
    zw_default_entry_params(&params);
    params.method = method;
    params.level = level;
    params.raw = raw ? 1 : 0;
    params.window_bits = windowBits;
    params.mem_level = memLevel;
    params.strategy = strategy;
    params.password = password;
    params.zip64 = info.largeFile ? 1 : 0;
    params.utf8 = utf8 ? 1 : 0;
    if (info.knownSizes) {
        params.known_sizes = 1;
        params.known_crc = info.knownCrc;
        params.known_uncompressed_size = info.knownSize;
        params.known_compressed_size = raw ? info.knownCompressedSize : info.knownSize;
    }
    if (info.encryption != PlovitNewInfo::Traditional) {
        params.encryption = ZW_ENCRYPT_AES;
        params.aes_strength = aesStrengthOf(info.encryption);
        params.aes_version = info.aesVersion;
    }
    p->streamed = nullptr;
    p->noteNewEntry(info, name, comment, method, password != nullptr);
    // Method 99 is accepted for raw copies of AES entries only, their AES
    // field taken from the extras.
    const QByteArray localExtra = withTimeField(info.extraLocal, info.dateTime, false);
    const QByteArray centralExtra = withTimeField(info.extraGlobal, info.dateTime, true);
    p->setZipError(zw_open_entry_with(p->writer(), name.constData(), &entry, localExtra.constData(),
                                      uint32_t(localExtra.length()), centralExtra.constData(),
                                      uint32_t(centralExtra.length()), comment.constData(),
                                      &params));
    if (p->zipError != ZA_OK)
        return false;

    p->writePos = 0;
    setOpenMode(mode);
    p->beginEntry(raw);
    if (raw && info.knownSizes) {
        p->crc = info.knownCrc;
        p->uncompressedSize = info.knownSize;
    } else if (raw) {
        p->crc = crc;
        p->uncompressedSize =
            info.uncompressedSize64 != 0 ? info.uncompressedSize64 : info.uncompressedSize;
    }
    return true;
}

bool PlovitFile::isSequential() const {
    return true;
}

qint64 PlovitFile::pos() const {
    if (!p->zip) {
        qWarning("PlovitFile::pos(): call setZipName() or setZip() first");
        return -1;
    }
    if (!isOpen()) {
        qWarning("PlovitFile::pos(): file is not open");
        return -1;
    }
    // As for any buffered QIODevice: what the caller has consumed, not what
    // the base holds in its buffer. Counted here, in 64 bits.
    if (openMode() & ReadOnly)
        return p->delivered - QIODevice::bytesAvailable();
    return p->writePos;
}

bool PlovitFile::atEnd() const {
    if (!p->zip) {
        qWarning("PlovitFile::atEnd(): call setZipName() or setZip() first");
        return false;
    }
    if (!isOpen()) {
        qWarning("PlovitFile::atEnd(): file is not open");
        return false;
    }
    if (!(openMode() & ReadOnly))
        return true;
    // Bytes in the base's buffer are still to be read. Past them, the end is
    // where the engine has delivered everything, or can deliver nothing more.
    if (QIODevice::bytesAvailable() > 0)
        return false;
    if (!p->attached() || p->readError != ZA_OK)
        return true;
    if (p->segmented)
        return p->segmented->atEnd();
    if (p->streamed)
        return zsq_entry_eof(p->streamed) != 0;
    return zr_entry_eof(p->reader()) != 0;
}

qint64 PlovitFile::size() const {
    if (!isOpen()) {
        qWarning("PlovitFile::size(): file is not open");
        return -1;
    }
    if (!(openMode() & ReadOnly))
        return p->writePos;
    if (!p->attached()) {
        p->setZipError(ZA_PARAM_ERROR);
        return -1;
    }
    return p->raw ? csize() : usize();
}

bool PlovitFilePrivate::currentEntryRecord(zr_entry_info *record) {
    resetZipError();
    if (!zip || zip->getMode() != Plovit::mdUnzip)
        return false;
    if (PlovitStreamReader *stream = plovitStreamReader(*zip)) {
        // The local header's sizes, the descriptor's once the data has passed.
        zsq_entry_info info;
        setZipError(zsq_get_entry_info(stream->handle(), &info, nullptr, 0, nullptr, 0));
        record->compressed_size64 = info.compressed_size;
        record->uncompressed_size64 = info.uncompressed_size;
        return zipError == ZA_OK;
    }
    setZipError(zr_get_entry_info(reader(), record, nullptr, 0, nullptr, 0, nullptr, 0));
    return zipError == ZA_OK;
}

qint64 PlovitFile::csize() const {
    zr_entry_info record;
    return p->currentEntryRecord(&record) ? qint64(record.compressed_size64) : -1;
}

qint64 PlovitFile::usize() const {
    zr_entry_info record;
    return p->currentEntryRecord(&record) ? qint64(record.uncompressed_size64) : -1;
}

bool PlovitFile::getFileInfo(PlovitFileInfo *info) {
    if (!p->zip || p->zip->getMode() != Plovit::mdUnzip)
        return false;
    const bool ok = p->zip->getCurrentFileInfo(info);
    p->setZipError(p->zip->getZipError());
    return ok;
}

void PlovitFile::close() {
    p->resetZipError();
    if (isOpen() && !p->attached()) {
        // The archive was closed under the stream: the engine has finished
        // with the entry, and its handle must not be touched. The entry is
        // not known to be whole, so the close fails; the stream is free again.
        p->segmented.reset();
        p->endOpen();
        p->setZipError(ZA_PARAM_ERROR);
        return;
    }
    if (!p->zip || !p->zip->isOpen())
        return;
    if (!isOpen()) {
        qWarning("PlovitFile::close(): file isn't open");
        return;
    }
    if (!(openMode() & (ReadOnly | WriteOnly))) {
        qWarning("Wrong open mode: %d", int(openMode()));
        return;
    }
    // A read that failed is this entry's failure, whatever the engine says now.
    const int readError = p->readError;
    const int status = p->closeEntryInEngine();
    // The engine has finished the entry either way, but the caller must see the
    // failure: the stream stays open and keeps its status.
    if (status != ZA_OK) {
        p->setZipError(readError != ZA_OK ? readError : status);
        return;
    }
    p->endOpen();
    if (p->internal) {
        p->zip->close();
        p->setZipError(p->zip->getZipError());
    }
    if (readError != ZA_OK)
        p->setZipError(readError);
}

int PlovitFile::getZipError() const {
    return p->zipError;
}

qint64 PlovitFile::readData(char *data, qint64 maxSize) {
    if (!p->attached()) {
        p->setZipError(ZA_PARAM_ERROR);
        return ZA_PARAM_ERROR;
    }
    // After a failure the entry has a gap; nothing behind it may be delivered.
    if (p->readError != ZA_OK) {
        p->setZipError(p->readError);
        return p->readError;
    }
    p->resetZipError();
    if (maxSize <= 0)
        return 0;
    // Clamp rather than truncate: a request of exactly 4 GiB must not turn
    // into a read of nothing, which would look like the end of the entry.
    const uint32_t length = uint32_t(qMin(maxSize, kMaxReadChunk));
    const int n = p->segmented  ? int(p->segmented->read(data, length))
                  : p->streamed ? zsq_read_entry(p->streamed, data, length)
                                : zr_read_entry(p->reader(), data, length);
    if (n < 0) {
        p->readError = n;
        p->context.reason = QString::fromUtf8(p->streamed ? zsq_failure_reason(p->streamed)
                                                          : zr_failure_reason(p->reader()));
        p->setZipError(n);
        return qint64(n);
    }
    p->delivered += n;
    return qint64(n);
}

qint64 PlovitFile::writeData(const char *data, qint64 maxSize) {
    if (!p->attached()) {
        p->setZipError(ZA_PARAM_ERROR);
        return -1;
    }
    p->resetZipError();
    qint64 taken = 0;
    // The writer takes 32-bit lengths; feed larger requests in pieces.
    while (taken < maxSize) {
        const uint32_t length = uint32_t(qMin(maxSize - taken, kMaxWriteChunk));
        const int status = zw_write_entry(p->writer(), data + taken, length);
        if (status == ZA_PARAM_ERROR && quint64(p->writePos) + length >= 0xFFFFFFFFu)
            p->context.limit = QStringLiteral("an entry holds at most 4 GiB without ZIP64");
        p->setZipError(status);
        if (p->zipError != ZA_OK)
            break;
        taken += length;
        p->writePos += length;
    }
    if (p->zipError != ZA_OK && taken == 0)
        return -1;
    return taken;
}
