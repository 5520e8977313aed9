#ifndef PLOVIT_FACADE_EXTRACT_CALL_H
#define PLOVIT_FACADE_EXTRACT_CALL_H

// One extraction call from start to commit: the archive it reads, the
// entries it picks and the stage it writes them to. Nothing here is
// exported from the library.

#include <QString>
#include <QStringList>

#include <memory>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>

#include "entry_walk.h"
#include "extraction_stage.h"

namespace PlovitFacade {

class ExtractCall {
public:
    ExtractCall(const char *call, const QString &archivePath,
                const ZeCompress::ExtractOptions &options, QString *error);

    bool open();
    void setRoot(const QString &root);
    // Workers for up to entries entries: no more than there are to write.
    // The thread count for entries, the largest of largest bytes.
    void setWork(qint64 entries, qint64 largest);
    void setTotals(qint64 entries, qint64 bytes) { m_stage.setTotals(entries, bytes); }
    void skipped(const EntryRecord &record) { m_stage.entryDone(record.name, record.size); }
    // Stages the current entry at name below the root; skipped is set for a
    // name that names the root itself.
    bool stageAs(const EntryRecord &record, const QString &name, QString *path, bool *skipped);
    bool stageParts(const EntryRecord &record, const QStringList &parts, bool directory,
                    QString *path) {
        return m_stage.stage(archive.get(), record, parts, directory, path);
    }
    // Threads the call's entries are copied on (1 for the calling thread).
    int threads() const { return m_stage.threads(); }
    // While set, entries are staged ahead of their place in directory order.
    void setAhead(bool ahead) { m_stage.setAhead(ahead); }
    // Whether entries may be staged out of directory order: only when no
    // limit of the caller's on entries or bytes can stop the call, so that a
    // refusal always names the entry it named in directory order.
    bool aheadAllowed(qint64 entries, qint64 bytes) const;
    // Whether a name passes the depth limit, where it stops the staging
    // ahead of the rest: the entry then waits for its place.
    bool tooDeep(const QString &name) const;
    // Every entry is read: the archive must close cleanly before anything moves.
    bool finish();
    bool fail(const QString &message);
    QStringList failed(const QString &why);
    // The end of a walk that staged entries: the results once the call has
    // committed, else the rollback of a damaged directory or a failed commit.
    QStringList concluded(bool staged, const QStringList &results);
    QString damaged() const;
    // Fails the call before anything is written when an entry it extracts
    // (those of wanted, or every one when null) has a method this build
    // cannot decode, naming the first.
    bool checkMethods(const std::vector<PlovitFoundEntry> *wanted);
    // Stages the found entries, each under the names asked of it (asked[i]
    // for found[i]), the entries of ahead first and the rest in directory
    // order; results[i] is where asked name i landed.
    bool stageFound(const std::vector<PlovitFoundEntry> &found,
                    const std::vector<PlovitFoundEntry> &ahead, const QStringList &names,
                    QStringList *results);

private:
    // Before the archive: its decoders give their reservations back as it closes.
    std::shared_ptr<MemoryBudget> m_budget;

public:
    std::unique_ptr<Plovit> archive;

private:
    const char *m_call;
    QString m_archivePath;
    const ZeCompress::ExtractOptions &m_options;
    QString m_root;
    ExtractionStage m_stage;
    QString *m_error;
    int m_threads;
};

// extractFile: the entry of that name to destPath, or by its own name below
// the current directory when destPath is empty; the path written, or empty
// with the sentence in *error (when given).
QString extractOneEntry(const QString &archivePath, const QString &entryName,
                        const QString &destPath, const ZeCompress::ExtractOptions &options,
                        QString *error);
// extractFiles: the named entries below destDir, the paths in their order.
QStringList extractNamedEntries(const QString &archivePath, const QStringList &entryNames,
                                const QString &destDir, const ZeCompress::ExtractOptions &options,
                                QString *error);
// extractDir: every entry below destDir.
QStringList extractAllEntries(const QString &archivePath, const QString &destDir,
                              const ZeCompress::ExtractOptions &options, QString *error);

// The cleaned absolute form of destDir with a "/" behind it, which every
// contained destination starts with; found once for a whole extraction.
QString containerPrefix(const QString &destDir);
// ZeCompress::containedPath below a prefix from containerPrefix.
QString containedBelow(const QString &prefix, const QString &entryName);

} // namespace PlovitFacade

#endif
