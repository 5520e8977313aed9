#include "extraction_stage.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <utility>
#include <vector>

#include <plovit/archive.h>
#include <plovit/engine/zip_attributes.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_stream.h>

namespace PlovitFacade {

namespace {

// Longer link text than a path may be is no link a system would follow.
const int longestLinkText = 4096;

// Without a mode from the archive, no one but the owner may write.
const int defaultFileMode = 0644;

bool isLinkEntry(const EntryRecord &record) {
    return (zattr_unix_mode(record.madeBy, record.externalAttr) & ZATTR_TYPE_MASK) == ZATTR_LINK;
}

// The archive's permission bits for a regular file; never setuid, setgid or sticky.
int fileMode(const EntryRecord &record) {
    const quint32 bits = zattr_unix_mode(record.madeBy, record.externalAttr) & ZATTR_PERMISSIONS;
    return bits != 0 ? int(bits) : defaultFileMode;
}

bool isDriveLetter(const QString &name) {
    return name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter();
}

QString joined(const QStringList &parts) {
    return parts.join(QLatin1Char('/'));
}

} // namespace

// A local wall-clock time keeps its offset from UTC through an hour, so one
// conversion per hour of DOS stamps serves every entry in it: each costs a
// time-zone lookup, as much as extracting a small entry.
bool ExtractionStage::entryModified(const EntryRecord &record, qint64 *seconds) {
    if (record.hasTime) {
        *seconds = record.modified;
        return true;
    }
    if (!record.dosDate.isValid() || !record.dosTime.isValid())
        return false;
    const qint64 hourKey = record.dosDate.toJulianDay() * 24 + record.dosTime.hour();
    const qint64 wall = (record.dosDate.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400 +
                        QTime(0, 0).secsTo(record.dosTime);
    if (!m_hasHourOffset || hourKey != m_hourKey) {
        std::lock_guard<std::mutex> lock(localTimeLock());
        const QDateTime local(record.dosDate, record.dosTime);
        if (!local.isValid())
            return false;
        m_hourKey = hourKey;
        m_hourOffset = wall - local.toSecsSinceEpoch();
        m_hasHourOffset = true;
    }
    *seconds = wall - m_hourOffset;
    return true;
}

NameCheck splitEntryName(const QString &name, QStringList *parts, bool *directory) {
    parts->clear();
    if (name.isEmpty() || name.contains(QChar(0)))
        return NameCheck::Refused;
    QString clean = name;
    clean.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (clean.startsWith(QLatin1Char('/')) || isDriveLetter(clean))
        return NameCheck::Refused;
    *directory = clean.endsWith(QLatin1Char('/'));
    bool climbed = false;
    // The components are cut out where they stand, as a split would give
    // them: no list of every component is made first.
    const int size = int(clean.size());
    for (int start = 0; start <= size;) {
        int end = int(clean.indexOf(QLatin1Char('/'), start));
        if (end < 0)
            end = size;
        const int length = end - start;
        const int at = start;
        start = end + 1;
        const QChar *part = clean.constData() + at;
        if (length == 0 || (length == 1 && part[0] == QLatin1Char('.')))
            continue;
        if (length == 2 && part[0] == QLatin1Char('.') && part[1] == QLatin1Char('.')) {
            if (parts->isEmpty())
                return NameCheck::Refused;
            parts->removeLast();
            climbed = true;
            continue;
        }
        parts->append(length == size ? clean : clean.mid(at, length));
    }
    if (parts->isEmpty())
        return climbed ? NameCheck::Refused : NameCheck::Skip;
    return NameCheck::Ok;
}

ExtractionStage::ExtractionStage(const ZeCompress::ExtractOptions &options)
    : m_options(options), m_meter(options.progressWithinEntries && bool(options.onProgress)) {}

ExtractionStage::~ExtractionStage() {
    if (!m_finished)
        rollBack();
    dropCurrent();
    if (m_rootOpen)
        closeDir(&m_root);
    for (MadeRoot &made : m_madeRoots)
        closeDir(&made.parent);
    m_tree.release();
}

void ExtractionStage::setRoot(const QString &root) {
    m_rootPath = root;
}

void ExtractionStage::setArchive(const QString &archivePath) {
    m_archivePath = archivePath;
    m_archiveId = fileId(archivePath);
}

void ExtractionStage::setTotals(qint64 entries, qint64 bytes) {
    m_counting = bool(m_options.onProgress);
    m_progress.entriesTotal = entries;
    m_progress.bytesTotal = bytes;
}

bool ExtractionStage::cancelled() const {
    return m_options.cancel && m_options.cancel->load(std::memory_order_relaxed);
}

void ExtractionStage::entryDone(const QString &name, qint64 size) {
    if (!m_counting)
        return;
    ++m_progress.entriesDone;
    m_progress.bytesDone += size;
    m_progress.entry = name;
    if (m_progress.entriesDone >= m_progress.entriesTotal) {
        m_holdingLast = true;
        return;
    }
    // With entries counted as they are written, the bytes told include
    // theirs, so that they never go back; the total stays the last report's,
    // made after the commit, even when the entries still open are written whole.
    ZeCompress::Progress now = m_progress;
    now.bytesDone = qMax(m_toldBytes, qMin(now.bytesDone + m_meter.partial(), now.bytesTotal - 1));
    m_toldBytes = now.bytesDone;
    m_options.onProgress(now);
}

// The steps an entry passed come before its finish, which a worker
// publishes after them.
void ExtractionStage::tellProgress() {
    if (!m_counting)
        return;
    reportWithin();
    if (m_pipeline)
        m_pipeline->takeFinished(
            [this](const QString &name, qint64 size) { entryDone(name, size); });
}

// The reports inside large entries that are due; none reaches the total,
// which the finished call alone reports.
void ExtractionStage::reportWithin() {
    if (!m_holdingLast)
        tellDueReports(m_meter, m_progress, &m_toldBytes, m_options.onProgress);
}

// On the calling thread between blocks of its own copies and while it waits
// for workers.
void ExtractionStage::tick() {
    pollCallWatch();
    tellProgress();
}

// Checked before each entry: a cancelled call or a failed worker ends the walk.
bool ExtractionStage::keepGoing() {
    pollCallWatch();
    if (cancelled())
        return fail(QStringLiteral("the call was cancelled"));
    if (m_pipeline) {
        if (m_pipeline->failed())
            return fail(m_pipeline->error());
        tellProgress();
    }
    return true;
}

bool ExtractionStage::fail(const QString &message) {
    if (error.isEmpty())
        error = message;
    return false;
}

QString ExtractionStage::pathOf(int node, const QString &leaf) const {
    const QString dir = m_tree.pathOf(node);
    const QString relative = dir.isEmpty() ? leaf : dir + QLatin1Char('/') + leaf;
    return relative.isEmpty() ? m_rootPath : m_rootPath + QLatin1Char('/') + relative;
}

// The root is the caller's directory: links on the way to what exists of it
// are followed. The directories missing below that are made one at a time
// from their parent's descriptor and opened at once, never through a link,
// so that no one can put another directory in their place between the two.
bool ExtractionStage::ensureRoot() {
    if (m_rootOpen)
        return true;
    QStringList missing;
    QString path = m_rootPath;
    while (!QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).absolutePath();
        if (parent == path)
            break;
        missing.prepend(QFileInfo(path).fileName());
        path = parent;
    }
    Dir dir;
    if (!openDir(path, &dir))
        return fail(QStringLiteral("cannot open directory %1").arg(path));
    for (const QString &name : std::as_const(missing)) {
        Dir child;
        const MadeDir made = makeChildDir(dir, name, &child);
        const QString childPath = dir.path.endsWith(QLatin1Char('/'))
                                      ? dir.path + name
                                      : dir.path + QLatin1Char('/') + name;
        if (made == MadeDir::Failed) {
            closeDir(&dir);
            return fail(QStringLiteral("cannot make directory %1").arg(childPath));
        }
        if (made == MadeDir::Made)
            m_madeRoots.push_back(MadeRoot{dir, name, dirId(child)});
        else
            closeDir(&dir);
        m_rootMade = made == MadeDir::Made;
        child.path = childPath;
        dir = child;
    }
    m_root = dir;
    m_root.path = m_rootPath;
    m_rootOpen = true;
    m_tree.at(0).id = dirId(m_root);
    m_tree.at(0).made = m_rootMade;
    return true;
}

void ExtractionStage::dropCurrent() {
    m_currentShared.reset();
    if (m_currentValid && m_current.fd != m_root.fd)
        closeDir(&m_current);
    m_currentValid = false;
}

// One component down from dir, made when missing; the node records what the
// call found or made there, and a later walk must find the same directory.
bool ExtractionStage::stepInto(Dir *dir, int *node, const QString &part, const QString &entryName) {
    if (m_tree.at(*node).leaves.contains(part))
        return fail(QStringLiteral("refusing entry \"%1\": a file and a directory would "
                                   "share the path %2")
                        .arg(entryName, m_tree.pathOf(*node).isEmpty()
                                            ? part
                                            : m_tree.pathOf(*node) + QLatin1Char('/') + part));
    const int next = m_tree.child(*node, part, true);
    Dir child;
    Step step = openChild(*dir, part, &child);
    bool made = false;
    if (step == Step::Missing) {
        const MadeDir result = makeChildDir(*dir, part, &child);
        made = result == MadeDir::Made;
        step = result != MadeDir::Failed ? Step::Opened : openChild(*dir, part, &child);
        if (result == MadeDir::Failed && step == Step::Opened) {
            closeDir(&child);
            step = Step::Failed;
        }
    }
    if (dir->fd != m_root.fd)
        closeDir(dir);
    if (step == Step::Link)
        return fail(QStringLiteral("refusing entry \"%1\": its path meets the symbolic link %2")
                        .arg(entryName, m_tree.pathOf(next)));
    if (step != Step::Opened)
        return fail(QStringLiteral("cannot make directory %1").arg(pathOf(next, QString())));
    TreeNode &reached = m_tree.at(next);
    const QByteArray id = dirId(child);
    if (reached.id.isEmpty()) {
        reached.id = id;
        reached.made = made;
        if (m_heldLeft < 0)
            m_heldLeft = std::min(128, descriptorLimit() / 16);
        if (m_heldLeft > 0 && duplicateDir(child, &reached.held))
            --m_heldLeft;
    } else if (reached.id != id) {
        closeDir(&child);
        return fail(QStringLiteral("the directory %1 was replaced during the extraction")
                        .arg(pathOf(next, QString())));
    }
    *dir = child;
    *node = next;
    return true;
}

// Opens the directory at parts below the root, one component at a time and
// never through a link; missing ones are made and remembered.
bool ExtractionStage::walkTo(const QStringList &parts, const QString &entryName, Dir *out,
                             int *outNode) {
    if (!ensureRoot())
        return false;
    Dir dir = m_root;
    int node = 0;
    for (const QString &part : parts) {
        if (!stepInto(&dir, &node, part, entryName))
            return false;
    }
    *out = dir;
    *outNode = node;
    return true;
}

// walkTo into m_current. The last directory reached stays open, as the next
// entry mostly lies in the same one.
bool ExtractionStage::reachDir(const QStringList &parts, const QString &entryName) {
    const QString key = joined(parts);
    if (m_currentValid && key == m_currentKey)
        return true;
    dropCurrent();
    if (!walkTo(parts, entryName, &m_current, &m_currentNode))
        return false;
    m_currentKey = key;
    m_currentValid = true;
    // Nothing can stand in a directory this call made but what it put there.
    m_currentIsNew = m_tree.at(m_currentNode).made;
    return true;
}

// A temporary must not take the name an entry of this call lands at, or the
// entry's rename would replace it; nor may a later entry land on one.
bool ExtractionStage::claimTemp(const Staged &staged) {
    TreeNode &node = m_tree.at(staged.node);
    if (node.leaves.contains(staged.temp) || node.children.contains(staged.temp))
        return false;
    node.temps.insert(staged.temp);
    return true;
}

bool ExtractionStage::checkInCall(const EntryRecord &record, const QString &leaf,
                                  const QString &relPath) {
    const TreeNode &node = m_tree.at(m_currentNode);
    if (node.temps.contains(leaf))
        return fail(QStringLiteral("refusing entry \"%1\": its name is taken by a temporary file")
                        .arg(record.name));
    if (node.children.contains(leaf))
        return fail(QStringLiteral("refusing entry \"%1\": a file and a directory would share "
                                   "the path %2")
                        .arg(record.name, relPath));
    return true;
}

bool ExtractionStage::checkOnDisk(const EntryRecord &record, const QString &relPath,
                                  const QString &leaf) {
    const Node node = nodeOf(m_current, leaf);
    const QString target = m_rootPath + QLatin1Char('/') + relPath;
    if (node.kind == Node::Failed)
        return fail(QStringLiteral("cannot write %1").arg(target));
    if (node.kind == Node::Directory)
        return fail(QStringLiteral("cannot write %1: a directory stands there").arg(target));
    if (!m_archiveId.isEmpty() && node.id == m_archiveId)
        return fail(QStringLiteral("refusing entry \"%1\": it would replace the archive itself")
                        .arg(record.name));
    if (!m_options.overwrite && node.kind != Node::Missing &&
        !m_tree.at(m_currentNode).leaves.contains(leaf))
        return fail(QStringLiteral("refusing to overwrite %1").arg(target));
    return true;
}

// The caller's limits, checked before anything of the entry is written.
bool ExtractionStage::checkLimits(const EntryRecord &record, const QStringList &parts) {
    if (m_options.maxDepth > 0 && parts.size() > m_options.maxDepth)
        return fail(QStringLiteral("refusing entry \"%1\": its name is %2 levels deep, past the "
                                   "limit of %3")
                        .arg(record.name)
                        .arg(parts.size())
                        .arg(m_options.maxDepth));
    ++m_entries;
    if (m_options.maxEntries > 0 && m_entries > m_options.maxEntries)
        return fail(QStringLiteral("extraction stops at the limit of %1 entries: entry \"%2\" "
                                   "would pass it")
                        .arg(m_options.maxEntries)
                        .arg(record.name));
    m_bytes += record.size;
    if (m_options.maxBytes > 0 && m_bytes > m_options.maxBytes)
        return fail(QStringLiteral("extraction stops at the limit of %1 bytes: entry \"%2\" "
                                   "would pass it")
                        .arg(m_options.maxBytes)
                        .arg(record.name));
    return true;
}

bool ExtractionStage::stageDirectory(const EntryRecord &record, const QStringList &parts,
                                     QString *path) {
    if (!reachDir(parts, record.name))
        return false;
    qint64 seconds = 0;
    if (m_options.restoreTimes && entryModified(record, &seconds)) {
        TreeNode &node = m_tree.at(m_currentNode);
        node.hasTime = true;
        node.seconds = seconds;
    }
    *path += QLatin1Char('/');
    entryDone(record.name, record.size);
    return true;
}

bool ExtractionStage::stage(Plovit *archive, const EntryRecord &record, const QStringList &parts,
                            bool directory, QString *path) {
    if (!keepGoing() || !checkLimits(record, parts))
        return false;
    const QString relPath = joined(parts);
    *path = m_rootPath + QLatin1Char('/') + relPath;
    if (directory)
        return stageDirectory(record, parts, path);
    Staged staged;
    staged.leaf = parts.last();
    // Entries come a directory at a time: one in the directory already
    // reached is told by the front of its path, without a list or a join.
    const qsizetype dirLength = parts.size() > 1 ? relPath.size() - staged.leaf.size() - 1 : 0;
    const bool sameDir =
        m_currentValid && QStringView(relPath).left(dirLength) == QStringView(m_currentKey);
    if (!(sameDir || reachDir(parts.mid(0, parts.size() - 1), record.name)) ||
        !checkInCall(record, staged.leaf, relPath))
        return false;
    staged.node = m_currentNode;
    staged.link = isLinkEntry(record);
    const bool repeated = m_tree.at(m_currentNode).leaves.contains(staged.leaf);
    const bool loses = repeated && laterHolds(record, staged.leaf);
    staged.ownTarget = repeated;
    // A file in a directory this call made replaces nothing, so it is written
    // under its own name and removed with the directory on failure; the rest
    // go to temporaries that are renamed at the end. An encrypted entry
    // always goes to a temporary that only its owner may read, so that none
    // of it can be read under its name before it is verified.
    const bool encrypted = (record.flags & 1) != 0;
    const bool direct = m_currentIsNew && !staged.link && !repeated && !encrypted;
    if (!direct && !m_currentIsNew && !checkOnDisk(record, relPath, staged.leaf))
        return false;
    const bool toWorker = !staged.link && m_threads > 1 && !m_archivePath.isEmpty();
    if (!(staged.link ? stageLink(archive, record, &staged)
          : toWorker  ? handOver(archive, record, &staged, direct)
                      : stageData(archive, record, &staged, direct)))
        return false;
    if (!toWorker)
        entryDone(record.name, record.size);
    if (m_stagingAhead && !loses)
        m_aheadHolders.insert(qMakePair(m_currentNode, staged.leaf), record.index);
    // A file written in place needs no record beyond its name.
    if (direct) {
        m_tree.at(m_currentNode).leaves.insert(staged.leaf, -1);
        return true;
    }
    keepStaged(std::move(staged), repeated, loses);
    return true;
}

// Whether an entry staged ahead of its place holds the leaf, and comes later
// in directory order than record does.
bool ExtractionStage::laterHolds(const EntryRecord &record, const QString &leaf) const {
    if (m_aheadHolders.isEmpty())
        return false;
    const auto it = m_aheadHolders.constFind(qMakePair(m_currentNode, leaf));
    return it != m_aheadHolders.constEnd() && it.value() > record.index;
}

// Of two entries on one path the later one wins; an earlier temporary goes
// (once no worker may still write it), an earlier file is replaced by the
// rename. An entry that loses to a later one staged ahead of it goes the same way.
void ExtractionStage::keepStaged(Staged staged, bool repeated, bool loses) {
    TreeNode &node = m_tree.at(staged.node);
    if (loses) {
        if (m_pipeline)
            node.superseded.append(staged.temp);
        else
            removeChild(m_current, staged.temp);
        return;
    }
    const int earlier = repeated ? node.leaves.value(staged.leaf) : -1;
    if (earlier >= 0) {
        Staged &old = m_staged[size_t(earlier)];
        if (m_pipeline)
            node.superseded.append(old.temp);
        else
            removeChild(m_current, old.temp);
        old = std::move(staged);
        return;
    }
    node.leaves.insert(staged.leaf, int(m_staged.size()));
    node.staged.push_back(int(m_staged.size()));
    m_staged.push_back(std::move(staged));
}

// An encrypted entry's temporary is its owner's alone until verified.
int ExtractionStage::temporaryMode(const EntryRecord &record) const {
    return (record.flags & 1) != 0 ? 0600 : fileMode(record);
}

bool ExtractionStage::createTemp(NewFile *file, const EntryRecord &record, Staged *staged) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!file->create(m_current, temporaryMode(record), &staged->temp))
            break;
        if (claimTemp(*staged))
            return true;
        file->close();
        removeChild(m_current, staged->temp);
    }
    return fail(QStringLiteral("cannot write in %1").arg(m_current.path));
}

