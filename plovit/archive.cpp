#include "archive.h"
#include "archive_p.h"
#include "archive_stream_p.h"
#include "messages.h"

#include <cerrno>
#include <climits>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTextCodec>
#include <QTime>

#include <plovit/engine/zip_extra.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The current entry's name is read into a buffer of this size; longer stored
// names are cut to it, and setCurrentFile refuses wanted names beyond it.
const int kNameBufferSize = 256;

// getCurrentFileInfo reads names, extra fields and comments of up to this
// size in the same engine call as the fixed fields.
const uint32_t kInfoBufferSize = 1024;

// What one walk of setCurrentFile would see, kept so that later lookups cost
// one hash search and one header read instead of a walk. Built by the first
// lookup for the case rule and codec in use.
struct NameIndex {
    bool built = false;
    bool exact = false;
    QTextCodec *codec = nullptr;
    bool defaultCodec = true;
    // Every entry the walk compared, in directory order.
    std::vector<zr_entry_pos> positions;
    // (hash of the compared form of the name, entry), sorted.
    std::vector<std::pair<uint32_t, uint32_t>> keys;

    void clear() { *this = NameIndex(); }
};

uint32_t nameHash(const QString &key) {
    return uint32_t(qHash(key));
}

// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool isUtf8(const unsigned char *bytes, int size) {
    for (int i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int follow = 0;
        unsigned int low = 0x80;
        unsigned int high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (size - i - 1 < follow || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (int k = 2; k <= follow; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += follow + 1;
    }
    return true;
}

bool isAsciiBytes(const char *bytes, int size) {
    for (int i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            return false;
    }
    return true;
}

// What the format assumes of names without the UTF-8 flag, and what Windows
// tools write; null only in a Qt built without that codec.
QTextCodec *ibm437Codec() {
    static QTextCodec *const codec = QTextCodec::codecForName("IBM 437");
    return codec;
}

QString decodeText(QTextCodec *codec, bool defaultCodec, quint32 fieldId, const char *bytes,
                   int size, quint32 flags, const char *extra, quint32 extraSize) {
    if (flags & ZIP_FLAG_UTF8)
        return QString::fromUtf8(bytes, size);
    zip_unicode_field field;
    if (extraSize > 0 &&
        zip_extra_find_unicode(reinterpret_cast<const unsigned char *>(extra), extraSize, fieldId,
                               bytes, uint32_t(size), &field) == ZA_OK)
        return QString::fromUtf8(reinterpret_cast<const char *>(field.text), int(field.length));
    // UTF-8 reads ASCII as Latin-1 does, without the codec's set-up, which
    // costs more than a short name; ASCII is UTF-8, so no guess is needed.
    if (codec->mibEnum() == 106 && isAsciiBytes(bytes, size))
        return QString::fromLatin1(bytes, size);
    // Left at the default, the codec is a guess: bytes that are not UTF-8 are
    // taken as IBM 437, which gives every byte a character of its own, so
    // names that differ stay apart.
    if (defaultCodec && !isUtf8(reinterpret_cast<const unsigned char *>(bytes), size)) {
        if (QTextCodec *cp437 = ibm437Codec())
            return cp437->toUnicode(bytes, size);
    }
    return codec->toUnicode(bytes, size);
}

} // namespace

// The walk's facts and the array of local offsets it gathered, which the
// last reader to close frees.
struct PlovitSharedDirectory {
    PlovitSharedDirectory() : walk() {}
    ~PlovitSharedDirectory() { free(walk.offsets); }
    PlovitSharedDirectory(const PlovitSharedDirectory &) = delete;
    PlovitSharedDirectory &operator=(const PlovitSharedDirectory &) = delete;
    zr_shared_directory walk;
};

class PlovitPrivate {
public:
    PlovitPrivate(const QString &name, QIODevice *device)
        : fileNameCodec(QTextCodec::codecForLocale()), commentCodec(QTextCodec::codecForLocale()),
          zipName(name), ioDevice(device) {}

    bool isNamed() const { return !zipName.isEmpty(); }
    zr_handle *reader() const { return static_cast<zr_handle *>(engineHandle); }
    zw_handle *writer() const { return static_cast<zw_handle *>(engineHandle); }

    // Reader calls on the current state; the mode checks are the caller's.
    // A handle released by a failed close is null here and never reaches the
    // engine again.
    bool goToFirst();
    bool goToNext();
    QString currentName();
    bool readCurrentInfo(PlovitFileInfo *info);
    bool locate(const QString &fileName, Plovit::CaseSensitivity cs);
    bool walkFrom(bool moved, const QString &wanted, bool exact);
    bool goToPosition(const zr_entry_pos &pos);
    bool buildIndex(bool exact);
    zr_handle *openReader(QIODevice *device, zlib_filefunc_def_s *ioApi);

    QTextCodec *fileNameCodec;
    QTextCodec *commentCodec;
    // Whether the caller chose the codecs; until then they are the locale's.
    bool fileNameCodecChosen = false;
    bool commentCodecChosen = false;
    QString zipName;
    QIODevice *ioDevice;
    QString comment;
    Plovit::Mode mode = Plovit::mdNotOpen;
    void *engineHandle = nullptr;
    bool hasCurrent = false;
    int zipError = ZA_OK;
    // The last open was refused because the device is sequential and the
    // mode needs the archive's earlier bytes.
    bool refusedSequential = false;
    // Counts the closes, so that a stream can tell the session it opened its
    // entry in from a later one, whose handle may even share its address.
    quint64 session = 0;
    NameIndex index;
    // The directory walk this reader shares with others of the same archive,
    // and the one the next open is to take.
    std::shared_ptr<const PlovitSharedDirectory> shared;
    std::shared_ptr<const PlovitSharedDirectory> openSharing;
    // The last time converted (a DOS time, or the seconds of an extended
    // timestamp), and its QDateTime: a local time costs a time-zone lookup to
    // build, and neighbouring entries mostly share one.
    bool hasLastTime = false;
    bool lastWasExtended = false;
    qint64 lastTime = 0;
    QDateTime lastDateTime;

