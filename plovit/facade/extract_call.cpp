/*
 * Extracts one entry, a list of named entries or a whole archive, with ExtractCall holding what
 * the three share: the open archive, the stage that writes, the memory budget and the error. A
 * call opens the archive, sets the root, checks that the methods can be decoded, and then hands
 * records to the stage, with large entries first when several threads work. Closing the archive
 * without error and committing the stage ends it; a failure after opening rolls the stage back and
 * gives an empty result. The first error noted is the one kept, so later and vaguer ones do not
 * replace it.
 */
#include "extract_call.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include <plovit/engine/zip_status.h>
#include <plovit/worker_pool_p.h>

#include "segment_inflate.h"

namespace PlovitFacade {

using PlovitThreads::threadCount;
using PlovitThreads::WorkerPool;

namespace {

// Both separators count, as archives made on Windows may use a backslash.
bool isDirectoryName(const QString &name) {
    return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
}

// Directories are reported with a trailing "/", as the archive names them.
QString directoryResult(const QString &path) {
    // cleanPath drops a trailing slash, so one is put back: "/out/a/" becomes "/out/a" and then
    // "/out/a/". The root "/" keeps its own and must not become "//".
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return clean.endsWith(QLatin1Char('/')) ? clean : clean + QLatin1Char('/');
}

// A relative directory is taken from the current one, and "." and ".." are resolved, so that the
// root has one spelling in paths and messages.
QString cleanRoot(const QString &destDir) {
    return QDir::cleanPath(QDir(destDir).absolutePath());
}

} // namespace

ExtractCall::ExtractCall(const char *call, const QString &archivePath,
                         const ZeCompress::ExtractOptions &options, QString *error)
    : m_call(call), m_archivePath(QFileInfo(archivePath).absoluteFilePath()), m_options(options),
      m_stage(options), m_error(error), m_threads(options.threads) {
    // Cleared first because fail() takes an empty string to mean that nothing has been reported
    // yet.
    if (m_error)
        m_error->clear();
    // A negative limit is raised to 0 before the cast, which would turn -1 into a huge unsigned
    // number. The one budget is shared by the stage and, from open() on, the archive's reader, so
    // both draw on the same limit.
    m_budget = std::make_shared<MemoryBudget>(uint64_t(qMax<qint64>(0, options.memoryLimit)));
    m_stage.setLimits(m_budget, options.zstdWindowLogMax);
}

// Has to succeed before any other step, as they use the archive. On failure nothing is staged yet,
// so callers return at once without rolling back.
bool ExtractCall::open() {
    archive = openForReading(m_archivePath);
    if (!archive)
        return fail(QStringLiteral("cannot open %1 as a ZIP archive").arg(m_archivePath));
    applyLimits(archive.get(), m_budget, m_options.zstdWindowLogMax);
    passOnWarnings(*archive, m_options.onWarning, m_call);
    m_stage.setArchive(m_archivePath);
    return true;
}

// Runs before anything is staged, so an entry that cannot be decoded fails the call before work is
// spent on the others. Null checks the whole archive. After false the call is already rolled back
// and its archive gone: the caller may only return.
bool ExtractCall::checkMethods(const std::vector<PlovitFoundEntry> *wanted) {
    QString sentence;
    if (!firstUndecodable(archive.get(), wanted, &sentence))
        sentence = damaged();
    if (sentence.isEmpty())
        return true;
    failed(sentence);
    return false;
}

// A limit of 0 or less means none. With maxEntries 100, 100 entries may be staged ahead but 101
// may not; the call then keeps to directory order.
bool ExtractCall::aheadAllowed(qint64 entries, qint64 bytes) const {
    return (m_options.maxEntries <= 0 || entries <= m_options.maxEntries) &&
           (m_options.maxBytes <= 0 || bytes <= m_options.maxBytes);
}

// A name shorter than the limit cannot have more parts than it, which spares the split for most
// short names. With a limit of 3, "a/b" is split into 2 parts and passes, while "a/b/c/d" has 4
// and is too deep.
bool ExtractCall::tooDeep(const QString &name) const {
    if (m_options.maxDepth <= 0 || name.size() < m_options.maxDepth)
        return false;
    QStringList parts;
    bool directory = false;
    splitEntryName(name, &parts, &directory);
    return parts.size() > m_options.maxDepth;
}

// Stages the found entries, first those in ahead and then the rest in directory order, and puts
// each path at its name's place in results. Expects every name to have found an entry and results
// to be as long as names. False leaves the rollback to concluded().
bool ExtractCall::stageFound(const std::vector<PlovitFoundEntry> &found,
                             const std::vector<PlovitFoundEntry> &ahead, const QStringList &names,
                             QStringList *results) {
    // The names asked of each entry, by its place in directory order.
    std::vector<std::pair<qint64, int>> asks;
    for (size_t i = 0; i < found.size(); ++i)
        asks.emplace_back(found[i].index, int(i));
    // Brings the names that ask for one entry together as a run. Found indexes 7, 2, 7 give the
    // pairs (2,1), (7,0), (7,2). Being stable, the sort also leaves the second numbers rising
    // within a run, which the search in firstAsk needs.
    std::stable_sort(asks.begin(), asks.end(),
                     [](const std::pair<qint64, int> &a, const std::pair<qint64, int> &b) {
                         return a.first < b.first;
                     });
    // Looks at the names asked for, not the entry's own, since those are the ones staged; one deep
    // name is enough for the entry.
    auto deep = [&](size_t first) {
        for (size_t k = first; k < asks.size() && asks[k].first == asks[first].first; ++k) {
            if (tooDeep(names.at(asks[k].second)))
                return true;
        }
        return false;
    };
    // The record is read once for a run, then staged under each name that asked for it.
    auto stageEntry = [&](size_t first) {
        EntryRecord record;
        if (!readFoundRecord(archive.get(), found[size_t(asks[first].second)],
                             m_options.restoreTimes, &record))
            return false;
        for (size_t k = first; k < asks.size() && asks[k].first == asks[first].first; ++k) {
            const int asked = asks[k].second;
            bool skippedRoot = false;
            if (!stageAs(record, names.at(asked), &(*results)[asked], &skippedRoot))
                return false;
            // The name comes down to the root itself, so nothing is staged; its place in results
            // still gets the root's path, as each name has one.
            if (skippedRoot) {
                (*results)[asked] = directoryResult(m_root);
                skipped(record);
            }
        }
        return true;
    };
    // INT_MIN sorts before any name number, so this finds the start of the entry's run, or of the
    // next run when there is none. For the pairs above, 7 gives 1, 3 also gives 1, and 8 gives 3,
    // the end.
    auto firstAsk = [&](qint64 index) {
        return size_t(std::lower_bound(asks.begin(), asks.end(), std::make_pair(index, INT_MIN)) -
                      asks.begin());
    };
    std::vector<qint64> aheadIndex;
    setAhead(true);
    for (const PlovitFoundEntry &entry : ahead) {
        const size_t first = firstAsk(entry.index);
        // Stops the early pass without failing: this entry and the rest of ahead are not marked as
        // done, so the pass below meets them at their directory places.
        if (deep(first))
            break;
        aheadIndex.push_back(entry.index);
        if (!stageEntry(first))
            return false;
    }
    setAhead(false);
    std::sort(aheadIndex.begin(), aheadIndex.end());
    // Steps from run to run by looking up the index after the current one: 0, 1, then 3 for the
    // pairs above. Entries already staged ahead are passed over.
    for (size_t k = 0; k < asks.size(); k = firstAsk(asks[k].first + 1)) {
        if (!std::binary_search(aheadIndex.begin(), aheadIndex.end(), asks[k].first) &&
            !stageEntry(k))
            return false;
    }
    return true;
}

void ExtractCall::setRoot(const QString &root) {
    m_root = root;
    m_stage.setRoot(root);
}

// More threads than entries would have nothing to do, so 8 threads and 3 small entries give 3. A
// single entry large enough for segments lifts that limit.
void ExtractCall::setWork(qint64 entries, qint64 largest) {
    // An entry inflated in segments keeps every thread busy on its own.
    const int threads = threadCount(m_threads);
    m_stage.setThreads(largest >= plovitSegmentedMinimum ? threads
                                                         : int(std::min<qint64>(threads, entries)));
}

// Stages a record under a name that may differ from its own, as in a call by names. True with
// *skipped set means that nothing was staged and *path was not touched, so callers test it before
// using the path.
bool ExtractCall::stageAs(const EntryRecord &record, const QString &name, QString *path,
                          bool *skipped) {
    QStringList parts;
    bool directory = false;
    const NameCheck check = splitEntryName(name, &parts, &directory);
    *skipped = check == NameCheck::Skip;
    if (check == NameCheck::Refused)
        return fail(QStringLiteral("refusing entry \"%1\": it would be written outside %2")
                        .arg(name, m_root));
    return *skipped || m_stage.stage(archive.get(), record, parts, directory, path);
}

// The archive is closed and its status asked before the commit, so an error that shows up at the
// close still keeps the staged files from being committed. The archive is gone after success, and
// after false the caller must still go through failed() to roll back.
bool ExtractCall::finish() {
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return fail(QStringLiteral("%1: damaged archive").arg(m_archivePath));
    archive.reset();
    return m_stage.commit() || fail(m_stage.error);
}

// Keeps the first sentence, and prefers the stage's own to the one given. If staging stops on a
// refused name, the general "damaged central directory" passed in later by concluded() does not
// replace it. It returns false so that callers can return its result directly.
bool ExtractCall::fail(const QString &message) {
    if (m_error && m_error->isEmpty())
        *m_error = m_stage.error.isEmpty() ? message : m_stage.error;
    return false;
}

// The sentence is taken from the stage before the rollback. The empty list is also what the
// single-entry call uses: value(0) of it is an empty string.
QStringList ExtractCall::failed(const QString &why) {
    fail(why);
    m_stage.rollBack();
    archive.reset();
    return QStringList();
}

// The common end of the calls that return lists. After a failed finish() the error is already
// noted, so an empty sentence is enough.
QStringList ExtractCall::concluded(bool staged, const QStringList &results) {
    if (!staged)
        return failed(damaged());
    if (!finish())
        return failed(QString());
    return results;
}

QString ExtractCall::damaged() const {
    return QStringLiteral("%1: damaged central directory").arg(m_archivePath);
}

// Extracts one entry either under its own name below the current directory or to the exact path
// given. Both ways come down to a root and the parts below it, which are staged directly without a
// second check of the name.
QString extractOneEntry(const QString &archivePath, const QString &entryName,
                        const QString &destPath, const ZeCompress::ExtractOptions &options,
                        QString *error) {
    ExtractCall call("extractFile", archivePath, options, error);
    if (!call.open())
        return QString();
    QStringList parts;
    bool directory = false;
    if (destPath.isEmpty()) {
        // The name comes from the caller but must not climb out of the
        // current directory either.
        const QString root = cleanRoot(QDir::currentPath());
        call.setRoot(root);
        // Stricter than stageAs: a name that would only be skipped is refused too, because it
        // leaves no path to return.
        if (splitEntryName(entryName, &parts, &directory) != NameCheck::Ok)
            return call
                .failed(QStringLiteral("refusing entry \"%1\": it would be written outside %2")
                            .arg(entryName, root))
                .value(0);
    } else {
        // The destination's parent becomes the root and its last component the only part. Cleaning
        // first matters for "/out/x/": fileName() would be empty with the slash, but is "x"
        // without it.
        const QFileInfo dest(QDir::cleanPath(QFileInfo(destPath).absoluteFilePath()));
        call.setRoot(dest.absolutePath());
        parts.append(dest.fileName());
        // The entry's name, not the destination, tells whether a directory is made.
        directory = isDirectoryName(entryName);
    }
    std::vector<PlovitFoundEntry> chosen;
    if (!selectEntries(call.archive.get(), QStringList(entryName), &chosen))
        return call.failed(call.damaged()).value(0);
    if (chosen[0].index < 0)
        return call.failed(QStringLiteral("no entry named \"%1\"").arg(entryName)).value(0);
    if (!call.checkMethods(&chosen))
        return QString();
    call.setTotals(1, chosen[0].size);
    // The lookup read the directory to its end: the entry alone is read again.
    QString path;
    EntryRecord record;
    if (!readFoundRecord(call.archive.get(), chosen[0], options.restoreTimes, &record))
        return call.failed(call.damaged()).value(0);
    // The path is returned only after finish() has committed; a failure in either step rolls back.
    if (!call.stageParts(record, parts, directory, &path) || !call.finish())
        return call.failed(QString()).value(0);
    return path;
}

QStringList extractNamedEntries(const QString &archivePath, const QStringList &entryNames,
                                const QString &destDir, const ZeCompress::ExtractOptions &options,
                                QString *error) {
    ExtractCall call("extractFiles", archivePath, options, error);
    if (!call.open())
        return QStringList();
    call.setRoot(cleanRoot(destDir));
    // The archive was opened first, so an unreadable one is still an error here, while an empty
    // list of names is a success with no results.
    if (entryNames.isEmpty()) {
        call.archive->close();
        return QStringList();
    }
    std::vector<PlovitFoundEntry> chosen;
    if (!selectEntries(call.archive.get(), entryNames, &chosen))
        return call.failed(call.damaged());
    qint64 bytes = 0;
    // Every name has to be found before anything is staged. An entry asked for by two names is
    // counted twice in bytes: 10 MB under two names makes 20 MB.
    for (int i = 0; i < entryNames.size(); ++i) {
        if (chosen[size_t(i)].index < 0)
            return call.failed(QStringLiteral("no entry named \"%1\"").arg(entryNames.at(i)));
        bytes += chosen[size_t(i)].size;
    }
    if (!call.checkMethods(&chosen))
        return QStringList();
    qint64 largest = 0;
    for (const PlovitFoundEntry &entry : chosen)
        largest = qMax(largest, entry.size);
    call.setWork(entryNames.size(), largest);
    call.setTotals(entryNames.size(), bytes);
    // Each entry once, however many names ask for it, and its size once.
    std::vector<PlovitFoundEntry> distinct = chosen;
    std::sort(
        distinct.begin(), distinct.end(),
        [](const PlovitFoundEntry &a, const PlovitFoundEntry &b) { return a.index < b.index; });
    // unique drops only neighbours that are equal, hence the sort by index before it.
    distinct.erase(std::unique(distinct.begin(), distinct.end(),
                               [](const PlovitFoundEntry &a, const PlovitFoundEntry &b) {
                                   return a.index == b.index;
                               }),
                   distinct.end());
    qint64 distinctBytes = 0;
    for (const PlovitFoundEntry &entry : distinct)
        distinctBytes += entry.size;
    // The limits are tested against the counts per name, but the share of a worker is worked out
    // from each entry's size taken once.
    const std::vector<PlovitFoundEntry> ahead =
        call.aheadAllowed(entryNames.size(), bytes)
            ? chooseAhead(distinct, call.threads(), distinctBytes)
            : std::vector<PlovitFoundEntry>();
    QStringList results;
    // One place per name is made beforehand, since stageFound fills them in the order it stages,
    // not in the order asked.
    for (int i = 0; i < entryNames.size(); ++i)
        results.append(QString());
    const bool staged = call.stageFound(chosen, ahead, entryNames, &results);
    return call.concluded(staged, results);
}

// Entries chosen ahead are staged first, then a walk over the whole directory stages the others
// and puts all paths in directory order, so the result does not show which went first.
QStringList extractAllEntries(const QString &archivePath, const QString &destDir,
                              const ZeCompress::ExtractOptions &options, QString *error) {
    ExtractCall call("extractDir", archivePath, options, error);
    if (!call.open())
        return QStringList();
    call.setRoot(cleanRoot(destDir));
    if (!call.checkMethods(nullptr))
        return QStringList();
    const int count = options.progress ? call.archive->getEntriesCount() : 0;
    // Only an archive of fewer entries than threads needs its sizes first.
    const qint64 count64 = call.archive->getEntriesCount64();
    call.setWork(count64,
                 count64 < threadCount(options.threads) ? largestEntrySize(call.archive.get()) : 0);
    // One scan gives the totals and the entries to start with; a directory it
    // cannot read fails the call at once only when the totals are needed,
    // else the walk meets the damage where it always did.
    qint64 entries = 0;
    qint64 bytes = 0;
    std::vector<PlovitFoundEntry> ahead;
    if (options.onProgress || call.threads() > 1) {
        const bool read =
            entriesAhead(call.archive.get(), call.threads(), &entries, &bytes, &ahead);
        if (!read && options.onProgress)
            return call.failed(call.damaged());
        if (options.onProgress)
            call.setTotals(entries, bytes);
        // Without the early pass, a damaged header or a passed limit is met by the walk in
        // directory order.
        if (!read || !call.aheadAllowed(entries, bytes))
            ahead.clear();
    }
    QStringList results;
    // Where the entries staged ahead landed, listed in their directory places.
    QHash<qint64, QString> aheadPaths;
    std::vector<qint64> aheadIndex;
    // Shared by both passes. An entry staged ahead reports its directory index, so progress may
    // hear 40 before 0. A skipped entry ends with an empty path, which both passes take as nothing
    // to list.
    auto stageEntry = [&](int index, const EntryRecord &record, QString *path) {
        if (options.progress)
            options.progress(index, count, record.name);
        bool skipped = false;
        if (!call.stageAs(record, record.name, path, &skipped))
            return false;
        if (skipped) {
            call.skipped(record);
            path->clear();
        }
        return true;
    };
    bool staged = true;
    call.setAhead(true);
    for (const PlovitFoundEntry &entry : ahead) {
        EntryRecord record;
        QString path;
        staged = readFoundRecord(call.archive.get(), entry, options.restoreTimes, &record);
        // A name that is too deep ends the early pass with staged still true, and the walk takes
        // up this entry in its turn.
        if (!staged || call.tooDeep(record.name))
            break;
        staged = stageEntry(int(entry.index), record, &path);
        if (!staged)
            break;
        aheadIndex.push_back(entry.index);
        if (!path.isEmpty())
            aheadPaths.insert(entry.index, path);
    }
    call.setAhead(false);
    std::sort(aheadIndex.begin(), aheadIndex.end());
    // Starts again at the first entry, wherever the early pass left the current one, and does not
    // run at all if that pass failed.
    staged = staged && walkEntries(call.archive.get(), options.restoreTimes,
                                   [&](int index, const EntryRecord &record) {
                                       if (std::binary_search(aheadIndex.begin(), aheadIndex.end(),
                                                              qint64(index))) {
                                           // An entry can be marked as staged ahead and have no
                                           // path, if it was skipped; then nothing is listed, and
                                           // it is not staged again.
                                           if (aheadPaths.contains(index))
                                               results.append(aheadPaths.take(index));
                                           return true;
                                       }
                                       QString path;
                                       if (!stageEntry(index, record, &path))
                                           return false;
                                       if (!path.isEmpty())
                                           results.append(path);
                                       return true;
                                   });
    return call.concluded(staged, results);
}

// The closing slash makes a plain prefix test stop at a whole component: "/out/" does not match
// "/out2/x", as "/out" would. The root "/" already ends in one.
QString containerPrefix(const QString &destDir) {
    const QString base = QDir::cleanPath(QDir(destDir).absolutePath());
    return base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
}

// Gives the cleaned path of an entry below the prefix, or an empty string when it has none there.
// The prefix must be in containerPrefix's form. Backslashes become slashes first, so "..\x" is
// judged as "../x" on any platform.
QString containedBelow(const QString &prefix, const QString &entryName) {
    QString relative = entryName;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    const QString target = QDir::cleanPath(prefix + relative);
    // Tested after cleaning, when ".." is resolved: below "/out/", "a/../b" gives "/out/b" and
    // passes, while "a/../../x" gives "/x" and does not. The size test matters for the prefix "/",
    // where "." cleans to the prefix itself.
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return QString();
    return target;
}

} // namespace PlovitFacade