// Makes the file an entry's data goes to: under its own name in a directory
// this call made, else a temporary. With workers holding files open, a
// failure may be the want of a descriptor: it is tried again once they are done.
bool ExtractionStage::createFile(NewFile *file, const EntryRecord &record, Staged *staged,
                                 bool direct) {
    for (int attempt = 0;; ++attempt) {
        const QString kept = error;
        if (direct) {
            staged->temp = staged->leaf;
            if (file->createNamed(m_current, staged->leaf, fileMode(record))) {
                m_tree.at(m_currentNode).leaves.insert(staged->leaf, -1);
                return true;
            }
            fail(QStringLiteral("cannot write %1")
                     .arg(m_current.path + QLatin1Char('/') + staged->leaf));
        } else if (createTemp(file, record, staged)) {
            return true;
        }
        if (attempt > 0 || !file->lackedDescriptor() || !m_pipeline || !m_pipeline->busy())
            return false;
        error = kept;
        if (!m_pipeline->finish())
            return fail(cancelled() ? QStringLiteral("the call was cancelled")
                                    : m_pipeline->error());
        tellProgress();
    }
}

EntryCopy ExtractionStage::copyOf(const EntryRecord &record, const Staged &staged) {
    EntryCopy copy;
    copy.entryName = record.name;
    copy.dirPath = m_current.path;
    copy.leaf = staged.leaf;
    copy.size = record.size;
    copy.password = m_options.usePassword ? m_options.password.constData() : nullptr;
    copy.setTime = m_options.restoreTimes && entryModified(record, &copy.seconds);
    if (temporaryMode(record) != fileMode(record)) {
        if (m_mask < 0)
            m_mask = creationMask();
        copy.setMode = true;
        copy.mode = fileMode(record) & ~m_mask;
    }
    return copy;
}

