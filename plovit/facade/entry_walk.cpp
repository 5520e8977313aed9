/*
 * Reads an archive's directory for the facade's calls: it opens the archive, then turns central
 * headers into records, totals, lookups and lists of names. Headers are reached in two ways. A
 * walk moves the archive's current entry and reads a record at each stop, while a scan hands
 * headers to a small callback that gathers into a context of its own. Records are read from
 * whatever entry is current, so the position has to be set before a read, and what a scan or
 * lookup found can be made current again later.
 */
#include "entry_walk.h"

#include <QFileInfo>

#include <algorithm>

#include <plovit/archive_p.h>
#include <plovit/engine/zip_extra.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_status.h>
#include <plovit/messages.h>

namespace PlovitFacade {

namespace {

// One EntryRecord serves a whole walk, so hasTime is cleared here; otherwise an entry read without
// times would keep the answer of the one before. The index is left to the caller, who knows the
// entry's place.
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
    // Cleared for the same reuse: the date stays null unless the DOS stamp is what gives this
    // entry its time.
    record->dosDate = QDate();
    if (!wantTime)
        return;
    record->hasTime = plovitExtendedTime(extra, info.extra_size, &record->modified);
    if (!record->hasTime) {
        const zr_date &d = info.date;
        // The reader counts months from 0 and QDate from 1, so month 11 becomes December. Fields
        // that name no real day give an invalid QDate rather than an error.
        record->dosDate = QDate(int(d.year), int(d.month + 1), int(d.day));
        record->dosTime = QTime(int(d.hour), int(d.minute), int(d.second));
    }
}

} // namespace

std::unique_ptr<Plovit> openForReading(const QString &archivePath) {
    std::unique_ptr<Plovit> archive(new Plovit(QFileInfo(archivePath).absoluteFilePath()));
    // The call spreads its entries over its own threads; no read adds more.
    archive->setReadThreads(1);
    // A failed open drops the object, so callers need only test the pointer.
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

// Tries one read into stack buffers, which spares short records an allocation, and reads again
// into buffers of the exact sizes only when a field did not fit. The index is not set here.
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
    // These are the lengths the header gives, not the bytes copied, so a name of 1025 bytes shows
    // here as cut off. One of exactly 1024 fits: it leaves no room for a terminator, but the
    // decoding is given the length. A long comment alone also leads to the second read.
    if (info.name_size <= size && info.extra_size <= size && info.comment_size <= size) {
        fillText(archive, info, wantTime, nameBytes, extraBytes, record);
        return true;
    }
    QByteArray whole(int(info.name_size), '\0');
    QByteArray extra(int(info.extra_size), '\0');
    QByteArray comment(int(info.comment_size), '\0');
    // The fixed fields are already in info, so only the three variable ones are asked for; an
    // empty one is passed as null with size 0.
    if (zr_get_entry_info(reader, nullptr, whole.isEmpty() ? nullptr : whole.data(), info.name_size,
                          extra.isEmpty() ? nullptr : extra.data(), info.extra_size,
                          comment.isEmpty() ? nullptr : comment.data(), info.comment_size) != ZA_OK)
        return false;
    fillText(archive, info, wantTime, whole.constData(), extra.constData(), record);
    return true;
}

// An error status is forgiven only when nothing was visited and the archive itself counts no
// entries. With a count of 3 and a failure at the first header, visited is 0 but the walk is still
// reported as broken.
bool walkEndedCleanly(Plovit *archive, int visited) {
    if (archive->getZipError() == ZA_OK)
        return true;
    return visited == 0 && archive->getEntriesCount() == 0;
}

// The callers rely on chosen holding one element per wanted name, in the order of the names.
bool selectEntries(Plovit *archive, const QStringList &wanted,
                   std::vector<PlovitFoundEntry> *chosen) {
    return plovitFindEntries(*archive, wanted, true, chosen);
}

// Moves the archive's current entry. The index comes from the lookup, since the reader's record of
// an entry does not carry it.
bool readFoundRecord(Plovit *archive, const PlovitFoundEntry &entry, bool wantTime,
                     EntryRecord *record) {
    if (!plovitGoToFound(*archive, entry) || !readCurrentRecord(archive, wantTime, record))
        return false;
    record->index = entry.index;
    return true;
}