    QDateTime entryTime(const zr_entry_info &record, const QByteArray &extra);
    // Caps for the decoders of the entries read; zeros are the defaults.
    zc_limits limits = {0, 0, nullptr};
    int readThreads = 0;

    // ---- an archive read from a sequential device (archive_stream.cpp) ----
    // Null for every other archive.
    PlovitStreamReader *stream = nullptr;
    // What the last call refused on it needed, for errorString(); -1: none.
    int streamNeed = -1;
    // Refuses the call with a warning that says why, ZA_PARAM_ERROR kept.
    void refuseOnStream(const char *call, PlovitMessages::SequentialNeed need) {
        zipError = ZA_PARAM_ERROR;
        streamNeed = need;
        qWarning("Plovit::%s(): %s", call, qUtf8Printable(PlovitMessages::sequentialDevice(need)));
    }
    // Keeps a move's outcome: the status, and the current entry.
    bool streamMoved(bool moved, int status) {
        zipError = status;
        hasCurrent = moved;
        return moved;
    }
};

PlovitStreamReader *plovitStreamReader(const Plovit &archive);

bool PlovitPrivate::goToFirst() {
    zipError = engineHandle ? zr_go_to_first_entry(reader()) : ZA_PARAM_ERROR;
    hasCurrent = zipError == ZA_OK;
    // An archive without entries is a valid, empty one.
    if (zipError == ZA_END_OF_LIST)
        zipError = ZA_OK;
    return hasCurrent;
}

bool PlovitPrivate::goToNext() {
    zipError = engineHandle ? zr_go_to_next_entry(reader()) : ZA_PARAM_ERROR;
    hasCurrent = zipError == ZA_OK;
    // Running off the end is the normal end of a walk, not an error.
    if (zipError == ZA_END_OF_LIST)
        zipError = ZA_OK;
    return hasCurrent;
}

QString PlovitPrivate::currentName() {
    if (!hasCurrent)
        return QString();
    if (!engineHandle) {
        zipError = ZA_PARAM_ERROR;
        return QString();
    }
    // One byte more than the engine may fill keeps the name terminated when
    // the stored name is longer than the buffer.
    char buffer[kNameBufferSize + 1] = {};
    char extraBytes[kInfoBufferSize];
    zr_entry_info record;
    zipError = zr_get_entry_info(reader(), &record, buffer, kNameBufferSize, extraBytes,
                                 kInfoBufferSize, nullptr, 0);
    if (zipError != ZA_OK)
        return QString();
    QByteArray extra = QByteArray::fromRawData(extraBytes, int(record.extra_size));
    if (record.extra_size > kInfoBufferSize) {
        extra = QByteArray(int(record.extra_size), '\0');
        zipError = zr_get_entry_info(reader(), nullptr, nullptr, 0, extra.data(), record.extra_size,
                                     nullptr, 0);
        if (zipError != ZA_OK)
            return QString();
    }
    // A Unicode field stands for the whole stored name, which a cut name is not.
    const quint32 extraSize = record.name_size <= kNameBufferSize ? quint32(extra.size()) : 0;
    return decodeText(fileNameCodec, !fileNameCodecChosen, ZIP_EXTRA_UNICODE_PATH_ID, buffer,
                      int(qstrnlen(buffer, kNameBufferSize)), record.flags, extra.constData(),
                      extraSize);
}

bool PlovitPrivate::readCurrentInfo(PlovitFileInfo *info) {
    if (!engineHandle) {
        zipError = ZA_PARAM_ERROR;
        return false;
    }
    // One engine call reads the fixed fields and, when they fit, the three
    // variable fields; only longer ones take a second call with buffers of
    // their exact sizes.
    zr_entry_info record;
    char nameBytes[kInfoBufferSize];
    char extraBytes[kInfoBufferSize];
    char commentBytes[kInfoBufferSize];
    zipError = zr_get_entry_info(reader(), &record, nameBytes, kInfoBufferSize, extraBytes,
                                 kInfoBufferSize, commentBytes, kInfoBufferSize);
    if (zipError != ZA_OK)
        return false;
    QByteArray name;
    QByteArray extra;
    QByteArray comment;
    if (record.name_size <= kInfoBufferSize && record.extra_size <= kInfoBufferSize &&
        record.comment_size <= kInfoBufferSize) {
        name = QByteArray::fromRawData(nameBytes, int(record.name_size));
        extra = QByteArray(extraBytes, int(record.extra_size));
        comment = QByteArray::fromRawData(commentBytes, int(record.comment_size));
    } else {
        name = QByteArray(int(record.name_size), '\0');
        extra = QByteArray(int(record.extra_size), '\0');
        comment = QByteArray(int(record.comment_size), '\0');
        zipError = zr_get_entry_info(
            reader(), nullptr, name.isEmpty() ? nullptr : name.data(), record.name_size,
            extra.isEmpty() ? nullptr : extra.data(), record.extra_size,
            comment.isEmpty() ? nullptr : comment.data(), record.comment_size);
        if (zipError != ZA_OK)
            return false;
    }

    info->name =
        decodeText(fileNameCodec, !fileNameCodecChosen, ZIP_EXTRA_UNICODE_PATH_ID, name.constData(),
                   name.size(), record.flags, extra.constData(), quint32(extra.size()));
    info->versionCreated = quint16(record.version_made_by);
    info->versionNeeded = quint16(record.version_needed);
    info->flags = quint16(record.flags);
    info->method = quint16(record.method);
    info->dateTime = entryTime(record, extra);
    info->crc = record.crc;
    info->compressedSize = record.compressed_size;
    info->uncompressedSize = record.uncompressed_size;
    info->diskNumberStart = quint16(record.disk_start);
    info->internalAttr = quint16(record.internal_attributes);
    info->externalAttr = record.external_attributes;
    info->comment = decodeText(commentCodec, !commentCodecChosen, ZIP_EXTRA_UNICODE_COMMENT_ID,
                               comment.constData(), comment.size(), record.flags, extra.constData(),
                               quint32(extra.size()));
    info->extra = extra;
    info->compressedSize64 = record.compressed_size64;
    info->uncompressedSize64 = record.uncompressed_size64;
    return true;
}