bool ExtractionStage::stageData(Plovit *archive, const EntryRecord &record, Staged *staged,
                                bool direct) {
    PlovitFile entry(archive);
    const char *password = m_options.usePassword ? m_options.password.constData() : nullptr;
    if (!entry.open(QIODevice::ReadOnly, password) || entry.getZipError() != ZA_OK)
        return fail(entryFailure(archive, record.name, entry.getZipError(), password));
    NewFile file;
    if (!createFile(&file, record, staged, direct))
        return false;
    QString message;
    ProgressMeter::Entry counting(m_counting ? &m_meter : nullptr, record.name, record.size);
    const CopyResult result =
        copyEntry(archive, &entry, &file, copyOf(record, *staged), &m_buffer, m_options.cancel,
                  nullptr, &message, 0, &counting, [this] { tick(); });
    if (result == CopyResult::Done)
        return true;
    if (removeChild(m_current, staged->temp) && direct)
        m_tree.at(m_currentNode).leaves.remove(staged->leaf);
    return fail(result == CopyResult::Stopped ? QStringLiteral("the call was cancelled") : message);
}

// Makes the entry's file here and leaves its data to a worker, which reads
// the entry at the same place in the directory through a reader of its own.
bool ExtractionStage::handOver(Plovit *archive, const EntryRecord &record, Staged *staged,
                               bool direct) {
    InflatePipeline::Job job;
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader || zr_get_entry_pos(reader, &job.pos) != ZA_OK)
        return fail(entryFailure(archive, record.name, ZA_PARAM_ERROR, m_options.usePassword));
    if (!m_pipeline) {
        InflatePipeline::Settings settings;
        settings.archivePath = m_archivePath;
        settings.archiveId = m_archiveId;
        settings.cancel = m_options.cancel;
        settings.threads = m_threads;
        settings.reportFinished = m_counting;
        settings.budget = m_budget;
        settings.zstdWindowLogMax = m_zstdWindowLogMax;
        settings.directory = plovitShareDirectory(*archive);
        if (m_counting)
            settings.meter = &m_meter;
        settings.tick = [this] { tick(); };
        m_pipeline.reset(new InflatePipeline(settings));
    }
    // A file under its own name in a directory this call made is created by
    // the worker too: here, only the decision is made.
    if (direct && !m_currentShared) {
        std::shared_ptr<SharedDir> shared(new SharedDir);
        if (duplicateDir(m_current, &shared->dir)) {
            // Its own text, as with the job's below.
            shared->dir.path = QString(m_current.path.constData(), m_current.path.size());
            m_currentShared = std::move(shared);
        }
    }
    const bool byWorker = direct && m_currentShared;
    if (byWorker) {
        staged->temp = staged->leaf;
        job.dir = m_currentShared;
        job.mode = fileMode(record);
        m_tree.at(m_currentNode).leaves.insert(staged->leaf, -1);
        m_workerMade.emplace_back(char(0));
        job.made = &m_workerMade.back();
    } else if (!createFile(&job.file, record, staged, direct)) {
        return false;
    }
    job.copy = copyOf(record, *staged);
    // A worker takes the job's text as its own: no string data stays shared
    // between the threads, whose counts of users would then race.
    job.copy.entryName = QString(job.copy.entryName.constData(), job.copy.entryName.size());
    job.copy.dirPath = QString(job.copy.dirPath.constData(), job.copy.dirPath.size());
    job.copy.leaf = QString(job.copy.leaf.constData(), job.copy.leaf.size());
    job.size = record.size;
    if (m_pipeline->add(std::move(job))) {
        tellProgress();
        return true;
    }
    if (!byWorker && removeChild(m_current, staged->temp) && direct)
        m_tree.at(m_currentNode).leaves.remove(staged->leaf);
    return fail(cancelled() ? QStringLiteral("the call was cancelled") : m_pipeline->error());
}

