#ifndef PLOVIT_FACADE_ENTRY_WALK_H
#define PLOVIT_FACADE_ENTRY_WALK_H

// Walking an archive's entries in directory order, reading of each central
// header only the fields the facade's calls decide by. Nothing here is
// exported from the library.

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>
#include <memory>
#include <vector>

#include <plovit/archive.h>
#include <plovit/archive_p.h>

namespace PlovitFacade {

// The fields of a central header the extraction decides by.
struct EntryRecord {
    QString name;
    quint32 madeBy = 0;
    quint32 flags = 0;
    quint32 externalAttr = 0;
    qint64 size = 0; // uncompressed
    // The extended timestamp's seconds since the epoch when hasTime; else the
    // DOS stamp's local time, converted only for an entry that is written, as
    // each conversion costs a time-zone lookup.
    qint64 modified = 0;
    bool hasTime = false;
    QDate dosDate;
    QTime dosTime;
    // Its place in directory order: of two entries on one path, the later wins.
    qint64 index = -1;
};

// The archive at archivePath opened for reading; null when it cannot be.
std::unique_ptr<Plovit> openForReading(const QString &archivePath);

// What the reader noted at open about an archive it could still read: the
// caller's callback hears it, or else it is printed after the call's name.
void passOnWarnings(const Plovit &archive, const std::function<void(const QString &)> &onWarning,
                    const char *call);

// The current entry's whole name and the fields extraction decides by, from
// the same reads of the record as getCurrentFileInfo, but without building
// the rest of it: its local time alone costs a time-zone lookup per entry.
// False when the record cannot be read, exactly when getCurrentFileInfo fails.
bool readCurrentRecord(Plovit *archive, bool wantTime, EntryRecord *record);

// A walk is whole only when it ends at the end of the list; an archive
// without entries may end it before the first entry with a status of its own.
bool walkEndedCleanly(Plovit *archive, int visited);

// Calls visit(index, record) for each entry in directory order; false when a
// record cannot be read, visit says so, or the walk ends on a damaged header.
template <typename Visit> bool walkEntries(Plovit *archive, bool wantTime, Visit visit) {
    EntryRecord record;
    int index = 0;
    for (bool more = archive->goToFirstFile(); more; more = archive->goToNextFile(), ++index) {
        if (!readCurrentRecord(archive, wantTime, &record))
            return false;
        record.index = index;
        if (!visit(index, record))
            return false;
    }
    return walkEndedCleanly(archive, index);
}

// For each wanted name, the entry it selects: the last of exactly that
// name, or else the last that matches ignoring case; index -1 for a name no
// entry has. The last, because extracting the whole archive leaves the last
// of two entries on one path, as every common tool does. One scan that holds
// no other entry. False when the directory cannot be read to its end.
bool selectEntries(Plovit *archive, const QStringList &wanted,
                   std::vector<PlovitFoundEntry> *chosen);

// Makes a found entry current and reads its record, as a walk would have.
bool readFoundRecord(Plovit *archive, const PlovitFoundEntry &entry, bool wantTime,
                     EntryRecord *record);

// Finds the first entry (of those chosen, in directory order, or of all when
// null) whose data this build cannot decode, and puts the reader's sentence
// for it in *sentence ("entry "x" uses compression method 98 (PPMd), which
// is not supported"); it stays empty when there is none. A header that
// cannot be read ends the search: the walk that follows reports it.
bool firstUndecodable(Plovit *archive, const std::vector<PlovitFoundEntry> *chosen,
                      QString *sentence);

// Entries this large or larger may be handed to workers ahead of the rest.
const qint64 aheadFloor = 4 * 1024 * 1024;
// The entries an extraction on threads workers starts with, largest first:
// those of at least aheadFloor bytes and of a quarter of a worker's even
// share of the whole, so that none is left to run alone at the end while
// the rest go in directory order. Empty for one thread. With the entries of
// the directory and their uncompressed bytes, read from the fixed fields
// alone; false when a header cannot be read.
// The uncompressed size of the archive's largest entry, in one scan; 0 when
// the directory cannot be read.
qint64 largestEntrySize(Plovit *archive);

bool entriesAhead(Plovit *archive, int threads, qint64 *entries, qint64 *bytes,
                  std::vector<PlovitFoundEntry> *ahead);
// The same choice among entries already found (and their total bytes).
std::vector<PlovitFoundEntry> chooseAhead(std::vector<PlovitFoundEntry> candidates, int threads,
                                          qint64 bytes);

// Every entry's name in directory order; empty when the archive cannot be
// read to its end, with the sentence in *error (when given). Warnings go to
// onWarning, or are printed without it.
QStringList entryNames(const QString &archivePath,
                       const std::function<void(const QString &)> &onWarning = nullptr,
                       QString *error = nullptr);

} // namespace PlovitFacade

#endif
