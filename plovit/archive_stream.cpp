/*
 * Serves the front-to-back reading of a ZIP archive from a sequential device by turning each call
 * into requests to one engine handle, then turning engine statuses into a bool plus a status and
 * raw bytes into decoded text. The object owns the handle from open() to close(). Moves through
 * the entries share one translation of the end of the walk, while the getters ask for sizes first
 * and fetch bytes into buffers of that size. After close() the handle is null, and the other
 * methods pass it on unchecked, so they must be called before it.
 */
#include "archive_stream_p.h"

#include <QDate>
#include <QDateTime>
#include <QIODevice>
#include <QTextCodec>
#include <QTime>

#include <plovit/engine/zip_stream_reader.h>

#include "archive.h"
#include "archive_p.h"
#include "entry_info.h"

namespace {

// Names are cut to this many bytes, as the random-access reader's are.
const uint32_t kNameBufferSize = 256;

} // namespace

PlovitStreamReader *PlovitStreamReader::open(QIODevice *device, const zc_limits &limits) {
    zsq_handle *handle = zsq_open(device, nullptr);
    if (handle == nullptr)
        return nullptr;
    // The limits go onto the handle before anyone can move to an entry, so the first entry is
    // already held to them.
    zsq_set_limits(handle, &limits);
    return new PlovitStreamReader(handle);
}

PlovitStreamReader::~PlovitStreamReader() {
    close();
}

// Clearing the handle makes a second call harmless: the destructor after an explicit close() finds
// null and gets ZA_OK. The destructor drops the status, so a caller that wants it must call
// close() itself.
int PlovitStreamReader::close() {
    if (engine == nullptr)
        return ZA_OK;
    const int status = zsq_close(engine);
    engine = nullptr;
    return status;
}

void PlovitStreamReader::setLimits(const zc_limits &limits) {
    zsq_set_limits(engine, &limits);
}

// The end of the entries is the normal end of a walk, not an error.
bool PlovitStreamReader::moved(int status, int *out) {
    *out = status == ZA_END_OF_LIST ? int(ZA_OK) : status;
    // False alone does not mean failure: at the end of the entries the caller gets false with
    // ZA_OK, on a damaged archive false with the engine's code.
    return status == ZA_OK;
}

// The first entry is the one ahead, before anything else was read; once
// the walk has moved, going back to it would need the bytes passed.
bool PlovitStreamReader::goToFirst(int *status, PlovitMessages::SequentialNeed *need) {
    if (!zsq_at_start(engine)) {
        *status = ZA_PARAM_ERROR;
        *need = PlovitMessages::NeedsGoingBack;
        return false;
    }
    // A failure here leaves *need untouched; it is set only by the refusal above.
    return moved(zsq_next_entry(engine), status);
}

bool PlovitStreamReader::goToNext(int *status) {
    // The first move reaches the first entry, as a walk from goToFirstFile() would.
    if (zsq_at_start(engine) || zsq_has_entry(engine))
        return moved(zsq_next_entry(engine), status);
    *status = ZA_OK;
    return false;
}

bool PlovitStreamReader::hasCurrent() const {
    return zsq_has_entry(engine) != 0;
}

QString PlovitStreamReader::currentName(const Plovit &archive, int *status) const {
    *status = ZA_OK;
    zsq_entry_info info;
    char name[kNameBufferSize + 1] = {};
    // The buffer is zeroed and one byte longer than the size passed, so a name that fills all 256
    // bytes still ends in a zero.
    if (zsq_get_entry_info(engine, &info, name, kNameBufferSize, nullptr, 0) != ZA_OK)
        return QString();
    QByteArray extra(int(info.extra_size), '\0');
    zsq_get_entry_info(engine, nullptr, nullptr, 0, extra.data(), info.extra_size);
    // A Unicode field stands for the whole stored name, which a cut name is not.
    const quint32 extraSize = info.name_size <= kNameBufferSize ? quint32(extra.size()) : 0;
    return plovitDecodeEntryText(archive, false, name, int(qstrnlen(name, kNameBufferSize)),
                                 info.flags, extra.constData(), extraSize);
}

bool PlovitStreamReader::currentInfo(const Plovit &archive, PlovitFileInfo *out,
                                     int *status) const {
    *status = ZA_OK;
    zsq_entry_info info;
    if (zsq_get_entry_info(engine, &info, nullptr, 0, nullptr, 0) != ZA_OK)
        return false;
    // Unlike currentName(), this takes the name at its full length, so the Unicode field can be
    // used whatever that length is.
    QByteArray name(int(info.name_size), '\0');
    QByteArray extra(int(info.extra_size), '\0');
    zsq_get_entry_info(engine, nullptr, name.data(), info.name_size, extra.data(), info.extra_size);
    *out = PlovitFileInfo();
    out->name = plovitDecodeEntryText(archive, false, name.constData(), name.size(), info.flags,
                                      extra.constData(), quint32(extra.size()));
    out->versionNeeded = quint16(info.version_needed);
    out->flags = quint16(info.flags);
    out->method = quint16(info.method);
    qint64 seconds = 0;
    // The extended timestamp counts from the epoch and so fixes the moment; the header's date has
    // no zone and is taken as local time.
    if (plovitExtendedTime(extra.constData(), quint32(extra.size()), &seconds)) {
        out->dateTime = QDateTime::fromSecsSinceEpoch(seconds);
    } else {
        const zr_date &d = info.date;
        // The engine counts months from 0 and QDate from 1, so 0 becomes January.
        out->dateTime = QDateTime(QDate(int(d.year), int(d.month + 1), int(d.day)),
                                  QTime(int(d.hour), int(d.minute), int(d.second), 0));
    }
    out->crc = info.crc;
    out->compressedSize64 = info.compressed_size;
    out->uncompressedSize64 = info.uncompressed_size;
    // The 32-bit fields saturate instead of wrapping: an entry of 5368709120 bytes shows
    // 4294967295 here and its exact size in the 64-bit field.
    out->compressedSize = quint32(qMin<quint64>(info.compressed_size, 0xFFFFFFFFu));
    out->uncompressedSize = quint32(qMin<quint64>(info.uncompressed_size, 0xFFFFFFFFu));
    out->extra = extra;
    return true;
}

bool PlovitStreamReader::endReached() const {
    zsq_global_info global;
    return zsq_get_global_info(engine, &global) == ZA_OK && global.end_reached;
}

// Meaningful once endReached() is true, as the engine's status is not looked at here.
qint64 PlovitStreamReader::entriesCount() const {
    zsq_global_info global;
    zsq_get_global_info(engine, &global);
    return qint64(global.entry_count);
}

QString PlovitStreamReader::comment(QTextCodec *codec) const {
    zsq_global_info global;
    zsq_get_global_info(engine, &global);
    QByteArray bytes(int(global.comment_size), '\0');
    zsq_get_global_comment(engine, bytes.data(), global.comment_size);
    return codec->toUnicode(bytes);
}

qint64 PlovitStreamReader::currentNumber() const {
    zsq_entry_info info;
    if (zsq_get_entry_info(engine, &info, nullptr, 0, nullptr, 0) != ZA_OK)
        return -1;
    return qint64(info.entry_number);
}

QString PlovitStreamReader::reason() const {
    return QString::fromUtf8(zsq_failure_reason(engine));
}