// Waits for the workers: every entry's data is written and checked, or the
// call fails with the first failure a worker met.
bool ExtractionStage::finishData() {
    if (!m_pipeline)
        return true;
    const bool whole = m_pipeline->finish();
    tellProgress();
    const QString why = m_pipeline->error();
    m_pipeline.reset();
    if (!whole)
        return fail(cancelled() ? QStringLiteral("the call was cancelled") : why);
    return true;
}

// Workers drop what is left and close their files before anything is removed.
void ExtractionStage::stopData() {
    if (!m_pipeline)
        return;
    m_pipeline->stop();
    m_pipeline->finish();
    m_pipeline.reset();
}

bool ExtractionStage::stageLink(Plovit *archive, const EntryRecord &record, Staged *staged) {
    PlovitFile entry(archive);
    const char *password = m_options.usePassword ? m_options.password.constData() : nullptr;
    if (!entry.open(QIODevice::ReadOnly, password) || entry.getZipError() != ZA_OK)
        return fail(entryFailure(archive, record.name, entry.getZipError(), password));
    const QByteArray text = entry.read(longestLinkText + 1);
    const bool read = entry.getZipError() == ZA_OK && entry.atEnd();
    entry.close();
    if (!read || entry.getZipError() != ZA_OK)
        return fail(entryFailure(archive, record.name, entry.getZipError(), password));
    if (text.isEmpty() || text.size() > longestLinkText || text.contains('\0') ||
        text.startsWith('/'))
        return fail(QStringLiteral("refusing link \"%1\": its target is outside %2")
                        .arg(record.name, m_rootPath));
    staged->text = text;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!makeLink(m_current, text, &staged->temp))
            break;
        if (claimTemp(*staged))
            return true;
        removeChild(m_current, staged->temp);
    }
    return fail(QStringLiteral("cannot make the link %1")
                    .arg(m_current.path + QLatin1Char('/') + staged->leaf));
}