// The extended timestamp when the entry has one: UTC seconds, exact and free
// of the time zone the archive was made in. Else the DOS stamp, local time.
QDateTime PlovitPrivate::entryTime(const zr_entry_info &record, const QByteArray &extra) {
    qint64 seconds = 0;
    const bool extended = plovitExtendedTime(extra.constData(), quint32(extra.size()), &seconds);
    const qint64 key = extended ? seconds : qint64(record.dos_datetime);
    if (hasLastTime && lastWasExtended == extended && lastTime == key)
        return lastDateTime;
    if (extended) {
        lastDateTime = QDateTime::fromSecsSinceEpoch(seconds);
    } else {
        // The reader counts months from 0. A DOS date of zero thus has month 0
        // here and yields an invalid date, as it should.
        const zr_date &d = record.date;
        lastDateTime = QDateTime(QDate(int(d.year), int(d.month + 1), int(d.day)),
                                 QTime(int(d.hour), int(d.minute), int(d.second), 0));
    }
    hasLastTime = true;
    lastWasExtended = extended;
    lastTime = key;
    return lastDateTime;
}

// A walk over the decoded names, so that a match follows the file-name codec
// and QString's rules; the first match in directory order wins. The walk
// starts where moved left the reader: on the first entry, or on an entry the
// index positioned it at.
bool PlovitPrivate::walkFrom(bool moved, const QString &wanted, bool exact) {
    for (; moved; moved = goToNext()) {
        const QString name = currentName();
        // An empty name ends the search with that entry left current.
        if (name.isEmpty())
            return false;
        if ((exact ? name : name.toLower()) == wanted)
            return true;
    }
    return hasCurrent;
}

bool PlovitPrivate::goToPosition(const zr_entry_pos &pos) {
    zipError = zr_go_to_entry_pos(reader(), &pos);
    hasCurrent = zipError == ZA_OK;
    return hasCurrent;
}

// Walks the whole directory once, as a lookup that matches nothing would.
// False when the walk met a failing header: such an index is not kept, so
// that a later lookup reads the directory again.
bool PlovitPrivate::buildIndex(bool exact) {
    index.clear();
    index.exact = exact;
    index.codec = fileNameCodec;
    index.defaultCodec = !fileNameCodecChosen;
    zr_global_info global;
    size_t declared = 0;
    if (zr_get_global_info(reader(), &global) == ZA_OK) {
        declared = global.entry_count;
        // A ZIP64 count is only a claim: what is reserved up front stays small.
        const size_t expected = std::min<size_t>(declared, ZIP_MAX_ENTRY_COUNT);
        index.positions.reserve(expected);
        index.keys.reserve(expected);
    }
    for (bool moved = goToFirst(); moved; moved = goToNext()) {
        zr_entry_pos pos;
        // More entries than a count can declare: a directory whose count of
        // 0xFFFF leaves its end to a failing header. Walked, never held.
        if (index.positions.size() > std::max<size_t>(ZIP_MAX_ENTRY_COUNT, declared) ||
            zr_get_entry_pos(reader(), &pos) != ZA_OK)
            return false;
        // The walk stops at an empty name; a name that could not be read may
        // read at the next attempt.
        const QString name = currentName();
        if (name.isEmpty() && zipError != ZA_OK)
            return false;
        if (name.isEmpty())
            break;
        index.keys.emplace_back(nameHash(exact ? name : name.toLower()),
                                uint32_t(index.positions.size()));
        index.positions.push_back(pos);
    }
    // A walk ends at the end of the list, or at a header that is not one (a
    // count of 0xFFFF ends at the end record); a device that failed may
    // read at the next attempt.
    if (zipError != ZA_OK && zipError != ZA_BAD_ARCHIVE)
        return false;
    std::sort(index.keys.begin(), index.keys.end());
    index.built = true;
    return true;
}

bool PlovitPrivate::locate(const QString &fileName, Plovit::CaseSensitivity cs) {
    const bool exact = cs == Plovit::csSensitive;
    const QString wanted = exact ? fileName : fileName.toLower();
    if (!index.built || index.exact != exact || index.codec != fileNameCodec ||
        index.defaultCodec == fileNameCodecChosen) {
        if (!buildIndex(exact)) {
            index.clear();
            hasCurrent = false;
            return walkFrom(goToFirst(), wanted, exact);
        }
    }
    // Candidates share the hash of the wanted name, in directory order; each
    // is confirmed by reading its name, as the walk would have.
    hasCurrent = false;
    const std::pair<uint32_t, uint32_t> first(nameHash(wanted), 0);
    for (auto it = std::lower_bound(index.keys.begin(), index.keys.end(), first);
         it != index.keys.end() && it->first == first.first; ++it) {
        const QString name = goToPosition(index.positions[it->second]) ? currentName() : QString();
        if (name.isEmpty()) {
            // The directory no longer reads as it did: walk it.
            index.clear();
            hasCurrent = false;
            return walkFrom(goToFirst(), wanted, exact);
        }
        if ((exact ? name : name.toLower()) == wanted)
            return true;
    }
    // No match: end as the walk ended, by replaying it from the last entry
    // it compared (on to the end of the list, an empty name or a failing
    // header).
    hasCurrent = false;
    if (index.positions.empty())
        return walkFrom(goToFirst(), wanted, exact);
    return walkFrom(goToPosition(index.positions.back()), wanted, exact);
}

