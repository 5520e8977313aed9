#include "entry_walk.h"

#include <QFileInfo>
#include <QHash>

#include <plovit/archive_p.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_status.h>
#include <plovit/messages.h>

namespace PlovitFacade {

namespace {

void fillRecord(const zr_entry_info &info, EntryRecord *record) {
    record->madeBy = info.version_made_by;
    record->flags = info.flags;
    record->externalAttr = info.external_attributes;
    record->size = qint64(info.uncompressed_size64);
    record->hasTime = false;
}

// The name as the archive object decodes it, and the time as an extended
// timestamp gives it, else as the DOS stamp does.
void fillText(Plovit *archive, const zr_entry_info &info, bool wantTime, const char *name,
              const char *extra, EntryRecord *record) {
    record->name = plovitDecodeEntryText(*archive, false, name, int(info.name_size), info.flags,
                                         extra, info.extra_size);
    record->dosDate = QDate();
    if (!wantTime)
        return;
    record->hasTime = plovitExtendedTime(extra, info.extra_size, &record->modified);
    if (!record->hasTime) {
        const zr_date &d = info.date;
        record->dosDate = QDate(int(d.year), int(d.month + 1), int(d.day));
        record->dosTime = QTime(int(d.hour), int(d.minute), int(d.second));
    }
}

} // namespace

std::unique_ptr<Plovit> openForReading(const QString &archivePath) {
    std::unique_ptr<Plovit> archive(new Plovit(QFileInfo(archivePath).absoluteFilePath()));
    if (!archive->open(Plovit::mdUnzip))
        archive.reset();
    return archive;
}

void passOnWarnings(const Plovit &archive, const std::function<void(const QString &)> &onWarning,
                    const char *call) {
    for (const QString &warning : archive.warnings()) {
        if (onWarning)
            onWarning(warning);
        else
            qWarning("ZeCompress::%s(): %s", call, qPrintable(warning));
    }
}

bool readCurrentRecord(Plovit *archive, bool wantTime, EntryRecord *record) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    const uint32_t size = 1024;
    zr_entry_info info;
    char nameBytes[size];
    char extraBytes[size];
    char commentBytes[size];
    if (zr_get_entry_info(reader, &info, nameBytes, size, extraBytes, size, commentBytes, size) !=
        ZA_OK)
        return false;
    fillRecord(info, record);
    if (info.name_size <= size && info.extra_size <= size && info.comment_size <= size) {
        fillText(archive, info, wantTime, nameBytes, extraBytes, record);
        return true;
    }
    QByteArray whole(int(info.name_size), '\0');
    QByteArray extra(int(info.extra_size), '\0');
    QByteArray comment(int(info.comment_size), '\0');
    if (zr_get_entry_info(reader, nullptr, whole.isEmpty() ? nullptr : whole.data(), info.name_size,
                          extra.isEmpty() ? nullptr : extra.data(), info.extra_size,
                          comment.isEmpty() ? nullptr : comment.data(), info.comment_size) != ZA_OK)
        return false;
    fillText(archive, info, wantTime, whole.constData(), extra.constData(), record);
    return true;
}

bool walkEndedCleanly(Plovit *archive, int visited) {
    if (archive->getZipError() == ZA_OK)
        return true;
    return visited == 0 && archive->getEntriesCount() == 0;
}

bool selectEntries(Plovit *archive, const QStringList &wanted, std::vector<int> *chosen,
                   std::vector<qint64> *sizes) {
    QHash<QString, int> exact;
    QHash<QString, int> folded;
    const bool walked = walkEntries(archive, false, [&](int index, const EntryRecord &record) {
        if (sizes)
            sizes->push_back(record.size);
        exact.insert(record.name, index);
        folded.insert(record.name.toLower(), index);
        return true;
    });
    if (!walked)
        return false;
    chosen->clear();
    for (const QString &name : wanted)
        chosen->push_back(exact.value(name, folded.value(name.toLower(), -1)));
    return true;
}

bool directoryTotals(Plovit *archive, qint64 *entries, qint64 *bytes) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    *entries = 0;
    *bytes = 0;
    zr_entry_info info;
    int status = zr_go_to_first_entry(reader);
    for (; status == ZA_OK; status = zr_go_to_next_entry(reader)) {
        if (zr_get_entry_info(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0) != ZA_OK)
            return false;
        ++*entries;
        *bytes += qint64(info.uncompressed_size64);
    }
    return status == ZA_END_OF_LIST;
}

bool firstUndecodable(Plovit *archive, const std::vector<bool> *chosen, QString *sentence) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    zr_entry_info info;
    size_t index = 0;
    int status = zr_go_to_first_entry(reader);
    for (; status == ZA_OK; status = zr_go_to_next_entry(reader), ++index) {
        if (chosen && (index >= chosen->size() || !(*chosen)[index]))
            continue;
        // A record that cannot be read is the walk's to report, as it was.
        if (zr_get_entry_info(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0) != ZA_OK)
            return true;
        // An AES entry names its real method in its extra field: the full
        // record is read for those alone.
        if (info.method != 99 && PlovitMessages::isMethodSupported(int(info.method)))
            continue;
        PlovitFileInfo full;
        if (!archive->getCurrentFileInfo(&full) ||
            PlovitMessages::isMethodSupported(full.dataMethod()))
            continue;
        PlovitErrorContext context;
        context.setEntry(full);
        *sentence = PlovitMessages::sentence(ZA_BAD_ARCHIVE, context);
        return true;
    }
    return true;
}

QStringList entryNames(const QString &archivePath) {
    std::unique_ptr<Plovit> archive = openForReading(archivePath);
    if (!archive)
        return QStringList();
    passOnWarnings(*archive, nullptr, "getFileList");
    QStringList names;
    const bool walked = walkEntries(archive.get(), false, [&](int, const EntryRecord &record) {
        names.append(record.name);
        return true;
    });
    if (!walked)
        return QStringList();
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return QStringList();
    return names;
}

} // namespace PlovitFacade