// Whether parts below the root meet a link already on disk.
bool ExtractionStage::passesDiskLink(const QStringList &parts) const {
    Dir dir = m_root;
    bool meets = false;
    for (const QString &part : parts) {
        Dir next;
        const Step step = openChild(dir, part, &next);
        if (dir.fd != m_root.fd)
            closeDir(&dir);
        if (step != Step::Opened) {
            meets = step == Step::Link;
            return meets;
        }
        dir = next;
    }
    if (dir.fd != m_root.fd)
        closeDir(&dir);
    return meets;
}

// Resolves the link text from the link's own directory, as the system will:
// it must never climb above the root, and no directory it passes through may
// be a link (of this archive or already on disk), which could lead anywhere.
// The archive's own links are compared by folded names: on a file system that
// ignores case or Unicode form, "B" reaches the link "b".
bool ExtractionStage::linkStaysInside(const Staged &staged) const {
    // The components below the root, and the call's node at each prefix (-1
    // past what the call reached).
    QStringList at;
    std::vector<int> nodes{0};
    for (int node = staged.node; node > 0; node = m_tree.at(node).parent)
        at.prepend(m_tree.at(node).name);
    for (const QString &part : std::as_const(at))
        nodes.push_back(m_tree.at(nodes.back()).children.value(part, -1));
    const QStringList parts = QString::fromLocal8Bit(staged.text).split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (at.isEmpty())
                return false;
            at.removeLast();
            nodes.pop_back();
            continue;
        }
        const bool through = i + 1 < parts.size();
        const int parent = nodes.back();
        int next = -1;
        bool replaced = false;
        if (parent >= 0) {
            const TreeNode &here = m_tree.at(parent);
            if (through && here.foldedLinks.contains(foldedName(part)))
                return false;
            next = here.children.value(part, -1);
            replaced = here.leaves.contains(part);
        }
        at.append(part);
        nodes.push_back(next);
        // A directory the call walked was opened as no link; anything else is
        // looked at on disk. A link of the user's at the end leads on as
        // well, unless this call replaces it.
        if (next < 0 && (through || !replaced) && passesDiskLink(at))
            return false;
    }
    return true;
}