// Without a table of the caller's the device goes through the 64-bit
// bridge; a walk shared from another reader is taken once, for this open.
zr_handle *PlovitPrivate::openReader(QIODevice *device, zlib_filefunc_def_s *ioApi) {
    std::shared_ptr<const PlovitSharedDirectory> sharing = std::move(openSharing);
    openSharing.reset();
    if (ioApi != nullptr)
        return zr_open(device, ioApi);
    if (!sharing)
        return zr_open64(device, nullptr);
    int used = 0;
    zr_handle *handle = zr_open64_sharing(device, nullptr, &sharing->walk, &used);
    if (handle != nullptr && used)
        shared = std::move(sharing);
    return handle;
}

Plovit::Plovit() : p(new PlovitPrivate(QString(), nullptr)) {}

Plovit::Plovit(const QString &zipName) : p(new PlovitPrivate(zipName, nullptr)) {}

Plovit::Plovit(QIODevice *ioDevice) : p(new PlovitPrivate(QString(), ioDevice)) {}

namespace {

// A device that cannot seek takes a new archive written front to back.
int writerModeFor(Plovit::Mode mode, bool sequential) {
    if (mode == Plovit::mdCreate)
        return sequential ? ZW_APPEND_CREATE_STREAM : ZW_APPEND_CREATE;
    return mode == Plovit::mdAppend ? ZW_APPEND_CREATE_AFTER : ZW_APPEND_ADD;
}

bool openStreamArchive(PlovitPrivate *p, QIODevice *device);

zw_handle *openWriter(QIODevice *device, int appendMode, zlib_filefunc_def_s *ioApi) {
    if (ioApi != nullptr)
        return zw_open(device, appendMode, nullptr, ioApi);
    return zw_open64(device, appendMode, nullptr, nullptr);
}

} // namespace

Plovit::~Plovit() {
    if (isOpen())
        close();
    delete p;
}

bool Plovit::open(Mode mode, zlib_filefunc_def_s *ioApi) {
    p->zipError = ZA_OK;
    if (isOpen()) {
        qWarning("Plovit::open(): ZIP already opened");
        return false;
    }
    QIODevice *device = p->ioDevice;
    if (!device) {
        if (!p->isNamed()) {
            qWarning("Plovit::open(): set either ZIP file name or IO device first");
            return false;
        }
        device = new QFile(p->zipName);
    }

    // A pipe or socket is read front to back by the sequential reader, and a
    // new archive is written to it front to back (mdCreate); adding reads the
    // archive's directory, which needs to seek.
    p->refusedSequential = false;
    const bool sequential = device_is_sequential(device) != 0;
    if (ioApi == nullptr && sequential && mode == mdUnzip)
        return openStreamArchive(p, device);
    if (ioApi == nullptr && sequential && (mode == mdAppend || mode == mdAdd)) {
        p->zipError = ZA_OPEN_ERROR;
        p->refusedSequential = true;
        if (p->isNamed())
            delete device;
        return false;
    }

    // Without a table of the caller's the device goes through the 64-bit
    // bridge, which reaches archives of 4 GiB and more; a caller's 32-bit
    // table keeps its limits.
    void *handle = nullptr;
    switch (mode) {
    case mdUnzip:
        handle = p->openReader(device, ioApi);
        if (handle != nullptr)
            zr_set_limits(static_cast<zr_handle *>(handle), &p->limits);
        break;
    case mdCreate:
    case mdAppend:
    case mdAdd:
        handle = openWriter(device, writerModeFor(mode, sequential), ioApi);
        break;
    default:
        qWarning("Plovit::open(): unknown mode: %d", int(mode));
        if (p->isNamed())
            delete device;
        return false;
    }

    if (!handle) {
        p->zipError = ZA_OPEN_ERROR;
        if (p->isNamed())
            delete device;
        return false;
    }
    p->engineHandle = handle;
    p->mode = mode;
    p->ioDevice = device;
    p->index.clear();
    p->hasLastTime = false;
    return true;
}

namespace {

// The archive on a sequential device: no engine handle, the stream reader
// in its place.
bool openStreamArchive(PlovitPrivate *p, QIODevice *device) {
    p->streamNeed = -1;
    p->stream = PlovitStreamReader::open(device, p->limits);
    if (!p->stream) {
        p->zipError = ZA_OPEN_ERROR;
        if (p->isNamed())
            delete device;
        return false;
    }
    p->mode = Plovit::mdUnzip;
    p->ioDevice = device;
    p->hasCurrent = false;
    return true;
}

} // namespace

void Plovit::close() {
    p->zipError = ZA_OK;
    // A null handle here means an earlier close failed after the engine had
    // released it; this close only finishes the bookkeeping.
    switch (p->mode) {
    case mdNotOpen:
        qWarning("Plovit::close(): ZIP is not open");
        return;
    case mdUnzip:
        if (p->stream) {
            p->zipError = p->stream->close();
            delete p->stream;
            p->stream = nullptr;
            p->hasCurrent = false;
        }
        if (p->engineHandle) {
            // Offsets shared with other readers are freed by the last of them.
            if (p->shared)
                zr_forget_shared_offsets(p->reader());
            p->zipError = zr_close(p->reader());
        }
        break;
    case mdCreate:
    case mdAppend:
    case mdAdd:
        if (p->engineHandle) {
            // A comment never set goes out as an empty string, which writes
            // an empty global comment rather than one kept from the archive.
            const QByteArray bytes = p->commentCodec->fromUnicode(p->comment);
            p->zipError = zw_close(p->writer(), bytes.constData());
        }
        break;
    default:
        qWarning("Plovit::close(): unknown mode: %d", int(p->mode));
        return;
    }
    // The engine has released its handle whatever it reported.
    p->engineHandle = nullptr;
    ++p->session;
    p->index.clear();
    p->shared.reset();
    if (p->isNamed()) {
        delete p->ioDevice;
        p->ioDevice = nullptr;
    }
    if (p->zipError == ZA_OK)
        p->mode = mdNotOpen;
}

bool Plovit::isOpen() const {
    return p->mode != mdNotOpen;
}

Plovit::Mode Plovit::getMode() const {
    return p->mode;
}