namespace {

// Where a scan over every header got to: what walkEndedCleanly asks of a walk.
bool scanEndedCleanly(Plovit *archive, int status, qint64 visited) {
    // The same rule as for a walk, but judged by the status the scan returned instead of the
    // archive's last error.
    return status == ZA_OK || (visited == 0 && archive->getEntriesCount() == 0);
}

struct Totals {
    qint64 entries = 0;
    qint64 bytes = 0;
    // Entries of at least aheadFloor bytes, when gathered.
    std::vector<PlovitFoundEntry> *large = nullptr;
};

// Returning 0 lets the scan go on. Only large entries are copied out, so memory does not grow with
// a directory of many small files: 4194304 bytes is kept, 4194303 is only summed.
int addToTotals(void *context, const zr_scan_entry *entry) {
    Totals &totals = *static_cast<Totals *>(context);
    const qint64 size = qint64(entry->info.uncompressed_size64);
    ++totals.entries;
    totals.bytes += size;
    if (totals.large && size >= aheadFloor) {
        PlovitFoundEntry found;
        // extractAllEntries compares this number with the index its walk counts from 0 to pass
        // over entries already staged, so the two must count alike.
        found.index = qint64(entry->pos.entry_number);
        found.headerOffset = entry->pos.header_offset;
        found.entryNumber = entry->pos.entry_number;
        found.size = size;
        totals.large->push_back(found);
    }
    return 0;
}

bool scanTotals(Plovit *archive, Totals *totals) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    const int status = zr_scan_entries(reader, addToTotals, totals);
    return scanEndedCleanly(archive, status, totals->entries);
}

// An AES entry names its real method in its extra field.
quint16 dataMethodOf(const zr_entry_info &info, const unsigned char *extra) {
    zip_aes_field field;
    // Without a readable field the AES marker itself is returned, and the support check then
    // judges that.
    if (info.method == ZIP_METHOD_AES && info.extra_size > 0 &&
        zip_extra_find_aes(extra, info.extra_size, &field) == ZA_OK)
        return quint16(field.method);
    return quint16(info.method);
}

// Keeps the position rather than a sentence: the scan can then stop, and the full record is read
// for this one entry only.
struct Undecodable {
    bool found = false;
    zr_entry_pos pos{};
};

// Returning 1 ends the scan, which makes the entry kept the first in directory order.
int findUndecodable(void *context, const zr_scan_entry *entry) {
    if (PlovitMessages::isMethodSupported(int(dataMethodOf(entry->info, entry->extra))))
        return 0;
    auto &result = *static_cast<Undecodable *>(context);
    result.found = true;
    result.pos = entry->pos;
    return 1;
}

// The reader's sentence for the current entry, whose method is not supported.
bool undecodableSentence(Plovit *archive, QString *sentence) {
    // False leaves *sentence untouched, both when the record cannot be read and when the method
    // turns out to be supported, as it can for an AES entry.
    PlovitFileInfo full;
    if (!archive->getCurrentFileInfo(&full) || PlovitMessages::isMethodSupported(full.dataMethod()))
        return false;
    PlovitErrorContext context;
    context.setEntry(full);
    *sentence = PlovitMessages::sentence(ZA_BAD_ARCHIVE, context);
    return true;
}

} // namespace

// The threshold is the larger of aheadFloor and a quarter of one worker's share. With 8 threads
// and 1 GiB it is 1024 / 32 = 32 MiB; with 64 MiB in all, the share gives 2 MiB and the floor of 4
// MiB holds. Names that found no entry (index -1) are dropped, and entries of equal size keep
// their given order.
std::vector<PlovitFoundEntry> chooseAhead(std::vector<PlovitFoundEntry> candidates, int threads,
                                          qint64 bytes) {
    std::vector<PlovitFoundEntry> ahead;
    if (threads < 2)
        return ahead;
    const qint64 least = std::max(aheadFloor, bytes / (4 * qint64(threads)));
    for (const PlovitFoundEntry &entry : candidates) {
        if (entry.index >= 0 && entry.size >= least)
            ahead.push_back(entry);
    }
    std::stable_sort(
        ahead.begin(), ahead.end(),
        [](const PlovitFoundEntry &a, const PlovitFoundEntry &b) { return a.size > b.size; });
    return ahead;
}