bool ExtractionStage::checkLinks() {
    for (const Staged &staged : m_staged) {
        if (staged.link)
            m_tree.at(staged.node).foldedLinks.insert(foldedName(staged.leaf));
    }
    for (const Staged &staged : m_staged) {
        if (staged.link && !linkStaysInside(staged)) {
            const QString dir = m_tree.pathOf(staged.node);
            const QString name = dir.isEmpty() ? staged.leaf : dir + QLatin1Char('/') + staged.leaf;
            return fail(QStringLiteral("refusing link \"%1\": its target \"%2\" is outside %3")
                            .arg(name, QString::fromLocal8Bit(staged.text), m_rootPath));
        }
    }
    return true;
}

// Moves one staged entry to its name, keeping what stood there recoverable.
bool ExtractionStage::placeOne(const Dir &dir, Staged *staged) {
    const QString target = pathOf(staged->node, staged->leaf);
    switch (placeChild(dir, staged->temp, staged->leaf, m_options.overwrite || staged->ownTarget)) {
    case Placed::New:
        staged->state = State::Placed;
        return true;
    case Placed::Exchanged:
        staged->state = State::Exchanged;
        // A directory put there since the entry was staged is not replaced.
        if (nodeOf(dir, staged->temp).kind != Node::Directory)
            return true;
        staged->state = placeChild(dir, staged->temp, staged->leaf, true) == Placed::Exchanged
                            ? State::Waiting
                            : State::Kept;
        return fail(QStringLiteral("cannot write %1: a directory stands there").arg(target));
    case Placed::Taken:
        return fail(QStringLiteral("refusing to overwrite %1").arg(target));
    case Placed::Failed:
        break;
    }
    return fail(QStringLiteral("cannot move %1 into place").arg(target));
}