int Plovit::getZipError() const {
    return p->zipError;
}

QString Plovit::errorString() const {
    PlovitErrorContext context;
    const int status = p->zipError;
    if (p->stream && status == ZA_PARAM_ERROR && p->streamNeed >= 0)
        return PlovitMessages::sequentialDevice(PlovitMessages::SequentialNeed(p->streamNeed));
    // A request the reader could not serve, in its words.
    if (p->stream && status == ZA_PARAM_ERROR && !p->stream->reason().isEmpty())
        return p->stream->reason();
    if (p->stream && status == ZA_BAD_ARCHIVE)
        return PlovitMessages::sequentialDevice(PlovitMessages::Damaged, p->stream->reason());
    if (status == ZA_OPEN_ERROR && !p->ioDevice && !p->zipName.isEmpty() &&
        !QFileInfo::exists(p->zipName)) {
        // A new archive fails in its directory: missing, or not ours to write in.
        const QString directory = QFileInfo(p->zipName).absolutePath();
        if (!QFileInfo(directory).isDir())
            return QStringLiteral("cannot open the archive \"%1\": the directory %2 does not exist")
                .arg(p->zipName, directory);
        // Refused in a directory one may enter, only a new file was wanted.
        const int error = device_last_system_error();
        const bool refused = error == EACCES || error == EPERM;
        if (refused && !QFileInfo(directory).isExecutable())
            return QStringLiteral("cannot open the archive \"%1\": cannot enter the directory %2")
                .arg(p->zipName, directory);
        if (refused || error == EROFS)
            return QStringLiteral(
                       "cannot open the archive \"%1\": cannot write in the directory %2")
                .arg(p->zipName, directory);
        return QStringLiteral("cannot open the archive \"%1\": no such file").arg(p->zipName);
    }
    if (status == ZA_OPEN_ERROR && p->refusedSequential) {
        context.sequentialDevice = true;
        return PlovitMessages::sentence(status, context);
    }
    if (status == ZA_OPEN_ERROR || status == ZA_BAD_ARCHIVE)
        context.zip64 = p->ioDevice && p->ioDevice->isOpen()
                            ? PlovitMessages::usesZip64(p->ioDevice)
                            : !p->zipName.isEmpty() && PlovitMessages::usesZip64(p->zipName);
    // The one limit the archive itself holds: its comment's length field.
    if (status == ZA_PARAM_ERROR && p->mode != mdUnzip && p->comment.size() > 0 &&
        p->commentCodec && p->commentCodec->fromUnicode(p->comment).size() > 0xFFFF)
        context.limit = QStringLiteral("the archive comment is at most 65,535 bytes");
    return PlovitMessages::sentence(status, context);
}

void Plovit::setZipName(const QString &zipName) {
    if (isOpen()) {
        qWarning("Plovit::setZipName(): ZIP is already open!");
        return;
    }
    p->zipName = zipName;
    p->ioDevice = nullptr;
}

QString Plovit::getZipName() const {
    return p->zipName;
}

void Plovit::setIoDevice(QIODevice *ioDevice) {
    if (isOpen()) {
        qWarning("Plovit::setIoDevice(): ZIP is already open!");
        return;
    }
    p->ioDevice = ioDevice;
    p->zipName = QString();
}

QIODevice *Plovit::getIoDevice() const {
    // The QFile made from a name is the object's own business.
    return p->isNamed() ? nullptr : p->ioDevice;
}

// Every conversion needs a codec, so a null codec or an unknown name keeps
// the one in use.
void Plovit::setFileNameCodec(QTextCodec *codec) {
    if (!codec) {
        qWarning("Plovit::setFileNameCodec(): null codec");
        return;
    }
    p->fileNameCodec = codec;
    p->fileNameCodecChosen = true;
}

void Plovit::setFileNameCodec(const char *codecName) {
    QTextCodec *codec = QTextCodec::codecForName(codecName);
    if (!codec) {
        qWarning("Plovit::setFileNameCodec(): unknown codec name: %s",
                 codecName ? codecName : "(null)");
        return;
    }
    p->fileNameCodec = codec;
    p->fileNameCodecChosen = true;
}

QTextCodec *Plovit::getFileNameCodec() const {
    return p->fileNameCodec;
}

void Plovit::setCommentCodec(QTextCodec *codec) {
    if (!codec) {
        qWarning("Plovit::setCommentCodec(): null codec");
        return;
    }
    p->commentCodec = codec;
    p->commentCodecChosen = true;
}

void Plovit::setCommentCodec(const char *codecName) {
    QTextCodec *codec = QTextCodec::codecForName(codecName);
    if (!codec) {
        qWarning("Plovit::setCommentCodec(): unknown codec name: %s",
                 codecName ? codecName : "(null)");
        return;
    }
    p->commentCodec = codec;
    p->commentCodecChosen = true;
}

QTextCodec *Plovit::getCommentCodec() const {
    return p->commentCodec;
}

void Plovit::setComment(const QString &comment) {
    p->comment = comment;
}

QString Plovit::getComment() const {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::getComment(): ZIP is not open in mdUnzip mode");
        return QString();
    }
    if (p->stream) {
        if (p->stream->endReached())
            return p->stream->comment(p->commentCodec);
        p->refuseOnStream("getComment", PlovitMessages::NeedsEnd);
        return QString();
    }
    if (!p->engineHandle) {
        p->zipError = ZA_PARAM_ERROR;
        return QString();
    }
    zr_global_info info;
    p->zipError = zr_get_global_info(p->reader(), &info);
    if (p->zipError != ZA_OK)
        return QString();
    QByteArray bytes(int(info.comment_size), '\0');
    p->zipError = zr_get_global_comment(p->reader(), bytes.isEmpty() ? nullptr : bytes.data(),
                                        info.comment_size);
    if (p->zipError < 0)
        return QString();
    p->zipError = ZA_OK;
    return p->commentCodec->toUnicode(bytes);
}

