#ifndef PLOVIT_ARCHIVE_P_H
#define PLOVIT_ARCHIVE_P_H

#include <QString>
#include <QtGlobal>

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

#endif