// Each directory is reached from its parent's descriptor, and each entry
// renamed within it; the first failure stops the commit, which putBack()
// then undoes.
bool ExtractionStage::placeAll() {
    const std::vector<char> want = m_tree.withWork(
        [](const TreeNode &node) { return !node.staged.empty() || !node.superseded.isEmpty(); });
    TreeVisitor visitor;
    visitor.enter = [this](int node, const Dir &dir) {
        TreeNode &here = m_tree.at(node);
        for (const QString &temp : std::as_const(here.superseded))
            removeChild(dir, temp);
        here.superseded.clear();
        for (int index : here.staged) {
            if (!placeOne(dir, &m_staged[size_t(index)]))
                return false;
        }
        return true;
    };
    visitor.missed = [this](int node) {
        return fail(QStringLiteral("cannot open the directory %1").arg(pathOf(node, QString())));
    };
    return visitTree(m_tree, m_root, want, visitor) ||
           fail(QStringLiteral("cannot open a directory below %1").arg(m_rootPath));
}

// After a failed commit: every file replaced goes back to its name, and
// every entry placed where nothing stood is removed.
void ExtractionStage::putBack() {
    const std::vector<char> want = m_tree.withWork([this](const TreeNode &node) {
        for (int index : node.staged) {
            const State state = m_staged[size_t(index)].state;
            if (state == State::Placed || state == State::Exchanged)
                return true;
        }
        return false;
    });
    TreeVisitor visitor;
    visitor.enter = [this](int node, const Dir &dir) {
        const std::vector<int> &staged = m_tree.at(node).staged;
        for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
            Staged &entry = m_staged[size_t(*it)];
            if (entry.state == State::Placed) {
                removeChild(dir, entry.leaf);
                entry.state = State::Restored;
            } else if (entry.state == State::Exchanged) {
                entry.state =
                    renameChild(dir, entry.temp, entry.leaf) ? State::Restored : State::Kept;
            }
        }
        return true;
    };
    visitTree(m_tree, m_root, want, visitor);
    // What could not be reached keeps the user's file under its temporary name.
    for (Staged &entry : m_staged) {
        if (entry.state == State::Exchanged)
            entry.state = State::Kept;
    }
}