int Plovit::getEntriesCount() const {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::getEntriesCount(): ZIP is not open in mdUnzip mode");
        return -1;
    }
    if (p->stream) {
        if (p->stream->endReached())
            return int(qMin<qint64>(p->stream->entriesCount(), INT_MAX));
        p->refuseOnStream("getEntriesCount", PlovitMessages::NeedsEnd);
        return p->zipError;
    }
    if (!p->engineHandle) {
        p->zipError = ZA_PARAM_ERROR;
        return p->zipError;
    }
    zr_global_info info;
    p->zipError = zr_get_global_info(p->reader(), &info);
    if (p->zipError != ZA_OK)
        return p->zipError;
    return info.entry_count > uint32_t(INT_MAX) ? INT_MAX : int(info.entry_count);
}

qint64 Plovit::getEntriesCount64() const {
    const int count = getEntriesCount();
    if (count != INT_MAX || p->stream)
        return count;
    zr_global_info info;
    zr_get_global_info(p->reader(), &info);
    return qint64(info.entry_count);
}

QStringList Plovit::warnings() const {
    QStringList sentences;
    zr_global_info info;
    if (p->mode != mdUnzip || !p->engineHandle || zr_get_global_info(p->reader(), &info) != ZA_OK)
        return sentences;
    if (info.count_differs)
        sentences << QStringLiteral(
                         "the central directory holds %1 entries where the end record counts %2")
                         .arg(info.entry_count)
                         .arg(info.declared_count);
    return sentences;
}

bool Plovit::setCurrentFile(const QString &fileName, CaseSensitivity cs) {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::setCurrentFile(): ZIP is not open in mdUnzip mode");
        return false;
    }
    if (fileName.isEmpty()) {
        p->hasCurrent = false;
        return true;
    }
    if (p->stream) {
        p->refuseOnStream("setCurrentFile", PlovitMessages::NeedsDirectory);
        return false;
    }
    if (!p->engineHandle || fileName.length() > kNameBufferSize) {
        p->zipError = ZA_PARAM_ERROR;
        return false;
    }
    return p->locate(fileName, cs);
}

bool Plovit::goToFirstFile() {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::goToFirstFile(): ZIP is not open in mdUnzip mode");
        return false;
    }
    if (p->stream) {
        p->streamNeed = -1;
        int status = ZA_OK;
        PlovitMessages::SequentialNeed need = PlovitMessages::NeedsGoingBack;
        const bool moved = p->stream->goToFirst(&status, &need);
        if (status == ZA_PARAM_ERROR && !moved) {
            p->refuseOnStream("goToFirstFile", need);
            return false;
        }
        return p->streamMoved(moved, status);
    }
    return p->goToFirst();
}

bool Plovit::goToNextFile() {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::goToNextFile(): ZIP is not open in mdUnzip mode");
        return false;
    }
    if (p->stream) {
        p->streamNeed = -1;
        int status = ZA_OK;
        const bool moved = p->stream->goToNext(&status);
        return p->streamMoved(moved, status);
    }
    return p->goToNext();
}

bool Plovit::hasCurrentFile() const {
    return p->hasCurrent;
}

bool Plovit::getCurrentFileInfo(PlovitFileInfo *info) const {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::getCurrentFileInfo(): ZIP is not open in mdUnzip mode");
        return false;
    }
    if (!info || !p->hasCurrent)
        return false;
    if (p->stream)
        return p->stream->currentInfo(*this, info, &p->zipError);
    return p->readCurrentInfo(info);
}

QString Plovit::getCurrentFileName() const {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::getCurrentFileName(): ZIP is not open in mdUnzip mode");
        return QString();
    }
    if (p->stream)
        return p->hasCurrent ? p->stream->currentName(*this, &p->zipError) : QString();
    return p->currentName();
}

struct PlovitInternals {
    static const PlovitPrivate *of(const Plovit &archive) { return archive.p; }
    static PlovitPrivate *of(Plovit &archive) { return archive.p; }
};

PlovitStreamReader *plovitStreamReader(const Plovit &archive) {
    return PlovitInternals::of(archive)->stream;
}

quint64 plovitArchiveSession(const Plovit &archive) {
    return PlovitInternals::of(archive)->session;
}

QString plovitDecodeEntryText(const Plovit &archive, bool comment, const char *bytes, int size,
                              quint32 flags, const char *extra, quint32 extraSize) {
    const PlovitPrivate *p = PlovitInternals::of(archive);
    if (comment)
        return decodeText(p->commentCodec, !p->commentCodecChosen, ZIP_EXTRA_UNICODE_COMMENT_ID,
                          bytes, size, flags, extra, extraSize);
    return decodeText(p->fileNameCodec, !p->fileNameCodecChosen, ZIP_EXTRA_UNICODE_PATH_ID, bytes,
                      size, flags, extra, extraSize);
}

bool plovitExtendedTime(const char *extra, quint32 extraSize, qint64 *seconds) {
    zip_time_field field;
    if (extraSize == 0 ||
        zip_extra_find_time(reinterpret_cast<const unsigned char *>(extra), extraSize, &field) !=
            ZA_OK ||
        !field.has_modified)
        return false;
    *seconds = field.modified;
    return true;
}

namespace {

// A hash of a name's UTF-16 units: the same whether they come from a QString
// or, for an ASCII name, straight from its bytes.
const uint64_t kNameHashSeed = 0xcbf29ce484222325ULL;

inline uint64_t mixUnit(uint64_t hash, unsigned int unit) {
    return (hash ^ unit) * 0x100000001b3ULL;
}

uint64_t unitsHash(const QString &name) {
    uint64_t hash = kNameHashSeed;
    for (const QChar c : name)
        hash = mixUnit(hash, c.unicode());
    return hash;
}

inline unsigned char asciiLower(unsigned char byte) {
    return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
}

uint64_t bytesHash(const char *bytes, uint32_t size, bool lower) {
    uint64_t hash = kNameHashSeed;
    for (uint32_t i = 0; i < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        hash = mixUnit(hash, lower ? asciiLower(byte) : byte);
    }
    return hash;
}

bool isAscii(const char *bytes, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            return false;
    }
    return true;
}

