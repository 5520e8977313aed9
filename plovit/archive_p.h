#ifndef PLOVIT_ARCHIVE_P_H
#define PLOVIT_ARCHIVE_P_H

#include <QtGlobal>

class Plovit;

// The number of times the archive has been closed. An entry stream notes it
// at open: once it changes, the engine handle the stream opened on is gone.
// Internal to the library; not exported.
quint64 plovitArchiveSession(const Plovit &archive);

#endif
