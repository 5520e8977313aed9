#ifndef PLOVIT_FACADE_EXTRACTION_STAGE_H
#define PLOVIT_FACADE_EXTRACTION_STAGE_H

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

#include "entry_walk.h"
#include "extraction_workers.h"
#include "fs.h"
#include "stage_tree.h"

class Plovit;

namespace PlovitFacade {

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
    // The decoder limits the call's workers share (see applyLimits).
    void setLimits(std::shared_ptr<MemoryBudget> budget, int zstdWindowLogMax) {
        m_budget = std::move(budget);
        m_zstdWindowLogMax = zstdWindowLogMax;
    }
    // Threads that copy entry data; 1 copies it on the calling thread.
    void setThreads(int threads) { m_threads = threads; }
    int threads() const { return m_threads; }
    // While set, the entries staged come ahead of their place in directory
    // order (the largest, started first); a later entry on the same path
    // still wins over an earlier one.
    void setAhead(bool ahead) { m_stagingAhead = ahead; }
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
    // Where a staged entry stands; the commit moves it, and a failure puts
    // everything back.
    enum class State {
        Waiting,   // its temporary holds the entry
        Placed,    // moved to its name, where nothing stood
        Exchanged, // moved to its name; its temporary holds what stood there
        Restored,  // put back as it was: the temporary is gone
        Kept       // could not be put back: the temporary holds the user's file
    };
    struct Staged {
        int node = 0;
        QString temp;
        QString leaf;
        bool link = false;
        QByteArray text;
        State state = State::Waiting;
        // An earlier entry of the call stands at the name: replaced even
        // when overwriting is off.
        bool ownTarget = false;
    };
    // A directory the call made on the way to the root, with its parent held
    // open so that it can be removed again without a path.
    struct MadeRoot {
        Dir parent;
        QString name;
        QByteArray id;
    };

    bool ensureRoot();
    bool walkTo(const QStringList &parts, const QString &entryName, Dir *out, int *outNode);
    bool stepInto(Dir *dir, int *node, const QString &part, const QString &entryName);
    bool checkLimits(const EntryRecord &record, const QStringList &parts);
    bool checkLinks();
    bool claimTemp(const Staged &staged);
    QString pathOf(int node, const QString &leaf) const;
    bool reachDir(const QStringList &parts, const QString &entryName);
    void dropCurrent();
    bool stageDirectory(const EntryRecord &record, const QStringList &parts, QString *path);
    bool stageData(Plovit *archive, const EntryRecord &record, Staged *staged, bool direct);
    bool createFile(NewFile *file, const EntryRecord &record, Staged *staged, bool direct);
    bool handOver(Plovit *archive, const EntryRecord &record, Staged *staged, bool direct);
    void keepStaged(Staged staged, bool repeated, bool loses);
    bool laterHolds(const EntryRecord &record, const QString &leaf) const;
    bool keepGoing();
    bool finishData();
    void stopData();
    void tellProgress();
    void reportWithin();
    void tick();
    EntryCopy copyOf(const EntryRecord &record, const Staged &staged);
    int temporaryMode(const EntryRecord &record) const;
    bool createTemp(NewFile *file, const EntryRecord &record, Staged *staged);
    bool stageLink(Plovit *archive, const EntryRecord &record, Staged *staged);
    bool checkInCall(const EntryRecord &record, const QString &leaf, const QString &relPath);
    bool checkOnDisk(const EntryRecord &record, const QString &relPath, const QString &leaf);
    bool linkStaysInside(const Staged &staged) const;
    bool passesDiskLink(const QStringList &parts) const;
    bool placeAll();
    bool placeOne(const Dir &dir, Staged *staged);
    void putBack();
    void dropReplaced();
    void removeStaged(int node, const Dir &dir);
    void removeMadeRoots();
    bool fail(const QString &message);
    // The modification time extraction gives the entry, in seconds since the
    // epoch; false when the entry records none.
    bool entryModified(const EntryRecord &record, qint64 *seconds);
    void restoreDirTimes();

    const ZeCompress::ExtractOptions &m_options;
    QString m_rootPath;
    std::vector<MadeRoot> m_madeRoots; // in the order made
    bool m_rootMade = false;
    bool m_rootOpen = false;
    Dir m_root;
    Dir m_current;
    int m_currentNode = 0;
    bool m_currentValid = false;
    QString m_currentKey;
    QByteArray m_archiveId;
    StageTree m_tree;
    std::vector<Staged> m_staged;
    // The offset from UTC of the last hour of DOS stamps converted.
    bool m_hasHourOffset = false;
    qint64 m_hourKey = 0;
    qint64 m_hourOffset = 0;
    bool m_currentIsNew = false;
    bool m_finished = false;
    std::vector<char> m_buffer;
    // What the limits count.
    qint64 m_entries = 0;
    qint64 m_bytes = 0;
    // Directories the tree may still hold open; -1 until first asked.
    int m_heldLeft = -1;
    // The creation mask, read when an encrypted entry first needs it.
    mutable int m_mask = -1;

    QString m_archivePath;
    int m_threads = 1;
    std::shared_ptr<MemoryBudget> m_budget;
    int m_zstdWindowLogMax = 0;
    // Whether each file a worker creates under its own name was made.
    std::deque<std::atomic<char>> m_workerMade;
    // m_current for workers, duplicated when the first of them needs it.
    std::shared_ptr<const SharedDir> m_currentShared;
    bool m_counting = false;
    ZeCompress::Progress m_progress;
    // Large entries' bytes as they are written, and the most bytes told.
    ProgressMeter m_meter;
    qint64 m_toldBytes = 0;
    // The call that reaches the totals waits until everything is in place.
    bool m_holdingLast = false;
    // The entries staged ahead, by directory node and leaf, with their place
    // in directory order: an earlier entry on such a path loses to them.
    bool m_stagingAhead = false;
    QHash<QPair<int, QString>, qint64> m_aheadHolders;
    // Last, so that its workers are gone before anything they write to.
    std::unique_ptr<InflatePipeline> m_pipeline;
};

} // namespace PlovitFacade

#endif