bool isAscii(const QString &text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

bool sameUnits(const QString &text, const char *bytes, uint32_t size, bool lower) {
    if (uint32_t(text.size()) != size)
        return false;
    for (uint32_t i = 0; i < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (text.at(int(i)).unicode() != (lower ? asciiLower(byte) : byte))
            return false;
    }
    return true;
}

// Codecs that give every byte below 0x80 its ASCII character whatever
// surrounds it: an ASCII name then reads as its bytes.
bool readsAsciiAsIs(const QTextCodec *codec) {
    const int mib = codec->mibEnum();
    return mib == 106 || (mib >= 4 && mib <= 12) || (mib >= 109 && mib <= 112) ||
           (mib >= 2250 && mib <= 2258) || mib == 2011 || mib == 2084 || mib == 2088;
}

using NameKeys = std::vector<std::pair<uint64_t, int>>;

// One lookup's wanted names and what the scan found for them so far.
struct EntrySearch {
    const PlovitPrivate *p = nullptr;
    QStringList wanted;
    QStringList lowered;
    bool folded = false;
    // Whether an ASCII name without the UTF-8 flag reads as its bytes.
    bool asciiAsIs = false;
    NameKeys exactKeys;
    NameKeys foldedKeys;
    // The lengths an ASCII name must have to match any wanted name.
    std::vector<char> asciiLengths;
    std::vector<PlovitFoundEntry> exact;
    std::vector<PlovitFoundEntry> lowerMatch;
    qint64 visited = 0;
};

PlovitFoundEntry foundAt(const zr_scan_entry *entry) {
    PlovitFoundEntry found;
    found.index = qint64(entry->pos.entry_number);
    found.headerOffset = entry->pos.header_offset;
    found.entryNumber = entry->pos.entry_number;
    found.size = qint64(entry->info.uncompressed_size64);
    return found;
}

template <typename Same>
void takeMatches(const NameKeys &keys, uint64_t hash, std::vector<PlovitFoundEntry> *into,
                 const zr_scan_entry *entry, Same same) {
    auto it = std::lower_bound(keys.begin(), keys.end(), std::make_pair(hash, INT_MIN));
    for (; it != keys.end() && it->first == hash; ++it) {
        if (same(it->second))
            (*into)[size_t(it->second)] = foundAt(entry);
    }
}

void matchAscii(EntrySearch &search, const zr_scan_entry *entry, const char *text, uint32_t size) {
    if (size >= search.asciiLengths.size() || !search.asciiLengths[size])
        return;
    takeMatches(search.exactKeys, bytesHash(text, size, false), &search.exact, entry,
                [&](int i) { return sameUnits(search.wanted.at(i), text, size, false); });
    if (search.folded)
        takeMatches(search.foldedKeys, bytesHash(text, size, true), &search.lowerMatch, entry,
                    [&](int i) { return sameUnits(search.lowered.at(i), text, size, true); });
}

void matchDecoded(EntrySearch &search, const zr_scan_entry *entry, const QString &name) {
    takeMatches(search.exactKeys, unitsHash(name), &search.exact, entry,
                [&](int i) { return search.wanted.at(i) == name; });
    if (!search.folded)
        return;
    const QString lower = name.toLower();
    takeMatches(search.foldedKeys, unitsHash(lower), &search.lowerMatch, entry,
                [&](int i) { return search.lowered.at(i) == lower; });
}

// A name is decoded only when its bytes cannot stand for it: ASCII read as
// UTF-8 (by the flag or a Unicode field) or through a codec that keeps ASCII.
int visitForSearch(void *context, const zr_scan_entry *entry) {
    EntrySearch &search = *static_cast<EntrySearch *>(context);
    ++search.visited;
    const zr_entry_info &info = entry->info;
    const char *text = entry->name;
    uint32_t size = info.name_size;
    bool asIs = (info.flags & ZIP_FLAG_UTF8) != 0;
    if (!asIs && info.extra_size > 0) {
        zip_unicode_field field;
        if (zip_extra_find_unicode(entry->extra, info.extra_size, ZIP_EXTRA_UNICODE_PATH_ID,
                                   entry->name, info.name_size, &field) == ZA_OK) {
            text = reinterpret_cast<const char *>(field.text);
            size = field.length;
            asIs = true;
        }
    }
    if ((asIs || search.asciiAsIs) && isAscii(text, size)) {
        matchAscii(search, entry, text, size);
        return 0;
    }
    const PlovitPrivate *p = search.p;
    matchDecoded(search, entry,
                 decodeText(p->fileNameCodec, !p->fileNameCodecChosen, ZIP_EXTRA_UNICODE_PATH_ID,
                            entry->name, int(info.name_size), info.flags,
                            reinterpret_cast<const char *>(entry->extra), info.extra_size));
    return 0;
}

void prepareSearch(EntrySearch &search) {
    search.asciiLengths.assign(1, 0);
    auto noteLength = [&](const QString &name) {
        if (!isAscii(name))
            return;
        if (size_t(name.size()) >= search.asciiLengths.size())
            search.asciiLengths.resize(size_t(name.size()) + 1, 0);
        search.asciiLengths[size_t(name.size())] = 1;
    };
    for (int i = 0; i < search.wanted.size(); ++i) {
        const QString &name = search.wanted.at(i);
        search.exactKeys.emplace_back(unitsHash(name), i);
        noteLength(name);
        if (search.folded) {
            search.lowered.append(name.toLower());
            search.foldedKeys.emplace_back(unitsHash(search.lowered.last()), i);
            noteLength(search.lowered.last());
        }
    }
    std::sort(search.exactKeys.begin(), search.exactKeys.end());
    std::sort(search.foldedKeys.begin(), search.foldedKeys.end());
    search.exact.assign(size_t(search.wanted.size()), PlovitFoundEntry());
    search.lowerMatch.assign(size_t(search.wanted.size()), PlovitFoundEntry());
}

} // namespace