// Once everything is in place, the files it replaced go.
void ExtractionStage::dropReplaced() {
    const std::vector<char> want = m_tree.withWork([this](const TreeNode &node) {
        for (int index : node.staged) {
            if (m_staged[size_t(index)].state == State::Exchanged)
                return true;
        }
        return false;
    });
    TreeVisitor visitor;
    visitor.enter = [this](int node, const Dir &dir) {
        for (int index : m_tree.at(node).staged) {
            Staged &entry = m_staged[size_t(index)];
            if (entry.state == State::Exchanged && removeChild(dir, entry.temp))
                entry.state = State::Placed;
        }
        return true;
    };
    visitTree(m_tree, m_root, want, visitor);
}

bool ExtractionStage::commit() {
    dropCurrent();
    if (!finishData() || !keepGoing() || !checkLinks()) {
        rollBack();
        return false;
    }
    if (!placeAll()) {
        putBack();
        rollBack();
        return false;
    }
    dropReplaced();
    m_finished = true;
    restoreDirTimes();
    m_tree.release();
    if (m_holdingLast)
        m_options.onProgress(m_progress);
    return true;
}

// Everything is in place by now, so a directory whose time cannot be set
// (or that was replaced meanwhile) costs its time alone, never the call.
void ExtractionStage::restoreDirTimes() {
    const std::vector<char> want =
        m_tree.withWork([](const TreeNode &node) { return node.hasTime; });
    TreeVisitor visitor;
    visitor.enter = [this](int node, const Dir &dir) {
        const TreeNode &here = m_tree.at(node);
        if (here.hasTime)
            setDirModified(dir, here.seconds);
        return true;
    };
    visitTree(m_tree, m_root, want, visitor);
}

// What the call put in one directory: temporaries still waiting, earlier
// temporaries of a repeated name and files written under their own names.
void ExtractionStage::removeStaged(int node, const Dir &dir) {
    TreeNode &here = m_tree.at(node);
    for (const QString &temp : std::as_const(here.superseded))
        removeChild(dir, temp);
    for (int index : here.staged) {
        const Staged &entry = m_staged[size_t(index)];
        if (entry.state == State::Waiting && !entry.temp.isEmpty())
            removeChild(dir, entry.temp);
    }
    // In a directory the call made, nothing else can stand under the names
    // of files written in place, whether or not a worker got as far as
    // making its file.
    here.leaves.forEachInPlace([&](const QString &leaf) { removeChild(dir, leaf); });
}

// The directories made on the way to the root, deepest first, each only
// while it is still the one made.
void ExtractionStage::removeMadeRoots() {
    for (auto it = m_madeRoots.rbegin(); it != m_madeRoots.rend(); ++it) {
        removeChildDirIf(it->parent, it->name, it->id);
        closeDir(&it->parent);
    }
    m_madeRoots.clear();
}

// Reaches each directory from its parent's descriptor, as the commit does:
// whatever another process does to the tree meanwhile, nothing outside the
// root is removed.
void ExtractionStage::rollBack() {
    m_finished = true;
    stopData();
    dropCurrent();
    if (!m_rootOpen)
        return;
    const std::vector<char> want = m_tree.withWork([](const TreeNode &node) {
        return node.made || !node.staged.empty() || hasDirect(node) || !node.superseded.isEmpty();
    });
    TreeVisitor visitor;
    visitor.useHeld = true;
    visitor.enter = [this](int node, const Dir &dir) {
        removeStaged(node, dir);
        return true;
    };
    visitor.leave = [this](int, const Dir &dir, int child) {
        const TreeNode &made = m_tree.at(child);
        if (made.made)
            removeChildDirIf(dir, made.name, made.id);
        return true;
    };
    visitTree(m_tree, m_root, want, visitor);
    m_tree.release();
    closeDir(&m_root);
    m_rootOpen = false;
    removeMadeRoots();
}

} // namespace PlovitFacade
