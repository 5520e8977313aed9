#ifndef PLOVIT_FACADE_EXTRACT_H
#define PLOVIT_FACADE_EXTRACT_H

// Staged extraction: every entry of a call goes to a temporary in its own
// destination directory, and only a call that read every entry whole moves
// them into place. Nothing here is exported from the library.

#include <QDate>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTime>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include <plovit/compress_facade.h>

#include "facade_fs.h"
#include "facade_inflate.h"

class Plovit;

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
};

// What an entry name asks for below a destination.
enum class NameCheck { Ok, Skip, Refused };
// Splits name into the components it lands at; "." and empty components
// drop out and ".." takes one back. Skip for a name made of "." alone,
// Refused for one that is empty, holds a NUL, is absolute, starts with a
// drive letter or climbs out.
NameCheck splitEntryName(const QString &name, QStringList *parts, bool *directory);

class ExtractionStage {
public:
    explicit ExtractionStage(const ZeCompress::ExtractOptions &options);
    ~ExtractionStage();
    ExtractionStage(const ExtractionStage &) = delete;
    ExtractionStage &operator=(const ExtractionStage &) = delete;

    // root is absolute and clean; it and its missing parents are made when
    // the first entry needs them (and removed again with the rest).
    void setRoot(const QString &root);
    // The archive being read, which no entry may replace, and which workers
    // open again to read entries of their own.
    void setArchive(const QString &archivePath);
    // Threads that copy entry data; 1 copies it on the calling thread.
    void setThreads(int threads) { m_threads = threads; }
    // What onProgress counts to; it is told only when these are set.
    void setTotals(qint64 entries, qint64 bytes);
    // Counts an entry finished that staged nothing.
    void entryDone(const QString &name, qint64 size);

    // Stages the archive's current entry at parts below the root; path is
    // where it lands (with a "/" behind a directory).
    bool stage(Plovit *archive, const EntryRecord &record, const QStringList &parts, bool directory,
               QString *path);
    // Moves every staged entry into place once all data is written; false
    // (with everything staged removed) when an entry fails, the call is
    // cancelled, a link entry points outside or a rename fails.
    bool commit();
    bool cancelled() const;
    // Removes what the call staged and the directories it made.
    void rollBack();

    QString error;

private:
    struct Staged {
        QStringList dirParts;
        QString temp;
        QString leaf;
        bool link = false;
        QByteArray text;
        bool done = false;
        // Written under its own name, in a directory this call made; such
        // files are kept as paths alone.
        bool direct = false;
        // Created by a worker, which tells whether it did.
        bool byWorker = false;
        int dirOrdinal = 0;
    };

    bool ensureRoot();
    bool walkTo(const QStringList &parts, bool create, const QString &entryName,
                FacadeFs::Dir *out);
    bool checkLinks();
    bool claimTemp(const Staged &staged);
    static QString relativeTo(const Staged &staged, const QString &name);
    bool reachDir(const QStringList &parts, bool create, const QString &entryName);
    void dropCurrent();
    bool stageData(Plovit *archive, const EntryRecord &record, Staged *staged, bool direct);
    bool createFile(FacadeFs::NewFile *file, const EntryRecord &record, Staged *staged,
                    bool direct);
    bool handOver(Plovit *archive, const EntryRecord &record, Staged *staged, bool direct);
    bool keepGoing();
    bool finishData();
    void stopData();
    void tellProgress();
    EntryCopy copyOf(const EntryRecord &record, const Staged &staged);
    bool createTemp(FacadeFs::NewFile *file, const EntryRecord &record, Staged *staged);
    bool stageLink(Plovit *archive, const EntryRecord &record, Staged *staged);
    bool checkInCall(const EntryRecord &record, const QString &relPath);
    bool checkOnDisk(const EntryRecord &record, const QString &relPath, const QString &leaf);
    bool linkStaysInside(const Staged &staged) const;
    bool passesDiskLink(const QStringList &parts) const;
    bool fail(const QString &message);
    // The modification time extraction gives the entry, in seconds since the
    // epoch; false when the entry records none.
    bool entryModified(const EntryRecord &record, qint64 *seconds);
    void restoreDirTimes();

    const ZeCompress::ExtractOptions &m_options;
    QString m_rootPath;
    QStringList m_madeRoots; // absolute, in the order made
    bool m_rootOpen = false;
    FacadeFs::Dir m_root;
    FacadeFs::Dir m_current;
    bool m_currentValid = false;
    QString m_currentKey;
    QByteArray m_archiveId;
    std::vector<Staged> m_staged;
    QHash<QString, int> m_stagedAt; // relative path -> index in m_staged, -1 when direct
    QSet<QString> m_links;          // relative paths of staged links
    QSet<QString> m_temps;          // relative paths of the call's temporaries
    QSet<QString> m_dirsUsed;       // relative paths of directories entries pass through
    QStringList m_made;             // relative paths of directories made, in order
    QSet<QString> m_madeKeys;       // the same, for lookups
    QStringList m_direct;           // relative paths of files written under their own names
    QHash<QString, int> m_dirOrdinals;
    // Directory entries' times, set once everything is in place: each file
    // moved into a directory changes its time again. The last entry wins.
    QHash<QString, QPair<QStringList, qint64>> m_dirTimes;
    // The offset from UTC of the last hour of DOS stamps converted.
    bool m_hasHourOffset = false;
    qint64 m_hourKey = 0;
    qint64 m_hourOffset = 0;
    bool m_currentIsNew = false;
    bool m_finished = false;
    bool m_outOfDescriptors = false;
    std::vector<char> m_buffer;

    QString m_archivePath;
    int m_threads = 1;
    // Earlier temporaries of a path a later entry took: a worker may still
    // write one, so they go once the workers are done.
    QStringList m_superseded;
    // Files workers create under their own names, and whether each was made.
    QStringList m_workerDirect;
    std::deque<std::atomic<char>> m_workerMade;
    // m_current for workers, duplicated when the first of them needs it.
    std::shared_ptr<const SharedDir> m_currentShared;
    bool m_counting = false;
    ZeCompress::Progress m_progress;
    // The call that reaches the totals waits until everything is in place.
    bool m_holdingLast = false;
    // Last, so that its workers are gone before anything they write to.
    std::unique_ptr<InflatePipeline> m_pipeline;
};

#endif