bool plovitFindEntries(Plovit &archive, const QStringList &wanted, bool folded,
                       std::vector<PlovitFoundEntry> *found) {
    PlovitPrivate *p = PlovitInternals::of(archive);
    found->assign(size_t(wanted.size()), PlovitFoundEntry());
    p->zipError = ZA_OK;
    if (p->mode != Plovit::mdUnzip || !p->engineHandle) {
        p->zipError = ZA_PARAM_ERROR;
        return false;
    }
    EntrySearch search;
    search.p = p;
    search.wanted = wanted;
    search.folded = folded;
    search.asciiAsIs = readsAsciiAsIs(p->fileNameCodec);
    prepareSearch(search);
    const int status = zr_scan_entries(p->reader(), visitForSearch, &search);
    if (status != ZA_OK) {
        // As with a walk: an archive without entries may end before its first.
        zr_global_info global;
        const bool empty = search.visited == 0 &&
                           zr_get_global_info(p->reader(), &global) == ZA_OK &&
                           global.entry_count == 0;
        if (!empty) {
            p->zipError = status;
            return false;
        }
    }
    for (size_t i = 0; i < found->size(); ++i)
        (*found)[i] = search.exact[i].index >= 0 ? search.exact[i] : search.lowerMatch[i];
    return true;
}

bool plovitGoToFound(Plovit &archive, const PlovitFoundEntry &entry) {
    PlovitPrivate *p = PlovitInternals::of(archive);
    if (p->mode != Plovit::mdUnzip || !p->engineHandle || entry.index < 0) {
        p->zipError = ZA_PARAM_ERROR;
        p->hasCurrent = false;
        return false;
    }
    zr_entry_pos pos;
    pos.header_offset = entry.headerOffset;
    pos.entry_number = entry.entryNumber;
    return p->goToPosition(pos);
}

bool Plovit::setCurrentFileLast(const QString &fileName, CaseSensitivity cs) {
    p->zipError = ZA_OK;
    if (p->mode != mdUnzip) {
        qWarning("Plovit::setCurrentFileLast(): ZIP is not open in mdUnzip mode");
        return false;
    }
    p->hasCurrent = false;
    if (fileName.isEmpty())
        return true;
    if (p->stream) {
        p->hasCurrent = p->stream->hasCurrent();
        p->refuseOnStream("setCurrentFileLast", PlovitMessages::NeedsDirectory);
        return false;
    }
    std::vector<PlovitFoundEntry> found;
    if (!plovitFindEntries(*this, QStringList(fileName), cs != csSensitive, &found))
        return false;
    return found[0].index >= 0 && plovitGoToFound(*this, found[0]);
}

qint64 Plovit::getCurrentFileNumber() const {
    if (p->mode == mdUnzip && p->stream)
        return p->hasCurrent ? p->stream->currentNumber() : -1;
    zr_entry_pos pos;
    if (p->mode != mdUnzip || !p->hasCurrent || !p->engineHandle ||
        zr_get_entry_pos(p->reader(), &pos) != ZA_OK)
        return -1;
    return qint64(pos.entry_number);
}

std::shared_ptr<const PlovitSharedDirectory> plovitShareDirectory(Plovit &archive) {
    PlovitPrivate *p = PlovitInternals::of(archive);
    if (p->mode != Plovit::mdUnzip || !p->engineHandle)
        return nullptr;
    if (!p->shared) {
        std::shared_ptr<PlovitSharedDirectory> directory(new PlovitSharedDirectory);
        if (zr_share_directory(p->reader(), &directory->walk) != ZA_OK)
            return nullptr;
        p->shared = std::move(directory);
    }
    return p->shared;
}

void plovitOpenSharing(Plovit &archive, std::shared_ptr<const PlovitSharedDirectory> directory) {
    PlovitInternals::of(archive)->openSharing = std::move(directory);
}

void *Plovit::getUnzFile() {
    return p->engineHandle;
}

void *Plovit::getZipFile() {
    return p->engineHandle;
}

// An archive open for reading takes new limits at once, for the entries
// opened from then on.
void Plovit::setMemoryLimit(qint64 bytes) {
    p->limits.memory = bytes > 0 ? quint64(bytes) : 0;
    if (p->stream)
        p->stream->setLimits(p->limits);
    if (p->mode == mdUnzip && p->engineHandle)
        zr_set_limits(p->reader(), &p->limits);
}

qint64 Plovit::memoryLimit() const {
    return qint64(p->limits.memory != 0 ? p->limits.memory : ZC_DEFAULT_MEMORY_LIMIT);
}

void Plovit::setZstdWindowLogMax(int windowLog) {
    p->limits.zstd_window_log_max = windowLog > 0 ? uint32_t(windowLog) : 0;
    if (p->stream)
        p->stream->setLimits(p->limits);
    if (p->mode == mdUnzip && p->engineHandle)
        zr_set_limits(p->reader(), &p->limits);
}

void Plovit::setReadThreads(int threads) {
    p->readThreads = qMax(0, threads);
}

int Plovit::readThreads() const {
    return p->readThreads;
}

int Plovit::zstdWindowLogMax() const {
    return p->limits.zstd_window_log_max != 0 ? int(p->limits.zstd_window_log_max)
                                              : int(ZC_DEFAULT_ZSTD_WINDOW_LOG_MAX);
}

namespace {

QList<int> methodsOf(int encode) {
    uint32_t methods[32];
    const int count = zc_list_methods(encode, methods, 32);
    QList<int> list;
    for (int i = 0; i < count && i < 32; ++i)
        list.append(int(methods[i]));
    return list;
}

} // namespace

QList<int> Plovit::readableMethods() {
    return methodsOf(0);
}

QList<int> Plovit::writableMethods() {
    return methodsOf(1);
}