// The choice needs the total, so it is made after the scan. When the scan breaks off, the outputs
// are still filled from the headers read so far, and the caller has to look at the result before
// using them.
bool entriesAhead(Plovit *archive, int threads, qint64 *entries, qint64 *bytes,
                  std::vector<PlovitFoundEntry> *ahead) {
    std::vector<PlovitFoundEntry> large;
    Totals totals;
    totals.large = &large;
    const bool read = scanTotals(archive, &totals);
    *entries = totals.entries;
    *bytes = totals.bytes;
    *ahead = chooseAhead(std::move(large), threads, totals.bytes);
    return read;
}

namespace {

int keepLargest(void *context, const zr_scan_entry *entry) {
    auto &largest = *static_cast<qint64 *>(context);
    largest = qMax(largest, qint64(entry->info.uncompressed_size64));
    return 0;
}

} // namespace

qint64 largestEntrySize(Plovit *archive) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    qint64 largest = 0;
    // An archive without entries may end the scan with an error status; the answer is 0 either
    // way.
    if (!reader || zr_scan_entries(reader, keepLargest, &largest) != ZA_OK)
        return 0;
    return largest;
}

// True means the search was made, not that all can be decoded: the finding is in *sentence. False
// is returned only when the archive has no reader to ask.
bool firstUndecodable(Plovit *archive, const std::vector<PlovitFoundEntry> *chosen,
                      QString *sentence) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    if (!chosen) {
        Undecodable result;
        zr_scan_entries(reader, findUndecodable, &result);
        zr_entry_pos pos = result.pos;
        if (result.found && zr_go_to_entry_pos(reader, &pos) == ZA_OK)
            undecodableSentence(archive, sentence);
        return true;
    }
    // Sorted in a copy, because the caller still matches chosen to its names by position.
    std::vector<PlovitFoundEntry> inOrder;
    for (const PlovitFoundEntry &entry : *chosen) {
        if (entry.index >= 0)
            inOrder.push_back(entry);
    }
    std::sort(
        inOrder.begin(), inOrder.end(),
        [](const PlovitFoundEntry &a, const PlovitFoundEntry &b) { return a.index < b.index; });
    zr_entry_info info;
    for (const PlovitFoundEntry &entry : inOrder) {
        // A record that cannot be read is the walk's to report, as it was.
        if (!plovitGoToFound(*archive, entry) ||
            zr_get_entry_info(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0) != ZA_OK)
            return true;
        // An AES entry always takes the longer way, since its real method is in the extra field,
        // which the read above did not fetch. If that method is supported, the loop goes on.
        if (info.method != ZIP_METHOD_AES && PlovitMessages::isMethodSupported(int(info.method)))
            continue;
        if (undecodableSentence(archive, sentence))
            return true;
    }
    return true;
}

// Gives all names or none: a walk that breaks off drops those already gathered.
QStringList entryNames(const QString &archivePath,
                       const std::function<void(const QString &)> &onWarning, QString *error) {
    if (error)
        error->clear();
    const QString absolute = QFileInfo(archivePath).absoluteFilePath();
    auto failed = [error](const QString &sentence) {
        if (error)
            *error = sentence;
        return QStringList();
    };
    std::unique_ptr<Plovit> archive = openForReading(archivePath);
    if (!archive)
        return failed(QStringLiteral("cannot open %1 as a ZIP archive").arg(absolute));
    passOnWarnings(*archive, onWarning, "getFileList");
    QStringList names;
    const bool walked = walkEntries(archive.get(), false, [&](int, const EntryRecord &record) {
        names.append(record.name);
        return true;
    });
    if (walked)
        archive->close();
    // The status is asked again after closing, so an error left by the close also fails the call.
    if (!walked || archive->getZipError() != ZA_OK)
        return failed(QStringLiteral("%1: damaged central directory").arg(absolute));
    return names;
}

} // namespace PlovitFacade
