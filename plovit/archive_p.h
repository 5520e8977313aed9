#ifndef PLOVIT_ARCHIVE_P_H
#define PLOVIT_ARCHIVE_P_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <vector>

class Plovit;

// The number of times the archive has been closed. An entry stream notes it
// at open: once it changes, the engine handle the stream opened on is gone.
// Internal to the library; not exported.
quint64 plovitArchiveSession(const Plovit &archive);

// Decodes an entry's stored name (or, with comment set, its comment) as every
// reading of the archive does: UTF-8 when flags have bit 11, else the text of
// a matching Unicode field among the central extra bytes, else the archive's
// codec, with bytes that are not UTF-8 read as IBM 437 while the codec is
// the default one.
QString plovitDecodeEntryText(const Plovit &archive, bool comment, const char *bytes, int size,
                              quint32 flags, const char *extra, quint32 extraSize);
// The modification time of an extended timestamp field among extra bytes, in
// seconds since the epoch; false when there is none.
bool plovitExtendedTime(const char *extra, quint32 extraSize, qint64 *seconds);

// An entry a lookup found: its place in directory order, where its central
// header lies, and its uncompressed size. index is -1 when none matched.
struct PlovitFoundEntry {
    qint64 index = -1;
    quint64 headerOffset = 0;
    quint32 entryNumber = 0;
    qint64 size = 0;
};
// For each wanted name, the entry it selects: the last of exactly that name,
// else (with folded set) the last whose name equals it once both are
// lowered; names as plovitDecodeEntryText reads them. One scan of the
// directory that holds no entry and decodes only names whose bytes alone
// cannot tell. False, with the reader's status in getZipError(), when the
// directory cannot be read to its end.
bool plovitFindEntries(Plovit &archive, const QStringList &wanted, bool folded,
                       std::vector<PlovitFoundEntry> *found);
// Makes a found entry current; false with the reader's status.
bool plovitGoToFound(Plovit &archive, const PlovitFoundEntry &entry);

// The walk the reader made of the directory at open, shared by further
// readers of the same archive (workers of one call), which then neither walk
// it again nor hold a copy of what every entry open is checked against.
struct PlovitSharedDirectory;
// Null when the archive is not open for reading or the walk failed.
std::shared_ptr<const PlovitSharedDirectory> plovitShareDirectory(Plovit &archive);
// The next open() in mdUnzip takes the walk from directory, when its end
// record describes the same directory; else it walks as always.
void plovitOpenSharing(Plovit &archive, std::shared_ptr<const PlovitSharedDirectory> directory);

#endif
